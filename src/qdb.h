#pragma once
// Snapshot files: loading and saving the qdb file, background saves and their child-info pipe.
//
// Thread safety: requires the global lock; a background save's child or thread works on its own
// copy of the data.

#include "server.h"

// Where a snapshot child writes.
#define QDB_CHILD_TYPE_NONE 0
#define QDB_CHILD_TYPE_DISK 1
#define QDB_CHILD_TYPE_SOCKET 2

// False while snapshot files cannot be written yet. Callers then neither try a save nor say
// that one happened: start-up says once that the data is not kept across restarts.
bool qdbSaveSupported();

void killQDBChild(bool fSynchronous);

struct qdbSaveInfo;
int qdbLoad(qdbSaveInfo *rsi, int rdbflags);
int qdbSave(const char *filename, qdbSaveInfo *rsi);
int qdbSaveBackground(qdbSaveInfo *rsi);
void backgroundSaveDoneHandler(int exitcode, bool fCancelled);
void qdbRemoveTempFile(int tmpfileNum, int fromSignal);
void openChildInfoPipe();
void closeChildInfoPipe();
void receiveChildInfo();
void sendChildInfoGeneric(int info_type, size_t keys, double progress, const char *pname);
