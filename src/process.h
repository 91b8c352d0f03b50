#pragma once
// The process: roles, start-up helpers, fork and child processes, signals, shutdown and
// restart.
//
// Thread safety: start-up runs on the main thread under the global lock before any server thread
// exists; quarvFork and checkChildrenDone run under the global lock on a server thread (fork also
// takes the fork lock's write side); signal handlers only set flags, write the signal-safe log
// and, for the immediate exits, end the process. Once the server threads run, the shutdown
// handler runs on the signal thread instead, with the same limits.

#include "server.h"

// Thrown out of a server thread's loop once shutdown has been prepared.
struct ShutdownException {};

// Flags of prepareForShutdown.
#define SHUTDOWN_NOFLAGS 0
#define SHUTDOWN_SAVE 1
#define SHUTDOWN_NOSAVE 2

// C_OK when the server may end now; C_ERR when something refused and it keeps serving
// (a final save that failed).
// Requires: the global lock. Posts a stop to every loop; the caller then throws
// ShutdownException.
int prepareForShutdown(int flags);

// SHUTDOWN [NOSAVE|SAVE|SOFT]. Throws ShutdownException once the server is ready to exit.
void shutdownCommand(client *c);

// Flags of restartServer.
#define RESTART_SERVER_NONE 0
#define RESTART_SERVER_GRACEFULLY 1
#define RESTART_SERVER_CONFIG_REWRITE 2

// -1 when the restart cannot start; otherwise the program is replaced and nothing returns.
int restartServer(int flags, long long delay_ms);

// A child told to stop with SIGUSR1 exits with this code.
#define SERVER_CHILD_NOERROR_RETVAL 255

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
bool iAmMaster();
bool expireOwnKeys();
int hasActiveChildProcessOrBGSave();
int isMutuallyExclusiveChildType(int type);
void blockingOperationStarts();
void blockingOperationEnds();

// Fork and child processes. purpose is a CHILD_TYPE_*; 0 in the child, the child's pid in
// the parent, -1 on failure or while a mutually exclusive child exists.
// Requires: the global lock, on a server thread or the main thread.
int quarvFork(int purpose);
// Sets the fork time and rate INFO shows, and the "fork" latency sample, from a fork (or the
// launch of a save thread in its place) that began at start (ustime).
void recordForkTime(long long start);
void checkChildrenDone();

// A wait status as the done handlers take it: exit code (-1 when killed) and signal; the
// code of a child told to stop counts as SIGUSR1 with code 1.
void decodeChildExitStatus(int statloc, int *pexitcode, int *pbysignal);
void resetChildState();
void sendChildInfo(int info_type, size_t keys, const char *pname);
void sendChildCowInfo(int info_type, const char *pname);
[[noreturn]] void exitFromChild(int retcode);
void updateDictResizePolicy();
void closeChildUnusedResourceAfterFork();

// Signals.
void setupSignalHandlers();
void removeSignalHandlers();
void setupChildSignalHandlers();
// SIGTERM and SIGINT in the calling thread's mask; threads it creates inherit it.
void blockShutdownSignals();
void unblockShutdownSignals();
// From here on SIGTERM and SIGINT are taken by a thread of their own, which runs the shutdown
// handler outside signal context; call it before creating the server threads, which inherit
// the blocked mask. If the thread cannot be created the handlers stay as they were.
void startSignalThread();
