// HPACK encoding and decoding of one connection's header lists: our coder beside nghttp2's
// (nghttp2_hd_deflate_hd, nghttp2_hd_inflate_hd2) and python3-hpack (bench/hpack_python.py, run
// with /usr/bin/python3), in the same run. One iteration is a new coder working through the 100
// lists of a browser session (requests and responses, cookies, one of 5000 octets); the figure
// to read is items per second, in lists.
//
// Encoding takes the lists as each coder is fed in use: ours as header lines through the block
// writer of a HEADERS frame, nghttp2's as a name/value array. Decoding reads the same blocks (made
// by our encoder) with every coder: ours into its header list, nghttp2's bare (each field is
// looked at, not kept) and, for a like-for-like figure, into the same "name=value" lines.
// Before timing, a checking pass holds every table within its size setting.

#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/foundation/vxrHTTP2_Classes.h"
#include "platform/rtl/Crypto.h"

namespace ferrowire {
namespace {

// The number of header lists in one session; the benchmarks divide by it for octets per list, and
// one iteration counts as this many items.
constexpr int kLists = 100;
// The dynamic table limit given to nghttp2's deflater; OursWithinTable also holds our tables to at
// most this many octets.
constexpr int32_t kTableSize = 4096;

// One header field, kept as a name and a value in list order.
struct Field {
  std::string Name;
  std::string Value;
};
using List = std::vector<Field>;

// Builds the session from a generator seeded with 42, so every run gets the same lists; reordering
// any random() call changes every value after it. Even indices are the 50 requests and odd indices
// are the 50 responses.
std::vector<List> Session()
{
  std::mt19937 random(42);
  const std::string agent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36";
  const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The request paths come from these five, picked by random() % 5, with a "?v=" number below 1000
  // added.
  const char* kinds[] = {"/", "/static/app.js", "/static/style.css", "/img/logo.png", "/api/items"};
  std::vector<List> lists;
  for (int i = 0; i < kLists; ++i) {
    if (i % 2 == 0) {
      const std::string path =
          std::string(kinds[random() % 5]) + "?v=" + std::to_string(random() % 1000);
      List list = {{":method", "GET"},
                   {":scheme", "https"},
                   {":authority", "www.example.com"},
                   {":path", path},
                   {"user-agent", agent},
                   {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                   {"accept-language", "en-US,en;q=0.9"},
                   {"accept-encoding", "gzip, deflate, br"},
                   {"referer", "https://www.example.com/"},
                   {"sec-fetch-mode", "navigate"},
                   {"cookie", "session=" + std::to_string(random()) + "; theme=dark"}};
      // Among the even indices, i % 20 == 10 holds for i = 10, 30, 50, 70 and 90, so five requests
      // get a second cookie.
      if (i % 20 == 10) {
        // Letters are added one at a time until the size reaches 5000, so this value is exactly
        // 5000 octets: the 9 of "tracking=" and 4991 drawn letters.
        std::string big = "tracking=";
        while (big.size() < 5000) big += kBase64[random() % 64];
        list.push_back({"cookie", big});
      }
      lists.push_back(std::move(list));
    } else {
      // For odd i, i % 9 == 1 picks i = 1, 19, 37, 55, 73 and 91, so six responses carry 304. The
      // date's minute is 10 + i % 50, which ranges from 10 to 59.
      lists.push_back({{":status", i % 9 == 1 ? "304" : "200"},
                       {"content-type", "text/html; charset=utf-8"},
                       {"content-length", std::to_string(random() % 100000)},
                       {"date", "Tue, 02 Jan 2024 10:" + std::to_string(10 + i % 50) + ":00 GMT"},
                       {"cache-control", "public, max-age=3600"},
                       {"etag", "\"" + std::to_string(random()) + "\""},
                       {"vary", "Accept-Encoding"},
                       {"server", "Ferrowire 2022.6.0"}});
    }
  }
  return lists;
}

// Builds the session once on first use; every other helper indexes into this same vector.
const std::vector<List>& Lists()
{
  static const std::vector<List> lists = Session();
  return lists;
}

// Writes "name=value" in field order, the form CheckPass compares both decoders' output against.
std::vector<std::string> Lines(const List& list)
{
  std::vector<std::string> lines;
  for (const Field& f : list) lines.push_back(f.Name + "=" + f.Value);
  return lines;
}

// One encoder input per list, in session order, built once from the fields.
const std::vector<TvxrHTTP2HeadersToEncode>& ToEncode()
{
  static const std::vector<TvxrHTTP2HeadersToEncode> lists = [] {
    std::vector<TvxrHTTP2HeadersToEncode> out(Lists().size());
    for (size_t i = 0; i < Lists().size(); ++i) {
      for (const Field& f : Lists()[i]) out[i].AddField(f.Name, f.Value);
    }
    return out;
  }();
  return lists;
}

// Returns a fresh vector on each call. Its pointers refer to the strings held by Lists() without
// copying them, which holds because that vector is static and never changes. The const_cast is
// there because nghttp2_nv takes non-const pointers.
std::vector<std::vector<nghttp2_nv>> NameValueArrays()
{
  std::vector<std::vector<nghttp2_nv>> arrays;
  for (const List& list : Lists()) {
    std::vector<nghttp2_nv> nva;
    for (const Field& f : list) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.Name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(f.Value.data())), f.Name.size(),
                     f.Value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    arrays.push_back(std::move(nva));
  }
  return arrays;
}

// Our encoder's blocks of the session, which every decoder reads.
const std::vector<TBytes>& Blocks()
{
  // A single coder encodes all lists in order, so each block can depend on the dynamic table left
  // by the blocks before it. Any reader must therefore start with a new table and read the blocks
  // in this order.
  static const std::vector<TBytes> blocks = [] {
    TvxrHTTP2_HPACK hpack;
    TvxrHTTP2_Frame_Headers writer(&hpack, nullptr, h2frServerWrite);
    std::vector<TBytes> out;
    for (const TvxrHTTP2HeadersToEncode& list : ToEncode())
      out.push_back(writer.EncodeHeaderBlock(list));
    return out;
  }();
  return blocks;
}

// True when the used size fits the current setting and the setting does not exceed kTableSize.
bool OursWithinTable(const TvxrHTTP2_HPACK& hpack)
{
  return hpack.GetDynamicTableUsedSize() <= hpack.GetDynamicTableSize() &&
         hpack.GetDynamicTableSize() <= kTableSize;
}

// Decodes a block with nghttp2, handing each field to emit.
template <class Emit>
bool Inflate(nghttp2_hd_inflater* inflater, const TBytes& block, Emit&& emit)
{
  const uint8_t* in = block.data();
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // in_final is 1, so nghttp2 knows the whole block is present. Each call consumes some input
    // and emits at most one field.
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    // A decoding error returns false without ending the header block.
    if (used < 0) return false;
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) emit(nv);
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      // Ends the block so the inflater can accept the next block of the same connection.
      nghttp2_hd_inflate_end_headers(inflater);
      return true;
    }
    // Stops when the input is used up and nothing was emitted, so the loop cannot spin on an empty
    // remainder.
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return true;
  }
}

// One pass of every coder over the session, checking lists and table sizes; the failure, or "".
std::string CheckPass()
{
  // Separate encoder and decoder objects stand for the two ends of one connection, and each keeps
  // its own table.
  TvxrHTTP2_HPACK encoder;
  TvxrHTTP2_Frame_Headers writer(&encoder, nullptr, h2frServerWrite);
  TvxrHTTP2_HPACK decoder;
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, kTableSize);
  nghttp2_hd_inflate_new(&inflater);
  // A second inflater reads nghttp2's own blocks; they carry a different table history from our
  // blocks, so they cannot share the first inflater.
  nghttp2_hd_inflater* ngReader = nullptr;
  nghttp2_hd_inflate_new(&ngReader);
  std::vector<std::vector<nghttp2_nv>> arrays = NameValueArrays();
  std::string failure;
  // The loop stops at the first failure, so the message names the first list that went wrong.
  for (size_t i = 0; i < Lists().size() && failure.empty(); ++i) {
    const TBytes block = writer.EncodeHeaderBlock(ToEncode()[i]);
    // This encoder starts empty and receives the same inputs in the same order as the one in
    // Blocks(), so its bytes must match.
    if (block != Blocks()[i]) failure = "our encoder is not deterministic";
    TvxrHTTP2DecodedHeaders ours;
    decoder.Decode(block, 0, block.size(), ours);
    std::vector<std::string> theirs;
    Inflate(inflater, block, [&](const nghttp2_nv& nv) {
      theirs.push_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen) + "=" +
                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    });
    if (ours.Lines() != Lines(Lists()[i]) || theirs != Lines(Lists()[i])) {
      failure = "list " + std::to_string(i) + " did not come back";
    }
    // nghttp2's own blocks, read back by ours.
    TBytes ng(nghttp2_hd_deflate_bound(deflater, arrays[i].data(), arrays[i].size()));
    const ssize_t n =
        nghttp2_hd_deflate_hd(deflater, ng.data(), ng.size(), arrays[i].data(), arrays[i].size());
    // It is trimmed to the octets written. On an error it becomes empty, so the read-back below
    // fails the comparison.
    ng.resize(n < 0 ? 0 : static_cast<size_t>(n));
    std::vector<std::string> back;
    Inflate(ngReader, ng, [&](const nghttp2_nv& nv) {
      back.push_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen) + "=" +
                     std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    });
    if (back != Lines(Lists()[i])) failure = "nghttp2 did not read its own block";
    if (!OursWithinTable(encoder) || !OursWithinTable(decoder)) {
      failure = "our table went past its size setting";
    }
    if (nghttp2_hd_deflate_get_dynamic_table_size(deflater) >
            nghttp2_hd_deflate_get_max_dynamic_table_size(deflater) ||
        nghttp2_hd_inflate_get_dynamic_table_size(inflater) >
            nghttp2_hd_inflate_get_max_dynamic_table_size(inflater)) {
      failure = "nghttp2's table went past its size setting";
    }
  }
  // All three nghttp2 coders are freed whether or not a failure was found.
  nghttp2_hd_deflate_del(deflater);
  nghttp2_hd_inflate_del(inflater);
  nghttp2_hd_inflate_del(ngReader);
  return failure;
}

bool Checked(benchmark::State& state)
{
  // Static, so the checking pass runs once for all benchmarks in the process.
  static const std::string failure = CheckPass();
  if (failure.empty()) return true;
  state.SkipWithError(failure.c_str());
  // The empty loop still goes through state after the skip is set.
  for (auto _ : state) {
  }
  return false;
}

void BM_HpackEncode_Ferrowire(benchmark::State& state)
{
  if (!Checked(state)) return;
  size_t octets = 0;
  // A new coder in every iteration means each pass starts with an empty dynamic table, like a new
  // connection.
  for (auto _ : state) {
    TvxrHTTP2_HPACK hpack;
    TvxrHTTP2_Frame_Headers writer(&hpack, nullptr, h2frServerWrite);
    for (const TvxrHTTP2HeadersToEncode& list : ToEncode()) {
      octets += writer.EncodeHeaderBlock(list).size();
    }
  }
  // The octets from all iterations, divided by iterations × 100 lists.
  state.counters["octets_per_list"] = static_cast<double>(octets) / (state.iterations() * kLists);
  state.SetItemsProcessed(state.iterations() * kLists);
}
BENCHMARK(BM_HpackEncode_Ferrowire);

void BM_HpackEncode_Nghttp2(benchmark::State& state)
{
  if (!Checked(state)) return;
  std::vector<std::vector<nghttp2_nv>> arrays = NameValueArrays();
  // One 64 KiB output buffer is reused for every list, since the octets are only counted.
  TBytes buffer(64 * 1024);
  size_t octets = 0;
  for (auto _ : state) {
    nghttp2_hd_deflater* deflater = nullptr;
    // Created inside the loop so each pass starts with an empty table, matching our encoder's
    // fresh start.
    nghttp2_hd_deflate_new(&deflater, kTableSize);
    for (std::vector<nghttp2_nv>& nva : arrays) {
      octets += static_cast<size_t>(
          nghttp2_hd_deflate_hd(deflater, buffer.data(), buffer.size(), nva.data(), nva.size()));
    }
    nghttp2_hd_deflate_del(deflater);
  }
  state.counters["octets_per_list"] = static_cast<double>(octets) / (state.iterations() * kLists);
  state.SetItemsProcessed(state.iterations() * kLists);
}
BENCHMARK(BM_HpackEncode_Nghttp2);

void BM_HpackDecode_Ferrowire(benchmark::State& state)
{
  if (!Checked(state)) return;
  TvxrHTTP2DecodedHeaders headers;
  size_t fields = 0;
  for (auto _ : state) {
    TvxrHTTP2_HPACK hpack;
    for (const TBytes& block : Blocks()) {
      hpack.Decode(block, 0, block.size(), headers);
      fields += static_cast<size_t>(headers.Count());
    }
  }
  // The summed field counts are handed to DoNotOptimize so the decoding is not optimized away.
  benchmark::DoNotOptimize(fields);
  state.SetItemsProcessed(state.iterations() * kLists);
}
BENCHMARK(BM_HpackDecode_Ferrowire);

void BM_HpackDecode_Nghttp2(benchmark::State& state)
{
  if (!Checked(state)) return;
  size_t octets = 0;
  for (auto _ : state) {
    nghttp2_hd_inflater* inflater = nullptr;
    // A new inflater for each pass, because Blocks() was written from an empty table.
    nghttp2_hd_inflate_new(&inflater);
    for (const TBytes& block : Blocks()) {
      // Only the name and value lengths are added up; nothing is kept.
      Inflate(inflater, block, [&](const nghttp2_nv& nv) { octets += nv.namelen + nv.valuelen; });
    }
    nghttp2_hd_inflate_del(inflater);
  }
  benchmark::DoNotOptimize(octets);
  state.SetItemsProcessed(state.iterations() * kLists);
}
BENCHMARK(BM_HpackDecode_Nghttp2);

void BM_HpackDecode_Nghttp2IntoLines(benchmark::State& state)
{
  if (!Checked(state)) return;
  std::vector<std::string> lines;
  size_t fields = 0;
  for (auto _ : state) {
    nghttp2_hd_inflater* inflater = nullptr;
    nghttp2_hd_inflate_new(&inflater);
    for (const TBytes& block : Blocks()) {
      lines.clear();
      Inflate(inflater, block, [&](const nghttp2_nv& nv) {
        std::string line;
        // The reserve makes exactly the length of "name=value", so each line needs a single
        // allocation.
        line.reserve(nv.namelen + 1 + nv.valuelen);
        line.append(reinterpret_cast<char*>(nv.name), nv.namelen).append(1, '=');
        line.append(reinterpret_cast<char*>(nv.value), nv.valuelen);
        lines.push_back(std::move(line));
      });
      fields += lines.size();
    }
    nghttp2_hd_inflate_del(inflater);
  }
  benchmark::DoNotOptimize(fields);
  state.SetItemsProcessed(state.iterations() * kLists);
}
BENCHMARK(BM_HpackDecode_Nghttp2IntoLines);

// python3-hpack's seconds per session pass: encoding and decoding, or nothing when it did not run.
struct PythonTimes {
  // A zero here means no time was read, and PythonBenchmark skips it.
  double Encode = 0;
  double Decode = 0;
};

const PythonTimes& Python()
{
  static const PythonTimes times = [] {
    PythonTimes t;
    // The process id in the name keeps simultaneous runs from sharing a file.
    const std::string path = "/tmp/ferrowire-hpack-bench-" + std::to_string(getpid()) + ".txt";
    {
      std::ofstream out(path);
      for (const List& list : Lists()) {
        std::string line;
        for (const Field& f : list) {
          // One line per list, with fields separated by tabs and each field written as hex name,
          // colon, hex value.
          line += (line.empty() ? "" : "\t") + rtl::HexOf(BytesOf(f.Name)) + ":" +
                  rtl::HexOf(BytesOf(f.Value));
        }
        out << line << "\n";
      }
    }
    const std::string command =
        std::string("/usr/bin/python3 ") + FERROWIRE_SOURCE_DIR + "/bench/hpack_python.py " + path;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      // Anything other than two numbers resets both times to zero.
      if (std::fscanf(pipe, "%lf %lf", &t.Encode, &t.Decode) != 2) t = {};
      pclose(pipe);
    }
    // The list file is removed once the script has finished or failed to start.
    std::remove(path.c_str());
    return t;
  }();
  return times;
}

void PythonBenchmark(benchmark::State& state, double seconds)
{
  if (seconds <= 0) {
    state.SkipWithError("python3-hpack did not run");
    for (auto _ : state) {
    }
    return;
  }
  // Each iteration reports the script's measured seconds as manual time; registration fixes it to
  // one iteration.
  for (auto _ : state) state.SetIterationTime(seconds);
  state.SetItemsProcessed(state.iterations() * kLists);
}

void BM_HpackEncode_Python(benchmark::State& state)
{
  // Encode and Decode share the single static Python() run, so the script runs only once for both
  // benchmarks.
  PythonBenchmark(state, Python().Encode);
}
BENCHMARK(BM_HpackEncode_Python)->UseManualTime()->Iterations(1);

void BM_HpackDecode_Python(benchmark::State& state)
{
  PythonBenchmark(state, Python().Decode);
}
BENCHMARK(BM_HpackDecode_Python)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace ferrowire
