// Zipmap encoding: see zipmap.h for the layout and the trust rules.

#include "zipmap.h"

#include <cstdint>
#include <cstring>

#include "endianconv.h"
#include "zmalloc.h"

#define ZIPMAP_BIGLEN 254
#define ZIPMAP_END 255

// A pair keeps fewer than this many spare bytes after its value.
#define ZIPMAP_VALUE_MAX_FREE 4

unsigned char *zipmapNew(void) {
    unsigned char *zm = (unsigned char *)zmalloc(2);
    zm[0] = 0;
    zm[1] = ZIPMAP_END;
    return zm;
}

// Size of the length field at `p`, decided by its first byte alone so that walking and
// validation always agree on where the field ends.
static inline unsigned int zipmapLenFieldSize(const unsigned char *p) {
    return p[0] < ZIPMAP_BIGLEN ? 1 : 1 + sizeof(uint32_t);
}

static unsigned int zipmapDecodeLength(const unsigned char *p) {
    unsigned int len = p[0];
    if (len < ZIPMAP_BIGLEN) return len;
    uint32_t big;
    memcpy(&big, p + 1, sizeof(big));
    memrev32ifbe(&big);
    return big;
}

// Writes `len` as a length field at `p` (null: only sizes it); returns the field's size.
static unsigned int zipmapEncodeLength(unsigned char *p, unsigned int len) {
    if (p == nullptr) return len < ZIPMAP_BIGLEN ? 1 : 1 + sizeof(uint32_t);
    if (len < ZIPMAP_BIGLEN) {
        p[0] = (unsigned char)len;
        return 1;
    }
    p[0] = ZIPMAP_BIGLEN;
    uint32_t big = len;
    memrev32ifbe(&big);
    memcpy(p + 1, &big, sizeof(big));
    return 1 + sizeof(uint32_t);
}

// Bytes a pair of these lengths needs: both length fields, the free byte and the data.
static unsigned long zipmapRequiredLength(unsigned int klen, unsigned int vlen) {
    unsigned long l = (unsigned long)klen + vlen + 3;
    if (klen >= ZIPMAP_BIGLEN) l += 4;
    if (vlen >= ZIPMAP_BIGLEN) l += 4;
    return l;
}

static unsigned long zipmapRawKeyLength(const unsigned char *p) {
    return zipmapLenFieldSize(p) + (unsigned long)zipmapDecodeLength(p);
}

static unsigned long zipmapRawValueLength(const unsigned char *p) {
    unsigned int fieldsize = zipmapLenFieldSize(p);
    return fieldsize + 1 + (unsigned long)p[fieldsize] + zipmapDecodeLength(p);
}

static unsigned long zipmapRawEntryLength(const unsigned char *p) {
    unsigned long l = zipmapRawKeyLength(p);
    return l + zipmapRawValueLength(p + l);
}

// Position of the pair whose key is `key`, or null. With `totlen`, walks to the end either
// way and stores the blob's size there.
static unsigned char *zipmapLookupRaw(unsigned char *zm, unsigned char *key, unsigned int klen,
                                      unsigned long *totlen) {
    unsigned char *p = zm + 1, *k = nullptr;
    while (*p != ZIPMAP_END) {
        unsigned int fieldsize = zipmapLenFieldSize(p);
        unsigned int l = zipmapDecodeLength(p);
        if (k == nullptr && key != nullptr && l == klen && memcmp(p + fieldsize, key, l) == 0) {
            if (totlen == nullptr) return p;
            k = p;
        }
        p += fieldsize + l;
        p += zipmapRawValueLength(p);
    }
    if (totlen != nullptr) *totlen = (unsigned long)(p - zm) + 1;
    return k;
}

static unsigned char *zipmapResize(unsigned char *zm, unsigned long len) {
    zm = (unsigned char *)zrealloc(zm, len);
    zm[len - 1] = ZIPMAP_END;
    return zm;
}

unsigned char *zipmapSet(unsigned char *zm, unsigned char *key, unsigned int klen, unsigned char *val,
                         unsigned int vlen, int *update) {
    unsigned long zmlen, offset;
    unsigned long freelen, reqlen = zipmapRequiredLength(klen, vlen);
    unsigned long empty, vempty;
    unsigned char *p;

    freelen = reqlen;
    if (update) *update = 0;
    p = zipmapLookupRaw(zm, key, klen, &zmlen);
    if (p == nullptr) {
        // New key: the pair goes where the end byte is now.
        zm = zipmapResize(zm, zmlen + reqlen);
        p = zm + zmlen - 1;
        zmlen = zmlen + reqlen;
        if (zm[0] < ZIPMAP_BIGLEN) zm[0]++;
    } else {
        if (update) *update = 1;
        freelen = zipmapRawEntryLength(p);
        if (freelen < reqlen) {
            offset = p - zm;
            zm = zipmapResize(zm, zmlen - freelen + reqlen);
            p = zm + offset;
            // The rest of the blob, end byte included, moves up to make room.
            memmove(p + reqlen, p + freelen, zmlen - (offset + freelen + 1));
            zmlen = zmlen - freelen + reqlen;
            freelen = reqlen;
        }
    }

    empty = freelen - reqlen;
    if (empty >= ZIPMAP_VALUE_MAX_FREE) {
        offset = p - zm;
        memmove(p + reqlen, p + freelen, zmlen - (offset + freelen + 1));
        zmlen -= empty;
        zm = zipmapResize(zm, zmlen);
        p = zm + offset;
        vempty = 0;
    } else {
        vempty = empty;
    }

    p += zipmapEncodeLength(p, klen);
    memcpy(p, key, klen);
    p += klen;
    p += zipmapEncodeLength(p, vlen);
    *p++ = (unsigned char)vempty;
    memcpy(p, val, vlen);
    return zm;
}

unsigned char *zipmapDel(unsigned char *zm, unsigned char *key, unsigned int klen, int *deleted) {
    unsigned long zmlen, freelen;
    unsigned char *p = zipmapLookupRaw(zm, key, klen, &zmlen);
    if (p) {
        freelen = zipmapRawEntryLength(p);
        memmove(p, p + freelen, zmlen - ((p - zm) + freelen + 1));
        zm = zipmapResize(zm, zmlen - freelen);
        if (zm[0] < ZIPMAP_BIGLEN) zm[0]--;
        if (deleted) *deleted = 1;
    } else {
        if (deleted) *deleted = 0;
    }
    return zm;
}

unsigned char *zipmapRewind(unsigned char *zm) { return zm + 1; }

unsigned char *zipmapNext(unsigned char *zm, unsigned char **key, unsigned int *klen, unsigned char **value,
                          unsigned int *vlen) {
    if (zm[0] == ZIPMAP_END) return nullptr;
    if (key) *key = zm + zipmapLenFieldSize(zm);
    if (klen) *klen = zipmapDecodeLength(zm);
    zm += zipmapRawKeyLength(zm);
    if (value) *value = zm + zipmapLenFieldSize(zm) + 1;
    if (vlen) *vlen = zipmapDecodeLength(zm);
    zm += zipmapRawValueLength(zm);
    return zm;
}

int zipmapGet(unsigned char *zm, unsigned char *key, unsigned int klen, unsigned char **value,
              unsigned int *vlen) {
    unsigned char *p = zipmapLookupRaw(zm, key, klen, nullptr);
    if (p == nullptr) return 0;
    p += zipmapRawKeyLength(p);
    *vlen = zipmapDecodeLength(p);
    *value = p + zipmapLenFieldSize(p) + 1;
    return 1;
}

int zipmapExists(unsigned char *zm, unsigned char *key, unsigned int klen) {
    return zipmapLookupRaw(zm, key, klen, nullptr) != nullptr;
}

unsigned int zipmapLen(unsigned char *zm) {
    unsigned int len = 0;
    if (zm[0] < ZIPMAP_BIGLEN) return zm[0];
    unsigned char *p = zipmapRewind(zm);
    while ((p = zipmapNext(p, nullptr, nullptr, nullptr, nullptr)) != nullptr) len++;
    if (len < ZIPMAP_BIGLEN) zm[0] = (unsigned char)len;
    return len;
}

size_t zipmapBlobLen(unsigned char *zm) {
    unsigned long totlen;
    zipmapLookupRaw(zm, nullptr, 0, &totlen);
    return totlen;
}

int zipmapValidateIntegrity(unsigned char *zm, size_t size, int deep) {
    if (size < 2) return 0;
    if (zm[size - 1] != ZIPMAP_END) return 0;
    if (!deep) return 1;

    // Offsets are 64-bit and every length is checked against the last byte before it is
    // added, so a 32-bit length near 4 GiB can neither wrap nor form a pointer past the blob.
    const uint64_t last = size - 1;
    uint64_t off = 1;
    uint64_t count = 0;
    while (zm[off] != ZIPMAP_END) {
        // Key length field, then the key.
        uint64_t fieldsize = zipmapLenFieldSize(zm + off);
        if (off + fieldsize > last) return 0;
        uint64_t l = zipmapDecodeLength(zm + off);
        off += fieldsize;
        if (off + l > last) return 0;
        off += l;

        // Value length field, the free byte, then the value and its spare bytes.
        fieldsize = zipmapLenFieldSize(zm + off);
        if (off + fieldsize > last) return 0;
        l = zipmapDecodeLength(zm + off);
        off += fieldsize;
        uint64_t freebytes = zm[off];
        off += 1;
        if (off + l + freebytes > last) return 0;
        off += l + freebytes;
        count++;
    }

    // The walk must end on the blob's own end byte, not on a stray 0xFF inside it.
    if (off != last) return 0;
    if (count == 0) return 0;
    if (zm[0] != ZIPMAP_BIGLEN && zm[0] != count) return 0;
    return 1;
}
