#pragma once
// Client-side caching: remembering the keys a tracking client read, and invalidation messages.
//
// Thread safety: requires the global lock.

#include "server.h"

void trackingRememberKeys(client *c);

void trackingBroadcastInvalidationMessages();

void trackingLimitUsedSlots();
