// How the client's connection cuts the received byte stream into messages, fed chunk by chunk
// through an in-memory I/O handler.

#include <gtest/gtest.h>

#include "lib/transport/vxrTCP_Client.h"
#include "tests/transport/TransportTestSupport.h"

namespace ferrowire {
namespace {

using testing::FakeLink;
using testing::MemoryIOHandler;

struct Reader {
  Reader()
  {
    Connection->DoAssignConnection(Link);
    Connection->OnBinary = [this](TvxrTCPConnection* c, rtl::MemoryStream& data) {
      EXPECT_EQ(c, Connection.get());
      EXPECT_EQ(data.Position(), 0);
      Messages.push_back(testing::Text(data));
    };
  }
  // One chunk arrives and the read loop runs, as the read thread does.
  void Receive(const std::string& chunk)
  {
    Handler->Feed(chunk);
    ASSERT_EQ(Handler->WaitForData(0), net::IOHandler::WaitResult::DataReceived);
    Connection->DoReadData();
    EXPECT_EQ(Handler->InputSize(), 0u);
  }

  std::shared_ptr<MemoryIOHandler> Handler = std::make_shared<MemoryIOHandler>();
  std::shared_ptr<FakeLink> Link = std::make_shared<FakeLink>(Handler);
  std::shared_ptr<TvxrTCPConnectionClient> Connection = std::make_shared<TvxrTCPConnectionClient>();
  std::vector<std::string> Messages;
};

using Strings = std::vector<std::string>;

struct ScanCase {
  const char* Name;
  TtcpEOFScanBuffer Mode;
  std::string Marker;
  Strings Chunks;
  Strings Expected;
};

TEST(TvxrTCPConnectionClient, CutsMessagesByTheEndOfFrameScan)
{
  const std::string crlf = "\r\n";
  const ScanCase cases[] = {
      {"each chunk is a message",
       eofScanNone,
       "",
       {"ab", "c\r\nd", std::string("\0\xff", 2)},
       {"ab", "c\r\nd", std::string("\0\xff", 2)}},
      {"all bytes: several in one chunk",
       eofScanAllBytes,
       crlf,
       {"A\r\nB\r\nC"},
       {"A\r\n", "B\r\n"}},
      {"all bytes: the rest completes later",
       eofScanAllBytes,
       crlf,
       {"A\r\nB\r\nC", "\r\n"},
       {"A\r\n", "B\r\n", "C\r\n"}},
      {"all bytes: a marker split over chunks",
       eofScanAllBytes,
       crlf,
       {"A\r", "\nB", "C\r", "\n"},
       {"A\r\n", "BC\r\n"}},
      {"all bytes: binary marker",
       eofScanAllBytes,
       std::string("\0\xff", 2),
       {std::string("x\0", 2), std::string("\xff\xff\0\xffy", 5)},
       {std::string("x\0\xff", 3), std::string("\xff\0\xff", 3)}},
      {"latest bytes: gathers until a chunk ends with it",
       eofScanLatestBytes,
       crlf,
       {"A", "B", "C\r\n"},
       {"ABC\r\n"}},
      {"latest bytes: a split marker is not seen", eofScanLatestBytes, crlf, {"AB\r", "\nC"}, {}},
      {"latest bytes: the next matching tail delivers all",
       eofScanLatestBytes,
       crlf,
       {"AB\r", "\nC", "D\r\n", "E\r\n"},
       {"AB\r\nCD\r\n", "E\r\n"}},
      {"latest bytes: a marker inside a chunk is not seen",
       eofScanLatestBytes,
       crlf,
       {"A\r\nB"},
       {}},
      {"a chunk shorter than the marker", eofScanAllBytes, "END!", {"EN"}, {}},
      {"a chunk shorter than the marker (latest)", eofScanLatestBytes, "END!", {"EN"}, {}},
      {"an empty marker never ends a message", eofScanAllBytes, "", {"abc\r\n", "d"}, {}},
      {"an empty marker never ends a message (latest)", eofScanLatestBytes, "", {"abc\r\n"}, {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Reader reader;
    reader.Connection->TCPEndOfFrameScanBuffer = c.Mode;
    for (const char ch : c.Marker) reader.Connection->AddTCPEndOfFrame(static_cast<uint8_t>(ch));
    for (const std::string& chunk : c.Chunks) reader.Receive(chunk);
    EXPECT_EQ(reader.Messages, c.Expected);
    EXPECT_EQ(reader.Connection->RecBytes, [&] {
      int64_t n = 0;
      for (const std::string& chunk : c.Chunks) n += static_cast<int64_t>(chunk.size());
      return n;
    }());
  }
}

// A length rule as a message header gives it: two bytes of big-endian length after a one-byte
// type, the length counting the payload only.
size_t HeaderLength(const uint8_t* data, size_t size)
{
  if (size < 3) return 0;
  if (data[0] == 0xee) throw TvxrTCPException("bad header");
  return 3 + (static_cast<size_t>(data[1]) << 8 | data[2]);
}

TEST(TvxrTCPConnectionClient, CutsMessagesByACallersLengthRule)
{
  const std::string a = std::string("\x01\x00\x02", 3) + "hi";
  const std::string b = std::string("\x02\x00\x00", 3);
  const std::string c = std::string("\x03\x01\x00", 3) + std::string(256, 'z');
  const std::string all = a + b + c;
  // The same bytes in one chunk, byte by byte, and split inside headers and payloads.
  const std::vector<Strings> splits = {
      {all},
      [&] {
        Strings s;
        for (const char ch : all) s.emplace_back(1, ch);
        return s;
      }(),
      {all.substr(0, 1), all.substr(1, 5), all.substr(6, 100), all.substr(106)},
  };
  for (const Strings& chunks : splits) {
    Reader reader;
    reader.Connection->TCPEndOfFrameScanBuffer = eofScanAllBytes;  // the rule wins
    reader.Connection->AddTCPEndOfFrame('h');
    reader.Connection->FrameLength = HeaderLength;
    for (const std::string& chunk : chunks) reader.Receive(chunk);
    EXPECT_EQ(reader.Messages, (Strings{a, b, c})) << chunks.size() << " chunks";
  }

  // A header the rule refuses raises out of the read loop.
  Reader reader;
  reader.Connection->FrameLength = HeaderLength;
  reader.Handler->Feed(a + std::string("\xee\x00\x00", 3));
  reader.Handler->WaitForData(0);
  EXPECT_THROW(reader.Connection->DoReadData(), TvxrTCPException);
  EXPECT_EQ(reader.Messages, Strings{a});
}

TEST(TvxrTCPConnectionClient, HoldsBackAtMostMaxPendingBytes)
{
  for (const TtcpEOFScanBuffer mode : {eofScanAllBytes, eofScanLatestBytes}) {
    SCOPED_TRACE(mode == eofScanAllBytes ? "all bytes" : "latest bytes");
    Reader reader;
    reader.Connection->MaxPendingBytes = 8;
    reader.Connection->TCPEndOfFrameScanBuffer = mode;
    reader.Connection->AddTCPEndOfFrame('\n');
    // A message up to the limit is delivered, and exactly the limit is held back.
    reader.Receive("1234567\n");
    reader.Receive("12345678");
    EXPECT_EQ(reader.Messages, Strings{"1234567\n"});
    reader.Handler->Feed("9");
    reader.Handler->WaitForData(0);
    try {
      reader.Connection->DoReadData();
      ADD_FAILURE() << "no error past the limit";
    } catch (const TvxrTCPException& e) {
      EXPECT_EQ(e.Message, "A received message is longer than the limit of 8 bytes.");
    }
    // What was held back is dropped with the error.
    reader.Receive("x\n");
    EXPECT_EQ(reader.Messages, (Strings{"1234567\n", "x\n"}));
  }

  // With a length rule: a header announcing more than the limit, and bytes that never tell a
  // length, both fail once past it.
  for (const bool announced : {true, false}) {
    Reader reader;
    reader.Connection->MaxPendingBytes = 8;
    reader.Connection->FrameLength = announced ? TvxrTCPFrameLength(HeaderLength)
                                               : [](const uint8_t*, size_t) { return size_t{0}; };
    reader.Receive(announced ? std::string("\x01\x00\x05", 3) + "abcde" : "12345678");
    EXPECT_EQ(reader.Messages.size(), announced ? 1u : 0u);
    reader.Handler->Feed(announced ? std::string("\x01\x00\x06", 3) : std::string("9"));
    reader.Handler->WaitForData(0);
    EXPECT_THROW(reader.Connection->DoReadData(), TvxrTCPException) << announced;
  }
}

TEST(TvxrTCPConnectionClient, HasNoALPNProtocolWithoutTLS)
{
  Reader reader;
  EXPECT_EQ(reader.Connection->GetALPNProtocol(), "");
  EXPECT_EQ(TvxrTCPConnectionClient().GetALPNProtocol(), "");
}

}  // namespace
}  // namespace ferrowire
