// Blocking operations. Only the services the command checks call exist yet.

#include "blocked.h"

#include <algorithm>

#include "networking.h"
#include "server.h"

// Least form: marks the client blocked. Only the asynchronous block is ever lifted, by the
// function that brings its command's work back (unblockClient).
void blockClient(client *c, int btype) {
    c->flags.fetch_or(CLIENT_BLOCKED);
    c->btype = btype;
    g_pserver->blocked_clients++;
    // The client must outlive the work that will come back to it.
    if (btype == BLOCKED_ASYNC) c->casyncOpsPending.fetch_add(1);
}

// Least form: only the asynchronous block type is lifted here.
void unblockClient(client *c) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(c->lock.fOwnLock());
    serverAssert(c->flags & CLIENT_BLOCKED);
    switch (c->btype) {
    case BLOCKED_ASYNC:
        serverAssert(c->casyncOpsPending > 0);
        c->casyncOpsPending.fetch_sub(1);
        break;
    default: serverPanic("Unknown btype in unblockClient().");
    }
    c->flags.fetch_and(~CLIENT_BLOCKED);
    c->btype = BLOCKED_NONE;
    g_pserver->blocked_clients--;
    freeClientOriginalArgv(c);
    resetClient(c);
    // Commands that arrived meanwhile run with the thread's next batch.
    if (!c->vecqueuedcmd.empty() && c->conn != nullptr && serverTL != nullptr &&
        serverTL == &g_pserver->rgthreadvar[c->iel]) {
        auto &vec = serverTL->vecclientsProcess;
        if (std::find(vec.begin(), vec.end(), c) == vec.end()) vec.push_back(c);
    }
}

// Not yet built: no key can become ready for a blocked client.
void handleClientsBlockedOnKeys() {}

// Not yet built: no client blocks with a timeout.
void handleBlockedClientsTimeout() {}

// Not yet built: no client is unblocked.
void processUnblockedClients(int) {}

// Not yet built: idle and blocking timeouts; no client is closed.
int clientsCronHandleTimeout(client *, long long) { return 0; }
