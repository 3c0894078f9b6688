/*
 * Runs a UDP server component over a platform server that has one receive thread per binding. Each
 * datagram or receive error reaches DoUDPRead or DoUDPException, which build a TvxrUDPSocketServer
 * for it. That socket holds the peer address and a weak reference to the binding, so replies go
 * out from that binding. Start, Stop and ReStart hand SetActive to TUDPServerThread objects; the
 * server keeps them in a list and joins them when it reaps. A watchdog timer starts a stopped
 * server again, and in monitor mode it sends a per-start secret to the server's own binding,
 * restarting the server when the secret stays unanswered. DoDestroy tears this down in a fixed
 * order: mark destroying, join threads, free timers, stop the platform server.
 */
#include "lib/p2p/vxrUDP_Server.h"

#include <chrono>
#include <thread>
#include <utility>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Clock.h"

namespace ferrowire {

namespace texts {
// DoServerThreadRun reports this as an exception event when ReStart gives up waiting.
inline constexpr char UDPServerRestartTimeOut[] =
    "UDP server did not stop within the restart time-out";
}  // namespace texts

namespace {

// The peer of a write: an address literal in its own family.
net::SocketAddress DatagramAddress(const std::string& aIP, int32_t aPort)
{
  // When FromLiteral gives no address, the text is reported in a ResolveError.
  const auto address = net::SocketAddress::FromLiteral(aIP, static_cast<uint16_t>(aPort));
  if (!address) throw net::ResolveError("Not an IP address: " + aIP);
  return *address;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

void TvxrUDPWatchDogMonitorServer_Options::Assign(const rtl::Persistent& source)
{
  // A source of any other type leaves both fields unchanged.
  if (const auto* s = dynamic_cast<const TvxrUDPWatchDogMonitorServer_Options*>(&source)) {
    Enabled = s->Enabled;
    TimeOut = s->TimeOut;
  }
}

void TvxrUDPWatchDogServer_Options::Assign(const rtl::Persistent& source)
{
  // The base copies the shared watchdog settings first; Monitor is copied only from server
  // watchdog options.
  TvxrUDPWatchDog_Options::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrUDPWatchDogServer_Options*>(&source)) {
    Monitor.Assign(s->Monitor);
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrIdUDPServer

net::UdpServerBindingPtr TvxrIdUDPServer::GetBinding(const std::string& aIPAddress,
                                                     int32_t aPort) const
{
  // The range check comes before narrowing, so 70000 gives null instead of a search for port 4464.
  if (aPort < 0 || aPort > 65535) return nullptr;
  return UdpServer::GetBinding(aIPAddress, static_cast<uint16_t>(aPort));
}

// ---------------------------------------------------------------------------------------------
// TvxrUDPSocketServer

void TvxrUDPSocketServer::Assign(TvxrUDPSocket& aSource)
{
  // The binding is copied only when the source is also a server socket.
  TvxrUDPSocket_Indy::Assign(aSource);
  if (auto* source = dynamic_cast<TvxrUDPSocketServer*>(&aSource)) SetBinding(source->GetBinding());
}

TvxrUDPSocketPtr TvxrUDPSocketServer::Clone()
{
  auto copy = std::make_shared<TvxrUDPSocketServer>();
  copy->Assign(*this);
  copy->SetTransport(GetTransport());
  return copy;
}

net::UdpServerBindingPtr TvxrUDPSocketServer::GetBinding() const
{
  // The weak reference locks to null once the binding is gone, so a socket kept after a stop or
  // removal writes nothing.
  std::lock_guard lock(FieldsLock_);
  return Binding_.lock();
}

void TvxrUDPSocketServer::SetBinding(const net::UdpServerBindingPtr& value)
{
  std::lock_guard lock(FieldsLock_);
  Binding_ = value;
}

void TvxrUDPSocketServer::DoWriteDataTo(const std::string& aIPAddress, int32_t aPort,
                                        const std::string& text)
{
  DoWriteDataTo(aIPAddress, aPort, TextToUTF8Bytes(text));
}

void TvxrUDPSocketServer::DoWriteDataTo(const std::string& aIPAddress, int32_t aPort,
                                        const TBytes& bytes)
{
  // A socket with no binding writes nothing and reports no error.
  const net::UdpServerBindingPtr binding = GetBinding();
  if (!binding) return;
  // The data is logged before the send, so a send that throws is still logged but not counted by
  // AddSendBytes.
  DoLogSend(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::lock_guard lock(GetLock());
  binding->SendTo(DatagramAddress(aIPAddress, aPort), bytes);
  AddSendBytes(bytes);
}

void TvxrUDPSocketServer::DoWriteData(const std::string& text)
{
  // IP and Port are the datagram's sender, so this answers the peer.
  DoWriteDataTo(GetIP(), GetPort(), TextToUTF8Bytes(text));
}

void TvxrUDPSocketServer::DoWriteData(const TBytes& bytes)
{
  DoWriteDataTo(GetIP(), GetPort(), bytes);
}

// ---------------------------------------------------------------------------------------------
// Start and stop threads

class TUDPServerThread : public rtl::Thread {
 public:
  TUDPServerThread(TvxrUDPServer_Base* aServer, std::string aMethod)
      : rtl::Thread("udp server " + aMethod), Server(aServer), Method(std::move(aMethod))
  {}
  // Destroying the object runs Shutdown, and ReapThreads relies on this to join the thread.
  ~TUDPServerThread() override { Shutdown(); }

  TvxrUDPServer_Base* const Server;
  const std::string Method;

 protected:
  // Server is a raw pointer; DoDestroy reaps every thread before the server goes away.
  void Execute() override { Server->DoServerThreadRun(Method); }
};

// ---------------------------------------------------------------------------------------------
// TvxrUDPServer_Base

TvxrUDPServer_Base::TvxrUDPServer_Base() : UDPServer_(std::make_unique<TvxrIdUDPServer>())
{
  // With neNoSync, events run on the thread that raises them, which for datagrams is the receive
  // thread.
  SetNotifyEvents(neNoSync);
  HeartBeat.Interval = 60;
  // Both handlers capture this and stay live until DoDestroy stops the platform server.
  UDPServer_->OnRead = [this](net::UdpServerBinding& binding, const TBytes& data,
                              const net::SocketAddress& peer) { DoUDPRead(binding, data, peer); };
  UDPServer_->OnException = [this](net::UdpServerBinding& binding, const std::string& message,
                                   const std::string& className) {
    DoUDPException(binding, message, className);
  };
}

TvxrUDPServer_Base::~TvxrUDPServer_Base()
{
  // The derived destructor already called DoDestroy; Destroyed_ turns this second call into a
  // no-op.
  DoDestroy();
}

void TvxrUDPServer_Base::DoDestroy()
{
  if (Destroyed_) return;
  Destroyed_ = true;
  // Marking destroying first stops new server threads and new timers from starting while the
  // teardown runs.
  MarkDestroying();
  WatchDogEnabled = false;
  // This joins every start and stop thread except the calling one.
  ReapThreads(true);
  std::unique_ptr<TvxrTimer> watchDog;
  std::unique_ptr<TvxrTimer> heartBeat;
  {
    std::lock_guard lock(TimersLock_);
    // The timers are moved out under the lock and waited on outside it. A tick's DoWatchDog can
    // take TimersLock_ through DoStopWatchDog, so waiting while holding the lock could deadlock.
    watchDog = std::move(WatchDogTimer_);
    heartBeat = std::move(HeartBeatTimer_);
  }
  FreeTimerAndWait(watchDog);
  FreeTimerAndWait(heartBeat);
  UDPServer_->Stop();
}

bool TvxrUDPServer_Base::GetActive()
{
  // While loading or designing, only the stored flag is read or written; Loaded applies it later.
  if (Loading() || Designing()) return StoredActive_;
  return UDPServer_->GetActive();
}

void TvxrUDPServer_Base::SetActive(bool value)
{
  if (Loading() || Designing()) {
    StoredActive_ = value;
    return;
  }
  if (!value) {
    // The watchdog is disabled first, so a pending tick does not start the server again.
    WatchDogEnabled = false;
    const bool wasActive = UDPServer_->Active();
    UDPServer_->Stop();
    // OnShutdown fires only when the server was running, so stopping a stopped server is silent.
    if (wasActive) DoShutdown();
    return;
  }
  // An already listening server gets no second DoStartup.
  if (UDPServer_->GetActive()) return;
  try {
    UDPServer_->DefaultPort = static_cast<uint16_t>(Port);
    UDPServer_->DefaultVersion = NetVersion(IPVersion);
    UDPServer_->Name = Name.empty() ? "UDPServer" : Name;
    // The watchdog switch is taken from the options again at each start.
    WatchDogEnabled = WatchDog.Enabled;
    // Host is added only to an empty list, so explicit bindings take precedence and a restart does
    // not add Host twice.
    if (!Host.empty() && UDPServer_->Bindings.empty()) {
      UDPServer_->Bindings.push_back(
          net::SocketBinding{Host, static_cast<uint16_t>(Port), NetVersion(IPVersion)});
    }
    UDPServer_->Start();
    DoStartup();
  } catch (const Exception& e) {
    DoException(nullptr, e);
    // The watchdog tries again, unless its attempts are used up.
    const bool spent = WatchDog.Attempts >= 1 && WatchDogAttempts >= WatchDog.Attempts;
    // With Attempts 0, spent is false and the watchdog always retries; with Attempts 3 and three
    // ticks counted, no timer is started.
    if (WatchDogEnabled && !spent) DoStartWatchDog();
  }
}

void TvxrUDPServer_Base::Loaded()
{
  TvxrUDPComponent::Loaded();
  // After loading, the stored flag is applied only when it differs from the live state.
  if (UDPServer_->GetActive() != StoredActive_) SetActive(StoredActive_);
}

void TvxrUDPServer_Base::Start()
{
  DoServerThread("start");
}

void TvxrUDPServer_Base::Stop()
{
  DoServerThread("stop");
}

void TvxrUDPServer_Base::ReStart()
{
  DoServerThread("restart");
}

void TvxrUDPServer_Base::DoServerThread(const std::string& aMethod)
{
  if (IsDestroying()) return;
  // Finished threads are reaped at each request, so the list does not grow.
  ReapThreads(false);
  auto thread = std::make_unique<TUDPServerThread>(this, aMethod);
  TUDPServerThread* raw = thread.get();
  {
    std::lock_guard lock(ThreadsLock_);
    // The flag is checked again under the lock, so no thread is added after DoDestroy's final
    // reap.
    if (IsDestroying()) return;
    Threads_.push_back(std::move(thread));
  }
  raw->Start();
}

void TvxrUDPServer_Base::ReapThreads(bool aAll)
{
  // Threads are joined after the lock is released, so a join never waits while holding
  // ThreadsLock_, which DoServerThread needs.
  std::list<std::unique_ptr<TUDPServerThread>> done;
  {
    std::lock_guard lock(ThreadsLock_);
    for (auto it = Threads_.begin(); it != Threads_.end();) {
      if (aAll || (*it)->Finished()) {
        if ((*it)->IsCurrentThread()) {
          ++it;  // a thread never joins itself; a later reap takes it
          continue;
        }
        done.push_back(std::move(*it));
        it = Threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins
}

void TvxrUDPServer_Base::DoServerThreadRun(const std::string& aMethod)
{
  if (IsDestroying()) return;
  // Activation takes the component lock and checks destroying again, so starts and stops from
  // several threads do not interleave.
  const auto locked = [this](bool value) {
    std::lock_guard lock(GetLock());
    if (!IsDestroying()) SetActive(value);
  };
  if (aMethod == "start") {
    locked(true);
  } else if (aMethod == "stop") {
    locked(false);
  } else if (aMethod == "restart") {
    if (GetActive()) locked(false);
    // ReStart polls every millisecond. With the default 30000 it gives up after about 30 s and
    // leaves the server as it was; any other method name does nothing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReStartTimeOut);
    while (GetActive()) {
      if (IsDestroying()) return;
      if (std::chrono::steady_clock::now() >= end) {
        DoException(nullptr, Exception(texts::UDPServerRestartTimeOut));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    locked(true);
  }
}

// ---------------------------------------------------------------------------------------------
// Bindings

net::UdpServerBindingPtr TvxrUDPServer_Base::AddBinding(const std::string& aIPAddress,
                                                        int32_t aPort, const std::string& aName)
{
  // A non-empty name renames the whole platform server.
  if (!aName.empty()) UDPServer_->Name = aName;
  return UDPServer_->AddBinding(aIPAddress, static_cast<uint16_t>(aPort));
}

bool TvxrUDPServer_Base::RemoveBinding(const std::string& aIPAddress, int32_t aPort)
{
  return UDPServer_->RemoveBinding(aIPAddress, static_cast<uint16_t>(aPort));
}

net::UdpServerBindingPtr TvxrUDPServer_Base::GetBinding(const std::string& aIPAddress,
                                                        int32_t aPort)
{
  // This goes through the range-checked overload, so an out-of-range port gives null.
  return UDPServer_->GetBinding(aIPAddress, aPort);
}

std::vector<net::SocketBinding> TvxrUDPServer_Base::GetBindings()
{
  return UDPServer_->Bindings;
}

void TvxrUDPServer_Base::SetBindings(const std::vector<net::SocketBinding>& value)
{
  UDPServer_->Bindings = value;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::shared_ptr<TvxrIdUDPLogFile> TvxrUDPServer_Base::GetIdLogFile()
{
  std::lock_guard lock(LogLock_);
  // A log file exists only while logging is enabled and a file name is set.
  if (!LogFile.Enabled || LogFile.FileName.empty()) return nullptr;
  if (!IdLogFile_) IdLogFile_ = std::make_shared<TvxrIdUDPLogFile>();
  // The one shared log object gets the current file name at each call, so a rename takes effect at
  // the next datagram.
  IdLogFile_->EnterCS();
  IdLogFile_->FileName = LogFile.FileName;
  IdLogFile_->LeaveCS();
  return IdLogFile_;
}

std::shared_ptr<TvxrUDPSocketServer> TvxrUDPServer_Base::CreateSocket(
    const net::UdpServerBindingPtr& aBinding, const net::SocketAddress& aPeer)
{
  auto socket = std::make_shared<TvxrUDPSocketServer>();
  socket->SetTransport(trpUDP);
  // The alive token keeps a socket that outlives the server from calling back into it.
  socket->OnException = [this, alive = GetAliveToken()](TvxrUDPSocket_Base* s, const Exception& e) {
    if (IsLive(alive, this)) DoSocketException(s, e);
  };
  const std::string peerIP = aPeer.IP();
  // The Guid comes from the peer's IP and port, so datagrams from one sender share a Guid.
  socket->SetGuid(Base64EncodeText(peerIP + ":" + std::to_string(aPeer.Port()), false));
  socket->SetLogFile(GetIdLogFile());
  socket->SetIP(peerIP);
  socket->SetPort(aPeer.Port());
  // A null binding gives IPv4 and leaves the local address unset.
  socket->SetIPVersion(aBinding && aBinding->Version == net::IPVersion::IPv6 ? ipV6 : ipV4);
  if (aBinding) {
    const net::SocketAddress local = aBinding->LocalAddress();
    socket->SetLocalIP(local.IP());
    socket->SetLocalPort(local.Port());
  }
  socket->SetBinding(aBinding);
  return socket;
}

void TvxrUDPServer_Base::DoUDPRead(net::UdpServerBinding& aBinding, const TBytes& aData,
                                   const net::SocketAddress& aPeer)
{
  if (IsDestroying()) return;
  // The watchdog's own datagram is dropped before any socket or event is made.
  if (IsWatchDogMonitorMessage(aData)) return;
  std::shared_ptr<TvxrUDPSocketServer> socket;
  try {
    // The binding is looked up again by address and port to get a shared pointer; if none matches,
    // the socket has no binding and its writes do nothing.
    socket =
        CreateSocket(UDPServer_->GetBinding(aBinding.IP, aBinding.LocalAddress().Port()), aPeer);
    socket->LogData(aData);
    socket->MsgRead = aData;
    DoNotifyUDPRead(socket);
  } catch (const Exception& e) {
    // If CreateSocket threw, socket is still null here.
    DoException(socket, e);
  }
}

void TvxrUDPServer_Base::DoUDPException(net::UdpServerBinding& aBinding,
                                        const std::string& aMessage, const std::string&)
{
  if (IsDestroying()) return;
  std::shared_ptr<TvxrUDPSocketServer> socket;
  try {
    // No sender exists for a receive error, so the binding's own address stands in as the peer.
    socket = CreateSocket(UDPServer_->GetBinding(aBinding.IP, aBinding.LocalAddress().Port()),
                          aBinding.LocalAddress());
    socket->SetRawException(Exception(aMessage));
    DoNotifyUDPException(socket);
  } catch (const Exception& e) {
    DoException(socket, e);
  }
}

void TvxrUDPServer_Base::DoSocketException(TvxrUDPSocket_Base* aSocket, const Exception& E)
{
  auto* socket = dynamic_cast<TvxrUDPSocket*>(aSocket);
  // The event gets a copy made by Clone rather than the pointer the socket passed in.
  DoException(socket ? socket->Clone() : nullptr, E);
}

// ---------------------------------------------------------------------------------------------
// Writing

void TvxrUDPServer_Base::WriteData(const std::string& aIP, int32_t aPort, const std::string& aValue)
{
  // An empty source IP and port 0 select the current binding.
  DoWriteData(aIP, aPort, 0, {}, TextToUTF8Bytes(aValue));
}

void TvxrUDPServer_Base::WriteData(const std::string& aIP, int32_t aPort, const TBytes& aValue)
{
  DoWriteData(aIP, aPort, 0, {}, aValue);
}

void TvxrUDPServer_Base::WriteData(const std::string& aSourceIP, int32_t aSourcePort,
                                   const std::string& aIP, int32_t aPort, const std::string& aValue)
{
  // DoWriteData takes the destination first and the source port before the source IP.
  DoWriteData(aIP, aPort, aSourcePort, aSourceIP, TextToUTF8Bytes(aValue));
}

void TvxrUDPServer_Base::WriteData(const std::string& aSourceIP, int32_t aSourcePort,
                                   const std::string& aIP, int32_t aPort, const TBytes& aValue)
{
  DoWriteData(aIP, aPort, aSourcePort, aSourceIP, aValue);
}

void TvxrUDPServer_Base::DoWriteData(const std::string& aIP, int32_t aPort, int32_t aSourcePort,
                                     const std::string& aSourceIP, const TBytes& aBytes)
{
  try {
    // The component lock serialises writes with SetActive.
    std::lock_guard lock(GetLock());
    net::UdpServerBindingPtr binding;
    if (!aSourceIP.empty()) binding = UDPServer_->GetBinding(aSourceIP, aSourcePort);
    if (!binding) binding = UDPServer_->CurrentBinding();
    if (!binding) throw net::SocketError("The UDP server has no open binding", 0);
    // Unlike socket writes, these bytes are neither logged nor counted.
    binding->SendTo(DatagramAddress(aIP, aPort), aBytes);
  } catch (const Exception& e) {
    DoException(nullptr, e);
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up, shut-down, heart-beat

void TvxrUDPServer_Base::DoStartup()
{
  {
    std::lock_guard lock(SecretLock_);
    // A new secret at each start keeps a late probe from an earlier run from counting as an
    // answer.
    WatchDogMonitorSecret_ = NewGuidHex();
  }
  // Clearing the flag keeps an old monitor timeout from carrying into this run.
  WatchDogMonitorWaiting = false;
  if (WatchDogEnabled) DoStartWatchDog();
  if (OnStartup) OnStartup(this);
}

void TvxrUDPServer_Base::DoShutdown()
{
  {
    std::lock_guard lock(SecretLock_);
    // An empty secret makes DoWatchDogMonitor return early and IsWatchDogMonitorMessage match
    // nothing.
    WatchDogMonitorSecret_.clear();
  }
  DoStopWatchDog();
  if (OnShutdown) OnShutdown(this);
}

std::string TvxrUDPServer_Base::GetWatchDogMonitorSecret() const
{
  std::lock_guard lock(SecretLock_);
  return WatchDogMonitorSecret_;
}

void TvxrUDPServer_Base::DoStartHeartBeat()
{
  if (!HeartBeat.Enabled) return;
  std::lock_guard lock(TimersLock_);
  // DoDestroy marks destroying before it takes TimersLock_, so a timer started here is either
  // refused or moved out and freed there.
  if (IsDestroying()) return;
  StartComponentTimer(
      HeartBeatTimer_, "HeartBeat", GetNotifyEvents(), HeartBeat.Interval,
      [this](TvxrTimer*) { DoHeartBeat(); },
      [this](TvxrTimer*, const Exception& e) { DoHeartBeatException(e); });
}

void TvxrUDPServer_Base::DoStopHeartBeat()
{
  std::lock_guard lock(TimersLock_);
  FreeTimer(HeartBeatTimer_);
}

// ---------------------------------------------------------------------------------------------
// Watchdog

void TvxrUDPServer_Base::SetWatchDog(const TvxrUDPWatchDogServer_Options& value)
{
  WatchDog.Assign(value);
}

bool TvxrUDPServer_Base::WatchDogRunning()
{
  std::lock_guard lock(TimersLock_);
  return WatchDogTimer_ && WatchDogTimer_->GetEnabled();
}

void TvxrUDPServer_Base::DoStartWatchDog()
{
  // This reads the options' switch, not the per-start WatchDogEnabled.
  if (!WatchDog.Enabled) return;
  std::lock_guard lock(TimersLock_);
  if (IsDestroying()) return;
  StartComponentTimer(
      WatchDogTimer_, "WatchDog", GetNotifyEvents(), WatchDog.Interval,
      [this](TvxrTimer*) { DoWatchDog(); },
      [this](TvxrTimer*, const Exception& e) { DoWatchDogException(e); });
}

void TvxrUDPServer_Base::DoStopWatchDog()
{
  std::lock_guard lock(TimersLock_);
  FreeTimer(WatchDogTimer_);
}

void TvxrUDPServer_Base::DoWatchDog()
{
  if (IsDestroying()) return;
  bool handled = false;
  // A handler that sets Handled skips the whole tick, including the attempt count.
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (handled) return;
  // Synchronised events queue the work to the main thread. With neNoSync the tick only starts a
  // stopped server and never runs the monitor.
  if (GetNotifyEvents() != neNoSync) {
    if (!GetActive()) {
      QueueToMainThread([this] { Start(); }, this);
    } else if (WatchDog.Monitor.Enabled) {
      QueueToMainThread([this] { DoWatchDogMonitor(); }, this);
    }
  } else if (!GetActive()) {
    Start();
  }
  // Each tick counts, active or not; with Attempts 3 the timer is freed after the third tick.
  if (WatchDog.Attempts >= 1) {
    if (++WatchDogAttempts >= WatchDog.Attempts) DoStopWatchDog();
  }
}

void TvxrUDPServer_Base::DoWatchDogException(const Exception& E)
{
  DoException(nullptr, E);
}

void TvxrUDPServer_Base::DoWatchDogMonitor()
{
  const std::string secret = GetWatchDogMonitorSecret();
  if (secret.empty()) return;
  // TimeOut is in seconds and is compared as TimeOut × 1000 ticks, so the default 10 gives 10000.
  // On expiry the server restarts without sending.
  if (WatchDogMonitorWaiting && TickDifference(WatchDogMonitorStart, CurrentTicks()) >=
                                    static_cast<uint64_t>(WatchDog.Monitor.TimeOut) * 1000) {
    WatchDogMonitorWaiting = false;
    ReStart();
    return;
  }
  const std::vector<net::UdpServerBindingPtr> open = UDPServer_->OpenBindings();
  std::string host = "127.0.0.1";
  uint16_t port = static_cast<uint16_t>(Port);
  if (!open.empty()) {
    const net::SocketAddress local = open.front()->LocalAddress();
    const std::string ip = local.IP();
    if (!ip.empty() && ip != "0.0.0.0" && ip != "::" && ip != "0:0:0:0:0:0:0:0") host = ip;
    if (local.Port() != 0) port = local.Port();
  }
  try {
    // The probe socket's family follows the target literal.
    net::UdpSocket probe(net::IsIPv6Literal(host) ? net::IPVersion::IPv6 : net::IPVersion::IPv4);
    const TBytes bytes = TextToUTF8Bytes(secret);
    probe.SendTo(DatagramAddress(host, port), bytes.data(), bytes.size());
  } catch (const Exception& e) {
    DoException(nullptr, e);
  }
  // The start time is set only on the first unanswered send, so resending does not push the
  // deadline back.
  if (!WatchDogMonitorWaiting) {
    WatchDogMonitorStart = CurrentTicks();
    WatchDogMonitorWaiting = true;
  }
}

bool TvxrUDPServer_Base::IsWatchDogMonitorMessage(const TBytes& aBytes)
{
  // With the monitor off, a datagram equal to the secret is read like any other.
  if (!WatchDog.Monitor.Enabled) return false;
  const std::string secret = GetWatchDogMonitorSecret();
  // The whole datagram must equal the secret byte for byte.
  if (secret.empty() || std::string(aBytes.begin(), aBytes.end()) != secret) return false;
  WatchDogMonitorWaiting = false;
  return true;
}

}  // namespace ferrowire
