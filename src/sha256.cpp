/*
 * Forwards each hashing step to the shared digest context, which sha256_init sets to SHA-256.
 */
#include "sha256.h"

void sha256_init(SHA256_CTX *ctx) { ctx->init(evpSha256()); }

void sha256_update(SHA256_CTX *ctx, const unsigned char *data, size_t len) { ctx->update(data, len); }

void sha256_final(SHA256_CTX *ctx, unsigned char hash[SHA256_DIGEST_SIZE]) { ctx->final(hash); }
