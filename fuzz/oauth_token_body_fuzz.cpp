// The authorization server's token endpoint and sign-in form on arbitrary bodies, over a
// server that holds one application, one pending sign-in and one issued token pair. Every
// answer must be a single reply: a JSON object for the token endpoint (200 only with an
// access token), a page, a status or a redirect for the form, and no exception. A crash, a
// sanitizer report, an escaped exception, a reply that is not JSON or a secret in a reply is a
// finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// A finding: which check failed and the reply it failed on, then the abort libFuzzer reports.
[[noreturn]] void Finding(const char* check, const TvxrHTTPOAuth2Reply& reply)
{
  std::fprintf(stderr, "finding: %s\nstatus %d, location \"%s\", content:\n%s\n", check,
               reply.Status, reply.Location.c_str(), reply.Content.c_str());
  std::abort();
}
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
  if (!server.Answer(nullptr, token, &body, reply))
    Finding("the token endpoint did not answer", reply);
  TvxrJSON json;
  if (!json.Read(reply.Content)) Finding("the token reply is not JSON", reply);
  if ((reply.Status == 200) != (json.GetNode("access_token") != nullptr)) {
    Finding("200 without an access token, or one without 200", reply);
  }
  if (reply.Content.find(fixture->ClientSecret) != std::string::npos &&
      text.find(fixture->ClientSecret) == std::string::npos) {
    Finding("the client secret in a token reply", reply);
  }
  rtl::StringList form;
  form.Add("POST /vxr/oauth2/auth HTTP/1.1");
  if (!server.Answer(nullptr, form, &body, reply)) Finding("the form did not answer", reply);
  if (reply.Location.empty() && reply.Status == 0) Finding("the form answered nothing", reply);
  // Keep the sign-ins the inputs start from bounded.
  if (server.GetRequests().PendingCount() > 1000) server.GetRequests().Clear();
  return 0;
}
