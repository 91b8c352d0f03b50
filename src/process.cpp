// The process: start-up helpers, signals, shutdown and restart.

#include "process.h"

#include "aof.h"
#include "debug.h"
#include "bio.h"
#include "cluster.h"
#include "db.h"
#include "listen.h"
#include "module.h"
#include "networking.h"
#include "procenv.h"
#include "propagate.h"
#include "qdb.h"
#include "replication.h"
#include "replies.h"
#include "scriptdebug.h"
#include "server.h"
#include "storageprovider.h"
#include "serverlog.h"
#include "serverthreads.h"
#include "snapshot.h"

#include "configfile.h"

#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AsyncWorkQueue.h"
#include "release.h"
#include "monotonic.h"
#include "util.h"

// ---- Start-up helpers ----

SymVer parseVersion(const char *version) {
    // A value of -1 marks a part the text does not give: "6.2" yields {6, 2, -1} and "6." yields
    // {6, -1, -1}. An empty part, a sign or a non-number turns the whole result into -1s, so a
    // half-read version is not returned. Text after the third part is ignored.
    SymVer ver = {-1, -1, -1};
    long long *parts[3] = {&ver.major, &ver.minor, &ver.build};
    const char *p = version;
    for (int i = 0; i < 3 && *p != '\0'; i++) {
        const char *end = strchr(p, '.');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        long long value;
        // isdigit is defined only for unsigned char values and EOF, hence the cast.
        if (len == 0 || !isdigit(static_cast<unsigned char>(p[0])) || !string2ll(p, len, &value) || value < 0)
            return {-1, -1, -1};
        *parts[i] = value;
        p += len;
        if (*p == '.') p++;
    }
    return ver;
}

// The result describes pver relative to this build, and the first part that differs decides:
// 6.10.0 against 6.9.5 is newer because 10 > 9. A part left at -1 by parseVersion sorts below 0,
// so "6.2" is older than 6.2.0.
VersionCompareResult compareVersion(const SymVer *pver) {
    static const SymVer own = parseVersion(QUARV_VERSION);
    // 0.0.0 acts as a wildcard that equals whatever this build is.
    if (pver->major == 0 && pver->minor == 0 && pver->build == 0) return VersionCompareResult::EqualVersion;
    const long long lhs[3] = {pver->major, pver->minor, pver->build};
    const long long rhs[3] = {own.major, own.minor, own.build};
    for (int i = 0; i < 3; i++) {
        if (lhs[i] < rhs[i]) return VersionCompareResult::OlderVersion;
        if (lhs[i] > rhs[i]) return VersionCompareResult::NewerVersion;
    }
    return VersionCompareResult::EqualVersion;
}

// The name is searched for in the whole of argument 0, so a directory in the path can match too.
// The option must match exactly.
int checkForSentinelMode(int argc, char **argv) {
    if (argc > 0 && strstr(argv[0], "tamzo-sentinel") != nullptr) return 1;
    for (int j = 1; j < argc; j++) {
        if (strcmp(argv[j], "--sentinel") == 0) return 1;
    }
    return 0;
}

// Turns the command line into configuration text, one directive a line: --port 7000 --appendonly
// yes becomes port "7000", a newline, then appendonly "yes". The caller owns the returned string.
// pfStdin is set to 1 but not cleared here, so it must be initialised before the call.
sds buildStartupOptions(int argc, char **argv, int jStart, int *pfStdin) {
    sds options = sdsempty();
    for (int j = jStart; j < argc; j++) {
        const char *arg = argv[j];
        // A lone dash means standard input only as the first or last argument; elsewhere it is
        // quoted like a value by the last branch.
        if (strcmp(arg, "-") == 0 && (j == 1 || j == argc - 1)) {
            *pfStdin = 1;
        } else if (arg[0] == '-' && arg[1] == '-') {
            if (sdslen(options) != 0) options = sdscat(options, "\n");
            options = sdscat(options, arg + 2);
            options = sdscat(options, " ");
        } else {
            // Quoting and escaping keep a value with spaces or newlines as one argument on its
            // line.
            options = sdscatrepr(options, arg, strlen(arg));
            options = sdscat(options, " ");
        }
    }
    return options;
}

void validateConfiguration() {
    updateMasterAuth();
    const long ncores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the core count is unknown; the configured thread count then stands.
    if (ncores > 0 && cserver.cthreads > ncores) {
        serverLog(LL_WARNING,
                  "WARNING: server-threads is greater than this machine's core count.  Truncating to %u threads",
                  static_cast<unsigned>(ncores));
        cserver.cthreads = static_cast<int>(ncores);
    }
    // Comes after the cap and also catches a configured zero or negative count.
    if (cserver.cthreads < 1) cserver.cthreads = 1;
    if (g_pserver->enable_multimaster && !g_pserver->fActiveReplica) {
        serverLog(LL_WARNING, "ERROR: Multi Master requires active replication to be enabled.");
        serverLog(LL_WARNING, "\tTamzo will now exit.  Please update your configuration file.");
        exit(1);
    }
    g_pserver->repl_backlog_size = g_pserver->repl_backlog_config_size;
}

// Stores the score read from path as the base value. A file that cannot be opened, or that is
// empty, gives C_ERR and leaves the base as it was; text that is not a number counts as 0.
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

// Loads from one source: the append-only file when it is on, otherwise the snapshot. With a
// storage provider, a single non-empty database is enough to skip both, and that return comes
// before the epoch is opened, so there is nothing to close on that path.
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
        // Cleared so that the ENOENT test below does not see a stale value. A snapshot that does
        // not exist means starting empty; a load that fails with another errno ends the process.
        errno = 0;
        qdbSaveInfo rsi;
        // Keys of the file are new here: a repeated one is refused, never merged.
        rsi.fForceSetKey = 0;
        if (qdbLoad(&rsi, 0) == C_OK) {
            serverLog(LL_NOTICE, "DB loaded from disk: %.3f seconds", static_cast<double>(ustime() - start) / 1000000);
            // A replica restarted from its own snapshot offers its master the history the file
            // holds, so that it may resume by a partial resynchronisation. A cluster replica
            // has no master record yet (the cluster timer makes it), only its nodes file.
            const bool fClusterReplica =
                g_pserver->cluster_enabled && myself != nullptr && (myself->flags & CLUSTER_NODE_SLAVE);
            if ((listLength(g_pserver->masters) != 0 || fClusterReplica) && rsi.repl_id_is_set &&
                rsi.repl_offset != -1 && rsi.repl_stream_db != -1) {
                memcpy(g_pserver->replid, rsi.repl_id, sizeof(g_pserver->replid));
                g_pserver->master_repl_offset = rsi.repl_offset;
                // An open batch has already noted its start offset; it has to move together with
                // master_repl_offset, or the two would describe different histories.
                if (replicationBatchIsOpen()) g_pserver->repl_batch_offStart = rsi.repl_offset;
                // A cluster replica can get here with an empty master list, so the list is tested
                // again before its first entry is taken. It then keeps just the replication id and
                // offset.
                if (!g_pserver->fActiveReplica && listLength(g_pserver->masters) != 0)
                    replicationCacheMasterUsingMyself(
                        static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters))), rsi.repl_stream_db);
            }
            // An active replica's masters each resume from the facts the file kept for them.
            updateActiveReplicaMastersFromRsi(&rsi);
        } else if (errno != ENOENT) {
            serverLog(LL_WARNING, "Fatal error loading the DB: %s. Exiting.", strerror(errno));
            exit(1);
        }
    }
    // Both loads leave every key they inserted in the provider: the snapshot load hands its
    // keys over as it goes, the append-only file load writes its changes at its end.
    gcEndEpoch(serverTL->gcEpoch, false);
}

void InitServerLast() {
    // The threads started here inherit the mask: SIGTERM and SIGINT are the signal thread's.
    blockShutdownSignals();
    moduleFireServerEvent(MODULE_EVENT_LOADING, MODULE_SUBEVENT_LOADING_STORAGE_START, nullptr);
    dbStorageProviderInitializeAll();
    moduleFireServerEvent(MODULE_EVENT_LOADING, MODULE_SUBEVENT_LOADING_ENDED, nullptr);
    bioInit();
    set_jemalloc_bg_thread(cserver.jemalloc_bg_thread);
    g_pserver->initial_memory_usage = zmalloc_used_memory_exact();
    g_pserver->asyncworkqueue = new AsyncWorkQueue(cserver.cthreads, serverAsyncWorkQueueHooks());
    // This unblocks the signals rather than restoring an earlier mask: a caller that had them
    // blocked finds them unblocked. The threads started above keep their own blocked mask.
    unblockShutdownSignals();
}

// ---- Signals ----

namespace {

// Signal context: digits only, no formatting functions.
size_t appendDecimal(char *buf, size_t off, size_t cap, long long value) {
    // The longest 64-bit value takes 20 characters with its sign, plus the terminator.
    char digits[24];
    const int len = ll2string(digits, sizeof(digits), value);
    // Leaves room for the terminator, so an overlong number is cut instead of overrunning.
    // Requires off < cap on entry. The returned offset is that of the terminator, which lets the
    // calls be chained.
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
    // Process 4321 with file number 7 gives "temp-4321-7.qdb", relative to the working directory.
    // Even with two 20-character numbers the name takes 5 + 20 + 1 + 20 + 4 = 50 bytes and a
    // terminator, so it is not cut.
    char name[64];
    size_t off = appendText(name, 0, sizeof(name), "temp-");
    off = appendDecimal(name, off, sizeof(name), cserver.pid);
    off = appendText(name, off, sizeof(name), "-");
    off = appendDecimal(name, off, sizeof(name), __atomic_load_n(&g_pserver->qdbThreadVars.tmpfileNum, __ATOMIC_RELAXED));
    appendText(name, off, sizeof(name), ".qdb");
    unlink(name);
}

// Runs either as a real signal handler or as a plain call from signalThreadMain, so it must keep
// to what a handler may do. It only records the request in a flag; the shutdown work itself is
// done elsewhere.
void sigShutdownHandler(int sig) {
    // A handler can interrupt code that is about to read errno, so the value is put back at the
    // end.
    const int saved_errno = errno;
    const char *msg;
    switch (sig) {
    case SIGINT: msg = "Received SIGINT scheduling shutdown..."; break;
    case SIGTERM: msg = "Received SIGTERM scheduling shutdown..."; break;
    default: msg = "Received shutdown signal, scheduling shutdown...";
    }

    // Either flag counts, whoever set it: a SIGTERM or SHUTDOWN SOFT followed by one SIGINT also
    // exits at once. A repeated SIGTERM merely repeats the request.
    if (sig == SIGINT && (g_pserver->shutdown_asap || g_pserver->soft_shutdown)) {
        serverLogFromHandler(LL_WARNING, "You insist... exiting now.");
        removeSaveTempFileFromHandler();
        // exit() would run atexit handlers and static destructors, which is not allowed in signal
        // context.
        _exit(1);
    }
    if (g_pserver->loading) {
        serverLogFromHandler(LL_WARNING, "Received shutdown signal during loading, exiting now.");
        _exit(0);
    }
    serverLogFromHandler(LL_WARNING, msg);
    if (loadSettingRelaxed(g_pserver->config_soft_shutdown))
        g_pserver->soft_shutdown = true;
    else
        g_pserver->shutdown_asap = 1;
    errno = saved_errno;
}

// Takes the shutdown signals synchronously, for good: a handler run asynchronously on some
// thread may be held back (a thread sanitizer delays it until that thread next enters a call
// it intercepts), and a shutdown request would wait on it.
void *signalThreadMain(void *) {
    // sigwait needs these signals blocked in the calling thread; the mask is inherited from
    // startSignalThread.
    const sigset_t set = shutdownSignalSet();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) sigShutdownHandler(sig);
    }
    return nullptr;
}

}  // namespace

// The signals are blocked before the thread is created so that it starts with them blocked. On
// success they stay blocked in the caller too, which leaves them for sigwait to collect.
void startSignalThread() {
    blockShutdownSignals();
    pthread_t thread;
    const int err = pthread_create(&thread, nullptr, signalThreadMain, nullptr);
    if (err != 0) {
        // The handlers still run wherever the kernel delivers the signals.
        unblockShutdownSignals();
        // pthread_create returns its error code instead of setting errno.
        serverLog(LL_WARNING, "Failed to create the signal thread: %s", strerror(err));
        return;
    }
    pthread_detach(thread);
}

void setupSignalHandlers() {
    struct sigaction act = {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = sigShutdownHandler;
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    if (g_pserver->crashlog_enabled) {
        // SA_RESETHAND restores the default action on entry and SA_NODEFER leaves the signal
        // unblocked, so a second fault of the same kind inside the handler ends the process
        // instead of looping. SA_SIGINFO selects the sa_sigaction form of the handler.
        act.sa_flags = SA_NODEFER | SA_RESETHAND | SA_SIGINFO;
        act.sa_sigaction = sigsegvHandler;
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &act, nullptr);
    }
}

// Restores the default action for the crash signals that setupSignalHandlers takes over, so the
// two lists must stay in step. The SIGTERM and SIGINT handlers are left in place.
void removeSignalHandlers() {
    struct sigaction act = {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER | SA_RESETHAND;
    act.sa_handler = SIG_DFL;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &act, nullptr);
}

// ---- Shutdown and restart ----

int prepareForShutdown(int flags) {
    // On C_ERR the server keeps running: both failing returns come before the pid file, the
    // listening sockets and the event loops are touched, though children killed by then are gone.
    // On C_OK the loops have been told to stop and the caller holds the global lock again.
    serverAssert(GlobalLocksAcquired());
    // Replaces the flags outright, so an explicit save request is dropped as well: saving while
    // loading would overwrite the snapshot with a partial data set.
    if (g_pserver->loading || g_pserver->sentinel_mode) flags = SHUTDOWN_NOSAVE;
    const bool fSave = flags & SHUTDOWN_SAVE;
    const bool fNoSave = flags & SHUTDOWN_NOSAVE;
    serverLog(LL_WARNING, "User requested shutdown...");
    ldbKillForkedSessions();

    if (g_pserver->qdbThreadVars.fQdbThreadActive) {
        serverLog(LL_WARNING, "There is a child saving an .qdb. Killing it!");
        // Joined at once (thread mode): the final save below reuses the temporary file's name.
        killQDBChild(true);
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
        // Buffered changes are written first because fdatasync covers only what has reached the
        // file. A failed sync is logged and the shutdown goes on.
        flushAppendOnlyFile(1);
        if (g_pserver->aof_fd != -1 && fdatasync(g_pserver->aof_fd) == -1)
            serverLog(LL_WARNING, "Fail to fsync the AOF file: %s.", strerror(errno));
    }

    // Without flags, a snapshot is written only if save points are configured. SHUTDOWN_SAVE
    // forces one even with none, and SHUTDOWN_NOSAVE suppresses it despite them.
    if ((g_pserver->saveparamslen > 0 && !fNoSave) || fSave) {
        serverLog(LL_NOTICE, "Saving the final QDB snapshot before exiting.");
        qdbSaveInfo rsi;
        if (qdbSave(nullptr, qdbPopulateSaveInfo(&rsi)) != C_OK) {
            serverLog(LL_WARNING, "Error trying to save the DB, can't exit.");
            return C_ERR;
        }
        saveMasterStatusToStorage(true);
    }
    // Every change reaches the provider before the process ends.
    dbFlushStorageAll(false);

    moduleFireServerEvent(MODULE_EVENT_SHUTDOWN, 0, nullptr);

    if (cserver.daemonize || cserver.pidfile != nullptr) {
        serverLog(LL_NOTICE, "Removing the pid file.");
        removePidFile();
    }

    replicationBatchReset();
    flushSlavesOutputBuffers();

    closeListeningSockets(1);

    if (g_pserver->asyncworkqueue != nullptr) {
        // Its workers may be waiting for the global lock to finish their pass.
        int depth = 0;
        // The lock may be held several levels deep, and one release would not free it. The levels
        // are counted so that the same number can be taken again after the workers have stopped.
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
        // The stop is posted to each loop instead of being called directly. The lambda copies el,
        // since the variable ends with this iteration.
        const int res = aePostFunction(el, [el] { aeStop(el); }, false);
        serverAssert(res == AE_OK);
    }

    serverLog(LL_WARNING, "%s is now ready to exit, bye bye...", g_pserver->sentinel_mode ? "Sentinel" : "Tamzo");
    return C_OK;
}

// Takes at most one option, in any letter case. A soft shutdown replies OK and returns while the
// server keeps serving; the other forms do the work here, under the global lock that
// prepareForShutdown asserts.
void shutdownCommand(client *c) {
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    int flags = SHUTDOWN_NOFLAGS;
    if (c->argc == 2) {
        const char *opt = szFromObj(c->argv[1]);
        if (!strcasecmp(opt, "nosave")) {
            flags = SHUTDOWN_NOSAVE;
        } else if (!strcasecmp(opt, "save")) {
            flags = SHUTDOWN_SAVE;
        } else if (!strcasecmp(opt, "soft")) {
            // The cron ends the server once only replicas, masters, monitors and blocked
            // clients are left.
            g_pserver->soft_shutdown = true;
            serverLog(LL_WARNING, "Soft Shutdown Initiated");
            addReply(c, shared.ok);
            return;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    // Success leaves by exception, so no reply is queued here; only a refused shutdown answers the
    // client.
    if (prepareForShutdown(flags) == C_OK) throw ShutdownException();
    addReplyError(c, "Errors trying to SHUTDOWN. Check logs.");
}

// Returns only on failure, with C_ERR; on success the process image is replaced. The executable
// check and the config rewrite come before the graceful shutdown because a failure there leaves
// the server fully working.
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
    // With maxclients at 10000 this covers descriptors 3 to 11023. Standard input, output and
    // error stay open for the new process.
    const int maxfd = static_cast<int>(g_pserver->maxclients) + 1024;
    for (int fd = 3; fd < maxfd; fd++) {
        // Marking lets the kernel close the descriptors at execve, while other threads can still
        // use them until then. The close is reached when fcntl fails, as it does for a number that
        // is not open.
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) close(fd);
    }
    // Only the graceful path has flushed the provider, in prepareForShutdown, before it is deleted
    // here.
    if ((flags & RESTART_SERVER_GRACEFULLY) && g_pserver->m_pstorageFactory != nullptr) {
        dbStorageProviderDeleteAll();
        delete g_pserver->metadataDb;
        g_pserver->metadataDb = nullptr;
    }
    if (delay_ms) usleep(delay_ms * 1000);
    // Argument 0 becomes the path of the executable; the other saved arguments are passed on
    // unchanged.
    zfree(cserver.exec_argv[0]);
    cserver.exec_argv[0] = zstrdup(cserver.executable);
    execve(cserver.executable, cserver.exec_argv, environ);
    // Reached only when execve fails. After a graceful shutdown there is no working server to
    // return to, so the process ends.
    _exit(1);
}
