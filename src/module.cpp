// Modules. Only the services the server threads, listeners and command checks call exist yet.

#include "module.h"

#include "db.h"
#include "networking.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType modulesDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor, nullptr,
                            nullptr, nullptr};

// Not yet built: no module can be loaded.
int moduleCount() { return 0; }

// Not yet built: no module can be loaded, so the list is empty.
void addReplyLoadedModules(client *c) { addReplyArrayLen(c, 0); }

// Not yet built: without modules the GIL guards nothing.
void moduleAcquireGIL(int, int) {}

// Not yet built: see moduleAcquireGIL.
void moduleReleaseGIL(int, int) {}

// Not yet built: no client can be blocked by a module.
void moduleHandleBlockedClients(int) {}

// Not yet built: no module listens for client events.
void moduleFireClientConnectedEvent(client *) {}

// Not yet built: no module can subscribe to keyspace events.
void moduleNotifyKeyspaceEvent(int, const char *, qobj *, int) {}

// Not yet built: no module can register a command filter.
void moduleCallCommandFilters(client *) {}

// Not yet built: the module system.
void moduleInitModulesSystem() {}

// Not yet built: see moduleInitModulesSystem.
void moduleInitModulesSystemLast() {}

// Not yet built: a configured module cannot be honoured, so the server does not start.
void moduleLoadFromQueue() {
    if (g_pserver->loadmodule_queue != nullptr && listLength(g_pserver->loadmodule_queue) > 0) {
        serverLog(LL_WARNING, "Module loading is not supported yet: remove the loadmodule lines.");
        exit(1);
    }
}

// Not yet built: no module listens to server events.
void moduleFireServerEvent(uint64_t, int, void *) {}

// Not yet built: no module fork child can run.
void ModuleForkDoneHandler(int, int) {}

// Not yet built: see ModuleForkDoneHandler.
int TerminateModuleForkChild(int, int) { return C_ERR; }

namespace {

void moduleFlushStarting(int dbnum, int async) {
    moduleFlushInfo info{MODULE_FLUSHINFO_VERSION, async ? 0 : 1, dbnum};
    moduleFireServerEvent(MODULE_EVENT_FLUSHDB, MODULE_SUBEVENT_FLUSHDB_START, &info);
}

void moduleFlushEnded(int dbnum, int async) {
    moduleFlushInfo info{MODULE_FLUSHINFO_VERSION, async ? 0 : 1, dbnum};
    moduleFireServerEvent(MODULE_EVENT_FLUSHDB, MODULE_SUBEVENT_FLUSHDB_END, &info);
}

void moduleDbsSwapped(int id1, int id2) {
    moduleSwapDbInfo info{MODULE_SWAPDBINFO_VERSION, id1, id2};
    moduleFireServerEvent(MODULE_EVENT_SWAPDB, 0, &info);
}

}  // namespace

const moduleHooks moduleServiceHooks = {
    .clientConnected = moduleFireClientConnectedEvent,
    .keyspaceEvent = moduleNotifyKeyspaceEvent,
    .filterCommand = moduleCallCommandFilters,
    .addReplyLoadedModules = addReplyLoadedModules,
};

const keyspaceListener moduleKeyspaceListener = {
    .keyModified = nullptr,
    .dbEmptying = nullptr,
    .flushing = nullptr,
    .dbsSwapping = nullptr,
    .keyReady = nullptr,
    .flushStarting = moduleFlushStarting,
    .flushEnded = moduleFlushEnded,
    .dbsSwapped = moduleDbsSwapped,
    .keyEvent = nullptr,
};
