// The append-only file: feeding and flushing, loading, and the rewrite.

#include "aof.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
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
#include "childprocess.h"
#include "commands.h"
#include "cronjob.h"
#include "db.h"
#include "expire.h"
#include "expirecommands.h"
#include "intset.h"
#include "latency.h"
#include "module.h"
#include "modulehooks.h"
#include "multi.h"
#include "networking.h"
#include "object.h"
#include "procenv.h"
#include "qdb.h"
#include "quicklist.h"
#include "rax.h"
#include "replication.h"
#include "replies.h"
#include "rio.h"
#include "server.h"
#include "serverlog.h"
#include "setcpuaffinity.h"
#include "t_hash.h"
#include "t_list.h"
#include "t_set.h"
#include "t_string.h"
#include "t_zset.h"
#include "util.h"
#include "ziplist.h"
#include "zmalloc.h"

// ---- Feeding and flushing

namespace {

// Buffers below this allocation are cleared and reused after a write; larger ones are
// dropped so that a burst does not pin its memory.
constexpr size_t kAofBufReuseLimit = 4000;
// A pending background fsync holds writes back for at most this long.
constexpr time_t kAofMaxPostponeSec = 2;
// Write errors are logged at most once per this many seconds.
constexpr time_t kAofWriteErrorLogPeriodSec = 30;

// "<prefix><n>\r\n", the header of an array or a bulk string. Formatted by hand: this runs for
// every argument of every write under the global lock.
sds catHeader(sds buf, char prefix, long long n) {
    // The array holds the prefix, up to LONG_STR_SIZE bytes from ll2string(), and the line ending.
    // The size handed to ll2string() leaves out the prefix and the two line-ending bytes. For
    // prefix '*' and n = 3 the digits have length 1, '\r' and '\n' land at indexes 2 and 3, and
    // len + 3 = 4 bytes are appended.
    char header[LONG_STR_SIZE + 3];
    header[0] = prefix;
    const int len = ll2string(header + 1, sizeof(header) - 3, n);
    header[len + 1] = '\r';
    header[len + 2] = '\n';
    return sdscatlen(buf, header, static_cast<size_t>(len) + 3);
}

// The length is passed in and written ahead of the bytes, so the payload may contain zeros or line
// breaks. "SET" with length 3 becomes "$3\r\nSET\r\n". As with every cat helper here, the append
// can move the string, so the caller must go on with the returned pointer and forget the one it
// passed.
sds catBulk(sds buf, const char *p, size_t len) {
    buf = catHeader(buf, '$', static_cast<long long>(len));
    buf = sdscatlen(buf, p, len);
    return sdscatlen(buf, "\r\n", 2);
}

// The digits have to be formatted first because the bulk header in front of them carries their
// length: 1500 gives "$4\r\n1500\r\n".
sds catBulkLongLong(sds buf, long long value) {
    char digits[LONG_STR_SIZE];
    const int len = ll2string(digits, sizeof(digits), value);
    return catBulk(buf, digits, static_cast<size_t>(len));
}

// An integer-encoded object keeps its number in the pointer field itself, so following that
// pointer as a string would read a bogus address; it is formatted straight from the field instead.
// A string-encoded object is appended without a copy. The last path takes a reference through
// getDecodedObject(), which has to be dropped after the append.
sds catBulkObject(sds buf, qobj *o) {
    if (o->encoding == OBJ_ENCODING_INT) return catBulkLongLong(buf, reinterpret_cast<long>(ptrFromObj(o)));
    if (sdsEncodedObject(o)) return catBulk(buf, szFromObj(o), sdslen(szFromObj(o)));
    qobj *decoded = getDecodedObject(o);
    buf = catBulk(buf, szFromObj(decoded), sdslen(szFromObj(decoded)));
    decrRefCount(decoded);
    return buf;
}

// The result code of the parse is ignored, so value starts at zero to be defined even if the parse
// stores nothing.
long long parseLongLongOrZero(qobj *o) {
    long long value = 0;
    getLongLongFromObject(o, &value);
    return value;
}

// SET k v PX <ms> (propagation has turned every relative form into PX) becomes SET k v PXAT.
sds catSetCommand(sds buf, qobj **argv, int argc) {
    // The count is tested before argv[3] is touched, since a plain SET k v has only three
    // arguments. Anything that does not have PX in that position is logged word for word.
    if (argc < 5 || strcasecmp(szFromObj(argv[3]), "px") != 0) return catAppendOnlyGenericCommand(buf, argc, argv);
    // A relative time would start afresh at each replay, so the deadline is fixed now. PX 5000
    // logged when the clock reads 1000000 becomes PXAT 1005000, and a load an hour later still
    // sees the same deadline.
    const long long when = parseLongLongOrZero(argv[4]) + mstime();
    buf = sdscatlen(buf, "*5\r\n", 4);
    buf = catBulk(buf, "SET", 3);
    buf = catBulkObject(buf, argv[1]);
    buf = catBulkObject(buf, argv[2]);
    buf = catBulk(buf, "PXAT", 4);
    return catBulkLongLong(buf, when);
}

}  // namespace

// The header announces argc arguments and the loop writes exactly that many, including the command
// name in argv[0]. The loader relies on this count to find where the next command begins.
sds catAppendOnlyGenericCommand(sds buf, int argc, qobj **argv) {
    buf = catHeader(buf, '*', argc);
    for (int j = 0; j < argc; j++) buf = catBulkObject(buf, argv[j]);
    return buf;
}

// Two independent corrections turn each form into absolute milliseconds. EXPIRE needs both,
// PEXPIRE just the clock, EXPIREAT just the factor. The factor must come first, or the clock would
// be multiplied too: EXPIRE k 10 at clock 1700000000000 gives 10 * 1000 + 1700000000000 =
// 1700000010000.
sds catAppendOnlyExpireAtCommand(sds buf, quarvCommand *cmd, qobj *key, qobj *seconds) {
    long long when = parseLongLongOrZero(seconds);
    if (cmd->proc == expireCommand || cmd->proc == expireatCommand) when *= 1000;
    if (cmd->proc == expireCommand || cmd->proc == pexpireCommand) when += mstime();
    buf = sdscatlen(buf, "*3\r\n", 4);
    buf = catBulk(buf, "PEXPIREAT", 9);
    buf = catBulkObject(buf, key);
    return catBulkLongLong(buf, when);
}

// Expects the key in argv[1], the member in argv[2], the time in argv[3] and, for EXPIREMEMBER, an
// optional unit in argv[4]. The count is checked before argv[3] is read. Unlike the key form
// above, a time that does not parse stops the server instead of counting as zero, because a zero
// would be logged as an expiry that is already due.
sds catAppendOnlyExpireMemberAtCommand(sds buf, quarvCommand *cmd, qobj **argv, int argc) {
    long long when = 0;
    const bool fValid = argc > 3 && getLongLongFromObject(argv[3], &when) == C_OK;
    if (cmd->proc == expireMemberCommand) {
        if (!fValid) serverPanic("propogating invalid EXPIREMEMBER command");
        // Seconds unless a fifth argument other than "s" asks for milliseconds.
        const bool fSeconds = argc < 5 || strcasecmp(szFromObj(argv[4]), "s") == 0;
        // With the clock at 1000000, a time of 5 becomes 1005000 when no unit or "s" is given, and
        // 1000005 with any other unit.
        if (fSeconds) when *= 1000;
        when += mstime();
    } else if (cmd->proc == expireMemberAtCommand) {
        if (!fValid) serverPanic("propogating invalid EXPIREMEMBERAT command");
        // The time is already absolute, so just the unit changes and the clock is not added.
        when *= 1000;
    } else if (cmd->proc == pexpireMemberAtCommand) {
        if (!fValid) serverPanic("propogating invalid PEXPIREMEMBERAT command");
    } else {
        serverPanic("Unknown expiremember command");
    }
    buf = sdscatlen(buf, "*4\r\n", 4);
    buf = catBulk(buf, "PEXPIREMEMBERAT", 15);
    buf = catBulkObject(buf, argv[1]);
    buf = catBulkObject(buf, argv[2]);
    return catBulkLongLong(buf, when);
}

// The choice rests on the handler pointer, not on the name in argv[0]. Commands whose arguments
// mean something different when replayed later are turned into an absolute form; the rest go out
// unchanged. An expiry that is already in absolute milliseconds for a whole key is not listed, as
// it needs no conversion.
sds catCommandForAofAndActiveReplication(sds buf, quarvCommand *cmd, qobj **argv, int argc) {
    if (cmd->proc == expireCommand || cmd->proc == pexpireCommand || cmd->proc == expireatCommand)
        return catAppendOnlyExpireAtCommand(buf, cmd, argv[1], argv[2]);
    if (cmd->proc == setCommand) return catSetCommand(buf, argv, argc);
    if (cmd->proc == expireMemberCommand || cmd->proc == expireMemberAtCommand || cmd->proc == pexpireMemberAtCommand)
        return catAppendOnlyExpireMemberAtCommand(buf, cmd, argv, argc);
    return catAppendOnlyGenericCommand(buf, argc, argv);
}

// Renders one executed command and hands the same bytes to up to two places: the file's own buffer
// when the file is on, and the rewrite buffer while a rewrite child runs. In the state that waits
// for a first rewrite, just the second place receives them. Nothing is written to disk here; that
// is left to flushAppendOnlyFile(). The global lock keeps the order of the commands in both
// buffers the same.
void feedAppendOnlyFile(quarvCommand *cmd, int dictid, qobj **argv, int argc) {
    serverAssert(GlobalLocksAcquired());
    // Rendered straight into the file's buffer while the file is on: no copy per command.
    const bool fOn = g_pserver->aof_state == AOF_ON;
    sds buf = fOn ? g_pserver->aof_buf : sdsempty();
    // An offset is kept rather than a pointer, because the appends below may move the string. It
    // marks where this command begins, so that the rewrite buffer gets this command alone and not
    // the unflushed ones in front of it.
    const size_t start = sdslen(buf);
    // Commands carry no database number, so a SELECT goes in front whenever the database changes.
    // Setting aof_selected_db to -1 elsewhere matches no database and therefore forces one. The
    // SELECT is rendered after start was taken, which puts it in the rewrite buffer as well.
    if (dictid != g_pserver->aof_selected_db) {
        buf = sdscatlen(buf, "*2\r\n$6\r\nSELECT\r\n", 16);
        buf = catBulkLongLong(buf, dictid);
        g_pserver->aof_selected_db = dictid;
    }
    buf = catCommandForAofAndActiveReplication(buf, cmd, argv, argc);

    // Until the rewrite's file replaces this one, its child has to get the command too.
    if (g_pserver->child_pid != -1 && g_pserver->child_type == CHILD_TYPE_AOF)
        aofRewriteBufferAppend(reinterpret_cast<unsigned char *>(buf) + start, sdslen(buf) - start);
    // While the file is on, buf has taken over from aof_buf and the old pointer may be stale, so
    // it must be stored back. Otherwise it was a temporary string whose bytes
    // aofRewriteBufferAppend() has copied if a child needed them.
    if (fOn)
        g_pserver->aof_buf = buf;
    else
        sdsfree(buf);
}

// Repeats until everything is written, since one write() may take just a part. An interrupted call
// is retried. On another error the bytes that did get out are reported, and -1 is returned only if
// there were none: of 100 bytes, 60 written and then a full disk gives 60. The caller must
// therefore compare the result with the length, not just with -1.
ssize_t aofWrite(int fd, const char *buf, size_t len) {
    ssize_t totwritten = 0;
    while (len > 0) {
        const ssize_t nwritten = write(fd, buf, len);
        if (nwritten < 0) {
            if (errno == EINTR) continue;
            return totwritten ? totwritten : -1;
        }
        len -= static_cast<size_t>(nwritten);
        buf += nwritten;
        totwritten += nwritten;
    }
    return totwritten;
}

bool aofFsyncInProgress() { return bioPendingJobsOfType(BIO_AOF_FSYNC) != 0; }

// Queues the sync for the background thread and returns at once. Its progress is visible through
// aofFsyncInProgress(), which flushAppendOnlyFile() asks before it writes or queues another.
void aof_background_fsync(int fd) { bioCreateFsyncJob(fd); }

// Takes the size from the file system, for moments when the running count cannot be trusted to
// match the file, such as after a load or a swap of descriptors. If fstat() fails the earlier
// value stays. Between such calls flushAppendOnlyFile() adds the bytes it wrote.
void aofUpdateCurrentSize() {
    const long long start = ustime();
    struct stat sb;
    if (fstat(g_pserver->aof_fd, &sb) == -1) {
        serverLog(LL_WARNING, "Unable to obtain the AOF file length. stat: %s", strerror(errno));
    } else {
        g_pserver->aof_current_size = sb.st_size;
    }
    latencyAddSampleIfNeeded("aof-fstat", (ustime() - start) / 1000);
}

// Writes aof_buf to the file in one go, then syncs as the fsync policy asks. A nonzero force skips
// just the wait for a running background sync. If the write fails, the unwritten bytes stay in the
// buffer and the next call tries them again, except under the 'always' policy, where the process
// exits. The caller must hold the global lock, as commands are appended to the same buffer.
void flushAppendOnlyFile(int force) {
    serverAssert(GlobalLocksAcquired());
    // An earlier installAofRewriteEvent() on this thread could not post its function to the main
    // loop and left this flag. Without the retry, the rewrite buffer would wait for the next
    // logged command before going to the child.
    if (serverTL != nullptr && serverTL->fRetrySetAofEvent) {
        serverTL->fRetrySetAofEvent = false;
        installAofRewriteEvent();
    }
    const time_t now = g_pserver->unixtime.load(std::memory_order_relaxed);
    bool fSyncInProgress = false;

    // An empty buffer does not mean that all is on disk. With the sync offset at 900, the size at
    // 1000 and the last sync in an earlier second, control falls through to the sync at the
    // bottom. Without this, the last write of a burst would stay unsynced until another command
    // came in. In the other cases there is nothing to do.
    if (sdslen(g_pserver->aof_buf) == 0) {
        // Data written earlier may still wait for its once-a-second sync.
        if (g_pserver->aof_fsync != AOF_FSYNC_EVERYSEC || g_pserver->aof_fsync_offset == g_pserver->aof_current_size ||
            g_pserver->aof_last_fsync >= now || aofFsyncInProgress())
            return;
    } else {
        // Asked even when force is set: the answer also picks the latency event below and keeps a
        // second sync from being queued behind the running one.
        if (g_pserver->aof_fsync == AOF_FSYNC_EVERYSEC) fSyncInProgress = aofFsyncInProgress();
        if (g_pserver->aof_fsync == AOF_FSYNC_EVERYSEC && !force && fSyncInProgress) {
            // A write now would wait in the kernel behind the running fsync.
            if (g_pserver->aof_flush_postponed_start == 0) {
                // Zero means that no wait is under way, so the first blocked flush records its
                // time and leaves the buffer alone. With a start of 100, a flush at 101 still
                // returns, and one at 102 gives up waiting and writes.
                g_pserver->aof_flush_postponed_start = now;
                return;
            }
            if (now - g_pserver->aof_flush_postponed_start < kAofMaxPostponeSec) return;
            g_pserver->aof_delayed_fsync++;
            serverLog(LL_NOTICE,
                      "Asynchronous AOF fsync is taking too long (disk is busy?). Writing the AOF buffer without "
                      "waiting for fsync to complete, this may slow down Tamzo.");
        }

        if (g_pserver->aof_flush_sleep) usleep(g_pserver->aof_flush_sleep);

        const long long start = ustime();
        const ssize_t nwritten = aofWrite(g_pserver->aof_fd, g_pserver->aof_buf, sdslen(g_pserver->aof_buf));
        const long long latency_ms = (ustime() - start) / 1000;
        const char *event = fSyncInProgress                   ? "aof-write-pending-fsync"
                            : hasActiveChildProcessOrBGSave() ? "aof-write-active-child"
                                                              : "aof-write-alone";
        latencyAddSampleIfNeeded(event, latency_ms);
        latencyAddSampleIfNeeded("aof-write", latency_ms);

        // Reset after every write attempt, including a failed one, so that the next blocked flush
        // gets a full waiting period of its own.
        g_pserver->aof_flush_postponed_start = 0;

        if (nwritten != static_cast<ssize_t>(sdslen(g_pserver->aof_buf))) {
            static time_t last_write_error_log = 0;
            const bool fLog = now - last_write_error_log > kAofWriteErrorLogPeriodSec;
            if (fLog) last_write_error_log = now;
            // nkept is how many bytes of the buffer remain in the file. Say 60 of 100 were
            // written. If the file is cut back to its old size, nkept becomes -1 and all 100 stay
            // buffered. If the cut fails, nkept stays 60: the size grows by 60 and the buffer
            // keeps its last 40 bytes, so the next write continues the half command exactly where
            // it stopped.
            ssize_t nkept = nwritten;
            if (nwritten == -1) {
                if (fLog) {
                    serverLog(LL_WARNING, "Error writing to the AOF file: %s", strerror(errno));
                    g_pserver->aof_last_write_errno = errno;
                }
            } else {
                if (fLog)
                    serverLog(LL_WARNING, "Short write while writing to the AOF file: (nwritten=%lld, expected=%lld)",
                              static_cast<long long>(nwritten), static_cast<long long>(sdslen(g_pserver->aof_buf)));
                // A half command in the file would stop the next start-up: take it back.
                if (ftruncate(g_pserver->aof_fd, g_pserver->aof_current_size) == -1) {
                    if (fLog)
                        serverLog(LL_WARNING,
                                  "Could not remove short write from the append-only file.  Tamzo may refuse to "
                                  "load the AOF the next time it starts.  ftruncate: %s",
                                  strerror(errno));
                } else {
                    nkept = -1;
                }
                g_pserver->aof_last_write_errno = ENOSPC;
            }

            if (g_pserver->aof_fsync == AOF_FSYNC_ALWAYS) {
                // Clients may already hold replies for what was lost; going on would lie to them.
                serverLog(LL_WARNING,
                          "Can't recover from AOF write error when the AOF fsync policy is 'always'. Exiting...");
                exit(1);
            }
            // The return below skips the sync and keeps what is left in aof_buf for the next
            // flush. The error state lasts until a later write takes the whole buffer, which
            // resets it further down.
            g_pserver->aof_last_write_status = C_ERR;
            if (nkept > 0) {
                g_pserver->aof_current_size += nkept;
                sdsrange(g_pserver->aof_buf, nkept, -1);
            }
            return;
        }

        if (g_pserver->aof_last_write_status == C_ERR) {
            serverLog(LL_WARNING, "AOF write error looks solved, Tamzo can write again.");
            g_pserver->aof_last_write_status = C_OK;
        }
        g_pserver->aof_current_size += nwritten;
        if (sdsAllocSize(g_pserver->aof_buf) < kAofBufReuseLimit) {
            sdsclear(g_pserver->aof_buf);
        } else {
            sdsfree(g_pserver->aof_buf);
            g_pserver->aof_buf = sdsempty();
        }
    }

    // Applies to both syncing policies: the bytes have been handed to the kernel, but no sync is
    // asked for while a child is running. The sync offset is left behind on purpose, so the
    // once-a-second policy catches up after the child has ended.
    if (g_pserver->aof_no_fsync_on_rewrite && hasActiveChildProcessOrBGSave()) return;

    // This sync runs on the calling thread, because under this policy replies must not go out
    // before the data is on disk. A failure ends the process, as the state of the file is then
    // unknown.
    if (g_pserver->aof_fsync == AOF_FSYNC_ALWAYS) {
        const long long start = ustime();
        if (fdatasync(g_pserver->aof_fd) == -1) {
            serverLog(LL_WARNING,
                      "Can't persist AOF for fsync error when the AOF fsync policy is 'always': %s. Exiting...",
                      strerror(errno));
            exit(1);
        }
        latencyAddSampleIfNeeded("aof-fsync-always", (ustime() - start) / 1000);
        g_pserver->aof_fsync_offset = g_pserver->aof_current_size;
        g_pserver->aof_last_fsync = now;
    } else if (g_pserver->aof_fsync == AOF_FSYNC_EVERYSEC && now > g_pserver->aof_last_fsync) {
        // If a sync is still running, no other is queued and the sync offset stays where it was,
        // so a later flush sees that bytes are outstanding even with an empty buffer. The time is
        // moved forward in both cases, which limits the attempts to one a second.
        if (!fSyncInProgress) {
            aof_background_fsync(g_pserver->aof_fd);
            g_pserver->aof_fsync_offset = g_pserver->aof_current_size;
        }
        g_pserver->aof_last_fsync = now;
    }
}

// Under the 'always' policy a client must not see its reply before its command is on disk. This
// has to run after the commands of a round and before their replies are sent. Under other
// policies, or with nothing buffered, it does nothing.
void aofFlushBeforeReplies() {
    serverAssert(GlobalLocksAcquired());
    if (g_pserver->aof_state == AOF_ON && g_pserver->aof_fsync == AOF_FSYNC_ALWAYS && sdslen(g_pserver->aof_buf) > 0)
        flushAppendOnlyFile(0);
}

// The file goes through three states: off, waiting for a rewrite, and on. This call makes the
// first step, since a file that missed earlier commands would be useless without a full snapshot.
// While waiting, feedAppendOnlyFile() serves just the rewrite buffer, and
// aofInstallRewrittenFile() makes the second step. On C_ERR the state is still off and the new
// descriptor is closed or was never opened.
int startAppendOnly() {
    serverAssert(g_pserver->aof_state == AOF_OFF);
    // Opened before anything else changes, so that a bad path or missing rights show up while it
    // is still easy to turn back. Existing content is left in place until the rewritten file is
    // renamed over it.
    const int newfd = open(g_pserver->aof_filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (newfd == -1) {
        // Saved at once, because getcwd() below may overwrite errno before it is logged.
        const int err = errno;
        char cwd[1024];
        const char *cwdp = getcwd(cwd, sizeof(cwd));
        serverLog(LL_WARNING,
                  "Tamzo needs to enable the AOF but can't open the append only file %s (in server root dir %s): %s",
                  g_pserver->aof_filename, cwdp != nullptr ? cwdp : "unknown", strerror(err));
        return C_ERR;
    }
    if (hasActiveChildProcessOrBGSave() && g_pserver->child_type != CHILD_TYPE_AOF) {
        g_pserver->aof_rewrite_scheduled = 1;
        serverLog(LL_WARNING,
                  "AOF was enabled but there is already another background operation. An AOF background was "
                  "scheduled to start when possible.");
    } else {
        if (g_pserver->child_type == CHILD_TYPE_AOF) {
            // The running rewrite does not collect the commands this file will need.
            serverLog(LL_WARNING,
                      "AOF was enabled but there is already an AOF rewriting in background. Stopping background AOF "
                      "and starting a rewrite now.");
            killAppendOnlyChild();
        }
        if (rewriteAppendOnlyFileBackground() == C_ERR) {
            close(newfd);
            serverLog(LL_WARNING,
                      "Tamzo needs to enable the AOF but can't trigger a background AOF rewrite operation. Check the "
                      "above logs for more info about the error.");
            return C_ERR;
        }
    }
    // The state changes after the child has been started or scheduled, so a failure above needs no
    // undoing. The global lock is held across both steps, which means no command can be logged
    // between the fork and this change and be missed.
    setAofState(AOF_WAIT_REWRITE);
    g_pserver->aof_last_fsync = g_pserver->unixtime.load(std::memory_order_relaxed);
    g_pserver->aof_fd = newfd;

    // Errors left over from an earlier use of the file say nothing about this one. The background
    // sync status is reached through atomic operations because the sync jobs run on another
    // thread.
    if (__atomic_load_n(&g_pserver->aof_bio_fsync_status, __ATOMIC_RELAXED) == C_ERR) {
        serverLog(LL_WARNING, "AOF reopen, just ignore the AOF fsync error in bio job");
        __atomic_store_n(&g_pserver->aof_bio_fsync_status, C_OK, __ATOMIC_RELAXED);
    }
    if (g_pserver->aof_last_write_status == C_ERR) {
        serverLog(LL_WARNING, "AOF reopen, just ignore the last error.");
        g_pserver->aof_last_write_status = C_OK;
    }
    return C_OK;
}

// The order matters. The buffer is written and synced while the descriptor is still open, then the
// descriptor is closed and marked with -1, and the state is off before the child is stopped. The
// buffer is replaced last, so that a later start does not begin with bytes from this run.
void stopAppendOnly() {
    serverAssert(g_pserver->aof_state != AOF_OFF);
    // Forced, since a postponed flush would return without writing and the descriptor is closed
    // right after.
    flushAppendOnlyFile(1);
    if (fdatasync(g_pserver->aof_fd) == -1) {
        serverLog(LL_WARNING, "Fail to fsync the AOF file: %s", strerror(errno));
    } else {
        g_pserver->aof_fsync_offset = g_pserver->aof_current_size;
        g_pserver->aof_last_fsync = g_pserver->unixtime.load(std::memory_order_relaxed);
    }
    close(g_pserver->aof_fd);
    g_pserver->aof_fd = -1;
    g_pserver->aof_selected_db = -1;
    setAofState(AOF_OFF);
    g_pserver->aof_rewrite_scheduled = 0;
    killAppendOnlyChild();
    sdsfree(g_pserver->aof_buf);
    g_pserver->aof_buf = sdsempty();
}

// Returns 1 on success and 0 with *err set on failure. The state that waits for a first rewrite
// counts as on: asking for on again changes nothing, while asking for off stops the file and its
// child.
int updateAppendonly(int val, int, const char **err) {
    if (val && g_pserver->aof_state == AOF_OFF) {
        if (startAppendOnly() == C_ERR) {
            *err = "Unable to turn on AOF. Check server logs.";
            return 0;
        }
    } else if (!val && g_pserver->aof_state != AOF_OFF) {
        stopAppendOnly();
    }
    return 1;
}

// ---- Loading

client *createAOFClient() {
    serverAssert(GlobalLocksAcquired());
    // The client is tied to the current thread: the difference between serverTL and the start of
    // the thread array is that thread's index.
    client *c = createClient(nullptr, static_cast<int>(serverTL - g_pserver->rgthreadvar));
    c->id = CLIENT_ID_AOF;
    fastlock_free(&c->lock);
    fastlock_init(&c->lock, "fake client");
    c->lock.lock();
    c->user = nullptr;
    // Never blocks, and its replies go nowhere: it has no connection, and to replication it
    // is a replica still waiting for its snapshot.
    c->flags = CLIENT_NO_BLOCKING;
    c->repl.replstate = REPLICA_STATE_WAIT_SNAPSHOT_START;
    c->mvccCheckpoint = 0;
    return c;
}

// argc counts just the arguments built so far, so this also works for a command that was cut off
// halfway. Resetting the fields lets it run again without harm, which happens when
// freeFakeClient() follows the call made after each command.
void freeFakeClientArgv(client *c) {
    for (int j = 0; j < c->argc; j++) decrRefCount(c->argv[j]);
    zfree(c->argv);
    c->argv = nullptr;
    c->argc = 0;
    c->argv_len_sumActive = 0;
}

void freeFakeClient(client *c) {
    freeFakeClientArgv(c);
    c->cmd = nullptr;
    // Not registered anywhere: freeing it unlinks nothing, and drops the loader's hold of its lock.
    freeClient(c);
}

namespace {

// Lines of the multibulk form are short: a count or a length.
constexpr int kAofLineMax = 128;
constexpr long kAofCommandsPerServe = 1000;

// Declared as not returning, which the loader depends on: its case for a format error ends with
// this call and has no break, and would otherwise run on into the next case.
[[noreturn]] void exitOnBadFormat() {
    serverLog(LL_WARNING, "Bad file format reading the append only file: make a backup of your AOF file, then use "
                          "./tamzo-check-aof --fix <filename>");
    exit(1);
}

// A positive setting sleeps that many microseconds after each command. A negative one sleeps one
// microsecond at random, about once in that many commands: -100 means roughly one command in a
// hundred. The value is widened to long before it is negated, since the smallest int has no
// positive counterpart.
void keyLoadDelay() {
    const int delay = g_pserver->key_load_delay;
    if (delay > 0) {
        usleep(static_cast<useconds_t>(delay));
    } else if (delay < 0 && random() % -static_cast<long>(delay) == 0) {
        usleep(1);
    }
}

// Eof is a proper end between two commands. ReadError covers both a file that stops inside a
// command and a real I/O failure, which the loader tells apart with feof(). FormatError means that
// bytes are there but are not a command; such a file is refused and not cut back.
enum class AofRead { Ok, Eof, ReadError, FormatError };

// Reads one command's arguments into c (argc and argv). At a clean end of file before a
// command: Eof.
AofRead readAofCommand(FILE *fp, client *c) {
    char line[kAofLineMax];
    if (fgets(line, sizeof(line), fp) == nullptr) return feof(fp) ? AofRead::Eof : AofRead::ReadError;
    if (line[0] != '*') return AofRead::FormatError;
    // A file can end right after the '*'. fgets() then returns that single character, and the tail
    // counts as cut short, which can be repaired, rather than as a bad format.
    if (line[1] == '\0') return AofRead::ReadError;
    const long argc = strtol(line + 1, nullptr, 10);
    if (argc < 1) return AofRead::FormatError;

    // The array is sized for the announced count, but argc rises one by one as arguments are
    // completed. After an early return the caller can thus free exactly the objects that exist.
    c->argv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * argc));
    c->argc = 0;
    for (long j = 0; j < argc; j++) {
        if (fgets(line, sizeof(line), fp) == nullptr) return AofRead::ReadError;
        if (line[0] != '$') return AofRead::FormatError;
        // If the file ends after a lone '$', strtol() yields 0 and an empty argument is built. The
        // missing line ending after it then reports the cut as a ReadError.
        const long len = strtol(line + 1, nullptr, 10);
        if (len < 0) return AofRead::FormatError;
        sds arg = sdsnewlen(SDS_NOINIT, static_cast<size_t>(len));
        // An empty argument must not reach fread(): it returns 0 for zero bytes, which would look
        // like a failed read.
        if (len > 0 && fread(arg, static_cast<size_t>(len), 1, fp) == 0) {
            sdsfree(arg);
            return AofRead::ReadError;
        }
        // From here the client owns the argument, so a later error return leaves it to
        // freeFakeClientArgv(). Before this point a failed read has to free arg itself.
        c->argv[c->argc++] = createObject(OBJ_STRING, arg);
        c->argv_len_sumActive += static_cast<size_t>(len);
        char crlf[2];
        if (fread(crlf, 2, 1, fp) == 0) return AofRead::ReadError;
    }
    return AofRead::Ok;
}

// Runs one replayed command as the fake client: queued inside MULTI, else its handler
// directly (no access checks; the file is off, so nothing is logged again).
void runAofCommand(client *c, quarvCommand *cmd) {
    // MULTI runs through its handler, which marks the client; the commands after it are queued
    // until EXEC, which must itself run or the queue would never be worked off. Handlers can leave
    // by throwing, so both thrown types are caught here to let the load go on with the next
    // command.
    c->cmd = c->lastcmd = cmd;
    if ((c->flags & CLIENT_IN_MULTI) && cmd->proc != execCommand) {
        queueMultiCommand(c);
        return;
    }
    incrementMvccTstamp();
    try {
        cmd->proc(c);
    } catch (qobj *) {
        // An error reply, which this client drops like every reply.
    } catch (const char *) {
    }
}

}  // namespace

void aofLogUnreadablePreamble(const char *filename) {
    serverLog(LL_WARNING,
              "The QDB preamble of the AOF file %s is damaged or cut short; the file was left as it is. Make a "
              "backup of it, then check it with ./tamzo-check-aof %s",
              filename, filename);
}

// Returns C_OK after a load and C_ERR just for an empty file; every other failure ends the
// process, so the server does not start with part of its data. A snapshot at the head is loaded
// first, then the commands are replayed one by one through a fake client. A tail that was cut off
// may be truncated if the configuration allows it.
int loadAppendOnlyFile(char *filename) {
    serverAssert(serverTL != NULL);
    serverAssert(GlobalLocksAcquired());
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) {
        serverLog(LL_WARNING, "Fatal error: can't open the append log file for reading: %s", strerror(errno));
        exit(1);
    }
    struct stat sb;
    // Handled before the state is changed and the fake client is made, so there is nothing to undo
    // on this return.
    if (fstat(fileno(fp), &sb) != -1 && sb.st_size == 0) {
        g_pserver->aof_current_size = 0;
        g_pserver->aof_fsync_offset = 0;
        fclose(fp);
        return C_ERR;
    }

    // Commands that propagate (EXEC above all) must not append to the file being read.
    const int old_aof_state = g_pserver->aof_state;
    setAofState(AOF_OFF);
    client *fakeClient = createAOFClient();
    startLoadingFile(fp, filename, QDB_LOAD_AOF_PREAMBLE);
    // Opens change tracking on every database for the whole load. Its counterpart is the loop with
    // processChanges() and commitChanges() after the replay, so the two must stay paired.
    for (int idb = 0; idb < cserver.dbnum; idb++) g_pserver->db[idb]->trackChanges(true);

    long loops = 0;
    off_t valid_up_to = 0;
    off_t valid_before_multi = 0;
    AofRead result = AofRead::Ok;

    char sig[5];
    // A command starts with '*', so five bytes are enough to tell a snapshot from plain commands.
    // Both branches go back to offset 0, since the snapshot reader needs the signature too. A file
    // shorter than five bytes takes the command branch.
    if (fread(sig, sizeof(sig), 1, fp) == 1 && memcmp(sig, "QUARV", 5) == 0) {
        serverLog(LL_NOTICE, "Reading QDB preamble from AOF file...");
        if (fseeko(fp, 0, SEEK_SET) == -1) {
            result = AofRead::ReadError;
        } else {
            rio r;
            rioInitWithFile(&r, fp);
            qdbSaveInfo rsi;
            if (qdbLoadRio(&r, QDB_LOAD_AOF_PREAMBLE, &rsi) != C_OK) {
                // Never truncated: cutting back to the last whole command would cut the
                // snapshot away, and with it every key the file holds.
                serverLog(LL_WARNING, "Error reading the QDB preamble of the AOF file, AOF loading aborted");
                aofLogUnreadablePreamble(filename);
                exit(1);
            }
            serverLog(LL_NOTICE, "Reading the remaining AOF tail...");
            // A cut tail is truncated back to here at most: never into the snapshot.
            valid_up_to = valid_before_multi = ftello(fp);
        }
    } else if (fseeko(fp, 0, SEEK_SET) == -1) {
        result = AofRead::ReadError;
    }

    while (result == AofRead::Ok) {
        // The counter is compared before it is raised, so this runs ahead of the first command and
        // then every 1000 commands. It lets clients be served and progress be reported during a
        // long load.
        if (loops++ % kAofCommandsPerServe == 0) {
            loadingProgress(ftello(fp));
            loadingServeClients();
            moduleHooksLoadingProgress(1);
        }
        result = readAofCommand(fp, fakeClient);
        if (result != AofRead::Ok) break;

        // argv[0] exists here because readAofCommand() refuses a count below 1. An unknown name
        // ends the process instead of being skipped, as skipping would silently lose a write.
        quarvCommand *cmd = lookupCommandByCStringIn(g_pserver->commands, szFromObj(fakeClient->argv[0]));
        if (cmd == nullptr) {
            serverLog(LL_WARNING, "Unknown command '%s' reading the append only file", szFromObj(fakeClient->argv[0]));
            exit(1);
        }
        // valid_up_to still points in front of this MULTI, since it moves after a command has run.
        // If MULTI starts at offset 500 and the file ends at 620 without an EXEC, valid_up_to has
        // moved on to 620, but the saved 500 is what the file is cut back to. The queued commands
        // never ran, so memory and file agree.
        if (cmd->proc == multiCommand) valid_before_multi = valid_up_to;
        runAofCommand(fakeClient, cmd);
        // Nothing would read this client's output, so a reply that piles up or a command that
        // blocks means that the setup in createAOFClient() no longer holds.
        serverAssert(fakeClient->bufpos == 0 && listLength(fakeClient->reply) == 0);
        serverAssert((fakeClient->flags & CLIENT_BLOCKED) == 0);

        // The handler may have replaced the arguments.
        freeFakeClientArgv(fakeClient);
        fakeClient->cmd = nullptr;
        if (g_pserver->aof_load_truncated) valid_up_to = ftello(fp);
        keyLoadDelay();
    }

    bool fUnexpectedEnd = false;
    switch (result) {
    case AofRead::Eof:
        if (fakeClient->flags & CLIENT_IN_MULTI) {
            serverLog(LL_WARNING, "Revert incomplete MULTI/EXEC transaction in AOF file");
            valid_up_to = valid_before_multi;
            fUnexpectedEnd = true;
        }
        break;
    case AofRead::FormatError:
        freeFakeClient(fakeClient);
        fclose(fp);
        exitOnBadFormat();
    case AofRead::ReadError:
        // Without an end of file this is an I/O failure, not a cut tail. The data may be intact on
        // disk, so the file is left as it is and the process exits.
        if (!feof(fp)) {
            freeFakeClient(fakeClient);
            fclose(fp);
            serverLog(LL_WARNING, "Unrecoverable error reading the append only file: %s", strerror(errno));
            exit(1);
        }
        fUnexpectedEnd = true;
        break;
    case AofRead::Ok: break;
    }

    if (fUnexpectedEnd) {
        bool fRepaired = false;
        if (g_pserver->aof_load_truncated) {
            serverLog(LL_WARNING, "!!! Warning: short read while loading the AOF file !!!");
            serverLog(LL_WARNING, "!!! Truncating the AOF at offset %llu !!!",
                      static_cast<unsigned long long>(valid_up_to));
            // Each step that fails leaves fRepaired false, which leads to the exit below. An
            // offset of -1 comes from a failed ftello() and must not reach truncate(). The tail
            // has to be gone before new commands are appended, or they would follow half a command
            // and be unreadable at the next start.
            if (valid_up_to == -1) {
                serverLog(LL_WARNING, "Last valid command offset is invalid");
            } else if (truncate(filename, valid_up_to) == -1) {
                serverLog(LL_WARNING, "Error truncating the AOF file: %s", strerror(errno));
            } else if (g_pserver->aof_fd != -1 && lseek(g_pserver->aof_fd, 0, SEEK_END) == -1) {
                serverLog(LL_WARNING, "Can't seek the end of the AOF file: %s", strerror(errno));
            } else {
                serverLog(LL_WARNING, "AOF loaded anyway because aof-load-truncated is enabled");
                fRepaired = true;
            }
        }
        if (!fRepaired) {
            freeFakeClient(fakeClient);
            fclose(fp);
            serverLog(LL_WARNING,
                      "Unexpected end of file reading the append only file. You can: 1) Make a backup of your AOF "
                      "file, then use ./tamzo-check-aof --fix <filename>. 2) Alternatively you can set the "
                      "'aof-load-truncated' configuration option to yes and restart the server.");
            exit(1);
        }
    }

    for (int idb = 0; idb < cserver.dbnum; idb++) {
        if (g_pserver->db[idb]->processChanges(false)) g_pserver->db[idb]->commitChanges();
    }
    fclose(fp);
    freeFakeClient(fakeClient);
    setAofState(old_aof_state);
    stopLoading(true);
    // The size is read from the file system because the load did not count bytes. Everything just
    // read is then taken as synced, so an idle flushAppendOnlyFile() finds no difference between
    // offset and size and starts no sync.
    if (g_pserver->aof_fd != -1) aofUpdateCurrentSize();
    g_pserver->aof_rewrite_base_size = g_pserver->aof_current_size;
    g_pserver->aof_fsync_offset = g_pserver->aof_current_size;
    return C_OK;
}

// ---- Rewrite

namespace {

// Commands logged while the child runs, in blocks large enough that appending stays cheap.
constexpr size_t AOF_RW_BUF_BLOCK_SIZE = 10 * 1024 * 1024;
// The child's output is synced every this many bytes with incremental fsync on.
constexpr off_t AOF_AUTOSYNC_BYTES = 32 * 1024 * 1024;
// The parent's diff is appended in pieces of this size, with a progress record between them.
constexpr size_t AOF_DIFF_WRITE_PIECE = 8 * 1024 * 1024;

// Data lies in buf from index 0 to used, and used + free is the size of buf at all times.
// aofRewriteBufferAppend() fills at the end and aofChildWriteDiffData() removes from the front.
struct aofrwblock {
    unsigned long used;
    unsigned long free;
    char buf[AOF_RW_BUF_BLOCK_SIZE];
};

// Header and bytes are one allocation from zmalloc(), which lets the list free a block with plain
// zfree(). The bytes are not cleared; used tells which of them count.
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

// The child writes its work to the plain name and renames it to the "bg" name when it is whole.
// For pid 4242 these are temp-rewriteaof-4242.aof and temp-rewriteaof-bg-4242.aof. As both depend
// just on the pid, the parent can work them out from child_pid without being told.
void aofTempFileName(char *buf, size_t len, pid_t pid, bool fBackground) {
    snprintf(buf, len, fBackground ? "temp-rewriteaof-bg-%d.aof" : "temp-rewriteaof-%d.aof", (int)pid);
}

void closeIfOpen(int *pfd) {
    if (*pfd != -1) close(*pfd);
    *pfd = -1;
}

// Writes and syncs the parent's last part of the diff to the rewritten file of the child
// that just ended. Returns the new descriptor, or -1 (closed, logged) on failure.
int aofWriteResidualDiff(const char *tmpfile) {
    // Opened without O_CREAT: a missing file must be an error here, not an empty file that would
    // then replace the real one. Appending puts the last commands behind the child's output.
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
    // The once-a-second policy can leave the sync to the background thread. The 'always' policy
    // has to wait for it here, since the commands in this file have been or will be confirmed to
    // clients as being on disk. With other policies the system decides when to write.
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
    // rename() replaces the name in one step, so a crash at any moment leaves either the old file
    // or the complete new one under it.
    if (rename(tmpfile, g_pserver->aof_filename) == -1) {
        serverLog(LL_WARNING, "Error trying to rename the temporary AOF file %s into %s: %s", tmpfile,
                  g_pserver->aof_filename, strerror(errno));
        close(newfd);
        if (oldfd != -1) close(oldfd);
        return;
    }
    latencyAddSampleIfNeeded("aof-rename", mstime() - start);

    // With no open descriptor the rewrite was asked for while the file is off. The new file stays
    // on disk under the final name, but nothing will be appended to it.
    if (g_pserver->aof_fd == -1) {
        close(newfd);
    } else {
        oldfd = g_pserver->aof_fd;
        g_pserver->aof_fd = newfd;
        // The database in effect at the end of the new file is whatever its last commands left, so
        // the next logged command must bring its own SELECT.
        g_pserver->aof_selected_db = -1;
        aofUpdateCurrentSize();
        g_pserver->aof_rewrite_base_size = g_pserver->aof_current_size;
        g_pserver->aof_fsync_offset = g_pserver->aof_current_size;
        g_pserver->aof_last_fsync = time(nullptr);
        // Everything it holds reached the new file through the rewrite buffer.
        sdsfree(g_pserver->aof_buf);
        g_pserver->aof_buf = sdsempty();
    }

    g_pserver->aof_lastbgrewrite_status = C_OK;
    serverLog(LL_NOTICE, "Background AOF rewrite finished successfully");
    // Completes what startAppendOnly() began. Commands logged since the fork went through the
    // rewrite buffer into the new file, so direct appending can take over here without a gap.
    if (g_pserver->aof_state == AOF_WAIT_REWRITE) setAofState(AOF_ON);
    if (oldfd != -1) bioCreateCloseJob(oldfd);
}

}  // namespace

// Leaves an empty list behind, not a null pointer, and so also serves as the first creation from
// aofRewriteBlocks(). The free method has to be set on each new list, or releasing it would leak
// the blocks.
void aofRewriteBufferReset() {
    if (g_pserver->aof_rewrite_buf_blocks != nullptr) listRelease(g_pserver->aof_rewrite_buf_blocks);
    g_pserver->aof_rewrite_buf_blocks = listCreate();
    listSetFreeMethod(g_pserver->aof_rewrite_buf_blocks, zfree);
}

// Counts the bytes that still wait in the parent. What was already sent to the child is gone from
// the blocks and not included.
unsigned long aofRewriteBufferSize() {
    if (g_pserver->aof_rewrite_buf_blocks == nullptr) return 0;
    unsigned long size = 0;
    listIter li;
    listRewind(g_pserver->aof_rewrite_buf_blocks, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) size += static_cast<aofrwblock *>(listNodeValue(ln))->used;
    return size;
}

// Fills the last block first and adds new ones for the rest. If the last block has 3 MB free and 5
// MB arrive, 3 MB go there and 2 MB into a new block. The second test of len avoids adding an
// empty block when the data fits exactly. The bytes are copied, so the caller may free or move its
// string afterwards.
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
            // Logs at 9, 19, 29 blocks and so on, and with a warning at 99, 199 and so on. This
            // shows a buffer that grows because the child does not keep up.
            if ((numblocks + 1) % 10 == 0) {
                const int level = (numblocks + 1) % 100 == 0 ? LL_WARNING : LL_NOTICE;
                serverLog(level, "Background AOF buffer size: %lu MB", aofRewriteBufferSize() / (1024 * 1024));
            }
        }
    }
    installAofRewriteEvent();
}

// Writes the blocks without removing them. A short write counts as failure and nothing is taken
// back, because the caller then gives up the whole temporary file. A write of zero bytes sets no
// errno, so one is supplied for the caller's log line.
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

// Sends blocks from the front of the list until the pipe is full, the list is empty or the child
// has asked to stop. In the last two cases the event is removed, since a writable pipe would
// otherwise fire without end. Blocks that remain after the stop are kept: aofWriteResidualDiff()
// appends them to the finished file.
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
            // The unsent rest moves to the front, which keeps the data starting at index 0 and
            // gives the freed space back to the append side. With 100 bytes used and 40 written,
            // 60 remain.
            memmove(block->buf, block->buf + nwritten, block->used - nwritten);
            block->used -= nwritten;
            block->free += nwritten;
        }
        if (block->used == 0) listDelNode(blocks, ln);
    }
}

// The write event belongs to the main event loop, while commands may be logged on other threads,
// so a function is posted there instead of touching the loop directly. The pending flag collapses
// many calls into one post and is cleared when the function runs. If posting fails, this thread's
// retry flag makes its next flushAppendOnlyFile() try again.
void installAofRewriteEvent() {
    serverTL->fRetrySetAofEvent = false;
    if (g_pserver->aof_rewrite_pending) return;
    g_pserver->aof_rewrite_pending = 1;
    aeEventLoop *el = g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el;
    const int res = aePostFunction(el, [] {
        g_pserver->aof_rewrite_pending = 0;
        // Time passes between the post and this call: the child may have asked to stop, or
        // aofClosePipes() may have set the descriptor to -1.
        if (g_pserver->aof_stop_sending_diff || g_pserver->aof_pipe_write_data_to_child == -1) return;
        aeCreateFileEvent(serverTL->el, g_pserver->aof_pipe_write_data_to_child, AE_WRITABLE, aofChildWriteDiffData,
                          nullptr);
    });
    if (res != AE_OK) {
        g_pserver->aof_rewrite_pending = 0;
        serverTL->fRetrySetAofEvent = true;
    }
}

// The parent's half of the closing handshake: the child sends '!', the parent stops sending and
// answers '!'. The event serves for a single read and is removed whatever came, because a pipe
// closed by the child would keep reporting itself as readable.
void aofChildPipeReadable(aeEventLoop *el, int fd, void *, int) {
    char byte;
    if (read(fd, &byte, 1) == 1 && byte == '!') {
        serverLog(LL_NOTICE, "AOF rewrite child asks to stop sending diffs.");
        // Set before the answer is written. When the child sees the answer, the pipe therefore
        // already holds all it will ever get, and later commands stay in the rewrite buffer.
        g_pserver->aof_stop_sending_diff = 1;
        if (write(g_pserver->aof_pipe_write_ack_to_child, "!", 1) != 1)
            serverLog(LL_WARNING, "Can't send ACK to AOF child: %s", strerror(errno));
    }
    aeDeleteFileEvent(el, fd, AE_READABLE);
}

int aofCreatePipes() {
    // The -1 marks let the error path close just the descriptors that were opened. The server
    // fields are filled at the very end, so they are not touched by a partial failure.
    int fds[6] = {-1, -1, -1, -1, -1, -1};
    // Data from parent to child, acknowledgement child to parent, acknowledgement parent to child.
    if (pipe(fds) == -1 || pipe(fds + 2) == -1 || pipe(fds + 4) == -1) goto error;
    // Both data ends must not block: the parent writes while holding the global lock, and the
    // child's read loop relies on read() failing once the pipe is empty.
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
    // The number is captured by value, because the field is set to -1 below, possibly before the
    // posted function runs. Those -1 values also make a second call of aofClosePipes() do nothing.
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

// Runs in the child and collects the parent's commands in memory, because the snapshot being
// written must be complete before they may follow it. Reading now and then during the snapshot
// keeps the pipe from filling up. Returns 0 at once if there is no pipe or no collecting string.
// The loop ends as soon as the pipe is empty.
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

// Runs in the rewrite child. It writes the snapshot, collects the commands the parent logged
// meanwhile, agrees with the parent on an end, appends those commands and renames the result to
// filename. On C_ERR the temporary file has been removed and filename was not replaced.
int rewriteAppendOnlyFile(char *filename) {
    char tmpfile[256];
    aofTempFileName(tmpfile, sizeof(tmpfile), getpid(), false);
    FILE *fp = fopen(tmpfile, "w");
    if (fp == nullptr) {
        serverLog(LL_WARNING, "Opening the temp file for AOF rewrite in rewriteAppendOnlyFile(): %s", strerror(errno));
        return C_ERR;
    }

    // Must exist before the snapshot starts, since aofReadDiffFromParent() does nothing without
    // it.
    g_pserver->aof_child_diff = sdsempty();
    rio aof;
    rioInitWithFile(&aof, fp);
    if (g_pserver->aof_rewrite_incremental_fsync) rioSetAutoSync(&aof, AOF_AUTOSYNC_BYTES);
    moduleHooksFireServerEvent(MODULE_EVENT_PERSISTENCE, MODULE_SUBEVENT_PERSISTENCE_AOF_START, nullptr);

    if (g_pserver->aof_use_qdb_preamble) {
        int error = 0;
        if (qdbSaveRio(&aof, nullptr, &error, QDB_LOAD_AOF_PREAMBLE, nullptr) == C_ERR) {
            // The snapshot writer reports its error through a variable, and the shared error path
            // logs errno, so the one is copied to the other.
            errno = error;
            goto werr;
        }
    } else if (rewriteAppendOnlyFileRio(&aof) == C_ERR) {
        goto werr;
    }
    // A first sync gets the bulk of the output to disk while the parent is still sending, which
    // leaves little for the final sync after the handshake.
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
        // The child asks, then waits up to five seconds for the answer. Without it the parent
        // might still be writing to the pipe, and a command read by neither side would be lost, so
        // a missing answer fails the whole rewrite.
        if (write(g_pserver->aof_pipe_write_ack_to_parent, "!", 1) != 1) goto werr;
        if (anetNonBlock(nullptr, g_pserver->aof_pipe_read_ack_from_parent) != ANET_OK) goto werr;
        if (syncRead(g_pserver->aof_pipe_read_ack_from_parent, &byte, 1, 5000) != 1 || byte != '!') goto werr;
        serverLog(LL_NOTICE, "Parent agreed to stop sending diffs. Finalizing AOF...");

        // One last read picks up what was sent between the waiting loop and the answer. After it
        // the string no longer changes, so the pointer taken below stays valid while it is written
        // out.
        aofReadDiffFromParent();
        const char *diff = g_pserver->aof_child_diff;
        size_t left = sdslen(g_pserver->aof_child_diff);
        serverLog(LL_NOTICE, "Concatenating %.2f MB of AOF diff received from parent.", (double)left / (1024 * 1024));
        const long long keys = dbTotalServerKeyCount();
        long long lastReport = mstime();
        while (left > 0) {
            // A diff of 20 MB goes out as 8, 8 and 4 MB. The clock is checked after each piece, so
            // progress is reported about once a second at most even for a large diff.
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

    // This failure has its own exit instead of using werr, which closes the stream: after a failed
    // fclose() the stream must not be closed again.
    if (fflush(fp) != 0 || fsync(fileno(fp)) == -1 || fclose(fp) != 0) {
        serverLog(LL_WARNING, "Write error writing append only file on disk: %s", strerror(errno));
        unlink(tmpfile);
        moduleHooksFireServerEvent(MODULE_EVENT_PERSISTENCE, MODULE_SUBEVENT_PERSISTENCE_FAILED, nullptr);
        return C_ERR;
    }
    if (rename(tmpfile, filename) == -1) {
        serverLog(LL_WARNING, "Error moving temp append only file on the final destination: %s", strerror(errno));
        unlink(tmpfile);
        moduleHooksFireServerEvent(MODULE_EVENT_PERSISTENCE, MODULE_SUBEVENT_PERSISTENCE_FAILED, nullptr);
        return C_ERR;
    }
    serverLog(LL_NOTICE, "SYNC append only file rewrite performed");
    moduleHooksFireServerEvent(MODULE_EVENT_PERSISTENCE, MODULE_SUBEVENT_PERSISTENCE_ENDED, nullptr);
    return C_OK;

werr:
    serverLog(LL_WARNING, "Write error writing append only file on disk: %s", strerror(errno));
    fclose(fp);
    unlink(tmpfile);
    moduleHooksFireServerEvent(MODULE_EVENT_PERSISTENCE, MODULE_SUBEVENT_PERSISTENCE_FAILED, nullptr);
    return C_ERR;
}

// Starts the rewrite and returns; C_OK means the child is running, not that the file is done. The
// outcome arrives later in backgroundRewriteDoneHandler(). Just one child of any kind may run at a
// time.
int rewriteAppendOnlyFileBackground() {
    serverAssert(GlobalLocksAcquired());
    if (hasActiveChildProcessOrBGSave()) return C_ERR;
    // The pipes must exist before the fork, so that both processes hold both ends.
    if (aofCreatePipes() != C_OK) return C_ERR;
    const pid_t childpid = quarvFork(CHILD_TYPE_AOF);
    if (childpid == 0) {
        char tmpfile[256];
        quarvSetProcTitle("tamzo-aof-rewrite");
        if (g_pserver->aof_rewrite_cpulist != nullptr) setcpuaffinity(g_pserver->aof_rewrite_cpulist);
        // The child's own pid is the parent's child_pid, which is how aofInstallRewrittenFile()
        // finds this file. The child leaves through exitFromChild() on every path, and its exit
        // code tells the parent whether the file is usable.
        aofTempFileName(tmpfile, sizeof(tmpfile), getpid(), true);
        if (rewriteAppendOnlyFile(tmpfile) != C_OK) exitFromChild(1);
        sendChildInfoGeneric(CHILD_INFO_TYPE_AOF_COW_SIZE, 0, -1, "AOF rewrite");
        exitFromChild(0);
    }
    if (childpid == -1) {
        // Saved because logging and closing the pipes can change errno, which the caller may want
        // to look at.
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
    // Scripts reach the rewritten file by body again.
    replicationScriptCacheFlush();
    return C_OK;
}

// Called after every outcome. A child stopped midway leaves the plain name, one that finished
// without its file being installed leaves the "bg" name, and after a successful install both are
// already gone.
void aofRemoveTempFile(pid_t childpid) {
    char tmpfile[256];
    aofTempFileName(tmpfile, sizeof(tmpfile), childpid, true);
    bg_unlink(tmpfile);
    aofTempFileName(tmpfile, sizeof(tmpfile), childpid, false);
    bg_unlink(tmpfile);
}

// Takes the exit code, or the signal if one ended the child, and finishes the rewrite. child_pid
// must still be set, as the names of the temporary files are built from it both for installing and
// for removing.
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
    // Must follow the install, which appends the blocks still held here to the new file. If the
    // rewrite failed they are of no use, since the next child starts from a newer snapshot.
    aofRewriteBufferReset();
    aofRemoveTempFile(g_pserver->child_pid);
    // The duration has to be taken before the start time is overwritten with -1, the mark for no
    // rewrite running.
    g_pserver->aof_rewrite_time_last = time(nullptr) - g_pserver->aof_rewrite_time_start;
    g_pserver->aof_rewrite_time_start = -1;
    // The file waits for its first rewrite: try again.
    if (g_pserver->aof_state == AOF_WAIT_REWRITE) g_pserver->aof_rewrite_scheduled = 1;
}

// Stops the child and waits for it right here, so the cleanup of backgroundRewriteDoneHandler() is
// done below as well. Does nothing if the running child is of another kind or there is none. The
// pid is kept in a local, because the file names still need it when the child state is reset.
void killAppendOnlyChild() {
    serverAssert(GlobalLocksAcquired());
    if (g_pserver->child_type != CHILD_TYPE_AOF || g_pserver->child_pid == -1) return;
    const pid_t pid = g_pserver->child_pid;
    serverLog(LL_NOTICE, "Killing running AOF rewrite child: %ld", (long)pid);
    if (kill(pid, SIGUSR1) != -1) {
        int statloc;
        // A signal can interrupt the wait, so it is repeated until the child has really ended.
        // Removing its files earlier would let it create them again.
        while (waitpid(pid, &statloc, 0) == -1 && errno == EINTR) {
        }
    }
    aofRewriteBufferReset();
    aofRemoveTempFile(pid);
    resetChildState();
    g_pserver->aof_rewrite_time_start = -1;
    aofClosePipes();
}

// The check for a running rewrite comes first, since hasActiveChildProcessOrBGSave() should hold
// for that child too and would wrongly promise another rewrite. Behind a child of another kind the
// rewrite is put off with a flag.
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

// Kinds of value without a command form here, each warned about once per rewrite.
struct aofRewriteWarnings {
    bool fNestedHash = false;
};

bool writeBulk(rio *r, const char *s, size_t len) { return rioWriteBulkString(r, s, len) != 0; }
bool writeBulk(rio *r, const char *sz) { return writeBulk(r, sz, strlen(sz)); }
// The argument must be an sds string, because its length is read from the header in front of the
// bytes. Literals go through the overload above, which uses strlen().
bool writeBulkSds(rio *r, const char *s) { return writeBulk(r, s, sdslen(s)); }

// The command name and key that open a command of count arguments.
bool writeCommandStart(rio *r, long count, const char *cmd, const char *key) {
    // The count covers the name and the key as well as what the caller writes afterwards. For a
    // SET it is 3, which leaves exactly one more bulk string to write.
    return rioWriteBulkCount(r, '*', count) && writeBulk(r, cmd) && writeBulkSds(r, key);
}

// Writes a value as commands of at most 64 items each: next() opens the next command when
// the current one is full, announcing as many items as it will hold.
class BatchWriter {
public:
    // items must be the exact number of next() calls to come, because each command announces its
    // argument count before the items are written. A wrong number would make the loader take the
    // following command for arguments.
    BatchWriter(rio *r, const char *cmd, const char *key, unsigned long items, long argsPerItem)
        : m_r(r), m_cmd(cmd), m_key(key), m_left(items), m_argsPerItem(argsPerItem) {}
    BatchWriter(const BatchWriter &) = delete;
    BatchWriter &operator=(const BatchWriter &) = delete;

    // False on a failed write.
    bool next() {
        if (m_inCommand == 0) {
            // With 100 hash fields at two arguments each, the first command holds 64 items and
            // announces 2 + 2 * 64 = 130 arguments. m_left is then 36, so the second announces 2 +
            // 2 * 36 = 74.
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

// what selects the field or the value at the iterator's position. A ziplist stores an entry either
// as bytes or as an integer; vstr starts as null and staying so means that the number in vll is
// the entry.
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
    // The 12 arguments are the name, key, group, consumer, idle time, ID, TIME with its value,
    // RETRYCOUNT with its value, JUSTID and FORCE. The idle time of 0 lets the claim apply to any
    // entry. The group name comes with a length because it is a key of the radix tree, not an sds
    // string.
    return writeCommandStart(r, 12, "XCLAIM", key) && writeBulk(r, groupname, groupnamelen) &&
           writeBulkSds(r, consumer->name) && writeBulk(r, "0") && rioWriteBulkStreamID(r, &id) &&
           writeBulk(r, "TIME") && rioWriteBulkLongLong(r, nack->delivery_time) && writeBulk(r, "RETRYCOUNT") &&
           rioWriteBulkLongLong(r, static_cast<long long>(nack->delivery_count)) && writeBulk(r, "JUSTID") &&
           writeBulk(r, "FORCE");
}

bool rioWriteStreamEmptyConsumer(rio *r, const char *key, const char *groupname, size_t groupnamelen,
                                 const streamConsumer *consumer) {
    // The key is the third argument here, so writeCommandStart(), which puts it second, does not
    // fit.
    return rioWriteBulkCount(r, '*', 5) && writeBulk(r, "XGROUP") && writeBulk(r, "CREATECONSUMER") &&
           writeBulkSds(r, key) && writeBulk(r, groupname, groupnamelen) && writeBulkSds(r, consumer->name);
}

// A consumer with pending entries comes into being through the first XCLAIM that names it. One
// without any would be lost, so it gets a command of its own. Checking ok in the loop conditions,
// instead of returning, makes sure that both iterators are stopped after a failed write.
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

// Walks from the head and appends with RPUSH, which keeps the order across several commands: 130
// elements become commands of 64, 64 and 2. An entry without a byte pointer is an integer held in
// longval. Returns 1 on success and 0 on a failed write, like the other type writers below.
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
        // intsetGet() reports a position past the end, which is what stops the loop.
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
            // In the ziplist the member comes first and its score follows, while ZADD wants the
            // score in front. That is why sptr is fetched before anything is written, and why the
            // step to the next pair starts from it.
            ok = batch.next() && rioWriteBulkDouble(r, zzlGetScore(sptr)) &&
                 (vstr != nullptr ? writeBulk(r, reinterpret_cast<char *>(vstr), vlen)
                                  : rioWriteBulkLongLong(r, vll) != 0);
            eptr = ziplistNext(zl, sptr);
        }
    } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        const zset *zs = static_cast<zset *>(ptrFromObj(o));
        // The dictionary's order is arbitrary, which does no harm: ZADD sorts the members again by
        // score when the file is loaded.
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
        // Each field is followed directly by its value, which together make one item of two
        // arguments.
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
            // The count is the name, key and ID plus two per field: an entry with two fields has 2
            // * 2 + 3 = 7. The original ID is written out, so that groups and pending lists still
            // refer to the right entries.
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
    // Needed for streams with entries too: if the newest entries were deleted, the last ID is
    // higher than that of any entry left, and new IDs must still come after it.
    ok = ok && writeCommandStart(r, 3, "XSETID", key) && rioWriteBulkStreamID(r, &s->last_id);

    if (ok && s->cgroups != nullptr) {
        raxIterator ri;
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", nullptr, 0);
        while (ok && raxNext(&ri)) {
            streamCG *group = static_cast<streamCG *>(ri.data);
            const char *groupname = reinterpret_cast<char *>(ri.key);
            // The group has to be created before its consumers, and both come after the entries,
            // because XGROUP CREATE needs the stream and XCLAIM needs the group to exist.
            ok = rioWriteBulkCount(r, '*', 5) && writeBulk(r, "XGROUP") && writeBulk(r, "CREATE") &&
                 writeBulkSds(r, key) && writeBulk(r, groupname, ri.key_len) &&
                 rioWriteBulkStreamID(r, &group->last_id) &&
                 rewriteStreamConsumers(r, key, groupname, ri.key_len, group);
        }
        raxStop(&ri);
    }
    return ok ? 1 : 0;
}

int rewriteModuleObject(rio *r, const char *key, qobj *o) {
    return moduleRewriteValue(r, key, static_cast<const moduleValue *>(ptrFromObj(o)));
}

namespace {

// A job becomes the tamzo.cron line that makes it again with the same next run: the start
// written is that run's time less one interval. No member expiry follows: the member expiry
// commands refuse job values, and the line sets the job's own.
bool rewriteCronJob(rio *r, quarvDb *db, const char *key, qobj *o) {
    const cronjob *job = cronjobFromObj(o);
    long long start = static_cast<long long>(job->startTime);
    if (o->FExpires()) {
        std::unique_lock<fastlock> ul(g_expireLock);
        const expireEntry *pexpire = db->getExpire(key);
        // The loader works out the next run as start plus interval. With the next run at 10000 and
        // an interval of 3000 the start written is 7000. If the run time is smaller than the
        // interval, the start is held at 0 instead of going negative. Without an expiry entry the
        // job's own start time is used.
        if (pexpire != nullptr) start = std::max(0LL, pexpire->when() - static_cast<long long>(job->interval));
    }
    // Seven fixed arguments: name, key, single or repeat, start, interval, script and the number
    // of keys. A job with two keys and one argument announces 10.
    const long count = 7 + static_cast<long>(job->veckeys.size() + job->vecargs.size());
    if (!writeCommandStart(r, count, "tamzo.cron", key) || !writeBulk(r, job->fSingleShot ? "single" : "repeat") ||
        !rioWriteBulkLongLong(r, start) || !rioWriteBulkLongLong(r, static_cast<long long>(job->interval)) ||
        !writeBulkSds(r, job->script.get()) || !rioWriteBulkLongLong(r, static_cast<long long>(job->veckeys.size())))
        return false;
    // Keys must go before arguments, since the key count written above is the only thing that
    // separates them.
    for (const auto *vec : {&job->veckeys, &job->vecargs})
        for (const sdsstring &s : *vec)
            if (!writeBulkSds(r, s.get())) return false;
    return true;
}

// One key's commands: its value, then its expiries in the order of its expiry entry.
// Returns false on a failed write.
bool rewriteKey(rio *r, quarvDb *db, const char *key, qobj *o, aofRewriteWarnings *warnings) {
    // The value has to come before the expiries, which can only be set on a key that exists. Cases
    // that leave with a return instead of a break write no expiry commands.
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
    case OBJ_CRON: return rewriteCronJob(r, db, key, o);
    default: serverPanic("Unknown object type");
    }

    if (!o->FExpires()) return true;
    // Held until the function returns, so the expiry entry stays unchanged while the loop walks
    // through it.
    std::unique_lock<fastlock> ul(g_expireLock);
    expireEntry *pexpire = db->getExpire(key);
    serverAssert(pexpire != nullptr);
    for (auto it = pexpire->begin(); it != pexpire->end(); ++it) {
        const char *member = it.subkey();
        // An entry without a member name is the expiry of the key itself; the others belong to
        // single members. Both are written as absolute milliseconds, so the time of the load has
        // no influence on them.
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

// Writes the whole data set as commands, one database after another, and stops at the first failed
// write with C_ERR. Between keys it also reads what the parent sends and reports progress, so it
// does both jobs of the child at once. The warnings are local, which makes them appear anew in
// each rewrite.
int rewriteAppendOnlyFileRio(rio *aof) {
    aofRewriteWarnings warnings;
    size_t processed = 0;  // output bytes at the last read of the parent's diff
    size_t keys = 0;
    long long lastReport = mstime();
    for (int j = 0; j < cserver.dbnum; j++) {
        quarvDb *db = g_pserver->db[j];
        // An empty database gets no SELECT, as there would be no command for it to apply to.
        if (db->size() == 0) continue;
        if (!rioWriteBulkCount(aof, '*', 2) || !writeBulk(aof, "SELECT") || !rioWriteBulkLongLong(aof, j))
            return C_ERR;
        const bool ok = db->iterate_threadsafe([&](const char *key, qobj_roptr o) -> bool {
            if (!rewriteKey(aof, db, key, const_cast<qobj *>(o.get()), &warnings)) return false;
            // Measured in output bytes, not keys, so that a few very large values lead to reads of
            // the pipe as often as many small ones do.
            if (aof->processed_bytes > processed + AOF_READ_DIFF_INTERVAL_BYTES) {
                processed = aof->processed_bytes;
                aofReadDiffFromParent();
            }
            // The clock is looked at once per 1024 keys to keep its cost out of the loop, and a
            // report goes out if at least a second has passed since the last.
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
