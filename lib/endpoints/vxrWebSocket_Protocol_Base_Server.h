#pragma once
// The built-in files the servers answer themselves: the library's browser client script, its
// two fall-back scripts (Server-Sent Events and the Flash stub) and the test page, each taken
// from the library's embedded resources.

#include <string>

#include "lib/endpoints/vxrWebSocket_HTTPResponse.h"

namespace ferrowire {

// "Ferrowire.js" from the resource "VXR_JS_FERROWIRE".
class TvxrWSProtocol_JS_Base : public TvxrWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "Ferrowire.js"; }
  std::string GetResponseMessage() override;
};

// "FerrowireFlash.js" from "VXR_JS_FERROWIREFLASH".
class TvxrWSProtocol_JS_Flash : public TvxrWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "FerrowireFlash.js"; }
  std::string GetResponseMessage() override;
};

// "FerrowireEventSource.js" from "VXR_JS_FERROWIREEVENTSOURCE".
class TvxrWSProtocol_JS_EventSource : public TvxrWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "FerrowireEventSource.js"; }
  std::string GetResponseMessage() override;
};

// "Ferrowire.html" from "VXR_HTML_FERROWIRE".
class TvxrWSProtocol_HTML_Base : public TvxrWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "Ferrowire.html"; }
  std::string GetResponseMessage() override;
};

// Registers the four providers above, in that order, once per process. Every server calls it
// when it is made.
void RegisterBuiltInFileProviders();

}  // namespace ferrowire
