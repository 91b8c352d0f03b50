// Intset encoding: see intset.h for the layout and the trust rules.

#include "intset.h"

#include <cstdlib>
#include <cstring>

#include "corehooks.h"
#include "endianconv.h"
#include "zmalloc.h"

// Each constant is a width in bytes, so one number serves as the stored encoding, as the
// multiplier for element offsets and, under ordinary comparison, as the order of the widths.
#define INTSET_ENC_INT16 (sizeof(int16_t))
#define INTSET_ENC_INT32 (sizeof(int32_t))
#define INTSET_ENC_INT64 (sizeof(int64_t))

// The smallest width that holds `v`.
static uint8_t _intsetValueEncoding(int64_t v) {
    // The widest range is tested first, so the second test only sees values that fit 32 bits.
    // 32767 takes 2 bytes, 32768 takes 4 and 2147483648 takes 8.
    if (v < INT32_MIN || v > INT32_MAX) return INTSET_ENC_INT64;
    if (v < INT16_MIN || v > INT16_MAX) return INTSET_ENC_INT32;
    return INTSET_ENC_INT16;
}

// Element access goes through memcpy: a blob straight from a load buffer need not be
// aligned for its width.
static int64_t _intsetGetRaw(const unsigned char *contents, uint32_t pos, uint32_t enc) {
    // The cast comes before the product, so the offset is computed in size_t and not in 32 bits.
    const unsigned char *src = contents + (size_t)pos * enc;
    if (enc == INTSET_ENC_INT64) {
        int64_t v64;
        memcpy(&v64, src, sizeof(v64));
        // Elements are stored little-endian; the memrev macros swap bytes on big-endian hosts and
        // do nothing elsewhere.
        memrev64ifbe(&v64);
        return v64;
    } else if (enc == INTSET_ENC_INT32) {
        int32_t v32;
        memcpy(&v32, src, sizeof(v32));
        memrev32ifbe(&v32);
        return v32;
    } else {
        int16_t v16;
        memcpy(&v16, src, sizeof(v16));
        memrev16ifbe(&v16);
        return v16;
    }
}

// The width is a parameter because intsetUpgradeAndAdd reads old elements after the header already
// names the new width.
static int64_t _intsetGetEncoded(const intset *is, uint32_t pos, uint32_t enc) {
    return _intsetGetRaw((const unsigned char *)is->contents, pos, enc);
}

static int64_t _intsetGet(const intset *is, uint32_t pos) {
    return _intsetGetEncoded(is, pos, intrev32ifbe(is->encoding));
}

// Writes at the header's width and narrows with a plain cast, so the caller must already have a
// wide enough encoding and an allocation that covers `pos`. The length is left alone.
static void _intsetSet(intset *is, uint32_t pos, int64_t value) {
    uint32_t encoding = intrev32ifbe(is->encoding);
    int8_t *dst = is->contents + (size_t)pos * encoding;
    if (encoding == INTSET_ENC_INT64) {
        int64_t v64 = value;
        memrev64ifbe(&v64);
        memcpy(dst, &v64, sizeof(v64));
    } else if (encoding == INTSET_ENC_INT32) {
        int32_t v32 = (int32_t)value;
        memrev32ifbe(&v32);
        memcpy(dst, &v32, sizeof(v32));
    } else {
        int16_t v16 = (int16_t)value;
        memrev16ifbe(&v16);
        memcpy(dst, &v16, sizeof(v16));
    }
}

intset *intsetNew(void) {
    // The flexible array member adds nothing to sizeof, so this allocates the header alone.
    intset *is = (intset *)zmalloc(sizeof(intset));
    is->encoding = intrev32ifbe(INTSET_ENC_INT16);
    is->length = 0;
    return is;
}

// Sizes the block for `len` elements at the header's current width, so an upgrade must store the
// new encoding first. The block may move, and the length field stays for the caller to update.
static intset *intsetResize(intset *is, uint32_t len) {
    uint64_t size = (uint64_t)len * intrev32ifbe(is->encoding);
    serverAssert(size <= SIZE_MAX - sizeof(intset));
    return (intset *)zrealloc(is, sizeof(intset) + size);
}

// Finds `value`: 1 and its index in *pos, or 0 and the index where it would be inserted.
static uint8_t intsetSearch(intset *is, int64_t value, uint32_t *pos) {
    int64_t min = 0, max = (int64_t)intrev32ifbe(is->length) - 1, mid = -1;
    int64_t cur = -1;

    // Must precede the range tests, which read the first and the last element.
    if (intrev32ifbe(is->length) == 0) {
        if (pos) *pos = 0;
        return 0;
    }
    // Values outside the range are common when adding in order; answer them without a search.
    if (value > _intsetGet(is, (uint32_t)max)) {
        if (pos) *pos = intrev32ifbe(is->length);
        return 0;
    } else if (value < _intsetGet(is, 0)) {
        if (pos) *pos = 0;
        return 0;
    }

    while (max >= min) {
        // Searching {10, 20, 30} for 25: mid 1 holds 20, so min becomes 2; mid 2 holds 30, so max
        // becomes 1 and the loop ends with min 2, the index where 25 belongs.
        mid = ((uint64_t)min + (uint64_t)max) >> 1;
        cur = _intsetGet(is, (uint32_t)mid);
        if (value > cur) {
            min = mid + 1;
        } else if (value < cur) {
            max = mid - 1;
        } else {
            break;
        }
    }

    // Equal only after the break: without a match, the last element compared differed from
    // `value`.
    if (value == cur) {
        if (pos) *pos = (uint32_t)mid;
        return 1;
    }
    // Elements below min are smaller than `value` and those above max are larger, so once the two
    // cross, min is the insertion index.
    if (pos) *pos = (uint32_t)min;
    return 0;
}

// Widens the set to hold `value`, which is then below (negative) or above (positive) every
// element, so it goes first or last without a search.
static intset *intsetUpgradeAndAdd(intset *is, int64_t value) {
    // Read before the header changes, because the elements still lie at this width.
    uint32_t curenc = intrev32ifbe(is->encoding);
    uint8_t newenc = _intsetValueEncoding(value);
    uint32_t length = intrev32ifbe(is->length);
    // Adding -70000 to {1, 2} at width 2 gives width 4: 2 moves to index 2, 1 moves to index 1,
    // and -70000 takes index 0. For a positive value the indexes stay and only the offsets grow.
    int prepend = value < 0 ? 1 : 0;

    is->encoding = intrev32ifbe(newenc);
    is = intsetResize(is, intrev32ifbe(is->length) + 1);

    // From the back, so no element is overwritten before it has moved.
    while (length--) _intsetSet(is, length + prepend, _intsetGetEncoded(is, length, curenc));

    if (prepend)
        _intsetSet(is, 0, value);
    else
        _intsetSet(is, intrev32ifbe(is->length), value);
    // Raised last: the resize and the append index above need the old count.
    is->length = intrev32ifbe(intrev32ifbe(is->length) + 1);
    return is;
}

// Moves everything from index `from` to the end. The byte count comes from the length field, so
// call it before that changes; the two ranges overlap, hence memmove.
static void intsetMoveTail(intset *is, uint32_t from, uint32_t to) {
    uint32_t encoding = intrev32ifbe(is->encoding);
    size_t bytes = (size_t)(intrev32ifbe(is->length) - from) * encoding;
    memmove(is->contents + (size_t)to * encoding, is->contents + (size_t)from * encoding, bytes);
}

intset *intsetAdd(intset *is, int64_t value, uint8_t *success) {
    uint8_t valenc = _intsetValueEncoding(value);
    uint32_t pos;
    if (success) *success = 1;

    // A value wider than the encoding cannot be in the set, so no search is needed and *success
    // stays 1.
    if (valenc > intrev32ifbe(is->encoding)) return intsetUpgradeAndAdd(is, value);

    if (intsetSearch(is, value, &pos)) {
        if (success) *success = 0;
        return is;
    }

    is = intsetResize(is, intrev32ifbe(is->length) + 1);
    // An append has pos equal to the length and moves nothing. Adding 2 to {1, 3, 5} gives pos 1,
    // so 3 and 5 shift to indexes 2 and 3.
    if (pos < intrev32ifbe(is->length)) intsetMoveTail(is, pos, pos + 1);

    _intsetSet(is, pos, value);
    is->length = intrev32ifbe(intrev32ifbe(is->length) + 1);
    return is;
}

intset *intsetRemove(intset *is, int64_t value, int *success) {
    uint8_t valenc = _intsetValueEncoding(value);
    uint32_t pos;
    if (success) *success = 0;

    if (valenc <= intrev32ifbe(is->encoding) && intsetSearch(is, value, &pos)) {
        uint32_t len = intrev32ifbe(is->length);
        if (success) *success = 1;
        // The shift must come before the resize, which cuts off the last slot. When the last
        // element is the one removed, the cut alone drops it.
        if (pos < (len - 1)) intsetMoveTail(is, pos + 1, pos);
        is = intsetResize(is, len - 1);
        is->length = intrev32ifbe(len - 1);
    }
    return is;
}

uint8_t intsetFind(intset *is, int64_t value) {
    uint8_t valenc = _intsetValueEncoding(value);
    // A value too wide for the encoding is answered without a search.
    return valenc <= intrev32ifbe(is->encoding) && intsetSearch(is, value, nullptr);
}

int64_t intsetRandom(intset *is) {
    uint32_t len = intrev32ifbe(is->length);
    // A remainder by 0 is undefined, so an empty set stops here.
    serverAssert(len);
    return _intsetGet(is, (uint32_t)(rand() % len));
}

uint8_t intsetGet(intset *is, uint32_t pos, int64_t *value) {
    if (pos < intrev32ifbe(is->length)) {
        *value = _intsetGet(is, pos);
        return 1;
    }
    return 0;
}

uint32_t intsetLen(const intset *is) { return intrev32ifbe(is->length); }

size_t intsetBlobLen(intset *is) {
    return sizeof(intset) + (size_t)intrev32ifbe(is->length) * intrev32ifbe(is->encoding);
}

int intsetValidateIntegrity(const unsigned char *p, size_t size, int deep) {
    if (size < sizeof(intset)) return 0;

    uint32_t encoding, count;
    // Copied out because `p` need not be aligned for a 32-bit read.
    memcpy(&encoding, p, sizeof(encoding));
    memcpy(&count, p + sizeof(encoding), sizeof(count));
    encoding = intrev32ifbe(encoding);
    count = intrev32ifbe(count);
    // _intsetGetRaw reads any other width as 2 bytes, so unknown widths must stop here.
    if (encoding != INTSET_ENC_INT64 && encoding != INTSET_ENC_INT32 && encoding != INTSET_ENC_INT16) return 0;

    // In 64 bits: a 32-bit product would let a short blob claim a huge length.
    if ((uint64_t)sizeof(intset) + (uint64_t)count * encoding != (uint64_t)size) return 0;

    // Nothing writes an empty intset: a set that lost its last member is deleted.
    if (count == 0) return 0;

    // The shallow check looks at the header alone; the deep one reads every element.
    if (!deep) return 1;

    const unsigned char *contents = p + sizeof(intset);
    int64_t prev = _intsetGetRaw(contents, 0, encoding);
    for (uint32_t i = 1; i < count; i++) {
        int64_t cur = _intsetGetRaw(contents, i, encoding);
        // Equal neighbours fail too, so duplicates are refused. The binary search relies on this
        // order.
        if (cur <= prev) return 0;
        prev = cur;
    }
    return 1;
}
