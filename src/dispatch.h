#pragma once
// Command dispatch: the ordered checks of processCommand, and call() with its statistics, slow
// log and latency samples, the MONITOR feed (monitor.h), and the propagation (propagate.h) of
// what the command changed and of the extra ops it queued with alsoPropagate.
//
// Thread safety: everything here requires the global lock and runs on the client's own thread
// with the client's lock held, except that an asynchronous command's body may run later through
// client::asyncCommand. The extra-ops array lives in g_pserver and is guarded by the global lock,
// as is the monitors list.

#include "commands.h"
#include "networking.h"
#include "replies.h"
#include "server.h"

// Why writes are refused after persistence failed; each reason has its own reply.
enum class DiskErrorDenial {
    None,      // writes are allowed
    Aof,       // the last append-only file write or fsync failed
    Snapshot,  // the last background save failed and stop-writes-on-bgsave-error is on
};

// Checks, execution and propagation.
// Runs the checks in their fixed order, then the command. C_ERR: the client is leaving (QUIT)
// or was freed, so the caller must not finish the command for it; C_OK otherwise.
int processCommand(client *c, int callFlags);
void rejectCommand(client *c, qobj *reply, int severity = ERR_LEVEL_CRITICAL);
void rejectCommandFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Also copies a failed background fsync's errno to aof_last_write_errno, for the reply.
DiskErrorDenial writeCommandsDeniedByDiskError();
// Runs c->cmd and does what flags asks (CMD_CALL_*, commands.h) around it: time, record and
// propagate it (propagate.h).
// Requires: the global lock, unless flags has CMD_CALL_ASYNC and the command is read-only.
void call(client *c, int flags);
void slowlogPushCurrentCommand(client *c, quarvCommand *cmd, long long duration);
void resetErrorTableStats();
void addReplyCommand(client *c, quarvCommand *cmd);

// Handlers the server core defines.
void pingCommand(client *c);
void echoCommand(client *c);
void timeCommand(client *c);
void commandCommand(client *c);
void lfenceCommand(client *c);
