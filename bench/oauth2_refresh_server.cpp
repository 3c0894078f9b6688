// The authorization server over TLS as bench/oauth2_refresh.sh drives it: the application
// "bench" (client id and secret given) holds COUNT live tokens whose refresh tokens are
// "r0", "r1", ... and never expire within a run.
//   bench_oauth2_refresh_server PORT CERT_CHAIN KEY CLIENT_ID CLIENT_SECRET COUNT
// Prints "READY <port>" once it listens and runs until its standard input ends.

#include <iostream>
#include <string>

#include "bench/ServeUntilInputEnds.h"
#include "lib/endpoints/vxrHTTP_OAuth2_Server.h"
#include "lib/endpoints/vxrWebSocket_Server.h"

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc < 7) {
    std::cerr << "usage: bench_oauth2_refresh_server PORT CERT_CHAIN KEY CLIENT_ID SECRET COUNT\n";
    return 2;
  }
  TvxrHTTPComponentServer_OAuth2 auth;
  auth.GetApps().AddApp("bench", "https://app.test/cb", argv[4], argv[5], 3600, true);
  for (int i = 0; i < std::stoi(argv[6]); ++i) {
    auth.AddToken("bench", "seed" + std::to_string(i), auth.NowMs() + 86'400'000,
                  "r" + std::to_string(i));
  }
  TvxrWSHTTPServer server;
  server.SetNotifyEvents(neNoSync);
  server.SetBindings({net::SocketBinding{"127.0.0.1", static_cast<uint16_t>(std::stoi(argv[1])),
                                         net::IPVersion::IPv4}});
  server.SSLOptions.CertFile = argv[2];
  server.SSLOptions.KeyFile = argv[3];
  server.SetSSL(true);
  server.Authentication.Enabled = true;
  server.Authentication.OAuth.OAuth2 = &auth;
  // HTTP/2 after ALPN "h2" for clients that offer it (the driver speaks HTTP/1.1).
  server.HTTP2Options.Enabled = true;
  bench::ServeUntilInputEnds(server);
  return 0;
}
