// The process: roles, start-up helpers, fork and child processes, signals, shutdown and
// restart.

#include "process.h"

#include "aof.h"
#include "debug.h"
#include "bio.h"
#include "db.h"
#include "latency.h"
#include "listen.h"
#include "module.h"
#include "networking.h"
#include "procenv.h"
#include "propagate.h"
#include "qdb.h"
#include "replication.h"
#include "replies.h"
#include "scripting.h"
#include "server.h"
#include "serverlog.h"
#include "serverthreads.h"
#include "snapshot.h"

#include "configfile.h"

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
#include "release.h"
#include "monotonic.h"
#include "util.h"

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
        qdbSaveInfo rsi;
        // Keys of the file are new here: a repeated one is refused, never merged.
        rsi.fForceSetKey = 0;
        if (qdbLoad(&rsi, 0) == C_OK) {
            serverLog(LL_NOTICE, "DB loaded from disk: %.3f seconds", static_cast<double>(ustime() - start) / 1000000);
            // Not yet built: a replica taking the file's replication id and offset as its own.
        } else if (errno != ENOENT) {
            serverLog(LL_WARNING, "Fatal error loading the DB: %s. Exiting.", strerror(errno));
            exit(1);
        }
    }
    gcEndEpoch(serverTL->gcEpoch, false);
}

void InitServerLast() {
    // The threads started here inherit the mask: SIGTERM and SIGINT are the signal thread's.
    blockShutdownSignals();
    dbStorageProviderInitializeAll();
    bioInit();
    set_jemalloc_bg_thread(cserver.jemalloc_bg_thread);
    g_pserver->initial_memory_usage = zmalloc_used_memory_exact();
    g_pserver->asyncworkqueue = new AsyncWorkQueue(cserver.cthreads, serverAsyncWorkQueueHooks());
    unblockShutdownSignals();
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
    moduleFireServerEvent(MODULE_EVENT_FORK_CHILD, MODULE_SUBEVENT_FORK_CHILD_DIED, nullptr);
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

void recordForkTime(long long start) {
    g_pserver->stat_fork_time = ustime() - start;
    g_pserver->stat_fork_rate = g_pserver->stat_fork_time > 0
                                    ? static_cast<double>(zmalloc_used_memory()) * 1000000 /
                                          g_pserver->stat_fork_time / (1024 * 1024 * 1024)
                                    : 0;
    latencyAddSampleIfNeeded("fork", g_pserver->stat_fork_time / 1000);
}

int quarvFork(int purpose) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(std::any_of(g_pserver->rgthreadvar, g_pserver->rgthreadvar + cserver.cthreads,
                             [](const quarvServerThreadVars &vars) { return serverTL == &vars; }));
    const long long start = ustime();
    const bool fExclusive = isMutuallyExclusiveChildType(purpose);
    if (fExclusive) {
        if (hasActiveChildProcess()) return -1;
        openChildInfoPipe();
    }

    const monotime lockStart = getMonotonicUs();
    aeAcquireForkLock();
    latencyAddSampleIfNeeded("fork-lock", static_cast<long long>((getMonotonicUs() - lockStart) / 1000));

    const pid_t childpid = fork();
    if (childpid == 0) {
        // Only this thread exists in the child: no reader can be waiting for a wake-up.
        aeForkLockInChild();
        aeReleaseForkLock();
        g_pserver->in_fork_child = purpose;
        setOOMScoreAdj(CONFIG_OOM_BGCHILD);
        setupChildSignalHandlers();
        // The parent takes these on its signal thread, which the child does not have.
        unblockShutdownSignals();
        closeChildUnusedResourceAfterFork();
        return 0;
    }
    const int fork_errno = errno;
    aeReleaseForkLock();

    g_pserver->stat_total_forks++;
    recordForkTime(start);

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
    moduleFireServerEvent(MODULE_EVENT_FORK_CHILD, MODULE_SUBEVENT_FORK_CHILD_BORN, nullptr);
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
        if (!save.fDone || save.fJoining) return;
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

void sigKillChildHandler(int) {
    const int level = g_pserver->in_fork_child == CHILD_TYPE_MODULE ? LL_VERBOSE : LL_WARNING;
    serverLogFromHandler(level, "Received SIGUSR1 in child, exiting now.");
    _exit(SERVER_CHILD_NOERROR_RETVAL);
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
    if (loadSettingRelaxed(g_pserver->config_soft_shutdown))
        g_pserver->soft_shutdown = true;
    else
        g_pserver->shutdown_asap = 1;
    errno = saved_errno;
}

sigset_t shutdownSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Takes the shutdown signals synchronously, for good: a handler run asynchronously on some
// thread may be held back (a thread sanitizer delays it until that thread next enters a call
// it intercepts), and a shutdown request would wait on it.
void *signalThreadMain(void *) {
    const sigset_t set = shutdownSignalSet();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) sigShutdownHandler(sig);
    }
    return nullptr;
}

}  // namespace

void blockShutdownSignals() {
    const sigset_t set = shutdownSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockShutdownSignals() {
    const sigset_t set = shutdownSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void startSignalThread() {
    blockShutdownSignals();
    pthread_t thread;
    const int err = pthread_create(&thread, nullptr, signalThreadMain, nullptr);
    if (err != 0) {
        // The handlers still run wherever the kernel delivers the signals.
        unblockShutdownSignals();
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
        act.sa_flags = SA_NODEFER | SA_RESETHAND | SA_SIGINFO;
        act.sa_sigaction = sigsegvHandler;
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &act, nullptr);
    }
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
        flushAppendOnlyFile(1);
        if (g_pserver->aof_fd != -1 && fdatasync(g_pserver->aof_fd) == -1)
            serverLog(LL_WARNING, "Fail to fsync the AOF file: %s.", strerror(errno));
    }

    if ((g_pserver->saveparamslen > 0 && !fNoSave) || fSave) {
        serverLog(LL_NOTICE, "Saving the final QDB snapshot before exiting.");
        qdbSaveInfo rsi;
        if (qdbSave(nullptr, qdbPopulateSaveInfo(&rsi)) != C_OK) {
            serverLog(LL_WARNING, "Error trying to save the DB, can't exit.");
            return C_ERR;
        }
        for (int idb = 0; idb < cserver.dbnum; idb++) {
            if (dbProcessChanges(idb)) dbCommitChanges(idb);
        }
        saveMasterStatusToStorage(true);
    }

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
