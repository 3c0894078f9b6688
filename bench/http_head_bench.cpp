// The HTTP/1.1 server processing of one request whose head arrives a byte at a time, a step per
// byte, for heads of 16, 64 and 256 KiB: the time per head octet stays flat as the head grows
// (each step looks only at the octets that came since the last).

#include <benchmark/benchmark.h>

#include <string>

#include "platform/net/HttpProcessor.h"
#include "platform/net/MemoryIOHandler.h"

using namespace ferrowire;

namespace {

std::string Head(size_t aSize)
{
  std::string head = "GET /a HTTP/1.1\r\nHost: h\r\n";
  while (head.size() + 40 < aSize) head += "X-Field: " + std::string(29, 'v') + "\r\n";
  return head + "\r\n";
}

void HeadByteByByte(benchmark::State& state)
{
  const std::string head = Head(static_cast<size_t>(state.range(0)));
  net::HttpProcessor processor;
  processor.OnCommandGet = [](net::TcpServerContext*, net::HttpRequest&,
                              net::HttpResponse& response) { response.ContentText = "ok"; };
  for (auto _ : state) {
    net::MemoryIOHandler io;
    net::HttpExchange exchange;
    for (const char c : head) {
      io.Feed(std::string_view(&c, 1));
      io.DeliverAll();
      processor.Step(nullptr, io, exchange);
    }
    if (exchange.Answered() != 1) state.SkipWithError("the request was not answered");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK(HeadByteByByte)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
