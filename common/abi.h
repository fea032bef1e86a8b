// The unit runs 32-bit ARM hard-float (ILP32); the same sources build and run their tests on
// 64-bit hosts (LP64). A record whose layout depends on pointers, long or a libc type names its
// figures for both, and the one that applies is asserted in each build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cmn
{

inline constexpr bool kIlp32 = sizeof(void*) == 4;

// The figure of the ABI this is compiled for.
template <typename T> constexpr T ByAbi(T ilp32, T lp64)
{
    return kIlp32 ? ilp32 : lp64;
}

// The ILP32 figures are those of the ARM EABI, which aligns 64-bit members to 8 as LP64 does;
// a 32-bit ABI that does not (i386) would need its own.
static_assert(sizeof(long) == sizeof(void*) && alignof(std::int64_t) == 8 && alignof(double) == 8);

} // namespace cmn
