// A WebSocket chat server: a client joins the room its URL names, and every text it sends goes
// to everyone in that room (itself included), as "<sender>: <text>". It logs every client
// that comes and goes.
//
//   chat_server PORT                plain WebSocket (ws://HOST:PORT/ROOM)
//   chat_server PORT CERT KEY       over TLS (wss://) with the PEM certificate (chain) CERT and
//                                   its private key KEY
//
// The room is the URL's path without its "/" ("lobby" for "/"); the sender is the first eight
// characters of its connection's id. PORT 0 lets the system choose. The program prints the
// port it listens on and runs until SIGINT (Ctrl-C) or SIGTERM; then it stops the server, which
// closes every client with a close frame (1001, going away: Options.CleanDisconnect) before the
// program ends.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/endpoints/vxrWebSocket.h"  // TvxrWebSocketServer

using namespace ferrowire;

namespace {

// The room of a connection: its request path without the leading "/" and without a query.
std::string RoomOf(TvxrWSConnection* connection)
{
  std::string room = connection->GetURL();
  room = room.substr(0, room.find('?'));
  if (!room.empty() && room[0] == '/') room.erase(0, 1);
  return room.empty() ? "lobby" : room;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: chat_server PORT [CERT KEY]\n");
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
  // that runs events on its main thread (the default would queue them there, and the server
  // would say so on standard error).
  server.SetNotifyEvents(neNoSync);
  // An end of the server's choosing says goodbye with a close frame: 1001 (going away) when
  // it stops. Without this, the server's default, a stop drops its clients without one.
  server.Options.CleanDisconnect = true;
  if (argc == 4) {
    server.SSLOptions.CertFile = argv[2];
    server.SSLOptions.KeyFile = argv[3];
    server.SetSSL(true);
  }

  // A new client subscribes to its room's channel; Broadcast with that channel reaches the
  // room's clients only. stdout is written from the connections' threads: one printf a line.
  server.OnConnect = [](TvxrWSConnection* connection) {
    const std::string room = RoomOf(connection);
    connection->DoSubscribe(room);
    std::printf("chat_server: %s joined %s from %s:%d\n", connection->GetGuid().c_str(),
                room.c_str(), connection->GetIP().c_str(), connection->GetPort());
    std::fflush(stdout);
  };
  server.OnMessage = [&server](TvxrWSConnection* connection, const std::string& text) {
    // Broadcast only queues each copy: a slow client holds up nobody.
    server.Broadcast(connection->GetGuid().substr(0, 8) + ": " + text, RoomOf(connection));
  };
  server.OnDisconnect = [](TvxrWSConnection* connection, int32_t code) {
    std::printf("chat_server: %s left %s (close code %d)\n", connection->GetGuid().c_str(),
                RoomOf(connection).c_str(), code);
    std::fflush(stdout);
  };
  server.OnError = [](TvxrWSConnection*, const std::string& error) {
    std::fprintf(stderr, "chat_server: %s\n", error.c_str());
  };
  server.OnException = [](TvxrWSConnection*, const Exception& e) {
    std::fprintf(stderr, "chat_server: %s\n", e.Message.c_str());
  };
  try {
    server.SetPort(std::atoi(argv[1]));  // one outside 0 to 65535 is refused
    server.SetActive(true);
  } catch (const Exception& e) {
    std::fprintf(stderr, "chat_server: cannot listen on port %s: %s\n", argv[1], e.Message.c_str());
    return 1;
  }
  std::printf("chat_server: listening on port %u (%s)\n",
              server.GetTCPServer().ListeningBindings().at(0).Port, argc == 4 ? "wss" : "ws");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  std::printf("chat_server: stopping on signal %d\n", signal);
  std::fflush(stdout);
  server.SetActive(false);  // every client closed with 1001, every thread joined
  std::printf("chat_server: stopped\n");
  return 0;
}
