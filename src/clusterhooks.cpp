// The table of cluster mode's services, filled by the cluster room at start-up.

#include "clusterhooks.h"

#include "corehooks.h"

namespace {

clusterHooks g_hooks = {};

}  // namespace

void setClusterHooks(const clusterHooks &hooks) {
    serverAssert(hooks.redirectIfNeeded != nullptr && hooks.redirectBlockedClientIfNeeded != nullptr &&
                 hooks.nodeCount != nullptr && hooks.sendPublish != nullptr && hooks.prefetchSlot != nullptr);
    g_hooks = hooks;
}

const clusterHooks &getClusterHooks() { return g_hooks; }
