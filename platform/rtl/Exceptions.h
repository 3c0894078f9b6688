#pragma once
// The exception root of the whole system and the run-time layer's own error classes.

#include <exception>
#include <memory>
#include <string>

namespace ferrowire {

// Root of every exception the system raises: a message, the class name and a deep copy, so a
// caught exception can be handed to another thread or queued with an event.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return Message.c_str(); }
  virtual std::string ClassName() const { return "Exception"; }
  virtual std::unique_ptr<Exception> Clone() const { return std::make_unique<Exception>(*this); }
  // Throws this exception again with its dynamic type.
  [[noreturn]] virtual void Raise() const { throw *this; }

  std::string Message;
};

// The class name, Clone and Raise of an exception class Name, for a class that declares
// members of its own beside them.
#define FERROWIRE_EXCEPTION_MEMBERS(Name)                        \
  std::string ClassName() const override                         \
  {                                                              \
    return #Name;                                                \
  }                                                              \
  std::unique_ptr<::ferrowire::Exception> Clone() const override \
  {                                                              \
    return std::make_unique<Name>(*this);                        \
  }                                                              \
  [[noreturn]] void Raise() const override                       \
  {                                                              \
    throw *this;                                                 \
  }

// Declares an exception class with its own name, a Clone and a Raise of its own type.
#define FERROWIRE_EXCEPTION_CLASS(Name, Base) \
  class Name : public Base {                  \
   public:                                    \
    using Base::Base;                         \
    FERROWIRE_EXCEPTION_MEMBERS(Name)         \
  }

namespace rtl {
// A text that does not spell a number (or other value) of the wanted kind.
FERROWIRE_EXCEPTION_CLASS(ConversionError, Exception);
// A bad index or a refused duplicate in a list.
FERROWIRE_EXCEPTION_CLASS(ListError, Exception);
// An embedded resource that does not exist.
FERROWIRE_EXCEPTION_CLASS(ResourceNotFound, Exception);
// A failed operating-system call; the message carries the call and errno text.
FERROWIRE_EXCEPTION_CLASS(OSError, Exception);
// A stream read or write that could not be done.
FERROWIRE_EXCEPTION_CLASS(StreamError, Exception);

// Turns any exception in flight into a copy of a system exception: ours are cloned, standard
// ones become an Exception with their text, anything else an Exception "Unknown exception".
std::unique_ptr<Exception> CaptureException(std::exception_ptr error);

// Runs f and hands what it raises to report as a system exception: one of ours as it was
// raised, anything else as CaptureException makes it. What report raises reaches the caller.
// The components turn their exceptions into exception or error events with it.
template <class F, class Report>
void Guarded(F&& f, Report&& report)
{
  try {
    f();
  } catch (const Exception& e) {
    report(e);
  } catch (...) {
    report(*CaptureException(std::current_exception()));
  }
}

[[noreturn]] void RaiseOSError(const std::string& call, int error);
}  // namespace rtl

}  // namespace ferrowire
