#pragma once
// The common base of the OAuth 2.0 server components: the registry of client applications (the
// authorization server issues them codes and tokens) and the registry of external providers
// (the provider login signs users in through them), with each provider's logins in progress.
// Also the small HTTP text routines the OAuth servers share: the query of a request, the
// boundary of a content type. Both registries are locked lists; their lookups run on the
// server's connection threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/endpoints/vxrHTTP_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes_Queues.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

// A client application of the authorization server; its ID is its name.
class TvxrHTTPOAuthApp : public TvxrQueueItemBase {
 public:
  const std::string& GetAppName() const { return ID; }

  std::string ClientId;
  std::string ClientSecret;
  int32_t ExpiresIn = 3600;  // seconds of an access token's life
  std::string RedirectURI;
  bool RefreshToken = true;  // whether refresh tokens are issued
};

class TvxrHTTPOAuthApps : public TvxrQueue<TvxrHTTPOAuthApp> {
 public:
  std::shared_ptr<TvxrHTTPOAuthApp> AddApp(const std::string& aName,
                                           const std::string& aRedirectURI,
                                           const std::string& aClientId,
                                           const std::string& aClientSecret, int32_t aExpiresIn,
                                           bool aRefreshToken);
  bool RemoveApp(const std::string& aName) { return DeleteItem(aName); }
};

// What a login needs of an OAuth 2.0 client: it is set up from its provider, builds the
// authorization URL (response_type=code, client_id, redirect_uri, scope, state) and exchanges a
// code at the provider's token URL. RequestAccessToken answers whether the status lay in 200 to
// 299, with the response body and a message for the browser.
class IvxrOAuth2LoginClient {
 public:
  virtual ~IvxrOAuth2LoginClient() = default;
  virtual void SetState(const std::string& aState) = 0;
  virtual std::string GetAuthorizationURL() = 0;
  virtual bool RequestAccessToken(const std::string& aCode, std::string& aBody,
                                  std::string& aMessage) = 0;
};

class TvxrHTTPOAuthProvider;
// Makes the client of one login, set up from the provider (its client id and secret, its
// authorization and token URLs, its scope, its callback URL as the redirect URL). A provider
// without a factory logs in through the library's OAuth 2.0 client, so set up.
using TvxrOAuth2LoginClientFactory =
    std::function<std::unique_ptr<IvxrOAuth2LoginClient>(const TvxrHTTPOAuthProvider& aProvider)>;

// One login in progress; its ID is the login's key (it travels to the provider as the state).
class TvxrHTTPOAuthProviderClient : public TvxrQueueItemBase {
 public:
  std::unique_ptr<IvxrOAuth2LoginClient> Client;
  uint64_t Started = 0;       // monotonic milliseconds
  std::string ClientAddress;  // of the browser that started it
};

class TvxrHTTPOAuthProviderClients : public TvxrQueue<TvxrHTTPOAuthProviderClient> {
 public:
  std::shared_ptr<TvxrHTTPOAuthProviderClient> GetClient(const std::string& aName)
  {
    return GetItem(aName);
  }
};

// An external provider; its ID is its name. URL is the local path that starts a login,
// CallbackURL where the provider sends the browser back.
class TvxrHTTPOAuthProvider : public TvxrQueueItemBase {
 public:
  const std::string& GetProviderName() const { return ID; }

  // The login of that key; when there is none and aCreateIfNotExists, a new one (started by
  // aClientAddress) whose client the factory makes (none without a factory).
  std::shared_ptr<TvxrHTTPOAuthProviderClient> GetClient(const std::string& aName,
                                                         bool aCreateIfNotExists,
                                                         const std::string& aClientAddress = {});
  bool DeleteProviderClient(const std::string& aName) { return GetClients().DeleteItem(aName); }
  TvxrHTTPOAuthProviderClients& GetClients() { return Clients_; }

  std::string AuthorizeURL;
  std::string CallbackURL;
  std::string ClientId;
  std::string ClientSecret;
  std::string Scope;
  std::string TokenURL;
  std::string URL;
  TvxrOAuth2LoginClientFactory ClientFactory;

 private:
  TvxrHTTPOAuthProviderClients Clients_;
};

class TvxrHTTPOAuthProviders : public TvxrQueue<TvxrHTTPOAuthProvider> {
 public:
  std::shared_ptr<TvxrHTTPOAuthProvider> AddProvider(
      const std::string& aName, const std::string& aClientId, const std::string& aClientSecret,
      const std::string& aAuthorizeURL, const std::string& aTokenURL, const std::string& aScope,
      const std::string& aURL, const std::string& aCallbackURL);
  std::shared_ptr<TvxrHTTPOAuthProvider> GetProvider(const std::string& aName)
  {
    return GetItem(aName);
  }
  bool RemoveProvider(const std::string& aName) { return DeleteItem(aName); }
};

class TvxrHTTPComponentServer_OAuth : public TvxrHTTPComponentServerAuthToken_Base {
 public:
  TvxrHTTPComponentServer_OAuth() = default;
  ~TvxrHTTPComponentServer_OAuth() override;

  TvxrHTTPOAuthApps& GetApps() { return Apps_; }
  TvxrHTTPOAuthProviders& GetProviders() { return Providers_; }

  // False, leaving ClientId and ClientSecret as they are, when an application of that name
  // exists; otherwise both become new random values and the application is added (ExpiresIn
  // 3600, RefreshToken on).
  bool RegisterApp(const std::string& aName, const std::string& aRedirectURI, std::string& ClientId,
                   std::string& ClientSecret);
  bool UnRegisterApp(const std::string& aName) { return Apps_.RemoveApp(aName); }
  std::shared_ptr<TvxrHTTPOAuthApp> GetApp(const std::string& aName)
  {
    return Apps_.GetItem(aName);
  }
  // The application registered last whose ClientId equals aClientId exactly.
  std::shared_ptr<TvxrHTTPOAuthApp> GetAppByClientId(const std::string& aClientId);

  bool RegisterProvider(const std::string& aName, const std::string& aClientId,
                        const std::string& aClientSecret, const std::string& aAuthorizeURL,
                        const std::string& aTokenURL, const std::string& aScope,
                        const std::string& aURL, const std::string& aCallbackURL);
  bool UnRegisterProvider(const std::string& aName) { return Providers_.RemoveProvider(aName); }
  void ClearProviders() { Providers_.Clear(); }
  // The first provider whose URL is the target of this GET (path only, exactly).
  std::shared_ptr<TvxrHTTPOAuthProvider> GetProviderByLoginRequest(const rtl::StringList& aHeaders);
  // The first provider whose callback path is the target of this GET; a callback URL with a
  // query also needs each of its parameters in the request's query.
  std::shared_ptr<TvxrHTTPOAuthProvider> GetProviderByCallbackRequest(
      const rtl::StringList& aHeaders);

 private:
  TvxrHTTPOAuthApps Apps_;
  TvxrHTTPOAuthProviders Providers_;
};

// The request's target: the request line's second word, or the ":path" value of a request in
// HTTP/2 form (a first line that begins with ":method").
std::string GetRequestTarget(const rtl::StringList& aHeaders);
// The request's method: the request line's first word, or the ":method" value.
std::string GetRequestMethod(const rtl::StringList& aHeaders);
// The text after the target's first "?"; empty without one.
std::string GetQueryString(const rtl::StringList& aHeaders);
// Whether the request's method is aMethod and its target's path (before any "?") is aPath,
// both exactly.
bool IsRequestFor(const rtl::StringList& aHeaders, std::string_view aMethod,
                  std::string_view aPath);
// The value of the "boundary" parameter of a content type ("" when absent).
std::string GetBoundary(const std::string& aContentType);
// The "&"-separated pairs of a query or form text, names and values decoded ("+" a blank); a
// name without "=" gets an empty value; empty items are skipped.
using TvxrQueryPairs = std::vector<std::pair<std::string, std::string>>;
TvxrQueryPairs DecodeQueryPairs(std::string_view aText);
// The value of the first pair named aName (letters without case); "" when none.
std::string QueryValue(const TvxrQueryPairs& aPairs, std::string_view aName);
// Whether a pair is named aName (letters without case).
bool HasQueryName(const TvxrQueryPairs& aPairs, std::string_view aName);
// The first name that more than one pair carries (letters without case); "" when none.
std::string RepeatedQueryName(const TvxrQueryPairs& aPairs);

}  // namespace ferrowire
