#pragma once
// Sentinel mode: the monitor of masters and their replicas that runs in place of a data
// server. Only the queue of its configuration lines and the hash-table types of its state
// have a place yet; sentinel mode itself cannot start.
//
// Thread safety: the configuration is read on the main thread at start-up, before any
// server thread exists.

#include "dict.h"
#include "sds.h"

// A sentinel directive read from the configuration (argv without the word "sentinel"), kept
// until the sentinel's state exists to apply it.
void queueSentinelConfig(sds *argv, int argc, int linenum, sds line);

// The votes of a leader election (runid to count) and a master's renamed commands.
extern dictType leaderVotesDictType, renamedCommandsDictType;
