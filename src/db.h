#pragma once
// The keyspace: the numbered databases (levels of live data over a chain of read-only MVCC
// snapshots), key lookup, add, overwrite and delete, and the expiry of keys and members.
//
// Thread safety:
// - Every function below requires the global lock unless it says otherwise.
// - The expire sets, and the expire bit of stored values, are touched only under g_expireLock
//   (taken after the global lock, held briefly); keyIsExpired and getExpire take only that lock,
//   so threads reading a snapshot without the global lock may call them.
// - Values found through a lookup belong to the database: a caller that keeps one past the
//   command takes its own reference.
// - prefetchKeysAsync and KeyWarmBatch run without the global lock: they read the live table
//   racily, only to warm the cache, from inside the thread's garbage-collector epoch (see
//   dict.h).
//
// Invariants:
// - A stored value carries the expire bit exactly while its key has an entry in the database's
//   expire set.
// - With active replication on, no shared object is stored as a value: it would carry one MVCC
//   stamp for every key holding it.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "aelocker.h"
#include "expire.h"
#include "monotonic.h"
#include "object.h"
#include "semiorderedset.h"
#include "server.h"


// Raises change tracking on every database (a server thread waking). In writeback mode
// tracking is an on/off state per flush interval, so wakes never pile up.
void trackChangesAllDbs();
// Writes database idb's recorded changes to its storage provider (fSnapshot: a large set may be
// written later, from an MVCC snapshot); true when a write batch is open and dbCommitChanges
// must follow. Requires: the global lock.
bool dbProcessChanges(int idb, bool fSnapshot = false);
// Closes database idb's write batch, writing a deferred set first; a snapshot that set was
// written from is ended here. Without the global lock.
void dbCommitChanges(int idb);
// dbCommitChanges for several databases, with every deferred set written before any snapshot
// is ended: ending one takes the global lock, whose holder may be waiting for another
// database's set to be written (finishStorageFlush). Without the global lock.
void dbCommitChanges(const std::vector<int> &vecidb);
// flushStorage on every database. Requires: the global lock.
void dbFlushStorageAll(bool fAll);
// FLUSHDB CACHE for database idb, or every one with -1. Requires: the global lock.
void dbRemoveAllCachedValues(int idb);

void dbStorageProviderInitializeAll();
void dbStorageProviderDeleteAll();
long long dbKeyCount(int idb);
long long dbVolatileKeyCount(int idb);
long long dbKeyTableSlots(int idb);
bool dbKeyTableRehashing(int idb);  // the key or the tombstone table
dict *dbKeyTable(int idb);          // null when the database has none yet
void dbTryResize(int idb);
int dbIncrementallyRehash(int idb);  // rehash steps done in about a millisecond
// Completes the rehash step this thread's cron queued. A thread about to wait for another
// that needs the tables' rehashing finished calls it first: only its own cron would.
void finishOwnAsyncRehashStep();

extern fastlock g_expireLock;

// Lookup flags.
#define LOOKUP_NONE 0
#define LOOKUP_NOTOUCH (1 << 0)
#define LOOKUP_NONOTIFY (1 << 1)
#define LOOKUP_UPDATEMVCC (1 << 2)

// Bucket vectors move their entries with memmove: an entry holds only plain pointers.
typedef semiorderedset<expireEntry, sdsview, true> expireset;
class StorageCache;

// The keyspace of one level: the live table of keys to values, the tombstones of keys the
// snapshot below still holds, and the expire set. A key is visible at a level when it is in
// m_pdict, or when it has no tombstone there and is visible in m_pdbSnapshot, or when the
// storage provider behind it holds it.
//
// Storage provider (m_spstorage, null without one): the tables are a cache of it. A key not
// in memory is read back by ensure; every change is recorded (trackkey) and written in batches
// (processChanges, commitChanges); a deletion erases the key from the provider at once. Values
// without a stored form (nested hashes) stay in memory only (m_dictMemoryOnly) and are never
// dropped. A writeback flush may write its change set later, from a snapshot, on a work-queue
// thread: while it is pending, m_mutexStorageFlush orders each of its writes against the
// deletion of the same key, so no deleted key is written back.
//
// Snapshots: createSnapshot moves the tables into a new read-only level and gives the
// database empty ones, so a database sits on a chain of snapshots, newest first. While a
// snapshot has users its m_pdict has rehashing paused exactly once and its tombstones are
// final, so any thread holding a use reads it without a lock. Entries and levels dropped
// while readers may still see them go to the epoch garbage collector.
//
// Changes above a snapshot: a key that gains an entry in the live table or its tombstones
// while a snapshot lies below is marked in a process-wide table of change stamps
// (noteKeyChange), and emptying a live level stamps the whole level. Every change of a
// key after a snapshot was made passes through such an entry: the live table starts empty
// at each snapshot, and a value is changed in place only in the live table. So
// FKeyChangedAbove can tell, without the global lock, that a key still has the value a
// snapshot shows; it may say "changed" for a key that was not (slots are shared), never the
// other way round.
// Keys gathered for one cache warm-up, done in stages across all of them so that their
// misses overlap (see dictPeekChainsBatch); it runs by itself each time it fills up.
// Thread rules: one thread's, without the global lock, inside its garbage-collector epoch;
// every table and key added must stay allocated until the batch has run.
class KeyWarmBatch {
public:
    void add(dict *d, const qobj *key);
    // Warms every key added since the last run.
    void run();

private:
    // Enough keys in flight to overlap their misses, few enough that the first stay cached.
    static constexpr size_t c_cmax = 32;
    dictPeekRequest m_reqs[c_cmax];
    size_t m_c = 0;
};

class quarvDbPersistentData {
    friend class quarvDbPersistentDataSnapshot;

public:
    quarvDbPersistentData();
    virtual ~quarvDbPersistentData();
    quarvDbPersistentData(const quarvDbPersistentData &) = delete;
    quarvDbPersistentData &operator=(const quarvDbPersistentData &) = delete;

    void initialize();

    // Visible keys. While a deferred storage flush is being written, a caller holding
    // g_expireLock may get a figure one off.
    size_t size(bool fCachedOnly = false) const;
    size_t expireSize() const { return m_setexpire->size(); }
    size_t slots() const { return dictSlots(m_pdict); }
    bool FRehashing() const { return dictIsRehashing(m_pdict) || dictIsRehashing(m_pdictTombstone); }
    dict *dictUnsafeKeyOnly() { return m_pdict; }
    // Requires: g_expireLock.
    expireset *setexpireUnsafe() {
        serverAssert(g_expireLock.fOwnLock());
        return m_setexpire;
    }
    const expireset *setexpire() const { return m_setexpire; }

    // The live entry of a key, its value brought into the live table; empty when absent.
    dict_iter find(const char *key);
    dict_iter find(const qobj *key) { return find(szFromObj(key)); }
    void ensure(const char *key);
    void ensure(const char *key, dictEntry **pde);
    // Takes ownership of key (an sds) on success only; false when the key exists, with
    // *piterExisting naming it.
    bool insert(char *key, qobj *o, bool fAssumeNew = false, dict_iter *piterExisting = nullptr);
    // Replaces the value of an entry; the old value is not released here.
    void updateValue(dict_iter itr, qobj *val);
    // A random visible key, its value made present; empty only when the level is empty.
    dict_iter random();
    // fn(key, value) for every visible key; false when fn stopped the walk.
    bool iterate(std::function<bool(const char *, qobj *)> fn);
    bool syncDelete(const qobj *key);
    // Unlinks the key at once; a large value with no other reference is freed on the
    // lazy-free thread. A key only a snapshot shows gets a tombstone and loses its expiry,
    // with no copy of its value. Synchronous when a storage provider backs the database.
    bool asyncDelete(const qobj *key);
    void clear(void (*callback)(void *));
    // Installs empty tables and hands the old ones to the lazy-free thread; detaches the
    // snapshots as clear() does, so no emptied key stays visible through them.
    void emptyDbAsync();
    // Names the database this level is, or is a snapshot of: a database's data never leaves
    // it (SWAPDB moves whole databases between numbers), and every snapshot carries the id of
    // the database it was made of. Any thread.
    uint64_t dataId() const { return m_dataId.load(std::memory_order_relaxed); }
    void tryResize();
    int incrementallyRehash();
    void prepOverwriteForSnapshot(char *key);
    // Brings the keys of a command of c's queue closer before it waits for the global lock
    // (which keys a command names is the networking room's: warmCommandKeys). Without a
    // storage provider it adds each key that is a string object to batch, which warms the processor cache for the
    // key's lookup in the live table: the entries of the key's bucket chains, their keys, the
    // values' headers and their first bytes. Reads racily, changes nothing, and skips a level
    // that sits on a snapshot (its lookups mostly go below). Returns the number of keys added.
    // Requires: the lock of the client whose command names the keys, not the global lock, and
    // an open garbage-collector epoch on this thread, until batch has run. Adds nothing unless
    // zmalloc_freed_small_blocks_stay_mapped().
    // With a provider it loads the keys only the provider holds instead, and returns how many
    // it inserted: it finds them under the global lock (taken with plockClient held, as AeLocker
    // does, when it is not null), reads them without it, and inserts them under it again,
    // unless a key was deleted meanwhile (m_cdeletions) or has expired. Each call takes the
    // global lock twice: callers gather the keys of many commands into one call.
    size_t prefetchKeysAsync(qobj *const *keys, int count, KeyWarmBatch &batch, fastlock *plockClient);
    bool keycacheIsEnabled() const;
    void disableKeyCache();
    // Whether a storage provider backs this level.
    bool FStorageProvider() const { return m_spstorage != nullptr; }
    // Pre-sizes the provider's key cache for a bulk load of slots keys.
    void expandStorageCache(uint64_t slots);
    // Inserts ready-made stored-form records straight into the provider, past the live table
    // and change tracking (the fast sync's batches). The caller adds the keys to the slot
    // index in cluster mode. Requires: a provider; runs without the global lock.
    void bulkDirectStorageInsert(char **rgKeys, size_t *rgcbKeys, char **rgVals, size_t *rgcbVals, size_t celem);
    // A consistent copy of the provider's records, without a key cache, that outlives later
    // writes here (the fast sync reads it without the lock). Requires: the global lock, a
    // provider.
    std::unique_ptr<StorageCache> cloneStorageCache() const;
    bool FTrackingChanges() const { return m_fTrackingChanges.load(std::memory_order_relaxed) > 0; }

    // Change tracking for the storage provider. Requires: the global lock, except
    // commitChanges, which runs without it.
    void trackkey(const char *key, bool fUpdate);
    void trackChanges(bool fBulk, size_t sizeHint = 0);
    bool processChanges(bool fSnapshot);
    // Hands back, through psnapshotFree, the snapshot a deferred set was written from; the
    // caller ends it (endSnapshotAsync) and then calls finishStorageFlush under the lock.
    void commitChanges(const quarvDbPersistentDataSnapshot **psnapshotFree = nullptr);
    // Waits for a pending deferred flush to be written and completes it. Requires: the
    // global lock.
    void finishStorageFlush();
    // Drops a key's value from memory when the provider holds it as it is: false for a key
    // with an unwritten change or no stored form. *ppde, when given, gets the unlinked entry.
    bool removeCachedValue(const char *key, dictEntry **ppde = nullptr);
    // Writes the record of key with value o straight to the provider, with its expiry entry in
    // this level; fOverwrite tells the provider whether the key is already stored. False, and
    // nothing written, without a provider or for a value with no stored form.
    // Requires: the global lock.
    bool storeKey(sds key, const qobj *o, bool fOverwrite);
    // Writes every pending change now (a deferred set first); with fAll the whole live table
    // replaces the provider's contents, as after a load that tracked nothing.
    void flushStorage(bool fAll);
    // Writes every pending change, then drops every value the provider holds from memory.
    void removeAllCachedValues();
    // Moves the whole live table to the provider (bulk loads): the records are built here, and
    // a job that post runs elsewhere (the server's work queue when post is empty) inserts them
    // as new and frees the table; pendingJobs counts the jobs under way.
    // Requires: FCanHandTableToStorage().
    void processChangesAsync(std::atomic<int> &pendingJobs,
                             const std::function<void(std::function<void()>)> &post = nullptr);
    // Whether processChangesAsync may run: a provider, no pending emptying, no snapshot below
    // (whose older copies the live keys hide), and every live key with a stored form recorded
    // as new since the last write, so that none is in the provider yet.
    bool FCanHandTableToStorage() const;
    void setStorageProvider(std::shared_ptr<StorageCache> pstorage);
    void endStorageProvider();

    // MVCC snapshots (snapshot.cpp). A snapshot whose checkpoint is at least mvccCheckpoint,
    // new or reused (only while younger than max-snapshot-slip by the clock), with one more
    // use; null only when fOptional and memory or nesting forbids it. Each use is given back
    // once with endSnapshot or endSnapshotAsync.
    // Requires: the global lock, and this level is live (no users). Defined in snapshot.cpp.
    // fNeverReused: a new snapshot that later calls never share, so that its only use can
    // restore it (a backup).
    const quarvDbPersistentDataSnapshot *createSnapshot(uint64_t mvccCheckpoint, bool fOptional,
                                                        bool fNeverReused = false);
    // Drops one use; the last use of the level right below merges this level's changes
    // into it. Called through another database than the one psnapshot was made of (one
    // named by a number a swap has since given to another), it ends it on that one.
    // Requires: the global lock.
    void endSnapshot(const quarvDbPersistentDataSnapshot *psnapshot);  // Defined in snapshot.cpp.
    // For threads without the global lock: takes it itself and returns without it. A very
    // large change set has its tombstoned entries freed outside the lock first.
    void endSnapshotAsync(const quarvDbPersistentDataSnapshot *psnapshot);  // Defined in snapshot.cpp.
    // Throws away every change made since psnapshot, the only use of the level right below.
    // Requires: the global lock.
    void restoreSnapshot(const quarvDbPersistentDataSnapshot *psnapshot);  // Defined in snapshot.cpp.
    // Whether restoreSnapshot may take psnapshot: it lies right below and nothing made since
    // holds a use of it. Requires: the global lock. Defined in snapshot.cpp.
    bool FCanRestoreSnapshot(const quarvDbPersistentDataSnapshot *psnapshot) const;
    // Ends every snapshot nested under psnapshot, deepest first. Requires: the global lock.
    void recursiveFreeSnapshots(const quarvDbPersistentDataSnapshot *psnapshot);  // Defined in snapshot.cpp.
    // Whether key may have changed in this live level since psnapshot, a level of its chain
    // (or one emptied away), was made. Any thread holding a use of psnapshot; no lock. A
    // change made before the caller last held the global lock is always seen. Defined in snapshot.cpp.
    bool FKeyChangedAbove(const quarvDbPersistentDataSnapshot *psnapshot, const char *key) const;

    // Expiry of the keys of this level.
    void setExpire(const qobj *key, const qobj *subkey, long long when);
    void setExpire(expireEntry &&e);
    // 1 when the key had an expiry. Requires: itr names the key's live entry.
    int removeExpire(const qobj *key, dict_iter itr);
    bool removeSubkeyExpire(const qobj *key, const qobj *subkey);
    void resortExpire(expireEntry &e);
    // Takes a key's whole expiry out (for RENAME and MOVE): erases its entry and clears the
    // value's bit together under g_expireLock. Null when the key has no expiry.
    std::unique_ptr<expireEntry> takeExpire(const qobj *key);

protected:
    // The live table for a reader without the global lock, or null while the level sits on
    // a snapshot. A racy read.
    dict *liveTableUnlocked() const;

    // Adds a key the provider returned to the live table, with its expiry entry (null: none).
    // Requires: the global lock.
    void insertLoadedKey(sds key, qobj *val, std::unique_ptr<expireEntry> spexpire);
    // Writes every key of the live table to the emptied provider, as new.
    void storeDatabase();
    // Writes the current record of one recorded key, found through this level and its
    // snapshots; a key deleted since is skipped.
    void storeChange(const quarvDbPersistentDataSnapshot *pdb, const char *key, bool fUpdate);
    // A deleted key leaves the change set, the memory-only keys and the provider.
    void forgetStoredKey(const char *key);

    // Stops reading through the snapshots below and marks every key changed above them; their
    // holder is released at its next end. Requires: the global lock.
    void detachSnapshots();
    // Marks key changed above every snapshot of this level's chain. Requires: the global lock.
    void noteKeyChange(const char *key);  // Defined in snapshot.cpp.
    // Hides a key that only the snapshot below shows: a tombstone, and its expiry leaves the
    // live expire set. False when no snapshot shows it. Requires: the global lock.
    bool tombstoneKeyBelow(const char *key);
    // After the live entry of a key is deleted: a tombstone hides the snapshot's copy, if the
    // snapshot below shows one. Requires: the global lock.
    void tombstoneDeletedKey(const char *szKey);

    uint64_t m_mvccCheckpoint = 0;
    bool m_fNeverReused = false;  // set before the snapshot is handed out, then only read
    monotime m_usCreated = 0;  // when a snapshot was made, by the monotonic clock
    // The checkpoint of the newest snapshot below when this live level was last emptied:
    // every key of that snapshot or an older one counts as changed.
    std::atomic<uint64_t> m_mvccEmptied{0};
    dict *m_pdict = nullptr;
    dict *m_pdictTombstone = nullptr;
    std::atomic<int> m_fTrackingChanges{0};
    std::atomic<int> m_fAllChanged{0};
    dict *m_dictChanged = nullptr;
    size_t m_cnewKeysPending = 0;
    std::shared_ptr<StorageCache> m_spstorage;
    expireset *m_setexpire = nullptr;
    const quarvDbPersistentDataSnapshot *m_pdbSnapshot = nullptr;
    std::unique_ptr<const quarvDbPersistentDataSnapshot> m_spdbSnapshotHOLDER;
    const quarvDbPersistentDataSnapshot *m_pdbSnapshotASYNC = nullptr;
    const quarvDbPersistentDataSnapshot *m_pdbSnapshotStorageFlush = nullptr;
    dict *m_dictChangedStorageFlush = nullptr;
    mutable std::mutex m_mutexStorageFlush;
    bool m_fStorageFlushPending = false;  // global lock
    std::atomic<bool> m_fStorageFlushWritten{false};
    // New keys of the pending deferred set not yet written: size() counts them.
    std::atomic<long long> m_cnewKeysFlushing{0};
    // Keys of the deferred set whose value had no stored form: handled when it completes.
    std::vector<std::pair<sds, bool>> m_vecNoFormFlushed;
    dict *m_dictMemoryOnly = nullptr;  // keys whose value has no stored form
    // Raised by every deletion and emptying: prefetch drops what it read when it moved.
    std::atomic<uint64_t> m_cdeletions{0};
    mutable std::atomic<int> m_refCount{0};
    std::atomic<uint64_t> m_dataId{0};
};

// A read-only level: the lookups that are safe without the global lock.
// Members defined in snapshot.cpp.
class quarvDbPersistentDataSnapshot : public quarvDbPersistentData {
public:
    // Any thread that holds a use of this level.
    dict_iter find_cached_threadsafe(const char *key) const;
    dict_iter find_cached_threadsafe(const char *key, uint64_t hash) const;  // hash: the key's, as the tables hash it
    bool iterate_threadsafe(std::function<bool(const char *, qobj_roptr)> fn, bool fKeyOnly = false,
                            bool fCacheOnly = false) const;
    bool iterate_threadsafe_core(std::function<bool(const char *, qobj_roptr)> &fn, bool fKeyOnly, bool fCacheOnly,
                                 bool fFirst) const;
    // Appends new string objects of keys at the head of `keys`; type filters by type name.
    unsigned long scan_threadsafe(unsigned long iterator, long count, sds type, list *keys) const;
    dict_iter random_cache_threadsafe(bool fPrimaryOnly = false) const;
    int snapshot_depth() const;
    // Whether max-snapshot-slip or more has passed by the monotonic clock since this
    // snapshot was made (usNow a reading of that clock): it is then neither reused nor read.
    bool FStale() const;
    bool FStale(monotime usNow) const;
    uint64_t mvccCheckpoint() const { return m_mvccCheckpoint; }
    bool FWillFreeChildDebug() const { return m_spdbSnapshotHOLDER != nullptr; }
    // Drops one use of a snapshot no longer on any database's chain; the last one hands it
    // and the levels it holds to the garbage collector. Requires: the global lock.
    static void gcDisposeSnapshot(const quarvDbPersistentDataSnapshot *psnapshot);
    // Frees, without the global lock, the entries of the level below that this snapshot's
    // tombstones hide, when nobody but this chain uses that level. True when done; false
    // leaves everything as it was. Background threads only.
    bool freeTombstoneObjects(int depth);

    // Requires: g_expireLock (taken here too; it is recursive). Null when the key has none.
    expireEntry *getExpire(const char *key);
    const expireEntry *getExpire(const char *key) const;
};

// One numbered database. SWAPDB moves database objects between numbers (g_pserver->db and
// `id`); a client's database pointer names an object, so a client other than the swapper
// goes on with the same data under the other number.
class quarvDb : public quarvDbPersistentDataSnapshot {
public:
    explicit quarvDb(int idxSnapshotCacheNew) : idxSnapshotCache(idxSnapshotCacheNew) {}
    ~quarvDb() override;

    void initialize(int id);
    // Number of keys before; resets the expire cycle's position. fAsync frees the keys on the
    // lazy-free thread. In cluster mode database 0 also empties the slot index. Raises
    // dbEmptying first.
    long long clear(bool fAsync, void (*callback)(void *));
    bool FKeyExpires(const char *key);
    void storageProviderInitialize();
    void storageProviderDelete();

    // This database's entry in every thread's cache of read snapshots (serverTL->rgdbSnapshot):
    // it stays with the object through swaps, so a thread's cached snapshot of one database
    // never answers for another, and threads read it without the global lock.
    const int idxSnapshotCache;
    expireset::setiter expireitr{nullptr, 0, 0};
    // The clients blocked on keys of this number: a swap gives it back to the number, with
    // `id` (the clients move with it, see blocked.h). The other fields travel with the object.
    dict *blocking_keys = nullptr;
    dict *ready_keys = nullptr;
    dict *watched_keys = nullptr;
    // The number; changes only with a swap, under the global lock: threads without it read
    // idxSnapshotCache instead.
    int id = 0;
    long long last_expire_set = 0;
    double avg_ttl = 0;
    list *defrag_later = nullptr;
};

// Creates the cserver.dbnum databases of g_pserver->db; initServer calls it once.
void initDatabases();

// Keyspace events: what a write, a flush, a swap or a key getting data raises, so that the
// rooms above the keyspace (WATCH, client-side caching, blocked clients, modules) learn of it
// without the keyspace calling up into them.
//
// Listeners form one fixed, ordered list, filled at start-up (initServer) or under the global
// lock with no event being raised; every event goes to every listener in registration order,
// skipping a listener whose handler for it is null. The server registers WATCH, then
// tracking, then blocked clients, then modules: a write touches the watchers before it
// invalidates caches.
// Events are raised under the global lock, and the list is read without another lock because
// it changes only then. No allocation per event: key writes are the hot path.
struct keyspaceListener {
    // A key was written: set, changed, deleted, expired or evicted. c wrote it, or null when
    // the server did.
    void (*keyModified)(client *c, quarvDb *db, qobj *key);
    // db is about to lose every key (a flush, or a DEBUG reload); they are still there.
    void (*dbEmptying)(quarvDb *db);
    // FLUSHDB or FLUSHALL: after dbEmptying for each database it empties, before the keys go.
    // async: the flush frees them on the lazy-free thread.
    void (*flushing)(int async);
    // SWAPDB, before db1 and db2 exchange their numbers.
    void (*dbsSwapping)(quarvDb *db1, quarvDb *db2);
    // A key received data of an OBJ_* type that clients may block for; the key's bytes are
    // the caller's, to be copied by a listener that keeps them.
    void (*keyReady)(quarvDb *db, const char *key, size_t keylen, int type);
    // emptyDb begins, before any dbEmptying: dbnum is the database, -1 for every one; async as
    // for flushing.
    void (*flushStarting)(int dbnum, int async);
    // emptyDb is done: the keys are gone, or handed to the lazy-free thread.
    void (*flushEnded)(int dbnum, int async);
    // SWAPDB, after the databases of id1 and id2 exchanged their numbers (each number kept
    // its blocking_keys); also when a database is swapped with itself, which changes nothing.
    void (*dbsSwapped)(int id1, int id2);
    // A keyspace notification of class type (NOTIFY_*, server.h) on key of database dbid.
    void (*keyEvent)(int type, const char *event, qobj *key, int dbid);
};
// Room for the server's own listeners and those of modules, cluster mode and replication.
constexpr int KEYSPACE_LISTENERS_MAX = 8;
// Appends l, which must outlive its registration, to the list; a full list is a bug.
void registerKeyspaceListener(const keyspaceListener *l);
// Removes l, keeping the order of the others; l must be registered.
void unregisterKeyspaceListener(const keyspaceListener *l);
// Every write of a key goes through here.
void signalModifiedKey(client *c, quarvDb *db, qobj *key);
// The key is copied by whoever keeps it.
void signalKeyAsReady(quarvDb *db, qobj *key, int type);
void signalKeyspaceEvent(int type, const char *event, qobj *key, int dbid);
void signalKeyAsReady(quarvDb *db, const char *key, size_t keylen, int type);

// Emptying and swapping whole databases.
#define EMPTYDB_NO_FLAGS 0
#define EMPTYDB_ASYNC (1 << 0)  // the removed data is freed on the lazy-free thread
// Empties database dbnum, or every one with -1, after touching its watchers and invalidating
// client-side caches, between flushStarting and flushEnded; callback is passed to each
// synchronous clear. The number of keys
// removed, or -1 with errno EINVAL (nothing changed) when dbnum is out of range.
long long emptyDb(int dbnum, int flags, void (*callback)(void *));
// The per-database part of emptyDb, over dbarray; no watcher or cache is told.
long long emptyDbStructure(quarvDb **dbarray, int dbnum, bool async, void (*callback)(void *));
// Raises dbEmptying for database dbid (every database with -1), then flushing: watchers of
// every key there fail their EXEC, every tracking client is told to drop its whole cache.
void signalFlushedDb(int dbid, int async);
// Exchanges the databases of numbers id1 and id2 in g_pserver->db, each keeping its data,
// expire set, snapshots, watched and ready keys; their `id` and blocking_keys are exchanged
// back, so that each number keeps the clients blocked on its keys. A client's database
// pointer is left alone (the blocked room moves those of clients blocked on keys with their
// number, on dbsSwapped; SWAPDB moves its caller): any other client goes on seeing the same
// data, now under the other number. Watchers of keys that exist on either side are touched,
// clients blocked on keys their number's new data holds are served, and tracking clients
// drop their caches; dbsSwapped is raised last. -1 when an index is out of range; equal
// indexes change nothing but dbsSwapped.
int dbSwapDatabases(int id1, int id2);
// Signals as ready every key some client is blocked on in db that now holds a value.
void scanDatabaseForReadyLists(quarvDb *db);
int dbnumFromDb(quarvDb *db);

// The databases as they were before a load from the network, to fall back on when it fails.
// Each database stands on its backup snapshot until exactly one of restoreDbBackup or
// discardDbBackup ends the backup; the snapshots are never shared with other users, so that
// the restore can drop back to them. Requires: the global lock, for all three.
struct dbBackup {
    std::vector<const quarvDbPersistentDataSnapshot *> dbarray;  // one per database, by number
    slotKeyIndex *slot_keys = nullptr;  // cluster mode: the hash-slot index at backup time
};
dbBackup *backupDb();
// Every database goes back to its backup (what was loaded since is thrown away), and the
// backup is freed. A database whose backup a snapshot made since still holds cannot drop
// back: it stays empty, with a warning.
void restoreDbBackup(dbBackup *backup);
// The backup is dropped and freed; the databases keep what they hold now. flags and
// callback are emptyDb's; the snapshots go through the garbage collector either way.
void discardDbBackup(dbBackup *backup, int flags, void (*callback)(void *));
long long dbTotalServerKeyCount();

// Lookups. The read lookup without a database runs under the global lock only.
// What the keyspace asks of the client running a command. The client record stands above
// the keyspace, so initServer installs the tests before any client connects.
struct KeyspaceClientTests {
    // Whether c's command only reads: a replica hides an expired key from such a command of
    // its own clients, while writes and its master's stream still find the key.
    bool (*commandReadOnly)(const client *c);
    // Whether c is a master's link: a writable replica remembers only the expiries its own
    // clients set.
    bool (*fromMaster)(const client *c);
};
void setKeyspaceClientTests(const KeyspaceClientTests &tests);
qobj *lookupKeyReadWithFlags(quarvDb *db, qobj *key, int flags);
qobj *lookupKeyRead(quarvDb *db, qobj *key);
qobj *lookupKeyWriteWithFlags(quarvDb *db, qobj *key, int flags);
qobj *lookupKeyWrite(quarvDb *db, qobj *key);
// The LFU touch of a lookup: the counter decays by the minutes since its stamp, then counts
// this access; the stamp becomes now.
void updateLFU(qobj *val);

// Reads for commands that may run without the global lock (GET, MGET), on the client's own
// thread with its lock held. A client's mvccCheckpoint is the state of the database it has
// seen; its reads may come from the thread's snapshot of its database only when
// snapshotReadVerdict says Serve:
// - never from a snapshot max-snapshot-slip old or older by the clock, nor from one of
//   another database (Stale);
// - from a snapshot older than the client's checkpoint only when none of the keys changed
//   above it (else KeyChanged): the value read is then the one the client would see live,
//   so the client's reads never go back behind what it has seen or written.
enum class SnapshotReadVerdict { Serve, Stale, KeyChanged };
SnapshotReadVerdict snapshotReadVerdict(const quarvDb *db, const quarvDbPersistentDataSnapshot *psnapshot,
                                        qobj *const *keys, int count, uint64_t mvccSeen, monotime usNow);

// A read from psnapshot as snapshotForRead handed it out (no lock, no touch, no counting),
// or the live lookup under the global lock when psnapshot is null.
qobj_roptr lookupKeyReadIn(quarvDb *db, const quarvDbPersistentDataSnapshot *psnapshot, qobj *key);

// Add, overwrite and delete. dbAdd, dbAddCore, dbOverwrite and dbMerge take over the
// caller's reference to val; setKey and genericSetKey take one of their own.
bool dbAddCore(quarvDb *db, sds key, qobj *val, bool fUpdateMvcc, bool fAssumeNew = false,
               dict_iter *piterExisting = nullptr);
void dbAdd(quarvDb *db, qobj *key, qobj *val);

void dbOverwrite(quarvDb *db, qobj *key, qobj *val, bool fRemoveExpire = false,
                 dict_iter *pitrExisting = nullptr);
void dbOverwriteCore(quarvDb *db, dict_iter itr, sds key, qobj *val, bool fUpdateMvcc, bool fRemoveExpire);
bool dbMerge(quarvDb *db, sds key, qobj *val, bool fReplace);
void genericSetKey(client *c, quarvDb *db, qobj *key, qobj *val, int keepttl, int signal);
void setKey(client *c, quarvDb *db, qobj *key, qobj *val);
int dbExists(quarvDb *db, qobj *key);
int dbSyncDelete(quarvDb *db, qobj *key);
int dbAsyncDelete(quarvDb *db, qobj *key);
int dbDelete(quarvDb *db, qobj *key);

// Lazily when fLazy and no storage provider backs the databases; 1 when the key existed.
int dbGenericDelete(quarvDb *db, qobj *key, bool fLazy);
qobj *dbUnshareStringValue(quarvDb *db, qobj *key, qobj *o);
void updateExpire(quarvDb *db, sds key, qobj *valOld, qobj *valNew);

void setExpire(client *c, quarvDb *db, qobj *key, qobj *subkey, long long when);
void setExpire(client *c, quarvDb *db, qobj *key, expireEntry &&entry);
int removeExpire(quarvDb *db, qobj *key);

// Requires: g_expireLock, the only lock it needs, so any thread may call it. Null when the
// key has no expiry; the entry is valid only while g_expireLock is held.
expireEntry *getExpire(quarvDb *db, qobj *key);

// The key's own expiry in ms, -1 when it has none (member expiries do not count).
long long getExpireTime(quarvDb *db, qobj *key);
int keyIsExpired(const quarvDbPersistentDataSnapshot *db, qobj *key);
int expireIfNeeded(quarvDb *db, qobj *key);
void deleteExpiredKeyAndPropagate(quarvDb *db, qobj *key);

// DEL (or UNLINK when lazy) always reaches the append-only file; with active replication
// on the replicas are skipped, since each active replica expires its own keys.
void propagateExpire(quarvDb *db, qobj *key, int lazy);
void propagateSubkeyExpire(quarvDb *db, int type, qobj *key, qobj *subkey);

// A level's key-to-value table, and its table of keys deleted above a snapshot that still
// holds them. Both let the table grow only as far as maxmemory allows.
extern dictType dbDictType, dbTombstoneDictType;
// A subkey expiry index (member to time) and the key-to-client-list tables of blocking and
// WATCH.
extern dictType dbExpiresDictType, keylistDictType;
