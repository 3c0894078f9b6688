// Two of our servers behind a load balancer on python3-websockets: they register in order
// (data, bindings, connections, ready), a WebSocket client asks the balancer where to go and
// goes there, and a python3-websockets client on one server gets what the other server writes
// to its GUID or broadcasts, through the balancer; exclude lists of 40 GUIDs and channels with
// quotes or non-ASCII reach the balancer intact.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/endpoints/vxrWebSocket_LoadBalancer_Client.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/foundation/vxrBase_Helpers.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/WSInteropSupport.h"

namespace ferrowire {
namespace {

const std::string Python = "/usr/bin/python3";
const std::string Script = std::string(FERROWIRE_SOURCE_DIR) + "/tests/interop/lb_balancer_peer.py";

// The lines of the balancer that begin with prefix, in order.
std::vector<std::string> LinesOf(testing::PeerProcess& peer, const std::string& prefix)
{
  std::vector<std::string> lines;
  std::istringstream in(peer.Output());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

struct BalancedServer : testing::LoopbackServer {
  BalancedServer(const std::string& guid, uint16_t balancerPort)
  {
    Server->LoadBalancer.Enabled = true;
    Server->LoadBalancer.Host = "127.0.0.1";
    Server->LoadBalancer.Port = balancerPort;
    Server->LoadBalancer.Guid = guid;
    Server->LoadBalancer.AutoRegisterBindings = true;
    Server->OnLoadBalancerError = [this](rtl::Component*, const std::string& e) {
      Log.Add("lb-error " + e);
    };
  }
};

TEST(LoadBalancerInterop, ServersRegisterClientsAreRoutedAndRequestsRelayed)
{
  testing::PeerProcess balancer;
  ASSERT_TRUE(balancer.Start({Python, Script, "balance", "--answer", "server-B"}));
  std::string port;
  ASSERT_TRUE(balancer.WaitLine("PORT ", port));
  const auto balancerPort = static_cast<uint16_t>(std::stoi(port));

  BalancedServer a("server-A", balancerPort);
  BalancedServer b("server-B", balancerPort);
  a.Start();
  std::string rest;
  ASSERT_TRUE(balancer.WaitLine("READY server-A", rest)) << balancer.Output();
  b.Start();
  ASSERT_TRUE(balancer.WaitLine("READY server-B", rest)) << balancer.Output();

  // A python client on A; A reports it.
  testing::PeerProcess listener;
  ASSERT_TRUE(listener.Start({Python, Script, "listen", std::to_string(a.Port), "4"}));
  ASSERT_TRUE(listener.WaitLine("OPEN", rest)) << listener.Output();
  ASSERT_TRUE(a.Log.Wait("connect "));
  const std::string guidA = a.Guid();
  ASSERT_TRUE(balancer.WaitLine("CLIENT server-A true " + guidA + " 127.0.0.1", rest))
      << balancer.Output();

  // A's link comes back: data, binding, the open connection, ready, in that order.
  a.Server->GetClientLoadBalancer()->SetActive(false);
  ASSERT_TRUE(balancer.WaitLine("GONE server-A", rest));
  a.Server->GetClientLoadBalancer()->SetActive(true);
  ASSERT_TRUE(balancer.WaitLine("READY server-A", rest, 20000, 1)) << balancer.Output();
  std::vector<std::string> second;
  bool gone = false;
  for (const std::string& line : LinesOf(balancer, "")) {
    if (line == "GONE server-A") gone = true;
    if (gone && line.find(" server-A") != std::string::npos && line != "GONE server-A") {
      second.push_back(line);
    }
  }
  const std::vector<std::string> expected = {
      "DATA server-A",
      "BINDING server-A 127.0.0.1 " + std::to_string(a.Port) + " false",
      "CLIENT server-A true " + guidA + " 127.0.0.1 \"\" \"\"",
      "READY server-A",
  };
  ASSERT_GE(second.size(), expected.size()) << balancer.Output();
  second.resize(expected.size());
  EXPECT_EQ(second, expected) << balancer.Output();

  // A client asks the balancer and goes to B.
  testing::ClientEvents clientEvents;
  TvxrWebSocketClient client;  // after its recorder: it goes first, joining its read thread
  clientEvents.Attach(client);
  client.SetNotifyEvents(neNoSync);
  client.Host = "127.0.0.1";
  client.Port = 1;
  client.LoadBalancer.Enabled = true;
  client.LoadBalancer.Host = "127.0.0.1";
  client.LoadBalancer.Port = balancerPort;
  ASSERT_TRUE(client.Connect(10000)) << clientEvents.All();
  EXPECT_EQ(client.Port, b.Port);
  ASSERT_TRUE(b.Log.Wait("connect "));

  // B writes to A's client by GUID, text and binary, and broadcasts.
  ASSERT_TRUE(b.Server->WriteData(guidA, "to you"));
  ASSERT_TRUE(listener.WaitLine("RECV ", rest, 20000, 0));
  EXPECT_EQ(rest, "\"to you\"");
  rtl::MemoryStream payload(TBytes{1, 2, 3});
  ASSERT_TRUE(b.Server->WriteData(guidA, payload));
  ASSERT_TRUE(listener.WaitLine("RECVB ", rest));
  EXPECT_EQ(rest, "010203");
  EXPECT_EQ(payload.Bytes(), (TBytes{1, 2, 3}));
  b.Server->Broadcast("to all");
  ASSERT_TRUE(listener.WaitLine("RECV ", rest, 20000, 1));
  EXPECT_EQ(rest, "\"to all\"");
  ASSERT_TRUE(clientEvents.Wait("message to all"));

  // 40 GUIDs in the exclude list, A's client among them; a channel with quotes and non-ASCII.
  std::string exclude;
  for (int i = 0; i < 39; ++i) exclude += NewGuidHex() + ",";
  exclude += guidA;
  b.Server->Broadcast("skipped", "", "", exclude, "");
  ASSERT_TRUE(
      balancer.WaitLine("TEXT server-B {\"guid\":\"\",\"channel\":\"\",\"protocol\":\"\","
                        "\"include\":\"\",\"exclude\":\"" +
                            exclude + "\"} \"skipped\"",
                        rest))
      << balancer.Output();
  b.Server->Broadcast("channel", "q\"u/k\xC3\xB6ln \xE2\x82\xAC", "", "", "");
  ASSERT_TRUE(
      balancer.WaitLine("TEXT server-B {\"guid\":\"\",\"channel\":\"q\\\"u/k\\u00f6ln "
                        "\\u20ac\",\"protocol\":\"\",\"include\":\"\",\"exclude\":\"\"} "
                        "\"channel\"",
                        rest))
      << balancer.Output();
  b.Server->Broadcast("after");
  ASSERT_TRUE(listener.WaitLine("RECV ", rest, 20000, 2));
  EXPECT_EQ(rest, "\"after\"");
  ASSERT_TRUE(listener.WaitLine("DONE", rest));
  EXPECT_TRUE(LinesOf(balancer, "BAD").empty()) << balancer.Output();

  // A's client went: A reports it.
  ASSERT_TRUE(balancer.WaitLine("CLIENT server-A false " + guidA, rest)) << balancer.Output();
  EXPECT_FALSE(a.Log.Has("lb-error"));
  EXPECT_FALSE(b.Log.Has("lb-error"));
}

TEST(LoadBalancerInterop, ClientFallsBackToItsServersWhenTheBalancerHasNoAnswer)
{
  testing::PeerProcess balancer;
  ASSERT_TRUE(balancer.Start({Python, Script, "balance", "--answer", "nobody"}));
  std::string port;
  ASSERT_TRUE(balancer.WaitLine("PORT ", port));
  testing::LoopbackServer server;
  server.Start();

  TvxrWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  client.Host = "127.0.0.1";
  client.Port = 1;
  client.LoadBalancer.Enabled = true;
  client.LoadBalancer.Host = "127.0.0.1";
  client.LoadBalancer.Port = std::stoi(port);
  client.LoadBalancer.Servers.Add("ws:127.0.0.1:" + std::to_string(server.Port));
  ASSERT_TRUE(client.Connect(10000));
  EXPECT_EQ(client.Port, server.Port);
}

}  // namespace
}  // namespace ferrowire
