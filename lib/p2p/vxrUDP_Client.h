#pragma once
// The UDP client component: one local UDP socket, bound on first use to any address and an
// ephemeral port, with a read thread that receives from the moment the component is created
// and turns every datagram into a read event of the UDP component. It sends text or bytes to
// its default peer (Host:Port) or to any address, resends registered datagrams through its
// retransmission engine, and in commands mode sends queued datagrams from its read thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/foundation/vxrBase_Classes.h"
#include "lib/foundation/vxrSocket_Classes_Indy.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "lib/p2p/vxrUDP_Classes.h"
#include "lib/p2p/vxrUDP_Classes_Indy.h"
#include "platform/net/UdpSocket.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

// How the read thread works: receiving (udpmDefault), or also sending the queued commands on
// each pass (udpmCommands).
enum TvxrUDPMode { udpmDefault, udpmCommands };
// The commands share their names with the TCP client's, so they live in this module's namespace.
namespace vxrUDP_Client {
enum TvxrUDPCommands { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };
}  // namespace vxrUDP_Client
using vxrUDP_Client::TvxrUDPCommands;

class TvxrIdUDPClient;
class TvxrUDPReadThread;

namespace vxrUDP_Client {
// A datagram the platform client received, with its sender.
using TvxrUDPReadEvent = std::function<void(TvxrIdUDPClient* Sender, const TBytes& Bytes,
                                            const std::string& aPeerIP, uint16_t aPeerPort)>;
}  // namespace vxrUDP_Client

using TvxrReadThreadExceptionEvent = std::function<void(const Exception& aException)>;
using TvxrReadThreadMessageEvent =
    std::function<void(TvxrUDPReadThread* Sender, const std::string& aPeerIP, uint16_t aPeerPort)>;
using TvxrReadThreadNotifyEvent = std::function<void(TvxrUDPReadThread* Sender)>;
using TvxrIdUDPClientNotifyEvent = std::function<void(TvxrIdUDPClient* Sender)>;

// The read thread. Each pass: OnReadThread; then, while ReadSocket is on, a wait of up to 10 ms
// for a datagram (without the client's lock), and when one came its receive and OnReadMessage
// under the client's lock. A pass that raises reports it through OnReadException and the loop goes
// on. Terminate ends the loop after the current pass, also before the first one.
class TvxrUDPReadThread : public TvxrIdThread {
 public:
  // Made suspended; Start once the events are assigned.
  TvxrUDPReadThread(TvxrIdUDPClient* aClient, TvxrUDPMode aMode);
  ~TvxrUDPReadThread() override;

  // Ends a commands-mode wait at once (a command was queued).
  void WakeUp() { Wake(); }

  std::atomic<bool> ReadSocket{false};
  TvxrIdUDPClient* const Client;
  TvxrReadThreadMessageEvent OnReadMessage;
  TvxrReadThreadNotifyEvent OnReadThread;
  TvxrReadThreadExceptionEvent OnReadException;
  std::atomic<bool> Executed{false};
  std::atomic<TvxrUDPMode> UDPMode;

 protected:
  void Run() override;
  virtual void DoReadException(const Exception& E);
};

// The platform UDP client with its read thread: the default peer, the receive buffer and the
// sends. Every member may be used from any thread.
class TvxrIdUDPClient {
 public:
  static constexpr int ReadWaitMs = 10;

  TvxrIdUDPClient();
  // Ends and joins the read thread, then closes the socket.
  virtual ~TvxrIdUDPClient();
  TvxrIdUDPClient(const TvxrIdUDPClient&) = delete;
  TvxrIdUDPClient& operator=(const TvxrIdUDPClient&) = delete;

  // The default peer. A host may be a name; it is resolved in the family of IPVersion.
  std::string GetHost() const;
  void SetHost(std::string value);
  int32_t GetPort() const { return Port_.load(); }
  void SetPort(int32_t value) { Port_ = value; }
  // The socket's family: changing it on an open socket reopens it on a new port.
  TwsIPVersion GetIPVersion() const { return IPVersion_.load(); }
  void SetIPVersion(TwsIPVersion value);

  // The platform socket, opened and bound by its first use.
  net::UdpSocket& Binding() { return Binding_; }

  // Waits up to aWaitMs for a datagram; its bytes go to the front of aBuffer (sized by the
  // caller), its sender to aPeerIP and aPeerPort. Returns the count, 0 when none came.
  int32_t ReceiveBuffer(TBytes& aBuffer, std::string& aPeerIP, int aWaitMs, uint16_t& aPeerPort);
  // Waits up to aWaitMs until a datagram can be received, without receiving it; false when
  // none came (a closed socket waits out aWaitMs).
  bool WaitForDatagram(int aWaitMs);
  // To the default peer: text as UTF-8, or bytes.
  void Send(const std::string& aText);
  void SendBuffer(const TBytes& aBuffer);
  // To an address: a literal in its own family, a name in aIPVersion's.
  void SendBuffer(const std::string& aHost, int32_t aPort, TwsIPVersion aIPVersion,
                  const TBytes& aBuffer);
  void SendBuffer(const std::string& aHost, int32_t aPort, const TBytes& aBuffer);

  // The read thread, made (suspended) on first use.
  TvxrUDPReadThread& GetUDPRead();
  // Terminates and joins the read thread (nothing when called on it).
  void StopRead();

  void EnterCS() FERROWIRE_ACQUIRE(CS) { DoEnterCS(); }
  void LeaveCS() FERROWIRE_RELEASE(CS) { DoLeaveCS(); }

  // Assign before the read thread starts.
  TvxrIdUDPClientNotifyEvent OnThread;
  vxrUDP_Client::TvxrUDPReadEvent OnRead;
  TvxrReadThreadExceptionEvent OnReadException;

  std::atomic<TvxrUDPMode> UDPMode{udpmDefault};
  // Receive buffer size in bytes; a longer datagram is cut to it.
  std::atomic<int32_t> BufferSize{65536};
  // Read thread only.
  TBytes ReadBuffer;
  int32_t ReadBufferSize = 0;
  TvxrCriticalSection CS;

  virtual void DoOnThread();
  virtual void DoOnRead(const std::string& aPeerIP, uint16_t aPeerPort);
  virtual void DoOnReadException(const Exception& E);

 protected:
  virtual void DoEnterCS() FERROWIRE_ACQUIRE(CS) { CS.Acquire(); }
  virtual void DoLeaveCS() FERROWIRE_RELEASE(CS) { CS.Release(); }

 private:
  net::SocketAddress Resolve(const std::string& host, int32_t port, TwsIPVersion version);

  net::UdpSocket Binding_;
  mutable std::mutex Lock_;  // Host_, ResolvedName_, Resolved_, UDPRead_
  std::string Host_ = "127.0.0.1";
  std::atomic<int32_t> Port_{80};
  std::atomic<TwsIPVersion> IPVersion_{ipV4};
  // The last name resolved, so a default peer given by name is not looked up per datagram.
  std::string ResolvedName_;
  TwsIPVersion ResolvedVersion_ = ipV4;
  net::SocketAddress Resolved_;
  std::unique_ptr<TvxrUDPReadThread> UDPRead_;
};

// The client's socket object: its sends go through the platform client.
class TvxrUDPSocketClient : public TvxrUDPSocket_Indy {
 public:
  void Assign(TvxrUDPSocket& aSource) override;
  TvxrUDPSocketPtr Clone() override;

  // The platform client; not owned (a copy cannot keep it alive).
  std::shared_ptr<TvxrIdUDPClient> GetClient() const;
  void SetClient(const std::shared_ptr<TvxrIdUDPClient>& value);

 protected:
  void DoWriteDataTo(const std::string& aIPAddress, int32_t aPort,
                     const std::string& text) override;
  void DoWriteDataTo(const std::string& aIPAddress, int32_t aPort, const TBytes& bytes) override;
  void DoWriteData(const std::string& text) override;
  void DoWriteData(const TBytes& bytes) override;

 private:
  std::weak_ptr<TvxrIdUDPClient> Client_;  // under FieldsLock_
};

namespace vxrUDP_Client {
// A queued command of commands mode.
class TvxrQueueCommand : public TvxrQueueItemBase {
 public:
  TvxrUDPCommands Command = tcmNone;
  TBytes Bytes;
};

class TvxrQueueCommands : public TvxrQueue<TvxrQueueCommand> {
 public:
  TvxrQueueCommands() { OwnObjects = true; }
  void AddBytes(const TBytes& ABytes);
  void AddCommand(TvxrUDPCommands aCommand);
};
}  // namespace vxrUDP_Client

// The UDP client component. Its events are the UDP component's: OnUDPRead for every datagram
// (on the read thread under neNoSync), OnUDPException for failed sends, receives and handlers.
// Nothing raises to the caller of WriteData.
//
// The read thread holds the client's lock while it receives and while the read event runs; a
// read handler may send, but must not wait for another thread that needs to receive. Do not
// destroy the component from one of its own read handlers.
class TvxrUDPCLient_Base : public TvxrUDPComponent {
 public:
  TvxrUDPCLient_Base();
  ~TvxrUDPCLient_Base() override;

  std::string GetHost() const { return UDPClient_->GetHost(); }
  void SetHost(std::string value) { UDPClient_->SetHost(std::move(value)); }
  int32_t GetPort() const { return UDPClient_->GetPort(); }
  void SetPort(int32_t value) { UDPClient_->SetPort(value); }
  TwsIPVersion GetIPVersion() const { return UDPClient_->GetIPVersion(); }
  void SetIPVersion(TwsIPVersion value) { UDPClient_->SetIPVersion(value); }

  // To Host:Port.
  void WriteData(const std::string& aValue) { DoWriteData(aValue); }
  void WriteData(const TBytes& aValue) { DoWriteData(aValue); }
  // To an address and port; text goes as UTF-8.
  void WriteData(const std::string& aIPAddress, int32_t aPort, const std::string& aValue)
  {
    DoWriteDataTo(aIPAddress, aPort, aValue);
  }
  void WriteData(const std::string& aIPAddress, int32_t aPort, const TBytes& aValue)
  {
    DoWriteDataTo(aIPAddress, aPort, aValue);
  }

  // Commands mode: queue a datagram for the default peer, or a command.
  void AddBytes(const TBytes& ABytes);
  void AddCommand(TvxrUDPCommands aCommand);

  // The retransmission engine, made on first use with the retransmission options; null once
  // the component is being destroyed.
  TvxrUDPRetransmissions* GetRetransmissions();
  // The socket object, made on first use; each call refreshes its client, platform socket,
  // Guid (Base64 of "Host:Port") and log.
  std::shared_ptr<TvxrUDPSocketClient> GetUDPSocket();
  TvxrIdUDPClient& GetIdUDPClient() { return *UDPClient_; }

  const TvxrUDPRetransmissionClient_Options& GetRetransmissionOptions() const
  {
    return RetransmissionOptions_;
  }
  // Copies the settings, into the engine too when it exists.
  void SetRetransmissionOptions(const TvxrUDPRetransmission_Options& value);
  void SetProxy(const TvxrUDPProxy_Options& value) { Proxy.Assign(value); }
  void SetLogFile(const TvxrSocketLogFile& value);

  TvxrUDPMode GetUDPMode() const { return UDPClient_->UDPMode.load(); }
  void SetUDPMode(TvxrUDPMode value);

  std::atomic<bool> ReadingThread{false};
  TvxrUDPHeartBeat_Options HeartBeat;
  // Kept as settings; this client sends directly (no proxy is used for UDP).
  TvxrUDPProxy_Options Proxy;
  TvxrUDPLogFile LogFile;
  TvxrUDPRetransmissionTimeoutEvent OnRetransmissionTimeout;

  // Ends the read thread, the heart-beat timer and the retransmission engine, joining each
  // (a component that owns this one calls it, after MarkDestroying, before it goes itself).
  void StopThreads();

 protected:
  virtual void DoStopRead();
  virtual void DoUDPRead(const TBytes& bytes, uint16_t aPeerPort, const std::string& aPeerIP);
  virtual void DoUDPReadException(const Exception& E);
  virtual void DoUDPThread();
  virtual void DoReadData(const TBytes& bytes);
  virtual void DoHeartBeat() {}
  virtual void DoHeartBeatException(const Exception&) {}
  virtual void DoStartHeartBeat();
  virtual void DoStopHeartBeat();
  virtual void DoRetransmissionRetry(const TBytes& bytes, const std::string& aIP, uint16_t aPort);
  virtual void DoRetransmissionTimeout(const TBytes& bytes, const std::string& aIP, uint16_t aPort);
  virtual void DoRetransmissionException(const Exception& E);
  virtual void DoAfterWriteCommand(vxrUDP_Client::TvxrQueueCommand&) {}
  virtual void DoProcessCommands();
  virtual void DoUDPConnected();
  virtual void DoUDPDisconnected();
  virtual void DoSocketException(TvxrUDPSocket_Base* socket, const Exception& E);
  virtual void DoWriteDataTo(const std::string& aIP, int32_t aPort, const std::string& text);
  virtual void DoWriteDataTo(const std::string& aIP, int32_t aPort, const TBytes& bytes);
  virtual void DoWriteData(const std::string& text);
  virtual void DoWriteData(const TBytes& bytes);

 private:
  TvxrUDPRetransmissionClient_Options RetransmissionOptions_;
  mutable std::mutex MakeLock_;  // the members made on first use
  std::shared_ptr<TvxrIdUDPClient> UDPClient_;
  std::unique_ptr<TvxrUDPRetransmissions> Retransmissions_;
  std::unique_ptr<TvxrTimer> HeartBeatTimer_;
  std::shared_ptr<TvxrUDPSocketClient> UDPSocket_;
  std::shared_ptr<TvxrIdLogFileClient> IdLogFile_;
  vxrUDP_Client::TvxrQueueCommands Commands_;
};

}  // namespace ferrowire
