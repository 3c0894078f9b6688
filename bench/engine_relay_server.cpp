// A relay on TvxrWebSocketServer for bench/engine_relay.sh, on the I/O engine its argument names:
// every text is relayed to every other client of the server, on 127.0.0.1.
//   bench_engine_relay PORT default|iocp
// Prints "READY <port>" once it listens and runs until its standard input ends.

#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/ServeUntilInputEnds.h"
#include "lib/endpoints/vxrWebSocket.h"

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc < 3) {
    std::cerr << "usage: bench_engine_relay PORT default|iocp\n";
    return 2;
  }
  TvxrWebSocketServer server;
  server.SetNotifyEvents(neNoSync);
  server.SetPort(std::atoi(argv[1]));
  server.SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
  server.IOHandlerOptions.IOHandlerType = std::string(argv[2]) == "iocp" ? iohIOCP : iohDefault;
  server.OnMessage = [&server](TvxrWSConnection* c, const std::string& text) {
    server.Broadcast(text, {}, {}, c->GetGuid(), {});
  };
  bench::ServeUntilInputEnds(server);
  return 0;
}
