#pragma once
// The append-only file: a log of every write command in wire-protocol form, fed from command
// propagation, written once per event-loop turn and synced by the fsync policy; replayed at
// start-up; compacted by a rewrite in a child process that the parent streams its new commands to.
//
// Thread safety: everything here requires the global lock, except the rewrite child's own work
// (rewriteAppendOnlyFile and the command forms), which runs in the forked child over its copy of
// the data.

#include <sys/types.h>

#include "sds.h"
#include "server.h"

// The file's state (AOF_OFF, AOF_ON, AOF_WAIT_REWRITE) and fsync policy (AOF_FSYNC_*) are
// server.h's, beside their fields, with setAofState and aofStateRelaxed.

// ---- Feeding and flushing

// Logs one command run on database dictid: into the buffer while the file is on, and to a
// running rewrite child.
void feedAppendOnlyFile(quarvCommand *cmd, int dictid, qobj **argv, int argc);
// The logged form of a command, appended to buf: relative expiries (EXPIRE, PEXPIRE, EXPIREAT,
// SET ... PX, EXPIREMEMBER, EXPIREMEMBERAT) become absolute PEXPIREAT, SET ... PXAT and
// PEXPIREMEMBERAT forms, so that a replay at any later time sets the same deadline. Also
// the form active replication sends.
sds catCommandForAofAndActiveReplication(sds buf, quarvCommand *cmd, qobj **argv, int argc);
sds catAppendOnlyGenericCommand(sds buf, int argc, qobj **argv);
sds catAppendOnlyExpireAtCommand(sds buf, quarvCommand *cmd, qobj *key, qobj *seconds);
sds catAppendOnlyExpireMemberAtCommand(sds buf, quarvCommand *cmd, qobj **argv, int argc);
// Writes the buffer and syncs by the policy; force writes even while a background fsync is
// pending (otherwise the write waits up to 2 s for it).
void flushAppendOnlyFile(int force);
// With the policy "always", writes and syncs what the buffer holds. Whoever makes a reply
// writable to a socket calls it first, so that no reply to a write leaves before the write
// is on disk.
void aofFlushBeforeReplies();
// write() until len bytes are out, retrying EINTR: the bytes written, or -1 when none were.
ssize_t aofWrite(int fd, const char *buf, size_t len);
// Whether a background fsync of the file is queued or running. Any thread.
bool aofFsyncInProgress();
void aof_background_fsync(int fd);
// aof_current_size from the open file's size.
void aofUpdateCurrentSize();
// Switching on opens the file and starts the first rewrite (state AOF_WAIT_REWRITE):
// 0, or -1 after logging. Switching off flushes, syncs and closes it.
int startAppendOnly();
void stopAppendOnly();
// The `appendonly` setting's update at run time.
int updateAppendonly(int val, int prev, const char **err);

// ---- Loading

// Replays the file: an optional snapshot preamble, then its commands through a fake client.
// 0 when loaded, -1 when the file is empty; every other outcome ends the process (a cut tail
// is truncated away first when aof-load-truncated is on).
// Requires: the global lock, on a server thread.
int loadAppendOnlyFile(char *filename);
// Says that filename's snapshot preamble cannot be read whole, that the file stays as it is
// (only a cut command tail is ever truncated), and how to look into it. The caller ends the
// process.
void aofLogUnreadablePreamble(const char *filename);
// The client that runs replayed commands: no connection, never blocks, its replies go
// nowhere; its lock is held from creation to freeFakeClient.
client *createAOFClient();
void freeFakeClient(client *c);
// Releases the client's current arguments and their array.
void freeFakeClientArgv(client *c);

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
// In the child: appends everything the parent has sent so far to aof_child_diff. The
// writers of the file call it after every AOF_READ_DIFF_INTERVAL_BYTES of output, so the
// parent's pipe never stays full.
size_t aofReadDiffFromParent();
#define AOF_READ_DIFF_INTERVAL_BYTES 10240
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
