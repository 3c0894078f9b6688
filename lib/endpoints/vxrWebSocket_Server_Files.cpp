// The built-in files of the server component: which request gets which file, and the reply
// with the connection's own address filled into the page.

#include <memory>

#include "lib/endpoints/vxrWebSocket_HTTPResponse.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/foundation/vxrWebSocket_Resources.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// Replaces every occurrence of placeholder (letters without case) by value.
std::string FillPlaceholder(const std::string& text, std::string_view placeholder,
                            const std::string& value)
{
  // Searches the unchanged text, not the result, so a value that itself holds the placeholder is
  // not replaced again. Example: "{%host%}" (8 letters) in "a{%host%}b" is found at 1, "a" and the
  // value are appended, from becomes 9, there is no further hit, and "b" closes the result.
  std::string result;
  size_t from = 0;
  for (;;) {
    const size_t at = rtl::PosText(placeholder, text, from);
    if (at == std::string::npos) break;
    result.append(text, from, at - from);
    result += value;
    from = at + placeholder.size();
  }
  result.append(text, from, std::string::npos);
  return result;
}

// The built-in files' masks, compiled once: every request line is matched against them.
const TvxrWildcardMask JavascriptMask("GET *.js *");
const TvxrWildcardMask HTMLMask("GET *.html *");
const TvxrWildcardMask CSSMask("GET *.css *");
const TvxrWildcardMask FlashMask("GET *WebSocketMain.swf *");
const TvxrWildcardMask FaviconMask("GET *favicon*");

// What every line the masks above take has: an extension of theirs with the space after it, or
// "favicon". Most request lines have neither and are not tried mask by mask.
bool MayNameBuiltInFile(std::string_view aLine)
{
  // Each extension carries the space that ends the path in a request line, so "GET /a.js HTTP/1.1"
  // passes while "GET /a.json HTTP/1.1" does not. Every dot is tried, so "GET /v1.2/app.css
  // HTTP/1.1" passes on its second dot.
  static constexpr std::string_view kExtensions[] = {"js ", "html ", "css ", "swf "};
  for (size_t dot = aLine.find('.'); dot != std::string_view::npos;
       dot = aLine.find('.', dot + 1)) {
    const std::string_view rest = aLine.substr(dot + 1);
    for (const std::string_view extension : kExtensions) {
      if (rtl::StartsText(rest, extension)) return true;
    }
  }
  constexpr std::string_view kFavicon = "favicon";
  // The bound is an addition, so a line shorter than "favicon" runs no iteration. The first-letter
  // test spares most positions the full comparison.
  for (size_t at = 0; at + kFavicon.size() <= aLine.size(); ++at) {
    if (rtl::LowerChar(aLine[at]) == 'f' &&
        rtl::SameText(aLine.substr(at, kFavicon.size()), kFavicon)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool TvxrWSServer_Indy_Base::DoBuiltInFiles(const ServerConnectionPtr& connection,
                                            const std::string& aRequestLine,
                                            int32_t aStreamIdentifier, bool aNotFound)
{
  // Sets HTTP only on a connection whose transport is still undefined; a transport already chosen
  // is kept.
  const auto makeHTTP = [&] {
    if (connection->GetTransport() == trpUndefined) connection->SetTransport(trpHTTP);
  };
  // A line that the prefilter rejects could match none of the masks below, so they are not tried.
  if (!MayNameBuiltInFile(aRequestLine)) return false;
  if (JavascriptMask.Matches(aRequestLine)) {
    // A disabled option returns false, so the request goes on to the caller's other handling
    // instead of being answered here.
    if (!Options.JavascriptFiles) return false;
    makeHTTP();
    std::string names = GetRequestLineLastSegment(aRequestLine);
    // With both fallbacks on, the list becomes
    // "FerrowireEventSource.js,FerrowireFlash.js,Ferrowire.js": each name goes in front, so the
    // one added last comes first.
    if (names == "Ferrowire.js") {
      if (FallBack.Flash.Enabled) names = "FerrowireFlash.js," + names;
      if (FallBack.ServerSentEvents.Enabled) names = "FerrowireEventSource.js," + names;
    }
    return ServeBuiltInFile(connection, names, "text/javascript; charset=utf-8", aStreamIdentifier,
                            aNotFound);
  }
  if (HTMLMask.Matches(aRequestLine)) {
    if (!Options.HTMLFiles) return false;
    makeHTTP();
    return ServeBuiltInFile(connection, GetRequestLineLastSegment(aRequestLine), "text/html",
                            aStreamIdentifier, aNotFound);
  }
  if (CSSMask.Matches(aRequestLine)) {
    // Style sheets are gated by the HTML option, not by an option of their own.
    if (!Options.HTMLFiles) return false;
    makeHTTP();
    return ServeBuiltInFile(connection, GetRequestLineLastSegment(aRequestLine), "text/css",
                            aStreamIdentifier, aNotFound);
  }
  if (FlashMask.Matches(aRequestLine)) {
    makeHTTP();
    auto stream = std::make_unique<rtl::MemoryStream>();
    if (LoadResourceStream("VXR_WEBSOCKETMAIN_SWF", *stream)) {
      connection->DoSendHTTPContent(std::move(stream), "application/x-shockwave-flash",
                                    aStreamIdentifier, nullptr);
    }
    // The request counts as handled whether or not the resource loaded and was sent.
    return true;
  }
  if (FaviconMask.Matches(aRequestLine)) {
    makeHTTP();
    // No reply is written for a favicon; the caller's aNotFound alone decides whether the request
    // counts as handled.
    return aNotFound;
  }
  return false;
}

bool TvxrWSServer_Indy_Base::ServeBuiltInFile(const ServerConnectionPtr& connection,
                                              const std::string& aFileName,
                                              const std::string& aContentType,
                                              int32_t aStreamIdentifier, bool aNotFound)
{
  std::string text = TvxrWSHTTPResponse::GetResponseMessage(aFileName);
  // An empty message means there is no built-in file by that name.
  if (!text.empty()) {
    std::string host = connection->GetLocalIP();
    // An IPv6 address is bracketed so a port can follow it, e.g. "::1" becomes "[::1]".
    if (connection->IPVersion == ipV6) host = "[" + host + "]";
    text = FillPlaceholder(text, "{%host%}", host);
    text = FillPlaceholder(text, "{%port%}", std::to_string(connection->GetLocalPort()));
    text = FillPlaceholder(text, "{%ssl%}", connection->ServerSSL ? "s" : "");
    connection->WriteHTTPResponseText(text, aContentType, aStreamIdentifier);
  } else if (aNotFound) {
    connection->DoSendHTTPResponse(404, "Not Found");
  } else {
    // With no file and no 404 asked for, false lets the caller try its other handlers.
    return false;
  }
  // The reply's body ends with the connection.
  if (connection->GetTransport() == trpHTTP) DoDropTCPConnection(connection);
  return true;
}

}  // namespace ferrowire
