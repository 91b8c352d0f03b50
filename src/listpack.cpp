// Listpack encoding: see listpack.h for the layout and the trust rules.

#include "listpack.h"

#include <cstring>

#include "corehooks.h"
#include "util.h"
#include "zmalloc.h"

#define LP_HDR_SIZE 6
#define LP_HDR_NUMELE_UNKNOWN UINT16_MAX
#define LP_MAX_INT_ENCODING_LEN 9
#define LP_MAX_BACKLEN_SIZE 5
#define LP_MAX_TOTAL_BYTES UINT32_MAX
#define LP_ENCODING_INT 0
#define LP_ENCODING_STRING 1

#define LP_ENCODING_7BIT_UINT 0
#define LP_ENCODING_7BIT_UINT_MASK 0x80
#define LP_ENCODING_6BIT_STR 0x80
#define LP_ENCODING_6BIT_STR_MASK 0xC0
#define LP_ENCODING_13BIT_INT 0xC0
#define LP_ENCODING_13BIT_INT_MASK 0xE0
#define LP_ENCODING_12BIT_STR 0xE0
#define LP_ENCODING_12BIT_STR_MASK 0xF0
#define LP_ENCODING_32BIT_STR 0xF0
#define LP_ENCODING_16BIT_INT 0xF1
#define LP_ENCODING_24BIT_INT 0xF2
#define LP_ENCODING_32BIT_INT 0xF3
#define LP_ENCODING_64BIT_INT 0xF4
#define LP_EOF 0xFF

#define LP_ENCODING_IS_7BIT_UINT(b) (((b) & LP_ENCODING_7BIT_UINT_MASK) == LP_ENCODING_7BIT_UINT)
#define LP_ENCODING_IS_6BIT_STR(b) (((b) & LP_ENCODING_6BIT_STR_MASK) == LP_ENCODING_6BIT_STR)
#define LP_ENCODING_IS_13BIT_INT(b) (((b) & LP_ENCODING_13BIT_INT_MASK) == LP_ENCODING_13BIT_INT)
#define LP_ENCODING_IS_12BIT_STR(b) (((b) & LP_ENCODING_12BIT_STR_MASK) == LP_ENCODING_12BIT_STR)

// Returned by lpGet for an encoding byte that validation never lets through.
#define LP_INVALID_ENCODING_VALUE 12345678900000000ULL

// Fault texts of the walking assertions name the macro arguments, so callers pass the
// variables `lp`, `p` and `replaced_len` by those names.
#define ASSERT_INTEGRITY(lp, p) serverAssert((p) >= (lp)+LP_HDR_SIZE && (p) < (lp)+lpGetTotalBytes((lp)))
#define ASSERT_INTEGRITY_LEN(lp, p, len) \
    serverAssert((p) >= (lp)+LP_HDR_SIZE && (p)+(len) < (lp)+lpGetTotalBytes((lp)))

static inline uint32_t lpGetTotalBytes(const unsigned char *lp) {
    return (uint32_t)lp[0] | ((uint32_t)lp[1] << 8) | ((uint32_t)lp[2] << 16) | ((uint32_t)lp[3] << 24);
}

static inline uint32_t lpGetNumElements(const unsigned char *lp) { return (uint32_t)lp[4] | ((uint32_t)lp[5] << 8); }

static inline void lpSetTotalBytes(unsigned char *lp, uint32_t v) {
    lp[0] = v & 0xff;
    lp[1] = (v >> 8) & 0xff;
    lp[2] = (v >> 16) & 0xff;
    lp[3] = (v >> 24) & 0xff;
}

static inline void lpSetNumElements(unsigned char *lp, uint32_t v) {
    lp[4] = v & 0xff;
    lp[5] = (v >> 8) & 0xff;
}

unsigned char *lpNew(size_t capacity) {
    unsigned char *lp = (unsigned char *)zmalloc(capacity > LP_HDR_SIZE + 1 ? capacity : LP_HDR_SIZE + 1);
    lpSetTotalBytes(lp, LP_HDR_SIZE + 1);
    lpSetNumElements(lp, 0);
    lp[LP_HDR_SIZE] = LP_EOF;
    return lp;
}

void lpFree(unsigned char *lp) { zfree(lp); }

unsigned char *lpShrinkToFit(unsigned char *lp) {
    size_t size = lpGetTotalBytes(lp);
    if (size < zmalloc_size(lp)) return (unsigned char *)zrealloc(lp, size);
    return lp;
}

int lpStringToInt64(const char *s, unsigned long slen, int64_t *value) {
    const char *p = s;
    unsigned long plen = 0;
    int negative = 0;
    uint64_t v;

    if (slen == 0) return 0;
    if (slen == 1 && p[0] == '0') {
        if (value != nullptr) *value = 0;
        return 1;
    }
    if (p[0] == '-') {
        negative = 1;
        p++;
        plen++;
        if (plen == slen) return 0;
    }
    if (p[0] >= '1' && p[0] <= '9') {
        v = p[0] - '0';
        p++;
        plen++;
    } else {
        return 0;
    }
    while (plen < slen && p[0] >= '0' && p[0] <= '9') {
        if (v > UINT64_MAX / 10) return 0;
        v *= 10;
        if (v > UINT64_MAX - (uint64_t)(p[0] - '0')) return 0;
        v += p[0] - '0';
        p++;
        plen++;
    }
    if (plen < slen) return 0;

    if (negative) {
        if (v > (uint64_t)INT64_MAX + 1) return 0;
        if (value != nullptr) *value = (int64_t)(0 - v); // modular: 2^63 becomes INT64_MIN
    } else {
        if (v > (uint64_t)INT64_MAX) return 0;
        if (value != nullptr) *value = (int64_t)v;
    }
    return 1;
}

// Picks the element's encoding. An integer is encoded whole into `intenc`; a string is only
// sized, and written in place later by lpEncodeString. *enclen is the encoded size E.
static int lpEncodeGetType(unsigned char *ele, uint32_t size, unsigned char *intenc, uint64_t *enclen) {
    int64_t v;
    if (lpStringToInt64((const char *)ele, size, &v)) {
        if (v >= 0 && v <= 127) {
            intenc[0] = (unsigned char)v;
            *enclen = 1;
        } else if (v >= -4096 && v <= 4095) {
            if (v < 0) v = ((int64_t)1 << 13) + v;
            intenc[0] = (unsigned char)((v >> 8) | LP_ENCODING_13BIT_INT);
            intenc[1] = (unsigned char)(v & 0xff);
            *enclen = 2;
        } else if (v >= -32768 && v <= 32767) {
            if (v < 0) v = ((int64_t)1 << 16) + v;
            intenc[0] = LP_ENCODING_16BIT_INT;
            intenc[1] = (unsigned char)(v & 0xff);
            intenc[2] = (unsigned char)(v >> 8);
            *enclen = 3;
        } else if (v >= -8388608 && v <= 8388607) {
            if (v < 0) v = ((int64_t)1 << 24) + v;
            intenc[0] = LP_ENCODING_24BIT_INT;
            intenc[1] = (unsigned char)(v & 0xff);
            intenc[2] = (unsigned char)((v >> 8) & 0xff);
            intenc[3] = (unsigned char)(v >> 16);
            *enclen = 4;
        } else if (v >= -2147483648LL && v <= 2147483647LL) {
            if (v < 0) v = ((int64_t)1 << 32) + v;
            intenc[0] = LP_ENCODING_32BIT_INT;
            intenc[1] = (unsigned char)(v & 0xff);
            intenc[2] = (unsigned char)((v >> 8) & 0xff);
            intenc[3] = (unsigned char)((v >> 16) & 0xff);
            intenc[4] = (unsigned char)(v >> 24);
            *enclen = 5;
        } else {
            uint64_t uv = (uint64_t)v;
            intenc[0] = LP_ENCODING_64BIT_INT;
            for (int i = 0; i < 8; i++) intenc[1 + i] = (unsigned char)((uv >> (8 * i)) & 0xff);
            *enclen = 9;
        }
        return LP_ENCODING_INT;
    }
    if (size < 64)
        *enclen = 1 + (uint64_t)size;
    else if (size < 4096)
        *enclen = 2 + (uint64_t)size;
    else
        *enclen = 5 + (uint64_t)size;
    return LP_ENCODING_STRING;
}

// Writes the back-length of an element of encoded size `l` into `buf` (null: only sizes it).
// The most significant 7-bit group comes first; every byte after the first has its top bit
// set, so a reader going backwards knows when to stop. The size steps at 16383, not 16384:
// kept because stored listpacks use exactly these sizes.
static unsigned long lpEncodeBacklen(unsigned char *buf, uint64_t l) {
    if (l <= 127) {
        if (buf) buf[0] = (unsigned char)l;
        return 1;
    } else if (l < 16383) {
        if (buf) {
            buf[0] = (unsigned char)(l >> 7);
            buf[1] = (unsigned char)((l & 127) | 128);
        }
        return 2;
    } else if (l < 2097151) {
        if (buf) {
            buf[0] = (unsigned char)(l >> 14);
            buf[1] = (unsigned char)(((l >> 7) & 127) | 128);
            buf[2] = (unsigned char)((l & 127) | 128);
        }
        return 3;
    } else if (l < 268435455) {
        if (buf) {
            buf[0] = (unsigned char)(l >> 21);
            buf[1] = (unsigned char)(((l >> 14) & 127) | 128);
            buf[2] = (unsigned char)(((l >> 7) & 127) | 128);
            buf[3] = (unsigned char)((l & 127) | 128);
        }
        return 4;
    } else {
        if (buf) {
            buf[0] = (unsigned char)(l >> 28);
            buf[1] = (unsigned char)(((l >> 21) & 127) | 128);
            buf[2] = (unsigned char)(((l >> 14) & 127) | 128);
            buf[3] = (unsigned char)(((l >> 7) & 127) | 128);
            buf[4] = (unsigned char)((l & 127) | 128);
        }
        return 5;
    }
}

// Reads a back-length backwards from its last byte `p`, which must have at least
// LP_MAX_BACKLEN_SIZE - 1 readable bytes before it or end its run before running out.
// Returns UINT64_MAX when a fifth byte still asks to go on. *nbytes gets the bytes read.
static uint64_t lpDecodeBacklen(const unsigned char *p, unsigned long *nbytes) {
    uint64_t val = 0;
    uint64_t shift = 0;
    unsigned long n = 0;
    do {
        val |= (uint64_t)(p[0] & 127) << shift;
        n++;
        if (!(p[0] & 128)) break;
        shift += 7;
        p--;
        if (n == LP_MAX_BACKLEN_SIZE) return UINT64_MAX;
    } while (1);
    if (nbytes) *nbytes = n;
    return val;
}

static void lpEncodeString(unsigned char *buf, unsigned char *s, uint32_t len) {
    if (len < 64) {
        buf[0] = (unsigned char)(len | LP_ENCODING_6BIT_STR);
        memcpy(buf + 1, s, len);
    } else if (len < 4096) {
        buf[0] = (unsigned char)((len >> 8) | LP_ENCODING_12BIT_STR);
        buf[1] = (unsigned char)(len & 0xff);
        memcpy(buf + 2, s, len);
    } else {
        buf[0] = LP_ENCODING_32BIT_STR;
        buf[1] = (unsigned char)(len & 0xff);
        buf[2] = (unsigned char)((len >> 8) & 0xff);
        buf[3] = (unsigned char)((len >> 16) & 0xff);
        buf[4] = (unsigned char)((len >> 24) & 0xff);
        memcpy(buf + 5, s, len);
    }
}

static inline uint32_t lpStr32Len(const unsigned char *p) {
    return (uint32_t)p[1] | ((uint32_t)p[2] << 8) | ((uint32_t)p[3] << 16) | ((uint32_t)p[4] << 24);
}

// E of the element at `p`, read from its first bytes without any bounds check: 1 for the
// end byte, 0 for an invalid encoding byte.
static uint64_t lpCurrentEncodedSizeUnsafe(const unsigned char *p) {
    if (LP_ENCODING_IS_7BIT_UINT(p[0])) return 1;
    if (LP_ENCODING_IS_6BIT_STR(p[0])) return 1 + (p[0] & 0x3f);
    if (LP_ENCODING_IS_13BIT_INT(p[0])) return 2;
    if (LP_ENCODING_IS_12BIT_STR(p[0])) return 2 + (((uint64_t)(p[0] & 0x0f) << 8) | p[1]);
    switch (p[0]) {
    case LP_ENCODING_16BIT_INT: return 3;
    case LP_ENCODING_24BIT_INT: return 4;
    case LP_ENCODING_32BIT_INT: return 5;
    case LP_ENCODING_64BIT_INT: return 9;
    case LP_ENCODING_32BIT_STR: return 5 + (uint64_t)lpStr32Len(p);
    case LP_EOF: return 1;
    default: return 0;
    }
}

// How many leading bytes must be readable before lpCurrentEncodedSizeUnsafe may look at
// `b`'s element; 0 for an invalid encoding byte.
static unsigned long lpCurrentEncodedSizeBytes(unsigned char b) {
    if (LP_ENCODING_IS_7BIT_UINT(b) || LP_ENCODING_IS_6BIT_STR(b) || LP_ENCODING_IS_13BIT_INT(b)) return 1;
    if (LP_ENCODING_IS_12BIT_STR(b)) return 2;
    switch (b) {
    case LP_ENCODING_16BIT_INT:
    case LP_ENCODING_24BIT_INT:
    case LP_ENCODING_32BIT_INT:
    case LP_ENCODING_64BIT_INT:
    case LP_EOF: return 1;
    case LP_ENCODING_32BIT_STR: return 5;
    default: return 0;
    }
}

// Position just after the element at `p` (after the end byte itself when `p` is it).
static unsigned char *lpSkip(unsigned char *p) {
    uint64_t entrylen = lpCurrentEncodedSizeUnsafe(p);
    if (p[0] != LP_EOF) entrylen += lpEncodeBacklen(nullptr, entrylen);
    return p + entrylen;
}

int lpValidateNext(unsigned char *lp, unsigned char **pp, size_t lpbytes) {
    unsigned char *p = *pp;
    if (p == nullptr) return 0;

    // Offsets rather than pointers: a corrupt length must not form a pointer past the blob.
    uintptr_t base = (uintptr_t)lp;
    uintptr_t pos = (uintptr_t)p;
    if (pos < base + LP_HDR_SIZE || lpbytes == 0 || pos > base + lpbytes - 1) return 0;
    size_t off = pos - base;

    if (p[0] == LP_EOF) {
        *pp = nullptr;
        return 1;
    }

    unsigned long lenbytes = lpCurrentEncodedSizeBytes(p[0]);
    if (lenbytes == 0) return 0;
    // The bytes that give E, then the whole element with its back-length, must lie before
    // the last byte of the blob, which is the end byte.
    if (off + lenbytes > lpbytes - 1) return 0;
    uint64_t encodedlen = lpCurrentEncodedSizeUnsafe(p);
    unsigned long backlen_size = lpEncodeBacklen(nullptr, encodedlen);
    uint64_t entrylen = encodedlen + backlen_size;
    if ((uint64_t)off + entrylen > (uint64_t)lpbytes - 1) return 0;

    // The back-length must be exactly the form that E gives: its size is fixed by E, and
    // lpPrev relies on reading the same value back.
    unsigned long nbytes = 0;
    uint64_t backlen = lpDecodeBacklen(p + entrylen - 1, &nbytes);
    if (backlen != encodedlen || nbytes != backlen_size) return 0;

    *pp = p + entrylen;
    return 1;
}

static inline void lpAssertValidEntry(unsigned char *lp, size_t lpbytes, unsigned char *p) {
    serverAssert(lpValidateNext(lp, &p, lpbytes));
}

unsigned char *lpValidateFirst(unsigned char *lp) {
    unsigned char *p = lp + LP_HDR_SIZE;
    if (p[0] == LP_EOF) return nullptr;
    return p;
}

unsigned char *lpFirst(unsigned char *lp) {
    unsigned char *p = lp + LP_HDR_SIZE;
    if (p[0] == LP_EOF) return nullptr;
    lpAssertValidEntry(lp, lpGetTotalBytes(lp), p);
    return p;
}

unsigned char *lpNext(unsigned char *lp, unsigned char *p) {
    serverAssert(p);
    p = lpSkip(p);
    if (p[0] == LP_EOF) return nullptr;
    lpAssertValidEntry(lp, lpGetTotalBytes(lp), p);
    return p;
}

unsigned char *lpPrev(unsigned char *lp, unsigned char *p) {
    serverAssert(p);
    size_t off = (size_t)(p - lp);
    if (off == LP_HDR_SIZE) return nullptr;
    // The back-length ends just before `p`; its at most 5 bytes stay inside the blob since
    // `p` is past the 6-byte header.
    unsigned long nbytes = 0;
    uint64_t prevlen = lpDecodeBacklen(p - 1, &nbytes);
    uint64_t step = prevlen + lpEncodeBacklen(nullptr, prevlen);
    serverAssert(prevlen != UINT64_MAX && step <= off - LP_HDR_SIZE);
    p -= step;
    lpAssertValidEntry(lp, lpGetTotalBytes(lp), p);
    return p;
}

unsigned char *lpLast(unsigned char *lp) {
    unsigned char *p = lp + lpGetTotalBytes(lp) - 1;
    return lpPrev(lp, p);
}

uint32_t lpLength(unsigned char *lp) {
    uint32_t numele = lpGetNumElements(lp);
    if (numele != LP_HDR_NUMELE_UNKNOWN) return numele;

    uint32_t count = 0;
    unsigned char *p = lpFirst(lp);
    while (p) {
        count++;
        p = lpNext(lp, p);
    }
    if (count < LP_HDR_NUMELE_UNKNOWN) lpSetNumElements(lp, count);
    return count;
}

size_t lpBytes(unsigned char *lp) { return lpGetTotalBytes(lp); }

unsigned char *lpGet(unsigned char *p, int64_t *count, unsigned char *intbuf) {
    int64_t val;
    uint64_t uval, negstart, negmax;

    serverAssert(p);
    if (LP_ENCODING_IS_7BIT_UINT(p[0])) {
        negstart = UINT64_MAX; // 7-bit values are never negative
        negmax = 127;
        uval = p[0] & 0x7f;
    } else if (LP_ENCODING_IS_6BIT_STR(p[0])) {
        *count = p[0] & 0x3f;
        return p + 1;
    } else if (LP_ENCODING_IS_13BIT_INT(p[0])) {
        uval = ((uint64_t)(p[0] & 0x1f) << 8) | p[1];
        negstart = (uint64_t)1 << 12;
        negmax = 8191;
    } else if (p[0] == LP_ENCODING_16BIT_INT) {
        uval = (uint64_t)p[1] | ((uint64_t)p[2] << 8);
        negstart = (uint64_t)1 << 15;
        negmax = UINT16_MAX;
    } else if (p[0] == LP_ENCODING_24BIT_INT) {
        uval = (uint64_t)p[1] | ((uint64_t)p[2] << 8) | ((uint64_t)p[3] << 16);
        negstart = (uint64_t)1 << 23;
        negmax = UINT32_MAX >> 8;
    } else if (p[0] == LP_ENCODING_32BIT_INT) {
        uval = (uint64_t)p[1] | ((uint64_t)p[2] << 8) | ((uint64_t)p[3] << 16) | ((uint64_t)p[4] << 24);
        negstart = (uint64_t)1 << 31;
        negmax = UINT32_MAX;
    } else if (p[0] == LP_ENCODING_64BIT_INT) {
        uval = 0;
        for (int i = 0; i < 8; i++) uval |= (uint64_t)p[1 + i] << (8 * i);
        negstart = (uint64_t)1 << 63;
        negmax = UINT64_MAX;
    } else if (LP_ENCODING_IS_12BIT_STR(p[0])) {
        *count = ((int64_t)(p[0] & 0x0f) << 8) | p[1];
        return p + 2;
    } else if (p[0] == LP_ENCODING_32BIT_STR) {
        *count = lpStr32Len(p);
        return p + 5;
    } else {
        uval = LP_INVALID_ENCODING_VALUE + p[0];
        negstart = UINT64_MAX;
        negmax = 0;
    }

    // Two's complement of the form's width.
    if (uval >= negstart) {
        uval = negmax - uval;
        val = (int64_t)uval;
        val = -val - 1;
    } else {
        val = (int64_t)uval;
    }

    if (intbuf) {
        *count = ll2string((char *)intbuf, LP_INTBUF_SIZE, (long long)val);
        return intbuf;
    }
    *count = val;
    return nullptr;
}

unsigned char *lpInsert(unsigned char *lp, unsigned char *ele, uint32_t size, unsigned char *p, int where,
                        unsigned char **newp) {
    unsigned char intenc[LP_MAX_INT_ENCODING_LEN];
    unsigned char backlen[LP_MAX_BACKLEN_SIZE];
    uint64_t enclen = 0;

    if (ele == nullptr) where = LP_REPLACE;
    if (where == LP_AFTER) {
        p = lpSkip(p);
        where = LP_BEFORE;
        ASSERT_INTEGRITY(lp, p);
    }

    size_t poff = (size_t)(p - lp);
    int enctype = -1;
    if (ele) enctype = lpEncodeGetType(ele, size, intenc, &enclen);
    unsigned long backlen_size = ele ? lpEncodeBacklen(backlen, enclen) : 0;
    uint64_t old_listpack_bytes = lpGetTotalBytes(lp);
    uint64_t replaced_len = 0;
    if (where == LP_REPLACE) {
        replaced_len = lpCurrentEncodedSizeUnsafe(p);
        replaced_len += lpEncodeBacklen(nullptr, replaced_len);
        ASSERT_INTEGRITY_LEN(lp, p, replaced_len);
    }

    uint64_t new_listpack_bytes = old_listpack_bytes + enclen + backlen_size - replaced_len;
    if (new_listpack_bytes > LP_MAX_TOTAL_BYTES) return nullptr;

    unsigned char *dst = lp + poff;
    if (new_listpack_bytes > old_listpack_bytes && new_listpack_bytes > zmalloc_size(lp)) {
        lp = (unsigned char *)zrealloc(lp, new_listpack_bytes);
        dst = lp + poff;
    }

    // Open or close the gap; the tail includes the end byte.
    if (where == LP_BEFORE) {
        memmove(dst + enclen + backlen_size, dst, old_listpack_bytes - poff);
    } else {
        memmove(dst + enclen + backlen_size, dst + replaced_len, old_listpack_bytes - poff - replaced_len);
    }

    if (new_listpack_bytes < old_listpack_bytes) {
        lp = (unsigned char *)zrealloc(lp, new_listpack_bytes);
        dst = lp + poff;
    }

    if (newp) {
        *newp = dst;
        if (!ele && dst[0] == LP_EOF) *newp = nullptr;
    }
    if (ele) {
        if (enctype == LP_ENCODING_INT)
            memcpy(dst, intenc, enclen);
        else
            lpEncodeString(dst, ele, size);
        dst += enclen;
        memcpy(dst, backlen, backlen_size);
    }

    if (where != LP_REPLACE || ele == nullptr) {
        uint32_t num_elements = lpGetNumElements(lp);
        if (num_elements != LP_HDR_NUMELE_UNKNOWN) lpSetNumElements(lp, ele ? num_elements + 1 : num_elements - 1);
    }
    lpSetTotalBytes(lp, (uint32_t)new_listpack_bytes);
    return lp;
}

unsigned char *lpAppend(unsigned char *lp, unsigned char *ele, uint32_t size) {
    unsigned char *eofptr = lp + lpGetTotalBytes(lp) - 1;
    return lpInsert(lp, ele, size, eofptr, LP_BEFORE, nullptr);
}

unsigned char *lpDelete(unsigned char *lp, unsigned char *p, unsigned char **newp) {
    return lpInsert(lp, nullptr, 0, p, LP_REPLACE, newp);
}

unsigned char *lpSeek(unsigned char *lp, long index) {
    int forward = 1;
    uint32_t numele = lpGetNumElements(lp);
    if (numele != LP_HDR_NUMELE_UNKNOWN) {
        if (index < 0) index = (long)numele + index;
        if (index < 0) return nullptr;
        if (index >= (long)numele) return nullptr;
        // Walk from the nearer end.
        if (index > (long)numele / 2) {
            forward = 0;
            index -= numele;
        }
    } else if (index < 0) {
        forward = 0;
    }

    unsigned char *ele;
    if (forward) {
        ele = lpFirst(lp);
        while (index > 0 && ele) {
            ele = lpNext(lp, ele);
            index--;
        }
    } else {
        ele = lpLast(lp);
        while (index < -1 && ele) {
            ele = lpPrev(lp, ele);
            index++;
        }
    }
    return ele;
}

int lpValidateIntegrity(unsigned char *lp, size_t size, int deep, lpValidateEntryCB entry_cb, void *cb_userdata) {
    if (size < LP_HDR_SIZE + 1) return 0;
    size_t bytes = lpGetTotalBytes(lp);
    if (bytes != size) return 0;
    if (lp[size - 1] != LP_EOF) return 0;
    if (!deep) return 1;

    uint32_t count = 0;
    uint32_t numele = lpGetNumElements(lp);
    unsigned char *p = lp + LP_HDR_SIZE;
    while (p && p[0] != LP_EOF) {
        unsigned char *prev = p;
        if (!lpValidateNext(lp, &p, bytes)) return 0;
        if (entry_cb && !entry_cb(prev, cb_userdata)) return 0;
        count++;
    }
    // The walk must stop at the real end byte: a stray 0xFF where an element should start
    // would leave bytes that a backward walk from the end reads as elements.
    if (p != lp + size - 1) return 0;
    if (numele != LP_HDR_NUMELE_UNKNOWN && numele != count) return 0;
    return 1;
}
