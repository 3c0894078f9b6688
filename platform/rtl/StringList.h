#pragma once
// An ordered list of text lines with name=value access and delimited-text forms.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowire::rtl {

class StringList {
 public:
  StringList() = default;
  StringList(std::initializer_list<std::string> lines) : Items_(lines) {}
  virtual ~StringList() = default;

  int Count() const { return static_cast<int>(Items_.size()); }
  bool Empty() const { return Items_.empty(); }
  // Raises ListError for an index out of range.
  const std::string& operator[](int index) const;
  std::string& operator[](int index);
  int Add(std::string line);
  void Insert(int index, std::string line);
  void Delete(int index);
  void Clear() { Items_.clear(); }
  // Room for aCount lines without growing again.
  void Reserve(int aCount) { Items_.reserve(static_cast<size_t>(std::max(aCount, 0))); }
  void AddStrings(const StringList& other);

  // Index of the first line equal to text (ignoring case unless CaseSensitive), or -1.
  int IndexOf(std::string_view text) const;
  // Index of the first line whose name (text before NameValueSeparator) is name, or -1.
  int IndexOfName(std::string_view name) const;
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  // The value of the first line named name; empty when there is none.
  std::string Values(std::string_view name) const;
  // Sets or adds name=value; an empty value removes the line.
  void SetValue(std::string_view name, std::string_view value);

  // Lines joined by LineBreak, each followed by it. Setting splits at CR LF, LF or CR.
  std::string Text() const;
  void SetText(std::string_view text);

  // Items joined by Delimiter; an item holding the delimiter or the quote character (or, when
  // not StrictDelimiter, a blank) is quoted. Setting splits at Delimiter (and, when not
  // StrictDelimiter, at blanks), honouring quoted items with doubled quote characters.
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);
  // DelimitedText with "," and non-strict splitting, whatever the settings.
  std::string CommaText() const;
  void SetCommaText(std::string_view text);

  const std::vector<std::string>& Lines() const { return Items_; }
  std::vector<std::string>::const_iterator begin() const { return Items_.begin(); }
  std::vector<std::string>::const_iterator end() const { return Items_.end(); }

  char Delimiter = ',';
  char QuoteChar = '"';
  char NameValueSeparator = '=';
  bool StrictDelimiter = false;
  bool CaseSensitive = false;
  std::string LineBreak = "\r\n";

 private:
  std::vector<std::string> Items_;
};

}  // namespace ferrowire::rtl
