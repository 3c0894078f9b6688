// The server the HTTP/2 benchmarks drive (bench/http2_load.sh, bench/http2_document.sh):
// HTTP/2 with prior knowledge (and HTTP/1.1 with keep-alive) on 127.0.0.1. Without a document
// root every HTTP/2 request is answered with the same 13 octets; with --root the files of that
// folder are served. --tls CERT KEY serves TLS (h2 chosen by ALPN); --iocp N runs the
// connections on the completion-port engine with N completion and N work-op threads (else a
// thread per connection).
//   bench_http2_server PORT [--root DIR] [--tls CERT KEY] [--iocp N]
// Prints "READY <port>" once it listens and runs until its standard input ends.

#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/ServeUntilInputEnds.h"
#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/rtl/Streams.h"

using namespace ferrowire;

namespace {

class Server : public TvxrWSHTTPServer {
 public:
  bool FixedAnswer = true;

 protected:
  void DoHTTP2Request(const ServerConnectionPtr& connection,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const TBytes& body, int32_t aRequestStreamIdentifier,
                      int32_t aPushStreamIdentifier, rtl::Stream* postStream) override
  {
    if (!FixedAnswer) {
      TvxrWSHTTPServer::DoHTTP2Request(connection, headers, body, aRequestStreamIdentifier,
                                       aPushStreamIdentifier, postStream);
      return;
    }
    static const std::string text = "Hello, world!";
    rtl::StringList lines;
    lines.Add("Content-Type: text/plain");
    rtl::MemoryStream answer(TBytes(text.begin(), text.end()));
    connection->DoHTTP2SendResponse(200, lines, &answer, aPushStreamIdentifier,
                                    aRequestStreamIdentifier, nullptr, "");
  }
};

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) {
    std::cerr << "usage: bench_http2_server PORT [--root DIR] [--tls CERT KEY] [--iocp N]\n";
    return 2;
  }
  Server server;
  server.SetNotifyEvents(neNoSync);
  server.SetPort(std::atoi(argv[1]));
  server.SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
  server.HTTP2Options.Enabled = true;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--root" && i + 1 < argc) {
      server.SetDocumentRoot(argv[++i]);
      server.SetKeepAlive(true);
      server.FixedAnswer = false;
    } else if (option == "--tls" && i + 2 < argc) {
      server.SSLOptions.CertFile = argv[++i];
      server.SSLOptions.KeyFile = argv[++i];
      server.SetSSL(true);
    } else if (option == "--iocp" && i + 1 < argc) {
      const int threads = std::atoi(argv[++i]);
      server.IOHandlerOptions.IOHandlerType = iohIOCP;
      server.IOHandlerOptions.IOCP.IOCPThreads = threads;
      server.IOHandlerOptions.IOCP.WorkOpThreads = threads;
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  bench::ServeUntilInputEnds(server);
  return 0;
}
