// The HTTP/2 layer of a connection over an in-memory transport: the opening and the first-frame
// rule, SETTINGS and PING, responses on the request's stream, server push, stream errors,
// resets, the peer's settings, GOAWAY and closing, the 401 and 413 answers, and writers on
// other threads while the connection reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes_HTTP2.h"
#include "platform/net/MemoryIOHandler.h"
#include "platform/net/NetErrors.h"
#include "tests/support/H2Frames.h"
#include "tests/support/WSTestConnection.h"

namespace ferrowire {
namespace {

using testing::H2Client;
using testing::H2Fields;
using testing::H2Frame;
using testing::H2WireFrame;
using testing::operator+;
using testing::operator+=;

using Answer =
    std::function<void(testing::WSTestConnection& c, const TvxrHTTP2HeaderFields& headers,
                       const TBytes& body, int32_t stream, int32_t push)>;

// A connection switched to HTTP/2 with its SETTINGS sent; requests go to the answer given.
struct Session {
  explicit Session(Answer answer = nullptr,
                   std::function<void(testing::WSTestConnection&)> setup = nullptr)
      : IO(std::make_shared<net::MemoryIOHandler>()),
        C(std::make_shared<testing::WSTestConnection>(IO)),
        Reply(std::move(answer))
  {
    C->SetTransport(trpHTTP2);
    C->Enabled = false;
    C->OnUpdate = [this](TvxrWSConnection*, int32_t kind) { Updates.push_back(kind); };
    C->OnHTTP2Request = [this](TvxrWSConnection*, const TvxrHTTP2HeaderFields& headers,
                               const TBytes& body, int32_t stream, int32_t push, rtl::Stream*) {
      Requests.push_back(HTTP2FieldValue(headers, ":path") + " " + std::to_string(stream) + " " +
                         std::to_string(push));
      if (Reply) Reply(*C, headers, body, stream, push);
    };
    if (setup) setup(*C);
    C->DoHTTP2SendSettings();
  }

  // The peer's octets, read in one step (then the pushes waiting are served).
  void Feed(const TBytes& bytes)
  {
    IO->Feed(bytes);
    IO->DeliverAll();
    C->DoHTTP2ReadData();
    C->DoHTTP2PushPromises();
  }
  // The preface's SETTINGS exchange done.
  void Open(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {})
  {
    Feed(H2Client::Settings(settings));
    Take();
  }
  std::vector<H2WireFrame> Take() { return testing::H2Frames(IO->TakeWritten()); }
  // The fields of each HEADERS frame written, and the octets of DATA by stream.
  H2Fields Fields(const H2WireFrame& frame) { return Decoder.Fields(frame); }

  std::shared_ptr<net::MemoryIOHandler> IO;
  std::shared_ptr<testing::WSTestConnection> C;
  Answer Reply;
  H2Client Client;
  testing::H2Decoder Decoder;
  std::vector<int32_t> Updates;
  std::vector<std::string> Requests;
};

// "type:stream:flags" of each frame.
std::vector<std::string> Kinds(const std::vector<H2WireFrame>& frames)
{
  std::vector<std::string> kinds;
  for (const H2WireFrame& f : frames) {
    kinds.push_back(std::to_string(f.Type) + ":" + std::to_string(f.Stream) + ":" +
                    std::to_string(f.Flags));
  }
  return kinds;
}

uint32_t Be32(const TBytes& payload, size_t at)
{
  return ReadBigEndian(payload, 4, at);
}

void AnswerText(testing::WSTestConnection& c, const TvxrHTTP2HeaderFields& headers, const TBytes&,
                int32_t, int32_t push)
{
  c.DoHTTP2SendResponseText("answer to " + HTTP2FieldValue(headers, ":path"), "text/plain", push,
                            nullptr);
}

TEST(HTTP2LayerTest, SettingsOpenTheConnectionAndTheFirstFrameMustBeSettings)
{
  Session s(nullptr, [](testing::WSTestConnection& c) {
    c.HTTP2Settings.MaxConcurrentStreams = 100;
    c.HTTP2Settings.EnableConnectProtocol = true;
  });
  const auto settings = s.Take();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].Type, 4);
  // Only MAX_CONCURRENT_STREAMS: the extended CONNECT is never announced.
  EXPECT_EQ(settings[0].Payload, (TBytes{0, 3, 0, 0, 0, 100}));
  EXPECT_TRUE(s.C->Enabled);
  EXPECT_EQ(s.Updates, (std::vector<int32_t>{1}));

  s.Feed(H2Client::Ping("12345678"));
  const auto frames = s.Take();
  ASSERT_EQ(Kinds(frames), (std::vector<std::string>{"7:0:0"}));
  EXPECT_EQ(Be32(frames[0].Payload, 4), static_cast<uint32_t>(h2erPROTOCOL_ERROR));
  EXPECT_TRUE(s.IO->WriteShutDown()) << "the write side is shut after the GOAWAY";
  // The read step does not wait for the peer's end: the connection lingers, dropping what
  // still comes, and its time-out pass closes it once the peer has ended.
  EXPECT_FALSE(s.IO->ClosedHere());
  EXPECT_GT(s.C->HTTP2TimeLeft(), 0);
  s.Feed(H2Client::Ping("ignored!"));
  EXPECT_TRUE(s.Take().empty());
  EXPECT_FALSE(s.C->DoHTTP2TimeOuts());
  s.IO->FeedEnd();
  s.IO->WaitForData(0);
  EXPECT_TRUE(s.C->DoHTTP2TimeOuts());
  EXPECT_TRUE(s.IO->ClosedHere());
  EXPECT_TRUE(s.C->GetDisconnected());
}

TEST(HTTP2LayerTest, SettingsAndPingsAreAnswered)
{
  Session s;
  s.Take();
  s.Feed(H2Client::Settings({{4, 100}}) + H2Client::Ping("abcdefgh") +
         H2Client::Ping("ignored!", true) + H2Client::Settings({}, true));
  const auto frames = s.Take();
  ASSERT_EQ(Kinds(frames), (std::vector<std::string>{"4:0:1", "6:0:1"}));
  EXPECT_EQ(frames[1].Payload, (TBytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  EXPECT_TRUE(s.C->GetHTTP2SettingsSent());
  // A later SETTINGS changes only what it carries: the initial window stays 100.
  s.Feed(H2Client::Settings({{1, 0}}));
  TvxrHTTP2_Frame_Settings peer(h2frServerRead);
  s.C->CopyHTTP2PeerSettings(peer);
  EXPECT_EQ(peer.InitialWindowSize, 100u);
  EXPECT_EQ(peer.HeaderTableSize, 0u);
}

TEST(HTTP2LayerTest, ResponsesGoOnTheRequestsStream)
{
  Session s([](testing::WSTestConnection& c, const TvxrHTTP2HeaderFields& headers, const TBytes&,
               int32_t, int32_t) {
    const std::string path = HTTP2FieldValue(headers, ":path");
    rtl::StringList lines;
    lines.Add("Connection: keep-alive");
    lines.Add("Transfer-Encoding: chunked");
    lines.Add("X-Kept: yes");
    if (path == "/text") c.DoHTTP2SendResponseText("caf\xc3\xa9", "text/plain", 0, &lines);
    if (path == "/status") c.DoSendHTTPResponse(404, "Not Found");
    if (path == "/redirect") c.DoSendHTTPRedirect("/elsewhere", &lines);
  });
  s.Open();
  s.Feed(s.Client.Headers(1, H2Client::Request("/text")) +
         s.Client.Headers(3, H2Client::Request("/status")) +
         s.Client.Headers(5, H2Client::Request("/redirect")));
  const auto frames = s.Take();
  ASSERT_EQ(Kinds(frames), (std::vector<std::string>{"1:1:4", "0:1:1", "1:3:5", "1:5:5"}));
  const H2Fields text = s.Fields(frames[0]);
  EXPECT_EQ(testing::H2Decoder::Value(text, ":status"), "200");
  EXPECT_EQ(testing::H2Decoder::Value(text, "x-kept"), "yes");
  EXPECT_EQ(testing::H2Decoder::Value(text, "connection"), "");
  EXPECT_EQ(testing::H2Decoder::Value(text, "transfer-encoding"), "");
  EXPECT_EQ(frames[1].Payload, (TBytes{'c', 'a', 'f', 0xc3, 0xa9}));
  EXPECT_EQ(testing::H2Decoder::Value(s.Fields(frames[2]), ":status"), "404");
  const H2Fields redirect = s.Fields(frames[3]);
  EXPECT_EQ(testing::H2Decoder::Value(redirect, ":status"), "302");
  EXPECT_EQ(testing::H2Decoder::Value(redirect, "location"), "/elsewhere");
  // Outside a request a writer needs its stream, and a stream answered takes no more.
  EXPECT_THROW(s.C->DoHTTP2SendStatus(500, "", 0), Exception);
  s.C->DoHTTP2SendStatus(500, "", 1);
  EXPECT_TRUE(s.Take().empty());
}

TEST(HTTP2LayerTest, PushesArePromisedOnTheRequestsStreamAndServedAfterTheRead)
{
  const Answer answer = [](testing::WSTestConnection& c, const TvxrHTTP2HeaderFields& headers,
                           const TBytes&, int32_t stream, int32_t push) {
    rtl::StringList pushes;
    pushes.Add("/style.css");
    pushes.Add("/app.js");
    rtl::StringList none;
    rtl::MemoryStream body(TBytes(10, 'p'));
    c.DoHTTP2SendResponse(200, none, &body, push, stream, push == 0 ? &pushes : nullptr,
                          HTTP2FieldValue(headers, ":authority"));
  };
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "pushes on" : "ENABLE_PUSH 0");
    Session s(answer);
    s.Open(enabled ? std::vector<std::pair<uint16_t, uint32_t>>{}
                   : std::vector<std::pair<uint16_t, uint32_t>>{{2, 0}});
    H2Fields request = H2Client::Request("/");
    request[1].second = "https";
    s.Feed(s.Client.Headers(1, request));
    const auto frames = s.Take();
    if (!enabled) {
      EXPECT_EQ(Kinds(frames), (std::vector<std::string>{"1:1:4", "0:1:1"}));
      EXPECT_EQ(s.Requests, (std::vector<std::string>{"/ 1 0"}));
      continue;
    }
    ASSERT_EQ(Kinds(frames), (std::vector<std::string>{"1:1:4", "5:1:4", "5:1:4", "0:1:1", "1:2:4",
                                                       "0:2:1", "1:4:4", "0:4:1"}));
    EXPECT_EQ(Be32(frames[1].Payload, 0), 2u);
    EXPECT_EQ(Be32(frames[2].Payload, 0), 4u);
    s.Fields(frames[0]);
    const H2Fields promise = s.Fields(frames[1]);
    EXPECT_EQ(testing::H2Decoder::Value(promise, ":path"), "/style.css");
    EXPECT_EQ(testing::H2Decoder::Value(promise, ":scheme"), "https");
    EXPECT_EQ(testing::H2Decoder::Value(promise, ":authority"), "h2.test");
    EXPECT_EQ(s.Requests, (std::vector<std::string>{"/ 1 0", "/style.css 0 2", "/app.js 0 4"}));
  }
}

TEST(HTTP2LayerTest, AStreamErrorResetsOnlyThatStream)
{
  Session s(AnswerText,
            [](testing::WSTestConnection& c) { c.HTTP2Settings.InitialWindowSize = 100; });
  s.Open();
  s.Feed(H2Client::Settings({}, true));
  s.Feed(s.Client.Headers(1, H2Client::Request("/up", "POST"), 0) + H2Client::Data(1, 101, false) +
         s.Client.Headers(3, H2Client::Request("/after")));
  const auto frames = s.Take();
  ASSERT_EQ(Kinds(frames), (std::vector<std::string>{"3:1:0", "1:3:4", "0:3:1"}));
  EXPECT_EQ(Be32(frames[0].Payload, 0), static_cast<uint32_t>(h2erFLOW_CONTROL_ERROR));
  EXPECT_FALSE(s.C->GetDisconnected());
}

TEST(HTTP2LayerTest, APeersResetDropsTheStreamsQueuedData)
{
  Session s([](testing::WSTestConnection& c, const TvxrHTTP2HeaderFields&, const TBytes&,
               int32_t stream, int32_t) {
    rtl::MemoryStream body(TBytes(200000, 'b'));
    c.DoHTTP2SendResponseStream(body, "application/octet-stream", stream, nullptr);
  });
  s.Open();
  s.Feed(s.Client.Headers(1, H2Client::Request("/big")) +
         s.Client.Headers(3, H2Client::Request("/big")));
  size_t sent = 0;
  for (const auto& f : s.Take()) {
    if (f.Type == 0) sent += f.Payload.size();
  }
  EXPECT_EQ(sent, 65535u) << "the connection's window";
  s.Feed(H2Client::RstStream(1, 8) + H2Client::WindowUpdate(0, 1000000) +
         H2Client::WindowUpdate(1, 1000000) + H2Client::WindowUpdate(3, 1000000));
  std::map<int32_t, size_t> data;
  for (const auto& f : s.Take()) {
    if (f.Type == 0) data[f.Stream] += f.Payload.size();
  }
  EXPECT_EQ(data.count(1), 0u) << "nothing more for the reset stream";
  EXPECT_EQ(data[3], 200000u - 0) << "the other stream goes on to its end";
}

TEST(HTTP2LayerTest, GoAwayNamesTheLastStreamTakenOnAndCloseMapsItsCode)
{
  const struct {
    int32_t CloseCode;
    Th2ErrorCodes Expected;
  } cases[] = {{-1, h2erNO_ERROR},
               {1000, h2erNO_ERROR},
               {1001, h2erNO_ERROR},
               {1002, h2erPROTOCOL_ERROR},
               {1011, h2erINTERNAL_ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.CloseCode);
    Session s(AnswerText,
              [](testing::WSTestConnection& conn) { conn.HTTP2Settings.MaxConcurrentStreams = 1; });
    s.Open();
    s.Feed(H2Client::Settings({}, true));
    s.Feed(s.Client.Headers(1, H2Client::Request("/")) +
           s.Client.Headers(3, H2Client::Request("/held", "POST"), 0) +
           s.Client.Headers(5, H2Client::Request("/refused")));
    s.Take();
    if (c.CloseCode < 0) {
      s.C->Close();
    } else {
      s.C->Close(c.CloseCode);
    }
    const auto frames = s.Take();
    ASSERT_EQ(Kinds(frames), (std::vector<std::string>{"7:0:0"}));
    EXPECT_EQ(Be32(frames[0].Payload, 0), 3u);
    EXPECT_EQ(Be32(frames[0].Payload, 4), static_cast<uint32_t>(c.Expected));
    EXPECT_TRUE(s.IO->WriteShutDown());
    EXPECT_TRUE(s.IO->ClosedHere());
  }
}

TEST(HTTP2LayerTest, UnauthorizedAndTooLargeAnswers)
{
  Session s(
      [](testing::WSTestConnection& c, const TvxrHTTP2HeaderFields& headers, const TBytes& body,
         int32_t, int32_t) {
        if (HTTP2FieldValue(headers, ":path") == "/private") {
          throw net::HttpUnsupportedAuthorisationScheme(net::texts::UnsupportedAuthorisationScheme);
        }
        c.DoHTTP2SendResponseText(std::to_string(body.size()), "text/plain", 0, nullptr);
      },
      [](testing::WSTestConnection& c) { c.HTTP2MaxRequestBodySize = 100; });
  s.Open();
  s.Feed(s.Client.Headers(1, H2Client::Request("/up", "POST"), 0) + H2Client::Data(1, 101, false) +
         s.Client.Headers(3, H2Client::Request("/ok", "POST"), 0) + H2Client::Data(3, 100, true));
  auto frames = s.Take();
  ASSERT_EQ(Kinds(frames), (std::vector<std::string>{"1:1:5", "3:1:0", "1:3:4", "0:3:1"}));
  EXPECT_EQ(testing::H2Decoder::Value(s.Fields(frames[0]), ":status"), "413");
  EXPECT_EQ(Be32(frames[1].Payload, 0), static_cast<uint32_t>(h2erNO_ERROR));
  s.Fields(frames[2]);
  // The rest of the refused body is dropped; the 401 goes on the request's stream and the error
  // reaches the read loop.
  s.IO->Feed(H2Client::Data(1, 50, true) + s.Client.Headers(5, H2Client::Request("/private")));
  s.IO->DeliverAll();
  EXPECT_THROW(s.C->DoHTTP2ReadData(), net::HttpUnsupportedAuthorisationScheme);
  frames = s.Take();
  ASSERT_EQ(Kinds(frames), (std::vector<std::string>{"1:5:5"}));
  const H2Fields denied = s.Fields(frames[0]);
  EXPECT_EQ(testing::H2Decoder::Value(denied, ":status"), "401");
  EXPECT_EQ(testing::H2Decoder::Value(denied, "www-authenticate"),
            "Basic realm=\"Ferrowire 2022.6.0\"");
}

// Control frames answered within one read step wait in the layer's output until the step
// ends: they count as waiting for the peer, so one step's flood is ended too.
TEST(HTTP2LayerTest, ControlFramesOfOneReadStepAreBounded)
{
  Session s(nullptr, [](testing::WSTestConnection& c) { c.HTTP2MaxQueuedControlFrames = 100; });
  s.Open();
  const auto pings = [](int count) {
    TBytes wire;
    for (int i = 0; i < count; ++i) wire += H2Client::Ping("12345678");
    return wire;
  };
  // Twice the bound in two steps whose answers the peer takes: all answered.
  for (int step = 0; step < 2; ++step) {
    s.Feed(pings(100));
    EXPECT_EQ(s.Take().size(), 100u);
  }
  s.Feed(pings(150));
  const auto frames = s.Take();
  ASSERT_EQ(frames.size(), 101u);
  EXPECT_EQ(frames.back().Type, 7);
  EXPECT_EQ(Be32(frames.back().Payload, 4), static_cast<uint32_t>(h2erENHANCE_YOUR_CALM));
}

// Request bodies buffered in memory hold the connection's share of the input budget: a growth
// past it refuses that stream; a body goes once its request is reported; and when another
// holder needs the room, the streams holding bodies here are refused.
TEST(HTTP2LayerTest, BodiesInMemoryHoldTheInputBudget)
{
  const auto budget = std::make_shared<TvxrWSInputBudget>(200 * 1024);
  Session s(AnswerText, [&](testing::WSTestConnection& c) { c.InputBudget = budget; });
  s.Open();
  const auto body = [](int32_t stream, int frames, bool end) {
    TBytes wire;
    for (int i = 0; i < frames; ++i) {
      wire += H2Client::Data(stream, 16384, end && i == frames - 1);
    }
    return wire;
  };
  TBytes wire;
  for (const int32_t stream : {1, 3, 5}) {
    wire += s.Client.Headers(stream, H2Client::Request("/up", "POST"), 0);
  }
  // 80 KiB on 1 and on 3, then stream 5 passes 200 KiB at its third frame.
  s.Feed(wire + body(1, 5, false) + body(3, 5, false) + body(5, 4, false));
  std::map<int32_t, uint32_t> resets;
  for (const auto& f : s.Take()) {
    if (f.Type == 3) resets[f.Stream] = Be32(f.Payload, 0);
  }
  EXPECT_EQ(resets, (std::map<int32_t, uint32_t>{{5, h2erREFUSED_STREAM}}));
  EXPECT_EQ(budget->Used(), 160 * 1024);
  // Stream 1's request is reported: its body goes.
  s.Feed(H2Client::Data(1, 0, true));
  EXPECT_EQ(s.Requests, (std::vector<std::string>{"/up 1 0"}));
  EXPECT_EQ(budget->Used(), 80 * 1024);
  s.Feed(body(3, 2, false));
  EXPECT_EQ(budget->Used(), 112 * 1024);
  // Another connection needs 100 KiB: this one, which holds more, is asked to give its share
  // back, and its streams holding bodies are refused at its next look.
  int other = 0;
  ASSERT_TRUE(budget->Hold(&other, 100 * 1024, nullptr));
  s.Take();
  EXPECT_FALSE(s.C->DoHTTP2TimeOuts());
  resets.clear();
  for (const auto& f : s.Take()) {
    if (f.Type == 3) resets[f.Stream] = Be32(f.Payload, 0);
  }
  EXPECT_EQ(resets, (std::map<int32_t, uint32_t>{{3, h2erREFUSED_STREAM}}));
  EXPECT_EQ(budget->Used(), 100 * 1024);
  EXPECT_EQ(s.C->GetHTTP2FrameRead().BodiesHeld(), 0);
  budget->Hold(&other, 0, nullptr);
  // The connection goes on: a new body is taken, and given back when the connection ends.
  s.Feed(s.Client.Headers(7, H2Client::Request("/up", "POST"), 0) + body(7, 5, false));
  EXPECT_EQ(budget->Used(), 80 * 1024);
  s.C->ReleaseHTTP2();
  EXPECT_EQ(budget->Used(), 0);
}

// Resets the server is made to send count with the peer's own against MaxResetBurst and
// ResetRate: a peer that provokes them without end, whatever the provocation, is ended with
// ENHANCE_YOUR_CALM.
TEST(HTTP2LayerTest, ResetsThePeerProvokesAreBounded)
{
  struct Provocation {
    const char* Name;
    uint32_t Code;  // of the resets it provokes
    // The frames that make the server reset a new stream.
    std::function<TBytes(H2Client&, int32_t)> Frames;
  };
  const auto post = [](H2Client& c, int32_t stream) {
    return c.Headers(stream, H2Client::Request("/up", "POST"), 0);
  };
  const Provocation provocations[] = {
      {"a malformed request", h2erPROTOCOL_ERROR,
       [](H2Client& c, int32_t stream) {
         H2Fields malformed = H2Client::Request("/");
         malformed.emplace_back("X-Upper", "1");
         return c.Headers(stream, malformed);
       }},
      {"a stream's WINDOW_UPDATE of 0", h2erPROTOCOL_ERROR,
       [&](H2Client& c, int32_t stream) {
         return post(c, stream) + H2Client::WindowUpdate(stream, 0);
       }},
      {"a stream's window past 2^31-1", h2erFLOW_CONTROL_ERROR,
       [&](H2Client& c, int32_t stream) {
         return post(c, stream) + H2Client::WindowUpdate(stream, 0x7fffffff);
       }},
      {"DATA after the request's end", h2erSTREAM_CLOSED,
       [](H2Client& c, int32_t stream) {
         return c.Headers(stream, H2Client::Request("/")) + H2Client::Data(stream, 1, true);
       }},
      {"a body shorter than its content-length", h2erPROTOCOL_ERROR,
       [](H2Client& c, int32_t stream) {
         H2Fields fields = H2Client::Request("/up", "POST");
         fields.emplace_back("content-length", "5");
         return c.Headers(stream, fields, 0) + H2Client::Data(stream, 1, true);
       }},
  };
  for (const Provocation& p : provocations) {
    SCOPED_TRACE(p.Name);
    Session s(nullptr, [](testing::WSTestConnection& c) {
      c.HTTP2MaxResetBurst = 5;
      c.HTTP2ResetRate = 0;
    });
    s.Open();
    TBytes wire;
    for (int32_t stream = 1; stream <= 13; stream += 2) wire += p.Frames(s.Client, stream);
    s.Feed(wire);
    std::vector<testing::H2WireFrame> frames;
    for (const auto& f : s.Take()) {
      if (f.Type == 3 || f.Type == 7) frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 7u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(frames[i].Type, 3);
      EXPECT_EQ(Be32(frames[i].Payload, 0), p.Code);
    }
    EXPECT_EQ(frames[6].Type, 7);
    EXPECT_EQ(Be32(frames[6].Payload, 4), static_cast<uint32_t>(h2erENHANCE_YOUR_CALM));
  }
}

// The server's own refusals are not the peer's fault: a body past the limit (413, then a reset),
// a stream past the limit and a body the input budget has no room for (REFUSED_STREAM) cost
// the peer nothing against the reset bound, and a burst of refusals in one read step is not a
// flood of control frames; the connection goes on.
TEST(HTTP2LayerTest, RefusalsAreNotChargedToThePeer)
{
  struct Refusal {
    const char* Name;
    uint32_t Code;  // of the resets
    std::function<void(testing::WSTestConnection&)> Setup;
    // The frames of one refused stream.
    std::function<TBytes(H2Client&, int32_t)> Frames;
  };
  const auto post = [](H2Client& c, int32_t stream, const char* length = nullptr) {
    H2Fields fields = H2Client::Request("/up", "POST");
    if (length != nullptr) fields.emplace_back("content-length", length);
    return c.Headers(stream, fields, 0);
  };
  const auto budget = std::make_shared<TvxrWSInputBudget>(70 * 1024);
  const Refusal refusals[] = {
      {"a body announced past the limit", h2erNO_ERROR,
       [](testing::WSTestConnection& c) { c.HTTP2MaxRequestBodySize = 100; },
       [&](H2Client& c, int32_t stream) { return post(c, stream, "1000"); }},
      {"a stream past the limit", h2erREFUSED_STREAM,
       [](testing::WSTestConnection& c) { c.HTTP2Settings.MaxConcurrentStreams = 0; },
       [&](H2Client& c, int32_t stream) { return post(c, stream); }},
      {"a body the input budget has no room for", h2erREFUSED_STREAM,
       [&](testing::WSTestConnection& c) { c.InputBudget = budget; },
       [&](H2Client& c, int32_t stream) {
         TBytes wire = post(c, stream);
         for (int i = 0; i < 5; ++i) wire += H2Client::Data(stream, 16384, false);
         return wire;
       }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.Name);
    Session s(nullptr, [&](testing::WSTestConnection& c) {
      c.HTTP2MaxResetBurst = 5;
      c.HTTP2ResetRate = 0;
      c.HTTP2MaxQueuedControlFrames = 5;
      r.Setup(c);
    });
    s.Open();
    TBytes wire;
    for (int32_t stream = 1; stream <= 39; stream += 2) wire += r.Frames(s.Client, stream);
    // Read step by step (a step takes a bounded share of what waits).
    s.IO->Feed(wire + H2Client::Ping("12345678"));
    s.IO->DeliverAll();
    while (s.C->GetReadAvailable() > 0) s.C->DoHTTP2ReadData();
    std::vector<uint32_t> resets;
    for (const auto& f : s.Take()) {
      EXPECT_NE(f.Type, 7) << "GOAWAY";
      if (f.Type == 3) resets.push_back(Be32(f.Payload, 0));
    }
    EXPECT_EQ(resets, std::vector<uint32_t>(20, r.Code));
    s.Feed(H2Client::Ping("87654321"));
    EXPECT_EQ(Kinds(s.Take()), (std::vector<std::string>{"6:0:1"}));
    EXPECT_EQ(budget->Used(), 0);
  }
}

// Responses written by two other threads while the connection's thread reads window updates: the
// header blocks reach the wire in the order they were encoded, and every body arrives whole.
// A connection whose transport reports the octets it holds for the peer as the test sets them.
class QueuedTransportConnection : public testing::WSTestConnection {
 public:
  using WSTestConnection::WSTestConnection;
  std::atomic<int64_t> TransportQueued{0};

 protected:
  int64_t DoHTTP2TransportQueued() override { return TransportQueued.load(); }
};

TEST(HTTP2LayerTest, DataHeldByAFullOutputGoesOnceTheTransportHasDrained)
{
  // The response's DATA is held back while the transport is full; then the transport empties
  // on its own (no event wakes the connection). The owner's next wait must make the DATA at
  // once as far as the windows allow, not wait for the stall time-out (which resets the
  // stream); with the windows shut it waits for the peer instead of turning over.
  const struct {
    uint32_t InitialWindow;
    bool Flows;
  } cases[] = {{1u << 20, true}, {0, false}};
  constexpr size_t Size = 200000;
  for (const auto& tc : cases) {
    SCOPED_TRACE("initial window " + std::to_string(tc.InitialWindow));
    auto io = std::make_shared<net::MemoryIOHandler>();
    auto c = std::make_shared<QueuedTransportConnection>(io);
    c->SetTransport(trpHTTP2);
    c->HTTP2MaxQueuedOutput = 4096;
    c->HTTP2StallTimeOut = 600000;
    c->HTTP2IdleTimeOut = 0;
    QueuedTransportConnection* conn = c.get();
    c->OnHTTP2Request = [conn](TvxrWSConnection*, const TvxrHTTP2HeaderFields&, const TBytes&,
                               int32_t stream, int32_t, rtl::Stream*) {
      rtl::MemoryStream body(TBytes(Size, 'd'));
      conn->DoHTTP2SendResponseStream(body, "application/octet-stream", stream, nullptr);
    };
    c->DoHTTP2SendSettings();
    H2Client client;
    const auto feed = [&](const TBytes& bytes) {
      io->Feed(bytes);
      io->DeliverAll();
      c->DoHTTP2ReadData();
      c->DoHTTP2PushPromises();
    };
    std::map<int32_t, size_t> data;
    int resets = 0;
    const auto take = [&] {
      for (const H2WireFrame& f : testing::H2Frames(io->TakeWritten())) {
        if (f.Type == 0) data[f.Stream] += f.Payload.size();
        if (f.Type == 3) ++resets;
      }
    };
    feed(H2Client::Settings({{4, tc.InitialWindow}}) + H2Client::WindowUpdate(0, 1u << 20));
    take();
    c->TransportQueued = 1 << 20;
    feed(client.Headers(1, H2Client::Request("/big")));
    take();
    ASSERT_EQ(data[1], 0u) << "held back by the full output";
    c->TransportQueued = 0;
    // The connection's owner: waits what HTTP2TimeLeft gives, then runs the time-outs.
    int64_t left = -1;
    for (int pass = 0; pass < 1000; ++pass) {
      left = c->HTTP2TimeLeft();
      if (left != 0) break;
      c->DoHTTP2TimeOuts();
    }
    take();
    if (tc.Flows) {
      EXPECT_EQ(data[1], Size) << "the owner would wait " << left << " ms before it looks again";
      EXPECT_EQ(left, -1) << "nothing waits any more";
    } else {
      EXPECT_EQ(data[1], 0u);
      EXPECT_GT(left, 0) << "nothing can go before the peer opens the window";
      feed(H2Client::WindowUpdate(1, 1u << 20));
      take();
      EXPECT_EQ(data[1], Size) << "the window opened";
    }
    EXPECT_EQ(resets, 0);
    c->ReleaseHTTP2();
  }
}

// A read-only stream of aSize octets 'd', read where it is asked (not bytes in memory).
class FillStream : public rtl::Stream {
 public:
  explicit FillStream(int64_t aSize) : Size_(aSize) {}
  size_t Read(void* buffer, size_t count) override
  {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), Size_ - At_));
    std::memset(buffer, 'd', n);
    At_ += static_cast<int64_t>(n);
    return n;
  }
  size_t Write(const void*, size_t) override { return 0; }
  int64_t Seek(int64_t offset, rtl::SeekOrigin) override { return At_ = offset; }
  void SetSize(int64_t) override {}
  int64_t Size() override { return Size_; }

 private:
  const int64_t Size_;
  int64_t At_ = 0;
};

// A connection that records the largest block its layer hands the transport at once.
class WriteSizeConnection : public testing::WSTestConnection {
 public:
  using WSTestConnection::WSTestConnection;
  size_t Largest = 0;

 protected:
  void DoHTTP2WriteTransport(TBytes& aBytes) override
  {
    Largest = std::max(Largest, aBytes.size());
    WSTestConnection::DoHTTP2WriteTransport(aBytes);
  }
};

TEST(HTTP2LayerTest, LargeBodiesAreWrittenARoundAtATimeAndTakeTurns)
{
  // Three 1 MiB bodies with the windows open and a transport that takes everything: the layer
  // holds at most a round of DATA (64 KiB, and one stream's turn of four frames past it) before
  // the transport has it, in the read step and in the owner's passes; the streams take turns
  // (each has DATA out before any ends) and every body arrives whole.
  static constexpr size_t Size = 1 << 20;
  constexpr size_t MostHeld = 65536 + 4 * (9 + 16384) + 1024;
  auto io = std::make_shared<net::MemoryIOHandler>();
  auto c = std::make_shared<WriteSizeConnection>(io);
  c->SetTransport(trpHTTP2);
  c->HTTP2StallTimeOut = 600000;
  c->HTTP2IdleTimeOut = 0;
  WriteSizeConnection* conn = c.get();
  c->OnHTTP2Request = [conn](TvxrWSConnection*, const TvxrHTTP2HeaderFields&, const TBytes&,
                             int32_t stream, int32_t, rtl::Stream*) {
    // Read as it is sent, a turn of frames at a time (as a file is).
    conn->DoHTTP2SendResponseFrom(200, rtl::StringList(), std::make_unique<FillStream>(Size), 0,
                                  stream, nullptr, "");
  };
  c->DoHTTP2SendSettings();
  H2Client client;
  io->Feed(H2Client::Settings({{4, 1u << 24}}) + H2Client::WindowUpdate(0, 1u << 24) +
           client.Headers(1, H2Client::Request("/big")) +
           client.Headers(3, H2Client::Request("/big")) +
           client.Headers(5, H2Client::Request("/big")));
  io->DeliverAll();
  c->DoHTTP2ReadData();
  EXPECT_LE(c->Largest, MostHeld) << "the read step";
  for (int pass = 0; pass < 1000 && c->HTTP2TimeLeft() == 0; ++pass) c->DoHTTP2TimeOuts();
  EXPECT_LE(c->Largest, MostHeld) << "the owner's passes";
  std::map<int32_t, size_t> data;
  size_t ended = 0;  // streams whose last DATA was seen
  for (const H2WireFrame& f : testing::H2Frames(io->TakeWritten())) {
    if (f.Type != 0) continue;
    if (data[f.Stream] == 0) EXPECT_EQ(ended, 0u) << "stream " << f.Stream << " waited";
    data[f.Stream] += f.Payload.size();
    if (f.Flags & 1) ++ended;
  }
  EXPECT_EQ(data, (std::map<int32_t, size_t>{{1, Size}, {3, Size}, {5, Size}}));
  c->ReleaseHTTP2();
}

TEST(HTTP2LayerTest, WritersOnOtherThreadsWhileTheConnectionReads)
{
  std::mutex lock;
  std::condition_variable wake;
  std::deque<int32_t> pending;
  bool done = false;
  Session s([&](testing::WSTestConnection&, const TvxrHTTP2HeaderFields&, const TBytes&,
                int32_t stream, int32_t) {
    std::lock_guard guard(lock);
    pending.push_back(stream);
    wake.notify_one();
  });
  s.Open();
  constexpr int Streams = 60;
  const auto answer = [&] {
    for (;;) {
      int32_t stream;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [&] { return !pending.empty() || done; });
        if (pending.empty()) return;
        stream = pending.front();
        pending.pop_front();
      }
      rtl::StringList lines;
      lines.Add("X-Stream: " + std::to_string(stream));
      rtl::MemoryStream body(TBytes(static_cast<size_t>(stream) * 100, 'w'));
      s.C->DoHTTP2SendResponse(200, lines, &body, 0, stream, nullptr, "");
    }
  };
  std::thread writer(answer);
  std::thread writer2(answer);
  TBytes requests;
  for (int i = 0; i < Streams; ++i) {
    requests += s.Client.Headers(2 * i + 1, H2Client::Request("/" + std::to_string(i)));
  }
  s.Feed(requests);
  for (int round = 0; round < 200; ++round) {
    TBytes updates = H2Client::WindowUpdate(0, 10000);
    for (int i = 0; i < Streams; ++i) updates += H2Client::WindowUpdate(2 * i + 1, 1000);
    s.Feed(updates);
  }
  {
    std::lock_guard guard(lock);
    done = true;
    wake.notify_all();
  }
  writer.join();
  writer2.join();
  std::map<int32_t, size_t> bodies;
  int blocks = 0;
  for (const H2WireFrame& f : s.Take()) {
    if (f.Type == 1) {
      const H2Fields fields = s.Fields(f);
      EXPECT_EQ(testing::H2Decoder::Value(fields, "x-stream"), std::to_string(f.Stream));
      ++blocks;
    }
    if (f.Type == 0) bodies[f.Stream] += f.Payload.size();
  }
  EXPECT_EQ(blocks, Streams);
  for (int i = 0; i < Streams; ++i) {
    EXPECT_EQ(bodies[2 * i + 1], static_cast<size_t>(2 * i + 1) * 100) << "stream " << 2 * i + 1;
  }
}

}  // namespace
}  // namespace ferrowire
