// The commands that set, read and remove times to live. See expirecommands.h.

#include "expirecommands.h"

#include <strings.h>

#include <cstring>

#include "commands.h"
#include "db.h"
#include "expire.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "replies.h"
#include "server.h"
#include "t_hash.h"
#include "t_set.h"
#include "zset.h"

// Handlers parse their arguments, turn a time into an absolute millisecond value and hand the
// change to the keyspace calls that own the expire set. The key and member forms each funnel into
// one shared routine, which takes a base time: now for relative arguments, zero for absolute ones.
// Time and unit are validated before the key is looked up, so a bad time is an error even for an
// absent key. Paths that change something also signal the modified key and raise the dirty count;
// paths that reply zero or an error do neither.
static void replyInvalidExpireTime(client *c) {
    addReplyErrorFormat(c, "invalid expire time in %s", c->cmd->name);
}

// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT. basetime is now for the relative forms and 0 for
// the absolute ones; the argument counts in `unit`.
void expireGenericCommand(client *c, long long basetime, int unit) {
    qobj *key = c->argv[1];
    long long n;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &n, nullptr) != C_OK) return;
    long long when;
    if (!expireTimeFromArg(basetime, n, unit, &when)) {
        replyInvalidExpireTime(c);
        return;
    }

    if (lookupKeyWriteWithFlags(c->db, key, 0) == nullptr) {
        addReply(c, shared.czero);
        return;
    }

    // A time that already counts as expired becomes a real deletion here. The reply is still one,
    // but watchers see a "del" event, not "expire".
    if (checkAlreadyExpired(when)) {
        const int lazy = g_pserver->lazyfree_lazy_expire;
        const int deleted = dbGenericDelete(c->db, key, lazy != 0);
        // The lookup above found the key under the same global lock, so the deletion must find it
        // too.
        serverAssert(deleted);
        g_pserver->dirty++;
        // Replicas and the append-only file get the deletion, not a time in the past.
        rewriteClientCommandVector(c, 2, lazy ? shared.unlink : shared.del, key);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        addReply(c, shared.cone);
        return;
    }

    // The null subkey selects the key's own expiry, so member expiries in the same entry keep
    // their times.
    setExpire(c, c->db, key, nullptr, when);
    addReply(c, shared.cone);
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "expire", key, c->db->id);
    g_pserver->dirty++;
}

// With mstime() at 5000, an argument of 10 gives 5000 + 10 * 1000 = 15000.
void expireCommand(client *c) { expireGenericCommand(c, mstime(), UNIT_SECONDS); }
void expireatCommand(client *c) { expireGenericCommand(c, 0, UNIT_SECONDS); }
void pexpireCommand(client *c) { expireGenericCommand(c, mstime(), UNIT_MILLISECONDS); }
void pexpireatCommand(client *c) { expireGenericCommand(c, 0, UNIT_MILLISECONDS); }

// TTL and PTTL, of the key or, with a third argument, of one member.
void ttlGenericCommand(client *c, int output_ms) {
    // Reading a time to live must not count as an access, hence the no-touch flag. Minus two means
    // no key, while minus one below means a key or member without an expiry.
    if (lookupKeyReadWithFlags(c->db, c->argv[1], LOOKUP_NOTOUCH) == nullptr) {
        addReplyLongLong(c, -2);
        return;
    }
    if (c->argc > 3) {
        addReplyError(c, "Invalid arguments");
        return;
    }

    bool found = false;
    long long expire = 0;
    {
        // The entry pointer is good only under this lock, so the time is copied into a local and
        // the reply is built after release.
        std::unique_lock<fastlock> ul(g_expireLock);
        expireEntry *pexpire = c->db->getExpire(szFromObj(c->argv[1]));
        if (pexpire != nullptr) {
            if (c->argc == 2) {
                found = pexpire->FGetPrimaryExpire(&expire);
            } else if (pexpire->FFat()) {
                const sds member = szFromObj(c->argv[2]);
                // A linear walk in time order, so its cost grows with the number of expiring
                // members. The null test must come before sdslen, and comparing length before
                // bytes keeps members with embedded zeros distinct.
                for (auto it = pexpire->begin(); it != pexpire->end(); ++it) {
                    const char *sub = it.subkey();
                    if (sub != nullptr && sdslen(sub) == sdslen(member) && memcmp(sub, member, sdslen(member)) == 0) {
                        expire = it.when();
                        found = true;
                        break;
                    }
                }
            }
        }
    }
    if (!found) {
        addReplyLongLong(c, -1);
        return;
    }

    long long ttl = expire - mstime();
    // An expiry can pass before the key is deleted; clamping keeps the result clear of the
    // negative codes.
    if (ttl < 0) ttl = 0;
    // Seconds are rounded to nearest: 1499 ms gives 1, 1500 gives 2, and 499 gives 0 although time
    // remains.
    addReplyLongLong(c, output_ms ? ttl : (ttl + 500) / 1000);
}

void ttlCommand(client *c) { ttlGenericCommand(c, 0); }
void pttlCommand(client *c) { ttlGenericCommand(c, 1); }

// PERSIST key [member]
void persistCommand(client *c) {
    if (lookupKeyWrite(c->db, c->argv[1]) == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    bool removed;
    if (c->argc == 2) {
        removed = removeExpire(c->db, c->argv[1]) != 0;
    } else if (c->argc == 3) {
        removed = c->db->removeSubkeyExpire(c->argv[1], c->argv[2]);
    } else {
        addReplyError(c, "Invalid arguments");
        return;
    }
    // Nothing had an expiry, so no event is raised and nothing is counted as a change.
    if (!removed) {
        addReply(c, shared.czero);
        return;
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "persist", c->argv[1], c->db->id);
    addReply(c, shared.cone);
    g_pserver->dirty++;
}

// TOUCH key [key ...]: the number of keys that exist; their access clocks are updated.
void touchCommand(client *c) {
    long long touched = 0;
    // Repeated names count each time: an existing key given twice adds two.
    for (int j = 1; j < c->argc; j++)
        if (lookupKeyRead(c->db, c->argv[j]) != nullptr) touched++;
    addReplyLongLong(c, touched);
}

int parseUnitString(const char *sz) {
    if (strcasecmp(sz, "s") == 0) return UNIT_SECONDS;
    if (strcasecmp(sz, "ms") == 0) return UNIT_MILLISECONDS;
    return -1;
}

// Gives one member of a set, sorted set or hash the expiry basetime + t (t in `unit`).
void expireMemberCore(client *c, qobj *key, qobj *subkey, long long basetime, long long t, int unit) {
    // Catches the -1 that parseUnitString returns for an unknown word.
    if (unit != UNIT_SECONDS && unit != UNIT_MILLISECONDS) {
        addReplyError(c, "Invalid unit arg");
        return;
    }
    long long when;
    if (!expireTimeFromArg(basetime, t, unit, &when)) {
        replyInvalidExpireTime(c);
        return;
    }

    qobj *val = lookupKeyWriteOrReply(c, key, shared.czero);
    if (val == nullptr) return;

    // Borrowed from the argument object, not copied.
    const sds member = szFromObj(subkey);
    switch (val->type) {
    case OBJ_ZSET: {
        double score;
        // Only the existence of the member matters; the score is discarded.
        if (zsetScore(val, member, &score) != C_OK) {
            addReply(c, shared.czero);
            return;
        }
        break;
    }
    case OBJ_HASH:
        if (!hashTypeExists(val, member)) {
            addReply(c, shared.czero);
            return;
        }
        break;
    case OBJ_SET:
        if (!setTypeIsMember(val, member)) {
            addReply(c, shared.czero);
            return;
        }
        break;
    default:
        addReplyError(c, "object type is unsupported");
        return;
    }

    // Reached only once the member is known to exist. Unlike expireGenericCommand, there is no
    // already-expired branch: a past time is passed on like any other.
    setExpire(c, c->db, key, subkey, when);
    signalModifiedKey(c, c->db, key);
    g_pserver->dirty++;
    addReply(c, shared.cone);
}

// EXPIREMEMBER key member delay [s|ms]
void expireMemberCommand(client *c) {
    long long delay;
    if (getLongLongFromObjectOrReply(c, c->argv[3], &delay, nullptr) != C_OK) return;
    if (c->argc > 5) {
        addReplyError(c, "Invalid number of arguments");
        return;
    }
    int unit = UNIT_SECONDS;
    // Without a fifth argument the delay counts in seconds.
    if (c->argc == 5) unit = parseUnitString(szFromObj(c->argv[4]));
    expireMemberCore(c, c->argv[1], c->argv[2], mstime(), delay, unit);
}

// EXPIREMEMBERAT key member unix-seconds
void expireMemberAtCommand(client *c) {
    long long when;
    if (getLongLongFromObjectOrReply(c, c->argv[3], &when, nullptr) != C_OK) return;
    // Zero base makes the argument absolute: 1700 seconds becomes 1700000 ms.
    expireMemberCore(c, c->argv[1], c->argv[2], 0, when, UNIT_SECONDS);
}

// PEXPIREMEMBERAT key member unix-milliseconds
void pexpireMemberAtCommand(client *c) {
    long long when;
    if (getLongLongFromObjectOrReply(c, c->argv[3], &when, nullptr) != C_OK) return;
    expireMemberCore(c, c->argv[1], c->argv[2], 0, when, UNIT_MILLISECONDS);
}
