#pragma once
// The UDP server component: it listens on one or more local bindings (a receive thread per
// binding), raises a read event per datagram through the UDP component, answers senders from a
// chosen binding, starts and stops itself on threads of its own, and can watch itself with a
// watchdog that starts it again when it stopped, or restarts it when it no longer hears its own
// test datagram.
//
// Threads. Read and exception events of datagrams are raised on the binding's receive thread
// (with the default neNoSync the handlers run there). Start, Stop and ReStart run on threads
// the server keeps and joins; activation and WriteData take the component lock. The watchdog
// and heart-beat ticks run on their timers' threads (neNoSync) or on the main thread. A start
// that fails is reported as an exception event (without a socket); with the watchdog on it is
// tried again at the next tick.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "lib/foundation/vxrBase_Classes.h"
#include "lib/p2p/vxrUDP_Classes.h"
#include "lib/p2p/vxrUDP_Classes_Indy.h"
#include "platform/net/UdpServer.h"
#include "platform/rtl/Threads.h"

namespace ferrowire {

class TvxrUDPWatchDogMonitorServer_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t TimeOut = 10;  // seconds without the test datagram before a restart
};

class TvxrUDPWatchDogServer_Options : public TvxrUDPWatchDog_Options {
 public:
  TvxrUDPWatchDogServer_Options() { Interval = 10; }
  // Enabled, Interval, Attempts and the monitor settings.
  void Assign(const rtl::Persistent& source) override;
  void SetMonitor(const TvxrUDPWatchDogMonitorServer_Options& value) { Monitor.Assign(value); }

  TvxrUDPWatchDogMonitorServer_Options Monitor;
};

class TvxrUDPServer_Base;
// Handled starts false; true skips the watchdog's action.
using TvxrUDPOnBeforeWatchDogEvent = std::function<void(TvxrUDPServer_Base* Sender, bool& Handled)>;
using TvxrUDPServerNotifyEvent = std::function<void(TvxrUDPServer_Base* Sender)>;

// The platform UDP server with a receive thread per binding.
class TvxrIdUDPServer : public net::UdpServer {
 public:
  // True while the server listens (it has bindings open).
  bool GetActive() const { return Active() && !OpenBindings().empty(); }
  // The open binding of that address and port, searched from the last; null when none.
  virtual net::UdpServerBindingPtr GetBinding(const std::string& aIPAddress, int32_t aPort) const;
};

// The socket object of a server event: the datagram's sender as IP and Port, the binding's
// address as LocalIP and LocalPort. Its writes go out from that binding.
class TvxrUDPSocketServer : public TvxrUDPSocket_Indy {
 public:
  void Assign(TvxrUDPSocket& aSource) override;
  TvxrUDPSocketPtr Clone() override;

  // The binding the datagram came in on; not owned (a queued copy cannot keep it open).
  net::UdpServerBindingPtr GetBinding() const;
  void SetBinding(const net::UdpServerBindingPtr& value);

 protected:
  void DoWriteDataTo(const std::string& aIPAddress, int32_t aPort,
                     const std::string& text) override;
  void DoWriteDataTo(const std::string& aIPAddress, int32_t aPort, const TBytes& bytes) override;
  void DoWriteData(const std::string& text) override;
  void DoWriteData(const TBytes& bytes) override;

 private:
  std::weak_ptr<net::UdpServerBinding> Binding_;  // under FieldsLock_
};

class TUDPServerThread;

class TvxrUDPServer_Base : public TvxrUDPComponent {
 public:
  TvxrUDPServer_Base();
  // Stops the server, its timers and its start and stop threads (joining each).
  ~TvxrUDPServer_Base() override;

  // While designing or loading the stored value; otherwise whether the platform server
  // listens.
  bool GetActive();
  // True: with Host set and no bindings, one binding Host:Port is added; then every binding
  // opens (an empty list: every address, Port). A failure leaves the server stopped, is an
  // exception event without a socket, and starts the watchdog when it is on. False: stops.
  void SetActive(bool value);
  // SetActive on a thread of the server's; they return at once. ReStart stops an active server
  // and starts it again; it gives up (an exception event) when the server has not stopped
  // within ReStartTimeOut ms.
  void Start();
  void Stop();
  void ReStart();

  // While the server runs: the existing binding of that address and port, else a new one
  // opened at once (its failure raises). While stopped: noted for the next start (null).
  net::UdpServerBindingPtr AddBinding(const std::string& aIPAddress, int32_t aPort,
                                      const std::string& aName = {});
  bool RemoveBinding(const std::string& aIPAddress, int32_t aPort);
  net::UdpServerBindingPtr GetBinding(const std::string& aIPAddress, int32_t aPort);
  std::vector<net::SocketBinding> GetBindings();
  void SetBindings(const std::vector<net::SocketBinding>& value);

  // From the current binding (the caller's receive thread's, else the first). Text goes as
  // UTF-8. Failures are exception events.
  void WriteData(const std::string& aIP, int32_t aPort, const std::string& aValue);
  void WriteData(const std::string& aIP, int32_t aPort, const TBytes& aValue);
  // From the binding of aSourceIP:aSourcePort, or the current one when there is none.
  void WriteData(const std::string& aSourceIP, int32_t aSourcePort, const std::string& aIP,
                 int32_t aPort, const std::string& aValue);
  void WriteData(const std::string& aSourceIP, int32_t aSourcePort, const std::string& aIP,
                 int32_t aPort, const TBytes& aValue);

  TvxrIdUDPServer& GetUDPServer() { return *UDPServer_; }
  void SetWatchDog(const TvxrUDPWatchDogServer_Options& value);
  void SetHeartBeat(const TvxrUDPHeartBeat_Options& value) { HeartBeat.Assign(value); }
  void SetLogFile(const TvxrUDPLogFile& value) { LogFile.Assign(value); }
  void SetTLSOptions(const TvxrUDPTLS_Options& value) { TLSOptions.Assign(value); }

  // The watchdog's test datagram: a new GUID at each start, empty while stopped.
  std::string GetWatchDogMonitorSecret() const;
  bool GetWatchDogMonitorWaiting() const { return WatchDogMonitorWaiting.load(); }
  int32_t GetWatchDogAttempts() const { return WatchDogAttempts.load(); }
  // The watchdog timer runs.
  bool WatchDogRunning();

  // ---- Settings.
  TvxrUDPHeartBeat_Options HeartBeat;
  TvxrUDPLogFile LogFile;
  TvxrUDPWatchDogServer_Options WatchDog;
  std::string Host;
  int32_t Port = 80;
  // Carried, not used by the server.
  bool TLS = false;
  TvxrUDPTLS_Options TLSOptions;
  bool UseNagle = false;
  int32_t ConnectTimeout = 0;
  int32_t ReadTimeout = -1;
  int32_t WriteTimeout = 0;
  TwsIPVersion IPVersion = ipV4;
  // How long ReStart waits for the server to stop, in ms.
  std::atomic<int32_t> ReStartTimeOut{30000};

  TvxrUDPOnBeforeWatchDogEvent OnBeforeWatchDog;
  TvxrUDPServerNotifyEvent OnStartup;
  TvxrUDPServerNotifyEvent OnShutdown;

 protected:
  virtual void DoHeartBeat() {}
  virtual void DoHeartBeatException(const Exception&) {}
  virtual void DoStartHeartBeat();
  virtual void DoStopHeartBeat();
  virtual std::shared_ptr<TvxrUDPSocketServer> CreateSocket(
      const net::UdpServerBindingPtr& aBinding, const net::SocketAddress& aPeer);
  // A datagram (on the binding's receive thread): the watchdog's test datagram is taken
  // silently, any other becomes a read event.
  virtual void DoUDPRead(net::UdpServerBinding& aBinding, const TBytes& aData,
                         const net::SocketAddress& aPeer);
  virtual void DoUDPException(net::UdpServerBinding& aBinding, const std::string& aMessage,
                              const std::string& aClassName);
  virtual void DoSocketException(TvxrUDPSocket_Base* aSocket, const Exception& E);
  virtual void DoStartWatchDog();
  virtual void DoStopWatchDog();
  // Restarts the server when its test datagram has gone unanswered for Monitor.TimeOut
  // seconds; otherwise sends it (again) to the first binding's address and port (127.0.0.1
  // for any address).
  virtual void DoWatchDogMonitor();
  // With Monitor.Enabled: the datagram is the current secret (the waiting flag is cleared).
  virtual bool IsWatchDogMonitorMessage(const TBytes& aBytes);
  virtual void DoWatchDog();
  virtual void DoWatchDogException(const Exception& E);
  virtual void DoWriteData(const std::string& aIP, int32_t aPort, int32_t aSourcePort,
                           const std::string& aSourceIP, const TBytes& aBytes);
  virtual void DoStartup();
  virtual void DoShutdown();
  void Loaded() override;
  // The destruction every level shares, done once however often it is called: marks the
  // server destroying, joins its start and stop threads, frees its timers and stops the
  // platform server (joining its receive threads). The most derived class calls it first in
  // its destructor, so no receive thread makes a virtual call while a destructor changes the
  // object's class.
  void DoDestroy();

  std::atomic<uint64_t> WatchDogMonitorStart{0};
  std::atomic<bool> WatchDogMonitorWaiting{false};
  std::atomic<int32_t> WatchDogAttempts{0};
  std::atomic<bool> WatchDogEnabled{false};

 private:
  friend class TUDPServerThread;
  void DoServerThread(const std::string& aMethod);
  void DoServerThreadRun(const std::string& aMethod);
  void ReapThreads(bool aAll);
  std::shared_ptr<TvxrIdUDPLogFile> GetIdLogFile();

  std::unique_ptr<TvxrIdUDPServer> UDPServer_;
  std::atomic<bool> StoredActive_{false};
  mutable std::mutex SecretLock_;
  std::string WatchDogMonitorSecret_;  // under SecretLock_
  std::mutex TimersLock_;
  std::unique_ptr<TvxrTimer> WatchDogTimer_;   // under TimersLock_
  std::unique_ptr<TvxrTimer> HeartBeatTimer_;  // under TimersLock_
  std::mutex LogLock_;
  std::shared_ptr<TvxrIdUDPLogFile> IdLogFile_;  // under LogLock_
  std::mutex ThreadsLock_;
  std::list<std::unique_ptr<TUDPServerThread>> Threads_;  // under ThreadsLock_
  bool Destroyed_ = false;  // DoDestroy ran (the destructors run on one thread)
};

// The published UDP server.
class TvxrUDPServer : public TvxrUDPServer_Base {
 public:
  ~TvxrUDPServer() override { DoDestroy(); }
};

}  // namespace ferrowire
