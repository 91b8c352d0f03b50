#pragma once
// Listpack: a sequence of string and integer elements packed into one allocation and
// walkable in both directions. Each element is its encoding (type, length, data) followed
// by a back-length that gives the encoding's size, so a reader can step backwards without
// a pointer per element. Streams keep their entries in listpacks, and snapshots and
// payloads carry them byte for byte, so the layout is a file format:
//
//   total bytes (32-bit LE) | element count (16-bit LE, 65535 = unknown) | elements | 0xFF
//
// Thread safety: none of its own; a listpack belongs to the value that holds it and is
// guarded by whatever guards that value.
//
// Invariants: the total-bytes field equals the blob's size and its last byte is 0xFF; a
// listpack never exceeds 4294967295 bytes. Every operation that changes a listpack may move
// it and returns the new pointer; positions are plain pointers into the blob and are stale
// after a change unless the operation hands a new one back.
//
// Trust: a blob from a file or a peer must pass lpValidateIntegrity(deep) before any other
// operation touches it. The walking operations assert on corrupt elements; the validators
// never assert and never read outside the bytes they are given.

#include <cstddef>
#include <cstdint>

#define LP_INTBUF_SIZE 21 // the text of the most negative 64-bit integer and its terminator

// `where` of lpInsert.
#define LP_BEFORE 0
#define LP_AFTER 1
#define LP_REPLACE 2

// An empty listpack in an allocation of max(capacity, 7) bytes.
unsigned char *lpNew(size_t capacity);
void lpFree(unsigned char *lp);
// Gives back any slack the allocation has beyond the used bytes.
unsigned char *lpShrinkToFit(unsigned char *lp);

// Inserts `ele` (null deletes) before, after or in place of the element at `p`; `p` may be
// the end byte for LP_BEFORE. Text that is a canonical decimal 64-bit integer is stored in
// an integer form. With `newp`, reports the inserted element, or after a delete the element
// that took the deleted one's place (null at the end). Returns null, leaving the listpack
// unchanged, when the result would exceed 4294967295 bytes. `ele` must not point into `lp`:
// the listpack may move before the bytes are copied.
unsigned char *lpInsert(unsigned char *lp, unsigned char *ele, uint32_t size, unsigned char *p, int where,
                        unsigned char **newp);
unsigned char *lpAppend(unsigned char *lp, unsigned char *ele, uint32_t size);
unsigned char *lpDelete(unsigned char *lp, unsigned char *p, unsigned char **newp);

// Number of elements; walks when the header says unknown, and stores a count below 65535.
uint32_t lpLength(unsigned char *lp);
size_t lpBytes(unsigned char *lp);

// A string element returns a pointer to its bytes with *count its length. An integer element
// with `intbuf` (LP_INTBUF_SIZE bytes) writes its decimal text there and returns `intbuf`
// with *count the text's length; without, returns null with *count the value.
unsigned char *lpGet(unsigned char *p, int64_t *count, unsigned char *intbuf);

// Walking. Each returned element has been checked to lie inside the listpack; a failed
// check is an assertion failure. Null past either end.
unsigned char *lpFirst(unsigned char *lp);
unsigned char *lpLast(unsigned char *lp);
unsigned char *lpNext(unsigned char *lp, unsigned char *p);
unsigned char *lpPrev(unsigned char *lp, unsigned char *p);
// Element at `index` (negative counts from the end), or null when out of range.
unsigned char *lpSeek(unsigned char *lp, long index);

// Called on each element of a deep validation; returning 0 fails the validation.
typedef int (*lpValidateEntryCB)(unsigned char *p, void *userdata);

// 1 when the `size` bytes at `lp` form a sound listpack: header, size and end byte, and with
// `deep` every element and the element count.
int lpValidateIntegrity(unsigned char *lp, size_t size, int deep, lpValidateEntryCB entry_cb = nullptr,
                        void *cb_userdata = nullptr);
// First element position, or null when empty, without any check.
unsigned char *lpValidateFirst(unsigned char *lp);
// Checks that the element at *pp lies wholly inside the first `lpbytes` bytes and that its
// back-length agrees with it; on success advances *pp (to null at the end byte) and returns 1.
int lpValidateNext(unsigned char *lp, unsigned char **pp, size_t lpbytes);

// Strict parse of a canonical decimal signed 64-bit integer: "0", or an optional '-' then a
// digit 1-9 and more digits, nothing else, no overflow. 1 on success.
int lpStringToInt64(const char *s, unsigned long slen, int64_t *value);
