#pragma once
// SipHash-1-2: the keyed 64-bit hash behind every hash table. One compression round per
// 8-byte block and two finalisation rounds: weaker than SipHash-2-4 but fast, and with a
// secret per-process key still strong enough to stop chosen-key flooding of a table.
//
// Thread safety: pure functions of their arguments; any thread may call them.
// Key words and message words are read little-endian whatever the host, so a given key
// and input hash the same on every machine.

#include <cstddef>
#include <cstdint>

// `k` is 16 bytes.
uint64_t siphash(const uint8_t *in, const size_t inlen, const uint8_t *k);
// As siphash, with the bytes 'A' to 'Z' folded to lower case first (ASCII letters only,
// no locale), so inputs that differ only in the case of those letters hash equally.
uint64_t siphash_nocase(const uint8_t *in, const size_t inlen, const uint8_t *k);
