// The load-balancer messages (wire forms, the length prefix at and past 1000 characters, escaped
// strings, malformed input) and the server's link to its balancer against one of our own
// servers playing the balancer: requests become the link's events, bad messages its exception
// events, fragments are joined, and the caller's stream is kept.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_LoadBalancer_Client.h"
#include "lib/endpoints/vxrWebSocket_LoadBalancer_Message.h"
#include "lib/foundation/vxrJSON.h"
#include "tests/endpoints/ClientTestSupport.h"
#include "tests/endpoints/HTTPClientTestSupport.h"
#include "tests/endpoints/ServerTestSupport.h"

namespace ferrowire {
namespace {

// ---- The client's binding lookup

// A client whose lookup a test runs directly.
class LookupClient : public TvxrWebSocketClient {
 public:
  using TvxrWSClient::DoLoadBalancerBinding;
};

TEST(LoadBalancerLookup, HttpsLookupIsCheckedWithTheClientsTLSSettings)
{
  testing::RecordingServer balancer(true);
  balancer.SetAnswer([](const testing::SeenRequest& r, net::HttpResponse& response) {
    if (r.Target != "/vxr@lb@client@get@binding") {
      response.ResponseNo = 404;
      return;
    }
    response.ContentText = R"({"method":"vxr@lb@server@binding","host":"127.0.0.9","port":4433,)"
                           R"("ssl":true})";
  });
  const auto& certs = testing::TLSCertificates::Get();
  struct Case {
    const char* Name;
    std::string BalancerHost;
    std::string Root;
    bool Found;  // Host, Port and TLS come from the answer
  };
  // Only TrustedRoot can verify. OtherRoot trusts a different root, and NameNotInCertificate
  // reaches the same server by an address its certificate is expected not to name.
  const std::vector<Case> cases = {
      {"TrustedRoot", "localhost", certs.Root(), true},
      {"OtherRoot", "localhost", certs.OtherRoot(), false},
      {"NameNotInCertificate", "127.0.0.2", certs.Root(), false},
  };
  balancer.Server->SetActive(false);
  balancer.Server->SetBindings(
      {net::SocketBinding{"127.0.0.1", balancer.Port, net::IPVersion::IPv4},
       net::SocketBinding{"127.0.0.2", balancer.Port, net::IPVersion::IPv4}});
  balancer.Server->SetActive(true);
  for (const Case& c : cases) {
    // Each case gets a fresh client, because a successful lookup rewrites Host and Port and would
    // otherwise carry into the next case.
    LookupClient client;
    // With neNoSync the error event is not queued for a main thread, so errors is filled by the
    // time the checks run.
    client.SetNotifyEvents(neNoSync);
    client.Host = "127.0.0.1";
    client.Port = 1;
    client.TLS = true;
    client.TLSOptions.RootCertFile = c.Root;
    client.TLSOptions.VerifyCertificate = true;
    client.LoadBalancer.Enabled = true;
    client.LoadBalancer.Host = c.BalancerHost;
    client.LoadBalancer.Port = balancer.Port;
    std::vector<std::string> errors;
    client.OnLoadBalancerError = [&](TvxrWSClient*, const std::string& e) { errors.push_back(e); };
    // Runs the lookup on this thread. It either rewrites Host and Port from the answer or reports
    // through OnLoadBalancerError; both are checked below.
    client.DoLoadBalancerBinding();
    EXPECT_EQ(client.Host, c.Found ? "127.0.0.9" : "127.0.0.1") << c.Name;
    EXPECT_EQ(client.Port, c.Found ? 4433 : 1) << c.Name;
    EXPECT_EQ(errors.empty(), c.Found) << c.Name;
  }
  // Every lookup that got through asked for the binding path over TLS.
  ASSERT_FALSE(balancer.Requests().empty());
  // The first recorded request comes from the TrustedRoot case, the first in the list.
  EXPECT_EQ(balancer.Requests().front().Target, "/vxr@lb@client@get@binding");
}

// ---- Text messages

TEST(LoadBalancerMessage, BroadcastHeaderIsCountedAndReadsBack)
{
  // Only text and channel are set, yet the header always carries all five members in a fixed
  // order, with empty ones written as "". That header is 65 characters, so with %.3d the wire is
  // "065", then the header, then "hello".
  TvxrWSLoadBalancerMessage message;
  message.FText = "hello";
  message.FChannel = "c";
  const std::string wire = message.Write();
  const std::string header = R"({"guid":"","channel":"c","protocol":"","include":"","exclude":""})";
  EXPECT_EQ(wire, rtl::Format("%.3d", static_cast<int>(header.size())) + header + "hello");

  TvxrWSLoadBalancerMessage read;
  read.Read(wire);
  EXPECT_EQ(read.FText, "hello");
  EXPECT_EQ(read.FChannel, "c");
  // An empty guid is what marks a broadcast, as the link test below relies on.
  EXPECT_EQ(read.FGuid, "");
}

TEST(LoadBalancerMessage, FieldsRoundTripWithQuotesNonAsciiAndLongHeaders)
{
  struct Case {
    const char* Name;
    std::string Guid, Channel, Protocol, Include, Exclude, Text;
  };
  // Forty guids push the header past 1000 characters. %.3d pads only to at least three digits, so
  // this prefix takes four.
  std::string guids40;
  for (int i = 0; i < 40; ++i) guids40 += (i ? "," : "") + NewGuidHex();  // ~1320 characters
  // Quotes, slashes, non-ASCII and control characters must all be escaped inside the header, while
  // the text after it is carried as given.
  const std::vector<Case> cases = {
      {"plain", "G1", "news", "chat", "a,b", "c", "body"},
      {"quotes and slashes", "", "q\"u\\o/te", "p\"", "", "", "{\"not\":\"json\"}"},
      {"non-ASCII", "", "k\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x98\x80", "", "", "",
       "\xC3\xA9t\xC3\xA9"},
      {"control characters", "", "tab\there\nline", "", "", "", "\r\n"},
      {"header over 1000 characters", "", "c", "", "", guids40, "after the header"},
      {"empty text", "G2", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxrWSLoadBalancerMessage message;
    message.FGuid = c.Guid;
    message.FChannel = c.Channel;
    message.FProtocol = c.Protocol;
    message.FInclude = c.Include;
    message.FExclude = c.Exclude;
    message.FText = c.Text;
    const std::string wire = message.Write();
    // The header is pure ASCII, so its length in characters is its length in bytes.
    const size_t brace = wire.find('{');
    const size_t length = std::stoul(wire.substr(0, brace));
    // Three digits is the shortest prefix Write produces.
    ASSERT_GE(brace, 3u);
    // Every header byte is below 0x80, so non-ASCII field values are escaped, and the prefix
    // counts bytes.
    for (size_t i = brace; i < brace + length; ++i) {
      ASSERT_LT(static_cast<unsigned char>(wire[i]), 0x80) << i;
    }
    // The text follows the header raw, with no escaping. The empty-text case leaves nothing after
    // the header.
    EXPECT_EQ(wire.substr(brace + length), c.Text);

    TvxrWSLoadBalancerMessage read;
    read.Read(wire);
    EXPECT_EQ(read.FGuid, c.Guid);
    EXPECT_EQ(read.FChannel, c.Channel);
    EXPECT_EQ(read.FProtocol, c.Protocol);
    EXPECT_EQ(read.FInclude, c.Include);
    EXPECT_EQ(read.FExclude, c.Exclude);
    EXPECT_EQ(read.FText, c.Text);
  }
}

TEST(LoadBalancerMessage, ReaderTakesWhatPeersSendAndRefusesTheRest)
{
  struct Case {
    const char* Name;
    std::string Wire;
    bool Valid;
    std::string Guid, Text;
  };
  // h is 66 characters, so "0" + n is the three-digit "066" and "00" + n is the four-digit "0066".
  // Both must read the same.
  const std::string h = R"({"guid":"g","channel":"","protocol":"","include":"","exclude":""})";
  const std::string n = std::to_string(h.size());
  // "002{}x" reads a two-character header with no members, so every field comes back empty.
  // "123{}" in the text shows the reader splits by the length, not by searching for '}'. The
  // invalid cases cover a missing prefix, a non-digit in it, a length past the end or one that
  // cuts the header, 40 nines that fit no integer, and a header that is not an object.
  const std::vector<Case> cases = {
      {"three digits", "0" + n + h + "text", true, "g", "text"},
      {"four digits", "00" + n + h + "t", true, "g", "t"},
      {"members missing", "002{}x", true, "", "x"},
      {"text may hold digits and braces", "0" + n + h + "123{}", true, "g", "123{}"},
      {"no digits", h + "x", false, "", ""},
      {"letters in the prefix", "0a5" + h, false, "", ""},
      {"length past the end", "999" + h, false, "", ""},
      {"length too short for the header", "010" + h, false, "", ""},
      {"prefix only", "065", false, "", ""},
      {"empty", "", false, "", ""},
      {"endless digits", std::string(40, '9') + "{}", false, "", ""},
      {"header an array", "002[]", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxrWSLoadBalancerMessage read;
    if (!c.Valid) {
      // Every refused input must raise TvxrWSLoadBalancerException, not some other error.
      EXPECT_THROW(read.Read(c.Wire), TvxrWSLoadBalancerException);
      continue;
    }
    ASSERT_NO_THROW(read.Read(c.Wire));
    EXPECT_EQ(read.FGuid, c.Guid);
    EXPECT_EQ(read.FText, c.Text);
  }
}

// ---- Binary messages

TEST(LoadBalancerBinary, GuidIsPackedInFrontAndTakenOff)
{
  struct Case {
    const char* Name;
    std::string Guid;
  };
  for (const Case& c : std::vector<Case>{{"write", "GUID-1"}, {"broadcast", ""}}) {
    SCOPED_TRACE(c.Name);
    TvxrWSLoadBalancerBinary message;
    message.FGuid = c.Guid;
    // The stream starts as just the payload 1,2,3. Write puts a ten-digit, zero-padded guid length
    // and the guid in front of it. "GUID-1" gives "0000000006GUID-1" followed by the payload, 19
    // bytes in all; a broadcast gives "0000000000" plus the payload, 13 bytes.
    rtl::MemoryStream stream(TBytes{1, 2, 3});
    message.Write(stream);
    const TBytes& packed = stream.Bytes();
    ASSERT_EQ(packed.size(), 10 + c.Guid.size() + 3);
    EXPECT_EQ(std::string(packed.begin(), packed.begin() + 10),
              rtl::Format("%.10d", static_cast<int>(c.Guid.size())));

    TvxrWSLoadBalancerBinary read;
    // The stale value must be overwritten, even by the empty guid of a broadcast.
    read.FGuid = "stale";
    // Read strips the length and guid from the stream in place, leaving only the payload, rewound
    // to position 0.
    read.Read(stream);
    EXPECT_EQ(read.FGuid, c.Guid);
    EXPECT_EQ(stream.Bytes(), (TBytes{1, 2, 3}));  // the ten zero digits are gone too
    EXPECT_EQ(stream.Position(), 0);
  }
}

TEST(LoadBalancerBinary, MalformedHeadersAreRefusedAndLeaveTheStream)
{
  // The cases are: shorter than ten digits, a letter among the digits, a length of 9 with only
  // five bytes after it, and a leading minus sign.
  for (const std::string& wire : {std::string("123"), std::string("00000000x9abc"),
                                  std::string("0000000009short"), std::string("-000000001abc")}) {
    SCOPED_TRACE(wire);
    rtl::MemoryStream stream(TBytes(wire.begin(), wire.end()));
    TvxrWSLoadBalancerBinary read;
    EXPECT_THROW(read.Read(stream), TvxrWSLoadBalancerException);
    // A refused header leaves the stream's bytes exactly as they were.
    EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), wire);
  }
}

// ---- JSON objects

TEST(LoadBalancerObjects, WriteTheirMethodAndReadBack)
{
  TvxrWSLoadBalancerServerBinding binding;
  binding.FHost = "h";
  binding.FPort = 443;
  binding.FSSL = true;
  // "method" is written first, then the members in a fixed order. The port is a JSON number and
  // ssl a JSON boolean.
  EXPECT_EQ(binding.Write(),
            R"({"method":"vxr@lb@server@binding","host":"h","port":443,"ssl":true})");
  TvxrWSLoadBalancerServerBinding bindingRead;
  bindingRead.Read(binding.Write());
  EXPECT_EQ(bindingRead.FHost, "h");
  EXPECT_EQ(bindingRead.FPort, 443);
  EXPECT_TRUE(bindingRead.FSSL);

  TvxrWSLoadBalancerClientConnection connection;
  connection.FActive = true;
  connection.FGuid = "G";
  connection.FIP = "127.0.0.1";
  connection.FChannel = "a\"b";
  connection.FProtocol = "chat";
  EXPECT_EQ(connection.Write(),
            R"({"method":"vxr@lb@client@connection","active":true,"guid":"G","ip":"127.0.0.1",)"
            R"("channel":"a\"b","protocol":"chat"})");
  TvxrWSLoadBalancerClientConnection connectionRead;
  connectionRead.Read(connection.Write());
  EXPECT_TRUE(connectionRead.FActive);
  EXPECT_EQ(connectionRead.FGuid, "G");
  EXPECT_EQ(connectionRead.FIP, "127.0.0.1");
  EXPECT_EQ(connectionRead.FChannel, "a\"b");
  EXPECT_EQ(connectionRead.FProtocol, "chat");

  TvxrWSLoadBalancerServerData data;
  data.FGuid = "S\xC3\xA9";
  EXPECT_EQ(data.Write(), R"({"method":"vxr@lb@server@data","guid":"S\u00E9"})");
  TvxrWSLoadBalancerServerData dataRead;
  dataRead.Read(data.Write());
  EXPECT_EQ(dataRead.FGuid, data.FGuid);
}

// The refused inputs are: not JSON, a port given as a string, an array instead of an object, and
// an unterminated object.
TEST(LoadBalancerObjects, MalformedObjectsAreRefused)
{
  TvxrWSLoadBalancerServerBinding binding;
  EXPECT_THROW(binding.Read("not json"), TvxrWSLoadBalancerException);
  EXPECT_THROW(binding.Read(R"({"host":"h","port":"eighty"})"), TvxrWSLoadBalancerException);
  EXPECT_THROW(binding.Read("[1]"), TvxrWSLoadBalancerException);
  TvxrWSLoadBalancerClientConnection connection;
  EXPECT_THROW(connection.Read(R"({"guid":"g")"), TvxrWSLoadBalancerException);
}

// ---- The link against a balancer of our own

// A server that plays the balancer: it records what the link sends and sends what the test
// asks for.
struct LinkFixture : ::testing::Test {
  // Every handler is set before the balancer starts and the link connects, so no early event is
  // lost. Each event becomes one line in Events, which tests compare as strings.
  void SetUp() override
  {
    Balancer.Server->OnBinary = [this](TvxrWSConnection*, rtl::MemoryStream& data) {
      Balancer.Log.Add("binary " + std::string(data.Bytes().begin(), data.Bytes().end()));
    };
    Balancer.Start();
    Link.Host = "127.0.0.1";
    Link.Port = Balancer.Port;
    Link.OnWriteDataText = [this](const std::string& guid, const std::string& text) {
      Events.Add("write " + guid + " " + text);
    };
    Link.OnWriteDataBinary = [this](const std::string& guid, rtl::Stream& stream) {
      const TBytes bytes = stream.ReadAllBytes();
      Events.Add("write-binary " + guid + " " + std::string(bytes.begin(), bytes.end()));
    };
    Link.OnBroadCastText = [this](const std::string& text, const std::string& channel,
                                  const std::string& protocol, const std::string& exclude,
                                  const std::string& include) {
      // The callback takes exclude before include, and the line keeps that order. The broadcast in
      // the next test shows up as "[ch||x,y|]", with the exclude list in the third slot.
      Events.Add("broadcast " + text + " [" + channel + "|" + protocol + "|" + exclude + "|" +
                 include + "]");
    };
    Link.OnBroadCastBinary = [this](rtl::Stream& stream, const std::string&, const std::string&,
                                    const std::string&, const std::string&, int32_t, TwsStreaming) {
      const TBytes bytes = stream.ReadAllBytes();
      Events.Add("broadcast-binary " + std::string(bytes.begin(), bytes.end()));
    };
    Link.OnException = [this](TvxrWSConnection*, const Exception& e) {
      Events.Add("exception " + e.Message);
    };
  }

  // The test waits for the link's Connect (with a 10000 timeout) and for the balancer to log the
  // connect. Only then does Balancer.Guid() name the link's connection.
  void Connect()
  {
    ASSERT_TRUE(Link.Connect(10000));
    ASSERT_TRUE(Balancer.Log.Wait("connect "));
  }

  // Members are destroyed in reverse order, so Link goes first, before Events and Balancer, which
  // its handlers use through this.
  testing::LoopbackServer Balancer;
  testing::ClientEvents Events;
  TvxrWSLoadBalancerClient Link;
};

TEST_F(LinkFixture, UsesItsPathAndRunsItsEventsOnItsReadThread)
{
  // A link delivers events with neNoSync by default, with no main-thread loop needed.
  EXPECT_EQ(Link.GetNotifyEvents(), neNoSync);
  Connect();
  const auto connection = Balancer.Server->GetConnectionByGuid(Balancer.Guid());
  ASSERT_TRUE(connection);
  // The first request header line shows the link upgraded on its own path.
  EXPECT_EQ(connection->GetHeadersRequest()[0], "GET /vxr@load_balancer_client HTTP/1.1");
}

TEST_F(LinkFixture, RequestsBecomeEventsAndBadOnesExceptions)
{
  Connect();
  const std::string guid = Balancer.Guid();
  TvxrWSLoadBalancerMessage write;
  write.FGuid = "C1";
  write.FText = "for C1";
  TvxrWSLoadBalancerMessage broadcast;
  broadcast.FText = "for all";
  broadcast.FChannel = "ch";
  broadcast.FExclude = "x,y";
  ASSERT_TRUE(Balancer.Server->WriteData(guid, write.Write()));
  ASSERT_TRUE(Balancer.Server->WriteData(guid, broadcast.Write()));
  // The broadcast is sent second, so once its event is seen the write event is already in, and the
  // two lines keep their send order.
  ASSERT_TRUE(Events.Wait("broadcast "));
  EXPECT_EQ(Events.Lines().at(0), "write C1 for C1");
  EXPECT_EQ(Events.Lines().at(1), "broadcast for all [ch||x,y|]");

  rtl::MemoryStream packed(TBytes{'p', 'a', 'y'});
  TvxrWSLoadBalancerBinary binary;
  binary.FGuid = "C2";
  binary.Write(packed);
  ASSERT_TRUE(Balancer.Server->WriteData(guid, packed));
  rtl::MemoryStream packedAll(TBytes{'a', 'l', 'l'});
  // A message packed with an empty guid is a binary broadcast, not a write to one connection.
  TvxrWSLoadBalancerBinary{}.Write(packedAll);
  ASSERT_TRUE(Balancer.Server->WriteData(guid, packedAll));
  ASSERT_TRUE(Events.Wait("broadcast-binary "));
  EXPECT_TRUE(Events.Has("write-binary C2 pay"));
  EXPECT_TRUE(Events.Has("broadcast-binary all"));

  // A prefix that is no number: an exception event, and no request.
  ASSERT_TRUE(Balancer.Server->WriteData(guid, "abc{}"));
  ASSERT_TRUE(Events.Wait("exception "));
  // "write-binary" and "broadcast-binary" lines do not contain "write " or "broadcast ". So the
  // counts of 1 show the bad message added no request of either kind.
  EXPECT_EQ(Events.Count("write "), 1);
  EXPECT_EQ(Events.Count("broadcast "), 1);
}

TEST_F(LinkFixture, SendsRequestsAndKeepsTheCallersStream)
{
  Connect();
  Link.Broadcast("hello", "c", "", "", "");
  ASSERT_TRUE(Balancer.Log.Wait("message "));
  TvxrWSLoadBalancerMessage read;
  std::string text;
  for (const std::string& line : Balancer.Log.Lines()) {
    // The last "message " line holds the broadcast, and substr(8) strips the "message " tag,
    // leaving the wire form for Read.
    if (line.rfind("message ", 0) == 0) text = line.substr(8);
  }
  read.Read(text);
  EXPECT_EQ(read.FText, "hello");
  EXPECT_EQ(read.FChannel, "c");

  rtl::MemoryStream stream(TBytes{'a', 'b', 'c'});
  Link.WriteData("g", stream, 0, stmNone);
  ASSERT_TRUE(Balancer.Log.Wait("binary "));
  // For guid "g" the link sends "0000000001g" followed by the caller's bytes.
  EXPECT_TRUE(Balancer.Log.Has("binary 0000000001gabc"));
  Link.Broadcast(stream, "", "", "", "", 0, stmNone);
  // A plain Wait("binary ") would already match the earlier line, so the test polls for this exact
  // broadcast line instead.
  ASSERT_TRUE(testing::WaitFor([&] { return Balancer.Log.Has("binary 0000000000abc"); }));
  // Both sends leave the caller's stream holding abc: the link packs a copy of the data, not the
  // caller's bytes.
  EXPECT_EQ(stream.Bytes(), (TBytes{'a', 'b', 'c'}));
}

TEST_F(LinkFixture, FragmentedRequestsAreJoinedBeforeReading)
{
  TvxrWSOptionsClient options;
  // SetParameters keeps the link on its load-balancer path, since these options replace the link's
  // own.
  options.FragmentedMessages = frgOnlyFragmented;
  options.SetParameters(texts::LBClientPath);
  Link.SetOptions(options);
  Connect();
  const auto connection = Balancer.Server->GetConnectionByGuid(Balancer.Guid());
  ASSERT_TRUE(connection);
  TvxrWSLoadBalancerMessage write;
  write.FGuid = "C9";
  write.FText = "joined";
  const std::string wire = write.Write();
  // The fragments split the wire at 2 and 32 bytes, so the first holds only two prefix digits and
  // no fragment reads alone. Only the joined message parses, which is why no exception line may
  // appear.
  connection->WriteData(wire.substr(0, 2), 0, stmFirst);
  connection->WriteData(wire.substr(2, 30), 0, stmContinue);
  connection->WriteData(wire.substr(32), 0, stmLast);
  ASSERT_TRUE(Events.Wait("write "));
  EXPECT_EQ(Events.Lines().at(0), "write C9 joined");
  EXPECT_FALSE(Events.Has("exception "));
}

}  // namespace
}  // namespace ferrowire
