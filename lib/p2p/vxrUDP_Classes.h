#pragma once
// UDP in the shape of the TCP side: a UDP socket object is a connection object that stands for
// the local socket and for the peer of the datagram being handled, and the UDP component raises
// connect, disconnect, read and exception events and delivers them by NotifyEvents exactly as
// the TCP component does (a queued event carries copies: its own socket object, with the
// datagram's sender by value, its own bytes, its own exception). Also here: the UDP option
// classes and the retransmission engine that resends registered datagrams on a doubling
// interval until they are answered or time out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/foundation/vxrBase_Classes.h"
#include "lib/foundation/vxrSocket_Classes.h"
#include "lib/foundation/vxrSocket_Classes_Indy.h"
#include "lib/foundation/vxrTCP_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

// The socket layer's address family for a component's IP version.
inline net::IPVersion NetVersion(TwsIPVersion version)
{
  return version == ipV6 ? net::IPVersion::IPv6 : net::IPVersion::IPv4;
}

// ---------------------------------------------------------------------------------------------
// Option and log classes

class TvxrUDPLogFile : public TvxrSocketLogFile {};
class TvxrUDPTLS_Options : public TvxrSocketTLS_Options {};
class TvxrUDPProxy_Options : public TvxrSocketProxy_Options {};
class TvxrUDPWatchDog_Options : public TvxrSocketWatchDog_Options {};
class TvxrUDPHeartBeat_Options : public TvxrSocketHeartBeat_Options {};

// ---------------------------------------------------------------------------------------------
// Socket objects

class TvxrUDPSocket_Base;
using TvxrUDPSocketExceptionEvent =
    std::function<void(TvxrUDPSocket_Base* Sender, const Exception& E)>;

// The addresses of a UDP socket object and its writes and logging. The address fields are
// values the owner sets (the sender of the datagram being reported, the local side); every
// field may be read and set from any thread. Writes and logging never raise: their exceptions
// go to OnException (and are dropped when it is unassigned).
class TvxrUDPSocket_Base : public TvxrSocketConnection {
 public:
  void AddUDPEndOfFrame(uint8_t aByte) { UDPEndOfFrame.push_back(aByte); }
  void ClearUDPEndOfFrame() { UDPEndOfFrame.clear(); }

  bool GetActive() override { return false; }
  std::string GetIP() override;
  std::string GetLocalIP() override;
  int32_t GetLocalPort() override;
  int32_t GetPort() override;
  TwsIPVersion GetIPVersion() override;
  std::string GetGuid() override;
  void SetIP(std::string value);
  void SetLocalIP(std::string value);
  void SetPort(int32_t value);
  void SetLocalPort(int32_t value);
  void SetIPVersion(TwsIPVersion value);
  void SetGuid(std::string value);

  // The traffic log; null when logging is off. Shared with the component that made it.
  std::shared_ptr<TvxrIdLogFileBase> GetLogFile() const;
  void SetLogFile(std::shared_ptr<TvxrIdLogFileBase> value);

  // Logs a received datagram.
  void LogData(const TBytes& aBuffer);
  // To the default peer of the socket.
  void WriteData(const std::string& aValue);
  void WriteData(const TBytes& aValue);
  // To an address and port.
  void WriteData(const std::string& aIPAddress, int32_t aPort, const std::string& aValue);
  void WriteData(const std::string& aIPAddress, int32_t aPort, const TBytes& aValue);

  // The exception of the last exception event, set and read under the socket's lock.
  void SetRawException(const Exception& e);
  std::unique_ptr<Exception> CloneRawException();

  TtcpEOFScanBuffer UDPEndOfFrameScanBuffer = eofScanNone;
  TBytes UDPEndOfFrame;
  // Assign before the socket is shared with other threads.
  TvxrUDPSocketExceptionEvent OnException;

 protected:
  virtual void DoLogSend(std::string_view text);
  virtual void DoLogRecv(std::string_view text);
  virtual void DoLogRecvData(const TBytes& bytes);
  virtual void DoWriteDataTo(const std::string& aIPAddress, int32_t aPort, const std::string& text);
  virtual void DoWriteDataTo(const std::string& aIPAddress, int32_t aPort, const TBytes& bytes);
  virtual void DoWriteData(const std::string& text);
  virtual void DoWriteData(const TBytes& bytes);

  // Passes e to OnException; never raises.
  void ReportException(const Exception& e) noexcept;
  // Runs a write or log step, reporting what it raises.
  template <class F>
  void Guarded(F&& step) noexcept;

  // Guards the address caches of the connection base, the Guid and the log.
  mutable std::mutex FieldsLock_;

 private:
  std::shared_ptr<TvxrIdLogFileBase> LogFile_;
};

class TvxrUDPSocket;
using TvxrUDPSocketPtr = std::shared_ptr<TvxrUDPSocket>;

// A socket object with the datagram it reports.
class TvxrUDPSocket : public TvxrUDPSocket_Base {
 public:
  // Copies IP, LocalIP, Port, LocalPort, IPVersion, Guid, LogFile and OnException.
  virtual void Assign(TvxrUDPSocket& aSource);
  // A new socket object of this object's own class filled by Assign: what a queued event
  // carries.
  virtual TvxrUDPSocketPtr Clone();

  // The datagram being reported; set on the thread that raises the read event.
  TBytes MsgRead;
};

// ---------------------------------------------------------------------------------------------
// Queued events

// One queued UDP event: Connection is the event's own socket copy, Text the datagram's bytes
// (one character per byte), RawException the exception's copy.
using TvxrUDPNotifyObject = TvxrNotifyObjectT<TvxrUDPSocket>;

class TvxrUDPObjectList : public TvxrObjectListT<TvxrUDPSocket> {
 public:
  // Each makes a copy of the socket (Clone) and appends a new object under the list's lock.
  void AddNotifyObject(const TvxrUDPSocketPtr& aSocket);
  void AddNotifyObject(const TvxrUDPSocketPtr& aSocket, const Exception& aException);
  void AddNotifyObject(const TvxrUDPSocketPtr& aSocket, const TBytes& aBytes);
};

// ---------------------------------------------------------------------------------------------
// Components

class TvxrUDPComponent_Base : public TvxrSocketComponent_Base {};

class TvxrUDPComponent;
using TvxrUDPConnectEvent = std::function<void(TvxrUDPComponent* Sender, TvxrUDPSocket* Socket)>;
using TvxrUDPDisconnectEvent = std::function<void(TvxrUDPComponent* Sender, TvxrUDPSocket* Socket)>;
// Socket carries the datagram's sender as IP and Port.
using TvxrUDPReadEvent =
    std::function<void(TvxrUDPComponent* Sender, TvxrUDPSocket* Socket, const TBytes& Bytes)>;
// Socket may be null.
using TvxrUDPExceptionEvent =
    std::function<void(TvxrUDPComponent* Sender, TvxrUDPSocket* Socket, const Exception& E)>;

// The UDP event component. Assign the handlers before the transport starts raising. Under
// neNoSync a handler gets the raising socket object itself; queued, it gets the event's own
// copy, valid while the handler runs.
class TvxrUDPComponent : public TvxrUDPComponent_Base {
 public:
  TvxrUDPComponent();
  ~TvxrUDPComponent() override;

  void EnterCS() FERROWIRE_ACQUIRE(GetLock()) { DoEnterCS(); }
  void LeaveCS() FERROWIRE_RELEASE(GetLock()) { DoLeaveCS(); }

  TvxrUDPConnectEvent OnUDPConnect;
  TvxrUDPDisconnectEvent OnUDPDisconnect;
  TvxrUDPReadEvent OnUDPRead;
  TvxrUDPExceptionEvent OnUDPException;

  // Raising side, any thread; nothing while the component is being destroyed or for a null
  // socket. The read event carries the socket's MsgRead, the exception event its RawException.
  virtual void DoNotifyUDPConnect(const TvxrUDPSocketPtr& socket);
  virtual void DoNotifyUDPDisconnect(const TvxrUDPSocketPtr& socket);
  virtual void DoNotifyUDPRead(const TvxrUDPSocketPtr& socket);
  virtual void DoNotifyUDPException(const TvxrUDPSocketPtr& socket);
  // Reports E through OnUDPException (nothing when it is unassigned): with a socket by way of
  // the socket's RawException and DoNotifyUDPException, without one directly. Never raises.
  virtual void DoException(const TvxrUDPSocketPtr& socket, const Exception& E) noexcept;

 protected:
  virtual void DoEventUDPConnect(TvxrUDPSocket* socket);
  virtual void DoEventUDPDisconnect(TvxrUDPSocket* socket);
  virtual void DoEventUDPRead(TvxrUDPSocket* socket, const TBytes& bytes);
  virtual void DoEventUDPException(TvxrUDPSocket* socket, const Exception& E);

  // The drains, run on the main thread.
  void DoAsyncUDPConnect();
  void DoAsyncUDPDisconnect();
  void DoAsyncUDPRead();
  void DoAsyncUDPException();

 private:
  // Held by shared pointers so that a drain keeps its list while a handler destroys the
  // component.
  std::shared_ptr<TvxrUDPObjectList> ConnectList_ = std::make_shared<TvxrUDPObjectList>();
  std::shared_ptr<TvxrUDPObjectList> DisconnectList_ = std::make_shared<TvxrUDPObjectList>();
  std::shared_ptr<TvxrUDPObjectList> ReadList_ = std::make_shared<TvxrUDPObjectList>();
  std::shared_ptr<TvxrUDPObjectList> ExceptionList_ = std::make_shared<TvxrUDPObjectList>();
};

// ---------------------------------------------------------------------------------------------
// Retransmission engine

class TvxrUDPRetransmission_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t MaxRetries = 7;
  int32_t RTO = 500;  // milliseconds
};

class TvxrUDPRetransmissionClient_Options : public TvxrUDPRetransmission_Options {};

// One registered datagram; ID is its registration key (the transaction id text for STUN).
class TvxrUDPRetransmissionItem : public TvxrQueueItemBase {
 public:
  TBytes Bytes;
  std::string IPAddress;  // empty: the UDP client's default peer
  int32_t MaxRetries = 7;
  int64_t NextRetry = 0;  // the engine's clock, milliseconds
  uint16_t Port = 0;
  int32_t Retries = 0;
  int32_t RTO = 0;  // current interval, milliseconds
};

class TvxrUDPRetransmissionQueue : public TvxrQueueBase<TvxrUDPRetransmissionItem> {
 public:
  TvxrUDPRetransmissionQueue() { OwnObjects = true; }
};

class TvxrUDPRetransmissions;
// Sender is the object that raises the event (the engine, the UDP client or the STUN client).
using TvxrUDPRetransmissionRetryEvent = std::function<void(
    void* Sender, const TBytes& Bytes, const std::string& aIPAddress, uint16_t aPort)>;
using TvxrUDPRetransmissionTimeoutEvent = std::function<void(
    void* Sender, const TBytes& aBytes, const std::string& aIPAddress, uint16_t aPort)>;
using TvxrUDPRetransmissionExceptionEvent =
    std::function<void(TvxrUDPRetransmissions* Sender, const Exception& E)>;

// Resends every registered datagram on a doubling interval until it is removed; after the
// item's MaxRetries attempts it reports a time-out and drops the item. With RTO 500 and
// MaxRetries 7 the resends fall due 500, 1500, 3500, 7500, 15500 and 31500 ms after
// registration and the time-out at 63500 ms; each fires on the first tick at or after its time
// (a tick about every 100 ms on the engine's own timer thread).
//
// OnRetry and OnTimeout run on the timer thread with the queue's lock held: a handler may send
// and may remove items of this engine, but must not wait for a thread that needs this lock. Do
// not destroy the engine from its own handlers.
class TvxrUDPRetransmissions {
 public:
  // Milliseconds of a monotonic clock; the default is the system's.
  using TvxrClock = std::function<int64_t()>;

  explicit TvxrUDPRetransmissions(TvxrClock clock = {});
  virtual ~TvxrUDPRetransmissions();
  TvxrUDPRetransmissions(const TvxrUDPRetransmissions&) = delete;
  TvxrUDPRetransmissions& operator=(const TvxrUDPRetransmissions&) = delete;

  // Takes the item: its RTO becomes the engine's RTO and its first attempt falls due RTO ms
  // from now. No check for an existing ID.
  void AddItem(std::shared_ptr<TvxrUDPRetransmissionItem> aItem);
  // Removes the first item with that ID; true when there was one.
  bool DeleteItem(const std::string& aID);
  int Count() { return Queue_.Count(); }

  // Whether the timer runs; setting it makes the timer on first use. Items keep their due
  // times while it is off.
  bool GetEnabled() const;
  void SetEnabled(bool value);

  // One tick: every due item, from the last registered to the first, is resent or timed out.
  // The timer calls it; tests may call it with their own clock.
  virtual void DoTimer();

  std::atomic<int32_t> MaxRetries{7};
  std::atomic<int32_t> RTO{500};
  // Assign before the first item is registered.
  TvxrUDPRetransmissionRetryEvent OnRetry;
  TvxrUDPRetransmissionTimeoutEvent OnTimeout;
  TvxrUDPRetransmissionExceptionEvent OnException;

 protected:
  virtual void DoTimerException(const Exception& E);

 private:
  TvxrClock Clock_;
  mutable std::mutex TimerLock_;
  std::unique_ptr<TvxrTimer> Timer_;  // under TimerLock_
  TvxrUDPRetransmissionQueue Queue_;
};

}  // namespace ferrowire
