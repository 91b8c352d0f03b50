#pragma once
// Snapshots kept in an S3 object (db-s3-object), beside the snapshot file: a save writes the
// file and then the object, and start-up reads the object when the file is missing. The server
// does not speak S3 itself: it runs the `aws` command-line tool, found through the search path,
// in a child process, and streams the snapshot through a pipe into the tool's standard input
// ("aws s3 cp - <object>") or out of its standard output ("aws s3 cp <object> -"). The tool's
// exit status 0 is its only success.
//
// Thread safety: an upload runs wherever a synchronous save runs (a server thread holding the
// global lock, a snapshot child, a save thread over MVCC snapshots), a download at start-up
// with the global lock; each waits for its own child by pid, never for any child.
//
// Invariants:
// - The tool never outlives a transfer that failed on the server's side: it is killed before
//   it could see the end of a cut stream and take it for the whole snapshot (also by a
//   cancelled snapshot child, killRunningS3Tool), and it dies with the thread that feeds or
//   reads it.
// - A failed download is never taken for an absent snapshot: every failure leaves errno EIO.

#include <cstdio>

#include "qdb.h"

class quarvDbPersistentDataSnapshot;

// Uploads a snapshot to object: the bytes of savedFile, the snapshot file this save has just
// written, so that the object is that file byte for byte (a second pass over the data would
// differ in its time and memory fields); without one, a snapshot of snapshots (one per
// database, or null for the live databases, which then requires the global lock). 0 on success
// ("DB saved on AWS S3"), else -1 ("Failed to save DB to AWS S3"); the file is never touched.
int qdbSaveS3(const char *object, const char *savedFile, const quarvDbPersistentDataSnapshot **snapshots,
              qdbSaveInfo *rsi);
// Writes a whole snapshot stream to fp. It never syncs: fp may be a pipe. On failure errno
// holds the writer's error.
int qdbSaveFp(FILE *fp, const quarvDbPersistentDataSnapshot **snapshots, qdbSaveInfo *rsi);
// Downloads object and loads it into the live databases. Requires: the global lock.
// 0 ("DB loaded from AWS S3"), or -1 with errno EIO.
int qdbLoadS3(const char *object, qdbSaveInfo *rsi, int flags);
// Loads a snapshot stream read from fd, which it closes, with a loading total of 0: the
// stream's size is not known. Requires: the global lock.
int qdbLoadS3Core(int fd, qdbSaveInfo *rsi, int flags);
// Kill the tool of the transfer this process is running, if any, so that a cancelled save
// fails at once instead of waiting on the tool, and never lets it store a cut stream. The
// first is for a thread cancelling a save thread; the second is async-signal-safe, for the
// cancel handler of a snapshot child, which calls it while the stream is still open.
void killRunningS3Tool();
void killRunningS3ToolFromHandler();
