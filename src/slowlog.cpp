// The slow log. Only the services the server core calls exist yet.

#include "server.h"

// Not yet built: entries are dropped.
void slowlogPushEntryIfNeeded(client *, qobj **, int, long long) {}
