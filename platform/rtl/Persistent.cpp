/*
 * Gives every settings object its root behaviour: Assign refuses any source, and ClassName names
 * the object's dynamic class for that refusal's message.
 */
#include "platform/rtl/Persistent.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/rtl/Exceptions.h"

namespace ferrowire::rtl {

void Persistent::Assign(const Persistent& source)
{
  throw ConversionError("Cannot assign a " + source.ClassName() + " to a " + ClassName());
}

std::string Persistent::ClassName() const
{
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  const size_t colon = name.rfind("::");
  // Keeps only what follows the last "::", so a::b::Widget gives Widget; a name without "::" is
  // returned whole.
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace ferrowire::rtl
