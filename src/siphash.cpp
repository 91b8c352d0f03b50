/*
 * Computes a keyed 64-bit hash in one template whose flag decides at compile time whether input
 * letters are folded. The key seeds four state words, whole 8-byte blocks and then a final padded
 * block are mixed in, and the state is collapsed by XOR.
 */
#include "siphash.h"


namespace {

inline uint8_t siptlw(uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// b must be 1 to 63: a shift by 64 would be undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

template <bool Fold>
inline uint64_t load64le(const uint8_t *p) {
    uint64_t v = 0;
    // Runs from the last byte down, so p[0] ends up in the lowest byte.
    for (int i = 7; i >= 0; i--) v = (v << 8) | (Fold ? siptlw(p[i]) : p[i]);
    return v;
}

struct sipState {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

constexpr int cROUNDS = 1;
constexpr int dROUNDS = 2;

template <bool Fold>
uint64_t siphashGeneric(const uint8_t *in, size_t inlen, const uint8_t *k) {
    // The key is never folded, so both variants agree on input without capitals.
    const uint64_t k0 = load64le<false>(k);
    const uint64_t k1 = load64le<false>(k + 8);
    sipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
               0x7465646279746573ULL ^ k1};

    const uint8_t *end = in + (inlen - inlen % 8);
    for (; in != end; in += 8) {
        uint64_t m = load64le<Fold>(in);
        s.v3 ^= m;
        for (int i = 0; i < cROUNDS; i++) s.round();
        s.v0 ^= m;
    }

    // The last block: the 0 to 7 remaining bytes, and the length's low byte on top.
    uint64_t b = static_cast<uint64_t>(inlen) << 56;
    // For inlen 11, bytes 8 to 10 fill bits 0 to 23 and the top byte is 11.
    for (int i = static_cast<int>(inlen % 8) - 1; i >= 0; i--)
        b |= static_cast<uint64_t>(Fold ? siptlw(in[i]) : in[i]) << (8 * i);
    s.v3 ^= b;
    for (int i = 0; i < cROUNDS; i++) s.round();
    s.v0 ^= b;

    s.v2 ^= 0xff;
    for (int i = 0; i < dROUNDS; i++) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash(const uint8_t *in, const size_t inlen, const uint8_t *k) {
    return siphashGeneric<false>(in, inlen, k);
}

uint64_t siphash_nocase(const uint8_t *in, const size_t inlen, const uint8_t *k) {
    return siphashGeneric<true>(in, inlen, k);
}
