// Bitmap commands and BITFIELD. See bitops.h for the bit numbering and the contract.

#include "bitops.h"

#include <strings.h>

#include <cstring>

#include "db.h"
#include "notify.h"
#include "object.h"
#include "replies.h"
#include "server.h"
#include "util.h"

namespace {

// Reads and changes single bits, bit ranges and packed integers inside string values, with bit 0
// being the top bit of byte 0. Commands parse and check their arguments first, then get the bytes
// by one of two routes: getObjectReadOnlyString for reading, or lookupStringForBitCommand, which
// creates or lengthens the string so that the write stays inside it. Counting and searching rest
// on quarvPopcount and quarvBitpos, and BITFIELD on the get, set and overflow helpers. Commands
// that store a result then signal the key, send a keyspace event and raise the dirty counter.
const char c_szBitOffsetError[] = "bit offset is not an integer or out of range";

// Ignores case. A value not held as an sds string, such as an integer-encoded one, matches no
// word, so callers treat it as a syntax error.
bool argIs(const qobj *o, const char *word) {
    return sdsEncodedObject(o) && strcasecmp(szFromObj(o), word) == 0;
}

// Loads up to 8 bytes as a 64-bit word, the first byte most significant.
inline uint64_t loadBigEndian64(const unsigned char *p) {
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    return __builtin_bswap64(w);
}

// Keeps the machine's byte order, which is enough for comparing with all zeros or all ones and for
// bitwise operations written back by storeWord. Copying with memcpy makes unaligned addresses
// valid.
inline uint64_t loadWord(const unsigned char *p) {
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}

inline void storeWord(unsigned char *p, uint64_t w) { memcpy(p, &w, sizeof(w)); }

}  // namespace

// ---- Shared helpers ----

int getBitOffsetFromArgument(client *c, qobj *o, uint64_t *offset, int fHash, int bits) {
    // getObjectReadOnlyString may write an integer-encoded argument here, and p then points into
    // it, so it must live as long as p does.
    char llbuf[LONG_STR_SIZE];
    long len;
    const char *p = reinterpret_cast<const char *>(getObjectReadOnlyString(o, &len, llbuf));
    bool fField = false;
    // The # form counts in fields rather than bits: #3 with an 8-bit type is bit 24. It is
    // accepted only when the caller sets fHash and gives a width.
    if (fHash && bits > 0 && len > 0 && p[0] == '#') {
        fField = true;
        p++;
        len--;
    }
    long long value;
    uint64_t result = 0;
    bool fOk = string2ll(p, len, &value) && value >= 0;
    if (fOk) {
        result = static_cast<uint64_t>(value);
        // The product is checked for overflow because a wrapped one could pass the size limit
        // below as a small offset.
        if (fField) fOk = !__builtin_mul_overflow(result, static_cast<uint64_t>(bits), &result);
    }
    // The byte the offset falls in must lie below the largest string the server accepts.
    if (fOk) fOk = (result >> 3) < static_cast<uint64_t>(g_pserver->proto_max_bulk_len);
    if (!fOk) {
        addReplyError(c, c_szBitOffsetError);
        return C_ERR;
    }
    *offset = result;
    return C_OK;
}

// Returns a string of at least (maxbit >> 3) + 1 bytes that may be changed in place, or null once
// an error reply was sent. Bit 100 lies in byte 12, so the string gets at least 13 bytes. It
// creates or grows the key, so callers finish checking their arguments before calling it.
qobj *lookupStringForBitCommand(client *c, uint64_t maxbit) {
    serverAssert(GlobalLocksAcquired());
    const size_t byte = maxbit >> 3;
    qobj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STRING)) return nullptr;
    if (o == nullptr) {
        // With a null source sdsnewlen fills the new string with zero bytes, so the bits not yet
        // written read as 0.
        o = createObject(OBJ_STRING, sdsnewlen(nullptr, byte + 1));
        dbAdd(c->db, c->argv[1], o);
    } else {
        o = dbUnshareStringValue(c->db, c->argv[1], o);
        // sdsgrowzero may move the string, so its result must go back into the object. It leaves a
        // string that is already long enough as it is, and zeroes the bytes it adds.
        o->setptr(sdsgrowzero(szFromObj(o), byte + 1));
    }
    return o;
}

// Gives the bytes of a string object without changing its encoding. An integer is printed into
// llbuf, which must hold LONG_STR_SIZE bytes and outlive the result; otherwise the result points
// into the object itself and holds only while that string is neither changed nor freed. len may be
// null.
const unsigned char *getObjectReadOnlyString(const qobj *o, long *len, char *llbuf) {
    serverAssert(o->type == OBJ_STRING);
    const unsigned char *p;
    long l;
    if (o->encoding == OBJ_ENCODING_INT) {
        // An integer-encoded object keeps its number in the pointer field itself, so m_ptr is
        // converted here and not followed.
        l = ll2string(llbuf, LONG_STR_SIZE, reinterpret_cast<intptr_t>(o->m_ptr));
        p = reinterpret_cast<const unsigned char *>(llbuf);
    } else {
        p = reinterpret_cast<const unsigned char *>(szFromObj(o));
        l = static_cast<long>(sdslen(szFromObj(o)));
    }
    if (len != nullptr) *len = l;
    return p;
}

namespace {

// Eight bytes per instruction where the processor counts bits itself: a 128 KiB BITCOUNT
// under the global lock is otherwise six times longer.
__attribute__((target("popcnt"))) long long popcountWords(const unsigned char *p, long count) {
    long long bits = 0;
    while (count >= 8) {
        uint64_t w;
        memcpy(&w, p, sizeof(w));
        bits += __builtin_popcountll(w);
        p += 8;
        count -= 8;
    }
    while (count-- > 0) bits += __builtin_popcount(*p++);
    return bits;
}

// Set once during static initialisation. Until then it reads false, and quarvPopcount takes the
// table path, which gives the same counts.
const bool s_fHavePopcnt = __builtin_cpu_supports("popcnt");

}  // namespace

// Counts the 1 bits in count bytes; a count of zero gives 0. Both paths agree and differ only in
// speed.
long long quarvPopcount(const void *s, long count) {
    if (s_fHavePopcnt) return popcountWords(static_cast<const unsigned char *>(s), count);
    static const unsigned char bitsinbyte[256] = {
        0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
        3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7, 4, 5, 5, 6, 5, 6, 6, 7, 5, 6, 6, 7, 6, 7, 7, 8};
    const unsigned char *p = static_cast<const unsigned char *>(s);
    long long bits = 0;

    // Bytes up to a 4-byte boundary, so the words below are aligned loads.
    while ((reinterpret_cast<uintptr_t>(p) & 3) != 0 && count > 0) {
        bits += bitsinbyte[*p++];
        count--;
    }
    // 28 bytes at a time: seven 32-bit words reduced in parallel.
    while (count >= 28) {
        uint32_t w[7];
        memcpy(w, p, sizeof(w));
        long long sum = 0;
        for (uint32_t v : w) {
            // Sums bits in pairs, then in fours, then in bytes; the multiplication adds the four
            // byte sums into the top byte. For v = 0xFF the steps give 0xAA, 0x44 and 0x08, and
            // the top byte of the product is 8.
            v = v - ((v >> 1) & 0x55555555);
            v = (v & 0x33333333) + ((v >> 2) & 0x33333333);
            v = (v + (v >> 4)) & 0x0F0F0F0F;
            sum += (v * 0x01010101) >> 24;
        }
        bits += sum;
        p += 28;
        count -= 28;
    }
    while (count-- > 0) bits += bitsinbyte[*p++];
    return bits;
}

// Returns the position of the first bit equal to bit, counted from s, or -1 when a 1 is sought and
// there is none. A search for 0 that meets only ones returns count * 8, so callers with a fixed
// range must test for that. For the bytes 0x00 0x10 a search for 1 gives 8 + 3 = 11.
long long quarvBitpos(const void *s, unsigned long count, int bit) {
    const unsigned char *c = static_cast<const unsigned char *>(s);
    // A byte of this value cannot hold the bit sought, so it can be passed over whole.
    const unsigned char skipval = bit ? 0 : 0xff;
    long long pos = 0;

    // Whole bytes up to an 8-byte boundary.
    while ((reinterpret_cast<uintptr_t>(c) & 7) != 0 && count > 0) {
        // After this break c may be unaligned, which the memcpy loads allow. The word loop then
        // stops at once, because the first byte of its word already differs.
        if (*c != skipval) break;
        c++;
        count--;
        pos += 8;
    }
    // Whole words.
    const uint64_t skipword = bit ? 0 : ~0ULL;
    while (count >= 8 && loadWord(c) == skipword) {
        c += 8;
        count -= 8;
        pos += 64;
    }
    // The next up to 8 bytes, first byte most significant; missing bytes read as zero,
    // which is what makes a search for 0 in all ones answer the bit after the buffer.
    uint64_t word = 0;
    if (count >= 8) {
        word = loadBigEndian64(c);
    } else {
        // Shifts in eight bytes whatever count is, so the first byte ends up on top and bit
        // positions stay right for a short tail.
        for (unsigned long j = 0; j < 8; j++) {
            word <<= 8;
            if (j < count) word |= *c++;
        }
    }
    // Only a search for 1 can fail. A word of zeros here means that nothing is left, since the
    // loop above passes over whole zero words.
    if (bit == 1 && word == 0) return -1;
    uint64_t one = 1ULL << 63;
    while (one != 0) {
        // A match is certain within these 64 bits: a full word differs from skipword, a short one
        // ends in zero bytes for a search for 0, and a search for 1 has just ruled out zero. The
        // panic below guards that reasoning.
        if (((one & word) != 0) == (bit != 0)) return pos;
        pos++;
        one >>= 1;
    }
    serverPanic("End of quarvBitpos() reached.");
    return 0;  // not reached
}

// ---- Bit fields ----

uint64_t getUnsignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits) {
    uint64_t value = 0;
    for (uint64_t j = 0; j < bits; j++, offset++) {
        const uint64_t bitval = (p[offset >> 3] >> (7 - (offset & 7))) & 1;
        value = (value << 1) | bitval;
    }
    return value;
}

int64_t getSignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits) {
    uint64_t value = getUnsignedBitfield(p, offset, bits);
    // Copies the sign bit into all higher bits: the 4-bit value 1110 is 14 unsigned and becomes
    // -2. A 64-bit field is complete already, and shifting by 64 would be undefined.
    if (bits < 64 && (value & (1ULL << (bits - 1))) != 0) value |= ~0ULL << bits;
    return static_cast<int64_t>(value);
}

// Writes the low bits of value, top one first, and leaves the neighbouring bits in the first and
// last byte as they were. Higher bits of value are dropped without notice, so range checks come
// earlier. The string must already reach the last bit.
void setUnsignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, uint64_t value) {
    for (uint64_t j = 0; j < bits; j++, offset++) {
        const uint64_t bitval = (value >> (bits - 1 - j)) & 1;
        const int shift = 7 - static_cast<int>(offset & 7);
        unsigned char byteval = p[offset >> 3];
        byteval = static_cast<unsigned char>((byteval & ~(1 << shift)) | (bitval << shift));
        p[offset >> 3] = byteval;
    }
}

// The conversion keeps the two's complement pattern, so the low bits are the right ones for a
// negative number: -2 in 4 bits is stored as 1110.
void setSignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, int64_t value) {
    setUnsignedBitfield(p, offset, bits, static_cast<uint64_t>(value));
}

// Tells whether value + incr leaves the range 0 to max: 0 if it fits, 1 above, -1 below, though
// WRAP returns 1 for both. limit is written only on overflow and only for WRAP and SAT. For 8
// bits, 250 + 10 gives 4 under WRAP and 255 under SAT; 5 - 10 gives 251 and 0.
int checkUnsignedBitfieldOverflow(uint64_t value, int64_t incr, uint64_t bits, int owtype, uint64_t *limit) {
    const uint64_t max = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    int result = 0;
    // The order matters: max - value is computed only once value is known not to exceed max, so it
    // cannot wrap below zero.
    if (value > max || (incr > 0 && static_cast<uint64_t>(incr) > max - value))
        result = 1;
    else if (incr < 0 && 0 - static_cast<uint64_t>(incr) > value)
        result = -1;
    if (result == 0) return 0;
    if (limit != nullptr) {
        if (owtype == BFOVERFLOW_WRAP)
            *limit = (value + static_cast<uint64_t>(incr)) & max;
        else if (owtype == BFOVERFLOW_SAT)
            *limit = result > 0 ? max : 0;
    }
    return owtype == BFOVERFLOW_WRAP ? 1 : result;
}

// The signed counterpart, with the same results and the same rule for limit. For 8 bits the range
// is -128 to 127, so 120 + 10 gives -126 under WRAP and 127 under SAT.
int checkSignedBitfieldOverflow(int64_t value, int64_t incr, uint64_t bits, int owtype, int64_t *limit) {
    const int64_t max = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
    // Derived from max so that one bit works too: max is 0 and min is -1.
    const int64_t min = bits == 64 ? INT64_MIN : -max - 1;
    int64_t sum;
    const bool fWrapped = __builtin_add_overflow(value, incr, &sum);
    int result = 0;
    // When the 64-bit sum itself wrapped, its value says nothing about the direction, but the sign
    // of incr does: only a positive increment can pass the top and only a negative one the bottom.
    if (value > max || (fWrapped ? incr > 0 : sum > max))
        result = 1;
    else if (value < min || (fWrapped ? incr < 0 : sum < min))
        result = -1;
    if (result == 0) return 0;
    if (limit != nullptr) {
        if (owtype == BFOVERFLOW_WRAP) {
            uint64_t res = static_cast<uint64_t>(value) + static_cast<uint64_t>(incr);
            // Brings the sum back to the field's width by copying its sign bit upwards, or
            // clearing the bits above: 130 is 0x82, whose bit 7 is set, so it becomes -126. With
            // 64 bits the unsigned addition has already wrapped.
            if (bits < 64) {
                const uint64_t mask = ~0ULL << bits;
                if (res & (1ULL << (bits - 1)))
                    res |= mask;
                else
                    res &= ~mask;
            }
            *limit = static_cast<int64_t>(res);
        } else if (owtype == BFOVERFLOW_SAT) {
            *limit = result > 0 ? max : min;
        }
    }
    return owtype == BFOVERFLOW_WRAP ? 1 : result;
}

// ---- SETBIT, GETBIT ----

void setbitCommand(client *c) {
    uint64_t bitoffset;
    if (getBitOffsetFromArgument(c, c->argv[2], &bitoffset, 0, 0) != C_OK) return;
    long on;
    if (getLongFromObjectOrReply(c, c->argv[3], &on, "bit is not an integer or out of range") != C_OK) return;
    // Any bit other than the lowest being set means that the number is neither 0 nor 1; negative
    // numbers are caught as well.
    if (on & ~1L) {
        addReplyError(c, "bit is not an integer or out of range");
        return;
    }
    qobj *o = lookupStringForBitCommand(c, bitoffset);
    if (o == nullptr) return;

    // Taken after the lookup, because growing the string may move it. Offset 10 is byte 1, and bit
    // 7 - 2 = 5 of that byte counted from the lowest.
    unsigned char *p = reinterpret_cast<unsigned char *>(szFromObj(o)) + (bitoffset >> 3);
    const int bit = 7 - static_cast<int>(bitoffset & 7);
    const int oldbit = (*p >> bit) & 1;
    *p = static_cast<unsigned char>((*p & ~(1 << bit)) | (on << bit));
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "setbit", c->argv[1], c->db->id);
    g_pserver->dirty++;
    addReply(c, oldbit ? shared.cone : shared.czero);
}

void getbitCommand(client *c) {
    uint64_t bitoffset;
    if (getBitOffsetFromArgument(c, c->argv[2], &bitoffset, 0, 0) != C_OK) return;
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STRING)) return;

    char llbuf[LONG_STR_SIZE];
    long len;
    const unsigned char *p = getObjectReadOnlyString(o, &len, llbuf);
    const uint64_t byte = bitoffset >> 3;
    int bitval = 0;
    // Positions past the end read as 0, and the string is not lengthened for them.
    if (byte < static_cast<uint64_t>(len)) bitval = (p[byte] >> (7 - (bitoffset & 7))) & 1;
    addReply(c, bitval ? shared.cone : shared.czero);
}

// ---- BITCOUNT, BITPOS ----

namespace {

// Turns start and end, negative counting back from total, into indexes within
// [0, total - 1]; end may then lie below start.
void normaliseRange(long long *start, long long *end, long long total) {
    if (*start < 0) *start += total;
    if (*end < 0) *end += total;
    if (*start < 0) *start = 0;
    if (*end < 0) *end = 0;
    if (*end >= total) *end = total - 1;
}

// The optional unit word after a range: BYTE (the default) or BIT. C_ERR after the syntax
// error reply for any other word.
int parseRangeUnit(client *c, qobj *o, bool *fBit) {
    if (argIs(o, "bit")) {
        *fBit = true;
    } else if (argIs(o, "byte")) {
        *fBit = false;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return C_ERR;
    }
    return C_OK;
}

// The first bit equal to bit in bits [startbit, endbit] of p, or -1.
long long bitposInBitRange(const unsigned char *p, long long startbit, long long endbit, int bit) {
    const long long sbyte = startbit >> 3, ebyte = endbit >> 3;
    auto scanBits = [&](long long from, long long to) -> long long {
        for (long long b = from; b <= to; b++) {
            if (((p[b >> 3] >> (7 - (b & 7))) & 1) == bit) return b;
        }
        return -1;
    };
    // Within a single byte the three parts would overlap, so the range is scanned directly.
    if (sbyte == ebyte) return scanBits(startbit, endbit);
    long long pos = scanBits(startbit, sbyte * 8 + 7);
    if (pos != -1) return pos;
    const long long middle = ebyte - sbyte - 1;
    if (middle > 0) {
        pos = quarvBitpos(p + sbyte + 1, static_cast<unsigned long>(middle), bit);
        // Looking for 0 in all ones answers the bit after the middle bytes: keep going.
        if (pos != -1 && pos < middle * 8) return (sbyte + 1) * 8 + pos;
    }
    return scanBits(ebyte * 8, endbit);
}

}  // namespace

void bitcountCommand(client *c) {
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STRING)) return;
    char llbuf[LONG_STR_SIZE];
    long strlen;
    const unsigned char *p = getObjectReadOnlyString(o, &strlen, llbuf);

    long long start, end;
    bool fBit = false;
    if (c->argc == 4 || c->argc == 5) {
        if (getLongLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != C_OK) return;
        if (getLongLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != C_OK) return;
        if (c->argc == 5 && parseRangeUnit(c, c->argv[4], &fBit) != C_OK) return;
        // Must come before normaliseRange. On a 1-byte string the reversed range -1 to -5 would
        // have both ends raised to 0 and would count that byte instead of nothing.
        if (start < 0 && end < start) {
            addReply(c, shared.czero);
            return;
        }
        normaliseRange(&start, &end, fBit ? static_cast<long long>(strlen) * 8 : strlen);
    } else if (c->argc == 2) {
        start = 0;
        end = strlen - 1;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // Also covers an empty string, where end is -1.
    if (start > end) {
        addReply(c, shared.czero);
        return;
    }
    if (!fBit) {
        addReplyLongLong(c, quarvPopcount(p + start, end - start + 1));
        return;
    }
    // Whole bytes, less the bits of the first and last byte outside the range.
    const long long sbyte = start >> 3, ebyte = end >> 3;
    // Selects the bits before start in its byte: start & 7 = 3 gives 0xE0, the top three, and 0
    // gives no bits. tailMask does the same for the bits after end: end & 7 = 5 gives 0x03.
    const unsigned char headMask = static_cast<unsigned char>(0xff << (8 - (start & 7)));
    const unsigned char tailMask = static_cast<unsigned char>((1 << (7 - (end & 7))) - 1);
    unsigned char head = p[sbyte] & headMask, tail = p[ebyte] & tailMask;
    long long count = quarvPopcount(p + sbyte, ebyte - sbyte + 1);
    // The masks cannot overlap, even when both apply to the same byte, because start <= end. For
    // one byte 0xFF and bits 3 to 5 the count is 8 - 3 - 2 = 3.
    count -= quarvPopcount(&head, 1) + quarvPopcount(&tail, 1);
    addReplyLongLong(c, count);
}

void bitposCommand(client *c) {
    long long bit;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &bit, nullptr) != C_OK) return;
    if (bit != 0 && bit != 1) {
        addReplyError(c, "The bit argument must be 1 or 0.");
        return;
    }
    qobj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o == nullptr) {
        // A missing key is treated as endless zeros: the first 0 is at position 0 and there is no
        // 1. Any range given is not looked at.
        addReplyLongLong(c, bit ? -1 : 0);
        return;
    }
    if (checkType(c, o, OBJ_STRING)) return;
    char llbuf[LONG_STR_SIZE];
    long strlen;
    const unsigned char *p = getObjectReadOnlyString(o, &strlen, llbuf);

    long long start = 0, end = 0;
    bool fEndGiven = false, fBit = false;
    if (c->argc > 6) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (c->argc >= 4) {
        if (getLongLongFromObjectOrReply(c, c->argv[3], &start, nullptr) != C_OK) return;
        if (c->argc >= 5) {
            if (getLongLongFromObjectOrReply(c, c->argv[4], &end, nullptr) != C_OK) return;
            fEndGiven = true;
        }
        if (c->argc == 6 && parseRangeUnit(c, c->argv[5], &fBit) != C_OK) return;
        const long long total = fBit ? static_cast<long long>(strlen) * 8 : strlen;
        // The default end has to be set before normaliseRange, which would otherwise take the
        // initial 0 as the end asked for.
        if (!fEndGiven) end = total - 1;
        normaliseRange(&start, &end, total);
    } else {
        end = strlen - 1;
    }
    if (end < start) {
        addReplyLongLong(c, -1);
        return;
    }
    // A unit word needs six arguments, so an end was given too, and running out of bits is simply
    // -1.
    if (fBit) {
        addReplyLongLong(c, bitposInBitRange(p, start, end, static_cast<int>(bit)));
        return;
    }
    const long long bytes = end - start + 1;
    long long pos = quarvBitpos(p + start, static_cast<unsigned long>(bytes), static_cast<int>(bit));
    // With an end given the range is all there is: all ones has no 0 in it. Without one,
    // the bit after the string counts as the first 0, as if the string were padded.
    if (fEndGiven && bit == 0 && pos == bytes * 8) {
        addReplyLongLong(c, -1);
        return;
    }
    // quarvBitpos counts from the first byte searched. With start = 2, position 3 becomes 19 in
    // the whole string; -1 must stay as it is.
    if (pos != -1) pos += start * 8;
    addReplyLongLong(c, pos);
}

// ---- BITOP ----

namespace {

enum class BitOp { And, Or, Xor, Not, LShift, RShift };

struct bitopName {
    const char *word;
    BitOp op;
};
constexpr bitopName kBitopNames[] = {{"and", BitOp::And},   {"or", BitOp::Or},         {"xor", BitOp::Xor},
                                     {"not", BitOp::Not},   {"lshift", BitOp::LShift}, {"rshift", BitOp::RShift}};

// The largest left shift BITOP makes, in bits: it bounds the growth of the result.
constexpr long long kMaxLeftShift = 1LL << 30;

// AND, OR, XOR and NOT of the sources into res (maxlen bytes, shorter sources padded with
// zero bytes).
void combineBytes(BitOp op, const unsigned char **src, const long *len, long numkeys, long minlen, long maxlen,
                  unsigned char *res) {
    long j = 0;
    // Four 64-bit words at a time over the bytes every source has.
    if (minlen >= 32 && numkeys <= 16) {
        const long blocks = minlen / 32;
        for (long b = 0; b < blocks; b++, j += 32) {
            uint64_t w[4];
            for (int k = 0; k < 4; k++) w[k] = loadWord(src[0] + j + 8 * k);
            for (long i = 1; i < numkeys; i++) {
                for (int k = 0; k < 4; k++) {
                    const uint64_t v = loadWord(src[i] + j + 8 * k);
                    if (op == BitOp::And)
                        w[k] &= v;
                    else if (op == BitOp::Or)
                        w[k] |= v;
                    else
                        w[k] ^= v;
                }
            }
            if (op == BitOp::Not) {
                for (uint64_t &v : w) v = ~v;
            }
            for (int k = 0; k < 4; k++) storeWord(res + j + 8 * k, w[k]);
        }
    }
    for (; j < maxlen; j++) {
        // The length test comes before the access, so a missing source, with a null pointer and
        // length 0, supplies zero bytes.
        unsigned char output = j < len[0] ? src[0][j] : 0;
        if (op == BitOp::Not) output = static_cast<unsigned char>(~output);
        for (long i = 1; i < numkeys; i++) {
            const unsigned char byte = j < len[i] ? src[i][j] : 0;
            if (op == BitOp::And) {
                output &= byte;
                // Once a byte is 0, further ANDs cannot change it; the same goes for 0xff under
                // OR.
                if (output == 0) break;
            } else if (op == BitOp::Or) {
                output |= byte;
                if (output == 0xff) break;
            } else {
                output ^= byte;
            }
        }
        res[j] = output;
    }
}

// The source as a little-endian number shifted by `shift` bits (negative: to the right).
// Null for an empty result, with *reslen 0.
unsigned char *shiftBytes(const unsigned char *src, long len, long long shift, long *reslen) {
    if (shift >= 0) {
        const long q = static_cast<long>(shift / 8);
        const int r = static_cast<int>(shift % 8);
        // One extra byte takes the bits pushed out of the last one. For the single byte 0x81
        // shifted by 9, q = 1 and r = 1, so n = 3 and the result is 00 02 01.
        const long n = len + q + (r != 0 ? 1 : 0);
        *reslen = n;
        if (n == 0) return nullptr;
        // Zeroed memory is needed, because the loop does not write the q lowest bytes.
        auto *res = static_cast<unsigned char *>(zcalloc(n));
        unsigned carry = 0;
        for (long i = 0; i < len; i++) {
            const unsigned v = src[i];
            res[q + i] = static_cast<unsigned char>((v << r) | carry);
            carry = r != 0 ? v >> (8 - r) : 0;
        }
        if (r != 0) res[q + len] = static_cast<unsigned char>(carry);
        return res;
    }
    const unsigned long long k = 0ULL - static_cast<unsigned long long>(shift);
    const unsigned long long q = k / 8;
    const int r = static_cast<int>(k % 8);
    // Every bit is shifted out, so the result is empty and the caller deletes the destination.
    if (q >= static_cast<unsigned long long>(len)) {
        *reslen = 0;
        return nullptr;
    }
    const long n = len - static_cast<long>(q);
    *reslen = n;
    auto *res = static_cast<unsigned char *>(zmalloc(n));
    for (long j = 0; j < n; j++) {
        const unsigned lo = src[j + q];
        // The bits entering from above come from the next byte, or are 0 past the end. Shifting 00
        // 02 01 right by 9 gives n = 2: the first byte is (02 >> 1) | (01 << 7) = 0x81, the second
        // 0.
        const unsigned hi = j + static_cast<long>(q) + 1 < len ? src[j + q + 1] : 0;
        res[j] = static_cast<unsigned char>(r != 0 ? (lo >> r) | (hi << (8 - r)) : lo);
    }
    return res;
}

}  // namespace

// Checks the operation and its arguments, loads the sources, computes into a temporary buffer, and
// only then replaces the destination. After a wrong-typed source nothing is stored. The reply is
// the length of the result in bytes.
void bitopCommand(client *c) {
    const bitopName *found = nullptr;
    for (const bitopName &n : kBitopNames) {
        if (argIs(c->argv[1], n.word)) {
            found = &n;
            break;
        }
    }
    if (found == nullptr) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    const BitOp op = found->op;
    qobj *targetkey = c->argv[2];
    const bool fShift = op == BitOp::LShift || op == BitOp::RShift;

    if (op == BitOp::Not && c->argc != 4) {
        addReplyError(c, "BITOP NOT must be called with a single source key.");
        return;
    }
    long long shift = 0;  // left when positive
    if (fShift) {
        if (c->argc != 5) {
            addReplyError(c, "BITOP SHIFT must be called with a single source key and an integer shift.");
            return;
        }
        long long count;
        if (getLongLongFromObject(c->argv[4], &count) != C_OK) {
            addReplyError(c, "BITOP SHIFT's last parameter must be an integer");
            return;
        }
        // Either direction negates a negative count; -2^63 has no negation.
        if (count == LLONG_MIN) {
            addReplyError(c, "BITOP SHIFT value is too large.");
            return;
        }
        // RSHIFT by a negative count thus becomes a left shift and falls under the same cap, 2^30
        // bits or 128 MiB of growth. Right shifts need no cap, since they only shorten.
        shift = op == BitOp::LShift ? count : -count;
        if (shift > kMaxLeftShift) {
            addReplyError(c, "BITOP SHIFT value is too large.");
            return;
        }
    }

    // Every source is checked for its type before anything is computed.
    const long numkeys = fShift ? 1 : c->argc - 3;
    auto **objs = static_cast<qobj **>(zmalloc(sizeof(qobj *) * numkeys));
    auto **src = static_cast<const unsigned char **>(zmalloc(sizeof(unsigned char *) * numkeys));
    auto *len = static_cast<long *>(zmalloc(sizeof(long) * numkeys));
    long maxlen = 0, minlen = 0;
    long loaded = 0;
    bool fFailed = false;
    for (long j = 0; j < numkeys; j++) {
        qobj *o = lookupKeyRead(c->db, c->argv[j + 3]);
        if (o != nullptr && o->type != OBJ_STRING) {
            addReplyErrorObject(c, shared.wrongtypeerr);
            fFailed = true;
            break;
        }
        if (o == nullptr) {
            objs[j] = nullptr;
            src[j] = nullptr;
            len[j] = 0;
        } else {
            // Held until the result is stored: the destination may be a source.
            objs[j] = getDecodedObject(o);
            src[j] = reinterpret_cast<const unsigned char *>(szFromObj(objs[j]));
            len[j] = static_cast<long>(sdslen(szFromObj(objs[j])));
        }
        // Counts the filled entries, so that after a wrong-typed source the release loop at the
        // end does not read the unset ones.
        loaded++;
        if (len[j] > maxlen) maxlen = len[j];
        // The first source sets minlen, as its starting value of 0 would otherwise never be
        // raised.
        if (j == 0 || len[j] < minlen) minlen = len[j];
    }

    if (!fFailed) {
        unsigned char *res = nullptr;
        long reslen = 0;
        if (fShift) {
            res = shiftBytes(src[0], len[0], shift, &reslen);
        } else if (maxlen > 0) {
            res = static_cast<unsigned char *>(zmalloc(maxlen));
            reslen = maxlen;
            combineBytes(op, src, len, numkeys, minlen, maxlen, res);
        }
        if (reslen > 0) {
            qobj *o = createObject(OBJ_STRING, sdsnewlen(res, reslen));
            genericSetKey(c, c->db, targetkey, o, 0, 1);
            notifyKeyspaceEvent(NOTIFY_STRING, "set", targetkey, c->db->id);
            // Drops the reference held since createObject, once the key has been set.
            decrRefCount(o);
            g_pserver->dirty++;
        } else if (dbDelete(c->db, targetkey)) {
            signalModifiedKey(c, c->db, targetkey);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", targetkey, c->db->id);
            g_pserver->dirty++;
        }
        zfree(res);
        addReplyLongLong(c, reslen);
    }

    for (long j = 0; j < loaded; j++) {
        if (objs[j] != nullptr) decrRefCount(objs[j]);
    }
    zfree(objs);
    zfree(src);
    zfree(len);
}

// ---- BITFIELD ----

namespace {

// Get leaves the string alone; the other two count as writes and decide whether the key is created
// or lengthened.
enum class BitfieldOpcode { Get, Set, Incrby };

// One parsed subcommand. The whole list is built before any of it runs, so a mistake in a later
// subcommand leaves the key untouched.
struct bitfieldOp {
    uint64_t offset;
    int64_t i64;  // SET value or INCRBY increment
    BitfieldOpcode opcode;
    // The policy in force when this subcommand was parsed; a later OVERFLOW does not alter it.
    int owtype;
    int bits;
    bool sign;
};

// i1..i64 or u1..u63. C_ERR after the type error reply.
int getBitfieldTypeFromArgument(client *c, qobj *o, bool *sign, int *bits) {
    const char *p = sdsEncodedObject(o) ? szFromObj(o) : "";
    long long llbits = 0;
    bool fOk = false;
    if ((p[0] == 'i' || p[0] == 'I' || p[0] == 'u' || p[0] == 'U') &&
        string2ll(p + 1, strlen(p + 1), &llbits)) {
        *sign = p[0] == 'i' || p[0] == 'I';
        // Unsigned fields stop at 63 bits because values are replied as signed 64-bit integers,
        // which hold every u63 value but not every u64.
        fOk = llbits >= 1 && ((*sign && llbits <= 64) || (!*sign && llbits <= 63));
    }
    if (!fOk) {
        addReplyError(c, "Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported but i64 is.");
        return C_ERR;
    }
    *bits = static_cast<int>(llbits);
    return C_OK;
}

// Flag of bitfieldGeneric: the read-only command.
constexpr int BITFIELD_FLAG_READONLY = 1 << 0;

// Works in two passes: parse all subcommands into ops, then run them in order on one string. Each
// return path after parsing has to free ops.
void bitfieldGeneric(client *c, int flags) {
    bitfieldOp *ops = nullptr;
    int numops = 0, changes = 0;
    int owtype = BFOVERFLOW_WRAP;
    uint64_t highestWriteOffset = 0;
    bool fFailed = false;

    for (int j = 2; j < c->argc; j++) {
        // The number of arguments after this word. A subcommand lacking some of its own falls
        // through to the syntax error.
        const int remargs = c->argc - j - 1;
        qobj *word = c->argv[j];
        BitfieldOpcode opcode;
        if (argIs(word, "get") && remargs >= 2) {
            opcode = BitfieldOpcode::Get;
        } else if (argIs(word, "set") && remargs >= 3) {
            opcode = BitfieldOpcode::Set;
        } else if (argIs(word, "incrby") && remargs >= 3) {
            opcode = BitfieldOpcode::Incrby;
        } else if (argIs(word, "overflow") && remargs >= 1) {
            // Steps onto the policy word, and the loop then moves past it. The policy holds for
            // the subcommands after it until the next OVERFLOW; before the first one it is WRAP.
            qobj *policy = c->argv[++j];
            if (argIs(policy, "wrap")) {
                owtype = BFOVERFLOW_WRAP;
            } else if (argIs(policy, "sat")) {
                owtype = BFOVERFLOW_SAT;
            } else if (argIs(policy, "fail")) {
                owtype = BFOVERFLOW_FAIL;
            } else {
                addReplyError(c, "Invalid OVERFLOW type specified");
                fFailed = true;
                break;
            }
            continue;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            fFailed = true;
            break;
        }

        bool sign;
        int bits;
        uint64_t bitoffset;
        if (getBitfieldTypeFromArgument(c, c->argv[j + 1], &sign, &bits) != C_OK ||
            getBitOffsetFromArgument(c, c->argv[j + 2], &bitoffset, 1, bits) != C_OK) {
            fFailed = true;
            break;
        }
        long long i64 = 0;
        if (opcode != BitfieldOpcode::Get) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 3], &i64, nullptr) != C_OK) {
                fFailed = true;
                break;
            }
            changes++;
            // The last bit the field touches: a u8 at offset 100 ends at bit 107, so the string
            // must reach byte 13.
            const uint64_t last = bitoffset + bits - 1;
            if (last > highestWriteOffset) highestWriteOffset = last;
        }
        ops = static_cast<bitfieldOp *>(zrealloc(ops, sizeof(bitfieldOp) * (numops + 1)));
        ops[numops++] = {bitoffset, i64, opcode, owtype, bits, sign};
        // Skips the type, the offset and, for writes, the value; the loop's own step then reaches
        // the next word.
        j += opcode == BitfieldOpcode::Get ? 2 : 3;
    }
    if (fFailed) {
        zfree(ops);
        return;
    }

    qobj *o;
    // With only reads the key is neither created nor lengthened, and o may be null when it does
    // not exist.
    if (changes == 0) {
        o = lookupKeyRead(c->db, c->argv[1]);
        if (checkType(c, o, OBJ_STRING)) {
            zfree(ops);
            return;
        }
    } else {
        // Refused before the write lookup, so the read-only command cannot create or grow a key.
        if (flags & BITFIELD_FLAG_READONLY) {
            zfree(ops);
            addReplyError(c, "BITFIELD_RO only supports the GET subcommand");
            return;
        }
        // Grows the string once, to the furthest bit any write needs, so each write below stays
        // inside it.
        o = lookupStringForBitCommand(c, highestWriteOffset);
        if (o == nullptr) {
            zfree(ops);
            return;
        }
    }

    addReplyArrayLen(c, numops);
    for (int j = 0; j < numops; j++) {
        const bitfieldOp &op = ops[j];
        if (op.opcode == BitfieldOpcode::Get) {
            // A field spans at most 9 bytes; bytes past the end read as zero.
            unsigned char buf[9] = {0};
            // Copies from the field's first byte on, so the offset inside buf is just op.offset &
            // 7. The widest case, 64 bits starting at bit 7, needs 71 bits or 9 bytes. Writes
            // earlier in the same call are already visible.
            if (o != nullptr) {
                char llbuf[LONG_STR_SIZE];
                long strlen;
                const unsigned char *src = getObjectReadOnlyString(o, &strlen, llbuf);
                const uint64_t byte = op.offset >> 3;
                for (uint64_t i = 0; i < sizeof(buf) && byte + i < static_cast<uint64_t>(strlen); i++)
                    buf[i] = src[byte + i];
            }
            if (op.sign)
                addReplyLongLong(c, getSignedBitfield(buf, op.offset & 7, op.bits));
            else
                addReplyLongLong(c, static_cast<long long>(getUnsignedBitfield(buf, op.offset & 7, op.bits)));
            continue;
        }

        auto *p = reinterpret_cast<unsigned char *>(szFromObj(o));
        const bool fSet = op.opcode == BitfieldOpcode::Set;
        if (op.sign) {
            const int64_t oldval = getSignedBitfield(p, op.offset, op.bits);
            int64_t newval, wrapped = 0;
            int overflow;
            if (fSet) {
                newval = op.i64;
                // An increment of 0 turns the overflow check into a plain range check of the new
                // value: SET i8 to 200 gives -56 under WRAP and 127 under SAT.
                overflow = checkSignedBitfieldOverflow(newval, 0, op.bits, op.owtype, &wrapped);
            } else {
                // Added as unsigned, because signed overflow is undefined. If the sum does not fit
                // the field, the value from the check replaces it.
                newval = static_cast<int64_t>(static_cast<uint64_t>(oldval) + static_cast<uint64_t>(op.i64));
                overflow = checkSignedBitfieldOverflow(oldval, op.i64, op.bits, op.owtype, &wrapped);
            }
            if (overflow) newval = wrapped;
            // FAIL writes nothing and replies null, so the array still has one element per
            // subcommand. newval is then 0, since the check left wrapped alone, and is not used.
            if (overflow && op.owtype == BFOVERFLOW_FAIL) {
                addReplyNull(c);
            } else {
                // SET answers with the old value and INCRBY with the new one, so oldval must be
                // read before the write.
                addReplyLongLong(c, fSet ? oldval : newval);
                setSignedBitfield(p, op.offset, op.bits, newval);
            }
        } else {
            const uint64_t oldval = getUnsignedBitfield(p, op.offset, op.bits);
            uint64_t newval, wrapped = 0;
            int overflow;
            if (fSet) {
                // A negative value turns into a very large unsigned one, above max for every width
                // allowed here, and so counts as overflow: -1 into u8 becomes 255 under both WRAP
                // and SAT.
                newval = static_cast<uint64_t>(op.i64);
                overflow = checkUnsignedBitfieldOverflow(newval, 0, op.bits, op.owtype, &wrapped);
            } else {
                newval = oldval + static_cast<uint64_t>(op.i64);
                overflow = checkUnsignedBitfieldOverflow(oldval, op.i64, op.bits, op.owtype, &wrapped);
            }
            if (overflow) newval = wrapped;
            if (overflow && op.owtype == BFOVERFLOW_FAIL) {
                addReplyNull(c);
            } else {
                addReplyLongLong(c, static_cast<long long>(fSet ? oldval : newval));
                setUnsignedBitfield(p, op.offset, op.bits, newval);
            }
        }
    }

    if (changes != 0) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_STRING, "setbit", c->argv[1], c->db->id);
        // Adds the number of write subcommands, including any that FAIL declined, while the signal
        // and the event are sent once per call.
        g_pserver->dirty += changes;
    }
    zfree(ops);
}

}  // namespace

void bitfieldCommand(client *c) { bitfieldGeneric(c, 0); }

void bitfieldroCommand(client *c) { bitfieldGeneric(c, BITFIELD_FLAG_READONLY); }
