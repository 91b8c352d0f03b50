#pragma once
// CRC-64 with the Jones polynomial 0xad93d23594c935a9, reflected input and output, initial
// value 0 and no final XOR ("123456789" gives 0xe9c6d914c4b8d9ca). It checksums snapshot
// files, DUMP payloads and the build identity; the values are stored on disk and sent to
// peers, so the parameters never change.
//
// Thread safety: crc64_init fills crc64_table once in main before any other thread starts;
// afterwards the table is only read and crc64 may run on any thread.

#include <cstdint>

extern uint64_t crc64_table[8][256];

// Requires: called once, before the first crc64 and before other threads exist.
void crc64_init();

// Continues `crc` (0 for a fresh stream) over `l` bytes, so a checksum can be built piece
// by piece: crc64(crc64(0, a, n), b, m) is the CRC of a followed by b.
// Requires: crc64_init has run.
uint64_t crc64(uint64_t crc, const unsigned char *s, uint64_t l);
