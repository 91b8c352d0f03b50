// Key expiry. Only the services the server threads call exist yet.

#include "server.h"

// Not yet built: no key carries an expiry.
void activeExpireCycleCore(int) { serverAssert(GlobalLocksAcquired()); }
