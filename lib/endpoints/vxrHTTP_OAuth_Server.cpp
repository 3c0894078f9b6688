/*
 * Implements request-line parsing for both "METHOD target version" lines and HTTP/2-style
 * "name=value" pseudo-header lists, query decoding, and the app and provider registries.
 * GetRequestTarget and GetRequestMethod feed GetQueryString and IsRequestFor, which the provider
 * lookups use to match login and callback requests. Each registration checks the name and adds the
 * entry while holding that registry's lock. The lookups here search a snapshot of the list without
 * taking the lock. Each provider keeps its logins in progress, created on demand through
 * GetClient.
 */
#include "lib/endpoints/vxrHTTP_OAuth_Server.h"

#include <algorithm>
#include <unordered_set>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/net/HttpHeaders.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Text routines

namespace {

bool IsHTTP2Form(const rtl::StringList& aHeaders)
{
  // Only the first header line is examined to tell the two forms apart.
  return aHeaders.Count() > 0 && StartsWithText(aHeaders[0], ":method");
}

// The value of the "name=value" line of an HTTP/2 pseudo-header.
std::string PseudoHeader(const rtl::StringList& aHeaders, std::string_view aName)
{
  for (const std::string& line : aHeaders) {
    // The name must be followed directly by '='; for example ":path=/cb?x=1" gives "/cb?x=1",
    // while a line ":pathx=..." does not match ":path".
    if (line.size() > aName.size() && line.compare(0, aName.size(), aName) == 0 &&
        line[aName.size()] == '=') {
      return line.substr(aName.size() + 1);
    }
  }
  return {};
}

std::string Word(const std::string& line, int index)
{
  size_t start = 0;
  // Example: "GET /login?a=1 HTTP/1.1" gives "GET" for index 0 and "/login?a=1" for index 1. A
  // line with too few blanks gives "", and two blanks in a row yield an empty word.
  for (int i = 0; i < index; ++i) {
    start = line.find(' ', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::string GetRequestTarget(const rtl::StringList& aHeaders)
{
  if (aHeaders.Count() == 0) return {};
  if (IsHTTP2Form(aHeaders)) return PseudoHeader(aHeaders, ":path");
  return Word(aHeaders[0], 1);
}

std::string GetRequestMethod(const rtl::StringList& aHeaders)
{
  if (aHeaders.Count() == 0) return {};
  if (IsHTTP2Form(aHeaders)) return PseudoHeader(aHeaders, ":method");
  return Word(aHeaders[0], 0);
}

std::string GetQueryString(const rtl::StringList& aHeaders)
{
  const std::string target = GetRequestTarget(aHeaders);
  const size_t q = target.find('?');
  // Only the first '?' splits, so "/cb?code=x&state=y?z" gives "code=x&state=y?z".
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool IsRequestFor(const rtl::StringList& aHeaders, std::string_view aMethod, std::string_view aPath)
{
  // An empty path never matches, so a provider whose URL is empty is never chosen by a login
  // request.
  if (aPath.empty() || GetRequestMethod(aHeaders) != aMethod) return false;
  const std::string target = GetRequestTarget(aHeaders);
  // Without a '?', find gives npos and the whole target is compared; "/login?x=1" matches
  // "/login", but "/login/" does not.
  return std::string_view(target).substr(0, target.find('?')) == aPath;
}

std::string GetBoundary(const std::string& aContentType)
{
  return net::HeaderParameter(aContentType, "boundary");
}

TvxrQueryPairs DecodeQueryPairs(std::string_view aText)
{
  TvxrQueryPairs pairs;
  size_t start = 0;
  // The "<=" lets the item after the last '&' be read; empty text runs once with an empty item.
  // Example: "a=1&&b" gives ("a","1") and ("b",""), and the empty middle item is skipped.
  while (start <= aText.size()) {
    size_t end = aText.find('&', start);
    if (end == std::string_view::npos) end = aText.size();
    const std::string_view item = aText.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(net::FormDecode(item), std::string());
      } else {
        pairs.emplace_back(net::FormDecode(item.substr(0, eq)),
                           net::FormDecode(item.substr(eq + 1)));
      }
    }
    // After the last item, end equals the size, so start moves past it and the loop ends.
    start = end + 1;
  }
  return pairs;
}

std::string QueryValue(const TvxrQueryPairs& aPairs, std::string_view aName)
{
  for (const auto& [name, value] : aPairs) {
    // The first match wins and any later pair of the same name is ignored; RepeatedQueryName
    // detects such duplicates.
    if (rtl::SameText(name, aName)) return value;
  }
  return {};
}

bool HasQueryName(const TvxrQueryPairs& aPairs, std::string_view aName)
{
  return std::any_of(aPairs.begin(), aPairs.end(),
                     [&](const auto& pair) { return rtl::SameText(pair.first, aName); });
}

std::string RepeatedQueryName(const TvxrQueryPairs& aPairs)
{
  std::unordered_set<std::string> seen;
  seen.reserve(aPairs.size());
  for (const auto& pair : aPairs) {
    // Names are lowered before the check, so [("state",…),("State",…)] returns "State", the second
    // spelling as written.
    if (!seen.insert(rtl::LowerCase(pair.first)).second) return pair.first;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Registries

std::shared_ptr<TvxrHTTPOAuthApp> TvxrHTTPOAuthApps::AddApp(const std::string& aName,
                                                            const std::string& aRedirectURI,
                                                            const std::string& aClientId,
                                                            const std::string& aClientSecret,
                                                            int32_t aExpiresIn, bool aRefreshToken)
{
  auto app = std::make_shared<TvxrHTTPOAuthApp>();
  app->ID = aName;
  app->RedirectURI = aRedirectURI;
  app->ClientId = aClientId;
  app->ClientSecret = aClientSecret;
  app->ExpiresIn = aExpiresIn;
  app->RefreshToken = aRefreshToken;
  AddItem(app);
  return app;
}

std::shared_ptr<TvxrHTTPOAuthProviderClient> TvxrHTTPOAuthProvider::GetClient(
    const std::string& aName, bool aCreateIfNotExists, const std::string& aClientAddress)
{
  // The lock covers the lookup, the factory call and the insert, so concurrent requests with the
  // same key share one login.
  rtl::LockGuard guard(Clients_.Lock);
  if (auto item = Clients_.GetClient(aName)) return item;
  if (!aCreateIfNotExists) return nullptr;
  auto item = std::make_shared<TvxrHTTPOAuthProviderClient>();
  item->ID = aName;
  // A monotonic clock keeps the login's age unaffected by changes to the wall clock.
  item->Started = rtl::MonotonicMs();
  item->ClientAddress = aClientAddress;
  // Without a factory, Client stays null here.
  if (ClientFactory) item->Client = ClientFactory(*this);
  Clients_.AddItem(item);
  return item;
}

std::shared_ptr<TvxrHTTPOAuthProvider> TvxrHTTPOAuthProviders::AddProvider(
    const std::string& aName, const std::string& aClientId, const std::string& aClientSecret,
    const std::string& aAuthorizeURL, const std::string& aTokenURL, const std::string& aScope,
    const std::string& aURL, const std::string& aCallbackURL)
{
  auto provider = std::make_shared<TvxrHTTPOAuthProvider>();
  provider->ID = aName;
  provider->ClientId = aClientId;
  provider->ClientSecret = aClientSecret;
  provider->AuthorizeURL = aAuthorizeURL;
  provider->TokenURL = aTokenURL;
  provider->Scope = aScope;
  provider->URL = aURL;
  provider->CallbackURL = aCallbackURL;
  AddItem(provider);
  return provider;
}

TvxrHTTPComponentServer_OAuth::~TvxrHTTPComponentServer_OAuth()
{
  Providers_.Clear();
  Apps_.Clear();
}

bool TvxrHTTPComponentServer_OAuth::RegisterApp(const std::string& aName,
                                                const std::string& aRedirectURI,
                                                std::string& ClientId, std::string& ClientSecret)
{
  // Holding the lock across the check and the add means only one of two concurrent registrations
  // of a name succeeds. On false, the out parameters are left untouched.
  rtl::LockGuard guard(Apps_.Lock);
  if (Apps_.GetItem(aName)) return false;
  ClientId = NewGuidHex();
  ClientSecret = NewGuidHex();
  Apps_.AddApp(aName, aRedirectURI, ClientId, ClientSecret, 3600, true);
  return true;
}

std::shared_ptr<TvxrHTTPOAuthApp> TvxrHTTPComponentServer_OAuth::GetAppByClientId(
    const std::string& aClientId)
{
  if (aClientId.empty()) return nullptr;
  // Searching a snapshot avoids holding the lock; searching from the end makes the most recently
  // added app win when ClientIds collide.
  const auto apps = Apps_.Snapshot();
  const auto found = std::find_if(apps.rbegin(), apps.rend(),
                                  [&](const auto& app) { return app->ClientId == aClientId; });
  return found == apps.rend() ? nullptr : *found;
}

bool TvxrHTTPComponentServer_OAuth::RegisterProvider(
    const std::string& aName, const std::string& aClientId, const std::string& aClientSecret,
    const std::string& aAuthorizeURL, const std::string& aTokenURL, const std::string& aScope,
    const std::string& aURL, const std::string& aCallbackURL)
{
  rtl::LockGuard guard(Providers_.Lock);
  if (Providers_.GetItem(aName)) return false;
  Providers_.AddProvider(aName, aClientId, aClientSecret, aAuthorizeURL, aTokenURL, aScope, aURL,
                         aCallbackURL);
  return true;
}

std::shared_ptr<TvxrHTTPOAuthProvider> TvxrHTTPComponentServer_OAuth::GetProviderByLoginRequest(
    const rtl::StringList& aHeaders)
{
  for (const auto& provider : Providers_.Snapshot()) {
    // Providers are tried in snapshot order and the first match wins; only GET requests qualify.
    if (IsRequestFor(aHeaders, "GET", provider->URL)) return provider;
  }
  return nullptr;
}

std::shared_ptr<TvxrHTTPOAuthProvider> TvxrHTTPComponentServer_OAuth::GetProviderByCallbackRequest(
    const rtl::StringList& aHeaders)
{
  const TvxrQueryPairs query = DecodeQueryPairs(GetQueryString(aHeaders));
  for (const auto& provider : Providers_.Snapshot()) {
    std::string protocol, host, port, path, callbackQuery;
    // Only the path and query of the callback URL are used; its protocol, host and port play no
    // part in matching.
    ParseURL(provider->CallbackURL, protocol, host, port, path, callbackQuery);
    if (!IsRequestFor(aHeaders, "GET", path)) continue;
    const TvxrQueryPairs wanted = DecodeQueryPairs(callbackQuery);
    const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const auto& pair) {
      return std::find(query.begin(), query.end(), pair) != query.end();
    });
    if (all) return provider;
  }
  return nullptr;
}

}  // namespace ferrowire
