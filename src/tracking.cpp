// Client-side caching. Only the services the server core calls exist yet.

#include "tracking.h"

#include "networking.h"

// Not yet built: no client can turn tracking on.
void trackingRememberKeys(client *) {}

// Not yet built: no client can turn tracking on, so none has it to turn off.
void disableTracking(client *) {}

// Not yet built: no client tracks keys, so there is nothing to broadcast.
void trackingBroadcastInvalidationMessages() {}

// Not yet built: no tracking table exists to keep within its limit.
void trackingLimitUsedSlots() {}
