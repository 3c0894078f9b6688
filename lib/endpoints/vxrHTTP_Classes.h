#pragma once
// The component bases of the HTTP family: the root, the client and server sides, and the bases
// of the token components (the clients that produce bearer tokens, the servers that check them).

#include <functional>
#include <string>

#include "lib/foundation/vxrBase_Classes.h"

namespace ferrowire {

// Root of the HTTP components (the multipart decoder, and the JWT and OAuth components).
class TvxrHTTPComponent_Base : public TvxrComponent_Base {};

class TvxrHTTPComponentClient_Base : public TvxrHTTPComponent_Base {};
class TvxrHTTPComponentServer_Base : public TvxrHTTPComponent_Base {};

// A token arrived: its type ("Bearer"), the token and the data that came with it.
using TvxrOnAuthToken =
    std::function<void(TvxrHTTPComponent_Base* Sender, const std::string& TokenType,
                       const std::string& Token, const std::string& Data)>;
// No token could be had.
using TvxrOnAuthTokenError =
    std::function<void(TvxrHTTPComponent_Base* Sender, const std::string& Error,
                       const std::string& ErrorDescription, const std::string& Data)>;

// Base of the components that produce bearer tokens. A client that needs a token binds its
// handlers to the two events, then starts the component; the events come on the thread that
// produced the token.
class TvxrHTTPComponentClientAuthToken_Base : public TvxrHTTPComponentClient_Base {
 public:
  // Begins obtaining a token.
  virtual void Start() = 0;

  TvxrOnAuthToken OnAuthToken;
  TvxrOnAuthTokenError OnAuthTokenError;

 protected:
  virtual void DoAuthToken(const std::string& TokenType, const std::string& Token,
                           const std::string& Data)
  {
    if (OnAuthToken) OnAuthToken(this, TokenType, Token, Data);
  }
  virtual void DoAuthTokenError(const std::string& Error, const std::string& ErrorDescription,
                                const std::string& Data)
  {
    if (OnAuthTokenError) OnAuthTokenError(this, Error, ErrorDescription, Data);
  }
};

// Base of the components that check bearer tokens for a server: the server calls their token
// checks from its authentication chain and its HTTP gate, on its connection threads.
class TvxrHTTPComponentServerAuthToken_Base : public TvxrHTTPComponentServer_Base {};

}  // namespace ferrowire
