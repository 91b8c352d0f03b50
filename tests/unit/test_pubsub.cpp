/*
 * Runs subscribe, publish and introspection commands through test clients and compares the reply
 * bytes with what the protocol form in use should give. Expected bytes are put together from bulk,
 * integer and frame; publish sends a message and returns the receiver count, and take reads a
 * client's output and empties it. The tests share the server's channel and pattern tables, so the
 * fixture checks after a test that both are empty again. The last fixture switches between two
 * server threads to check that messages keep their order across them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "networking.h"
#include "notify.h"
#include "object.h"
#include "pubsub.h"
#include "replies.h"
#include "server.h"
#include "server_test_support.h"

namespace {

using namespace std::string_literals;

// The prefix counts bytes: bulk("hi") is "$2\r\nhi\r\n", and an empty string gives "$0\r\n\r\n".
std::string bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// A pubsub reply's bytes: an array header in QSP2, a push header in QSP3.
std::string frame(int qsp, const std::vector<std::string> &elements) {
    // The elements must be encoded already, as only their number goes into the header: frame(2,
    // {bulk("a"), integer(1)}) is "*2\r\n$1\r\na\r\n:1\r\n".
    std::string s = (qsp == 2 ? "*" : ">") + std::to_string(elements.size()) + "\r\n";
    for (const std::string &e : elements) s += e;
    return s;
}

std::string integer(long long n) { return ":" + std::to_string(n) + "\r\n"; }

class PubsubTest : public ClientTest {
protected:
    // GoogleTest finds this static through inheritance, so it also runs for the suite of
    // CrossThreadPubsubTest, which needs server thread 1 besides thread 0.
    static void SetUpTestSuite() { initServerForTests(nullptr, 2); }

    void TearDown() override {
        // The base class goes first, because the tables can only be empty once the test's clients
        // are gone.
        ClientTest::TearDown();
        // Freed subscribers leave nothing behind in the server's tables.
        EXPECT_EQ(dictSize(g_pserver->pubsub_channels), 0u);
        EXPECT_EQ(dictSize(g_pserver->pubsub_patterns), 0u);
        // Server state outlives a test, so the event classes switched on by the keyspace test must
        // not reach the next one.
        g_pserver->notify_keyspace_events = 0;
    }

    // Publishes as PUBLISH does and returns the receiver count.
    int publish(const std::string &channel, const std::string &message) {
        // Lengths are passed explicitly, so an empty channel name works too. The references
        // created here are released below, after the count has been taken.
        qobj *ch = createStringObject(channel.data(), channel.size());
        qobj *msg = createStringObject(message.data(), message.size());
        const int n = pubsubPublishMessage(ch, msg);
        decrRefCount(ch);
        decrRefCount(msg);
        return n;
    }

    // Empties the client's output after reading it, so the next call returns only what was added
    // since. The buffer position, the reply list and its byte count describe one output and are
    // reset together.
    static std::string take(client *c) {
        std::string s = clientOutput(c);
        c->bufpos = 0;
        listEmpty(c->reply);
        c->reply_bytes = 0;
        return s;
    }
};

TEST_F(PubsubTest, ConfirmationsAndMessagesTakeTheFormOfTheProtocol) {
    for (int qsp : {2, 3}) {
        const std::string null = qsp == 2 ? "$-1\r\n" : "_\r\n";
        client *c = fake(qsp);
        EXPECT_EQ(run(c, {"SUBSCRIBE", "a", "b"}),
                  frame(qsp, {bulk("subscribe"), bulk("a"), integer(1)}) +
                      frame(qsp, {bulk("subscribe"), bulk("b"), integer(2)}));
        // The count covers channels and patterns together: a, b and x* make 3.
        EXPECT_EQ(run(c, {"PSUBSCRIBE", "x*"}), frame(qsp, {bulk("psubscribe"), bulk("x*"), integer(3)}));
        take(c);
        // Each publish reaches the client by one route only: "a" does not match x*, and "xa" has
        // no channel subscriber.
        EXPECT_EQ(publish("a", "hi"), 1);
        EXPECT_EQ(publish("xa", "yo"), 1);
        EXPECT_EQ(take(c), frame(qsp, {bulk("message"), bulk("a"), bulk("hi")}) +
                               frame(qsp, {bulk("pmessage"), bulk("x*"), bulk("xa"), bulk("yo")}));
        // A channel that was not subscribed is still confirmed, with the count unchanged: a and x*
        // leave 2 both times.
        EXPECT_EQ(run(c, {"UNSUBSCRIBE", "b", "never"}),
                  frame(qsp, {bulk("unsubscribe"), bulk("b"), integer(2)}) +
                      frame(qsp, {bulk("unsubscribe"), bulk("never"), integer(2)}));
        EXPECT_EQ(run(c, {"PUNSUBSCRIBE"}), frame(qsp, {bulk("punsubscribe"), bulk("x*"), integer(1)}));
        EXPECT_TRUE(c->flags & CLIENT_PUBSUB_MODE) << "a channel is left";
        EXPECT_EQ(run(c, {"UNSUBSCRIBE"}), frame(qsp, {bulk("unsubscribe"), bulk("a"), integer(0)}));
        EXPECT_FALSE(c->flags & CLIENT_PUBSUB_MODE);
        // With nothing left, each reports the null subject once.
        EXPECT_EQ(run(c, {"UNSUBSCRIBE"}), frame(qsp, {bulk("unsubscribe"), null, integer(0)}));
        EXPECT_EQ(run(c, {"PUNSUBSCRIBE"}), frame(qsp, {bulk("punsubscribe"), null, integer(0)}));
    }
}

TEST_F(PubsubTest, SubscribingTwiceKeepsOneSubscription) {
    client *c = fake();
    // The repeated name gets its own confirmation, but the count stays at 1.
    EXPECT_EQ(run(c, {"SUBSCRIBE", "ch", "ch"}), frame(2, {bulk("subscribe"), bulk("ch"), integer(1)}) +
                                                   frame(2, {bulk("subscribe"), bulk("ch"), integer(1)}));
    run(c, {"PSUBSCRIBE", "p", "p"});
    EXPECT_EQ(clientSubscriptionsCount(c), 2);
    take(c);
    EXPECT_EQ(publish("ch", "m"), 1);
    EXPECT_EQ(take(c), frame(2, {bulk("message"), bulk("ch"), bulk("m")}));
    qobj *ch = createStringObject("ch", 2);
    // The table maps a channel to its list of clients; a second entry for the same client would
    // deliver the message twice.
    EXPECT_EQ(listLength(static_cast<list *>(dictFetchValue(g_pserver->pubsub_channels, ch))), 1u);
    decrRefCount(ch);
}

TEST_F(PubsubTest, PublishCountsEverySubscriptionAndSkipsClientsBeingClosed) {
    client *direct = fake(), *pattern = fake(), *both = fake(), *closing = fake();
    run(direct, {"SUBSCRIBE", "news.eu"});
    run(pattern, {"PSUBSCRIBE", "news.*"});
    run(both, {"SUBSCRIBE", "news.eu"});
    run(both, {"PSUBSCRIBE", "news.*", "*.eu"});
    run(closing, {"SUBSCRIBE", "news.eu"});
    // Drops the subscribe confirmations, so that the later reads hold published messages alone.
    for (client *c : {direct, pattern, both, closing}) take(c);
    closing->flags |= CLIENT_CLOSE_ASAP;

    // The count is of deliveries, not clients: 1 for direct, 1 for pattern and 3 for both (its
    // channel and two patterns), with nothing for closing.
    EXPECT_EQ(publish("news.eu", "m"), 5);
    EXPECT_EQ(take(closing), "");
    // The channel's message first, then one per matching pattern, in no particular order.
    const std::string message = frame(2, {bulk("message"), bulk("news.eu"), bulk("m")});
    const std::string byNews = frame(2, {bulk("pmessage"), bulk("news.*"), bulk("news.eu"), bulk("m")});
    const std::string byEu = frame(2, {bulk("pmessage"), bulk("*.eu"), bulk("news.eu"), bulk("m")});
    const std::string got = take(both);
    EXPECT_TRUE(got == message + byNews + byEu || got == message + byEu + byNews) << got;
    // Only news.* matches here, held by pattern and both; *.eu does not.
    EXPECT_EQ(publish("news.us", "m"), 2);
    EXPECT_EQ(publish("nobody", "m"), 0);
    closing->flags &= ~CLIENT_CLOSE_ASAP;
}

TEST_F(PubsubTest, PatternsMatchWithGlobSpecialsCaseSensitively) {
    struct Case {
        const char *pattern;
        const char *channel;
        bool matches;
    };
    // In the escaped cases the server sees h\*, where the star stands for itself: it matches "h*"
    // but not "hx".
    const std::vector<Case> cases = {
        {"h?llo", "hello", true},    {"h?llo", "hllo", false},  {"h[ae]llo", "hallo", true},
        {"h[ae]llo", "hillo", false}, {"h[^e]llo", "hello", false}, {"h[a-c]t", "hbt", true},
        {"h\\*", "h*", true},         {"h\\*", "hx", false},       {"Hello", "hello", false},
        {"*", "", true},              {"a*b*c", "axxbyyc", true},  {"a*b*c", "axxbyy", false},
    };
    client *c = fake();
    for (const Case &tc : cases) {
        run(c, {"PSUBSCRIBE", tc.pattern});
        take(c);
        // With c as the only subscriber, the receiver count tells directly whether the pattern
        // matched.
        EXPECT_EQ(publish(tc.channel, "m"), tc.matches ? 1 : 0) << tc.pattern << " on " << tc.channel;
        take(c);
        // A pattern left behind would be counted in later cases: h?llo also matches "hallo",
        // giving 2 where 1 is expected.
        run(c, {"PUNSUBSCRIBE"});
    }
}

TEST_F(PubsubTest, FreeingASubscriberDropsItsSubscriptionsOnly) {
    client *stays = fake();
    // The test frees this client itself midway, so it is created directly instead of through
    // fake().
    client *gone = createClient(nullptr, 0);
    gone->flags |= CLIENT_COLLECT_REPLY;
    run(stays, {"SUBSCRIBE", "shared"});
    run(gone, {"SUBSCRIBE", "shared", "own"});
    run(gone, {"PSUBSCRIBE", "o*"});
    freeClient(gone);
    // "shared" stays for its other subscriber, while "own" lost its last one and its entry went
    // with it.
    EXPECT_EQ(dictSize(g_pserver->pubsub_channels), 1u);
    EXPECT_EQ(dictSize(g_pserver->pubsub_patterns), 0u);
    EXPECT_EQ(publish("shared", "m"), 1);
    EXPECT_EQ(publish("own", "m"), 0);
}

TEST_F(PubsubTest, PubsubIntrospection) {
    client *a = fake(), *b = fake(), *q = fake();
    run(a, {"SUBSCRIBE", "news.eu", "news.us", "sport"});
    run(b, {"SUBSCRIBE", "news.eu"});
    run(b, {"PSUBSCRIBE", "n*", "s*"});
    run(a, {"PSUBSCRIBE", "n*"});
    const std::string channels = run(q, {"PUBSUB", "CHANNELS", "news.*"});
    EXPECT_TRUE(channels == "*2\r\n" + bulk("news.eu") + bulk("news.us") ||
                channels == "*2\r\n" + bulk("news.us") + bulk("news.eu"))
        << channels;
    // The filter is case sensitive, so "Sport" does not find "sport".
    EXPECT_EQ(run(q, {"PUBSUB", "CHANNELS", "Sport"}), "*0\r\n");
    // Four channel subscriptions name three distinct channels. Only the header is compared, which
    // leaves the order open.
    EXPECT_EQ(run(q, {"PUBSUB", "CHANNELS"}).substr(0, 4), "*3\r\n");
    // The reply is a flat list of names and counts, so three names give 6 elements. Pattern
    // subscribers are not counted: n* matches news.eu too, yet its count stays at 2.
    EXPECT_EQ(run(q, {"PUBSUB", "NUMSUB", "news.eu", "sport", "none"}),
              "*6\r\n" + bulk("news.eu") + integer(2) + bulk("sport") + integer(1) + bulk("none") + integer(0));
    EXPECT_EQ(run(q, {"PUBSUB", "NUMSUB"}), "*0\r\n");
    // n* is held by both a and b but counts once; with s* that makes 2.
    EXPECT_EQ(run(q, {"PUBSUB", "NUMPAT"}), integer(2)) << "distinct patterns";
    EXPECT_EQ(run(q, {"PUBSUB", "NUMPAT", "x"}),
              "-ERR Unknown subcommand or wrong number of arguments for 'NUMPAT'. Try PUBSUB HELP.\r\n");
    EXPECT_EQ(run(q, {"PUBSUB", "bogus"}),
              "-ERR Unknown subcommand or wrong number of arguments for 'bogus'. Try PUBSUB HELP.\r\n");
    const std::string help = run(q, {"pubsub", "help"});
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(help.rfind("*10\r\n+PUBSUB <subcommand>", 0), 0u) << help;
    EXPECT_NE(help.find("+    pattern subscriptions(default: no channels).\r\n"), std::string::npos);
}

TEST_F(PubsubTest, DenyBlockingClientCannotSubscribeOutsideMulti) {
    client *c = fake();
    c->flags |= CLIENT_NO_BLOCKING;
    EXPECT_EQ(run(c, {"SUBSCRIBE", "a"}), "-ERR SUBSCRIBE isn't allowed for a DENY BLOCKING client\r\n");
    EXPECT_EQ(run(c, {"PSUBSCRIBE", "a"}), "-ERR PSUBSCRIBE isn't allowed for a DENY BLOCKING client\r\n");
    // The refusal must come before anything is registered: neither a subscription nor the pubsub
    // mode may remain.
    EXPECT_EQ(clientSubscriptionsCount(c), 0);
    EXPECT_FALSE(c->flags & CLIENT_PUBSUB_MODE);
    c->flags &= ~CLIENT_NO_BLOCKING;
}

TEST_F(PubsubTest, KeyspaceEventsPublishOnTheEnabledChannelsOnly) {
    struct Case {
        const char *classes;
        int type;
        bool keyspace, keyevent;
    };
    // K and E choose the channels and the other letters the event classes. Without K or E nothing
    // is published, as "g$" shows, and A does not include key misses, which need m.
    const std::vector<Case> cases = {
        {"KEA", NOTIFY_GENERIC, true, true},   {"Kg", NOTIFY_GENERIC, true, false},
        {"Eg", NOTIFY_GENERIC, false, true},   {"KE$", NOTIFY_GENERIC, false, false},
        {"Ex", NOTIFY_EXPIRED, false, true},   {"g$", NOTIFY_GENERIC, false, false},
        {"KEA", NOTIFY_KEY_MISS, false, false}, {"KEm", NOTIFY_KEY_MISS, true, true},
    };
    client *c = fake(3);
    // One pattern covers both channel prefixes, so a wrongly published event would show up as
    // extra bytes.
    run(c, {"PSUBSCRIBE", "__key*"});
    qobj *key = createStringObject("k:1", 3);
    for (const Case &tc : cases) {
        take(c);
        g_pserver->notify_keyspace_events = keyspaceEventsStringToFlags(tc.classes);
        notifyKeyspaceEvent(tc.type, "evt", key, 5);
        // When both are on, the keyspace message comes first. It has the key in the channel name
        // and the event as its message; the keyevent one has them the other way round.
        std::string expected;
        if (tc.keyspace)
            expected += frame(3, {bulk("pmessage"), bulk("__key*"), bulk("__keyspace@5__:k:1"), bulk("evt")});
        if (tc.keyevent)
            expected += frame(3, {bulk("pmessage"), bulk("__key*"), bulk("__keyevent@5__:evt"), bulk("k:1")});
        EXPECT_EQ(take(c), expected) << tc.classes << " type " << tc.type;
    }
    decrRefCount(key);
}

// A subscriber owned by server thread 1, over a socket pair; thread 0 publishes across.
class CrossThreadPubsubTest : public PubsubTest {
protected:
    void SetUp() override {
        PubsubTest::SetUp();
        // The subscription is made as the client's owner thread and under the client's lock; the
        // test then starts as thread 0.
        becomeThread(1);
        m_c = createConnectedClient(1, &m_peer);
        ASSERT_NE(m_c, nullptr);
        m_c->lock.lock();
        run(m_c, {"SUBSCRIBE", "ch"});
        m_c->lock.unlock();
        becomeThread(0);
    }
    void TearDown() override {
        // The client is freed as its owner, and before the base teardown, which expects the tables
        // to be empty.
        becomeThread(1);
        freeClient(m_c);
        close(m_peer);
        PubsubTest::TearDown();
    }

    // What thread 1 sends its peer once it has run what was handed to it.
    std::string sent() {
        // The lock is released while thread 1's event loop runs. The events come before the
        // pending writes, so output handed over by another thread reaches the socket in the same
        // call, and AE_DONT_WAIT keeps an idle loop from blocking.
        becomeThread(1);
        aeReleaseLock();
        aeProcessEvents(serverTL->el, AE_FILE_EVENTS | AE_DONT_WAIT);
        handleClientsWithPendingWrites(1, g_pserver->aof_state);
        aeAcquireLock();
        becomeThread(0);
        return readAvailable(m_peer);
    }

    client *m_c = nullptr;
    int m_peer = -1;
};

TEST_F(CrossThreadPubsubTest, MessagesKeepPublishOrderWhenTheOwnerPublishesBeforeTheHandOver) {
    sent();  // the subscribe confirmation
    EXPECT_EQ(publish("ch", "1"), 1);  // thread 0: into the cross-thread block
    // Shows that message 1 is still waiting in the cross-thread block and has not joined the
    // owner's output.
    EXPECT_NE(m_c->replyAsync, nullptr);
    becomeThread(1);  // the owner publishes before thread 0 hands its block over
    EXPECT_EQ(publish("ch", "2"), 1);
    becomeThread(0);
    // Hands over thread 0's block only after the owner has published; "1" must still reach the
    // peer ahead of "2".
    ProcessPendingAsyncWrites();
    EXPECT_EQ(sent(), frame(2, {bulk("message"), bulk("ch"), bulk("1")}) +
                          frame(2, {bulk("message"), bulk("ch"), bulk("2")}));
}

}  // namespace
