// Key expiry: the active expire cycle that deletes keys and members nobody reads, and the
// tracking of keys a writable replica expires itself. The commands that set, read and remove
// times to live are expirecommands.cpp's.
//
// Everything here runs on a server thread under the global lock: the cycle from the cron
// of thread 0 (slow) and from beforeSleep (fast). The expire
// sets are walked and changed only under g_expireLock, which is taken after the global
// lock. Expiry times are absolute Unix times in milliseconds.

#include "expire.h"

#include <set>
#include <string>
#include <utility>

#include "clientpause.h"
#include "db.h"
#include "hash.h"
#include "latency.h"
#include "object.h"
#include "propagate.h"
#include "server.h"
#include "set.h"
#include "zset.h"

// Databases visited by one slow cycle, unless the previous cycle ran out of time.
static constexpr int CRON_DBS_PER_CALL = 16;
static constexpr long long ACTIVE_EXPIRE_CYCLE_FAST_DURATION = 1000;  // microseconds
static constexpr int ACTIVE_EXPIRE_CYCLE_SLOW_TIME_PERC = 25;  // share of one cron period
// Entries examined between two readings of the clock, and the walk's budget between them.
static constexpr unsigned long ACTIVE_EXPIRE_CYCLE_LOOKUPS_PER_CLOCK = 64;
static constexpr long long ACTIVE_EXPIRE_CYCLE_BUDGET = 1000;
// A key with very many due members gives the cycle back after this many are examined.
static constexpr unsigned long ACTIVE_EXPIRE_CYCLE_SUBKEY_LOOKUPS_PER_LOOP = 16384;
// Replica-local expiries are tracked for databases below this number only (one bit each).
static constexpr int SLAVE_EXPIRE_MAX_DBS = 64;

// State of the cycle between calls. Global lock.
static unsigned int s_current_db = 0;
static int s_timelimit_exit = 0;
static long long s_last_fast_cycle = 0;  // microseconds

// Scheduled jobs whose due hook has been posted to thread 0 and has not run yet, as
// (database, key). The hook sets the job's next time only when it runs, so until then the
// entry stays due and every later cycle would post it again. Global lock.
static std::set<std::pair<int, std::string>> s_cronJobsInFlight;

// Key name (own sds) -> bit set of the databases where a client of this writable replica
// gave the key an expiry. Created on first use. Global lock.
static dict *s_slaveKeysWithExpire = nullptr;
static dictType slaveKeysWithExpireDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare,
                                               dictSdsDestructor, nullptr, nullptr, nullptr};

// Set once by initServer, before any value of the cron type can exist.
static cronJobExpireHook s_cronJobExpireHook = nullptr;

void setCronJobExpireHook(cronJobExpireHook hook) { s_cronJobExpireHook = hook; }

// The absolute time n seconds or milliseconds (by unit) after basetime. False when the
// product or the sum leaves the signed 64-bit range: such a time is refused, never wrapped
// into a near one.
bool expireTimeFromArg(long long basetime, long long n, int unit, long long *pwhen) {
    long long ms = n;
    if (unit == UNIT_SECONDS && __builtin_mul_overflow(n, 1000LL, &ms)) return false;
    return !__builtin_add_overflow(basetime, ms, pwhen);
}


// ---- The active expire cycle ----

// Requires: the global lock. Deletes one whole key as expired and tells replicas, the
// append-only file, watchers and subscribers.
void activeExpireCycleExpireFullKey(quarvDb *db, const char *key) {
    serverAssert(GlobalLocksAcquired());
    // A copy: the deletion releases the stored key that `key` points into.
    qobj *keyobj = createStringObject(key, sdslen(key));
    deleteExpiredKeyAndPropagate(db, keyobj);
    decrRefCount(keyobj);
}

// Hands a due scheduled job to thread 0, at most once until its hook has run.
static void postCronJobHook(quarvDb *db, const char *key, qobj *val) {
    serverAssert(s_cronJobExpireHook != nullptr);
    std::pair<int, std::string> id(db->id, std::string(key, sdslen(key)));
    if (!s_cronJobsInFlight.insert(id).second) return;
    sds keycopy = sdsnewlen(key, sdslen(key));
    incrRefCount(val);
    const int res = aePostFunction(
        g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el,
        [db, keycopy, val, id] {
            s_cronJobExpireHook(db, keycopy, val);
            s_cronJobsInFlight.erase(id);
            sdsfree(keycopy);
            decrRefCount(val);
        },
        true /* fLock */, true /* fForceQueue */);
    if (res != AE_OK) {
        // The loop is closing: nothing will run the hook, so a later cycle may try again.
        s_cronJobsInFlight.erase(id);
        sdsfree(keycopy);
        decrRefCount(val);
    }
}

// Removes the member from the value; true when it was there. *pfEmpty tells whether the
// value has no member left.
static bool removeExpiredMember(qobj *val, sds member, bool *pfEmpty) {
    switch (val->type) {
    case OBJ_SET:
        if (!setTypeRemove(val, member)) return false;
        *pfEmpty = setTypeSize(val) == 0;
        return true;
    case OBJ_ZSET:
        if (!zsetDel(val, member)) return false;
        *pfEmpty = zsetLength(val) == 0;
        return true;
    case OBJ_HASH:
        if (!hashTypeDelete(val, member)) return false;
        *pfEmpty = hashTypeLength(val) == 0;
        return true;
    default:
        serverAssert(false);
        return false;
    }
}

// Requires: the global lock and g_expireLock. Expires what is due in one entry of the
// database's expire set; returns the number of keys and members removed. The entry may be
// erased or moved within its bucket, but no other entry is touched.
int activeExpireCycleExpire(quarvDb *db, expireEntry &e, long long now, unsigned long &tried) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(g_expireLock.fOwnLock());
    if (!e.FFat()) {
        activeExpireCycleExpireFullKey(db, e.key());
        ++tried;
        return 1;
    }

    expireEntryFat *pfat = e.pfatentry();
    dict_iter itr = db->find(e.key());
    serverAssert(itr);
    qobj *val = static_cast<qobj *>(itr.val());
    qobj *keyobj = createStringObject(e.key(), sdslen(e.key()));
    int deleted = 0;
    bool fDropped = false;

    if (pfat->FEmpty()) {
        removeExpire(db, keyobj);
        decrRefCount(keyobj);
        return 0;
    }

    bool fDone = false;
    while (!fDone) {
        ++tried;
        const expireEntryFat::subexpireEntry &front = pfat->nextExpireEntry();
        if (front.when > now) {
            if (fDropped) db->resortExpire(e);
            break;
        }
        const char *member = front.subkey();
        if (member == nullptr || sdslen(member) == 0) {
            // The key's own time has come: the members go with it.
            activeExpireCycleExpireFullKey(db, e.key());
            decrRefCount(keyobj);
            return deleted + 1;
        }
        if (val->type == OBJ_CRON) {
            postCronJobHook(db, e.key(), val);
            decrRefCount(keyobj);
            return deleted;
        }

        bool fEmpty = false;
        if (removeExpiredMember(val, const_cast<char *>(member), &fEmpty)) {
            ++deleted;
            if (fEmpty) {
                activeExpireCycleExpireFullKey(db, e.key());
                decrRefCount(keyobj);
                return deleted;
            }
        }
        qobj *subkeyobj = createStringObject(member, sdslen(member));
        propagateSubkeyExpire(db, val->type, keyobj, subkeyobj);
        decrRefCount(subkeyobj);
        pfat->popfrontExpireEntry();
        fDropped = true;

        if (pfat->FEmpty()) {
            removeExpire(db, keyobj);
            fDone = true;
        } else if ((tried % ACTIVE_EXPIRE_CYCLE_SUBKEY_LOOKUPS_PER_LOOP) == 0) {
            db->resortExpire(e);
            fDone = true;
        }
    }

    if (deleted > 0) {
        // Watchers and client-side caches must see a member vanish from any of the three
        // types; the event names the command replicas receive for it.
        signalModifiedKey(nullptr, db, keyobj);
        if (val->type == OBJ_SET)
            signalKeyspaceEvent(NOTIFY_SET, "srem", keyobj, db->id);
        else if (val->type == OBJ_ZSET)
            signalKeyspaceEvent(NOTIFY_ZSET, "zrem", keyobj, db->id);
        else
            signalKeyspaceEvent(NOTIFY_HASH, "hdel", keyobj, db->id);
    }
    decrRefCount(keyobj);
    return deleted;
}

// Requires: the global lock. One cycle over the databases' expire sets, bounded in time:
// the slow cycle (from the cron) gets a quarter of a cron period, the fast cycle (before
// sleeping) one millisecond and runs only after a cycle that ran out of time.
void activeExpireCycleCore(int type) {
    serverAssert(GlobalLocksAcquired());
    const long long start = ustime();
    if (checkClientPauseTimeoutAndReturnIfPaused()) return;

    if (type == ACTIVE_EXPIRE_CYCLE_FAST) {
        if (!s_timelimit_exit) return;
        if (start < s_last_fast_cycle + ACTIVE_EXPIRE_CYCLE_FAST_DURATION * 2) return;
        s_last_fast_cycle = start;
    }

    int dbs_per_call = CRON_DBS_PER_CALL;
    if (dbs_per_call > cserver.dbnum || s_timelimit_exit) dbs_per_call = cserver.dbnum;
    s_timelimit_exit = 0;

    long long timelimit;
    if (type == ACTIVE_EXPIRE_CYCLE_FAST) {
        timelimit = ACTIVE_EXPIRE_CYCLE_FAST_DURATION;
    } else {
        const int hz = g_pserver->hz.load(std::memory_order_relaxed);
        timelimit = 1000000LL * ACTIVE_EXPIRE_CYCLE_SLOW_TIME_PERC / hz / 100;
        if (timelimit <= 0) timelimit = 1;
    }

    for (int j = 0; j < dbs_per_call && !s_timelimit_exit; j++) {
        quarvDb *db = g_pserver->db[s_current_db % cserver.dbnum];
        s_current_db++;
        const long long now = mstime();

        std::unique_lock<fastlock> ul(g_expireLock);
        if (db->expireSize() == 0) {
            db->avg_ttl = 0;
            db->last_expire_set = now;
            continue;
        }

        unsigned long tried = 0;
        long long budget = ACTIVE_EXPIRE_CYCLE_BUDGET;
        db->setexpireUnsafe()->enumerate(
            db->expireitr, now,
            [&](expireEntry &e) -> bool {
                // A key expiring exactly now is still live for lookups; leave it to a later pass.
                if (now > e.when()) activeExpireCycleExpire(db, e, now, tried);
                if ((tried % ACTIVE_EXPIRE_CYCLE_LOOKUPS_PER_CLOCK) == 0) {
                    if (ustime() - start > timelimit) {
                        s_timelimit_exit = 1;
                        g_pserver->stat_expired_time_cap_reached_count++;
                        return false;
                    }
                    budget = ACTIVE_EXPIRE_CYCLE_BUDGET;
                }
                return true;
            },
            budget);
    }

    latencyAddSampleIfNeeded("expire-cycle", (ustime() - start) / 1000);
    g_pserver->stat_expired_stale_perc *= 0.95;
}

// Requires: the global lock. Runs one cycle inside a replication batch, so that replicas
// receive the deletions together.
void activeExpireCycle(int type) {
    withReplicationBatch([type] { activeExpireCycleCore(type); });
}

// ---- Expiries a writable replica sets itself ----

// Requires: the global lock. The master's deletions do not cover keys that clients of this
// replica gave a time to live, so they are remembered and expired by expireSlaveKeys.
void rememberSlaveKeyWithExpire(quarvDb *db, qobj *key) {
    serverAssert(GlobalLocksAcquired());
    if (db->id >= SLAVE_EXPIRE_MAX_DBS) return;
    if (s_slaveKeysWithExpire == nullptr) s_slaveKeysWithExpire = dictCreate(&slaveKeysWithExpireDictType, nullptr);

    dictEntry *de = dictFind(s_slaveKeysWithExpire, szFromObj(key));
    if (de == nullptr) {
        sds copy = sdsnewlen(szFromObj(key), sdslen(szFromObj(key)));
        de = dictAddRaw(s_slaveKeysWithExpire, copy, nullptr);
        serverAssert(de != nullptr);
        dictSetUnsignedIntegerVal(de, 0);
    }
    dictSetUnsignedIntegerVal(de, dictGetUnsignedIntegerVal(de) | (1ULL << db->id));
}

// Requires: the global lock. Expires the due keys among those rememberSlaveKeyWithExpire
// tracks, sampling at random until a few live ones are met or a millisecond has passed.
void expireSlaveKeys() {
    serverAssert(GlobalLocksAcquired());
    if (s_slaveKeysWithExpire == nullptr || dictSize(s_slaveKeysWithExpire) == 0) return;

    std::unique_lock<fastlock> ul(g_expireLock);
    const long long start = mstime();
    int cycles = 0, noexpire = 0;
    while (dictSize(s_slaveKeysWithExpire) > 0) {
        dictEntry *de = dictGetRandomKey(s_slaveKeysWithExpire);
        sds keyname = (sds)dictGetKey(de);
        uint64_t dbids = dictGetUnsignedIntegerVal(de);
        uint64_t new_dbids = 0;

        for (int dbid = 0; dbids && dbid < cserver.dbnum && dbid < SLAVE_EXPIRE_MAX_DBS; dbid++) {
            if ((dbids & (1ULL << dbid)) == 0) continue;
            quarvDb *db = g_pserver->db[dbid];
            if (!db->find(keyname)) continue;
            expireEntry *pexpire = db->getExpire(keyname);
            if (pexpire == nullptr) continue;

            bool fKeep = false;
            if (pexpire->when() < start) {
                unsigned long scratch = 0;
                if (activeExpireCycleExpire(db, *pexpire, start, scratch) == 0 && db->getExpire(keyname) != nullptr)
                    fKeep = true;
            } else {
                fKeep = true;
            }
            if (fKeep) {
                new_dbids |= 1ULL << dbid;
                noexpire++;
            }
        }

        // The entry may have moved while keys were deleted: look it up again.
        de = dictFind(s_slaveKeysWithExpire, keyname);
        if (new_dbids)
            dictSetUnsignedIntegerVal(de, new_dbids);
        else
            dictDelete(s_slaveKeysWithExpire, keyname);

        cycles++;
        if (noexpire > 3) break;
        if ((cycles % 64) == 0 && mstime() - start > 1) break;
    }
}

size_t getSlaveKeyWithExpireCount() {
    return s_slaveKeysWithExpire == nullptr ? 0 : dictSize(s_slaveKeysWithExpire);
}

// Requires: the global lock. Called when every database is emptied at once.
void flushSlaveKeysWithExpireList() {
    serverAssert(GlobalLocksAcquired());
    if (s_slaveKeysWithExpire == nullptr) return;
    dictRelease(s_slaveKeysWithExpire);
    s_slaveKeysWithExpire = nullptr;
}

// ---- Setting a time ----

// True when an expiry at `when` should delete the key now. A plain replica keeps the key
// and waits for its master's deletion; nothing is deleted while data loads.
int checkAlreadyExpired(long long when) {
    const bool fHasMasters = g_pserver->masters != nullptr && listLength(g_pserver->masters) > 0;
    return when <= mstime() && !g_pserver->loading && (!fHasMasters || g_pserver->fActiveReplica);
}
