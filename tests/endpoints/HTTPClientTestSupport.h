#pragma once
// A recording HTTP server for the HTTP client tests: our own server on 127.0.0.1, plain or TLS
// (the test certificate for localhost and 127.0.0.1), that records every request it gets and
// answers through a handler the test sets.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/endpoints/vxrHTTP_OAuth_Client.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "tests/endpoints/ServerTestSupport.h"
#include "tests/net/NetTestSupport.h"
#include "tests/transport/TLSTestSupport.h"

namespace ferrowire::testing {

struct SeenRequest {
  std::string Method;
  std::string Target;
  std::string Body;
  net::HttpHeaderList Headers;
};

struct RecordingServer {
  using Answer = std::function<void(const SeenRequest&, net::HttpResponse&)>;

  explicit RecordingServer(bool tls = false) : Server(std::make_unique<TvxrWSHTTPServer>())
  {
    // Handlers run on the server's own threads, which is why Seen and OnRequest are guarded by
    // Mutex.
    Server->SetNotifyEvents(neNoSync);
    Port = net::testing::FreePort();
    Server->SetBindings({net::SocketBinding{"127.0.0.1", Port, net::IPVersion::IPv4}});
    if (tls) {
      const TLSCertificates& certs = TLSCertificates::Get();
      Server->SSLOptions.CertFile = certs.Chain();
      Server->SSLOptions.KeyFile = certs.Key();
      Server->SSLOptions.Port = Port;
      Server->SetSSL(true);
    }
    const auto record = [this](net::TcpServerContext*, net::HttpRequest& request,
                               net::HttpResponse& response) {
      SeenRequest seen{request.Command, request.URI, {}, request.RawHeaders};
      // Without a PostStream, Body stays empty.
      if (request.PostStream) {
        const TBytes bytes = request.PostStream->ReadAllBytes();
        seen.Body.assign(bytes.begin(), bytes.end());
      }
      Answer answer;
      {
        std::lock_guard guard(Mutex);
        Seen.push_back(seen);
        answer = OnRequest;
      }
      // With no answer set, the response goes out as the server prepared it.
      if (answer) answer(seen, response);
    };
    Server->OnCommandGet = record;
    Server->OnCommandOther = record;
    Server->SetActive(true);
    URL = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port);
  }

  std::vector<SeenRequest> Requests()
  {
    std::lock_guard guard(Mutex);
    return Seen;
  }
  void SetAnswer(Answer answer)
  {
    std::lock_guard guard(Mutex);
    OnRequest = std::move(answer);
  }

  std::mutex Mutex;
  std::vector<SeenRequest> Seen;
  Answer OnRequest;
  uint16_t Port = 0;
  std::string URL;
  std::unique_ptr<TvxrWSHTTPServer> Server;  // last: goes first
};

// An OAuth token source that answers Start as a test says.
class FakeTokenSource : public TvxrHTTPComponentClient_OAuth {
 public:
  ~FakeTokenSource() override { DoDestroyServer(); }
  void Start() override
  {
    ++Starts;
    if (OnStart) OnStart(*this);
  }
  void Deliver(const std::string& token) { DoAuthToken("Bearer", token, ""); }
  void Fail(const std::string& error, const std::string& description)
  {
    DoAuthTokenError(error, description, "");
  }
  void Stop() override
  {
    ++Stops;
    // Counts first, then lets the base class do its real stop.
    TvxrHTTPComponentClient_OAuth::Stop();
  }
  std::function<void(FakeTokenSource&)> OnStart;
  std::atomic<int> Starts{0};
  std::atomic<int> Stops{0};

 protected:
  // Requests reaching this handler get no answer from the fake.
  void OnHTTPCommandGetEvent(net::TcpServerContext*, net::HttpRequest&, net::HttpResponse&) override
  {}
};

}  // namespace ferrowire::testing
