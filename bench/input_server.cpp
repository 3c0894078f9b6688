// The WebSocket and HTTP server with its default bounds, as the input benchmarks drive it
// (bench/fragmented_message.sh, bench/input_budget.sh): WebSocket with permessage-deflate,
// HTTP/1.1 and HTTP/2 (prior knowledge) on one port of 127.0.0.1, on the I/O engine its
// argument names. Every message and every request body is answered with its size in bytes (a
// text message, or the body of a 200 response), so that a driver learns that it arrived whole.
//   bench_input_server PORT default|iocp
// Prints "READY <port>" once it listens and runs until its standard input ends, then
// "BUDGET_PEAK <bytes>": the most its input budget (MaxBufferedInput) held at once.

#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/ServeUntilInputEnds.h"
#include "lib/endpoints/vxrWebSocket_Server.h"

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc < 3) {
    std::cerr << "usage: bench_input_server PORT default|iocp\n";
    return 2;
  }
  TvxrWSHTTPServer server;
  server.SetNotifyEvents(neNoSync);
  server.SetPort(std::atoi(argv[1]));
  server.SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
  server.IOHandlerOptions.IOHandlerType = std::string(argv[2]) == "iocp" ? iohIOCP : iohDefault;
  server.HTTP2Options.Enabled = true;
  server.GetExtensions().PerMessage_Deflate().Enabled = true;
  server.OnMessage = [&server](TvxrWSConnection* c, const std::string& text) {
    server.WriteData(c->GetGuid(), std::to_string(text.size()));
  };
  server.OnBinary = [&server](TvxrWSConnection* c, rtl::MemoryStream& stream) {
    server.WriteData(c->GetGuid(), std::to_string(stream.Size()));
  };
  server.OnCommandGet = [](net::TcpServerContext*, net::HttpRequest& request,
                           net::HttpResponse& response) {
    response.ContentText = std::to_string(request.PostStream ? request.PostStream->Size() : 0);
  };
  bench::ServeUntilInputEnds(server);
  std::cout << "BUDGET_PEAK " << server.BufferedInputPeak() << std::endl;
  return 0;
}
