// The pure parts of the client's diagnostic modes: the latency spectrum's buckets and
// palettes, the power-law key draw, the stat child column, the hot-key pool and the rolling
// end mark of a snapshot transfer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cli_diag.h"

namespace {

TEST(LatencyDist, BucketBoundsAreInclusive) {
    distsamples b[kLatencyDistBuckets];
    latencyDistInit(b);
    struct Case {
        long long us;
        char want;
    } cases[] = {
        {0, '.'},        {10, '.'},       {11, '-'},         {125, '-'},         {126, '*'},
        {500, '#'},      {501, '1'},      {9000, '9'},       {9001, 'A'},        {50001, 'F'},
        {500000, 'J'},   {1000000, 'K'},  {60000000, 'Q'},   {60000001, '?'},    {61000000, '?'},
    };
    for (const Case &c : cases) EXPECT_EQ(b[latencyDistBucket(b, c.us)].character, c.want) << c.us;
}

TEST(LatencyDist, PaletteIndexRoundsUp) {
    struct Case {
        long long count, total;
        int size, want;
    } cases[] = {
        {0, 10, 19, 0},    // empty bucket: colour 0
        {10, 10, 19, 18},  // all samples: the last colour
        {1, 10, 19, 2},    // 1.8 rounds up
        {5, 10, 13, 6},
        {1, 1000, 19, 1},  // any sample at all is not drawn as empty
        {0, 0, 19, 0},     // no samples in the report
    };
    for (const Case &c : cases)
        EXPECT_EQ(spectrumPaletteIndex(c.count, c.total, c.size), c.want) << c.count << "/" << c.total;
}

TEST(LatencyDist, SamplesLineColoursEveryBucketAndResetsTheCounts) {
    for (int mono : {0, 1}) {
        spectrumPaletteSelect(mono);
        distsamples b[kLatencyDistBuckets];
        latencyDistInit(b);
        b[1].count = 4;  // all the samples
        std::string line = latencyDistSamplesLine(b, 4);
        std::string want = "\033[38;5;0m\033[48;5;0m.";
        want += mono ? "\033[48;5;253m-" : "\033[48;5;196m-";
        EXPECT_EQ(line.substr(0, want.size()), want);
        const std::string tail = "\033[48;5;0m?\033[0m\n";
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        for (const distsamples &d : b) EXPECT_EQ(d.count, 0);
    }
    spectrumPaletteSelect(0);
}

TEST(LatencyDist, LegendShowsEachPaletteColour) {
    spectrumPaletteSelect(1);
    std::string legend = latencyDistLegend();
    EXPECT_NE(legend.find("From 0 to 100%: \033[48;5;0m \033[48;5;233m "), std::string::npos);
    EXPECT_NE(legend.find("\033[48;5;253m \033[0m\n---"), std::string::npos);
    EXPECT_EQ(legend.find("\033[48;5;196m"), std::string::npos);
    spectrumPaletteSelect(0);
}

TEST(PowerLawRand, StaysWithinItsBoundsAndFavoursSmallNumbers) {
    // The two ends of the uniform draw: 0 gives max, 1 would give min - 1 without the bound.
    EXPECT_EQ(powerLawFromUniform(1, 1000, 6.2, 0.0), 1000);
    EXPECT_EQ(powerLawFromUniform(1, 1000, 6.2, 1.0), 1);
    srand(7);
    long long small = 0;
    for (int i = 0; i < 20000; i++) {
        long long v = powerLawRand(1, 1000, 6.2);
        ASSERT_GE(v, 1);
        ASSERT_LE(v, 1000);
        if (v <= 100) small++;
    }
    EXPECT_GT(small, 10000);
}

TEST(StatChildColumn, NamesTheRunningChild) {
    struct Case {
        long long save, aof, loading;
        const char *want;
    } cases[] = {
        {0, 0, 0, ""}, {1, 0, 0, "SAVE"}, {0, 1, 0, "AOF"}, {1, 1, 0, "SAVE+AOF"}, {0, 0, 1, "LOAD"}, {1, 0, 1, ""},
    };
    for (const Case &c : cases) EXPECT_STREQ(statChildColumn(c.save, c.aof, c.loading), c.want);
}

TEST(HotKeyPool, KeepsTheSixteenHottestAscending) {
    hotKeyPool pool;
    EXPECT_FALSE(hotKeyPoolOffer(pool, 0, "cold"));  // a zero counter never enters
    for (int i = 1; i <= 20; i++) EXPECT_TRUE(hotKeyPoolOffer(pool, (unsigned long long)i, "k" + std::to_string(i)));
    for (int s = 0; s < kHotKeys; s++) {
        EXPECT_EQ(pool.counters[s], (unsigned long long)(s + 5));
        EXPECT_EQ(pool.names[s], "k" + std::to_string(s + 5));
    }
    EXPECT_FALSE(hotKeyPoolOffer(pool, 5, "tie"));  // not above the coldest
    // One in the middle pushes the coldest out and keeps the order.
    EXPECT_TRUE(hotKeyPoolOffer(pool, 10, "mid"));
    EXPECT_EQ(pool.counters[0], 6u);
    EXPECT_EQ(pool.names[4], "mid");
    EXPECT_EQ(pool.counters[4], 10u);
    EXPECT_EQ(pool.names[5], "k10");
    EXPECT_EQ(pool.counters[15], 20u);
}

TEST(HotKeyPool, FillsEmptySlotsFromTheTop) {
    hotKeyPool pool;
    EXPECT_TRUE(hotKeyPoolOffer(pool, 3, "a"));
    EXPECT_TRUE(hotKeyPoolOffer(pool, 1, "b"));
    EXPECT_EQ(pool.counters[15], 3u);
    EXPECT_EQ(pool.names[14], "b");
    EXPECT_EQ(pool.counters[13], 0u);
}

TEST(EofMark, FoundWhereverTheReadsSplitIt) {
    std::string markv(kEofMarkLen, ' ');
    for (int i = 0; i < kEofMarkLen; i++) markv[i] = (char)('a' + i % 26);
    const std::string stream = "payload-bytes" + markv;
    // Split the stream into two reads at every position, and into single bytes.
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        char last[kEofMarkLen];
        memset(last, 0, sizeof(last));
        bool first = eofMarkUpdate(last, markv.data(), stream.data(), cut);
        bool second = eofMarkUpdate(last, markv.data(), stream.data() + cut, stream.size() - cut);
        EXPECT_FALSE(first && cut < stream.size()) << cut;
        EXPECT_TRUE(second) << cut;
    }
    char last[kEofMarkLen];
    memset(last, 0, sizeof(last));
    size_t foundAt = 0;
    for (size_t i = 0; i < stream.size(); i++)
        if (eofMarkUpdate(last, markv.data(), stream.data() + i, 1) && foundAt == 0) foundAt = i + 1;
    EXPECT_EQ(foundAt, stream.size());
}

}  // namespace
