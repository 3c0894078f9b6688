#pragma once
// The TCP level of the connection and component chains: a connection that carries a byte
// stream, the queued-event machinery (notification objects in a locked list per event kind,
// drained on the main thread), the event core that the plain-TCP and WebSocket components
// share, and the plain-TCP event component, plus the TCP-level option classes.
//
// Event delivery by NotifyEvents:
//  - neNoSync: the handler runs at once on the raising thread;
//  - neAsynchronous: the event's data is copied into a notification object, appended to the
//    kind's list, and the kind's drain is posted to the main thread;
//  - neSynchronous: the same, but the raising thread waits until the drain has run.
// A drain delivers every item of its kind, oldest first, holding the list's lock. It takes each
// item out of the list before calling the handler, so a handler that raises, destroys the
// component, or raises another event of the same kind never meets a freed item and never gets
// an item twice. Events of one kind keep their order; a later event of one kind can overtake an
// earlier one of another kind. A component being destroyed raises and delivers nothing; its
// queued events are dropped. An event queued while a received message is being raised keeps
// the message's share of the input budget (RaisingMessageHold), with its copy of the message
// counted in it, until it is delivered or dropped.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/foundation/vxrSocket_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Connections

// A connection that carries a stream of bytes. The transport sets MsgReceived,
// MsgBinaryReceived or MsgException on its own thread just before it raises the event that
// reports it; the event takes a copy.
class TvxrTCPConnection_Base : public TvxrSocketConnection {
 public:
  // Called after an error or exception of the connection has been reported; the transport
  // layer drops the peer here.
  virtual void DoErrorDisconnect() {}

  // Raises the binary event of aStream's bytes through MsgBinaryReceived without a copy: they
  // are MsgBinaryReceived (from position 0) while raise runs, a queued event taking its copy
  // then, and go back to aStream after it, also when it raises, so that the reader that lent
  // them keeps its buffer for the next message. aStream may be MsgBinaryReceived itself.
  template <class Raise>
  void RaiseBinary(rtl::MemoryStream& aStream, Raise&& raise)
  {
    if (&aStream == &MsgBinaryReceived) {
      MsgBinaryReceived.SetPosition(0);
      raise();
      return;
    }
    struct GiveBack {
      rtl::MemoryStream& Lent;
      rtl::MemoryStream& Owner;
      ~GiveBack() { Owner = rtl::MemoryStream(Lent.TakeBytes()); }
    } giveBack{MsgBinaryReceived, aStream};
    MsgBinaryReceived = rtl::MemoryStream(aStream.TakeBytes());
    raise();
  }

  void AddTCPEndOfFrame(uint8_t value) { TCPEndOfFrame.push_back(value); }
  void ClearTCPEndOfFrame() { TCPEndOfFrame.clear(); }

  std::string MsgReceived;
  rtl::MemoryStream MsgBinaryReceived;
  // Held while a text is set as MsgReceived and its event raised, and while a large one is
  // given up after its event: a long-polling post raises the event of the connection it names
  // on the post's own thread, beside the connection's thread and other posts. Recursive: a
  // handler may deliver to the connection again.
  std::recursive_mutex MessageLock;
  std::string MsgException;
  std::atomic<bool> MustDisconnect{false};
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer = eofScanNone;
  // The end-of-message byte sequence of raw TCP transports, built one byte at a time.
  TBytes TCPEndOfFrame;
};

class TvxrTCPConnection : public TvxrTCPConnection_Base {};

// ---------------------------------------------------------------------------------------------
// Queued events

// What a received message holds of its connection's input budget while it is raised.
class TvxrMessageHold {
 public:
  virtual ~TvxrMessageHold() = default;
  // A queued event made a copy of the message, aBytes long: held too, as long as this is.
  virtual void Copied(int64_t aBytes) = 0;
};

// What the received message that the calling thread is raising holds of its connection's input
// budget (null while none is raised): the reader sets it around the raise, and a notification
// object made meanwhile keeps it, with its copy counted in it, so the message stays charged
// until its event is delivered.
std::shared_ptr<TvxrMessageHold>& RaisingMessageHold();

// One queued event: the connection (held, so it outlives the wait), and copies of the event's
// data. It owns its stream and its exception copy; it never frees its connection.
template <class C>
class TvxrNotifyObjectT {
 public:
  // The item's copy of a binary message, made on first use.
  rtl::MemoryStream& GetStream()
  {
    if (!Stream_) Stream_ = std::make_unique<rtl::MemoryStream>();
    return *Stream_;
  }

  std::shared_ptr<C> Connection;  // null for an exception without connection
  int32_t Int = 0;
  std::unique_ptr<Exception> RawException;
  std::string Text;
  std::string Text1;
  // The raised message's share of the input budget, let go with the item.
  std::shared_ptr<void> Hold;

 private:
  std::unique_ptr<rtl::MemoryStream> Stream_;
};

// A locked list of notification objects that owns them. Draining is set while a drain of the
// list runs (touched only under the list's lock).
template <class C>
class TvxrObjectListT : public TvxrThreadList<std::shared_ptr<TvxrNotifyObjectT<C>>> {
 public:
  using Object = TvxrNotifyObjectT<C>;
  using ObjectPtr = std::shared_ptr<Object>;

  TvxrObjectListT() { this->Duplicates = dupAccept; }  // every item is new: no search on Add
  ~TvxrObjectListT() override { DeleteAll(false); }

  void AddNotifyObject(std::shared_ptr<C> connection) { Append(Make(std::move(connection))); }

  void AddNotifyObject(std::shared_ptr<C> connection, std::string text)
  {
    ObjectPtr item = Make(std::move(connection));
    item->Text = std::move(text);
    Append(std::move(item));
  }

  void AddNotifyObject(std::shared_ptr<C> connection, std::string text, std::string text1)
  {
    ObjectPtr item = Make(std::move(connection));
    item->Text = std::move(text);
    item->Text1 = std::move(text1);
    Append(std::move(item));
  }

  void AddNotifyObject(std::shared_ptr<C> connection, int32_t value)
  {
    ObjectPtr item = Make(std::move(connection));
    item->Int = value;
    Append(std::move(item));
  }

  // A copy of the stream's whole content; the stream's position is kept.
  void AddNotifyObject(std::shared_ptr<C> connection, rtl::Stream& stream)
  {
    ObjectPtr item = Make(std::move(connection));
    CopyStream(stream, item->GetStream());
    Append(std::move(item));
  }

  // A received message's event: as above, and the item keeps hold (RaisingMessageHold), which
  // counts the item's copy.
  void AddNotifyObject(std::shared_ptr<C> connection, std::string text,
                       std::shared_ptr<TvxrMessageHold> hold)
  {
    ObjectPtr item = Make(std::move(connection));
    item->Text = std::move(text);
    if (hold) hold->Copied(static_cast<int64_t>(item->Text.size()));
    item->Hold = std::move(hold);
    Append(std::move(item));
  }
  void AddNotifyObject(std::shared_ptr<C> connection, rtl::Stream& stream,
                       std::shared_ptr<TvxrMessageHold> hold)
  {
    ObjectPtr item = Make(std::move(connection));
    CopyStream(stream, item->GetStream());
    if (hold) hold->Copied(item->GetStream().Size());
    item->Hold = std::move(hold);
    Append(std::move(item));
  }

  // A copy of the stream, the opcode's ordinal in Int and the flag in Text1 ("1" or "0"); the
  // item keeps hold.
  void AddNotifyObject(std::shared_ptr<C> connection, rtl::Stream& stream, TOpcode opcode,
                       bool flag, std::shared_ptr<TvxrMessageHold> hold = nullptr)
  {
    ObjectPtr item = Make(std::move(connection));
    CopyStream(stream, item->GetStream());
    if (hold) hold->Copied(item->GetStream().Size());
    item->Int = static_cast<int32_t>(opcode);
    item->Text1 = flag ? "1" : "0";
    item->Hold = std::move(hold);
    Append(std::move(item));
  }

  // A copy of the text and a copy of the exception (same class, same message); exception may
  // be null.
  void AddNotifyObject(std::shared_ptr<C> connection, std::string text, const Exception* exception)
  {
    ObjectPtr item = Make(std::move(connection));
    item->Text = std::move(text);
    if (exception != nullptr) item->RawException = exception->Clone();
    Append(std::move(item));
  }

  // Empties the list. With freeConnection, first frees each item's connection that is not yet
  // Freed (sets the flag; the item lets go of it).
  void DeleteAll(bool freeConnection) noexcept
  {
    std::vector<ObjectPtr> dropped;
    {
      TvxrListLock lock(*this);
      dropped.swap(lock.Items);
      if (freeConnection) {
        for (ObjectPtr& item : dropped) {
          if (item->Connection && !item->Connection->Freed) item->Connection->Freed = true;
        }
      }
    }
  }

  bool Draining FERROWIRE_GUARDED_BY(this->Lock) = false;

 private:
  static ObjectPtr Make(std::shared_ptr<C> connection)
  {
    ObjectPtr item = std::make_shared<Object>();
    item->Connection = std::move(connection);
    return item;
  }

  static void CopyStream(rtl::Stream& source, rtl::MemoryStream& target)
  {
    const int64_t position = source.Position();
    target.CopyFrom(source, 0);
    source.SetPosition(position);
    target.SetPosition(0);
  }

  void Append(ObjectPtr item)
  {
    TvxrListLock lock(*this);
    lock.Items.push_back(std::move(item));
  }
};

// Delivers every item of list on the calling thread, oldest first, through deliver(item).
// The list's lock is held only to take the waiting items out and to look for more, never while
// deliver runs: threads adding to the list do not wait for the handlers. Returns at once when a
// drain of the same list is already running (that drain delivers what was added). Each item is
// out of the list before deliver runs. live() is asked after every item: once it is false (the
// owner was destroyed by a handler) the drain stops touching the owner, puts back what it had
// not delivered and empties the list (freeing waiting connections when freeConnections). If
// deliver raises, the items not yet delivered go back to the front of the list and wait for the
// next drain.
template <class List, class Live, class Deliver>
void DrainNotifyList(std::shared_ptr<List> list, Live&& live, bool freeConnections,
                     Deliver&& deliver)
{
  if (!list) return;
  std::vector<typename List::Item> batch;
  {
    TvxrListLock lock(*list);
    if (list->Draining) return;
    list->Draining = true;
    batch.swap(lock.Items);
  }
  size_t next = 0;
  bool alive = true;
  std::exception_ptr failure;
  for (;;) {
    try {
      while (next < batch.size()) {
        typename List::Item item = std::move(batch[next++]);
        deliver(*item);
        alive = live();
        if (!alive) break;
      }
    } catch (...) {
      alive = live();
      failure = std::current_exception();
    }
    TvxrListLock lock(*list);
    if (alive && !failure && !lock.Items.empty()) {
      batch.clear();
      next = 0;
      batch.swap(lock.Items);
      continue;
    }
    if (next < batch.size()) {
      lock.Items.insert(lock.Items.begin(), std::make_move_iterator(batch.begin() + next),
                        std::make_move_iterator(batch.end()));
    }
    list->Draining = false;
    if (!alive) list->DeleteAll(freeConnections);
    break;
  }
  if (failure) std::rethrow_exception(failure);
}

using TvxrTCPNotifyObject = TvxrNotifyObjectT<TvxrTCPConnection>;
using TvxrTCPObjectList = TvxrObjectListT<TvxrTCPConnection>;

// ---------------------------------------------------------------------------------------------
// Components

// The common root of the plain-TCP and WebSocket component chains.
class TvxrTCPComponent_Base : public TvxrSocketComponent_Base {};

// What the plain-TCP and WebSocket components share of their event delivery, for connections
// of class C: the connect, message, binary and exception events, raised and delivered by
// NotifyEvents as described above, the held-back messages, and the freeing of a connection
// after its disconnect event. Each component raises and delivers its disconnect event (and
// any kinds of its own) itself, through DoRaiseEvent, DoDeliverDisconnect and
// DoDrainDisconnects.
template <class C>
class TvxrEventComponentT : public TvxrTCPComponent_Base {
 public:
  using ConnectionPtr = std::shared_ptr<C>;
  using NotifyObject = TvxrNotifyObjectT<C>;
  using ObjectList = TvxrObjectListT<C>;

  ~TvxrEventComponentT() override
  {
    // Nothing is raised or delivered from here on; queued drains are dropped. Connections that
    // still wait for their disconnect event are freed; every other queued event is dropped.
    MarkDestroying();
    ConnectList_->DeleteAll(false);
    DisconnectList_->DeleteAll(true);
    for (auto* list :
         {&MessageList_, &BinaryList_, &ExceptionList_, &StoredTextList_, &StoredBinaryList_}) {
      (*list)->DeleteAll(false);
    }
  }

  std::function<void(C* connection)> OnConnect;
  std::function<void(C* connection, const std::string& text)> OnMessage;
  std::function<void(C* connection, rtl::MemoryStream& data)> OnBinary;
  // connection is null for an exception without connection.
  std::function<void(C* connection, const Exception& e)> OnException;

  // While true, message and binary events (and a component's own message kinds) are held
  // back; setting it false delivers the held texts, oldest first, then the held binaries, then
  // the component's own kinds.
  bool GetQueueMessages() const { return QueueMessages_.load(); }
  virtual void SetQueueMessages(bool value)
  {
    if (QueueProcessing_) return;
    QueueMessages_ = value;
    if (!value) DoQueueMessages();
  }
  // Drops the held-back messages without delivering them.
  void QueueClear() { DoQueueClear(); }

  // Raising side, any thread. Each does nothing while the component is being destroyed or for
  // a null connection.
  virtual void DoNotifyConnect(const ConnectionPtr& connection)
  {
    if (!RaisesEventsOf(connection)) return;
    DoRaiseEvent([&] { DoEventConnect(connection); },
                 [&] { ConnectList_->AddNotifyObject(connection); }, [this] { DoAsyncConnect(); });
  }
  // The text is the connection's MsgReceived.
  virtual void DoNotifyMessage(const ConnectionPtr& connection)
  {
    if (!RaisesEventsOf(connection)) return;
    DoRaiseEvent([&] { DoEventMessage(connection, connection->MsgReceived); },
                 [&] {
                   MessageList_->AddNotifyObject(connection, connection->MsgReceived,
                                                 RaisingMessageHold());
                 },
                 [this] { DoAsyncMessage(); });
  }
  // The data is the whole of the connection's MsgBinaryReceived.
  virtual void DoNotifyBinary(const ConnectionPtr& connection)
  {
    if (!RaisesEventsOf(connection)) return;
    DoRaiseEvent([&] { DoEventBinary(connection, connection->MsgBinaryReceived); },
                 [&] {
                   BinaryList_->AddNotifyObject(connection, connection->MsgBinaryReceived,
                                                RaisingMessageHold());
                 },
                 [this] { DoAsyncBinary(); });
  }
  // The text is the connection's MsgException, the exception its RawException.
  virtual void DoNotifyException(const ConnectionPtr& connection)
  {
    if (!RaisesEventsOf(connection)) return;
    DoRaiseEvent(
        [&] {
          // A copy the event may change (an empty message becomes the text).
          std::unique_ptr<Exception> copy =
              connection->RawException ? connection->RawException->Clone() : nullptr;
          DoEventException(connection, connection->MsgException, copy.get());
        },
        [&] {
          ExceptionList_->AddNotifyObject(connection, connection->MsgException,
                                          connection->RawException.get());
        },
        [this] { DoAsyncException(); });
  }
  // An exception that has no connection.
  virtual void DoNotifyException(const std::string& text, const Exception* exception)
  {
    if (IsDestroying()) return;
    DoRaiseEvent(
        [&] {
          std::unique_ptr<Exception> copy = exception ? exception->Clone() : nullptr;
          DoEventException(nullptr, text, copy.get());
        },
        [&] { ExceptionList_->AddNotifyObject(nullptr, text, exception); },
        [this] { DoAsyncException(); });
  }
  // The transports' error path: reports the exception (when OnException is assigned) and then
  // calls the connection's DoErrorDisconnect. Never raises.
  virtual void DoException(const ConnectionPtr& connection, const std::string& text,
                           const Exception* exception)
  {
    ReportThenDisconnect(connection, [&] {
      if (!OnException) return;
      if (connection) {
        connection->MsgException = text;
        connection->RawException =
            exception ? std::shared_ptr<const Exception>(exception->Clone()) : nullptr;
        DoNotifyException(connection);
      } else {
        DoNotifyException(text, exception);
      }
    });
  }
  // Runs f; what it raises becomes the exception event of connection (DoException; a null
  // connection: an exception without connection). connection is read after f has run.
  template <class F>
  void GuardedException(const ConnectionPtr& connection, F&& f)
  {
    rtl::Guarded(f, [&](const Exception& e) { DoException(connection, e.Message, &e); });
  }

 protected:
  // Delivering side, always the component's own methods.
  virtual void DoEventConnect(const ConnectionPtr& connection)
  {
    if (OnConnect) OnConnect(connection.get());
  }
  virtual void DoEventMessage(const ConnectionPtr& connection, const std::string& text)
  {
    if (!OnMessage) return;
    if (QueueMessages_) {
      StoredTextList_->AddNotifyObject(connection, text);
      return;
    }
    OnMessage(connection.get(), text);
  }
  virtual void DoEventBinary(const ConnectionPtr& connection, rtl::MemoryStream& data)
  {
    if (!OnBinary) return;
    if (QueueMessages_) {
      StoredBinaryList_->AddNotifyObject(connection, data);
      return;
    }
    data.SetPosition(0);
    OnBinary(connection.get(), data);
  }
  // An exception with an empty message gets text as its message; without an exception a
  // temporary Exception carrying text is passed.
  virtual void DoEventException(const ConnectionPtr& connection, const std::string& text,
                                Exception* exception)
  {
    if (!OnException) return;
    if (exception != nullptr) {
      if (exception->Message.empty()) exception->Message = text;
      OnException(connection.get(), *exception);
    } else {
      const Exception temporary(text);
      OnException(connection.get(), temporary);
    }
  }
  // Delivers the held-back messages: the texts, then the binaries, then the component's own
  // kinds (DoQueueMoreMessages), each while the component lives.
  virtual void DoQueueMessages()
  {
    if (IsDestroying()) return;
    const AliveToken alive = GetAliveToken();
    const std::function<bool()> live = [&] { return IsLive(alive, this); };
    QueueProcessing_ = true;
    try {
      DrainNotifyList(StoredTextList_, live, false,
                      [&](NotifyObject& item) { DoEventMessage(item.Connection, item.Text); });
      if (live()) {
        DrainNotifyList(StoredBinaryList_, live, false, [&](NotifyObject& item) {
          DoEventBinary(item.Connection, item.GetStream());
        });
      }
      if (live()) DoQueueMoreMessages(live);
    } catch (...) {
      if (alive->load()) QueueProcessing_ = false;
      throw;
    }
    if (alive->load()) QueueProcessing_ = false;
  }
  // The held-back kinds of a component's own, delivered after the binaries; live() tells
  // whether the component still lives. None here.
  virtual void DoQueueMoreMessages(const std::function<bool()>& live) { (void)live; }
  virtual void DoQueueClear()
  {
    StoredTextList_->DeleteAll(false);
    StoredBinaryList_->DeleteAll(false);
  }

  // The drains, run on the main thread.
  void DoAsyncConnect()
  {
    DoDrainEvents(ConnectList_, [&](NotifyObject& item) { DoEventConnect(item.Connection); });
  }
  void DoAsyncMessage()
  {
    DoEventBatch([&] {
      DoDrainEvents(MessageList_,
                    [&](NotifyObject& item) { DoEventMessage(item.Connection, item.Text); });
    });
  }
  void DoAsyncBinary()
  {
    DoDrainEvents(BinaryList_,
                  [&](NotifyObject& item) { DoEventBinary(item.Connection, item.GetStream()); });
  }
  void DoAsyncException()
  {
    DoDrainEvents(ExceptionList_, [&](NotifyObject& item) {
      DoEventException(item.Connection, item.Text, item.RawException.get());
    });
  }
  // The exception events waiting for the main thread, taken now on the calling thread by
  // deliver(item), for a caller that must have them delivered before it goes on.
  template <class Deliver>
  void DoDrainExceptions(Deliver&& deliver)
  {
    DoDrainEvents(ExceptionList_, deliver);
  }

  // Run around a drain of message events, on its thread: Begin before the first delivery, End
  // after the last (also when a handler raised, not once a handler destroyed the component).
  // A component may hold back work its handlers cause until the batch ends. Nothing here.
  virtual void DoBeginEventBatch() {}
  virtual void DoEndEventBatch() {}
  template <class Drain>
  void DoEventBatch(Drain&& drain)
  {
    if (IsDestroying()) return;
    const AliveToken alive = GetAliveToken();
    DoBeginEventBatch();
    try {
      drain();
    } catch (...) {
      if (IsLive(alive, this)) DoEndEventBatch();
      throw;
    }
    if (IsLive(alive, this)) DoEndEventBatch();
  }

  // True for a connection whose events this component does not raise. None here.
  virtual bool SkipsEventsOf(const C& connection) const
  {
    (void)connection;
    return false;
  }
  // False while the component is being destroyed, for a null connection and for one whose
  // events are skipped.
  bool RaisesEventsOf(const ConnectionPtr& connection) const
  {
    return !IsDestroying() && connection && !SkipsEventsOf(*connection);
  }

  // Raises one event by NotifyEvents: under neNoSync deliver() runs at once on the raising
  // thread; otherwise queue() appends the event's copy to its kind's list and drain is handed
  // to the main thread.
  template <class Deliver, class Queue>
  void DoRaiseEvent(Deliver&& deliver, Queue&& queue, std::function<void()> drain)
  {
    const TwsNotifyEvent mode = GetNotifyEvents();
    if (mode == neNoSync) {
      deliver();
      return;
    }
    queue();
    DoDrainOnMainThread(mode, std::move(drain));
  }

  // The drain of one kind's list (DrainNotifyList while the component lives).
  template <class Deliver>
  void DoDrainEvents(const std::shared_ptr<ObjectList>& list, Deliver&& deliver)
  {
    if (IsDestroying()) return;
    const AliveToken alive = GetAliveToken();
    DrainNotifyList(
        list, [&] { return IsLive(alive, this); }, false, deliver);
  }

  // Runs deliver, the disconnect event of connection raised under neNoSync, and then frees the
  // connection, also when deliver raised; nothing once a handler destroyed the component.
  template <class Deliver>
  void DoDeliverDisconnect(const ConnectionPtr& connection, Deliver&& deliver)
  {
    DeliverThenRelease(connection, GetAliveToken(), false, deliver);
  }

  // The drain of the disconnect list: each connection is freed once deliver(item) has run,
  // also when it raised, and marked freed when a handler destroyed the component.
  template <class Deliver>
  void DoDrainDisconnects(Deliver&& deliver)
  {
    if (IsDestroying()) return;
    const AliveToken alive = GetAliveToken();
    DrainNotifyList(
        DisconnectList_, [&] { return IsLive(alive, this); }, true,
        [&](NotifyObject& item) {
          DeliverThenRelease(item.Connection, alive, true, [&] { deliver(item); });
        });
  }

  // Runs report, then drops the peer (the connection's DoErrorDisconnect); swallows what
  // either raises.
  template <class Report>
  static void ReportThenDisconnect(const ConnectionPtr& connection, Report&& report) noexcept
  {
    try {
      report();
    } catch (...) {
    }
    if (connection) {
      try {
        connection->DoErrorDisconnect();
      } catch (...) {
      }
    }
  }

  // Held by shared pointers so that a drain keeps its list while a handler destroys the
  // component.
  std::shared_ptr<ObjectList> DisconnectList_ = std::make_shared<ObjectList>();

 private:
  // DoFreeConnection after a disconnect event, swallowing what it raises.
  void FreeAfterDisconnect(const ConnectionPtr& connection) noexcept
  {
    if (!connection || connection->Freed) return;
    try {
      DoFreeConnection(connection);
    } catch (...) {
    }
  }

  template <class Deliver>
  void DeliverThenRelease(const ConnectionPtr& connection, const AliveToken& alive, bool markFreed,
                          Deliver&& deliver)
  {
    auto release = [&] {
      if (IsLive(alive, this)) {
        FreeAfterDisconnect(connection);
      } else if (markFreed && connection) {
        connection->Freed = true;
      }
    };
    try {
      deliver();
    } catch (...) {
      release();
      throw;
    }
    release();
  }

  std::shared_ptr<ObjectList> ConnectList_ = std::make_shared<ObjectList>();
  std::shared_ptr<ObjectList> MessageList_ = std::make_shared<ObjectList>();
  std::shared_ptr<ObjectList> BinaryList_ = std::make_shared<ObjectList>();
  std::shared_ptr<ObjectList> ExceptionList_ = std::make_shared<ObjectList>();
  std::shared_ptr<ObjectList> StoredTextList_ = std::make_shared<ObjectList>();
  std::shared_ptr<ObjectList> StoredBinaryList_ = std::make_shared<ObjectList>();
  std::atomic<bool> QueueMessages_{false};
  std::atomic<bool> QueueProcessing_{false};
};

using TvxrTCPConnectEvent = std::function<void(TvxrTCPConnection* connection)>;
using TvxrTCPDisconnectEvent = std::function<void(TvxrTCPConnection* connection)>;
using TvxrTCPMessageEvent =
    std::function<void(TvxrTCPConnection* connection, const std::string& text)>;
using TvxrTCPBinaryEvent =
    std::function<void(TvxrTCPConnection* connection, rtl::MemoryStream& data)>;
// connection is null for an exception without connection.
using TvxrTCPExceptionEvent =
    std::function<void(TvxrTCPConnection* connection, const Exception& e)>;

// The plain-TCP event component. Assign the handlers before the transports start raising.
// A connection is freed (DoFreeConnection) after its disconnect event has been delivered.
class TvxrTCPComponent : public TvxrEventComponentT<TvxrTCPConnection> {
 public:
  TvxrTCPComponent();
  ~TvxrTCPComponent() override;

  TvxrTCPDisconnectEvent OnDisconnect;

  virtual void DoNotifyDisconnect(const ConnectionPtr& connection);

 protected:
  virtual void DoEventDisconnect(const ConnectionPtr& connection);

  // The drain of the disconnect events, run on the main thread.
  void DoAsyncDisconnect();
};

// ---------------------------------------------------------------------------------------------
// TCP-level option classes

class TvxrTCPKeepAlive : public TvxrSocketKeepAlive {};
class TvxrTCPLogFile : public TvxrSocketLogFile {};
class TvxrTCPThrottle : public TvxrSocketThrottle {};
class TvxrTCPProxy_Options : public TvxrSocketProxy_Options {};
class TvxrTCPHeartBeat_Options : public TvxrSocketHeartBeat_Options {};

// The same settings as the socket watchdog options, in a class of its own.
class TvxrTCPWatchDog_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t Interval = 60;  // seconds
  int32_t Attempts = 0;   // 0: unlimited
};

class TvxrTCPOpenSSL_Options : public TvxrSocketOpenSSL_Options {};

// Server-side OpenSSL settings: ECDHE restricts the server's TLS context to ECDHE and EDH
// cipher suites.
class TvxrOpenSSLServer_Options : public TvxrTCPOpenSSL_Options {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool ECDHE = false;
};

class TvxrTCPTLS_Options_Base : public TvxrSocketTLS_Options_Base {};
// The TLS settings of the TCP, WebSocket and HTTP clients (and the OAuth token requests, which
// go through the HTTP client). A client verifies its server by default: the chain against the
// system's CA bundle plus RootCertFile, and the server's name (or address) against the
// certificate. VerifyCertificate false switches both off.
class TvxrTCPTLS_Options : public TvxrSocketTLS_Options {
 public:
  TvxrTCPTLS_Options() { VerifyCertificate = true; }
};

}  // namespace ferrowire
