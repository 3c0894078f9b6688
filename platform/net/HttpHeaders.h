#pragma once
// HTTP header fields and the small texts around them: a list of fields in the order received,
// header parameters (boundary="..."), cookies, form-encoded parameters, dates and reason
// phrases.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/StringList.h"

namespace ferrowire::net {

struct HttpField {
  std::string Name;
  std::string Value;
};

// Header fields in order; names compared without case. Duplicates are kept.
class HttpHeaderList {
 public:
  void Add(std::string name, std::string value);
  // A "Name: value" line: split at the first ":", the value trimmed. A line without ":"
  // becomes a field with an empty value.
  void AddLine(std::string_view line);
  // The value of the first field of that name; "" when none.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const { return IndexOf(name) >= 0; }
  int IndexOf(std::string_view name) const;
  // Every value of the fields of that name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // The first field of that name gets the value and any later ones go; added when none.
  void Set(std::string_view name, std::string value);
  void Remove(std::string_view name);
  void Clear() { Fields_.clear(); }
  // Room for count fields, so that adding that many allocates once.
  void Reserve(size_t count) { Fields_.reserve(count); }
  bool Empty() const { return Fields_.empty(); }
  size_t Count() const { return Fields_.size(); }
  const std::vector<HttpField>& Fields() const { return Fields_; }
  std::vector<HttpField>::const_iterator begin() const { return Fields_.begin(); }
  std::vector<HttpField>::const_iterator end() const { return Fields_.end(); }
  // "Name: value" lines, each followed by CR LF.
  std::string Text() const;

 private:
  std::vector<HttpField> Fields_;
};

// True when the text holds a CR, an LF or a NUL: such a text must not go into a header.
bool HasLineBreak(std::string_view text);

// The media type of a Content-Type value: before the first ";", trimmed, in lower case.
std::string MediaTypeOf(std::string_view contentType);
// The parameter of that name (letters without case) of a header value such as
// `multipart/form-data; boundary="a b"`: the items after the first ";" are trimmed, the first
// one named so is taken and a quoted value is unquoted ("\x" stands for x). "" when absent.
std::string HeaderParameter(std::string_view value, std::string_view name);

// The cookies of a Cookie header ("a=1; b=2"), appended in order; items without "=" are
// skipped, names and values trimmed, a quoted value unquoted.
void ParseCookieHeader(std::string_view value,
                       std::vector<std::pair<std::string, std::string>>& cookies);

// A form-encoded text decoded: "+" is a blank, then percent-decoding.
std::string FormDecode(std::string_view text);
// Adds a "name=value" line to params for each "&"-separated item of an encoded query or form
// text, both sides decoded by FormDecode; empty items are skipped.
void DecodeParams(std::string_view text, rtl::StringList& params);

// The IMF-fixdate of a Unix time in seconds: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(int64_t unixSeconds);
// The reason phrase of a status code ("Not Found"); "Unknown" for codes it does not know.
std::string HttpReasonPhrase(int code);

}  // namespace ferrowire::net
