// The client side of the opening handshake on an in-memory transport: the request's lines, the
// checks of the reply (fed in chunks down to single bytes), redirects, and the first frames that
// follow the reply.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "platform/net/MemoryIOHandler.h"
#include "platform/rtl/Crypto.h"
#include "platform/rtl/Text.h"
#include "tests/support/WSFrames.h"

namespace ferrowire {
namespace {

std::vector<std::string> Lines(const TBytes& bytes)
{
  std::vector<std::string> lines;
  rtl::StringList list;
  list.SetText(std::string(bytes.begin(), bytes.end()));
  for (const std::string& line : list) lines.push_back(line);
  return lines;
}

// A client connection over a memory transport, with its events recorded.
struct Client {
  Client()
  {
    Connection->Host = "example.org";
    Connection->Port = 8080;
    Connection->SetTransport(trpRFC6455);
    Connection->OnEnabled = [this](TvxrWSConnectionClient*) { Enabled = true; };
    Connection->OnRedirect = [this](TvxrWSConnectionClient*, const std::string& location) {
      Redirect = location;
    };
    Connection->OnMessage = [this](TvxrWSConnection*, const std::string& text) {
      Messages.push_back(text);
    };
  }

  // Writes the request; returns its lines.
  std::vector<std::string> Request()
  {
    Connection->DoInitialize(IO);
    return Lines(IO->TakeWritten());
  }

  // Feeds the reply in chunks of chunkSize bytes and runs the read loop until the transport has
  // nothing more; returns the exception's message, or nothing.
  std::optional<std::string> Reply(const std::string& reply, size_t chunkSize)
  {
    IO->FeedInChunks(TBytes(reply.begin(), reply.end()), chunkSize);
    try {
      for (int calls = 0; calls < 100000 && (IO->PendingChunks() > 0 || !IO->InputIsEmpty());
           ++calls) {
        Connection->DoReadData(false);
        if (!Redirect.empty()) break;
      }
    } catch (const Exception& e) {
      return e.Message;
    }
    return std::nullopt;
  }

  std::string Accept() const { return TvxrWSHandshake::GetWebSocketAccept(Connection->Key); }

  std::shared_ptr<net::MemoryIOHandler> IO = std::make_shared<net::MemoryIOHandler>();
  std::shared_ptr<TvxrWSConnectionClient> Connection = std::make_shared<TvxrWSConnectionClient>();
  bool Enabled = false;
  std::string Redirect;
  std::vector<std::string> Messages;
};

TEST(ClientHandshakeRequest, LinesInOrderWithCredentialsProtocolsAndExtensions)
{
  Client c;
  c.Connection->Options.SetParameters("caller");
  c.Connection->RequestProtocols = "chat,superchat";
  c.Connection->Authentication.Enabled = true;
  // The Basic value below is Base64 of user, a colon and the password, with the é of this user as
  // the one byte \xe9 rather than its two UTF-8 bytes.
  c.Connection->Authentication.User = "u\xc3\xa9";  // "ué": sent in Windows-1252
  c.Connection->Authentication.Password = "p";
  c.Connection->Authentication.Basic.Enabled = true;
  c.Connection->Authentication.Token.Enabled = true;
  c.Connection->Authentication.Token.AuthToken = "t0k";
  c.Connection->Extensions.SetMode(appClient);
  c.Connection->Extensions.PerMessage_Deflate().Enabled = true;
  const std::vector<std::string> lines = c.Request();

  // Twelve entries: the request line, ten header lines and the empty line that ends the header, so
  // a header that is added, dropped or doubled shows up here before the order checks.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "GET /caller HTTP/1.1");
  EXPECT_EQ(lines[1], "Host: example.org:8080");
  EXPECT_EQ(lines[2], "Upgrade: websocket");
  EXPECT_EQ(lines[3], "Connection: Upgrade");
  EXPECT_EQ(lines[4], "Sec-WebSocket-Key: " + c.Connection->Key);
  // With no Origin option set, the Origin line carries the host name without its port.
  EXPECT_EQ(lines[5], "Origin: example.org");
  EXPECT_EQ(lines[6], "Sec-WebSocket-Protocol: chat,superchat");
  EXPECT_EQ(lines[7], "Authorization: Basic " + rtl::Base64Encode(std::string("u\xe9:p")));
  EXPECT_EQ(lines[8], "Authorization: Bearer t0k");
  // Only the start of the line is compared, since parameters of the extension may follow its name.
  EXPECT_EQ(lines[9].rfind("Sec-WebSocket-Extensions: permessage-deflate", 0), 0u) << lines[9];
  EXPECT_EQ(lines[10], "Sec-WebSocket-Version: 13");
  EXPECT_EQ(lines[11], "");
  // SetParameters("caller") is kept with a leading slash added, the same path the request line
  // uses.
  EXPECT_EQ(c.Connection->Options.GetParameters(), "/caller");
  // The key is random bytes in Base64; 24 characters decode to 16 bytes, which is the length
  // checked here and at the end of EachKeyIsNew.
  EXPECT_EQ(rtl::Base64Decode(c.Connection->Key).size(), 16u);
}

TEST(ClientHandshakeRequest, HostLineOriginAndTheHandshakeEvent)
{
  struct Case {
    std::string Host;
    int32_t Port;
    std::string Expected;
  };
  // Ports 443 and 80 leave the port off the Host line, any other is appended; an IPv6 address is
  // put in brackets so that its colons are not taken for the port separator.
  const Case cases[] = {
      {"example.org", 443, "Host: example.org"},
      {"example.org", 80, "Host: example.org"},
      {"example.org", 8080, "Host: example.org:8080"},
      {"::1", 9000, "Host: [::1]:9000"},
  };
  for (const Case& k : cases) {
    Client c;
    c.Connection->Host = k.Host;
    c.Connection->Port = k.Port;
    c.Connection->Options.Origin = "http://origin.example";
    c.Connection->OnHandshake = [](TvxrWSConnection*, rtl::StringList& headers) {
      headers.Add("X-Extra: 1");
    };
    const std::vector<std::string> lines = c.Request();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[1], k.Expected);
    EXPECT_EQ(lines[5], "Origin: http://origin.example");
    // Lines that OnHandshake adds come last, just before the empty line that ends the header.
    EXPECT_EQ(lines[lines.size() - 2], "X-Extra: 1");
  }

  // A value that holds a line break would add lines of its own: refused, nothing written.
  Client c;
  c.Connection->Options.Origin = "o\r\nX-Injected: 1";
  EXPECT_THROW(c.Request(), TvxrWSException);
  // The line break is caught before anything is written, so no part of the request reaches the
  // transport.
  EXPECT_TRUE(c.IO->Written().empty());
}

TEST(ClientHandshakeRequest, EachKeyIsNew)
{
  Client a, b;
  a.Request();
  b.Request();
  // Two clients made one after the other still get different keys, so the key is drawn per
  // connection and not fixed.
  EXPECT_NE(a.Connection->Key, b.Connection->Key);
  EXPECT_EQ(a.Connection->Key.size(), 24u);
}

TEST(ClientHandshakeReply, ChecksOfTheReply)
{
  struct Case {
    const char* Name;
    std::string Asked;                                    // the subprotocols asked for
    std::function<std::string(const std::string&)> Make;  // the reply, from the accept value
    std::optional<std::string> Error;
    std::string Protocol;
  };
  // Builds a reply from a status and extra header lines, leaving the accept value to be filled in
  // per client, since each client sends its own random key.
  auto reply = [](std::string status, std::string extra) {
    return [status, extra](const std::string& accept) {
      return "HTTP/1.1 " + status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
             "Sec-WebSocket-Accept: " + accept + "\r\n" + extra + "\r\n";
    };
  };
  const Case cases[] = {
      {"plain", "", reply("101 Switching Protocols", ""), std::nullopt, ""},
      {"subprotocol chosen", "chat,superchat",
       reply("101 Switching Protocols", "Sec-WebSocket-Protocol: chat\r\n"), std::nullopt, "chat"},
      {"subprotocol not asked for", "chat,superchat",
       reply("101 Switching Protocols", "Sec-WebSocket-Protocol: other\r\n"),
       "Protocol not supported other.", ""},
      {"subprotocol without asking", "",
       reply("101 Switching Protocols", "Sec-WebSocket-Protocol: chat\r\n"),
       "Protocol not supported chat.", ""},
      {"status 200", "", reply("200 OK", ""),
       "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]", ""},
      {"mixed-case upgrade", "",
       [](const std::string& accept) {
         // Header names and the websocket and upgrade tokens are compared without regard to case,
         // and the reason text after 101 is not checked.
         return "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nCONNECTION: upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                accept + "\r\n\r\n";
       },
       std::nullopt, ""},
      {"upgrade to h2c", "",
       [](const std::string& accept) {
         // An Upgrade token other than websocket fails even with a valid accept value.
         return "HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                accept + "\r\n\r\n";
       },
       "Error Decoding Header: Upgrade", ""},
      {"connection kept alive", "",
       [](const std::string& accept) {
         // Connection must name Upgrade; keep-alive alone fails with the same message as a wrong
         // Upgrade token.
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
                "Sec-WebSocket-Accept: " +
                accept + "\r\n\r\n";
       },
       "Error Decoding Header: Upgrade", ""},
      {"wrong accept", "",
       [](const std::string&) {
         // A fixed accept value, not computed from this client's random key, so the check must
         // fail.
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
       },
       "Handshake Error: Invalid Accept Key", ""},
      {"bare line feeds", "",
       [](const std::string& accept) {
         // Lines ended by a bare line feed are accepted as well as those ended by a carriage
         // return and line feed.
         return "HTTP/1.1 101 OK\nUpgrade: websocket\nConnection: Upgrade\n"
                "Sec-WebSocket-Accept: " +
                accept + "\n\n";
       },
       std::nullopt, ""},
  };
  for (const Case& k : cases) {
    // Each case runs byte by byte, in 7-byte pieces that split header lines midway, and whole, so
    // the parser has to keep partial lines between reads.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(k.Name) + ", chunks of " + std::to_string(chunk));
      Client c;
      c.Connection->RequestProtocols = k.Asked;
      c.Request();
      const std::optional<std::string> error = c.Reply(k.Make(c.Accept()), chunk);
      EXPECT_EQ(error, k.Error);
      // The OnEnabled event and the connection's own Enabled flag both follow success; any error
      // leaves both false.
      EXPECT_EQ(c.Enabled, !k.Error.has_value());
      EXPECT_EQ(c.Connection->Enabled.load(), !k.Error.has_value());
      if (!k.Error) {
        EXPECT_EQ(c.Connection->Protocol, k.Protocol);
      }
    }
  }
}

TEST(ClientHandshakeReply, RedirectGoesToItsHandlerWithoutTheAcceptCheck)
{
  // Content-Length 5 covers "body" and its line feed; these bytes must be neither checked as a
  // handshake nor read as a frame.
  const std::string redirect =
      "HTTP/1.1 301 Moved Permanently\r\nLocation: ws://other.example:81/x\r\n"
      "Content-Length: 5\r\n\r\nbody\n";
  Client c;
  c.Request();
  // No error although the reply has no accept value: a 301 goes to OnRedirect instead of the
  // accept check.
  EXPECT_EQ(c.Reply(redirect, 3), std::nullopt);
  EXPECT_EQ(c.Redirect, "ws://other.example:81/x");
  EXPECT_FALSE(c.Enabled);
  // Nothing more is read from the connection that is being left.
  c.IO->Feed(std::string_view("HTTP/1.1 101 OK\r\n\r\n"));
  c.IO->DeliverAll();
  c.Connection->DoReadData(false);
  EXPECT_TRUE(c.IO->InputIsEmpty());
  EXPECT_FALSE(c.Enabled);

  Client unhandled;
  // Without a redirect handler the same reply ends in an exception that names the location.
  unhandled.Connection->OnRedirect = nullptr;
  unhandled.Request();
  EXPECT_EQ(unhandled.Reply(redirect, 4096), "Redirect to: ws://other.example:81/x");
}

TEST(ClientHandshakeReply, ExtensionsAnswerAndFramesRightBehindTheReply)
{
  Client c;
  c.Connection->Extensions.SetMode(appClient);
  c.Connection->Extensions.PerMessage_Deflate().Enabled = true;
  c.Request();
  // The text frame follows the header in the same piece of input, so the frame has to be parsed
  // from the bytes left after the blank line rather than dropped with the header.
  const TBytes frame = testing::EncodeFrame(1, "first", true, false);
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      c.Accept() + "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
  reply.append(frame.begin(), frame.end());
  EXPECT_EQ(c.Reply(reply, 4096), std::nullopt);
  EXPECT_TRUE(c.Enabled);
  // Compression is on because the reply named permessage-deflate in answer to the offer.
  EXPECT_TRUE(c.Connection->Extensions.GetCompression());
  EXPECT_EQ(c.Messages, std::vector<std::string>{"first"});
}

TEST(ClientHandshakeReply, AReplyThatNeverEndsIsBounded)
{
  Client c;
  // The header never reaches its blank line; the reply is 2020 bytes in 512-byte pieces, and with
  // the limit at 1000 bytes it fails on size instead of waiting for more input.
  c.Connection->MaxReplyHeaderSize = 1000;
  c.Request();
  const std::string endless = "HTTP/1.1 101 OK\r\nX: " + std::string(2000, 'a');
  EXPECT_EQ(c.Reply(endless, 512),
            "Handshake Error: the reply's header lines are longer than 1000 bytes");
}

TEST(ClientHandshakeTransport, RawTCPIsEnabledAtOnceAndHTTP2FallsBackWithoutH2)
{
  Client raw;
  raw.Connection->SetTransport(trpTCP);
  // Raw TCP writes no request at all and raises OnEnabled at once, without a reply.
  EXPECT_TRUE(raw.Request().empty());
  EXPECT_TRUE(raw.Enabled);

  Client h2;
  h2.Connection->SetTransport(trpRFC8441);
  const std::vector<std::string> lines = h2.Request();
  ASSERT_FALSE(lines.empty());
  // RFC 8441 falls back to the HTTP/1.1 upgrade request here, and the transport reads back as RFC
  // 6455 afterwards.
  EXPECT_EQ(lines[0], "GET / HTTP/1.1");
  EXPECT_EQ(h2.Connection->GetTransport(), trpRFC6455);
}

TEST(ClientHandshakeTransport, BeforeDisconnectIsGivenOnce)
{
  Client c;
  int notices = 0;
  c.Connection->OnBeforeDisconnect = [&](TvxrWSConnectionClient*) { ++notices; };
  c.Request();
  // DisconnectPeer and then DoDisconnect both end the same connection, yet OnBeforeDisconnect must
  // run only once, and the transport must be closed from this side.
  c.Connection->DisconnectPeer(false);
  c.Connection->DoDisconnect("", 1000);
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(c.IO->ClosedHere());
}

}  // namespace
}  // namespace ferrowire
