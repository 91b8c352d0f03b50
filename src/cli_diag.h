#pragma once
// The computations of the client's diagnostic modes that need no connection, kept apart
// from the modes so that they can be tested alone: the latency spectrum's buckets and
// palettes, the cache workload's key distribution, the intrinsic-latency workload, the stat
// mode's child column, the hot-key pool and the rolling end mark of a snapshot transfer.
//
// Thread rules: single-threaded like the client; the spectrum palette is a process-wide
// choice made once at start-up.

#include <cstddef>
#include <cstdint>
#include <string>

struct distsamples {
    long long max;        // inclusive upper bound in microseconds; 0 in the last entry
    long long count;
    int character;
};

constexpr int kLatencyDistBuckets = 31;
// A fresh copy of the spectrum's bucket table, counts 0.
void latencyDistInit(distsamples *buckets);
// The bucket a latency of `us` microseconds falls into: the first whose bound is at least
// it, else the last ("?").
int latencyDistBucket(const distsamples *buckets, long long us);

extern const int *spectrum_palette;
extern int spectrum_palette_size;
// Chooses the grey palette (mono) or the colour one.
void spectrumPaletteSelect(int mono);
// Index into the palette for a bucket holding `count` of `total` samples:
// ceil(count / total × (size − 1)).
int spectrumPaletteIndex(long long count, long long total, int size);
// One report line: every bucket's symbol on its palette colour; the counts are reset.
std::string latencyDistSamplesLine(distsamples *buckets, long long total);
std::string latencyDistLegend();

// A key number in [min, max] from a power law: small numbers much more often.
long long powerLawRand(long long min, long long max, double alpha);
// The same for a given uniform draw r in [0, 1].
long long powerLawFromUniform(long long min, long long max, double alpha, double r);
// A fixed small computation (RC4 key-stream steps) whose run time is measured; its result
// is returned so the compiler keeps it.
unsigned long computeSomethingFast();

// "SAVE", "AOF", "SAVE+AOF", "LOAD" or "" for bgsave + 2 × aof rewrite + 4 × loading.
const char *statChildColumn(long long bgsave, long long aofrewrite, long long loading);

// The hot-key pool: 16 slots ascending by counter, slot 15 the hottest, counter 0 empty.
constexpr int kHotKeys = 16;
struct hotKeyPool {
    unsigned long long counters[kHotKeys] = {};
    std::string names[kHotKeys];
};
// Offers a key; returns true when it took a slot (the coldest entry is dropped when full).
bool hotKeyPoolOffer(hotKeyPool &pool, unsigned long long counter, const std::string &name);

constexpr int kEofMarkLen = 40;
// Keeps `last` as the final 40 bytes received after `buf`; true when they equal `mark`.
bool eofMarkUpdate(char *last, const char *mark, const char *buf, size_t nread);
