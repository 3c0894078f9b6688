// One process of HTTPS GETs, for bench_http_client's comparison of a new process with curl: a
// new HTTP client trusting one root file makes COUNT sequential GETs of URL (the first connects,
// the others use the kept connection). Prints the microseconds from making the client to the
// end of its first GET, then to the end of the last.
//
//   bench_https_gets URL ROOT_FILE COUNT

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/endpoints/vxrHTTP_Client.h"

int main(int argc, char** argv)
{
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL ROOT_FILE COUNT\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const long count = std::strtol(argv[3], nullptr, 10);
  using Clock = std::chrono::steady_clock;
  const auto microseconds = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  try {
    const auto start = Clock::now();
    ferrowire::TvxrIdHTTP http;
    http.TLSOptions.RootCertFile = argv[2];
    http.TLSOptions.VerifyCertificate = true;
    double first = 0;
    for (long i = 0; i < count; ++i) {
      if (http.Get(url).size() != 1024) return 1;
      if (i == 0) first = microseconds(Clock::now() - start);
    }
    std::printf("%.0f %.0f\n", first, microseconds(Clock::now() - start));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
