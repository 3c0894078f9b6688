/*
 * The TCP client component. TvxrTCPCLient_Common owns a TvxrIdTCPClient, which holds a socket
 * client and a read thread. After each connect it builds a TvxrTCPConnectionClient, which cuts the
 * incoming bytes into messages by a frame-length callback or an end-of-frame marker. Socket-client
 * events reach the component only through lambdas holding an alive token and the shared
 * TvxrTCPClientCalls counter, so destruction can refuse new calls and wait for running ones. TLS
 * comes from handler factories, built for OpenSSL or SChannel, that perform the handshake on each
 * new socket. In tcpmCommands mode a command queue is drained on the read thread. Heart-beat and
 * watchdog timers run beside these.
 */
#include "lib/transport/vxrTCP_Client.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/transport/vxrSSL_SChannel_Indy.h"
#include "platform/net/NetErrors.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/MainThread.h"

namespace ferrowire {
namespace {

net::ProxyType ToProxyType(TwsProxy type)
{
  // pxyHTTP, and any value not listed, maps to Http.
  switch (type) {
    case pxySocks4:
      return net::ProxyType::Socks4;
    case pxySocks4A:
      return net::ProxyType::Socks4A;
    case pxySocks5:
      return net::ProxyType::Socks5;
    case pxyHTTP:
      break;
  }
  return net::ProxyType::Http;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the client components share

bool JoinWouldWaitForCaller(const TvxrTCPReadThread& thread)
{
  // True when the caller is the thread itself, or the main thread is serving a send from that
  // thread; in either case joining it would wait for the caller.
  return thread.rtl::Thread::IsCurrentThread() || rtl::MainThread::ServingSendOf(thread.Id());
}

net::ProxySettings ProxySettingsOf(const TvxrTCPProxy_Options& options)
{
  net::ProxySettings proxy;
  // A disabled proxy leaves the settings at their defaults.
  if (options.Enabled) {
    proxy.Enabled = true;
    proxy.Type = ToProxyType(options.ProxyType);
    proxy.Host = options.Host;
    // The port is narrowed to 16 bits, so 70000 would become 4464.
    proxy.Port = static_cast<uint16_t>(options.Port);
    proxy.Username = options.Username;
    proxy.Password = options.Password;
  }
  return proxy;
}

// ---------------------------------------------------------------------------------------------
// The calls of the socket client into the component

// Counts the calls running in the component on behalf of its socket clients, by thread. Once
// closed it admits none, and Close waits for those still running on other threads.
class TvxrTCPClientCalls {
 public:
  // One call: Entered() tells whether it may touch the component.
  class Scope {
   public:
    // Entry is decided once, at construction; only an entered call leaves, so the destructor keeps
    // Inside_ balanced.
    explicit Scope(TvxrTCPClientCalls& calls) : Calls_(calls), Entered_(calls.Enter()) {}
    ~Scope()
    {
      if (Entered_) Calls_.Leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool Entered() const { return Entered_; }

   private:
    TvxrTCPClientCalls& Calls_;
    const bool Entered_;
  };

  void Close()
  {
    {
      std::lock_guard lock(Mutex_);
      // Closed_ is set first so that no new call enters while the wait below runs.
      Closed_ = true;
    }
    // A let-go read thread may wait for work it sent to the main thread.
    (void)rtl::MainThread::WaitServing([this] { return NoneRunningElsewhere(); });
  }

 private:
  bool Enter()
  {
    std::lock_guard lock(Mutex_);
    // After Close no call is admitted, so every event lambda sees Entered() false and skips the
    // component.
    if (Closed_) return false;
    // One entry per call, so nested calls on one thread push the same id twice.
    Inside_.push_back(std::this_thread::get_id());
    return true;
  }

  void Leave()
  {
    std::lock_guard lock(Mutex_);
    const auto it = std::find(Inside_.begin(), Inside_.end(), std::this_thread::get_id());
    // Removes a single entry of this thread, undoing one Enter.
    if (it != Inside_.end()) Inside_.erase(it);
  }

  // Not counted: the calls of the current thread, and those of a thread that waits for the
  // work the main thread runs now (it touches nothing of a component destroyed meanwhile).
  bool NoneRunningElsewhere()
  {
    std::lock_guard lock(Mutex_);
    const std::thread::id self = std::this_thread::get_id();
    // The wait ends when every counted call runs on the closing thread itself or on a thread
    // blocked on the main thread's current work.
    return std::all_of(Inside_.begin(), Inside_.end(), [&](const std::thread::id& id) {
      return id == self || rtl::MainThread::ServingSendOf(id);
    });
  }

  std::mutex Mutex_;
  std::vector<std::thread::id> Inside_;  // one entry per running call
  bool Closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// TvxrTCPConnectionClient

std::string TvxrTCPConnectionClient::GetALPNProtocol() const
{
  const auto handler = Handler();
  // Empty without a live handler.
  return handler ? handler->ALPNProtocol() : std::string();
}

void TvxrTCPConnectionClient::DoReadData()
{
  const auto handler = Handler();
  // Reading goes on while the link and handler exist, input is waiting, and no disconnect has been
  // requested or recorded.
  auto more = [&] {
    return HasConnection() && handler && !handler->InputIsEmpty() && !GetDisconnected() &&
           !MustDisconnect;
  };
  while (more()) {
    DoReadAvailable();
    // A 10 ms wait between rounds lets bytes arriving right after one round be taken in the same
    // call.
    if (more()) handler->WaitForData(10);
  }
}

void TvxrTCPConnectionClient::DoAssignConnection(std::shared_ptr<TvxrTCPLink> connection)
{
  SetTCPConnection(std::move(connection));
}

void TvxrTCPConnectionClient::DoOnBinary(rtl::MemoryStream& stream)
{
  if (OnBinary) OnBinary(this, stream);
}

void TvxrTCPConnectionClient::CheckPendingLimit(size_t size)
{
  // A MaxPendingBytes of 0 means no limit; with 1000, a size of 1001 throws while 1000 passes.
  if (MaxPendingBytes == 0 || size <= MaxPendingBytes) return;
  // Both buffers are dropped before throwing, so the next chunk starts a fresh message.
  Pending_.clear();
  Message_.Clear();
  throw TvxrTCPException(TvxrTCPTexts::MessageTooLong + std::to_string(MaxPendingBytes) +
                         " bytes.");
}

void TvxrTCPConnectionClient::DeliverPending(size_t size)
{
  rtl::MemoryStream message;
  // Copies the first size bytes only; the caller erases them from Pending_ afterwards.
  message.WriteBuffer(Pending_.data(), size);
  message.SetPosition(0);
  DoOnBinary(message);
}

void TvxrTCPConnectionClient::DeliverChunk(TBytes chunk)
{
  const TBytes& marker = TCPEndOfFrame;

  // With a FrameLength callback, the callback alone cuts messages. It returns 0 when it cannot
  // tell the length yet. For example, with 10 bytes pending, a length of 4 delivers 4 bytes; if
  // the next call reports 8 for the 6 left, the loop stops and those 6 stay.
  if (FrameLength) {
    Pending_.insert(Pending_.end(), chunk.begin(), chunk.end());
    size_t used = 0;
    while (used < Pending_.size()) {
      const size_t length = FrameLength(Pending_.data() + used, Pending_.size() - used);
      if (length == 0) break;
      // Checked before waiting for the whole frame, so a frame announced as too long fails at
      // once.
      CheckPendingLimit(length);
      if (length > Pending_.size() - used) break;
      rtl::MemoryStream message;
      message.WriteBuffer(Pending_.data() + used, length);
      message.SetPosition(0);
      used += length;
      DoOnBinary(message);
    }
    // Only the delivered prefix is removed; a partial frame stays for the next chunk.
    Pending_.erase(Pending_.begin(), Pending_.begin() + static_cast<ptrdiff_t>(used));
    // Also bounds what is waiting for an incomplete frame.
    CheckPendingLimit(Pending_.size());
    return;
  }

  switch (TCPEndOfFrameScanBuffer) {
    case eofScanNone: {
      // Each non-empty chunk is a message of its own; an empty chunk is skipped.
      if (chunk.empty()) return;
      rtl::MemoryStream message(std::move(chunk));
      message.SetPosition(0);
      DoOnBinary(message);
      return;
    }
    case eofScanLatestBytes: {
      const size_t m = marker.size();
      Message_.Seek(0, rtl::SeekOrigin::End);
      Message_.WriteBytes(chunk);
      // Only the tail of the latest chunk is looked at.
      if (m > 0 && chunk.size() >= m &&
          std::equal(marker.begin(), marker.end(), chunk.end() - static_cast<ptrdiff_t>(m))) {
        Message_.SetPosition(0);
        DoOnBinary(Message_);
        Message_.Clear();
        return;
      }
      // Only a message still open is checked against the limit.
      CheckPendingLimit(static_cast<size_t>(Message_.Size()));
      return;
    }
    case eofScanAllBytes:
      break;
  }

  // eofScanAllBytes: every complete message in the pending bytes, in order.
  Pending_.insert(Pending_.end(), chunk.begin(), chunk.end());
  for (;;) {
    const size_t m = marker.size();
    // An empty marker only accumulates bytes.
    if (m == 0 || Pending_.size() < m) break;
    const auto found = std::search(Pending_.begin(), Pending_.end(), marker.begin(), marker.end());
    if (found == Pending_.end()) break;
    // The length includes the marker. With marker "|" and pending "ab|cd|e", it finds "ab|" (3
    // bytes), then "cd|", and "e" stays pending.
    const size_t length = static_cast<size_t>(found - Pending_.begin()) + m;
    DeliverPending(length);
    // When the buffer ends exactly at a marker, the return skips the final limit check, since
    // nothing is pending.
    if (length == Pending_.size()) {
      Pending_.clear();
      return;
    }
    Pending_.erase(Pending_.begin(), Pending_.begin() + static_cast<ptrdiff_t>(length));
    // Whatever the input buffer holds by now joins the rest before the next scan.
    const size_t more = GetReadAvailable();
    if (more > 0) {
      TBytes next;
      DoReadBytes(next, more);
      Pending_.insert(Pending_.end(), next.begin(), next.end());
    }
  }
  CheckPendingLimit(Pending_.size());
}

void TvxrTCPConnectionClient::DoReadAvailable()
{
  const size_t n = GetReadAvailable();
  TBytes chunk;
  if (n > 0) DoReadBytes(chunk, n);
  // Runs even with an empty chunk; eofScanNone skips it, and the other modes rescan the pending
  // bytes.
  DeliverChunk(std::move(chunk));
}

// ---------------------------------------------------------------------------------------------
// TvxrTCPReadThread

TvxrTCPReadThread::TvxrTCPReadThread(TvxrIdTCPClient* client, TvxrTCPMode mode)
    : TvxrIdThread(true, true, "TCPRead"), Client(client), TCPMode(mode)
{}

TvxrTCPReadThread::~TvxrTCPReadThread()
{
  // Shutdown runs here, before the members are destroyed.
  Shutdown();
}

void TvxrTCPReadThread::Run()
{
  TvxrIdThread::Run();
  // Executed is set before any step can fail.
  Executed = true;
  // The client is seen as null once the thread is terminated or released, so a let-go client is
  // never touched.
  auto client = [this] { return Terminated() ? nullptr : Client.load(); };
  try {
    // OnReadThread runs before the ReadSocket test, so the command queue is served even while the
    // socket is not being read.
    if (client() != nullptr && OnReadThread) OnReadThread();
    if (!ReadSocket) {
      // With nothing to read, the thread sleeps 1 ms instead of spinning.
      SleepUnlessStopped(1);
      return;
    }
    TvxrIdTCPClient* c = client();
    if (c == nullptr) return;
    const std::shared_ptr<net::IOHandler> handler = c->GetIOHandler();
    if (!handler) {
      SleepUnlessStopped(1);
      return;
    }
    if (handler->InputIsEmpty()) {
      // The wait runs inside the client's section. A failed wait still leaves the section before
      // rethrowing, so entries and leaves stay paired.
      c->EnterCS();
      try {
        handler->WaitForData(10);
      } catch (...) {
        c->LeaveCS();
        throw;
      }
      c->LeaveCS();
    }
    if (client() != nullptr && !handler->InputIsEmpty()) DoReadMessage();
    if (client() == nullptr) return;
    // The status notification of a close found here runs on this thread.
    handler->CheckDisconnected(true, false);
  } catch (const Exception& e) {
    // A closed socket after the owner stopped reading is the owner's own close, not a fault.
    const bool stoppedByOwner = Terminated() || !ReadSocket;
    // In commands mode the thread keeps running to serve the queue and only stops reading; in
    // default mode it ends.
    if (TCPMode == tcpmCommands) {
      ReadSocket = false;
    } else if (!Terminated()) {
      Terminate();
    }
    if (stoppedByOwner && dynamic_cast<const net::ClosedSocket*>(&e) != nullptr) return;
    // Reported only while a client is still attached; a released thread reports nothing.
    if (Client.load() != nullptr) DoReadException(e);
  }
}

void TvxrTCPReadThread::DoReadMessage()
{
  if (!OnReadMessage) return;
  // IsExecuting stays set for as long as the handler runs.
  FlagScope executing(IsExecuting);
  OnReadMessage();
}

void TvxrTCPReadThread::DoReadException(const Exception& e)
{
  if (!OnReadException) return;
  FlagScope executing(IsExecuting);
  // Errors from the handler are swallowed, so none escapes the read thread.
  try {
    OnReadException(e);
  } catch (...) {
    // Nothing leaves the read thread.
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrIdTCPClient

TvxrIdTCPClient::TvxrIdTCPClient()
{
  Socket_.OnConnected = [this] {
    // Detached_ silences the events once Shutdown has begun.
    if (!Detached_ && OnConnected) OnConnected(this);
  };
  Socket_.OnDisconnected = [this] { DoStatus(hsDisconnected, {}); };
}

TvxrIdTCPClient::~TvxrIdTCPClient()
{
  Shutdown();
}

bool TvxrIdTCPClient::Connected()
{
  // Uses the same section the read thread holds during its 10 ms data wait, so the state is not
  // read in the middle of that wait.
  EnterCS();
  bool result = false;
  try {
    // An error while asking counts as not connected.
    result = Socket_.Connected();
  } catch (...) {
  }
  LeaveCS();
  return result;
}

void TvxrIdTCPClient::DoStatus(TvxrIdStatus status, const std::string& text)
{
  if (!Detached_ && OnStatus) OnStatus(this, status, text);
}

TvxrTCPReadThread* TvxrIdTCPClient::GetTCPRead()
{
  std::lock_guard lock(ThreadMutex_);
  // The thread is made lazily and started under ThreadMutex_. Its mode is fixed from TCPMode at
  // this moment.
  if (!TCPRead_) {
    auto thread = std::make_unique<TvxrTCPReadThread>(this, TCPMode.load());
    thread->OnReadThread = [this] { DoOnThread(); };
    thread->OnReadMessage = [this] { DoOnRead(); };
    thread->OnReadException = [this](const Exception& e) { DoOnReadException(e); };
    thread->Start();
    TCPRead_ = std::move(thread);
  }
  return TCPRead_.get();
}

TvxrTCPReadThread* TvxrIdTCPClient::ReadThread() const
{
  std::lock_guard lock(ThreadMutex_);
  return TCPRead_.get();
}

void TvxrIdTCPClient::FreeReadThread(bool letGoIfBusy)
{
  std::unique_ptr<TvxrTCPReadThread> thread;
  {
    std::lock_guard lock(ThreadMutex_);
    // Taken out under the lock, so no other caller can reach the thread being freed.
    thread = std::move(TCPRead_);
  }
  if (!thread) return;
  thread->Terminate();
  // Joining from the thread's own handler, or while the main thread serves its send, would wait
  // for the caller. Without letGoIfBusy, only the first case is let go.
  if (thread->rtl::Thread::IsCurrentThread() || (letGoIfBusy && JoinWouldWaitForCaller(*thread))) {
    // Called from inside one of the thread's own handlers (directly, or on the main thread on
    // the thread's behalf): a join would wait for the caller itself. The thread lets go of this
    // client, keeps it alive until it ends and frees itself once the handler has returned; the
    // reaper joins it.
    thread->Client = nullptr;
    // The weak-pointer lock keeps this client alive for the released thread until the thread ends.
    thread->KeepClient = weak_from_this().lock();
    // If the thread cannot free itself, control falls through to an ordinary join.
    if (thread->RequestSelfFree()) {
      (void)thread.release();
      return;
    }
  }
  thread.reset();  // joins
}

void TvxrIdTCPClient::Connect()
{
  // Commands mode keeps one read thread across connects, since that thread serves the queue.
  if (TCPMode == tcpmCommands) {
    Socket_.Connect();
    GetTCPRead()->ReadSocket = true;
    return;
  }
  // Default mode gets a fresh read thread each connect; a failure to start it drops the new
  // connection.
  FreeReadThread();
  Socket_.Connect();
  try {
    GetTCPRead()->ReadSocket = true;
  } catch (...) {
    Disconnect(true);
    throw;
  }
}

void TvxrIdTCPClient::Disconnect(bool /*notifyPeer*/)
{
  const TvxrTCPMode mode = TCPMode.load();
  // The reader is stopped first so it does not report a fault for the close below.
  if (TvxrTCPReadThread* thread = ReadThread()) {
    if (mode == tcpmCommands) {
      thread->ReadSocket = false;
    } else if (!thread->Terminated()) {
      thread->Terminate();
    }
  }
  Socket_.Disconnect();
  if (const auto handler = GetIOHandler(); handler && !handler->InputIsEmpty()) {
    handler->ClearInput();
  }
  // In default mode the disconnect returns after the thread has ended, unless that would wait for
  // the caller.
  if (mode == tcpmDefault) {
    TvxrTCPReadThread* thread = ReadThread();
    if (thread != nullptr && !JoinWouldWaitForCaller(*thread)) {
      thread->Terminate();
      thread->WaitFor();
    }
  }
}

void TvxrIdTCPClient::Shutdown(bool letGoIfBusy)
{
  // Set first so that no event fires during teardown.
  Detached_ = true;
  if (TvxrTCPReadThread* thread = ReadThread()) thread->Terminate();
  Socket_.Shutdown();
  // letGoIfBusy lets a call made from the thread's own handler return instead of joining.
  FreeReadThread(letGoIfBusy);
}

void TvxrIdTCPClient::DoOnThread()
{
  if (OnThread) OnThread(this);
}

void TvxrIdTCPClient::DoOnRead()
{
  if (OnRead) OnRead(this);
}

void TvxrIdTCPClient::DoOnReadException(const Exception& e)
{
  if (OnReadException) OnReadException(e);
}

// ---------------------------------------------------------------------------------------------
// The command queue

TvxrQueueCommand::TvxrQueueCommand()
{
  // The ID is what DeleteItem uses to remove the command after it has run.
  ID = NewGuidHex();
}

void TvxrQueueCommands::AddCommand(TvxrTCPCommands command)
{
  auto item = std::make_shared<TvxrQueueCommand>();
  item->Command = command;
  AddItem(std::move(item));
}

void TvxrQueueCommands::AddBytes(const TBytes& bytes)
{
  auto item = std::make_shared<TvxrQueueCommand>();
  item->Command = tcmWriteBytes;
  item->Bytes = bytes;
  AddItem(std::move(item));
}

// ---------------------------------------------------------------------------------------------
// TvxrTCPCLient_Common: construction and state

TvxrTCPCLient_Common::TvxrTCPCLient_Common() : Calls_(std::make_shared<TvxrTCPClientCalls>())
{
  // Default proxy port 8080, watchdog interval 10 s, and keep-alive after 7200000 ms (2 h) with
  // probes every 1000 ms.
  Proxy_.Port = 8080;
  WatchDog_.Interval = 10;
  TCPKeepAlive_.Time = 7200000;
  TCPKeepAlive_.Interval = 1000;
}

TvxrTCPCLient_Common::~TvxrTCPCLient_Common()
{
  DoDestroy();
}

void TvxrTCPCLient_Common::DoDestroy()
{
  // The exchange makes the teardown run once, whichever destructor or caller reaches it first.
  if (Destroyed_.exchange(true)) return;
  MarkDestroying();
  WatchDogArmed_ = false;
  std::unique_ptr<TvxrTimer> heartBeat;
  std::unique_ptr<TvxrTimer> watchDog;
  {
    std::lock_guard lock(TimerMutex_);
    heartBeat = std::move(HeartBeatTimer_);
    watchDog = std::move(WatchDogTimer_);
  }
  FreeTimer(heartBeat);
  FreeTimer(watchDog);
  // The timers are freed first, then the wait for running calls, so no tick or event enters once
  // the client below is shut down.
  Calls_->Close();
  const std::shared_ptr<TvxrIdTCPClient> client = Client_.Take();
  const std::shared_ptr<TvxrTCPConnectionClient> connection = Connection_.Take();
  if (client) client->Shutdown();
  // The connection object outlives the component; Freed marks it as let go.
  if (connection) connection->Freed = true;
}

std::shared_ptr<TvxrTCPConnectionClient> TvxrTCPCLient_Common::GetConnection() const
{
  return Connection_.Get();
}

void TvxrTCPCLient_Common::SetConnection(std::shared_ptr<TvxrTCPConnectionClient> connection)
{
  Connection_.Set(std::move(connection));
}

std::shared_ptr<TvxrIdTCPClient> TvxrTCPCLient_Common::CurrentTCPClient() const
{
  return Client_.Get();
}

std::shared_ptr<TvxrIdTCPClient> TvxrTCPCLient_Common::GetTCPClient()
{
  // Made on first use; later calls return the same client until PrepareTCPClient replaces it.
  return Client_.GetOrMake([this] { return NewTCPClient(); });
}

std::shared_ptr<TvxrIdTCPClient> TvxrTCPCLient_Common::NewTCPClient()
{
  auto client = std::make_shared<TvxrIdTCPClient>();
  // Made while the component goes (a timer's request): it never connects.
  if (Destroyed_) client->Shutdown();
  client->TCPMode = TCPMode.load();
  const AliveToken alive = GetAliveToken();
  // The alive token and the shared counter are captured by value, so each lambda can still check
  // them after the component is gone.
  const std::shared_ptr<TvxrTCPClientCalls> calls = Calls_;
  // Each call counts as running in the component until it has returned, so the component's
  // destruction waits for it.
  client->OnConnected = [this, alive, calls](TvxrIdTCPClient*) {
    const TvxrTCPClientCalls::Scope call(*calls);
    if (call.Entered() && IsLive(alive, this)) DoAfterConnect();
  };
  client->OnStatus = [this, alive, calls](TvxrIdTCPClient* sender, TvxrIdStatus status,
                                          const std::string& text) {
    const TvxrTCPClientCalls::Scope call(*calls);
    if (call.Entered() && IsLive(alive, this)) DoTCPStatus(sender, status, text);
  };
  client->OnThread = [this, alive, calls](TvxrIdTCPClient*) {
    const TvxrTCPClientCalls::Scope call(*calls);
    if (call.Entered() && IsLive(alive, this)) DoReadThreadStep();
  };
  client->OnRead = [this, alive, calls](TvxrIdTCPClient*) {
    const TvxrTCPClientCalls::Scope call(*calls);
    if (call.Entered() && IsLive(alive, this)) DoReadThreadRead();
  };
  client->OnReadException = [this, alive, calls](const Exception& e) {
    const TvxrTCPClientCalls::Scope call(*calls);
    if (call.Entered() && IsLive(alive, this)) DoReadThreadException(e);
  };
  return client;
}

std::shared_ptr<TvxrIdTCPClient> TvxrTCPCLient_Common::PrepareTCPClient(bool renew)
{
  std::shared_ptr<TvxrIdTCPClient> old = Client_.Get();
  // A client made for another mode is replaced once it is idle, so a changed TCPMode takes
  // effect at the next activation in either direction.
  if (old && !renew && (old->TCPMode == TCPMode.load() || old->Connected())) return old;
  std::shared_ptr<TvxrIdTCPClient> fresh = NewTCPClient();
  bool destroyed = false;
  old = Client_.With([&](std::shared_ptr<TvxrIdTCPClient>& current) {
    // Destroyed_ is read inside the swap, so a destruction that starts at the same moment is seen.
    destroyed = Destroyed_;
    return std::exchange(current, fresh);
  });
  // The old client is shut down with letGoIfBusy, so a call from its own read thread does not join
  // itself.
  if (old) old->Shutdown(true);
  // The destructor began meanwhile and may have taken the client before this one: this one
  // never connects either.
  if (destroyed) fresh->Shutdown(true);
  return fresh;
}

std::shared_ptr<TvxrQueueCommands> TvxrTCPCLient_Common::Commands()
{
  return Commands_.GetOrMake([] { return std::make_shared<TvxrQueueCommands>(); });
}

// ---------------------------------------------------------------------------------------------
// Activation

bool TvxrTCPCLient_Common::GetActive()
{
  // While designing or loading, only the stored flag is read; Loaded applies it later.
  if (IsDesigning() || IsLoading()) return StoredActive_;
  return GetTCPClient()->Connected();
}

void TvxrTCPCLient_Common::SetActive(bool value)
{
  if (IsDesigning() || IsLoading()) {
    StoredActive_ = value;
    return;
  }
  rtl::Guarded([&] { value ? DoActivate() : DoDeactivate(); },
               [&](const Exception& e) {
                 DoException(GetConnection(), e.Message, &e);
                 if (WatchDogArmed_) DoStartWatchDog();
               });
}

void TvxrTCPCLient_Common::Loaded()
{
  TvxrTCPComponent::Loaded();
  // Applies the stored state only when it differs from the live one.
  if (GetActive() != StoredActive_) SetActive(StoredActive_);
}

void TvxrTCPCLient_Common::DoActivate()
{
  // An already connected client makes activation do nothing.
  if (GetTCPClient()->Connected()) return;
  // A connection whose end the read thread has not reported yet.
  if (const auto stale = GetConnection()) DoNotifyDisconnect(stale);
  // Cleared so that DoSetTLSHandler builds a new factory from the current options.
  TLSHandler_ = nullptr;
  // Default mode always takes a fresh socket client; commands mode reuses an idle one of the same
  // mode.
  const std::shared_ptr<TvxrIdTCPClient> client = PrepareTCPClient(TCPMode == tcpmDefault);
  DoSetTLSHandler();

  net::TcpClient& socket = client->Socket();
  SetSocketOptions(socket, *this, Proxy_,
                   ReadTimeout == -1 && TLSOptions.Version == tls1_3 ? 100 : ReadTimeout);
  socket.Intercept = MakeIntercepts();

  // Armed before Connect, so a connect that fails and is caught in SetActive can restart the
  // watchdog.
  WatchDogArmed_ = WatchDog_.Enabled;
  client->Connect();
}

void TvxrTCPCLient_Common::DoDeactivate()
{
  WatchDogArmed_ = false;
  // Nothing to do when the disconnect notification of the current connection has begun: it
  // forgets the connection. The notification of an earlier connection whose handler connected
  // again may still be running; it does not stop the current one from being closed.
  const auto connection = GetConnection();
  // With no connection, or one whose disconnect notification has begun, only the watchdog is
  // stopped.
  if (!connection || connection->DisconnectNotified) {
    DoStopWatchDog();
    return;
  }
  DoStopReadingIfNoSync();
  const auto client = CurrentTCPClient();
  if (!client) return;
  if (const auto handler = client->GetIOHandler()) {
    handler->CancelWriteBuffer();
    // Pending output and input are discarded so the close does not wait on them.
    handler->ClearInput();
  }
  client->Disconnect(false);
}

std::shared_ptr<const net::IOIntercept> TvxrTCPCLient_Common::MakeIntercepts()
{
  const bool logging = LogFile_.Enabled && !LogFile_.FileName.empty();
  std::shared_ptr<const net::IOIntercept> log;
  // The log intercept is made once and then reused. Disabling logging deactivates it without
  // freeing it. Its file name changes only while it is inactive.
  if (logging || LogIntercept_) {
    if (!LogIntercept_) LogIntercept_ = std::make_shared<TvxrIdLogFileClient>();
    if (!LogIntercept_->GetActive()) LogIntercept_->FileName = LogFile_.FileName;
    LogIntercept_->SetActive(logging);
  }
  if (logging) {
    auto intercept = std::make_shared<net::IOIntercept>();
    const std::shared_ptr<TvxrIdLogFileClient> file = LogIntercept_;
    intercept->Received = [file](const uint8_t* data, size_t size) {
      file->LogRecvString(std::string_view(reinterpret_cast<const char*>(data), size));
    };
    intercept->Sent = [file](const uint8_t* data, size_t size) {
      file->LogSendString(std::string_view(reinterpret_cast<const char*>(data), size));
    };
    log = std::move(intercept);
  }
  // Throttling wraps the log intercept, or stands alone when there is none.
  if (Throttle_.Enabled) return net::MakeThrottleIntercept(Throttle_.BitsPerSec, log);
  return log;
}

bool TvxrTCPCLient_Common::Connect(int32_t timeoutMs)
{
  SetActive(true);
  if (!GetConnection()) return false;
  // The result only says whether a connection object exists and the time-out is positive. For
  // example, Connect(0) returns false even after connecting.
  if (timeoutMs <= 0) return false;
  // The connection object exists as soon as the activation returns.
  return true;
}

bool TvxrTCPCLient_Common::Disconnect(int32_t timeoutMs)
{
  SetActive(false);
  if (timeoutMs <= 0) return false;
  // Waits while serving the main thread until the disconnect notification has cleared the
  // connection, up to timeoutMs.
  return rtl::MainThread::WaitServing([this] { return !GetConnection(); }, timeoutMs);
}

void TvxrTCPCLient_Common::DoAfterConnect()
{
  if (IsDestroying()) return;
  const auto client = CurrentTCPClient();
  const auto handler = client ? client->GetIOHandler() : nullptr;
  if (net::Socket* socket = handler ? handler->GetSocket() : nullptr) {
    // Options are set on the raw socket under the handler, after the connect and any TLS
    // handshake.
    if (WriteTimeout > 0) socket->SetSendTimeout(WriteTimeout);
    // SChannel with a negative ReadTimeout gets a 10 ms receive time-out on the socket.
    if (TLSOptions.IOHandler == iohSChannel && ReadTimeout < 0) socket->SetReceiveTimeout(10);
    if (TCPKeepAlive_.Enabled) {
      socket->SetKeepAlive(true, TCPKeepAlive_.Time, TCPKeepAlive_.Interval);
    }
  }
  rtl::Guarded([&] { DoCreateConnection(); },
               [&](const Exception& e) { DoException(GetConnection(), e.Message, &e); });
}

void TvxrTCPCLient_Common::DoCreateConnection()
{
  auto connection = std::make_shared<TvxrTCPConnectionClient>();
  connection->SetTransport(trpTCP);
  connection->FrameLength = FrameLength;
  connection->MaxPendingBytes = MaxPendingBytes;
  const AliveToken alive = GetAliveToken();
  connection->OnBinary = [this, alive](TvxrTCPConnection* c, rtl::MemoryStream& stream) {
    if (IsLive(alive, this)) DoConnectionBinary(c, stream);
  };
  connection->OnBeforeDisconnect = [this, alive](TvxrTCPConnection_Indy*) {
    if (IsLive(alive, this)) DoBeforeDisconnect();
  };
  // The link is assigned and the connection stored before the notify, so connect handlers already
  // see GetConnection.
  connection->DoAssignConnection(CurrentTCPClient());
  SetConnection(connection);
  DoNotifyConnect(connection);
}

// ---------------------------------------------------------------------------------------------
// TLS

void TvxrTCPCLient_Common::DoSetTLSHandler()
{
  const auto client = GetTCPClient();
  if (TLS) {
    // The factory is kept across activations until DoActivate clears it or TLS is turned off.
    if (!TLSHandler_) {
      TvxrTLSHandler handler;
      DoCreateTLSHandler(sslClient, handler);
      TLSHandler_ = std::move(handler);
    }
    client->Socket().CreateHandler = TLSHandler_;
  } else {
    client->Socket().CreateHandler = nullptr;
    TLSHandler_ = nullptr;
  }
}

void TvxrTCPCLient_Common::DoCreateTLSHandler(TwsSSLHandler type, TvxrTLSHandler& handler)
{
  if (OnSSLGetHandler) OnSSLGetHandler(this, type, handler);
  // An application-supplied handler also skips OnSSLAfterCreateHandler.
  if (handler) return;  // supplied by the application: used as it is
  TvxrOpenSSLClientSettings settings;
  // The name sent and checked is the server's, also through a proxy.
  settings.Host = [this] { return Host; };
  settings.ReadTimeout = [this] { return ReadTimeout; };
  settings.Password = [this](std::string& password) { DoGetTLSPassword(password); };
  handler = MakeClientTLSHandler(TLSOptions, std::move(settings));
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, type, handler);
}

void ApplyOpenSSLLibrarySettings(const TvxrSocketOpenSSL_Options& options)
{
  // Any API version other than the 1.0 and 1.1 choices selects 3.0.
  OpenSSLAPIVersion = options.APIVersion == oslAPI_1_0   ? OpenSSLAPI_1_0
                      : options.APIVersion == oslAPI_1_1 ? OpenSSLAPI_1_1
                                                         : OpenSSLAPI_3_0;
  // Any other LibPath value leaves the library path as it is.
  if (options.LibPath == oslpDefaultFolder) {
    SetOpenSSLLibraryPath(GetApplicationFolder());
  } else if (options.LibPath == oslpCustomPath) {
    SetOpenSSLLibraryPath(options.LibPathCustom);
  }
}

void ApplyTLSVersion(TIdSSLOptions& ssl, TwsTLSVersions version, TIdSSLVersions undefined)
{
  switch (version) {
    case tls1_0:
      ssl.SetMethod(sslvTLSv1);
      break;
    case tls1_1:
      ssl.SetMethod(sslvTLSv1_1);
      break;
    case tls1_2:
      ssl.SetMethod(sslvTLSv1_2);
      break;
    case tls1_3:
      ssl.SetMethod(sslvTLSv1_3);
      break;
    default:
      // An unlisted version falls back to the caller's set of versions instead of a single method.
      ssl.SetSSLVersions(undefined);
  }
}

TvxrTLSHandler MakeOpenSSLClientHandler(const TvxrSocketTLS_Options& options,
                                        TvxrOpenSSLClientSettings settings)
{
  auto tls = std::make_shared<TvxrSocketTLS_Options>();
  tls->Assign(options);
  ApplyOpenSSLLibrarySettings(tls->OpenSSL_Options);
  // The settings are fixed for the factory's life: its connections share the context the first
  // one built (loading certificates and keys once, not per connection).
  struct SharedContext {
    std::mutex Lock;
    std::shared_ptr<TIdSSLContext> Context;
  };
  auto shared = std::make_shared<SharedContext>();
  return [tls, shared, settings = std::move(settings)](
             std::unique_ptr<net::Socket> socket) -> std::shared_ptr<net::IOHandler> {
    auto handler = std::make_shared<TvxrIdSSLIOHandlerSocketOpenSSL>(std::move(socket), false);
    {
      std::lock_guard guard(shared->Lock);
      // The first connection finds no context and builds its own in the handshake.
      if (shared->Context) handler->SetSSLContext(shared->Context);
    }
    TIdSSLOptions& ssl = handler->SSLOptions();
    ApplyTLSVersion(ssl, tls->Version, SSLVersionsTLS);
    ssl.Mode = sslmClient;
    ssl.RootCertFile = tls->RootCertFile;
    ssl.CertFile = tls->CertFile;
    ssl.KeyFile = tls->KeyFile;
    ssl.VerifyMode = tls->VerifyCertificate ? SSLVerifyBit(sslvrfPeer) : 0;
    // A non-positive depth becomes 0.
    ssl.VerifyDepth = tls->VerifyDepth > 0 ? tls->VerifyDepth : 0;
    handler->ALPNProtocols() = tls->ALPNProtocols;
    if (settings.Password) {
      handler->OnGetPassword = [password = settings.Password](std::string& p) { password(p); };
    }
    if (tls->VerifyCertificate && settings.VerifyPeer) handler->OnVerifyPeer = settings.VerifyPeer;
    handler->Host = settings.Host ? settings.Host() : std::string();
    handler->CheckHostName = tls->VerifyCertificate;
    const int limit = settings.ReadTimeout ? settings.ReadTimeout() : 0;
    // A non-positive ReadTimeout means no read limit on the handler.
    handler->SetReadTimeout(limit > 0 ? limit : net::IOHandler::NoLimit);
    // The handshake runs without the lock, so parallel connections do not wait for one another; a
    // failure raises out of the factory.
    handler->ConnectAndStartTLS();
    std::lock_guard guard(shared->Lock);
    // Only the first handler to finish stores its context; later ones keep their own.
    if (!shared->Context) shared->Context = handler->SharedSSLContext();
    return handler;
  };
}

TvxrTLSHandler MakeSChannelClientHandler(const TvxrSocketTLS_Options& options,
                                         TvxrOpenSSLClientSettings settings)
{
  auto tls = std::make_shared<TvxrSocketTLS_Options>();
  tls->Assign(options);
  return [tls, settings = std::move(settings)](
             std::unique_ptr<net::Socket> socket) -> std::shared_ptr<net::IOHandler> {
    // Each SChannel handler stands alone; nothing is shared between connections.
    auto handler = std::make_shared<TvxrIdSSLIOHandlerSocketSChannel>(std::move(socket), false);
    handler->TLSVersion = tls->Version;
    TvxrSChannelCertificate& certificate = handler->Certificate();
    certificate.VerifyCertificate = tls->VerifyCertificate;
    certificate.CertHash = tls->SChannel_Options.CertHash;
    certificate.CertStorePath = tls->SChannel_Options.CertStorePath;
    certificate.CertStoreName = tls->SChannel_Options.CertStoreName;
    certificate.CertFile = tls->CertFile;
    certificate.CertFilePassword = tls->Password;
    handler->CipherList = tls->SChannel_Options.CipherList;
    handler->SetALPNProtocols(tls->ALPNProtocols);
    handler->Host = settings.Host ? settings.Host() : std::string();
    const int limit = settings.ReadTimeout ? settings.ReadTimeout() : 0;
    // A HandshakeTimeout of 0 lets the handler use its own 30 s default.
    handler->HandshakeTimeout = limit > 0 ? limit : 0;
    handler->SetReadTimeout(limit > 0 ? limit : net::IOHandler::NoLimit);
    handler->ConnectAndStartTLS();
    return handler;
  };
}

TvxrTLSHandler MakeClientTLSHandler(const TvxrSocketTLS_Options& options,
                                    TvxrOpenSSLClientSettings settings)
{
  // Any IOHandler choice other than iohSChannel uses OpenSSL.
  if (options.IOHandler == iohSChannel)
    return MakeSChannelClientHandler(options, std::move(settings));
  return MakeOpenSSLClientHandler(options, std::move(settings));
}

void TvxrTCPCLient_Common::DoGetTLSPassword(std::string& password)
{
  password = TLSOptions.Password;
}

// ---------------------------------------------------------------------------------------------
// Reading

void TvxrTCPCLient_Common::DoReadThreadStep()
{
  // The mode the socket client was made for: a changed TCPMode takes effect at the next
  // activation.
  const auto client = CurrentTCPClient();
  // The mode checked is the socket client's own, so a changed TCPMode takes effect only after a
  // new client is made.
  if (client && client->TCPMode == tcpmCommands) DoProcessCommands();
}

void TvxrTCPCLient_Common::DoReadThreadRead()
{
  if (IsDestroying()) return;
  const auto connection = GetConnection();
  if (!connection || connection->GetDisconnected()) return;
  bool broken = false;
  rtl::Guarded([&] { connection->DoReadData(); },
               [&](const Exception& e) {
                 DoException(connection, e.Message, &e);
                 broken = true;
               });
  // The byte stream cannot be read on past a fault of the read loop: the peer is dropped.
  if (broken && !IsDestroying()) {
    rtl::Guarded([&] { connection->DisconnectPeer(false); }, [](const Exception&) {});
  }
}

void TvxrTCPCLient_Common::DoConnectionBinary(TvxrTCPConnection* connection,
                                              rtl::MemoryStream& stream)
{
  if (IsDestroying() || connection == nullptr) return;
  ConnectionPtr shared;
  GuardedException(shared, [&] {
    // The shared pointer keeps the connection alive while the notification runs.
    shared = std::static_pointer_cast<TvxrTCPConnection>(connection->shared_from_this());
    const int64_t position = stream.Position();
    connection->MsgBinaryReceived.Clear();
    // The message is copied from its start, and the caller's position is restored afterwards.
    connection->MsgBinaryReceived.CopyFrom(stream, 0);
    stream.SetPosition(position);
    DoNotifyBinary(shared);
  });
}

void TvxrTCPCLient_Common::DoReadThreadException(const Exception& e)
{
  if (IsDestroying()) return;
  const auto connection = GetConnection();
  DoException(connection, e.Message, &e);
  if (!connection) return;
  if (const auto client = CurrentTCPClient()) {
    if (const auto handler = client->GetIOHandler()) {
      handler->ClearInput();
      // Nothing more can be read from a stream that failed: it is closed (its status
      // notification reports the end).
      if (handler->Opened()) handler->Close();
    }
  }
  // A closed socket is reported by the status notification, so only other faults notify the
  // disconnect here.
  if (dynamic_cast<const net::ClosedSocket*>(&e) == nullptr) {
    GuardedException(nullptr, [&] { DoNotifyDisconnect(connection); });
  }
}

void TvxrTCPCLient_Common::DoTCPStatus(TvxrIdTCPClient* sender, TvxrIdStatus status,
                                       const std::string& /*text*/)
{
  if (IsDestroying() || status != hsDisconnected) return;
  // A client that the component has already let go of reports nothing.
  if (sender != CurrentTCPClient().get()) return;
  DoTCPDisconnected();
}

void TvxrTCPCLient_Common::DoTCPDisconnected()
{
  const auto connection = GetConnection();
  GuardedException(nullptr, [&] { DoNotifyDisconnect(connection); });
}

void TvxrTCPCLient_Common::DoNotifyDisconnect(const ConnectionPtr& connection)
{
  if (!connection) return;
  if (auto* c = dynamic_cast<TvxrTCPConnectionClient*>(connection.get())) {
    // The exchange makes the notification run once per connection, whichever path reaches it
    // first.
    if (c->DisconnectNotified.exchange(true)) return;
  }
  const AliveToken alive = GetAliveToken();
  auto finish = [&] {
    // The token is read again after the handlers have run, since a handler may have destroyed the
    // component.
    if (!alive->load()) return;  // a handler destroyed the component
    Connection_.With([&](std::shared_ptr<TvxrTCPConnectionClient>& current) {
      // Cleared only while it is still the current connection; the clearing also runs when the
      // base notification throws.
      if (current == connection) current.reset();
    });
  };
  try {
    TvxrTCPComponent::DoNotifyDisconnect(connection);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TvxrTCPCLient_Common::DoBeforeDisconnect()
{
  DoStopReadingIfNoSync();
}

void TvxrTCPCLient_Common::DoStopReadingIfNoSync()
{
  // Reading is stopped from here only under neNoSync notification.
  if (GetNotifyEvents() == neNoSync) DoStopReading();
}

void TvxrTCPCLient_Common::DoStopReading()
{
  if (IsDestroying()) return;
  // MustDisconnect ends DoReadData's loop at its next check.
  if (const auto connection = GetConnection()) connection->MustDisconnect = true;
  const auto client = CurrentTCPClient();
  TvxrTCPReadThread* thread = client ? client->ReadThread() : nullptr;
  if (thread == nullptr) return;
  if (client->TCPMode == tcpmCommands) {
    thread->ReadSocket = false;
    return;
  }
  if (thread->Terminated()) return;
  thread->Terminate();
  const bool schannel = TLS && TLSOptions.IOHandler == iohSChannel;
  // With SChannel the thread is only terminated, never joined here.
  if (!JoinWouldWaitForCaller(*thread) && !schannel) {
    thread->WaitFor();
  }
}

// ---------------------------------------------------------------------------------------------
// Commands

void TvxrTCPCLient_Common::AddCommand(TvxrTCPCommands command)
{
  // The queue is served on the read thread, so activating makes sure a client and its thread
  // exist.
  if (command == tcmActive) (void)PrepareTCPClient(false)->GetTCPRead();
  Commands()->AddCommand(command);
}

void TvxrTCPCLient_Common::AddBytes(const TBytes& bytes)
{
  Commands()->AddBytes(bytes);
}

void TvxrTCPCLient_Common::DoProcessCommands()
{
  const auto queue = Commands();
  while (!IsDestroying()) {
    const auto item = queue->GetItem(0);
    if (!item) break;
    rtl::Guarded(
        [&] {
          switch (item->Command) {
            case tcmActive:
              if (!GetConnection()) {
                // Each command runs on its own, with a 10 s time-out for connect and disconnect;
                // an error is reported and does not stop the queue.
                Connect(10000);
                DoAfterCommand(tcmActive);
              }
              break;
            case tcmNotActive:
              if (GetConnection()) {
                Disconnect(10000);
                DoAfterCommand(tcmNotActive);
              }
              break;
            case tcmWriteBytes: {
              const auto client = CurrentTCPClient();
              if (const auto handler = client ? client->GetIOHandler() : nullptr) {
                handler->Write(item->Bytes);
                DoAfterCommand(tcmWriteBytes);
              }
              break;
            }
            case tcmNone:
              break;
          }
        },
        [&](const Exception& e) { DoException(GetConnection(), e.Message, &e); });
    // The item is removed whether it succeeded or not, so a failing command is never retried.
    queue->DeleteItem(item->ID);
  }
}

// ---------------------------------------------------------------------------------------------
// Heart-beat and watchdog

void TvxrTCPCLient_Common::DoStartHeartBeat()
{
  if (!HeartBeat_.Enabled) return;
  std::lock_guard lock(TimerMutex_);
  // The timer is started under TimerMutex_, the same lock that DoStopHeartBeat and
  // HeartBeatRunning take.
  DoStartTimer(HeartBeatTimer_, "HeartBeat", HeartBeat_.Interval,
               &TvxrTCPCLient_Common::OnHeartBeatEvent,
               &TvxrTCPCLient_Common::OnHeartBeatExceptionEvent);
}

void TvxrTCPCLient_Common::DoStopHeartBeat()
{
  std::lock_guard lock(TimerMutex_);
  if (HeartBeatTimer_) HeartBeatTimer_->SetEnabled(false);
}

bool TvxrTCPCLient_Common::HeartBeatRunning() const
{
  std::lock_guard lock(TimerMutex_);
  return HeartBeatTimer_ && HeartBeatTimer_->GetEnabled();
}

void TvxrTCPCLient_Common::DoStartWatchDog()
{
  if (!WatchDog_.Enabled || IsDestroying()) return;
  std::lock_guard lock(TimerMutex_);
  DoStartTimer(WatchDogTimer_, "WatchDog", WatchDog_.Interval,
               &TvxrTCPCLient_Common::OnWatchDogEvent,
               &TvxrTCPCLient_Common::OnWatchDogExceptionEvent);
}

void TvxrTCPCLient_Common::DoStartTimer(std::unique_ptr<TvxrTimer>& timer, const char* name,
                                        int32_t seconds,
                                        void (TvxrTCPCLient_Common::*tick)(TvxrTimer*),
                                        void (TvxrTCPCLient_Common::*error)(TvxrTimer*,
                                                                            const Exception&))
{
  const AliveToken alive = GetAliveToken();
  StartComponentTimer(
      timer, name, GetNotifyEvents(), seconds,
      [this, alive, tick](TvxrTimer* sender) {
        // The alive token drops ticks and errors that arrive after the component is gone.
        if (IsLive(alive, this)) (this->*tick)(sender);
      },
      [this, alive, error](TvxrTimer* sender, const Exception& e) {
        if (IsLive(alive, this)) (this->*error)(sender, e);
      });
}

void TvxrTCPCLient_Common::DoStopWatchDog()
{
  std::unique_ptr<TvxrTimer> timer;
  {
    std::lock_guard lock(TimerMutex_);
    // The timer is taken out under the lock and freed outside it, since OnWatchDogEvent calls this
    // from the timer's own tick.
    timer = std::move(WatchDogTimer_);
  }
  FreeTimer(timer);
}

bool TvxrTCPCLient_Common::WatchDogRunning() const
{
  std::lock_guard lock(TimerMutex_);
  return WatchDogTimer_ && WatchDogTimer_->GetEnabled();
}

void TvxrTCPCLient_Common::OnWatchDogEvent(TvxrTimer* /*sender*/)
{
  const int32_t attempts = WatchDog_.Attempts;
  // Attempts below 1 means the watchdog is never stopped by count.
  if (attempts < 1) return;
  // The count is never reset: once reached, a later watchdog stops after its first tick.
  if (++WatchDogAttempts_ >= attempts) DoStopWatchDog();
}

// ---------------------------------------------------------------------------------------------
// TvxrTCPCLient_Base

TvxrTCPCLient_Base::~TvxrTCPCLient_Base()
{
  DoDestroy();
}

void TvxrTCPCLient_Base::DoWriteBytes(const TBytes& bytes)
{
  const auto connection = GetConnection();
  // Without a connection the write is dropped silently.
  if (!connection) return;
  connection->DoWriteBytes(bytes);
}

void TvxrTCPCLient_Base::DoWriteText(const std::string& text)
{
  // The text goes out as UTF-8 bytes through the same counted write.
  DoWriteBytes(TextToUTF8Bytes(text));
}

}  // namespace ferrowire
