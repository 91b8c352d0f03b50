#pragma once
// The latency monitor: for each named event (a slow command, a fork, an expire cycle...),
// the worst latency of each of the last 160 seconds in which the event was recorded, and
// the all-time worst. LATENCY shows the samples, their history, an ASCII graph of one event
// and a "doctor" report with advice. The code that measures an operation decides whether to
// record it (latencyAddSampleIfNeeded compares with latency-monitor-threshold); this
// component stores the samples and renders their reports (the command is
// latencycommands.h's). Also the sparkline renderer of the graphs.
//
// Thread safety: everything but the sparkline functions and the THP helpers requires the
// global lock; the series live in quarvServer::latency_events. The sparkline functions work
// on the caller's own sequence only.
//
// Invariants: a series' ring holds at most one sample per second (the worst); a slot with
// time 0 is empty; `max` is at least every latency ever recorded in the series.

#include <cstdint>

#include "server.h"

#define LATENCY_TS_LEN 160  // seconds of history per event

struct latencySample {
    int32_t time;      // seconds since the epoch; 0 = empty slot
    uint32_t latency;  // milliseconds
};

struct latencyTimeSeries {
    int idx;       // the slot the next sample goes to
    uint32_t max;  // all-time maximum, milliseconds
    latencySample samples[LATENCY_TS_LEN];
};

struct latencyStats {
    uint32_t all_time_high;
    uint32_t avg;
    uint32_t min;
    uint32_t max;
    uint32_t mad;  // mean absolute deviation
    uint32_t samples;
    time_t period;  // seconds since the oldest sample, at least 1
};

// Creates the event table. Called once by initServer.
void latencyMonitorInit();

// The series of event (name compared exactly), or null. Requires: the global lock.
latencyTimeSeries *latencyFindSeries(const char *event);

// Records one sample of `latency` milliseconds for event. Requires: the global lock.
void latencyAddSample(const char *event, long long latency);

// Records a sample when latency monitoring is on and latency_ms reaches its threshold.
// Requires: the global lock.
void latencyAddSampleIfNeeded(const char *event, long long latency_ms);

// All zero when the event has no series. Requires: the global lock.
void analyzeLatencyForEvent(const char *event, latencyStats *ls);

// Deletes the named series (name compared ignoring case), or every series when event is
// null; returns how many were deleted. Requires: the global lock.
int latencyResetEvent(const char *event);

// The doctor report, a new sds. Requires: the global lock.
sds createLatencyReport();

// The graph of one event: header line, 80 dashes, the sparkline. Requires: the global lock.
sds latencyCommandGenSparkeline(const char *event, latencyTimeSeries *ts);

// Transparent huge pages: whether the kernel has them on for everything ("[always]"); the
// bytes of anonymous huge pages this process holds; and switching them off for the process
// when disable-thp is on.
bool THPIsEnabled();
size_t THPGetAnonHugePagesSize();
void THPDisable();

// ---- Sparklines ----

#define SPARKLINE_FILL 1      // fill the area below the curve
#define SPARKLINE_LOG_SCALE 2  // logarithmic vertical scale

struct sample {
    double value;
    char *label;  // owned; null when the sample has none
};

struct sequence {
    int length;
    int labels;  // how many samples carry a label
    struct sample *samples;
    double min, max;
};

struct sequence *createSparklineSequence();
// label is copied; null for none.
void sparklineSequenceAddSample(struct sequence *seq, double value, const char *label);
void freeSparklineSequence(struct sequence *seq);
// Appends to output the samples offset .. offset+len-1 drawn in `rows` rows.
sds sparklineRenderRange(sds output, struct sequence *seq, int rows, int offset, int len, int flags);
// Appends to output the whole sequence in chunks of `columns`, a line feed between chunks.
sds sparklineRender(sds output, struct sequence *seq, int columns, int rows, int flags);
