#pragma once
// The replication backlog: the one circular buffer that holds the replication stream. Each
// replica is a pair of offsets into it (repl_curr_off, sent so far; repl_end_off, allowed so
// far), and its own server thread sends straight out of it (replies.cpp's writeToClient). The
// same history serves partial resynchronisation. Also here: the small services of the stream
// (replica names for logs, the backlog's tail for logs, the bulk writer of a number and the
// background unlink).
//
// Thread safety: everything requires the global lock, except getReplIndexFromOffset, which the
// writers call holding repl_backlog_lock. The buffer pointer, its size and its indexes change
// only under repl_backlog_lock, since the writers read them without the global lock. Inside a
// replication batch (propagate.h) the buffer is written without repl_backlog_lock: the capacity
// check keeps new bytes past every replica's repl_end_off, so no writer reads them until the
// batch closes. Lock order: a replica's client lock, then repl_backlog_lock.
//
// Invariants: repl_backlog_off == master_repl_offset - repl_backlog_histlen + 1;
// repl_backlog_histlen <= repl_backlog_size; a batch never holds more than the buffer's
// capacity unless the buffer cannot grow, and then its close drops every replica.

#include <cstddef>

#include "server.h"

// The smallest buffer; smaller sizes are raised to it.
#define REPL_BACKLOG_MIN_SIZE (1024 * 16)

// Makes the backlog, of repl_backlog_size bytes or on the disk mapping. Requires: none exists.
// Re-anchors an open batch at the new buffer, so callers make it inside a batch they close.
void createReplicationBacklog();
// Makes the disk mapping once per process; later calls reuse it. False when it cannot be made.
bool createDiskBacklog();
// Changes the capacity, keeping every byte a replica still needs: the result is never smaller
// than that history.
void resizeReplicationBacklog(long long newsize);
// Shrinks a grown backlog back to repl_backlog_config_size once no replica needs the excess.
// Requires: no batch is open.
void trimReplicationBacklog();
// Drops the buffer (the disk mapping stays). Requires: every replica is being closed.
void freeReplicationBacklog();
// Index of the byte that follows offset. Requires: repl_backlog_lock or the global lock.
long long getReplIndexFromOffset(long long offset);

// Appends bytes to the stream and advances master_repl_offset. Opens a batch around the write
// when none is open, so that bytes are never written past a replica unchecked.
void feedReplicationBacklog(const void *p, size_t len);
// The bytes of a string object (an integer-encoded one as its decimal text).
void feedReplicationBacklogWithObject(qobj *o);
// A replica's relay of its master's stream: appends when a backlog exists.
void replicationFeedSlavesFromMasterStream(char *buf, size_t buflen);
// Appends one command, preceded by a SELECT when its database differs from the stream's.
// Requires: a batch is open.
void replicationFeedSlavesCore(list *slaves, int dictid, qobj **argv, int argc);
// The same, inside a batch of its own when none is open. (Not to be confused with a feed of
// one replica's own output: there is none, every replica reads this stream.)
void replicationFeedSlaves(list *slaves, int dictid, qobj **argv, int argc);
// Closes the current batch: publishes the stream's end to every replica taking it and wakes
// their writers, handing those of other threads over at once. Re-anchors the batch at the end;
// the caller marks it closed. Requires: not holding repl_backlog_lock.
void flushReplBacklogToClients();
// Points a replica at the backlog from offset (the first byte it wants). Returns the number of
// bytes it will be sent. Requires: the replica's offset is held (repl_backlog_off <= offset <=
// repl_backlog_off + repl_backlog_histlen).
long long addReplyReplicationBacklog(client *c, long long offset);
// Lowers repl_lowest_off to a replica just pointed into the history, so that a resize later in
// the same batch keeps its bytes.
void replicationNoteReplicaOffset(long long curr_off);

// Logs the last bytes of the stream.
void showLatestBacklog();
// A replica's name for log lines, in a buffer of the calling thread.
const char *replicationGetSlaveName(client *c);
// Writes num as a bulk string ("$<digits>\r\n<num>\r\n") into dst of cch bytes (128 is
// enough), cut at its end. Returns the length written.
int writeProtoNum(char *dst, size_t cch, long long num);
// Removes a file, leaving the release of its blocks to the background close job. 0, or -1
// with errno set.
int bg_unlink(const char *filename);

// The configuration's apply step for repl-backlog-size.
int updateReplBacklogSize(long long val, long long prev, const char **err);
