#pragma once
// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final XOR): the
// checksum that maps a key to its cluster slot. Peers compute slots the same way, so the
// parameters are part of the wire contract and never change.
//
// Thread safety: the table is constant and the function pure; any thread may call them.

#include <array>
#include <cstdint>

// Entry n is the CRC of the single byte n (0x0000, 0x1021, 0x2042, 0x3063, ...); a step is
// crc = (crc << 8) ^ crc16tab[((crc >> 8) ^ byte) & 0xff].
extern const std::array<uint16_t, 256> crc16tab;

// CRC of `len` bytes; 0 when len is below 1.
uint16_t crc16(const char *buf, int len);
