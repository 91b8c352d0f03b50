#pragma once
// SHA-1 (FIPS 180): dataset digests of DEBUG DIGEST, script names and the module digest
// interface. Not used for anything that must resist collisions.
//
// Thread safety: a context belongs to one caller at a time; the functions keep no other
// state.

#include <cstdint>

struct SHA1_CTX {
    uint32_t state[5];
    uint32_t count[2];  // message length in bits, low word first
    unsigned char buffer[64];
};

void SHA1Init(SHA1_CTX *context);
void SHA1Update(SHA1_CTX *context, const unsigned char *data, uint32_t len);
// Writes the 20-byte digest and wipes the context; SHA1Init it again before reuse.
void SHA1Final(unsigned char digest[20], SHA1_CTX *context);
