// The server core over loopback: long-polling posts, authentication, lookups and deferred
// freeing, dropping idle and refused connections, disconnecting all.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Text.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/support/WSFrames.h"

namespace ferrowire {
namespace {

using testing::CountingServer;
using testing::EncodeFrame;
using testing::LoopbackServer;
using testing::RawClient;
using testing::UpgradeRequest;
using testing::WaitFor;

// A client whose upgrade was answered with 101.
std::unique_ptr<RawClient> Upgraded(LoopbackServer& s, const std::string& path = "/",
                                    const std::string& extra = {})
{
  // The client reads up to the blank line, checks for 101, and then clears Received so that later
  // reads see only frames.
  auto client = std::make_unique<RawClient>(s.Port);
  client->Send(UpgradeRequest(path, extra));
  EXPECT_TRUE(client->ReadUntilContains("\r\n\r\n")) << client->Received;
  EXPECT_EQ(client->Received.rfind("HTTP/1.1 101 ", 0), 0u) << client->Received;
  client->Received.clear();
  return client;
}

// Each post uses its own raw connection and reads until the server closes it, returning the whole
// reply.
std::string Post(uint16_t port, const std::string& path, const std::string& body,
                 const std::string& extra = {})
{
  RawClient client(port);
  client.Send("POST " + path + " HTTP/1.1\r\nHost: a\r\n" + extra +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(client.ReadToClose());
  return client.Received;
}

std::string Basic(const std::string& credentials)
{
  return "Authorization: Basic " + Base64EncodeText(credentials, true) + "\r\n";
}

TEST(ServerXHRPost, BodyBecomesAMessageOfTheNamedConnection)
{
  LoopbackServer s;
  s.Start();
  auto ws = Upgraded(s);
  ASSERT_TRUE(s.Log.Wait("connect "));
  // UTF-8 as browsers send it.
  const std::string reply = Post(s.Port, "/vxr/xhr/" + s.Guid(),
                                 "gr\xC3\xBC\xC3\x9F"
                                 "e");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_TRUE(
      s.Log.Wait("message gr\xC3\xBC\xC3\x9F"
                 "e"));
}

// Long-polling posts that name one connection, all at once and while the connection sends large
// texts of its own: each post's thread raises the connection's event, beside the others and the
// connection's thread (which gives up a large text's room after its event), and each text
// arrives whole and once.
TEST(ServerXHRPost, PostsAtOnceToOneConnectionEachArriveWhole)
{
  constexpr int Posts = 12;
  constexpr int Own = 6;
  LoopbackServer s;
  std::mutex mutex;
  std::map<size_t, int> whole;  // the texts that came whole, by size
  // A text counts as whole only if every character equals its first. Each sender uses one letter,
  // so a torn or mixed text is never counted.
  s.Server->OnMessage = [&](TvxrWSConnection*, const std::string& text) {
    const bool same = !text.empty() && text.find_first_not_of(text[0]) == std::string::npos;
    std::lock_guard lock(mutex);
    if (same) ++whole[text.size()];
  };
  s.Start();
  auto ws = Upgraded(s);
  ASSERT_TRUE(s.Log.Wait("connect "));
  const std::string path = "/vxr/xhr/" + s.Guid();
  std::map<size_t, int> sent;
  std::vector<std::string> replies(Posts);
  std::vector<std::thread> posters;
  // Post sizes run from 100000 to 320000 and the socket's own from 90000 to 190000, in steps of
  // 20000. All 18 sizes differ, so each size stands for one text.
  for (int i = 0; i < Posts; ++i) {
    // Each larger than the one before, so that a text set over another takes new room.
    const std::string body(100000 + static_cast<size_t>(i) * 20000, static_cast<char>('a' + i));
    ++sent[body.size()];
    // body is captured by value because the loop's string dies before the thread runs.
    posters.emplace_back([&, i, body] { replies[i] = Post(s.Port, path, body); });
  }
  for (int i = 0; i < Own; ++i) {
    const std::string text(90000 + static_cast<size_t>(i) * 20000, static_cast<char>('A' + i));
    ++sent[text.size()];
    ws->Send(EncodeFrame(0x1, text));
  }
  for (std::thread& t : posters) t.join();
  for (const std::string& reply : replies) EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  const auto count = [&] {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& [size, times] : whole) n += times;
    return n;
  };
  // The wait ends once 18 whole texts have arrived, or after 60000.
  EXPECT_TRUE(WaitFor([&] { return count() >= Posts + Own; }, 60000));
  std::lock_guard lock(mutex);
  // Map equality needs each size exactly once, so a lost, torn or repeated text fails.
  EXPECT_EQ(whole, sent);
}

// A large post on its way to its connection holds its share of the input budget until the
// connection's handler has it, as a message the connection received does; then it is given
// back.
TEST(ServerXHRPost, LargeBodyHoldsTheInputBudgetUntilDelivered)
{
  constexpr size_t Size = 1 << 20;
  LoopbackServer s;
  // -1 means the handler has not yet seen the large text. The handler samples the input budget
  // while the text is still being delivered.
  std::atomic<int64_t> held{-1};
  s.Server->OnMessage = [&](TvxrWSConnection*, const std::string& text) {
    if (text.size() == Size) held = s.Server->BufferedInput();
  };
  s.Start();
  auto ws = Upgraded(s);
  ASSERT_TRUE(s.Log.Wait("connect "));
  const std::string reply = Post(s.Port, "/vxr/xhr/" + s.Guid(), std::string(Size, 'p'));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  ASSERT_TRUE(WaitFor([&] { return held >= 0; }));
  // While the 1 MiB body is being handled, at least its own size is counted as buffered input. The
  // count falls back to 0 afterwards.
  EXPECT_GE(held, static_cast<int64_t>(Size));
  EXPECT_TRUE(WaitFor([&] { return s.Server->BufferedInput() == 0; }));
}

TEST(ServerXHRPost, PostsPassTheServersAuthentication)
{
  LoopbackServer s;
  s.Server->Authentication.Enabled = true;
  s.Server->Authentication.Basic.Enabled = true;
  s.Server->Authentication.AuthUsers.Add("alice=secret");
  s.Start();
  // The connection itself needs the same Basic credentials, and posts to it are checked again on
  // their own.
  auto ws = Upgraded(s, "/", Basic("alice:secret"));
  ASSERT_TRUE(s.Log.Wait("connect "));
  const std::string path = "/vxr/xhr/" + s.Guid();

  EXPECT_EQ(Post(s.Port, path, "forged"), "HTTP/1.1 401 Unauthorized\r\n\r\n");
  EXPECT_EQ(Post(s.Port, path, "forged", Basic("alice:wrong")),
            "HTTP/1.1 401 Unauthorized\r\n\r\n");
  // Only the post with the right password is answered 200 and delivered. The two refused posts get
  // a bare 401 and never reach the connection.
  EXPECT_EQ(Post(s.Port, path, "real", Basic("alice:secret")).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(s.Log.Wait("message real"));
  EXPECT_FALSE(s.Log.Has("message forged"));
}

TEST(ServerXHRPost, BodyPastItsBoundIsRefused)
{
  LoopbackServer s;
  s.Server->MaxRequestBodySize = 16;
  s.Start();
  auto ws = Upgraded(s);
  ASSERT_TRUE(s.Log.Wait("connect "));
  // With a bound of 16, a 17-byte body is refused with 413 and a 16-byte one is delivered, so the
  // bound itself is allowed.
  EXPECT_EQ(Post(s.Port, "/vxr/xhr/" + s.Guid(), std::string(17, 'x')),
            "HTTP/1.1 413 Payload Too Large\r\n\r\n");
  EXPECT_EQ(Post(s.Port, "/vxr/xhr/" + s.Guid(), std::string(16, 'y')).rfind("HTTP/1.1 200", 0),
            0u);
  EXPECT_TRUE(s.Log.Wait("message yyyy"));
  EXPECT_FALSE(s.Log.Has("message xxx"));
}

// ---- Authentication

class ServerAuthentication : public ::testing::Test {
 protected:
  // Users are given as name=password. Alice's password contains a colon for the Basic split case.
  void SetUp() override
  {
    s.Server->Authentication.Enabled = true;
    s.Server->Authentication.AuthUsers.Add("alice=se:cret");
    s.Server->Authentication.AuthUsers.Add("bob=pw");
  }
  // True when the upgrade got 101.
  bool Upgrade(const std::string& path, const std::string& extra = {})
  {
    // The result of ReadUntilContains is not checked, so a connection closed without 101 simply
    // counts as refused.
    RawClient client(s.Port);
    client.Send(UpgradeRequest(path, extra));
    client.ReadUntilContains("\r\n\r\n");
    return client.Received.rfind("HTTP/1.1 101 ", 0) == 0;
  }
  LoopbackServer s;
};

TEST_F(ServerAuthentication, BasicCredentialsAgainstTheUserList)
{
  s.Server->Authentication.Basic.Enabled = true;
  s.Start();
  EXPECT_TRUE(Upgrade("/", Basic("bob:pw")));
  // User names match without regard to case, but passwords must match exactly.
  EXPECT_TRUE(Upgrade("/", Basic("BOB:pw")));   // names without case
  EXPECT_FALSE(Upgrade("/", Basic("bob:PW")));  // passwords exactly
  // A password with ":" splits into three parts: never accepted as Basic credentials.
  EXPECT_FALSE(Upgrade("/", Basic("alice:se:cret")));
  // Waits for at least one denial to be logged.
  EXPECT_TRUE(s.Log.Wait("error Authentication Denied"));
}

TEST_F(ServerAuthentication, BasicHeaderWithBasicOffFallsToTheNextStep)
{
  std::vector<std::string> seen;
  std::mutex mutex;
  // With Basic off, the Basic header goes to this handler as a type and its encoded data. The
  // handler accepts only the encoding of bob:pw.
  s.Server->OnUnknownAuthentication = [&](TvxrWSConnection*, const std::string& type,
                                          const std::string& data, std::string& user, std::string&,
                                          bool& authenticated) {
    std::lock_guard lock(mutex);
    seen.push_back(type + "|" + data);
    user = "token-user";
    authenticated = data == Base64EncodeText("bob:pw", true);
  };
  s.Start();
  EXPECT_TRUE(Upgrade("/", Basic("bob:pw")));
  EXPECT_FALSE(Upgrade("/", "Authorization: Bearer abc\r\n"));
  // The server is stopped before seen is read, so the list is final.
  s.Server->SetActive(false);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  // seen[0] is the Basic attempt and seen[1] the Bearer one, with the type and data split at the
  // space.
  EXPECT_EQ(seen[1], "Bearer|abc");
}

TEST_F(ServerAuthentication, CredentialsInThePath)
{
  s.Start();
  // Credentials in the path take the form /vxr/auth/url/<user>/<password>. A path with only a user
  // is refused.
  EXPECT_TRUE(Upgrade("/vxr/auth/url/bob/pw"));
  EXPECT_FALSE(Upgrade("/vxr/auth/url/bob/nope"));
  EXPECT_FALSE(Upgrade("/vxr/auth/url/bob"));  // too few parts
}

TEST_F(ServerAuthentication, ApplicationDecidesWithoutCredentials)
{
  std::atomic<int> asked{0};
  // With no credentials sent and no Basic set up, the application is asked once with an empty user
  // and password, and its answer decides.
  s.Server->OnAuthentication = [&](TvxrWSConnection*, const std::string& user,
                                   const std::string& password, bool& authenticated) {
    if (user.empty() && password.empty()) ++asked;
    authenticated = true;
  };
  s.Start();
  EXPECT_TRUE(Upgrade("/anything"));
  s.Server->SetActive(false);
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(ServerAuthentication, SessionIdIsIssuedAndUsedOnce)
{
  s.Start();
  RawClient request(s.Port);
  // The reply body carries a 32-character upper-case hex session id, followed by CR LF CR LF CR
  // LF.
  request.Send("GET /vxr/req/auth/session/bob/pw HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(request.ReadToClose());
  const size_t body = request.Received.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << request.Received;
  const std::string id = request.Received.substr(body + 4, 32);
  EXPECT_EQ(request.Received.substr(body + 4), id + "\r\n\r\n\r\n");
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_TRUE(s.Server->SessionIDExists(id));

  // An upgrade uses the id up, so the id no longer exists and the second upgrade is refused.
  EXPECT_TRUE(Upgrade("/vxr/auth/session/" + id));
  EXPECT_FALSE(s.Server->SessionIDExists(id));
  EXPECT_FALSE(Upgrade("/vxr/auth/session/" + id));
}

TEST_F(ServerAuthentication, RefusedConnectionGetsItsCloseCodeAfterTheHandshake)
{
  // The handler leaves authenticated untouched but sets close code 4000. The handshake is still
  // answered 101, the connect event still runs, and the close frame follows.
  s.Server->OnAuthentication = [](TvxrWSConnection* c, const std::string&, const std::string&,
                                  bool&) {
    static_cast<TvxrWSConnectionServer*>(c)->SetAuthenticationCloseCode(4000);
  };
  s.Start();
  RawClient client(s.Port);
  client.Send(UpgradeRequest());
  ASSERT_TRUE(client.ReadUntilContains(std::string("\x88\x02\x0f\xa0", 4))) << client.Received;
  EXPECT_EQ(client.Received.rfind("HTTP/1.1 101 ", 0), 0u);
  EXPECT_TRUE(s.Log.Wait("connect "));
}

TEST(ServerSessionList, EntriesHoldUserAndPasswordUntilDeleted)
{
  TvxrWSHTTPServer server;
  server.AddSessionID("ID1", "user", "pa:ss");
  // A second AddSessionID with the same id keeps the first user and password. The password's colon
  // is stored intact.
  server.AddSessionID("ID1", "other", "x");  // an existing id is kept
  std::string user;
  std::string password;
  ASSERT_TRUE(server.GetSessionCredentials("ID1", user, password));
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "pa:ss");
  server.DeleteSessionID("ID1");
  EXPECT_FALSE(server.SessionIDExists("ID1"));
  EXPECT_FALSE(server.GetSessionCredentials("ID1", user, password));
}

// ---- Lookups and freeing

struct LookupCase {
  const char* Name;
  bool Cache;
  bool Deferred;
};

class ServerLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ServerLookup, DisconnectedConnectionIsNeverFoundAndFreedOnce)
{
  const LookupCase& c = GetParam();
  LoopbackServer s;
  // The counting server replaces the default before Start, so it is the one that runs and counts
  // each free by guid.
  auto server = std::make_unique<CountingServer>();
  CountingServer* counting = server.get();
  s.Server = std::move(server);
  s.Prepare(*s.Server);
  s.Server->GetOptimizations().Connections.Enabled = c.Cache;
  s.Server->GetOptimizations().ConnectionsFree.Enabled = c.Deferred;
  s.Server->GetOptimizations().ConnectionsFree.Interval = 3600;
  // A weak pointer lets the test see when the last owner lets the connection go, without keeping
  // it alive.
  std::weak_ptr<TvxrSocketConnection_Base> object;
  s.Server->OnConnect = [&](TvxrWSConnection* connection) {
    object = connection->shared_from_this();
    s.Log.Add("connect " + connection->GetGuid());
  };
  s.Start();
  auto ws = Upgraded(s);
  ASSERT_TRUE(s.Log.Wait("connect "));
  // The only connection sits at index 0.
  const std::string guid = s.Server->GetConnectionByIndex(0)->GetGuid();
  auto found = s.Server->GetConnectionByGuid(guid);
  ASSERT_TRUE(found);
  EXPECT_TRUE(s.Server->WriteData(guid, "hello"));
  EXPECT_TRUE(ws->ReadUntilContains("hello"));
  EXPECT_EQ(s.Server->ConnectionCount(), 1);

  ws->Send(testing::CloseFrame(1000));
  ASSERT_TRUE(s.Log.Wait("disconnect 1000"));
  // Freed once the event has been delivered, whatever the deferred-freeing setting says: no
  // timer's interval holds it.
  ASSERT_TRUE(testing::WaitFor([&] { return found->Freed.load(); }));
  EXPECT_FALSE(s.Server->GetConnectionByGuid(guid));
  EXPECT_FALSE(s.Server->WriteData(guid, "late"));
  // Once the test's own reference is dropped, nothing else may keep the object alive.
  found.reset();
  EXPECT_TRUE(testing::WaitFor([&] { return object.expired(); }));

  s.Server->SetActive(false);
  std::lock_guard lock(counting->Mutex);
  // Exactly one free per guid, with or without the cache or deferred freeing.
  EXPECT_EQ(counting->Frees[guid], 1);
}

// The three cases combine the connection cache and deferred freeing. Cache off with immediate
// freeing is not among them.
INSTANTIATE_TEST_SUITE_P(Settings, ServerLookup,
                         ::testing::Values(LookupCase{"CacheDeferred", true, true},
                                           LookupCase{"CacheAtOnce", true, false},
                                           LookupCase{"ContextWalkDeferred", false, true}),
                         [](const ::testing::TestParamInfo<LookupCase>& info) {
                           return std::string(info.param.Name);
                         });

TEST(ServerIdle, SilentConnectionIsDroppedAfterItsEmptyPasses)
{
  LoopbackServer s;
  // The client sends nothing, so after three empty passes the server closes the socket. No reply
  // is sent, and no disconnect or error is logged, since no upgrade happened.
  s.Server->ReadEmptySource = 3;
  s.Start();
  RawClient client(s.Port);
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_EQ(client.Received, "");
  EXPECT_FALSE(s.Log.Has("disconnect"));
  EXPECT_FALSE(s.Log.Has("error"));
}

// On the thread path a connection reads the next message into the buffer of the last one and
// lets it go once it has been idle for a while; the completion-port engine keeps none. A text
// probe tells, from the connection's own thread, whether the buffer of the binary message
// before it is still held.
TEST(ServerReadBuffers, MessageBufferIsKeptWhileBusyAndLetGoWhenIdle)
{
  LoopbackServer s;
  s.Server->OnMessage = [&s](TvxrWSConnection* c, const std::string& text) {
    // A connection that is not this reader type reports free.
    const auto* reader = dynamic_cast<TvxrWSConnection_Base_Indy*>(c);
    const bool held = reader != nullptr && reader->HoldsKeptBuffers();
    s.Log.Add("probe " + text + (held ? " held" : " free"));
  };
  s.Start();
  testing::WSPeer peer(s.Port);
  ASSERT_TRUE(peer.Upgraded);
  const bool threadPath = testing::EngineUnderTest() != iohIOCP;
  // The binary frame and the probe go in one send, so the probe runs well within the idle time
  // after the 65536-byte message.
  peer.Client.Send(testing::Concat({EncodeFrame(2, TBytes(65536, 'b')), EncodeFrame(1, "0")}));
  ASSERT_TRUE(s.Log.Wait("probe 0 "));
  EXPECT_TRUE(s.Log.Has(threadPath ? "probe 0 held" : "probe 0 free"));
  // Probes a little further apart than the idle time, until one finds the buffer gone (each
  // probe is input, which starts the idle time anew).
  bool released = false;
  // Up to 20 probes, each sent KeptBufferIdleMs plus 300 ms after the last.
  for (int i = 1; i <= 20 && !released; ++i) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(TvxrWSConnection_Base_Indy::KeptBufferIdleMs + 300));
    const std::string probe = "probe " + std::to_string(i) + " ";
    peer.Client.Send(EncodeFrame(1, std::to_string(i)));
    ASSERT_TRUE(s.Log.Wait(probe));
    released = s.Log.Has(probe + "free");
  }
  EXPECT_TRUE(released);
  EXPECT_FALSE(s.Log.Has("error"));
}

// The binary event reads a message where the reader put it, not in a copy: on the thread path
// a small message arrives in the room the connection kept from a large one before it.
TEST(ServerReadBuffers, BinaryEventReadsTheMessageInTheReadersBuffer)
{
  constexpr size_t Large = 300000;
  LoopbackServer s;
  s.Server->OnBinary = [&s](TvxrWSConnection*, rtl::MemoryStream& data) {
    // Whole means the stream starts at position 0 and holds only 'b' bytes.
    const bool whole = data.Position() == 0 && std::all_of(data.Bytes().begin(), data.Bytes().end(),
                                                           [](uint8_t b) { return b == 'b'; });
    s.Log.Add("binary " + std::to_string(data.Size()) + (whole ? " whole" : " wrong") +
              (data.Capacity() >= Large ? " in large room" : " in small room"));
  };
  s.Start();
  testing::WSPeer peer(s.Port);
  ASSERT_TRUE(peer.Upgraded);
  peer.Client.Send(
      testing::Concat({EncodeFrame(2, TBytes(Large, 'b')), EncodeFrame(2, TBytes(1000, 'b'))}));
  ASSERT_TRUE(s.Log.Wait("binary 1000 "));
  EXPECT_TRUE(s.Log.Has("binary 300000 whole"));
  const bool threadPath = testing::EngineUnderTest() != iohIOCP;
  EXPECT_TRUE(s.Log.Has(threadPath ? "binary 1000 whole in large room"
                                   : "binary 1000 whole in small room"));
  EXPECT_FALSE(s.Log.Has("error"));
}

TEST(ServerAccept, RefusedTCPConnectionIsReportedAndClosed)
{
  LoopbackServer s;
  // Every TCP connection is refused before any HTTP: the client sees the socket close, and the
  // server logs the error.
  s.Server->OnTCPConnect = [](TvxrWSConnection*, bool& accept) { accept = false; };
  s.Start();
  RawClient client(s.Port);
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_TRUE(s.Log.Wait("error Connection rejected by server."));
}

TEST(ServerDisconnectAll, EveryOpenConnectionIsDropped)
{
  LoopbackServer s;
  s.Start();
  auto a = Upgraded(s);
  auto b = Upgraded(s);
  // Both upgrades are counted before DisconnectAll, so it drops two live connections.
  ASSERT_TRUE(testing::WaitFor([&] { return s.Server->ConnectionCount() == 2; }));
  // Both peers see their socket closed, and the count drops to 0.
  s.Server->DisconnectAll();
  EXPECT_TRUE(a->ReadToClose());
  EXPECT_TRUE(b->ReadToClose());
  EXPECT_TRUE(testing::WaitFor([&] { return s.Server->ConnectionCount() == 0; }));
}

TEST(ServerUpdate, DisabledVersionIsDisconnectedAfterItsHandshake)
{
  LoopbackServer s;
  TvxrWSSpecifications specifications;
  // With RFC 6455 turned off, the handshake is still answered 101 and the connection is then
  // closed.
  specifications.RFC6455 = false;
  s.Server->SetSpecifications(specifications);
  s.Start();
  RawClient client(s.Port);
  client.Send(UpgradeRequest());
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_EQ(client.Received.rfind("HTTP/1.1 101 ", 0), 0u);
}

}  // namespace
}  // namespace ferrowire

namespace ferrowire {
namespace {

TEST(ServerWatchDogMonitor, MonitorConnectionPassesWithoutCredentialsOrEvents)
{
  LoopbackServer s;
  s.Server->Authentication.Enabled = true;
  s.Server->WatchDog.Enabled = true;
  // With the monitor on, a 32-character secret is issued while the server runs.
  s.Server->WatchDog.Monitor.Enabled = true;
  s.Start();
  const std::string secret = s.Server->GetWatchDogMonitorSecret();
  ASSERT_EQ(secret.size(), 32u);
  // The secret path upgrades despite authentication being on and no credentials sent, and it
  // raises neither connect nor disconnect.
  auto monitor = Upgraded(s, "/" + secret);
  monitor->Send(testing::CloseFrame(1000));
  EXPECT_TRUE(monitor->ReadToClose());
  RawClient other(s.Port);
  // Any other path is still refused and logged as a denial.
  other.Send(UpgradeRequest("/other"));
  EXPECT_TRUE(other.ReadToClose());
  EXPECT_TRUE(s.Log.Wait("error Authentication Denied"));
  EXPECT_FALSE(s.Log.Has("connect "));
  EXPECT_FALSE(s.Log.Has("disconnect "));
  s.Server->SetActive(false);
  // Stopping the server clears the secret.
  EXPECT_EQ(s.Server->GetWatchDogMonitorSecret(), "");
}

}  // namespace
}  // namespace ferrowire

namespace ferrowire {
namespace {

TEST(ServerBindings, DefaultBindingsServeBothFamilies)
{
  if (!net::IPv6Available()) GTEST_SKIP() << "no IPv6 on this system";
  LoopbackServer s;
  // Empty bindings fall back to the defaults: one IPv4 and one IPv6 listener on the same port.
  s.Server->SetBindings({});
  s.Start();
  const std::vector<net::SocketBinding> bound = s.Server->GetTCPServer().ListeningBindings();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[1].Port, bound[0].Port);

  auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv6);
  // The connection goes to the IPv6 loopback, and the server reports it as ipV6 from "::1".
  socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv6, s.Port), 5000);
  net::SocketIOHandler io(std::move(socket));
  io.Write(UpgradeRequest());
  io.SetReadTimeout(10000);
  EXPECT_EQ(io.ReadLine(), "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(s.Log.Wait("connect "));
  const auto connection = s.Server->GetConnectionByGuid(s.Guid());
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->IPVersion, ipV6);
  EXPECT_EQ(connection->GetIP(), "::1");
}

TEST(ServerBindings, APortOutsideTheTCPRangeIsRefused)
{
  TvxrWSHTTPServer server;
  // 0, 1 and 65535 are the range limits and one value inside; each is kept as given.
  for (const int32_t port : {0, 1, 65535}) {
    server.SetPort(port);
    EXPECT_EQ(server.GetPort(), port);
  }
  // Each out-of-range port throws and leaves 65535, the last value accepted in the loop above.
  for (const int32_t port : {-1, 65536, 99999}) {
    SCOPED_TRACE(port);
    EXPECT_THROW(server.SetPort(port), TvxrWSException);
    EXPECT_EQ(server.GetPort(), 65535);  // unchanged
  }
}

// A server whose events wait for the main thread says so on standard error, once, when no
// thread is marked as the main thread (a console program that runs no main-thread loop would
// otherwise complete handshakes and then hear nothing); a server on neNoSync, or one whose
// program marked its main thread, says nothing.
TEST(ServerEventDelivery, ServerWhoseEventsWaitForAMissingMainThreadSaysSoOnce)
{
  struct Case {
    const char* Name;
    TwsNotifyEvent Mode;
    bool MarkMainThread;
    int Said;
  };
  const Case cases[] = {
      {"default delivery, no main thread", neAsynchronous, false, 1},
      {"neNoSync", neNoSync, false, 0},
      {"default delivery, main thread marked", neAsynchronous, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts without a main thread marked and with nothing pending from the case before.
    rtl::MainThread::Reset();
    std::unique_ptr<rtl::MainThreadScope> mainThread;
    if (c.MarkMainThread) mainThread = std::make_unique<rtl::MainThreadScope>();
    LoopbackServer s;
    s.Server->SetNotifyEvents(c.Mode);
    std::atomic<int> connects{0};
    s.Server->OnConnect = [&](TvxrWSConnection*) { ++connects; };
    s.Start();
    ::testing::internal::CaptureStderr();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 2; ++i) {
      clients.push_back(Upgraded(s));
      // The connect event was raised: run (neNoSync) or waiting for the main thread.
      EXPECT_TRUE(WaitFor([&] { return connects + rtl::MainThread::PendingCount() >= i + 1; }));
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    int count = 0;
    // The search resumes one character past each match, so every occurrence counts. Said is 1
    // rather than 2, which shows two connects raise the notice once.
    for (size_t at = said.find(texts::ServerNoMainThread); at != std::string::npos;
         at = said.find(texts::ServerNoMainThread, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.Said) << said;
    // Clients close and the server stops before the scope is released and the main-thread state is
    // reset for the next case.
    clients.clear();
    s.Server->SetActive(false);
    mainThread.reset();
    rtl::MainThread::Reset();
  }
}

}  // namespace
}  // namespace ferrowire
