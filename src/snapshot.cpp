// MVCC snapshots of a database: making, reusing and nesting them, merging a database's
// changes back when the last use ends (also from threads without the global lock), restoring
// one, handing dropped levels and entries to the epoch garbage collector, and the reads of a
// chain of levels that are safe without the global lock.
//
// Threads: creation, ending, restoring and disposal run under the global lock.
// endSnapshotAsync is the entry for threads without it. The *_threadsafe reads run on any
// thread that holds a use of the snapshot it reads (on a live database, under the global
// lock only).
//
// What makes the lock-free reads safe: a snapshot's m_pdict has rehashing paused while it has
// users; its tombstone table is fully rehashed when it is made and never changes while it has
// users; entries unlinked from a table that readers may still walk are freed only through the
// garbage collector, after every epoch that could see them has ended.
//
// Lock order: the global lock, then g_expireLock. s_lockConsolidate is only ever tried.

#include "snapshot.h"

#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "AsyncWorkQueue.h"
#include "monotonic.h"
#include "cronjob.h"
#include "db.h"
#include "evict.h"
#include "hash.h"
#include "latency.h"
#include "list.h"
#include "nhash.h"
#include "object.h"
#include "server.h"
#include "serverlog.h"
#include "set.h"
#include "storagecache.h"
#include "storedform.h"
#include "stream.h"
#include "zset.h"

static void dictSdsNOPDestructor(void *, void *) {}

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
// Keys are borrowed from the database the snapshot was taken of, so only values are freed.
dictType dbSnapshotDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsNOPDestructor,
                               dictObjectDestructor, dictExpandAllowed, nullptr};

namespace {

// Dict entries, tables and values handed to the generic garbage collector together.
class LazyFree : public ICollectable {
public:
    LazyFree() = default;
    LazyFree(const LazyFree &) = delete;
    LazyFree &operator=(const LazyFree &) = delete;
    ~LazyFree() override {
        for (dictEntry *de : vecde) {
            // Entries taken from an asynchronous step's list have their value freed already.
            dbDictType.keyDestructor(nullptr, de->key);
            if (de->v.val != nullptr) dbDictType.valDestructor(nullptr, de->v.val);
            zfree(de);
        }
        for (qobj *o : vecobjLazyFree) decrRefCount(o);
        for (dict *d : vecdictLazyFree) dictRelease(d);
    }

    std::vector<dict *> vecdictLazyFree;
    std::vector<qobj *> vecobjLazyFree;
    std::vector<dictEntry *> vecde;  // already unlinked from a dbDictType table
};

fastlock s_lockConsolidate;
struct consolidateLockNamer {
    consolidateLockNamer() { fastlock_init(&s_lockConsolidate, "consolidate_children"); }
} s_consolidateLockNamer;

// Only the collector's epochs protect readers: the thread must be inside one.
bool FCanDefer() {
    return serverTL != nullptr && !serverTL->gcEpoch.isReset() && g_pserver != nullptr &&
           g_pserver->garbageCollector != nullptr;
}

void deferOrFree(std::unique_ptr<LazyFree> &&splazy) {
    if (FCanDefer())
        g_pserver->garbageCollector->enqueue(serverTL->gcEpoch, std::unique_ptr<ICollectable>(std::move(splazy)));
    else
        splazy.reset();
}

void deferOrFree(std::unique_ptr<quarvDbPersistentDataSnapshot> &&spsnapshot) {
    if (FCanDefer())
        g_pserver->garbageCollector->enqueue(serverTL->gcEpoch, std::move(spsnapshot));
    else
        spsnapshot.reset();
}

void addTombstone(dict *tombstones, const char *key, uint64_t hash) {
    sds keyT = sdsdupshared(key);
    dictEntry *de = dictAddRaw(tombstones, keyT, nullptr);
    if (de == nullptr) {
        sdsfree(keyT);
        return;
    }
    dictSetUnsignedIntegerVal(de, hash);
}

long long msSince(monotime start) { return static_cast<long long>((getMonotonicUs() - start) / 1000); }

// The database that now holds the data set dataId names; null when none does.
// Requires: the global lock.
quarvDbPersistentData *dbHoldingData(uint64_t dataId) {
    serverAssert(GlobalLocksAcquired());
    for (int j = 0; j < cserver.dbnum; j++) {
        if (g_pserver->db[j] != nullptr && g_pserver->db[j]->dataId() == dataId) return g_pserver->db[j];
    }
    return nullptr;
}

}  // namespace

// ---- Copy-up ----

// The private copy of a snapshot's value that the live level takes before anybody changes it.
qobj *dupValueForCopyUp(const qobj *o) {
    qobj *copy;
    switch (o->type) {
    case OBJ_STRING: copy = dupStringObject(o); break;
    case OBJ_LIST: copy = listTypeDup(o); break;
    case OBJ_SET: copy = setTypeDup(o); break;
    case OBJ_HASH: copy = hashTypeDup(o); break;
    // A nested hash has no stored form: the in-memory copy is the only one.
    case OBJ_NESTEDHASH: copy = nestedHashDup(o); break;
    // The copy is private to the writer; the snapshot's object is only read.
    case OBJ_ZSET: copy = zsetDup(const_cast<qobj *>(o)); break;
    case OBJ_STREAM: copy = streamDup(o); break;
    // The hook changes a live job's next run time: it must not reach the snapshot's.
    case OBJ_CRON: copy = dupCronObject(o); break;
    case OBJ_MODULE:
        // A type registers only with copy or its stored form, so a failure here is the module's.
        copy = getModuleValueHooks().dupForCopyUp(o);
        if (copy == nullptr) serverPanic("The module data type '%s' failed to copy a value", getObjectTypeName(o));
        break;
    default: serverPanic("Copy-up of a value of unknown type %d from a snapshot", o->type);
    }
    // The key's expiry entry stays in the database's own set: the bit must follow it.
    if (o->FExpires()) copy->SetFExpires(true);
    copy->lru = o->lru;
    if (FObjectsCarryMvcc()) setMvccTstamp(copy, mvccFromObj(o));
    return copy;
}

// ---- Making and ending snapshots ----

const quarvDbPersistentDataSnapshot *quarvDbPersistentData::createSnapshot(uint64_t mvccCheckpoint, bool fOptional,
                                                                           bool fNeverReused) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(m_refCount == 0);

    if (performEvictions(true /*fPreSnapshot*/) != EVICT_OK && fOptional) return nullptr;
    // The provider's clone below must not miss what a deferred flush is still writing.
    finishStorageFlush();

    if (m_spdbSnapshotHOLDER != nullptr) {
        int levels = 1;
        for (const quarvDbPersistentDataSnapshot *p = m_spdbSnapshotHOLDER.get(); p != nullptr;
             p = p->m_spdbSnapshotHOLDER.get())
            ++levels;
        const quarvDbPersistentDataSnapshot *holder = m_spdbSnapshotHOLDER.get();
        // A holder the database no longer reads through (emptied since) shows data that is
        // gone: never hand it out again. Age is the clock's: the MVCC time stands still
        // while no command runs, and a snapshot must not outlive its slip for that.
        // A backup must stay restorable: its one use is its owner's.
        if (!fNeverReused && !holder->m_fNeverReused && holder->m_mvccCheckpoint >= mvccCheckpoint &&
            m_pdbSnapshot == holder) {
            if (!holder->FStale()) {
                ++holder->m_refCount;
                return holder;
            }
            serverLog(LL_VERBOSE, "Existing snapshot too old, creating a new one");
        }
        if (levels > 5 && fOptional) {
            serverLog(LL_DEBUG, "Snapshot nesting too deep, abondoning");
            return nullptr;
        }
    }

    auto spdb = std::make_unique<quarvDbPersistentDataSnapshot>();
    discontinueAsyncRehash(m_pdict);
    discontinueAsyncRehash(m_pdictTombstone);
    // A level merged back a moment ago is still rehashing its two arrays together. Frozen
    // like that, every read probes both for the snapshot's life, and the next merge relinks
    // more entries into the array being drained, whose chains then only grow. Its drained
    // half holds just the changes of one snapshot's life: finish it, within a millisecond.
    if (dictIsRehashing(m_pdict)) dictRehashMilliseconds(m_pdict, 1);
    spdb->m_fAllChanged = 0;
    spdb->m_fTrackingChanges = 0;
    spdb->m_fNeverReused = fNeverReused;
    // The snapshot reads the provider as it is now. After an emptying every key is in memory,
    // and the provider is not read at all.
    if (m_spstorage != nullptr && m_fAllChanged == 0) {
        spdb->m_spstorage = std::shared_ptr<StorageCache>(m_spstorage->clone());
        // Keys not written yet, and memory-only ones, are in the snapshot's tables.
        spdb->m_cnewKeysPending = m_cnewKeysPending + (m_dictMemoryOnly != nullptr ? dictSize(m_dictMemoryOnly) : 0);
    }
    spdb->m_pdict = m_pdict;
    dictPauseRehashing(spdb->m_pdict);
    spdb->m_pdictTombstone = m_pdictTombstone;
    dictForceRehash(spdb->m_pdictTombstone);
    spdb->m_spdbSnapshotHOLDER = std::move(m_spdbSnapshotHOLDER);
    spdb->m_refCount = 1;
    spdb->m_pdbSnapshot = m_pdbSnapshot;
    spdb->m_mvccCheckpoint = getMvccTstamp();
    spdb->m_usCreated = getMonotonicUs();
    spdb->m_dataId.store(m_dataId.load(std::memory_order_relaxed), std::memory_order_relaxed);
    {
        std::unique_lock<fastlock> ul(g_expireLock);
        spdb->m_setexpire = new expireset(*m_setexpire);
        spdb->m_setexpire->pause_rehash();
    }
    if (dictIsRehashing(spdb->m_pdict) || dictIsRehashing(spdb->m_pdictTombstone))
        serverLog(LL_VERBOSE, "NOTICE: Suboptimal snapshot");

    // Threads warming keys without the lock read m_pdict: publish the new table built.
    dict *dictLive = dictCreate(&dbDictType, this);
    dictExpand(dictLive, 1024);
    __atomic_store_n(&m_pdict, dictLive, __ATOMIC_RELEASE);
    m_pdictTombstone = dictCreate(&dbTombstoneDictType, this);

    serverAssert(spdb->m_pdict->pauserehash == 1);
    m_spdbSnapshotHOLDER = std::move(spdb);
    m_pdbSnapshot = m_spdbSnapshotHOLDER.get();
    // Each newer snapshot keeps the older ones below it alive.
    for (const quarvDbPersistentDataSnapshot *p = m_spdbSnapshotHOLDER->m_spdbSnapshotHOLDER.get(); p != nullptr;
         p = p->m_spdbSnapshotHOLDER.get())
        ++p->m_refCount;

    if (m_pdbSnapshotASYNC != nullptr) {
        endSnapshot(m_pdbSnapshotASYNC);
        m_pdbSnapshotASYNC = nullptr;
    }
    // A full barrier before the snapshot is handed out: its tables were filled by this
    // thread and are read by others without a lock. (A seq_cst read-modify-write rather than
    // a fence, which the thread sanitizer cannot follow.)
    m_spdbSnapshotHOLDER->m_refCount.fetch_add(0, std::memory_order_seq_cst);
    return m_pdbSnapshot;
}

void quarvDbPersistentData::recursiveFreeSnapshots(const quarvDbPersistentDataSnapshot *psnapshot) {
    serverAssert(GlobalLocksAcquired());
    std::vector<const quarvDbPersistentDataSnapshot *> chain;
    for (const quarvDbPersistentDataSnapshot *p = psnapshot->m_spdbSnapshotHOLDER.get(); p != nullptr;
         p = p->m_spdbSnapshotHOLDER.get())
        chain.push_back(p);
    for (auto itr = chain.rbegin(); itr != chain.rend(); ++itr) endSnapshot(*itr);
}

void quarvDbPersistentDataSnapshot::gcDisposeSnapshot(const quarvDbPersistentDataSnapshot *psnapshotC) {
    serverAssert(GlobalLocksAcquired());
    auto *psnapshot = const_cast<quarvDbPersistentDataSnapshot *>(psnapshotC);
    if (--psnapshot->m_refCount > 0) return;
    serverAssert(psnapshot->m_refCount == 0);
    std::vector<const quarvDbPersistentDataSnapshot *> chain;
    for (const quarvDbPersistentDataSnapshot *p = psnapshot->m_spdbSnapshotHOLDER.get(); p != nullptr;
         p = p->m_spdbSnapshotHOLDER.get())
        chain.push_back(p);
    for (const quarvDbPersistentDataSnapshot *p : chain) gcDisposeSnapshot(p);
    (void)psnapshot->m_spdbSnapshotHOLDER.release();
    psnapshot->m_pdbSnapshot = nullptr;
    deferOrFree(std::unique_ptr<quarvDbPersistentDataSnapshot>(psnapshot));
    serverLog(LL_VERBOSE, "Garbage collected snapshot");
}

void quarvDbPersistentData::endSnapshot(const quarvDbPersistentDataSnapshot *psnapshot) {
    serverAssert(GlobalLocksAcquired());
    // A caller that names the database by number (or by its thread-cache entry) may reach
    // another one: a swap may have moved the database it made the snapshot of since.
    if (psnapshot->dataId() != dataId()) {
        quarvDbPersistentData *owner = dbHoldingData(psnapshot->dataId());
        serverAssert(owner != nullptr);
        owner->endSnapshot(psnapshot);
        return;
    }
    if (m_spdbSnapshotHOLDER.get() != psnapshot) {
        if (m_spdbSnapshotHOLDER == nullptr) {
            quarvDbPersistentDataSnapshot::gcDisposeSnapshot(psnapshot);
            return;
        }
        const_cast<quarvDbPersistentDataSnapshot *>(m_spdbSnapshotHOLDER.get())->endSnapshot(psnapshot);
        return;
    }

    const monotime start = g_pserver->latency_monitor_threshold != 0 ? getMonotonicUs() : 0;
    auto *holder = const_cast<quarvDbPersistentDataSnapshot *>(m_spdbSnapshotHOLDER.get());

    if (holder->m_refCount == 1) recursiveFreeSnapshots(holder);
    if (--holder->m_refCount > 0) return;

    const size_t sizeStart = size();
    serverAssert(holder->m_refCount == 0);
    serverAssert((m_refCount == 0 && m_pdict->pauserehash == 0) || (m_refCount > 0 && m_pdict->pauserehash == 1));
    if (m_refCount == 0) {
        serverAssert(holder->m_pdict->pauserehash == 1);
        dictResumeRehashing(holder->m_pdict);
    }

    if (m_pdbSnapshot == nullptr) {
        // Emptied since the snapshot was made: nothing of it shows through any more.
        dictEmpty(m_pdictTombstone, nullptr);
        std::unique_ptr<const quarvDbPersistentDataSnapshot> spOld = std::move(m_spdbSnapshotHOLDER);
        m_spdbSnapshotHOLDER = std::move(holder->m_spdbSnapshotHOLDER);
        return;
    }

    // The entries this level's tombstones hide leave the snapshot's table; tombstones of
    // keys deeper down move to the snapshot's own tombstones.
    auto splazy = std::make_unique<LazyFree>();
    dictPauseRehashing(holder->m_pdict);
    {
        dictIterator *di = dictGetIterator(m_pdictTombstone);
        for (dictEntry *de = dictNext(di); de != nullptr; de = dictNext(di)) {
            dictEntry **dePrev = nullptr;
            dictht *ht = nullptr;
            dictEntry *deHolder = dictFindWithPrev(holder->m_pdict, dictGetKey(de), dictGetUnsignedIntegerVal(de),
                                                   &dePrev, &ht);
            if (deHolder != nullptr) {
                *dePrev = deHolder->next;
                if (holder->m_pdict->asyncdata != nullptr)
                    dictFreeUnlinkedEntry(holder->m_pdict, deHolder);
                else
                    splazy->vecde.push_back(deHolder);
                --ht->used;
            } else if (holder->m_pdbSnapshot != nullptr) {
                addTombstone(holder->m_pdictTombstone, static_cast<const char *>(dictGetKey(de)),
                             dictGetUnsignedIntegerVal(de));
            } else {
                // Only a storage provider could hold a key that no level holds: the tombstone
                // hid the provider's copy, which the deletion erased already.
                serverAssert(holder->m_spstorage != nullptr);
            }
        }
        dictReleaseIterator(di);
    }
    dictResumeRehashing(holder->m_pdict);
    splazy->vecdictLazyFree.push_back(m_pdictTombstone);
    m_pdictTombstone = dictCreate(&dbTombstoneDictType, nullptr);

    dictMerge(holder->m_pdict, m_pdict);
    std::swap(m_pdict, holder->m_pdict);

    if (holder->m_pdbSnapshot != nullptr) std::swap(m_pdictTombstone, holder->m_pdictTombstone);
    m_pdbSnapshot = holder->m_pdbSnapshot;
    holder->m_pdbSnapshot = nullptr;

    if (m_refCount > 0) dictResumeRehashing(holder->m_pdict);

    std::unique_ptr<const quarvDbPersistentDataSnapshot> spOld = std::move(m_spdbSnapshotHOLDER);
    m_spdbSnapshotHOLDER = std::move(holder->m_spdbSnapshotHOLDER);
    deferOrFree(std::unique_ptr<quarvDbPersistentDataSnapshot>(
        const_cast<quarvDbPersistentDataSnapshot *>(spOld.release())));
    deferOrFree(std::move(splazy));

    serverAssert(m_spdbSnapshotHOLDER != nullptr || m_pdbSnapshot == nullptr);
    serverAssert(m_pdbSnapshot == m_spdbSnapshotHOLDER.get() || m_pdbSnapshot == nullptr);
    serverAssert((m_refCount == 0 && m_pdict->pauserehash == 0) || (m_refCount > 0 && m_pdict->pauserehash == 1));
    serverAssert(m_spdbSnapshotHOLDER != nullptr || dictSize(m_pdictTombstone) == 0);
    serverAssert(sizeStart == size());

    if (g_pserver->latency_monitor_threshold != 0) latencyAddSampleIfNeeded("end-mvcc-snapshot", msSince(start));
    performEvictions(false);
}

void quarvDbPersistentData::endSnapshotAsync(const quarvDbPersistentDataSnapshot *psnapshot) {
    aeAcquireLock();
    // As in endSnapshot: reached through another database than the one it was made of.
    if (psnapshot->dataId() != dataId()) {
        quarvDbPersistentData *owner = dbHoldingData(psnapshot->dataId());
        serverAssert(owner != nullptr);
        aeReleaseLock();
        owner->endSnapshotAsync(psnapshot);
        return;
    }
    while (dictIsRehashing(m_pdict) || dictIsRehashing(m_pdictTombstone)) {
        if (dictIsRehashing(m_pdict) && m_pdict->pauserehash == 0) dictRehashMilliseconds(m_pdict, 1);
        if (dictIsRehashing(m_pdictTombstone) && m_pdictTombstone->pauserehash == 0)
            dictRehashMilliseconds(m_pdictTombstone, 1);
        // A paused table cannot finish here: its own snapshot's end resumes it.
        auto fStuck = [](dict *d) { return !dictIsRehashing(d) || d->pauserehash > 0; };
        if (fStuck(m_pdict) && fStuck(m_pdictTombstone)) break;
        aeReleaseLock();
        usleep(300);
        aeAcquireLock();
    }

    monotime start = g_pserver->latency_monitor_threshold != 0 ? getMonotonicUs() : 0;
    if (m_pdbSnapshotASYNC != nullptr && m_pdbSnapshotASYNC->m_mvccCheckpoint <= psnapshot->m_mvccCheckpoint) {
        endSnapshot(m_pdbSnapshotASYNC);
        m_pdbSnapshotASYNC = nullptr;
    }

    size_t celem = dictSize(m_pdictTombstone);
    if (dictIsRehashing(psnapshot->m_pdict) || dictIsRehashing(m_pdict)) celem += dictSize(m_pdict);

    if (celem >= 500000 && m_spdbSnapshotHOLDER.get() == psnapshot) {
        // T keeps psnapshot alive while its tombstoned entries are freed off the lock.
        const quarvDbPersistentDataSnapshot *psnapshotT = createSnapshot(LLONG_MAX, false);
        endSnapshot(psnapshot);
        latencyAddSampleIfNeeded("end-snapshot-async-phase-1", msSince(start));
        aeReleaseLock();

        const bool fConsolidated = const_cast<quarvDbPersistentDataSnapshot *>(psnapshotT)->freeTombstoneObjects(1);

        aeAcquireLock();
        start = g_pserver->latency_monitor_threshold != 0 ? getMonotonicUs() : 0;
        if (fConsolidated) {
            if (m_pdbSnapshotASYNC != nullptr) {
                endSnapshot(m_pdbSnapshotASYNC);
                m_pdbSnapshotASYNC = nullptr;
            }
            endSnapshot(psnapshotT);
        } else if (m_pdbSnapshotASYNC != nullptr) {
            endSnapshot(psnapshotT);
        } else {
            m_pdbSnapshotASYNC = psnapshotT;
        }
        latencyAddSampleIfNeeded("end-snapshot-async-phase-2", msSince(start));
    } else {
        endSnapshot(psnapshot);
        latencyAddSampleIfNeeded("end-snapshot-async-synchronous-path", msSince(start));
    }
    aeReleaseLock();
}

bool quarvDbPersistentDataSnapshot::freeTombstoneObjects(int depth) {
    auto *parent = const_cast<quarvDbPersistentDataSnapshot *>(m_pdbSnapshot);
    if (parent == nullptr) {
        serverAssert(dictSize(m_pdictTombstone) == 0);
        return true;
    }
    if (!parent->freeTombstoneObjects(depth + 1)) return false;

    aeAcquireLock();
    const int refParent = parent->m_refCount;
    const int refThis = m_refCount;
    aeReleaseLock();
    // Somebody outside this chain still reads the parent's table.
    if (refParent != depth && refParent != refThis + 1) return false;

    std::unique_lock<fastlock> lockConsolidate(s_lockConsolidate, std::defer_lock);
    if (!lockConsolidate.try_lock()) return false;

    auto splazy = std::make_unique<LazyFree>();
    dict *dictTombstoneNew = dictCreate(&dbTombstoneDictType, nullptr);
    unsigned long rgcremoved[2] = {0, 0};
    dictIterator *di = dictGetIterator(m_pdictTombstone);
    for (dictEntry *de = dictNext(di); de != nullptr; de = dictNext(di)) {
        dictEntry **dePrev = nullptr;
        dictht *ht = nullptr;
        dictEntry *deParent =
            dictFindWithPrev(parent->m_pdict, dictGetKey(de), dictGetUnsignedIntegerVal(de), &dePrev, &ht);
        if (deParent != nullptr) {
            *dePrev = deParent->next;
            ++rgcremoved[ht == &parent->m_pdict->ht[0] ? 0 : 1];
            splazy->vecde.push_back(deParent);
        } else {
            serverAssert(parent->m_pdbSnapshot != nullptr &&
                         parent->m_pdbSnapshot->find_cached_threadsafe(static_cast<const char *>(dictGetKey(de))));
            addTombstone(dictTombstoneNew, static_cast<const char *>(dictGetKey(de)), dictGetUnsignedIntegerVal(de));
        }
    }
    dictReleaseIterator(di);
    dictForceRehash(dictTombstoneNew);

    aeAcquireLock();
    if (parent->m_pdict->asyncdata != nullptr) {
        for (dictEntry *de : splazy->vecde) dictFreeUnlinkedEntry(parent->m_pdict, de);
        splazy->vecde.clear();
    }
    splazy->vecdictLazyFree.push_back(m_pdictTombstone);
    m_pdictTombstone = dictTombstoneNew;
    parent->m_pdict->ht[0].used -= rgcremoved[0];
    parent->m_pdict->ht[1].used -= rgcremoved[1];
    serverLog(LL_WARNING, "tombstones removed: %u, remain: %lu", static_cast<unsigned>(rgcremoved[0] + rgcremoved[1]),
              dictSize(m_pdictTombstone));
    deferOrFree(std::move(splazy));
    aeReleaseLock();
    return true;
}

bool quarvDbPersistentData::FCanRestoreSnapshot(const quarvDbPersistentDataSnapshot *psnapshot) const {
    serverAssert(GlobalLocksAcquired());
    return m_spdbSnapshotHOLDER.get() == psnapshot && psnapshot->m_refCount == 1;
}

void quarvDbPersistentData::restoreSnapshot(const quarvDbPersistentDataSnapshot *psnapshot) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(psnapshot->m_refCount == 1);
    serverAssert(m_spdbSnapshotHOLDER.get() == psnapshot);
    m_pdbSnapshot = psnapshot;
    const size_t sizeStart = psnapshot->size();

    dictEmpty(m_pdict, nullptr);
    dictEmpty(m_pdictTombstone, nullptr);
    m_pdict->pauserehash = 0;
    m_pdictTombstone->pauserehash = 0;
    {
        std::unique_lock<fastlock> ul(g_expireLock);
        delete m_setexpire;
        m_setexpire = new expireset(*psnapshot->m_setexpire);
        // The copy carries the snapshot's pause; a live set must go on rehashing.
        m_setexpire->unpause_rehash();
    }
    endSnapshot(psnapshot);
    serverAssert(size() == sizeStart);
}

// ---- Garbage collection ----

void dictGCAsyncFree(dictAsyncRehashCtl *ctl) {
    if (ctl->deGCList != nullptr && FCanDefer()) {
        auto splazy = std::make_unique<LazyFree>();
        while (ctl->deGCList != nullptr) {
            dictEntry *de = ctl->deGCList;
            ctl->deGCList = de->next;
            splazy->vecde.push_back(de);
        }
        deferOrFree(std::move(splazy));
    }
    delete ctl;
}

serverGarbageCollector::Epoch gcStartEpoch() {
    if (g_pserver == nullptr || g_pserver->garbageCollector == nullptr) return serverGarbageCollector::Epoch();
    return g_pserver->garbageCollector->startEpoch();
}

void gcEndEpoch(serverGarbageCollector::Epoch &epoch, bool fNoFree) {
    if (epoch.isReset()) return;
    serverAssert(g_pserver->garbageCollector != nullptr);
    // Reset first: what the collector destroys now may drop tables of its own, which must
    // not be queued under the epoch being ended (they are unreachable, so they go at once).
    serverGarbageCollector::Epoch epochEnding = epoch;
    epoch.reset();
    g_pserver->garbageCollector->endEpoch(epochEnding, fNoFree);
}

bool gcHasGarbage() {
    return g_pserver != nullptr && g_pserver->garbageCollector != nullptr && !g_pserver->garbageCollector->empty();
}

// Every thread asks on every turn while garbage lasts; a queue of identical collections would
// only fight over the collector's lock, so one waits at a time. The job clears the mark
// before it collects: garbage queued meanwhile gets a collection of its own.
void gcPostCollection(bool fHiPri) {
    static std::atomic<bool> s_fPosted{false};
    if (s_fPosted.load(std::memory_order_relaxed) || g_pserver->asyncworkqueue == nullptr || !gcHasGarbage()) return;
    if (s_fPosted.exchange(true, std::memory_order_acq_rel)) return;
    g_pserver->asyncworkqueue->AddWorkFunction(
        [] {
            s_fPosted.store(false, std::memory_order_release);
            serverGarbageCollector::Epoch epoch = gcStartEpoch();
            gcEndEpoch(epoch, false);
        },
        fHiPri);
}

// ---- Changes above a snapshot ----

namespace {

// Slot i holds the highest snapshot checkpoint that any key hashing to i has been changed
// above. Slots only grow, so a later change under another snapshot never hides an earlier
// one. 2^18 slots (2 MiB, untouched until a snapshot exists) keep the share of keys wrongly
// called changed in the low percents for a snapshot's life under heavy writes.
constexpr unsigned kChangeSlotBits = 18;
std::atomic<uint64_t> s_rgmvccChanged[1u << kChangeSlotBits];

std::atomic<uint64_t> &changeSlot(const quarvDbPersistentData *level, const char *key) {
    // The level's address keeps the same key of two databases apart.
    const uint64_t h = dictGenHashFunction(key, sdslen(const_cast<char *>(key))) ^
                       (reinterpret_cast<uintptr_t>(level) * 0x9e3779b97f4a7c15ull);
    return s_rgmvccChanged[(h * 0xff51afd7ed558ccdull) >> (64 - kChangeSlotBits)];
}

}  // namespace

// Relaxed order is enough on both sides: a reader needs only the changes made before it,
// or its client, last held the global lock, and the lock orders those.
void quarvDbPersistentData::noteKeyChange(const char *key) {
    serverAssert(GlobalLocksAcquired());
    // No snapshot below: a snapshot made later holds the change itself, and one emptied
    // away is covered by m_mvccEmptied.
    if (m_pdbSnapshot == nullptr) return;
    // The newest snapshot of the chain: it is at least as new as any other there.
    const uint64_t mvcc = m_pdbSnapshot->m_mvccCheckpoint;
    std::atomic<uint64_t> &slot = changeSlot(this, key);
    if (slot.load(std::memory_order_relaxed) < mvcc) slot.store(mvcc, std::memory_order_relaxed);
}

bool quarvDbPersistentData::FKeyChangedAbove(const quarvDbPersistentDataSnapshot *psnapshot, const char *key) const {
    const uint64_t mvcc = psnapshot->m_mvccCheckpoint;
    return m_mvccEmptied.load(std::memory_order_relaxed) >= mvcc ||
           changeSlot(this, key).load(std::memory_order_relaxed) >= mvcc;
}

void dbEndSnapshot(int idb, const quarvDbPersistentDataSnapshot *snapshot) {
    g_pserver->db[idb]->endSnapshot(snapshot);
}

// ---- Reads of a chain without the global lock ----

dict_iter quarvDbPersistentDataSnapshot::find_cached_threadsafe(const char *key) const {
    // Every level's tables hash keys alike: one hash serves the whole chain.
    return find_cached_threadsafe(key, dictHashKey(m_pdict, key));
}

dict_iter quarvDbPersistentDataSnapshot::find_cached_threadsafe(const char *key, uint64_t hash) const {
    dictEntry *de = dictFindWithPrev(m_pdict, key, hash, nullptr, nullptr);
    if (de == nullptr && m_pdbSnapshot != nullptr &&
        dictFindWithPrev(m_pdictTombstone, key, hash, nullptr, nullptr) == nullptr) {
        dict_iter itr = m_pdbSnapshot->find_cached_threadsafe(key, hash);
        if (itr) return itr;
    }
    return dict_iter(m_pdict, de);
}

bool quarvDbPersistentDataSnapshot::iterate_threadsafe(std::function<bool(const char *, qobj_roptr)> fn,
                                                       bool fKeyOnly, bool fCacheOnly) const {
    return iterate_threadsafe_core(fn, fKeyOnly, fCacheOnly, true);
}

bool quarvDbPersistentDataSnapshot::iterate_threadsafe_core(std::function<bool(const char *, qobj_roptr)> &fn,
                                                            bool fKeyOnly, bool fCacheOnly, bool fFirst) const {
    if (m_spstorage != nullptr && !fCacheOnly && m_fAllChanged == 0) {
        // The levels in memory first; then the provider's keys that no level shows. A key the
        // levels hide with a tombstone was deleted, and so erased from the provider before
        // this view of it was taken.
        if (!iterate_threadsafe_core(fn, fKeyOnly, true, false)) return false;
        std::vector<sds> veckeys;
        m_spstorage->enumerate([&](const char *key, size_t cch, const void *, size_t) {
            veckeys.push_back(sdsnewlen(key, cch));
            return true;
        });
        bool fResult = true;
        for (sds key : veckeys) {
            if (fResult && !find_cached_threadsafe(key)) {
                if (fKeyOnly) {
                    fResult = fn(key, nullptr);
                } else {
                    qobj *o = nullptr;
                    m_spstorage->retrieve(key, [&](const char *, size_t, const void *data, size_t cb) {
                        std::unique_ptr<expireEntry> spexpire;
                        o = deserializeStoredRecord(key, data, cb, &spexpire);
                        // The value is this walk's own: its bit says what the record says.
                        if (spexpire != nullptr) {
                            std::unique_lock<fastlock> ul(g_expireLock);
                            o->SetFExpires(true);
                        }
                    });
                    if (o != nullptr) {
                        fResult = fn(key, o);
                        decrRefCount(o);
                    }
                }
            }
            sdsfree(key);
        }
        return fResult;
    }
    aeAcquireLock();
    dict *dictTombstone = m_pdictTombstone;
    long celem = static_cast<long>(size());
    aeReleaseLock();

    bool fResult = true;
    dictIterator *di = dictGetSafeIterator(m_pdict);
    for (dictEntry *de = dictNext(di); de != nullptr; de = dictNext(di)) {
        --celem;
        if (!fn(static_cast<const char *>(dictGetKey(de)), static_cast<const qobj *>(dictGetVal(de)))) {
            fResult = false;
            break;
        }
    }
    dictReleaseIterator(di);
    if (!fResult) return false;

    if (m_pdbSnapshot != nullptr) {
        std::function<bool(const char *, qobj_roptr)> fnBelow = [&](const char *key, qobj_roptr o) {
            if (dictFind(dictTombstone, key) != nullptr) return true;
            --celem;
            return fn(key, o);
        };
        if (!m_pdbSnapshot->iterate_threadsafe_core(fnBelow, fKeyOnly, fCacheOnly, false)) return false;
    }

    // A level backed by a provider counts the provider's keys, which this walk of memory
    // does not visit.
    if (celem != 0 && m_spstorage == nullptr) {
        serverLog(LL_WARNING, "celem: %ld", celem);
        serverAssert(!fFirst);
    }
    return true;
}

namespace {
// A table scan walks its buckets in the order of their reversed index bits, whatever the
// table's size; cursors of different levels only compare in that order.
unsigned long reverseBits(unsigned long v) {
    unsigned long r = 0;
    for (unsigned i = 0; i < 8 * sizeof(v); ++i, v >>= 1) r = (r << 1) | (v & 1);
    return r;
}

struct scanState {
    dict *tombstones;
    sds type;
    list *keys;
};

void scanCallback(void *privdata, const dictEntry *de) {
    scanState *st = static_cast<scanState *>(privdata);
    const char *key = static_cast<const char *>(dictGetKey(de));
    if (st->tombstones != nullptr && dictFind(st->tombstones, key) != nullptr) return;
    if (st->type != nullptr && strcasecmp(getObjectTypeName(static_cast<const qobj *>(dictGetVal(de))), st->type) != 0)
        return;
    listAddNodeHead(st->keys, createStringObject(key, sdslen(key)));
}
}  // namespace

unsigned long quarvDbPersistentDataSnapshot::scan_threadsafe(unsigned long iterator, long count, sds type,
                                                             list *keys) const {
    if (m_spstorage != nullptr && m_fAllChanged == 0) {
        // The provider has no cursor to follow: one call returns every key, so a scan from 0
        // sees each key present throughout. Any other cursor is past the end.
        if (iterator != 0) return 0;
        std::function<bool(const char *, qobj_roptr)> fn = [&](const char *key, qobj_roptr o) {
            if (type == nullptr || strcasecmp(getObjectTypeName(o.get()), type) == 0)
                listAddNodeHead(keys, createStringObject(key, sdslen(key)));
            return true;
        };
        iterate_threadsafe_core(fn, type == nullptr, false, true);
        return 0;
    }
    scanState st = {m_pdictTombstone, type, keys};
    if (m_pdbSnapshot != nullptr) {
        // The levels above only catch up with the lowest level's cursor.
        const unsigned long cursorBelow = m_pdbSnapshot->scan_threadsafe(iterator, count, type, keys);
        do {
            if (dictSize(m_pdict) == 0) break;
            iterator = dictScan(m_pdict, iterator, scanCallback, nullptr, &st);
        } while (iterator != 0 && (cursorBelow == 0 || reverseBits(iterator) < reverseBits(cursorBelow)));
        return cursorBelow;
    }
    long maxiterations = count * 10 + 1;
    do {
        if (dictSize(m_pdict) == 0) return 0;
        iterator = dictScan(m_pdict, iterator, scanCallback, nullptr, &st);
    } while (iterator != 0 && --maxiterations > 0 && static_cast<long>(listLength(keys)) < count);
    return iterator;
}

dict_iter quarvDbPersistentDataSnapshot::random_cache_threadsafe(bool fPrimaryOnly) const {
    const quarvDbPersistentDataSnapshot *level = this;
    while (level != nullptr && level->size() != 0) {
        const quarvDbPersistentDataSnapshot *parent = level->m_pdbSnapshot;
        bool fPick = fPrimaryOnly || parent == nullptr || parent->size() == 0;
        if (!fPick) {
            const double sLevel = level->size(), sParent = parent->size();
            fPick = static_cast<double>(rand()) / 2147483647.0 > sParent / (sLevel + sParent);
        }
        if (fPick) {
            if (dictSize(level->m_pdict) == 0) return dict_iter();
            return dict_iter(level->m_pdict, dictGetRandomKey(level->m_pdict));
        }
        level = parent;
        fPrimaryOnly = false;
    }
    return dict_iter();
}

int quarvDbPersistentDataSnapshot::snapshot_depth() const {
    int depth = 0;
    for (const quarvDbPersistentDataSnapshot *p = m_pdbSnapshot; p != nullptr; p = p->m_pdbSnapshot) ++depth;
    return depth;
}

bool quarvDbPersistentDataSnapshot::FStale() const { return FStale(getMonotonicUs()); }

bool quarvDbPersistentDataSnapshot::FStale(monotime usNow) const {
    const long long msSlip = g_pserver->snapshot_slip;
    // A reading taken before the snapshot was made counts it as new.
    return msSlip <= 0 || (usNow > m_usCreated && usNow - m_usCreated >= static_cast<monotime>(msSlip) * 1000);
}
