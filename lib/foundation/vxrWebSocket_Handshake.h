#pragma once
// The key computations of the WebSocket opening handshake: the Sec-WebSocket-Accept value of
// RFC 6455, a new client key, and the 16-byte answer of the Hixie-76 draft. The server's and the
// client's handshake classes derive from TvxrWSHandshake.

#include <cstdint>
#include <string>

#include "lib/foundation/vxrWebSocket_Types.h"
#include "platform/rtl/Types.h"

namespace ferrowire {

namespace texts {
inline constexpr char ErrorDecodingHixie76Key[] = "Error decoding sec-webSocket-key.";
}  // namespace texts

// What every handshake carries: the subprotocols and the extensions of the
// Sec-WebSocket-Protocol and Sec-WebSocket-Extensions lines, as written after the header name.
class TvxrWSHandshake_Base {
 public:
  virtual ~TvxrWSHandshake_Base() = default;

  std::string Protocols;
  std::string Extensions;
};

class TvxrWSHandshake : public TvxrWSHandshake_Base {
 public:
  // The Sec-WebSocket-Accept value for a request's Sec-WebSocket-Key: Base64 of the SHA-1 of
  // the key followed by the protocol's fixed GUID.
  static std::string GetWebSocketAccept(const std::string& aKey);

  // A new Sec-WebSocket-Key: 16 bytes from the operating system's CSPRNG, each 0 to 255, in
  // Base64 (24 characters).
  static std::string NewWebSocketKey();

  // The Hixie-76 answer. aKey1 and aKey2 are the Sec-WebSocket-Key1 and -Key2 values, aKey3
  // the eight bytes after the request's empty line written as 16 hexadecimal characters.
  // aAnswer gets the 16 bytes the server writes after its reply headers. A key without a blank,
  // or an aKey3 that does not spell eight bytes, raises TvxrWSException
  // "Error decoding sec-webSocket-key.".
  static void GetHixie76Answer(const std::string& aKey1, const std::string& aKey2, TBytes& aAnswer,
                               const std::string& aKey3);
};

// The number and the blank count of a Hixie-76 key: the digits in order form a decimal number
// (unsigned 32-bit, wrapping), blanks are counted, every other character is ignored. A key
// without a blank raises TvxrWSException "Error decoding sec-webSocket-key.".
void DecodeHixie76Key(const std::string& aKey, uint32_t& aNumber, uint32_t& aSpaces);

}  // namespace ferrowire
