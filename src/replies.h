#pragma once
// Replies: the addReply family that writes QSP2 and QSP3 bytes into a client's buffers,
// deferred aggregate lengths, the send path with its output-buffer limits, and the checks of
// command handlers that answer their own error.
//
// Thread safety: the reply functions run on the client's own thread with its lock held
// (they write `buf`, then the `reply` list), or on another thread under the global lock
// (they write `replyAsync`, which the owner takes over in ProcessPendingAsyncWrites). The send
// path runs only on the owner thread. A background worker (the work queue's, the load
// worker) holds replies it produced in a thread state of its own until it hands them over.

#include "aelocker.h"
#include "client.h"
#include "object.h"
#include "server.h"

struct AsyncWorkQueueHooks;

// Severity of an error reply, for the log line of errors sent to masters and replicas.
#define ERR_LEVEL_CRITICAL 0
#define ERR_LEVEL_ERROR 1
#define ERR_LEVEL_WARNING 2
#define ERR_LEVEL_NOTICE 3

// Where a deferred aggregate length goes. The owner thread gets an empty node of the reply
// list; another thread (under the global lock) gets a place in replyAsync, named by an id
// that the client maps to the current offset. An empty
// placeholder means the client takes no reply: filling it does nothing.
struct replyDeferred {
    listNode *node = nullptr;
    uint64_t idAsync = 0;  // 0: not an async placeholder
    explicit operator bool() const { return node != nullptr || idAsync != 0; }
};

int prepareClientToWrite(client *c);
void addReply(client *c, qobj *obj);
void addReplySds(client *c, sds s);
void addReplyProto(client *c, const char *s, size_t len);
void addReplyProtoCString(client *c, const char *s);
void addReplyStatus(client *c, const char *status);
void addReplyStatusLength(client *c, const char *s, size_t len);
void addReplyStatusFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void addReplyError(client *c, const char *err);
void addReplyErrorLength(client *c, const char *s, size_t len);
void addReplyErrorSds(client *c, sds err);
void addReplyErrorObject(client *c, qobj *err, int severity = ERR_LEVEL_CRITICAL);

// Turns CR and LF in the formatted text into spaces: the form for text that carries
// client input.
void addReplyErrorFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void afterErrorReply(client *c, const char *s, size_t len, int severity);
void addReplyLongLong(client *c, long long ll);
void addReplyLongLongWithPrefix(client *c, long long ll, char prefix);
void addReplyAggregateLen(client *c, long length, int prefix);
void addReplyArrayLen(client *c, long length);
void addReplyMapLen(client *c, long length);
void addReplySetLen(client *c, long length);
void addReplyAttributeLen(client *c, long length);
void addReplyPushLen(client *c, long length);
void addReplyNull(client *c);
void addReplyNullArray(client *c);
void addReplyBool(client *c, int b);
void addReplyBulk(client *c, qobj *obj);
void addReplyBulkLen(client *c, qobj *obj);
void addReplyBulkCBuffer(client *c, const void *p, size_t len);
void addReplyBulkCString(client *c, const char *s);
void addReplyBulkSds(client *c, sds s);
void addReplyBulkLongLong(client *c, long long ll);
void addReplyDouble(client *c, double d);
void addReplyHumanLongDouble(client *c, long double d);
void addReplyBigNum(client *c, const char *num, size_t len);
void addReplyVerbatim(client *c, const char *s, size_t len, const char *ext);
void addReplyHelp(client *c, const char *const *help);
void addReplySubcommandSyntaxError(client *c);
replyDeferred addReplyDeferredLen(client *c);
void setDeferredAggregateLen(client *c, replyDeferred node, long length, char prefix);
void setDeferredArrayLen(client *c, replyDeferred node, long length);
void setDeferredMapLen(client *c, replyDeferred node, long length);
void setDeferredSetLen(client *c, replyDeferred node, long length);
void setDeferredAttributeLen(client *c, replyDeferred node, long length);
void setDeferredPushLen(client *c, replyDeferred node, long length);
void setDeferredReplyBulkSds(client *c, replyDeferred node, sds s);
void AddReplyFromClient(client *dst, client *src);
void copyClientOutputBuffer(client *dst, client *src);
int clientHasPendingReplies(client *c);
void clientInstallWriteHandler(client *c);
void clientInstallAsyncWriteHandler(client *c);
int handleClientsWithPendingWrites(int iel, int aof_state);
int writeToClient(client *c, int handler_installed);
void sendReplyToClient(connection *conn);
void ProcessPendingAsyncWrites();
// Moves what other threads left in c's cross-thread block into c's own output now, so that
// what its owner writes next follows it: bytes written for one client under the global lock
// leave in that order, whichever threads wrote them. The hand-over already queued for the
// block then finds it empty and does nothing.
// Requires: the global lock; the calling thread owns c and holds its lock.
void takeOverAsyncReplies(client *c);
unsigned long getClientOutputBufferMemoryUsage(client *c);
unsigned long getClientReplicationBacklogSharedUsage(client *c);
int checkClientOutputBufferLimits(client *c);
bool closeClientOnOutputBufferLimitReached(client *c, int async);
// Every replica's getClientOutputBufferMemoryUsage, each under its lock. Requires: the
// global lock.
size_t getSlavesOutputBufferMemoryUsage();
void flushSlavesOutputBuffers();

// ---- Checks that reply ----
// Each replies when the check fails, so that the handler only returns.

// The key's value, or null after replying `reply` (an error object as an error). The lookups
// are db.h's; objectCommandLookupOrReply neither touches nor counts the key, as OBJECT asks.
qobj *lookupKeyReadOrReply(client *c, qobj *key, qobj *reply);
qobj *lookupKeyWriteOrReply(client *c, qobj *key, qobj *reply);
qobj_roptr lookupKeyReadOrReply(client *c, qobj *key, qobj *reply, AeLocker &locker);
qobj *objectCommandLookupOrReply(client *c, qobj *key, qobj *reply);
void SentReplyOnKeyMiss(client *c, qobj *reply);
// 1 (after replying WRONGTYPE) when o is not null and not of the type.
int checkType(client *c, const qobj *o, int type);
// The number in o, or C_ERR after replying msg (a default text when null).
int getLongLongFromObjectOrReply(client *c, qobj *o, long long *target, const char *msg);
int getLongFromObjectOrReply(client *c, qobj *o, long *target, const char *msg);
int getRangeLongFromObjectOrReply(client *c, qobj *o, long min, long max, long *target, const char *msg);
int getPositiveLongFromObjectOrReply(client *c, qobj *o, long *target, const char *msg);
int getIntFromObjectOrReply(client *c, qobj *o, int *target, const char *msg);
int getUnsignedLongLongFromObjectOrReply(client *c, qobj *o, uint64_t *target, const char *msg);
int getDoubleFromObjectOrReply(client *c, qobj *o, double *target, const char *msg);
int getLongDoubleFromObjectOrReply(client *c, qobj *o, long double *target, const char *msg);

// The hooks of a background worker thread: a thread state of its own (no event loop), its
// epochs, and the hand-over of the replies it produced for clients of other threads.
AsyncWorkQueueHooks serverAsyncWorkQueueHooks();
