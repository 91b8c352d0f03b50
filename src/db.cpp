// The keyspace. Only the services the server core calls exist yet.

#include "server.h"

// Not yet built: without an epoch to wait for, a finished rehash step is freed at once.
void dictGCAsyncFree(dictAsyncRehashCtl *ctl) { delete ctl; }
