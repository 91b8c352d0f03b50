/*
 * Parses a nested-array payload token by token with an explicit stack and loads its key/record
 * pairs into the databases in batches. pushArray opens a level and picks its meaning from the
 * parent's; strings and integers fill the pair on top. After a token the caller must run
 * trimState, which closes full levels; otherwise a finished pair stays on top and refuses the
 * next. Pairs share one slab allocator until flushQueuedKeys moves them, slabs included, into a
 * job counted by insertsInFlight. Emptying the stack flushes the rest and waits for that count to
 * reach zero.
 */
#include "syncpayload.h"

#include <strings.h>

#include <cstring>
#include <thread>

#include "AsyncWorkQueue.h"
#include "aelocker.h"
#include "db.h"
#include "object.h"
#include "scripting.h"
#include "server.h"
#include "serverlog.h"
#include "slotindex.h"
#include "storedform.h"

namespace {

// Integer metadata: the names are sds, compared up to their first zero byte.
uint64_t metadataNameHash(const void *key) {
    const char *sz = static_cast<const char *>(key);
    return dictGenHashFunction(sz, strlen(sz));
}
// Returns nonzero for equal names, the reverse of strcmp. It must stop at the same byte as the
// hash above, or equal names could land in different buckets.
int metadataNameCompare(void *, const void *key1, const void *key2) {
    return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0;
}
void metadataNameDestructor(void *, void *key) { sdsfree(static_cast<sds>(key)); }

// The values are integers kept in the dict entry itself, so there is no value destructor; only the
// name is freed.
dictType metadataLongLongDictType = {metadataNameHash, nullptr, nullptr, metadataNameCompare,
                                     metadataNameDestructor, nullptr, nullptr, nullptr};
dictType metadataStrDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, dictSdsDestructor,
                                nullptr, nullptr};

// A Dataset's announced size is only a hint: past this, it pre-sizes nothing.
constexpr long long kMaxPresize = 1LL << 32;

}  // namespace

// A request that does not fit the rest of the last slab starts a new one, and that rest stays
// unused: with 1572864 bytes taken, 524288 remain, so a request for 1048576 opens a second slab.
// Earlier pointers stay valid because slabs never move. The bytes are packed without alignment,
// which suits only character data.
char *SlabAllocator::allocate(size_t cb) {
    if (m_vecslabs.empty() || m_cbLastSlab - m_cbLastUsed < cb) {
        const size_t cbSlab = cb >= SLAB_SIZE ? cb : SLAB_SIZE;
        m_vecslabs.emplace_back(new char[cbSlab]);
        m_cbLastSlab = cbSlab;
        m_cbLastUsed = 0;
    }
    char *p = m_vecslabs.back().get() + m_cbLastUsed;
    m_cbLastUsed += cb;
    return p;
}

SnapshotPayloadParseState::SnapshotPayloadParseState(PostFn post)
    : m_post(std::move(post)),
      m_spallocator(std::make_unique<SlabAllocator>()),
      m_dictLongLongMetaData(dictCreate(&metadataLongLongDictType, nullptr)),
      m_dictMetaData(dictCreate(&metadataStrDictType, nullptr)) {
    // A base level that expects one element, the outermost array. Once that array is complete,
    // trimState pops it and then this level, which leaves the stack empty.
    ParseStage stage;
    stage.arraylen = 1;
    m_stackParse.push_back(stage);
}

SnapshotPayloadParseState::~SnapshotPayloadParseState() {
    // A cancelled transfer: the batches under way still count down here.
    waitForInserts();
    dictRelease(m_dictLongLongMetaData);
    dictRelease(m_dictMetaData);
}

const char *SnapshotPayloadParseState::getStateDebugName(ParseStageName stage) {
    switch (stage) {
    case ParseStageName::None: return "None";
    case ParseStageName::Global: return "Global";
    case ParseStageName::MetaData: return "MetaData";
    case ParseStageName::Databases: return "Databases";
    case ParseStageName::Dataset: return "Dataset";
    case ParseStageName::KeyValuePair: return "KeyValuePair";
    }
    return "Unknown";
}

// The role of an array follows from the level that holds it. In Global the position decides too:
// element 0 is the metadata, element 1 the databases, and a third array is refused. A pair holds
// no arrays.
ParseStageName SnapshotPayloadParseState::getNextStage() const {
    if (m_stackParse.empty()) return ParseStageName::Global;
    const ParseStage &top = m_stackParse.back();
    switch (top.name) {
    case ParseStageName::None: return ParseStageName::Global;
    case ParseStageName::Global:
        if (top.arraycur == 0) return ParseStageName::MetaData;
        if (top.arraycur == 1) return ParseStageName::Databases;
        break;
    case ParseStageName::Databases: return ParseStageName::Dataset;
    case ParseStageName::MetaData:
    case ParseStageName::Dataset: return ParseStageName::KeyValuePair;
    case ParseStageName::KeyValuePair: break;
    }
    throw "Bad protocol: corrupt state";
}

void SnapshotPayloadParseState::flushQueuedKeys() {
    // This return also covers a payload without a single pair, where m_current_database may still
    // be -1 and the assertion below would fail.
    if (m_vecqueuedKeys.empty()) return;
    serverAssert(m_current_database >= 0);
    serverAssert(m_vecqueuedKeys.size() == m_vecqueuedVals.size());
    const size_t cpairs = m_vecqueuedKeys.size();
    if (m_current_database < cserver.dbnum) {
        quarvDb *db = g_pserver->db[m_current_database];
        if (g_pserver->cluster_enabled) {
            // The slot index is the global lock's, which the parser holds and the insert would not.
            for (size_t i = 0; i < cpairs; ++i) {
                sds key = sdsnewlen(m_vecqueuedKeys[i], m_vecqueuedKeysCb[i]);
                slotToKeyAdd(key);
                sdsfree(key);
            }
        }
        // Counted before the job is posted: a job that ran first would take the count below zero,
        // and a waiter could see zero with a batch still to insert.
        ++insertsInFlight;
        // std::function needs a copyable callable, so the allocator changes from unique_ptr to
        // shared_ptr here. The key and value pointers lead into its slabs, so it has to live until
        // the insert returns.
        auto job = [this, db, keys = std::move(m_vecqueuedKeys), cbkeys = std::move(m_vecqueuedKeysCb),
                    vals = std::move(m_vecqueuedVals), cbvals = std::move(m_vecqueuedValsCb),
                    spallocator = std::shared_ptr<SlabAllocator>(std::move(m_spallocator))]() mutable {
            db->bulkDirectStorageInsert(keys.data(), cbkeys.data(), vals.data(), cbvals.data(), keys.size());
            spallocator.reset();
            // Must stay the last use of this: at zero, waitForInserts lets the destructor go on
            // and the parser may be gone.
            --insertsInFlight;
        };
        if (m_post)
            m_post(std::move(job));
        else
            g_pserver->asyncworkqueue->AddWorkFunction(std::move(job), false);
    }
    // Reached for a dropped database as well, where the vectors were not moved from. The new
    // allocator then frees the dropped bytes.
    m_vecqueuedKeys.clear();
    m_vecqueuedKeysCb.clear();
    m_vecqueuedVals.clear();
    m_vecqueuedValsCb.clear();
    m_spallocator = std::make_unique<SlabAllocator>();
    m_cbQueued = 0;
    // The batch took the vectors' storage along; the next one is likely to need about as much.
    m_vecqueuedKeys.reserve(cpairs);
    m_vecqueuedKeysCb.reserve(cpairs);
    m_vecqueuedVals.reserve(cpairs);
    m_vecqueuedValsCb.reserve(cpairs);
}

void SnapshotPayloadParseState::pushArray(long long size) {
    if (m_stackParse.empty()) throw "Bad Protocol: unexpected trailing data";
    // An empty array counts as an element but opens no level. An empty database therefore leaves
    // m_current_database alone, and the pairs queued before it still go to their own database.
    if (size == 0) {
        ++m_stackParse.back().arraycur;
        return;
    }
    // The queued pairs must leave before the number changes, as flushQueuedKeys reads it. The
    // number is the count of databases seen so far: after databases 0 and 1, arraycur is 2 and
    // this array is database 2.
    if (m_stackParse.back().name == ParseStageName::Databases) {
        flushQueuedKeys();
        m_current_database = static_cast<int>(m_stackParse.back().arraycur);
    }
    ParseStage stage;
    stage.name = getNextStage();
    stage.arraylen = size;
    if (stage.name == ParseStageName::Dataset && m_current_database < cserver.dbnum && size > 0 &&
        size < kMaxPresize) {
        // Only a hint from the peer: an expand that fails is ignored.
        quarvDb *db = g_pserver->db[m_current_database];
        if (db->FStorageProvider()) {
            db->expandStorageCache(static_cast<uint64_t>(size));
        } else if (dict *d = db->dictUnsafeKeyOnly(); d != nullptr) {
            dictTryExpand(d, static_cast<unsigned long>(size));
        }
    }
    // The parent counts the child when it opens, not when it closes, so a parent can be full while
    // its last child is still being read. trimState looks only at the top, so the child is
    // finished first.
    ++m_stackParse.back().arraycur;
    m_stackParse.push_back(stage);
}

void SnapshotPayloadParseState::pushValue(const char *rgch, long long cch) {
    if (m_stackParse.empty()) throw "Bad Protocol: unexpected trailing bulk string";
    ParseStage &top = m_stackParse.back();
    // Checked before the write below, as arrvalues has two slots.
    if (top.cvalues >= 2) throw "Bad protocol: Unexpected value";
    char *p = m_spallocator->allocate(static_cast<size_t>(cch));
    memcpy(p, rgch, static_cast<size_t>(cch));
    top.arrvalues[top.cvalues++] = {p, static_cast<size_t>(cch)};
    ++top.arraycur;

    if (top.name != ParseStageName::KeyValuePair) throw "Bad Protocol: unexpected bulk string out of KV pair";
    if (m_stackParse.size() < 2) throw "Bad Protocol: unexpected bulk string";
    const ParseStageName parent = m_stackParse[m_stackParse.size() - 2].name;
    if (parent == ParseStageName::MetaData) {
        if (top.cvalues < 2) return;
        // Two strings with a higher arraycur mean that something else, such as an empty array, was
        // counted inside the pair.
        if (top.arraycur != 2) throw "Bad Protocol: Got array when expecing a string";
        const auto &name = top.arrvalues[0];
        const auto &val = top.arrvalues[1];
        // A script is loaded at once and not stored as metadata, so this name may come many times.
        if (name.cb == 3 && strncasecmp(name.ptr, "lua", 3) == 0) {
            qobj *body = createStringObject(val.ptr, val.cb);
            const char *sha = luaCreateFunction(nullptr, g_pserver->lua, body);
            decrRefCount(body);
            if (sha == nullptr) throw "Can't load Lua script";
            return;
        }
        sds key = sdsnewlen(name.ptr, name.cb);
        // The first value of a repeated name wins, whereas a repeated integer field ends the
        // transfer.
        if (dictFind(m_dictMetaData, key) != nullptr) {
            sdsfree(key);
            return;
        }
        // The dict gets copies of both strings, since the slab they arrived in leaves with the
        // next batch.
        dictAdd(m_dictMetaData, key, sdsnewlen(val.ptr, val.cb));
    } else if (parent == ParseStageName::Dataset) {
        if (top.cvalues < 2) return;
        if (top.arraycur != 2) throw "Bad Protocol: Got array when expecing a string";
        const auto &key = top.arrvalues[0];
        const auto &val = top.arrvalues[1];
        // The records go straight into the provider, whose reads trust them: a bad one is
        // refused here rather than ending the process on its first read.
        const char *err = nullptr;
        sds sdsKey = sdsnewlen(key.ptr, key.cb);
        const bool fSound = checkStoredRecord(sdsKey, val.ptr, val.cb, &err);
        sdsfree(sdsKey);
        if (!fSound) {
            serverLog(LL_WARNING, "Fast sync: the record of a key is corrupt (%s)", err != nullptr ? err : "unreadable");
            throw "Bad Protocol: corrupt record";
        }
        m_vecqueuedKeys.push_back(key.ptr);
        m_vecqueuedKeysCb.push_back(key.cb);
        m_vecqueuedVals.push_back(val.ptr);
        m_vecqueuedValsCb.push_back(val.cb);
        m_cbQueued += key.cb + val.cb;
        // After this flush the pair on top still points into slabs that now belong to the job, so
        // its arrvalues must not be read again.
        if (m_cbQueued >= FLUSH_BYTES) flushQueuedKeys();
    } else {
        throw "Bad Protocol: unexpected bulk string";
    }
}

void SnapshotPayloadParseState::pushValue(long long value) {
    if (m_stackParse.empty()) throw "Bad Protocol: unexpected integer value";
    ParseStage &top = m_stackParse.back();
    // Only as the value of a metadata pair whose name came first.
    if (top.cvalues != 1 || top.arraycur != 1 || m_stackParse.size() < 2 ||
        m_stackParse[m_stackParse.size() - 2].name != ParseStageName::MetaData)
        throw "Bad Protocol: unexpected integer value";
    ++top.arraycur;
    sds name = sdsnewlen(top.arrvalues[0].ptr, top.arrvalues[0].cb);
    if (dictFind(m_dictLongLongMetaData, name) != nullptr) {
        sdsfree(name);
        throw "Bad Protocol: metadata field sent twice";
    }
    dictEntry *de = dictAddRaw(m_dictLongLongMetaData, name, nullptr);
    dictSetSignedIntegerVal(de, value);
}

void SnapshotPayloadParseState::trimState() {
    // One token can close several levels: the last value of the last pair of the last dataset
    // completes the pair, the dataset, the databases array and everything above them.
    while (!m_stackParse.empty() && m_stackParse.back().arraycur >= m_stackParse.back().arraylen)
        m_stackParse.pop_back();
    if (!m_stackParse.empty()) return;
    flushQueuedKeys();
    waitForInserts();
}

void SnapshotPayloadParseState::waitForInserts() {
    // The work queue's items may themselves wait for the global lock: give it up meanwhile.
    while (insertsInFlight.load() > 0) {
        if (GlobalLocksAcquired()) {
            aeReleaseLock();
            aeAcquireLock();
        } else {
            std::this_thread::yield();
        }
    }
}

long long SnapshotPayloadParseState::getMetaDataLongLong(const char *name) const {
    sds key = sdsnew(name);
    dictEntry *de = dictFind(m_dictLongLongMetaData, key);
    sdsfree(key);
    if (de == nullptr) {
        serverLog(LL_WARNING, "Master did not send field: %s", name);
        throw false;
    }
    return dictGetSignedIntegerVal(de);
}

// The dict keeps ownership of the returned sds: the caller must not free it, and it lives only as
// long as the parser.
sds SnapshotPayloadParseState::getMetaDataStr(const char *name) const {
    sds key = sdsnew(name);
    dictEntry *de = dictFind(m_dictMetaData, key);
    sdsfree(key);
    if (de == nullptr) {
        serverLog(LL_WARNING, "Master did not send field: %s", name);
        throw false;
    }
    return static_cast<sds>(dictGetVal(de));
}
