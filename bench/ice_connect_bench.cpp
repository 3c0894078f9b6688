// Time from gathering until both sides have a nominated pair on loopback: two of our ICE agents
// (each on its own TURN client used as transport, host candidates on 127.0.0.1 only, no server)
// made, gathered, given each other's description and candidate lines and checked until each
// reports a nominated pair; beside it aioice's own connect time for the same exchange between
// two aioice agents (bench/ice_aioice_connect.py, run with /usr/bin/python3), which also ends
// when both have connected. Each run's time is taken as one iteration.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchRatios.h"
#include "lib/p2p/vxrP2P.h"
#include "platform/net/LocalAddresses.h"

namespace ferrowire {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 30;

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
  Agent(const std::string& ufrag, Nominated& nominated, int side) : Ufrag(ufrag)
  {
    Turn = std::make_unique<TvxrTURNClient>();
    Turn->SetNotifyEvents(neNoSync);
    Ice = std::make_unique<TvxrICEClient>();
    Ice->ICEOptions.GatherCandidates.STUN = false;
    Ice->ICEOptions.GatherCandidates.TURN = false;
    Ice->OnICECandidate = [this](TvxrICEClient_Base*, TvxrICE_Candidate* c) {
      Lines.push_back(c->AsString());
    };
    Ice->OnICECandidatePairNominated = [&nominated, side](void*, TvxrICE_CandidatePair*) {
      nominated.Set(side);
    };
    Ice->BeginLoad();
    Ice->SetTURNClient(Turn.get());
    Ice->EndLoad();
  }
  ~Agent()
  {
    Ice.reset();
    Turn.reset();
  }

  std::string Ufrag;
  std::vector<std::string> Lines;  // host candidates come on the gathering thread
  std::unique_ptr<TvxrTURNClient> Turn;
  std::unique_ptr<TvxrICEClient> Ice;
};

void BM_IceGatherToBothNominated(benchmark::State& state)
{
  const net::LocalAddressProvider previous = net::SetLocalAddressProvider([] {
    return std::vector<net::LocalAddress>{{"127.0.0.1", net::IPVersion::IPv4, "lo", true}};
  });
  for (auto _ : state) {
    Nominated nominated;
    const Clock::time_point start = Clock::now();
    auto caller = std::make_unique<Agent>("call", nominated, 0);
    auto callee = std::make_unique<Agent>("cale", nominated, 1);
    caller->Ice->SetLocalDescription(sdptOffer, Description(caller->Ufrag));
    callee->Ice->SetLocalDescription(sdptAnswer, Description(callee->Ufrag));
    caller->Ice->GatherCandidates();
    callee->Ice->GatherCandidates();
    caller->Ice->SetRemoteDescription(sdptAnswer, Description(callee->Ufrag));
    callee->Ice->SetRemoteDescription(sdptOffer, Description(caller->Ufrag));
    for (const std::string& line : callee->Lines) {
      caller->Ice->AddRTCIceCandidate(line);
      caller->Ice->ProcessCandidates();
    }
    for (const std::string& line : caller->Lines) {
      callee->Ice->AddRTCIceCandidate(line);
      callee->Ice->ProcessCandidates();
    }
    if (!nominated.Wait()) {
      state.SkipWithError("a side had no nominated pair");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(nominated.At - start).count());
    caller.reset();
    callee.reset();
  }
  net::SetLocalAddressProvider(previous);
}
BENCHMARK(BM_IceGatherToBothNominated)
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
