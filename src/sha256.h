#pragma once
// SHA-256 (FIPS 180): ACL password hashes and the keyed generator behind random bytes. The
// crypto library computes it (evpdigest.h).
//
// Thread safety: a context belongs to one caller at a time; the functions keep no other
// state.
#include <cstddef>

#include "evpdigest.h"

#define SHA256_DIGEST_SIZE 32

// A context may be copied: the copy goes on from where the original stood (the random-byte
// generator starts each block from a context that has absorbed its key).
struct SHA256_CTX : EvpDigestContext {};

void sha256_init(SHA256_CTX *ctx);
void sha256_update(SHA256_CTX *ctx, const unsigned char *data, size_t len);
// Writes the digest and wipes the context; sha256_init it again before reuse.
void sha256_final(SHA256_CTX *ctx, unsigned char hash[SHA256_DIGEST_SIZE]);
