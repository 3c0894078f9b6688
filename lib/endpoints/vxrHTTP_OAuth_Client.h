#pragma once
// The base of the OAuth token components: where the authorization server is, the local
// redirect server that receives the browser's redirect after the user signed in, and the
// launcher that opens a URL in the user's web browser. The flow itself is the subclass's
// (TvxrHTTPComponentClient_OAuth2).
//
// The redirect server listens on a loopback address only (IP "127.0.0.1" by default, port 8080);
// any other address is refused at start. Every request it receives, on any path, reaches
// OnHTTPCommandGetEvent on the server's connection thread.
//
// The browser launcher is WebBrowserLauncher (a std::function answering whether the launch was
// handed over); by default OpenURLInDesktopBrowser runs "xdg-open URL" through posix_spawnp,
// without a shell, and waits for it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/endpoints/vxrHTTP_Classes.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "lib/foundation/vxrTCP_Classes.h"
#include "lib/foundation/vxrWebSocket_Classes.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

namespace OAuthClientTexts {
inline constexpr const char* LoopbackOnly =
    "The redirect server listens on a loopback address only.";
}  // namespace OAuthClientTexts

class TvxrHTTPOAuth_AuthorizationServer : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;
  void SetScope(const rtl::StringList& value) { Scope.SetText(value.Text()); }

  // The lines of Scope, trimmed, joined by single blanks (leading empty lines vanish, each later
  // empty line adds a blank).
  std::string GetScopeUnEncoded() const;
  // GetScopeUnEncoded percent-encoded (everything but unreserved characters).
  std::string GetScope() const;

  std::string AuthURL;
  rtl::StringList Scope;
  std::string TokenURL;
};

class TvxrHTTPOAuthSSL_Options : public TvxrWSSSL_Options {};
class TvxrHTTPOAuthLogFile : public TvxrTCPLogFile {};

class TvxrHTTPOAuth_LocalServerOptions : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;
  void SetSSLOptions(const TvxrHTTPOAuthSSL_Options& value) { SSLOptions.Assign(value); }

  // RedirectURL when set; else "http://" (or "https://" with SSL) + IP + ":" + Port.
  std::string GetURL() const;

  std::string IP = "127.0.0.1";
  int32_t Port = 8080;
  std::string RedirectURL;
  bool SSL = false;
  TvxrHTTPOAuthSSL_Options SSLOptions;
  TvxrHTTPOAuthLogFile LogOptions;
};

// Opens aURL in the user's browser; true when the launch was handed over.
using TvxrWebBrowserLauncher = std::function<bool(const std::string& aURL)>;
// "xdg-open aURL" through posix_spawnp (no shell); true when it ran and exited with 0.
bool OpenURLInDesktopBrowser(const std::string& aURL);

class TvxrHTTPComponentClient_OAuth : public TvxrHTTPComponentClientAuthToken_Base {
 public:
  TvxrHTTPComponentClient_OAuth();
  ~TvxrHTTPComponentClient_OAuth() override;

  void SetAuthorizationServerOptions(const TvxrHTTPOAuth_AuthorizationServer& value)
  {
    AuthorizationServerOptions.Assign(value);
  }
  void SetLocalServerOptions(const TvxrHTTPOAuth_LocalServerOptions& value)
  {
    LocalServerOptions.Assign(value);
  }

  // Stops the redirect server.
  virtual void Stop();
  // WebBrowserLauncher (false without one).
  virtual bool OpenWebBrowser(const std::string& aURL);

  // The redirect server (null before the first start).
  TvxrWSHTTPServer* GetHTTPServer() { return HTTPServer_.get(); }

  TvxrHTTPOAuth_AuthorizationServer AuthorizationServerOptions;
  TvxrHTTPOAuth_LocalServerOptions LocalServerOptions;
  TvxrWebBrowserLauncher WebBrowserLauncher = OpenURLInDesktopBrowser;

 protected:
  // The redirect server's OnCommandGet handler (connection threads).
  virtual void OnHTTPCommandGetEvent(net::TcpServerContext* AContext, net::HttpRequest& ARequest,
                                     net::HttpResponse& AResponse) = 0;
  // Makes the redirect server on first use and starts it with the options of now (a running
  // server keeps its port and bindings); raises when it cannot listen.
  virtual void DoStartServer();
  // Stops a running server; from the server's own connection thread the handler's answer is
  // written first and the stop then finishes on a thread of the server's.
  virtual void DoStopServer();
  // True on a connection thread of this component's redirect server.
  bool OnRedirectThread() const;
  // The first step of a destructor of a subclass: the redirect server is stopped and freed, so
  // that no redirect reaches the subclass while it goes.
  void DoDestroyServer();

 private:
  std::mutex ServerLock_;
  std::unique_ptr<TvxrWSHTTPServer> HTTPServer_;
};

}  // namespace ferrowire
