#pragma once
// The JSON document: a lenient reader and a compact writer, used by the load-balancer messages,
// JWT headers and claims and the OAuth 2.0 client and server.
//
// The contract, in short:
//
// Ownership. Documents (TvxrJSON, seen through IvxrJSON) and their nodes (TvxrObjectJSON, seen
//   through IvxrObjectJSON) are held by std::shared_ptr, whose count is atomic. An object lives
//   while any holder keeps it: a document holds its nodes, a node holds its nested document,
//   and a caller's reference to a node keeps that node (and what hangs below it) alive after its
//   document has been cleared or released. An owning object simply keeps the shared_ptr as a
//   member. A free-standing document (CreateJSONInstance) is kept by a holder in a locked
//   module-wide list until FreeJSONInstance lets it go. A document is not thread-safe: each user
//   builds and reads its own; only the holder list is locked.
//
// Reading. Read (text) replaces the content and returns whether the whole text was one object
//   or array: false for text cut short, an unreadable value or escape, an unquoted member name,
//   nesting deeper than MaxDepth (default 512), or more than whitespace and comments after the
//   closing bracket; nodes read before the failure stay. The reader is lenient: "#" starts a
//   comment that runs to the end of its line, a form feed counts as a blank, commas between
//   members and elements may be missing and one may trail, numbers may carry "+" and leading
//   zeros ("+012"), true, false and null may be in any case ("TRUE", kept in lower case), and a
//   string takes every character up to its closing quote (control characters, any bytes) as
//   long as each backslash starts one of JSON's escapes. Scalars keep their text exactly as
//   written: escapes are not decoded, numbers not converted.
//
// Strict reading. With SetStrict (true) a document (and the documents nested in it) reads RFC
//   8259 JSON and nothing else: none of the leniency above, strings of well-formed UTF-8 without
//   raw control characters. Escaped lone surrogates ("\uD800") are JSON's grammar and are read.
//   Tokens and other text from peers that must agree with other parsers on what a text means
//   read strictly.
//
// Looking up. GetNode (name) compares decoded names ("\u0061lg" is found as "alg") and, when a
//   name occurs twice, gives the last node of that name. GetItem (i) gives the node at i; both
//   give nullptr when there is none. On a node, GetValue gives the value as it stands in the
//   JSON (escapes kept; an object or array as its compact text) and GetString the value decoded
//   to UTF-8 (string escapes resolved, surrogate pairs joined, a lone surrogate as U+FFFD);
//   JSONUnescapeText decodes a name the same way.
//
// Building. AddPair adds a member (or, in an array, an element) and returns its node: text
//   values are always written as JSON strings; with EscapeStrings (on by default) the name and
//   the text are escaped as JSONEscapeText does (quote, "/", backslash and control characters as
//   escapes, everything outside 32..126 as \u escapes of UTF-16 code units), so outside text
//   can never turn into structure. A caller that escapes its own strings turns EscapeStrings
//   off and then hands in text that is already valid inside a JSON string. Adding a member
//   whose name exists replaces that member's value and kind. JSON text enters only through
//   AddObject, AddArray and AddJSON. Floating point is written by std::to_chars ("." in every
//   locale); a non-finite number becomes null.
//
// Writing. GetText gives compact JSON without any whitespace: "{}" or "[]" for an empty
//   document. What it writes is always RFC 8259 JSON, whatever was read or handed in: in names
//   and strings, control characters and a bare quote are escaped, a backslash that starts no
//   JSON escape is written as an escaped backslash, and ill-formed UTF-8 becomes U+FFFD; a
//   number loses a "+" and leading zeros ("+012" is written 12), and a node whose text does not
//   fit its kind (set by hand) is written null. A lenient text that is already JSON (comments
//   and blanks aside) is written back as it was read.
//
// In use:
//   auto doc = std::make_shared<TvxrJSON>();      // or CreateJSONInstance ... FreeJSONInstance
//   if (!doc->Read(text)) { /* not one whole object or array */ }
//   if (auto alg = doc->GetNode("alg")) algorithm = alg->GetString();   // decoded text
//   doc->AddPair("sub", user);                    // escaped: stays one string member
//   doc->AddObject("cnf", "")->GetJSONObject()->AddPair("kid", keyId);
//   doc->AddArray("aud", "")->GetJSONObject()->AddPair("", audience);  // an array element
//   doc->AddJSON("jwk", keyJson);                 // JSON text, checked to be one value
//   std::string json = doc->GetText();

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/rtl/Component.h"

namespace ferrowire {

enum TvxrJSONtype : uint8_t {
  vxrJSONUndefined,
  vxrJSONObject,
  vxrJSONList,
  vxrJSONString,
  vxrJSONNumber,
  vxrJSONBoolean,
  vxrJSONNull
};

// A value handed to a node: plain text, a 32-bit or 64-bit integer, floating point or Boolean.
using TvxrJSONValue = std::variant<std::string, int32_t, int64_t, double, bool>;

// The deepest nesting of objects and arrays that Read accepts, unless a document says otherwise.
inline constexpr int DefaultJSONMaxDepth = 512;

class IvxrObjectJSON;

// The root of documents and nodes: an object that is only ever held by counted references
// (std::shared_ptr). Its owner's reference is one like any other, so the owner may let go while
// other references are still out; the object goes with the last one.
class TInterfacedComponent {
 public:
  TInterfacedComponent(const TInterfacedComponent&) = delete;
  TInterfacedComponent& operator=(const TInterfacedComponent&) = delete;

 protected:
  TInterfacedComponent() = default;
  ~TInterfacedComponent() = default;
};

// A document: an ordered list of nodes that is an object (members with names) or an array
// (elements, whose names are not written).
class IvxrJSON {
 public:
  virtual ~IvxrJSON() = default;

  virtual int GetCount() const = 0;
  // The last node whose decoded name is aName; nullptr when none.
  virtual std::shared_ptr<IvxrObjectJSON> GetNode(std::string_view aName) const = 0;
  // Replaces the node GetNode (aName) finds by aValue (count and order stay); nothing when none
  // or when aValue is nullptr.
  virtual void SetNode(std::string_view aName, std::shared_ptr<IvxrObjectJSON> aValue) = 0;
  // The node at i; nullptr when i is out of range.
  virtual std::shared_ptr<IvxrObjectJSON> GetItem(int i) const = 0;
  // Replaces the node at i; nothing when i is out of range or aValue is nullptr.
  virtual void SetItem(int i, std::shared_ptr<IvxrObjectJSON> aValue) = 0;
  virtual bool GetIsArray() const = 0;
  virtual void SetIsArray(bool aValue) = 0;

  // A string member (escaped when EscapeStrings).
  virtual std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName,
                                                  std::string_view aValue) = 0;
  std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, const char* aValue)
  {
    return AddPair(aName, std::string_view(aValue));
  }
  // Number members; a non-finite floating-point value is added as null.
  virtual std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, int32_t aValue) = 0;
  virtual std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, int64_t aValue) = 0;
  virtual std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, uint64_t aValue) = 0;
  virtual std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, double aValue) = 0;
  // Every other number type a caller has (5u, a size(), short, long long, char, float, long
  // double) picks this one, never two overloads at once: signed integers are added as 64-bit,
  // unsigned ones as unsigned 64-bit, floating point as double. bool stays a Boolean.
  template <class T>
  requires(std::is_arithmetic_v<T> &&
           !std::is_same_v<T, bool>) std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName,
                                                                             T aValue)
  {
    if constexpr (std::is_floating_point_v<T>) {
      return AddPair(aName, static_cast<double>(aValue));
    } else if constexpr (std::is_signed_v<T>) {
      return AddPair(aName, static_cast<int64_t>(aValue));
    } else {
      return AddPair(aName, static_cast<uint64_t>(aValue));
    }
  }
  virtual std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, bool aValue) = 0;
  // A null member.
  virtual std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName) = 0;
  // An object (array) member whose nested document reads aValue as JSON text; an empty text
  // gives an empty object (array) to fill through the node's GetJSONObject.
  virtual std::shared_ptr<IvxrObjectJSON> AddObject(std::string_view aName,
                                                    std::string_view aValue) = 0;
  virtual std::shared_ptr<IvxrObjectJSON> AddArray(std::string_view aName,
                                                   std::string_view aValue) = 0;
  // The raw call: a member whose value is the one JSON value (object, array, string, number,
  // true, false or null) that aJSONText holds, kept as written; nullptr, and nothing added, when
  // the text is not exactly one readable value.
  virtual std::shared_ptr<IvxrObjectJSON> AddJSON(std::string_view aName,
                                                  std::string_view aJSONText) = 0;

  virtual void Clear() = 0;
  // Replaces the content with what aText holds; true when all of it was read (see above).
  virtual bool Read(std::string_view aText) = 0;
  virtual std::string GetText() const = 0;

  virtual bool GetEscapeStrings() const = 0;
  virtual void SetEscapeStrings(bool aValue) = 0;
  virtual int GetMaxDepth() const = 0;
  virtual void SetMaxDepth(int aValue) = 0;
  // Strict reading (see above); off after construction. Nested documents take it on.
  virtual bool GetStrict() const = 0;
  virtual void SetStrict(bool aValue) = 0;
};

// A node: a name, a kind, a value and, for objects and arrays, a nested document.
class IvxrObjectJSON {
 public:
  virtual ~IvxrObjectJSON() = default;

  // The nested document, made on first use: making it turns the node into an object unless it
  // is an array.
  virtual std::shared_ptr<IvxrJSON> GetJSONObject() = 0;
  virtual TvxrJSONtype GetJSONType() const = 0;
  // Sets the nested document (a TvxrJSON, or nullptr to drop it); the node becomes an object
  // unless it is an array.
  virtual void SetJSONObject(std::shared_ptr<IvxrJSON> aValue) = 0;
  virtual void SetJSONType(TvxrJSONtype aValue) = 0;
  // These act on the nested document; a node without one has no nodes.
  virtual std::shared_ptr<IvxrObjectJSON> GetNode(std::string_view aName) const = 0;
  virtual void SetNode(std::string_view aName, std::shared_ptr<IvxrObjectJSON> aValue) = 0;
  virtual std::shared_ptr<IvxrObjectJSON> GetItem(int i) const = 0;
  virtual void SetItem(int i, std::shared_ptr<IvxrObjectJSON> aValue) = 0;
  virtual int GetCount() const = 0;
  // The value as it stands in the JSON: a string's text between its quotes with its escapes,
  // a number as written, "true", "false" or "null", an object or array as compact JSON.
  virtual std::string GetValue() const = 0;
  // Sets the value and the kind that goes with it: text becomes a string (escaped as
  // JSONEscapeText does), integers and floating point a number (a non-finite one null),
  // a Boolean true or false. The nested document is dropped.
  virtual void SetValue(const TvxrJSONValue& aValue) = 0;
  // The value for readers: a string decoded to UTF-8; other kinds as GetValue, except null,
  // which gives an empty text.
  virtual std::string GetString() const = 0;
  // The name as it stands in the JSON (escapes kept; JSONUnescapeText decodes it).
  virtual std::string GetName() const = 0;
  // Sets the name from plain text (escaped as JSONEscapeText does).
  virtual void SetName(std::string_view aValue) = 0;
  // Drops the nested document.
  virtual void Clear() = 0;
};

class TvxrJSON;

// A node of a document.
class TvxrObjectJSON final : public TInterfacedComponent, public IvxrObjectJSON {
 public:
  TvxrObjectJSON() = default;

  std::shared_ptr<IvxrJSON> GetJSONObject() override;
  TvxrJSONtype GetJSONType() const override { return FJSONType; }
  void SetJSONObject(std::shared_ptr<IvxrJSON> aValue) override;
  void SetJSONType(TvxrJSONtype aValue) override { FJSONType = aValue; }
  std::shared_ptr<IvxrObjectJSON> GetNode(std::string_view aName) const override;
  void SetNode(std::string_view aName, std::shared_ptr<IvxrObjectJSON> aValue) override;
  std::shared_ptr<IvxrObjectJSON> GetItem(int i) const override;
  void SetItem(int i, std::shared_ptr<IvxrObjectJSON> aValue) override;
  int GetCount() const override;
  std::string GetValue() const override;
  void SetValue(const TvxrJSONValue& aValue) override;
  std::string GetString() const override;
  std::string GetName() const override { return std::string(Name()); }
  void SetName(std::string_view aValue) override;
  void Clear() override { FJSONObject.reset(); }

 private:
  friend class TvxrJSON;
  friend class TvxrJSONReader;
  friend class TvxrObjectJSONList;

  // The name and the value text as they stand in the JSON.
  std::string_view Name() const { return std::string_view(FText).substr(0, FNameSize); }
  std::string_view Value() const { return std::string_view(FText).substr(FNameSize); }
  bool NameIs(std::string_view aDecodedName) const;
  void SetRawName(std::string_view aName);
  void SetRawValue(std::string_view aValue);
  void SetScalar(TvxrJSONtype aType, std::string_view aValue);

  TvxrJSONtype FJSONType = vxrJSONUndefined;
  bool FNameEscaped = false;  // the name holds a backslash escape
  uint32_t FNameSize = 0;
  // The name, then the value: one text keeps the many small nodes of a document small.
  std::string FText;
  std::shared_ptr<TvxrJSON> FJSONObject;
};

// The ordered list of a document's nodes.
class TvxrObjectJSONList {
  friend class TvxrJSONReader;

 public:
  int Count() const { return static_cast<int>(Items_.size()); }
  // The last node whose decoded name is aName; nullptr when none.
  std::shared_ptr<TvxrObjectJSON> GetNode(std::string_view aName) const;
  std::shared_ptr<TvxrObjectJSON> GetItem(int i) const;
  void SetItem(int i, std::shared_ptr<TvxrObjectJSON> aNode);
  void SetNode(std::string_view aName, std::shared_ptr<TvxrObjectJSON> aNode);
  void Add(std::shared_ptr<TvxrObjectJSON> aNode) { Items_.push_back(std::move(aNode)); }
  void Clear() { Items_.clear(); }
  const std::vector<std::shared_ptr<TvxrObjectJSON>>& Items() const { return Items_; }

 private:
  int IndexOfNode(std::string_view aName) const;

  std::vector<std::shared_ptr<TvxrObjectJSON>> Items_;
};

// The document.
class TvxrJSON final : public TInterfacedComponent, public IvxrJSON {
 public:
  TvxrJSON() = default;

  int GetCount() const override { return FData.Count(); }
  std::shared_ptr<IvxrObjectJSON> GetNode(std::string_view aName) const override;
  void SetNode(std::string_view aName, std::shared_ptr<IvxrObjectJSON> aValue) override;
  std::shared_ptr<IvxrObjectJSON> GetItem(int i) const override;
  void SetItem(int i, std::shared_ptr<IvxrObjectJSON> aValue) override;
  bool GetIsArray() const override { return FIsArray; }
  void SetIsArray(bool aValue) override { FIsArray = aValue; }

  using IvxrJSON::AddPair;
  std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, std::string_view aValue) override;
  std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, int32_t aValue) override;
  std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, int64_t aValue) override;
  std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, uint64_t aValue) override;
  std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, double aValue) override;
  std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName, bool aValue) override;
  std::shared_ptr<IvxrObjectJSON> AddPair(std::string_view aName) override;
  std::shared_ptr<IvxrObjectJSON> AddObject(std::string_view aName,
                                            std::string_view aValue) override;
  std::shared_ptr<IvxrObjectJSON> AddArray(std::string_view aName,
                                           std::string_view aValue) override;
  std::shared_ptr<IvxrObjectJSON> AddJSON(std::string_view aName,
                                          std::string_view aJSONText) override;

  void Clear() override { FData.Clear(); }
  bool Read(std::string_view aText) override;
  std::string GetText() const override;

  bool GetEscapeStrings() const override { return FEscapeStrings; }
  void SetEscapeStrings(bool aValue) override { FEscapeStrings = aValue; }
  int GetMaxDepth() const override { return FMaxDepth; }
  void SetMaxDepth(int aValue) override { FMaxDepth = aValue; }
  bool GetStrict() const override { return FStrict; }
  void SetStrict(bool aValue) override { FStrict = aValue; }

  const TvxrObjectJSONList& Data() const { return FData; }

 protected:
  // Appends one node: a member as "name":value, an array element as its value alone.
  virtual void DoWriteNode(std::string& aOut, const TvxrObjectJSON& aNode, bool aInArray) const;

 private:
  friend class TvxrObjectJSON;
  friend class TvxrJSONReader;

  void WriteTo(std::string& aOut, bool aAsArray) const;
  // About the length WriteTo gives (a comma per node counted, escapes the writer adds not), to
  // reserve the text first.
  size_t TextSize(bool aAsArray) const;
  // A node's value: a string in quotes, an object as its nested document, an array's nested
  // nodes as elements, other kinds as their text.
  static void WriteValue(std::string& aOut, const TvxrObjectJSON& aNode);
  // A new document for a node of this one: it takes this one's settings.
  std::shared_ptr<TvxrJSON> NewNested(bool aIsArray) const;
  // The node AddPair and its kin fill: the existing member of that name (not in an array), or
  // a new one appended.
  std::shared_ptr<TvxrObjectJSON> NodeFor(std::string_view aName);
  std::shared_ptr<TvxrObjectJSON> AddScalar(std::string_view aName, TvxrJSONtype aType,
                                            std::string aValue);
  std::shared_ptr<TvxrObjectJSON> AddNested(std::string_view aName, TvxrJSONtype aType,
                                            std::string_view aText);

  bool FIsArray = false;
  bool FEscapeStrings = true;
  bool FStrict = false;
  int FMaxDepth = DefaultJSONMaxDepth;
  TvxrObjectJSONList FData;
};

// Decodes the escapes of a JSON string's text (as it stands between the quotes) to UTF-8:
// \" \\ \/ \b \f \n \r \t and \uXXXX, surrogate pairs joined, a lone surrogate as U+FFFD. An
// escape that is not one of these is kept as it stands.
std::string JSONUnescapeText(std::string_view aText);

// The holder that keeps a free-standing document alive.
class TvxrOwnerComponent : public rtl::Component {
 public:
  std::shared_ptr<IvxrJSON> FInstance;
};

// A free-standing document, kept by a holder in the module's locked list until FreeJSONInstance.
// An object that owns a document keeps a std::shared_ptr<TvxrJSON> member instead.
std::shared_ptr<IvxrJSON> CreateJSONInstance();
// Lets the holder of aJSON go (the document goes with the last reference to it); nothing when
// no holder has it.
void FreeJSONInstance(const std::shared_ptr<IvxrJSON>& aJSON);

}  // namespace ferrowire
