// The append-only file: feeding and flushing, loading, and the rewrite.

#include "aof.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "adlist.h"
#include "ae.h"
#include "anet.h"
#include "bio.h"
#include "commands.h"
#include "config.h"
#include "db.h"
#include "expire.h"
#include "intset.h"
#include "latency.h"
#include "object.h"
#include "procenv.h"
#include "process.h"
#include "qdb.h"
#include "quicklist.h"
#include "rax.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "serverthreads.h"
#include "setcpuaffinity.h"
#include "t_hash.h"
#include "t_list.h"
#include "t_set.h"
#include "t_stream.h"
#include "t_zset.h"
#include "zmalloc.h"
#include "ziplist.h"

// ---- Feeding and flushing

// Not yet built: the append-only file cannot be turned on, so nothing is fed.
void feedAppendOnlyFile(quarvCommand *, int, qobj **, int) {}

// Not yet built: the append-only file is never on.
void flushAppendOnlyFile(int) {}

// Not yet built: the file cannot be switched on.
int startAppendOnly() { return C_ERR; }

// Not yet built: the file is never on, so there is nothing to stop.
void stopAppendOnly() {}

// Not yet built: starting or stopping the append-only file. The setting is kept and the
// file stays off, as at start-up; the README names the setting.
int updateAppendonly(int, int, const char **) { return 1; }

// ---- Loading

// Not yet built: nothing is replayed.
int loadAppendOnlyFile(char *) { return C_ERR; }

// ---- Rewrite

namespace {

// Commands logged while the child runs, in blocks large enough that appending stays cheap.
constexpr size_t AOF_RW_BUF_BLOCK_SIZE = 10 * 1024 * 1024;
// The child's output is synced every this many bytes with incremental fsync on.
constexpr off_t AOF_AUTOSYNC_BYTES = 32 * 1024 * 1024;
// The parent's diff is appended in pieces of this size, with a progress record between them.
constexpr size_t AOF_DIFF_WRITE_PIECE = 8 * 1024 * 1024;

struct aofrwblock {
    unsigned long used;
    unsigned long free;
    char buf[AOF_RW_BUF_BLOCK_SIZE];
};

aofrwblock *aofNewRewriteBlock() {
    auto *block = static_cast<aofrwblock *>(zmalloc(sizeof(aofrwblock)));
    block->used = 0;
    block->free = AOF_RW_BUF_BLOCK_SIZE;
    return block;
}

list *aofRewriteBlocks() {
    if (g_pserver->aof_rewrite_buf_blocks == nullptr) aofRewriteBufferReset();
    return g_pserver->aof_rewrite_buf_blocks;
}

void aofTempFileName(char *buf, size_t len, pid_t pid, bool fBackground) {
    snprintf(buf, len, fBackground ? "temp-rewriteaof-bg-%d.aof" : "temp-rewriteaof-%d.aof", (int)pid);
}

// Unlinks path without paying for freeing a large file here: the last close, which frees
// the data, goes to the background close-file thread.
void unlinkInBackground(const char *path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (unlink(path) == -1 || fd == -1) {
        if (fd != -1) close(fd);
        return;
    }
    bioCreateCloseJob(fd);
}

void closeIfOpen(int *pfd) {
    if (*pfd != -1) close(*pfd);
    *pfd = -1;
}

// Writes and syncs the parent's last part of the diff to the rewritten file of the child
// that just ended. Returns the new descriptor, or -1 (closed, logged) on failure.
int aofWriteResidualDiff(const char *tmpfile) {
    const int newfd = open(tmpfile, O_WRONLY | O_APPEND);
    if (newfd == -1) {
        serverLog(LL_WARNING, "Unable to open the temporary AOF produced by the child: %s", strerror(errno));
        return -1;
    }
    long long start = mstime();
    const ssize_t nwritten = aofRewriteBufferWrite(newfd);
    latencyAddSampleIfNeeded("aof-rewrite-diff-write", mstime() - start);
    if (nwritten == -1) {
        serverLog(LL_WARNING, "Error trying to flush the parent diff to the rewritten AOF: %s", strerror(errno));
        close(newfd);
        return -1;
    }
    if (g_pserver->aof_fsync == AOF_FSYNC_EVERYSEC) {
        bioCreateFsyncJob(newfd);
    } else if (g_pserver->aof_fsync == AOF_FSYNC_ALWAYS) {
        start = mstime();
        const int ret = fdatasync(newfd);
        latencyAddSampleIfNeeded("aof-rewrite-done-fsync", mstime() - start);
        if (ret == -1) {
            serverLog(LL_WARNING, "Error trying to fsync the parent diff to the rewritten AOF: %s", strerror(errno));
            close(newfd);
            return -1;
        }
    }
    serverLog(LL_NOTICE, "Residual parent diff successfully flushed to the rewritten AOF (%.2f MB)",
              (double)nwritten / (1024 * 1024));
    return newfd;
}

// Installs the rewritten file of the child that ended with success. The old file's last
// close happens on the background close-file thread: freeing a large file can take long.
void aofInstallRewrittenFile() {
    char tmpfile[256];
    aofTempFileName(tmpfile, sizeof(tmpfile), g_pserver->child_pid, true);
    const int newfd = aofWriteResidualDiff(tmpfile);
    if (newfd == -1) return;

    // With the file off, nothing holds the old file open: holding it here makes the rename
    // below unlink nothing that still has data, and the close below frees it in the background.
    int oldfd = -1;
    if (g_pserver->aof_fd == -1) oldfd = open(g_pserver->aof_filename, O_RDONLY | O_NONBLOCK);

    const long long start = mstime();
    if (rename(tmpfile, g_pserver->aof_filename) == -1) {
        serverLog(LL_WARNING, "Error trying to rename the temporary AOF file %s into %s: %s", tmpfile,
                  g_pserver->aof_filename, strerror(errno));
        close(newfd);
        if (oldfd != -1) close(oldfd);
        return;
    }
    latencyAddSampleIfNeeded("aof-rename", mstime() - start);

    if (g_pserver->aof_fd == -1) {
        close(newfd);
    } else {
        oldfd = g_pserver->aof_fd;
        g_pserver->aof_fd = newfd;
        g_pserver->aof_selected_db = -1;
        struct stat sb;
        if (fstat(newfd, &sb) == -1)
            serverLog(LL_WARNING, "Unable to obtain the AOF file length. stat: %s", strerror(errno));
        else
            g_pserver->aof_current_size = sb.st_size;
        g_pserver->aof_rewrite_base_size = g_pserver->aof_current_size;
        g_pserver->aof_fsync_offset = g_pserver->aof_current_size;
        g_pserver->aof_last_fsync = time(nullptr);
        // Everything it holds reached the new file through the rewrite buffer.
        sdsfree(g_pserver->aof_buf);
        g_pserver->aof_buf = sdsempty();
    }

    g_pserver->aof_lastbgrewrite_status = C_OK;
    serverLog(LL_NOTICE, "Background AOF rewrite finished successfully");
    if (g_pserver->aof_state == AOF_WAIT_REWRITE) g_pserver->aof_state = AOF_ON;
    if (oldfd != -1) bioCreateCloseJob(oldfd);
}

}  // namespace

void aofRewriteBufferReset() {
    if (g_pserver->aof_rewrite_buf_blocks != nullptr) listRelease(g_pserver->aof_rewrite_buf_blocks);
    g_pserver->aof_rewrite_buf_blocks = listCreate();
    listSetFreeMethod(g_pserver->aof_rewrite_buf_blocks, zfree);
}

unsigned long aofRewriteBufferSize() {
    if (g_pserver->aof_rewrite_buf_blocks == nullptr) return 0;
    unsigned long size = 0;
    listIter li;
    listRewind(g_pserver->aof_rewrite_buf_blocks, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) size += static_cast<aofrwblock *>(listNodeValue(ln))->used;
    return size;
}

void aofRewriteBufferAppend(unsigned char *s, unsigned long len) {
    list *blocks = aofRewriteBlocks();
    listNode *ln = listLast(blocks);
    aofrwblock *block = ln != nullptr ? static_cast<aofrwblock *>(listNodeValue(ln)) : nullptr;
    while (len) {
        if (block != nullptr) {
            const unsigned long thislen = std::min(block->free, len);
            memcpy(block->buf + block->used, s, thislen);
            block->used += thislen;
            block->free -= thislen;
            s += thislen;
            len -= thislen;
        }
        if (len) {
            block = aofNewRewriteBlock();
            listAddNodeTail(blocks, block);
            const unsigned long numblocks = listLength(blocks);
            if ((numblocks + 1) % 10 == 0) {
                const int level = (numblocks + 1) % 100 == 0 ? LL_WARNING : LL_NOTICE;
                serverLog(level, "Background AOF buffer size: %lu MB", aofRewriteBufferSize() / (1024 * 1024));
            }
        }
    }
    installAofRewriteEvent();
}

ssize_t aofRewriteBufferWrite(int fd) {
    ssize_t count = 0;
    listIter li;
    listRewind(aofRewriteBlocks(), &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const aofrwblock *block = static_cast<aofrwblock *>(listNodeValue(ln));
        if (block->used == 0) continue;
        const ssize_t nwritten = write(fd, block->buf, block->used);
        if (nwritten != static_cast<ssize_t>(block->used)) {
            if (nwritten == 0) errno = EIO;
            return -1;
        }
        count += nwritten;
    }
    return count;
}

void aofChildWriteDiffData(aeEventLoop *el, int fd, void *, int) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(el == g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el);
    list *blocks = aofRewriteBlocks();
    while (true) {
        listNode *ln = listFirst(blocks);
        aofrwblock *block = ln != nullptr ? static_cast<aofrwblock *>(listNodeValue(ln)) : nullptr;
        if (g_pserver->aof_stop_sending_diff || block == nullptr) {
            aeDeleteFileEvent(el, fd, AE_WRITABLE);
            return;
        }
        if (block->used > 0) {
            const ssize_t nwritten = write(fd, block->buf, block->used);
            if (nwritten <= 0) return;  // the pipe is full: the event fires again
            memmove(block->buf, block->buf + nwritten, block->used - nwritten);
            block->used -= nwritten;
            block->free += nwritten;
        }
        if (block->used == 0) listDelNode(blocks, ln);
    }
}

void installAofRewriteEvent() {
    serverTL->fRetrySetAofEvent = false;
    if (g_pserver->aof_rewrite_pending) return;
    g_pserver->aof_rewrite_pending = 1;
    aeEventLoop *el = g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el;
    const int res = aePostFunction(el, [] {
        g_pserver->aof_rewrite_pending = 0;
        if (g_pserver->aof_stop_sending_diff || g_pserver->aof_pipe_write_data_to_child == -1) return;
        aeCreateFileEvent(serverTL->el, g_pserver->aof_pipe_write_data_to_child, AE_WRITABLE, aofChildWriteDiffData,
                          nullptr);
    });
    if (res != AE_OK) {
        g_pserver->aof_rewrite_pending = 0;
        serverTL->fRetrySetAofEvent = true;
    }
}

void aofChildPipeReadable(aeEventLoop *el, int fd, void *, int) {
    char byte;
    if (read(fd, &byte, 1) == 1 && byte == '!') {
        serverLog(LL_NOTICE, "AOF rewrite child asks to stop sending diffs.");
        g_pserver->aof_stop_sending_diff = 1;
        if (write(g_pserver->aof_pipe_write_ack_to_child, "!", 1) != 1)
            serverLog(LL_WARNING, "Can't send ACK to AOF child: %s", strerror(errno));
    }
    aeDeleteFileEvent(el, fd, AE_READABLE);
}

int aofCreatePipes() {
    int fds[6] = {-1, -1, -1, -1, -1, -1};
    // Data from parent to child, acknowledgement child to parent, acknowledgement parent to child.
    if (pipe(fds) == -1 || pipe(fds + 2) == -1 || pipe(fds + 4) == -1) goto error;
    if (anetNonBlock(nullptr, fds[0]) != ANET_OK || anetNonBlock(nullptr, fds[1]) != ANET_OK) goto error;
    if (aeCreateFileEvent(serverTL->el, fds[2], AE_READABLE, aofChildPipeReadable, nullptr) == AE_ERR) goto error;
    g_pserver->el_alf_pip_read_ack_from_child = serverTL->el;

    g_pserver->aof_pipe_write_data_to_child = fds[1];
    g_pserver->aof_pipe_read_data_from_parent = fds[0];
    g_pserver->aof_pipe_write_ack_to_parent = fds[3];
    g_pserver->aof_pipe_read_ack_from_child = fds[2];
    g_pserver->aof_pipe_write_ack_to_child = fds[5];
    g_pserver->aof_pipe_read_ack_from_parent = fds[4];
    g_pserver->aof_stop_sending_diff = 0;
    return C_OK;

error:
    serverLog(LL_WARNING, "Error opening /setting AOF rewrite IPC pipes: %s", strerror(errno));
    for (int fd : fds)
        if (fd != -1) close(fd);
    return C_ERR;
}

void aofClosePipes() {
    // The two event owners may be other threads: each removes its own event, then closes,
    // so no descriptor number is reused while an event on it is still registered.
    const int fdAck = g_pserver->aof_pipe_read_ack_from_child;
    if (fdAck != -1) {
        const int res = aePostFunction(g_pserver->el_alf_pip_read_ack_from_child, [fdAck] {
            aeDeleteFileEvent(serverTL->el, fdAck, AE_READABLE);
            close(fdAck);
        });
        serverAssert(res == AE_OK);
    }
    const int fdData = g_pserver->aof_pipe_write_data_to_child;
    if (fdData != -1) {
        const int res = aePostFunction(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el, [fdData] {
            aeDeleteFileEvent(serverTL->el, fdData, AE_WRITABLE);
            close(fdData);
        });
        serverAssert(res == AE_OK);
    }
    g_pserver->aof_pipe_read_ack_from_child = -1;
    g_pserver->aof_pipe_write_data_to_child = -1;
    closeIfOpen(&g_pserver->aof_pipe_read_data_from_parent);
    closeIfOpen(&g_pserver->aof_pipe_write_ack_to_parent);
    closeIfOpen(&g_pserver->aof_pipe_write_ack_to_child);
    closeIfOpen(&g_pserver->aof_pipe_read_ack_from_parent);
}

size_t aofReadDiffFromParent() {
    if (g_pserver->aof_pipe_read_data_from_parent == -1 || g_pserver->aof_child_diff == nullptr) return 0;
    char buf[65536];
    size_t total = 0;
    ssize_t nread;
    while ((nread = read(g_pserver->aof_pipe_read_data_from_parent, buf, sizeof(buf))) > 0) {
        g_pserver->aof_child_diff = sdscatlen(g_pserver->aof_child_diff, buf, nread);
        total += nread;
    }
    return total;
}

int rewriteAppendOnlyFile(char *filename) {
    char tmpfile[256];
    aofTempFileName(tmpfile, sizeof(tmpfile), getpid(), false);
    FILE *fp = fopen(tmpfile, "w");
    if (fp == nullptr) {
        serverLog(LL_WARNING, "Opening the temp file for AOF rewrite in rewriteAppendOnlyFile(): %s", strerror(errno));
        return C_ERR;
    }

    g_pserver->aof_child_diff = sdsempty();
    rio aof;
    rioInitWithFile(&aof, fp);
    if (g_pserver->aof_rewrite_incremental_fsync) rioSetAutoSync(&aof, AOF_AUTOSYNC_BYTES);

    if (g_pserver->aof_use_qdb_preamble) {
        int error = 0;
        if (qdbSaveRio(&aof, nullptr, &error, QDB_LOAD_AOF_PREAMBLE, nullptr) == C_ERR) {
            errno = error;
            goto werr;
        }
    } else if (rewriteAppendOnlyFileRio(&aof) == C_ERR) {
        goto werr;
    }
    if (fflush(fp) != 0 || fsync(fileno(fp)) == -1) goto werr;

    {
        // Take what the parent sent meanwhile, so that its residue written under the global
        // lock at the end stays small: until 20 empty waits of 1 ms in a row, for 1 s at most.
        int nodata = 0;
        const long long start = mstime();
        while (mstime() - start < 1000 && nodata < 20) {
            if (aeWait(g_pserver->aof_pipe_read_data_from_parent, AE_READABLE, 1) <= 0) {
                nodata++;
                continue;
            }
            nodata = 0;
            aofReadDiffFromParent();
        }

        char byte = 0;
        if (write(g_pserver->aof_pipe_write_ack_to_parent, "!", 1) != 1) goto werr;
        if (anetNonBlock(nullptr, g_pserver->aof_pipe_read_ack_from_parent) != ANET_OK) goto werr;
        if (syncRead(g_pserver->aof_pipe_read_ack_from_parent, &byte, 1, 5000) != 1 || byte != '!') goto werr;
        serverLog(LL_NOTICE, "Parent agreed to stop sending diffs. Finalizing AOF...");

        aofReadDiffFromParent();
        const char *diff = g_pserver->aof_child_diff;
        size_t left = sdslen(g_pserver->aof_child_diff);
        serverLog(LL_NOTICE, "Concatenating %.2f MB of AOF diff received from parent.", (double)left / (1024 * 1024));
        const long long keys = dbTotalServerKeyCount();
        long long lastReport = mstime();
        while (left > 0) {
            const size_t piece = std::min(left, AOF_DIFF_WRITE_PIECE);
            if (rioWrite(&aof, diff, piece) == 0) goto werr;
            diff += piece;
            left -= piece;
            const long long now = mstime();
            if (now - lastReport > 999) {
                sendChildInfoGeneric(CHILD_INFO_TYPE_CURRENT_INFO, keys, -1, "AOF rewrite");
                lastReport = now;
            }
        }
    }

    if (fflush(fp) != 0 || fsync(fileno(fp)) == -1 || fclose(fp) != 0) {
        serverLog(LL_WARNING, "Write error writing append only file on disk: %s", strerror(errno));
        unlink(tmpfile);
        return C_ERR;
    }
    if (rename(tmpfile, filename) == -1) {
        serverLog(LL_WARNING, "Error moving temp append only file on the final destination: %s", strerror(errno));
        unlink(tmpfile);
        return C_ERR;
    }
    serverLog(LL_NOTICE, "SYNC append only file rewrite performed");
    return C_OK;

werr:
    serverLog(LL_WARNING, "Write error writing append only file on disk: %s", strerror(errno));
    fclose(fp);
    unlink(tmpfile);
    return C_ERR;
}

int rewriteAppendOnlyFileBackground() {
    serverAssert(GlobalLocksAcquired());
    if (hasActiveChildProcessOrBGSave()) return C_ERR;
    if (aofCreatePipes() != C_OK) return C_ERR;
    const pid_t childpid = quarvFork(CHILD_TYPE_AOF);
    if (childpid == 0) {
        char tmpfile[256];
        quarvSetProcTitle("tamzo-aof-rewrite");
        if (g_pserver->aof_rewrite_cpulist != nullptr) setcpuaffinity(g_pserver->aof_rewrite_cpulist);
        aofTempFileName(tmpfile, sizeof(tmpfile), getpid(), true);
        if (rewriteAppendOnlyFile(tmpfile) != C_OK) exitFromChild(1);
        sendChildInfoGeneric(CHILD_INFO_TYPE_AOF_COW_SIZE, 0, -1, "AOF rewrite");
        exitFromChild(0);
    }
    if (childpid == -1) {
        const int err = errno;
        serverLog(LL_WARNING, "Can't rewrite append only file in background: fork: %s", strerror(err));
        aofClosePipes();
        errno = err;
        return C_ERR;
    }
    serverLog(LL_NOTICE, "Background append only file rewriting started by pid %ld", (long)childpid);
    g_pserver->aof_rewrite_scheduled = 0;
    g_pserver->aof_rewrite_time_start = time(nullptr);
    // The first command logged after the fork carries a SELECT, in the file and in the
    // rewrite buffer alike.
    g_pserver->aof_selected_db = -1;
    updateDictResizePolicy();
    // Not yet built: the replication script cache, which would be flushed here.
    return C_OK;
}

void aofRemoveTempFile(pid_t childpid) {
    char tmpfile[256];
    aofTempFileName(tmpfile, sizeof(tmpfile), childpid, true);
    unlinkInBackground(tmpfile);
    aofTempFileName(tmpfile, sizeof(tmpfile), childpid, false);
    unlinkInBackground(tmpfile);
}

void backgroundRewriteDoneHandler(int exitcode, int bysignal) {
    serverAssert(GlobalLocksAcquired());
    const long long start = ustime();
    if (!bysignal && exitcode == 0) {
        serverLog(LL_NOTICE, "Background AOF rewrite terminated with success");
        aofInstallRewrittenFile();
        serverLog(LL_VERBOSE, "Background AOF rewrite signal handler took %lldus", ustime() - start);
    } else if (!bysignal) {
        g_pserver->aof_lastbgrewrite_status = C_ERR;
        serverLog(LL_WARNING, "Background AOF rewrite terminated with error");
    } else {
        serverLog(LL_WARNING, "Background AOF rewrite terminated by signal %d", bysignal);
        // SIGUSR1 is how a rewrite is cancelled, which is no failure.
        if (bysignal != SIGUSR1) g_pserver->aof_lastbgrewrite_status = C_ERR;
    }

    aofClosePipes();
    aofRewriteBufferReset();
    aofRemoveTempFile(g_pserver->child_pid);
    g_pserver->aof_rewrite_time_last = time(nullptr) - g_pserver->aof_rewrite_time_start;
    g_pserver->aof_rewrite_time_start = -1;
    // The file waits for its first rewrite: try again.
    if (g_pserver->aof_state == AOF_WAIT_REWRITE) g_pserver->aof_rewrite_scheduled = 1;
}

void killAppendOnlyChild() {
    serverAssert(GlobalLocksAcquired());
    if (g_pserver->child_type != CHILD_TYPE_AOF || g_pserver->child_pid == -1) return;
    const pid_t pid = g_pserver->child_pid;
    serverLog(LL_NOTICE, "Killing running AOF rewrite child: %ld", (long)pid);
    if (kill(pid, SIGUSR1) != -1) {
        int statloc;
        while (waitpid(pid, &statloc, 0) == -1 && errno == EINTR) {
        }
    }
    aofRewriteBufferReset();
    aofRemoveTempFile(pid);
    resetChildState();
    g_pserver->aof_rewrite_time_start = -1;
    aofClosePipes();
}

void bgrewriteaofCommand(client *c) {
    if (g_pserver->child_type == CHILD_TYPE_AOF) {
        addReplyError(c, "Background append only file rewriting already in progress");
    } else if (hasActiveChildProcessOrBGSave()) {
        g_pserver->aof_rewrite_scheduled = 1;
        addReplyStatus(c, "Background append only file rewriting scheduled");
    } else if (rewriteAppendOnlyFileBackground() == C_OK) {
        addReplyStatus(c, "Background append only file rewriting started");
    } else {
        addReplyError(c,
                      "Can't execute an AOF background rewriting. Please check the server logs for more information.");
    }
}

// ---- Command forms of values

namespace {

// Items per command: larger values are written as several commands.
constexpr long AOF_REWRITE_ITEMS_PER_CMD = 64;
// The parent's diff is read after every this many bytes of output, so its pipe never fills.
constexpr size_t AOF_READ_DIFF_INTERVAL_BYTES = 10240;

// Kinds of value without a command form here, each warned about once per rewrite.
struct aofRewriteWarnings {
    bool fNestedHash = false;
    bool fCron = false;
};

bool writeBulk(rio *r, const char *s, size_t len) { return rioWriteBulkString(r, s, len) != 0; }
bool writeBulk(rio *r, const char *sz) { return writeBulk(r, sz, strlen(sz)); }
bool writeBulkSds(rio *r, const char *s) { return writeBulk(r, s, sdslen(s)); }

// The command name and key that open a command of count arguments.
bool writeCommandStart(rio *r, long count, const char *cmd, const char *key) {
    return rioWriteBulkCount(r, '*', count) && writeBulk(r, cmd) && writeBulkSds(r, key);
}

// Writes a value as commands of at most 64 items each: next() opens the next command when
// the current one is full, announcing as many items as it will hold.
class BatchWriter {
public:
    BatchWriter(rio *r, const char *cmd, const char *key, unsigned long items, long argsPerItem)
        : m_r(r), m_cmd(cmd), m_key(key), m_left(items), m_argsPerItem(argsPerItem) {}
    BatchWriter(const BatchWriter &) = delete;
    BatchWriter &operator=(const BatchWriter &) = delete;

    // False on a failed write.
    bool next() {
        if (m_inCommand == 0) {
            m_inCommand = std::min<unsigned long>(m_left, AOF_REWRITE_ITEMS_PER_CMD);
            if (!writeCommandStart(m_r, 2 + m_argsPerItem * static_cast<long>(m_inCommand), m_cmd, m_key))
                return false;
        }
        m_inCommand--;
        m_left--;
        return true;
    }

private:
    rio *const m_r;
    const char *const m_cmd;
    const char *const m_key;
    unsigned long m_left;
    const long m_argsPerItem;
    unsigned long m_inCommand = 0;
};

bool rioWriteHashIteratorCursor(rio *r, hashTypeIterator *hi, int what) {
    if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *vstr = nullptr;
        unsigned int vlen = UINT_MAX;
        long long vll = LLONG_MAX;
        hashTypeCurrentFromZiplist(hi, what, &vstr, &vlen, &vll);
        if (vstr != nullptr) return writeBulk(r, reinterpret_cast<char *>(vstr), vlen);
        return rioWriteBulkLongLong(r, vll) != 0;
    }
    if (hi->encoding == OBJ_ENCODING_HT) return writeBulkSds(r, hashTypeCurrentFromHashTable(hi, what));
    serverPanic("Unknown hash encoding");
}

bool rioWriteBulkStreamID(rio *r, const streamID *id) {
    char buf[STREAM_ID_STR_LEN];
    const size_t len = streamIDToText(id, buf);
    return writeBulk(r, buf, len);
}

// XCLAIM ... JUSTID FORCE recreates the entry in the consumer's pending list, with its
// delivery time and count.
bool rioWriteStreamPendingEntry(rio *r, const char *key, const char *groupname, size_t groupnamelen,
                                const streamConsumer *consumer, const unsigned char *rawid, const streamNACK *nack) {
    streamID id;
    streamDecodeID(rawid, &id);
    return writeCommandStart(r, 12, "XCLAIM", key) && writeBulk(r, groupname, groupnamelen) &&
           writeBulkSds(r, consumer->name) && writeBulk(r, "0") && rioWriteBulkStreamID(r, &id) &&
           writeBulk(r, "TIME") && rioWriteBulkLongLong(r, nack->delivery_time) && writeBulk(r, "RETRYCOUNT") &&
           rioWriteBulkLongLong(r, static_cast<long long>(nack->delivery_count)) && writeBulk(r, "JUSTID") &&
           writeBulk(r, "FORCE");
}

bool rioWriteStreamEmptyConsumer(rio *r, const char *key, const char *groupname, size_t groupnamelen,
                                 const streamConsumer *consumer) {
    return rioWriteBulkCount(r, '*', 5) && writeBulk(r, "XGROUP") && writeBulk(r, "CREATECONSUMER") &&
           writeBulkSds(r, key) && writeBulk(r, groupname, groupnamelen) && writeBulkSds(r, consumer->name);
}

bool rewriteStreamConsumers(rio *r, const char *key, const char *groupname, size_t groupnamelen, streamCG *group) {
    bool ok = true;
    raxIterator ri;
    raxStart(&ri, group->consumers);
    raxSeek(&ri, "^", nullptr, 0);
    while (ok && raxNext(&ri)) {
        const streamConsumer *consumer = static_cast<streamConsumer *>(ri.data);
        if (raxSize(consumer->pel) == 0) {
            ok = rioWriteStreamEmptyConsumer(r, key, groupname, groupnamelen, consumer);
            continue;
        }
        raxIterator ri_pel;
        raxStart(&ri_pel, consumer->pel);
        raxSeek(&ri_pel, "^", nullptr, 0);
        while (ok && raxNext(&ri_pel)) {
            ok = rioWriteStreamPendingEntry(r, key, groupname, groupnamelen, consumer, ri_pel.key,
                                            static_cast<streamNACK *>(ri_pel.data));
        }
        raxStop(&ri_pel);
    }
    raxStop(&ri);
    return ok;
}

}  // namespace

int rewriteListObject(rio *r, const char *key, qobj *o) {
    if (o->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    BatchWriter batch(r, "RPUSH", key, listTypeLength(o), 1);
    bool ok = true;
    quicklistIter *qi = quicklistGetIterator(static_cast<quicklist *>(ptrFromObj(o)), AL_START_HEAD);
    quicklistEntry entry;
    while (ok && quicklistNext(qi, &entry)) {
        ok = batch.next() &&
             (entry.value != nullptr ? writeBulk(r, reinterpret_cast<char *>(entry.value), entry.sz)
                                     : rioWriteBulkLongLong(r, entry.longval) != 0);
    }
    quicklistReleaseIterator(qi);
    return ok ? 1 : 0;
}

int rewriteSetObject(rio *r, const char *key, qobj *o) {
    BatchWriter batch(r, "SADD", key, setTypeSize(o), 1);
    bool ok = true;
    if (o->encoding == OBJ_ENCODING_INTSET) {
        const intset *is = static_cast<intset *>(ptrFromObj(o));
        int64_t value;
        for (uint32_t ii = 0; ok && intsetGet(const_cast<intset *>(is), ii, &value); ii++) {
            ok = batch.next() && rioWriteBulkLongLong(r, value) != 0;
        }
    } else if (o->encoding == OBJ_ENCODING_HT) {
        dictIterator *di = dictGetIterator(static_cast<dict *>(ptrFromObj(o)));
        dictEntry *de;
        while (ok && (de = dictNext(di)) != nullptr) {
            ok = batch.next() && writeBulkSds(r, static_cast<const char *>(dictGetKey(de)));
        }
        dictReleaseIterator(di);
    } else {
        serverPanic("Unknown set encoding");
    }
    return ok ? 1 : 0;
}

int rewriteSortedSetObject(rio *r, const char *key, qobj *o) {
    BatchWriter batch(r, "ZADD", key, zsetLength(o), 2);
    bool ok = true;
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(o));
        unsigned char *eptr = ziplistIndex(zl, 0);
        while (ok && eptr != nullptr) {
            unsigned char *sptr = ziplistNext(zl, eptr);
            unsigned char *vstr;
            unsigned int vlen;
            long long vll;
            ziplistGet(eptr, &vstr, &vlen, &vll);
            ok = batch.next() && rioWriteBulkDouble(r, zzlGetScore(sptr)) &&
                 (vstr != nullptr ? writeBulk(r, reinterpret_cast<char *>(vstr), vlen)
                                  : rioWriteBulkLongLong(r, vll) != 0);
            eptr = ziplistNext(zl, sptr);
        }
    } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        const zset *zs = static_cast<zset *>(ptrFromObj(o));
        dictIterator *di = dictGetIterator(zs->dict);
        dictEntry *de;
        while (ok && (de = dictNext(di)) != nullptr) {
            const double *score = static_cast<double *>(dictGetVal(de));
            ok = batch.next() && rioWriteBulkDouble(r, *score) &&
                 writeBulkSds(r, static_cast<const char *>(dictGetKey(de)));
        }
        dictReleaseIterator(di);
    } else {
        serverPanic("Unknown sorted zset encoding");
    }
    return ok ? 1 : 0;
}

int rewriteHashObject(rio *r, const char *key, qobj *o) {
    BatchWriter batch(r, "HMSET", key, hashTypeLength(o), 2);
    bool ok = true;
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (ok && hashTypeNext(hi) != C_ERR) {
        ok = batch.next() && rioWriteHashIteratorCursor(r, hi, OBJ_HASH_KEY) && rioWriteHashIteratorCursor(r, hi, OBJ_HASH_VALUE);
    }
    hashTypeReleaseIterator(hi);
    return ok ? 1 : 0;
}

int rewriteStreamObject(rio *r, const char *key, qobj *o) {
    stream *s = static_cast<stream *>(ptrFromObj(o));
    bool ok = true;
    if (s->length > 0) {
        streamIterator si;
        streamIteratorStart(&si, s, nullptr, nullptr, 0);
        streamID id;
        int64_t numfields;
        while (ok && streamIteratorGetID(&si, &id, &numfields)) {
            ok = writeCommandStart(r, numfields * 2 + 3, "XADD", key) && rioWriteBulkStreamID(r, &id);
            while (ok && numfields--) {
                unsigned char *field, *value;
                int64_t field_len, value_len;
                streamIteratorGetField(&si, &field, &value, &field_len, &value_len);
                ok = writeBulk(r, reinterpret_cast<char *>(field), field_len) &&
                     writeBulk(r, reinterpret_cast<char *>(value), value_len);
            }
        }
        streamIteratorStop(&si);
    } else {
        // Creates the key and trims it to nothing; XSETID below restores its last ID.
        ok = writeCommandStart(r, 7, "XADD", key) && writeBulk(r, "MAXLEN") && writeBulk(r, "0") &&
             writeBulk(r, "0-1") && writeBulk(r, "x") && writeBulk(r, "y");
    }
    ok = ok && writeCommandStart(r, 3, "XSETID", key) && rioWriteBulkStreamID(r, &s->last_id);

    if (ok && s->cgroups != nullptr) {
        raxIterator ri;
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", nullptr, 0);
        while (ok && raxNext(&ri)) {
            streamCG *group = static_cast<streamCG *>(ri.data);
            const char *groupname = reinterpret_cast<char *>(ri.key);
            ok = rioWriteBulkCount(r, '*', 5) && writeBulk(r, "XGROUP") && writeBulk(r, "CREATE") &&
                 writeBulkSds(r, key) && writeBulk(r, groupname, ri.key_len) &&
                 rioWriteBulkStreamID(r, &group->last_id) &&
                 rewriteStreamConsumers(r, key, groupname, ri.key_len, group);
        }
        raxStop(&ri);
    }
    return ok ? 1 : 0;
}

int rewriteModuleObject(rio *, const char *key, qobj *) {
    // Not yet built: module value types. No module type can be registered yet, so no value
    // reaches here; if one did, the rewrite fails rather than leave the key out unnoticed.
    serverLog(LL_WARNING, "Module values cannot be rewritten yet (key: %s)", key);
    return 0;
}

namespace {

// One key's commands: its value, then its expiries in the order of its expiry entry.
// Returns false on a failed write.
bool rewriteKey(rio *r, quarvDb *db, const char *key, qobj *o, aofRewriteWarnings *warnings) {
    switch (o->type) {
    case OBJ_STRING:
        if (!writeCommandStart(r, 3, "SET", key)) return false;
        if (o->encoding == OBJ_ENCODING_INT) {
            if (!rioWriteBulkLongLong(r, reinterpret_cast<long>(ptrFromObj(o)))) return false;
        } else if (sdsEncodedObject(o)) {
            if (!writeBulkSds(r, szFromObj(o))) return false;
        } else {
            serverPanic("Unknown string encoding");
        }
        break;
    case OBJ_LIST:
        if (!rewriteListObject(r, key, o)) return false;
        break;
    case OBJ_SET:
        if (!rewriteSetObject(r, key, o)) return false;
        break;
    case OBJ_ZSET:
        if (!rewriteSortedSetObject(r, key, o)) return false;
        break;
    case OBJ_HASH:
        if (!rewriteHashObject(r, key, o)) return false;
        break;
    case OBJ_STREAM:
        if (!rewriteStreamObject(r, key, o)) return false;
        break;
    case OBJ_MODULE:
        if (!rewriteModuleObject(r, key, o)) return false;
        break;
    case OBJ_NESTEDHASH:
        // Nested hashes live in memory only: the key is left out, said once per rewrite.
        if (!warnings->fNestedHash)
            serverLog(LL_WARNING, "Nested hash keys cannot be rewritten and are skipped by this rewrite (first: %s)",
                      key);
        warnings->fNestedHash = true;
        return true;
    case OBJ_CRON:
        // Not yet built: scheduled script jobs, whose command form is their tamzo.cron line.
        // No job can be stored yet; if one were, it is left out with a warning, once.
        if (!warnings->fCron)
            serverLog(LL_WARNING, "Scheduled script jobs cannot be rewritten yet and are skipped (first: %s)", key);
        warnings->fCron = true;
        return true;
    default: serverPanic("Unknown object type");
    }

    if (!o->FExpires()) return true;
    std::unique_lock<fastlock> ul(g_expireLock);
    expireEntry *pexpire = db->getExpire(key);
    serverAssert(pexpire != nullptr);
    for (auto it = pexpire->begin(); it != pexpire->end(); ++it) {
        const char *member = it.subkey();
        if (member == nullptr || sdslen(member) == 0) {
            if (!writeCommandStart(r, 3, "PEXPIREAT", key) || !rioWriteBulkLongLong(r, it.when())) return false;
        } else if (!writeCommandStart(r, 4, "PEXPIREMEMBERAT", key) || !writeBulkSds(r, member) ||
                   !rioWriteBulkLongLong(r, it.when())) {
            return false;
        }
    }
    return true;
}

}  // namespace

int rewriteAppendOnlyFileRio(rio *aof) {
    aofRewriteWarnings warnings;
    size_t processed = 0;  // output bytes at the last read of the parent's diff
    size_t keys = 0;
    long long lastReport = mstime();
    for (int j = 0; j < cserver.dbnum; j++) {
        quarvDb *db = g_pserver->db[j];
        if (db->size() == 0) continue;
        if (!rioWriteBulkCount(aof, '*', 2) || !writeBulk(aof, "SELECT") || !rioWriteBulkLongLong(aof, j))
            return C_ERR;
        const bool ok = db->iterate_threadsafe([&](const char *key, qobj_roptr o) -> bool {
            if (!rewriteKey(aof, db, key, const_cast<qobj *>(o.get()), &warnings)) return false;
            if (aof->processed_bytes > processed + AOF_READ_DIFF_INTERVAL_BYTES) {
                processed = aof->processed_bytes;
                aofReadDiffFromParent();
            }
            if (keys++ % 1024 == 0) {
                const long long now = mstime();
                if (now - lastReport > 999) {
                    sendChildInfoGeneric(CHILD_INFO_TYPE_CURRENT_INFO, keys, -1, "AOF rewrite");
                    lastReport = now;
                }
            }
            return true;
        });
        if (!ok) return C_ERR;
    }
    return C_OK;
}
