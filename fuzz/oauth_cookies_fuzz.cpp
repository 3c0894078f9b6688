// The provider login's cookie and bearer checks on arbitrary header lines: each input line is a
// request header (HTTP/1.1 and HTTP/2 forms); the checks must answer without raising, and only
// the one live token ID that the component holds may pass. A crash, a sanitizer report, an
// escaped exception or a token that passes without being the live ID is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"

namespace {
using namespace ferrowire;

struct Fixture {
  Fixture()
  {
    Server.RegisterProvider("p", "c", "s", "https://p/auth", "https://p/token", "", "/login",
                            "https://me/cb");
    Token = Server
                .AddToken(Server.GetProviders().GetProvider("p"), "provider-token", "",
                          Server.NowMs() + 3'600'000, "")
                ->ID;
  }
  TvxrHTTPComponentServer_OAuth2_Provider Server;
  std::string Token;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Fixture* fixture = new Fixture;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* first : {"GET / HTTP/1.1", ":method=GET"}) {
    rtl::StringList headers;
    headers.Add(first);
    rtl::StringList lines;
    lines.SetText(text);
    headers.AddStrings(lines);
    const std::string id = fixture->Server.GetTokenFromCookieHeader(headers);
    if (id.size() > text.size()) std::abort();
    const bool valid = fixture->Server.IsOAuth2TokenValid(nullptr, headers);
    if (valid && text.find(fixture->Token) == std::string::npos) std::abort();
    TvxrHTTPOAuth2Reply reply;
    (void)fixture->Server.Answer(nullptr, headers, reply);
  }
  return 0;
}
