// Cluster mode. Only the services the server core calls exist yet.

#include "server.h"

// Not yet built: cluster mode cannot be enabled yet.
void clusterInit() { serverPanic("cluster mode is not available in this build"); }
