// The append-only file. Only the services the server core calls exist yet.

#include "aof.h"

#include "commands.h"
#include "object.h"
#include "server.h"
#include "config.h"

// Not yet built: the append-only file cannot be turned on, so nothing is fed.
void feedAppendOnlyFile(quarvCommand *, int, qobj **, int) {}

// Not yet built: the append-only file is never on.
void flushAppendOnlyFile(int) {}

// Not yet built: starting or stopping the append-only file. The setting is kept and the
// file stays off, as at start-up; the README names the setting.
int updateAppendonly(int, int, const char **) { return 1; }

// Not yet built: nothing is replayed.
int loadAppendOnlyFile(char *) { return C_ERR; }

// Not yet built: no rewrite starts.
int rewriteAppendOnlyFileBackground() {
    g_pserver->aof_rewrite_scheduled = 0;
    return C_ERR;
}

// Not yet built: no rewrite child can end.
void backgroundRewriteDoneHandler(int, int) {}

// Not yet built: no rewrite child can run.
void killAppendOnlyChild() {}
