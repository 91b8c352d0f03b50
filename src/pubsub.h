#pragma once
// Publish/subscribe: the channels and patterns clients subscribe to, and the messages
// published to them.
//
// Thread safety: requires the global lock.

#include "server.h"

// Unsubscribe the client from every channel, or every pattern, and return how many there were.
// With notify set each one is confirmed to the client, and a single confirmation with a null
// channel is sent when there were none.
int pubsubUnsubscribeAllChannels(client *c, int notify);
int pubsubUnsubscribeAllPatterns(client *c, int notify);
