// The RFC 6455 frame codec on the in-memory transport: the reader fed whole and byte by byte,
// protocol faults and the close frames they send, UTF-8, pings and pongs, the three delivery
// modes of fragmented messages, the writers' framing and masking, and compression with the
// extension objects.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "platform/net/MemoryIOHandler.h"
#include "platform/rtl/Text.h"
#include "tests/support/WSFrames.h"
#include "tests/support/WSTestConnection.h"

namespace ferrowire {
namespace {

using testing::Bytes;
using testing::CloseFrame;
using testing::Concat;
using testing::DecodeFrames;
using testing::EncodeFrame;
using testing::WSFrame;
using testing::WSTestConnection;

struct Fragment {
  std::string Data;
  TOpcode OpCode;
  bool Continuation;
};

class FrameCodec : public ::testing::Test {
 protected:
  // Runs before every test, so each TEST_F body starts from a fresh transport and connection
  // without calling Make itself.
  void SetUp() override { Make(); }

  // Rebuilds the in-memory transport and the test connection and clears every recorded delivery,
  // so a case starts with no half-read message, no disconnect and no written bytes left from the
  // one before; tests that loop over cases call it at the top of each pass.
  void Make()
  {
    Io = std::make_shared<net::MemoryIOHandler>();
    Conn = std::make_shared<WSTestConnection>(Io);
    Texts.clear();
    Binaries.clear();
    Fragments.clear();
    // The callbacks capture this and append to the fixture's vectors; a test that assigns its own
    // callbacks, as the kept-buffer test does, stops this recording for that connection.
    Conn->OnMessage = [this](TvxrWSConnection*, const std::string& text) { Texts.push_back(text); };
    Conn->OnBinary = [this](TvxrWSConnection*, rtl::MemoryStream& data) {
      Binaries.push_back(testing::Text(data.Bytes()));
    };
    Conn->OnFragmented = [this](TvxrWSConnection*, rtl::MemoryStream& data, TOpcode op, bool cont) {
      Fragments.push_back({testing::Text(data.Bytes()), op, cont});
    };
  }

  // Feeds bytes in chunks of chunk bytes and runs the reader over them; the message of the
  // exception the reader raised, or "" when none.
  std::string Feed(const TBytes& bytes, size_t chunk = SIZE_MAX, bool maskRequired = true)
  {
    // SIZE_MAX stands for one chunk holding every byte; taking the max with 1 keeps the chunk size
    // above zero when the input is empty.
    Io->FeedInChunks(bytes, chunk == SIZE_MAX ? std::max<size_t>(bytes.size(), 1) : chunk);
    try {
      // maskRequired true makes the reader act as a server that refuses unmasked frames; false
      // makes it act as a client that takes masked and unmasked frames alike.
      Conn->Pump(maskRequired);
    } catch (const TvxrWSException& e) {
      // Only TvxrWSException is caught, so any other exception still fails the test.
      return e.Message;
    }
    return "";
  }

  // Takes everything written since the last call and decodes it into frames; the transport is left
  // empty, so the next call sees only newer output.
  std::vector<WSFrame> Sent()
  {
    TBytes written = Io->TakeWritten();
    // DecodeFrames consumes whole frames from the front of written, so any bytes still left in it
    // afterwards are an incomplete frame.
    std::vector<WSFrame> frames = DecodeFrames(written);
    EXPECT_TRUE(written.empty()) << "a partial frame was written";
    return frames;
  }

  std::shared_ptr<net::MemoryIOHandler> Io;
  std::shared_ptr<WSTestConnection> Conn;
  std::vector<std::string> Texts;
  std::vector<std::string> Binaries;
  // One entry per OnFragmented call, in call order.
  std::vector<Fragment> Fragments;
};

// ---------------------------------------------------------------------------------------------
// Protocol faults: each closes with its code, drops the peer once and raises its text; nothing
// is delivered. Every case runs fed whole and fed one byte at a time.

struct FaultCase {
  // One fault: the bytes fed, whether the reader acts as a server, the exception text expected and
  // the close code the answering frame must carry.
  const char* Name;
  TBytes Input;
  bool MaskRequired;
  std::string Message;
  int Code;
  std::vector<std::string> Delivered = {};  // texts delivered before the fault
};

std::vector<FaultCase> FaultCases()
{
  // The two 64-bit length cases are refused by the default limit, so their expected text is
  // formatted with DefaultMaxMessageSize.
  const std::string tooBig =
      rtl::Format(texts::MessageTooBig, static_cast<long long>(DefaultMaxMessageSize));
  // In RFC 6455 terms, 0x82 is a final binary frame and 0xFF a masked frame using the 64-bit
  // length form; the eight length bytes read big-endian as 0x0000000100000000, which is
  // 4294967296, and the four key bytes follow with no payload, so the fault must be raised from
  // the header alone.
  TBytes hugeHeader{0x82, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4};
  // The first length byte 0x80 sets the top bit of the 64-bit length, and the expected result is
  // still the too-big text with 1009, not a protocol error.
  TBytes overflowHeader{0x82, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4};
  // Most cases deliver nothing; "continuation after a whole message" lists "a" because that
  // message is complete and delivered before the stray continuation arrives, and "text after ping
  // inside unfinished text" writes a pong before its close frame.
  std::vector<FaultCase> cases = {
      {"unmasked at server", EncodeFrame(1, "hi", true, false), true, texts::MessageNotMasked,
       1002},
      {"ping with 16-bit length", EncodeFrame(9, TBytes(126, 'p')), true,
       texts::ControlPayloadTooLong, 1002},
      {"ping with FIN clear", EncodeFrame(9, "p", false), true, texts::ControlFragmented, 1002},
      {"close with one byte", EncodeFrame(8, TBytes{0x03}), true, texts::InvalidCloseLength, 1002},
      {"continuation without message", EncodeFrame(0, "x"), true,
       texts::UnfragmentedAfterContinuation, 1002},
      {"text inside unfinished text", Concat({EncodeFrame(1, "a", false), EncodeFrame(1, "b")}),
       true, texts::TextAfterUnfinishedContinuation, 1002},
      {"text after ping inside unfinished text",
       Concat({EncodeFrame(1, "a", false), EncodeFrame(9, "p"), EncodeFrame(1, "b")}), true,
       texts::TextAfterUnfinishedContinuation, 1002},
      {"binary inside unfinished binary", Concat({EncodeFrame(2, "a", false), EncodeFrame(2, "b")}),
       true, texts::BinaryAfterUnfinishedContinuation, 1002},
      {"continuation after a whole message",
       Concat({EncodeFrame(1, "a"), EncodeFrame(0, "b")}),
       true,
       texts::UnfragmentedAfterContinuation,
       1002,
       {"a"}},
      {"RSV1 without extension", EncodeFrame(1, Bytes("a"), true, true, 0x40), true,
       texts::InvalidRSV, 1002},
      {"RSV3 without extension", EncodeFrame(2, Bytes("a"), true, true, 0x10), true,
       texts::InvalidRSV, 1002},
      {"reserved opcode 3", EncodeFrame(3, "a"), true, texts::InvalidControlOpCode, 1002},
      {"reserved opcode 11", EncodeFrame(11, "a"), true, texts::InvalidControlOpCode, 1002},
      {"text ending in a cut sequence", EncodeFrame(1, TBytes{'a', 0xE2, 0x82}), true,
       texts::InvalidUTF8Message, 1007},
      {"overlong text", EncodeFrame(1, TBytes{0xC0, 0xAF}), true, texts::InvalidUTF8Message, 1007},
      {"surrogate in text", EncodeFrame(1, TBytes{0xED, 0xA0, 0x80}), true,
       texts::InvalidUTF8Message, 1007},
      {"close reason not UTF-8", EncodeFrame(8, TBytes{0x03, 0xE8, 0xFF}), true,
       texts::InvalidUTF8Message, 1007},
      {"64-bit length past the limit", hugeHeader, true, tooBig, 1009},
      {"64-bit length with the top bit", overflowHeader, true, tooBig, 1009},
  };
  // Every code here is expected to be refused with 1002, both bare and with a reason: 1004, 1005,
  // 1006 and 1012, 2999 just below 3000, 5000 just above 4999, and 0 and 999 below 1000.
  for (int code : {1004, 1005, 1006, 1012, 2999, 5000, 0, 999}) {
    cases.push_back({"invalid close code", CloseFrame(code), true, texts::InvalidCloseCode, 1002});
    cases.push_back({"invalid close code with reason", CloseFrame(code, "why"), true,
                     texts::InvalidCloseCode, 1002});
  }
  return cases;
}

// Each case runs four times, fed whole and one byte at a time, with CleanDisconnect on and off,
// each from a fresh connection built by Make.
TEST_F(FrameCodec, ProtocolFaultsCloseWithTheirCodeFedWholeAndByteByByte)
{
  for (const FaultCase& c : FaultCases()) {
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      // A fault says why whatever CleanDisconnect says.
      for (bool clean : {true, false}) {
        SCOPED_TRACE(std::string(c.Name) + (chunk == 1 ? " (byte by byte)" : " (whole)") +
                     (clean ? "" : " without CleanDisconnect"));
        Make();
        Conn->CleanDisconnect = clean;
        // Feed returns the text of the exception the reader raised, so this compares the fault's
        // message directly.
        EXPECT_EQ(Feed(c.Input, chunk, c.MaskRequired), c.Message);
        // The close frame is the last thing written (a ping before the fault was answered); its
        // reason is the fault's text.
        const std::vector<WSFrame> sent = Sent();
        // ASSERT stops this case before sent.back() is read when nothing at all was written.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().OpCode, 8);
        EXPECT_EQ(testing::CloseCodeOf(sent.back()), c.Code);
        // The close payload is the two-byte code followed by the reason, so skipping two bytes
        // leaves the reason, which must equal the exception text.
        EXPECT_EQ(testing::Text(TBytes(sent.back().Payload.begin() + 2, sent.back().Payload.end())),
                  c.Message);
        // Every frame before the close must be a pong (opcode 10), the answer to a ping that came
        // before the fault.
        for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i].OpCode, 10);
        EXPECT_TRUE(Conn->GetDisconnected());
        // PeerDrops counts how often the peer was dropped; exactly one shows the fault dropped it
        // once and not again on the way out.
        EXPECT_EQ(Conn->PeerDrops, 1);
        // CloseCode keeps the code this side closed with, here the fault's code.
        EXPECT_EQ(Conn->CloseCode, c.Code);
        EXPECT_EQ(Texts, c.Delivered);
        EXPECT_TRUE(Binaries.empty());
      }
    }
  }
}

// With RaiseDisconnectExceptions false, Feed returns an empty string because no exception comes
// out, yet the close frame is still written; it is checked once with a UTF-8 fault and once with a
// reserved opcode while CleanDisconnect is off.
TEST_F(FrameCodec, FaultWithoutRaisingStillClosesAndDeliversNothing)
{
  Conn->RaiseDisconnectExceptions = false;
  // 'o', 'k' followed by 0xE2 0x82 ends the text with a three-byte UTF-8 sequence cut after two
  // bytes.
  EXPECT_EQ(Feed(EncodeFrame(1, TBytes{'o', 'k', 0xE2, 0x82})), "");
  const std::vector<WSFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::CloseCodeOf(sent[0]), 1007);
  EXPECT_TRUE(Texts.empty());  // a rejected text never reaches OnMessage

  Make();
  Conn->CleanDisconnect = false;
  Conn->RaiseDisconnectExceptions = false;
  EXPECT_EQ(Feed(EncodeFrame(3, "x")), "");
  const std::vector<WSFrame> unclean = Sent();
  ASSERT_EQ(unclean.size(), 1u);
  EXPECT_EQ(testing::CloseCodeOf(unclean[0]), 1002);
  EXPECT_EQ(Conn->PeerDrops, 1);
}

// The peer's close is answered with its own code, whatever CleanDisconnect says.
TEST_F(FrameCodec, ValidCloseCodesAreEchoedInTheAnswer)
{
  // Codes from 1000 up to 4999 are accepted, each with an empty reason and with a reason holding a
  // two-byte UTF-8 character, fed one byte at a time.
  for (bool clean : {true, false}) {
    for (int code : {1000, 1001, 1003, 1007, 1011, 3000, 4999}) {
      for (const char* reason : {"", "bye \xC3\xA9"}) {
        SCOPED_TRACE(std::to_string(code) + (clean ? "" : " without CleanDisconnect"));
        Make();
        Conn->CleanDisconnect = clean;
        EXPECT_EQ(Feed(CloseFrame(code, reason), 1), "");
        const std::vector<WSFrame> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(testing::CloseCodeOf(sent[0]), code);
        // The answer carries only the two-byte code: the peer's reason is kept in CloseReason but
        // not sent back.
        EXPECT_EQ(sent[0].Payload.size(), 2u);
        EXPECT_EQ(Conn->CloseCode, code);
        EXPECT_EQ(Conn->CloseReason, reason);
        EXPECT_TRUE(Conn->GetDisconnected());
        EXPECT_EQ(Conn->PeerDrops, 1);
      }
    }
    // An empty close frame, masked and unmasked, is answered with 1000.
    for (bool masked : {true, false}) {
      Make();
      Conn->CleanDisconnect = clean;
      // masked is passed as maskRequired as well, so the unmasked close is read the way a client
      // would read it and accepted.
      EXPECT_EQ(Feed(EncodeFrame(8, TBytes{}, true, masked), SIZE_MAX, masked), "");
      const std::vector<WSFrame> sent = Sent();
      ASSERT_EQ(sent.size(), 1u);
      // A close frame with no payload carries no code, and both the answer and CloseCode fall back
      // to 1000.
      EXPECT_EQ(testing::CloseCodeOf(sent[0]), 1000);
      EXPECT_EQ(Conn->CloseCode, 1000);
    }
  }
}

// An end this side chooses without a fault says goodbye only with CleanDisconnect.
TEST_F(FrameCodec, OwnEndSendsACloseFrameOnlyWithCleanDisconnect)
{
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "CleanDisconnect" : "without CleanDisconnect");
    Make();
    Conn->CleanDisconnect = clean;
    // A code passed to Disconnect goes into the close frame; calling it with no argument, below,
    // sends 1000.
    Conn->Disconnect(4000);
    std::vector<WSFrame> sent = Sent();
    ASSERT_EQ(sent.size(), clean ? 1u : 0u);
    if (clean) {
      EXPECT_EQ(testing::CloseCodeOf(sent[0]), 4000);
    }
    // The peer is dropped once whether or not a close frame was written.
    EXPECT_EQ(Conn->PeerDrops, 1);

    Make();
    Conn->CleanDisconnect = clean;
    Conn->Disconnect();
    sent = Sent();
    ASSERT_EQ(sent.size(), clean ? 1u : 0u);
    if (clean) {
      EXPECT_EQ(testing::CloseCodeOf(sent[0]), 1000);
    }
  }
}

// CloseFrameReason keeps at most 123 bytes, the 125-byte limit of a control frame less the
// two-byte code, cut at a character boundary. For 124 'a' it keeps 123. For 50 euro signs (150
// bytes) it keeps 41 of them, which is exactly 123 bytes. For "a" followed by the euros it keeps
// 121 bytes, since a 123-byte cut would split the 41st euro sign.
TEST_F(FrameCodec, CloseReasonIsCutToFitAtACharacter)
{
  const std::string euros = [] {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "\xE2\x82\xAC";  // 150 bytes
    return text;
  }();
  struct ReasonCase {
    std::string Text;
    size_t Kept;
  };
  for (const ReasonCase& c : {ReasonCase{"", 0}, ReasonCase{std::string(123, 'a'), 123},
                              ReasonCase{std::string(124, 'a'), 123}, ReasonCase{euros, 123},
                              ReasonCase{"a" + euros, 121}}) {
    const std::string reason = CloseFrameReason(c.Text);
    EXPECT_EQ(reason, c.Text.substr(0, c.Kept));
    EXPECT_TRUE(rtl::IsValidUtf8(reason));
  }
  // The frame carries it.
  Conn->RaiseDisconnectExceptions = false;
  Conn->DoDisconnect(euros, 1011);
  const std::vector<WSFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The 123-byte reason plus the two-byte code fill the 125-byte payload.
  EXPECT_EQ(sent[0].Payload.size(), 125u);
}

TEST_F(FrameCodec, ClientSideAcceptsUnmaskedAndMaskedFrames)
{
  // Reading as a client (maskRequired false), one unmasked and one masked frame are both
  // delivered, and the connection stays up.
  EXPECT_EQ(
      Feed(Concat({EncodeFrame(1, "plain", true, false), EncodeFrame(1, "masked", true, true)}),
           SIZE_MAX, false),
      "");
  EXPECT_EQ(Texts, (std::vector<std::string>{"plain", "masked"}));
  EXPECT_FALSE(Conn->GetDisconnected());
}

TEST_F(FrameCodec, EmptyAndZeroLengthFormsAreDelivered)
{
  // Non-minimal length forms announcing 0 bytes are still one empty message each.
  TBytes zero16{0x82, 0xFE, 0x00, 0x00, 1, 2, 3, 4};
  // All three frames are fed one byte at a time as a client: two empty texts and one empty binary
  // must come out.
  EXPECT_EQ(Feed(Concat({EncodeFrame(1, ""), EncodeFrame(1, "", true, false), zero16}), 1, false),
            "");
  EXPECT_EQ(Texts, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(Binaries, (std::vector<std::string>{""}));
}

TEST_F(FrameCodec, PingIsAnsweredAtOnceAlsoBetweenFragments)
{
  EXPECT_EQ(Feed(EncodeFrame(9, "abc")), "");
  std::vector<WSFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].OpCode, 10);
  EXPECT_EQ(testing::Text(sent[0].Payload), "abc");

  // A text in three fragments with a ping and an unsolicited pong between them: only the ping gets
  // an answer, and neither control frame disturbs the reassembly of "abc".
  EXPECT_EQ(Feed(Concat({EncodeFrame(1, "a", false), EncodeFrame(9, "abc"),
                         EncodeFrame(0, "b", false), EncodeFrame(10, "x"), EncodeFrame(0, "c")}),
                 1),
            "");
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].OpCode, 10);
  EXPECT_EQ(testing::Text(sent[0].Payload), "abc");
  EXPECT_EQ(Texts, (std::vector<std::string>{"abc"}));
  EXPECT_FALSE(Conn->GetDisconnected());
}

// A peer that has not taken what was written to it is answered only as fast as it reads: its
// pings wait while output is queued, the newest one's pong replaces the others, and it is
// written once the queue is empty.
TEST_F(FrameCodec, PingsWhileOutputIsQueuedAreAnsweredOnceWithTheNewest)
{
  // QueuedOutput stands for bytes still waiting to reach the peer; while it is nonzero, pongs are
  // held back instead of written.
  Conn->QueuedOutput = 100;
  EXPECT_EQ(Feed(Concat({EncodeFrame(9, "a"), EncodeFrame(9, "b"), EncodeFrame(9, "c")})), "");
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Conn->PongPending());
  // DoWritePendingPong returns true when a pong still waits after the call, as here, and false
  // once it has written the pong or when none was waiting.
  EXPECT_TRUE(Conn->DoWritePendingPong());
  EXPECT_TRUE(Sent().empty());

  Conn->QueuedOutput = 0;
  EXPECT_FALSE(Conn->DoWritePendingPong());
  std::vector<WSFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].OpCode, 10);
  EXPECT_EQ(testing::Text(sent[0].Payload), "c");
  EXPECT_FALSE(Conn->PongPending());
  EXPECT_FALSE(Conn->DoWritePendingPong());
  EXPECT_TRUE(Sent().empty());

  // A ping that comes once the queue is empty is answered at once, in place of one that waits.
  Conn->QueuedOutput = 100;
  EXPECT_EQ(Feed(EncodeFrame(9, "d")), "");
  Conn->QueuedOutput = 0;
  EXPECT_EQ(Feed(EncodeFrame(9, "e")), "");
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::Text(sent[0].Payload), "e");
  EXPECT_FALSE(Conn->PongPending());
}

TEST_F(FrameCodec, PongAnswersThePingItMatchesAndUnsolicitedPongsAreNoError)
{
  // Each Ping writes a ping frame and adds its payload to the outstanding list; FirstPing is
  // nonzero after that.
  Conn->Ping("a");
  Conn->Ping("b");
  std::vector<WSFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].OpCode, 9);
  EXPECT_EQ(testing::Text(sent[1].Payload), "b");
  EXPECT_NE(Conn->FirstPing, 0);

  // The pong "b" matches the second ping, removing it and leaving "a" as the only outstanding
  // ping, and it becomes GetPong's value.
  EXPECT_EQ(Feed(EncodeFrame(10, "b")), "");
  EXPECT_EQ(Conn->OutstandingPings(), 1u);
  EXPECT_EQ(Conn->OutstandingPing(0), "a");
  EXPECT_EQ(Conn->GetPong(), "b");
  EXPECT_NE(Conn->LastPong, 0);

  // A pong that matches no outstanding ping changes neither the list nor GetPong.
  EXPECT_EQ(Feed(EncodeFrame(10, "c")), "");  // answers nothing: a heart-beat
  EXPECT_EQ(Conn->OutstandingPings(), 1u);
  EXPECT_EQ(Conn->GetPong(), "b");
  EXPECT_FALSE(Conn->GetDisconnected());
  EXPECT_EQ(Feed(EncodeFrame(10, TBytes{0xFF, 0x00})), "");  // pong payloads need not be text
  EXPECT_FALSE(Conn->GetDisconnected());
  EXPECT_TRUE(Sent().empty());
}

// Text that is not well-formed is refused whole, never delivered with a byte taken off.
TEST_F(FrameCodec, Utf8EndingInALoneF4IsRefused)
{
  // The first text holds a four-byte and a three-byte sequence and is delivered. The second ends
  // with 0xF4, which starts a four-byte sequence that never finishes, so the whole message is
  // refused and "ab" is never delivered.
  EXPECT_EQ(Feed(EncodeFrame(1, "\xF0\x9F\x98\x80 \xE2\x82\xAC")), "");
  EXPECT_EQ(Feed(EncodeFrame(1, TBytes{'a', 'b', 0xF4})), texts::InvalidUTF8Message);
  EXPECT_EQ(Texts, (std::vector<std::string>{"\xF0\x9F\x98\x80 \xE2\x82\xAC"}));
}

TEST_F(FrameCodec, LargeMaskedPayloadInThreeBytePiecesIsDeliveredOnce)
{
  // 70000 bytes needs the 64-bit length form, and the pattern i*7+3 makes any byte that ends up
  // out of place show in the comparison.
  TBytes payload(70000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
  // A read buffer smaller than the payload, fed three bytes at a time, splits the header, the key
  // and the payload at many different points, yet the message must be delivered exactly once.
  Conn->ReadBufferSize = 1000;
  EXPECT_EQ(Feed(EncodeFrame(2, payload), 3), "");
  ASSERT_EQ(Binaries.size(), 1u);
  EXPECT_EQ(Binaries[0], testing::Text(payload));
}

// A length up to 125 fits in the second header byte (2-byte header), 126 announces a 16-bit length
// (4 bytes) and 127 a 64-bit one (10 bytes); for example, 65536 does not fit in 16 bits, so it
// takes form 127 and 10 header bytes. These writes are unmasked, so no key is added.
TEST_F(FrameCodec, LengthFormsAtTheirBoundaries)
{
  struct LengthCase {
    size_t Length;
    size_t HeaderSize;  // unmasked
  };
  for (const LengthCase c : {LengthCase{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}}) {
    SCOPED_TRACE(c.Length);
    Make();
    const std::string text(c.Length, 'x');
    Conn->WriteData(text);
    TBytes written = Io->TakeWritten();
    ASSERT_EQ(written.size(), c.HeaderSize + c.Length);
    // The low seven bits of the second byte hold the length form; the top bit is the mask flag.
    const uint8_t form = written[1] & 0x7F;
    EXPECT_EQ(form, c.Length < 126 ? c.Length : c.Length <= 65535 ? 126 : 127);
    const std::vector<WSFrame> frames = DecodeFrames(written);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Payload.size(), c.Length);

    // The reader takes each form back, masked, also fed byte by byte.
    EXPECT_EQ(Feed(EncodeFrame(1, Bytes(text)), c.Length > 1000 ? 997 : 1), "");
    ASSERT_EQ(Texts.size(), 1u);
    EXPECT_EQ(Texts[0], text);
  }
}

// frgOnlyBuffer delivers only the whole message through OnMessage. frgAll calls OnFragmented with
// the data gathered so far ("a", "ab", "abc"), Continuation true until the last frame, and then
// also delivers the whole message. frgOnlyFragmented passes each frame's own data, even for the
// unfragmented "hi", and never calls OnMessage or OnBinary.
TEST_F(FrameCodec, FragmentedMessagesInEachDeliveryMode)
{
  const TBytes abc =
      Concat({EncodeFrame(1, "a", false), EncodeFrame(0, "b", false), EncodeFrame(0, "c")});

  Conn->FragmentedMessages = frgOnlyBuffer;
  EXPECT_EQ(Feed(abc, 1), "");
  EXPECT_EQ(Texts, (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(Fragments.empty());

  Make();
  Conn->FragmentedMessages = frgAll;
  EXPECT_EQ(Feed(abc, 1), "");
  ASSERT_EQ(Fragments.size(), 3u);
  EXPECT_EQ(Fragments[0].Data, "a");
  EXPECT_EQ(Fragments[1].Data, "ab");
  EXPECT_EQ(Fragments[2].Data, "abc");
  EXPECT_TRUE(Fragments[0].Continuation);
  EXPECT_TRUE(Fragments[1].Continuation);
  EXPECT_FALSE(Fragments[2].Continuation);
  EXPECT_EQ(Fragments[2].OpCode, opText);
  EXPECT_EQ(Texts, (std::vector<std::string>{"abc"}));

  Make();
  Conn->FragmentedMessages = frgOnlyFragmented;
  EXPECT_EQ(
      Feed(Concat({abc, EncodeFrame(1, "hi"), EncodeFrame(2, "x", false), EncodeFrame(0, "y")})),
      "");
  ASSERT_EQ(Fragments.size(), 6u);
  EXPECT_EQ(Fragments[0].Data, "a");
  EXPECT_EQ(Fragments[1].Data, "b");
  EXPECT_EQ(Fragments[2].Data, "c");
  EXPECT_FALSE(Fragments[2].Continuation);
  EXPECT_EQ(Fragments[3].Data, "hi");
  EXPECT_FALSE(Fragments[3].Continuation);
  EXPECT_EQ(Fragments[4].OpCode, opBinary);
  EXPECT_EQ(Fragments[5].Data, "y");
  EXPECT_TRUE(Texts.empty());
  EXPECT_TRUE(Binaries.empty());
  // A finished message cannot be continued.
  EXPECT_EQ(Feed(EncodeFrame(0, "z")), texts::UnfragmentedAfterContinuation);
}

TEST_F(FrameCodec, MessageGrownPastTheLimitByItsFramesCloses1009)
{
  // The limit includes its own value: a 10-byte message passes, but 6 + 5 = 11 bytes across two
  // frames is refused with 1009, and the text names the limit of 10.
  Conn->MaxMessageSize = 10;
  EXPECT_EQ(Feed(EncodeFrame(2, TBytes(10, 'a'))), "");
  EXPECT_EQ(Feed(Concat({EncodeFrame(2, TBytes(6, 'a'), false), EncodeFrame(0, TBytes(5, 'b'))})),
            rtl::Format(texts::MessageTooBig, 10LL));
  const std::vector<WSFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::CloseCodeOf(sent[0]), 1009);
  // Only the first, 10-byte message was delivered; the oversized one never reaches OnBinary.
  EXPECT_EQ(Binaries.size(), 1u);
}

// A message that comes in many small frames moves its buffer a few times in all, not once per
// frame (each time copying all that came before), text and binary, at a server (masked frames)
// and at a client (unmasked ones); it arrives whole.
TEST_F(FrameCodec, MessageOfManySmallFramesMovesItsBufferAFewTimes)
{
  // 4096 frames of 64 bytes make a message of 262144 bytes.
  constexpr size_t Frames = 4096;
  constexpr size_t FrameSize = 64;
  for (const bool text : {false, true}) {
    for (const bool server : {true, false}) {
      SCOPED_TRACE(std::string(text ? "text" : "binary") + (server ? ", server" : ", client"));
      Make();
      std::string whole;
      size_t moves = 0;
      const uint8_t* last = nullptr;
      for (size_t i = 0; i < Frames; ++i) {
        const std::string piece(FrameSize, static_cast<char>('a' + i % 26));
        whole += piece;
        const bool fin = i + 1 == Frames;
        // The first frame carries opcode 1 or 2 and every later frame opcode 0; frames are masked
        // only in the server case, matching maskRequired.
        EXPECT_EQ(Feed(EncodeFrame(i == 0 ? (text ? 1 : 2) : 0, Bytes(piece), fin, server),
                       SIZE_MAX, server),
                  "");
        // The last frame delivers the message, so the buffer is not sampled after it.
        if (fin) break;
        // Between frames, the address of the buffer being filled is sampled; each change counts as
        // one move. Reallocating on every frame would count close to 4096 moves, far above the
        // bound of 24.
        const TvxrWSMsg* msg = Conn->Message();
        const auto* at =
            text ? reinterpret_cast<const uint8_t*>(msg->FText.data()) : msg->FData.data();
        if (at != last) ++moves;
        last = at;
      }
      EXPECT_LE(moves, 24u);
      const std::vector<std::string>& got = text ? Texts : Binaries;
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], whole);
    }
  }
}

// A connection that keeps its read buffers reads the next message into the memory of the last
// one (text and binary alike), up to MaxKeptMessage; one that does not keep them (the default),
// or a message past the bound, leaves nothing held between messages, as does a release.
TEST_F(FrameCodec, KeptBufferServesTheNextMessageUpToItsBound)
{
  struct Case {
    const char* Name;
    bool Keep;
    bool Text;
    size_t Size;
    bool Kept;
  };
  // Messages of up to MaxKeptMessage bytes leave their buffer kept; one byte more is not kept.
  constexpr size_t bound = TvxrWSConnection_Base_Indy::MaxKeptMessage;
  const Case cases[] = {
      {"binary kept", true, false, 65536, true},
      {"text kept", true, true, 65536, true},
      {"binary at the bound", true, false, bound, true},
      {"binary past the bound", true, false, bound + 1, false},
      {"not keeping", false, false, 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Make();
    // The limit is twice the bound, so a message of bound+1 bytes is read rather than refused as
    // too big.
    Conn->MaxMessageSize = 2 * static_cast<int64_t>(bound);
    Conn->SetKeepReadBuffers(c.Keep);
    const uint8_t* delivered = nullptr;
    // These callbacks replace the recording ones and keep only the address of the delivered bytes,
    // which is compared with where the next message is read.
    Conn->OnBinary = [&](TvxrWSConnection*, rtl::MemoryStream& data) {
      delivered = data.Bytes().data();
    };
    Conn->OnMessage = [&](TvxrWSConnection*, const std::string& text) {
      delivered = reinterpret_cast<const uint8_t*>(text.data());
    };
    const TBytes frame = EncodeFrame(c.Text ? 1 : 2, TBytes(c.Size, 'k'));
    ASSERT_EQ(Feed(frame), "");
    ASSERT_NE(delivered, nullptr);
    const uint8_t* first = delivered;
    EXPECT_EQ(Conn->HoldsKeptBuffers(), c.Kept);
    const TvxrWSMsg* msg = Conn->Message();
    // Capacity at least the message size shows the memory stayed with the message object after
    // delivery; it must hold exactly when the case expects the buffer kept.
    EXPECT_EQ((c.Text ? msg->FText.capacity() : msg->FData.capacity()) >= c.Size, c.Kept);
    if (c.Kept) {
      // The next message, fed in two halves: its first half already lies in the kept memory.
      const size_t half = frame.size() / 2;
      ASSERT_EQ(Feed(TBytes(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(half))), "");
      msg = Conn->Message();
      // Partway through, the bytes are already being written into the same memory the first
      // message was delivered from.
      EXPECT_EQ(c.Text ? reinterpret_cast<const uint8_t*>(msg->FText.data()) : msg->FData.data(),
                first);
      delivered = nullptr;
      ASSERT_EQ(Feed(TBytes(frame.begin() + static_cast<ptrdiff_t>(half), frame.end())), "");
      EXPECT_EQ(delivered, first);
      Conn->ReleaseKeptBuffers();
      EXPECT_FALSE(Conn->HoldsKeptBuffers());
      EXPECT_EQ(Conn->Message()->FData.capacity(), 0u);
      // After the release, FData has no capacity and FText is back to the capacity of a freshly
      // made std::string.
      EXPECT_EQ(Conn->Message()->FText.capacity(), std::string().capacity());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

TEST_F(FrameCodec, FragmentedWritesSplitBySize)
{
  // 300 bytes written in frames of 100 give a binary frame and two continuations, with FIN set
  // only on the last.
  rtl::MemoryStream data(TBytes(300, 'q'));
  Conn->WriteData(data, 100);
  std::vector<WSFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].OpCode, 2);
  EXPECT_FALSE(sent[0].Fin);
  EXPECT_EQ(sent[1].OpCode, 0);
  EXPECT_FALSE(sent[1].Fin);
  EXPECT_EQ(sent[2].OpCode, 0);
  EXPECT_TRUE(sent[2].Fin);
  for (const WSFrame& f : sent) EXPECT_EQ(f.Payload.size(), 100u);

  // A text's size counts UTF-16 units: five two-byte characters fit a size of 5.
  Conn->WriteData("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 5);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  Conn->WriteData("abcdefg", 3);
  sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(testing::Text(sent[2].Payload), "g");
}

TEST_F(FrameCodec, StreamingPartsFrameAsTheCallerSays)
{
  // With a size of 0 a part is not split: stmFirst opens a text frame without FIN, stmContinue
  // adds a continuation and stmLast ends one.
  Conn->WriteData("a", 0, stmFirst);
  Conn->WriteData("b", 0, stmContinue);
  Conn->WriteData("c", 0, stmLast);
  // With a size of 2, stmContinueAndLast splits "defgh" into "de" and "fg" without FIN and a final
  // "h"; "i" fits in one frame, which is final.
  Conn->WriteData("defgh", 2, stmContinueAndLast);
  Conn->WriteData("i", 2, stmContinueAndLast);
  const std::vector<WSFrame> sent = Sent();
  struct Expect {
    uint8_t OpCode;
    bool Fin;
    const char* Payload;
  };
  const Expect expected[] = {{1, false, "a"},  {0, false, "b"}, {0, true, "c"}, {0, false, "de"},
                             {0, false, "fg"}, {0, true, "h"},  {0, true, "i"}};
  ASSERT_EQ(sent.size(), std::size(expected));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].OpCode, expected[i].OpCode);
    EXPECT_EQ(sent[i].Fin, expected[i].Fin);
    EXPECT_EQ(testing::Text(sent[i].Payload), expected[i].Payload);
  }
}

TEST_F(FrameCodec, NothingIsWrittenBeforeEnabled)
{
  // With Enabled false, neither the text overload nor the stream overload writes a single byte.
  Conn->Enabled = false;
  Conn->WriteData("x");
  rtl::MemoryStream data(Bytes("y"));
  Conn->WriteData(data);
  EXPECT_EQ(Io->WrittenSize(), 0u);
}

TEST_F(FrameCodec, MaskedFramesCarryFreshKeysFromTheWholeByteRange)
{
  Conn->Masked = true;
  bool sawFF = false;
  TBytes firstKey;
  bool keysDiffer = false;
  for (int i = 0; i < 1200; ++i) {
    Conn->WriteData("hello");
    const std::vector<WSFrame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].Masked);
    // The decoded payload reads "hello" only if the bytes were masked with the key carried in the
    // frame header.
    ASSERT_EQ(testing::Text(sent[0].Payload), "hello");
    const TBytes key(sent[0].Key, sent[0].Key + 4);
    if (firstKey.empty()) firstKey = key;
    if (key != firstKey) keysDiffer = true;
    for (uint8_t b : key) sawFF = sawFF || b == 0xFF;
  }
  EXPECT_TRUE(keysDiffer);
  EXPECT_TRUE(sawFF);  // 4800 key bytes without 255 would be a one-in-ten-million chance
}

TEST_F(FrameCodec, FailedWriteRaisesTheWriteError)
{
  // Every write on the transport fails, and WriteData must turn the failure into a TvxrWSException
  // whose message starts with "Error writing message ".
  Io->FailWrites(true);
  try {
    Conn->WriteData("x");
    FAIL() << "no exception";
  } catch (const TvxrWSException& e) {
    EXPECT_EQ(e.Message.rfind("Error writing message ", 0), 0u) << e.Message;
  }
}

// offset is where in the four-byte key cycle the data starts, so byte i is XORed with key[(i +
// offset) % 4]; with offset 2, byte 0 takes key[2], that is 0x56.
TEST_F(FrameCodec, MaskingMatchesBytewiseXorAtEveryOffset)
{
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t size : {0, 1, 7, 8, 9, 31, 100}) {
      TBytes data(size);
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i);
      MaskPayload(data.data(), size, key, offset);
      for (size_t i = 0; i < size; ++i)
        ASSERT_EQ(data[i], static_cast<uint8_t>(i) ^ key[(i + offset) % 4]);
    }
  }
}

// Every masking kernel at each start alignment, key rotation and a range of lengths around the
// vector widths and unrolled steps: each byte is XORed with its key byte and nothing around the
// range is touched.
TEST(Masking, EveryKernelAtEveryAlignmentAndRotation)
{
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 140; ++size) sizes.push_back(size);
  // Sizes 0 to 140 are all covered, then sizes around 192 and 256, a larger one, and 4099, the
  // largest one the buffer is sized for.
  for (size_t size : {191, 192, 193, 255, 256, 257, 1000, 4099}) sizes.push_back(size);
  // For size 4099 the highest byte used is at 32 + 16 + 31 + 4099 + 16 = 4194, one below the
  // buffer's 4195 bytes.
  TBytes buffer(4099 + 32 + 32 + 32);
  for (const TMaskKernel& kernel : MaskKernels()) {
    SCOPED_TRACE(kernel.Name);
    for (size_t alignment = 0; alignment < 32; ++alignment) {
      // 32 - address % 32 moves to the next 32-byte boundary, a full 32 when already aligned,
      // which leaves room for the 16 guard bytes before data; alignment then sets data's offset
      // from that boundary, from 0 to 31.
      uint8_t* data =
          buffer.data() + (32 - reinterpret_cast<uintptr_t>(buffer.data()) % 32) + 16 + alignment;
      for (size_t rotation = 0; rotation < 4; ++rotation) {
        const uint8_t rotated[4] = {key[rotation], key[(rotation + 1) % 4], key[(rotation + 2) % 4],
                                    key[(rotation + 3) % 4]};
        // The kernel takes the key as a 32-bit word copied in byte order; rotating it means
        // data[0] is XORed with key[rotation].
        uint32_t word;
        std::memcpy(&word, rotated, 4);
        for (size_t size : sizes) {
          // The range and 16 bytes on either side.
          uint8_t* const from = data - 16;
          const size_t span = size + 32;
          // Each byte is filled with i*13 so neighbouring bytes differ, and any stray write or
          // misplaced XOR changes a compared value.
          for (size_t i = 0; i < span; ++i) from[i] = static_cast<uint8_t>(i * 13);
          kernel.Run(data, size, word);
          for (size_t i = 0; i < span; ++i) {
            const bool inside = i >= 16 && i < 16 + size;
            // Guard bytes are XORed with 0, so they must come out unchanged.
            const uint8_t expected =
                static_cast<uint8_t>(i * 13) ^ (inside ? key[(i - 16 + rotation) % 4] : 0);
            ASSERT_EQ(from[i], expected)
                << "alignment " << alignment << " rotation " << rotation << " size " << size;
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Compression

class CompressedCodec : public FrameCodec {
 protected:
  // Negotiates permessage-deflate between a client connection (Masked, writing) and this
  // fixture's connection as the server (reading).
  void Negotiate(bool noContextTakeover)
  {
    // The client masks its frames as a client must; each side decodes the other's header, the
    // server reading the client's offer first and the client then reading the server's answer, and
    // both must end with compression on.
    Client = std::make_shared<WSTestConnection>(ClientIo);
    Client->Masked = true;
    Client->Extensions.SetMode(appClient);
    Client->Extensions.PerMessage_Deflate().Enabled = true;
    Client->Extensions.PerMessage_Deflate().ClientNoContextTakeOver = noContextTakeover;
    Conn->Extensions.SetMode(appServer);
    Conn->Extensions.PerMessage_Deflate().Enabled = true;
    Conn->Extensions.DecodeExtensions(HeaderValue(Client->Extensions));
    Client->Extensions.DecodeExtensions(HeaderValue(Conn->Extensions));
    ASSERT_TRUE(Conn->Extensions.GetCompression());
    ASSERT_TRUE(Client->Extensions.GetCompression());
  }

  // Writes the extensions' header line and returns its value with the header prefix cut off, which
  // is what DecodeExtensions takes.
  static std::string HeaderValue(const TvxrWSExtensions& extensions)
  {
    rtl::StringList lines;
    extensions.WriteHeader(lines);
    EXPECT_EQ(lines.Count(), 1);
    return lines[0].substr(std::strlen(texts::ExtensionsHeaderPrefix));
  }

  // What the client wrote, as frames (kept for inspection) and fed to the server.
  std::vector<WSFrame> Transfer(size_t chunk = SIZE_MAX)
  {
    TBytes written = ClientIo->TakeWritten();
    // DecodeFrames consumes its argument, so it works on a copy and the untouched bytes are fed to
    // the server.
    TBytes copy = written;
    std::vector<WSFrame> frames = DecodeFrames(copy);
    LastError = Feed(written, chunk);
    return frames;
  }

  // The client writes to its own transport, so its output never mixes with what the server under
  // test writes to Io.
  std::shared_ptr<net::MemoryIOHandler> ClientIo = std::make_shared<net::MemoryIOHandler>();
  std::shared_ptr<WSTestConnection> Client;
  std::string LastError;
};

TEST_F(CompressedCodec, MessagesRoundTripWithTheCompressedBitOnTheFirstFrameOnly)
{
  for (bool noContext : {false, true}) {
    SCOPED_TRACE(noContext);
    Make();
    Negotiate(noContext);
    const std::string text(5000, 'w');
    rtl::MemoryStream binary(Bytes(std::string(3000, 'b') + "tail"));
    const TBytes before = binary.Bytes();
    binary.SetPosition(7);

    // 5000 repeated 'w' compress to less than 200 bytes in one frame with RSV1 (0x40) set.
    Client->WriteData(text);
    std::vector<WSFrame> frames = Transfer();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Rsv, 0x40);
    EXPECT_LT(frames[0].Payload.size(), 200u);

    // The stream's position is 7, yet the whole stream arrives as the binary message, and the
    // position is back at 7 after the write.
    Client->WriteData(binary, 10);  // fragmented: the compressed message split in frames of 10
    frames = Transfer(1);
    ASSERT_GT(frames.size(), 1u);
    EXPECT_EQ(frames[0].Rsv, 0x40);
    EXPECT_EQ(frames[0].OpCode, 2);
    // Only the first frame of a compressed message carries RSV1; its continuations carry none.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].Rsv, 0);
    EXPECT_EQ(binary.Bytes(), before);  // the caller's stream is left as it was
    EXPECT_EQ(binary.Position(), 7);

    // The text written in frames of 7 units, with a ping after it, is fed five bytes at a time; it
    // must arrive as the second text equal to the first.
    Client->WriteData(text, 7);
    Client->Ping("between");
    Transfer(5);
    EXPECT_EQ(LastError, "");
    ASSERT_EQ(Texts.size(), 2u);
    EXPECT_EQ(Texts[0], text);
    EXPECT_EQ(Texts[1], text);
    ASSERT_EQ(Binaries.size(), 1u);
    EXPECT_EQ(Binaries[0], testing::Text(before));
  }
}

TEST_F(CompressedCodec, PingBetweenFramesOfACompressedMessage)
{
  Negotiate(false);
  // A size of 0 writes the compressed text as one frame, whose payload is then cut in two by hand.
  Client->WriteData(std::string(400, 'z'), 0);
  TBytes whole = ClientIo->TakeWritten();
  std::vector<WSFrame> frames = DecodeFrames(whole);
  ASSERT_EQ(frames.size(), 1u);
  // The same compressed payload split by hand, with a ping in the middle.
  const TBytes& p = frames[0].Payload;
  const size_t half = p.size() / 2;
  const TBytes input =
      Concat({EncodeFrame(1, TBytes(p.begin(), p.begin() + static_cast<ptrdiff_t>(half)), false,
                          true, 0x40),
              EncodeFrame(9, "hb"),
              EncodeFrame(0, TBytes(p.begin() + static_cast<ptrdiff_t>(half), p.end()))});
  // In every mode the compressed message is delivered only when whole: the fragment modes give one
  // final fragment holding all 400 bytes, and the pong answering the ping carries no RSV bits.
  for (TwsFragmentedMessages mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
    SCOPED_TRACE(mode);
    Make();
    Negotiate(false);
    Conn->FragmentedMessages = mode;
    EXPECT_EQ(Feed(input, 1), "");
    // A compressed message is inflated whole: in the fragment modes one final fragment.
    if (mode == frgOnlyBuffer) {
      EXPECT_TRUE(Fragments.empty());
    } else {
      ASSERT_EQ(Fragments.size(), 1u);
      EXPECT_EQ(Fragments[0].Data, std::string(400, 'z'));
      EXPECT_FALSE(Fragments[0].Continuation);
    }
    if (mode == frgOnlyFragmented) {
      EXPECT_TRUE(Texts.empty());
    } else {
      EXPECT_EQ(Texts, (std::vector<std::string>{std::string(400, 'z')}));
    }
    const std::vector<WSFrame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].OpCode, 10);
    EXPECT_EQ(sent[0].Rsv, 0);
  }
}

// The plaintext is bounded by the lower of the extension's bound and the connection's
// MaxMessageSize; the compressed message itself is far below both.
TEST_F(CompressedCodec, DecompressedPastItsLimitCloses1009)
{
  // In both cases the lower of the two bounds is 1000, so the expected text names 1000 whichever
  // bound is the lower one.
  const struct {
    const char* Name;
    int64_t MaxDecompressedSize;
    int64_t MaxMessageSize;
  } cases[] = {{"extension's bound", 1000, 100000}, {"message size", 100000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Make();
    Negotiate(false);
    Conn->Extensions.SetMaxDecompressedSize(c.MaxDecompressedSize);
    Conn->MaxMessageSize = c.MaxMessageSize;
    // 5000 'a' compress to far fewer than 1000 bytes, so only the inflated size can exceed the
    // limit.
    Client->WriteData(std::string(5000, 'a'));
    Transfer();
    EXPECT_EQ(LastError, rtl::Format(texts::DecompressedMessageTooBig, 1000LL));
    const std::vector<WSFrame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testing::CloseCodeOf(sent[0]), 1009);
    EXPECT_TRUE(Texts.empty());
  }
}

TEST_F(CompressedCodec, CorruptCompressedDataCloses1007WithTheInflateError)
{
  Negotiate(false);
  // Four 0xFF bytes sent with RSV1 set cannot be inflated; the reader closes with 1007 and raises
  // a message beginning "Error Inflating Frame: ".
  const std::string error = Feed(EncodeFrame(1, TBytes{0xFF, 0xFF, 0xFF, 0xFF}, true, true, 0x40));
  EXPECT_EQ(error.rfind("Error Inflating Frame: ", 0), 0u) << error;
  const std::vector<WSFrame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::CloseCodeOf(sent[0]), 1007);
  EXPECT_TRUE(Texts.empty());
}

}  // namespace
}  // namespace ferrowire
