// A console program on the installed package: a WebSocket server on loopback that echoes every
// text, and a client with the default event delivery (queued to the main thread) that sends one
// text and waits for its echo, pumping the main thread meanwhile. Exit code 0 when the echo came
// back; the reason on standard error otherwise (a failed connect says why in OnException).

#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/endpoints/vxrWebSocket.h"
#include "lib/endpoints/vxrWebSocket_Client.h"
#include "platform/rtl/MainThread.h"

using namespace ferrowire;

int main()
{
  rtl::MainThreadScope mainThread;  // events queued to the main thread run in this thread's pumps

  TvxrWebSocketServer server;
  server.SetNotifyEvents(neNoSync);  // the server answers on each connection's own thread
  server.SetPort(0);                 // a port the system chooses
  server.SetBindings({net::SocketBinding{"127.0.0.1", 0, net::IPVersion::IPv4}});
  server.OnMessage = [](TvxrWSConnection* connection, const std::string& text) {
    connection->WriteData(text);
  };
  server.SetActive(true);
  const uint16_t port = server.GetTCPServer().ListeningBindings().at(0).Port;

  TvxrWebSocketClient client;
  client.Host = "127.0.0.1";
  client.Port = port;
  std::string echo, error;
  client.OnMessage = [&](TvxrWSConnection*, const std::string& text) { echo = text; };
  client.OnException = [&](TvxrWSConnection*, const Exception& e) { error = e.Message; };
  client.OnError = [&](TvxrWSConnection*, const std::string& text) { error = text; };
  if (!client.Connect(5000)) {
    std::fprintf(stderr, "ws_echo: cannot connect to 127.0.0.1:%u: %s\n", port, error.c_str());
    return 1;
  }
  client.WriteData("hello, loopback");
  const bool echoed = rtl::MainThread::PumpUntil([&] { return !echo.empty(); }, 10000);
  client.Disconnect(5000);
  server.SetActive(false);
  if (!echoed || echo != "hello, loopback") {
    std::fprintf(stderr, "ws_echo: no echo from 127.0.0.1:%u (got \"%s\")\n", port, echo.c_str());
    return 1;
  }
  std::printf("ws_echo: echo received from 127.0.0.1:%u\n", port);
  return 0;
}
