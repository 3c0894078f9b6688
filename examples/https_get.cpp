// An HTTPS GET with the library's HTTP client, trusting a certificate authority of your own
// besides the system's.
//
//   https_get URL [CA]      URL: https://HOST[:PORT]/PATH (http:// works too); CA: a PEM file
//                           of the authority that signed the server's certificate
//
// It prints the status line to standard error and the body to standard output; a failure (no
// connection, a certificate that is not trusted or not the host's, a status of 400 or more)
// prints the reason and exits with 1.

#include <cstdio>
#include <string>

#include "lib/endpoints/vxrHTTP_Client.h"  // TvxrIdHTTP

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: https_get URL [CA]\n");
    return 2;
  }
  TvxrIdHTTP http;  // one request at a time, on the calling thread
  // The server's certificate is verified by default: its chain against the system's CAs plus
  // RootCertFile, its name against the URL's host.
  if (argc == 3) http.TLSOptions.RootCertFile = argv[2];
  http.ConnectTimeoutMs = 10000;
  http.ReadTimeoutMs = 10000;
  try {
    const std::string body = http.Get(argv[1]);  // raises on failure
    std::fprintf(stderr, "https_get: %d %s\n", http.ResponseCode, http.ResponseText.c_str());
    std::fwrite(body.data(), 1, body.size(), stdout);
  } catch (const Exception& e) {
    std::fprintf(stderr, "https_get: %s: %s\n", argv[1], e.Message.c_str());
    return 1;
  }
  return 0;
}
