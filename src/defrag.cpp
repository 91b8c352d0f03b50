// Active defragmentation. Not yet built: the cron's defrag step does nothing.

#include "defrag.h"

void activeDefragCycle() {}  // Not yet built
