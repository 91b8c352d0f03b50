// The OBJECT and MEMORY commands, the memory accounting behind MEMORY STATS and INFO, and
// the memory doctor.

#include "objectcommands.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <mutex>

#include "db.h"
#include "evict.h"
#include "replies.h"
#include "subsystemhooks.h"
#include "zmalloc.h"

#if defined(USE_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif

// ---- Memory accounting and the doctor ----

namespace {

// A ratio of two figures the cron has not measured yet reads as 0, not as inf or nan.
float ratio(size_t num, size_t den) { return den != 0 ? static_cast<float>(num) / static_cast<float>(den) : 0; }

// Each side is cast before the subtraction, so a smaller first figure gives a negative result
// instead of wrapping around as size_t would: 90 against 100 gives -10.
long long difference(size_t a, size_t b) { return static_cast<long long>(a) - static_cast<long long>(b); }

}  // namespace

// Works in three stages: copy the raw figures, add up what is not user data, then derive the
// dataset and the percentages from that sum. The order matters, because dataset is only right once
// overhead holds the fixed parts and those of each database.
std::unique_ptr<quarvMemOverhead> getMemoryOverheadData() {
    serverAssert(GlobalLocksAcquired());
    auto mh = std::make_unique<quarvMemOverhead>();
    const mallocStats &ms = g_pserver->cron_malloc_stats;

    mh->total_allocated = zmalloc_used_memory_exact();
    mh->startup_allocated = g_pserver->initial_memory_usage;
    mh->peak_allocated = g_pserver->stat_peak_memory;

    // Both operands come from the same cron sample. Dividing by total_allocated instead would
    // compare figures taken at different moments. With 150 MB of RSS over 100 MB used, the ratio
    // is 1.5 and the difference 50 MB.
    mh->total_frag = ratio(ms.process_rss, ms.zmalloc_used);
    mh->total_frag_bytes = difference(ms.process_rss, ms.zmalloc_used);
    // The next three pairs split the gap between allocated bytes and RSS into layers, each
    // dividing by the numerator of the one before. For 100 allocated, 110 active, 132 resident and
    // 198 RSS the ratios are 1.1, 1.2 and 1.5, whose product is the whole 1.98.
    mh->allocator_frag = ratio(ms.allocator_active, ms.allocator_allocated);
    mh->allocator_frag_bytes = difference(ms.allocator_active, ms.allocator_allocated);
    mh->allocator_rss = ratio(ms.allocator_resident, ms.allocator_active);
    mh->allocator_rss_bytes = difference(ms.allocator_resident, ms.allocator_active);
    mh->rss_extra = ratio(ms.process_rss, ms.allocator_resident);
    mh->rss_extra_bytes = difference(ms.process_rss, ms.allocator_resident);

    // The disk-backed backlog comes with replication; this is the memory one.
    // The disk mapping is not the allocator's and does not count as used memory.
    if (g_pserver->repl_backlog != nullptr && g_pserver->repl_backlog != g_pserver->repl_backlog_disk)
        mh->repl_backlog = zmalloc_size(g_pserver->repl_backlog);
    mh->clients_slaves = g_pserver->stat_clients_type_memory[CLIENT_CLASS_REPLICA];
    // Replicas stay out of this sum, so that the doctor can weigh their buffers against the
    // replica count and this figure against the count of the other clients.
    mh->clients_normal = g_pserver->stat_clients_type_memory[CLIENT_CLASS_NORMAL] +
                         g_pserver->stat_clients_type_memory[CLIENT_CLASS_PUBSUB] +
                         g_pserver->stat_clients_type_memory[CLIENT_CLASS_MASTER];
    // With the file on, what a rewrite has yet to hand its child counts as the file's too.
    if (g_pserver->aof_state != AOF_OFF) {
        if (g_pserver->aof_buf != nullptr) mh->aof_buffer = sdsZmallocSize(g_pserver->aof_buf);
        mh->aof_buffer += g_subsystemHooks.aofRewriteBufferSize();
    }
    // The script caches: the bodies, and the entries and buckets of both dictionaries.
    mh->lua_caches = g_pserver->lua_scripts_mem;
    // Entries are counted by the keys held and buckets by the table's slots, since a table can
    // have more slots than keys: 3 scripts in 4 slots cost 3 entries and 4 pointers. A dictionary
    // that does not exist adds nothing.
    for (const dict *d : {g_pserver->lua_scripts, g_pserver->repl_scriptcache_dict}) {
        if (d != nullptr) mh->lua_caches += dictSize(d) * sizeof(dictEntry) + dictSlots(d) * sizeof(dictEntry *);
    }
    // This is an estimate: the first string's allocation stands for that of each node, which
    // avoids walking the list. The length test must come first, as an empty list has no first node
    // to read.
    if (g_pserver->repl_scriptcache_fifo != nullptr && listLength(g_pserver->repl_scriptcache_fifo) > 0) {
        const sds first = static_cast<sds>(listNodeValue(listFirst(g_pserver->repl_scriptcache_fifo)));
        mh->lua_caches += listLength(g_pserver->repl_scriptcache_fifo) * (sizeof(listNode) + sdsZmallocSize(first));
    }

    // Startup memory counts as overhead, so it is already taken out when dataset is computed
    // below. The loop then adds the tables of each database to this sum.
    size_t overhead = mh->startup_allocated + mh->repl_backlog + mh->clients_slaves + mh->clients_normal +
                      mh->aof_buffer + mh->lua_caches;
    for (int j = 0; j < cserver.dbnum; j++) {
        quarvDb *db = g_pserver->db[j];
        const size_t keys = db->size();
        // Skipping empty databases keeps them out of mh->db, whose length memoryStats uses to size
        // its reply.
        if (keys == 0) continue;
        mh->total_keys += keys;
        // The braces zero the fields, which have no default values in the struct. That zero is
        // what remains in overhead_ht_expires when the lock below cannot be had.
        quarvMemOverhead::dbOverhead entry = {};
        entry.dbid = static_cast<size_t>(j);
        // Each key's table entry and its value's object header, and the live table's buckets.
        entry.overhead_ht_main = keys * kcbDictEntry + db->slots() * kcbBucket + keys * kcbObject;
        {
            // The crash report reads INFO without waiting on anyone: an expire lock held
            // elsewhere then leaves the figure at 0.
            std::unique_lock<fastlock> ul(g_expireLock, std::defer_lock);
            if (g_fInCrash) {
                if (ul.try_lock()) entry.overhead_ht_expires = db->setexpireUnsafe()->estimated_bytes_used();
            } else {
                // Outside a crash the caller waits, so the figure is always filled in. The lock is
                // held only for this block and is released before the sums that follow.
                ul.lock();
                entry.overhead_ht_expires = db->setexpireUnsafe()->estimated_bytes_used();
            }
        }
        overhead += entry.overhead_ht_main + entry.overhead_ht_expires;
        mh->db.push_back(entry);
    }
    mh->overhead_total = overhead;
    // Several parts of overhead are estimates, so their sum can exceed the measured total. An
    // unsigned subtraction would then wrap to a huge dataset; with 100 allocated and 120 of
    // overhead the result is 0 instead.
    mh->dataset = mh->total_allocated > overhead ? mh->total_allocated - overhead : 0;

    mh->peak_perc = mh->peak_allocated != 0
                        ? static_cast<float>(mh->total_allocated) * 100 / static_cast<float>(mh->peak_allocated)
                        : 0;
    // The floor of 1 keeps the division for dataset_perc from having a zero divisor. Example: 110
    // MB allocated, 10 MB at startup and 30 MB of overhead, startup included, leave a dataset of
    // 80 MB and a net of 100 MB, so dataset_perc is 80. With a million keys, bytes_per_key is 100.
    const size_t net = mh->total_allocated > mh->startup_allocated ? mh->total_allocated - mh->startup_allocated : 1;
    mh->dataset_perc = static_cast<float>(mh->dataset) * 100 / static_cast<float>(net);
    mh->bytes_per_key = mh->total_keys != 0 ? net / mh->total_keys : 0;
    return mh;
}

namespace {

constexpr size_t kcbDoctorFloor = 5 * 1024 * 1024;  // below this there is nothing to judge
// A high ratio alone is not reported: the excess must also be larger than this. An instance with 6
// MB used and 9 MB of RSS has a ratio of 1.5 but wastes only 3 MB. The type is signed because the
// differences compared with it can be negative. It also serves as the limit for the average
// replica buffer.
constexpr long long kcbDoctorWaste = 10 * 1024 * 1024;

const char kszDoctorEmpty[] =
    "Hi Zub, this instance is empty or is using very little memory, my issues detector can't be used in these "
    "conditions. Please, leave for your mission on Earth and fill it with some data. The new Zub and I will be back "
    "to our programming as soon as I finished rebooting.\n";
const char kszDoctorHealthy[] =
    "Hi Zub, I can't find any memory issue in your instance. I can only account for what occurs on this base.\n";
const char kszDoctorHeader[] = "Zub, I detected a few issues in this Tamzo instance memory implants:\n\n";
const char kszDoctorFooter[] = "I'm here to keep you safe, Zub. I want to help you.\n";

// This text must go through sdscat and not sdscatprintf, because the percent sign in "150%" would
// be read as the start of a conversion.
const char kszDoctorPeak[] =
    " * Peak memory: In the past this instance used more than 150% the memory that is currently using. The "
    "allocator is normally not able to release memory after a peak, so you can expect to see a big fragmentation "
    "ratio, however this is actually harmless and is only due to the memory peak, and if the Tamzo instance "
    "Resident Set Size (RSS) is currently bigger than expected, the memory will be used as soon as you fill the "
    "Tamzo instance with more data. If the memory peak was only occasional and you want to try to reclaim memory, "
    "please try the MEMORY PURGE command, otherwise the only other option is to shutdown and restart the "
    "instance.\n\n";
// Takes the allocator's name.
const char kszDoctorHighTotalRss[] =
    " * High total RSS: This instance has a memory fragmentation and RSS overhead greater than 1.4 (this means that "
    "the Resident Set Size of the Tamzo process is much larger than the sum of the logical allocations Tamzo "
    "performed). This problem is usually due either to a large peak memory (check if there is a peak memory entry "
    "above in the report) or may result from a workload that causes the allocator to fragment memory a lot. If the "
    "problem is a large peak memory, then there is no issue. Otherwise, make sure you are using the Jemalloc "
    "allocator and not the default libc malloc. Note: The currently used allocator is \"%s\".\n\n";
// The limits named in these paragraphs are plain text, separate from the conditions in
// memoryDoctorReport. Changing a threshold there means changing the wording here as well.
const char kszDoctorAllocatorFrag[] =
    " * High allocator fragmentation: This instance has an allocator external fragmentation greater than 1.1. This "
    "problem is usually due either to a large peak memory (check if there is a peak memory entry above in the "
    "report) or may result from a workload that causes the allocator to fragment memory a lot. You can try enabling "
    "'activedefrag' config option.\n\n";
const char kszDoctorAllocatorRss[] =
    " * High allocator RSS overhead: This instance has an RSS memory overhead is greater than 1.1 (this means that "
    "the Resident Set Size of the allocator is much larger than the sum what the allocator actually holds). This "
    "problem is usually due to a large peak memory (check if there is a peak memory entry above in the report), you "
    "can try the MEMORY PURGE command to reclaim it.\n\n";
const char kszDoctorProcessRss[] =
    " * High process RSS overhead: This instance has non-allocator RSS memory overhead is greater than 1.1 (this "
    "means that the Resident Set Size of the Tamzo process is much larger than the RSS the allocator holds). This "
    "problem may be due to Lua scripts or Modules.\n\n";
const char kszDoctorReplicaBuffers[] =
    " * Big replica buffers: The replica output buffers in this instance are greater than 10MB for each replica (on "
    "average). This likely means that there is some replica instance that is struggling receiving data, either "
    "because it is too slow or because of networking issues. As a result, data piles on the master output buffers. "
    "Please try to identify what replica is not receiving data correctly and why. You can use the INFO output in "
    "order to check the replicas delays and the CLIENT LIST command to check the output buffers of each "
    "replica.\n\n";
const char kszDoctorClientBuffers[] =
    " * Big client buffers: The clients output buffers in this instance are greater than 200K per client (on "
    "average). This may result from different causes, like Pub/Sub clients subscribed to channels bot not "
    "receiving data fast enough, so that data piles on the Tamzo instance output buffer, or clients sending "
    "commands with large replies or very large sequences of commands in the same pipeline. Please use the CLIENT "
    "LIST command in order to investigate the issue if it causes problems in your instance, or to understand "
    "better why certain clients are using a big amount of memory.\n\n";
const char kszDoctorManyScripts[] =
    " * Many scripts: There seem to be many cached scripts in this instance (more than 1000). This may be because "
    "scripts are generated and `EVAL`ed, instead of being parameterized (with KEYS and ARGV), `SCRIPT LOAD`ed and "
    "`EVALSHA`ed. Unless `SCRIPT FLUSH` is called periodically, the scripts' caches may end up consuming most of "
    "your memory.\n\n";

}  // namespace

// Builds the report from its arguments alone: judge each condition, join the paragraphs that
// apply, then wrap them in the header and footer. The caller owns the returned sds and must free
// it. A ratio of 0, which stands for a figure not yet measured, passes none of the limits and so
// raises no issue.
sds memoryDoctorReport(const quarvMemOverhead &mh, unsigned long clients, unsigned long replicas,
                       unsigned long scripts) {
    // This return also protects the peak test below, which divides by total_allocated: past this
    // point that figure is at least 5 MB and cannot be zero.
    if (mh.total_allocated < kcbDoctorFloor) return sdsnew(kszDoctorEmpty);

    // The paragraphs in report order, each with whether its condition holds.
    const struct {
        // The conditions are evaluated while the table is built, so the counts are tested for zero
        // before each division. As an example, a peak of 200 MB over 120 MB in use is about 1.67
        // and is reported, and 30 MB of buffers over 2 replicas is 15 MB each, above the 10 MB
        // limit.
        bool fIssue;
        const char *text;
    } issues[] = {
        {static_cast<float>(mh.peak_allocated) / static_cast<float>(mh.total_allocated) > 1.5f, kszDoctorPeak},
        {mh.total_frag > 1.4f && mh.total_frag_bytes > kcbDoctorWaste, kszDoctorHighTotalRss},
        {mh.allocator_frag > 1.1f && mh.allocator_frag_bytes > kcbDoctorWaste, kszDoctorAllocatorFrag},
        {mh.allocator_rss > 1.1f && mh.allocator_rss_bytes > kcbDoctorWaste, kszDoctorAllocatorRss},
        {mh.rss_extra > 1.1f && mh.rss_extra_bytes > kcbDoctorWaste, kszDoctorProcessRss},
        {replicas > 0 && mh.clients_slaves / replicas > static_cast<size_t>(kcbDoctorWaste), kszDoctorReplicaBuffers},
        {clients > 0 && mh.clients_normal / clients > 200 * 1024, kszDoctorClientBuffers},
        {scripts > 1000, kszDoctorManyScripts},
    };
    sds s = sdsempty();
    for (const auto &issue : issues) {
        if (!issue.fIssue) continue;
        // The paragraph is recognised by its address, not its content. It is the one text with a
        // conversion in it, so it alone takes the allocator's name as an argument. Both calls may
        // move the string, hence the assignment back to s.
        if (issue.text == kszDoctorHighTotalRss)
            s = sdscatprintf(s, issue.text, ZMALLOC_REPORTED_LIB);
        else
            s = sdscat(s, issue.text);
    }
    // An empty body means that no condition held, so the healthy text replaces the header and
    // footer too.
    if (sdslen(s) == 0) {
        sdsfree(s);
        return sdsnew(kszDoctorHealthy);
    }
    // sdscatsds copies the bytes of s into the new string, so s remains a separate allocation and
    // has to be freed on its own.
    sds report = sdscatsds(sdsnew(kszDoctorHeader), s);
    sdsfree(s);
    return sdscat(report, kszDoctorFooter);
}

sds getMemoryDoctorReport() {
    serverAssert(GlobalLocksAcquired());
    const std::unique_ptr<quarvMemOverhead> mh = getMemoryOverheadData();
    const unsigned long replicas = listLength(g_pserver->slaves);
    // The subtraction relies on each replica also being in the clients list. What is left matches
    // the classes summed in clients_normal, so the average per client compares like with like.
    const unsigned long clients = listLength(g_pserver->clients) - replicas;
    // The dictionary may not exist, in which case the script count is 0 and the many-scripts
    // paragraph cannot appear.
    const unsigned long scripts = g_pserver->lua_scripts != nullptr ? dictSize(g_pserver->lua_scripts) : 0;
    return memoryDoctorReport(*mh, clients, replicas, scripts);
}

// privdata is the address of the caller's sds variable, not the string itself. Appending can
// reallocate the string, so the new pointer has to be stored back for the next call and for the
// caller's final free.
void inputCatSds(void *privdata, const char *text) {
    sds *info = static_cast<sds *>(privdata);
    *info = sdscat(*info, text);
}

// ---- OBJECT and MEMORY ----

namespace {

// The list must end with a null pointer: addReplyHelp receives no length. The same holds for
// memoryHelp.
const char *objectHelp[] = {
    "ENCODING <key>",
    "    Return the kind of internal representation used in order to store the value",
    "    associated with a <key>.",
    "FREQ <key>",
    "    Return the access frequency index of the <key>. The returned integer is",
    "    proportional to the logarithm of the recent access frequency of the key.",
    "IDLETIME <key>",
    "    Return the idle time of the <key>, that is the approximated number of",
    "    seconds elapsed since the last access to the key.",
    "REFCOUNT <key>",
    "    Return the number of references of the value associated with the specified",
    "    <key>.",
    nullptr,
};

const char *memoryHelp[] = {
    "DOCTOR",
    "    Return memory problems reports.",
    "MALLOC-STATS    Return internal statistics report from the memory allocator.",
    "PURGE",
    "    Attempt to purge dirty pages for reclamation by the allocator.",
    "STATS",
    "    Return information about the memory usage of the server.",
    "USAGE <key> [SAMPLES <count>]",
    "    Return memory in bytes used by <key> and its value. Nested values are",
    "    sampled up to <count> times (default: 5).",
    nullptr,
};

// Decides which of objectIdletime and objectFreq can answer. For a given policy exactly one of
// them returns a number and the other an error. The policy value carries flag bits, so it is
// masked rather than compared.
bool FLfuSelected() { return (g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LFU) != 0; }

void objectEncoding(client *c, const qobj *o) { addReplyBulkCString(c, strEncoding(o->encoding)); }

void objectRefcount(client *c, const qobj *o) { addReplyLongLong(c, o->getrefcount()); }

void objectIdletime(client *c, const qobj *o) {
    if (FLfuSelected()) {
        addReplyError(c,
                      "An LFU maxmemory policy is selected, idle time not tracked. Please note that when switching "
                      "between policies at runtime LRU and LFU data will take some time to adjust.");
        return;
    }
    // The division turns milliseconds into whole seconds and drops the rest: 2500 gives 2.
    addReplyLongLong(c, static_cast<long long>(estimateObjectIdleTime(o) / 1000));
}

void objectFreq(client *c, const qobj *o) {
    if (!FLfuSelected()) {
        addReplyError(c,
                      "An LFU maxmemory policy is not selected, access frequency not tracked. Please note that when "
                      "switching between policies at runtime LRU and LFU data will take some time to adjust.");
        return;
    }
    addReplyLongLong(c, static_cast<long long>(LFUDecrAndReturn(o)));
}

void objectLastmodified(client *c, const qobj *o) {
    const uint64_t mvcc = mvccFromObj(o);
    // Without active replication values carry no stamp: say so rather than reply an age
    // computed from the all-ones placeholder.
    if (mvcc == OBJ_MVCC_INVALID) {
        addReplyLongLong(c, -1);
        return;
    }
    const uint64_t now = static_cast<uint64_t>(g_pserver->mstime.load(std::memory_order_relaxed));
    // The shift drops the low bits of the stamp and leaves its milliseconds, which are then
    // comparable with the server's clock. For a clock of 10000 and a stamp of 7500 the reply is 2
    // seconds.
    addReplyLongLong(c, static_cast<long long>((now - (mvcc >> MVCC_MS_SHIFT)) / 1000));
}

// objectCommand matches the names here without regard to case and calls proc only once the key has
// been found, so the handlers can use the object without a null check. A new subcommand that takes
// just a key needs only an entry here.
const struct {
    const char *name;
    void (*proc)(client *, const qobj *);
} objectSubcommands[] = {
    {"encoding", objectEncoding}, {"refcount", objectRefcount},         {"idletime", objectIdletime},
    {"freq", objectFreq},         {"lastmodified", objectLastmodified},
};

void memoryUsage(client *c) {
    long long samples = 5;
    // Options come in pairs after the key, so the loop advances by two. A name other than SAMPLES,
    // or SAMPLES without a value, is a syntax error. When the option is repeated the last count
    // wins.
    for (int j = 3; j < c->argc; j += 2) {
        if (strcasecmp(szFromObj(c->argv[j]), "samples") != 0 || j + 1 >= c->argc) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        // The helper has already sent the error when it fails, so replying again here would put a
        // second reply on the connection.
        if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &samples, nullptr) != C_OK) return;
        if (samples < 0) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        // A count of 0 asks for no sampling limit, which is expressed as the largest possible
        // count.
        if (samples == 0) samples = LLONG_MAX;
    }
    // As objectCommandLookup finds it, with the stored key: its string is counted too.
    dict_iter itr = c->db->find(szFromObj(c->argv[2]));
    if (!itr) {
        addReplyNull(c);
        return;
    }
    const qobj *o = static_cast<const qobj *>(itr.val());
    // Adds three parts: the value as objectComputeSize estimates it, the allocation of the stored
    // key string, and the table entry that links them.
    const size_t usage = objectComputeSize(o, static_cast<size_t>(samples)) +
                         sdsZmallocSize(static_cast<sds>(itr.key())) + kcbDictEntry;
    addReplyLongLong(c, static_cast<long long>(usage));
}

void memoryStats(client *c) {
    const std::unique_ptr<quarvMemOverhead> mh = getMemoryOverheadData();
    const mallocStats &ms = g_pserver->cron_malloc_stats;
    // The length goes out before the content, so it must match what follows: 8 pairs before the
    // database loop and 17 after it make 25, and each database adds one. Adding or removing a pair
    // below means changing this number, or the client would misread the reply.
    addReplyMapLen(c, 25 + static_cast<long>(mh->db.size()));
    const auto pair = [c](const char *name, long long value) {
        addReplyBulkCString(c, name);
        addReplyLongLong(c, value);
    };
    const auto pairDouble = [c](const char *name, double value) {
        addReplyBulkCString(c, name);
        addReplyDouble(c, value);
    };
    pair("peak.allocated", mh->peak_allocated);
    pair("total.allocated", mh->total_allocated);
    pair("startup.allocated", mh->startup_allocated);
    pair("replication.backlog", mh->repl_backlog);
    pair("clients.slaves", mh->clients_slaves);
    pair("clients.normal", mh->clients_normal);
    pair("aof.buffer", mh->aof_buffer);
    pair("lua.caches", mh->lua_caches);
    for (const quarvMemOverhead::dbOverhead &db : mh->db) {
        // The longest name is "db." with 20 digits and the terminator, 24 bytes, so 32 is enough
        // for any 64-bit number.
        char name[32];
        snprintf(name, sizeof(name), "db.%zu", db.dbid);
        addReplyBulkCString(c, name);
        // The value of each database's pair is itself a map of two entries, so the two calls below
        // belong to that inner map and not to the 25.
        addReplyMapLen(c, 2);
        pair("overhead.hashtable.main", db.overhead_ht_main);
        pair("overhead.hashtable.expires", db.overhead_ht_expires);
    }
    pair("overhead.total", mh->overhead_total);
    pair("keys.count", mh->total_keys);
    pair("keys.bytes-per-key", mh->bytes_per_key);
    pair("dataset.bytes", mh->dataset);
    pairDouble("dataset.percentage", mh->dataset_perc);
    pairDouble("peak.percentage", mh->peak_perc);
    // Read from the same cron sample that the ratios in mh were computed from, so a client can
    // recompute those ratios from these figures.
    pair("allocator.allocated", ms.allocator_allocated);
    pair("allocator.active", ms.allocator_active);
    pair("allocator.resident", ms.allocator_resident);
    pairDouble("allocator-fragmentation.ratio", mh->allocator_frag);
    pair("allocator-fragmentation.bytes", mh->allocator_frag_bytes);
    pairDouble("allocator-rss.ratio", mh->allocator_rss);
    pair("allocator-rss.bytes", mh->allocator_rss_bytes);
    pairDouble("rss-overhead.ratio", mh->rss_extra);
    pair("rss-overhead.bytes", mh->rss_extra_bytes);
    pairDouble("fragmentation", mh->total_frag);
    pair("fragmentation.bytes", mh->total_frag_bytes);
}

void memoryMallocStats(client *c) {
#if defined(USE_JEMALLOC)
    sds info = sdsempty();
    // The library calls inputCatSds with successive pieces of text. It is given the address of
    // info because the string can move as it grows.
    malloc_stats_print(inputCatSds, &info, nullptr);
    addReplyVerbatim(c, info, sdslen(info), "txt");
    sdsfree(info);
#else
    static const char kszNotSupported[] = "Stats not supported for the current allocator";
    // The length leaves out the terminating zero byte, which sizeof counts.
    addReplyVerbatim(c, kszNotSupported, sizeof(kszNotSupported) - 1, "txt");
#endif
}

void memoryDoctor(client *c) {
    // The report is owned here, so it is freed once the reply has been made.
    sds report = getMemoryDoctorReport();
    addReplyVerbatim(c, report, sdslen(report), "txt");
    sdsfree(report);
}

void memoryPurge(client *c) {
    if (jemalloc_purge() != 0)
        addReplyError(c, "Error purging dirty pages");
    else
        addReply(c, shared.ok);
}

}  // namespace

// Expects at least two arguments, as argv[1] is read without a check. A known subcommand with the
// wrong number of arguments falls through to the syntax error at the end, the same as an unknown
// one.
void objectCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    if (c->argc == 2 && strcasecmp(sub, "help") == 0) {
        addReplyHelp(c, objectHelp);
        return;
    }
    if (c->argc == 3) {
        for (const auto &cmd : objectSubcommands) {
            if (strcasecmp(sub, cmd.name) != 0) continue;
            // The lookup sends the null reply itself when the key is missing, so a null result
            // only means there is nothing left to do. The index picks the form of null that suits
            // the client's protocol.
            const qobj *o = objectCommandLookupOrReply(c, c->argv[2], shared.null[c->qsp >= 3 ? 3 : 2]);
            if (o != nullptr) cmd.proc(c, o);
            return;
        }
    }
    addReplySubcommandSyntaxError(c);
}

void memoryCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    // USAGE is handled apart from the table because it takes a key and options, while the table's
    // entries take no further arguments. The count test guards memoryUsage, which reads argv[2]
    // directly; a bare USAGE ends in the syntax error.
    if (strcasecmp(sub, "usage") == 0 && c->argc >= 3) {
        memoryUsage(c);
        return;
    }
    const struct {
        const char *name;
        // A plain function pointer is enough, since the lambda for help captures nothing and
        // converts to one.
        void (*proc)(client *);
    } subcommands[] = {
        {"help", [](client *cl) { addReplyHelp(cl, memoryHelp); }},
        {"stats", memoryStats},
        {"malloc-stats", memoryMallocStats},
        {"doctor", memoryDoctor},
        {"purge", memoryPurge},
    };
    if (c->argc == 2) {
        for (const auto &cmd : subcommands) {
            if (strcasecmp(sub, cmd.name) != 0) continue;
            cmd.proc(c);
            return;
        }
    }
    addReplySubcommandSyntaxError(c);
}
