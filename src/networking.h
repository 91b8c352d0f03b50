#pragma once
// Clients and the client protocol: creating, linking and freeing clients (the record itself
// is client.h), the line that describes a client, request parsing (inline and multibulk) and
// running the parsed requests.
//
// Thread safety:
// - A connected client belongs to the server thread `iel` for its whole life. Its lock guards
//   its buffers and parse state; it is taken after the global lock.
// - Other threads reach a client only through freeClientAsync, the cross-thread reply block
//   (replyAsync, under the global lock) and client::postFunction.
// - The reply functions run on the client's own thread with its lock held, or on another thread
//   under the global lock (they then write to replyAsync).
// - Request parsing runs on the client's own thread with its lock held, without the global lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "blocked.h"
#include "client.h"
#include "multi.h"
#include "object.h"
#include "server.h"

class KeyWarmBatch;

#define PROTO_IOBUF_LEN (1024 * 16)          // one socket read
#define PROTO_INLINE_MAX_SIZE (1024 * 64)    // an inline line or a header line
#define PROTO_MBULK_BIG_ARG (1024 * 32)      // a bulk argument read without copies
// What a bulk header reserves before its data arrives when the argument is big; it then
// doubles as the data comes, up to what the header declared. (Argument slots: client.h.)
#define PROTO_MBULK_FIRST_ROOM (1024 * 64)
#define PROTO_MAX_MULTIBULK_LEN (1024 * 1024)
#define PROTO_UNAUTH_MAX_MULTIBULK_LEN 10
#define PROTO_UNAUTH_MAX_BULK_LEN 16384

// Requires: a connected client is created on the thread iel, which then owns it.
client *createClient(connection *conn, int iel);

// Requires: the global lock.
void linkClient(client *c);
void unlinkClient(client *c);
bool freeClient(client *c);

// Any thread; takes only the client's lock and g_lockasyncfree.
void freeClientAsync(client *c);
int freeClientsInAsyncFreeQueue(int iel);
void protectClient(client *c);
void unprotectClient(client *c);
client *lookupClientByID(uint64_t id);
int authRequired(client *c);
bool anyOtherSlaveWaitQdb(client *except);
void freeClientArgv(client *c);
// Appends the CLIENT LIST line of c, without a newline: what also names a client in log
// lines. Requires: c's lock, or its own thread. Without the global lock the output held for
// c by other threads is left out of omem, as only that lock guards it.
sds catClientInfoString(sds s, client *c);
void readQueryFromClient(connection *conn);
int listMatchObjects(void *a, void *b);
size_t getStringObjectLen(qobj *o);
sds escapeString(sds s);

// Requests. Each function below runs on the client's own thread with the
// client's lock held, unless it says otherwise.
bool FClientReady(client *c);
bool FAsyncCommand(parsed_command &cmd);

// Parse one request from qb_pos. 0: a request was completed, or an empty one consumed;
// -1: more bytes are needed, or a protocol error (the client is already marked).
// *pfQueued says whether the completed request is the last entry of vecqueuedcmd: an empty
// inline line, "*0" and "*-1" complete without one.
int processInlineBuffer(client *c, bool *pfQueued);
int processMultibulkBuffer(client *c, bool *pfQueued);
void parseClientCommandBuffer(client *c);
// Warms the keys of the complete commands queued on this thread's clients for
// processClients, all in one batch (KeyWarmBatch): run just before the thread takes the
// global lock, so that the lookups under it find their memory cached. Only while
// prefetch-enabled is on, and this thread holds no global lock (under it the lookup is as
// near as it gets) but an epoch, which the unlocked reads need. Returns the keys warmed.
size_t warmQueuedCommands();
// The part of warmQueuedCommands for one complete command of c's queue: a GET or SET by its
// name alone, any other command by its table row, at most 16 keys (KeyWarmBatch,
// prefetchKeysAsync in db.h). Returns the keys warmed. Requires: c's lock, not the global
// lock, and an open garbage-collector epoch on this thread, until batch has run.
size_t warmCommandKeys(client *c, parsed_command &command, KeyWarmBatch &batch);
void setProtocolError(const char *errstr, client *c);
void processInputBuffer(client *c, bool fParse, int callFlags);

// Networking's calls into the rooms above it, one place each. The command path stands above
// the protocol, so initServer installs these before any client connects; they are read
// without a lock after that, so they must not change while server threads run.
struct networkingHooks {
    // Runs the checks, then the command (processCommand, dispatch.h): C_ERR when the client
    // is leaving or was freed.
    int (*processCommand)(client *c, int callFlags);
    // The cron work due while a long operation serves clients (whileBlockedCron, cron.h).
    void (*whileBlockedCron)();
};
// Requires: start-up, before any client is created.
void setNetworkingHooks(const networkingHooks &hooks);

// Requires: the global lock; runs the clients this thread queued while reading.
void processClients();
int processCommandAndResetClient(client *c, int flags);
int processPendingCommandsAndResetClient(client *c, int flags);
void commandProcessed(client *c, int flags);
void resetClient(client *c);
void retainOriginalCommandVector(client *c);
void redactClientCommandArgument(client *c, int argc);
void replaceClientCommandVector(client *c, int argc, qobj **argv);
void rewriteClientCommandVector(client *c, int argc, ...);
void rewriteClientCommandArgument(client *c, int i, qobj *newval);
void freeClientOriginalArgv(client *c);

// The running command's arguments as owning references, the name first.
std::vector<qobj_sharedptr> clientArgs(client *c);

// Brings an asynchronous command back, as a function posted to the client's thread under the
// global lock: runs fnLocked with the client's lock and the global lock and unblocks the
// client, then fnUnlocked and the end of the snapshot without either; returns holding the
// global lock.
void finishAsyncCommand(client *c, quarvDb *db, const quarvDbPersistentDataSnapshot *snapshot,
                        const std::function<void()> &fnLocked, const std::function<void()> &fnUnlocked);

// Runs func with the global lock and the client locks this thread holds released, and takes
// them back afterwards, also when func throws. Requires: the global lock, held once.
void executeWithoutGlobalLock(std::function<void()> func);

// Thrown out of a server thread's loop, and out of whatever serves its events, once shutdown
// has been prepared; the thread's loop catches it and ends.
struct ShutdownException {};

// A blocking operation (a load, a busy script) keeps the global lock for long: while one or
// more are open, the while-blocked cron runs from processEventsWhileBlocked. They nest, and
// run under the global lock, which the operations opening them hold.
void blockingOperationStarts();
void blockingOperationEnds();

// Serves this thread's clients for a moment during a long operation (a load, a busy script):
// a few passes of the event loop without the global lock, the sleep hooks doing only client
// work, then the while-blocked cron. Throws ShutdownException when the loop was told to stop.
// Requires: the global lock, held once, on thread iel, inside a blocking operation
// (blockingOperationStarts).
void processEventsWhileBlocked(int iel);

extern dictType objectKeyHeapPointerValueDictType;
