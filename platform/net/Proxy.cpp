/*
 * Opens a tunnel through an HTTP or SOCKS proxy on a connected socket. NegotiateProxy checks the
 * host, then hands an Exchange to the function for the proxy's type. That function writes the
 * request and reads the reply. Exchange reads exactly the counts asked for, so bytes the proxy
 * sends after its reply stay in the socket for the tunnel. One deadline, fixed when the Exchange
 * is made, bounds every wait of the handshake. A refusal or an unexpected answer raises
 * ProxyError, and running out of time raises ReadTimeoutError.
 */
#include "platform/net/Proxy.h"

#include <netinet/in.h>

#include <cctype>
#include <chrono>
#include <iterator>

#include "platform/net/NetErrors.h"
#include "platform/net/Socket.h"
#include "platform/rtl/Crypto.h"

namespace ferrowire::net {
namespace {

using Clock = std::chrono::steady_clock;

// The longest HTTP proxy reply head we read.
constexpr size_t MaxHttpHead = 16384;

namespace proxytexts {
constexpr const char* ClosedDuringHandshake =
    "The proxy closed the connection during the handshake.";
constexpr const char* NoAnswer = "The proxy did not answer in time.";
constexpr const char* BadHost = "The host name for the proxy is empty or holds invalid characters.";
constexpr const char* HttpHeadTooLong = "The HTTP proxy's reply is too long.";
constexpr const char* HttpBadReply = "The HTTP proxy sent no HTTP reply: ";
constexpr const char* HttpRefused = "The HTTP proxy refused the tunnel: ";
constexpr const char* Socks4OnlyIPv4 = "A SOCKS4 proxy can only reach IPv4 addresses.";
constexpr const char* Socks4BadReply = "The SOCKS4 proxy sent an invalid reply.";
constexpr const char* Socks4Refused = "The SOCKS4 proxy refused the connection: ";
constexpr const char* Socks5BadReply = "The SOCKS5 proxy sent an invalid reply.";
constexpr const char* Socks5NoMethod =
    "The SOCKS5 proxy accepted none of the offered authentication methods.";
constexpr const char* Socks5AuthFailed = "The SOCKS5 proxy refused the user name or password.";
constexpr const char* Socks5Refused = "The SOCKS5 proxy refused the connection: ";
constexpr const char* BadUserId = "The SOCKS4 user id holds a NUL character.";
constexpr const char* TooLong =
    "A user name, password or host name for the SOCKS proxy is longer than 255 bytes.";
}  // namespace proxytexts

// Reads exact counts from the socket, never more, so the tunnelled stream stays unread.
class Exchange {
 public:
  Exchange(Socket& socket, int timeoutMs)
      : Socket_(socket),
        TimeoutMs_(timeoutMs),
        Deadline_(Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0))
  {}

  void Send(const TBytes& bytes) { Socket_.Send(bytes.data(), bytes.size()); }

  void Read(uint8_t* data, size_t size)
  {
    while (size > 0) {
      const ssize_t n = Socket_.ReceiveNow(data, size);
      // A positive count is taken as received, and 0 means the proxy closed; any other result
      // falls through to a wait for readability.
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n == 0) throw ProxyError(proxytexts::ClosedDuringHandshake);
      int wait = -1;
      if (TimeoutMs_ > 0) {
        // Rounding up means 0.4 ms left still waits 1 ms instead of timing out early; a passed
        // deadline gives a wait of 0.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(Deadline_ - Clock::now()).count();
        wait = left < 0 ? 0 : static_cast<int>(left);
      }
      switch (Socket_.WaitReadable(wait, true)) {
        case Socket::WaitResult::TimedOut:
          throw ReadTimeoutError(proxytexts::NoAnswer);
        case Socket::WaitResult::Closed:
          throw ClosedSocket(texts::SocketClosed);
        case Socket::WaitResult::Ready:
          break;
      }
    }
  }

  TBytes Read(size_t size)
  {
    TBytes bytes(size);
    Read(bytes.data(), size);
    return bytes;
  }

  uint8_t ReadByte()
  {
    uint8_t b;
    Read(&b, 1);
    return b;
  }

 private:
  Socket& Socket_;
  const int TimeoutMs_;
  const Clock::time_point Deadline_;
};

void CheckHost(const std::string& host)
{
  if (host.empty()) throw ProxyError(proxytexts::BadHost);
  for (const char c : host) {
    // Rejects control characters, spaces and DEL, which would break the request line or the SOCKS
    // request; bytes from 0x80 up pass.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) throw ProxyError(proxytexts::BadHost);
  }
}

void Append(TBytes& bytes, const std::string& text)
{
  bytes.insert(bytes.end(), text.begin(), text.end());
}

void AppendPort(TBytes& bytes, uint16_t port)
{
  // Big-endian order: port 8080 is sent as 0x1F, 0x90.
  bytes.push_back(static_cast<uint8_t>(port >> 8));
  bytes.push_back(static_cast<uint8_t>(port & 0xFF));
}

void AppendShortText(TBytes& bytes, const std::string& text)
{
  // The length goes in one byte, so 255 is the most it can say.
  if (text.size() > 255) throw ProxyError(proxytexts::TooLong);
  bytes.push_back(static_cast<uint8_t>(text.size()));
  Append(bytes, text);
}

void HttpConnect(Exchange& x, const ProxySettings& proxy, const std::string& host, uint16_t port)
{
  // An IPv6 literal is bracketed: "::1" and 443 give "[::1]:443".
  const std::string authority =
      (IsIPv6Literal(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.0\r\nHost: " + authority + "\r\n";
  if (!proxy.Username.empty()) {
    request += "Proxy-Authorization: Basic " +
               rtl::Base64Encode(proxy.Username + ":" + proxy.Password) + "\r\n";
  }
  request += "\r\n";
  x.Send(BytesOf(request));

  std::string head;
  // The head is read one byte at a time so no byte past its blank line is consumed.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= MaxHttpHead) throw ProxyError(proxytexts::HttpHeadTooLong);
    head.push_back(static_cast<char>(x.ReadByte()));
    // A head that ends with bare line feeds is also accepted.
    if (head.size() >= 2 && head.compare(head.size() - 2, 2, "\n\n") == 0) break;  // bare LF
  }
  std::string status = head.substr(0, head.find('\n'));
  if (!status.empty() && status.back() == '\r') status.pop_back();
  // "HTTP/1.1 200 Connection established"
  if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0 ||
      status.find(' ') == std::string::npos) {
    throw ProxyError(proxytexts::HttpBadReply + status);
  }
  const std::string code = status.substr(status.find(' ') + 1, 3);
  // Any 2xx code opens the tunnel. Another numeric code is a refusal, reported with the text after
  // the space. Anything else is not HTTP.
  if (code.size() != 3 || code[0] != '2' || !isdigit(static_cast<unsigned char>(code[1])) ||
      !isdigit(static_cast<unsigned char>(code[2]))) {
    if (code.size() == 3 && isdigit(static_cast<unsigned char>(code[0]))) {
      throw ProxyError(proxytexts::HttpRefused + status.substr(status.find(' ') + 1));
    }
    throw ProxyError(proxytexts::HttpBadReply + status);
  }
}

std::string Socks4ReplyText(uint8_t code)
{
  switch (code) {
    case 0x5B:
      return "request rejected or failed.";
    case 0x5C:
      return "the proxy cannot reach the client's identd.";
    case 0x5D:
      return "the client's identd reported another user id.";
    default:
      return "code " + std::to_string(code) + ".";
  }
}

void Socks4Connect(Exchange& x, const ProxySettings& proxy, const std::string& host, uint16_t port,
                   bool v4a)
{
  // Version 4, command 1, followed by the port and then the address.
  TBytes request{4, 1};
  AppendPort(request, port);
  const bool literal = IsIPv4Literal(host);
  if (IsIPv6Literal(host)) throw ProxyError(proxytexts::Socks4OnlyIPv4);
  if (v4a && !literal) {
    request.insert(request.end(), {0, 0, 0, 1});
  } else {
    // Plain SOCKS4, and SOCKS4A given an IPv4 literal, resolve locally and send the first IPv4
    // address.
    const SocketAddress target = ResolveAddresses(host, port, IPVersion::IPv4).front();
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(target.Data());
    const auto* ip = reinterpret_cast<const uint8_t*>(&v4->sin_addr);
    request.insert(request.end(), ip, ip + 4);
  }
  // The user id ends at a NUL, so an inner one would cut it short.
  if (proxy.Username.find('\0') != std::string::npos) throw ProxyError(proxytexts::BadUserId);
  Append(request, proxy.Username);
  request.push_back(0);
  if (v4a && !literal) {
    Append(request, host);
    request.push_back(0);
  }
  x.Send(request);
  const TBytes reply = x.Read(8);
  // The SOCKS4 reply is always 8 bytes, and its first byte may be 0 or 4.
  if (reply[0] != 0 && reply[0] != 4) throw ProxyError(proxytexts::Socks4BadReply);
  if (reply[1] != 0x5A) throw ProxyError(proxytexts::Socks4Refused + Socks4ReplyText(reply[1]));
}

std::string Socks5ReplyText(uint8_t code)
{
  static const char* const names[] = {"succeeded.",
                                      "general SOCKS server failure.",
                                      "connection not allowed by ruleset.",
                                      "network unreachable.",
                                      "host unreachable.",
                                      "connection refused.",
                                      "TTL expired.",
                                      "command not supported.",
                                      "address type not supported."};
  if (code < std::size(names)) return names[code];
  return "code " + std::to_string(code) + ".";
}

void Socks5Connect(Exchange& x, const ProxySettings& proxy, const std::string& host, uint16_t port)
{
  const bool withAuth = !proxy.Username.empty();
  // With a user name, two methods are offered: 0 and 2 (user name and password); otherwise only 0.
  x.Send(withAuth ? TBytes{5, 2, 0, 2} : TBytes{5, 1, 0});
  const TBytes choice = x.Read(2);
  if (choice[0] != 5) throw ProxyError(proxytexts::Socks5BadReply);
  // Method 2 is followed only when it was offered; a proxy that picks it without a user name gets
  // Socks5NoMethod.
  if (choice[1] == 2 && withAuth) {
    // The first byte of the user name and password request is its version, 1.
    TBytes auth{1};
    AppendShortText(auth, proxy.Username);
    AppendShortText(auth, proxy.Password);
    x.Send(auth);
    const TBytes status = x.Read(2);
    if (status[1] != 0) throw ProxyError(proxytexts::Socks5AuthFailed);
  } else if (choice[1] != 0) {
    throw ProxyError(proxytexts::Socks5NoMethod);
  }

  TBytes request{5, 1, 0};
  // A host beginning with '[' goes as a name even when FromLiteral parses it.
  if (const auto literal = SocketAddress::FromLiteral(host, port); literal && host.front() != '[') {
    if (literal->Family() == AF_INET) {
      const auto* ip = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(literal->Data())->sin_addr);
      request.push_back(1);
      request.insert(request.end(), ip, ip + 4);
    } else {
      const auto* ip = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(literal->Data())->sin6_addr);
      request.push_back(4);
      request.insert(request.end(), ip, ip + 16);
    }
  } else {
    request.push_back(3);
    AppendShortText(request, host);
  }
  AppendPort(request, port);
  x.Send(request);

  const TBytes reply = x.Read(4);
  if (reply[0] != 5) throw ProxyError(proxytexts::Socks5BadReply);
  if (reply[1] != 0) throw ProxyError(proxytexts::Socks5Refused + Socks5ReplyText(reply[1]));
  size_t rest;
  // The address type sets how many bytes follow: 1 is 4 bytes, 4 is 16, and 3 is a length byte and
  // then that many.
  switch (reply[3]) {
    case 1:
      rest = 4;
      break;
    case 4:
      rest = 16;
      break;
    case 3:
      rest = x.ReadByte();
      break;
    default:
      throw ProxyError(proxytexts::Socks5BadReply);
  }
  // Read and dropped so that the next byte on the socket is the tunnel's first.
  x.Read(rest + 2);  // the bound address and port, unused
}

}  // namespace

void NegotiateProxy(Socket& socket, const ProxySettings& proxy, const std::string& host,
                    uint16_t port, int timeoutMs)
{
  // Checked before anything is sent to the proxy.
  CheckHost(host);
  Exchange x(socket, timeoutMs);
  switch (proxy.Type) {
    case ProxyType::Http:
      HttpConnect(x, proxy, host, port);
      break;
    case ProxyType::Socks4:
      Socks4Connect(x, proxy, host, port, false);
      break;
    case ProxyType::Socks4A:
      Socks4Connect(x, proxy, host, port, true);
      break;
    case ProxyType::Socks5:
      Socks5Connect(x, proxy, host, port);
      break;
  }
}

}  // namespace ferrowire::net
