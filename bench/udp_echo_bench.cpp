// 100-byte UDP echoes per second: the UDP server component echoing from its read event beside
// node's dgram echo server, both driven the same way in the same run by one loopback client
// that keeps 16 datagrams in flight.

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/BenchRatios.h"
#include "lib/p2p/vxrUDP_Server.h"
#include "platform/net/UdpSocket.h"

namespace ferrowire {
namespace {

// Drive counts a reply only when it is exactly this many bytes long.
constexpr size_t kSize = 100;
// This is the number of datagrams Drive keeps unanswered before it waits for a reply.
constexpr int kWindow = 16;

// node's echo server as a child process; it ends when its input pipe closes.
class NodeEcho {
 public:
  // The child's standard input is in[0] and its standard output is out[1]. The parent learns the
  // port from the child's first line, "PORT n". It throws if a pipe cannot be made, if that line
  // never comes, or if the line does not parse.
  NodeEcho()
  {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    Pid_ = fork();
    if (Pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      // execlp returns only on failure; _exit then ends the child without running the parent's
      // atexit handlers.
      execlp("node", "node", FERROWIRE_SOURCE_DIR "/bench/udp_echo_node.js", nullptr);
      _exit(127);
    }
    // The parent closes the child's ends, so closing Input_ later leaves the child's input with no
    // writer.
    close(in[0]);
    close(out[1]);
    Input_ = in[1];
    FILE* output = fdopen(out[0], "r");
    char line[64] = {};
    if (!output || !fgets(line, sizeof line, output) || sscanf(line, "PORT %hu", &Port) != 1) {
      throw std::runtime_error("node's echo server did not start");
    }
    // Closing the stream after the port line means nothing the child prints later is read.
    fclose(output);
  }
  ~NodeEcho()
  {
    close(Input_);
    // waitpid blocks until the child has exited and reaps it.
    waitpid(Pid_, nullptr, 0);
  }
  uint16_t Port = 0;

 private:
  pid_t Pid_ = -1;
  int Input_ = -1;
};

struct OurEcho {
  OurEcho()
  {
    Server.SetBindings({{"127.0.0.1", 0, net::IPVersion::IPv4}});
    // Each datagram read is written back through the socket given to the read event.
    Server.OnUDPRead = [](TvxrUDPComponent*, TvxrUDPSocket* s, const TBytes& bytes) {
      s->WriteData(bytes);
    };
    Server.SetActive(true);
    // Binding port 0 lets the system choose the port, so the real one can only be read from the
    // first open binding after SetActive(true).
    Port = Server.GetUDPServer().OpenBindings().at(0)->LocalAddress().Port();
  }
  TvxrUDPServer Server;
  uint16_t Port = 0;
};

void Drive(benchmark::State& state, uint16_t port)
{
  net::UdpSocket client;
  client.SetBinding("127.0.0.1", 0);
  const auto to = *net::SocketAddress::FromLiteral("127.0.0.1", port);
  uint8_t out[kSize] = {1};
  uint8_t in[2048];
  net::SocketAddress from;
  int inFlight = 0;
  int64_t lost = 0;
  // Each iteration ends with one reply taken or one wait given up.
  for (auto _ : state) {
    while (inFlight < kWindow) {
      client.SendTo(to, out, kSize);
      ++inFlight;
    }
    // A timeout, or a reply of any other length, counts as lost. inFlight then drops to 0, so the
    // next iteration sends a full window of 16 again.
    if (client.ReceiveFrom(in, sizeof in, 1000, from) == kSize) {
      --inFlight;
    } else {
      ++lost;
      inFlight = 0;  // refill the window
    }
  }
  // This drains the rest of the window with a shorter wait for each reply.
  for (; inFlight > 0; --inFlight) client.ReceiveFrom(in, sizeof in, 100, from);
  // Items are iterations, so lost echoes are included in the rate and also reported in the "lost"
  // counter.
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = static_cast<double>(lost);
}

void BM_UdpEcho_Ours(benchmark::State& state)
{
  // As a static, the server is built on the first run and kept until the program ends.
  static OurEcho echo;
  Drive(state, echo.Port);
}

void BM_UdpEcho_NodeDgram(benchmark::State& state)
{
  static NodeEcho echo;
  Drive(state, echo.Port);
}

BENCHMARK(BM_UdpEcho_Ours)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UdpEcho_NodeDgram)->UseRealTime()->MinTime(2.0);

// This runs during static initialisation, before main. The names must match those the library
// builds from MinTime(2.0) and UseRealTime().
const bool kRatios = [] {
  bench::AddRatio("100-byte UDP echoes per second, ours / node dgram",
                  "BM_UdpEcho_Ours/min_time:2.000/real_time",
                  "BM_UdpEcho_NodeDgram/min_time:2.000/real_time");
  return true;
}();

}  // namespace
}  // namespace ferrowire
