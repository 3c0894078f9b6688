/*
 * Encodes and decodes the load-balancer wire messages. A text message is a decimal header length,
 * a JSON routing header and then the raw text. A binary message is a ten-digit GUID byte count and
 * the GUID in front of the payload in a stream. The other three kinds are flat JSON objects. Each
 * Read clears the object first and then fills fields through StringMember and BoolMember, so
 * absent members keep their defaults. Malformed input raises TvxrWSLoadBalancerException, and
 * ReadObject is the shared check for every JSON part.
 */
#include "lib/endpoints/vxrWebSocket_LoadBalancer_Message.h"

#include <algorithm>
#include <memory>

#include "lib/foundation/vxrJSON.h"
#include "lib/foundation/vxrWebSocket_Helpers.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

// Width of the binary message's count prefix: always exactly ten decimal digits, unlike the
// variable-width text prefix.
constexpr size_t kPackDigits = 10;

bool IsDigit(char c)
{
  return c >= '0' && c <= '9';
}

// The document of a received object; raises when the text is not one JSON object.
std::shared_ptr<TvxrJSON> ReadObject(std::string_view aText, const char* aWhat)
{
  auto doc = std::make_shared<TvxrJSON>();
  // A text TvxrJSON cannot read, or one that reads as an array, is rejected; the exception text
  // names the part, e.g. "header" or the method name.
  if (!doc->Read(aText) || doc->GetIsArray()) {
    throw TvxrWSLoadBalancerException(std::string(texts::LBInvalidJSON) + aWhat);
  }
  return doc;
}

std::string StringMember(const TvxrJSON& aDoc, std::string_view aName)
{
  const auto node = aDoc.GetNode(aName);
  return node ? node->GetString() : std::string();
}

bool BoolMember(const TvxrJSON& aDoc, std::string_view aName)
{
  const auto node = aDoc.GetNode(aName);
  // Only a JSON boolean whose value is true counts; a string "true", a number or a missing member
  // all give false.
  return node && node->GetJSONType() == vxrJSONBoolean && node->GetValue() == "true";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text message

void TvxrWSLoadBalancerMessage::Clear()
{
  *this = TvxrWSLoadBalancerMessage();
}

std::string TvxrWSLoadBalancerMessage::Write() const
{
  TvxrJSON header;
  header.AddPair("guid", FGuid);
  header.AddPair("channel", FChannel);
  header.AddPair("protocol", FProtocol);
  header.AddPair("include", FInclude);
  header.AddPair("exclude", FExclude);
  const std::string json = header.GetText();
  // "%.3d" zero-pads to at least three digits but allows more, e.g. an 87-character header gives
  // "087" and a 1200-character one gives "1200". The length counts the JSON text only, not FText.
  return rtl::Format("%.3d", static_cast<int>(json.size())) + json + FText;
}

void TvxrWSLoadBalancerMessage::Read(std::string_view aText)
{
  Clear();
  size_t digits = 0;
  while (digits < aText.size() && IsDigit(aText[digits])) ++digits;
  // Needs 1 to LBMaxLengthDigits digits followed directly by '{'. Input that is all digits, or
  // empty, fails the digits >= size test before aText[digits] is read.
  if (digits == 0 || digits > LBMaxLengthDigits || digits >= aText.size() || aText[digits] != '{') {
    throw TvxrWSLoadBalancerException(texts::LBInvalidHeaderLength);
  }
  uint64_t length = 0;
  // With at most ten digits the value stays below 10^10, so it cannot overflow uint64_t.
  for (size_t i = 0; i < digits; ++i) length = length * 10 + static_cast<uint64_t>(aText[i] - '0');
  // The header may not run past the message. For "021" plus a 21-character header plus "hi" (size
  // 26), length 21 <= 23 passes, the header is aText[3..24) and FText is "hi".
  if (length > aText.size() - digits) {
    throw TvxrWSLoadBalancerException(texts::LBInvalidHeaderLength);
  }
  const auto header = ReadObject(aText.substr(digits, static_cast<size_t>(length)), "header");
  FGuid = StringMember(*header, "guid");
  FChannel = StringMember(*header, "channel");
  FProtocol = StringMember(*header, "protocol");
  FInclude = StringMember(*header, "include");
  FExclude = StringMember(*header, "exclude");
  // Everything after the header is the text, taken unchanged; it may be empty.
  FText = std::string(aText.substr(digits + static_cast<size_t>(length)));
}

// ---------------------------------------------------------------------------------------------
// Binary message

void TvxrWSLoadBalancerBinary::Clear()
{
  *this = TvxrWSLoadBalancerBinary();
}

void TvxrWSLoadBalancerBinary::Write(rtl::Stream& aStream) const
{
  // PackStreamHeader does the packing; Read below expects its ten-digit count, then the GUID, then
  // the payload.
  PackStreamHeader(FGuid, aStream);
}

void TvxrWSLoadBalancerBinary::Read(rtl::Stream& aStream)
{
  FGuid.clear();
  const int64_t size = aStream.Size();
  std::string digits(kPackDigits, '\0');
  // Streams shorter than ten bytes are not read at all; the zero-filled digits then fail the
  // validity check.
  if (size >= static_cast<int64_t>(kPackDigits)) {
    aStream.SetPosition(0);
    aStream.ReadBuffer(digits.data(), digits.size());
  }
  uint64_t count = 0;
  bool valid = size >= static_cast<int64_t>(kPackDigits) &&
               std::all_of(digits.begin(), digits.end(), IsDigit);
  if (valid) {
    for (const char c : digits) count = count * 10 + static_cast<uint64_t>(c - '0');
    // The count must fit both the packed-header limit and the bytes left after the prefix. For a
    // 17-byte stream "0000000004abcdXYZ" the count 4 <= 7 passes, the GUID is "abcd" and the
    // payload is "XYZ".
    valid = count <= static_cast<uint64_t>(MaxPackedHeaderSize) &&
            count <= static_cast<uint64_t>(size) - kPackDigits;
  }
  if (!valid) {
    // Position goes back to 0 so the caller sees the stream as it was before the failed read.
    aStream.SetPosition(0);
    throw TvxrWSLoadBalancerException(texts::LBInvalidBinary);
  }
  std::string guid(static_cast<size_t>(count), '\0');
  if (count > 0) aStream.ReadBuffer(guid.data(), guid.size());
  // Payload size is the stream size minus the prefix and the GUID; the check above keeps it from
  // going negative.
  TBytes rest(static_cast<size_t>(size - static_cast<int64_t>(kPackDigits + count)));
  if (!rest.empty()) aStream.ReadBuffer(rest.data(), rest.size());
  // The stream is truncated and refilled with the payload alone, so after Read it holds no header
  // and starts at position 0.
  aStream.SetSize(0);
  aStream.SetPosition(0);
  aStream.WriteBytes(rest);
  aStream.SetPosition(0);
  // The GUID bytes are converted with AnsiToUtf8 before being stored.
  FGuid = rtl::AnsiToUtf8(guid);
}

// ---------------------------------------------------------------------------------------------
// Client connection

void TvxrWSLoadBalancerClientConnection::Clear()
{
  *this = TvxrWSLoadBalancerClientConnection();
}

std::string TvxrWSLoadBalancerClientConnection::Write() const
{
  TvxrJSON doc;
  doc.AddPair("method", texts::LBMethodClientConnection);
  doc.AddPair("active", FActive);
  doc.AddPair("guid", FGuid);
  doc.AddPair("ip", FIP);
  doc.AddPair("channel", FChannel);
  doc.AddPair("protocol", FProtocol);
  return doc.GetText();
}

void TvxrWSLoadBalancerClientConnection::Read(std::string_view aText)
{
  Clear();
  const auto doc = ReadObject(aText, texts::LBMethodClientConnection);
  FActive = BoolMember(*doc, "active");
  FGuid = StringMember(*doc, "guid");
  FIP = StringMember(*doc, "ip");
  FChannel = StringMember(*doc, "channel");
  FProtocol = StringMember(*doc, "protocol");
}

// ---------------------------------------------------------------------------------------------
// Server binding

void TvxrWSLoadBalancerServerBinding::Clear()
{
  *this = TvxrWSLoadBalancerServerBinding();
}

std::string TvxrWSLoadBalancerServerBinding::Write() const
{
  TvxrJSON doc;
  doc.AddPair("method", texts::LBMethodServerBinding);
  doc.AddPair("host", FHost);
  doc.AddPair("port", FPort);
  doc.AddPair("ssl", FSSL);
  return doc.GetText();
}

void TvxrWSLoadBalancerServerBinding::Read(std::string_view aText)
{
  Clear();
  const auto doc = ReadObject(aText, texts::LBMethodServerBinding);
  FHost = StringMember(*doc, "host");
  // A missing "port" keeps the cleared value 0; only a present one that StrToInt rejects raises,
  // with the text ending in "port".
  if (const auto port = doc->GetNode("port")) {
    try {
      FPort = rtl::StrToInt(port->GetString());
    } catch (const Exception&) {
      throw TvxrWSLoadBalancerException(std::string(texts::LBInvalidJSON) + "port");
    }
  }
  FSSL = BoolMember(*doc, "ssl");
}

// ---------------------------------------------------------------------------------------------
// Server data

void TvxrWSLoadBalancerServerData::Clear()
{
  *this = TvxrWSLoadBalancerServerData();
}

std::string TvxrWSLoadBalancerServerData::Write() const
{
  TvxrJSON doc;
  doc.AddPair("method", texts::LBMethodServerData);
  doc.AddPair("guid", FGuid);
  return doc.GetText();
}

void TvxrWSLoadBalancerServerData::Read(std::string_view aText)
{
  Clear();
  // Only "guid" is read; "method" and any other members are ignored.
  FGuid = StringMember(*ReadObject(aText, texts::LBMethodServerData), "guid");
}

}  // namespace ferrowire
