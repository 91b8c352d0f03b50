// The latency monitor, the LATENCY command with its doctor report, and sparkline graphs.

#include "latency.h"

#include <strings.h>
#include <sys/prctl.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "server.h"
#include "zmalloc.h"

namespace {

// Hashes the bytes up to the terminator, case included, so latencyFindSeries tells "Fork" from
// "fork", while latencyResetEvent and the doctor compare without case.
uint64_t dictStringHash(const void *key) { return dictGenHashFunction(key, strlen(static_cast<const char *>(key))); }

// The dict expects non-zero for equal keys, the opposite of strcmp.
int dictStringKeyCompare(void *, const void *key1, const void *key2) {
    return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0;
}

void dictVanillaFree(void *, void *p) { zfree(p); }

// The two free slots make the dict own the key and the series, so deleting an entry releases both.
// The duplication slots are null, so whoever adds an entry must hand over heap copies, as
// latencyAddSample does.
dictType latencyTimeSeriesDictType = {
    dictStringHash, nullptr, nullptr, dictStringKeyCompare, dictVanillaFree, dictVanillaFree, nullptr, nullptr,
};

}  // namespace

// Must run before the other functions of the monitor, which use the dict without testing it for
// null.
void latencyMonitorInit() { g_pserver->latency_events = dictCreate(&latencyTimeSeriesDictType, nullptr); }

// The series stays owned by the dict: the pointer is dead once latencyResetEvent removes the
// event.
latencyTimeSeries *latencyFindSeries(const char *event) {
    dictEntry *de = dictFind(g_pserver->latency_events, event);
    return de != nullptr ? static_cast<latencyTimeSeries *>(dictGetVal(de)) : nullptr;
}

void latencyAddSample(const char *event, long long latency) {
    serverAssert(GlobalLocksAcquired());
    latencyTimeSeries *ts = latencyFindSeries(event);
    // Samples keep their time as 32-bit seconds.
    const int32_t now = static_cast<int32_t>(time(nullptr));
    if (ts == nullptr) {
        // Zeroed memory matters: a slot whose time is 0 counts as unused wherever the samples are
        // read.
        ts = static_cast<latencyTimeSeries *>(zcalloc(sizeof(*ts)));
        dictAdd(g_pserver->latency_events, zstrdup(event), ts);
    }
    const uint32_t ms = static_cast<uint32_t>(latency);
    // This peak outlives the ring: it stays when the slot that held it is overwritten, and goes
    // only when the event is reset.
    if (ms > ts->max) ts->max = ms;

    // One slot per second: a second sample in the same second only raises that slot.
    const int prev = (ts->idx + LATENCY_TS_LEN - 1) % LATENCY_TS_LEN;
    // prev is the slot written last. Adding LATENCY_TS_LEN - 1 before the remainder makes idx 0
    // lead to the final slot and not to -1. In a new series that slot has time 0, so it cannot
    // match.
    if (ts->samples[prev].time == now) {
        if (ms > ts->samples[prev].latency) ts->samples[prev].latency = ms;
        return;
    }
    // idx names the next slot to write, which in a full ring is the oldest sample, so a new second
    // replaces the oldest one.
    ts->samples[ts->idx].time = now;
    ts->samples[ts->idx].latency = ms;
    ts->idx = (ts->idx + 1) % LATENCY_TS_LEN;
}

void latencyAddSampleIfNeeded(const char *event, long long latency_ms) {
    // A threshold of 0 turns recording off. A latency equal to the threshold is recorded.
    if (g_pserver->latency_monitor_threshold != 0 && latency_ms >= g_pserver->latency_monitor_threshold)
        latencyAddSample(event, latency_ms);
}

// Null removes every event. A name matches without regard to case, so one call can remove more
// than one entry; the return value counts them. The all-time maximum goes with the series.
int latencyResetEvent(const char *event) {
    serverAssert(GlobalLocksAcquired());
    int resets = 0;
    // The loop deletes entries as it walks, which needs a safe iterator.
    dictIterator *di = dictGetSafeIterator(g_pserver->latency_events);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const char *name = static_cast<const char *>(dictGetKey(de));
        if (event == nullptr || strcasecmp(event, name) == 0) {
            dictDelete(g_pserver->latency_events, name);
            resets++;
        }
    }
    dictReleaseIterator(di);
    return resets;
}

// Summarises the samples still in the ring in two passes, since the mean deviation needs the
// average first. An unknown event leaves all fields zero, the period included.
void analyzeLatencyForEvent(const char *event, latencyStats *ls) {
    serverAssert(GlobalLocksAcquired());
    *ls = {};
    latencyTimeSeries *ts = latencyFindSeries(event);
    if (ts == nullptr) return;
    ls->all_time_high = ts->max;
    // Starts at the top so that the first sample replaces it; the branch for an empty series puts
    // it back to 0.
    ls->min = UINT32_MAX;
    unsigned long long sum = 0;
    int32_t oldest = 0;
    for (const latencySample &s : ts->samples) {
        // An unused slot must not count as a sample of 0 ms.
        if (s.time == 0) continue;
        ls->samples++;
        sum += s.latency;
        if (s.latency < ls->min) ls->min = s.latency;
        if (s.latency > ls->max) ls->max = s.latency;
        if (oldest == 0 || s.time < oldest) oldest = s.time;
    }
    // Leaves before the divisions by the sample count.
    if (ls->samples == 0) {
        ls->min = 0;
        ls->period = 1;
        return;
    }
    ls->avg = static_cast<uint32_t>(sum / ls->samples);
    // The period runs from the oldest stored sample to now, not to the newest sample.
    ls->period = time(nullptr) - oldest;
    // A series whose samples all fall in the current second still reports a period of one second.
    if (ls->period == 0) ls->period = 1;
    unsigned long long dev = 0;
    for (const latencySample &s : ts->samples) {
        if (s.time == 0) continue;
        // The values are unsigned, so the smaller is taken from the larger to avoid wrapping.
        // Samples of 10, 20 and 60 average 30, their distances are 20, 10 and 30, and the mean
        // deviation is 60 / 3 = 20.
        dev += s.latency > ls->avg ? s.latency - ls->avg : ls->avg - s.latency;
    }
    ls->mad = static_cast<uint32_t>(dev / ls->samples);
}

// ---- Doctor report ----

namespace {

// Advice paragraphs in the order they are written; the events raise them.
enum Advice {
    kFasterVm,
    kEnableSlowlog,
    kTuneSlowlog,
    kInspectSlowlog,
    kScheduler,
    kLocalDisk,
    kSsd,
    kDataWriteback,
    kDiskContention,
    kNoAppendfsyncOnRewrite,
    kRelaxFsync,
    kWriteLoad,
    kHz,
    kLargeObjects,
    kMassEviction,
    kHugePages,
    // Must stay last: its value is the size of the report's flag array, which the other values
    // index.
    kAdviceCount,
};

// Events whose advice depends on nothing but their name.
struct eventAdvice {
    const char *event;
    // Unused places are zero, which is also the value of kFasterVm, so readers must stop at
    // `count`. An event with more than four advices needs a larger array.
    Advice advice[4];
    int count;
};
// "fork" and "command" are absent because their advice also depends on the fork rate and on the
// slow log settings; createLatencyReport handles them itself.
constexpr eventAdvice kEventAdvice[] = {
    {"fast-command", {kScheduler}, 1},
    {"aof-write-pending-fsync", {kLocalDisk, kDiskContention, kSsd, kDataWriteback}, 4},
    {"aof-write-active-child", {kNoAppendfsyncOnRewrite, kSsd, kDataWriteback}, 3},
    {"aof-write-alone", {kLocalDisk, kSsd, kDataWriteback}, 3},
    {"aof-fsync-always", {kRelaxFsync}, 1},
    {"aof-fstat", {kDiskContention, kLocalDisk}, 2},
    {"qdb-unlink-temp-file", {kDiskContention, kLocalDisk}, 2},
    {"aof-rewrite-diff-write", {kWriteLoad, kSsd, kDataWriteback, kLocalDisk}, 4},
    {"aof-rename", {kWriteLoad, kSsd, kDataWriteback, kLocalDisk}, 4},
    {"expire-cycle", {kHz, kLargeObjects}, 2},
    {"eviction-del", {kLargeObjects}, 1},
    {"eviction-cycle", {kMassEviction}, 1},
};

// The rate is in GB per second and each bound belongs to the next grade: 10 is "poor", 25 is
// "good" and 100 is "excellent".
const char *forkRateQuality(double rate) {
    if (rate < 10) return "terrible";
    if (rate < 25) return "poor";
    if (rate < 100) return "good";
    return "excellent";
}

}  // namespace

// Works in two steps: the events first raise flags while their statistics are written, then each
// raised flag prints its paragraph. Advice shared by several events thus appears once, in a fixed
// order. The caller owns the returned string.
sds createLatencyReport() {
    serverAssert(GlobalLocksAcquired());
    bool advise[kAdviceCount] = {};
    // Counts how often advice is raised, not how many different paragraphs there are, so only its
    // being zero or not carries meaning.
    int advices = 0;

    // Both conditions are needed: events recorded before the threshold was set to 0 are still
    // reported.
    if (dictSize(g_pserver->latency_events) == 0 && g_pserver->latency_monitor_threshold == 0) {
        return sdsnew(
            "I'm sorry, Vunt, I can't do that. Latency monitoring is disabled in this Tamzo instance. You may use "
            "\"CONFIG SET latency-monitor-threshold <milliseconds>.\" in order to enable it.\n");
    }

    sds report = sdsempty();
    int eventnum = 0;
    dictIterator *di = dictGetIterator(g_pserver->latency_events);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const char *event = static_cast<const char *>(dictGetKey(de));
        auto *ts = static_cast<latencyTimeSeries *>(dictGetVal(de));
        latencyStats ls;
        analyzeLatencyForEvent(event, &ls);
        if (eventnum == 0)
            report = sdscat(report,
                            "Vunt, I have observed latency spikes in this Tamzo instance. You don't mind talking "
                            "about it, do you Vunt?\n\n");
        eventnum++;
        // The printed period is the average number of seconds per spike: 3 samples over 60 seconds
        // print 20.00. The line is left open because the fork rate may still follow on it.
        report = sdscatprintf(report,
                              "%d. %s: %d latency spikes (average %lums, mean deviation %lums, period %.2f sec). "
                              "Worst all time event %lums.",
                              eventnum, event, (int)ls.samples, (unsigned long)ls.avg, (unsigned long)ls.mad,
                              ls.samples ? (double)ls.period / ls.samples : 0.0, (unsigned long)ts->max);
        const double forkRate = g_pserver->stat_fork_rate;
        if (!strcasecmp(event, "fork"))
            report = sdscatprintf(report, " Fork rate is %.2f GB/sec (%s).", forkRate, forkRateQuality(forkRate));
        report = sdscatlen(report, "\n", 1);

        // The limit of 25 matches forkRateQuality, so the advice goes with the grades "terrible"
        // and "poor".
        if (!strcasecmp(event, "fork") && forkRate < 25) {
            advise[kFasterVm] = true;
            advices++;
        }
        if (!strcasecmp(event, "command")) {
            // A negative setting means the slow log is off.
            if (g_pserver->slowlog_log_slower_than < 0) {
                advise[kEnableSlowlog] = true;
                advices++;
            } else if (g_pserver->latency_monitor_threshold < g_pserver->slowlog_log_slower_than / 1000) {
                // The slow log limit is in microseconds and the monitor's threshold in
                // milliseconds. With a limit of 10000 and a threshold of 5, 5 < 10 holds: commands
                // of 5 to 10 ms would count as spikes without reaching the slow log.
                advise[kTuneSlowlog] = true;
                advices++;
            }
            // These two apply to slow commands whatever the slow log settings are.
            advise[kInspectSlowlog] = true;
            advise[kLargeObjects] = true;
            advices += 2;
        }
        for (const eventAdvice &ea : kEventAdvice) {
            // The names in the table differ from one another, so at most one row applies to an
            // event.
            if (strcasecmp(event, ea.event) != 0) continue;
            for (int j = 0; j < ea.count; j++) advise[ea.advice[j]] = true;
            advices += ea.count;
        }
    }
    dictReleaseIterator(di);

    if (g_pserver->aof_enabled && THPGetAnonHugePagesSize() > 0) {
        advise[kHugePages] = true;
        advices++;
    }

    // Both counts are tested because the huge page advice does not come from an event and can be
    // raised when there are none.
    if (eventnum == 0 && advices == 0) {
        report = sdscat(report,
                        "Vunt, no latency spike was observed during the lifetime of this Tamzo instance, not in the "
                        "slightest bit. I honestly think you ought to sit down calmly, take a stress pill, and think "
                        "things over.\n");
        return report;
    }
    // Reached when there are events but none of them raised advice, such as forks at 25 GB per
    // second or faster.
    if (advices == 0) {
        report = sdscat(report,
                        "\nWhile there are latency events logged, I'm not able to suggest any easy fix. Please use the "
                        "Tamzo community to get some help, providing this report in your help request.\n");
        return report;
    }

    // Milliseconds to the microseconds that slowlog-log-slower-than takes: a threshold of 15
    // suggests 15000.
    const unsigned long long slowlogSuggestion = (unsigned long long)g_pserver->latency_monitor_threshold * 1000;
    report = sdscat(report, "\nI have a few advices for you:\n\n");
    if (advise[kFasterVm])
        report = sdscat(report,
                        "- If you are using a virtual machine, consider upgrading it with a faster one using a "
                        "hypervisior that provides less latency during fork() calls. Xen is known to have poor "
                        "fork() performance. Even in the context of the same VM provider, certain kinds of "
                        "instances can execute fork faster than others.\n");
    if (advise[kEnableSlowlog])
        report = sdscatprintf(report,
                              "- There are latency issues with potentially slow commands you are using. Try to enable "
                              "the Slow Log Tamzo feature using the command 'CONFIG SET slowlog-log-slower-than %llu'. "
                              "If the Slow log is disabled Tamzo is not able to log slow commands execution for you.\n",
                              slowlogSuggestion);
    if (advise[kTuneSlowlog])
        report = sdscatprintf(report,
                              "- Your current Slow Log configuration only logs events that are slower than your "
                              "configured latency monitor threshold. Please use 'CONFIG SET slowlog-log-slower-than "
                              "%llu'.\n",
                              slowlogSuggestion);
    if (advise[kInspectSlowlog])
        report = sdscat(report,
                        "- Check your Slow Log to understand what are the commands you are running which are too "
                        "slow to execute. Please check https://tamzo.dev/commands/slowlog for more information.\n");
    if (advise[kScheduler])
        report = sdscat(report,
                        "- The system is slow to execute Tamzo code paths not containing system calls. This usually "
                        "means the system does not provide Tamzo CPU time to run for long periods. You should try "
                        "to:\n"
                        "  1) Lower the system load.\n"
                        "  2) Use a computer / VM just for Tamzo if you are running other software in the same "
                        "system.\n"
                        "  3) Check if you have a \"noisy neighbour\" problem.\n"
                        "  4) Check with 'tamzo-cli --intrinsic-latency 100' what is the intrinsic latency in your "
                        "system.\n"
                        "  5) Check if the problem is allocator-related by recompiling Tamzo with MALLOC=libc, if "
                        "you are using Jemalloc. However this may create fragmentation problems.\n");
    if (advise[kLocalDisk])
        report = sdscat(report,
                        "- It is strongly advised to use local disks for persistence, especially if you are using "
                        "AOF. Remote disks provided by platform-as-a-service providers are known to be slow.\n");
    if (advise[kSsd])
        report = sdscat(report,
                        "- SSD disks are able to reduce fsync latency, and total time needed for snapshotting and "
                        "AOF log rewriting (resulting in smaller memory usage). With extremely high write load SSD "
                        "disks can be a good option. However Tamzo should perform reasonably with high load using "
                        "normal disks. Use this advice as a last resort.\n");
    if (advise[kDataWriteback])
        report = sdscat(report,
                        "- Mounting ext3/4 filesystems with data=writeback can provide a performance boost compared "
                        "to data=ordered, however this mode of operation provides less guarantees, and sometimes it "
                        "can happen that after a hard crash the AOF file will have a half-written command at the "
                        "end and will require to be repaired before Tamzo restarts.\n");
    if (advise[kDiskContention])
        report = sdscat(report,
                        "- Try to lower the disk contention. This is often caused by other disk intensive processes "
                        "running in the same computer (including other Tamzo instances).\n");
    if (advise[kNoAppendfsyncOnRewrite])
        report = sdscat(report,
                        "- Assuming from the point of view of data safety this is viable in your environment, you "
                        "could try to enable the 'no-appendfsync-on-rewrite' option, so that fsync will not be "
                        "performed while there is a child rewriting the AOF file or producing an QDB file (the "
                        "moment where there is high disk contention).\n");
    // The flag comes from recorded events, and the policy may have changed since, so the present
    // setting is tested before advising against it.
    if (advise[kRelaxFsync] && g_pserver->aof_fsync == AOF_FSYNC_ALWAYS)
        report = sdscat(report,
                        "- Your fsync policy is set to 'always'. It is very hard to get good performances with such "
                        "a setup, if possible try to relax the fsync policy to 'everysec'.\n");
    if (advise[kWriteLoad])
        report = sdscat(report,
                        "- Latency during the AOF atomic rename operation or when the final difference is flushed "
                        "to the AOF file at the end of the rewrite, sometimes is caused by very high write load, "
                        "causing the AOF buffer to get very large. If possible try to send less commands to "
                        "accomplish the same work, or use Lua scripts to group multiple operations into a single "
                        "EVALSHA call.\n");
    // At 100 or above, the setting already meets what the paragraph recommends.
    if (advise[kHz] && g_pserver->hz < 100)
        report = sdscat(report,
                        "- In order to make the Tamzo keys expiring process more incremental, try to set the 'hz' "
                        "configuration parameter to 100 using 'CONFIG SET hz 100'.\n");
    if (advise[kLargeObjects])
        report = sdscat(report,
                        "- Deleting, expiring or evicting (because of maxmemory policy) large objects is a blocking "
                        "operation. If you have very large objects that are often deleted, expired, or evicted, "
                        "try to fragment those objects into multiple smaller objects.\n");
    if (advise[kMassEviction])
        report = sdscat(report,
                        "- Sudden changes to the 'maxmemory' setting via 'CONFIG SET', or allocation of large "
                        "objects via sets or sorted sets intersections, STORE option of SORT, Tamzo Cluster "
                        "large keys migrations (RESTORE command), may create sudden memory pressure forcing the "
                        "server to block trying to evict keys.\n");
    if (advise[kHugePages])
        report = sdscat(report,
                        "- I detected a non zero amount of anonymous huge pages used by your process. This creates "
                        "very serious latency events in different conditions, especially when Tamzo is persisting "
                        "on disk. To disable THP support use the command 'echo never > "
                        "/sys/kernel/mm/transparent_hugepage/enabled', make sure to also add it into /etc/rc.local "
                        "so that the command will be executed again after a reboot. Note that even if you have "
                        "already disabled THP, you still need to restart the Tamzo process to get rid of the huge "
                        "pages already created.\n");
    return report;
}

// ---- Transparent huge pages ----

bool THPIsEnabled() {
    // The kernel lists the modes on one line with the active one in brackets, as in "always
    // [madvise] never". A file that cannot be opened counts as not enabled.
    FILE *fp = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (fp == nullptr) return false;
    char buf[1024];
    const bool ok = fgets(buf, sizeof(buf), fp) != nullptr;
    fclose(fp);
    // The brackets are part of the search, because the word "always" is on the line in every mode.
    // With "madvise" or "never" active the answer is false.
    return ok && strstr(buf, "[always]") != nullptr;
}

size_t THPGetAnonHugePagesSize() { return zmalloc_get_smap_bytes_by_field("AnonHugePages:", -1); }

void THPDisable() {
    if (!g_pserver->disable_thp) return;
    // The setting covers the whole process and is inherited by children it forks afterwards. The
    // result is not checked, so a kernel that refuses it does not stop the caller.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

// ---- Sparklines ----

namespace {

// Three characters from low to high within one text row. The renderer's 3 steps per row and its
// index range 0 to 2 depend on this length, as they do for the line set below.
const char *const kCharsetFill = "_o#";
const char *const kCharsetLine = "_-`";

}  // namespace

// The null sample array lets the first zrealloc act as an allocation. Release the result with
// freeSparklineSequence.
struct sequence *createSparklineSequence() {
    auto *seq = static_cast<struct sequence *>(zmalloc(sizeof(struct sequence)));
    seq->length = 0;
    seq->labels = 0;
    seq->samples = nullptr;
    seq->min = 0.0;
    seq->max = 0.0;
    return seq;
}

void sparklineSequenceAddSample(struct sequence *seq, double value, const char *label) {
    // The sequence keeps its own copy, so a caller may reuse its buffer, as
    // latencyCommandGenSparkeline does with a local one.
    char *copy = label != nullptr ? zstrdup(label) : nullptr;
    if (seq->length == 0) {
        // The first value sets both bounds; otherwise the initial 0.0 would remain the minimum of
        // a sequence of positive values.
        seq->min = seq->max = value;
    } else {
        if (value < seq->min) seq->min = value;
        if (value > seq->max) seq->max = value;
    }
    seq->samples = static_cast<struct sample *>(zrealloc(seq->samples, sizeof(struct sample) * (seq->length + 1)));
    seq->samples[seq->length].value = value;
    seq->samples[seq->length].label = copy;
    seq->length++;
    // The renderer draws label rows only when this count is not zero.
    if (copy != nullptr) seq->labels++;
}

void freeSparklineSequence(struct sequence *seq) {
    // zfree accepts null, which is what a sample without a label holds.
    for (int j = 0; j < seq->length; j++) zfree(seq->samples[j].label);
    zfree(seq->samples);
    zfree(seq);
}

// Draws samples `offset` to `offset + len - 1`, which must all exist. Heights are scaled by the
// bounds of the whole sequence, so separate ranges of one sequence share a scale. Output is
// appended to `output`, and the returned string replaces it.
sds sparklineRenderRange(sds output, struct sequence *seq, int rows, int offset, int len, int flags) {
    // Each text row can show three heights, one for each character of a set.
    const int steps = 3 * rows;
    double relmax = seq->max - seq->min;
    if (flags & SPARKLINE_LOG_SCALE)
        relmax = log(relmax + 1);
    else if (relmax == 0)
        relmax = 1;
    // A flat log-scale sequence has relmax 0: every sample then draws at the lowest step.
    if (relmax == 0) relmax = 1;

    // Keeps the request above zero bytes when the range is empty.
    int *colstep = static_cast<int *>(zmalloc(sizeof(int) * (len > 0 ? len : 1)));
    for (int j = 0; j < len; j++) {
        double relval = seq->samples[offset + j].value - seq->min;
        // Adding 1 maps the minimum, whose distance is 0, to log 1 = 0, the lowest step, and
        // avoids the logarithm of 0.
        if (flags & SPARKLINE_LOG_SCALE) relval = log(relval + 1);
        // With bounds 0 and 10 and 4 rows there are 12 steps: the value 5 gives 5 * 12 = 60, and
        // 60 / 10 is step 6.
        int step = static_cast<int>(static_cast<double>(static_cast<long long>(relval * steps)) / relmax);
        if (step < 0) step = 0;
        // The maximum itself lands on `steps`, one past the last step: in the same example 10
        // gives 12, which becomes 11.
        if (step >= steps) step = steps - 1;
        colstep[j] = step;
    }

    const char *charset = (flags & SPARKLINE_FILL) ? kCharsetFill : kCharsetLine;
    for (int r = 0; r < rows; r++) {
        for (int j = 0; j < len; j++) {
            // Rows are written from the top, so the bottom row subtracts 0 and each row above it 3
            // more. Step 6 in 4 rows gives -3, 0, 3 and 6 from top to bottom: a blank, the first
            // character of the set, then two cells below the curve, which show '|' when filling
            // and blanks otherwise.
            const int idx = colstep[j] - (rows - r - 1) * 3;
            char ch = ' ';
            if (idx >= 0 && idx <= 2)
                ch = charset[idx];
            else if (idx > 2 && (flags & SPARKLINE_FILL))
                ch = '|';
            output = sdscatlen(output, &ch, 1);
        }
        output = sdscatlen(output, "\n", 1);
    }
    zfree(colstep);

    // Labels are written downwards under their columns, one character per row, since a column is
    // only one character wide.
    if (seq->labels) {
        output = sdscatlen(output, "\n", 1);
        // Pass k writes character k of each label. Labels "5s" and "12m" give the rows "51", "s2"
        // and " m", and the pass for k = 3 finds nothing and ends the loop.
        for (size_t k = 0;; k++) {
            bool any = false;
            sds line = sdsempty();
            for (int j = 0; j < len; j++) {
                const char *label = seq->samples[offset + j].label;
                // The length test keeps `&label[k]` inside the string; a shorter label or none
                // leaves a space, so the columns stay aligned.
                const bool has = label != nullptr && strlen(label) > k;
                if (has) any = true;
                line = sdscatlen(line, has ? &label[k] : " ", 1);
            }
            // The row that finds no characters is dropped, so no blank line follows the labels.
            if (any) {
                output = sdscatsds(output, line);
                output = sdscatlen(output, "\n", 1);
            }
            sdsfree(line);
            if (!any) break;
        }
    }
    return output;
}

// Cuts a long sequence into blocks of at most `columns` samples, one under the other with an empty
// line between them. `columns` must be above 0, or the loop would not advance. An empty sequence
// adds nothing.
sds sparklineRender(sds output, struct sequence *seq, int columns, int rows, int flags) {
    for (int j = 0; j < seq->length; j += columns) {
        // With 100 samples and 80 columns the first block has 80 and the second 20.
        const int sublen = (seq->length - j) < columns ? (seq->length - j) : columns;
        if (j != 0) output = sdscatlen(output, "\n", 1);
        output = sparklineRenderRange(output, seq, rows, j, sublen, flags);
    }
    return output;
}

// ---- Graphs ----

sds latencyCommandGenSparkeline(const char *event, latencyTimeSeries *ts) {
    struct sequence *seq = createSparklineSequence();
    const time_t now = time(nullptr);
    uint32_t lo = 0, hi = 0;
    bool first = true;
    for (int j = 0; j < LATENCY_TS_LEN; j++) {
        // Starting at idx, the next slot to be overwritten, visits a full ring from the oldest
        // sample to the newest, so the graph runs left to right in time. In a ring that is not yet
        // full, the unused slots come first and are skipped.
        const latencySample &s = ts->samples[(ts->idx + j) % LATENCY_TS_LEN];
        if (s.time == 0) continue;
        // `first` makes the first used slot set both bounds, so a real latency of 0 is not
        // confused with "no value yet".
        if (first || s.latency > hi) hi = s.latency;
        if (first || s.latency < lo) lo = s.latency;
        first = false;
        const long long elapsed = static_cast<long long>(now - s.time);
        char label[32];
        // The age is cut down to its largest whole unit: 59 seconds give "59s", 150 give "2m" and
        // 7200 give "2h". Short labels keep the block under the graph low.
        if (elapsed < 60)
            snprintf(label, sizeof(label), "%llds", elapsed);
        else if (elapsed < 3600)
            snprintf(label, sizeof(label), "%lldm", elapsed / 60);
        else if (elapsed < 3600 * 24)
            snprintf(label, sizeof(label), "%lldh", elapsed / 3600);
        else
            snprintf(label, sizeof(label), "%lldd", elapsed / (3600 * 24));
        sparklineSequenceAddSample(seq, s.latency, label);
    }
    // High and low cover only the samples still in the ring, while the all-time high may come from
    // one already overwritten.
    sds graph = sdscatprintf(sdsempty(), "%s - high %lu ms, low %lu ms (all time high %lu ms)\n", event,
                             (unsigned long)hi, (unsigned long)lo, (unsigned long)ts->max);
    for (int j = 0; j < 80; j++) graph = sdscatlen(graph, "-", 1);
    graph = sdscatlen(graph, "\n", 1);
    // The 80 columns match the dashed line above, and 4 rows give 12 different heights.
    graph = sparklineRender(graph, seq, 80, 4, SPARKLINE_FILL);
    // The graph holds its own text by now, so the sequence and its label copies can go; the caller
    // owns the returned string.
    freeSparklineSequence(seq);
    return graph;
}
