// Keyspace notifications.

#include "notify.h"

#include "expire.h"
#include "networking.h"
#include "object.h"
#include "server.h"

// Not yet built: keyspace events come with publish/subscribe.
void notifyKeyspaceEvent(int, const char *, qobj *, int) {}

// The class letters in their listing order with their bits; K, E and m are listed apart.
static const struct {
    char letter;
    int flag;
} kNotifyClasses[] = {{'g', NOTIFY_GENERIC}, {'$', NOTIFY_STRING},  {'l', NOTIFY_LIST},
                      {'s', NOTIFY_SET},     {'h', NOTIFY_HASH},    {'z', NOTIFY_ZSET},
                      {'x', NOTIFY_EXPIRED}, {'e', NOTIFY_EVICTED}, {'t', NOTIFY_STREAM},
                      {'d', NOTIFY_MODULE}};
static_assert(NOTIFY_ALL == 10236, "A names every lettered class");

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
            if (bit == 0) return -1;
        }
        flags |= bit;
    }
    return flags;
}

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
