/*
 * Routes traffic logging into a log file. Raw sent or received data goes to the base log's
 * LogSentData or LogReceivedData, while decoded messages become "Sent" or "Recv" lines through
 * FormatLine, and every line is written under this log's own lock. A server log makes one
 * connection log per accepted handler. That connection log prefixes its lines with the peer text
 * and writes through its owner, and an intercept built on it forwards each I/O chunk to it.
 */
#include "lib/foundation/vxrSocket_Classes_Indy.h"

#include <mutex>
#include <string>
#include <utility>

namespace ferrowire {

void TvxrIdLogFileBase::LogSendString(std::string_view data)
{
  LogSentData(data);
}

void TvxrIdLogFileBase::LogRecvString(std::string_view data)
{
  LogReceivedData(data);
}

void TvxrIdLogFileBase::LogSendDecodedString(std::string_view text)
{
  LogWriteString(FormatLine("Sent", text));
}

void TvxrIdLogFileBase::LogRecvDecodedString(std::string_view text)
{
  LogWriteString(FormatLine("Recv", text));
}

void TvxrIdLogFileBase::LogWriteString(std::string_view line)
{
  // Every connection log of a server writes through its owner here, so this one lock orders the
  // lines of all of that server's connections.
  std::lock_guard lock(Lock_);
  net::ConnectionLogFile::LogWriteString(line);
}

std::shared_ptr<TvxrIdLogFileServerConnection> TvxrIdLogFileServer::Accept(
    const net::IOHandler& aConnection)
{
  // shared_from_this needs the server log to be held by a shared_ptr already; the new connection
  // log then keeps the server log alive.
  return std::make_shared<TvxrIdLogFileServerConnection>(
      shared_from_this(), TvxrIdLogFileServerConnection::PeerText(aConnection));
}

void TvxrIdLogFileServer::LogConnectionLine(std::string_view peer, std::string_view kind,
                                            std::string_view data)
{
  std::string line(peer);
  line += ' ';
  line += FormatLine(kind, data);
  LogWriteString(line);
}

TvxrIdLogFileServerConnection::TvxrIdLogFileServerConnection(
    std::shared_ptr<TvxrIdLogFileServer> aOwner, std::string aPeer)
    : Owner_(std::move(aOwner)), Peer_(std::move(aPeer))
{}

std::string TvxrIdLogFileServerConnection::PeerText(const net::IOHandler& aConnection)
{
  const std::string ip = aConnection.PeerIP();
  // A handler with no peer address still gives a well-formed prefix.
  if (ip.empty()) return "0.0.0.0:0";
  return ip + ":" + std::to_string(aConnection.PeerPort());
}

void TvxrIdLogFileServerConnection::LogRecvString(std::string_view data)
{
  // Active is checked on each chunk, so clearing it stops the lines even while an intercept still
  // holds this log.
  if (Active) Owner_->LogConnectionLine(Peer_, "Recv", data);
}

void TvxrIdLogFileServerConnection::LogSendString(std::string_view data)
{
  if (Active) Owner_->LogConnectionLine(Peer_, "Sent", data);
}

std::shared_ptr<const net::IOIntercept> TvxrIdLogFileServerConnection::MakeIntercept(
    std::shared_ptr<TvxrIdLogFileServerConnection> aLog)
{
  auto intercept = std::make_shared<net::IOIntercept>();
  // Both lambdas hold aLog by shared pointer, so the connection log and, through Owner_, its
  // server log live as long as the intercept does.
  intercept->Received = [aLog](const uint8_t* data, size_t size) {
    aLog->LogRecvString(std::string_view(reinterpret_cast<const char*>(data), size));
  };
  intercept->Sent = [aLog](const uint8_t* data, size_t size) {
    aLog->LogSendString(std::string_view(reinterpret_cast<const char*>(data), size));
  };
  return intercept;
}

}  // namespace ferrowire
