// Server state and its creation, the cached clocks and the MVCC timestamp, the
// per-second metrics and error counters, the hash-table types of sds keys and the storage of
// the shared reply objects.

#include "server.h"


#include <math.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "release.h"
#include "util.h"

// Allocates the one server state behind g_pserver, keeps its cached clocks, MVCC stamp, sampled
// rates and counters, and supplies the callbacks with which hash tables handle sds keys.
// createServerState has to run first, since the clock, metric and settings functions dereference
// g_pserver unchecked. One system clock reading feeds the cached atomics, and incrementMvccTstamp
// builds its stamps from the cached milliseconds, so they follow real time only as often as the
// cache is refreshed. The clock and stamp functions take no global lock, whereas resetting
// statistics and counting errors assert that it is held.
quarvServer *g_pserver = nullptr;
quarvServerConst cserver;
thread_local quarvServerThreadVars *serverTL __attribute__((tls_model("local-exec"))) = nullptr;
thread_local int ProcessingEventsWhileBlocked = 0;
sharedObjectsStruct shared;
fastlock g_lockasyncfree;

// Hard bytes, soft bytes, soft seconds for normal, replica and pubsub clients.
const clientBufferLimitsConfig clientBufferLimitsDefaults[CLIENT_CLASS_OBUF_COUNT] = {
    {0, 0, 0},
    {1024 * 1024 * 256, 1024 * 1024 * 64, 60},
    {1024 * 1024 * 32, 1024 * 1024 * 8, 60},
};

// ---- Clocks ----

long long ustime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The cast comes before the multiplication, so the product is computed in 64 bits even where
    // time_t is narrower.
    return ((long long)tv.tv_sec) * 1000000 + tv.tv_usec;
}

long long mstime() { return ustime() / 1000; }

// LRU_CLOCK_MAX is all ones, so the mask acts as a modulo: 16777215 is followed by 0. Code that
// subtracts two such clocks must allow for the wrap.
unsigned int getLRUClock() { return (mstime() / 1000) & LRU_CLOCK_MAX; }

// All three clocks come from one reading, but they are three separate stores: another thread may
// briefly see a new ustime beside an old unixtime. The stored second is returned so the caller
// works on that same second instead of reading the clock again.
static time_t storeCachedClock() {
    const long long us = ustime();
    g_pserver->ustime.store(us, std::memory_order_relaxed);
    g_pserver->mstime.store(us / 1000, std::memory_order_relaxed);
    const time_t unixtime = us / 1000000;
    g_pserver->unixtime.store(unixtime, std::memory_order_relaxed);
    return unixtime;
}

void updateCachedClock() { storeCachedClock(); }

void updateCachedTime() {
    const time_t unixtime = storeCachedClock();
    // Daylight saving starts or ends on a second boundary, so localtime_r, which takes a C
    // library lock, runs once per new second instead of at every wake of every thread. Threads
    // whose readings straddle a second each compute it for their own second; at worst the
    // flag is one second late.
    static std::atomic<time_t> s_daylightSecond{-1};
    // The exchange lets the first thread to arrive in a new second through and turns back later
    // ones that see their own second already stored. The initial -1 matches no current time, so
    // the first call always computes the flag.
    if (s_daylightSecond.exchange(unixtime, std::memory_order_relaxed) == unixtime) return;
    struct tm tm;
    localtime_r(&unixtime, &tm);
    g_pserver->daylight_active.store(tm.tm_isdst, std::memory_order_relaxed);
}

// At hz 10 a run lasts 100 ms, so a 5000 ms step is due on every 50th run. The quotient rounds
// down: 250 ms gives 2, a step every 200 ms. Past the first test ms exceeds the interval, so the
// modulo never divides by zero, and the interval check protects ms / interval when hz is above
// 1000.
bool cronPeriodDue(long long ms, int hz, int cronloops) {
    const long long interval = 1000 / (hz > 0 ? hz : 1);
    return ms <= interval || (interval > 0 && cronloops % (ms / interval) == 0);
}

uint64_t incrementMvccTstamp() {
    const uint64_t msStamp = static_cast<uint64_t>(g_pserver->mstime.load(std::memory_order_relaxed))
                             << MVCC_MS_SHIFT;
    uint64_t old = g_pserver->mvcc_tstamp.load(std::memory_order_relaxed);
    uint64_t next;
    // Commands running without the global lock call this too: each caller gets its own
    // value and the stamp never moves back, whatever the interleaving.
    do {
        // The first call in millisecond M yields M << 20, the next one more. If the clock steps
        // back, or over 2^20 calls land in one millisecond, old + 1 wins and the stamp keeps
        // rising. A failed exchange reloads old, so next must be computed again inside the loop.
        next = old + 1 > msStamp ? old + 1 : msStamp;
    } while (!g_pserver->mvcc_tstamp.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return next;
}

// Reads the stamp without advancing it, so two calls may return the same value; use
// incrementMvccTstamp where a distinct one is needed.
uint64_t getMvccTstamp() { return g_pserver->mvcc_tstamp.load(std::memory_order_relaxed); }

// ---- Metrics and counters ----

void trackInstantaneousMetric(int metric, long long current_reading) {
    // current_reading is a running total, not the amount since the last call; the difference is
    // taken here.
    instMetric &m = g_pserver->inst_metric[metric];
    const long long now = mstime();
    const long long t = now - m.last_sample_time;
    const long long ops = current_reading - m.last_sample_count;
    // 500 more operations over 100 ms are stored as 500 * 1000 / 100 = 5000 per second. A zero or
    // negative span, as after a clock step back, is stored as 0.
    m.samples[m.idx] = t > 0 ? ops * 1000 / t : 0;
    m.idx = (m.idx + 1) % STATS_METRIC_SAMPLES;
    m.last_sample_time = now;
    m.last_sample_count = current_reading;
}

long long getInstantaneousMetric(int metric) {
    long long sum = 0;
    for (long long sample : g_pserver->inst_metric[metric].samples) sum += sample;
    // Divides by the full ring even while some slots are still zero, so a rate climbs gradually
    // after a reset: four samples of 800 give 3200 / 16 = 200.
    return sum / STATS_METRIC_SAMPLES;
}

void resetServerStats() {
    serverAssert(GlobalLocksAcquired());
    // Every counter of INFO's stats section; gauges (peak memory, lock contention, pub/sub
    // and tracking sizes) describe the present, not the time since a reset, and stay.
    g_pserver->stat_numcommands.store(0, std::memory_order_relaxed);
    g_pserver->stat_numconnections = 0;
    g_pserver->stat_rejected_conn = 0;
    g_pserver->stat_expiredkeys = 0;
    g_pserver->stat_expired_stale_perc = 0;
    g_pserver->stat_expired_time_cap_reached_count = 0;
    g_pserver->stat_expire_cycle_time_used = 0;
    g_pserver->stat_evictedkeys = 0;
    g_pserver->stat_keyspace_hits = 0;
    g_pserver->stat_keyspace_misses = 0;
    g_pserver->stat_active_defrag_hits = 0;
    g_pserver->stat_active_defrag_misses = 0;
    g_pserver->stat_active_defrag_key_hits = 0;
    g_pserver->stat_active_defrag_key_misses = 0;
    g_pserver->stat_active_defrag_scanned = 0;
    g_pserver->stat_fork_time = 0;
    g_pserver->stat_fork_rate = 0;
    g_pserver->stat_total_forks = 0;
    g_pserver->stat_sync_full = 0;
    g_pserver->stat_sync_partial_ok = 0;
    g_pserver->stat_sync_partial_err = 0;
    g_pserver->stat_total_reads_processed = 0;
    g_pserver->stat_total_writes_processed = 0;
    // The baselines restart along with the samples. A total counted again from zero against an old
    // baseline would give a negative rate, and a sample time of 0 would spread the next count over
    // the time since 1970.
    for (instMetric &m : g_pserver->inst_metric) {
        m.idx = 0;
        m.last_sample_time = mstime();
        m.last_sample_count = 0;
        memset(m.samples, 0, sizeof(m.samples));
    }
    g_pserver->stat_net_input_bytes = 0;
    g_pserver->stat_net_output_bytes = 0;
    g_pserver->stat_unexpected_error_replies = 0;
    for (quarvServerThreadVars &vars : g_pserver->rgthreadvar) {
        vars.stat_total_error_replies = 0;
        vars.stat_snapshot_keyspace_hits.store(0, std::memory_order_relaxed);
        vars.stat_snapshot_keyspace_misses.store(0, std::memory_order_relaxed);
    }
    g_pserver->stat_dump_payload_sanitizations = 0;
    g_pserver->stat_storage_provider_read_hits = 0;
    g_pserver->stat_storage_provider_read_misses = 0;
}

// The key is the first namelen bytes of fullerr, so the text needs no terminator there. The errors
// tree must already exist, as createServerState does not create it.
void incrementErrorCount(const char *fullerr, size_t namelen) {
    serverAssert(GlobalLocksAcquired());
    void *result = raxFind(g_pserver->errors, (const unsigned char *)fullerr, namelen);
    // raxFind reports a missing key with this special pointer, because null can be a stored value.
    if (result == raxNotFound) {
        // The tree stores a pointer to a heap counter, so later errors are counted in place
        // without another insert. Whoever frees the tree must free the counters too.
        auto *count = static_cast<long long *>(zmalloc(sizeof(long long)));
        *count = 1;
        raxInsert(g_pserver->errors, (const unsigned char *)fullerr, namelen, count, nullptr);
    } else {
        ++*static_cast<long long *>(result);
    }
}

int hasActiveChildProcess() { return g_pserver->child_pid != -1; }

// Looks at the save points alone; the append-only file's state plays no part.
int allPersistenceDisabled() { return g_pserver->saveparamslen == 0; }

const char *strChildType(int type) {
    switch (type) {
    case CHILD_TYPE_QDB: return "QDB";
    case CHILD_TYPE_AOF: return "AOF";
    case CHILD_TYPE_LDB: return "LDB";
    case CHILD_TYPE_MODULE: return "MODULE";
    default: return "Unknown";
    }
}

// ---- Hash-table callbacks and types ----

uint64_t dictSdsHash(const void *key) { return dictGenHashFunction(key, sdslen((const char *)key)); }

// Pairs with dictSdsKeyCaseCompare: keys that compare equal must hash alike, or "GET" and "get"
// would be sought in different buckets.
uint64_t dictSdsCaseHash(const void *key) {
    return dictGenCaseHashFunction((const unsigned char *)key, sdslen((const char *)key));
}

int dictSdsKeyCompare(void *, const void *key1, const void *key2) {
    const size_t l1 = sdslen((const char *)key1);
    // Comparing by length and memcmp keeps keys with embedded zero bytes distinct.
    return l1 == sdslen((const char *)key2) && memcmp(key1, key2, l1) == 0;
}

int dictSdsKeyCaseCompare(void *, const void *key1, const void *key2) {
    // Stops at the first zero byte, so it suits plain names, not binary keys.
    return strcasecmp((const char *)key1, (const char *)key2) == 0;
}

void dictSdsDestructor(void *, void *val) { sdsfree((sds)val); }

void dictListDestructor(void *, void *val) { listRelease((list *)val); }

int htNeedsResize(dict *d) {
    const long long size = dictSlots(d), used = dictSize(d);
    // The size test comes first and also keeps an empty table with no slots from dividing by zero.
    // With 1024 slots, 102 keys give 9 percent and a shrink, 103 give 10 and none.
    return size > DICT_HT_INITIAL_SIZE && (used * 100 / size < HASHTABLE_MIN_FILL);
}

void zfree_noconst(void *p) { zfree(p); }

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType setDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr, nullptr, nullptr};
// No key destructor: the table does not own its sds keys, which must live elsewhere at least as
// long as their entries.
dictType zsetDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr, nullptr};
dictType sdsReplyDictType = zsetDictType;
// Owns both sides: deleting an entry frees the field and its value.
dictType hashDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, dictSdsDestructor,
                         nullptr, nullptr};
// Frees the names but not the command rows, so rows survive the release of a table that pointed to
// them.
dictType commandTableDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                 nullptr, nullptr, nullptr};

// ---- Initialisation ----

void createServerState() {
    if (g_pserver != nullptr) return;
    // Never destroyed: threads may read it until the process ends.
    g_pserver = new quarvServer();
    fastlock_init(&g_lockasyncfree, "async free lock");
    fastlock_init(&g_pserver->repl_backlog_lock, "replication backlog");
    // Needed early: until this runs the cached clocks read 0, and an MVCC stamp would carry no
    // milliseconds.
    updateCachedTime();

    char runid[CONFIG_RUN_ID_SIZE];
    getRandomBytes(reinterpret_cast<unsigned char *>(runid), sizeof(runid));
    // The low four bits of each random byte pick one hex digit, so 0xAB becomes 'b' and 40 bytes
    // give 40 digits. The mask also keeps the index within 0 to 15 where char is signed.
    for (int j = 0; j < CONFIG_RUN_ID_SIZE; j++) g_pserver->runid[j] = "0123456789abcdef"[runid[j] & 0x0f];
    g_pserver->runid[CONFIG_RUN_ID_SIZE] = '\0';

    g_pserver->hz = CONFIG_DEFAULT_HZ;
    g_pserver->clients = listCreate();
    g_pserver->slaves = listCreate();
    g_pserver->clients_waiting_acks = listCreate();
    g_pserver->monitors = listCreate();
    g_pserver->clients_timeout_table = raxNew();
    g_pserver->timezone = getTimeZone();
    g_pserver->config_hz = CONFIG_DEFAULT_HZ;
    g_pserver->sofd = -1;
    g_pserver->logfile = zstrdup("");
    g_pserver->syslog_facility = LOG_LOCAL0;
    g_pserver->shutdown_asap = 0;
    g_pserver->next_client_id = 1;
    g_pserver->lruclock = getLRUClock();

    // These calls append, so a loader with its own save points must call resetServerSaveParams
    // first or the defaults stay beside them.
    appendServerSaveParams(60 * 60, 1);
    appendServerSaveParams(300, 100);
    appendServerSaveParams(60, 10000);

    g_pserver->masters = listCreate();
    g_pserver->master_repl_offset = 0;
    g_pserver->repl_no_slaves_since = time(nullptr);
    for (int j = 0; j < CLIENT_CLASS_OBUF_COUNT; j++) cserver.client_obuf_limits[j] = clientBufferLimitsDefaults[j];

    g_pserver->commands = dictCreate(&commandTableDictType, nullptr);
    g_pserver->orig_commands = dictCreate(&commandTableDictType, nullptr);

    cserver.cthreads = 1;
    cserver.fThreadAffinity = false;
    cserver.threadAffinityOffset = 0;
    g_pserver->watchdog_period = 0;
    g_pserver->lua_always_replicate_commands = 1;
    // Only the pointer array is made here, all null, with at least one slot. It is sized from
    // dbnum as it stands now, so raising dbnum afterwards needs a larger array.
    g_pserver->db = static_cast<quarvDb **>(zcalloc(sizeof(quarvDb *) * (cserver.dbnum > 1 ? cserver.dbnum : 1)));
}

// ---- Settings other components read ----

const char *TAMZO_SET_VERSION = QUARV_VERSION;

void appendServerSaveParams(time_t seconds, int changes) {
    // The array may move as it grows, so pointers into it do not survive an append. The first call
    // starts from null, which zrealloc treats as a fresh allocation.
    g_pserver->saveparams = static_cast<saveparam *>(
        zrealloc(g_pserver->saveparams, sizeof(saveparam) * (g_pserver->saveparamslen + 1)));
    g_pserver->saveparams[g_pserver->saveparamslen].seconds = seconds;
    g_pserver->saveparams[g_pserver->saveparamslen].changes = changes;
    g_pserver->saveparamslen++;
}

void resetServerSaveParams() {
    zfree(g_pserver->saveparams);
    // The null pointer and zero length together let the next append start afresh.
    g_pserver->saveparams = nullptr;
    g_pserver->saveparamslen = 0;
}

void forEachAllowlistName(const std::function<void(const char *, size_t)> &fn) {
    if (g_pserver->tls_allowlist == nullptr) return;
    raxIterator ri;
    raxStart(&ri, g_pserver->tls_allowlist);
    // Seeks to the smallest key; raxNext yields nothing before a seek. The names passed to fn are
    // not null-terminated, so it must use the length, and it must not change the tree during the
    // walk.
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) fn(reinterpret_cast<const char *>(ri.key), ri.key_len);
    // Releases what the iterator may have allocated for long keys or deep paths.
    raxStop(&ri);
}
