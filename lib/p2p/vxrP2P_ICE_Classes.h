#pragma once
// The value types and the bookkeeping of the ICE agent.
//
// Candidates: a transport address of this agent or of its peer, with its priority and
// foundation and its one-line text form (the candidate line) in both directions. The session
// description holds an SDP text and the ICE credentials read from it. The candidate-pair store
// keeps both candidate lists, forms, orders and prunes the check list, keeps the agent's role
// and tie-breaker and matches responses and time-outs to pairs; the scheduler hands one pair at
// a time to the agent for a connectivity check. None of these classes touches the network.
//
// Threads: candidates and pairs are shared objects (std::shared_ptr), so a pair that one thread
// took stays valid while another rebuilds the check list. A candidate is filled before it is
// added to a list and not changed afterwards. A pair's state fields may be read and written from
// any thread. The store and the scheduler raise their events without holding their locks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/foundation/vxrBase_Classes.h"
#include "lib/foundation/vxrSocket_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "lib/p2p/vxrP2P_ICE_Types.h"
#include "lib/p2p/vxrP2P_STUN_Classes.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

namespace texts {
inline constexpr char ICENonSymmetricTransportAddress[] = "Non-Symmetric Transport Address";
inline constexpr char ICERetransmissionTimeout[] = "Retransmission Timeout";
}  // namespace texts

// ---------------------------------------------------------------------------------------------
// Candidates

// A candidate. Its ID is Address + ":" + Port, computed at every read; lists find candidates by
// it.
class TvxrICE_Candidate : public TvxrQueueItemBase {
 public:
  std::string GetID() const override;

  // Priority from Type and Component (local preference 65535).
  void ComputePriority();
  // Foundation from Address, Type, IceServer and Transport.
  void ComputeFoundation();
  // The candidate line: "<foundation> <component> udp <priority> <address> <port> typ <type>",
  // for a relayed candidate followed by "raddr <address> rport <port>", then "generation 0".
  std::string AsString() const;
  // Fills the candidate from a candidate line, with or without "candidate:" in front; LocalRemote
  // is left alone. The address token is taken as written (no name lookup). A component, priority,
  // port or related port that is not a whole number, or a priority above 2147483647, raises
  // rtl::ConversionError; what was read before it stays.
  void Read(const std::string& aText);
  // "<type ordinal>.<priority>.<foundation>.<component>.<related address>".
  std::string GetPruneKey() const;

  std::string Address;
  int32_t Component = 0;
  std::string Foundation;
  // "host:port" of the STUN/TURN server used when a local candidate was made; empty for remote
  // candidates.
  std::string IceServer;
  TvxrICECandidateLocalRemoteType LocalRemote = iclrLocal;
  uint16_t Port = 0;
  uint32_t Priority = 0;
  std::string RelatedAddress;
  uint16_t RelatedPort = 0;
  TvxrSTUNTransport Transport = stunUDP;
  TvxrICECandidateType Type = ictHost;
};

using TvxrICE_CandidatePtr = std::shared_ptr<TvxrICE_Candidate>;

class TvxrICE_Candidates : public TvxrQueue<TvxrICE_Candidate> {};

// An incoming connectivity check as the application sees it.
class TvxrICE_Binding {
 public:
  virtual ~TvxrICE_Binding() = default;

  TvxrICEControlRole ControlRole = iccrNone;
  uint32_t Priority = 0;
  bool UseCandidate = false;
  std::string Username;
};

// A gathering error: the STUN error code and reason.
class TvxrICE_Candidate_Error {
 public:
  uint16_t Code = 0;
  std::string Reason;
};

// ---------------------------------------------------------------------------------------------
// Session description

// An SDP text and the four ICE values read from it. Setting the SDP re-reads all four. Written by
// one thread and read by others: every access takes the description's lock.
class TvxrICE_RTCSessionDescription {
 public:
  TvxrICE_RTCSessionDescription() = default;
  virtual ~TvxrICE_RTCSessionDescription() = default;
  TvxrICE_RTCSessionDescription(const TvxrICE_RTCSessionDescription&) = delete;
  TvxrICE_RTCSessionDescription& operator=(const TvxrICE_RTCSessionDescription&) = delete;

  std::string GetFingerprint() const;
  std::string GetICE_Options() const;
  std::string GetICE_Password() const;
  std::string GetICE_Ufrag() const;
  std::string GetSDP() const;
  // Stores the text, then reads the password, options, ufrag and fingerprint from it.
  void SetSDP(const std::string& value);
  TvxrICERTCSdpType GetSDPType() const { return SDPType_.load(); }
  void SetSDPType(TvxrICERTCSdpType value) { SDPType_ = value; }

  // The rest of the last line that starts with aPrefix (case-sensitive, untrimmed); empty when
  // none does. Lines end at CR, LF or CR LF, also when written as the escapes "\r" and "\n".
  std::string GetSDPValue(const std::string& aPrefix) const;

 protected:
  virtual void DoReadICEPassword();
  virtual void DoReadICEOptions();
  virtual void DoReadICEUfrag();
  virtual void DoReadFingerprint();

 private:
  mutable rtl::Mutex Lock_;
  std::string Fingerprint_ FERROWIRE_GUARDED_BY(Lock_);
  std::string ICE_Options_ FERROWIRE_GUARDED_BY(Lock_);
  std::string ICE_Password_ FERROWIRE_GUARDED_BY(Lock_);
  std::string ICE_Ufrag_ FERROWIRE_GUARDED_BY(Lock_);
  std::string SDP_ FERROWIRE_GUARDED_BY(Lock_);
  std::atomic<TvxrICERTCSdpType> SDPType_{sdptOffer};
};

// ---------------------------------------------------------------------------------------------
// Candidate pairs and the check list

// A local candidate with a remote one. Its ID is the transaction id text of the last check sent
// for it (empty before the first); its Order is its priority.
class TvxrICE_CandidatePair : public TvxrQueueItemBase {
 public:
  TvxrICE_CandidatePair(TvxrICE_CandidatePtr aLocal, TvxrICE_CandidatePtr aRemote);

  std::string GetID() const override;
  void SetID(const std::string& value);
  int64_t GetOrder() const override { return static_cast<int64_t>(Priority.load()); }
  // Computes the pair priority (RFC 8445 section 6.1.2.3) from ControlRole and the two
  // candidates' priorities, stores it in Priority and returns it.
  uint64_t GetPriority();

  const TvxrICE_CandidatePtr Local;
  const TvxrICE_CandidatePtr Remote;
  std::atomic<TvxrICEControlRole> ControlRole{iccrNone};
  std::atomic<bool> Nominated{false};
  std::atomic<uint64_t> Priority{0};
  std::atomic<TvxrICECandidatePairState> State{iccpsFrozen};
  std::atomic<bool> ValidPair{false};
  // The last check sent for the pair carried USE-CANDIDATE: only its success nominates.
  std::atomic<bool> UseCandidate{false};
  // The role the last check sent for the pair claimed: a 487 answer to it moves the agent out of
  // that role, not out of the one it may have taken since.
  std::atomic<TvxrICEControlRole> CheckRole{iccrNone};

 private:
  mutable rtl::Mutex IDLock_;
  std::string TransactionID_ FERROWIRE_GUARDED_BY(IDLock_);
};

using TvxrICE_CandidatePairPtr = std::shared_ptr<TvxrICE_CandidatePair>;

// References to pairs of the check list that passed their first check.
class TvxrICE_ValidList : public TvxrQueue<TvxrICE_CandidatePair> {
 public:
  // Clears Nominated, sets ValidPair and appends the pair.
  void AddValidPair(const TvxrICE_CandidatePairPtr& aCandidatePair);
};

// The pairs of one media stream, highest priority first. The triggered-check queue and the
// valid list refer to pairs of this list.
class TvxrICE_CheckList : public TvxrQueue<TvxrICE_CandidatePair> {
 public:
  TvxrICE_CheckList() { OwnObjects = true; }

  // Appends a new pair (no duplicate test) and returns it.
  TvxrICE_CandidatePairPtr AddCandidatePair(const TvxrICE_CandidatePtr& aLocal,
                                            const TvxrICE_CandidatePtr& aRemote);
  TvxrQueue<TvxrICE_CandidatePair>& GetTriggeredChecks() { return TriggeredChecks_; }
  TvxrICE_ValidList& GetValidList() { return ValidList_; }

  std::atomic<TvxrICECheckListState> State{icclsRunning};

 private:
  TvxrQueue<TvxrICE_CandidatePair> TriggeredChecks_;
  TvxrICE_ValidList ValidList_;
};

// ---------------------------------------------------------------------------------------------
// The candidate-pair store

using TvxrICECandidatePairNominatedEvent =
    std::function<void(void* Sender, TvxrICE_CandidatePair* aCandidatePair)>;
using TvxrICECandidatePairFailedEvent = std::function<void(
    void* Sender, TvxrICE_CandidatePair* aCandidatePair, const std::string& aReason)>;

class TvxrICE_CandidatePairs {
 public:
  TvxrICE_CandidatePairs();
  virtual ~TvxrICE_CandidatePairs();
  TvxrICE_CandidatePairs(const TvxrICE_CandidatePairs&) = delete;
  TvxrICE_CandidatePairs& operator=(const TvxrICE_CandidatePairs&) = delete;

  // Appends the candidate to the local or remote list by its LocalRemote; a candidate object
  // already there is not added twice.
  void AddCandidate(const TvxrICE_CandidatePtr& aCandidate);
  // Empties the local list, the remote list and the check list; forgets a role settled by a
  // conflict (the checks already sent stay known).
  void Clear();
  // Rebuilds the check list: the role becomes controlling (unless a role conflict settled it),
  // every local candidate is paired with every remote one whose address is a literal, pairs are
  // ordered by priority, redundant ones pruned, the list capped at MaxCandidatePairs. Pairs
  // that are valid or nominated survive a rebuild with their state.
  std::shared_ptr<TvxrICE_CheckList> CreateCheckList();

  TvxrICEControlRole GetControlRole() const { return ControlRole_.load(); }
  // Stores the role, recomputes the pair priorities and re-sorts the check list.
  void SetControlRole(TvxrICEControlRole value);
  // The same for a role that a role conflict decided: later rebuilds keep it.
  void SettleControlRole(TvxrICEControlRole value);
  bool GetRoleSettled() const { return RoleSettled_.load(); }
  // The 8-byte tie-breaker, made when empty.
  TBytes GetTieBreaker();

  // True when aMessage answers a check of this agent: a pair of the check list (success:
  // symmetric → valid or nominated, else failed; error: a handled 487, else failed with aError),
  // or a check of a pair that a rebuild dropped (then nothing more happens). aSocket is the
  // connection the response came in on (null for a time-out): for one that came through the
  // relay, the peer to the relayed address. aError is empty for a success.
  bool ProcessSTUNResponse(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aMessage,
                           const std::string& aError);
  // A check sent as aBytes got no answer: its pair fails with "Retransmission Timeout".
  void RetransmissionTimeout(const TBytes& aBytes, const std::string& aIPAddress, uint16_t aPort);

  // The agent records every check's transaction before sending it, so that a late response
  // to a check is never taken for anything else.
  void AddCheckTransaction(const std::string& aTransactionId);
  void RemoveCheckTransaction(const std::string& aTransactionId);
  // True when the valid list or the triggered-check queue holds a pair.
  bool HasTriggeredChecks();

  TvxrICE_Candidates& GetLocalCandidates() { return LocalCandidates_; }
  TvxrICE_Candidates& GetRemoteCandidates() { return RemoteCandidates_; }
  const std::shared_ptr<TvxrICE_CheckList>& GetCheckList() const { return CheckList_; }

  std::atomic<int32_t> MaxCandidatePairs{100};
  TvxrICECandidatePairNominatedEvent OnCandidatePairNominated;
  TvxrICECandidatePairFailedEvent OnCandidatePairFailed;

 protected:
  // The steps of a rebuild and of response matching, run under the store's lock.
  virtual void DoPairCandidates() FERROWIRE_REQUIRES(Lock);
  virtual void DoComputePriorities() FERROWIRE_REQUIRES(Lock);
  virtual void DoPruneCheckList() FERROWIRE_REQUIRES(Lock);
  virtual void DoLimitCheckList() FERROWIRE_REQUIRES(Lock);
  virtual void DoAddValidPair(const TvxrICE_CandidatePairPtr& aPair, TvxrSTUN_Message& aMessage)
      FERROWIRE_REQUIRES(Lock);
  virtual bool IsSymmetric(TvxrSocketConnection* aSocket, const TvxrICE_CandidatePair& aPair);
  virtual void DoCheckSuccess(TvxrSocketConnection* aSocket, const TvxrICE_CandidatePairPtr& aPair,
                              TvxrSTUN_Message& aMessage) FERROWIRE_REQUIRES(Lock);
  virtual bool DoRoleConflictResponse(TvxrSTUN_Message& aMessage,
                                      const TvxrICE_CandidatePairPtr& aPair)
      FERROWIRE_REQUIRES(Lock);

  // Events found while the store's lock is held go out once it is released.
  void QueueNominated(const TvxrICE_CandidatePairPtr& aPair);
  void QueueFailed(const TvxrICE_CandidatePairPtr& aPair, const std::string& aReason);
  void RaiseQueued();

  // Held by the rebuild, Clear, the role setters and response matching.
  TvxrCriticalSection Lock;

 private:
  struct QueuedEvent {
    TvxrICE_CandidatePairPtr Pair;
    bool Nominated = false;
    std::string Reason;
  };

  std::vector<QueuedEvent> Queued_ FERROWIRE_GUARDED_BY(Lock);
  std::atomic<TvxrICEControlRole> ControlRole_{iccrNone};
  std::atomic<bool> RoleSettled_{false};
  rtl::Mutex TieBreakerLock_;
  TBytes TieBreaker_ FERROWIRE_GUARDED_BY(TieBreakerLock_);
  static constexpr size_t MaxCheckTransactions = 65536;
  rtl::Mutex ChecksLock_;
  std::unordered_set<std::string> CheckTransactions_ FERROWIRE_GUARDED_BY(ChecksLock_);
  TvxrICE_Candidates LocalCandidates_;
  std::shared_ptr<TvxrICE_CheckList> CheckList_;
  TvxrICE_Candidates RemoteCandidates_;
};

// ---------------------------------------------------------------------------------------------
// The scheduler

using TvxrICEConnectivityCheckEvent =
    std::function<void(void* Sender, TvxrICE_CandidatePair* aCandidatePair)>;

// Hands one pair per check list to OnConnectivityCheck on every tick of its timer: a pair of
// the triggered-check queue (valid pairs moved there from the valid list first), else the first
// frozen or waiting pair. The timer ticks every Ta milliseconds while check lists are added, and
// at once when a check list is added or Kick is called (a triggered check is waiting).
class TvxrICE_SchedulingChecks {
 public:
  TvxrICE_SchedulingChecks();
  // Stops the timer (waiting for a running tick), then forgets the check lists.
  virtual ~TvxrICE_SchedulingChecks();
  TvxrICE_SchedulingChecks(const TvxrICE_SchedulingChecks&) = delete;
  TvxrICE_SchedulingChecks& operator=(const TvxrICE_SchedulingChecks&) = delete;

  // Sets the list running, adds it (once), starts the timer and ticks at once.
  void AddCheckList(const std::shared_ptr<TvxrICE_CheckList>& aCheckList);
  // Forgets every check list (they are not freed).
  void ClearCheckLists();
  void RemoveCheckList(const std::shared_ptr<TvxrICE_CheckList>& aCheckList);
  // The next tick comes at once.
  void Kick();
  // Stops the timer, waiting for a tick that runs on another thread.
  void StopTimer();
  // True while the timer exists.
  bool GetActive();

  std::atomic<int32_t> Ta{50};
  TvxrTimerOnException OnException;
  TvxrICEConnectivityCheckEvent OnConnectivityCheck;

 protected:
  virtual void DoSchedulerTick();
  virtual void DoCheckListStep(TvxrICE_CheckList& aCheckList);

 private:
  rtl::Mutex TimerLock_;
  std::unique_ptr<TvxrTimer> Timer_ FERROWIRE_GUARDED_BY(TimerLock_);
  TvxrThreadList<std::shared_ptr<TvxrICE_CheckList>> CheckLists_;
};

}  // namespace ferrowire
