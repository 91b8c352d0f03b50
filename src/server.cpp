// Server state and its initialisation, the cached clocks and the MVCC timestamp, the
// per-second metrics and error counters, the shared reply objects, the hash-table types,
// logging and the core hooks that report assertions and panics in the server's log.

#include "server.h"

#include "config.h"

#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "localtime.h"
#include "monotonic.h"
#include "util.h"

quarvServer *g_pserver = nullptr;
quarvServerConst cserver;
thread_local quarvServerThreadVars *serverTL __attribute__((tls_model("local-exec"))) = nullptr;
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
    return ((long long)tv.tv_sec) * 1000000 + tv.tv_usec;
}

long long mstime() { return ustime() / 1000; }

unsigned int getLRUClock() { return (mstime() / 1000) & LRU_CLOCK_MAX; }

void updateCachedTime() {
    const long long us = ustime();
    g_pserver->ustime.store(us, std::memory_order_relaxed);
    g_pserver->mstime.store(us / 1000, std::memory_order_relaxed);
    const time_t unixtime = us / 1000000;
    g_pserver->unixtime.store(unixtime, std::memory_order_relaxed);
    struct tm tm;
    localtime_r(&unixtime, &tm);
    g_pserver->daylight_active.store(tm.tm_isdst, std::memory_order_relaxed);
}

uint64_t incrementMvccTstamp() {
    const uint64_t msStamp = static_cast<uint64_t>(g_pserver->mstime.load(std::memory_order_relaxed))
                             << MVCC_MS_SHIFT;
    uint64_t old = g_pserver->mvcc_tstamp.load(std::memory_order_relaxed);
    uint64_t next;
    // Commands running without the global lock call this too: each caller gets its own
    // value and the stamp never moves back, whatever the interleaving.
    do {
        next = old + 1 > msStamp ? old + 1 : msStamp;
    } while (!g_pserver->mvcc_tstamp.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return next;
}

uint64_t getMvccTstamp() { return g_pserver->mvcc_tstamp.load(std::memory_order_relaxed); }

// ---- Metrics and counters ----

void trackInstantaneousMetric(int metric, long long current_reading) {
    instMetric &m = g_pserver->inst_metric[metric];
    const long long now = mstime();
    const long long t = now - m.last_sample_time;
    const long long ops = current_reading - m.last_sample_count;
    m.samples[m.idx] = t > 0 ? ops * 1000 / t : 0;
    m.idx = (m.idx + 1) % STATS_METRIC_SAMPLES;
    m.last_sample_time = now;
    m.last_sample_count = current_reading;
}

long long getInstantaneousMetric(int metric) {
    long long sum = 0;
    for (long long sample : g_pserver->inst_metric[metric].samples) sum += sample;
    return sum / STATS_METRIC_SAMPLES;
}

void resetServerStats() {
    g_pserver->stat_numcommands = 0;
    g_pserver->stat_numconnections = 0;
    g_pserver->stat_fork_time = 0;
    g_pserver->stat_fork_rate = 0;
    g_pserver->stat_total_forks = 0;
    g_pserver->stat_rejected_conn = 0;
    g_pserver->stat_total_reads_processed = 0;
    g_pserver->stat_total_writes_processed = 0;
    for (instMetric &m : g_pserver->inst_metric) {
        m.idx = 0;
        m.last_sample_time = mstime();
        m.last_sample_count = 0;
        memset(m.samples, 0, sizeof(m.samples));
    }
    g_pserver->stat_net_input_bytes = 0;
    g_pserver->stat_net_output_bytes = 0;
    g_pserver->stat_unexpected_error_replies = 0;
    for (quarvServerThreadVars &vars : g_pserver->rgthreadvar) vars.stat_total_error_replies = 0;
    g_pserver->stat_dump_payload_sanitizations = 0;
}

void incrementErrorCount(const char *fullerr, size_t namelen) {
    serverAssert(GlobalLocksAcquired());
    void *result = raxFind(g_pserver->errors, (const unsigned char *)fullerr, namelen);
    if (result == raxNotFound) {
        auto *count = static_cast<long long *>(zmalloc(sizeof(long long)));
        *count = 1;
        raxInsert(g_pserver->errors, (const unsigned char *)fullerr, namelen, count, nullptr);
    } else {
        ++*static_cast<long long *>(result);
    }
}

void notImplementedCommand(client *c) { addReplyError(c, "not implemented"); }

int hasActiveChildProcess() { return g_pserver->child_pid != -1; }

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

uint64_t dictSdsCaseHash(const void *key) {
    return dictGenCaseHashFunction((const unsigned char *)key, sdslen((const char *)key));
}

int dictSdsKeyCompare(void *, const void *key1, const void *key2) {
    const size_t l1 = sdslen((const char *)key1);
    return l1 == sdslen((const char *)key2) && memcmp(key1, key2, l1) == 0;
}

int dictSdsKeyCaseCompare(void *, const void *key1, const void *key2) {
    return strcasecmp((const char *)key1, (const char *)key2) == 0;
}

void dictSdsDestructor(void *, void *val) { sdsfree((sds)val); }

static void dictSdsNOPDestructor(void *, void *) {}

void dictObjectDestructor(void *, void *val) {
    if (val == nullptr) return;
    decrRefCount((qobj *)val);
}

static void dictListDestructor(void *, void *val) { listRelease((list *)val); }

static void dictVanillaFree(void *, void *val) { zfree(val); }

uint64_t dictObjHash(const void *key) {
    const qobj *o = (const qobj *)key;
    return dictGenHashFunction(ptrFromObj(o), sdslen(szFromObj(o)));
}

int dictObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    return dictSdsKeyCompare(privdata, ptrFromObj((const qobj *)key1), ptrFromObj((const qobj *)key2));
}

uint64_t dictEncObjHash(const void *key) {
    const qobj *o = (const qobj *)key;
    if (sdsEncodedObject(o)) return dictGenHashFunction(ptrFromObj(o), sdslen(szFromObj(o)));
    if (o->encoding == OBJ_ENCODING_INT) {
        char buf[32];
        const int len = ll2string(buf, sizeof(buf), (long)ptrFromObj(o));
        return dictGenHashFunction((unsigned char *)buf, len);
    }
    serverPanic("Unknown string encoding");
}

int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    qobj *o1 = (qobj *)key1, *o2 = (qobj *)key2;
    if (o1->encoding == OBJ_ENCODING_INT && o2->encoding == OBJ_ENCODING_INT) return o1->m_ptr == o2->m_ptr;
    o1 = getDecodedObject(o1);
    o2 = getDecodedObject(o2);
    const int cmp = dictSdsKeyCompare(privdata, ptrFromObj(o1), ptrFromObj(o2));
    decrRefCount(o1);
    decrRefCount(o2);
    return cmp;
}

int dictExpandAllowed(size_t moreMem, double usedRatio) {
    if (usedRatio > 1.618) return 1;
    if (g_pserver->maxmemory == 0) return 1;
    size_t used = zmalloc_used_memory();
    const size_t notCounted = freeMemoryGetNotCountedMemory();
    used = used > notCounted ? used - notCounted : 0;
    return used + moreMem <= g_pserver->maxmemory;
}

int htNeedsResize(dict *d) {
    const long long size = dictSlots(d), used = dictSize(d);
    return size > DICT_HT_INITIAL_SIZE && (used * 100 / size < 10);
}

void zfree_noconst(void *p) { zfree(p); }

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType dbDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, dictObjectDestructor,
                       dictExpandAllowed, dictGCAsyncFree};
dictType dbTombstoneDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr,
                                dictExpandAllowed, nullptr};
dictType dbSnapshotDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsNOPDestructor,
                               dictObjectDestructor, dictExpandAllowed, nullptr};
dictType dbExpiresDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr,
                              dictExpandAllowed, nullptr};
dictType setDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr, nullptr, nullptr};
dictType zsetDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr, nullptr};
dictType setAccumulatorDictType = zsetDictType;
dictType sdsReplyDictType = zsetDictType;
dictType leaderVotesDictType = zsetDictType;
dictType hashDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, dictSdsDestructor,
                         nullptr, nullptr};
dictType metadataDictType = hashDictType;
dictType nestedHashDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor,
                               dictObjectDestructor, nullptr, nullptr};
dictType clusterNodesDictType = setDictType;
dictType migrateCacheDictType = setDictType;
dictType commandTableDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                 nullptr, nullptr, nullptr};
dictType modulesDictType = commandTableDictType;
dictType clusterNodesBlackListDictType = commandTableDictType;
dictType replScriptCacheDictType = commandTableDictType;
dictType optionSetDictType = commandTableDictType;
dictType renamedCommandsDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                    dictSdsDestructor, nullptr, nullptr};
dictType optionToLineDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                 dictListDestructor, nullptr, nullptr};
dictType shaScriptObjectDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                    dictObjectDestructor, nullptr, nullptr};
dictType keylistDictType = {dictObjHash, nullptr, nullptr, dictObjKeyCompare, dictObjectDestructor,
                            dictListDestructor, nullptr, nullptr};
dictType objectKeyPointerValueDictType = {dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare,
                                          dictObjectDestructor, nullptr, nullptr, nullptr};
dictType objectKeyHeapPointerValueDictType = {dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare,
                                              dictObjectDestructor, dictVanillaFree, nullptr, nullptr};

// ---- Shared objects ----

static qobj *sharedString(const char *sz) { return makeObjectShared(createRawStringObject(sz, strlen(sz))); }

void createSharedObjects() {
    shared.crlf = sharedString("\r\n");
    shared.ok = sharedString("+OK\r\n");
    shared.emptybulk = sharedString("$0\r\n\r\n");
    shared.czero = sharedString(":0\r\n");
    shared.cone = sharedString(":1\r\n");
    shared.emptyarray = sharedString("*0\r\n");
    shared.pong = sharedString("+PONG\r\n");
    shared.queued = sharedString("+QUEUED\r\n");
    shared.emptyscan = sharedString("*2\r\n$1\r\n0\r\n*0\r\n");
    shared.space = sharedString(" ");
    shared.colon = sharedString(":");
    shared.plus = sharedString("+");
    // A null, not an empty string: callers that reach for it expect nil.
    shared.nullbulk = sharedString("$-1\r\n");
    shared.wrongtypeerr = sharedString("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    shared.err = sharedString("-ERR\r\n");
    shared.nokeyerr = sharedString("-ERR no such key\r\n");
    shared.syntaxerr = sharedString("-ERR syntax error\r\n");
    shared.sameobjecterr = sharedString("-ERR source and destination objects are the same\r\n");
    shared.outofrangeerr = sharedString("-ERR index out of range\r\n");
    shared.noscripterr = sharedString("-NOSCRIPT No matching script. Please use EVAL.\r\n");
    shared.loadingerr = sharedString("-LOADING Tamzo is loading the dataset in memory\r\n");
    shared.slowscripterr = sharedString(
        "-BUSY Tamzo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n");
    shared.masterdownerr = sharedString(
        "-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n");
    shared.bgsaveerr = sharedString(
        "-MISCONF Tamzo is configured to save QDB snapshots, but it is currently not able to persist on disk. "
        "Commands that may modify the data set are disabled, because this instance is configured to report errors "
        "during writes if QDB snapshotting fails (stop-writes-on-bgsave-error option). Please check the Tamzo logs "
        "for details about the QDB error.\r\n");
    shared.roslaveerr = sharedString("-READONLY You can't write against a read only replica.\r\n");
    shared.noautherr = sharedString("-NOAUTH Authentication required.\r\n");
    shared.oomerr = sharedString("-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    shared.execaborterr = sharedString("-EXECABORT Transaction discarded because of previous errors.\r\n");
    shared.noreplicaserr = sharedString("-NOREPLICAS Not enough good replicas to write.\r\n");
    shared.busykeyerr = sharedString("-BUSYKEY Target key name already exists.\r\n");

    shared.null[0] = shared.null[1] = nullptr;
    shared.null[2] = sharedString("$-1\r\n");
    shared.null[3] = sharedString("_\r\n");
    shared.nullarray[0] = shared.nullarray[1] = nullptr;
    shared.nullarray[2] = sharedString("*-1\r\n");
    shared.nullarray[3] = sharedString("_\r\n");
    // Pinned like the others, so that no release can drop their last reference.
    shared.emptymap[0] = shared.emptymap[1] = nullptr;
    shared.emptymap[2] = sharedString("*0\r\n");
    shared.emptymap[3] = sharedString("%0\r\n");
    shared.emptyset[0] = shared.emptyset[1] = nullptr;
    shared.emptyset[2] = sharedString("*0\r\n");
    shared.emptyset[3] = sharedString("~0\r\n");

    for (int j = 0; j < PROTO_SHARED_SELECT_CMDS; j++) {
        char dictid_str[64];
        const int dictid_len = ll2string(dictid_str, sizeof(dictid_str), j);
        shared.select[j] = makeObjectShared(
            createObject(OBJ_STRING, sdscatprintf(sdsempty(), "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n", dictid_len,
                                                  dictid_str)));
    }
    shared.messagebulk = sharedString("$7\r\nmessage\r\n");
    shared.pmessagebulk = sharedString("$8\r\npmessage\r\n");
    shared.subscribebulk = sharedString("$9\r\nsubscribe\r\n");
    shared.unsubscribebulk = sharedString("$11\r\nunsubscribe\r\n");
    shared.psubscribebulk = sharedString("$10\r\npsubscribe\r\n");
    shared.punsubscribebulk = sharedString("$12\r\npunsubscribe\r\n");

    shared.del = sharedString("DEL");
    shared.unlink = sharedString("UNLINK");
    shared.rpop = sharedString("RPOP");
    shared.lpop = sharedString("LPOP");
    shared.lpush = sharedString("LPUSH");
    shared.rpoplpush = sharedString("RPOPLPUSH");
    shared.lmove = sharedString("LMOVE");
    shared.blmove = sharedString("BLMOVE");
    shared.zpopmin = sharedString("ZPOPMIN");
    shared.zpopmax = sharedString("ZPOPMAX");
    shared.multi = sharedString("MULTI");
    shared.exec = sharedString("EXEC");
    shared.hset = sharedString("HSET");
    shared.srem = sharedString("SREM");
    shared.xgroup = sharedString("XGROUP");
    shared.xclaim = sharedString("XCLAIM");
    shared.script = sharedString("SCRIPT");
    shared.replconf = sharedString("REPLCONF");
    shared.pexpireat = sharedString("PEXPIREAT");
    shared.pexpire = sharedString("PEXPIRE");
    shared.persist = sharedString("PERSIST");
    shared.set = sharedString("SET");
    shared.eval = sharedString("EVAL");
    shared.time = sharedString("TIME");
    shared.hdel = makeObjectShared(createEmbeddedStringObject("HDEL", 4));
    shared.zrem = makeObjectShared(createEmbeddedStringObject("ZREM", 4));
    shared.mvccrestore = makeObjectShared(createEmbeddedStringObject("TAMZO.MVCCRESTORE", 17));
    shared.pexpirememberat = makeObjectShared(createEmbeddedStringObject("PEXPIREMEMBERAT", 15));

    shared.left = sharedString("left");
    shared.right = sharedString("right");
    shared.pxat = sharedString("PXAT");
    shared.px = sharedString("PX");
    shared.retrycount = sharedString("RETRYCOUNT");
    shared.force = sharedString("FORCE");
    shared.justid = sharedString("JUSTID");
    shared.lastid = sharedString("LASTID");
    shared.default_username = sharedString("default");
    shared.ping = sharedString("ping");
    shared.replping = sharedString("replping");
    shared.setid = sharedString("SETID");
    shared.keepttl = sharedString("KEEPTTL");
    shared.load = sharedString("LOAD");
    shared.createconsumer = sharedString("CREATECONSUMER");
    shared.getack = sharedString("GETACK");
    shared.special_asterick = sharedString("*");
    shared.special_equals = sharedString("=");
    shared.redacted = sharedString("(redacted)");

    for (int j = 0; j < OBJ_SHARED_INTEGERS; j++) {
        qobj *o = createObject(OBJ_STRING, nullptr);
        o->encoding = OBJ_ENCODING_INT;
        o->setptr(reinterpret_cast<void *>(static_cast<intptr_t>(j)));
        shared.integers[j] = makeObjectShared(o);
    }
    for (int j = 0; j < OBJ_SHARED_BULKHDR_LEN; j++) {
        shared.mbulkhdr[j] = makeObjectShared(createObject(OBJ_STRING, sdscatprintf(sdsempty(), "*%d\r\n", j)));
        shared.bulkhdr[j] = makeObjectShared(createObject(OBJ_STRING, sdscatprintf(sdsempty(), "$%d\r\n", j)));
    }
    shared.minstring = sdsnew("minstring");
    shared.maxstring = sdsnew("maxstring");
}

// ---- Initialisation ----

static void appendServerSaveParams(time_t seconds, int changes) {
    g_pserver->saveparams = static_cast<saveparam *>(
        zrealloc(g_pserver->saveparams, sizeof(saveparam) * (g_pserver->saveparamslen + 1)));
    g_pserver->saveparams[g_pserver->saveparamslen].seconds = seconds;
    g_pserver->saveparams[g_pserver->saveparamslen].changes = changes;
    g_pserver->saveparamslen++;
}

void createServerState() {
    if (g_pserver != nullptr) return;
    // Never destroyed: threads may read it until the process ends.
    g_pserver = new quarvServer();
    fastlock_init(&g_lockasyncfree, "async free lock");
    fastlock_init(&g_pserver->repl_backlog_lock, "replication backlog");
    updateCachedTime();

    char runid[CONFIG_RUN_ID_SIZE];
    getRandomBytes(reinterpret_cast<unsigned char *>(runid), sizeof(runid));
    for (int j = 0; j < CONFIG_RUN_ID_SIZE; j++) g_pserver->runid[j] = "0123456789abcdef"[runid[j] & 0x0f];
    g_pserver->runid[CONFIG_RUN_ID_SIZE] = '\0';
    changeReplicationId();
    clearReplicationId2();

    g_pserver->hz = CONFIG_DEFAULT_HZ;
    g_pserver->clients = listCreate();
    g_pserver->slaves = listCreate();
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
    g_pserver->db = static_cast<quarvDb **>(zcalloc(sizeof(quarvDb *) * (cserver.dbnum > 1 ? cserver.dbnum : 1)));
}

void initServerConfig() {
    createServerState();
    populateCommandTable(g_pserver->commands, g_pserver->orig_commands);
    // Lookups on a table being rehashed move entries; commands looked up without the global
    // lock (the asynchronous read path) need a table that no lookup changes.
    for (dict *d : {g_pserver->commands, g_pserver->orig_commands}) {
        while (dictIsRehashing(d)) dictRehash(d, 100);
    }
    cserver.delCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "del");
    cserver.multiCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "multi");
    cserver.lpushCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "lpush");
    cserver.lpopCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "lpop");
    cserver.rpopCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "rpop");
    cserver.zpopminCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "zpopmin");
    cserver.zpopmaxCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "zpopmax");
    cserver.sremCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "srem");
    cserver.execCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "exec");
    cserver.expireCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "expire");
    cserver.pexpireCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "pexpire");
    cserver.xclaimCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "xclaim");
    cserver.xgroupCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "xgroup");
    cserver.rreplayCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "rreplay");
    cserver.rpoplpushCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "rpoplpush");
    cserver.hdelCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "hdel");
    cserver.zremCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "zrem");
    cserver.lmoveCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "lmove");
    initConfigValues();
}

void initServerThread(quarvServerThreadVars *vars, int fMain) {
    vars->unblocked_clients = listCreate();
    vars->clients_pending_asyncwrite = listCreate();
    vars->ipfd.count = 0;
    vars->tlsfd.count = 0;
    vars->cclients = 0;
    vars->cclientsReplica = 0;
    vars->in_eval = 0;
    vars->in_exec = 0;
    vars->el = aeCreateEventLoop(g_pserver->maxclients + 128);
    if (vars->el == nullptr) {
        serverLog(LL_WARNING, "Failed creating the event loop. Error message: '%s'", strerror(errno));
        exit(1);
    }
    fastlock_init(&vars->lockPendingWrite, "thread pending write");
    // The sleep hooks, the lighter cron of the other threads and the module pipe come
    // with the server threads.
    (void)fMain;
}

void initServer() {
    serverAssert(GlobalLocksAcquired());
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    for (quarvServerThreadVars &vars : g_pserver->rgthreadvar) {
        vars.rgdbSnapshot = static_cast<const quarvDbPersistentDataSnapshot **>(
            zcalloc(sizeof(quarvDbPersistentDataSnapshot *) * cserver.dbnum));
    }
    g_pserver->modulethreadvar.rgdbSnapshot = static_cast<const quarvDbPersistentDataSnapshot **>(
        zcalloc(sizeof(quarvDbPersistentDataSnapshot *) * cserver.dbnum));

    g_pserver->hz = g_pserver->config_hz;
    cserver.pid = getpid();
    g_pserver->in_fork_child = CHILD_TYPE_NONE;
    cserver.main_thread_id = pthread_self();
    g_pserver->errors = raxNew();
    g_pserver->clients_index = raxNew();
    g_pserver->clients_to_close = listCreate();
    g_pserver->paused_clients = listCreate();
    cserver.system_memory_size = zmalloc_get_memory_size();
    g_pserver->events_processed_while_blocked = 0;
    g_pserver->blocked_last_cron = 0;
    g_pserver->blocking_op_nesting = 0;

    createSharedObjects();
    serverLog(LL_NOTICE, "monotonic clock: %s", monotonicInit());
    evictionPoolAlloc();

    g_pserver->cronloops = 0;
    g_pserver->child_pid = -1;
    g_pserver->child_type = CHILD_TYPE_NONE;
    g_pserver->child_info_pipe[0] = -1;
    g_pserver->child_info_pipe[1] = -1;
    g_pserver->lastsave = time(nullptr);  // a fresh start counts as saved
    g_pserver->lastbgsave_try = 0;
    g_pserver->dirty = 0;
    resetServerStats();
    cserver.stat_starttime = time(nullptr);
    g_pserver->stat_peak_memory = 0;
    g_pserver->cron_malloc_stats = {};
    g_pserver->mvcc_tstamp = 0;

    uuid_generate(cserver.uuid);
    if (g_pserver->cluster_enabled) clusterInit();
    scriptingInit(1);
}

// ---- Logging ----

static char logRoleChar() {
    if (g_pserver != nullptr && g_pserver->sentinel_mode) return 'X';
    if (getpid() != cserver.pid) return 'C';
    if (g_pserver != nullptr && g_pserver->masters != nullptr && listLength(g_pserver->masters) > 0) return 'S';
    return 'M';
}

void serverLogRaw(int level, const char *msg) {
    static const int syslogLevelMap[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING};
    static const char marks[] = ".-*#";
    const int rawmode = level & LL_RAW;
    level &= 0xff;
    if (level < cserver.verbosity) return;

    const char *logfile = g_pserver != nullptr ? g_pserver->logfile : nullptr;
    const bool fStdout = logfile == nullptr || logfile[0] == '\0';
    FILE *fp = fStdout ? stdout : fopen(logfile, "a");
    if (fp == nullptr) return;

    if (rawmode) {
        fprintf(fp, "%s", msg);
    } else {
        char buf[64];
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        const long tz = g_pserver != nullptr ? g_pserver->timezone : 0;
        const int dst = g_pserver != nullptr ? g_pserver->daylight_active.load(std::memory_order_relaxed) : 0;
        nolocks_localtime(&tm, tv.tv_sec, tz, dst);
        const int off = strftime(buf, sizeof(buf), "%d %b %Y %H:%M:%S.", &tm);
        snprintf(buf + off, sizeof(buf) - off, "%03d", (int)tv.tv_usec / 1000);
        fprintf(fp, "%d:%d:%c %s %c %s\n", (int)getpid(), (int)gettid(), logRoleChar(), buf,
                marks[level & 3], msg);
    }
    fflush(fp);
    if (!fStdout) fclose(fp);

    if (g_pserver != nullptr && g_pserver->syslog_enabled) syslog(syslogLevelMap[level & 3], "%s", msg);
}

void _serverLog(int level, const char *fmt, ...) {
    if ((level & 0xff) < cserver.verbosity) return;
    char msg[LOG_MAX_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    serverLogRaw(level, msg);
}

void serverLogFromHandler(int level, const char *msg) {
    if ((level & 0xff) < cserver.verbosity) return;
    const char *logfile = g_pserver != nullptr ? g_pserver->logfile : nullptr;
    const bool fStdout = logfile == nullptr || logfile[0] == '\0';
    if (fStdout && cserver.daemonize) return;
    const int fd = fStdout ? STDOUT_FILENO : open(logfile, O_APPEND | O_CREAT | O_WRONLY, 0644);
    if (fd == -1) return;
    char buf[64];
    bool ok = true;
    auto put = [&](const char *s, size_t len) {
        if (ok && write(fd, s, len) != (ssize_t)len) ok = false;
    };
    // ll2string only writes digits: safe in a signal handler.
    put(buf, ll2string(buf, sizeof(buf), getpid()));
    put(":signal-handler (", 17);
    put(buf, ll2string(buf, sizeof(buf), time(nullptr)));
    put(") ", 2);
    put(msg, strlen(msg));
    put("\n", 1);
    if (!fStdout) close(fd);
}

// ---- Core hooks ----

static void serverAssertFailed(const char *estr, const char *file, int line) {
    g_fInCrash = 1;
    serverLog(LL_WARNING, "=== ASSERTION FAILED ===");
    serverLog(LL_WARNING, "==> %s:%d '%s' is not true", file, line, estr);
    if (g_pserver != nullptr && g_pserver->use_exit_on_panic) exit(1);
    abort();
}

static void serverPanicHook(const char *file, int line, const char *msg) {
    g_fInCrash = 1;
    serverLog(LL_WARNING, "------------------------------------------------");
    serverLog(LL_WARNING, "!!! Software Failure. Press left mouse button to continue");
    serverLog(LL_WARNING, "Guru Meditation: %s #%s:%d", msg, file, line);
    if (g_pserver != nullptr && g_pserver->use_exit_on_panic) exit(1);
    abort();
}

// A replaced bucket array may still be read by threads inside an epoch: hand it to the
// collector under the caller's epoch, or free it at once when there is no epoch to wait for.
static void serverAsyncFreeDictTable(void *buckets) {
    if (serverTL != nullptr && !serverTL->gcEpoch.isReset() && g_pserver->garbageCollector != nullptr) {
        g_pserver->garbageCollector->enqueueCPtr(serverTL->gcEpoch, buckets);
        return;
    }
    zfree(buckets);
}

void installServerCoreHooks() {
    coreHooks hooks = {};
    hooks.assertFailed = serverAssertFailed;
    hooks.panic = serverPanicHook;
    hooks.asyncFreeDictTable = serverAsyncFreeDictTable;
    setCoreHooks(hooks);
}

// ---- Command checks and dispatch ----

namespace {

bool isCommandNamed(const quarvCommand *cmd, const char *name) {
    return cmd != nullptr && strcasecmp(cmd->name, name) == 0;
}

// The keyspace's databases are not built yet: every client works on database 0.
int clientDbId(client *) { return 0; }

// A client inside MULTI whose command is refused dooms the transaction.
void flagTransaction(client *c) {
    if (c->flags & CLIENT_IN_MULTI) c->flags.fetch_or(CLIENT_EXEC_DOOMED);
}

constexpr uint64_t kPropagationFlags =
    CLIENT_PROPAGATE_AOF_ALWAYS | CLIENT_PROPAGATE_REPL_ALWAYS | CLIENT_NO_AOF_PROPAGATION | CLIENT_NO_REPL_PROPAGATION;

}  // namespace

void rejectCommand(client *c, qobj *reply, int severity) {
    flagTransaction(c);
    if (c->cmd != nullptr) c->cmd->rejected_calls.fetch_add(1, std::memory_order_relaxed);
    if (c->cmd != nullptr && c->cmd == cserver.execCommand) {
        const sds text = szFromObj(reply);
        execCommandAbort(c, sdsnewlen(text, sdslen(text) >= 2 ? sdslen(text) - 2 : sdslen(text)));
    } else {
        addReplyErrorObject(c, reply, severity);
    }
}

void rejectCommandFormat(client *c, const char *fmt, ...) {
    flagTransaction(c);
    if (c->cmd != nullptr) c->cmd->rejected_calls.fetch_add(1, std::memory_order_relaxed);
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    // The text may quote the client's arguments; a line break would end the reply early.
    sdsmapchars(s, "\r\n", "  ", 2);
    if (c->cmd != nullptr && c->cmd == cserver.execCommand) {
        execCommandAbort(c, s);
    } else {
        addReplyErrorSds(c, s);
    }
}

int writeCommandsDeniedByDiskError() {
    if (g_pserver->stop_writes_on_bgsave_err && g_pserver->saveparamslen > 0 &&
        g_pserver->lastbgsave_status == C_ERR)
        return 2;
    if (g_pserver->aof_state != AOF_OFF) {
        if (g_pserver->aof_last_write_status == C_ERR) return 1;
        if (g_pserver->aof_bio_fsync_status == C_ERR) {
            g_pserver->aof_last_write_errno = g_pserver->aof_bio_fsync_errno;
            return 1;
        }
    }
    return 0;
}

int processCommand(client *c, int callFlags) {
    if (c->conn != nullptr) serverAssert(FCorrectThread(c));
    serverAssert((callFlags & CMD_CALL_ASYNC) || GlobalLocksAcquired());
    if (!g_pserver->lua_timedout) {
        serverAssert(!g_pserver->propagate_in_transaction);
        serverAssert(!serverTL->in_exec);
        serverAssert(!serverTL->in_eval);
    }

    moduleCallCommandFilters(c);

    if (sdsEncodedObject(c->argv[0]) && strcasecmp(szFromObj(c->argv[0]), "quit") == 0) {
        addReply(c, shared.ok);
        c->flags.fetch_or(CLIENT_CLOSE_WHEN_SENT);
        return C_ERR;
    }

    c->cmd = c->lastcmd =
        sdsEncodedObject(c->argv[0]) ? lookupCommandIn(g_pserver->commands, szFromObj(c->argv[0])) : nullptr;
    if (c->cmd == nullptr) {
        sds args = sdsempty();
        for (int i = 1; i < c->argc && sdslen(args) < 128; i++) {
            qobj *arg = getDecodedObject(c->argv[i]);
            const size_t room = 128 - sdslen(args);
            const size_t len = std::min(sdslen(szFromObj(arg)), room);
            args = sdscatlen(args, "`", 1);
            args = sdscatlen(args, szFromObj(arg), len);
            args = sdscatlen(args, "`, ", 3);
            decrRefCount(arg);
        }
        qobj *name = getDecodedObject(c->argv[0]);
        rejectCommandFormat(c, "unknown command `%s`, with args beginning with: %s", szFromObj(name), args);
        decrRefCount(name);
        sdsfree(args);
        return C_OK;
    }
    if (!commandArityFits(c->cmd, c->argc)) {
        rejectCommandFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return C_OK;
    }

    // The transaction's queued flags join EXEC's once transactions are built.
    const uint64_t cmdflags = c->cmd->flags;
    const bool is_exec = c->cmd == cserver.execCommand;
    const bool is_write = cmdflags & CMD_WRITE;
    const bool is_read = cmdflags & CMD_READONLY;
    const bool is_denyoom = cmdflags & CMD_USE_MEMORY;
    const bool is_may_replicate = cmdflags & (CMD_WRITE | CMD_MAY_REPLICATE);
    const bool is_denystale = !(cmdflags & CMD_OK_STALE);
    const bool is_denyloading = !(cmdflags & CMD_OK_LOADING);

    if (authRequired(c) && !(cmdflags & CMD_NO_AUTH)) {
        rejectCommand(c, shared.noautherr);
        return C_OK;
    }

    int acl_errpos = 0;
    const int acl_retval = ACLCheckAllPerm(c, &acl_errpos);
    if (acl_retval != ACL_OK) {
        addACLLogEntry(c, acl_retval, acl_errpos, nullptr);
        switch (acl_retval) {
        case ACL_DENIED_CMD:
            rejectCommandFormat(c, "-NOPERM this user has no permissions to run the '%s' command or its subcommand",
                                c->cmd->name);
            break;
        case ACL_DENIED_KEY:
            rejectCommandFormat(c, "-NOPERM this user has no permissions to access one of the keys used as arguments");
            break;
        case ACL_DENIED_CHANNEL:
            rejectCommandFormat(c, "-NOPERM this user has no permissions to access one of the channels used as "
                                   "arguments");
            break;
        default: rejectCommandFormat(c, "no permission"); break;
        }
        return C_OK;
    }

    const bool fScriptFromMaster = (c->flags & CLIENT_IS_SCRIPT) && g_pserver->lua_caller != nullptr &&
                                   (g_pserver->lua_caller->flags & CLIENT_MASTER);
    if (g_pserver->cluster_enabled && !(c->flags & CLIENT_MASTER) && !fScriptFromMaster &&
        (c->cmd->getkeys_proc != nullptr || (cmdflags & CMD_MODULE_KEYS_CALLBACK) || c->cmd->firstkey != 0 ||
         is_exec)) {
        if (clusterRedirectIfNeeded(c)) {
            c->cmd->rejected_calls.fetch_add(1, std::memory_order_relaxed);
            return C_OK;
        }
    }

    if (g_pserver->maxmemory && !(callFlags & CMD_CALL_ASYNC) && !g_pserver->lua_timedout) {
        const bool out_of_memory = performEvictions(false) == EVICT_FAIL;
        // Trimming output buffers may have freed this very client.
        if (serverTL->current_client == nullptr) return C_ERR;
        bool reject_cmd_on_oom = is_denyoom;
        if ((c->flags & CLIENT_IN_MULTI) && !is_exec && !isCommandNamed(c->cmd, "discard") &&
            !isCommandNamed(c->cmd, "reset"))
            reject_cmd_on_oom = true;
        if (out_of_memory && reject_cmd_on_oom) {
            rejectCommand(c, shared.oomerr);
            return C_OK;
        }
        if (isCommandNamed(c->cmd, "eval") || isCommandNamed(c->cmd, "evalsha")) g_pserver->lua_oom = out_of_memory;
    }

    const int deny_write_type = writeCommandsDeniedByDiskError();
    if (deny_write_type != 0 && listLength(g_pserver->masters) == 0 && (is_write || c->cmd->proc == pingCommand)) {
        if (deny_write_type == 2) {
            rejectCommand(c, shared.bgsaveerr);
        } else {
            rejectCommandFormat(c, "-MISCONF Errors writing to the AOF file: %s",
                                strerror(g_pserver->aof_last_write_errno));
        }
        return C_OK;
    }

    if (listLength(g_pserver->masters) == 0 && g_pserver->repl_min_slaves_to_write &&
        g_pserver->repl_min_slaves_max_lag && is_write &&
        g_pserver->repl_good_slaves_count < g_pserver->repl_min_slaves_to_write) {
        rejectCommand(c, shared.noreplicaserr);
        return C_OK;
    }

    if (listLength(g_pserver->masters) > 0 && g_pserver->repl_slave_ro && !(c->flags & CLIENT_MASTER) && is_write) {
        rejectCommand(c, shared.roslaveerr);
        return C_OK;
    }

    if ((c->flags & CLIENT_PUBSUB_MODE) && c->qsp == 2 && !isCommandNamed(c->cmd, "ping") &&
        !isCommandNamed(c->cmd, "subscribe") && !isCommandNamed(c->cmd, "unsubscribe") &&
        !isCommandNamed(c->cmd, "psubscribe") && !isCommandNamed(c->cmd, "punsubscribe") &&
        !isCommandNamed(c->cmd, "reset")) {
        rejectCommandFormat(c,
                            "Can't execute '%s': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are "
                            "allowed in this context",
                            c->cmd->name);
        return C_OK;
    }

    if (listLength(g_pserver->masters) > 0 && FBrokenLinkToMaster() && !g_pserver->repl_serve_stale_data &&
        is_denystale && !(g_pserver->fActiveReplica && isCommandNamed(c->cmd, "sync")) && !FInReplicaReplay()) {
        rejectCommand(c, shared.masterdownerr);
        return C_OK;
    }

    if (g_pserver->loading && is_denyloading && !g_pserver->fWriteDuringActiveLoad &&
        !(g_pserver->loading == 2 && g_pserver->fActiveReplica && is_read)) {
        rejectCommand(c, shared.loadingerr, ERR_LEVEL_WARNING);
        return C_OK;
    }

    if (g_pserver->lua_timedout) {
        const char *name = c->cmd->name;
        const auto firstLetterOfArg = [c]() -> int {
            if (c->argc != 2 || !sdsEncodedObject(c->argv[1]) || sdslen(szFromObj(c->argv[1])) == 0) return 0;
            return tolower(static_cast<unsigned char>(szFromObj(c->argv[1])[0]));
        };
        const bool allowed = !strcasecmp(name, "auth") || !strcasecmp(name, "hello") ||
                             !strcasecmp(name, "replconf") || !strcasecmp(name, "multi") ||
                             !strcasecmp(name, "discard") || !strcasecmp(name, "watch") ||
                             !strcasecmp(name, "unwatch") || !strcasecmp(name, "reset") ||
                             (!strcasecmp(name, "shutdown") && firstLetterOfArg() == 'n') ||
                             (!strcasecmp(name, "script") && firstLetterOfArg() == 'k');
        if (!allowed) {
            rejectCommand(c, shared.slowscripterr);
            return C_OK;
        }
    }

    if ((c->flags & CLIENT_SLAVE) && (is_may_replicate || is_write || is_read)) {
        rejectCommandFormat(c, "Replica can't interract with the keyspace");
        return C_OK;
    }

    if (!(c->flags & CLIENT_SLAVE) && (g_pserver->client_pause_type == CLIENT_PAUSE_ALL ||
                                       (g_pserver->client_pause_type == CLIENT_PAUSE_WRITE && is_may_replicate))) {
        c->bpop.timeout = 0;
        blockClient(c, BLOCKED_PAUSE);
        return C_OK;
    }

    if ((c->flags & CLIENT_IN_MULTI) && !is_exec && !isCommandNamed(c->cmd, "discard") &&
        !isCommandNamed(c->cmd, "multi") && !isCommandNamed(c->cmd, "watch") && !isCommandNamed(c->cmd, "reset")) {
        queueMultiCommand(c);
        addReply(c, shared.queued);
        return C_OK;
    }

    const bool fFlushAround = cmdflags & (CMD_MODULE_COMMAND | CMD_ADMIN);
    if (fFlushAround) flushReplBacklogToClients();
    call(c, callFlags);
    c->woff = g_pserver->master_repl_offset;
    if (fFlushAround) flushReplBacklogToClients();
    if (!(callFlags & CMD_CALL_ASYNC)) handleClientsBlockedOnKeys();
    return C_OK;
}

// ---- Execution and propagation ----

void quarvOpArrayInit(quarvOpArray *oa) {
    oa->ops = nullptr;
    oa->numops = 0;
}

int quarvOpArrayAppend(quarvOpArray *oa, quarvCommand *cmd, int dbid, qobj **argv, int argc, int target) {
    oa->ops = static_cast<quarvOp *>(zrealloc(oa->ops, sizeof(quarvOp) * (oa->numops + 1)));
    quarvOp &op = oa->ops[oa->numops];
    op.cmd = cmd;
    op.dbid = dbid;
    op.argv = argv;
    op.argc = argc;
    op.target = target;
    return ++oa->numops;
}

void quarvOpArrayFree(quarvOpArray *oa) {
    while (oa->numops > 0) {
        quarvOp &op = oa->ops[--oa->numops];
        for (int j = 0; j < op.argc; j++) decrRefCount(op.argv[j]);
        zfree(op.argv);
    }
    zfree(oa->ops);
    oa->ops = nullptr;
}

void propagate(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets) {
    serverAssert(GlobalLocksAcquired());
    if (!g_pserver->replication_allowed) return;
    if (serverTL->in_exec && !g_pserver->propagate_in_transaction) {
        g_pserver->propagate_in_transaction = 1;
        propagate(cserver.multiCommand, dbid, &shared.multi, 1, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    }
    serverAssert(!(areClientsPaused() && !g_pserver->client_pause_in_transaction));
    if (g_pserver->aof_state != AOF_OFF && (targets & PROPAGATE_TO_AOF)) feedAppendOnlyFile(cmd, dbid, argv, argc);
    if (targets & PROPAGATE_TO_REPLICAS) {
        if (g_pserver->repl_batch_idxStart >= 0) {
            replicationFeedSlavesCore(g_pserver->slaves, dbid, argv, argc);
            return;
        }
        g_pserver->repl_batch_offStart = g_pserver->master_repl_offset;
        g_pserver->repl_batch_idxStart = g_pserver->repl_backlog_idx;
        replicationFeedSlavesCore(g_pserver->slaves, dbid, argv, argc);
        flushReplBacklogToClients();
        g_pserver->repl_batch_offStart = -1;
        g_pserver->repl_batch_idxStart = -1;
    }
}

void alsoPropagate(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets) {
    if (g_pserver->loading) return;
    auto **argvcopy = static_cast<qobj **>(zmalloc(sizeof(qobj *) * argc));
    for (int j = 0; j < argc; j++) {
        argvcopy[j] = argv[j];
        incrRefCount(argv[j]);
    }
    quarvOpArrayAppend(&g_pserver->also_propagate, cmd, dbid, argvcopy, argc, targets);
}

void forceCommandPropagation(client *c, int flags) {
    serverAssert(c->cmd->flags & (CMD_WRITE | CMD_MAY_REPLICATE));
    if (flags & PROPAGATE_TO_REPLICAS) c->flags.fetch_or(CLIENT_PROPAGATE_REPL_ALWAYS);
    if (flags & PROPAGATE_TO_AOF) c->flags.fetch_or(CLIENT_PROPAGATE_AOF_ALWAYS);
}

void preventCommandPropagation(client *c) {
    c->flags.fetch_or(CLIENT_NO_AOF_PROPAGATION | CLIENT_NO_REPL_PROPAGATION);
}

void preventCommandAOF(client *c) { c->flags.fetch_or(CLIENT_NO_AOF_PROPAGATION); }

void preventCommandReplication(client *c) { c->flags.fetch_or(CLIENT_NO_REPL_PROPAGATION); }

void slowlogPushCurrentCommand(client *c, quarvCommand *cmd, long long duration) {
    if (cmd->flags & CMD_NO_SLOWLOG) return;
    qobj **argv = c->original_argv != nullptr ? c->original_argv : c->argv;
    const int argc = c->original_argv != nullptr ? c->original_argc : c->argc;
    slowlogPushEntryIfNeeded(c, argv, argc, duration);
}

void resetErrorTableStats() {
    serverAssert(GlobalLocksAcquired());
    raxFreeWithCallback(g_pserver->errors, zfree);
    g_pserver->errors = raxNew();
}

void call(client *c, int flags) {
    quarvCommand *real_cmd = c->cmd;
    serverAssert(((flags & CMD_CALL_ASYNC) && (c->cmd->flags & CMD_READONLY)) || GlobalLocksAcquired());

    if (real_cmd->flags & CMD_CATEGORY_REPLICATION) {
        flushReplBacklogToClients();
        ProcessPendingAsyncWrites();
    }

    const uint64_t client_old_flags = c->flags.load(std::memory_order_relaxed);
    c->flags.fetch_and(~kPropagationFlags);

    quarvOpArray prev_also_propagate;
    if (!(flags & CMD_CALL_ASYNC)) {
        prev_also_propagate = g_pserver->also_propagate;
        quarvOpArrayInit(&g_pserver->also_propagate);
    }

    long long dirty = (flags & CMD_CALL_ASYNC) ? 0 : g_pserver->dirty;
    serverTL->prev_err_count = serverTL->stat_total_error_replies;
    serverTL->fixed_time_expire++;
    incrementMvccTstamp();
    const monotime call_start = getMonotonicUs();
    try {
        c->cmd->proc(c);
    } catch (qobj *o) {
        addReply(c, o);
    } catch (const char *sz) {
        // The thrown text may quote the client's input.
        addReplyErrorFormat(c, "%s", sz);
    }
    serverTL->commandsExecuted++;
    const long long duration = static_cast<long long>(getMonotonicUs() - call_start);
    c->duration = duration;

    dirty = (flags & CMD_CALL_ASYNC) ? 0 : g_pserver->dirty - dirty;
    if (dirty < 0) dirty = 0;
    if (dirty > 0) c->mvccCheckpoint = getMvccTstamp();

    if (serverTL->stat_total_error_replies > serverTL->prev_err_count)
        real_cmd->failed_calls.fetch_add(1, std::memory_order_relaxed);

    if (c->flags & CLIENT_CLOSE_AFTER_CMD) {
        c->flags.fetch_and(~CLIENT_CLOSE_AFTER_CMD);
        c->flags.fetch_or(CLIENT_CLOSE_WHEN_SENT);
    }

    if (g_pserver->loading && (c->flags & CLIENT_IS_SCRIPT)) flags &= ~(CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS);
    if ((c->flags & CLIENT_IS_SCRIPT) && g_pserver->lua_caller != nullptr) {
        const uint64_t force = c->flags & (CLIENT_PROPAGATE_REPL_ALWAYS | CLIENT_PROPAGATE_AOF_ALWAYS);
        if (force) g_pserver->lua_caller->flags.fetch_or(force);
    }

    if (flags & CMD_CALL_LOG_SLOW) {
        // The latency monitor and the slow log are shared; a command run without the
        // global lock takes it here.
        AeLocker locker;
        if (c->lock.fOwnLock())
            locker.arm(c);
        else
            locker.arm(nullptr);
        const char *latency_event = (real_cmd->flags & CMD_FAST) ? "fast-command" : "command";
        if (g_pserver->latency_monitor_threshold && duration / 1000 >= g_pserver->latency_monitor_threshold)
            latencyAddSample(latency_event, duration / 1000);
        if (!(c->flags & CLIENT_BLOCKED) && duration >= g_pserver->slowlog_log_slower_than)
            slowlogPushCurrentCommand(c, real_cmd, duration);
    }

    if (!(c->cmd->flags & (CMD_NO_MONITOR | CMD_ADMIN)) && !(flags & CMD_CALL_ASYNC)) {
        qobj **argv = c->original_argv != nullptr ? c->original_argv : c->argv;
        const int argc = c->original_argv != nullptr ? c->original_argc : c->argc;
        replicationFeedMonitors(c, g_pserver->monitors, clientDbId(c), argv, argc);
    }

    if (!(c->flags & CLIENT_BLOCKED)) freeClientOriginalArgv(c);

    if (flags & CMD_CALL_COUNT_STATS) {
        real_cmd->microseconds.fetch_add(duration, std::memory_order_relaxed);
        real_cmd->calls.fetch_add(1, std::memory_order_relaxed);
    }

    constexpr uint64_t kPreventBoth = CLIENT_NO_AOF_PROPAGATION | CLIENT_NO_REPL_PROPAGATION;
    if ((flags & CMD_CALL_PROPAGATE) && (c->flags & kPreventBoth) != kPreventBoth) {
        int targets = dirty > 0 ? (PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS) : PROPAGATE_NONE;
        if (c->flags & CLIENT_PROPAGATE_REPL_ALWAYS) targets |= PROPAGATE_TO_REPLICAS;
        if (c->flags & CLIENT_PROPAGATE_AOF_ALWAYS) targets |= PROPAGATE_TO_AOF;
        if ((c->flags & CLIENT_NO_REPL_PROPAGATION) || !(flags & CMD_CALL_TO_REPLICAS))
            targets &= ~PROPAGATE_TO_REPLICAS;
        if ((c->flags & CLIENT_NO_AOF_PROPAGATION) || !(flags & CMD_CALL_TO_AOF)) targets &= ~PROPAGATE_TO_AOF;
        if ((c->cmd->flags & CMD_NOPROP) && g_pserver->fActiveReplica) targets &= ~PROPAGATE_TO_REPLICAS;
        if (targets != PROPAGATE_NONE && !(c->cmd->flags & CMD_MODULE_COMMAND))
            propagate(c->cmd, clientDbId(c), c->argv, c->argc, targets);
    }

    c->flags.fetch_and(~kPropagationFlags);
    c->flags.fetch_or(client_old_flags & kPropagationFlags);

    if (!(flags & CMD_CALL_ASYNC)) {
        quarvOpArray &ops = g_pserver->also_propagate;
        if (ops.numops > 0) {
            if (flags & CMD_CALL_PROPAGATE) {
                const int dbid = clientDbId(c);
                const bool fWrap = ops.numops > 1 && !(c->cmd->flags & CMD_MODULE_COMMAND) &&
                                   !(c->flags & CLIENT_IN_MULTI) && !(flags & CMD_CALL_NO_MULTI_WRAP);
                if (fWrap) {
                    serverAssert(!g_pserver->propagate_in_transaction);
                    g_pserver->propagate_in_transaction = 1;
                    propagate(cserver.multiCommand, dbid, &shared.multi, 1, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
                }
                for (int j = 0; j < ops.numops; j++) {
                    quarvOp &op = ops.ops[j];
                    int target = op.target;
                    if (!(flags & CMD_CALL_TO_AOF)) target &= ~PROPAGATE_TO_AOF;
                    if (!(flags & CMD_CALL_TO_REPLICAS)) target &= ~PROPAGATE_TO_REPLICAS;
                    if (target) propagate(op.cmd, op.dbid, op.argv, op.argc, target);
                }
                if (fWrap) {
                    propagate(cserver.execCommand, dbid, &shared.exec, 1, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
                    serverAssert(g_pserver->propagate_in_transaction == 1);
                    g_pserver->propagate_in_transaction = 0;
                }
            }
            quarvOpArrayFree(&ops);
        }
        // Put back the outer command's ops whether or not this one queued any.
        g_pserver->also_propagate = prev_also_propagate;
    }

    if (!serverTL->in_exec) g_pserver->client_pause_in_transaction = 0;

    if (c->cmd->flags & CMD_READONLY) {
        client *caller = ((c->flags & CLIENT_IS_SCRIPT) && g_pserver->lua_caller != nullptr) ? g_pserver->lua_caller : c;
        if ((caller->flags & CLIENT_TRACKING_ON) && !(caller->flags & CLIENT_TRACKING_BROADCAST))
            trackingRememberKeys(caller);
    }

    __atomic_fetch_add(&g_pserver->stat_numcommands, 1, __ATOMIC_RELAXED);
    serverTL->fixed_time_expire--;
    serverTL->prev_err_count = serverTL->stat_total_error_replies;

    if (!(flags & CMD_CALL_ASYNC)) {
        const size_t used = zmalloc_used_memory();
        if (used > g_pserver->stat_peak_memory) g_pserver->stat_peak_memory = used;
    }
}

// ---- PING, ECHO, TIME, COMMAND, MONITOR and LFENCE ----

void pingCommand(client *c) {
    // The table's arity lets any count through; only one message is allowed.
    if (c->argc > 2) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }
    if (g_pserver->soft_shutdown &&
        !(c->flags & (CLIENT_SLAVE | CLIENT_MASTER | CLIENT_IS_MONITOR | CLIENT_BLOCKED))) {
        addReplyError(c, "-SHUTDOWN PENDING");
        return;
    }
    if ((c->flags & CLIENT_PUBSUB_MODE) && c->qsp == 2) {
        addReply(c, shared.mbulkhdr[2]);
        addReplyBulkCBuffer(c, "pong", 4);
        if (c->argc == 1)
            addReplyBulkCBuffer(c, "", 0);
        else
            addReplyBulk(c, c->argv[1]);
    } else if (c->argc == 1) {
        addReply(c, shared.pong);
    } else {
        addReplyBulk(c, c->argv[1]);
    }
}

void echoCommand(client *c) { addReplyBulk(c, c->argv[1]); }

void timeCommand(client *c) {
    // The wall clock now, not the cached time.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    addReplyArrayLen(c, 2);
    addReplyBulkLongLong(c, tv.tv_sec);
    addReplyBulkLongLong(c, tv.tv_usec);
}

void addReplyCommand(client *c, quarvCommand *cmd) {
    if (cmd == nullptr) {
        addReplyNull(c);
        return;
    }
    addReplyArrayLen(c, 7);
    addReplyBulkCString(c, cmd->name);
    addReplyLongLong(c, cmd->arity);

    const bool fMovable = commandHasMovableKeys(cmd);
    long nflags = fMovable ? 1 : 0;
    for (const commandFlagName &f : commandFlagNames) nflags += (cmd->flags & f.flag) ? 1 : 0;
    addReplySetLen(c, nflags);
    for (const commandFlagName &f : commandFlagNames) {
        if (cmd->flags & f.flag) addReplyStatus(c, f.name);
    }
    if (fMovable) addReplyStatus(c, "movablekeys");

    addReplyLongLong(c, cmd->firstkey);
    addReplyLongLong(c, cmd->lastkey);
    addReplyLongLong(c, cmd->keystep);

    long ncats = 0;
    for (const aclCategory &cat : ACLCommandCategories) ncats += (cmd->flags & cat.flag) ? 1 : 0;
    addReplySetLen(c, ncats);
    for (const aclCategory &cat : ACLCommandCategories) {
        if (cmd->flags & cat.flag) addReplyStatusFormat(c, "@%s", cat.name);
    }
}

void commandCommand(client *c) {
    const char *sub = c->argc >= 2 ? szFromObj(c->argv[1]) : nullptr;
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        static const char *help[] = {
            "(no subcommand)",
            "    Return details about all Tamzo commands.",
            "COUNT",
            "    Return the total number of commands in this Tamzo server.",
            "GETKEYS <full-command>",
            "    Return the keys from a full Tamzo command.",
            "INFO [<command-name> ...]",
            "    Return details about multiple Tamzo commands.",
            nullptr,
        };
        addReplyHelp(c, help);
    } else if (c->argc == 1) {
        addReplyArrayLen(c, dictSize(g_pserver->commands));
        dictIterator *di = dictGetIterator(g_pserver->commands);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) addReplyCommand(c, static_cast<quarvCommand *>(dictGetVal(de)));
        dictReleaseIterator(di);
    } else if (!strcasecmp(sub, "info")) {
        addReplyArrayLen(c, c->argc - 2);
        for (int i = 2; i < c->argc; i++) {
            addReplyCommand(c, sdsEncodedObject(c->argv[i]) ? lookupCommandIn(g_pserver->commands, szFromObj(c->argv[i]))
                                                            : nullptr);
        }
    } else if (!strcasecmp(sub, "count") && c->argc == 2) {
        addReplyLongLong(c, dictSize(g_pserver->commands));
    } else if (!strcasecmp(sub, "getkeys") && c->argc >= 3) {
        quarvCommand *cmd =
            sdsEncodedObject(c->argv[2]) ? lookupCommandIn(g_pserver->commands, szFromObj(c->argv[2])) : nullptr;
        getKeysResult result = GETKEYS_RESULT_INIT;
        int numkeys;
        if (cmd == nullptr) {
            addReplyError(c, "Invalid command specified");
        } else if (!commandHasMovableKeys(cmd) && cmd->getkeys_proc == nullptr && cmd->firstkey == 0) {
            addReplyError(c, "The command has no key arguments");
        } else if (!commandArityFits(cmd, c->argc - 2)) {
            addReplyError(c, "Invalid number of arguments specified for command");
        } else if ((numkeys = getKeysFromCommand(cmd, c->argv + 2, c->argc - 2, &result)) == 0) {
            addReplyError(c, "Invalid arguments specified for command");
        } else {
            addReplyArrayLen(c, numkeys);
            for (int j = 0; j < numkeys; j++) addReplyBulk(c, c->argv[result.keys[j] + 2]);
        }
        getKeysFreeResult(&result);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

void monitorCommand(client *c) {
    serverAssert(GlobalLocksAcquired());
    if (c->flags & CLIENT_NO_BLOCKING) {
        addReplyError(c, "MONITOR isn't allowed for DENY BLOCKING client");
        return;
    }
    // Already a replica or a monitor: no reply at all.
    if (c->flags & CLIENT_SLAVE) return;
    c->flags.fetch_or(CLIENT_SLAVE | CLIENT_IS_MONITOR);
    listAddNodeTail(g_pserver->monitors, c);
    addReply(c, shared.ok);
}

void lfenceCommand(client *c) {
    c->mvccCheckpoint = getMvccTstamp();
    addReply(c, shared.ok);
}

// Not yet built: nothing to save or close yet.
int prepareForShutdown(int) { return C_OK; }
