// The slow log. Only the services the server core calls exist yet.

#include "slowlog.h"

#include "networking.h"
#include "object.h"
#include "server.h"

// Not yet built: entries are dropped.
void slowlogPushEntryIfNeeded(client *, qobj **, int, long long) {}
