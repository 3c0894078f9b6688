#pragma once
// Request classification for the server's dispatcher, header tests and credential extractors,
// the comma list, the length-prefixed stream pack, small stream helpers and the hand-over of
// work to the main thread.
//
// Every request routine takes the request's header lines, the request line first (for an HTTP/2
// request the pseudo-headers are lines "name=value", such as ":method=POST"). Comparisons ignore
// case unless they say "exactly". A header is recognised by its name at the start of its line.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"

namespace ferrowire {

using TvxrStringStream = rtl::StringStream;
using TvxrFileStream = rtl::FileStream;

// The comma list: delimiter ",", only the delimiter splits (blanks stay part of the items).
class TvxrDelimitedStringList : public rtl::StringList {
 public:
  TvxrDelimitedStringList()
  {
    Delimiter = ',';
    StrictDelimiter = true;
  }
};

// Longest length of a packed header that UnpackStreamHeader accepts.
inline constexpr int64_t MaxPackedHeaderSize = 16 * 1024 * 1024;

// Request-line accessors.
std::string GetGETRequestLine(const rtl::StringList& headers);
std::string GetGETRequestPath(const rtl::StringList& headers);
std::string GetGETRequestQuery(const rtl::StringList& headers);
std::string GetRequestLineLastSegment(std::string_view line);
std::string GetPOSTRequestPath(const rtl::StringList& headers);
std::string GetRequestPath(const rtl::StringList& headers);
// The Content-Length value (or the HTTP/2 "content-length=" line); -1 when absent. A value that
// is not a non-negative 64-bit number raises rtl::ConversionError.
int64_t GetContentLength(const rtl::StringList& headers);

// Request classifiers.
bool IsHTTP1Request(const rtl::StringList& headers);
bool IsWebSocketUpgradeRequest(const rtl::StringList& headers);
bool IsHTTP2Preface(std::string_view text);
bool IsFlashPolicyRequest(const rtl::StringList& headers);
bool IsEventStreamRequest(const rtl::StringList& headers);
bool IsXHRPostRequest(const rtl::StringList& headers);
bool IsProtocolPostRequest(const rtl::StringList& headers);
bool IsSessionIDRequest(const rtl::StringList& headers);
bool IsURLAuthenticationRequest(const rtl::StringList& headers);
bool IsSessionAuthenticationRequest(const rtl::StringList& headers);
bool RequestLineHasPath(const rtl::StringList& headers, std::string_view text);
bool MatchesRequest(const rtl::StringList& headers, std::string_view document,
                    std::string_view method);
bool HasAuthorizationHeader(const rtl::StringList& headers);
bool HasBasicAuthorization(const rtl::StringList& headers);

// Credential extractors.
std::string GetBasicAuthorization(const rtl::StringList& headers);
std::string GetBearerToken(const rtl::StringList& headers);

// "*" any run, "?" one character, "[abc]" / "[a-z]" / "[!abc]" one of (or none of) a set; the
// whole text must match; letters compare without case. Linear in the text for a given pattern.
bool MatchesWildcard(std::string_view text, std::string_view pattern);

// A MatchesWildcard pattern compiled once, for the masks every request is matched against.
class TvxrWildcardMask {
 public:
  explicit TvxrWildcardMask(std::string_view pattern);
  bool Matches(std::string_view text) const;

  struct Element {
    enum Kind { Literal, Any, Set } K;
    char C = 0;
    std::string Pattern;  // for Set: the set's text after '[' including ']'
  };
  // A run of the pattern without "*": one element per text character.
  using Segment = std::vector<Element>;

 private:
  std::vector<Segment> Segments_;
};
bool StartsWithText(std::string_view text, std::string_view prefix);
bool ParseSchemeHostPort(std::string_view text, std::string& host, int& port, bool& tls);
void ParseURL(std::string_view url, std::string& protocol, std::string& host, std::string& port,
              std::string& path, std::string& query);
// The URI encoding of a text: every byte but the unreserved characters of RFC 3986 as "%XX",
// so "/" becomes "%2F" and ":" "%3A".
std::string URLEncodeText(std::string_view aText);
std::string HexDigestToBase64(std::string_view hexText);
std::string UTF8BufferToText(const TBytes& buffer);
void KeepStreamTail(rtl::Stream& stream, int64_t count);
void AppendByteArray(const TBytes& source, TBytes& destination);
void PackStreamHeader(std::string_view header, rtl::Stream& stream);
std::string UnpackStreamHeader(rtl::Stream& stream);

// Runs method on the main thread without waiting (at once when called there). owner lets a
// component that is being destroyed drop what it still has waiting.
void QueueToMainThread(std::function<void()> method, const void* owner = nullptr);
// Runs method on the main thread and waits; its exception is raised again in the caller.
// Returns false when the work was dropped because its owner is being destroyed.
bool SynchronizeWithMainThread(std::function<void()> method, const void* owner = nullptr);

}  // namespace ferrowire
