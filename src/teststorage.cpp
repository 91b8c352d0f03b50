// The in-memory test provider.

#include "teststorage.h"

#include <cstring>
#include <mutex>

#include "serverlog.h"

// Keeps records in a hash map behind the storage interface. The factory hands out two kinds of
// store: one per database, which checks insert's fOverwrite, and one for metadata, which does not
// check and starts with its id record. Writers take m_mutex exclusively and readers share it, so a
// callback given to retrieve or enumerate runs under the lock and must not write to the same
// store.
IStorage *TestStorageFactory::create(int, key_load_iterator, void *) {
    // A new store holds no keys, so there is nothing to report to itr.
    return new TestStorageProvider(true);
}

IStorage *TestStorageFactory::createMetadataDb() {
    IStorage *metadataDb = new TestStorageProvider(false);
    // Any fixed id: nothing reads it back.
    static const char s_uuid[] = "0f4ad3a2-61c5-4b56-9e3d-7a1c2b8e5d40";
    metadataDb->insert(TestStorageProvider::c_metadataIdKey, strlen(TestStorageProvider::c_metadataIdKey),
                       const_cast<char *>(s_uuid), sizeof(s_uuid) - 1, false);
    return metadataDb;
}

void TestStorageProvider::insert(const char *key, size_t cchKey, void *data, size_t cb, bool fOverwrite) {
    std::unique_lock<std::shared_mutex> ul(m_mutex);
    // Both strings are built with explicit lengths, so keys and values may contain zero bytes.
    auto res = m_map.insert_or_assign(std::string(key, cchKey), std::string(static_cast<const char *>(data), cb));
    const bool fExisted = !res.second;
    if (m_fCheckOverwrite && fExisted != fOverwrite)
        serverLog(LL_WARNING, "Test storage provider: a write of a key %s says it %s",
                  fExisted ? "already stored" : "not stored yet", fOverwrite ? "replaces" : "adds");
}

bool TestStorageProvider::erase(const char *key, size_t cchKey) {
    std::unique_lock<std::shared_mutex> ul(m_mutex);
    return m_map.erase(std::string(key, cchKey)) != 0;
}

void TestStorageProvider::retrieve(const char *key, size_t cchKey, callbackSingle fn) const {
    std::shared_lock<std::shared_mutex> sl(m_mutex);
    auto itr = m_map.find(std::string(key, cchKey));
    if (itr == m_map.end()) return;
    // The value pointer leads into the map and holds only during the callback.
    fn(key, cchKey, itr->second.data(), itr->second.size());
}

void TestStorageProvider::clear() {
    std::unique_lock<std::shared_mutex> ul(m_mutex);
    m_map.clear();
}

bool TestStorageProvider::enumerate(callback fn) const {
    std::shared_lock<std::shared_mutex> sl(m_mutex);
    for (const auto &[key, val] : m_map) {
        // A false from the callback ends the walk and becomes the result.
        if (!fn(key.data(), key.size(), val.data(), val.size())) return false;
    }
    return true;
}

size_t TestStorageProvider::count() const {
    std::shared_lock<std::shared_mutex> sl(m_mutex);
    return m_map.size();
}

IStorage *TestStorageProvider::clone() const {
    auto *copy = new TestStorageProvider(m_fCheckOverwrite);
    // Only the source needs locking: no other thread can reach the copy yet.
    std::shared_lock<std::shared_mutex> sl(m_mutex);
    copy->m_map = m_map;
    return copy;
}
