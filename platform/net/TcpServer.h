#pragma once
// A TCP server: one listener thread per binding, one thread per accepted connection (kept ready
// and reused, see ReadyThreads and ThreadPoolSize), and a locked list of connection contexts. With
// a server I/O handler (ServerIO), the connections have no thread each: the handler makes their I/O
// handlers and its scheduler runs their steps (see Scheduler.h), OnExecute once per run.
//
// A connection's thread runs OnConnect once, then OnExecute again and again while the context
// is connected (and the server not stopping), then OnDisconnect, closes the socket and takes
// the context out of the list. An exception that leaves OnConnect or OnExecute ends the
// connection: a SilentNetError (the peer's close among them) quietly, any other after
// OnException. Exceptions of OnDisconnect and OnException are reported to OnException or
// dropped; nothing escapes a thread. Every thread is joined: a finished connection thread by the
// server's reaper thread (so no ending thread waits on another), the rest by Stop.
//
// Connection threads are started by the server's starter thread, not by the listener (a thread
// start costs far more than an accept): the listener hands a new connection to an idle thread,
// or queues it for the next thread to start or to finish its connection. A thread whose
// connection ended takes the next one, or waits for it as idle. Whatever a connection keeps ends
// with it (its context, its handler, the scope of its requests); a thread keeps nothing of one
// connection for the next.
//
// Set the public fields and callbacks before Start; Start and Stop are not for the server's own
// threads. On the main thread, Stop keeps serving work sent to the main thread while it waits.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/CancelScope.h"
#include "platform/net/Scheduler.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/SocketIOHandler.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire::net {

class TcpServer;

// An address and port to listen on. An empty IP means every address of the family; a port of
// 0 means the server's DefaultPort.
struct SocketBinding {
  std::string IP;
  uint16_t Port = 0;
  IPVersion Version = IPVersion::IPv4;  // used when IP is empty; otherwise IP's family counts
};

// One accepted connection.
class TcpServerContext : public std::enable_shared_from_this<TcpServerContext> {
 public:
  TcpServerContext(TcpServer& server, std::shared_ptr<IOHandler> handler, SocketBinding binding);
  TcpServerContext(const TcpServerContext&) = delete;
  TcpServerContext& operator=(const TcpServerContext&) = delete;

  TcpServer& Server() { return Server_; }
  // The connection's I/O handler (also after the close).
  IOHandler& Handler() { return *Handler_; }
  std::shared_ptr<IOHandler> HandlerPtr() const { return Handler_; }
  // The binding that accepted the connection, with its real address and port.
  const SocketBinding& Binding() const { return Binding_; }

  // The user slot: whatever the application keeps with the connection. Cleared when the
  // context leaves the server's list.
  std::shared_ptr<void> Data() const;
  template <class T>
  std::shared_ptr<T> DataAs() const
  {
    return std::static_pointer_cast<T>(Data());
  }
  void SetData(std::shared_ptr<void> data);

  // The scope of the outgoing requests made on the connection's thread (see CancelScope.h): a
  // stop of the server cancels it, so that the thread does not go on waiting on another peer.
  CancelScope& Requests() { return Requests_; }

  bool Connected() const { return Handler_->Connected(); }
  // Closes the socket; the connection's thread then leaves its loop and runs OnDisconnect.
  void Disconnect() { Handler_->Close(); }
  // Closes the socket so that the connection's thread ends without running OnDisconnect.
  void CloseQuietly();
  bool DisconnectCallbackSuppressed() const { return Quiet_.load(); }

 private:
  TcpServer& Server_;
  const std::shared_ptr<IOHandler> Handler_;
  const SocketBinding Binding_;
  std::atomic<bool> Quiet_{false};
  CancelScope Requests_;
  mutable std::mutex DataMutex_;
  std::shared_ptr<void> Data_;  // under DataMutex_
};

class TcpServer {
 public:
  using ContextPtr = std::shared_ptr<TcpServerContext>;
  using ContextList = std::vector<ContextPtr>;

  TcpServer();
  // Stops the server.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // ---- Settings, read by Start.
  uint16_t DefaultPort = 0;
  // Explicit bindings; when empty, every IPv4 address of DefaultPort and, when the system has
  // IPv6, every IPv6 address of it (IPv6 sockets are always V6ONLY). With DefaultPort 0 the
  // IPv6 binding takes the port the system gave the IPv4 one.
  std::vector<SocketBinding> Bindings;
  // Connections the system completes and keeps for the listener while it is busy: a burst of
  // new peers larger than this has the rest of its opening segments dropped, to be sent again
  // seconds later. The system caps it (net.core.somaxconn).
  int ListenBacklog = 4096;
  // Options of every accepted socket.
  bool NoDelay = false;   // true switches the Nagle algorithm off
  int SendTimeoutMs = 0;  // 0: none
  KeepAliveSettings KeepAlive;
  // Connections above this count are accepted, sent RefusalReply (when not empty, as far as
  // the socket takes it at once) and closed (0: no limit).
  int MaxConnections = 0;
  std::string RefusalReply;
  // Above 0: a pool; up to this many idle connection threads wait for the next connection, as
  // long as the server runs. 0: see ReadyThreads.
  int ThreadPoolSize = 0;
  // Without a pool: up to this many idle connection threads wait for the next connection, each
  // at most ReadyIdleMs. 0: the listener starts a thread for each connection, which ends with
  // it.
  int ReadyThreads = 16;
  int ReadyIdleMs = 10000;
  // The stack of each connection thread in bytes (0: the system's default, often 8 MiB). A
  // thread costs more to start the larger its stack: its memory is mapped and its page tables
  // made. By default 1 MiB (4 MiB in a build with a sanitizer, whose frames are larger).
  size_t ThreadStackSize;
  // Makes the I/O handler of each accepted socket, on the listener's thread (null: a
  // SocketIOHandler). When it raises, OnException (without context) gets the error and the
  // connection is dropped.
  HandlerFactory CreateHandler;
  // Runs the connections without a thread each (null: a thread each). Its scheduler must be
  // set. CreateHandler and ThreadPoolSize are then not used. Stop waits until every connection
  // of it has ended (at most StopWaitMs).
  std::shared_ptr<ServerIOHandler> ServerIO;
  int StopWaitMs = 30000;

  // ---- Callbacks, on the connection's thread. OnExecute is required.
  std::function<void(TcpServerContext&)> OnConnect;
  std::function<void(TcpServerContext&)> OnExecute;
  std::function<void(TcpServerContext&)> OnDisconnect;
  // An exception of a connection (context set) or of a listener (context null, e.g. too many
  // open files while accepting).
  std::function<void(TcpServerContext*, const Exception&)> OnException;

  // Binds and listens on every binding and starts the listener threads. Raises BindError (and
  // leaves the server stopped) when a binding fails; NetError when OnExecute is missing. The
  // process's soft limit of open descriptors is raised to its hard limit first. A listener that
  // cannot accept (out of descriptors, say) reports it and rests before it tries again.
  void Start();
  // Closes the listeners, closes every connection, ends the outgoing requests made on the
  // connections' threads (their Requests scopes) and joins every thread. OnDisconnect runs for
  // each connection as usual. Raises NetError when called on one of the server's threads.
  void Stop();
  void SetActive(bool active) { active ? Start() : Stop(); }
  // True while listening (between a successful Start and Stop).
  bool Active() const { return Active_.load(); }
  // The bindings listened on, with their real addresses and ports (empty when stopped).
  std::vector<SocketBinding> ListeningBindings() const;

  // ---- The context list. LockList returns it locked (re-entrant) until UnlockList.
  ContextList& LockList();
  void UnlockList();
  size_t ContextCount() const;
  // A copy of the list, taken under the lock.
  ContextList Contexts() const;

 private:
  class Listener;
  class Worker;
  class Reaper;
  class Starter;
  class Task;
  friend class Listener;
  friend class Worker;
  friend class Reaper;
  friend class Starter;
  friend class Task;

  // What a connection thread does next.
  enum class Next { Run, Wait, End };

  void Accepted(std::unique_ptr<Socket> socket, const SocketBinding& binding);
  void ReportException(TcpServerContext* context, const Exception& e) noexcept;
  // Runs a connection from OnConnect to its close (the context stays in the list).
  void RunContext(const ContextPtr& context);
  // The steps of RunContext: OnConnect (false when it failed), one OnExecute (false when the
  // connection is over), and the end (OnDisconnect and the close).
  bool ConnectContext(const ContextPtr& context);
  bool ExecuteContext(const ContextPtr& context);
  void EndContext(const ContextPtr& context);
  // Hands an accepted connection to the server I/O handler's scheduler.
  void Schedule(const std::shared_ptr<ServerIOHandler>& io, std::unique_ptr<Socket> socket,
                const SocketBinding& binding);
  void RemoveContext(const ContextPtr& context);
  // Connections for threads started by the listener: none, one for each thread.
  bool ListenerStartsThreads() const { return ThreadPoolSize <= 0 && ReadyThreads <= 0; }
  // The idle threads kept, and how long each waits (-1: as long as the server runs).
  size_t IdleBound() const;
  int64_t IdleMs() const;
  // Hands context to an idle thread or queues it for the next one (under WorkersMutex_).
  void HandOver(ContextPtr context);
  // Starts a thread for context (null: none yet) on the calling thread.
  void StartWorker(ContextPtr context);
  // A worker is free (fresh, or its connection ended): the queued context it takes (Run), or it
  // waits as idle (Wait), or it ends.
  Next NextWork(Worker* worker, bool fresh, ContextPtr& context);
  // An idle worker waited its time: true when it leaves (it was not handed a context).
  bool LeaveIdle(Worker* worker);
  // A connection thread that took a queued connection starts one more thread for the others
  // first, so that a burst of connections gets its threads started on several cores.
  void StartAnother();
  // The threads the starter is to start now (under WorkersMutex_).
  size_t StartsWanted() const;
  // A start failed: the first queued connection is refused.
  void RefuseQueued(const Exception& e);
  void WorkerDone(Worker* worker);
  bool OnServerThread() const;
  void StopListeners();
  std::vector<std::pair<std::unique_ptr<Socket>, SocketBinding>> OpenListeners(
      const std::vector<SocketBinding>& wanted, bool defaults) const;

  // ServerIO while active; set by Start and Stop while no listener runs.
  std::shared_ptr<ServerIOHandler> RunningIO_;
  std::atomic<bool> Active_{false};
  std::atomic<bool> Stopping_{false};

  std::mutex StartMutex_;                             // Start and Stop
  std::vector<std::unique_ptr<Listener>> Listeners_;  // under StartMutex_
  mutable std::mutex BoundMutex_;
  std::vector<SocketBinding> Bound_;  // under BoundMutex_: what the listeners listen on

  mutable std::recursive_mutex ListMutex_;
  ContextList List_;  // under ListMutex_

  mutable std::mutex WorkersMutex_;
  std::list<std::unique_ptr<Worker>> Workers_;  // under WorkersMutex_: the running workers
  std::vector<Worker*> Idle_;                   // under WorkersMutex_
  std::vector<std::unique_ptr<Worker>> Ended_;  // under WorkersMutex_: for the reaper to join
  std::condition_variable WorkerEnded_;         // Ended_ grew (or the reaper is to end)
  std::deque<ContextPtr> Queued_;  // under WorkersMutex_: accepted, waiting for a thread
  size_t Fresh_ = 0;               // under WorkersMutex_: started, not yet at work or idle
  bool StartWanted_ = false;       // under WorkersMutex_: an accept asked the starter for threads
  std::condition_variable StartWake_;  // StartWanted_ set (or the starter is to end)
  std::unique_ptr<Reaper> Reaper_;     // while started on the thread path; StartMutex_
  std::unique_ptr<Starter> Starter_;   // while started on the thread path; StartMutex_
};

}  // namespace ferrowire::net
