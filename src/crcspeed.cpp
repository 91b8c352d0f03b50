/*
 * Computes reflected 64-bit and 16-bit CRCs eight bytes at a time from eight lookup tables. An
 * init function fills the tables from a caller's bytewise CRC, and the matching compute function
 * then takes single bytes up to an 8-byte boundary, whole words, and the remaining bytes. Little
 * and big variants differ in the byte order of table entries and of the running value, so a table
 * must be used only with the variant that built it; the native functions make the same choice on
 * both sides.
 */
#include "crcspeed.h"

#include <cstring>

namespace {

constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// memcpy reads the word without breaking alignment or aliasing rules; the swap happens only when
// the requested order differs from the host's.
inline uint64_t load64(const unsigned char *p, bool little) {
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    return little == kHostLittle ? w : __builtin_bswap64(w);
}

// Bytes to consume one at a time before `p` reaches an 8-byte boundary.
inline size_t headLength(const unsigned char *p, size_t len) {
    // An address ending in 3 gives (8 - 3) & 7 = 5, and an aligned one gives 8 & 7 = 0. With 21
    // bytes at the first address, the callers take 5 single bytes, two words and no tail.
    size_t head = (8 - (reinterpret_cast<uintptr_t>(p) & 7)) & 7;
    return head < len ? head : len;
}

}  // namespace

void crcspeed64little_init(crcfn64 fn, uint64_t table[8][256]) {
    for (int n = 0; n < 256; n++) {
        unsigned char b = static_cast<unsigned char>(n);
        table[0][n] = fn(0, &b, 1);
    }
    // Row k holds the CRC of byte n followed by k zero bytes, each step feeding one more zero byte
    // through row 0. Row 0 must be complete first, since the lookups can land on any of its
    // entries.
    for (int n = 0; n < 256; n++) {
        uint64_t crc = table[0][n];
        for (int k = 1; k < 8; k++) {
            crc = table[0][crc & 0xff] ^ (crc >> 8);
            table[k][n] = crc;
        }
    }
}

void crcspeed64big_init(crcfn64 fn, uint64_t table[8][256]) {
    crcspeed64little_init(fn, table);
    // Swapping whole entries lets the big variant work on words loaded in big-endian order without
    // swapping each one.
    for (int k = 0; k < 8; k++)
        for (int n = 0; n < 256; n++) table[k][n] = __builtin_bswap64(table[k][n]);
}

void crcspeed16little_init(crcfn16 fn, uint16_t table[8][256]) {
    for (int n = 0; n < 256; n++) {
        unsigned char b = static_cast<unsigned char>(n);
        table[0][n] = fn(0, &b, 1);
    }
    for (int n = 0; n < 256; n++) {
        uint16_t crc = table[0][n];
        for (int k = 1; k < 8; k++) {
            crc = static_cast<uint16_t>(table[0][crc & 0xff] ^ (crc >> 8));
            table[k][n] = crc;
        }
    }
}

void crcspeed16big_init(crcfn16 fn, uint16_t table[8][256]) {
    crcspeed16little_init(fn, table);
    for (int k = 0; k < 8; k++)
        for (int n = 0; n < 256; n++) table[k][n] = __builtin_bswap16(table[k][n]);
}

uint64_t crcspeed64little(const uint64_t table[8][256], uint64_t crc, const void *buf, size_t len) {
    const unsigned char *next = static_cast<const unsigned char *>(buf);
    for (size_t head = headLength(next, len); head; head--, len--)
        crc = table[0][(crc ^ *next++) & 0xff] ^ (crc >> 8);
    for (; len >= 8; len -= 8, next += 8) {
        crc ^= load64(next, true);
        // The lowest byte is the first in memory and has seven bytes after it, so it uses row 7;
        // the last byte has none after it and uses row 0. The old CRC was folded into the word, so
        // nothing of it is carried over separately.
        crc = table[7][crc & 0xff] ^ table[6][(crc >> 8) & 0xff] ^ table[5][(crc >> 16) & 0xff] ^
              table[4][(crc >> 24) & 0xff] ^ table[3][(crc >> 32) & 0xff] ^ table[2][(crc >> 40) & 0xff] ^
              table[1][(crc >> 48) & 0xff] ^ table[0][crc >> 56];
    }
    for (; len; len--) crc = table[0][(crc ^ *next++) & 0xff] ^ (crc >> 8);
    return crc;
}

uint64_t crcspeed64big(const uint64_t table[8][256], uint64_t crc, const void *buf, size_t len) {
    const unsigned char *next = static_cast<const unsigned char *>(buf);
    // The running value is kept byte-swapped inside this function, with its next byte at the top;
    // the caller passes and receives the ordinary form.
    crc = __builtin_bswap64(crc);
    for (size_t head = headLength(next, len); head; head--, len--)
        crc = table[0][(crc >> 56) ^ *next++] ^ (crc << 8);
    for (; len >= 8; len -= 8, next += 8) {
        crc ^= load64(next, false);
        // Here the lowest byte is the last in memory, so the rows run in the opposite order to the
        // little variant.
        crc = table[0][crc & 0xff] ^ table[1][(crc >> 8) & 0xff] ^ table[2][(crc >> 16) & 0xff] ^
              table[3][(crc >> 24) & 0xff] ^ table[4][(crc >> 32) & 0xff] ^ table[5][(crc >> 40) & 0xff] ^
              table[6][(crc >> 48) & 0xff] ^ table[7][crc >> 56];
    }
    for (; len; len--) crc = table[0][(crc >> 56) ^ *next++] ^ (crc << 8);
    return __builtin_bswap64(crc);
}

uint16_t crcspeed16little(const uint16_t table[8][256], uint16_t crc16, const void *buf, size_t len) {
    const unsigned char *next = static_cast<const unsigned char *>(buf);
    uint64_t crc = crc16;
    for (size_t head = headLength(next, len); head; head--, len--)
        crc = table[0][(crc ^ *next++) & 0xff] ^ (crc >> 8);
    for (; len >= 8; len -= 8, next += 8) {
        // The 16-bit CRC overlaps only the first two bytes of the word.
        uint64_t w = load64(next, true) ^ crc;
        crc = table[7][w & 0xff] ^ table[6][(w >> 8) & 0xff] ^ table[5][(w >> 16) & 0xff] ^
              table[4][(w >> 24) & 0xff] ^ table[3][(w >> 32) & 0xff] ^ table[2][(w >> 40) & 0xff] ^
              table[1][(w >> 48) & 0xff] ^ table[0][w >> 56];
    }
    for (; len; len--) crc = table[0][(crc ^ *next++) & 0xff] ^ (crc >> 8);
    return static_cast<uint16_t>(crc);
}

uint16_t crcspeed16big(const uint16_t table[8][256], uint16_t crc16, const void *buf, size_t len) {
    const unsigned char *next = static_cast<const unsigned char *>(buf);
    uint64_t crc = __builtin_bswap16(crc16);
    // The CRC sits in a 64-bit variable, so the mask drops what the shift pushes past 16 bits.
    // Without it, crc >> 8 could index beyond the 256 entries.
    for (size_t head = headLength(next, len); head; head--, len--)
        crc = (table[0][(crc >> 8) ^ *next++] ^ (crc << 8)) & 0xffff;
    for (; len >= 8; len -= 8, next += 8) {
        // The shift by 48 lines the 16-bit CRC up with the first two message bytes, which are at
        // the top of a big-endian word.
        uint64_t w = load64(next, false) ^ (crc << 48);
        crc = table[0][w & 0xff] ^ table[1][(w >> 8) & 0xff] ^ table[2][(w >> 16) & 0xff] ^
              table[3][(w >> 24) & 0xff] ^ table[4][(w >> 32) & 0xff] ^ table[5][(w >> 40) & 0xff] ^
              table[6][(w >> 48) & 0xff] ^ table[7][w >> 56];
    }
    for (; len; len--) crc = (table[0][(crc >> 8) ^ *next++] ^ (crc << 8)) & 0xffff;
    return __builtin_bswap16(static_cast<uint16_t>(crc));
}

void crcspeed64native_init(crcfn64 fn, uint64_t table[8][256]) {
    if (kHostLittle) crcspeed64little_init(fn, table);
    else crcspeed64big_init(fn, table);
}

void crcspeed16native_init(crcfn16 fn, uint16_t table[8][256]) {
    if (kHostLittle) crcspeed16little_init(fn, table);
    else crcspeed16big_init(fn, table);
}

// Needs a table filled by crcspeed64native_init. Passing an earlier result as crc continues that
// checksum over the next piece.
uint64_t crcspeed64native(const uint64_t table[8][256], uint64_t crc, const void *buf, size_t len) {
    return kHostLittle ? crcspeed64little(table, crc, buf, len) : crcspeed64big(table, crc, buf, len);
}

uint16_t crcspeed16native(const uint16_t table[8][256], uint16_t crc, const void *buf, size_t len) {
    return kHostLittle ? crcspeed16little(table, crc, buf, len) : crcspeed16big(table, crc, buf, len);
}
