// The TURN client's tables and ChannelData frame, and its reading of what a server sends, with
// a scripted server on loopback that answers and sends exactly the datagrams a case needs
// (malformed and forged ones included).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrP2P.h"
#include "platform/net/UdpSocket.h"
#include "tests/net/NetTestSupport.h"
#include "tests/p2p/IceTestSupport.h"

namespace ferrowire {
namespace {

using icetest::AddAddress;

constexpr int WaitMs = 10000;

// ---------------------------------------------------------------------------------------------
// Tables and frame

TEST(TURNClassesTest, ChannelDataFrame)
{
  TvxrTURNChannelData frame;
  frame.ChannelID = 0x4000;
  frame.SetData(BytesOf("12345"));
  TBytes bytes;
  frame.Write(bytes);
  EXPECT_EQ(bytes, (TBytes{0x40, 0x00, 0x00, 0x05, '1', '2', '3', '4', '5', 0, 0, 0}));
  TvxrTURNChannelData read;
  read.Read(bytes);
  EXPECT_EQ(read.ChannelID, 0x4000);
  EXPECT_EQ(StringOf(read.Data), "12345");

  struct Case {
    TBytes Bytes;
    bool Complete;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{0x40, 0x00, 0x00}, false},
      {{0x40, 0x00, 0x00, 0x00}, true},
      {{0x40, 0x00, 0x00, 0x03, 'a', 'b'}, false},
      {{0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c'}, true},
      {{0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0}, true},
      {{0x40, 0x00, 0xFF, 0xFF, 'a'}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bytes.size());
    EXPECT_EQ(TvxrTURNChannelData::AllDataReceived(c.Bytes), c.Complete);
    TvxrTURNChannelData f;
    f.Read(c.Bytes);  // never past the end
    if (!c.Complete) {
      EXPECT_TRUE(f.Data.empty());
    }
  }
}

TEST(TURNClassesTest, ChannelNumbersAndExpiry)
{
  int64_t now = 1000;
  TvxrTURNChannels channels([&] { return now; });
  EXPECT_EQ(channels.CreateChannel("192.0.2.1", 5000, 0)->ChannelID, 0x4000);
  EXPECT_EQ(channels.CreateChannel("192.0.2.2", 5000, 0)->ChannelID, 0x4001);
  EXPECT_EQ(channels.CreateChannel("192.0.2.1", 5000, 0)->ChannelID, 0x4000);  // same peer
  EXPECT_FALSE(channels.IsValidChannel("192.0.2.1", 5000));                    // not bound yet
  channels.CreateUpdateChannel("192.0.2.1", 5000, 0x4000);
  EXPECT_TRUE(channels.IsValidChannel("192.0.2.1", 5000));
  now += 600 * 1000 + 1;
  EXPECT_FALSE(channels.IsValidChannel("192.0.2.1", 5000));
  EXPECT_TRUE(channels.DeleteChannel(0x4000));
  EXPECT_EQ(channels.CreateChannel("192.0.2.3", 5000, 0)->ChannelID, 0x4000);  // lowest free

  TvxrTURNChannels small;
  small.MaxChannelID = 0x4001;
  small.CreateChannel("192.0.2.1", 1, 0);
  small.CreateChannel("192.0.2.1", 2, 0);
  try {
    small.CreateChannel("192.0.2.1", 3, 0);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Cannot create a new channel, list is full.");
  }
}

TEST(TURNClassesTest, PermissionsAndRefreshTime)
{
  int64_t now = 0;
  TvxrTURNClient_Allocation allocation([&] { return now; });
  TvxrTURNAllocationPermissions& permissions = allocation.GetPermissions();
  EXPECT_FALSE(permissions.UpdatePermission("192.0.2.1"));
  permissions.CreateUpdatePermission("192.0.2.1");
  EXPECT_TRUE(permissions.IsValidPermission("192.0.2.1"));
  now = 300 * 1000 + 1;
  EXPECT_FALSE(permissions.IsValidPermission("192.0.2.1"));
  EXPECT_TRUE(permissions.UpdatePermission("192.0.2.1"));
  EXPECT_TRUE(permissions.IsValidPermission("192.0.2.1"));

  allocation.Change([](TvxrTURNAllocationInfo& info) {
    info.Lifetime = 600;
    info.LastUpdate = 5000;
  });
  EXPECT_EQ(allocation.GetNextRefresh(), 5000 + 12 * 1000);
}

// ---------------------------------------------------------------------------------------------
// A scripted server

class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& ip = "127.0.0.1")
  {
    Socket.SetBinding(ip, 0);
    Socket.Open();
  }
  uint16_t Port() const { return Socket.LocalAddress().Port(); }

  // The next STUN message received (null after a generous wait).
  std::unique_ptr<TvxrSTUN_Message> Receive()
  {
    uint8_t buffer[4096];
    const size_t n = Socket.ReceiveFrom(buffer, sizeof buffer, WaitMs, From);
    if (n == 0) return nullptr;
    auto m = std::make_unique<TvxrSTUN_Message>();
    m->MessageType = stmtServerRequest;
    m->Read(TBytes(buffer, buffer + n));
    return m;
  }
  void Send(const TBytes& bytes) { Socket.SendTo(From, bytes.data(), bytes.size()); }

  net::UdpSocket Socket;
  net::SocketAddress From;  // the client
};

std::unique_ptr<TvxrSTUN_Message> AnswerTo(const TvxrSTUN_Message& request,
                                           TvxrStunMessageClass cls)
{
  auto m = std::make_unique<TvxrSTUN_Message>();
  m->MessageType = stmtServerResponse;
  m->Header.MagicCookie = STUNMagicCookie;
  m->Header.MessageType_Class = cls;
  m->Header.MessageType_Method = request.Header.MessageType_Method;
  m->Header.TransactionId = request.Header.TransactionId;
  return m;
}

void AddError(TvxrSTUN_Message& m, uint16_t code, const std::string& reason)
{
  auto* e = m.Attributes.Add<TvxrSTUN_Attribute_ERROR_CODE>();
  e->Code = code;
  e->Reason = reason;
}

std::unique_ptr<TvxrSTUN_Message> DataIndication(const std::string& peer, bool withPeer)
{
  auto m = std::make_unique<TvxrSTUN_Message>();
  m->MessageType = stmtServerRequest;
  m->Header.MagicCookie = STUNMagicCookie;
  m->Header.MessageType_Class = stmcIndication;
  m->Header.MessageType_Method = stmmData;
  NewTransactionId("", m->Header.TransactionId);
  if (withPeer) AddAddress<TvxrSTUN_Attribute_XOR_PEER_ADDRESS>(*m, peer, 7000);
  m->Attributes.Add<TvxrSTUN_Attribute_DATA>()->Data = BytesOf(peer);
  return m;
}

class Log {
 public:
  void Add(std::string line)
  {
    std::lock_guard lock(M_);
    Lines_.push_back(std::move(line));
    Changed_.notify_all();
  }
  bool WaitCount(size_t n)
  {
    std::unique_lock lock(M_);
    return Changed_.wait_for(lock, std::chrono::milliseconds(WaitMs),
                             [&] { return Lines_.size() >= n; });
  }
  std::vector<std::string> Lines()
  {
    std::lock_guard lock(M_);
    return Lines_;
  }

 private:
  std::mutex M_;
  std::condition_variable Changed_;
  std::vector<std::string> Lines_;
};

class ScriptedTurnTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Client.SetNotifyEvents(neNoSync);
    Client.SetHost("127.0.0.1");
    Client.SetPort(Server.Port());
    TvxrUDPRetransmission_Options noResends;
    Client.SetRetransmissionOptions(noResends);
    Client.TURNOptions.AutoRefresh.Enabled = false;
    Client.OnSTUNException = [this](TvxrSTUNClient_Base*, const Exception& e) {
      Events.Add("exception:" + e.Message);
    };
    Client.OnSTUNResponseError = [this](TvxrSTUNClient_Base*, TvxrSocketConnection*,
                                        TvxrSTUN_Message*, TvxrSTUN_ResponseError* error) {
      Events.Add("error:" + std::to_string(error->Code) + ":" + error->Reason);
    };
    Client.OnSTUNResponseSuccess = [this](TvxrSTUNClient_Base*, TvxrSocketConnection*,
                                          TvxrSTUN_Message*, TvxrSTUN_ResponseBinding* b) {
      Events.Add("binding:" + b->RemoteIP + ":" + std::to_string(b->RemotePort));
    };
    Client.OnTURNAllocate = [this](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                                   TvxrTURN_ResponseAllocation* a) {
      Events.Add("allocate:" + a->RelayedIP + ":" + std::to_string(a->RelayedPort));
    };
    Client.OnTURNDataIndication = [this](TvxrTURNClient_Base*, TvxrSocketConnection*,
                                         TvxrSTUN_Message*, TvxrTURN_ResponseDataIndication* d) {
      Events.Add("data:" + d->PeerIP + ":" + StringOf(d->Data));
    };
    Client.OnTURNChannelData = [this](TvxrTURNClient_Base*, TvxrSocketConnection*,
                                      TvxrTURNChannelData* d) {
      Events.Add("channeldata:" + std::to_string(d->ChannelID) + ":" + StringOf(d->Data));
    };
  }

  // Allocate, answered with a relayed address by the scripted server.
  void Allocate()
  {
    Client.Allocate();
    auto request = Server.Receive();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->Header.MessageType_Method, stmmAllocate);
    auto answer = AnswerTo(*request, stmcResponseSuccess);
    AddAddress<TvxrSTUN_Attribute_XOR_RELAYED_ADDRESS>(*answer, "127.0.0.1", 50000);
    answer->Attributes.Add<TvxrSTUN_Attribute_LIFETIME>()->Lifetime = 600;
    Server.Send(answer->Write());
    ASSERT_TRUE(Events.WaitCount(1));
    ASSERT_EQ(Events.Lines()[0], "allocate:127.0.0.1:50000");
  }

  ScriptedServer Server;
  Log Events;
  TvxrTURNClient Client;
};

// Relayed data is taken only whole and only from the allocation's server.
TEST_F(ScriptedTurnTest, RelayedDataIsCheckedBeforeItIsReported)
{
  Allocate();
  ScriptedServer stranger("127.0.0.2");
  stranger.From = *net::SocketAddress::FromLiteral("127.0.0.1", Server.From.Port());

  Server.Send(TBytes{0x40, 0x00, 0x00, 0x0A, 'a', 'b', 'c', 'd'});  // length runs past the end
  stranger.Send(TBytes{0x40, 0x00, 0x00, 0x03, 'e', 'v', 'e', 0});  // not the server
  stranger.Send(DataIndication("192.0.2.66", true)->Write());       // not the server
  Server.Send(DataIndication("192.0.2.9", false)->Write());         // no peer address
  Server.Send(TBytes{0x40, 0x01, 0x00, 0x03, 'a', 'b', 'c', 0});
  Server.Send(DataIndication("192.0.2.9", true)->Write());
  ASSERT_TRUE(Events.WaitCount(4));
  EXPECT_EQ(Events.Lines(),
            (std::vector<std::string>{"allocate:127.0.0.1:50000",
                                      "exception:Attribute XOR_PEER_ADDRESS not found.",
                                      "channeldata:16385:abc", "data:192.0.2.9:192.0.2.9"}));
}

// Datagrams the client cannot take: each is dropped or reported, and reading goes on.
TEST_F(ScriptedTurnTest, UnreadableAndUnexpectedDatagrams)
{
  Client.SendRequest();
  auto binding = Server.Receive();
  ASSERT_TRUE(binding);

  auto stray = AnswerTo(*binding, stmcResponseSuccess);
  NewTransactionId("", stray->Header.TransactionId);  // answers nothing that is pending
  AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*stray, "192.0.2.1", 1);
  Server.Send(stray->Write());

  auto strayRedirect = AnswerTo(*binding, stmcResponseError);
  NewTransactionId("", strayRedirect->Header.TransactionId);
  AddError(*strayRedirect, 300, "Try Alternate");
  AddAddress<TvxrSTUN_Attribute_ALTERNATE_SERVER>(*strayRedirect, "127.0.0.3", 3479);
  Server.Send(strayRedirect->Write());

  Server.Send(TBytes(19, 0));                         // too short
  Server.Send(TBytes{0x80, 0x01, 0, 0, 0x21, 0x12});  // not STUN

  auto request = AnswerTo(*binding, stmcRequest);  // a request nobody takes
  NewTransactionId("", request->Header.TransactionId);
  Server.Send(request->Write());

  auto forged = AnswerTo(*binding, stmcResponseSuccess);
  AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*forged, "192.0.2.2", 2);
  forged->Fingerprint = stfsFingerprintValid;
  TBytes bytes = forged->Write();
  bytes.back() ^= 1;  // a broken FINGERPRINT
  Server.Send(bytes);

  auto error = AnswerTo(*binding, stmcResponseError);
  AddError(*error, 420, "Unknown Attribute");
  Server.Send(error->Write());

  ASSERT_TRUE(Events.WaitCount(3));
  EXPECT_EQ(Events.Lines(), (std::vector<std::string>{"exception:Invalid Message Class Identifier",
                                                      "exception:Invalid Fingerprint",
                                                      "error:420:Unknown Attribute"}));
  EXPECT_EQ(Client.GetHost(), "127.0.0.1");
  EXPECT_EQ(Client.GetPort(), Server.Port());
}

// Long-term credentials: the 401 is answered once per new nonce; a success to a signed request
// must be signed with the same key; other errors are reported without a retry.
TEST_F(ScriptedTurnTest, CredentialRetriesAndSignedAnswers)
{
  Client.TURNOptions.Authentication.Credentials = stauLongTermCredential;
  Client.TURNOptions.Authentication.Username = "vxr";
  Client.TURNOptions.Authentication.Password = "plover";
  Client.Allocate();
  auto first = Server.Receive();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Attributes.GetAttribute(stmaMesssage_Integrity));
  auto challenge = AnswerTo(*first, stmcResponseError);
  AddError(*challenge, 401, "Unauthorized");
  challenge->Attributes.Add<TvxrSTUN_Attribute_REALM>()->Realm = "test.realm";
  challenge->Attributes.Add<TvxrSTUN_Attribute_NONCE>()->Nonce = "nonce-1";
  Server.Send(challenge->Write());

  auto signed1 = Server.Receive();
  ASSERT_TRUE(signed1);
  EXPECT_TRUE(signed1->Attributes.GetAttribute(stmaMesssage_Integrity));
  EXPECT_EQ(signed1->Attributes.GetAttribute<TvxrSTUN_Attribute_NONCE>(stmaNonce)->Nonce,
            "nonce-1");
  EXPECT_TRUE(signed1->Attributes.GetAttribute(stmaRequested_Transport));
  EXPECT_TRUE(signed1->Attributes.GetAttribute(stmaLifetime));

  // An unsigned success to the signed request is refused; the request stays pending.
  auto unsignedSuccess = AnswerTo(*signed1, stmcResponseSuccess);
  AddAddress<TvxrSTUN_Attribute_XOR_RELAYED_ADDRESS>(*unsignedSuccess, "192.0.2.5", 1);
  Server.Send(unsignedSuccess->Write());
  // The stale nonce: one retry with the new nonce.
  auto stale = AnswerTo(*signed1, stmcResponseError);
  AddError(*stale, 438, "Stale Nonce");
  stale->Attributes.Add<TvxrSTUN_Attribute_REALM>()->Realm = "test.realm";
  stale->Attributes.Add<TvxrSTUN_Attribute_NONCE>()->Nonce = "nonce-2";
  Server.Send(stale->Write());

  auto signed2 = Server.Receive();
  ASSERT_TRUE(signed2);
  EXPECT_EQ(signed2->Attributes.GetAttribute<TvxrSTUN_Attribute_NONCE>(stmaNonce)->Nonce,
            "nonce-2");
  // Refused again with the nonce it was signed with: reported, not sent again.
  auto refused = AnswerTo(*signed2, stmcResponseError);
  AddError(*refused, 401, "Unauthorized");
  refused->Attributes.Add<TvxrSTUN_Attribute_REALM>()->Realm = "test.realm";
  refused->Attributes.Add<TvxrSTUN_Attribute_NONCE>()->Nonce = "nonce-2";
  Server.Send(refused->Write());
  ASSERT_TRUE(Events.WaitCount(2));
  EXPECT_EQ(Events.Lines(), (std::vector<std::string>{"exception:Invalid Message Integrity",
                                                      "error:401:Unauthorized"}));

  // Now known: the next Allocate goes signed at once, and a 403 is reported without a retry.
  Client.Allocate();
  auto signed3 = Server.Receive();
  ASSERT_TRUE(signed3);
  EXPECT_TRUE(signed3->Attributes.GetAttribute(stmaMesssage_Integrity));
  auto forbidden = AnswerTo(*signed3, stmcResponseError);
  AddError(*forbidden, 403, "Forbidden");
  forbidden->Attributes.Add<TvxrSTUN_Attribute_REALM>()->Realm = "test.realm";
  forbidden->Attributes.Add<TvxrSTUN_Attribute_NONCE>()->Nonce = "nonce-3";
  Server.Send(forbidden->Write());
  ASSERT_TRUE(Events.WaitCount(3));
  EXPECT_EQ(Events.Lines()[2], "error:403:Forbidden");

  // A signed success is taken.
  Client.Allocate();
  auto signed4 = Server.Receive();
  ASSERT_TRUE(signed4);
  auto success = AnswerTo(*signed4, stmcResponseSuccess);
  AddAddress<TvxrSTUN_Attribute_XOR_RELAYED_ADDRESS>(*success, "127.0.0.1", 50002);
  success->Credentials = stauLongTermCredential;
  success->Username = "vxr";
  success->Realm = "test.realm";
  success->Password = "plover";
  success->Fingerprint = stfsFingerprintValid;
  Server.Send(success->Write());
  ASSERT_TRUE(Events.WaitCount(4));
  EXPECT_EQ(Events.Lines()[3], "allocate:127.0.0.1:50002");
  EXPECT_TRUE(Client.GetAllocation()->GetInfo().HasRelayedAddress());
}

// A redirect sends the very request that was redirected, with its attributes, to the
// alternate server.
TEST_F(ScriptedTurnTest, RedirectSendsTheSameRequestToTheAlternate)
{
  ScriptedServer alternate("127.0.0.4");
  Client.CreatePermission("192.0.2.1, 192.0.2.2 \"2001:db8::7\"");
  auto request = Server.Receive();
  ASSERT_TRUE(request);
  std::vector<std::string> peers;
  for (const auto& a : request->Attributes) {
    if (a->AttributeType == stmaXOR_Peer_Address) peers.push_back(a->Address);
  }
  EXPECT_EQ(peers.size(), 3u);
  auto redirect = AnswerTo(*request, stmcResponseError);
  AddError(*redirect, 300, "Try Alternate");
  AddAddress<TvxrSTUN_Attribute_ALTERNATE_SERVER>(*redirect, "127.0.0.4", alternate.Port());
  Server.Send(redirect->Write());

  auto moved = alternate.Receive();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Header.MessageType_Method, stmmCreatePermission);
  std::vector<std::string> movedPeers;
  for (const auto& a : moved->Attributes) {
    if (a->AttributeType == stmaXOR_Peer_Address) movedPeers.push_back(a->Address);
  }
  EXPECT_EQ(movedPeers, peers);
  EXPECT_EQ(Client.GetHost(), "127.0.0.4");
  EXPECT_EQ(Client.GetPort(), alternate.Port());
  EXPECT_TRUE(Events.Lines().empty());
}

// What is on record at the moment a datagram leaves: a request is pending and registered for
// resending already (its answer may come before the send call returns); an indication is
// neither.
class WatchedClient : public TvxrTURNClient {
 public:
  ~WatchedClient() override { StopThreads(); }

  std::vector<std::string> Seen;

 protected:
  void DoWriteBytes(const TBytes& aBytes) override
  {
    TvxrSTUN_Message m;
    m.Read(aBytes);
    const std::string id = m.Header.TransactionIdString();
    TvxrUDPRetransmissions* engine = GetUDPClient().GetRetransmissions();
    const bool indication = m.Header.MessageType_Class == stmcIndication;
    Seen.push_back(std::string(indication ? "indication" : "request") +
                   (GetPendingRequests().GetItem(id) ? ":pending" : ":not-pending") +
                   (engine->DeleteItem(id) ? ":registered" : ":not-registered"));
    TvxrTURNClient::DoWriteBytes(aBytes);
  }
};

TEST(TURNClientSendTest, RecordedBeforeTheDatagramLeaves)
{
  ScriptedServer server;
  WatchedClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetHost("127.0.0.1");
  client.SetPort(server.Port());
  client.GetAllocation()->GetPermissions().CreateUpdatePermission("127.0.0.1");
  client.SendRequest();
  client.Allocate();
  client.SendIndication("127.0.0.1", 9, std::string("x"));
  EXPECT_EQ(client.Seen,
            (std::vector<std::string>{"request:pending:registered", "request:pending:registered",
                                      "indication:not-pending:not-registered"}));
}

// ---------------------------------------------------------------------------------------------
// Over TCP

// Reads exactly size bytes (fewer when the peer ends or a generous wait runs out).
TBytes ReadExactly(net::Socket& socket, size_t size)
{
  TBytes bytes;
  uint8_t buffer[4096];
  while (bytes.size() < size && socket.WaitReadable(WaitMs) == net::Socket::WaitResult::Ready) {
    const ssize_t n = socket.ReceiveNow(buffer, std::min(sizeof buffer, size - bytes.size()));
    if (n == 0) break;
    if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// True while a connect of this machine to 127.0.0.1:port waits for the peer's answer (its SYN
// unanswered).
bool ConnectWaitingFor(uint16_t port)
{
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == wanted && state == "02") return true;  // SYN_SENT
  }
  return false;
}

// The AutoRefresh timer's refresh over TCP may be connecting to a server that no longer takes
// connections (its queue is full, so the connect waits as long as the system retries): the
// client's destruction ends that connect instead of waiting for it, and the refresh's next
// request (a permission's) does not connect again.
TEST(TURNClientTCPTest, DestructionEndsARefreshThatIsConnecting)
{
  // A queue of one: once a connection waits in it, the server takes no other.
  auto listener = net::testing::Listen(net::IPVersion::IPv4, 0);
  const uint16_t port = listener->LocalAddress().Port();
  std::atomic<int64_t> now{1000};
  auto client = std::make_unique<TvxrTURNClient>();
  client->SetNotifyEvents(neNoSync);
  client->SetTransport(stunTCP);
  client->SetHost("127.0.0.1");
  client->SetPort(port);
  client->SetClock([&] { return now.load(); });
  std::atomic<bool> allocated{false};
  client->OnTURNAllocate = [&](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                               TvxrTURN_ResponseAllocation*) { allocated = true; };
  client->Allocate();
  {
    auto served = listener->Accept(WaitMs);
    ASSERT_TRUE(served);
    TBytes request = ReadExactly(*served, STUNHeaderSize);
    ASSERT_EQ(request.size(), STUNHeaderSize);
    const TBytes body = ReadExactly(*served, (size_t{request[2]} << 8) | request[3]);
    request.insert(request.end(), body.begin(), body.end());
    TvxrSTUN_Message allocate;
    allocate.MessageType = stmtServerRequest;
    allocate.Read(request);
    auto answer = AnswerTo(allocate, stmcResponseSuccess);
    AddAddress<TvxrSTUN_Attribute_XOR_RELAYED_ADDRESS>(*answer, "127.0.0.1", 50000);
    answer->Attributes.Add<TvxrSTUN_Attribute_LIFETIME>()->Lifetime = 600;
    const TBytes bytes = answer->Write();
    served->Send(bytes.data(), bytes.size());
    ASSERT_TRUE(net::testing::WaitUntil([&] { return allocated.load(); }, WaitMs));
    ASSERT_TRUE(client->GetAutoRefreshActive());
    // A permission too, so that the same refresh goes on to a second request (and connect).
    client->GetAllocation()->GetPermissions().CreateUpdatePermission("127.0.0.1");
  }  // the server drops the connection...
  // ...and takes no new one: a connection fills its queue, so a further connect waits.
  net::Socket filler(net::IPVersion::IPv4);
  filler.Connect(listener->LocalAddress(), WaitMs);
  now += 3600 * 1000;  // the allocation is due for its refresh
  ASSERT_TRUE(net::testing::WaitUntil([&] { return ConnectWaitingFor(port); }, 20000));
  net::testing::Background destroying([&] { client.reset(); });
  EXPECT_TRUE(destroying.EndsWithin(20000, [&] { listener->Close(); }));
}

}  // namespace
}  // namespace ferrowire
