#pragma once
// What the HTTP/2 frames, the HPACK coder and the framer share: the enumerations, the protocol
// error with the routine every check raises it through, and the two header-list forms.
//
// A decoded header list (what a HEADERS or PUSH_PROMISE frame read) holds one line per field:
// the name, "=" and the value. A header list to encode (what a frame will write) holds one line
// per field: the name, ":" and the value. Pseudo-header names keep their leading colon in both
// (":method=GET" read, ":status:200" to write). Names and values are octet strings: text is
// carried as its UTF-8 bytes, and any other octet (a Latin-1 value from a peer) is kept as it is.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

// Frame types; the wire code is the ordinal. h2ftUNKNOWN stands for any other type octet.
enum Th2FrameType {
  h2ftDATA,
  h2ftHEADERS,
  h2ftPRIORITY,
  h2ftRST_STREAM,
  h2ftSETTINGS,
  h2ftPUSH_PROMISE,
  h2ftPING,
  h2ftGOAWAY,
  h2ftWINDOW_UPDATE,
  h2ftCONTINUATION,
  h2ftUNKNOWN
};

// Error codes; the ordinal is the code GOAWAY and RST_STREAM carry.
enum Th2ErrorCodes {
  h2erNO_ERROR,
  h2erPROTOCOL_ERROR,
  h2erINTERNAL_ERROR,
  h2erFLOW_CONTROL_ERROR,
  h2erSETTINGS_TIMEOUT,
  h2erSTREAM_CLOSED,
  h2erFRAME_SIZE_ERROR,
  h2erREFUSED_STREAM,
  h2erCANCEL,
  h2erCOMPRESSION_ERROR,
  h2erCONNECT_ERROR,
  h2erENHANCE_YOUR_CALM,
  h2erINADEQUATE_SECURITY,
  h2erHTTP_1_1_REQUIRED
};

// Whether a protocol error ends the connection (GOAWAY) or only its stream (RST_STREAM).
enum Th2ErrorResponse { h2errGO_AWAY, h2errRST_STREAM };

// The side a frame object belongs to and whether it reads or writes.
enum Th2FrameRole { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

// Request methods, in the order of HTTP2MethodNames.
enum Th2Methods {
  h2meHead,
  h2meGet,
  h2mePost,
  h2meOptions,
  h2meTrace,
  h2mePut,
  h2meDelete,
  h2meConnect,
  h2mePatch
};
inline constexpr const char* HTTP2MethodNames[] = {"HEAD", "GET",    "POST",    "OPTIONS", "TRACE",
                                                   "PUT",  "DELETE", "CONNECT", "PATCH"};

// Frame flags.
inline constexpr uint8_t h2flagEND_STREAM = 0x01;
inline constexpr uint8_t h2flagACK = 0x01;
inline constexpr uint8_t h2flagEND_HEADERS = 0x04;
inline constexpr uint8_t h2flagPADDED = 0x08;
inline constexpr uint8_t h2flagPRIORITY = 0x20;

// A protocol error: the code to answer with, and whether the answer is a GOAWAY or an
// RST_STREAM on StreamIdentifier.
class TvxrHTTP2Exception : public Exception {
 public:
  TvxrHTTP2Exception(Th2ErrorCodes aErrorCode, std::string Msg,
                     Th2ErrorResponse aErrorResponse = h2errGO_AWAY, int32_t aStreamIdentifier = 0)
      : Exception(std::move(Msg)),
        ErrorCode(aErrorCode),
        ErrorResponse(aErrorResponse),
        StreamIdentifier(aStreamIdentifier)
  {}
  std::string ClassName() const override { return "TvxrHTTP2Exception"; }
  std::unique_ptr<Exception> Clone() const override
  {
    return std::make_unique<TvxrHTTP2Exception>(*this);
  }
  [[noreturn]] void Raise() const override { throw *this; }

  Th2ErrorCodes ErrorCode;
  Th2ErrorResponse ErrorResponse;
  int32_t StreamIdentifier;
};

// Every protocol check of the frames, the coder and the framer raises through here.
[[noreturn]] void RaiseHTTP2Error(Th2ErrorCodes aErrorCode, const std::string& aMessage,
                                  Th2ErrorResponse aErrorResponse = h2errGO_AWAY,
                                  int32_t aStreamIdentifier = 0);

// A decoded header list: lines name "=" value.
class TvxrHTTP2DecodedHeaders : public rtl::StringList {
 public:
  TvxrHTTP2DecodedHeaders() = default;
  // A copy has the lines only.
  TvxrHTTP2DecodedHeaders(const TvxrHTTP2DecodedHeaders& aOther) : rtl::StringList(aOther) {}
  TvxrHTTP2DecodedHeaders& operator=(const TvxrHTTP2DecodedHeaders& aOther)
  {
    rtl::StringList::operator=(aOther);
    return *this;
  }

  void AddField(std::string_view aName, std::string_view aValue);
  // Empties the list, keeping the room of a few of its lines for the fields added next (a
  // list decoded again and again allocates nothing once its lines have grown).
  void Recycle();
  // The value of the first field whose name is aName exactly; empty when there is none.
  std::string FieldValue(std::string_view aName) const;
  bool HasField(std::string_view aName) const;

 private:
  static constexpr size_t kSpareLinesKept = 32;
  static constexpr size_t kSpareLineCapacity = 1024;
  std::vector<std::string> FSpareLines;
};

// A header list to encode: lines name ":" value.
class TvxrHTTP2HeadersToEncode : public rtl::StringList {
 public:
  void AddField(std::string_view aName, std::string_view aValue);
};

}  // namespace ferrowire
