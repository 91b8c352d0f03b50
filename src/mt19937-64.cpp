/*
 * Generates 64-bit pseudo-random numbers from a shared array of 312 words. Seeding fills the
 * array, each draw tempers one word, and the whole array is renewed once its words are used up.
 * The floating-point and 63-bit variants are all derived from genrand64_int64.
 */
#include "mt19937-64.h"

namespace {

constexpr int NN = 312;
constexpr int MM = 156;
constexpr unsigned long long MATRIX_A = 0xB5026F5AA96619E9ULL;
constexpr unsigned long long UM = 0xFFFFFFFF80000000ULL;  // most significant 33 bits
constexpr unsigned long long LM = 0x7FFFFFFFULL;          // least significant 31 bits

unsigned long long mt[NN];
int mti = NN + 1;  // NN + 1: not seeded yet

// Joins the top 33 bits of one word with the low 31 of the next, shifts right and folds in
// MATRIX_A when the dropped bit was 1.
inline unsigned long long twist(unsigned long long hi, unsigned long long lo, unsigned long long far) {
    unsigned long long x = (hi & UM) | (lo & LM);
    return far ^ (x >> 1) ^ ((x & 1ULL) ? MATRIX_A : 0ULL);
}

}  // namespace

void init_genrand64(unsigned long long seed) {
    mt[0] = seed;
    // The loop leaves mti at NN, so the next draw renews the array before using it.
    for (mti = 1; mti < NN; mti++)
        mt[mti] = 6364136223846793005ULL * (mt[mti - 1] ^ (mt[mti - 1] >> 62)) + static_cast<unsigned long long>(mti);
}

void init_by_array64(unsigned long long init_key[], unsigned long long key_length) {
    init_genrand64(19650218ULL);
    unsigned long long i = 1, j = 0;
    // The longer length sets the number of steps: a 2-word key still takes 312, with j cycling 0,
    // 1, 0.
    unsigned long long k = (NN > key_length ? NN : key_length);
    for (; k; k--) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 62)) * 3935559000370003845ULL)) + init_key[j] + j;
        i++;
        j++;
        if (i >= NN) {
            mt[0] = mt[NN - 1];
            i = 1;
        }
        if (j >= key_length) j = 0;
    }
    for (k = NN - 1; k; k--) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 62)) * 2862933555777941757ULL)) - i;
        i++;
        if (i >= NN) {
            mt[0] = mt[NN - 1];
            i = 1;
        }
    }
    mt[0] = 1ULL << 63;  // non-zero initial state is assured
}

unsigned long long genrand64_int64() {
    if (mti >= NN) {
        if (mti == NN + 1) init_genrand64(5489ULL);
        int i;
        for (i = 0; i < NN - MM; i++) mt[i] = twist(mt[i], mt[i + 1], mt[i + MM]);
        // From i = 156 the partner index wraps to 0, reading words already renewed in this pass.
        for (; i < NN - 1; i++) mt[i] = twist(mt[i], mt[i + 1], mt[i + (MM - NN)]);
        mt[NN - 1] = twist(mt[NN - 1], mt[0], mt[MM - 1]);
        mti = 0;
    }

    unsigned long long x = mt[mti++];
    x ^= (x >> 29) & 0x5555555555555555ULL;
    x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
    x ^= (x << 37) & 0xFFF7EEE000000000ULL;
    x ^= (x >> 43);
    return x;
}

long long genrand64_int63() { return static_cast<long long>(genrand64_int64() >> 1); }

// The shift keeps 53 bits, which a double holds exactly; dividing by 2^53 - 1 lets the largest
// value reach 1.0.
double genrand64_real1() { return static_cast<double>(genrand64_int64() >> 11) / 9007199254740991.0; }

// Dividing by 2^53 instead keeps the result below 1.
double genrand64_real2() { return static_cast<double>(genrand64_int64() >> 11) * (1.0 / 9007199254740992.0); }

double genrand64_real3() {
    // Adding 0.5 to a 52-bit value keeps the result off both 0 and 1.
    return (static_cast<double>(genrand64_int64() >> 12) + 0.5) * (1.0 / 4503599627370496.0);
}
