// The STUN and TURN client against a real TURN server on loopback, with an echo peer behind the
// relay: Binding, the long-term-credential exchange, indications, channels, refreshes across a
// stale nonce, the end of an allocation, redirection, a refused permission, and the client's
// threads ending while an exchange is under way.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/p2p/vxrP2P.h"
#include "platform/rtl/Clock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CoturnServer.h"
#include "tests/support/MainThreadFixture.h"

namespace ferrowire {
namespace {

using testing::CoturnServer;

constexpr int WaitMs = 20000;

const char* MethodName(TvxrStunMessageMethod method)
{
  switch (method) {
    case stmmBinding:
      return "Binding";
    case stmmAllocate:
      return "Allocate";
    case stmmRefresh:
      return "Refresh";
    case stmmSend:
      return "Send";
    case stmmCreatePermission:
      return "CreatePermission";
    case stmmChannelBind:
      return "ChannelBind";
    default:
      return "Other";
  }
}

// Every event of a client as one line, from whatever thread raised it.
class Events {
 public:
  void Add(std::string line)
  {
    std::lock_guard lock(M_);
    Lines_.push_back(std::move(line));
    Changed_.notify_all();
  }
  // The first line since `from` that starts with prefix, waiting for it; "" after the wait.
  std::string WaitFor(const std::string& prefix, size_t from = 0)
  {
    std::unique_lock lock(M_);
    std::string found;
    Changed_.wait_for(lock, std::chrono::milliseconds(WaitMs), [&] {
      for (size_t i = from; i < Lines_.size(); ++i) {
        if (Lines_[i].rfind(prefix, 0) == 0) {
          found = Lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int Count(const std::string& prefix)
  {
    std::lock_guard lock(M_);
    int n = 0;
    for (const std::string& line : Lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  size_t Size()
  {
    std::lock_guard lock(M_);
    return Lines_.size();
  }
  std::string All()
  {
    std::lock_guard lock(M_);
    std::string text;
    for (const std::string& line : Lines_) text += line + "\n";
    return text;
  }

 private:
  std::mutex M_;
  std::condition_variable Changed_;
  std::vector<std::string> Lines_;
};

void Attach(TvxrTURNClient& c, Events& e)
{
  c.OnSTUNBeforeSend = [&e](TvxrSTUNClient_Base*, TvxrSTUN_Message* m) {
    e.Add(std::string("sent:") + MethodName(m->Header.MessageType_Method) +
          (m->Credentials == stauLongTermCredential ? ":signed" : ":plain"));
  };
  c.OnSTUNResponseSuccess = [&e](TvxrSTUNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                                 TvxrSTUN_ResponseBinding* b) {
    e.Add("binding:" + b->RemoteIP + ":" + std::to_string(b->RemotePort) + ":" +
          std::to_string(b->LocalPort));
  };
  c.OnSTUNResponseError = [&e](TvxrSTUNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message* m,
                               TvxrSTUN_ResponseError* error) {
    e.Add(std::string("error:") + MethodName(m->Header.MessageType_Method) + ":" +
          std::to_string(error->Code));
  };
  c.OnSTUNException = [&e](TvxrSTUNClient_Base*, const Exception& x) {
    e.Add("exception:" + x.Message);
  };
  c.OnTURNAllocate = [&e](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                          TvxrTURN_ResponseAllocation* a) {
    e.Add("allocate:" + a->RelayedIP + ":" + std::to_string(a->RelayedPort) + ":" +
          std::to_string(a->Lifetime));
  };
  c.OnTURNRefresh = [&e](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                         TvxrTURN_ResponseRefresh* r) {
    e.Add("refresh:" + std::to_string(r->Lifetime));
  };
  c.OnTURNCreatePermission = [&e](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                                  TvxrTURN_ResponseCreatePermission* p) {
    e.Add("permission:" + p->IPAddresses.CommaText());
  };
  c.OnTURNChannelBind = [&e](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                             TvxrTURN_ResponseChannelBind* b) {
    e.Add("channelbind:" + std::to_string(b->Channel) + ":" + b->IPAddress + ":" +
          std::to_string(b->Port));
  };
  c.OnTURNDataIndication = [&e](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                                TvxrTURN_ResponseDataIndication* d) {
    e.Add("data:" + d->PeerIP + ":" + std::to_string(d->PeerPort) + ":" + StringOf(d->Data));
  };
  c.OnTURNChannelData = [&e](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrTURNChannelData* d) {
    e.Add("channeldata:" + std::to_string(d->ChannelID) + ":" + StringOf(d->Data));
  };
}

std::unique_ptr<TvxrTURNClient> NewClient(const CoturnServer& turn, Events& events,
                                          const std::string& password = CoturnServer::Password)
{
  auto c = std::make_unique<TvxrTURNClient>();
  c->SetNotifyEvents(neNoSync);
  c->SetHost(CoturnServer::Host);
  c->SetPort(turn.Port());
  c->TURNOptions.Authentication.Credentials = stauLongTermCredential;
  c->TURNOptions.Authentication.Username = CoturnServer::Username;
  c->TURNOptions.Authentication.Password = password;
  Attach(*c, events);
  return c;
}

// Polls cond until it holds or the generous wait ran out; returns cond(). For state that
// settles just after the event that announced it.
bool WaitUntil(const std::function<bool()>& cond)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Allocates and waits for the relayed address and the refresh timer.
void AllocateAndWait(TvxrTURNClient& c, Events& events)
{
  c.Allocate();
  ASSERT_NE(events.WaitFor("allocate:"), "") << events.All();
  ASSERT_TRUE(WaitUntil([&] { return c.GetAutoRefreshActive(); }));
}

uint16_t LocalPortOf(TvxrTURNClient& c)
{
  c.GetUDPClient().GetIdUDPClient().Binding().Open();
  return static_cast<uint16_t>(c.GetUDPClient().GetUDPSocket()->GetLocalPort());
}

// The echo peer behind the relay: turnutils_peer on a loopback port.
class EchoPeer {
 public:
  bool Start()
  {
    Port = testing::FreeLoopbackPort();
    if (Port == 0) return false;
    if (!Process_.Start({"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(Port)}, "")) {
      return false;
    }
    return Answers();
  }
  uint16_t Port = 0;

 private:
  // Waits until a datagram sent to the peer comes back.
  bool Answers()
  {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
      const char probe[] = "probe";
      sendto(fd, probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) answered = true;
    }
    close(fd);
    return answered;
  }
  testing::ChildProcess Process_;
};

class TurnCoturnTest : public ::testing::Test {
 protected:
  void StartServer(CoturnServer& server)
  {
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
  }
};

TEST_F(TurnCoturnTest, BindingMatchesTheServersOwnClient)
{
  CoturnServer turn;
  StartServer(turn);
  std::string output;
  ASSERT_EQ(testing::RunProgram(
                {"turnutils_stunclient", "-p", std::to_string(turn.Port()), CoturnServer::Host}, "",
                output),
            0);
  const std::string marker = "UDP reflexive addr: ";
  const size_t at = output.find(marker);
  ASSERT_NE(at, std::string::npos) << output;
  const std::string theirs = output.substr(at + marker.size());
  const std::string theirIP = theirs.substr(0, theirs.find(':'));

  Events events;
  auto client = NewClient(turn, events);
  const uint16_t port = LocalPortOf(*client);
  client->SendRequest();
  const std::string binding = events.WaitFor("binding:");
  EXPECT_EQ(binding, "binding:" + theirIP + ":" + std::to_string(port) + ":" + std::to_string(port))
      << events.All();
  EXPECT_EQ(events.Count("sent:Binding:plain"), 1);
}

TEST_F(TurnCoturnTest, LongTermExchangeEndsInAnAllocation)
{
  CoturnServer turn;
  StartServer(turn);
  Events events;
  auto client = NewClient(turn, events);
  AllocateAndWait(*client, events);

  const std::string allocate = events.WaitFor("allocate:");
  EXPECT_EQ(allocate.rfind("allocate:127.0.0.1:", 0), 0u) << allocate;
  EXPECT_EQ(events.Count("sent:Allocate:plain"), 1);
  EXPECT_EQ(events.Count("sent:Allocate:signed"), 1);
  EXPECT_EQ(events.Count("error:"), 0) << events.All();
  EXPECT_EQ(client->GetRealm(), CoturnServer::Realm);

  const TvxrTURNAllocationInfo info = client->GetAllocation()->GetInfo();
  EXPECT_TRUE(info.HasRelayedAddress());
  EXPECT_GE(info.RelayedPort, 49200);
  EXPECT_LE(info.RelayedPort, 49300);
  EXPECT_EQ(info.Lifetime, 600u);
  EXPECT_EQ(info.PeerIP, CoturnServer::Host);
  EXPECT_EQ(info.PeerPort, turn.Port());
  EXPECT_EQ(info.LocalPort, LocalPortOf(*client));
  EXPECT_EQ(info.Username, CoturnServer::Username);
  EXPECT_TRUE(WaitUntil([&] { return client->GetPendingRequests().Count() == 0; }));
}

TEST_F(TurnCoturnTest, WrongPasswordEndsInOneErrorEvent)
{
  CoturnServer turn;
  StartServer(turn);
  Events events;
  auto client = NewClient(turn, events, "not-the-password");
  client->Allocate();
  ASSERT_EQ(events.WaitFor("error:"), "error:Allocate:401") << events.All();
  // The refused signed attempt was the last: the retry is decided before the event.
  EXPECT_EQ(events.Count("sent:Allocate"), 2) << events.All();
  EXPECT_TRUE(WaitUntil([&] { return client->GetPendingRequests().Count() == 0; }));
  EXPECT_FALSE(client->GetAutoRefreshActive());
}

// Over TCP the same server answers a Binding with the address of our TCP connection, and the
// long-term exchange ends in a relayed allocation; the messages are cut from the byte stream by
// their own length.
TEST_F(TurnCoturnTest, BindingAndAllocationOverTCP)
{
  CoturnServer turn;
  StartServer(turn);
  Events events;
  auto client = NewClient(turn, events);
  client->SetTransport(stunTCP);
  client->SendRequest();
  const std::string binding = events.WaitFor("binding:");
  EXPECT_EQ(binding.rfind("binding:127.0.0.1:", 0), 0u) << events.All();
  EXPECT_TRUE(client->GetTCPClient().GetActive());

  AllocateAndWait(*client, events);
  EXPECT_EQ(events.WaitFor("allocate:").rfind("allocate:127.0.0.1:", 0), 0u) << events.All();
  EXPECT_EQ(events.Count("sent:Allocate:signed"), 1) << events.All();
  EXPECT_EQ(events.Count("error:"), 0) << events.All();
  EXPECT_EQ(events.Count("exception:"), 0) << events.All();
}

class TurnPeerTest : public TurnCoturnTest {
 protected:
  void SetUp() override
  {
    StartServer(Turn);
    ASSERT_TRUE(Peer.Start()) << "turnutils_peer did not answer";
    Client = NewClient(Turn, Log);
    AllocateAndWait(*Client, Log);
  }

  CoturnServer Turn;
  EchoPeer Peer;
  Events Log;
  std::unique_ptr<TvxrTURNClient> Client;
};

TEST_F(TurnPeerTest, SendIndicationComesBackAsOneDataIndication)
{
  Client->CreatePermission("127.0.0.1");
  ASSERT_EQ(Log.WaitFor("permission:"), "permission:127.0.0.1") << Log.All();
  EXPECT_TRUE(Client->GetAllocation()->GetPermissions().IsValidPermission("127.0.0.1"));

  Client->SendIndication("127.0.0.1", Peer.Port, std::string("hello relay"));
  const std::string expected = "data:127.0.0.1:" + std::to_string(Peer.Port) + ":hello relay";
  ASSERT_EQ(Log.WaitFor("data:"), expected) << Log.All();
  // Sent once: an indication leaves no pending record and nothing to resend.
  EXPECT_EQ(Log.Count("sent:Send"), 1);
  EXPECT_TRUE(WaitUntil([&] { return Client->GetPendingRequests().Count() == 0; }));
  EXPECT_EQ(Client->GetUDPClient().GetRetransmissions()->Count(), 0);
  EXPECT_EQ(Log.Count("data:"), 1);
  EXPECT_EQ(Log.Count("exception:"), 0) << Log.All();
}

TEST_F(TurnPeerTest, ChannelBindThenChannelDataRoundTrip)
{
  Client->ChannelBind("127.0.0.1", Peer.Port);
  const std::string bound = "channelbind:16384:127.0.0.1:" + std::to_string(Peer.Port);
  ASSERT_EQ(Log.WaitFor("channelbind:"), bound) << Log.All();
  EXPECT_TRUE(Client->GetAllocation()->GetChannels().IsValidChannel("127.0.0.1", Peer.Port));
  EXPECT_TRUE(Client->GetAllocation()->GetPermissions().IsValidPermission("127.0.0.1"));

  // Five bytes: the frame is padded on the way out and read by its length on the way back.
  Client->SendChannelData(0x4000, std::string("ping!"));
  ASSERT_EQ(Log.WaitFor("channeldata:"), "channeldata:16384:ping!") << Log.All();
  const size_t before = Log.Size();
  Client->SendChannelData(0x4000, TBytes{});
  ASSERT_EQ(Log.WaitFor("channeldata:16384:", before), "channeldata:16384:") << Log.All();

  // A second peer takes the next channel number.
  Client->ChannelBind("127.0.0.1", static_cast<uint16_t>(Peer.Port + 1));
  ASSERT_NE(Log.WaitFor("channelbind:16385:"), "") << Log.All();
  EXPECT_EQ(Log.Count("exception:"), 0) << Log.All();
}

TEST_F(TurnPeerTest, SendIndicationWithoutPermissionIsRefusedLocally)
{
  Client->SendIndication("127.0.0.1", Peer.Port, std::string("x"));
  EXPECT_EQ(Log.WaitFor("exception:"),
            "exception:There is not Valid permission for IP Address: 127.0.0.1");
  EXPECT_EQ(Log.Count("sent:Send"), 0);
}

TEST_F(TurnPeerTest, RefreshWithLifetimeZeroEndsTheAllocation)
{
  Client->Refresh(0);
  ASSERT_EQ(Log.WaitFor("refresh:"), "refresh:0") << Log.All();
  EXPECT_FALSE(Client->GetAutoRefreshActive());  // stopped before the event
  // The record is dropped just after the event: a new, empty one takes its place.
  EXPECT_TRUE(WaitUntil([&] { return !Client->GetAllocation()->GetInfo().HasRelayedAddress(); }));
  EXPECT_EQ(Client->GetAllocation()->GetInfo().Lifetime, 0u);
}

// With a nonce that goes stale after two seconds, the automatic refresh meets 438, learns the
// new nonce and is sent again at once: the allocation lives on.
TEST_F(TurnCoturnTest, RefreshesOutliveAStaleNonce)
{
  CoturnServer turn({"--stale-nonce=2"});
  StartServer(turn);
  Events events;
  std::atomic<int64_t> offset{0};
  auto client = std::make_unique<TvxrTURNClient>();
  client->SetClock([&offset] { return static_cast<int64_t>(rtl::MonotonicMs()) + offset.load(); });
  client->SetNotifyEvents(neNoSync);
  client->SetHost(CoturnServer::Host);
  client->SetPort(turn.Port());
  client->TURNOptions.Authentication.Credentials = stauLongTermCredential;
  client->TURNOptions.Authentication.Username = CoturnServer::Username;
  client->TURNOptions.Authentication.Password = CoturnServer::Password;
  Attach(*client, events);
  AllocateAndWait(*client, events);
  const std::string firstNonce = client->GetNonce();

  std::this_thread::sleep_for(std::chrono::seconds(3));  // the nonce goes stale
  offset = 12 * 1000;  // one fiftieth of the 600 s lifetime: the timer's next tick refreshes
  ASSERT_EQ(events.WaitFor("refresh:"), "refresh:600") << events.All();
  EXPECT_GE(events.Count("sent:Refresh:signed"), 2) << events.All();  // refused, then again
  EXPECT_EQ(events.Count("error:"), 0) << events.All();
  EXPECT_NE(client->GetNonce(), firstNonce);
  EXPECT_TRUE(client->GetAllocation()->GetInfo().HasRelayedAddress());
}

// A server that sends every allocation elsewhere: the Allocate goes to the alternate server,
// which grants it.
TEST_F(TurnCoturnTest, AlternateServerRedirectsTheAllocate)
{
  CoturnServer target;
  StartServer(target);
  CoturnServer redirecting({"--alternate-server=127.0.0.1:" + std::to_string(target.Port())});
  StartServer(redirecting);
  Events events;
  auto client = NewClient(redirecting, events);
  AllocateAndWait(*client, events);
  // Redirected before any credentials, then the exchange with the alternate server.
  EXPECT_EQ(events.Count("sent:Allocate:plain"), 2) << events.All();
  EXPECT_EQ(events.Count("sent:Allocate:signed"), 1) << events.All();
  EXPECT_EQ(client->GetPort(), target.Port());
  EXPECT_EQ(client->GetAllocation()->GetInfo().PeerPort, target.Port());
  EXPECT_EQ(events.Count("error:"), 0) << events.All();
}

// Without loopback peers allowed the server refuses the permission: one error event, and
// nothing is sent again.
TEST_F(TurnCoturnTest, RefusedPermissionIsReportedOnce)
{
  CoturnServer turn;
  turn.AllowLoopbackPeers = false;
  StartServer(turn);
  Events events;
  auto client = NewClient(turn, events);
  AllocateAndWait(*client, events);
  client->CreatePermission("127.0.0.1");
  ASSERT_EQ(events.WaitFor("error:"), "error:CreatePermission:403") << events.All();
  EXPECT_EQ(events.Count("sent:CreatePermission"), 1);
  EXPECT_TRUE(WaitUntil([&] { return client->GetPendingRequests().Count() == 0; }));
  EXPECT_EQ(client->GetAllocation()->GetPermissions().Count(), 0);

  // A refused channel leaves the table too, so the refresh timer does not ask again.
  client->ChannelBind("127.0.0.1", 9);
  ASSERT_EQ(events.WaitFor("error:ChannelBind"), "error:ChannelBind:403") << events.All();
  EXPECT_EQ(client->GetAllocation()->GetChannels().Count(), 0);
}

// The client goes while requests, resends, refreshes and relayed data are under way; its
// read, retransmission and refresh threads end and are joined.
TEST_F(TurnCoturnTest, DestroyedMidExchange)
{
  CoturnServer turn;
  StartServer(turn);
  EchoPeer peer;
  ASSERT_TRUE(peer.Start());
  for (int i = 0; i < 5; ++i) {
    Events events;
    auto client = NewClient(turn, events);
    client->Allocate();
    client->SendRequest();
    client.reset();  // the 401 and the signed retry are in flight
  }
  for (int i = 0; i < 3; ++i) {
    Events events;
    auto client = NewClient(turn, events);
    AllocateAndWait(*client, events);
    client->ChannelBind("127.0.0.1", peer.Port);
    ASSERT_NE(events.WaitFor("channelbind:"), "");
    for (int n = 0; n < 50; ++n) client->SendChannelData(0x4000, std::string("burst"));
    client->Refresh(600);
    client.reset();  // echoes, the refresh and the timer are still running
  }
}

// Queued delivery: every STUN and TURN event, and the refresh timer's tick, run on the main
// thread.
class TurnMainThreadTest : public testing::MainThreadTest {};

TEST_F(TurnMainThreadTest, QueuedEventsRunOnTheMainThread)
{
  CoturnServer turn;
  std::string error;
  ASSERT_TRUE(turn.Start(&error)) << error;
  Events events;
  std::atomic<int> offMain{0};
  std::atomic<int64_t> offset{0};
  auto client = NewClient(turn, events);
  client->SetClock([&offset] { return static_cast<int64_t>(rtl::MonotonicMs()) + offset.load(); });
  client->SetNotifyEvents(neAsynchronous);
  client->OnTURNRefresh = [&](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                              TvxrTURN_ResponseRefresh* r) {
    if (!rtl::MainThread::IsCurrent()) ++offMain;
    events.Add("refresh:" + std::to_string(r->Lifetime));
  };
  client->OnTURNAllocate = [&](TvxrTURNClient_Base*, TvxrSocketConnection* socket,
                               TvxrSTUN_Message*, TvxrTURN_ResponseAllocation* a) {
    if (!rtl::MainThread::IsCurrent()) ++offMain;
    EXPECT_EQ(socket->GetPort(), turn.Port());  // the datagram's own sender
    events.Add("allocate:" + a->RelayedIP);
  };
  client->Allocate();
  ASSERT_TRUE(PumpUntil([&] { return events.Count("allocate:") == 1; }, WaitMs)) << events.All();
  offset = 12 * 1000;
  ASSERT_TRUE(PumpUntil([&] { return events.Count("refresh:") == 1; }, WaitMs)) << events.All();
  EXPECT_EQ(offMain.load(), 0);
  client.reset();  // on the main thread, with the timer's ticks queued to it
}

}  // namespace
}  // namespace ferrowire
