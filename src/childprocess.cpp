// Child processes: the fork, the bookkeeping of the current child and its reaping.

#include "childprocess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "aof.h"
#include "db.h"
#include "latency.h"
#include "listen.h"
#include "module.h"
#include "monotonic.h"
#include "procenv.h"
#include "qdb.h"
#include "replication.h"
#include "s3snapshot.h"
#include "scriptdebug.h"
#include "serverlog.h"

namespace {

void sigKillChildHandler(int) {
    const int level = g_pserver->in_fork_child == CHILD_TYPE_MODULE ? LL_VERBOSE : LL_WARNING;
    serverLogFromHandler(level, "Received SIGUSR1 in child, exiting now.");
    // Before the exit closes the stream: the S3 tool must not store a cut snapshot.
    killRunningS3ToolFromHandler();
    // `_exit` may be called from a signal handler, `exit` may not. The status is the one
    // decodeChildExitStatus turns into a stop by SIGUSR1.
    _exit(SERVER_CHILD_NOERROR_RETVAL);
}

}  // namespace

// A save thread has no pid, so its own flag is tested beside the child process.
int hasActiveChildProcessOrBGSave() {
    return hasActiveChildProcess() || g_pserver->qdbThreadVars.fQdbThreadActive;
}

// quarvFork records no pid for other purposes and lets them run beside an existing child.
int isMutuallyExclusiveChildType(int type) {
    return type == CHILD_TYPE_QDB || type == CHILD_TYPE_AOF || type == CHILD_TYPE_MODULE;
}

// Reads the current child state, so callers change `child_pid` and `child_type` first and call
// this afterwards.
void updateDictResizePolicy() {
    if (!hasActiveChildProcess())
        dictEnableResize();
    else
        dictDisableResize();
}

// Runs after the done handler and receiveChildInfo, because it clears the type they were chosen by
// and closes the info pipe.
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
    // The nodes file's lock belongs to the server: a child that held it on would keep a
    // restarted server off its own file.
    if (g_pserver->cluster_config_file_lock_fd != -1) close(g_pserver->cluster_config_file_lock_fd);
    // Slots without an event loop have a null `el` and are skipped.
    for (quarvServerThreadVars &vars : g_pserver->rgthreadvar) {
        if (vars.el != nullptr) aeClosePipesForForkChild(vars.el);
    }
    if (g_pserver->modulethreadvar.el != nullptr) aeClosePipesForForkChild(g_pserver->modulethreadvar.el);
    // The pid file is the parent's: a child must never remove it.
    zfree(cserver.pidfile);
    // The pointer is cleared so that no later exit path in the child finds a path to remove or
    // frees it again.
    cserver.pidfile = nullptr;
}

// The rate is in GiB per second: with 2 GiB in use and a fork of 10000 us it is 2 * 1000000 /
// 10000 = 200, and the latency sample is 10 ms. A time of 0 gives rate 0 instead of a division by
// zero.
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
    // A module thread forks holding the GIL and the global lock; it holds no fork-lock share.
    serverAssert(serverTL == &g_pserver->modulethreadvar ||
                 std::any_of(g_pserver->rgthreadvar, g_pserver->rgthreadvar + cserver.cthreads,
                             [](const quarvServerThreadVars &vars) { return serverTL == &vars; }));
    // Taken before the fork lock, so the recorded fork time includes the wait for it; the
    // "fork-lock" sample shows that wait alone.
    const long long start = ustime();
    const bool fExclusive = isMutuallyExclusiveChildType(purpose);
    if (fExclusive) {
        if (hasActiveChildProcess()) return -1;
        // Opened before the fork so that parent and child both inherit it; a failed fork closes it
        // again below.
        openChildInfoPipe();
    }

    const monotime lockStart = getMonotonicUs();
    aeAcquireForkLock();
    latencyAddSampleIfNeeded("fork-lock", static_cast<long long>((getMonotonicUs() - lockStart) / 1000));

    const pid_t childpid = fork();
    if (childpid == 0) {
        // Only this thread exists in the child: threads of the parent caught inside the fork
        // lock would never let it be released normally.
        aeForkLockInChild();
        // Set before the signal handler is installed, since sigKillChildHandler picks its log
        // level from it.
        g_pserver->in_fork_child = purpose;
        setOOMScoreAdj(CONFIG_OOM_BGCHILD);
        setupChildSignalHandlers();
        // The parent takes these on its signal thread, which the child does not have.
        unblockShutdownSignals();
        closeChildUnusedResourceAfterFork();
        return 0;
    }
    // Releasing the lock and recording statistics may overwrite errno, so it is kept here and
    // restored for the caller when the fork failed.
    const int fork_errno = errno;
    aeReleaseForkLock();

    // Counts and times failed attempts too, as the result is tested only below.
    g_pserver->stat_total_forks++;
    recordForkTime(start);

    if (childpid == -1) {
        if (fExclusive) closeChildInfoPipe();
        errno = fork_errno;
        return -1;
    }
    // Only an exclusive child takes the single child slot. The pid of another one never matches
    // `child_pid`, so checkChildrenDone offers it to ldbRemoveChild.
    if (fExclusive) {
        g_pserver->child_pid = childpid;
        g_pserver->child_type = purpose;
        g_pserver->stat_current_cow_bytes = 0;
        g_pserver->stat_current_cow_updated = 0;
        g_pserver->stat_current_save_keys_processed = 0;
        g_pserver->stat_module_progress = 0;
        // Total over all databases, against which the processed count starts at 0: databases of
        // 300 and 200 keys give 500.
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

// `_exit` skips the atexit handlers and the stdio flush, which would otherwise act on state copied
// from the parent.
void exitFromChild(int retcode) { _exit(retcode); }

// Exit 0 gives code 0 and signal 0; death by SIGKILL gives -1 and 9; exit 255 gives 1 and SIGUSR1.
// The nonzero signal makes checkChildrenDone treat a stopped child as ended by a signal and skip
// its info.
void decodeChildExitStatus(int statloc, int *pexitcode, int *pbysignal) {
    *pexitcode = WIFEXITED(statloc) ? WEXITSTATUS(statloc) : -1;
    *pbysignal = WIFSIGNALED(statloc) ? WTERMSIG(statloc) : 0;
    // A child told to stop is not a failed save.
    if (*pexitcode == SERVER_CHILD_NOERROR_RETVAL) {
        *pbysignal = SIGUSR1;
        *pexitcode = 1;
    }
}

// Polls without waiting for a running child and handles at most one ended child per call. While a
// save thread is active, it returns before reaching waitpid.
void checkChildrenDone() {
    auto &save = g_pserver->qdbThreadVars;
    if (save.fQdbThreadActive && !cserver.fForkBgSave) {
        // Joining before `fDone` could block the server until the save ends, and a thread must not
        // be joined twice, hence the check of `fJoining`.
        if (!save.fDone || save.fJoining) return;
        void *result = nullptr;
        const int err = pthread_join(save.qdb_child_thread, &result);
        if (err == 0) {
            // The thread returns its exit code in the pointer value itself; it is converted, never
            // dereferenced.
            const int exitcode = static_cast<int>(reinterpret_cast<intptr_t>(result));
            // The cancel flag stands where a process save passes "ended by a signal", so it is
            // reset only after the handler has received it.
            backgroundSaveDoneHandler(exitcode, save.fQdbThreadCancel);
            save.fQdbThreadCancel = false;
            save.fDone = false;
            // Must precede closing the pipe the info is read from.
            if (exitcode == 0) receiveChildInfo();
            closeChildInfoPipe();
        } else if (err != EBUSY && err != EAGAIN) {
            serverLog(LL_WARNING, "Error joining the background QDB save thread: %s\n", strerror(err));
        }
        return;
    }

    int statloc = 0;
    // With WNOHANG, 0 means that children exist but none has ended.
    const pid_t pid = waitpid(-1, &statloc, WNOHANG);
    if (pid == 0) return;
    if (pid == -1 && errno == ECHILD) return;  // nothing to reap: not worth a warning

    int exitcode, bysignal;
    decodeChildExitStatus(statloc, &exitcode, &bysignal);

    if (pid == -1) {
        serverLog(LL_WARNING, "waitpid() returned an error: %s. child_type: %s, child_pid = %d", strerror(errno),
                  strChildType(g_pserver->child_type), (int)g_pserver->child_pid);
    } else if (pid == g_pserver->child_pid) {
        // The type is still that of the ended child here; resetChildState clears it only after the
        // handler has run.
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
    // Comes after resetChildState, so that a fork started here is not refused because of the child
    // just reaped.
    replicationStartPendingFork();
}

// Replaces the SIGUSR1 disposition inherited through the fork. The handler takes only the signal
// number, so SA_SIGINFO is not set.
void setupChildSignalHandlers() {
    struct sigaction act = {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = sigKillChildHandler;
    sigaction(SIGUSR1, &act, nullptr);
}
