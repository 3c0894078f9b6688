#pragma once
// Traffic log files. When a component's LogFile option is on, its transport writes the
// traffic of its connections through one of these objects, one whole line at a time under the
// log's own lock, so lines written from different threads never mix:
//   "Recv " + local date and time + ": " + data + CR LF
//   "Sent " + local date and time + ": " + data + CR LF
// The same lines carry messages the WebSocket layer has already decoded. A CR or LF inside the
// data is written as "<CR>" or "<LF>" (no peer can forge a line), and a new log file is readable
// by its owner only.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "platform/net/ConnectionLog.h"
#include "platform/net/IOHandler.h"

namespace ferrowire {

class TvxrIdLogFileBase : public net::ConnectionLogFile {
 public:
  // Raw data as it was sent or received (one character per byte).
  virtual void LogSendString(std::string_view data);
  virtual void LogRecvString(std::string_view data);
  // A message the WebSocket layer decoded.
  virtual void LogSendDecodedString(std::string_view text);
  virtual void LogRecvDecodedString(std::string_view text);

  // The log's own lock, for a caller that opens, writes and closes as one step.
  void EnterCS() FERROWIRE_ACQUIRE(Lock_) { Lock_.Acquire(); }
  void LeaveCS() FERROWIRE_RELEASE(Lock_) { Lock_.Release(); }

 protected:
  void LogWriteString(std::string_view line) override;

 private:
  TvxrCriticalSection Lock_;
};

// The log object of the client transports.
class TvxrIdLogFileClient : public TvxrIdLogFileBase {};

class TvxrIdLogFileServerConnection;

// The traffic log of a server: one file for every connection it accepts. Each line of a
// connection begins with the peer's address and port joined by ":" and a blank. Held by a
// shared pointer (the logs of its connections hold it too).
class TvxrIdLogFileServer : public TvxrIdLogFileBase,
                            public std::enable_shared_from_this<TvxrIdLogFileServer> {
 public:
  // Makes the log of one accepted connection, writing into this file.
  virtual std::shared_ptr<TvxrIdLogFileServerConnection> Accept(const net::IOHandler& aConnection);
  // One line of a connection: peer, a blank, kind ("Recv", "Sent" or another marker), a blank,
  // the date and time, ": ", the data.
  void LogConnectionLine(std::string_view peer, std::string_view kind, std::string_view data);
};

// The log of one connection of a server. It writes nothing once Active is false.
class TvxrIdLogFileServerConnection {
 public:
  TvxrIdLogFileServerConnection(std::shared_ptr<TvxrIdLogFileServer> aOwner, std::string aPeer);
  virtual ~TvxrIdLogFileServerConnection() = default;

  // "ip:port" of the handler's peer, or "0.0.0.0:0" when it has none.
  static std::string PeerText(const net::IOHandler& aConnection);

  virtual void LogRecvString(std::string_view data);
  virtual void LogSendString(std::string_view data);

  // An intercept that logs every chunk received and sent, for the connection's I/O handler.
  static std::shared_ptr<const net::IOIntercept> MakeIntercept(
      std::shared_ptr<TvxrIdLogFileServerConnection> aLog);

  TvxrIdLogFileServer& Owner() { return *Owner_; }
  const std::string& Peer() const { return Peer_; }
  std::atomic<bool> Active{true};

 private:
  const std::shared_ptr<TvxrIdLogFileServer> Owner_;
  const std::string Peer_;
};

}  // namespace ferrowire
