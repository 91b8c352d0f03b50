// Active defragmentation. Not yet built: the cron's defrag step does nothing.

#include "server.h"

void activeDefragCycle() {}  // Not yet built
