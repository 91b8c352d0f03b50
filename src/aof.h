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
//
// A rewrite forks a child that writes the whole data set (a snapshot preamble or the
// command forms below) to a temporary file while the parent keeps logging. Commands logged
// meanwhile collect in the rewrite buffer and stream to the child over the data pipe; when
// the child is done writing it asks the parent to stop ("!" on the acknowledgement pipe),
// the parent answers "!", and the child appends what it received. The parent appends the
// rest of its buffer when it reaps the child, then renames the file into place.
//
// Thread safety: the rewrite buffer, the pipes and the functions below require the global
// lock. The data pipe's writer runs on thread 0 (registered there by a posted function);
// the acknowledgement reader runs on the thread that started the rewrite.

int rewriteAppendOnlyFileBackground();
void backgroundRewriteDoneHandler(int exitcode, int bysignal);
void killAppendOnlyChild();
// Called by feeding for every logged command while a rewrite child runs.
void aofRewriteBufferAppend(unsigned char *s, unsigned long len);
// Retries posting the data pipe's writer to thread 0 after a failed post.
void installAofRewriteEvent();
// Bytes held in the rewrite buffer.
unsigned long aofRewriteBufferSize();
// Writes the whole rewrite buffer to fd: its length, or -1 on a short write (errno EIO
// when nothing was written).
ssize_t aofRewriteBufferWrite(int fd);
void aofRewriteBufferReset();
int aofCreatePipes();
void aofClosePipes();
void aofChildWriteDiffData(aeEventLoop *el, int fd, void *privdata, int mask);
void aofChildPipeReadable(aeEventLoop *el, int fd, void *privdata, int mask);
// In the child: appends everything the parent has sent so far to aof_child_diff.
size_t aofReadDiffFromParent();
// In the child: writes the rewritten file under a temporary name and renames it to filename.
int rewriteAppendOnlyFile(char *filename);
// Removes both temporary files a rewrite child of that pid may have left.
void aofRemoveTempFile(pid_t childpid);
void bgrewriteaofCommand(client *c);

// ---- Command forms of values
//
// The data set as the commands that rebuild it: one SELECT per non-empty database, then per
// key the commands of its value (at most 64 items each) and its expiries. Runs in the
// rewrite child over its copy of the data; takes g_expireLock around each expiry lookup.
// Nested-hash keys have no command form and are skipped with one warning per rewrite.

struct _rio;
// C_OK, or C_ERR on the first failed write.
int rewriteAppendOnlyFileRio(_rio *aof);
// Each returns 1, or 0 on a failed write.
int rewriteListObject(_rio *r, const char *key, qobj *o);
int rewriteSetObject(_rio *r, const char *key, qobj *o);
int rewriteSortedSetObject(_rio *r, const char *key, qobj *o);
int rewriteHashObject(_rio *r, const char *key, qobj *o);
int rewriteStreamObject(_rio *r, const char *key, qobj *o);
int rewriteModuleObject(_rio *r, const char *key, qobj *o);
