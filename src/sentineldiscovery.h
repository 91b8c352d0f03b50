#pragma once
// The sentinel's discovery: the INFO replies of masters and replicas (new replicas, roles,
// run ids, replicas pointed back at their master, and the replies that move a failover on)
// and the hello messages of the other sentinels (new sentinels, the current epoch and newer
// master configurations).
//
// Thread safety: as for all sentinel state (sentinel.h), only thread 0 under the global lock
// calls in here.

#include "sentinel.h"

// The most replicas one INFO reply of a master adds.
#define SENTINEL_MAX_NEW_REPLICAS_PER_INFO 1000

// Reads an INFO reply into the record and reacts to it (new replicas, role changes, run id
// changes, replicas pointed back at their master). True when the reply listed more new
// replicas than one reply adds: the next INFO brings the rest.
bool sentinelRefreshInstanceInfo(sentinelQuarvInstance *ri, const char *info);
// Applies one hello message, from a subscription or from PUBLISH: discovery of sentinels,
// the current epoch and newer master configurations. Malformed messages are ignored.
void sentinelProcessHelloMessage(const char *hello, int hello_len);
// The reply callback of the hello channel's subscription.
void sentinelReceiveHelloMessages(quarvAsyncContext *c, void *reply, void *privdata);
