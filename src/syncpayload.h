#pragma once
// The replica's reader of a storage fast-sync payload. A master with a storage provider sends
// its data set as nested arrays instead of a snapshot stream: one array holding a metadata
// array (name/value pairs) and a databases array (one array per database number, each of
// key/record pairs in the provider's stored form). The link's reader tokenizes the socket and
// feeds every token here; the pairs are queued and handed in batches to the server's work
// queue, which inserts them straight into the provider.
//
// A token that breaks the payload's shape is thrown as a message text (const char *), which
// the link logs before it cancels the transfer. Reading metadata the master did not send logs
// a warning and throws false.
//
// Thread safety: a parser belongs to the thread of the master link that feeds it, which holds
// the global lock for every call. Batches are inserted on the work queue's threads without the
// lock; they touch only their own bytes and insertsInFlight.
//
// Invariants: the stack is empty exactly when the payload is complete; every queued key and
// value lives in the current slab allocator, which travels with its batch; a parser is
// destroyed only once every batch it handed over is inserted (the destructor waits).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "dict.h"
#include "sds.h"

enum class ParseStageName { None = 0, Global = 1, MetaData = 2, Databases = 3, Dataset = 4, KeyValuePair = 5 };

// One level of nesting: the array's announced and seen element counts and the bulk strings
// received directly in it (the slab owns their bytes).
struct ParseStage {
    ParseStageName name = ParseStageName::None;
    long long arraylen = 0;
    long long arraycur = 0;
    struct Value {
        char *ptr = nullptr;
        size_t cb = 0;
    } arrvalues[2];
    int cvalues = 0;
};

// Hands out bytes from slabs of SLAB_SIZE, or from a slab of exactly the request when that is
// larger. The slabs are freed together when the allocator is destroyed.
class SlabAllocator {
public:
    static constexpr size_t SLAB_SIZE = 2097152;

    SlabAllocator() = default;
    SlabAllocator(const SlabAllocator &) = delete;
    SlabAllocator &operator=(const SlabAllocator &) = delete;

    char *allocate(size_t cb);
    size_t slabs() const { return m_vecslabs.size(); }

private:
    std::vector<std::unique_ptr<char[]>> m_vecslabs;
    size_t m_cbLastSlab = 0;
    size_t m_cbLastUsed = 0;
};

class SnapshotPayloadParseState {
public:
    // Queued pairs reaching this many bytes are handed over before their database ends.
    static constexpr size_t FLUSH_BYTES = 67108864;

    // Runs a batch's insert elsewhere; the server's work queue when empty.
    using PostFn = std::function<void(std::function<void()>)>;

    explicit SnapshotPayloadParseState(PostFn post = nullptr);
    ~SnapshotPayloadParseState();
    SnapshotPayloadParseState(const SnapshotPayloadParseState &) = delete;
    SnapshotPayloadParseState &operator=(const SnapshotPayloadParseState &) = delete;

    // An array header of size elements.
    void pushArray(long long size);
    // A bulk string; its bytes are copied. Requires: cch >= 0 (the link refuses a null bulk).
    void pushValue(const char *rgch, long long cch);
    // An integer: only as the value of a metadata pair.
    void pushValue(long long value);
    // Pops the levels that are complete. When the payload is, hands the last batch over and
    // gives the global lock up until every batch is inserted, so that no command of the
    // master's stream runs before the data it follows.
    // Requires: the global lock.
    void trimState();
    // Hands the queued pairs of the current database to the work queue; a database this
    // server does not have drops them.
    void flushQueuedKeys();

    // Metadata received. A missing name logs "Master did not send field" and throws false.
    long long getMetaDataLongLong(const char *name) const;
    sds getMetaDataStr(const char *name) const;

    ParseStageName getNextStage() const;
    size_t depth() const { return m_stackParse.size(); }
    static const char *getStateDebugName(ParseStageName stage);

    // Batches handed over and not yet inserted; the link stops reading while many are.
    std::atomic<int> insertsInFlight{0};
    int currentDatabase() const { return m_current_database; }

private:
    void waitForInserts();

    const PostFn m_post;
    std::vector<ParseStage> m_stackParse;
    std::vector<char *> m_vecqueuedKeys;
    std::vector<size_t> m_vecqueuedKeysCb;
    std::vector<char *> m_vecqueuedVals;
    std::vector<size_t> m_vecqueuedValsCb;
    std::unique_ptr<SlabAllocator> m_spallocator;
    dict *m_dictLongLongMetaData;
    dict *m_dictMetaData;
    size_t m_cbQueued = 0;
    int m_current_database = -1;
};
