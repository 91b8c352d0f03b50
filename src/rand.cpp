/*
 * Keeps the generator state in 16-bit words, joined into 64-bit integers for each step and split
 * again afterwards; a draw before any seeding starts from the constants below.
 */
#include "rand.h"

namespace {

constexpr uint64_t MASK48 = (1ULL << 48) - 1;
constexpr uint16_t X0 = 0x330E, X1 = 0xABCD, X2 = 0x1234;  // the state before any seeding
constexpr uint16_t A0 = 0xE66D, A1 = 0xDEEC, A2 = 0x0005;  // a = 0x5DEECE66D
constexpr uint16_t C = 0xB;

// Three 16-bit words each, low word first.
uint16_t x[3] = {X0, X1, X2};
uint16_t a[3] = {A0, A1, A2};
uint16_t c = C;

// Each word is widened before its shift, since a 32-bit int cannot be shifted by 32.
inline uint64_t join48(const uint16_t w[3]) {
    return uint64_t(w[0]) | (uint64_t(w[1]) << 16) | (uint64_t(w[2]) << 32);
}

}  // namespace

void quarvSrand48(int32_t seedval) {
    const uint32_t s = static_cast<uint32_t>(seedval);
    x[0] = X0;
    x[1] = static_cast<uint16_t>(s);
    x[2] = static_cast<uint16_t>(s >> 16);
    a[0] = A0;
    a[1] = A1;
    a[2] = A2;
    c = C;
}

int32_t quarvLrand48() {
    // The product may wrap at 2^64, which still leaves the low 48 bits exact.
    const uint64_t next = (join48(a) * join48(x) + c) & MASK48;
    x[0] = static_cast<uint16_t>(next);
    x[1] = static_cast<uint16_t>(next >> 16);
    x[2] = static_cast<uint16_t>(next >> 32);
    return static_cast<int32_t>(next >> 17);
}
