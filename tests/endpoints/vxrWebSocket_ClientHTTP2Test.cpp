// The client's WebSocket over HTTP/2 on an in-memory transport that agreed on "h2": what goes
// out at once, the extended CONNECT after the server's SETTINGS, the reply's checks, the
// connection's own frames (fed in chunks down to single octets), the frames in DATA both ways
// under the windows, the limits, and the endings of the stream.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "platform/net/MemoryIOHandler.h"
#include "tests/support/H2Frames.h"
#include "tests/support/WSFrames.h"

namespace ferrowire {
namespace {

using testing::H2Client;
using testing::H2Decoder;
using testing::H2Fields;
using testing::H2Frames;
using testing::H2WireFrame;
using testing::operator+;
using testing::operator+=;

constexpr uint8_t Data = 0, Headers = 1, Settings = 4, Ping = 6, GoAway = 7, WindowUpdate = 8,
                  Continuation = 9;
constexpr uint16_t InitialWindowSize = 4, EnableConnectProtocol = 8;

class H2Memory : public net::MemoryIOHandler {
 public:
  std::string ALPNProtocol() const override { return "h2"; }
  // Set: the next write is answered at once by the peer's end of the connection, and the read
  // side closes the socket on it before the writer goes on.
  bool EndAfterNextWrite = false;

 protected:
  void WriteToSource(const uint8_t* data, size_t size) override
  {
    net::MemoryIOHandler::WriteToSource(data, size);
    if (!std::exchange(EndAfterNextWrite, false)) return;
    SetPeerClosed();
    Close();
  }
};

// A client connection over a memory transport with "h2", with its events recorded, and the
// server's side: its frames and a decoder for the client's header blocks.
struct H2 {
  H2()
  {
    Connection->Host = "example.org";
    Connection->Port = 8443;
    Connection->SetTransport(trpRFC8441);
    Connection->Options.SetParameters("/chat?room=1");
    Connection->OnEnabled = [this](TvxrWSConnectionClient*) { Enabled = true; };
    Connection->OnMessage = [this](TvxrWSConnection*, const std::string& text) {
      Messages.push_back(text);
    };
  }

  // Binds the transport; returns the frames written at once (after the preface).
  std::vector<H2WireFrame> Start()
  {
    Connection->DoInitialize(IO);
    TBytes written = IO->TakeWritten();
    const TBytes preface = H2Client::Preface();
    EXPECT_GE(written.size(), preface.size());
    EXPECT_TRUE(std::equal(preface.begin(), preface.end(), written.begin()));
    written.erase(written.begin(), written.begin() + static_cast<long>(preface.size()));
    return H2Frames(written);
  }

  // Feeds octets in chunks and runs the read loop until the transport has nothing more;
  // returns the exception's message, or nothing.
  std::optional<std::string> Feed(const TBytes& bytes, size_t chunkSize = 1 << 20)
  {
    IO->FeedInChunks(bytes, chunkSize);
    try {
      for (int calls = 0; calls < 100000 && (IO->PendingChunks() > 0 || !IO->InputIsEmpty());
           ++calls) {
        Connection->DoReadData(false);
      }
    } catch (const Exception& e) {
      return e.Message;
    }
    return std::nullopt;
  }

  // The frames the client wrote since the last call.
  std::vector<H2WireFrame> Written() { return H2Frames(IO->TakeWritten()); }

  // Start, the server's SETTINGS allowing the extended CONNECT and the 200: enabled.
  void Open(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {})
  {
    Start();
    auto entries = settings;
    entries.emplace_back(EnableConnectProtocol, 1);
    ASSERT_EQ(Feed(H2Client::Settings(entries)), std::nullopt);
    const std::vector<H2WireFrame> frames = Written();
    ASSERT_EQ(frames.size(), 2u);
    Request = Decoder.Fields(frames[1]);
    ASSERT_EQ(Feed(Server.Headers(1, {{":status", "200"}}, 0)), std::nullopt);
    ASSERT_TRUE(Enabled);
  }

  // The WebSocket octets of the DATA frames of stream 1 among frames.
  static TBytes DataOf(const std::vector<H2WireFrame>& frames)
  {
    TBytes out;
    for (const H2WireFrame& f : frames) {
      if (f.Type == Data && f.Stream == 1)
        out.insert(out.end(), f.Payload.begin(), f.Payload.end());
    }
    return out;
  }

  std::shared_ptr<H2Memory> IO = std::make_shared<H2Memory>();
  std::shared_ptr<TvxrWSConnectionClient> Connection = std::make_shared<TvxrWSConnectionClient>();
  H2Client Server;
  H2Decoder Decoder;
  H2Fields Request;
  bool Enabled = false;
  std::vector<std::string> Messages;
};

TEST(ClientHTTP2Handshake, PrefaceAndSettingsGoAtOnceAndTheRequestFollowsTheServersSettings)
{
  H2 c;
  c.Connection->RequestProtocols = "chat, superchat";
  c.Connection->Options.Origin = "https://origin.test";
  c.Connection->Authentication.Enabled = true;
  c.Connection->Authentication.Basic.Enabled = true;
  c.Connection->Authentication.User = "ann";
  c.Connection->Authentication.Password = "pw";
  // A line the handshake event adds with capitals still goes lower case.
  c.Connection->OnHandshake = [](TvxrWSConnection*, rtl::StringList& lines) {
    lines.Add("X-Trace = 7");
  };
  const std::vector<H2WireFrame> first = c.Start();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Type, Settings);
  EXPECT_EQ(first[0].Flags, 0);
  EXPECT_EQ(first[1].Type, WindowUpdate);
  EXPECT_EQ(first[1].Stream, 0);

  // The server's SETTINGS: acknowledged, then the extended CONNECT on stream 1.
  ASSERT_EQ(c.Feed(H2Client::Settings({{EnableConnectProtocol, 1}})), std::nullopt);
  const std::vector<H2WireFrame> frames = c.Written();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Type, Settings);
  EXPECT_EQ(frames[0].Flags, 1);
  EXPECT_EQ(frames[1].Type, Headers);
  EXPECT_EQ(frames[1].Stream, 1);
  EXPECT_EQ(frames[1].Flags & 0x01, 0) << "the stream stays open for the frames";
  const H2Fields expected = {{":method", "CONNECT"},
                             {":protocol", "websocket"},
                             {":scheme", "https"},
                             {":path", "/chat?room=1"},
                             {":authority", "example.org:8443"},
                             {"origin", "https://origin.test"},
                             {"sec-websocket-protocol", "chat, superchat"},
                             {"authorization", "Basic YW5uOnB3"},
                             {"sec-websocket-version", "13"},
                             {"x-trace", "7"}};
  EXPECT_EQ(c.Decoder.Fields(frames[1]), expected);
  EXPECT_FALSE(c.Enabled);

  ASSERT_EQ(
      c.Feed(c.Server.Headers(1, {{":status", "200"}, {"sec-websocket-protocol", "chat"}}, 0)),
      std::nullopt);
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Connection->Protocol, "chat");
}

TEST(ClientHTTP2Handshake, RefusedReplies)
{
  struct Case {
    const char* Name;
    std::vector<std::pair<uint16_t, uint32_t>> Settings;
    H2Fields Reply;
    std::string Error;
  };
  const Case cases[] = {
      {"no extended CONNECT",
       {{InitialWindowSize, 65535}},
       {},
       "Error reading Frame Settings: connect is not enabled."},
      {"CONNECT switched off",
       {{EnableConnectProtocol, 0}},
       {},
       "Error reading Frame Settings: connect is not enabled."},
      {"forbidden",
       {{EnableConnectProtocol, 1}},
       {{":status", "403"}},
       "Error reading Frame Headers: status <> 200"},
      {"no status",
       {{EnableConnectProtocol, 1}},
       {{"server", "x"}},
       "Error reading Frame Headers: status <> 200"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    H2 c;
    c.Start();
    std::optional<std::string> error = c.Feed(H2Client::Settings(k.Settings));
    if (!k.Reply.empty()) {
      ASSERT_EQ(error, std::nullopt);
      error = c.Feed(c.Server.Headers(1, k.Reply));
    }
    EXPECT_EQ(error, k.Error);
    EXPECT_FALSE(c.Enabled);
  }
}

TEST(ClientHTTP2Handshake, ConnectionFramesBeforeTheReplyInAnyChunking)
{
  // WINDOW_UPDATE, PING and the acknowledgement of our SETTINGS come first; every frame of a
  // read is handled and frames split across reads are joined.
  for (const size_t chunk : {size_t{1}, size_t{5}, size_t{13}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    H2 c;
    c.Start();
    H2Client server;
    const TBytes opening = H2Client::WindowUpdate(0, 1000) + H2Client::Ping("12345678") +
                           H2Client::Settings({}, true) +
                           H2Client::Settings({{EnableConnectProtocol, 1}});
    ASSERT_EQ(c.Feed(opening, chunk), std::nullopt);
    const std::vector<H2WireFrame> frames = c.Written();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].Type, Ping);
    EXPECT_EQ(frames[0].Flags, 1);
    EXPECT_EQ(testing::Text(frames[0].Payload), "12345678");
    EXPECT_EQ(frames[1].Type, Settings);
    EXPECT_EQ(frames[2].Type, Headers);
    const TBytes reply = server.Headers(1, {{":status", "200"}}, 0) +
                         H2Client::Data(1, testing::EncodeFrame(1, "hello", true, false), false);
    ASSERT_EQ(c.Feed(reply, chunk), std::nullopt);
    EXPECT_TRUE(c.Enabled);
    EXPECT_EQ(c.Messages, std::vector<std::string>{"hello"});
  }
}

TEST(ClientHTTP2Frames, MessagesTravelInDataFramesBothWays)
{
  H2 c;
  c.Open();
  // A message split over two DATA frames (one padded) and over reads, and a ping the client
  // answers with a pong in a DATA frame.
  const TBytes message = testing::EncodeFrame(2, std::string(40000, 'b'), true, false);
  const TBytes half1(message.begin(), message.begin() + 15000);
  const TBytes half2(message.begin() + 15000, message.end());
  TBytes server = H2Client::Data(1, half1, false, 7);
  for (size_t at = 0; at < half2.size(); at += 16000) {
    server =
        server + H2Client::Data(
                     1,
                     TBytes(half2.begin() + static_cast<long>(at),
                            half2.begin() + static_cast<long>(std::min(at + 16000, half2.size()))),
                     false);
  }
  server += H2Client::Data(1, testing::EncodeFrame(9, "are you there", true, false), false);
  std::string binary;
  c.Connection->OnBinary = [&](TvxrWSConnection*, rtl::Stream& stream) {
    binary.resize(static_cast<size_t>(stream.Size()));
    stream.SetPosition(0);
    stream.ReadBuffer(binary.data(), binary.size());
  };
  ASSERT_EQ(c.Feed(server, 4099), std::nullopt);
  EXPECT_EQ(binary, std::string(40000, 'b'));

  c.Connection->WriteData("from the client");
  TBytes out = H2::DataOf(c.Written());
  std::vector<testing::WSFrame> frames = testing::DecodeFrames(out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].OpCode, 10);
  EXPECT_EQ(testing::Text(frames[0].Payload), "are you there");
  EXPECT_TRUE(frames[1].Masked);
  EXPECT_EQ(testing::Text(frames[1].Payload), "from the client");
  EXPECT_TRUE(out.empty());
}

TEST(ClientHTTP2Frames, WritesWaitForTheServersWindowAndUseItsFrameSize)
{
  H2 c;
  // A stream window of 100 octets and frames of at most 16384.
  c.Open({{InitialWindowSize, 100}});
  const std::string text(50000, 't');
  std::thread writer([&] { c.Connection->WriteData(text); });
  TBytes sent;
  // The writer sends what the window allows and waits.
  for (int i = 0; i < 10000 && sent.size() < 100; ++i) {
    const TBytes data = H2::DataOf(c.Written());
    sent.insert(sent.end(), data.begin(), data.end());
    if (sent.size() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sent.size(), 100u);
  // Stream credit in two steps; the connection's window (65535) then limits too.
  ASSERT_EQ(c.Feed(H2Client::WindowUpdate(1, 1000000)), std::nullopt);
  ASSERT_EQ(c.Feed(H2Client::WindowUpdate(0, 100000)), std::nullopt);
  writer.join();
  std::vector<H2WireFrame> frames = c.Written();
  for (const H2WireFrame& f : frames) EXPECT_LE(f.Payload.size(), 16384u);
  const TBytes rest = H2::DataOf(frames);
  sent.insert(sent.end(), rest.begin(), rest.end());
  std::vector<testing::WSFrame> ws = testing::DecodeFrames(sent);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(testing::Text(ws[0].Payload), text);
}

TEST(ClientHTTP2Frames, ReadOctetsAreGivenBackToBothWindows)
{
  H2 c;
  c.Connection->HTTP2ReceiveWindowSize = 70000;
  c.Open();
  // More than half the window read: credit for the connection and the stream.
  ASSERT_EQ(
      c.Feed(H2Client::Data(1, testing::EncodeFrame(2, TBytes(16000, 1), true, false), false) +
             H2Client::Data(1, testing::EncodeFrame(2, TBytes(16000, 2), true, false), false) +
             H2Client::Data(1, testing::EncodeFrame(2, TBytes(16000, 3), true, false), false)),
      std::nullopt);
  uint32_t connection = 0, stream = 0;
  for (const H2WireFrame& f : c.Written()) {
    if (f.Type != WindowUpdate) continue;
    const uint32_t n = (uint32_t{f.Payload[0]} << 24) | (uint32_t{f.Payload[1]} << 16) |
                       (uint32_t{f.Payload[2]} << 8) | f.Payload[3];
    (f.Stream == 0 ? connection : stream) += n;
  }
  EXPECT_GE(connection, 35000u);
  EXPECT_EQ(connection, stream);
  // Beyond the window: a flow-control error.
  H2 over;
  over.Connection->HTTP2ReceiveWindowSize = 20000;
  over.Open();
  const std::optional<std::string> error =
      over.Feed(H2Client::Data(1, 16000, false) + H2Client::Data(1, 16000, false));
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("flow-control window"), std::string::npos) << *error;
}

TEST(ClientHTTP2Frames, LimitsAndFaultsEndTheConnectionWithAGoAway)
{
  struct Case {
    const char* Name;
    std::function<TBytes(H2Client&)> Frames;
    uint32_t Code;  // the GOAWAY's error code
    std::string Error;
  };
  const Case cases[] = {
      {"frame over 16384", [](H2Client&) { return H2Client::Data(1, 16385, false); }, 6,
       "Frame size greater than MaxFrameSize: 16384"},
      {"header block over 64 KiB",
       [](H2Client&) {
         TBytes out = testing::H2Frame(Headers, 0, 1, TBytes(16000, 0x40));
         for (int i = 0; i < 4; ++i) out += testing::H2Frame(Continuation, 0, 1, TBytes(16000, 0));
         return out;
       },
       11, "Header block larger than 65536 octets."},
      {"ping of 4 octets", [](H2Client&) { return H2Client::Ping("1234"); }, 6,
       "PING FRAME: Frame size must be 8 octets."},
      {"push", [](H2Client&) { return testing::H2Frame(5, 4, 1, TBytes(4, 0)); }, 1,
       "PUSH PROMISE FRAME: a client cannot push."},
      {"a stream the client never opened",
       [](H2Client&) { return H2Client::Data(1 + 2, 10, false); }, 1,
       "DATA FRAME: stream 3 is not the WebSocket's."},
      {"window past 2^31-1", [](H2Client&) { return H2Client::WindowUpdate(0, 0x7FFFFFFF); }, 3,
       "WINDOW_UPDATE FRAME: the window passes 2^31 - 1."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    H2 c;
    c.Open();
    EXPECT_EQ(c.Feed(k.Frames(c.Server)), k.Error);
    const std::vector<H2WireFrame> frames = c.Written();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().Type, GoAway);
    EXPECT_EQ(frames.back().Payload.at(7), k.Code);
  }
}

TEST(ClientHTTP2Frames, TheServerEndingTheStreamDisconnects)
{
  struct Case {
    const char* Name;
    TBytes Frames;
    std::optional<std::string> Error;
  };
  const Case cases[] = {
      {"END_STREAM after a message",
       H2Client::Data(1, testing::EncodeFrame(1, "last", true, false), true), std::nullopt},
      {"RST_STREAM with an error", H2Client::RstStream(1, 2),
       "The server reset the WebSocket stream (error 2)."},
      {"RST_STREAM cancelled", H2Client::RstStream(1, 8), std::nullopt},
      {"GOAWAY", H2Client::GoAway(1, 0), std::nullopt},
      {"GOAWAY with an error", H2Client::GoAway(1, 1),
       "The server closed the HTTP/2 connection (error 1)."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    H2 c;
    c.Open();
    EXPECT_EQ(c.Feed(k.Frames), k.Error);
    EXPECT_TRUE(c.Connection->GetDisconnected());
    EXPECT_TRUE(c.IO->ClosedHere());
    if (std::string(k.Name).starts_with("END_STREAM")) {
      EXPECT_EQ(c.Messages, std::vector<std::string>{"last"});
    }
  }
}

TEST(ClientHTTP2Frames, TheClientsCloseEndsTheStreamAndLetsTheConnectionGo)
{
  H2 c;
  c.Open();
  // Stream octets not yet read when the close is written go; the transport's are kept for the
  // connection's frames.
  c.Connection->Close(4000);
  const std::vector<H2WireFrame> frames = c.Written();
  ASSERT_EQ(frames.size(), 3u);
  TBytes data = frames[0].Payload;
  const std::vector<testing::WSFrame> ws = testing::DecodeFrames(data);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(testing::CloseCodeOf(ws[0]), 4000);
  EXPECT_EQ(frames[1].Type, Data);
  EXPECT_EQ(frames[1].Flags, 1) << "END_STREAM";
  EXPECT_TRUE(frames[1].Payload.empty());
  EXPECT_EQ(frames[2].Type, GoAway);
  EXPECT_EQ(frames[2].Payload.at(7), 0);
  EXPECT_TRUE(c.IO->ClosedHere());
}

// A close that ends before the stream's end goes out: the peer's end of the connection right
// after the close frame is the close finishing; a transport that breaks without it is a fault.
TEST(ClientHTTP2Frames, ThePeersEndAfterTheCloseFrameFinishesTheClose)
{
  struct Case {
    const char* Name;
    bool PeerEnds;  // the peer ends the connection as soon as the close frame is written
    size_t FailAt;  // the write call (from the close on, the first is 1) that breaks; 0: none
    bool Raised;
  };
  const Case cases[] = {
      {"peer ends after the close frame", true, 0, false},
      {"transport breaks after the close frame", false, 2, true},
      {"close frame cannot be written", false, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    H2 c;
    c.Open();
    c.IO->EndAfterNextWrite = k.PeerEnds;
    if (k.FailAt > 0) c.IO->FailAt(c.IO->IOCalls() + k.FailAt);
    bool raised = false;
    try {
      c.Connection->Close(4000);
    } catch (const Exception&) {
      raised = true;
    }
    EXPECT_EQ(raised, k.Raised);
    EXPECT_TRUE(c.Connection->GetDisconnected());
    EXPECT_FALSE(c.IO->Opened());
    const std::vector<H2WireFrame> frames = c.Written();
    if (k.FailAt == 1) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_FALSE(frames.empty());
    TBytes data = frames[0].Payload;
    const std::vector<testing::WSFrame> ws = testing::DecodeFrames(data);
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(testing::CloseCodeOf(ws[0]), 4000);
  }
}

}  // namespace
}  // namespace ferrowire
