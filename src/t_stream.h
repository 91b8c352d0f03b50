#pragma once
// Stream commands: every X command, the ID arguments they parse and the IDs they reply,
// the reads that deliver entries to consumers and the forms those reads propagate. The
// value itself, with its consumer groups, is in stream.h.
//
// Thread safety: every function here runs under the global lock; the ones that reply to a
// client other than the caller say what more they need.

#include <cstdint>

#include "blocked.h"
#include "networking.h"
#include "rax.h"
#include "replies.h"
#include "server.h"
#include "stream.h"

// streamReplyWithRange flags.
#define STREAM_RWR_NOACK (1 << 0)
#define STREAM_RWR_RAWENTRIES (1 << 1)
#define STREAM_RWR_HISTORY (1 << 2)

// Where the state a read changed is propagated to.
struct streamPropInfo {
    qobj *keyname;
    qobj *groupname;
};

// ---- IDs in replies and arguments ----
void setDeferredReplyStreamID(client *c, replyDeferred placeholder, const streamID *id);
void addReplyStreamID(client *c, const streamID *id);

// Parsing: 0 on success, -1 (after the error reply when c is given) on invalid text.
int streamGenericParseIDOrReply(client *c, const qobj *o, streamID *id, uint64_t missing_seq, int strict);
int streamParseID(const qobj *o, streamID *id);
int streamParseIDOrReply(client *c, const qobj *o, streamID *id, uint64_t missing_seq);
int streamParseStrictIDOrReply(client *c, const qobj *o, streamID *id, uint64_t missing_seq);
int streamParseIntervalIDOrReply(client *c, const qobj *o, streamID *id, int *exclude, uint64_t missing_seq);

// Requires: the global lock and c's lock (c may be a blocked client of another thread).
size_t streamReplyWithRange(client *c, stream *s, streamID *start, streamID *end, size_t count, int rev,
                            streamCG *group, streamConsumer *consumer, int flags, streamPropInfo *spi);
size_t streamReplyWithRangeFromConsumerPEL(client *c, stream *s, streamID *start, streamID *end, size_t count,
                                           streamConsumer *consumer);
void streamPropagateXCLAIM(client *c, qobj *key, streamCG *group, qobj *groupname, qobj *id, streamNACK *nack);
void streamPropagateGroupID(client *c, qobj *key, streamCG *group, qobj *groupname);
void streamPropagateConsumerCreation(client *c, qobj *key, qobj *groupname, sds consumername);

// Requires: the global lock and the receiver's lock. Serves one client blocked in XREAD or
// XREADGROUP on key (a stream) when the stream has entries past its position, or fails it
// when its group is gone; either way it is unblocked. A client still waiting stays blocked.
void serveClientBlockedOnStream(client *receiver, qobj *key, stream *s);

// ---- Commands ----
qobj *streamTypeLookupWriteOrCreate(client *c, qobj *key, int no_create);
int streamParseAddOrTrimArgsOrReply(client *c, streamAddTrimArgs *args, int xadd);
void streamRewriteApproxSpecifier(client *c, int idx);
void streamRewriteTrimArgument(client *c, stream *s, int trim_strategy, int idx);
void xrangeGenericCommand(client *c, int rev);

void xaddCommand(client *c);
void xrangeCommand(client *c);
void xrevrangeCommand(client *c);
void xlenCommand(client *c);
void xreadCommand(client *c);
void xgroupCommand(client *c);
void xsetidCommand(client *c);
void xackCommand(client *c);
void xpendingCommand(client *c);
void xclaimCommand(client *c);
void xautoclaimCommand(client *c);
void xinfoCommand(client *c);
void xdelCommand(client *c);
void xtrimCommand(client *c);
