#pragma once
// The slow log: commands that took longer than the configured threshold.
//
// Thread safety: requires the global lock.

#include "server.h"

void slowlogPushEntryIfNeeded(client *c, qobj **argv, int argc, long long duration);
