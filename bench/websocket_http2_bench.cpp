// 1 MiB WebSocket messages from python3-hypercorn over TLS: the client's WebSocket over HTTP/2
// (the extended CONNECT after ALPN h2) beside the same client over HTTP/1.1, same server, same
// run. "FromServer": one iteration asks for a 1 MiB binary message and waits for it whole;
// "Echo": one iteration sends a 1 MiB binary message and waits for it to come back whole.
//   build-release/bin/bench_websocket_http2 (bench/ratio_spread.sh for the spread over runs)

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bench/BenchRatios.h"
#include "lib/endpoints/vxrWebSocket_Client.h"

namespace ferrowire {
namespace {

constexpr size_t MessageSize = 1 << 20;

// The hypercorn echo server of the interop tests with a fresh self-signed certificate; stopped
// (by its own pid) at the end of the program.
class Hypercorn {
 public:
  Hypercorn()
  {
    char folder[] = "/tmp/ferrowire-h2bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    Folder_ = folder;
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -keyout " +
        Folder_ + "/key.pem -out " + Folder_ + "/chain.pem >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    int out[2];
    if (pipe(out) != 0) return;
    Pid_ = fork();
    if (Pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string script = FERROWIRE_SOURCE_DIR "/tests/interop/ws_hypercorn_server.py";
      const std::string chain = Folder_ + "/chain.pem", key = Folder_ + "/key.pem";
      execl("/usr/bin/python3", "python3", script.c_str(), chain.c_str(), key.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    while (lines != nullptr && fgets(line, sizeof line, lines) != nullptr) {
      if (std::string(line).rfind("PORT ", 0) == 0) {
        Port_ = std::atoi(line + 5);
        break;
      }
    }
    // The rest of its output is not read: the pipe's end stays open until the server stops.
    Output_ = lines;
  }
  ~Hypercorn()
  {
    if (Pid_ > 0) {
      kill(Pid_, SIGTERM);
      waitpid(Pid_, nullptr, 0);
    }
    if (Output_ != nullptr) fclose(Output_);
    if (!Folder_.empty()) std::filesystem::remove_all(Folder_);
  }
  int Port() const { return Port_; }

 private:
  pid_t Pid_ = -1;
  int Port_ = 0;
  std::string Folder_;
  FILE* Output_ = nullptr;
};

Hypercorn& Server()
{
  static Hypercorn server;
  return server;
}

void Run(benchmark::State& state, bool http2, bool echo)
{
  if (Server().Port() == 0) {
    state.SkipWithError("hypercorn did not start");
    return;
  }
  std::mutex mutex;
  std::condition_variable changed;
  size_t received = 0;
  size_t wrongSize = 0;
  TvxrWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetURL("wss://localhost:" + std::to_string(Server().Port()) + "/bench");
  client.TLSOptions.VerifyCertificate = false;
  client.GetSpecifications().RFC8441 = http2;
  client.OnBinary = [&](TvxrWSConnection*, rtl::MemoryStream& data) {
    std::lock_guard lock(mutex);
    ++received;
    if (static_cast<size_t>(data.Size()) != MessageSize) ++wrongSize;
    changed.notify_all();
  };
  if (!client.Connect(10000)) {
    state.SkipWithError("the client did not connect");
    return;
  }
  const auto connection = client.GetConnection();
  if (!connection || connection->HTTP2Active() != http2) {
    state.SkipWithError("the connection did not speak the asked HTTP version");
    return;
  }
  std::string payload(MessageSize, 'x');
  for (size_t i = 0; i < payload.size(); i += 4093) payload[i] = static_cast<char>(i);
  rtl::MemoryStream message;
  message.WriteBuffer(payload.data(), payload.size());
  size_t sent = 0;
  for (auto _ : state) {
    if (echo) {
      client.WriteData(message);
    } else {
      client.WriteData("CMD send " + std::to_string(MessageSize));
    }
    ++sent;
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return received == sent; })) {
      state.SkipWithError("an echo did not come back");
      break;
    }
  }
  if (wrongSize > 0) state.SkipWithError("an echo came back cut");
  state.SetBytesProcessed(static_cast<int64_t>(sent * MessageSize * (echo ? 2 : 1)));
  client.Disconnect(10000);
}

void FromServerHTTP2(benchmark::State& state)
{
  Run(state, true, false);
}
void FromServerHTTP1(benchmark::State& state)
{
  Run(state, false, false);
}
void EchoHTTP2(benchmark::State& state)
{
  Run(state, true, true);
}
void EchoHTTP1(benchmark::State& state)
{
  Run(state, false, true);
}

BENCHMARK(FromServerHTTP2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(FromServerHTTP1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(EchoHTTP2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(EchoHTTP1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

[[maybe_unused]] const bool Registered = [] {
  bench::AddRatio("1 MiB from the server, HTTP/2 vs HTTP/1.1 (hypercorn)",
                  "FromServerHTTP2/min_time:3.000/real_time",
                  "FromServerHTTP1/min_time:3.000/real_time");
  bench::AddRatio("1 MiB echo, HTTP/2 vs HTTP/1.1 (hypercorn)",
                  "EchoHTTP2/min_time:3.000/real_time", "EchoHTTP1/min_time:3.000/real_time");
  return true;
}();

}  // namespace
}  // namespace ferrowire
