#pragma once
// Helpers of the transport tests: an I/O handler fed by the test, a live-connection stand-in on
// top of it, loopback servers the test can script, and the settings of a proxy on loopback.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/transport/vxrTCP_Classes_Indy.h"
#include "platform/net/IOHandler.h"
#include "platform/net/TcpServer.h"
#include "platform/rtl/Streams.h"
#include "tests/net/NetTestSupport.h"

namespace ferrowire::testing {

// Sends the client through a proxy listening on 127.0.0.1 (HTTP CONNECT or SOCKS) with the
// given credentials (none when empty); Options: the proxy options the client's SetProxy takes.
template <class Options = TvxrTCPProxy_Options, class Client>
void UseLoopbackProxy(Client& client, TwsProxy type, uint16_t port, const std::string& user = {},
                      const std::string& password = {})
{
  Options proxy;
  proxy.Enabled = true;
  proxy.ProxyType = type;
  proxy.Host = "127.0.0.1";
  proxy.Port = port;
  proxy.Username = user;
  proxy.Password = password;
  client.SetProxy(proxy);
}

inline TBytes Bytes(const std::string& text)
{
  return TBytes(text.begin(), text.end());
}

inline std::string Text(rtl::MemoryStream& stream)
{
  return std::string(reinterpret_cast<const char*>(stream.Memory()),
                     static_cast<size_t>(stream.Size()));
}

// An I/O handler whose source is a queue of chunks the test feeds; each wait moves one chunk
// into the input buffer. What is written is kept.
class MemoryIOHandler : public net::IOHandler {
 public:
  void Feed(const std::string& chunk)
  {
    std::lock_guard lock(Mutex_);
    Chunks_.push_back(chunk);
    Arrived_.notify_all();
  }
  // The peer ends the stream once the fed chunks are read.
  void FeedEnd()
  {
    std::lock_guard lock(Mutex_);
    End_ = true;
    Arrived_.notify_all();
  }
  std::string Written()
  {
    std::lock_guard lock(Mutex_);
    return Written_;
  }

 protected:
  WaitResult ReadFromSource(TBytes& chunk, int timeoutMs) override
  {
    std::unique_lock lock(Mutex_);
    auto ready = [&] { return Closed_ || End_ || !Chunks_.empty(); };
    if (timeoutMs < 0) {
      Arrived_.wait(lock, ready);
    } else {
      Arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    if (Closed_) return WaitResult::Closed;
    if (!Chunks_.empty()) {
      chunk.insert(chunk.end(), Chunks_.front().begin(), Chunks_.front().end());
      Chunks_.pop_front();
      return WaitResult::DataReceived;
    }
    return End_ ? WaitResult::PeerClosed : WaitResult::TimedOut;
  }
  void WriteToSource(const uint8_t* data, size_t size) override
  {
    std::lock_guard lock(Mutex_);
    Written_.append(reinterpret_cast<const char*>(data), size);
  }
  void CloseSource(bool) override
  {
    std::lock_guard lock(Mutex_);
    Closed_ = true;
    Arrived_.notify_all();
  }

 private:
  std::mutex Mutex_;
  std::condition_variable Arrived_;
  std::deque<std::string> Chunks_;
  std::string Written_;
  bool End_ = false;
  bool Closed_ = false;
};

// A live connection over any I/O handler; counts its status notifications and closes.
class FakeLink : public TvxrTCPLink {
 public:
  explicit FakeLink(std::shared_ptr<net::IOHandler> handler) : Handler_(std::move(handler))
  {
    Handler_->SetOnClosed([this] { DoStatus(hsDisconnected, {}); });
  }
  ~FakeLink() override { Handler_->SetOnClosed(nullptr); }

  std::shared_ptr<net::IOHandler> GetIOHandler() const override { return Handler_; }
  bool Connected() override { return Handler_->Connected(); }
  void Disconnect(bool) override
  {
    ++Disconnects;
    Handler_->Close();
  }
  void DoStatus(TvxrIdStatus, const std::string&) override { ++Statuses; }

  std::atomic<int> Disconnects{0};
  std::atomic<int> Statuses{0};

 private:
  std::shared_ptr<net::IOHandler> Handler_;
};

// A loopback server on 127.0.0.1 that keeps what it receives per connection and lets the test
// write to, or close, the latest connection from its own thread. With Echo, every received
// chunk is written back.
class ScriptedServer {
 public:
  explicit ScriptedServer(bool echo = false) : Echo_(echo)
  {
    Server.Bindings = {{"127.0.0.1", 0}};
    Server.OnConnect = [this](net::TcpServerContext& c) {
      std::lock_guard lock(Mutex_);
      Latest_ = c.shared_from_this();
      ++Connections_;
    };
    Server.OnExecute = [this](net::TcpServerContext& c) {
      net::IOHandler& io = c.Handler();
      if (io.InputIsEmpty()) io.WaitForData(20);
      TBytes chunk = io.ExtractInput();
      if (chunk.empty()) {
        io.CheckDisconnected(true);
        return;
      }
      {
        // Kept before the echo goes: a peer that has its echo finds it in Received.
        std::lock_guard lock(Mutex_);
        Received_.append(chunk.begin(), chunk.end());
      }
      if (Echo_) io.Write(chunk);
    };
    Server.Start();
  }
  ~ScriptedServer()
  {
    {
      std::lock_guard lock(Mutex_);
      Latest_.reset();
    }
    Server.Stop();
  }

  uint16_t Port() const { return Server.ListeningBindings().front().Port; }
  int Connections()
  {
    std::lock_guard lock(Mutex_);
    return Connections_;
  }
  std::string Received()
  {
    std::lock_guard lock(Mutex_);
    return Received_;
  }
  // The latest connection (null before the first).
  std::shared_ptr<net::TcpServerContext> Latest()
  {
    std::lock_guard lock(Mutex_);
    return Latest_;
  }
  void Write(const std::string& data) { Latest()->Handler().Write(data); }
  // The connection whose peer has the port clientPort, once the server runs it (null when it
  // does not come).
  std::shared_ptr<net::TcpServerContext> Context(uint16_t clientPort)
  {
    std::shared_ptr<net::TcpServerContext> found;
    net::testing::WaitUntil([&] {
      for (const auto& context : Server.Contexts()) {
        if (context->Handler().PeerPort() == clientPort) found = context;
      }
      return found != nullptr;
    });
    return found;
  }

  net::TcpServer Server;

 private:
  const bool Echo_;
  std::mutex Mutex_;
  std::shared_ptr<net::TcpServerContext> Latest_;
  int Connections_ = 0;
  std::string Received_;
};

}  // namespace ferrowire::testing
