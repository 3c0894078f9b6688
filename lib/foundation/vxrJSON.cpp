#include "lib/foundation/vxrJSON.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/foundation/vxrWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Text.h"

namespace ferrowire {

namespace {

bool HasBackslash(std::string_view text)
{
  return !text.empty() && std::memchr(text.data(), '\\', text.size()) != nullptr;
}

int HexDigit(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at text[at..at+3]; -1 when they are not four such digits.
int32_t HexUnit(std::string_view text, size_t at)
{
  if (at + 4 > text.size()) return -1;
  int32_t unit = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong form, no surrogate,
// at most U+10FFFF), 0 when there is none; then *bad is how many bytes the ill-formed prefix
// spans (at least 1), which becomes one U+FFFD.
size_t Utf8SequenceAt(const unsigned char* p, size_t size, size_t* bad)
{
  const unsigned char c = p[0];
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= size || p[i] < (i == 1 ? lo : 0x80) || p[i] > (i == 1 ? hi : 0xBF)) {
      *bad = i;
      return 0;
    }
  }
  return need + 1;
}

// Appends the text of a string (as it stands between its quotes) so that it is valid inside a
// JSON string: escapes that JSON knows are kept, a backslash that starts none is escaped
// itself (it reads back as the same backslash), a bare quote and control characters are
// escaped, and ill-formed UTF-8 becomes U+FFFD.
void AppendStringText(std::string& out, std::string_view text)
{
  static constexpr char Hex[] = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t plain = 0;  // the start of the run not yet appended
  size_t i = 0;
  while (i < size) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    if (c >= 0x80) {
      size_t bad = 0;
      const size_t n = Utf8SequenceAt(p + i, size - i, &bad);
      if (n > 0) {
        out.append(text.data() + i, n);
        i += n;
      } else {
        out += "\xEF\xBF\xBD";
        i += bad;
      }
    } else if (c == '\\') {
      size_t n = 0;
      if (i + 1 < size) {
        switch (p[i + 1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            n = 2;
            break;
          case 'u':
            if (HexUnit(text, i + 2) >= 0) n = 6;
            break;
          default:
            break;
        }
      }
      if (n > 0) {
        out.append(text.data() + i, n);
        i += n;
      } else {
        out += "\\\\";
        ++i;
      }
    } else if (c == '"') {
      out += "\\\"";
      ++i;
    } else {
      switch (c) {
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += "\\u00";
          out += Hex[c >> 4];
          out += Hex[c & 15];
      }
      ++i;
    }
    plain = i;
  }
  out.append(text.data() + plain, size - plain);
}

// Appends a number as JSON has it: the lenient reader's "+" and leading zeros dropped ("+012.5"
// is written 12.5); a text that is no number even so (a kind set by hand) is written null.
void AppendNumber(std::string& out, std::string_view text)
{
  std::string_view rest = text;
  const bool negative = !rest.empty() && rest.front() == '-';
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  size_t zeros = 0;
  while (zeros + 1 < digits && rest[zeros] == '0') ++zeros;
  const std::string_view integer = rest.substr(zeros, digits - zeros);
  std::string_view tail = rest.substr(digits);
  // The tail: optionally "." and digits, then optionally an exponent; nothing else.
  size_t at = 0;
  const auto runOfDigits = [&] {
    const size_t start = at;
    while (at < tail.size() && tail[at] >= '0' && tail[at] <= '9') ++at;
    return at > start;
  };
  bool valid = !integer.empty();
  if (valid && at < tail.size() && tail[at] == '.') {
    ++at;
    valid = runOfDigits();
  }
  if (valid && at < tail.size() && (tail[at] == 'e' || tail[at] == 'E')) {
    ++at;
    if (at < tail.size() && (tail[at] == '+' || tail[at] == '-')) ++at;
    valid = runOfDigits();
  }
  if (!valid || at != tail.size()) {
    out += "null";
    return;
  }
  if (negative) out += '-';
  out += integer;
  out += tail;
}

std::string NumberText(double value)
{
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The text a node keeps for a value handed in by a caller, with the kind that goes with it.
std::pair<TvxrJSONtype, std::string> ScalarOf(const TvxrJSONValue& value)
{
  struct Visitor {
    std::pair<TvxrJSONtype, std::string> operator()(const std::string& v) const
    {
      return {vxrJSONString, JSONEscapeText(v)};
    }
    std::pair<TvxrJSONtype, std::string> operator()(int32_t v) const
    {
      return {vxrJSONNumber, std::to_string(v)};
    }
    std::pair<TvxrJSONtype, std::string> operator()(int64_t v) const
    {
      return {vxrJSONNumber, std::to_string(v)};
    }
    std::pair<TvxrJSONtype, std::string> operator()(double v) const
    {
      if (!std::isfinite(v)) return {vxrJSONNull, "null"};
      return {vxrJSONNumber, NumberText(v)};
    }
    std::pair<TvxrJSONtype, std::string> operator()(bool v) const
    {
      return {vxrJSONBoolean, v ? "true" : "false"};
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

std::string JSONUnescapeText(std::string_view aText)
{
  std::string out;
  out.reserve(aText.size());
  // A run of \u escapes becomes UTF-8 as a whole, so that surrogate pairs join and lone
  // surrogates become U+FFFD.
  std::u16string units;
  const auto flushUnits = [&] {
    if (units.empty()) return;
    out += rtl::Utf16ToUtf8(units);
    units.clear();
  };
  size_t i = 0;
  while (i < aText.size()) {
    const size_t slash = aText.find('\\', i);
    if (slash != i) {
      flushUnits();
      out.append(aText.substr(i, slash - i));
      if (slash == std::string_view::npos) break;
      i = slash;
    }
    if (i + 1 >= aText.size()) {
      flushUnits();
      out += '\\';
      break;
    }
    const char c = aText[i + 1];
    if (c == 'u') {
      const int32_t unit = HexUnit(aText, i + 2);
      if (unit >= 0) {
        units += static_cast<char16_t>(unit);
        i += 6;
        continue;
      }
    }
    flushUnits();
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out.append(aText.substr(i, 2));
    }
    i += 2;
  }
  flushUnits();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

// Reads JSON text into documents. Every step returns false at the first thing it cannot read;
// what was added before stays. Strict reading takes RFC 8259's grammar alone: no comments, no
// form feed as a blank, a comma between items and none after the last, numbers without "+" or
// leading zeros, true, false and null in lower case only, and strings free of raw control
// characters and of ill-formed UTF-8.
class TvxrJSONReader {
 public:
  TvxrJSONReader(std::string_view text, int maxDepth, bool strict)
      : P_(text.data()), End_(text.data() + text.size()), MaxDepth_(maxDepth), Strict_(strict)
  {}

  // The whole text as one object or array into doc (whose content is already cleared).
  bool ReadDocument(TvxrJSON& doc)
  {
    SkipWhitespace();
    doc.FIsArray = P_ < End_ && *P_ == '[';
    if (!ReadContainer(doc, 1, doc.FIsArray)) return false;
    SkipWhitespace();
    return P_ == End_;
  }

  // The whole text as one value: its node (without a name), made with doc's settings; nullptr
  // when the text is not exactly one readable value.
  std::shared_ptr<TvxrObjectJSON> ReadSingleValue(const TvxrJSON& doc)
  {
    SkipWhitespace();
    if (!ReadValue(doc, {}, 1)) return nullptr;
    SkipWhitespace();
    if (P_ != End_ || Read_.size() != 1) return nullptr;
    return Read_.front();
  }

 private:
  // Blanks (TAB, LF, FF, CR, space) and comments from "#" to the end of the line.
  void SkipWhitespace()
  {
    while (P_ < End_) {
      const char c = *P_;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || (c == '\f' && !Strict_)) {
        ++P_;
      } else if (c == '#' && !Strict_) {
        const void* lf = std::memchr(P_, '\n', static_cast<size_t>(End_ - P_));
        P_ = lf ? static_cast<const char*>(lf) + 1 : End_;
      } else {
        break;
      }
    }
  }

  // A string starting at the opening quote: out is its text between the quotes as written.
  // Every escape must be one of JSON's; other characters are taken as they are, except that
  // strict reading refuses control characters and ill-formed UTF-8.
  bool ReadString(std::string_view& out)
  {
    if (!ScanString(out)) return false;
    if (!Strict_) return true;
    for (const char c : out) {
      if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    return rtl::IsValidUtf8(out);
  }

  bool ScanString(std::string_view& out)
  {
    if (P_ >= End_ || *P_ != '"') return false;
    const char* start = ++P_;
    while (P_ < End_) {
      const char c = *P_;
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(P_ - start));
        ++P_;
        return true;
      }
      if (c != '\\') {
        ++P_;
        continue;
      }
      if (End_ - P_ < 2) return false;
      switch (P_[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          P_ += 2;
          break;
        case 'u':
          if (End_ - P_ < 6) return false;
          for (int i = 2; i < 6; ++i) {
            if (HexDigit(P_[i]) < 0) return false;
          }
          P_ += 6;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  bool ReadDigits()
  {
    const char* start = P_;
    while (P_ < End_ && *P_ >= '0' && *P_ <= '9') ++P_;
    return P_ > start;
  }

  // Optional sign, digits, optionally "." and digits, optionally an exponent. Strict: only
  // "-" as a sign, and no zero in front of other digits.
  bool ReadNumber(std::string_view& out)
  {
    const char* start = P_;
    if (*P_ == '-' || (*P_ == '+' && !Strict_)) ++P_;
    const char* digits = P_;
    if (!ReadDigits()) return false;
    if (Strict_ && *digits == '0' && P_ - digits > 1) return false;
    if (P_ < End_ && *P_ == '.') {
      ++P_;
      if (!ReadDigits()) return false;
    }
    if (P_ < End_ && (*P_ == 'e' || *P_ == 'E')) {
      ++P_;
      if (P_ < End_ && (*P_ == '+' || *P_ == '-')) ++P_;
      if (!ReadDigits()) return false;
    }
    out = std::string_view(start, static_cast<size_t>(P_ - start));
    return true;
  }

  // true, false or null in any case (strict: in lower case); never looks past the end.
  bool ReadWord(std::string_view word)
  {
    if (static_cast<size_t>(End_ - P_) < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if ((Strict_ ? P_[i] : (P_[i] | 0x20)) != word[i]) return false;
    }
    P_ += word.size();
    return true;
  }

  static std::shared_ptr<TvxrObjectJSON> NewNode(std::string_view name, TvxrJSONtype type,
                                                 std::string_view value = {})
  {
    auto node = std::make_shared<TvxrObjectJSON>();
    node->FText.reserve(name.size() + value.size());
    node->FText.append(name).append(value);
    node->FNameSize = static_cast<uint32_t>(name.size());
    node->FNameEscaped = HasBackslash(name);
    node->FJSONType = type;
    return node;
  }

  bool AddScalar(std::string_view name, TvxrJSONtype type, std::string_view value)
  {
    Read_.push_back(NewNode(name, type, value));
    return true;
  }

  // Gives a container the nodes read for it (on success and on failure alike) in a list of
  // just their number: they wait on the reader's own stack until the container ends.
  class Collect {
   public:
    Collect(TvxrJSONReader& reader, TvxrJSON& doc)
        : Reader_(reader), Doc_(doc), Start_(reader.Read_.size())
    {}
    ~Collect()
    {
      auto& read = Reader_.Read_;
      const auto first = read.begin() + static_cast<ptrdiff_t>(Start_);
      Doc_.FData.Items_.assign(std::make_move_iterator(first), std::make_move_iterator(read.end()));
      read.erase(first, read.end());
    }
    Collect(const Collect&) = delete;
    Collect& operator=(const Collect&) = delete;

   private:
    TvxrJSONReader& Reader_;
    TvxrJSON& Doc_;
    size_t Start_;
  };

  // One value, put on the stack as a node named name; depth is the nesting level of doc, whose
  // settings nested documents take.
  bool ReadValue(const TvxrJSON& doc, std::string_view name, int depth)
  {
    SkipWhitespace();
    if (P_ >= End_) return false;
    std::string_view text;
    switch (*P_) {
      case '"':
        return ReadString(text) && AddScalar(name, vxrJSONString, text);
      case '+':
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return ReadNumber(text) && AddScalar(name, vxrJSONNumber, text);
      case 't':
      case 'T':
        return ReadWord("true") && AddScalar(name, vxrJSONBoolean, "true");
      case 'f':
      case 'F':
        return ReadWord("false") && AddScalar(name, vxrJSONBoolean, "false");
      case 'n':
      case 'N':
        return ReadWord("null") && AddScalar(name, vxrJSONNull, "null");
      case '[':
      case '{': {
        // The nested container is one level deeper; past the bound nothing of it is added.
        if (depth >= MaxDepth_) return false;
        const bool isArray = *P_ == '[';
        auto node = NewNode(name, isArray ? vxrJSONList : vxrJSONObject);
        node->FJSONObject = doc.NewNested(isArray);
        TvxrJSON& nested = *node->FJSONObject;
        Read_.push_back(std::move(node));
        return ReadContainer(nested, depth + 1, isArray);
      }
      default:
        return false;
    }
  }

  // An object of members or an array of elements: the commas between them may be missing and
  // one may trail, except in strict reading.
  bool ReadContainer(TvxrJSON& doc, int depth, bool isArray)
  {
    SkipWhitespace();
    if (P_ >= End_ || *P_ != (isArray ? '[' : '{')) return false;
    ++P_;
    Collect collect(*this, doc);
    bool afterComma = false;  // the last thing read was a comma
    bool afterItem = false;   // the last thing read was an item
    for (;;) {
      SkipWhitespace();
      if (P_ >= End_) return false;
      if (*P_ == (isArray ? ']' : '}')) {
        if (Strict_ && afterComma) return false;
        ++P_;
        return true;
      }
      if (Strict_ && afterItem) return false;
      std::string_view name;
      if (!isArray) {
        if (!ReadString(name)) return false;
        SkipWhitespace();
        if (P_ >= End_ || *P_ != ':') return false;
        ++P_;
      }
      if (!ReadValue(doc, name, depth)) return false;
      SkipWhitespace();
      afterComma = P_ < End_ && *P_ == ',';
      afterItem = !afterComma;
      if (afterComma) ++P_;
    }
  }

  const char* P_;
  const char* End_;
  int MaxDepth_;
  bool Strict_;
  // The nodes of the containers being read, innermost last.
  std::vector<std::shared_ptr<TvxrObjectJSON>> Read_;
};

// ---------------------------------------------------------------------------------------------
// Node

bool TvxrObjectJSON::NameIs(std::string_view aDecodedName) const
{
  if (!FNameEscaped) return Name() == aDecodedName;
  return JSONUnescapeText(Name()) == aDecodedName;
}

void TvxrObjectJSON::SetRawName(std::string_view aName)
{
  std::string text;
  text.reserve(aName.size() + FText.size() - FNameSize);
  text.append(aName).append(Value());
  FText = std::move(text);
  FNameSize = static_cast<uint32_t>(aName.size());
  FNameEscaped = HasBackslash(aName);
}

void TvxrObjectJSON::SetRawValue(std::string_view aValue)
{
  FText.resize(FNameSize);
  FText.append(aValue);
}

void TvxrObjectJSON::SetScalar(TvxrJSONtype aType, std::string_view aValue)
{
  FJSONType = aType;
  SetRawValue(aValue);
  FJSONObject.reset();
}

std::shared_ptr<IvxrJSON> TvxrObjectJSON::GetJSONObject()
{
  if (!FJSONObject) {
    FJSONObject = std::make_shared<TvxrJSON>();
    FJSONObject->FIsArray = FJSONType == vxrJSONList;
    if (FJSONType != vxrJSONList) FJSONType = vxrJSONObject;
  }
  return FJSONObject;
}

void TvxrObjectJSON::SetJSONObject(std::shared_ptr<IvxrJSON> aValue)
{
  FJSONObject = std::dynamic_pointer_cast<TvxrJSON>(aValue);
  if (FJSONObject && FJSONType != vxrJSONList) FJSONType = vxrJSONObject;
}

std::shared_ptr<IvxrObjectJSON> TvxrObjectJSON::GetNode(std::string_view aName) const
{
  return FJSONObject ? FJSONObject->GetNode(aName) : nullptr;
}

void TvxrObjectJSON::SetNode(std::string_view aName, std::shared_ptr<IvxrObjectJSON> aValue)
{
  if (FJSONObject) FJSONObject->SetNode(aName, std::move(aValue));
}

std::shared_ptr<IvxrObjectJSON> TvxrObjectJSON::GetItem(int i) const
{
  return FJSONObject ? FJSONObject->GetItem(i) : nullptr;
}

void TvxrObjectJSON::SetItem(int i, std::shared_ptr<IvxrObjectJSON> aValue)
{
  if (FJSONObject) FJSONObject->SetItem(i, std::move(aValue));
}

int TvxrObjectJSON::GetCount() const
{
  return FJSONObject ? FJSONObject->GetCount() : 0;
}

std::string TvxrObjectJSON::GetValue() const
{
  if (FJSONType != vxrJSONObject && FJSONType != vxrJSONList) return std::string(Value());
  std::string out;
  TvxrJSON::WriteValue(out, *this);
  return out;
}

void TvxrObjectJSON::SetValue(const TvxrJSONValue& aValue)
{
  auto [type, text] = ScalarOf(aValue);
  SetScalar(type, std::move(text));
}

std::string TvxrObjectJSON::GetString() const
{
  switch (FJSONType) {
    case vxrJSONString:
      return JSONUnescapeText(Value());
    case vxrJSONNull:
      return std::string();
    default:
      return GetValue();
  }
}

void TvxrObjectJSON::SetName(std::string_view aValue)
{
  SetRawName(JSONEscapeText(aValue));
}

// ---------------------------------------------------------------------------------------------
// Node list

int TvxrObjectJSONList::IndexOfNode(std::string_view aName) const
{
  for (int i = Count() - 1; i >= 0; --i) {
    if (Items_[static_cast<size_t>(i)]->NameIs(aName)) return i;
  }
  return -1;
}

std::shared_ptr<TvxrObjectJSON> TvxrObjectJSONList::GetNode(std::string_view aName) const
{
  const int i = IndexOfNode(aName);
  return i < 0 ? nullptr : Items_[static_cast<size_t>(i)];
}

std::shared_ptr<TvxrObjectJSON> TvxrObjectJSONList::GetItem(int i) const
{
  if (i < 0 || i >= Count()) return nullptr;
  return Items_[static_cast<size_t>(i)];
}

void TvxrObjectJSONList::SetItem(int i, std::shared_ptr<TvxrObjectJSON> aNode)
{
  if (i < 0 || i >= Count() || !aNode) return;
  Items_[static_cast<size_t>(i)] = std::move(aNode);
}

void TvxrObjectJSONList::SetNode(std::string_view aName, std::shared_ptr<TvxrObjectJSON> aNode)
{
  SetItem(IndexOfNode(aName), std::move(aNode));
}

// ---------------------------------------------------------------------------------------------
// Document

std::shared_ptr<IvxrObjectJSON> TvxrJSON::GetNode(std::string_view aName) const
{
  return FData.GetNode(aName);
}

void TvxrJSON::SetNode(std::string_view aName, std::shared_ptr<IvxrObjectJSON> aValue)
{
  FData.SetNode(aName, std::dynamic_pointer_cast<TvxrObjectJSON>(aValue));
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::GetItem(int i) const
{
  return FData.GetItem(i);
}

void TvxrJSON::SetItem(int i, std::shared_ptr<IvxrObjectJSON> aValue)
{
  FData.SetItem(i, std::dynamic_pointer_cast<TvxrObjectJSON>(aValue));
}

std::shared_ptr<TvxrJSON> TvxrJSON::NewNested(bool aIsArray) const
{
  auto nested = std::make_shared<TvxrJSON>();
  nested->FIsArray = aIsArray;
  nested->FEscapeStrings = FEscapeStrings;
  nested->FMaxDepth = FMaxDepth;
  nested->FStrict = FStrict;
  return nested;
}

std::shared_ptr<TvxrObjectJSON> TvxrJSON::NodeFor(std::string_view aName)
{
  if (!FIsArray) {
    const std::string decoded = FEscapeStrings ? std::string(aName) : JSONUnescapeText(aName);
    if (std::shared_ptr<TvxrObjectJSON> node = FData.GetNode(decoded)) return node;
  }
  auto node = std::make_shared<TvxrObjectJSON>();
  if (FEscapeStrings) {
    node->SetRawName(JSONEscapeText(aName));
  } else {
    node->SetRawName(aName);
  }
  FData.Add(node);
  return node;
}

std::shared_ptr<TvxrObjectJSON> TvxrJSON::AddScalar(std::string_view aName, TvxrJSONtype aType,
                                                    std::string aValue)
{
  std::shared_ptr<TvxrObjectJSON> node = NodeFor(aName);
  node->SetScalar(aType, std::move(aValue));
  return node;
}

std::shared_ptr<TvxrObjectJSON> TvxrJSON::AddNested(std::string_view aName, TvxrJSONtype aType,
                                                    std::string_view aText)
{
  std::shared_ptr<TvxrObjectJSON> node = NodeFor(aName);
  node->SetScalar(aType, std::string());
  node->FJSONObject = NewNested(aType == vxrJSONList);
  if (!aText.empty()) node->FJSONObject->Read(aText);
  return node;
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::AddPair(std::string_view aName, std::string_view aValue)
{
  return AddScalar(aName, vxrJSONString,
                   FEscapeStrings ? JSONEscapeText(aValue) : std::string(aValue));
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::AddPair(std::string_view aName, int32_t aValue)
{
  return AddScalar(aName, vxrJSONNumber, std::to_string(aValue));
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::AddPair(std::string_view aName, int64_t aValue)
{
  return AddScalar(aName, vxrJSONNumber, std::to_string(aValue));
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::AddPair(std::string_view aName, uint64_t aValue)
{
  return AddScalar(aName, vxrJSONNumber, std::to_string(aValue));
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::AddPair(std::string_view aName, double aValue)
{
  auto [type, text] = ScalarOf(aValue);
  return AddScalar(aName, type, std::move(text));
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::AddPair(std::string_view aName, bool aValue)
{
  return AddScalar(aName, vxrJSONBoolean, aValue ? "true" : "false");
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::AddPair(std::string_view aName)
{
  return AddScalar(aName, vxrJSONNull, "null");
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::AddObject(std::string_view aName, std::string_view aValue)
{
  return AddNested(aName, vxrJSONObject, aValue);
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::AddArray(std::string_view aName, std::string_view aValue)
{
  return AddNested(aName, vxrJSONList, aValue);
}

std::shared_ptr<IvxrObjectJSON> TvxrJSON::AddJSON(std::string_view aName,
                                                  std::string_view aJSONText)
{
  std::shared_ptr<TvxrObjectJSON> read =
      TvxrJSONReader(aJSONText, FMaxDepth, FStrict).ReadSingleValue(*this);
  if (!read) return nullptr;
  std::shared_ptr<TvxrObjectJSON> node = NodeFor(aName);
  node->FJSONType = read->FJSONType;
  node->SetRawValue(read->Value());
  node->FJSONObject = std::move(read->FJSONObject);
  return node;
}

bool TvxrJSON::Read(std::string_view aText)
{
  FData.Clear();
  FIsArray = false;
  return TvxrJSONReader(aText, FMaxDepth, FStrict).ReadDocument(*this);
}

void TvxrJSON::DoWriteNode(std::string& aOut, const TvxrObjectJSON& aNode, bool aInArray) const
{
  if (!aInArray) {
    aOut += '"';
    AppendStringText(aOut, aNode.Name());
    aOut += "\":";
  }
  WriteValue(aOut, aNode);
}

void TvxrJSON::WriteValue(std::string& aOut, const TvxrObjectJSON& aNode)
{
  switch (aNode.FJSONType) {
    case vxrJSONString:
      aOut += '"';
      AppendStringText(aOut, aNode.Value());
      aOut += '"';
      break;
    case vxrJSONNumber:
      AppendNumber(aOut, aNode.Value());
      break;
    case vxrJSONBoolean:
      aOut += aNode.Value() == "true" ? "true" : aNode.Value() == "false" ? "false" : "null";
      break;
    case vxrJSONObject:
      if (aNode.FJSONObject) {
        aNode.FJSONObject->WriteTo(aOut, aNode.FJSONObject->FIsArray);
      } else {
        aOut += "{}";
      }
      break;
    case vxrJSONList:
      if (aNode.FJSONObject) {
        aNode.FJSONObject->WriteTo(aOut, true);
      } else {
        aOut += "[]";
      }
      break;
    default:
      aOut += "null";
  }
}

void TvxrJSON::WriteTo(std::string& aOut, bool aAsArray) const
{
  aOut += aAsArray ? '[' : '{';
  bool first = true;
  for (const std::shared_ptr<TvxrObjectJSON>& node : FData.Items()) {
    if (node->FJSONType == vxrJSONUndefined) continue;
    if (!first) aOut += ',';
    first = false;
    DoWriteNode(aOut, *node, aAsArray);
  }
  aOut += aAsArray ? ']' : '}';
}

size_t TvxrJSON::TextSize(bool aAsArray) const
{
  size_t size = 2;
  for (const std::shared_ptr<TvxrObjectJSON>& node : FData.Items()) {
    if (node->FJSONType == vxrJSONUndefined) continue;
    size += 1 + (aAsArray ? 0 : node->FNameSize + 3);
    switch (node->FJSONType) {
      case vxrJSONString:
        size += node->Value().size() + 2;
        break;
      case vxrJSONObject:
        size += node->FJSONObject ? node->FJSONObject->TextSize(node->FJSONObject->FIsArray) : 2;
        break;
      case vxrJSONList:
        size += node->FJSONObject ? node->FJSONObject->TextSize(true) : 2;
        break;
      case vxrJSONNull:
        size += 4;
        break;
      default:
        size += node->Value().size();
    }
  }
  return size;
}

std::string TvxrJSON::GetText() const
{
  // Growing a large text step by step costs far more than the walk that measures it first.
  std::string out;
  out.reserve(TextSize(FIsArray));
  WriteTo(out, FIsArray);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Free-standing documents

namespace {

using THolderList = TvxrThreadList<std::shared_ptr<TvxrOwnerComponent>>;

// Made on first use and freed when the program ends; every holder in it is a new one, so the
// list does not look for duplicates.
THolderList& Holders()
{
  static THolderList* const holders = [] {
    static THolderList list;
    list.Duplicates = dupAccept;
    return &list;
  }();
  return *holders;
}

}  // namespace

std::shared_ptr<IvxrJSON> CreateJSONInstance()
{
  auto holder = std::make_shared<TvxrOwnerComponent>();
  holder->FInstance = std::make_shared<TvxrJSON>();
  std::shared_ptr<IvxrJSON> instance = holder->FInstance;
  Holders().Add(holder);
  return instance;
}

void FreeJSONInstance(const std::shared_ptr<IvxrJSON>& aJSON)
{
  std::shared_ptr<TvxrOwnerComponent> holder;
  {
    TvxrListLock lock(Holders());
    for (auto it = lock.Items.begin(); it != lock.Items.end(); ++it) {
      if ((*it)->FInstance == aJSON) {
        holder = std::move(*it);
        lock.Items.erase(it);
        break;
      }
    }
  }
  // The holder, and with it maybe the document, goes here, outside the list's lock.
}

}  // namespace ferrowire
