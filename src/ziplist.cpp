/*
 * Keeps a list of strings and integers in one heap block: a 10-byte header (total bytes, offset of
 * the last entry, 16-bit count), the entries back to back, and an end byte. An entry holds the
 * length of the entry before it, an encoding header and a payload, so the list can be walked both
 * ways without pointers. Inserting, deleting and merging reallocate the block, so callers must go
 * on with the returned pointer and drop old entry pointers. A changed entry length must reach the
 * entry after it, which may grow in turn; the cascade update carries that along the list. Walks
 * decode entries within the block's bounds and assert on malformed ones, while the integrity check
 * reports them by its return value.
 */
#include "ziplist.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corehooks.h"
#include "endianconv.h"
#include "util.h"
#include "zmalloc.h"

// An entry starts with its prevlen field, whose first byte is at most 254, so 255 at an entry's
// start can only mean the end of the list. That is why a previous length of 254 already needs the
// five-byte form.
#define ZIP_END 255
#define ZIP_BIG_PREVLEN 254

// The top two bits of the encoding byte pick the class: 00, 01 and 10 are strings with 6-, 14- and
// 32-bit lengths, and 11 is an integer.
#define ZIP_STR_MASK 0xc0
#define ZIP_STR_06B (0 << 6)
#define ZIP_STR_14B (1 << 6)
#define ZIP_STR_32B (2 << 6)
#define ZIP_INT_16B (0xc0 | 0 << 4)
#define ZIP_INT_32B (0xc0 | 1 << 4)
#define ZIP_INT_64B (0xc0 | 2 << 4)
#define ZIP_INT_24B (0xc0 | 3 << 4)
#define ZIP_INT_8B 0xfe
// Immediates carry the value in the low four bits plus one: 0xf1 is 0 and 0xfd is 12. The range
// cannot widen, as 0xf0 is the 24-bit integer and 0xfe the 8-bit one.
#define ZIP_INT_IMM_MASK 0x0f
#define ZIP_INT_IMM_MIN 0xf1
#define ZIP_INT_IMM_MAX 0xfd

#define INT24_MAX 0x7fffff
#define INT24_MIN (-INT24_MAX - 1)

#define ZIP_IS_STR(enc) (((enc) & ZIP_STR_MASK) < ZIP_STR_MASK)

// Four bytes of total size, four of tail offset and two of count.
#define ZIPLIST_HEADER_SIZE 10
#define ZIPLIST_END_SIZE 1

// Largest blob a caller may grow a ziplist-encoded value to from outside input.
#define SIZE_SAFETY_LIMIT (1ul << 30)

namespace {

// Header fields are read and written through memcpy: fuzzed and loaded blobs need not be
// aligned.
inline uint32_t zlBytes(const unsigned char *zl) {
    uint32_t v;
    memcpy(&v, zl, 4);
    return intrev32ifbe(v);
}
inline uint32_t zlTailOffset(const unsigned char *zl) {
    // Counted from the start of the blob to the start of the last entry. In an empty list it is
    // 10, where the end byte sits.
    uint32_t v;
    memcpy(&v, zl + 4, 4);
    return intrev32ifbe(v);
}
inline uint16_t zlLength(const unsigned char *zl) {
    uint16_t v;
    memcpy(&v, zl + 8, 2);
    return intrev16ifbe(v);
}
inline void zlSetBytes(unsigned char *zl, uint32_t v) {
    v = intrev32ifbe(v);
    memcpy(zl, &v, 4);
}
inline void zlSetTailOffset(unsigned char *zl, uint32_t v) {
    v = intrev32ifbe(v);
    memcpy(zl + 4, &v, 4);
}
inline void zlSetLength(unsigned char *zl, uint16_t v) {
    v = intrev16ifbe(v);
    memcpy(zl + 8, &v, 2);
}
inline unsigned char *zlEntryHead(unsigned char *zl) { return zl + ZIPLIST_HEADER_SIZE; }
// On an empty list this points at the end byte, so callers test for ZIP_END before decoding.
inline unsigned char *zlEntryTail(unsigned char *zl) { return zl + zlTailOffset(zl); }
inline unsigned char *zlEntryEnd(unsigned char *zl) { return zl + zlBytes(zl) - ZIPLIST_END_SIZE; }

// The header count saturates: once it reads 65535 only a walk knows the true count.
inline void zlIncrLength(unsigned char *zl, int incr) {
    // Adding one to 65534 stores 65535, and from then on neither inserts nor deletes touch the
    // field. incr is negative for deletes.
    uint16_t len = zlLength(zl);
    if (len < UINT16_MAX) zlSetLength(zl, (uint16_t)(len + incr));
}

// Rejects bytes such as 0xc1 and the end byte 0xff. It has to run before zipIntSize, which panics
// on them.
bool zipEncodingValid(unsigned char b) {
    if (b < ZIP_STR_MASK) return true;
    switch (b) {
        case ZIP_INT_16B:
        case ZIP_INT_32B:
        case ZIP_INT_64B:
        case ZIP_INT_24B:
        case ZIP_INT_8B:
            return true;
        default:
            return b >= ZIP_INT_IMM_MIN && b <= ZIP_INT_IMM_MAX;
    }
}

// Bytes of the encoding header that starts with byte b (which must be valid).
unsigned int zipEncodingLenSize(unsigned char b) {
    if (b >= ZIP_STR_MASK) return 1;
    switch (b & ZIP_STR_MASK) {
        case ZIP_STR_06B: return 1;
        case ZIP_STR_14B: return 2;
        default: return 5;
    }
}

// Payload bytes that follow the encoding byte. Immediates have none, so such an entry is just its
// prevlen field and one byte.
unsigned int zipIntSize(unsigned char encoding) {
    switch (encoding) {
        case ZIP_INT_8B: return 1;
        case ZIP_INT_16B: return 2;
        case ZIP_INT_24B: return 3;
        case ZIP_INT_32B: return 4;
        case ZIP_INT_64B: return 8;
    }
    if (encoding >= ZIP_INT_IMM_MIN && encoding <= ZIP_INT_IMM_MAX) return 0;
    serverPanic("Invalid integer encoding 0x%02X", encoding);
}

// Writes the encoding header for a value (strings take their class from rawlen) and
// returns its size; with p null only the size is computed.
unsigned int zipStoreEntryEncoding(unsigned char *p, unsigned char encoding, unsigned int rawlen) {
    // String lengths are written high byte first: 300 (0x12c) becomes 0x41 0x2c. Callers start
    // with encoding 0, which counts as a string, and zipTryEncoding leaves it so when the text is
    // no integer.
    unsigned char len = 1, buf[5];
    if (ZIP_IS_STR(encoding)) {
        if (rawlen <= 0x3f) {
            if (!p) return len;
            buf[0] = ZIP_STR_06B | rawlen;
        } else if (rawlen <= 0x3fff) {
            len += 1;
            if (!p) return len;
            buf[0] = ZIP_STR_14B | ((rawlen >> 8) & 0x3f);
            buf[1] = rawlen & 0xff;
        } else {
            len += 4;
            if (!p) return len;
            buf[0] = ZIP_STR_32B;
            buf[1] = (rawlen >> 24) & 0xff;
            buf[2] = (rawlen >> 16) & 0xff;
            buf[3] = (rawlen >> 8) & 0xff;
            buf[4] = rawlen & 0xff;
        }
    } else {
        if (!p) return len;
        buf[0] = encoding;
    }
    memcpy(p, buf, len);
    return len;
}

// Decodes the prevlen field at p. Reads 1 or 5 bytes.
inline void zipDecodePrevLen(const unsigned char *p, unsigned int *prevlensize, unsigned int *prevlen) {
    if (p[0] < ZIP_BIG_PREVLEN) {
        *prevlensize = 1;
        *prevlen = p[0];
    } else {
        // The field's width does not prove a large value: a five-byte field may hold a small
        // length, because shrinking is sometimes skipped.
        uint32_t v;
        *prevlensize = 5;
        memcpy(&v, p + 1, 4);
        *prevlen = intrev32ifbe(v);
    }
}

inline unsigned int zipDecodePrevLenSize(const unsigned char *p) { return p[0] < ZIP_BIG_PREVLEN ? 1 : 5; }

// Decodes a valid encoding header at p into encoding, lensize and len.
void zipDecodeLength(const unsigned char *p, unsigned char *encoding, unsigned int *lensize, unsigned int *len) {
    unsigned char b = p[0];
    // The length bits are masked out of the stored encoding, so it compares equal to the ZIP_STR_
    // constants. Bytes 0x41 0x2c give 1 * 256 + 44 = 300. In the five-byte form the low six bits
    // of the first byte are ignored.
    if (b < ZIP_STR_MASK) {
        *encoding = b & ZIP_STR_MASK;
        if (*encoding == ZIP_STR_06B) {
            *lensize = 1;
            *len = b & 0x3f;
        } else if (*encoding == ZIP_STR_14B) {
            *lensize = 2;
            *len = ((unsigned int)(b & 0x3f) << 8) | p[1];
        } else {
            *lensize = 5;
            *len = ((uint32_t)p[1] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 8) | (uint32_t)p[4];
        }
    } else {
        *encoding = b;
        *lensize = 1;
        *len = zipIntSize(b);
    }
}

}  // namespace

// Writes the five-byte prevlen form even for small values (cascade update keeps fields
// it does not need to shrink).
static unsigned int zipStorePrevEntryLengthLarge(unsigned char *p, unsigned int len) {
    if (p != NULL) {
        uint32_t u32 = intrev32ifbe((uint32_t)len);
        p[0] = ZIP_BIG_PREVLEN;
        memcpy(p + 1, &u32, sizeof(u32));
    }
    return 1 + sizeof(uint32_t);
}

// With p null only the size is computed: 1 for 253, 5 for 254.
static unsigned int zipStorePrevEntryLength(unsigned char *p, unsigned int len) {
    if (p == NULL) return (len < ZIP_BIG_PREVLEN) ? 1 : sizeof(uint32_t) + 1;
    if (len < ZIP_BIG_PREVLEN) {
        p[0] = len;
        return 1;
    }
    return zipStorePrevEntryLengthLarge(p, len);
}

// Bytes the prevlen field at p must grow (+4) or shrink (-4) by to hold len.
static int zipPrevLenByteDiff(unsigned char *p, unsigned int len) {
    // A one-byte field that must hold 300 gives 5 - 1 = 4, and a five-byte field that must hold 20
    // gives -4.
    return (int)zipStorePrevEntryLength(NULL, len) - (int)zipDecodePrevLenSize(p);
}

// Canonical decimal text of 1 to 31 bytes becomes an integer in the narrowest form.
static int zipTryEncoding(const unsigned char *entry, unsigned int entrylen, long long *v, unsigned char *encoding) {
    long long value;
    // The text of a 64-bit integer has at most 20 characters, so longer input is turned away
    // before parsing. On failure neither output is written; callers rely on encoding staying 0.
    if (entrylen >= 32 || entrylen == 0) return 0;
    // Only canonical text converts, so "007" or "+7" stays a string and reads back byte for byte.
    // As examples of the narrowest form, 12 becomes 0xfd with no payload, 13 takes one byte and
    // 128 takes two.
    if (string2ll((const char *)entry, entrylen, &value)) {
        if (value >= 0 && value <= 12) {
            *encoding = ZIP_INT_IMM_MIN + value;
        } else if (value >= INT8_MIN && value <= INT8_MAX) {
            *encoding = ZIP_INT_8B;
        } else if (value >= INT16_MIN && value <= INT16_MAX) {
            *encoding = ZIP_INT_16B;
        } else if (value >= INT24_MIN && value <= INT24_MAX) {
            *encoding = ZIP_INT_24B;
        } else if (value >= INT32_MIN && value <= INT32_MAX) {
            *encoding = ZIP_INT_32B;
        } else {
            *encoding = ZIP_INT_64B;
        }
        *v = value;
        return 1;
    }
    return 0;
}

// Writes exactly zipIntSize(encoding) bytes. The value must fit the encoding, as the casts drop
// higher bits silently.
static void zipSaveInteger(unsigned char *p, int64_t value, unsigned char encoding) {
    if (encoding == ZIP_INT_8B) {
        ((signed char *)p)[0] = (signed char)value;
    } else if (encoding == ZIP_INT_16B) {
        uint16_t v = intrev16ifbe((uint16_t)value);
        memcpy(p, &v, 2);
    } else if (encoding == ZIP_INT_24B) {
        // There is no 24-bit type to copy, so the low three bytes go out one by one, lowest first.
        uint32_t v = (uint32_t)value;
        p[0] = v & 0xff;
        p[1] = (v >> 8) & 0xff;
        p[2] = (v >> 16) & 0xff;
    } else if (encoding == ZIP_INT_32B) {
        uint32_t v = intrev32ifbe((uint32_t)value);
        memcpy(p, &v, 4);
    } else if (encoding == ZIP_INT_64B) {
        uint64_t v = intrev64ifbe((uint64_t)value);
        memcpy(p, &v, 8);
    } else if (encoding >= ZIP_INT_IMM_MIN && encoding <= ZIP_INT_IMM_MAX) {
        // The value lives in the encoding byte itself.
    } else {
        serverPanic("Invalid integer encoding 0x%02X", encoding);
    }
}

int64_t zipLoadInteger(unsigned char *p, unsigned char encoding) {
    if (encoding == ZIP_INT_8B) return ((signed char *)p)[0];
    if (encoding == ZIP_INT_16B) {
        uint16_t v;
        memcpy(&v, p, 2);
        return (int16_t)intrev16ifbe(v);
    }
    if (encoding == ZIP_INT_24B) {
        // The three bytes go into the top of the word, so that the signed shift back by 8 spreads
        // the sign bit: ff ff ff becomes 0xffffff00 and then -1.
        uint32_t v = ((uint32_t)p[0] << 8) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 24);
        return ((int32_t)v) >> 8;
    }
    if (encoding == ZIP_INT_32B) {
        uint32_t v;
        memcpy(&v, p, 4);
        return (int32_t)intrev32ifbe(v);
    }
    if (encoding == ZIP_INT_64B) {
        uint64_t v;
        memcpy(&v, p, 8);
        return (int64_t)intrev64ifbe(v);
    }
    // Undoes the plus one of the immediate form: 0xf1 gives 1 - 1 = 0.
    if (encoding >= ZIP_INT_IMM_MIN && encoding <= ZIP_INT_IMM_MAX) return (encoding & ZIP_INT_IMM_MASK) - 1;
    serverPanic("Invalid integer encoding 0x%02X", encoding);
}

// Decodes without bounds tests, so p must be a whole entry already known to lie inside the blob,
// never the end byte. An invalid encoding leaves lensize 0 and trips the assertion.
void zipEntry(unsigned char *p, zlentry *e) {
    zipDecodePrevLen(p, &e->prevrawlensize, &e->prevrawlen);
    unsigned char b = p[e->prevrawlensize];
    if (zipEncodingValid(b)) {
        zipDecodeLength(p + e->prevrawlensize, &e->encoding, &e->lensize, &e->len);
    } else {
        e->encoding = b;
        e->lensize = 0;
        e->len = 0;
    }
    serverAssert(e->lensize != 0);
    e->headersize = e->prevrawlensize + e->lensize;
    e->p = p;
}

// Decodes the entry at p without reading outside [zl, zl + zlbytes). Returns 0 when p is
// outside the entry area (offset 10 up to the end byte), when any header byte or the
// entry's end lies past the end byte, on an invalid encoding, or, with validatePrevLen,
// when the previous entry would start before the entry area. All sums are 64-bit.
static int zipEntrySafe(unsigned char *zl, size_t zlbytes, unsigned char *p, zlentry *e, int validatePrevLen) {
    if (zlbytes < ZIPLIST_HEADER_SIZE + ZIPLIST_END_SIZE) return 0;
    const uint64_t first = ZIPLIST_HEADER_SIZE;
    const uint64_t last = zlbytes - ZIPLIST_END_SIZE;
    if (p < zl) return 0;
    const uint64_t off = (uint64_t)(p - zl);
    // The lower bound matters on the fast path too: a corrupt prevlen walked backwards
    // would otherwise land in the header or before the blob.
    if (off < first || off > last) return 0;

    if (off + 10 < last) {
        // A prevlen (at most 5 bytes) and an encoding header (at most 5) both end before
        // the end byte, so they can be read without further bounds tests.
        zipDecodePrevLen(p, &e->prevrawlensize, &e->prevrawlen);
        unsigned char b = p[e->prevrawlensize];
        if (!zipEncodingValid(b)) return 0;
        zipDecodeLength(p + e->prevrawlensize, &e->encoding, &e->lensize, &e->len);
    } else {
        // Close to the end each size is tested before the bytes it covers are read. When p is the
        // end byte itself, off equals last, 0xff decodes as a five-byte field, and the next test
        // returns 0.
        e->prevrawlensize = zipDecodePrevLenSize(p);
        if (off + e->prevrawlensize > last) return 0;
        zipDecodePrevLen(p, &e->prevrawlensize, &e->prevrawlen);
        unsigned char b = p[e->prevrawlensize];
        if (!zipEncodingValid(b)) return 0;
        e->lensize = zipEncodingLenSize(b);
        if (off + e->prevrawlensize + e->lensize > last) return 0;
        zipDecodeLength(p + e->prevrawlensize, &e->encoding, &e->lensize, &e->len);
    }
    e->headersize = e->prevrawlensize + e->lensize;
    e->p = p;

    // An entry may end exactly at last, where the end byte follows. In a 13-byte blob holding just
    // "5", off is 10, the header 2, the payload 0, and 12 > 12 is false.
    if (off + (uint64_t)e->headersize + (uint64_t)e->len > last) return 0;
    // Written as a sum because off - prevrawlen could wrap below zero. The first entry passes with
    // a prevlen of 0.
    if (validatePrevLen && off < first + (uint64_t)e->prevrawlen) return 0;
    return 1;
}

// For forward steps, which use the entry's length but not its prevlen; that is why the prevlen
// goes unchecked here.
static unsigned int zipRawEntryLengthSafe(unsigned char *zl, size_t zlbytes, const unsigned char *p) {
    zlentry e;
    serverAssert(zipEntrySafe(zl, zlbytes, (unsigned char*)p, &e, 0));
    return e.headersize + e.len;
}

// Also checks that a step back by prevlen stays in the entry area. It is used on entries about to
// be handed to a caller.
static void zipAssertValidEntry(unsigned char *zl, size_t zlbytes, unsigned char *p) {
    zlentry e;
    serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 1));
}

unsigned char *ziplistNew(void) {
    unsigned int bytes = ZIPLIST_HEADER_SIZE + ZIPLIST_END_SIZE;
    unsigned char *zl = (unsigned char *)zmalloc(bytes);
    zlSetBytes(zl, bytes);
    // With no entries the tail offset points at the end byte, which is how inserting at the end
    // recognises an empty list and records prevlen 0.
    zlSetTailOffset(zl, ZIPLIST_HEADER_SIZE);
    zlSetLength(zl, 0);
    zl[bytes - 1] = ZIP_END;
    return zl;
}

// Reallocates to exactly len bytes and rewrites zlbytes and the end byte.
static unsigned char *ziplistResize(unsigned char *zl, size_t len) {
    // The size field has 32 bits. The block may move, so callers save offsets and rebuild their
    // pointers afterwards. Before shrinking they must already have moved the bytes they keep below
    // len.
    serverAssert(len < UINT32_MAX);
    zl = (unsigned char *)zrealloc(zl, len);
    zlSetBytes(zl, (uint32_t)len);
    zl[len - 1] = ZIP_END;
    return zl;
}

// The entry at p changed length: grow following prevlen fields from 1 to 5 bytes as far
// as needed. Fields never shrink here, so the walk ends at the first field that is already
// big enough. One reallocation and one move of the untouched rest, however many grow.
static unsigned char *__ziplistCascadeUpdate(unsigned char *zl, unsigned char *p) {
    // The first loop only measures: it finds how many entries grow and where the untouched rest
    // begins. After one resize the second loop rewrites the grown entries from back to front. The
    // return value may be a new block.
    zlentry cur;
    size_t prevlen, prevlensize, prevoffset;
    size_t firstentrylen;
    size_t rawlen;
    const size_t delta = 4;
    size_t curlen = zlBytes(zl);
    size_t extra = 0, cnt = 0, offset;
    unsigned char *tail = zl + zlTailOffset(zl);

    if (p[0] == ZIP_END) return zl;

    serverAssert(zipEntrySafe(zl, curlen, p, &cur, 0));
    // Kept for the second loop, where a grown field that recorded 0 must receive this length
    // rather than its old value plus 4.
    firstentrylen = prevlen = cur.headersize + cur.len;
    prevlensize = zipStorePrevEntryLength(NULL, prevlen);
    prevoffset = p - zl;
    p += prevlen;

    while (p[0] != ZIP_END) {
        serverAssert(zipEntrySafe(zl, curlen, p, &cur, 0));

        // A field that is already right means this entry keeps its length, so nothing after it can
        // be out of date.
        if (cur.prevrawlen == prevlen) break;

        // The field has room, so it is overwritten at its present width. A five-byte field given a
        // small length uses the long form; writing the short one would leave four stray bytes
        // before the encoding.
        if (cur.prevrawlensize >= prevlensize) {
            if (cur.prevrawlensize == prevlensize) {
                zipStorePrevEntryLength(p, prevlen);
            } else {
                zipStorePrevEntryLengthLarge(p, prevlen);
            }
            break;
        }

        // A one-byte field that must grow: it recorded the previous entry before that
        // entry grew by 4, or 0 when it was the head.
        serverAssert(cur.prevrawlen == 0 || cur.prevrawlen + delta == prevlen);

        // Growth passes on only when it crosses the limit: an entry of 251 bytes becomes 255, so
        // the next field needs five bytes too, while one of 100 becomes 104 and the next field is
        // merely overwritten.
        rawlen = cur.headersize + cur.len;
        prevlen = rawlen + delta;
        prevlensize = zipStorePrevEntryLength(NULL, prevlen);
        // Remembers the old offset of the last entry that grows; the second loop starts there.
        prevoffset = p - zl;
        p += rawlen;
        extra += delta;
        cnt++;
    }

    if (extra == 0) return zl;

    // The tail entry's own growth does not move its start.
    if (tail == zl + prevoffset) {
        // If three entries grow and the third is the tail, extra is 12 but the tail starts only 8
        // bytes later, since its own 4 bytes are added after its start.
        if (extra - delta != 0) zlSetTailOffset(zl, zlTailOffset(zl) + extra - delta);
    } else {
        zlSetTailOffset(zl, zlTailOffset(zl) + extra);
    }

    // Start of the first entry that does not grow, or of the end byte, saved because the resize
    // may move the block.
    offset = p - zl;
    zl = ziplistResize(zl, curlen + extra);
    p = zl + offset;
    // The end byte is left out of the count because the resize has already written it at its new
    // place.
    memmove(p + extra, p, curlen - offset - 1);
    p += extra;

    // Move the grown entries up from the last to the first, each with its new field.
    while (cnt) {
        // Entries move towards higher addresses, so starting with the last one keeps those still
        // to be read from being overwritten.
        zipEntry(zl + prevoffset, &cur);
        rawlen = cur.headersize + cur.len;
        // Copies the entry without its old prevlen field. p then steps back over the rest and the
        // new five-byte field to where the entry now starts.
        memmove(p - (rawlen - cur.prevrawlensize), zl + prevoffset + cur.prevrawlensize,
                rawlen - cur.prevrawlensize);
        p -= (rawlen + delta);
        // A recorded 0 comes from a former head entry, as when ziplistMerge puts another list in
        // front of it.
        if (cur.prevrawlen == 0) {
            zipStorePrevEntryLengthLarge(p, firstentrylen);
        } else {
            zipStorePrevEntryLengthLarge(p, cur.prevrawlen + delta);
        }
        // Steps by the old recorded length, because the entries not yet moved still lie at their
        // old offsets.
        prevoffset -= cur.prevrawlen;
        cnt--;
    }
    return zl;
}

// Deletes up to num entries from p towards the tail, stopping early at the end byte. The entry
// after the run is moved down over it, its prevlen field is resized, and the change is cascaded
// from there.
unsigned char *__ziplistDelete(unsigned char *zl, unsigned char *p, unsigned int num) {
    unsigned int i, deleted = 0;
    size_t totlen, offset;
    int nextdiff = 0;
    zlentry first, tail;
    size_t zlbytes = zlBytes(zl);

    if (p[0] == ZIP_END) return zl;
    // Saved before anything moves: the first deleted entry's prevlen is what the entry after the
    // run must record.
    zipEntry(p, &first);
    for (i = 0; p[0] != ZIP_END && i < num; i++) {
        p += zipRawEntryLengthSafe(zl, zlbytes, p);
        deleted++;
    }

    serverAssert(p >= first.p);
    totlen = p - first.p;
    if (totlen > 0) {
        size_t set_tail;
        if (p[0] != ZIP_END) {
            // The next entry takes the deleted run's first prevlen; its field may need 4
            // bytes more or fewer, and a deleted entry held a field at least that large.
            nextdiff = zipPrevLenByteDiff(p, first.prevrawlen);
            // With nextdiff 4 the next entry's start moves back 4 bytes into the deleted run to
            // make room for the wider field; with -4 it moves forward, dropping 4 bytes of the old
            // field.
            p -= nextdiff;
            serverAssert(p >= first.p && p<zl+zlbytes-1);
            zipStorePrevEntryLength(p, first.prevrawlen);

            // Right when the next entry is itself the tail, as it will start where the run
            // started. If more entries follow it, they also shift by its change in width, which is
            // added below.
            set_tail = zlTailOffset(zl) - totlen;

            serverAssert(zipEntrySafe(zl, zlbytes, p, &tail, 1));
            if (p[tail.headersize + tail.len] != ZIP_END) set_tail = set_tail + nextdiff;

            // From the next entry's new start up to, but not including, the end byte, which the
            // resize writes again.
            size_t bytes_to_move = zlbytes - (p - zl) - 1;
            memmove(first.p, p, bytes_to_move);
        } else {
            // The run reached the end, so the entry before it becomes the tail. If the list is now
            // empty, prevrawlen is 0 and the offset falls back to 10.
            set_tail = (first.p - zl) - first.prevrawlen;
        }

        offset = first.p - zl;
        // A negative nextdiff wraps when converted to size_t, yet the result is right: a totlen of
        // 300 with -4 takes off 304 bytes.
        zlbytes -= totlen - nextdiff;
        zl = ziplistResize(zl, zlbytes);
        p = zl + offset;

        zlIncrLength(zl, -(int)deleted);

        // A set_tail that fell below zero has wrapped to a huge value, so this single upper bound
        // catches both directions.
        serverAssert(set_tail <= zlbytes - ZIPLIST_END_SIZE);
        zlSetTailOffset(zl, (uint32_t)set_tail);

        // p is now the entry that followed the run. It changed length by nextdiff, so the entry
        // after it has to record the new length.
        if (nextdiff != 0) zl = __ziplistCascadeUpdate(zl, p);
    }
    return zl;
}

// Inserts before p, or appends when p is the end byte. The order is fixed: measure, resize, move
// the following entries, repair their prevlen fields and the tail offset, then write the new entry
// into the gap. s must lie outside the blob, since it is copied after the block was resized and
// its bytes moved.
static unsigned char *__ziplistInsert(unsigned char *zl, unsigned char *p, const unsigned char *s,
                                      unsigned int slen) {
    size_t curlen = zlBytes(zl), reqlen, newlen;
    unsigned int prevlensize, prevlen = 0;
    size_t offset;
    int nextdiff = 0;
    unsigned char encoding = 0;
    long long value = 123456789;
    zlentry tail;

    if (p[0] != ZIP_END) {
        // The new entry takes p's place, so it inherits the previous length that p recorded.
        zipDecodePrevLen(p, &prevlensize, &prevlen);
    } else {
        unsigned char *ptail = zlEntryTail(zl);
        // When appending, the present tail is the previous entry. In an empty list the tail offset
        // leads to the end byte and prevlen stays 0.
        if (ptail[0] != ZIP_END) prevlen = zipRawEntryLengthSafe(zl, curlen, ptail);
    }

    if (zipTryEncoding(s, slen, &value, &encoding)) {
        reqlen = zipIntSize(encoding);
    } else {
        reqlen = slen;
    }
    // Total size of the new entry. For "5" at the head this is 0 payload bytes, 1 for prevlen and
    // 1 for the encoding, so 2.
    reqlen += zipStorePrevEntryLength(NULL, prevlen);
    reqlen += zipStoreEntryEncoding(NULL, encoding, slen);

    // A following five-byte field is kept rather than shrunk when the new entry is tiny:
    // shrinking would make the new total smaller than the bytes we need to move.
    int forcelarge = 0;
    nextdiff = (p[0] != ZIP_END) ? zipPrevLenByteDiff(p, reqlen) : 0;
    // With reqlen 2 and nextdiff -4 the blob would get 2 bytes shorter, and the resize below,
    // which runs before the move, would cut off its last entry bytes.
    if (nextdiff == -4 && reqlen < 4) {
        nextdiff = 0;
        forcelarge = 1;
    }

    offset = p - zl;
    newlen = curlen + reqlen + nextdiff;
    zl = ziplistResize(zl, newlen);
    p = zl + offset;

    // newlen is never below curlen and the old bytes are kept, so p still shows the old end byte
    // when appending and the test stays valid after the resize.
    if (p[0] != ZIP_END) {
        // Starting at p - nextdiff gives the next entry 4 spare bytes in front when its field must
        // widen, and skips 4 bytes of the field when it must narrow. The end byte is again left
        // out.
        memmove(p + reqlen, p - nextdiff, curlen - offset - 1 + nextdiff);

        if (forcelarge) {
            zipStorePrevEntryLengthLarge(p + reqlen, reqlen);
        } else {
            zipStorePrevEntryLength(p + reqlen, reqlen);
        }

        zlSetTailOffset(zl, zlTailOffset(zl) + reqlen);

        // The tail moves by nextdiff too unless the following entry is itself the tail.
        serverAssert(zipEntrySafe(zl, newlen, p+reqlen, &tail, 1));
        if (p[reqlen + tail.headersize + tail.len] != ZIP_END) {
            zlSetTailOffset(zl, zlTailOffset(zl) + nextdiff);
        }
    } else {
        // The new entry is the last one and starts where the old end byte was.
        zlSetTailOffset(zl, (uint32_t)(p - zl));
    }

    // The next entry changed its own length. The cascade starts at that entry and does not read
    // the gap at p, so it can run before the new entry is written; its offset survives a move of
    // the block.
    if (nextdiff != 0) {
        offset = p - zl;
        zl = __ziplistCascadeUpdate(zl, p + reqlen);
        p = zl + offset;
    }

    p += zipStorePrevEntryLength(p, prevlen);
    p += zipStoreEntryEncoding(p, encoding, slen);
    if (ZIP_IS_STR(encoding)) {
        if (slen) memcpy(p, s, slen);
    } else {
        zipSaveInteger(p, value, encoding);
    }
    zlIncrLength(zl, 1);
    return zl;
}

// Joins second's entries behind first's. One of the two blocks is enlarged and its pointer
// updated; the other is freed and its pointer set to null. For a null argument or the same list
// twice it returns null and leaves both as they were.
unsigned char *ziplistMerge(unsigned char **first, unsigned char **second) {
    if (first == NULL || *first == NULL || second == NULL || *second == NULL) return NULL;
    if (*first == *second) return NULL;

    size_t first_bytes = zlBytes(*first);
    size_t first_len = zlLength(*first);
    size_t second_bytes = zlBytes(*second);
    size_t second_len = zlLength(*second);

    int append;
    unsigned char *source, *target;
    size_t target_bytes, source_bytes;
    // The longer list stays in place so the shorter one is the one copied.
    if (first_len >= second_len) {
        target = *first;
        target_bytes = first_bytes;
        source = *second;
        source_bytes = second_bytes;
        append = 1;
    } else {
        target = *second;
        target_bytes = second_bytes;
        source = *first;
        source_bytes = first_bytes;
        append = 0;
    }

    // One header and one end byte of the two pairs go away: 13 + 13 - 11 = 15.
    size_t zlbytes = first_bytes + second_bytes - ZIPLIST_HEADER_SIZE - ZIPLIST_END_SIZE;
    size_t zllength = first_len + second_len;
    // If either count was already saturated the sum is at least 65535, so the merged count stays
    // marked as unknown.
    zllength = zllength < UINT16_MAX ? zllength : UINT16_MAX;
    serverAssert(zlbytes < UINT32_MAX);

    // Read before the reallocation, which may release one of these blocks, and before the copies
    // overwrite a header.
    size_t first_offset = zlTailOffset(*first);
    size_t second_offset = zlTailOffset(*second);
    int second_empty = (*second)[ZIPLIST_HEADER_SIZE] == ZIP_END;

    target = (unsigned char *)zrealloc(target, zlbytes);
    if (append) {
        // Copies second's entries together with its end byte, beginning on top of the target's old
        // end byte.
        memcpy(target + target_bytes - ZIPLIST_END_SIZE, source + ZIPLIST_HEADER_SIZE,
               source_bytes - ZIPLIST_HEADER_SIZE);
    } else {
        // The target's entries and end byte move up first, with memmove since the ranges can
        // overlap. Then the source's header and entries fill the front, and the header fields are
        // corrected below.
        memmove(target + source_bytes - ZIPLIST_END_SIZE, target + ZIPLIST_HEADER_SIZE,
                target_bytes - ZIPLIST_HEADER_SIZE);
        memcpy(target, source, source_bytes - ZIPLIST_END_SIZE);
    }

    zlSetBytes(target, (uint32_t)zlbytes);
    zlSetLength(target, (uint16_t)zllength);
    if (second_empty) {
        zlSetTailOffset(target, (uint32_t)first_offset);
    } else {
        // Second's entries now begin where first's end byte was. With a first list of 13 bytes and
        // a second whose tail offset is 10, the new tail is at 12 + 0 = 12.
        zlSetTailOffset(target, (uint32_t)((first_bytes - ZIPLIST_END_SIZE) + (second_offset - ZIPLIST_HEADER_SIZE)));
    }

    // Second's first entry still records prevlen 0.
    target = __ziplistCascadeUpdate(target, target + first_offset);

    if (append) {
        zfree(*second);
        *second = NULL;
        *first = target;
    } else {
        zfree(*first);
        *first = NULL;
        *second = target;
    }
    return target;
}

unsigned char *ziplistPush(unsigned char *zl, const unsigned char *s, unsigned int slen, int where) {
    // A where other than ZIPLIST_HEAD appends.
    unsigned char *p = (where == ZIPLIST_HEAD) ? zlEntryHead(zl) : zlEntryEnd(zl);
    return __ziplistInsert(zl, p, s, slen);
}

unsigned char *ziplistIndex(unsigned char *zl, int index) {
    unsigned char *p;
    unsigned int prevlensize, prevlen = 0;
    size_t zlbytes = zlBytes(zl);
    if (index < 0) {
        // Turns -1 into 0 steps from the tail and -2 into 1. Adding one before negating keeps the
        // smallest int from overflowing.
        index = -(index + 1);
        p = zlEntryTail(zl);
        if (p[0] != ZIP_END) {
            zipDecodePrevLen(p, &prevlensize, &prevlen);
            // Reaching the head, whose prevlen is 0, ends the loop with index left above 0 if
            // steps were still owed. With two entries, -3 becomes 2, one step is taken, 1 remains,
            // and the result is null.
            while (prevlen > 0 && index--) {
                p -= prevlen;
                serverAssert(p >= zl + ZIPLIST_HEADER_SIZE && p < zl + zlbytes - ZIPLIST_END_SIZE);
                zipDecodePrevLen(p, &prevlensize, &prevlen);
            }
        }
    } else {
        p = zlEntryHead(zl);
        // After a full count index is -1, so the index test below concerns backward walks; a
        // forward walk that ran off the list is recognised by the end byte.
        while (index--) {
            p += zipRawEntryLengthSafe(zl, zlbytes, p);
            if (p[0] == ZIP_END) break;
        }
    }
    if (p[0] == ZIP_END || index > 0) return NULL;
    zipAssertValidEntry(zl, zlbytes, p);
    return p;
}

// Returns null both for the end byte and for the last entry, so a loop can simply run until null.
unsigned char *ziplistNext(unsigned char *zl, unsigned char *p) {
    if (p[0] == ZIP_END) return NULL;
    size_t zlbytes = zlBytes(zl);
    p += zipRawEntryLengthSafe(zl, zlbytes, p);
    if (p[0] == ZIP_END) return NULL;
    zipAssertValidEntry(zl, zlbytes, p);
    return p;
}

unsigned char *ziplistPrev(unsigned char *zl, unsigned char *p) {
    unsigned int prevlensize, prevlen = 0;
    // From the end byte the previous entry is the tail, which lets a backward walk begin at the
    // end.
    if (p[0] == ZIP_END) {
        p = zlEntryTail(zl);
        return (p[0] == ZIP_END) ? NULL : p;
    } else if (p == zlEntryHead(zl)) {
        return NULL;
    } else {
        zipDecodePrevLen(p, &prevlensize, &prevlen);
        // Only the head may record 0; elsewhere it would make the step return the same entry again
        // and again.
        serverAssert(prevlen > 0);
        p -= prevlen;
        zipAssertValidEntry(zl, zlBytes(zl), p);
        return p;
    }
}

unsigned int ziplistGet(unsigned char *p, unsigned char **sstr, unsigned int *slen, long long *sval) {
    zlentry entry;
    if (p == NULL || p[0] == ZIP_END) return 0;
    // A null *sstr afterwards tells the caller that the entry is an integer and its value is in
    // *sval. For a string, *sstr points into the blob and holds only until the list changes, and
    // *sval is not written. slen must be valid whenever sstr is given.
    if (sstr) *sstr = NULL;

    zipEntry(p, &entry);
    if (ZIP_IS_STR(entry.encoding)) {
        if (sstr) {
            *slen = entry.len;
            *sstr = p + entry.headersize;
        }
    } else {
        if (sval) *sval = zipLoadInteger(p + entry.headersize, entry.encoding);
    }
    return 1;
}

unsigned char *ziplistInsert(unsigned char *zl, unsigned char *p, const unsigned char *s, unsigned int slen) {
    return __ziplistInsert(zl, p, s, slen);
}

unsigned char *ziplistDelete(unsigned char *zl, unsigned char **p) {
    // Saved as an offset because the block may move. Afterwards *p is the entry that followed the
    // deleted one, or the end byte, so a loop can delete while walking forward.
    size_t offset = *p - zl;
    zl = __ziplistDelete(zl, *p, 1);
    *p = zl + offset;
    return zl;
}

unsigned char *ziplistDeleteRange(unsigned char *zl, int index, unsigned int num) {
    // Negative indexes count from the tail, but the deletion still runs towards the end. An index
    // with no entry leaves the list unchanged.
    unsigned char *p = ziplistIndex(zl, index);
    return (p == NULL) ? zl : __ziplistDelete(zl, p, num);
}

// p must be an entry, not the end byte, and s must lie outside the blob, because the second branch
// deletes before it inserts.
unsigned char *ziplistReplace(unsigned char *zl, unsigned char *p, const unsigned char *s, unsigned int slen) {
    zlentry entry;
    zipEntry(p, &entry);

    unsigned int reqlen;
    unsigned char encoding = 0;
    long long value = 123456789;
    if (zipTryEncoding(s, slen, &value, &encoding)) {
        reqlen = zipIntSize(encoding);
    } else {
        reqlen = slen;
    }
    reqlen += zipStoreEntryEncoding(NULL, encoding, slen);

    // The encoding may differ as long as header and payload take the same total. The entry's
    // length then stays the same, so no following prevlen, tail offset or count needs a change.
    if (reqlen == entry.lensize + entry.len) {
        // Same size: overwrite header and data, the prevlen field stays.
        p += entry.prevrawlensize;
        p += zipStoreEntryEncoding(p, encoding, slen);
        if (ZIP_IS_STR(encoding)) {
            if (slen) memcpy(p, s, slen);
        } else {
            zipSaveInteger(p, value, encoding);
        }
    } else {
        // Updates p to the same offset in the possibly moved block, which is where the insert has
        // to go.
        zl = ziplistDelete(zl, &p);
        zl = ziplistInsert(zl, p, s, slen);
    }
    return zl;
}

unsigned int ziplistCompare(unsigned char *p, const unsigned char *sstr, unsigned int slen) {
    zlentry entry;
    unsigned char sencoding;
    long long zval, sval;
    if (p[0] == ZIP_END) return 0;

    zipEntry(p, &entry);
    if (ZIP_IS_STR(entry.encoding)) {
        // Comparing the lengths first avoids most memcmp calls, and the test for zero keeps a null
        // sstr out of memcmp.
        if (entry.len == slen) return slen == 0 || memcmp(p + entry.headersize, sstr, slen) == 0;
        return 0;
    }
    // The text must be canonical to equal an integer entry: "7" matches a stored 7 and "07" does
    // not.
    if (zipTryEncoding(sstr, slen, &sval, &sencoding)) {
        zval = zipLoadInteger(p + entry.headersize, entry.encoding);
        return zval == sval;
    }
    return 0;
}

// skip entries are passed over after each comparison. With skip 1 and p at a key, the counter goes
// 0, 1, 0, so keys are compared and the values between them are not. Skipped entries are still
// bounds-checked. The result is the matching entry or null.
unsigned char *ziplistFind(unsigned char *zl, unsigned char *p, const unsigned char *vstr, unsigned int vlen,
                           unsigned int skip) {
    unsigned int skipcnt = 0;
    unsigned char vencoding = 0;
    long long vll = 0;
    size_t zlbytes = ziplistBlobLen(zl);

    while (p[0] != ZIP_END) {
        zlentry e;
        unsigned char *q;

        serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 1));
        q = p + e.prevrawlensize + e.lensize;

        if (skipcnt == 0) {
            if (ZIP_IS_STR(e.encoding)) {
                if (e.len == vlen && (vlen == 0 || memcmp(q, vstr, vlen) == 0)) return p;
            } else {
                // Convert the searched value once, at the first integer entry; UCHAR_MAX
                // marks a value that is not an integer, so no integer entry can match.
                if (vencoding == 0) {
                    if (!zipTryEncoding(vstr, vlen, &vll, &vencoding)) vencoding = UCHAR_MAX;
                    serverAssert(vencoding);
                }
                if (vencoding != UCHAR_MAX) {
                    long long ll = zipLoadInteger(q, e.encoding);
                    if (ll == vll) return p;
                }
            }
            skipcnt = skip;
        } else {
            skipcnt--;
        }
        p = q + e.len;
    }
    return NULL;
}

// Constant time until the count saturates, then a walk over the whole list.
unsigned int ziplistLen(unsigned char *zl) {
    unsigned int len = 0;
    if (zlLength(zl) < UINT16_MAX) {
        len = zlLength(zl);
    } else {
        unsigned char *p = zl + ZIPLIST_HEADER_SIZE;
        size_t zlbytes = zlBytes(zl);
        while (*p != ZIP_END) {
            p += zipRawEntryLengthSafe(zl, zlbytes, p);
            len++;
        }
        // Deletes may have brought the true count below the limit; storing it makes later calls
        // fast again. This means a call that merely asks for the length can write to the blob.
        if (len < UINT16_MAX) zlSetLength(zl, (uint16_t)len);
    }
    return len;
}

size_t ziplistBlobLen(unsigned char *zl) { return zlBytes(zl); }

void ziplistRepr(unsigned char *zl) {
    unsigned char *p;
    int index = 0;
    zlentry entry;
    size_t zlbytes = ziplistBlobLen(zl);

    printf("{total bytes %u} {num entries %u}\n{tail offset %u}\n", (unsigned)zlbytes, (unsigned)zlLength(zl),
           (unsigned)zlTailOffset(zl));
    p = zlEntryHead(zl);
    while (*p != ZIP_END) {
        serverAssert(zipEntrySafe(zl, zlbytes, p, &entry, 1));
        printf("{\n\taddr 0x%08lx,\n\tindex %2d,\n\toffset %5lu,\n\thdr+entry len: %5u,\n\thdr len%2u,\n"
               "\tprevrawlen: %5u,\n\tprevrawlensize: %2u,\n\tpayload %5u\n",
               (unsigned long)p, index, (unsigned long)(p - zl), entry.headersize + entry.len, entry.headersize,
               entry.prevrawlen, entry.prevrawlensize, entry.len);
        printf("\tbytes: ");
        for (unsigned int i = 0; i < entry.headersize + entry.len; i++) printf("%02x|", p[i]);
        p += entry.headersize;
        if (ZIP_IS_STR(entry.encoding)) {
            printf("\t[str]");
            // Long strings are cut to 40 bytes with dots; the hexadecimal dump above still shows
            // the whole entry.
            if (entry.len > 40) {
                if (fwrite(p, 40, 1, stdout) == 0) perror("fwrite");
                printf("...");
            } else if (entry.len) {
                if (fwrite(p, entry.len, 1, stdout) == 0) perror("fwrite");
            }
        } else {
            printf("\t[int]%lld", (long long)zipLoadInteger(p, entry.encoding));
        }
        printf("\n}\n");
        p += entry.len;
        index++;
    }
    printf("{end}\n\n");
}

// Returns 0 instead of asserting, so it suits blobs whose content is not yet known to be well
// formed. Without deep only the size, the end byte and the range of the tail offset are checked;
// with it, the whole walk as well.
int ziplistValidateIntegrity(unsigned char *zl, size_t size, int deep, ziplistValidateEntryCB entry_cb,
                             void *cb_userdata) {
    // Everything below is bounded by size; header values are widened before any sum.
    if (size < ZIPLIST_HEADER_SIZE + ZIPLIST_END_SIZE) return 0;

    uint64_t bytes = zlBytes(zl);
    if (bytes != size) return 0;
    if (zl[size - ZIPLIST_END_SIZE] != ZIP_END) return 0;
    uint64_t tail = zlTailOffset(zl);
    if (tail > size - ZIPLIST_END_SIZE) return 0;

    if (!deep) return 1;

    unsigned int count = 0;
    unsigned int header_count = zlLength(zl);
    unsigned char *p = zl + ZIPLIST_HEADER_SIZE;
    unsigned char *prev = NULL;
    uint64_t prev_raw_size = 0;
    while (*p != ZIP_END) {
        zlentry e;
        if (!zipEntrySafe(zl, size, p, &e, 1)) return 0;
        // Ties each prevlen to the real size of the entry before it, 0 for the first, so that
        // walking backwards meets the same entries.
        if (e.prevrawlen != prev_raw_size) return 0;
        // Called in list order once the entry itself has passed, but before the tail offset and
        // count are compared below. A 0 from the callback rejects the blob.
        if (entry_cb && !entry_cb(p, cb_userdata)) return 0;
        prev_raw_size = (uint64_t)e.headersize + e.len;
        prev = p;
        p += e.headersize + e.len;
        count++;
    }

    // The loop also ends at a 255 found where an entry should start, so it must be the final byte
    // and not one in the middle.
    if (p != zl + size - ZIPLIST_END_SIZE) return 0;
    // An empty list's tail offset must be the header size: inserting at the end reads the
    // last entry through it.
    if (prev == NULL && tail != ZIPLIST_HEADER_SIZE) return 0;
    if (prev != NULL && prev != zl + tail) return 0;
    // A saturated count says nothing exact and is accepted whatever the walk found.
    if (header_count != UINT16_MAX && count != header_count) return 0;
    return 1;
}

namespace {

// Links a drawn entry to its output slot, so that sorting the draws by position does not lose the
// order in which they were made.
struct rand_pick {
    unsigned int index;  // entry index in the ziplist
    unsigned int order;  // slot in the caller's output
};

inline void ziplistSaveValue(unsigned char *val, unsigned int len, long long lval, ziplistEntry *dest) {
    // Stores the pointer, not a copy, so a string result is valid until the list changes. lval has
    // meaning only when val is null; for strings it may be left over from an earlier entry.
    dest->sval = val;
    dest->slen = len;
    dest->lval = lval;
}

}  // namespace

static int uintCompare(const void *a, const void *b) {
    unsigned int x = ((const rand_pick *)a)->index;
    unsigned int y = ((const rand_pick *)b)->index;
    // Yields -1, 0 or 1 by comparing; subtracting two unsigned values would wrap.
    return (x > y) - (x < y);
}

void ziplistRandomPair(unsigned char *zl, unsigned long total_count, ziplistEntry *key, ziplistEntry *val) {
    int ret;
    unsigned char *p;

    serverAssert(total_count);
    // total_count is the number of pairs, not of entries. Doubling makes the index even, so it
    // falls on a key: with 3 pairs it is 0, 2 or 4.
    int r = (int)((rand() % total_count) * 2);
    p = ziplistIndex(zl, r);
    ret = ziplistGet(p, &key->sval, &key->slen, &key->lval);
    serverAssert(ret != 0);

    if (!val) return;
    p = ziplistNext(zl, p);
    ret = ziplistGet(p, &val->sval, &val->slen, &val->lval);
    serverAssert(ret != 0);
}

// Draws count pairs with repetition. keys, and vals unless it is null, need room for count
// elements, and they are filled in the order of drawing.
void ziplistRandomPairs(unsigned char *zl, unsigned int count, ziplistEntry *keys, ziplistEntry *vals) {
    unsigned char *p, *key = NULL, *value = NULL;
    unsigned int klen = 0, vlen = 0;
    long long klval = 0, vlval = 0;

    unsigned int total_size = ziplistLen(zl) / 2;
    serverAssert(total_size);

    rand_pick *picks = (rand_pick *)zmalloc(sizeof(rand_pick) * count);
    for (unsigned int i = 0; i < count; i++) {
        picks[i].index = (rand() % total_size) * 2;
        picks[i].order = i;
    }
    // One forward walk serves every pick once they are in entry order.
    qsort(picks, count, sizeof(rand_pick), uintCompare);

    unsigned int zipindex = 0, pickindex = 0;
    p = ziplistIndex(zl, 0);
    while (pickindex < count && ziplistGet(p, &key, &klen, &klval)) {
        p = ziplistNext(zl, p);
        // The assertion's argument is also the read that fills value, so it has to be evaluated.
        serverAssert(ziplistGet(p, &value, &vlen, &vlval));
        // Repeated draws lie next to each other after sorting, so one entry can fill several
        // slots. Draws 4, 0, 4 sort to 0, 4, 4: the first pair goes to slot 1 and the third to
        // slots 0 and 2.
        while (pickindex < count && zipindex == picks[pickindex].index) {
            unsigned int storeorder = picks[pickindex].order;
            ziplistSaveValue(key, klen, klval, &keys[storeorder]);
            if (vals) ziplistSaveValue(value, vlen, vlval, &vals[storeorder]);
            pickindex++;
        }
        zipindex += 2;
        p = ziplistNext(zl, p);
    }
    zfree(picks);
}

unsigned int ziplistRandomPairsUnique(unsigned char *zl, unsigned int count, ziplistEntry *keys,
                                      ziplistEntry *vals) {
    unsigned char *p, *key = NULL, *value = NULL;
    unsigned int klen = 0, vlen = 0;
    long long klval = 0, vlval = 0;

    unsigned int total_size = ziplistLen(zl) / 2;
    // Asking for more than exists returns every pair. The result may thus be smaller than the
    // request, and callers must use the returned count.
    if (count > total_size) count = total_size;

    // Selection sampling: take each pair with probability remaining / pairs left, which
    // yields exactly `count` distinct pairs in blob order.
    p = ziplistIndex(zl, 0);
    unsigned int index = 0;
    unsigned int stored = 0;
    unsigned int remaining = count;
    while (stored < count) {
        serverAssert(ziplistGet(p, &key, &klen, &klval));
        p = ziplistNext(zl, p);
        serverAssert(ziplistGet(p, &value, &vlen, &vlval));
        double randomDouble = ((double)rand()) / RAND_MAX;
        // With 4 pairs and 2 wanted, the first is taken at 2/4; the second then at 1/3 if the
        // first was taken, else at 2/3. Once as many are wanted as are left the threshold is 1 and
        // each remaining pair is taken, so the walk cannot run out early.
        double threshold = ((double)remaining) / (total_size - index);
        if (randomDouble <= threshold) {
            ziplistSaveValue(key, klen, klval, &keys[stored]);
            if (vals) ziplistSaveValue(value, vlen, vlval, &vals[stored]);
            remaining--;
            stored++;
        }
        p = ziplistNext(zl, p);
        index++;
    }
    return stored;
}

int ziplistSafeToAdd(unsigned char *zl, size_t add) {
    size_t len = zl ? ziplistBlobLen(zl) : 0;
    // Testing add first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. A total of exactly the limit passes, and a null list counts as 0 bytes.
    if (add > SIZE_SAFETY_LIMIT || len > SIZE_SAFETY_LIMIT - add) return 0;
    return 1;
}
