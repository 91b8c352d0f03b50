// Publish/subscribe: the subscription tables, the confirmations and messages in both protocol
// versions, delivery across server threads, and the SUBSCRIBE family of commands.

#include "pubsub.h"

#include <strings.h>

#include <mutex>

#include "aelocker.h"
#include "clusterhooks.h"
#include "networking.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "server.h"

namespace {

// Runs when a channel's entry is deleted. It frees the list and its nodes but not the clients,
// which the table does not own.
void dictClientListDestructor(void *, void *val) { listRelease(static_cast<list *>(val)); }

void dictPatternSubscribersDestructor(void *, void *val) { delete static_cast<PatternSubscribers *>(val); }

// Subscription replies: a header of `len` elements, an array under the second protocol
// version and a push under the third, then the kind as a shared bulk string.
void addReplyPubsubHeader(client *c, long len, qobj *kind) {
    // The count includes the kind itself: 3 for a message or confirmation, 4 for a pattern
    // message. The caller must add exactly len - 1 more elements or the client loses its place in
    // the stream.
    if (c->qsp == 2)
        addReply(c, shared.mbulkhdr[len]);
    else
        addReplyPushLen(c, len);
    addReply(c, kind);
}

// Carries the pattern as well as the channel, so a client subscribed to several patterns can tell
// which one matched.
void addReplyPubsubPatMessage(client *c, qobj *pattern, qobj *channel, qobj *msg) {
    addReplyPubsubHeader(c, 4, shared.pmessagebulk);
    addReplyBulk(c, pattern);
    addReplyBulk(c, channel);
    addReplyBulk(c, msg);
}

// A null subject (UNSUBSCRIBE with nothing to remove) is sent as the null bulk string.
void addReplyPubsubConfirmation(client *c, qobj *kind, qobj *subject) {
    addReplyPubsubHeader(c, 3, kind);
    if (subject != nullptr)
        addReplyBulk(c, subject);
    else
        addReplyNull(c);
    // Callers change the tables before confirming, so the number is the client's count after this
    // step. A client that subscribes to two new channels in one command reads 1, then 2.
    addReplyLongLong(c, clientSubscriptionsCount(c));
}

// Hands one message to a subscriber. The owner thread writes under the subscriber's lock;
// any other thread writes without it, which routes the bytes through the cross-thread reply
// block that the global lock guards.
template <typename Fn>
bool deliverTo(client *c, Fn addMessage) {
    // A client on its way out gets nothing and returns false, which adds 0 to the publisher's
    // receiver count.
    if (c->flags.load(std::memory_order_relaxed) & CLIENT_CLOSE_ASAP) return false;
    if (FCorrectThread(c)) {
        std::lock_guard<fastlock> lock(c->lock);
        // Messages another thread published to this subscriber may still wait in its
        // cross-thread block: they go first, so that it receives messages in publish order.
        takeOverAsyncReplies(c);
        addMessage(c);
    } else {
        // The subscriber's lock is deliberately not taken here: holding it would change which
        // reply buffer the bytes go to.
        addMessage(c);
    }
    return true;
}

// A linear search by pointer, so leaving a channel costs time in proportion to its subscribers. A
// missing client means the two sides of the subscription disagree, and the assert ends the
// process.
void removeClientFromList(list *clients, client *c) {
    listNode *ln = listSearchKey(clients, c);
    serverAssert(ln != NULL);
    listDelNode(clients, ln);
}

// Called after the removals of a whole command, so a client that still holds one pattern or
// channel stays in subscribed mode.
void leavePubsubModeIfUnsubscribed(client *c) {
    if (clientSubscriptionsCount(c) == 0) c->flags.fetch_and(~CLIENT_PUBSUB_MODE);
}

}  // namespace

// Keys compare by their text whatever their encoding: a channel named by a number may come
// integer-encoded from one caller and as text from another.
dictType pubsubChannelsDictType = {dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare,
                                   dictObjectDestructor, dictClientListDestructor, nullptr, nullptr};
dictType pubsubPatternsDictType = {dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare,
                                   dictObjectDestructor, dictPatternSubscribersDestructor, nullptr, nullptr};

PatternSubscribers::PatternSubscribers(qobj *pattern)
    : glob([pattern] {
          // The pattern may be integer-encoded, so its text form is taken first. The glob is
          // compiled from that text and the temporary reference is dropped right after.
          qobj *decoded = getDecodedObject(pattern);
          auto compiled = std::make_unique<GlobPattern>(szFromObj(decoded), sdslen(szFromObj(decoded)), false);
          decrRefCount(decoded);
          return compiled;
      }()),
      clients(listCreate()) {}

PatternSubscribers::~PatternSubscribers() { listRelease(clients); }

// ---- Subscriptions ----

int clientSubscriptionsCount(client *c) {
    // Channels are kept in a dict and patterns in a list, hence the two ways of counting.
    return static_cast<int>(dictSize(c->pubsub_channels) + listLength(c->pubsub_patterns));
}

// Updates both sides, the client's table and the server's, under the global lock. The server's
// list is created with the first subscriber, and each table that stores channel as a key holds its
// own reference.
int pubsubSubscribeChannel(client *c, qobj *channel) {
    serverAssert(GlobalLocksAcquired());
    // Clients without a connection are exempt from the lock check; for connected ones the
    // confirmation below is written to the reply buffer under this lock.
    if (c->conn != nullptr) serverAssert(c->lock.fOwnLock());
    int retval = 0;
    // dictAdd fails on a key that is already there, which makes a repeated SUBSCRIBE change
    // nothing and return 0 while the confirmation still goes out.
    if (dictAdd(c->pubsub_channels, channel, nullptr) == DICT_OK) {
        retval = 1;
        incrRefCount(channel);
        dictEntry *de = dictFind(g_pserver->pubsub_channels, channel);
        list *clients;
        if (de == nullptr) {
            clients = listCreate();
            dictAdd(g_pserver->pubsub_channels, channel, clients);
            incrRefCount(channel);
        } else {
            clients = static_cast<list *>(dictGetVal(de));
        }
        listAddNodeTail(clients, c);
    }
    addReplyPubsubConfirmation(c, shared.subscribebulk, channel);
    return retval;
}

int pubsubUnsubscribeChannel(client *c, qobj *channel, int notify) {
    serverAssert(GlobalLocksAcquired());
    int retval = 0;
    // The client's table may hold the last reference to channel: keep it for the reply.
    incrRefCount(channel);
    // Deleting from the client's own table first tells whether there was a subscription at all.
    // Without one the server's table is left alone.
    if (dictDelete(c->pubsub_channels, channel) == DICT_OK) {
        retval = 1;
        dictEntry *de = dictFind(g_pserver->pubsub_channels, channel);
        serverAssert(de != NULL);
        list *clients = static_cast<list *>(dictGetVal(de));
        removeClientFromList(clients, c);
        // The last subscriber takes the entry with it, so pubsub_channels lists active channels
        // and PUBSUB CHANNELS needs no filter for empty ones.
        if (listLength(clients) == 0) dictDelete(g_pserver->pubsub_channels, channel);
    }
    if (notify) addReplyPubsubConfirmation(c, shared.unsubscribebulk, channel);
    decrRefCount(channel);
    return retval;
}

int pubsubSubscribePattern(client *c, qobj *pattern) {
    serverAssert(GlobalLocksAcquired());
    int retval = 0;
    // The client's patterns are a list, so the duplicate check walks them. It keeps the client
    // from being added twice to the same PatternSubscribers.
    if (listSearchKey(c->pubsub_patterns, pattern) == nullptr) {
        retval = 1;
        listAddNodeTail(c->pubsub_patterns, pattern);
        incrRefCount(pattern);
        dictEntry *de = dictFind(g_pserver->pubsub_patterns, pattern);
        PatternSubscribers *subs;
        if (de == nullptr) {
            // The glob is compiled here, with the first subscriber; later subscribers to the same
            // pattern join the existing object.
            subs = new PatternSubscribers(pattern);
            dictAdd(g_pserver->pubsub_patterns, pattern, subs);
            incrRefCount(pattern);
        } else {
            subs = static_cast<PatternSubscribers *>(dictGetVal(de));
        }
        listAddNodeTail(subs->clients, c);
    }
    addReplyPubsubConfirmation(c, shared.psubscribebulk, pattern);
    return retval;
}

int pubsubUnsubscribePattern(client *c, qobj *pattern, int notify) {
    serverAssert(GlobalLocksAcquired());
    int retval = 0;
    incrRefCount(pattern);  // as for a channel: the list may hold the last reference
    listNode *ln = listSearchKey(c->pubsub_patterns, pattern);
    if (ln != nullptr) {
        retval = 1;
        listDelNode(c->pubsub_patterns, ln);
        dictEntry *de = dictFind(g_pserver->pubsub_patterns, pattern);
        serverAssert(de != NULL);
        auto *subs = static_cast<PatternSubscribers *>(dictGetVal(de));
        removeClientFromList(subs->clients, c);
        // Deleting the entry runs dictPatternSubscribersDestructor, which frees the compiled glob
        // and the list together.
        if (listLength(subs->clients) == 0) dictDelete(g_pserver->pubsub_patterns, pattern);
    }
    if (notify) addReplyPubsubConfirmation(c, shared.punsubscribebulk, pattern);
    decrRefCount(pattern);
    return retval;
}

int pubsubUnsubscribeAllChannels(client *c, int notify) {
    int count = 0;
    if (dictSize(c->pubsub_channels) > 0) {
        // The loop deletes the entry it stands on, which needs a safe iterator: it holds off
        // rehashing while it runs.
        dictIterator *di = dictGetSafeIterator(c->pubsub_channels);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            count += pubsubUnsubscribeChannel(c, static_cast<qobj *>(dictGetKey(de)), notify);
        }
        dictReleaseIterator(di);
    }
    if (notify && count == 0) addReplyPubsubConfirmation(c, shared.unsubscribebulk, nullptr);
    return count;
}

int pubsubUnsubscribeAllPatterns(client *c, int notify) {
    int count = 0;
    // Takes the head again on each pass, since the call unlinks that node. The loop ends because a
    // pattern read from the list is found and removed.
    while (listLength(c->pubsub_patterns) > 0) {
        count += pubsubUnsubscribePattern(c, static_cast<qobj *>(listNodeValue(listFirst(c->pubsub_patterns))), notify);
    }
    if (notify && count == 0) addReplyPubsubConfirmation(c, shared.punsubscribebulk, nullptr);
    return count;
}

// ---- Delivery ----

void addReplyPubsubMessage(client *c, qobj *channel, qobj *msg) {
    addReplyPubsubHeader(c, 3, shared.messagebulk);
    addReplyBulk(c, channel);
    if (msg != nullptr) addReplyBulk(c, msg);
}

// One client can be counted more than once. Subscribed to the channel "news" and to the pattern
// "n*", it receives two messages for one PUBLISH on "news", and the function returns 2.
int pubsubPublishMessage(qobj *channel, qobj *message) {
    serverAssert(GlobalLocksAcquired());
    int receivers = 0;

    dictEntry *de = dictFind(g_pserver->pubsub_channels, channel);
    if (de != nullptr) {
        listIter li;
        listRewind(static_cast<list *>(dictGetVal(de)), &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            auto *c = static_cast<client *>(listNodeValue(ln));
            receivers += deliverTo(c, [&](client *cl) { addReplyPubsubMessage(cl, channel, message); });
        }
    }

    if (dictSize(g_pserver->pubsub_patterns) > 0) {
        // The channel is decoded once for all patterns: matching needs its text, and the same
        // object is then sent as the channel of the pattern messages.
        qobj *decoded = getDecodedObject(channel);
        const sds name = szFromObj(decoded);
        dictIterator *di = dictGetIterator(g_pserver->pubsub_patterns);
        while ((de = dictNext(di)) != nullptr) {
            auto *subs = static_cast<PatternSubscribers *>(dictGetVal(de));
            if (!subs->glob->matches(name, sdslen(name))) continue;
            auto *pattern = static_cast<qobj *>(dictGetKey(de));
            listIter li;
            listRewind(subs->clients, &li);
            listNode *ln;
            while ((ln = listNext(&li)) != nullptr) {
                auto *c = static_cast<client *>(listNodeValue(ln));
                receivers += deliverTo(c, [&](client *cl) { addReplyPubsubPatMessage(cl, pattern, decoded, message); });
            }
        }
        dictReleaseIterator(di);
        decrRefCount(decoded);
    }
    return receivers;
}

// ---- Commands ----

namespace {

bool refuseDenyBlocking(client *c, const char *command) {
    // A client that must never block (a script's, a module's) cannot enter the subscribed
    // state; inside MULTI the subscription ends with the transaction, so it is allowed.
    if ((c->flags & CLIENT_NO_BLOCKING) && !(c->flags & CLIENT_IN_MULTI)) {
        addReplyErrorFormat(c, "%s isn't allowed for a DENY BLOCKING client", command);
        return true;
    }
    return false;
}

}  // namespace

// Each channel gets its own confirmation, and the mode flag is set once after the loop, even if
// the client already had all of them.
void subscribeCommand(client *c) {
    if (refuseDenyBlocking(c, "SUBSCRIBE")) return;
    for (int j = 1; j < c->argc; j++) pubsubSubscribeChannel(c, c->argv[j]);
    c->flags.fetch_or(CLIENT_PUBSUB_MODE);
}

void unsubscribeCommand(client *c) {
    if (c->argc == 1) {
        pubsubUnsubscribeAllChannels(c, 1);
    } else {
        for (int j = 1; j < c->argc; j++) pubsubUnsubscribeChannel(c, c->argv[j], 1);
    }
    leavePubsubModeIfUnsubscribed(c);
}

void psubscribeCommand(client *c) {
    if (refuseDenyBlocking(c, "PSUBSCRIBE")) return;
    for (int j = 1; j < c->argc; j++) pubsubSubscribePattern(c, c->argv[j]);
    c->flags.fetch_or(CLIENT_PUBSUB_MODE);
}

void punsubscribeCommand(client *c) {
    if (c->argc == 1) {
        pubsubUnsubscribeAllPatterns(c, 1);
    } else {
        for (int j = 1; j < c->argc; j++) pubsubUnsubscribePattern(c, c->argv[j], 1);
    }
    leavePubsubModeIfUnsubscribed(c);
}

// The two ways on are exclusive: with the cluster enabled the message goes over the bus, otherwise
// the command itself is propagated to the replicas. The reply counts local deliveries.
void publishCommand(client *c) {
    const int receivers = pubsubPublishMessage(c->argv[1], c->argv[2]);
    if (g_pserver->cluster_enabled)
        getClusterHooks().sendPublish(nullptr, c->argv[1], c->argv[2]);
    else
        forceCommandPropagation(c, PROPAGATE_TO_REPLICAS);
    addReplyLongLong(c, receivers);
}

void pubsubCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        static const char *const help[] = {
            "CHANNELS [<pattern>]",
            "    Return the currently active channels matching a <pattern> (default: '*').",
            "NUMPAT",
            "    Return number of subscriptions to patterns.",
            "NUMSUB [<channel> ...]",
            "    Return the number of subscribers for the specified channels, excluding",
            "    pattern subscriptions(default: no channels).",
            nullptr};
        addReplyHelp(c, help);
    } else if (!strcasecmp(sub, "channels") && (c->argc == 2 || c->argc == 3)) {
        std::unique_ptr<GlobPattern> glob;
        if (c->argc == 3) {
            const sds pat = szFromObj(c->argv[2]);
            glob = std::make_unique<GlobPattern>(pat, sdslen(pat), false);
        }
        dictIterator *di = dictGetIterator(g_pserver->pubsub_channels);
        // The number of matches is unknown until the table has been walked, so the array length is
        // reserved here and filled in by setDeferredArrayLen.
        replyDeferred replylen = addReplyDeferredLen(c);
        long mblen = 0;
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            qobj *channel = getDecodedObject(static_cast<qobj *>(dictGetKey(de)));
            const sds name = szFromObj(channel);
            if (glob == nullptr || glob->matches(name, sdslen(name))) {
                addReplyBulk(c, channel);
                mblen++;
            }
            decrRefCount(channel);
        }
        dictReleaseIterator(di);
        setDeferredArrayLen(c, replylen, mblen);
    } else if (!strcasecmp(sub, "numsub") && c->argc >= 2) {
        // Two elements per channel, its name and its count. NUMSUB with channels a and b has argc
        // 4, so the header says 4; with no channels it says 0.
        addReplyArrayLen(c, (c->argc - 2) * 2L);
        for (int j = 2; j < c->argc; j++) {
            dictEntry *de = dictFind(g_pserver->pubsub_channels, c->argv[j]);
            addReplyBulk(c, c->argv[j]);
            addReplyLongLong(c, de != nullptr ? listLength(static_cast<list *>(dictGetVal(de))) : 0);
        }
    } else if (!strcasecmp(sub, "numpat") && c->argc == 2) {
        addReplyLongLong(c, dictSize(g_pserver->pubsub_patterns));
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
