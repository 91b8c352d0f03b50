// Log lines to the log file, standard output and syslog, the signal-safe variant, and the
// assertion that prints its context (the printer and the reports themselves are debug.cpp's).

#include "serverlog.h"

#include "procenv.h"
#include "server.h"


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
#include <atomic>
#include <cstring>
#include <mutex>

#include "localtime.h"
#include "util.h"

// ---- Logging ----

static std::atomic<bool> s_fReplica{false};

// Relaxed order is enough because the flag publishes no other data: a line written around the
// change may carry either letter.
void serverLogSetReplica(bool fReplica) { s_fReplica.store(fReplica, std::memory_order_relaxed); }

// The order of the tests decides the letter. Sentinel mode wins over everything. A forked child
// inherits cserver.pid but has a pid of its own, so the comparison marks it 'C' before the replica
// flag, which it also inherited, is looked at.
static char logRoleChar() {
    if (g_pserver != nullptr && g_pserver->sentinel_mode) return 'X';
    if (getpid() != cserver.pid) return 'C';
    if (s_fReplica.load(std::memory_order_relaxed)) return 'S';
    return 'M';
}

void serverLogRaw(int level, const char *msg) {
    static const int syslogLevelMap[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING};
    static const char marks[] = ".-*#";
    // Has to be read before the mask below, which keeps only the low byte of the level.
    const int rawmode = level & LL_RAW;
    level &= 0xff;
    // Repeated here because direct callers do not pass through the filter in the serverLog macro.
    if (level < loadSettingRelaxed(cserver.verbosity)) return;

    const char *logfile = g_pserver != nullptr ? g_pserver->logfile : nullptr;
    const bool fStdout = logfile == nullptr || logfile[0] == '\0';
    // Close-on-exec: a sentinel script forked meanwhile must not inherit the log file.
    FILE *fp = fStdout ? stdout : fopen(logfile, "ae");
    if (fp == nullptr) return;

    // A raw message goes out exactly as given: no prefix and no newline, so the caller supplies
    // its own line ends.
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
        // strftime returns the length without the terminator, so the milliseconds overwrite that
        // terminator. For "05 Mar 2024 14:03:09." off is 21, and 45678 microseconds become 45,
        // printed as "045".
        const int off = strftime(buf, sizeof(buf), "%d %b %Y %H:%M:%S.", &tm);
        snprintf(buf + off, sizeof(buf) - off, "%03d", (int)tv.tv_usec / 1000);
        fprintf(fp, "%d:%d:%c %s %c %s\n", (int)getpid(), (int)gettid(), logRoleChar(), buf,
                marks[level & 3], msg);
    }
    // Standard output is never closed here, so this flush is what pushes its line out.
    fflush(fp);
    if (!fStdout) fclose(fp);

    // The message is passed as an argument, never as the format, so a percent sign in it is
    // harmless. The index is the one that chose the mark: level 3 gives '#' and LOG_WARNING.
    if (g_pserver != nullptr && g_pserver->syslog_enabled) syslog(syslogLevelMap[level & 3], "%s", msg);
}

void _serverLog(int level, const char *fmt, ...) {
    if ((level & 0xff) < loadSettingRelaxed(cserver.verbosity)) return;
    char msg[LOG_MAX_LEN];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than the buffer is cut to LOG_MAX_LEN - 1 characters. The level is handed
    // on whole, so a raw flag still reaches serverLogRaw.
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    serverLogRaw(level, msg);
}

void serverLogFromHandler(int level, const char *msg) {
    if ((level & 0xff) < loadSettingRelaxed(cserver.verbosity)) return;
    const char *logfile = g_pserver != nullptr ? g_pserver->logfile : nullptr;
    const bool fStdout = logfile == nullptr || logfile[0] == '\0';
    if (fStdout && cserver.daemonize) return;
    const int fd = fStdout ? STDOUT_FILENO : open(logfile, O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd == -1) return;
    char buf[64];
    bool ok = true;
    // After one failed or short write the remaining pieces are skipped, so a line can end early
    // but never has a gap in its middle.
    auto put = [&](const char *s, size_t len) {
        if (ok && write(fd, s, len) != (ssize_t)len) ok = false;
    };
    // ll2string only writes digits: safe in a signal handler.
    put(buf, ll2string(buf, sizeof(buf), getpid()));
    // 17 is the length of the literal. The time follows as plain seconds, since nothing here
    // converts it to a date: "1234:signal-handler (1700000000) text".
    put(":signal-handler (", 17);
    put(buf, ll2string(buf, sizeof(buf), time(nullptr)));
    put(") ", 2);
    put(msg, strlen(msg));
    put("\n", 1);
    if (!fStdout) close(fd);
}

// ---- Assertions with context ----

namespace {
void (*s_printAssertContext)(const client *c, const qobj *o) = nullptr;
}  // namespace

void setAssertContextPrinter(void (*print)(const client *c, const qobj *o)) { s_printAssertContext = print; }

void _serverAssertWithInfo(const client *c, const qobj *o, const char *estr, const char *file, int line) {
    // The context goes first because _serverAssert does not normally return.
    if (s_printAssertContext != nullptr) s_printAssertContext(c, o);
    _serverAssert(estr, file, line);
}
