#pragma once
// Zipmap: an old string-to-string map encoding in one allocation, met only in old snapshot
// files. The loader validates a zipmap and walks it with zipmapRewind/zipmapNext to build
// the current hash encoding; the server never writes one. The rest of the operations keep
// the format complete. Layout:
//
//   count (1 byte, 254 = walk to count) | pairs | 0xFF
//   pair: key length, key, value length, free byte, value, free bytes
//
// A length is one byte when below 254, else 254 followed by a 32-bit little-endian length;
// on reading, the first byte alone decides the field's size (254 and 255 both take five).
//
// Thread safety: none of its own; the caller owns the blob.
//
// Trust: a blob from a file must pass zipmapValidateIntegrity(deep) before it is walked;
// the validator never asserts and never reads past `size`.

#include <cstddef>

unsigned char *zipmapNew(void);
// Sets `key` to `val`, growing or shrinking the pair in place; *update is 1 when the key
// was already there. May move the zipmap.
unsigned char *zipmapSet(unsigned char *zm, unsigned char *key, unsigned int klen, unsigned char *val,
                         unsigned int vlen, int *update);
// Removes `key`; *deleted is 1 when it was there. May move the zipmap.
unsigned char *zipmapDel(unsigned char *zm, unsigned char *key, unsigned int klen, int *deleted);
// Position of the first pair, for zipmapNext.
unsigned char *zipmapRewind(unsigned char *zm);
// Reports the pair at `zm` (any out may be null) and returns the position after it, or null
// at the end byte.
unsigned char *zipmapNext(unsigned char *zm, unsigned char **key, unsigned int *klen, unsigned char **value,
                          unsigned int *vlen);
// 1 and the value of `key`, or 0 when absent.
int zipmapGet(unsigned char *zm, unsigned char *key, unsigned int klen, unsigned char **value,
              unsigned int *vlen);
int zipmapExists(unsigned char *zm, unsigned char *key, unsigned int klen);
// Number of pairs; walks when the count byte says 254, and stores a count below 254.
unsigned int zipmapLen(unsigned char *zm);
size_t zipmapBlobLen(unsigned char *zm);
// 1 when the `size` bytes at `zm` end with the end byte; with `deep`, also that every pair
// lies inside, that there is at least one, and that the count byte agrees.
int zipmapValidateIntegrity(unsigned char *zm, size_t size, int deep);
