// Active replication's pieces that stand alone: the nest state of RREPLAY, the exact bytes of
// one RREPLAY in the stream, and the "repl-masters" text of the snapshot's facts with IPv6
// hosts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activerepl.h"
#include "qdb.h"
#include "sds.h"

namespace {

// The depth runs 1, 2, 1, 0, 1, 0. Passing on needs two things at once: a depth of exactly 1 and
// no cancellation. Cancelling at depth 2 marks the whole nest rather than that level, which is why
// the return to depth 1 does not restore it.
TEST(ReplicaNestStateTest, TheOutermostLevelAloneIsPassedOnUnlessALevelWasRefused) {
    ReplicaNestState state;
    EXPECT_FALSE(state.FActive());
    ASSERT_TRUE(state.FPush());
    EXPECT_TRUE(state.FRebroadcast());
    ASSERT_TRUE(state.FPush());
    EXPECT_FALSE(state.FRebroadcast());  // an inner level never is
    state.Cancel();
    state.Pop();
    // The refusal inside stops the outermost one.
    EXPECT_TRUE(state.FOutermost());
    EXPECT_FALSE(state.FRebroadcast());
    state.Pop();
    EXPECT_FALSE(state.FActive());
    EXPECT_TRUE(state.FCancelled());  // kept until the next outermost begins
    ASSERT_TRUE(state.FPush());
    EXPECT_FALSE(state.FCancelled());
    EXPECT_TRUE(state.FRebroadcast());
    state.Pop();
}

TEST(ReplicaNestStateTest, The65thLevelIsRefusedAndCancelsTheNest) {
    ReplicaNestState state;
    for (int i = 0; i < ReplicaNestState::kMaxNesting; i++) ASSERT_TRUE(state.FPush()) << i;
    EXPECT_EQ(state.depth(), 64);
    // A refused push adds no level, so it must not be paired with a Pop: the loop below pops 64
    // times, once for each push that succeeded.
    EXPECT_FALSE(state.FPush());
    EXPECT_EQ(state.depth(), 64);
    EXPECT_TRUE(state.FCancelled());
    for (int i = 0; i < ReplicaNestState::kMaxNesting; i++) state.Pop();
    EXPECT_FALSE(state.FActive());
}

TEST(RreplayFormatTest, GoldenBytes) {
    unsigned char uuid[16];
    // Gives 0x11 times i, so the bytes run 00, 11, 22 up to ff and any swapped or dropped byte is
    // visible in the printed UUID.
    for (int i = 0; i < 16; i++) uuid[i] = static_cast<unsigned char>(0x10 * (i % 16) + i);
    const std::string cmd = "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
    // The inner command is 20 bytes long and travels as one bulk string, so its own line ending is
    // followed by that of the bulk. The last argument is the largest unsigned 64-bit value, which
    // a signed conversion would print as -1.
    sds buf = catRreplayCommand(sdsempty(), uuid, cmd.data(), cmd.size(), 12, 18446744073709551615ull);
    const std::string expected = "*5\r\n$7\r\nRREPLAY\r\n"
                                 "$36\r\n00112233-4455-6677-8899-aabbccddeeff\r\n"
                                 "$20\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n\r\n"
                                 "$2\r\n12\r\n"
                                 "$20\r\n18446744073709551615\r\n";
    EXPECT_EQ(std::string(buf, sdslen(buf)), expected);
    sdsfree(buf);

    // An empty command still takes its place as a zero-length bulk, so the array keeps its five
    // elements.
    buf = catRreplayCommand(sdsempty(), uuid, "", 0, 0, 7);
    EXPECT_EQ(std::string(buf, sdslen(buf)),
              "*5\r\n$7\r\nRREPLAY\r\n$36\r\n00112233-4455-6677-8899-aabbccddeeff\r\n$0\r\n\r\n$1\r\n0\r\n$1\r\n7\r\n");
    sdsfree(buf);
}

MasterSaveInfo entry(const char *host, int port, char idch, long long offset, int db) {
    MasterSaveInfo m;
    m.masterhost = sdsstring(sdsnew(host));
    m.masterport = port;
    std::string id(CONFIG_RUN_ID_SIZE, idch);
    // Copies the characters without a terminating zero. The ids are later read as C strings, so
    // the zero after them has to come from MasterSaveInfo itself.
    memcpy(m.master_replid, id.data(), CONFIG_RUN_ID_SIZE);
    m.master_initial_offset = offset;
    m.selected_db = db;
    return m;
}

TEST(ReplMastersTextTest, HostsWithColonsSurviveTheRoundTrip) {
    std::vector<MasterSaveInfo> masters;
    masters.push_back(entry("::1", 6379, 'a', 1234, 3));
    masters.push_back(entry("fe80::1:2:3", 7000, 'b', -1, 0));
    masters.push_back(entry("127.0.0.1", 6380, 'c', 0, 15));
    sds text = catReplMasters(sdsempty(), masters);
    // An entry reads id, offset, host, port, database. With host ::1 it contains 1234:::1:6379:3,
    // where the host can be told apart only by taking the offset from the left and the port and
    // database from the right.
    EXPECT_EQ(std::string(text), std::string(40, 'a') + ":1234:::1:6379:3;" + std::string(40, 'b') +
                                     ":-1:fe80::1:2:3:7000:0;" + std::string(40, 'c') + ":0:127.0.0.1:6380:15;");
    qdbSaveInfo rsi;
    parseReplMasters(text, &rsi);
    sdsfree(text);
    ASSERT_EQ(rsi.vecmastersaveinfo.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const MasterSaveInfo &got = rsi.vecmastersaveinfo[i], &want = masters[i];
        EXPECT_STREQ(got.masterhost.get(), want.masterhost.get());
        EXPECT_EQ(got.masterport, want.masterport);
        EXPECT_EQ(std::string(got.master_replid), std::string(want.master_replid));
        EXPECT_EQ(got.master_initial_offset, want.master_initial_offset);
        EXPECT_EQ(got.selected_db, want.selected_db);
    }
}

TEST(ReplMastersTextTest, AShortIdIsSkippedAndAnIncompleteEntryEndsTheText) {
    qdbSaveInfo rsi;
    // The first id has 39 characters, so only that entry is dropped and reading goes on. The
    // second is complete. The third lacks port and database, which ends the reading, so the
    // well-formed fourth is never reached and one entry remains.
    const std::string text = std::string(39, 'x') + ":5:::1:1:0;" + std::string(40, 'y') + ":6:[::2]:2:1;" +
                             std::string(40, 'z') + ":7:host;" + std::string(40, 'w') + ":8:h:3:0;";
    parseReplMasters(text.c_str(), &rsi);
    ASSERT_EQ(rsi.vecmastersaveinfo.size(), 1u);
    // Brackets around a host are kept as part of it.
    EXPECT_STREQ(rsi.vecmastersaveinfo[0].masterhost.get(), "[::2]");
    EXPECT_EQ(rsi.vecmastersaveinfo[0].masterport, 2);
    EXPECT_EQ(rsi.vecmastersaveinfo[0].master_initial_offset, 6);
}

}  // namespace
