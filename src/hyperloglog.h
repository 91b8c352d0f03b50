#pragma once
// HyperLogLog cardinality sketches kept in ordinary string values (PFADD, PFCOUNT, PFMERGE,
// PFSELFTEST, PFDEBUG). The byte layout below is stored data: sketches travel inside string
// values through snapshot files, the append-only file, replication and DUMP, so it never
// changes.
//
// Layout: a 16-byte header ("HYLL", encoding byte, 3 zero bytes, the cached cardinality as
// 8 little-endian bytes whose top bit marks it stale), then the registers: 16384 registers
// of 6 bits each, packed least significant bit first (dense, 12304 bytes in all), or a run
// of ZERO / XZERO / VAL opcodes that covers exactly 16384 registers (sparse). A third form,
// one byte per register, exists only in memory as the merge buffer of PFCOUNT over several
// keys and is never stored.
//
// Thread safety: the handlers run under the global lock; the register helpers touch only
// the memory they are given.
//
// Invariants: a stored sparse sketch grows in place until hll-sparse-max-bytes or a register
// value above 32, and is then converted to dense; sparse data read from a value is never
// trusted: every walk checks that the opcodes cover exactly 16384 registers.

#include <cstddef>
#include <cstdint>

#include "server.h"

constexpr int HLL_P = 14;                     // index bits
constexpr int HLL_Q = 64 - HLL_P;             // remaining hash bits
constexpr int HLL_REGISTERS = 1 << HLL_P;     // 16384
constexpr int HLL_BITS = 6;                   // bits per dense register
constexpr int HLL_HDR_SIZE = 16;
constexpr int HLL_DENSE_SIZE = HLL_HDR_SIZE + (HLL_REGISTERS * HLL_BITS + 7) / 8;  // 12304
constexpr uint8_t HLL_DENSE = 0;
constexpr uint8_t HLL_SPARSE = 1;
constexpr uint8_t HLL_RAW = 255;  // in memory only

struct hllhdr {
    char magic[4];  // "HYLL"
    uint8_t encoding;
    uint8_t notused[3];
    uint8_t card[8];  // little-endian; bit 7 of card[7] set: stale
    uint8_t registers[];
};
static_assert(sizeof(hllhdr) == HLL_HDR_SIZE, "the sketch header is 16 bytes");

// Dense register access. The last register reads one byte past the register area: the
// terminating zero every string carries (buffers built by hand must provide it too).
int hllDenseGetRegister(const uint8_t *registers, long index);
void hllDenseSetRegister(uint8_t *registers, long index, uint8_t val);

// Hashes an element: *index gets the register (low 14 bits of the hash), the result is the
// count to store (1 plus the trailing zeros of the remaining 50 bits, so 1 to 51).
int hllPatLen(const unsigned char *ele, size_t elesize, long *index);
uint64_t MurmurHash64A(const void *key, int len, unsigned int seed);

// 1 when the register rose to count, else 0.
int hllDenseSet(uint8_t *registers, long index, uint8_t count);
int hllDenseAdd(uint8_t *registers, const unsigned char *ele, size_t elesize);
// The same on the sparse value o, which may be converted to dense; -1 when corrupt.
// Requires: o is a private raw string holding a sparse sketch.
int hllSparseSet(qobj *o, long index, uint8_t count);
int hllSparseAdd(qobj *o, const unsigned char *ele, size_t elesize);
// Dispatches by encoding; -1 for a corrupt or unknown one.
int hllAdd(qobj *o, const unsigned char *ele, size_t elesize);
// Converts o to dense in place; C_OK also when already dense, C_ERR (o unchanged) when the
// sparse data is corrupt.
int hllSparseToDense(qobj *o);
// Raises each of the 16384 bytes of max to the sketch's register; C_ERR when corrupt.
int hllMerge(uint8_t *max, const qobj *hll);
// The estimate of a sketch of any encoding; *invalid (when given) is set for sparse data
// that does not cover exactly 16384 registers. A sparse header must open a string value's
// text: the opcodes run to the end of that string.
uint64_t hllCount(const hllhdr *hdr, int *invalid);

// A new empty sketch: 18 bytes, sparse, one XZERO over every register, cache valid at 0.
qobj *createHLLObject();
// C_OK when o holds a sketch; otherwise C_ERR after the wrong-type reply.
int isHLLObjectOrReply(client *c, const qobj *o);

void pfaddCommand(client *c);
void pfcountCommand(client *c);
void pfmergeCommand(client *c);
void pfselftestCommand(client *c);
void pfdebugCommand(client *c);
