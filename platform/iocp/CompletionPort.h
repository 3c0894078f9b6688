#pragma once
// Completion ports of our own, over epoll.
//
// A completion port reports operations that have finished, one at a time, to whichever of its
// threads asks first (GetQueuedCompletionStatus). Sockets join a port (Associate); a receive is
// then posted on one (PostReceive): when bytes or the end of the stream are there, the thread
// that sees it reads up to the posted buffer's size and reports the receive as completed with
// that count (0: the peer ended the stream). An idle connection thus holds no buffer of the
// port's. PostSendReady reports, the same way, when the socket takes bytes again.
// PostCompletion queues a completion of the caller's.
//
// A socket stays in epoll edge-triggered from Associate to Disassociate: every arrival of bytes
// is reported once. The port notes whether the socket may hold bytes no report stands for (a
// report came while no receive was posted, or a read filled its buffer); only then does a post
// ask epoll to look again. So a receive posted after a read that emptied the socket costs no
// system call, and ReceiveNow does not read a socket that has had nothing since.
//
// Threads of the caller's may have a ready set of their own (AddReadySet): the sockets that join
// the port for that set report their readiness only to the threads that look at it
// (WaitReadySet), each report to one of them, which carries out the completions itself, so that
// no second thread is woken for them. The completions the port queues (PostCompletion,
// cancelled and failed posts) still go to the threads of GetQueuedCompletionStatus.
//
// Every posted operation completes exactly once: with its result, or as failed (Error set) when
// the socket fails, is closed, or leaves the port (Disassociate cancels what is posted, with
// ECANCELED). A socket that closes leaves epoll on its own; its association stays until
// Disassociate, and a receive posted on a closed socket fails at once.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ferrowire::net {
class Socket;
}

namespace ferrowire::iocp {

// The record of one posted operation, reported back with its completion. On completion
// Internal holds 0 or the system error the operation failed with, InternalHigh the byte count.
struct OVERLAPPED {
  uintptr_t Internal = 0;
  uintptr_t InternalHigh = 0;
  uint32_t Offset = 0;
  uint32_t OffsetHigh = 0;
  void* hEvent = nullptr;
};

// A buffer descriptor: its length, then where it is.
struct WSABUF {
  uint32_t len = 0;
  uint8_t* buf = nullptr;
};

// One dequeued completion.
struct Completion {
  uint32_t Bytes = 0;
  uintptr_t Key = 0;
  OVERLAPPED* Overlapped = nullptr;
  int Error = 0;  // 0: the operation succeeded
};

// Gives the memory of a posted receive whose buffer has none, once its bytes are there.
using BufferSource = uint8_t* (*)(OVERLAPPED* overlapped, uint32_t size);

class CompletionPort {
 public:
  // A port whose concurrency value (the threads meant to wait on it) is concurrency. Raises
  // SocketError when the system refuses the descriptors.
  explicit CompletionPort(int concurrency);
  ~CompletionPort();
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  int Concurrency() const { return Concurrency_; }

  // Makes a ready set for one waiting thread; returns its number (from 1). Raises SocketError
  // when the system refuses the descriptors, or when the port has 128 sets already.
  int AddReadySet();
  // Joins socket to the port; the completions of its operations carry key. With readySet (a
  // number from AddReadySet) the socket's readiness goes to that set's thread, else (0) to the
  // port's threads. Returns the association, for posting. Raises SocketError when the socket is
  // closed or refused.
  uint64_t Associate(const std::shared_ptr<net::Socket>& socket, uintptr_t key, int readySet = 0);
  // Takes the socket out of the port: what is posted on it completes as failed (ECANCELED).
  // Nothing for an association that is gone.
  void Disassociate(uint64_t association);
  // Posts a receive into buffer. A buffer without memory (buf null) is asked of source when the
  // bytes are there, so a socket that waits holds none. Returns 0 when posted (it completes
  // later, also when bytes are there now), ENOTSOCK for an association that is gone, EALREADY
  // when a receive is posted already.
  int PostReceive(uint64_t association, WSABUF buffer, OVERLAPPED* overlapped,
                  BufferSource source = nullptr);
  // Posts a wait until the socket takes bytes again; completes with 0 bytes. Returns as
  // PostReceive.
  int PostSendReady(uint64_t association, OVERLAPPED* overlapped);
  // Reads what the socket holds now into buffer, with no receive posted: the count (0: the peer
  // ended the stream), or -1 when there is nothing now (without a system call when nothing came
  // since a read emptied the socket). A failure gives -1 and its errno value in error
  // (ECANCELED for a closed socket or an association that is gone), as Socket::ReceiveNow.
  ssize_t ReceiveNow(uint64_t association, uint8_t* buffer, size_t size, int& error);
  // Whether bytes came for the association that its owner has not taken: the receive it posted
  // (posted: the owner has one it has not had the completion of) completed, its completion
  // still queued; or the socket holds bytes or its end.
  bool InputWaiting(uint64_t association, bool posted);
  // Queues a completion of the caller's. Any thread; also after Close (then dropped).
  void PostCompletion(uint32_t bytes, uintptr_t key, OVERLAPPED* overlapped, int error = 0);
  // Waits up to timeoutMs (negative: no limit) for a completion. True with a completion that
  // succeeded; false with one that failed (out.Overlapped set, out.Error the reason), and false
  // with out.Overlapped null on a time-out or once the port is closed.
  bool GetQueuedCompletionStatus(Completion& out, int timeoutMs);
  // Waits up to timeoutMs (negative: no limit) for readiness on the sockets of readySet, or for
  // WakeReadySet; appends the completions made, in order, to made (none when woken, timed out
  // or closed), from at most maxSockets sockets. Several threads may wait on a set at once: each
  // report reaches one of them.
  void WaitReadySet(int readySet, std::deque<Completion>& made, int timeoutMs, int maxSockets = 16);
  // Ends the wait on readySet in progress, or the next one. Any thread.
  void WakeReadySet(int readySet);
  // Closes the port; waits in progress end. The associations are dropped with their posts.
  void Close();
  bool Closed() const { return Closed_.load(); }

 private:
  struct Record;
  std::shared_ptr<Record> Find(uint64_t association);
  // Has epoll look at the record's socket again (for what is posted on it, reported by a new
  // edge); a closed socket fails the posts (record locked).
  void Arm(Record& record);
  // Notes what a read of n bytes into a buffer of size says of what the socket still holds
  // (record locked).
  static void NoteRead(Record& record, ssize_t n, size_t size);
  // Fails what is posted on the record with reason (record locked).
  void FailPosts(Record& record, int reason);
  // Handles epoll's report for a record; appends the completions it makes to made.
  void Ready(uint64_t association, uint32_t events, std::deque<Completion>& made);
  void Queue(const Completion& completion);
  // The epoll and eventfd of a ready set (0: the port's own); {-1, -1} for an unknown number.
  std::pair<int, int> ReadySetFds(int readySet);
  bool TakeQueued(Completion& out);

  const int Concurrency_;
  int Epoll_ = -1;
  int PostFd_ = -1;  // an eventfd (edge-triggered in Epoll_), written once per queued completion
  std::atomic<bool> Closed_{false};

  std::mutex PostedMutex_;
  std::deque<Completion> Posted_;  // under PostedMutex_

  struct ReadySet {
    int Epoll = -1;
    int WakeFd = -1;  // an eventfd in Epoll, written by WakeReadySet
  };
  // Set n at n - 1, read without a lock: a slot is filled before the count shows it, and never
  // changes after; closed with the port.
  static constexpr int MaxReadySets = 128;
  std::mutex SetsMutex_;  // adds sets
  ReadySet Sets_[MaxReadySets];
  std::atomic<int> SetCount_{0};

  // The associations, in shards by number: the threads of different connections find their
  // records without meeting on one lock.
  struct alignas(64) RecordShard {
    std::shared_mutex Mutex;                                        // shared to find a record
    std::unordered_map<uint64_t, std::shared_ptr<Record>> Records;  // under Mutex
  };
  static constexpr size_t RecordShards = 64;
  RecordShard& ShardOf(uint64_t association) { return Shards_[association % RecordShards]; }
  std::atomic<uint64_t> NextId_{1};
  RecordShard Shards_[RecordShards];
};

}  // namespace ferrowire::iocp
