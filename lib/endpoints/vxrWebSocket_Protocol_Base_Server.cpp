/*
 * Each of the four built-in file classes answers a request with text loaded from a named embedded
 * resource. A resource that fails to load yields empty text rather than an exception.
 * RegisterBuiltInFileProviders registers the four classes with TvxrWSHTTPResponse inside
 * std::call_once, so servers made one after another register them only once.
 */
#include "lib/endpoints/vxrWebSocket_Protocol_Base_Server.h"

#include <mutex>

#include "lib/foundation/vxrWebSocket_Resources.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire {

namespace {

// A resource that cannot be loaded gives an empty text.
std::string ResourceText(const char* aName)
{
  try {
    return LoadResourceText(aName);
  } catch (const Exception&) {
    return {};
  }
}

}  // namespace

std::string TvxrWSProtocol_JS_Base::GetResponseMessage()
{
  return ResourceText("VXR_JS_FERROWIRE");
}

std::string TvxrWSProtocol_JS_Flash::GetResponseMessage()
{
  return ResourceText("VXR_JS_FERROWIREFLASH");
}

std::string TvxrWSProtocol_JS_EventSource::GetResponseMessage()
{
  return ResourceText("VXR_JS_FERROWIREEVENTSOURCE");
}

std::string TvxrWSProtocol_HTML_Base::GetResponseMessage()
{
  return ResourceText("VXR_HTML_FERROWIRE");
}

void RegisterBuiltInFileProviders()
{
  static std::once_flag once;
  // call_once also makes concurrent callers wait until the first registration is finished.
  std::call_once(once, [] {
    TvxrWSHTTPResponse::RegisterFileName<TvxrWSProtocol_JS_Base>();
    TvxrWSHTTPResponse::RegisterFileName<TvxrWSProtocol_JS_Flash>();
    TvxrWSHTTPResponse::RegisterFileName<TvxrWSProtocol_JS_EventSource>();
    TvxrWSHTTPResponse::RegisterFileName<TvxrWSProtocol_HTML_Base>();
  });
}

}  // namespace ferrowire
