// The server the HTTP/2 benchmark drives (bench/http2_load.sh): cleartext HTTP/2 with prior
// knowledge on 127.0.0.1, answering every request with the same 13 octets.
//   bench_http2_server PORT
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
 protected:
  void DoHTTP2Request(const ServerConnectionPtr& connection,
                      const std::vector<std::pair<std::string, std::string>>&, const TBytes&,
                      int32_t aRequestStreamIdentifier, int32_t aPushStreamIdentifier,
                      rtl::Stream*) override
  {
    static const std::string text = "Hello, world!";
    rtl::StringList headers;
    headers.Add("Content-Type: text/plain");
    rtl::MemoryStream body(TBytes(text.begin(), text.end()));
    connection->DoHTTP2SendResponse(200, headers, &body, aPushStreamIdentifier,
                                    aRequestStreamIdentifier, nullptr, "");
  }
};

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) {
    std::cerr << "usage: bench_http2_server PORT\n";
    return 2;
  }
  Server server;
  server.SetNotifyEvents(neNoSync);
  server.SetPort(std::atoi(argv[1]));
  server.SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
  server.HTTP2Options.Enabled = true;
  bench::ServeUntilInputEnds(server);
  return 0;
}
