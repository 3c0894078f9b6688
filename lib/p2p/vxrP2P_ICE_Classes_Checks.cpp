// The candidate-pair store (pairing, ordering, pruning, response matching, role conflicts) and
// the check scheduler.

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "lib/p2p/vxrP2P_ICE_Classes.h"
#include "lib/p2p/vxrUDP_Classes.h"
#include "platform/rtl/Clock.h"
#include "platform/net/SocketAddress.h"

namespace ferrowire {
namespace {

// An address in one canonical text form (IPv6 compressed), so that two spellings of one
// address compare equal; anything but a literal stays as it is.
std::string CanonicalAddress(const std::string& address)
{
  const auto literal = net::SocketAddress::FromLiteral(address, 0);
  return literal ? literal->IP() : address;
}

bool SameAddress(const std::string& a, const std::string& b)
{
  return a == b || CanonicalAddress(a) == CanonicalAddress(b);
}

bool IsLiteral(const std::string& address)
{
  return net::SocketAddress::FromLiteral(address, 0).has_value();
}

bool Kept(const TvxrICE_CandidatePair& pair)
{
  return pair.ValidPair || pair.Nominated;
}

void SortByPriority(std::vector<TvxrICE_CandidatePairPtr>& list)
{
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a->Priority.load() > b->Priority.load(); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvxrICE_CandidatePairs

TvxrICE_CandidatePairs::TvxrICE_CandidatePairs() : CheckList_(std::make_shared<TvxrICE_CheckList>())
{
  LocalCandidates_.OwnObjects = true;
  RemoteCandidates_.OwnObjects = true;
}

TvxrICE_CandidatePairs::~TvxrICE_CandidatePairs()
{
  LocalCandidates_.Clear();
  RemoteCandidates_.Clear();
  CheckList_->GetTriggeredChecks().Clear();
  CheckList_->GetValidList().Clear();
  CheckList_->Clear();
}

void TvxrICE_CandidatePairs::AddCandidate(const TvxrICE_CandidatePtr& aCandidate)
{
  if (!aCandidate) return;
  TvxrICE_Candidates& list =
      aCandidate->LocalRemote == iclrLocal ? LocalCandidates_ : RemoteCandidates_;
  rtl::LockGuard guard(list.Lock);
  if (std::find(list.List.begin(), list.List.end(), aCandidate) == list.List.end()) {
    list.List.push_back(aCandidate);
  }
}

void TvxrICE_CandidatePairs::Clear()
{
  rtl::LockGuard guard(Lock);
  LocalCandidates_.Clear();
  RemoteCandidates_.Clear();
  CheckList_->GetTriggeredChecks().Clear();
  CheckList_->GetValidList().Clear();
  CheckList_->Clear();
  RoleSettled_ = false;
  // The checks already sent stay known: their answers may still come.
}

std::shared_ptr<TvxrICE_CheckList> TvxrICE_CandidatePairs::CreateCheckList()
{
  rtl::LockGuard guard(Lock);
  if (!RoleSettled_) ControlRole_ = iccrControlling;
  DoPairCandidates();
  DoComputePriorities();
  DoPruneCheckList();
  DoLimitCheckList();
  // The triggered queue and the valid list keep only pairs that are still in the list.
  const std::vector<TvxrICE_CandidatePairPtr> pairs = CheckList_->Snapshot();
  for (TvxrQueue<TvxrICE_CandidatePair>* queue :
       {&CheckList_->GetTriggeredChecks(),
        static_cast<TvxrQueue<TvxrICE_CandidatePair>*>(&CheckList_->GetValidList())}) {
    rtl::LockGuard inner(queue->Lock);
    std::erase_if(queue->List, [&](const TvxrICE_CandidatePairPtr& p) {
      return std::find(pairs.begin(), pairs.end(), p) == pairs.end();
    });
  }
  return CheckList_;
}

void TvxrICE_CandidatePairs::DoPairCandidates()
{
  // Valid and nominated pairs stay with their state; every other pair is made anew.
  std::vector<TvxrICE_CandidatePairPtr> kept;
  {
    rtl::LockGuard guard(CheckList_->Lock);
    for (const auto& pair : CheckList_->List) {
      if (Kept(*pair)) kept.push_back(pair);
    }
    CheckList_->List = kept;
  }
  rtl::LockGuard local(LocalCandidates_.Lock);
  if (LocalCandidates_.List.empty()) return;
  rtl::LockGuard remote(RemoteCandidates_.Lock);
  for (const TvxrICE_CandidatePtr& l : LocalCandidates_.List) {
    for (const TvxrICE_CandidatePtr& r : RemoteCandidates_.List) {
      // A peer's address that is no literal would need a name lookup: it is never checked.
      if (!IsLiteral(r->Address)) continue;
      const bool exists = std::any_of(
          kept.begin(), kept.end(), [&](const auto& p) { return p->Local == l && p->Remote == r; });
      if (!exists) CheckList_->AddCandidatePair(l, r);
    }
  }
}

void TvxrICE_CandidatePairs::DoComputePriorities()
{
  rtl::LockGuard guard(CheckList_->Lock);
  const TvxrICEControlRole role = ControlRole_.load();
  for (const auto& pair : CheckList_->List) {
    pair->ControlRole = role;
    pair->GetPriority();
  }
  SortByPriority(CheckList_->List);
}

void TvxrICE_CandidatePairs::DoPruneCheckList()
{
  // Two pairs are redundant when their local candidates have the same base and their remote
  // candidates the same transport address; of redundant pairs the one of highest priority stays
  // (a pair kept from before the rebuild always stays). Host and relayed candidates are their
  // own base; the reflexive ones were learnt on the socket of the host candidates, so their base
  // is the first host candidate.
  std::string hostBase;
  {
    rtl::LockGuard local(LocalCandidates_.Lock);
    for (const auto& c : LocalCandidates_.List) {
      if (c->Type == ictHost) {
        hostBase = CanonicalAddress(c->Address) + ":" + std::to_string(c->Port);
        break;
      }
    }
  }
  auto keyOf = [&](const TvxrICE_CandidatePair& pair) {
    const TvxrICE_Candidate& l = *pair.Local;
    std::string base = CanonicalAddress(l.Address) + ":" + std::to_string(l.Port);
    if ((l.Type == ictServerReflexive || l.Type == ictPeerReflexive) && !hostBase.empty()) {
      base = hostBase;
    }
    return base + "|" + CanonicalAddress(pair.Remote->Address) + ":" +
           std::to_string(pair.Remote->Port);
  };

  rtl::LockGuard guard(CheckList_->Lock);
  std::set<std::string> taken;
  for (const auto& pair : CheckList_->List) {
    if (Kept(*pair)) taken.insert(keyOf(*pair));
  }
  std::vector<TvxrICE_CandidatePairPtr> survivors;
  for (const auto& pair : CheckList_->List) {
    if (Kept(*pair) || taken.insert(keyOf(*pair)).second) survivors.push_back(pair);
  }
  CheckList_->List.swap(survivors);
}

void TvxrICE_CandidatePairs::DoLimitCheckList()
{
  rtl::LockGuard guard(CheckList_->Lock);
  auto& list = CheckList_->List;
  const auto limit = static_cast<size_t>(std::max(0, MaxCandidatePairs.load()));
  for (size_t i = list.size(); list.size() > limit && i > 0; --i) {
    if (!Kept(*list[i - 1])) list.erase(list.begin() + static_cast<ptrdiff_t>(i - 1));
  }
}

void TvxrICE_CandidatePairs::SetControlRole(TvxrICEControlRole value)
{
  rtl::LockGuard guard(Lock);
  ControlRole_ = value;
  DoComputePriorities();
}

void TvxrICE_CandidatePairs::SettleControlRole(TvxrICEControlRole value)
{
  rtl::LockGuard guard(Lock);
  RoleSettled_ = true;
  SetControlRole(value);
}

TBytes TvxrICE_CandidatePairs::GetTieBreaker()
{
  rtl::LockGuard guard(TieBreakerLock_);
  if (TieBreaker_.empty()) NewTieBreaker(TieBreaker_);
  return TieBreaker_;
}

void TvxrICE_CandidatePairs::AddCheckTransaction(const std::string& aTransactionId)
{
  rtl::LockGuard guard(ChecksLock_);
  // Entries go with their answer or time-out; without resends a check may get neither.
  if (CheckTransactions_.size() >= MaxCheckTransactions) CheckTransactions_.clear();
  CheckTransactions_.insert(aTransactionId);
}

void TvxrICE_CandidatePairs::RemoveCheckTransaction(const std::string& aTransactionId)
{
  rtl::LockGuard guard(ChecksLock_);
  CheckTransactions_.erase(aTransactionId);
}

bool TvxrICE_CandidatePairs::HasTriggeredChecks()
{
  return !CheckList_->GetValidList().IsEmpty() || !CheckList_->GetTriggeredChecks().IsEmpty();
}

// ---------------------------------------------------------------------------------------------
// Responses

bool TvxrICE_CandidatePairs::ProcessSTUNResponse(TvxrSocketConnection* aSocket,
                                                 TvxrSTUN_Message& aMessage,
                                                 const std::string& aError)
{
  const std::string id = aMessage.Header.TransactionIdString();
  bool ours = false;
  {
    rtl::LockGuard checks(ChecksLock_);
    ours = CheckTransactions_.erase(id) > 0;
  }
  {
    rtl::LockGuard guard(Lock);
    const TvxrICE_CandidatePairPtr pair = id.empty() ? nullptr : CheckList_->GetItem(id);
    if (!pair) return ours;  // a check of a pair that is gone: nothing to do, not gathering
    if (aError.empty()) {
      if (IsSymmetric(aSocket, *pair)) {
        DoCheckSuccess(aSocket, pair, aMessage);
      } else {
        pair->State = iccpsFailed;
        QueueFailed(pair, texts::ICENonSymmetricTransportAddress);
      }
    } else if (!DoRoleConflictResponse(aMessage, pair)) {
      pair->State = iccpsFailed;
      QueueFailed(pair, aError);
    }
  }
  RaiseQueued();
  return true;
}

void TvxrICE_CandidatePairs::RetransmissionTimeout(const TBytes& aBytes, const std::string&,
                                                   uint16_t)
{
  TvxrSTUN_Message message;
  message.Read(aBytes);
  ProcessSTUNResponse(nullptr, message, texts::ICERetransmissionTimeout);
}

bool TvxrICE_CandidatePairs::IsSymmetric(TvxrSocketConnection* aSocket,
                                         const TvxrICE_CandidatePair& aPair)
{
  if (aSocket == nullptr) return false;
  const std::string localIP = aSocket->GetLocalIP();
  return SameAddress(aSocket->GetIP(), aPair.Remote->Address) &&
         aSocket->GetPort() == aPair.Remote->Port &&
         (localIP == "0.0.0.0" || localIP == "::" || SameAddress(localIP, aPair.Local->Address)) &&
         aSocket->GetLocalPort() == aPair.Local->Port;
}

void TvxrICE_CandidatePairs::DoCheckSuccess(TvxrSocketConnection*,
                                            const TvxrICE_CandidatePairPtr& aPair,
                                            TvxrSTUN_Message& aMessage)
{
  if (!aPair->ValidPair) {
    DoAddValidPair(aPair, aMessage);
    return;
  }
  // Only the success of a check that carried USE-CANDIDATE nominates.
  if (aPair->UseCandidate) {
    aPair->Nominated = true;
    QueueNominated(aPair);
  }
}

void TvxrICE_CandidatePairs::DoAddValidPair(const TvxrICE_CandidatePairPtr& aPair,
                                            TvxrSTUN_Message& aMessage)
{
  aPair->State = iccpsSucceeded;
  const TvxrSTUN_Attribute* mapped = aMessage.Attributes.GetAttribute(stmaXOR_Mapped_Address);
  if (mapped == nullptr) mapped = aMessage.Attributes.GetAttribute(stmaMapped_Address);
  if (mapped == nullptr) return;

  bool known = false;
  {
    rtl::LockGuard local(LocalCandidates_.Lock);
    known =
        std::any_of(LocalCandidates_.List.begin(), LocalCandidates_.List.end(),
                    [&](const TvxrICE_CandidatePtr& c) {
                      return c->Port == mapped->Port && SameAddress(c->Address, mapped->Address);
                    });
  }
  if (known) {
    CheckList_->GetValidList().AddValidPair(aPair);
    return;
  }

  // A peer-reflexive address of this agent.
  auto candidate = std::make_shared<TvxrICE_Candidate>();
  candidate->LocalRemote = iclrLocal;
  candidate->Address = mapped->Address;
  candidate->Port = mapped->Port;
  candidate->Type = ictPeerReflexive;
  candidate->Component = aPair->Local->Component;
  candidate->Priority = aPair->Remote->Priority;
  candidate->IceServer = aPair->Local->IceServer;
  candidate->Transport = aPair->Local->Transport;
  candidate->ComputeFoundation();
  AddCandidate(candidate);

  auto pair = std::make_shared<TvxrICE_CandidatePair>(candidate, aPair->Remote);
  pair->ControlRole = ControlRole_.load();
  pair->State = iccpsSucceeded;
  pair->GetPriority();
  CheckList_->AddItem(pair);
  CheckList_->GetValidList().AddValidPair(pair);
}

bool TvxrICE_CandidatePairs::DoRoleConflictResponse(TvxrSTUN_Message& aMessage,
                                                    const TvxrICE_CandidatePairPtr& aPair)
{
  const auto* code =
      aMessage.Attributes.GetAttribute<TvxrSTUN_Attribute_ERROR_CODE>(stmaError_Code);
  if (code == nullptr || code->Code != 487) return false;
  // Only a peer that proves it knows the password may change the role.
  if (aMessage.MessageIntegrity != stisMessageIntegrityValid) return false;
  // The answer is to the role the check claimed. A peer's check may have moved this agent out
  // of it already, while the answer was on its way: switching again would leave both agents in
  // one role.
  const TvxrICEControlRole claimed = aPair->CheckRole.load();
  if (claimed == iccrNone) return false;
  const TvxrICEControlRole role = claimed == iccrControlling ? iccrControlled : iccrControlling;
  if (ControlRole_.load() != role) {
    SettleControlRole(role);
    rtl::LockGuard guard(TieBreakerLock_);
    TieBreaker_.clear();
  }
  // A valid pair goes back to its nomination check, any other to an ordinary one.
  aPair->State = aPair->ValidPair ? iccpsSucceeded : iccpsWaiting;
  TvxrQueue<TvxrICE_CandidatePair>& triggered = CheckList_->GetTriggeredChecks();
  rtl::LockGuard guard(triggered.Lock);
  if (std::find(triggered.List.begin(), triggered.List.end(), aPair) == triggered.List.end()) {
    triggered.List.push_back(aPair);
  }
  return true;
}

void TvxrICE_CandidatePairs::QueueNominated(const TvxrICE_CandidatePairPtr& aPair)
{
  rtl::LockGuard guard(Lock);
  Queued_.push_back({aPair, true, {}});
}

void TvxrICE_CandidatePairs::QueueFailed(const TvxrICE_CandidatePairPtr& aPair,
                                         const std::string& aReason)
{
  rtl::LockGuard guard(Lock);
  Queued_.push_back({aPair, false, aReason});
}

void TvxrICE_CandidatePairs::RaiseQueued()
{
  std::vector<QueuedEvent> events;
  {
    rtl::LockGuard guard(Lock);
    events.swap(Queued_);
  }
  for (const QueuedEvent& e : events) {
    if (e.Nominated) {
      if (OnCandidatePairNominated) OnCandidatePairNominated(this, e.Pair.get());
    } else if (OnCandidatePairFailed) {
      OnCandidatePairFailed(this, e.Pair.get(), e.Reason);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The scheduler

namespace {

// The scheduler's timer: ticks every Interval milliseconds, and at once when kicked.
class TvxrICE_SchedulerTimer : public TvxrTimer {
 public:
  // The thread runs this class's Run: it ends before this part of the object goes.
  ~TvxrICE_SchedulerTimer() override { Shutdown(); }
  void Kick() { Wake(); }

 protected:
  void Run() override
  {
    TvxrIdThread::Run();
    try {
      const int64_t interval = Interval.load();
      if (interval > 0) {
        WaitUntil([this] { return Stopped(); }, interval);
        if (Stopped()) return;
      }
      DoOnTimer();
    } catch (const Exception& e) {
      DoOnException(e);
    }
  }
};

}  // namespace

TvxrICE_SchedulingChecks::TvxrICE_SchedulingChecks() = default;

TvxrICE_SchedulingChecks::~TvxrICE_SchedulingChecks()
{
  StopTimer();
  CheckLists_.Clear();
}

void TvxrICE_SchedulingChecks::StopTimer()
{
  std::unique_ptr<TvxrTimer> timer;
  {
    rtl::LockGuard guard(TimerLock_);
    timer = std::move(Timer_);
  }
  FreeTimerAndWait(timer);
}

bool TvxrICE_SchedulingChecks::GetActive()
{
  rtl::LockGuard guard(TimerLock_);
  return Timer_ != nullptr;
}

void TvxrICE_SchedulingChecks::AddCheckList(const std::shared_ptr<TvxrICE_CheckList>& aCheckList)
{
  if (!aCheckList) return;
  aCheckList->State = icclsRunning;
  CheckLists_.Add(aCheckList);
  {
    rtl::LockGuard guard(TimerLock_);
    if (!Timer_) {
      auto timer = std::make_unique<TvxrICE_SchedulerTimer>();
      timer->DebugName = "ICEScheduler";
      timer->NotifyEvents = neNoSync;
      timer->OnTimer = [this](TvxrTimer*) { DoSchedulerTick(); };
      timer->OnException = [this](TvxrTimer* sender, const Exception& e) {
        if (OnException) OnException(sender, e);
      };
      Timer_ = std::move(timer);
    }
    Timer_->Interval = Ta.load();
    if (!Timer_->GetEnabled()) Timer_->SetEnabled(true);
  }
  Kick();
}

void TvxrICE_SchedulingChecks::ClearCheckLists()
{
  CheckLists_.Clear();
}

void TvxrICE_SchedulingChecks::RemoveCheckList(const std::shared_ptr<TvxrICE_CheckList>& aCheckList)
{
  CheckLists_.Remove(aCheckList);
}

void TvxrICE_SchedulingChecks::Kick()
{
  rtl::LockGuard guard(TimerLock_);
  if (Timer_) static_cast<TvxrICE_SchedulerTimer&>(*Timer_).Kick();
}

void TvxrICE_SchedulingChecks::DoSchedulerTick()
{
  rtl::LockGuard guard(CheckLists_.Lock);
  if (CheckLists_.List.empty()) {
    // Nothing to schedule: the timer goes (on its own thread it frees itself).
    std::unique_ptr<TvxrTimer> timer;
    {
      rtl::LockGuard timerGuard(TimerLock_);
      timer = std::move(Timer_);
    }
    FreeTimerAndWait(timer);
    return;
  }
  // A copy: a handler may add or remove check lists.
  const std::vector<std::shared_ptr<TvxrICE_CheckList>> lists = CheckLists_.List;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (i > 0) rtl::SleepMs(std::max(0, Ta.load()));
    DoCheckListStep(*lists[i]);
  }
}

void TvxrICE_SchedulingChecks::DoCheckListStep(TvxrICE_CheckList& aCheckList)
{
  if (aCheckList.State.load() != icclsRunning) return;
  TvxrQueue<TvxrICE_CandidatePair>& triggered = aCheckList.GetTriggeredChecks();
  TvxrICE_ValidList& valid = aCheckList.GetValidList();

  {
    rtl::LockGuard validGuard(valid.Lock);
    for (const auto& pair : valid.List) {
      rtl::LockGuard triggeredGuard(triggered.Lock);
      if (std::find(triggered.List.begin(), triggered.List.end(), pair) == triggered.List.end()) {
        triggered.List.push_back(pair);
      }
    }
    valid.List.clear();
  }

  TvxrICE_CandidatePairPtr pair;
  {
    rtl::LockGuard guard(triggered.Lock);
    if (!triggered.List.empty()) {
      pair = triggered.List.front();
      triggered.List.erase(triggered.List.begin());
      if (!pair->ValidPair) pair->State = iccpsInProgress;
    }
  }
  if (!pair) {
    rtl::LockGuard guard(aCheckList.Lock);
    for (const auto& candidate : aCheckList.List) {
      const TvxrICECandidatePairState state = candidate->State.load();
      if (state == iccpsFrozen || state == iccpsWaiting) {
        candidate->State = iccpsWaiting;
        pair = candidate;
        break;
      }
    }
  }
  if (pair && OnConnectivityCheck) OnConnectivityCheck(this, pair.get());
}

}  // namespace ferrowire
