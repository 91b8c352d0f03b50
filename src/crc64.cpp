#include "crc64.h"

#include "corehooks.h"
#include "crcspeed.h"

uint64_t crc64_table[8][256];

namespace {

constexpr uint64_t POLY = 0xad93d23594c935a9ULL;

bool crc64_ready = false;

uint64_t reflect64(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 64; i++, v >>= 1) r = (r << 1) | (v & 1);
    return r;
}

// Bit at a time, the register unreflected and the input bits taken lowest first; only
// right from a start of 0, which is all that building the tables needs.
uint64_t _crc64(uint64_t crc, const void *in_data, uint64_t len) {
    const uint8_t *data = static_cast<const uint8_t *>(in_data);
    for (uint64_t i = 0; i < len; i++) {
        for (uint8_t bit = 0x01; bit; bit = static_cast<uint8_t>(bit << 1)) {
            bool top = (crc >> 63) & 1;
            if (data[i] & bit) top = !top;
            crc <<= 1;
            if (top) crc ^= POLY;
        }
    }
    return reflect64(crc);
}

}  // namespace

void crc64_init() {
    serverAssert(!crc64_ready);
    crcspeed64native_init(_crc64, crc64_table);
    crc64_ready = true;
}

uint64_t crc64(uint64_t crc, const unsigned char *s, uint64_t l) {
    // An unbuilt table yields a wrong checksum silently, which would corrupt files.
    serverAssert(crc64_ready);
    return crcspeed64native(crc64_table, crc, s, l);
}
