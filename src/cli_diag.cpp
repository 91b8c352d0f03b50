/*
 * Does the arithmetic behind the diagnostic modes. For the latency spectrum, latencyDistInit
 * supplies the bucket table, latencyDistBucket picks the entry for a sample, and
 * latencyDistSamplesLine prints the counts, colouring them through spectrumPaletteIndex and
 * zeroing them for the next line. The palette pointer and its size are the only mutable globals
 * here and must change together. The hot-key pool and the end mark live in the caller's memory and
 * are updated in place.
 */
#include "cli_diag.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Bounds must ascend up to the last entry, because latencyDistBucket takes the first that fits;
// the last one's 0 is never compared.
const distsamples kDistTemplate[kLatencyDistBuckets] = {
    {10, 0, '.'},       {125, 0, '-'},      {250, 0, '*'},      {500, 0, '#'},      {1000, 0, '1'},
    {2000, 0, '2'},     {3000, 0, '3'},     {4000, 0, '4'},     {5000, 0, '5'},     {6000, 0, '6'},
    {7000, 0, '7'},     {8000, 0, '8'},     {9000, 0, '9'},     {10000, 0, 'A'},    {20000, 0, 'B'},
    {30000, 0, 'C'},    {40000, 0, 'D'},    {50000, 0, 'E'},    {100000, 0, 'F'},   {200000, 0, 'G'},
    {300000, 0, 'H'},   {400000, 0, 'I'},   {500000, 0, 'J'},   {1000000, 0, 'K'},  {2000000, 0, 'L'},
    {4000000, 0, 'M'},  {8000000, 0, 'N'},  {16000000, 0, 'O'}, {30000000, 0, 'P'}, {60000000, 0, 'Q'},
    {0, 0, '?'},
};

const int kColorPalette[] = {0, 233, 234, 235, 237, 239, 241, 243, 245, 247,
                             144, 143, 142, 184, 226, 214, 208, 202, 196};
const int kGreyPalette[] = {0, 233, 234, 235, 237, 239, 241, 243, 245, 247, 249, 251, 253};

}  // namespace

const int *spectrum_palette = kColorPalette;
int spectrum_palette_size = sizeof(kColorPalette) / sizeof(int);

void spectrumPaletteSelect(int mono) {
    spectrum_palette = mono ? kGreyPalette : kColorPalette;
    spectrum_palette_size = mono ? (int)(sizeof(kGreyPalette) / sizeof(int)) : (int)(sizeof(kColorPalette) / sizeof(int));
}

void latencyDistInit(distsamples *buckets) { memcpy(buckets, kDistTemplate, sizeof(kDistTemplate)); }

// Bounds are inclusive: 125 falls into bucket 1, 126 into bucket 2, and 60000001 exceeds all the
// bounds and lands in 30.
int latencyDistBucket(const distsamples *buckets, long long us) {
    for (int j = 0; j < kLatencyDistBuckets - 1; j++)
        if (us <= buckets[j].max) return j;
    return kLatencyDistBuckets - 1;
}

int spectrumPaletteIndex(long long count, long long total, int size) {
    if (total <= 0) return 0;
    // Rounding up keeps a rare sample visible: 1 of 1000 with 19 colours is 0.018, so index 1,
    // while index 0 is left to empty buckets. count must not exceed total, or the index leaves the
    // palette.
    return (int)ceil((double)count / (double)total * (size - 1));
}

std::string latencyDistSamplesLine(distsamples *buckets, long long total) {
    std::string out = "\033[38;5;0m";
    char cell[32];
    for (int j = 0; j < kLatencyDistBuckets; j++) {
        int color = spectrum_palette[spectrumPaletteIndex(buckets[j].count, total, spectrum_palette_size)];
        snprintf(cell, sizeof(cell), "\033[48;5;%dm%c", color, buckets[j].character);
        out += cell;
        buckets[j].count = 0;
    }
    out += "\033[0m\n";
    return out;
}

std::string latencyDistLegend() {
    std::string out =
        "---------------------------------------------\n"
        ". - * #          .01 .125 .25 .5 milliseconds\n"
        "1,2,3,...,9      from 1 to 9     milliseconds\n"
        "A,B,C,D,E        10,20,30,40,50  milliseconds\n"
        "F,G,H,I,J        .1,.2,.3,.4,.5       seconds\n"
        "K,L,M,N,O,P,Q,?  1,2,4,8,16,30,60,>60 seconds\n"
        "From 0 to 100%: ";
    char cell[32];
    for (int j = 0; j < spectrum_palette_size; j++) {
        snprintf(cell, sizeof(cell), "\033[48;5;%dm ", spectrum_palette[j]);
        out += cell;
    }
    out += "\033[0m\n---------------------------------------------\n";
    return out;
}

// Inverts the cumulative power law over [min, max + 1), then mirrors the result so that for a
// positive alpha small numbers are the frequent ones. With min 1, max 10, alpha 1 and r 0.5, p is
// sqrt(61) = 7.8, cut to 7, giving 4. alpha must not be -1, which would divide by zero.
long long powerLawFromUniform(long long min, long long max, double alpha, double r) {
    double a = alpha + 1;
    double p = pow(r * (pow((double)(max + 1), a) - pow((double)min, a)) + pow((double)min, a), 1.0 / a);
    long long v = max + min - (long long)p;
    // A draw of exactly 1 (or rounding next to it) gives max + 1 for p: keep to the range.
    if (v < min) v = min;
    // Rounding can also leave p just under min, which truncates to min - 1 and gives max + 1.
    if (v > max) v = max;
    return v;
}

long long powerLawRand(long long min, long long max, double alpha) {
    return powerLawFromUniform(min, max, alpha, (double)rand() / 2147483647.0);
}

unsigned long computeSomethingFast() {
    unsigned char s[256], i = 0, j = 0, t;
    unsigned long sum = 0;
    for (int k = 0; k < 256; k++) s[k] = (unsigned char)k;
    for (int k = 0; k < 1000; k++) {
        i++;
        j = (unsigned char)(j + s[i]);
        t = s[i];
        s[i] = s[j];
        s[j] = t;
        sum += s[(unsigned char)(s[i] + s[j])];
    }
    return sum;
}

const char *statChildColumn(long long bgsave, long long aofrewrite, long long loading) {
    switch (bgsave + aofrewrite * 2 + loading * 4) {
    case 1: return "SAVE";
    case 2: return "AOF";
    case 3: return "SAVE+AOF";
    case 4: return "LOAD";
    default: return "";
    }
}

// k counts the slots colder than the offer. None means refusal: the offer does not beat the
// coldest of a full pool, or its counter is 0. Offering 7 to a pool ending in 0, 5, 9 stops at the
// 9, moves the 5 down one slot and stores 7 in slot 14, which keeps the order.
bool hotKeyPoolOffer(hotKeyPool &pool, unsigned long long counter, const std::string &name) {
    int k = 0;
    while (k < kHotKeys && pool.counters[k] < counter) k++;
    if (k == 0) return false;
    k--;
    if (pool.counters[k] != 0) {
        // Full up to k: the coldest goes, the colder ones move down to make room.
        for (int j = 0; j < k; j++) {
            pool.counters[j] = pool.counters[j + 1];
            pool.names[j] = std::move(pool.names[j + 1]);
        }
    }
    pool.counters[k] = counter;
    pool.names[k] = name;
    return true;
}

// The mark may be split across reads, so a short read shifts the window: 10 new bytes move
// last[10..39] to the front and fill the final 10.
bool eofMarkUpdate(char *last, const char *mark, const char *buf, size_t nread) {
    if (nread >= (size_t)kEofMarkLen) {
        memcpy(last, buf + nread - kEofMarkLen, kEofMarkLen);
    } else {
        size_t keep = kEofMarkLen - nread;
        memmove(last, last + nread, keep);
        memcpy(last + keep, buf, nread);
    }
    return memcmp(last, mark, kEofMarkLen) == 0;
}
