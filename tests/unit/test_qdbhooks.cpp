// Where the rooms below the snapshot files reach them, and what the snapshot room does there:
// FLUSHALL restarts the snapshot from the empty data set, and the last replica waiting for a
// disk snapshot that nothing else wants stops it when it leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qdb.h"
#include "qdbhooks.h"
#include "replication.h"
#include "server.h"
#include "server_test_support.h"

namespace {

std::vector<std::string> &heard() {
    static std::vector<std::string> log;
    return log;
}

client *g_leaving = nullptr;

void recordFlushedAll() { heard().push_back("flushed all, keys left " + std::to_string(dbTotalServerKeyCount())); }

void recordReplicaLeft(client *c) {
    g_leaving = c;
    heard().push_back("replica left");
}

const qdbHooks recordingHooks = {
    .flushedAll = recordFlushedAll,
    .replicaLeftSnapshotWait = recordReplicaLeft,
};

class QdbHooksTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        setQdbHooks(recordingHooks);
        heard().clear();
    }
    void TearDown() override {
        setQdbHooks(qdbServiceHooks);
        KeyspaceTest::TearDown();
    }
    // A replica client in the given state, on the replica list as a SYNC leaves it.
    client *replica(int replstate) {
        client *c = createClient(nullptr, 0);
        c->flags |= CLIENT_SLAVE;
        c->repl.replstate = replstate;
        listAddNodeTail(g_pserver->slaves, c);
        __atomic_add_fetch(&g_pserver->rgthreadvar[c->iel].cclientsReplica, 1, __ATOMIC_RELAXED);
        return c;
    }
};

TEST_F(QdbHooksTest, FlushAllTellsTheSnapshotRoomOnceEveryDatabaseIsEmpty) {
    client *c = fake();
    for (int idb : {0, 5}) setKey(c, g_pserver->db[idb], str("k"), str("v"));
    EXPECT_EQ(run(c, {"FLUSHDB"}), "+OK\r\n");
    EXPECT_EQ(heard(), std::vector<std::string>{});
    EXPECT_EQ(run(c, {"FLUSHALL"}), "+OK\r\n");
    EXPECT_EQ(heard(), std::vector<std::string>{"flushed all, keys left 0"});
}

TEST_F(QdbHooksTest, FreeingAReplicaThatWaitedForTheSnapshotEndTellsTheSnapshotRoom) {
    for (int replstate : {REPLICA_STATE_WAIT_SNAPSHOT_START, REPLICA_STATE_WAIT_SNAPSHOT_END, REPLICA_STATE_ONLINE}) {
        SCOPED_TRACE(replstate);
        heard().clear();
        g_leaving = nullptr;
        client *c = replica(replstate);
        freeClient(c);
        if (replstate == REPLICA_STATE_WAIT_SNAPSHOT_END) {
            EXPECT_EQ(heard(), std::vector<std::string>{"replica left"});
            EXPECT_EQ(g_leaving, c);
        } else {
            EXPECT_EQ(heard(), std::vector<std::string>{});
        }
    }
}

// The snapshot room's own hook, with a save thread standing as the background save: only a
// disk snapshot that no save point and no other replica wants is cancelled.
TEST_F(QdbHooksTest, TheLastReplicaWaitingForAnUnwantedDiskSnapshotStopsIt) {
    struct Case {
        const char *name;
        bool fSavePoints;
        int childType;
        int qdbChildType;
        bool fOtherWaits;
        bool fCancelled;
    };
    const Case cases[] = {
        {"unwanted", false, CHILD_TYPE_QDB, QDB_CHILD_TYPE_DISK, false, true},
        {"save points want it", true, CHILD_TYPE_QDB, QDB_CHILD_TYPE_DISK, false, false},
        {"another replica waits", false, CHILD_TYPE_QDB, QDB_CHILD_TYPE_DISK, true, false},
        {"a rewrite, not a snapshot", false, CHILD_TYPE_AOF, QDB_CHILD_TYPE_DISK, false, false},
        {"sent to a socket", false, CHILD_TYPE_QDB, QDB_CHILD_TYPE_SOCKET, false, false},
    };
    const int savedLen = g_pserver->saveparamslen;
    const int savedFork = cserver.fForkBgSave;
    cserver.fForkBgSave = 0;
    auto &save = g_pserver->qdbThreadVars;
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        g_pserver->saveparamslen = t.fSavePoints ? savedLen : 0;
        g_pserver->child_type = t.childType;
        g_pserver->qdb_child_type = t.qdbChildType;
        save.fQdbThreadActive = 1;
        save.fQdbThreadCancel = false;
        client *leaving = replica(REPLICA_STATE_WAIT_SNAPSHOT_END);
        client *other = replica(t.fOtherWaits ? REPLICA_STATE_WAIT_SNAPSHOT_END : REPLICA_STATE_ONLINE);
        qdbServiceHooks.replicaLeftSnapshotWait(leaving);
        EXPECT_EQ(save.fQdbThreadCancel.load(), t.fCancelled);
        save.fQdbThreadActive = 0;
        save.fQdbThreadCancel = false;
        g_pserver->child_type = CHILD_TYPE_NONE;
        g_pserver->qdb_child_type = QDB_CHILD_TYPE_NONE;
        for (client *c : {leaving, other}) {
            c->repl.replstate = REPLICA_STATE_ONLINE;
            freeClient(c);
        }
    }
    g_pserver->saveparamslen = savedLen;
    cserver.fForkBgSave = savedFork;
}

// The snapshot room's own hook: with save points the empty data set is saved at once, and
// the flush still counts as changes.
TEST_F(QdbHooksTest, AfterFlushAllTheEmptyDataSetIsSavedAndTheChangesStillCount) {
    crc64InitOnce();
    ASSERT_GT(g_pserver->saveparamslen, 0) << "the default configuration has save points";
    char tmpl[] = "/tmp/tamzo-qdbhooks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    g_pserver->dirty = 7;
    qdbServiceHooks.flushedAll();
    EXPECT_EQ(g_pserver->dirty, 7);
    struct stat st;
    EXPECT_EQ(stat(g_pserver->qdb_filename, &st), 0) << g_pserver->qdb_filename;
    ASSERT_EQ(chdir(cwd), 0);
    const std::string cmd = std::string("rm -rf '") + tmpl + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << tmpl;
}

}  // namespace
