// Publish/subscribe. Only what client-side caching calls exists yet.

#include "pubsub.h"

// Not yet built: no client can subscribe, so no client is in publish/subscribe mode and
// none is sent a message.
void addReplyPubsubMessage(client *, qobj *, qobj *) {}
