#include "platform/net/TcpServer.h"

#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/net/NetErrors.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Threads.h"

namespace ferrowire::net {
namespace {

// The server whose listener or connection thread this is.
thread_local const TcpServer* CurrentServer = nullptr;

// How long a listener rests after a failing accept (say, out of descriptors).
constexpr int AcceptRetryMs = 100;

// Raises the soft limit of open descriptors to the hard limit, once per process.
void RaiseDescriptorLimit()
{
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
}

// The descriptors kept free for the rest of the process (its window system, log files, the
// threads of other components): an accepted socket whose number reaches into them is refused.
// Descriptors are handed out lowest first, so a socket numbered N means 0 to N-1 are all taken.
int DescriptorCeiling()
{
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT32_MAX;
  const auto soft = static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
  const int64_t reserve = std::clamp<int64_t>(soft / 8, 32, 256);
  return static_cast<int>(std::max<int64_t>(soft - reserve, 1));
}

// DescriptorCeiling() of the limit in force when a server last started (the limit is the
// process's, so one value serves every server).
std::atomic<int> CurrentCeiling{INT32_MAX};

// The stack of a connection thread: room for the deepest path of the library (a TLS handshake
// under a WebSocket or HTTP/2 step) and a handler of the application, as the threads of a
// desktop program usually have.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERROWIRE_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FERROWIRE_SANITIZED_STACKS 1
#endif
#endif
#ifdef FERROWIRE_SANITIZED_STACKS
constexpr size_t DefaultThreadStackSize = size_t{4} << 20;
#else
constexpr size_t DefaultThreadStackSize = size_t{1} << 20;
#endif

// Sends a refused connection what the socket takes of the refusal at once.
void SendRefusal(Socket& socket, const std::string& reply)
{
  if (reply.empty()) return;
  try {
    socket.SendNow(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  } catch (const SocketError&) {
  }
}

}  // namespace

// ---- TcpServerContext

TcpServerContext::TcpServerContext(TcpServer& server, std::shared_ptr<IOHandler> handler,
                                   SocketBinding binding)
    : Server_(server), Handler_(std::move(handler)), Binding_(std::move(binding))
{}

std::shared_ptr<void> TcpServerContext::Data() const
{
  std::lock_guard lock(DataMutex_);
  return Data_;
}

void TcpServerContext::SetData(std::shared_ptr<void> data)
{
  std::shared_ptr<void> old;
  {
    std::lock_guard lock(DataMutex_);
    old = std::exchange(Data_, std::move(data));
  }
}

void TcpServerContext::CloseQuietly()
{
  Quiet_ = true;
  Handler_->Close();
}

// ---- Threads

class TcpServer::Listener : public rtl::Thread {
 public:
  Listener(TcpServer& server, std::unique_ptr<Socket> socket, SocketBinding binding)
      : Thread("tcp-listener"),
        Server_(server),
        Socket_(std::move(socket)),
        Binding_(std::move(binding))
  {}
  ~Listener() override { Shutdown(); }

  void Terminate() override
  {
    Thread::Terminate();
    Socket_->Close();
  }

 protected:
  void Execute() override
  {
    CurrentServer = &Server_;
    while (!Terminated()) {
      std::unique_ptr<Socket> accepted;
      try {
        accepted = Socket_->Accept(IOHandler::NoLimit);
      } catch (const Exception& e) {
        Server_.ReportException(nullptr, e);
        Sleep(AcceptRetryMs);
        continue;
      } catch (const std::exception& e) {
        Server_.ReportException(nullptr, Exception(e.what()));
        Sleep(AcceptRetryMs);
        continue;
      }
      if (accepted) {
        Server_.Accepted(std::move(accepted), Binding_);
      } else if (!Socket_->IsOpen()) {
        break;
      }
    }
  }

 private:
  TcpServer& Server_;
  const std::unique_ptr<Socket> Socket_;
  const SocketBinding Binding_;
};

class TcpServer::Worker : public rtl::Thread {
 public:
  explicit Worker(TcpServer& server) : Thread("tcp-connection"), Server_(server)
  {
    SetStackSize(server.ThreadStackSize);
  }
  ~Worker() override { Shutdown(); }

  void Assign(ContextPtr context)
  {
    {
      std::lock_guard lock(Mutex_);
      Next_ = std::move(context);
    }
    Wakeup_.notify_all();
  }

  // Under the server's WorkersMutex_: its place in Workers_, and whether Stop took it from there
  // (Stop then joins it).
  std::list<std::unique_ptr<Worker>>::iterator Place;
  bool HeldByStop = false;

 protected:
  void Execute() override
  {
    CurrentServer = &Server_;
    ContextPtr context;
    {
      std::lock_guard lock(Mutex_);
      context = std::move(Next_);
    }
    // Started for a connection by the listener, or by the starter (or another connection
    // thread) for the queued ones.
    Next next = Next::Run;
    if (!context) {
      next = Server_.NextWork(this, true, context);
      if (next == Next::Run) Server_.StartAnother();
    }
    for (;;) {
      if (next == Next::Wait) next = Await(context);
      if (next == Next::End) break;
      {
        const CancelScope::Enter requests(context->Requests());
        Server_.RunContext(context);
      }
      // The next work is taken (or the thread waits as idle) before the context leaves the
      // list, so a connection that comes once the list is empty finds this thread waiting.
      const ContextPtr ended = std::move(context);
      next = Server_.NextWork(this, false, context);
      Server_.RemoveContext(ended);
      if (next == Next::Run) Server_.StartAnother();
    }
    Server_.WorkerDone(this);
  }

 private:
  // Waits as idle for a context: Run with it, or End (stopped, or idle for its time).
  Next Await(ContextPtr& context)
  {
    const int64_t idleMs = Server_.IdleMs();
    for (;;) {
      WaitUntil([this] { return Next_ != nullptr; }, idleMs);
      {
        std::lock_guard lock(Mutex_);
        context = std::move(Next_);
      }
      if (context) return Next::Run;
      if (Terminated()) return Next::End;
      // Handed a context meanwhile: it is here at the next look.
      if (idleMs >= 0 && Server_.LeaveIdle(this)) return Next::End;
    }
  }

  TcpServer& Server_;
  ContextPtr Next_;  // under Mutex_
};

// Starts connection threads, one after the other, while accepted connections wait for one.
class TcpServer::Starter : public rtl::Thread {
 public:
  explicit Starter(TcpServer& server) : Thread("tcp-starter"), Server_(server) {}
  ~Starter() override { Shutdown(); }

  void Terminate() override
  {
    Thread::Terminate();
    std::lock_guard lock(Server_.WorkersMutex_);
    Server_.StartWake_.notify_all();
  }

 protected:
  void Execute() override
  {
    std::unique_lock lock(Server_.WorkersMutex_);
    for (;;) {
      Server_.StartWake_.wait(lock, [this] { return Terminated() || Server_.StartWanted_; });
      if (Terminated()) return;
      if (Server_.StartsWanted() == 0) {
        Server_.StartWanted_ = false;
        continue;
      }
      ++Server_.Fresh_;
      Server_.Workers_.push_back(std::make_unique<Worker>(Server_));
      Worker* worker = Server_.Workers_.back().get();
      worker->Place = std::prev(Server_.Workers_.end());
      lock.unlock();
      std::unique_ptr<Exception> failure;
      try {
        worker->Start();
      } catch (...) {
        failure = rtl::CaptureException(std::current_exception());
      }
      if (!failure) {
        lock.lock();
        continue;
      }
      std::unique_ptr<Worker> unstarted;
      {
        std::lock_guard relock(Server_.WorkersMutex_);
        --Server_.Fresh_;
        unstarted = std::move(*worker->Place);
        Server_.Workers_.erase(worker->Place);
      }
      // No thread for now (out of memory or threads): the first queued connection alone is
      // refused; with none queued, the next accept asks again.
      Server_.RefuseQueued(*failure);
      lock.lock();
      if (Server_.Queued_.empty()) Server_.StartWanted_ = false;
    }
  }

 private:
  TcpServer& Server_;
};

// Joins the connection threads that ended, one after the other, so that no ending thread waits
// on another (a join may wait a while for the system, which frees thread stacks one at a time).
class TcpServer::Reaper : public rtl::Thread {
 public:
  explicit Reaper(TcpServer& server) : Thread("tcp-reaper"), Server_(server) {}
  ~Reaper() override { Shutdown(); }

  // Ends once every worker handed over by then is joined.
  void Terminate() override
  {
    Thread::Terminate();
    std::lock_guard lock(Server_.WorkersMutex_);
    Server_.WorkerEnded_.notify_all();
  }

 protected:
  void Execute() override
  {
    std::unique_lock lock(Server_.WorkersMutex_);
    for (;;) {
      Server_.WorkerEnded_.wait(lock, [this] { return Terminated() || !Server_.Ended_.empty(); });
      if (Server_.Ended_.empty()) return;
      std::vector<std::unique_ptr<Worker>> ended;
      ended.swap(Server_.Ended_);
      lock.unlock();
      ended.clear();  // joins
      lock.lock();
    }
  }

 private:
  TcpServer& Server_;
};

// The steps of a connection run by a scheduler.
class TcpServer::Task : public ConnectionTask {
 public:
  Task(TcpServer& server, ContextPtr context) : Server_(server), Context_(std::move(context)) {}

  void BeforeRun() override
  {
    const ServerScope scope(Server_, *Context_);
    Connected_ = Server_.ConnectContext(Context_);
  }
  bool Run() override
  {
    const ServerScope scope(Server_, *Context_);
    return Connected_ && Server_.ExecuteContext(Context_);
  }
  void AfterRun() override
  {
    const ServerScope scope(Server_, *Context_);
    Server_.EndContext(Context_);
    Server_.RemoveContext(Context_);
  }

 private:
  // Marks the calling thread as the server's, running the connection's work, while a step runs.
  struct ServerScope {
    ServerScope(const TcpServer& server, TcpServerContext& context)
        : Saved(CurrentServer), Requests(context.Requests())
    {
      CurrentServer = &server;
    }
    ~ServerScope() { CurrentServer = Saved; }
    const TcpServer* Saved;
    const CancelScope::Enter Requests;
  };

  TcpServer& Server_;
  const ContextPtr Context_;
  bool Connected_ = false;
};

// ---- TcpServer

TcpServer::TcpServer() : ThreadStackSize(DefaultThreadStackSize) {}

TcpServer::~TcpServer()
{
  try {
    Stop();
  } catch (...) {
  }
}

bool TcpServer::OnServerThread() const
{
  return CurrentServer == this;
}

void TcpServer::Start()
{
  std::lock_guard startLock(StartMutex_);
  if (Active_) return;
  if (!OnExecute) throw NetError(texts::NoOnExecute);
  RaiseDescriptorLimit();
  CurrentCeiling = DescriptorCeiling();

  const bool defaults = Bindings.empty();
  std::vector<SocketBinding> wanted = Bindings;
  if (defaults) {
    wanted.push_back({"", DefaultPort, IPVersion::IPv4});
    if (IPv6Available()) wanted.push_back({"", DefaultPort, IPVersion::IPv6});
  }

  // With default bindings on port 0 the IPv6 socket takes the port the system gave the IPv4
  // one; when that port is taken for IPv6, the pair is tried again on another port.
  std::vector<std::pair<std::unique_ptr<Socket>, SocketBinding>> opened;
  for (int attempt = 1;; ++attempt) {
    try {
      opened = OpenListeners(wanted, defaults);
      break;
    } catch (const BindError& e) {
      if (!(defaults && DefaultPort == 0 && e.ErrorCode == EADDRINUSE && attempt < 10)) throw;
    }
  }

  Stopping_ = false;
  RunningIO_ = ServerIO;
  std::vector<SocketBinding> bound;
  for (auto& [socket, binding] : opened) {
    bound.push_back(binding);
    Listeners_.push_back(std::make_unique<Listener>(*this, std::move(socket), binding));
  }
  {
    std::lock_guard lock(BoundMutex_);
    Bound_ = std::move(bound);
  }
  Active_ = true;
  try {
    if (!RunningIO_) {
      Reaper_ = std::make_unique<Reaper>(*this);
      Reaper_->Start();
      if (!ListenerStartsThreads()) {
        Starter_ = std::make_unique<Starter>(*this);
        Starter_->Start();
      }
    }
    for (auto& listener : Listeners_) listener->Start();
  } catch (...) {
    Active_ = false;
    StopListeners();
    Starter_.reset();
    Reaper_.reset();
    throw;
  }
}

std::vector<std::pair<std::unique_ptr<Socket>, SocketBinding>> TcpServer::OpenListeners(
    const std::vector<SocketBinding>& wanted, bool defaults) const
{
  std::vector<std::pair<std::unique_ptr<Socket>, SocketBinding>> opened;
  uint16_t firstPort = 0;
  for (const SocketBinding& b : wanted) {
    const uint16_t port = b.Port != 0 ? b.Port : DefaultPort;
    SocketAddress address;
    if (b.IP.empty()) {
      address = SocketAddress::Any(b.Version, port);
    } else if (const auto literal = SocketAddress::FromLiteral(b.IP, port)) {
      address = *literal;
    } else {
      address = ResolveAddresses(b.IP, port, b.Version).front();
    }
    if (defaults && port == 0 && firstPort != 0) address.SetPort(firstPort);
    auto socket = std::make_unique<Socket>(address.Version());
    try {
      socket->SetReuseAddress(true);
      if (address.Version() == IPVersion::IPv6) socket->SetV6Only(true);
      socket->Bind(address);
      socket->Listen(ListenBacklog);
    } catch (const SocketError& e) {
      // The IPv6 half of the default bindings is optional.
      const bool optional = defaults && address.Version() == IPVersion::IPv6 &&
                            (e.ErrorCode == EADDRNOTAVAIL || e.ErrorCode == EAFNOSUPPORT);
      if (optional) continue;
      throw;
    }
    const SocketAddress real = socket->LocalAddress();
    if (firstPort == 0) firstPort = real.Port();
    opened.emplace_back(std::move(socket), SocketBinding{real.IP(), real.Port(), real.Version()});
  }
  return opened;
}

void TcpServer::StopListeners()
{
  {
    std::lock_guard lock(BoundMutex_);
    Bound_.clear();
  }
  for (auto& listener : Listeners_) listener->Terminate();
  for (auto& listener : Listeners_) listener->WaitFor();
  Listeners_.clear();
}

void TcpServer::Stop()
{
  if (OnServerThread()) throw NetError(texts::StopFromOwnThread);
  std::lock_guard startLock(StartMutex_);
  Active_ = false;
  Stopping_ = true;
  StopListeners();
  Starter_.reset();  // no thread starts from here on
  for (const ContextPtr& context : Contexts()) {
    context->Handler().Close();
    context->Requests().Cancel();
  }
  // Connections no thread has taken end here, before their connect.
  std::deque<ContextPtr> queued;
  {
    std::lock_guard lock(WorkersMutex_);
    queued.swap(Queued_);
    StartWanted_ = false;
  }
  for (const ContextPtr& context : queued) RemoveContext(context);
  queued.clear();
  if (const auto io = std::exchange(RunningIO_, nullptr)) {
    // The connections end on the scheduler's threads, each once it learns of its close.
    rtl::MainThread::WaitServing([this] { return ContextCount() == 0; }, StopWaitMs);
  }
  // The workers still running are joined here; those that end meanwhile, and those that ended
  // before, by the reaper, which ends once it has joined them all.
  for (;;) {
    std::list<std::unique_ptr<Worker>> all;
    {
      std::lock_guard lock(WorkersMutex_);
      all.swap(Workers_);
      for (auto& worker : all) worker->HeldByStop = true;
      Idle_.clear();
    }
    if (all.empty()) break;
    for (auto& worker : all) worker->Terminate();
    for (auto& worker : all) worker->WaitFor();
  }
  Reaper_.reset();
  {
    std::vector<std::unique_ptr<Worker>> ended;
    {
      std::lock_guard lock(WorkersMutex_);
      ended.swap(Ended_);
      Fresh_ = 0;  // a thread stopped before it ran never counted itself
    }
  }
  ContextList left;
  {
    std::lock_guard lock(ListMutex_);
    left.swap(List_);
  }
  for (const ContextPtr& context : left) context->SetData(nullptr);
  Stopping_ = false;
}

std::vector<SocketBinding> TcpServer::ListeningBindings() const
{
  std::lock_guard lock(BoundMutex_);
  return Bound_;
}

TcpServer::ContextList& TcpServer::LockList()
{
  ListMutex_.lock();
  return List_;
}

void TcpServer::UnlockList()
{
  ListMutex_.unlock();
}

size_t TcpServer::ContextCount() const
{
  std::lock_guard lock(ListMutex_);
  return List_.size();
}

TcpServer::ContextList TcpServer::Contexts() const
{
  std::lock_guard lock(ListMutex_);
  return List_;
}

void TcpServer::ReportException(TcpServerContext* context, const Exception& e) noexcept
{
  try {
    if (OnException) OnException(context, e);
  } catch (...) {
  }
}

void TcpServer::Accepted(std::unique_ptr<Socket> socket, const SocketBinding& binding)
{
  if (Stopping_) return;
  try {
    if (NoDelay) socket->SetNoDelay(true);
    if (SendTimeoutMs > 0) socket->SetSendTimeout(SendTimeoutMs);
    if (KeepAlive.Enabled) socket->SetKeepAlive(true, KeepAlive.TimeMs, KeepAlive.IntervalMs);
  } catch (const SocketError&) {
    return;  // the peer is gone already
  }
  if ((MaxConnections > 0 && ContextCount() >= static_cast<size_t>(MaxConnections)) ||
      socket->Handle() >= CurrentCeiling.load(std::memory_order_relaxed)) {
    SendRefusal(*socket, RefusalReply);
    return;
  }

  if (std::shared_ptr<ServerIOHandler> io = RunningIO_) {
    Schedule(io, std::move(socket), binding);
    return;
  }
  std::shared_ptr<net::IOHandler> handler;
  try {
    handler = CreateHandler ? CreateHandler(std::move(socket))
                            : std::make_shared<SocketIOHandler>(std::move(socket));
  } catch (...) {
    ReportException(nullptr, *rtl::CaptureException(std::current_exception()));
    return;
  }
  if (!handler) return;
  auto context = std::make_shared<TcpServerContext>(*this, std::move(handler), binding);
  {
    std::lock_guard lock(ListMutex_);
    List_.push_back(context);
  }
  if (!ListenerStartsThreads()) {
    HandOver(std::move(context));
    return;
  }
  try {
    StartWorker(context);
  } catch (const std::exception& e) {
    // No thread for this connection (out of memory or threads): it alone is refused.
    ReportException(context.get(), Exception(e.what()));
    if (Socket* socket = context->Handler().GetSocket()) SendRefusal(*socket, RefusalReply);
    context->Handler().Close();
    RemoveContext(context);
  }
}

void TcpServer::StartWorker(ContextPtr context)
{
  Worker* worker = nullptr;
  {
    std::lock_guard lock(WorkersMutex_);
    Workers_.push_back(std::make_unique<Worker>(*this));
    worker = Workers_.back().get();
    worker->Place = std::prev(Workers_.end());
    worker->Assign(std::move(context));
  }
  // Started outside the lock (a start may take a while), which the ending workers need. Stop
  // cannot take the worker meanwhile: it joins the listeners (this thread) first.
  try {
    worker->Start();
  } catch (...) {
    std::unique_ptr<Worker> unstarted;
    {
      std::lock_guard lock(WorkersMutex_);
      unstarted = std::move(*worker->Place);
      Workers_.erase(worker->Place);
    }
    throw;
  }
}

void TcpServer::StartAnother()
{
  Worker* worker = nullptr;
  {
    std::lock_guard lock(WorkersMutex_);
    if (Stopping_ || StartsWanted() == 0) return;
    ++Fresh_;
    Workers_.push_back(std::make_unique<Worker>(*this));
    worker = Workers_.back().get();
    worker->Place = std::prev(Workers_.end());
  }
  // Stop, which may hold this thread and the new one by now, joins this one first: the new one
  // is started, or gone, before it is joined.
  try {
    worker->Start();
  } catch (...) {
    // The starter goes on for the queued connections, and refuses one if it cannot either.
    std::unique_ptr<Worker> unstarted;
    std::lock_guard lock(WorkersMutex_);
    --Fresh_;
    if (!worker->HeldByStop) {
      unstarted = std::move(*worker->Place);
      Workers_.erase(worker->Place);
    }
  }
}

void TcpServer::HandOver(ContextPtr context)
{
  std::lock_guard lock(WorkersMutex_);
  if (!Idle_.empty()) {
    Worker* worker = Idle_.back();
    Idle_.pop_back();
    worker->Assign(std::move(context));
  } else {
    Queued_.push_back(std::move(context));
  }
  if (!StartWanted_ && StartsWanted() > 0) {
    StartWanted_ = true;
    StartWake_.notify_one();
  }
}

size_t TcpServer::StartsWanted() const
{
  // A queued connection means no thread is idle. Threads are not started ahead of the queue:
  // the idle ones are those of ended connections, so that a thread that served one serves the
  // next rather than being left to idle out beside a new one.
  return Queued_.size() > Fresh_ ? Queued_.size() - Fresh_ : 0;
}

void TcpServer::RefuseQueued(const Exception& e)
{
  ContextPtr context;
  {
    std::lock_guard lock(WorkersMutex_);
    if (Queued_.empty()) return;
    context = std::move(Queued_.front());
    Queued_.pop_front();
  }
  ReportException(context.get(), e);
  if (Socket* socket = context->Handler().GetSocket()) SendRefusal(*socket, RefusalReply);
  context->Handler().Close();
  RemoveContext(context);
}

size_t TcpServer::IdleBound() const
{
  return static_cast<size_t>(std::max(ThreadPoolSize > 0 ? ThreadPoolSize : ReadyThreads, 0));
}

int64_t TcpServer::IdleMs() const
{
  return ThreadPoolSize > 0 ? -1 : std::max(ReadyIdleMs, 1);
}

void TcpServer::Schedule(const std::shared_ptr<ServerIOHandler>& io, std::unique_ptr<Socket> socket,
                         const SocketBinding& binding)
{
  const std::shared_ptr<Scheduler> scheduler = io->GetScheduler();
  if (!scheduler) return;
  std::shared_ptr<Yarn> yarn;
  ContextPtr context;
  try {
    io->Prepare();
    yarn = scheduler->AcquireYarn();
    std::shared_ptr<net::IOHandler> handler = io->Accept(std::move(socket), yarn);
    context = std::make_shared<TcpServerContext>(*this, std::move(handler), binding);
    {
      std::lock_guard lock(ListMutex_);
      List_.push_back(context);
    }
    scheduler->StartYarn(yarn, std::make_shared<Task>(*this, context));
    io->AfterAccept(context->Handler());
  } catch (...) {
    // This connection could not be served (no engine or no thread for it): it alone is refused.
    ReportException(context.get(), *rtl::CaptureException(std::current_exception()));
    if (context) {
      if (Socket* accepted = context->Handler().GetSocket()) SendRefusal(*accepted, RefusalReply);
    } else if (socket) {
      SendRefusal(*socket, RefusalReply);
    }
    // The yarn ends before the handler closes, so that the close queues no step for it.
    if (yarn) scheduler->TerminateYarn(yarn);
    if (context) {
      context->Handler().Close();
      RemoveContext(context);
    }
  }
}

bool TcpServer::ConnectContext(const ContextPtr& context)
{
  try {
    if (OnConnect) OnConnect(*context);
    return true;
  } catch (const SilentNetError&) {
  } catch (...) {
    ReportException(context.get(), *rtl::CaptureException(std::current_exception()));
  }
  return false;
}

bool TcpServer::ExecuteContext(const ContextPtr& context)
{
  if (Stopping_ || !context->Connected()) return false;
  try {
    OnExecute(*context);
    return !Stopping_ && context->Connected();
  } catch (const SilentNetError&) {
  } catch (...) {
    ReportException(context.get(), *rtl::CaptureException(std::current_exception()));
  }
  return false;
}

void TcpServer::RunContext(const ContextPtr& context)
{
  if (ConnectContext(context)) {
    while (ExecuteContext(context)) {
    }
  }
  EndContext(context);
}

void TcpServer::EndContext(const ContextPtr& context)
{
  if (OnDisconnect && !context->DisconnectCallbackSuppressed()) {
    try {
      OnDisconnect(*context);
    } catch (...) {
      ReportException(context.get(), *rtl::CaptureException(std::current_exception()));
    }
  }
  context->Handler().Close();
}

void TcpServer::RemoveContext(const ContextPtr& context)
{
  {
    std::lock_guard lock(ListMutex_);
    const auto it = std::find(List_.begin(), List_.end(), context);
    if (it != List_.end()) List_.erase(it);
  }
  context->SetData(nullptr);
}

TcpServer::Next TcpServer::NextWork(Worker* worker, bool fresh, ContextPtr& context)
{
  std::lock_guard lock(WorkersMutex_);
  if (fresh) --Fresh_;
  if (Stopping_) return Next::End;
  if (!Queued_.empty()) {
    context = std::move(Queued_.front());
    Queued_.pop_front();
    return Next::Run;
  }
  if (ListenerStartsThreads() || Idle_.size() >= IdleBound()) return Next::End;
  Idle_.push_back(worker);
  return Next::Wait;
}

bool TcpServer::LeaveIdle(Worker* worker)
{
  std::lock_guard lock(WorkersMutex_);
  const auto it = std::find(Idle_.begin(), Idle_.end(), worker);
  if (it == Idle_.end()) return false;
  Idle_.erase(it);
  return true;
}

void TcpServer::WorkerDone(Worker* worker)
{
  // The reaper joins it: an ending thread waits on no other. (Stop holds the workers it stops:
  // it joins those itself.)
  {
    std::lock_guard lock(WorkersMutex_);
    Idle_.erase(std::remove(Idle_.begin(), Idle_.end(), worker), Idle_.end());
    if (worker->HeldByStop) return;
    Ended_.push_back(std::move(*worker->Place));
    Workers_.erase(worker->Place);
  }
  WorkerEnded_.notify_one();
}

}  // namespace ferrowire::net
