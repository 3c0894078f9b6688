// A WebSocket client that sends one text and prints the echo.
//
//   ws_echo_client URL [CA]     URL: ws://HOST:PORT/PATH or wss://HOST:PORT/PATH; over wss the
//                               server's certificate is checked against the system's CAs and
//                               the PEM file CA (for a server with a certificate of your own)
//
// It prints the echo, or why the connection failed, and exits with 0 or 1.

#include <cstdio>
#include <string>

#include "lib/endpoints/vxrWebSocket_Client.h"  // TvxrWebSocketClient
#include "platform/rtl/MainThread.h"

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: ws_echo_client URL [CA]\n");
    return 2;
  }
  // The client's events are queued to the main thread (its default, neAsynchronous): this
  // thread is the main thread, and it runs them while it waits (Connect, PumpUntil).
  rtl::MainThreadScope mainThread;

  TvxrWebSocketClient client;
  client.SetURL(argv[1]);  // host, port, path, and TLS for wss
  if (argc == 3) client.TLSOptions.RootCertFile = argv[2];

  std::string echo, reason;
  client.OnMessage = [&](TvxrWSConnection*, const std::string& text) { echo = text; };
  // A connect that fails (refused, TLS, no answer to the opening handshake) says why in
  // OnException; OnError tells of failures on a connection that is open (a write that failed).
  client.OnException = [&](TvxrWSConnection*, const Exception& e) { reason = e.Message; };
  client.OnError = [&](TvxrWSConnection*, const std::string& error) { reason = error; };

  if (!client.Connect(5000)) {
    std::fprintf(stderr, "ws_echo_client: cannot connect to %s: %s\n", argv[1], reason.c_str());
    return 1;
  }
  client.WriteData("hello, echo");
  const bool echoed = rtl::MainThread::PumpUntil([&] { return !echo.empty(); }, 5000);
  client.Disconnect(5000);
  if (!echoed) {
    std::fprintf(stderr, "ws_echo_client: no echo from %s %s\n", argv[1], reason.c_str());
    return 1;
  }
  std::printf("ws_echo_client: %s\n", echo.c_str());
  return 0;
}
