#pragma once
// Command dispatch: the ordered checks of processCommand, call() with its statistics, slow
// log and latency samples, the MONITOR feed, and propagation of what a command changed to the
// append-only file and the replicas (with the extra ops queued by alsoPropagate).
//
// Thread safety: everything here requires the global lock and runs on the client's own thread
// with the client's lock held, except that an asynchronous command's body may run later through
// client::asyncCommand. The extra-ops array lives in g_pserver and is guarded by the global lock,
// as is the monitors list.

#include "networking.h"
#include "replies.h"
#include "server.h"

// call()'s flags, CMD_CALL_*, are networking.h's: the protocol runs commands with them.

#define PROPAGATE_NONE 0
#define PROPAGATE_TO_AOF 1
#define PROPAGATE_TO_REPLICAS 2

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
// Runs c->cmd and does what flags asks (CMD_CALL_*) around it: time, record and propagate it.
// Requires: the global lock, unless flags has CMD_CALL_ASYNC and the command is read-only.
void call(client *c, int flags);
void propagate(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets);
// Sees every command propagate() sends on, in order, before the append-only file and the
// replicas: what a test reads to check the form a write travels in. Null by default.
using propagateObserver = void (*)(int dbid, qobj **argv, int argc, int targets);
void setPropagateObserver(propagateObserver observer);
void alsoPropagate(quarvCommand *cmd, int dbid, qobj **argv, int argc, int targets);
void forceCommandPropagation(client *c, int flags);
void preventCommandPropagation(client *c);
void preventCommandAOF(client *c);
void preventCommandReplication(client *c);
void quarvOpArrayInit(quarvOpArray *oa);
int quarvOpArrayAppend(quarvOpArray *oa, quarvCommand *cmd, int dbid, qobj **argv, int argc, int target);
void quarvOpArrayFree(quarvOpArray *oa);
// Sends one command line, as the client sent it, to every client in MONITOR mode. Nothing is
// sent while loading: replayed commands are not the clients'.
// Requires: the global lock.
void replicationFeedMonitors(client *c, list *monitors, int dictid, qobj **argv, int argc);
void slowlogPushCurrentCommand(client *c, quarvCommand *cmd, long long duration);
void resetErrorTableStats();
void addReplyCommand(client *c, quarvCommand *cmd);

// Handlers the server core defines.
void pingCommand(client *c);
void echoCommand(client *c);
void timeCommand(client *c);
void commandCommand(client *c);
void monitorCommand(client *c);
void lfenceCommand(client *c);
