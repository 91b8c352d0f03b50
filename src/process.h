#pragma once
// The process: start-up helpers, signals, shutdown and restart.
//
// Thread safety: start-up runs on the main thread under the global lock before any server thread
// exists; shutdown runs under the global lock on a server thread; signal handlers only set
// flags, write the signal-safe log and, for the immediate exits, end the process. Once the
// server threads run, the shutdown handler runs on the signal thread instead, with the same
// limits.

#include "server.h"

// Flags of prepareForShutdown.
#define SHUTDOWN_NOFLAGS 0
#define SHUTDOWN_SAVE 1
#define SHUTDOWN_NOSAVE 2

// C_OK when the server may end now; C_ERR when something refused and it keeps serving
// (a final save that failed).
// Requires: the global lock. Posts a stop to every loop; the caller then throws
// ShutdownException (networking.h).
int prepareForShutdown(int flags);

// SHUTDOWN [NOSAVE|SAVE|SOFT]. Throws ShutdownException once the server is ready to exit.
void shutdownCommand(client *c);

// Flags of restartServer.
#define RESTART_SERVER_NONE 0
#define RESTART_SERVER_GRACEFULLY 1
#define RESTART_SERVER_CONFIG_REWRITE 2

// -1 when the restart cannot start; otherwise the program is replaced and nothing returns.
int restartServer(int flags, long long delay_ms);

// Start-up. The build's version as numbers; -1 in every part when it does not parse.
struct SymVer {
    long long major, minor, build;
};
enum class VersionCompareResult { EqualVersion = 0, OlderVersion = 1, NewerVersion = 2 };
SymVer parseVersion(const char *version);

// Compares with the build's own version; all zeros compares equal to anything.
VersionCompareResult compareVersion(const SymVer *pver);
int checkForSentinelMode(int argc, char **argv);

// The configuration lines of argv[jStart..]: "--name" starts a line, other words are
// appended quoted. A lone "-" at index 1 or at the end sets *pfStdin instead.
sds buildStartupOptions(int argc, char **argv, int jStart, int *pfStdin);
void validateConfiguration();

// Reads the process's starting score into oom_score_adj_base; C_ERR when unreadable.
int readOOMScoreAdj(const char *path = "/proc/self/oom_score_adj");
void loadDataFromDisk();
void InitServerLast();

// Signals.
void setupSignalHandlers();
void removeSignalHandlers();
// From here on SIGTERM and SIGINT are taken by a thread of their own, which runs the shutdown
// handler outside signal context; call it before creating the server threads, which inherit
// the blocked mask. If the thread cannot be created the handlers stay as they were.
void startSignalThread();
