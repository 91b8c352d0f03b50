#pragma once
// Client-side caching: remembering the keys a tracking client read, and invalidation messages.
//
// Thread safety: requires the global lock.

#include "server.h"

void trackingRememberKeys(client *c);

// Turns tracking off for the client and forgets its prefixes and redirection.
void disableTracking(client *c);

void trackingBroadcastInvalidationMessages();

void trackingLimitUsedSlots();
