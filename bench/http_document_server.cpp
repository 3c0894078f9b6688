// The WebSocket and HTTP server as the benchmarks drive it: documents from a folder and
// multipart uploads into another, on 127.0.0.1, over HTTP/1.1 (keep-alive) and HTTP/2 (prior
// knowledge), on the I/O engine the options name.
//   bench_http_server PORT DOCUMENT_ROOT SAVE_DIRECTORY [pool] [iocp]
// pool: the server reuses its connection threads; iocp: the completion-port engine.
// Prints "READY <port>" once it listens and runs until its standard input ends.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/ServeUntilInputEnds.h"
#include "lib/endpoints/vxrWebSocket_Server.h"

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc < 4) {
    std::cerr << "usage: bench_http_server PORT DOCUMENT_ROOT SAVE_DIRECTORY [pool] [iocp]\n";
    return 2;
  }
  TvxrWSHTTPServer server;
  server.SetNotifyEvents(neNoSync);
  server.SetPort(std::atoi(argv[1]));
  server.SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
  server.SetDocumentRoot(argv[2]);
  server.HTTP2Options.Enabled = true;
  server.SetKeepAlive(true);
  server.HTTPUploadFiles.StreamType = pstFileStream;
  server.HTTPUploadFiles.SaveDirectory = argv[3];
  server.OnCommandGet = [](net::TcpServerContext*, net::HttpRequest&, net::HttpResponse& response) {
    response.ContentText = "done";
  };
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "pool") {
      server.SetThreadPool(true);
    } else if (option == "iocp") {
      server.IOHandlerOptions.IOHandlerType = iohIOCP;
    } else if (!option.empty()) {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  bench::ServeUntilInputEnds(server);
  return 0;
}
