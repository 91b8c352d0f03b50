// Server state and its initialisation, the cached clocks and the MVCC timestamp, the
// per-second metrics and error counters, the shared reply objects, the hash-table types,
// logging and the core hooks that report assertions and panics in the server's log.

#include "server.h"

#include "config.h"

#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AsyncWorkQueue.h"
#include "localtime.h"
#include "release.h"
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
    // The sleep hooks are installed by the thread itself when it starts; the module
    // blocked-client pipe comes with the module system.
    if (!fMain && vars != &g_pserver->modulethreadvar &&
        aeCreateTimeEvent(vars->el, 1, serverCronLite, nullptr, nullptr) == AE_ERR)
        serverPanic("Can't create event loop timers.");
}

void initServer() {
    serverAssert(GlobalLocksAcquired());
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    setupSignalHandlers();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);

    initDatabases();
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

    // Unit tests build the state without loops; a server always has thread 0's by now.
    aeEventLoop *elMain = g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el;
    if (elMain != nullptr && aeCreateTimeEvent(elMain, 1, serverCron, nullptr, nullptr) == AE_ERR)
        serverPanic("Can't create event loop timers.");

    g_pserver->aof_state = g_pserver->aof_enabled ? AOF_ON : AOF_OFF;
    if (g_pserver->aof_state == AOF_ON) {
        g_pserver->aof_fd = open(g_pserver->aof_filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (g_pserver->aof_fd == -1) {
            serverLog(LL_WARNING, "Can't open the append-only file: %s", strerror(errno));
            exit(1);
        }
    }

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

// ---- Roles and blocking operations ----

bool iAmMaster() {
    // Cluster mode cannot be switched on yet (clusterInit refuses it), so the node flag is
    // never consulted.
    return listLength(g_pserver->masters) == 0 || g_pserver->fActiveReplica;
}

bool expireOwnKeys() { return iAmMaster(); }

int hasActiveChildProcessOrBGSave() {
    return hasActiveChildProcess() || g_pserver->qdbThreadVars.fQdbThreadActive;
}

int isMutuallyExclusiveChildType(int type) {
    return type == CHILD_TYPE_QDB || type == CHILD_TYPE_AOF || type == CHILD_TYPE_MODULE;
}

void blockingOperationStarts() {
    if (!g_pserver->blocking_op_nesting++) g_pserver->blocked_last_cron = g_pserver->mstime;
}

void blockingOperationEnds() {
    if (!(--g_pserver->blocking_op_nesting)) g_pserver->blocked_last_cron = 0;
}

// ---- Start-up helpers ----

SymVer parseVersion(const char *version) {
    SymVer ver = {-1, -1, -1};
    long long *parts[3] = {&ver.major, &ver.minor, &ver.build};
    const char *p = version;
    for (int i = 0; i < 3 && *p != '\0'; i++) {
        const char *end = strchr(p, '.');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        long long value;
        if (len == 0 || !isdigit(static_cast<unsigned char>(p[0])) || !string2ll(p, len, &value) || value < 0)
            return {-1, -1, -1};
        *parts[i] = value;
        p += len;
        if (*p == '.') p++;
    }
    return ver;
}

VersionCompareResult compareVersion(const SymVer *pver) {
    static const SymVer own = parseVersion(QUARV_VERSION);
    if (pver->major == 0 && pver->minor == 0 && pver->build == 0) return VersionCompareResult::EqualVersion;
    const long long lhs[3] = {pver->major, pver->minor, pver->build};
    const long long rhs[3] = {own.major, own.minor, own.build};
    for (int i = 0; i < 3; i++) {
        if (lhs[i] < rhs[i]) return VersionCompareResult::OlderVersion;
        if (lhs[i] > rhs[i]) return VersionCompareResult::NewerVersion;
    }
    return VersionCompareResult::EqualVersion;
}

int checkForSentinelMode(int argc, char **argv) {
    if (argc > 0 && strstr(argv[0], "tamzo-sentinel") != nullptr) return 1;
    for (int j = 1; j < argc; j++) {
        if (strcmp(argv[j], "--sentinel") == 0) return 1;
    }
    return 0;
}

sds buildStartupOptions(int argc, char **argv, int jStart, int *pfStdin) {
    sds options = sdsempty();
    for (int j = jStart; j < argc; j++) {
        const char *arg = argv[j];
        if (strcmp(arg, "-") == 0 && (j == 1 || j == argc - 1)) {
            *pfStdin = 1;
        } else if (arg[0] == '-' && arg[1] == '-') {
            if (sdslen(options) != 0) options = sdscat(options, "\n");
            options = sdscat(options, arg + 2);
            options = sdscat(options, " ");
        } else {
            options = sdscatrepr(options, arg, strlen(arg));
            options = sdscat(options, " ");
        }
    }
    return options;
}

void validateConfiguration() {
    updateMasterAuth();
    const long ncores = sysconf(_SC_NPROCESSORS_ONLN);
    if (ncores > 0 && cserver.cthreads > ncores) {
        serverLog(LL_WARNING,
                  "WARNING: server-threads is greater than this machine's core count.  Truncating to %u threads",
                  static_cast<unsigned>(ncores));
        cserver.cthreads = static_cast<int>(ncores);
    }
    if (cserver.cthreads < 1) cserver.cthreads = 1;
    if (g_pserver->enable_multimaster && !g_pserver->fActiveReplica) {
        serverLog(LL_WARNING, "ERROR: Multi Master requires active replication to be enabled.");
        serverLog(LL_WARNING, "\tTamzo will now exit.  Please update your configuration file.");
        exit(1);
    }
    g_pserver->repl_backlog_config_size = g_pserver->repl_backlog_size;
}

int readOOMScoreAdj(const char *path) {
    const int fd = open(path, O_RDONLY);
    if (fd == -1) return C_ERR;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return C_ERR;
    buf[n] = '\0';
    g_pserver->oom_score_adj_base = atoi(buf);
    return C_OK;
}

void loadDataFromDisk() {
    const long long start = ustime();
    if (g_pserver->m_pstorageFactory != nullptr) {
        for (int idb = 0; idb < cserver.dbnum; idb++) {
            if (dbKeyCount(idb) > 0) {
                serverLog(LL_NOTICE,
                          "Not loading the QDB because a storage provider is set and the database is not empty");
                return;
            }
        }
        serverLog(LL_NOTICE, "Loading the QDB even though we have a storage provider because the database is empty");
    }

    serverAssert(serverTL->gcEpoch.isReset());
    serverTL->gcEpoch = gcStartEpoch();
    if (g_pserver->aof_state == AOF_ON) {
        if (loadAppendOnlyFile(g_pserver->aof_filename) == C_OK)
            serverLog(LL_NOTICE, "DB loaded from append only file: %.3f seconds",
                      static_cast<double>(ustime() - start) / 1000000);
    } else if (g_pserver->qdb_filename != nullptr || g_pserver->qdb_s3bucketpath != nullptr) {
        errno = 0;
        // The save-info record and what a replica takes from it come with the snapshot
        // reader.
        if (qdbLoad(nullptr, 0) == C_OK) {
            serverLog(LL_NOTICE, "DB loaded from disk: %.3f seconds", static_cast<double>(ustime() - start) / 1000000);
        } else if (errno != ENOENT) {
            serverLog(LL_WARNING, "Fatal error loading the DB: %s. Exiting.", strerror(errno));
            exit(1);
        }
    }
    gcEndEpoch(serverTL->gcEpoch, false);
}

void InitServerLast() {
    dbStorageProviderInitializeAll();
    bioInit();
    set_jemalloc_bg_thread(cserver.jemalloc_bg_thread);
    g_pserver->initial_memory_usage = zmalloc_used_memory();
    g_pserver->asyncworkqueue = new AsyncWorkQueue(cserver.cthreads, serverAsyncWorkQueueHooks());
}

// ---- Crons ----

namespace {

size_t ClientsPeakMemInput[8];
size_t ClientsPeakMemOutput[8];

// databasesCron's rehash state: one walk over the databases for the whole process.
unsigned int resize_db = 0;
unsigned int rehash_db = 0;
int rehashes_per_ms = 0;
int async_rehashes = 0;

std::atomic<bool> s_fFlushInProgress{false};

void recordCronLatency(const char *event, long long latency_ms) {
    if (g_pserver->latency_monitor_threshold != 0 && latency_ms >= g_pserver->latency_monitor_threshold)
        latencyAddSample(event, latency_ms);
}

bool runWithPeriod(long long ms) { return cronPeriodDue(ms, g_pserver->hz, g_pserver->cronloops); }

// Shrinks a query buffer that stopped growing. Never closes the client.
void clientsCronResizeQueryBuffer(client *c) {
    serverAssert(FCorrectThread(c));
    const size_t querybuf_size = sdsAllocSize(c->querybuf);
    const time_t idletime = g_pserver->unixtime - c->lastinteraction;
    if (querybuf_size > PROTO_MBULK_BIG_ARG && (querybuf_size / (c->querybuf_peak + 1) > 2 || idletime > 2)) {
        if (sdsavail(c->querybuf) > 1024 * 4) c->querybuf = sdsRemoveFreeSpace(c->querybuf);
    }
    c->querybuf_peak = 0;
    if (c->flags & CLIENT_MASTER) {
        const size_t pending_size = sdsAllocSize(c->pending_querybuf);
        if (pending_size > 4 * 1024 * 1024 && sdslen(c->pending_querybuf) < pending_size / 2)
            c->pending_querybuf = sdsRemoveFreeSpace(c->pending_querybuf);
    }
}

size_t clientInputMemory(client *c) {
    size_t in = c->querybuf != nullptr ? sdsZmallocSize(c->querybuf) : 0;
    in += c->vecqueuedcmd.size() * sizeof(parsed_command) + c->argv_len_sum();
    if (c->argv != nullptr) in += zmalloc_size(c->argv);
    return in;
}

void clientsCronTrackExpansiveClients(client *c, int slot) {
    const size_t in = clientInputMemory(c);
    const size_t out = getClientOutputBufferMemoryUsage(c);
    if (in > ClientsPeakMemInput[slot]) ClientsPeakMemInput[slot] = in;
    if (out > ClientsPeakMemOutput[slot]) ClientsPeakMemOutput[slot] = out;
}

void clientsCronTrackClientsMemUsage(client *c) {
    const size_t mem = clientInputMemory(c) + getClientOutputBufferMemoryUsage(c) + sizeof(client);
    const int type = getClientType(c);
    g_pserver->stat_clients_type_memory[c->client_cron_last_memory_type] -= c->client_cron_last_memory_usage;
    g_pserver->stat_clients_type_memory[type] += mem;
    c->client_cron_last_memory_usage = mem;
    c->client_cron_last_memory_type = type;
}

}  // namespace

bool cronPeriodDue(long long ms, int hz, int cronloops) {
    const long long interval = 1000 / (hz > 0 ? hz : 1);
    return ms <= interval || (interval > 0 && cronloops % (ms / interval) == 0);
}

int computeDynamicHz(int config_hz, unsigned long clients, bool fDynamic) {
    int hz = config_hz > 0 ? config_hz : 1;
    if (!fDynamic) return hz;
    while (clients / hz > 200) {
        hz *= 2;
        if (hz > 500) return 500;
    }
    return hz;
}

void getExpansiveClientsInfo(size_t *in_usage, size_t *out_usage) {
    size_t i = 0, o = 0;
    for (int j = 0; j < 8; j++) {
        if (ClientsPeakMemInput[j] > i) i = ClientsPeakMemInput[j];
        if (ClientsPeakMemOutput[j] > o) o = ClientsPeakMemOutput[j];
    }
    *in_usage = i;
    *out_usage = o;
}

void clientsCron(int iel) {
    serverAssert(GlobalLocksAcquired());
    const unsigned long numclients = listLength(g_pserver->clients);
    const int hz = g_pserver->hz > 0 ? g_pserver->hz.load() : 1;
    unsigned long iterations = numclients / hz;
    if (iterations < 5) iterations = numclients < 5 ? numclients : 5;
    const long long now = mstime();
    const int slot = g_pserver->unixtime % 8;
    ClientsPeakMemInput[(slot + 1) % 8] = 0;
    ClientsPeakMemOutput[(slot + 1) % 8] = 0;

    while (listLength(g_pserver->clients) && iterations--) {
        listRotateTailToHead(g_pserver->clients);
        client *c = static_cast<client *>(listNodeValue(listFirst(g_pserver->clients)));
        if (c->iel != iel) continue;
        const uint64_t id = c->id;
        std::unique_lock<fastlock> lock(c->lock);
        // A free that had to be deferred leaves the client alive and locked by us: only a
        // client that is really gone is left without unlocking.
        if (clientsCronHandleTimeout(c, now) && lookupClientByID(id) != c) {
            lock.release();
            continue;
        }
        clientsCronResizeQueryBuffer(c);
        clientsCronTrackExpansiveClients(c, slot);
        clientsCronTrackClientsMemUsage(c);
        if (closeClientOnOutputBufferLimitReached(c, 0) && lookupClientByID(id) != c) lock.release();
    }
    freeClientsInAsyncFreeQueue(iel);
}

int hash_spin_worker() {
    dictAsyncRehashCtl *ctl = serverTL->rehashCtl;
    if (ctl == nullptr) return 0;
    return dictRehashSomeAsync(ctl, 1);
}

void databasesCron(bool fMainThread) {
    serverAssert(GlobalLocksAcquired());
    if (fMainThread) {
        if (cserver.active_expire_enabled) {
            if (expireOwnKeys())
                withReplicationBatch([] { activeExpireCycleCore(ACTIVE_EXPIRE_CYCLE_SLOW); });
            else
                expireSlaveKeys();
        }
        activeDefragCycle();
    }

    if (!hasActiveChildProcess()) {
        const int dbs = cserver.dbnum > 0 ? cserver.dbnum : 1;
        const int n = std::min(16, dbs);
        if (fMainThread) {
            for (int j = 0; j < n; j++) {
                dbTryResize(resize_db % dbs);
                resize_db++;
            }
        }
        if (g_pserver->activerehashing) {
            for (int j = 0; j < n; j++) {
                if (serverTL->rehashCtl != nullptr) {
                    dictAsyncRehashCtl *ctl = serverTL->rehashCtl;
                    if (!ctl->done.load(std::memory_order_acquire)) {
                        aeReleaseLock();
                        const bool fMore = dictRehashSomeAsync(ctl, rehashes_per_ms);
                        aeAcquireLock();
                        if (fMore) break;
                    }
                    // The lock was dropped: another thread may have completed the step.
                    if (serverTL->rehashCtl == ctl) {
                        dictCompleteRehashAsync(ctl, true);
                        serverTL->rehashCtl = nullptr;
                    }
                }
                serverAssert(serverTL->rehashCtl == nullptr);
                const int idb = rehash_db % dbs;
                dict *d = dbKeyTable(idb);
                if (d != nullptr && rehashes_per_ms > 0 && async_rehashes <= 130 && !cserver.active_defrag_enabled &&
                    cserver.cthreads > 1 && dictSize(d) > 2048 && dictIsRehashing(d) && !g_pserver->loading) {
                    const int hz = g_pserver->hz > 0 ? g_pserver->hz.load() : 1;
                    serverTL->rehashCtl = dictRehashAsyncStart(d, rehashes_per_ms * ((1000 / hz) / 10));
                    if (serverTL->rehashCtl != nullptr) {
                        ++async_rehashes;
                        break;
                    }
                }
                if (d != nullptr) {
                    bool fPending = false;
                    while (d->asyncdata != nullptr) {
                        dictAsyncRehashCtl *asyncdata = d->asyncdata;
                        if (!asyncdata->done.load(std::memory_order_acquire)) {
                            fPending = true;
                            break;
                        }
                        dictCompleteRehashAsync(asyncdata, false);
                        serverAssert(d->asyncdata != asyncdata);
                    }
                    if (fPending) break;
                }
                rehashes_per_ms = dbIncrementallyRehash(idb);
                async_rehashes = 0;
                if (rehashes_per_ms > 0) {
                    if (!cserver.active_defrag_enabled)
                        serverLog(LL_VERBOSE, "Calibrated rehashes per ms: %d", rehashes_per_ms);
                    break;
                }
                if (d == nullptr || d->asyncdata == nullptr) rehash_db++;
            }
        }
    }
    setAeLockSetThreadSpinWorker(serverTL->rehashCtl != nullptr ? hash_spin_worker : nullptr);
}

void cronUpdateMemoryStats() {
    const size_t used = zmalloc_used_memory();
    if (used > g_pserver->stat_peak_memory) g_pserver->stat_peak_memory = used;
    if (runWithPeriod(100)) {
        mallocStats &stats = g_pserver->cron_malloc_stats;
        stats.process_rss = zmalloc_get_rss();
        stats.zmalloc_used = zmalloc_used_memory();
        zmalloc_get_allocator_info(&stats.allocator_allocated, &stats.allocator_active, &stats.allocator_resident);
        // The script interpreter's memory is not counted yet: it comes with scripting.
        if (stats.allocator_resident == 0) stats.allocator_resident = stats.process_rss;
        if (stats.allocator_active == 0) stats.allocator_active = stats.allocator_resident;
        if (stats.allocator_allocated == 0) stats.allocator_allocated = stats.zmalloc_used;
    }
}

void flushStorageWeak() {
    if (s_fFlushInProgress.exchange(true)) {
        // Written whatever loglevel says: a missed flush is worth seeing.
        serverLogRaw(LL_WARNING,
                     "Missed storage flush due to existing flush still in flight.  Consider increasing "
                     "storage-flush-period");
        return;
    }
    g_pserver->asyncworkqueue->AddWorkFunction(
        [] {
            std::vector<int> vecidb;
            {
                AeLocker locker;
                locker.arm(nullptr);
                const monotime start = getMonotonicUs();
                for (int idb = 0; idb < cserver.dbnum; idb++) {
                    if (dbProcessChanges(idb)) vecidb.push_back(idb);
                }
                recordCronLatency("storage-process-changes", (getMonotonicUs() - start) / 1000);
            }
            // Snapshots handed back by the commit come with the keyspace's storage cache.
            for (int idb : vecidb) dbCommitChanges(idb);
            s_fFlushInProgress = false;
        },
        true);
}

void whileBlockedCron() {
    serverAssert(g_pserver->blocked_last_cron);
    if (g_pserver->blocked_last_cron >= g_pserver->mstime) return;
    const monotime start = getMonotonicUs();
    const int hz = g_pserver->hz > 0 ? g_pserver->hz.load() : 1;
    while (g_pserver->blocked_last_cron < g_pserver->mstime) {
        activeDefragCycle();
        g_pserver->blocked_last_cron += 1000 / hz;
        g_pserver->cronloops++;
    }
    if (g_pserver->loading) cronUpdateMemoryStats();
    recordCronLatency("while-blocked-cron", (getMonotonicUs() - start) / 1000);
}

namespace {

bool anyDbRehashing() {
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        if (dbKeyTableRehashing(idb)) return true;
    }
    return false;
}

void serverCronSavePoints() {
    for (int j = 0; j < g_pserver->saveparamslen; j++) {
        const saveparam *sp = g_pserver->saveparams + j;
        const time_t now = g_pserver->unixtime;
        if (g_pserver->dirty >= sp->changes && now - g_pserver->lastsave > sp->seconds &&
            (now - g_pserver->lastbgsave_try > 5 || g_pserver->lastbgsave_status == C_OK)) {
            // A table mid-rehash would be copied page by page into the child.
            if (g_pserver->activerehashing && anyDbRehashing()) break;
            serverLog(LL_NOTICE, "%d changes in %d seconds. Saving...", sp->changes, (int)sp->seconds);
            qdbSaveBackground(nullptr);
            break;
        }
    }
}

void serverCronAofRewrite() {
    if (g_pserver->aof_state != AOF_ON || hasActiveChildProcessOrBGSave() || g_pserver->aof_rewrite_perc == 0 ||
        g_pserver->aof_current_size <= g_pserver->aof_rewrite_min_size)
        return;
    const long long base = g_pserver->aof_rewrite_base_size ? g_pserver->aof_rewrite_base_size : 1;
    const long long growth = (g_pserver->aof_current_size * 100 / base) - 100;
    if (growth >= g_pserver->aof_rewrite_perc) {
        serverLog(LL_NOTICE, "Starting automatic rewriting of AOF on %lld%% growth", growth);
        rewriteAppendOnlyFileBackground();
    }
}

bool onlyInternalClientsLeft() {
    listIter li;
    listRewind(g_pserver->clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const client *c = static_cast<const client *>(listNodeValue(ln));
        if (!(c->flags & (CLIENT_SLAVE | CLIENT_MASTER | CLIENT_IS_MONITOR | CLIENT_BLOCKED))) return false;
    }
    return true;
}

}  // namespace

int serverCron(aeEventLoop *, long long, void *) {
    serverAssert(GlobalLocksAcquired());
    if (g_pserver->maxmemory && g_pserver->m_pstorageFactory != nullptr) performEvictions(false);

    if (listLength(serverTL->unblocked_clients) > 0) processUnblockedClients(IDX_EVENT_LOOP_MAIN);

    if (g_pserver->watchdog_period) {
        struct itimerval it = {};
        it.it_value.tv_sec = g_pserver->watchdog_period / 1000;
        it.it_value.tv_usec = (g_pserver->watchdog_period % 1000) * 1000;
        setitimer(ITIMER_REAL, &it, nullptr);
    }

    g_pserver->hz = computeDynamicHz(g_pserver->config_hz, listLength(g_pserver->clients), g_pserver->dynamic_hz);

    // The save thread's diskless pipe and child information come with the snapshot writer.
    if (g_pserver->qdbThreadVars.fQdbThreadActive && g_pserver->qdbThreadVars.fQdbThreadCancel) receiveChildInfo();

    if (runWithPeriod(100)) {
        trackInstantaneousMetric(STATS_METRIC_COMMAND, g_pserver->stat_numcommands);
        trackInstantaneousMetric(STATS_METRIC_NET_INPUT, g_pserver->stat_net_input_bytes.load());
        trackInstantaneousMetric(STATS_METRIC_NET_OUTPUT, g_pserver->stat_net_output_bytes.load());
    }

    g_pserver->lruclock = getLRUClock();
    cronUpdateMemoryStats();

    if (g_pserver->shutdown_asap) {
        if (prepareForShutdown(SHUTDOWN_NOFLAGS) == C_OK) throw ShutdownException();
        serverLog(LL_WARNING,
                  "SIGTERM received but errors trying to shut down the server, check the logs for more information");
        g_pserver->shutdown_asap = 0;
    }

    if (cserver.verbosity <= LL_VERBOSE && runWithPeriod(5000)) {
        for (int idb = 0; idb < cserver.dbnum; idb++) {
            const long long keys = dbKeyCount(idb), vkeys = dbVolatileKeyCount(idb);
            if (keys || vkeys)
                serverLog(LL_VERBOSE, "DB %d: %lld keys (%lld volatile) in %lld slots HT.", idb, keys, vkeys,
                          dbKeyTableSlots(idb));
        }
    }
    if (!g_pserver->sentinel_mode && cserver.verbosity <= LL_DEBUG && runWithPeriod(5000)) {
        const unsigned long long replicas = listLength(g_pserver->slaves);
        serverLog(LL_DEBUG, "%llu clients connected (%llu replicas), %zu bytes in use",
                  listLength(g_pserver->clients) - replicas, replicas, zmalloc_used_memory());
    }

    clientsCron(IDX_EVENT_LOOP_MAIN);
    databasesCron(true);

    if (!hasActiveChildProcessOrBGSave() && g_pserver->aof_rewrite_scheduled) rewriteAppendOnlyFileBackground();

    if (hasActiveChildProcessOrBGSave() || ldbPendingChildren()) {
        if (runWithPeriod(1000)) receiveChildInfo();
        checkChildrenDone();
    } else {
        serverCronSavePoints();
        serverCronAofRewrite();
    }

    updateDictResizePolicy();

    if (g_pserver->aof_state == AOF_ON && g_pserver->aof_flush_postponed_start) flushAppendOnlyFile(0);
    if (runWithPeriod(1000) && g_pserver->aof_state == AOF_ON && g_pserver->aof_last_write_status == C_ERR)
        flushAppendOnlyFile(0);

    checkClientPauseTimeoutAndReturnIfPaused();

    if (runWithPeriod(g_pserver->failover_state != 0 ? 100 : 1000)) replicationCron();

    if (runWithPeriod(100) && g_pserver->cluster_enabled) clusterCron();
    // The sentinel's timer comes with sentinel mode, which cannot start yet.

    if (runWithPeriod(1000)) migrateCloseTimedoutSockets();
    if (runWithPeriod(30000)) fastlock_auto_adjust_waits();
    if (runWithPeriod(1000)) tlsReload();
    trackingLimitUsedSlots();

    if (g_pserver->qdb_bgsave_scheduled && !hasActiveChildProcessOrBGSave() &&
        (g_pserver->unixtime - g_pserver->lastbgsave_try > 5 || g_pserver->lastbgsave_status == C_OK)) {
        if (qdbSaveBackground(nullptr) == C_OK) g_pserver->qdb_bgsave_scheduled = 0;
    }

    if (cserver.storage_memory_model == STORAGE_WRITEBACK && g_pserver->m_pstorageFactory != nullptr &&
        !g_pserver->loading && runWithPeriod(g_pserver->storage_flush_period))
        flushStorageWeak();

    struct {
        uint64_t version;
        uint64_t hz;
    } cronInfo = {1, static_cast<uint64_t>(g_pserver->hz.load())};
    moduleFireServerEvent(8 /* CronLoop */, 0, &cronInfo);

    ProcessPendingAsyncWrites();

    if (g_pserver->asyncworkqueue != nullptr) {
        g_pserver->asyncworkqueue->AddWorkFunction(
            [] {
                const uint16_t sample = static_cast<uint16_t>(aeLockContention());
                // Several workers may take samples at once: each claims its own slot.
                uint32_t head = __atomic_load_n(&g_pserver->ilockRingHead, __ATOMIC_RELAXED);
                while (!__atomic_compare_exchange_n(&g_pserver->ilockRingHead, &head, (head + 1) % 64, false,
                                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                }
                __atomic_store_n(&g_pserver->rglockSamples[head % 64], sample, __ATOMIC_RELAXED);
            },
            false);
        if (runWithPeriod(10) && gcHasGarbage()) {
            g_pserver->asyncworkqueue->AddWorkFunction(
                [] {
                    serverGarbageCollector::Epoch epoch = gcStartEpoch();
                    gcEndEpoch(epoch, false);
                },
                false);
        }
    }

    if (g_pserver->soft_shutdown && onlyInternalClientsLeft()) {
        if (prepareForShutdown(SHUTDOWN_NOFLAGS) == C_OK) {
            serverLog(LL_WARNING,
                      "All active clients have disconnected while a soft shutdown is pending.  Shutting down now.");
            throw ShutdownException();
        }
    }

    g_pserver->cronloops++;
    return 1000 / (g_pserver->hz > 0 ? g_pserver->hz.load() : 1);
}

int serverCronLite(aeEventLoop *eventLoop, long long, void *) {
    serverAssert(GlobalLocksAcquired());
    if (g_pserver->maxmemory && g_pserver->m_pstorageFactory != nullptr) performEvictions(false);
    const int iel = ielFromEventLoop(eventLoop);
    serverAssert(iel != IDX_EVENT_LOOP_MAIN);
    if (listLength(serverTL->unblocked_clients) > 0) processUnblockedClients(iel);
    databasesCron(false);
    checkClientPauseTimeoutAndReturnIfPaused();
    ProcessPendingAsyncWrites();
    clientsCron(iel);
    return 1000 / (g_pserver->hz > 0 ? g_pserver->hz.load() : 1);
}

// ---- Fork and child processes ----

void updateDictResizePolicy() {
    if (!hasActiveChildProcess())
        dictEnableResize();
    else
        dictDisableResize();
}

void resetChildState() {
    g_pserver->child_type = CHILD_TYPE_NONE;
    g_pserver->child_pid = -1;
    g_pserver->stat_current_cow_bytes = 0;
    g_pserver->stat_current_cow_updated = 0;
    g_pserver->stat_current_save_keys_processed = 0;
    g_pserver->stat_module_progress = 0;
    g_pserver->stat_current_save_keys_total = 0;
    updateDictResizePolicy();
    closeChildInfoPipe();
    moduleFireServerEvent(13 /* ForkChild */, 1 /* died */, nullptr);
}

void closeChildUnusedResourceAfterFork() {
    closeListeningSockets(0);
    // Cluster mode, and with it the nodes file's lock, cannot be on yet.
    for (quarvServerThreadVars &vars : g_pserver->rgthreadvar) {
        if (vars.el != nullptr) aeClosePipesForForkChild(vars.el);
    }
    if (g_pserver->modulethreadvar.el != nullptr) aeClosePipesForForkChild(g_pserver->modulethreadvar.el);
    // The pid file is the parent's: a child must never remove it.
    zfree(cserver.pidfile);
    cserver.pidfile = nullptr;
}

int quarvFork(int purpose) {
    serverAssert(GlobalLocksAcquired());
    const long long start = ustime();
    const bool fExclusive = isMutuallyExclusiveChildType(purpose);
    if (fExclusive) {
        if (hasActiveChildProcess()) return -1;
        openChildInfoPipe();
    }

    const monotime lockStart = getMonotonicUs();
    aeAcquireForkLock();
    recordCronLatency("fork-lock", static_cast<long long>((getMonotonicUs() - lockStart) / 1000));

    const pid_t childpid = fork();
    if (childpid == 0) {
        // Only this thread exists in the child: no reader can be waiting for a wake-up.
        aeForkLockInChild();
        aeReleaseForkLock();
        g_pserver->in_fork_child = purpose;
        setOOMScoreAdj(CONFIG_OOM_BGCHILD);
        setupChildSignalHandlers();
        closeChildUnusedResourceAfterFork();
        return 0;
    }
    const int fork_errno = errno;
    aeReleaseForkLock();

    g_pserver->stat_total_forks++;
    g_pserver->stat_fork_time = ustime() - start;
    g_pserver->stat_fork_rate = g_pserver->stat_fork_time > 0
                                    ? static_cast<double>(zmalloc_used_memory()) * 1000000 /
                                          g_pserver->stat_fork_time / (1024 * 1024 * 1024)
                                    : 0;
    recordCronLatency("fork", g_pserver->stat_fork_time / 1000);

    if (childpid == -1) {
        if (fExclusive) closeChildInfoPipe();
        errno = fork_errno;
        return -1;
    }
    if (fExclusive) {
        g_pserver->child_pid = childpid;
        g_pserver->child_type = purpose;
        g_pserver->stat_current_cow_bytes = 0;
        g_pserver->stat_current_cow_updated = 0;
        g_pserver->stat_current_save_keys_processed = 0;
        g_pserver->stat_module_progress = 0;
        size_t keys = 0;
        for (int idb = 0; idb < cserver.dbnum; idb++) keys += dbKeyCount(idb);
        g_pserver->stat_current_save_keys_total = keys;
    }
    updateDictResizePolicy();
    moduleFireServerEvent(13 /* ForkChild */, 0 /* born */, nullptr);
    return childpid;
}

void sendChildInfo(int info_type, size_t keys, const char *pname) {
    sendChildInfoGeneric(info_type, keys, -1, pname);
}

void sendChildCowInfo(int info_type, const char *pname) { sendChildInfoGeneric(info_type, 0, -1, pname); }

void exitFromChild(int retcode) { _exit(retcode); }

void decodeChildExitStatus(int statloc, int *pexitcode, int *pbysignal) {
    *pexitcode = WIFEXITED(statloc) ? WEXITSTATUS(statloc) : -1;
    *pbysignal = WIFSIGNALED(statloc) ? WTERMSIG(statloc) : 0;
    // A child told to stop is not a failed save.
    if (*pexitcode == SERVER_CHILD_NOERROR_RETVAL) {
        *pbysignal = SIGUSR1;
        *pexitcode = 1;
    }
}

void checkChildrenDone() {
    auto &save = g_pserver->qdbThreadVars;
    if (save.fQdbThreadActive && !cserver.fForkBgSave) {
        if (!save.fDone) return;
        void *result = nullptr;
        const int err = pthread_join(save.qdb_child_thread, &result);
        if (err == 0) {
            const int exitcode = static_cast<int>(reinterpret_cast<intptr_t>(result));
            backgroundSaveDoneHandler(exitcode, save.fQdbThreadCancel);
            save.fQdbThreadCancel = false;
            save.fDone = false;
            if (exitcode == 0) receiveChildInfo();
            closeChildInfoPipe();
        } else if (err != EBUSY && err != EAGAIN) {
            serverLog(LL_WARNING, "Error joining the background QDB save thread: %s\n", strerror(err));
        }
        return;
    }

    int statloc = 0;
    const pid_t pid = waitpid(-1, &statloc, WNOHANG);
    if (pid == 0) return;
    if (pid == -1 && errno == ECHILD) return;  // nothing to reap: not worth a warning

    int exitcode, bysignal;
    decodeChildExitStatus(statloc, &exitcode, &bysignal);

    if (pid == -1) {
        serverLog(LL_WARNING, "waitpid() returned an error: %s. child_type: %s, child_pid = %d", strerror(errno),
                  strChildType(g_pserver->child_type), (int)g_pserver->child_pid);
    } else if (pid == g_pserver->child_pid) {
        switch (g_pserver->child_type) {
        case CHILD_TYPE_QDB: backgroundSaveDoneHandler(exitcode, bysignal != 0); break;
        case CHILD_TYPE_AOF: backgroundRewriteDoneHandler(exitcode, bysignal); break;
        case CHILD_TYPE_MODULE: ModuleForkDoneHandler(exitcode, bysignal); break;
        default:
            serverPanic("Unknown child type %d for child pid %d", g_pserver->child_type, (int)g_pserver->child_pid);
        }
        if (!bysignal && exitcode == 0) receiveChildInfo();
        resetChildState();
    } else if (!ldbRemoveChild(pid)) {
        serverLog(LL_WARNING, "Warning, detected child with unmatched pid: %ld", (long)pid);
    }
    replicationStartPendingFork();
}

// ---- Signals ----

namespace {

// Signal context: digits only, no formatting functions.
size_t appendDecimal(char *buf, size_t off, size_t cap, long long value) {
    char digits[24];
    const int len = ll2string(digits, sizeof(digits), value);
    for (int i = 0; i < len && off + 1 < cap; i++) buf[off++] = digits[i];
    buf[off] = '\0';
    return off;
}

size_t appendText(char *buf, size_t off, size_t cap, const char *text) {
    while (*text != '\0' && off + 1 < cap) buf[off++] = *text++;
    buf[off] = '\0';
    return off;
}

// A second SIGINT: only what is async-signal-safe. The temporary snapshot's name is built
// from the same two numbers the snapshot writer uses, with plain byte copies.
void removeSaveTempFileFromHandler() {
    char name[64];
    size_t off = appendText(name, 0, sizeof(name), "temp-");
    off = appendDecimal(name, off, sizeof(name), cserver.pid);
    off = appendText(name, off, sizeof(name), "-");
    off = appendDecimal(name, off, sizeof(name), __atomic_load_n(&g_pserver->qdbThreadVars.tmpfileNum, __ATOMIC_RELAXED));
    appendText(name, off, sizeof(name), ".qdb");
    unlink(name);
}

void sigShutdownHandler(int sig) {
    const int saved_errno = errno;
    const char *msg;
    switch (sig) {
    case SIGINT: msg = "Received SIGINT scheduling shutdown..."; break;
    case SIGTERM: msg = "Received SIGTERM scheduling shutdown..."; break;
    default: msg = "Received shutdown signal, scheduling shutdown...";
    }

    if (sig == SIGINT && (g_pserver->shutdown_asap || g_pserver->soft_shutdown)) {
        serverLogFromHandler(LL_WARNING, "You insist... exiting now.");
        removeSaveTempFileFromHandler();
        _exit(1);
    }
    if (g_pserver->loading) {
        serverLogFromHandler(LL_WARNING, "Received shutdown signal during loading, exiting now.");
        _exit(0);
    }
    serverLogFromHandler(LL_WARNING, msg);
    if (g_pserver->config_soft_shutdown)
        g_pserver->soft_shutdown = true;
    else
        g_pserver->shutdown_asap = 1;
    errno = saved_errno;
}

void sigKillChildHandler(int) {
    const int level = g_pserver->in_fork_child == CHILD_TYPE_MODULE ? LL_VERBOSE : LL_WARNING;
    serverLogFromHandler(level, "Received SIGUSR1 in child, exiting now.");
    _exit(SERVER_CHILD_NOERROR_RETVAL);
}

}  // namespace

void setupSignalHandlers() {
    struct sigaction act = {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = sigShutdownHandler;
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    // The crash report's handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT come with
    // the crash report; until then those signals keep their default action.
}

void removeSignalHandlers() {
    struct sigaction act = {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER | SA_RESETHAND;
    act.sa_handler = SIG_DFL;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &act, nullptr);
}

void setupChildSignalHandlers() {
    struct sigaction act = {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = sigKillChildHandler;
    sigaction(SIGUSR1, &act, nullptr);
}

// ---- Shutdown and restart ----

int prepareForShutdown(int flags) {
    serverAssert(GlobalLocksAcquired());
    if (g_pserver->loading || g_pserver->sentinel_mode) flags = SHUTDOWN_NOSAVE;
    const bool fSave = flags & SHUTDOWN_SAVE;
    const bool fNoSave = flags & SHUTDOWN_NOSAVE;

    serverLog(LL_WARNING, "User requested shutdown...");
    ldbKillForkedSessions();

    if (g_pserver->qdbThreadVars.fQdbThreadActive) {
        serverLog(LL_WARNING, "There is a child saving an .qdb. Killing it!");
        killQDBChild(false);
        qdbRemoveTempFile(g_pserver->qdbThreadVars.tmpfileNum, 0);
    }
    if (g_pserver->child_type == CHILD_TYPE_MODULE) {
        serverLog(LL_WARNING, "There is a module fork child. Killing it!");
        TerminateModuleForkChild(g_pserver->child_pid, 0);
    }

    if (g_pserver->aof_state != AOF_OFF) {
        if (g_pserver->child_type == CHILD_TYPE_AOF) {
            // Killing the first rewrite would leave no append-only file at all.
            if (g_pserver->aof_state == AOF_WAIT_REWRITE) {
                serverLog(LL_WARNING, "Writing initial AOF, can't exit.");
                return C_ERR;
            }
            serverLog(LL_WARNING, "There is a child rewriting the AOF. Killing it!");
            killAppendOnlyChild();
        }
        serverLog(LL_NOTICE, "Calling fsync() on the AOF file.");
        flushAppendOnlyFile(1);
        if (g_pserver->aof_fd != -1 && fdatasync(g_pserver->aof_fd) == -1)
            serverLog(LL_WARNING, "Fail to fsync the AOF file: %s.", strerror(errno));
    }

    if ((g_pserver->saveparamslen > 0 && !fNoSave) || fSave) {
        serverLog(LL_NOTICE, "Saving the final QDB snapshot before exiting.");
        if (qdbSave(nullptr, nullptr) != C_OK) {
            serverLog(LL_WARNING, "Error trying to save the DB, can't exit.");
            return C_ERR;
        }
        for (int idb = 0; idb < cserver.dbnum; idb++) {
            if (dbProcessChanges(idb)) dbCommitChanges(idb);
        }
        saveMasterStatusToStorage(true);
    }

    moduleFireServerEvent(5 /* Shutdown */, 0, nullptr);

    if (cserver.daemonize || cserver.pidfile != nullptr) {
        serverLog(LL_NOTICE, "Removing the pid file.");
        removePidFile();
    }

    if (g_pserver->repl_batch_idxStart >= 0) {
        flushReplBacklogToClients();
        g_pserver->repl_batch_offStart = -1;
        g_pserver->repl_batch_idxStart = -1;
    }
    flushSlavesOutputBuffers();
    g_pserver->repl_batch_offStart = -1;
    g_pserver->repl_batch_idxStart = -1;

    closeListeningSockets(1);

    if (g_pserver->asyncworkqueue != nullptr) {
        // Its workers may be waiting for the global lock to finish their pass.
        int depth = 0;
        while (g_lock.fOwnLock()) {
            aeReleaseLock();
            depth++;
        }
        g_pserver->asyncworkqueue->shutdown();
        for (int j = 0; j < depth; j++) aeAcquireLock();
    }

    for (int iel = 0; iel < cserver.cthreads; iel++) {
        aeEventLoop *el = g_pserver->rgthreadvar[iel].el;
        if (el == nullptr) continue;
        const int res = aePostFunction(el, [el] { aeStop(el); }, false);
        serverAssert(res == AE_OK);
    }

    serverLog(LL_WARNING, "%s is now ready to exit, bye bye...", g_pserver->sentinel_mode ? "Sentinel" : "Tamzo");
    return C_OK;
}

int restartServer(int flags, long long delay_ms) {
    serverAssert(GlobalLocksAcquired());
    if (cserver.executable == nullptr || access(cserver.executable, X_OK) == -1) {
        serverLog(LL_WARNING, "Can't restart: this process has no permissions to execute %s",
                  cserver.executable != nullptr ? cserver.executable : "(unknown)");
        return C_ERR;
    }
    if ((flags & RESTART_SERVER_CONFIG_REWRITE) && cserver.configfile != nullptr &&
        rewriteConfig(cserver.configfile, 0) == C_ERR) {
        serverLog(LL_WARNING, "Can't restart: configuration rewrite process failed");
        return C_ERR;
    }
    if ((flags & RESTART_SERVER_GRACEFULLY) && prepareForShutdown(SHUTDOWN_NOFLAGS) != C_OK) {
        serverLog(LL_WARNING, "Can't restart: error preparing for shutdown");
        return C_ERR;
    }
    const int maxfd = static_cast<int>(g_pserver->maxclients) + 1024;
    for (int fd = 3; fd < maxfd; fd++) {
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) close(fd);
    }
    if ((flags & RESTART_SERVER_GRACEFULLY) && g_pserver->m_pstorageFactory != nullptr)
        dbStorageProviderDeleteAll();
    if (delay_ms) usleep(delay_ms * 1000);
    zfree(cserver.exec_argv[0]);
    cserver.exec_argv[0] = zstrdup(cserver.executable);
    execve(cserver.executable, cserver.exec_argv, environ);
    _exit(1);
}
