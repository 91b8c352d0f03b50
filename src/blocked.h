#pragma once
// Blocking operations: a client that waits instead of replying (on keys, for replicas, for a
// module, for asynchronous work, or held by a client pause), the registry of clients waiting
// on each key, the ready-key queue through which writes wake them (each blocking type says
// through blockedHooks how one of its waiters is served), the timeout table of blocked
// clients, and the idle-client timeout.
//
// Thread safety:
// - Every entry point runs under the global lock. A client's blocking state (btype, bpop,
//   the blocking flags) is changed only with that client's lock held as well; the serving
//   code takes one client lock at a time, never two.
// - A client is reprocessed only by its own thread: unblocking it from another thread just
//   queues it on the owner's unblocked_clients list (global lock) and wakes that loop.
// - The per-database registries (blocking_keys, ready_keys), the server's ready_keys list,
//   the counters and the timeout table are global-lock state.
//
// Invariants:
// - A client is in a key's waiting list exactly when the key is in its bpop.keys, and the
//   bkinfo there names its node in that list.
// - blocked_clients is the sum of blocked_clients_by_type, and counts the clients with
//   CLIENT_BLOCKED set.
// - CLIENT_IN_TIMEOUT_TABLE is set exactly when the client's key is in the timeout table.
// - A key is in a database's ready_keys exactly when an entry for it waits in the server's
//   ready_keys list.
// - A client blocked on keys waits in the blocking_keys of its own database (c->db). SWAPDB
//   keeps it so: blocking_keys stay with their number, and so do the clients blocked on keys
//   of that number: their database pointer follows it, so a swap serves them from the data
//   now under their number.

#include <cstdint>

#include "client.h"
#include "server.h"
#include "stream.h"

// Block types of a blocked client.
#define BLOCKED_NONE 0
#define BLOCKED_LIST 1
#define BLOCKED_WAIT 2
#define BLOCKED_MODULE 3
#define BLOCKED_STREAM 4
#define BLOCKED_ZSET 5
#define BLOCKED_PAUSE 6
#define BLOCKED_ASYNC 7
#define BLOCKED_NUM 8

// Units of getTimeoutFromObjectOrReply.
#define UNIT_SECONDS 0
#define UNIT_MILLISECONDS 1

// One key a client waits on: its node in the database's waiting list for the key, so that
// leaving the list takes constant time.
struct bkinfo {
    listNode *listnode;
    streamID stream_id;
};

// A key that received data for clients blocked on it, queued in the server's ready_keys.
struct readyList {
    quarvDb *db;
    qobj *key;
};

// Requires: the global lock and the client's lock (as for every function below that takes a
// client, unless it says otherwise).
// Marks the client blocked with btype; enters the timeout table when bpop.timeout is set
// (never for a pause or asynchronous work); a pause puts its command on hold.
void blockClient(client *c, int btype);
// Blocks the client on keys, each at most once, after the clients already waiting on them.
// ids (streams only) gives each key's ID, in keys' order; target may be null.
void blockForKeys(client *c, int btype, qobj **keys, int numkeys, long long timeout, qobj *target,
                  const blockingListPos *listpos, const streamID *ids);
// Lifts any block, leaves every registry and queues the client for reprocessing on its thread.
void unblockClient(client *c);
// Unblocks every client a pause holds (paused_clients): the end of a pause.
void unblockPausedClients();
// Queues the client on its owner thread's unblocked_clients list, once.
void queueClientForReprocessing(client *c);
// Requires: the global lock, on thread iel. Runs the held command, then the queued input, of
// every client the thread has to reprocess.
void processUnblockedClients(int iel);

// ---- Serving, filled by the blocking types ----

// What serving one receiver blocked on a key means for each type it can wait on, and the slow
// log a served command is offered to. This room decides who is served, in which order and how
// often; the rooms of the blocking commands fill in the rest. Set once at start-up
// (initServer), before any client blocks: the table is read without a lock after that.
struct blockedHooks {
    // A receiver of BLPOP, BRPOP, BLMOVE or BRPOPLPUSH is handed value, just popped from key at
    // wherefrom (serveClientBlockedOnList, t_list.h): 0 when delivered; -1 when value must go
    // back where it came from.
    int (*serveList)(client *receiver, qobj *key, qobj *dstkey, quarvDb *db, qobj *value, int wherefrom,
                     int whereto);
    // A receiver of BZPOPMIN or BZPOPMAX gets one member of key, popped from the end its
    // command waits on, with the reply; true when that was the lowest score.
    bool (*serveSortedSet)(client *receiver, qobj *key);
    // A reader of XREAD or XREADGROUP is served from s, or failed when its group is gone
    // (serveClientBlockedOnStream, t_stream.h).
    void (*serveStream)(client *receiver, qobj *key, stream *s);
    // Offers a served command, with the arguments it was received with, to the slow log.
    void (*slowlogPush)(client *c, qobj **argv, int argc, long long duration);
};
// Requires: start-up, before any client blocks; every member set.
void setBlockedHooks(const blockedHooks &hooks);

// What blocked clients hear of the keyspace: a key that got data is queued as ready when a
// client waits on it for a value of that type; the queue keeps its own copy of the key.
struct keyspaceListener;
extern const keyspaceListener blockedKeyspaceListener;
// Requires: the global lock. Serves the clients blocked on the ready keys, in blocking order.
void handleClientsBlockedOnKeys();

// Sends a blocked client the reply of its block timing out.
void replyToBlockedClientTimedOut(client *c);
// 1 (after replying and unblocking) when the client's block timed out before now_ms.
int checkBlockedClientTimeout(client *c, long long now_ms);
// Requires: the global lock. Unblocks every client blocked for anything but a pause with an
// error and closes it once the error is sent (the server became a replica).
void disconnectAllBlockedClients();
// Counts the blocked command's time and feeds the slow log and the latency monitor.
void updateStatsOnUnblock(client *c, long long blocked_us, long long reply_us);

// The timeout table's key: the time big-endian first, so that the tree's byte order is the
// time order, then the client's address, so that keys are unique.
constexpr size_t TIMEOUT_KEY_LEN = 16;
void encodeTimeoutKey(unsigned char *buf, uint64_t timeout, client *c);
void decodeTimeoutKey(const unsigned char *buf, uint64_t *toptr, client **cptr);
void addClientToTimeoutTable(client *c);
void removeClientFromTimeoutTable(client *c);
// Requires: the global lock. Times out the blocked clients whose time is before now.
void handleBlockedClientsTimeout();

// Requires: the global lock and the client's lock, on the client's thread. The idle timeout:
// 1 when the client was freed (or scheduled to be).
int clientsCronHandleTimeout(client *c, long long now_ms);

// Parses a timeout argument in unit (UNIT_SECONDS or UNIT_MILLISECONDS) into an absolute
// Unix time in milliseconds (0 stays 0: no timeout). 0, or -1 after replying the error; a
// value whose milliseconds or absolute time would not fit 64 bits is refused.
int getTimeoutFromObjectOrReply(client *c, qobj *object, long long *timeout, int unit);
