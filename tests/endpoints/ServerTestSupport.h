#pragma once
// What the server tests share: a WebSocket and HTTP server on a loopback port with its events
// recorded, and a raw socket client that sends bytes in segments and reads what comes back.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketIOHandler.h"
#include "tests/support/WSFrames.h"

namespace ferrowire::testing {

// Polls cond every 2 ms until it holds or timeoutMs passed; returns cond().
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The I/O engine the servers of a test run on: the completion-port engine when the environment
// names it (the server suites run once on each engine), else the default.
inline TwsIOHandler EngineUnderTest()
{
  const char* engine = std::getenv("FERROWIRE_SERVER_ENGINE");
  return engine != nullptr && std::string(engine) == "iocp" ? iohIOCP : iohDefault;
}

// Events of a server, recorded from whatever thread raises them.
class EventLog {
 public:
  void Add(const std::string& line)
  {
    {
      std::lock_guard lock(Mutex_);
      Lines_.push_back(line);
    }
    Changed_.notify_all();
  }
  std::vector<std::string> Lines()
  {
    std::lock_guard lock(Mutex_);
    return Lines_;
  }
  // Waits up to timeoutMs for a line beginning with prefix.
  bool Wait(const std::string& prefix, int timeoutMs = 10000)
  {
    std::unique_lock lock(Mutex_);
    return Changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& line : Lines_) {
        if (line.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  bool Has(const std::string& prefix)
  {
    std::lock_guard lock(Mutex_);
    for (const std::string& line : Lines_) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::mutex Mutex_;
  std::condition_variable Changed_;
  std::vector<std::string> Lines_;
};

// A server on 127.0.0.1 (port chosen by the system) whose events run on the raising thread and
// are logged as "connect <guid>", "message <text>", "disconnect <code>", "error <text>",
// "exception <text>".
struct LoopbackServer {
  LoopbackServer() : Server(std::make_unique<TvxrWSHTTPServer>()) { Prepare(*Server); }

  void Prepare(TvxrWSHTTPServer& server)
  {
    server.SetNotifyEvents(neNoSync);
    server.IOHandlerOptions.IOHandlerType = EngineUnderTest();
    server.SetPort(0);
    server.SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
    server.OnConnect = [this](TvxrWSConnection* c) {
      {
        std::lock_guard lock(Mutex);
        LastGuid = c->GetGuid();
      }
      Log.Add("connect " + c->GetGuid());
    };
    server.OnMessage = [this](TvxrWSConnection*, const std::string& text) {
      Log.Add("message " + text);
    };
    server.OnDisconnect = [this](TvxrWSConnection*, int32_t code) {
      Log.Add("disconnect " + std::to_string(code));
    };
    server.OnError = [this](TvxrWSConnection*, const std::string& text) {
      Log.Add("error " + text);
    };
    server.OnException = [this](TvxrWSConnection*, const Exception& e) {
      Log.Add("exception " + e.Message);
    };
  }

  void Start()
  {
    Server->SetActive(true);
    Port = Server->GetTCPServer().ListeningBindings().at(0).Port;
  }

  std::string Guid()
  {
    std::lock_guard lock(Mutex);
    return LastGuid;
  }

  EventLog Log;
  uint16_t Port = 0;
  std::mutex Mutex;
  std::string LastGuid;
  // Last, so that it goes (joining its threads) before what its handlers use.
  std::unique_ptr<TvxrWSHTTPServer> Server;
};

// A plain TCP client on loopback.
class RawClient {
 public:
  explicit RawClient(uint16_t port)
  {
    auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
    socket->SetNoDelay(true);
    socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, port), 5000);
    IO = std::make_shared<net::SocketIOHandler>(std::move(socket));
  }

  void Send(std::string_view bytes) { IO->Write(bytes); }
  void Send(const TBytes& bytes) { IO->Write(bytes); }
  // Sends the segments one by one, pausing between them so that each arrives on its own.
  void SendSegments(const std::vector<std::string>& segments, int pauseMs = 60)
  {
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      Send(segments[i]);
    }
  }

  // Reads until done(received) holds or the peer closes or timeoutMs passes; returns done().
  bool ReadUntil(const std::function<bool(const std::string&)>& done, int timeoutMs = 10000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      Take();
      if (done(Received)) return true;
      if (Closed || std::chrono::steady_clock::now() >= end) return done(Received);
      const auto result = IO->WaitForData(50);
      if (result == net::IOHandler::WaitResult::PeerClosed ||
          result == net::IOHandler::WaitResult::Closed) {
        Take();
        Closed = true;
      }
    }
  }
  bool ReadUntilContains(const std::string& text, int timeoutMs = 10000)
  {
    return ReadUntil([&](const std::string& r) { return r.find(text) != std::string::npos; },
                     timeoutMs);
  }
  // Reads until the server closes the connection; false when it stays open with nothing
  // arriving for timeoutMs (a long answer is waited for as long as its bytes keep coming).
  bool ReadToClose(int timeoutMs = 10000)
  {
    for (size_t had = SIZE_MAX; !Closed && Received.size() != had;) {
      had = Received.size();
      ReadUntil([&](const std::string&) { return Closed; }, timeoutMs);
    }
    return Closed;
  }

  std::shared_ptr<net::SocketIOHandler> IO;
  std::string Received;
  bool Closed = false;

 private:
  void Take()
  {
    // Straight from the handler's buffer: no copy of each chunk on its way.
    const size_t taken = IO->VisitInput(SIZE_MAX, [&](std::span<const uint8_t> got) {
      Received.append(got.begin(), got.end());
      return got.size();
    });
    IO->SkipInput(taken);
  }
};

// An RFC 6455 opening request.
inline std::string UpgradeRequest(const std::string& path = "/", const std::string& extra = {})
{
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

// The accept value of the key above.
inline constexpr char SampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

inline std::string ToText(const TBytes& bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

// A WebSocket client over a raw socket: it upgrades on construction and then takes the
// server's frames apart; pings are answered with pongs while AnswerPings is set.
class WSPeer {
 public:
  explicit WSPeer(uint16_t port, const std::string& path = "/", const std::string& extra = {})
      : Client(port)
  {
    Client.Send(UpgradeRequest(path, extra));
    Client.ReadUntilContains("\r\n\r\n");
    Upgraded = Client.Received.rfind("HTTP/1.1 101 ", 0) == 0;
    const size_t end = Client.Received.find("\r\n\r\n");
    if (end != std::string::npos)
      Pending.assign(Client.Received.begin() + end + 4, Client.Received.end());
    Client.Received.clear();
  }

  // Reads until a frame for which done holds (taken with every frame before it into taken);
  // false when the connection ends or timeoutMs passes first.
  bool ReadUntilFrame(const std::function<bool(const WSFrame&)>& done, std::vector<WSFrame>& taken,
                      int timeoutMs = 10000)
  {
    taken.clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (WSFrame& frame : DecodeFrames(Pending)) Frames.push_back(std::move(frame));
      while (!Frames.empty()) {
        WSFrame frame = std::move(Frames.front());
        Frames.erase(Frames.begin());
        if (frame.OpCode == 9 && AnswerPings) Client.Send(EncodeFrame(10, frame.Payload));
        const bool found = done(frame);
        taken.push_back(std::move(frame));
        if (found) return true;
      }
      if (Closed || std::chrono::steady_clock::now() >= end) return false;
      const auto result = Client.IO->WaitForData(20);
      const TBytes got = Client.IO->ExtractInput();
      Pending.insert(Pending.end(), got.begin(), got.end());
      if (result == net::IOHandler::WaitResult::PeerClosed ||
          result == net::IOHandler::WaitResult::Closed) {
        Closed = true;
      }
    }
  }
  // The frames that came before the text message marker.
  std::vector<WSFrame> Before(const std::string& marker, int timeoutMs = 10000)
  {
    std::vector<WSFrame> taken;
    const bool found =
        ReadUntilFrame([&](const WSFrame& f) { return f.OpCode == 1 && Text(f.Payload) == marker; },
                       taken, timeoutMs);
    EXPECT_TRUE(found) << "marker " << marker << " did not come";
    if (found) taken.pop_back();
    return taken;
  }
  bool ReadToClose(int timeoutMs = 10000)
  {
    std::vector<WSFrame> taken;
    ReadUntilFrame([](const WSFrame&) { return false; }, taken, timeoutMs);
    return Closed;
  }

  RawClient Client;
  bool Upgraded = false;
  bool AnswerPings = false;
  bool Closed = false;
  TBytes Pending;
  std::vector<WSFrame> Frames;
};

// A server that counts every hand-over of a connection to freeing, by GUID.
class CountingServer : public TvxrWSHTTPServer {
 public:
  ~CountingServer() override { DoDestroy(); }
  void DoFreeConnection(const std::shared_ptr<TvxrSocketConnection_Base>& connection) override
  {
    if (connection) {
      std::lock_guard lock(Mutex);
      ++Frees[connection->GetGuid()];
    }
    TvxrWSHTTPServer::DoFreeConnection(connection);
  }
  std::mutex Mutex;
  std::map<std::string, int> Frees;
};

}  // namespace ferrowire::testing
