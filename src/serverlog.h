#pragma once
// Log lines: the level filter, the formatted and raw writers, and the signal-safe variant.
// A line goes to the log file (opened in append mode for each line) or standard output, and to
// syslog when enabled; see the log line format in serverLogRaw. Also the assertion that logs
// the client and object it failed on, for every room: the printer of that context belongs to
// the crash report, which installs it.
//
// Thread safety: any thread. Each line is written with one write call, so lines of different
// threads do not interleave within a line. The signal-safe variant formats nothing and touches
// no lock. The level filter reads the loglevel setting without the global lock
// (loadSettingRelaxed, server.h).

#include "server.h"

// The message is formatted only when the line will be written.
#define serverLog(level, ...)                                                      \
    do {                                                                           \
        if (((level) & 0xff) < loadSettingRelaxed(cserver.verbosity)) break;       \
        _serverLog(level, __VA_ARGS__);                                            \
    } while (0)
void _serverLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void serverLogRaw(int level, const char *msg);

// Whether this server follows a master, for the role letter of each line: kept by the
// replication code as masters come and go, since lines are written by threads that do not hold
// the lock that guards the list of masters.
void serverLogSetReplica(bool fReplica);

// Signal-safe: plain writes only, no formatting functions, no system log.
void serverLogFromHandler(int level, const char *msg);

// An assertion failure that first prints the client's command (c not null) and an object (o
// not null) through the context printer, then reports as serverAssert does. Never returns
// unless a crash report is already in progress.
void _serverAssertWithInfo(const client *c, const qobj *o, const char *estr, const char *file, int line);
#define serverAssertWithInfo(_c, _o, _e) \
    (__builtin_expect(!!(_e), 1) || g_fInCrash ? (void)0 : _serverAssertWithInfo(_c, _o, #_e, __FILE__, __LINE__))
// What a failed serverAssertWithInfo prints before its report; nothing until one is set.
// Set once at start-up, before any other thread runs: it is read without a lock.
void setAssertContextPrinter(void (*print)(const client *c, const qobj *o));
