#pragma once
// The sentinel's links to the instances it watches: one command connection per instance and,
// for masters and replicas, one connection subscribed to the hello channel, both asynchronous
// contexts of the client library bound to thread 0's event loop by the adapter here. The
// periodic PING, INFO and hello go out on them, and the replica-of transaction of a failover.
// A sentinel watched under several masters shares one link between its records.
//
// Thread safety: as for all sentinel state (sentinel.h), only thread 0 under the global lock
// calls in here.
//
// Invariants: a context's `data` points at its link while the link holds it; the library then
// calls the pending callbacks of a freed context without a reply, and they find no link.
// `pending_commands` counts the commands queued and not yet answered on `cc`.

#include "sentinel.h"

struct quarvReply;

// A link with no connection yet, one reference, and its clocks at now.
instanceLink *createInstanceLink();
// Drops one reference; the link is freed with the last. A link that stays (shared with
// another master's record of the same sentinel) sends no more replies to `ri`.
void releaseInstanceLink(instanceLink *link, sentinelQuarvInstance *ri);
// Closes both connections; the next reconnect opens them again.
void instanceLinkCloseConnections(instanceLink *link);
// A sentinel record takes the link of the same sentinel's record under another master, so
// that one sentinel gets one link however many masters both watch. 0 when shared.
int sentinelTryConnectionSharing(sentinelQuarvInstance *ri);
// Closes both connections of every record of `ri`'s sentinel and gives the others its
// address: the next reconnect reaches it where it is now.
void sentinelUpdateSentinelAddressInAllMasters(sentinelQuarvInstance *ri);
// The name a command goes by on the record's master and its replicas.
const char *sentinelInstanceMapCommand(sentinelQuarvInstance *ri, const char *command);
// Opens the missing connections of a disconnected link (at most once per ping period),
// authenticates, names them and subscribes the second to the hello channel.
void sentinelReconnectInstance(sentinelQuarvInstance *ri);
// Closes a command connection whose PINGs go unanswered for half the down period, and a
// publish/subscribe connection that has carried nothing for a while.
void sentinelCloseStaleConnections(sentinelQuarvInstance *ri);
// The reply of a counted command, now answered; null when there is none or the connection
// is being closed (its link gone), which callbacks then leave alone.
const quarvReply *countedReply(quarvAsyncContext *c, void *reply);
// Sends what is due of INFO, PING and the hello, unless the link is down or has too many
// commands unanswered.
void sentinelSendPeriodicCommands(sentinelQuarvInstance *ri);
// The replica-of transaction: SLAVEOF to `addr` (NO ONE when null), the replica's
// configuration rewritten and its clients dropped, so they reconnect to the right master.
// 0 when every command was queued.
int sentinelSendSlaveOf(sentinelQuarvInstance *ri, const sentinelAddr *addr);
