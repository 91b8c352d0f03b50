#pragma once
// The process environment: supervisor detection, detaching, the pid file, the process title,
// the open-files limit, the OOM-killer score, the mask of the shutdown signals and the
// start-up warnings about kernel settings.
//
// Thread safety: everything here but the signal mask (which is per thread) runs at start-up on
// the main thread, or under the global lock (CONFIG SET, on any server thread). A failure is logged and the server goes on, except an
// open-files limit too low to serve anyone.

#include <signal.h>

#include "server.h"

struct rlimit;

#define SUPERVISED_NONE 0
#define SUPERVISED_AUTODETECT 1
#define SUPERVISED_SYSTEMD 2
#define SUPERVISED_UPSTART 3

#define CONFIG_DEFAULT_PID_FILE "/var/run/tamzo.pid"
#define CONFIG_DEFAULT_PROC_TITLE_TEMPLATE "{title} {listen-addr} {server-mode}"

// Descriptors kept beyond maxclients for listeners, files and the storage provider.
#define CONFIG_MIN_RESERVED_FDS 32
#define PROC_SOMAXCONN_PATH "/proc/sys/net/core/somaxconn"
#define PROC_NR_OPEN_PATH "/proc/sys/fs/nr_open"
#define PROC_OVERCOMMIT_PATH "/proc/sys/vm/overcommit_memory"
#define SYS_THP_ENABLED_PATH "/sys/kernel/mm/transparent_hugepage/enabled"

// 1 when a supervisor was signalled that the server is ready; mode is a SUPERVISED_* value.
int quarvIsSupervised(int mode);
int quarvSupervisedUpstart();
int quarvCommunicateSystemd(const char *text);

// The parent exits; the caller continues as the detached child.
void daemonize();
void createPidFile();

// Unlinks the configured pid file; the callers decide when and log it.
void removePidFile();

// Requires: the global lock (held by the main thread through start-up, and by whichever
// server thread runs CONFIG SET). A null title shows argument 0 of the saved arguments.
// -1 when the template does not expand.
int quarvSetProcTitle(const char *title);

// 1 when the template expands, with an empty title, to more than spaces.
int validateProcTitleTemplate(const char *tmpl);

// class -1 is this process's role; C_OK or C_ERR.
int setOOMScoreAdj(int process_class);

// The shutdown signals: SIGTERM and SIGINT.
sigset_t shutdownSignalSet();
// The shutdown signals in the calling thread's mask; threads it creates inherit it.
void blockShutdownSignals();
void unblockShutdownSignals();

// Sets RLIMIT_NOFILE; tests hand in a stand-in that counts or refuses the calls.
using setNofileLimitFn = int (*)(const struct rlimit *);
int setNofileLimit(const struct rlimit *limit);

// Raises the open-files limit to maxclients plus the reserved descriptors, or as near as the
// kernel allows, lowering maxclients to fit; exits with status 1 when fewer than 33
// descriptors are allowed. Tries a few dozen limits at most, whatever maxclients asks for.
// nrOpenPath is the kernel's per-process ceiling (a stand-in in tests).
void adjustOpenFilesLimit(const char *nrOpenPath = PROC_NR_OPEN_PATH, setNofileLimitFn setLimit = setNofileLimit);

// The kernel files are parameters so that tests can hand in stand-ins.
void checkTcpBacklogSettings(const char *somaxconnPath = PROC_SOMAXCONN_PATH);

// The value in the file, or -1 when it cannot be read.
int linuxOvercommitMemoryValue(const char *path = PROC_OVERCOMMIT_PATH);

void linuxMemoryWarnings(const char *overcommitPath = PROC_OVERCOMMIT_PATH,
                         const char *thpPath = SYS_THP_ENABLED_PATH);
int checkIgnoreWarning(const char *warning);
void quarvAsciiArt();
void quarvSetCpuAffinity(const char *cpulist);

// The message of the day; null when switched off or nothing could be had.
sds fetchMOTD(int cache, int enable_motd);
