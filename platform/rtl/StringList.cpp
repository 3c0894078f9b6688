/*
 * Implements StringList as a vector of lines. It offers bounds-checked access, name=value lookup,
 * line-break text and delimited text. Lookups compare exactly or through SameText, as
 * CaseSensitive says. DelimitedText and CommaText both rest on Join and Split. Join quotes an item
 * only when it must, and Split reads such quoted, doubled-quote items back.
 */
#include "platform/rtl/StringList.h"

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Text.h"

namespace ferrowire::rtl {
namespace {

[[noreturn]] void BadIndex(int index)
{
  throw ListError("List index out of bounds (" + std::to_string(index) + ")");
}

std::string Join(const std::vector<std::string>& items, char delimiter, char quote, bool strict)
{
  // A lone empty item becomes two quote characters, since empty text splits into no items at all.
  if (items.size() == 1 && items[0].empty()) return std::string(2, quote);
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += delimiter;
    const std::string& item = items[i];
    bool needsQuote =
        item.find(delimiter) != std::string::npos || item.find(quote) != std::string::npos;
    if (!strict) {
      // Outside strict mode, bytes up to space also force quotes: the items a b and x join as "a
      // b",x. A quote inside an item is doubled.
      for (char c : item) needsQuote |= static_cast<unsigned char>(c) <= ' ';
    }
    if (!needsQuote) {
      out += item;
      continue;
    }
    out += quote;
    for (char c : item) {
      if (c == quote) out += quote;
      out += c;
    }
    out += quote;
  }
  return out;
}

std::vector<std::string> Split(std::string_view text, char delimiter, char quote, bool strict)
{
  std::vector<std::string> items;
  // Outside strict mode, bytes up to space separate items like the delimiter and are trimmed
  // around them: a b,c splits into a, b and c. Empty or all-blank text gives no items.
  auto isBlank = [&](char c) { return !strict && static_cast<unsigned char>(c) <= ' '; };
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i >= text.size()) return items;
  for (;;) {
    std::string item;
    if (i < text.size() && text[i] == quote) {
      ++i;
      while (i < text.size()) {
        // A doubled quote stands for one quote, and a single one closes the item. Text after it up
        // to the delimiter is appended, so "ab"cd reads as abcd. An unclosed quote takes the rest.
        if (text[i] == quote) {
          if (i + 1 < text.size() && text[i + 1] == quote) {
            item += quote;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
      while (i < text.size() && text[i] != delimiter && !isBlank(text[i])) item += text[i++];
    } else {
      while (i < text.size() && text[i] != delimiter && !isBlank(text[i])) item += text[i++];
    }
    items.push_back(std::move(item));
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i >= text.size()) break;
    if (text[i] == delimiter) {
      ++i;
      while (i < text.size() && isBlank(text[i])) ++i;
      if (i >= text.size()) {
        // A trailing delimiter ends with an empty item: a, gives a and an empty item.
        items.emplace_back();
        break;
      }
    }
  }
  return items;
}

}  // namespace

const std::string& StringList::operator[](int index) const
{
  // An out-of-range index raises ListError naming it.
  if (index < 0 || index >= Count()) BadIndex(index);
  return Items_[static_cast<size_t>(index)];
}

std::string& StringList::operator[](int index)
{
  if (index < 0 || index >= Count()) BadIndex(index);
  return Items_[static_cast<size_t>(index)];
}

int StringList::Add(std::string line)
{
  Items_.push_back(std::move(line));
  return Count() - 1;
}

void StringList::Insert(int index, std::string line)
{
  // Count itself is allowed, which inserts at the end.
  if (index < 0 || index > Count()) BadIndex(index);
  Items_.insert(Items_.begin() + index, std::move(line));
}

void StringList::Delete(int index)
{
  if (index < 0 || index >= Count()) BadIndex(index);
  Items_.erase(Items_.begin() + index);
}

void StringList::AddStrings(const StringList& other)
{
  Items_.insert(Items_.end(), other.Items_.begin(), other.Items_.end());
}

int StringList::IndexOf(std::string_view text) const
{
  for (int i = 0; i < Count(); ++i) {
    const std::string& item = Items_[static_cast<size_t>(i)];
    if (CaseSensitive ? item == text : SameText(item, text)) return i;
  }
  return -1;
}

int StringList::IndexOfName(std::string_view name) const
{
  for (int i = 0; i < Count(); ++i) {
    const std::string& line = Items_[static_cast<size_t>(i)];
    // The name is the text before the first separator, and lines without one are skipped; a=b=c
    // has name a and value b=c.
    const size_t p = line.find(NameValueSeparator);
    if (p == std::string::npos) continue;
    const std::string_view n(line.data(), p);
    if (CaseSensitive ? n == name : SameText(n, name)) return i;
  }
  return -1;
}

std::string StringList::Names(int index) const
{
  const std::string& line = (*this)[index];
  const size_t p = line.find(NameValueSeparator);
  // A line without a separator gives an empty string, as a line whose name is empty would.
  return p == std::string::npos ? std::string() : line.substr(0, p);
}

std::string StringList::ValueFromIndex(int index) const
{
  const std::string& line = (*this)[index];
  const size_t p = line.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : line.substr(p + 1);
}

std::string StringList::Values(std::string_view name) const
{
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void StringList::SetValue(std::string_view name, std::string_view value)
{
  const int i = IndexOfName(name);
  // An empty value removes the first line of that name rather than storing it with nothing after
  // the separator. Only the first match is removed or replaced.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = std::string(name) + NameValueSeparator + std::string(value);
  if (i >= 0) {
    Items_[static_cast<size_t>(i)] = std::move(line);
  } else {
    Add(std::move(line));
  }
}

std::string StringList::Text() const
{
  std::string out;
  for (const std::string& line : Items_) {
    out += line;
    // Every line, the last included, ends with LineBreak.
    out += LineBreak;
  }
  return out;
}

void StringList::SetText(std::string_view text)
{
  Items_.clear();
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    // CR, LF and CR LF each end a line: a CR LF b LF gives a and b, and a LF LF b gives a, an
    // empty line and b.
    if (text[i] == '\r' || text[i] == '\n') {
      Items_.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Text without a final break still keeps its last line, while a final break adds no empty one.
  if (start < text.size()) Items_.emplace_back(text.substr(start));
}

std::string StringList::DelimitedText() const
{
  return Join(Items_, Delimiter, QuoteChar, StrictDelimiter);
}

void StringList::SetDelimitedText(std::string_view text)
{
  Items_ = Split(text, Delimiter, QuoteChar, StrictDelimiter);
}

std::string StringList::CommaText() const
{
  // Uses a fixed comma, double quote and non-strict rules, whatever Delimiter, QuoteChar and
  // StrictDelimiter hold.
  return Join(Items_, ',', '"', false);
}

void StringList::SetCommaText(std::string_view text)
{
  Items_ = Split(text, ',', '"', false);
}

}  // namespace ferrowire::rtl
