// The process's place on the machine: supervisor detection, detaching, the pid file, the
// process title, the open-files limit, the OOM-killer score, the start banner and the
// warnings about kernel settings. See server.h for the contract.

#include "procenv.h"

#include "motd.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "release.h"
#include "server.h"
#include "storageprovider.h"
#include "serverlog.h"
#include "setcpuaffinity.h"
#include "setproctitle.h"

// ---- Supervision ----

int quarvCommunicateSystemd(const char *) { return 0; }

// Returns 1 only after the process has been stopped and continued again. Without the variable it
// returns 0 at once, because a process that stopped with nothing waiting for it would stay
// stopped.
int quarvSupervisedUpstart() {
    if (getenv("UPSTART_JOB") == nullptr) {
        serverLog(LL_WARNING, "upstart supervision requested, but UPSTART_JOB not found!");
        return 0;
    }
    serverLog(LL_NOTICE, "supervised by upstart, will stop to signal readiness.");
    // Upstart's "expect stop" waits for this stop and continues the process itself.
    raise(SIGSTOP);
    // Runs only after the process has been continued. With the variable gone, a second call takes
    // the early return instead of stopping again, and child processes do not inherit it.
    unsetenv("UPSTART_JOB");
    return 1;
}

// Returns 1 only when the upstart handshake was completed. Autodetection tries upstart first and
// looks at NOTIFY_SOCKET only if UPSTART_JOB is absent. Both systemd routes log a warning and
// return 0.
int quarvIsSupervised(int mode) {
    switch (mode) {
    case SUPERVISED_AUTODETECT:
        if (getenv("UPSTART_JOB") != nullptr) {
            serverLog(LL_VERBOSE, "Upstart supervision detected.");
            if (!quarvSupervisedUpstart()) return 0;
            // Replaces the autodetect setting with what was found, so later readers of
            // supervised_mode see the actual supervisor.
            cserver.supervised_mode = SUPERVISED_UPSTART;
            return 1;
        }
        if (getenv("NOTIFY_SOCKET") != nullptr) {
            serverLog(LL_VERBOSE, "Systemd supervision detected.");
            serverLog(LL_WARNING,
                      "systemd supervision requested or auto-detected, but Tamzo is compiled without libsystemd "
                      "support!");
        }
        return 0;
    case SUPERVISED_UPSTART:
        return quarvSupervisedUpstart();
    case SUPERVISED_SYSTEMD:
        serverLog(LL_WARNING,
                  "WARNING supervised by systemd - you MUST set appropriate values for TimeoutStartSec and "
                  "TimeoutStopSec in your service unit.");
        return 0;
    default:
        return 0;
    }
}

// ---- Daemon and pid file ----

void daemonize() {
    // Only the child goes on past the exit below, so whatever depends on the process id, such as
    // createPidFile, has to run after this function.
    const pid_t pid = fork();
    if (pid == -1) {
        // Ending here would stop the server with a success status and nothing running.
        serverLog(LL_WARNING, "Can't fork to daemonize, staying in the foreground: %s", strerror(errno));
        return;
    }
    if (pid != 0) exit(0);
    // The new session detaches the child from the controlling terminal. It can succeed because a
    // freshly forked child is not a process group leader.
    setsid();
    const int fd = open("/dev/null", O_RDWR, 0);
    if (fd != -1) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // If the standard descriptors were closed at the start, open may return one of the numbers
        // 0 to 2. Closing it then would undo the redirection just made.
        if (fd > STDERR_FILENO) close(fd);
    }
}

void createPidFile() {
    // The default path is stored in cserver, not just used here, so that removePidFile later
    // unlinks the same file.
    if (cserver.pidfile == nullptr) cserver.pidfile = zstrdup(CONFIG_DEFAULT_PID_FILE);
    FILE *fp = fopen(cserver.pidfile, "w");
    // A file that cannot be written is not treated as fatal: the server runs on without one, and
    // nothing is logged.
    if (fp == nullptr) return;
    fprintf(fp, "%d\n", (int)getpid());
    fclose(fp);
}

void removePidFile() {
    if (cserver.pidfile != nullptr) unlink(cserver.pidfile);
}

// ---- Process title ----

static sds quarvProcTitleGetVariable(const sds varname, void *arg) {
    if (!strcmp(varname, "title")) return sdsnew(static_cast<const char *>(arg));
    if (!strcmp(varname, "listen-addr")) {
        // The plain port wins over the TLS one, and the first bind address stands for all of them.
        // With no bind address, port 0 and TLS port 6380 this gives "*:6380". The socket form is
        // used only when both ports are 0.
        if (g_pserver->port || g_pserver->tls_port)
            return sdscatprintf(sdsempty(), "%s:%u",
                                g_pserver->bindaddr_count ? g_pserver->bindaddr[0] : "*",
                                (unsigned)(g_pserver->port ? g_pserver->port : g_pserver->tls_port));
        return sdscatprintf(sdsempty(), "unixsocket:%s", g_pserver->unixsocket ? g_pserver->unixsocket : "");
    }
    if (!strcmp(varname, "server-mode")) {
        if (g_pserver->cluster_enabled) return sdsnew("[cluster]");
        if (g_pserver->sentinel_mode) return sdsnew("[sentinel]");
        return sdsempty();
    }
    if (!strcmp(varname, "config-file")) return sdsnew(cserver.configfile ? cserver.configfile : "");
    if (!strcmp(varname, "port")) return sdscatprintf(sdsempty(), "%u", (unsigned)g_pserver->port);
    if (!strcmp(varname, "tls-port")) return sdscatprintf(sdsempty(), "%u", (unsigned)g_pserver->tls_port);
    if (!strcmp(varname, "unixsocket")) return sdsnew(g_pserver->unixsocket ? g_pserver->unixsocket : "");
    return nullptr;  // an unknown variable fails the whole expansion
}

// The expanded title trimmed of spaces, or null when the template does not expand.
static sds expandProcTitleTemplate(const char *tmpl, const char *title) {
    // The cast drops const only to fit the callback's void pointer. quarvProcTitleGetVariable
    // casts it back and does no more than read it.
    sds res = sdstemplate(tmpl, quarvProcTitleGetVariable, const_cast<char *>(title));
    if (res == nullptr) return nullptr;
    return sdstrim(res, " ");
}

// Tries the expansion without touching the real process title. A template fails if it does not
// expand, or if nothing is left once the spaces are trimmed. The server's current settings take
// part, so the result can depend on them.
int validateProcTitleTemplate(const char *tmpl) {
    sds res = expandProcTitleTemplate(tmpl, "");
    if (res == nullptr) return 0;
    const int ok = sdslen(res) != 0;
    sdsfree(res);
    return ok;
}

int quarvSetProcTitle(const char *title) {
    serverAssert(GlobalLocksAcquired());
    if (title == nullptr) title = cserver.exec_argv != nullptr ? cserver.exec_argv[0] : "";
    const char *tmpl = cserver.proc_title_template ? cserver.proc_title_template : CONFIG_DEFAULT_PROC_TITLE_TEMPLATE;
    sds proc_title = expandProcTitleTemplate(tmpl, title);
    if (proc_title == nullptr) return C_ERR;
    // The title is passed as an argument and not as the format, so a percent sign in a template or
    // path is shown as it is.
    setproctitle("%s", proc_title);
    sdsfree(proc_title);
    return C_OK;
}

// ---- OOM score ----

int setOOMScoreAdj(int process_class) {
    if (g_pserver->oom_score_adj == OOM_SCORE_ADJ_NO) return C_OK;
    // A class of -1 asks for the role to be worked out here: a server with at least one master
    // counts as a replica.
    if (process_class == -1) {
        const bool fReplica = g_pserver->masters != nullptr && listLength(g_pserver->masters) > 0;
        process_class = fReplica ? CONFIG_OOM_REPLICA : CONFIG_OOM_MASTER;
    }
    serverAssert(process_class >= 0 && process_class < CONFIG_OOM_COUNT);

    long long val = g_pserver->oom_score_adj_values[process_class];
    // In relative mode the configured value is an offset from the base. The sum can leave the
    // range the kernel accepts, so it is clamped afterwards: a base of 300 plus 800 gives 1100,
    // which becomes 1000.
    if (g_pserver->oom_score_adj == OOM_SCORE_RELATIVE) val += g_pserver->oom_score_adj_base;
    if (val > 1000) val = 1000;
    if (val < -1000) val = -1000;

    char buf[64];
    const int len = snprintf(buf, sizeof(buf), "%lld\n", val);
    const int fd = open("/proc/self/oom_score_adj", O_WRONLY);
    if (fd == -1 || write(fd, buf, len) != len) {
        // The message is built before close, which could overwrite errno.
        serverLog(LL_WARNING, "Unable to write oom_score_adj: %s", strerror(errno));
        if (fd != -1) close(fd);
        return C_ERR;
    }
    close(fd);
    return C_OK;
}

// ---- Shutdown signals ----

sigset_t shutdownSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The mask belongs to the calling thread, and threads it creates afterwards inherit it. Signals
// that arrive while blocked stay pending and are delivered after unblockShutdownSignals.
void blockShutdownSignals() {
    const sigset_t set = shutdownSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockShutdownSignals() {
    const sigset_t set = shutdownSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// ---- Kernel files ----

// The first line of a small kernel file, or false when it cannot be read.
static bool readFirstLine(const char *path, char *buf, size_t size) {
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) return false;
    // fgets fails on an empty file too, so that also counts as unreadable. On success buf is
    // terminated, keeps the newline if it fitted, and holds at most size - 1 characters. After
    // false its content must not be used.
    const bool ok = fgets(buf, (int)size, fp) != nullptr;
    fclose(fp);
    return ok;
}

// ---- Open-files limit ----

int setNofileLimit(const struct rlimit *limit) { return setrlimit(RLIMIT_NOFILE, limit); }

// The most descriptors the kernel grants any process, privileged or not; 0 when unknown.
static rlim_t nrOpenLimit(const char *path) {
    char buf[64];
    if (path == nullptr || !readFirstLine(path, buf, sizeof(buf))) return 0;
    // Text that is not a number parses as 0, which nextOpenFilesCandidate treats the same as an
    // unknown limit.
    return (rlim_t)strtoull(buf, nullptr, 10);
}

// The next limit to try after `failed` was refused. No process gets more than nr_open, and
// only a privileged one more than its hard limit, so those two come first; should even the
// hard limit be refused, halve the distance to the current limit. Whatever maxclients asks
// for, the search stays at a few dozen calls at most: CONFIG SET runs it under the global lock.
static rlim_t nextOpenFilesCandidate(rlim_t failed, rlim_t current, rlim_t nrOpen, rlim_t hard) {
    // An unknown nrOpen of 0 is never above current and so is skipped. Requiring each candidate to
    // be below the refused value makes the search go strictly down, which is what ends it.
    if (nrOpen > current && nrOpen < failed) return nrOpen;
    if (hard > current && hard < failed) return hard;
    // With a current limit of 1024 and 4096 refused, the next try is 2560, then 1792. Once the gap
    // is 1 the result is current itself, and the caller's loop stops.
    return current + (failed - current) / 2;
}

void adjustOpenFilesLimit(const char *nrOpenPath, setNofileLimitFn setLimit) {
    const rlim_t maxfiles = (rlim_t)g_pserver->maxclients + CONFIG_MIN_RESERVED_FDS +
                            (g_pserver->m_pstorageFactory != nullptr ? g_pserver->m_pstorageFactory->filedsRequired() : 0);
    struct rlimit limit;

    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        serverLog(LL_WARNING,
                  "Unable to obtain the current NOFILE limit (%s), assuming 1024 and setting the max clients "
                  "configuration accordingly.",
                  strerror(errno));
        g_pserver->maxclients = 1024 - CONFIG_MIN_RESERVED_FDS;
        return;
    }
    const rlim_t oldlimit = limit.rlim_cur;
    const rlim_t hardlimit = limit.rlim_max;
    // The limit already covers the need, so neither it nor maxclients is changed.
    if (oldlimit >= maxfiles) return;

    // Settle for what the kernel takes, trying from what is needed downwards.
    const rlim_t nrOpen = nrOpenLimit(nrOpenPath);
    rlim_t bestlimit = maxfiles;
    int setrlimit_error = 0;
    while (bestlimit > oldlimit) {
        // The soft limit may not exceed the hard one, so both are set to the same candidate.
        limit.rlim_cur = bestlimit;
        limit.rlim_max = bestlimit;
        if (setLimit(&limit) != -1) break;
        // Saved at once, because the calls that follow may change errno before the message that
        // reports it.
        setrlimit_error = errno;
        bestlimit = nextOpenFilesCandidate(bestlimit, oldlimit, nrOpen, hardlimit);
    }

    // Being below maxfiles means at least one attempt was refused, so setrlimit_error holds a real
    // error here. If no attempt succeeded, bestlimit has come down to the old limit, which is
    // still in force.
    if (bestlimit < maxfiles) {
        // Leaving no descriptors for clients is fatal. The test also guarantees that the
        // subtraction below gives at least 1 and cannot wrap.
        if (bestlimit <= CONFIG_MIN_RESERVED_FDS) {
            serverLog(LL_WARNING,
                      "Your current 'ulimit -n' of %llu is not enough for the server to start. Please increase "
                      "your open file limit to at least %llu. Exiting.",
                      (unsigned long long)oldlimit, (unsigned long long)maxfiles);
            exit(1);
        }
        const unsigned int old_maxclients = g_pserver->maxclients;
        g_pserver->maxclients = (unsigned int)(bestlimit - CONFIG_MIN_RESERVED_FDS);
        serverLog(LL_WARNING, "You requested maxclients of %u requiring at least %llu max file descriptors.",
                  old_maxclients, (unsigned long long)maxfiles);
        serverLog(LL_WARNING, "Server can't set maximum open files to %llu because of OS error: %s.",
                  (unsigned long long)maxfiles, strerror(setrlimit_error));
        serverLog(LL_WARNING,
                  "Current maximum open files is %llu. maxclients has been reduced to %u to compensate for low "
                  "ulimit. If you need higher maxclients increase 'ulimit -n'.",
                  (unsigned long long)bestlimit, g_pserver->maxclients);
    } else {
        serverLog(LL_NOTICE, "Increased maximum number of open files to %llu (it was originally set to %llu).",
                  (unsigned long long)maxfiles, (unsigned long long)oldlimit);
    }
}

// ---- Kernel settings ----

void checkTcpBacklogSettings(const char *somaxconnPath) {
    char buf[1024];
    if (!readFirstLine(somaxconnPath, buf, sizeof(buf))) return;
    const int somaxconn = atoi(buf);
    // An unparsable file yields 0 and is ignored by the first test. With a backlog of 511 and a
    // somaxconn of 128 the warning is logged.
    if (somaxconn > 0 && somaxconn < g_pserver->tcp_backlog) {
        serverLog(LL_WARNING,
                  "WARNING: The TCP backlog setting of %d cannot be enforced because "
                  "/proc/sys/net/core/somaxconn is set to the lower value of %d.",
                  g_pserver->tcp_backlog, somaxconn);
    }
}

int linuxOvercommitMemoryValue(const char *path) {
    char buf[64];
    // The -1 differs from each of the kernel's own settings, so an unreadable file does not
    // trigger the warning meant for 0.
    if (!readFirstLine(path, buf, sizeof(buf))) return -1;
    return atoi(buf);
}

static bool THPIsEnabledAlways(const char *path) {
    char buf[1024];
    if (!readFirstLine(path, buf, sizeof(buf))) return false;
    // The kernel lists all the choices on one line and puts the active one in brackets, as in
    // "[always] madvise never", so the brackets have to be part of the search.
    return strstr(buf, "[always]") != nullptr;
}

void linuxMemoryWarnings(const char *overcommitPath, const char *thpPath) {
    if (g_pserver->sentinel_mode) return;
    if (linuxOvercommitMemoryValue(overcommitPath) == 0) {
        serverLog(LL_WARNING,
                  "WARNING overcommit_memory is set to 0! Background save may fail under low memory condition. To "
                  "fix this issue add 'vm.overcommit_memory = 1' to /etc/sysctl.conf and then reboot or run the "
                  "command 'sysctl vm.overcommit_memory=1' for this to take effect.");
    }
    if (THPIsEnabledAlways(thpPath)) {
        // Turning huge pages off for this process alone is enough to make the warning needless. It
        // is still logged if the setting forbids this or the call fails.
        if (g_pserver->disable_thp && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0) return;
        serverLog(LL_WARNING,
                  "WARNING you have Transparent Huge Pages (THP) support enabled in your kernel. This will create "
                  "latency and memory usage issues with Tamzo. To fix this issue run the command 'echo madvise > "
                  "/sys/kernel/mm/transparent_hugepage/enabled' as root, and add it to your /etc/rc.local in order "
                  "to retain the setting after a reboot. Tamzo must be restarted after THP is disabled (set to "
                  "'madvise' or 'never').");
    }
}

int checkIgnoreWarning(const char *warning) {
    int argc = 0;
    sds *argv = sdssplitargs(g_pserver->ignore_warnings ? g_pserver->ignore_warnings : "", &argc);
    // The split fails on text such as an unclosed quote. No warning then counts as ignored.
    if (argv == nullptr) return 0;
    int found = 0;
    for (int j = 0; j < argc && !found; j++) found = !strcasecmp(argv[j], warning);
    sdsfreesplitres(argv, argc);
    return found;
}

// ---- Banner and CPUs ----

void quarvAsciiArt() {
    const char *mode = g_pserver->cluster_enabled ? "cluster" : g_pserver->sentinel_mode ? "sentinel" : "standalone";
    const int port = g_pserver->port ? g_pserver->port : g_pserver->tls_port;
    const bool fStdoutLog = g_pserver->logfile == nullptr || g_pserver->logfile[0] == '\0';
    // Without always_show_logo, the banner appears only when the log goes to a terminal and not
    // also to syslog. In the other cases one line with the mode and port takes its place.
    const bool fShow = (fStdoutLog && !g_pserver->syslog_enabled && isatty(fileno(stdout))) ||
                       g_pserver->always_show_logo;
    if (!fShow) {
        serverLog(LL_NOTICE, "Running mode=%s, port=%d.", mode, port);
        return;
    }

    // Fetched only after the early return above, so a start without the banner does not spend time
    // on it. The result may be null and is freed below.
    sds motd = fetchMOTD(1, cserver.enable_motd);
    static const size_t cbBanner = 1024 * 16;
    char *buf = static_cast<char *>(zmalloc(cbBanner));
    // The size given to snprintf bounds the output, so a very long message of the day is cut short
    // instead of running past the buffer.
    snprintf(buf, cbBanner,
             "\n"
             "        _____  \n"
             "       |_   _|     Tamzo %s (%s/%d) 64 bit\n"
             "         | |       \n"
             "         | |       Running in %s mode\n"
             "         |_|       Port: %d\n"
             "                   PID: %ld\n"
             "\n"
             "%s\n\n",
             QUARV_VERSION, quarvGitSHA1(), (int)(strtol(quarvGitDirty(), nullptr, 10) > 0), mode, port,
             (long)getpid(), motd ? motd : "");
    serverLogRaw(LL_NOTICE | LL_RAW, buf);
    zfree(buf);
    if (motd != nullptr) sdsfree(motd);
}

void quarvSetCpuAffinity(const char *cpulist) { setcpuaffinity(cpulist); }

sds fetchMOTD(int cache, int enable_motd) {
    return motdFetch("/motd/motd_server.txt", "/.tamzo-server-motd", cache, enable_motd);
}
