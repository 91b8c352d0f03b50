// Client-side caching paths that no client can reach over the wire yet (a flush of the
// keyspace) or only by chance (which key eviction picks), and the prefix table's upkeep.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "networking.h"
#include "server.h"
#include "server_test_support.h"
#include "tracking.h"

namespace {

// A RESP3 push of two elements: the 10-byte word "invalidate", then a null where the list of keys
// would stand.
const std::string kNullInvalidation = ">2\r\n$10\r\ninvalidate\r\n_\r\n";

// The same push for a single key: "x1" gives an array of one string, "*1", "$2", "x1".
std::string keyInvalidation(const std::string &key) {
    return ">2\r\n$10\r\ninvalidate\r\n*1\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
}

// The tracking tables and counters belong to the global server, so the fixture notes their state
// before a test and checks afterwards that its clients left nothing behind.
class TrackingTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        m_savedMaxKeys = g_pserver->tracking_table_max_keys;
        m_trackingBefore = g_pserver->tracking_clients;
    }
    void TearDown() override {
        // The clients go first, because the checks below are about what freeing them undoes.
        for (client *c : m_clients) freeClient(c);
        for (int fd : m_peers) close(fd);
        // Freeing a client switches its tracking off.
        EXPECT_EQ(g_pserver->tracking_clients, m_trackingBefore);
        EXPECT_EQ(trackingGetTotalPrefixes(), 0u);
        // Empties the key table for the next test; with the clients gone, nobody is left to be
        // told.
        trackingInvalidateKeysOnFlush(0);
        g_pserver->tracking_table_max_keys = m_savedMaxKeys;
        KeyspaceTest::TearDown();
    }

    // A linked client of thread 0 (tracking finds its clients by id), speaking qsp.
    client *connected(int qsp) {
        int peer;
        client *c = createConnectedClient(0, &peer);
        c->qsp = qsp;
        m_clients.push_back(c);
        m_peers.push_back(peer);
        return c;
    }

    // Runs a command of c through the dispatcher, as its own thread does: under its lock.
    std::string exec(client *c, const std::vector<std::string> &args) {
        std::lock_guard<fastlock> lock(c->lock);
        return run(c, args);
    }

    // Subscribes c to one prefix, with 0 for no redirection. The other tests pass a null array and
    // a count of 0 for tracking by key.
    void bcast(client *c, const std::string &prefix) {
        qobj *p = str(prefix);
        enableTracking(c, 0, CLIENT_TRACKING_BROADCAST, &p, 1);
    }

private:
    std::vector<client *> m_clients;
    std::vector<int> m_peers;
    size_t m_savedMaxKeys = 0;
    unsigned int m_trackingBefore = 0;
};

TEST_F(TrackingTest, FlushSendsEveryTrackingClientANullAndEmptiesTheKeyTable) {
    client *reader = connected(3);
    client *broadcast = connected(3);
    client *bystander = connected(3);
    client *target = connected(3);
    // Speaks the older protocol, so its invalidations are redirected to target, which can take a
    // push.
    client *redirected = connected(2);
    enableTracking(reader, 0, 0, nullptr, 0);
    bcast(broadcast, "p");
    enableTracking(redirected, target->id, 0, nullptr, 0);
    exec(reader, {"MGET", "a", "b"});
    exec(redirected, {"GET", "a"});
    EXPECT_EQ(trackingGetTotalKeys(), 2u);
    // Two keys but three items, one for each pair of key and reader: reader has a and b,
    // redirected has a.
    EXPECT_EQ(trackingGetTotalItems(), 3u);
    // The reply to MGET is already in the output, so only what follows this offset is the flush's
    // doing.
    const size_t readerBefore = clientOutput(reader).size();

    trackingInvalidateKeysOnFlush(0);

    EXPECT_EQ(clientOutput(reader).substr(readerBefore), kNullInvalidation);
    EXPECT_EQ(clientOutput(broadcast), kNullInvalidation);
    EXPECT_EQ(clientOutput(target), kNullInvalidation) << "the redirection receives it";
    EXPECT_EQ(clientOutput(bystander), "");
    EXPECT_EQ(trackingGetTotalKeys(), 0u);
    EXPECT_EQ(trackingGetTotalItems(), 0u);
    EXPECT_EQ(trackingGetTotalPrefixes(), 1u) << "broadcast subscriptions outlive a flush";

    // The readers were forgotten: a later write tells them nothing.
    const size_t after = clientOutput(reader).size();
    trackingInvalidateKey(nullptr, str("a"));
    EXPECT_EQ(clientOutput(reader).size(), after);
}

// Which keys are evicted is left to chance, so the test counts them: five keys and a limit of 2
// leave three evictions, whichever they are.
TEST_F(TrackingTest, KeyLimitEvictsUntilWithinAndInvalidatesTheEvictedKeys) {
    client *reader = connected(3);
    enableTracking(reader, 0, 0, nullptr, 0);
    exec(reader, {"MGET", "k1", "k2", "k3", "k4", "k5"});
    const size_t before = clientOutput(reader).size();

    g_pserver->tracking_table_max_keys = 0;  // no limit
    trackingLimitUsedSlots();
    EXPECT_EQ(trackingGetTotalKeys(), 5u);

    g_pserver->tracking_table_max_keys = 2;
    trackingLimitUsedSlots();
    EXPECT_EQ(trackingGetTotalKeys(), 2u);
    EXPECT_EQ(trackingGetTotalItems(), 2u);
    const std::string pushed = clientOutput(reader).substr(before);
    int evicted = 0;
    for (const char *k : {"k1", "k2", "k3", "k4", "k5"})
        if (pushed.find(keyInvalidation(k)) != std::string::npos) evicted++;
    EXPECT_EQ(evicted, 3);
    // All five names have the same length, so three times one message's size shows that nothing
    // else was pushed.
    EXPECT_EQ(pushed.size(), 3 * keyInvalidation("k1").size());
}

TEST_F(TrackingTest, PrefixStaysUntilItsLastClientLeaves) {
    client *a = connected(3);
    client *b = connected(3);
    client *writer = connected(3);
    bcast(a, "x");
    bcast(b, "x");
    EXPECT_EQ(trackingGetTotalPrefixes(), 1u);

    disableTracking(a);
    EXPECT_FALSE(a->flags & CLIENT_TRACKING_ON);
    EXPECT_EQ(a->client_tracking_prefixes, nullptr);
    EXPECT_EQ(trackingGetTotalPrefixes(), 1u);

    // The writer does not track, and x1 falls under the prefix. The message goes out with the
    // broadcast pass below, and only to b, the subscriber that is left.
    exec(writer, {"SET", "x1", "v"});
    trackingBroadcastInvalidationMessages();
    EXPECT_EQ(clientOutput(b), keyInvalidation("x1"));
    EXPECT_EQ(clientOutput(a), "");
    // Each change is sent once: the pass forgot it.
    trackingBroadcastInvalidationMessages();
    // The output accumulates, so the same text as before means that the second pass added nothing.
    EXPECT_EQ(clientOutput(b), keyInvalidation("x1"));

    disableTracking(b);
    EXPECT_EQ(trackingGetTotalPrefixes(), 0u);
}

}  // namespace
