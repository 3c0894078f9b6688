// The system-provider TLS client handler beside the OpenSSL client handler, against one
// openssl s_server -WWW in the same run: handshakes per second (connect, handshake, close) and
// the download of a 16 MB file over one connection (bytes per second).
//   bench/ratio_spread.sh build-release/bin/bench_schannel_client 3

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchRatios.h"
#include "lib/transport/vxrTCP_Client.h"
#include "platform/net/Socket.h"

// Handed to posix_spawnp so that openssl s_server inherits this process's environment.
extern char** environ;

namespace {

using namespace ferrowire;
namespace fs = std::filesystem;

// 16 << 20 is 16,777,216 bytes: the size of file.bin and the least a Download run must receive.
constexpr size_t kFileSize = 16 << 20;

// The server, its folder (certificate, key and the file it serves) and its port; made once.
struct Server {
  // Any step that fails aborts the process, since no benchmark here can run without the server.
  Server()
  {
    char pattern[] = "/tmp/ferrowire-bench-schannel-XXXXXX";
    // mkdtemp fills in the XXXXXX of the writable pattern in place, so each run gets a folder of
    // its own.
    Folder = ::mkdtemp(pattern);
    const std::string key = Folder + "/key.pem";
    const std::string cert = Folder + "/cert.pem";
    // Makes a self-signed P-256 certificate for CN=localhost, valid one day, which matches the
    // host name that Factory gives.
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
        "-nodes -subj /CN=localhost -days 1 -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    if (std::system(make.c_str()) != 0) std::abort();
    std::ofstream(Folder + "/file.bin", std::ios::binary) << std::string(kFileSize, 'f');
    // Binding to port 0 lets the kernel pick a free port; the probe is then closed so that
    // s_server can bind that port.
    net::Socket probe(net::IPVersion::IPv4);
    probe.Bind(net::SocketAddress::Loopback(net::IPVersion::IPv4, 0));
    Port = probe.LocalAddress().Port();
    probe.Close();
    const std::string accept = "127.0.0.1:" + std::to_string(Port);
    const char* argv[] = {"openssl", "s_server",   "-quiet", "-WWW",      "-accept", accept.c_str(),
                          "-cert",   cert.c_str(), "-key",   key.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // s_server -WWW serves paths relative to its working directory, so starting it in Folder makes
    // GET /file.bin find the file.
    posix_spawn_file_actions_addchdir_np(&actions, Folder.c_str());
    if (posix_spawnp(&Pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    // Polls up to 500 times, each a connect with a 1000 timeout and then a 10 ms sleep, until
    // s_server accepts.
    for (int i = 0; i < 500; ++i) {
      try {
        net::Socket s(net::IPVersion::IPv4);
        s.Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, Port), 1000);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::abort();
  }
  // Runs at static destruction, after every benchmark; the folder is removed even if the server
  // left files behind.
  ~Server()
  {
    ::kill(Pid, SIGTERM);
    ::waitpid(Pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
  }
  std::string Folder;
  uint16_t Port = 0;
  pid_t Pid = -1;
};

Server& TheServer()
{
  // A function-local static, so the server starts when the first benchmark connects, and all four
  // benchmarks share it.
  static Server server;
  return server;
}

// Both engines get the same options (TLS 1.3, host localhost, read timeout 10000); only IOHandler
// differs.
TvxrTLSHandler Factory(TwsTLSIOHandler engine)
{
  TvxrSocketTLS_Options options;
  options.IOHandler = engine;
  options.Version = tls1_3;
  TvxrOpenSSLClientSettings settings;
  settings.Host = [] { return std::string("localhost"); };
  settings.ReadTimeout = [] { return 10000; };
  return MakeClientTLSHandler(options, settings);
}

std::shared_ptr<net::IOHandler> Connect(const TvxrTLSHandler& factory)
{
  auto socket = std::make_unique<net::Socket>(net::IPVersion::IPv4);
  socket->Connect(net::SocketAddress::Loopback(net::IPVersion::IPv4, TheServer().Port), 5000);
  // The factory takes the connected socket and returns the TLS handler over it.
  return factory(std::move(socket));
}

void Handshake(benchmark::State& state, TwsTLSIOHandler engine)
{
  const TvxrTLSHandler factory = Factory(engine);
  for (auto _ : state) {
    auto handler = Connect(factory);
    handler->Close();
  }
  state.SetItemsProcessed(state.iterations());
}

void Download(benchmark::State& state, TwsTLSIOHandler engine)
{
  const TvxrTLSHandler factory = Factory(engine);
  for (auto _ : state) {
    auto handler = Connect(factory);
    // HTTP/1.0 makes s_server close after the file, which ends the loop below once no more data
    // arrives within 10000.
    handler->Write(std::string_view("GET /file.bin HTTP/1.0\r\n\r\n"));
    size_t got = 0;
    while (handler->WaitForData(10000) == net::IOHandler::WaitResult::DataReceived) {
      got += handler->ExtractInput().size();
    }
    if (got < kFileSize) state.SkipWithError("short download");
    handler->Close();
  }
  // Counts the full kFileSize for each iteration, not the bytes actually received.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// These settings put "/min_time:2.000/real_time" into the benchmark names, and the ratio names
// below must match them exactly.
BENCHMARK_CAPTURE(Handshake, SChannel, iohSChannel)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(Handshake, OpenSSL, iohOpenSSL)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(Download, SChannel, iohSChannel)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(Download, OpenSSL, iohOpenSSL)->UseRealTime()->MinTime(2.0);

const bool registered = [] {
  // Each ratio puts the SChannel run over the OpenSSL run.
  bench::AddRatio("handshakes/s, SChannel over OpenSSL",
                  "Handshake/SChannel/min_time:2.000/real_time",
                  "Handshake/OpenSSL/min_time:2.000/real_time");
  bench::AddRatio("download MB/s, SChannel over OpenSSL",
                  "Download/SChannel/min_time:2.000/real_time",
                  "Download/OpenSSL/min_time:2.000/real_time");
  return true;
}();

}  // namespace
