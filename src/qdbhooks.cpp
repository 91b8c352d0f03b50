// The table of the snapshot file room's hooks, filled by that room at start-up.

#include "qdbhooks.h"

#include "corehooks.h"

namespace {

qdbHooks g_hooks = {};

}  // namespace

void setQdbHooks(const qdbHooks &hooks) {
    serverAssert(hooks.flushedAll != nullptr && hooks.replicaLeftSnapshotWait != nullptr);
    g_hooks = hooks;
}

const qdbHooks &getQdbHooks() { return g_hooks; }
