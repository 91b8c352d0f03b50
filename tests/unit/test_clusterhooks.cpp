// Where the rooms below cluster mode reach it: a command with keys asks where it must run, a
// client blocked on keys asks whether they moved away, PUBLISH goes over the bus and the
// accept handler counts the cluster's connections against maxclients.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blocked.h"
#include "cluster.h"
#include "clusterhooks.h"
#include "commands.h"
#include "rax.h"
#include "replies.h"
#include "server.h"
#include "server_test_support.h"
#include "slotindex.h"

namespace {

// The log of hook calls, in order. It is a static and so outlives a test, which is why SetUp
// clears it. Tests compare the whole log, so an extra or missing hook call fails them as well.
std::vector<std::string> &heard() {
    static std::vector<std::string> log;
    return log;
}

// The answer both redirect hooks give. SetUp puts it back to false, but no fixture resets g_nodes,
// so a test that changes the node count restores it itself.
bool g_fRedirect = false;
unsigned long g_nodes = 1;

// The hook writes the error reply itself before returning true, so its caller only has to refuse
// the command and must not reply a second time.
bool recordRedirect(client *c) {
    heard().push_back("redirect " + objectText(c->argv[0]));
    if (g_fRedirect) addReplyError(c, "-MOVED 1 elsewhere");
    return g_fRedirect;
}

int recordBlockedRedirect(client *) {
    heard().push_back("blocked redirect");
    return g_fRedirect ? 1 : 0;
}

unsigned long nodeCount() { return g_nodes; }

// A null link stands for a broadcast and is logged as "all"; a given link is logged as "one".
void recordPublish(clusterLink *link, qobj *channel, qobj *message) {
    heard().push_back(std::string("publish ") + (link == nullptr ? "all " : "one ") + objectText(channel) + " " +
                      objectText(message));
}

const clusterHooks recordingHooks = {
    .redirectIfNeeded = recordRedirect,
    .redirectBlockedClientIfNeeded = recordBlockedRedirect,
    .nodeCount = nodeCount,
    .sendPublish = recordPublish,
    .prefetchSlot = [](int) {},
};

// Cluster mode cannot be turned on in a server yet: the fixture turns it on in-process, with
// the empty key index it needs.
class ClusterHooksTest : public KeyspaceTest {
protected:
    // The index is in place and flushed before cluster_enabled is set, so no key is written in
    // cluster mode without it. The log is cleared last, which drops whatever the setup itself may
    // have recorded.
    void SetUp() override {
        KeyspaceTest::SetUp();
        g_pserver->slot_keys = new slotKeyIndex();
        slotToKeyFlush(false);
        g_pserver->cluster_enabled = 1;
        setClusterHooks(recordingHooks);
        heard().clear();
        g_fRedirect = false;
    }
    // The order matters: the base teardown still removes keys through the index, so the index is
    // freed after it. The rax is released by hand before the struct that points to it is deleted.
    void TearDown() override {
        setClusterHooks(clusterServiceHooks);
        KeyspaceTest::TearDown();  // empties database 0, and with it the index
        g_pserver->cluster_enabled = 0;
        raxFree(g_pserver->slot_keys->slots_to_keys);
        delete g_pserver->slot_keys;
        g_pserver->slot_keys = nullptr;
    }
};

TEST_F(ClusterHooksTest, ACommandWithKeysRunsOnlyWhereTheClusterSays) {
    quarvCommand *set = lookupCommandByCStringIn(g_pserver->commands, "set");
    // Compared as a difference, so calls rejected before this test do not matter.
    const long long rejectedBefore = set->rejected_calls.load();
    client *c = fake();
    g_fRedirect = true;
    EXPECT_EQ(run(c, {"SET", "k", "v"}), "-MOVED 1 elsewhere\r\n");
    EXPECT_EQ(dbKeyCount(0), 0);
    EXPECT_EQ(set->rejected_calls.load(), rejectedBefore + 1);
    g_fRedirect = false;
    EXPECT_EQ(run(c, {"SET", "k", "v"}), "+OK\r\n");
    EXPECT_EQ(dbKeyCount(0), 1);
    // A command without keys is served wherever it arrives.
    g_fRedirect = true;
    EXPECT_EQ(run(c, {"PING"}), "+PONG\r\n");
    // Three commands were run but two hook calls are logged: PING never asked, although
    // g_fRedirect was true at the time.
    EXPECT_EQ(heard(), (std::vector<std::string>{"redirect SET", "redirect SET"}));
}

TEST_F(ClusterHooksTest, AClientBlockedOnKeysThatMovedAwayIsUnblocked) {
    const long long now_ms = static_cast<long long>(g_pserver->unixtime) * 1000;
    // False has to come first: BLPOP has keys and asks the redirect hook too, so with g_fRedirect
    // left true from an earlier round it would be refused instead of blocking.
    for (bool fMoved : {false, true}) {
        SCOPED_TRACE(fMoved);
        client *c = fake();
        // A timeout of 0 blocks without limit, so an unblocking below can only come from the
        // redirect hook.
        run(c, {"BLPOP", "l", "0"});
        ASSERT_TRUE(c->flags & CLIENT_BLOCKED);
        // Drops the "redirect BLPOP" entry that the command itself has just logged.
        heard().clear();
        g_fRedirect = fMoved;
        c->lock.lock();
        EXPECT_EQ(clientsCronHandleTimeout(c, now_ms), 0);
        c->lock.unlock();
        EXPECT_EQ(heard(), std::vector<std::string>{"blocked redirect"});
        EXPECT_EQ((c->flags & CLIENT_BLOCKED) == 0, fMoved);
        // The client that stayed blocked is released by hand; otherwise it would still be waiting
        // on "l" in the next round.
        if (!fMoved) {
            c->lock.lock();
            unblockClient(c);
            c->lock.unlock();
        }
    }
}

TEST_F(ClusterHooksTest, PublishGoesToEveryNodeOverTheBus) {
    EXPECT_EQ(run(fake(), {"PUBLISH", "ch", "msg"}), ":0\r\n");
    EXPECT_EQ(heard(), std::vector<std::string>{"publish all ch msg"});
}

class ClusterHooksAcceptTest : public ServerTest {
protected:
    ClusterHooksAcceptTest() : ServerTest(false) {}
    void SetUp() override {
        ServerTest::SetUp();
        g_pserver->cluster_enabled = 1;
        setClusterHooks(recordingHooks);
        m_savedMaxclients = g_pserver->maxclients;
    }
    void TearDown() override {
        g_pserver->maxclients = m_savedMaxclients;
        setClusterHooks(clusterServiceHooks);
        g_pserver->cluster_enabled = 0;
        ServerTest::TearDown();
    }
    unsigned int m_savedMaxclients = 0;
};

// Each other node takes two connections (one each way) out of maxclients.
TEST_F(ClusterHooksAcceptTest, TheOtherNodesConnectionsCountAgainstMaxclients) {
    // Room for two more connections. With one node the cluster takes (1 - 1) * 2 = 0 of them and
    // the client fits; with two nodes it takes (2 - 1) * 2 = 2, which uses up the room before the
    // client arrives.
    g_pserver->maxclients = listLength(g_pserver->clients) + 2;
    for (unsigned long nodes : {1ul, 2ul}) {
        SCOPED_TRACE(nodes);
        g_nodes = nodes;
        const unsigned long before = listLength(g_pserver->clients);
        const int peer = acceptUnixClient();
        ASSERT_NE(peer, -1);
        if (nodes == 1) {
            ASSERT_EQ(listLength(g_pserver->clients), before + 1);
            aeAcquireLock();
            // The new client is the last in the list. Freeing it, under the global lock, brings
            // the count back to its start, so the next round differs only in the number of nodes.
            freeClient(static_cast<client *>(listNodeValue(listLast(g_pserver->clients))));
            aeReleaseLock();
        } else {
            EXPECT_EQ(listLength(g_pserver->clients), before);
            EXPECT_EQ(readAvailable(peer), "-ERR max number of clients + cluster connections reached\r\n");
        }
        close(peer);
    }
    g_nodes = 1;
}

}  // namespace
