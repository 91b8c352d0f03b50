// What an active replica passes on to its own replicas for each key it loads from a master's
// payload: the key as TAMZO.MVCCRESTORE with its MVCC timestamp, expiry and DUMP payload, and
// each member expiry as PEXPIREMEMBERAT, each inside RREPLAY as all of its stream; nothing
// without active replication or replicas.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.h"
#include "dumprestore.h"
#include "object.h"
#include "propagate.h"
#include "replbacklog.h"
#include "activerepl.h"
#include "server.h"
#include "server_test_support.h"

namespace {

// Objects carry an MVCC header only while active replication is on, so every object of a test
// is made and freed with it on; the fake replica, made before, is freed with it off.
class LoadedKeyTest : public KeyspaceTest {
protected:
    static void SetUpTestSuite() {
        KeyspaceTest::SetUpTestSuite();
        crc64InitOnce();  // the DUMP payload's checksum
    }
    void SetUp() override {
        KeyspaceTest::SetUp();
        ASSERT_EQ(g_pserver->repl_backlog, nullptr);
        m_fActiveSaved = g_pserver->fActiveReplica;
        g_pserver->master_repl_offset = 1000;
        g_pserver->repl_lowest_off = -1;
        withReplicationBatch([] { createReplicationBacklog(); });
        m_replica = fake();
        g_pserver->fActiveReplica = 1;
    }
    void TearDown() override {
        g_pserver->fActiveReplica = m_fActiveSaved;
        dropFakeReplicas();
        freeReplicationBacklog();
        g_pserver->slaveseldb = -1;
        KeyspaceTest::TearDown();
    }
    void addReplica() {
        m_replica->flags |= CLIENT_SLAVE;
        m_replica->repl.replstate = REPLICA_STATE_ONLINE;
        m_replica->repl.repl_curr_off = g_pserver->master_repl_offset;
        m_replica->repl.repl_end_off = g_pserver->master_repl_offset;
        listAddNodeTail(g_pserver->slaves, m_replica);
    }
    // The commands fed to the stream since offset `from`, SELECT dropped.
    static std::vector<std::vector<std::string>> fedSince(long long from) {
        std::string out;
        for (long long off = from + 1; off <= g_pserver->master_repl_offset; off++)
            out += g_pserver->repl_backlog[getReplIndexFromOffset(off - 1)];
        std::vector<std::vector<std::string>> cmds;
        // An active replica's stream carries each command inside RREPLAY.
        for (auto &cmd : parseMultibulk(out)) {
            if (cmd[0] == "RREPLAY") {
                auto inner = parseMultibulk(cmd[2]);
                EXPECT_EQ(inner.size(), 1u);
                cmds.push_back(inner[0]);
            } else if (cmd[0] != "SELECT") {
                cmds.push_back(cmd);
            }
        }
        return cmds;
    }

    int m_fActiveSaved = 0;
    client *m_replica = nullptr;
};

TEST_F(LoadedKeyTest, OnlyAnActiveReplicaWithReplicasPassesALoadedKeyAndItsMemberExpiriesOn) {
    qobj *val = createStringObject("value", 5);
    qobj *key = createStringObject("k", 1);
    qobj *member = createStringObject("member", 6);
    auto feedsNothing = [&] {
        const long long from = g_pserver->master_repl_offset;
        replicationNotifyLoadedKey(db, key, val, -1);
        replicateSubkeyExpire(db, key, member, 1);
        return g_pserver->master_repl_offset == from;
    };
    EXPECT_TRUE(feedsNothing()) << "no replica to pass it to";
    addReplica();
    g_pserver->fActiveReplica = 0;  // nothing is made or freed meanwhile
    EXPECT_TRUE(feedsNothing()) << "not an active replica";
    g_pserver->fActiveReplica = 1;

    struct Case {
        long long expire;
        const char *sent;
    };
    for (const Case &cs : {Case{-1, "9223372036854775807"}, Case{1893456000000, "1893456000000"}}) {
        SCOPED_TRACE(cs.sent);
        const long long from = g_pserver->master_repl_offset;
        replicationNotifyLoadedKey(db, key, val, cs.expire);
        const auto cmds = fedSince(from);
        ASSERT_EQ(cmds.size(), 1u);
        ASSERT_EQ(cmds[0].size(), 5u);
        EXPECT_EQ(cmds[0][0], "TAMZO.MVCCRESTORE");
        EXPECT_EQ(cmds[0][1], "k");
        EXPECT_EQ(cmds[0][2], std::to_string(mvccFromObj(val)));
        EXPECT_EQ(cmds[0][3], cs.sent);
        qobj *back =
            readDumpPayload(reinterpret_cast<const unsigned char *>(cmds[0][4].data()), cmds[0][4].size(), true);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(objectText(back), "value");
        decrRefCount(back);
    }

    const long long from = g_pserver->master_repl_offset;
    replicateSubkeyExpire(db, key, member, 1893456000123);
    EXPECT_EQ(fedSince(from),
              (std::vector<std::vector<std::string>>{{"PEXPIREMEMBERAT", "k", "member", "1893456000123"}}));
    decrRefCount(val);
    decrRefCount(key);
    decrRefCount(member);
}

}  // namespace
