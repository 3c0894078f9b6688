// Candidates, candidate lines and session descriptions; the candidate-pair store (pairing,
// order, pruning, response matching, role conflicts, rebuilds) and the check scheduler.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrP2P_ICE_Classes.h"
#include "lib/p2p/vxrUDP_Classes.h"
#include "tests/p2p/IceTestSupport.h"

namespace ferrowire {
namespace {

using icetest::Candidate;
using icetest::Received;

// ---------------------------------------------------------------------------------------------
// Candidate lines

struct ReadCase {
  // One candidate line and the fields Read must leave; RelatedAddress and RelatedPort stay empty
  // and 0 when the line has no raddr.
  const char* Line;
  std::string Foundation;
  int32_t Component;
  uint32_t Priority;
  std::string Address;
  uint16_t Port;
  TvxrICECandidateType Type;
  std::string RelatedAddress;
  uint16_t RelatedPort;
};

TEST(ICECandidateTest, ReadsCandidateLines)
{
  // The cases show that Read accepts an optional "candidate:" prefix, leading and trailing blanks,
  // tabs and CR LF as separators, and a quoted foundation in which a doubled quote stands for one
  // quote. The related address is read only when token 8 (after foundation, component, transport,
  // priority, address, port, "typ" and type) is "raddr". An empty line leaves every field at its
  // default.
  const std::vector<ReadCase> cases = {
      {"candidate:1 1 UDP 2130706431 10.0.0.1 5000 typ host", "1", 1, 2130706431, "10.0.0.1", 5000,
       ictHost, "", 0},
      {"1 1 UDP 2130706431 10.0.0.1 5000 typ host", "1", 1, 2130706431, "10.0.0.1", 5000, ictHost,
       "", 0},
      {"5 1 udp 16777215 198.51.100.9 61000 typ relay raddr 203.0.113.7 rport 40000 generation 0",
       "5", 1, 16777215, "198.51.100.9", 61000, ictRelay, "203.0.113.7", 40000},
      // The related address is read whatever the type.
      {"2 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 192.168.1.20 rport 5000", "2", 1,
       1694498815, "203.0.113.7", 40000, ictServerReflexive, "192.168.1.20", 5000},
      // Reading ends at a token 8 that is not "raddr".
      {"3 1 udp 2130706431 10.0.0.2 5001 typ host generation 0 raddr 1.2.3.4", "3", 1, 2130706431,
       "10.0.0.2", 5001, ictHost, "", 0},
      // Names are exact: anything outside the table is host.
      {"4 1 udp 1 10.0.0.3 5002 typ HOST", "4", 1, 1, "10.0.0.3", 5002, ictHost, "", 0},
      {"4 1 udp 1 10.0.0.3 5002 typ prflx", "4", 1, 1, "10.0.0.3", 5002, ictPeerReflexive, "", 0},
      {"  candidate:9\t2 udp 7 fe80::1 6000\r\ntyp srflx  ", "9", 2, 7, "fe80::1", 6000,
       ictServerReflexive, "", 0},
      // A name is kept as written: it is never looked up.
      {"6 1 udp 5 peer.invalid 7000 typ host", "6", 1, 5, "peer.invalid", 7000, ictHost, "", 0},
      {"\"a \"\"b\"\"\" 1 udp 5 10.0.0.4 7001 typ host", "a \"b\"", 1, 5, "10.0.0.4", 7001, ictHost,
       "", 0},
      {"", "", 0, 0, "", 0, ictHost, "", 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.Line);
    TvxrICE_Candidate candidate;
    candidate.Read(c.Line);
    EXPECT_EQ(candidate.Foundation, c.Foundation);
    EXPECT_EQ(candidate.Component, c.Component);
    EXPECT_EQ(candidate.Priority, c.Priority);
    EXPECT_EQ(candidate.Address, c.Address);
    EXPECT_EQ(candidate.Port, c.Port);
    EXPECT_EQ(candidate.Type, c.Type);
    EXPECT_EQ(candidate.RelatedAddress, c.RelatedAddress);
    EXPECT_EQ(candidate.RelatedPort, c.RelatedPort);
    // Read never sets LocalRemote, so it stays at its default iclrLocal.
    EXPECT_EQ(candidate.LocalRemote, iclrLocal);
  }
}

TEST(ICECandidateTest, UnreadableNumbersRaiseAndKeepWhatWasRead)
{
  // Each line has one bad number after the foundation: a component that is not a number, a
  // priority of 2^31 that is past the int32 range, a port that is not a number, or an rport of
  // "-x".
  const std::vector<const char*> lines = {
      "7 x udp 1 10.0.0.1 5000 typ host",
      "7 1 udp 2147483648 10.0.0.1 5000 typ host",
      "7 1 udp 1 10.0.0.1 port typ host",
      "7 1 udp 1 10.0.0.1 5000 typ relay raddr 10.0.0.2 rport -x",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    TvxrICE_Candidate candidate;
    // Read raises rtl::ConversionError at the bad token but keeps the fields read before it, which
    // is why Foundation is still "7".
    EXPECT_THROW(candidate.Read(line), rtl::ConversionError);
    EXPECT_EQ(candidate.Foundation, "7");
  }
  TvxrICE_Candidate candidate;
  // Here the port token fails, yet the Address read just before it is kept.
  EXPECT_THROW(candidate.Read("7 1 udp 1 10.0.0.1 70000x typ host"), rtl::ConversionError);
  EXPECT_EQ(candidate.Address, "10.0.0.1");
}

TEST(ICECandidateTest, PrioritiesFoundationsAndLines)
{
  struct Case {
    TvxrICECandidateType Type;
    uint32_t Priority;
  };
  // These are the ICE priorities for component 1: type preference times 2^24, plus local
  // preference 65535 times 2^8, plus 256 minus the component. For a host candidate that is
  // 126·16777216 + 16776960 + 255 = 2130706431, and for a relay with preference 0 it is 16777215.
  for (const Case& c : std::vector<Case>{{ictHost, 2130706431},
                                         {ictPeerReflexive, 1862270975},
                                         {ictServerReflexive, 1694498815},
                                         {ictRelay, 16777215}}) {
    TvxrICE_Candidate candidate;
    candidate.Type = c.Type;
    candidate.Component = 1;
    candidate.ComputePriority();
    EXPECT_EQ(candidate.Priority, c.Priority) << int{c.Type};
  }

  TvxrICE_Candidate host;
  host.Address = "192.168.1.20";
  host.ComputeFoundation();
  // The expected foundations are exact outputs of ComputeFoundation for these inputs, so any
  // change to how it is derived changes them.
  EXPECT_EQ(host.Foundation, "2636");
  TvxrICE_Candidate reflexive;
  reflexive.Type = ictServerReflexive;
  reflexive.Address = "203.0.113.7";
  reflexive.IceServer = "198.51.100.1:3478";
  reflexive.ComputeFoundation();
  EXPECT_EQ(reflexive.Foundation, "5661");
  // Two host addresses: one priority, two foundations.
  auto a = Candidate(iclrLocal, ictHost, "192.168.1.20", 5000);
  auto b = Candidate(iclrLocal, ictHost, "10.0.0.5", 5000);
  // Priority depends only on type and component, while the foundation differs between the two
  // addresses.
  EXPECT_EQ(a->Priority, b->Priority);
  EXPECT_NE(a->Foundation, b->Foundation);

  TvxrICE_Candidate relay;
  relay.Foundation = "5";
  relay.Component = 1;
  relay.Priority = 16777215;
  relay.Address = "198.51.100.9";
  relay.Port = 61000;
  relay.Type = ictRelay;
  relay.RelatedAddress = "203.0.113.7";
  relay.RelatedPort = 40000;
  // AsString writes the transport in lowercase, adds raddr and rport for a relay, and ends the
  // line with "generation 0".
  EXPECT_EQ(relay.AsString(),
            "5 1 udp 16777215 198.51.100.9 61000 typ relay raddr 203.0.113.7 rport 40000 "
            "generation 0");
  TvxrICE_Candidate read;
  // Reading the written line back and writing it again gives the same text.
  read.Read(relay.AsString());
  EXPECT_EQ(read.AsString(), relay.AsString());
  relay.Type = ictServerReflexive;  // related address set, but not written
  // A reflexive candidate's related address is not written, although Read accepts raddr for any
  // type.
  EXPECT_EQ(relay.AsString(), "5 1 udp 16777215 198.51.100.9 61000 typ srflx generation 0");
  EXPECT_EQ(relay.GetID(), "198.51.100.9:61000");
}

// ---------------------------------------------------------------------------------------------
// Session descriptions

TEST(ICESessionDescriptionTest, ReadsTheICEValues)
{
  const std::string lines[] = {"v=0",
                               "a=ice-ufrag:ziW1",
                               "a=ice-pwd:Tk8eLvRa3mQz/Hw5NcYb7uJd",
                               "a=ice-options:trickle",
                               "a=fingerprint:sha-256 2E:C1",
                               "a=setup:actpass"};
  std::string escaped;
  std::string real;
  for (const std::string& line : lines) {
    // The escaped form uses the two-character texts backslash-r and backslash-n. SetSDP must find
    // the values when lines are split by those texts, by real CR LF, or by a bare LF, and GetSDP
    // must return the text unchanged.
    escaped += line + "\\r\\n";
    real += line + "\r\n";
  }
  for (const std::string& sdp : {escaped, real, ReplaceAll(real, "\r\n", "\n")}) {
    TvxrICE_RTCSessionDescription d;
    d.SetSDP(sdp);
    EXPECT_EQ(d.GetICE_Ufrag(), "ziW1");
    EXPECT_EQ(d.GetICE_Password(), "Tk8eLvRa3mQz/Hw5NcYb7uJd");
    EXPECT_EQ(d.GetICE_Options(), "trickle");
    EXPECT_EQ(d.GetFingerprint(), "sha-256 2E:C1");
    EXPECT_EQ(d.GetSDP(), sdp);
  }
  TvxrICE_RTCSessionDescription d;
  // The second ufrag line replaces the first and keeps its trailing blank; "A=ice-pwd" does not
  // match the lowercase prefix.
  d.SetSDP("a=ice-ufrag:one\na=ice-ufrag:two \nA=ice-pwd:x");
  EXPECT_EQ(d.GetICE_Ufrag(), "two ");  // the last line wins, untrimmed
  EXPECT_EQ(d.GetICE_Password(), "");   // prefixes are case-sensitive
  d.SetSDP("v=0");
  // Each SetSDP starts from empty values, so a text without ICE lines clears the earlier ones.
  EXPECT_EQ(d.GetICE_Ufrag(), "");  // a new text replaces every value
}

// ---------------------------------------------------------------------------------------------
// The store

TEST(ICECandidatePairTest, PairPriority)
{
  auto host = Candidate(iclrLocal, ictHost, "10.0.0.1", 1);
  auto reflexive = Candidate(iclrRemote, ictServerReflexive, "10.0.0.2", 2);
  // The pair priority is 2^32·min(G,D) + 2·max(G,D) + (G>D ? 1 : 0), where G is the controlling
  // side's candidate. Controlling gives G = 2130706431 (host) and D = 1694498815 (srflx), so
  // 1694498815·2^32 + 4261412862 + 1 = 7277816997797167103.
  TvxrICE_CandidatePair pair(host, reflexive);
  pair.ControlRole = iccrControlling;
  EXPECT_EQ(pair.GetPriority(), 7277816997797167103ull);
  TvxrICE_CandidatePair reverse(reflexive, host);
  // With no role the remote candidate is treated as the controlling side's, so the reversed pair
  // gets the same G and D and the same value.
  reverse.ControlRole = iccrNone;  // the remote candidate is the controlling one's
  EXPECT_EQ(reverse.GetPriority(), 7277816997797167103ull);
  pair.ControlRole = iccrControlled;
  // Controlled makes G the reflexive priority, which is smaller than D, so the last term drops to
  // 0.
  EXPECT_EQ(pair.GetPriority(), 7277816997797167102ull);
}

// The pairs of a rebuilt check list as "local|remote" texts.
std::vector<std::string> PairTexts(TvxrICE_CandidatePairs& store)
{
  std::vector<std::string> out;
  // Each call rebuilds the check list with CreateCheckList before taking its snapshot.
  for (const auto& pair : store.CreateCheckList()->Snapshot()) {
    out.push_back(pair->Local->GetID() + "|" + pair->Remote->GetID());
  }
  return out;
}

TEST(ICECandidatePairsTest, PairsOrdersAndPrunes)
{
  using Texts = std::vector<std::string>;
  struct Case {
    const char* Name;
    std::vector<TvxrICE_CandidatePtr> Candidates;
    Texts Pairs;  // in check-list order; empty: compared as a set of one
  };
  // The cases show pruning by base and by duplicate remote address, host locals ordered before
  // relayed ones, and that a remote host name gets no pair while an IPv4-mapped IPv6 literal pairs
  // with an IPv4 local.
  const std::vector<Case> cases = {
      {"no remote candidates", {Candidate(iclrLocal, ictHost, "10.0.0.1", 5000)}, {}},
      {"no local candidates", {Candidate(iclrRemote, ictHost, "10.0.0.9", 6000)}, {}},
      {"one to one",
       {Candidate(iclrLocal, ictHost, "10.0.0.1", 5000),
        Candidate(iclrRemote, ictHost, "10.0.0.9", 6000)},
       {"10.0.0.1:5000|10.0.0.9:6000"}},
      // Pairs of equal priority between different addresses are all checked.
      {"two remote host addresses",
       {Candidate(iclrLocal, ictHost, "10.0.0.1", 5000),
        Candidate(iclrRemote, ictHost, "10.0.0.9", 6000),
        Candidate(iclrRemote, ictHost, "192.168.7.9", 6000)},
       {"10.0.0.1:5000|10.0.0.9:6000", "10.0.0.1:5000|192.168.7.9:6000"}},
      {"two local host addresses",
       {Candidate(iclrLocal, ictHost, "10.0.0.1", 5000),
        Candidate(iclrLocal, ictHost, "192.168.1.1", 5000),
        Candidate(iclrRemote, ictHost, "10.0.0.9", 6000)},
       {"10.0.0.1:5000|10.0.0.9:6000", "192.168.1.1:5000|10.0.0.9:6000"}},
      // A reflexive candidate's base is the host candidate; the same remote address given twice
      // is one remote candidate: one pair remains of four.
      {"reflexive equal to host on both sides",
       {Candidate(iclrLocal, ictHost, "127.0.0.1", 5000),
        Candidate(iclrLocal, ictServerReflexive, "127.0.0.1", 5000),
        Candidate(iclrRemote, ictHost, "127.0.0.1", 6000),
        Candidate(iclrRemote, ictServerReflexive, "127.0.0.1", 6000)},
       {"127.0.0.1:5000|127.0.0.1:6000"}},
      {"relayed and host locals, highest priority first",
       {Candidate(iclrLocal, ictRelay, "127.0.0.1", 49200),
        Candidate(iclrLocal, ictHost, "127.0.0.1", 5000),
        Candidate(iclrRemote, ictServerReflexive, "203.0.113.9", 6000),
        Candidate(iclrRemote, ictHost, "10.0.0.9", 6000)},
       {"127.0.0.1:5000|10.0.0.9:6000", "127.0.0.1:5000|203.0.113.9:6000",
        "127.0.0.1:49200|10.0.0.9:6000", "127.0.0.1:49200|203.0.113.9:6000"}},
      {"a remote name is never checked",
       {Candidate(iclrLocal, ictHost, "10.0.0.1", 5000),
        Candidate(iclrRemote, ictHost, "peer.invalid", 6000),
        Candidate(iclrRemote, ictHost, "::ffff:10.0.0.9", 6000)},
       {"10.0.0.1:5000|::ffff:10.0.0.9:6000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxrICE_CandidatePairs store;
    for (const auto& candidate : c.Candidates) store.AddCandidate(candidate);
    // Adding the same pointer again is ignored, so the expected pairs are unchanged.
    store.AddCandidate(c.Candidates.front());  // the same object is not added twice
    const Texts pairs = PairTexts(store);
    // Two pairs of equal priority have no fixed order, so only in that case are they compared as a
    // set.
    if (c.Pairs.size() == 2 && pairs.size() == 2 &&
        store.GetCheckList()->GetItem(0)->Priority == store.GetCheckList()->GetItem(1)->Priority) {
      EXPECT_EQ(std::set<std::string>(pairs.begin(), pairs.end()),
                std::set<std::string>(c.Pairs.begin(), c.Pairs.end()));
    } else {
      EXPECT_EQ(pairs, c.Pairs);
    }
    const auto list = store.GetCheckList()->Snapshot();
    for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1]->Priority, list[i]->Priority);
    // Every rebuilt list must be in non-increasing priority, and every new pair starts frozen.
    for (const auto& pair : list) EXPECT_EQ(pair->State, iccpsFrozen);
  }
}

TEST(ICECandidatePairsTest, CapsTheCheckList)
{
  TvxrICE_CandidatePairs store;
  for (int i = 0; i < 10; ++i) {
    // 10 locals times 15 remotes gives 150 pairs. The remote priorities 1000000+i are all below
    // the host priority, so each remote sets the high part of its 10 pairs.
    store.AddCandidate(Candidate(iclrLocal, ictHost, "10.0.0." + std::to_string(i + 1), 5000));
  }
  for (int i = 0; i < 15; ++i) {
    store.AddCandidate(Candidate(iclrRemote, ictHost, "10.1.0." + std::to_string(i + 1), 6000,
                                 1000000 + static_cast<uint32_t>(i)));
  }
  store.MaxCandidatePairs = 1000;
  const auto all = store.CreateCheckList()->Snapshot();
  ASSERT_EQ(all.size(), 150u);
  // MaxCandidatePairs is read when the list is built, so changing it takes effect on the next
  // CreateCheckList.
  store.MaxCandidatePairs = 100;
  const auto capped = store.CreateCheckList()->Snapshot();
  ASSERT_EQ(capped.size(), 100u);
  // The survivors are the 100 of highest priority.
  EXPECT_EQ(capped.back()->Priority, all[99]->Priority);
  EXPECT_GT(capped.back()->Priority, all[100]->Priority);
}

TEST(ICECandidatePairsTest, RebuildSetsControllingAndKeepsOnlyWhatWasDecided)
{
  TvxrICE_CandidatePairs store;
  store.AddCandidate(Candidate(iclrLocal, ictHost, "10.0.0.1", 5000));
  store.AddCandidate(Candidate(iclrRemote, ictHost, "10.0.0.9", 6000));
  store.SetControlRole(iccrControlled);
  EXPECT_FALSE(store.GetRoleSettled());
  // A rebuild replaces a role that was only set, not settled, with controlling.
  store.CreateCheckList();
  EXPECT_EQ(store.GetControlRole(), iccrControlling);
  // A role settled by a conflict stays.
  store.SettleControlRole(iccrControlled);
  store.CreateCheckList();
  EXPECT_EQ(store.GetControlRole(), iccrControlled);
  // Clear drops the settled flag along with the candidates and the check list.
  store.Clear();
  EXPECT_FALSE(store.GetRoleSettled());
  EXPECT_EQ(store.GetLocalCandidates().Count(), 0);
  EXPECT_EQ(store.GetCheckList()->Count(), 0);
}

// A store with one host pair 127.0.0.1:5000 → 127.0.0.1:6000 whose check is in flight, and the
// socket the answer comes in on.
class ICECandidatePairsResponseTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Local = Candidate(iclrLocal, ictHost, "127.0.0.1", 5000);
    Remote = Candidate(iclrRemote, ictHost, "127.0.0.1", 6000);
    Store.AddCandidate(Local);
    Store.AddCandidate(Remote);
    // The handlers record each event as text so the tests can compare the full sequence.
    Store.OnCandidatePairNominated = [this](void*, TvxrICE_CandidatePair* p) {
      Events.push_back("nominated " + p->Local->GetID());
    };
    Store.OnCandidatePairFailed = [this](void*, TvxrICE_CandidatePair* p, const std::string& r) {
      Events.push_back("failed " + p->Local->GetID() + " " + r);
    };
    Pair = Store.CreateCheckList()->GetItem(0);
    ASSERT_TRUE(Pair);
    Socket.SetIP("127.0.0.1");
    Socket.SetPort(6000);
    Socket.SetLocalIP("0.0.0.0");
    Socket.SetLocalPort(5000);
  }

  // What the agent does when it sends a check.
  void Check(const std::string& id, bool useCandidate = false)
  {
    Pair->UseCandidate = useCandidate;
    // CheckRole records the role the check was sent with, which the 487 handling compares with the
    // current role. AddCheckTransaction registers id so that ProcessSTUNResponse knows the answer
    // belongs to a check.
    Pair->CheckRole = Store.GetControlRole();
    Pair->SetID(id);
    Pair->State = iccpsInProgress;
    Store.AddCheckTransaction(id);
  }

  std::unique_ptr<TvxrSTUN_Message> Success(const std::string& id, const std::string& mappedIP,
                                            uint16_t mappedPort)
  {
    // The mapped address is given as if already unmasked, and the integrity is marked valid as the
    // reader would leave it; a mapped address equal to the local candidate keeps the checked pair
    // itself valid.
    auto m = Received(stmcResponseSuccess, id);
    auto* mapped = m->Attributes.Add<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    mapped->Family = 1;
    mapped->Address = mappedIP;
    mapped->Port = mappedPort;
    m->MessageIntegrity = stisMessageIntegrityValid;
    return m;
  }

  std::unique_ptr<TvxrSTUN_Message> RoleConflict(const std::string& id, bool signedByPeer)
  {
    auto m = Received(stmcResponseError, id);
    auto* code = m->Attributes.Add<TvxrSTUN_Attribute_ERROR_CODE>();
    code->Code = 487;
    code->Reason = "Role Conflict";
    // Only a 487 marked as signed by the peer changes the role; stisNone makes it an ordinary
    // failure.
    m->MessageIntegrity = signedByPeer ? stisMessageIntegrityValid : stisNone;
    return m;
  }

  TvxrICE_CandidatePairs Store;
  TvxrICE_CandidatePtr Local;
  TvxrICE_CandidatePtr Remote;
  TvxrICE_CandidatePairPtr Pair;
  TvxrUDPSocket Socket;
  std::vector<std::string> Events;
};

TEST_F(ICECandidatePairsResponseTest, SuccessMakesValidAndOnlyAUseCandidateCheckNominates)
{
  Check("first");
  // A true return means the transaction belonged to a check. A success makes the pair succeeded
  // and valid, puts it in the valid list and queues a triggered check, but nominates nothing.
  EXPECT_TRUE(Store.ProcessSTUNResponse(&Socket, *Success("first", "127.0.0.1", 5000), ""));
  EXPECT_EQ(Pair->State, iccpsSucceeded);
  EXPECT_TRUE(Pair->ValidPair);
  EXPECT_FALSE(Pair->Nominated);
  EXPECT_TRUE(Store.HasTriggeredChecks());
  EXPECT_EQ(Store.GetCheckList()->GetValidList().GetItem(0), Pair);
  EXPECT_TRUE(Events.empty());

  // A success of a check without USE-CANDIDATE on a valid pair nominates nothing.
  Check("second", false);
  EXPECT_TRUE(Store.ProcessSTUNResponse(&Socket, *Success("second", "127.0.0.1", 5000), ""));
  EXPECT_FALSE(Pair->Nominated);
  EXPECT_TRUE(Events.empty());

  Check("third", true);
  // Only a success answering a check sent with USE-CANDIDATE sets Nominated and raises the event,
  // once.
  EXPECT_TRUE(Store.ProcessSTUNResponse(&Socket, *Success("third", "127.0.0.1", 5000), ""));
  EXPECT_TRUE(Pair->Nominated);
  EXPECT_EQ(Events, std::vector<std::string>{"nominated 127.0.0.1:5000"});

  // A pair that is valid or nominated survives a rebuild with its state.
  Store.AddCandidate(Candidate(iclrRemote, ictHost, "10.0.0.9", 6000));
  const auto rebuilt = Store.CreateCheckList()->Snapshot();
  ASSERT_EQ(rebuilt.size(), 2u);
  // The rebuild keeps the same pair object, found by pointer, together with its Nominated flag.
  EXPECT_TRUE(std::find(rebuilt.begin(), rebuilt.end(), Pair) != rebuilt.end());
  EXPECT_TRUE(Pair->Nominated);
}

TEST_F(ICECandidatePairsResponseTest, ResponsesThatFailThePair)
{
  struct Case {
    const char* Name;
    std::function<bool()> Process;
    std::string Event;
  };
  TvxrUDPSocket otherPort;
  otherPort.SetIP("127.0.0.1");
  otherPort.SetPort(6001);
  otherPort.SetLocalIP("0.0.0.0");
  otherPort.SetLocalPort(5000);
  // Each case sends a check with the same id "t" again and expects the pair failed, one event
  // carrying the reason, and the role left controlling. The reasons come from a remote port that
  // differs from the pair's, from the reason text given, and from a retransmission timeout.
  const std::vector<Case> cases = {
      {"answer from another port",
       [&] { return Store.ProcessSTUNResponse(&otherPort, *Success("t", "127.0.0.1", 5000), ""); },
       "failed 127.0.0.1:5000 Non-Symmetric Transport Address"},
      {"error response",
       [&] {
         auto m = Received(stmcResponseError, "t");
         return Store.ProcessSTUNResponse(&Socket, *m, "Unauthorized");
       },
       "failed 127.0.0.1:5000 Unauthorized"},
      {"487 without integrity",
       [&] {
         return Store.ProcessSTUNResponse(&Socket, *RoleConflict("t", false), "Role Conflict");
       },
       "failed 127.0.0.1:5000 Role Conflict"},
      {"time-out",
       [&] {
         TvxrSTUN_Message request;
         request.Header.MagicCookie = STUNMagicCookie;
         request.Header.MessageType_Method = stmmBinding;
         NewTransactionId("t", request.Header.TransactionId);
         // The timeout gets the written request and its destination; the pair is found by the
         // transaction id inside the request.
         Store.RetransmissionTimeout(request.Write(), "127.0.0.1", 6000);
         return true;
       },
       "failed 127.0.0.1:5000 Retransmission Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Events.clear();
    Check("t");
    EXPECT_TRUE(c.Process());
    EXPECT_EQ(Pair->State, iccpsFailed);
    EXPECT_EQ(Events, std::vector<std::string>{c.Event});
    EXPECT_EQ(Store.GetControlRole(), iccrControlling);
  }
  // With no role a 487 is an ordinary failure.
  Events.clear();
  Store.SetControlRole(iccrNone);
  Check("u");
  // Without a role, even a signed 487 only fails the pair.
  EXPECT_TRUE(Store.ProcessSTUNResponse(&Socket, *RoleConflict("u", true), "Role Conflict"));
  EXPECT_EQ(Events, std::vector<std::string>{"failed 127.0.0.1:5000 Role Conflict"});
}

TEST_F(ICECandidatePairsResponseTest, RoleConflictResponseSwitchesRoleAndRetries)
{
  const TBytes tieBreaker = Store.GetTieBreaker();
  Check("c");
  // A signed 487 to a check sent as controlling switches the store and the pair to controlled and
  // draws a new tie-breaker. The pair goes back to waiting at the head of the triggered checks,
  // and no failure is reported.
  EXPECT_TRUE(Store.ProcessSTUNResponse(&Socket, *RoleConflict("c", true), "Role Conflict"));
  EXPECT_TRUE(Events.empty());
  EXPECT_EQ(Store.GetControlRole(), iccrControlled);
  EXPECT_EQ(Pair->ControlRole, iccrControlled);
  EXPECT_EQ(Pair->State, iccpsWaiting);
  EXPECT_EQ(Store.GetCheckList()->GetTriggeredChecks().GetItem(0), Pair);
  EXPECT_NE(Store.GetTieBreaker(), tieBreaker);
  // The role stays over a rebuild; the pair waiting for its retry stays in the queue only while
  // it is in the list.
  Store.CreateCheckList();
  EXPECT_EQ(Store.GetControlRole(), iccrControlled);
  EXPECT_EQ(Store.GetCheckList()->GetTriggeredChecks().Count(), 0);
}

// Both agents start controlling. The one with the smaller tie-breaker becomes controlled on the
// other's check, and only then hears the 487 answer to its own earlier check: it stays
// controlled, where switching back would leave both controlling.
TEST_F(ICECandidatePairsResponseTest, RoleConflictAnswerToARoleAlreadyLeftSwitchesNothing)
{
  Check("as-ctrl");
  // The check went out as controlling, and then the role was settled to controlled, as a conflict
  // on the peer's check would do.
  Store.SettleControlRole(iccrControlled);
  const TBytes tieBreaker = Store.GetTieBreaker();
  // The answer's CheckRole no longer matches the current role, so neither the role nor the
  // tie-breaker changes, yet the pair is still queued for a retry.
  EXPECT_TRUE(Store.ProcessSTUNResponse(&Socket, *RoleConflict("as-ctrl", true), "Role Conflict"));
  EXPECT_TRUE(Events.empty());
  EXPECT_EQ(Store.GetControlRole(), iccrControlled);
  EXPECT_EQ(Store.GetTieBreaker(), tieBreaker);
  EXPECT_EQ(Pair->State, iccpsWaiting);
  EXPECT_EQ(Store.GetCheckList()->GetTriggeredChecks().GetItem(0), Pair);

  // A 487 to a check sent as controlled makes it controlling.
  Check("as-ctrd");
  // This check was sent as controlled, so a 487 to it switches to controlling and draws a new
  // tie-breaker.
  EXPECT_TRUE(Store.ProcessSTUNResponse(&Socket, *RoleConflict("as-ctrd", true), "Role Conflict"));
  EXPECT_EQ(Store.GetControlRole(), iccrControlling);
  EXPECT_NE(Store.GetTieBreaker(), tieBreaker);
}

TEST_F(ICECandidatePairsResponseTest, PeerReflexiveAddress)
{
  Check("p");
  EXPECT_TRUE(Store.ProcessSTUNResponse(&Socket, *Success("p", "203.0.113.5", 7000), ""));
  EXPECT_EQ(Pair->State, iccpsSucceeded);
  EXPECT_FALSE(Pair->ValidPair);
  const auto reflexive = Store.GetLocalCandidates().GetItem(std::string("203.0.113.5:7000"));
  ASSERT_TRUE(reflexive);
  EXPECT_EQ(reflexive->Type, ictPeerReflexive);
  EXPECT_EQ(reflexive->Priority, Remote->Priority);
  EXPECT_FALSE(reflexive->Foundation.empty());
  const auto valid = Store.GetCheckList()->GetValidList().GetItem(0);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->Local, reflexive);
  EXPECT_EQ(valid->Remote, Remote);
  EXPECT_EQ(valid->State, iccpsSucceeded);
  EXPECT_EQ(Store.GetCheckList()->Snapshot().back(), valid);
}

TEST_F(ICECandidatePairsResponseTest, LateAndForeignResponses)
{
  Check("late");
  // The rebuild drops the pair in progress; its answer is still a check's, not gathering.
  Store.AddCandidate(Candidate(iclrRemote, ictHost, "10.0.0.9", 6000));
  // The new remote forces a rebuild that drops the in-flight pair. Its answer still returns true,
  // but raises no event and adds no peer-reflexive candidate, so the local count stays 1.
  Store.CreateCheckList();
  EXPECT_TRUE(Store.ProcessSTUNResponse(&Socket, *Success("late", "198.51.100.1", 9), ""));
  EXPECT_TRUE(Events.empty());
  EXPECT_EQ(Store.GetLocalCandidates().Count(), 1);
  // A response to a request that was no check.
  EXPECT_FALSE(Store.ProcessSTUNResponse(&Socket, *Success("gather", "198.51.100.1", 9), ""));
  // Once answered, the same transaction is no longer a check's.
  EXPECT_FALSE(Store.ProcessSTUNResponse(&Socket, *Success("late", "198.51.100.1", 9), ""));
  // A new gathering empties the store, but an answer to an earlier check is still known.
  Check("earlier");
  Store.Clear();
  // Clear empties the candidates and pairs but keeps the registered check transactions.
  EXPECT_TRUE(Store.ProcessSTUNResponse(&Socket, *Success("earlier", "198.51.100.1", 9), ""));
  EXPECT_TRUE(Events.empty());
}

// ---------------------------------------------------------------------------------------------
// The scheduler

class OpenScheduler : public TvxrICE_SchedulingChecks {
 public:
  using TvxrICE_SchedulingChecks::DoCheckListStep;
};

TEST(ICESchedulingChecksTest, StepOrder)
{
  TvxrICE_CandidatePairs store;
  store.AddCandidate(Candidate(iclrLocal, ictHost, "10.0.0.1", 5000));
  store.AddCandidate(Candidate(iclrRemote, ictHost, "10.0.0.9", 6000));
  store.AddCandidate(Candidate(iclrRemote, ictServerReflexive, "203.0.113.9", 6000));
  store.AddCandidate(Candidate(iclrRemote, ictRelay, "198.51.100.9", 6000));
  auto list = store.CreateCheckList();
  const auto pairs = list->Snapshot();
  // The remote host, srflx and relay candidates with the one local host give three pairs, ordered
  // by the remote's type.
  ASSERT_EQ(pairs.size(), 3u);

  OpenScheduler scheduler;
  std::vector<TvxrICE_CandidatePair*> taken;
  scheduler.OnConnectivityCheck = [&](void*, TvxrICE_CandidatePair* p) {
    taken.push_back(p);
    p->State = iccpsInProgress;  // as the agent does
  };
  // A step hands at most one pair to OnConnectivityCheck; the first takes the highest-priority
  // frozen pair. The callback marks it in progress, as the agent does, so later steps skip it.
  scheduler.DoCheckListStep(*list);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], pairs[0].get());

  // A valid pair comes before every ordinary one, a pair sent back by a 487 too.
  pairs[0]->State = iccpsSucceeded;
  list->GetValidList().AddValidPair(pairs[0]);
  pairs[2]->State = iccpsWaiting;
  list->GetTriggeredChecks().AddItem(pairs[2]);
  scheduler.DoCheckListStep(*list);
  scheduler.DoCheckListStep(*list);
  scheduler.DoCheckListStep(*list);
  // The steps take the triggered pair first, then the valid pair (taken again although in
  // progress), then the remaining frozen one, and taking it empties the valid list.
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[1], pairs[2].get());
  EXPECT_EQ(taken[2], pairs[0].get());
  EXPECT_EQ(taken[3], pairs[1].get());
  EXPECT_EQ(list->GetValidList().Count(), 0);

  // Nothing left to check; a list that is not running is left alone.
  scheduler.DoCheckListStep(*list);
  EXPECT_EQ(taken.size(), 4u);
  pairs[1]->State = iccpsWaiting;
  list->State = icclsCompleted;
  // Once every pair is in progress a step finds nothing; a list that is not running is skipped
  // even with a waiting pair.
  scheduler.DoCheckListStep(*list);
  EXPECT_EQ(taken.size(), 4u);
}

TEST(ICESchedulingChecksTest, TimerTicksWhileThereAreCheckLists)
{
  TvxrICE_CandidatePairs store;
  store.AddCandidate(Candidate(iclrLocal, ictHost, "10.0.0.1", 5000));
  store.AddCandidate(Candidate(iclrRemote, ictHost, "10.0.0.9", 6000));
  store.AddCandidate(Candidate(iclrRemote, ictHost, "10.0.0.10", 6000));
  auto list = store.CreateCheckList();

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::thread::id> threads;
  TvxrICE_SchedulingChecks scheduler;
  scheduler.OnConnectivityCheck = [&](void*, TvxrICE_CandidatePair* p) {
    p->State = iccpsInProgress;
    std::lock_guard guard(lock);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  };
  // AddCheckList starts a timer on another thread, which runs one check per pair here; adding the
  // same list twice keeps it once.
  scheduler.AddCheckList(list);
  scheduler.AddCheckList(list);  // once only
  {
    std::unique_lock guard(lock);
    // Long bounds: a loaded machine may hold the timer's thread back for seconds.
    ASSERT_TRUE(
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return threads.size() == 2; }));
    // The checks run on the timer's thread, not on the test's.
    EXPECT_NE(threads[0], std::this_thread::get_id());
  }
  EXPECT_EQ(list->State, icclsRunning);
  // Without check lists the timer goes at its next tick.
  scheduler.ClearCheckLists();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // After ClearCheckLists the timer stops at its next tick; this polls for that up to the same
  // long bound.
  while (scheduler.GetActive() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(scheduler.GetActive());
}

}  // namespace
}  // namespace ferrowire
