/*
 * Measures a running server, or the machine itself, in endless loops that print as they go. The
 * ping modes and statMode send one command at a time through a call that reconnects, and exit when
 * it still yields no reply, whereas the LRU test queues batches on the connection and treats any
 * read failure as fatal. intrinsicLatencyMode sends nothing to a server and only times local work.
 * Intervals come from `config` in microseconds and are divided by 1000 wherever they are compared
 * with mstime.
 */
#include "cli_latency.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cli_diag.h"
#include "cli_info.h"
#include "cli_options.h"
#include "quarv-cli.h"

namespace {

// These defaults are milliseconds and apply only when no interval was given, that is, when
// config.interval is 0.
constexpr long long kLatencyHistoryDefaultMs = 15000;
constexpr long long kLatencySampleDefaultMs = 1000;
constexpr long long kLatencyDistDefaultMs = 1000;
constexpr int kLruCycleMs = 1000;
constexpr int kLruCycleBatch = 250;

// Only a missing reply is fatal. An error reply is returned like any other, since the callers time
// the round trip and never read the content; they must free it.
quarvReply *pingOrDie() {
    quarvReply *reply = reconnectingQuarvCommand(context, "PING");
    if (reply == nullptr) {
        fprintf(stderr, "\nI/O error\n");
        exit(1);
    }
    return reply;
}

// The standard form has no newline because latencyMode redraws the same line, so it has to be
// flushed by hand to become visible. The other forms print one complete line per call.
void latencyModePrint(long long min, long long max, double avg, long long count) {
    if (config.output == OUTPUT_STANDARD) {
        printf("min: %lld, max: %lld, avg: %.2f (%lld samples)", min, max, avg, count);
        fflush(stdout);
    } else if (config.output == OUTPUT_CSV) {
        printf("%lld,%lld,%.2f,%lld\n", min, max, avg, count);
    } else {
        printf("%lld %lld %.2f %lld\n", min, max, avg, count);
    }
}

// A field of the child column; an absent one counts as 0, as the smallest 64-bit value that
// marks it would overflow the column's sum.
long long infoFlag(const char *info, const char *field) {
    long long v = getLongInfoField(info, field);
    return v == LLONG_MIN ? 0 : v;
}

// A signal handler may portably write only this type; volatile makes the loop read it anew on each
// pass.
volatile sig_atomic_t force_cancel_loop = 0;

void intrinsicLatencyModeStop(int) { force_cancel_loop = 1; }

}  // namespace

void latencyMode() {
    // -i is kept in microseconds; these intervals are milliseconds.
    const long long historyInterval = config.interval ? config.interval / 1000 : kLatencyHistoryDefaultMs;
    const long long sampleInterval = config.interval ? config.interval / 1000 : kLatencySampleDefaultMs;
    if (context == nullptr) exit(1);
    long long min = 0, max = 0, tot = 0, count = 0;
    long long historyStart = mstime();
    while (true) {
        long long start = mstime();
        quarvReply *reply = pingOrDie();
        long long latency = mstime() - start;
        freeReplyObject(reply);
        count++;
        // The first sample sets all three values. Starting from min = 0 would keep the minimum at
        // 0 for good.
        if (count == 1) {
            min = max = tot = latency;
        } else {
            if (latency < min) min = latency;
            if (latency > max) max = latency;
            tot += latency;
        }
        double avg = (double)tot / count;

        if (config.output == OUTPUT_STANDARD) {
            // Moves to the start of the line and clears it, so each ping overwrites the previous
            // figures.
            printf("\033[0G\033[2K");
            latencyModePrint(min, max, avg, count);
        } else if (config.latency_history) {
            // Without a terminal line to redraw, history prints a line per ping; without history,
            // a single line is printed once the sample interval has passed and the run ends with
            // status 0.
            latencyModePrint(min, max, avg, count);
        } else if (mstime() - historyStart > sampleInterval) {
            latencyModePrint(min, max, avg, count);
            exit(0);
        }

        // Closes the window by ending the redrawn line with its length. Resetting count to 0
        // matters most, as it makes the next ping set min and max afresh.
        if (config.latency_history && mstime() - historyStart > historyInterval) {
            printf(" -- %.2f seconds range\n", (double)(mstime() - historyStart) / 1000);
            historyStart = mstime();
            min = max = tot = count = 0;
        }
        fflush(stdout);
        // A pause of 10 ms between pings keeps the rate below about 100 a second.
        usleep(10000);
    }
}

// Times each ping in microseconds, unlike latencyMode, and sorts it into a bucket instead of
// keeping min and max. Each report covers the pings since the last one, and the legend is repeated
// before reports 0, 20, 40 and so on.
void latencyDistMode() {
    const long long interval = config.interval ? config.interval / 1000 : kLatencyDistDefaultMs;
    if (context == nullptr) exit(1);
    spectrumPaletteSelect(config.mono);
    distsamples buckets[kLatencyDistBuckets];
    latencyDistInit(buckets);
    long long total = 0;
    long long lastReport = mstime();
    long long reports = 0;
    while (true) {
        long long start = ustime();
        quarvReply *reply = pingOrDie();
        long long latency = ustime() - start;
        freeReplyObject(reply);
        buckets[latencyDistBucket(buckets, latency)].count++;
        total++;
        if (mstime() - lastReport >= interval) {
            if (reports++ % 20 == 0) fputs(latencyDistLegend().c_str(), stdout);
            fputs(latencyDistSamplesLine(buckets, total).c_str(), stdout);
            fflush(stdout);
            lastReport = mstime();
            total = 0;
        }
        usleep(10000);
    }
}

// Prints one row per INFO reply. `requests` carries the previous command total over to the next
// row to show the increase: 1200 followed by 1500 prints "1500 (+300)", and the first row shows +0
// because it has nothing to compare with.
void statMode() {
    long long requests = 0;
    for (long long line = 0;; line++) {
        quarvReply *reply = reconnectingQuarvCommand(context, "INFO");
        if (reply == nullptr) {
            fprintf(stderr, "\nI/O error\n");
            exit(1);
        }
        if (reply->type == QUARV_REPLY_ERROR) {
            fprintf(stderr, "ERROR: %s\n", reply->str);
            exit(1);
        }
        if (line % 20 == 0) {
            printf("------- data ------ --------------------- load -------------------- - child -\n"
                   "keys       mem      clients blocked requests            connections          \n");
        }
        const char *info = reply->str;
        char buf[64];
        char field[64];

        long long keys = 0;
        for (int j = 0; j < 20; j++) {
            // An INFO line such as "db0:keys=5,expires=0" yields 5, because the field reader skips
            // the "=" and stops at the comma.
            snprintf(field, sizeof(field), "db%d:keys", j);
            long long k = getLongInfoField(info, field);
            // Databases without keys have no line in INFO. Adding their absent marker, the
            // smallest 64-bit value, would wreck the sum.
            if (k == LLONG_MIN) continue;
            keys += k;
        }
        snprintf(buf, sizeof(buf), "%lld", keys);
        printf("%-11s", buf);

        bytesToHuman(buf, getLongInfoField(info, "used_memory"), sizeof(buf));
        printf("%-8s", buf);

        snprintf(buf, sizeof(buf), "%lld", getLongInfoField(info, "connected_clients"));
        printf(" %-8s", buf);
        snprintf(buf, sizeof(buf), "%lld", getLongInfoField(info, "blocked_clients"));
        printf("%-8s", buf);

        long long total = getLongInfoField(info, "total_commands_processed");
        snprintf(buf, sizeof(buf), "%lld (+%lld)", total, line == 0 ? 0 : total - requests);
        printf("%-19s", buf);
        requests = total;

        snprintf(buf, sizeof(buf), "%lld", getLongInfoField(info, "total_connections_received"));
        printf(" %-12s", buf);

        printf("%s", statChildColumn(infoFlag(info, "bgsave_in_progress"), infoFlag(info, "aof_rewrite_in_progress"),
                                     infoFlag(info, "loading")));
        printf("\n");
        fflush(stdout);
        freeReplyObject(reply);
        usleep((useconds_t)config.interval);
    }
}

namespace {

// Writes and reads draw their keys from this one generator, so a GET can hit what an earlier SET
// stored.
void LRUTestGenKey(char *buf, size_t size) {
    snprintf(buf, size, "lru:%lld", powerLawRand(1, config.lru_test_sample_size, 6.2));
}

void lruIoError() {
    fprintf(stderr, "I/O error during LRU test\n");
    exit(1);
}

}  // namespace

// Each cycle alternates 250 pipelined SETs with 250 pipelined GETs for about a second, then prints
// the hit rate. The time is checked only between rounds, so a slow round runs past the second.
void LRUTestMode() {
    srand((unsigned)(time(nullptr) ^ getpid()));
    char key[128];
    char val[6];
    while (true) {
        long long start = mstime();
        long long hits = 0, misses = 0;
        while (mstime() - start < kLruCycleMs) {
            for (int j = 0; j < kLruCycleBatch; j++) {
                // The offset is 0 to 56, giving characters from 'A' to 'y', which include a few
                // punctuation marks but no space. The sixth byte ends the string.
                for (int k = 0; k < 5; k++) val[k] = (char)('A' + rand() % ('z' - 'A'));
                val[5] = '\0';
                LRUTestGenKey(key, sizeof(key));
                quarvAppendCommand(context, "SET %s %s", key, val);
            }
            // Every queued SET must have its reply read here, or the GET loop below would take SET
            // replies for its own.
            for (int j = 0; j < kLruCycleBatch; j++) {
                void *reply = nullptr;
                if (quarvGetReply(context, &reply) != QUARV_OK) lruIoError();
                freeReplyObject(reply);
            }
            for (int j = 0; j < kLruCycleBatch; j++) {
                LRUTestGenKey(key, sizeof(key));
                quarvAppendCommand(context, "GET %s", key);
            }
            for (int j = 0; j < kLruCycleBatch; j++) {
                void *pv = nullptr;
                if (quarvGetReply(context, &pv) != QUARV_OK) lruIoError();
                quarvReply *reply = static_cast<quarvReply *>(pv);
                // An error is printed and counts as neither hit nor miss, so the percentages cover
                // only GETs that were really answered.
                if (reply->type == QUARV_REPLY_ERROR) {
                    printf("%s\n", reply->str);
                } else if (reply->type == QUARV_REPLY_NIL) {
                    misses++;
                } else {
                    hits++;
                }
                freeReplyObject(reply);
            }
            if (context->err) lruIoError();
        }
        long long gets = hits + misses;
        printf("%lld Gets/sec | Hits: %lld (%.2f%%) | Misses: %lld (%.2f%%)\n", gets, hits,
               gets ? (double)hits / gets * 100 : 0.0, misses, gets ? (double)misses / gets * 100 : 0.0);
        fflush(stdout);
    }
}

// Repeats a short piece of work and times every run, so an unusually long one shows when the
// system kept the process from running. Needs no connection.
void intrinsicLatencyMode() {
    // 64 bits: a long test's microseconds do not fit in an int.
    const long long runTime = (long long)config.intrinsic_latency_duration * 1000000;
    const long long testStart = ustime();
    const long long testEnd = testStart + runTime;
    long long maxLatency = 0, runs = 0;
    // Storing the result in a volatile keeps the compiler from removing the timed work as unused.
    volatile unsigned long sink = 0;
    // Replaces the default action of Ctrl-C, which would kill the process before the summary is
    // printed.
    signal(SIGINT, intrinsicLatencyModeStop);

    while (true) {
        long long start = ustime();
        sink = sink + computeSomethingFast();
        long long end = ustime();
        long long latency = end - start;
        runs++;
        if (latency > 0 && latency > maxLatency) {
            maxLatency = latency;
            printf("Max latency so far: %lld microseconds.\n", maxLatency);
            fflush(stdout);
        }
        // Tested after a run has been counted, so `runs` is at least 1 in the division. One second
        // with 20,000,000 runs gives 0.05 microseconds, or 50 nanoseconds, per run; a worst run of
        // 200 microseconds is then 4000x the average.
        if (force_cancel_loop || end > testEnd) {
            // The time that really passed: Ctrl-C ends the test before its planned end.
            double avg = (double)(end - testStart) / runs;
            printf("\n%lld total runs (avg latency: %.4f microseconds / %.2f nanoseconds per run).\n", runs, avg,
                   avg * 1000);
            printf("Worst run took %.0fx longer than the average latency.\n", maxLatency / avg);
            exit(0);
        }
    }
}
