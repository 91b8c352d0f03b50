#pragma once
// SHA-1 (FIPS 180): dataset digests of DEBUG DIGEST, script names and the module digest
// interface. Not used for anything that must resist collisions. The crypto library computes
// it (evpdigest.h).
//
// Thread safety: a context belongs to one caller at a time; the functions keep no other
// state.
#include <cstddef>
#include <cstdint>

#include "evpdigest.h"

// A context may be copied: the copy goes on from where the original stood.
struct SHA1_CTX : EvpDigestContext {};

void SHA1Init(SHA1_CTX *context);
void SHA1Update(SHA1_CTX *context, const unsigned char *data, uint32_t len);
// Writes the 20-byte digest and wipes the context; SHA1Init it again before reuse.
void SHA1Final(unsigned char digest[20], SHA1_CTX *context);

// Digests of unordered and ordered data, as DEBUG DIGEST and the module digest interface
// combine them. xorDigest XORs the SHA-1 of the data into digest: the order of xor-ins does
// not matter. mixDigest does that, then makes digest the SHA-1 of its 20 bytes: the order of
// mix-ins matters.
void xorDigest(unsigned char digest[20], const void *ptr, size_t len);
void mixDigest(unsigned char digest[20], const void *ptr, size_t len);
