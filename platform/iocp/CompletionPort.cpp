#include "platform/iocp/CompletionPort.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/net/NetErrors.h"
#include "platform/net/Socket.h"

namespace ferrowire::iocp {

namespace {

// The epoll data of the port's own eventfd; associations count from 1.
constexpr uint64_t PostedId = 0;

}  // namespace

struct CompletionPort::Record {
  std::shared_ptr<net::Socket> Socket;
  uint64_t Id = 0;
  uintptr_t Key = 0;
  int Epoll = -1;  // the port's own, or that of the ready set the socket reports to
  std::mutex Mutex;
  bool Registered = false;  // under Mutex: the descriptor is in epoll
  // Under Mutex: the socket may hold bytes that no pending edge stands for (set by a report
  // while no receive was posted and by a read that filled its buffer; cleared by a read that
  // emptied the socket).
  bool MayRead = true;
  // Under Mutex: the peer's end or a failure was reported. That stays and makes no new edge, so
  // the socket counts as holding something from then on.
  bool Ended = false;
  bool WatchesRoom = false;  // under Mutex: epoll reports room too (a wait for room was posted)
  OVERLAPPED* Receive = nullptr;    // under Mutex: the posted receive
  WSABUF ReceiveBuffer;             // under Mutex
  BufferSource Source = nullptr;    // under Mutex
  OVERLAPPED* SendReady = nullptr;  // under Mutex: the posted wait for room
};

CompletionPort::CompletionPort(int concurrency) : Concurrency_(concurrency)
{
  Epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (Epoll_ < 0) net::RaiseSocketError("epoll_create1", errno);
  PostFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (PostFd_ < 0) {
    const int error = errno;
    ::close(Epoll_);
    net::RaiseSocketError("eventfd", error);
  }
  // Edge-triggered: each post wakes one waiting thread (epoll's waits are exclusive), not every
  // waiting thread while the queue holds something.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = PostedId;
  if (::epoll_ctl(Epoll_, EPOLL_CTL_ADD, PostFd_, &event) != 0) {
    const int error = errno;
    ::close(PostFd_);
    ::close(Epoll_);
    net::RaiseSocketError("epoll_ctl", error);
  }
}

CompletionPort::~CompletionPort()
{
  Close();
  for (int i = 0; i < SetCount_.load(); ++i) {
    ::close(Sets_[i].WakeFd);
    ::close(Sets_[i].Epoll);
  }
  ::close(PostFd_);
  ::close(Epoll_);
}

int CompletionPort::AddReadySet()
{
  std::lock_guard lock(SetsMutex_);
  const int count = SetCount_.load();
  if (count == MaxReadySets) net::RaiseSocketError("epoll_create1", EMFILE);
  ReadySet set;
  set.Epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (set.Epoll < 0) net::RaiseSocketError("epoll_create1", errno);
  set.WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = PostedId;
  if (set.WakeFd < 0 || ::epoll_ctl(set.Epoll, EPOLL_CTL_ADD, set.WakeFd, &event) != 0) {
    const int error = errno;
    if (set.WakeFd >= 0) ::close(set.WakeFd);
    ::close(set.Epoll);
    net::RaiseSocketError(set.WakeFd < 0 ? "eventfd" : "epoll_ctl", error);
  }
  Sets_[count] = set;
  SetCount_.store(count + 1);
  return count + 1;
}

std::pair<int, int> CompletionPort::ReadySetFds(int readySet)
{
  if (readySet == 0) return {Epoll_, PostFd_};
  if (readySet < 0 || readySet > SetCount_.load()) return {-1, -1};
  const ReadySet& set = Sets_[readySet - 1];
  return {set.Epoll, set.WakeFd};
}

void CompletionPort::WakeReadySet(int readySet)
{
  const int wake = ReadySetFds(readySet).second;
  if (readySet > 0 && wake >= 0) ::eventfd_write(wake, 1);
}

void CompletionPort::WaitReadySet(int readySet, std::deque<Completion>& made, int timeoutMs,
                                  int maxSockets)
{
  if (Closed_ || readySet <= 0) return;
  const auto [epoll, wake] = ReadySetFds(readySet);
  if (epoll < 0) return;
  constexpr int MaxEvents = 64;
  epoll_event events[MaxEvents];
  const int n = ::epoll_wait(epoll, events, std::clamp(maxSockets, 1, MaxEvents), timeoutMs);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == PostedId) {
      eventfd_t scrap;
      ::eventfd_read(wake, &scrap);
    } else {
      Ready(events[i].data.u64, events[i].events, made);
    }
  }
}

void CompletionPort::Close()
{
  if (Closed_.exchange(true)) return;
  {
    std::lock_guard lock(PostedMutex_);
    Posted_.clear();
    ::eventfd_write(PostFd_, 1);  // wakes one wait; each that ends wakes the next
  }
  // An association made from now on sees the port closed (under its shard's lock).
  std::unordered_map<uint64_t, std::shared_ptr<Record>> records;
  for (RecordShard& shard : Shards_) {
    std::lock_guard lock(shard.Mutex);
    records.merge(shard.Records);
  }
  for (auto& [id, record] : records) {
    std::lock_guard lock(record->Mutex);
    record->Receive = nullptr;
    record->SendReady = nullptr;
    if (record->Registered) {
      const int epoll = record->Epoll;
      record->Socket->UseHandle(
          [epoll](int fd) { ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr); });
      record->Registered = false;
    }
  }
  // The waits on ready sets end too.
  std::lock_guard lock(SetsMutex_);
  for (int i = 0; i < SetCount_.load(); ++i) ::eventfd_write(Sets_[i].WakeFd, 1);
}

std::shared_ptr<CompletionPort::Record> CompletionPort::Find(uint64_t association)
{
  RecordShard& shard = ShardOf(association);
  std::shared_lock lock(shard.Mutex);
  const auto it = shard.Records.find(association);
  return it == shard.Records.end() ? nullptr : it->second;
}

uint64_t CompletionPort::Associate(const std::shared_ptr<net::Socket>& socket, uintptr_t key,
                                   int readySet)
{
  auto record = std::make_shared<Record>();
  record->Socket = socket;
  record->Key = key;
  record->Epoll = ReadySetFds(readySet).first;
  if (record->Epoll < 0) net::RaiseSocketError("epoll_ctl", EINVAL);
  const uint64_t id = NextId_.fetch_add(1);
  record->Id = id;
  RecordShard& shard = ShardOf(id);
  {
    std::lock_guard lock(shard.Mutex);
    if (Closed_) throw net::ClosedSocket(net::texts::SocketClosed);
    shard.Records.emplace(id, record);
  }
  int error = 0;
  std::lock_guard lock(record->Mutex);
  const bool open = socket->UseHandle([&](int fd) {
    epoll_event event{};
    // Edge-triggered for good: reported once per arrival, no re-arm per receive. What came
    // before it joined is reported at once.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = id;
    if (::epoll_ctl(record->Epoll, EPOLL_CTL_ADD, fd, &event) != 0) error = errno;
  });
  if (!open || error != 0) {
    std::lock_guard recordsLock(shard.Mutex);
    shard.Records.erase(id);
    if (!open) throw net::ClosedSocket(net::texts::SocketClosed);
    net::RaiseSocketError("epoll_ctl", error);
  }
  record->Registered = true;
  return id;
}

void CompletionPort::Disassociate(uint64_t association)
{
  std::shared_ptr<Record> record;
  {
    RecordShard& shard = ShardOf(association);
    std::lock_guard lock(shard.Mutex);
    const auto it = shard.Records.find(association);
    if (it == shard.Records.end()) return;
    record = std::move(it->second);
    shard.Records.erase(it);
  }
  std::lock_guard lock(record->Mutex);
  if (record->Registered) {
    record->Socket->UseHandle(
        [&](int fd) { ::epoll_ctl(record->Epoll, EPOLL_CTL_DEL, fd, nullptr); });
    record->Registered = false;
  }
  if (OVERLAPPED* receive = std::exchange(record->Receive, nullptr)) {
    PostCompletion(0, record->Key, receive, ECANCELED);
  }
  if (OVERLAPPED* ready = std::exchange(record->SendReady, nullptr)) {
    PostCompletion(0, record->Key, ready, ECANCELED);
  }
}

int CompletionPort::PostReceive(uint64_t association, WSABUF buffer, OVERLAPPED* overlapped,
                                BufferSource source)
{
  const std::shared_ptr<Record> record = Find(association);
  if (!record) return ENOTSOCK;
  std::lock_guard lock(record->Mutex);
  if (record->Receive) return EALREADY;
  record->Receive = overlapped;
  record->ReceiveBuffer = buffer;
  record->Source = source;
  if (!record->Registered || !record->Socket->IsOpen()) {
    FailPosts(*record, ECANCELED);
  } else if (record->MayRead) {
    // Bytes may be there already with no edge to come for them: epoll looks again.
    Arm(*record);
  }
  return 0;
}

int CompletionPort::PostSendReady(uint64_t association, OVERLAPPED* overlapped)
{
  const std::shared_ptr<Record> record = Find(association);
  if (!record) return ENOTSOCK;
  std::lock_guard lock(record->Mutex);
  if (record->SendReady) return EALREADY;
  record->SendReady = overlapped;
  // Room that is there already makes no edge: epoll looks again, from now on for room too.
  record->WatchesRoom = true;
  Arm(*record);
  return 0;
}

ssize_t CompletionPort::ReceiveNow(uint64_t association, uint8_t* buffer, size_t size, int& error)
{
  error = 0;
  const std::shared_ptr<Record> record = Find(association);
  if (!record) {
    error = ECANCELED;
    return -1;
  }
  std::lock_guard lock(record->Mutex);
  // Nothing came since a read emptied the socket: what comes is reported by its edge.
  if (!record->MayRead) return -1;
  const ssize_t n = record->Socket->ReceiveNow(buffer, size, error);
  if (error != 0) {
    record->MayRead = true;
    return -1;
  }
  NoteRead(*record, n, size);
  return n;
}

bool CompletionPort::InputWaiting(uint64_t association, bool posted)
{
  const std::shared_ptr<Record> record = Find(association);
  if (!record) return false;
  std::lock_guard lock(record->Mutex);
  // The owner's receive is no longer posted here: it completed.
  if (posted && !record->Receive) return true;
  bool holds = false;
  record->Socket->UseHandle([&](int fd) {
    pollfd look{fd, POLLIN, 0};
    holds = ::poll(&look, 1, 0) > 0 && (look.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  });
  return holds;
}

void CompletionPort::NoteRead(Record& record, ssize_t n, size_t size)
{
  // A read that filled the buffer may have left more, and the end stays readable; one that came
  // short emptied the socket, and the next bytes make a new edge.
  record.MayRead = record.Ended || n == 0 || (n > 0 && static_cast<size_t>(n) == size);
}

void CompletionPort::Arm(Record& record)
{
  uint32_t events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  if (record.WatchesRoom) events |= EPOLLOUT;
  int error = 0;
  const bool open = record.Registered && record.Socket->UseHandle([&](int fd) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = record.Id;
    if (::epoll_ctl(record.Epoll, EPOLL_CTL_MOD, fd, &event) != 0) error = errno;
  });
  if (open && error == 0) {
    // epoll has looked: whatever the socket holds now is reported.
    record.MayRead = record.Ended;
    return;
  }
  FailPosts(record, open ? error : ECANCELED);
}

void CompletionPort::FailPosts(Record& record, int reason)
{
  if (OVERLAPPED* receive = std::exchange(record.Receive, nullptr)) {
    PostCompletion(0, record.Key, receive, reason);
  }
  if (OVERLAPPED* ready = std::exchange(record.SendReady, nullptr)) {
    PostCompletion(0, record.Key, ready, reason);
  }
}

void CompletionPort::Ready(uint64_t association, uint32_t events, std::deque<Completion>& made)
{
  const std::shared_ptr<Record> record = Find(association);
  if (!record) return;
  std::lock_guard lock(record->Mutex);
  const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if (failed || (events & (EPOLLIN | EPOLLRDHUP)) != 0) {
    // Without a receive posted the bytes wait, noted, for the next post or ReceiveNow.
    record->MayRead = true;
    if (failed || (events & EPOLLRDHUP) != 0) record->Ended = true;
  }
  if (record->Receive && record->MayRead) {
    OVERLAPPED* receive = record->Receive;
    int error = 0;
    ssize_t n = -1;
    WSABUF& buffer = record->ReceiveBuffer;
    if (!buffer.buf && record->Source) buffer.buf = record->Source(receive, buffer.len);
    // A reset or a closed socket is an error of the completion, never raised.
    n = record->Socket->ReceiveNow(buffer.buf, buffer.len, error);
    if (error != 0 || n >= 0) {
      record->Receive = nullptr;
      receive->Internal = static_cast<uintptr_t>(error);
      receive->InternalHigh = n > 0 ? static_cast<uintptr_t>(n) : 0;
      made.push_back({static_cast<uint32_t>(n > 0 ? n : 0), record->Key, receive, error});
    }
    if (error != 0) {
      record->MayRead = true;
    } else {
      NoteRead(*record, n, buffer.len);
    }
  }
  if (record->SendReady && (failed || (events & EPOLLOUT) != 0)) {
    OVERLAPPED* ready = std::exchange(record->SendReady, nullptr);
    ready->Internal = 0;
    ready->InternalHigh = 0;
    made.push_back({0, record->Key, ready, 0});
  }
}

void CompletionPort::Queue(const Completion& completion)
{
  std::lock_guard lock(PostedMutex_);
  if (Closed_) return;
  Posted_.push_back(completion);
  ::eventfd_write(PostFd_, 1);
}

void CompletionPort::PostCompletion(uint32_t bytes, uintptr_t key, OVERLAPPED* overlapped,
                                    int error)
{
  if (overlapped) {
    overlapped->Internal = static_cast<uintptr_t>(error);
    overlapped->InternalHigh = bytes;
  }
  Queue({bytes, key, overlapped, error});
}

bool CompletionPort::TakeQueued(Completion& out)
{
  bool more;
  {
    std::lock_guard lock(PostedMutex_);
    if (Closed_ || Posted_.empty()) return false;
    out = Posted_.front();
    Posted_.pop_front();
    more = !Posted_.empty();
  }
  // The post that woke this thread may stand for several: the next waiting thread takes the rest.
  if (more) ::eventfd_write(PostFd_, 1);
  return true;
}

bool CompletionPort::GetQueuedCompletionStatus(Completion& out, int timeoutMs)
{
  using Clock = std::chrono::steady_clock;
  // What this thread's own readiness reports completed: reported by this thread, in order,
  // before it waits again, so that no other thread is woken for them.
  thread_local struct {
    const CompletionPort* Port = nullptr;
    std::deque<Completion> List;
  } own;
  if (own.Port != this) {
    own.Port = this;
    own.List.clear();
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  out = {};
  for (;;) {
    if (Closed_) {
      own.List.clear();
      ::eventfd_write(PostFd_, 1);
      return false;
    }
    if (!own.List.empty()) {
      out = own.List.front();
      own.List.pop_front();
      return out.Error == 0;
    }
    if (TakeQueued(out)) return out.Error == 0;
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    // A few events at a time: what one thread takes it reports itself, the rest stays for the
    // others.
    epoll_event events[4];
    const int n = ::epoll_wait(Epoll_, events, 4, wait);
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == PostedId) {
        eventfd_t scrap;
        ::eventfd_read(PostFd_, &scrap);
      } else {
        Ready(events[i].data.u64, events[i].events, own.List);
      }
    }
  }
}

}  // namespace ferrowire::iocp
