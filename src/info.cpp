// INFO: the text report of the server's state in named sections, for the INFO command,
// the crash report and modules. Almost every figure is a counter kept elsewhere; this file
// fixes the sections, their order, the selectors and the few fields computed here.
//
// Everything runs under the global lock on the thread that asked, except the counters
// other threads move on their own (per-thread error counts, network bytes), which are
// read without their owners' cooperation: a figure a moment old is fine in a report.

#include "info.h"

#include "aof.h"
#include "bio.h"
#include "cluster.h"
#include "clustermigrate.h"
#include "commands.h"
#include "cron.h"
#include "db.h"
#include "evict.h"
#include "expire.h"
#include "lazyfree.h"
#include "module.h"
#include "networking.h"
#include "object.h"
#include "objectcommands.h"
#include "procenv.h"
#include "qdb.h"
#include "replication.h"
#include "replies.h"
#include "scripting.h"
#include "server.h"
#include "storageprovider.h"
#include "tracking.h"
#include "util.h"

#include <strings.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config.h"
#include "monotonic.h"
#include "release.h"

// The extra macro level is needed because # takes its argument unexpanded: STRINGIFY_(__GNUC__)
// alone would give the text "__GNUC__", while STRINGIFY expands the argument first and yields the
// number.
#define STRINGIFY_(x) #x
#define STRINGIFY(x) STRINGIFY_(x)
// Adjacent string literals are joined at compile time, so the three numbers and two dots become
// one constant; for example 12, 2 and 0 give "12.2.0".
#define INFO_GCC_VERSION STRINGIFY(__GNUC__) "." STRINGIFY(__GNUC_MINOR__) "." STRINGIFY(__GNUC_PATCHLEVEL__)

// ---- Formatting helpers ----

void bytesToHuman(char *buf, unsigned long long n, size_t size) {
    // The position in this string fixes the power of 1024, and the terminating zero ends the loop
    // below, so a new suffix can only be appended in order of size.
    static const char suffixes[] = "KMGTP";
    // Counts below 1024 are printed exactly with a B; this also keeps zero out of the loop, whose
    // first range would show it as 0.00K.
    if (n < 1024) {
        snprintf(buf, size, "%lluB", n);
        return;
    }
    // Suffix i covers [2^(10(i+1)), 2^(10(i+2))); past P the raw count is clearer.
    for (int i = 0; suffixes[i] != '\0'; i++) {
        // For n = 1536, i = 0 gives shift 10; 1536 is below 2^20, so the result is 1536 / 1024 =
        // "1.50K".
        const int shift = 10 * (i + 1);
        // The range is chosen before rounding, so 1048575 is still in the K range and prints as
        // "1024.00K". The largest shift here is 60, for P, which still fits the 64-bit constant.
        if (n < (1ULL << (shift + 10))) {
            snprintf(buf, size, "%.2f%c", (double)n / (double)(1ULL << shift), suffixes[i]);
            return;
        }
    }
    // Reached only from 2^60 upwards. The longest text is the 20 digits of 2^64 - 1 plus the B, so
    // a buffer of 22 bytes holds any result.
    snprintf(buf, size, "%lluB", n);
}

namespace {

// ---- Server ----

const char *osDescription() {
    // The system does not change under a running process: ask once.
    static const std::string os = [] {
        struct utsname name;
        // A failure is remembered as well: the lambda runs once, so "unknown" then stays for the
        // life of the process.
        if (uname(&name) != 0) return std::string("unknown");
        return std::string(name.sysname) + " " + name.release + " " + name.machine;
    }();
    // The string is static, so the returned pointer stays valid after the call and the caller must
    // not free it.
    return os.c_str();
}

// A supervised process whose mode is neither upstart nor systemd reports "unknown"; "no" is kept
// for a process that is not supervised.
const char *supervisedName() {
    if (!cserver.supervised) return "no";
    switch (cserver.supervised_mode) {
    case SUPERVISED_UPSTART: return "upstart";
    case SUPERVISED_SYSTEMD: return "systemd";
    default: return "unknown";
    }
}

// The cluster flag is tested first, so it wins if both flags are set.
const char *serverMode() {
    if (g_pserver->cluster_enabled) return "cluster";
    if (g_pserver->sentinel_mode) return "sentinel";
    return "standalone";
}

sds infoServer(sds info) {
    // This is the clock value cached by the server, not a fresh system call, so the uptime moves
    // only as often as that value is updated.
    const long unixtime = g_pserver->unixtime.load(std::memory_order_relaxed);
    const long long uptime = unixtime - cserver.stat_starttime;
    // Values are paired with fields by position alone, so a new field needs its argument at the
    // same place in the list. The dirty flag arrives as text and is reduced to 0 or 1, the TLS
    // port stands in when the plain port is 0, and missing paths print as empty text because %s
    // must not get a null pointer. Whole days come from integer division: 90000 seconds is 1 day.
    return sdscatprintf(info,
                        "quarv_version:%s\r\n"
                        "quarv_git_sha1:%s\r\n"
                        "quarv_git_dirty:%d\r\n"
                        "quarv_build_id:%s\r\n"
                        "quarv_mode:%s\r\n"
                        "os:%s\r\n"
                        "arch_bits:%d\r\n"
                        "multiplexing_api:epoll\r\n"
                        "atomicvar_api:atomic-builtin\r\n"
                        "gcc_version:%s\r\n"
                        "process_id:%lld\r\n"
                        "process_supervised:%s\r\n"
                        "run_id:%s\r\n"
                        "tcp_port:%d\r\n"
                        "server_time_usec:%lld\r\n"
                        "uptime_in_seconds:%lld\r\n"
                        "uptime_in_days:%lld\r\n"
                        "hz:%d\r\n"
                        "configured_hz:%d\r\n"
                        "lru_clock:%u\r\n"
                        "executable:%s\r\n"
                        "config_file:%s\r\n",
                        TAMZO_SET_VERSION, quarvGitSHA1(), strtol(quarvGitDirty(), nullptr, 10) > 0 ? 1 : 0,
                        quarvBuildIdString(), serverMode(), osDescription(), (int)(sizeof(void *) * 8),
                        INFO_GCC_VERSION, (long long)cserver.pid, supervisedName(), g_pserver->runid,
                        g_pserver->port ? g_pserver->port : g_pserver->tls_port,
                        g_pserver->ustime.load(std::memory_order_relaxed), uptime, uptime / 86400,
                        g_pserver->hz.load(std::memory_order_relaxed), g_pserver->config_hz,
                        g_pserver->lruclock.load(std::memory_order_relaxed),
                        cserver.executable ? cserver.executable : "", cserver.configfile ? cserver.configfile : "");
}

// ---- Clients ----

// The index of the server thread running this, or -1 on any other thread (a module
// thread, or a crash report from a thread the server did not start).
int currentServerThread() {
    // Identifies the thread by address: serverTL is compared with each slot of rgthreadvar, and
    // the slot's position is the answer. The scan runs over the whole array, not just the cthreads
    // slots in use.
    for (int iel = 0; iel < CONFIG_MAX_THREADS; iel++) {
        if (serverTL == &g_pserver->rgthreadvar[iel]) return iel;
    }
    return -1;
}

// The append may move the string, so each generator returns the pointer to go on with, and its
// caller must drop the one it passed in.
sds infoClients(sds info) {
    size_t maxin = 0, maxout = 0;
    getExpansiveClientsInfo(&maxin, &maxout);
    // A figure derived from the node count, not a count of open sockets: two links for each node
    // other than this one, so 6 known nodes give (6 - 1) * 2 = 10.
    const unsigned long cclusterConnections =
        g_pserver->cluster_enabled ? (clusterNodeCount() - 1) * 2 : 0;
    // Replicas are taken out of connected_clients. The subtraction relies on each entry of slaves
    // also being in clients, because the result is printed as an unsigned number and would wrap if
    // it went below zero.
    info = sdscatprintf(info,
                        "connected_clients:%llu\r\n"
                        "cluster_connections:%lu\r\n"
                        "maxclients:%u\r\n"
                        "client_recent_max_input_buffer:%zu\r\n"
                        "client_recent_max_output_buffer:%zu\r\n"
                        "blocked_clients:%u\r\n"
                        "tracking_clients:%u\r\n"
                        "clients_in_timeout_table:%llu\r\n"
                        "current_client_thread:%d\r\n",
                        listLength(g_pserver->clients) - listLength(g_pserver->slaves), cclusterConnections,
                        g_pserver->maxclients, maxin, maxout, g_pserver->blocked_clients,
                        g_pserver->tracking_clients,
                        (unsigned long long)raxSize(g_pserver->clients_timeout_table), currentServerThread());
    // One line for each configured thread, with its index in the field name, so the number of
    // lines follows cthreads. The owning threads may change cclients meanwhile, hence the atomic
    // load.
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        info = sdscatprintf(info, "thread_%d_clients:%d\r\n", iel,
                            __atomic_load_n(&g_pserver->rgthreadvar[iel].cclients, __ATOMIC_RELAXED));
    }
    return info;
}

// ---- Memory ----

sds infoMemory(sds info) {
    const size_t used = zmalloc_used_memory_exact();
    // Raising the peak here keeps used_memory_peak from being below used_memory in the same
    // report. It has to come before the overhead data is gathered and the peak is formatted, and
    // it means that asking for this section writes to a server statistic.
    if (used > g_pserver->stat_peak_memory) g_pserver->stat_peak_memory = used;
    // The overhead figures are owned by pmh and go away on return; mh is only a shorter name for
    // them and must not outlive this function.
    const std::unique_ptr<quarvMemOverhead> pmh = getMemoryOverheadData();
    const quarvMemOverhead &mh = *pmh;
    // The allocator and RSS figures are the sample last stored in cron_malloc_stats, while used
    // was read just now, so the two can be of slightly different age.
    const mallocStats &ms = g_pserver->cron_malloc_stats;
    const size_t lua_memory = luaMemory();
    const size_t scripts_memory = mh.lua_caches;
    const unsigned long cached_scripts = dictSize(g_pserver->lua_scripts);

    // 64 bytes is more than bytesToHuman can fill: its longest result is 21 characters and the
    // terminating zero.
    char hmem[64], peak_hmem[64], total_system_hmem[64], used_memory_lua_hmem[64], used_memory_rss_hmem[64],
        used_memory_scripts_hmem[64], maxmemory_hmem[64];
    bytesToHuman(hmem, used, sizeof(hmem));
    bytesToHuman(peak_hmem, g_pserver->stat_peak_memory, sizeof(peak_hmem));
    bytesToHuman(total_system_hmem, cserver.system_memory_size, sizeof(total_system_hmem));
    bytesToHuman(used_memory_lua_hmem, lua_memory, sizeof(used_memory_lua_hmem));
    bytesToHuman(used_memory_scripts_hmem, scripts_memory, sizeof(used_memory_scripts_hmem));
    bytesToHuman(used_memory_rss_hmem, ms.process_rss, sizeof(used_memory_rss_hmem));
    bytesToHuman(maxmemory_hmem, g_pserver->maxmemory, sizeof(maxmemory_hmem));

    // The human-readable twins must be formatted before this call, since it only copies the
    // buffers. The doubled %% prints one percent sign. Without a storage provider the last field
    // reads "none", and the provider's own line after this block is left out.
    info = sdscatprintf(info,
                        "used_memory:%zu\r\n"
                        "used_memory_human:%s\r\n"
                        "used_memory_rss:%zu\r\n"
                        "used_memory_rss_human:%s\r\n"
                        "used_memory_peak:%zu\r\n"
                        "used_memory_peak_human:%s\r\n"
                        "used_memory_peak_perc:%.2f%%\r\n"
                        "used_memory_overhead:%zu\r\n"
                        "used_memory_startup:%zu\r\n"
                        "used_memory_dataset:%zu\r\n"
                        "used_memory_dataset_perc:%.2f%%\r\n"
                        "allocator_allocated:%zu\r\n"
                        "allocator_active:%zu\r\n"
                        "allocator_resident:%zu\r\n"
                        "total_system_memory:%llu\r\n"
                        "total_system_memory_human:%s\r\n"
                        "used_memory_lua:%zu\r\n"
                        "used_memory_lua_human:%s\r\n"
                        "used_memory_scripts:%zu\r\n"
                        "used_memory_scripts_human:%s\r\n"
                        "number_of_cached_scripts:%lu\r\n"
                        "maxmemory:%llu\r\n"
                        "maxmemory_human:%s\r\n"
                        "maxmemory_policy:%s\r\n"
                        "allocator_frag_ratio:%.2f\r\n"
                        "allocator_frag_bytes:%lld\r\n"
                        "allocator_rss_ratio:%.2f\r\n"
                        "allocator_rss_bytes:%lld\r\n"
                        "rss_overhead_ratio:%.2f\r\n"
                        "rss_overhead_bytes:%lld\r\n"
                        "mem_fragmentation_ratio:%.2f\r\n"
                        "mem_fragmentation_bytes:%lld\r\n"
                        "mem_not_counted_for_evict:%zu\r\n"
                        "mem_replication_backlog:%zu\r\n"
                        "mem_clients_slaves:%zu\r\n"
                        "mem_clients_normal:%zu\r\n"
                        "mem_aof_buffer:%zu\r\n"
                        "mem_allocator:%s\r\n"
                        "active_defrag_running:%d\r\n"
                        "lazyfree_pending_objects:%zu\r\n"
                        "lazyfreed_objects:%zu\r\n"
                        "storage_provider:%s\r\n",
                        used, hmem, ms.process_rss, used_memory_rss_hmem, g_pserver->stat_peak_memory, peak_hmem,
                        mh.peak_perc, mh.overhead_total, mh.startup_allocated, mh.dataset, mh.dataset_perc,
                        ms.allocator_allocated, ms.allocator_active, ms.allocator_resident,
                        cserver.system_memory_size, total_system_hmem, lua_memory, used_memory_lua_hmem,
                        scripts_memory, used_memory_scripts_hmem, cached_scripts, g_pserver->maxmemory,
                        maxmemory_hmem, evictPolicyToString(), mh.allocator_frag, mh.allocator_frag_bytes,
                        mh.allocator_rss, mh.allocator_rss_bytes, mh.rss_extra, mh.rss_extra_bytes, mh.total_frag,
                        mh.total_frag_bytes, freeMemoryGetNotCountedMemory(), mh.repl_backlog, mh.clients_slaves,
                        mh.clients_normal, mh.aof_buffer, ZMALLOC_REPORTED_LIB, g_pserver->active_defrag_running,
                        lazyfreeGetPendingObjectsCount(), lazyfreeGetFreedObjectsCount(),
                        g_pserver->m_pstorageFactory != nullptr ? g_pserver->m_pstorageFactory->name() : "none");
    // Named after the provider's display name, spaces and all: the line operators know.
    if (g_pserver->m_pstorageFactory != nullptr)
        info = sdscatprintf(info, "%s_memory:%zu\r\n", g_pserver->m_pstorageFactory->name(),
                            g_pserver->m_pstorageFactory->totalDiskspaceUsed());
    return info;
}

// ---- Persistence ----

sds infoPersistence(sds info) {
    const long unixtime = g_pserver->unixtime.load(std::memory_order_relaxed);
    // A snapshot can be written by a thread of this process or by a forked child; either one
    // counts as a background save in the fields below.
    const bool fBgsave = g_pserver->qdbThreadVars.fQdbThreadActive || g_pserver->child_type == CHILD_TYPE_QDB;
    const bool fAofRewrite = g_pserver->child_type == CHILD_TYPE_AOF;
    double fork_perc = 0;
    // Progress reported by a module comes first and is a fraction, so 0.25 becomes 25.00.
    // Otherwise the share of saved keys is used, and with neither available the percentage stays
    // 0.
    if (g_pserver->stat_module_progress) {
        fork_perc = g_pserver->stat_module_progress * 100;
    } else if (g_pserver->stat_current_save_keys_total) {
        // The cast makes this a floating-point division: 250 of 1000 keys gives 25.00, where
        // integer division would give 0. The condition above rules out a total of zero.
        fork_perc = (double)g_pserver->stat_current_save_keys_processed / g_pserver->stat_current_save_keys_total * 100;
    }
    // A stored time of 0 means there is no sample to date, which is reported as age 0. Otherwise
    // the difference of two monotonic times in microseconds is cut to whole seconds, so 2500000
    // gives 2.
    const long long cow_age =
        g_pserver->stat_current_cow_updated
            ? (long long)(getMonotonicUs() - (monotime)g_pserver->stat_current_cow_updated) / 1000000
            : 0;

    // The two current durations are -1 unless the job is running and its start time is known, so
    // that -1 is never subtracted from the clock as if it were a time. aof_last_write_status is
    // "ok" only when both the last write and the last background fsync succeeded; the fsync status
    // is loaded atomically.
    info = sdscatprintf(
        info,
        "loading:%d\r\n"
        "current_cow_size:%zu\r\n"
        "current_cow_size_age:%lld\r\n"
        "current_fork_perc:%.2f\r\n"
        "current_save_keys_processed:%zu\r\n"
        "current_save_keys_total:%zu\r\n"
        "qdb_changes_since_last_save:%lld\r\n"
        "qdb_bgsave_in_progress:%d\r\n"
        "qdb_last_save_time:%lld\r\n"
        "qdb_last_bgsave_status:%s\r\n"
        "qdb_last_bgsave_time_sec:%lld\r\n"
        "qdb_current_bgsave_time_sec:%lld\r\n"
        "qdb_last_cow_size:%zu\r\n"
        "aof_enabled:%d\r\n"
        "aof_rewrite_in_progress:%d\r\n"
        "aof_rewrite_scheduled:%d\r\n"
        "aof_last_rewrite_time_sec:%lld\r\n"
        "aof_current_rewrite_time_sec:%lld\r\n"
        "aof_last_bgrewrite_status:%s\r\n"
        "aof_last_write_status:%s\r\n"
        "aof_last_cow_size:%zu\r\n"
        "module_fork_in_progress:%d\r\n"
        "module_fork_last_cow_size:%zu\r\n",
        g_pserver->loading.load() ? 1 : 0, g_pserver->stat_current_cow_bytes, cow_age, fork_perc,
        g_pserver->stat_current_save_keys_processed, g_pserver->stat_current_save_keys_total, g_pserver->dirty,
        fBgsave ? 1 : 0, (long long)g_pserver->lastsave, g_pserver->lastbgsave_status == C_OK ? "ok" : "err",
        (long long)g_pserver->qdb_save_time_last,
        (long long)(fBgsave && g_pserver->qdb_save_time_start != -1 ? unixtime - g_pserver->qdb_save_time_start
                                                                    : -1),
        g_pserver->stat_qdb_cow_bytes, g_pserver->aof_state != AOF_OFF ? 1 : 0, fAofRewrite ? 1 : 0,
        g_pserver->aof_rewrite_scheduled, (long long)g_pserver->aof_rewrite_time_last,
        (long long)(fAofRewrite && g_pserver->aof_rewrite_time_start != -1
                        ? unixtime - g_pserver->aof_rewrite_time_start
                        : -1),
        g_pserver->aof_lastbgrewrite_status == C_OK ? "ok" : "err",
        (g_pserver->aof_last_write_status == C_OK &&
         __atomic_load_n(&g_pserver->aof_bio_fsync_status, __ATOMIC_RELAXED) == C_OK)
            ? "ok"
            : "err",
        g_pserver->stat_aof_cow_bytes, g_pserver->child_type == CHILD_TYPE_MODULE ? 1 : 0,
        g_pserver->stat_module_cow_bytes);

    // These fields exist only while the append-only file is not off, so a reader of the report
    // must cope with their absence.
    if (g_pserver->aof_state != AOF_OFF) {
        const unsigned long long pending_fsync = bioPendingJobsOfType(BIO_AOF_FSYNC);
        const size_t rewrite_buffer = aofRewriteBufferSize();
        // aof_buf may be null, and sdslen reads the header in front of the string, so the null
        // case is answered with 0 here. aof_pending_rewrite shows the same flag as
        // aof_rewrite_scheduled above.
        info = sdscatprintf(info,
                            "aof_current_size:%lld\r\n"
                            "aof_base_size:%lld\r\n"
                            "aof_pending_rewrite:%d\r\n"
                            "aof_buffer_length:%zu\r\n"
                            "aof_rewrite_buffer_length:%zu\r\n"
                            "aof_pending_bio_fsync:%llu\r\n"
                            "aof_delayed_fsync:%lu\r\n",
                            (long long)g_pserver->aof_current_size, (long long)g_pserver->aof_rewrite_base_size,
                            g_pserver->aof_rewrite_scheduled,
                            g_pserver->aof_buf != nullptr ? sdslen(g_pserver->aof_buf) : 0, rewrite_buffer,
                            pending_fsync, g_pserver->aof_delayed_fsync);
    }

    // Also conditional: a server that is not loading prints none of the loading_ details, only the
    // loading:0 at the top of the section.
    if (g_pserver->loading.load()) {
        // The counters are read once into locals, so the percentage and the remaining time are
        // worked out from the very numbers that are printed next to them.
        const long long total = g_pserver->loading_total_bytes;
        const long long loaded = g_pserver->loading_loaded_bytes;
        const long long reported = g_pserver->loading_qdb_used_mem;
        // The last argument is the number of seconds since loading began, taken from the cached
        // clock.
        const LoadingEstimate estimate =
            loadingEstimate(total, reported, loaded, unixtime - g_pserver->loading_start_time);
        info = sdscatprintf(info,
                            "loading_start_time:%lld\r\n"
                            "loading_total_bytes:%lld\r\n"
                            "loading_qdb_used_mem:%lld\r\n"
                            "loading_loaded_bytes:%lld\r\n"
                            "loading_loaded_perc:%.2f\r\n"
                            "loading_eta_seconds:%lld\r\n",
                            (long long)g_pserver->loading_start_time, total, reported, loaded, estimate.perc,
                            estimate.eta_seconds);
    }
    return info;
}

// ---- Stats ----

sds infoStats(sds info) {
    long long total_error_replies = 0;
    // Lookups are counted in two places: a server-wide counter, and one per thread for reads
    // served from a snapshot. The totals start from the first and the loop adds the others, so
    // leaving out either would report too few.
    long long keyspace_hits = g_pserver->stat_keyspace_hits, keyspace_misses = g_pserver->stat_keyspace_misses;
    // Nothing stops the other threads during this loop, so the sums are not one instant's picture;
    // relaxed loads are enough because each counter is read on its own.
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        const quarvServerThreadVars &vars = g_pserver->rgthreadvar[iel];
        total_error_replies += __atomic_load_n(&vars.stat_total_error_replies, __ATOMIC_RELAXED);
        keyspace_hits += vars.stat_snapshot_keyspace_hits.load(std::memory_order_relaxed);
        keyspace_misses += vars.stat_snapshot_keyspace_misses.load(std::memory_order_relaxed);
    }
    // The samples are 16 bits wide and are added up in a wider type so that the sum cannot
    // overflow. It is divided by 64 below, which gives the mean as long as rglockSamples has 64
    // entries; a sum of 96 prints as 1.500000.
    long long lockSamples = 0;
    for (const std::atomic<uint16_t> &sample : g_pserver->rglockSamples)
        lockSamples += sample.load(std::memory_order_relaxed);

    // Several values change unit on the way out: the network rates are divided by 1024 (2048
    // prints as 2.00), the stale share is a fraction turned into a percentage, and the expire
    // cycle time is divided by 1000 to match its milliseconds field. The pub/sub tables may be
    // null, in which case their sizes are reported as 0.
    return sdscatprintf(
        info,
        "total_connections_received:%lld\r\n"
        "total_commands_processed:%lld\r\n"
        "instantaneous_ops_per_sec:%lld\r\n"
        "total_net_input_bytes:%lld\r\n"
        "total_net_output_bytes:%lld\r\n"
        "instantaneous_input_kbps:%.2f\r\n"
        "instantaneous_output_kbps:%.2f\r\n"
        "rejected_connections:%lld\r\n"
        "sync_full:%lld\r\n"
        "sync_partial_ok:%lld\r\n"
        "sync_partial_err:%lld\r\n"
        "expired_keys:%lld\r\n"
        "expired_stale_perc:%.2f\r\n"
        "expired_time_cap_reached_count:%lld\r\n"
        "expire_cycle_cpu_milliseconds:%lld\r\n"
        "evicted_keys:%lld\r\n"
        "keyspace_hits:%lld\r\n"
        "keyspace_misses:%lld\r\n"
        "pubsub_channels:%lu\r\n"
        "pubsub_patterns:%lu\r\n"
        "latest_fork_usec:%lld\r\n"
        "total_forks:%lld\r\n"
        "migrate_cached_sockets:%lu\r\n"
        "slave_expires_tracked_keys:%zu\r\n"
        "active_defrag_hits:%lld\r\n"
        "active_defrag_misses:%lld\r\n"
        "active_defrag_key_hits:%lld\r\n"
        "active_defrag_key_misses:%lld\r\n"
        "tracking_total_keys:%llu\r\n"
        "tracking_total_items:%llu\r\n"
        "tracking_total_prefixes:%llu\r\n"
        "unexpected_error_replies:%lld\r\n"
        "total_error_replies:%lld\r\n"
        "dump_payload_sanitizations:%lld\r\n"
        "total_reads_processed:%lld\r\n"
        "total_writes_processed:%lld\r\n"
        "instantaneous_lock_contention:%d\r\n"
        "avg_lock_contention:%f\r\n"
        "storage_provider_read_hits:%lld\r\n"
        "storage_provider_read_misses:%lld\r\n",
        __atomic_load_n(&g_pserver->stat_numconnections, __ATOMIC_RELAXED),
        g_pserver->stat_numcommands.load(std::memory_order_relaxed),
        getInstantaneousMetric(STATS_METRIC_COMMAND), g_pserver->stat_net_input_bytes.load(std::memory_order_relaxed),
        g_pserver->stat_net_output_bytes.load(std::memory_order_relaxed),
        (double)getInstantaneousMetric(STATS_METRIC_NET_INPUT) / 1024,
        (double)getInstantaneousMetric(STATS_METRIC_NET_OUTPUT) / 1024, g_pserver->stat_rejected_conn,
        g_pserver->stat_sync_full, g_pserver->stat_sync_partial_ok, g_pserver->stat_sync_partial_err,
        g_pserver->stat_expiredkeys, g_pserver->stat_expired_stale_perc * 100,
        g_pserver->stat_expired_time_cap_reached_count, g_pserver->stat_expire_cycle_time_used / 1000,
        g_pserver->stat_evictedkeys, keyspace_hits, keyspace_misses,
        g_pserver->pubsub_channels != nullptr ? dictSize(g_pserver->pubsub_channels) : 0,
        g_pserver->pubsub_patterns != nullptr ? dictSize(g_pserver->pubsub_patterns) : 0,
        g_pserver->stat_fork_time, g_pserver->stat_total_forks, migrateCachedSocketCount(), getSlaveKeyWithExpireCount(), g_pserver->stat_active_defrag_hits,
        g_pserver->stat_active_defrag_misses, g_pserver->stat_active_defrag_key_hits,
        g_pserver->stat_active_defrag_key_misses, (unsigned long long)trackingGetTotalKeys(),
        (unsigned long long)trackingGetTotalItems(), (unsigned long long)trackingGetTotalPrefixes(),
        g_pserver->stat_unexpected_error_replies,
        total_error_replies, g_pserver->stat_dump_payload_sanitizations,
        g_pserver->stat_total_reads_processed.load(std::memory_order_relaxed),
        g_pserver->stat_total_writes_processed.load(std::memory_order_relaxed), aeLockContention(),
        (double)lockSamples / 64, g_pserver->stat_storage_provider_read_hits.load(std::memory_order_relaxed),
        g_pserver->stat_storage_provider_read_misses.load(std::memory_order_relaxed));
}

// ---- Replication ----

sds infoReplicas(sds info) {
    // This counts the whole list, while the loop below skips some entries, so there can be fewer
    // slaveN lines than this number says.
    info = sdscatprintf(info, "connected_slaves:%llu\r\n", listLength(g_pserver->slaves));
    // The count of good replicas is printed only when both limits are nonzero; with either at 0
    // the field is missing, not zero.
    if (g_pserver->repl_min_slaves_to_write && g_pserver->repl_min_slaves_max_lag)
        info = sdscatprintf(info, "min_slaves_good_slaves:%d\r\n", g_pserver->repl_good_slaves_count);

    const long unixtime = g_pserver->unixtime.load(std::memory_order_relaxed);
    // The number grows only when a line is printed, so the lines run from slave0 without gaps. It
    // is a position in this report and not an identity: a replica's number can change when another
    // one leaves.
    int slaveid = 0;
    listIter li;
    listNode *ln;
    listRewind(g_pserver->slaves, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        // Null marks a replica whose state has no name here; it is dropped after the switch.
        const char *state = nullptr;
        // Only an online replica gets a computed lag; during the snapshot stages the line shows 0,
        // which does not mean that the replica is up to date.
        long lag = 0;
        switch (replica->repl.replstate) {
        // Waiting for a snapshot to start and waiting for it to end look the same in the report.
        case REPLICA_STATE_WAIT_SNAPSHOT_START:
        case REPLICA_STATE_WAIT_SNAPSHOT_END: state = "wait_bgsave"; break;
        case REPLICA_STATE_SEND_SNAPSHOT: state = "send_bulk"; break;
        case REPLICA_STATE_ONLINE:
            state = "online";
            // Seconds since the last acknowledgement: with the clock at 1000 and the last one at
            // 997 the lag is 3.
            lag = (long)(unixtime - replica->repl.repl_ack_time);
            break;
        default: break;
        }
        if (state == nullptr) continue;
        // The buffer belongs to this pass of the loop; slaveip may point into it, so the line has
        // to be appended before the pass ends.
        char ip[NET_IP_STR_LEN];
        // An address stored for the replica is preferred; the peer address of the connection is
        // the fallback.
        const char *slaveip = replica->repl.slave_addr;
        if (slaveip == nullptr) {
            // The null test must come first, as it keeps connPeerToString from being called
            // without a connection. A replica with no address to show is skipped and uses up no
            // number.
            if (replica->conn == nullptr || connPeerToString(replica->conn, ip, sizeof(ip), nullptr) == -1)
                continue;
            slaveip = ip;
        }
        info = sdscatprintf(info, "slave%d:ip=%s,port=%d,state=%s,offset=%lld,lag=%ld\r\n", slaveid, slaveip,
                            replica->repl.slave_listening_port, state, replica->repl.repl_ack_off, lag);
        slaveid++;
    }
    return info;
}

sds infoReplication(sds info) {
    // The role follows from the list of masters alone: with an empty list the server is "master"
    // even if fActiveReplica is set, and "active-replica" needs at least one master.
    const bool fMasters = listLength(g_pserver->masters) > 0;
    const char *role = !fMasters ? "master" : g_pserver->fActiveReplica ? "active-replica" : "slave";
    info = sdscatprintf(info, "role:%s\r\n", role);
    if (fMasters) {
        // FBrokenLinkToMaster fills this in. The call stands in its own statement because the
        // order in which arguments are evaluated is not fixed; inside the sdscatprintf call,
        // connected could be read before it was set.
        int connected = 0;
        const bool fBroken = FBrokenLinkToMaster(&connected);
        info = sdscatprintf(info, "master_global_link_status:%s\r\nconnected_masters:%d\r\n", fBroken ? "down" : "up",
                            connected);
        info = catReplicaInfo(info);
        info = sdscatprintf(info, "slave_priority:%d\r\nslave_read_only:%d\r\nreplica_announced:%d\r\n",
                            g_pserver->slave_priority, g_pserver->repl_slave_ro, g_pserver->replica_announced);
    }
    // Called for either role, since a server that has masters can have replicas of its own.
    info = infoReplicas(info);
    // Also printed for either role. Whether the backlog is active is judged by its buffer being
    // allocated; the sizes and offsets are printed as stored even when it is not.
    return sdscatprintf(info,
                        "master_failover_state:%s\r\n"
                        "master_replid:%s\r\n"
                        "master_replid2:%s\r\n"
                        "master_repl_offset:%lld\r\n"
                        "second_repl_offset:%lld\r\n"
                        "repl_backlog_active:%d\r\n"
                        "repl_backlog_size:%lld\r\n"
                        "repl_backlog_first_byte_offset:%lld\r\n"
                        "repl_backlog_histlen:%lld\r\n",
                        getFailoverStateString(), g_pserver->replid, g_pserver->replid2,
                        g_pserver->master_repl_offset, g_pserver->second_replid_offset,
                        g_pserver->repl_backlog != nullptr ? 1 : 0, g_pserver->repl_backlog_size,
                        g_pserver->repl_backlog_off, g_pserver->repl_backlog_histlen);
}

// ---- CPU ----

sds infoCpu(sds info) {
    // Zeroed first because the results of getrusage are not checked: a failed call then shows as
    // 0.000000 and not as leftover stack contents. RUSAGE_CHILDREN counts only children that have
    // ended and been waited for, so a running save adds nothing yet, and RUSAGE_THREAD covers the
    // calling thread alone.
    struct rusage self = {}, children = {}, thread = {};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    getrusage(RUSAGE_THREAD, &thread);
    // The microseconds are padded to six digits because they are the decimals of the number: 3
    // seconds and 45 microseconds must print as 3.000045, not as 3.45.
    return sdscatprintf(info,
                        "used_cpu_sys:%ld.%06ld\r\n"
                        "used_cpu_user:%ld.%06ld\r\n"
                        "used_cpu_sys_children:%ld.%06ld\r\n"
                        "used_cpu_user_children:%ld.%06ld\r\n"
                        "server_threads:%d\r\n"
                        "long_lock_waits:%llu\r\n"
                        "used_cpu_sys_main_thread:%ld.%06ld\r\n"
                        "used_cpu_user_main_thread:%ld.%06ld\r\n",
                        (long)self.ru_stime.tv_sec, (long)self.ru_stime.tv_usec, (long)self.ru_utime.tv_sec,
                        (long)self.ru_utime.tv_usec, (long)children.ru_stime.tv_sec,
                        (long)children.ru_stime.tv_usec, (long)children.ru_utime.tv_sec,
                        (long)children.ru_utime.tv_usec, cserver.cthreads,
                        (unsigned long long)fastlock_getlongwaitcount(), (long)thread.ru_stime.tv_sec,
                        (long)thread.ru_stime.tv_usec, (long)thread.ru_utime.tv_sec,
                        (long)thread.ru_utime.tv_usec);
}

// ---- Modules ----

// The module system lists its modules here once it exists.
sds infoModules(sds info) { return genModulesInfoString(info); }

// ---- Commandstats and Errorstats ----

sds infoCommandstats(sds info) {
    // The iterator has to be released after the loop, so do not add a return inside it.
    dictIterator *di = dictGetSafeIterator(g_pserver->commands);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const quarvCommand *c = static_cast<quarvCommand *>(dictGetVal(de));
        // Each counter is loaded once, so the zero test, the printed value and the average use the
        // same number even if another thread raises it in between.
        const long long calls = c->calls.load(std::memory_order_relaxed);
        const long long usec = c->microseconds.load(std::memory_order_relaxed);
        const long long rejected = c->rejected_calls.load(std::memory_order_relaxed);
        const long long failed = c->failed_calls.load(std::memory_order_relaxed);
        // A command is left out only when all three counts are 0. One that was only ever rejected
        // is still listed with calls=0, which is why the average below guards its division.
        if (calls == 0 && rejected == 0 && failed == 0) continue;
        // Set by getSafeInfoString: non-null when there is a buffer to free. The name may point
        // into it, so it is freed only after the line has been appended.
        char *tmp;
        const char *name = getSafeInfoString(c->name, strlen(c->name), &tmp);
        // The average is a floating-point division: 10 calls taking 25 microseconds give 2.50.
        info = sdscatprintf(info,
                            "cmdstat_%s:calls=%lld,usec=%lld,usec_per_call=%.2f,rejected_calls=%lld,"
                            "failed_calls=%lld\r\n",
                            name, calls, usec, calls ? (double)usec / calls : 0.0, rejected, failed);
        if (tmp != nullptr) zfree(tmp);
    }
    dictReleaseIterator(di);
    return info;
}

sds infoErrorstats(sds info) {
    raxIterator ri;
    raxStart(&ri, g_pserver->errors);
    // "^" moves to the smallest key, so the error codes come out in byte order.
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        char *tmp;
        // Radix tree keys carry no terminating zero, so the length goes along with the pointer.
        const char *code = getSafeInfoString(reinterpret_cast<const char *>(ri.key), ri.key_len, &tmp);
        // The precision limits the output to key_len characters, which relies on the cleaned-up
        // code being as long as the key. The entry's data points to the counter itself.
        info = sdscatprintf(info, "errorstat_%.*s:count=%lld\r\n", (int)ri.key_len, code,
                            *static_cast<long long *>(ri.data));
        if (tmp != nullptr) zfree(tmp);
    }
    // Frees what the iterator holds, so the loop must be left by way of this line.
    raxStop(&ri);
    return info;
}

// ---- Cluster, Keyspace, Tamzo ----

sds infoCluster(sds info) { return sdscatprintf(info, "cluster_enabled:%d\r\n", g_pserver->cluster_enabled); }

sds infoKeyspace(sds info) {
    // Before the databases exist the section consists of its header alone.
    if (g_pserver->db == nullptr) return info;
    const long long now = g_pserver->mstime.load(std::memory_order_relaxed);
    for (int j = 0; j < cserver.dbnum; j++) {
        // The mean is aged by the time passed since last_expire_set and held at 0. With a mean of
        // 5000 ms set at 1000 and the clock at 3000 it becomes 3000.
        quarvDb *db = g_pserver->db[j];
        // The stored mean only moves when an expiry is set or a cycle runs: bring it to now.
        db->avg_ttl = std::max(db->avg_ttl - (double)(now - db->last_expire_set), 0.0);
        // Must be moved along with the mean. If the old time stayed, the next report would take
        // the same interval off again; as it is, a report at 3500 takes only another 500 off.
        db->last_expire_set = now;
        const long long keys = db->size();
        const long long vkeys = db->expireSize();
        // The skip comes after the update, so the mean of an empty database is brought forward
        // too.
        if (keys == 0 && vkeys == 0) continue;
        // The cast drops the fraction of the mean. keys and cached_keys come from the same size
        // method, the latter with its argument set to true.
        info = sdscatprintf(info, "db%d:keys=%lld,expires=%lld,avg_ttl=%lld,cached_keys=%lld\r\n", j, keys, vkeys,
                            (long long)db->avg_ttl, (long long)db->size(true));
    }
    return info;
}

// Reports the deepest snapshot chain among the databases, not their sum, and 0 while there are no
// databases.
sds infoTamzo(sds info) {
    int depth = 0;
    if (g_pserver->db != nullptr) {
        for (int j = 0; j < cserver.dbnum; j++) depth = std::max(depth, g_pserver->db[j]->snapshot_depth());
    }
    return sdscatprintf(info, "mvcc_depth:%d\r\n", depth);
}

// The sections in report order. fDefault: part of "default" (and of no selector).
struct infoSection {
    // Matched against the selector without regard to case.
    const char *name;
    const char *header;
    bool fDefault;
    // Takes over the string built so far and returns it extended, possibly at a new address; the
    // old pointer must not be used afterwards.
    sds (*gen)(sds);
};

// A new section needs only a generator and a row here; where the row stands decides where it is
// printed. commandstats is the one entry outside the default set. The name "modules" is also
// tested for in genQuarvInfoString, so the two must be changed together.
const infoSection infoSections[] = {
    {"server", "# Server", true, infoServer},
    {"clients", "# Clients", true, infoClients},
    {"memory", "# Memory", true, infoMemory},
    {"persistence", "# Persistence", true, infoPersistence},
    {"stats", "# Stats", true, infoStats},
    {"replication", "# Replication", true, infoReplication},
    {"cpu", "# CPU", true, infoCpu},
    {"modules", "# Modules", true, infoModules},
    {"commandstats", "# Commandstats", false, infoCommandstats},
    {"errorstats", "# Errorstats", true, infoErrorstats},
    {"cluster", "# Cluster", true, infoCluster},
    {"keyspace", "# Keyspace", true, infoKeyspace},
    {"tamzo", "# Tamzo", true, infoTamzo},
};

}  // namespace

// Builds the report for one selector, null meaning "default", and returns a string the caller must
// free. The global lock must be held, because the generators walk shared lists and tables and some
// of them update statistics.
sds genQuarvInfoString(const char *section) {
    serverAssert(GlobalLocksAcquired());
    if (section == nullptr) section = "default";
    // "everything" implies "all", so both print the whole table, including the section outside the
    // default set; they differ only in what modules add at the end.
    const bool fEverything = strcasecmp(section, "everything") == 0;
    const bool fAll = fEverything || strcasecmp(section, "all") == 0;
    const bool fDefault = strcasecmp(section, "default") == 0;

    sds info = sdsempty();
    // Counts the sections printed so far. It is also passed to modulesCollectInfo, so that the
    // modules' output can carry on from it.
    int sections = 0;
    // Remembers whether the selector matched a row of the table. Without it, a name such as
    // "memory" would also be offered to the modules below.
    bool fNamed = false;
    for (const infoSection &s : infoSections) {
        const bool fThis = strcasecmp(section, s.name) == 0;
        fNamed = fNamed || fThis;
        if (!(fAll || (fDefault && s.fDefault) || fThis)) continue;
        // The increment happens after the test, so the first section gets no blank line in front
        // and each later one gets exactly one.
        if (sections++) info = sdscatlen(info, "\r\n", 2);
        info = sdscatprintf(info, "%s\r\n", s.header);
        info = s.gen(info);
    }
    // Modules add every section of theirs for "everything" and "modules", and the ones a
    // selector names that is none of the server's own.
    if (fEverything || strcasecmp(section, "modules") == 0)
        info = modulesCollectInfo(info, nullptr, 0, sections);
    else if (!fAll && !fDefault && !fNamed)
        info = modulesCollectInfo(info, section, 0, sections);
    // A selector that neither the table nor a module knows is not an error: the result is then an
    // empty string.
    return info;
}

void infoCommand(client *c) {
    // At most one section name is accepted; a second one is refused before any report is built.
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // The argument's text is only read while the report is built; the report itself belongs to
    // this handler, which frees it once the reply has been added.
    sds info = genQuarvInfoString(c->argc == 2 ? szFromObj(c->argv[1]) : "default");
    // The length is passed explicitly, and "txt" marks the verbatim reply as plain text.
    addReplyVerbatim(c, info, sdslen(info), "txt");
    sdsfree(info);
}
