// A server connection's opening request on arbitrary bytes: the request is split into header
// lines as the server's handler does (a NUL ends the text), the eight bytes after the empty line
// become the Hixie-76 third key, and the handshake runs: parsing, subprotocol choice, origin
// check, extension negotiation and the reply. The first byte picks the server's settings
// (offered subprotocols, allowed origins, permessage-deflate) and the authentication methods
// get the request's path and a credential text. Refusals end in an Exception (the server's
// error path); anything else escaping, a crash or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/endpoints/vxrWebSocket_Server.h"
#include "platform/net/MemoryIOHandler.h"

using namespace ferrowire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const uint8_t settings = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto io = std::make_shared<net::MemoryIOHandler>();
  auto connection = std::make_shared<TvxrWSConnectionServer>();
  connection->SetTCPConnection(io);
  connection->Protocol = (settings & 1) != 0 ? "chat,superchat" : "";
  if ((settings & 2) != 0) connection->ServerOriginsAllowed = "http://*.example.test,[a-c]*";
  connection->Extensions.SetMode(appServer);
  connection->Extensions.PerMessage_Deflate().Enabled = (settings & 4) != 0;
  connection->Extensions.DeflateFrame().Enabled = (settings & 8) != 0;

  const size_t end = text.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    const std::string_view rest = text.substr(end + 4, 8);
    connection->HixieKey3.assign(rest.begin(), rest.end());
  }
  const std::string_view lines = text.substr(0, text.find('\0'));
  connection->GetHeadersRequest().SetText(lines);
  try {
    connection->DoHandshake();
  } catch (const Exception&) {
    // Refused: the server reports it through its error path and drops the peer.
  }
  connection->DoAuthenticationBasic(std::string(lines.substr(0, 64)));
  connection->DoAuthenticationURL(connection->GetURL());
  connection->DoProtocolFromURL();
  return 0;
}
