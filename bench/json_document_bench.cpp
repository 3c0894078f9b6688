// The JSON document reading and writing a 1 MiB document (records of objects, arrays, escaped
// strings, numbers, Booleans and nulls) next to nlohmann-json parsing and dumping the same text
// in the same run, with the heap each read document takes, and python's json.loads and
// json.dumps on the same text (median milliseconds, as counters of their own entry).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/foundation/vxrJSON.h"

namespace ferrowire {
namespace {

// The generator in Document() stops adding records only once the text has reached this size, so
// the final text is slightly longer than 1 MiB: the last record crosses the limit and "]}" follows
// it.
constexpr size_t kMiB = 1024 * 1024;

// About 1 MiB of records, the same text every run.
const std::string& Document()
{
  // A function-local static built on first use. Because the seed is fixed, every benchmark and
  // every run parses exactly the same text.
  static const std::string text = [] {
    std::string out = "{\"generator\":\"bench\",\"records\":[";
    uint32_t seed = 19;
    // A linear congruential generator seeded with 19. The comma operator first stores the new
    // seed, then yields bits 8 to 23 of it, so each value lies in 0..65535.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
    // The size is checked before each record is added, so the document ends with the first record
    // that pushes it past kMiB.
    for (int i = 0; out.size() < kMiB; ++i) {
      if (i > 0) out += ',';
      out += "{\"id\":" + std::to_string(100000 + i);
      out += ",\"name\":\"user-" + std::to_string(next()) + "\"";
      out += ",\"email\":\"user" + std::to_string(i) + "@example.org\"";
      out += ",\"active\":";
      out += (next() & 1) ? "true" : "false";
      // Subtracting 32768 gives an integer part in -32768..32767. The fraction's digits are not
      // zero-padded, so next() values of 5 and then 7 give "-32763.7".
      out += ",\"score\":" + std::to_string(static_cast<int>(next()) - 32768) + "." +
             std::to_string(next() % 1000);
      // Writes the ratio in exponent form, so readers must also handle numbers with an "e-3"
      // exponent.
      out += ",\"ratio\":" + std::to_string(next() % 1000) + "e-3";
      out += ",\"tags\":[\"alpha\",\"beta\",\"t" + std::to_string(next() % 50) + "\"]";
      out += ",\"note\":\"Line one\\nsaid \\\"hi\\\" \\\\ path \\/ caf\\u00e9 \\ud83d\\ude00 #" +
             std::to_string(i) + "\"";
      out += ",\"pos\":{\"x\":" + std::to_string(next() % 100) + ".5,\"y\":-" +
             std::to_string(next() % 100) + ".25}";
      out += ",\"ids\":[";
      // Writes six numbers, with a comma before every one except the first.
      for (int k = 0; k < 6; ++k) out += (k ? "," : "") + std::to_string(next());
      out += "],\"parent\":null}";
    }
    out += "]}";
    return out;
  }();
  return text;
}

// mallinfo2's uordblks counts the bytes the glibc allocator has handed out and not yet freed.
// Reading it before and after a parse gives the heap that the parsed document holds.
size_t HeapInUse()
{
  return mallinfo2().uordblks;
}

void BM_Read_Ferrowire(benchmark::State& state)
{
  const std::string& text = Document();
  for (auto _ : state) {
    TvxrJSON doc;
    // The document is destroyed at the end of each iteration, so the timed loop also includes
    // freeing it.
    benchmark::DoNotOptimize(doc.Read(text));
  }
  // This is measured after the timed loop. The unique_ptr keeps the document alive past the second
  // reading, so the difference includes the document and its own allocation.
  const size_t before = HeapInUse();
  auto doc = std::make_unique<TvxrJSON>();
  if (!doc->Read(text)) state.SkipWithError("the document did not read");
  state.counters["heap_bytes"] = static_cast<double>(HeapInUse() - before);
  // Throughput is counted in input bytes: 1 MiB per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Read_Ferrowire)->Unit(benchmark::kMillisecond);

void BM_Read_Nlohmann(benchmark::State& state)
{
  const std::string& text = Document();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  const size_t before = HeapInUse();
  // Parsed into a heap object so that it stays alive until after the second heap reading, matching
  // the Ferrowire measurement.
  auto doc = std::make_unique<nlohmann::json>(nlohmann::json::parse(text));
  state.counters["heap_bytes"] = static_cast<double>(HeapInUse() - before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Read_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_Write_Ferrowire(benchmark::State& state)
{
  TvxrJSON doc;
  // The document is read once, outside the loop, so only GetText is timed.
  if (!doc.Read(Document())) state.SkipWithError("the document did not read");
  size_t size = 0;
  for (auto _ : state) {
    const std::string out = doc.GetText();
    // Throughput here counts the bytes written out, taken from the last output, which can differ
    // in size from the input text.
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Write_Ferrowire)->Unit(benchmark::kMillisecond);

void BM_Write_Nlohmann(benchmark::State& state)
{
  const auto doc = nlohmann::json::parse(Document());
  size_t size = 0;
  for (auto _ : state) {
    const std::string out = doc.dump();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Write_Nlohmann)->Unit(benchmark::kMillisecond);

// python's json on the same text, run once: its own medians become counters.
void BM_Python(benchmark::State& state)
{
  // mkstemp replaces the XXXXXX in place, so the template must be a writable array; path then
  // names the created file.
  char path[] = "/tmp/ferrowire-json-bench-XXXXXX";
  const int fd = mkstemp(path);
  const std::string& text = Document();
  // The whole text must be written in a single call, or the benchmark is marked as skipped.
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the document to a temporary file");
  }
  if (fd >= 0) close(fd);
  double loads = 0, dumps = 0;
  for (auto _ : state) {
    // Relies on FERROWIRE_SOURCE_DIR expanding to a string literal, so that it joins the adjacent
    // literals at compile time.
    const std::string command =
        "/usr/bin/python3 " FERROWIRE_SOURCE_DIR "/bench/json_python_bench.py " + std::string(path);
    FILE* pipe = popen(command.c_str(), "r");
    // The script must print two numbers, the loads median and then the dumps median in
    // milliseconds; they are reported as this entry's counters.
    if (!pipe || std::fscanf(pipe, "%lf %lf", &loads, &dumps) != 2) {
      state.SkipWithError("python's json did not run");
    }
    if (pipe) pclose(pipe);
  }
  // Removes the temporary document file once the script has run.
  unlink(path);
  state.counters["loads_ms"] = loads;
  state.counters["dumps_ms"] = dumps;
}
// One iteration only: the script measures its own medians.
BENCHMARK(BM_Python)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrowire
