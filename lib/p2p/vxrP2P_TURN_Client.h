#pragma once
// The TURN client over the STUN client: Allocate, Refresh, CreatePermission, ChannelBind, Send
// indications, ChannelData, the Data and ICMP indications and received ChannelData, with the
// long-term-credential exchange built in and a one-second "AutoRefresh" timer that keeps the
// allocation, its permissions and its channels alive.
//
// Requests leave on the caller's thread or on the AutoRefresh timer's; responses, indications
// and ChannelData are handled on the UDP client's delivery thread. The allocation record may be
// read from any thread (GetAllocation).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/foundation/vxrBase_Classes.h"
#include "lib/p2p/vxrP2P_STUN_Client.h"
#include "lib/p2p/vxrP2P_TURN_Classes.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Options

class TvxrTURNClientOptions_Allocation {
 public:
  virtual ~TvxrTURNClientOptions_Allocation() = default;
  virtual void Assign(const TvxrTURNClientOptions_Allocation& source)
  {
    Lifetime = source.Lifetime;
  }

  uint32_t Lifetime = 600;  // seconds
};

class TvxrTURNCLientOptions_AutoRefreshProperty {
 public:
  virtual ~TvxrTURNCLientOptions_AutoRefreshProperty() = default;
  virtual void Assign(const TvxrTURNCLientOptions_AutoRefreshProperty& source)
  {
    Enabled = source.Enabled;
  }

  bool Enabled = true;
};

class TvxrTURNCLientOptions_AutoRefreshAllocations
    : public TvxrTURNCLientOptions_AutoRefreshProperty {};
class TvxrTURNCLientOptions_AutoRefreshPermissions
    : public TvxrTURNCLientOptions_AutoRefreshProperty {};
class TvxrTURNCLientOptions_AutoRefreshChannels : public TvxrTURNCLientOptions_AutoRefreshProperty {
};

class TvxrTURNClientOptions_AutoRefresh {
 public:
  virtual ~TvxrTURNClientOptions_AutoRefresh() = default;
  virtual void Assign(const TvxrTURNClientOptions_AutoRefresh& source);

  bool Enabled = true;
  TvxrTURNCLientOptions_AutoRefreshAllocations Allocations;
  TvxrTURNCLientOptions_AutoRefreshPermissions Permissions;
  TvxrTURNCLientOptions_AutoRefreshChannels Channels;
};

class TvxrTURNClient_Options : public TvxrSTUNClient_Options {
 public:
  // The STUN client settings, Allocation and AutoRefresh.
  void Assign(const TvxrSTUN_Options& source) override;

  TvxrTURNClientOptions_Allocation Allocation;
  TvxrTURNClientOptions_AutoRefresh AutoRefresh;
};

// ---------------------------------------------------------------------------------------------
// The client

class TvxrTURNClient_Base;

using TvxrTURNAllocateEvent =
    std::function<void(TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket,
                       TvxrSTUN_Message* aMessage, TvxrTURN_ResponseAllocation* aAllocation)>;
using TvxrTURNChannelBindEvent =
    std::function<void(TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket,
                       TvxrSTUN_Message* aMessage, TvxrTURN_ResponseChannelBind* aChannelBind)>;
using TvxrTURNDataChannelEvent = std::function<void(
    TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket, TvxrTURNChannelData* aChannelData)>;
using TvxrTURNCreatePermissionEvent = std::function<void(
    TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket, TvxrSTUN_Message* aMessage,
    TvxrTURN_ResponseCreatePermission* aCreatePermission)>;
using TvxrTURNDataIndicationEvent = std::function<void(
    TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket, TvxrSTUN_Message* aMessage,
    TvxrTURN_ResponseDataIndication* aDataIndication)>;
using TvxrTURNICMPIndicationEvent = std::function<void(
    TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket, TvxrSTUN_Message* aMessage,
    TvxrTURN_ResponseICMPIndication* aICMPIndication)>;
using TvxrTURNRefreshEvent =
    std::function<void(TvxrTURNClient_Base* Sender, TvxrSocketConnection* aSocket,
                       TvxrSTUN_Message* aMessage, TvxrTURN_ResponseRefresh* aRefresh)>;

// A peer seen through the relay as a connection: its remote side is the peer, its local side
// the relayed address. A response that came through the relay is read with it, so that it
// tells where it came from and to which address, as a connection of the socket does for one
// that came straight.
class TvxrTURNRelayedConnection : public TvxrSocketConnection {
 public:
  TvxrTURNRelayedConnection(const std::string& aPeerIP, uint16_t aPeerPort,
                            const std::string& aRelayedIP, uint16_t aRelayedPort);

  bool GetActive() override { return true; }
  std::string GetIP() override { return IP_; }
  std::string GetLocalIP() override { return LocalIP_; }
  int32_t GetLocalPort() override { return LocalPort_; }
  int32_t GetPort() override { return Port_; }
  TwsIPVersion GetIPVersion() override { return IPVersion_; }
};

class TvxrTURNClient_Base : public TvxrSTUNClient_Base {
 public:
  TvxrTURNClient_Base();
  ~TvxrTURNClient_Base() override;

  // Marks the client destroying and ends its threads: the AutoRefresh timer (once the TCP
  // transport is closed, so that a refresh connecting over TCP ends), then the transports' read
  // thread and retransmission timer, joining each; no event runs afterwards.
  // Every destructor of a class derived from this one calls it first, so no thread calls into
  // an object that is already partly destroyed.
  void StopThreads();

  // Public operations: none raises; failures go to OnSTUNException.
  void Allocate();
  void Refresh(uint32_t aLifetime);
  // aPeerIP may list several addresses separated by commas.
  void CreatePermission(const std::string& aPeerIP);
  void ChannelBind(const std::string& aPeerIP, uint16_t aPeerPort);
  void SendIndication(const std::string& aPeerIP, uint16_t aPeerPort, const TBytes& aData);
  void SendIndication(const std::string& aPeerIP, uint16_t aPeerPort, const std::string& aData);
  void SendChannelData(uint16_t aChannelID, const TBytes& aData);
  void SendChannelData(uint16_t aChannelID, const std::string& aData);

  // The allocation record, made on first use; a Refresh answered with lifetime 0 replaces it
  // with a new empty one. Holders keep the record they got.
  std::shared_ptr<TvxrTURNClient_Allocation> GetAllocation();

  // The Send-indication sender of the ICE agent: raises when there is no valid permission.
  virtual void DoSendIndication(const std::string& aPeerIP, uint16_t aPeerPort,
                                const TBytes& aData);
  // The relayed request sender of the ICE agent: aMessage goes to the peer from the relayed
  // address, inside a Send indication that carries the request's own transaction id, and is
  // resent like any request. The server relays it once it holds a permission for the peer;
  // the resends cover one still on its way. The answer comes back through the relay and is
  // read as coming from the peer to the relayed address. Raises when no relayed address is
  // held.
  virtual void DoSendRequestRelayed(TvxrSTUN_Message& aMessage, const std::string& aPeerIP,
                                    uint16_t aPeerPort);

  void SetTURNOptions(const TvxrTURNClient_Options& value) { TURNOptions.Assign(value); }
  // The clock of refresh and expiry times (milliseconds); set it before the first request.
  void SetClock(TvxrTURNClock clock);
  // True while the AutoRefresh timer exists.
  bool GetAutoRefreshActive() const;
  // True while the relayed address is held: granted, and the lifetime of the last Allocate or
  // Refresh success has not run out.
  bool HasLiveAllocation();

  TvxrTURNClient_Options TURNOptions;

  // The events. An ICE agent given this client (TvxrICEClient_Base) takes OnTURNAllocate,
  // OnTURNDataIndication and OnTURNChannelData over when it finishes loading, with the STUN
  // level's OnSTUNResponseSuccess, OnSTUNResponseError, OnSTUNException, the ICE hooks, the
  // retransmission time-out and the UDP client's OnUDPRead: the handlers assigned before are
  // kept, the agent calls them first, and once the agent is gone they run alone again. Assign
  // handlers before the agent loads; one assigned later replaces the agent's.
  TvxrTURNAllocateEvent OnTURNAllocate;
  TvxrTURNChannelBindEvent OnTURNChannelBind;
  TvxrTURNDataChannelEvent OnTURNChannelData;
  TvxrTURNCreatePermissionEvent OnTURNCreatePermission;
  TvxrTURNDataIndicationEvent OnTURNDataIndication;
  TvxrTURNICMPIndicationEvent OnTURNICMPIndication;
  TvxrTURNRefreshEvent OnTURNRefresh;

 protected:
  virtual void DoStartAutoRefresh();
  virtual void DoStopAutoRefresh();
  virtual void DoRefreshAllocation();
  virtual void DoRefreshPermissions();
  virtual void DoRefreshChannels();
  virtual void OnAutoRefreshEvent();
  virtual void OnAutoRefreshExceptionEvent(const Exception& E);
  virtual void DoChannelData(TvxrSocketConnection* aSocket, const TBytes& aBytes);
  virtual void DoSendTURNRequest(TvxrStunMessageMethod aMethod,
                                 const TvxrSTUN_AttributesFactory& aAttributes);
  virtual void DoAllocate();
  virtual void DoRefresh(uint32_t aLifetime);
  virtual void DoCreatePermission(const std::string& aText);
  virtual void DoChannelBind(const std::string& aPeerIP, uint16_t aPeerPort);
  virtual void DoSendChannelData(uint16_t aChannelID, const TBytes& aData);

  // A success response, by its method (one step each below); other methods go to the STUN
  // level.
  void DoResponseSuccess(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aMessage) override;
  // The allocation record takes the relayed address and lifetime, OnTURNAllocate gets them with
  // the reflexive and local addresses, and the auto-refresh starts.
  void DoAllocateSuccess(TvxrSocketConnection* socket, TvxrSTUN_Message& message);
  // The record's last update and lifetime, OnTURNRefresh; a lifetime of 0 stops the
  // auto-refresh and lets the record go.
  void DoRefreshSuccess(TvxrSocketConnection* socket, TvxrSTUN_Message& message);
  // The request's addresses become (or renew) permissions; OnTURNCreatePermission.
  void DoCreatePermissionSuccess(TvxrSocketConnection* socket, TvxrSTUN_Message& message);
  // The request's peer gets a permission and its channel; OnTURNChannelBind.
  void DoChannelBindSuccess(TvxrSocketConnection* socket, TvxrSTUN_Message& message);
  void DoIndication(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aMessage) override;
  bool DoResponseError(TvxrSTUN_Message& aMessage, const TvxrSTUNRequestItem& aRequest) override;
  void DoReadBytes(TvxrSocketConnection* aSocket, const TBytes& aBytes) override;
  void DoBuildRequest(TvxrStunMessageMethod aMethod, TvxrSTUN_Message& aMessage,
                      TvxrSTUN_Attributes aAttributes) override;
  void DoSetCredentials(TvxrSTUN_Message& aMessage, const std::string& aRealm,
                        const std::string& aNonce) override;
  const TvxrSTUNClient_Options& DoCredentialOptions(TvxrStunMessageMethod aMethod) const override;
  void DoUDPRead(TvxrUDPSocket* aSocket, const TBytes& aBytes) override;

  // True when the datagram came from the TURN server of the current allocation.
  bool FromServer(TvxrSocketConnection* aSocket);
  // Reads relayed data from aPeerIP:aPeerPort that is a STUN response to a pending request
  // as a response that came from the peer to the relayed address; false for any other data.
  bool DoRelayedResponse(const std::string& aPeerIP, uint16_t aPeerPort, const TBytes& aData);
  int64_t Now() const { return Clock_(); }

 private:
  TvxrTURNClock Clock_ = TURNMonotonicNow;
  mutable std::mutex AllocationLock_;
  std::shared_ptr<TvxrTURNClient_Allocation> Allocation_;
  mutable std::mutex TimerLock_;
  std::unique_ptr<TvxrTimer> AutoRefreshTimer_;
};

}  // namespace ferrowire
