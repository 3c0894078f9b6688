/*
 * Copies a request's settings, custom header lines and cookies into another request, joins its
 * cookies into one header value, and records or looks up the server's push links by request path.
 * Assign and SetCustomHeaders both return early when handed their own target, because clearing the
 * target first would empty the source before it is read.
 */
#include "lib/foundation/vxrHTTP2_Request.h"

#include <mutex>

namespace ferrowire {

void TvxrHTTP2Request::Assign(const rtl::Persistent& aSource)
{
  // A source of another Persistent type is handed to the base class's Assign, so only a
  // TvxrHTTP2Request source copies these fields.
  const auto* source = dynamic_cast<const TvxrHTTP2Request*>(&aSource);
  if (!source) {
    rtl::Persistent::Assign(aSource);
    return;
  }
  if (source == this) return;
  Accept = source->Accept;
  AcceptCharSet = source->AcceptCharSet;
  AcceptEncoding = source->AcceptEncoding;
  AcceptLanguage = source->AcceptLanguage;
  BasicAuthentication = source->BasicAuthentication;
  BearerAuthentication = source->BearerAuthentication;
  BearerToken = source->BearerToken;
  CacheControl = source->CacheControl;
  CharSet = source->CharSet;
  Connection = source->Connection;
  ContentDisposition = source->ContentDisposition;
  ContentType = source->ContentType;
  ContentVersion = source->ContentVersion;
  Date = source->Date;
  ETag = source->ETag;
  Expires = source->Expires;
  From = source->From;
  Host = source->Host;
  LastModified = source->LastModified;
  Referer = source->Referer;
  TransferEncoding = source->TransferEncoding;
  UserAgent = source->UserAgent;
  SetCustomHeaders(source->FCustomHeaders);
  ID = source->ID;
  Method = source->Method;
  Password = source->Password;
  URL = source->URL;
  Username = source->Username;
  // The cookie list is cleared before the source's lines are added, so the result is the source's
  // cookies, not a merge. For example, ["a=1"] assigned from ["b=2"] gives ["b=2"].
  FCookies.Clear();
  FCookies.AddStrings(source->FCookies);
  Redirect = source->Redirect;
}

void TvxrHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue)
{
  FCookies.Add(aName + "=" + aValue);
}

std::string TvxrHTTP2Request::GetCookiesHeader() const
{
  std::string header;
  for (const std::string& cookie : FCookies) {
    if (!header.empty()) header += ';';
    header += cookie;
  }
  return header;
}

void TvxrHTTP2Request::SetCustomHeaders(const rtl::StringList& aHeaders)
{
  if (&aHeaders == &FCustomHeaders) return;
  FCustomHeaders.Clear();
  FCustomHeaders.AddStrings(aHeaders);
}

void TvxrHTTP2PushPromiseList::AddPushPromise(const std::string& aPath,
                                              const rtl::StringList& aLinks)
{
  // No check for an existing item with this path is made, so a second call for the same path adds
  // a second item.
  auto item = std::make_shared<TvxrHTTP2PushPromiseItem>();
  item->ID = aPath;
  for (const std::string& link : aLinks) item->Links().Add(link);
  AddItem(std::move(item));
}

rtl::StringList TvxrHTTP2PushPromiseList::GetPushPromiseLinks(const std::string& aPath)
{
  // GetItem runs under Lock, and Links() is returned by value, so the list the caller gets is
  // separate from the item.
  std::lock_guard guard(Lock);
  const ItemPtr item = GetItem(aPath);
  if (!item) return {};
  return item->Links();
}

}  // namespace ferrowire
