// The HTTP/2 framer in the server's reading role: frames in any chunks, the header checks, the
// stream states with interleaved streams, header blocks and trailers, the records of closed
// streams, the concurrency limit, receive windows and body bounds; and the stream records' state
// machine.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/foundation/vxrHTTP2_Frame.h"
#include "tests/support/H2Frames.h"

namespace ferrowire {
namespace {

using testing::H2Client;
using testing::H2Fields;
using testing::H2Frame;
using testing::operator+;
using testing::operator+=;

struct Refusal {
  Th2ErrorCodes Code;
  Th2ErrorResponse Response;
  int32_t Stream;
  std::string Message;
};

// A server-read framer with its events logged.
struct Reader {
  Reader()
  {
    Framer.OnWriteBytes = [this](void*, const TBytes& bytes) {
      for (const auto& f : testing::H2Frames(bytes)) Written.push_back(f);
    };
    Framer.OnReadStreamResponse = [this](TvxrHTTP2_Frame*, TvxrHTTP2_StreamResponse& s) {
      const auto& headers = s.Frame_Headers->Headers();
      std::string line = "request " + std::to_string(s.StreamIdentifier) + " " +
                         headers.FieldValue(":method") + " " + headers.FieldValue(":path");
      const TBytes* body = s.Frame_Data ? &s.Frame_Data->Data : nullptr;
      if (body != nullptr) line += " body=" + std::to_string(body->size());
      Log.push_back(line);
      Bodies[s.StreamIdentifier] = body ? *body : TBytes{};
      Fields[s.StreamIdentifier] = headers.Lines();
    };
    Framer.OnReadStreamBodyTooLarge = [this](TvxrHTTP2_Frame*, TvxrHTTP2_StreamResponse& s) {
      Log.push_back("too large " + std::to_string(s.StreamIdentifier));
    };
    Framer.OnReadFramePing = [this](TvxrHTTP2_Frame*, TvxrHTTP2_Frame_Ping&) {
      Log.push_back("ping");
    };
    Framer.OnReadFrameSettings = [this](TvxrHTTP2_Frame*, TvxrHTTP2_Frame_Settings&) {
      Log.push_back("settings");
    };
    Framer.OnReadFrameWindowUpdate = [this](TvxrHTTP2_Frame*, TvxrHTTP2_Frame_WindowUpdate& f) {
      Log.push_back("window " + std::to_string(f.StreamIdentifier) + " " +
                    std::to_string(f.WindowSizeIncrement));
    };
  }

  // Reads the octets; a protocol error is returned (and reading goes on past a stream error
  // the way the connection layer goes on).
  std::optional<Refusal> Read(const TBytes& bytes)
  {
    std::optional<Refusal> first;
    std::span<const uint8_t> input(bytes);
    for (;;) {
      try {
        Framer.ReadBytes(input);
        return first;
      } catch (const TvxrHTTP2Exception& e) {
        if (!first) first = Refusal{e.ErrorCode, e.ErrorResponse, e.StreamIdentifier, e.Message};
        if (e.ErrorResponse == h2errGO_AWAY) return first;
        input = {};
      }
    }
  }

  // Reads the octets, going on past every stream error; the refusals in the order they came
  // (a connection error last).
  std::vector<Refusal> ReadAll(const TBytes& bytes)
  {
    std::vector<Refusal> refusals;
    std::span<const uint8_t> input(bytes);
    for (;;) {
      try {
        Framer.ReadBytes(input);
        return refusals;
      } catch (const TvxrHTTP2Exception& e) {
        refusals.push_back({e.ErrorCode, e.ErrorResponse, e.StreamIdentifier, e.Message});
        if (e.ErrorResponse == h2errGO_AWAY) return refusals;
        input = {};
      }
    }
  }

  // Reads the octets and reports a refusal as a failure.
  bool Accepts(const TBytes& bytes)
  {
    const std::optional<Refusal> refusal = Read(bytes);
    if (refusal) {
      ADD_FAILURE() << "refused: error " << refusal->Code << " on stream " << refusal->Stream
                    << ": " << refusal->Message;
    }
    return !refusal;
  }

  TvxrHTTP2_Frame Framer{h2frServerRead};
  H2Client Client;
  std::vector<std::string> Log;
  std::map<int32_t, TBytes> Bodies;
  std::map<int32_t, std::vector<std::string>> Fields;
  std::vector<testing::H2WireFrame> Written;
};

TEST(HTTP2FramerTest, FramesInAnyChunksGiveTheSameEvents)
{
  H2Client client;
  const TBytes stream =
      H2Client::Settings({{4, 100000}}) + H2Client::Ping("12345678") +
      client.Headers(1, H2Client::Request("/a")) +
      client.Headers(3, H2Client::Request("/b", "POST"), 0) + H2Client::Data(3, 16000, false) +
      H2Client::Data(3, 16000, false) + H2Client::Data(3, 8000, false) +
      H2Client::WindowUpdate(0, 10) + H2Client::Data(3, TBytes{'e', 'n', 'd'}, true, 7) +
      H2Frame(0x42, 0, 0, TBytes(5, 0)) + client.Headers(5, H2Client::Request("/c"));
  Reader whole;
  ASSERT_TRUE(whole.Accepts(stream));
  EXPECT_EQ(whole.Log,
            (std::vector<std::string>{"settings", "ping", "request 1 GET /a", "window 0 10",
                                      "request 3 POST /b body=40003", "request 5 GET /c"}));
  for (size_t chunk : {1u, 7u, 9u, 1000u}) {
    Reader pieces;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const size_t end = std::min(stream.size(), at + chunk);
      ASSERT_TRUE(pieces.Accepts(
          TBytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end))));
    }
    EXPECT_EQ(pieces.Log, whole.Log) << "chunks of " << chunk;
    EXPECT_EQ(pieces.Bodies, whole.Bodies);
  }
}

// Each case: what comes before (accepted), then the frame that is refused.
struct RefusalCase {
  const char* Name;
  std::function<TBytes(H2Client&)> Before;
  std::function<TBytes(H2Client&)> Refused;
  Th2ErrorCodes Code;
  Th2ErrorResponse Response;
  std::string Message;
  std::function<void(TvxrHTTP2_Frame&)> Setup = nullptr;
};

TEST(HTTP2FramerTest, RefusedFrames)
{
  const auto none = [](H2Client&) { return TBytes{}; };
  const auto open1 = [](H2Client& c) { return c.Headers(1, H2Client::Request("/", "POST"), 0); };
  const RefusalCase cases[] = {
      {"larger than the frame size", none, [](H2Client&) { return H2Client::Data(1, 16385, true); },
       h2erFRAME_SIZE_ERROR, h2errGO_AWAY, "Frame size greater than MaxFrameSize: 16384"},
      {"ping of 7 octets", none, [](H2Client&) { return H2Client::Ping("1234567"); },
       h2erFRAME_SIZE_ERROR, h2errGO_AWAY, texts::HTTP2PingFrameSize},
      {"data on stream 0", none, [](H2Client&) { return H2Client::Data(0, 1, true); },
       h2erPROTOCOL_ERROR, h2errGO_AWAY, texts::HTTP2DataStreamZero},
      {"settings on stream 1", none, [](H2Client&) { return H2Frame(4, 0, 1); }, h2erPROTOCOL_ERROR,
       h2errGO_AWAY, texts::HTTP2SettingsStreamNotZero},
      {"rst_stream on stream 0", none, [](H2Client&) { return H2Client::RstStream(0, 8); },
       h2erPROTOCOL_ERROR, h2errGO_AWAY, texts::HTTP2RSTStreamZero},
      {"a client's push", open1, [](H2Client&) { return H2Frame(5, 4, 1, testing::H2Be32(2)); },
       h2erPROTOCOL_ERROR, h2errGO_AWAY, texts::HTTP2ClientPush},
      {"continuation without a block", none, [](H2Client&) { return H2Frame(9, 4, 1); },
       h2erPROTOCOL_ERROR, h2errGO_AWAY, texts::HTTP2BlockNotOpen},
      {"another frame inside a block",
       [](H2Client& c) { return H2Frame(1, 0, 1, c.Block(H2Client::Request("/"))); },
       [](H2Client&) { return H2Client::Ping("12345678"); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
       texts::HTTP2BlockOpen},
      {"a block continued on another stream",
       [](H2Client& c) { return H2Frame(1, 0, 1, c.Block(H2Client::Request("/"))); },
       [](H2Client&) { return H2Frame(9, 4, 3); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
       texts::HTTP2ContinuationOtherStream},
      {"an unknown frame inside a block",
       [](H2Client& c) { return H2Frame(1, 0, 1, c.Block(H2Client::Request("/"))); },
       [](H2Client&) { return H2Frame(0x42, 0, 1); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
       texts::HTTP2UnknownFrameInBlock},
      {"headers on an even stream", none,
       [](H2Client& c) { return c.Headers(2, H2Client::Request("/")); }, h2erPROTOCOL_ERROR,
       h2errGO_AWAY, texts::HTTP2StreamIdentifierEven},
      {"a new stream not above the last",
       [](H2Client& c) { return c.Headers(5, H2Client::Request("/")); },
       [](H2Client& c) { return c.Headers(3, H2Client::Request("/")); }, h2erPROTOCOL_ERROR,
       h2errGO_AWAY, texts::HTTP2StreamLowerThanLast},
      {"data on an idle stream", open1, [](H2Client&) { return H2Client::Data(3, 10, false); },
       h2erPROTOCOL_ERROR, h2errGO_AWAY, texts::HTTP2IdleStream},
      {"window_update on an idle stream", none,
       [](H2Client&) { return H2Client::WindowUpdate(7, 1); }, h2erPROTOCOL_ERROR, h2errGO_AWAY,
       texts::HTTP2IdleStream},
      {"rst_stream on an idle stream", none, [](H2Client&) { return H2Client::RstStream(7, 8); },
       h2erPROTOCOL_ERROR, h2errGO_AWAY, texts::HTTP2IdleStream},
      {"a second header section that does not end the stream", open1,
       [](H2Client& c) {
         return c.Headers(1, {{"x-more", "1"}}, 0);
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, texts::HTTP2SecondHeaders},
      {"trailers with a pseudo-header", open1,
       [](H2Client& c) {
         return c.Headers(1, {{":path", "/"}});
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, texts::HTTP2PseudoUnknown},
      {"a request with an upper-case field name", none,
       [](H2Client& c) {
         H2Fields fields = H2Client::Request("/");
         fields.emplace_back("X-Up", "1");
         return c.Headers(1, fields);
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, texts::HTTP2UppercaseName},
      {"headers depending on their own stream", none,
       [](H2Client& c) {
         return H2Frame(1, 0x25, 1,
                        testing::H2Be32(1) + TBytes{15} + c.Block(H2Client::Request("/")));
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, texts::HTTP2StreamDependsOnItself},
      {"priority of an idle stream on itself", none,
       [](H2Client&) { return H2Client::Priority(3, 3); }, h2erPROTOCOL_ERROR, h2errRST_STREAM,
       texts::HTTP2StreamDependsOnItself},
      {"priority of an open stream on itself", open1,
       [](H2Client&) { return H2Client::Priority(1, 1); }, h2erPROTOCOL_ERROR, h2errRST_STREAM,
       texts::HTTP2StreamDependsOnItself},
      {"priority of 4 octets", open1, [](H2Client&) { return H2Frame(2, 0, 1, TBytes(4, 0)); },
       h2erFRAME_SIZE_ERROR, h2errRST_STREAM, texts::HTTP2FrameSizeError},
      {"data after the stream's end",
       [](H2Client& c) { return c.Headers(1, H2Client::Request("/")); },
       [](H2Client&) { return H2Client::Data(1, 1, true); }, h2erSTREAM_CLOSED, h2errRST_STREAM,
       texts::HTTP2HalfClosedRemoteStream},
      {"headers after the stream's end",
       [](H2Client& c) { return c.Headers(1, H2Client::Request("/")); },
       [](H2Client& c) { return c.Headers(1, H2Client::Request("/")); }, h2erSTREAM_CLOSED,
       h2errGO_AWAY, texts::HTTP2HeadersStreamClosed},
      {"data after the peer's reset",
       [](H2Client& c) {
         return c.Headers(1, H2Client::Request("/", "POST"), 0) + H2Client::RstStream(1, 8);
       },
       [](H2Client&) { return H2Client::Data(1, 1, true); }, h2erSTREAM_CLOSED, h2errRST_STREAM,
       texts::HTTP2DataStreamClosed},
      {"headers after the peer's reset",
       [](H2Client& c) {
         return c.Headers(1, H2Client::Request("/", "POST"), 0) + H2Client::RstStream(1, 8);
       },
       [](H2Client& c) { return c.Headers(1, H2Client::Request("/")); }, h2erSTREAM_CLOSED,
       h2errGO_AWAY, texts::HTTP2HeadersStreamClosed},
      {"a header block past its bound", none,
       [](H2Client& c) {
         H2Fields fields = H2Client::Request("/");
         fields.emplace_back("x-big", std::string(70000, '~'));
         const TBytes block = c.Block(fields);
         TBytes frames = H2Frame(1, 1, 1, TBytes(block.begin(), block.begin() + 16384));
         for (size_t at = 16384; at < block.size(); at += 16384) {
           const size_t end = std::min(block.size(), at + 16384);
           frames += H2Frame(9, end == block.size() ? 4 : 0, 1,
                             TBytes(block.begin() + static_cast<long>(at),
                                    block.begin() + static_cast<long>(end)));
         }
         return frames;
       },
       h2erENHANCE_YOUR_CALM, h2errGO_AWAY, "Header block larger than 65536 octets."},
      {"a body shorter than its content-length",
       [](H2Client& c) {
         H2Fields fields = H2Client::Request("/", "POST");
         fields.emplace_back("content-length", "99");
         return c.Headers(1, fields, 0);
       },
       [](H2Client&) { return H2Client::Data(1, 98, true); }, h2erPROTOCOL_ERROR, h2errRST_STREAM,
       texts::HTTP2ContentLength},
      {"a body longer than its content-length, refused before its end",
       [](H2Client& c) {
         H2Fields fields = H2Client::Request("/", "POST");
         fields.emplace_back("content-length", "99");
         return c.Headers(1, fields, 0);
       },
       [](H2Client&) { return H2Client::Data(1, 100, false); }, h2erPROTOCOL_ERROR, h2errRST_STREAM,
       texts::HTTP2ContentLength},
      {"a content-length that is not a number", none,
       [](H2Client& c) {
         H2Fields fields = H2Client::Request("/", "POST");
         fields.emplace_back("content-length", "1x");
         return c.Headers(1, fields, 0);
       },
       h2erPROTOCOL_ERROR, h2errRST_STREAM, texts::HTTP2ContentLengthNumber},
      {"data past the connection's window", open1,
       [](H2Client&) { return H2Client::Data(1, 65536, false); }, h2erFLOW_CONTROL_ERROR,
       h2errGO_AWAY, texts::HTTP2FlowControlConnection,
       [](TvxrHTTP2_Frame& f) {
         f.MaxFrameSize = 100000;
         f.InitialWindowSize = 100000;
       }},
      {"padding past the stream's window", open1,
       [](H2Client&) { return H2Client::Data(1, TBytes(900, 'x'), false, 100); },
       h2erFLOW_CONTROL_ERROR, h2errRST_STREAM, texts::HTTP2FlowControlStream,
       [](TvxrHTTP2_Frame& f) { f.InitialWindowSize = 1000; }},
      {"one stream over the limit",
       [](H2Client& c) {
         return c.Headers(1, H2Client::Request("/", "POST"), 0) +
                c.Headers(3, H2Client::Request("/", "POST"), 0);
       },
       [](H2Client& c) { return c.Headers(5, H2Client::Request("/")); }, h2erREFUSED_STREAM,
       h2errRST_STREAM, texts::HTTP2ConcurrentStreams,
       [](TvxrHTTP2_Frame& f) { f.MaxConcurrentStreams = 2; }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Reader reader;
    if (c.Setup) c.Setup(reader.Framer);
    ASSERT_TRUE(reader.Accepts(c.Before(reader.Client)));
    const std::optional<Refusal> refusal = reader.Read(c.Refused(reader.Client));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->Code, c.Code);
    EXPECT_EQ(refusal->Response, c.Response);
    EXPECT_EQ(refusal->Message, c.Message);
  }
}

TEST(HTTP2FramerTest, AStreamErrorLeavesTheConnectionReading)
{
  Reader reader;
  reader.Framer.MaxConcurrentStreams = 1;
  H2Client& c = reader.Client;
  const auto refusal =
      reader.Read(c.Headers(1, H2Client::Request("/", "POST"), 0) +
                  c.Headers(3, H2Client::Request("/refused")) + H2Client::Data(3, 10, true) +
                  H2Client::Data(1, 5, true) + c.Headers(5, H2Client::Request("/after")));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Stream, 3);
  // The refused stream's block was decoded (the coder stayed in step), its DATA is dropped.
  EXPECT_EQ(reader.Log, (std::vector<std::string>{"request 1 POST / body=5"}));
  reader.Framer.StreamEndedLocally(1, false);
  EXPECT_TRUE(reader.Accepts(c.Headers(7, H2Client::Request("/next"))));
  EXPECT_EQ(reader.Log.back(), "request 7 GET /next");
}

TEST(HTTP2FramerTest, InterleavedRequestsAndContinuedBlocks)
{
  Reader reader;
  H2Client& c = reader.Client;
  // Blocks are encoded in the order they go on the wire.
  TBytes wire = c.Headers(1, H2Client::Request("/one", "POST"), 0);
  // HEADERS without END_STREAM, continued: the block ends, the body follows.
  const TBytes block3 = c.Block(H2Client::Request("/three", "POST"));
  wire += H2Frame(1, 0, 3, TBytes(block3.begin(), block3.begin() + 4)) +
          H2Frame(9, H2Client::EndHeaders, 3, TBytes(block3.begin() + 4, block3.end())) +
          H2Client::Data(3, TBytes{'3'}, false) + H2Client::Data(1, TBytes{'1'}, false);
  // HEADERS with END_STREAM, continued twice: the request ends with its block.
  const TBytes block5 = c.Block(H2Client::Request("/five"));
  wire += H2Frame(1, H2Client::EndStream, 5, TBytes(block5.begin(), block5.begin() + 3)) +
          H2Frame(9, 0, 5, TBytes(block5.begin() + 3, block5.begin() + 6)) +
          H2Frame(9, H2Client::EndHeaders, 5, TBytes(block5.begin() + 6, block5.end())) +
          H2Client::Data(3, TBytes{'3'}, true) + H2Client::Data(1, TBytes{'1', '1'}, true);
  ASSERT_TRUE(reader.Accepts(wire));
  EXPECT_EQ(reader.Log,
            (std::vector<std::string>{"request 5 GET /five", "request 3 POST /three body=2",
                                      "request 1 POST /one body=3"}));
  EXPECT_EQ(reader.Bodies[1], (TBytes{'1', '1', '1'}));
}

TEST(HTTP2FramerTest, TrailersEndTheRequest)
{
  Reader reader;
  H2Client& c = reader.Client;
  ASSERT_TRUE(reader.Accepts(c.Headers(1, H2Client::Request("/up", "POST"), 0) +
                             H2Client::Data(1, 10, false) +
                             c.Headers(1, {{"x-checksum", "abc"}, {"x-count", "10"}})));
  EXPECT_EQ(reader.Log, (std::vector<std::string>{"request 1 POST /up body=10"}));
  const std::vector<std::string>& fields = reader.Fields[1];
  ASSERT_GE(fields.size(), 2u);
  EXPECT_EQ(fields[fields.size() - 2], "x-checksum=abc");
  EXPECT_EQ(fields.back(), "x-count=10");
}

// Each request's fields are its own: a stream's header list is read afresh, whatever the
// streams before it carried (more or longer fields, trailers, a body, a reset) and however
// they ended.
TEST(HTTP2FramerTest, EachRequestHasOnlyItsOwnFields)
{
  Reader reader;
  H2Client& c = reader.Client;
  const std::string longValue(300, 'v');
  struct Step {
    int32_t Stream;
    H2Fields Fields;
    bool Body;          // a body (and maybe trailers) follows the HEADERS
    H2Fields Trailers;  // sent after the body when not empty
    bool ResetHere;     // ended by a reset from this side rather than answered
  };
  H2Fields many = H2Client::Request("/many", "POST");
  for (int i = 0; i < 12; ++i) many.emplace_back("x-field-" + std::to_string(i), longValue);
  const std::vector<Step> steps = {
      {1, many, true, {{"x-sum", longValue}}, false},
      {3, H2Client::Request("/short"), false, {}, false},
      {5, H2Client::Request("/reset", "POST"), true, {}, true},
      {7, H2Client::Request("/after-reset"), false, {}, false},
      {9,
       {{":method", "GET"},
        {":scheme", "https"},
        {":path", "/x"},
        {":authority", "h"},
        {"user-agent", longValue}},
       false,
       {},
       false},
      {11, H2Client::Request("/last"), false, {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Stream);
    TBytes wire = c.Headers(step.Stream, step.Fields, step.Body ? 0 : H2Client::EndStream);
    if (step.Body) {
      wire += H2Client::Data(step.Stream, 10, step.Trailers.empty() && !step.ResetHere);
      if (!step.Trailers.empty()) wire += c.Headers(step.Stream, step.Trailers);
    }
    ASSERT_TRUE(reader.Accepts(wire));
    // Answered (both ends done: the stream closes) or reset here.
    reader.Framer.StreamEndedLocally(step.Stream, step.ResetHere);
    ASSERT_TRUE(reader.Accepts(H2Client::Priority(step.Stream)));
    EXPECT_EQ(reader.Framer.Streams().Count(), 0);
    if (step.ResetHere) {
      EXPECT_EQ(reader.Fields.count(step.Stream), 0u);
      continue;
    }
    std::vector<std::string> expected;
    for (const auto& [name, value] : step.Fields) expected.push_back(name + "=" + value);
    for (const auto& [name, value] : step.Trailers) expected.push_back(name + "=" + value);
    EXPECT_EQ(reader.Fields[step.Stream], expected);
  }
  // A late block on the stream reset here is decoded for the coder and dropped; the next
  // request is read as it came.
  ASSERT_TRUE(reader.Accepts(c.Headers(5, {{"x-late", longValue}}) +
                             c.Headers(13, H2Client::Request("/13"))));
  EXPECT_EQ(reader.Log.back(), "request 13 GET /13");
  std::vector<std::string> expected;
  for (const auto& [name, value] : H2Client::Request("/13")) expected.push_back(name + "=" + value);
  EXPECT_EQ(reader.Fields[13], expected);
}

// A closed stream keeps no record; a late frame on it is answered by how it closed: what the
// peer sent before it knew of a reset here is dropped, DATA on a stream closed otherwise is a
// stream error STREAM_CLOSED (once: the stream is then reset here). Dropped octets go back to
// the connection's window either way.
TEST(HTTP2FramerTest, ClosedStreamsLoseTheirRecordsAndLateFramesAreAnsweredByHowTheyClosed)
{
  Reader reader;
  H2Client& c = reader.Client;
  ASSERT_TRUE(reader.Accepts(c.Headers(1, H2Client::Request("/", "POST"), 0) +
                             H2Client::Data(1, 100, false)));
  EXPECT_EQ(reader.Framer.Streams().Count(), 1);
  EXPECT_EQ(reader.Framer.ReadStreamFrames().Count(), 1) << "the body gathered";
  // Local end first: half-closed (local); the peer's end closes the stream.
  reader.Framer.StreamEndedLocally(1, false);
  ASSERT_TRUE(reader.Accepts(H2Client::Data(1, 1, true)));
  EXPECT_EQ(reader.Framer.Streams().Count(), 0);
  EXPECT_EQ(reader.Framer.ReadStreamFrames().Count(), 0);
  EXPECT_TRUE(reader.Framer.IsClosedStream(1));
  // The peer's end first, then a reset from this side.
  ASSERT_TRUE(reader.Accepts(c.Headers(3, H2Client::Request("/"))));
  reader.Framer.StreamEndedLocally(3, true);
  reader.Written.clear();
  // Late frames the peer may send: ignored; the reset stream's DATA and block dropped.
  ASSERT_TRUE(reader.Accepts(H2Client::WindowUpdate(3, 100) + H2Client::RstStream(1, 8) +
                             H2Client::Priority(3) + H2Client::Data(3, 16384, false) +
                             c.Headers(3, {{"x-late", "1"}}) +
                             c.Headers(5, H2Client::Request("/5"))));
  EXPECT_EQ(reader.Framer.Streams().Count(), 1);
  EXPECT_EQ(reader.Log.back(), "request 5 GET /5");
  // DATA on the stream that closed on both sides: refused once, then dropped.
  const std::optional<Refusal> refusal = reader.Read(H2Client::Data(1, 16384, false));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Code, h2erSTREAM_CLOSED);
  EXPECT_EQ(refusal->Response, h2errRST_STREAM);
  EXPECT_EQ(refusal->Stream, 1);
  ASSERT_TRUE(reader.Accepts(H2Client::Data(1, 100, true)));
  // What was taken or dropped went back to the connection's window once it reached half of
  // it: all but the last 100 octets.
  ASSERT_EQ(reader.Written.size(), 1u);
  EXPECT_EQ(reader.Written[0].Type, 8);
  EXPECT_EQ(reader.Written[0].Stream, 0);
  EXPECT_EQ(ReadBigEndian(reader.Written[0].Payload, 4, 0), 101u + 16384 + 16384);
  EXPECT_EQ(reader.Framer.ReadWindowSize(), 65535 - 100);
}

// Streams closed in numbers past those remembered one by one: what the peer sent on them
// before it knew is dropped (its octets back in the connection's window, its blocks decoded)
// whether the stream is remembered or long forgotten, and costs no reset; only DATA on a
// stream the peer itself ended is refused, and only while that is remembered.
TEST(HTTP2FramerTest, LateFramesOnManyClosedStreamsCostNoResets)
{
  const auto post = [](H2Client& c, int32_t stream) {
    return c.Headers(stream, H2Client::Request("/up", "POST"), 0);
  };
  struct Case {
    const char* Name;
    // Closes the stream; the refusals its closing met.
    std::function<std::vector<Refusal>(Reader&, int32_t)> Close;
    bool Trailers;  // a late trailer section follows the late DATA
    size_t Refused;
  };
  const Case cases[] = {
      {"reset here",
       [&](Reader& r, int32_t s) {
         auto refusals = r.ReadAll(post(r.Client, s) + H2Client::Data(s, 10, false));
         r.Framer.StreamEndedLocally(s, true);
         return refusals;
       },
       true, 0},
      {"refused, past the stream limit",
       [&](Reader& r, int32_t s) {
         r.Framer.MaxConcurrentStreams = 0;
         return r.ReadAll(post(r.Client, s));
       },
       true, 0},
      {"reset for a malformed request",
       [](Reader& r, int32_t s) {
         H2Fields malformed = H2Client::Request("/up", "POST");
         malformed.emplace_back("X-Upper", "1");
         return r.ReadAll(r.Client.Headers(s, malformed, 0));
       },
       true, 0},
      {"ended on both sides",
       [](Reader& r, int32_t s) {
         auto refusals = r.ReadAll(r.Client.Headers(s, H2Client::Request("/")));
         r.Framer.StreamEndedLocally(s, false);
         return refusals;
       },
       false, TvxrHTTP2_Frame::kClosedStreamsKept},
  };
  constexpr int32_t kStreams = 300;
  static_assert(kStreams > TvxrHTTP2_Frame::kClosedStreamsKept);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reader reader;
    for (int32_t stream = 1; stream < 2 * kStreams; stream += 2) {
      const std::vector<Refusal> refusals = c.Close(reader, stream);
      for (const Refusal& refusal : refusals) ASSERT_EQ(refusal.Response, h2errRST_STREAM);
    }
    reader.Framer.MaxConcurrentStreams = 2147483647;
    // 300 KB of late DATA: read only if what is dropped goes back to the connection's window.
    TBytes late;
    for (int32_t stream = 1; stream < 2 * kStreams; stream += 2) {
      late += H2Client::Data(stream, 1000, false);
      if (c.Trailers) late += reader.Client.Headers(stream, {{"x-trailer", "late"}});
    }
    // Refused: the DATA of the last streams, those still remembered, once each.
    std::vector<std::string> refused;
    for (const Refusal& refusal : reader.ReadAll(late)) {
      refused.push_back(std::to_string(refusal.Stream) + " " + std::to_string(refusal.Code) +
                        (refusal.Response == h2errRST_STREAM ? "" : " GOAWAY"));
    }
    std::vector<std::string> expected;
    for (int32_t stream = 2 * (kStreams - static_cast<int32_t>(c.Refused)) + 1;
         stream < 2 * kStreams; stream += 2) {
      expected.push_back(std::to_string(stream) + " " + std::to_string(h2erSTREAM_CLOSED));
    }
    EXPECT_EQ(refused, expected);
    EXPECT_TRUE(reader.Accepts(reader.Client.Headers(2 * kStreams + 1, H2Client::Request("/x"))));
    EXPECT_EQ(reader.Log.back(), "request 601 GET /x");
    EXPECT_EQ(reader.Framer.Streams().Count(), 1);
  }
}

TEST(HTTP2FramerTest, TheLimitCountsOpenStreamsOnly)
{
  Reader reader;
  reader.Framer.MaxConcurrentStreams = 100;
  H2Client& c = reader.Client;
  for (int32_t stream = 1; stream < 300; stream += 2) {
    ASSERT_TRUE(reader.Accepts(c.Headers(stream, H2Client::Request("/"))));
    reader.Framer.StreamEndedLocally(stream, false);
  }
  EXPECT_EQ(reader.Log.size(), 150u);
  reader.Log.clear();
  // 100 streams held open: the 101st is refused, and once one ends the next is taken.
  for (int32_t stream = 301; stream < 501; stream += 2) {
    ASSERT_TRUE(reader.Accepts(c.Headers(stream, H2Client::Request("/", "POST"), 0)));
  }
  const auto refused = reader.Read(c.Headers(501, H2Client::Request("/")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Code, h2erREFUSED_STREAM);
  reader.Framer.StreamEndedLocally(301, true);
  EXPECT_TRUE(reader.Accepts(c.Headers(503, H2Client::Request("/"))));
  EXPECT_EQ(reader.Log, (std::vector<std::string>{"request 503 GET /"}));
}

TEST(HTTP2FramerTest, ReceivedOctetsAreGivenBackAsTheyAreConsumed)
{
  Reader reader;
  H2Client& c = reader.Client;
  ASSERT_TRUE(reader.Accepts(c.Headers(1, H2Client::Request("/", "POST"), 0)));
  // Five DATA frames of 14000 octets, each padded by 99 (the pad length octet counts too).
  std::vector<std::pair<int32_t, int32_t>> updates;
  for (int i = 0; i < 5; ++i) {
    reader.Written.clear();
    ASSERT_TRUE(reader.Accepts(H2Client::Data(1, TBytes(14000 - 100, 'x'), i == 4, 99)));
    for (const auto& f : reader.Written) {
      ASSERT_EQ(f.Type, 8);
      updates.emplace_back(f.Stream, static_cast<int32_t>(ReadBigEndian(f.Payload, 4, 0)));
    }
  }
  // Half a window consumed brings an update of what was consumed; the last frame gives none
  // for the stream, which has ended.
  EXPECT_EQ(updates, (std::vector<std::pair<int32_t, int32_t>>{{0, 42000}, {1, 42000}}));
  EXPECT_EQ(reader.Framer.ReadWindowSize(), 65535 - 70000 + 42000);
  EXPECT_EQ(reader.Bodies[1].size(), 5u * 13900);
}

// A post stream that counts the ones alive.
class CountedPostStream : public rtl::MemoryStream {
 public:
  explicit CountedPostStream(int& aAlive) : Alive_(aAlive) { ++Alive_; }
  ~CountedPostStream() override { --Alive_; }

 private:
  int& Alive_;
};

TEST(HTTP2FramerTest, BodiesInMemoryAreBoundedAndPostStreamsTakeTheirs)
{
  int alive = 0;
  Reader reader;
  reader.Framer.MaxBodySize = 1000;
  reader.Framer.MaxPostStreamSize = 4000;
  H2Client& c = reader.Client;
  std::vector<std::string> done;
  reader.Framer.OnReadCreatePostStream =
      [&](TvxrHTTP2_Frame*, const TvxrHTTP2DecodedHeaders& headers, rtl::Stream*& stream) {
        if (headers.FieldValue(":path") == "/upload") stream = new CountedPostStream(alive);
      };
  reader.Framer.OnReadDonePostStream = [&](TvxrHTTP2_Frame*, const TvxrHTTP2DecodedHeaders& h,
                                           rtl::Stream* stream) {
    done.push_back(h.FieldValue(":path") + " " + std::to_string(stream->Size()));
  };
  H2Fields announced = H2Client::Request("/announced", "POST");
  announced.emplace_back("content-length", "5000");
  H2Fields announcedUpload = H2Client::Request("/upload", "POST");
  announcedUpload.emplace_back("content-length", "5000");
  ASSERT_TRUE(reader.Accepts(
      c.Headers(1, H2Client::Request("/grown", "POST"), 0) + H2Client::Data(1, 600, false) +
      H2Client::Data(1, 600, false) + H2Client::Data(1, 600, true) + c.Headers(3, announced, 0) +
      c.Headers(5, H2Client::Request("/upload", "POST"), 0) + H2Client::Data(5, 3000, false) +
      H2Client::Data(5, 10, true) + c.Headers(7, H2Client::Request("/small", "POST"), 0) +
      H2Client::Data(7, 1000, true) + c.Headers(9, H2Client::Request("/upload", "POST"), 0) +
      H2Client::Data(9, 3000, false) + H2Client::Data(9, 3000, true) +
      c.Headers(11, announcedUpload, 0)));
  EXPECT_EQ(reader.Log, (std::vector<std::string>{
                            "too large 1", "too large 3", "request 5 POST /upload body=0",
                            "request 7 POST /small body=1000", "too large 9", "too large 11"}));
  EXPECT_EQ(done, (std::vector<std::string>{"/upload 3010"}));
  EXPECT_EQ(reader.Framer.ReadStreamFrames().Count(), 0) << "nothing of the refused bodies kept";
  // The refused uploads' streams went at once; the complete one lives as long as its stream
  // record (the leak check sees it go with the framer).
  EXPECT_EQ(alive, 1);
}

// A body larger than MemoryBodySize is not buffered: announced so, it goes to a temporary file
// from its first byte; growing past it, it moves there and what it held is given back. Either
// way it reaches the request whole in that file (within MaxBodySize); a smaller one stays in
// memory.
TEST(HTTP2FramerTest, BodiesPastTheMemorySizeGoToTemporaryFiles)
{
  Reader reader;
  reader.Framer.MemoryBodySize = 1000;
  reader.Framer.MaxBodySize = 10000;
  std::vector<int64_t> told;
  reader.Framer.OnHoldBodies = [&](int64_t total) {
    told.push_back(total);
    return true;
  };
  std::vector<std::string> done;
  reader.Framer.OnReadDonePostStream = [&](TvxrHTTP2_Frame*, const TvxrHTTP2DecodedHeaders& h,
                                           rtl::Stream* stream) {
    const bool file = dynamic_cast<rtl::FileStream*>(stream) != nullptr;
    done.push_back(h.FieldValue(":path") + " " + std::to_string(stream->Size()) +
                   (file ? " file" : " memory"));
  };
  H2Client& c = reader.Client;
  H2Fields announced = H2Client::Request("/announced", "POST");
  announced.emplace_back("content-length", "3000");
  ASSERT_TRUE(reader.Accepts(
      c.Headers(1, announced, 0) + H2Client::Data(1, 1500, false) + H2Client::Data(1, 1500, true) +
      c.Headers(3, H2Client::Request("/grown", "POST"), 0) + H2Client::Data(3, 600, false) +
      H2Client::Data(3, 600, false) + H2Client::Data(3, 600, true) +
      c.Headers(5, H2Client::Request("/small", "POST"), 0) + H2Client::Data(5, 800, true)));
  EXPECT_EQ(done, (std::vector<std::string>{"/announced 3000 file", "/grown 1800 file"}));
  EXPECT_EQ(reader.Log, (std::vector<std::string>{"request 1 POST /announced body=0",
                                                  "request 3 POST /grown body=0",
                                                  "request 5 POST /small body=800"}));
  // Only the grown body held memory before it moved, and the small one.
  EXPECT_EQ(told, (std::vector<int64_t>{600, 0, 800, 0}));
  EXPECT_EQ(reader.Framer.BodiesHeld(), 0);
}

// What the buffered bodies hold together is told as it changes; a growth refused refuses the
// stream that grew (its body goes, the rest of it is dropped), a body goes once reported.
TEST(HTTP2FramerTest, BodiesHeldTogetherAreToldAndARefusedGrowthRefusesItsStream)
{
  Reader reader;
  std::vector<int64_t> told;
  reader.Framer.OnHoldBodies = [&](int64_t total) {
    told.push_back(total);
    return total <= 1500;
  };
  H2Client& c = reader.Client;
  ASSERT_TRUE(reader.Accepts(
      c.Headers(1, H2Client::Request("/", "POST"), 0) + H2Client::Data(1, 600, false) +
      c.Headers(3, H2Client::Request("/", "POST"), 0) + H2Client::Data(3, 600, false)));
  EXPECT_EQ(reader.Framer.BodiesHeld(), 1200);
  const std::optional<Refusal> refusal = reader.Read(H2Client::Data(3, 600, false));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Code, h2erREFUSED_STREAM);
  EXPECT_EQ(refusal->Response, h2errRST_STREAM);
  EXPECT_EQ(refusal->Stream, 3);
  EXPECT_EQ(reader.Framer.BodiesHeld(), 600);
  ASSERT_TRUE(reader.Accepts(H2Client::Data(3, 600, true) + H2Client::Data(1, 400, true)));
  EXPECT_EQ(reader.Log, (std::vector<std::string>{"request 1 POST / body=1000"}));
  EXPECT_EQ(reader.Framer.BodiesHeld(), 0);
  EXPECT_EQ(told, (std::vector<int64_t>{600, 1200, 1800, 600, 1000, 0}));
}

// The streams reset for frames the peer should not have sent count with the peer's RST_STREAM
// frames against one bound, charged before the next frame; refusals (REFUSED_STREAM) and the
// resets the local side chooses (reported as local ends: a 413, a stall) do not count.
TEST(HTTP2FramerTest, ResetsThePeersFramesProvokeCountWithThePeersResets)
{
  Reader reader;
  reader.Framer.MaxResetBurst = 3;
  reader.Framer.ResetRate = 0;
  reader.Framer.OnHoldBodies = [](int64_t total) { return total == 0; };
  H2Client& c = reader.Client;
  H2Fields malformed = H2Client::Request("/");
  malformed.emplace_back("X-Upper", "1");
  const auto post = [&](int32_t stream) {
    return c.Headers(stream, H2Client::Request("/", "POST"), 0);
  };
  // Charged: a malformed request, the peer's RST_STREAM, DATA after the request's end.
  EXPECT_EQ(reader.ReadAll(c.Headers(1, malformed) + post(3) + H2Client::RstStream(3, 8)).size(),
            1u);
  // Not charged: many local resets, and refusals past the stream limit or the bodies' room.
  for (int32_t stream = 5; stream < 45; stream += 2) {
    ASSERT_TRUE(reader.Accepts(post(stream)));
    reader.Framer.StreamEndedLocally(stream, true);
  }
  reader.Framer.MaxConcurrentStreams = 0;
  std::vector<Refusal> refusals;
  for (int32_t stream = 45; stream < 85; stream += 2) {
    for (const Refusal& refusal : reader.ReadAll(post(stream))) refusals.push_back(refusal);
  }
  reader.Framer.MaxConcurrentStreams = 2147483647;
  for (int32_t stream = 85; stream < 125; stream += 2) {
    for (const Refusal& r : reader.ReadAll(post(stream) + H2Client::Data(stream, 10, false))) {
      refusals.push_back(r);
    }
  }
  ASSERT_EQ(refusals.size(), 40u);
  for (const Refusal& refusal : refusals) EXPECT_EQ(refusal.Code, h2erREFUSED_STREAM);
  EXPECT_EQ(
      reader.ReadAll(c.Headers(125, H2Client::Request("/")) + H2Client::Data(125, 1, true)).size(),
      1u);
  // The third charged reset is within the bound; the fourth is past it.
  EXPECT_TRUE(reader.Accepts(H2Client::Ping("12345678")));
  EXPECT_EQ(reader.ReadAll(c.Headers(127, malformed)).size(), 1u);
  const std::optional<Refusal> refusal = reader.Read(H2Client::Ping("12345678"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Code, h2erENHANCE_YOUR_CALM);
  EXPECT_EQ(refusal->Response, h2errGO_AWAY);
  EXPECT_EQ(refusal->Message, texts::HTTP2ResetFlood);
}

TEST(HTTP2FramerTest, StreamStates)
{
  struct Step {
    Th2FrameType Type;
    bool End;
    Th2StreamState Next;
    std::optional<Th2ErrorCodes> Refused = std::nullopt;
  };
  const struct {
    Th2StreamState From;
    std::vector<Step> Steps;
  } cases[] = {
      {h2ssIdle,
       {{h2ftHEADERS, true, h2ssHalfClosedRemote},
        {h2ftWINDOW_UPDATE, false, h2ssHalfClosedRemote},
        {h2ftDATA, false, h2ssHalfClosedRemote, h2erSTREAM_CLOSED},
        {h2ftRST_STREAM, false, h2ssClosed}}},
      {h2ssIdle,
       {{h2ftHEADERS, false, h2ssOpen},
        {h2ftDATA, false, h2ssOpen},
        {h2ftDATA, true, h2ssHalfClosedRemote}}},
      {h2ssIdle,
       {{h2ftDATA, false, h2ssIdle, h2erPROTOCOL_ERROR}, {h2ftPRIORITY, false, h2ssIdle}}},
      {h2ssOpen,
       {{h2ftRST_STREAM, false, h2ssClosed},
        {h2ftPRIORITY, false, h2ssClosed},
        {h2ftWINDOW_UPDATE, false, h2ssClosed, h2erSTREAM_CLOSED}}},
      {h2ssHalfClosedLocal,
       {{h2ftDATA, false, h2ssHalfClosedLocal}, {h2ftHEADERS, true, h2ssClosed}}},
      {h2ssReservedLocal,
       {{h2ftWINDOW_UPDATE, false, h2ssReservedLocal},
        {h2ftDATA, false, h2ssReservedLocal, h2erPROTOCOL_ERROR},
        {h2ftRST_STREAM, false, h2ssClosed}}},
  };
  for (const auto& c : cases) {
    TvxrHTTP2_StreamResponse record(1, c.From);
    for (const Step& step : c.Steps) {
      SCOPED_TRACE(std::to_string(c.From) + " with " + std::to_string(step.Type));
      auto frame = NewHTTP2Frame(step.Type, h2frServerRead);
      frame->StreamIdentifier = 1;
      if (auto* d = dynamic_cast<TvxrHTTP2_Frame_Data*>(frame.get())) d->EndStream = step.End;
      if (auto* h = dynamic_cast<TvxrHTTP2_Frame_Headers*>(frame.get())) h->EndStream = step.End;
      std::optional<Th2ErrorCodes> refused;
      try {
        record.AddFrame(step.Type, *frame);
      } catch (const TvxrHTTP2Exception& e) {
        refused = e.ErrorCode;
      }
      EXPECT_EQ(refused, step.Refused);
      EXPECT_EQ(record.GetStreamState(), step.Next);
    }
  }
}

}  // namespace
}  // namespace ferrowire
