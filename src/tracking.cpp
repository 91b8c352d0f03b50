// Client-side caching: the key table of the default mode, the prefix table of the broadcast
// mode, and the invalidation messages.

#include "tracking.h"

#include <cstring>
#include <vector>

#include "commands.h"
#include "db.h"
#include "lazyfree.h"
#include "networking.h"
#include "object.h"
#include "pubsub.h"
#include "replies.h"

namespace {

// A prefix of the broadcast mode.
struct bcastState {
    // Keys changed under the prefix since the last broadcast → id of the client that changed
    // the key last (0: none). An id, not an address: a freed client's address may be reused
    // by a new client within the same pass, which would wrongly leave its keys out.
    rax *keys;
    // Subscribed clients, by address (8 bytes, native order). A client leaves every prefix
    // when it stops tracking, which it does before it is freed, so the addresses stay valid.
    rax *clients;
};

rax *TrackingTable = nullptr;    // key → rax of client ids
rax *PrefixTable = nullptr;      // prefix → bcastState*
qobj *TrackingChannelName = nullptr;
uint64_t TrackingTableTotalItems = 0;
// Raised by each trackingLimitUsedSlots call that could not get under the limit.
unsigned int TrackingLimitEffort = 0;

// An invalidation's payload: one key, ready protocol text (a broadcast key list), or a null
// (everything, after a flush).
struct trackingPayload {
    enum Kind { Key, Proto, Null } kind;
    const char *data;
    size_t len;
};

// Writes to c under its lock when this thread owns it; a client of another thread is
// written through its cross-thread reply block, which the global lock guards.
template <typename Fn>
void withClientLocked(client *c, Fn fn) {
    if (c->conn != nullptr && FCorrectThread(c)) {
        std::lock_guard<fastlock> lock(c->lock);
        fn();
    } else {
        fn();
    }
}

void addPayload(client *c, const trackingPayload &p) {
    switch (p.kind) {
    case trackingPayload::Key:
        addReplyArrayLen(c, 1);
        addReplyBulkCBuffer(c, p.data, p.len);
        break;
    case trackingPayload::Proto: addReplyProto(c, p.data, p.len); break;
    case trackingPayload::Null: addReplyNull(c); break;
    }
}

// Sends one invalidation on behalf of the tracking client c, to c or to its redirection.
void sendTrackingMessage(client *c, const trackingPayload &p) {
    client *target = c;
    const bool redirected = c->client_tracking_redirection != 0;
    if (redirected) {
        target = lookupClientByID(c->client_tracking_redirection);
        if (target == nullptr) {
            // The redirection is gone: c learns it (when it can take a push) instead of
            // silently losing invalidations.
            c->flags.fetch_or(CLIENT_TRACKING_REDIR_LOST);
            withClientLocked(c, [&] {
                if (c->qsp <= 2) return;
                addReplyPushLen(c, 2);
                addReplyBulkCString(c, "tracking-redir-broken");
                addReplyLongLong(c, static_cast<long long>(c->client_tracking_redirection));
            });
            return;
        }
    }
    withClientLocked(target, [&] {
        if (target->qsp > 2) {
            addReplyPushLen(target, 2);
            addReplyBulkCBuffer(target, "invalidate", 10);
        } else if (redirected && (target->flags & CLIENT_PUBSUB_MODE)) {
            addReplyPubsubMessage(target, TrackingChannelName, nullptr);
        } else {
            // A QSP2 client has no way to take an out-of-band message on its own link.
            return;
        }
        addPayload(target, p);
    });
}

// The text of a key object, whatever its encoding; *tmp holds a decoded copy to release.
const char *keyText(qobj *key, size_t *len, qobj **tmp) {
    *tmp = nullptr;
    if (!sdsEncodedObject(key)) key = *tmp = getDecodedObject(key);
    *len = sdslen(szFromObj(key));
    return szFromObj(key);
}

void enableBcastTrackingForPrefix(client *c, const char *prefix, size_t len) {
    auto *p = reinterpret_cast<const unsigned char *>(prefix);
    void *found = raxFind(PrefixTable, p, len);
    bcastState *bs;
    if (found == raxNotFound) {
        bs = static_cast<bcastState *>(zmalloc(sizeof(bcastState)));
        bs->keys = raxNew();
        bs->clients = raxNew();
        raxInsert(PrefixTable, p, len, bs, nullptr);
    } else {
        bs = static_cast<bcastState *>(found);
    }
    if (raxTryInsert(bs->clients, reinterpret_cast<unsigned char *>(&c), sizeof(c), nullptr, nullptr)) {
        if (c->client_tracking_prefixes == nullptr) c->client_tracking_prefixes = raxNew();
        raxInsert(c->client_tracking_prefixes, p, len, nullptr, nullptr);
    }
}

void freeBcastState(bcastState *bs) {
    raxFree(bs->keys);
    raxFree(bs->clients);
    zfree(bs);
}

// Queues the key for every prefix it starts with, remembering who changed it last.
void trackingRememberKeyToBroadcast(client *c, const char *key, size_t keylen) {
    raxIterator ri;
    raxStart(&ri, PrefixTable);
    raxSeek(&ri, "^", nullptr, 0);
    void *changer = reinterpret_cast<void *>(static_cast<uintptr_t>(c != nullptr ? c->id : 0));
    while (raxNext(&ri)) {
        if (ri.key_len > keylen) continue;
        if (ri.key_len != 0 && memcmp(ri.key, key, ri.key_len) != 0) continue;
        auto *bs = static_cast<bcastState *>(ri.data);
        raxInsert(bs->keys, reinterpret_cast<const unsigned char *>(key), keylen, changer, nullptr);
    }
    raxStop(&ri);
}

void freeClientIdSet(void *rt) { raxFree(static_cast<rax *>(rt)); }

// The array of keys of one prefix's changes, leaving out those changed by the client with
// id skipId (0: none); *count gets the number of keys in it.
sds trackingBuildKeyList(rax *keys, uint64_t skipId, size_t *count) {
    sds proto = sdsempty();
    size_t n = 0;
    raxIterator ri;
    raxStart(&ri, keys);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        if (skipId != 0 && reinterpret_cast<uintptr_t>(ri.data) == skipId) continue;
        proto = sdscatprintf(proto, "$%zu\r\n", ri.key_len);
        proto = sdscatlen(proto, ri.key, ri.key_len);
        proto = sdscatlen(proto, "\r\n", 2);
        n++;
    }
    raxStop(&ri);
    sds header = sdscatprintf(sdsempty(), "*%zu\r\n", n);
    header = sdscatsds(header, proto);
    sdsfree(proto);
    *count = n;
    return header;
}

}  // namespace

void enableTracking(client *c, uint64_t redirect_to, uint64_t options, qobj **prefixes, size_t numprefix) {
    serverAssert(GlobalLocksAcquired());
    if (!(c->flags & CLIENT_TRACKING_ON)) g_pserver->tracking_clients++;
    c->flags.fetch_or(CLIENT_TRACKING_ON);
    c->flags.fetch_and(~(CLIENT_TRACKING_REDIR_LOST | CLIENT_TRACKING_BROADCAST | CLIENT_TRACKING_OPT_IN |
                         CLIENT_TRACKING_OPT_OUT | CLIENT_TRACKING_NO_LOOP));
    c->client_tracking_redirection = redirect_to;

    if (TrackingTable == nullptr) {
        TrackingTable = raxNew();
        PrefixTable = raxNew();
        TrackingChannelName = createStringObject("__quarv__:invalidate", 20);
    }

    if (options & CLIENT_TRACKING_BROADCAST) {
        c->flags.fetch_or(CLIENT_TRACKING_BROADCAST);
        if (numprefix == 0) enableBcastTrackingForPrefix(c, "", 0);
        for (size_t j = 0; j < numprefix; j++) {
            size_t len;
            qobj *tmp;
            const char *p = keyText(prefixes[j], &len, &tmp);
            enableBcastTrackingForPrefix(c, p, len);
            if (tmp != nullptr) decrRefCount(tmp);
        }
    }
    c->flags.fetch_or(options & (CLIENT_TRACKING_OPT_IN | CLIENT_TRACKING_OPT_OUT | CLIENT_TRACKING_NO_LOOP));
}

void disableTracking(client *c) {
    serverAssert(GlobalLocksAcquired());
    if (c->flags & CLIENT_TRACKING_BROADCAST) {
        raxIterator ri;
        raxStart(&ri, c->client_tracking_prefixes);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            void *found = raxFind(PrefixTable, ri.key, ri.key_len);
            serverAssert(found != raxNotFound);
            auto *bs = static_cast<bcastState *>(found);
            raxRemove(bs->clients, reinterpret_cast<unsigned char *>(&c), sizeof(c), nullptr);
            if (raxSize(bs->clients) == 0) {
                freeBcastState(bs);
                raxRemove(PrefixTable, ri.key, ri.key_len, nullptr);
            }
        }
        raxStop(&ri);
        raxFree(c->client_tracking_prefixes);
        c->client_tracking_prefixes = nullptr;
    }

    if (c->flags & CLIENT_TRACKING_ON) {
        serverAssert(g_pserver->tracking_clients > 0);
        g_pserver->tracking_clients--;
        c->flags.fetch_and(~(CLIENT_TRACKING_ON | CLIENT_TRACKING_REDIR_LOST | CLIENT_TRACKING_BROADCAST |
                             CLIENT_TRACKING_OPT_IN | CLIENT_TRACKING_OPT_OUT | CLIENT_TRACKING_CACHING_ONCE |
                             CLIENT_TRACKING_NO_LOOP));
    }
}

int checkPrefixCollisionsOrReply(client *c, qobj **prefixes, size_t numprefix) {
    // One of two overlapping prefixes would report each change twice.
    auto overlaps = [](const char *a, size_t alen, const char *b, size_t blen) {
        return memcmp(a, b, alen < blen ? alen : blen) == 0;
    };
    for (size_t i = 0; i < numprefix; i++) {
        const sds given = szFromObj(prefixes[i]);
        if (c->client_tracking_prefixes != nullptr) {
            raxIterator ri;
            raxStart(&ri, c->client_tracking_prefixes);
            raxSeek(&ri, "^", nullptr, 0);
            while (raxNext(&ri)) {
                if (!overlaps(given, sdslen(given), reinterpret_cast<char *>(ri.key), ri.key_len)) continue;
                sds existing = sdsnewlen(ri.key, ri.key_len);
                addReplyErrorFormat(c,
                                    "Prefix '%s' overlaps with an existing prefix '%s'. Prefixes for a single "
                                    "client must not overlap.",
                                    given, existing);
                sdsfree(existing);
                raxStop(&ri);
                return 0;
            }
            raxStop(&ri);
        }
        for (size_t j = i + 1; j < numprefix; j++) {
            const sds other = szFromObj(prefixes[j]);
            if (!overlaps(given, sdslen(given), other, sdslen(other))) continue;
            addReplyErrorFormat(c,
                                "Prefix '%s' overlaps with another provided prefix '%s'. Prefixes for a single "
                                "client must not overlap.",
                                given, other);
            return 0;
        }
    }
    return 1;
}

void trackingRememberKeys(client *c) {
    serverAssert(GlobalLocksAcquired());
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    const bool caching_given = flags & CLIENT_TRACKING_CACHING_ONCE;
    if ((flags & CLIENT_TRACKING_OPT_IN) && !caching_given) return;
    if ((flags & CLIENT_TRACKING_OPT_OUT) && caching_given) return;

    getKeysResult result = GETKEYS_RESULT_INIT;
    const int numkeys = getKeysFromCommand(c->cmd, c->argv, c->argc, &result);
    for (int j = 0; j < numkeys; j++) {
        size_t len;
        qobj *tmp;
        const char *key = keyText(getKeysResultKey(&result, c->argv, j), &len, &tmp);
        auto *k = reinterpret_cast<const unsigned char *>(key);
        void *found = raxFind(TrackingTable, k, len);
        rax *ids;
        if (found == raxNotFound) {
            ids = raxNew();
            const int inserted = raxTryInsert(TrackingTable, k, len, ids, nullptr);
            serverAssert(inserted == 1);
        } else {
            ids = static_cast<rax *>(found);
        }
        if (raxTryInsert(ids, reinterpret_cast<unsigned char *>(&c->id), sizeof(c->id), nullptr, nullptr))
            TrackingTableTotalItems++;
        if (tmp != nullptr) decrRefCount(tmp);
    }
    getKeysFreeResult(&result);
}

void trackingInvalidateKeyRaw(client *c, const char *key, size_t keylen, int bcast) {
    serverAssert(GlobalLocksAcquired());
    if (TrackingTable == nullptr) return;
    if (bcast && raxSize(PrefixTable) > 0) trackingRememberKeyToBroadcast(c, key, keylen);

    auto *k = reinterpret_cast<const unsigned char *>(key);
    void *found = raxFind(TrackingTable, k, keylen);
    if (found == raxNotFound) return;
    auto *ids = static_cast<rax *>(found);

    raxIterator ri;
    raxStart(&ri, ids);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        uint64_t id;
        memcpy(&id, ri.key, sizeof(id));
        client *target = lookupClientByID(id);
        // A reader that went away, stopped tracking or switched to broadcast since it read
        // the key no longer caches it under this registration.
        if (target == nullptr) continue;
        const uint64_t tflags = target->flags.load(std::memory_order_relaxed);
        if (!(tflags & CLIENT_TRACKING_ON) || (tflags & CLIENT_TRACKING_BROADCAST)) continue;
        if ((tflags & CLIENT_TRACKING_NO_LOOP) && target == c) continue;
        sendTrackingMessage(target, {trackingPayload::Key, key, keylen});
    }
    raxStop(&ri);

    TrackingTableTotalItems -= raxSize(ids);
    raxFree(ids);
    raxRemove(TrackingTable, k, keylen, nullptr);
}

void trackingInvalidateKey(client *c, qobj *keyobj) {
    size_t len;
    qobj *tmp;
    const char *key = keyText(keyobj, &len, &tmp);
    trackingInvalidateKeyRaw(c, key, len, 1);
    if (tmp != nullptr) decrRefCount(tmp);
}

void trackingInvalidateKeysOnFlush(int async) {
    serverAssert(GlobalLocksAcquired());
    if (g_pserver->tracking_clients > 0) {
        listIter li;
        listRewind(g_pserver->clients, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            client *c = static_cast<client *>(listNodeValue(ln));
            if (c->flags & CLIENT_TRACKING_ON) sendTrackingMessage(c, {trackingPayload::Null, nullptr, 0});
        }
    }
    if (TrackingTable != nullptr) {
        if (async)
            freeTrackingRadixTreeAsync(TrackingTable);
        else
            freeTrackingRadixTree(TrackingTable);
        TrackingTable = raxNew();
        TrackingTableTotalItems = 0;
    }
}

namespace {

void trackingKeyModified(client *c, quarvDb *, qobj *key) { trackingInvalidateKey(c, key); }

// Caches name keys without their database, so a swap changes every key they may hold.
void trackingDbsSwapping(quarvDb *, quarvDb *) { trackingInvalidateKeysOnFlush(0); }

}  // namespace

const keyspaceListener trackingKeyspaceListener = {
    .keyModified = trackingKeyModified,
    .dbEmptying = nullptr,
    .flushing = trackingInvalidateKeysOnFlush,
    .dbsSwapping = trackingDbsSwapping,
    .keyReady = nullptr,
    .flushStarting = nullptr,
    .flushEnded = nullptr,
    .dbsSwapped = nullptr,
    .keyEvent = nullptr,
};

void trackingLimitUsedSlots() {
    serverAssert(GlobalLocksAcquired());
    const size_t max_keys = g_pserver->tracking_table_max_keys;
    if (TrackingTable == nullptr || max_keys == 0) return;
    if (raxSize(TrackingTable) <= max_keys) {
        TrackingLimitEffort = 0;
        return;
    }
    // A bounded amount of work per call keeps a command from stalling on a huge table; the
    // allowance grows while the table stays over the limit.
    long effort = 100L * (TrackingLimitEffort + 1);
    raxIterator ri;
    raxStart(&ri, TrackingTable);
    while (effort > 0) {
        effort--;
        raxSeek(&ri, "^", nullptr, 0);
        raxRandomWalk(&ri, 0);
        if (raxEOF(&ri)) break;
        // The iterator's key is overwritten by the next seek, and the removal below
        // invalidates the iterator's position: copy it first.
        sds key = sdsnewlen(ri.key, ri.key_len);
        trackingInvalidateKeyRaw(nullptr, key, sdslen(key), 0);
        sdsfree(key);
        if (raxSize(TrackingTable) <= max_keys) {
            TrackingLimitEffort = 0;
            raxStop(&ri);
            return;
        }
    }
    raxStop(&ri);
    TrackingLimitEffort++;
}

void trackingBroadcastInvalidationMessages() {
    serverAssert(GlobalLocksAcquired());
    if (TrackingTable == nullptr || g_pserver->tracking_clients == 0) return;
    if (raxSize(PrefixTable) == 0) return;

    raxIterator ri;
    raxStart(&ri, PrefixTable);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        auto *bs = static_cast<bcastState *>(ri.data);
        if (raxSize(bs->keys) == 0) continue;
        size_t count;
        sds proto = trackingBuildKeyList(bs->keys, 0, &count);

        raxIterator ri2;
        raxStart(&ri2, bs->clients);
        raxSeek(&ri2, "^", nullptr, 0);
        while (raxNext(&ri2)) {
            client *c;
            memcpy(&c, ri2.key, sizeof(c));
            if (c->flags & CLIENT_TRACKING_NO_LOOP) {
                // Its own changes are left out, so it gets a list of its own.
                size_t own;
                sds mine = trackingBuildKeyList(bs->keys, c->id, &own);
                if (own > 0) sendTrackingMessage(c, {trackingPayload::Proto, mine, sdslen(mine)});
                sdsfree(mine);
            } else {
                sendTrackingMessage(c, {trackingPayload::Proto, proto, sdslen(proto)});
            }
        }
        raxStop(&ri2);
        sdsfree(proto);
        // Emptied in place: an iterator over PrefixTable stays valid, as its values do.
        raxFree(bs->keys);
        bs->keys = raxNew();
    }
    raxStop(&ri);
}

uint64_t trackingGetTotalItems() { return TrackingTableTotalItems; }

uint64_t trackingGetTotalKeys() { return TrackingTable != nullptr ? raxSize(TrackingTable) : 0; }

uint64_t trackingGetTotalPrefixes() { return PrefixTable != nullptr ? raxSize(PrefixTable) : 0; }

void freeTrackingRadixTree(rax *rt) { raxFreeWithCallback(rt, freeClientIdSet); }
