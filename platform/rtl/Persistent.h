#pragma once
// The root of objects whose settings are copied from another object with Assign.

#include <string>

namespace ferrowire::rtl {

// A settings object. Objects of this kind are never copied by the language (no copy
// constructor or copy assignment): one object takes another's settings through Assign, so a
// nested settings object is always copied into its holder's own object, never shared.
class Persistent {
 public:
  Persistent() = default;
  virtual ~Persistent() = default;
  Persistent(const Persistent&) = delete;
  Persistent& operator=(const Persistent&) = delete;

  // Copies source's settings. Each class copies what it knows of a source of its own kind (or
  // a descendant) and hands any other source to its parent; at the root any source is refused
  // with ConversionError "Cannot assign a <source class> to a <this class>".
  virtual void Assign(const Persistent& source);

  // The class name without namespaces.
  std::string ClassName() const;
};

}  // namespace ferrowire::rtl
