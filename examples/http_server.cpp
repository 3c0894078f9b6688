// An HTTP server for the files of a folder, speaking HTTP/1.1 and HTTP/2.
//
//   http_server FOLDER PORT              plain: HTTP/1.1, and HTTP/2 for a client that starts
//                                        with it ("prior knowledge", curl --http2-prior-knowledge)
//   http_server FOLDER PORT CERT KEY     TLS with the PEM certificate (chain) CERT and its key
//                                        KEY: HTTP/2 for a client that offers "h2" (ALPN),
//                                        HTTP/1.1 for the others
//
// GET /a/b.txt answers FOLDER/a/b.txt (404 when there is none; a path with ".." is refused).
// PORT 0 lets the system choose. The program prints the port it listens on and runs until
// SIGINT (Ctrl-C) or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "lib/endpoints/vxrWebSocket_Server.h"  // TvxrWSHTTPServer

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: http_server FOLDER PORT [CERT KEY]\n");
    return 2;
  }
  // The server's threads inherit this: the two signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The WebSocket and HTTP server: WebSocket upgrades, the HTTP requests of the same port and
  // HTTP/2. Its events run on the connections' threads (neNoSync): no main-thread loop needed.
  TvxrWSHTTPServer server;
  server.SetNotifyEvents(neNoSync);
  server.SetDocumentRoot(argv[1]);
  server.HTTP2Options.Enabled = true;
  if (argc == 5) {
    server.SSLOptions.CertFile = argv[3];
    server.SSLOptions.KeyFile = argv[4];
    server.SetSSL(true);
  }
  server.OnException = [](TvxrWSConnection*, const Exception& e) {
    std::fprintf(stderr, "http_server: %s\n", e.Message.c_str());
  };
  try {
    server.SetPort(std::atoi(argv[2]));  // one outside 0 to 65535 is refused
    server.SetActive(true);
  } catch (const Exception& e) {
    std::fprintf(stderr, "http_server: cannot listen on port %s: %s\n", argv[2], e.Message.c_str());
    return 1;
  }
  std::printf("http_server: serving %s on port %u (%s)\n", argv[1],
              server.GetTCPServer().ListeningBindings().at(0).Port, argc == 5 ? "https" : "http");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  server.SetActive(false);
  return 0;
}
