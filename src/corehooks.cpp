/*
 * Routes assertion failures, panics, stack traces and bucket-array releases through one table of
 * function pointers. setCoreHooks puts either the given function or the default in each slot, so
 * the forwarding functions call through the table without a null check.
 */
#include "corehooks.h"

#include <cstdio>
#include <cstdlib>

#include "zmalloc.h"

volatile int g_fInCrash = 0;

namespace {

void defaultAssertFailed(const char *estr, const char *file, int line) {
    fprintf(stderr, "=== ASSERTION FAILED ===\n");
    fprintf(stderr, "==> %s:%d '%s' is not true\n", file, line, estr);
    fflush(stderr);
    abort();
}

void defaultPanic(const char *file, int line, const char *msg) {
    fprintf(stderr, "Guru Meditation: %s #%s:%d\n", msg, file, line);
    fflush(stderr);
    abort();
}

void defaultLogStackTrace() {}

void defaultAsyncFreeDictTable(void *buckets) { zfree(buckets); }

// Initialised with constant addresses, so the defaults already work while other static objects are
// being constructed.
coreHooks g_hooks = {defaultAssertFailed, defaultPanic, defaultLogStackTrace, defaultAsyncFreeDictTable};

}  // namespace

void setCoreHooks(const coreHooks &hooks) {
    g_hooks.assertFailed = hooks.assertFailed ? hooks.assertFailed : defaultAssertFailed;
    g_hooks.panic = hooks.panic ? hooks.panic : defaultPanic;
    g_hooks.logStackTrace = hooks.logStackTrace ? hooks.logStackTrace : defaultLogStackTrace;
    g_hooks.asyncFreeDictTable = hooks.asyncFreeDictTable ? hooks.asyncFreeDictTable : defaultAsyncFreeDictTable;
}

const coreHooks &getCoreHooks() { return g_hooks; }

void _serverAssert(const char *estr, const char *file, int line) {
    // Without this return, an assertion failing inside the crash report would start the failure
    // path again.
    if (g_fInCrash) return;
    g_hooks.assertFailed(estr, file, line);
}

void _serverPanic(const char *file, int line, const char *msg, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, msg);
    // Messages over 1023 characters are cut but still terminated, and the hook receives finished
    // text.
    vsnprintf(buf, sizeof(buf), msg, ap);
    va_end(ap);
    g_hooks.panic(file, line, buf);
    abort();  // a hook that returns still ends the process
}

void logStackTrace() { g_hooks.logStackTrace(); }

void asyncFreeDictTable(void *buckets) {
    if (buckets == nullptr) return;
    g_hooks.asyncFreeDictTable(buckets);
}
