#pragma once
// Random values from the operating system's CSPRNG.

#include <cstddef>
#include <cstdint>

#include "platform/rtl/Types.h"

namespace ferrowire::rtl {

void FillRandom(void* buffer, size_t size);
TBytes RandomBytes(size_t size);
uint32_t RandomUInt32();
uint64_t RandomUInt64();
// A uniform value in [0, bound); bound 0 gives 0.
uint32_t RandomBelow(uint32_t bound);

}  // namespace ferrowire::rtl
