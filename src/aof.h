#pragma once
// The append-only file: a log of every write command in wire-protocol form, fed from command
// propagation, written once per event-loop turn and synced by the fsync policy; replayed at
// start-up; compacted by a rewrite in a child process that the parent streams its new commands to.
//
// Thread safety: everything here requires the global lock, except the rewrite child's own work
// (rewriteAppendOnlyFile and the command forms), which runs in the forked child over its copy of
// the data.

#include "server.h"

// Append-only file state and fsync policy.
#define AOF_OFF 0
#define AOF_ON 1
#define AOF_WAIT_REWRITE 2  // switched on, waiting for the first rewrite to finish
#define AOF_FSYNC_NO 0
#define AOF_FSYNC_ALWAYS 1
#define AOF_FSYNC_EVERYSEC 2

// ---- Feeding and flushing

void feedAppendOnlyFile(quarvCommand *cmd, int dictid, qobj **argv, int argc);
void flushAppendOnlyFile(int force);
int startAppendOnly();
void stopAppendOnly();
int updateAppendonly(int val, int prev, const char **err);

// ---- Loading

int loadAppendOnlyFile(char *filename);

// ---- Rewrite

int rewriteAppendOnlyFileBackground();
void backgroundRewriteDoneHandler(int exitcode, int bysignal);
void killAppendOnlyChild();
// Called by feeding for every logged command while a rewrite child runs.
void aofRewriteBufferAppend(unsigned char *s, unsigned long len);
// Retries posting the data pipe's writer to thread 0 after a failed post.
void installAofRewriteEvent();
