#pragma once
// Active defragmentation: the cron's defrag step.
//
// Thread safety: requires the global lock.

#include "server.h"

void activeDefragCycle();
