// The table of the module system's hooks, filled by the module room at start-up.

#include "modulehooks.h"

#include "corehooks.h"

namespace {

// Keeps one process-wide table of callbacks and forwards calls from the lower layers into it. The
// table starts zero-filled, so the forwarding functions test their pointer and otherwise do
// nothing or answer 1. setModuleHooks checks every member and replaces the whole table in one
// assignment.
moduleHooks g_hooks = {};

}  // namespace

void setModuleHooks(const moduleHooks &hooks) {
    serverAssert(hooks.clientConnected != nullptr && hooks.keyspaceEvent != nullptr &&
                 hooks.filterCommand != nullptr && hooks.addReplyLoadedModules != nullptr && hooks.hasCommandFilters != nullptr &&
                 hooks.blockedClientMayTimeout != nullptr && hooks.blockedClientTimedOut != nullptr &&
                 hooks.blockedClientEnded != nullptr && hooks.tryServeBlockedOnKey != nullptr &&
                 hooks.hasKeyMissSubscribers != nullptr &&
                 hooks.serverEvent != nullptr && hooks.loadingProgress != nullptr &&
                 hooks.allDatatypesHandleErrors != nullptr && hooks.copyValueOrReply != nullptr);
    g_hooks = hooks;
}

// Calls made through this reference get no null test, so they need setModuleHooks to have run
// first.
const moduleHooks &getModuleHooks() { return g_hooks; }

void moduleHooksFireServerEvent(uint64_t eid, int subid, void *data) {
    if (g_hooks.serverEvent != nullptr) g_hooks.serverEvent(eid, subid, data);
}

void moduleHooksLoadingProgress(int is_aof) {
    if (g_hooks.loadingProgress != nullptr) g_hooks.loadingProgress(is_aof);
}

int moduleHooksAllDatatypesHandleErrors() {
    return g_hooks.allDatatypesHandleErrors != nullptr ? g_hooks.allDatatypesHandleErrors() : 1;
}
