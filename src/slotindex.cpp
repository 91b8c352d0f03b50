// The hash-slot key index of cluster mode.

#include "slotindex.h"

#include <cstring>

#include "aelocker.h"
#include "cluster.h"
#include "db.h"
#include "lazyfree.h"
#include "server.h"
#include "zmalloc.h"

namespace {

// Keys up to 62 bytes build their index string on the stack: most keys take no allocation.
constexpr size_t kStackIndexBytes = 64;

void writeSlotPrefix(unsigned char *buf, unsigned int hashslot) {
    buf[0] = static_cast<unsigned char>((hashslot >> 8) & 0xff);
    buf[1] = static_cast<unsigned char>(hashslot & 0xff);
}

// Whether the iterator's current element belongs to the slot whose prefix is given.
bool FInSlot(const raxIterator &ri, const unsigned char *prefix) {
    return ri.key_len >= 2 && ri.key[0] == prefix[0] && ri.key[1] == prefix[1];
}

}  // namespace

void slotToKeyUpdateKeyCore(const char *key, size_t keylen, int add) {
    serverAssert(GlobalLocksAcquired());
    clusterState *cluster = g_pserver->cluster;
    serverAssert(cluster != nullptr && cluster->slots_to_keys != nullptr);
    const unsigned int hashslot = keyHashSlot(key, static_cast<int>(keylen));
    unsigned char buf[kStackIndexBytes];
    unsigned char *indexed = buf;
    if (keylen + 2 > sizeof(buf)) indexed = static_cast<unsigned char *>(zmalloc(keylen + 2));
    writeSlotPrefix(indexed, hashslot);
    memcpy(indexed + 2, key, keylen);

    int fModified;
    if (add)
        fModified = raxInsert(cluster->slots_to_keys, indexed, keylen + 2, nullptr, nullptr);
    else
        fModified = raxRemove(cluster->slots_to_keys, indexed, keylen + 2, nullptr);
    // A key tombstoned above a snapshot and added again as new is already indexed: the
    // counter must follow the tree, or it drifts and delKeysInSlot runs past the slot.
    if (fModified) {
        if (add)
            cluster->slots_keys_count[hashslot]++;
        else
            cluster->slots_keys_count[hashslot]--;
    }
    serverAssert(fModified || g_pserver->db[0]->snapshot_depth() > 0);
    if (indexed != buf) zfree(indexed);
}

void slotToKeyUpdateKey(sds key, int add) { slotToKeyUpdateKeyCore(key, sdslen(key), add); }
void slotToKeyAdd(sds key) { slotToKeyUpdateKey(key, 1); }
void slotToKeyDel(sds key) { slotToKeyUpdateKey(key, 0); }

unsigned int countKeysInSlot(unsigned int hashslot) {
    return static_cast<unsigned int>(g_pserver->cluster->slots_keys_count[hashslot]);
}

unsigned int getKeysInSlot(unsigned int hashslot, qobj **keys, unsigned int count) {
    unsigned char prefix[2];
    writeSlotPrefix(prefix, hashslot);
    raxIterator ri;
    raxStart(&ri, g_pserver->cluster->slots_to_keys);
    raxSeek(&ri, ">=", prefix, 2);
    unsigned int j = 0;
    while (j < count && raxNext(&ri) && FInSlot(ri, prefix)) {
        keys[j++] = createStringObject(reinterpret_cast<const char *>(ri.key) + 2, ri.key_len - 2);
    }
    raxStop(&ri);
    return j;
}

unsigned int delKeysInSlot(unsigned int hashslot) {
    serverAssert(GlobalLocksAcquired());
    clusterState *cluster = g_pserver->cluster;
    unsigned char prefix[2];
    writeSlotPrefix(prefix, hashslot);
    unsigned int j = 0;
    while (cluster->slots_keys_count[hashslot] != 0) {
        // A fresh iterator each time: the deletion changes the tree under it.
        raxIterator ri;
        raxStart(&ri, cluster->slots_to_keys);
        raxSeek(&ri, ">=", prefix, 2);
        // The seek lands on the next slot's first key once this slot is empty: never
        // delete that one.
        const bool fFound = raxNext(&ri) && FInSlot(ri, prefix);
        qobj *key = fFound ? createStringObject(reinterpret_cast<const char *>(ri.key) + 2, ri.key_len - 2) : nullptr;
        raxStop(&ri);
        if (!fFound) break;
        const uint64_t before = cluster->slots_keys_count[hashslot];
        dbDelete(g_pserver->db[0], key);
        serverAssert(before > cluster->slots_keys_count[hashslot]);
        decrRefCount(key);
        j++;
    }
    return j;
}

void slotToKeyFlush(bool async) {
    clusterState *cluster = g_pserver->cluster;
    rax *old = cluster->slots_to_keys;
    cluster->slots_to_keys = raxNew();
    memset(cluster->slots_keys_count, 0, sizeof(cluster->slots_keys_count));
    if (old != nullptr) freeSlotsToKeysMap(old, async);
}

void freeSlotsToKeysMap(rax *rt, bool async) {
    if (async)
        freeSlotsToKeysMapAsync(rt);
    else
        raxFree(rt);
}
