// A WebSocket echo server: every text a client sends comes back to it.
//
//   ws_echo_server PORT                plain WebSocket (ws://) on PORT of every address
//   ws_echo_server PORT CERT KEY       WebSocket over TLS (wss://) with the PEM certificate
//                                      (chain) CERT and its private key KEY
//
// PORT 0 lets the system choose. The program prints the port it listens on and runs until
// SIGINT (Ctrl-C) or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/endpoints/vxrWebSocket.h"  // TvxrWebSocketServer

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: ws_echo_server PORT [CERT KEY]\n");
    return 2;
  }
  // The server's threads inherit this: the two signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  TvxrWebSocketServer server;
  // neNoSync: the events run on each connection's own thread, so this program needs no loop
  // that runs events on its main thread (the default, neAsynchronous, would queue them there).
  server.SetNotifyEvents(neNoSync);
  // The server's stop closes each client with a close frame 1001 (going away) rather than
  // dropping it without one.
  server.Options.CleanDisconnect = true;
  if (argc == 4) {
    server.SSLOptions.CertFile = argv[2];
    server.SSLOptions.KeyFile = argv[3];
    server.SetSSL(true);  // every port of the server speaks TLS
  }
  server.OnMessage = [](TvxrWSConnection* connection, const std::string& text) {
    connection->WriteData(text);
  };
  // OnError: a failure while serving a connection; OnException: a failure the server met
  // elsewhere (a TLS handshake, a read that broke off). Each comes with the reason.
  server.OnError = [](TvxrWSConnection*, const std::string& error) {
    std::fprintf(stderr, "ws_echo_server: %s\n", error.c_str());
  };
  server.OnException = [](TvxrWSConnection*, const Exception& e) {
    std::fprintf(stderr, "ws_echo_server: %s\n", e.Message.c_str());
  };
  try {
    server.SetPort(std::atoi(argv[1]));  // one outside 0 to 65535 is refused
    server.SetActive(true);
  } catch (const Exception& e) {
    std::fprintf(stderr, "ws_echo_server: cannot listen on port %s: %s\n", argv[1],
                 e.Message.c_str());
    return 1;
  }
  std::printf("ws_echo_server: listening on port %u (%s)\n",
              server.GetTCPServer().ListeningBindings().at(0).Port, argc == 4 ? "wss" : "ws");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  server.SetActive(false);  // closes the connections (1001) and the listeners
  return 0;
}
