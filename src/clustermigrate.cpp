// MIGRATE and its connection cache.

#include "clustermigrate.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "connection.h"
#include "db.h"
#include "dumprestore.h"
#include "networking.h"
#include "notify.h"
#include "propagate.h"
#include "replies.h"
#include "tls.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free. Values are freed by migrateCloseSocket.
dictType migrateCacheDictType = {dictSdsHash,       nullptr, nullptr, dictSdsKeyCompare,
                                 dictSdsDestructor, nullptr, nullptr, nullptr};

namespace {

constexpr unsigned long kMaxCachedSockets = 64;
constexpr time_t kSocketIdleSeconds = 10;
constexpr ssize_t kWriteChunk = 64 * 1024;
constexpr size_t kReplyLineMax = 1024;

// One cached connection, owned by the cache table through a heap block. The table's type has no
// value destructor, so freeCachedSocket() must release the block before its entry is deleted, or
// the connection leaks.
struct migrateCachedSocket {
    connection *conn;
    long last_dbid;  // -1: unknown, SELECT before the next key
    // In seconds of g_pserver->unixtime, refreshed each time migrateGetSocket() hands the entry
    // out.
    time_t last_use_time;
};

// Creates the table on first use. The count and the idle sweep test the pointer themselves, so
// they never create it.
dict *cache() {
    if (g_pserver->migrate_cached_sockets == nullptr)
        g_pserver->migrate_cached_sockets = dictCreate(&migrateCacheDictType, nullptr);
    return g_pserver->migrate_cached_sockets;
}

// Leaves the table entry with a dangling value: the caller must follow with dictDelete().
void freeCachedSocket(migrateCachedSocket *cs) {
    connClose(cs->conn);
    zfree(cs);
}

// The cached connection to host:port, made (blocking, up to timeout ms) when there is none;
// null after replying the error.
migrateCachedSocket *migrateGetSocket(client *c, qobj *host, qobj *port, long timeout) {
    sds name = sdscatfmt(sdsempty(), "%S:%S", szFromObj(host), szFromObj(port));
    dictEntry *de = dictFind(cache(), name);
    if (de != nullptr) {
        sdsfree(name);
        auto *cs = static_cast<migrateCachedSocket *>(dictGetVal(de));
        cs->last_use_time = g_pserver->unixtime;
        return cs;
    }
    // The table never grows beyond kMaxCachedSockets: at 64 entries a random one is dropped before
    // the new connection is tried, even if that attempt then fails.
    if (dictSize(cache()) == kMaxCachedSockets) {
        dictEntry *victim = dictGetRandomKey(cache());
        freeCachedSocket(static_cast<migrateCachedSocket *>(dictGetVal(victim)));
        dictDelete(cache(), dictGetKey(victim));
    }
    connection *conn = g_pserver->tls_cluster ? connCreateTLS() : connCreateSocket();
    if (connBlockingConnect(conn, szFromObj(host), atoi(szFromObj(port)), timeout) != C_OK) {
        addReplyError(c, "-IOERR error or timeout connecting to the client");
        connClose(conn);
        sdsfree(name);
        return nullptr;
    }
    connEnableTcpNoDelay(conn);
    auto *cs = static_cast<migrateCachedSocket *>(zmalloc(sizeof(migrateCachedSocket)));
    cs->conn = conn;
    // No non-negative dbid equals -1, so the first command on a new connection starts with SELECT.
    cs->last_dbid = -1;
    cs->last_use_time = g_pserver->unixtime;
    // The table takes name itself as its key (there is no key dup) and its key destructor frees it
    // later, so it is not freed here.
    dictAdd(cache(), name, cs);
    return cs;
}

void migrateCloseSocket(qobj *host, qobj *port) {
    sds name = sdscatfmt(sdsempty(), "%S:%S", szFromObj(host), szFromObj(port));
    dictEntry *de = dictFind(cache(), name);
    if (de != nullptr) {
        freeCachedSocket(static_cast<migrateCachedSocket *>(dictGetVal(de)));
        dictDelete(cache(), name);
    }
    sdsfree(name);
}

// Appends one length-prefixed string, so a payload may hold NUL or CRLF bytes: "DEL" becomes $3,
// CRLF, DEL, CRLF. The buffer may move as it grows; callers must go on with the returned pointer.
sds catBulk(sds buf, const char *p, size_t len) {
    buf = sdscatfmt(buf, "$%U\r\n", static_cast<unsigned long long>(len));
    buf = sdscatlen(buf, p, len);
    return sdscatlen(buf, "\r\n", 2);
}

sds catCommand(sds buf, const std::vector<std::pair<const char *, size_t>> &args) {
    buf = sdscatfmt(buf, "*%U\r\n", static_cast<unsigned long long>(args.size()));
    for (const auto &[p, len] : args) buf = catBulk(buf, p, len);
    return buf;
}

// The key's remaining time to live in ms (at least 1), 0 without expiry, -1 when it has
// already passed.
long long remainingTtl(quarvDb *db, qobj *key) {
    // Held until return, because the entry is read after the lookup.
    std::unique_lock<fastlock> ul(g_expireLock);
    const expireEntry *e = getExpire(db, key);
    long long when;
    if (e == nullptr || !e->FGetPrimaryExpire(&when)) return 0;
    // An expiry 1500 ms ahead gives 1500. One due right now gives 0, which must become -1: RESTORE
    // reads a TTL of 0 as "no expiry" and the key would live forever on the target.
    const long long ttl = when - mstime();
    if (ttl <= 0) return -1;
    return ttl;
}

}  // namespace

unsigned long migrateCachedSocketCount() {
    return g_pserver->migrate_cached_sockets != nullptr ? dictSize(g_pserver->migrate_cached_sockets) : 0;
}

void migrateCloseTimedoutSockets() {
    if (g_pserver->migrate_cached_sockets == nullptr) return;
    // A safe iterator, since the loop deletes the entry it stands on.
    dictIterator *di = dictGetSafeIterator(g_pserver->migrate_cached_sockets);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *cs = static_cast<migrateCachedSocket *>(dictGetVal(de));
        // Idle for exactly 10 seconds stays; 11 is closed.
        if (g_pserver->unixtime - cs->last_use_time <= kSocketIdleSeconds) continue;
        freeCachedSocket(cs);
        dictDelete(g_pserver->migrate_cached_sockets, dictGetKey(de));
    }
    dictReleaseIterator(di);
}

// MIGRATE host port key|"" db timeout [COPY] [REPLACE] [AUTH pw] [AUTH2 user pw] [KEYS key ...]
void migrateCommand(client *c) {
    // Parses the options, collects the existing keys, sends AUTH, SELECT and one RESTORE per key
    // as a single pipeline, then reads the replies in the same order. A local key goes only after
    // its own RESTORE succeeded, and the command is then rewritten as a DEL of those keys.
    bool copy = false, replace = false;
    const char *username = nullptr;
    const char *password = nullptr;
    int first_key = 3;
    int num_keys = 1;

    for (int j = 6; j < c->argc; j++) {
        const char *opt = szFromObj(c->argv[j]);
        // An AUTH or AUTH2 without enough arguments after it fails its test and ends as a syntax
        // error.
        const int moreargs = c->argc - 1 - j;
        if (!strcasecmp(opt, "copy")) {
            copy = true;
        } else if (!strcasecmp(opt, "replace")) {
            replace = true;
        } else if (!strcasecmp(opt, "auth") && moreargs >= 1) {
            password = szFromObj(c->argv[++j]);
            redactClientCommandArgument(c, j);
        } else if (!strcasecmp(opt, "auth2") && moreargs >= 2) {
            username = szFromObj(c->argv[++j]);
            redactClientCommandArgument(c, j);
            password = szFromObj(c->argv[++j]);
            redactClientCommandArgument(c, j);
        } else if (!strcasecmp(opt, "keys")) {
            if (sdslen(szFromObj(c->argv[3])) != 0) {
                addReplyError(c, "When using MIGRATE KEYS option, the key argument must be set to the empty string");
                return;
            }
            // Everything after KEYS is a key, so other options must precede it. With KEYS at index
            // 6 and argc 9, first_key is 7 and num_keys is 2.
            first_key = j + 1;
            num_keys = c->argc - j - 1;
            break;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    long timeout, dbid;
    if (getLongFromObjectOrReply(c, c->argv[5], &timeout, nullptr) != C_OK ||
        getLongFromObjectOrReply(c, c->argv[4], &dbid, nullptr) != C_OK)
        return;
    // In ms, and applied to each connect, write and reply read separately, not to the command as a
    // whole.
    if (timeout <= 0) timeout = 1000;

    // The keys that exist, in order.
    std::vector<qobj *> kv;
    // Parallel to kv: ov[j] is the value of kv[j].
    std::vector<qobj *> ov;
    for (int j = 0; j < num_keys; j++) {
        qobj *o = lookupKeyRead(c->db, c->argv[first_key + j]);
        if (o == nullptr) continue;
        kv.push_back(c->argv[first_key + j]);
        ov.push_back(o);
    }
    if (kv.empty()) {
        addReplyStatus(c, "NOKEY");
        return;
    }

    // Allows one second pass at most; that pass rebuilds the whole pipeline, with fresh TTLs.
    bool may_retry = true;
    for (;;) {
        migrateCachedSocket *cs = migrateGetSocket(c, c->argv[1], c->argv[2], timeout);
        if (cs == nullptr) return;
        connMarshalThread(cs->conn);

        sds cmd = sdsempty();
        // Sent even on a cached connection, because the cache is keyed by host and port alone and
        // says nothing about the user.
        if (password != nullptr) {
            std::vector<std::pair<const char *, size_t>> args = {{"AUTH", 4}};
            if (username != nullptr) args.emplace_back(username, sdslen(username));
            args.emplace_back(password, sdslen(password));
            cmd = catCommand(cmd, args);
        }
        // Also decides below whether a SELECT reply is read; the two must agree or every later
        // reply would be matched to the wrong command.
        const bool select = cs->last_dbid != dbid;
        if (select) {
            sds db = sdsfromlonglong(dbid);
            cmd = catCommand(cmd, {{"SELECT", 6}, {db, sdslen(db)}});
            sdsfree(db);
        }
        // Keys already expired are left out: they would only be restored to expire there.
        std::vector<size_t> sent;
        for (size_t j = 0; j < kv.size(); j++) {
            const long long ttl = remainingTtl(c->db, kv[j]);
            if (ttl < 0) continue;
            rio pr;
            rioInitWithBuffer(&pr, sdsempty());
            const long long due = ov[j]->type == OBJ_CRON ? cronJobDueTime(c->db, kv[j]) : -1;
            if (createDumpPayload(&pr, ov[j], kv[j], due) == C_ERR) {
                sdsfree(pr.io.buffer.ptr);  // a value without a payload form stays here
                continue;
            }
            sds payload = pr.io.buffer.ptr;
            sds ttlText = sdsfromlonglong(ttl);
            // In cluster mode the target may still be importing the slot; RESTORE-ASKING is
            // accepted there without a separate ASKING.
            const char *restore = g_pserver->cluster_enabled ? "RESTORE-ASKING" : "RESTORE";
            std::vector<std::pair<const char *, size_t>> args = {{restore, strlen(restore)},
                                                                 {szFromObj(kv[j]), sdslen(szFromObj(kv[j]))},
                                                                 {ttlText, sdslen(ttlText)},
                                                                 {payload, sdslen(payload)}};
            if (replace) args.emplace_back("REPLACE", 7);
            cmd = catCommand(cmd, args);
            // args only points into these strings, so they are freed after catCommand() has copied
            // them.
            sdsfree(ttlText);
            sdsfree(payload);
            // Indexes into kv, one per RESTORE in the pipeline, so that the n-th reply finds its
            // key despite skipped ones.
            sent.push_back(j);
        }

        bool write_error = false, error_from_target = false, socket_error = false;
        int io_errno = 0;
        int replies_read = 0;
        // 150000 bytes go out as 65536, 65536 and 18928.
        for (size_t pos = 0; pos < sdslen(cmd);) {
            const ssize_t chunk = std::min<ssize_t>(kWriteChunk, static_cast<ssize_t>(sdslen(cmd) - pos));
            if (connSyncWrite(cs->conn, cmd + pos, chunk, timeout) != chunk) {
                write_error = socket_error = true;
                // Saved at once, before another call can overwrite errno; the retry decision needs
                // it.
                io_errno = errno;
                break;
            }
            pos += chunk;
        }
        sdsfree(cmd);

        char buf0[kReplyLineMax], buf1[kReplyLineMax], buf2[kReplyLineMax];
        // Left empty when AUTH or SELECT was not sent, so that the error test below passes over
        // them.
        buf0[0] = buf1[0] = '\0';
        if (!socket_error && password != nullptr && connSyncReadLine(cs->conn, buf0, sizeof(buf0), timeout) <= 0)
            socket_error = true, io_errno = errno;
        if (!socket_error && select && connSyncReadLine(cs->conn, buf1, sizeof(buf1), timeout) <= 0)
            socket_error = true, io_errno = errno;

        std::vector<qobj *> deleted;
        if (!socket_error) {
            for (size_t idx : sent) {
                if (connSyncReadLine(cs->conn, buf2, sizeof(buf2), timeout) <= 0) {
                    socket_error = true;
                    io_errno = errno;
                    break;
                }
                replies_read++;
                // A failed AUTH or SELECT counts against every key: a RESTORE answered with OK
                // after a failed SELECT may have landed in another database, so the local key must
                // stay.
                const char *err = buf0[0] == '-' ? buf0 : buf1[0] == '-' ? buf1 : buf2[0] == '-' ? buf2 : nullptr;
                if (err != nullptr) {
                    if (!error_from_target) {
                        // The connection's database is now uncertain; -1 forces a SELECT next
                        // time. Only the first error is passed to the client, but the loop reads
                        // on, leaving no stale replies on the cached connection.
                        cs->last_dbid = -1;
                        addReplyErrorFormat(c, "Target instance replied with error: %s", err + 1);
                        error_from_target = true;
                    }
                } else if (!copy) {
                    dbDelete(c->db, kv[idx]);
                    signalModifiedKey(c, c->db, kv[idx]);
                    notifyKeyspaceEvent(NOTIFY_GENERIC, "del", kv[idx], c->db->id);
                    g_pserver->dirty++;
                    deleted.push_back(kv[idx]);
                }
            }
        }

        // One retry on a fresh connection, unless it timed out or the target already answered.
        if (socket_error && !error_from_target && replies_read == 0 && may_retry && io_errno != ETIMEDOUT) {
            // Nothing was deleted yet, as no reply was read. Dropping the entry makes the next
            // pass connect anew.
            migrateCloseSocket(c->argv[1], c->argv[2]);
            may_retry = false;
            continue;
        }
        // Unread replies could be taken for those of a later command, so the connection cannot be
        // reused. This frees cs, and must precede the rewrite below, which replaces argv[1] and
        // argv[2].
        if (socket_error) migrateCloseSocket(c->argv[1], c->argv[2]);

        if (!deleted.empty()) {
            // Replicas and the append-only file see a DEL of what actually left.
            std::vector<qobj *> argv;
            argv.push_back(createStringObject("DEL", 3));
            for (qobj *k : deleted) {
                // The new vector needs its own reference to each key, which the current argv also
                // holds. If b of a, b and c failed, the result is DEL a c.
                incrRefCount(k);
                argv.push_back(k);
            }
            qobj **newargv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * argv.size()));
            std::copy(argv.begin(), argv.end(), newargv);
            replaceClientCommandVector(c, static_cast<int>(argv.size()), newargv);
        }

        if (socket_error && !error_from_target) {
            // Keys acknowledged before the failure are already deleted here and propagated,
            // despite the error reply.
            addReplyErrorSds(c, sdscatprintf(sdsempty(), "-IOERR error or timeout %s to target instance",
                                             write_error ? "writing" : "reading"));
        } else if (!error_from_target) {
            // cs is still valid: this branch is reached only without a socket error. The next call
            // for the same database can skip SELECT.
            cs->last_dbid = dbid;
            addReply(c, shared.ok);
        }
        return;
    }
}
