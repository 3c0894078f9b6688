#pragma once
// The root of every connection object and of every network component, and the option classes
// that every network component publishes (keep-alive, traffic log, throttle, proxy, heart-beat,
// watchdog, TLS with its OpenSSL and system-provider parts).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/foundation/vxrBase_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "lib/foundation/vxrWebSocket_Types.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

// How a new network component delivers its events: neAsynchronous in a program, neNoSync when
// the library is built for use inside a dynamically loaded library (compile definition
// FERROWIRE_DYNAMIC_LIBRARY, CMake option of the same name).
TwsNotifyEvent DefaultNotifyEvents();

// ---------------------------------------------------------------------------------------------
// Locks

// The lock and the six indexed locks that every connection and every component has, with the
// steps that take and leave them. Indexes 0 to 5, unchecked.
class TvxrIndexedLocks {
 public:
  static constexpr int IndexedLocks = 6;

  virtual ~TvxrIndexedLocks() = default;

  virtual void DoEnterCS() FERROWIRE_ACQUIRE(Lock_) { Lock_.Acquire(); }
  virtual void DoEnterCS(int index) FERROWIRE_ACQUIRE(Locks_[static_cast<size_t>(index)])
  {
    Locks_[static_cast<size_t>(index)].Acquire();
  }
  virtual void DoLeaveCS() FERROWIRE_RELEASE(Lock_) { Lock_.Release(); }
  virtual void DoLeaveCS(int index) FERROWIRE_RELEASE(Locks_[static_cast<size_t>(index)])
  {
    Locks_[static_cast<size_t>(index)].Release();
  }
  TvxrCriticalSection& GetLock() FERROWIRE_RETURN_CAPABILITY(Lock_) { return Lock_; }
  TvxrCriticalSection& GetLock(int index)
      FERROWIRE_RETURN_CAPABILITY(Locks_[static_cast<size_t>(index)])
  {
    return Locks_[static_cast<size_t>(index)];
  }

 private:
  TvxrCriticalSection Lock_;
  std::array<TvxrCriticalSection, IndexedLocks> Locks_;
};

// ---------------------------------------------------------------------------------------------
// Connections

// Root of every connection object. Connections are shared: the component's lists, every queued
// event and every posted closure hold a std::shared_ptr, so create them with std::make_shared.
// To free a connection is to take it out of its owners' lists and set Freed; the object goes
// with its last holder. The transport layer answers the address getters.
class TvxrSocketConnection_Base : public std::enable_shared_from_this<TvxrSocketConnection_Base>,
                                  public TvxrIndexedLocks {
 public:
  TvxrSocketConnection_Base() = default;
  virtual ~TvxrSocketConnection_Base() = default;
  TvxrSocketConnection_Base(const TvxrSocketConnection_Base&) = delete;
  TvxrSocketConnection_Base& operator=(const TvxrSocketConnection_Base&) = delete;

  // Of its locks (TvxrIndexedLocks), the connection's lock is held while a frame is written to
  // the peer, and indexed lock 0 guards the subscription list.

  // Answered by the transport layer, which reads each address from its socket on first use and
  // keeps it in the cache fields below.
  virtual bool GetActive() = 0;
  virtual std::string GetIP() = 0;
  virtual std::string GetLocalIP() = 0;
  virtual int32_t GetLocalPort() = 0;
  virtual int32_t GetPort() = 0;
  virtual TwsIPVersion GetIPVersion() = 0;

  // 32 upper-case hexadecimal characters, made on first read and fixed from then on.
  virtual std::string GetGuid();

  virtual void SetTransport(TwsTransport value) { Transport_ = value; }
  TwsTransport GetTransport() const { return Transport_.load(); }

  // Set once the connection is closed or dropped.
  virtual void SetDisconnected(bool value) { Disconnected_ = value; }
  bool GetDisconnected() const { return Disconnected_.load(); }

  // True for a connection the library opens to itself.
  bool IsInternal = false;
  std::atomic<int64_t> RecBytes{0};
  std::atomic<int64_t> SendBytes{0};
  // A copy of the exception of the last exception event (set by the error path before it
  // reports the event).
  std::shared_ptr<const Exception> RawException;
  // An object of the user's; the connection never frees it.
  void* Data = nullptr;
  // Set when the connection is freed by its component.
  std::atomic<bool> Freed{false};

 protected:
  // The transport layer's caches of the address getters.
  std::string IP_;
  std::string LocalIP_;
  int32_t LocalPort_ = 0;
  int32_t Port_ = 0;
  TwsIPVersion IPVersion_ = ipV4;
  // Kept once set; a descendant may set it before the first GetGuid (a copy of another
  // connection's identity).
  std::string Guid_;
  // GetGuid's text where it is kept, made on the first call; fixed from then on unless a
  // descendant overrides GetGuid.
  const std::string& MadeGuid();

 private:
  std::once_flag GuidMade_;
  std::atomic<TwsTransport> Transport_{trpUndefined};
  std::atomic<bool> Disconnected_{false};
};

// The class that the TCP chain and the UDP socket classes extend.
class TvxrSocketConnection : public TvxrSocketConnection_Base {};

// ---------------------------------------------------------------------------------------------
// Components

// Root of every network component: its lock, six indexed locks and the NotifyEvents setting.
class TvxrSocketComponent_Base : public TvxrComponent_Base, public TvxrIndexedLocks {
 public:
  TvxrSocketComponent_Base();
  ~TvxrSocketComponent_Base() override;

  // True while the component's locks exist: from construction until its destructor ends.
  virtual bool DoAssignedCS() const { return AliveFlag_->load(); }
  virtual bool DoAssignedCS(int index) const
  {
    return index >= 0 && index < IndexedLocks && DoAssignedCS();
  }

  TwsNotifyEvent GetNotifyEvents() const { return NotifyEvents_.load(); }
  virtual void SetNotifyEvents(TwsNotifyEvent value) { NotifyEvents_ = value; }

  // Frees a connection: sets its Freed flag and lets go of it (nothing for null). The server
  // and client components defer this.
  virtual void DoFreeConnection(const std::shared_ptr<TvxrSocketConnection_Base>& connection);

 protected:
  using AliveToken = std::shared_ptr<const std::atomic<bool>>;

  // Shared with the work this component hands to the main thread; false once the component is
  // gone, so such work never touches a destroyed component.
  AliveToken GetAliveToken() const { return AliveFlag_; }
  // True while the component lives and is not being destroyed. Touches the component only when
  // the token says it still exists (static, so it may be called after a handler destroyed it).
  static bool IsLive(const AliveToken& alive, const TvxrSocketComponent_Base* self)
  {
    return alive->load() && !self->IsDestroying();
  }

  // Hands a drain to the main thread: queued without waiting (neAsynchronous) or run there and
  // waited for (neSynchronous), with this component as the owner, so destroying the component
  // drops it. It runs only while the component is live. Under neSynchronous an exception the
  // drain raised is raised again in the calling thread. Touches nothing of the component once
  // it has handed the work over.
  void DoDrainOnMainThread(TwsNotifyEvent mode, std::function<void()> drain);

 private:
  std::atomic<TwsNotifyEvent> NotifyEvents_;
  std::shared_ptr<std::atomic<bool>> AliveFlag_ = std::make_shared<std::atomic<bool>>(true);
};

// ---------------------------------------------------------------------------------------------
// Option classes: public settings initialised to their defaults, and Assign, a deep copy.
// Nested option objects are held by value and copied by their own Assign; their setters copy.

class TvxrSocketKeepAlive : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t Time = 0;      // milliseconds of idleness before the first probe
  int32_t Interval = 0;  // milliseconds between probes
};

class TvxrSocketLogFile : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  std::string FileName;
};

class TvxrSocketThrottle : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t BitsPerSec = 0;
};

// Password is a secret: it is handed to the proxy and never logged.
class TvxrSocketProxy_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;
  std::string Username;
  std::string Password;
  TwsProxy ProxyType = pxyHTTP;
};

class TvxrSocketHeartBeat_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t Interval = 60;  // seconds
};

class TvxrSocketWatchDog_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t Interval = 60;  // seconds
  int32_t Attempts = 0;   // 0: unlimited
};

class TvxrSocketOpenSSL_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  TwsOpenSSLAPI APIVersion = oslAPI_3_0;
  TwsOpenSSLLibPath LibPath = oslpNone;
  std::string LibPathCustom;
  TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault;
};

class TvxrOpenSSLClient_Options : public TvxrSocketOpenSSL_Options {};

class TvxrSocketSChannel_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  std::string CertHash;
  TvxrSChannelCertStoreName CertStoreName = scsnMY;
  TvxrSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  std::string CipherList;
};

class TvxrSChannelClient_Options : public TvxrSocketSChannel_Options {};

// Password is the pass phrase of the private key file, a secret: never logged. The library
// holds no pass phrase of its own.
class TvxrSocketTLS_Options_Base : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  std::string CertFile;
  std::string KeyFile;
  std::string Password;
  std::string RootCertFile;
  bool VerifyCertificate = false;
  int32_t VerifyDepth = 0;
  TwsTLSVersions Version = tlsUndefined;
};

// The client side's TLS settings.
class TvxrSocketTLS_Options : public TvxrSocketTLS_Options_Base {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetALPNProtocols(const rtl::StringList& value) { ALPNProtocols = value; }
  void SetOpenSSL_Options(const TvxrOpenSSLClient_Options& value) { OpenSSL_Options.Assign(value); }
  void SetSChannel_Options(const TvxrSChannelClient_Options& value)
  {
    SChannel_Options.Assign(value);
  }

  rtl::StringList ALPNProtocols;
  TwsTLSIOHandler IOHandler = iohOpenSSL;
  TvxrOpenSSLClient_Options OpenSSL_Options;
  TvxrSChannelClient_Options SChannel_Options;
};

}  // namespace ferrowire
