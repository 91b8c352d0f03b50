// Blocking operations. Only the services the command checks call exist yet.

#include "server.h"

// Not yet built: marks the client blocked; nothing unblocks it until blocking lands.
void blockClient(client *c, int btype) {
    c->flags.fetch_or(CLIENT_BLOCKED);
    c->btype = btype;
}

// Not yet built: no key can become ready for a blocked client.
void handleClientsBlockedOnKeys() {}

// Not yet built: no client blocks with a timeout.
void handleBlockedClientsTimeout() {}

// Not yet built: no client is unblocked.
void processUnblockedClients(int) {}

// Not yet built: idle and blocking timeouts; no client is closed.
int clientsCronHandleTimeout(client *, long long) { return 0; }
