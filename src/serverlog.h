#pragma once
// Log lines: the level filter, the formatted and raw writers, and the signal-safe variant.
// A line goes to the log file (opened in append mode for each line) or standard output, and to
// syslog when enabled; see the log line format in serverLogRaw.
//
// Thread safety: any thread. Each line is written with one write call, so lines of different
// threads do not interleave within a line. The signal-safe variant formats nothing and touches
// no lock. The level filter reads the loglevel setting without the global lock
// (loadSettingRelaxed, server.h).

#include "server.h"

// Points the core's assertion, panic, stack-trace and bucket-release hooks at the server
// (the reports of debug.h).
void installServerCoreHooks();

// The message is formatted only when the line will be written.
#define serverLog(level, ...)                                                      \
    do {                                                                           \
        if (((level) & 0xff) < loadSettingRelaxed(cserver.verbosity)) break;       \
        _serverLog(level, __VA_ARGS__);                                            \
    } while (0)
void _serverLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void serverLogRaw(int level, const char *msg);

// Signal-safe: plain writes only, no formatting functions, no system log.
void serverLogFromHandler(int level, const char *msg);
