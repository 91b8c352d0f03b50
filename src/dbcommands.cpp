// Keyspace commands: working on keys as such, whatever their type (SELECT, DBSIZE, EXISTS,
// TYPE, RENAME, MOVE, COPY, RANDOMKEY, DEL, UNLINK, LASTSAVE, SHUTDOWN), emptying and
// swapping whole databases (FLUSHDB, FLUSHALL, SWAPDB), and the scan engine with SCAN and
// KEYS.
//
// Every handler runs on the client's own thread under the global lock.
//
// KEYS, and a SCAN with a large COUNT or a pattern that may be slow to match, read an MVCC
// snapshot of the client's database while the client waits blocked: a work-queue worker
// walks it and matches the pattern without the global lock (KEYS builds its whole reply
// there), and only the reply is made on the client's thread. Either falls back to walking
// the live database at once when no snapshot is given, inside MULTI or a script, or for a
// client without a connection. A pattern is compiled once per command, never per key.

#include "dbcommands.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "AsyncWorkQueue.h"
#include "clientdb.h"
#include "intset.h"
#include "monotonic.h"
#include "blocked.h"
#include "db.h"
#include "expire.h"
#include "latency.h"
#include "modulehooks.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "qdbhooks.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "t_hash.h"
#include "t_list.h"
#include "t_set.h"
#include "t_zset.h"
#include "util.h"
#include "ziplist.h"
#include "zmalloc.h"

// ---- Selecting, counting, testing ----

void selectCommand(client *c) {
    int id;
    if (getIntFromObjectOrReply(c, c->argv[1], &id, nullptr) != C_OK) return;
    if (g_pserver->cluster_enabled && id != 0) {
        addReplyError(c, "SELECT is not allowed in cluster mode");
        return;
    }
    if (selectDb(c, id) == C_ERR)
        addReplyError(c, "DB index is out of range");
    else
        addReply(c, shared.ok);
}

void dbsizeCommand(client *c) { addReplyLongLong(c, static_cast<long long>(c->db->size())); }

void existsCommand(client *c) {
    long long count = 0;
    // A key named twice counts twice.
    for (int j = 1; j < c->argc; j++)
        if (lookupKeyReadWithFlags(c->db, c->argv[j], LOOKUP_NOTOUCH) != nullptr) count++;
    addReplyLongLong(c, count);
}

void mexistsCommand(client *c) {
    addReplyArrayLen(c, c->argc - 1);
    for (int j = 1; j < c->argc; j++) addReplyBool(c, lookupKeyRead(c->db, c->argv[j]) != nullptr);
}

void typeCommand(client *c) {
    qobj *o = lookupKeyReadWithFlags(c->db, c->argv[1], LOOKUP_NOTOUCH);
    addReplyStatus(c, getObjectTypeName(o));
}

void lastsaveCommand(client *c) { addReplyLongLong(c, static_cast<long long>(g_pserver->lastsave)); }

// ---- Renaming, moving, copying ----

static void renameGenericCommand(client *c, bool nx) {
    qobj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.nokeyerr);
    if (o == nullptr) return;

    if (compareStringObjects(c->argv[1], c->argv[2]) == 0) {
        addReply(c, nx ? shared.czero : shared.ok);
        return;
    }

    const bool fDstExists = lookupKeyWrite(c->db, c->argv[2]) != nullptr;
    if (fDstExists && nx) {
        addReply(c, shared.czero);
        return;
    }

    incrRefCount(o);
    // The entry leaves the set and the value loses its bit in one step, so neither delete
    // below sees a half-moved expiry.
    std::unique_ptr<expireEntry> spexpire = c->db->takeExpire(c->argv[1]);
    if (fDstExists) dbDelete(c->db, c->argv[2]);
    dbDelete(c->db, c->argv[1]);
    dbAdd(c->db, c->argv[2], o);
    if (spexpire != nullptr) setExpire(c, c->db, c->argv[2], std::move(*spexpire));

    signalModifiedKey(c, c->db, c->argv[1]);
    signalModifiedKey(c, c->db, c->argv[2]);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "rename_from", c->argv[1], c->db->id);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "rename_to", c->argv[2], c->db->id);
    g_pserver->dirty++;
    addReply(c, nx ? shared.cone : shared.ok);
}

void renameCommand(client *c) { renameGenericCommand(c, false); }

void renamenxCommand(client *c) { renameGenericCommand(c, true); }

// The database an argument numbers, or null after replying (not an int, or out of range).
// The client's own selection is left as it was.
static quarvDb *dbFromArgOrReply(client *c, qobj *arg) {
    int id;
    if (getIntFromObjectOrReply(c, arg, &id, nullptr) != C_OK) return nullptr;
    if (id < 0 || id >= cserver.dbnum) {
        addReplyError(c, "DB index is out of range");
        return nullptr;
    }
    return g_pserver->db[id];
}

void moveCommand(client *c) {
    if (g_pserver->cluster_enabled) {
        addReplyError(c, "MOVE is not allowed in cluster mode");
        return;
    }
    quarvDb *src = c->db;
    quarvDb *dst = dbFromArgOrReply(c, c->argv[2]);
    if (dst == nullptr) return;
    if (src == dst) {
        addReplyErrorObject(c, shared.sameobjecterr);
        return;
    }

    qobj *key = c->argv[1];
    qobj *o = lookupKeyWrite(src, key);
    if (o == nullptr || lookupKeyWrite(dst, key) != nullptr) {
        addReply(c, shared.czero);
        return;
    }

    std::unique_ptr<expireEntry> spexpire = src->takeExpire(key);
    incrRefCount(o);
    dbDelete(src, key);
    g_pserver->dirty++;
    dbAdd(dst, key, o);
    if (spexpire != nullptr) setExpire(c, dst, key, std::move(*spexpire));

    signalModifiedKey(c, src, key);
    signalModifiedKey(c, dst, key);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "move_from", key, src->id);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "move_to", key, dst->id);
    addReply(c, shared.cone);
}

void copyCommand(client *c) {
    quarvDb *src = c->db;
    quarvDb *dst = src;
    bool replace = false;
    for (int j = 3; j < c->argc; j++) {
        const char *opt = szFromObj(c->argv[j]);
        if (!strcasecmp(opt, "replace")) {
            replace = true;
        } else if (!strcasecmp(opt, "db") && j + 1 < c->argc) {
            dst = dbFromArgOrReply(c, c->argv[++j]);
            if (dst == nullptr) return;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    if (g_pserver->cluster_enabled && (src->id != 0 || dst->id != 0)) {
        addReplyError(c, "Copying to another database is not allowed in cluster mode");
        return;
    }

    qobj *key = c->argv[1];
    qobj *newkey = c->argv[2];
    if (src == dst && compareStringObjects(key, newkey) == 0) {
        addReplyErrorObject(c, shared.sameobjecterr);
        return;
    }

    qobj *o = lookupKeyWrite(src, key);
    if (o == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    // Copied now: deleting the destination below may move entries of the same expire set.
    std::unique_ptr<expireEntry> spexpire;
    {
        std::lock_guard<fastlock> lock(g_expireLock);
        if (const expireEntry *pexpire = getExpire(src, key); pexpire != nullptr)
            spexpire = std::make_unique<expireEntry>(*pexpire);
    }

    const bool fDstExists = lookupKeyWrite(dst, newkey) != nullptr;
    if (fDstExists && !replace) {
        addReply(c, shared.czero);
        return;
    }

    qobj *newobj;
    switch (o->type) {
    case OBJ_STRING:
        newobj = dupStringObject(o);
        break;
    case OBJ_LIST:
        newobj = listTypeDup(o);
        break;
    case OBJ_SET:
        newobj = setTypeDup(o);
        break;
    case OBJ_HASH:
        newobj = hashTypeDup(o);
        break;
    case OBJ_ZSET:
        newobj = zsetDup(o);
        break;
    case OBJ_STREAM:
        newobj = streamDup(o);
        break;
    case OBJ_MODULE:
        newobj = getModuleHooks().copyValueOrReply(c, key, newkey, static_cast<const moduleValue *>(ptrFromObj(o)));
        if (newobj == nullptr) return;
        break;
    default:
        // Cron jobs and nested hashes have no copy.
        addReplyError(c, "unknown type object");
        return;
    }

    if (fDstExists) dbDelete(dst, newkey);
    dbAdd(dst, newkey, newobj);
    if (spexpire != nullptr) setExpire(c, dst, newkey, std::move(*spexpire));

    signalModifiedKey(c, dst, newkey);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "copy_to", newkey, dst->id);
    g_pserver->dirty++;
    addReply(c, shared.cone);
}

// ---- Random keys ----

// RANDOMKEY's draw: null only on an empty database. On a master an expired draw deletes
// its key, so the draws narrow down to live keys or to nothing; where an expired key stays
// (a replica, writes paused) the kept draws are bounded and the last one is answered.
qobj *dbRandomKey(quarvDb *db) {
    int triesLeft = 100;
    for (;;) {
        dict_iter itr = db->random();
        if (!itr) return nullptr;
        const sds key = static_cast<sds>(itr.key());
        qobj *keyobj = createStringObject(key, sdslen(key));
        if (!static_cast<const qobj *>(itr.val())->FExpires() || !expireIfNeeded(db, keyobj)) return keyobj;
        if (--triesLeft <= 0 && dbExists(db, keyobj)) return keyobj;
        decrRefCount(keyobj);
    }
}

void randomkeyCommand(client *c) {
    qobj *key = dbRandomKey(c->db);
    if (key == nullptr) {
        addReplyNull(c);
        return;
    }
    addReplyBulk(c, key);
    decrRefCount(key);
}

// ---- Deleting ----

static void delGenericCommand(client *c, bool lazy) {
    long long numdel = 0;
    for (int j = 1; j < c->argc; j++) {
        expireIfNeeded(c->db, c->argv[j]);
        const int deleted = dbGenericDelete(c->db, c->argv[j], lazy);
        if (!deleted) continue;
        signalModifiedKey(c, c->db, c->argv[j]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[j], c->db->id);
        g_pserver->dirty++;
        numdel++;
    }
    addReplyLongLong(c, numdel);
}

void delCommand(client *c) { delGenericCommand(c, g_pserver->lazyfree_lazy_user_del != 0); }

void unlinkCommand(client *c) { delGenericCommand(c, true); }

// ---- Emptying and swapping databases ----

int getFlushCommandFlags(client *c, int *flags) {
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return -1;
    }
    if (c->argc == 1) {
        *flags = g_pserver->lazyfree_lazy_user_flush ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS;
        return 0;
    }
    const char *opt = szFromObj(c->argv[1]);
    if (!strcasecmp(opt, "sync")) {
        *flags = EMPTYDB_NO_FLAGS;
    } else if (!strcasecmp(opt, "async")) {
        *flags = EMPTYDB_ASYNC;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return -1;
    }
    return 0;
}

// FLUSHDB CACHE and FLUSHALL CACHE: true when the argument asked for it (and it was answered).
// idb is the database to drop, -1 for every one.
static bool flushCacheIfAsked(client *c, int idb) {
    if (c->argc != 2 || strcasecmp(szFromObj(c->argv[1]), "cache") != 0) return false;
    if (g_pserver->m_pstorageFactory == nullptr) {
        addReplyError(c, "Cannot flush cache without a storage provider set");
        return true;
    }
    dbRemoveAllCachedValues(idb);
    addReply(c, shared.ok);
    return true;
}

void flushAllDataAndResetQDB(int flags) {
    serverAssert(GlobalLocksAcquired());
    g_pserver->dirty += emptyDb(-1, flags, nullptr);
    getQdbHooks().flushedAll();
    // Even a FLUSHALL of nothing is propagated.
    g_pserver->dirty++;
    if (!(flags & EMPTYDB_ASYNC)) jemalloc_purge();
}

void flushdbCommand(client *c) {
    if (flushCacheIfAsked(c, c->db->id)) return;
    int flags;
    if (getFlushCommandFlags(c, &flags) == -1) return;
    g_pserver->dirty += emptyDb(c->db->id, flags, nullptr);
    addReply(c, shared.ok);
    if (!(flags & EMPTYDB_ASYNC)) jemalloc_purge();
}

void flushallCommand(client *c) {
    if (flushCacheIfAsked(c, -1)) return;
    int flags;
    if (getFlushCommandFlags(c, &flags) == -1) return;
    flushAllDataAndResetQDB(flags);
    addReply(c, shared.ok);
}

void swapdbCommand(client *c) {
    if (g_pserver->cluster_enabled) {
        addReplyError(c, "SWAPDB is not allowed in cluster mode");
        return;
    }
    int id1, id2;
    if (getIntFromObjectOrReply(c, c->argv[1], &id1, "invalid first DB index") != C_OK) return;
    if (getIntFromObjectOrReply(c, c->argv[2], &id2, "invalid second DB index") != C_OK) return;
    const int idSelected = c->db->id;
    if (dbSwapDatabases(id1, id2) == -1) {
        addReplyError(c, "DB index is out of range");
        return;
    }
    g_pserver->dirty++;
    // The caller alone stays on its number, now holding the other data; every other client
    // keeps its database, and so its data, under the other number.
    selectDb(c, idSelected);
    addReply(c, shared.ok);
}

// ---- The scan engine ----

bool parseScanCursor(const char *s, size_t len, unsigned long *cursor) {
    if (isspace(static_cast<unsigned char>(s[0]))) return false;
    char *eptr;
    errno = 0;
    *cursor = strtoul(s, &eptr, 10);
    return eptr == s + len && errno != ERANGE;
}

int parseScanCursorOrReply(client *c, qobj *o, unsigned long *cursor) {
    serverAssert(sdsEncodedObject(o));
    if (!parseScanCursor(szFromObj(o), sdslen(szFromObj(o)), cursor)) {
        addReplyError(c, "invalid cursor");
        return C_ERR;
    }
    return C_OK;
}

bool filterKey(const qobj *kobj, const GlobPattern &pattern) {
    char buf[LONG_STR_SIZE];
    const char *s;
    size_t len;
    if (sdsEncodedObject(kobj)) {
        s = szFromObj(kobj);
        len = sdslen(szFromObj(kobj));
    } else {
        serverAssert(kobj->encoding == OBJ_ENCODING_INT);
        len = ll2string(buf, sizeof(buf), reinterpret_cast<long>(ptrFromObj(kobj)));
        s = buf;
    }
    return !pattern.matches(s, len);
}

namespace {

struct scanCollector {
    list *keys;
    const qobj *o;  // null: the keyspace
};

void scanCallback(void *privdata, const dictEntry *de) {
    auto *pd = static_cast<scanCollector *>(privdata);
    const sds key = static_cast<sds>(dictGetKey(de));
    qobj *val = nullptr;
    if (pd->o == nullptr || pd->o->type == OBJ_SET) {
        // key only
    } else if (pd->o->type == OBJ_HASH) {
        const sds sdsval = static_cast<sds>(dictGetVal(de));
        val = createStringObject(sdsval, sdslen(sdsval));
    } else if (pd->o->type == OBJ_ZSET) {
        // The exact form: a client must be able to read back the very score.
        val = createStringObjectFromLongDouble(*static_cast<double *>(dictGetVal(de)), 0);
    } else {
        serverPanic("Type not handled in SCAN callback.");
    }
    listAddNodeTail(pd->keys, createStringObject(key, sdslen(key)));
    if (val != nullptr) listAddNodeTail(pd->keys, val);
}

// Every element of a compact encoding at once: intset members, or ziplist entries (a
// hash's or sorted set's ziplist already alternates element and value).
void collectCompact(const qobj *o, list *keys) {
    if (o->encoding == OBJ_ENCODING_INTSET) {
        intset *is = static_cast<intset *>(ptrFromObj(o));
        int64_t ll;
        for (uint32_t pos = 0; intsetGet(is, pos, &ll); pos++)
            listAddNodeTail(keys, createStringObjectFromLongLong(ll));
        return;
    }
    unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(o));
    unsigned char *p = ziplistIndex(zl, 0);
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    while (p != nullptr) {
        ziplistGet(p, &vstr, &vlen, &vll);
        listAddNodeTail(keys, vstr != nullptr ? createStringObject(reinterpret_cast<char *>(vstr), vlen)
                                              : createStringObjectFromLongLong(vll));
        p = ziplistNext(zl, p);
    }
}

void releaseObjectList(list *keys) {
    listNode *ln;
    while ((ln = listFirst(keys)) != nullptr) {
        decrRefCount(static_cast<qobj *>(listNodeValue(ln)));
        listDelNode(keys, ln);
    }
    listRelease(keys);
}

}  // namespace

// Drops the elements that MATCH (pattern, unless null), TYPE or expiry rule out, then replies.
static void scanFilterAndReply(client *c, list *keys, const GlobPattern *pattern, const char *type, const qobj *o,
                               unsigned long cursor) {
    const bool fPaired = o != nullptr && (o->type == OBJ_HASH || o->type == OBJ_ZSET);
    listNode *node = listFirst(keys);
    while (node != nullptr) {
        qobj *kobj = static_cast<qobj *>(listNodeValue(node));
        listNode *nextnode = listNextNode(node);
        bool filter = pattern != nullptr && filterKey(kobj, *pattern);
        if (!filter && o == nullptr && type != nullptr) {
            const qobj *typecheck = lookupKeyReadWithFlags(c->db, kobj, LOOKUP_NOTOUCH);
            filter = strcasecmp(type, getObjectTypeName(typecheck)) != 0;
        }
        if (!filter && o == nullptr && expireIfNeeded(c->db, kobj)) filter = true;
        if (filter) {
            decrRefCount(kobj);
            listDelNode(keys, node);
        }
        if (fPaired) {
            serverAssert(nextnode != nullptr);
            node = nextnode;
            nextnode = listNextNode(node);
            if (filter) {
                decrRefCount(static_cast<qobj *>(listNodeValue(node)));
                listDelNode(keys, node);
            }
        }
        node = nextnode;
    }

    char buf[LONG_STR_SIZE];
    addReplyArrayLen(c, 2);
    addReplyBulkCBuffer(c, buf, ull2string(buf, sizeof(buf), cursor));
    addReplyArrayLen(c, static_cast<long>(listLength(keys)));
    while ((node = listFirst(keys)) != nullptr) {
        qobj *kobj = static_cast<qobj *>(listNodeValue(node));
        addReplyBulk(c, kobj);
        decrRefCount(kobj);
        listDelNode(keys, node);
    }
}

// Runs work(snapshot) on a work-queue worker without the global lock while the client waits
// blocked, then reply() on the client's own thread under its lock and the global lock, then
// done() without locks. False (nothing done) when the caller must run the command at once:
// in MULTI or a script, for a blocked client or one without a connection, or when no
// snapshot is given.
// Requires: the global lock, on the client's own thread.
static bool runOnSnapshot(client *c, bool fOptionalSnapshot, const char *name,
                          std::function<void(const quarvDbPersistentDataSnapshot *)> work, std::function<void()> reply,
                          std::function<void()> done) {
    serverAssert(GlobalLocksAcquired());
    if ((c->flags & (CLIENT_IN_MULTI | CLIENT_BLOCKED)) || serverTL->in_eval || serverTL->in_exec) return false;
    // Clients without a connection (the append-only file's, scripts', modules') are never blocked.
    if (c->conn == nullptr || g_pserver->asyncworkqueue == nullptr) return false;
    const quarvDbPersistentDataSnapshot *snapshot = c->db->createSnapshot(c->mvccCheckpoint, fOptionalSnapshot);
    if (snapshot == nullptr) return false;
    // Holds casyncOpsPending until the reply is back: the client outlives the worker's walk.
    blockClient(c, BLOCKED_ASYNC);
    aeEventLoop *el = g_pserver->rgthreadvar[c->iel].el;
    quarvDb *db = c->db;
    g_pserver->asyncworkqueue->AddWorkFunction(
        [el, c, db, snapshot, name, work = std::move(work), reply = std::move(reply), done = std::move(done)] {
            work(snapshot);
            // Written on the client's own thread, so it keeps its place among the replies.
            const int ret = aePostFunction(
                el, [c, db, snapshot, reply, done] { finishAsyncCommand(c, db, snapshot, reply, done); },
                true /*fLock*/);
            if (ret != AE_OK) {
                serverLog(LL_WARNING, "Could not hand a %s reply back to its client", name);
                done();
            }
        },
        false /*fHiPri*/);
    return true;
}

namespace {
// What a SCAN handed to a worker keeps. The pattern is the client's own argument, held by
// reference: copying megabytes of it under the global lock would stall everyone.
struct scanAsyncState {
    scanAsyncState(qobj *pattern, const char *type)
        : pattern(pattern), type(type != nullptr ? sdsnew(type) : nullptr) {}
    scanAsyncState(const scanAsyncState &) = delete;
    scanAsyncState &operator=(const scanAsyncState &) = delete;
    ~scanAsyncState() {
        if (keys != nullptr) releaseObjectList(keys);
        sdsfree(type);
    }
    list *keys = listCreate();
    qobj_sharedptr pattern;
    sds type;
    unsigned long cursor = 0;
};
}  // namespace

// SCAN over a snapshot of the client's database: the walk and the MATCH filter run on a
// worker, off the global lock; the expiry filter and the reply on the client's thread.
// patobj is null without a pattern. False when the caller must scan at once.
static bool scanAsync(client *c, unsigned long cursor, long count, qobj *patobj, const char *type) {
    auto st = std::make_shared<scanAsyncState>(patobj, type);
    return runOnSnapshot(
        c, false /*fOptionalSnapshot*/, "SCAN",
        [st, cursor, count](const quarvDbPersistentDataSnapshot *snapshot) {
            st->cursor = snapshot->scan_threadsafe(cursor, count, st->type, st->keys);
            if (!st->pattern) return;
            const sds pat = szFromObj(st->pattern.get());
            const GlobPattern pattern(pat, sdslen(pat), false);
            st->pattern = qobj_sharedptr();
            listNode *node = listFirst(st->keys);
            while (node != nullptr) {
                listNode *next = listNextNode(node);
                qobj *kobj = static_cast<qobj *>(listNodeValue(node));
                if (filterKey(kobj, pattern)) {
                    decrRefCount(kobj);
                    listDelNode(st->keys, node);
                }
                node = next;
            }
        },
        [c, st] {
            const monotime start = getMonotonicUs();
            scanFilterAndReply(c, st->keys, nullptr, nullptr, nullptr, st->cursor);
            latencyAddSampleIfNeeded("scan-async-filter", static_cast<long long>((getMonotonicUs() - start) / 1000));
        },
        [st] {
            releaseObjectList(st->keys);
            st->keys = nullptr;
        });
}

// Patterns up to this size (read in about a millisecond) are compiled on the client's
// thread, under the global lock, to see whether they may be slow to match; longer ones go to
// a worker unread.
static const int kPatternReadInPlace = 1024 * 1024;

void scanGenericCommand(client *c, qobj *o, unsigned long cursor) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(o == nullptr || o->type == OBJ_SET || o->type == OBJ_HASH || o->type == OBJ_ZSET);

    long count = 10;
    qobj *patobj = nullptr;
    const char *pat = nullptr;
    int patlen = 0;
    bool use_pattern = false;
    const char *type = nullptr;
    for (int i = o == nullptr ? 2 : 3; i < c->argc; i += 2) {
        const char *opt = szFromObj(c->argv[i]);
        const bool fHasValue = i + 1 < c->argc;
        if (!strcasecmp(opt, "count") && fHasValue) {
            long long ll;
            if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &ll, nullptr) != C_OK) return;
            if (ll < 1) {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            count = static_cast<long>(ll);
        } else if (!strcasecmp(opt, "match") && fHasValue) {
            patobj = c->argv[i + 1];
            pat = szFromObj(patobj);
            patlen = static_cast<int>(sdslen(szFromObj(c->argv[i + 1])));
            use_pattern = !(patlen == 1 && pat[0] == '*');
        } else if (!strcasecmp(opt, "type") && fHasValue && o == nullptr) {
            type = szFromObj(c->argv[i + 1]);
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    // No table comes near this many elements; the bound keeps count * 20 from overflowing.
    if (count > LONG_MAX / 32) count = LONG_MAX / 32;

    // A small step is cheap enough to take here, under the global lock, unless its pattern
    // is long or may cost more than linear time in each key.
    std::optional<GlobPattern> pattern;
    bool fOffLock = count >= 100 || (use_pattern && patlen > kPatternReadInPlace);
    if (use_pattern && !fOffLock) {
        pattern.emplace(pat, static_cast<size_t>(patlen), false);
        fOffLock = pattern->superlinear();
    }
    if (o == nullptr && fOffLock && scanAsync(c, cursor, count, use_pattern ? patobj : nullptr, type)) return;
    if (use_pattern && !pattern) pattern.emplace(pat, static_cast<size_t>(patlen), false);

    list *keys = listCreate();
    if (o == nullptr) {
        cursor = c->db->scan_threadsafe(cursor, count, nullptr, keys);
    } else {
        dict *ht = nullptr;
        if (o->type == OBJ_SET && o->encoding == OBJ_ENCODING_HT) {
            ht = static_cast<dict *>(ptrFromObj(o));
        } else if (o->type == OBJ_HASH && o->encoding == OBJ_ENCODING_HT) {
            ht = static_cast<dict *>(ptrFromObj(o));
            count *= 2;  // a field and its value per entry
        } else if (o->encoding == OBJ_ENCODING_INTSET || o->encoding == OBJ_ENCODING_ZIPLIST) {
            collectCompact(o, keys);
            cursor = 0;
        } else if (o->type == OBJ_ZSET && o->encoding == OBJ_ENCODING_SKIPLIST) {
            ht = static_cast<zset *>(ptrFromObj(o))->dict;
            count *= 2;  // a member and its score per entry
        } else {
            serverPanic("Not handled encoding in SCAN.");
        }
        if (ht != nullptr) {
            if (dictSize(ht) == 0) {
                cursor = 0;
            } else {
                scanCollector pd = {keys, o};
                long maxiterations = count * 10;
                do {
                    cursor = dictScan(ht, cursor, scanCallback, nullptr, &pd);
                } while (cursor != 0 && maxiterations-- > 0 && listLength(keys) < static_cast<unsigned long>(count));
            }
        }
    }

    scanFilterAndReply(c, keys, pattern ? &*pattern : nullptr, type, o, cursor);
    releaseObjectList(keys);
}

void scanCommand(client *c) {
    unsigned long cursor;
    if (parseScanCursorOrReply(c, c->argv[1], &cursor) == C_ERR) return;
    scanGenericCommand(c, nullptr, cursor);
}

// ---- KEYS ----

// Hands every key of db that matches the pattern and is not expired to emit; returns their
// number. The walk stops early when the client has been marked to be closed, since nobody
// would read the reply.
static long keysMatching(client *c, const quarvDbPersistentDataSnapshot *db, sds pattern,
                         const std::function<void(const char *, size_t)> &emit) {
    const GlobPattern glob(pattern, sdslen(pattern), false);
    const bool allkeys = glob.matchesAll();
    long numkeys = 0;
    db->iterate_threadsafe(
        [&](const char *key, qobj_roptr) -> bool {
            const size_t keylen = sdslen(key);
            if (allkeys || glob.matches(key, keylen)) {
                qobj *keyobj = createStringObject(key, keylen);
                if (!keyIsExpired(db, keyobj)) {
                    emit(key, keylen);
                    numkeys++;
                }
                decrRefCount(keyobj);
            }
            return !(c->flags.load(std::memory_order_relaxed) & CLIENT_CLOSE_ASAP);
        },
        true /*fKeyOnly*/, false /*fCacheOnly*/);
    return numkeys;
}

static void keysCommandCore(client *c, const quarvDbPersistentDataSnapshot *db, sds pattern) {
    replyDeferred replylen = addReplyDeferredLen(c);
    const long numkeys = keysMatching(c, db, pattern, [c](const char *key, size_t len) { addReplyBulkCBuffer(c, key, len); });
    setDeferredArrayLen(c, replylen, numkeys);
}

// The whole reply as protocol text, built off the global lock.
static sds keysReplyProto(client *c, const quarvDbPersistentDataSnapshot *db, sds pattern) {
    sds body = sdsempty();
    const long numkeys = keysMatching(c, db, pattern, [&body](const char *key, size_t len) {
        body = sdscatfmt(body, "$%U\r\n", static_cast<unsigned long long>(len));
        body = sdscatlen(body, key, len);
        body = sdscatlen(body, "\r\n", 2);
    });
    sds proto = sdscatfmt(sdsempty(), "*%I\r\n", static_cast<long long>(numkeys));
    proto = sdscatsds(proto, body);
    sdsfree(body);
    return proto;
}

// KEYS on a snapshot, walked by a worker; false when the caller must walk the live database.
// The pattern argument is held by reference, not copied under the global lock.
static bool keysAsync(client *c, qobj *patobj) {
    struct keysState {
        qobj_sharedptr pattern;
        sds proto = nullptr;
    };
    auto st = std::make_shared<keysState>(keysState{qobj_sharedptr(patobj)});
    return runOnSnapshot(
        c, true /*fOptionalSnapshot*/, "KEYS",
        [c, st](const quarvDbPersistentDataSnapshot *snapshot) {
            st->proto = keysReplyProto(c, snapshot, szFromObj(st->pattern.get()));
            st->pattern = qobj_sharedptr();
        },
        [c, st] { addReplyProto(c, st->proto, sdslen(st->proto)); },
        [st] {
            sdsfree(st->proto);
            st->proto = nullptr;
        });
}

void keysCommand(client *c) {
    if (keysAsync(c, c->argv[1])) return;
    keysCommandCore(c, c->db, szFromObj(c->argv[1]));
}
