#pragma once
// The main of every benchmark program: runs the benchmarks with the console reporter, then
// prints the ratios its program registered, each the speed of one benchmark over the speed of
// another in the same run (the second one's time per iteration over the first one's, CPU time
// unless the benchmark is timed in real time), so a figure above 1 means the first is faster.

#include <string>

namespace ferrowire::bench {

// Registers a ratio line: label, then the full names of the two benchmarks (as printed, with
// their arguments, e.g. "Read/1024"). Call before main runs (from a static initialiser).
void AddRatio(std::string label, std::string first, std::string second);

}  // namespace ferrowire::bench
