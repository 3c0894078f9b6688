// The authorization server's bearer check with 10 and with 100,000 live tokens (the lookup must
// not slow down with the number of tokens: the ratio "100k vs 10" should stay near 1), and the
// memory one live token costs: tokens issued through the full path (page, sign-in, code
// exchange), heap in use before and after (glibc mallinfo2), reported as bytes per token. The
// records of failed sign-ins likewise: what a failure costs once they are full, with 100, 10,000
// and 100,000 of them (no walk over the records: 1,000 times as many records cost a few times as
// much, the price of their hash tables falling out of the caches, and the ratio "100k vs 100"
// stays far above the 0.001 a walk would give), and the bytes one failure holds in them.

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

// A failed sign-in of a new user name from a new address while the records of failed sign-ins
// are full (Arg: their bound, up to the default 100,000): the one touched longest ago makes
// room, whatever the bound.
void SignInRecordAtTheBound(benchmark::State& state)
{
  TvxrHTTPOAuth2AccountThrottle names;
  TvxrHTTPOAuth2SignInFailures addresses;
  const auto bound = static_cast<size_t>(state.range(0));
  names.MaxAccounts = names.MaxBlocks = addresses.MaxAddresses = bound;
  const TvxrHTTPOAuth2AccountThrottle::Limits limits;
  int64_t n = 0;
  const auto fail = [&] {
    const std::string address = "10." + std::to_string(n >> 16 & 255) + "." +
                                std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255);
    names.Admit("user" + std::to_string(n), address, 1000, limits);
    addresses.Failed(address, 1000, 600'000);
    ++n;
  };
  while (static_cast<size_t>(n) < bound) fail();
  for (auto _ : state) fail();
}
BENCHMARK(SignInRecordAtTheBound)->Arg(100)->Arg(10000)->Arg(100000);

// The memory the records of failed sign-ins hold at their default bounds: a new user name from
// a new address fills one record in each table (name, name and block, address).
void BytesPerSignInRecord(benchmark::State& state)
{
  for (auto _ : state) {
    auto names = std::make_unique<TvxrHTTPOAuth2AccountThrottle>();
    auto addresses = std::make_unique<TvxrHTTPOAuth2SignInFailures>();
    const TvxrHTTPOAuth2AccountThrottle::Limits limits;
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    for (int64_t i = 0; i < state.range(0); ++i) {
      const std::string address = "2001:db8:" + std::to_string(i) + "::/64";
      names->Admit("someone.with.a.name" + std::to_string(i), address, 1000, limits);
      addresses->Failed(address, 1000, 600'000);
    }
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_failure"] =
        static_cast<double>(after - before) / static_cast<double>(state.range(0));
  }
}
BENCHMARK(BytesPerSignInRecord)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool Ratios = [] {
  bench::AddRatio("bearer check, 100k vs 10 live tokens", "BearerCheck/100000", "BearerCheck/10");
  bench::AddRatio("failed sign-in at the records' bound, 100k vs 100",
                  "SignInRecordAtTheBound/100000", "SignInRecordAtTheBound/100");
  return true;
}();

}  // namespace
}  // namespace ferrowire
