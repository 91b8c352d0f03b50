// Publish/subscribe. Only the services other components call exist yet.

#include "pubsub.h"

// Not yet built: no client can subscribe, so there is nothing to leave.
int pubsubUnsubscribeAllChannels(client *, int) { return 0; }

// Not yet built: see pubsubUnsubscribeAllChannels.
int pubsubUnsubscribeAllPatterns(client *, int) { return 0; }

// Not yet built: no client can subscribe, so no client is in publish/subscribe mode and
// none is sent a message.
void addReplyPubsubMessage(client *, qobj *, qobj *) {}
