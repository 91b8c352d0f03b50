#pragma once
// SHA-256 (FIPS 180): ACL password hashes and the keyed generator behind random bytes.
//
// Thread safety: a context belongs to one caller at a time; the functions keep no other
// state.

#include <cstddef>
#include <cstdint>

#define SHA256_DIGEST_SIZE 32

struct SHA256_CTX {
    uint8_t data[64];
    uint32_t datalen;  // bytes waiting in data
    uint64_t bitlen;   // bits already run through sha256_transform
    uint32_t state[8];
};

void sha256_init(SHA256_CTX *ctx);
void sha256_update(SHA256_CTX *ctx, const unsigned char *data, size_t len);
void sha256_final(SHA256_CTX *ctx, unsigned char hash[SHA256_DIGEST_SIZE]);
// Runs one 64-byte block through the compression function.
void sha256_transform(SHA256_CTX *ctx, const unsigned char data[64]);
