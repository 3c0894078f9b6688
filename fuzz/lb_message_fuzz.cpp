// The load-balancer link's readers on arbitrary bytes: the first byte picks the reader (text
// message, binary message, client connection, server binding, server data), the rest is the
// message. A message that reads must write out and read back to the same fields; a refused one
// raises only the link's own exception. A mismatch, a crash or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/endpoints/vxrWebSocket_LoadBalancer_Message.h"

namespace {

using namespace ferrowire;

void TextMessage(std::string_view input)
{
  TvxrWSLoadBalancerMessage message;
  try {
    message.Read(input);
  } catch (const TvxrWSLoadBalancerException&) {
    return;
  }
  TvxrWSLoadBalancerMessage again;
  again.Read(message.Write());
  if (again.FGuid != message.FGuid || again.FChannel != message.FChannel ||
      again.FProtocol != message.FProtocol || again.FInclude != message.FInclude ||
      again.FExclude != message.FExclude || again.FText != message.FText) {
    std::abort();
  }
}

void BinaryMessage(std::string_view input)
{
  rtl::MemoryStream stream(TBytes(input.begin(), input.end()));
  TvxrWSLoadBalancerBinary message;
  try {
    message.Read(stream);
  } catch (const TvxrWSLoadBalancerException&) {
    if (stream.Bytes() != TBytes(input.begin(), input.end())) std::abort();
    return;
  }
  const TBytes payload = stream.Bytes();
  message.Write(stream);
  TvxrWSLoadBalancerBinary again;
  again.Read(stream);
  if (stream.Bytes() != payload) std::abort();
}

template <class T>
void Object(std::string_view input)
{
  T message;
  try {
    message.Read(input);
  } catch (const TvxrWSLoadBalancerException&) {
    return;
  }
  T again;
  again.Read(message.Write());
  if (again.Write() != message.Write()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      TextMessage(input);
      break;
    case 1:
      BinaryMessage(input);
      break;
    case 2:
      Object<TvxrWSLoadBalancerClientConnection>(input);
      break;
    case 3:
      Object<TvxrWSLoadBalancerServerBinding>(input);
      break;
    default:
      Object<TvxrWSLoadBalancerServerData>(input);
      break;
  }
  return 0;
}
