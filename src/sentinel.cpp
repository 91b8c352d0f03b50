// Sentinel mode: only the queue of its configuration lines and its hash-table types have a
// place yet.

#include "sentinel.h"

#include "server.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType leaderVotesDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr,
                                nullptr};
dictType renamedCommandsDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                    dictSdsDestructor, nullptr, nullptr};

// Not yet built: the sentinel keeps its configuration lines once it exists; until then
// sentinel mode cannot start, so nothing reaches here.
void queueSentinelConfig(sds *, int, int, sds) {}
