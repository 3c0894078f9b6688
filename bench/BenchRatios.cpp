#include "bench/BenchRatios.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

namespace ferrowire::bench {
namespace {

struct Line {
  std::string Label, First, Second;
};

std::vector<Line>& Lines()
{
  static std::vector<Line> lines;
  return lines;
}

// The console output as usual, and the mean time per iteration (seconds) of every benchmark
// that ran without error: its CPU time, so that other work on the machine weighs little, or
// its real time when it was timed by hand or asked for real time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Sample& s = Times[run.benchmark_name()];
      const std::string& name = run.benchmark_name();
      const bool real = name.find("/manual_time") != std::string::npos ||
                        name.find("/real_time") != std::string::npos;
      s.Sum += (real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) /
               benchmark::GetTimeUnitMultiplier(run.time_unit);
      ++s.Count;
    }
  }

  void PrintRatios() const
  {
    if (Lines().empty()) return;
    std::printf("\nRatios (speed of the first over the second; above 1: the first is faster)\n");
    for (const Line& line : Lines()) {
      const auto first = Times.find(line.First);
      const auto second = Times.find(line.Second);
      if (first == Times.end() || second == Times.end()) continue;  // filtered out or failed
      const double ratio = second->second.Mean() / first->second.Mean();
      std::printf("  %-58s %7.2f\n", line.Label.c_str(), ratio);
    }
    std::fflush(stdout);
  }

 private:
  struct Sample {
    double Sum = 0;
    int Count = 0;
    double Mean() const { return Sum / Count; }
  };
  std::map<std::string, Sample> Times;
};

}  // namespace

void AddRatio(std::string label, std::string first, std::string second)
{
  Lines().push_back({std::move(label), std::move(first), std::move(second)});
}

}  // namespace ferrowire::bench

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ferrowire::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
