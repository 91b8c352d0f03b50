#include "sha1.h"

#include <cstring>

namespace {

inline uint32_t rol(uint32_t v, int b) { return (v << b) | (v >> (32 - b)); }

void SHA1Transform(uint32_t state[5], const unsigned char buffer[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t(buffer[4 * i]) << 24) | (uint32_t(buffer[4 * i + 1]) << 16) |
               (uint32_t(buffer[4 * i + 2]) << 8) | uint32_t(buffer[4 * i + 3]);
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

void SHA1Init(SHA1_CTX *context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    context->count[0] = context->count[1] = 0;
}

void SHA1Update(SHA1_CTX *context, const unsigned char *data, uint32_t len) {
    uint32_t used = (context->count[0] >> 3) & 63;
    uint32_t lowbits = context->count[0] + (len << 3);
    if (lowbits < context->count[0]) context->count[1]++;
    context->count[0] = lowbits;
    context->count[1] += len >> 29;

    uint32_t i = 0;
    if (used + len >= 64) {
        i = 64 - used;
        memcpy(context->buffer + used, data, i);
        SHA1Transform(context->state, context->buffer);
        for (; i + 63 < len; i += 64) SHA1Transform(context->state, data + i);
        used = 0;
    }
    if (len > i) memcpy(context->buffer + used, data + i, len - i);
}

void SHA1Final(unsigned char digest[20], SHA1_CTX *context) {
    unsigned char finalcount[8];
    for (int i = 0; i < 8; i++)
        finalcount[i] = static_cast<unsigned char>(context->count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));

    static const unsigned char pad = 0x80;
    static const unsigned char zero = 0;
    SHA1Update(context, &pad, 1);
    while ((context->count[0] & 504) != 448) SHA1Update(context, &zero, 1);
    SHA1Update(context, finalcount, 8);

    for (int i = 0; i < 20; i++)
        digest[i] = static_cast<unsigned char>(context->state[i >> 2] >> ((3 - (i & 3)) * 8));
    // Leave nothing of the message behind in the caller's memory.
    memset(context, 0, sizeof(*context));
}
