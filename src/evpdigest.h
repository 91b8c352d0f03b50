#pragma once
// A running digest computed by the system's OpenSSL, the state behind the SHA-1 and SHA-256
// contexts (sha1.h, sha256.h): the library's code is the one already linked for TLS.
//
// Thread safety: a context belongs to one caller at a time. The digest methods are fetched
// once per process, on first use, thread-safely.

#include <cstddef>

struct evp_md_ctx_st;
struct evp_md_st;

// Owns the library's state: copying a context copies the state, so that a copy goes on from
// where the original stood. A failing library call (out of memory) aborts the process.
class EvpDigestContext {
public:
    EvpDigestContext();
    EvpDigestContext(const EvpDigestContext &other);
    EvpDigestContext &operator=(const EvpDigestContext &other);
    ~EvpDigestContext();

    void init(const evp_md_st *md);
    void update(const unsigned char *data, size_t len);
    // Writes the digest and wipes the state; init again before reuse.
    void final(unsigned char *digest);

private:
    evp_md_ctx_st *m_ctx;
};

// The methods, fetched once. Aborts when the library lacks one.
const evp_md_st *evpSha1();
const evp_md_st *evpSha256();
