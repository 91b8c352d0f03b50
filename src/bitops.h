#pragma once
// Bitmaps and bit fields over string values: SETBIT, GETBIT, BITCOUNT, BITPOS and BITOP
// treat a string as an array of bits, BITFIELD and BITFIELD_RO as an array of signed or
// unsigned integers of 1 to 64 bits at any bit offset. There is no bitmap type: these
// commands read and grow ordinary strings, so everything strings have (COPY, snapshots,
// persistence, propagation) works on them unchanged.
//
// Bit n of a string is bit 7 - (n mod 8) of byte n / 8: bit 0 is the most significant bit
// of the first byte, and bytes past the end read as zero. BITOP's shifts alone read the
// string the other way, as a little-endian number.
//
// Thread safety: every handler runs under the global lock. The byte helpers (popcount,
// bitpos, the bit-field readers and writers) touch only the memory they are given.
//
// Invariants: a string these commands create or grow never passes proto-max-bulk-len
// bytes: every bit offset is checked against it before any key is touched.

#include <cstdint>

#include "server.h"

// Overflow policies of BITFIELD, in force for the operations after an OVERFLOW word.
#define BFOVERFLOW_WRAP 0
#define BFOVERFLOW_SAT 1
#define BFOVERFLOW_FAIL 2

// Parses a bit offset into *offset. With fHash set and bits above 0, "#n" means field n of
// that width (n x bits). C_ERR after replying "bit offset is not an integer or out of range"
// for a negative or non-integer offset, an overflowing product, or a byte index not below
// proto-max-bulk-len.
int getBitOffsetFromArgument(client *c, qobj *o, uint64_t *offset, int fHash, int bits);

// Write lookup of c->argv[1] for a command that writes up to bit maxbit: an existing string
// is made private and raw and grown with zero bytes to cover it; a missing key gets a new
// zero-filled string. Null after the wrong-type reply.
// Requires: the global lock.
qobj *lookupStringForBitCommand(client *c, uint64_t maxbit);

// The bytes of a string value without copying; an integer-encoded value is written as
// decimal text into llbuf (LONG_STR_SIZE bytes), which must outlive the result.
const unsigned char *getObjectReadOnlyString(const qobj *o, long *len, char *llbuf);

// Number of set bits in count bytes.
long long quarvPopcount(const void *s, long count);
// Position of the first bit equal to bit (0 or 1) in count bytes, from the first byte's
// most significant bit. Looking for 1 where there is none: -1. Looking for 0 in all ones:
// count x 8, the first bit after the buffer.
long long quarvBitpos(const void *s, unsigned long count, int bit);

// Bit fields, read and written most significant bit first starting at bit offset of p.
uint64_t getUnsignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits);
int64_t getSignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits);
void setUnsignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, uint64_t value);
void setSignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, int64_t value);
// Whether value + incr fits a field of the width: 0 yes, 1 overflow, -1 underflow (WRAP
// reports both as 1). With limit given, *limit receives what the policy writes instead:
// the wrapped sum (WRAP) or the bound passed (SAT); FAIL leaves it alone.
int checkUnsignedBitfieldOverflow(uint64_t value, int64_t incr, uint64_t bits, int owtype, uint64_t *limit);
int checkSignedBitfieldOverflow(int64_t value, int64_t incr, uint64_t bits, int owtype, int64_t *limit);

void setbitCommand(client *c);
void getbitCommand(client *c);
void bitcountCommand(client *c);
void bitposCommand(client *c);
void bitopCommand(client *c);
void bitfieldCommand(client *c);
void bitfieldroCommand(client *c);
