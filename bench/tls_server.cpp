// The plain-TCP WebSocket server over TLS as the TLS benchmarks drive it: every port TLS, every
// text or binary message echoed to its sender.
//   bench_tls_server PORT CERT_CHAIN KEY
// Prints "READY <port>" once it listens and runs until its standard input ends.

#include <iostream>
#include <string>

#include "bench/ServeUntilInputEnds.h"
#include "lib/endpoints/vxrWebSocket.h"

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc < 4) {
    std::cerr << "usage: bench_tls_server PORT CERT_CHAIN KEY\n";
    return 2;
  }
  TvxrWebSocketServer server;
  server.SetNotifyEvents(neNoSync);
  server.SetBindings({net::SocketBinding{"127.0.0.1", static_cast<uint16_t>(std::stoi(argv[1])),
                                         net::IPVersion::IPv4}});
  server.Options.MaxMessageSize = 1 << 20;
  server.SSLOptions.CertFile = argv[2];
  server.SSLOptions.KeyFile = argv[3];
  server.SetSSL(true);
  server.OnMessage = [&server](TvxrWSConnection* c, const std::string& text) {
    server.WriteData(c->GetGuid(), text);
  };
  server.OnBinary = [&server](TvxrWSConnection* c, rtl::MemoryStream& stream) {
    server.WriteData(c->GetGuid(), stream);
  };
  bench::ServeUntilInputEnds(server);
  return 0;
}
