#pragma once
// What the WebSocket client tests share: the client's events recorded as lines, and waits for
// them that pump the main thread when they run on it.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "platform/rtl/MainThread.h"

namespace ferrowire::testing {

// Waits until cond holds or timeoutMs passed, pumping the main-thread queue when called on the
// main thread; returns cond().
inline bool WaitPumping(const std::function<bool()>& cond, int timeoutMs = 20000)
{
  if (rtl::MainThread::IsCurrent()) return rtl::MainThread::PumpUntil(cond, timeoutMs);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The events of a client as lines: "connect <subprotocol>", "message <text>", "binary <bytes>",
// "disconnect <code>", "error <text>", "exception <text>".
class ClientEvents {
 public:
  // Assign before registering subprotocol objects: they copy the client's handlers.
  void Attach(TvxrWSClient& client)
  {
    client.OnConnect = [this](TvxrWSConnection* c) { Add("connect " + c->Protocol); };
    client.OnMessage = [this](TvxrWSConnection*, const std::string& text) {
      Add("message " + text);
    };
    client.OnBinary = [this](TvxrWSConnection*, rtl::MemoryStream& data) {
      Add("binary " + std::string(reinterpret_cast<const char*>(data.Memory()),
                                  static_cast<size_t>(data.Size())));
    };
    client.OnDisconnect = [this](TvxrWSConnection*, int32_t code) {
      Add("disconnect " + std::to_string(code));
    };
    client.OnError = [this](TvxrWSConnection*, const std::string& text) { Add("error " + text); };
    client.OnException = [this](TvxrWSConnection*, const Exception& e) {
      Add("exception " + e.Message);
    };
  }

  void Add(const std::string& line)
  {
    std::lock_guard lock(Mutex_);
    Lines_.push_back(line);
  }
  void Clear()
  {
    std::lock_guard lock(Mutex_);
    Lines_.clear();
  }
  std::vector<std::string> Lines()
  {
    std::lock_guard lock(Mutex_);
    return Lines_;
  }
  int Count(const std::string& prefix)
  {
    std::lock_guard lock(Mutex_);
    int n = 0;
    for (const std::string& line : Lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool Has(const std::string& prefix) { return Count(prefix) > 0; }
  // Waits for count lines beginning with prefix.
  bool Wait(const std::string& prefix, int count = 1, int timeoutMs = 20000)
  {
    return WaitPumping([&] { return Count(prefix) >= count; }, timeoutMs);
  }
  std::string All()
  {
    std::lock_guard lock(Mutex_);
    std::string text;
    for (const std::string& line : Lines_) text += line.substr(0, 200) + "\n";
    return text;
  }

 private:
  std::mutex Mutex_;
  std::vector<std::string> Lines_;
};

}  // namespace ferrowire::testing
