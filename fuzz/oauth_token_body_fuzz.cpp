// The authorization server's token endpoint and sign-in form on arbitrary bodies, over a
// server that holds one application, one pending sign-in and one issued token pair. Every
// answer must be a single reply: a JSON object for the token endpoint (200 only with an
// access token), a page, a status or a redirect for the form, and no exception. A crash, a
// sanitizer report, an escaped exception, a reply that is not JSON or a secret in a reply is a
// finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"
#include "lib/foundation/vxrJSON.h"

namespace {
using namespace ferrowire;

struct Fixture {
  Fixture()
  {
    Server.RegisterApp("app", "https://app/cb", ClientId, ClientSecret);
    Server.AddToken("app", "access", Server.NowMs() + 3'600'000, "refresh");
    Server.OnOAuth2Authentication = [](auto*, auto*, const std::string& u, const std::string&,
                                       bool& ok) { ok = u == "u"; };
  }
  TvxrHTTPComponentServer_OAuth2 Server;
  std::string ClientId, ClientSecret;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Fixture* fixture = new Fixture;
  TvxrHTTPComponentServer_OAuth2& server = fixture->Server;
  const TBytes body(data, data + size);
  const std::string text(body.begin(), body.end());
  TvxrHTTPOAuth2Reply reply;
  rtl::StringList token;
  token.Add("POST /vxr/oauth2/token HTTP/1.1");
  if (!server.Answer(nullptr, token, &body, reply)) std::abort();
  TvxrJSON json;
  if (!json.Read(reply.Content)) std::abort();
  if ((reply.Status == 200) != (json.GetNode("access_token") != nullptr)) std::abort();
  if (reply.Content.find(fixture->ClientSecret) != std::string::npos &&
      text.find(fixture->ClientSecret) == std::string::npos) {
    std::abort();
  }
  rtl::StringList form;
  form.Add("POST /vxr/oauth2/auth HTTP/1.1");
  if (!server.Answer(nullptr, form, &body, reply)) std::abort();
  if (reply.Location.empty() && reply.Status == 0) std::abort();
  // Keep the sign-ins the inputs start from bounded.
  if (server.GetRequests().PendingCount() > 1000) server.GetRequests().Clear();
  return 0;
}
