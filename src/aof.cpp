// The append-only file: feeding and flushing, loading, and the rewrite.

#include "aof.h"

#include "commands.h"
#include "object.h"
#include "server.h"
#include "config.h"

// ---- Feeding and flushing

// Not yet built: the append-only file cannot be turned on, so nothing is fed.
void feedAppendOnlyFile(quarvCommand *, int, qobj **, int) {}

// Not yet built: the append-only file is never on.
void flushAppendOnlyFile(int) {}

// Not yet built: the file cannot be switched on.
int startAppendOnly() { return C_ERR; }

// Not yet built: the file is never on, so there is nothing to stop.
void stopAppendOnly() {}

// Not yet built: starting or stopping the append-only file. The setting is kept and the
// file stays off, as at start-up; the README names the setting.
int updateAppendonly(int, int, const char **) { return 1; }

// ---- Loading

// Not yet built: nothing is replayed.
int loadAppendOnlyFile(char *) { return C_ERR; }

// ---- Rewrite

// Not yet built: no rewrite starts.
int rewriteAppendOnlyFileBackground() {
    g_pserver->aof_rewrite_scheduled = 0;
    return C_ERR;
}

// Not yet built: no rewrite child can end.
void backgroundRewriteDoneHandler(int, int) {}

// Not yet built: no rewrite child can run.
void killAppendOnlyChild() {}

// Not yet built: no rewrite child runs, so nothing is collected for one.
void aofRewriteBufferAppend(unsigned char *, unsigned long) {}

// Not yet built: there is no rewrite pipe to register.
void installAofRewriteEvent() {}
