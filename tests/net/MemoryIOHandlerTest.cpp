// The in-memory transport: chunks arrive one per wait, the peer's end and this side's close
// end the waits, and every write is captured (a flushed write buffer in one write call).

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/net/MemoryIOHandler.h"
#include "platform/net/NetErrors.h"

namespace ferrowire::net {
namespace {

TEST(MemoryIOHandler, ChunksArriveOnePerWaitThenThePeersEnd)
{
  MemoryIOHandler io;
  EXPECT_EQ(io.WaitForData(0), IOHandler::WaitResult::TimedOut);
  io.Feed("ab");
  io.FeedInChunks(TBytes{'c', 'd', 'e'}, 2);
  io.FeedEnd();
  EXPECT_EQ(io.PendingChunks(), 3u);
  EXPECT_EQ(io.WaitForData(0), IOHandler::WaitResult::DataReceived);
  EXPECT_EQ(io.InputSize(), 2u);
  EXPECT_EQ(io.WaitForData(0), IOHandler::WaitResult::DataReceived);
  EXPECT_EQ(io.InputSize(), 4u);
  io.DeliverAll();
  EXPECT_EQ(io.ExtractInput(), (TBytes{'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(io.WaitForData(0), IOHandler::WaitResult::PeerClosed);
}

TEST(MemoryIOHandler, AWaitEndsWhenAChunkIsFedOrTheHandlerCloses)
{
  MemoryIOHandler io;
  std::thread feeder([&] { io.Feed("x"); });
  EXPECT_EQ(io.WaitForData(IOHandler::NoLimit), IOHandler::WaitResult::DataReceived);
  feeder.join();
  std::thread closer([&] { io.Close(); });
  EXPECT_EQ(io.WaitForData(IOHandler::NoLimit), IOHandler::WaitResult::Closed);
  closer.join();
  EXPECT_TRUE(io.ClosedHere());
  EXPECT_FALSE(io.ClosedAbortively());
}

TEST(MemoryIOHandler, WritesAreCapturedAndCanFail)
{
  MemoryIOHandler io;
  io.OpenWriteBuffer();
  io.Write("he");
  io.Write("llo");
  EXPECT_EQ(io.WriteCalls(), 0u);
  io.CloseWriteBuffer();
  io.WriteLine("x");
  EXPECT_EQ(io.WriteCalls(), 2u);
  EXPECT_EQ(io.TakeWritten(), (TBytes{'h', 'e', 'l', 'l', 'o', 'x', '\r', '\n'}));
  EXPECT_EQ(io.WrittenSize(), 0u);
  io.FailWrites(true);
  EXPECT_THROW(io.Write("y"), SocketError);
  io.AbortiveClose();
  EXPECT_TRUE(io.ClosedAbortively());
}

// Reads and writes count together; from the chosen call on the connection stays broken.
TEST(MemoryIOHandler, BreaksAtTheChosenIOCallAndStaysBroken)
{
  MemoryIOHandler io;
  io.Feed("ab");
  io.Feed("cd");
  io.FailAt(3);
  EXPECT_EQ(io.WaitForData(0), IOHandler::WaitResult::DataReceived);
  io.Write("x");
  try {
    io.WaitForData(0);
    ADD_FAILURE() << "the third call read";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.ErrorCode, ECONNRESET);
  }
  try {
    io.Write("y");
    ADD_FAILURE() << "the fourth call wrote";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.ErrorCode, EPIPE);
  }
  EXPECT_EQ(io.IOCalls(), 4u);
  EXPECT_EQ(io.Written(), (TBytes{'x'}));
  EXPECT_EQ(io.ExtractInput(), (TBytes{'a', 'b'}));
  // After this side's close nothing counts and nothing fails as broken.
  io.Close();
  EXPECT_EQ(io.WaitForData(0), IOHandler::WaitResult::Closed);
  EXPECT_THROW(io.Write("z"), ClosedSocket);
  EXPECT_EQ(io.IOCalls(), 4u);
}

}  // namespace
}  // namespace ferrowire::net
