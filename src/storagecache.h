#pragma once
// StorageCache: the front every database puts before its storage provider's store. It owns the
// store (shared with nobody but clones' users) and, for a provider that says it is slow, a key
// cache: the 64-bit hashes of every stored key with a count per hash, so that a lookup of a key
// that is not stored answers at once, without reading the provider. Every read and write of a
// database's store goes through here; it adds no stored format of its own.
//
// Thread safety:
// - m_lock guards m_pdict and m_collisionCount. It is an inner lock, taken after the global
//   lock and g_expireLock, and never held while the store is read or written except in clear,
//   clearAsync and clone.
// - insert, erase and bulkInsert count themselves in flight (m_cwritesInProgress) across both
//   their key-cache change and their store call; count() checks its invariant only when it got
//   m_lock without waiting and no write was in flight just before or just after it read the
//   store, so a reader never waits for a writer and never sees the window between the two
//   halves of a write (a write cannot finish between those reads: its key-cache half needs
//   m_lock).
// - A dropped key cache is freed on a work-queue thread, outside every lock.
//
// Invariants: while no write is in flight, the store's count() equals the key cache's entries
// plus m_collisionCount. A key's hash is in the key cache whenever the key is stored; a hash
// collision only costs a store read for the absent key.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dict.h"
#include "fastlock.h"
#include "sds.h"
#include "storageprovider.h"

class StorageCache {
public:
    // How the key cache hashes a key: the keyspace's own hash, unless a test needs collisions.
    typedef uint64_t (*keyHashFunction)(const void *key, size_t len);
    // Takes shared ownership of storage; builds an empty key cache when fCache is set and
    // flash-disable-key-cache is off.
    StorageCache(std::shared_ptr<IStorage> storage, bool fCache, keyHashFunction hash = dictGenHashFunction);
    ~StorageCache();
    StorageCache(const StorageCache &) = delete;
    StorageCache &operator=(const StorageCache &) = delete;

    // What a factory's key-load callback needs: this cache, and the parent callback (with its
    // private data) to run after it, when there is one.
    struct load_iter_data {
        StorageCache *cache;
        IStorageFactory::key_load_iterator itrParent;
        void *privdataParent;
    };
    // The key_load_iterator handed to the factory; privdata is a load_iter_data.
    static void key_load_itr(const char *rgchKey, size_t cchKey, void *privdata);
    // Hands the store over once it is made; requires: no store yet.
    void setStorage(std::shared_ptr<IStorage> storage);

    // Records one stored key in the key cache. Requires: m_lock, or the single thread creating
    // the store.
    void cacheKey(sds key);
    void cacheKey(const char *rgch, size_t cch);

    void insert(sds key, const void *data, size_t cbdata, bool fOverwrite);
    void bulkInsert(char **rgkeys, size_t *rgcbkeys, char **rgvals, size_t *rgcbvals, size_t celem);
    void retrieve(sds key, IStorage::callbackSingle fn) const;
    bool erase(sds key);
    bool enumerate(IStorage::callback fn) const { return m_spstorage->enumerate(fn); }
    size_t count() const;
    // Empties the key cache and the store; callback is the dict-emptying progress callback.
    void clear(void (*callback)(void *));
    // Empties the store; a non-empty key cache is replaced and the old one freed on the work
    // queue. Does nothing to an empty store.
    void clearAsync();
    // Drops the key cache for good: from here on every retrieve asks the store.
    void emergencyFreeCache();
    bool keycacheIsEnabled() const;
    // Pre-sizes the key cache before a bulk load.
    void expand(uint64_t slots);

    // Requires: the global lock.
    void beginWriteBatch();
    void endWriteBatch() { m_spstorage->endWriteBatch(); }
    void batch_lock() { m_spstorage->batch_lock(); }
    void batch_unlock() { m_spstorage->batch_unlock(); }

    // A cache over a clone of the store, without a key cache, for an MVCC snapshot.
    std::unique_ptr<StorageCache> clone() const;

    // For tests: the key cache's entries and collisions.
    size_t keycacheEntries() const;
    int collisionCount() const;

private:
    std::shared_ptr<IStorage> m_spstorage;
    const keyHashFunction m_hash;
    dict *m_pdict = nullptr;
    int m_collisionCount = 0;
    mutable fastlock m_lock;
    std::atomic<int> m_cwritesInProgress{0};
};

// The key cache's table: the key's hash stands in the key pointer's place.
extern dictType dbStorageCacheType;
