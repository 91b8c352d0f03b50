#pragma once
// Publish/subscribe: channel and pattern subscriptions and the messages delivered to them.
//
// Thread safety: requires the global lock. A reply to a client owned by the calling thread
// is written under that client's lock; to a client of another thread through the
// cross-thread reply path.

#include "server.h"

// Writes a "message" reply on channel to c: an array header (a push header in QSP3) of
// three, "message" and the channel, then msg as a bulk string. msg null: the caller writes
// the third element itself right after (an invalidation, whose payload is an array).
void addReplyPubsubMessage(client *c, qobj *channel, qobj *msg);
