#pragma once
// The storage-provider interface: the key-value store a database sits in front of when a
// provider is configured. IStorageFactory (one per process) makes one IStorage per database
// and one for the server's metadata; each database reaches its store through a StorageCache
// (storagecache.h). Records are the stored form of storedform.h; keys and values are byte
// strings with explicit lengths, and a store keeps copies of what it is given: pointers
// handed to callbacks are valid only during the call.
//
// Thread safety:
// - retrieve, enumerate and count may run on several threads at once (snapshot readers,
//   prefetching threads, the work queue) while one thread writes: a provider allows
//   concurrent readers or serialises internally.
// - beginWriteBatch runs under the global lock; endWriteBatch may run on a thread without it.
//
// Invariants: on a database's store, insert's fOverwrite is true exactly when the key is
// already stored (change tracking knows it); the metadata store's writer passes true always.

#include <cstddef>
#include <functional>

class IStorage {
public:
    typedef std::function<void(const char *key, size_t cchKey, const void *data, size_t cb)> callbackSingle;
    // False stops the enumeration.
    typedef std::function<bool(const char *key, size_t cchKey, const void *data, size_t cb)> callback;

    virtual ~IStorage() {}

    virtual void insert(const char *key, size_t cchKey, void *data, size_t cb, bool fOverwrite) = 0;
    // Whether the key was stored.
    virtual bool erase(const char *key, size_t cchKey) = 0;
    // Calls fn once when the key is stored, not at all otherwise.
    virtual void retrieve(const char *key, size_t cchKey, callbackSingle fn) const = 0;
    virtual void clear() = 0;
    // fn for every record in any order; false when fn stopped it.
    virtual bool enumerate(callback fn) const = 0;
    virtual size_t count() const = 0;
    // Inserts celem new records, bracketed as one write batch.
    virtual void bulkInsert(char **rgkeys, size_t *rgcbkeys, char **rgvals, size_t *rgcbvals, size_t celem) {
        beginWriteBatch();
        for (size_t i = 0; i < celem; ++i) insert(rgkeys[i], rgcbkeys[i], rgvals[i], rgcbvals[i], false);
        endWriteBatch();
    }
    // Bracket each flush of changes.
    virtual void beginWriteBatch() {}
    virtual void endWriteBatch() {}
    // Bracket dropping one cached value from memory.
    virtual void batch_lock() {}
    virtual void batch_unlock() {}
    // Makes buffered writes durable.
    virtual void flush() = 0;
    // An independent store with the same contents, for a snapshot's view.
    virtual IStorage *clone() const = 0;
};

class IStorageFactory {
public:
    // Called by a provider once for every key it already holds while it is created.
    typedef void (*key_load_iterator)(const char *rgchKey, size_t cchKey, void *privdata);

    virtual ~IStorageFactory() {}
    // The store of database db; itr runs for every key it already holds before this returns.
    virtual IStorage *create(int db, key_load_iterator itr, void *privdata) = 0;
    virtual IStorage *createMetadataDb() = 0;
    // The display name INFO shows as storage_provider.
    virtual const char *name() const = 0;
    virtual size_t totalDiskspaceUsed() const = 0;
    // Only a slow provider gets a key cache in front of it.
    virtual bool FSlow() const = 0;
    // File descriptors the provider needs beside the clients'.
    virtual size_t filedsRequired() const = 0;
};
