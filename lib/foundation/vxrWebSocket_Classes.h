#pragma once
// The WebSocket level of the class chains:
//  - option classes: traffic log, throttle, proxy, heart-beat, watchdogs (client, server and
//    the server's monitor), client and server TLS settings, write-queue levels;
//  - TvxrWSConnection, the connection object that every WebSocket event carries (negotiated
//    subprotocol and extensions, close code, subscriptions, pings, write queues) with the
//    application's write operations, and TvxrWSConnection_Abstract, the byte-level operations a
//    transport implements;
//  - TvxrWSComponent_Base, the event core of every WebSocket component: it raises the connect,
//    disconnect, message, binary, fragment, error and exception events of a connection on the
//    raising thread, queued to the main thread or synchronised with it (NotifyEvents), with the
//    queued-event machinery of the TCP level;
//  - TvxrWSComponent, what every WebSocket server and client component shares: subprotocol
//    objects and an API object that take the events of their connections, the accepted
//    protocol versions, the heart-beat, heart-beat time-out and watchdog timers, the flush of a
//    connection's write queues and the handshake event handed to the main thread;
//  - the authentication option bases and the bases of subprotocol objects (TvxrWSProtocol) and
//    API objects (TvxrWSAPI, TvxrWSAPI_client);
//  - the two sides of the component: TvxrWSComponent_Server (connection cache, channel index,
//    the freeing of connections once their disconnect event is delivered) and
//    TvxrWSComponent_Client with TvxrWSComponent_WSClient (delayed freeing of the last
//    connection, client API objects, host, port and TLS settings).

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/foundation/vxrSocket_Classes.h"
#include "lib/foundation/vxrTCP_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "lib/foundation/vxrWebSocket_Extensions.h"
#include "platform/net/TcpServer.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/ThreadSafety.h"

namespace ferrowire {

// UnMaskFrames: log WebSocket messages decoded rather than as the bytes on the wire.
class TvxrWSLogFile : public TvxrTCPLogFile {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool UnMaskFrames = true;
};

class TvxrWSThrottle : public TvxrTCPThrottle {};
class TvxrWSProxy_Options : public TvxrTCPProxy_Options {};

// Periodic pings (Interval, seconds) and the time-out for their pongs (Timeout, seconds; 0: none).
class TvxrWSHeartBeat_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t Interval = 300;
  int32_t Timeout = 0;
};

class TvxrWSWatchDog_Options : public TvxrTCPWatchDog_Options {};
class TvxrWSWatchDogClient_Options : public TvxrWSWatchDog_Options {};

// The server watchdog's monitor connection: Timeout in seconds.
class TvxrWSWatchDogMonitorServer_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t Timeout = 10;
};

class TvxrWSWatchDogServer_Options : public TvxrWSWatchDog_Options {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetMonitor(const TvxrWSWatchDogMonitorServer_Options& value) { Monitor.Assign(value); }

  TvxrWSWatchDogMonitorServer_Options Monitor;
};

// The client side's TLS settings.
class TvxrWSTLS_Options : public TvxrTCPTLS_Options {};

// The server side's TLS settings. Port: the listening port served with TLS when the server
// listens on several ports (0: every port).
class TvxrWSSSL_Options : public TvxrTCPTLS_Options_Base {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetOpenSSL_Options(const TvxrOpenSSLServer_Options& value) { OpenSSL_Options.Assign(value); }

  TvxrOpenSSLServer_Options OpenSSL_Options;
  int32_t Port = 0;
};

// ---------------------------------------------------------------------------------------------
// Write queues

// The queueing level of one outgoing kind.
class TvxrWSQueue : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  TwsQueueMsgLevels Level = qmNone;
};

// Which outgoing kinds are queued, and at which level.
class TvxrWSQueueOptions : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetText(const TvxrWSQueue& value) { Text.Assign(value); }
  void SetBinary(const TvxrWSQueue& value) { Binary.Assign(value); }
  void SetPing(const TvxrWSQueue& value) { Ping.Assign(value); }

  TvxrWSQueue Text;
  TvxrWSQueue Binary;
  TvxrWSQueue Ping;
};

class TvxrWSQueueServer_Options : public TvxrWSQueueOptions {};
class TvxrWSQueueClient_Options : public TvxrWSQueueOptions {};

// One queued outgoing message. Stream is the message's own copy of a binary source.
class TvxrQueueObject {
 public:
  TOpcode OpCode = opText;
  std::string Text;
  std::unique_ptr<rtl::MemoryStream> Stream;
  int32_t Size = 0;
  TwsStreaming Streaming = stmNone;
};

// A write queue of one level; it owns its messages.
class TvxrQueueList : public TvxrThreadList<std::shared_ptr<TvxrQueueObject>> {
 public:
  TvxrQueueList() { Duplicates = dupAccept; }
  // Frees and removes every message, under the lock.
  void FreeObjects() { Clear(); }
};

// ---------------------------------------------------------------------------------------------
// The WebSocket connection

class TvxrWSConnection;

using TvxrWSConnectEvent = std::function<void(TvxrWSConnection* connection)>;
// code: the close code the connection had when its disconnect was raised.
using TvxrWSDisconnectEvent = std::function<void(TvxrWSConnection* connection, int32_t code)>;
using TvxrWSMessageEvent =
    std::function<void(TvxrWSConnection* connection, const std::string& text)>;
using TvxrWSBinaryEvent =
    std::function<void(TvxrWSConnection* connection, rtl::MemoryStream& data)>;
// continuation: more frames of the message follow.
using TvxrWSFragmentedEvent = std::function<void(
    TvxrWSConnection* connection, rtl::MemoryStream& data, TOpcode opcode, bool continuation)>;
using TvxrWSErrorEvent =
    std::function<void(TvxrWSConnection* connection, const std::string& error)>;
// connection is null for an exception without connection.
using TvxrExceptionEvent = std::function<void(TvxrWSConnection* connection, const Exception& e)>;
// The handler edits the header lines it gets.
using TvxrWSHandshakeEvent =
    std::function<void(TvxrWSConnection* connection, rtl::StringList& headers)>;
using TvxrWSUpdateEvent = std::function<void(TvxrWSConnection* connection, int32_t aType)>;
using TvxrWSSubscriptionEvent =
    std::function<void(TvxrWSConnection* connection, const std::string& subscription)>;

namespace texts {
inline constexpr char ErrorDeflatingFrame[] = "Error Deflating Frame: %s";
inline constexpr char ErrorInflatingFrame[] = "Error Inflating Frame: %s";
// A peer that left a heart-beat ping unanswered for too long (client and server alike).
inline constexpr char HeartBeatTimeoutExceeded[] = "HeartBeat Timeout exceeded.";
}  // namespace texts

// Default bound of one received message (the sum of its frames' payloads); a message announced
// or grown past a connection's MaxMessageSize closes the connection with 1009.
inline constexpr int64_t DefaultMaxMessageSize = DefaultMaxDecompressedSize;

// The bytes that many connections together may hold for messages they are still receiving or
// inflating, and for received messages until their events have been delivered. Each connection
// holds what it has actually buffered; a message up to SmallMessage bytes holds nothing, so a
// small message is never refused nor shed. A growth past the limit sheds the holders that hold
// more than the grower and can be shed (the most first, the oldest first among equals) until it
// fits: each is asked once to end (its own thread then closes it with 1009 and gives its share
// back as soon as it has let its buffers go). A growth that fits only by counting the room
// still being shed waits for that room to come back (every give-back wakes the waiters), at
// most RoomWait ms; past that it goes on, what is being shed counted as free. A holder without
// a way to shed it (a message on its way to the application) is never shed. When shedding
// cannot make the room, the growth is refused (the grower's connection ends with 1009).
// Thread-safe.
class TvxrWSInputBudget {
 public:
  static constexpr int64_t SmallMessage = 64 * 1024;
  // The longest a growth waits for room being shed, unless set otherwise (SetRoomWait).
  static constexpr int64_t DefaultRoomWaitMs = 100;

  explicit TvxrWSInputBudget(int64_t aLimit) : Limit_(aLimit) {}

  // What a growth got: held; short of room that holders being shed still hold (not held: the
  // caller asked not to wait, and tries again later); refused.
  enum class TRoom { Held, Short, Refused };
  // How a growth that fits only by counting the room still being shed goes on: it goes on at
  // once (None), waits for the room on the calling thread (Block, at most RoomWait ms; then it
  // goes on), or is answered Short at once (Ask: for a thread that must not wait, as a
  // completion-port worker, which the holders being shed may need to end).
  enum class TWait { None, Block, Ask };

  // Sets what aHolder holds to aTotal bytes (0: it holds nothing and is forgotten). aShed is
  // how to shed the holder: called once, without the budget's lock, when another holder needs
  // the room; the holder then gives its share back (Hold 0) as it ends, and any growth of it
  // is refused meanwhile. False (and the holder keeps what it held) when aTotal does not fit
  // and shedding larger holders cannot make the room.
  bool Hold(const void* aHolder, int64_t aTotal, const std::function<void()>& aShed)
  {
    return Grow(aHolder, aTotal, aShed, TWait::None) == TRoom::Held;
  }
  // As Hold, a growth that needs room still being shed going on as aWait says.
  TRoom Grow(const void* aHolder, int64_t aTotal, const std::function<void()>& aShed, TWait aWait);
  // Moves up to aBytes of what aFrom holds to aTo (a holder that is never shed) at once, so that
  // what is used stays the same; returns the bytes moved.
  int64_t Transfer(const void* aFrom, const void* aTo, int64_t aBytes);
  // Adds aBytes (less when negative) to what aHolder, a holder that is never shed, holds,
  // whatever the limit: a copy of what is held already, which cannot be refused.
  void Charge(const void* aHolder, int64_t aBytes);
  // Whether aHolder has been asked to end and still holds its share.
  bool IsShed(const void* aHolder) const;
  int64_t Used() const;
  // The most that was used at once.
  int64_t Peak() const;
  // The holders that hold something now.
  size_t Holders() const;
  int64_t Limit() const { return Limit_.load(); }
  void SetLimit(int64_t aLimit) { Limit_ = aLimit; }
  int64_t RoomWait() const { return RoomWaitMs_.load(); }
  void SetRoomWait(int64_t aMs) { RoomWaitMs_ = std::max<int64_t>(aMs, 0); }
  // The most a request body holds in memory: a body larger than this share of the limit goes
  // to a temporary file instead.
  int64_t BodyShare() const { return std::max<int64_t>(Limit_.load() / 16, SmallMessage); }

 private:
  struct THolder {
    int64_t Held = 0;
    uint64_t Since = 0;  // order of the first hold
    bool Shedding = false;
    std::function<void()> Shed;
  };
  std::atomic<int64_t> Limit_;
  std::atomic<int64_t> RoomWaitMs_{DefaultRoomWaitMs};
  mutable std::mutex Lock_;
  std::condition_variable Returned_;                  // with Lock_: some of what was used came back
  std::unordered_map<const void*, THolder> Holders_;  // under Lock_
  int64_t Used_ = 0;                                  // under Lock_
  int64_t Peak_ = 0;                                  // under Lock_
  int64_t Shedding_ = 0;  // under Lock_: what the holders being shed still hold
  uint64_t Returns_ = 0;  // under Lock_: how often some of what was used came back
  uint64_t Next_ = 0;     // under Lock_
};

// A share of an input budget that lives as long as the object: a received message on its way
// to the application (the events queued for it keep it, and it counts their copies), which no
// reader can give back early, so it is never shed.
class TvxrWSInputHold : public TvxrMessageHold {
 public:
  explicit TvxrWSInputHold(std::shared_ptr<TvxrWSInputBudget> aBudget) : Budget_(std::move(aBudget))
  {}
  ~TvxrWSInputHold() override { Budget_->Hold(this, 0, {}); }
  TvxrWSInputHold(const TvxrWSInputHold&) = delete;
  TvxrWSInputHold& operator=(const TvxrWSInputHold&) = delete;

  // Takes over up to aBytes of what aHolder holds; the bytes taken over.
  int64_t TakeOver(const void* aHolder, int64_t aBytes)
  {
    return Budget_->Transfer(aHolder, this, aBytes);
  }
  void Copied(int64_t aBytes) override { Budget_->Charge(this, aBytes); }
  // What was taken over of aBytes goes (the message itself, once its copies are made).
  void Released(int64_t aBytes) { Budget_->Charge(this, -aBytes); }

 private:
  const std::shared_ptr<TvxrWSInputBudget> Budget_;
};

namespace texts {
inline constexpr char InputBudgetExceeded[] =
    "Message refused: the server holds as much unfinished input as it allows.";
}  // namespace texts

// One whole text or binary message written to many connections (a broadcast): its RFC 6455
// frame (one frame, unmasked, uncompressed) is encoded on first need and then shared by the
// write queues of every connection that writes the message exactly so. Used by one thread at a
// time (the writer's); the payload it refers to outlives it.
class TvxrWSSharedFrame {
 public:
  // A text message.
  explicit TvxrWSSharedFrame(const std::string& aText) : OpCode_(opText), Text_(&aText) {}
  // A text message whose frame another TvxrWSSharedFrame of the same text made before (null:
  // made on first need, as above), so that writers at different times share one block.
  TvxrWSSharedFrame(const std::string& aText, std::shared_ptr<const net::SharedBlock> aFrame)
      : OpCode_(opText), Text_(&aText), Frame_(std::move(aFrame))
  {}
  // A binary message: the stream's whole content from position 0.
  explicit TvxrWSSharedFrame(rtl::Stream& aStream) : OpCode_(opBinary), Stream_(&aStream) {}
  TOpcode OpCode() const { return OpCode_; }
  // The encoded frame, made on the first call.
  const std::shared_ptr<const net::SharedBlock>& Frame();
  // Where a connection's transport goes when the frame is only queued on it, for the writer to
  // have it sent afterwards (a net::SendPool); null (the default): the connection's own thread
  // is woken to send it.
  void SetPending(std::vector<std::shared_ptr<net::IOHandler>>* aPending) { Pending_ = aPending; }
  std::vector<std::shared_ptr<net::IOHandler>>* Pending() const { return Pending_; }

 private:
  const TOpcode OpCode_;
  std::vector<std::shared_ptr<net::IOHandler>>* Pending_ = nullptr;
  const std::string* Text_ = nullptr;
  rtl::Stream* Stream_ = nullptr;
  std::shared_ptr<const net::SharedBlock> Frame_;
};

// One WebSocket peer (or an HTTP, Server-Sent Events, raw TCP or HTTP/2 peer of a WebSocket
// component). It holds what the handshake negotiated and offers the application's writes; the
// network side is left to the transport layers below it.
//
// Threads: any thread may write. A message written at once goes out whole under the
// connection's lock (the transport takes it); a queued one waits in the write queue of its
// level until the connection's reader flushes the queues. Settings are set before the
// connection starts reading.
class TvxrWSConnection : public TvxrTCPConnection {
 public:
  TvxrWSConnection();
  ~TvxrWSConnection() override;

  // Copies the given set into the connection's own (Assign).
  virtual void SetExtensions(const TvxrWSExtensions& value);
  // The request path on a server, the resource on a client.
  virtual std::string GetURL() = 0;
  // GetGuid's text without a copy, valid as long as the connection: a WebSocket connection
  // keeps the GUID it made (a broadcast's filter looks it up for every recipient).
  const std::string& GuidText() { return MadeGuid(); }
  // Here each of the next five only sets Disconnected; the transport sends the close frame
  // and drops the peer.
  virtual void Disconnect();
  virtual void Disconnect(int32_t aCloseCode);
  virtual void DoClose(int32_t aCloseCode);
  virtual void Close();
  virtual void Close(int32_t aCloseCode);
  // Queues a ping at the Ping level.
  virtual void DoQueuePing(const std::string& aText);
  // Records the ping's time (FirstPing once, LastPing every time); the transport sends it.
  virtual void DoPing(const std::string& aText);
  virtual void DoWriteText(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) = 0;
  virtual void DoWriteBinary(rtl::Stream& aStream, int32_t aSize, TwsStreaming aStreaming) = 0;
  // Writes the shared frame, whole under the connection's lock, where this connection would
  // write the message as exactly that frame (RFC 6455, no compression, no masking, no queue
  // level, no frame log); false, writing nothing, where it must write the message itself
  // (WriteData). Here always false.
  virtual bool WriteShared(TvxrWSSharedFrame& aFrame);
  // Asks the processor for what WriteShared and a broadcast's checks read, ahead of this
  // connection's turn: a broadcast walks many connections whose state is rarely in the cache,
  // and loads asked for together overlap instead of waiting one after the other. Changes
  // nothing.
  virtual void PrefetchShared() const;

  // Writes a text message (aSize > 0: in frames of at most aSize bytes; aStreaming: one part
  // of a message the caller frames itself), or queues it when QueueOptions.Text has a level.
  void WriteData(const std::string& aText, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  // The same for a binary message: the stream's whole content from position 0. A queued
  // message keeps a copy; the caller's stream is never changed.
  void WriteData(rtl::Stream& aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
  // Sends a ping, or queues it when QueueOptions.Ping has a level.
  void Ping(const std::string& aText);
  // Sends a ping and waits up to aTimeout ms for the pong that answers it (polling every
  // 1 ms); false at once for aTimeout <= 0, and when the time-out passes first.
  bool Ping(const std::string& aText, int32_t aTimeout);
  // Writes aText and waits up to aTimeout ms for the next text message received after the
  // call; returns it, or the empty text at once for aTimeout <= 0 and after the time-out.
  std::string WriteAndWaitData(const std::string& aText, int32_t aTimeout);
  // Writes the waiting messages of levels 0, 1 and 2, in that order, when Enabled; messages
  // queued meanwhile wait for the next flush.
  void DoFlushWriteQueues();
  // Messages waiting in the write queue of level 0, 1 or 2.
  int QueuedMessages(int level);

  // Channel subscriptions (a comma list; compared without case).
  void DoSubscribe(const std::string& aChannels);
  void DoUnSubscribe(const std::string& aChannels);
  // True for an empty text, else when any channel of the list is subscribed.
  bool Subscribed(const std::string& aChannels);

  // The per-connection hooks, called by the reader for each received message: they call the
  // connection's own handlers when assigned. DoEventMessage also keeps the text for
  // WriteAndWaitData.
  virtual void DoEventMessage(const std::string& aText);
  virtual void DoEventBinary(rtl::MemoryStream& aStream);
  virtual void DoEventFragmented(rtl::MemoryStream& aStream, TOpcode aOpCode, bool aContinuation);

  // The payload of the last pong that answered a ping of ours.
  std::string GetPong() const;
  void SetPong(const std::string& aText);

  // Setting it true (once) first frees the messages waiting in the write queues.
  void SetDisconnected(bool value) override;

  TvxrWSExtensions Extensions;
  TvxrWSQueueOptions QueueOptions;
  // The close code received or sent (0: none yet).
  std::atomic<int32_t> CloseCode{0};
  // The reason of the close frame received.
  std::string CloseReason;
  // The text of the last error reported for the connection. The connection's own thread and
  // the main thread may report an error of it at once: the component sets and reads it under
  // MsgErrorLock, and each event gets a copy.
  std::string MsgError;
  std::mutex MsgErrorLock;
  // The WebSocket protocol version the connection speaks: RFC 6455 or the older Hixie-76 draft.
  TwsProtocolVersion ProtocolVersion = spRFC6455;
  // Outgoing frames are masked (client side).
  bool Masked = false;
  // The negotiated subprotocol.
  std::string Protocol;
  // Copied from the component's options; read by nothing: text is always checked as
  // well-formed UTF-8 (RFC 6455 §8.1), 1007 otherwise.
  bool ValidateUTF8 = false;
  bool RaiseDisconnectExceptions = true;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  // Send a close frame when this side ends the connection for no fault of the peer (a
  // received close is always answered, and a fault always sends its code).
  bool CleanDisconnect = true;
  // Bound of one received message.
  int64_t MaxMessageSize = DefaultMaxMessageSize;
  // The budget shared with other connections for unfinished and inflating messages (none:
  // no bound but MaxMessageSize). Set before reading starts.
  std::shared_ptr<TvxrWSInputBudget> InputBudget;
  // Data that subprotocol objects keep per connection.
  TvxrQueue<> ProtocolData;
  // An object of a registered API; never freed by the connection.
  void* ApiData = nullptr;
  // Subscribed channels, under indexed lock 0.
  rtl::StringList Subscriptions;
  // Set by a server's channel index, under the index's lock, once the connection's disconnect
  // has been raised: the index takes no subscription of it from then on.
  bool ChannelsClosed = false;
  std::string LastSubscription;
  std::string LastUnSubscription;
  // Unix time in milliseconds of the last ping sent, the last pong received and the first
  // ping sent (0: never).
  std::atomic<int64_t> LastPing{0};
  std::atomic<int64_t> LastPong{0};
  std::atomic<int64_t> FirstPing{0};
  // Header lines of the handshake answer, offered to OnHandshake.
  rtl::StringList HeadersResponse;
  // Open for WebSocket messages (after the handshake).
  std::atomic<bool> Enabled{false};
  // Whether connect and disconnect events are raised for this connection.
  std::atomic<bool> NotifyConnection{true};
  std::atomic<bool> NotifyDisconnection{true};

  TvxrWSUpdateEvent OnUpdate;
  TvxrWSMessageEvent OnMessage;
  TvxrWSBinaryEvent OnBinary;
  TvxrWSFragmentedEvent OnFragmented;
  TvxrWSHandshakeEvent OnHandshake;
  TvxrWSSubscriptionEvent OnSubscription;
  TvxrWSSubscriptionEvent OnUnSubscription;

 protected:
  // Unix time in milliseconds.
  static int64_t NowMs();

 private:
  using QueueLists = std::array<TvxrQueueList, 3>;
  TvxrQueueList& Queue(TwsQueueMsgLevels level);
  void Enqueue(TwsQueueMsgLevels level, std::shared_ptr<TvxrQueueObject> item);
  void FreeWriteQueues();
  // The three message queues; made by the first message queued when make is set (most
  // connections queue none), else null until then.
  QueueLists* Queues(bool make);

  std::once_flag QueuesMade_;
  std::unique_ptr<QueueLists> QueuesOwner_;   // set once, under QueuesMade_
  std::atomic<QueueLists*> Queues_{nullptr};  // QueuesOwner_ once it is set
  // Replies the waits of Ping and WriteAndWaitData look for, written by the reader.
  mutable std::mutex ReplyMutex_;
  std::string Pong_;             // under ReplyMutex_
  uint64_t PongCount_ = 0;       // under ReplyMutex_: pongs stored so far
  std::string Received_;         // under ReplyMutex_
  bool WaitingForText_ = false;  // under ReplyMutex_: a WriteAndWaitData waits
  bool ReceivedReady_ = false;   // under ReplyMutex_: Received_ holds its answer
};

// The byte-level operations a transport implements for the protocol layers above it.
class TvxrWSConnection_Abstract : public TvxrWSConnection {
 public:
  // Received bytes waiting to be read.
  virtual int64_t GetReadAvailable() = 0;
  // Appends at most aCount received bytes to aBytes, never more than are already waiting,
  // and returns at once.
  virtual void DoReadBytes(TBytes& aBytes, int64_t aCount) = 0;
  virtual void DoWriteBytes(const TBytes& aBytes) = 0;
  // aText and a line end.
  virtual void DoWriteString(const std::string& aText) = 0;
  // A frame's writes are bracketed by open, flush, close and leave in one send.
  virtual void DoWriteBufferOpen() = 0;
  virtual void DoWriteBufferFlush() = 0;
  virtual void DoWriteBufferClose() = 0;
};

// ---------------------------------------------------------------------------------------------
// The WebSocket component base and its event delivery

using TvxrWSNotifyObject = TvxrNotifyObjectT<TvxrWSConnection>;
using TvxrWSObjectList = TvxrObjectListT<TvxrWSConnection>;

// The event core of every WebSocket component. Events of a connection are raised on any
// thread (the transports') and delivered by NotifyEvents as at the TCP level: at once on the
// raising thread, or queued to the main thread with copies of their data (without waiting or
// waited for). Each kind has its own list and drain; events of one kind keep their order. A
// connection is freed (DoFreeConnection) after its disconnect event has been delivered. A
// component being destroyed raises and delivers nothing, and its queued events are dropped.
class TvxrWSComponent_Base : public TvxrEventComponentT<TvxrWSConnection> {
 public:
  TvxrWSComponent_Base();
  ~TvxrWSComponent_Base() override;

  TvxrWSDisconnectEvent OnDisconnect;
  TvxrWSFragmentedEvent OnFragmented;
  TvxrWSErrorEvent OnError;

  // Raising side, any thread. Each does nothing while the component is being destroyed or for
  // a null connection; the connection's events are skipped for an internal connection.
  void DoNotifyConnect(const ConnectionPtr& connection) override;
  // With the connection's CloseCode; the connection is freed after the event. An internal
  // connection, or one with NotifyDisconnection false, is freed at once without an event.
  virtual void DoNotifyDisconnect(const ConnectionPtr& connection);
  virtual void DoNotifyFragmented(const ConnectionPtr& connection, rtl::Stream& stream,
                                  TOpcode opcode, bool continuation);
  // The text is the connection's MsgError.
  virtual void DoNotifyError(const ConnectionPtr& connection);

  // The transports' paths for a protocol error and for an exception of a connection: report
  // it (when the handler is assigned), then drop the peer (the connection's
  // DoErrorDisconnect). Never raise. Without a connection, DoError calls OnError at once on
  // the calling thread.
  void DoError(const ConnectionPtr& connection, const std::string& text);
  void DoException(const ConnectionPtr& connection, const std::string& text,
                   const Exception* exception) override;

 protected:
  // Delivering side.
  virtual void DoEventDisconnect(const ConnectionPtr& connection, int32_t code);
  virtual void DoEventFragmented(const ConnectionPtr& connection, rtl::MemoryStream& data,
                                 TOpcode opcode, bool continuation);
  virtual void DoEventError(const ConnectionPtr& connection, const std::string& text);
  // The held fragments, after the held texts and binaries.
  void DoQueueMoreMessages(const std::function<bool()>& live) override;
  void DoQueueClear() override;
  bool SkipsEventsOf(const TvxrWSConnection& connection) const override;

  // The drains, run on the main thread.
  void DoAsyncDisconnect();
  void DoAsyncFragmented();
  void DoAsyncError();
  // The error events waiting for the main thread, taken now on the calling thread by
  // deliver(item) (as DoDrainExceptions).
  template <class Deliver>
  void DoDrainErrors(Deliver&& deliver)
  {
    DoDrainEvents(ErrorList_, deliver);
  }

 private:
  // Held by shared pointers so that a drain keeps its list while a handler destroys the
  // component.
  std::shared_ptr<TvxrWSObjectList> FragmentedList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> ErrorList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> StoredFragmentedList_ = std::make_shared<TvxrWSObjectList>();
};

// ---------------------------------------------------------------------------------------------
// Protocol versions and authentication options

class TvxrWSDrafts : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Hixie76 = true;
};

// Which protocol versions a component accepts or uses.
class TvxrWSSpecifications : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetDrafts(const TvxrWSDrafts& value) { Drafts.Assign(value); }

  bool RFC6455 = true;
  bool RFC8441 = false;
  TvxrWSDrafts Drafts;
};

// The bases of the server's and client's authentication settings.
class TvxrWSAuthentication_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
};

// Authentication by a session id obtained beforehand.
class TvxrWSAuthentication_Session : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
};

// Credentials in the request path.
class TvxrWSAuthentication_URL : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
};

// HTTP Basic credentials.
class TvxrWSAuthentication_Basic : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
};

// The scheme word and the token of the Authorization header a client sends. AuthToken is a
// secret: it goes into that header only and is never logged.
class TvxrWSAuthentication_Token : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  std::string AuthName = "Bearer";
  std::string AuthToken;
};

// ---------------------------------------------------------------------------------------------
// Subprotocol and API objects

class TvxrWSComponent;

// Handled starts false.
using TvxrWSRawMessageEvent =
    std::function<void(TvxrWSConnection* connection, const std::string& text, bool& handled)>;

// The base of subprotocol objects: registered with a WebSocket component, such an object gets
// the events of the connections that negotiated its subprotocol, through its own handlers and
// its own NotifyEvents (set by the registration). Guid, Protocol and MsgType are set before
// the object is registered.
class TvxrWSProtocol : public TvxrWSComponent_Base {
 public:
  ~TvxrWSProtocol() override;

  // OnRawMessage (connection, text, Handled) when assigned; returns Handled (false without a
  // handler).
  virtual bool DoRawMessage(TvxrWSConnection* connection, const std::string& text);
  // The body of an HTTP post to the subprotocol ("/vxr/protocol/" name "/" aPath) sent by
  // connection; the text returned is the reply's content. Empty here.
  virtual std::string DoHTTPPost(TvxrWSConnection* connection, const std::string& aPath,
                                 const std::string& aBody);

  void EnterCS() FERROWIRE_ACQUIRE(GetLock()) { DoEnterCS(); }
  void LeaveCS() FERROWIRE_RELEASE(GetLock()) { DoLeaveCS(); }

  // When not empty the subprotocol is offered and matched as Guid + "." + name.
  std::string Guid;
  // The subprotocol name, or several separated by commas.
  std::string Protocol;
  TwsProtocolMessage MsgType = msgText;
  TvxrWSRawMessageEvent OnRawMessage;
};

// The base of API objects: registered with a WebSocket component, an API object gets the
// events of the connections without a subprotocol in place of the component's own handlers
// or, with RawMessages, before them.
// An HTTP request handed to a registered API object, and the answer it fills.
class TvxrHTTPRequest {
 public:
  std::string Method;
  std::string Document;
  std::string QueryParams;
  // The request body read as text; empty without one.
  std::string Content;
};

class TvxrHTTPResponse {
 public:
  int32_t Code = 200;
  std::string Content;
  std::string ContentType;
};

class TvxrWSAPI : public TvxrWSComponent_Base {
 public:
  ~TvxrWSAPI() override;

  // The text of a message the component also delivers itself (RawMessages); false here.
  virtual bool DoRawMessage(const std::string& aText);
  // An HTTP request the server received for the API: true when the API answered it in
  // aResponse; false here.
  virtual bool DoHTTPRequest(const TvxrHTTPRequest& aRequest, TvxrHTTPResponse& aResponse);

  std::atomic<bool> RawMessages{false};
};

// An API object bound to one client component, which it registers itself with. Binding
// happens on the main thread while no connection is active. The client is typed as the
// WebSocket component: everything the binding uses (API registration, watchdog, heart-beat
// timers) is the component's.
class TvxrWSAPI_client : public TvxrWSAPI {
 public:
  ~TvxrWSAPI_client() override;

  TvxrWSComponent* GetClient() const { return Client_.load(); }
  // Unregisters from the previous client and registers with the new one (only stores the
  // value while loading or designing); watches the client's destruction.
  virtual void SetClient(TvxrWSComponent* value);
  // Runs before the client connects; empty here.
  virtual void DoBeforeConnect();
  // The URL the client should connect to; empty here (the client keeps its own).
  virtual std::string GetURL();

  // Nothing without a client or with RawMessages; otherwise stops the client's watchdog and
  // resets its attempt count, then delivers.
  void DoNotifyConnect(const ConnectionPtr& connection) override;
  // Nothing without a client or with RawMessages; otherwise stops the client's heart-beat
  // timers, starts its watchdog unless its attempts are used up, then delivers.
  void DoNotifyDisconnect(const ConnectionPtr& connection) override;

 protected:
  // Registers with the client set while loading.
  void Loaded() override;
  // The client is being destroyed: forgets it without unregistering.
  void Notification(rtl::Component* component, rtl::ComponentOperation operation) override;

 private:
  std::atomic<TvxrWSComponent*> Client_{nullptr};
  std::atomic<const rtl::Component*> ClientBase_{nullptr};
};

// ---------------------------------------------------------------------------------------------
// The WebSocket component

// What every WebSocket server and client component shares.
//
// Routing. A connection's events go to the registered subprotocol objects that match its
// negotiated subprotocol (IsProtocol), in registration order; a connection without one goes
// to the API object when one is registered, else (or with the API's RawMessages, as well) to
// the component's own handlers. With a subprotocol that no object matches, only the
// disconnect is delivered (by the component, which then frees the connection). Registration
// happens while no connection is active.
//
// Timers. The heart-beat, heart-beat time-out and watchdog timers tick with the component's
// NotifyEvents into the handlers the server and client supply. The watchdog counts its ticks
// against WatchDog.Attempts and frees its own timer once they are used up.
//
// The handshake event is never queued without waiting: under neAsynchronous and neSynchronous
// the connection's thread waits until OnHandshake has run on the main thread, so the header
// lines it leaves are the ones the handshake answer carries.
//
// Destruction: the server's and client's destructors call DoFreeTimers first (the tick
// handlers are theirs).
class TvxrWSComponent : public TvxrWSComponent_Base {
 public:
  TvxrWSComponent();
  ~TvxrWSComponent() override;

  // True when aName equals, ignoring case, Guid + "." + Protocol or Protocol, or, for a
  // Protocol that lists several names, Guid + "." + name or name for one of them.
  virtual bool IsProtocol(const std::string& aName, const TvxrWSProtocol& aProtocol) const;
  // Gives the object the component's NotifyEvents and appends it (not owned).
  virtual void DoRegisterProtocol(TvxrWSProtocol* aProtocol);
  // Makes a subprotocol object owned by the component, with Protocol aName and copies of the
  // component's seven event handlers, and registers it.
  virtual TvxrWSProtocol* DoRegisterProtocol(const std::string& aName);
  // Takes the object out of the list; it is not freed.
  virtual void DoUnRegisterProtocol(TvxrWSProtocol* aProtocol);
  // Takes every object whose Protocol is aName (case-sensitive) out of the list, last first;
  // those the component made are freed.
  virtual void DoUnRegisterProtocol(const std::string& aName);
  // Gives the object the component's NotifyEvents and makes it the API object.
  virtual void RegisterAPI(TvxrWSAPI* aAPI);
  // Clears the API object.
  virtual void UnRegisterAPI(TvxrWSAPI* aAPI);
  virtual TvxrWSSpecifications& GetSpecifications();
  virtual void SetSpecifications(const TvxrWSSpecifications& value);
  virtual TvxrWSLogFile& GetLogFile();
  virtual void SetLogFile(const TvxrWSLogFile& value);
  // The tick and exception handlers of the timers, supplied by the server and client.
  virtual void OnHeartBeatTimeoutEvent(TvxrTimer* sender) = 0;
  virtual void OnHeartBeatTimeoutExceptionEvent(TvxrTimer* sender, const Exception& e) = 0;
  virtual void OnHeartBeatEvent(TvxrTimer* sender) = 0;
  virtual void OnHeartBeatExceptionEvent(TvxrTimer* sender, const Exception& e) = 0;
  // With HeartBeat.Enabled: the "HeartBeat" timer (made on first use) ticks every
  // HeartBeat.Interval seconds; an interval of 0 starts no ticking.
  virtual void DoStartHeartBeat();
  virtual void DoStopHeartBeat();
  virtual TvxrWSHeartBeat_Options& GetHeartBeat();
  virtual void SetHeartBeat(const TvxrWSHeartBeat_Options& value);
  // With the watchdog options Enabled: the "WatchDog" timer ticks every WatchDog.Interval
  // seconds.
  virtual void DoStartWatchDog();
  // Frees the watchdog timer (also from its own tick).
  virtual void DoStopWatchDog();
  virtual TvxrWSWatchDog_Options& GetWatchDog() = 0;
  // The base tick: with WatchDog.Attempts >= 1, counts one attempt and stops the watchdog once
  // the count reaches Attempts. The server and client check and reconnect, then call it.
  virtual void OnWatchDogEvent(TvxrTimer* sender);
  virtual void OnWatchDogExceptionEvent(TvxrTimer* sender, const Exception& e) = 0;
  // Writes the connection's queued messages, levels 0, 1 and 2 in that order.
  virtual void DoFlushWriteQueues(const ConnectionPtr& connection);
  virtual TvxrWSExtensions& GetExtensions();
  virtual void SetExtensions(const TvxrWSExtensions& value);
  // OnHandshake (connection, headers) when assigned; the handler edits the lines it gets.
  virtual void DoEventHandshake(const ConnectionPtr& connection, rtl::StringList& headers);
  // The handshake event with the connection's HeadersResponse: on the calling thread under
  // neNoSync, otherwise on the main thread while the caller waits. An exception of the
  // handler is raised again in the caller.
  virtual void DoNotifyHandshake(const ConnectionPtr& connection);

  // Also passes the value to the existing timers.
  void SetNotifyEvents(TwsNotifyEvent value) override;

  // The routing described above; nothing while the component is being destroyed.
  void DoNotifyConnect(const ConnectionPtr& connection) override;
  void DoNotifyDisconnect(const ConnectionPtr& connection) override;
  void DoNotifyMessage(const ConnectionPtr& connection) override;
  void DoNotifyBinary(const ConnectionPtr& connection) override;
  void DoNotifyFragmented(const ConnectionPtr& connection, rtl::Stream& stream, TOpcode opcode,
                          bool continuation) override;
  void DoNotifyError(const ConnectionPtr& connection) override;
  void DoNotifyException(const ConnectionPtr& connection) override;
  using TvxrWSComponent_Base::DoNotifyException;

  // The component lock.
  void EnterCS() FERROWIRE_ACQUIRE(GetLock()) { DoEnterCS(); }
  void LeaveCS() FERROWIRE_RELEASE(GetLock()) { DoLeaveCS(); }
  bool AssignedCS() const { return DoAssignedCS(); }
  // With HeartBeat.Timeout >= 1: the "HeartBeatTimeout" timer ticks every HeartBeat.Timeout
  // seconds.
  void DoStartHeartBeatTimeout();
  void DoStopHeartBeatTimeout();
  // The subprotocols the component offers, comma-separated: "broker.tramwel" first when an
  // object has exactly that Protocol, then each name of every other object (Guid + "." + name
  // when the object has a Guid).
  std::string GetSupportedProtocols() const;

  TvxrTCPKeepAlive& GetTCPKeepAlive() { return TCPKeepAlive_; }
  void SetTCPKeepAlive(const TvxrTCPKeepAlive& value) { TCPKeepAlive_.Assign(value); }
  TvxrWSAPI* GetAPI() const { return API_.load(); }
  // The registered subprotocol objects, in registration order.
  std::vector<TvxrWSProtocol*> GetProtocols() const;

  // Reconnect attempts counted by the watchdog.
  std::atomic<int32_t> WatchDogAttempts{0};
  // Kept for the server and client watchdogs.
  std::atomic<bool> WatchDogEnabled{false};
  TvxrWSHandshakeEvent OnHandshake;

 protected:
  // A registered object is being destroyed: it leaves the list (or stops being the API).
  void Notification(rtl::Component* component, rtl::ComponentOperation operation) override;
  // Stops and frees the three timers.
  void DoFreeTimers();

  // Under TimerLock_; a timer is made on its first start.
  std::unique_ptr<TvxrTimer> HeartBeatTimer_;
  std::unique_ptr<TvxrTimer> HeartBeatTimeoutTimer_;
  std::unique_ptr<TvxrTimer> WatchDogTimer_;
  mutable std::recursive_mutex TimerLock_;

 private:
  struct HandshakeItem;

  // Starts the timer (StartComponentTimer) with ticks and exceptions that reach the component
  // while it is not being destroyed.
  void StartTimer(std::unique_ptr<TvxrTimer>& timer, const char* name, int32_t seconds,
                  void (TvxrWSComponent::*tick)(TvxrTimer*),
                  void (TvxrWSComponent::*error)(TvxrTimer*, const Exception&));
  void StopTimer(std::unique_ptr<TvxrTimer>& timer);
  // The objects that match the connection's subprotocol, in registration order.
  std::vector<TvxrWSProtocol*> Matching(const std::string& aName, bool aFirstOnly) const;
  // Runs the handshake events waiting in the hand-over list (main thread).
  void DoSyncHandshake();

  // A registered object and its component part, compared when an object is destroyed.
  struct ProtocolEntry {
    TvxrWSProtocol* Object;
    const rtl::Component* Base;
  };

  mutable std::mutex ProtocolsLock_;
  std::vector<ProtocolEntry> Protocols_;                // under ProtocolsLock_
  std::vector<std::unique_ptr<TvxrWSProtocol>> Owned_;  // under ProtocolsLock_
  std::atomic<TvxrWSAPI*> API_{nullptr};
  std::atomic<const rtl::Component*> APIBase_{nullptr};
  TvxrWSSpecifications Specifications_;
  TvxrWSLogFile LogFile_;
  TvxrWSHeartBeat_Options HeartBeat_;
  TvxrTCPKeepAlive TCPKeepAlive_;
  TvxrWSExtensions Extensions_;
  std::mutex HandshakeLock_;
  std::vector<std::shared_ptr<HandshakeItem>> HandshakeList_;  // under HandshakeLock_
};

// ---------------------------------------------------------------------------------------------
// Server side: optimisation options and the connection and channel indexes

// The connection cache: on with CacheSize recent finds per bucket and buckets by the first
// GroupLevel characters of the GUID.
class TvxrWSConnections_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = true;
  int32_t CacheSize = 100;
  int32_t GroupLevel = 1;
};

// The channel index.
class TvxrWSChannels_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = true;
};

// Deferred freeing of disconnected connections; Interval in seconds. Read from stored settings
// and copied, but a server defers nothing: see TvxrWSComponent_Server.
class TvxrWSConnectionsFree_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = true;
  int32_t Interval = 60;
};

class TvxrWSOptimization_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetConnections(const TvxrWSConnections_Options& value) { Connections.Assign(value); }
  void SetChannels(const TvxrWSChannels_Options& value) { Channels.Assign(value); }
  void SetConnectionsFree(const TvxrWSConnectionsFree_Options& value)
  {
    ConnectionsFree.Assign(value);
  }

  TvxrWSConnections_Options Connections;
  TvxrWSChannels_Options Channels;
  TvxrWSConnectionsFree_Options ConnectionsFree;
};

// An entry of the connection cache. It does not own its connection: it only refers to it, and
// an entry whose connection is gone or freed yields none.
class TvxrQueueItemConnection : public TvxrQueueItemBase {
 public:
  // The connection; null once it is gone or Freed.
  std::shared_ptr<TvxrWSConnection> GetConnection() const;
  // Also sets ID to the connection's Guid.
  void SetConnection(const std::shared_ptr<TvxrWSConnection>& value);

 private:
  std::weak_ptr<TvxrWSConnection> Connection_;
};

// GUID -> connection.
class TvxrCacheQueueListConnections : public TvxrCacheQueueList<TvxrQueueItemConnection> {
 public:
  // The connection cached under aGuid; null when absent, gone or Freed.
  std::shared_ptr<TvxrWSConnection> GetConnection(const std::string& aGuid);
};

// One subscription: Queue is the channel's name, ID the connection's Guid.
class TvxrQueueItemChannel : public TvxrQueueNameItemBase {
 public:
  std::shared_ptr<TvxrWSConnection> GetConnection() const;
  // Also sets ID to the connection's Guid.
  void SetConnection(const std::shared_ptr<TvxrWSConnection>& value);

 private:
  std::weak_ptr<TvxrWSConnection> Connection_;
};

// Channel name -> the connections subscribed to it. A channel lasts while it has
// subscribers: the index keeps no name that no connection holds, so channels named after the
// connections that come and go (one per client, say) do not pile up. Each operation finds its
// channel by name and a subscriber's channels by its ID, without a walk over the others, so
// churn costs the same however many channels and subscribers there are.
//
// Once a connection's disconnect has been raised (CloseSubscriber), the index takes no further
// subscription of it: an event that runs later (a connect or message event queued for the main
// thread, a long-polling post) cannot leave it subscribed for good. Thread-safe.
class TvxrQueueListChannels {
 public:
  using ItemPtr = std::shared_ptr<TvxrQueueItemChannel>;

  // Adds the subscription of the item's connection to the item's channel (Queue). False, adding
  // nothing, when that channel has the ID already, or the connection is gone or was closed to
  // subscriptions.
  bool AddItem(ItemPtr item);
  // Appends every entry whose ID is aID, taking the channels from the last made to the first.
  void GetChannels(const std::string& aID, std::vector<ItemPtr>& aList);
  // Appends the connections of every entry of the channel, from its last entry to its first
  // (nothing for a channel that has none). Connections already gone are left out.
  void GetConnections(const std::string& aChannel,
                      std::vector<std::shared_ptr<TvxrWSConnection>>& aList);
  // Removes the subscription of aID to aChannel, and the channel once it has no other.
  void DeleteSubscription(const std::string& aChannel, const std::string& aID);
  // Removes every subscription of aID, and each channel it leaves without one.
  void DeleteSubscriber(const std::string& aID);
  // The connection's disconnect has been raised: every subscription of it goes, and no other
  // is taken from then on.
  void CloseSubscriber(TvxrWSConnection& aConnection);
  // The subscriptions, and the channels that have subscribers.
  int Count();
  int ChannelCount();

 private:
  struct TChannel {
    uint64_t Made = 0;  // the order in which the channels were made
    // In the order of subscription; null where a subscriber left (compacted as they add up).
    std::vector<ItemPtr> Items;
    std::unordered_map<std::string, size_t> Slots;  // ID -> its place in Items
  };
  // Takes aID out of the channel (and the channel out of the index once empty); the entry
  // removed, null when it had none.
  ItemPtr Remove(const std::string& aChannel, const std::string& aID) FERROWIRE_REQUIRES(Lock_);
  void RemoveAll(const std::string& aID) FERROWIRE_REQUIRES(Lock_);

  rtl::Mutex Lock_;
  std::unordered_map<std::string, TChannel> Channels_ FERROWIRE_GUARDED_BY(Lock_);
  // ID -> the channels it is subscribed to, in the order of subscription.
  std::unordered_map<std::string, std::vector<std::string>> Subscribed_ FERROWIRE_GUARDED_BY(Lock_);
  uint64_t NextMade_ FERROWIRE_GUARDED_BY(Lock_) = 0;
  int Count_ FERROWIRE_GUARDED_BY(Lock_) = 0;
};

// ---------------------------------------------------------------------------------------------
// The server side of the component

// Accept starts false.
using TvxrWSUnknownProtocolEvent = std::function<void(TvxrWSConnection* connection, bool& Accept)>;

// What every WebSocket server shares: the connection cache (GUID -> connection, kept by the
// connect and disconnect notifications) and the channel index. A connection is freed as soon
// as its disconnect event has been delivered: the server keeps nothing of it from then on, and
// the object goes with its last holder (an event of another kind still queued for it holds it,
// so such an event finds it alive). Nothing waits for a "ConnectionsFree" timer: a server that
// kept every finished connection for a timer's interval would hold the connections of that
// whole interval, which under a steady stream of short connections is without bound. The
// listener that holds the connections, the broadcast and the writes by GUID are the concrete
// server's.
//
// Threads: the indexes are locked lists; every connection thread may use them at once.
class TvxrWSComponent_Server : public TvxrWSComponent {
 public:
  TvxrWSComponent_Server();
  ~TvxrWSComponent_Server() override;

  virtual void Broadcast(const std::string& aMessage, const std::string& aChannel = {},
                         const std::string& aProtocol = {}, const std::string& Exclude = {},
                         const std::string& Include = {}) = 0;
  virtual void Broadcast(rtl::Stream& aStream, const std::string& aChannel = {},
                         const std::string& aProtocol = {}, const std::string& Exclude = {},
                         const std::string& Include = {}, int32_t aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;
  virtual bool WriteData(const std::string& aGuid, const std::string& aMessage) = 0;
  virtual bool WriteData(const std::string& aGuid, rtl::Stream& aStream, int32_t aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;
  // False without an API object; otherwise the API object's answer to the request (the body
  // read as text; aBody may be null).
  virtual bool DoHTTPRequestAPI(const std::string& aMethod, const std::string& aDocument,
                                TvxrHTTPResponse& aResponse, rtl::Stream* aBody,
                                const std::string& aQuery);
  // The steps of the deferred freeing, kept for subclasses: no connection waits for freeing,
  // so there is no timer to start or stop and a tick has nothing to free. Here they do
  // nothing.
  virtual void DoStartConnectionsFree();
  virtual void DoStopConnectionsFree();
  virtual void OnConnectionsFreeEvent(TvxrTimer* sender);
  // Raises the exception event without connection.
  virtual void OnConnectionsFreeExceptionEvent(TvxrTimer* sender, const Exception& e);
  virtual void SetWatchDog(const TvxrWSWatchDogServer_Options& value);
  // The listener's context list, locked until UnLockList.
  virtual net::TcpServer::ContextList& LockList() = 0;
  virtual void UnLockList() = 0;
  // OnUnknownProtocol (connection, Accept) with Accept false; its answer.
  virtual bool DoUnknownProtocol(const ConnectionPtr& connection);

  // Adds the connection to the cache, then delivers.
  void DoNotifyConnect(const ConnectionPtr& connection) override;
  // Takes the connection out of every channel, for good (a subscription made later, by an
  // event still queued for it, is refused), and out of the cache, then delivers (the delivery
  // ends in DoFreeConnection).
  void DoNotifyDisconnect(const ConnectionPtr& connection) override;
  TvxrWSWatchDog_Options& GetWatchDog() override { return WatchDog; }

  void RegisterProtocol(TvxrWSProtocol* aProtocol) { DoRegisterProtocol(aProtocol); }
  void RegisterProtocol(const std::string& aName) { DoRegisterProtocol(aName); }
  void UnRegisterProtocol(TvxrWSProtocol* aProtocol) { DoUnRegisterProtocol(aProtocol); }
  void UnRegisterProtocol(const std::string& aName) { DoUnRegisterProtocol(aName); }

  TvxrWSOptimization_Options& GetOptimizations() { return Optimizations_; }
  void SetOptimizations(const TvxrWSOptimization_Options& value) { Optimizations_.Assign(value); }

  // The indexes, made on first use (the cache with the CacheSize and GroupLevel of that
  // moment).
  TvxrCacheQueueListConnections& GetConnectionCache();
  TvxrQueueListChannels& GetChannelIndex();

  TvxrWSWatchDogServer_Options WatchDog;
  TvxrWSUnknownProtocolEvent OnUnknownProtocol;

 private:
  TvxrWSOptimization_Options Optimizations_;
  std::once_flag CacheMade_;
  std::unique_ptr<TvxrCacheQueueListConnections> ConnectionCache_;
  std::once_flag ChannelsMade_;
  std::unique_ptr<TvxrQueueListChannels> ChannelIndex_;
};

// ---------------------------------------------------------------------------------------------
// The client side of the component

class TvxrWSComponent_Client : public TvxrWSComponent {
 public:
  TvxrWSComponent_Client();
  ~TvxrWSComponent_Client() override;

  virtual void SetWatchDog(const TvxrWSWatchDogClient_Options& value);
  virtual void WriteData(const std::string& aText, int32_t aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;
  virtual void WriteData(rtl::Stream& aStream, int32_t aSize = 0,
                         TwsStreaming aStreaming = stmNone) = 0;
  virtual std::string WriteAndWaitData(const std::string& aText, int32_t aTimeOut) = 0;
  virtual void SetURL(const std::string& aURL) = 0;

  // Keeps FreeConnectionOnDestroy in step: true exactly under neNoSync.
  void SetNotifyEvents(TwsNotifyEvent value) override;
  // FreeConnectionOnDestroy false: freed at once. Otherwise the connection delayed before is
  // freed and this one is kept until the next disconnect or the client's destruction.
  void DoFreeConnection(const std::shared_ptr<TvxrSocketConnection_Base>& connection) override;
  TvxrWSWatchDog_Options& GetWatchDog() override { return WatchDog; }
  // Only TvxrWSAPI_client objects: any other raises "Error API: %s not supported." before
  // anything changes. Binds the object to this client, registers it, and takes its URL.
  void RegisterAPI(TvxrWSAPI* aAPI) override;
  void UnRegisterAPI(TvxrWSAPI* aAPI) override;

  void RegisterProtocol(TvxrWSProtocol* aProtocol) { DoRegisterProtocol(aProtocol); }
  void RegisterProtocol(const std::string& aName) { DoRegisterProtocol(aName); }
  void UnRegisterProtocol(TvxrWSProtocol* aProtocol) { DoUnRegisterProtocol(aProtocol); }
  void UnRegisterProtocol(const std::string& aName) { DoUnRegisterProtocol(aName); }

  // The connection whose freeing is delayed (null when none).
  std::shared_ptr<TvxrSocketConnection_Base> GetDelayedConnection() const;

  std::atomic<bool> FreeConnectionOnDestroy{false};
  TvxrWSWatchDogClient_Options WatchDog;

 protected:
  // Stops the watchdog, raises OnConnect, then resets the watchdog's attempt count.
  void DoEventConnect(const ConnectionPtr& connection) override;

 private:
  mutable std::mutex DelayedLock_;
  std::shared_ptr<TvxrSocketConnection_Base> Delayed_;  // under DelayedLock_
};

// The connection settings of a WebSocket client.
class TvxrWSComponent_WSClient : public TvxrWSComponent_Client {
 public:
  virtual bool GetActive() = 0;
  // Switching on with a registered API object whose client is not active runs the object's
  // before-connect step; the client component connects or disconnects.
  virtual void SetActive(bool value);
  virtual void SetTLSOptions(const TvxrWSTLS_Options& value) { TLSOptions.Assign(value); }

  std::string Host;
  int32_t Port = 0;
  bool TLS = false;
  TvxrWSTLS_Options TLSOptions;
};

}  // namespace ferrowire
