#pragma once
// Hash slots and the hash-slot key index. A key's hash slot is a pure function of its bytes.
// In cluster mode every key of database 0 is indexed by its hash slot, so that the cluster can
// count, list and delete the keys of one slot. The index (g_pserver->slot_keys) is the radix
// tree slots_to_keys, whose elements are the slot as 2 bytes, most significant first, followed
// by the key's bytes (no value), so the keys of a slot sort together; slots_keys_count holds
// the number of keys of each slot. The index belongs to the keyspace, not to the cluster's
// own state: the cluster room creates it with that state and reads it through these functions.
//
// Thread safety: keyHashSlot may be called on any thread. Every other function requires the
// global lock (asserted where the tree changes), except that a tree no longer installed may be
// freed on the lazy-free thread.
//
// Invariants:
// - A slot's counter is the number of its elements in the tree: it moves only when an
//   insert or removal changed the tree. A change-less update is legal only while database
//   0 sits on an MVCC snapshot (a key tombstoned there and added again as new).
// - Only the keyspace's add and delete paths call the updates, and only in cluster mode.

#include <cstddef>
#include <cstdint>

#include "object.h"
#include "rax.h"
#include "sds.h"

#define CLUSTER_SLOTS 16384

// The hash slot (0 to 16383) of a key: the CRC-16 of the key, or of the text between its
// first "{" and the next "}" when that text is not empty. Any thread.
unsigned int keyHashSlot(const char *key, int keylen);

struct slotKeyIndex {
    rax *slots_to_keys = nullptr;
    uint64_t slots_keys_count[CLUSTER_SLOTS] = {};
};

// Adds (add non-zero) or removes one key. Requires: the global lock, g_pserver->slot_keys.
void slotToKeyUpdateKeyCore(const char *key, size_t keylen, int add);
void slotToKeyUpdateKey(sds key, int add);
void slotToKeyAdd(sds key);
void slotToKeyDel(sds key);

// The slot's key count, cut to 32 bits.
unsigned int countKeysInSlot(unsigned int hashslot);
// Fills keys with up to count new string objects (the caller releases them) holding the
// slot's keys in byte order; returns how many.
unsigned int getKeysInSlot(unsigned int hashslot, qobj **keys, unsigned int count);
// Deletes every key of the slot from database 0 as a DEL sent to the replicas and the
// append-only file, with the "del" event and the touch of WATCH and caches; returns how many.
unsigned int delKeysInSlot(unsigned int hashslot);

// Installs a new empty index with zero counters and frees the old one (on the lazy-free
// thread when async).
void slotToKeyFlush(bool async);
// Frees an index that is no longer installed.
void freeSlotsToKeysMap(rax *rt, bool async);
