// Module timers, server events and keyspace notifications.

#include "moduleevents.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "aelocker.h"
#include "clientdb.h"
#include "clusterhooks.h"
#include "dbcommands.h"
#include "modulecore.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "rax.h"
#include "replica.h"
#include "server.h"

// ---- Module API: timers, server events and keyspace notifications ----

namespace {

// One pending timer. QM_CreateTimer allocates it and s_timers holds the only lasting pointer to
// it. It is deleted after its callback has run, by QM_StopTimer, or by moduleUnregisterTimers, and
// in none of these is `data` freed, as that stays the module's.
struct QuarvModuleTimer {
    QuarvModule *module;
    QuarvModuleTimerProc callback;
    void *data;
    // The database of the creating context, selected again before the callback runs.
    int dbid;
};

}  // namespace

// Keyed by the expiry in wall-clock microseconds, big-endian, so that the first key is the
// earliest timer; a timer's id is its key read as an integer in memory order. Guarded by the
// global lock, as are the three fields below; the event-loop timer lives on thread 0.
rax *s_timers = nullptr;

namespace {
// The id of the single event-loop timer that serves all module timers, or -1 when none is
// scheduled.
long long s_aeTimer = -1;
// The shortest period, in milliseconds, among timers created since moduleScheduleTimerHandler last
// ran. The value -1 also means that no run of that function is posted.
long long s_pendingPeriod = -1;
// The id of the timer that s_pendingPeriod came from; meaningful only while that is not -1.
QuarvModuleTimerID s_pendingKey = 0;

// One module's interest in one event id. QM_SubscribeToServerEvent keeps at most one per pair of
// module and id.
struct QuarvModuleEventListener {
    QuarvModule *module;
    // Kept whole, because its data version decides whether the callback gets the replication or
    // client structure.
    QuarvModuleEvent event;
    QuarvModuleEventCallback callback;
};

// One keyspace subscription. Unlike with server events, a module may hold several, and each is
// called on its own.
struct QuarvModuleKeyspaceSubscriber {
    QuarvModule *module;
    QuarvModuleNotificationFunc notify_callback;
    int event_mask;
    bool active;  // its callback runs: it does not hear the events it raises itself
};

// In subscription order, guarded by the global lock. The counts let the firing points off the
// lock's fast path (every freed client, every keyspace event) return without it.
std::vector<QuarvModuleEventListener *> s_listeners;
std::atomic<int> s_listenerCount{0};
std::vector<QuarvModuleKeyspaceSubscriber *> s_subscribers;
std::atomic<int> s_subscriberCount{0};
// Subscriptions whose mask includes NOTIFY_KEY_MISS. It must go up and down with the list, or
// moduleHasKeyMissSubscribers gives a wrong answer.
std::atomic<int> s_keyMissSubscriberCount{0};
// How many server event callbacks are running at this moment, nested ones included. Above 0, the
// shared client is taken and moduleFireServerEvent makes another.
int s_modulesInHooks = 0;
// The time in microseconds before which processModuleLoadingProgressEvent drops its calls.
long long s_nextLoadingProgressEvent = 0;

// How many sub-events QM_IsSubEventSupported accepts per event id. Shutdown, the cron and SWAPDB
// fire sub-event 0 and Loading fires 6 beyond its count: modules already rely on these answers.
constexpr int kSubEventCounts[QUARVMODULE_EVENT_COUNT] = {2, 5, 2, 5, 2, 0, 2, 2, 0, 2, 2, 0, 3, 2};
// Event ids are compared directly with the ids modules subscribed to, so a shift between the two
// sets would deliver events to the wrong listeners.
static_assert(MODULE_EVENT_REPLICATION_ROLE_CHANGED == QUARVMODULE_EVENT_REPLICATION_ROLE_CHANGED &&
                  MODULE_EVENT_LOADING == QUARVMODULE_EVENT_LOADING && MODULE_EVENT_FORK_CHILD == QUARVMODULE_EVENT_FORK_CHILD &&
                  MODULE_EVENT_REPL_BACKUP == QUARVMODULE_EVENT_REPL_BACKUP,
              "the server's event ids are the module interface's");

aeEventLoop *timerLoop() { return g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el; }

// Reverses the encoding of QM_CreateTimer. An expiry of 1 is stored as seven zero bytes and a 1,
// which a little-endian machine reads as the id 72057594037927936; be64toh turns that back into 1.
uint64_t timerExpiry(QuarvModuleTimerID id) {
    uint64_t be;
    memcpy(&be, &id, sizeof(be));
    return be64toh(be);
}

QuarvModuleTimer *lookupTimer(QuarvModuleTimerID id) {
    void *t = raxFind(s_timers, reinterpret_cast<unsigned char *>(&id), sizeof(id));
    return t == raxNotFound ? nullptr : static_cast<QuarvModuleTimer *>(t);
}

// The earliest timer's id, false when there is none.
bool firstTimer(QuarvModuleTimerID *id, QuarvModuleTimer **timer) {
    raxIterator ri;
    raxStart(&ri, s_timers);
    raxSeek(&ri, "^", nullptr, 0);
    const bool fFound = raxNext(&ri) != 0;
    if (fFound) {
        // Copied out before raxStop, since the key bytes belong to the iterator.
        memcpy(id, ri.key, sizeof(*id));
        *timer = static_cast<QuarvModuleTimer *>(ri.data);
    }
    raxStop(&ri);
    return fFound;
}

// Fires every timer that is due, earliest first, then returns the milliseconds until the next one,
// which makes the event loop run the same event again. With no timer left it returns AE_NOMORE and
// the event ends.
int moduleTimerHandler(aeEventLoop *, long long, void *) {
    serverAssert(GlobalLocksAcquired());
    // Read once for the whole run, so that a timer which a callback creates with period 0 normally
    // expires after this moment and waits for the next run instead of prolonging the loop.
    const uint64_t now = static_cast<uint64_t>(ustime());
    QuarvModuleTimerID id;
    QuarvModuleTimer *timer;
    while (firstTimer(&id, &timer)) {
        const uint64_t expiry = timerExpiry(id);
        if (expiry > now) {
            // The clock is read again because the callbacks above took time. With 2500
            // microseconds left the result is 2 ms, and with 400 it is raised from 0 to 1 ms.
            // Waking slightly early does no harm, as the handler then just asks for another wait.
            const long long remaining = static_cast<long long>(expiry) - ustime();
            return static_cast<int>(std::max(remaining / 1000, 1LL));
        }
        // Out of the tree before the callback runs, so that a callback stopping its own timer
        // finds nothing to free twice.
        raxRemove(s_timers, reinterpret_cast<unsigned char *>(&id), sizeof(id), nullptr);
        QuarvModuleCtx ctx(timer->module, moduleFreeContextReusedClient, 0);
        // The shared client still has whatever database its last user selected.
        if (timer->dbid >= 0 && timer->dbid < cserver.dbnum) selectDb(ctx.client, timer->dbid);
        timer->callback(&ctx, timer->data);
        moduleFreeContext(&ctx);
        // Only after the context has ended; the tree no longer knows this timer, so nothing else
        // frees it.
        delete timer;
    }
    // The event loop drops the event after AE_NOMORE, so the id must be forgotten for the next
    // created timer to schedule a new one.
    s_aeTimer = -1;
    return AE_NOMORE;
}

// On thread 0: brings the event-loop timer forward to the shortest period created since it
// was last scheduled.
void moduleScheduleTimerHandler(void *) {
    serverAssert(GlobalLocksAcquired());
    if (s_aeTimer != -1) {
        QuarvModuleTimerID first;
        QuarvModuleTimer *timer;
        // The existing event is replaced only when the timer with the shortest pending period now
        // heads the tree. Otherwise it keeps its time.
        if (firstTimer(&first, &timer) && first == s_pendingKey) {
            aeDeleteTimeEvent(timerLoop(), s_aeTimer);
            s_aeTimer = -1;
        }
    }
    if (s_aeTimer == -1) s_aeTimer = aeCreateTimeEvent(timerLoop(), s_pendingPeriod, moduleTimerHandler, nullptr, nullptr);
    // Lets the next QM_CreateTimer post this function again.
    s_pendingPeriod = -1;
}

// Stores a timer due in `period` milliseconds and returns its id. A negative period counts as 0.
// The event loop is not touched here but through a posted function, because the caller may be on
// another thread than the one that owns the loop.
QuarvModuleTimerID QM_CreateTimer(QuarvModuleCtx *ctx, long long period, QuarvModuleTimerProc callback, void *data) {
    serverAssert(GlobalLocksAcquired());
    period = std::max(period, 0LL);
    auto *timer = new QuarvModuleTimer{ctx->module, callback, data, clientDbId(ctx->client)};
    uint64_t expiry = static_cast<uint64_t>(ustime()) + static_cast<uint64_t>(period) * 1000;
    QuarvModuleTimerID id;
    // Ids must be unique, as the expiry is the key. If a timer already expires at 5000000, a
    // second one for the same microsecond gets 5000001.
    while (true) {
        const uint64_t be = htobe64(expiry);
        memcpy(&id, &be, sizeof(id));
        if (lookupTimer(id) == nullptr) break;
        expiry++;
    }
    raxInsert(s_timers, reinterpret_cast<unsigned char *>(&id), sizeof(id), timer, nullptr);
    // Only a shorter period changes anything, and only the first of a batch posts. Periods 500,
    // 200 and 300 created before the posted function runs give one post and a pending period of
    // 200.
    if (s_pendingPeriod == -1 || period < s_pendingPeriod) {
        const bool fWasPending = s_pendingPeriod != -1;
        s_pendingPeriod = period;
        s_pendingKey = id;
        if (!fWasPending) aePostFunction(timerLoop(), moduleScheduleTimerHandler, nullptr);
    }
    return id;
}

int QM_StopTimer(QuarvModuleCtx *ctx, QuarvModuleTimerID id, void **data) {
    QuarvModuleTimer *timer = lookupTimer(id);
    // A timer that has fired, or whose callback is running, is already out of the tree and gives
    // QUARVMODULE_ERR, as does a timer of another module.
    if (timer == nullptr || timer->module != ctx->module) return QUARVMODULE_ERR;
    // Read before the record is deleted. The module gets its pointer back so that it can free what
    // it points to.
    if (data != nullptr) *data = timer->data;
    raxRemove(s_timers, reinterpret_cast<unsigned char *>(&id), sizeof(id), nullptr);
    delete timer;
    return QUARVMODULE_OK;
}

int QM_GetTimerInfo(QuarvModuleCtx *ctx, QuarvModuleTimerID id, uint64_t *remaining, void **data) {
    QuarvModuleTimer *timer = lookupTimer(id);
    if (timer == nullptr || timer->module != ctx->module) return QUARVMODULE_ERR;
    if (remaining != nullptr) {
        // The remaining time is rounded down to milliseconds: 1999 microseconds give 1. A timer
        // that is overdue but has not fired gives 0, which also avoids wrapping the unsigned
        // subtraction.
        const uint64_t expiry = timerExpiry(id);
        const uint64_t now = static_cast<uint64_t>(ustime());
        *remaining = expiry > now ? (expiry - now) / 1000 : 0;
    }
    if (data != nullptr) *data = timer->data;
    return QUARVMODULE_OK;
}

}  // namespace

// Drops all timers of a module, so that the event loop cannot call into it afterwards. The data
// pointers are not freed or reported.
void moduleUnregisterTimers(QuarvModule *module) {
    // The ids are gathered first because removing a key changes the tree under a running iterator.
    std::vector<QuarvModuleTimerID> ids;
    raxIterator ri;
    raxStart(&ri, s_timers);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        if (static_cast<QuarvModuleTimer *>(ri.data)->module != module) continue;
        QuarvModuleTimerID id;
        memcpy(&id, ri.key, sizeof(id));
        ids.push_back(id);
    }
    raxStop(&ri);
    // The event-loop timer runs on and finds nothing of the module's.
    for (QuarvModuleTimerID id : ids) {
        // raxRemove hands back the stored record here, which saves a lookup before the delete.
        void *timer = nullptr;
        raxRemove(s_timers, reinterpret_cast<unsigned char *>(&id), sizeof(id), &timer);
        delete static_cast<QuarvModuleTimer *>(timer);
    }
}

namespace {

// Adds, replaces or removes the module's listener for one event id. A second subscription updates
// the first in place and keeps its position, and a null callback removes it. Removing what was
// never subscribed still succeeds.
int QM_SubscribeToServerEvent(QuarvModuleCtx *ctx, QuarvModuleEvent event, QuarvModuleEventCallback callback) {
    if (ctx->module == nullptr || event.id >= QUARVMODULE_EVENT_COUNT) return QUARVMODULE_ERR;
    for (auto it = s_listeners.begin(); it != s_listeners.end(); ++it) {
        QuarvModuleEventListener *l = *it;
        if (l->module != ctx->module || l->event.id != event.id) continue;
        if (callback == nullptr) {
            // This ends the validity of the loop's iterator, which is harmless only because the
            // function returns before the next turn. The record itself is still reachable through
            // l.
            s_listeners.erase(it);
            s_listenerCount.fetch_sub(1, std::memory_order_relaxed);
            delete l;
        } else {
            l->event = event;
            l->callback = callback;
        }
        return QUARVMODULE_OK;
    }
    // A listener without callback would be called on the next event.
    if (callback == nullptr) return QUARVMODULE_OK;
    s_listeners.push_back(new QuarvModuleEventListener{ctx->module, event, callback});
    s_listenerCount.fetch_add(1, std::memory_order_relaxed);
    return QUARVMODULE_OK;
}

int QM_IsSubEventSupported(QuarvModuleEvent event, int64_t subevent) {
    // Checked first, since the id indexes the table below. A count of 5 accepts sub-events 0 to 4,
    // and a count of 0 accepts none.
    if (event.id >= QUARVMODULE_EVENT_COUNT) return 0;
    return subevent >= 0 && subevent < kSubEventCounts[event.id] ? 1 : 0;
}

}  // namespace

void moduleUnsubscribeAllServerEvents(QuarvModule *module) {
    for (auto it = s_listeners.begin(); it != s_listeners.end();) {
        if ((*it)->module == module) {
            delete *it;
            // erase returns the element after the removed one, so this branch must not advance the
            // iterator as well.
            it = s_listeners.erase(it);
            s_listenerCount.fetch_sub(1, std::memory_order_relaxed);
        } else {
            ++it;
        }
    }
}

namespace {

int QM_SubscribeToKeyspaceEvents(QuarvModuleCtx *ctx, int types, QuarvModuleNotificationFunc callback) {
    if (ctx->module == nullptr || callback == nullptr) return QUARVMODULE_ERR;
    // Added without looking for an earlier subscription: the same callback registered twice runs
    // twice.
    s_subscribers.push_back(new QuarvModuleKeyspaceSubscriber{ctx->module, callback, types, false});
    if (types & NOTIFY_KEY_MISS) s_keyMissSubscriberCount.fetch_add(1, std::memory_order_seq_cst);
    s_subscriberCount.fetch_add(1, std::memory_order_relaxed);
    return QUARVMODULE_OK;
}

int QM_NotifyKeyspaceEvent(QuarvModuleCtx *ctx, int type, const char *event, QuarvModuleString *key) {
    // The event is raised for the database of the context's client, so a context without one is
    // refused.
    if (ctx == nullptr || ctx->client == nullptr) return QUARVMODULE_ERR;
    notifyKeyspaceEvent(type, event, key, clientDbId(ctx->client));
    return QUARVMODULE_OK;
}

int QM_GetNotifyKeyspaceEvents() { return g_pserver->notify_keyspace_events; }

int QM_GetKeyspaceNotificationFlagsAll() { return 0x3FFF; }

}  // namespace

void moduleUnsubscribeNotifications(QuarvModule *module) {
    for (auto it = s_subscribers.begin(); it != s_subscribers.end();) {
        if ((*it)->module == module) {
            // The mask has to be read before the record is deleted, and the count lowered once for
            // each subscription that had raised it.
            if ((*it)->event_mask & NOTIFY_KEY_MISS) s_keyMissSubscriberCount.fetch_sub(1, std::memory_order_seq_cst);
            delete *it;
            it = s_subscribers.erase(it);
            s_subscriberCount.fetch_sub(1, std::memory_order_relaxed);
        } else {
            ++it;
        }
    }
}

// The rest of this section is called from outside the module room: out of this file's
// unnamed namespace for a moment.

void modulePopulateClientInfoStructure(QuarvModuleClientInfo *ci, client *c) {
    ci->version = QUARVMODULE_EVENT_DATA_VERSION;
    ci->flags = 0;
    // A client may have no connection; it then gets no TLS flag, port 0 and an empty address.
    if (c->conn != nullptr && connGetType(c->conn) == CONN_TYPE_TLS) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_SSL;
    if (c->flags & CLIENT_PUBSUB_MODE) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_PUBSUB;
    if (c->flags & CLIENT_BLOCKED) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_BLOCKED;
    if (c->flags & CLIENT_TRACKING_ON) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_TRACKING;
    if (c->flags & CLIENT_VIA_UNIX_SOCKET) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_UNIXSOCKET;
    if (c->flags & CLIENT_IN_MULTI) ci->flags |= QUARVMODULE_CLIENTINFO_FLAG_MULTI;
    ci->id = c->id;
    // Cleared first so that the address is a valid empty string when there is no connection to
    // fill it.
    memset(ci->addr, 0, sizeof(ci->addr));
    int port = 0;
    if (c->conn != nullptr) connPeerToString(c->conn, ci->addr, sizeof(ci->addr), &port);
    ci->port = static_cast<uint16_t>(port);
    ci->db = static_cast<uint16_t>(clientDbId(c));
}

// Describes the first entry of the master list only. An empty or absent list makes this server a
// master, with an empty host and port -1.
void modulePopulateReplicationInfoStructure(QuarvModuleReplicationInfo *ri) {
    ri->version = QUARVMODULE_EVENT_DATA_VERSION;
    list *masters = g_pserver->masters;
    quarvMaster *first = masters != nullptr && listLength(masters) > 0
                             ? static_cast<quarvMaster *>(listNodeValue(listFirst(masters)))
                             : nullptr;
    ri->master = first == nullptr ? 1 : 0;
    // Points at the master's own string rather than at a copy, and is never null.
    ri->masterhost = first != nullptr && first->masterhost != nullptr ? first->masterhost : const_cast<char *>("");
    ri->masterport = first != nullptr ? first->masterport : -1;
    ri->replid1 = g_pserver->replid;
    ri->replid2 = g_pserver->replid2;
    ri->repl1_offset = static_cast<uint64_t>(g_pserver->master_repl_offset);
    ri->repl2_offset = static_cast<uint64_t>(g_pserver->second_replid_offset);
}

// Calls every listener of one event id in turn, each with a context of its own. What `data` must
// point to depends on the event: a client for client changes, a module record for module changes,
// a flush record for flushes. The callback sees either that pointer or a structure built from it
// here.
void moduleFireServerEvent(uint64_t eid, int subid, void *data) {
    // A cheap exit before any lock is taken, for servers where no module listens.
    if (s_listenerCount.load(std::memory_order_relaxed) == 0) return;
    // A thread that holds the lock, or acts for its holder (the load worker), keeps it.
    const bool fLock = !GlobalLocksAcquired();
    if (fLock) aeAcquireLock();
    // An index rather than an iterator, because a callback may subscribe or unsubscribe and so
    // move the vector's storage. The size is read each turn, so a listener added by a callback is
    // reached in this same walk.
    for (size_t i = 0; i < s_listeners.size();) {
        QuarvModuleEventListener *l = s_listeners[i];
        if (l->event.id != eid) {
            i++;
            continue;
        }
        QuarvModule *module = l->module;
        // A module is not told about its own loading or unloading.
        if (eid == QUARVMODULE_EVENT_MODULE_CHANGE && static_cast<QuarvModule *>(data) == module) {
            i++;
            continue;
        }
        client *c;
        bool fOwnClient = false;
        if (eid == QUARVMODULE_EVENT_CLIENT_CHANGE) {
            // The context works on the very client that changed, which is why its selected
            // database is left alone below.
            c = static_cast<client *>(data);
        } else if (s_modulesInHooks == 0) {
            c = moduleFreeContextReusedClient;
        } else {
            // The reused client belongs to the callback this event interrupts.
            c = createClient(nullptr, IDX_EVENT_LOOP_MAIN);
            c->flags.fetch_or(CLIENT_IS_MODULE);
            c->user = nullptr;
            fOwnClient = true;
        }
        QuarvModuleCtx ctx(module, c, 0);
        if (cserver.dbnum > 0 && eid != QUARVMODULE_EVENT_CLIENT_CHANGE) selectDb(c, 0);

        // These live in this stack frame and are filled per listener, so a callback must copy what
        // it wants to keep.
        QuarvModuleReplicationInfo replInfo;
        QuarvModuleClientInfo clientInfo;
        QuarvModuleModuleChange moduleChange;
        void *moduleData = nullptr;
        switch (eid) {
        case QUARVMODULE_EVENT_REPLICATION_ROLE_CHANGED:
            // A listener that asked for another version of the structure is still called, but with
            // null data.
            if (l->event.dataver == QUARVMODULE_EVENT_DATA_VERSION) {
                modulePopulateReplicationInfoStructure(&replInfo);
                moduleData = &replInfo;
            }
            break;
        case QUARVMODULE_EVENT_CLIENT_CHANGE:
            if (l->event.dataver == QUARVMODULE_EVENT_DATA_VERSION) {
                modulePopulateClientInfoStructure(&clientInfo, c);
                moduleData = &clientInfo;
            }
            break;
        case QUARVMODULE_EVENT_FLUSHDB: {
            moduleData = data;
            // A number outside the range, such as -1, leaves database 0 selected.
            const int dbnum = static_cast<QuarvModuleFlushInfo *>(data)->dbnum;
            if (dbnum >= 0 && dbnum < cserver.dbnum) selectDb(c, dbnum);
            break;
        }
        case QUARVMODULE_EVENT_MODULE_CHANGE: {
            const auto *changed = static_cast<QuarvModule *>(data);
            moduleChange = {QUARVMODULE_EVENT_DATA_VERSION, changed->name, changed->ver};
            moduleData = &moduleChange;
            break;
        }
        case QUARVMODULE_EVENT_CRON_LOOP:
        case QUARVMODULE_EVENT_LOADING_PROGRESS:
        case QUARVMODULE_EVENT_SWAPDB: moduleData = data; break;
        // The other events carry no data, and the callback gets null.
        default: break;
        }

        // Raised around the callback only. An event fired from inside it finds the count above 0
        // and takes a client of its own, so it does not disturb the context of the outer callback.
        s_modulesInHooks++;
        module->in_hook++;
        l->callback(&ctx, l->event, static_cast<uint64_t>(subid), moduleData);
        s_modulesInHooks--;
        module->in_hook--;
        // Ended after the counters are lowered but before the client goes, as it may still
        // propagate the callback's writes.
        moduleFreeContext(&ctx);
        // Freed after the context, which still reads its client.
        if (fOwnClient) freeClient(c);
        // The callback may have removed its own listener: the next one then sits at i.
        if (i < s_listeners.size() && s_listeners[i] == l) i++;
    }
    if (fLock) aeReleaseLock();
}

void processModuleLoadingProgressEvent(int is_aof) {
    if (s_listenerCount.load(std::memory_order_relaxed) == 0) return;
    const long long now = g_pserver->ustime.load(std::memory_order_relaxed);
    // Limits the rate: calls that come before the next slot return without an event.
    if (now < s_nextLoadingProgressEvent) return;
    // At least 1, because it divides below.
    const int hz = std::max(static_cast<int>(g_pserver->hz.load()), 1);
    const long long total = static_cast<long long>(g_pserver->loading_total_bytes);
    const long long loaded = static_cast<long long>(g_pserver->loading_loaded_bytes);
    // Progress is given in 1024ths: 512 of 2048 bytes loaded gives 256. With an unknown total of 0
    // it is -1, which also avoids the division by zero.
    QuarvModuleLoadingProgressInfo fi = {QUARVMODULE_EVENT_DATA_VERSION, hz,
                                          total == 0 ? -1 : static_cast<int32_t>(loaded * 1024 / total)};
    moduleFireServerEvent(QUARVMODULE_EVENT_LOADING_PROGRESS,
                          is_aof ? QUARVMODULE_SUBEVENT_LOADING_PROGRESS_AOF : QUARVMODULE_SUBEVENT_LOADING_PROGRESS_QDB,
                          &fi);
    // With hz at 10, the next event comes no sooner than 100000 microseconds after the time read
    // above.
    s_nextLoadingProgressEvent = now + 1000000 / hz;
}

// Answers from the counter alone, so the caller needs no lock and no walk of the subscriber list.
bool moduleHasKeyMissSubscribers() { return s_keyMissSubscriberCount.load(std::memory_order_seq_cst) > 0; }

void moduleNotifyKeyspaceEvent(int type, const char *event, qobj *key, int dbid) {
    if (s_subscriberCount.load(std::memory_order_relaxed) == 0) return;
    // These two bits choose the channels to publish on and are no event classes. Left in, they
    // would match any mask that contains them, whatever the event was.
    type &= ~(NOTIFY_KEYSPACE | NOTIFY_KEYEVENT);
    for (size_t i = 0; i < s_subscribers.size();) {
        QuarvModuleKeyspaceSubscriber *sub = s_subscribers[i];
        // The flag belongs to the subscription, not to the module: another subscription of the
        // same module still hears an event raised by this callback.
        if (!(sub->event_mask & type) || sub->active) {
            i++;
            continue;
        }
        QuarvModuleCtx ctx(sub->module, moduleFreeContextReusedClient, 0);
        // The shared client is set to the database of the key, so that the callback's lookups land
        // there.
        if (dbid >= 0 && dbid < cserver.dbnum) selectDb(ctx.client, dbid);
        sub->active = true;
        sub->notify_callback(&ctx, type, event, key);
        // Must be cleared after every call, or the subscription would stay deaf from then on.
        sub->active = false;
        moduleFreeContext(&ctx);
        i++;
    }
}

void moduleFireClientConnectedEvent(client *c) {
    // The client is the event's data and also becomes the client of each listener's context.
    moduleFireServerEvent(QUARVMODULE_EVENT_CLIENT_CHANGE, QUARVMODULE_SUBEVENT_CLIENT_CHANGE_CONNECTED, c);
}

// Makes the functions above reachable for modules, which resolve them by name through QM_GetApi. A
// function left out here cannot be found there, and a repeated name fails an assertion.
void moduleRegisterEventApi() {
    REGISTER_API(CreateTimer);
    REGISTER_API(StopTimer);
    REGISTER_API(GetTimerInfo);
    REGISTER_API(SubscribeToServerEvent);
    REGISTER_API(IsSubEventSupported);
    REGISTER_API(SubscribeToKeyspaceEvents);
    REGISTER_API(NotifyKeyspaceEvent);
    REGISTER_API(GetNotifyKeyspaceEvents);
    REGISTER_API(GetKeyspaceNotificationFlagsAll);
}
