#pragma once
// The TCP level of the connection and component chains: a connection that carries a byte
// stream, the queued-event machinery (notification objects in a locked list per event kind,
// drained on the main thread) and the plain-TCP event component, plus the TCP-level option
// classes.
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
// queued events are dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lib/foundation/vxrSocket_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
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

  void AddTCPEndOfFrame(uint8_t value) { TCPEndOfFrame.push_back(value); }
  void ClearTCPEndOfFrame() { TCPEndOfFrame.clear(); }

  std::string MsgReceived;
  rtl::MemoryStream MsgBinaryReceived;
  std::string MsgException;
  std::atomic<bool> MustDisconnect{false};
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer = eofScanNone;
  // The end-of-message byte sequence of raw TCP transports, built one byte at a time.
  TBytes TCPEndOfFrame;
};

class TvxrTCPConnection : public TvxrTCPConnection_Base {};

// ---------------------------------------------------------------------------------------------
// Queued events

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

  // A copy of the stream, the opcode's ordinal in Int and the flag in Text1 ("1" or "0").
  void AddNotifyObject(std::shared_ptr<C> connection, rtl::Stream& stream, TOpcode opcode,
                       bool flag)
  {
    ObjectPtr item = Make(std::move(connection));
    CopyStream(stream, item->GetStream());
    item->Int = static_cast<int32_t>(opcode);
    item->Text1 = flag ? "1" : "0";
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

  bool Draining = false;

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

// Delivers every item of list on the calling thread, oldest first, with the list's lock held,
// through deliver(item). Returns at once when a drain of the same list is already running on
// this thread (that drain delivers what was added). Each item is out of the list before deliver
// runs. live() is asked after every item: once it is false (the owner was destroyed by a
// handler) the drain stops touching the owner, puts back what it had not delivered and empties
// the list (freeing waiting connections when freeConnections). If deliver raises, the items not
// yet delivered go back to the front of the list and wait for the next drain.
template <class List, class Live, class Deliver>
void DrainNotifyList(std::shared_ptr<List> list, Live&& live, bool freeConnections,
                     Deliver&& deliver)
{
  if (!list) return;
  TvxrListLock lock(*list);
  if (list->Draining) return;
  list->Draining = true;
  std::vector<typename List::Item> batch;
  size_t next = 0;
  bool alive = true;
  auto finish = [&] {
    if (next < batch.size()) {
      lock.Items.insert(lock.Items.begin(), std::make_move_iterator(batch.begin() + next),
                        std::make_move_iterator(batch.end()));
    }
    list->Draining = false;
    if (!alive) list->DeleteAll(freeConnections);
  };
  try {
    while (alive && !lock.Items.empty()) {
      batch.clear();
      next = 0;
      batch.swap(lock.Items);
      while (next < batch.size()) {
        typename List::Item item = std::move(batch[next++]);
        deliver(*item);
        alive = live();
        if (!alive) break;
      }
    }
  } catch (...) {
    alive = live();
    finish();
    throw;
  }
  finish();
}

using TvxrTCPNotifyObject = TvxrNotifyObjectT<TvxrTCPConnection>;
using TvxrTCPObjectList = TvxrObjectListT<TvxrTCPConnection>;

// ---------------------------------------------------------------------------------------------
// Components

// The common root of the plain-TCP and WebSocket component chains.
class TvxrTCPComponent_Base : public TvxrSocketComponent_Base {};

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
class TvxrTCPComponent : public TvxrTCPComponent_Base {
 public:
  using ConnectionPtr = std::shared_ptr<TvxrTCPConnection>;

  TvxrTCPComponent();
  ~TvxrTCPComponent() override;

  TvxrTCPConnectEvent OnConnect;
  TvxrTCPDisconnectEvent OnDisconnect;
  TvxrTCPMessageEvent OnMessage;
  TvxrTCPBinaryEvent OnBinary;
  TvxrTCPExceptionEvent OnException;

  // While true, message and binary events are held back; setting it false delivers the held
  // texts, oldest first, then the held binaries.
  bool GetQueueMessages() const { return QueueMessages_.load(); }
  virtual void SetQueueMessages(bool value);
  // Drops the held-back messages without delivering them.
  void QueueClear() { DoQueueClear(); }

  // Raising side, any thread. Each does nothing while the component is being destroyed or for
  // a null connection.
  virtual void DoNotifyConnect(const ConnectionPtr& connection);
  virtual void DoNotifyDisconnect(const ConnectionPtr& connection);
  // The text is the connection's MsgReceived.
  virtual void DoNotifyMessage(const ConnectionPtr& connection);
  // The data is the connection's MsgBinaryReceived.
  virtual void DoNotifyBinary(const ConnectionPtr& connection);
  // The text is the connection's MsgException, the exception its RawException.
  virtual void DoNotifyException(const ConnectionPtr& connection);
  // An exception that has no connection.
  virtual void DoNotifyException(const std::string& text, const Exception* exception);
  // The transports' error path: reports the exception (when OnException is assigned) and then
  // calls the connection's DoErrorDisconnect. Never raises.
  virtual void DoException(const ConnectionPtr& connection, const std::string& text,
                           const Exception* exception);

 protected:
  // Delivering side, always the component's own methods.
  virtual void DoEventConnect(const ConnectionPtr& connection);
  virtual void DoEventDisconnect(const ConnectionPtr& connection);
  virtual void DoEventMessage(const ConnectionPtr& connection, const std::string& text);
  virtual void DoEventBinary(const ConnectionPtr& connection, rtl::MemoryStream& data);
  // An exception with an empty message gets text as its message; without an exception a
  // temporary Exception carrying text is passed.
  virtual void DoEventException(const ConnectionPtr& connection, const std::string& text,
                                Exception* exception);
  virtual void DoQueueMessages();
  virtual void DoQueueClear();

  // The drains, run on the main thread.
  void DoAsyncConnect();
  void DoAsyncDisconnect();
  void DoAsyncMessage();
  void DoAsyncBinary();
  void DoAsyncException();

 private:
  // DoFreeConnection after a disconnect event, swallowing what it raises.
  void FreeAfterDisconnect(const ConnectionPtr& connection) noexcept;

  // Held by shared pointers so that a drain keeps its list while a handler destroys the
  // component.
  std::shared_ptr<TvxrTCPObjectList> ConnectList_ = std::make_shared<TvxrTCPObjectList>();
  std::shared_ptr<TvxrTCPObjectList> DisconnectList_ = std::make_shared<TvxrTCPObjectList>();
  std::shared_ptr<TvxrTCPObjectList> MessageList_ = std::make_shared<TvxrTCPObjectList>();
  std::shared_ptr<TvxrTCPObjectList> BinaryList_ = std::make_shared<TvxrTCPObjectList>();
  std::shared_ptr<TvxrTCPObjectList> ExceptionList_ = std::make_shared<TvxrTCPObjectList>();
  std::shared_ptr<TvxrTCPObjectList> StoredTextList_ = std::make_shared<TvxrTCPObjectList>();
  std::shared_ptr<TvxrTCPObjectList> StoredBinaryList_ = std::make_shared<TvxrTCPObjectList>();
  std::atomic<bool> QueueMessages_{false};
  std::atomic<bool> QueueProcessing_{false};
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
class TvxrTCPTLS_Options : public TvxrSocketTLS_Options {};

}  // namespace ferrowire
