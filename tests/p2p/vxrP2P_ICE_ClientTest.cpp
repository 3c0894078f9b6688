// The ICE agent on a real TURN client, with a scripted server and a scripted peer on loopback
// that send exactly the datagrams a case needs: gathering, checks and nomination, the
// authentication of incoming checks and role conflicts, answers through the relay, the take-over
// of the TURN client's events and the agent's and client's lifetimes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrP2P.h"
#include "platform/net/LocalAddresses.h"
#include "platform/net/UdpSocket.h"
#include "tests/p2p/IceTestSupport.h"

namespace ferrowire {
namespace {

using icetest::AddAddress;

// Two loopback UDP sockets, each wrapped in Scripted, stand in for the TURN server and the remote
// peer. They build datagrams with NewMessage, CheckMessage and Sign, and decode whatever the agent
// sends with ReadMessage. The fixture points a real TURN client at the server socket and hands it
// to the agent between BeginLoad and EndLoad. Every callback of both objects becomes a text line
// in a locked Log, so the test thread can block until an asynchronous callback has run. Each test
// calls the agent, answers its datagrams by hand, then compares Log lines or decoded answers.
// WaitMs bounds every receive and every wait.
constexpr int WaitMs = 10000;
const char kAgentUfrag[] = "AGNT";
const char kAgentPassword[] = "agentpassword0123456789";
const char kPeerUfrag[] = "PEER";
const char kPeerPassword[] = "peerpassword0123456789x";

// Builds a minimal session description that carries only the ICE credentials and the trickle
// option. The agent reads its ufrag and password from here.
std::string Description(const std::string& ufrag, const std::string& password)
{
  return "v=0\\r\\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\na=ice-ufrag:" + ufrag +
         "\\r\\na=ice-pwd:" + password + "\\r\\na=ice-options:trickle\\r\\n";
}

// ---------------------------------------------------------------------------------------------
// Messages as the scripted side builds and reads them

std::unique_ptr<TvxrSTUN_Message> NewMessage(TvxrStunMessageClass cls, TvxrStunMessageMethod method,
                                             const TBytes& tid = {})
{
  // An empty tid draws a fresh transaction id, as a request or indication needs. A given tid makes
  // the message a response that the receiver can match to its own request.
  auto m = std::make_unique<TvxrSTUN_Message>();
  m->MessageType = stmtServerResponse;
  m->Header.MagicCookie = STUNMagicCookie;
  m->Header.MessageType_Class = cls;
  m->Header.MessageType_Method = method;
  if (tid.empty()) {
    NewTransactionId("", m->Header.TransactionId);
  } else {
    m->Header.TransactionId = tid;
  }
  return m;
}

// Signs with MESSAGE-INTEGRITY (short-term) and FINGERPRINT at Write.
void Sign(TvxrSTUN_Message& m, const std::string& password)
{
  // The integrity is computed when Write runs, from the password that the callback returns. Sign
  // must therefore be called before Write, and a signed message always also gets a FINGERPRINT.
  m.Credentials = stauShortTermCredential;
  m.Fingerprint = stfsFingerprintValid;
  m.OnICERequestMessageIntegrityPassword = [password](void*, TvxrSTUN_Message*, std::string& p) {
    p = password;
  };
}

struct Check {
  // As seen by the agent, an incoming check names the agent's ufrag first, then the peer's. It is
  // signed with the agent's own password. The defaults therefore make a check that the agent
  // should accept.
  std::string Username = std::string(kAgentUfrag) + ":" + kPeerUfrag;
  std::string Password = kAgentPassword;  // empty: no MESSAGE-INTEGRITY
  bool WithUsername = true;
  // An integer rather than the agent's role enum, so that 0 can express a check with no role
  // attribute at all.
  int Role = 2;  // 0 none, 1 ICE-CONTROLLING, 2 ICE-CONTROLLED
  uint64_t TieBreaker = 1;
  bool UseCandidate = false;
};

std::unique_ptr<TvxrSTUN_Message> CheckMessage(const Check& c)
{
  auto m = NewMessage(stmcRequest, stmmBinding);
  if (c.WithUsername) m->Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = c.Username;
  m->Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = 1862270975;
  // The 64-bit tie-breaker is written most significant byte first. For example, TieBreaker 1
  // becomes seven zero bytes followed by 0x01, and ~0 becomes eight 0xFF bytes.
  if (c.Role != 0) {
    TvxrSTUN_Attribute_ICE_CONTROL_BASE* control =
        c.Role == 1 ? static_cast<TvxrSTUN_Attribute_ICE_CONTROL_BASE*>(
                          m->Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLING>())
                    : m->Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLED>();
    control->TieBreaker.clear();
    for (int shift = 56; shift >= 0; shift -= 8) {
      control->TieBreaker.push_back(static_cast<uint8_t>(c.TieBreaker >> shift));
    }
  }
  if (c.UseCandidate) m->Attributes.Add<TvxrSTUN_Attribute_USE_CANDIDATE>();
  // With an empty Password the message is never signed and carries neither MESSAGE-INTEGRITY nor
  // FINGERPRINT. This is how the "no MESSAGE-INTEGRITY" case is built.
  if (!c.Password.empty()) Sign(*m, c.Password);
  return m;
}

// Reads bytes as the scripted side: requests validated with requestPassword, responses with
// responseKey.
std::unique_ptr<TvxrSTUN_Message> ReadMessage(const TBytes& bytes,
                                              const std::string& requestPassword,
                                              const std::string& responseKey)
{
  // Two callbacks cover both directions. Requests from the agent are checked with requestPassword,
  // and responses are checked with the key from responseKey. Callers pass an empty string for the
  // direction they do not expect.
  auto m = std::make_unique<TvxrSTUN_Message>();
  m->MessageType = stmtServerRequest;
  m->OnICEValidateMessageIntegrity = [requestPassword](void*, const std::string&, std::string& p) {
    p = requestPassword;
  };
  m->OnRequestMessageIntegrityKey = [responseKey](void*, const std::string&, TBytes& key) {
    key = BytesOf(responseKey);
  };
  // The outcome of the integrity and fingerprint checks is left in the message's MessageIntegrity
  // and Fingerprint fields, which the tests inspect.
  m->Read(bytes);
  return m;
}

uint16_t ErrorCodeOf(const TvxrSTUN_Message& m)
{
  // Returns 0 when there is no ERROR-CODE attribute, which is what the success cases in the tables
  // expect.
  const auto* e = m.Attributes.GetAttribute<TvxrSTUN_Attribute_ERROR_CODE>(stmaError_Code);
  return e ? e->Code : 0;
}

// A UDP socket on loopback that plays a server or a peer.
class Scripted {
 public:
  Scripted()
  {
    // Port 0 lets the system pick a free ephemeral port. Tests read it back through Port() and
    // tell the TURN client or the agent about it.
    Socket.SetBinding("127.0.0.1", 0);
    Socket.Open();
  }
  uint16_t Port() const { return Socket.LocalAddress().Port(); }

  // The next datagram (empty after a generous wait); From is its sender.
  TBytes ReceiveBytes()
  {
    uint8_t buffer[4096];
    // On timeout n is 0, so the caller gets empty bytes. From is overwritten with each sender,
    // which is what Send replies to.
    const size_t n = Socket.ReceiveFrom(buffer, sizeof buffer, WaitMs, From);
    return TBytes(buffer, buffer + n);
  }
  // The next message whose transaction id differs from every one in seen (resends are passed
  // over); null after a generous wait.
  std::unique_ptr<TvxrSTUN_Message> Receive(std::vector<TBytes>* seen = nullptr,
                                            const std::string& requestPassword = kPeerPassword,
                                            const std::string& responseKey = kAgentPassword)
  {
    for (;;) {
      const TBytes bytes = ReceiveBytes();
      // Empty bytes mean the wait ran out, so null is returned and the caller's ASSERT_TRUE fails
      // instead of hanging.
      if (bytes.empty()) return nullptr;
      auto m = ReadMessage(bytes, requestPassword, responseKey);
      if (seen != nullptr) {
        // A retransmission keeps its transaction id, so a known id is skipped and the loop reads
        // on. Without a seen list every datagram is returned, resends included.
        if (std::find(seen->begin(), seen->end(), m->Header.TransactionId) != seen->end()) continue;
        seen->push_back(m->Header.TransactionId);
      }
      return m;
    }
  }
  // Replies to the sender of the last datagram received. Before any receive, From is
  // default-constructed.
  void Send(const TBytes& bytes) { Socket.SendTo(From, bytes.data(), bytes.size()); }
  void SendTo(uint16_t port, const TBytes& bytes)
  {
    Socket.SendTo(*net::SocketAddress::FromLiteral("127.0.0.1", port), bytes.data(), bytes.size());
  }

  net::UdpSocket Socket;
  net::SocketAddress From;
};

// A locked list of lines that can be waited for.
class Log {
 public:
  void Add(std::string line)
  {
    std::lock_guard lock(M_);
    Lines_.push_back(std::move(line));
    // Wakes every waiter, so each one re-counts the lines against its own text.
    Changed_.notify_all();
  }
  // Waits until a line that contains text is there.
  bool Wait(const std::string& text) { return WaitCount(text, 1); }
  // Waits until count lines that contain text are there.
  bool WaitCount(const std::string& prefix, size_t count)
  {
    std::unique_lock lock(M_);
    // Returns false when WaitMs passes without enough matching lines. The predicate is evaluated
    // under the lock, so lines added between checks are not missed.
    return Changed_.wait_for(lock, std::chrono::milliseconds(WaitMs), [&] {
      return static_cast<size_t>(std::count_if(Lines_.begin(), Lines_.end(), [&](const auto& l) {
               // An empty prefix matches every line, so WaitCount("", n) waits for any n events.
               return prefix.empty() || l.find(prefix) != std::string::npos;
             })) >= count;
    });
  }
  void Clear()
  {
    std::lock_guard lock(M_);
    // Tests clear the log before a step whose effects they want to see alone, such as tearing down
    // the TURN client.
    Lines_.clear();
  }
  bool Contains(const std::string& text)
  {
    std::lock_guard lock(M_);
    // Checks only what is there now and does not wait. It is used to assert that something has not
    // happened yet.
    return Has(text);
  }
  std::vector<std::string> Lines()
  {
    std::lock_guard lock(M_);
    // Returns a copy, so callers can iterate while callbacks keep appending.
    return Lines_;
  }

 private:
  bool Has(const std::string& text) const
  {
    return std::any_of(Lines_.begin(), Lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::mutex M_;
  std::condition_variable Changed_;
  std::vector<std::string> Lines_;
};

// ---------------------------------------------------------------------------------------------
// The fixture: a TURN client pointed at the scripted server and an agent that took it over.

class ICEClientTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Only loopback addresses are offered, so host candidates are deterministic. The previous
    // provider is kept so that TearDown can restore it for other tests.
    Previous = net::SetLocalAddressProvider([] {
      return std::vector<net::LocalAddress>{
          {"127.0.0.1", net::IPVersion::IPv4, "lo", true},
          {"::1", net::IPVersion::IPv6, "lo", true},
      };
    });
    Turn = std::make_unique<TvxrTURNClient>();
    Turn->SetNotifyEvents(neNoSync);
    Turn->SetHost("127.0.0.1");
    Turn->SetPort(Server.Port());
    // Automatic refreshes are turned off so that the scripted server receives only the requests
    // each test expects, in the order it reads them.
    Turn->TURNOptions.AutoRefresh.Enabled = false;
    // This handler is set before the agent takes over the client. Tests check that it keeps firing
    // both while the agent holds the client and after the agent is gone.
    Turn->OnSTUNResponseSuccess = [this](TvxrSTUNClient_Base*, TvxrSocketConnection*,
                                         TvxrSTUN_Message*, TvxrSTUN_ResponseBinding* b) {
      Events.Add("app binding " + b->RemoteIP);
    };
    Agent = std::make_unique<TvxrICEClient>();
    Agent->OnICECandidate = [this](TvxrICEClient_Base*, TvxrICE_Candidate* c) {
      Events.Add("candidate " + c->AsString());
    };
    Agent->OnICECandidateError = [this](TvxrICEClient_Base*, TvxrICE_Candidate_Error* e) {
      Events.Add("error " + std::to_string(e->Code) + " " + e->Reason);
    };
    Agent->OnICECandidatePairNominated = [this](void* sender, TvxrICE_CandidatePair* p) {
      // Checks that the pair callback reports the agent itself as sender.
      EXPECT_EQ(sender, Agent.get());
      Events.Add("nominated " + p->Local->GetID() + " " + p->Remote->GetID());
    };
    Agent->OnICECandidatePairFailed = [this](void*, TvxrICE_CandidatePair* p,
                                             const std::string& reason) {
      Events.Add("failed " + p->Remote->GetID() + " " + reason);
    };
    Agent->OnICEException = [this](TvxrICEClient_Base*, const Exception& e) {
      Events.Add("exception " + e.Message);
    };
    Agent->OnICEReceiveBindingRequest = [this](TvxrICEClient_Base*, TvxrICE_Binding* b,
                                               TvxrSTUN_Message*, bool& accept) {
      // Accept is read on the callback's thread, which is why it is atomic. With false, the check
      // is refused and gets no answer.
      accept = Accept;
      Events.Add("binding " + b->Username + " role " + std::to_string(b->ControlRole) +
                 (b->UseCandidate ? " use" : ""));
    };
    // The TURN client is attached between BeginLoad and EndLoad, the order in which the agent
    // takes over the client's events.
    Agent->BeginLoad();
    Agent->SetTURNClient(Turn.get());
    Agent->EndLoad();
  }

  void TearDown() override
  {
    // The agent goes before the TURN client it took over. The provider is restored last because
    // both objects may read it while they exist.
    Agent.reset();
    Turn.reset();
    net::SetLocalAddressProvider(Previous);
  }

  void Describe()
  {
    // The agent's description is an offer, which makes it the controlling side. The peer's answer
    // gives the agent the ufrag and password it signs checks with.
    Agent->SetLocalDescription(sdptOffer, Description(kAgentUfrag, kAgentPassword));
    Agent->SetRemoteDescription(sdptAnswer, Description(kPeerUfrag, kPeerPassword));
  }

  uint16_t AgentPort()
  {
    // The local port of the TURN client's UDP socket. The agent shares this socket, so its host
    // candidate and its checks use this port.
    return Turn->GetUDPClient().GetIdUDPClient().Binding().LocalAddress().Port();
  }

  // Gathers without STUN; the server grants the relayed address 127.0.0.1:kRelayedPort, and
  // the agent offers it.
  static constexpr uint16_t kRelayedPort = 49999;
  void GatherRelayed()
  {
    // With STUN off, the first server message is the Allocate request, which the following
    // ASSERT_EQ depends on.
    Agent->ICEOptions.GatherCandidates.STUN = false;
    Agent->GatherCandidates();
    auto allocate = Server.Receive();
    ASSERT_TRUE(allocate);
    ASSERT_EQ(allocate->Header.MessageType_Method, stmmAllocate);
    auto allocated = NewMessage(stmcResponseSuccess, stmmAllocate, allocate->Header.TransactionId);
    AddAddress<TvxrSTUN_Attribute_XOR_RELAYED_ADDRESS>(*allocated, "127.0.0.1", kRelayedPort);
    AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*allocated, "127.0.0.1", AgentPort());
    allocated->Attributes.Add<TvxrSTUN_Attribute_LIFETIME>()->Lifetime = 600;
    Server.Send(allocated->Write());
    // 16777215 is the relay priority: type preference 0, local preference 65535, component 1. That
    // gives 0*2^24 + 65535*2^8 + (256 - 1) = 16776960 + 255. The match skips the foundation at the
    // start of the line.
    ASSERT_TRUE(Events.Wait("udp 16777215 127.0.0.1 " + std::to_string(kRelayedPort) +
                            " typ relay raddr 127.0.0.1 rport " + std::to_string(AgentPort()) +
                            " generation 0"));
  }

  // The agent's answer to a check the peer sends it.
  std::unique_ptr<TvxrSTUN_Message> Ask(const Check& c)
  {
    // The check is sent from the peer socket, so the peer's port is where the agent answers and
    // what its XOR-MAPPED-ADDRESS reports.
    auto request = CheckMessage(c);
    const TBytes tid = request->Header.TransactionId;
    Peer.SendTo(AgentPort(), request->Write());
    // Responses are validated with the agent's password, because a correct answer is signed with
    // the receiver's credential. There is no seen list, so the very next datagram is taken.
    auto answer = Peer.Receive(nullptr, kPeerPassword, kAgentPassword);
    if (answer) {
      // A mismatch means the answer belongs to an earlier check. The Accept=false step relies on
      // this to show that a refused check got no answer.
      EXPECT_EQ(answer->Header.TransactionId, tid);
    }
    return answer;
  }

  Scripted Server;
  Scripted Peer;
  net::LocalAddressProvider Previous;
  std::unique_ptr<TvxrTURNClient> Turn;
  std::unique_ptr<TvxrICEClient> Agent;
  Log Events;
  std::atomic<bool> Accept{true};
};

TEST_F(ICEClientTest, GathersHostCandidatesWithoutWaitingForTheServer)
{
  // Gathering here uses both STUN and TURN with the fixture's defaults.
  Agent->GatherCandidates();
  // The host candidate is there before the server has said anything; ::1 is no address of an
  // IPv4 socket.
  const std::string port = std::to_string(AgentPort());
  const std::vector<std::string> first = Events.Lines();
  ASSERT_EQ(first.size(), 1u);
  TvxrICE_Candidate host;
  host.Address = "127.0.0.1";
  // The expected foundation comes from the same computation on a candidate with the same address,
  // so the test does not hard-code it.
  host.ComputeFoundation();
  // 2130706431 is the host priority: 126*2^24 + 65535*2^8 + (256 - 1) = 2113929216 + 16776960 +
  // 255.
  EXPECT_EQ(first[0], "candidate " + host.Foundation + " 1 udp 2130706431 127.0.0.1 " + port +
                          " typ host generation 0");

  // The Binding request is expected before Allocate. The two Receive calls read them in that
  // order.
  auto binding = Server.Receive();
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->Header.MessageType_Method, stmmBinding);
  auto allocate = Server.Receive();
  ASSERT_TRUE(allocate);
  EXPECT_EQ(allocate->Header.MessageType_Method, stmmAllocate);

  auto answer = NewMessage(stmcResponseSuccess, stmmBinding, binding->Header.TransactionId);
  AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*answer, "203.0.113.9", 4000);
  Server.Send(answer->Write());
  // Refusing the allocation leaves no relay candidate and produces one candidate error with the
  // server's code and reason.
  auto refusal = NewMessage(stmcResponseError, stmmAllocate, allocate->Header.TransactionId);
  auto* code = refusal->Attributes.Add<TvxrSTUN_Attribute_ERROR_CODE>();
  code->Code = 403;
  code->Reason = "Forbidden";
  Server.Send(refusal->Write());
  ASSERT_TRUE(Events.Wait("error"));

  TvxrICE_Candidate reflexive;
  reflexive.Type = ictServerReflexive;
  reflexive.Address = "203.0.113.9";
  // The server-reflexive foundation also depends on the server that produced it, so IceServer is
  // set to the scripted server's address and port.
  reflexive.IceServer = "127.0.0.1:" + std::to_string(Server.Port());
  reflexive.ComputeFoundation();
  // This is the whole event order. The application's handler sees the binding response before the
  // agent emits the srflx candidate from it, and the error comes last.
  const std::vector<std::string> expected = {
      first[0], "app binding 203.0.113.9",
      "candidate " + reflexive.Foundation +
          " 1 udp 1694498815 203.0.113.9 4000 typ srflx generation 0",
      "error 403 Forbidden"};
  EXPECT_EQ(Events.Lines(), expected);
  // Two local candidates remain, host and server-reflexive, since the refused allocation added
  // none.
  EXPECT_EQ(Agent->GetICECandidatePairs().GetLocalCandidates().Count(), 2);
}

TEST_F(ICEClientTest, ChecksNominatesAndIgnoresLateAnswers)
{
  // Only the host candidate is gathered, so every check comes straight from the agent's socket to
  // the peer socket.
  Agent->ICEOptions.GatherCandidates.STUN = false;
  Agent->ICEOptions.GatherCandidates.TURN = false;
  Describe();
  Agent->GatherCandidates();
  const std::string peerLine =
      "1 1 udp 2130706431 127.0.0.1 " + std::to_string(Peer.Port()) + " typ host generation 0";
  Agent->AddRTCIceCandidate(peerLine);
  // Pairs the agent's host candidate with the peer and starts checking.
  Agent->ProcessCandidates();

  // seen is shared by all three receives, so resends of earlier checks are skipped and each
  // receive returns a new transaction.
  std::vector<TBytes> seen;
  auto first = Peer.Receive(&seen);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Header.MessageType_Class, stmcRequest);
  EXPECT_EQ(first->MessageIntegrity, stisMessageIntegrityValid);
  EXPECT_EQ(first->Fingerprint, stfsFingerprintValid);
  const auto* username = first->Attributes.GetAttribute<TvxrSTUN_Attribute_USERNAME>(stmaUsername);
  ASSERT_TRUE(username);
  // An outgoing check names the peer's ufrag first, the reverse of an incoming one, and is signed
  // with the peer's password.
  EXPECT_EQ(username->Username, "PEER:AGNT");
  const auto* priority = first->Attributes.GetAttribute<TvxrSTUN_Attribute_PRIORITY>(stmaPriority);
  ASSERT_TRUE(priority);
  EXPECT_EQ(priority->Priority, 2130706431u);
  // Being the offerer, the agent sends ICE-CONTROLLING. The first check of a pair never carries
  // USE-CANDIDATE.
  EXPECT_TRUE(first->Attributes.GetAttribute(stmaICE_Controlling));
  EXPECT_FALSE(first->Attributes.GetAttribute(stmaUse_Candidate));

  // A rebuild drops the pair in progress; its answer, coming late, is no gathering result.
  Agent->AddRTCIceCandidate("2 1 udp 2130706431 127.0.0.2 9 typ host generation 0");
  Agent->ProcessCandidates();
  auto late = NewMessage(stmcResponseSuccess, stmmBinding, first->Header.TransactionId);
  AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*late, "198.51.100.7", 1234);
  Sign(*late, kPeerPassword);
  Peer.Send(late->Write());

  auto second = Peer.Receive(&seen);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Attributes.GetAttribute(stmaUse_Candidate));
  auto success = NewMessage(stmcResponseSuccess, stmmBinding, second->Header.TransactionId);
  // The mapped address is the agent's real socket. This answer therefore validates the pair
  // without producing any new candidate.
  AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*success, "127.0.0.1", AgentPort());
  Sign(*success, kPeerPassword);
  Peer.Send(success->Write());

  // The valid pair is checked again with USE-CANDIDATE, and only that check's success
  // nominates it.
  auto third = Peer.Receive(&seen);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Attributes.GetAttribute(stmaUse_Candidate));
  // A plain check's success makes the pair valid but does not nominate it.
  EXPECT_FALSE(Events.Contains("nominated"));
  auto nominated = NewMessage(stmcResponseSuccess, stmmBinding, third->Header.TransactionId);
  AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*nominated, "127.0.0.1", AgentPort());
  Sign(*nominated, kPeerPassword);
  Peer.Send(nominated->Write());
  ASSERT_TRUE(Events.Wait("nominated"));

  // The application's own handler sees every response; the agent made no candidate of it.
  for (const std::string& line : Events.Lines()) {
    if (line.rfind("candidate", 0) == 0) {
      EXPECT_EQ(line.find("198.51.100.7"), std::string::npos) << line;
    }
    // The pair with the peer must not have failed, neither from the late answer nor from the
    // rebuild.
    EXPECT_EQ(line.rfind("failed 127.0.0.1:" + std::to_string(Peer.Port()), 0), std::string::npos)
        << line;
  }
  // Local and remote are identified by address and port: the agent's socket, then the peer socket.
  EXPECT_TRUE(Events.Contains("nominated 127.0.0.1:" + std::to_string(AgentPort()) +
                              " 127.0.0.1:" + std::to_string(Peer.Port())));
}

TEST_F(ICEClientTest, AuthenticatesChecksAndSettlesRoleConflicts)
{
  // Later cases change the role, and each case's expected RoleAfter depends on the cases before
  // it. Reordering the table breaks it.
  Describe();  // an offer: controlling
  Agent->ICEOptions.GatherCandidates.STUN = false;
  Agent->ICEOptions.GatherCandidates.TURN = false;
  Agent->GatherCandidates();
  TvxrICE_CandidatePairs& store = Agent->GetICECandidatePairs();
  ASSERT_EQ(store.GetControlRole(), iccrControlling);
  // The largest 64-bit value. The agent's own tie-breaker is expected to be smaller than this and
  // not smaller than 0, which settles each conflict the same way on every run.
  constexpr uint64_t kHigh = ~0ull;

  struct Case {
    const char* Name;
    Check Request;
    TvxrStunMessageClass Class;
    uint16_t Code;
    TvxrICEControlRole RoleAfter;
  };
  Check noIntegrity;
  noIntegrity.Password = "";
  Check noUsername;
  noUsername.WithUsername = false;
  Check noRole;
  noRole.Role = 0;
  Check otherAgent;
  otherAgent.Username = "XXXX:PEER";
  Check otherPeer;
  otherPeer.Username = "AGNT:XXXX";
  Check wrongPassword;
  wrongPassword.Password = "not the password";
  // The forged case claims control with the highest tie-breaker but the wrong password. Expecting
  // 401 and no role change shows that authentication comes before role handling.
  Check forgedTakeOver;
  forgedTakeOver.Password = "not the password";
  forgedTakeOver.Role = 1;
  forgedTakeOver.TieBreaker = kHigh;
  Check lowControlling;
  lowControlling.Role = 1;
  lowControlling.TieBreaker = 0;
  Check controlled;
  controlled.UseCandidate = true;
  Check highControlling;
  highControlling.Role = 1;
  highControlling.TieBreaker = kHigh;
  Check highControlled;
  highControlled.TieBreaker = kHigh;
  Check lowControlled;
  lowControlled.TieBreaker = 0;

  // Malformed checks give 400 and bad credentials give 401. In a role conflict, 487 means the
  // agent keeps its role. Controlling against controlling, the larger tie-breaker wins. Controlled
  // against controlled, the agent becomes controlling only if its tie-breaker is the larger one;
  // otherwise it answers 487.
  const std::vector<Case> cases = {
      {"no MESSAGE-INTEGRITY", noIntegrity, stmcResponseError, 400, iccrControlling},
      {"no USERNAME", noUsername, stmcResponseError, 400, iccrControlling},
      {"no role", noRole, stmcResponseError, 400, iccrControlling},
      {"another agent's ufrag", otherAgent, stmcResponseError, 401, iccrControlling},
      {"another peer's ufrag", otherPeer, stmcResponseError, 401, iccrControlling},
      {"wrong password", wrongPassword, stmcResponseError, 401, iccrControlling},
      {"forged high tie-breaker", forgedTakeOver, stmcResponseError, 401, iccrControlling},
      {"controlling peer, our tie-breaker larger", lowControlling, stmcResponseError, 487,
       iccrControlling},
      {"controlled peer", controlled, stmcResponseSuccess, 0, iccrControlling},
      {"controlling peer, its tie-breaker larger", highControlling, stmcResponseSuccess, 0,
       iccrControlled},
      {"controlled peer, its tie-breaker larger", highControlled, stmcResponseError, 487,
       iccrControlled},
      {"controlled peer, our tie-breaker larger", lowControlled, stmcResponseSuccess, 0,
       iccrControlling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto answer = Ask(c.Request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Header.MessageType_Class, c.Class);
    EXPECT_EQ(ErrorCodeOf(*answer), c.Code);
    EXPECT_EQ(store.GetControlRole(), c.RoleAfter);
    // A 400 or 401 is sent unsigned, because the agent could not authenticate the sender.
    if (c.Code == 400 || c.Code == 401) {
      EXPECT_EQ(answer->MessageIntegrity, stisNone);
    } else {
      // Successes and role conflicts prove the agent knows its password.
      EXPECT_EQ(answer->MessageIntegrity, stisMessageIntegrityValid);
    }
    if (c.Class == stmcResponseSuccess) {
      const auto* mapped = answer->Attributes.GetAttribute(stmaXOR_Mapped_Address);
      ASSERT_TRUE(mapped);
      EXPECT_EQ(mapped->Address, "127.0.0.1");
      // The mapped address reports the check's source, which is the peer socket.
      EXPECT_EQ(mapped->Port, Peer.Port());
    }
  }
  // Only the three authenticated checks that were answered with success reached the
  // application.
  const std::vector<std::string> expected = {
      "binding AGNT:PEER role 2 use", "binding AGNT:PEER role 1", "binding AGNT:PEER role 2"};
  std::vector<std::string> bindings;
  for (const std::string& line : Events.Lines()) {
    if (line.rfind("binding", 0) == 0) bindings.push_back(line);
  }
  EXPECT_EQ(bindings, expected);

  // A handler that refuses suppresses the answer: the next answer is the next check's.
  Accept = false;
  // This goes straight to the socket, not through Ask, because no answer is expected. The wait
  // below counts the new binding line to make sure the handler has run.
  Peer.SendTo(AgentPort(), CheckMessage(Check())->Write());
  ASSERT_TRUE(Events.WaitCount("binding", bindings.size() + 1));
  Accept = true;
  Check next;
  next.UseCandidate = true;
  // Ask compares transaction ids, so an answer left over from the refused check would fail here.
  ASSERT_TRUE(Ask(next));
}

TEST_F(ICEClientTest, AnswersRelayedChecksThroughTheRelay)
{
  Describe();
  // The agent now has the relay candidate, so checks arriving through the server are answered
  // through it.
  GatherRelayed();

  // A remote candidate added now gets a permission (the peer's address is only parsed here;
  // nothing is ever sent to it).
  const std::string peerIP = "198.51.100.20";
  constexpr uint16_t kPeerPort = 7000;
  // Adding a remote candidate makes the TURN client ask the server for a permission to that
  // address. It is granted so the relay will carry data to it.
  Agent->AddRTCIceCandidate("1 1 udp 2130706431 " + peerIP + " 7000 typ host generation 0");
  auto permission = Server.Receive();
  ASSERT_TRUE(permission);
  ASSERT_EQ(permission->Header.MessageType_Method, stmmCreatePermission);
  Server.Send(
      NewMessage(stmcResponseSuccess, stmmCreatePermission, permission->Header.TransactionId)
          ->Write());
  // Binding a channel lets the ChannelData case reach the same peer. The number chosen by the
  // client is read from the request.
  Turn->ChannelBind(peerIP, kPeerPort);
  auto bind = Server.Receive();
  ASSERT_TRUE(bind);
  ASSERT_EQ(bind->Header.MessageType_Method, stmmChannelBind);
  const auto* channel =
      bind->Attributes.GetAttribute<TvxrSTUN_Attribute_CHANNEL_NUMBER>(stmaChannel_Number);
  ASSERT_TRUE(channel);
  const uint16_t channelID = channel->Channel;
  Server.Send(
      NewMessage(stmcResponseSuccess, stmmChannelBind, bind->Header.TransactionId)->Write());

  // The checks arrive in Data indications, or as ChannelData.
  struct Relayed {
    TBytes Bytes;
    TBytes TransactionId;
  };
  auto viaIndication = [&](const Check& c) {
    auto check = CheckMessage(c);
    // The transaction id is kept so answerOf can match the answer to this check.
    Relayed relayed{{}, check->Header.TransactionId};
    auto indication = NewMessage(stmcIndication, stmmData);
    AddAddress<TvxrSTUN_Attribute_XOR_PEER_ADDRESS>(*indication, peerIP, kPeerPort);
    indication->Attributes.Add<TvxrSTUN_Attribute_DATA>()->Data = check->Write();
    relayed.Bytes = indication->Write();
    return relayed;
  };
  auto viaChannel = [&](uint16_t number, const Check& c) {
    auto check = CheckMessage(c);
    Relayed relayed{{}, check->Header.TransactionId};
    TvxrTURNChannelData frame;
    frame.ChannelID = number;
    frame.SetData(check->Write());
    // Writes the framed bytes into relayed.Bytes. The check carries no peer address here; the
    // channel number identifies the peer.
    frame.Write(relayed.Bytes);
    return relayed;
  };
  // What comes back must be a Send indication to the peer that carries the answer.
  auto answerOf = [&](const Relayed& relayed) -> std::unique_ptr<TvxrSTUN_Message> {
    // The relayed datagram arrives from the server's socket. The answer must still go to the peer
    // named inside it, wrapped in a Send indication.
    Server.Send(relayed.Bytes);
    auto send = Server.Receive();
    if (!send) return nullptr;
    EXPECT_EQ(send->Header.MessageType_Class, stmcIndication);
    EXPECT_EQ(send->Header.MessageType_Method, stmmSend);
    const auto* peer = send->Attributes.GetAttribute(stmaXOR_Peer_Address);
    const auto* data = send->Attributes.GetAttribute<TvxrSTUN_Attribute_DATA>(stmaData);
    if (!peer || !data) return nullptr;
    EXPECT_EQ(peer->Address, peerIP);
    EXPECT_EQ(peer->Port, kPeerPort);
    // The inner answer is a response, so only the response key matters and the request password is
    // left empty.
    auto answer = ReadMessage(data->Data, "", kAgentPassword);
    EXPECT_EQ(answer->Header.TransactionId, relayed.TransactionId);
    return answer;
  };

  auto success = answerOf(viaIndication(Check()));
  ASSERT_TRUE(success);
  EXPECT_EQ(success->Header.MessageType_Class, stmcResponseSuccess);
  EXPECT_EQ(success->MessageIntegrity, stisMessageIntegrityValid);
  // The mapped address is the peer's, not the server's the datagram came from.
  const auto* mapped = success->Attributes.GetAttribute(stmaXOR_Mapped_Address);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Address, peerIP);
  EXPECT_EQ(mapped->Port, kPeerPort);

  Check wrongPassword;
  wrongPassword.Password = "not the password";
  auto refused = answerOf(viaIndication(wrongPassword));
  ASSERT_TRUE(refused);
  // Bad credentials get 401 through the relay as well.
  EXPECT_EQ(ErrorCodeOf(*refused), 401);

  Check conflict;
  conflict.Role = 1;
  conflict.TieBreaker = 0;
  auto conflicting = answerOf(viaIndication(conflict));
  ASSERT_TRUE(conflicting);
  // The peer claims control with tie-breaker 0 while the agent is controlling, so the agent
  // answers 487 and keeps its role.
  EXPECT_EQ(ErrorCodeOf(*conflicting), 487);

  // ChannelData of an unbound channel has no peer to answer: it is dropped, and the next
  // answer is the bound channel's.
  Server.Send(viaChannel(static_cast<uint16_t>(channelID + 1), Check()).Bytes);
  auto channelAnswer = answerOf(viaChannel(channelID, Check()));
  ASSERT_TRUE(channelAnswer);
  EXPECT_EQ(channelAnswer->Header.MessageType_Class, stmcResponseSuccess);
  const auto* channelMapped = channelAnswer->Attributes.GetAttribute(stmaXOR_Mapped_Address);
  ASSERT_TRUE(channelMapped);
  EXPECT_EQ(channelMapped->Address, peerIP);
}

// A check of a pair whose local candidate is the relayed one leaves through the TURN server, and
// its answer comes back through it: such an answer is symmetric, so the pair becomes valid and
// is then nominated. An answer that takes another way fails the pair; an unanswered check is
// resent through the relay until it times out.
TEST_F(ICEClientTest, RelayedCandidateIsCheckedThroughTheRelay)
{
  // The relayed candidate is the only local one.
  net::SetLocalAddressProvider([] { return std::vector<net::LocalAddress>{}; });
  Describe();
  GatherRelayed();

  // The next message of the server that passes wanted; permissions asked for meanwhile are
  // granted.
  auto serverNext = [&](const std::function<bool(const TvxrSTUN_Message&)>& wanted) {
    for (;;) {
      auto m = Server.Receive();
      // Every server message is read in turn. Permission requests are answered along the way so
      // later data can flow, and all other messages not wanted are dropped.
      if (!m || wanted(*m)) return m;
      if (m->Header.MessageType_Method == stmmCreatePermission) {
        Server.Send(NewMessage(stmcResponseSuccess, stmmCreatePermission, m->Header.TransactionId)
                        ->Write());
      }
    }
  };
  // The next check, not seen before, that goes through the relay to the peer at port: the
  // server gets it in a Send indication addressed to that peer.
  std::vector<TBytes> seen;
  auto relayedCheck = [&](uint16_t port, bool again = false) -> std::unique_ptr<TvxrSTUN_Message> {
    std::unique_ptr<TvxrSTUN_Message> check;
    serverNext([&](const TvxrSTUN_Message& m) {
      const auto* peer = m.Attributes.GetAttribute(stmaXOR_Peer_Address);
      const auto* data = m.Attributes.GetAttribute<TvxrSTUN_Attribute_DATA>(stmaData);
      if (m.Header.MessageType_Method != stmmSend || !peer || !data || peer->Port != port ||
          peer->Address != "127.0.0.1") {
        return false;
      }
      // The inner message is a request from the agent, signed with the peer's password, so only
      // the request password is given.
      auto inner = ReadMessage(data->Data, kPeerPassword, "");
      const bool known =
          std::find(seen.begin(), seen.end(), inner->Header.TransactionId) != seen.end();
      // With again false, only a new transaction is accepted. With again true, only a resend of
      // one already seen is accepted.
      if (known != again) return false;
      seen.push_back(inner->Header.TransactionId);
      check = std::move(inner);
      return true;
    });
    return check;
  };
  // The peer's success answer to a check: it saw the check come from the relayed address.
  auto answerTo = [&](const TvxrSTUN_Message& check) {
    auto success = NewMessage(stmcResponseSuccess, stmmBinding, check.Header.TransactionId);
    // The mapped address is the relayed one, because a check sent through the relay reaches the
    // peer from the relay's address.
    AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*success, "127.0.0.1", kRelayedPort);
    Sign(*success, kPeerPassword);
    return success->Write();
  };
  auto inDataIndication = [&](uint16_t fromPort, const TBytes& bytes) {
    auto indication = NewMessage(stmcIndication, stmmData);
    // fromPort chooses which peer the server says the data came from. OtherPeer uses 7999, an
    // address that was never checked.
    AddAddress<TvxrSTUN_Attribute_XOR_PEER_ADDRESS>(*indication, "127.0.0.1", fromPort);
    indication->Attributes.Add<TvxrSTUN_Attribute_DATA>()->Data = bytes;
    Server.Send(indication->Write());
  };

  enum Way { DataIndication, Channel, Straight, OtherPeer, Unanswered };
  struct Case {
    const char* Name;
    uint16_t Port;
    Way Answer;
    std::string Outcome;  // empty: nominated
  };
  // The remote candidates accumulate across cases. Each case uses its own port so that its checks
  // and its failed line can be told apart. The quick retransmission settings stay in place once
  // set, so the unanswered case comes last.
  const std::vector<Case> cases = {
      {"answered in a Data indication", 7001, DataIndication, ""},
      {"answered through the peer's channel", 7002, Channel, ""},
      {"answered straight to the socket", Peer.Port(), Straight,
       texts::ICENonSymmetricTransportAddress},
      {"answered through the relay by another peer", 7004, OtherPeer,
       texts::ICENonSymmetricTransportAddress},
      {"never answered", 7005, Unanswered, texts::ICERetransmissionTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string remote = "127.0.0.1:" + std::to_string(c.Port);
    uint16_t channel = 0;
    if (c.Answer == Channel) {
      // The channel is bound before the candidate is added, so the answer can be sent as
      // ChannelData once the check arrives.
      Turn->ChannelBind("127.0.0.1", c.Port);
      auto bind = serverNext(
          [](const TvxrSTUN_Message& m) { return m.Header.MessageType_Method == stmmChannelBind; });
      ASSERT_TRUE(bind);
      channel =
          bind->Attributes.GetAttribute<TvxrSTUN_Attribute_CHANNEL_NUMBER>(stmaChannel_Number)
              ->Channel;
      Server.Send(
          NewMessage(stmcResponseSuccess, stmmChannelBind, bind->Header.TransactionId)->Write());
    }
    if (c.Answer == Unanswered) {
      TvxrUDPRetransmission_Options quick;
      quick.Enabled = true;
      // The check is sent at most three times, 100 ms apart at first, so the timeout is reached
      // well within WaitMs.
      quick.RTO = 100;
      quick.MaxRetries = 2;
      Turn->SetRetransmissionOptions(quick);
    }
    Agent->AddRTCIceCandidate("1 1 udp 2130706431 127.0.0.1 " + std::to_string(c.Port) +
                              " typ host generation 0");
    Agent->ProcessCandidates();

    auto check = relayedCheck(c.Port);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->Header.MessageType_Class, stmcRequest);
    EXPECT_FALSE(check->Attributes.GetAttribute(stmaUse_Candidate));
    const auto answer = [&](const TvxrSTUN_Message& m) {
      switch (c.Answer) {
        case DataIndication:
          inDataIndication(c.Port, answerTo(m));
          break;
        case Channel: {
          TvxrTURNChannelData frame;
          frame.ChannelID = channel;
          frame.SetData(answerTo(m));
          TBytes bytes;
          frame.Write(bytes);
          Server.Send(bytes);
          break;
        }
        case Straight:
          // The answer goes straight from the peer socket to the agent's socket instead of through
          // the relay, so it arrives from an address the check was not sent to.
          Peer.SendTo(AgentPort(), answerTo(m));
          break;
        case OtherPeer:
          inDataIndication(7999, answerTo(m));
          break;
        case Unanswered:
          break;
      }
    };
    answer(*check);
    if (c.Answer == Unanswered) {
      // Resent through the relay, the same check.
      auto resent = relayedCheck(c.Port, true);
      ASSERT_TRUE(resent);
      // A resend keeps the transaction id of the original check.
      EXPECT_EQ(resent->Header.TransactionId, check->Header.TransactionId);
    }
    if (!c.Outcome.empty()) {
      // Failed lines carry the remote address and the reason text. On a miss, the whole log is
      // printed.
      EXPECT_TRUE(Events.Wait("failed " + remote + " " + c.Outcome))
          << ::testing::PrintToString(Events.Lines());
      continue;
    }
    // Valid: checked again with USE-CANDIDATE, whose success nominates it.
    auto nomination = relayedCheck(c.Port);
    ASSERT_TRUE(nomination);
    EXPECT_TRUE(nomination->Attributes.GetAttribute(stmaUse_Candidate));
    answer(*nomination);
    EXPECT_TRUE(Events.Wait("nominated 127.0.0.1:" + std::to_string(kRelayedPort) + " " + remote))
        << ::testing::PrintToString(Events.Lines());
    // The pair must not have failed, neither before nor after the nomination.
    EXPECT_FALSE(Events.Contains("failed " + remote));
  }
}

TEST_F(ICEClientTest, TheTURNClientGoesFirst)
{
  // Checks are leaving from the scheduler's thread while the TURN client goes.
  Agent->ICEOptions.GatherCandidates.STUN = false;
  // Only the host candidate is gathered, so the agent's checks leave straight from the TURN
  // client's socket.
  Agent->ICEOptions.GatherCandidates.TURN = false;
  Describe();
  Agent->GatherCandidates();
  // Nothing can listen at the peer's port on the other loopback addresses.
  for (int host = 1; host <= 40; ++host) {
    Agent->AddRTCIceCandidate("1 1 udp " + std::to_string(2130706431 - host) + " 127.0.0." +
                              std::to_string(host) + " " + std::to_string(Peer.Port()) +
                              " typ host generation 0");
  }
  Agent->ProcessCandidates();
  // At least one check has left before the TURN client is destroyed.
  ASSERT_TRUE(Peer.Receive());
  // Cleared so that any event raised after the client's destruction shows up alone.
  Events.Clear();
  Turn.reset();
  // The agent lets go of the client when the client is destroyed, so it holds no pointer to a
  // deleted object.
  EXPECT_EQ(Agent->GetTURNClient(), nullptr);
  Agent->GatherCandidates();  // only empties the store
  EXPECT_TRUE(Events.Lines().empty());
  EXPECT_EQ(Agent->GetICECandidatePairs().GetLocalCandidates().Count(), 0);
}

TEST_F(ICEClientTest, TheAgentGoesFirst)
{
  // The agent is destroyed first, while the TURN client stays.
  Agent.reset();
  // The TURN client works on with the application's own handler.
  Turn->SendRequest();
  auto binding = Server.Receive();
  ASSERT_TRUE(binding);
  auto answer = NewMessage(stmcResponseSuccess, stmmBinding, binding->Header.TransactionId);
  AddAddress<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>(*answer, "203.0.113.9", 4000);
  Server.Send(answer->Write());
  ASSERT_TRUE(Events.Wait("app binding 203.0.113.9"));
  // Exactly one line means the agent's handlers no longer fire after the agent is gone.
  EXPECT_EQ(Events.Lines().size(), 1u);
}

}  // namespace
}  // namespace ferrowire
