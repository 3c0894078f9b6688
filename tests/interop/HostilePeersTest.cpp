// The WebSocket and HTTP server against hostile peers on raw sockets (tests/interop/
// hostile_peer.py): clients that stop reading beside a relay, silent fragmented senders past the
// input budget, slow openers, and opening requests that are wrong.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERROWIRE_LIVE_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FERROWIRE_LIVE_HEAP 1
#endif
#endif
#if FERROWIRE_LIVE_HEAP
// The sanitizer runtime's count of the bytes its allocator has handed out and not taken back.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "platform/rtl/Threads.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/interop/HostilePeerSupport.h"
#include "tests/support/MainThreadFixture.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire::testing {
namespace {

// A server that relays each text to every other client, as a signalling server does.
struct RelayServer : LoopbackServer {
  RelayServer()
  {
    Server->OnMessage = [this](TvxrWSConnection* c, const std::string& text) {
      Server->Broadcast(text, {}, {}, c->GetGuid());
    };
  }
  // Serves TLS only, with the test certificate, on the one binding.
  void UseTLS()
  {
    Server->SSLOptions.CertFile = TLSCertificates::Get().Chain();
    Server->SSLOptions.KeyFile = TLSCertificates::Get().Key();
    Server->SSLOptions.Port = 0;
    Server->SetSSL(true);
  }
};

// Plain and over TLS: the texts the stalled client does not read only queue, so the relay's
// writer goes on at once for the readers and the stalled client is dropped by its queue's bound.
// On the completion-port engine also with one work-op thread for all: the sender's step, which
// finds more bytes on its socket all the time, must let the readers' queues drain meanwhile.
// The readers are waited for as long as the relay moves (a loaded machine relays slowly over
// TLS); the run's own bound is only a net.
TEST(HostilePeers, NonReaderIsDroppedAndTheReadersKeepEveryText)
{
  const bool engine = EngineUnderTest() == iohIOCP;
  for (const auto& [tls, workOpThreads] :
       engine ? std::vector<std::pair<bool, int>>{{false, 0}, {true, 0}, {false, 1}, {true, 1}}
              : std::vector<std::pair<bool, int>>{{false, 0}, {true, 0}}) {
    SCOPED_TRACE(std::string(tls ? "TLS" : "plain") +
                 (workOpThreads == 1 ? ", one work-op thread" : ""));
    RelayServer s;
    s.Server->Options.MaxWriteQueueSize = 1 << 20;
    // The queue's bound, not the stall time, is what drops the stalled client here, however
    // slowly a loaded machine relays.
    s.Server->Options.WriteTimeOut = 600000;
    if (workOpThreads > 0) s.Server->IOHandlerOptions.IOCP.WorkOpThreads = workOpThreads;
    if (tls) s.UseTLS();
    s.Start();
    const std::vector<std::string> out =
        RunHostilePeer(s.Port, {"nonreader", "2", "1", "48", "262144"}, tls, 600000);
    const std::vector<std::string> lines = s.Log.Lines();
    EXPECT_EQ(CountLines(out, "READER 0 48 ok"), 1u)
        << ::testing::PrintToString(out) << ::testing::PrintToString(lines);
    EXPECT_EQ(CountLines(out, "READER 1 48 ok"), 1u)
        << ::testing::PrintToString(out) << ::testing::PrintToString(lines);
    EXPECT_EQ(CountLines(out, "STALLED 0 dropped"), 1u) << ::testing::PrintToString(out);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find(net::texts::WriteQueueFull) != std::string::npos;
    })) << ::testing::PrintToString(lines);
  }
}

// Eight silent senders of 900 kB each against a budget of 4 MB, over RFC 6455 (a fragmented
// message) and Hixie-76 (a text frame that never ends): the ones past it are closed (with 1009
// where the protocol has close codes), the others wait; once all are gone the budget is free
// again.
TEST(HostilePeers, SilentSendersPastTheBudgetAreClosed)
{
  const struct {
    const char* Kind;
    const char* Closed;
  } cases[] = {{"rfc6455", "CLOSE 1009"}, {"hixie76", "CLOSE -1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Kind);
    LoopbackServer s;
    s.Server->Options.MaxMessageSize = 1 << 20;
    s.Server->Options.MaxBufferedInput = 4 << 20;
    s.Server->Options.CleanDisconnect = true;
    s.Start();
    const std::vector<std::string> out =
        RunHostilePeer(s.Port, {"fragments", "8", "900000", c.Kind});
    EXPECT_GE(CountLines(out, c.Closed), 2u) << ::testing::PrintToString(out);
    EXPECT_GE(CountLines(out, "SILENT"), 1u) << ::testing::PrintToString(out);
    EXPECT_EQ(CountLines(out, c.Closed) + CountLines(out, "SILENT"), 8u);
    EXPECT_TRUE(s.Log.Has(std::string("error ") + texts::InputBudgetExceeded));
    EXPECT_TRUE(WaitFor([&] { return s.Server->BufferedInput() == 0; }));
  }
}

// Header-only announcements hold no budget, so a small text always passes.
TEST(HostilePeers, HeaderOnlyHoldersLeaveRoomForASmallText)
{
  RelayServer s;
  s.Server->Options.MaxMessageSize = 4 << 20;
  s.Server->Options.MaxBufferedInput = 3 << 20;
  s.Start();
  const std::vector<std::string> out = RunHostilePeer(s.Port, {"holders", "16", "0", "0", "1000"});
  EXPECT_EQ(CountLines(out, "SMALL ok"), 1u) << ::testing::PrintToString(out);
  EXPECT_EQ(CountLines(out, "LARGE ok"), 1u) << ::testing::PrintToString(out);
  EXPECT_EQ(CountLines(out, "HEADERS open 16"), 1u) << ::testing::PrintToString(out);
}

// Three unfinished texts fill most of the budget; then a small text and a larger one come. The
// larger one is relayed whole: the holder of the most (the oldest among equals) is closed with
// 1009 to make the room, the other holders stay, the small text passes, and once every client
// is gone the budget is whole again.
TEST(HostilePeers, NewcomerPastTheBudgetShedsTheLargestHolder)
{
  const struct {
    const char* Name;
    const char* Sizes;
    std::vector<int> Codes;  // of the holders, in the order they came
  } cases[] = {
      {"equal", "1000000", {1009, 0, 0}},
      {"largest", "800000,1200000,1000000", {0, 1009, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RelayServer s;
    s.Server->Options.MaxMessageSize = 4 << 20;
    s.Server->Options.MaxBufferedInput = 3 << 20;
    s.Start();
    const std::vector<std::string> out =
        RunHostilePeer(s.Port, {"holders", "0", "3", c.Sizes, "400000"});
    EXPECT_EQ(CountLines(out, "SMALL ok"), 1u) << ::testing::PrintToString(out);
    EXPECT_EQ(CountLines(out, "LARGE ok"), 1u) << ::testing::PrintToString(out);
    std::vector<int> codes;
    for (const std::string& line : out) {
      if (line.rfind("PARTIAL ", 0) == 0) codes.push_back(std::stoi(line.substr(8)));
    }
    EXPECT_EQ(codes, c.Codes) << ::testing::PrintToString(out);
    EXPECT_TRUE(s.Log.Has(std::string("error ") + texts::InputBudgetExceeded));
    EXPECT_TRUE(WaitFor([&] { return s.Server->BufferedInput() == 0; }));
  }
}

// Every client sends at once: each reader's queue holds far more than its bound for a moment,
// and every reader is kept since it keeps reading.
TEST(HostilePeers, BurstToReadersKeepsEveryReader)
{
  RelayServer s;
  s.Server->Options.MaxWriteQueueSize = 2 << 20;
  s.Start();
  const std::vector<std::string> out = RunHostilePeer(s.Port, {"burst", "20", "524288"});
  EXPECT_EQ(CountLines(out, "KEPT 20"), 1u) << ::testing::PrintToString(out);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(CountLines(out, "GOT " + std::to_string(i) + " 19"), 1u) << i;
  }
}

// A client that floods pings and reads nothing, beside a relay: it is answered only as fast as
// it reads (a pong waits in its queue, and a newer ping's answer takes the place of one not yet
// written), so its thread never waits for it with the connection's lock held, the relay goes on
// for the readers and the flooder is dropped by its queue's bound. The write time-out is longer
// than the readers wait: a relay held up until the flooder's stall drops it shows as texts that
// do not come.
TEST(HostilePeers, PingFlooderDoesNotHoldUpTheRelay)
{
  RelayServer s;
  s.Server->Options.MaxWriteQueueSize = 256 << 10;
  s.Server->Options.WriteTimeOut = 60000;
  std::mutex mutex;
  std::string flooder;
  std::atomic<int> relayed{0};
  const auto logConnect = s.Server->OnConnect;
  s.Server->OnConnect = [&, logConnect](TvxrWSConnection* c) {
    if (c->GetURL() == "/flood") {
      std::lock_guard lock(mutex);
      flooder = c->GetGuid();
    }
    logConnect(c);
  };
  s.Server->OnMessage = [&](TvxrWSConnection* c, const std::string& text) {
    ++relayed;
    s.Server->Broadcast(text, {}, {}, c->GetGuid());
  };
  s.Start();
  // The most the flooder's queue held before the first text was relayed to it: pongs alone.
  std::atomic<bool> stop{false};
  size_t pongs = 0;
  std::thread sampler([&] {
    std::shared_ptr<net::IOHandler> queue;
    while (!stop) {
      if (!queue) {
        std::lock_guard lock(mutex);
        if (const auto c = flooder.empty() ? nullptr : s.Server->GetConnectionByGuid(flooder)) {
          queue = c->GetTCPConnection();
        }
      }
      if (queue) {
        const size_t queued = queue->QueuedBytes();
        if (relayed == 0) pongs = std::max(pongs, queued);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::vector<std::string> out =
      RunHostilePeer(s.Port, {"pingflood", "2", "40000", "48", "262144"});
  stop = true;
  sampler.join();
  EXPECT_EQ(CountLines(out, "READER 0 48 ok"), 1u) << ::testing::PrintToString(out);
  EXPECT_EQ(CountLines(out, "READER 1 48 ok"), 1u) << ::testing::PrintToString(out);
  EXPECT_EQ(CountLines(out, "FLOODER dropped"), 1u) << ::testing::PrintToString(out);
  const std::vector<std::string> lines = s.Log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(net::texts::WriteQueueFull) != std::string::npos;
  })) << ::testing::PrintToString(lines);
  // One pong of 125 bytes with its two header bytes, at most.
  EXPECT_LE(pongs, 127u);
}

// The frame of a text compressed as a client that negotiated permessage-deflate sends it.
TBytes CompressedTextFrame(const std::string& text)
{
  TvxrWSExtensions client;
  client.SetMode(appClient);
  client.PerMessage_Deflate().Enabled = true;
  client.DecodeExtensions("permessage-deflate");
  rtl::MemoryStream stream(TBytes(text.begin(), text.end()));
  client.WriteStream(stream);
  return EncodeFrame(1, stream.Bytes(), true, true, CompressedFrameBit);
}

constexpr char DeflateOffer[] = "Sec-WebSocket-Extensions: permessage-deflate\r\n";

// A compressed text far below MaxMessageSize (1 MiB) that inflates to 60 MiB: its sender is
// closed with 1009 and nothing of it is delivered.
TEST(HostilePeers, TextInflatedPastTheMessageSizeIsRefused1009)
{
  LoopbackServer s;
  s.Server->GetExtensions().PerMessage_Deflate().Enabled = true;
  s.Server->Options.MaxMessageSize = 1 << 20;
  s.Server->Options.CleanDisconnect = true;
  std::atomic<int> delivered{0};
  s.Server->OnMessage = [&](TvxrWSConnection*, const std::string&) { ++delivered; };
  s.Start();
  const TBytes bomb = CompressedTextFrame(std::string(60 << 20, 'a'));
  ASSERT_LT(bomb.size(), 1u << 20);
  WSPeer sender(s.Port, "/", DeflateOffer);
  ASSERT_TRUE(sender.Upgraded);
  sender.Client.Send(bomb);
  std::vector<WSFrame> taken;
  ASSERT_TRUE(sender.ReadUntilFrame([](const WSFrame& f) { return f.OpCode == 8; }, taken));
  EXPECT_EQ(CloseCodeOf(taken.back()), 1009);
  EXPECT_TRUE(
      s.Log.Wait(std::string("error ") + rtl::Format(texts::DecompressedMessageTooBig, 1LL << 20)));
  EXPECT_EQ(delivered, 0);
}

class HostilePeersOnTheMainThread : public MainThreadTest {};

// A received message holds its share of the input budget until its event is delivered: with
// delivery left to the main thread, which is busy meanwhile, four compressed texts of 1 MB
// inflated hold 4 MB of a budget of 4 MiB, a fifth is refused with 1009, and once the main
// thread has delivered the four the budget is free again.
TEST_F(HostilePeersOnTheMainThread, InflatedTextsHoldTheBudgetUntilDelivered)
{
  constexpr int64_t Size = 1000000;
  LoopbackServer s;
  s.Server->SetNotifyEvents(neAsynchronous);
  s.Server->GetExtensions().PerMessage_Deflate().Enabled = true;
  s.Server->Options.MaxMessageSize = 2 << 20;
  s.Server->Options.MaxBufferedInput = 4 << 20;
  s.Server->Options.CleanDisconnect = true;
  int delivered = 0;  // on the main thread
  s.Server->OnMessage = [&](TvxrWSConnection*, const std::string& text) {
    if (static_cast<int64_t>(text.size()) == Size) ++delivered;
  };
  s.Start();
  const TBytes frame = CompressedTextFrame(std::string(Size, 'a'));
  std::vector<std::unique_ptr<WSPeer>> senders;
  for (int i = 1; i <= 4; ++i) {
    senders.push_back(std::make_unique<WSPeer>(s.Port, "/", DeflateOffer));
    ASSERT_TRUE(senders.back()->Upgraded);
    senders.back()->Client.Send(frame);
    EXPECT_TRUE(WaitFor([&] { return s.Server->BufferedInput() == i * Size; }))
        << i << ": " << s.Server->BufferedInput();
  }
  WSPeer fifth(s.Port, "/", DeflateOffer);
  ASSERT_TRUE(fifth.Upgraded);
  fifth.Client.Send(frame);
  std::vector<WSFrame> taken;
  ASSERT_TRUE(fifth.ReadUntilFrame([](const WSFrame& f) { return f.OpCode == 8; }, taken));
  EXPECT_EQ(CloseCodeOf(taken.back()), 1009);
  EXPECT_EQ(delivered, 0);

  EXPECT_TRUE(PumpUntil([&] { return delivered == 4; }, 10000)) << delivered;
  EXPECT_TRUE(WaitFor([&] { return s.Server->BufferedInput() == 0; })) << s.Server->BufferedInput();
  EXPECT_TRUE(
      PumpUntil([&] { return s.Log.Has(std::string("error ") + texts::InflationRefused); }));
}

// The most the process's allocator held at once (live blocks, not what it keeps for reuse) above
// what it held when the peak began, sampled every millisecond; -1 without a sanitizer's
// allocator to ask. Under a sanitizer this stands for resident memory, which its quarantine of
// freed blocks would inflate.
class HeapPeak {
 public:
  HeapPeak()
  {
#if FERROWIRE_LIVE_HEAP
    Base_ = __sanitizer_get_current_allocated_bytes();
    Peak_ = Base_;
    Sampler_ = std::thread([this] {
      while (!Stop_) {
        Peak_ = std::max(Peak_.load(), __sanitizer_get_current_allocated_bytes());
        ++Samples_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
#endif
  }
  ~HeapPeak()
  {
    Growth();
  }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // The samples taken so far (none without a sampler).
  uint64_t Samples() const
  {
    return Samples_;
  }

  int64_t Growth()
  {
    if (!Sampler_.joinable()) return Base_ == 0 ? -1 : static_cast<int64_t>(Peak_ - Base_);
    Stop_ = true;
    Sampler_.join();
    return static_cast<int64_t>(Peak_ - Base_);
  }

 private:
  size_t Base_ = 0;
  std::atomic<size_t> Peak_{0};
  std::atomic<bool> Stop_{false};
  std::atomic<uint64_t> Samples_{0};
  std::thread Sampler_;
};

// Texts compressed small that inflate to 12 MB each, on two connections at once: while both
// handlers run, the server's heap holds each text once, as the input budget counts it (made
// once at its length, and handed to the handlers without a copy), not copies besides, and the
// budget gives all of it back.
TEST(HostilePeers, InflatedTextsAreHeldOnceAsTheBudgetCountsThem)
{
  constexpr int Clients = 2;
  constexpr int64_t Size = 12000000;
  LoopbackServer s;
  s.Server->GetExtensions().PerMessage_Deflate().Enabled = true;
  s.Server->Options.MaxMessageSize = 16 << 20;
  s.Server->Options.MaxBufferedInput = 64 << 20;
  std::atomic<int> inside{0};
  std::atomic<int> delivered{0};
  std::atomic<HeapPeak*> heap{nullptr};
  s.Server->OnMessage = [&](TvxrWSConnection*, const std::string& text) {
    ++inside;
    // Each handler stays until both run and the heap has been looked at meanwhile (the waits'
    // bounds are only a net: a single work-op thread runs the handlers in turn).
    WaitFor([&] { return inside == Clients; });
#if FERROWIRE_LIVE_HEAP
    const uint64_t seen = heap.load()->Samples();
    WaitFor([&] { return heap.load()->Samples() >= seen + 2; });
#endif
    if (static_cast<int64_t>(text.size()) == Size) ++delivered;
  };
  s.Start();
  const TBytes frame = CompressedTextFrame(std::string(Size, 'a'));
  std::vector<std::unique_ptr<WSPeer>> senders;
  for (int i = 0; i < Clients; ++i) {
    senders.push_back(std::make_unique<WSPeer>(s.Port, "/", DeflateOffer));
    ASSERT_TRUE(senders.back()->Upgraded);
  }
  HeapPeak peak;
  heap = &peak;
  for (const auto& sender : senders) sender->Client.Send(frame);
  ASSERT_TRUE(WaitFor([&] { return delivered == Clients; }, 60000)) << delivered;
  const int64_t growth = peak.Growth();
  if (growth >= 0) {
    // Besides the texts: the connections' buffers, the compressed frames and the inflater's.
    constexpr int64_t Besides = 6 << 20;
    EXPECT_LE(growth, s.Server->BufferedInputPeak() + Besides)
        << "budget peak " << s.Server->BufferedInputPeak();
    EXPECT_GE(s.Server->BufferedInputPeak(), Clients * Size);
  }
  EXPECT_TRUE(WaitFor([&] { return s.Server->BufferedInput() == 0; }));
}

// A newcomer whose text fits only once a larger holder, shed for it, has given its share back
// waits for that share, whether its text grows as it comes or as it inflates: the budget never
// holds more than its limit and one read. The holder (a silent sender of an unfinished text) is
// closed with 1009, the newcomer's text arrives whole, and the budget is whole again.
TEST(HostilePeers, NewcomerWaitsForTheRoomItSheds)
{
  constexpr int64_t Limit = 16 << 20;
  constexpr int64_t Held = 10000000;  // the holder's unfinished text
  constexpr int64_t Size = 8000000;   // the newcomer's text
  constexpr int64_t OneRead = 64 << 10;
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "inflated" : "plain");
    LoopbackServer s;
    s.Server->GetExtensions().PerMessage_Deflate().Enabled = true;
    s.Server->Options.MaxMessageSize = 16 << 20;
    s.Server->Options.MaxBufferedInput = Limit;
    // The room is waited for a twentieth of the shortest time-out: here as long as a loaded
    // machine needs to run the holder's end.
    s.Server->Options.MessageTimeOut = 600000;
    s.Server->Options.WriteTimeOut = 600000;
    s.Server->Options.HandshakeTimeOut = 600000;
    std::atomic<int> delivered{0};
    s.Server->OnMessage = [&](TvxrWSConnection*, const std::string& text) {
      if (static_cast<int64_t>(text.size()) == Size) ++delivered;
    };
    s.Start();
    WSPeer holder(s.Port);
    ASSERT_TRUE(holder.Upgraded);
    TBytes unfinished = EncodeFrame(1, std::string(Held + 1000, 'h'));
    unfinished.resize(unfinished.size() - 1000);
    holder.Client.Send(unfinished);
    ASSERT_TRUE(WaitFor([&] { return s.Server->BufferedInput() >= Held; }, 60000));
    WSPeer newcomer(s.Port, "/", compressed ? DeflateOffer : "");
    ASSERT_TRUE(newcomer.Upgraded);
    newcomer.Client.Send(compressed ? CompressedTextFrame(std::string(Size, 'n'))
                                    : EncodeFrame(1, std::string(Size, 'n')));
    ASSERT_TRUE(WaitFor([&] { return delivered == 1; }, 60000));
    EXPECT_LE(s.Server->BufferedInputPeak(), Limit + OneRead);
    EXPECT_TRUE(holder.ReadToClose(60000));
    EXPECT_TRUE(s.Log.Has(std::string("error ") + texts::InputBudgetExceeded));
    EXPECT_TRUE(WaitFor([&] { return s.Server->BufferedInput() == 0; }));
  }
}

// One large text relayed to many clients that read nothing, plain and over TLS: their queues
// hold it once (the one frame the relay encoded; a TLS client's ciphertext is made as its
// socket takes it), so the server grows by a few times the text whatever the count of clients,
// where a copy per client would hold many times more (up to the bound of all queues); a reader
// among them gets the text whole. The growth is the allocator's under a sanitizer, else the
// resident memory's. The peer waits as long as the text moves; the run's own bound is a net.
TEST(HostilePeers, LargeTextToManyNonReadersIsHeldOnce)
{
  constexpr int Stalled = 64;
  constexpr int64_t Size = 16 << 20;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    RelayServer s;
    if (tls) s.UseTLS();
    s.Start();
    HeapPeak heap;
    const std::vector<std::string> out = RunHostilePeer(
        s.Port,
        {"bigcast", std::to_string(Stalled), std::to_string(Size), std::to_string(getpid())}, tls,
        600000);
    int64_t growth = heap.Growth();
    EXPECT_EQ(CountLines(out, "READER ok"), 1u) << ::testing::PrintToString(out);
    for (const std::string& line : out) {
      if (growth < 0 && line.rfind("GROWTH ", 0) == 0) growth = std::stoll(line.substr(7)) * 1024;
    }
    ASSERT_GE(growth, 0) << ::testing::PrintToString(out);
    EXPECT_LT(growth, 8 * Size) << ::testing::PrintToString(out);
  }
}

// A text that ends in a lone F4 is refused with 1007 and never relayed, cut or whole.
TEST(HostilePeers, TextEndingInALoneF4IsRefusedNotRelayed)
{
  RelayServer s;
  s.Start();
  const std::vector<std::string> out = RunHostilePeer(s.Port, {"badutf8"});
  EXPECT_EQ(CountLines(out, "SENDER CLOSE 1007"), 1u) << ::testing::PrintToString(out);
  EXPECT_EQ(CountLines(out, "READER ok"), 1u) << ::testing::PrintToString(out);
}

TEST(HostilePeers, SlowOpenerGets408AtTheHandshakeTimeOut)
{
  LoopbackServer s;
  s.Server->Options.HandshakeTimeOut = 1000;
  s.Start();
  const std::vector<std::string> out = RunHostilePeer(s.Port, {"slowopen"});
  EXPECT_EQ(CountLines(out, "STATUS 408"), 1u);
  EXPECT_EQ(CountLines(out, "CLOSED"), 1u);
  EXPECT_FALSE(s.Log.Has("connect "));
}

// The handshake time-out is for a peer slow to send its request, not for a server slow to
// read it: a request that came whole is answered however late a busy server gets to it. On the
// engine (one work-op thread, held by a handler) the connection's bytes wait their turn past
// the time-out; they came before it.
TEST(HostilePeers, WholeRequestMetAfterTheHandshakeTimeOutIsServed)
{
  constexpr int TimeOut = 2000;
  LoopbackServer s;
  s.Server->Options.HandshakeTimeOut = TimeOut;
  s.Server->IOHandlerOptions.IOCP.IOCPThreads = 1;
  s.Server->IOHandlerOptions.IOCP.WorkOpThreads = 1;
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  s.Server->OnCommandGet = [&](net::TcpServerContext*, net::HttpRequest& request,
                               net::HttpResponse& response) {
    if (request.Document == "/hold") {
      std::unique_lock guard(lock);
      holding = true;
      changed.notify_all();
      changed.wait_for(guard, std::chrono::seconds(30), [&] { return released; });
    }
    response.ContentText = "whole";
  };
  s.Start();
  // The server's time-out starts after the connect and has run out once it is met.
  const auto connecting = std::chrono::steady_clock::now();
  RawClient late(s.Port);
  ASSERT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 1; }));
  const auto out = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut + 300);
  RawClient holder(s.Port);
  holder.Send(std::string_view("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return holding; }));
  }
  late.Send(std::string_view("GET /late HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  // A machine so loaded that the request went only after the time-out is rightly refused.
  const bool inTime =
      std::chrono::steady_clock::now() < connecting + std::chrono::milliseconds(TimeOut);
  // Past the time-out before the engine's only thread is free again.
  std::this_thread::sleep_until(out);
  {
    std::lock_guard guard(lock);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(late.ReadToClose());
  if (inTime) EXPECT_EQ(late.Received.rfind("HTTP/1.1 200 ", 0), 0u) << late.Received;
  ASSERT_TRUE(holder.ReadToClose());
  EXPECT_EQ(holder.Received.rfind("HTTP/1.1 200 ", 0), 0u) << holder.Received;
}

// A message begun and left unfinished: closed once no byte came for it within the time-out.
TEST(HostilePeers, UnfinishedMessageIsClosedAtTheMessageTimeOut)
{
  LoopbackServer s;
  s.Server->Options.MessageTimeOut = 500;
  s.Start();
  const std::vector<std::string> out = RunHostilePeer(s.Port, {"fragments", "1", "1000"});
  EXPECT_EQ(CountLines(out, "CLOSE 1008"), 1u);
  EXPECT_TRUE(s.Log.Wait(std::string("error ") + texts::MessageTimedOut));
}

// Past MaxConnections a newcomer hears 503 before it is closed.
TEST(HostilePeers, NewcomerPastMaxConnectionsGets503)
{
  LoopbackServer s;
  s.Server->SetMaxConnections(3);
  s.Start();
  const std::vector<std::string> out = RunHostilePeer(s.Port, {"hogs", "3", "3"});
  EXPECT_EQ(CountLines(out, "HOGS 3"), 1u);
  EXPECT_EQ(CountLines(out, "STATUS 503"), 1u);
}

// Plain HTTP/1.x on one connection with keep-alive on: every request that came whole is
// answered in order (the next one on the connection, several in one write, one sent byte by
// byte, one after an empty line); a request without Host (HTTP/1.1), with two, with chunked
// given twice, with both Transfer-Encoding and Content-Length, with a transfer coding in
// HTTP/1.0, with a chunk size after a blank or a bare CR in a chunk extension or a trailer line
// is refused with 400, one with a coding before chunked with 501, and the connection closed;
// an absolute-form target names the host.
TEST(HostilePeers, HttpRequestsOnOneConnection)
{
  LoopbackServer s;
  s.Server->SetKeepAlive(true);
  s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest& request,
                              net::HttpResponse& response) {
    response.ContentText = request.Document + "@" + request.Host;
  };
  s.Start();
  const struct {
    const char* Name;
    std::vector<std::string> Replies;
  } cases[] = {
      {"keepalive", {"REPLY 200 /first@127.0.0.1", "REPLY 200 /second@127.0.0.1"}},
      {"pipeline", {"REPLY 200 /a@127.0.0.1", "REPLY 200 /b@127.0.0.1", "REPLY 200 /c@127.0.0.1"}},
      {"bytewise", {"REPLY 200 /bytes@127.0.0.1"}},
      {"nohost", {"REPLY 400 "}},
      {"twohosts", {"REPLY 400 "}},
      {"http10", {"REPLY 200 /old@"}},
      {"absolute", {"REPLY 200 /abs@target.example:81"}},
      {"doublechunked", {"REPLY 400 "}},
      {"identitychunked", {"REPLY 501 "}},
      // Answered at once: the announced body never comes.
      {"tecl", {"REPLY 400 "}},
      // Not kept, whatever it asks for: the request behind it is not read.
      {"http10chunked", {"REPLY 400 "}},
      {"chunkblank", {"REPLY 400 "}},
      {"chunkextcr", {"REPLY 400 "}},
      {"trailercr", {"REPLY 400 "}},
      {"emptyline", {"REPLY 200 /empty@127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> out = RunHostilePeer(s.Port, {"http", c.Name});
    std::vector<std::string> replies;
    for (const std::string& line : out) {
      // A refusal's body is the server's own page: only its status is compared.
      if (line.rfind("REPLY 400 ", 0) == 0 || line.rfind("REPLY 501 ", 0) == 0) {
        replies.push_back(line.substr(0, 10));
      } else if (line.rfind("REPLY ", 0) == 0) {
        replies.push_back(line);
      }
    }
    EXPECT_EQ(replies, c.Replies);
    EXPECT_EQ(CountLines(out, "CLOSED"), 1u);
  }
}

// The descriptors the process has open.
size_t OpenDescriptors()
{
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A request body trickled a byte at a time is cut (408, or the connection ended) about a body
// time-out (MessageTimeOut) after it began, with its length announced or chunked; a
// long-polling post, whose body comes with the request, at the handshake's time-out. The
// connection's descriptor comes back.
TEST(HostilePeers, TrickledBodyIsCutAndItsDescriptorComesBack)
{
  LoopbackServer s;
  s.Server->Options.MessageTimeOut = 1000;
  s.Server->Options.HandshakeTimeOut = 1000;
  s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest&,
                              net::HttpResponse& response) { response.ContentText = "whole"; };
  s.Start();
  // The engine makes its threads and descriptors with its first connection.
  RawClient first(s.Port);
  first.Send(std::string_view("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(first.ReadToClose());
  ASSERT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 0; }));
  const size_t before = OpenDescriptors();
  for (const char* kind : {"length", "chunked", "xhr"}) {
    SCOPED_TRACE(kind);
    const std::vector<std::string> out = RunHostilePeer(s.Port, {"trickle", kind, "200"});
    EXPECT_EQ(CountLines(out, "CLOSED"), 1u) << ::testing::PrintToString(out);
    EXPECT_EQ(CountLines(out, "STATUS 408") + CountLines(out, "STATUS 0"), 1u)
        << ::testing::PrintToString(out);
    EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= before; })) << OpenDescriptors();
  }
}

// Many large posts at once against a small input budget. A post to a handler is larger than a
// body may be in memory: each goes to a temporary file and is served, and the server's heap
// grows by at most twice the budget and a read round per connection, below what all of them
// sent. A long-polling post's body comes with its request and is held in memory (and copied on
// its way to the connection it names, so its heap is not compared): past the budget it gets
// 413, or is cut while it still sends, or 408 when it has not come whole within the handshake
// time-out (its body is part of its request; a loaded server reads six at once slowly). A post
// that comes afterwards is served, and the budget is whole again.
TEST(HostilePeers, PostsPastTheInputBudgetAreRefusedOrGoToFiles)
{
  constexpr int64_t Size = 6 << 20;
  constexpr int64_t Budget = 8 << 20;
  for (const bool xhr : {false, true}) {
    SCOPED_TRACE(xhr ? "long-polling post" : "post");
    const int clients = xhr ? 6 : 16;
    LoopbackServer s;
    s.Server->Options.MaxBufferedInput = Budget;
    s.Server->OnCommandGet = [](net::TcpServerContext*, net::HttpRequest& request,
                                net::HttpResponse& response) {
      response.ContentText = std::to_string(request.PostStream ? request.PostStream->Size() : 0);
    };
    std::atomic<size_t> delivered{0};
    s.Server->OnMessage = [&delivered](TvxrWSConnection*, const std::string& text) {
      if (text.size() == Size) ++delivered;
    };
    s.Start();
    // The long-polling posts go to a connection that takes their texts.
    std::unique_ptr<WSPeer> receiver;
    std::string path = "/upload";
    if (xhr) {
      receiver = std::make_unique<WSPeer>(s.Port);
      ASSERT_TRUE(receiver->Upgraded);
      ASSERT_TRUE(WaitFor([&] { return !s.Guid().empty(); }));
      path = "/vxr/xhr/" + s.Guid();
    }
    HeapPeak heap;
    const std::vector<std::string> out =
        RunHostilePeer(s.Port, {"posts", std::to_string(clients), std::to_string(Size), path});
    const int64_t growth = heap.Growth();
    // A refused post hears 413, or is cut while it still sends (0); a long-polling post may
    // also run out of the handshake's time.
    const size_t served = CountLines(out, "POST 200");
    const size_t refused = CountLines(out, "POST 413") + CountLines(out, "POST 0") +
                           (xhr ? CountLines(out, "POST 408") : 0);
    EXPECT_EQ(served + refused, static_cast<size_t>(clients)) << ::testing::PrintToString(out);
    if (xhr) {
      EXPECT_GE(refused, 1u) << ::testing::PrintToString(out);
    } else {
      EXPECT_EQ(served, static_cast<size_t>(clients)) << ::testing::PrintToString(out);
    }
    if (xhr) {
      EXPECT_EQ(delivered.load(), served);
    } else if (growth >= 0) {
      // The bodies' streams (at most twice what the budget lets them hold) and a read round of
      // each connection (up to MaxChunk in the read buffer and again in the connection's
      // input, each at most twice that in room): how many connections read a whole round at
      // once depends on how a loaded machine runs them.
      constexpr int64_t Round = static_cast<int64_t>(net::SocketIOHandler::MaxChunk);
      const int64_t bound = 2 * Budget + clients * 4 * Round;
      ASSERT_LT(bound, clients * Size);
      EXPECT_LT(growth, bound);
    }
    EXPECT_TRUE(WaitFor([&] { return s.Server->BufferedInput() == 0; }));
    const std::vector<std::string> after =
        RunHostilePeer(s.Port, {"posts", "1", std::to_string(Size), path});
    EXPECT_EQ(CountLines(after, "POST 200"), 1u) << ::testing::PrintToString(after);
  }
}

// A connection for which a thread does not start (the system is out of threads) is refused
// alone with a 503; the server goes on and the next connection is served. On the thread path
// that is the connection's own thread; on the completion-port engine (one completion thread,
// one work-op thread) the engine's first connection starts its completion thread, its timer and
// its work-op thread, and each of them fails once in turn.
TEST(ThreadPerConnection, ConnectionWithoutAThreadIsRefusedAlone)
{
  const bool engine = EngineUnderTest() == iohIOCP;
  for (const int skip : engine ? std::vector<int>{0, 1, 2} : std::vector<int>{0}) {
    SCOPED_TRACE("starts before the failing one: " + std::to_string(skip));
    LoopbackServer s;
    s.Server->IOHandlerOptions.IOCP.IOCPThreads = 1;
    s.Server->IOHandlerOptions.IOCP.WorkOpThreads = 1;
    s.Start();
    rtl::FailThreadStarts(1, skip);
    RawClient refused(s.Port);
    try {
      EXPECT_TRUE(refused.ReadToClose());
    } catch (const net::SocketError&) {
      ADD_FAILURE() << "reset instead of a refusal";
    }
    rtl::FailThreadStarts(0);
    EXPECT_EQ(refused.Received.rfind("HTTP/1.1 503 ", 0), 0u) << refused.Received;
    WSPeer served(s.Port);
    EXPECT_TRUE(served.Upgraded);
  }
}

struct OpeningCase {
  const char* Name;
  int Status;
  const char* Header;     // a header line the answer must carry ("" none)
  int64_t Bound = 65536;  // MaxReadBufferSize
  bool Deflate = false;   // the server takes permessage-deflate
};

void PrintTo(const OpeningCase& c, std::ostream* out)
{
  *out << c.Name;
}

class HostileOpening : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(HostileOpening, IsAnsweredWithItsStatus)
{
  const OpeningCase& c = GetParam();
  LoopbackServer s;
  s.Server->MaxReadBufferSize = c.Bound;
  if (c.Deflate) s.Server->GetExtensions().PerMessage_Deflate().Enabled = true;
  s.Start();
  const std::vector<std::string> out = RunHostilePeer(s.Port, {"opening", c.Name});
  EXPECT_EQ(CountLines(out, "STATUS " + std::to_string(c.Status)), 1u)
      << ::testing::PrintToString(out);
  if (*c.Header != '\0') {
    EXPECT_EQ(CountLines(out, std::string("HEADER ") + c.Header), 1u);
  }
  // A declined offer leaves no extension in the answer.
  EXPECT_EQ(CountLines(out, "HEADER Sec-WebSocket-Extensions"), 0u);
  if (c.Status == 101) {
    EXPECT_TRUE(s.Log.Wait("connect "));
  } else {
    EXPECT_FALSE(s.Log.Has("connect "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileOpening,
    ::testing::Values(OpeningCase{"good", 101, "Upgrade: websocket"},
                      OpeningCase{"badkey", 400, ""}, OpeningCase{"shortkey", 400, ""},
                      OpeningCase{"badversion", 426, "Sec-WebSocket-Version: 13, 8"},
                      OpeningCase{"bigheader", 431, ""},
                      // A whole block past the bound, its key before the padding, is not read
                      // cut at the bound.
                      OpeningCase{"cutblock", 431, "", 1024000}, OpeningCase{"nokey", 400, ""},
                      OpeningCase{"nul", 400, ""},
                      // Offers that each must be declined open the connection without an
                      // extension (past the bound the block gets 431, as bigheader shows).
                      OpeningCase{"manyextensions", 101, "Upgrade: websocket", 1024000, true},
                      OpeningCase{"manyprotocols", 400, ""}),
    [](const ::testing::TestParamInfo<OpeningCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace ferrowire::testing
