/*
 * Fills buffers from the kernel's getrandom, and builds random integers and a uniform bounded draw
 * on that one fill.
 */
#include "platform/rtl/Random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/rtl/Exceptions.h"

namespace ferrowire::rtl {

void FillRandom(void* buffer, size_t size)
{
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseOSError("getrandom", errno);
    }
    // getrandom may return fewer bytes than asked, so the loop advances past them and asks for the
    // rest.
    p += n;
    size -= static_cast<size_t>(n);
  }
}

TBytes RandomBytes(size_t size)
{
  TBytes out(size);
  FillRandom(out.data(), out.size());
  return out;
}

uint32_t RandomUInt32()
{
  uint32_t v;
  FillRandom(&v, sizeof v);
  return v;
}

uint64_t RandomUInt64()
{
  uint64_t v;
  FillRandom(&v, sizeof v);
  return v;
}

uint32_t RandomBelow(uint32_t bound)
{
  if (bound == 0) return 0;
  // Rejection sampling keeps the draw uniform.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    const uint32_t v = RandomUInt32();
    if (v < limit) return v % bound;
  }
}

}  // namespace ferrowire::rtl
