#pragma once
// Two small value classes of the HTTP/2 layer: the description of one request (the server keeps
// one in the stream record of a stream it promised, as GET of the pushed path) and the server's
// table of push links (for a request path, the resources to push with it).

#include <chrono>
#include <string>

#include "lib/foundation/vxrHTTP2_Types.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

using TvxrDateTime = std::chrono::system_clock::time_point;

class TvxrHTTP2Request : public rtl::Persistent {
 public:
  TvxrHTTP2Request() = default;

  // From another request: every setting, the custom header lines and the cookies included.
  void Assign(const rtl::Persistent& aSource) override;

  // Adds the line aName "=" aValue to the cookies.
  void AddCookie(const std::string& aName, const std::string& aValue);
  void ClearCookies() { FCookies.Clear(); }
  // The cookies joined by ";" with no blanks ("a=1;b=2"); empty when there are none.
  std::string GetCookiesHeader() const;

  rtl::StringList& CustomHeaders() { return FCustomHeaders; }
  const rtl::StringList& CustomHeaders() const { return FCustomHeaders; }
  // Takes the lines of aHeaders.
  void SetCustomHeaders(const rtl::StringList& aHeaders);
  rtl::StringList& Cookies() { return FCookies; }
  const rtl::StringList& Cookies() const { return FCookies; }

  std::string Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  bool BasicAuthentication = false;
  bool BearerAuthentication = false;
  std::string BearerToken;
  std::string CacheControl;
  std::string CharSet;
  std::string Connection;
  std::string ContentDisposition;
  std::string ContentType;
  std::string ContentVersion;
  TvxrDateTime Date{};
  std::string ETag;
  TvxrDateTime Expires{};
  std::string From;
  std::string Host;
  TvxrDateTime LastModified{};
  std::string Referer;
  std::string TransferEncoding;
  std::string UserAgent = "Mozilla/5.0 (Ferrowire 2022.6.0)";
  std::string ID;
  Th2Methods Method = h2meHead;
  std::string Password;
  std::string URL;
  std::string Username;
  bool Redirect = false;

 private:
  rtl::StringList FCustomHeaders;
  rtl::StringList FCookies;
};

// The push links of one request path (the item's ID).
class TvxrHTTP2PushPromiseItem : public TvxrQueueItemBase {
 public:
  const std::string& Path() const { return ID; }
  rtl::StringList& Links() { return FLinks; }
  const rtl::StringList& Links() const { return FLinks; }

 private:
  rtl::StringList FLinks;
};

// The server's push links by request path. Safe from any thread.
class TvxrHTTP2PushPromiseList : public TvxrQueue<TvxrHTTP2PushPromiseItem> {
 public:
  TvxrHTTP2PushPromiseList() { OwnObjects = true; }

  // Appends an item for aPath with a copy of aLinks; an item already there for aPath stays, and
  // lookups find the first.
  void AddPushPromise(const std::string& aPath, const rtl::StringList& aLinks);
  // A copy of the links of the first item for aPath; empty when there is none or it has none.
  // The copy stays the caller's even when another thread removes the item.
  rtl::StringList GetPushPromiseLinks(const std::string& aPath);
};

}  // namespace ferrowire
