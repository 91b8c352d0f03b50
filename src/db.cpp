// The keyspace: the numbered databases, key lookup, add, overwrite and delete, the expire
// entries and the expiry of keys and members. A database may sit on MVCC snapshots
// (snapshot.cpp): a key found only below is copied up before anybody changes it; with a storage
// provider behind it, a key found only there is read back the same way.

#include "db.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <mutex>
#include <optional>

#include <unistd.h>

#include "AsyncWorkQueue.h"
#include "monotonic.h"
#include "clientpause.h"
#include "evict.h"
#include "expire.h"
#include "latency.h"
#include "lazyfree.h"
#include "object.h"
#include "propagate.h"
#include "server.h"
#include "serverlog.h"
#include "slotindex.h"
#include "snapshot.h"
#include "storagecache.h"
#include "storedform.h"
#include "subsystemhooks.h"
#include "zmalloc.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType dbDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, dictObjectDestructor,
                       dictExpandAllowed, dictGCAsyncFree};
dictType dbTombstoneDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr,
                                dictExpandAllowed, nullptr};
dictType dbExpiresDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr,
                              dictExpandAllowed, nullptr};
// Recorded changes: key (a shared copy) to whether the provider already holds it.
static dictType dictChangeDescType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr,
                                      nullptr, nullptr};
// Keys of values without a stored form.
static dictType dictMemoryOnlyType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr,
                                      nullptr, nullptr};

// Every level is made as a snapshot level or a database, both of which read the chain.
static const quarvDbPersistentDataSnapshot *asChain(const quarvDbPersistentData *level) {
    return static_cast<const quarvDbPersistentDataSnapshot *>(level);
}

dictType keylistDictType = {dictObjHash, nullptr, nullptr, dictObjKeyCompare, dictObjectDestructor,
                            dictListDestructor, nullptr, nullptr};

fastlock g_expireLock;

namespace {
struct expireLockNamer {
    expireLockNamer() { fastlock_init(&g_expireLock, "Expire"); }
} s_expireLockNamer;
}  // namespace

// ---- Expiry entries ----

expireEntryFat::expireEntryFat(const expireEntryFat &other)
    : m_keyPrimary(other.m_keyPrimary), m_vecexpireEntries(other.m_vecexpireEntries) {}

expireEntryFat::~expireEntryFat() {
    if (m_dictIndex != nullptr) dictRelease(m_dictIndex);
}

void expireEntryFat::createIndex() {
    serverAssert(m_dictIndex == nullptr);
    m_dictIndex = dictCreate(&dbExpiresDictType, nullptr);
    for (const subexpireEntry &e : m_vecexpireEntries) {
        if (e.subkey() == nullptr) continue;
        dictEntry *de = dictAddRaw(m_dictIndex, const_cast<char *>(e.subkey()), nullptr);
        serverAssert(de != nullptr);
        dictSetSignedIntegerVal(de, e.when);
    }
}

size_t expireEntryFat::lowerBound(long long when) const {
    size_t lo = 0, hi = m_vecexpireEntries.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (m_vecexpireEntries[mid].when < when)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void expireEntryFat::eraseAt(size_t idx) {
    const subexpireEntry &e = m_vecexpireEntries[idx];
    if (m_dictIndex != nullptr && e.subkey() != nullptr) {
        const int res = dictDelete(m_dictIndex, e.subkey());
        serverAssert(res == DICT_OK);
    }
    m_vecexpireEntries.erase(m_vecexpireEntries.begin() + idx);
}

static bool sameSubkey(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return sdslen(a) == sdslen(b) && memcmp(a, b, sdslen(a)) == 0;
}

bool expireEntryFat::removeSubkey(const char *subkey) {
    if (subkey == nullptr || sdslen(subkey) == 0) return false;
    if (m_dictIndex != nullptr) {
        dictEntry *de = dictFind(m_dictIndex, subkey);
        if (de == nullptr) return false;
        const long long when = dictGetSignedIntegerVal(de);
        for (size_t i = lowerBound(when); i < m_vecexpireEntries.size() && m_vecexpireEntries[i].when == when; ++i) {
            if (sameSubkey(m_vecexpireEntries[i].subkey(), subkey)) {
                eraseAt(i);
                return true;
            }
        }
        serverPanic("member index out of step with the expiry vector");
    }
    for (size_t i = 0; i < m_vecexpireEntries.size(); ++i) {
        if (sameSubkey(m_vecexpireEntries[i].subkey(), subkey)) {
            eraseAt(i);
            return true;
        }
    }
    return false;
}

void expireEntryFat::expireSubKey(const char *subkey, long long when) {
    if (subkey != nullptr && sdslen(subkey) == 0) subkey = nullptr;
    if (m_vecexpireEntries.size() > INDEX_THRESHOLD && m_dictIndex == nullptr) createIndex();
    if (subkey != nullptr) {
        removeSubkey(subkey);
    } else {
        for (size_t i = 0; i < m_vecexpireEntries.size(); ++i) {
            if (m_vecexpireEntries[i].subkey() == nullptr) {
                eraseAt(i);
                break;
            }
        }
    }
    const size_t idx = lowerBound(when);
    auto itr = m_vecexpireEntries.emplace(m_vecexpireEntries.begin() + idx, when, subkey);
    if (m_dictIndex != nullptr && subkey != nullptr) {
        dictEntry *de = dictAddRaw(m_dictIndex, const_cast<char *>(itr->subkey()), nullptr);
        serverAssert(de != nullptr);
        dictSetSignedIntegerVal(de, when);
    }
}

void expireEntryFat::popfrontExpireEntry() { eraseAt(0); }

expireEntry::expireEntry(const char *key, const char *subkey, long long when) {
    if (subkey == nullptr) {
        u.m_key = sdsimmutablestring(sdsdupshared(key));
        m_when = when;
    } else {
        u.m_pfatentry = new expireEntryFat(key);
        m_when = FFatMask | NoPrimary;
        u.m_pfatentry->expireSubKey(subkey, when);
    }
}

expireEntry::expireEntry(const expireEntry &other) : m_when(other.m_when) {
    u.m_key = other.u.m_key;
    if (other.FFat()) u.m_pfatentry = new expireEntryFat(*other.u.m_pfatentry);
}

expireEntry::expireEntry(expireEntry &&other) noexcept : m_when(other.m_when) {
    u.m_key = std::move(other.u.m_key);
    u.m_pfatentry = other.u.m_pfatentry;
    other.u.m_pfatentry = nullptr;
    other.m_when = 0;
}

expireEntry &expireEntry::operator=(expireEntry &&other) noexcept {
    if (this == &other) return *this;
    release();
    u.m_key = std::move(other.u.m_key);
    u.m_pfatentry = other.u.m_pfatentry;
    m_when = other.m_when;
    other.u.m_pfatentry = nullptr;
    other.m_when = 0;
    return *this;
}

expireEntry::~expireEntry() { release(); }

void expireEntry::release() {
    if (FFat()) delete u.m_pfatentry;
    u.m_pfatentry = nullptr;
    u.m_key = sdsimmutablestring();
}

void expireEntry::setKeyUnsafe(const char *key) {
    if (FFat()) u.m_pfatentry->m_keyPrimary = sdsimmutablestring(sdsdupshared(key));
    u.m_key = sdsimmutablestring(sdsdupshared(key));
}

bool expireEntry::FGetPrimaryExpire(long long *pwhen) const {
    const long long when = m_when & ~FFatMask;
    if (FFat() && when == NoPrimary) return false;
    *pwhen = when;
    return true;
}

void expireEntry::update(const char *subkey, long long when) {
    if (!FFat()) {
        if (subkey == nullptr) {
            m_when = when;
            return;
        }
        // The old primary expiry becomes the member entry with the empty name.
        expireEntryFat *pfat = new expireEntryFat(u.m_key.get());
        pfat->expireSubKey(nullptr, m_when);
        u.m_pfatentry = pfat;
        m_when |= FFatMask;
        pfat->expireSubKey(subkey, when);
        return;
    }
    if (subkey == nullptr) {
        m_when = when | FFatMask;
        u.m_pfatentry->expireSubKey(nullptr, when);
    } else {
        u.m_pfatentry->expireSubKey(subkey, when);
    }
}

bool expireEntry::operator==(const char *keyOther) const {
    const char *k = key();
    if (k == nullptr || keyOther == nullptr) return k == keyOther;
    return sdslen(k) == sdslen(keyOther) && memcmp(k, keyOther, sdslen(k)) == 0;
}

const char *expireEntry::iter::subkey() const {
    if (m_pentry->FFat()) return (*m_pentry->u.m_pfatentry)[m_idx].subkey();
    return nullptr;
}

long long expireEntry::iter::when() const {
    if (m_pentry->FFat()) return (*m_pentry->u.m_pfatentry)[m_idx].when;
    return m_pentry->m_when;
}

void expireEntry::erase(iter &it) {
    serverAssert(FFat() && it.m_pentry == this);
    u.m_pfatentry->eraseAt(it.m_idx);
}

// ---- One level of the keyspace ----

quarvDbPersistentData::quarvDbPersistentData() {}

quarvDbPersistentData::~quarvDbPersistentData() {
    if (m_spdbSnapshotHOLDER != nullptr) endSnapshot(m_spdbSnapshotHOLDER.get());
    if (!g_fInCrash) serverAssert(m_refCount == 0);
    if (m_pdict != nullptr) dictRelease(m_pdict);
    if (m_pdictTombstone != nullptr) dictRelease(m_pdictTombstone);
    if (m_dictChanged != nullptr) dictRelease(m_dictChanged);
    if (m_dictChangedStorageFlush != nullptr) dictRelease(m_dictChangedStorageFlush);
    if (m_dictMemoryOnly != nullptr) dictRelease(m_dictMemoryOnly);
    for (auto &p : m_vecNoFormFlushed) sdsfree(p.first);
    delete m_setexpire;
}

void quarvDbPersistentData::initialize() {
    // Ids are never reused: a snapshot's id names exactly one data set for its whole life.
    static std::atomic<uint64_t> s_dataIdNext{1};
    m_dataId.store(s_dataIdNext.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
    m_pdict = dictCreate(&dbDictType, this);
    m_pdictTombstone = dictCreate(&dbTombstoneDictType, this);
    m_setexpire = new expireset();
    m_pdbSnapshot = nullptr;
    m_fTrackingChanges = 0;
    m_fAllChanged = 0;
}

size_t quarvDbPersistentData::size(bool fCachedOnly) const {
    if (m_spstorage != nullptr && !fCachedOnly && m_fAllChanged == 0) {
        const size_t cunwritten = m_cnewKeysPending + (m_dictMemoryOnly != nullptr ? dictSize(m_dictMemoryOnly) : 0);
        if (!m_fStorageFlushPending) return m_spstorage->count() + cunwritten;
        // The deferred writer stores a new key and takes it off the flushing count under this
        // mutex: both are read on one side of that pair. It takes g_expireLock inside the
        // mutex, so a holder of g_expireLock reads without it (ensure only compares).
        std::unique_lock<std::mutex> lock(m_mutexStorageFlush, std::defer_lock);
        if (!g_expireLock.fOwnLock()) lock.lock();
        return m_spstorage->count() + static_cast<size_t>(m_cnewKeysFlushing.load()) + cunwritten;
    }
    size_t count = dictSize(m_pdict);
    if (m_pdbSnapshot != nullptr) count += m_pdbSnapshot->size(fCachedOnly) - dictSize(m_pdictTombstone);
    return count;
}

void quarvDbPersistentData::ensure(const char *key) {
    if (m_pdbSnapshot == nullptr && g_pserver->m_pstorageFactory == nullptr) return;
    dictEntry *de = dictFind(m_pdict, key);
    ensure(key, &de);
}

void quarvDbPersistentData::ensure(const char *key, dictEntry **pde) {
    serverAssert(key != nullptr);
    serverAssert(*pde == nullptr || dictGetVal(*pde) != nullptr);
    serverAssert(m_refCount == 0);
    if (m_pdbSnapshot == nullptr && g_pserver->m_pstorageFactory == nullptr) return;
    std::unique_lock<fastlock> ul(g_expireLock);
    if (*pde == nullptr && m_pdbSnapshot != nullptr && dictFind(m_pdictTombstone, key) == nullptr) {
        dict_iter itr = m_pdbSnapshot->find_cached_threadsafe(key);
        if (itr) {
            sds keyNew = sdsdupshared(static_cast<const char *>(itr.key()));
            const qobj *valBelow = static_cast<const qobj *>(itr.val());
            qobj *val = nullptr;
            if (valBelow != nullptr) {
                // A shared object is never changed in place: every level may hold it.
                if (valBelow->getrefcount() == OBJ_SHARED_REFCOUNT) {
                    val = const_cast<qobj *>(valBelow);
                } else {
                    val = dupValueForCopyUp(valBelow);
                    serverAssert(val->getrefcount() == 1);
                    serverAssert(!FObjectsCarryMvcc() || mvccFromObj(val) == mvccFromObj(valBelow));
                }
            }
            dictEntry *de = dictAddRaw(m_pdict, keyNew, nullptr);
            serverAssert(de != nullptr);
            dictSetVal(m_pdict, de, val);
            *pde = de;
            // Only copied up to be changed: from here on the snapshot's value may be old.
            noteKeyChange(keyNew);
            // The copy hides the snapshot's entry from now on.
            sds keyT = sdsdupshared(keyNew);
            dictEntry *deT = dictAddRaw(m_pdictTombstone, keyT, nullptr);
            serverAssert(deT != nullptr);
            dictSetUnsignedIntegerVal(deT, dictHashKey(m_pdict, keyT));
        }
    }
    // Skipped while every key is in memory: after an emptying nothing is read back.
    if (*pde == nullptr && m_spstorage != nullptr && m_fAllChanged == 0 && dictSize(m_pdict) != size()) {
        sds keyNew = sdsdupshared(key);
        std::unique_ptr<expireEntry> spexpire;
        qobj *val = nullptr;
        m_spstorage->retrieve(keyNew, [&](const char *, size_t, const void *data, size_t cb) {
            val = deserializeStoredRecord(keyNew, data, cb, &spexpire);
        });
        if (val != nullptr) {
            insertLoadedKey(keyNew, val, std::move(spexpire));
            *pde = dictFind(m_pdict, keyNew);
            g_pserver->stat_storage_provider_read_hits.fetch_add(1, std::memory_order_relaxed);
        } else {
            sdsfree(keyNew);
            g_pserver->stat_storage_provider_read_misses.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (*pde != nullptr && dictGetVal(*pde) != nullptr) {
        const qobj *val = static_cast<const qobj *>(dictGetVal(*pde));
        const expireset *setexpire = m_setexpire;
        const bool fInSet = setexpire->find(sdsview(static_cast<char *>(dictGetKey(*pde)))) != setexpire->end();
        serverAssert(val->FExpires() == fInSet);
    }
}

void quarvDbPersistentData::insertLoadedKey(sds key, qobj *val, std::unique_ptr<expireEntry> spexpire) {
    std::unique_lock<fastlock> ul(g_expireLock);
    dictEntry *de = dictAddRaw(m_pdict, key, nullptr);
    serverAssert(de != nullptr);
    dictSetVal(m_pdict, de, val);
    m_setexpire->RehashStep();
    auto itrExpire = m_setexpire->find(sdsview(key));
    if (itrExpire != m_setexpire->end()) m_setexpire->erase(itrExpire);
    if (spexpire != nullptr) {
        // The entry names the key the table now holds.
        spexpire->setKeyUnsafe(key);
        m_setexpire->insert(std::move(*spexpire));
        serverAssert(m_setexpire->find(sdsview(key)) != m_setexpire->end());
        val->SetFExpires(true);
    }
    if (m_pdbSnapshot != nullptr) noteKeyChange(key);
}

dict_iter quarvDbPersistentData::find(const char *key) {
    dictEntry *de = dictFind(m_pdict, key);
    ensure(key, &de);
    return dict_iter(m_pdict, de);
}

bool quarvDbPersistentData::insert(char *key, qobj *o, bool fAssumeNew, dict_iter *piterExisting) {
    if (!fAssumeNew && (m_pdbSnapshot != nullptr || (g_pserver->m_pstorageFactory != nullptr && m_spstorage)))
        ensure(key);
    dictEntry *existing = nullptr;
    dictEntry *de = dictAddRaw(m_pdict, key, &existing);
    if (de == nullptr) {
        if (fAssumeNew) serverLog(LL_WARNING, "Assumed new key %s existed in DB.", key);
        if (piterExisting != nullptr) *piterExisting = dict_iter(m_pdict, existing);
        return false;
    }
    dictSetVal(m_pdict, de, o);
    trackkey(key, false);
    noteKeyChange(key);
    return true;
}

void quarvDbPersistentData::updateValue(dict_iter itr, qobj *val) {
    trackkey(static_cast<const char *>(itr.key()), true);
    itr.setval(val);
}

dict_iter quarvDbPersistentData::random() {
    if (size() == 0) return dict_iter();
    if (m_spstorage != nullptr && m_fAllChanged == 0) {
        // Weighted as below: the provider's keys against the ones in memory. A provider has no
        // random read, so its pick walks to a random position.
        const size_t cstored = m_spstorage->count();
        if (cstored != 0 && static_cast<size_t>(rand()) % size() >= dictSize(m_pdict)) {
            const size_t target = static_cast<size_t>(rand()) % cstored;
            size_t i = 0;
            sds key = nullptr;
            m_spstorage->enumerate([&](const char *rgch, size_t cch, const void *, size_t) {
                if (i++ != target) return true;
                key = sdsnewlen(rgch, cch);
                return false;
            });
            if (key != nullptr) {
                dict_iter itr = find(key);
                sdsfree(key);
                if (itr) return itr;
            }
        }
        if (dictSize(m_pdict) != 0) {
            dictEntry *de = dictGetRandomKey(m_pdict);
            ensure(static_cast<const char *>(dictGetKey(de)), &de);
            return dict_iter(m_pdict, de);
        }
        if (m_pdbSnapshot == nullptr) return dict_iter();
    }
    // The draw is weighted by the keys each layer shows, and a draw that lands on a hidden
    // or empty side is retried: a non-empty database always yields a key.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const size_t cLive = dictSize(m_pdict);
        const size_t cBelow = size() - cLive;
        if (cBelow > 0 && static_cast<double>(rand()) / RAND_MAX * (cLive + cBelow) >= cLive) {
            dict_iter itr = m_pdbSnapshot->random_cache_threadsafe(false);
            if (!itr || dictFind(m_pdictTombstone, itr.key()) != nullptr) continue;
            dict_iter itrLive = find(static_cast<const char *>(itr.key()));
            if (itrLive) return itrLive;
            continue;
        }
        dictEntry *de = dictGetRandomKey(m_pdict);
        if (de == nullptr) continue;
        ensure(static_cast<const char *>(dictGetKey(de)), &de);
        return dict_iter(m_pdict, de);
    }
    // Only the tombstone-heavy case gets here; fall back to the live table.
    dictEntry *de = dictGetRandomKey(m_pdict);
    return dict_iter(m_pdict, de);
}

bool quarvDbPersistentData::iterate(std::function<bool(const char *, qobj *)> fn) {
    dictIterator *di = dictGetSafeIterator(m_pdict);
    bool fResult = true;
    for (dictEntry *de = dictNext(di); de != nullptr; de = dictNext(di)) {
        if (!fn(static_cast<const char *>(dictGetKey(de)), static_cast<qobj *>(dictGetVal(de)))) {
            fResult = false;
            break;
        }
    }
    dictReleaseIterator(di);
    if (!fResult) return false;
    if (m_pdbSnapshot != nullptr) {
        std::function<bool(const char *, qobj_roptr)> fnBelow = [&](const char *key, qobj_roptr) {
            if (dictFind(m_pdict, key) != nullptr || dictFind(m_pdictTombstone, key) != nullptr) return true;
            dict_iter itr = find(key);
            if (!itr) return true;
            return fn(static_cast<const char *>(itr.key()), static_cast<qobj *>(itr.val()));
        };
        if (!m_pdbSnapshot->iterate_threadsafe_core(fnBelow, true, false, false)) return false;
    }
    if (m_spstorage == nullptr || m_fAllChanged != 0) return true;
    // The keys first, then one at a time: fn may write to the provider, which must not be
    // walked meanwhile. Each value read back leaves memory again.
    std::vector<sds> veckeys;
    m_spstorage->enumerate([&](const char *key, size_t cch, const void *, size_t) {
        veckeys.push_back(sdsnewlen(key, cch));
        return true;
    });
    for (size_t i = 0; i < veckeys.size(); ++i) {
        sds key = veckeys[i];
        if (fResult && dictFind(m_pdict, key) == nullptr) {
            dict_iter itr = find(key);
            if (itr) {
                fResult = fn(static_cast<const char *>(itr.key()), static_cast<qobj *>(itr.val()));
                removeCachedValue(key);
            }
        }
        sdsfree(key);
    }
    return fResult;
}

bool quarvDbPersistentData::syncDelete(const qobj *key) {
    const char *szKey = szFromObj(key);
    dict_iter itr = find(szKey);
    qobj *val = nullptr;
    if (itr) {
        val = static_cast<qobj *>(itr.val());
        if (val != nullptr && val->FExpires()) removeExpire(key, itr);
        if (val != nullptr) {
            if (val->type == OBJ_MODULE) getModuleValueHooks().unlink(const_cast<qobj *>(key), val);
            incrRefCount(val);
        }
    }
    const bool fDeleted = dictDelete(m_pdict, szKey) == DICT_OK;
    // The live entry was marked when it was made (or copied up); the mark stays.
    if (fDeleted) tombstoneDeletedKey(szKey);
    if (m_spstorage != nullptr) forgetStoredKey(szKey);
    if (val != nullptr) decrRefCount(val);
    if (fDeleted && g_pserver->cluster_enabled) slotToKeyDel(const_cast<char *>(szKey));
    return fDeleted;
}

void quarvDbPersistentData::tombstoneDeletedKey(const char *szKey) {
    if (m_pdbSnapshot == nullptr) return;
    dict_iter itrBelow = m_pdbSnapshot->find_cached_threadsafe(szKey);
    if (!itrBelow) return;
    // The copy-up may have tombstoned the key already: keep one tombstone.
    sds keyT = sdsdupshared(static_cast<const char *>(itrBelow.key()));
    dictEntry *deT = dictAddRaw(m_pdictTombstone, keyT, nullptr);
    if (deT != nullptr)
        dictSetUnsignedIntegerVal(deT, dictHashKey(m_pdict, keyT));
    else
        sdsfree(keyT);
}

bool quarvDbPersistentData::tombstoneKeyBelow(const char *key) {
    if (m_pdbSnapshot == nullptr || dictFind(m_pdictTombstone, key) != nullptr) return false;
    dict_iter itrBelow = m_pdbSnapshot->find_cached_threadsafe(key);
    if (!itrBelow) return false;
    const qobj *valBelow = static_cast<const qobj *>(itrBelow.val());
    std::unique_lock<fastlock> ul(g_expireLock);
    sds keyT = sdsdupshared(static_cast<const char *>(itrBelow.key()));
    dictEntry *deT = dictAddRaw(m_pdictTombstone, keyT, nullptr);
    serverAssert(deT != nullptr);
    dictSetUnsignedIntegerVal(deT, dictHashKey(m_pdict, keyT));
    noteKeyChange(keyT);
    // The live expire set holds the expiries of keys only the snapshot shows. The bit stays
    // on the snapshot's value: that level is read-only, and its own set still has the entry.
    if (valBelow != nullptr && valBelow->FExpires()) {
        trackkey(keyT, true);
        auto itrExpire = m_setexpire->find(sdsview(keyT));
        if (itrExpire != m_setexpire->end()) m_setexpire->erase(itrExpire);
    }
    return true;
}

bool quarvDbPersistentData::asyncDelete(const qobj *key) {
    serverAssert(GlobalLocksAcquired());
    // A storage provider's cache must see the deletion at once.
    if (m_spstorage != nullptr) return syncDelete(key);
    const char *szKey = szFromObj(key);
    dictEntry *de = dictUnlink(m_pdict, szKey);
    if (de == nullptr) {
        // Only a snapshot may hold it: a tombstone hides it, and its value is never copied up
        // just to be thrown away.
        if (!tombstoneKeyBelow(szKey)) return false;
        if (g_pserver->cluster_enabled) slotToKeyDel(const_cast<char *>(szKey));
        return true;
    }
    // The live entry was marked when it was made (or copied up); the mark stays.
    tombstoneDeletedKey(szKey);
    qobj *val = static_cast<qobj *>(dictGetVal(de));
    // Through the unlinked entry itself: a new lookup of the key would no longer find it.
    if (val != nullptr && val->FExpires()) removeExpire(key, dict_iter(m_pdict, de));
    if (val != nullptr) {
        if (val->type == OBJ_MODULE) getModuleValueHooks().unlink(const_cast<qobj *>(key), val);
        // The value leaves the entry: to the lazy-free thread when large and unshared, else
        // released here.
        dictSetVal(m_pdict, de, nullptr);
        freeObjAsync(const_cast<qobj *>(key), val);
    }
    dictFreeUnlinkedEntry(m_pdict, de);
    if (g_pserver->cluster_enabled) slotToKeyDel(const_cast<char *>(szKey));
    return true;
}

void quarvDbPersistentData::emptyDbAsync() {
    serverAssert(GlobalLocksAcquired());
    if (m_spstorage != nullptr) {
        finishStorageFlush();
        m_spstorage->clearAsync();
        if (m_dictMemoryOnly != nullptr) dictEmpty(m_dictMemoryOnly, nullptr);
        m_cdeletions.fetch_add(1, std::memory_order_relaxed);
    }
    // Pending steps would relink entries into a table that has left the database.
    discontinueAsyncRehash(m_pdict);
    dict *dictOld;
    expireset *setexpireOld;
    {
        std::unique_lock<fastlock> ul(g_expireLock);
        setexpireOld = m_setexpire;
        m_setexpire = new expireset();
        dictOld = m_pdict;
        // Threads warming keys without the lock read m_pdict: publish the new table built.
        __atomic_store_n(&m_pdict, dictCreate(&dbDictType, this), __ATOMIC_RELEASE);
    }
    // The provider was emptied above: nothing recorded before is left to write.
    if (m_dictChanged != nullptr) {
        dictEmpty(m_dictChanged, nullptr);
        m_cnewKeysPending = 0;
    }
    // No flushed key may stay visible through the snapshots.
    detachSnapshots();
    freeDatabaseAsync(dictOld, setexpireOld);
}

void quarvDbPersistentData::clear(void (*callback)(void *)) {
    if (m_spstorage != nullptr) {
        finishStorageFlush();
        m_spstorage->clear(callback);
        if (m_dictMemoryOnly != nullptr) dictEmpty(m_dictMemoryOnly, nullptr);
        m_cdeletions.fetch_add(1, std::memory_order_relaxed);
    }
    dictEmpty(m_pdict, callback);
    // The provider was emptied above: nothing recorded before is left to write.
    if (m_dictChanged != nullptr) {
        dictEmpty(m_dictChanged, nullptr);
        m_cnewKeysPending = 0;
    }
    {
        std::unique_lock<fastlock> ul(g_expireLock);
        delete m_setexpire;
        m_setexpire = new expireset();
    }
    dictEmpty(m_pdictTombstone, callback);
    // Snapshots still read by other threads now show keys that are gone.
    detachSnapshots();
}

void quarvDbPersistentData::detachSnapshots() {
    dictEmpty(m_pdictTombstone, nullptr);
    if (m_pdbSnapshot != nullptr && m_mvccEmptied.load(std::memory_order_relaxed) < m_pdbSnapshot->m_mvccCheckpoint)
        m_mvccEmptied.store(m_pdbSnapshot->m_mvccCheckpoint, std::memory_order_relaxed);
    m_pdbSnapshot = nullptr;
}

void quarvDbPersistentData::tryResize() {
    const unsigned long slots = dictSlots(m_pdict);
    if (slots > DICT_HT_INITIAL_SIZE && dictSize(m_pdict) * 100 / slots < HASHTABLE_MIN_FILL && dict_can_resize &&
        !dictIsRehashing(m_pdict))
        dictResize(m_pdict);
}

int quarvDbPersistentData::incrementallyRehash() {
    int result = 0;
    if (dictIsRehashing(m_pdict) && m_pdict->pauserehash == 0) result = dictRehashMilliseconds(m_pdict, 1);
    if (dictIsRehashing(m_pdictTombstone) && m_pdictTombstone->pauserehash == 0)
        dictRehashMilliseconds(m_pdictTombstone, 1);
    return result;
}

void quarvDbPersistentData::prepOverwriteForSnapshot(char *key) {
    if (g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LFU) return;
    if (m_pdbSnapshot == nullptr) return;
    // With a provider the key must be copied up: hidden, it would be taken for a new key
    // while the provider holds it (or a deferred flush is writing it).
    if (m_spstorage != nullptr) return;
    dict_iter itr = m_pdbSnapshot->find_cached_threadsafe(key);
    if (!itr || itr.val() == nullptr || static_cast<qobj *>(itr.val())->FExpires()) return;
    sds keyT = sdsdupshared(static_cast<const char *>(itr.key()));
    dictEntry *deT = dictAddRaw(m_pdictTombstone, keyT, nullptr);
    if (deT != nullptr)
        dictSetUnsignedIntegerVal(deT, dictHashKey(m_pdict, keyT));
    else
        sdsfree(keyT);
    noteKeyChange(key);
}

// ---- Key prefetch ----

// Uninstrumented: both fields change under the global lock, which the caller does not hold.
// A table read here is the live one or one that left the level since; the collector keeps
// it allocated while the caller's epoch is open. The acquire pairs with the release store
// that publishes a new live table.
__attribute__((no_sanitize("thread"))) dict *quarvDbPersistentData::liveTableUnlocked() const {
    if (__atomic_load_n(&m_pdbSnapshot, __ATOMIC_RELAXED) != nullptr) return nullptr;
    return __atomic_load_n(&m_pdict, __ATOMIC_ACQUIRE);
}

void KeyWarmBatch::add(dict *d, const qobj *key) {
    m_reqs[m_c].d = d;
    m_reqs[m_c].key = szFromObj(key);
    if (++m_c == c_cmax) run();
}

// After the peek, in stages again: the entries' keys and value headers, then the values'
// first bytes. A value may have been freed since its entry was seen, so its header is read
// uninstrumented, and only what it points at is prefetched: a header is a small block,
// which stays mapped (zmalloc_freed_small_blocks_stay_mapped), and a prefetch of whatever
// pointer a reused block holds cannot fault. Keys and bytes may be large blocks, given
// back to the system once freed: they are only ever prefetched.
__attribute__((no_sanitize("address", "thread", "undefined"))) void KeyWarmBatch::run() {
    dictPeekChainsBatch(m_reqs, m_c);
    for (size_t r = 0; r < m_c; r++) {
        for (size_t i = 0; i < m_reqs[r].n; i++) {
            __builtin_prefetch(m_reqs[r].copies[i].key);
            // A lookup writes the value's clock, and an overwrite its count: fetch it to write.
            __builtin_prefetch(m_reqs[r].copies[i].val, 1);
        }
    }
    for (size_t r = 0; r < m_c; r++) {
        for (size_t i = 0; i < m_reqs[r].n; i++) {
            const qobj *o = static_cast<const qobj *>(m_reqs[r].copies[i].val);
            if (o == nullptr) continue;
            if (o->encoding == OBJ_ENCODING_EMBSTR) {
                // The text follows the header in its block, which ends within 64 bytes of
                // it: when the block crosses into a second line, this byte is there.
                __builtin_prefetch(reinterpret_cast<const char *>(o) + 48);
            } else if (o->encoding != OBJ_ENCODING_INT) {
                // The first 64 bytes of the payload (a string's text, which the reply copies).
                const char *p = static_cast<const char *>(o->m_ptr);
                __builtin_prefetch(p);
                __builtin_prefetch(p + 63);
            }
        }
    }
    m_c = 0;
}

namespace {
// What AeLocker needs of a client: its lock.
struct ClientLockRef {
    fastlock &lock;
};

struct PrefetchedKey {
    sds key;
    qobj *val;
    std::unique_ptr<expireEntry> spexpire;
};
}  // namespace

size_t quarvDbPersistentData::prefetchKeysAsync(qobj *const *keys, int count, KeyWarmBatch &batch,
                                                fastlock *plockClient) {
    serverAssert(!GlobalLocksAcquired());
    serverAssert(serverTL != nullptr && !serverTL->gcEpoch.isReset());
    if (g_pserver->m_pstorageFactory != nullptr) {
        if (count == 0) return 0;
        std::optional<ClientLockRef> c;
        if (plockClient != nullptr) c.emplace(ClientLockRef{*plockClient});
        AeLocker locker;
        auto arm = [&] {
            if (c)
                locker.arm(&*c);
            else
                locker.arm(nullptr);
        };
        arm();
        // A load moves its tables to the provider only while no key in them came from it, and
        // its clients are answered LOADING anyway: nothing is brought in meanwhile.
        if (m_spstorage == nullptr || m_fAllChanged != 0 || g_pserver->loading.load(std::memory_order_relaxed) ||
            dictSize(m_pdict) == size())
            return 0;
        std::vector<sds> vecload;
        for (int j = 0; j < count; j++) {
            if (!sdsEncodedObject(keys[j])) continue;
            if (!asChain(this)->find_cached_threadsafe(szFromObj(keys[j]))) vecload.push_back(sdsdupshared(szFromObj(keys[j])));
        }
        if (vecload.empty()) return 0;
        // The provider this level names now: a swap may move it meanwhile, which the deletion
        // count then shows.
        std::shared_ptr<StorageCache> spstorage = m_spstorage;
        const uint64_t cdeletions = m_cdeletions.load(std::memory_order_relaxed);
        locker.disarm();

        std::vector<PrefetchedKey> vecloaded;
        for (sds key : vecload) {
            PrefetchedKey loaded{key, nullptr, nullptr};
            spstorage->retrieve(key, [&](const char *, size_t, const void *data, size_t cb) {
                loaded.val = deserializeStoredRecord(key, data, cb, &loaded.spexpire);
            });
            if (loaded.val != nullptr)
                vecloaded.push_back(std::move(loaded));
            else
                sdsfree(key);
        }
        if (vecloaded.empty()) return 0;

        arm();
        // A deletion since the unlocked reads may have been of one of these keys: none is
        // trusted, and the command reads its keys itself.
        const bool fTrusted = m_cdeletions.load(std::memory_order_relaxed) == cdeletions && m_spstorage == spstorage &&
                              m_fAllChanged == 0;
        const long long now = mstime();
        size_t cinserted = 0;
        for (PrefetchedKey &loaded : vecloaded) {
            if (!fTrusted || asChain(this)->find_cached_threadsafe(loaded.key) ||
                (loaded.spexpire != nullptr && loaded.spexpire->when() < now)) {
                decrRefCount(loaded.val);
                sdsfree(loaded.key);
                continue;
            }
            insertLoadedKey(loaded.key, loaded.val, std::move(loaded.spexpire));
            cinserted++;
        }
        return cinserted;
    }
    static const bool s_fEntriesReadable = zmalloc_freed_small_blocks_stay_mapped();
    if (!s_fEntriesReadable || count == 0) return 0;
    dict *d = liveTableUnlocked();
    if (d == nullptr) return 0;
    size_t cwarmed = 0;
    for (int j = 0; j < count; j++) {
        if (!sdsEncodedObject(keys[j])) continue;
        batch.add(d, keys[j]);
        cwarmed++;
    }
    return cwarmed;
}

// ---- Storage provider: change tracking and the write path ----

// States of a key in a deferred change set, in its entry's value.
enum : uint64_t { FLUSH_NEW = 0, FLUSH_UPDATE = 1, FLUSH_WRITTEN = 2, FLUSH_DELETED = 3 };

void quarvDbPersistentData::trackkey(const char *key, bool fUpdate) {
    if (m_fTrackingChanges.load(std::memory_order_relaxed) <= 0 || m_fAllChanged != 0 || m_spstorage == nullptr) return;
    if (m_dictChanged == nullptr) m_dictChanged = dictCreate(&dictChangeDescType, nullptr);
    if (dictFind(m_dictChanged, key) != nullptr) return;
    dictEntry *de = dictAddRaw(m_dictChanged, sdsdupshared(key), nullptr);
    serverAssert(de != nullptr);
    dictSetUnsignedIntegerVal(de, fUpdate ? 1 : 0);
    if (!fUpdate) ++m_cnewKeysPending;
}

void quarvDbPersistentData::trackChanges(bool fBulk, size_t sizeHint) {
    ++m_fTrackingChanges;
    if (fBulk) ++m_fAllChanged;
    if (sizeHint != 0 && m_spstorage != nullptr) {
        if (m_dictChanged == nullptr) m_dictChanged = dictCreate(&dictChangeDescType, nullptr);
        dictExpand(m_dictChanged, sizeHint);
    }
}

void quarvDbPersistentData::forgetStoredKey(const char *key) {
    m_cdeletions.fetch_add(1, std::memory_order_relaxed);
    if (m_dictChanged != nullptr) {
        dictEntry *de = dictFind(m_dictChanged, key);
        if (de != nullptr) {
            // A key never written is forgotten with its change: nothing reaches the provider.
            if (dictGetUnsignedIntegerVal(de) == 0) --m_cnewKeysPending;
            dictDelete(m_dictChanged, key);
        }
    }
    if (m_dictMemoryOnly != nullptr) dictDelete(m_dictMemoryOnly, key);
    sds keyT = sdsdupshared(key);
    if (m_fStorageFlushPending) {
        // The deferred writer checks a key's state and writes it under the same lock: it
        // either wrote the key already, and the erase below removes it, or it skips it.
        std::lock_guard<std::mutex> lg(m_mutexStorageFlush);
        if (m_dictChangedStorageFlush != nullptr) {
            dictEntry *de = dictFind(m_dictChangedStorageFlush, key);
            if (de != nullptr) {
                if (dictGetUnsignedIntegerVal(de) == FLUSH_NEW) m_cnewKeysFlushing.fetch_sub(1);
                if (dictGetUnsignedIntegerVal(de) != FLUSH_WRITTEN) dictSetUnsignedIntegerVal(de, FLUSH_DELETED);
            }
        }
        m_spstorage->erase(keyT);
    } else {
        m_spstorage->erase(keyT);
    }
    sdsfree(keyT);
}

void quarvDbPersistentData::storeChange(const quarvDbPersistentDataSnapshot *pdb, const char *key, bool fUpdate) {
    dict_iter itr = pdb->find_cached_threadsafe(key);
    if (!itr || itr.val() == nullptr) return;
    const qobj *o = static_cast<const qobj *>(itr.val());
    sds keyT = sdsdupshared(static_cast<const char *>(itr.key()));
    if (!FHasStoredForm(o)) {
        // Only the live level keeps memory-only keys; a deferred set hands them to
        // finishStorageFlush.
        if (pdb == asChain(this)) {
            if (fUpdate) m_spstorage->erase(keyT);
            if (m_dictMemoryOnly == nullptr) m_dictMemoryOnly = dictCreate(&dictMemoryOnlyType, nullptr);
            if (dictFind(m_dictMemoryOnly, keyT) == nullptr) {
                static bool s_fWarned = false;
                if (!s_fWarned) {
                    s_fWarned = true;
                    serverLog(LL_WARNING, "Nested hashes and scheduled jobs have no stored form: keys holding "
                                          "one stay in memory only");
                }
                dictAdd(m_dictMemoryOnly, sdsdupshared(keyT), nullptr);
            }
        } else {
            m_vecNoFormFlushed.emplace_back(sdsdupshared(keyT), fUpdate);
        }
        sdsfree(keyT);
        return;
    }
    // A key that had no stored form till now is new to the provider.
    if (pdb == asChain(this) && m_dictMemoryOnly != nullptr && dictDelete(m_dictMemoryOnly, keyT) == DICT_OK) fUpdate = false;
    sds rec;
    {
        std::unique_lock<fastlock> ul(g_expireLock);
        rec = serializeStoredRecord(pdb->getExpire(keyT), o);
    }
    serverAssert(rec != nullptr);
    m_spstorage->insert(keyT, rec, sdslen(rec), fUpdate);
    sdsfree(rec);
    sdsfree(keyT);
}

bool quarvDbPersistentData::storeKey(sds key, const qobj *o, bool fOverwrite) {
    if (m_spstorage == nullptr) return false;
    sds rec;
    {
        std::unique_lock<fastlock> ul(g_expireLock);
        rec = serializeStoredRecord(asChain(this)->getExpire(key), o);
    }
    if (rec == nullptr) return false;
    m_spstorage->insert(key, rec, sdslen(rec), fOverwrite);
    sdsfree(rec);
    return true;
}

void quarvDbPersistentData::storeDatabase() {
    if (m_dictMemoryOnly != nullptr) dictEmpty(m_dictMemoryOnly, nullptr);
    dictIterator *di = dictGetSafeIterator(m_pdict);
    for (dictEntry *de = dictNext(di); de != nullptr; de = dictNext(di))
        storeChange(asChain(this), static_cast<const char *>(dictGetKey(de)), false);
    dictReleaseIterator(di);
    const size_t cmemoryOnly = m_dictMemoryOnly != nullptr ? dictSize(m_dictMemoryOnly) : 0;
    serverAssert(m_spstorage->count() + cmemoryOnly == dictSize(m_pdict));
}

bool quarvDbPersistentData::processChanges(bool fSnapshot) {
    serverAssert(GlobalLocksAcquired());
    --m_fTrackingChanges;
    serverAssert(m_fTrackingChanges >= 0);
    if (m_spstorage == nullptr) return false;
    finishStorageFlush();
    if (m_fAllChanged == 0 && (m_dictChanged == nullptr || dictSize(m_dictChanged) == 0) && m_cnewKeysPending == 0)
        return false;
    m_spstorage->beginWriteBatch();
    if (fSnapshot && m_fAllChanged == 0 && dictSize(m_dictChanged) > 100) {
        const quarvDbPersistentDataSnapshot *psnapshot = createSnapshot(getMvccTstamp(), true);
        if (psnapshot != nullptr) {
            dict *dictChanged = m_dictChanged;
            // Deletions look keys up in the set while the writer walks it: no rehash may move
            // its entries.
            dictPauseRehashing(dictChanged);
            {
                std::lock_guard<std::mutex> lg(m_mutexStorageFlush);
                m_pdbSnapshotStorageFlush = psnapshot;
                m_dictChangedStorageFlush = dictChanged;
            }
            m_cnewKeysFlushing.store(static_cast<long long>(m_cnewKeysPending));
            m_fStorageFlushWritten.store(false, std::memory_order_relaxed);
            m_fStorageFlushPending = true;
            m_dictChanged = dictCreate(&dictChangeDescType, nullptr);
            m_cnewKeysPending = 0;
            return true;
        }
    }
    if (m_fAllChanged != 0) {
        if (dictSize(m_pdict) != 0 || m_spstorage->count() != 0) {
            m_spstorage->clearAsync();
            storeDatabase();
        }
        m_fAllChanged = 0;
    } else if (m_dictChanged != nullptr) {
        dictIterator *di = dictGetSafeIterator(m_dictChanged);
        for (dictEntry *de = dictNext(di); de != nullptr; de = dictNext(di))
            storeChange(asChain(this), static_cast<const char *>(dictGetKey(de)), dictGetUnsignedIntegerVal(de) != 0);
        dictReleaseIterator(di);
    }
    if (m_dictChanged != nullptr) dictEmpty(m_dictChanged, nullptr);
    m_cnewKeysPending = 0;
    return true;
}

void quarvDbPersistentData::commitChanges(const quarvDbPersistentDataSnapshot **psnapshotFree) {
    if (psnapshotFree != nullptr) *psnapshotFree = nullptr;
    if (m_spstorage == nullptr) return;
    dict *dictChanged;
    const quarvDbPersistentDataSnapshot *psnapshot;
    {
        std::lock_guard<std::mutex> lg(m_mutexStorageFlush);
        dictChanged = m_dictChangedStorageFlush;
        psnapshot = m_pdbSnapshotStorageFlush;
    }
    if (dictChanged != nullptr) {
        serverAssert(psnapshotFree != nullptr);
        dictIterator *di = dictGetIterator(dictChanged);
        for (dictEntry *de = dictNext(di); de != nullptr; de = dictNext(di)) {
            std::lock_guard<std::mutex> lg(m_mutexStorageFlush);
            const uint64_t state = dictGetUnsignedIntegerVal(de);
            if (state == FLUSH_DELETED) continue;
            storeChange(psnapshot, static_cast<const char *>(dictGetKey(de)), state == FLUSH_UPDATE);
            if (state == FLUSH_NEW) m_cnewKeysFlushing.fetch_sub(1);
            dictSetUnsignedIntegerVal(de, FLUSH_WRITTEN);
        }
        dictReleaseIterator(di);
        {
            std::lock_guard<std::mutex> lg(m_mutexStorageFlush);
            m_dictChangedStorageFlush = nullptr;
            m_pdbSnapshotStorageFlush = nullptr;
        }
        dictResumeRehashing(dictChanged);
        dictRelease(dictChanged);
        *psnapshotFree = psnapshot;
        m_fStorageFlushWritten.store(true, std::memory_order_release);
    }
    m_spstorage->endWriteBatch();
}

void quarvDbPersistentData::finishStorageFlush() {
    serverAssert(GlobalLocksAcquired());
    if (!m_fStorageFlushPending) return;
    // The writer needs no lock this thread holds (a flush writes the sets of all its databases
    // before it ends any snapshot, which takes the global lock), and a set is written within a
    // flush period.
    while (!m_fStorageFlushWritten.load(std::memory_order_acquire)) usleep(100);
    m_fStorageFlushPending = false;
    for (auto &p : m_vecNoFormFlushed) {
        dict_iter itr = asChain(this)->find_cached_threadsafe(p.first);
        if (itr && itr.val() != nullptr && !FHasStoredForm(static_cast<const qobj *>(itr.val()))) {
            if (p.second) m_spstorage->erase(p.first);
            if (m_dictMemoryOnly == nullptr) m_dictMemoryOnly = dictCreate(&dictMemoryOnlyType, nullptr);
            if (dictFind(m_dictMemoryOnly, p.first) == nullptr) dictAdd(m_dictMemoryOnly, sdsdupshared(p.first), nullptr);
        }
        sdsfree(p.first);
    }
    m_vecNoFormFlushed.clear();
}

bool quarvDbPersistentData::removeCachedValue(const char *key, dictEntry **ppde) {
    serverAssert(m_spstorage != nullptr);
    if (ppde != nullptr) *ppde = nullptr;
    // Every value is unwritten after an emptying, and a pending deferred set may not be in the
    // provider yet.
    if (m_fAllChanged != 0 || m_fStorageFlushPending) return false;
    if (m_dictChanged != nullptr && dictFind(m_dictChanged, key) != nullptr) return false;
    if (m_dictMemoryOnly != nullptr && dictFind(m_dictMemoryOnly, key) != nullptr) return false;
    m_spstorage->batch_lock();
    bool fRemoved;
    if (ppde != nullptr) {
        *ppde = dictUnlink(m_pdict, key);
        fRemoved = *ppde != nullptr;
    } else {
        fRemoved = dictDelete(m_pdict, key) == DICT_OK;
    }
    m_spstorage->batch_unlock();
    return fRemoved;
}

void quarvDbPersistentData::removeAllCachedValues() {
    serverAssert(GlobalLocksAcquired());
    if (m_spstorage == nullptr) return;
    flushStorage(false);
    if (m_dictMemoryOnly != nullptr && dictSize(m_dictMemoryOnly) != 0) {
        // Memory-only values stay: the others leave one by one.
        dictIterator *di = dictGetSafeIterator(m_pdict);
        for (dictEntry *de = dictNext(di); de != nullptr; de = dictNext(di)) {
            if (dictFind(m_dictMemoryOnly, dictGetKey(de)) == nullptr) dictDelete(m_pdict, dictGetKey(de));
        }
        dictReleaseIterator(di);
        return;
    }
    // Every level below is in the provider now: stop reading through them, or their values
    // stay cached and come back into this table when their snapshots end.
    detachSnapshots();
    if (m_pdict->pauserehash != 0 || m_pdict->refcount != 1) {
        dictEmpty(m_pdict, nullptr);
        return;
    }
    discontinueAsyncRehash(m_pdict);
    dict *dictOld = m_pdict;
    dict *dictNew = dictCreate(&dbDictType, this);
    dictExpand(dictNew, dictSize(dictOld) / 2);
    __atomic_store_n(&m_pdict, dictNew, __ATOMIC_RELEASE);
    if (g_pserver->asyncworkqueue != nullptr)
        g_pserver->asyncworkqueue->AddWorkFunction([dictOld] { dictRelease(dictOld); }, false);
    else
        dictRelease(dictOld);
}

void quarvDbPersistentData::flushStorage(bool fAll) {
    serverAssert(GlobalLocksAcquired());
    if (m_spstorage == nullptr) return;
    finishStorageFlush();
    // processChanges lowers tracking by one: this flush leaves it as it was.
    trackChanges(fAll);
    if (processChanges(false)) commitChanges();
}

bool quarvDbPersistentData::FCanHandTableToStorage() const {
    if (m_spstorage == nullptr || m_fAllChanged != 0 || m_pdbSnapshot != nullptr) return false;
    // A key recorded once is recorded as new only while it was never written: every live key
    // is such a key exactly when the counts meet. Keys without a stored form stay live.
    const size_t cmemoryOnly = m_dictMemoryOnly != nullptr ? dictSize(m_dictMemoryOnly) : 0;
    return m_cnewKeysPending + cmemoryOnly == dictSize(m_pdict);
}

void quarvDbPersistentData::processChangesAsync(std::atomic<int> &pendingJobs,
                                                const std::function<void(std::function<void()>)> &post) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(FCanHandTableToStorage());
    ++pendingJobs;
    if (m_dictChanged != nullptr) dictEmpty(m_dictChanged, nullptr);
    m_cnewKeysPending = 0;
    // Pending steps would relink entries into a table that has left the database.
    discontinueAsyncRehash(m_pdict);
    dict *dictOld = m_pdict;
    __atomic_store_n(&m_pdict, dictCreate(&dbDictType, this), __ATOMIC_RELEASE);
    std::shared_ptr<StorageCache> spstorage = m_spstorage;
    // Records are built with their expiries now, under the lock, as the expire set may change.
    std::vector<sds> veckeys, vecvals;
    std::vector<std::pair<sds, bool>> vecnoform;
    {
        std::unique_lock<fastlock> ul(g_expireLock);
        dictIterator *di = dictGetIterator(dictOld);
        for (dictEntry *de = dictNext(di); de != nullptr; de = dictNext(di)) {
            const char *key = static_cast<const char *>(dictGetKey(de));
            const qobj *o = static_cast<const qobj *>(dictGetVal(de));
            if (!FHasStoredForm(o)) {
                // Put back: memory-only values never leave the table.
                incrRefCount(o);
                dictAdd(m_pdict, sdsdupshared(key), const_cast<qobj *>(o));
                if (m_dictMemoryOnly == nullptr) m_dictMemoryOnly = dictCreate(&dictMemoryOnlyType, nullptr);
                // An earlier hand-over of the same load may have recorded it.
                if (dictFind(m_dictMemoryOnly, key) == nullptr) dictAdd(m_dictMemoryOnly, sdsdupshared(key), nullptr);
                continue;
            }
            veckeys.push_back(sdsdupshared(key));
            vecvals.push_back(serializeStoredRecord(asChain(this)->getExpire(key), o));
        }
        dictReleaseIterator(di);
    }
    auto job = [spstorage, dictOld, veckeys = std::move(veckeys), vecvals = std::move(vecvals), &pendingJobs]() mutable {
        std::vector<size_t> cbkeys, cbvals;
        for (sds k : veckeys) cbkeys.push_back(sdslen(k));
        for (sds v : vecvals) cbvals.push_back(sdslen(v));
        spstorage->bulkInsert(veckeys.data(), cbkeys.data(), vecvals.data(), cbvals.data(), veckeys.size());
        for (sds k : veckeys) sdsfree(k);
        for (sds v : vecvals) sdsfree(v);
        dictRelease(dictOld);
        --pendingJobs;
    };
    if (post)
        post(std::move(job));
    else if (g_pserver->asyncworkqueue != nullptr)
        g_pserver->asyncworkqueue->AddWorkFunction(std::move(job), false);
    else
        job();
}

void quarvDbPersistentData::setStorageProvider(std::shared_ptr<StorageCache> pstorage) {
    serverAssert(m_spstorage == nullptr);
    m_spstorage = std::move(pstorage);
}

void quarvDbPersistentData::endStorageProvider() {
    serverAssert(m_spstorage != nullptr);
    finishStorageFlush();
    m_spstorage = nullptr;
    // What was recorded for the provider has nowhere to go.
    if (m_dictChanged != nullptr) dictEmpty(m_dictChanged, nullptr);
    if (m_dictMemoryOnly != nullptr) dictEmpty(m_dictMemoryOnly, nullptr);
    m_cnewKeysPending = 0;
    m_fAllChanged = 0;
}

void quarvDbPersistentData::expandStorageCache(uint64_t slots) {
    if (m_spstorage != nullptr) m_spstorage->expand(slots);
}

std::unique_ptr<StorageCache> quarvDbPersistentData::cloneStorageCache() const {
    serverAssert(GlobalLocksAcquired());
    serverAssert(m_spstorage != nullptr);
    return m_spstorage->clone();
}

void quarvDbPersistentData::bulkDirectStorageInsert(char **rgKeys, size_t *rgcbKeys, char **rgVals, size_t *rgcbVals,
                                                    size_t celem) {
    serverAssert(m_spstorage != nullptr);
    m_spstorage->bulkInsert(rgKeys, rgcbKeys, rgVals, rgcbVals, celem);
}

bool quarvDbPersistentData::keycacheIsEnabled() const {
    return m_spstorage != nullptr && m_spstorage->keycacheIsEnabled();
}

void quarvDbPersistentData::disableKeyCache() {
    if (m_spstorage != nullptr) m_spstorage->emergencyFreeCache();
}

// ---- Expire set of one level ----

void quarvDbPersistentData::setExpire(const qobj *key, const qobj *subkey, long long when) {
    std::unique_lock<fastlock> ul(g_expireLock);
    dict_iter itr = find(szFromObj(key));
    serverAssert(itr);
    trackkey(static_cast<const char *>(itr.key()), true);
    qobj *val = static_cast<qobj *>(itr.val());
    if (val->getrefcount() == OBJ_SHARED_REFCOUNT) {
        // The expire bit lives in the object: a shared one cannot carry it.
        val = dupStringObject(val);
        itr.setval(val);
    }
    const char *szSubkey = nullptr;
    if (subkey != nullptr) {
        serverAssert(sdsEncodedObject(subkey));
        szSubkey = szFromObj(subkey);
    }
    if (!val->FExpires()) {
        m_setexpire->insert(expireEntry(static_cast<const char *>(itr.key()), szSubkey, when));
        val->SetFExpires(true);
        return;
    }
    m_setexpire->RehashStep();
    auto itrExpire = m_setexpire->find(sdsview(static_cast<sds>(itr.key())));
    serverAssert(itrExpire != m_setexpire->end());
    expireEntry e(std::move(*itrExpire));
    m_setexpire->erase(itrExpire);
    e.update(szSubkey, when);
    m_setexpire->insert(std::move(e));
}

void quarvDbPersistentData::setExpire(expireEntry &&e) {
    std::unique_lock<fastlock> ul(g_expireLock);
    m_setexpire->insert(std::move(e));
}

int quarvDbPersistentData::removeExpire(const qobj *, dict_iter itr) {
    serverAssert(itr);
    std::unique_lock<fastlock> ul(g_expireLock);
    qobj *val = static_cast<qobj *>(itr.val());
    if (!val->FExpires()) return 0;
    trackkey(static_cast<const char *>(itr.key()), true);
    m_setexpire->RehashStep();
    auto itrExpire = m_setexpire->find(sdsview(static_cast<sds>(itr.key())));
    serverAssert(itrExpire != m_setexpire->end());
    m_setexpire->erase(itrExpire);
    val->SetFExpires(false);
    return 1;
}

bool quarvDbPersistentData::removeSubkeyExpire(const qobj *key, const qobj *subkey) {
    dict_iter de = find(szFromObj(key));
    serverAssert(de);
    std::unique_lock<fastlock> ul(g_expireLock);
    qobj *val = static_cast<qobj *>(de.val());
    if (!val->FExpires()) return false;
    m_setexpire->RehashStep();
    auto itr = m_setexpire->find(sdsview(static_cast<sds>(de.key())));
    serverAssert(itr != m_setexpire->end());
    serverAssert(itr->key() == de.key());
    if (!itr->FFat()) return false;
    serverAssert(sdsEncodedObject(subkey));
    const bool fRemoved = itr->pfatentry()->removeSubkey(szFromObj(subkey));
    if (itr->pfatentry()->FEmpty()) removeExpire(key, de);
    return fRemoved;
}

void quarvDbPersistentData::resortExpire(expireEntry &e) {
    std::unique_lock<fastlock> ul(g_expireLock);
    m_setexpire->RehashStep();
    auto itr = m_setexpire->find(sdsview(const_cast<char *>(e.key())));
    serverAssert(itr != m_setexpire->end());
    expireEntry eLocal(std::move(*itr));
    m_setexpire->erase(itr);
    m_setexpire->insert(std::move(eLocal));
}

std::unique_ptr<expireEntry> quarvDbPersistentData::takeExpire(const qobj *key) {
    dict_iter itr = find(szFromObj(key));
    if (!itr) return nullptr;
    std::unique_lock<fastlock> ul(g_expireLock);
    qobj *val = static_cast<qobj *>(itr.val());
    if (!val->FExpires()) return nullptr;
    trackkey(static_cast<const char *>(itr.key()), true);
    m_setexpire->RehashStep();
    auto itrExpire = m_setexpire->find(sdsview(static_cast<sds>(itr.key())));
    serverAssert(itrExpire != m_setexpire->end());
    auto spe = std::make_unique<expireEntry>(std::move(*itrExpire));
    m_setexpire->erase(itrExpire);
    val->SetFExpires(false);
    return spe;
}

// ---- Expiry reads of a level ----

expireEntry *quarvDbPersistentDataSnapshot::getExpire(const char *key) {
    serverAssert(g_expireLock.fOwnLock());
    std::unique_lock<fastlock> ul(g_expireLock);
    if (m_setexpire->empty()) return nullptr;
    m_setexpire->RehashStep();
    auto itr = m_setexpire->find(sdsview(const_cast<char *>(key)));
    if (itr == m_setexpire->end()) return nullptr;
    return &*itr;
}

const expireEntry *quarvDbPersistentDataSnapshot::getExpire(const char *key) const {
    serverAssert(g_expireLock.fOwnLock());
    std::unique_lock<fastlock> ul(g_expireLock);
    if (m_setexpire->empty()) return nullptr;
    auto itr = static_cast<const expireset *>(m_setexpire)->find(sdsview(const_cast<char *>(key)));
    if (itr == m_setexpire->end()) return nullptr;
    return &*itr;
}

// ---- Keyspace events ----

namespace {

const keyspaceListener *s_rgListeners[KEYSPACE_LISTENERS_MAX];
int s_cListeners = 0;

void raiseDbEmptying(quarvDb *db) {
    for (int i = 0; i < s_cListeners; i++)
        if (s_rgListeners[i]->dbEmptying != nullptr) s_rgListeners[i]->dbEmptying(db);
}

}  // namespace

void registerKeyspaceListener(const keyspaceListener *l) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(s_cListeners < KEYSPACE_LISTENERS_MAX);
    s_rgListeners[s_cListeners++] = l;
}

void unregisterKeyspaceListener(const keyspaceListener *l) {
    serverAssert(GlobalLocksAcquired());
    const auto end = s_rgListeners + s_cListeners;
    const auto it = std::find(s_rgListeners, end, l);
    serverAssert(it != end);
    std::copy(it + 1, end, it);
    s_cListeners--;
}

void signalModifiedKey(client *c, quarvDb *db, qobj *key) {
    for (int i = 0; i < s_cListeners; i++)
        if (s_rgListeners[i]->keyModified != nullptr) s_rgListeners[i]->keyModified(c, db, key);
}

void signalKeyspaceEvent(int type, const char *event, qobj *key, int dbid) {
    for (int i = 0; i < s_cListeners; i++)
        if (s_rgListeners[i]->keyEvent != nullptr) s_rgListeners[i]->keyEvent(type, event, key, dbid);
}

void signalKeyAsReady(quarvDb *db, const char *key, size_t keylen, int type) {
    for (int i = 0; i < s_cListeners; i++)
        if (s_rgListeners[i]->keyReady != nullptr) s_rgListeners[i]->keyReady(db, key, keylen, type);
}

void signalKeyAsReady(quarvDb *db, qobj *key, int type) {
    qobj *text = getDecodedObject(key);
    signalKeyAsReady(db, szFromObj(text), sdslen(szFromObj(text)), type);
    decrRefCount(text);
}

// ---- Databases ----

static void freeSdsVoid(void *p) { sdsfree(static_cast<sds>(p)); }

void quarvDb::initialize(int idNew) {
    quarvDbPersistentData::initialize();
    expireitr = m_setexpire->end();
    blocking_keys = dictCreate(&keylistDictType, nullptr);
    ready_keys = dictCreate(&objectKeyPointerValueDictType, nullptr);
    watched_keys = dictCreate(&keylistDictType, nullptr);
    id = idNew;
    avg_ttl = 0;
    last_expire_set = 0;
    defrag_later = listCreate();
    listSetFreeMethod(defrag_later, freeSdsVoid);
}

quarvDb::~quarvDb() {
    if (watched_keys != nullptr) dictRelease(watched_keys);
    if (ready_keys != nullptr) dictRelease(ready_keys);
    if (blocking_keys != nullptr) dictRelease(blocking_keys);
    if (defrag_later != nullptr) listRelease(defrag_later);
}

long long quarvDb::clear(bool fAsync, void (*callback)(void *)) {
    // Watchers must see the keys that are about to go.
    raiseDbEmptying(this);
    const long long removed = static_cast<long long>(size());
    if (fAsync)
        emptyDbAsync();
    else
        quarvDbPersistentData::clear(callback);
    expireitr = m_setexpire->end();
    // Cluster mode keeps keys in database 0 only: its keys leave the slot index with it.
    if (g_pserver->cluster_enabled && id == 0 && g_pserver->slot_keys != nullptr) slotToKeyFlush(fAsync);
    return removed;
}

bool quarvDb::FKeyExpires(const char *key) {
    std::unique_lock<fastlock> ul(g_expireLock);
    return getExpire(key) != nullptr;
}

namespace {

// A key a provider holds when its database attaches it; privdata points at the database number.
void storedKeyLoaded(const char *key, size_t cchKey, void *privdata) {
    qobj *keyobj = createStringObject(key, cchKey);
    signalKeyspaceEvent(NOTIFY_LOADED, "loaded", keyobj, *static_cast<const int *>(privdata));
    decrRefCount(keyobj);
}

// The key never passes through the keyspace's add path, so the slot index learns of it here.
void storedKeyLoadedCluster(const char *key, size_t cchKey, void *privdata) {
    slotToKeyUpdateKeyCore(key, cchKey, 1);
    storedKeyLoaded(key, cchKey, privdata);
}

}  // namespace

void quarvDb::storageProviderInitialize() {
    IStorageFactory *factory = g_pserver->m_pstorageFactory;
    if (factory == nullptr) return;
    auto spcache = std::make_shared<StorageCache>(nullptr, factory->FSlow());
    // Modules are loaded and the cluster state built by now: they hear of every key the
    // provider already holds.
    StorageCache::load_iter_data data{spcache.get(),
                                      g_pserver->cluster_enabled ? storedKeyLoadedCluster : storedKeyLoaded, &id};
    spcache->setStorage(std::shared_ptr<IStorage>(factory->create(id, StorageCache::key_load_itr, &data)));
    setStorageProvider(std::move(spcache));
}

void quarvDb::storageProviderDelete() {
    if (g_pserver->m_pstorageFactory != nullptr && m_spstorage != nullptr) endStorageProvider();
}

void initDatabases() {
    // Snapshots hand what readers may still see to the collectors.
    if (g_pserver->garbageCollector == nullptr) g_pserver->garbageCollector = new serverGarbageCollector();
    quarvDb **rgdb = static_cast<quarvDb **>(zcalloc(sizeof(quarvDb *) * cserver.dbnum));
    for (int j = 0; j < cserver.dbnum; j++) {
        rgdb[j] = new quarvDb(j);
        rgdb[j]->initialize(j);
    }
    if (g_pserver->db != nullptr) zfree(g_pserver->db);
    g_pserver->db = rgdb;
}

int dbnumFromDb(quarvDb *db) {
    for (int j = 0; j < cserver.dbnum; ++j) {
        if (g_pserver->db[j] == db) return j;
    }
    serverPanic("invalid database pointer");
}

namespace {
// The database that holds a backup snapshot's data: a swap moves data between numbers.
quarvDb *dbOfBackupSnapshot(const quarvDbPersistentDataSnapshot *psnapshot) {
    for (int j = 0; j < cserver.dbnum; ++j) {
        if (g_pserver->db[j]->dataId() == psnapshot->dataId()) return g_pserver->db[j];
    }
    serverPanic("a backup snapshot of no database");
}
}  // namespace

dbBackup *backupDb() {
    serverAssert(GlobalLocksAcquired());
    auto *backup = new dbBackup();
    for (int j = 0; j < cserver.dbnum; ++j) {
        const quarvDbPersistentDataSnapshot *psnapshot = g_pserver->db[j]->createSnapshot(LLONG_MAX, false, true);
        backup->dbarray.push_back(psnapshot);
    }
    // The index goes with the data it counts; the load fills a new one.
    if (g_pserver->cluster_enabled) {
        backup->slot_keys = g_pserver->slot_keys;
        g_pserver->slot_keys = new slotKeyIndex();
        slotToKeyFlush(false);
    }
    return backup;
}

void restoreDbBackup(dbBackup *backup) {
    serverAssert(GlobalLocksAcquired());
    bool fDb0Restored = false;
    for (const quarvDbPersistentDataSnapshot *psnapshot : backup->dbarray) {
        quarvDb *db = dbOfBackupSnapshot(psnapshot);
        if (db->FCanRestoreSnapshot(psnapshot)) {
            db->restoreSnapshot(psnapshot);
            if (db == g_pserver->db[0]) fDb0Restored = true;
        } else {
            // A snapshot made during the load still holds the levels above the backup: they
            // cannot be dropped from under its reader.
            serverLog(
                LL_WARNING,
                "Database %d cannot go back to its backup: a snapshot made since is still in use. It stays empty.",
                db->id);
            db->endSnapshot(psnapshot);
        }
    }
    if (backup->slot_keys != nullptr) {
        serverAssert(g_pserver->slot_keys->slots_to_keys->numele == 0);
        if (fDb0Restored) {
            raxFree(g_pserver->slot_keys->slots_to_keys);
            delete g_pserver->slot_keys;
            g_pserver->slot_keys = backup->slot_keys;
        } else {
            // Database 0 stays empty, and so does its index.
            freeSlotsToKeysMap(backup->slot_keys->slots_to_keys, false);
            delete backup->slot_keys;
        }
    }
    delete backup;
}

void discardDbBackup(dbBackup *backup, int flags, void (*)(void *)) {
    serverAssert(GlobalLocksAcquired());
    for (const quarvDbPersistentDataSnapshot *psnapshot : backup->dbarray)
        dbOfBackupSnapshot(psnapshot)->endSnapshot(psnapshot);
    if (backup->slot_keys != nullptr) {
        freeSlotsToKeysMap(backup->slot_keys->slots_to_keys, (flags & EMPTYDB_ASYNC) != 0);
        delete backup->slot_keys;
    }
    delete backup;
}

long long dbTotalServerKeyCount() {
    long long total = 0;
    for (int j = 0; j < cserver.dbnum; j++) total += g_pserver->db[j]->size();
    return total;
}

// ---- Emptying and swapping databases ----

long long emptyDbStructure(quarvDb **dbarray, int dbnum, bool async, void (*callback)(void *)) {
    serverAssert(GlobalLocksAcquired());
    const int startdb = dbnum == -1 ? 0 : dbnum;
    const int enddb = dbnum == -1 ? cserver.dbnum - 1 : dbnum;
    long long removed = 0;
    for (int j = startdb; j <= enddb; j++) {
        removed += dbarray[j]->clear(async, callback);
        dbarray[j]->avg_ttl = 0;
    }
    return removed;
}

void signalFlushedDb(int dbid, int async) {
    serverAssert(GlobalLocksAcquired());
    const int startdb = dbid == -1 ? 0 : dbid;
    const int enddb = dbid == -1 ? cserver.dbnum - 1 : dbid;
    for (int j = startdb; j <= enddb; j++) raiseDbEmptying(g_pserver->db[j]);
    for (int i = 0; i < s_cListeners; i++)
        if (s_rgListeners[i]->flushing != nullptr) s_rgListeners[i]->flushing(async);
}

long long emptyDb(int dbnum, int flags, void (*callback)(void *)) {
    serverAssert(GlobalLocksAcquired());
    if (dbnum < -1 || dbnum >= cserver.dbnum) {
        errno = EINVAL;
        return -1;
    }
    const bool async = (flags & EMPTYDB_ASYNC) != 0;
    for (int i = 0; i < s_cListeners; i++)
        if (s_rgListeners[i]->flushStarting != nullptr) s_rgListeners[i]->flushStarting(dbnum, async);
    signalFlushedDb(dbnum, async);
    const long long removed = emptyDbStructure(g_pserver->db, dbnum, async, callback);
    // The record of keys clients gave an expiry on a replica names keys that are all gone.
    if (dbnum == -1) flushSlaveKeysWithExpireList();
    for (int i = 0; i < s_cListeners; i++)
        if (s_rgListeners[i]->flushEnded != nullptr) s_rgListeners[i]->flushEnded(dbnum, async);
    return removed;
}

void scanDatabaseForReadyLists(quarvDb *db) {
    serverAssert(GlobalLocksAcquired());
    if (dictSize(db->blocking_keys) == 0) return;
    dictIterator *di = dictGetSafeIterator(db->blocking_keys);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *key = static_cast<qobj *>(dictGetKey(de));
        // A plain read: a key only a snapshot holds is not copied up just to learn its type.
        qobj *text = getDecodedObject(key);
        dict_iter itr = db->find_cached_threadsafe(szFromObj(text));
        decrRefCount(text);
        const auto *val = itr ? static_cast<const qobj *>(itr.val()) : nullptr;
        if (val != nullptr) signalKeyAsReady(db, key, val->type);
    }
    dictReleaseIterator(di);
}

int dbSwapDatabases(int id1, int id2) {
    serverAssert(GlobalLocksAcquired());
    if (id1 < 0 || id1 >= cserver.dbnum || id2 < 0 || id2 >= cserver.dbnum) return -1;
    if (id1 != id2) {
        quarvDb *db1 = g_pserver->db[id1];
        quarvDb *db2 = g_pserver->db[id2];
        // A watched key changes when it exists on either side, also when it appears where it
        // was absent; client-side caches remember keys by name alone, whatever the database:
        // they drop everything. The data stays in its object, so before or after is alike.
        for (int i = 0; i < s_cListeners; i++)
            if (s_rgListeners[i]->dbsSwapping != nullptr) s_rgListeners[i]->dbsSwapping(db1, db2);
        // Whole objects move, with their data, snapshots and what other threads read of them
        // without the global lock: nothing they read changes here. Each number keeps its id
        // and the keys clients are blocked on there.
        g_pserver->db[id1] = db2;
        g_pserver->db[id2] = db1;
        std::swap(db1->id, db2->id);
        std::swap(db1->blocking_keys, db2->blocking_keys);
        scanDatabaseForReadyLists(g_pserver->db[id1]);
        scanDatabaseForReadyLists(g_pserver->db[id2]);
    }
    for (int i = 0; i < s_cListeners; i++)
        if (s_rgListeners[i]->dbsSwapped != nullptr) s_rgListeners[i]->dbsSwapped(id1, id2);
    return 0;
}

// ---- Lookups ----

void updateLFU(qobj *val) {
    unsigned long counter = LFUDecrAndReturn(val);
    counter = LFULogIncr(static_cast<uint8_t>(counter));
    val->lru = (LFUGetTimeInMinutes() << 8) | counter;
}

// Requires: the global lock is held. The clock is written only under it (see object.h).
static void touchValue(qobj *val) {
    serverAssert(GlobalLocksAcquired());
    // A save reads the values while it runs: a child shares their pages, a save thread reads
    // them without the lock.
    if (g_pserver->child_pid != -1 || g_pserver->qdbThreadVars.fQdbThreadActive) return;
    // A shared object's clock belongs to no key, and threads reading snapshots without the
    // global lock read its header.
    if (val->getrefcount() == OBJ_SHARED_REFCOUNT) return;
    if (g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LFU)
        updateLFU(val);
    else
        val->lru = LRU_CLOCK();
}

static bool FHasMasters() { return g_pserver->masters != nullptr && listLength(g_pserver->masters) > 0; }

static KeyspaceClientTests s_clientTests;

void setKeyspaceClientTests(const KeyspaceClientTests &tests) { s_clientTests = tests; }

qobj *lookupKeyReadWithFlags(quarvDb *db, qobj *key, int flags) {
    serverAssert((flags & LOOKUP_UPDATEMVCC) == 0);
    const char *szKey = szFromObj(key);
    dict_iter itr = g_pserver->m_pstorageFactory != nullptr ? db->find(szKey) : db->find_cached_threadsafe(szKey);
    qobj *val = itr ? static_cast<qobj *>(itr.val()) : nullptr;
    // Only a value carrying the expire bit has an entry to check: the common read stays at
    // one hash of the key.
    if (val != nullptr && val->FExpires() && expireIfNeeded(db, key) == 1) {
        if (!FHasMasters()) {
            val = nullptr;
        } else {
            client *cur = serverTL != nullptr ? serverTL->current_client : nullptr;
            serverAssert(s_clientTests.commandReadOnly != nullptr);
            if (cur != nullptr && !g_subsystemHooks.FActiveMaster(cur) && s_clientTests.commandReadOnly(cur)) {
                val = nullptr;
            } else {
                // An active replica deleted the key; a plain one keeps it for its master.
                itr = db->find_cached_threadsafe(szKey);
                val = itr ? static_cast<qobj *>(itr.val()) : nullptr;
            }
        }
    }
    if (val != nullptr) {
        // A value still held by a snapshot below is read by other threads without the global
        // lock: it keeps its clock until a change brings the key up into the live table.
        if (!(flags & LOOKUP_NOTOUCH) && itr.table() == db->dictUnsafeKeyOnly()) touchValue(val);
        g_pserver->stat_keyspace_hits++;
        return val;
    }
    if (!(flags & LOOKUP_NONOTIFY)) signalKeyspaceEvent(NOTIFY_KEY_MISS, "keymiss", key, db->id);
    g_pserver->stat_keyspace_misses++;
    return nullptr;
}

qobj *lookupKeyRead(quarvDb *db, qobj *key) {
    serverAssert(GlobalLocksAcquired());
    return lookupKeyReadWithFlags(db, key, LOOKUP_NONE);
}

qobj *lookupKeyWriteWithFlags(quarvDb *db, qobj *key, int flags) {
    const char *szKey = szFromObj(key);
    dict_iter itr = db->find(szKey);
    qobj *val = itr ? static_cast<qobj *>(itr.val()) : nullptr;
    if (val != nullptr && val->FExpires() && expireIfNeeded(db, key) == 1) {
        itr = db->find(szKey);
        val = itr ? static_cast<qobj *>(itr.val()) : nullptr;
    }
    if (val == nullptr) return nullptr;
    if (!(flags & LOOKUP_NOTOUCH)) touchValue(val);
    if (FObjectsCarryMvcc()) {
        // A shared value would carry one stamp for every key holding it.
        if (val->getrefcount() == OBJ_SHARED_REFCOUNT) {
            val = dupStringObject(val);
            db->updateValue(itr, val);
        }
        setMvccTstamp(val, getMvccTstamp());
    }
    db->trackkey(szKey, true);
    return val;
}

qobj *lookupKeyWrite(quarvDb *db, qobj *key) { return lookupKeyWriteWithFlags(db, key, LOOKUP_NONE); }

// Counts a read served from a snapshot, without the global lock, as a hit or a miss.
static const qobj *countSnapshotRead(const qobj *val) {
    (val != nullptr ? serverTL->stat_snapshot_keyspace_hits : serverTL->stat_snapshot_keyspace_misses)
        .fetch_add(1, std::memory_order_relaxed);
    return val;
}

SnapshotReadVerdict snapshotReadVerdict(const quarvDb *db, const quarvDbPersistentDataSnapshot *psnapshot,
                                        qobj *const *keys, int count, uint64_t mvccSeen, monotime usNow) {
    // A snapshot of another database never answers for this one.
    if (psnapshot->dataId() != db->dataId()) return SnapshotReadVerdict::Stale;
    if (psnapshot->FStale(usNow)) return SnapshotReadVerdict::Stale;
    if (psnapshot->mvccCheckpoint() >= mvccSeen) return SnapshotReadVerdict::Serve;
    for (int j = 0; j < count; j++) {
        if (db->FKeyChangedAbove(psnapshot, szFromObj(keys[j]))) return SnapshotReadVerdict::KeyChanged;
    }
    return SnapshotReadVerdict::Serve;
}

qobj_roptr lookupKeyReadIn(quarvDb *db, const quarvDbPersistentDataSnapshot *psnapshot, qobj *key) {
    if (psnapshot == nullptr) return lookupKeyReadWithFlags(db, key, LOOKUP_NONE);
    dict_iter itr = psnapshot->find_cached_threadsafe(szFromObj(key));
    const qobj *o = itr ? static_cast<const qobj *>(itr.val()) : nullptr;
    // The live expire set decides, as for a locked read; only a value that had an expiry
    // when the snapshot was made needs the look (and its lock).
    if (o != nullptr && o->FExpires() && keyIsExpired(db, key)) o = nullptr;
    return countSnapshotRead(o);
}

// ---- Add, overwrite, delete ----

bool dbAddCore(quarvDb *db, sds key, qobj *val, bool fUpdateMvcc, bool fAssumeNew, dict_iter *piterExisting) {
    serverAssert(!val->FExpires());
    qobj *valStored = val;
    if (fUpdateMvcc && FObjectsCarryMvcc()) {
        if (valStored->getrefcount() == OBJ_SHARED_REFCOUNT) valStored = dupStringObject(valStored);
        setMvccTstamp(valStored, getMvccTstamp());
    }
    sds copy = sdsdupshared(key);
    if (!db->insert(copy, valStored, fAssumeNew, piterExisting)) {
        sdsfree(copy);
        if (valStored != val) decrRefCount(valStored);
        return false;
    }
    signalKeyAsReady(db, key, sdslen(key), val->type);
    if (g_pserver->cluster_enabled) slotToKeyAdd(key);
    return true;
}

void dbAdd(quarvDb *db, qobj *key, qobj *val) {
    const bool fInserted = dbAddCore(db, szFromObj(key), val, true);
    serverAssert(fInserted);
}

void updateExpire(quarvDb *db, sds key, qobj *valOld, qobj *valNew) {
    serverAssert(valOld->FExpires());
    serverAssert(!valNew->FExpires());
    serverAssert(db->FKeyExpires((const char *)key));
    std::unique_lock<fastlock> ul(g_expireLock);
    valNew->SetFExpires(true);
    valOld->SetFExpires(false);
}

void dbOverwriteCore(quarvDb *db, dict_iter itr, sds key, qobj *val, bool fUpdateMvcc, bool fRemoveExpire) {
    qobj *old = static_cast<qobj *>(itr.val());
    if (old->FExpires()) {
        if (fRemoveExpire) {
            quarvObjectStack keyobj;
            initStaticStringObject(keyobj, key);
            db->removeExpire(&keyobj, itr);
        } else {
            if (val->getrefcount() == OBJ_SHARED_REFCOUNT) val = dupStringObject(val);
            updateExpire(db, static_cast<sds>(itr.key()), old, val);
        }
    }
    if (fUpdateMvcc) {
        if (val->getrefcount() == OBJ_SHARED_REFCOUNT) val = dupStringObject(val);
        if (FObjectsCarryMvcc()) setMvccTstamp(val, getMvccTstamp());
    }
    // A shared object's clock is common to every holder; only a private one takes the old
    // value's LFU counter.
    if ((g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LFU) && val->getrefcount() != OBJ_SHARED_REFCOUNT)
        val->lru = old->lru;
    if (old->type == OBJ_MODULE) {
        quarvObjectStack keyobj;
        initStaticStringObject(keyobj, key);
        getModuleValueHooks().unlink(&keyobj, old);
    }
    db->updateValue(itr, val);
    if (g_pserver->lazyfree_lazy_server_del) {
        quarvObjectStack keyobj;
        initStaticStringObject(keyobj, key);
        freeObjAsync(&keyobj, old);
    } else {
        decrRefCount(old);
    }
}

void dbOverwrite(quarvDb *db, qobj *key, qobj *val, bool fRemoveExpire, dict_iter *pitrExisting) {
    dict_iter itr = pitrExisting != nullptr ? *pitrExisting : db->find(szFromObj(key));
    serverAssert(itr.entry() != nullptr);
    touchValue(static_cast<qobj *>(itr.val()));
    dbOverwriteCore(db, itr, szFromObj(key), val, FObjectsCarryMvcc(), fRemoveExpire);
}

bool dbMerge(quarvDb *db, sds key, qobj *val, bool fReplace) {
    if (!fReplace) return dbAddCore(db, key, val, true, true);
    dict_iter itr = db->find(key);
    if (!itr) return dbAddCore(db, key, val, false);
    if (FObjectsCarryMvcc() && mvccFromObj(val) < mvccFromObj(static_cast<qobj *>(itr.val()))) return false;
    dbOverwriteCore(db, itr, key, val, false, true);
    return true;
}

void genericSetKey(client *c, quarvDb *db, qobj *key, qobj *val, int keepttl, int signal) {
    db->prepOverwriteForSnapshot(szFromObj(key));
    // Taken first: val may be the value being replaced, freed by the overwrite otherwise.
    incrRefCount(val);
    dict_iter iter;
    if (!dbAddCore(db, szFromObj(key), val, true, false, &iter)) dbOverwrite(db, key, val, !keepttl, &iter);
    if (signal) signalModifiedKey(c, db, key);
}

void setKey(client *c, quarvDb *db, qobj *key, qobj *val) { genericSetKey(c, db, key, val, 0, 1); }

int dbExists(quarvDb *db, qobj *key) { return db->find(szFromObj(key)) ? 1 : 0; }

int dbSyncDelete(quarvDb *db, qobj *key) { return db->syncDelete(key) ? 1 : 0; }

int dbAsyncDelete(quarvDb *db, qobj *key) { return db->asyncDelete(key) ? 1 : 0; }

int dbGenericDelete(quarvDb *db, qobj *key, bool fLazy) {
    // A storage provider's cache must see the deletion at once.
    if (fLazy && g_pserver->m_pstorageFactory == nullptr) return dbAsyncDelete(db, key);
    return dbSyncDelete(db, key);
}

int dbDelete(quarvDb *db, qobj *key) { return dbGenericDelete(db, key, g_pserver->lazyfree_lazy_server_del != 0); }

qobj *dbUnshareStringValue(quarvDb *db, qobj *key, qobj *o) {
    serverAssert(o->type == OBJ_STRING);
    if (o->getrefcount() == 1 && o->encoding == OBJ_ENCODING_RAW) return o;
    qobj *decoded = getDecodedObject(o);
    qobj *raw = createRawStringObject(szFromObj(decoded), sdslen(szFromObj(decoded)));
    decrRefCount(decoded);
    dbOverwrite(db, key, raw);
    return raw;
}

// ---- Expiries ----

// A writable replica deletes the keys its own clients gave a time to live: its master never
// sends their deletion.
static void rememberIfWritableReplica(client *c, quarvDb *db, qobj *key) {
    if (c == nullptr || g_pserver->fActiveReplica || g_pserver->repl_slave_ro) return;
    serverAssert(s_clientTests.fromMaster != nullptr);
    if (s_clientTests.fromMaster(c)) return;
    if (g_pserver->masters == nullptr || listLength(g_pserver->masters) == 0) return;
    rememberSlaveKeyWithExpire(db, key);
}

void setExpire(client *c, quarvDb *db, qobj *key, qobj *subkey, long long when) {
    serverAssert(GlobalLocksAcquired());
    const long long now = g_pserver->mstime.load(std::memory_order_relaxed);
    const size_t n = db->expireSize();
    if (n > 0) {
        db->avg_ttl -= static_cast<double>(now - db->last_expire_set);
        db->avg_ttl -= db->avg_ttl / n;
        if (db->avg_ttl < 0) db->avg_ttl = 0;
    } else {
        db->avg_ttl = 0;
    }
    // In doubles: a far-away time must not overflow the average.
    db->avg_ttl = (static_cast<double>(when) - static_cast<double>(now)) / (n + 1) + db->avg_ttl;
    db->last_expire_set = now;
    db->quarvDbPersistentData::setExpire(key, subkey, when);
    rememberIfWritableReplica(c, db, key);
}

void setExpire(client *c, quarvDb *db, qobj *key, expireEntry &&entry) {
    serverAssert(GlobalLocksAcquired());
    dict_iter itr = db->find(szFromObj(key));
    serverAssert(itr);
    qobj *val = static_cast<qobj *>(itr.val());
    if (val->getrefcount() == OBJ_SHARED_REFCOUNT) {
        val = dupStringObject(val);
        db->updateValue(itr, val);
    }
    if (val->FExpires()) removeExpire(db, key);
    std::unique_lock<fastlock> ul(g_expireLock);
    entry.setKeyUnsafe(static_cast<const char *>(itr.key()));
    db->trackkey(static_cast<const char *>(itr.key()), true);
    db->quarvDbPersistentData::setExpire(std::move(entry));
    val->SetFExpires(true);
    ul.unlock();
    rememberIfWritableReplica(c, db, key);
}

int removeExpire(quarvDb *db, qobj *key) {
    dict_iter itr = db->find(szFromObj(key));
    if (!itr) return 0;
    return db->quarvDbPersistentData::removeExpire(key, itr);
}

expireEntry *getExpire(quarvDb *db, qobj *key) { return db->getExpire(szFromObj(key)); }

long long getExpireTime(quarvDb *db, qobj *key) {
    std::unique_lock<fastlock> ul(g_expireLock);
    const expireEntry *e = db->getExpire(szFromObj(key));
    long long when;
    if (e == nullptr || !e->FGetPrimaryExpire(&when)) return -1;
    return when;
}

int keyIsExpired(const quarvDbPersistentDataSnapshot *db, qobj *key) {
    if (g_pserver->loading) return 0;
    long long when;
    {
        std::unique_lock<fastlock> ul(g_expireLock);
        const expireEntry *e = db->getExpire(szFromObj(key));
        if (e == nullptr || !e->FGetPrimaryExpire(&when)) return 0;
    }
    // Inside a command (or script) the command's start time decides, so a key cannot
    // expire halfway through it.
    long long now;
    // in_eval rather than lua_caller: a read off the lock on another thread is in no script.
    if (serverTL != nullptr && serverTL->in_eval)
        now = g_pserver->lua_time_snapshot;
    else if (serverTL != nullptr && serverTL->fixed_time_expire > 0)
        now = g_pserver->mstime.load(std::memory_order_relaxed);
    else
        now = mstime();
    return when < now;
}

int expireIfNeeded(quarvDb *db, qobj *key) {
    if (!keyIsExpired(db, key)) return 0;
    if (FHasMasters() && !g_pserver->fActiveReplica) return 1;
    if (g_pserver->client_pause_type != CLIENT_PAUSE_OFF) {
        if (g_pserver->client_pause_end_time >= g_pserver->mstime.load(std::memory_order_relaxed)) return 1;
        if (checkClientPauseTimeoutAndReturnIfPaused()) return 1;
    }
    deleteExpiredKeyAndPropagate(db, key);
    return 1;
}

void deleteExpiredKeyAndPropagate(quarvDb *db, qobj *key) {
    const bool fLatency = g_pserver->latency_monitor_threshold > 0;
    const monotime start = fLatency ? getMonotonicUs() : 0;
    dbGenericDelete(db, key, g_pserver->lazyfree_lazy_expire != 0);
    if (fLatency) latencyAddSampleIfNeeded("expire-del", static_cast<long long>((getMonotonicUs() - start) / 1000));
    signalKeyspaceEvent(NOTIFY_EXPIRED, "expired", key, db->id);
    signalModifiedKey(nullptr, db, key);
    propagateExpire(db, key, g_pserver->lazyfree_lazy_expire);
    g_pserver->stat_expiredkeys++;
}

void propagateExpire(quarvDb *db, qobj *key, int lazy) {
    serverAssert(GlobalLocksAcquired());
    qobj *argv[2] = {lazy ? shared.unlink : shared.del, key};
    incrRefCount(argv[0]);
    incrRefCount(argv[1]);
    const int replicationAllowedPrev = g_pserver->replication_allowed;
    g_pserver->replication_allowed = 1;
    // The append-only file is a local log and must see the deletion; active replicas
    // expire their own keys, so they alone are skipped.
    const int targets = PROPAGATE_TO_AOF | (g_pserver->fActiveReplica ? 0 : PROPAGATE_TO_REPLICAS);
    propagate(cserver.delCommand, db->id, argv, 2, targets);
    g_pserver->replication_allowed = replicationAllowedPrev;
    decrRefCount(argv[0]);
    decrRefCount(argv[1]);
}

void propagateSubkeyExpire(quarvDb *db, int type, qobj *key, qobj *subkey) {
    qobj *argv[3];
    quarvCommand *cmd;
    switch (type) {
    case OBJ_SET: argv[0] = shared.srem; cmd = cserver.sremCommand; break;
    case OBJ_ZSET: argv[0] = shared.zrem; cmd = cserver.zremCommand; break;
    case OBJ_HASH: argv[0] = shared.hdel; cmd = cserver.hdelCommand; break;
    case OBJ_CRON: return;
    default: serverPanic("Unknown subkey type");
    }
    argv[1] = key;
    argv[2] = subkey;
    // Active replicas expire their own members, as they do their own keys.
    const int targets = PROPAGATE_TO_AOF | (g_pserver->fActiveReplica ? 0 : PROPAGATE_TO_REPLICAS);
    feedPropagationTargets(cmd, db->id, argv, 3, targets);
}

// ---- Services of the server core ----

void trackChangesAllDbs() {
    serverAssert(GlobalLocksAcquired());
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        quarvDb *db = g_pserver->db[idb];
        // Writeback flushes once per period, not once per wake: tracking is on or off.
        if (cserver.storage_memory_model == STORAGE_WRITEBACK && db->FTrackingChanges()) continue;
        db->trackChanges(false);
    }
}

bool dbProcessChanges(int idb, bool fSnapshot) {
    // Without a provider nothing raised the tracking this would lower.
    if (g_pserver->m_pstorageFactory == nullptr) return false;
    return g_pserver->db[idb]->processChanges(fSnapshot);
}

void dbCommitChanges(int idb) { dbCommitChanges(std::vector<int>{idb}); }

void dbCommitChanges(const std::vector<int> &vecidb) {
    std::vector<std::pair<quarvDb *, const quarvDbPersistentDataSnapshot *>> vecsnapshots;
    for (int idb : vecidb) {
        quarvDb *db = g_pserver->db[idb];
        const quarvDbPersistentDataSnapshot *psnapshot = nullptr;
        db->commitChanges(&psnapshot);
        if (psnapshot != nullptr) vecsnapshots.emplace_back(db, psnapshot);
    }
    for (const auto &[db, psnapshot] : vecsnapshots) {
        db->endSnapshotAsync(psnapshot);
        AeLocker locker;
        locker.arm(nullptr);
        db->finishStorageFlush();
    }
}

void dbFlushStorageAll(bool fAll) {
    for (int idb = 0; idb < cserver.dbnum; idb++) g_pserver->db[idb]->flushStorage(fAll);
}

void dbRemoveAllCachedValues(int idb) {
    for (int j = 0; j < cserver.dbnum; j++) {
        if (idb == -1 || idb == j) g_pserver->db[j]->removeAllCachedValues();
    }
}

// ---- Per-database services of the cron and of start-up ----

long long dbKeyCount(int idb) { return static_cast<long long>(g_pserver->db[idb]->size()); }
long long dbVolatileKeyCount(int idb) { return static_cast<long long>(g_pserver->db[idb]->expireSize()); }
long long dbKeyTableSlots(int idb) { return static_cast<long long>(g_pserver->db[idb]->slots()); }
bool dbKeyTableRehashing(int idb) { return g_pserver->db[idb]->FRehashing(); }
dict *dbKeyTable(int idb) { return g_pserver->db[idb]->dictUnsafeKeyOnly(); }
void dbTryResize(int idb) { g_pserver->db[idb]->tryResize(); }
int dbIncrementallyRehash(int idb) { return g_pserver->db[idb]->incrementallyRehash(); }

void finishOwnAsyncRehashStep() {
    serverAssert(GlobalLocksAcquired());
    dictAsyncRehashCtl *ctl = serverTL->rehashCtl;
    if (ctl == nullptr) return;
    dictRehashAsync(ctl);
    dictCompleteRehashAsync(ctl, true);
    serverTL->rehashCtl = nullptr;
    setAeLockSetThreadSpinWorker(nullptr);
}

void dbStorageProviderInitializeAll() {
    for (int idb = 0; idb < cserver.dbnum; idb++) g_pserver->db[idb]->storageProviderInitialize();
}

void dbStorageProviderDeleteAll() {
    for (int idb = 0; idb < cserver.dbnum; idb++) g_pserver->db[idb]->storageProviderDelete();
}
