#pragma once
// The messages a WebSocket server exchanges with a load balancer, and the server binding the
// WebSocket client asks the balancer for.
//
// Wire forms:
//  - text message: the header's length in decimal (at least three digits, zero-padded), the
//    header (a compact JSON object with the string members "guid", "channel", "protocol",
//    "include", "exclude", in that order), then the text as it is. A GUID asks the receiver to
//    write the text to that connection; an empty one asks it to broadcast with the routing
//    members. The reader takes every digit before the "{" as the length, so a header of 1000
//    characters or more (four digits) reads back as well as the usual three-digit ones;
//  - binary message: ten decimal digits of the GUID's byte count, the GUID, then the payload
//    (only the GUID travels; ten zero digits for a broadcast);
//  - client connection, server binding, server data: JSON objects whose "method" member names
//    the kind ("vxr@lb@client@connection", "vxr@lb@server@binding", "vxr@lb@server@data").
//
// Every string member is escaped: quote, backslash, "/" and control characters as escapes,
// everything outside printable ASCII as \u escapes, so a header counts as many characters as
// bytes and a channel or GUID can never turn into JSON structure.
//
// Reading raises TvxrWSLoadBalancerException for a text message whose length prefix is not a
// number before "{" or runs past the message, a binary message without its ten-digit count, and
// a JSON header or object that does not parse as one object. A member that is missing reads as
// empty text, 0 or false.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/foundation/vxrWebSocket_Types.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"

namespace ferrowire {

FERROWIRE_EXCEPTION_CLASS(TvxrWSLoadBalancerException, Exception);

namespace texts {
inline constexpr char LBMethodClientConnection[] = "vxr@lb@client@connection";
inline constexpr char LBMethodServerBinding[] = "vxr@lb@server@binding";
inline constexpr char LBMethodServerData[] = "vxr@lb@server@data";
inline constexpr char LBServerReady[] = "vxr@lb@server@ready";
inline constexpr char LBClientPath[] = "/vxr@load_balancer_client";
inline constexpr char LBGetBinding[] = "vxr@lb@client@get@binding";
inline constexpr char LBInvalidHeaderLength[] = "Invalid load balancer message: header length";
inline constexpr char LBInvalidHeader[] = "Invalid load balancer message: header";
inline constexpr char LBInvalidBinary[] = "Invalid load balancer message: binary header";
inline constexpr char LBInvalidJSON[] = "Invalid load balancer message: ";
inline constexpr char LBMessageTooLarge[] = "Load balancer message too large";
}  // namespace texts

// The most digits a text message's length prefix may have.
inline constexpr size_t LBMaxLengthDigits = 10;

// A text message: routing header and text.
class TvxrWSLoadBalancerMessage {
 public:
  void Clear();
  void Assign(const TvxrWSLoadBalancerMessage& aSource) { *this = aSource; }
  // Raises TvxrWSLoadBalancerException (see the module comment); the fields are cleared first.
  void Read(std::string_view aText);
  std::string Write() const;

  std::string FChannel;
  std::string FExclude;
  std::string FGuid;
  std::string FInclude;
  std::string FProtocol;
  std::string FText;
};

// A binary message: the packed GUID in front of the payload. The routing fields and the size
// and streaming values stay local (they are not on the wire).
class TvxrWSLoadBalancerBinary {
 public:
  void Clear();
  void Assign(const TvxrWSLoadBalancerBinary& aSource) { *this = aSource; }
  // Takes the packed GUID off the front of aStream, leaving the payload from position 0.
  // Raises TvxrWSLoadBalancerException when aStream does not begin with the ten-digit count of
  // a GUID it holds; aStream is then unchanged.
  void Read(rtl::Stream& aStream);
  // Rewrites aStream in place as the packed GUID followed by its previous content.
  void Write(rtl::Stream& aStream) const;

  std::string FChannel;
  std::string FExclude;
  std::string FGuid;
  std::string FInclude;
  std::string FProtocol;
  int32_t FSize = 0;
  TwsStreaming FStreaming = stmNone;
};

// A connection of the server that came or went.
class TvxrWSLoadBalancerClientConnection {
 public:
  void Clear();
  void Assign(const TvxrWSLoadBalancerClientConnection& aSource) { *this = aSource; }
  void Read(std::string_view aText);
  std::string Write() const;

  bool FActive = false;
  std::string FChannel;
  std::string FIP;
  std::string FGuid;
  std::string FProtocol;
};

// Where a client should connect.
class TvxrWSLoadBalancerServerBinding {
 public:
  void Clear();
  void Assign(const TvxrWSLoadBalancerServerBinding& aSource) { *this = aSource; }
  // "port" must be an integer (else TvxrWSLoadBalancerException).
  void Read(std::string_view aText);
  std::string Write() const;

  std::string FHost;
  int32_t FPort = 0;
  bool FSSL = false;
};

// The server's identity at the balancer.
class TvxrWSLoadBalancerServerData {
 public:
  void Clear();
  void Assign(const TvxrWSLoadBalancerServerData& aSource) { *this = aSource; }
  void Read(std::string_view aText);
  std::string Write() const;

  std::string FGuid;
};

}  // namespace ferrowire
