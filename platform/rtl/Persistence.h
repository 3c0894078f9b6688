#pragma once
// Stored window layouts without any window system: the layout text, its parser into a tree of
// stored objects, the registry of component classes (a factory and a table of property
// appliers per class name), the table of a window's named handlers, and the loader that
// creates and loads a window's non-visual components.
//
// The layout text:
//
//   # a comment runs to the end of its line
//   window frmMain : TfrmMain {
//     Caption: "Main window"            # a string, with \" \\ \n \r \t escapes
//     ClientWidth: 640                  # an integer
//     control btnStart : Button {       # a control, nested in its parent
//       Enabled: true                   # a boolean: true or false
//       OnClick: btnStartClick          # an identifier: enum member, handler or component name
//     }
//     component server : TvxrServer {   # a non-visual component (only at the window's level)
//       Options.Parameters: "/"         # a dotted name sets a nested option
//       Versions: [tls1_2, tls1_3]      # a set of identifiers
//       Paths: ("/caller", "/callee")   # a list of strings
//     }
//   }
//
// Line breaks and blanks separate tokens and mean nothing else. Property names and class names
// are case-sensitive.

#include <algorithm>
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/rtl/Component.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/StringList.h"

namespace ferrowire::rtl {

// A layout that cannot be read or applied; the message names the source and line.
FERROWIRE_EXCEPTION_CLASS(LayoutError, Exception);

enum class ValueKind { String, Integer, Boolean, Identifier, Set, StringList };

// Name of a kind as used in error messages ("a string", "an integer", ...).
const char* ValueKindName(ValueKind kind);

// One stored value. The accessors raise LayoutError when the value is of another kind.
struct StoredValue {
  ValueKind Kind = ValueKind::Integer;
  std::string Text;                // String, Identifier
  int64_t Integer = 0;             // Integer
  bool Boolean = false;            // Boolean
  std::vector<std::string> Items;  // Set members, StringList lines

  const std::string& AsString() const;
  int64_t AsInteger() const;
  // The integer, which must fit into [low, high].
  int64_t AsInteger(int64_t low, int64_t high) const;
  bool AsBoolean() const;
  const std::string& AsIdentifier() const;
  const std::vector<std::string>& AsSet() const;
  StringList AsStringList() const;
};

struct StoredProperty {
  std::string Name;  // dotted path, e.g. "Options.Parameters"
  StoredValue Value;
  int Line = 0;
};

enum class StoredKind { Window, Control, Component };

struct StoredObject {
  StoredKind Kind = StoredKind::Window;
  std::string Name;
  std::string ClassName;
  int Line = 0;
  std::vector<StoredProperty> Properties;  // in stored order
  std::vector<StoredObject> Children;      // in stored order

  // The property of that name, or nullptr.
  const StoredProperty* Find(std::string_view name) const;
};

// Reads a layout text: exactly one window. source names the text in error messages.
StoredObject ParseLayout(std::string_view text, std::string_view source);

// The named handlers of a window, each kept as a std::function of its own signature.
class Handlers {
 public:
  template <class Sig>
  void Add(std::string name, std::function<Sig> handler)
  {
    Items_[std::move(name)] = std::move(handler);
  }
  // The handler (a std::any holding its std::function), or nullptr.
  const std::any* Find(std::string_view name) const;

 private:
  std::map<std::string, std::any, std::less<>> Items_;
};

// What property appliers may ask while a layout is applied: handlers and other objects by name.
class LoadContext {
 public:
  LoadContext(std::string source, const Handlers* handlers);

  const std::string& Source() const { return Source_; }

  // Makes an object findable by name; a name may be given only once.
  void AddName(const std::string& name, Component* object, int line);
  Component* FindObject(std::string_view name) const;

  // The handler named by an identifier value, of the event's signature. A handler that takes
  // no arguments fits every event returning void.
  template <class Sig>
  std::function<Sig> Handler(const StoredValue& value) const
  {
    const std::string& name = value.AsIdentifier();
    const std::any* found = Handlers_ != nullptr ? Handlers_->Find(name) : nullptr;
    if (found == nullptr) throw LayoutError("there is no handler '" + name + "'");
    if (const auto* exact = std::any_cast<std::function<Sig>>(found)) return *exact;
    if constexpr (std::is_void_v<typename std::function<Sig>::result_type>) {
      if (const auto* plain = std::any_cast<std::function<void()>>(found)) {
        auto call = *plain;
        return [call](auto&&...) { call(); };
      }
    }
    throw LayoutError("handler '" + name + "' does not fit the event's parameters");
  }

  // The object named by an identifier value, which must be a T.
  template <class T>
  T* Reference(const StoredValue& value) const
  {
    const std::string& name = value.AsIdentifier();
    Component* found = FindObject(name);
    if (found == nullptr) throw LayoutError("there is no object named '" + name + "'");
    T* typed = dynamic_cast<T*>(found);
    if (typed == nullptr) throw LayoutError("'" + name + "' is not of the wanted class");
    return typed;
  }

 private:
  std::string Source_;
  const Handlers* Handlers_;
  std::map<std::string, Component*, std::less<>> Names_;
};

// Sets one property on an object from its stored value.
using PropertyApplier =
    std::function<void(Component& object, const StoredValue& value, LoadContext& context)>;

// A stored class: its name, the class whose properties it inherits, a factory (null for
// classes created otherwise, such as controls) and its property appliers.
struct ClassInfo {
  std::string Name;
  std::string Parent;
  std::function<std::unique_ptr<Component>()> Create;
  std::map<std::string, PropertyApplier, std::less<>> Properties;
};

// Classes by name. Components() is the process-wide registry of non-visual component classes;
// the window layer keeps its own registry of control classes.
class ClassRegistry {
 public:
  static ClassRegistry& Components();

  // Adds or replaces a class.
  void Register(ClassInfo info);
  bool Contains(std::string_view name) const;
  // The class of that name; raises LayoutError naming it when there is none.
  const ClassInfo& Get(std::string_view name) const;
  // The applier of a property of a class or of one of its parents, or nullptr.
  const PropertyApplier* FindProperty(std::string_view className, std::string_view property) const;

  // Applies every stored property of object in stored order, looking them up under asClass
  // (the stored class name when empty). Raises LayoutError naming the source, line, class and
  // property when a property is unknown or its value is unusable (an exception raised by the
  // applier becomes a LayoutError with its message).
  void ApplyProperties(Component& object, const StoredObject& stored, LoadContext& context,
                       std::string_view asClass = {}) const;

 private:
  std::map<std::string, std::shared_ptr<const ClassInfo>, std::less<>> Classes_;
};

// Loads the components among the window's children: creates each from the registry and gives it
// its name (in stored order), calls created() once all exist (so the owner can bind them), then
// with each component's Loading state on applies its stored properties, one component after the
// other in stored order, then runs each component's loaded step (EndLoad) in stored order. The
// components are added to into as they are created, so the caller owns them even when loading
// fails.
void LoadComponents(const StoredObject& window, LoadContext& context,
                    std::vector<std::unique_ptr<Component>>& into,
                    const std::function<void()>& created = {},
                    const ClassRegistry& registry = ClassRegistry::Components());

// ---------------------------------------------------------------------------------------------
// Describing a class's stored properties.
//
//   ComponentClass<TvxrExample>("TvxrExample")
//       .Field("Host", &TvxrExample::Host)                        // std::string field
//       .Field("Port", &TvxrExample::SetPort)                     // setter
//       .Field("Options.Parameters", [](TvxrExample& c) -> auto& { return c.Options.Parameters; })
//       .Enum("NotifyEvents", &TvxrExample::NotifyEvents, {{"neNoSync", neNoSync}, ...})
//       .Field("OnConnect", &TvxrExample::OnConnect)              // std::function event
//       .Field("Peer", &TvxrExample::Peer)                        // pointer to another component
//       .Register();
//
// Field converts by the target's type: std::string (string), bool (boolean), integers (integer,
// range-checked), StringList or std::vector<std::string> (string list), std::function (handler by
// name), pointer to a component class (object by name). std::atomic targets are written through
// their value type. Enum and Set take a table of member names. Property adds a free applier.

namespace persistence_detail {

template <class M>
struct Unwrap {
  using Type = M;
};
template <class M>
struct Unwrap<std::atomic<M>> {
  using Type = M;
};

template <class T>
struct IsFunction : std::false_type {};
template <class Sig>
struct IsFunction<std::function<Sig>> : std::true_type {};

template <class F>
struct FunctionSignature;
template <class Sig>
struct FunctionSignature<std::function<Sig>> {
  using Type = Sig;
};

// The value type a target takes: a member object or an accessor returning a reference (both
// invocable with the object), or a setter.
template <class T, class Access>
struct TargetOf {
  using Type = typename Unwrap<std::remove_cvref_t<std::invoke_result_t<const Access&, T&>>>::Type;
};
template <class T, class C, class P>
struct TargetOf<T, void (C::*)(P)> {
  using Type = std::remove_cvref_t<P>;
};

template <class T, class Access, class V>
void Store(T& object, const Access& access, V&& value)
{
  if constexpr (std::is_member_function_pointer_v<Access>) {
    (object.*access)(std::forward<V>(value));
  } else {
    std::invoke(access, object) = std::forward<V>(value);
  }
}

template <class V>
V Convert(const StoredValue& value, LoadContext& context)
{
  if constexpr (std::is_same_v<V, std::string>) {
    return value.AsString();
  } else if constexpr (std::is_same_v<V, bool>) {
    return value.AsBoolean();
  } else if constexpr (std::is_integral_v<V>) {
    constexpr int64_t low =
        std::is_signed_v<V> ? static_cast<int64_t>(std::numeric_limits<V>::min()) : 0;
    constexpr int64_t high = static_cast<int64_t>(
        std::min<uint64_t>(static_cast<uint64_t>(std::numeric_limits<V>::max()), INT64_MAX));
    return static_cast<V>(value.AsInteger(low, high));
  } else if constexpr (std::is_same_v<V, StringList>) {
    return value.AsStringList();
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    if (value.Kind != ValueKind::StringList) value.AsStringList();  // raises the kind error
    return value.Items;
  } else if constexpr (IsFunction<V>::value) {
    return context.Handler<typename FunctionSignature<V>::Type>(value);
  } else if constexpr (std::is_pointer_v<V> &&
                       std::is_base_of_v<Component, std::remove_pointer_t<V>>) {
    return context.Reference<std::remove_pointer_t<V>>(value);
  } else {
    static_assert(sizeof(V) == 0, "no stored form for this type; use Enum, Set or Property");
  }
}

// Member name table of an enumeration.
template <class E>
using EnumNames = std::vector<std::pair<std::string, E>>;

template <class E>
E EnumValue(const StoredValue& value, const EnumNames<E>& names)
{
  const std::string& id = value.AsIdentifier();
  for (const auto& [name, member] : names) {
    if (name == id) return member;
  }
  std::string known;
  for (const auto& entry : names) known += (known.empty() ? "" : ", ") + entry.first;
  throw LayoutError("'" + id + "' is not one of " + known);
}

}  // namespace persistence_detail

template <class T>
class ComponentClass {
 public:
  // A class created by its default constructor (when it has one) and named className.
  explicit ComponentClass(std::string className, std::string parent = {})
  {
    Info_.Name = std::move(className);
    Info_.Parent = std::move(parent);
    if constexpr (std::is_default_constructible_v<T> && std::is_base_of_v<Component, T>) {
      Info_.Create = [] { return std::unique_ptr<Component>(std::make_unique<T>()); };
    }
  }

  // A class created by a factory of its own (or by nobody: pass nullptr).
  ComponentClass& Factory(std::function<std::unique_ptr<Component>()> create)
  {
    Info_.Create = std::move(create);
    return *this;
  }

  ComponentClass& Property(std::string name,
                           std::function<void(T&, const StoredValue&, LoadContext&)> apply)
  {
    Info_.Properties[std::move(name)] =
        [apply = std::move(apply)](Component& object, const StoredValue& value,
                                   LoadContext& context) { apply(Cast(object), value, context); };
    return *this;
  }

  template <class Access>
  ComponentClass& Field(std::string name, Access access)
  {
    using V = typename persistence_detail::TargetOf<T, Access>::Type;
    return Property(
        std::move(name), [access](T& object, const StoredValue& value, LoadContext& context) {
          persistence_detail::Store(object, access, persistence_detail::Convert<V>(value, context));
        });
  }

  template <class Access, class E = typename persistence_detail::TargetOf<T, Access>::Type>
  ComponentClass& Enum(std::string name, Access access,
                       std::initializer_list<std::pair<const char*, E>> names)
  {
    persistence_detail::EnumNames<E> table;
    for (const auto& [n, e] : names) table.emplace_back(n, e);
    return Property(
        std::move(name), [access, table](T& object, const StoredValue& value, LoadContext&) {
          persistence_detail::Store(object, access, persistence_detail::EnumValue(value, table));
        });
  }

  // A std::set<E> target, stored as a set of member names.
  template <class Access,
            class E = typename persistence_detail::TargetOf<T, Access>::Type::value_type>
  ComponentClass& Set(std::string name, Access access,
                      std::initializer_list<std::pair<const char*, E>> names)
  {
    persistence_detail::EnumNames<E> table;
    for (const auto& [n, e] : names) table.emplace_back(n, e);
    return Property(std::move(name),
                    [access, table](T& object, const StoredValue& value, LoadContext&) {
                      std::set<E> members;
                      for (const std::string& id : value.AsSet()) {
                        StoredValue one;
                        one.Kind = ValueKind::Identifier;
                        one.Text = id;
                        members.insert(persistence_detail::EnumValue(one, table));
                      }
                      persistence_detail::Store(object, access, std::move(members));
                    });
  }

  const ClassInfo& Info() const { return Info_; }

  // Adds the class to a registry (the component registry by default).
  void Register(ClassRegistry& registry = ClassRegistry::Components()) const
  {
    registry.Register(Info_);
  }

 private:
  static T& Cast(Component& object)
  {
    T* typed = dynamic_cast<T*>(&object);
    if (typed == nullptr) throw LayoutError("object is not of the class that owns the property");
    return *typed;
  }

  ClassInfo Info_;
};

}  // namespace ferrowire::rtl
