// HyperLogLog sketches in string values. See hyperloglog.h for the layout and the contract.

#include "hyperloglog.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bitops.h"
#include "db.h"
#include "notify.h"
#include "object.h"
#include "replies.h"
#include "server.h"

namespace {

// The low HLL_P bits of a hash choose the register, which works as a mask because the register
// count is a power of two.
constexpr uint64_t HLL_P_MASK = HLL_REGISTERS - 1;
constexpr int HLL_REGISTER_MAX = (1 << HLL_BITS) - 1;
// Highest encoding byte accepted in a stored value. isHLLObjectOrReply rejects anything above it
// before the registers are looked at.
constexpr int HLL_MAX_ENCODING = 1;
constexpr double HLL_ALPHA_INF = 0.721347520444481703680;  // 1 / (2 ln 2)

const char c_szInvalidHll[] = "-WRONGTYPE Key is not a valid HyperLogLog string value.";
const char c_szCorruptHll[] = "-INVALIDOBJ Corrupted HLL object detected";

// Sparse opcodes:
//   ZERO  00xxxxxx           xxxxxx + 1 zero registers (1 to 64)
//   XZERO 01xxxxxx yyyyyyyy  (xxxxxx << 8 | yyyyyyyy) + 1 zero registers (1 to 16384)
//   VAL   1vvvvvxx           xx + 1 registers (1 to 4) of value vvvvv + 1 (1 to 32)
constexpr int HLL_SPARSE_VAL_MAX_VALUE = 32;
constexpr int HLL_SPARSE_VAL_MAX_LEN = 4;
constexpr int HLL_SPARSE_ZERO_MAX_LEN = 64;

// The two top bits separate ZERO from XZERO, while the top bit alone marks VAL. The walks below
// test ZERO, then XZERO, and take whatever is left as VAL.
inline bool sparseIsZero(const uint8_t *p) { return (*p & 0xc0) == 0; }
inline bool sparseIsXzero(const uint8_t *p) { return (*p & 0xc0) == 0x40; }
inline bool sparseIsVal(const uint8_t *p) { return (*p & 0x80) != 0; }
inline int sparseZeroLen(const uint8_t *p) { return (*p & 0x3f) + 1; }
inline int sparseXzeroLen(const uint8_t *p) { return (((*p & 0x3f) << 8) | p[1]) + 1; }
inline int sparseValValue(const uint8_t *p) { return ((*p >> 2) & 0x1f) + 1; }
inline int sparseValLen(const uint8_t *p) { return (*p & 0x3) + 1; }
// Requires val in 1 to 32 and len in 1 to 4, since larger numbers would spill into neighbouring
// bit fields. Value 5 over 2 registers gives (4 << 2 | 1) | 0x80 = 0x91.
inline void sparseValSet(uint8_t *p, int val, int len) {
    *p = static_cast<uint8_t>((((val - 1) << 2) | (len - 1)) | 0x80);
}
// Requires len in 1 to 64: the stored number is len - 1, and a larger one would set the opcode
// bits.
inline void sparseZeroSet(uint8_t *p, int len) { *p = static_cast<uint8_t>(len - 1); }
// Requires len in 1 to 16384. The high six bits of len - 1 go first: a run of 300 stores 299 =
// 0x12b as the bytes 0x41 0x2b.
inline void sparseXzeroSet(uint8_t *p, int len) {
    const int l = len - 1;
    p[0] = static_cast<uint8_t>((l >> 8) | 0x40);
    p[1] = static_cast<uint8_t>(l & 0xff);
}

// The header points into the object's string buffer, so it goes stale once hllSparseToDense or
// hllSparseSet replaces that buffer. Fetch it again after either call.
inline hllhdr *hdrOf(qobj *o) { return reinterpret_cast<hllhdr *>(szFromObj(o)); }
inline const hllhdr *hdrOf(const qobj *o) { return reinterpret_cast<const hllhdr *>(szFromObj(o)); }

// The cached cardinality is a little-endian 64-bit number in card, and its topmost bit doubles as
// the stale flag. The remaining bits stay as they were, and are ignored until a new count
// overwrites them.
inline void invalidateCache(hllhdr *hdr) { hdr->card[7] |= 1 << 7; }
inline bool validCache(const hllhdr *hdr) { return (hdr->card[7] & (1 << 7)) == 0; }

// Histograms of register values, one counter per value.
void hllDenseRegHisto(const uint8_t *registers, int *reghisto) {
    // 4 registers in every 3 bytes, 16 in every 12.
    const uint8_t *r = registers;
    for (int j = 0; j < HLL_REGISTERS / 16; j++) {
        for (int k = 0; k < 4; k++, r += 3) {
            // Four 6-bit registers are packed low bits first: the first is the low 6 bits of b0,
            // the second the top 2 of b0 and the low 4 of b1, the third the top 4 of b1 and the
            // low 2 of b2, the last the top 6 of b2.
            const unsigned b0 = r[0], b1 = r[1], b2 = r[2];
            reghisto[b0 & 63]++;
            reghisto[((b0 >> 6) | (b1 << 2)) & 63]++;
            reghisto[((b1 >> 4) | (b2 << 4)) & 63]++;
            reghisto[(b2 >> 2) & 63]++;
        }
    }
}

// Tallies run lengths without expanding registers. Nothing is indexed by position here, so runs
// that add up to the wrong total show only in the final check, and only a caller that passes
// invalid learns of it. The histogram is then not meaningful.
void hllSparseRegHisto(const uint8_t *sparse, long sparselen, int *invalid, int *reghisto) {
    long idx = 0;
    const uint8_t *p = sparse, *end = sparse + sparselen;
    while (p < end) {
        int runlen;
        if (sparseIsZero(p)) {
            runlen = sparseZeroLen(p);
            idx += runlen;
            reghisto[0] += runlen;
            p++;
        } else if (sparseIsXzero(p)) {
            runlen = sparseXzeroLen(p);
            idx += runlen;
            reghisto[0] += runlen;
            p += 2;
        } else {
            runlen = sparseValLen(p);
            idx += runlen;
            reghisto[sparseValValue(p)] += runlen;
            p++;
        }
    }
    if (idx != HLL_REGISTERS && invalid != nullptr) *invalid = 1;
}

// Raw sketches keep one byte per register. Eight zero registers are recognised with a single
// comparison, which pays off on mostly empty sketches; memcpy does the load without demanding
// alignment.
void hllRawRegHisto(const uint8_t *registers, int *reghisto) {
    for (int j = 0; j < HLL_REGISTERS; j += 8) {
        uint64_t word;
        memcpy(&word, registers + j, sizeof(word));
        if (word == 0) {
            reghisto[0] += 8;
        } else {
            for (int k = 0; k < 8; k++) reghisto[registers[j + k]]++;
        }
    }
}

// The correction series of the estimator.
double hllSigma(double x) {
    // x is the share of zero registers. When all are zero the series diverges, and the infinity
    // returned here makes hllCount's quotient, and so the estimate, 0.
    if (x == 1.) return INFINITY;
    double zPrime;
    double y = 1;
    double z = x;
    do {
        x *= x;
        zPrime = z;
        z += x * y;
        y += y;
    } while (zPrime != z);
    return z;
}

double hllTau(double x) {
    // x is the share of registers not at the top value HLL_Q + 1. Both ends contribute nothing: 1
    // means no register is saturated, 0 means all are.
    if (x == 0. || x == 1.) return 0.;
    double zPrime;
    double y = 1.0;
    double z = 1 - x;
    do {
        x = sqrt(x);
        zPrime = z;
        y *= 0.5;
        z -= pow(1 - x, 2) * y;
    } while (zPrime != z);
    return z / 3;
}

void replyCorrupt(client *c) { addReplyError(c, c_szCorruptHll); }

// The bytes of an argument, whatever its encoding.
const unsigned char *argBytes(const qobj *o, size_t *len, char *llbuf) {
    // The callee stores a long, so the length goes through a local instead of casting the size_t
    // pointer.
    long l;
    // The returned bytes may lie in llbuf, so the caller's buffer has to live as long as the
    // result is used.
    const unsigned char *p = getObjectReadOnlyString(o, &l, llbuf);
    *len = static_cast<size_t>(l);
    return p;
}

}  // namespace

// ---- Registers and hashing ----

int hllDenseGetRegister(const uint8_t *registers, long index) {
    // A register may straddle two bytes. Register 1 starts at bit 6, so b is 0, fb is 6 and fb8 is
    // 2: its low 2 bits are the top of byte 0 and its high 4 bits the bottom of byte 1.
    const unsigned long bit = index * HLL_BITS;
    const unsigned long b = bit / 8;
    const unsigned fb = bit & 7;
    const unsigned fb8 = 8 - fb;
    // Byte b + 1 is read even when the register fits in byte b. For register 16383, b is 12287, so
    // the byte just after the 12288 register bytes must be readable.
    const unsigned b0 = registers[b], b1 = registers[b + 1];
    return static_cast<int>(((b0 >> fb) | (b1 << fb8)) & HLL_REGISTER_MAX);
}

// Requires val to fit in 6 bits, as it is not masked before being merged in. Each byte is cleared
// only where this register lies, which keeps its neighbours intact.
void hllDenseSetRegister(uint8_t *registers, long index, uint8_t val) {
    const unsigned long bit = index * HLL_BITS;
    const unsigned long b = bit / 8;
    const unsigned fb = bit & 7;
    const unsigned fb8 = 8 - fb;
    const unsigned v = val;
    registers[b] = static_cast<uint8_t>((registers[b] & ~(HLL_REGISTER_MAX << fb)) | (v << fb));
    // This store happens even for a register contained in byte b. With fb at 2, fb8 is 6, both
    // shifts yield 0 and the byte is written back unchanged.
    registers[b + 1] = static_cast<uint8_t>((registers[b + 1] & ~(HLL_REGISTER_MAX >> fb8)) | (v >> fb8));
}

uint64_t MurmurHash64A(const void *key, int len, unsigned int seed) {
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    uint64_t h = seed ^ (static_cast<uint64_t>(len) * m);
    const auto *data = static_cast<const uint8_t *>(key);
    // Whole 8-byte blocks end here; the remaining len & 7 bytes are mixed in by the switch.
    const uint8_t *end = data + (len - (len & 7));

    while (data != end) {
        // Little-endian on every host: the hash is part of the stored format.
        uint64_t k = 0;
        for (int i = 7; i >= 0; i--) k = (k << 8) | data[i];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
        data += 8;
    }
    // Each case adds one tail byte and falls through to the lower ones, so the multiplication at
    // case 1 runs once for any non-empty tail and not at all when the length is a multiple of 8.
    switch (len & 7) {
    case 7: h ^= static_cast<uint64_t>(data[6]) << 48; [[fallthrough]];
    case 6: h ^= static_cast<uint64_t>(data[5]) << 40; [[fallthrough]];
    case 5: h ^= static_cast<uint64_t>(data[4]) << 32; [[fallthrough]];
    case 4: h ^= static_cast<uint64_t>(data[3]) << 24; [[fallthrough]];
    case 3: h ^= static_cast<uint64_t>(data[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint64_t>(data[1]) << 8; [[fallthrough]];
    case 1:
        h ^= static_cast<uint64_t>(data[0]);
        h *= m;
        break;
    default: break;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// Splits the hash in two: the low HLL_P bits become the register index, and the count is the
// position of the lowest set bit in the rest, starting from 1. If the remaining bits end in 1000,
// the count is 4.
int hllPatLen(const unsigned char *ele, size_t elesize, long *index) {
    uint64_t hash = MurmurHash64A(ele, static_cast<int>(elesize), 0xadc83b19);
    *index = static_cast<long>(hash & HLL_P_MASK);
    hash >>= HLL_P;
    // A set bit above the 50 used ones bounds the count at 51.
    hash |= 1ULL << HLL_Q;
    uint64_t bit = 1;
    int count = 1;
    while ((hash & bit) == 0) {
        count++;
        bit <<= 1;
    }
    return count;
}

// Registers only ever rise: returns 1 when the register was raised, 0 when it already held count
// or more. The cached cardinality is not touched, so callers must invalidate it themselves.
int hllDenseSet(uint8_t *registers, long index, uint8_t count) {
    if (count <= hllDenseGetRegister(registers, index)) return 0;
    hllDenseSetRegister(registers, index, count);
    return 1;
}

int hllDenseAdd(uint8_t *registers, const unsigned char *ele, size_t elesize) {
    long index;
    const uint8_t count = static_cast<uint8_t>(hllPatLen(ele, elesize, &index));
    return hllDenseSet(registers, index, count);
}

// ---- Sparse representation ----

int hllSparseToDense(qobj *o) {
    // On success the object gets a new buffer and the old one is freed, which leaves earlier
    // pointers into it dangling. On C_ERR the object keeps its old string untouched. An already
    // dense value is left alone.
    sds sparse = szFromObj(o);
    const auto *oldhdr = reinterpret_cast<const hllhdr *>(sparse);
    if (oldhdr->encoding == HLL_DENSE) return C_OK;

    // The new buffer is zero-filled, so zero runs only need to advance idx.
    sds dense = sdsnewlen(nullptr, HLL_DENSE_SIZE);
    auto *hdr = reinterpret_cast<hllhdr *>(dense);
    memcpy(hdr, oldhdr, HLL_HDR_SIZE);  // the cached cardinality travels unchanged
    hdr->encoding = HLL_DENSE;

    long idx = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(sparse) + HLL_HDR_SIZE;
    const auto *end = reinterpret_cast<const uint8_t *>(sparse) + sdslen(sparse);
    while (p < end) {
        if (sparseIsZero(p)) {
            idx += sparseZeroLen(p);
            p++;
        } else if (sparseIsXzero(p)) {
            idx += sparseXzeroLen(p);
            p += 2;
        } else {
            int runlen = sparseValLen(p);
            const int regval = sparseValValue(p);
            // Checked before writing, because a VAL run is the only opcode that stores registers
            // here. Zero runs that go too far write nothing, and are caught by this test at the
            // next VAL or by the total after the loop.
            if (runlen + idx > HLL_REGISTERS) {
                sdsfree(dense);
                return C_ERR;
            }
            while (runlen--) hllDenseSetRegister(hdr->registers, idx++, static_cast<uint8_t>(regval));
            p++;
        }
    }
    // A sound sketch covers every register exactly once, so a short or long total means
    // corruption.
    if (idx != HLL_REGISTERS) {
        sdsfree(dense);
        return C_ERR;
    }
    sdsfree(sparse);
    o->setptr(dense);
    return C_OK;
}

// Raises one register to count inside the opcode stream. Returns 1 when it was raised, 0 when it
// already held at least count, and -1 when the opcodes are corrupt. The object's buffer may be
// reallocated or replaced by a dense one, so callers must not keep pointers into it.
int hllSparseSet(qobj *o, long index, uint8_t count) {
    // A VAL opcode cannot hold more than 32, while hllPatLen can return up to 51, so one rare
    // element is enough to make the sketch dense.
    if (count > HLL_SPARSE_VAL_MAX_VALUE) goto promote;
    {
        // The worst growth of one update is 3 bytes: room first, so no pointer below moves.
        o->setptr(sdsMakeRoomFor(szFromObj(o), 3));
        sds s = szFromObj(o);
        uint8_t *sparse = reinterpret_cast<uint8_t *>(s) + HLL_HDR_SIZE;
        uint8_t *p = sparse;
        uint8_t *end = reinterpret_cast<uint8_t *>(s) + sdslen(s);
        uint8_t *prev = nullptr;
        long first = 0;
        long span = 0;

        // The opcode covering index, and the one before it.
        while (p < end) {
            long oplen = 1;
            if (sparseIsZero(p)) {
                span = sparseZeroLen(p);
            } else if (sparseIsVal(p)) {
                span = sparseValLen(p);
            } else {
                span = sparseXzeroLen(p);
                oplen = 2;
            }
            // first is the register where the current opcode starts. Stopping before the updates
            // below leaves p, first and span describing the opcode that covers index, and prev
            // null if that is the very first one.
            if (index <= first + span - 1) break;
            prev = p;
            p += oplen;
            first += span;
        }
        if (p >= end) return -1;  // the opcodes end before index: corrupt

        uint8_t *next = sparseIsXzero(p) ? p + 2 : p + 1;
        // A null next means p is the last opcode, so there is no tail to move.
        if (next >= end) next = nullptr;

        const bool isZero = sparseIsZero(p), isXzero = sparseIsXzero(p), isVal = sparseIsVal(p);
        long runlen = 0;
        if (isZero)
            runlen = sparseZeroLen(p);
        else if (isXzero)
            runlen = sparseXzeroLen(p);
        else
            runlen = sparseValLen(p);

        if (isVal) {
            const int oldcount = sparseValValue(p);
            // The whole run already holds at least count, so nothing changes and the cached
            // cardinality stays valid.
            if (oldcount >= count) return 0;
            // A run of one register is rewritten in place with no change in length. The same holds
            // for a ZERO of one register below.
            if (runlen == 1) {
                sparseValSet(p, count, 1);
                goto updated;
            }
        }
        if (isZero && runlen == 1) {
            sparseValSet(p, count, 1);
            goto updated;
        }

        {
            // Split the opcode into up to three: the run before index, index, the run after.
            uint8_t seq[5], *n = seq;
            // Example: VAL 2 covering registers 10 to 13, with register 11 raised to 5, becomes
            // VAL 2 of length 1, VAL 5 of length 1 and VAL 2 of length 2. In a fresh sketch,
            // raising register 100 gives XZERO 100, VAL, XZERO 16283: 5 bytes instead of 2.
            const long last = first + span - 1;
            if (isZero || isXzero) {
                if (index != first) {
                    const int len = static_cast<int>(index - first);
                    // A left-over zero run takes the short form when it fits, so splitting an
                    // XZERO can leave one or two ZERO opcodes instead.
                    if (len > HLL_SPARSE_ZERO_MAX_LEN) {
                        sparseXzeroSet(n, len);
                        n += 2;
                    } else {
                        sparseZeroSet(n, len);
                        n++;
                    }
                }
                sparseValSet(n, count, 1);
                n++;
                if (index != last) {
                    const int len = static_cast<int>(last - index);
                    if (len > HLL_SPARSE_ZERO_MAX_LEN) {
                        sparseXzeroSet(n, len);
                        n += 2;
                    } else {
                        sparseZeroSet(n, len);
                        n++;
                    }
                }
            } else {
                const int curval = sparseValValue(p);
                if (index != first) {
                    sparseValSet(n, curval, static_cast<int>(index - first));
                    n++;
                }
                sparseValSet(n, count, 1);
                n++;
                if (index != last) {
                    sparseValSet(n, curval, static_cast<int>(last - index));
                    n++;
                }
            }

            const long seqlen = n - seq;
            const long oldlen = isXzero ? 2 : 1;
            const long deltalen = seqlen - oldlen;
            // Only updates that lengthen the string can hit the size limit. The new opcodes are
            // still in seq at this point, so the conversion reads an unmodified sparse string.
            if (deltalen > 0 && sdslen(s) + deltalen > g_pserver->hll_sparse_max_bytes) goto promote;
            // The tail has to move before seq is copied over p, or a longer sequence would
            // overwrite it. deltalen can also be negative, when an XZERO is replaced by a single
            // VAL byte, and then the tail moves down.
            if (deltalen != 0 && next != nullptr) memmove(next + deltalen, next, end - next);
            sdsIncrLen(s, deltalen);
            memcpy(p, seq, seqlen);
            end += deltalen;
        }

    updated:
        // Join adjacent VAL opcodes of one value around the change, so that a sketch that
        // grows and shrinks its runs stays as short as it can be.
        p = prev != nullptr ? prev : sparse;
        // Five steps cover the previous opcode, up to three new ones and the one that follows.
        // Farther opcodes were not affected by this update.
        int scanlen = 5;
        while (p < end && scanlen--) {
            if (sparseIsXzero(p)) {
                p += 2;
                continue;
            }
            if (sparseIsZero(p)) {
                p++;
                continue;
            }
            if (p + 1 < end && sparseIsVal(p + 1)) {
                const int v1 = sparseValValue(p), v2 = sparseValValue(p + 1);
                if (v1 == v2) {
                    const int len = sparseValLen(p) + sparseValLen(p + 1);
                    // Two runs are joined only if the sum fits a single opcode: lengths 1 and 2 of
                    // the same value become one VAL of length 3, while 3 and 2 stay apart.
                    if (len <= HLL_SPARSE_VAL_MAX_LEN) {
                        // The joined opcode is written over the second one, then everything from
                        // there shifts down a byte over the first. p now points at the joined
                        // opcode.
                        sparseValSet(p + 1, v1, len);
                        memmove(p, p + 1, end - (p + 1));
                        sdsIncrLen(s, -1);
                        end--;
                        continue;  // the merged opcode may join the next one too
                    }
                }
            }
            p++;
        }
        invalidateCache(reinterpret_cast<hllhdr *>(s));
        return 1;
    }

// Reached when the value or the size no longer suits the sparse form. The conversion keeps every
// register, and the pending update is then applied to the dense copy.
promote:
    if (hllSparseToDense(o) == C_ERR) return -1;
    {
        hllhdr *hdr = hdrOf(o);
        // The sparse register was below count, so the dense one is too.
        const int dense_retval = hllDenseSet(hdr->registers, index, count);
        serverAssert(dense_retval == 1);
        invalidateCache(hdr);
        return dense_retval;
    }
}

int hllSparseAdd(qobj *o, const unsigned char *ele, size_t elesize) {
    long index;
    const uint8_t count = static_cast<uint8_t>(hllPatLen(ele, elesize, &index));
    return hllSparseSet(o, index, count);
}

// Returns 1 when a register was raised, 0 when not, -1 on corruption or an unknown encoding. Only
// the sparse path clears the cached cardinality, so callers invalidate it after a change.
int hllAdd(qobj *o, const unsigned char *ele, size_t elesize) {
    hllhdr *hdr = hdrOf(o);
    switch (hdr->encoding) {
    case HLL_DENSE: return hllDenseAdd(hdr->registers, ele, elesize);
    case HLL_SPARSE: return hllSparseAdd(o, ele, elesize);
    default: return -1;
    }
}

// max holds one byte per register and keeps the larger value of the two sketches. After C_ERR it
// may already contain part of the broken input, so the caller has to discard it.
int hllMerge(uint8_t *max, const qobj *hll) {
    const hllhdr *hdr = hdrOf(hll);
    if (hdr->encoding == HLL_DENSE) {
        for (long i = 0; i < HLL_REGISTERS; i++) {
            const int val = hllDenseGetRegister(hdr->registers, i);
            if (val > max[i]) max[i] = static_cast<uint8_t>(val);
        }
        return C_OK;
    }
    // Any encoding other than dense is walked as sparse, so the object must have passed
    // isHLLObjectOrReply first.
    const auto *p = reinterpret_cast<const uint8_t *>(szFromObj(hll));
    const uint8_t *end = p + sdslen(szFromObj(hll));
    p += HLL_HDR_SIZE;
    long i = 0;
    while (p < end) {
        if (sparseIsZero(p)) {
            i += sparseZeroLen(p);
            p++;
        } else if (sparseIsXzero(p)) {
            i += sparseXzeroLen(p);
            p += 2;
        } else {
            int runlen = sparseValLen(p);
            const int regval = sparseValValue(p);
            if (runlen + i > HLL_REGISTERS) return C_ERR;
            while (runlen--) {
                if (regval > max[i]) max[i] = static_cast<uint8_t>(regval);
                i++;
            }
            p++;
        }
    }
    return i == HLL_REGISTERS ? C_OK : C_ERR;
}

// Estimates the cardinality from the histogram of register values alone. For a sparse sketch hdr
// must be the start of an sds, as its length is read from there. invalid may be null, and is set
// only when a sparse walk does not cover every register.
uint64_t hllCount(const hllhdr *hdr, int *invalid) {
    const double m = HLL_REGISTERS;
    // A register has 6 bits, so 64 counters cover every value it can hold.
    int reghisto[64] = {0};

    if (hdr->encoding == HLL_DENSE) {
        hllDenseRegHisto(hdr->registers, reghisto);
    } else if (hdr->encoding == HLL_SPARSE) {
        // The caller hands a whole string value: its length is the sds's.
        const auto s = reinterpret_cast<sds>(const_cast<hllhdr *>(hdr));
        hllSparseRegHisto(hdr->registers, static_cast<long>(sdslen(s)) - HLL_HDR_SIZE, invalid, reghisto);
    } else if (hdr->encoding == HLL_RAW) {
        hllRawRegHisto(hdr->registers, reghisto);
    } else {
        serverPanic("Unknown HyperLogLog encoding in hllCount()");
    }

    double z = m * hllTau((m - reghisto[HLL_Q + 1]) / m);
    // Adding from the top value down and halving each time weights a register of value j by 2^-j:
    // value 1 is halved once and adds 0.5, value 3 is halved three times and adds 0.125.
    for (int j = HLL_Q; j >= 1; --j) {
        z += reghisto[j];
        z *= 0.5;
    }
    z += m * hllSigma(reghisto[0] / m);
    // Rounded as an unsigned value: registers near the top of their range give estimates
    // past the signed range, and a crafted sketch with every register at 51 or above gives
    // z = 0.
    const double estimate = std::round(HLL_ALPHA_INF * m * m / z);
    // Converting a double of 2^64 or more to uint64_t is undefined, so such estimates are capped.
    // Writing the test negated also sends a NaN here, and z = 0 arrives as infinity.
    if (!(estimate < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<uint64_t>(estimate);
}

qobj *createHLLObject() {
    // The zero-filled header already carries a valid cached cardinality of 0, which is right for
    // an empty sketch. The two extra bytes hold a single XZERO.
    sds s = sdsnewlen(nullptr, HLL_HDR_SIZE + 2);
    auto *hdr = reinterpret_cast<hllhdr *>(s);
    memcpy(hdr->magic, "HYLL", 4);
    hdr->encoding = HLL_SPARSE;
    // One opcode spans all 16384 registers: 16383 = 0x3fff is stored as 0x7f 0xff.
    sparseXzeroSet(hdr->registers, HLL_REGISTERS);
    return createObject(OBJ_STRING, s);
}

int isHLLObjectOrReply(client *c, const qobj *o) {
    if (checkType(c, o, OBJ_STRING)) return C_ERR;
    // Integer-encoded strings and ones shorter than the header are refused before hdrOf reads the
    // buffer as a header.
    bool fValid = sdsEncodedObject(o) && stringObjectLen(o) >= HLL_HDR_SIZE;
    if (fValid) {
        const hllhdr *hdr = hdrOf(o);
        // Only the header and the dense length are checked here. Sparse opcodes are verified later
        // by whichever walk reads them, which is why the commands still handle corruption after
        // this test.
        fValid = memcmp(hdr->magic, "HYLL", 4) == 0 && hdr->encoding <= HLL_MAX_ENCODING &&
                 (hdr->encoding != HLL_DENSE || stringObjectLen(o) == HLL_DENSE_SIZE);
    }
    if (fValid) return C_OK;
    addReplyError(c, c_szInvalidHll);
    return C_ERR;
}

// ---- Commands ----

void pfaddCommand(client *c) {
    qobj *key = c->argv[1];
    qobj *o = lookupKeyWrite(c->db, key);
    int updated = 0;
    if (o == nullptr) {
        o = createHLLObject();
        dbAdd(c->db, key, o);
        // Creating the key counts as a change, so a PFADD without elements on a missing key
        // replies 1 and is announced.
        updated++;
    } else {
        if (isHLLObjectOrReply(c, o) != C_OK) return;
        // The registers are edited in place, so the value must not be shared with another holder.
        o = dbUnshareStringValue(c->db, key, o);
    }
    for (int j = 2; j < c->argc; j++) {
        char llbuf[LONG_STR_SIZE];
        size_t len;
        const unsigned char *ele = argBytes(c->argv[j], &len, llbuf);
        const int retval = hllAdd(o, ele, len);
        if (retval == -1) {
            replyCorrupt(c);
            return;
        }
        updated += retval;
    }
    if (updated != 0) {
        // Needed for the dense path, where hllAdd raises registers without marking the cached
        // cardinality stale. The header is fetched anew because an addition may have replaced the
        // buffer.
        invalidateCache(hdrOf(o));
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_STRING, "pfadd", key, c->db->id);
        g_pserver->dirty += updated;
    }
    addReply(c, updated != 0 ? shared.cone : shared.czero);
}

void pfcountCommand(client *c) {
    if (c->argc > 2) {
        // The union of several keys, counted in a raw sketch; nothing is stored.
        uint8_t buf[HLL_HDR_SIZE + HLL_REGISTERS] = {0};
        auto *hdr = reinterpret_cast<hllhdr *>(buf);
        hdr->encoding = HLL_RAW;
        for (int j = 1; j < c->argc; j++) {
            qobj *o = lookupKeyRead(c->db, c->argv[j]);
            // A missing key is an empty set and adds nothing to the union.
            if (o == nullptr) continue;
            if (isHLLObjectOrReply(c, o) != C_OK) return;
            if (hllMerge(hdr->registers, o) == C_ERR) {
                replyCorrupt(c);
                return;
            }
        }
        addReplyLongLong(c, static_cast<long long>(hllCount(hdr, nullptr)));
        return;
    }

    qobj *key = c->argv[1];
    // Looked up for writing even though the command reads, because a fresh count is stored back
    // into the header.
    qobj *o = lookupKeyWrite(c->db, key);
    if (o == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    if (isHLLObjectOrReply(c, o) != C_OK) return;
    o = dbUnshareStringValue(c->db, key, o);
    hllhdr *hdr = hdrOf(o);
    uint64_t card;
    if (validCache(hdr)) {
        card = 0;
        // Assembles the number from its most significant byte down: the bytes 5, 1 and six zeros
        // give 1 * 256 + 5 = 261.
        for (int i = 7; i >= 0; i--) card = (card << 8) | hdr->card[i];
    } else {
        int invalid = 0;
        card = hllCount(hdr, &invalid);
        // Leaving before the store keeps a meaningless count from being cached as valid.
        if (invalid) {
            replyCorrupt(c);
            return;
        }
        // Writing all eight bytes also clears the stale bit for any count below 2^63, so the next
        // call can answer from the cache.
        for (int i = 0; i < 8; i++) hdr->card[i] = static_cast<uint8_t>(card >> (8 * i));
        // The refreshed cache is a change: replicas and the append-only file get it too.
        signalModifiedKey(c, c->db, key);
        g_pserver->dirty++;
    }
    addReplyLongLong(c, static_cast<long long>(card));
}

void pfmergeCommand(client *c) {
    uint8_t max[HLL_REGISTERS] = {0};
    bool fUseDense = false;
    // Starts at the destination key, so its present registers take part in the union. All inputs
    // are checked and merged into max before anything is written, and an error here leaves the
    // destination unchanged.
    for (int j = 1; j < c->argc; j++) {
        qobj *o = lookupKeyRead(c->db, c->argv[j]);
        if (o == nullptr) continue;
        if (isHLLObjectOrReply(c, o) != C_OK) return;
        if (hdrOf(o)->encoding == HLL_DENSE) fUseDense = true;
        if (hllMerge(max, o) == C_ERR) {
            replyCorrupt(c);
            return;
        }
    }

    qobj *key = c->argv[1];
    qobj *o = lookupKeyWrite(c->db, key);
    if (o == nullptr) {
        o = createHLLObject();
        dbAdd(c->db, key, o);
    } else {
        o = dbUnshareStringValue(c->db, key, o);
    }
    // A dense input makes a dense result: converting once beats growing the sparse form
    // register by register until it gives up.
    if (fUseDense && hllSparseToDense(o) == C_ERR) {
        replyCorrupt(c);
        return;
    }
    for (long j = 0; j < HLL_REGISTERS; j++) {
        if (max[j] == 0) continue;
        // The encoding is read again for every register, since hllSparseSet may turn the value
        // dense halfway through the loop.
        if (hdrOf(o)->encoding == HLL_DENSE)
            hllDenseSet(hdrOf(o)->registers, j, max[j]);
        else
            hllSparseSet(o, j, max[j]);  // every input passed the walk: cannot be corrupt
    }
    // hllDenseSet does not mark the cached cardinality stale, so it is done once here for both
    // encodings.
    invalidateCache(hdrOf(o));
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_STRING, "pfadd", key, c->db->id);
    g_pserver->dirty++;
    addReply(c, shared.ok);
}

void pfselftestCommand(client *c) {
    // A dense sketch built by hand, with the zero byte the last register reads.
    sds bitcounters = sdsnewlen(nullptr, HLL_DENSE_SIZE);
    auto *hdr = reinterpret_cast<hllhdr *>(bitcounters);
    // Reference copy with one byte per register, against which the packed form is compared.
    auto *bytecounters = static_cast<uint8_t *>(zmalloc(HLL_REGISTERS));
    // Declared before the first jump to cleanup, and null until the accuracy test creates the
    // sketch, so the release there can tell the two cases apart.
    qobj *o = nullptr;

    // Register access: every register reads back what was written, around its neighbours.
    for (int j = 0; j < 1000; j++) {
        for (int i = 0; i < HLL_REGISTERS; i++) {
            const uint8_t r = static_cast<uint8_t>(rand() & HLL_REGISTER_MAX);
            bytecounters[i] = r;
            hllDenseSetRegister(hdr->registers, i, r);
        }
        // Reading back only after all registers are written also reveals a write that damaged a
        // neighbour.
        for (int i = 0; i < HLL_REGISTERS; i++) {
            const int val = hllDenseGetRegister(hdr->registers, i);
            if (val != bytecounters[i]) {
                addReplyErrorFormat(c, "TESTFAILED Register %d should be %d but is %d", i, bytecounters[i], val);
                goto cleanup;
            }
        }
    }

    {
        // Accuracy, and the sparse and dense forms agreeing, at every power of ten.
        memset(hdr->registers, 0, HLL_DENSE_SIZE - HLL_HDR_SIZE);
        o = createHLLObject();
        const double relerr = 1.04 / sqrt(static_cast<double>(HLL_REGISTERS));
        int64_t checkpoint = 1;
        const uint64_t seed = static_cast<uint64_t>(rand()) | (static_cast<uint64_t>(rand()) << 32);
        for (uint64_t j = 1; j <= 10000000; j++) {
            // XOR with a fixed seed maps distinct j to distinct elements, so the true cardinality
            // after step j is exactly j.
            const uint64_t ele = j ^ seed;
            unsigned char bytes[8];
            for (int k = 0; k < 8; k++) bytes[k] = static_cast<unsigned char>(ele >> (8 * k));
            hllDenseAdd(hdr->registers, bytes, sizeof(bytes));
            hllAdd(o, bytes, sizeof(bytes));
            if (static_cast<int64_t>(j) != checkpoint) continue;

            // Sparse encoding is demanded only while the element count is under half the byte
            // limit; beyond that, promotion is acceptable.
            if (j < g_pserver->hll_sparse_max_bytes / 2 && hdrOf(o)->encoding != HLL_SPARSE) {
                addReplyError(c, "TESTFAILED sparse encoding not used");
                goto cleanup;
            }
            const uint64_t count = hllCount(hdr, nullptr);
            // Exact equality is expected: both sketches saw the same elements, so equal registers
            // give equal histograms and the same estimate.
            if (count != hllCount(hdrOf(o), nullptr)) {
                addReplyError(c, "TESTFAILED dense/sparse disagree");
                goto cleanup;
            }
            int64_t abserr = static_cast<int64_t>(count) - checkpoint;
            if (abserr < 0) abserr = -abserr;
            // Allows six standard errors. With 16384 registers relerr is 1.04 / 128 = 0.008125, so
            // at 1000 elements the bound is 48.75, rounded up to 49.
            int64_t maxerr = static_cast<int64_t>(ceil(relerr * 6 * static_cast<double>(checkpoint)));
            // At 10 elements the bound is below 1, which one collision already exceeds.
            if (checkpoint == 10) maxerr = 1;
            if (abserr > maxerr) {
                addReplyErrorFormat(c, "TESTFAILED Too big error. card:%llu abserr:%llu",
                                    static_cast<unsigned long long>(checkpoint),
                                    static_cast<unsigned long long>(abserr));
                goto cleanup;
            }
            checkpoint *= 10;
        }
    }
    addReply(c, shared.ok);

// Success and failure both end here, after the reply has been added.
cleanup:
    sdsfree(bitcounters);
    zfree(bytecounters);
    if (o != nullptr) decrRefCount(o);
}

void pfdebugCommand(client *c) {
    const char *cmd = sdsEncodedObject(c->argv[1]) ? szFromObj(c->argv[1]) : "";
    qobj *key = c->argv[2];
    qobj *o = lookupKeyWrite(c->db, key);
    if (o == nullptr) {
        addReplyError(c, "The specified key does not exist");
        return;
    }
    if (isHLLObjectOrReply(c, o) != C_OK) return;
    o = dbUnshareStringValue(c->db, key, o);

    auto arityError = [&]() { addReplyErrorFormat(c, "Wrong number of arguments for the '%s' subcommand", cmd); };

    if (!strcasecmp(cmd, "getreg")) {
        if (c->argc != 3) return arityError();
        // Registers are read through the dense accessor, so asking for them converts a sparse
        // value for good. That is a change to the key, hence the dirty count.
        if (hdrOf(o)->encoding == HLL_SPARSE) {
            if (hllSparseToDense(o) == C_ERR) {
                replyCorrupt(c);
                return;
            }
            g_pserver->dirty++;
        }
        const hllhdr *hdr = hdrOf(o);
        addReplyArrayLen(c, HLL_REGISTERS);
        for (long j = 0; j < HLL_REGISTERS; j++) addReplyLongLong(c, hllDenseGetRegister(hdr->registers, j));
    } else if (!strcasecmp(cmd, "decode")) {
        if (c->argc != 3) return arityError();
        if (hdrOf(o)->encoding != HLL_SPARSE) {
            addReplyError(c, "HLL encoding is not sparse");
            return;
        }
        const auto *p = reinterpret_cast<const uint8_t *>(szFromObj(o));
        const uint8_t *end = p + sdslen(szFromObj(o));
        p += HLL_HDR_SIZE;
        // Each opcode becomes one word: z for ZERO, Z for XZERO, and v with value and length for
        // VAL. A newly created sketch prints as Z:16384.
        sds decoded = sdsempty();
        while (p < end) {
            if (sparseIsZero(p)) {
                decoded = sdscatprintf(decoded, "z:%d ", sparseZeroLen(p));
                p++;
            } else if (sparseIsXzero(p)) {
                decoded = sdscatprintf(decoded, "Z:%d ", sparseXzeroLen(p));
                p += 2;
            } else {
                decoded = sdscatprintf(decoded, "v:%d,%d ", sparseValValue(p), sparseValLen(p));
                p++;
            }
        }
        decoded = sdstrim(decoded, " ");
        addReplyBulkCBuffer(c, decoded, sdslen(decoded));
        sdsfree(decoded);
    } else if (!strcasecmp(cmd, "encoding")) {
        if (c->argc != 3) return arityError();
        addReplyStatus(c, hdrOf(o)->encoding == HLL_DENSE ? "dense" : "sparse");
    } else if (!strcasecmp(cmd, "todense")) {
        if (c->argc != 3) return arityError();
        // The reply tells whether this call did the conversion: 1 for a value that was sparse, 0
        // for one that was dense already.
        bool fConverted = false;
        if (hdrOf(o)->encoding == HLL_SPARSE) {
            if (hllSparseToDense(o) == C_ERR) {
                replyCorrupt(c);
                return;
            }
            fConverted = true;
            g_pserver->dirty++;
        }
        addReply(c, fConverted ? shared.cone : shared.czero);
    } else {
        addReplyErrorFormat(c, "Unknown PFDEBUG subcommand '%s'", cmd);
    }
}
