// The authorization server's bearer check with 10 and with 100,000 live tokens (the lookup must
// not slow down with the number of tokens: the ratio "100k vs 10" should stay near 1), and the
// memory one live token costs: tokens issued through the full path (page, sign-in, code
// exchange), heap in use before and after (glibc mallinfo2), reported as bytes per token.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRatios.h"
#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"
#include "lib/foundation/vxrJSON.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"

namespace ferrowire {
namespace {

struct Issuer {
  Issuer()
  {
    Server.RegisterApp("bench", "https://app.test/cb", ClientId, ClientSecret);
    Server.OnOAuth2Authentication = [](auto*, auto*, const std::string&, const std::string&,
                                       bool& ok) { ok = true; };
    Server.GetOAuth2Options().MaxPendingRequests = 1 << 30;
  }
  TvxrHTTPOAuth2Reply Call(const std::string& line, const std::string& body)
  {
    rtl::StringList headers;
    headers.Add(line);
    const TBytes bytes(body.begin(), body.end());
    TvxrHTTPOAuth2Reply reply;
    Server.Answer(nullptr, headers, &bytes, reply);
    return reply;
  }
  // One token through the page, the sign-in and the exchange.
  std::string Issue()
  {
    const std::string page = Call("GET /vxr/oauth2/auth?response_type=code&client_id=" + ClientId +
                                      "&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&scope=read"
                                      "&state=xyz HTTP/1.1",
                                  "")
                                 .Content;
    const size_t at = page.find("name=\"id\" value=\"") + 17;
    const std::string location =
        Call("POST /vxr/oauth2/auth HTTP/1.1",
             "request_type=sign-in&username=u&password=p&id=" + page.substr(at, 64))
            .Location;
    const std::string code = location.substr(location.find("code=") + 5, 32);
    const TvxrHTTPOAuth2Reply r =
        Call("POST /vxr/oauth2/token HTTP/1.1",
             "grant_type=authorization_code&code=" + code +
                 "&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&client_id=" + ClientId +
                 "&client_secret=" + ClientSecret);
    TvxrJSON json;
    json.Read(r.Content);
    return json.GetNode("access_token")->GetString();
  }
  TvxrHTTPComponentServer_OAuth2 Server;
  std::string ClientId, ClientSecret;
};

void BearerCheck(benchmark::State& state)
{
  Issuer issuer;
  std::vector<std::string> tokens;
  for (int64_t i = 0; i < state.range(0); ++i) {
    tokens.push_back("t" + std::to_string(i) + std::string(60, 'x'));
    issuer.Server.AddToken("bench", tokens.back(), issuer.Server.NowMs() + 3'600'000, "");
  }
  std::vector<rtl::StringList> requests(64);
  for (size_t i = 0; i < requests.size(); ++i) {
    requests[i].Add("GET /chat HTTP/1.1");
    requests[i].Add("Authorization: Bearer " + tokens[(i * 7919) % tokens.size()]);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        issuer.Server.IsOAuth2TokenValid(nullptr, requests[i++ % requests.size()]));
  }
}
BENCHMARK(BearerCheck)->Arg(10)->Arg(100000);

void BytesPerToken(benchmark::State& state)
{
  for (auto _ : state) {
    auto issuer = std::make_unique<Issuer>();
    issuer->Issue();  // the first one warms the resource and the tables
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    for (int64_t i = 0; i < state.range(0); ++i) issuer->Issue();
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_token"] =
        static_cast<double>(after - before) / static_cast<double>(state.range(0));
  }
}
BENCHMARK(BytesPerToken)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool Ratios = [] {
  bench::AddRatio("bearer check, 100k vs 10 live tokens", "BearerCheck/100000", "BearerCheck/10");
  return true;
}();

}  // namespace
}  // namespace ferrowire
