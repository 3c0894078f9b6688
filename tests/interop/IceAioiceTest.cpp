// Our ICE agent against python3-aioice's agent on loopback (with coturn for the relay), and
// two of our agents against each other through coturn: candidate lines both ways, nomination,
// role conflicts settled by the tie-breakers, checks answered through the relay.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/p2p/vxrP2P.h"
#include "platform/net/LocalAddresses.h"
#include "tests/interop/IceInteropSupport.h"
#include "tests/support/CoturnServer.h"

namespace ferrowire {
namespace {

constexpr int WaitMs = 20000;
const char kScript[] = FERROWIRE_SOURCE_DIR "/tests/interop/ice_aioice_peer.py";

std::vector<std::string> Words(const std::string& text)
{
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Description(const std::string& ufrag, const std::string& password)
{
  return "v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\na=ice-ufrag:" + ufrag +
         "\\r\\na=ice-pwd:" + password + "\\r\\na=ice-options:trickle\\r\\n";
}

// One of our agents on its own TURN client; with a server port it gathers through coturn.
class OurAgent {
 public:
  OurAgent(const std::string& ufrag, uint16_t serverPort) : Ufrag(ufrag)
  {
    Turn = std::make_unique<TvxrTURNClient>();
    Turn->SetNotifyEvents(neNoSync);
    Turn->SetHost(testing::CoturnServer::Host);
    Turn->SetPort(serverPort != 0 ? serverPort : 3478);
    Turn->TURNOptions.Authentication.Credentials = stauLongTermCredential;
    Turn->TURNOptions.Authentication.Username = testing::CoturnServer::Username;
    Turn->TURNOptions.Authentication.Password = testing::CoturnServer::Password;
    Turn->OnTURNCreatePermission = [this](TvxrTURNClient_Base*, TvxrSocketConnection*,
                                          TvxrSTUN_Message*, TvxrTURN_ResponseCreatePermission*) {
      Add("permission");
    };
    Ice = std::make_unique<TvxrICEClient>();
    Ice->ICEOptions.GatherCandidates.STUN = serverPort != 0;
    Ice->ICEOptions.GatherCandidates.TURN = serverPort != 0;
    Ice->OnICECandidate = [this](TvxrICEClient_Base*, TvxrICE_Candidate* c) {
      Add("candidate " + c->AsString());
    };
    Ice->OnICECandidatePairNominated = [this](void*, TvxrICE_CandidatePair* p) {
      if (OnNominated) OnNominated(p);
      Add("nominated " + p->Local->GetID() + " " + p->Remote->GetID());
    };
    Ice->OnICECandidatePairFailed = [this](void*, TvxrICE_CandidatePair* p,
                                           const std::string& reason) {
      Add("failed " + p->Local->GetID() + " " + p->Remote->GetID() + " " + reason);
    };
    Ice->OnICEReceiveBindingRequest = [this](TvxrICEClient_Base*, TvxrICE_Binding* b,
                                             TvxrSTUN_Message*, bool&) {
      if (b->UseCandidate) SawUseCandidate = true;
    };
    Ice->OnICEException = [this](TvxrICEClient_Base*, const Exception& e) {
      Add("exception " + e.Message);
    };
    Ice->OnICECandidateError = [this](TvxrICEClient_Base*, TvxrICE_Candidate_Error* e) {
      Add("error " + e->Reason);
    };
    Ice->BeginLoad();
    Ice->SetTURNClient(Turn.get());
    Ice->EndLoad();
  }
  ~OurAgent()
  {
    Ice.reset();
    Turn.reset();
  }

  std::string Password() const { return "ourpassword-" + Ufrag + "-0123456789"; }
  std::string SDP() const { return Description(Ufrag, Password()); }
  uint16_t Port() { return Turn->GetUDPClient().GetIdUDPClient().Binding().LocalAddress().Port(); }

  void Add(const std::string& line)
  {
    std::lock_guard lock(Lock_);
    Lines_.push_back(line);
    Changed_.notify_all();
  }
  // Waits until count lines start with prefix.
  bool Wait(const std::string& prefix, size_t count = 1)
  {
    std::unique_lock lock(Lock_);
    return Changed_.wait_for(lock, std::chrono::milliseconds(WaitMs),
                             [&] { return Count(prefix) >= count; });
  }
  std::vector<std::string> Values(const std::string& prefix)
  {
    std::lock_guard lock(Lock_);
    std::vector<std::string> values;
    for (const std::string& l : Lines_) {
      if (l.rfind(prefix + " ", 0) == 0) values.push_back(l.substr(prefix.size() + 1));
    }
    return values;
  }
  std::string Dump()
  {
    std::lock_guard lock(Lock_);
    std::string all;
    for (const std::string& l : Lines_) all += l + "\n";
    return all;
  }

  const std::string Ufrag;
  std::unique_ptr<TvxrTURNClient> Turn;
  std::unique_ptr<TvxrICEClient> Ice;
  std::atomic<bool> SawUseCandidate{false};
  std::function<void(TvxrICE_CandidatePair*)> OnNominated;  // set before checks start

 private:
  size_t Count(const std::string& prefix) const
  {
    return static_cast<size_t>(std::count_if(
        Lines_.begin(), Lines_.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::mutex Lock_;
  std::condition_variable Changed_;
  std::vector<std::string> Lines_;
};

// The aioice agent with what it gathered.
class Aioice {
 public:
  explicit Aioice(std::vector<std::string> options)
  {
    std::vector<std::string> argv = {"/usr/bin/python3", kScript};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string error;
    Started = Peer.Start(argv, &error) && Peer.WaitLine("GATHERED").has_value();
    if (!Started) return;
    Ufrag = Peer.Values("UFRAG").at(0);
    Password = Peer.Values("PWD").at(0);
    Candidates = Peer.Values("CANDIDATE");
  }
  ~Aioice()
  {
    Peer.Send("QUIT");
    Peer.Stop();
  }

  // Hands it our agent's credentials and candidate lines, then starts its checks.
  void Connect(const OurAgent& agent, const std::vector<std::string>& lines)
  {
    Peer.Send("UFRAG " + agent.Ufrag);
    Peer.Send("PWD " + agent.Password());
    for (const std::string& line : lines) Peer.Send("CANDIDATE " + line);
    Peer.Send("CONNECT");
  }
  std::string SDP() const { return Description(Ufrag, Password); }
  std::string Dump()
  {
    std::string all;
    for (const std::string& l : Peer.Lines()) all += l + "\n";
    return all;
  }
  size_t Count(const std::string& prefix)
  {
    const auto lines = Peer.Lines();
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
  }

  testing::LinePeer Peer;
  bool Started = false;
  std::string Ufrag;
  std::string Password;
  std::vector<std::string> Candidates;
};

// The suite's namespace has only loopback; the tests say so themselves too, so that no check
// goes to another address of the machine they may run on.
class IceInteropTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Previous = net::SetLocalAddressProvider([] {
      return std::vector<net::LocalAddress>{{"127.0.0.1", net::IPVersion::IPv4, "lo", true}};
    });
  }
  void TearDown() override { net::SetLocalAddressProvider(Previous); }

  // Our agent's candidate lines once it has count of them.
  static std::vector<std::string> Gathered(OurAgent& agent, size_t count)
  {
    EXPECT_TRUE(agent.Wait("candidate", count)) << agent.Dump();
    return agent.Values("candidate");
  }

  // Our agent learns aioice's description and candidates and starts its checks.
  static void Learn(OurAgent& agent, const Aioice& peer)
  {
    agent.Ice->SetRemoteDescription(sdptAnswer, peer.SDP());
    for (const std::string& line : peer.Candidates) {
      agent.Ice->AddRTCIceCandidate(line);
      agent.Ice->ProcessCandidates();
    }
  }

  static bool WaitRole(OurAgent& agent, TvxrICEControlRole role)
  {
    for (int i = 0; i < WaitMs / 10; ++i) {
      if (agent.Ice->GetICECandidatePairs().GetControlRole() == role) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  net::LocalAddressProvider Previous;
};

TEST_F(IceInteropTest, HostPairIsNominatedAndAioiceConnects)
{
  Aioice peer({});
  ASSERT_TRUE(peer.Started);
  ASSERT_EQ(peer.Candidates.size(), 1u);
  OurAgent agent("ferw", 0);
  agent.Ice->SetLocalDescription(sdptOffer, agent.SDP());
  agent.Ice->GatherCandidates();
  const std::vector<std::string> lines = Gathered(agent, 1);
  peer.Connect(agent, lines);
  Learn(agent, peer);

  ASSERT_TRUE(agent.Wait("nominated")) << agent.Dump();
  ASSERT_TRUE(peer.Peer.WaitLine("CONNECTED")) << agent.Dump();
  const std::vector<std::string> aioiceHost = Words(peer.Candidates[0]);
  const std::string ours = "127.0.0.1:" + std::to_string(agent.Port());
  EXPECT_EQ(agent.Values("nominated").at(0), ours + " 127.0.0.1:" + aioiceHost.at(5));

  // USE-CANDIDATE went out on the wire, from our socket.
  bool useCandidate = false;
  for (const std::string& request : peer.Peer.Values("REQUEST")) {
    const std::vector<std::string> w = Words(request);
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[1] + ":" + w[2], ours);
    EXPECT_EQ(w[4], "controlling");
    useCandidate = useCandidate || w[3] == "1";
  }
  EXPECT_TRUE(useCandidate);
}

TEST_F(IceInteropTest, CandidateLinesBothWays)
{
  Aioice peer({});
  ASSERT_TRUE(peer.Started);
  // aioice's host line, read by us.
  const std::vector<std::string> theirs = Words(peer.Candidates.at(0));
  TvxrICE_Candidate read;
  read.Read(peer.Candidates[0]);
  EXPECT_EQ(read.Foundation, theirs.at(0));
  EXPECT_EQ(read.Component, 1);
  EXPECT_EQ(read.Priority, 2130706431u);
  EXPECT_EQ(read.Address, "127.0.0.1");
  EXPECT_EQ(std::to_string(read.Port), theirs.at(5));
  EXPECT_EQ(read.Type, ictHost);
  // A relayed line in aioice's form (related address and port without "generation").
  read.Read("4ab0e5c3 1 udp 16777215 127.0.0.1 49210 typ relay raddr 127.0.0.1 rport 5000");
  EXPECT_EQ(read.Type, ictRelay);
  EXPECT_EQ(read.RelatedAddress, "127.0.0.1");
  EXPECT_EQ(read.RelatedPort, 5000);

  // Our lines, read by aioice.
  struct Line {
    TvxrICECandidateType Type;
    const char* Address;
    uint16_t Port;
  };
  for (const Line& l :
       {Line{ictHost, "127.0.0.1", 5000}, Line{ictServerReflexive, "203.0.113.7", 40000},
        Line{ictRelay, "198.51.100.9", 61000}}) {
    TvxrICE_Candidate ours;
    ours.Type = l.Type;
    ours.Address = l.Address;
    ours.Port = l.Port;
    ours.Component = 1;
    ours.IceServer = "127.0.0.1:3478";
    ours.RelatedAddress = "203.0.113.7";
    ours.RelatedPort = 40000;
    ours.ComputeFoundation();
    ours.ComputePriority();
    const size_t before = peer.Peer.Lines().size();
    peer.Peer.Send("PARSE " + ours.AsString());
    const auto parsed = peer.Peer.WaitLine("PARSED", before);
    ASSERT_TRUE(parsed) << ours.AsString();
    const std::vector<std::string> w = Words(*parsed);
    ASSERT_EQ(w.size(), 10u);
    EXPECT_EQ(w[1], ours.Foundation);
    EXPECT_EQ(w[2], "1");
    EXPECT_EQ(w[3], "udp");
    EXPECT_EQ(w[4], std::to_string(ours.Priority));
    EXPECT_EQ(w[5], l.Address);
    EXPECT_EQ(w[6], std::to_string(l.Port));
    EXPECT_EQ(w[7], CandidateTypeName(l.Type));
    EXPECT_EQ(w[8], l.Type == ictRelay ? "203.0.113.7" : "-");
    EXPECT_EQ(w[9], l.Type == ictRelay ? "40000" : "-");
  }
}

// aioice controlling with the largest tie-breaker: our first check gets a 487, we switch to the
// controlled role and the checks go on to success.
TEST_F(IceInteropTest, AioiceWinsTheRoleByItsTieBreaker)
{
  Aioice peer({"--controlling", "--tie-breaker", "18446744073709551615"});
  ASSERT_TRUE(peer.Started);
  OurAgent agent("ferw", 0);
  agent.Ice->SetLocalDescription(sdptOffer, agent.SDP());
  agent.Ice->GatherCandidates();
  const std::vector<std::string> lines = Gathered(agent, 1);
  Learn(agent, peer);  // our check goes first
  ASSERT_TRUE(peer.Peer.WaitLine("ERROR-SENT 487")) << agent.Dump();
  ASSERT_TRUE(WaitRole(agent, iccrControlled));

  peer.Connect(agent, lines);
  ASSERT_TRUE(peer.Peer.WaitLine("CONNECTED")) << agent.Dump();
  ASSERT_TRUE(agent.Wait("nominated")) << agent.Dump();
  EXPECT_EQ(peer.Count("ERROR-SENT 487"), 1u);
  EXPECT_EQ(peer.Count("ROLE"), 0u);
  EXPECT_EQ(agent.Ice->GetICECandidatePairs().GetControlRole(), iccrControlled);
  // Its checks reach us as ICE-CONTROLLING, and we answer them as the controlled agent.
  EXPECT_EQ(peer.Count("RESPONSE error"), 0u);
}

// aioice controlling with the smallest tie-breaker: its first check gets our 487, it switches to
// the controlled role, and our nomination completes its connect().
TEST_F(IceInteropTest, OurAgentWinsTheRoleByItsTieBreaker)
{
  Aioice peer({"--controlling", "--tie-breaker", "0"});
  ASSERT_TRUE(peer.Started);
  OurAgent agent("ferw", 0);
  agent.Ice->SetLocalDescription(sdptOffer, agent.SDP());
  agent.Ice->SetRemoteDescription(sdptAnswer, peer.SDP());
  agent.Ice->GatherCandidates();
  const std::vector<std::string> lines = Gathered(agent, 1);
  peer.Connect(agent, lines);  // its check goes first
  ASSERT_TRUE(peer.Peer.WaitLine("ROLE controlled")) << agent.Dump();

  Learn(agent, peer);
  ASSERT_TRUE(agent.Wait("nominated")) << agent.Dump();
  ASSERT_TRUE(peer.Peer.WaitLine("CONNECTED")) << agent.Dump();
  size_t conflicts = 0;
  for (const std::string& response : peer.Peer.Values("RESPONSE")) {
    const std::vector<std::string> w = Words(response);
    if (w.at(0) == "error") {
      EXPECT_EQ(w.at(6), "487");
      ++conflicts;
    }
  }
  EXPECT_EQ(conflicts, 1u);
  EXPECT_EQ(peer.Count("ROLE"), 1u);
  EXPECT_EQ(peer.Count("ERROR-SENT"), 0u);
  EXPECT_EQ(agent.Ice->GetICECandidatePairs().GetControlRole(), iccrControlling);
}

// aioice, relay-only, checks our relayed address through coturn: our answer goes back through
// the relay, once per request, with aioice's relayed address as the mapped address.
TEST_F(IceInteropTest, RelayedCheckIsAnsweredThroughTheRelay)
{
  testing::CoturnServer coturn;
  std::string error;
  ASSERT_TRUE(coturn.Start(&error)) << error << coturn.Log();
  const std::string server =
      std::string(testing::CoturnServer::Host) + ":" + std::to_string(coturn.Port());
  Aioice peer({"--controlling", "--tie-breaker", "18446744073709551615", "--turn", server, "--user",
               testing::CoturnServer::Username, "--password", testing::CoturnServer::Password,
               "--relay-only"});
  ASSERT_TRUE(peer.Started);
  ASSERT_EQ(peer.Candidates.size(), 1u);
  const std::vector<std::string> theirs = Words(peer.Candidates[0]);
  ASSERT_EQ(theirs.at(7), "relay");

  OurAgent agent("ferw", coturn.Port());
  agent.Ice->SetLocalDescription(sdptOffer, agent.SDP());
  agent.Ice->SetRemoteDescription(sdptAnswer, peer.SDP());
  agent.Ice->GatherCandidates();
  ASSERT_TRUE(agent.Wait("candidate", 3)) << agent.Dump() << coturn.Log();
  std::string relayLine;
  for (const std::string& line : agent.Values("candidate")) {
    if (line.find(" typ relay ") != std::string::npos) relayLine = line;
  }
  ASSERT_FALSE(relayLine.empty()) << agent.Dump();
  const std::vector<std::string> ours = Words(relayLine);

  // Its relayed address gets a permission on our allocation; we send no checks of our own.
  agent.Ice->AddRTCIceCandidate(peer.Candidates[0]);
  ASSERT_TRUE(agent.Wait("permission")) << agent.Dump();
  peer.Connect(agent, {relayLine});
  ASSERT_TRUE(peer.Peer.WaitLine("CONNECTED")) << agent.Dump() << peer.Dump();

  // Every answer carries the address its check came from and comes once per request.
  std::map<std::string, std::string> from;  // transaction → sender
  std::map<std::string, int> sent;
  for (const std::string& s : peer.Peer.Values("SENT")) {
    const std::vector<std::string> w = Words(s);
    from[w.at(0)] = w.at(3) + ":" + w.at(4);
    ++sent[w.at(0)];
  }
  const std::string theirRelay = theirs.at(4) + ":" + theirs.at(5);
  size_t answers = 0;
  bool relayToRelay = false;
  for (const std::string& response : peer.Peer.Values("RESPONSE")) {
    const std::vector<std::string> w = Words(response);
    if (w.at(2) != ours.at(4) || w.at(3) != ours.at(5)) continue;  // not from our relay
    ++answers;
    EXPECT_EQ(w.at(0), "success");
    EXPECT_EQ(w.at(4) + ":" + w.at(5), from[w.at(1)]) << peer.Dump();
    relayToRelay = relayToRelay || from[w.at(1)] == theirRelay;
    int responses = 0;
    for (const std::string& other : peer.Peer.Values("RESPONSE")) {
      if (Words(other).at(1) == w.at(1)) ++responses;
    }
    EXPECT_EQ(responses, sent[w.at(1)]) << "one answer per request\n" << peer.Dump();
  }
  EXPECT_TRUE(relayToRelay) << peer.Dump();
  EXPECT_GE(answers, 1u);
  EXPECT_EQ(agent.Ice->GetICECandidatePairs().GetControlRole(), iccrControlled);
}

// Two of our agents through coturn, as two programs on one machine would run them.
// Gathering again while the allocation is held offers the same relayed address again; the
// server is not asked for a second allocation on the same socket, which it would refuse.
TEST_F(IceInteropTest, GatheringAgainOffersTheHeldRelayedAddress)
{
  testing::CoturnServer coturn;
  std::string error;
  ASSERT_TRUE(coturn.Start(&error)) << error << coturn.Log();
  OurAgent agent("agn1", coturn.Port());
  std::atomic<int> allocates{0};
  agent.Turn->OnSTUNBeforeSend = [&](TvxrSTUNClient_Base*, TvxrSTUN_Message* m) {
    if (m->Header.MessageType_Method == stmmAllocate) ++allocates;
  };
  const auto relays = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : agent.Values("candidate")) {
      if (line.find(" typ relay ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };

  agent.Ice->GatherCandidates();
  Gathered(agent, 3);
  ASSERT_EQ(relays().size(), 1u) << agent.Dump();
  const int sent = allocates.load();
  EXPECT_EQ(sent, 2);  // the unsigned attempt and the signed retry

  agent.Ice->GatherCandidates();
  EXPECT_EQ(allocates.load(), sent);
  Gathered(agent, 6);
  const std::vector<std::string> again = relays();
  ASSERT_EQ(again.size(), 2u) << agent.Dump();
  EXPECT_EQ(again[0], again[1]);
  EXPECT_TRUE(agent.Values("error").empty()) << agent.Dump();
}

TEST_F(IceInteropTest, TwoOfOurAgentsNominate)
{
  testing::CoturnServer coturn;
  std::string error;
  ASSERT_TRUE(coturn.Start(&error)) << error << coturn.Log();
  OurAgent caller("call", coturn.Port());
  OurAgent callee("cale", coturn.Port());
  // A pair is reported nominated only after the other agent saw its USE-CANDIDATE check.
  std::atomic<int> early{0};
  caller.OnNominated = [&](TvxrICE_CandidatePair*) {
    if (!callee.SawUseCandidate) ++early;
  };
  callee.OnNominated = [&](TvxrICE_CandidatePair*) {
    if (!caller.SawUseCandidate) ++early;
  };

  caller.Ice->GatherCandidates();
  callee.Ice->GatherCandidates();
  caller.Ice->SetLocalDescription(sdptOffer, caller.SDP());
  callee.Ice->SetLocalDescription(sdptAnswer, callee.SDP());
  caller.Ice->SetRemoteDescription(sdptAnswer, callee.SDP());
  callee.Ice->SetRemoteDescription(sdptOffer, caller.SDP());
  const std::vector<std::string> callerLines = Gathered(caller, 3);
  const std::vector<std::string> calleeLines = Gathered(callee, 3);
  for (size_t i = 0; i < 3; ++i) {
    caller.Ice->AddRTCIceCandidate(calleeLines[i]);
    caller.Ice->ProcessCandidates();
    callee.Ice->AddRTCIceCandidate(callerLines[i]);
    callee.Ice->ProcessCandidates();
  }
  ASSERT_TRUE(caller.Wait("nominated")) << caller.Dump();
  ASSERT_TRUE(callee.Wait("nominated")) << callee.Dump();
  EXPECT_EQ(early, 0);
  // The roles were settled: one controlling, one controlled.
  EXPECT_NE(caller.Ice->GetICECandidatePairs().GetControlRole(),
            callee.Ice->GetICECandidatePairs().GetControlRole());
  for (OurAgent* agent : {&caller, &callee}) {
    const std::string host = "127.0.0.1:" + std::to_string(agent->Port());
    const std::vector<std::string> nominated = agent->Values("nominated");
    EXPECT_TRUE(std::any_of(nominated.begin(), nominated.end(), [&](const std::string& n) {
      return n.rfind(host + " ", 0) == 0;
    })) << agent->Dump();
  }
  // The checks of each relayed candidate went through coturn and came back through it: a pair
  // of it is nominated too, and no answer took another way.
  for (OurAgent* agent : {&caller, &callee}) {
    std::string relayed;
    for (const std::string& line : agent->Values("candidate")) {
      const std::vector<std::string> w = Words(line);
      if (w.size() > 7 && w[7] == "relay") relayed = w[4] + ":" + w[5];
    }
    ASSERT_FALSE(relayed.empty()) << agent->Dump();
    EXPECT_TRUE(agent->Wait("nominated " + relayed + " ")) << agent->Dump();
    for (const std::string& failure : agent->Values("failed")) {
      EXPECT_EQ(failure.find(texts::ICENonSymmetricTransportAddress), std::string::npos)
          << agent->Dump();
    }
  }
}

}  // namespace
}  // namespace ferrowire
