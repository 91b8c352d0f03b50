#pragma once
// Ziplist: a compact sequence of byte strings and 64-bit integers in one contiguous
// allocation, walkable in both directions. It is the node payload of quicklists and the
// small encoding of hashes and sorted sets, and it is written byte for byte into
// snapshot files, DUMP payloads and replication streams, so the layout is a file format:
//
//   <zlbytes u32 LE> <zltail u32 LE> <zllen u16 LE> <entry> ... <entry> <0xFF>
//   entry = <prevlen: 1 byte, or 0xFE + u32 LE> <encoding header> <data>
//
// String lengths in the 14-bit and 32-bit headers are stored most significant byte first;
// integer data, prevlen and the blob header are little-endian.
//
// Thread safety: none. A blob belongs to the value that holds it; callers serialise access.
//
// Every call that changes the blob may move it and returns the blob to use from then on.
// Entry positions are plain pointers into the blob and die with any change.
//
// Trust: blobs read from files, peers or clients must pass ziplistValidateIntegrity
// (deep, unless the caller accepts assertion failures later) before any other call sees
// them. The validator never asserts and never reads outside [zl, zl + size); the other
// calls treat corruption they meet as an assertion failure.

#include <cstddef>
#include <cstdint>

#define ZIPLIST_HEAD 0
#define ZIPLIST_TAIL 1

// A decoded entry header.
struct zlentry {
    unsigned int prevrawlensize;  // bytes of the prevlen field: 1 or 5
    unsigned int prevrawlen;      // length of the previous entry
    unsigned int lensize;         // bytes of the encoding header
    unsigned int len;             // data bytes; for integers the width, 0 for immediates
    unsigned int headersize;      // prevrawlensize + lensize
    unsigned char encoding;       // 0x00/0x40/0x80 for strings, the full byte for integers
    unsigned char *p;             // first byte of the entry
};

// One value picked by the random-pair calls: sval points into the blob (null for an
// integer, which is then in lval).
struct ziplistEntry {
    unsigned char *sval;
    unsigned int slen;
    long long lval;
};

unsigned char *ziplistNew(void);
unsigned char *ziplistMerge(unsigned char **first, unsigned char **second);
unsigned char *ziplistPush(unsigned char *zl, const unsigned char *s, unsigned int slen, int where);
unsigned char *ziplistIndex(unsigned char *zl, int index);
unsigned char *ziplistNext(unsigned char *zl, unsigned char *p);
unsigned char *ziplistPrev(unsigned char *zl, unsigned char *p);
unsigned int ziplistGet(unsigned char *p, unsigned char **sval, unsigned int *slen, long long *lval);
unsigned char *ziplistInsert(unsigned char *zl, unsigned char *p, const unsigned char *s, unsigned int slen);
unsigned char *ziplistDelete(unsigned char *zl, unsigned char **p);
// Deletes up to num entries starting at p (stopping at the end byte).
unsigned char *__ziplistDelete(unsigned char *zl, unsigned char *p, unsigned int num);
unsigned char *ziplistDeleteRange(unsigned char *zl, int index, unsigned int num);
unsigned char *ziplistReplace(unsigned char *zl, unsigned char *p, const unsigned char *s, unsigned int slen);
unsigned int ziplistCompare(unsigned char *p, const unsigned char *s, unsigned int slen);
unsigned char *ziplistFind(unsigned char *zl, unsigned char *p, const unsigned char *vstr, unsigned int vlen,
                           unsigned int skip);
unsigned int ziplistLen(unsigned char *zl);
size_t ziplistBlobLen(unsigned char *zl);
void ziplistRepr(unsigned char *zl);

// Called once per entry by a deep validation; returning 0 rejects the blob.
typedef int (*ziplistValidateEntryCB)(unsigned char *p, void *userdata);
// Returns 1 when the blob of `size` bytes is a sound ziplist. Shallow checks only the
// header and the end byte; deep walks every entry. Never asserts.
int ziplistValidateIntegrity(unsigned char *zl, size_t size, int deep, ziplistValidateEntryCB entry_cb,
                             void *cb_userdata);

// Requires: at least one pair; entries taken as key, value, key, value.
void ziplistRandomPair(unsigned char *zl, unsigned long total_count, ziplistEntry *key, ziplistEntry *val);
void ziplistRandomPairs(unsigned char *zl, unsigned int count, ziplistEntry *keys, ziplistEntry *vals);
unsigned int ziplistRandomPairsUnique(unsigned char *zl, unsigned int count, ziplistEntry *keys,
                                      ziplistEntry *vals);

// 1 when a blob (null counts as empty) may grow by `add` bytes and stay within 1 GiB.
int ziplistSafeToAdd(unsigned char *zl, size_t add);

// Unchecked decoders for trusted blobs (sorted-set and hash code read entries directly).
void zipEntry(unsigned char *p, zlentry *e);
int64_t zipLoadInteger(unsigned char *p, unsigned char encoding);
