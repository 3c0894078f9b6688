// The connection's read loop and the transports besides RFC 6455 framing, on the in-memory
// transport: the loop's waits, Hixie-76 reading and writing, Server-Sent Events, raw TCP with
// end-of-frame scanning, HTTP/1.1 reply bytes, the forwarding URL, dropping the peer, and the
// decoded lines of the client and server traffic logs.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/foundation/vxrWebSocket_Classes_Indy.h"
#include "platform/net/MemoryIOHandler.h"
#include "platform/net/NetErrors.h"
#include "tests/support/WSFrames.h"

namespace ferrowire {
namespace {

using testing::Bytes;
using testing::EncodeFrame;
using testing::Text;

// Counts the waits that reach the transport: a loop that spins shows up as many.
class CountingIOHandler : public net::MemoryIOHandler {
 public:
  // Raised on every ReadFromSource call and atomic so other threads may read it; tests compare it
  // with the number of read-loop calls to show that an idle call waits once instead of spinning.
  std::atomic<int> Waits{0};

 protected:
  // Counts first and then delegates unchanged, so chunk delivery, timeouts and end of stream
  // behave exactly as in MemoryIOHandler.
  WaitResult ReadFromSource(TBytes& chunk, int timeoutMs) override
  {
    ++Waits;
    return MemoryIOHandler::ReadFromSource(chunk, timeoutMs);
  }
};

// Records each delivered text and binary message and then passes it on to the base handler, so the
// base's own handling still runs; the handshake is only counted, never performed.
class TransportConnection : public TvxrWSConnection_Indy {
 public:
  std::string GetURL() override { return "/"; }
  // Only counting lets a DoReadData call made while Enabled is false exercise the pre-handshake
  // path with no bytes exchanged.
  void DoHandshake() override { ++Handshakes; }
  void DoEventMessage(const std::string& aText) override
  {
    Messages.push_back(aText);
    TvxrWSConnection_Indy::DoEventMessage(aText);
  }
  void DoEventBinary(rtl::MemoryStream& aStream) override
  {
    // Binary payloads are kept as text so whole vectors of expected strings can be compared; raw
    // TCP messages arrive here.
    Binaries.push_back(Text(aStream.Bytes()));
    TvxrWSConnection_Indy::DoEventBinary(aStream);
  }
  // Exposes the protected Hixie-76 reader state; the tests expect 1 after a 0x00 start byte whose
  // frame has not ended, and 0 after the handshake step resets it.
  int32_t HixieState() const { return FState; }

  int Handshakes = 0;
  std::vector<std::string> Messages;
  std::vector<std::string> Binaries;
};

// Each test gets a fresh counting handler and connection; SetUp wires them together and enables
// the connection, so reads go past the handshake step unless a test clears Enabled.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Conn->SetTCPConnection(Io);
    Conn->Enabled = true;
  }

  // ProtocolVersion defaults to spRFC6455, so the Hixie-76 tests must pass spHixie76 alongside the
  // transport.
  void Use(TwsTransport transport, TwsProtocolVersion protocolVersion = spRFC6455)
  {
    Conn->SetTransport(transport);
    Conn->ProtocolVersion = protocolVersion;
  }

  // Each element is one read-loop call; its chunks arrive just before it.
  void Reads(const std::vector<std::vector<std::string>>& reads, bool maskRequired = false)
  {
    // All chunks of one inner vector are fed before its single DoReadData call, so they can be
    // coalesced by that call, while separate inner vectors test the state a transport keeps
    // between calls.
    for (const auto& chunks : reads) {
      for (const std::string& chunk : chunks) Io->Feed(chunk);
      Conn->DoReadData(maskRequired);
    }
  }

  // TakeWritten drains the output, so each call returns only what was written since the previous
  // one.
  std::string Written() { return Text(Io->TakeWritten()); }

  std::shared_ptr<CountingIOHandler> Io = std::make_shared<CountingIOHandler>();
  std::shared_ptr<TransportConnection> Conn = std::make_shared<TransportConnection>();
};

// ---------------------------------------------------------------------------------------------
// Read loop

TEST_F(Transport, AnIdleCallReturnsAfterOneWait)
{
  // With empty input each call makes exactly one wait, times out and returns, so five calls give
  // five waits and leave the connection active.
  Use(trpRFC6455);
  for (int i = 0; i < 5; ++i) Conn->DoReadData(true);
  EXPECT_EQ(Io->Waits.load(), 5);
  EXPECT_TRUE(Conn->Messages.empty());
  EXPECT_TRUE(Conn->GetActive());
}

TEST_F(Transport, OneCallTakesEverythingThatArrivesWithoutAPause)
{
  Use(trpRFC6455);
  // Each Feed is its own chunk, so the handler hands the three frames out in three separate reads
  // within one call.
  for (const char* text : {"one", "two", "three"}) Io->Feed(EncodeFrame(1, text));
  Conn->DoReadData(true);
  EXPECT_EQ(Conn->Messages, (std::vector<std::string>{"one", "two", "three"}));
  // A wait per chunk, then the one that timed out.
  EXPECT_EQ(Io->Waits.load(), 4);
}

TEST_F(Transport, ACallEndsWithoutWaitingOnceTheConnectionMustStop)
{
  Use(trpRFC6455);
  // MustDisconnect and Disconnected are each tried alone, with the first flag cleared in between,
  // and neither call reaches the transport: the total wait count stays 0.
  Conn->MustDisconnect = true;
  Conn->DoReadData(true);
  Conn->MustDisconnect = false;
  Conn->SetDisconnected(true);
  Conn->DoReadData(true);
  EXPECT_EQ(Io->Waits.load(), 0);
}

TEST_F(Transport, ThePeersEndAndALocalCloseEndTheCall)
{
  Use(trpRFC6455);
  Io->Feed(EncodeFrame(1, "last"));
  // The end mark follows the frame, so "last" is still delivered before the same call sees the end
  // and turns the connection inactive.
  Io->FeedEnd();
  Conn->DoReadData(true);
  EXPECT_EQ(Conn->Messages, (std::vector<std::string>{"last"}));
  EXPECT_FALSE(Conn->GetActive());
  Conn->DoReadData(true);  // returns at once, again

  // A second connection covers the local side: a transport closed before any read leaves the
  // connection inactive after one call.
  auto other = std::make_shared<TransportConnection>();
  auto io = std::make_shared<CountingIOHandler>();
  other->SetTCPConnection(io);
  other->Enabled = true;
  io->Close();
  other->DoReadData(true);
  EXPECT_FALSE(other->GetActive());
}

TEST_F(Transport, BeforeTheHandshakeEachCallRunsTheHandshakeStepAndResetsTheHixieReader)
{
  Use(trpHixie76, spHixie76);
  // The explicit length keeps the NUL; without it the string would stop before "ab". The frame
  // starts but does not end, so the reader stays mid-frame.
  Reads(
      {{std::string("\x00"
                    "ab",
                    3)}});
  EXPECT_EQ(Conn->HixieState(), 1);
  // With Enabled false the call runs the handshake step and resets the reader, dropping the
  // partial "ab"; the next chunk's "cd" is then skipped as bytes before a frame, so only "xy"
  // arrives.
  Conn->Enabled = false;
  Conn->DoReadData(false);
  EXPECT_EQ(Conn->Handshakes, 1);
  EXPECT_EQ(Conn->HixieState(), 0);
  const int waits = Io->Waits.load();
  Conn->Enabled = true;
  Reads({{std::string("cd\x00xy\xFF", 6)}});
  EXPECT_EQ(Conn->Messages, (std::vector<std::string>{"xy"}));
  EXPECT_GT(Io->Waits.load(), waits);
}

TEST_F(Transport, WithoutATransportNothingIsReadAndNothingRaises)
{
  // Never given a transport: reads, address queries and DisconnectPeer all return defaults without
  // throwing, and Disconnected stays false because there is nothing to drop.
  auto lone = std::make_shared<TransportConnection>();
  lone->Enabled = true;
  lone->DoReadData(true);
  EXPECT_FALSE(lone->HasConnection());
  EXPECT_FALSE(lone->GetActive());
  EXPECT_EQ(lone->GetIP(), "");
  EXPECT_EQ(lone->GetPort(), 0);
  lone->DisconnectPeer(true);
  EXPECT_FALSE(lone->GetDisconnected());
}

TEST_F(Transport, RFC8441BytesAreTakenAndDropped)
{
  // RFC 8441 input is consumed, leaving InputSize at 0, yet produces no message.
  Use(trpRFC8441);
  Reads({{"anything"}});
  EXPECT_EQ(Io->InputSize(), 0u);
  EXPECT_TRUE(Conn->Messages.empty());
}

// ---------------------------------------------------------------------------------------------
// Hixie-76

struct HixieCase {
  const char* Name;
  // Same shape as the argument of Reads: one inner vector per read-loop call.
  std::vector<std::vector<std::string>> Reads;
  std::vector<std::string> Messages;
  // Every byte the transport is expected to write back across all reads.
  std::string Written;
};

// Lets gtest name a failing case by its Name instead of printing its byte vectors.
void PrintTo(const HixieCase& c, std::ostream* os)
{
  *os << c.Name;
}

class Hixie76Read : public Transport, public ::testing::WithParamInterface<HixieCase> {};

TEST_P(Hixie76Read, FramesAndClosingHandshake)
{
  const HixieCase& c = GetParam();
  Use(trpHixie76, spHixie76);
  Reads(c.Reads);
  EXPECT_EQ(Conn->Messages, c.Messages);
  EXPECT_EQ(Written(), c.Written);
}

const std::string FF = "\xFF";
// Built with the count constructor because a "\0" literal would give an empty std::string.
const std::string Z(1, '\0');

// 0x00 opens a frame and 0xFF ends it, and several frames may share one chunk. 0xFF followed by
// 0x00 is the closing handshake, answered with the same two bytes, even when they are split across
// calls. 0xFF followed by any other byte is no close. In the coalesced case "a" and "b" join into
// "ab" before the close. The lone 0xC3 before '(' is not valid UTF-8 and becomes the replacement
// character.
INSTANTIATE_TEST_SUITE_P(
    Transport, Hixie76Read,
    ::testing::Values(
        HixieCase{"OneFrame", {{Z + "hi" + FF}}, {"hi"}, ""},
        HixieCase{"BytesBeforeAFrameAreSkipped", {{"junk" + Z + "hi" + FF}}, {"hi"}, ""},
        HixieCase{"Close", {{FF + Z}}, {}, FF + Z},
        HixieCase{"CloseSplitOverTwoReads", {{FF}, {Z}}, {}, FF + Z},
        HixieCase{"FFWithoutZeroIsNoClose", {{FF + "a"}}, {}, ""},
        HixieCase{"FrameSplitAcrossReads",
                  {{Z + "he"}, {"llo" + FF + Z + "w"}, {"orld" + FF}},
                  {"hello", "world"},
                  ""},
        HixieCase{"SeveralFramesInOneChunk",
                  {{Z + "a" + FF + Z + FF + Z + "b" + FF}},
                  {"a", "", "b"},
                  ""},
        HixieCase{"ChunksCoalescedInOneCall", {{Z + "a", "b" + FF, FF, Z}}, {"ab"}, FF + Z},
        HixieCase{"IllFormedUTF8BecomesReplacementCharacters",
                  {{Z + "\xC3(" + FF}},
                  {"\xEF\xBF\xBD("},
                  ""}),
    [](const ::testing::TestParamInfo<HixieCase>& info) { return std::string(info.param.Name); });

TEST_F(Transport, Hixie76FrameLongerThanTheBoundClosesTheConnection)
{
  Use(trpHixie76, spHixie76);
  // The bound is inclusive: the 4-byte "abcd" below is still delivered.
  Conn->MaxMessageSize = 4;
  Reads({{Z + "abcd" + FF}});
  EXPECT_EQ(Conn->Messages, (std::vector<std::string>{"abcd"}));
  Io->Feed(Z + "ab");
  Io->Feed("cde" + FF);
  // try/catch instead of EXPECT_THROW so the exception text can be checked; the 5-byte "abcde",
  // split over two chunks, disconnects the connection and closes the transport locally.
  try {
    Conn->DoReadData(false);
    ADD_FAILURE() << "no exception";
  } catch (const TvxrWSException& e) {
    EXPECT_EQ(e.Message, "Message larger than 4 bytes");
  }
  EXPECT_TRUE(Conn->GetDisconnected());
  EXPECT_TRUE(Io->ClosedHere());
  EXPECT_EQ(Conn->Messages.size(), 1u);
}

// Text is framed between 0x00 and 0xFF with its UTF-8 bytes untouched, and opClose writes 0xFF
// 0x00. Ping and binary produce no write at all, not even an empty one, which the count of 2 write
// calls shows.
TEST_F(Transport, Hixie76WriterFramesTextAndTheClosingHandshake)
{
  Use(trpHixie76, spHixie76);
  Conn->WriteData("h\xC3\xA9");
  EXPECT_EQ(Written(), Z + "h\xC3\xA9" + FF);
  Conn->DoWriteHixie76("", opClose);
  EXPECT_EQ(Written(), FF + Z);
  Conn->DoWriteHixie76("x", opPing);
  rtl::MemoryStream binary(Bytes("b"));
  Conn->WriteData(binary);
  EXPECT_EQ(Written(), "");
  EXPECT_EQ(Io->WriteCalls(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Server-Sent Events

const std::string SSEHeader =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

// The header goes out only before the first event. Each line of the text, split at \n, \r\n or \r,
// becomes a "data: " line, except lines that already start with a field name; "DATA: y" is kept as
// is, so that match ignores case. A field name later in a line doesn't count, and empty text still
// gives one empty data line. With eight writes plus the ping equal to nine calls, the header
// shares its write with the first event.
TEST_F(Transport, ServerSentEventsSendTheHeaderOnceThenOneEventPerText)
{
  Use(trpSSE);
  struct Case {
    std::string Text;
    std::string Event;
  };
  const std::vector<Case> cases = {
      {"hello", "data: hello\r\n\r\n"},
      {"two\nlines", "data: two\r\ndata: lines\r\n\r\n"},
      {"a\r\nb\rc", "data: a\r\ndata: b\r\ndata: c\r\n\r\n"},
      {"retry: 3000", "retry: 3000\r\n\r\n"},
      {"event: update\ndata: x\nmore", "event: update\r\ndata: x\r\ndata: more\r\n\r\n"},
      {"id: 7\nDATA: y", "id: 7\r\nDATA: y\r\n\r\n"},
      {"hello data: x", "data: hello data: x\r\n\r\n"},
      {"", "data: \r\n\r\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Conn->WriteData(cases[i].Text);
    EXPECT_EQ(Written(), (i == 0 ? SSEHeader : "") + cases[i].Event) << cases[i].Text;
  }
  Conn->Ping("t");
  // Ping becomes a named "Ping" event carrying its text as data.
  EXPECT_EQ(Written(), "event: Ping\r\ndata: t\r\n\r\n");
  EXPECT_EQ(Io->WriteCalls(), cases.size() + 1);
}

// ---------------------------------------------------------------------------------------------
// Raw TCP

struct ScanCase {
  const char* Name;
  TtcpEOFScanBuffer Mode;
  std::string Delimiter;
  // Same shape as the argument of Reads: one inner vector per read-loop call.
  std::vector<std::vector<std::string>> Reads;
  std::vector<std::string> Messages;
};

void PrintTo(const ScanCase& c, std::ostream* os)
{
  *os << c.Name;
}

class RawTCPScan : public Transport, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(RawTCPScan, MessagesCutAtTheEndOfFrame)
{
  const ScanCase& c = GetParam();
  Use(trpTCP);
  Conn->TCPEndOfFrameScanBuffer = c.Mode;
  // The delimiter is added one byte at a time; an empty Delimiter adds none.
  for (const char b : c.Delimiter) Conn->AddTCPEndOfFrame(static_cast<uint8_t>(b));
  Reads(c.Reads);
  EXPECT_EQ(Conn->Binaries, c.Messages);
  EXPECT_FALSE(Conn->GetDisconnected());
}

// eofScanAllBytes searches the whole gathered buffer, cuts each message after its delimiter and
// keeps the rest pending, also finding a delimiter split across reads or, as "xEN"+"EN"+"D" shows,
// one overlapping an earlier partial match. eofScanLatestBytes cuts only when the newly read data
// ends with the delimiter and then sends everything gathered as one message, so "AB\r"+"\nC" is
// missed until "\r\n" ends a read. An empty delimiter delivers nothing in either mode, and
// eofScanNone makes each call's bytes one message.
INSTANTIATE_TEST_SUITE_P(
    Transport, RawTCPScan,
    ::testing::Values(
        ScanCase{"AllBytesSeveralInOneChunkRestPending",
                 eofScanAllBytes,
                 "\r\n",
                 {{"A\r\nB\r\nC"}},
                 {"A\r\n", "B\r\n"}},
        ScanCase{"AllBytesPendingCompletedLater",
                 eofScanAllBytes,
                 "\r\n",
                 {{"A\r\nB\r\nC"}, {"\r\n"}},
                 {"A\r\n", "B\r\n", "C\r\n"}},
        ScanCase{"AllBytesDelimiterSplitAcrossReads",
                 eofScanAllBytes,
                 "\r\n",
                 {{"AB\r"}, {"\nC\r\n"}},
                 {"AB\r\n", "C\r\n"}},
        ScanCase{"AllBytesChunksCoalescedInOneCall",
                 eofScanAllBytes,
                 "\r\n",
                 {{"A\r", "\nB\r\n", "C"}},
                 {"A\r\n", "B\r\n"}},
        ScanCase{"AllBytesOverlappingDelimiter",
                 eofScanAllBytes,
                 "END",
                 {{"xEN"}, {"EN"}, {"D"}},
                 {"xENEND"}},
        ScanCase{"AllBytesEmptyDelimiterDeliversNothing", eofScanAllBytes, "", {{"AB"}}, {}},
        ScanCase{"LatestBytesGathersUntilAChunkEndsWithIt",
                 eofScanLatestBytes,
                 "\r\n",
                 {{"AB"}, {"C\r\n"}},
                 {"ABC\r\n"}},
        ScanCase{"LatestBytesMissesASplitDelimiter",
                 eofScanLatestBytes,
                 "\r\n",
                 {{"AB\r"}, {"\nC"}, {"\r\n"}},
                 {"AB\r\nC\r\n"}},
        ScanCase{"LatestBytesDelimiterInsideAChunk",
                 eofScanLatestBytes,
                 "\r\n",
                 {{"A\r\nB"}, {"\r\n"}},
                 {"A\r\nB\r\n"}},
        ScanCase{"LatestBytesEmptyDelimiterDeliversNothing", eofScanLatestBytes, "", {{"AB"}}, {}},
        ScanCase{"NoneEachChunkIsAMessage",
                 eofScanNone,
                 "\r\n",
                 {{"AB"}, {"C\r\nD"}},
                 {"AB", "C\r\nD"}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.Name); });

TEST_F(Transport, RawTCPBytesWaitingForTheirEndAreBounded)
{
  // Both scanning modes share the same bound on bytes that are still waiting for their delimiter.
  for (TtcpEOFScanBuffer mode : {eofScanAllBytes, eofScanLatestBytes}) {
    auto io = std::make_shared<CountingIOHandler>();
    auto conn = std::make_shared<TransportConnection>();
    conn->SetTCPConnection(io);
    conn->Enabled = true;
    conn->SetTransport(trpTCP);
    conn->TCPEndOfFrameScanBuffer = mode;
    conn->AddTCPEndOfFrame('\n');
    conn->MaxMessageSize = 8;
    // Whole messages never count against the bound, however many come at once.
    io->Feed("1234567\n1234567\n");
    conn->DoReadData(false);
    EXPECT_FALSE(conn->GetDisconnected());
    // Eight pending bytes equal the bound of 8 and are allowed; one more byte makes nine, which
    // raises, disconnects and closes the transport locally.
    io->Feed("12345678");
    conn->DoReadData(false);
    EXPECT_FALSE(conn->GetDisconnected());
    io->Feed("9");
    // Streaming the mode names the failing loop pass.
    EXPECT_THROW(conn->DoReadData(false), TvxrWSException) << mode;
    EXPECT_TRUE(conn->GetDisconnected());
    EXPECT_TRUE(io->ClosedHere());
  }
}

// Raw TCP writes add no framing: text goes out unchanged, and a stream is sent whole from its
// start although its position is 3, which is left as it was; Ping sends only its text.
TEST_F(Transport, RawTCPWritersSendTheBytesAsTheyAre)
{
  Use(trpTCP);
  Conn->WriteData("text\r\n");
  EXPECT_EQ(Written(), "text\r\n");
  rtl::MemoryStream stream(Bytes("whole"));
  stream.SetPosition(3);
  Conn->WriteData(stream);
  EXPECT_EQ(Written(), "whole");
  EXPECT_EQ(stream.Position(), 3);
  Conn->Ping("p");
  EXPECT_EQ(Written(), "p");
}

// ---------------------------------------------------------------------------------------------
// HTTP/1.1 replies

TEST_F(Transport, HTTPRepliesAreWrittenExactlyInOneSend)
{
  // Each reply is built completely and sent in one write, leaving the write buffer closed. Header
  // order is status line, Cache-Control, Content-Type, the AltSvc line, the extra headers in list
  // order, then Server and the empty line before the body. A status-only reply has no headers, a
  // null stream gives an empty body, and a redirect is a 302 with Connection: close and Location.
  Use(trpHTTP);
  struct Case {
    const char* Name;
    std::function<void()> Send;
    std::string Expected;
  };
  rtl::StringList headers{"X-One: 1", "X-Two: 2"};
  const std::vector<Case> cases = {
      {"Status", [&] { Conn->DoSendHTTPResponse(404, "Not Found"); },
       "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"Content",
       [&] {
         // AltSvc holds a whole header line and is cleared afterwards so later cases don't carry
         // it.
         Conn->AltSvc = "Alt-Svc: h2=\":8443\"";
         Conn->DoSendHTTPContent(std::make_unique<rtl::MemoryStream>(Bytes("body")), "text/plain",
                                 0, &headers);
         Conn->AltSvc.clear();
       },
       "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\n"
       "Alt-Svc: h2=\":8443\"\r\nX-One: 1\r\nX-Two: 2\r\nServer: Ferrowire 2022.6.0\r\n\r\nbody"},
      {"Text", [&] { Conn->WriteHTTPResponseText("hello", "text/html"); },
       "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n"
       "Server: Ferrowire 2022.6.0\r\n\r\nhello"},
      {"EmptyContent", [&] { Conn->DoSendHTTPContent(nullptr, "text/plain", 0, nullptr); },
       "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\n"
       "Server: Ferrowire 2022.6.0\r\n\r\n"},
      {"Redirect", [&] { Conn->DoSendHTTPRedirect("https://example.test/next?a=1", &headers); },
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
       "Location: https://example.test/next?a=1\r\nX-One: 1\r\nX-Two: 2\r\n"
       "Server: Ferrowire 2022.6.0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Taken before each send so every case is shown to add exactly one write.
    const size_t calls = Io->WriteCalls();
    c.Send();
    EXPECT_EQ(Written(), c.Expected) << c.Name;
    EXPECT_EQ(Io->WriteCalls(), calls + 1) << c.Name;
    EXPECT_FALSE(Io->WriteBufferOpened()) << c.Name;
  }
}

TEST_F(Transport, HeaderValuesWithLineBreaksAreRefusedBeforeAnythingIsWritten)
{
  // A CR or LF anywhere in a URL, extra header, content type, status text or AltSvc is refused, a
  // bare LF included. WrittenSize staying 0 shows the check runs before any byte is written.
  Use(trpHTTP);
  rtl::StringList injected{"X-Ok: 1", "X-Bad: a\r\nSet-Cookie: s=1"};
  rtl::StringList lf{"X-Bad: a\nb"};
  const std::vector<std::function<void()>> sends = {
      [&] { Conn->DoSendHTTPRedirect("https://a.test/\r\nSet-Cookie: s=1", nullptr); },
      [&] { Conn->DoSendHTTPRedirect("https://a.test/", &injected); },
      [&] { Conn->DoSendHTTPRedirect("https://a.test/\n", nullptr); },
      [&] { Conn->WriteHTTPResponseText("x", "text/html\r\nX-Injected: 1"); },
      [&] { Conn->WriteHTTPResponseText("x", "text/html", 0, &lf); },
      [&] { Conn->DoSendHTTPResponse(200, "OK\r\nX-Injected: 1"); },
      [&] {
        Conn->AltSvc = "Alt-Svc: h2=\":1\"\r\nX: 1";
        Conn->WriteHTTPResponseText("x", "text/html");
      },
  };
  for (size_t i = 0; i < sends.size(); ++i) {
    try {
      sends[i]();
      ADD_FAILURE() << "case " << i << " was written";
    } catch (const TvxrWSException& e) {
      EXPECT_EQ(e.Message, "Invalid HTTP header value: line breaks are not allowed");
    }
    EXPECT_EQ(Io->WrittenSize(), 0u) << i;
    EXPECT_FALSE(Io->WriteBufferOpened()) << i;
  }
}

TEST_F(Transport, AFailedReplyLeavesTheWriteBufferClosed)
{
  Use(trpHTTP);
  Io->FailWrites(true);
  // FailWrites makes the handler's writes throw; the SocketError reaches the caller, yet the write
  // buffer is closed again each time.
  EXPECT_THROW(Conn->DoSendHTTPResponse(500, "Internal Server Error"), net::SocketError);
  EXPECT_FALSE(Io->WriteBufferOpened());
  EXPECT_THROW(Conn->WriteHTTPResponseText("x", "text/plain"), net::SocketError);
  EXPECT_FALSE(Io->WriteBufferOpened());
}

TEST_F(Transport, RepliesFromSeveralThreadsNeverInterleave)
{
  Use(trpHTTP);
  // Four threads send 200 replies each, alternating between a status-only reply and a redirect
  // carrying a per-thread header.
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      rtl::StringList headers{"X-Thread: " + std::to_string(t)};
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          Conn->DoSendHTTPResponse(200, "T" + std::to_string(t));
        } else {
          Conn->DoSendHTTPRedirect("/t" + std::to_string(t), &headers);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string all = Written();
  // Cut into replies at the empty line; each must be one thread's whole reply.
  size_t at = 0;
  int replies = 0;
  while (at < all.size()) {
    // Neither reply kind has a body, so each reply ends at its first empty line; trailing bytes
    // without one would fail the assertion.
    const size_t end = all.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string reply = all.substr(at, end + 4 - at);
    at = end + 4;
    ++replies;
    bool whole = false;
    for (int t = 0; t < kThreads; ++t) {
      const std::string n = std::to_string(t);
      // A reply is whole only if it equals one thread's full text, for example "HTTP/1.1 200
      // T2\r\n\r\n" for thread 2, so bytes mixed from two replies match no form.
      whole = whole || reply == "HTTP/1.1 200 T" + n + "\r\n\r\n" ||
              reply == "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /t" + n +
                           "\r\nX-Thread: " + n + "\r\nServer: Ferrowire 2022.6.0\r\n\r\n";
    }
    ASSERT_TRUE(whole) << reply;
  }
  // 4 × 200 = 800 replies, so none was lost or merged.
  EXPECT_EQ(replies, kThreads * kEach);
}

TEST(ForwardHTTP, TheDocumentNeverChangesTheHost)
{
  // A slash is inserted only when the URL doesn't end with one and the Document doesn't start with
  // one, and an empty Document still gets it. So text such as "@…" or ":81" always lands in the
  // path, never next to the host, while "//x" keeps both slashes.
  struct Case {
    const char* URL;
    const char* Document;
    const char* Expected;
  };
  for (const Case& c : std::vector<Case>{
           {"http://backend:8080", "/path?q=1", "http://backend:8080/path?q=1"},
           {"http://backend", "@evil.test/x", "http://backend/@evil.test/x"},
           {"http://backend", ".evil.test/", "http://backend/.evil.test/"},
           {"http://backend", ":81/x", "http://backend/:81/x"},
           {"http://backend/", "x", "http://backend/x"},
           {"http://backend/api", "", "http://backend/api/"},
           {"http://backend", "//x", "http://backend//x"},
       }) {
    TvxrWSServerForwardHTTP forward;
    forward.URL = c.URL;
    forward.Document = c.Document;
    EXPECT_EQ(forward.GetForwardURL(), c.Expected) << c.URL << " + " << c.Document;
  }
}

TEST_F(Transport, ForwardTargetAndRequestHeadersAreMadeOnce)
{
  // GetForward_HTTP returns the same object on every call, disabled until enabled.
  TvxrWSServerForwardHTTP& forward = Conn->GetForward_HTTP();
  EXPECT_FALSE(forward.Enabled);
  EXPECT_EQ(&forward, &Conn->GetForward_HTTP());
  TvxrTCPTLS_Options tls;
  tls.CertFile = "cert.pem";
  forward.SetTLSOptions(tls);
  // Clearing the local copy leaves the stored CertFile intact, so SetTLSOptions keeps its own
  // copy.
  tls.CertFile.clear();
  EXPECT_EQ(forward.GetTLSOptions().CertFile, "cert.pem");
  rtl::StringList& headers = Conn->GetHeadersRequest();
  headers.Add("Host:example.test");
  // A header added as "Host:…" without a space is found by the lowercase name "host", with no
  // leading space in its value.
  EXPECT_EQ(Conn->GetHeadersRequest().Values("host"), "example.test");
}

// ---------------------------------------------------------------------------------------------
// Dropping the peer

TEST_F(Transport, DisconnectPeerDropsQueuedUnsentAndUnreadData)
{
  // DisconnectPeer(true) on a live connection drops the queued message, the unread input and the
  // unsent bytes of the open write buffer instead of flushing them. It closes gracefully rather
  // than abortively and doesn't raise OnTCPDisconnected here.
  Use(trpRFC6455);
  int notified = 0;
  Conn->OnTCPDisconnected = [&] { ++notified; };
  // With the text queue at level 1 the next WriteData goes to that queue, which the drop must
  // empty.
  Conn->QueueOptions.Text.Level = qmLevel1;
  Conn->WriteData("queued");
  Io->Feed("unread");
  // The fed bytes are moved into the handler's input, so InputSize counts them until the drop
  // clears them.
  Io->DeliverAll();
  // An open write buffer holding "unsent" shows that the drop discards buffered output;
  // WrittenSize stays 0.
  Io->OpenWriteBuffer();
  Io->Write(std::string_view("unsent"));
  Conn->DisconnectPeer(true);
  EXPECT_TRUE(Conn->GetDisconnected());
  EXPECT_EQ(Conn->QueuedMessages(1), 0);
  EXPECT_EQ(Io->InputSize(), 0u);
  EXPECT_TRUE(Io->ClosedHere());
  EXPECT_FALSE(Io->ClosedAbortively());
  EXPECT_EQ(Io->WrittenSize(), 0u);
  EXPECT_EQ(notified, 0);
}

TEST_F(Transport, DisconnectPeerOnAClosedTransportRaisesItsDisconnectedEvent)
{
  // On a transport that is already closed, only DisconnectPeer(true) raises OnTCPDisconnected,
  // exactly once; DisconnectPeer(false) raises nothing.
  int notified = 0;
  Conn->OnTCPDisconnected = [&] { ++notified; };
  Io->Close();
  Conn->DisconnectPeer(false);
  EXPECT_EQ(notified, 0);
  Conn->DisconnectPeer(true);
  EXPECT_EQ(notified, 1);
}

TEST_F(Transport, AProtocolFaultOfAnRFC6455ConnectionClosesWithACloseFrame)
{
  // An unmasked frame read while a mask is required raises, writes exactly one close frame with
  // code 1002 and closes the transport.
  Use(trpRFC6455);
  Io->Feed(EncodeFrame(1, "unmasked", true, false));
  EXPECT_THROW(Conn->DoReadData(true), TvxrWSException);
  TBytes written = Io->TakeWritten();
  const auto frames = testing::DecodeFrames(written);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(testing::CloseCodeOf(frames[0]), 1002);
  EXPECT_TRUE(Io->ClosedHere());
}

// ---------------------------------------------------------------------------------------------
// Traffic logs

class TempFile {
 public:
  // mkstemp creates a unique file from the template; its descriptor is closed at once because only
  // the path is used, and the destructor unlinks the file.
  TempFile()
  {
    char path[] = "/tmp/ferrowire-log-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    Path = path;
  }
  ~TempFile() { unlink(Path.c_str()); }
  // Read in binary so the logs' CRLF line ends come back unchanged.
  std::string Content() const
  {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Path;
};

TEST_F(Transport, ClientLogWritesEachFrameOnceDecoded)
{
  // Runs the same traffic twice, with and without unmasking in the log.
  for (const bool unmask : {true, false}) {
    auto io = std::make_shared<net::MemoryIOHandler>();
    auto conn = std::make_shared<TransportConnection>();
    conn->SetTCPConnection(io);
    conn->Enabled = true;
    conn->SetTransport(trpRFC6455);
    // Masked makes outgoing frames carry a mask, which the client log must remove to print decoded
    // text.
    conn->Masked = true;
    TempFile file;
    auto log = std::make_shared<TvxrWSIdLogFileClient>();
    log->FileName = file.Path;
    // A fixed time text makes every log line exact.
    log->DateTimeText = [] { return std::string("T"); };
    log->FUnMaskFrames = unmask;
    log->SetActive(true);
    // The log is attached both to the handler, as an intercept, and to the connection.
    io->SetIntercept(TvxrWSIdLogFileClient::MakeIntercept(log));
    conn->SetInterceptLog(log);

    conn->WriteData("hello");
    // Fifteen bytes sent in 5-byte pieces leave as three frames.
    conn->WriteData("split in frames", 5);
    rtl::MemoryStream binary(Bytes("bin"));
    conn->WriteData(binary);
    io->Feed(EncodeFrame(1, "yo", true, false));
    conn->DoReadData(false);
    log->SetActive(false);

    const std::string content = file.Content();
    // Decoded, each sent message is one line naming its opcode, the three fragments appearing once
    // as a whole, while the received frame is logged as its raw bytes.
    if (unmask) {
      EXPECT_EQ(content,
                "Sent T: [text] hello\r\n"
                "Sent T: [text] split in frames\r\n"
                "Sent T: [binary] bin\r\n"
                "Recv T: \x81\x02yo\r\n");
    } else {
      // Raw: one line per frame that left (three for the fragmented text), no decoded lines.
      size_t sent = 0;
      for (size_t at = content.find("Sent T: "); at != std::string::npos;
           at = content.find("Sent T: ", at + 1)) {
        ++sent;
      }
      EXPECT_EQ(sent, 5u);
      EXPECT_EQ(content.find("[text]"), std::string::npos);
    }
    // Set whichever way the frames were logged.
    EXPECT_TRUE(log->FSentData.load());
  }
}

TEST_F(Transport, ServerLogWritesTheRawTrafficAndEachMessageDecoded)
{
  // Unlike the client log, the server log writes each frame's raw bytes and adds one decoded
  // "<<--" line for each received message.
  Use(trpRFC6455);
  TempFile file;
  auto serverLog = std::make_shared<TvxrWSIdLogFileServer>();
  serverLog->FileName = file.Path;
  serverLog->DateTimeText = [] { return std::string("T"); };
  serverLog->FUnMaskFrames = true;
  serverLog->SetActive(true);
  std::shared_ptr<TvxrIdLogFileServerConnection> log = serverLog->Accept(*Io);
  Io->SetIntercept(TvxrIdLogFileServerConnection::MakeIntercept(log));
  Conn->SetInterceptLog(log);
  // Attaching the server log turns on logging of received data.
  EXPECT_TRUE(Conn->GetLogRecvData());

  // A fixed mask key makes the masked frame's bytes, logged raw below, the same on every run.
  static const uint8_t key[4] = {1, 2, 3, 4};
  const TBytes frame = EncodeFrame(1, Bytes("hello"), true, true, 0, key);
  Io->Feed(frame);
  Conn->DoReadData(true);
  Conn->WriteData("ok");
  serverLog->SetActive(false);
  EXPECT_EQ(file.Content(), "0.0.0.0:0 Recv T: " + Text(frame) +
                                "\r\n"
                                "0.0.0.0:0 <<-- T: [text] hello\r\n"
                                "0.0.0.0:0 Sent T: \x81\x02ok\r\n");
}

TEST(OpCodeNames, EveryOpcodeHasItsLogName)
{
  // These names are the labels written in brackets on the decoded log lines, such as "[text]".
  EXPECT_STREQ(OpCodeName(opContinuation), "continuation");
  EXPECT_STREQ(OpCodeName(opText), "text");
  EXPECT_STREQ(OpCodeName(opBinary), "binary");
  EXPECT_STREQ(OpCodeName(opClose), "close");
  EXPECT_STREQ(OpCodeName(opPing), "ping");
  EXPECT_STREQ(OpCodeName(opPong), "pong");
  EXPECT_STREQ(OpCodeName(opNone), "none");
}

}  // namespace
}  // namespace ferrowire
