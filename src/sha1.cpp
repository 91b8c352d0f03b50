/*
 * Computes SHA-1 through the shared digest context and builds two digest combiners on it,
 * mixDigest being xorDigest followed by a rehash.
 */
#include "sha1.h"

void SHA1Init(SHA1_CTX *context) { context->init(evpSha1()); }

void SHA1Update(SHA1_CTX *context, const unsigned char *data, uint32_t len) { context->update(data, len); }

void SHA1Final(unsigned char digest[20], SHA1_CTX *context) { context->final(digest); }

void xorDigest(unsigned char digest[20], const void *ptr, size_t len) {
    unsigned char hash[20];
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, static_cast<const unsigned char *>(ptr), static_cast<uint32_t>(len));
    SHA1Final(hash, &ctx);
    // XOR undoes itself: adding the same data twice leaves digest as it was.
    for (int j = 0; j < 20; j++) digest[j] ^= hash[j];
}

void mixDigest(unsigned char digest[20], const void *ptr, size_t len) {
    xorDigest(digest, ptr, len);
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    // The 20 bytes are absorbed before SHA1Final overwrites them, so digest can be both input and
    // output.
    SHA1Update(&ctx, digest, 20);
    SHA1Final(digest, &ctx);
}
