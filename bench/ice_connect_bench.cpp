// Time from gathering until both sides have a nominated pair on loopback: two of our ICE agents
// (each on its own TURN client used as transport, host candidates on 127.0.0.1 only, no server)
// made, gathered, given each other's description and candidate lines and checked until each
// reports a nominated pair; beside it aioice's own connect time for the same exchange between
// two aioice agents (bench/ice_aioice_connect.py, run with /usr/bin/python3), which also ends
// when both have connected. Each run's time is taken as one iteration; the counters give the
// spread of the runs (median, p90, p99, max, runs over 20 ms). A third benchmark times an agent's
// take-over of a TURN client that is already reading.
//
// FERROWIRE_ICE_RUNS sets the number of runs (30). FERROWIRE_ICE_TRACE=MS traces every run of
// ours and prints the trace of each run slower than MS milliseconds to stderr: what each side
// sends and receives (from its socket's view), which pair each scheduler tick hands out,
// resends, nominations, failures and the role, each with its time since the run began and the
// time its thread has waited for a processor so far.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRatios.h"
#include "lib/p2p/vxrP2P.h"
#include "platform/net/LocalAddresses.h"

namespace ferrowire {
namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback)
{
  const char* value = std::getenv(name);
  return value != nullptr && *value != 0 ? std::atoi(value) : fallback;
}

const int kRuns = std::max(1, EnvInt("FERROWIRE_ICE_RUNS", 30));
const int kTraceOverMs = EnvInt("FERROWIRE_ICE_TRACE", -1);

// Median, p90, p99, max and the count over 20 ms of run times in seconds, as counters (ms).
void Spread(benchmark::State& state, std::vector<double> times)
{
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    const auto i = static_cast<size_t>(q * static_cast<double>(times.size() - 1) + 0.5);
    return times[std::min(i, times.size() - 1)] * 1e3;
  };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = times.back() * 1e3;
  state.counters["over20ms"] = static_cast<double>(
      std::count_if(times.begin(), times.end(), [](double t) { return t > 0.020; }));
}

// The trace of one run: lines with the time since its start, the side, the thread and how long
// that thread has waited for a processor in all (runnable but not running, from the kernel's
// schedstat): a gap in a thread's lines that this figure grows by is time the machine did not
// run it.
class Trace {
 public:
  static double RunQueueMs()
  {
    double waited = 0;
    if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
      unsigned long long run = 0, wait = 0;
      if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) waited = static_cast<double>(wait) / 1e6;
      std::fclose(f);
    }
    return waited;
  }

  explicit Trace(Clock::time_point start) : Start_(start) {}
  void Add(int side, const std::string& text)
  {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - Start_).count();
    std::ostringstream line;
    line << std::hash<std::thread::id>()(std::this_thread::get_id()) % 10000;
    char head[96];
    std::snprintf(head, sizeof head, "%8.3f ms %s t%-4s rq %7.3f ms  ",
                  static_cast<double>(us) / 1e3, side == 0 ? "caller" : "callee",
                  line.str().c_str(), RunQueueMs());
    std::lock_guard lock(Lock_);
    Lines_.push_back(head + text);
  }
  void Print(double ms)
  {
    std::lock_guard lock(Lock_);
    std::fprintf(stderr, "--- run of %.3f ms\n", ms);
    for (const std::string& line : Lines_) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }

 private:
  Clock::time_point Start_;
  std::mutex Lock_;
  std::vector<std::string> Lines_;
};

// A STUN datagram in short: class, a part of the transaction id and the ICE attributes.
std::string Describe(const TBytes& b)
{
  if (b.size() < 20) return "short datagram";
  const unsigned type = (b[0] << 8) | b[1];
  const unsigned cls = ((type >> 7) & 2) | ((type >> 4) & 1);
  static const char* const kClasses[] = {"request", "indication", "success", "error"};
  char text[96];
  std::snprintf(text, sizeof text, "%s tx %02x%02x%02x", kClasses[cls], b[8], b[9], b[10]);
  std::string out = text;
  for (size_t i = 20; i + 4 <= b.size();) {
    const unsigned attr = (b[i] << 8) | b[i + 1];
    const size_t length = (b[i + 2] << 8) | b[i + 3];
    if (attr == 0x0025) out += " USE-CANDIDATE";
    if (attr == 0x802A) out += " CONTROLLING";
    if (attr == 0x8029) out += " CONTROLLED";
    if (attr == 0x0009 && i + 8 <= b.size())
      out += " ERROR " + std::to_string(b[i + 6] * 100 + b[i + 7]);
    i += 4 + ((length + 3) & ~size_t{3});
  }
  return out;
}

const char* RoleName(TvxrICEControlRole role)
{
  return role == iccrControlling ? "controlling" : role == iccrControlled ? "controlled" : "none";
}

const char* StateName(TvxrICECandidatePairState state)
{
  static const char* const kStates[] = {"frozen", "waiting", "in-progress", "succeeded", "failed"};
  return kStates[state];
}

std::string Description(const std::string& ufrag)
{
  return "v=0\\r\\na=ice-ufrag:" + ufrag + "\\r\\na=ice-pwd:" + ufrag +
         "-password-0123456789\\r\\n";
}

// Set when both agents have reported a nominated pair; At is the time of the later one.
struct Nominated {
  void Set(int side)
  {
    std::lock_guard lock(Lock);
    if (Sides[side]) return;
    Sides[side] = true;
    if (Sides[0] && Sides[1]) {
      At = Clock::now();
      Changed.notify_all();
    }
  }
  bool Wait()
  {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, std::chrono::seconds(10), [&] { return Sides[0] && Sides[1]; });
  }
  std::mutex Lock;
  std::condition_variable Changed;
  bool Sides[2] = {false, false};
  Clock::time_point At;
};

struct Agent {
  Agent(const std::string& ufrag, Nominated& nominated, int side, Trace* trace)
      : Ufrag(ufrag), Side(side), Tracer(trace)
  {
    Turn = std::make_unique<TvxrTURNClient>();
    Turn->SetNotifyEvents(neNoSync);
    Ice = std::make_unique<TvxrICEClient>();
    Ice->ICEOptions.GatherCandidates.STUN = false;
    Ice->ICEOptions.GatherCandidates.TURN = false;
    Ice->OnICECandidate = [this](TvxrICEClient_Base*, TvxrICE_Candidate* c) {
      Lines.push_back(c->AsString());
    };
    Ice->OnICECandidatePairNominated = [this, &nominated, side](void*, TvxrICE_CandidatePair*) {
      Log("nominated");
      nominated.Set(side);
    };
    if (Tracer != nullptr) Watch();
    Ice->BeginLoad();
    Ice->SetTURNClient(Turn.get());
    Ice->EndLoad();
    if (Tracer != nullptr) WatchSocket();
  }

  void Log(const std::string& text)
  {
    if (Tracer == nullptr) return;
    Tracer->Add(Side, text + " [" + RoleName(Ice->GetICECandidatePairs().GetControlRole()) + "]");
  }

  // Handlers on the TURN client that the agent keeps and calls first, and the agent's own.
  void Watch()
  {
    Turn->OnSTUNBeforeSend = [this](TvxrSTUNClient_Base*, TvxrSTUN_Message* m) {
      Log("send " + Describe(m->Write()));
    };
    Turn->OnSTUNResponseSuccess = [this](TvxrSTUNClient_Base*, TvxrSocketConnection*,
                                         TvxrSTUN_Message*, TvxrSTUN_ResponseBinding*) {
      Log("success response handled");
    };
    Turn->OnSTUNResponseError = [this](TvxrSTUNClient_Base*, TvxrSocketConnection*,
                                       TvxrSTUN_Message*, TvxrSTUN_ResponseError* e) {
      Log("error response handled " + std::to_string(e != nullptr ? e->Code : 0));
    };
    Ice->OnICEReceiveBindingRequest = [this](TvxrICEClient_Base*, TvxrICE_Binding* b,
                                             TvxrSTUN_Message*, bool&) {
      Log(std::string("check accepted, answering") + (b->UseCandidate ? " USE-CANDIDATE" : ""));
    };
    Ice->OnICECandidatePairFailed = [this](void*, TvxrICE_CandidatePair*, const std::string& r) {
      Log("pair failed: " + r);
    };
    TvxrICE_SchedulingChecks& scheduler = Ice->GetICESchedulingChecks();
    scheduler.OnConnectivityCheck = [this, check = scheduler.OnConnectivityCheck](
                                        void* s, TvxrICE_CandidatePair* p) {
      Log(std::string("tick hands out pair in state ") + StateName(p->State.load()) +
          (p->ValidPair ? " (valid)" : ""));
      if (check) check(s, p);
    };
    if (TvxrUDPRetransmissions* engine = Turn->GetUDPClient().GetRetransmissions()) {
      engine->OnRetry = [this, retry = engine->OnRetry](void* s, const TBytes& bytes,
                                                        const std::string& ip, uint16_t port) {
        Log("resend " + Describe(bytes));
        if (retry) retry(s, bytes, ip, port);
      };
    }
  }

  // Every datagram as the socket gets it, before the agent and the TURN client see it.
  void WatchSocket()
  {
    TvxrUDPCLient_Base& udp = Turn->GetUDPClient();
    std::lock_guard reading(udp.GetIdUDPClient().CS);
    udp.OnUDPRead = [this, read = udp.OnUDPRead](TvxrUDPComponent* s, TvxrUDPSocket* socket,
                                                 const TBytes& bytes) {
      Log("in   " + Describe(bytes));
      if (read) read(s, socket, bytes);
    };
  }
  ~Agent()
  {
    Ice.reset();
    Turn.reset();
  }

  std::string Ufrag;
  int Side;
  Trace* Tracer;
  std::vector<std::string> Lines;  // host candidates come on the gathering thread
  std::unique_ptr<TvxrTURNClient> Turn;
  std::unique_ptr<TvxrICEClient> Ice;
};

void BM_IceGatherToBothNominated(benchmark::State& state)
{
  const net::LocalAddressProvider previous = net::SetLocalAddressProvider([] {
    return std::vector<net::LocalAddress>{{"127.0.0.1", net::IPVersion::IPv4, "lo", true}};
  });
  std::vector<double> times;
  for (auto _ : state) {
    Nominated nominated;
    const Clock::time_point start = Clock::now();
    std::unique_ptr<Trace> trace = kTraceOverMs >= 0 ? std::make_unique<Trace>(start) : nullptr;
    if (trace) trace->Add(0, "making both");
    auto caller = std::make_unique<Agent>("call", nominated, 0, trace.get());
    auto callee = std::make_unique<Agent>("cale", nominated, 1, trace.get());
    caller->Log("made both");
    caller->Ice->SetLocalDescription(sdptOffer, Description(caller->Ufrag));
    callee->Ice->SetLocalDescription(sdptAnswer, Description(callee->Ufrag));
    caller->Ice->GatherCandidates();
    callee->Ice->GatherCandidates();
    caller->Ice->SetRemoteDescription(sdptAnswer, Description(callee->Ufrag));
    callee->Ice->SetRemoteDescription(sdptOffer, Description(caller->Ufrag));
    caller->Log("gathered, descriptions set");
    for (const std::string& line : callee->Lines) {
      caller->Ice->AddRTCIceCandidate(line);
      caller->Ice->ProcessCandidates();
      caller->Log("check list built");
    }
    for (const std::string& line : caller->Lines) {
      callee->Ice->AddRTCIceCandidate(line);
      callee->Ice->ProcessCandidates();
      callee->Log("check list built");
    }
    if (!nominated.Wait()) {
      state.SkipWithError("a side had no nominated pair");
      break;
    }
    const double seconds = std::chrono::duration<double>(nominated.At - start).count();
    state.SetIterationTime(seconds);
    times.push_back(seconds);
    caller.reset();
    callee.reset();
    if (trace && seconds * 1e3 > kTraceOverMs) trace->Print(seconds * 1e3);
  }
  net::SetLocalAddressProvider(previous);
  Spread(state, times);
}
BENCHMARK(BM_IceGatherToBothNominated)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

// An agent taking over a TURN client whose read thread already runs (as when a program's window
// loads its agent after its TURN client): the time of the agent's loaded step alone.
void BM_IceTakeOverOfARunningTURNClient(benchmark::State& state)
{
  std::vector<double> times;
  for (auto _ : state) {
    auto turn = std::make_unique<TvxrTURNClient>();
    turn->SetNotifyEvents(neNoSync);
    TvxrUDPReadThread& reader = turn->GetUDPClient().GetIdUDPClient().GetUDPRead();
    while (!reader.Executed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // in its receive wait
    auto ice = std::make_unique<TvxrICEClient>();
    ice->BeginLoad();
    ice->SetTURNClient(turn.get());
    const Clock::time_point start = Clock::now();
    ice->EndLoad();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    times.push_back(seconds);
    ice.reset();
    turn.reset();
  }
  Spread(state, times);
}
BENCHMARK(BM_IceTakeOverOfARunningTURNClient)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

void BM_AioiceGatherToConnected(benchmark::State& state)
{
  const std::string command = std::string("/usr/bin/python3 ") + FERROWIRE_SOURCE_DIR +
                              "/bench/ice_aioice_connect.py " + std::to_string(kRuns);
  std::vector<double> times;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[128];
    while (fgets(line, sizeof line, pipe) != nullptr) times.push_back(std::strtod(line, nullptr));
    pclose(pipe);
  }
  if (times.size() != static_cast<size_t>(kRuns)) {
    state.SkipWithError("aioice did not run (python3-aioice is needed)");
    for (auto _ : state) {
    }
    return;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++ % times.size()]);
  Spread(state, times);
}
BENCHMARK(BM_AioiceGatherToConnected)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

struct Registration {
  Registration()
  {
    const std::string runs = "/iterations:" + std::to_string(kRuns) + "/manual_time";
    bench::AddRatio("gathering to both sides nominated, ours / aioice",
                    "BM_IceGatherToBothNominated" + runs, "BM_AioiceGatherToConnected" + runs);
  }
} registration;

}  // namespace
}  // namespace ferrowire
