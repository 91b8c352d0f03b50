#pragma once
// Byte-order helpers. The compact encodings store their multi-byte fields little-endian;
// the *ifbe forms convert between that and host order, and are no-ops on a little-endian
// host, where they cost nothing.
//
// Thread safety: pure functions; the mem* forms touch only the bytes they are given.

#include <cstdint>
#include <cstring>

// Reverse 2, 4 or 8 bytes in place; `p` needs no alignment.
inline void memrev16(void *p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    v = __builtin_bswap16(v);
    memcpy(p, &v, sizeof(v));
}

inline void memrev32(void *p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    v = __builtin_bswap32(v);
    memcpy(p, &v, sizeof(v));
}

inline void memrev64(void *p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    v = __builtin_bswap64(v);
    memcpy(p, &v, sizeof(v));
}

inline uint16_t intrev16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t intrev32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t intrev64(uint64_t v) { return __builtin_bswap64(v); }

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define memrev16ifbe(p) ((void)(0))
#define memrev32ifbe(p) ((void)(0))
#define memrev64ifbe(p) ((void)(0))
#define intrev16ifbe(v) (v)
#define intrev32ifbe(v) (v)
#define intrev64ifbe(v) (v)
#else
#define memrev16ifbe(p) memrev16(p)
#define memrev32ifbe(p) memrev32(p)
#define memrev64ifbe(p) memrev64(p)
#define intrev16ifbe(v) intrev16(v)
#define intrev32ifbe(v) intrev32(v)
#define intrev64ifbe(v) intrev64(v)
#endif
