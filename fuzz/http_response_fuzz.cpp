// The HTTP client's reading of an answer: the head (bounded), the framing it chooses and the
// chunked decoder, fed the input as a server's bytes; also the traffic log's masking.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/endpoints/vxrHTTP_Client.h"
#include "platform/net/HttpParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ferrowire;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  net::HttpHeadParser head(net::HttpHeadParser::Kind::Response, 65536);
  if (head.Parse(bytes) == net::HttpParseResult::Complete) {
    net::HttpBodyFraming framing;
    std::string error;
    if (net::ResponseBodyFraming(head.Fields, "GET", head.Status, framing, error) &&
        framing.Type == net::HttpBodyFraming::Chunked) {
      net::HttpChunkedDecoder decoder;
      TBytes decoded;
      const auto* rest = data + head.Consumed;
      decoder.Decode(rest, size - head.Consumed, decoded);
    }
  }
  MaskHTTPSecrets(bytes);
  return 0;
}
