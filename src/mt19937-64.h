#pragma once
// MT19937-64, the 64-bit Mersenne Twister of Matsumoto and Nishimura, unchanged: the
// generator behind random picks in hash tables. Not for anything secret.
//
// Thread safety: one process-wide state with no lock. Threads that draw at once race on it
// (which costs only randomness quality, never memory safety of the caller's data); seed it
// before other threads start. A generator used before seeding seeds itself with 5489.

#include <cstdint>

void init_genrand64(unsigned long long seed);
void init_by_array64(unsigned long long init_key[], unsigned long long key_length);

unsigned long long genrand64_int64();  // [0, 2^64-1]
long long genrand64_int63();           // [0, 2^63-1]
double genrand64_real1();              // [0, 1]
double genrand64_real2();              // [0, 1)
double genrand64_real3();              // (0, 1)
