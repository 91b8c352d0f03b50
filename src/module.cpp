// Modules. Only the services the server threads, listeners and command checks call exist yet.

#include "server.h"

// Not yet built: no module can be loaded.
int moduleCount() { return 0; }

// Not yet built: without modules the GIL guards nothing.
void moduleAcquireGIL(int, int) {}

// Not yet built: see moduleAcquireGIL.
void moduleReleaseGIL(int, int) {}

// Not yet built: no client can be blocked by a module.
void moduleHandleBlockedClients(int) {}

// Not yet built: no module listens for client events.
void moduleFireClientConnectedEvent(client *) {}

// Not yet built: no module can register a command filter.
void moduleCallCommandFilters(client *) {}
