/*
 * Checks how latency samples are recorded, aged out, analysed and reported. Each event has a ring
 * of slots in g_pserver->latency_events, and the tests read it back directly, through the LATENCY
 * command, or through the doctor report and the sparkline graph. Several tests record one sample
 * just to create the event, then overwrite its ring with hand-made times and values so the
 * expected figures are known. The fixture empties the event table around each test, since that
 * table and the threshold are global state.
 */
#include <gtest/gtest.h>

#include <string>

#include "latency.h"
#include "server_test_support.h"

namespace {

class LatencyTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        m_savedThreshold = g_pserver->latency_monitor_threshold;
        latencyResetEvent(nullptr);
    }
    void TearDown() override {
        latencyResetEvent(nullptr);
        g_pserver->latency_monitor_threshold = m_savedThreshold;
        ClientTest::TearDown();
    }
    // Looks up the event's ring without creating it: null means no sample has been stored since
    // the last reset. The pointer is borrowed from the dictionary, so it dangles once the event is
    // reset.
    static latencyTimeSeries *series(const char *event) {
        dictEntry *de = dictFind(g_pserver->latency_events, event);
        return de != nullptr ? static_cast<latencyTimeSeries *>(dictGetVal(de)) : nullptr;
    }
    // Draws through an 80-column sparkline and returns a copy, so the sds and the sequence can
    // both be freed here. Labels may be shorter than values; the points past their end get a null
    // label.
    static std::string render(const std::vector<double> &values, int rows, int flags,
                              const std::vector<const char *> &labels = {}) {
        struct sequence *seq = createSparklineSequence();
        for (size_t j = 0; j < values.size(); j++)
            sparklineSequenceAddSample(seq, values[j], j < labels.size() ? labels[j] : nullptr);
        sds out = sparklineRender(sdsempty(), seq, 80, rows, flags);
        std::string s(out, sdslen(out));
        sdsfree(out);
        freeSparklineSequence(seq);
        return s;
    }

private:
    long long m_savedThreshold = 0;
};

TEST_F(LatencyTest, OneSlotPerSecondKeepsTheWorst) {
    latencyAddSample("ev", 5);
    latencyAddSample("ev", 9);
    latencyAddSample("ev", 3);
    latencyTimeSeries *ts = series("ev");
    ASSERT_NE(ts, nullptr);
    // All three landed in the same second (time() is coarse), unless a second boundary
    // fell between them: then the max still holds and each slot holds its second's worst.
    EXPECT_EQ(ts->max, 9u);
    int used = 0;
    for (const latencySample &s : ts->samples) used += s.time != 0;
    EXPECT_LE(used, 2);
    // idx is the next slot to write, so the newest is one behind it; adding LATENCY_TS_LEN before
    // the modulo keeps idx 0 from going below zero. The bound is 3 because a second boundary
    // before the last sample would leave it alone in its slot.
    EXPECT_GE(ts->samples[(ts->idx + LATENCY_TS_LEN - 1) % LATENCY_TS_LEN].latency, 3u);
}

TEST_F(LatencyTest, ThresholdGatesSamples) {
    g_pserver->latency_monitor_threshold = 0;
    // A threshold of 0 turns monitoring off, so even 1000 ms leaves no event behind; the limit of
    // 10 below is inclusive, dropping 9 and keeping 10.
    latencyAddSampleIfNeeded("ev", 1000);
    EXPECT_EQ(series("ev"), nullptr);
    g_pserver->latency_monitor_threshold = 10;
    latencyAddSampleIfNeeded("ev", 9);
    EXPECT_EQ(series("ev"), nullptr);
    latencyAddSampleIfNeeded("ev", 10);
    ASSERT_NE(series("ev"), nullptr);
    EXPECT_EQ(series("ev")->max, 10u);
}

TEST_F(LatencyTest, HistoryHoldsAtMostTheRingOldestFirst) {
    latencyAddSample("ev", 1);
    latencyTimeSeries *ts = series("ev");
    // 161 distinct seconds written as the recorder would have: the oldest one is gone.
    const int32_t now = static_cast<int32_t>(time(nullptr));
    *ts = {};
    // With 160 slots, j runs from 0 to 160, and the last write wraps to slot 0 over j = 0. That
    // leaves idx at 1, where the oldest survivor sits: j = 1, with time now - 159 and latency 2.
    for (int j = 0; j <= LATENCY_TS_LEN; j++) {
        ts->samples[ts->idx] = {now - LATENCY_TS_LEN + j, static_cast<uint32_t>(j + 1)};
        ts->idx = (ts->idx + 1) % LATENCY_TS_LEN;
    }
    const std::string reply = run(fake(), {"latency", "history", "ev"});
    EXPECT_EQ(reply.substr(0, 7), "*160\r\n*");
    const std::string oldest = "*2\r\n:" + std::to_string(now - LATENCY_TS_LEN + 1) + "\r\n:2\r\n";
    EXPECT_EQ(reply.substr(6, oldest.size()), oldest);
    EXPECT_EQ(run(fake(), {"latency", "history", "none"}), "*0\r\n");
}

TEST_F(LatencyTest, AnalysisOverTheNonEmptySlots) {
    latencyAddSample("ev", 1);
    latencyTimeSeries *ts = series("ev");
    const int32_t now = static_cast<int32_t>(time(nullptr));
    *ts = {};
    // Differs from the slots' own peak of 60, so the test can tell all_time_high, taken from the
    // series, from max, taken from the samples.
    ts->max = 50;
    const uint32_t values[] = {10, 20, 30, 60};
    for (int j = 0; j < 4; j++) ts->samples[j] = {now - 8 + 2 * j, values[j]};
    ts->idx = 4;
    latencyStats ls;
    analyzeLatencyForEvent("ev", &ls);
    EXPECT_EQ(ls.all_time_high, 50u);
    EXPECT_EQ(ls.samples, 4u);
    EXPECT_EQ(ls.min, 10u);
    EXPECT_EQ(ls.max, 60u);
    EXPECT_EQ(ls.avg, 30u);
    EXPECT_EQ(ls.mad, 15u);  // (20 + 10 + 0 + 30) / 4
    EXPECT_GE(ls.period, 8);
    analyzeLatencyForEvent("none", &ls);
    EXPECT_EQ(ls.samples, 0u);
    EXPECT_EQ(ls.max, 0u);
}

TEST_F(LatencyTest, ResetIgnoresCaseAndCounts) {
    latencyAddSample("Expire-Cycle", 1);
    latencyAddSample("fork", 1);
    client *c = fake();
    EXPECT_EQ(run(c, {"latency", "reset", "nothing"}), ":0\r\n");
    EXPECT_EQ(run(c, {"latency", "reset", "expire-cycle"}), ":1\r\n");
    latencyAddSample("a", 1);
    // "fork" survived the two resets above and "a" was just added, so a reset without names
    // removes 2.
    EXPECT_EQ(run(c, {"latency", "reset"}), ":2\r\n");
    EXPECT_EQ(dictSize(g_pserver->latency_events), 0u);
}

TEST_F(LatencyTest, DoctorTexts) {
    g_pserver->latency_monitor_threshold = 0;
    sds report = createLatencyReport();
    EXPECT_EQ(std::string(report).rfind("I'm sorry, Vunt, I can't do that.", 0), 0u);
    sdsfree(report);

    g_pserver->latency_monitor_threshold = 5;
    report = createLatencyReport();
    EXPECT_EQ(std::string(report).rfind("Vunt, no latency spike was observed", 0), 0u);
    sdsfree(report);

    // Samples recorded earlier are reported even with monitoring now off.
    g_pserver->latency_monitor_threshold = 0;
    // latencyAddSample stores without consulting the threshold, unlike latencyAddSampleIfNeeded,
    // so a sample gets in at threshold 0.
    latencyAddSample("while-blocked-cron", 7);
    report = createLatencyReport();
    std::string text(report);
    sdsfree(report);
    EXPECT_NE(text.find("1. while-blocked-cron: 1 latency spikes (average 7ms, mean deviation 0ms, period 1.00 sec). "
                        "Worst all time event 7ms.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("I'm not able to suggest any easy fix"), std::string::npos) << text;
}

TEST_F(LatencyTest, DoctorAdviceFollowsTheEvents) {
    // The fixture restores only the threshold, so these two settings are saved here and put back
    // before the checks run.
    const long long savedSlowlog = g_pserver->slowlog_log_slower_than;
    const int savedFsync = g_pserver->aof_fsync;
    g_pserver->latency_monitor_threshold = 5;
    g_pserver->slowlog_log_slower_than = -1;
    g_pserver->aof_fsync = 1;  // always
    latencyAddSample("command", 7);
    latencyAddSample("aof-fsync-always", 7);
    sds report = createLatencyReport();
    const std::string text(report);
    sdsfree(report);
    g_pserver->slowlog_log_slower_than = savedSlowlog;
    g_pserver->aof_fsync = savedFsync;
    EXPECT_NE(text.find("I have a few advices for you:"), std::string::npos) << text;
    // The suggested value is the 5 ms threshold in microseconds: 5 x 1000 = 5000.
    EXPECT_NE(text.find("'CONFIG SET slowlog-log-slower-than 5000'"), std::string::npos) << text;
    EXPECT_NE(text.find("Check your Slow Log"), std::string::npos) << text;
    EXPECT_NE(text.find("relax the fsync policy to 'everysec'"), std::string::npos) << text;
    EXPECT_EQ(text.find("noisy neighbour"), std::string::npos) << text;
    // Paragraphs in their fixed order: slow log before fsync before large objects.
    EXPECT_LT(text.find("Check your Slow Log"), text.find("relax the fsync"));
    EXPECT_LT(text.find("relax the fsync"), text.find("large objects"));
}

TEST_F(LatencyTest, SparklineLevelsAndLabels) {
    // With two rows of three characters, value 3 is the lowest step of the upper row: it draws '_'
    // there and, when filled, '|' beneath. Value 2 is the top step of the lower row, '#' when
    // filled, with a blank above.
    const struct {
        std::vector<double> values;
        int rows;
        int flags;
        std::string expected;
    } cases[] = {
        // Identical values draw at the lowest character.
        {{4, 4, 4}, 2, SPARKLINE_FILL, "   \n___\n"},
        // 3 steps per row: values 0..5 over 6 steps, the fill below the top.
        {{0, 1, 2, 3, 4, 5}, 2, SPARKLINE_FILL, "   _o#\n_o#|||\n"},
        {{0, 1, 2, 3, 4, 5}, 2, 0, "   _-`\n_-`   \n"},
        {{0, 1000}, 1, SPARKLINE_LOG_SCALE, "_`\n"},
    };
    for (const auto &tc : cases) EXPECT_EQ(render(tc.values, tc.rows, tc.flags), tc.expected);
    // Labels run downwards, one column per point: "5s" reads 5, s, blank and "10m" reads 1, 0, m,
    // under an empty line that parts them from the graph.
    EXPECT_EQ(render({1, 2}, 1, SPARKLINE_FILL, {"5s", "10m"}), "_#\n\n51\ns0\n m\n");
    // Longer than the columns: chunks separated by a line feed.
    std::vector<double> many(81, 1.0);
    const std::string chunks = render(many, 1, SPARKLINE_FILL);
    EXPECT_EQ(chunks, std::string(80, '_') + "\n\n_\n");
}

TEST_F(LatencyTest, GraphLabelsAgesByUnit) {
    latencyAddSample("ev", 1);
    latencyTimeSeries *ts = series("ev");
    const int32_t now = static_cast<int32_t>(time(nullptr));
    *ts = {};
    ts->max = 40;
    // Ages of 2 days, 2 hours, 2 minutes and 5 seconds give the labels 2d, 2h, 2m and 5s. Read
    // across instead of down, their characters form the rows 2225 and dhms searched for below.
    ts->samples[0] = {now - 2 * 86400, 10};
    ts->samples[1] = {now - 7200, 20};
    ts->samples[2] = {now - 120, 30};
    ts->samples[3] = {now - 5, 30};
    ts->idx = 4;
    sds graph = latencyCommandGenSparkeline("ev", ts);
    const std::string text(graph);
    sdsfree(graph);
    EXPECT_EQ(text.rfind("ev - high 30 ms, low 10 ms (all time high 40 ms)\n" + std::string(80, '-') + "\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\n2225\n"), std::string::npos) << text;  // first characters of the labels
    EXPECT_NE(text.find("\ndhms\n"), std::string::npos) << text;
}

TEST_F(LatencyTest, CommandErrors) {
    client *c = fake();
    EXPECT_EQ(run(c, {"latency", "graph", "none"}), "-ERR No samples available for event 'none'\r\n");
    EXPECT_EQ(run(c, {"latency", "latest", "x"}).substr(0, 20), "-ERR Unknown subcomm");
    EXPECT_EQ(run(c, {"latency", "help"}).substr(0, 5), "*14\r\n");
}

}  // namespace
