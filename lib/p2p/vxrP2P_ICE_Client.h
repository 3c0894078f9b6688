#pragma once
// The ICE agent component. It works through a TURN client: host candidates from the machine's
// addresses and the TURN client's port, a server-reflexive candidate from a STUN Binding
// response, a relayed candidate from a TURN allocation. It takes the peer's description and
// candidate lines, builds the check list and sends the connectivity checks through the
// scheduler (those of the relayed candidate through the TURN server, the others straight from
// the TURN client's socket), answers the peer's checks (directly or through the relay) after
// authenticating them, settles role conflicts by the tie-breakers and reports candidates,
// errors, incoming checks and nominated and failed pairs through its events.
//
// It owns no socket. When it finishes loading with a TURN client assigned it takes over that
// client's events once: the handlers already there are kept and called first.
//
// Threads: the public operations run on the caller's thread; responses, incoming checks and
// indications arrive on the thread on which the TURN client raises its events, time-outs on the
// retransmission timer's thread, and checks leave from the scheduler's timer thread. The events
// are raised directly on those threads. Do not destroy the agent from one of its own events.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/foundation/vxrBase_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "lib/p2p/vxrP2P_ICE_Classes.h"
#include "lib/p2p/vxrP2P_TURN_Client.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Options

class TvxrICECheckList_Options {
 public:
  virtual ~TvxrICECheckList_Options() = default;
  virtual void Assign(const TvxrICECheckList_Options& source)
  {
    MaxCandidatePairs = source.MaxCandidatePairs;
  }

  int32_t MaxCandidatePairs = 100;
};

class TvxrICEGatherCandidates_Options {
 public:
  virtual ~TvxrICEGatherCandidates_Options() = default;
  virtual void Assign(const TvxrICEGatherCandidates_Options& source)
  {
    STUN = source.STUN;
    TURN = source.TURN;
  }

  bool STUN = true;  // ask the server for the server-reflexive address
  bool TURN = true;  // allocate a relayed address
};

class TvxrICEClient_Options {
 public:
  virtual ~TvxrICEClient_Options() = default;
  virtual void Assign(const TvxrICEClient_Options& source)
  {
    CheckList.Assign(source.CheckList);
    GatherCandidates.Assign(source.GatherCandidates);
  }

  TvxrICECheckList_Options CheckList;
  TvxrICEGatherCandidates_Options GatherCandidates;
};

// ---------------------------------------------------------------------------------------------
// The agent

class TvxrICEClient_Base;
class TvxrICEClientLink;

using TvxrICEReceiveBindingRequestEvent =
    std::function<void(TvxrICEClient_Base* Sender, TvxrICE_Binding* aBinding,
                       TvxrSTUN_Message* aMessage, bool& Accept)>;
using TvxrICECandidateEvent =
    std::function<void(TvxrICEClient_Base* Sender, TvxrICE_Candidate* aCandidate)>;
using TvxrICECandidateErrorEvent =
    std::function<void(TvxrICEClient_Base* Sender, TvxrICE_Candidate_Error* aError)>;
using TvxrICEExceptionEvent = std::function<void(TvxrICEClient_Base* Sender, const Exception& E)>;

class TvxrICE_Component : public TvxrComponent_Base {};

class TvxrICEClient_Base : public TvxrICE_Component {
 public:
  TvxrICEClient_Base();
  ~TvxrICEClient_Base() override;

  // Marks the agent destroying, stops the scheduler's timer and detaches from the TURN client
  // (waiting for a handler of it that runs on another thread). The most derived destructor
  // calls it first; the TURN client keeps working with its own handlers afterwards.
  void StopThreads();

  // Empties the store; with a TURN client, adds the host candidates and sends the Binding and
  // Allocate requests that the gathering options ask for. While the TURN client still holds
  // its allocation, its relayed address is added again instead (the server keeps one
  // allocation per socket and refuses a second).
  void GatherCandidates();
  void SetLocalDescription(TvxrICERTCSdpType aType, const std::string& aRTCSessionDescription);
  void SetRemoteDescription(TvxrICERTCSdpType aType, const std::string& aRTCSessionDescription);
  // One of the peer's candidate lines; a line that cannot be read raises and adds nothing.
  void AddRTCIceCandidate(const std::string& aCandidate);
  // Rebuilds the check list and hands it to the scheduler.
  void ProcessCandidates();

  TvxrICE_RTCSessionDescription& GetLocalDescription();
  TvxrICE_RTCSessionDescription& GetRemoteDescription();
  TvxrTURNClient_Base* GetTURNClient();
  TvxrICE_CandidatePairs& GetICECandidatePairs();
  TvxrICE_SchedulingChecks& GetICESchedulingChecks();
  void SetICEOptions(const TvxrICEClient_Options& value) { ICEOptions.Assign(value); }

  TvxrICEClient_Options ICEOptions;

  TvxrICEReceiveBindingRequestEvent OnICEReceiveBindingRequest;
  TvxrICECandidateEvent OnICECandidate;
  TvxrICECandidateErrorEvent OnICECandidateError;
  TvxrICECandidatePairNominatedEvent OnICECandidatePairNominated;
  TvxrICECandidatePairFailedEvent OnICECandidatePairFailed;
  TvxrICEExceptionEvent OnICEException;

 protected:
  // Stores the TURN client used for all traffic (it is cleared when that client goes); a
  // client assigned after loading is used for sending only.
  void SetTURNClient(TvxrTURNClient_Base* value);
  void Loaded() override;
  // The TURN client is going: it is forgotten as soon as its destruction begins (waiting for a
  // check that is being sent through it).
  void Notification(rtl::Component* component, rtl::ComponentOperation operation) override;

  virtual void DoSTUNResponseSuccess(TvxrSTUNClient_Base* Sender, TvxrSocketConnection* aSocket,
                                     TvxrSTUN_Message* aMessage,
                                     TvxrSTUN_ResponseBinding* aBinding);
  virtual void DoSTUNResponseError(TvxrSTUNClient_Base* Sender, TvxrSocketConnection* aSocket,
                                   TvxrSTUN_Message* aMessage, TvxrSTUN_ResponseError* aError);
  virtual void DoSTUNException(TvxrSTUNClient_Base* Sender, const Exception& E);
  // A datagram that came through the relay from aPeerIP:aPeerPort: a Binding request in it is
  // answered through the relay.
  virtual void DoRelayData(TvxrSocketConnection* aSocket, const TBytes& aBytes, uint16_t aPeerPort,
                           const std::string& aPeerIP);
  virtual void DoTURNAllocate(TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket,
                              TvxrSTUN_Message* aMessage, TvxrTURN_ResponseAllocation* aAllocation);
  virtual void DoTURNDataIndication(TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket,
                                    TvxrSTUN_Message* aMessage,
                                    TvxrTURN_ResponseDataIndication* aDataIndication);
  virtual void DoTURNChannelData(TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket,
                                 TvxrTURNChannelData* aChannelData);
  virtual void DoValidateMessageIntegrity(void* Sender, const std::string& aUsername,
                                          std::string& Password);
  virtual void DoRequestMessageIntegrityPassword(void* Sender, TvxrSTUN_Message* aMessage,
                                                 std::string& Password);
  // An incoming check (aPeerIP empty: received directly; else through the relay from there).
  virtual void DoRequestBinding(TvxrSTUNClient_Base* Sender, TvxrSocketConnection* aSocket,
                                TvxrSTUN_Message* aMessage, const std::string& aPeerIP,
                                uint16_t aPeerPort);
  virtual void DoRetransmissionTimeout(void* Sender, const TBytes& aBytes,
                                       const std::string& aIPAddress, uint16_t aPort);
  virtual void DoConnectivityCheck(void* Sender, TvxrICE_CandidatePair* aCandidatePair);
  virtual void DoSchedulerException(TvxrTimer* Sender, const Exception& E);
  virtual void DoICECandidatePairNominated(void* Sender, TvxrICE_CandidatePair* aCandidatePair);
  virtual void DoICECandidatePairFailed(void* Sender, TvxrICE_CandidatePair* aCandidatePair,
                                        const std::string& aReason);
  virtual void DoAddLocalCandidate(TvxrICECandidateType aType, const std::string& aAddress,
                                   uint16_t aRelatedPort, const std::string& aRelatedAddress,
                                   uint16_t aPort);
  virtual void DoAddRemoteCandidate(const std::string& aText);
  virtual bool IsRoleConflict(TvxrSocketConnection* aSocket, TvxrSTUN_Message* aMessage);
  virtual void DoSendBindingRequest(TvxrICE_CandidatePair& aCandidatePair, bool UseCandidate);
  virtual void DoSendBindingSuccess(TvxrSocketConnection* aSocket, TvxrSTUN_Message* aRequest,
                                    uint16_t aPeerPort, const std::string& aPeerIP);
  virtual void DoSendRoleConflict(TvxrSocketConnection* aSocket, TvxrSTUN_Message* aRequest,
                                  uint16_t aPeerPort, const std::string& aPeerIP);
  virtual void DoGatherCandidates();
  virtual void DoSetLocalDescription(TvxrICERTCSdpType aType, const std::string& aSDP);
  virtual void DoSetRemoteDescription(TvxrICERTCSdpType aType, const std::string& aSDP);
  virtual void DoICECandidate(TvxrICE_Candidate* aCandidate);
  virtual void DoICECandidateError(TvxrICE_Candidate_Error* aError);
  virtual void DoICEException(const Exception& E);

  // Incoming checks. 0 when the request is a Binding request with USERNAME, MESSAGE-INTEGRITY and
  // a role attribute, whose USERNAME is "<local ufrag>:<remote ufrag>" (any remote part while
  // the remote ufrag is unknown) and whose integrity holds with the local password; otherwise
  // the error code to answer with (400 for a malformed request, 401 for failed credentials).
  virtual uint16_t DoAuthenticateBinding(const TvxrSTUN_Message& aRequest);
  virtual void DoSendBindingError(TvxrSocketConnection* aSocket, TvxrSTUN_Message* aRequest,
                                  uint16_t aCode, uint16_t aPeerPort, const std::string& aPeerIP);
  // Runs on every datagram of the TURN client's socket before the client reads it: a request
  // that fails authentication is answered with its error here (true) and goes no further.
  virtual bool DoScreenRequest(TvxrSocketConnection* aSocket, const TBytes& aBytes);
  // Host candidates: every local address of the socket's family, with aPort.
  virtual void DoAddHostCandidates(uint16_t aPort, bool aIPv6Socket);

  // The application's handlers that were on the TURN client when the agent took it over.
  TvxrSTUNResponseSuccessEvent OnSTUNResponseSuccess;
  TvxrSTUNResponseErrorEvent OnSTUNResponseError;
  TvxrSTUNExceptionEvent OnSTUNException;
  TvxrTURNAllocateEvent OnTURNAllocate;
  TvxrTURNDataIndicationEvent OnTURNDataIndication;
  TvxrTURNDataChannelEvent OnTURNChannelData;

 private:
  // Runs operation with the TURN client, holding the agent's TURN lock (the client cannot go
  // meanwhile); false when there is none.
  template <class F>
  bool WithTURN(F&& operation)
  {
    std::lock_guard guard(TURNLock_);
    if (TURNClient_ == nullptr) return false;
    operation(*TURNClient_);
    return true;
  }
  void TakeOver();
  // Sends an answer to a check: through the relay to the peer when aPeerIP is set, else back
  // to the sender.
  void SendAnswer(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aAnswer, uint16_t aPeerPort,
                  const std::string& aPeerIP);
  void KickTriggeredChecks();

  TvxrCriticalSection TURNLock_;
  TvxrTURNClient_Base* TURNClient_ = nullptr;  // under TURNLock_
  bool TakenOver_ = false;
  std::shared_ptr<TvxrICEClientLink> Link_;
  std::mutex MakeLock_;  // the members made on first use
  // The related address of the relayed candidate of the current allocation.
  std::mutex RelayedLock_;
  std::string RelayedRelatedIP_;     // under RelayedLock_
  uint16_t RelayedRelatedPort_ = 0;  // under RelayedLock_
  std::unique_ptr<TvxrICE_CandidatePairs> ICECandidatePairs_;
  std::unique_ptr<TvxrICE_SchedulingChecks> ICESchedulingChecks_;
  std::unique_ptr<TvxrICE_RTCSessionDescription> LocalDescription_;
  std::unique_ptr<TvxrICE_RTCSessionDescription> RemoteDescription_;
};

}  // namespace ferrowire
