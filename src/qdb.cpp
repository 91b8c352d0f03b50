// Snapshot files. Only the services the server core calls exist yet.

#include "server.h"

// Not yet built: no snapshot child can be running.
void killQDBChild(bool) {}
