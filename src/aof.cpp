// The append-only file: feeding and flushing, loading, and the rewrite.

#include "aof.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bio.h"
#include "commands.h"
#include "config.h"
#include "db.h"
#include "expire.h"
#include "latency.h"
#include "multi.h"
#include "networking.h"
#include "object.h"
#include "process.h"
#include "qdb.h"
#include "replication.h"
#include "rio.h"
#include "server.h"
#include "serverlog.h"
#include "t_string.h"
#include "util.h"

// ---- Feeding and flushing

namespace {

// Buffers below this allocation are cleared and reused after a write; larger ones are
// dropped so that a burst does not pin its memory.
constexpr size_t kAofBufReuseLimit = 4000;
// A pending background fsync holds writes back for at most this long.
constexpr time_t kAofMaxPostponeSec = 2;
// Write errors are logged at most once per this many seconds.
constexpr time_t kAofWriteErrorLogPeriodSec = 30;

sds catBulk(sds buf, const char *p, size_t len) {
    buf = sdscatprintf(buf, "$%zu\r\n", len);
    buf = sdscatlen(buf, p, len);
    return sdscatlen(buf, "\r\n", 2);
}

sds catBulkLongLong(sds buf, long long value) {
    char digits[LONG_STR_SIZE];
    const int len = ll2string(digits, sizeof(digits), value);
    return catBulk(buf, digits, static_cast<size_t>(len));
}

sds catBulkObject(sds buf, qobj *o) {
    qobj *decoded = getDecodedObject(o);
    buf = catBulk(buf, szFromObj(decoded), sdslen(szFromObj(decoded)));
    decrRefCount(decoded);
    return buf;
}

long long parseLongLongOrZero(qobj *o) {
    long long value = 0;
    getLongLongFromObject(o, &value);
    return value;
}

// SET k v PX <ms> (propagation has turned every relative form into PX) becomes SET k v PXAT.
sds catSetCommand(sds buf, qobj **argv, int argc) {
    if (argc < 5 || strcasecmp(szFromObj(argv[3]), "px") != 0) return catAppendOnlyGenericCommand(buf, argc, argv);
    const long long when = parseLongLongOrZero(argv[4]) + mstime();
    buf = sdscatlen(buf, "*5\r\n", 4);
    buf = catBulk(buf, "SET", 3);
    buf = catBulkObject(buf, argv[1]);
    buf = catBulkObject(buf, argv[2]);
    buf = catBulk(buf, "PXAT", 4);
    return catBulkLongLong(buf, when);
}

}  // namespace

sds catAppendOnlyGenericCommand(sds buf, int argc, qobj **argv) {
    buf = sdscatprintf(buf, "*%d\r\n", argc);
    for (int j = 0; j < argc; j++) buf = catBulkObject(buf, argv[j]);
    return buf;
}

sds catAppendOnlyExpireAtCommand(sds buf, quarvCommand *cmd, qobj *key, qobj *seconds) {
    long long when = parseLongLongOrZero(seconds);
    if (cmd->proc == expireCommand || cmd->proc == expireatCommand) when *= 1000;
    if (cmd->proc == expireCommand || cmd->proc == pexpireCommand) when += mstime();
    buf = sdscatlen(buf, "*3\r\n", 4);
    buf = catBulk(buf, "PEXPIREAT", 9);
    buf = catBulkObject(buf, key);
    return catBulkLongLong(buf, when);
}

sds catAppendOnlyExpireMemberAtCommand(sds buf, quarvCommand *cmd, qobj **argv, int argc) {
    long long when = 0;
    const bool fValid = argc > 3 && getLongLongFromObject(argv[3], &when) == C_OK;
    if (cmd->proc == expireMemberCommand) {
        if (!fValid) serverPanic("propogating invalid EXPIREMEMBER command");
        // Seconds unless a fifth argument other than "s" asks for milliseconds.
        const bool fSeconds = argc < 5 || strcasecmp(szFromObj(argv[4]), "s") == 0;
        if (fSeconds) when *= 1000;
        when += mstime();
    } else if (cmd->proc == expireMemberAtCommand) {
        if (!fValid) serverPanic("propogating invalid EXPIREMEMBERAT command");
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

sds catCommandForAofAndActiveReplication(sds buf, quarvCommand *cmd, qobj **argv, int argc) {
    if (cmd->proc == expireCommand || cmd->proc == pexpireCommand || cmd->proc == expireatCommand)
        return catAppendOnlyExpireAtCommand(buf, cmd, argv[1], argv[2]);
    if (cmd->proc == setCommand) return catSetCommand(buf, argv, argc);
    if (cmd->proc == expireMemberCommand || cmd->proc == expireMemberAtCommand || cmd->proc == pexpireMemberAtCommand)
        return catAppendOnlyExpireMemberAtCommand(buf, cmd, argv, argc);
    return catAppendOnlyGenericCommand(buf, argc, argv);
}

void feedAppendOnlyFile(quarvCommand *cmd, int dictid, qobj **argv, int argc) {
    serverAssert(GlobalLocksAcquired());
    sds buf = sdsempty();
    if (dictid != g_pserver->aof_selected_db) {
        char seldb[64];
        const int len = snprintf(seldb, sizeof(seldb), "%d", dictid);
        buf = sdscatprintf(buf, "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n", len, seldb);
        g_pserver->aof_selected_db = dictid;
    }
    buf = catCommandForAofAndActiveReplication(buf, cmd, argv, argc);

    if (g_pserver->aof_state == AOF_ON) g_pserver->aof_buf = sdscatlen(g_pserver->aof_buf, buf, sdslen(buf));
    // Until the rewrite's file replaces this one, its child has to get the command too.
    if (g_pserver->child_pid != -1 && g_pserver->child_type == CHILD_TYPE_AOF)
        aofRewriteBufferAppend(reinterpret_cast<unsigned char *>(buf), sdslen(buf));
    sdsfree(buf);
}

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

void aof_background_fsync(int fd) { bioCreateFsyncJob(fd); }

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

void flushAppendOnlyFile(int force) {
    serverAssert(GlobalLocksAcquired());
    if (serverTL != nullptr && serverTL->fRetrySetAofEvent) {
        serverTL->fRetrySetAofEvent = false;
        installAofRewriteEvent();
    }
    const time_t now = g_pserver->unixtime.load(std::memory_order_relaxed);
    bool fSyncInProgress = false;

    if (sdslen(g_pserver->aof_buf) == 0) {
        // Data written earlier may still wait for its once-a-second sync.
        if (g_pserver->aof_fsync != AOF_FSYNC_EVERYSEC || g_pserver->aof_fsync_offset == g_pserver->aof_current_size ||
            g_pserver->aof_last_fsync >= now || aofFsyncInProgress())
            return;
    } else {
        if (g_pserver->aof_fsync == AOF_FSYNC_EVERYSEC) fSyncInProgress = aofFsyncInProgress();
        if (g_pserver->aof_fsync == AOF_FSYNC_EVERYSEC && !force && fSyncInProgress) {
            // A write now would wait in the kernel behind the running fsync.
            if (g_pserver->aof_flush_postponed_start == 0) {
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

        g_pserver->aof_flush_postponed_start = 0;

        if (nwritten != static_cast<ssize_t>(sdslen(g_pserver->aof_buf))) {
            static time_t last_write_error_log = 0;
            const bool fLog = now - last_write_error_log > kAofWriteErrorLogPeriodSec;
            if (fLog) last_write_error_log = now;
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

    if (g_pserver->aof_no_fsync_on_rewrite && hasActiveChildProcessOrBGSave()) return;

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
        if (!fSyncInProgress) {
            aof_background_fsync(g_pserver->aof_fd);
            g_pserver->aof_fsync_offset = g_pserver->aof_current_size;
        }
        g_pserver->aof_last_fsync = now;
    }
}

void aofFlushBeforeReplies() {
    serverAssert(GlobalLocksAcquired());
    if (g_pserver->aof_state == AOF_ON && g_pserver->aof_fsync == AOF_FSYNC_ALWAYS && sdslen(g_pserver->aof_buf) > 0)
        flushAppendOnlyFile(0);
}

int startAppendOnly() {
    serverAssert(g_pserver->aof_state == AOF_OFF);
    const int newfd = open(g_pserver->aof_filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (newfd == -1) {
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
    setAofState(AOF_WAIT_REWRITE);
    g_pserver->aof_last_fsync = g_pserver->unixtime.load(std::memory_order_relaxed);
    g_pserver->aof_fd = newfd;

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

void stopAppendOnly() {
    serverAssert(g_pserver->aof_state != AOF_OFF);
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
    client *c = createClient(nullptr, static_cast<int>(serverTL - g_pserver->rgthreadvar));
    c->id = CLIENT_ID_AOF;
    fastlock_free(&c->lock);
    fastlock_init(&c->lock, "fake client");
    c->lock.lock();
    c->user = nullptr;
    // Never blocks, and its replies go nowhere: it has no connection, and to replication it
    // is a replica still waiting for its snapshot.
    c->flags = CLIENT_NO_BLOCKING;
    c->replstate = REPLICA_STATE_WAIT_SNAPSHOT_START;
    c->mvccCheckpoint = 0;
    return c;
}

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

[[noreturn]] void exitOnBadFormat() {
    serverLog(LL_WARNING, "Bad file format reading the append only file: make a backup of your AOF file, then use "
                          "./tamzo-check-aof --fix <filename>");
    exit(1);
}

void keyLoadDelay() {
    const int delay = g_pserver->key_load_delay;
    if (delay > 0) {
        usleep(static_cast<useconds_t>(delay));
    } else if (delay < 0 && random() % -static_cast<long>(delay) == 0) {
        usleep(1);
    }
}

enum class AofRead { Ok, Eof, ReadError, FormatError };

// Reads one command's arguments into c (argc and argv). At a clean end of file before a
// command: Eof.
AofRead readAofCommand(FILE *fp, client *c) {
    char line[kAofLineMax];
    if (fgets(line, sizeof(line), fp) == nullptr) return feof(fp) ? AofRead::Eof : AofRead::ReadError;
    if (line[0] != '*') return AofRead::FormatError;
    if (line[1] == '\0') return AofRead::ReadError;
    const long argc = strtol(line + 1, nullptr, 10);
    if (argc < 1) return AofRead::FormatError;

    c->argv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * argc));
    c->argc = 0;
    for (long j = 0; j < argc; j++) {
        if (fgets(line, sizeof(line), fp) == nullptr) return AofRead::ReadError;
        if (line[0] != '$') return AofRead::FormatError;
        const long len = strtol(line + 1, nullptr, 10);
        if (len < 0) return AofRead::FormatError;
        sds arg = sdsnewlen(SDS_NOINIT, static_cast<size_t>(len));
        if (len > 0 && fread(arg, static_cast<size_t>(len), 1, fp) == 0) {
            sdsfree(arg);
            return AofRead::ReadError;
        }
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

int loadAppendOnlyFile(char *filename) {
    serverAssert(serverTL != NULL);
    serverAssert(GlobalLocksAcquired());
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) {
        serverLog(LL_WARNING, "Fatal error: can't open the append log file for reading: %s", strerror(errno));
        exit(1);
    }
    struct stat sb;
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
    for (int idb = 0; idb < cserver.dbnum; idb++) g_pserver->db[idb]->trackChanges(true);

    long loops = 0;
    off_t valid_up_to = 0;
    off_t valid_before_multi = 0;
    AofRead result = AofRead::Ok;

    char sig[5];
    if (fread(sig, sizeof(sig), 1, fp) == 1 && memcmp(sig, "QUARV", 5) == 0) {
        serverLog(LL_NOTICE, "Reading QDB preamble from AOF file...");
        if (fseeko(fp, 0, SEEK_SET) == -1) {
            result = AofRead::ReadError;
        } else {
            rio r;
            rioInitWithFile(&r, fp);
            qdbSaveInfo rsi;
            if (qdbLoadRio(&r, QDB_LOAD_AOF_PREAMBLE, &rsi) != C_OK) {
                serverLog(LL_WARNING, "Error reading the QDB preamble of the AOF file, AOF loading aborted");
                result = AofRead::ReadError;
            } else {
                serverLog(LL_NOTICE, "Reading the remaining AOF tail...");
                // A cut tail is truncated back to here at most: never into the snapshot.
                valid_up_to = valid_before_multi = ftello(fp);
            }
        }
    } else if (fseeko(fp, 0, SEEK_SET) == -1) {
        result = AofRead::ReadError;
    }

    while (result == AofRead::Ok) {
        if (loops++ % kAofCommandsPerServe == 0) {
            loadingProgress(ftello(fp));
            loadingServeClients();
        }
        result = readAofCommand(fp, fakeClient);
        if (result != AofRead::Ok) break;

        quarvCommand *cmd = lookupCommandByCStringIn(g_pserver->commands, szFromObj(fakeClient->argv[0]));
        if (cmd == nullptr) {
            serverLog(LL_WARNING, "Unknown command '%s' reading the append only file", szFromObj(fakeClient->argv[0]));
            exit(1);
        }
        if (cmd->proc == multiCommand) valid_before_multi = valid_up_to;
        runAofCommand(fakeClient, cmd);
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
    if (g_pserver->aof_fd != -1) aofUpdateCurrentSize();
    g_pserver->aof_rewrite_base_size = g_pserver->aof_current_size;
    g_pserver->aof_fsync_offset = g_pserver->aof_current_size;
    return C_OK;
}

// ---- Rewrite

// Not yet built: no rewrite starts.
int rewriteAppendOnlyFileBackground() {
    g_pserver->aof_rewrite_scheduled = 0;
    return C_ERR;
}

// Not yet built: no rewrite child can end.
void backgroundRewriteDoneHandler(int, int) {}

// Not yet built: no rewrite child can run.
void killAppendOnlyChild() {}

// Not yet built: no rewrite child runs, so nothing is collected for one.
void aofRewriteBufferAppend(unsigned char *, unsigned long) {}

// Not yet built: there is no rewrite pipe to register.
void installAofRewriteEvent() {}
