// The storage cache: a database's front before its provider's store, with the key cache of a
// slow provider.

#include "storagecache.h"

#include <mutex>

#include "AsyncWorkQueue.h"
#include "aelocker.h"
#include "server.h"

static uint64_t hashPassThrough(const void *key) { return reinterpret_cast<uintptr_t>(key); }
static int hashCompare(void *, const void *key1, const void *key2) { return key1 == key2; }

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType dbStorageCacheType = {hashPassThrough, nullptr, nullptr, hashCompare, nullptr, nullptr, nullptr, nullptr};

static void *keyFromHash(uint64_t hash) { return reinterpret_cast<void *>(static_cast<uintptr_t>(hash)); }

// Counts a write of the key cache and the store as one, for count()'s check.
class WriteInFlight {
public:
    explicit WriteInFlight(std::atomic<int> &c) : m_c(c) { m_c.fetch_add(1, std::memory_order_acq_rel); }
    ~WriteInFlight() { m_c.fetch_sub(1, std::memory_order_acq_rel); }
    WriteInFlight(const WriteInFlight &) = delete;
    WriteInFlight &operator=(const WriteInFlight &) = delete;

private:
    std::atomic<int> &m_c;
};

// Frees a key cache taken out of use on the work queue, or here when there is none (a test
// process, or shutdown after the queue is gone).
static void freeKeyCacheAsync(dict *d) {
    if (g_pserver != nullptr && g_pserver->asyncworkqueue != nullptr) {
        g_pserver->asyncworkqueue->AddWorkFunction([d] { dictRelease(d); }, false);
    } else {
        dictRelease(d);
    }
}

StorageCache::StorageCache(std::shared_ptr<IStorage> storage, bool fCache, keyHashFunction hash)
    : m_spstorage(std::move(storage)), m_hash(hash) {
    fastlock_init(&m_lock, "StorageCache");
    if (fCache && !(g_pserver != nullptr && g_pserver->flash_disable_key_cache))
        m_pdict = dictCreate(&dbStorageCacheType, nullptr);
}

StorageCache::~StorageCache() {
    if (m_pdict != nullptr) dictRelease(m_pdict);
    fastlock_free(&m_lock);
}

void StorageCache::setStorage(std::shared_ptr<IStorage> storage) {
    serverAssert(m_spstorage == nullptr);
    m_spstorage = std::move(storage);
}

void StorageCache::key_load_itr(const char *rgchKey, size_t cchKey, void *privdata) {
    auto *data = static_cast<load_iter_data *>(privdata);
    data->cache->cacheKey(rgchKey, cchKey);
    if (data->itrParent != nullptr) data->itrParent(rgchKey, cchKey, data->privdataParent);
}

void StorageCache::cacheKey(sds key) { cacheKey(key, sdslen(key)); }

void StorageCache::cacheKey(const char *rgch, size_t cch) {
    if (m_pdict == nullptr) return;
    void *hkey = keyFromHash(m_hash(rgch, cch));
    dictEntry *existing = nullptr;
    dictEntry *de = dictAddRaw(m_pdict, hkey, &existing);
    if (de != nullptr) {
        dictSetSignedIntegerVal(de, 1);
        return;
    }
    serverAssert(existing != nullptr);
    dictSetSignedIntegerVal(existing, dictGetSignedIntegerVal(existing) + 1);
    ++m_collisionCount;
}

void StorageCache::insert(sds key, const void *data, size_t cbdata, bool fOverwrite) {
    WriteInFlight w(m_cwritesInProgress);
    {
        std::unique_lock<fastlock> ul(m_lock);
        if (!fOverwrite && m_pdict != nullptr) cacheKey(key);
    }
    m_spstorage->insert(key, sdslen(key), const_cast<void *>(data), cbdata, fOverwrite);
}

void StorageCache::bulkInsert(char **rgkeys, size_t *rgcbkeys, char **rgvals, size_t *rgcbvals, size_t celem) {
    WriteInFlight w(m_cwritesInProgress);
    // Hash before the lock, so that it is held only to count.
    std::unique_ptr<uint64_t[]> rghash;
    if (keycacheIsEnabled()) {
        rghash = std::make_unique<uint64_t[]>(celem);
        for (size_t i = 0; i < celem; ++i) rghash[i] = m_hash(rgkeys[i], rgcbkeys[i]);
    }
    {
        std::unique_lock<fastlock> ul(m_lock);
        if (m_pdict != nullptr && rghash != nullptr) {
            for (size_t i = 0; i < celem; ++i) {
                dictEntry *existing = nullptr;
                dictEntry *de = dictAddRaw(m_pdict, keyFromHash(rghash[i]), &existing);
                if (de != nullptr) {
                    dictSetSignedIntegerVal(de, 1);
                } else {
                    dictSetSignedIntegerVal(existing, dictGetSignedIntegerVal(existing) + 1);
                    ++m_collisionCount;
                }
            }
        }
    }
    m_spstorage->bulkInsert(rgkeys, rgcbkeys, rgvals, rgcbvals, celem);
}

void StorageCache::retrieve(sds key, IStorage::callbackSingle fn) const {
    {
        std::unique_lock<fastlock> ul(m_lock);
        if (m_pdict != nullptr && dictFind(m_pdict, keyFromHash(m_hash(key, sdslen(key)))) == nullptr)
            return;
    }
    m_spstorage->retrieve(key, sdslen(key), fn);
}

bool StorageCache::erase(sds key) {
    WriteInFlight w(m_cwritesInProgress);
    const bool fStored = m_spstorage->erase(key, sdslen(key));
    std::unique_lock<fastlock> ul(m_lock);
    if (fStored && m_pdict != nullptr) {
        void *hkey = keyFromHash(m_hash(key, sdslen(key)));
        dictEntry *de = dictFind(m_pdict, hkey);
        serverAssert(de != nullptr);
        const int64_t c = dictGetSignedIntegerVal(de) - 1;
        serverAssert(c >= 0);
        if (c > 0) {
            dictSetSignedIntegerVal(de, c);
            --m_collisionCount;
        } else {
            dictDelete(m_pdict, hkey);
        }
    }
    return fStored;
}

size_t StorageCache::count() const {
    std::unique_lock<fastlock> ul(m_lock, std::try_to_lock);
    // No write may overlap the store's count: one seen in flight neither before nor after it
    // cannot have finished meanwhile, as each needs m_lock for its key-cache half.
    const bool fQuietBefore = m_cwritesInProgress.load(std::memory_order_acquire) == 0;
    const size_t count = m_spstorage->count();
    if (ul.owns_lock() && m_pdict != nullptr && fQuietBefore &&
        m_cwritesInProgress.load(std::memory_order_acquire) == 0)
        serverAssert(count == dictSize(m_pdict) + static_cast<size_t>(m_collisionCount));
    return count;
}

void StorageCache::clear(void (*callback)(void *)) {
    std::unique_lock<fastlock> ul(m_lock);
    if (m_pdict != nullptr) dictEmpty(m_pdict, callback);
    m_spstorage->clear();
    m_collisionCount = 0;
}

void StorageCache::clearAsync() {
    std::unique_lock<fastlock> ul(m_lock);
    if (m_spstorage->count() == 0) return;
    if (m_pdict != nullptr) {
        dict *dictOld = m_pdict;
        m_pdict = dictCreate(&dbStorageCacheType, nullptr);
        freeKeyCacheAsync(dictOld);
    }
    m_spstorage->clear();
    m_collisionCount = 0;
}

void StorageCache::emergencyFreeCache() {
    dict *d;
    {
        std::unique_lock<fastlock> ul(m_lock);
        d = m_pdict;
        m_pdict = nullptr;
        m_collisionCount = 0;
    }
    if (d != nullptr) freeKeyCacheAsync(d);
}

bool StorageCache::keycacheIsEnabled() const {
    std::unique_lock<fastlock> ul(m_lock);
    return m_pdict != nullptr;
}

void StorageCache::expand(uint64_t slots) {
    std::unique_lock<fastlock> ul(m_lock);
    if (m_pdict == nullptr) return;
    // A size announced by a file or a peer is a hint: failing to grow is no reason to stop.
    dictTryExpand(m_pdict, slots);
}

void StorageCache::beginWriteBatch() {
    serverAssert(GlobalLocksAcquired());
    m_spstorage->beginWriteBatch();
}

std::unique_ptr<StorageCache> StorageCache::clone() const {
    std::unique_lock<fastlock> ul(m_lock);
    return std::make_unique<StorageCache>(std::shared_ptr<IStorage>(m_spstorage->clone()), false, m_hash);
}

size_t StorageCache::keycacheEntries() const {
    std::unique_lock<fastlock> ul(m_lock);
    return m_pdict != nullptr ? dictSize(m_pdict) : 0;
}

int StorageCache::collisionCount() const {
    std::unique_lock<fastlock> ul(m_lock);
    return m_collisionCount;
}
