#pragma once
// Diagnostics: the DEBUG command and the dataset digest; the server's assertion and panic
// reports; the crash report written on a fatal signal (stack trace, registers, INFO, clients,
// the current client, a fast memory test of the process, the code around the fault); and the
// software watchdog that logs the stack of a server thread whose cron has stalled.
//
// Thread safety:
// - debugCommand and the digests run as a command handler: the global lock is held.
// - The report writers run on whichever thread failed, without taking the global lock (it
//   may be held by the failing thread or by a stuck one): they read INFO and the client list
//   racily, which is acceptable on the way to the end. g_fInCrash (corehooks.h) is set first,
//   so assertions and lock checks stop firing while the report is written; the start banner
//   is written once per process under its own mutex.
// - sigsegvHandler and watchdogSignalHandler run in signal context. The watchdog's handler
//   uses only plain writes; the crash handler does more (the process is ending anyway).
// - enableWatchdog, disableWatchdog and watchdogScheduleSignal require the global lock.
//
// Invariants: a report, once started, ends the process (bugReportEnd never returns); the
// fast memory test runs only on that road, after every other thread has been parked, and
// never touches a thread's stack or the region holding the caller's own stack pointer.

#include <signal.h>
#include <ucontext.h>

#include <cstddef>

#include "server.h"

// ---- DEBUG and the digest ----

// DEBUG <subcommand> [arguments]; subcommand names ignore case.
void debugCommand(client *c);

// xorDigest and mixDigest (sha1.h) with the text of a string value (an integer-encoded one as its decimal text).
void xorStringObjectDigest(unsigned char digest[20], const qobj *o);
void mixStringObjectDigest(unsigned char digest[20], const qobj *o);

// Mixes one value, its type and whether its key expires into digest, which already holds
// the key. Every encoding of the same contents gives the same digest: elements a compact
// encoding holds as integers count as their decimal text, and unordered collections (sets,
// sorted sets, hashes, nested-hash levels) xor their members in. Returns false, leaving
// digest unusable, for a value of a type the digest does not cover yet (module values and
// scheduled script jobs): skipping it would make different datasets compare equal.
// Requires: the global lock.
bool xorObjectDigest(quarvDb *db, qobj *keyobj, unsigned char digest[20], qobj *o);

// The digest of every database; 20 zero bytes for an empty dataset. False, as above, when a
// value's type is not covered. Requires: the global lock.
bool computeDatasetDigest(unsigned char final[20]);

// DEBUG MALLCTL / MALLCTL-STR: argv starts at the option name.
void mallctl_int(client *c, qobj **argv, int argc);
void mallctl_string(client *c, qobj **argv, int argc);

// ---- Assertions, panic and the crash report ----

// The server's assertion and panic reports (installed as the core hooks by init.cpp).
// Neither returns.
void serverAssertReport(const char *estr, const char *file, int line);
void serverPanicReport(const char *file, int line, const char *msg);

// The context a failed serverAssertWithInfo (serverlog.h) logs: the client's command when c
// is not null, the object when o is not null.
void serverAssertPrintContext(const client *c, const qobj *o);
void _serverAssertPrintClientInfo(const client *c);
void _serverAssertPrintObject(const qobj *o);
void serverLogObjectDebugInfo(const qobj *o);

void bugReportStart();
// Never returns: exits (use-exit-on-panic), aborts, or re-raises sig when killViaSignal.
[[noreturn]] void bugReportEnd(int killViaSignal, int sig);
void printCrashReport();

// Handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT while crash-log-enabled is on.
void sigsegvHandler(int sig, siginfo_t *info, void *secret);

// The calling thread's stack, leaving out `uplevel` + 1 frames; eip, when given, is shown
// first as the faulting instruction.
void logStackTrace(void *eip, int uplevel);
void logRegisters(ucontext_t *uc);
void logStackContent(void **sp);
void logServerInfo();
void logCurrentClient();
void logModulesInfo();
void dumpCodeAroundEIP(void *eip);
void dumpX86Calls(void *addr, size_t len);
void serverLogHexDump(int level, const char *descr, void *value, size_t len);
void backtrace_symbols_demangle_fd(void **trace, size_t n, int fd);

// The fast memory test of the crash report: parks every other thread, then tests the
// process's writable anonymous regions in place. Returns the error count.
void doFastMemoryTest();
int memtest_test_linux_anonymous_maps();
// Stops every thread of the process but the caller: they are parked in a signal handler for
// good, so nothing changes memory under the test. Returns how many acknowledged.
int killThreads();

// The log file opened for plain writes (O_APPEND), standard output when logfile is empty,
// -1 when it cannot be opened.
int openDirectLogFiledes();
void closeDirectLogFiledes(int fd);

// ---- Software watchdog ----

// Arms a one-shot SIGALRM timer of max(period, 2 cron intervals) ms, re-armed by every cron
// run, so it fires only when the cron stalls for a whole period. Requires: the global lock.
void enableWatchdog(int period);
void disableWatchdog();
void watchdogScheduleSignal(int period);
void watchdogSignalHandler(int sig, siginfo_t *info, void *secret);
