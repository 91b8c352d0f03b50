// Keyspace notifications: the events of changed keys, published on the keyspace and the
// keyevent channels.

#include "notify.h"

#include <cstring>

#include "aelocker.h"
#include "expire.h"
#include "modulehooks.h"
#include "object.h"
#include "pubsub.h"
#include "server.h"
#include "util.h"

namespace {

// prefix, the database number, "__:", then suffix.
qobj *notifyChannel(const char *prefix, int dbid, const char *suffix, size_t suffixlen) {
    // Room for any int's text, the longest being -2147483648 with 11 characters. Prefix
    // __keyspace@, database 0 and suffix foo give __keyspace@0__:foo.
    char buf[24];
    const int len = ll2string(buf, sizeof(buf), dbid);
    sds name = sdsnew(prefix);
    name = sdscatlen(name, buf, len);
    name = sdscatlen(name, "__:", 3);
    name = sdscatlen(name, suffix, suffixlen);
    return createObject(OBJ_STRING, name);
}

}  // namespace

// The class bit in type decides whether anything is published; NOTIFY_KEYSPACE and NOTIFY_KEYEVENT
// then pick the channels. The key is borrowed, and a reference taken here is dropped before the
// return.
void notifyKeyspaceEvent(int type, const char *event, qobj *key, int dbid) {
    // Modules see every event, whatever the configuration says.
    getModuleHooks().keyspaceEvent(type, event, key, dbid);
    const int flags = g_pserver->notify_keyspace_events;
    if (!(flags & type)) return;
    serverAssert(GlobalLocksAcquired());

    qobj *eventobj = createStringObject(event, strlen(event));
    if (flags & NOTIFY_KEYSPACE) {
        // An integer-encoded key has no text to name a channel with. Decoding returns a reference
        // of its own in either case, so it is dropped once the name is built.
        qobj *keytext = getDecodedObject(key);
        qobj *channel = notifyChannel("__keyspace@", dbid, szFromObj(keytext), sdslen(szFromObj(keytext)));
        decrRefCount(keytext);
        pubsubPublishMessage(channel, eventobj);
        decrRefCount(channel);
    }
    if (flags & NOTIFY_KEYEVENT) {
        qobj *channel = notifyChannel("__keyevent@", dbid, event, strlen(event));
        // The roles swap here: the channel names the event and the message is the key.
        pubsubPublishMessage(channel, key);
        decrRefCount(channel);
    }
    decrRefCount(eventobj);
}

const keyspaceListener notifyKeyspaceListener = {
    .keyModified = nullptr,
    .dbEmptying = nullptr,
    .flushing = nullptr,
    .dbsSwapping = nullptr,
    .keyReady = nullptr,
    .flushStarting = nullptr,
    .flushEnded = nullptr,
    .dbsSwapped = nullptr,
    .keyEvent = notifyKeyspaceEvent,
};

// The class letters in their listing order with their bits; K, E and m are listed apart.
static const struct {
    char letter;
    int flag;
} kNotifyClasses[] = {{'g', NOTIFY_GENERIC}, {'$', NOTIFY_STRING},  {'l', NOTIFY_LIST},
                      {'s', NOTIFY_SET},     {'h', NOTIFY_HASH},    {'z', NOTIFY_ZSET},
                      {'x', NOTIFY_EXPIRED}, {'e', NOTIFY_EVICTED}, {'t', NOTIFY_STREAM},
                      {'d', NOTIFY_MODULE}};
// 10236 has ten bits set, 8192 and the nine from 4 to 1024, as many as the table has rows. A
// changed mask stops the build until the table is matched to it.
static_assert(NOTIFY_ALL == 10236, "A names every lettered class");

// Letters are ORed together, so order and repeats do not matter, and a text without letters gives
// 0.
int keyspaceEventsStringToFlags(const char *classes) {
    int flags = 0;
    for (const char *p = classes; *p; p++) {
        int bit = 0;
        switch (*p) {
        case 'A': bit = NOTIFY_ALL; break;
        case 'K': bit = NOTIFY_KEYSPACE; break;
        case 'E': bit = NOTIFY_KEYEVENT; break;
        case 'm': bit = NOTIFY_KEY_MISS; break;
        default:
            for (const auto &cls : kNotifyClasses) {
                if (cls.letter == *p) bit = cls.flag;
            }
            // As a mask -1 has all bits set, so callers must test for it before using the result.
            if (bit == 0) return -1;
        }
        flags |= bit;
    }
    return flags;
}

// Returns a new sds that the caller frees. Letters come out in a fixed order: flags parsed from
// mEgK print as gKEm.
sds keyspaceEventsFlagsToString(int flags) {
    sds res = sdsempty();
    if ((flags & NOTIFY_ALL) == NOTIFY_ALL) {
        res = sdscatlen(res, "A", 1);
    } else {
        for (const auto &cls : kNotifyClasses) {
            if (flags & cls.flag) res = sdscatlen(res, &cls.letter, 1);
        }
    }
    if (flags & NOTIFY_KEYSPACE) res = sdscatlen(res, "K", 1);
    if (flags & NOTIFY_KEYEVENT) res = sdscatlen(res, "E", 1);
    if (flags & NOTIFY_KEY_MISS) res = sdscatlen(res, "m", 1);
    return res;
}
