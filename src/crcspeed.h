#pragma once
// Table-driven CRCs, eight bytes per step ("slicing by 8"), for reflected CRCs of width 64
// and 16. Tables are built once from a caller's bit-at-a-time function and then only read.
//
// The `little` forms combine table entries in the CRC's own bit order and suit
// little-endian hosts; the `big` forms use byte-swapped copies of the tables and keep the
// CRC byte-swapped while they run, which suits big-endian hosts. Each form loads its words
// with its own byte order explicitly, so both give the same CRC on any host; `native` picks
// the one that matches the host.
//
// Thread safety: the step functions only read their table; building a table must finish
// before any thread uses it.

#include <cstddef>
#include <cstdint>

// A bit-at-a-time CRC: continues `crc` over `len` bytes. Table building calls it with crc 0
// and one byte, so only that case has to be right.
typedef uint64_t (*crcfn64)(uint64_t crc, const void *in, uint64_t len);
typedef uint16_t (*crcfn16)(uint16_t crc, const void *in, uint64_t len);

void crcspeed64little_init(crcfn64 fn, uint64_t table[8][256]);
void crcspeed64big_init(crcfn64 fn, uint64_t table[8][256]);
void crcspeed64native_init(crcfn64 fn, uint64_t table[8][256]);
void crcspeed16little_init(crcfn16 fn, uint16_t table[8][256]);
void crcspeed16big_init(crcfn16 fn, uint16_t table[8][256]);
void crcspeed16native_init(crcfn16 fn, uint16_t table[8][256]);

// Continue `crc` (0 to start) over `len` bytes with a table made by the matching _init.
uint64_t crcspeed64little(const uint64_t table[8][256], uint64_t crc, const void *buf, size_t len);
uint64_t crcspeed64big(const uint64_t table[8][256], uint64_t crc, const void *buf, size_t len);
uint64_t crcspeed64native(const uint64_t table[8][256], uint64_t crc, const void *buf, size_t len);
uint16_t crcspeed16little(const uint16_t table[8][256], uint16_t crc, const void *buf, size_t len);
uint16_t crcspeed16big(const uint16_t table[8][256], uint16_t crc, const void *buf, size_t len);
uint16_t crcspeed16native(const uint16_t table[8][256], uint16_t crc, const void *buf, size_t len);
