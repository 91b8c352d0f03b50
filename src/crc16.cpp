#include "crc16.h"

namespace {

constexpr std::array<uint16_t, 256> makeCrc16Table() {
    std::array<uint16_t, 256> t{};
    for (int n = 0; n < 256; n++) {
        uint16_t crc = static_cast<uint16_t>(n << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        t[n] = crc;
    }
    return t;
}

}  // namespace

// Built at compile time, so the table is constant data and needs no start-up step.
constexpr std::array<uint16_t, 256> crc16tab = makeCrc16Table();
static_assert(crc16tab[0] == 0x0000 && crc16tab[1] == 0x1021 && crc16tab[2] == 0x2042 && crc16tab[3] == 0x3063);

uint16_t crc16(const char *buf, int len) {
    uint16_t crc = 0;
    for (int i = 0; i < len; i++)
        crc = static_cast<uint16_t>((crc << 8) ^ crc16tab[((crc >> 8) ^ static_cast<uint8_t>(buf[i])) & 0xff]);
    return crc;
}
