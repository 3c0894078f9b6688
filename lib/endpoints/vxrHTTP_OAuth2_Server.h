#pragma once
// The OAuth 2.0 server components of the HTTP/WebSocket server (RFC 6749, authorization-code
// grant with refresh tokens):
//  - TvxrHTTPComponentServer_OAuth2, the authorization server: a sign-in page for a registered
//    application, the redirect back with a single-use code, the token endpoint (code and
//    refresh grants), and the bearer check of the tokens it issued, all kept in memory;
//  - TvxrHTTPComponentServer_OAuth2_Provider, the provider login: signs users in through
//    registered external providers, keeps each provider token under an id of its own and admits
//    requests that present that id as the login cookie or as a bearer token; it calls the
//    providers' web APIs on a signed-in user's behalf.
// The server hands them its HTTP requests (DoProcessHTTP) and asks their token checks from its
// authentication chain and HTTP gate, on its connection threads.
//
// Safe forms kept throughout: redirect_uri must equal the application's RedirectURI exactly, or
// the page is an error page and nothing redirects; response_type must be "code" (else the
// browser goes back with unsupported_response_type, or invalid_request without one); a
// code_challenge (RFC 7636) binds the code to its code_verifier (S256; "plain" only with
// AllowPlainPKCE), and a verifier for a code asked for without one is invalid_grant; a public
// client (empty secret) must send a challenge, and its refresh tokens rotate (a rotated-away
// one presented again, however many rotations ago, revokes the grant); client secrets are compared
// in constant time and never written anywhere; the client authenticates by form body or HTTP Basic
// (not both) before its grant is looked at, and a code or refresh token of another client is
// invalid_grant; a parameter sent twice is invalid_request; reflected text is HTML-escaped in the
// page and escaped in JSON; token errors are RFC 6749 §5.2 answers (400, or 401 for invalid_client,
// "Cache-Control: no-store"), one response per request; a code exchange and a refresh are each
// one step under the list's lock, so of concurrent exchanges of one code exactly one gets
// tokens; codes carry 128 random bits, are single-use and short-lived, and a code presented
// again revokes the tokens it gave; the sign-in's credentials come only from the form's POST
// body (a URL that carries them is refused), and a post without them changes nothing; failed
// sign-ins are bounded per pending sign-in (it is then dropped) and per client address (429 for
// a while), and a user name being guessed at is slowed, never locked, at the addresses that
// guessed (429 until its growing delay has passed); pending sign-ins and pending logins are bounded
// per client address (429) and in all (the oldest of the address holding most makes room) and
// expire; a request body is read by its Content-Length up to MaxBodySize; an expired access token
// leaves its refresh token usable for RefreshTokenLifetime; a provider's "expires_in" is bounded by
// MaxExpiresIn. The endpoints match the request's method and exact path; the server hands them
// requests only over TLS, on HTTP/1.1 and HTTP/2 alike.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/endpoints/vxrHTTP_API.h"
#include "lib/endpoints/vxrHTTP_OAuth2_Client.h"
#include "lib/endpoints/vxrHTTP_OAuth_Server.h"
#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "platform/net/HttpMessages.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/ThreadSafety.h"

namespace ferrowire {

class TvxrWSConnection;
class TvxrHTTPComponentServer_OAuth2_Base;
class TvxrHTTPComponentServer_OAuth2;
class TvxrHTTPComponentServer_OAuth2_Provider;

namespace texts {
inline constexpr char OAuth2CodeNotFound[] = "Authorization Code not found %s";
inline constexpr char OAuth2RefreshTokenNotFound[] = "Refresh Token not found %s";
inline constexpr char OAuth2RedirectURIDiffers[] =
    "Redirect_URI %s is different from previous value %s";
inline constexpr char OAuth2ClientIdDiffers[] = "Client_Id %s is different from previous value %s";
inline constexpr char OAuth2ScopeDiffers[] = "Scope %s is different from previous value %s";
// The secret is never written: neither the stored nor the received one.
inline constexpr char OAuth2ClientSecretDiffers[] = "ClientSecret is different from previous value";
inline constexpr char OAuth2InvalidRequest[] = "Invalid request";
inline constexpr char OAuth2CodeExpired[] = "Authorization Code expired";
inline constexpr char OAuth2CodeReused[] = "Authorization Code already used";
inline constexpr char OAuth2MissingParameter[] = "Missing parameter %s";
inline constexpr char OAuth2UnsupportedGrantType[] = "Unsupported grant_type %s";
inline constexpr char OAuth2AppNotAssigned[] = "Application is not Assigned.";
inline constexpr char OAuth2RedirectURIMismatch[] =
    "The redirect_uri does not match the application's registered redirect URI.";
inline constexpr char OAuth2TooManyPending[] = "Service Unavailable";
inline constexpr char OAuth2BodyTooLarge[] = "Request body too large";
inline constexpr char OAuth2TooManyRequests[] = "Too Many Requests";
inline constexpr char OAuth2ClientUnknown[] = "Client authentication failed";
inline constexpr char OAuth2OtherClient[] = "The grant was issued to another client";
inline constexpr char OAuth2ResponseTypeMissing[] = "Missing parameter response_type";
inline constexpr char OAuth2ResponseTypeUnsupported[] = "Only response_type code is supported";
inline constexpr char OAuth2ChallengeMethodUnsupported[] = "transform algorithm not supported";
inline constexpr char OAuth2ChallengeInvalid[] = "Invalid code_challenge";
inline constexpr char OAuth2VerifierMismatch[] = "code_verifier does not match the code_challenge";
inline constexpr char OAuth2SignInFailures[] = "Too many failed sign-ins";
inline constexpr char OAuth2ChallengeRequired[] = "code_challenge required";
inline constexpr char OAuth2VerifierWithoutChallenge[] =
    "code_verifier given for a code asked for without code_challenge";
inline constexpr char OAuth2RepeatedParameter[] = "Repeated parameter %s";
inline constexpr char OAuth2TwoClientAuthentications[] =
    "The client authenticated in more than one way";
inline constexpr char OAuth2RefreshTokenReused[] = "Refresh Token already used";
inline constexpr char OAuth2RefreshTokenExpired[] = "Refresh Token expired";
inline constexpr char OAuth2CredentialsNotInBody[] =
    "The sign-in form is sent as a POST body; credentials in a URL are refused.";
inline constexpr char OAuth2CredentialsMissing[] = "Missing user name or password";
inline constexpr char OAuth2ProviderTokenUnknown[] = "No live provider token has this ID.";
inline constexpr char OAuth2LoginSuccessful[] =
    "The operation was successful, you can close your browser now.";
}  // namespace texts

// What a component answers to one request, before it is written: a redirect when Location is
// set, else Status with its content (nothing at all when Status is 0).
struct TvxrHTTPOAuth2Reply {
  int32_t Status = 0;
  std::string StatusText;
  std::string ContentType;
  std::string Content;
  std::string Location;
  rtl::StringList Headers;  // "Name: value"
};

using TvxrHTTPOAuth2BeforeRequestEvent =
    std::function<void(TvxrHTTPComponentServer_OAuth2_Base* Sender, TvxrWSConnection* aConnection,
                       const rtl::StringList* aHeaders, bool& Cancel)>;

// Common base of the two components: the favicon rule, the body reader and the reply writer.
class TvxrHTTPComponentServer_OAuth2_Base : public TvxrHTTPComponentServer_OAuth {
 public:
  // True when the request was handled (answered) here. aHeaders: the request's lines, the
  // request line first (HTTP/2: ":method=..." and ":path=..." lines). aBody: the request's body
  // when the caller has it (HTTP/2); null for HTTP/1.x, whose body is read from the connection
  // by its Content-Length when an endpoint needs it.
  virtual bool DoProcessHTTP(TvxrWSConnection* aConnection, const rtl::StringList& aHeaders,
                             const TBytes* aBody = nullptr);
  virtual bool IsOAuth2TokenValid(TvxrWSConnection* aConnection,
                                  const rtl::StringList& aHeaders) = 0;
  virtual bool IsOAuth2TokenValid(TvxrWSConnection* aConnection, const std::string& aToken) = 0;

  // Writes a reply on the connection (HTTP/1.1 with a Content-Length, or on the HTTP/2 stream of
  // the request).
  static void SendReply(TvxrWSConnection* aConnection, const TvxrHTTPOAuth2Reply& aReply);

  TvxrHTTPOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;

  // The longest request body read (bytes), and how long its bytes may take (milliseconds).
  int64_t MaxBodySize = 64 * 1024;
  int32_t BodyTimeOut = 10000;
  // Milliseconds since 1970-01-01 UTC; the system clock unless a test sets another.
  std::function<int64_t()> NowMs;

 protected:
  TvxrHTTPComponentServer_OAuth2_Base();
  int64_t Now() const { return NowMs(); }
  // The body of an HTTP/1.x request by its Content-Length: false (and aReply set) when it is
  // longer than MaxBodySize, malformed or does not arrive in time.
  bool DoReadBody(TvxrWSConnection* aConnection, const rtl::StringList& aHeaders,
                  const TBytes* aBody, std::string& aText, TvxrHTTPOAuth2Reply& aReply);
  bool DoBeforeRequest(TvxrWSConnection* aConnection, const rtl::StringList* aHeaders);
  // The client address of the connection's peer ("" without one).
  virtual std::string GetClientAddress(TvxrWSConnection* aConnection);
};

// ---------------------------------------------------------------------------------------------
// The authorization server

class TvxrHTTPOAuth2Server_Authorization : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;
  bool Enabled = true;
  std::string URL = "/vxr/oauth2/auth";
};

class TvxrHTTPOAuth2Server_Token : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;
  bool Enabled = true;
  std::string URL = "/vxr/oauth2/token";
};

// CodeLifetime: seconds a code may wait for its exchange. MaxPendingRequests: sign-ins shown
// and not yet exchanged that are kept at once; past it the oldest of the client address that
// holds most goes. MaxPendingPerAddress: those of one client address (429 past it).
// PendingLifetime: seconds one is kept. MaxSignInFailures: failed sign-ins of one pending
// sign-in, after which it is dropped (the browser goes back with access_denied).
// MaxAddressSignInFailures: failed sign-ins of one client address within
// SignInFailureWindow seconds, after which its sign-ins get 429 until the window has passed (an
// IPv6 address counts by its /64 prefix). MaxAccountSignInFailures: failed sign-ins of one user
// name, from any addresses, after which it is slowed, not locked: from an address block that
// has failed for it (an IPv6 address by its /48), its next sign-in is checked only 1 s after the
// last, then 2 s, 4 s and so on up to MaxAccountDelay seconds (earlier ones get 429 unchecked);
// from a block that has not, at once. The count ends SignInFailureWindow seconds after the last
// failure; a block is known to have failed for the user name for AccountBlockMemory seconds
// after its last failure there, or until it signs in as that user. So a stranger's guesses
// never keep the owner out of an address of their own, and guesses at one user name come at
// most once per MaxAccountDelay, and once a block per AccountBlockMemory beyond that
// (TvxrHTTPOAuth2AccountThrottle). RefreshTokenLifetime: seconds a refresh token
// stays usable after it was issued or last used (0 or less: no end). AllowPlainPKCE: take
// code_challenge_method "plain".
//
// A public client (an application whose secret is empty) must ask with a code_challenge, and
// its refresh tokens rotate: each refresh answers a new one, the used one is dead, and a dead
// one presented again, however old, revokes the whole grant (RFC 9700 §2.1.1, §4.14.2).
class TvxrHTTPOAuth2Server_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;
  TvxrHTTPOAuth2Server_Authorization Authorization;
  TvxrHTTPOAuth2Server_Token Token;
  int32_t CodeLifetime = 60;
  int32_t MaxPendingRequests = 10000;
  int32_t MaxPendingPerAddress = 100;
  int32_t PendingLifetime = 600;
  int32_t MaxSignInFailures = 5;
  int32_t MaxAddressSignInFailures = 20;
  int32_t SignInFailureWindow = 600;
  int32_t MaxAccountSignInFailures = 10;
  int32_t MaxAccountDelay = 60;
  int32_t AccountBlockMemory = 24 * 3600;
  int32_t RefreshTokenLifetime = 30 * 24 * 3600;
  bool AllowPlainPKCE = false;
};

enum TvxrOAuth2CurrentState { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

// The signed-in user (the password is checked, never kept).
class TvxrHTTPOAuth2Authentication {
 public:
  std::string User;
};

// Expires: milliseconds since 1970-01-01 UTC.
class TvxrHTTPOAuth2AccessToken {
 public:
  virtual ~TvxrHTTPOAuth2AccessToken() = default;
  // Seconds from aNow to Expires when Expires is later, else -1.
  int64_t GetExpiresIn(int64_t aNow) const;
  // New access and refresh tokens.
  virtual void DoNewToken(int64_t aExpires);
  // A new access token; the refresh token stays.
  virtual void DoRefreshToken(int64_t aExpires);

  std::string AccessToken;
  int64_t Expires = 0;
  std::string RefreshToken;
};

// One authorization request, from the page to its tokens; ID: 64 hexadecimal digits.
class TvxrHTTPOAuth2Request : public TvxrQueueItemBase {
 public:
  TvxrHTTPOAuth2Request();
  // The code (32 lower-case hexadecimal digits, 128 random bits), made on first read.
  const std::string& GetAuthorizationCode();
  // NewToken: new tokens living the application's ExpiresIn from aNow; RefreshToken: a new
  // access token. Both raise "Application is not Assigned." without an application.
  void NewToken(int64_t aNow);
  void RefreshToken(int64_t aNow);

  std::shared_ptr<TvxrHTTPOAuthApp> App;
  TvxrHTTPOAuth2Authentication Authentication;
  std::string AuthorizationCode;
  std::string Client_Id;
  TvxrOAuth2CurrentState CurrentState = oat2RequestAuthorization;
  std::string Redirect_URI;
  std::string Response_Type;
  std::string Scope;
  std::string State;
  TvxrHTTPOAuth2AccessToken Token;
  int64_t Created = 0;     // ms
  int64_t CodeIssued = 0;  // ms
  // Whether the authorization request named its redirect_uri (the exchange must then too).
  bool RedirectURIGiven = false;
  // RFC 7636: the challenge and its method ("S256" or "plain"); empty without one.
  std::string CodeChallenge;
  std::string CodeChallengeMethod;
  // The client address the page was shown to (an IPv6 address by its /64 prefix).
  std::string ClientAddress;
  int32_t SignInFailures = 0;  // changed under the list's lock
  // When the refresh token was issued or last used (ms); changed under the list's lock.
  int64_t RefreshUsed = 0;
  // A grant whose refresh tokens rotate: its family (12 random bytes) and the generation of its
  // refresh token (0 for the first, one more at each rotation). Each of its refresh tokens
  // carries both with a keyed check value, so that one rotated away is known as the grant's
  // whatever its age. Empty for a grant that does not rotate; changed under the list's lock.
  std::string RefreshFamily;
  uint32_t RefreshGeneration = 0;
  // A refresh token of no family (given to AddToken) once a rotation has replaced it; changed
  // under the list's lock.
  std::string RetiredRefreshToken;
};

// Every authorization request and issued token, indexed by id, code, access token and refresh
// token, so that no lookup walks the list. The request fields that the indexes use change only
// through this class, under its lock. The ...Locked forms are for a caller that holds Lock
// across several steps (a code exchange: look-up, checks, tokens and answer as one step).
class TvxrHTTPOAuth2Requests {
 public:
  using ItemPtr = std::shared_ptr<TvxrHTTPOAuth2Request>;
  enum class Admission { Admitted, AddressFull };

  TvxrHTTPOAuth2Requests();

  void Add(const ItemPtr& aRequest);
  // Adds a pending request after dropping those older than aMaxAgeMs: refused while its client
  // address holds aMaxPerAddress; with aMaxPending held, the oldest pending request of the
  // address that holds most goes first.
  Admission AdmitPending(const ItemPtr& aRequest, int64_t aNow, int64_t aMaxAgeMs,
                         int64_t aMaxPending, int64_t aMaxPerAddress);
  bool Remove(const ItemPtr& aRequest);
  bool RemoveLocked(const ItemPtr& aRequest) FERROWIRE_REQUIRES(Lock);
  ItemPtr FindByCodeLocked(const std::string& aCode) FERROWIRE_REQUIRES(Lock);
  ItemPtr FindByRefreshTokenLocked(const std::string& aRefreshToken) FERROWIRE_REQUIRES(Lock);
  // The grant that once had aRefreshToken and has rotated it away, however many rotations ago.
  ItemPtr FindByEarlierRefreshTokenLocked(const std::string& aRefreshToken)
      FERROWIRE_REQUIRES(Lock);
  // Whether the request is still held and pending (no code issued yet).
  bool IsAwaitingSignInLocked(const ItemPtr& aRequest) FERROWIRE_REQUIRES(Lock);
  // aRotate: the grant's refresh tokens rotate. At the code exchange its first one begins a
  // family; at a refresh the next generation replaces the used one.
  void IssueTokensLocked(const ItemPtr& aRequest, int64_t aNow, bool aRefresh, bool aRotate = false)
      FERROWIRE_REQUIRES(Lock);
  ItemPtr GetRequestByID(const std::string& aID);
  ItemPtr GetRequestByAuthorizationCode(const std::string& aCode);
  ItemPtr GetRequestByRefreshToken(const std::string& aRefreshToken);
  ItemPtr GetRequestByAccessToken(const std::string& aAccessToken);
  // The request's code made and indexed; its state becomes oat2AuthorizationCode.
  std::string IssueCode(const ItemPtr& aRequest, int64_t aNow);
  // New tokens (code exchange) or a new access token (refresh), indexed; the old access token
  // is forgotten.
  void IssueTokens(const ItemPtr& aRequest, int64_t aNow, bool aRefresh);
  // Forgets the access token (expired); the refresh token stays.
  void ForgetAccessToken(const ItemPtr& aRequest);
  // Drops pending requests older than aMaxAgeMs; the number still pending.
  int64_t PrunePending(int64_t aNow, int64_t aMaxAgeMs);
  int64_t Count();
  int64_t PendingCount();
  // Pending requests of one client address.
  int64_t PendingCount(const std::string& aAddress);
  void Clear();

  TvxrCriticalSection Lock;

 private:
  bool IsPending(const TvxrHTTPOAuth2Request& r) const { return r.CurrentState != oat2AccessToken; }
  void Unindex(const TvxrHTTPOAuth2Request& r) FERROWIRE_REQUIRES(Lock);
  // The counts of a pending request that leaves (its indexes are the caller's).
  void LeavePending(const TvxrHTTPOAuth2Request& r) FERROWIRE_REQUIRES(Lock);
  int64_t PrunePendingLocked(int64_t aNow, int64_t aMaxAgeMs) FERROWIRE_REQUIRES(Lock);

  // Whether the request is the one held under its keys.
  bool Held(const ItemPtr& aRequest) FERROWIRE_REQUIRES(Lock);
  // The refresh token of a family's generation: the family, the generation (4 bytes, most
  // significant first) and 16 bytes of their HMAC-SHA256 under FamilyKey_, in 64 lower-case
  // hexadecimal digits.
  std::string FamilyToken(std::string_view aFamily, uint32_t aGeneration) const;
  // A new family, held by no grant.
  std::string NewFamilyLocked() FERROWIRE_REQUIRES(Lock);

  const TBytes FamilyKey_;

  // The keys are views of the indexed request's own texts, which change only after their key
  // has left the index. ByID_ holds the pending requests (sign-ins before their tokens).
  using Index = std::unordered_map<std::string_view, ItemPtr>;
  Index ByID_ FERROWIRE_GUARDED_BY(Lock);
  Index ByCode_ FERROWIRE_GUARDED_BY(Lock);
  Index ByAccess_ FERROWIRE_GUARDED_BY(Lock);
  Index ByRefresh_ FERROWIRE_GUARDED_BY(Lock);
  // Grants by their refresh family.
  Index ByFamily_ FERROWIRE_GUARDED_BY(Lock);
  // Rotated-away refresh tokens of no family (at most one a grant), owned keys.
  std::unordered_map<std::string, ItemPtr> ByRetired_ FERROWIRE_GUARDED_BY(Lock);
  std::deque<std::weak_ptr<TvxrHTTPOAuth2Request>> PendingOrder_ FERROWIRE_GUARDED_BY(Lock);
  std::unordered_map<std::string, int64_t> PendingByAddress_ FERROWIRE_GUARDED_BY(Lock);
  int64_t Pending_ FERROWIRE_GUARDED_BY(Lock) = 0;
  int64_t Issued_ FERROWIRE_GUARDED_BY(Lock) = 0;
};

// Records by key, the one touched last at the back; a new key past aMaxEntries pushes out the
// record touched longest ago. Its owner locks it.
template <class T>
class TvxrHTTPOAuth2RecentRecords {
 public:
  // The record of the key, or null.
  T* Find(std::string_view aKey)
  {
    const auto it = ByKey_.find(aKey);
    return it == ByKey_.end() ? nullptr : &it->second->Value;
  }
  // The record of the key, made (value-initialised) when there is none, now the last touched.
  T& Touch(std::string_view aKey, size_t aMaxEntries)
  {
    if (const auto it = ByKey_.find(aKey); it != ByKey_.end()) {
      Order_.splice(Order_.end(), Order_, it->second);
      return it->second->Value;
    }
    while (!Order_.empty() && Order_.size() >= std::max<size_t>(1, aMaxEntries)) PopFront();
    Order_.push_back(Node{std::string(aKey), T{}});
    ByKey_.emplace(std::string_view(Order_.back().Key), std::prev(Order_.end()));
    return Order_.back().Value;
  }
  void Erase(std::string_view aKey)
  {
    const auto it = ByKey_.find(aKey);
    if (it == ByKey_.end()) return;
    const auto node = it->second;
    ByKey_.erase(it);
    Order_.erase(node);
  }
  // Drops records touched longest ago for as long as aExpired says so of them.
  template <class F>
  void DropExpired(F aExpired)
  {
    while (!Order_.empty() && aExpired(Order_.front().Value)) PopFront();
  }
  size_t Size() const { return Order_.size(); }
  void Clear()
  {
    ByKey_.clear();
    Order_.clear();
  }

 private:
  struct Node {
    std::string Key;
    T Value;
  };
  void PopFront()
  {
    ByKey_.erase(Order_.front().Key);
    Order_.pop_front();
  }
  std::list<Node> Order_;
  // The keys are views of the nodes' own texts.
  std::unordered_map<std::string_view, typename std::list<Node>::iterator> ByKey_;
};

// Failed sign-ins by client address within a window that begins at the first failure, for at
// most MaxAddresses addresses (past that the entry of the oldest window goes).
class TvxrHTTPOAuth2SignInFailures {
 public:
  // Whether the key has had aMax failures within aWindowMs before aNow; aRetryAfter gets the
  // whole seconds until its window ends (at least 1).
  bool Blocked(const std::string& aAddress, int64_t aNow, int64_t aWindowMs, int32_t aMax,
               int64_t* aRetryAfter = nullptr);
  void Failed(const std::string& aAddress, int64_t aNow, int64_t aWindowMs);
  // Forgets the key's failures.
  void Forget(const std::string& aAddress);
  size_t Count();
  void Clear();

  size_t MaxAddresses = 100000;

 private:
  struct Entry {
    int64_t WindowStart = 0;
    int32_t Count = 0;
  };
  rtl::Mutex Lock_;
  TvxrHTTPOAuth2RecentRecords<Entry> ByAddress_ FERROWIRE_GUARDED_BY(Lock_);
};

// The sign-ins of user names being guessed at. A user name is counted under the very text the
// sign-in check is given (a digest of it), and each of its failures also under the address block
// it came from (OAuth2BlockKey). Once the user name has MaxFailures failures, it is slowed: from a
// block that has failed for it, a sign-in is checked only after a delay since the last counted
// one, 1 s at first and doubling with each further failure up to MaxDelayMs; earlier ones are
// refused unchecked. From a block that has not failed for it, a sign-in is checked at once: a
// stranger's guesses never hold the owner back at an address of their own. A user name's count
// ends WindowMs after its last failure, a block's failures for it BlockMemoryMs after the last.
// Each admitted sign-in counts as a failure at once, until Succeeded says otherwise, so that
// concurrent sign-ins cannot pass one check together. At most MaxAccounts user names and
// MaxBlocks (user name, block) pairs are kept; past that the one touched longest ago goes.
class TvxrHTTPOAuth2AccountThrottle {
 public:
  struct Limits {
    int32_t MaxFailures = 10;
    int64_t WindowMs = 600'000;
    int64_t MaxDelayMs = 60'000;
    int64_t BlockMemoryMs = 86'400'000;
  };
  // Whether the sign-in may be checked now; aRetryAfter gets the whole seconds until it may
  // (at least 1) when it may not. aUser: the user name as the check is given it.
  bool Admit(const std::string& aUser, const std::string& aBlock, int64_t aNow,
             const Limits& aLimits, int64_t* aRetryAfter = nullptr);
  // The admitted sign-in was right: it is no failure, and the block's failures for the user
  // name are forgotten.
  void Succeeded(const std::string& aUser, const std::string& aBlock);
  size_t AccountCount();
  size_t BlockCount();
  void Clear();

  size_t MaxAccounts = 100000;
  size_t MaxBlocks = 100000;

 private:
  struct Account {
    int32_t Failures = 0;
    int64_t Last = 0;  // ms of the last counted sign-in
  };
  struct Block {
    int64_t Last = 0;
  };
  rtl::Mutex Lock_;
  TvxrHTTPOAuth2RecentRecords<Account> Accounts_ FERROWIRE_GUARDED_BY(Lock_);
  TvxrHTTPOAuth2RecentRecords<Block> Blocks_ FERROWIRE_GUARDED_BY(Lock_);
};

// The key an address counts under: an IPv4 address as it is (also one mapped into IPv6), an
// IPv6 address by its /64 prefix; other text as it is.
std::string OAuth2AddressKey(const std::string& aIP);
// The block an address belongs to for the failures of a user name: an IPv4 address as it is,
// an IPv6 address by its /48 prefix (what one site commonly holds, 65,536 /64s).
std::string OAuth2BlockKey(const std::string& aIP);

using TvxrHTTPOAuth2AfterAccessTokenEvent =
    std::function<void(TvxrHTTPComponentServer_OAuth2* Sender, TvxrWSConnection* Connection,
                       TvxrHTTPOAuth2Request* OAuth2, const std::string& aResponse)>;
using TvxrHTTPOAuth2AfterRefreshTokenEvent = TvxrHTTPOAuth2AfterAccessTokenEvent;
using TvxrHTTPOAuth2AuthenticationEvent = std::function<void(
    TvxrWSConnection* Connection, TvxrHTTPOAuth2Request* OAuth2, const std::string& aUser,
    const std::string& aPassword, bool& Authenticated)>;
using TvxrHTTPOAuth2BeforeDispatchPageEvent = std::function<void(
    TvxrHTTPComponentServer_OAuth2* Sender, TvxrHTTPOAuth2Request* OAuth2, std::string& HTML)>;
using TvxrHTTPOAuth2AfterValidateAccessTokenEvent =
    std::function<void(TvxrHTTPComponentServer_OAuth2* Sender, TvxrWSConnection* Connection,
                       TvxrHTTPOAuth2Request* OAuth2, bool& IsValid)>;

class TvxrHTTPComponentServer_OAuth2 : public TvxrHTTPComponentServer_OAuth2_Base {
 public:
  TvxrHTTPComponentServer_OAuth2() = default;
  ~TvxrHTTPComponentServer_OAuth2() override;

  TvxrHTTPOAuth2Server_Options& GetOAuth2Options() { return OAuth2Options_; }
  void SetOAuth2Options(const TvxrHTTPOAuth2Server_Options& value) { OAuth2Options_.Assign(value); }
  TvxrHTTPOAuth2Requests& GetRequests() { return Requests_; }
  // The failed sign-ins kept by client address and by user name (their bounds may be set).
  TvxrHTTPOAuth2SignInFailures& GetAddressFailures() { return SignInFailures_; }
  TvxrHTTPOAuth2AccountThrottle& GetAccountThrottle() { return AccountThrottle_; }

  bool DoProcessHTTP(TvxrWSConnection* aConnection, const rtl::StringList& aHeaders,
                     const TBytes* aBody = nullptr) override;
  // The answer DoProcessHTTP writes; false when the request is not for these endpoints.
  bool Answer(TvxrWSConnection* aConnection, const rtl::StringList& aHeaders, const TBytes* aBody,
              TvxrHTTPOAuth2Reply& aReply);
  bool IsOAuth2TokenValid(TvxrWSConnection* aConnection, const rtl::StringList& aHeaders) override;
  bool IsOAuth2TokenValid(TvxrWSConnection* aConnection, const std::string& aToken) override;

  // Registers a token issued elsewhere for the application of that name; false when there is
  // no such application or aExpires (ms since 1970) has passed.
  bool AddToken(const std::string& aAppName, const std::string& aToken, int64_t aExpires,
                const std::string& aRefreshToken);
  bool RemoveToken(const std::string& aToken);

  TvxrHTTPOAuth2AfterAccessTokenEvent OnOAuth2AfterAccessToken;
  TvxrHTTPOAuth2AfterRefreshTokenEvent OnOAuth2AfterRefreshToken;
  TvxrHTTPOAuth2AuthenticationEvent OnOAuth2Authentication;
  TvxrHTTPOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
  TvxrHTTPOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;

 private:
  void DoAuthorizationPage(TvxrWSConnection* aConnection, const TvxrQueryPairs& aParams,
                           TvxrHTTPOAuth2Reply& aReply);
  void DoSignIn(TvxrWSConnection* aConnection, const TvxrQueryPairs& aParams,
                TvxrHTTPOAuth2Reply& aReply);
  void DoTokenEndpoint(TvxrWSConnection* aConnection, const rtl::StringList& aHeaders,
                       const TvxrQueryPairs& aParams, TvxrHTTPOAuth2Reply& aReply);
  void DoCodeExchange(TvxrWSConnection* aConnection, const TvxrQueryPairs& aParams,
                      const std::string& aClientId, const std::string& aClientSecret,
                      TvxrHTTPOAuth2Reply& aReply);
  void DoRefresh(TvxrWSConnection* aConnection, const TvxrQueryPairs& aParams,
                 const std::string& aClientId, const std::string& aClientSecret,
                 TvxrHTTPOAuth2Reply& aReply);
  // Authenticates the client by its id and secret; the invalid_client reply when it fails.
  bool DoAuthenticateClient(const std::string& aClientId, const std::string& aClientSecret,
                            TvxrHTTPOAuth2Reply& aReply);
  // The browser sent back to the request's redirect URI with an error (and the state).
  static void ErrorRedirect(const TvxrHTTPOAuth2Request& aRequest, const std::string& aError,
                            const std::string& aDescription, TvxrHTTPOAuth2Reply& aReply);

  TvxrHTTPOAuth2Server_Options OAuth2Options_;
  TvxrHTTPOAuth2Requests Requests_;
  TvxrHTTPOAuth2SignInFailures SignInFailures_;
  TvxrHTTPOAuth2AccountThrottle AccountThrottle_;
};

// RFC 6749 §5.2 error answer: 400 (401 for invalid_client), a JSON body, no caching.
void OAuth2ErrorReply(TvxrHTTPOAuth2Reply& aReply, const std::string& aError,
                      const std::string& aDescription);
// The text with &, <, >, " and ' written as character references.
std::string HTMLEscape(std::string_view aText);

}  // namespace ferrowire

// ---------------------------------------------------------------------------------------------
// The provider login

namespace ferrowire {

// The login cookie. Path: the paths it is sent for ("/" by default, so that it reaches every
// private endpoint whatever the callback's path; empty leaves the browser's default, the
// callback's folder). SameSite: "Lax" by default (empty sends no attribute).
class TvxrHTTPOAuth2ServerCookies_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;
  std::string CookieName = "vxrOAuth2Token";
  std::string Domain;
  bool Enabled = true;
  bool HttpOnly = true;
  int32_t MaxAge = 0;
  std::string Path = "/";
  std::string SameSite = "Lax";
  bool Secure = true;
};

// StateCookieName: the short-lived cookie that binds a login's state to the browser that
// started it (HttpOnly, Secure, SameSite=Lax, Path=/, LoginLifetime seconds).
// DefaultExpiresIn: the life (seconds) of a provider token whose answer names none.
// MaxExpiresIn: the longest life (seconds) a provider token is kept for, whatever its answer
// says (an "expires_in" that is not a whole number above 0 refuses the login).
// MaxPendingLogins and LoginLifetime bound the logins started and not yet called back: past
// MaxPendingLogins the oldest login of the client address that holds most goes; one address
// holds at most MaxPendingLoginsPerAddress (429 past it).
// HTTPClientOptions: the TLS and log settings of the code exchange and of the API calls.
class TvxrHTTPOAuth2ServerProvider_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;
  void SetCookies(const TvxrHTTPOAuth2ServerCookies_Options& value) { Cookies.Assign(value); }
  void SetHTTPClientOptions(const TvxrHTTPClient_Options& value)
  {
    HTTPClientOptions.Assign(value);
  }
  TvxrHTTPOAuth2ServerCookies_Options Cookies;
  TvxrHTTPClient_Options HTTPClientOptions;
  std::string StateCookieName = "vxrOAuth2State";
  int32_t DefaultExpiresIn = 3600;
  int32_t MaxExpiresIn = 30 * 24 * 3600;
  int32_t MaxPendingLogins = 10000;
  int32_t MaxPendingLoginsPerAddress = 100;
  int32_t LoginLifetime = 600;
};

// A token obtained from a provider; browsers and clients present its ID (64 hexadecimal
// digits), never the provider's access token. Expires: ms since 1970.
class TvxrHTTPOAuth2ProviderToken : public TvxrQueueItemBase {
 public:
  TvxrHTTPOAuth2ProviderToken();
  std::string AccessToken;
  int64_t Expires = 0;
  std::shared_ptr<TvxrHTTPOAuthProvider> Provider;
  std::string RefreshToken;
  std::string Scope;
};

// The tokens by ID (a hash lookup; nothing walks the list).
class TvxrHTTPOAuth2ProviderTokens {
 public:
  using ItemPtr = std::shared_ptr<TvxrHTTPOAuth2ProviderToken>;
  void Add(const ItemPtr& aToken);
  ItemPtr GetTokenByID(const std::string& aID);
  bool Remove(const std::string& aID);
  int64_t Count();
  void Clear();

  TvxrCriticalSection Lock;

 private:
  std::unordered_map<std::string, ItemPtr> ByID_ FERROWIRE_GUARDED_BY(Lock);
};

// What a handler sends: a redirect, a status (the content as its text), a page, or nothing.
class TvxrHTTPOAuth2ProviderResponse {
 public:
  virtual ~TvxrHTTPOAuth2ProviderResponse() = default;
  virtual void SendResponse();

  int32_t ErrorCode = 0;
  TvxrWSConnection* Connection = nullptr;
  std::string ContentType = "text/html";
  std::string RedirectURL;
  std::string Content;
  rtl::StringList CustomHeaders;
};

using TvxrHTTPOAuth2ProviderTokenValidEvent = std::function<void(
    TvxrHTTPComponentServer_OAuth2_Provider* Sender, TvxrWSConnection* Connection,
    TvxrHTTPOAuth2ProviderToken* Token, TvxrHTTPOAuth2ProviderResponse* Response)>;
using TvxrHTTPOAuth2IsPrivateEndpointEvent =
    std::function<void(TvxrHTTPComponentServer_OAuth2_Provider* Sender,
                       const std::string& aEndpoint, bool& IsPrivate)>;
using TvxrHTTPOAuth2ProviderTokenUnknownEvent = std::function<void(
    TvxrHTTPComponentServer_OAuth2_Provider* Sender, TvxrWSConnection* Connection,
    const std::string& Endpoint, TvxrHTTPOAuth2ProviderResponse* Response)>;

class TvxrHTTPComponentServer_OAuth2_Provider : public TvxrHTTPComponentServer_OAuth2_Base {
 public:
  TvxrHTTPComponentServer_OAuth2_Provider() = default;
  ~TvxrHTTPComponentServer_OAuth2_Provider() override;

  TvxrHTTPOAuth2ServerProvider_Options& GetOAuth2Options() { return OAuth2Options_; }
  void SetOAuth2Options(const TvxrHTTPOAuth2ServerProvider_Options& value)
  {
    OAuth2Options_.Assign(value);
  }
  TvxrHTTPOAuth2ProviderTokens& GetTokens() { return Tokens_; }

  bool DoProcessHTTP(TvxrWSConnection* aConnection, const rtl::StringList& aHeaders,
                     const TBytes* aBody = nullptr) override;
  // The answer DoProcessHTTP writes; false when the request is not for a provider's paths.
  bool Answer(TvxrWSConnection* aConnection, const rtl::StringList& aHeaders,
              TvxrHTTPOAuth2Reply& aReply);
  bool IsOAuth2TokenValid(TvxrWSConnection* aConnection, const rtl::StringList& aHeaders) override;
  // aToken: a token ID.
  bool IsOAuth2TokenValid(TvxrWSConnection* aConnection, const std::string& aToken) override;
  bool IsPrivateEndpoint(const std::string& aEndpoint);
  virtual bool IsPrivateEndpointRequest(const rtl::StringList& aHeaders);
  // A new token; kept only when aExpires (ms since 1970) is later than now (null otherwise).
  std::shared_ptr<TvxrHTTPOAuth2ProviderToken> AddToken(
      const std::shared_ptr<TvxrHTTPOAuthProvider>& aProvider, const std::string& aToken,
      const std::string& aScope, int64_t aExpires, const std::string& aRefreshToken);
  bool RemoveToken(const std::string& aID) { return Tokens_.Remove(aID); }
  // The provider's access token of a live token ID; "" when none (an expired one is dropped).
  std::string GetAccessTokenByID(const std::string& aID);
  std::string GetSetCookieHeader(const std::string& aID);
  std::string GetTokenFromCookieHeader(const rtl::StringList& aHeaders);

  // Calls of a provider's web API on behalf of the user whose token ID is aToken: the lines of
  // aHeaders (when given) and "Authorization: Bearer " with that token's provider access token,
  // through a new TvxrHTTPAPI_client (HTTPClientOptions' TLS and log settings); the answer's
  // body. An ID without a live token raises Exception and sends nothing. The twins take the ID
  // from the login cookie of an incoming request (GetTokenFromRequestInfo).
  std::string Get(const std::string& aToken, const std::string& aURL,
                  const rtl::StringList* aHeaders = nullptr);
  std::string Post(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                   const rtl::StringList* aHeaders = nullptr);
  std::string Put(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                  const rtl::StringList* aHeaders = nullptr);
  std::string Patch(const std::string& aToken, const std::string& aURL, const std::string& aBody,
                    const rtl::StringList* aHeaders = nullptr);
  std::string Delete(const std::string& aToken, const std::string& aURL,
                     const rtl::StringList* aHeaders = nullptr, const std::string* aBody = nullptr);
  std::string Get(const net::HttpRequest& aRequestInfo, const std::string& aURL,
                  const rtl::StringList* aHeaders = nullptr);
  std::string Post(const net::HttpRequest& aRequestInfo, const std::string& aURL,
                   const std::string& aBody, const rtl::StringList* aHeaders = nullptr);
  std::string Put(const net::HttpRequest& aRequestInfo, const std::string& aURL,
                  const std::string& aBody, const rtl::StringList* aHeaders = nullptr);
  std::string Patch(const net::HttpRequest& aRequestInfo, const std::string& aURL,
                    const std::string& aBody, const rtl::StringList* aHeaders = nullptr);
  std::string Delete(const net::HttpRequest& aRequestInfo, const std::string& aURL,
                     const rtl::StringList* aHeaders = nullptr, const std::string* aBody = nullptr);
  // The request's login cookie while cookies are enabled; "" otherwise or when absent.
  void GetTokenFromRequestInfo(const net::HttpRequest& aRequestInfo, std::string& aToken);

  TvxrHTTPOAuth2ProviderTokenValidEvent OnOAuth2ProviderTokenValid;
  TvxrHTTPOAuth2IsPrivateEndpointEvent OnOAuth2IsPrivateEndpoint;
  TvxrHTTPOAuth2ProviderTokenUnknownEvent OnOAuth2ProviderTokenUnknown;

 protected:
  virtual void DoOAuth2ProviderTokenUnknown(TvxrWSConnection* aConnection);
  virtual void DoOAuth2ProviderTokenValid(TvxrWSConnection* aConnection,
                                          TvxrHTTPOAuth2ProviderToken* aToken,
                                          const std::string& aContent,
                                          const rtl::StringList& aHeaders,
                                          TvxrHTTPOAuth2Reply& aReply);

 private:
  void DoProviderLogin(TvxrWSConnection* aConnection,
                       const std::shared_ptr<TvxrHTTPOAuthProvider>& aProvider,
                       TvxrHTTPOAuth2Reply& aReply);
  bool DoProviderCallback(TvxrWSConnection* aConnection,
                          const std::shared_ptr<TvxrHTTPOAuthProvider>& aProvider,
                          const rtl::StringList& aHeaders, TvxrHTTPOAuth2Reply& aReply);
  // Drops expired logins; false when aAddress holds its bound of logins. With the bound of all
  // logins held, the oldest login of the address that holds most goes.
  bool DoAdmitLogin(const std::string& aAddress);
  // Cookie values of the request named aName ("" when none).
  std::string CookieValue(const rtl::StringList& aHeaders, const std::string& aName);
  // One API call with the bearer line of aToken's access token added to aHeaders.
  std::string CallAPI(
      const std::string& aToken, const rtl::StringList* aHeaders,
      const std::function<std::string(TvxrHTTPAPI_client&, const rtl::StringList&)>& aCall);
  std::string TokenOf(const net::HttpRequest& aRequestInfo);

  TvxrHTTPOAuth2ServerProvider_Options OAuth2Options_;
  TvxrHTTPOAuth2ProviderTokens Tokens_;
};

}  // namespace ferrowire
