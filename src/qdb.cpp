// Snapshot files. Only the services the server core calls exist yet.

#include "qdb.h"

#include "server.h"

#include <cerrno>

// Not yet built: no snapshot child can be running.
void killQDBChild(bool) {}

// Not yet built: no snapshot file is read; reported as a missing file, which is no error.
int qdbLoad(qdbSaveInfo *, int) {
    errno = ENOENT;
    return C_ERR;
}

// Not yet built: nothing is written, and the shutdown goes on as after a save.
int qdbSave(const char *, qdbSaveInfo *) { return C_OK; }

// Not yet built: no save starts. The attempt restarts the save-point clock, so the cron
// does not try again at every run.
int qdbSaveBackground(qdbSaveInfo *) {
    g_pserver->lastbgsave_try = g_pserver->unixtime;
    g_pserver->lastsave = g_pserver->unixtime;
    return C_ERR;
}

// Not yet built: no snapshot child or thread can end.
void backgroundSaveDoneHandler(int, bool) {}

// Not yet built: no save writes a temporary file.
void qdbRemoveTempFile(int, int) {}

// Not yet built: the child-information pipe.
void openChildInfoPipe() {}

// Not yet built: see openChildInfoPipe.
void closeChildInfoPipe() {}

// Not yet built: see openChildInfoPipe.
void receiveChildInfo() {}

// Not yet built: see openChildInfoPipe.
void sendChildInfoGeneric(int, size_t, double, const char *) {}
