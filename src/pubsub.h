#pragma once
// Publish/subscribe: channel and pattern subscriptions and the messages delivered to them.
//
// Thread safety: requires the global lock. A reply to a client owned by the calling thread
// is written under that client's lock; to a client of another thread through the
// cross-thread reply path.

#include "server.h"

// Unsubscribe the client from every channel, or every pattern, and return how many there were.
// With notify set each one is confirmed to the client, and a single confirmation with a null
// channel is sent when there were none.
int pubsubUnsubscribeAllChannels(client *c, int notify);
int pubsubUnsubscribeAllPatterns(client *c, int notify);

// Writes a "message" reply on channel to c: an array header (a push header in QSP3) of
// three, "message" and the channel, then msg as a bulk string. msg null: the caller writes
// the third element itself right after (an invalidation, whose payload is an array).
void addReplyPubsubMessage(client *c, qobj *channel, qobj *msg);
