// The replication backlog and the feeding of the replication stream.

#include "replbacklog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "activerepl.h"
#include "bio.h"
#include "client.h"
#include "networking.h"
#include "propagate.h"
#include "replies.h"
#include "serverlog.h"
#include "util.h"
#include "zmalloc.h"

namespace {

// A replica takes the stream once its snapshot has started, unless it only wants the snapshot.
bool canFeedReplicaReplBuffer(const client *replica) {
    return !(replica->flags & CLIENT_REPLICA_SNAPSHOT_ONLY) &&
           replica->repl.replstate != REPLICA_STATE_WAIT_SNAPSHOT_START;
}

// Leaves out a replica already marked for closing, so that its old offset neither holds back
// history nor forces the buffer to grow.
bool takesStream(const client *replica) { return canFeedReplicaReplBuffer(replica) && !(replica->flags & CLIENT_CLOSE_ASAP); }

// The description is taken before the close is scheduled, so it shows the client as it was when
// the limit was hit. fmt must hold exactly one %s, which receives that description.
void scheduleCloseWithWarning(client *replica, const char *fmt) {
    sds info = catClientInfoString(sdsempty(), replica);
    freeClientAsync(replica);
    serverLog(LL_WARNING, fmt, info);
    sdsfree(info);
}

// Copies len bytes at the write index, wrapping at the end of the buffer.
void writeBacklogBytes(const char *p, size_t len) {
    // The offset moves first because repl_backlog_off is derived from it at the end. The total is
    // saved as well, since the loop counts len down to zero.
    g_pserver->master_repl_offset += static_cast<long long>(len);
    const long long total = static_cast<long long>(len);
    while (len > 0) {
        // With size 100, index 90 and 20 bytes, the first pass fills 90 to 99 and resets the index
        // to 0, and the second fills 0 to 9 and leaves the index at 10.
        const size_t thislen = std::min(static_cast<size_t>(g_pserver->repl_backlog_size - g_pserver->repl_backlog_idx), len);
        memcpy(g_pserver->repl_backlog + g_pserver->repl_backlog_idx, p, thislen);
        g_pserver->repl_backlog_idx += static_cast<long long>(thislen);
        if (g_pserver->repl_backlog_idx == g_pserver->repl_backlog_size) g_pserver->repl_backlog_idx = 0;
        len -= thislen;
        p += thislen;
    }
    // History grows until it fills the buffer and then stays at its size. repl_backlog_off is the
    // offset of the oldest byte held: at offset 300 with 100 bytes of history it is 201.
    g_pserver->repl_backlog_histlen = std::min(g_pserver->repl_backlog_histlen + total, g_pserver->repl_backlog_size);
    g_pserver->repl_backlog_off = g_pserver->master_repl_offset - g_pserver->repl_backlog_histlen + 1;
}

// The largest lag a replica may have before it is dropped; LLONG_MAX when unlimited.
long long maxClientBuffer() {
    // With disk backing configured, the client output limit is not consulted: a replica may lag by
    // the larger of the current buffer and the disk size.
    if (cserver.repl_backlog_disk_size != 0) return std::max(g_pserver->repl_backlog_size, cserver.repl_backlog_disk_size);
    const unsigned long long hard = cserver.client_obuf_limits[CLIENT_CLASS_REPLICA].hard_limit_bytes;
    return hard > 0 ? static_cast<long long>(hard) : LLONG_MAX;
}

// The null test matters: without a backlog and without a mapping both pointers are null and would
// compare equal.
bool backlogIsDisk() { return g_pserver->repl_backlog != nullptr && g_pserver->repl_backlog == g_pserver->repl_backlog_disk; }

// The disk mapping did not come from zmalloc, so it must not reach zfree. It stays mapped in
// repl_backlog_disk, ready for a later switch back to it.
void releaseBuffer(char *buf) {
    if (buf == g_pserver->repl_backlog_disk)
        serverLog(LL_NOTICE, "Returning to memory backed replication backlog");
    else
        zfree(buf);
}

// Ties buffer index 0 to the current offset. Offsets count bytes already written, so at offset 500
// the start is 500 and the next byte to arrive is number 501, which is what repl_backlog_off
// holds. Callers set the buffer and its size themselves.
void anchorEmptyBacklog() {
    g_pserver->repl_backlog_histlen = 0;
    g_pserver->repl_backlog_idx = 0;
    g_pserver->repl_backlog_start = g_pserver->master_repl_offset;
    g_pserver->repl_backlog_off = g_pserver->master_repl_offset + 1;
    // An open batch remembers where it began in the old buffer; it has to restart at the new
    // anchor, or its index and offset would no longer belong together.
    if (replicationBatchIsOpen()) {
        g_pserver->repl_batch_idxStart = 0;
        g_pserver->repl_batch_offStart = g_pserver->master_repl_offset;
    }
}

// Small database numbers use a prebuilt shared command. Others are spelled out here: 12 gives *2,
// $6, SELECT, $2, 12, each ended by CR LF.
void feedSelect(int dictid) {
    if (dictid >= 0 && dictid < PROTO_SHARED_SELECT_CMDS) {
        feedReplicationBacklogWithObject(shared.select[dictid]);
        return;
    }
    char llstr[LONG_STR_SIZE];
    const int dictid_len = ll2string(llstr, sizeof(llstr), dictid);
    char buf[64];
    const int len = snprintf(buf, sizeof(buf), "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n", dictid_len, llstr);
    feedReplicationBacklog(buf, static_cast<size_t>(len));
}

// Past this size an argument goes into the backlog straight from its object: copying a large
// value into the command's text would double the memory it takes for nothing.
constexpr size_t c_protoCopyMax = 16 * 1024;

// Feeds the command in the protocol's multibulk form, gathered in out so that it goes in as one
// write (large arguments apart).
void feedProtoCommand(std::string &out, qobj **argv, int argc) {
    char num[LONG_STR_SIZE];
    // Writes a type byte, a decimal number and CR LF, which serves both the argument count ('*')
    // and each argument's length ('$').
    auto appendHeader = [&](char type, long long n) {
        out.push_back(type);
        out.append(num, static_cast<size_t>(ll2string(num, sizeof(num), n)));
        out.append("\r\n", 2);
    };
    appendHeader('*', argc);
    for (int j = 0; j < argc; j++) {
        qobj *o = argv[j];
        // An integer-encoded object keeps its value in the pointer itself, so there is no string
        // to measure or copy; the digits have to be produced first to know their length.
        if (o->encoding == OBJ_ENCODING_INT) {
            char digits[LONG_STR_SIZE];
            const int len = ll2string(digits, sizeof(digits), reinterpret_cast<long>(ptrFromObj(o)));
            appendHeader('$', len);
            out.append(digits, static_cast<size_t>(len));
        } else {
            const size_t len = sdslen(szFromObj(o));
            appendHeader('$', static_cast<long long>(len));
            if (len > c_protoCopyMax) {
                // The text gathered so far, ending with this argument's length header, must go in
                // before the argument's bytes to keep the stream in order. Clearing it afterwards
                // prevents a second feed; the line end that follows then starts the next piece.
                feedReplicationBacklog(out.data(), out.size());
                out.clear();
                feedReplicationBacklogWithObject(o);
            } else {
                out.append(static_cast<const char *>(ptrFromObj(o)), len);
            }
        }
        out.append("\r\n", 2);
    }
    feedReplicationBacklog(out.data(), out.size());
}

}  // namespace

// Maps a temporary file of the configured size once and keeps the mapping for reuse, so later
// calls return at once. On failure nothing is recorded and the caller carries on with memory.
bool createDiskBacklog() {
    if (g_pserver->repl_backlog_disk != nullptr) return true;
    char path[64];
    snprintf(path, sizeof(path), "./repl-backlog-temp%ld", static_cast<long>(syscall(SYS_gettid)));
    const int fd = open(path, O_CREAT | O_RDWR, 0600);
    if (fd == -1) return false;
    const size_t size = static_cast<size_t>(cserver.repl_backlog_disk_size);
    // Unlinked at once: the mapping is never visible in the directory.
    const bool fSized = truncate(path, static_cast<off_t>(size)) == 0;
    // The name is needed for sizing the file by path and must go only after that. The open
    // descriptor, and then the mapping, keep the storage alive without it.
    unlink(path);
    void *mapping = fSized ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (mapping == MAP_FAILED) return false;
    g_pserver->repl_backlog_disk = static_cast<char *>(mapping);
    serverLog(LL_VERBOSE, "Disk Backed Replication Allocated");
    return true;
}

// Starts with an empty history in either the mapping or a heap buffer. Unless the disk is forced,
// the mapping is only prepared here and taken into use by resizeReplicationBacklog when memory
// limits are exceeded.
void createReplicationBacklog() {
    serverAssert(GlobalLocksAcquired());
    serverAssert(g_pserver->repl_backlog == nullptr);
    if (cserver.repl_backlog_disk_size != 0 && !createDiskBacklog())
        serverLog(LL_WARNING, "Failed to create disk backlog, will use memory only");
    std::lock_guard<fastlock> lock(g_pserver->repl_backlog_lock);
    if (cserver.force_backlog_disk && g_pserver->repl_backlog_disk != nullptr) {
        g_pserver->repl_backlog = g_pserver->repl_backlog_disk;
        g_pserver->repl_backlog_size = cserver.repl_backlog_disk_size;
    } else {
        g_pserver->repl_backlog_size = std::max<long long>(g_pserver->repl_backlog_size, REPL_BACKLOG_MIN_SIZE);
        g_pserver->repl_backlog = static_cast<char *>(zmalloc(g_pserver->repl_backlog_size));
    }
    anchorEmptyBacklog();
}

// Replaces the buffer while keeping every byte from repl_lowest_off on. The size reached may
// differ from the one asked for: it never drops below the kept history, it may be raised to the
// disk size, and it stays unchanged when the mapping is already in use. Callers that depend on the
// size must read it again afterwards.
void resizeReplicationBacklog(long long newsize) {
    serverAssert(GlobalLocksAcquired());
    newsize = std::max<long long>(newsize, REPL_BACKLOG_MIN_SIZE);
    if (g_pserver->repl_backlog_size == newsize) return;
    if (g_pserver->repl_backlog == nullptr) {
        // Without a buffer only the size is noted; createReplicationBacklog picks it up when it
        // allocates.
        g_pserver->repl_backlog_size = newsize;
        return;
    }

    // Pointer, size, indexes and offsets change together under this lock, so a holder of it, such
    // as showLatestBacklog, cannot see a mix of old and new.
    std::lock_guard<fastlock> lock(g_pserver->repl_backlog_lock);
    const long long lowest = g_pserver->repl_lowest_off.load();
    if (lowest == -1) {
        // No replica needs any history.
        releaseBuffer(g_pserver->repl_backlog);
        g_pserver->repl_backlog = static_cast<char *>(zmalloc(newsize));
        g_pserver->repl_backlog_size = newsize;
        anchorEmptyBacklog();
        return;
    }

    const long long kept = g_pserver->master_repl_offset - lowest;
    // A larger value would mean that bytes still needed have already been overwritten; a negative
    // one, an offset ahead of the stream.
    serverAssert(kept >= 0 && kept <= g_pserver->repl_backlog_histlen);
    // A request to shrink gives way to what replicas still need: asking for 100 with 150 bytes
    // kept yields 150.
    long long target = std::max(newsize, kept);
    char *newbuf;
    if ((cserver.repl_backlog_disk_size != 0 && target > g_pserver->repl_backlog_config_size) ||
        cserver.force_backlog_disk) {
        // The mapping has a fixed size, so there is nothing larger to move to.
        if (backlogIsDisk()) return;
        serverLog(LL_NOTICE, "Switching to disk backed replication backlog due to exceeding memory limits");
        // The mapping only when it can hold the kept history; never a buffer smaller than it.
        target = std::max(target, cserver.repl_backlog_disk_size);
        if (g_pserver->repl_backlog_disk != nullptr && cserver.repl_backlog_disk_size >= target)
            newbuf = g_pserver->repl_backlog_disk;
        else
            newbuf = static_cast<char *>(zmalloc(target));
    } else {
        newbuf = static_cast<char *>(zmalloc(target));
    }

    // Copy the kept bytes, in two pieces when they wrap.
    const long long from = getReplIndexFromOffset(lowest);
    // With old size 100, start 0, lowest 70 and offset 120, 50 bytes are kept: 30 from index 70 up
    // to the end, then 20 from index 0.
    const long long first = std::min(kept, g_pserver->repl_backlog_size - from);
    memcpy(newbuf, g_pserver->repl_backlog + from, first);
    memcpy(newbuf + first, g_pserver->repl_backlog, kept - first);
    releaseBuffer(g_pserver->repl_backlog);

    g_pserver->repl_backlog = newbuf;
    g_pserver->repl_backlog_size = target;
    g_pserver->repl_backlog_histlen = kept;
    // The kept bytes now begin at index 0, so the write index follows them, or returns to 0 when
    // they fill the buffer exactly. Moving the start to lowest makes getReplIndexFromOffset agree
    // with this layout.
    g_pserver->repl_backlog_idx = kept % target;
    g_pserver->repl_backlog_start = lowest;
    g_pserver->repl_backlog_off = lowest + 1;
    // The batch's offset is still right, but its index was computed for the old size and start.
    // This must come after those fields are set.
    if (replicationBatchIsOpen()) g_pserver->repl_batch_idxStart = getReplIndexFromOffset(g_pserver->repl_batch_offStart);
}

// Gives back the space that feedReplicationBacklog added for slow replicas, once they have caught
// up enough for their unread history to fit the configured size.
void trimReplicationBacklog() {
    serverAssert(GlobalLocksAcquired());
    serverAssert(!replicationBatchIsOpen());
    if (g_pserver->repl_backlog_size <= g_pserver->repl_backlog_config_size) return;
    const long long lowest = g_pserver->repl_lowest_off.load();
    // With a configured size of 100, a replica at 500 and the stream at 650, 150 bytes are still
    // needed and the trim waits for a later call.
    if (lowest > 0 && g_pserver->master_repl_offset - lowest >= g_pserver->repl_backlog_config_size) return;
    if (cserver.force_backlog_disk && backlogIsDisk()) return;
    serverLog(LL_NOTICE, "Reclaiming %lld replication backlog bytes",
              g_pserver->repl_backlog_size - g_pserver->repl_backlog_config_size);
    resizeReplicationBacklog(g_pserver->repl_backlog_config_size);
}

// Replicas are closed before the buffer goes, because they read their stream from it.
// repl_backlog_size is left alone, so a later create starts from it.
void freeReplicationBacklog() {
    serverAssert(GlobalLocksAcquired());
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        if (replica->flags & CLIENT_CLOSE_ASAP) continue;
        // Only the verified link of one of this server's masters may outlive the history; any
        // other replica, whatever it claimed, goes rather than read a freed buffer.
        if (FReplicaIsOwnMaster(replica)) continue;
        freeClientAsync(replica);
    }
    std::lock_guard<fastlock> lock(g_pserver->repl_backlog_lock);
    // A mapped backlog stays available through repl_backlog_disk.
    if (g_pserver->repl_backlog != g_pserver->repl_backlog_disk) zfree(g_pserver->repl_backlog);
    g_pserver->repl_backlog = nullptr;
    g_pserver->repl_backlog_histlen = 0;
    g_pserver->repl_backlog_idx = 0;
    // -1 stands for no replica needing history; a stale offset here would make a later resize try
    // to keep bytes that no longer exist.
    g_pserver->repl_lowest_off = -1;
}

// Gives the index of the first byte after the given offset. The start stays put while the buffer
// wraps, so the modulo does the wrapping.
long long getReplIndexFromOffset(long long offset) {
    const long long size = g_pserver->repl_backlog_size;
    if (size <= 0) return 0;
    const long long idx = (offset - g_pserver->repl_backlog_start) % size;
    // The remainder takes the sign of the dividend: with size 100, start 250 and offset 230 it is
    // -20, which becomes index 80.
    return idx < 0 ? idx + size : idx;
}

// Appends bytes to the stream, making room first if they would overwrite something a replica has
// yet to read. Replicas are not written to here; flushReplBacklogToClients does that for the whole
// batch.
void feedReplicationBacklog(const void *ptr, size_t len) {
    serverAssert(GlobalLocksAcquired());
    if (!replicationBatchIsOpen()) {
        // Called outside a batch, it opens one and calls itself, so the second entry passes this
        // test.
        withReplicationBatch([&] { feedReplicationBacklog(ptr, len); });
        return;
    }
    serverAssert(g_pserver->repl_backlog != nullptr);
    const char *p = static_cast<const char *>(ptr);
    const long long llen = static_cast<long long>(len);
    long long lowest = g_pserver->repl_lowest_off.load();
    // With no replica offset to protect, the batch's own unsent bytes are the oldest that matter.
    if (lowest == -1) lowest = g_pserver->repl_batch_offStart;
    // The extra 1 keeps unread data below the full size; otherwise the write index could meet the
    // slowest reader's index, and a full buffer would look like an empty one. With size 100 and 60
    // bytes unread, 39 more fit here and 40 take the slow path.
    if (g_pserver->master_repl_offset - lowest + llen + 1 <= g_pserver->repl_backlog_size) {
        writeBacklogBytes(p, len);
        return;
    }

    // The bytes would reach history a replica still needs: drop the replicas too far behind,
    // then grow the buffer for the others.
    const long long maxBuffer = maxClientBuffer();
    long long minOffset = LLONG_MAX;
    std::vector<client *> toClose;
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        std::unique_lock<fastlock> ul(replica->lock);
        if (!takesStream(replica)) continue;
        if (g_pserver->master_repl_offset + llen + 1 - replica->repl.repl_curr_off > maxBuffer) {
            // Closing waits until the loop is over, when the replica's lock is no longer held.
            toClose.push_back(replica);
            continue;
        }
        minOffset = std::min(minOffset, replica->repl.repl_curr_off);
    }
    for (client *replica : toClose)
        scheduleCloseWithWarning(replica, "Client %s scheduled to be closed ASAP due to exceeding output buffer hard limit.");

    // No replica takes the stream any more. Moving the batch start past these bytes makes the
    // flush find nothing to send, rather than mistake the write for an overrun.
    if (minOffset == LLONG_MAX) {
        g_pserver->repl_lowest_off = -1;
        g_pserver->repl_batch_offStart = g_pserver->master_repl_offset + llen;
        std::lock_guard<fastlock> lock(g_pserver->repl_backlog_lock);
        writeBacklogBytes(p, len);
        return;
    }
    // This must be stored before resizing, which reads it to decide what to keep; a stale -1 would
    // throw the history away.
    g_pserver->repl_lowest_off = minOffset;
    const long long minimumsize = g_pserver->master_repl_offset + llen + 1 - minOffset;
    if (minimumsize > g_pserver->repl_backlog_size) {
        // Doubling keeps a steadily growing lag from causing a copy on every write. With size 100,
        // offset 1000, slowest replica at 950 and 80 new bytes, 131 are needed and 200 are
        // requested.
        const long long newsize = std::max(g_pserver->repl_backlog_size * 2, minimumsize);
        serverLog(LL_WARNING, "Replication backlog is too small, resizing to: %lld bytes", newsize);
        resizeReplicationBacklog(newsize);
    }
    if (minimumsize > g_pserver->repl_backlog_size) {
        // The buffer could not grow (it is the disk mapping): lock the writers out; the
        // batch's close drops every replica.
        std::lock_guard<fastlock> lock(g_pserver->repl_backlog_lock);
        writeBacklogBytes(p, len);
        return;
    }
    writeBacklogBytes(p, len);
}

// Feeds only the object's bytes, without length header or line end; feedProtoCommand puts those
// around it.
void feedReplicationBacklogWithObject(qobj *o) {
    char llstr[LONG_STR_SIZE];
    if (o->encoding == OBJ_ENCODING_INT) {
        const int len = ll2string(llstr, sizeof(llstr), reinterpret_cast<long>(ptrFromObj(o)));
        feedReplicationBacklog(llstr, static_cast<size_t>(len));
    } else {
        feedReplicationBacklog(ptrFromObj(o), sdslen(szFromObj(o)));
    }
}

// Passes the master's bytes on unchanged, so offsets stay equal along the chain. Without a backlog
// nothing is recorded.
void replicationFeedSlavesFromMasterStream(char *buf, size_t buflen) {
    if (g_pserver->repl_backlog != nullptr) feedReplicationBacklog(buf, buflen);
}

void replicationFeedSlavesCore(list *, int dictid, qobj **argv, int argc) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(replicationBatchIsOpen());
    // A replica relays its master's stream byte for byte instead, once each command ran
    // (commandProcessed); an active replica feeds its own writes, as RREPLAY.
    if (listLength(g_pserver->masters) != 0 && !g_pserver->fActiveReplica) return;
    // Replicas exist only with a backlog, which every one of them reads.
    if (g_pserver->repl_backlog == nullptr) return;
    // A negative database number is treated as database 0.
    if (dictid < 0) dictid = 0;
    if (g_pserver->fActiveReplica) {
        // Each RREPLAY names its database: no SELECT ever goes.
        feedActiveReplicaCommand(dictid, argv, argc);
        g_pserver->slaveseldb = dictid;
        return;
    }
    // slaveseldb is the database the stream last selected, so SELECT goes out only on a change:
    // commands on 0, 0 and 3 after a selection of 0 produce a single SELECT, before the last one.
    if (g_pserver->slaveseldb != dictid) {
        feedSelect(dictid);
        g_pserver->slaveseldb = dictid;
    }

    // The whole command goes into the backlog in one write: a write per piece (header, each
    // length, bytes and line end) cost more than the copy, and this runs under the global lock.
    thread_local std::string text;
    // Clearing keeps the capacity, so ordinary commands reuse the thread's buffer without
    // allocating.
    text.clear();
    feedProtoCommand(text, argv, argc);
    // A rare command of many arguments does not leave its buffer to the thread for ever.
    constexpr size_t c_textKeepMax = 64 * 1024;
    // Swapping with an empty temporary really frees the memory, which clear would not.
    if (text.capacity() > c_textKeepMax) std::string().swap(text);
}

// Supplies the open batch that the core asserts; a caller already inside one can call the core
// directly.
void replicationFeedSlaves(list *slaves, int dictid, qobj **argv, int argc) {
    withReplicationBatch([&] { replicationFeedSlavesCore(slaves, dictid, argv, argc); });
}

// Ends a batch's feeding: publishes the new end offset to each replica, arranges the writes, then
// moves the batch start up and recomputes the lowest offset still needed.
void flushReplBacklogToClients() {
    serverAssert(GlobalLocksAcquired());
    serverAssert(!g_pserver->repl_backlog_lock.fOwnLock());
    if (!replicationBatchIsOpen() || g_pserver->master_repl_offset == g_pserver->repl_batch_offStart) return;

    listIter li;
    listNode *ln;
    // More bytes were fed than the buffer holds, so the start of the batch is gone. With size 100
    // and a batch of 130, the first 30 have been overwritten.
    if (g_pserver->master_repl_offset - g_pserver->repl_batch_offStart > g_pserver->repl_backlog_size) {
        // The batch overwrote bytes that were never sent: no replica can go on from here.
        listRewind(g_pserver->slaves, &li);
        while ((ln = listNext(&li)) != nullptr)
            scheduleCloseWithWarning(static_cast<client *>(listNodeValue(ln)),
                                     "Client %s scheduled to be closed ASAP for overcoming of output buffer limits.");
        g_pserver->repl_batch_idxStart = g_pserver->repl_backlog_idx;
        g_pserver->repl_batch_offStart = g_pserver->master_repl_offset;
        g_pserver->repl_lowest_off = -1;
        return;
    }

    long long minOffset = LLONG_MAX;
    bool fAsyncWrite = false;
    listRewind(g_pserver->slaves, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        std::unique_lock<fastlock> ul(replica->lock);
        if (!takesStream(replica)) continue;
        // The replica is told how far it may read, not handed any bytes; its backlog data lies
        // between repl_curr_off and this offset.
        replica->repl.repl_end_off = g_pserver->master_repl_offset;
        minOffset = std::min(minOffset, replica->repl.repl_curr_off);
        if (replica->repl.repl_curr_off != replica->repl.repl_end_off) {
            prepareClientToWrite(replica);
            // Replicas served by another thread are only noted here, and their writes are handed
            // over together after the loop.
            if (!FCorrectThread(replica)) fAsyncWrite = true;
        } else {
            serverLog(LL_DEBUG, "Pending write when it's on repl_offset=%lld", g_pserver->master_repl_offset);
        }
    }
    if (fAsyncWrite) ProcessPendingAsyncWrites();

    g_pserver->repl_batch_idxStart = g_pserver->repl_backlog_idx;
    g_pserver->repl_batch_offStart = g_pserver->master_repl_offset;
    // This is where the lowest offset can rise again, since every streaming replica has just been
    // looked at. The value may lag behind writes made since, which only keeps more history than
    // necessary.
    g_pserver->repl_lowest_off = minOffset == LLONG_MAX ? -1 : minOffset;
}

// Only ever lowers the mark, or sets it when none is present: from 500, a replica at 400 moves it
// to 400 and one at 600 leaves it. One replica's progress says nothing about the others, so
// raising it is left to the passes over the whole list.
void replicationNoteReplicaOffset(long long curr_off) {
    const long long lowest = g_pserver->repl_lowest_off.load();
    if (lowest == -1 || curr_off < lowest) g_pserver->repl_lowest_off = curr_off;
}

// Positions the replica in the backlog and returns how many bytes it will receive; nothing is
// copied. Requires offset, the first byte wanted, to lie between repl_backlog_off and one past
// master_repl_offset.
long long addReplyReplicationBacklog(client *c, long long offset) {
    serverAssert(GlobalLocksAcquired());
    serverLog(LL_DEBUG, "[PSYNC] Replica request offset: %lld", offset);
    if (g_pserver->repl_backlog_histlen == 0) {
        serverLog(LL_DEBUG, "[PSYNC] Backlog history len is zero");
        c->repl.repl_curr_off = g_pserver->master_repl_offset;
        c->repl.repl_end_off = g_pserver->master_repl_offset;
        replicationNoteReplicaOffset(c->repl.repl_curr_off);
        return 0;
    }
    // With the oldest byte at 101, 200 bytes of history and a request for 151, 50 are skipped and
    // 150 follow, bytes 151 to 300.
    const long long skip = offset - g_pserver->repl_backlog_off;
    serverLog(LL_DEBUG, "[PSYNC] Backlog size: %lld", g_pserver->repl_backlog_size);
    serverLog(LL_DEBUG, "[PSYNC] First byte: %lld", g_pserver->repl_backlog_off);
    serverLog(LL_DEBUG, "[PSYNC] History len: %lld", g_pserver->repl_backlog_histlen);
    serverLog(LL_DEBUG, "[PSYNC] Current index: %lld", g_pserver->repl_backlog_idx);
    serverLog(LL_DEBUG, "[PSYNC] Skipping: %lld", skip);
    const long long len = g_pserver->repl_backlog_histlen - skip;
    serverLog(LL_DEBUG, "[PSYNC] Reply total length: %lld", len);

    std::lock_guard<fastlock> lock(c->lock);
    // repl_curr_off counts bytes already received, so it is one less than the first byte wanted.
    c->repl.repl_curr_off = offset - 1;
    c->repl.repl_end_off = g_pserver->master_repl_offset;
    replicationNoteReplicaOffset(c->repl.repl_curr_off);
    prepareClientToWrite(c);
    return len;
}

void showLatestBacklog() {
    if (g_pserver->repl_backlog == nullptr) return;
    std::lock_guard<fastlock> lock(g_pserver->repl_backlog_lock);
    const long long dumplen = std::min<long long>(256, g_pserver->repl_backlog_histlen);
    // Adding the size keeps the start from going negative after a wrap: with size 1000, index 100
    // and 256 bytes to show, it is 844, giving 156 bytes up to the end and 100 from the front.
    const long long idx = (g_pserver->repl_backlog_idx - dumplen + g_pserver->repl_backlog_size) % g_pserver->repl_backlog_size;
    const long long first = std::min(dumplen, g_pserver->repl_backlog_size - idx);
    sds dump = sdsempty();
    dump = sdscatrepr(dump, g_pserver->repl_backlog + idx, first);
    sds rest = sdscatrepr(sdsempty(), g_pserver->repl_backlog, dumplen - first);
    // Both pieces are quoted; join them into one quoted text.
    if (dumplen - first > 0) {
        // Drops the closing quote of the first piece; the append then skips the opening quote of
        // the second.
        sdsrange(dump, 0, -2);
        dump = sdscatlen(dump, rest + 1, sdslen(rest) - 1);
    }
    serverLog(LL_WARNING, "Latest backlog is: '%s'", dump);
    sdsfree(rest);
    sdsfree(dump);
}

// Prefers the address the replica announced over the one its connection shows, and falls back to
// the client id when neither is known. The text lives in a per-thread buffer, so the next call on
// the same thread overwrites it.
const char *replicationGetSlaveName(client *c) {
    static thread_local char buf[NET_ADDR_STR_LEN];
    char ip[NET_IP_STR_LEN];
    ip[0] = '\0';
    buf[0] = '\0';
    if (c->repl.slave_addr != nullptr) {
        snprintf(ip, sizeof(ip), "%s", c->repl.slave_addr);
    } else if (c->conn == nullptr || connPeerToString(c->conn, ip, sizeof(ip), nullptr) == -1) {
        ip[0] = '\0';
    }
    if (ip[0] == '\0') {
        snprintf(buf, sizeof(buf), "client id #%llu", static_cast<unsigned long long>(c->id));
    } else if (c->repl.slave_listening_port != 0) {
        // A colon in the address means IPv6, which needs brackets to set the port apart: ::1 with
        // port 6380 becomes [::1]:6380.
        snprintf(buf, sizeof(buf), strchr(ip, ':') != nullptr ? "[%s]:%d" : "%s:%d", ip, c->repl.slave_listening_port);
    } else {
        snprintf(buf, sizeof(buf), "%s:<unknown-replica-port>", ip);
    }
    return buf;
}

// Writes a number as a bulk string: 1234 becomes $4, CR LF, 1234, CR LF, 10 bytes in all.
int writeProtoNum(char *dst, size_t cch, long long num) {
    if (cch == 0) return 0;
    char digits[LONG_STR_SIZE];
    const int ndigits = ll2string(digits, sizeof(digits), num);
    const int len = snprintf(dst, cch, "$%d\r\n%s\r\n", ndigits, digits);
    // snprintf reports the length it wanted, not what fitted; the cap gives the bytes really
    // written, 7 for that example in a buffer of 8.
    return std::min(len, static_cast<int>(cch) - 1);
}

// Holding the file open across the unlink leaves its storage in place until the descriptor is
// closed. If it cannot be opened, a plain unlink does the work in this thread.
int bg_unlink(const char *filename) {
    const int fd = open(filename, O_RDONLY | O_NONBLOCK);
    if (fd == -1) return unlink(filename);
    if (unlink(filename) == -1) {
        // close may overwrite errno, and the caller needs the reason the unlink failed.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // The last close frees the file's blocks: leave it to the background thread.
    bioCreateCloseJob(fd);
    return 0;
}

int updateReplBacklogSize(long long val, long long, const char **err) {
    if (cserver.repl_backlog_disk_size != 0) {
        *err = "Unable to dynamically resize the backlog because disk backlog is enabled";
        return 0;
    }
    // The configured size is also the target trimReplicationBacklog returns to, so it is recorded
    // even when lagging replicas keep the buffer larger for now.
    g_pserver->repl_backlog_config_size = val;
    resizeReplicationBacklog(val);
    return 1;
}
