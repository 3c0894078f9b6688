#pragma once
// The errors of the socket layer and the texts they carry.
//
// Every error here derives from NetError (and so from ferrowire::Exception). A caller that needs
// to tell kinds apart catches the class:
//   SilentNetError               a quiet end of a connection that needs no report
//     ConnectionClosedGracefully   the peer closed its end (end of stream)
//   ClosedSocket                 the socket was closed on this side before the operation
//   SocketError                  a failed system call on a socket, with its errno (ErrorCode)
//     BindError                    a listening address that could not be bound
//   ReadTimeoutError, ConnectTimeoutError  a wait that ran out
//   ResolveError                 a host name that did not resolve
//   ProxyError                   a proxy that refused or spoke something unexpected
//   LineTooLong                  a line longer than the reader's limit
//   HttpUnsupportedAuthorisationScheme  an HTTP request whose credentials a server's
//                                authentication cannot take (the server answers 401)

#include <string>

#include "platform/rtl/Exceptions.h"

namespace ferrowire::net {

FERROWIRE_EXCEPTION_CLASS(NetError, Exception);
FERROWIRE_EXCEPTION_CLASS(SilentNetError, NetError);
FERROWIRE_EXCEPTION_CLASS(ConnectionClosedGracefully, SilentNetError);
FERROWIRE_EXCEPTION_CLASS(ClosedSocket, NetError);
FERROWIRE_EXCEPTION_CLASS(ReadTimeoutError, NetError);
FERROWIRE_EXCEPTION_CLASS(ConnectTimeoutError, NetError);
FERROWIRE_EXCEPTION_CLASS(ResolveError, NetError);
FERROWIRE_EXCEPTION_CLASS(ProxyError, NetError);
FERROWIRE_EXCEPTION_CLASS(LineTooLong, NetError);
FERROWIRE_EXCEPTION_CLASS(HttpUnsupportedAuthorisationScheme, NetError);

// A failed socket call. ErrorCode is the errno value (ECONNREFUSED, ECONNRESET, ...).
class SocketError : public NetError {
 public:
  SocketError(std::string message, int errorCode)
      : NetError(std::move(message)), ErrorCode(errorCode)
  {}
  std::string ClassName() const override { return "SocketError"; }
  std::unique_ptr<Exception> Clone() const override { return std::make_unique<SocketError>(*this); }
  [[noreturn]] void Raise() const override { throw *this; }

  int ErrorCode;
};

class BindError : public SocketError {
 public:
  using SocketError::SocketError;
  std::string ClassName() const override { return "BindError"; }
  std::unique_ptr<Exception> Clone() const override { return std::make_unique<BindError>(*this); }
  [[noreturn]] void Raise() const override { throw *this; }
};

// The texts of the errors above.
namespace texts {
inline constexpr const char* ClosedGracefully = "Connection closed gracefully.";
inline constexpr const char* SocketClosed = "Socket is closed.";
inline constexpr const char* ReadTimedOut = "Read timed out.";
inline constexpr const char* ConnectTimedOut = "Connect timed out.";
inline constexpr const char* SendTimedOut = "Send timed out.";
inline constexpr const char* AlreadyConnected = "Already connected.";
inline constexpr const char* LineTooLong = "Line is longer than the limit of ";
inline constexpr const char* UnsupportedAuthorisationScheme = "Unsupported authorization scheme.";
inline constexpr const char* NoHandler = "The handler factory made no I/O handler.";
inline constexpr const char* NoOnExecute = "The server has no OnExecute handler.";
inline constexpr const char* WriteQueueFull = "The peer does not read: its write queue is past ";
inline constexpr const char* FileEnded = "The file ended before its bytes were sent.";
inline constexpr const char* WriteStalled = "The peer did not read its data in time.";
inline constexpr const char* StopFromOwnThread =
    "A server cannot be stopped from one of its own threads.";
}  // namespace texts

// Raises SocketError for errno value error of the call named by what: "Socket error 111
// (connect): Connection refused".
[[noreturn]] void RaiseSocketError(const char* what, int error);

}  // namespace ferrowire::net
