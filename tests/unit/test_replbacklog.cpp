// The replication backlog: its index arithmetic across the wrap, what a resize keeps, what a
// feed past the capacity keeps, the SELECT a command is preceded by, the bulk writer of a
// number, the MONITOR line of an integer-encoded argument, and the replication script cache.

#include "replbacklog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.h"
#include "monitor.h"
#include "object.h"
#include "propagate.h"
#include "replication.h"
#include "server.h"
#include "server_test_support.h"

namespace {

// Gives each test an empty backlog of the minimum size on a stream that stands at offset 1000, and
// puts the changed server globals back afterwards. Tests feed bytes and compare what history()
// reads back with the bytes they fed.
class BacklogTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        // A backlog left by an earlier test would carry its own offsets and bytes into this one,
        // so setup stops here if there is one.
        ASSERT_EQ(g_pserver->repl_backlog, nullptr);
        m_savedConfig = g_pserver->repl_backlog_config_size;
        g_pserver->repl_backlog_config_size = REPL_BACKLOG_MIN_SIZE;
        g_pserver->repl_backlog_size = REPL_BACKLOG_MIN_SIZE;
        // Starting at 1000 instead of 0 keeps stream offsets and buffer indexes apart, so code
        // that mixes them up fails. The first byte fed gets offset 1001 and lands at index 0.
        g_pserver->master_repl_offset = 1000;
        // With -1 no replica holds history back; a test that wants bytes kept across a resize sets
        // a real offset.
        g_pserver->repl_lowest_off = -1;
        withReplicationBatch([] { createReplicationBacklog(); });
    }
    void TearDown() override {
        // The fakes are plain clients again before the fixture frees them.
        dropFakeReplicas();
        freeReplicationBacklog();
        g_pserver->repl_backlog_config_size = m_savedConfig;
        g_pserver->repl_backlog_size = m_savedConfig;
        // Forgets the database last selected in the stream, so that a later test's first command
        // does not lose its SELECT.
        g_pserver->slaveseldb = -1;
        ClientTest::TearDown();
    }

    // Bytes with a pattern that shows a misplaced piece.
    static std::string pattern(size_t n, size_t seed = 0) {
        // The pattern repeats every 23 letters and 16384 % 23 is 8, so bytes one buffer length
        // apart differ and stale data left behind by a wrap cannot pass for new data.
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (seed + i) % 23);
        return s;
    }
    // Opens and closes a replication batch of its own around the bytes. A test that needs several
    // feeds in one batch calls withReplicationBatch itself.
    static void feed(const std::string &s) {
        withReplicationBatch([&] { feedReplicationBacklog(s.data(), s.size()); });
    }
    // The history held, read through the index mapping the writers use.
    static std::string history() {
        std::string out;
        // Both ends are inclusive, and the byte with offset off sits at the index of off - 1.
        // After "abc" is fed from 1000 the loop runs over 1001 to 1003 and reads indexes 0 to 2.
        for (long long off = g_pserver->repl_backlog_off; off <= g_pserver->master_repl_offset; off++)
            out += g_pserver->repl_backlog[getReplIndexFromOffset(off - 1)];
        return out;
    }
    // Makes a fake client look like an online replica that has been sent everything up to
    // curr_off; with both offsets equal it has nothing pending. The flag and the list entry must
    // be undone before the client is freed, which is why TearDown starts with dropFakeReplicas.
    client *onlineReplicaAt(long long curr_off) {
        client *c = fake();
        c->flags |= CLIENT_SLAVE;
        c->repl.replstate = REPLICA_STATE_ONLINE;
        c->repl.repl_curr_off = curr_off;
        c->repl.repl_end_off = curr_off;
        listAddNodeTail(g_pserver->slaves, c);
        return c;
    }

    long long m_savedConfig = 0;
};

TEST_F(BacklogTest, TheIndexOfAnOffsetWrapsAtTheEndOfTheBuffer) {
    const long long start = g_pserver->master_repl_offset;
    struct Case {
        long long offset;
        long long index;
    };
    // Before anything is written, the index is the distance from start modulo 16384: start + 3 *
    // 16384 + 7 goes round three times and ends at 7.
    const Case cases[] = {{start, 0}, {start + 1, 1}, {start + 16383, 16383}, {start + 16384, 0}, {start + 16385, 1},
                          {start + 3 * 16384 + 7, 7}};
    for (const Case &cs : cases) EXPECT_EQ(getReplIndexFromOffset(cs.offset), cs.index) << cs.offset;

    // Bytes written across the end continue at index 0, and read back whole.
    const std::string first = pattern(16000);
    // An unbroken pattern would go on at 16000 % 23 = 15; starting the second piece at 5 makes the
    // seam visible.
    const std::string second = pattern(1000, 5);
    feed(first);
    feed(second);
    // 17000 bytes in 16384 slots leave the write index at 616, with the oldest 616 bytes
    // overwritten.
    EXPECT_EQ(g_pserver->repl_backlog_idx, 16000 + 1000 - 16384);
    EXPECT_EQ(history(), (first + second).substr(first.size() + second.size() - 16384));
}

TEST_F(BacklogTest, FeedingPastTheCapacityWithNoReplicaKeepsTheLastBytes) {
    const std::string bytes = pattern(40000);
    // Five pieces of 7000 and a last one of 5000. The buffer end falls inside the third and the
    // fifth piece, so both have to be split.
    for (size_t at = 0; at < bytes.size(); at += 7000) feed(bytes.substr(at, 7000));
    EXPECT_EQ(g_pserver->repl_backlog_size, 16384) << "no replica needs it: it does not grow";
    EXPECT_EQ(g_pserver->repl_backlog_histlen, 16384);
    EXPECT_EQ(g_pserver->master_repl_offset, 1000 + 40000);
    // The first offset held is itself included: 41000 - 16384 + 1 = 24617.
    EXPECT_EQ(g_pserver->repl_backlog_off, g_pserver->master_repl_offset - 16384 + 1);
    EXPECT_EQ(history(), bytes.substr(40000 - 16384));
}

TEST_F(BacklogTest, ASizeBelowTheMinimumIsRaisedAndAnEqualSizeChangesNothing) {
    feed("abc");
    // One below the minimum is raised to 16384, which is the size already in use, so the request
    // turns into no change at all.
    resizeReplicationBacklog(16383);
    EXPECT_EQ(g_pserver->repl_backlog_size, 16384);
    EXPECT_EQ(history(), "abc") << "an unchanged size keeps the buffer as it is";
    resizeReplicationBacklog(20000);
    EXPECT_EQ(g_pserver->repl_backlog_size, 20000);
    EXPECT_EQ(g_pserver->repl_backlog_histlen, 0) << "with no replica the history is dropped";
}

TEST_F(BacklogTest, AResizeKeepsTheHistoryFromTheLowestReplicaOffset) {
    // Across the wrap, to a larger and to a smaller buffer: the smaller request still gets a
    // buffer that holds what the replica needs.
    for (long long request : {32768LL, 16384LL + 1}) {
        SCOPED_TRACE(request);
        const std::string bytes = pattern(20000);
        feed(bytes);
        // The replica has everything up to lowest and lacks the last 12000 bytes, so the first
        // offset that has to survive is lowest + 1.
        const long long lowest = g_pserver->master_repl_offset - 12000;
        g_pserver->repl_lowest_off = lowest;
        resizeReplicationBacklog(request);
        EXPECT_GE(g_pserver->repl_backlog_size, 12000);
        EXPECT_EQ(g_pserver->repl_backlog_off, lowest + 1);
        EXPECT_EQ(g_pserver->repl_backlog_histlen, 12000);
        EXPECT_EQ(history(), bytes.substr(20000 - 12000));
        // The stream goes on after the move.
        feed("tail");
        EXPECT_EQ(history().substr(history().size() - 4), "tail");
        // With the offset still set, the resize would carry this round's bytes along. Cleared, it
        // drops them, and the next round starts on a small buffer.
        g_pserver->repl_lowest_off = -1;
        resizeReplicationBacklog(REPL_BACKLOG_MIN_SIZE);
    }
}

TEST_F(BacklogTest, ABatchBeyondTheCapacityGrowsTheBufferForALaggingReplica) {
    // The replica is level with the stream when the batch opens, so all 30000 bytes that follow
    // count as unsent.
    client *replica = onlineReplicaAt(g_pserver->master_repl_offset);
    const std::string bytes = pattern(30000);
    // Thirty feeds share one batch. Passing the 16384-byte capacity midway has to enlarge the
    // buffer, not overwrite bytes the replica still lacks or drop the replica to make room.
    withReplicationBatch([&] {
        for (size_t at = 0; at < bytes.size(); at += 1000) feedReplicationBacklog(bytes.data() + at, 1000);
    });
    EXPECT_GE(g_pserver->repl_backlog_size, 30001);
    EXPECT_FALSE(replica->flags & CLIENT_CLOSE_ASAP);
    EXPECT_EQ(replica->repl.repl_end_off, g_pserver->master_repl_offset) << "the close publishes the end";
    EXPECT_EQ(history(), bytes) << "every byte the replica has not been sent is kept";
    EXPECT_EQ(g_pserver->repl_lowest_off.load(), 1000);
}

TEST_F(BacklogTest, ACommandIsPrecededByASelectWhenItsDatabaseChanges) {
    struct Case {
        int dictid;
        const char *select;
    };
    // The order of the rows matters, as each starts from the database the row before left
    // selected: 3 needs a SELECT, a second 3 does not, and -1 after 12 goes back to database 0.
    const Case cases[] = {
        {3, "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n"},
        {3, ""},
        {12, "*2\r\n$6\r\nSELECT\r\n$2\r\n12\r\n"},
        {-1, "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n"},
    };
    ArgVector argv({"set", "k", "v"});
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.dictid);
        const long long before = g_pserver->master_repl_offset;
        replicationFeedSlaves(g_pserver->slaves, cs.dictid, argv.argv(), argv.argc());
        const std::string all = history();
        // The growth of the stream offset is the number of bytes this call wrote, so the tail of
        // that length is the command together with its SELECT, if it got one.
        const std::string fed = all.substr(all.size() - (g_pserver->master_repl_offset - before));
        EXPECT_EQ(fed, std::string(cs.select) + "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n");
    }
    // An integer-encoded argument goes as its decimal text.
    qobj *num = createStringObjectFromLongLong(12345);
    qobj *args[] = {shared.del, num};
    const long long before = g_pserver->master_repl_offset;
    // The last row already selected for -1, so no SELECT comes before this command.
    replicationFeedSlaves(g_pserver->slaves, -1, args, 2);
    decrRefCount(num);
    const std::string all = history();
    EXPECT_EQ(all.substr(all.size() - (g_pserver->master_repl_offset - before)), "*2\r\n$3\r\nDEL\r\n$5\r\n12345\r\n");
}

TEST(WriteProtoNum, WritesABulkStringCutAtTheBuffer) {
    struct Case {
        long long num;
        const char *want;
    };
    const Case cases[] = {{0, "$1\r\n0\r\n"}, {12345, "$5\r\n12345\r\n"}, {-7, "$2\r\n-7\r\n"}};
    for (const Case &cs : cases) {
        char buf[128];
        const int len = writeProtoNum(buf, sizeof(buf), cs.num);
        EXPECT_EQ(std::string(buf, len), cs.want);
    }
    char small[6];
    // The whole text takes 11 bytes. Six bytes of room give five of text, one short of the buffer,
    // and the returned length counts what was written rather than what would have been needed.
    const int len = writeProtoNum(small, sizeof(small), 12345);
    EXPECT_EQ(std::string(small, len), "$5\r\n1");
}

TEST_F(BacklogTest, AMonitorLineQuotesAnIntegerEncodedArgumentAsDigits) {
    client *monitor = fake();
    monitor->flags |= CLIENT_SLAVE | CLIENT_IS_MONITOR;
    list *monitors = listCreate();
    listAddNodeTail(monitors, monitor);
    client *caller = fake();
    qobj *num = createStringObjectFromLongLong(5);
    // The test says something only if 5 is stored as an integer and not as text.
    ASSERT_EQ(num->encoding, OBJ_ENCODING_INT);
    qobj *args[] = {shared.del, num};
    replicationFeedMonitors(caller, monitors, 0, args, 2);
    decrRefCount(num);
    listRelease(monitors);
    const std::string line = clientOutput(monitor);
    monitor->flags &= ~(CLIENT_SLAVE | CLIENT_IS_MONITOR);  // it was never on the server's list
    ASSERT_GE(line.size(), 2u);
    EXPECT_NE(line.find(" \"DEL\" \"5\"\r\n"), std::string::npos) << line;
}

using ReplScriptCacheTest = ServerTest;

TEST_F(ReplScriptCacheTest, AFullCacheDropsTheOldestDigestAndAFlushForgetsThemAll) {
    const unsigned int saved = g_pserver->repl_scriptcache_size;
    g_pserver->repl_scriptcache_size = 3;
    // Zero-padded to 40 characters, the length of a SHA1 digest in hex. The caller frees the
    // string.
    auto digest = [](int i) { return sdscatprintf(sdsempty(), "%040d", i); };
    for (int i = 1; i <= 4; i++) {
        sds d = digest(i);
        replicationScriptCacheAdd(d);
        sdsfree(d);  // the cache keeps its own copy
    }
    for (int i = 1; i <= 4; i++) {
        sds d = digest(i);
        // With room for three, adding the fourth digest pushes out the first, so only 1 is
        // missing.
        EXPECT_EQ(replicationScriptCacheExists(d), i != 1) << i;
        sdsfree(d);
    }
    sds upper = sdsnew("ABCDEF0000000000000000000000000000000000");
    sds lower = sdsnew("abcdef0000000000000000000000000000000000");
    replicationScriptCacheAdd(upper);
    EXPECT_TRUE(replicationScriptCacheExists(lower));  // digests are hex, in either case
    sds second = digest(2);
    EXPECT_FALSE(replicationScriptCacheExists(second));  // the second oldest went for it
    sdsfree(second);
    replicationScriptCacheFlush();
    EXPECT_FALSE(replicationScriptCacheExists(lower));
    // The lookup above does not show whether the eviction order was emptied as well, so its length
    // is checked separately.
    EXPECT_EQ(listLength(g_pserver->repl_scriptcache_fifo), 0u);
    replicationScriptCacheAdd(lower);  // usable again after a flush
    EXPECT_TRUE(replicationScriptCacheExists(upper));
    replicationScriptCacheFlush();
    sdsfree(upper);
    sdsfree(lower);
    g_pserver->repl_scriptcache_size = saved;
}

}  // namespace
