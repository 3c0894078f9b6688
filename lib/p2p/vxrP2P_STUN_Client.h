#pragma once
// The STUN client core: talks to one configured STUN/TURN server through a UDP client (with
// retransmission), builds and signs requests, keeps a record of every pending request so that
// responses can be matched and verified, reads every incoming datagram with the STUN codec and
// dispatches it by message class: requests to the ICE hook, indications to the subclass,
// success responses to the success event, error responses to the long-term-credential retry,
// the alternate-server redirect or the error event.
//
// Sending runs on the caller's thread; receiving and every event run on the thread on which the
// UDP client delivers its read event (the read thread under neNoSync, the main thread
// otherwise); retransmission time-outs come from the retransmission timer's thread.
//
// Over TCP (Transport stunTCP) the client talks through a TCP client component that connects
// when the first message is written (and again when a message is addressed to another server).
// The byte stream is cut into messages by their own length: a STUN message by its header's
// length field, a ChannelData message by its length padded to a multiple of four; each message
// is read as a datagram would be. TCP events are raised on the TCP client's read thread (or the
// main thread, by NotifyEvents).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/foundation/vxrBase_Classes.h"
#include "lib/foundation/vxrSocket_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "lib/p2p/vxrP2P_STUN_Classes.h"
#include "lib/p2p/vxrUDP_Client.h"
#include "lib/transport/vxrTCP_Client.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

namespace texts {
inline constexpr char InvalidFingerprint[] = "Invalid Fingerprint";
inline constexpr char InvalidMessageIntegrity[] = "Invalid Message Integrity";
inline constexpr char InvalidMessageClassIdentifier[] = "Invalid Message Class Identifier";
}  // namespace texts

// A STUN error that needs no more than its report.
FERROWIRE_EXCEPTION_CLASS(TvxrSTUNExceptionSilent, Exception);

// The length of the STUN or ChannelData message at the start of a TCP byte stream (0 while its
// header is incomplete). Bytes that begin neither are taken whole once 20 have arrived, so that
// the reader refuses them.
size_t STUNFrameLength(const uint8_t* aData, size_t aSize);

// The TCP transport of the STUN client.
class TvxrSTUNTCPClient : public TvxrTCPCLient_Base {
 public:
  ~TvxrSTUNTCPClient() override { DoDestroy(); }
  // Closes the connection and joins the read thread; nothing is raised afterwards.
  void Shutdown() { DoDestroy(); }
};

// The attributes handed to a request builder, appended in this order.
using TvxrSTUN_Attributes = std::vector<std::unique_ptr<TvxrSTUN_Attribute>>;
// Makes a request's attributes, anew for each time the request is sent (a request may be sent
// again with new credentials or to another server). Empty: no attributes.
using TvxrSTUN_AttributesFactory = std::function<TvxrSTUN_Attributes()>;

// ---------------------------------------------------------------------------------------------
// Options

// Password is a secret: it keys the long-term integrity and is never logged or shown.
class TvxrSTUNClient_Authentication {
 public:
  virtual ~TvxrSTUNClient_Authentication() = default;
  virtual void Assign(const TvxrSTUNClient_Authentication& source);

  TvxrStunCredentials Credentials = stauNone;
  std::string Username;
  std::string Password;
};

class TvxrSTUNClient_Options : public TvxrSTUN_Options {
 public:
  TvxrSTUNClient_Options() { Software = false; }
  // The STUN settings and, from client options, the values of Authentication.
  void Assign(const TvxrSTUN_Options& source) override;

  TvxrSTUNClient_Authentication Authentication;
};

class TvxrSTUNPRetransmissionClient_Options : public TvxrUDPRetransmissionClient_Options {
 public:
  TvxrSTUNPRetransmissionClient_Options() { Enabled = true; }
};

class TvxrSTUNLogFile : public TvxrSocketLogFile {};

// ---------------------------------------------------------------------------------------------
// Pending requests

// A request waiting for its response; ID is its transaction id text.
class TvxrSTUNRequestItem : public TvxrQueueItemBase {
 public:
  TBytes MessageIntegrityKey;  // the key it was signed with; empty when unsigned
  TvxrStunMessageMethod Method = stmmUnknown;
  // CreatePermission: the peer addresses; ChannelBind: address, port and channel.
  rtl::StringList Parameters;

  // What it takes to send the same request again: its attributes (empty for a request built
  // outside, which is never sent again), the nonce it was signed with (empty when unsigned)
  // and how many times it has already been sent again (for credentials or to another server).
  TvxrSTUN_AttributesFactory Attributes;
  std::string Nonce;
  int Attempts = 0;
};

class TvxrSTUNRequestsQueue : public TvxrQueueBase<TvxrSTUNRequestItem> {
 public:
  TvxrSTUNRequestsQueue() { OwnObjects = true; }

  // A new record for the message (after it was written: the integrity key is taken from its
  // MESSAGE-INTEGRITY), appended and returned.
  std::shared_ptr<TvxrSTUNRequestItem> AddRequest(const TvxrSTUN_Message& aMessage);
  // The same record, not yet appended.
  static std::shared_ptr<TvxrSTUNRequestItem> MakeRequest(const TvxrSTUN_Message& aMessage);
  bool DeleteRequest(const TvxrSTUN_Message& aMessage);
  bool ExistsRequest(const TvxrSTUN_Message& aMessage);
  std::shared_ptr<TvxrSTUNRequestItem> GetRequest(const TvxrSTUN_Message& aMessage);
  // Empty when no pending request has that id.
  TBytes GetMessageIntegrityKey(const std::string& aTransactionId);
};

// ---------------------------------------------------------------------------------------------
// The client

class TvxrSTUNClient_Base;

// aSocket is the connection the message came in on: its remote side is the sender, its local
// side the socket's own address. The message and the result live for the event only.
using TvxrSTUNBeforeSendEvent =
    std::function<void(TvxrSTUNClient_Base* Sender, TvxrSTUN_Message* aMessage)>;
using TvxrSTUNExceptionEvent = std::function<void(TvxrSTUNClient_Base* Sender, const Exception& E)>;
using TvxrSTUNResponseErrorEvent =
    std::function<void(TvxrSTUNClient_Base* Sender, TvxrSocketConnection* aSocket,
                       TvxrSTUN_Message* aMessage, TvxrSTUN_ResponseError* aError)>;
using TvxrSTUNResponseSuccessEvent =
    std::function<void(TvxrSTUNClient_Base* Sender, TvxrSocketConnection* aSocket,
                       TvxrSTUN_Message* aMessage, TvxrSTUN_ResponseBinding* aBinding)>;
using TvxrICERequestBindingEvent =
    std::function<void(TvxrSTUNClient_Base* Sender, TvxrSocketConnection* aSocket,
                       TvxrSTUN_Message* aMessage, const std::string& aPeerIP, uint16_t aPeerPort)>;

class TvxrSTUN_Component : public TvxrComponent_Base {};

class TvxrSTUNClient_Base : public TvxrSTUN_Component {
 public:
  // Makes the UDP client (its socket and read thread start at once) and sets Port to 3478.
  TvxrSTUNClient_Base();
  // Stops the UDP client's threads first: no event runs once it returns.
  ~TvxrSTUNClient_Base() override;

  // A Binding request to the configured server. Never raises: failures go to OnSTUNException.
  void SendRequest();
  // Raw bytes to the configured server, or to an address.
  void WriteData(const TBytes& aBytes);
  void WriteData(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes);

  // The senders of the ICE agent and the TURN client; an empty address means the configured
  // server. A request is recorded as pending and, over UDP, registered for retransmission
  // before it leaves; an indication is neither. A response is only written. The caller keeps
  // the message. They raise on failure.
  virtual void DoSendRequest(TvxrSTUN_Message& aMessage, const std::string& aIPAddress,
                             uint16_t aPort);
  virtual void DoSendResponse(TvxrSTUN_Message& aMessage, const std::string& aIPAddress,
                              uint16_t aPort);

  // The server: forwarded to the transports.
  std::string GetHost() const;
  virtual void SetHost(const std::string& value);
  int32_t GetPort() const;
  virtual void SetPort(int32_t value);
  TwsIPVersion GetIPVersion() const;
  virtual void SetIPVersion(TwsIPVersion value);
  // How events reach the application: the transports' setting.
  TwsNotifyEvent GetNotifyEvents() const;
  virtual void SetNotifyEvents(TwsNotifyEvent value);

  TvxrSTUNTransport GetTransport() const { return Transport_.load(); }
  void SetTransport(TvxrSTUNTransport value) { Transport_ = value; }

  const TvxrSTUNPRetransmissionClient_Options& GetRetransmissionOptions() const
  {
    return RetransmissionOptions_;
  }
  // Copies the settings into the client and its UDP transport.
  void SetRetransmissionOptions(const TvxrUDPRetransmission_Options& value);
  void SetLogFile(const TvxrSocketLogFile& value) { LogFile.Assign(value); }
  void SetSTUNOptions(const TvxrSTUNClient_Options& value) { STUNOptions.Assign(value); }

  // The realm and nonce last learnt from the server.
  std::string GetRealm() const;
  std::string GetNonce() const;

  // The UDP transport; its log follows LogFile at every fetch.
  TvxrUDPCLient_Base& GetUDPClient();
  // The TCP transport; its log follows LogFile at every fetch (the file name only while its
  // log is off).
  TvxrSTUNTCPClient& GetTCPClient();
  TvxrSTUNRequestsQueue& GetPendingRequests() { return Requests_; }

  TvxrSTUNLogFile LogFile;
  TvxrSTUNClient_Options STUNOptions;

  TvxrSTUNBeforeSendEvent OnSTUNBeforeSend;
  TvxrSTUNExceptionEvent OnSTUNException;
  TvxrSTUNResponseErrorEvent OnSTUNResponseError;
  TvxrSTUNResponseSuccessEvent OnSTUNResponseSuccess;
  TvxrICEValidateMessageIntegrityEvent OnICEValidateMessageIntegrity;
  TvxrICERequestBindingEvent OnICERequestBinding;
  TvxrICERequestMessageIntegrityPasswordEvent OnICERequestMessageIntegrityPassword;
  TvxrUDPRetransmissionTimeoutEvent OnRetransmissionTimeout;

 protected:
  // Transport events.
  virtual void DoUDPRead(TvxrUDPSocket* aSocket, const TBytes& aBytes);
  virtual void DoUDPException(const Exception& E);
  virtual void DoRetransmissionTimeout(const TBytes& aBytes, const std::string& aIPAddress,
                                       uint16_t aPort);
  // A message received over TCP.
  virtual void DoTCPBinary(TvxrSocketConnection* aSocket, const TBytes& aBytes);
  virtual void DoTCPException(const Exception& E);
  // Ends the TCP connection when the transport is TCP.
  virtual void DoTCPClose();

  // Hooks of the codec and the ICE agent.
  virtual void DoRequestMessageIntegrityKey(const std::string& aTransactionId, TBytes& aKey);
  virtual void DoICEValidateMessageIntegrity(const std::string& aUsername, std::string& Password);
  virtual void DoICERequestMessageIntegrityPassword(TvxrSTUN_Message* aMessage,
                                                    std::string& Password);

  // Dispatch.
  virtual void DoResponseSuccess(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aMessage);
  virtual void DoIndication(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aMessage) = 0;
  virtual void DoRequest(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aMessage);
  // The long-term-credential retry of an error response to the pending request aRequest: true
  // when the request was sent again (no error event then).
  virtual bool DoResponseError(TvxrSTUN_Message& aMessage, const TvxrSTUNRequestItem& aRequest);
  // The redirect of a 3xx response: true when the request was sent again to the alternate
  // server.
  virtual bool DoTryAlternate(TvxrSTUN_Message& aMessage, const TvxrSTUNRequestItem& aRequest);
  virtual void DoReadBytes(TvxrSocketConnection* aSocket, const TBytes& aBytes);

  // Writing.
  virtual void DoWriteBytes(const TBytes& aBytes);
  virtual void DoWriteBytesTo(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes);
  // The TCP transport's write: a connection to another host or port than the current one is
  // ended first; without a connection one is made (10000 ms); the bytes are written when the
  // connection is up (a failed connect is reported by the TCP client's exception event).
  virtual void DoWriteBytesTCP(const std::string& aHost, int32_t aPort, const TBytes& aBytes);

  // Building and sending requests.
  virtual void DoBuildRequest(TvxrStunMessageMethod aMethod, TvxrSTUN_Message& aMessage,
                              TvxrSTUN_Attributes aAttributes);
  virtual void DoSetCredentials(TvxrSTUN_Message& aMessage, const std::string& aRealm,
                                const std::string& aNonce);
  virtual void DoSendRequestLongTerm(TvxrStunMessageMethod aMethod, const std::string& aRealm,
                                     const TvxrSTUN_AttributesFactory& aAttributes,
                                     const std::string& aNonce);
  virtual void DoSendRequestPlain(TvxrStunMessageMethod aMethod,
                                  const TvxrSTUN_AttributesFactory& aAttributes);
  // The options whose credentials sign requests of the method (STUNOptions here).
  virtual const TvxrSTUNClient_Options& DoCredentialOptions(TvxrStunMessageMethod aMethod) const;
  // Reports E through OnSTUNException, then DoTCPClose. Never raises.
  virtual void DoException(const Exception& E) noexcept;

  // Builds a request of the options' kind: class by method, new transaction id, FINGERPRINT,
  // short-term credentials, the attributes, SOFTWARE.
  void BuildRequest(const TvxrSTUNClient_Options& aOptions, TvxrStunMessageClass aClass,
                    TvxrStunMessageMethod aMethod, TvxrSTUN_Message& aMessage,
                    TvxrSTUN_Attributes aAttributes);
  // Credentials of the options' kind with the given realm and nonce.
  static void SetCredentials(const TvxrSTUNClient_Options& aOptions, TvxrSTUN_Message& aMessage,
                             const std::string& aRealm, const std::string& aNonce);
  // Sends a new request to the configured server: with long-term credentials when the
  // method's options ask for them and a realm and nonce are known, plain otherwise. attempts is
  // carried into its pending record.
  void SendToServer(TvxrStunMessageMethod aMethod, const TvxrSTUN_AttributesFactory& aAttributes,
                    int attempts);
  // Builds a message of the method as SendToServer would, signed alike, without sending it.
  void BuildForServer(TvxrStunMessageMethod aMethod, TvxrSTUN_Attributes aAttributes,
                      TvxrSTUN_Message& aMessage);
  // Sends the request aMessage to the configured server inside what aWrap makes of its bytes
  // (a TURN Send indication to a peer): recorded as pending and, over UDP, resent like any
  // request. The wrapped bytes carry the request's transaction id, by which resends and the
  // time-out find it.
  void SendRequestWrapped(TvxrSTUN_Message& aMessage,
                          const std::function<TBytes(const TBytes&)>& aWrap);
  // True for the bytes of a success or error response to a pending request.
  bool AnswersPendingRequest(const TBytes& aBytes);
  // The credential retry shared by the STUN and TURN levels: on 401 or 438 with a realm and a
  // nonce this request has not been signed with, within the attempt bound, sends it again.
  bool RetryWithCredentials(TvxrSTUN_Message& aMessage, const TvxrSTUNRequestItem& aRequest,
                            const TvxrSTUNClient_Options& aOptions);
  // Runs a public operation, handing what it raises to DoException.
  template <class F>
  void Guarded(F&& operation) noexcept
  {
    rtl::Guarded(operation, [this](const Exception& e) { DoException(e); });
  }
  // Marks the client destroying and ends its transports' threads (read thread, retransmission
  // timer). The most derived destructor calls it first, after stopping its own timers.
  void StopTransports();
  // Closes the TCP transport for good: a connect in progress on another thread (a timer's
  // request) ends, and a later one fails at once.
  void CloseTCPTransport();
  void StoreRealmNonce(const std::string& aRealm, const std::string& aNonce);

  // Re-sends of one request (credential retries and redirects together) stop here.
  static constexpr int MaxAttempts = 3;

  TvxrSTUNPRetransmissionClient_Options RetransmissionOptions_;

 private:
  // Builds and sends a request to the configured server, signed when realm is given.
  void SendBuilt(TvxrStunMessageMethod aMethod, const TvxrSTUN_AttributesFactory& aAttributes,
                 const std::string* aRealm, const std::string* aNonce, int attempts);
  void SendRequestMessage(TvxrSTUN_Message& aMessage, const std::string& aIPAddress, uint16_t aPort,
                          const TvxrSTUN_AttributesFactory& aAttributes, int attempts,
                          const std::function<TBytes(const TBytes&)>& aWrap = {});
  void Dispatch(TvxrSocketConnection* aSocket, TvxrSTUN_Message& aMessage);

  std::unique_ptr<TvxrUDPCLient_Base> UDPClient_;
  std::unique_ptr<TvxrSTUNTCPClient> TCPClient_;
  std::mutex TCPTargetLock_;
  std::string TCPTargetHost_;  // under TCPTargetLock_: the server of the TCP connection
  int32_t TCPTargetPort_ = 0;  // under TCPTargetLock_
  TvxrSTUNRequestsQueue Requests_;
  mutable std::mutex CredentialsLock_;
  std::string Realm_;
  std::string Nonce_;
  std::atomic<TvxrSTUNTransport> Transport_{stunUDP};
};

}  // namespace ferrowire
