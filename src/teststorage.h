#pragma once
// The built-in storage provider ("storage-provider test"): each store keeps its records in an
// in-memory hash map. It exists to run the provider machinery of the keyspace without an
// outside store; nothing it holds outlives the process.
//
// Thread safety: a store's map is guarded by its own reader-writer lock, so readers on other
// threads (prefetch, work-queue commits, snapshot clones being made) may run while the owning
// thread writes.
//
// Invariants: a database's store logs a warning when insert's fOverwrite disagrees with the
// key's presence, which shows a change-tracking fault; the metadata store, whose writer passes
// true for every write, does not check.

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "storageprovider.h"

class TestStorageFactory : public IStorageFactory {
public:
    IStorage *create(int db, key_load_iterator itr, void *privdata) override;
    IStorage *createMetadataDb() override;
    const char *name() const override { return "TEST Storage Provider"; }
    size_t totalDiskspaceUsed() const override { return 0; }
    bool FSlow() const override { return false; }
    size_t filedsRequired() const override { return 0; }
};

class TestStorageProvider : public IStorage {
public:
    explicit TestStorageProvider(bool fCheckOverwrite) : m_fCheckOverwrite(fCheckOverwrite) {}
    TestStorageProvider(const TestStorageProvider &) = delete;
    TestStorageProvider &operator=(const TestStorageProvider &) = delete;

    void insert(const char *key, size_t cchKey, void *data, size_t cb, bool fOverwrite) override;
    bool erase(const char *key, size_t cchKey) override;
    void retrieve(const char *key, size_t cchKey, callbackSingle fn) const override;
    void clear() override;
    bool enumerate(callback fn) const override;
    size_t count() const override;
    void flush() override {}
    IStorage *clone() const override;

    // The key the metadata store holds from its creation.
    static constexpr const char *c_metadataIdKey = "TAMZO_METADATA_ID";

private:
    const bool m_fCheckOverwrite;
    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::string, std::string> m_map;
};
