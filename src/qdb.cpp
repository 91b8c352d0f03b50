// Snapshot files. Only the services the server core calls exist yet.

#include "qdb.h"

#include "server.h"

#include <cerrno>

// Not yet built: nothing can be saved.
bool qdbSaveSupported() { return false; }

// Not yet built: no snapshot child can be running.
void killQDBChild(bool) {}

// Not yet built: no snapshot file is read; reported as a missing file, which is no error.
int qdbLoad(qdbSaveInfo *, int) {
    errno = ENOENT;
    return C_ERR;
}

// Not yet built: nothing is written, so no save is reported done. Callers check
// qdbSaveSupported first; LASTSAVE and the save status keep their start-up values.
int qdbSave(const char *, qdbSaveInfo *) {
    errno = ENOSYS;
    return C_ERR;
}

// Not yet built: see qdbSave.
int qdbSaveBackground(qdbSaveInfo *) {
    errno = ENOSYS;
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
