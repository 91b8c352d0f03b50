// Start-up wiring: the hooks through which low rooms reach the server, the subsystems and the
// dispatcher, the command table and its cached rows, the configuration's defaults, each server
// thread's loop and the state every component needs before the first client connects.

#include "init.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

#include "acl.h"
#include "aof.h"
#include "blocked.h"
#include "clientpause.h"
#include "cluster.h"
#include "clusterconfig.h"
#include "commandtable.h"
#include "config.h"
#include "cron.h"
#include "db.h"
#include "debug.h"
#include "dispatch.h"
#include "dumprestore.h"
#include "evict.h"
#include "expire.h"
#include "info.h"
#include "latency.h"
#include "module.h"
#include "monotonic.h"
#include "multi.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "process.h"
#include "pubsub.h"
#include "qdb.h"
#include "replica.h"
#include "replication.h"
#include "replies.h"
#include "scriptcron.h"
#include "scripting.h"
#include "serverlog.h"
#include "serverthreads.h"
#include "slowlog.h"
#include "storageprovider.h"
#include "storedform.h"
#include "subsystemhooks.h"
#include "t_list.h"
#include "t_stream.h"
#include "t_zset.h"
#include "tls.h"
#include "tracking.h"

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
    hooks.assertFailed = serverAssertReport;
    hooks.panic = serverPanicReport;
    hooks.logStackTrace = [] { logStackTrace(nullptr, 1); };
    hooks.asyncFreeDictTable = serverAsyncFreeDictTable;
    setCoreHooks(hooks);
    setAssertContextPrinter(serverAssertPrintContext);
}

void initServerConfig() {
    createServerState();
    // Replication owns its ids; a new server starts a history of its own.
    changeReplicationId();
    clearReplicationId2();
    populateCommandTable(g_pserver->commands, g_pserver->orig_commands);
    // Lookups on a table being rehashed move entries; commands looked up without the global
    // lock (the asynchronous read path) need a table that no lookup changes.
    for (dict *d : {g_pserver->commands.load(), g_pserver->orig_commands.load()}) {
        while (dictIsRehashing(d)) dictRehash(d, 100);
    }
    // By original name: a command renamed by rename-command is still the same row (its row name
    // does not change either), so identity by address matches identity by row name.
    static constexpr struct {
        quarvCommand *quarvServerConst::*field;
        const char *name;
    } kCachedRows[] = {
        {&quarvServerConst::delCommand, "del"},
        {&quarvServerConst::multiCommand, "multi"},
        {&quarvServerConst::lpushCommand, "lpush"},
        {&quarvServerConst::lpopCommand, "lpop"},
        {&quarvServerConst::rpopCommand, "rpop"},
        {&quarvServerConst::zpopminCommand, "zpopmin"},
        {&quarvServerConst::zpopmaxCommand, "zpopmax"},
        {&quarvServerConst::sremCommand, "srem"},
        {&quarvServerConst::execCommand, "exec"},
        {&quarvServerConst::expireCommand, "expire"},
        {&quarvServerConst::pexpireCommand, "pexpire"},
        {&quarvServerConst::xclaimCommand, "xclaim"},
        {&quarvServerConst::xgroupCommand, "xgroup"},
        {&quarvServerConst::rreplayCommand, "rreplay"},
        {&quarvServerConst::rpoplpushCommand, "rpoplpush"},
        {&quarvServerConst::hdelCommand, "hdel"},
        {&quarvServerConst::zremCommand, "zrem"},
        {&quarvServerConst::lmoveCommand, "lmove"},
        {&quarvServerConst::discardCommand, "discard"},
        {&quarvServerConst::resetCommand, "reset"},
        {&quarvServerConst::evalCommand, "eval"},
        {&quarvServerConst::evalshaCommand, "evalsha"},
        {&quarvServerConst::pingCommand, "ping"},
        {&quarvServerConst::subscribeCommand, "subscribe"},
        {&quarvServerConst::unsubscribeCommand, "unsubscribe"},
        {&quarvServerConst::psubscribeCommand, "psubscribe"},
        {&quarvServerConst::punsubscribeCommand, "punsubscribe"},
        {&quarvServerConst::syncCommand, "sync"},
        {&quarvServerConst::watchCommand, "watch"},
        {&quarvServerConst::askingCommand, "asking"},
        {&quarvServerConst::clientCommand, "client"},
    };
    for (const auto &row : kCachedRows) {
        cserver.*row.field = lookupCommandByCStringIn(g_pserver->orig_commands, row.name);
        serverAssert(cserver.*row.field != nullptr);
    }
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
    vars->el = aeCreateEventLoop(g_pserver->maxclients + CONFIG_FDSET_INCR);
    if (vars->el == nullptr) {
        serverLog(LL_WARNING, "Failed creating the event loop. Error message: '%s'", strerror(errno));
        exit(1);
    }
    fastlock_init(&vars->lockPendingWrite, "thread pending write");
    // The sleep hooks are installed by the thread itself when it starts.
    if (!fMain && vars != &g_pserver->modulethreadvar &&
        aeCreateTimeEvent(vars->el, 1, serverCronLite, nullptr, nullptr) == AE_ERR)
        serverPanic("Can't create event loop timers.");
    // A module that unblocks a client wakes every server loop through this pipe.
    if (vars != &g_pserver->modulethreadvar && moduleBlockedClientPipeReadFd() != -1 &&
        aeCreateFileEvent(vars->el, moduleBlockedClientPipeReadFd(), AE_READABLE, moduleBlockedClientPipeReadable,
                          nullptr) == AE_ERR)
        serverPanic("Error registering the readable event for the module blocked clients subsystem.");
}

void readMasterStatusFromStorage() {
    g_pserver->metadataDb = g_pserver->m_pstorageFactory->createMetadataDb();
    if (g_pserver->metadataDb == nullptr) return;
    static const char c_replid[] = "repl-id", c_reploff[] = "repl-offset", c_streamdb[] = "repl-stream-db";
    g_pserver->metadataDb->retrieve(c_replid, sizeof(c_replid) - 1, [](const char *, size_t, const void *data, size_t cb) {
        if (cb == sizeof(g_pserver->replid)) memcpy(g_pserver->replid, data, cb);
    });
    g_pserver->metadataDb->retrieve(c_reploff, sizeof(c_reploff) - 1,
                                    [](const char *, size_t, const void *data, size_t cb) {
                                        if (cb == sizeof(long long)) memcpy(&g_pserver->master_repl_offset, data, cb);
                                    });
    int streamdb = -1;
    g_pserver->metadataDb->retrieve(c_streamdb, sizeof(c_streamdb) - 1,
                                    [&streamdb](const char *, size_t, const void *data, size_t cb) {
                                        if (cb == sizeof(streamdb)) memcpy(&streamdb, data, cb);
                                    });
    listIter li;
    listRewind(g_pserver->masters, &li);
    // An invalid stream database leaves the cached client on database 0.
    for (listNode *ln = listNext(&li); ln != nullptr; ln = listNext(&li))
        replicationCacheMasterUsingMyself(static_cast<quarvMaster *>(listNodeValue(ln)), streamdb);
}

void initServer() {
    serverAssert(GlobalLocksAcquired());
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    setupSignalHandlers();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);

    initDatabases();
    // The order in which the rooms above the keyspace hear of its changes.
    registerKeyspaceListener(&watchKeyspaceListener);
    registerKeyspaceListener(&trackingKeyspaceListener);
    registerKeyspaceListener(&blockedKeyspaceListener);
    setBlockedHooks({
        .serveList = serveClientBlockedOnList,
        .serveSortedSet = serveClientBlockedOnSortedSet,
        .serveStream = serveClientBlockedOnStream,
        .slowlogPush = slowlogPushEntryIfNeeded,
    });
    registerKeyspaceListener(&moduleKeyspaceListener);
    registerKeyspaceListener(&notifyKeyspaceListener);
    // Where the rooms below reach up: the subsystems, the command path, access control and
    // the replies.
    setModuleHooks(moduleServiceHooks);
    setModuleValueHooks(moduleValueServiceHooks);
    setClusterHooks(clusterServiceHooks);
    setQdbHooks(qdbServiceHooks);
    setStoredPayloadCodec({appendDumpPayload, readDumpPayload});
    setNetworkingHooks({processCommand, whileBlockedCron});
    setExecPermissionCheck(ACLCheckAllPermAndLog);
    setPausedClientsRelease(unblockPausedClients);
    setKeyspaceClientTests({FClientCommandReadOnly, FClientFromMaster});
    setEvictionHooks({getSlavesOutputBufferMemoryUsage, flushSlavesOutputBuffers});
    setCronJobExpireHook(executeCronJobExpireHook);
    setModuleInfoStringHook(genQuarvInfoString);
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
    g_pserver->ready_keys = listCreate();
    replicationScriptCacheInit();
    g_pserver->pubsub_channels = dictCreate(&pubsubChannelsDictType, nullptr);
    g_pserver->pubsub_patterns = dictCreate(&pubsubPatternsDictType, nullptr);
    cserver.system_memory_size = zmalloc_get_memory_size();
    g_pserver->events_processed_while_blocked = 0;
    g_pserver->blocked_last_cron = 0;
    g_pserver->blocking_op_nesting = 0;

    if (tlsInUse() && tlsConfigure(&g_pserver->tls_ctx_config) == -1) {
        serverLog(LL_WARNING, "Failed to configure TLS. Check logs for more info.");
        exit(1);
    }

    createSharedObjects();
    slowlogInit();
    latencyMonitorInit();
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

    g_pserver->aof_buf = sdsempty();
    g_pserver->aof_last_write_status = C_OK;
    setAofState(g_pserver->aof_enabled ? AOF_ON : AOF_OFF);
    // Opened before the load: the replay's repairs and every later write go to this file.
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
    if (g_pserver->m_pstorageFactory != nullptr) readMasterStatusFromStorage();
    saveMasterStatusToStorage(false);
}

// ---- The services the lower rooms call up into ----

constinit const subsystemHooks g_subsystemHooks = {
    .feedAppendOnlyFile = feedAppendOnlyFile,
    .aofFlushBeforeReplies = aofFlushBeforeReplies,
    .aofRewriteBufferSize = aofRewriteBufferSize,
    .replicationFeedSlavesCore = replicationFeedSlavesCore,
    .flushReplBacklogToClients = flushReplBacklogToClients,
    .feedReplicationBacklog = feedReplicationBacklog,
    .replicationFeedSlavesFromMasterStream = replicationFeedSlavesFromMasterStream,
    .getReplIndexFromOffset = getReplIndexFromOffset,
    .showLatestBacklog = showLatestBacklog,
    .FInReplicaReplay = FInReplicaReplay,
    .FActiveMaster = FActiveMaster,
    .FBrokenLinkToMaster = FBrokenLinkToMaster,
    .MasterInfoFromClient = MasterInfoFromClient,
    .replicationCacheMaster = replicationCacheMaster,
    .replicationHandleMasterDisconnection = replicationHandleMasterDisconnection,
    .replicationGetSlaveName = replicationGetSlaveName,
    .refreshGoodSlavesCount = refreshGoodSlavesCount,
    .unblockClientWaitingReplicas = unblockClientWaitingReplicas,
    .replicationCountAcksByOffset = replicationCountAcksByOffset,
    .replicaLeftSocketTransfer = replicaLeftSocketTransfer,
};

void (*const pfnCall)(client *c, int flags) = call;
