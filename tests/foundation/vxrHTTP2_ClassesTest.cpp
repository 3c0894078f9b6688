/*
 * Tests the HTTP/2 frame classes by writing frames into a Sink and reading payloads back through
 * ReadError. Sink hooks OnWriteBytes and keeps one byte array per write, and Frames splits such an
 * array into wire frames with type, flags, stream and payload. ReadError sets the flags and stream
 * identifier, reads the payload, and turns a TvxrHTTP2Exception into a Refusal holding its error
 * code, its response (GOAWAY or RST_STREAM) and its stream. The header tests pair a writing and a
 * reading HPACK coder and check, block after block, that both dynamic tables keep the same size.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrHTTP2_Classes.h"
#include "platform/rtl/Crypto.h"
#include "tests/support/H2Frames.h"

namespace ferrowire {
namespace {

using WireFrame = testing::H2WireFrame;

std::vector<WireFrame> Frames(const TBytes& bytes)
{
  return testing::H2Frames(bytes);
}

// Collects what a frame object writes, one array per write.
struct Sink {
  // The hook captures this, so the Sink must stay alive for as long as the frame may write.
  explicit Sink(TvxrHTTP2_Frame_Base& frame)
  {
    frame.OnWriteBytes = [this](void*, const TBytes& bytes) { Writes.push_back(bytes); };
  }
  std::vector<WireFrame> Last() const
  {
    // Before any write this returns an empty vector rather than failing.
    return Writes.empty() ? std::vector<WireFrame>{} : Frames(Writes.back());
  }
  std::vector<TBytes> Writes;
};

// The protocol error reading the payload raises (its code and response), or nothing.
struct Refusal {
  Th2ErrorCodes Code;
  Th2ErrorResponse Response;
  int32_t Stream;
  std::string Message;
};
std::optional<Refusal> ReadError(TvxrHTTP2_Frame_Base& frame, uint8_t flags, int32_t stream,
                                 const TBytes& payload)
{
  // Flags are read first because the payload layout (padding, priority, ACK) depends on them.
  frame.ReadFlags(flags);
  frame.StreamIdentifier = stream;
  try {
    frame.ReadPayload(payload);
  } catch (const TvxrHTTP2Exception& e) {
    return Refusal{e.ErrorCode, e.ErrorResponse, e.StreamIdentifier, e.Message};
  }
  // nullopt means the payload was accepted; any other exception type passes through to the test.
  return std::nullopt;
}

TEST(HTTP2FramesTest, StreamIdentifiersByRole)
{
  const struct {
    Th2FrameRole Role;
    std::vector<int32_t> Expected;
  } cases[] = {{h2frClientRead, {2, 4, 6}},
               {h2frServerRead, {2, 4, 6}},
               {h2frClientWrite, {1, 3, 5}},
               {h2frServerWrite, {1, 3, 5}}};
  // Both read roles hand out even identifiers and both write roles odd ones, each counter starting
  // fresh; LastStreamIdentifier is the last one handed out.
  for (const auto& c : cases) {
    TvxrHTTP2_StreamIdentifierCounter counter(c.Role);
    std::vector<int32_t> got;
    for (int i = 0; i < 3; ++i) got.push_back(counter.GetNewIdentifier());
    EXPECT_EQ(got, c.Expected);
    EXPECT_EQ(counter.LastStreamIdentifier(), c.Expected.back());
  }
}

TEST(HTTP2FramesTest, DataIsWrittenAsTheWindowAllows)
{
  TvxrHTTP2_Frame_Data data(h2frServerWrite);
  Sink sink(data);
  data.Data = TBytes(40000, 'd');
  data.EndStream = true;
  const TBytes payload = data.PayLoad();

  // 40000 octets under a window of 65535 split as 16384 + 16384 + 7232 = 40000; everything is
  // sent, so 0 comes back.
  EXPECT_EQ(data.DoWriteFrameBytes(h2ftDATA, h2flagEND_STREAM, 65535, payload, 1, 0), 0);
  std::vector<WireFrame> frames = sink.Last();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Payload.size(), 16384u);
  EXPECT_EQ(frames[1].Payload.size(), 16384u);
  EXPECT_EQ(frames[2].Payload.size(), 7232u);
  EXPECT_EQ(frames[0].Flags | frames[1].Flags, 0);
  // END_STREAM goes on the last piece only, and the earlier frames carry no flags at all.
  EXPECT_EQ(frames[2].Flags, h2flagEND_STREAM);

  TvxrHTTP2_Frame_Data again(h2frServerWrite);
  Sink sink2(again);
  // Assign gives the copy the same Data and EndStream, so it builds the same 40000-octet payload.
  again.Assign(data);
  // With a window of 20000, only 16384 + 3616 octets go out and END_STREAM is held back; the
  // offset reached, 20000, is returned and kept.
  EXPECT_EQ(again.DoWriteFrameBytes(h2ftDATA, h2flagEND_STREAM, 20000, again.PayLoad(), 1, 0),
            20000);
  frames = sink2.Last();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Payload.size(), 16384u);
  EXPECT_EQ(frames[1].Payload.size(), 3616u);
  EXPECT_EQ(frames[1].Flags, 0);
  EXPECT_EQ(again.GetOffset(), 20000);
  // The next write goes on from octet 20000.
  EXPECT_EQ(again.DoWriteFrameBytes(h2ftDATA, h2flagEND_STREAM, 65535, again.PayLoad(), 1, 0), 0);
  frames = sink2.Last();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Payload.size(), 16384u);
  EXPECT_EQ(frames[1].Payload.size(), 3616u);
  // The remaining 40000 - 20000 = 20000 octets again split as 16384 + 3616, and only now does the
  // last frame end the stream.
  EXPECT_EQ(frames[1].Flags, h2flagEND_STREAM);
  EXPECT_EQ(frames[0].Payload[0], 'd');
}

TEST(HTTP2FramesTest, ControlFramesWriteTheirFields)
{
  TvxrHTTP2_Frame_Settings settings(h2frServerWrite);
  Sink s(settings);
  // Nothing has been set yet, so the payload is empty and default values are not written.
  settings.WriteBytes();
  EXPECT_TRUE(s.Last().at(0).Payload.empty());
  settings.InitialWindowSize = 1048576;
  settings.EnablePush = false;
  settings.WriteBytes();
  // Each changed setting goes out as a two-octet identifier and a four-octet value; 1048576 is
  // 0x100000.
  EXPECT_EQ(rtl::HexOf(s.Last().at(0).Payload),
            "000200000000"
            "000400100000");
  settings.ACK = true;
  // With ACK set the payload is empty, even though two values are still set on the object.
  settings.WriteBytes();
  EXPECT_EQ(s.Last().at(0).Flags, h2flagACK);
  EXPECT_TRUE(s.Last().at(0).Payload.empty());

  // A GOAWAY whose debug text does not fit one frame is cut to one frame of 16384 octets.
  TvxrHTTP2_Frame_GoAway goaway(h2frServerWrite);
  Sink g(goaway);
  goaway.LastStreamid = 7;
  goaway.ErrorCode = h2erPROTOCOL_ERROR;
  goaway.AdditionalDebugData = std::string(20000, 'x');
  goaway.WriteBytes();
  const std::vector<WireFrame> frames = g.Last();
  ASSERT_EQ(frames.size(), 1u);
  // 8 fixed octets plus 16376 debug octets reach the 16384 limit, and the rest of the 20000
  // characters is dropped.
  EXPECT_EQ(frames[0].Payload.size(), 16384u);
  // The first eight octets are the last stream id 7 and the error code, PROTOCOL_ERROR being 1.
  EXPECT_EQ(rtl::HexOf(TBytes(frames[0].Payload.begin(), frames[0].Payload.begin() + 8)),
            "0000000700000001");

  TvxrHTTP2_Frame_RSTStream reset(h2frServerWrite);
  Sink r(reset);
  reset.StreamIdentifier = 5;
  reset.ErrorCode = h2erCANCEL;
  reset.WriteBytes();
  EXPECT_EQ(r.Last().at(0).Stream, 5);
  // The payload is the four-octet error code alone, CANCEL being 8; the stream goes in the frame
  // header.
  EXPECT_EQ(rtl::HexOf(r.Last().at(0).Payload), "00000008");
}

TEST(HTTP2FramesTest, SettingsRead)
{
  TvxrHTTP2_Frame_Settings settings(h2frServerRead);
  // An unknown identifier is skipped; the others are taken.
  EXPECT_FALSE(ReadError(settings, 0, 0,
                         HexTextToBytes("010000000064"
                                        "000300000010"
                                        "000800000001")));
  // 0x10 gives 16 concurrent streams and 1 turns the connect protocol on, while the unknown
  // identifier's value 0x64 is dropped.
  EXPECT_EQ(settings.MaxConcurrentStreams, 16u);
  EXPECT_TRUE(settings.EnableConnectProtocol);
  // INITIAL_WINDOW_SIZE is not in the payload, so it keeps its default of 65535.
  EXPECT_EQ(settings.InitialWindowSize, 65535u);

  const struct {
    const char* Name;
    uint8_t Flags;
    std::string Hex;
    Th2ErrorCodes Code;
  } refused[] = {
      {"ENABLE_PUSH 256", 0, "000200000100", h2erPROTOCOL_ERROR},
      {"INITIAL_WINDOW_SIZE 2^31", 0, "000480000000", h2erFLOW_CONTROL_ERROR},
      {"MAX_FRAME_SIZE 16383", 0, "000500003fff", h2erPROTOCOL_ERROR},
      {"MAX_FRAME_SIZE 2^24", 0, "000501000000", h2erPROTOCOL_ERROR},
      {"five octets", 0, "0001000000", h2erFRAME_SIZE_ERROR},
      {"ACK with a payload", h2flagACK, "000100000000", h2erFRAME_SIZE_ERROR},
  };
  // Each case must raise its given code: ENABLE_PUSH above 1, a window of 2^31, a frame size
  // outside 16384..16777215, a length that is not a multiple of six, or an ACK that carries data.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    const auto error = ReadError(settings, c.Flags, 0, HexTextToBytes(c.Hex));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Code, c.Code);
  }
  // The value is stored before it is checked.
  EXPECT_TRUE(ReadError(settings, 0, 0,
                        HexTextToBytes("000300000007"
                                       "000501000000")));
  // The first entry, 7, is kept; the second, 2^24 = 16777216, is refused but stays in
  // MaxFrameSize.
  EXPECT_EQ(settings.MaxConcurrentStreams, 7u);
  EXPECT_EQ(settings.MaxFrameSize, 16777216u);
}

// Every payload too short for its fixed fields, or whose padding does not fit, is refused
// without reading past it (the payloads are exactly sized, so AddressSanitizer sees any read
// beyond them).
TEST(HTTP2FramesTest, ShortPayloadsAreRefused)
{
  TvxrHTTP2_HPACK hpack;
  // In the self-dependency cases, stream 3's HEADERS names dependency 0x00000003, and stream 9's
  // PRIORITY names 0x80000009, which is stream 9 with the exclusive bit set.
  const struct {
    const char* Name;
    Th2FrameType Type;
    uint8_t Flags;
    int32_t Stream;
    std::string Hex;
    Th2ErrorCodes Code;
    Th2ErrorResponse Response;
    int32_t ErrorStream;
  } cases[] = {
      {"DATA PADDED empty", h2ftDATA, h2flagPADDED, 1, "", h2erFRAME_SIZE_ERROR, h2errGO_AWAY, 0},
      {"DATA padding = payload", h2ftDATA, h2flagPADDED, 1, "02aa", h2erPROTOCOL_ERROR,
       h2errGO_AWAY, 0},
      {"HEADERS PADDED empty", h2ftHEADERS, h2flagPADDED | h2flagEND_HEADERS, 1, "",
       h2erFRAME_SIZE_ERROR, h2errGO_AWAY, 0},
      {"HEADERS PRIORITY under 5", h2ftHEADERS, h2flagPRIORITY | h2flagEND_HEADERS, 1, "00000003",
       h2erFRAME_SIZE_ERROR, h2errGO_AWAY, 0},
      {"HEADERS PADDED PRIORITY padding over the block", h2ftHEADERS,
       h2flagPADDED | h2flagPRIORITY | h2flagEND_HEADERS, 1, "010000000310", h2erPROTOCOL_ERROR,
       h2errGO_AWAY, 0},
      {"HEADERS depends on itself", h2ftHEADERS, h2flagPRIORITY | h2flagEND_HEADERS, 3,
       "0000000310", h2erPROTOCOL_ERROR, h2errRST_STREAM, 3},
      {"PUSH_PROMISE without its id", h2ftPUSH_PROMISE, h2flagEND_HEADERS, 1, "000002",
       h2erFRAME_SIZE_ERROR, h2errGO_AWAY, 0},
      {"PUSH_PROMISE PADDED padding over the block", h2ftPUSH_PROMISE,
       h2flagPADDED | h2flagEND_HEADERS, 1, "0100000002", h2erPROTOCOL_ERROR, h2errGO_AWAY, 0},
      {"PRIORITY of 4", h2ftPRIORITY, 0, 9, "00000001", h2erFRAME_SIZE_ERROR, h2errRST_STREAM, 9},
      {"PRIORITY depends on itself", h2ftPRIORITY, 0, 9, "8000000910", h2erPROTOCOL_ERROR,
       h2errRST_STREAM, 9},
      {"RST_STREAM of 3", h2ftRST_STREAM, 0, 1, "000000", h2erFRAME_SIZE_ERROR, h2errGO_AWAY, 0},
      {"RST_STREAM of 5", h2ftRST_STREAM, 0, 1, "0000000000", h2erFRAME_SIZE_ERROR, h2errGO_AWAY,
       0},
      {"GOAWAY empty", h2ftGOAWAY, 0, 0, "", h2erFRAME_SIZE_ERROR, h2errGO_AWAY, 0},
      {"GOAWAY of 7", h2ftGOAWAY, 0, 0, "00000001000000", h2erFRAME_SIZE_ERROR, h2errGO_AWAY, 0},
      {"WINDOW_UPDATE empty", h2ftWINDOW_UPDATE, 0, 0, "", h2erFRAME_SIZE_ERROR, h2errGO_AWAY, 0},
      {"WINDOW_UPDATE of 3", h2ftWINDOW_UPDATE, 0, 1, "000001", h2erFRAME_SIZE_ERROR, h2errGO_AWAY,
       0},
      {"WINDOW_UPDATE 0 on the connection", h2ftWINDOW_UPDATE, 0, 0, "00000000", h2erPROTOCOL_ERROR,
       h2errGO_AWAY, 0},
      {"WINDOW_UPDATE 0 on a stream", h2ftWINDOW_UPDATE, 0, 3, "80000000", h2erPROTOCOL_ERROR,
       h2errRST_STREAM, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // NewHTTP2Frame builds the frame class that matches the type, here in the server's read role.
    auto frame = NewHTTP2Frame(c.Type, h2frServerRead, &hpack);
    const auto error = ReadError(*frame, c.Flags, c.Stream, HexTextToBytes(c.Hex));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Code, c.Code) << error->Message;
    EXPECT_EQ(error->Response, c.Response);
    // Connection errors come with stream 0 and GOAWAY. Errors about one stream come with
    // RST_STREAM and that stream's id: a self-dependency, a PRIORITY of the wrong length, or a
    // zero increment on a stream.
    EXPECT_EQ(error->Stream, c.ErrorStream);
  }
  // PING's own check is a plain error (the framer refuses other lengths first).
  TvxrHTTP2_Frame_Ping ping(h2frServerRead);
  // The TvxrHTTP2Exception handler comes first, so a protocol error is reported separately from
  // the plain Exception that is expected.
  try {
    ping.ReadPayload(HexTextToBytes("00000000000000"));
    ADD_FAILURE() << "a PING of 7 octets was read";
  } catch (const TvxrHTTP2Exception&) {
    ADD_FAILURE() << "a PING of 7 octets is a plain error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, texts::HTTP2InvalidPingPayload);
  }
}

TEST(HTTP2FramesTest, ReservedBitsAreIgnored)
{
  TvxrHTTP2_Frame_WindowUpdate update(h2frServerRead);
  // In 0x80000005 the top bit is reserved, so the increment read is 5.
  EXPECT_FALSE(ReadError(update, 0, 1, HexTextToBytes("80000005")));
  EXPECT_EQ(update.WindowSizeIncrement, 5);
  TvxrHTTP2_Frame_GoAway goaway(h2frServerRead);
  EXPECT_FALSE(ReadError(goaway, 0, 0,
                         HexTextToBytes("80000009"
                                        "0000000b"
                                        "6869")));
  // The top bit of 0x80000009 is dropped as well; the error code 0x0b is ENHANCE_YOUR_CALM, and
  // the last two octets are the debug text.
  EXPECT_EQ(goaway.LastStreamid, 9);
  EXPECT_EQ(goaway.ErrorCode, static_cast<uint32_t>(h2erENHANCE_YOUR_CALM));
  EXPECT_EQ(goaway.AdditionalDebugData, "hi");
}

TEST(HTTP2FramesTest, HeaderListValidation)
{
  const std::vector<std::string> request = {":method=GET", ":scheme=https", ":path=/",
                                            ":authority=example.com"};
  // with appends the extra lines to a request whose four pseudo-headers are all valid.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> lines = request;
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
  };
  // An empty Error means the list must pass. Some cases pin which rule wins: upper case is refused
  // before the te rule, a duplicate before an unknown pseudo-header, and a missing pseudo-header
  // before an unknown one.
  const struct {
    const char* Name;
    Th2FrameRole Role;
    std::vector<std::string> Lines;
    std::string Error;
  } cases[] = {
      {"request", h2frServerRead, with({"accept=*/*", "te=trailers"}), ""},
      {"response", h2frClientRead, {":status=200", "content-type=text/html"}, ""},
      {"without :authority",
       h2frServerRead,
       {":method=GET", ":scheme=https", ":path=/"},
       "PSEUDO-HEADER :authority not found."},
      {"response without :status",
       h2frClientRead,
       {"server=x"},
       "PSEUDO-HEADER :status not found."},
      {"lower-case method",
       h2frServerRead,
       {":method=get", ":scheme=https", ":path=/", ":authority=a"},
       "PSEUDO-HEADER :method value \"get\" is invalid."},
      {"empty path",
       h2frServerRead,
       {":method=GET", ":scheme=https", ":path=", ":authority=a"},
       "PSEUDO-HEADER :path value \"\" is invalid."},
      {"status not a number",
       h2frClientRead,
       {":status=ok"},
       "PSEUDO-HEADER :status value \"ok\" is invalid."},
      {"pseudo after regular",
       h2frServerRead,
       {":method=GET", "accept=*/*", ":scheme=https", ":path=/", ":authority=a"},
       texts::HTTP2PseudoAfterRegular},
      {"connection field", h2frServerRead, with({"connection=close"}),
       texts::HTTP2ConnectionHeader},
      {"upper-case Te before the te rule", h2frServerRead, with({"Te=trailers"}),
       texts::HTTP2UppercaseName},
      {"te gzip", h2frServerRead, with({"te=gzip"}), texts::HTTP2TEHeader},
      {"duplicate :path", h2frServerRead, with({":path=/again"}), texts::HTTP2PseudoDuplicated},
      {":protocol on a server", h2frServerRead, with({":protocol=websocket"}),
       texts::HTTP2PseudoUnknown},
      {":status in a request", h2frServerRead, with({":status=200"}), texts::HTTP2PseudoUnknown},
      {"an unknown pseudo-header twice", h2frServerRead, with({":x=1", ":x=2"}),
       texts::HTTP2PseudoDuplicated},
      {"a missing one before an unknown one",
       h2frServerRead,
       {":method=GET", ":scheme=https", ":x=1", ":authority=a"},
       "PSEUDO-HEADER :path not found."},
      {"a repeated one before an unknown one", h2frServerRead, with({":x=1", ":method=GET"}),
       texts::HTTP2PseudoDuplicated},
      {"CR in a value", h2frServerRead, with({"x-a=1\r"}), texts::HTTP2FieldCharacter},
      {"LF inside a value", h2frServerRead, with({"x-a=1\nhost: evil"}),
       texts::HTTP2FieldCharacter},
      {"NUL in a value", h2frServerRead, with({std::string("x-a=1\0", 6)}),
       texts::HTTP2FieldCharacter},
      {"LF in a name", h2frServerRead, with({"x\n-a=1"}), texts::HTTP2FieldCharacter},
      {"colon in a name", h2frServerRead, with({"x:a=1"}), texts::HTTP2NameColon},
      {"colon after a pseudo name", h2frServerRead, with({":path:x=1"}), texts::HTTP2NameColon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TvxrHTTP2DecodedHeaders headers;
    for (const std::string& line : c.Lines) headers.Add(line);
    // Of the connection, or (a stream named) of that stream alone.
    for (const int32_t stream : {0, 5}) {
      std::string error;
      try {
        // Every refusal is a PROTOCOL_ERROR; stream 0 gets GOAWAY, and stream 5 gets RST_STREAM
        // naming stream 5.
        ValidateHTTP2HeaderList(headers, c.Role, false, stream);
      } catch (const TvxrHTTP2Exception& e) {
        EXPECT_EQ(e.ErrorCode, h2erPROTOCOL_ERROR);
        EXPECT_EQ(e.ErrorResponse, stream == 0 ? h2errGO_AWAY : h2errRST_STREAM);
        EXPECT_EQ(e.StreamIdentifier, stream);
        error = e.Message;
      }
      // When nothing is thrown, error stays empty, which matches the cases that must pass.
      EXPECT_EQ(error, c.Error);
    }
  }
}

// A HEADERS payload: padding, priority, the block and the padding octets.
TBytes HeadersPayload(const TBytes& block, int padding, uint32_t dependency, uint8_t weight)
{
  // padding is cast to one octet, so it must be 0..255, and the same number of zero octets is
  // appended after the block.
  TBytes payload{static_cast<uint8_t>(padding)};
  // The dependency goes in as four big-endian octets, top bit included.
  WriteBigEndian(dependency, 1, 4, payload);
  payload.push_back(weight);
  payload.insert(payload.end(), block.begin(), block.end());
  payload.insert(payload.end(), static_cast<size_t>(padding), 0);
  return payload;
}

TEST(HTTP2FramesTest, HeadersAreReadWithPaddingAndPriority)
{
  TvxrHTTP2_HPACK encoder;
  TvxrHTTP2_Frame_Headers writer(&encoder, nullptr, h2frClientWrite);
  TvxrHTTP2HeadersToEncode lines;
  lines.AddField(":status", "200");
  lines.AddField("content-type", "text/html; charset=\"ISO-8859-1\"");
  lines.AddField("content-length", "1234");
  lines.AddField("location", "/next");
  const TBytes block = writer.EncodeHeaderBlock(lines);

  TvxrHTTP2_HPACK decoder;
  TvxrHTTP2_Frame_Headers frame(&decoder, nullptr, h2frClientRead);
  EXPECT_FALSE(ReadError(frame, h2flagPADDED | h2flagPRIORITY | h2flagEND_HEADERS, 3,
                         HeadersPayload(block, 2, 0x80000001, 15)));
  EXPECT_EQ(
      frame.Headers().Lines(),
      (std::vector<std::string>{":status=200", "content-type=text/html; charset=\"ISO-8859-1\"",
                                "content-length=1234", "location=/next"}));
  EXPECT_EQ(frame.PadLength, 2);
  // The exclusive bit is stripped, so 0x80000001 gives dependency 1.
  EXPECT_EQ(frame.StreamDependency, 1);
  EXPECT_EQ(frame.Weight, 15);
  EXPECT_EQ(frame.Status(), 200);
  // The charset comes from content-type's quoted parameter, without the quotes.
  EXPECT_EQ(frame.Charset(), "ISO-8859-1");
  EXPECT_EQ(frame.ContentLength(), 1234);
  EXPECT_EQ(frame.Location(), "/next");
}

TEST(HTTP2FramesTest, BlockWriterTakesLinesAsFields)
{
  TvxrHTTP2_HPACK encoder;
  TvxrHTTP2_StreamIdentifierCounter counter(h2frServerWrite);
  TvxrHTTP2_Frame_Headers writer(&encoder, &counter, h2frServerWrite);
  Sink sink(writer);
  // Colon lines are split into name and value, names are lowered and values trimmed; as the
  // read-back shows, an empty line adds nothing and X-Empty keeps an empty value.
  writer.WriteHeaders().Add(":status:200");
  writer.WriteHeaders().Add("Content-Type:  text/plain ");
  writer.WriteHeaders().Add("");
  writer.WriteHeaders().Add("X-Empty:");
  writer.EndHeaders = true;
  writer.WriteBytes();  // stream 0: a new stream from the counter
  const std::vector<WireFrame> frames = sink.Last();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Type, h2ftHEADERS);
  EXPECT_EQ(frames[0].Stream, 1);
  // Stream 0 asked the server-write counter for a new identifier, and its first odd one is 1.
  EXPECT_EQ(writer.NewStreamIdentifier(), 1);
  EXPECT_EQ(frames[0].Flags, h2flagEND_HEADERS);
  // 0x88 is the indexed form of static-table entry 8, :status 200, so the block starts without any
  // literal.
  EXPECT_EQ(frames[0].Payload.at(0), 0x88);

  TvxrHTTP2_HPACK decoder;
  TvxrHTTP2_Frame_Headers reader(&decoder, nullptr, h2frClientRead);
  EXPECT_FALSE(ReadError(reader, frames[0].Flags, frames[0].Stream, frames[0].Payload));
  EXPECT_EQ(reader.Headers().Lines(),
            (std::vector<std::string>{":status=200", "content-type=text/plain", "x-empty="}));
}

TEST(HTTP2FramesTest, ABlockLongerThanAFrameGoesOnInContinuationFrames)
{
  TvxrHTTP2_HPACK encoder;
  // Huffman coding is off, so the 40000-octet cookie stays at least that long in the block and has
  // to span three frames.
  encoder.HuffmanStrategy = h2huNever;
  TvxrHTTP2_Frame_Headers writer(&encoder, nullptr, h2frServerWrite);
  Sink sink(writer);
  const std::string cookie(40000, 'c');
  writer.WriteHeaders().AddField(":status", "200");
  writer.WriteHeaders().AddField("set-cookie", cookie);
  writer.WriteHeaders().AddField("x-after", "kept");
  writer.StreamIdentifier = 7;
  writer.EndHeaders = true;
  writer.EndStream = true;
  writer.WriteBytes();
  ASSERT_EQ(sink.Writes.size(), 1u);  // one write: nothing can come between the frames
  const std::vector<WireFrame> frames = sink.Last();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Type, h2ftHEADERS);
  // HEADERS keeps END_STREAM but not END_HEADERS, which moves to the last CONTINUATION frame.
  EXPECT_EQ(frames[0].Flags, h2flagEND_STREAM);
  EXPECT_EQ(frames[1].Type, h2ftCONTINUATION);
  EXPECT_EQ(frames[1].Flags, 0);
  EXPECT_EQ(frames[2].Type, h2ftCONTINUATION);
  EXPECT_EQ(frames[2].Flags, h2flagEND_HEADERS);
  TBytes continuation;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].Stream, 7);
    // The first two frames are full at 16384 octets, and the third holds the rest.
    EXPECT_EQ(frames[i].Payload.size() == 16384u, i < 2);
    if (i > 0)
      continuation.insert(continuation.end(), frames[i].Payload.begin(), frames[i].Payload.end());
  }

  TvxrHTTP2_HPACK decoder;
  TvxrHTTP2_Frame_Headers reader(&decoder, nullptr, h2frClientRead);
  reader.ReadFlags(frames[0].Flags);
  reader.StreamIdentifier = 7;
  // The reader takes the HEADERS payload together with the joined CONTINUATION payloads as one
  // block.
  reader.ReadPayload(frames[0].Payload, continuation);
  EXPECT_EQ(reader.Headers().Lines(),
            (std::vector<std::string>{":status=200", "set-cookie=" + cookie, "x-after=kept"}));
}

TEST(HTTP2FramesTest, PushPromiseCarriesThePromisedStream)
{
  TvxrHTTP2_HPACK encoder;
  TvxrHTTP2_Frame_PushPromise writer(&encoder, nullptr, h2frServerWrite);
  Sink sink(writer);
  // The hook supplies the promised stream id while the frame is being written.
  writer.OnRequestPromisedStreamId = [](int32_t& id) { id = 4; };
  writer.StreamIdentifier = 3;
  writer.EndHeaders = true;
  writer.WriteHeaders().AddField(":method", "GET");
  writer.WriteHeaders().AddField(":path", "/style.css");
  writer.WriteBytes();
  EXPECT_EQ(writer.PromisedStreamid, 4);
  const std::vector<WireFrame> frames = sink.Last();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Stream, 3);
  EXPECT_EQ(frames[0].Flags, h2flagEND_HEADERS);

  TBytes payload = frames[0].Payload;
  payload[0] |= 0x80;  // the reserved bit is ignored
  TvxrHTTP2_HPACK decoder;
  TvxrHTTP2_Frame_PushPromise reader(&decoder, nullptr, h2frClientRead);
  EXPECT_FALSE(ReadError(reader, frames[0].Flags, 3, payload));
  EXPECT_EQ(reader.PromisedStreamid, 4);
  EXPECT_EQ(reader.URL(), "/style.css");
  // URL and Method come from the decoded :path and :method.
  EXPECT_EQ(reader.Method(), h2meGet);
}

TEST(HTTP2FramesTest, TheBlockWriterKeepsTheTableWithinThePeersLimit)
{
  TvxrHTTP2_HPACK encoder;
  TvxrHTTP2_HPACK decoder;
  // The decoder accepts tables up to 65536, so every size the encoder announces is allowed.
  decoder.SetDynamicTableSizeLimit(65536);
  TvxrHTTP2_Frame_Headers writer(&encoder, nullptr, h2frServerWrite);
  TvxrHTTP2_Frame_Headers reader(&decoder, nullptr, h2frClientRead);
  // A peer that allows any size (2^32 - 1) gets a table of at most MaxEncodeTableSize.
  const uint32_t limits[] = {8192, 8192, 512, 512, 4294967295u, 0, 4096};
  int32_t largest = 0;
  for (int round = 0; round < 70; ++round) {
    // round / 10 picks the limit for each run of ten rounds, so the 70 rounds use all seven
    // limits.
    encoder.SetDynamicTableSizeLimit(limits[round / 10]);
    TvxrHTTP2HeadersToEncode lines;
    lines.AddField(":status", "200");
    // Within each run of ten the value grows by 7 characters per round, so entries of different
    // sizes keep entering the table.
    const std::string value = std::to_string(round) + std::string(round % 10 * 7u, 'r');
    lines.AddField("x-round", value);
    reader.ReadFlags(h2flagEND_HEADERS);
    reader.ReadPayload(writer.EncodeHeaderBlock(lines));
    EXPECT_EQ(reader.Headers().FieldValue("x-round"), value);
    EXPECT_LE(encoder.GetDynamicTableSize(), encoder.GetDynamicTableSizeLimit());
    EXPECT_LE(encoder.GetDynamicTableSize(), encoder.MaxEncodeTableSize);
    // Equal sizes on both sides show that the size updates and inserts in each block are read as
    // they were written.
    EXPECT_EQ(decoder.GetDynamicTableSize(), encoder.GetDynamicTableSize());
    largest = std::max(largest, encoder.GetDynamicTableSize());
  }
  EXPECT_EQ(largest, encoder.MaxEncodeTableSize);  // raised once the table filled
}

// The same lines written again over a coder as the last block left it give the same octets;
// whatever changed the coder since (another frame's block adding to the shared table, a lower
// limit from the peer or one that went down and back up, a block that added to the table
// itself) gives a block read back right.
TEST(HTTP2FramesTest, ABlockWrittenAgainIsReadBackRight)
{
  TvxrHTTP2_HPACK encoder;
  TvxrHTTP2_HPACK decoder;
  TvxrHTTP2_Frame_Headers writer(&encoder, nullptr, h2frServerWrite);
  TvxrHTTP2_Frame_Headers reader(&decoder, nullptr, h2frClientRead);
  TvxrHTTP2_Frame_Headers other(&encoder, nullptr, h2frServerWrite);
  const std::vector<std::string> usual = {":status:200", "content-type:text/plain",
                                          "date:Tue, 15 Dec 2026 08:00:00 GMT"};
  const std::vector<std::string> nextSecond = {":status:200", "content-type:text/plain",
                                               "date:Tue, 15 Dec 2026 08:00:01 GMT"};
  enum Change { None, OtherBlock, LowerLimit, DownAndUp, Huffman };
  struct Step {
    Change Before;
    const std::vector<std::string>* Lines;
    bool SameAsLast;  // the octets of the block before
  };
  // SameAsLast is true only where nothing changed since the previous block. The second write of a
  // list differs from the first because the first added its fields to the table, and the third
  // equals the second.
  const Step steps[] = {
      {None, &usual, false},
      {None, &usual, false},  // indexed now: the first block added to the table
      {None, &usual, true},
      {OtherBlock, &usual, false},
      {None, &usual, true},
      {None, &nextSecond, false},
      {None, &nextSecond, false},
      {None, &nextSecond, true},
      {LowerLimit, &nextSecond, false},
      {None, &nextSecond, false},
      {None, &nextSecond, true},
      {DownAndUp, &nextSecond, false},
      {None, &nextSecond, false},
      {None, &nextSecond, true},
      {Huffman, &nextSecond, false},
      {None, &usual, false},
  };
  TBytes last;
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n++);
    const auto read = [&](const TBytes& block) {
      reader.ReadFlags(h2flagEND_HEADERS);
      reader.ReadPayload(block);
      return reader.Headers().Lines();
    };
    // other shares the encoder, so its block changes the dynamic table that writer indexes into.
    if (step.Before == OtherBlock) {
      TvxrHTTP2HeadersToEncode lines;
      lines.AddField(":status", "204");
      lines.AddField("x-other", "shifts the table");
      EXPECT_EQ(read(other.EncodeHeaderBlock(lines)),
                (std::vector<std::string>{":status=204", "x-other=shifts the table"}));
    }
    // A limit of 64 evicts the entries that the last block relied on.
    if (step.Before == LowerLimit) encoder.SetDynamicTableSizeLimit(64);
    if (step.Before == DownAndUp) {
      // Back to where it was: only the lowered table tells the block from the last.
      const int32_t limit = encoder.GetDynamicTableSizeLimit();
      encoder.SetDynamicTableSizeLimit(0);
      encoder.SetDynamicTableSizeLimit(static_cast<uint32_t>(limit));
    }
    // Turning Huffman coding off changes how literals are written, so this block differs from the
    // last.
    if (step.Before == Huffman) encoder.HuffmanStrategy = h2huNever;
    TvxrHTTP2HeadersToEncode lines;
    for (const std::string& line : *step.Lines) lines.Add(line);
    const TBytes block = writer.EncodeHeaderBlock(lines);
    std::vector<std::string> expected;
    for (const std::string& line : *step.Lines) {
      // find starts at 1 to skip a pseudo-header's leading colon: ':status:200' finds the colon at
      // 7 and becomes ':status=200'.
      const size_t colon = line.find(':', 1);
      expected.push_back(line.substr(0, colon) + "=" + line.substr(colon + 1));
    }
    EXPECT_EQ(read(block), expected);
    EXPECT_EQ(decoder.GetDynamicTableSize(), encoder.GetDynamicTableSize());
    // block == last compares the exact octets with the previous step's block.
    EXPECT_EQ(block == last, step.SameAsLast);
    last = block;
  }
}

TEST(HTTP2FramesTest, AssignCopiesWhatTheClassOwns)
{
  TvxrHTTP2_Frame_Data source(h2frServerRead);
  source.EndStream = true;
  source.Padded = true;
  source.PadLength = 9;
  source.StreamIdentifier = 5;
  source.FrameLength = 40;
  source.Data = BytesOf("body");
  TvxrHTTP2_Frame_Data data(h2frServerWrite);
  data.Assign(source);
  // Flags, stream and data are copied and PadLength is not, while data keeps its own role.
  EXPECT_TRUE(data.EndStream && data.Padded);
  EXPECT_EQ(data.StreamIdentifier, 5);
  EXPECT_EQ(StringOf(data.Data), "body");
  EXPECT_EQ(data.PadLength, 0);
  EXPECT_EQ(data.FrameRole, h2frServerWrite);

  // From a frame of another class: role, stream and length only.
  TvxrHTTP2_Frame_Ping ping(h2frClientWrite);
  ping.ACK = true;
  // From another class only role, stream and length are copied, the role included, and ping's own
  // ACK stays as it was.
  ping.Assign(source);
  EXPECT_TRUE(ping.ACK);
  EXPECT_EQ(ping.FrameRole, h2frServerRead);
  EXPECT_EQ(ping.StreamIdentifier, 5);
  EXPECT_EQ(ping.FrameLength, 40);
}

TEST(HTTP2FramesTest, ReadBackWhatIsWritten)
{
  TvxrHTTP2_Frame_Ping ping(h2frServerWrite);
  Sink sink(ping);
  ping.ACK = true;
  ping.PayLoad = {1, 2, 3, 4, 5, 6, 7, 8};
  ping.WriteBytes();
  TvxrHTTP2_Frame_Ping read(h2frClientRead);
  // The ACK flag and the eight opaque octets come back unchanged.
  EXPECT_FALSE(ReadError(read, sink.Last().at(0).Flags, 0, sink.Last().at(0).Payload));
  EXPECT_TRUE(read.ACK);
  EXPECT_EQ(read.PayLoad, ping.PayLoad);

  TvxrHTTP2_Frame_WindowUpdate update(h2frServerWrite);
  Sink u(update);
  update.StreamIdentifier = 3;
  update.WindowSizeIncrement = 65535;
  update.WriteBytes();
  EXPECT_EQ(u.Last().at(0).Stream, 3);
  // 65535 is written as four big-endian octets.
  EXPECT_EQ(rtl::HexOf(u.Last().at(0).Payload), "0000ffff");

  // DATA with padding: the data alone is kept.
  TvxrHTTP2_Frame_Data data(h2frServerRead);
  // The first octet is the pad length 3, followed by two data octets and then three zero padding
  // octets.
  EXPECT_FALSE(ReadError(data, h2flagPADDED | h2flagEND_STREAM, 1,
                         HexTextToBytes("0368690000"
                                        "00")));
  EXPECT_EQ(data.DataString(), "hi");
  EXPECT_EQ(data.PadLength, 3);
  EXPECT_TRUE(data.EndStream);
}

}  // namespace
}  // namespace ferrowire
