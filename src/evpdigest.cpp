#include "evpdigest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace {

// A digest call fails only when out of memory or misused: neither can be gone on from.
void check(int ok, const char *what) {
    if (ok == 1) return;
    fprintf(stderr, "Digest failure: %s.\n", what);
    abort();
}

EVP_MD_CTX *newContext() {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    check(ctx != nullptr, "no memory for a context");
    return ctx;
}

// Fetched once: an implicit fetch on every init would look the method up each time.
const EVP_MD *fetch(const char *name) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    check(md != nullptr, name);
    return md;
}

}  // namespace

EvpDigestContext::EvpDigestContext() : m_ctx(newContext()) {}

EvpDigestContext::EvpDigestContext(const EvpDigestContext &other) : m_ctx(newContext()) {
    if (EVP_MD_CTX_get0_md(other.m_ctx) != nullptr) check(EVP_MD_CTX_copy_ex(m_ctx, other.m_ctx), "copy");
}

EvpDigestContext &EvpDigestContext::operator=(const EvpDigestContext &other) {
    if (this == &other) return *this;
    if (EVP_MD_CTX_get0_md(other.m_ctx) != nullptr)
        check(EVP_MD_CTX_copy_ex(m_ctx, other.m_ctx), "copy");
    else
        EVP_MD_CTX_reset(m_ctx);
    return *this;
}

EvpDigestContext::~EvpDigestContext() { EVP_MD_CTX_free(m_ctx); }

void EvpDigestContext::init(const evp_md_st *md) { check(EVP_DigestInit_ex(m_ctx, md, nullptr), "init"); }

void EvpDigestContext::update(const unsigned char *data, size_t len) {
    check(EVP_DigestUpdate(m_ctx, data, len), "update");
}

void EvpDigestContext::final(unsigned char *digest) {
    check(EVP_DigestFinal_ex(m_ctx, digest, nullptr), "final");
    // Leave nothing of the message behind.
    EVP_MD_CTX_reset(m_ctx);
}

const evp_md_st *evpSha1() {
    static const EVP_MD *s_md = fetch("SHA1");
    return s_md;
}

const evp_md_st *evpSha256() {
    static const EVP_MD *s_md = fetch("SHA256");
    return s_md;
}
