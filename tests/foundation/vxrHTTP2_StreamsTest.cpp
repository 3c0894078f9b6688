// The DATA send queue of a write framer under flow control: the connection window and each
// stream's own window, streams that wait holding back no other, window changes by SETTINGS,
// overflow, the end of a stream and a dropped stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/foundation/vxrHTTP2_Frame.h"
#include "tests/support/H2Frames.h"

namespace ferrowire {
namespace {

// "stream:length" for each DATA frame, with "!" when it ends the stream.
using Sent = std::vector<std::string>;

struct Sender {
  Sender()
  {
    Writer.OnWriteBytes = [this](void*, const TBytes& bytes) {
      for (const auto& f : testing::H2Frames(bytes)) {
        ASSERT_EQ(f.Type, 0);
        Frames.push_back(std::to_string(f.Stream) + ":" + std::to_string(f.Payload.size()) +
                         ((f.Flags & 1) != 0 ? "!" : ""));
        Bytes.insert(Bytes.end(), f.Payload.begin(), f.Payload.end());
      }
    };
    Queue().OnStreamEnd = [this](int32_t stream) { Ended.push_back(stream); };
  }
  TvxrHTTP2_Write_Data_Frames& Queue() { return Writer.WriteDataFrames(); }
  void Send(int32_t stream, size_t size)
  {
    TvxrHTTP2_Frame_Data& frame = Writer.Frame_Data();
    frame.Clear();
    frame.ClearFlags();
    frame.StreamIdentifier = stream;
    frame.Data.assign(size, 'x');
    frame.EndStream = true;
    frame.WriteBytes();
  }
  Sent Take()
  {
    Sent taken;
    taken.swap(Frames);
    return taken;
  }
  // The error a window change raises, if any.
  std::optional<Th2ErrorResponse> Refusal(const std::function<void()>& change)
  {
    try {
      change();
    } catch (const TvxrHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode, h2erFLOW_CONTROL_ERROR);
      return e.ErrorResponse;
    }
    return std::nullopt;
  }

  // The data of stream aStream read from aBody as the windows allow.
  void SendBody(int32_t stream, std::unique_ptr<rtl::Stream> body)
  {
    TvxrHTTP2_Frame_Data& frame = Writer.Frame_Data();
    frame.Clear();
    frame.ClearFlags();
    frame.StreamIdentifier = stream;
    frame.EndStream = true;
    Queue().AddFrame(frame, std::move(body));
  }

  TvxrHTTP2_Frame Writer{h2frServerWrite};
  Sent Frames;
  TBytes Bytes;  // the payloads of the DATA frames, in order
  std::vector<int32_t> Ended;
};

TEST(HTTP2SendQueueTest, DataNeedsRoomInBothWindows)
{
  Sender s;
  s.Queue().OpenStream(1);
  s.Send(1, 100000);
  EXPECT_EQ(s.Take(), (Sent{"1:16384", "1:16384", "1:16384", "1:16383"}));
  // The connection's update raises the connection's window only.
  s.Writer.SetWriteDataFramesWindowSize(0, 50000);
  EXPECT_EQ(s.Take(), Sent{});
  EXPECT_EQ(s.Queue().GetConnectionWindowSize(), 50000);
  s.Writer.SetWriteDataFramesWindowSize(1, 30000);
  EXPECT_EQ(s.Take(), (Sent{"1:16384", "1:13616"}));
  // The stream's window now waits on the connection's.
  s.Writer.SetWriteDataFramesWindowSize(1, 100000);
  EXPECT_EQ(s.Take(), (Sent{"1:4465!"}));
  EXPECT_EQ(s.Ended, (std::vector<int32_t>{1}));
  EXPECT_FALSE(s.Queue().IsStreamOpen(1)) << "an ended stream sends nothing more";
  EXPECT_FALSE(s.Queue().DoUpdateWindowSize(1, 10));
}

TEST(HTTP2SendQueueTest, AStreamWithoutRoomHoldsBackNoOther)
{
  Sender s;
  s.Writer.SetWriteDataFramesInitialWindowSize(100);
  for (int32_t stream : {1, 3, 5}) {
    s.Queue().OpenStream(stream);
    s.Send(stream, 1000);
  }
  EXPECT_EQ(s.Take(), (Sent{"1:100", "3:100", "5:100"}));
  s.Writer.SetWriteDataFramesWindowSize(3, 50);
  EXPECT_EQ(s.Take(), (Sent{"3:50"}));
  // Streams with room take turns a frame at a time.
  s.Writer.SetWriteDataFramesInitialWindowSize(40000);
  EXPECT_EQ(s.Take(), (Sent{"1:900!", "3:850!", "5:900!"}));
}

TEST(HTTP2SendQueueTest, AStreamKeepsItsWindowWithNothingQueued)
{
  Sender s;
  s.Writer.SetWriteDataFramesWindowSize(0, 200000);
  s.Queue().OpenStream(1);
  s.Writer.SetWriteDataFramesWindowSize(1, 1000);
  s.Send(1, 70000);
  Sent sent = s.Take();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent.back(), "1:999") << "65535 + 1000 octets in all";
  EXPECT_EQ(s.Queue().StreamWindowSize(1), 0);
}

TEST(HTTP2SendQueueTest, ANewInitialSizeShiftsEveryWindow)
{
  Sender s;
  s.Writer.SetWriteDataFramesWindowSize(0, 1000000);
  s.Queue().OpenStream(1);
  s.Queue().OpenStream(3);
  s.Send(1, 70000);
  EXPECT_EQ(s.Take().size(), 4u);
  s.Writer.SetWriteDataFramesInitialWindowSize(1000);
  EXPECT_EQ(s.Queue().StreamWindowSize(1), -64535) << "below zero";
  EXPECT_EQ(s.Queue().StreamWindowSize(3), 1000);
  s.Send(3, 5000);
  EXPECT_EQ(s.Take(), (Sent{"3:1000"}));
  s.Writer.SetWriteDataFramesInitialWindowSize(70000);
  EXPECT_EQ(s.Take(), (Sent{"1:4465!", "3:4000!"}));
}

TEST(HTTP2SendQueueTest, WindowsPast2To31AreRefused)
{
  Sender s;
  s.Queue().OpenStream(1);
  EXPECT_EQ(s.Refusal([&] { s.Writer.SetWriteDataFramesWindowSize(0, 2147483647 - 65535); }),
            std::nullopt);
  EXPECT_EQ(s.Refusal([&] { s.Writer.SetWriteDataFramesWindowSize(0, 1); }), h2errGO_AWAY);
  EXPECT_EQ(s.Refusal([&] { s.Writer.SetWriteDataFramesWindowSize(1, 2147483647); }),
            h2errRST_STREAM);
  s.Writer.SetWriteDataFramesWindowSize(1, 2147483647 - 65535);
  EXPECT_EQ(s.Refusal([&] { s.Writer.SetWriteDataFramesInitialWindowSize(65536); }), h2errGO_AWAY);
}

TEST(HTTP2SendQueueTest, EndsDropsAndEmptyBodies)
{
  Sender s;
  s.Writer.SetWriteDataFramesInitialWindowSize(0);
  s.Queue().OpenStream(1);
  s.Queue().OpenStream(3);
  // An empty body ends its stream whatever the windows.
  s.Send(1, 0);
  s.Send(3, 500);
  EXPECT_EQ(s.Take(), (Sent{"1:0!"}));
  // A dropped stream's data goes, and its window with it.
  s.Queue().CloseStream(3);
  EXPECT_EQ(s.Queue().QueuedSize(), 0);
  s.Writer.SetWriteDataFramesInitialWindowSize(65535);
  EXPECT_EQ(s.Take(), Sent{});
  s.Send(3, 10);
  s.Send(5, 10);
  EXPECT_EQ(s.Take(), Sent{}) << "streams the queue does not know send nothing";
  EXPECT_EQ(s.Ended, (std::vector<int32_t>{1}));
}

// A stream that is neither in memory nor shared, as a file or a pipe is to the queue.
class OtherStream : public rtl::Stream {
 public:
  explicit OtherStream(TBytes bytes) : Bytes_(std::move(bytes)) {}
  size_t Read(void* buffer, size_t count) override
  {
    const size_t n = std::min(count, Bytes_.size() - std::min(At_, Bytes_.size()));
    std::copy_n(Bytes_.begin() + static_cast<ptrdiff_t>(At_), n, static_cast<uint8_t*>(buffer));
    At_ += n;
    return n;
  }
  size_t Write(const void*, size_t) override { return 0; }
  int64_t Seek(int64_t offset, rtl::SeekOrigin origin) override
  {
    const int64_t base = origin == rtl::SeekOrigin::Begin     ? 0
                         : origin == rtl::SeekOrigin::Current ? static_cast<int64_t>(At_)
                                                              : static_cast<int64_t>(Bytes_.size());
    At_ = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(At_);
  }
  void SetSize(int64_t) override {}

 private:
  TBytes Bytes_;
  size_t At_ = 0;
};

// A source that counts the reads asked of it, and may be shorter than the size it claims (a
// file that shrank after it was looked at).
class CountedStream : public OtherStream {
 public:
  CountedStream(TBytes bytes, int64_t claimed, int& reads)
      : OtherStream(std::move(bytes)), Claimed_(claimed), Reads(reads)
  {}
  size_t Read(void* buffer, size_t count) override
  {
    ++Reads;
    return OtherStream::Read(buffer, count);
  }
  size_t ReadPieces(std::span<const std::span<uint8_t>> pieces) override
  {
    ++Reads;
    size_t total = 0;
    for (const std::span<uint8_t> piece : pieces) {
      const size_t n = OtherStream::Read(piece.data(), piece.size());
      total += n;
      if (n < piece.size()) break;
    }
    return total;
  }
  int64_t Size() override { return Claimed_; }

 private:
  int64_t Claimed_;
  int& Reads;  // the queue lets the source go once read
};

// A body in memory, shared (a cached document) or in a memory stream the queue takes over, goes
// out from where it lies, from the stream's position, under the windows; the shared bytes are
// held by reference while queued and let go once sent. A body of any other stream is read as it
// goes. The bytes arrive exactly in every case.
TEST(HTTP2SendQueueTest, BodiesInMemoryGoFromWhereTheyLie)
{
  TBytes content(40000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 251);
  struct Case {
    const char* Name;
    bool Shared;
    bool Memory;
    int64_t From;  // the stream's position when queued
  };
  for (const Case& c :
       {Case{"shared", true, false, 0}, Case{"shared, from 1000", true, false, 1000},
        Case{"memory", false, true, 0}, Case{"memory, from 1000", false, true, 1000},
        Case{"other", false, false, 0}, Case{"other, from 1000", false, false, 1000}}) {
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (direct ? ", handed over" : ", through the frame"));
      Sender s;
      if (direct) {
        // The frame head and the payload handed over apart, as the connection takes them.
        s.Queue().OnWriteData = [&s](std::span<const uint8_t> head,
                                     std::span<const uint8_t> payload) {
          TBytes frame(head.begin(), head.end());
          frame.insert(frame.end(), payload.begin(), payload.end());
          s.Writer.OnWriteBytes(nullptr, frame);
        };
      }
      s.Writer.SetWriteDataFramesInitialWindowSize(20000);
      s.Queue().OpenStream(1);
      auto shared = std::make_shared<const TBytes>(content);
      std::unique_ptr<rtl::Stream> body;
      if (c.Shared) {
        body = std::make_unique<rtl::SharedBytesStream>(shared);
      } else if (c.Memory) {
        body = std::make_unique<rtl::MemoryStream>(content);
      } else {
        body = std::make_unique<OtherStream>(content);
      }
      body->SetPosition(c.From);
      s.SendBody(1, std::move(body));
      const size_t size = content.size() - static_cast<size_t>(c.From);
      EXPECT_EQ(s.Take(), (Sent{"1:16384", "1:3616"}));
      EXPECT_EQ(shared.use_count(), c.Shared ? 2 : 1) << "held by reference while queued";
      EXPECT_EQ(s.Queue().QueuedSize(), static_cast<int64_t>(size - 20000));
      s.Writer.SetWriteDataFramesWindowSize(1, 40000);
      s.Writer.SetWriteDataFramesWindowSize(0, 40000);
      const Sent rest = s.Take();
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(rest.back(), "1:" + std::to_string((size - 20000) % 16384) + "!");
      EXPECT_EQ(shared.use_count(), 1) << "let go once sent";
      EXPECT_TRUE(s.Bytes == TBytes(content.begin() + c.From, content.end()));
    }
  }
}

// A body read from a source goes in frames of 16384 octets, several of them in one read, as
// far as the windows go; a source that ends early ends the data there, with END_STREAM.
TEST(HTTP2SendQueueTest, BodiesFromASourceAreReadSeveralFramesAtOnce)
{
  constexpr int64_t kFrame = HTTP2MaxFramePayload;
  struct Case {
    const char* Name;
    size_t Size;      // octets the source has
    int64_t Claimed;  // octets it says it has
    int64_t Window;   // both windows, before the rest is opened
    Sent First;       // the frames the first window lets go
    int MostReads;    // reads of the source, all told
  };
  const Case cases[] = {
      {"1 MiB", 1 << 20, 1 << 20, 1 << 30, {}, (1 << 20) / (4 * kFrame)},
      {"a window of 20000", 40000, 40000, 20000, {"1:16384", "1:3616"}, 2},
      {"shorter than said", 40000, 100000, 1 << 30, {"1:16384", "1:16384", "1:7232!"}, 1},
      {"empty, said 70000", 0, 70000, 1 << 30, {"1:0!"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes content(c.Size);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + i / 509);
    Sender s;
    s.Writer.SetWriteDataFramesInitialWindowSize(static_cast<uint32_t>(c.Window));
    if (c.Window > 65535) {
      s.Writer.SetWriteDataFramesWindowSize(0, static_cast<int32_t>(c.Window - 65535));
    }
    s.Queue().OpenStream(1);
    int reads = 0;
    s.SendBody(1, std::make_unique<CountedStream>(content, c.Claimed, reads));
    Sent frames = s.Take();
    if (!c.First.empty()) {
      EXPECT_EQ(frames, c.First);
    }
    if (s.Queue().HasFrames()) {
      s.Writer.SetWriteDataFramesWindowSize(1, 1 << 20);
      s.Writer.SetWriteDataFramesWindowSize(0, 1 << 20);
      const Sent rest = s.Take();
      frames.insert(frames.end(), rest.begin(), rest.end());
    }
    EXPECT_FALSE(s.Queue().HasFrames());
    EXPECT_EQ(s.Ended, (std::vector<int32_t>{1}));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().back(), '!');
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_NE(frames[i].back(), '!') << i;
      if (c.Window >= (1 << 20)) {
        EXPECT_EQ(frames[i], "1:16384") << i;
      }
    }
    EXPECT_TRUE(s.Bytes == content);
    EXPECT_LE(reads, c.MostReads);
  }
}

}  // namespace
}  // namespace ferrowire
