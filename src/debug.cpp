// DEBUG, the dataset digest, the assertion / panic / crash reports and the software watchdog.

#include "debug.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "aof.h"
#include "clientcommands.h"
#include "configfile.h"
#include "cronjob.h"
#include "db.h"
#include "dict.h"
#include "evict.h"
#include "expire.h"
#include "info.h"
#include "memtest.h"
#include "module.h"
#include "networking.h"
#include "object.h"
#include "process.h"
#include "procenv.h"
#include "propagate.h"
#include "qdb.h"
#include "quicklist.h"
#include "release.h"
#include "replication.h"
#include "replies.h"
#include "serverlog.h"
#include "sha1.h"
#include "t_hash.h"
#include "t_list.h"
#include "t_set.h"
#include "t_zset.h"
#include "util.h"
#include "ziplist.h"
#include "zmalloc.h"

// ---- Digest ----

void xorStringObjectDigest(unsigned char digest[20], const qobj *o) {
    // getDecodedObject hands back a string object with a reference for the caller, whatever the
    // encoding of o, so the text can be read as an sds. The matching decrRefCount below gives that
    // reference back; without it each digest would leak one. The const_cast is there because the
    // call takes a non-const object.
    qobj *d = getDecodedObject(const_cast<qobj *>(o));
    xorDigest(digest, szFromObj(d), sdslen(szFromObj(d)));
    decrRefCount(d);
}

// The ordered counterpart of the function above. Mixing makes the result depend on what the digest
// already holds, so callers use it where position matters, such as a field followed by its value,
// and use the xor form where elements have no order.
void mixStringObjectDigest(unsigned char digest[20], const qobj *o) {
    qobj *d = getDecodedObject(const_cast<qobj *>(o));
    mixDigest(digest, szFromObj(d), sdslen(szFromObj(d)));
    decrRefCount(d);
}

namespace {

// An element that a compact encoding may hold as an integer counts as its decimal text, so
// that every encoding of the same contents gives the same digest.
void mixBytesOrInteger(unsigned char digest[20], const unsigned char *vstr, size_t vlen, long long vll) {
    // A null vstr means the element was stored as an integer: vlen is then ignored and vll carries
    // the value. The integer 123 is mixed as the three bytes "123", just as the string "123" would
    // be in another encoding.
    if (vstr != nullptr) {
        mixDigest(digest, vstr, vlen);
        return;
    }
    char buf[LONG_STR_SIZE];
    const int len = ll2string(buf, sizeof(buf), vll);
    mixDigest(digest, buf, static_cast<size_t>(len));
}

void mixSdsDigest(unsigned char digest[20], sds s) { mixDigest(digest, s, sdslen(s)); }

// Elements head to tail: their order is part of a list.
void listDigest(unsigned char digest[20], qobj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(o));
        for (unsigned char *p = ziplistIndex(zl, 0); p != nullptr; p = ziplistNext(zl, p)) {
            // The three outputs are declared inside the loop so that each element starts from a
            // null vstr. A pointer left over from the element before could otherwise make an
            // integer look like a string.
            unsigned char *vstr = nullptr;
            unsigned int vlen = 0;
            long long vll = 0;
            ziplistGet(p, &vstr, &vlen, &vll);
            mixBytesOrInteger(digest, vstr, vlen, vll);
        }
        return;
    }
    // Starts at index 0 and walks toward the tail, the same direction as the ziplist branch above.
    // Since elements are mixed in order, walking the other way would give the same list another
    // digest once its encoding changed.
    listTypeIterator *li = listTypeInitIterator(o, 0, LIST_TAIL);
    listTypeEntry entry;
    while (listTypeNext(li, &entry)) mixBytesOrInteger(digest, entry.entry.value, entry.entry.sz, entry.entry.longval);
    listTypeReleaseIterator(li);
}

// Members are xored in: a set has no order.
void setDigest(unsigned char digest[20], qobj *o) {
    setTypeIterator *si = setTypeInitIterator(o);
    // setTypeNextObject returns a new sds that the caller owns, so the loop's step expression
    // frees each member after it has been xored in. The null that ends the loop is never passed to
    // sdsfree.
    for (sds ele; (ele = setTypeNextObject(si)) != nullptr; sdsfree(ele)) xorDigest(digest, ele, sdslen(ele));
    setTypeReleaseIterator(si);
}

// One member with its score, xored in as a whole.
void zsetMemberDigest(unsigned char digest[20], const unsigned char *vstr, size_t vlen, long long vll, double score) {
    // Member and score are first combined in a zeroed digest of their own. Xoring the two
    // separately into the outer digest would lose which score belongs to which member: {a:1, b:2}
    // and {a:2, b:1} would come out equal.
    unsigned char eledigest[20] = {};
    mixBytesOrInteger(eledigest, vstr, vlen, vll);
    char buf[128];
    // Seventeen significant digits are enough to tell any two doubles apart, so scores that differ
    // in the last bit still give different text. The score 0.1, for example, is mixed as
    // "0.10000000000000001".
    const int len = snprintf(buf, sizeof(buf), "%.17g", score);
    mixDigest(eledigest, buf, static_cast<size_t>(len));
    xorDigest(digest, eledigest, 20);
}

void zsetDigest(unsigned char digest[20], qobj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(o));
        unsigned char *eptr = ziplistIndex(zl, 0);
        // The ziplist alternates member and score, so sptr is the entry right after eptr. An empty
        // ziplist has no first entry, and ziplistNext must not be asked to step on from a null
        // pointer.
        unsigned char *sptr = eptr != nullptr ? ziplistNext(zl, eptr) : nullptr;
        while (eptr != nullptr) {
            unsigned char *vstr = nullptr;
            unsigned int vlen = 0;
            long long vll = 0;
            ziplistGet(eptr, &vstr, &vlen, &vll);
            zsetMemberDigest(digest, vstr, vlen, vll, zzlGetScore(sptr));
            // Moves both pointers on by one pair, which keeps the score lined up with its member.
            // The loop ends when there is no further member.
            zzlNext(zl, &eptr, &sptr);
        }
    } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        const zskiplist *zsl = static_cast<zset *>(ptrFromObj(o))->zsl;
        // Level 0 of the skiplist links all the nodes, while higher levels skip some. The header
        // node holds no member, so the walk starts at its forward pointer. The 0 passed as vll is
        // not looked at, because node->ele is not null.
        for (const zskiplistNode *node = zsl->header->level[0].forward; node != nullptr; node = node->level[0].forward)
            zsetMemberDigest(digest, reinterpret_cast<const unsigned char *>(node->ele), sdslen(node->ele), 0,
                             node->score);
    } else {
        serverPanic("Unknown sorted set encoding");
    }
}

// Each field with its value, xored in as a whole.
void hashDigest(unsigned char digest[20], qobj *o) {
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != C_ERR) {
        unsigned char eledigest[20] = {};
        // Field first, then value, mixed into one digest: the order tells {a: b} from {b: a}.
        // Swapping the two would change the digest of every hash, so instances being compared must
        // agree on it.
        for (int what : {OBJ_HASH_KEY, OBJ_HASH_VALUE}) {
            unsigned char *vstr = nullptr;
            unsigned int vlen = 0;
            long long vll = 0;
            hashTypeCurrentObject(hi, what, &vstr, &vlen, &vll);
            mixBytesOrInteger(eledigest, vstr, vlen, vll);
        }
        xorDigest(digest, eledigest, 20);
    }
    hashTypeReleaseIterator(hi);
}

// Entries in ID order, each as its ID and then its fields and values in order; how the
// entries are split into nodes and consumer groups do not count.
void streamDigest(unsigned char digest[20], qobj *o) {
    streamIterator si;
    // Null bounds and a zero last argument ask for the whole stream from the lowest ID up. The
    // iterator hides how entries are packed into nodes, which is why the packing has no effect on
    // the digest.
    streamIteratorStart(&si, static_cast<stream *>(ptrFromObj(o)), nullptr, nullptr, 0);
    streamID id;
    int64_t numfields;
    while (streamIteratorGetID(&si, &id, &numfields)) {
        char buf[64];
        // The ID is mixed as text with a dot between its halves, so 5-3 becomes "5.3". The
        // separator matters: without it 1-23 and 12-3 would both read "123".
        const int len = snprintf(buf, sizeof(buf), "%llu.%llu", static_cast<unsigned long long>(id.ms),
                                 static_cast<unsigned long long>(id.seq));
        mixDigest(digest, buf, static_cast<size_t>(len));
        // Reads as many field and value pairs as the entry reported before the next ID is asked
        // for. The countdown destroys numfields, which does no harm because streamIteratorGetID
        // sets it again for the next entry.
        while (numfields--) {
            unsigned char *field, *value;
            int64_t fieldlen, valuelen;
            streamIteratorGetField(&si, &field, &value, &fieldlen, &valuelen);
            mixDigest(digest, field, static_cast<size_t>(fieldlen));
            mixDigest(digest, value, static_cast<size_t>(valuelen));
        }
    }
    streamIteratorStop(&si);
}

// The interval and the script text: what a job does, not when it next runs, which moves
// with each run.
void cronDigest(unsigned char digest[20], const qobj *o) {
    const cronjob *job = cronjobFromObj(o);
    char buf[32];
    const int len = ull2string(buf, sizeof(buf), job->interval);
    mixDigest(digest, buf, static_cast<size_t>(len));
    mixSdsDigest(digest, job->script.get());
}

// Declared ahead because the two functions below call each other: a level digests each of its
// values through this one, and a value that is itself a level goes back to nestedHashDigest.
void nestedValueDigest(unsigned char digest[20], qobj *o);

// A level as a hash: each field with its value's digest (type and contents, levels below
// included), xored in as a whole. The depth is bounded by the nested-hash path limit.
void nestedHashDigest(unsigned char digest[20], qobj *o) {
    // A dict's iteration order depends on its size and on how it was filled, so two equal levels
    // may be walked in different orders. Each field is therefore finished in its own digest before
    // it is xored in.
    dictIterator *di = dictGetIterator(static_cast<dict *>(ptrFromObj(o)));
    for (dictEntry *de; (de = dictNext(di)) != nullptr;) {
        unsigned char eledigest[20] = {};
        mixSdsDigest(eledigest, static_cast<sds>(dictGetKey(de)));
        nestedValueDigest(eledigest, static_cast<qobj *>(dictGetVal(de)));
        xorDigest(digest, eledigest, 20);
    }
    dictReleaseIterator(di);
}

// A value held in a nested hash: a string or list leaf, or a level. Its type counts, so that
// a one-element list and a string of the same text differ.
void nestedValueDigest(unsigned char digest[20], qobj *o) {
    // The type is widened to 32 bits and put in network byte order, so that machines of different
    // endianness mix the same four bytes.
    const uint32_t aux = htonl(o->type);
    mixDigest(digest, &aux, sizeof(aux));
    switch (o->type) {
    case OBJ_STRING: mixStringObjectDigest(digest, o); break;
    case OBJ_LIST: listDigest(digest, o); break;
    case OBJ_NESTEDHASH: nestedHashDigest(digest, o); break;
    default: serverPanic("Unknown nested hash value type");
    }
}

}  // namespace

// Adds to the digest it is given and does not clear it. computeDatasetDigest passes one that
// already holds the key name, while debugDigestValue passes a zeroed one, so the two give
// different results for the same value. A false return means the type is not covered; the digest
// has by then been changed by the type and must be discarded.
bool xorObjectDigest(quarvDb *db, qobj *keyobj, unsigned char digest[20], qobj *o) {
    serverAssert(GlobalLocksAcquired());
    const uint32_t aux = htonl(o->type);
    mixDigest(digest, &aux, sizeof(aux));

    bool fExpires = false;
    {
        // The entry is looked at only while g_expireLock is held, and just the yes or no leaves
        // this block, so no pointer into the expire set outlives the lock. An entry alone is not
        // enough: fExpires needs a primary expire. The time written to when is dropped on purpose,
        // as explained further down.
        std::unique_lock<fastlock> ul(g_expireLock);
        const expireEntry *e = getExpire(db, keyobj);
        long long when;
        fExpires = e != nullptr && e->FGetPrimaryExpire(&when);
    }

    switch (o->type) {
    case OBJ_STRING: mixStringObjectDigest(digest, o); break;
    case OBJ_LIST: listDigest(digest, o); break;
    case OBJ_SET: setDigest(digest, o); break;
    case OBJ_ZSET: zsetDigest(digest, o); break;
    case OBJ_HASH: hashDigest(digest, o); break;
    case OBJ_STREAM: streamDigest(digest, o); break;
    case OBJ_NESTEDHASH: nestedHashDigest(digest, o); break;
    case OBJ_CRON: cronDigest(digest, o); break;
    case OBJ_MODULE: moduleValueDigest(digest, static_cast<const moduleValue *>(ptrFromObj(o))); break;
    default: return false;
    }

    // Whether the key expires counts; when it expires does not, so that a master and its
    // replica, whose times may differ by the transfer, still compare equal.
    if (fExpires) xorDigest(digest, "!!expire!!", 10);
    return true;
}

// Starts from twenty zero bytes and returns them unchanged when all databases are empty. Empty
// databases add nothing, so two servers configured with a different number of databases still
// compare equal if the same ones hold the same data. On a false return the buffer holds a partial
// result that must not be used.
bool computeDatasetDigest(unsigned char final[20]) {
    serverAssert(GlobalLocksAcquired());
    memset(final, 0, 20);
    for (int j = 0; j < cserver.dbnum; j++) {
        quarvDb *db = g_pserver->db[j];
        if (db->size() == 0) continue;
        // The database number goes in before its keys, so the same key in database 0 and in
        // database 1 gives different digests. Databases are visited in ascending order, which the
        // mixing depends on.
        const uint32_t aux = htonl(static_cast<uint32_t>(j));
        mixDigest(final, &aux, sizeof(aux));
        // Carries a failure out of the lambda, whose own return value goes to the iterator. It has
        // to be declared afresh for each database and tested after the walk.
        bool ok = true;
        db->iterate_threadsafe([&](const char *key, qobj_roptr o) -> bool {
            unsigned char digest[20] = {};
            mixDigest(digest, key, sdslen(key));
            // The callback receives the key as a bare sds, but the expire lookup in
            // xorObjectDigest wants an object, so a temporary one is made for each key and
            // released right after the call.
            qobj *keyobj = createStringObject(key, sdslen(key));
            ok = xorObjectDigest(db, keyobj, digest, unsafe_qobjcast(o));
            decrRefCount(keyobj);
            // Order-independent: each key's digest is xored in as plain bytes.
            for (int i = 0; i < 20; i++) final[i] ^= digest[i];
            return ok;
        });
        if (!ok) return false;
    }
    return true;
}

// ---- DEBUG ----

namespace {

void addReplyDigest(client *c, const unsigned char digest[20]) {
    // Forty hex digits and a NUL. Each snprintf writes two digits and its own NUL, which the next
    // round overwrites: byte 1 with the value 0x0a puts "0a" at offsets 2 and 3. The last NUL
    // lands at offset 40.
    char hex[41];
    for (int j = 0; j < 20; j++) snprintf(hex + j * 2, 3, "%02x", digest[j]);
    addReplyStatusLength(c, hex, 40);
}

void debugAssert(client *c) { serverAssertWithInfo(c, c->argv[0], 1 == 2); }

void debugChangeReplId(client *c) {
    serverLog(LL_WARNING, "Changing replication IDs after receiving DEBUG change-repl-id");
    changeReplicationId();
    clearReplicationId2();
    addReply(c, shared.ok);
}

void debugConfigRewriteForceAll(client *c) {
    // The null test has to come first: a server started without a configuration file has no path
    // to give to rewriteConfig. Both cases end in the same error reply.
    if (cserver.configfile == nullptr || rewriteConfig(cserver.configfile, 1) == -1)
        addReplyError(c, "CONFIG-REWRITE-FORCE-ALL failed");
    else
        addReply(c, shared.ok);
}

void debugRestart(client *c) {
    // Serves both RESTART and CRASH-AND-RECOVER; the name the client typed decides which flags are
    // used. Only the plain restart asks for a graceful stop and a configuration rewrite.
    const bool fCrash = !strcasecmp(szFromObj(c->argv[1]), "crash-and-recover");
    long long delay = 0;
    if (c->argc >= 3 && getLongLongFromObjectOrReply(c, c->argv[2], &delay, nullptr) != C_OK) return;
    // The delay is optional and starts at 0. Text that is not a number has already been answered
    // with an error above, while a negative number is accepted and treated as no delay.
    if (delay < 0) delay = 0;
    const int flags = fCrash ? RESTART_SERVER_NONE : (RESTART_SERVER_GRACEFULLY | RESTART_SERVER_CONFIG_REWRITE);
    // A restart that works does not come back to this function, so the reply after it is an error
    // without any test of a result.
    restartServer(flags, delay);
    addReplyError(c, "failed to restart the server. Check server logs.");
}

void debugDigest(client *c) {
    // Left uninitialised because computeDatasetDigest clears it. debugDigestValue must zero its
    // own buffer, since xorObjectDigest adds to what is there.
    unsigned char digest[20];
    if (!computeDatasetDigest(digest)) {
        addReplyError(c, "DEBUG DIGEST does not cover every type of value held here yet");
        return;
    }
    addReplyDigest(c, digest);
}

void debugDigestValue(client *c) {
    // The array length is sent before any key is looked up, so each key must then produce exactly
    // one element. That is why an uncovered type adds an error as its element and carries on,
    // instead of returning. A missing key yields forty zeros, the untouched digest.
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        unsigned char digest[20] = {};
        qobj *o = lookupKeyReadWithFlags(c->db, c->argv[j], LOOKUP_NOTOUCH | LOOKUP_NONOTIFY);
        if (o != nullptr && !xorObjectDigest(c->db, c->argv[j], digest, o)) {
            addReplyErrorFormat(c, "DEBUG DIGEST-VALUE does not cover values of type '%s' yet", getObjectTypeName(o));
            continue;
        }
        addReplyDigest(c, digest);
    }
}

void debugError(client *c) {
    sds err = sdsnew("-");
    err = sdscatsds(err, szFromObj(c->argv[2]));
    // An error reply is one line ended by CR LF. A line break inside the client's text would end
    // it early, and the rest would be read as the start of another reply, so both characters
    // become spaces.
    for (size_t j = 0; j < sdslen(err); j++) {
        if (err[j] == '\r' || err[j] == '\n') err[j] = ' ';
    }
    addReplyErrorSds(c, err);
}

void debugLog(client *c) {
    serverLog(LL_WARNING, "DEBUG LOG: %s", szFromObj(c->argv[2]));
    addReply(c, shared.ok);
}

void debugHtstats(client *c) {
    long long dbid;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &dbid, nullptr) != C_OK) return;
    if (dbid < 0 || dbid >= cserver.dbnum) {
        addReplyError(c, "Out of range database");
        return;
    }
    char buf[4096];
    sds stats = sdsnew("[Dictionary HT]\n");
    dict *keys = dbKeyTable(static_cast<int>(dbid));
    // There may be no table to describe, in which case the reply keeps the heading with no figures
    // below it. buf is used again for the expire set further down, which works because sdscat has
    // already copied its text.
    if (keys != nullptr) {
        dictGetStats(buf, sizeof(buf), keys);
        stats = sdscat(stats, buf);
    }
    stats = sdscat(stats, "[Expires set]\n");
    const quarvDb *db = g_pserver->db[dbid];
    if (db->expireSize() == 0) {
        stats = sdscat(stats, "No stats available for empty dictionaries\n");
    } else {
        db->setexpire()->getstats(buf, sizeof(buf));
        stats = sdscat(stats, buf);
    }
    addReplyVerbatim(c, stats, sdslen(stats), "txt");
    sdsfree(stats);
}

void debugHtstatsKey(client *c) {
    qobj *o = lookupKeyReadWithFlags(c->db, c->argv[2], LOOKUP_NOTOUCH | LOOKUP_NONOTIFY);
    if (o == nullptr) {
        addReply(c, shared.nokeyerr);
        return;
    }
    // Chosen by encoding and not by type, so any value whose data is a plain dict is accepted. The
    // same type in a compact encoding gets the error reply.
    switch (o->encoding) {
    case OBJ_ENCODING_HT: {
        char buf[4096];
        dictGetStats(buf, sizeof(buf), static_cast<dict *>(ptrFromObj(o)));
        addReplyVerbatim(c, buf, strlen(buf), "txt");
        return;
    }
    // The member table of a skiplist-encoded sorted set joins here with the sorted sets.
    default: addReplyError(c, "The value stored at the specified key is not represented using an hash table");
    }
}

void debugKnob(client *c) {
    // Three subcommands share this function, and the last branch takes whatever the first two did
    // not match. A new table row pointing here needs its own test, or it would silently change the
    // Lua setting.
    const char *sub = szFromObj(c->argv[1]);
    const int val = atoi(szFromObj(c->argv[2]));  // no validation: not a number gives 0
    if (!strcasecmp(sub, "set-active-expire"))
        cserver.active_expire_enabled = val;
    else if (!strcasecmp(sub, "set-skip-checksum-validation"))
        cserver.skip_checksum_validation = val;
    else
        g_pserver->lua_always_replicate_commands = val;
    addReply(c, shared.ok);
}

void debugLeak(client *c) {
    sds leaked = sdsdup(szFromObj(c->argv[2]));
    (void)leaked;  // kept on purpose: the memory-leak checkers' own test
    addReply(c, shared.ok);
}

// Skips the command name and the subcommand, so the callee sees the option name as argv[0] and an
// optional new value as argv[1]. The table's minimum of one argument guarantees that argv[0]
// exists.
void debugMallctl(client *c) { mallctl_int(c, c->argv + 2, c->argc - 2); }
void debugMallctlStr(client *c) { mallctl_string(c, c->argv + 2, c->argc - 2); }

void debugOom(client *c) {
    void *ptr = zmalloc(ULONG_MAX);  // the out-of-memory handler ends the process
    zfree(ptr);
    addReply(c, shared.ok);
}

void debugPanic(client *) { serverPanic("DEBUG PANIC called at Unix time %lld", (long long)time(nullptr)); }

void debugPopulate(client *c) {
    // A size of 0 stands for "not given", and the value is then just its text. The size is the
    // third argument after the subcommand, so it can only be set together with a prefix.
    long count, size = 0;
    if (getPositiveLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != C_OK) return;
    if (c->argc == 5 && getPositiveLongFromObjectOrReply(c, c->argv[4], &size, nullptr) != C_OK) return;
    const char *prefix = c->argc >= 4 ? szFromObj(c->argv[3]) : "key";

    // Makes room for all the keys at once, so the table does not have to grow step by step while
    // they are added. dbKeyTable can return null, in which case only the storage cache is sized.
    dict *keys = dbKeyTable(dbnumFromDb(c->db));
    if (keys != nullptr) dictExpand(keys, count);
    c->db->expandStorageCache(static_cast<uint64_t>(count));

    for (long j = 0; j < count; j++) {
        char buf[128];
        snprintf(buf, sizeof(buf), "%s:%lu", prefix, (unsigned long)j);
        qobj *key = createStringObject(buf, strlen(buf));
        // A key that already exists keeps its value. Running the same command twice therefore adds
        // nothing the second time, and a larger count only fills in the missing names.
        if (lookupKeyWrite(c->db, key) != nullptr) {
            decrRefCount(key);
            continue;
        }
        snprintf(buf, sizeof(buf), "value:%lu", (unsigned long)j);
        qobj *val;
        if (size == 0) {
            val = createStringObject(buf, strlen(buf));
        } else {
            const size_t valsize = static_cast<size_t>(size);
            val = createStringObject(nullptr, valsize);  // zero-filled
            // Copies no more than the value can hold. For key 7 the text is "value:7", seven
            // bytes: a size of 3 stores "val", and a size of 10 stores the text followed by three
            // zero bytes.
            memcpy(szFromObj(val), buf, strlen(buf) < valsize ? strlen(buf) : valsize);
        }
        // Only key is released afterwards; the reference to val goes to the database with this
        // call, so val must not be used or released here.
        dbAdd(c->db, key, val);
        signalModifiedKey(c, c->db, key);
        decrRefCount(key);
    }
    addReply(c, shared.ok);
}

void debugProtocol(client *c) {
    const char *name = szFromObj(c->argv[2]);
    if (!strcasecmp(name, "string")) {
        addReplyBulkCString(c, "Hello World");
    } else if (!strcasecmp(name, "integer")) {
        addReplyLongLong(c, 12345);
    } else if (!strcasecmp(name, "double")) {
        addReplyDouble(c, 3.14159265359);
    } else if (!strcasecmp(name, "bignum")) {
        static const char kBignum[] = "1234567999999999999999999999999999999";
        addReplyBigNum(c, kBignum, sizeof(kBignum) - 1);
    } else if (!strcasecmp(name, "null")) {
        addReplyNull(c);
    } else if (!strcasecmp(name, "array")) {
        addReplyArrayLen(c, 3);
        for (int j = 0; j < 3; j++) addReplyLongLong(c, j);
    } else if (!strcasecmp(name, "set")) {
        addReplySetLen(c, 3);
        for (int j = 0; j < 3; j++) addReplyLongLong(c, j);
    } else if (!strcasecmp(name, "map")) {
        // A map's length counts pairs, not items: 3 here means six items follow, each integer with
        // a boolean. Only the pair for 1 holds true.
        addReplyMapLen(c, 3);
        for (int j = 0; j < 3; j++) {
            addReplyLongLong(c, j);
            addReplyBool(c, j == 1);
        }
    } else if (!strcasecmp(name, "attrib")) {
        // An attribute is extra data placed in front of a reply and does not count as the reply.
        // It exists from QSP3 on, so older clients get just the string below. The one pair maps
        // "key-popularity" to the two-element array "key:123", 90.
        if (c->qsp >= 3) {
            addReplyAttributeLen(c, 1);
            addReplyBulkCString(c, "key-popularity");
            addReplyArrayLen(c, 2);
            addReplyBulkCString(c, "key:123");
            addReplyLongLong(c, 90);
        }
        addReplyBulkCString(c, "Some real reply following the attribute");
    } else if (!strcasecmp(name, "push")) {
        // A push message has no QSP2 form: a QSP2 client would read it as this command's reply.
        if (c->qsp < 3) {
            addReplyError(c, "DEBUG PROTOCOL push needs the QSP3 protocol");
            return;
        }
        // The two elements form the push message, which is not an answer to the command. The bulk
        // string after them is the answer; leaving it out would keep the client waiting.
        addReplyPushLen(c, 2);
        addReplyBulkCString(c, "server-cpu-usage");
        addReplyLongLong(c, 42);
        addReplyBulkCString(c, "Some real reply following the push reply");
    } else if (!strcasecmp(name, "true")) {
        addReplyBool(c, 1);
    } else if (!strcasecmp(name, "false")) {
        addReplyBool(c, 0);
    } else if (!strcasecmp(name, "verbatim")) {
        static const char kText[] = "This is a verbatim\nstring";
        addReplyVerbatim(c, kText, sizeof(kText) - 1, "txt");
    } else {
        addReplyError(c,
                      "Wrong protocol type name. Please use one of the following: "
                      "string|integer|double|bignum|null|array|set|map|attrib|push|verbatim|true|false");
    }
}

void debugSdslen(client *c) {
    // Goes to the database entry directly because the reply describes the key as it is stored. The
    // client's argument has the same text but its own allocation, with a different size and spare
    // room.
    dict_iter itr = c->db->find(c->argv[2]);
    qobj *val = itr ? static_cast<qobj *>(itr.val()) : nullptr;
    if (val == nullptr) {
        addReply(c, shared.nokeyerr);
        return;
    }
    // An integer-encoded string has no sds behind it, so there are no lengths or allocation to
    // report and szFromObj must not be used on it.
    if (val->type != OBJ_STRING || !sdsEncodedObject(val)) {
        addReplyError(c, "Not an sds encoded string.");
        return;
    }
    const sds key = static_cast<sds>(itr.key());
    const sds s = szFromObj(val);
    // An embedded string's allocation is the value object's own.
    const size_t valAlloc = val->encoding == OBJ_ENCODING_EMBSTR ? sdsAllocSize(s) : zmalloc_size(sdsAllocPtr(s));
    addReplyStatusFormat(c,
                         "key_sds_len:%lld, key_sds_avail:%lld, key_zmalloc: %lld, val_sds_len:%lld, "
                         "val_sds_avail:%lld, val_zmalloc: %lld",
                         (long long)sdslen(key), (long long)sdsavail(key), (long long)sdsAllocSize(key),
                         (long long)sdslen(s), (long long)sdsavail(s), (long long)valAlloc);
}

}  // namespace

// Outside the anonymous namespace: an exported name lets the crash report's stack trace and
// code dump show the function that faulted.
void debugSegfault(client *);
void debugSegfault(client *) {
    // Through a volatile pointer, so the compiler can neither drop nor trap the store.
    volatile char *volatile p = reinterpret_cast<char *>(-1);
    *p = 'x';
}

namespace {

void debugSleep(client *c) {
    // Text that is not a number gives 0, and so no sleep. A value of 1.5 becomes 1500000
    // microseconds, split into 1 second and 500000000 nanoseconds. For a negative value neither
    // part is positive, so the loop below is not entered.
    const double dtime = strtod(szFromObj(c->argv[2]), nullptr);
    const long long utime = static_cast<long long>(dtime * 1000000);
    struct timespec tv = {static_cast<time_t>(utime / 1000000), static_cast<long>((utime % 1000000) * 1000)};
    // A signal (the watchdog's, say) cuts nanosleep short: sleep what is left.
    while (tv.tv_sec > 0 || tv.tv_nsec > 0) {
        // The same struct is both request and remainder, so after an interruption it already holds
        // the time still to sleep. Any error other than EINTR ends the loop, because repeating the
        // call would fail again without end.
        if (nanosleep(&tv, &tv) == 0 || errno != EINTR) break;
    }
    addReply(c, shared.ok);
}

void debugStringmatchTest(client *c) {
    stringmatchlen_fuzz_test();
    addReplyStatus(c, "Apparently Tamzo did not crash: test passed");
}

void debugStructsize(client *c) {
    sds sizes = sdsempty();
    sizes = sdscatprintf(sizes, "bits:%d ", (int)(sizeof(void *) * 8));
    sizes = sdscatprintf(sizes, "qobj:%d ", (int)sizeof(qobj));
    sizes = sdscatprintf(sizes, "dictentry:%d ", (int)sizeof(dictEntry));
    sizes = sdscatprintf(sizes, "sdshdr5:%d ", (int)sizeof(struct sdshdr5));
    sizes = sdscatprintf(sizes, "sdshdr8:%d ", (int)sizeof(struct sdshdr8));
    sizes = sdscatprintf(sizes, "sdshdr16:%d ", (int)sizeof(struct sdshdr16));
    sizes = sdscatprintf(sizes, "sdshdr32:%d ", (int)sizeof(struct sdshdr32));
    sizes = sdscatprintf(sizes, "sdshdr64:%d ", (int)sizeof(struct sdshdr64));
    addReplyBulkSds(c, sizes);
}

void debugTruncateReplBacklog(client *c) {
    {
        // The replicas' writers read the indexes and the anchor under this lock.
        std::lock_guard<fastlock> lock(g_pserver->repl_backlog_lock);
        // Leaves an empty history that begins at the next byte to be written. With
        // master_repl_offset at 1000, repl_backlog_off becomes 1001 and histlen 0: no earlier byte
        // is held any more. The four fields describe one state, so they change together under the
        // lock.
        g_pserver->repl_backlog_idx = 0;
        g_pserver->repl_backlog_histlen = 0;
        g_pserver->repl_backlog_start = g_pserver->master_repl_offset;
        g_pserver->repl_backlog_off = g_pserver->master_repl_offset + 1;
    }
    // An open batch is re-anchored, not discarded: its opener still closes it.
    if (replicationBatchIsOpen()) {
        // The same values repl_backlog_idx and repl_backlog_start were just given, so that the
        // open batch starts exactly where the emptied backlog does.
        g_pserver->repl_batch_idxStart = 0;
        g_pserver->repl_batch_offStart = g_pserver->master_repl_offset;
    }
    addReply(c, shared.ok);
}

void debugZiplist(client *c) {
    qobj *o = lookupKeyReadWithFlags(c->db, c->argv[2], LOOKUP_NOTOUCH | LOOKUP_NONOTIFY);
    if (o == nullptr) {
        addReply(c, shared.nokeyerr);
        return;
    }
    if (o->encoding != OBJ_ENCODING_ZIPLIST) {
        addReplyError(c, "Not a ziplist encoded object.");
        return;
    }
    // The dump goes to the server process's standard output, not to the client, which only learns
    // that it was printed.
    ziplistRepr(static_cast<unsigned char *>(ptrFromObj(o)));
    addReplyStatus(c, "Ziplist structure printed on stdout");
}

// OBJECT key: the value's header, the bytes it takes in a snapshot, and for a list its node
// statistics. The key is found without touching its access time, which the reply shows.
void debugObject(client *c) {
    qobj *o = lookupKeyReadWithFlags(c->db, c->argv[2], LOOKUP_NOTOUCH | LOOKUP_NONOTIFY);
    if (o == nullptr) {
        addReply(c, shared.nokeyerr);
        return;
    }
    char extra[138] = "";
    if (o->type == OBJ_LIST && o->encoding == OBJ_ENCODING_QUICKLIST) {
        const auto *ql = static_cast<const quicklist *>(ptrFromObj(o));
        unsigned long uncompressed = 0;
        for (const quicklistNode *node = ql->head; node != nullptr; node = node->next) uncompressed += node->sz;
        // Average number of entries per node: 10 entries in 4 nodes print as 2.50. The test avoids
        // dividing by zero for a list without nodes.
        const double avg = ql->len != 0 ? static_cast<double>(ql->count) / ql->len : 0;
        snprintf(extra, sizeof(extra),
                 " ql_nodes:%lu ql_avg_node:%.2f ql_ziplist_max:%d ql_compressed:%d ql_uncompressed_size:%lu", ql->len,
                 avg, ql->fill, ql->compress != 0, uncompressed);
    }
    // A nested hash has no snapshot form: a save leaves it out, so it takes no bytes there.
    const size_t saved = o->type == OBJ_NESTEDHASH ? 0 : qdbSavedObjectLen(o, c->argv[2]);
    // The idle time is divided by 1000 to turn milliseconds into whole seconds. extra is an empty
    // string for anything but a quicklist, so one format serves all values.
    addReplyStatusFormat(c, "Value at:%p refcount:%d encoding:%s serializedlength:%zu lru:%d lru_seconds_idle:%llu%s",
                         static_cast<void *>(o), static_cast<int>(o->getrefcount()), strEncoding(o->encoding), saved,
                         static_cast<int>(o->lru), estimateObjectIdleTime(o) / 1000, extra);
}

void debugAofFlushSleep(client *c) {
    g_pserver->aof_flush_sleep = atoi(szFromObj(c->argv[2]));  // no validation: not a number gives 0
    addReply(c, shared.ok);
}

void debugLoadAof(client *c) {
    // Writes out what is still buffered in memory before the databases are emptied. Commands that
    // had not reached the file would otherwise be missing from the reloaded data.
    if (g_pserver->aof_state != AOF_OFF) flushAppendOnlyFile(1);
    for (int j = 0; j < cserver.dbnum; j++) g_pserver->db[j]->clear(false, nullptr);
    // The load answers other clients meanwhile; this one must outlive it.
    protectClient(c);
    // -1 means an empty file, which holds an empty dataset: every other failure ends the process.
    loadAppendOnlyFile(g_pserver->aof_filename);
    unprotectClient(c);
    // The data in memory now matches the file it came from, so nothing counts as changed since the
    // last save.
    g_pserver->dirty = 0;
    serverLog(LL_WARNING, "Append Only File loaded by DEBUG LOADAOF");
    addReply(c, shared.ok);
}

void debugGetTempFile(client *c) {
    char name[256];
    getTempFileName(name, sizeof(name), g_pserver->qdbThreadVars.tmpfileNum);
    addReplyBulkCString(c, name);
}

void debugReload(client *c) {
    // All options are parsed before anything is done, so an unknown one is refused with the data
    // untouched. The defaults give the full cycle of save, empty and load.
    bool fMerge = false, fFlush = true, fSave = true;
    for (int j = 2; j < c->argc; j++) {
        const char *opt = szFromObj(c->argv[j]);
        if (!strcasecmp(opt, "merge")) {
            fMerge = true;
        } else if (!strcasecmp(opt, "noflush")) {
            fFlush = false;
        } else if (!strcasecmp(opt, "nosave")) {
            fSave = false;
        } else {
            addReplyError(c, "DEBUG RELOAD only supports the MERGE, NOFLUSH and NOSAVE options.");
            return;
        }
    }
    if (fSave) {
        qdbSaveInfo rsi;
        // The save has to succeed before the databases are cleared. On failure the function
        // returns here, with the data still in memory.
        if (qdbSave(nullptr, qdbPopulateSaveInfo(&rsi)) != C_OK) {
            addReply(c, shared.err);
            return;
        }
    }
    if (fFlush) {
        for (int j = 0; j < cserver.dbnum; j++) g_pserver->db[j]->clear(false, nullptr);
    }
    // The load answers other clients meanwhile; this one must outlive it.
    protectClient(c);
    qdbSaveInfo rsi;
    rsi.fForceSetKey = 0;
    // Merging is requested only by MERGE. NOFLUSH by itself just skips the clearing above and
    // passes no flag, so the two options are independent.
    const int ret = qdbLoadFile(g_pserver->qdb_filename, &rsi, fMerge ? QDB_LOAD_MERGE : 0);
    unprotectClient(c);
    if (ret != C_OK) {
        addReplyError(c, "Error trying to load the QDB dump");
        return;
    }
    serverLog(LL_WARNING, "DB reloaded by DEBUG RELOAD");
    addReply(c, shared.ok);
}
// FORCE-MASTER yes|flagonly|<other>: this connection speaks as a master link, so that what
// only a master may send can be tried by hand.
void debugForceMaster(client *c) {
    const char *mode = szFromObj(c->argv[2]);
    if (!strcasecmp(mode, "yes") || !strcasecmp(mode, "flagonly")) {
        // The second argument is true for "yes" and false for "flagonly". Any other word,
        // including a mistyped one, takes the branch below and undoes an earlier call.
        replicationForceMaster(c, !strcasecmp(mode, "yes"));
    } else {
        replicationUnforceMaster(c);
    }
    addReply(c, shared.ok);
}

// A negative value cannot be mistaken for a real upper bound, because argument counts start at 0.
constexpr int kAnyArgs = -1;

// Subcommands, with the argument counts after the subcommand name they accept.
struct debugSubcommand {
    const char *name;
    int minargs;
    int maxargs;  // kAnyArgs: no upper bound
    // Called only after debugCommand has checked the counts, so a handler may read as many
    // arguments as its row's minimum without testing argc. Lowering a minimum means adding that
    // test to the handler.
    void (*proc)(client *c);
};
constexpr debugSubcommand kDebugSubcommands[] = {
    {"aof-flush-sleep", 1, 1, debugAofFlushSleep},
    {"assert", 0, kAnyArgs, debugAssert},
    {"change-repl-id", 0, 0, debugChangeReplId},
    {"config-rewrite-force-all", 0, 0, debugConfigRewriteForceAll},
    {"crash-and-recover", 0, kAnyArgs, debugRestart},
    {"digest", 0, 0, debugDigest},
    {"digest-value", 0, kAnyArgs, debugDigestValue},
    {"error", 1, 1, debugError},
    {"log", 1, 1, debugLog},
    {"htstats", 1, 1, debugHtstats},
    {"htstats-key", 1, 1, debugHtstatsKey},
    {"loadaof", 0, kAnyArgs, debugLoadAof},
    {"lua-always-replicate-commands", 1, 1, debugKnob},
    {"mallctl", 1, kAnyArgs, debugMallctl},
    {"mallctl-str", 1, kAnyArgs, debugMallctlStr},
    {"object", 1, 1, debugObject},
    {"oom", 0, kAnyArgs, debugOom},
    {"panic", 0, kAnyArgs, debugPanic},
    {"populate", 1, 3, debugPopulate},
    {"protocol", 1, 1, debugProtocol},
    {"reload", 0, kAnyArgs, debugReload},
    {"restart", 0, kAnyArgs, debugRestart},
    {"sdslen", 1, 1, debugSdslen},
    {"segfault", 0, kAnyArgs, debugSegfault},
    {"set-active-expire", 1, 1, debugKnob},
    {"set-skip-checksum-validation", 1, 1, debugKnob},
    {"sleep", 1, 1, debugSleep},
    {"stringmatch-test", 0, 0, debugStringmatchTest},
    {"structsize", 0, 0, debugStructsize},
    {"ziplist", 1, 1, debugZiplist},
    {"leak", 1, 1, debugLeak},
    {"force-master", 1, 1, debugForceMaster},
    {"get-temp-file", 0, 0, debugGetTempFile},
    {"truncate-repl-backlog", 0, 0, debugTruncateReplBacklog},
};

// The list is passed without a length, so the closing null pointer is what marks its end and has
// to stay last.
const char *const kDebugHelp[] = {
    "AOF-FLUSH-SLEEP <microsec>",
    "    Server will sleep before flushing the AOF, this is used for testing.",
    "ASSERT",
    "    Crash by assertion failed.",
    "CHANGE-REPL-ID    Change the replication IDs of the instance.",
    "    Dangerous: should be used only for testing the replication subsystem.",
    "CONFIG-REWRITE-FORCE-ALL",
    "    Like CONFIG REWRITE but writes all configuration options, including",
    "    keywords not listed in original configuration file or default values.",
    "CRASH-AND-RECOVER <milliseconds>",
    "    Hard crash and restart after a <milliseconds> delay.",
    "DIGEST",
    "    Output a hex signature representing the current DB content.",
    "DIGEST-VALUE <key> [<key> ...]",
    "    Output a hex signature of the values of all the specified keys.",
    "ERROR <string>",
    "    Return a Tamzo protocol error with <string> as message. Useful for clients",
    "    unit tests to simulate Tamzo errors.",
    "LOG <message>",
    "    Write <message> to the server log.",
    "HTSTATS <dbid>",
    "    Return hash table statistics of the specified Tamzo database.",
    "HTSTATS-KEY <key>",
    "    Like HTSTATS but for the hash table stored at <key>'s value.",
    "LOADAOF",
    "    Flush the AOF buffers on disk and reload the AOF in memory.",
    "LUA-ALWAYS-REPLICATE-COMMANDS <0|1>",
    "    Setting it to 1 makes Lua replication defaulting to replicating single",
    "    commands, without the script having to enable effects replication.",
    "MALLCTL <key> [<val>]",
    "    Get or set a malloc tuning integer.",
    "MALLCTL-STR <key> [<val>]",
    "    Get or set a malloc tuning string.",
    "OBJECT <key>",
    "    Show low level info about the <key> and associated value.",
    "OOM",
    "    Crash the server simulating an out-of-memory error.",
    "PANIC",
    "    Crash the server simulating a panic.",
    "POPULATE <count> [<prefix>] [<size>]",
    "    Create <count> string keys named key:<num>. If <prefix> is specified then",
    "    it is used instead of the 'key' prefix.",
    "DEBUG PROTOCOL <type>",
    "    Reply with a test value of the specified type. <type> can be: string,",
    "    integer, double, bignum, null, array, set, map, attrib, push, verbatim,",
    "    true, false.",
    "RELOAD [option ...]",
    "    Save the snapshot on disk and reload it back to memory. Valid <option> values:",
    "    * MERGE: conflicting keys will be loaded from the snapshot.",
    "    * NOFLUSH: the existing database will not be removed before load, but",
    "      conflicting keys will generate an exception and kill the server.",
    "    * NOSAVE: the database will be loaded from an existing snapshot file.",
    "    Examples:",
    "    * DEBUG RELOAD: verify that the server is able to persist, flush and reload",
    "      the database.",
    "    * DEBUG RELOAD NOSAVE: replace the current database with the contents of an",
    "      existing snapshot file.",
    "    * DEBUG RELOAD NOSAVE NOFLUSH MERGE: add the contents of an existing snapshot",
    "      file to the database.",
    "RESTART",
    "    Graceful restart: save config, db, restart.",
    "SDSLEN <key>",
    "    Show low level SDS string info representing <key> and value.",
    "SEGFAULT",
    "    Crash the server with sigsegv.",
    "SET-ACTIVE-EXPIRE <0|1>",
    "    Setting it to 0 disables expiring keys in background when they are not",
    "    accessed (otherwise the Tamzo behavior). Setting it to 1 reenables back the",
    "    default.",
    "SET-SKIP-CHECKSUM-VALIDATION <0|1>",
    "    Enables or disables checksum checks for snapshot files and RESTORE's payload.",
    "SLEEP <seconds>",
    "    Stop the server for <seconds>. Decimals allowed.",
    "STRINGMATCH-TEST",
    "    Run a fuzz tester against the stringmatchlen() function.",
    "STRUCTSIZE",
    "    Return the size of different Tamzo core C structures.",
    "ZIPLIST <key>",
    "    Show low level info about the ziplist encoding of <key>.",
    nullptr,
};

}  // namespace

void debugCommand(client *c) {
    // Read without a test of argc, so the command must be registered as needing at least one
    // argument. HELP is handled ahead of the table and only when it stands alone; with anything
    // after it, it matches no row and ends in the syntax error.
    const char *sub = szFromObj(c->argv[1]);
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        addReplyHelp(c, kDebugHelp);
        return;
    }
    const int nargs = c->argc - 2;
    for (const debugSubcommand &row : kDebugSubcommands) {
        if (strcasecmp(sub, row.name) != 0) continue;
        // The name has matched, so a wrong count leaves the loop at once and falls to the syntax
        // error: SLEEP without a time has 0 arguments where its row wants 1.
        if (nargs < row.minargs || (row.maxargs != kAnyArgs && nargs > row.maxargs)) break;
        row.proc(c);
        return;
    }
    addReplySubcommandSyntaxError(c);
}

// ---- Allocator tuning ----

#if defined(USE_JEMALLOC)
#include <jemalloc/jemalloc.h>

void mallctl_int(client *c, qobj **argv, int argc) {
    int ret;
    int64_t old = 0, val = 0;
    // argc counts the option name too, so more than 1 means a new value was given. With the name
    // alone the calls below only read.
    if (argc > 1) {
        long long ll;
        if (getLongLongFromObjectOrReply(c, argv[1], &ll, nullptr) != C_OK) return;
        val = ll;
    }
    const char *key = szFromObj(argv[0]);
    // The option's width is not known: try the widest first, narrower ones on EINVAL.
    for (size_t sz = sizeof(val); sz > 0; sz /= 2) {
        // mallctl writes the size it used back through this pointer. A separate copy keeps sz
        // intact for the next halving: 8, 4, 2, then 1.
        size_t oldsz = sz;
        ret = mallctl(key, &old, &oldsz, argc > 1 ? &val : nullptr, argc > 1 ? sz : 0);
        // An option that can only be written refuses a call that also asks for the old value, so
        // the write is tried again without reading. An option that can only be read refuses this
        // as well, and the error goes out below.
        if (ret == EPERM && argc > 1) {
            ret = mallctl(key, nullptr, nullptr, &val, sz);
            if (!ret) {
                addReply(c, shared.ok);
                return;
            }
        }
        if (ret == EINVAL) continue;  // wrong width: try the next narrower one
        if (ret) {
            addReplyErrorFormat(c, "%s", strerror(ret));
            return;
        }
        // A narrower option filled only the low bytes: read them back at their own width.
        switch (sz) {
        // Example: a 4-byte option holding -1 fills half of the zeroed 8-byte variable, which then
        // reads 4294967295. Cast to its own width, it is -1 again.
        case 1: old = static_cast<int8_t>(old); break;
        case 2: old = static_cast<int16_t>(old); break;
        case 4: old = static_cast<int32_t>(old); break;
        default: break;
        }
        addReplyLongLong(c, old);
        return;
    }
    // Reached when all four widths were refused with EINVAL.
    addReplyErrorFormat(c, "%s", strerror(EINVAL));
}

void mallctl_string(client *c, qobj **argv, int argc) {
    int rret, wret = 0;
    char *old;
    // String options are exchanged as a char pointer, so the size passed is that of the pointer
    // and not of the text. The same sz is used for the write below.
    size_t sz = sizeof(old);
    const char *key = szFromObj(argv[0]);
    if ((rret = mallctl(key, &old, &sz, nullptr, 0))) {
        // A refused read is accepted only if there is a value to write, since the option may be
        // one that can only be written. With nothing to write, the error is the whole answer.
        if (rret != EPERM || argc <= 1) {
            addReplyErrorFormat(c, "%s", strerror(rret));
            return;
        }
    }
    if (argc > 1) {
        char *val = szFromObj(argv[1]);
        char **valref = &val;
        // The word VOID stands for no value at all: a null pointer with size 0, which is how
        // mallctl is told to run a control that takes no input.
        if (!strcmp(val, "VOID")) {
            valref = nullptr;
            sz = 0;
        }
        wret = mallctl(key, nullptr, nullptr, valref, sz);
    }
    if (!rret)
        addReplyStatus(c, old);
    else if (wret)
        addReplyErrorFormat(c, "%s", strerror(wret));
    else
        addReply(c, shared.ok);
}
#else
void mallctl_int(client *c, qobj **, int) { addReplyError(c, "DEBUG MALLCTL only works with the jemalloc allocator"); }
void mallctl_string(client *c, qobj **, int) {
    addReplyError(c, "DEBUG MALLCTL-STR only works with the jemalloc allocator");
}
#endif

// ---- Assertions and panic ----

namespace {

std::mutex g_bugReportStartMutex;
bool g_bugReportStart = false;

// Plain writes to the direct log descriptor: nothing here allocates or takes a lock.
void directWrite(int fd, const char *buf, size_t len) {
    // write may take only part of the buffer, so the loop goes on from where it stopped. A failed
    // descriptor simply ends the attempt.
    while (len > 0) {
        const ssize_t n = write(fd, buf, len);
        if (n <= 0) return;  // the report ignores write errors
        buf += n;
        len -= static_cast<size_t>(n);
    }
}
void directWriteStr(int fd, const char *s) { directWrite(fd, s, strlen(s)); }

void directWriteHex(int fd, unsigned long v) {
    char buf[2 + 16];
    static const char kDigits[] = "0123456789abcdef";
    buf[0] = '0';
    buf[1] = 'x';
    // The top four bits come first: j = 0 shifts by 60 and j = 15 by 0. The result is 16 digits
    // with leading zeros, and there is no NUL because the buffer is written by its size.
    for (int j = 0; j < 16; j++) buf[2 + j] = kDigits[(v >> (60 - 4 * j)) & 0xf];
    directWrite(fd, buf, sizeof(buf));
}

// The arguments a report may show: original_argv carries "(redacted)" in place of secrets.
void reportedArgv(const client *c, qobj **&argv, int &argc) {
    if (c->original_argv != nullptr) {
        argv = c->original_argv;
        argc = c->original_argc;
    } else {
        argv = c->argv;
        argc = c->argc;
    }
}

void *getMcontextEip(ucontext_t *uc) {
#if defined(__x86_64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.pc);
#else
    (void)uc;
    // Null means the instruction pointer is not known here. sigsegvHandler and writeStackTrace
    // test for it and leave out what depends on it.
    return nullptr;
#endif
}

// Writes the stack of the calling thread to fd. fDemangle allocates, so a handler that may
// have interrupted the allocator (the watchdog's) passes false.
void writeStackTrace(int fd, void *eip, int uplevel, bool fDemangle) {
    void *trace[100];
    const int n = backtrace(trace, 100);
    directWriteStr(fd, "\n------ STACK TRACE ------\n");
    if (eip != nullptr) {
        directWriteStr(fd, "EIP:\n");
        if (fDemangle)
            backtrace_symbols_demangle_fd(&eip, 1, fd);
        else
            backtrace_symbols_fd(&eip, 1, fd);
    }
    directWriteStr(fd, "\nBacktrace:\n");
    // Frame 0 is this function, and uplevel counts the callers to hide above it. An assertion
    // calls logStackTrace with 1, which passes 2, so three frames are dropped: this one,
    // logStackTrace and serverAssertReport. The first line shown is then the code that led there.
    const int skip = uplevel + 1;
    // With fewer frames than are to be hidden nothing is printed; otherwise n - skip would be zero
    // or negative.
    if (n > skip) {
        if (fDemangle)
            backtrace_symbols_demangle_fd(trace + skip, static_cast<size_t>(n - skip), fd);
        else
            backtrace_symbols_fd(trace + skip, n - skip, fd);
    }
}

}  // namespace

int openDirectLogFiledes() {
    const char *logfile = g_pserver != nullptr ? g_pserver->logfile : nullptr;
    // Without server state yet, or without a log file configured, the report goes to standard
    // output. Otherwise the caller gets a descriptor of its own, opened for appending, or -1 if
    // the open fails, which the callers check.
    if (logfile == nullptr || logfile[0] == '\0') return STDOUT_FILENO;
    return open(logfile, O_APPEND | O_CREAT | O_WRONLY, 0644);
}

void closeDirectLogFiledes(int fd) {
    // Standard output was not opened by openDirectLogFiledes, so it stays open for the rest of the
    // process.
    if (fd != STDOUT_FILENO) close(fd);
}

void bugReportStart() {
    std::lock_guard<std::mutex> guard(g_bugReportStartMutex);
    // Several reporting functions call this without knowing whether another did so first; the flag
    // makes the header appear once per process. It is set after the header is written and under
    // the mutex, so a second thread waits until the header is out.
    if (g_bugReportStart) return;
    serverLogRaw(LL_WARNING | LL_RAW, "\n\n=== TAMZO BUG REPORT START: Cut & paste starting from here ===\n");
    g_bugReportStart = true;
}

void bugReportEnd(int killViaSignal, int sig) {
    serverLogRaw(LL_WARNING | LL_RAW,
                 "\n=== TAMZO BUG REPORT END. Make sure to include from START to END. ===\n\n"
                 "       Please report the crash by opening an issue on the Tamzo issue tracker:\n\n"
                 "  https://tamzo.dev/issues\n\n"
                 "  Suspect RAM error? Use tamzo-server --test-memory to verify it.\n\n");
    if (cserver.daemonize && cserver.supervised == 0) removePidFile();

    // Assertions and panics end here, by exit or by abort depending on the setting. Neither
    // returns, so the code below runs only for a crash by signal, where sig is valid.
    if (!killViaSignal) {
        if (g_pserver != nullptr && g_pserver->use_exit_on_panic) exit(1);
        abort();
    }
    // End by the same signal with its default action, so the exit status (and a core dump,
    // where allowed) says what happened.
    struct sigaction act = {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER | SA_ONSTACK | SA_RESETHAND;
    act.sa_handler = SIG_DFL;
    sigaction(sig, &act, nullptr);
    // The memory test blocked every signal on this thread; raise() delivers to this thread
    // before it returns, where a signal sent to the process could land on another thread
    // after the fallback below already ran.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    // A signal the process blocks, or a handler that came back: nothing else may follow.
    _exit(1);
}

void serverLogObjectDebugInfo(const qobj *o) {
    // Only the header of the object is read, not the value it points to, which may be what is
    // broken.
    serverLog(LL_WARNING, "Object type: %d", o->type);
    serverLog(LL_WARNING, "Object encoding: %d", o->encoding);
    serverLog(LL_WARNING, "Object refcount: %d", (int)o->getrefcount());
}

void _serverAssertPrintClientInfo(const client *c) {
    bugReportStart();
    serverLog(LL_WARNING, "=== ASSERTION FAILED CLIENT CONTEXT ===");
    serverLog(LL_WARNING, "client->flags = %llu", (unsigned long long)c->flags.load(std::memory_order_relaxed));
    char conninfo[64];
    connGetInfo(c->conn, conninfo, sizeof(conninfo));
    serverLog(LL_WARNING, "client->conn = %s", conninfo);
    qobj **argv;
    int argc;
    reportedArgv(c, argv, argc);
    serverLog(LL_WARNING, "client->argc = %d", argc);
    for (int j = 0; j < argc; j++) {
        const qobj *arg = argv[j];
        // An integer-encoded argument has no text behind its pointer, so printing it with %s would
        // read from a bogus address. Those show their type and encoding instead.
        if (arg->type == OBJ_STRING && sdsEncodedObject(arg)) {
            serverLog(LL_WARNING, "client->argv[%d] = \"%s\" (refcount: %d)", j, szFromObj(arg),
                      (int)arg->getrefcount());
        } else {
            serverLog(LL_WARNING, "client->argv[%d] = \"Object type: %u, encoding: %u\" (refcount: %d)", j,
                      arg->type, arg->encoding, (int)arg->getrefcount());
        }
    }
}

void _serverAssertPrintObject(const qobj *o) {
    bugReportStart();
    serverLog(LL_WARNING, "=== ASSERTION FAILED OBJECT CONTEXT ===");
    serverLogObjectDebugInfo(o);
}

void serverAssertPrintContext(const client *c, const qobj *o) {
    if (c != nullptr) _serverAssertPrintClientInfo(c);
    if (o != nullptr) _serverAssertPrintObject(o);
}

void serverAssertReport(const char *estr, const char *file, int line) {
    g_fInCrash = 1;
    bugReportStart();
    serverLog(LL_WARNING, "=== ASSERTION FAILED ===");
    serverLog(LL_WARNING, "==> %s:%d '%s' is not true", file, line, estr);
    if (g_pserver != nullptr && g_pserver->crashlog_enabled) {
        // The trace is taken first, while the stack still leads straight to the failed check, and
        // printCrashReport comes after it because it ends with the memory test that stops the
        // other threads.
        logStackTrace(nullptr, 1);
        printCrashReport();
    }
    // abort() must end the process, not re-enter the crash handler.
    removeSignalHandlers();
    bugReportEnd(0, 0);
}

void serverPanicReport(const char *file, int line, const char *msg) {
    g_fInCrash = 1;
    char fmtmsg[256];
    // Cuts a long message to 255 characters so that the log line stays short. The copy is printed
    // through %s, so percent signs in the message have no effect.
    snprintf(fmtmsg, sizeof(fmtmsg), "%s", msg);
    bugReportStart();
    serverLog(LL_WARNING, "------------------------------------------------");
    serverLog(LL_WARNING, "!!! Software Failure. Press left mouse button to continue");
    serverLog(LL_WARNING, "Guru Meditation: %s #%s:%d", fmtmsg, file, line);
    if (g_pserver != nullptr && g_pserver->crashlog_enabled) {
        logStackTrace(nullptr, 1);
        printCrashReport();
    }
    // As for an assertion, the handlers go first so that the abort in bugReportEnd does not start
    // a second report.
    removeSignalHandlers();
    bugReportEnd(0, 0);
}

// ---- Crash report ----

void backtrace_symbols_demangle_fd(void **trace, size_t n, int fd) {
    // This call allocates its result, so it can fail in a process that is out of memory. The
    // variant that writes straight to a descriptor is then used, with the names left mangled.
    char **symbols = backtrace_symbols(trace, static_cast<int>(n));
    if (symbols == nullptr) {
        backtrace_symbols_fd(trace, static_cast<int>(n), fd);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        const char *line = symbols[i];
        // A line looks like "program(name+0x1f) [0x4011a6]", and the name sits between the
        // parenthesis and the plus sign. A frame without a symbol reads "(+0x1f)" and fails the
        // length test below. The limit of 1022 leaves room for the NUL in mangled.
        const char *open = strchr(line, '(');
        const char *plus = open != nullptr ? strchr(open, '+') : nullptr;
        bool written = false;
        if (open != nullptr && plus != nullptr && plus > open + 1 && plus - open - 1 <= 1022) {
            char mangled[1023];
            memcpy(mangled, open + 1, plus - open - 1);
            mangled[plus - open - 1] = '\0';
            int status = 0;
            char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
            if (status == 0 && demangled != nullptr) {
                // Rebuilds the line in three pieces: up to and including the parenthesis, the
                // readable name, then everything from the plus sign on. Names that are not C++
                // symbols fail to demangle and are printed as they were.
                directWrite(fd, line, open + 1 - line);
                directWriteStr(fd, demangled);
                directWriteStr(fd, plus);
                directWriteStr(fd, "\n");
                written = true;
            }
            free(demangled);
        }
        if (!written) {
            directWriteStr(fd, line);
            directWriteStr(fd, "\n");
        }
    }
    // One free is enough: backtrace_symbols returns the pointers and the texts in a single block.
    free(symbols);
}

void logStackTrace(void *eip, int uplevel) {
    const int fd = openDirectLogFiledes();
    if (fd == -1) return;
    // One more than the caller asked for, to hide the frame of logStackTrace itself.
    writeStackTrace(fd, eip, uplevel + 1, true);
    closeDirectLogFiledes(fd);
}

void logStackContent(void **sp) {
    // Prints 16 words from the highest address down, ending with the one at the stack pointer. On
    // a 64-bit machine the first line is the word 120 bytes above sp.
    for (int i = 15; i >= 0; i--) {
        const unsigned long addr = reinterpret_cast<unsigned long>(sp + i);
        const unsigned long val = reinterpret_cast<unsigned long>(sp[i]);
        serverLog(LL_WARNING, "(%016lx) -> %016lx", addr, val);
    }
}

void logRegisters(ucontext_t *uc) {
    serverLogRaw(LL_WARNING | LL_RAW, "\n------ REGISTERS ------\n");
#if defined(__x86_64__)
    const greg_t *g = uc->uc_mcontext.gregs;
    serverLog(LL_WARNING,
              "\nRAX:%016lx RBX:%016lx\nRCX:%016lx RDX:%016lx\nRDI:%016lx RSI:%016lx\nRBP:%016lx RSP:%016lx\n"
              "R8 :%016lx R9 :%016lx\nR10:%016lx R11:%016lx\nR12:%016lx R13:%016lx\nR14:%016lx R15:%016lx\n"
              "RIP:%016lx EFL:%016lx\nCSGSFS:%016lx",
              (unsigned long)g[REG_RAX], (unsigned long)g[REG_RBX], (unsigned long)g[REG_RCX],
              (unsigned long)g[REG_RDX], (unsigned long)g[REG_RDI], (unsigned long)g[REG_RSI],
              (unsigned long)g[REG_RBP], (unsigned long)g[REG_RSP], (unsigned long)g[REG_R8],
              (unsigned long)g[REG_R9], (unsigned long)g[REG_R10], (unsigned long)g[REG_R11],
              (unsigned long)g[REG_R12], (unsigned long)g[REG_R13], (unsigned long)g[REG_R14],
              (unsigned long)g[REG_R15], (unsigned long)g[REG_RIP], (unsigned long)g[REG_EFL],
              (unsigned long)g[REG_CSGSFS]);
    logStackContent(reinterpret_cast<void **>(g[REG_RSP]));
#else
    (void)uc;
    serverLog(LL_WARNING, "  Dumping of registers not supported for this OS/arch");
#endif
}

void logServerInfo() {
    sds infostring = genQuarvInfoString("all");
    serverLogRaw(LL_WARNING | LL_RAW, "\n------ INFO OUTPUT ------\n");
    serverLogRaw(LL_WARNING | LL_RAW, infostring);
    serverLogRaw(LL_WARNING | LL_RAW, "\n------ CLIENT LIST OUTPUT ------\n");
    sds clients = getAllClientsInfoString(-1);
    serverLogRaw(LL_WARNING | LL_RAW, clients);
    sdsfree(infostring);
    sdsfree(clients);
}

void logCurrentClient() {
    // A thread that is not one of the server's has no serverTL, and a server thread may be between
    // commands. Both cases leave this section out of the report.
    if (serverTL == nullptr || serverTL->current_client == nullptr) return;
    client *cc = serverTL->current_client;
    serverLogRaw(LL_WARNING | LL_RAW, "\n------ CURRENT CLIENT INFO ------\n");
    sds client = catClientInfoString(sdsempty(), cc);
    serverLog(LL_WARNING | LL_RAW, "%s\n", client);
    sdsfree(client);
    qobj **argv;
    int argc;
    reportedArgv(cc, argv, argc);
    for (int j = 0; j < argc; j++) {
        qobj *decoded = getDecodedObject(argv[j]);
        serverLog(LL_WARNING | LL_RAW, "argv[%d]: '%s'\n", j, szFromObj(decoded));
        decrRefCount(decoded);
    }
    // The key the command names, when it has one: a redacted secret is never looked up.
    if (argc > 1 && cc->db != nullptr) {
        // The first argument is taken as the key without asking the command. If it is something
        // else, a script for instance, the lookup normally finds nothing and nothing is printed.
        qobj *key = getDecodedObject(argv[1]);
        qobj *val = lookupKeyReadWithFlags(cc->db, key, LOOKUP_NOTOUCH | LOOKUP_NONOTIFY);
        if (val != nullptr) {
            serverLog(LL_WARNING, "key '%s' found in DB containing the following object:", szFromObj(key));
            serverLogObjectDebugInfo(val);
        }
        decrRefCount(key);
    }
}

void logModulesInfo() {
    serverLogRaw(LL_WARNING | LL_RAW, "\n------ MODULES INFO OUTPUT ------\n");
    sds info = modulesCollectInfo(sdsempty(), nullptr, 1, 0);
    serverLogRaw(LL_WARNING | LL_RAW, info);
    sdsfree(info);
}

void serverLogHexDump(int level, const char *descr, void *value, size_t len) {
    static const char kDigits[] = "0123456789abcdef";
    serverLog(level, "%s (hexdump of %zu bytes):", descr, len);
    const unsigned char *v = static_cast<const unsigned char *>(value);
    // Holds one output line: 32 bytes as 64 digits, and a NUL. A dump of 70 bytes comes out as
    // lines of 32, 32 and 6 bytes.
    char buf[65];
    while (len > 0) {
        const size_t chunk = len < 32 ? len : 32;
        char *b = buf;
        for (size_t j = 0; j < chunk; j++) {
            *b++ = kDigits[v[j] >> 4];
            *b++ = kDigits[v[j] & 0xf];
        }
        *b = '\0';
        serverLogRaw(level | LL_RAW, buf);
        v += chunk;
        len -= chunk;
    }
    serverLogRaw(level | LL_RAW, "\n");
}

void dumpX86Calls(void *addr, size_t len) {
    static unsigned long printed[256];  // the last target printed per low byte
    const unsigned char *p = static_cast<const unsigned char *>(addr);
    // A call takes five bytes, one of opcode and four of offset. This test also keeps the unsigned
    // len - 4 in the loop from wrapping round to a huge bound.
    if (len < 5) return;
    for (size_t j = 0; j < len - 4; j++) {
        if (p[j] != 0xE8) continue;  // call rel32
        int32_t rel;
        // Copied byte by byte because the offset follows the opcode at any address and may not be
        // aligned.
        memcpy(&rel, p + j + 1, sizeof(rel));
        // The offset counts from the instruction after the call. For an opcode at 0x1000 with
        // offset 0x20 the target is 0x1025.
        const unsigned long target = reinterpret_cast<unsigned long>(p + j + 5) + rel;
        Dl_info info;
        // The byte 0xE8 also occurs inside other instructions. Asking whether the target belongs
        // to a named symbol filters out most of those false matches.
        if (dladdr(reinterpret_cast<void *>(target), &info) != 0 && info.dli_sname != nullptr) {
            // A small table indexed by the low byte of the target. Two targets sharing that byte
            // push each other out, which costs at most a repeated line.
            if (printed[target & 0xff] != target) {
                printf("Function at 0x%lx is %s\n", target, info.dli_sname);
                printed[target & 0xff] = target;
            }
            // Steps over the four offset bytes, and the loop's own increment over the opcode, so
            // the offset is not searched for further calls.
            j += 4;
        }
    }
}

void dumpCodeAroundEIP(void *eip) {
    Dl_info info;
    if (dladdr(eip, &info) == 0 || info.dli_saddr == nullptr) return;
    serverLog(LL_WARNING | LL_RAW,
              "\n------ DUMPING CODE AROUND EIP ------\nSymbol: %s (base: %p)\nModule: %s (base %p)\n"
              "$ xxd -r -p /tmp/dump.hex /tmp/dump.bin\n"
              "$ objdump --adjust-vma=%p -D -b binary -m i386:x86-64 /tmp/dump.bin\n------\n",
              info.dli_sname != nullptr ? info.dli_sname : "?", info.dli_saddr,
              info.dli_fname != nullptr ? info.dli_fname : "?", info.dli_fbase, info.dli_saddr);
    const unsigned long start = reinterpret_cast<unsigned long>(info.dli_saddr);
    const unsigned long ip = reinterpret_cast<unsigned long>(eip);
    // Gives up on very long distances from the start of the symbol. The subtraction is unsigned,
    // so an address below the start wraps to a huge number and is refused by the same test.
    if (ip - start >= 8192) return;
    // Never past eip's own page: the next one may not be mapped.
    const unsigned long pageEnd = (ip | 4095UL) + 1;
    // Example: with eip at 0x401ff0 the page ends at 0x402000, and 128 bytes further would be
    // 0x402070, so the dump stops at 0x402000.
    const unsigned long end = ip + 128 < pageEnd ? ip + 128 : pageEnd;
    const size_t len = end - start;
    serverLogHexDump(LL_WARNING, "dump of function", info.dli_saddr, len);
    dumpX86Calls(info.dli_saddr, len);
}

// ---- Fast memory test ----

namespace {

// Stacks the memory test must not touch: every parked thread records its stack pointer here,
// and doFastMemoryTest adds the server threads' whole stacks and its own stack pointer.
constexpr int kMaxExcluded = 512;
struct addrRange {
    unsigned long start, end;  // [start, end); a single address has end == start + 1
};
addrRange g_excluded[kMaxExcluded];
std::atomic<int> g_cexcluded{0};
std::atomic<int> g_cparked{0};

void addExcluded(unsigned long start, unsigned long end) {
    // The atomic increment gives each thread a slot of its own without a lock. The counter may run
    // past the array; entries beyond it are dropped, and regionExcluded cuts the count back before
    // reading.
    const int idx = g_cexcluded.fetch_add(1);
    if (idx < kMaxExcluded) g_excluded[idx] = {start, end};
}

// A parked thread never runs again: it stays in here with every signal blocked.
void parkThreadHandler(int) {
    int marker;
    // The address of a local variable stands in for the stack pointer. One address is enough,
    // because regionExcluded rejects the whole mapped region that contains it.
    const unsigned long sp = reinterpret_cast<unsigned long>(&marker);
    addExcluded(sp, sp + 1);
    // Counted only after the address is recorded. killThreads waits for this counter, so a thread
    // it has counted already has its stack on the list.
    g_cparked.fetch_add(1);
    for (;;) pause();
}

bool regionExcluded(unsigned long start, unsigned long end) {
    const int count = g_cexcluded.load() < kMaxExcluded ? g_cexcluded.load() : kMaxExcluded;
    for (int j = 0; j < count; j++) {
        // The usual overlap test for half-open ranges: [10, 20) and [20, 30) do not meet, while
        // [10, 21) and [20, 30) do.
        if (g_excluded[j].start < end && start < g_excluded[j].end) return true;
    }
    return false;
}

void excludeThreadStack(pthread_t thread) {
    pthread_attr_t attr;
    if (pthread_getattr_np(thread, &attr) != 0) return;
    void *stackaddr;
    size_t stacksize;
    if (pthread_attr_getstack(&attr, &stackaddr, &stacksize) == 0) {
        // pthread_attr_getstack gives the lowest address of the stack, so adding the size gives
        // its end. If either query fails, the address the thread records when it parks still
        // protects its region.
        const unsigned long start = reinterpret_cast<unsigned long>(stackaddr);
        addExcluded(start, start + stacksize);
    }
    pthread_attr_destroy(&attr);
}

// Bytes of stack left below sp on the calling thread; 0 when unknown.
size_t stackRoom() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void *stackaddr;
    size_t stacksize;
    // Stays 0 when a query fails, which makes doFastMemoryTest skip the test. The stack grows down
    // toward stackaddr, so the distance from a local variable to it is what remains.
    size_t room = 0;
    int marker;
    if (pthread_attr_getstack(&attr, &stackaddr, &stacksize) == 0)
        room = reinterpret_cast<char *>(&marker) - static_cast<char *>(stackaddr);
    pthread_attr_destroy(&attr);
    return room;
}

}  // namespace

int killThreads() {
    struct sigaction act = {};
    // With all signals blocked inside the handler, nothing can wake a parked thread into running
    // other code.
    sigfillset(&act.sa_mask);
    act.sa_handler = parkThreadHandler;
    const int sig = SIGRTMIN;
    sigaction(sig, &act, nullptr);

    const pid_t pid = getpid();
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    int sent = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    struct dirent *de;
    while ((de = readdir(dir)) != nullptr) {
        // The directory has one numeric name per thread. "." and ".." convert to 0 and are
        // skipped, as is the calling thread, which must go on to run the test.
        const pid_t tid = static_cast<pid_t>(atoi(de->d_name));
        if (tid <= 0 || tid == self) continue;
        // Directs the signal at one particular thread; a signal sent to the process could be taken
        // by any of them. Only those sent successfully are waited for.
        if (syscall(SYS_tgkill, pid, tid, sig) == 0) sent++;
    }
    closedir(dir);
    // A thread blocked in a system call takes the signal at once; one that blocks it never
    // will, so the wait is bounded.
    for (int j = 0; j < 1000 && g_cparked.load() < sent; j++) usleep(1000);
    return g_cparked.load();
}

int memtest_test_linux_anonymous_maps() {
    const int fd = openDirectLogFiledes();
    if (fd == -1) return 0;
    const int mapsfd = open("/proc/self/maps", O_RDONLY);
    if (mapsfd == -1) {
        closeDirectLogFiledes(fd);
        return 0;
    }

    int marker;
    const unsigned long sp = reinterpret_cast<unsigned long>(&marker);
    struct {
        unsigned long start;
        size_t size;
    } regions[128];
    int cregions = 0;

    // The maps file is read with plain reads into this buffer: a parked thread may hold an
    // allocator lock, so nothing here allocates.
    char buf[4096];
    char line[1024];
    // Kept outside the read loop because a line may be split between two reads; its second half is
    // appended to what is already there.
    size_t linelen = 0;
    ssize_t nread;
    while ((nread = read(mapsfd, buf, sizeof(buf))) > 0) {
        for (ssize_t i = 0; i < nread; i++) {
            if (buf[i] != '\n') {
                // Overlong lines are cut, not refused. What is needed stands at the front: the
                // address range, the permissions and the device.
                if (linelen < sizeof(line) - 1) line[linelen++] = buf[i];
                continue;
            }
            line[linelen] = '\0';
            linelen = 0;
            char *dash = strchr(line, '-');
            char *space = dash != nullptr ? strchr(dash, ' ') : nullptr;
            if (space == nullptr) continue;
            // Leaves out the mappings the kernel names as a stack or as its own pages. The next
            // test keeps only readable and writable memory whose device is 00:00, which means no
            // file is behind it.
            if (strstr(space, "stack") || strstr(space, "vdso") || strstr(space, "vsyscall")) continue;
            if (!strstr(space, "00:00") || !strstr(space, "rw")) continue;
            const unsigned long start = strtoul(line, nullptr, 16);
            const unsigned long end = strtoul(dash + 1, nullptr, 16);
            // The caller's own stack and every thread's: the test would rewrite live frames.
            if ((sp >= start && sp < end) || regionExcluded(start, end)) continue;
            if (cregions == 128) continue;
            // Regions are only noted here and tested once the whole file has been read and closed,
            // so no test runs while lines are still being parsed. The array is on this stack,
            // which is itself left out.
            regions[cregions].start = start;
            regions[cregions].size = end - start;
            directWriteStr(fd, "*** Preparing to test memory region ");
            directWriteHex(fd, start);
            directWriteStr(fd, " (");
            char num[32];
            directWrite(fd, num, ll2string(num, sizeof(num), static_cast<long long>(end - start)));
            directWriteStr(fd, " bytes)\n");
            cregions++;
        }
    }
    close(mapsfd);

    int errors = 0;
    for (int j = 0; j < cregions; j++) {
        // The dot goes out before the region is tested, so if the test itself crashes, the dots
        // show which region it had reached. The error count adds up over the regions, so after the
        // first error all later ones are marked E as well.
        directWrite(fd, ".", 1);
        errors += memtest_preserving_test(reinterpret_cast<unsigned long *>(regions[j].start), regions[j].size, 1);
        directWrite(fd, errors ? "E" : "O", 1);
    }
    directWrite(fd, "\n", 1);
    // Closed last: the descriptor's own memory was part of what was tested.
    closeDirectLogFiledes(fd);
    return errors;
}

void doFastMemoryTest() {
    if (g_pserver == nullptr || !g_pserver->memcheck_enabled) return;
    serverLogRaw(LL_WARNING | LL_RAW, "\n------ FAST MEMORY TEST ------\n");
    // The preserving test saves each piece on this stack.
    if (stackRoom() < MEMTEST_PRESERVING_PIECE + 256 * 1024) {
        serverLogRaw(LL_WARNING | LL_RAW, "Fast memory test skipped: this thread's stack is too small for it.\n");
        return;
    }
    // Done while the other threads still run, because pthread_getattr_np may allocate and a parked
    // thread may be holding an allocator lock. Slots without a started thread are skipped, and so
    // is this thread, whose own stack is recognised during the test.
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        if (g_pserver->rgthread[iel] != pthread_t{} && !pthread_equal(g_pserver->rgthread[iel], pthread_self()))
            excludeThreadStack(g_pserver->rgthread[iel]);
    }
    killThreads();
    // Nothing may run on this thread while memory holds test patterns.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (memtest_test_linux_anonymous_maps()) {
        serverLogRaw(LL_WARNING | LL_RAW, "!!! MEMORY ERROR DETECTED! Check your memory ASAP !!!\n");
    } else {
        serverLogRaw(LL_WARNING | LL_RAW,
                     "Fast memory test PASSED, however your memory can still be broken. Please run a memory test "
                     "for several hours if possible.\n");
    }
}

void printCrashReport() {
    g_fInCrash = 1;
    logServerInfo();
    logCurrentClient();
    logModulesInfo();
    // Comes last because it parks the other threads for good. The sections above allocate memory
    // and read shared state, and need those threads to be able to release their locks.
    doFastMemoryTest();
}

void sigsegvHandler(int sig, siginfo_t *info, void *secret) {
    auto *uc = static_cast<ucontext_t *>(secret);
    g_fInCrash = 1;
    bugReportStart();
    serverLog(LL_WARNING, "Tamzo %s crashed by signal: %d, si_code: %d", QUARV_VERSION, sig, info->si_code);
    // For these two signals si_addr is the address whose access failed, so it is not printed for
    // others.
    if (sig == SIGSEGV || sig == SIGBUS) serverLog(LL_WARNING, "Accessing address: %p", info->si_addr);
    // Codes up to SI_USER mean that a process sent the signal, for example with kill, and only
    // then do the sender's IDs have a meaning. Faults raised by the kernel carry positive codes.
    if (info->si_code <= SI_USER && info->si_pid != -1)
        serverLog(LL_WARNING, "Killed by PID: %ld, UID: %d", (long)info->si_pid, (int)info->si_uid);
    void *eip = getMcontextEip(uc);
    if (eip != nullptr) serverLog(LL_WARNING, "Crashed running the instruction at: %p", eip);
    logStackTrace(eip, 1);
    logRegisters(uc);
    printCrashReport();
    if (eip != nullptr) dumpCodeAroundEIP(eip);
    // Does not return: it ends the process by the same signal. Returning from this handler instead
    // would run the faulting instruction again.
    bugReportEnd(1, sig);
}

// ---- Watchdog ----

void watchdogSignalHandler(int, siginfo_t *, void *secret) {
    auto *uc = static_cast<ucontext_t *>(secret);
    // The handler interrupts a thread at an arbitrary point, possibly in the middle of an ordinary
    // log call, so it uses the logging function meant for handlers.
    serverLogFromHandler(LL_WARNING, "\n--- WATCHDOG TIMER EXPIRED ---");
    const int fd = openDirectLogFiledes();
    if (fd != -1) {
        // The interrupted thread may hold the allocator's lock: no demangling here.
        writeStackTrace(fd, getMcontextEip(uc), 1, false);
        closeDirectLogFiledes(fd);
    }
    serverLogFromHandler(LL_WARNING, "--------\n");
}

void watchdogScheduleSignal(int period) {
    // The repeat interval stays zero, so the timer fires once. Calling this again before it runs
    // out starts the count afresh, and a period of 0 stops it.
    struct itimerval it = {};
    // The period is in milliseconds: 1500 becomes 1 second and 500000 microseconds.
    it.it_value.tv_sec = period / 1000;
    it.it_value.tv_usec = (period % 1000) * 1000;
    setitimer(ITIMER_REAL, &it, nullptr);
}

void enableWatchdog(int period) {
    serverAssert(GlobalLocksAcquired());
    // The handler is installed only when the watchdog goes from off to on. A later call just
    // changes the period and restarts the timer.
    if (g_pserver->watchdog_period == 0) {
        // backtrace() loads its unwinder on first use, which a signal handler must not do.
        void *warm[1];
        backtrace(warm, 1);
        struct sigaction act = {};
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_SIGINFO;
        act.sa_sigaction = watchdogSignalHandler;
        sigaction(SIGALRM, &act, nullptr);
    }
    const int hz = g_pserver->hz.load() > 0 ? g_pserver->hz.load() : 1;
    // Two ticks of the server's timer is the shortest period accepted. At hz 10 a tick is 100 ms,
    // so a requested 50 becomes 200; anything shorter could expire between two ordinary ticks.
    const int minPeriod = (1000 / hz) * 2;
    if (period < minPeriod) period = minPeriod;
    watchdogScheduleSignal(period);
    g_pserver->watchdog_period = period;
}

void disableWatchdog() {
    serverAssert(GlobalLocksAcquired());
    if (g_pserver->watchdog_period == 0) return;
    // The timer is stopped before the handler is replaced. The signal is then ignored and not set
    // to its default, because a SIGALRM already on its way would end the process under the default
    // action.
    watchdogScheduleSignal(0);
    struct sigaction act = {};
    sigemptyset(&act.sa_mask);
    act.sa_handler = SIG_IGN;
    sigaction(SIGALRM, &act, nullptr);
    g_pserver->watchdog_period = 0;
}
