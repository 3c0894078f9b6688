// The OAuth 2.0 client's redirect handling: any query on the redirect endpoint, with the state
// of a flow in progress. The token URL is not https, so a code is refused without a request.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/endpoints/vxrHTTP_OAuth2_Client.h"

namespace {

class RedirectTarget : public ferrowire::TvxrHTTPComponentClient_OAuth2 {
 public:
  void Redirect(const std::string& query)
  {
    ferrowire::net::HttpRequest request;
    ferrowire::net::HttpResponse response;
    request.Document = "/";
    request.QueryParams = query;
    OnHTTPCommandGetEvent(nullptr, request, response);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  RedirectTarget target;
  target.AuthorizationServerOptions.TokenURL = "http://127.0.0.1:1/token";
  target.OAuth2Options.SetState("0123456789ABCDEF0123456789ABCDEF");
  target.Redirect(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
