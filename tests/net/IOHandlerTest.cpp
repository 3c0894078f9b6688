#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <chrono>
#include <memory>
#include <set>
#include <span>
#include <vector>
#include <thread>

#include "platform/net/MemoryIOHandler.h"
#include "platform/net/NetErrors.h"
#include "platform/net/SendPool.h"
#include "platform/net/SocketIOHandler.h"
#include "tests/net/NetTestSupport.h"

namespace ferrowire::net {
namespace {

using testing::HandlerPair;
using testing::MakePair;
using testing::WaitUntil;
using WaitResult = IOHandler::WaitResult;

// Writes each chunk and waits until the reader's buffer holds everything written so far, so
// the reader sees exactly these chunks one after the other.
void Feed(HandlerPair& pair, const std::vector<std::string>& chunks)
{
  size_t total = pair.Server->InputSize();
  for (const std::string& chunk : chunks) {
    pair.Client->Write(chunk);
    total += chunk.size();
    ASSERT_TRUE(WaitUntil([&] {
      pair.Server->WaitForData(10);
      return pair.Server->InputSize() >= total;
    }));
  }
}

TEST(IOHandler, LinesFromSplitAndCoalescedChunks)
{
  struct Case {
    std::vector<std::string> Chunks;
    std::vector<std::string> Lines;
    std::string Left;
  };
  const Case cases[] = {
      {{"HEL", "LO\r\nWOR", "LD\r\n"}, {"HELLO", "WORLD"}, ""},
      {{"a\r\nb\r\nc"}, {"a", "b"}, "c"},
      {{"x\n", "\r\n"}, {"x", ""}, ""},
      {{"GET / HTTP/1.1\r", "\nHost: h\r\n\r\nbody"}, {"GET / HTTP/1.1", "Host: h", ""}, "body"},
  };
  for (const Case& c : cases) {
    HandlerPair pair = MakePair();
    Feed(pair, c.Chunks);
    std::vector<std::string> lines;
    std::string line;
    while (pair.Server->ExtractLine(line)) lines.push_back(line);
    EXPECT_EQ(lines, c.Lines) << c.Chunks.front();
    EXPECT_EQ(StringOf(pair.Server->PeekInput()), c.Left);
  }
}

TEST(IOHandler, ReadLineWaitsForTheRestOfALine)
{
  HandlerPair pair = MakePair();
  pair.Server->SetReadTimeout(10000);
  pair.Client->Write(std::string("HEAD"));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pair.Client->Write(std::string("ER\r\n\r\nBODY"));
  });
  EXPECT_EQ(pair.Server->ReadLine("\r\n\r\n"), "HEADER");
  late.join();
  EXPECT_EQ(StringOf(pair.Server->PeekInput()), "BODY");
}

TEST(IOHandler, ReadBytesCollectsExactCountsAcrossChunks)
{
  HandlerPair pair = MakePair();
  pair.Server->SetReadTimeout(10000);
  Feed(pair, {"0123"});
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pair.Client->Write(std::string("456"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pair.Client->Write(std::string("789AB"));
  });
  TBytes bytes = BytesOf("xy");
  pair.Server->ReadBytes(bytes, 10);
  late.join();
  EXPECT_EQ(StringOf(bytes), "xy0123456789");
  pair.Server->ReadBytes(bytes, 2, false);
  EXPECT_EQ(StringOf(bytes), "AB");
  EXPECT_TRUE(pair.Server->InputIsEmpty());
}

TEST(IOHandler, ReadTimeOutKeepsThePartialBytes)
{
  HandlerPair pair = MakePair();
  pair.Server->SetReadTimeout(50);
  Feed(pair, {"abc"});
  TBytes bytes;
  EXPECT_THROW(pair.Server->ReadBytes(bytes, 5), ReadTimeoutError);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(pair.Server->InputSize(), 3u);
  EXPECT_THROW(pair.Server->ReadLine(), ReadTimeoutError);
  EXPECT_EQ(pair.Server->InputSize(), 3u);
}

TEST(IOHandler, WaitTellsTimeOutFromThePeersClose)
{
  HandlerPair pair = MakePair();
  int closedCalls = 0;
  pair.Server->SetOnClosed([&] { ++closedCalls; });

  EXPECT_EQ(pair.Server->WaitForData(20), WaitResult::TimedOut);
  pair.Client->Write(std::string("z"));
  pair.Client->Close();
  ASSERT_TRUE(WaitUntil([&] { return pair.Server->WaitForData(10) == WaitResult::PeerClosed; }));
  // The peer is gone but a byte is still unread.
  EXPECT_TRUE(pair.Server->PeerClosed());
  EXPECT_TRUE(pair.Server->Connected());
  EXPECT_FALSE(pair.Server->CheckDisconnected(false));
  EXPECT_EQ(closedCalls, 0);
  EXPECT_TRUE(pair.Server->CheckDisconnected(false, true));  // ignoring the unread byte
  EXPECT_EQ(closedCalls, 1);
  EXPECT_EQ(StringOf(pair.Server->ExtractInput()), "z");
  EXPECT_FALSE(pair.Server->Connected());
  EXPECT_FALSE(pair.Server->Opened());
  EXPECT_THROW(pair.Server->CheckDisconnected(), ConnectionClosedGracefully);
  EXPECT_EQ(pair.Server->WaitForData(1000), WaitResult::Closed);
  EXPECT_EQ(closedCalls, 1);
}

TEST(IOHandler, PeerCloseEndsAnExactReadAsASilentError)
{
  HandlerPair pair = MakePair();
  pair.Client->Write(std::string("ab"));
  pair.Client->Close();
  TBytes bytes;
  try {
    pair.Server->ReadBytes(bytes, 5);
    FAIL() << "no exception";
  } catch (const SilentNetError& e) {
    EXPECT_EQ(e.ClassName(), "ConnectionClosedGracefully");
    EXPECT_EQ(e.Message, "Connection closed gracefully.");
  }
  EXPECT_EQ(pair.Server->InputSize(), 2u);
}

TEST(IOHandler, PeerSeesAResetOnlyAfterAnAbortiveClose)
{
  for (const bool abortive : {false, true}) {
    HandlerPair pair = MakePair();
    // Bytes the closing side never read: a plain close must still end the stream orderly.
    pair.Server->Write(std::string("unread"));
    ASSERT_EQ(pair.Client->GetSocket()->WaitReadable(5000), Socket::WaitResult::Ready);
    if (abortive) {
      pair.Client->AbortiveClose();
    } else {
      pair.Client->Close();
    }
    try {
      const bool ended =
          WaitUntil([&] { return pair.Server->WaitForData(10) == WaitResult::PeerClosed; });
      EXPECT_TRUE(ended);
      EXPECT_FALSE(abortive) << "a reset was expected";
    } catch (const SocketError& e) {
      EXPECT_TRUE(abortive) << e.Message;
      EXPECT_EQ(e.ErrorCode, ECONNRESET);
    }
  }
}

TEST(IOHandler, CloseFromAnotherThreadEndsWaitsAndWrites)
{
  HandlerPair pair = MakePair();
  std::atomic<int> ended{0};
  WaitResult waitResult = WaitResult::DataReceived;
  std::thread waiter([&] {
    waitResult = pair.Server->WaitForData(IOHandler::NoLimit);
    ++ended;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pair.Server->Close();
  waiter.join();
  EXPECT_EQ(waitResult, WaitResult::Closed);
  TBytes bytes;
  EXPECT_THROW(pair.Server->ReadBytes(bytes, 1), ClosedSocket);
  EXPECT_THROW(pair.Server->Write(std::string("x")), ClosedSocket);
  EXPECT_THROW(pair.Server->CheckDisconnected(), ClosedSocket);
  EXPECT_EQ(pair.Client->WaitForData(5000), WaitResult::PeerClosed);
}

TEST(IOHandler, CloseEndsASendThatWaitsForTheReader)
{
  HandlerPair pair = MakePair();
  std::atomic<bool> raised{false};
  std::thread writer([&] {
    const TBytes block(1 << 20, 'x');
    try {
      for (;;) pair.Client->Write(block);  // the server never reads: the send blocks
    } catch (const ClosedSocket&) {
      raised = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pair.Client->Close();
  writer.join();
  EXPECT_TRUE(raised);
}

TEST(IOHandler, WriteBufferSendsWhatItCollectedAtTheFlush)
{
  HandlerPair pair = MakePair();
  std::vector<std::string> sent;
  auto intercept = std::make_shared<IOIntercept>();
  intercept->Sent = [&](const uint8_t* data, size_t size) { sent.emplace_back(data, data + size); };
  pair.Client->SetIntercept(intercept);

  pair.Client->OpenWriteBuffer();
  pair.Client->Write(std::string("a"));
  pair.Client->WriteLine("b");
  pair.Client->Write(TBytes{'1', '2'});
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pair.Client->WriteBufferSize(), 6u);
  pair.Client->FlushWriteBuffer();
  pair.Client->WriteDirect(BytesOf("<direct>"));
  pair.Client->WriteLine();
  pair.Client->Write(std::string("dropped"));
  pair.Client->ClearWriteBuffer();
  pair.Client->Write(std::string("rest"));
  EXPECT_TRUE(pair.Client->WriteBufferOpened());
  pair.Client->CloseWriteBuffer();
  EXPECT_FALSE(pair.Client->WriteBufferOpened());
  pair.Client->Write(std::string("!"));

  EXPECT_EQ(sent, (std::vector<std::string>{"ab\r\n12", "<direct>", "rest", "!"}));
  const std::string expected = "ab\r\n12<direct>rest!";
  pair.Server->SetReadTimeout(10000);
  TBytes received;
  pair.Server->ReadBytes(received, expected.size());
  EXPECT_EQ(StringOf(received), expected);
}

TEST(IOHandler, InterceptSeesBothDirectionsThroughAThrottle)
{
  HandlerPair pair = MakePair();
  std::string log;
  auto logger = std::make_shared<IOIntercept>();
  logger->Sent = [&](const uint8_t* data, size_t size) {
    log += "Sent " + std::string(data, data + size) + "\n";
  };
  logger->Received = [&](const uint8_t* data, size_t size) {
    log += "Recv " + std::string(data, data + size) + "\n";
  };
  pair.Client->SetIntercept(MakeThrottleIntercept(1'000'000'000, logger));
  pair.Client->SetReadTimeout(10000);
  pair.Client->Write(std::string("ping"));
  pair.Server->SetReadTimeout(10000);
  EXPECT_EQ(pair.Server->ReadLine("g"), "pin");
  pair.Server->Write(std::string("pong"));
  TBytes bytes;
  pair.Client->ReadBytes(bytes, 4);
  EXPECT_EQ(log, "Sent ping\nRecv pong\n");
}

// With its input kept, a handler reads large chunks one after another into the same two
// buffers: a chunk that finds the input buffer empty is swapped in whole, one that finds unread
// bytes is appended behind them, and the memory stays once emptied until ReleaseKeptInput. By
// default an emptied buffer of that size is let go at once.
TEST(IOHandler, KeptInputTakesLargeReadsInTheSameMemoryUntilReleased)
{
  const auto pattern = [](size_t size, uint8_t seed) {
    TBytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
  };
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "default");
    MemoryIOHandler handler;
    handler.SetKeepInput(keep);
    size_t seen = 0;
    auto counter = std::make_shared<IOIntercept>();
    counter->Received = [&seen](const uint8_t*, size_t size) { seen += size; };
    handler.SetIntercept(counter);
    std::set<const uint8_t*> places;
    size_t fed = 0;
    for (uint8_t round = 0; round < 6; ++round) {
      const TBytes large = pattern(300 * 1024, round);
      handler.Feed(large);
      fed += large.size();
      ASSERT_EQ(handler.WaitForData(1000), WaitResult::DataReceived);
      // Where the bytes lie, once the first rounds have grown both buffers.
      if (round >= 2) {
        handler.VisitInput(1, [&](std::span<const uint8_t> bytes) { places.insert(bytes.data()); });
      }
      // Half is read; a small chunk then lands behind the unread half.
      TBytes taken = handler.ExtractInput(large.size() / 2);
      handler.Feed(std::string("tail"));
      fed += 4;
      ASSERT_EQ(handler.WaitForData(1000), WaitResult::DataReceived);
      handler.ExtractInputTo(taken);
      TBytes expected = large;
      expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
      ASSERT_EQ(taken, expected);
      EXPECT_TRUE(handler.InputIsEmpty());
      EXPECT_EQ(handler.HoldsKeptInput(), keep);
    }
    EXPECT_EQ(seen, fed);
    // The buffer and the read room take turns: no read needed new memory.
    if (keep) EXPECT_LE(places.size(), 2u);
    handler.ReleaseKeptInput();
    EXPECT_FALSE(handler.HoldsKeptInput());
    handler.Feed(std::string("after"));
    ASSERT_EQ(handler.WaitForData(1000), WaitResult::DataReceived);
    EXPECT_EQ(StringOf(handler.ExtractInput()), "after");
  }
}

TEST(IOHandler, LineLongerThanTheLimitRaises)
{
  for (const std::string text : {"123456789012", "1234567890\r\n"}) {
    HandlerPair pair = MakePair();
    pair.Server->SetMaxLineLength(8);
    pair.Server->SetReadTimeout(10000);
    pair.Client->Write(text);
    EXPECT_THROW(pair.Server->ReadLine(), LineTooLong) << text;
  }
}

TEST(IOHandler, ConcurrentWritesArriveWhole)
{
  HandlerPair pair = MakePair();
  constexpr int Writers = 4;
  constexpr int Blocks = 200;
  constexpr size_t BlockSize = 1000;
  std::vector<std::thread> writers;
  for (int w = 0; w < Writers; ++w) {
    writers.emplace_back([&, w] {
      const TBytes block(BlockSize, static_cast<uint8_t>('A' + w));
      for (int i = 0; i < Blocks; ++i) pair.Client->Write(block);
    });
  }
  pair.Server->SetReadTimeout(10000);
  int counts[Writers] = {};
  for (int i = 0; i < Writers * Blocks; ++i) {
    TBytes block;
    pair.Server->ReadBytes(block, BlockSize);
    const uint8_t first = block.front();
    ASSERT_EQ(std::count(block.begin(), block.end(), first), static_cast<long>(BlockSize))
        << "block " << i;
    ++counts[first - 'A'];
  }
  for (std::thread& t : writers) t.join();
  for (const int n : counts) EXPECT_EQ(n, Blocks);
}

// Writes from another thread while the peer reads nothing: what the socket does not take piles
// up in the queue (blocks of every size, cut anywhere by partial sends), the owner sends it
// while it waits for data, and the peer gets every byte once and in order.
TEST(IOHandler, QueuedWritesArriveWholeAndInOrder)
{
  HandlerPair pair = MakePair();
  std::atomic<bool> enabled{false};
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    enabled = pair.Server->EnableWriteQueue(64 * 1024 * 1024, IOHandler::NoLimit);
    while (!stop) pair.Server->WaitForData(20);
  });
  ASSERT_TRUE(WaitUntil([&] { return enabled.load(); }));

  constexpr size_t Total = 16 * 1024 * 1024;  // well past what the sockets buffer
  size_t written = 0;
  bool queued = false;
  for (size_t i = 0; written < Total; ++i) {
    TBytes block(std::min<size_t>(i * 37 % 3000 + 1, Total - written));
    for (uint8_t& b : block) b = static_cast<uint8_t>(written++ % 251);
    pair.Server->Write(block);
    queued = queued || pair.Server->QueuedBytes() > 0;
  }
  EXPECT_TRUE(queued);

  pair.Client->SetReadTimeout(10000);
  TBytes got;
  pair.Client->ReadBytes(got, Total);
  size_t wrong = 0;
  for (size_t k = 0; k < Total; ++k) wrong += got[k] != static_cast<uint8_t>(k % 251);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(WaitUntil([&] { return pair.Server->QueuedBytes() == 0; }));
  stop = true;
  owner.join();
}

// A large write the socket does not take whole is queued in the writer's own vector, taken
// over (no copy); a small remainder is copied and the vector stays the writer's. The peer gets
// both in order.
TEST(IOHandler, WriteTakingQueuesALargeVectorItself)
{
  HandlerPair pair = MakePair();
  ASSERT_TRUE(pair.Server->EnableWriteQueue(64 << 20, IOHandler::NoLimit));
  constexpr size_t Large = 8 << 20;  // more than loopback takes at once
  TBytes large(Large);
  for (size_t k = 0; k < Large; ++k) large[k] = static_cast<uint8_t>(k % 251);
  pair.Server->WriteTaking(large);
  EXPECT_TRUE(large.empty());
  EXPECT_GT(pair.Server->QueuedBytes(), 0u);
  TBytes small(100, 7);
  pair.Server->WriteTaking(small);
  EXPECT_EQ(small.size(), 100u) << "a small write is copied behind what waits";

  TBytes got;
  std::thread reader([&] {
    pair.Client->SetReadTimeout(20000);
    pair.Client->ReadBytes(got, Large + small.size());
  });
  while (pair.Server->QueuedBytes() > 0 && pair.Server->Opened()) pair.Server->WaitForData(20);
  reader.join();
  ASSERT_EQ(got.size(), Large + small.size());
  size_t wrong = 0;
  for (size_t k = 0; k < Large; ++k) wrong += got[k] != static_cast<uint8_t>(k % 251);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(TBytes(got.begin() + Large, got.end()), small);
}

// A handler that counts its sends and its looks at what the peer acknowledged.
class CountingHandler : public SocketIOHandler {
 public:
  using SocketIOHandler::SocketIOHandler;
  std::atomic<int> Sends{0};
  std::atomic<int> Looks{0};

 protected:
  size_t WriteToSourceNow(const uint8_t* data, size_t size) override
  {
    ++Sends;
    return SocketIOHandler::WriteToSourceNow(data, size);
  }
  size_t WriteGatherNow(std::span<const std::span<const uint8_t>> parts) override
  {
    ++Sends;
    return SocketIOHandler::WriteGatherNow(parts);
  }
  bool PeerAcknowledged(int64_t& acked, bool& caughtUp) override
  {
    ++Looks;
    return SocketIOHandler::PeerAcknowledged(acked, caughtUp);
  }
};

// A queue drained in many small sends to a peer that reads slowly looks at the peer's
// acknowledgements once per look interval, not at every send: each look is a system call.
TEST(IOHandler, QueueDrainLooksAtThePeersProgressOncePerInterval)
{
  auto listener = testing::Listen();
  auto client = std::make_unique<Socket>(IPVersion::IPv4);
  client->Connect(listener->LocalAddress(), 5000);
  auto accepted = listener->Accept(5000);
  ASSERT_TRUE(accepted);
  accepted->SetOption(SOL_SOCKET, SO_SNDBUF, 4096);
  auto server = std::make_shared<CountingHandler>(std::move(accepted));
  auto reader = std::make_shared<SocketIOHandler>(std::move(client));

  constexpr size_t Total = 1 << 20;
  const auto start = std::chrono::steady_clock::now();
  std::thread owner([&] {
    server->EnableWriteQueue(64 << 20, 3600000);
    server->Write(TBytes(Total, 'p'));
    while (server->Opened() && server->QueuedBytes() > 0) server->WaitForData(20);
  });
  reader->SetReadTimeout(20000);
  TBytes got;
  for (size_t read = 0; read < Total; read += got.size()) {
    reader->ReadBytes(got, std::min<size_t>(4096, Total - read), false);
  }
  owner.join();
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  // The queue went out in many sends; a look per interval, and a few more at its ends.
  EXPECT_GT(server->Sends.load(), 16);
  const int64_t bound = 4 + elapsedMs / IOHandler::AckLookMs;
  EXPECT_LE(server->Looks.load(), bound)
      << server->Sends.load() << " sends in " << elapsedMs << " ms";
}

// A file sent by the socket's own file send is queued as one piece: it leaves after the bytes
// queued before it (the peer reads nothing until the file is queued, so they pile up) and before
// the owner's next write; the part asked for (from an offset) arrives exact. Only the owner may
// send a file this way; a file shorter than asked raises before any of it goes.
TEST(IOHandler, QueuedFileLeavesInItsPlace)
{
  testing::TempFolder folder;
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 253);
  const std::string path = folder.Write("file.bin", content);
  constexpr int64_t Offset = 1000;
  const int64_t count = static_cast<int64_t>(content.size()) - Offset - 5;
  // Far more than both ends' socket buffers take (4 MiB on the sender's side and some on the
  // reader's, on recent systems, with the reader not reading): most of it must queue.
  const std::string before(16 << 20, 'b');
  const std::string after = "after the file";

  HandlerPair pair = MakePair();
  std::atomic<bool> enabled{false};
  std::atomic<bool> queuedBefore{false};
  std::atomic<bool> stop{false};
  std::atomic<int> sent{-1};
  std::string failure;
  std::thread owner([&] {
    enabled = pair.Server->EnableWriteQueue(64 * 1024 * 1024, IOHandler::NoLimit);
    try {
      pair.Server->Write(before);
      queuedBefore = pair.Server->QueuedBytes() > 0;
      sent = pair.Server->WriteFileFrom(path, Offset, count) ? 1 : 0;
      pair.Server->Write(after);
      try {
        pair.Server->WriteFileFrom(path, Offset, static_cast<int64_t>(content.size()));
        failure = "no exception";
      } catch (const Exception& e) {
        failure = e.Message;
      }
    } catch (const Exception& e) {
      failure = "raised: " + e.Message;
    }
    while (!stop) pair.Server->WaitForData(20);
  });
  ASSERT_TRUE(WaitUntil([&] { return enabled.load(); }));
  EXPECT_FALSE(pair.Server->WriteFileFrom(path, 0, 10)) << "another thread than the owner";

  pair.Client->SetReadTimeout(10000);
  TBytes got;
  pair.Client->ReadBytes(got, before.size() + static_cast<size_t>(count) + after.size());
  const std::string text(got.begin(), got.end());
  EXPECT_TRUE(WaitUntil([&] { return sent.load() >= 0; }));
  EXPECT_EQ(sent.load(), 1);
  EXPECT_TRUE(queuedBefore.load()) << "the file went out behind queued bytes";
  EXPECT_TRUE(text.compare(0, before.size(), before) == 0);
  EXPECT_TRUE(text.compare(before.size(), static_cast<size_t>(count), content, Offset,
                           static_cast<size_t>(count)) == 0);
  EXPECT_EQ(text.substr(before.size() + static_cast<size_t>(count)), after);
  stop = true;
  owner.join();
  EXPECT_EQ(failure, "The file ended before its bytes were sent.");
  EXPECT_EQ(pair.Server->QueuedBytes(), 0u);
}

// A queued file holds no memory: while one waits for the peer (far larger than the write
// queue's bound), another thread's write still fits the queue and follows the file.
TEST(IOHandler, QueuedFileLeavesRoomForOtherWriters)
{
  testing::TempFolder folder;
  std::string content(24 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 11 % 251);
  const std::string path = folder.Write("file.bin", content);
  HandlerPair pair = MakePair();
  std::atomic<bool> enabled{false};
  std::atomic<bool> stop{false};
  std::atomic<int> sent{-1};
  std::thread owner([&] {
    enabled = pair.Server->EnableWriteQueue(64 * 1024, IOHandler::NoLimit);
    try {
      sent = pair.Server->WriteFileFrom(path, 0, static_cast<int64_t>(content.size())) ? 1 : 0;
    } catch (const Exception&) {
      sent = 2;
    }
    while (!stop) pair.Server->WaitForData(20);
  });
  ASSERT_TRUE(WaitUntil([&] { return enabled.load() && pair.Server->QueuedBytes() > 0; }));
  EXPECT_NO_THROW(pair.Server->Write(std::string_view("x")));
  pair.Client->SetReadTimeout(10000);
  TBytes got;
  EXPECT_NO_THROW(pair.Client->ReadBytes(got, content.size() + 1));
  const std::string text(got.begin(), got.end());
  EXPECT_TRUE(text.size() == content.size() + 1 && text.compare(0, content.size(), content) == 0);
  EXPECT_EQ(text.substr(std::min(text.size(), content.size())), "x");
  EXPECT_TRUE(WaitUntil([&] { return sent.load() >= 0; }));
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(pair.Server->WriteFailure(), "");
  stop = true;
  owner.join();
}

// Blocks written to many handlers through a send pool, as a broadcast does: the writer only
// queues them and hands over the handlers whose queues were empty; the pool sends. Some peers
// read at once, others only after everything was queued, so their sockets fill and the rest
// stays queued for the owner, which is woken for it while it waits for data without a time
// limit. Every peer gets every block once, in order.
TEST(IOHandler, SendPoolSendsWhatWritersOnlyQueued)
{
  constexpr int Peers = 6;
  constexpr size_t Blocks = 400;
  constexpr size_t BlockSize = 16 * 1024;  // in all, well past what the sockets buffer
  std::vector<HandlerPair> pairs;
  std::vector<std::thread> owners;
  std::atomic<int> enabled{0};
  for (int i = 0; i < Peers; ++i) pairs.push_back(MakePair());
  for (HandlerPair& pair : pairs) {
    owners.emplace_back([&pair, &enabled] {
      if (pair.Server->EnableWriteQueue(64 * 1024 * 1024, IOHandler::NoLimit)) ++enabled;
      for (;;) {
        const WaitResult result = pair.Server->WaitForData(IOHandler::NoLimit);
        if (result == WaitResult::PeerClosed || result == WaitResult::Closed) break;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return enabled.load() == Peers; }));

  const auto expected = [](size_t k) { return static_cast<uint8_t>((k / 7) % 253); };
  std::vector<TBytes> got(Peers);
  std::vector<std::thread> readers;
  const auto read = [&](int i) {
    pairs[i].Client->SetReadTimeout(20000);
    try {
      pairs[i].Client->ReadBytes(got[i], Blocks * BlockSize);
    } catch (const Exception&) {
    }
  };
  for (int i = 0; i < Peers; i += 2) readers.emplace_back(read, i);  // the others read later
  {
    SendPool pool(2);
    for (size_t b = 0; b < Blocks; ++b) {
      TBytes bytes(BlockSize);
      for (size_t k = 0; k < BlockSize; ++k) bytes[k] = expected(b * BlockSize + k);
      const auto block = std::make_shared<const SharedBlock>(std::move(bytes));
      std::vector<std::shared_ptr<IOHandler>> pending;
      for (HandlerPair& pair : pairs) {
        if (pair.Server->QueueShared(block)) pending.push_back(pair.Server);
      }
      pool.Send(std::move(pending));
    }
  }
  for (int i = 1; i < Peers; i += 2) readers.emplace_back(read, i);
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < Peers; ++i) {
    EXPECT_EQ(got[i].size(), Blocks * BlockSize) << "peer " << i;
    size_t wrong = 0;
    for (size_t k = 0; k < got[i].size(); ++k) wrong += got[i][k] != expected(k);
    EXPECT_EQ(wrong, 0u) << "peer " << i;
  }
  for (HandlerPair& pair : pairs) pair.Client->Close();
  for (std::thread& owner : owners) owner.join();
}

// Blocks linked one after the other, as a broadcast's frames are: a peer that lags behind them
// holds them as one piece of its queue however many there are, and pieces of its own start
// where the chain breaks (a block not linked, a write of another thread's own bytes); what it
// finally reads is every byte in order, as is what a peer that kept reading got.
TEST(IOHandler, LinkedBlocksQueueAsOnePieceForAPeerThatLags)
{
  constexpr size_t Blocks = 3000;
  constexpr size_t BlockSize = 1024;  // in all, well past what the lagging peer's socket takes
  HandlerPair reading = MakePair();
  HandlerPair lagging = MakePair();
  // Small buffers, but not below a loopback segment, or the peer's window opens too little
  // for the sender to send again once it reads.
  lagging.Client->GetSocket()->SetOption(SOL_SOCKET, SO_RCVBUF, 64 * 1024);
  lagging.Server->GetSocket()->SetOption(SOL_SOCKET, SO_SNDBUF, 64 * 1024);
  std::atomic<int> enabled{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> owners;
  for (HandlerPair* pair : {&reading, &lagging}) {
    owners.emplace_back([pair, &enabled, &stop] {
      if (pair->Server->EnableWriteQueue(64 * 1024 * 1024, IOHandler::NoLimit)) ++enabled;
      while (!stop) pair->Server->WaitForData(20);
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return enabled.load() == 2; }));

  const auto expected = [](size_t k) { return static_cast<uint8_t>((k / 5) % 251); };
  TBytes readingGot;
  std::thread reader([&] {
    reading.Client->SetReadTimeout(20000);
    try {
      reading.Client->ReadBytes(readingGot, Blocks * BlockSize + 1);
    } catch (const Exception&) {
    }
  });
  const auto blockAt = [&](size_t b) {
    TBytes bytes(BlockSize);
    for (size_t k = 0; k < BlockSize; ++k) bytes[k] = expected(b * BlockSize + k);
    return std::make_shared<const SharedBlock>(std::move(bytes));
  };
  size_t mostPieces = 0;
  {
    SendPool pool(2);
    std::shared_ptr<const SharedBlock> last;
    for (size_t b = 0; b < Blocks; ++b) {
      std::shared_ptr<const SharedBlock> block = blockAt(b);
      // The chain breaks twice: at a block left unlinked, and around a write of bytes of the
      // writer's own (one byte to each peer, counted in what they read).
      if (b != Blocks / 3) SharedBlock::Link(last, block);
      last = block;
      std::vector<std::shared_ptr<IOHandler>> pending;
      for (HandlerPair* pair : {&reading, &lagging}) {
        if (pair->Server->QueueShared(block)) pending.push_back(pair->Server);
        if (b == 2 * Blocks / 3) pair->Server->Write(std::string_view("!"));
      }
      pool.Send(std::move(pending));
      mostPieces = std::max(mostPieces, lagging.Server->QueuedPieces());
    }
  }
  EXPECT_GT(lagging.Server->QueuedBytes(), Blocks * BlockSize / 2) << "the peer did not lag";
  EXPECT_LE(mostPieces, 4u) << "one piece for each stretch of linked blocks";

  TBytes laggingGot;
  lagging.Client->SetReadTimeout(20000);
  EXPECT_NO_THROW(lagging.Client->ReadBytes(laggingGot, Blocks * BlockSize + 1));
  reader.join();
  EXPECT_EQ(lagging.Server->QueuedPieces(), 0u);
  stop = true;
  for (std::thread& owner : owners) owner.join();
  for (TBytes* got : {&readingGot, &laggingGot}) {
    ASSERT_EQ(got->size(), Blocks * BlockSize + 1);
    const size_t mark = (2 * Blocks / 3 + 1) * BlockSize;
    EXPECT_EQ((*got)[mark], '!');
    got->erase(got->begin() + static_cast<ptrdiff_t>(mark));
    size_t wrong = 0;
    for (size_t k = 0; k < got->size(); ++k) wrong += (*got)[k] != expected(k);
    EXPECT_EQ(wrong, 0u);
  }
}

// A chain of linked blocks that only its first holds goes with it, block after block: a long
// one does not take the destructor as deep as it is long.
TEST(IOHandler, LongChainOfLinkedBlocksIsLetGoWithoutDepth)
{
  constexpr size_t Blocks = 200000;
  std::shared_ptr<const SharedBlock> first = std::make_shared<const SharedBlock>(TBytes{1});
  std::weak_ptr<const SharedBlock> held;
  {
    std::shared_ptr<const SharedBlock> last = first;
    for (size_t b = 1; b < Blocks; ++b) {
      auto block = std::make_shared<const SharedBlock>(TBytes{2});
      SharedBlock::Link(last, block);
      last = std::move(block);
    }
    held = last;
  }
  EXPECT_FALSE(held.expired());
  first.reset();
  EXPECT_TRUE(held.expired());
}

TEST(IOHandler, AddressesOfBothEndsOutliveTheClose)
{
  for (const IPVersion version : {IPVersion::IPv4, IPVersion::IPv6}) {
    if (version == IPVersion::IPv6 && !IPv6Available()) continue;
    HandlerPair pair = MakePair(version);
    const std::string loopback = version == IPVersion::IPv4 ? "127.0.0.1" : "::1";
    EXPECT_EQ(pair.Server->PeerIP(), loopback);
    EXPECT_EQ(pair.Server->LocalIP(), loopback);
    EXPECT_EQ(pair.Server->PeerPort(), pair.Client->LocalPort());
    EXPECT_EQ(pair.Client->PeerPort(), pair.Server->LocalPort());
    EXPECT_NE(pair.Client->LocalPort(), 0);
    EXPECT_EQ(pair.Server->Version(), version);
    pair.Server->Close();
    EXPECT_EQ(pair.Server->PeerIP(), loopback);
    EXPECT_EQ(pair.Server->PeerPort(), pair.Client->LocalPort());
  }
}

// A transport of queued chunks and captured writes: the three primitives are all a transport
// has to give.
class ChunkHandler : public IOHandler {
 public:
  explicit ChunkHandler(std::deque<std::string> chunks) : Chunks_(std::move(chunks)) {}
  std::string Written;
  int Reads = 0;

 protected:
  WaitResult ReadFromSource(TBytes& chunk, int) override
  {
    ++Reads;
    if (Chunks_.empty()) return WaitResult::PeerClosed;
    chunk = BytesOf(Chunks_.front());
    Chunks_.pop_front();
    return WaitResult::DataReceived;
  }
  void WriteToSource(const uint8_t* data, size_t size) override
  {
    Written.append(data, data + size);
  }
  void CloseSource(bool) override {}

 private:
  std::deque<std::string> Chunks_;
};

TEST(IOHandler, ATransportNeedsOnlyItsThreePrimitives)
{
  ChunkHandler io({"GET / HT", "TP/1.1\r", "\n\r\nab", "cd"});
  EXPECT_EQ(io.ReadLine(), "GET / HTTP/1.1");
  EXPECT_EQ(io.Reads, 3);
  EXPECT_EQ(io.ReadLine(), "");
  TBytes bytes;
  io.ReadBytes(bytes, 4);
  EXPECT_EQ(StringOf(bytes), "abcd");
  EXPECT_EQ(io.WaitForData(0), WaitResult::PeerClosed);
  EXPECT_EQ(io.Reads, 5);
  EXPECT_EQ(io.WaitForData(0), WaitResult::PeerClosed);
  EXPECT_EQ(io.Reads, 5) << "the source is not asked again after its end";
  io.OpenWriteBuffer();
  io.WriteLine("HTTP/1.1 200 OK");
  EXPECT_EQ(io.Written, "");
  io.CloseWriteBuffer();
  EXPECT_EQ(io.Written, "HTTP/1.1 200 OK\r\n");
  EXPECT_FALSE(io.Connected());
  EXPECT_THROW(io.CheckDisconnected(), ConnectionClosedGracefully);
  EXPECT_FALSE(io.Opened());
}

}  // namespace
}  // namespace ferrowire::net
