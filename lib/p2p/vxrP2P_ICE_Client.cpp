/*
 * Runs an ICE agent on top of a TURN client: it takes over the client's event handlers, gathers
 * host, server-reflexive and relayed candidates, answers the peer's binding checks, and sends its
 * own checks when the scheduler picks a pair. Every installed handler reaches the agent through
 * one shared TvxrICEClientLink, which StopThreads detaches so that late handlers fall back to the
 * TURN client's earlier handlers. The candidate-pair store, the scheduler and both session
 * descriptions are made on first use under MakeLock_. The usual order of calls is SetTURNClient,
 * Loaded (which takes over), GatherCandidates, the two descriptions, AddRTCIceCandidate for each
 * remote candidate, then ProcessCandidates. Answers to checks are matched in the store; any other
 * STUN answer is treated as a gathering result.
 */
#include "lib/p2p/vxrP2P_ICE_Client.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/net/LocalAddresses.h"
#include "platform/net/SocketAddress.h"
#include "platform/rtl/MainThread.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// The link between the agent and the handlers it installs on the TURN client. The handlers hold
// it, so a handler that runs after the agent has gone finds it detached and does only what the
// TURN client did before the take-over.

class TvxrICEClientLink {
 public:
  // Handlers reach the agent only through Agent_, so clearing it in Detach cuts every handler off
  // at once.
  explicit TvxrICEClientLink(TvxrICEClient_Base* aAgent) : Agent_(aAgent) {}

  // Runs withAgent(agent) while the agent is attached, otherwise without().
  template <class F, class G>
  void Run(F&& withAgent, G&& without)
  {
    // Enter returns nullptr once detached; otherwise this thread is already counted in Active_
    // when it returns.
    TvxrICEClient_Base* agent = Enter();
    if (agent == nullptr) {
      without();
      return;
    }
    // Leave runs from a destructor, so Active_ drops even when the agent's method throws, and a
    // waiting Detach can still end.
    struct Leaving {
      TvxrICEClientLink* Link;
      ~Leaving() { Link->Leave(); }
    } leaving{this};
    // The agent's method runs outside Lock_, so it may itself enter a handler of the same link;
    // the thread-local depth counts that nesting.
    withAgent(*agent);
  }

  // Detaches the agent and waits until no handler of another thread uses it any more (on the
  // main thread serving what other threads send to it meanwhile).
  void Detach()
  {
    {
      // From here on no new Enter succeeds; handlers already inside keep running and are waited
      // for below.
      std::lock_guard guard(Lock_);
      Agent_ = nullptr;
    }
    // Handlers that the calling thread is itself inside cannot end while it waits, so they are
    // left out of the wait. Example: Detach called from two nested handlers of this link gives own
    // 2, and the wait ends when Active_ falls to 2. When the thread tracks another link, own is 0.
    const int own = Depth_.Link == this ? Depth_.Count : 0;
    auto idle = [&] {
      std::lock_guard guard(Lock_);
      return Active_ <= own;
    };
    // Blocking the main thread would stall work other threads hand to it; WaitServing keeps
    // serving that work until idle holds.
    if (rtl::MainThread::IsCurrent()) {
      rtl::MainThread::WaitServing(idle);
      return;
    }
    std::unique_lock guard(Lock_);
    // Leave notifies on every exit, and the predicate is checked again under Lock_ each time.
    Idle_.wait(guard, [&] { return Active_ <= own; });
  }

 private:
  TvxrICEClient_Base* Enter()
  {
    std::lock_guard guard(Lock_);
    if (Agent_ == nullptr) return nullptr;
    ++Active_;
    // One thread tracks only one link: a nested entry into a second link raises Active_ but not
    // the depth.
    if (Depth_.Link == this || Depth_.Count == 0) {
      Depth_.Link = this;
      ++Depth_.Count;
    }
    return Agent_;
  }

  void Leave()
  {
    // Depth_ is thread-local and needs no lock; it is lowered only when Enter counted this entry
    // for this link.
    if (Depth_.Link == this && --Depth_.Count == 0) Depth_.Link = nullptr;
    std::lock_guard guard(Lock_);
    --Active_;
    // Wakes a Detach waiting on another thread so it can check Active_ again.
    Idle_.notify_all();
  }

  // How deep the current thread is inside handlers of one link.
  struct Depth {
    TvxrICEClientLink* Link = nullptr;
    int Count = 0;
  };
  // One Depth per thread, shared by every link.
  static thread_local Depth Depth_;

  std::mutex Lock_;
  std::condition_variable Idle_;
  TvxrICEClient_Base* Agent_;  // under Lock_
  // Number of handler runs, on all threads, that are inside the agent's method right now.
  int Active_ = 0;             // under Lock_
};

thread_local TvxrICEClientLink::Depth TvxrICEClientLink::Depth_;

namespace {

// A handler the agent installs on the TURN client in place of the client's own: it runs the
// agent's method while the agent is attached, afterwards the handler the TURN client had
// before the take-over (when it had one).
template <class... Args>
std::function<void(Args...)> AgentHandler(
    const std::shared_ptr<TvxrICEClientLink>& link, void (TvxrICEClient_Base::*method)(Args...),
    std::type_identity_t<std::function<void(Args...)>> previous = nullptr)
{
  // previous is moved into the handler, so the handler owns its fallback; the arguments are taken
  // by value and handed as lvalues to whichever branch runs.
  return [link, method, previous = std::move(previous)](Args... args) {
    link->Run([&](TvxrICEClient_Base& a) { (a.*method)(args...); },
              [&] {
                // An empty previous means a detached handler does nothing at all.
                if (previous) previous(args...);
              });
  };
}

// Reads a request that reached the agent, checking its integrity through validate; false for
// bytes that only start like STUN and for a wrong fingerprint.
template <class Validate>
bool ReadServerRequest(TvxrSTUN_Message& message, const TBytes& bytes, Validate&& validate)
{
  // Set before Read so the message is parsed as a request to a server and validate is asked for
  // the password when MESSAGE-INTEGRITY is checked.
  message.MessageType = stmtServerRequest;
  message.OnICEValidateMessageIntegrity = std::forward<Validate>(validate);
  // A Read that throws stands for bytes that are no readable STUN message.
  try {
    message.Read(bytes);
  } catch (const Exception&) {
    return false;
  }
  // Only a fingerprint found wrong rejects; a message with no fingerprint is still accepted.
  return message.Fingerprint != stfsFingerprintInvalid;
}

bool IsIPv6Address(const std::string& address)
{
  return address.find(':') != std::string::npos;
}

bool IsLiteralAddress(const std::string& address)
{
  // The port is a placeholder; only whether the text parses as an IP literal matters, so host
  // names give false.
  return net::SocketAddress::FromLiteral(address, 0).has_value();
}

// A new response to aRequest: same method, magic cookie and transaction id.
void AnswerHeader(const TvxrSTUN_Message& aRequest, TvxrStunMessageClass aClass,
                  TvxrSTUN_Message& aAnswer)
{
  aAnswer.MessageType = stmtServerResponse;
  aAnswer.Header.MessageType_Class = aClass;
  aAnswer.Header.MessageType_Method = aRequest.Header.MessageType_Method;
  aAnswer.Header.MagicCookie = aRequest.Header.MagicCookie;
  aAnswer.Header.TransactionId = aRequest.Header.TransactionId;
  aAnswer.Header.MessageLength = 0;
  // The answer carries a fingerprint only when the request had a valid one.
  aAnswer.Fingerprint =
      aRequest.Fingerprint == stfsFingerprintValid ? stfsFingerprintValid : stfsNone;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life

TvxrICEClient_Base::TvxrICEClient_Base() : Link_(std::make_shared<TvxrICEClientLink>(this)) {}

TvxrICEClient_Base::~TvxrICEClient_Base()
{
  StopThreads();
}

void TvxrICEClient_Base::StopThreads()
{
  // From now on every Do* method that tests IsDestroying returns early, before the timer and the
  // link are stopped.
  MarkDestroying();
  // Not under MakeLock_: a tick that is running may need it before it can end.
  TvxrICE_SchedulingChecks* scheduler = nullptr;
  {
    std::lock_guard guard(MakeLock_);
    scheduler = ICESchedulingChecks_.get();
  }
  // StopTimer waits for the timer, so no connectivity check starts after it returns.
  if (scheduler != nullptr) scheduler->StopTimer();
  // After this, handlers installed by TakeOver run only the TURN client's earlier handlers.
  Link_->Detach();
  std::lock_guard guard(TURNLock_);
  // Cleared only after Detach, so handlers still running until then could still find the TURN
  // client.
  TURNClient_ = nullptr;
}

void TvxrICEClient_Base::SetTURNClient(TvxrTURNClient_Base* value)
{
  TvxrTURNClient_Base* previous = nullptr;
  {
    std::lock_guard guard(TURNLock_);
    // Setting the same client again returns early and registers no second notification.
    if (TURNClient_ == value) return;
    previous = TURNClient_;
    TURNClient_ = value;
  }
  // Outside the TURN lock: a destruction holds the notification lock while it takes ours.
  if (previous != nullptr) RemoveFreeNotification(previous);
  // The registration makes Notification get called when this client goes, and Notification then
  // clears TURNClient_.
  if (value != nullptr) FreeNotification(value);
}

TvxrTURNClient_Base* TvxrICEClient_Base::GetTURNClient()
{
  std::lock_guard guard(TURNLock_);
  return TURNClient_;
}

void TvxrICEClient_Base::Notification(rtl::Component* component, rtl::ComponentOperation operation)
{
  TvxrICE_Component::Notification(component, operation);
  // Only removals are handled; insertions and a null component are ignored.
  if (operation == rtl::ComponentOperation::Insert || component == nullptr) return;
  std::lock_guard guard(TURNLock_);
  if (component == static_cast<rtl::Component*>(TURNClient_)) TURNClient_ = nullptr;
}

void TvxrICEClient_Base::Loaded()
{
  TvxrICE_Component::Loaded();
  TakeOver();
}

void TvxrICEClient_Base::TakeOver()
{
  // The TURN client goes only on the thread that loads the agent, so it stays while this runs.
  TvxrTURNClient_Base* turn = nullptr;
  {
    std::lock_guard guard(TURNLock_);
    // TakenOver_ is set under TURNLock_, so only the first call installs handlers even when calls
    // race.
    if (TURNClient_ == nullptr || TakenOver_) return;
    TakenOver_ = true;
    turn = TURNClient_;
  }

  // The read thread delivers under its client's lock: holding it, no handler is running while
  // they change.
  TvxrUDPCLient_Base& udp = turn->GetUDPClient();
  std::lock_guard reading(udp.GetIdUDPClient().CS);
  // Each handler holds its own copy of the link, so the link outlives the agent as long as any
  // handler exists.
  const std::shared_ptr<TvxrICEClientLink> link = Link_;

  // The TURN client's handlers become the agent's own events: each Do* method calls them first,
  // and a detached handler calls them directly.
  OnSTUNResponseSuccess = turn->OnSTUNResponseSuccess;
  OnSTUNResponseError = turn->OnSTUNResponseError;
  OnSTUNException = turn->OnSTUNException;
  OnTURNAllocate = turn->OnTURNAllocate;
  OnTURNDataIndication = turn->OnTURNDataIndication;
  OnTURNChannelData = turn->OnTURNChannelData;

  turn->OnSTUNResponseSuccess =
      AgentHandler(link, &TvxrICEClient_Base::DoSTUNResponseSuccess, OnSTUNResponseSuccess);
  turn->OnSTUNResponseError =
      AgentHandler(link, &TvxrICEClient_Base::DoSTUNResponseError, OnSTUNResponseError);
  turn->OnSTUNException = AgentHandler(link, &TvxrICEClient_Base::DoSTUNException, OnSTUNException);
  turn->OnTURNAllocate = AgentHandler(link, &TvxrICEClient_Base::DoTURNAllocate, OnTURNAllocate);
  turn->OnTURNDataIndication =
      AgentHandler(link, &TvxrICEClient_Base::DoTURNDataIndication, OnTURNDataIndication);
  turn->OnTURNChannelData =
      AgentHandler(link, &TvxrICEClient_Base::DoTURNChannelData, OnTURNChannelData);
  // These four get no previous handler, so once the link is detached they do nothing.
  turn->OnICERequestMessageIntegrityPassword =
      AgentHandler(link, &TvxrICEClient_Base::DoRequestMessageIntegrityPassword);
  turn->OnICEValidateMessageIntegrity =
      AgentHandler(link, &TvxrICEClient_Base::DoValidateMessageIntegrity);
  turn->OnICERequestBinding = AgentHandler(link, &TvxrICEClient_Base::DoRequestBinding);
  turn->OnRetransmissionTimeout = AgentHandler(link, &TvxrICEClient_Base::DoRetransmissionTimeout);
  // Checks are authenticated before the TURN client reads them.
  udp.OnUDPRead = [link, previous = udp.OnUDPRead](TvxrUDPComponent* s, TvxrUDPSocket* socket,
                                                   const TBytes& bytes) {
    bool answered = false;
    // When detached the empty branch runs, answered stays false and the bytes go on to the earlier
    // read handler.
    link->Run([&](TvxrICEClient_Base& a) { answered = a.DoScreenRequest(socket, bytes); }, [] {});
    // A request that DoScreenRequest refused and answered never reaches the TURN client.
    if (!answered && previous) previous(s, socket, bytes);
  };
}

// ---------------------------------------------------------------------------------------------
// Members made on first use

TvxrICE_CandidatePairs& TvxrICEClient_Base::GetICECandidatePairs()
{
  std::lock_guard guard(MakeLock_);
  if (!ICECandidatePairs_) {
    ICECandidatePairs_ = std::make_unique<TvxrICE_CandidatePairs>();
    // Copied only when the store is made; a later change to the option does not reach an existing
    // store.
    ICECandidatePairs_->MaxCandidatePairs = ICEOptions.CheckList.MaxCandidatePairs;
    ICECandidatePairs_->OnCandidatePairNominated = [this](void* s, TvxrICE_CandidatePair* p) {
      DoICECandidatePairNominated(s, p);
    };
    ICECandidatePairs_->OnCandidatePairFailed = [this](void* s, TvxrICE_CandidatePair* p,
                                                       const std::string& reason) {
      DoICECandidatePairFailed(s, p, reason);
    };
  }
  return *ICECandidatePairs_;
}

TvxrICE_SchedulingChecks& TvxrICEClient_Base::GetICESchedulingChecks()
{
  std::lock_guard guard(MakeLock_);
  if (!ICESchedulingChecks_) {
    ICESchedulingChecks_ = std::make_unique<TvxrICE_SchedulingChecks>();
    ICESchedulingChecks_->OnException = [this](TvxrTimer* s, const Exception& e) {
      DoSchedulerException(s, e);
    };
    // The scheduler calls this on its timer thread for each pair it picks.
    ICESchedulingChecks_->OnConnectivityCheck = [this](void* s, TvxrICE_CandidatePair* p) {
      DoConnectivityCheck(s, p);
    };
  }
  return *ICESchedulingChecks_;
}

TvxrICE_RTCSessionDescription& TvxrICEClient_Base::GetLocalDescription()
{
  std::lock_guard guard(MakeLock_);
  if (!LocalDescription_) LocalDescription_ = std::make_unique<TvxrICE_RTCSessionDescription>();
  return *LocalDescription_;
}

TvxrICE_RTCSessionDescription& TvxrICEClient_Base::GetRemoteDescription()
{
  std::lock_guard guard(MakeLock_);
  if (!RemoteDescription_) RemoteDescription_ = std::make_unique<TvxrICE_RTCSessionDescription>();
  return *RemoteDescription_;
}

void TvxrICEClient_Base::KickTriggeredChecks()
{
  // HasTriggeredChecks also counts pairs in the valid list, which the next scheduler step moves
  // into the triggered queue. It is called before MakeLock_ is taken because GetICECandidatePairs
  // takes that lock itself.
  if (!GetICECandidatePairs().HasTriggeredChecks()) return;
  std::lock_guard guard(MakeLock_);
  // Kick only wakes an existing scheduler, so the check goes out without waiting for the rest of
  // the interval; no scheduler is made here.
  if (ICESchedulingChecks_) ICESchedulingChecks_->Kick();
}

// ---------------------------------------------------------------------------------------------
// Public operations

void TvxrICEClient_Base::GatherCandidates()
{
  DoGatherCandidates();
}

void TvxrICEClient_Base::SetLocalDescription(TvxrICERTCSdpType aType,
                                             const std::string& aRTCSessionDescription)
{
  DoSetLocalDescription(aType, aRTCSessionDescription);
}

void TvxrICEClient_Base::SetRemoteDescription(TvxrICERTCSdpType aType,
                                              const std::string& aRTCSessionDescription)
{
  DoSetRemoteDescription(aType, aRTCSessionDescription);
}

void TvxrICEClient_Base::AddRTCIceCandidate(const std::string& aCandidate)
{
  DoAddRemoteCandidate(aCandidate);
}

void TvxrICEClient_Base::ProcessCandidates()
{
  // CreateCheckList rebuilds and returns the store's one check list each time; AddCheckList marks
  // it running and starts or retimes the scheduler's timer.
  const std::shared_ptr<TvxrICE_CheckList> checkList = GetICECandidatePairs().CreateCheckList();
  GetICESchedulingChecks().AddCheckList(checkList);
}

// ---------------------------------------------------------------------------------------------
// Gathering

void TvxrICEClient_Base::DoGatherCandidates()
{
  // Candidates and pairs go, but transaction ids of checks already sent stay, so their late
  // answers are still taken as check answers and not as gathering results.
  GetICECandidatePairs().Clear();
  uint16_t port = 0;
  bool ipv6 = false;
  // present is false when no TURN client is set, and gathering stops here.
  const bool present = WithTURN([&](TvxrTURNClient_Base& turn) {
    // The socket every check leaves from; it binds on first use.
    net::UdpSocket& socket = turn.GetUDPClient().GetIdUDPClient().Binding();
    socket.Open();
    // Port 0 means no local port is known, and then no host candidates are added.
    port = socket.LocalAddress().Port();
    // Decides below whether local IPv6 addresses can become host candidates.
    ipv6 = socket.Version() == net::IPVersion::IPv6;
  });
  if (!present) return;
  // Host candidates do not wait for any server.
  if (port != 0) DoAddHostCandidates(port, ipv6);
  bool relayAgain = false;
  TvxrTURNAllocationInfo relayed;
  WithTURN([&](TvxrTURNClient_Base& turn) {
    // The server-reflexive candidate comes later, from the answer handled in
    // DoSTUNResponseSuccess.
    if (ICEOptions.GatherCandidates.STUN) turn.SendRequest();
    if (!ICEOptions.GatherCandidates.TURN) return;
    // With a live allocation no new one is asked for: the relayed candidate is made again from its
    // info and from the related address DoTURNAllocate saved. Otherwise Allocate is sent and
    // DoTURNAllocate adds the candidate when it succeeds.
    relayAgain = turn.HasLiveAllocation();
    if (relayAgain) {
      relayed = turn.GetAllocation()->GetInfo();
    } else {
      turn.Allocate();
    }
  });
  if (!relayAgain) return;
  std::string relatedIP;
  uint16_t relatedPort = 0;
  {
    // RelayedLock_ guards these because DoTURNAllocate writes them on the TURN client's thread.
    std::lock_guard lock(RelayedLock_);
    relatedIP = RelayedRelatedIP_;
    relatedPort = RelayedRelatedPort_;
  }
  // The arguments go as type, address, related port, related address, port.
  DoAddLocalCandidate(ictRelay, relayed.RelayedIP, relatedPort, relatedIP, relayed.RelayedPort);
}

void TvxrICEClient_Base::DoAddHostCandidates(uint16_t aPort, bool aIPv6Socket)
{
  // Every local address with text becomes a host candidate on the one socket's port.
  for (const net::LocalAddress& address : net::LocalAddressList()) {
    if (address.IP.empty()) continue;
    // An IPv4 socket cannot be reached at an IPv6 address.
    if (!aIPv6Socket && address.Version == net::IPVersion::IPv6) continue;
    DoAddLocalCandidate(ictHost, address.IP, 0, "", aPort);
  }
}

void TvxrICEClient_Base::DoAddLocalCandidate(TvxrICECandidateType aType,
                                             const std::string& aAddress, uint16_t aRelatedPort,
                                             const std::string& aRelatedAddress, uint16_t aPort)
{
  auto candidate = std::make_shared<TvxrICE_Candidate>();
  candidate->LocalRemote = iclrLocal;
  candidate->Type = aType;
  candidate->Address = aAddress;
  candidate->Port = aPort;
  candidate->RelatedAddress = aRelatedAddress;
  candidate->RelatedPort = aRelatedPort;
  // Every local candidate is made for component 1.
  candidate->Component = 1;
  // Without a TURN client, Transport and IceServer keep their default values.
  WithTURN([&](TvxrTURNClient_Base& turn) {
    candidate->Transport = turn.GetTransport();
    candidate->IceServer = turn.GetHost() + ":" + std::to_string(turn.GetPort());
  });
  candidate->ComputeFoundation();
  candidate->ComputePriority();
  // AddCandidate skips only the same object, so a new candidate is always stored, also when its
  // address repeats; the check list's pruning drops the redundant pairs.
  GetICECandidatePairs().AddCandidate(candidate);
  DoICECandidate(candidate.get());
}

void TvxrICEClient_Base::DoAddRemoteCandidate(const std::string& aText)
{
  auto candidate = std::make_shared<TvxrICE_Candidate>();
  candidate->LocalRemote = iclrRemote;
  candidate->Read(aText);
  // Stored even when its address is no literal; pairing skips such remote candidates.
  GetICECandidatePairs().AddCandidate(candidate);
  if (!IsLiteralAddress(candidate->Address)) return;
  WithTURN([&](TvxrTURNClient_Base& turn) {
    // A permission is made only while the allocation has a relayed address, so relayed checks to
    // this peer can pass the server.
    if (turn.GetAllocation()->GetInfo().HasRelayedAddress()) {
      turn.CreatePermission(candidate->Address);
    }
  });
}

void TvxrICEClient_Base::DoSetLocalDescription(TvxrICERTCSdpType aType, const std::string& aSDP)
{
  GetLocalDescription().SetSDPType(aType);
  // An offer sets the controlling role without settling it, and SetControlRole computes the pair
  // priorities again; any other type leaves the role as it is.
  if (aType == sdptOffer) GetICECandidatePairs().SetControlRole(iccrControlling);
  GetLocalDescription().SetSDP(aSDP);
}

void TvxrICEClient_Base::DoSetRemoteDescription(TvxrICERTCSdpType aType, const std::string& aSDP)
{
  GetRemoteDescription().SetSDPType(aType);
  GetRemoteDescription().SetSDP(aSDP);
}

// ---------------------------------------------------------------------------------------------
// TURN client events

void TvxrICEClient_Base::DoSTUNResponseSuccess(TvxrSTUNClient_Base* Sender,
                                               TvxrSocketConnection* aSocket,
                                               TvxrSTUN_Message* aMessage,
                                               TvxrSTUN_ResponseBinding* aBinding)
{
  // The TURN client's earlier handler runs first, even while the agent is being destroyed.
  if (OnSTUNResponseSuccess) OnSTUNResponseSuccess(Sender, aSocket, aMessage, aBinding);
  if (IsDestroying() || aMessage == nullptr) return;
  // A response to a check, also to one of a check list since rebuilt, is no gathering result.
  if (GetICECandidatePairs().ProcessSTUNResponse(aSocket, *aMessage, "")) {
    // A success may have put a pair into the valid list, so the scheduler is woken to check it
    // again at once.
    KickTriggeredChecks();
    return;
  }
  // Not an answer to a check: a gathering answer, whose mapped address becomes the
  // server-reflexive candidate.
  if (aBinding == nullptr || aBinding->RemoteIP.empty() || aBinding->RemotePort == 0) return;
  DoAddLocalCandidate(ictServerReflexive, aBinding->RemoteIP, 0, "", aBinding->RemotePort);
}

void TvxrICEClient_Base::DoSTUNResponseError(TvxrSTUNClient_Base* Sender,
                                             TvxrSocketConnection* aSocket,
                                             TvxrSTUN_Message* aMessage,
                                             TvxrSTUN_ResponseError* aError)
{
  if (OnSTUNResponseError) OnSTUNResponseError(Sender, aSocket, aMessage, aError);
  if (IsDestroying() || aMessage == nullptr) return;
  TvxrSTUN_ResponseError error;
  if (aError != nullptr) {
    error.Code = aError->Code;
    error.Reason = aError->Reason;
  }
  // An error is never taken for a success, also when it gives no reason.
  const std::string reason = error.Reason.empty() ? std::to_string(error.Code) : error.Reason;
  if (GetICECandidatePairs().ProcessSTUNResponse(aSocket, *aMessage, reason)) {
    KickTriggeredChecks();
    return;
  }
  // An error that answers no check is reported as a candidate error with its own reason, which may
  // be empty.
  TvxrICE_Candidate_Error candidateError;
  candidateError.Code = error.Code;
  candidateError.Reason = error.Reason;
  DoICECandidateError(&candidateError);
}

void TvxrICEClient_Base::DoSTUNException(TvxrSTUNClient_Base* Sender, const Exception& E)
{
  if (OnSTUNException) OnSTUNException(Sender, E);
  DoICEException(E);
}

void TvxrICEClient_Base::DoTURNAllocate(TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket,
                                        TvxrSTUN_Message* aMessage,
                                        TvxrTURN_ResponseAllocation* aAllocation)
{
  if (OnTURNAllocate) OnTURNAllocate(Sender, aSocket, aMessage, aAllocation);
  if (IsDestroying() || Sender == nullptr) return;
  // The relayed address comes from the allocation held by Sender; aAllocation supplies only the
  // reflexive address.
  const TvxrTURNAllocationInfo info = Sender->GetAllocation()->GetInfo();
  if (!info.HasRelayedAddress()) return;
  std::string reflexiveIP;
  uint16_t reflexivePort = 0;
  if (aAllocation != nullptr) {
    reflexiveIP = aAllocation->ReflexiveIP;
    reflexivePort = aAllocation->ReflexivePort;
  }
  {
    // Saved so that a later gathering with a live allocation makes the relayed candidate again
    // with the same related address.
    std::lock_guard lock(RelayedLock_);
    RelayedRelatedIP_ = reflexiveIP;
    RelayedRelatedPort_ = reflexivePort;
  }
  DoAddLocalCandidate(ictRelay, info.RelayedIP, reflexivePort, reflexiveIP, info.RelayedPort);
}

void TvxrICEClient_Base::DoTURNDataIndication(TvxrTURNClient_Base* Sender,
                                              TvxrSocketConnection* aSocket,
                                              TvxrSTUN_Message* aMessage,
                                              TvxrTURN_ResponseDataIndication* aDataIndication)
{
  if (OnTURNDataIndication) OnTURNDataIndication(Sender, aSocket, aMessage, aDataIndication);
  if (IsDestroying() || aDataIndication == nullptr) return;
  DoRelayData(aSocket, aDataIndication->Data, aDataIndication->PeerPort, aDataIndication->PeerIP);
}

void TvxrICEClient_Base::DoTURNChannelData(TvxrTURNClient_Base* Sender,
                                           TvxrSocketConnection* aSocket,
                                           TvxrTURNChannelData* aChannelData)
{
  if (OnTURNChannelData) OnTURNChannelData(Sender, aSocket, aChannelData);
  if (IsDestroying() || aChannelData == nullptr || Sender == nullptr) return;
  // The peer bound to the channel: the answer goes back to it through the relay.
  const std::shared_ptr<TvxrTURNChannel> channel =
      Sender->GetAllocation()->GetChannels().GetChannel(aChannelData->ChannelID);
  if (!channel) return;
  DoRelayData(aSocket, aChannelData->Data, channel->PeerPort, channel->PeerIP);
}

void TvxrICEClient_Base::DoRelayData(TvxrSocketConnection* aSocket, const TBytes& aBytes,
                                     uint16_t aPeerPort, const std::string& aPeerIP)
{
  // Without the peer's address no answer could go back through the relay.
  if (aPeerIP.empty() || aPeerPort == 0) return;
  // Relayed data that does not even start like STUN is ignored without any answer.
  if (aBytes.size() < STUNHeaderSize || !IsSTUNFirstByte(aBytes[0])) return;
  TvxrSTUN_Message message;
  // Relayed data may only start like STUN.
  if (!ReadServerRequest(message, aBytes,
                         std::bind_front(&TvxrICEClient_Base::DoValidateMessageIntegrity, this))) {
    return;
  }
  // Only binding requests are answered; other relayed STUN messages are dropped here.
  if (message.Header.MessageType_Class != stmcRequest ||
      message.Header.MessageType_Method != stmmBinding) {
    return;
  }
  // The peer's address is passed on so that SendAnswer sends the answer back to it through the
  // relay.
  DoRequestBinding(nullptr, aSocket, &message, aPeerIP, aPeerPort);
}

void TvxrICEClient_Base::DoValidateMessageIntegrity(void*, const std::string&,
                                                    std::string& Password)
{
  // Requests reaching this agent are signed with its own password; the username is not looked at.
  Password = GetLocalDescription().GetICE_Password();
}

void TvxrICEClient_Base::DoRequestMessageIntegrityPassword(void*, TvxrSTUN_Message* aMessage,
                                                           std::string& Password)
{
  if (aMessage == nullptr) return;
  const TvxrStunMessageClass cls = aMessage->Header.MessageType_Class;
  // What this agent sends as a request or indication is signed with the peer's password, any
  // response with its own: a check to the peer uses the remote password, an answer to the peer's
  // check the local one.
  Password = cls == stmcRequest || cls == stmcIndication ? GetRemoteDescription().GetICE_Password()
                                                         : GetLocalDescription().GetICE_Password();
}

void TvxrICEClient_Base::DoRetransmissionTimeout(void*, const TBytes& aBytes,
                                                 const std::string& aIPAddress, uint16_t aPort)
{
  if (IsDestroying()) return;
  // The store reads the sent check back from aBytes and handles it as an answer with the time-out
  // as its error.
  GetICECandidatePairs().RetransmissionTimeout(aBytes, aIPAddress, aPort);
}

// ---------------------------------------------------------------------------------------------
// Answering the peer's checks

bool TvxrICEClient_Base::DoScreenRequest(TvxrSocketConnection* aSocket, const TBytes& aBytes)
{
  // Runs on the UDP read thread before the TURN client sees the bytes; false hands the bytes on
  // unchanged.
  if (IsDestroying() || aSocket == nullptr) return false;
  if (aBytes.size() < STUNHeaderSize || !IsSTUNFirstByte(aBytes[0])) return false;
  // The class is read from the first two bytes before a full parse, so only requests are screened.
  if (MessageTypeToClass(ReadUInt16BE(aBytes, 0)) != stmcRequest) return false;
  TvxrSTUN_Message message;
  // What cannot be read is the TURN client's to report.
  if (!ReadServerRequest(message, aBytes,
                         std::bind_front(&TvxrICEClient_Base::DoValidateMessageIntegrity, this))) {
    return false;
  }
  const uint16_t refusal = DoAuthenticateBinding(message);
  // A request that passes is left to the TURN client's own handling.
  if (refusal == 0) return false;
  DoSendBindingError(aSocket, &message, refusal, 0, "");
  return true;
}

uint16_t TvxrICEClient_Base::DoAuthenticateBinding(const TvxrSTUN_Message& aRequest)
{
  const TvxrSTUN_AttributeList& attributes = aRequest.Attributes;
  if (aRequest.Header.MessageType_Method != stmmBinding) return 400;
  const auto* username = attributes.GetAttribute<TvxrSTUN_Attribute_USERNAME>(stmaUsername);
  if (username == nullptr || attributes.GetAttribute(stmaMesssage_Integrity) == nullptr) return 400;
  if (attributes.GetAttribute(stmaICE_Controlling) == nullptr &&
      attributes.GetAttribute(stmaICE_Controlled) == nullptr) {
    return 400;
  }
  const std::string localUfrag = GetLocalDescription().GetICE_Ufrag();
  const std::string remoteUfrag = GetRemoteDescription().GetICE_Ufrag();
  const std::string& name = username->Username;
  // The username must start with the local ufrag and a colon and have at least one more character.
  // With local "abc", "abc:xyz" passes, while "abc:" (4 not above 4) and "abd:xyz" fail.
  if (localUfrag.empty() || name.size() <= localUfrag.size() + 1 ||
      name.compare(0, localUfrag.size() + 1, localUfrag + ":") != 0) {
    return 401;
  }
  // Before the remote description is known any remote part is accepted; afterwards the whole
  // username must match exactly.
  if (!remoteUfrag.empty() && name != localUfrag + ":" + remoteUfrag) return 401;
  if (aRequest.MessageIntegrity != stisMessageIntegrityValid) return 401;
  return 0;
}

void TvxrICEClient_Base::DoRequestBinding(TvxrSTUNClient_Base*, TvxrSocketConnection* aSocket,
                                          TvxrSTUN_Message* aMessage, const std::string& aPeerIP,
                                          uint16_t aPeerPort)
{
  if (IsDestroying() || aMessage == nullptr) return;
  // Nothing of a check that fails authentication is believed: no role change, no success.
  if (const uint16_t refusal = DoAuthenticateBinding(*aMessage)) {
    DoSendBindingError(aSocket, aMessage, refusal, aPeerPort, aPeerIP);
    return;
  }
  // Checked before the application's handler, so a check that loses the role contest gets 487 and
  // nothing else.
  if (IsRoleConflict(aSocket, aMessage)) {
    DoSendRoleConflict(aSocket, aMessage, aPeerPort, aPeerIP);
    return;
  }
  bool accept = true;
  // The binding details are built only when a handler is set; a handler that clears accept leaves
  // the check with no answer at all.
  if (OnICEReceiveBindingRequest) {
    TvxrICE_Binding binding;
    const TvxrSTUN_AttributeList& attributes = aMessage->Attributes;
    if (const auto* u = attributes.GetAttribute<TvxrSTUN_Attribute_USERNAME>(stmaUsername)) {
      binding.Username = u->Username;
    }
    if (const auto* p = attributes.GetAttribute<TvxrSTUN_Attribute_PRIORITY>(stmaPriority)) {
      binding.Priority = p->Priority;
    }
    if (attributes.GetAttribute(stmaICE_Controlling) != nullptr) {
      binding.ControlRole = iccrControlling;
    } else if (attributes.GetAttribute(stmaICE_Controlled) != nullptr) {
      binding.ControlRole = iccrControlled;
    }
    binding.UseCandidate = attributes.GetAttribute(stmaUse_Candidate) != nullptr;
    OnICEReceiveBindingRequest(this, &binding, aMessage, accept);
  }
  if (accept) DoSendBindingSuccess(aSocket, aMessage, aPeerPort, aPeerIP);
}

bool TvxrICEClient_Base::IsRoleConflict(TvxrSocketConnection*, TvxrSTUN_Message* aMessage)
{
  using Control = TvxrSTUN_Attribute_ICE_CONTROL_BASE;
  const TvxrSTUN_AttributeList& attributes = aMessage->Attributes;
  const auto* controlling = attributes.GetAttribute<Control>(stmaICE_Controlling);
  // When both role attributes are present only ICE-CONTROLLING is read.
  const auto* controlled =
      controlling == nullptr ? attributes.GetAttribute<Control>(stmaICE_Controlled) : nullptr;
  TvxrICE_CandidatePairs& store = GetICECandidatePairs();
  const TvxrICEControlRole role = store.GetControlRole();
  if (role == iccrControlling && controlling != nullptr) {
    // Both claim controlling: the larger 64-bit tie-breaker keeps it, and a tie goes to this
    // agent. Own 0x10 against 0x05 answers 487; own 0x05 against 0x10 settles this agent as
    // controlled and accepts the check.
    const uint64_t own = ReadUInt64BE(store.GetTieBreaker(), 0);
    if (own >= ReadUInt64BE(controlling->TieBreaker, 0)) return true;
    store.SettleControlRole(iccrControlled);
    return false;
  }
  if (role == iccrControlled && controlled != nullptr) {
    // Both claim controlled: here a tie or a larger own value makes this agent controlling and
    // accepts, while a smaller one answers 487. With no role, or no matching claim, there is no
    // conflict.
    const uint64_t own = ReadUInt64BE(store.GetTieBreaker(), 0);
    if (own >= ReadUInt64BE(controlled->TieBreaker, 0)) {
      store.SettleControlRole(iccrControlling);
      return false;
    }
    return true;
  }
  return false;
}

void TvxrICEClient_Base::SendAnswer(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aAnswer,
                                    uint16_t aPeerPort, const std::string& aPeerIP)
{
  // Through the relay the answer goes as an indication to the peer's address; otherwise as a
  // response to the socket's remote address. With neither, nothing is sent.
  if (!aPeerIP.empty() && aPeerPort != 0) {
    const TBytes bytes = aAnswer.Write();
    WithTURN([&](TvxrTURNClient_Base& turn) { turn.DoSendIndication(aPeerIP, aPeerPort, bytes); });
    return;
  }
  if (aSocket == nullptr) return;
  const std::string ip = aSocket->GetIP();
  const auto port = static_cast<uint16_t>(aSocket->GetPort());
  WithTURN([&](TvxrTURNClient_Base& turn) { turn.DoSendResponse(aAnswer, ip, port); });
}

void TvxrICEClient_Base::DoSendBindingSuccess(TvxrSocketConnection* aSocket,
                                              TvxrSTUN_Message* aRequest, uint16_t aPeerPort,
                                              const std::string& aPeerIP)
{
  TvxrSTUN_Message answer;
  AnswerHeader(*aRequest, stmcResponseSuccess, answer);
  answer.Credentials = stauShortTermCredential;
  // The answer is signed only when the request's integrity state says so; as a response it takes
  // the local password.
  answer.MessageIntegrity = aRequest->MessageIntegrity;
  answer.MessageIntegritySHA256 = aRequest->MessageIntegritySHA256;
  answer.OnICERequestMessageIntegrityPassword = [this](void* s, TvxrSTUN_Message* m,
                                                       std::string& password) {
    DoRequestMessageIntegrityPassword(s, m, password);
  };
  // The address the check came from: through the relay that is the peer's, not the server's.
  const bool relayed = !aPeerIP.empty() && aPeerPort != 0;
  const std::string address = relayed ? aPeerIP : (aSocket ? aSocket->GetIP() : std::string());
  const auto port = relayed ? aPeerPort : static_cast<uint16_t>(aSocket ? aSocket->GetPort() : 0);
  std::unique_ptr<TvxrSTUN_Attribute> mapped;
  // Only a request with the standard magic cookie gets XOR-MAPPED-ADDRESS, whose encoding needs
  // the transaction id; others get the plain MAPPED-ADDRESS.
  if (aRequest->Header.MagicCookie == STUNMagicCookie) {
    auto xored = std::make_unique<TvxrSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    xored->TransactionId = aRequest->Header.TransactionId;
    mapped = std::move(xored);
  } else {
    mapped = std::make_unique<TvxrSTUN_Attribute_MAPPED_ADDRESS>();
  }
  // Family 2 for an address with a colon, 1 for any other.
  mapped->Family = IsIPv6Address(address) ? 2 : 1;
  mapped->Address = address;
  mapped->Port = port;
  answer.Attributes.Add(std::move(mapped));
  SendAnswer(aSocket, answer, aPeerPort, aPeerIP);
}

void TvxrICEClient_Base::DoSendRoleConflict(TvxrSocketConnection* aSocket,
                                            TvxrSTUN_Message* aRequest, uint16_t aPeerPort,
                                            const std::string& aPeerIP)
{
  TvxrSTUN_Message answer;
  AnswerHeader(*aRequest, stmcResponseError, answer);
  // Signed like a success: a peer takes a role change only from who knows the password.
  answer.Credentials = stauShortTermCredential;
  answer.MessageIntegrity = stisMessageIntegrityValid;
  answer.OnICERequestMessageIntegrityPassword = [this](void* s, TvxrSTUN_Message* m,
                                                       std::string& password) {
    DoRequestMessageIntegrityPassword(s, m, password);
  };
  auto code = std::make_unique<TvxrSTUN_Attribute_ERROR_CODE>();
  code->Code = 487;
  code->Reason = texts::STUNRoleConflict;
  answer.Attributes.Add(std::move(code));
  SendAnswer(aSocket, answer, aPeerPort, aPeerIP);
}

void TvxrICEClient_Base::DoSendBindingError(TvxrSocketConnection* aSocket,
                                            TvxrSTUN_Message* aRequest, uint16_t aCode,
                                            uint16_t aPeerPort, const std::string& aPeerIP)
{
  TvxrSTUN_Message answer;
  AnswerHeader(*aRequest, stmcResponseError, answer);
  auto code = std::make_unique<TvxrSTUN_Attribute_ERROR_CODE>();
  // The code and reason come from GetErrorCodeAndReason, chosen only by whether aCode is 401.
  GetErrorCodeAndReason(aCode == 401 ? 1 : 0, code->Code, code->Reason);
  answer.Attributes.Add(std::move(code));
  SendAnswer(aSocket, answer, aPeerPort, aPeerIP);
}

// ---------------------------------------------------------------------------------------------
// Sending checks

void TvxrICEClient_Base::DoConnectivityCheck(void*, TvxrICE_CandidatePair* aCandidatePair)
{
  if (IsDestroying() || aCandidatePair == nullptr) return;
  // Succeeded marks a valid pair the scheduler took back from the valid list, so this check
  // carries USE-CANDIDATE.
  DoSendBindingRequest(*aCandidatePair, aCandidatePair->State.load() == iccpsSucceeded);
}

void TvxrICEClient_Base::DoSendBindingRequest(TvxrICE_CandidatePair& aCandidatePair,
                                              bool UseCandidate)
{
  const std::string remoteUfrag = GetRemoteDescription().GetICE_Ufrag();
  const std::string localUfrag = GetLocalDescription().GetICE_Ufrag();
  // Until both descriptions are known no check can be signed; the pair waits for a later tick.
  if (remoteUfrag.empty() || localUfrag.empty() ||
      GetRemoteDescription().GetICE_Password().empty() || GetTURNClient() == nullptr) {
    // The pair's state is left as the scheduler set it, so an unsent Waiting pair is picked again
    // on a later tick.
    return;
  }
  TvxrICE_CandidatePairs& store = GetICECandidatePairs();

  TvxrSTUN_Message message;
  message.MessageType = stmtClientRequest;
  message.Header.MessageType_Class = stmcRequest;
  message.Header.MessageType_Method = stmmBinding;
  message.Credentials = stauShortTermCredential;
  message.Header.MagicCookie = STUNMagicCookie;
  message.Header.MessageLength = 0;
  NewTransactionId("", message.Header.TransactionId);
  message.MessageIntegrity = stisMessageIntegrityValid;
  message.Fingerprint = stfsFingerprintValid;
  message.OnICERequestMessageIntegrityPassword = [this](void* s, TvxrSTUN_Message* m,
                                                        std::string& password) {
    DoRequestMessageIntegrityPassword(s, m, password);
  };
  const std::string id = message.Header.TransactionIdString();

  // "remote:local" is the mirror of the username DoAuthenticateBinding demands from the peer.
  message.Attributes.Add<TvxrSTUN_Attribute_USERNAME>()->Username = remoteUfrag + ":" + localUfrag;
  message.Attributes.Add<TvxrSTUN_Attribute_PRIORITY>()->Priority = aCandidatePair.Remote->Priority;
  // With no role set neither attribute is added, and DoAuthenticateBinding refuses such a check
  // with 400.
  const TvxrICEControlRole role = store.GetControlRole();
  if (role == iccrControlling) {
    message.Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLING>()->TieBreaker =
        store.GetTieBreaker();
  } else if (role == iccrControlled) {
    message.Attributes.Add<TvxrSTUN_Attribute_ICE_CONTROLLED>()->TieBreaker = store.GetTieBreaker();
  }
  if (UseCandidate) message.Attributes.Add<TvxrSTUN_Attribute_USE_CANDIDATE>();

  // The pair is in progress under its new transaction before the check can be answered.
  const TvxrICECandidatePairState before = aCandidatePair.State.load();
  aCandidatePair.UseCandidate = UseCandidate;
  // Kept so that a 487 answer is judged against the role this check claimed, not the role held
  // when it comes back.
  aCandidatePair.CheckRole = role;
  // The transaction id becomes the pair's id, which is how the store finds this pair when the
  // answer arrives.
  aCandidatePair.SetID(id);
  aCandidatePair.State = iccpsInProgress;
  // Registered before sending because the answer may come in on the read thread before the send
  // returns.
  store.AddCheckTransaction(id);
  bool sent = false;
  try {
    // A check leaves from its local candidate's base: a relayed candidate's through the TURN
    // server, any other from the TURN client's own socket straight to the peer.
    const TvxrICE_Candidate& remote = *aCandidatePair.Remote;
    const bool relayed = aCandidatePair.Local->Type == ictRelay;
    sent = WithTURN([&](TvxrTURNClient_Base& turn) {
      if (relayed) {
        turn.DoSendRequestRelayed(message, remote.Address, remote.Port);
      } else {
        turn.DoSendRequest(message, remote.Address, remote.Port);
      }
    });
  } catch (...) {
    store.RemoveCheckTransaction(id);
    aCandidatePair.State = iccpsFailed;
    // The exception goes up to the scheduler's timer, which hands it to OnException and so to
    // DoSchedulerException.
    throw;
  }
  if (!sent) {
    store.RemoveCheckTransaction(id);
    // Nothing was sent for lack of a TURN client: the pair goes back to its earlier state and is
    // tried again later.
    aCandidatePair.State = before;
  }
}

void TvxrICEClient_Base::DoSchedulerException(TvxrTimer*, const Exception& E)
{
  DoICEException(E);
}

// ---------------------------------------------------------------------------------------------
// Events

void TvxrICEClient_Base::DoICECandidatePairNominated(void*, TvxrICE_CandidatePair* aCandidatePair)
{
  // Like the other event methods below, nothing is reported once destruction has begun.
  if (IsDestroying()) return;
  if (OnICECandidatePairNominated) OnICECandidatePairNominated(this, aCandidatePair);
}

void TvxrICEClient_Base::DoICECandidatePairFailed(void*, TvxrICE_CandidatePair* aCandidatePair,
                                                  const std::string& aReason)
{
  if (IsDestroying()) return;
  if (OnICECandidatePairFailed) OnICECandidatePairFailed(this, aCandidatePair, aReason);
}

void TvxrICEClient_Base::DoICECandidate(TvxrICE_Candidate* aCandidate)
{
  if (IsDestroying()) return;
  if (OnICECandidate) OnICECandidate(this, aCandidate);
}

void TvxrICEClient_Base::DoICECandidateError(TvxrICE_Candidate_Error* aError)
{
  if (IsDestroying()) return;
  if (OnICECandidateError) OnICECandidateError(this, aError);
}

void TvxrICEClient_Base::DoICEException(const Exception& E)
{
  if (IsDestroying()) return;
  if (OnICEException) OnICEException(this, E);
}

}  // namespace ferrowire
