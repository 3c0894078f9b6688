/*
 * Clones whatever exception is in flight into a system Exception for passing on, and raises
 * OSError for a failed system call.
 */
#include "platform/rtl/Exceptions.h"

#include <cstring>

namespace ferrowire::rtl {

std::unique_ptr<Exception> CaptureException(std::exception_ptr error)
{
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return e.Clone();
  } catch (const std::exception& e) {
    return std::make_unique<Exception>(e.what());
  } catch (...) {
    return std::make_unique<Exception>("Unknown exception");
  }
}

void RaiseOSError(const std::string& call, int error)
{
  // The message is the call, a colon, the errno text, then the number in parentheses.
  throw OSError(call + ": " + std::strerror(error) + " (" + std::to_string(error) + ")");
}

}  // namespace ferrowire::rtl
