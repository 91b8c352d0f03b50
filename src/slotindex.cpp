// Hash slots and the hash-slot key index of cluster mode.

#include "slotindex.h"

#include <cstring>

#include "aelocker.h"
#include "crc16.h"
#include "db.h"
#include "lazyfree.h"
#include "propagate.h"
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

unsigned int keyHashSlot(const char *key, int keylen) {
    int s;
    for (s = 0; s < keylen; s++)
        if (key[s] == '{') break;
    if (s == keylen) return crc16(key, keylen) & 0x3FFF;
    int e;
    for (e = s + 1; e < keylen; e++)
        if (key[e] == '}') break;
    // No "}" or nothing between the braces: the whole key decides.
    if (e == keylen || e == s + 1) return crc16(key, keylen) & 0x3FFF;
    // Only the tag decides, so that keys sharing a tag share a slot.
    return crc16(key + s + 1, e - s - 1) & 0x3FFF;
}

void slotToKeyUpdateKeyCore(const char *key, size_t keylen, int add) {
    serverAssert(GlobalLocksAcquired());
    slotKeyIndex *slotKeys = g_pserver->slot_keys;
    serverAssert(slotKeys != nullptr && slotKeys->slots_to_keys != nullptr);
    const unsigned int hashslot = keyHashSlot(key, static_cast<int>(keylen));
    unsigned char buf[kStackIndexBytes];
    unsigned char *indexed = buf;
    if (keylen + 2 > sizeof(buf)) indexed = static_cast<unsigned char *>(zmalloc(keylen + 2));
    writeSlotPrefix(indexed, hashslot);
    memcpy(indexed + 2, key, keylen);

    int fModified;
    if (add)
        fModified = raxInsert(slotKeys->slots_to_keys, indexed, keylen + 2, nullptr, nullptr);
    else
        fModified = raxRemove(slotKeys->slots_to_keys, indexed, keylen + 2, nullptr);
    // A key tombstoned above a snapshot and added again as new is already indexed: the
    // counter must follow the tree, or it drifts and delKeysInSlot runs past the slot.
    if (fModified) {
        if (add)
            slotKeys->slots_keys_count[hashslot]++;
        else
            slotKeys->slots_keys_count[hashslot]--;
    }
    serverAssert(fModified || g_pserver->db[0]->snapshot_depth() > 0);
    if (indexed != buf) zfree(indexed);
}

void slotToKeyUpdateKey(sds key, int add) { slotToKeyUpdateKeyCore(key, sdslen(key), add); }
void slotToKeyAdd(sds key) { slotToKeyUpdateKey(key, 1); }
void slotToKeyDel(sds key) { slotToKeyUpdateKey(key, 0); }

unsigned int countKeysInSlot(unsigned int hashslot) {
    return static_cast<unsigned int>(g_pserver->slot_keys->slots_keys_count[hashslot]);
}

unsigned int getKeysInSlot(unsigned int hashslot, qobj **keys, unsigned int count) {
    unsigned char prefix[2];
    writeSlotPrefix(prefix, hashslot);
    raxIterator ri;
    raxStart(&ri, g_pserver->slot_keys->slots_to_keys);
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
    slotKeyIndex *slotKeys = g_pserver->slot_keys;
    unsigned char prefix[2];
    writeSlotPrefix(prefix, hashslot);
    unsigned int j = 0;
    while (slotKeys->slots_keys_count[hashslot] != 0) {
        // A fresh iterator each time: the deletion changes the tree under it.
        raxIterator ri;
        raxStart(&ri, slotKeys->slots_to_keys);
        raxSeek(&ri, ">=", prefix, 2);
        // The seek lands on the next slot's first key once this slot is empty: never
        // delete that one.
        const bool fFound = raxNext(&ri) && FInSlot(ri, prefix);
        qobj *key = fFound ? createStringObject(reinterpret_cast<const char *>(ri.key) + 2, ri.key_len - 2) : nullptr;
        raxStop(&ri);
        if (!fFound) break;
        const uint64_t before = slotKeys->slots_keys_count[hashslot];
        dbDelete(g_pserver->db[0], key);
        serverAssert(before > slotKeys->slots_keys_count[hashslot]);
        // The replicas and the append-only file drop the key too, or they would keep what this
        // master no longer has. Also while clients are paused: the key is gone here either way.
        qobj *argv[2] = {shared.del, key};
        feedPropagationTargets(cserver.delCommand, 0, argv, 2, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
        signalModifiedKey(nullptr, g_pserver->db[0], key);
        signalKeyspaceEvent(NOTIFY_GENERIC, "del", key, 0);
        decrRefCount(key);
        j++;
    }
    return j;
}

void slotToKeyFlush(bool async) {
    slotKeyIndex *slotKeys = g_pserver->slot_keys;
    rax *old = slotKeys->slots_to_keys;
    slotKeys->slots_to_keys = raxNew();
    memset(slotKeys->slots_keys_count, 0, sizeof(slotKeys->slots_keys_count));
    if (old != nullptr) freeSlotsToKeysMap(old, async);
}

void freeSlotsToKeysMap(rax *rt, bool async) {
    if (async)
        freeSlotsToKeysMapAsync(rt);
    else
        raxFree(rt);
}
