/*
 * Keeps a shared byte budget for received input, and runs WebSocket connections and the component
 * that raises their events. Holders grow, shrink, charge or hand over bytes under one lock; when
 * growth would pass the limit, the largest other holders are asked to end, and a grower may wait
 * for their room. A connection writes text, binary and ping messages at once, or puts them on one
 * of three lazily made lists that DoFlushWriteQueues empties in list order. The component base
 * raises disconnect, fragmented and error events through DoRaiseEvent, handing it a direct
 * delivery, a way to store the event in a notify list, and the drain that delivers stored events
 * later. Fragments reaching delivery while message queuing is on are held in StoredFragmentedList_
 * until DoQueueMoreMessages drains them.
 */
#include "lib/foundation/vxrWebSocket_Classes.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/rtl/Clock.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Input budget

TvxrWSInputBudget::TRoom TvxrWSInputBudget::Grow(const void* aHolder, int64_t aTotal,
                                                 const std::function<void()>& aShed, TWait aWait)
{
  // aTotal is the holder's new total, not an increment; totals up to SmallMessage count as
  // nothing, so an existing holder asking for one is released and removed.
  if (aTotal <= SmallMessage) aTotal = 0;
  std::vector<std::function<void()>> shed;
  // The holders chosen are asked to end without the budget's lock.
  const auto askShed = [&shed] {
    for (const std::function<void()>& step : shed) step();
    shed.clear();
  };
  std::unique_lock lock(Lock_);
  std::chrono::steady_clock::time_point until{};
  bool waiting = false;
  int64_t delta = 0;
  for (;;) {
    const auto found = Holders_.find(aHolder);
    // Each pass recomputes delta from the current entry, because waiting and shedding can change
    // both this holder and the totals between passes.
    const int64_t held = found == Holders_.end() ? 0 : found->second.Held;
    delta = aTotal - held;
    // A zero delta returns Held, including a new holder whose total rounded to zero, which never
    // gets an entry.
    if (delta == 0) break;
    if (delta > 0) {
      // A holder asked to end grows no more: its own thread closes it.
      if (found != Holders_.end() && found->second.Shedding) break;
      // What the holders being shed still hold comes back soon: counted as free here.
      int64_t short_ = Used_ - Shedding_ + delta - Limit_.load();
      if (short_ > 0) {
        std::vector<std::pair<const void*, THolder*>> larger;
        for (auto& [key, holder] : Holders_) {
          // Only holders that are not already being shed, that have a callback and that hold more
          // than the requested total can be chosen.
          if (key != aHolder && !holder.Shedding && holder.Shed && holder.Held > aTotal) {
            larger.emplace_back(key, &holder);
          }
        }
        // Largest first, and on equal size the older entry (smaller Since) first; with B and C
        // both at 40 and C older, C is chosen and short_ becomes 10 - 40 = -30, so B is left
        // alone.
        std::sort(larger.begin(), larger.end(), [](const auto& x, const auto& y) {
          if (x.second->Held != y.second->Held) return x.second->Held > y.second->Held;
          return x.second->Since < y.second->Since;
        });
        std::vector<THolder*> chosen;
        for (const auto& entry : larger) {
          if (short_ <= 0) break;
          chosen.push_back(entry.second);
          short_ -= entry.second->Held;
        }
        // If all candidates together cannot cover the shortfall, nobody is asked to end and the
        // request is refused.
        if (short_ > 0) break;
        for (THolder* holder : chosen) {
          holder->Shedding = true;
          Shedding_ += holder->Held;
          // The callback is moved out, so a holder is asked at most once; its bytes stay counted
          // in Used_ until it shrinks.
          if (holder->Shed) shed.push_back(std::move(holder->Shed));
        }
      }
      // It fits only with the room still being shed: that room is waited for, so that what is
      // held stays within the limit.
      if (Used_ + delta > Limit_.load() && aWait != TWait::None) {
        if (aWait == TWait::Ask) {
          lock.unlock();
          askShed();
          // Ask mode returns at once after the callbacks run, leaving the caller to try again.
          return TRoom::Short;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!waiting) {
          waiting = true;
          // The deadline is set on the first wait only, so later passes share one RoomWaitMs_
          // budget instead of restarting it.
          until = now + std::chrono::milliseconds(RoomWaitMs_.load());
        }
        if (now < until) {
          // Returns_ changes on every shrink, so the wait ends as soon as any holder gives bytes
          // back, not only a shed one.
          const uint64_t returns = Returns_;
          if (!shed.empty()) {
            lock.unlock();
            askShed();
            lock.lock();
          }
          Returned_.wait_until(lock, until, [&] { return Returns_ != returns; });
          // Everything is looked at again: the room, and whether this holder is being shed.
          continue;
        }
      }
    }
    // Reached past the deadline or with TWait::None as well, so the growth is booked even when
    // Used_ then exceeds Limit_.
    Used_ += delta;
    Peak_ = std::max(Peak_, Used_);
    if (found == Holders_.end()) {
      THolder& holder = Holders_[aHolder];
      holder.Held = aTotal;
      holder.Since = ++Next_;
      // The callback is stored only when the entry is made; later calls for the same holder keep
      // the first one.
      holder.Shed = aShed;
    } else if (aTotal == 0) {
      if (found->second.Shedding) Shedding_ -= held;
      Holders_.erase(found);
    } else {
      // A shedding holder reaches here only by shrinking, so delta is negative and lowers
      // Shedding_.
      if (found->second.Shedding) Shedding_ += delta;
      found->second.Held = aTotal;
    }
    if (delta < 0) ++Returns_;
    lock.unlock();
    // Waiters are woken after the lock is released, so they can take it at once.
    if (delta < 0) Returned_.notify_all();
    askShed();
    return TRoom::Held;
  }
  lock.unlock();
  askShed();
  // Reached when delta is zero (Held), or when growth is refused: the holder is being shed or
  // shedding could not cover the shortfall.
  return delta == 0 ? TRoom::Held : TRoom::Refused;
}

// Moves up to aBytes from one holder to another without changing Used_; e.g. a holder with 50
// asked to give 80 gives 50 and is removed.
int64_t TvxrWSInputBudget::Transfer(const void* aFrom, const void* aTo, int64_t aBytes)
{
  std::lock_guard lock(Lock_);
  const auto from = Holders_.find(aFrom);
  if (from == Holders_.end() || aBytes <= 0) return 0;
  const int64_t moved = std::min(aBytes, from->second.Held);
  from->second.Held -= moved;
  if (from->second.Shedding) Shedding_ -= moved;
  if (from->second.Held == 0) Holders_.erase(from);
  // A receiver made here has no shed callback, so it is never chosen for shedding.
  const auto [to, made] = Holders_.try_emplace(aTo);
  if (made) to->second.Since = ++Next_;
  to->second.Held += moved;
  return moved;
}

// Books a signed amount without checking the limit, clamped so Held never goes below zero: Held 30
// and aBytes -50 give a change of -30.
void TvxrWSInputBudget::Charge(const void* aHolder, int64_t aBytes)
{
  std::unique_lock lock(Lock_);
  const auto [holder, made] = Holders_.try_emplace(aHolder);
  if (made) holder->second.Since = ++Next_;
  const int64_t change = std::max(aBytes, -holder->second.Held);
  holder->second.Held += change;
  Used_ += change;
  Peak_ = std::max(Peak_, Used_);
  // An entry left at zero is removed, including one just made by a zero charge.
  if (holder->second.Held == 0) Holders_.erase(holder);
  // Only a shrink wakes the threads waiting in Grow.
  if (change >= 0) return;
  ++Returns_;
  lock.unlock();
  Returned_.notify_all();
}

bool TvxrWSInputBudget::IsShed(const void* aHolder) const
{
  std::lock_guard lock(Lock_);
  const auto found = Holders_.find(aHolder);
  return found != Holders_.end() && found->second.Shedding;
}

int64_t TvxrWSInputBudget::Used() const
{
  std::lock_guard lock(Lock_);
  return Used_;
}

int64_t TvxrWSInputBudget::Peak() const
{
  std::lock_guard lock(Lock_);
  return Peak_;
}

size_t TvxrWSInputBudget::Holders() const
{
  std::lock_guard lock(Lock_);
  return Holders_.size();
}

// Copies the base log settings, then UnMaskFrames only when the source is also a TvxrWSLogFile.
void TvxrWSLogFile::Assign(const rtl::Persistent& source)
{
  TvxrTCPLogFile::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrWSLogFile*>(&source)) UnMaskFrames = s->UnMaskFrames;
}

// The Assign methods below copy fields from a source of the same type and otherwise hand the
// source to the base class.
void TvxrWSHeartBeat_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSHeartBeat_Options*>(&source)) {
    Enabled = s->Enabled;
    Interval = s->Interval;
    Timeout = s->Timeout;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSWatchDogMonitorServer_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSWatchDogMonitorServer_Options*>(&source)) {
    Enabled = s->Enabled;
    Timeout = s->Timeout;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSWatchDogServer_Options::Assign(const rtl::Persistent& source)
{
  TvxrWSWatchDog_Options::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrWSWatchDogServer_Options*>(&source)) {
    Monitor.Assign(s->Monitor);
  }
}

void TvxrWSSSL_Options::Assign(const rtl::Persistent& source)
{
  TvxrTCPTLS_Options_Base::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrWSSSL_Options*>(&source)) {
    OpenSSL_Options.Assign(s->OpenSSL_Options);
    Port = s->Port;
  }
}

// ---------------------------------------------------------------------------------------------
// Write-queue options

void TvxrWSQueue::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSQueue*>(&source)) {
    Level = s->Level;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSQueueOptions::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSQueueOptions*>(&source)) {
    Text.Assign(s->Text);
    Binary.Assign(s->Binary);
    Ping.Assign(s->Ping);
  } else {
    rtl::Persistent::Assign(source);
  }
}

// ---------------------------------------------------------------------------------------------
// TvxrWSConnection

TvxrWSConnection::TvxrWSConnection()
{
  SetTransport(trpUndefined);
  TCPEndOfFrameScanBuffer = eofScanNone;
}

// ApiData is cleared before the queued messages are freed.
TvxrWSConnection::~TvxrWSConnection()
{
  ApiData = nullptr;
  FreeWriteQueues();
}

// Wall-clock milliseconds since the epoch, used for the ping timestamps.
int64_t TvxrWSConnection::NowMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TvxrWSConnection::SetExtensions(const TvxrWSExtensions& value)
{
  Extensions.Assign(value);
}

// Every Disconnect and Close variant only marks the connection disconnected; the code argument is
// ignored.
void TvxrWSConnection::Disconnect()
{
  SetDisconnected(true);
}
void TvxrWSConnection::Disconnect(int32_t)
{
  SetDisconnected(true);
}
void TvxrWSConnection::DoClose(int32_t)
{
  SetDisconnected(true);
}
void TvxrWSConnection::Close()
{
  SetDisconnected(true);
}
void TvxrWSConnection::Close(int32_t)
{
  SetDisconnected(true);
}

void TvxrWSConnection::DoQueuePing(const std::string& aText)
{
  auto item = std::make_shared<TvxrQueueObject>();
  item->OpCode = opPing;
  item->Text = aText;
  Enqueue(QueueOptions.Ping.Level, std::move(item));
}

void TvxrWSConnection::DoPing(const std::string&)
{
  // FirstPing is set only while it is still zero, so it keeps the first ping time; LastPing
  // follows every ping.
  const int64_t now = NowMs();
  int64_t never = 0;
  FirstPing.compare_exchange_strong(never, now);
  LastPing = now;
}

TvxrWSConnection::QueueLists* TvxrWSConnection::Queues(bool make)
{
  // Once the lists exist, readers take the atomic pointer and skip call_once.
  if (QueueLists* queues = Queues_.load()) return queues;
  if (!make) return nullptr;
  // call_once makes exactly one set of lists even when several threads enqueue first together.
  std::call_once(QueuesMade_, [this] {
    QueuesOwner_ = std::make_unique<QueueLists>();
    Queues_ = QueuesOwner_.get();
  });
  return Queues_.load();
}

TvxrQueueList& TvxrWSConnection::Queue(TwsQueueMsgLevels level)
{
  QueueLists& queues = *Queues(true);
  // qmLevel1 maps to list 1, qmLevel2 to list 2, and any other level to list 0.
  switch (level) {
    case qmLevel1:
      return queues[1];
    case qmLevel2:
      return queues[2];
    default:
      return queues[0];
  }
}

void TvxrWSConnection::Enqueue(TwsQueueMsgLevels level, std::shared_ptr<TvxrQueueObject> item)
{
  TvxrQueueList& queue = Queue(level);
  TvxrListLock lock(queue);
  lock.Items.push_back(std::move(item));
}

void TvxrWSConnection::FreeWriteQueues()
{
  // Passing false never makes the lists just to free them.
  QueueLists* queues = Queues(false);
  if (!queues) return;
  // Lists are freed from level 2 down to level 0.
  for (int level = 2; level >= 0; --level) (*queues)[static_cast<size_t>(level)].FreeObjects();
}

int TvxrWSConnection::QueuedMessages(int level)
{
  QueueLists* queues = Queues(false);
  // Out-of-range levels and lists not yet made both count as zero messages.
  if (level < 0 || level > 2 || !queues) return 0;
  TvxrListLock lock((*queues)[static_cast<size_t>(level)]);
  return static_cast<int>(lock.Items.size());
}

void TvxrWSConnection::PrefetchShared() const
{
  __builtin_prefetch(&Enabled);
  __builtin_prefetch(&QueueOptions);
  __builtin_prefetch(&ProtocolVersion);
  __builtin_prefetch(&Protocol);
  __builtin_prefetch(&Extensions);
}

bool TvxrWSConnection::WriteShared(TvxrWSSharedFrame&)
{
  return false;
}

void TvxrWSConnection::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming)
{
  // qmNone writes at once; any other level queues the text to be written by the next flush.
  if (QueueOptions.Text.Level != qmNone) {
    auto item = std::make_shared<TvxrQueueObject>();
    item->OpCode = opText;
    item->Text = aText;
    item->Size = aSize;
    item->Streaming = aStreaming;
    Enqueue(QueueOptions.Text.Level, std::move(item));
    return;
  }
  DoWriteText(aText, aSize, aStreaming);
}

void TvxrWSConnection::WriteData(rtl::Stream& aStream, int32_t aSize, TwsStreaming aStreaming)
{
  // A compressed message is compressed by the frame writer, whole and under the connection's
  // lock together with its frames, into a copy of its own: queued messages therefore keep
  // their plaintext and are compressed in the order in which they are written.
  if (QueueOptions.Binary.Level != qmNone) {
    auto item = std::make_shared<TvxrQueueObject>();
    item->OpCode = opBinary;
    item->Stream = std::make_unique<rtl::MemoryStream>();
    // The caller's stream position is saved and restored, so the copy does not move the caller's
    // stream.
    const int64_t position = aStream.Position();
    item->Stream->CopyFrom(aStream, 0);
    aStream.SetPosition(position);
    item->Stream->SetPosition(0);
    item->Size = aSize;
    item->Streaming = aStreaming;
    Enqueue(QueueOptions.Binary.Level, std::move(item));
    return;
  }
  DoWriteBinary(aStream, aSize, aStreaming);
}

void TvxrWSConnection::Ping(const std::string& aText)
{
  // With ping queuing on, DoPing runs only when the queue is flushed.
  if (QueueOptions.Ping.Level != qmNone) {
    DoQueuePing(aText);
  } else {
    DoPing(aText);
  }
}

bool TvxrWSConnection::Ping(const std::string& aText, int32_t aTimeout)
{
  uint64_t before;
  {
    std::lock_guard lock(ReplyMutex_);
    // The pong is cleared and the count noted before sending, so a reply from an earlier ping is
    // not taken for this one.
    Pong_.clear();
    before = PongCount_;
  }
  Ping(aText);
  // With no timeout the ping is sent and false is returned at once.
  if (aTimeout <= 0) return false;
  const uint64_t start = CurrentTicks();
  for (;;) {
    {
      std::lock_guard lock(ReplyMutex_);
      // A reply counts only if a pong arrived after the send and carries the same text; a
      // different text keeps the loop waiting.
      if (PongCount_ != before && Pong_ == aText) return true;
    }
    // Tick differences are compared as 32-bit unsigned values against the timeout in the tick
    // units.
    if (static_cast<uint32_t>(TickDifference(start, CurrentTicks())) >=
        static_cast<uint32_t>(aTimeout)) {
      return false;
    }
    rtl::SleepMs(1);
  }
}

std::string TvxrWSConnection::WriteAndWaitData(const std::string& aText, int32_t aTimeout)
{
  {
    std::lock_guard lock(ReplyMutex_);
    Received_.clear();
    ReceivedReady_ = false;
    // Only a call with a timeout asks DoEventMessage to keep the next text.
    WaitingForText_ = aTimeout > 0;
  }
  struct EndWait {
    TvxrWSConnection* Self;
    // Clears the waiting flag on every return, so text arriving after a timeout is not stored for
    // a later call.
    ~EndWait()
    {
      std::lock_guard lock(Self->ReplyMutex_);
      Self->WaitingForText_ = false;
    }
  } endWait{this};
  WriteData(aText);
  if (aTimeout <= 0) return {};
  const uint64_t start = CurrentTicks();
  for (;;) {
    {
      std::lock_guard lock(ReplyMutex_);
      if (ReceivedReady_) return Received_;
    }
    if (static_cast<uint32_t>(TickDifference(start, CurrentTicks())) >=
        static_cast<uint32_t>(aTimeout)) {
      // An empty result means either a timeout or an empty reply; the two cannot be told apart.
      return {};
    }
    rtl::SleepMs(1);
  }
}

void TvxrWSConnection::DoFlushWriteQueues()
{
  QueueLists* queues = Queues(false);
  if (!queues) return;
  for (TvxrQueueList& queue : *queues) {
    // Enabled is checked before each list, so if it turns off the remaining lists stay queued.
    if (!Enabled) return;
    std::vector<std::shared_ptr<TvxrQueueObject>> moved;
    {
      TvxrListLock lock(queue);
      // Items are swapped out under the list lock and written without it; messages queued during
      // the flush wait for the next one.
      moved.swap(lock.Items);
    }
    for (const std::shared_ptr<TvxrQueueObject>& item : moved) {
      switch (item->OpCode) {
        case opText:
          DoWriteText(item->Text, item->Size, item->Streaming);
          break;
        case opBinary:
          // A binary item without a stream is skipped.
          if (item->Stream) DoWriteBinary(*item->Stream, item->Size, item->Streaming);
          break;
        case opPing:
          DoPing(item->Text);
          break;
        default:
          break;
      }
    }
  }
}

void TvxrWSConnection::DoSubscribe(const std::string& aChannels)
{
  TvxrDelimitedStringList channels;
  channels.SetDelimitedText(aChannels);
  for (const std::string& channel : channels) {
    bool added = false;
    // The subscription list is changed inside the section, but the event runs after leaving it, so
    // a handler can subscribe or unsubscribe again.
    DoEnterCS(0);
    // A channel already subscribed is ignored and raises no event.
    if (Subscriptions.IndexOf(channel) < 0) {
      Subscriptions.Add(channel);
      LastSubscription = channel;
      added = true;
    }
    DoLeaveCS(0);
    if (added && OnSubscription) OnSubscription(this, channel);
  }
}

void TvxrWSConnection::DoUnSubscribe(const std::string& aChannels)
{
  TvxrDelimitedStringList channels;
  channels.SetDelimitedText(aChannels);
  for (const std::string& channel : channels) {
    bool removed = false;
    DoEnterCS(0);
    const int index = Subscriptions.IndexOf(channel);
    if (index >= 0) {
      Subscriptions.Delete(index);
      LastUnSubscription = channel;
      removed = true;
    }
    DoLeaveCS(0);
    if (removed && OnUnSubscription) OnUnSubscription(this, channel);
  }
}

bool TvxrWSConnection::Subscribed(const std::string& aChannels)
{
  // An empty channel list counts as subscribed; otherwise one matching channel is enough.
  if (aChannels.empty()) return true;
  TvxrDelimitedStringList channels;
  channels.SetDelimitedText(aChannels);
  std::lock_guard lock(GetLock(0));
  for (const std::string& channel : channels) {
    if (Subscriptions.IndexOf(channel) >= 0) return true;
  }
  return false;
}

void TvxrWSConnection::DoEventMessage(const std::string& aText)
{
  {
    std::lock_guard lock(ReplyMutex_);
    // A waiting WriteAndWaitData gets the first text after its call.
    if (WaitingForText_) {
      Received_ = aText;
      ReceivedReady_ = true;
      WaitingForText_ = false;
    }
  }
  // The handler runs after ReplyMutex_ is released.
  if (OnMessage) OnMessage(this, aText);
}

void TvxrWSConnection::DoEventBinary(rtl::MemoryStream& aStream)
{
  if (OnBinary) OnBinary(this, aStream);
}

void TvxrWSConnection::DoEventFragmented(rtl::MemoryStream& aStream, TOpcode aOpCode,
                                         bool aContinuation)
{
  if (OnFragmented) OnFragmented(this, aStream, aOpCode, aContinuation);
}

std::string TvxrWSConnection::GetPong() const
{
  std::lock_guard lock(ReplyMutex_);
  return Pong_;
}

void TvxrWSConnection::SetPong(const std::string& aText)
{
  std::lock_guard lock(ReplyMutex_);
  Pong_ = aText;
  // The counter lets Ping tell a new reply from an old one with the same text.
  ++PongCount_;
}

void TvxrWSConnection::SetDisconnected(bool value)
{
  // Queued messages are dropped, not flushed, when the connection is first marked disconnected.
  if (!GetDisconnected()) FreeWriteQueues();
  TvxrTCPConnection::SetDisconnected(value);
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent_Base: raising side

TvxrWSComponent_Base::TvxrWSComponent_Base() = default;

TvxrWSComponent_Base::~TvxrWSComponent_Base()
{
  // Nothing is raised or delivered from here on; this level's queued events are dropped.
  MarkDestroying();
  FragmentedList_->DeleteAll(false);
  ErrorList_->DeleteAll(false);
  StoredFragmentedList_->DeleteAll(false);
}

bool TvxrWSComponent_Base::SkipsEventsOf(const TvxrWSConnection& connection) const
{
  return connection.IsInternal;
}

void TvxrWSComponent_Base::DoNotifyConnect(const ConnectionPtr& connection)
{
  // A null connection still reaches the base notification.
  if (connection && !connection->NotifyConnection) return;
  TvxrEventComponentT::DoNotifyConnect(connection);
}

void TvxrWSComponent_Base::DoNotifyDisconnect(const ConnectionPtr& connection)
{
  if (IsDestroying() || !connection) return;
  // Internal connections and those with disconnection notices off are freed at once, without an
  // event.
  if (connection->IsInternal || !connection->NotifyDisconnection) {
    DoFreeConnection(connection);
    return;
  }
  // The close code is read now, so a stored event keeps the code of this disconnect.
  const int32_t code = connection->CloseCode;
  DoRaiseEvent(
      [&] { DoDeliverDisconnect(connection, [&] { DoEventDisconnect(connection, code); }); },
      [&] { DisconnectList_->AddNotifyObject(connection, code); }, [this] { DoAsyncDisconnect(); });
}

void TvxrWSComponent_Base::DoNotifyFragmented(const ConnectionPtr& connection, rtl::Stream& stream,
                                              TOpcode opcode, bool continuation)
{
  if (!RaisesEventsOf(connection)) return;
  DoRaiseEvent(
      [&] {
        // A memory stream is rewound and delivered in place; any other stream is copied into a
        // temporary memory stream first.
        rtl::MemoryStream* memory = dynamic_cast<rtl::MemoryStream*>(&stream);
        if (memory != nullptr) {
          memory->SetPosition(0);
          DoEventFragmented(connection, *memory, opcode, continuation);
        } else {
          rtl::MemoryStream copy;
          copy.CopyFrom(stream, 0);
          copy.SetPosition(0);
          DoEventFragmented(connection, copy, opcode, continuation);
        }
      },
      [&] {
        FragmentedList_->AddNotifyObject(connection, stream, opcode, continuation,
                                         RaisingMessageHold());
      },
      [this] { DoAsyncFragmented(); });
}

void TvxrWSComponent_Base::DoNotifyError(const ConnectionPtr& connection)
{
  if (!RaisesEventsOf(connection)) return;
  std::string text;
  {
    // The error text is copied under its lock, so later errors cannot change the text of this
    // event.
    const std::lock_guard lock(connection->MsgErrorLock);
    text = connection->MsgError;
  }
  DoRaiseEvent([&] { DoEventError(connection, text); },
               [&] { ErrorList_->AddNotifyObject(connection, text); }, [this] { DoAsyncError(); });
}

void TvxrWSComponent_Base::DoError(const ConnectionPtr& connection, const std::string& text)
{
  if (IsDestroying()) return;
  ReportThenDisconnect(connection, [&] {
    // Without an OnError handler the text is not even stored on the connection.
    if (!OnError) return;
    if (connection) {
      {
        const std::lock_guard lock(connection->MsgErrorLock);
        connection->MsgError = text;
      }
      DoNotifyError(connection);
    } else {
      // With no connection the handler is called directly, without DoRaiseEvent.
      OnError(nullptr, text);
    }
  });
}

void TvxrWSComponent_Base::DoException(const ConnectionPtr& connection, const std::string& text,
                                       const Exception* exception)
{
  if (IsDestroying()) return;
  TvxrEventComponentT::DoException(connection, text, exception);
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent_Base: delivering side

void TvxrWSComponent_Base::DoEventDisconnect(const ConnectionPtr& connection, int32_t code)
{
  if (OnDisconnect) OnDisconnect(connection.get(), code);
}

void TvxrWSComponent_Base::DoEventFragmented(const ConnectionPtr& connection,
                                             rtl::MemoryStream& data, TOpcode opcode,
                                             bool continuation)
{
  if (!OnFragmented) return;
  // While message queuing is on, fragments are held back for DoQueueMoreMessages instead of going
  // to the handler.
  if (GetQueueMessages()) {
    StoredFragmentedList_->AddNotifyObject(connection, data, opcode, continuation);
    return;
  }
  data.SetPosition(0);
  OnFragmented(connection.get(), data, opcode, continuation);
}

void TvxrWSComponent_Base::DoEventError(const ConnectionPtr& connection, const std::string& text)
{
  if (OnError) OnError(connection.get(), text);
}

// ---------------------------------------------------------------------------------------------
// TvxrWSComponent_Base: drains and held-back fragments

void TvxrWSComponent_Base::DoAsyncDisconnect()
{
  DoDrainDisconnects(
      [&](TvxrWSNotifyObject& item) { DoEventDisconnect(item.Connection, item.Int); });
}

void TvxrWSComponent_Base::DoAsyncFragmented()
{
  DoDrainEvents(FragmentedList_, [&](TvxrWSNotifyObject& item) {
    // The stored item keeps the opcode in Int and the continuation flag as "1" in Text1.
    DoEventFragmented(item.Connection, item.GetStream(), static_cast<TOpcode>(item.Int),
                      item.Text1 == "1");
  });
}

void TvxrWSComponent_Base::DoAsyncError()
{
  DoDrainEvents(ErrorList_,
                [&](TvxrWSNotifyObject& item) { DoEventError(item.Connection, item.Text); });
}

void TvxrWSComponent_Base::DoQueueMoreMessages(const std::function<bool()>& live)
{
  // Held-back fragments go through DoEventFragmented again, so with message queuing still on they
  // are stored once more.
  DrainNotifyList(StoredFragmentedList_, live, false, [&](TvxrWSNotifyObject& item) {
    DoEventFragmented(item.Connection, item.GetStream(), static_cast<TOpcode>(item.Int),
                      item.Text1 == "1");
  });
}

void TvxrWSComponent_Base::DoQueueClear()
{
  // The base clears its own queues first; then this level's held-back fragments are dropped.
  TvxrEventComponentT::DoQueueClear();
  StoredFragmentedList_->DeleteAll(false);
}

}  // namespace ferrowire
