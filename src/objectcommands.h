#pragma once
// The OBJECT and MEMORY commands, and the memory accounting they and INFO report: the
// server's overheads (getMemoryOverheadData) and the memory doctor's text.
//
// Thread safety: the commands and the accounting run under the global lock and only read
// values; the accounting also takes the expire lock to size each database's expiry set.
// memoryDoctorReport reads only its arguments, so any thread may call it.

#include <memory>
#include <vector>

#include "object.h"
#include "server.h"

// The memory accounting that MEMORY STATS, MEMORY DOCTOR and INFO's memory section report,
// made by getMemoryOverheadData. Sizes are in bytes; the ratios and differences come from
// the allocator figures the cron last refreshed, the rest is read when the report is made.
struct quarvMemOverhead {
    size_t peak_allocated = 0, total_allocated = 0, startup_allocated = 0;
    size_t repl_backlog = 0, clients_slaves = 0, clients_normal = 0, aof_buffer = 0, lua_caches = 0;
    size_t overhead_total = 0, dataset = 0, total_keys = 0, bytes_per_key = 0;
    float dataset_perc = 0, peak_perc = 0;
    // Process RSS against used memory, allocator active against allocated, allocator
    // resident against active, process RSS against allocator resident: each as a ratio
    // (0 while the cron has not measured the divisor) and as a difference, which may be
    // negative.
    float total_frag = 0, allocator_frag = 0, allocator_rss = 0, rss_extra = 0;
    long long total_frag_bytes = 0, allocator_frag_bytes = 0, allocator_rss_bytes = 0, rss_extra_bytes = 0;
    struct dbOverhead {
        size_t dbid, overhead_ht_main, overhead_ht_expires;
    };
    std::vector<dbOverhead> db;  // one entry per database that holds keys, in number order
};

// Requires: the global lock (the expire lock is taken here).
std::unique_ptr<quarvMemOverhead> getMemoryOverheadData();
// The MEMORY DOCTOR text for the current accounting. Requires: the global lock.
sds getMemoryDoctorReport();
// The doctor's text for an accounting and the client, replica and cached-script counts it
// judges by; what getMemoryDoctorReport hands its figures to.
sds memoryDoctorReport(const quarvMemOverhead &mh, unsigned long clients, unsigned long replicas,
                       unsigned long scripts);

// The allocator's statistics writer: appends text to the sds at privdata.
void inputCatSds(void *privdata, const char *text);

void objectCommand(client *c);
void memoryCommand(client *c);
