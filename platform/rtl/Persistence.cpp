/*
 * Turns layout text into a tree of StoredObject values and loads a window's components from that
 * tree. A tokenizer and recursive-descent parser read exactly one window. While reading, they
 * require object names to be unique across the whole layout and components to sit only at the
 * window's level. StoredValue's accessors check the value's kind for the property appliers and
 * raise LayoutError on a mismatch. ClassRegistry keeps classes behind one mutex and finds a
 * property by walking Parent names. LoadComponents creates and names every component before
 * applying any property, so references between components resolve whatever their stored order.
 */
#include "platform/rtl/Persistence.h"

#include <cctype>
#include <mutex>

#include "platform/rtl/Text.h"

namespace ferrowire::rtl {

// ---------------------------------------------------------------------------------------------
// Values

const char* ValueKindName(ValueKind kind)
{
  switch (kind) {
    case ValueKind::String:
      return "a string";
    case ValueKind::Integer:
      return "an integer";
    case ValueKind::Boolean:
      return "a boolean";
    case ValueKind::Identifier:
      return "an identifier";
    case ValueKind::Set:
      return "a set";
    case ValueKind::StringList:
      return "a string list";
  }
  // Reached only for a ValueKind value outside the named enumerators.
  return "a value";
}

namespace {

// Being noreturn lets each As accessor call it from a bare if; the message reads, for example,
// "expects a string, not an integer".
[[noreturn]] void WrongKind(ValueKind wanted, ValueKind got)
{
  throw LayoutError(std::string("expects ") + ValueKindName(wanted) + ", not " +
                    ValueKindName(got));
}

}  // namespace

const std::string& StoredValue::AsString() const
{
  if (Kind != ValueKind::String) WrongKind(ValueKind::String, Kind);
  return Text;
}

int64_t StoredValue::AsInteger() const
{
  if (Kind != ValueKind::Integer) WrongKind(ValueKind::Integer, Kind);
  return Integer;
}

// Checks the kind first, then an inclusive range: with low 0 and high 100, a stored 100 passes,
// while 101 raises "value 101 is out of range (0 to 100)".
int64_t StoredValue::AsInteger(int64_t low, int64_t high) const
{
  const int64_t value = AsInteger();
  if (value < low || value > high) {
    throw LayoutError("value " + std::to_string(value) + " is out of range (" +
                      std::to_string(low) + " to " + std::to_string(high) + ")");
  }
  return value;
}

bool StoredValue::AsBoolean() const
{
  if (Kind != ValueKind::Boolean) WrongKind(ValueKind::Boolean, Kind);
  return Boolean;
}

const std::string& StoredValue::AsIdentifier() const
{
  if (Kind != ValueKind::Identifier) WrongKind(ValueKind::Identifier, Kind);
  return Text;
}

const std::vector<std::string>& StoredValue::AsSet() const
{
  if (Kind != ValueKind::Set) WrongKind(ValueKind::Set, Kind);
  return Items;
}

// Builds a new StringList on each call, adding the stored lines in order.
StringList StoredValue::AsStringList() const
{
  if (Kind != ValueKind::StringList) WrongKind(ValueKind::StringList, Kind);
  StringList list;
  for (const std::string& line : Items) list.Add(line);
  return list;
}

// Linear search returning the first match; the parser rejects repeated property names, so a parsed
// object has at most one.
const StoredProperty* StoredObject::Find(std::string_view name) const
{
  for (const StoredProperty& p : Properties) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

enum class Tok { End, Word, String, Integer, Symbol };

// Line is the line on which the token starts, taken after blanks and comments are skipped; Integer
// is set only for Integer tokens.
struct Token {
  Tok Kind = Tok::End;
  std::string Text;  // word, decoded string, symbol
  int64_t Integer = 0;
  int Line = 1;
};

// Keeps one token of lookahead in Cur_; the constructor primes it. Names_ gathers every object
// name in the tree, so a name may not repeat even at different nesting levels.
class Parser {
 public:
  Parser(std::string_view text, std::string_view source) : Text_(text), Source_(source) { Next(); }

  StoredObject ParseWindow()
  {
    if (!(Cur_.Kind == Tok::Word && Cur_.Text == "window")) {
      Fail(Cur_.Line, "the layout must begin with 'window <name> : <class> {'");
    }
    StoredObject window = ParseObject(StoredKind::Window);
    // Only end of text may follow the window's closing brace, so a layout holds exactly one
    // window.
    if (Cur_.Kind != Tok::End)
      Fail(Cur_.Line, "unexpected " + Describe(Cur_) + " after the window");
    return window;
  }

 private:
  [[noreturn]] void Fail(int line, const std::string& what) const
  {
    throw LayoutError(std::string(Source_) + ", line " + std::to_string(line) + ": " + what);
  }

  static std::string Describe(const Token& t)
  {
    switch (t.Kind) {
      case Tok::End:
        return "end of text";
      case Tok::Word:
        return "'" + t.Text + "'";
      case Tok::String:
        return "a string";
      case Tok::Integer:
        return "an integer";
      case Tok::Symbol:
        return "'" + t.Text + "'";
    }
    return "a token";
  }

  bool IsSymbol(const char* s) const { return Cur_.Kind == Tok::Symbol && Cur_.Text == s; }

  void Expect(const char* symbol, const std::string& where)
  {
    if (!IsSymbol(symbol)) {
      Fail(Cur_.Line,
           std::string("expected '") + symbol + "' " + where + ", found " + Describe(Cur_));
    }
    Next();
  }

  std::string ExpectWord(const std::string& what)
  {
    if (Cur_.Kind != Tok::Word) Fail(Cur_.Line, "expected " + what + ", found " + Describe(Cur_));
    std::string word = Cur_.Text;
    Next();
    return word;
  }

  // keyword name : class { items }
  StoredObject ParseObject(StoredKind kind)
  {
    StoredObject object;
    object.Kind = kind;
    object.Line = Cur_.Line;
    // The caller has checked that Cur_ is the keyword; it is saved before Next for the error
    // messages.
    const std::string keyword = Cur_.Text;
    Next();
    object.Name = ExpectWord("a name after '" + keyword + "'");
    // The tokenizer reads dotted words as one word, so a dotted name is caught here.
    if (object.Name.find('.') != std::string::npos) {
      Fail(object.Line, "the name '" + object.Name + "' holds a dot");
    }
    if (!Names_.insert(object.Name).second) {
      Fail(object.Line, "the name '" + object.Name + "' is used twice");
    }
    Expect(":", "after the name '" + object.Name + "'");
    object.ClassName = ExpectWord("the class of '" + object.Name + "'");
    Expect("{", "to open '" + object.Name + "'");
    while (!IsSymbol("}")) {
      if (Cur_.Kind == Tok::End) Fail(Cur_.Line, "'" + object.Name + "' is not closed by '}'");
      if (Cur_.Kind != Tok::Word) {
        Fail(Cur_.Line, "expected a property or an object, found " + Describe(Cur_));
      }
      // Nesting rules: a window never nests, a component holds nothing, and a component may sit
      // only directly in the window. For example, window > control > component fails at the second
      // check, while controls may nest in controls.
      if (IsObjectStart()) {
        const StoredKind child = Cur_.Text == "control"     ? StoredKind::Control
                                 : Cur_.Text == "component" ? StoredKind::Component
                                                            : StoredKind::Window;
        if (child == StoredKind::Window)
          Fail(Cur_.Line, "a window cannot stand inside another object");
        if (kind == StoredKind::Component) {
          Fail(Cur_.Line, "the component '" + object.Name + "' cannot hold other objects");
        }
        if (child == StoredKind::Component && kind != StoredKind::Window) {
          Fail(Cur_.Line,
               "components stand at the window's level, not inside '" + object.Name + "'");
        }
        object.Children.push_back(ParseObject(child));
        continue;
      }
      StoredProperty property;
      property.Line = Cur_.Line;
      property.Name = Cur_.Text;
      Next();
      Expect(":", "after the property name '" + property.Name + "'");
      // Checked after the ':' so the error names the property's own line.
      if (object.Find(property.Name) != nullptr) {
        Fail(property.Line, "the property '" + property.Name + "' is given twice");
      }
      property.Value = ParseValue(property.Name);
      object.Properties.push_back(std::move(property));
    }
    // Consumes the closing '}'.
    Next();
    return object;
  }

  // A keyword followed by a name (not by ':') starts an object.
  bool IsObjectStart() const
  {
    if (Cur_.Text != "control" && Cur_.Text != "component" && Cur_.Text != "window") return false;
    // A copy of the parser looks one token ahead without moving this one, so "control: 5" stays a
    // property named control. A bad character after the keyword already fails here.
    Parser probe = *this;
    probe.Next();
    return probe.Cur_.Kind == Tok::Word;
  }

  StoredValue ParseValue(const std::string& property)
  {
    StoredValue value;
    const int line = Cur_.Line;
    switch (Cur_.Kind) {
      case Tok::String:
        value.Kind = ValueKind::String;
        value.Text = Cur_.Text;
        Next();
        return value;
      case Tok::Integer:
        value.Kind = ValueKind::Integer;
        value.Integer = Cur_.Integer;
        Next();
        return value;
      case Tok::Word:
        // The words true and false always become booleans, so they can never be identifiers.
        if (Cur_.Text == "true" || Cur_.Text == "false") {
          value.Kind = ValueKind::Boolean;
          value.Boolean = Cur_.Text == "true";
        } else {
          if (Cur_.Text.find('.') != std::string::npos) {
            Fail(line, "the identifier '" + Cur_.Text + "' holds a dot");
          }
          value.Kind = ValueKind::Identifier;
          value.Text = Cur_.Text;
        }
        Next();
        return value;
      case Tok::Symbol:
        if (Cur_.Text == "[") {
          value.Kind = ValueKind::Set;
          ParseList("]", Tok::Word, "identifiers", property, value.Items);
          return value;
        }
        if (Cur_.Text == "(") {
          value.Kind = ValueKind::StringList;
          ParseList(")", Tok::String, "strings", property, value.Items);
          return value;
        }
        break;
      case Tok::End:
        break;
    }
    // Symbols other than '[' or '(', and end of text, end here; Fail never returns.
    Fail(line, "expected a value for '" + property + "', found " + Describe(Cur_));
  }

  // open item, item, ... close (a trailing comma is allowed)
  void ParseList(const char* close, Tok item, const char* what, const std::string& property,
                 std::vector<std::string>& into)
  {
    // The opening bracket's line is what an unclosed-list error reports.
    const int line = Cur_.Line;
    Next();
    while (!IsSymbol(close)) {
      if (Cur_.Kind != item) {
        if (Cur_.Kind == Tok::End) Fail(line, "the list of '" + property + "' is not closed");
        Fail(Cur_.Line, std::string("the list of '") + property + "' holds " + what +
                            " only, found " + Describe(Cur_));
      }
      if (item == Tok::Word && Cur_.Text.find('.') != std::string::npos) {
        Fail(Cur_.Line, "the identifier '" + Cur_.Text + "' holds a dot");
      }
      into.push_back(Cur_.Text);
      Next();
      // After an item comes ',' or the closing bracket. "[a, b,]" ends after the trailing comma,
      // "[]" gives an empty list, and "[a b]" fails at the next check.
      if (IsSymbol(",")) {
        Next();
      } else if (!IsSymbol(close)) {
        Fail(Cur_.Line, std::string("expected ',' or '") + close + "' in the list of '" + property +
                            "', found " + Describe(Cur_));
      }
    }
    Next();
  }

  // Reads the next token into Cur_.
  void Next()
  {
    // Cur_.Line is taken after skipping, so tokens report where they start.
    SkipBlanks();
    Cur_ = Token{};
    Cur_.Line = Line_;
    if (Pos_ >= Text_.size()) return;
    const char c = Text_[Pos_];
    // A word may contain a dot only when a letter or '_' follows it. "Options.Parameters" is one
    // word, while "a.1" gives the word "a" and then fails on '.'.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = Pos_;
      while (end < Text_.size()) {
        const char d = Text_[end];
        if (std::isalnum(static_cast<unsigned char>(d)) || d == '_') {
          ++end;
        } else if (d == '.' && end + 1 < Text_.size() &&
                   (std::isalpha(static_cast<unsigned char>(Text_[end + 1])) ||
                    Text_[end + 1] == '_')) {
          ++end;
        } else {
          break;
        }
      }
      Cur_.Kind = Tok::Word;
      Cur_.Text = std::string(Text_.substr(Pos_, end - Pos_));
      Pos_ = end;
      return;
    }
    // Takes the whole alphanumeric run so that "12ab" is reported whole as not an integer. A lone
    // "-" fails as "expected digits", and "-x" fails as not an integer.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      size_t end = Pos_ + (c == '-' ? 1 : 0);
      const size_t digits = end;
      while (end < Text_.size() && std::isalnum(static_cast<unsigned char>(Text_[end]))) ++end;
      const std::string_view number = Text_.substr(Pos_, end - Pos_);
      if (end == digits) Fail(Line_, "expected digits after '-'");
      for (size_t i = digits; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(Text_[i]))) {
          Fail(Line_, "'" + std::string(number) + "' is not an integer");
        }
      }
      // A digit string too large for int64 becomes an out-of-range layout error with the line.
      try {
        Cur_.Integer = StrToInt64(number);
      } catch (const ConversionError&) {
        Fail(Line_, "the integer " + std::string(number) + " is out of range");
      }
      Cur_.Kind = Tok::Integer;
      Pos_ = end;
      return;
    }
    if (c == '"') {
      ReadString();
      return;
    }
    // Each symbol is a single character.
    if (std::string_view("{}:,[]()").find(c) != std::string_view::npos) {
      Cur_.Kind = Tok::Symbol;
      Cur_.Text = std::string(1, c);
      ++Pos_;
      return;
    }
    // Any other character, such as '.', '=' or a byte outside ASCII, fails.
    Fail(Line_, std::string("unexpected character '") + c + "'");
  }

  void SkipBlanks()
  {
    while (Pos_ < Text_.size()) {
      const char c = Text_[Pos_];
      if (c == '\n') {
        ++Line_;
        ++Pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++Pos_;
      } else if (c == '#') {
        while (Pos_ < Text_.size() && Text_[Pos_] != '\n') ++Pos_;
      } else {
        break;
      }
    }
  }

  // Strings must close on their line; line stays the opening quote's line for every error.
  void ReadString()
  {
    const int line = Line_;
    std::string out;
    ++Pos_;
    for (;;) {
      if (Pos_ >= Text_.size() || Text_[Pos_] == '\n' || Text_[Pos_] == '\r') {
        Fail(line, "the string is not closed on its line");
      }
      const char c = Text_[Pos_++];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash at the very end of the text.
      if (Pos_ >= Text_.size()) Fail(line, "the string is not closed on its line");
      const char e = Text_[Pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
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
          Fail(line, std::string("unknown escape '\\") + e + "' in a string");
      }
    }
    Cur_.Kind = Tok::String;
    Cur_.Text = std::move(out);
  }

  // Views only; the text and source must outlive the parser, which ParseLayout guarantees by using
  // it within the call.
  std::string_view Text_;
  std::string_view Source_;
  size_t Pos_ = 0;
  int Line_ = 1;
  Token Cur_;
  std::set<std::string> Names_;
};

}  // namespace

StoredObject ParseLayout(std::string_view text, std::string_view source)
{
  // Checked up front; the tokenizer then works byte by byte.
  if (!IsValidUtf8(text)) {
    throw LayoutError(std::string(source) + ": the layout is not valid UTF-8 text");
  }
  Parser parser(text, source);
  return parser.ParseWindow();
}

// ---------------------------------------------------------------------------------------------
// Handlers and the load context

const std::any* Handlers::Find(std::string_view name) const
{
  // The std::less<> comparator lets a string_view be looked up without building a string.
  auto it = Items_.find(name);
  return it == Items_.end() ? nullptr : &it->second;
}

LoadContext::LoadContext(std::string source, const Handlers* handlers)
    : Source_(std::move(source)), Handlers_(handlers)
{}

void LoadContext::AddName(const std::string& name, Component* object, int line)
{
  // emplace keeps the first entry, so a repeated name raises without replacing it.
  if (!Names_.emplace(name, object).second) {
    throw LayoutError(Source_ + ", line " + std::to_string(line) + ": the name '" + name +
                      "' is used twice");
  }
}

Component* LoadContext::FindObject(std::string_view name) const
{
  auto it = Names_.find(name);
  return it == Names_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Class registry

namespace {
// A single mutex guards the class maps of every ClassRegistry instance.
std::mutex RegistryMutex;
}

ClassRegistry& ClassRegistry::Components()
{
  static ClassRegistry registry;
  return registry;
}

void ClassRegistry::Register(ClassInfo info)
{
  // The entry is built before locking; a class of the same name is replaced.
  auto shared = std::make_shared<const ClassInfo>(std::move(info));
  std::lock_guard lock(RegistryMutex);
  Classes_[shared->Name] = std::move(shared);
}

bool ClassRegistry::Contains(std::string_view name) const
{
  std::lock_guard lock(RegistryMutex);
  return Classes_.find(name) != Classes_.end();
}

const ClassInfo& ClassRegistry::Get(std::string_view name) const
{
  std::lock_guard lock(RegistryMutex);
  auto it = Classes_.find(name);
  // Callers wanting their own message check Contains first, as LoadComponents does.
  if (it == Classes_.end()) throw LayoutError("there is no class '" + std::string(name) + "'");
  return *it->second;
}

const PropertyApplier* ClassRegistry::FindProperty(std::string_view className,
                                                   std::string_view property) const
{
  std::lock_guard lock(RegistryMutex);
  std::string name(className);
  // Looks in the class, then its Parent, and so on. The class's own applier wins over one of its
  // parents. The walk returns nullptr at an unknown class, stops at an empty Parent, and gives up
  // after 64 steps, so a cycle of parents cannot loop forever.
  for (int depth = 0; depth < 64 && !name.empty(); ++depth) {
    auto it = Classes_.find(name);
    if (it == Classes_.end()) return nullptr;
    auto p = it->second->Properties.find(property);
    if (p != it->second->Properties.end()) return &p->second;
    name = it->second->Parent;
  }
  return nullptr;
}

void ClassRegistry::ApplyProperties(Component& object, const StoredObject& stored,
                                    LoadContext& context, std::string_view asClass) const
{
  // asClass chooses which class's table to search, while the messages still name the stored class.
  const std::string_view lookup = asClass.empty() ? std::string_view(stored.ClassName) : asClass;
  for (const StoredProperty& p : stored.Properties) {
    const std::string where = context.Source() + ", line " + std::to_string(p.Line) + ": ";
    const PropertyApplier* apply = FindProperty(lookup, p.Name);
    if (apply == nullptr) {
      throw LayoutError(where + stored.ClassName + " has no property '" + p.Name + "'");
    }
    try {
      (*apply)(object, p.Value, context);
    } catch (const Exception& e) {
      throw LayoutError(where + stored.ClassName + "." + p.Name + ": " + e.Message);
    }
  }
}

void LoadComponents(const StoredObject& window, LoadContext& context,
                    std::vector<std::unique_ptr<Component>>& into,
                    const std::function<void()>& created, const ClassRegistry& registry)
{
  std::vector<std::pair<Component*, const StoredObject*>> loaded;
  for (const StoredObject& child : window.Children) {
    // Only direct children are visited; controls are skipped.
    if (child.Kind != StoredKind::Component) continue;
    const std::string where = context.Source() + ", line " + std::to_string(child.Line) + ": ";
    // Checked before Get so that the message names a component class and the line.
    if (!registry.Contains(child.ClassName)) {
      throw LayoutError(where + "there is no component class '" + child.ClassName + "'");
    }
    const ClassInfo& info = registry.Get(child.ClassName);
    if (!info.Create) {
      throw LayoutError(where + "the class '" + child.ClassName + "' cannot be created");
    }
    // Pushed into the caller's vector first, so the caller owns the component if a later step
    // raises.
    into.push_back(info.Create());
    Component* component = into.back().get();
    component->Name = child.Name;
    // BeginLoad runs before the name is registered and before any property is applied.
    component->BeginLoad();
    context.AddName(child.Name, component, child.Line);
    loaded.emplace_back(component, &child);
  }
  if (created) created();
  // All properties of one component are applied before the next. Because every name was added in
  // the first loop, Reference finds components stored later.
  for (auto& [component, stored] : loaded) registry.ApplyProperties(*component, *stored, context);
  // Reached only when every property applied; if applying raises, no component gets EndLoad.
  for (auto& [component, stored] : loaded) component->EndLoad();
}

}  // namespace ferrowire::rtl
