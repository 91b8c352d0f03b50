// The sentinel's script queue and the children that run its scripts.

#include "sentinelscripts.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "adlist.h"
#include "aelocker.h"
#include "server.h"
#include "serverlog.h"

// ---- Scripts ----

void sentinelReleaseScriptJob(sentinelScriptJob *sj) {
    for (int j = 0; sj->argv[j] != nullptr; j++) sdsfree(sj->argv[j]);
    zfree(sj->argv);
    zfree(sj);
}

void releaseScriptJobFromQueue(void *sj) { sentinelReleaseScriptJob(static_cast<sentinelScriptJob *>(sj)); }

void sentinelScheduleScriptExecution(const char *path, ...) {
    const char *args[SENTINEL_SCRIPT_MAX_ARGS];
    int argc = 0;
    args[argc++] = path;
    va_list ap;
    va_start(ap, path);
    while (argc < SENTINEL_SCRIPT_MAX_ARGS) {
        const char *arg = va_arg(ap, const char *);
        if (arg == nullptr) break;
        args[argc++] = arg;
    }
    va_end(ap);

    sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(zcalloc(sizeof(*sj)));
    sj->argv = static_cast<sds *>(zmalloc(sizeof(sds) * (argc + 1)));
    for (int j = 0; j < argc; j++) sj->argv[j] = sdsnew(args[j]);
    sj->argv[argc] = nullptr;
    listAddNodeTail(sentinel.scripts_queue, sj);

    // A queue kept full by a script that never succeeds must not grow without bound: the
    // oldest waiting job makes room. Running jobs stay, their children are still ours.
    if (listLength(sentinel.scripts_queue) <= SENTINEL_SCRIPT_MAX_QUEUE) return;
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const sentinelScriptJob *old = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        if (old->flags & SENTINEL_SCRIPT_RUNNING) continue;
        listDelNode(sentinel.scripts_queue, ln);  // the queue's free method releases the job
        break;
    }
}

mstime_t sentinelScriptRetryDelay(int retry_num) {
    mstime_t delay = SENTINEL_SCRIPT_RETRY_DELAY;
    while (retry_num-- > 1) delay *= 2;
    return delay;
}

// Forks a child that becomes the job's script. The child runs beside the sentinel's other
// threads' inherited state, so it does nothing but execve: what it must not keep is
// close-on-exec. The fork lock keeps every other thread out of the structures it copies.
static pid_t sentinelForkScript(const sentinelScriptJob *sj) {
    aeAcquireForkLock();
    const pid_t pid = fork();
    if (pid == 0) {
        execve(sj->argv[0], sj->argv, environ);
        _exit(2);  // not startable: an error, not retried
    }
    const int fork_errno = errno;
    aeReleaseForkLock();
    errno = fork_errno;
    return pid;
}

void sentinelRunPendingScripts() {
    serverAssert(GlobalLocksAcquired());
    const mstime_t now = mstime();
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while (sentinel.running_scripts < SENTINEL_SCRIPT_MAX_RUNNING && (ln = listNext(&li)) != nullptr) {
        sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        if (sj->flags & SENTINEL_SCRIPT_RUNNING) continue;
        if (sj->start_time != 0 && sj->start_time > now) continue;
        sj->flags |= SENTINEL_SCRIPT_RUNNING;
        sj->start_time = mstime();
        sj->retry_num++;
        const pid_t pid = sentinelForkScript(sj);
        if (pid == -1) {
            // Kept in place with its start time: it is tried again at the next timer run.
            sentinelEvent(LL_WARNING, "-script-error", nullptr, "%s %d %d", sj->argv[0], 99, 0);
            sj->flags &= ~SENTINEL_SCRIPT_RUNNING;
            sj->pid = 0;
            continue;
        }
        sentinel.running_scripts++;
        sj->pid = pid;
        sentinelEvent(LL_DEBUG, "+script-child", nullptr, "%ld", static_cast<long>(pid));
    }
}

static listNode *sentinelGetScriptListNodeByPid(pid_t pid) {
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        if ((sj->flags & SENTINEL_SCRIPT_RUNNING) && sj->pid == pid) return ln;
    }
    return nullptr;
}

void sentinelCollectTerminatedScripts() {
    serverAssert(GlobalLocksAcquired());
    int statloc;
    pid_t pid;
    while ((pid = waitpid(-1, &statloc, WNOHANG)) > 0) {
        const int exitcode = WIFEXITED(statloc) ? WEXITSTATUS(statloc) : 0;
        const int bysignal = WIFSIGNALED(statloc) ? WTERMSIG(statloc) : 0;
        sentinelEvent(LL_DEBUG, "-script-child", nullptr, "%ld %d %d", static_cast<long>(pid), exitcode, bysignal);
        listNode *ln = sentinelGetScriptListNodeByPid(pid);
        if (ln == nullptr) {
            serverLog(LL_WARNING, "waitpid() returned a pid (%ld) we can't find in our scripts execution queue!",
                      static_cast<long>(pid));
            continue;
        }
        sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        // Status 1 and signals are taken as passing trouble; any other failure is final.
        if ((bysignal || exitcode == 1) && sj->retry_num < SENTINEL_SCRIPT_MAX_RETRY) {
            sj->flags &= ~SENTINEL_SCRIPT_RUNNING;
            sj->pid = 0;
            sj->start_time = mstime() + sentinelScriptRetryDelay(sj->retry_num);
        } else {
            if (bysignal || exitcode != 0)
                sentinelEvent(LL_WARNING, "-script-error", nullptr, "%s %d %d", sj->argv[0], bysignal, exitcode);
            listDelNode(sentinel.scripts_queue, ln);
        }
        sentinel.running_scripts--;
    }
}

void sentinelKillTimedoutScripts() {
    serverAssert(GlobalLocksAcquired());
    const mstime_t now = mstime();
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        if (!(sj->flags & SENTINEL_SCRIPT_RUNNING) || now - sj->start_time <= SENTINEL_SCRIPT_MAX_RUNTIME) continue;
        sentinelEvent(LL_WARNING, "-script-timeout", nullptr, "%s %ld", sj->argv[0], static_cast<long>(sj->pid));
        // Collected at a later run like any child ended by a signal.
        kill(sj->pid, SIGKILL);
    }
}

void sentinelCallClientReconfScript(sentinelQuarvInstance *master, int role, const char *state,
                                    const sentinelAddr *from, const sentinelAddr *to) {
    if (master->client_reconfig_script == nullptr) return;
    const std::string fromport = std::to_string(from->port);
    const std::string toport = std::to_string(to->port);
    sentinelScheduleScriptExecution(master->client_reconfig_script, master->name,
                                    role == SENTINEL_LEADER ? "leader" : "observer", state, announceSentinelAddr(from),
                                    fromport.c_str(), announceSentinelAddr(to), toport.c_str(), nullptr);
}
