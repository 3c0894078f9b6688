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
//    queued-event machinery of the TCP level.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/foundation/vxrSocket_Classes.h"
#include "lib/foundation/vxrTCP_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "lib/foundation/vxrWebSocket_Extensions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"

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
using TvxrWSBinaryEvent = std::function<void(TvxrWSConnection* connection, rtl::MemoryStream& data)>;
// continuation: more frames of the message follow.
using TvxrWSFragmentedEvent = std::function<void(TvxrWSConnection* connection,
                                                 rtl::MemoryStream& data, TOpcode opcode,
                                                 bool continuation)>;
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
}  // namespace texts

// Default bound of one received message (the sum of its frames' payloads); a message announced
// or grown past a connection's MaxMessageSize closes the connection with 1009.
inline constexpr int64_t DefaultMaxMessageSize = DefaultMaxDecompressedSize;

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
  // The text of the last error reported for the connection.
  std::string MsgError;
  TwsSpecification Specification = spRFC6455;
  // Outgoing frames are masked (client side).
  bool Masked = false;
  // The negotiated subprotocol.
  std::string Protocol;
  bool ValidateUTF8 = false;
  bool RaiseDisconnectExceptions = true;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  // Send a close frame before dropping the peer.
  bool CleanDisconnect = true;
  // Bound of one received message.
  int64_t MaxMessageSize = DefaultMaxMessageSize;
  // Data that subprotocol objects keep per connection.
  TvxrQueue<> ProtocolData;
  // An object of a registered API; never freed by the connection.
  void* ApiData = nullptr;
  // Subscribed channels, under indexed lock 0.
  rtl::StringList Subscriptions;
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
  TvxrQueueList& Queue(TwsQueueMsgLevels level);
  void Enqueue(TwsQueueMsgLevels level, std::shared_ptr<TvxrQueueObject> item);
  void FreeWriteQueues();

  TvxrQueueList Queues_[3];
  // Replies the waits of Ping and WriteAndWaitData look for, written by the reader.
  mutable std::mutex ReplyMutex_;
  std::string Pong_;              // under ReplyMutex_
  uint64_t PongCount_ = 0;        // under ReplyMutex_: pongs stored so far
  std::string Received_;          // under ReplyMutex_
  bool WaitingForText_ = false;   // under ReplyMutex_: a WriteAndWaitData waits
  bool ReceivedReady_ = false;    // under ReplyMutex_: Received_ holds its answer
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
class TvxrWSComponent_Base : public TvxrTCPComponent_Base {
 public:
  using ConnectionPtr = std::shared_ptr<TvxrWSConnection>;

  TvxrWSComponent_Base();
  ~TvxrWSComponent_Base() override;

  TvxrWSConnectEvent OnConnect;
  TvxrWSDisconnectEvent OnDisconnect;
  TvxrWSMessageEvent OnMessage;
  TvxrWSBinaryEvent OnBinary;
  TvxrWSFragmentedEvent OnFragmented;
  TvxrWSErrorEvent OnError;
  TvxrExceptionEvent OnException;

  // While true, message, binary and fragment events are held back; setting it false delivers
  // the held texts, oldest first, then the held binaries, then the held fragments.
  bool GetQueueMessages() const { return QueueMessages_.load(); }
  virtual void SetQueueMessages(bool value);
  // Drops the held-back messages without delivering them.
  void QueueClear() { DoQueueClear(); }

  // Raising side, any thread. Each does nothing while the component is being destroyed or for
  // a null connection; the connection's events are skipped for an internal connection.
  virtual void DoNotifyConnect(const ConnectionPtr& connection);
  // With the connection's CloseCode; the connection is freed after the event. An internal
  // connection, or one with NotifyDisconnection false, is freed at once without an event.
  virtual void DoNotifyDisconnect(const ConnectionPtr& connection);
  // The text is the connection's MsgReceived.
  virtual void DoNotifyMessage(const ConnectionPtr& connection);
  // The data is the whole of the connection's MsgBinaryReceived.
  virtual void DoNotifyBinary(const ConnectionPtr& connection);
  virtual void DoNotifyFragmented(const ConnectionPtr& connection, rtl::Stream& stream,
                                  TOpcode opcode, bool continuation);
  // The text is the connection's MsgError.
  virtual void DoNotifyError(const ConnectionPtr& connection);
  // The text is the connection's MsgException, the exception its RawException.
  virtual void DoNotifyException(const ConnectionPtr& connection);
  // An exception that has no connection.
  virtual void DoNotifyException(const std::string& text, const Exception* exception);

  // The transports' paths for a protocol error and for an exception of a connection: report
  // it (when the handler is assigned), then drop the peer (the connection's
  // DoErrorDisconnect). Never raise. Without a connection, DoError calls OnError at once on
  // the calling thread.
  void DoError(const ConnectionPtr& connection, const std::string& text);
  virtual void DoException(const ConnectionPtr& connection, const std::string& text,
                           const Exception* exception);

 protected:
  // Delivering side.
  virtual void DoEventConnect(const ConnectionPtr& connection);
  virtual void DoEventDisconnect(const ConnectionPtr& connection, int32_t code);
  virtual void DoEventMessage(const ConnectionPtr& connection, const std::string& text);
  virtual void DoEventBinary(const ConnectionPtr& connection, rtl::MemoryStream& data);
  virtual void DoEventFragmented(const ConnectionPtr& connection, rtl::MemoryStream& data,
                                 TOpcode opcode, bool continuation);
  virtual void DoEventError(const ConnectionPtr& connection, const std::string& text);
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
  void DoAsyncFragmented();
  void DoAsyncError();
  void DoAsyncException();

 private:
  // DoFreeConnection after a disconnect event, swallowing what it raises.
  void FreeAfterDisconnect(const ConnectionPtr& connection) noexcept;

  // Held by shared pointers so that a drain keeps its list while a handler destroys the
  // component.
  std::shared_ptr<TvxrWSObjectList> ConnectList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> DisconnectList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> MessageList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> BinaryList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> FragmentedList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> ErrorList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> ExceptionList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> StoredTextList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> StoredBinaryList_ = std::make_shared<TvxrWSObjectList>();
  std::shared_ptr<TvxrWSObjectList> StoredFragmentedList_ = std::make_shared<TvxrWSObjectList>();
  std::atomic<bool> QueueMessages_{false};
  std::atomic<bool> QueueProcessing_{false};
};

}  // namespace ferrowire
