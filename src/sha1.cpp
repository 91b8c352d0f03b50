#include "sha1.h"

void SHA1Init(SHA1_CTX *context) { context->init(evpSha1()); }

void SHA1Update(SHA1_CTX *context, const unsigned char *data, uint32_t len) { context->update(data, len); }

void SHA1Final(unsigned char digest[20], SHA1_CTX *context) { context->final(digest); }
