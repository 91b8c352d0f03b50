#pragma once
// Intset: the compact encoding of a small all-integer set, a sorted array of fixed-width
// signed integers behind an 8-byte header, in one allocation. Snapshots carry it byte for
// byte, so the layout is a file format (all fields little-endian):
//
//   encoding (32-bit: bytes per element, 2, 4 or 8) | length (32-bit) | contents
//
// Thread safety: none of its own; an intset belongs to the value that holds it and is
// guarded by whatever guards that value.
//
// Invariants: the contents are strictly ascending; the blob is 8 + length × encoding bytes;
// the width is the smallest that held every value ever added and never narrows. Operations
// that change an intset may move it and return the new pointer.
//
// Trust: a blob from a file or a peer must pass intsetValidateIntegrity before any other
// operation touches it; the validator never asserts and never reads past `size`.

#include <cstddef>
#include <cstdint>

typedef struct intset {
    uint32_t encoding;
    uint32_t length;
    int8_t contents[];
} intset;

// An empty set of width 2.
intset *intsetNew(void);
// Adds `value`, widening the set when it needs more bytes; *success is 0 when it was present.
intset *intsetAdd(intset *is, int64_t value, uint8_t *success);
// Removes `value`; *success is 1 when it was there.
intset *intsetRemove(intset *is, int64_t value, int *success);
uint8_t intsetFind(intset *is, int64_t value);
// A random element by the C library's rand(). Requires: the set is not empty.
int64_t intsetRandom(intset *is);
// 1 and the element at `pos`, or 0 when `pos` is past the end.
uint8_t intsetGet(intset *is, uint32_t pos, int64_t *value);
uint32_t intsetLen(const intset *is);
size_t intsetBlobLen(intset *is);
// 1 when the `size` bytes at `is` form a non-empty intset; with `deep`, also that the
// contents are strictly ascending.
int intsetValidateIntegrity(const unsigned char *is, size_t size, int deep);
