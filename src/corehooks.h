#pragma once
// Services that the core data structures call upward into the program that links them:
// assertion failure, panic, the calling thread's stack trace, the crash flag and the
// release of a hash-table bucket array that other threads may still read.
//
// The defaults keep the core usable alone (unit tests, the command-line client): an
// assertion or panic prints to standard error and aborts, no stack trace is written, and
// a bucket array is freed at once. The server installs its own hooks with setCoreHooks()
// once at start-up, before it starts any thread; the table is read without a lock after
// that, so it must not change while other threads run.

#include <cstdarg>

struct coreHooks {
    // Report a failed assertion. Must not return unless a crash report is in progress.
    void (*assertFailed)(const char *estr, const char *file, int line);
    // Report a fatal fault with a formatted message. Must not return.
    void (*panic)(const char *file, int line, const char *msg);
    // Write the calling thread's stack trace wherever the program keeps its log.
    void (*logStackTrace)();
    // Give up a bucket array that other threads may still be reading; null does nothing.
    void (*asyncFreeDictTable)(void *buckets);
};

// Replaces every hook; a null member keeps the default for that hook.
void setCoreHooks(const coreHooks &hooks);
const coreHooks &getCoreHooks();

// Set while a crash report is being written: assertions are skipped from then on.
extern volatile int g_fInCrash;

void _serverAssert(const char *estr, const char *file, int line);
[[noreturn]] void _serverPanic(const char *file, int line, const char *msg, ...)
    __attribute__((format(printf, 3, 4)));
void logStackTrace();
void asyncFreeDictTable(void *buckets);

#define serverAssert(_e) (__builtin_expect(!!(_e), 1) ? (void)0 : _serverAssert(#_e, __FILE__, __LINE__))
#define serverPanic(...) _serverPanic(__FILE__, __LINE__, __VA_ARGS__)
