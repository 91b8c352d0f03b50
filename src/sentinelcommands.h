#pragma once
// The sentinel's own commands: SENTINEL with its subcommands, INFO with the sentinel section,
// ROLE and PUBLISH (hello messages only), answered from the records.
//
// Thread safety: as for all sentinel state (sentinel.h), only thread 0 under the global lock
// calls in here.

struct client;

// The handlers of the sentinel command table.
void sentinelCommand(client *c);
void sentinelInfoCommand(client *c);
void sentinelRoleCommand(client *c);
void sentinelPublishCommand(client *c);
