/*
 * Implements the option copies, the desktop browser launcher and the lifetime of the OAuth
 * client's local redirect server. DoStartServer creates the server once under ServerLock_,
 * installs a GET handler that marks its connection thread through thread-local state, and applies
 * the current options before activating it. DoStopServer stops the server directly from other
 * threads. From inside the handler it only sets a thread-local flag, and the handler then writes
 * the answer and stops its own server. OpenWebBrowser delegates to WebBrowserLauncher, which by
 * default spawns xdg-open and waits for its exit code.
 */
#include "lib/endpoints/vxrHTTP_OAuth_Client.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/net/HttpProcessor.h"
#include "platform/net/Uri.h"
#include "platform/rtl/Text.h"

// Declared so posix_spawnp can hand the current process environment to the child.
extern char** environ;

namespace ferrowire {

namespace {

// The redirect server whose connection thread this is (null elsewhere).
thread_local const TvxrWSHTTPServer* RedirectThreadServer = nullptr;
// Set when the handler on this thread asked its own server to stop: the stop waits until the
// browser has its answer.
thread_local bool StopAfterAnswer = false;

bool IsLoopbackAddress(const std::string& ip)
{
  // Any "127." prefix covers the whole IPv4 loopback range, while IPv6 is accepted only in the
  // exact text "::1".
  return ip.rfind("127.", 0) == 0 || ip == "::1";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

void TvxrHTTPOAuth_AuthorizationServer::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTPOAuth_AuthorizationServer*>(&source)) {
    AuthURL = s->AuthURL;
    TokenURL = s->TokenURL;
    Scope.SetText(s->Scope.Text());
  } else {
    rtl::Persistent::Assign(source);
  }
}

std::string TvxrHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const
{
  std::string result;
  for (int i = 0; i < Scope.Count(); ++i) {
    const std::string line = rtl::Trim(Scope[i]);
    // Example: lines "", "read", "", "write" give "" (still empty), "read", "read " and then "read
    // write".
    if (result.empty()) {
      result = line;
    } else {
      result += " " + line;
    }
  }
  return result;
}

std::string TvxrHTTPOAuth_AuthorizationServer::GetScope() const
{
  return net::UrlEncode(GetScopeUnEncoded());
}

void TvxrHTTPOAuth_LocalServerOptions::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrHTTPOAuth_LocalServerOptions*>(&source)) {
    IP = s->IP;
    RedirectURL = s->RedirectURL;
    Port = s->Port;
    SSL = s->SSL;
    SSLOptions.Assign(s->SSLOptions);
    LogOptions.Assign(s->LogOptions);
  } else {
    rtl::Persistent::Assign(source);
  }
}

std::string TvxrHTTPOAuth_LocalServerOptions::GetURL() const
{
  if (!RedirectURL.empty()) return RedirectURL;
  return std::string(SSL ? "https://" : "http://") + IP + ":" + std::to_string(Port);
}

// ---------------------------------------------------------------------------------------------
// Browser

bool OpenURLInDesktopBrowser(const std::string& aURL)
{
  std::vector<std::string> args{"xdg-open", aURL};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive until the spawn has returned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // Blocks until xdg-open exits; an interrupted wait is retried, and any other wait error counts
  // as failure.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // Death by a signal or a nonzero exit both give false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------------------------
// TvxrHTTPComponentClient_OAuth

TvxrHTTPComponentClient_OAuth::TvxrHTTPComponentClient_OAuth() = default;

TvxrHTTPComponentClient_OAuth::~TvxrHTTPComponentClient_OAuth()
{
  // When a subclass already called DoDestroyServer, HTTPServer_ is empty and this does nothing.
  DoDestroyServer();
}

void TvxrHTTPComponentClient_OAuth::DoDestroyServer()
{
  std::unique_ptr<TvxrWSHTTPServer> server;
  {
    std::lock_guard guard(ServerLock_);
    // The server is moved out under the lock but deactivated after the lock is released, so a
    // handler calling DoStopServer meanwhile can still take ServerLock_ and then sees no server.
    server = std::move(HTTPServer_);
  }
  if (server) server->SetActive(false);
}

void TvxrHTTPComponentClient_OAuth::Stop()
{
  DoStopServer();
}

bool TvxrHTTPComponentClient_OAuth::OpenWebBrowser(const std::string& aURL)
{
  return WebBrowserLauncher ? WebBrowserLauncher(aURL) : false;
}

bool TvxrHTTPComponentClient_OAuth::OnRedirectThread() const
{
  // Comparing with this component's own server keeps a connection thread of another component's
  // redirect server from counting.
  return RedirectThreadServer != nullptr && RedirectThreadServer == HTTPServer_.get();
}

void TvxrHTTPComponentClient_OAuth::DoStartServer()
{
  std::lock_guard guard(ServerLock_);
  if (!HTTPServer_) {
    HTTPServer_ = std::make_unique<TvxrWSHTTPServer>();
    HTTPServer_->SetNotifyEvents(neNoSync);
    // The handler captures this raw pointer so it always compares against and stops the server it
    // belongs to, even after HTTPServer_ has been moved out.
    TvxrWSHTTPServer* server = HTTPServer_.get();
    HTTPServer_->OnCommandGet = [this, server](net::TcpServerContext* context,
                                               net::HttpRequest& request,
                                               net::HttpResponse& response) {
      // Set before the handler runs so that DoStopServer called inside it sees OnRedirectThread
      // true; the flag is cleared so a stale request cannot trigger a stop.
      RedirectThreadServer = server;
      StopAfterAnswer = false;
      try {
        OnHTTPCommandGetEvent(context, request, response);
      } catch (...) {
        // On an exception both markers are cleared and any stop requested by the handler is
        // dropped.
        RedirectThreadServer = nullptr;
        StopAfterAnswer = false;
        throw;
      }
      RedirectThreadServer = nullptr;
      if (!std::exchange(StopAfterAnswer, false)) return;
      // The answer goes out before the server closes its connections, this one among them.
      if (!response.Committed && context != nullptr) {
        // The connection is marked to close because the stop that follows ends it anyway.
        response.CloseConnection = true;
        response.Prepare(server->Charset);
        net::HttpProcessor::WriteResponse(context->Handler(), response, false, false);
      }
      server->Stop();
    };
  }
  // The log settings are applied on every call, even when the server is already running.
  TvxrWSLogFile log;
  log.Enabled = LocalServerOptions.LogOptions.Enabled;
  log.FileName = LocalServerOptions.LogOptions.FileName;
  HTTPServer_->SetLogFile(log);
  // A running server keeps its port, SSL setting and bindings, so changing them needs a stop
  // first.
  if (HTTPServer_->GetActive()) return;
  // Checked only when activating, so a refused IP leaves a created but inactive server.
  if (!IsLoopbackAddress(LocalServerOptions.IP)) throw Exception(OAuthClientTexts::LoopbackOnly);
  HTTPServer_->SetPort(LocalServerOptions.Port);
  HTTPServer_->SetSSL(LocalServerOptions.SSL);
  HTTPServer_->SetSSLOptions(LocalServerOptions.SSLOptions);
  // Example: with SSL on, Port 8080 and SSLOptions.Port 8443, the binding listens on 8443.
  const int32_t port =
      LocalServerOptions.SSL ? LocalServerOptions.SSLOptions.Port : LocalServerOptions.Port;
  const std::string& ip = LocalServerOptions.IP;
  HTTPServer_->SetBindings({net::SocketBinding{
      ip, static_cast<uint16_t>(port),
      ip.find(':') != std::string::npos ? net::IPVersion::IPv6 : net::IPVersion::IPv4}});
  HTTPServer_->SetActive(true);
}

void TvxrHTTPComponentClient_OAuth::DoStopServer()
{
  std::lock_guard guard(ServerLock_);
  if (!HTTPServer_ || !HTTPServer_->GetActive()) return;
  if (OnRedirectThread()) {
    // A connection thread cannot join itself: once the handler's answer is written, a thread of
    // the server's stops it.
    StopAfterAnswer = true;
  } else {
    // From any other thread the server is deactivated at once, while ServerLock_ is held.
    HTTPServer_->SetActive(false);
  }
}

}  // namespace ferrowire
