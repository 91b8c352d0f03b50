#pragma once
// Publish/subscribe: clients subscribe to channels and to glob patterns of channels, and
// PUBLISH (or the server itself, for keyspace notifications) delivers a message to every
// subscriber of the channel and to every client with a matching pattern.
//
// Thread safety: everything here requires the global lock, which guards the server's
// subscription tables and every client's own ones. A subscriber owned by the calling thread
// gets its message under its own lock; one owned by another thread gets it through that
// client's cross-thread reply block (replies.h), which its owner takes over in order, so the
// messages one subscriber receives keep the order in which they were published.
//
// Invariants:
// - g_pserver->pubsub_channels maps a channel (string object) to the list of its subscribers
//   in subscription order; g_pserver->pubsub_patterns maps a pattern to a PatternSubscribers.
//   An entry exists only while its list is not empty.
// - A client is in a channel's (pattern's) list exactly when the channel is a key of its
//   pubsub_channels (the pattern is in its pubsub_patterns list), and only once.
// - CLIENT_PUBSUB_MODE is set by SUBSCRIBE and PSUBSCRIBE and cleared when UNSUBSCRIBE or
//   PUNSUBSCRIBE leaves the client with no subscription. Under the second protocol version
//   the command checks then allow only the subscription commands, PING, QUIT and RESET.

#include <memory>

#include "dict.h"
#include "server.h"
#include "util.h"

// The subscribers of one pattern, with the pattern compiled once, when first subscribed,
// rather than for each message published.
struct PatternSubscribers {
    explicit PatternSubscribers(qobj *pattern);
    ~PatternSubscribers();
    PatternSubscribers(const PatternSubscribers &) = delete;
    PatternSubscribers &operator=(const PatternSubscribers &) = delete;

    const std::unique_ptr<GlobPattern> glob;
    list *const clients;  // in subscription order; not owned references
};

// The server's tables: channel object -> list of clients; pattern object ->
// PatternSubscribers (owned).
extern dictType pubsubChannelsDictType, pubsubPatternsDictType;

// Subscribe when not subscribed yet (1), else 0; the confirmation is sent either way.
// Requires: the global lock, and c's lock for a connected client.
int pubsubSubscribeChannel(client *c, qobj *channel);
int pubsubSubscribePattern(client *c, qobj *pattern);

// Remove the subscription when there is one (1), else 0. With notify the confirmation is
// sent in both cases.
int pubsubUnsubscribeChannel(client *c, qobj *channel, int notify);
int pubsubUnsubscribePattern(client *c, qobj *pattern, int notify);

// Remove every channel (pattern) subscription and return how many there were. With notify,
// one confirmation each, or a single one with a null channel when there were none. Also
// used without notify by RESET and when a client is freed.
int pubsubUnsubscribeAllChannels(client *c, int notify);
int pubsubUnsubscribeAllPatterns(client *c, int notify);

// Delivers message to the channel's subscribers and to the clients of every matching
// pattern (one message per subscription); returns the number of messages delivered.
// Clients being closed are skipped and not counted.
int pubsubPublishMessage(qobj *channel, qobj *message);

// Channels plus patterns the client is subscribed to.
int clientSubscriptionsCount(client *c);

// A "message" reply on channel: an array header under the second protocol version, a push
// header under the third. A null msg leaves the payload, the third element, to the caller.
void addReplyPubsubMessage(client *c, qobj *channel, qobj *msg);

void subscribeCommand(client *c);
void unsubscribeCommand(client *c);
void psubscribeCommand(client *c);
void punsubscribeCommand(client *c);
void publishCommand(client *c);
void pubsubCommand(client *c);
