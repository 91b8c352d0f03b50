#pragma once
// The 48-bit linear congruential generator of the POSIX lrand48 family, kept inside the
// program so that the sequence the script engine sees depends on its seed alone, never on
// the C library or on other users of lrand48.
//
// Thread safety: one process-wide state with no lock; only the thread that runs scripts
// uses it.

#include <cstdint>

// x = seed << 16 | 0x330E; also restores the standard multiplier and addend.
void quarvSrand48(int32_t seedval);
// Advances x = (a * x + c) mod 2^48 and returns its top 31 bits, 0 to 2147483647.
int32_t quarvLrand48();
