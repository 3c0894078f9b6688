// Query and form decoding of the OAuth 2.0 servers on arbitrary bytes: the input is read as a
// request target (its query taken apart and matched against an endpoint) and as a form body.
// Every decoded pair, encoded again with URLEncodeText, must decode to itself. A crash, a
// sanitizer report, an escaped exception or a mismatch is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/endpoints/vxrHTTP_OAuth_Server.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ferrowire;
  const std::string text(reinterpret_cast<const char*>(data), size);
  rtl::StringList headers;
  headers.Add("GET " + text + " HTTP/1.1");
  (void)IsRequestFor(headers, "GET", "/vxr/oauth2/auth");
  rtl::StringList http2;
  http2.Add(":method=GET");
  http2.Add(":path=" + text);
  if (GetQueryString(http2).size() > text.size()) std::abort();
  for (const std::string& query : {GetQueryString(headers), text}) {
    for (const auto& [name, value] : DecodeQueryPairs(query)) {
      const TvxrQueryPairs again =
          DecodeQueryPairs(URLEncodeText(name) + "=" + URLEncodeText(value));
      if (!name.empty() &&
          (again.size() != 1 || again[0].first != name || again[0].second != value)) {
        std::abort();
      }
    }
  }
  (void)GetBoundary(text);
  return 0;
}
