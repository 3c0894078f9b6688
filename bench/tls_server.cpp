// The plain-TCP WebSocket server over TLS as the TLS benchmarks drive it: every port TLS, every
// text or binary message echoed to its sender. With POOL_SIZE the server keeps up to that many
// idle connection threads (its thread pool) instead of a new thread per connection; with "iocp"
// in its place the connections run on the completion-port engine. CERT_CHAIN "-" serves plain
// ws (no TLS).
//   bench_tls_server PORT CERT_CHAIN KEY [POOL_SIZE | iocp]
// Prints "READY <port>" once it listens and runs until its standard input ends.

#include <iostream>
#include <string>

#include "bench/ServeUntilInputEnds.h"
#include "lib/endpoints/vxrWebSocket.h"

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc < 4) {
    std::cerr << "usage: bench_tls_server PORT CERT_CHAIN KEY [POOL_SIZE]\n";
    return 2;
  }
  TvxrWebSocketServer server;
  server.SetNotifyEvents(neNoSync);
  server.SetBindings({net::SocketBinding{"127.0.0.1", static_cast<uint16_t>(std::stoi(argv[1])),
                                         net::IPVersion::IPv4}});
  server.Options.MaxMessageSize = 1 << 20;
  if (std::string(argv[2]) != "-") {
    server.SSLOptions.CertFile = argv[2];
    server.SSLOptions.KeyFile = argv[3];
    server.SetSSL(true);
  }
  if (argc > 4 && std::string(argv[4]) == "iocp") {
    server.IOHandlerOptions.IOHandlerType = iohIOCP;
  } else if (argc > 4) {
    server.ThreadPoolOptions.PoolSize = std::stoi(argv[4]);
    server.SetThreadPool(true);
  }
  server.OnMessage = [&server](TvxrWSConnection* c, const std::string& text) {
    server.WriteData(c->GetGuid(), text);
  };
  server.OnBinary = [&server](TvxrWSConnection* c, rtl::MemoryStream& stream) {
    server.WriteData(c->GetGuid(), stream);
  };
  bench::ServeUntilInputEnds(server);
  return 0;
}
