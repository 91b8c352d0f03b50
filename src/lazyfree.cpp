// Lazy freeing: the free effort of values and the jobs of the lazy-free thread.

#include "lazyfree.h"

#include <atomic>
#include <memory>

#include "bio.h"
#include "gc.h"
#include "object.h"
#include "quicklist.h"
#include "server.h"
#include "stream.h"
#include "zset.h"

namespace {

std::atomic<size_t> lazyfree_objects{0};
std::atomic<size_t> lazyfreed_objects{0};

// Freed first: a reader that loads pending and then freed never sees the objects in neither.
void movePendingToFreed(size_t count) {
    lazyfreed_objects.fetch_add(count, std::memory_order_seq_cst);
    lazyfree_objects.fetch_sub(count, std::memory_order_seq_cst);
}

void freeTrackingValue(void *ids) { raxFree(static_cast<rax *>(ids)); }

// Submits the database's free job when the garbage collector frees it: only then can no
// thread that read the live table without the lock (key prefetch) still be walking it.
class DeferredDatabaseFree : public ICollectable {
public:
    DeferredDatabaseFree(dict *d, expireset *setexpire) : m_dict(d), m_setexpire(setexpire) {}
    DeferredDatabaseFree(const DeferredDatabaseFree &) = delete;
    DeferredDatabaseFree &operator=(const DeferredDatabaseFree &) = delete;
    ~DeferredDatabaseFree() override { bioCreateLazyFreeJob(lazyfreeFreeDatabase, 2, m_dict, m_setexpire); }

private:
    dict *const m_dict;
    expireset *const m_setexpire;
};

}  // namespace

size_t lazyfreeGetFreeEffort(qobj *key, qobj *obj) {
    if (obj->type == OBJ_LIST && obj->encoding == OBJ_ENCODING_QUICKLIST) {
        return static_cast<const quicklist *>(ptrFromObj(obj))->len;
    } else if ((obj->type == OBJ_SET || obj->type == OBJ_HASH) && obj->encoding == OBJ_ENCODING_HT) {
        return dictSize(static_cast<const dict *>(ptrFromObj(obj)));
    } else if (obj->type == OBJ_ZSET && obj->encoding == OBJ_ENCODING_SKIPLIST) {
        return static_cast<const zset *>(ptrFromObj(obj))->zsl->length;
    } else if (obj->type == OBJ_STREAM) {
        const stream *s = static_cast<const stream *>(ptrFromObj(obj));
        size_t effort = s->rax->numnodes;
        // Every group costs about as much as the first one's pending entries: a fair guess
        // that does not walk them all.
        if (s->cgroups != nullptr && raxSize(s->cgroups) != 0) {
            raxIterator ri;
            raxStart(&ri, s->cgroups);
            raxSeek(&ri, "^", nullptr, 0);
            serverAssert(raxNext(&ri));
            const streamCG *cg = static_cast<const streamCG *>(ri.data);
            effort += (raxSize(cg->pel) + 1) * raxSize(s->cgroups);
            raxStop(&ri);
        }
        return effort;
    }
    // A module value's type decides, and its 0 asks for the background always; every other value
    // (strings, compact encodings, cron jobs, nested hashes) counts as 1.
    if (obj->type == OBJ_MODULE) {
        const size_t effort = getModuleValueHooks().freeEffort(key, static_cast<const moduleValue *>(ptrFromObj(obj)));
        return effort == 0 ? SIZE_MAX : effort;
    }
    return 1;
}

void freeObjAsync(qobj *key, qobj *obj) {
    const size_t free_effort = lazyfreeGetFreeEffort(key, obj);
    if (free_effort > LAZYFREE_THRESHOLD && obj->getrefcount() == 1) {
        lazyfree_objects.fetch_add(1, std::memory_order_relaxed);
        bioCreateLazyFreeJob(lazyfreeFreeObject, 1, obj);
    } else {
        decrRefCount(obj);
    }
}

void freeDatabaseAsync(dict *d, expireset *setexpire) {
    lazyfree_objects.fetch_add(dictSize(d), std::memory_order_relaxed);
    auto spdeferred = std::make_unique<DeferredDatabaseFree>(d, setexpire);
    if (serverTL != nullptr && !serverTL->gcEpoch.isReset() && g_pserver->garbageCollector != nullptr)
        g_pserver->garbageCollector->enqueue(serverTL->gcEpoch, std::unique_ptr<ICollectable>(std::move(spdeferred)));
    else
        spdeferred.reset();  // outside any event loop: no thread reads the table unlocked
}

void freeSlotsToKeysMapAsync(rax *rt) {
    lazyfree_objects.fetch_add(raxSize(rt), std::memory_order_relaxed);
    bioCreateLazyFreeJob(lazyfreeFreeSlotsMap, 1, rt);
}

void freeTrackingRadixTreeAsync(rax *tracking) {
    lazyfree_objects.fetch_add(raxSize(tracking), std::memory_order_relaxed);
    bioCreateLazyFreeJob(lazyFreeTrackingTable, 1, tracking);
}

void freeLuaScriptsAsync(dict *lua_scripts) {
    if (dictSize(lua_scripts) > LAZYFREE_THRESHOLD) {
        lazyfree_objects.fetch_add(dictSize(lua_scripts), std::memory_order_relaxed);
        bioCreateLazyFreeJob(lazyFreeLuaScripts, 1, lua_scripts);
    } else {
        dictRelease(lua_scripts);
    }
}

void lazyfreeFreeObject(void *args[]) {
    decrRefCount(static_cast<qobj *>(args[0]));
    movePendingToFreed(1);
}

void lazyfreeFreeDatabase(void *args[]) {
    dict *d = static_cast<dict *>(args[0]);
    auto *setexpire = static_cast<expireset *>(args[1]);
    const size_t numkeys = dictSize(d);
    dictRelease(d);
    delete setexpire;
    movePendingToFreed(numkeys);
}

void lazyfreeFreeSlotsMap(void *args[]) {
    rax *rt = static_cast<rax *>(args[0]);
    const size_t len = raxSize(rt);
    raxFree(rt);
    movePendingToFreed(len);
}

void lazyFreeTrackingTable(void *args[]) {
    rax *rt = static_cast<rax *>(args[0]);
    const size_t len = raxSize(rt);
    raxFreeWithCallback(rt, freeTrackingValue);
    movePendingToFreed(len);
}

void lazyFreeLuaScripts(void *args[]) {
    dict *lua_scripts = static_cast<dict *>(args[0]);
    const size_t len = dictSize(lua_scripts);
    dictRelease(lua_scripts);
    movePendingToFreed(len);
}

size_t lazyfreeGetPendingObjectsCount() { return lazyfree_objects.load(std::memory_order_seq_cst); }
size_t lazyfreeGetFreedObjectsCount() { return lazyfreed_objects.load(std::memory_order_seq_cst); }
