// The append-only rewrite: the command forms of every value type written through a memory
// stream (batches, number forms, streams with groups, expiries, database selection, keys
// without a form) and replayed into an empty data set; the rewrite buffer and the pipe
// protocol between the parent and the child, driven in-process.

#include "aof.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ae.h"
#include "anet.h"
#include "debug.h"
#include "rio.h"
#include "server_test_support.h"
#include "serverthreads.h"

namespace {

using Command = std::vector<std::string>;

// (name, argument count) of each command.
std::vector<std::pair<std::string, size_t>> shapes(const std::vector<Command> &cmds) {
    // Each count includes the command name, so RPUSH k a b gives (RPUSH, 4). An empty command
    // makes at(0) throw, which fails the test instead of passing unnoticed.
    std::vector<std::pair<std::string, size_t>> out;
    for (const Command &c : cmds) out.emplace_back(c.at(0), c.size());
    return out;
}

// Fixture for tests that build data through one client, serialise it with rewritten() and, for a
// round trip, feed the parsed commands to replay() and compare digest() before and after.
class AofRewriteTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        c = fake();
    }

    // What rewriteAppendOnlyFileRio writes for the whole data set.
    std::string rewritten(int expect = C_OK) {
        // The rio appends to an sds string, which may move as it grows, so the pointer is read
        // back from r.io.buffer after the rewrite. The text is copied by sdslen, keeping zero
        // bytes, before the sds is freed. When expect is C_ERR, the partial output is returned.
        // EXPECT is used because ASSERT can't return from a function that has a result.
        rio r;
        rioInitWithBuffer(&r, sdsempty());
        EXPECT_EQ(rewriteAppendOnlyFileRio(&r), expect);
        std::string out(r.io.buffer.ptr, sdslen(r.io.buffer.ptr));
        sdsfree(r.io.buffer.ptr);
        return out;
    }
    std::vector<Command> rewrittenCommands() { return parseMultibulk(rewritten()); }

    // Empties every database and runs the commands, each expected to succeed.
    void replay(const std::vector<Command> &cmds) {
        // Data is emptied first, so whatever exists afterwards came from cmds alone. The client is
        // put on database 0 before and after, because earlier commands or a replayed SELECT may
        // have left it elsewhere.
        emptyDatabases();
        run(c, {"SELECT", "0"});
        for (const Command &cmd : cmds) {
            // A RESP error reply starts with "-". The message reads cmd.at(1) when the check
            // fails, so commands passed here need at least one argument.
            const std::string reply = run(c, cmd);
            EXPECT_NE(reply.substr(0, 1), "-") << cmd.at(0) << " " << cmd.at(1) << ": " << reply;
        }
        run(c, {"SELECT", "0"});
    }

    static std::string digest() {
        // The 20 raw bytes are returned with an explicit length, since a digest may contain zero
        // bytes that would otherwise cut the string short.
        unsigned char d[20];
        EXPECT_TRUE(computeDatasetDigest(d));
        return std::string(reinterpret_cast<char *>(d), sizeof(d));
    }

    client *c = nullptr;
};

// Values of every type and encoding, built by commands; shape is the command list the
// value is written as.
struct FormCase {
    const char *what;
    std::vector<Command> build;
    // Leaves out the leading SELECT, which the test checks separately. Counts cover the command
    // name, the key and the items.
    std::vector<std::pair<std::string, size_t>> shape;
};

// With perItem 2 a field or score goes before each item. For n = 2, HSET k becomes HSET k f0 e0 f1
// e1; with the prefix "score", ZADD k becomes ZADD k 0.5 m0 1.5 m1. With perItem 1 only the items
// are added: e0 e1.
Command withItems(Command cmd, int n, int perItem, const std::string &prefix = "e") {
    for (int i = 0; i < n; i++) {
        if (perItem == 2) cmd.push_back(prefix == "score" ? std::to_string(i) + ".5" : "f" + std::to_string(i));
        cmd.push_back((prefix == "score" ? "m" : prefix) + std::to_string(i));
    }
    return cmd;
}

// Sizes sit around the batch limit of 64 items. A list of 130 splits into 64 + 64 + 2, and with
// name and key that makes 66, 66 and 4 arguments. Hash fields and scores count double: 2 + 2 * 64
// = 130, and one item left over gives 4. The hash of exactly 64 shows that a full batch is not
// followed by an empty command. Small values are listed as well because their compact encodings
// are walked by different code.
std::vector<FormCase> formCases() {
    return {
        {"string", {{"SET", "k", "hello"}}, {{"SET", 3}}},
        {"integer string", {{"SET", "k", "-12345"}}, {{"SET", 3}}},
        {"list of 130", {withItems({"RPUSH", "k"}, 130, 1)}, {{"RPUSH", 66}, {"RPUSH", 66}, {"RPUSH", 4}}},
        {"list with integers", {{"RPUSH", "k", "1", "x", "-7"}}, {{"RPUSH", 5}}},
        {"hash of 64", {withItems({"HSET", "k"}, 64, 2)}, {{"HMSET", 130}}},
        {"hash of 65", {withItems({"HSET", "k"}, 65, 2)}, {{"HMSET", 130}, {"HMSET", 4}}},
        {"compact hash", {{"HSET", "k", "f", "v", "n", "12"}}, {{"HMSET", 6}}},
        {"intset", {{"SADD", "k", "3", "-20", "70000"}}, {{"SADD", 5}}},
        {"set table of 65", {withItems({"SADD", "k"}, 65, 1)}, {{"SADD", 66}, {"SADD", 3}}},
        {"compact sorted set", {{"ZADD", "k", "1", "a", "-inf", "b"}}, {{"ZADD", 6}}},
        {"skiplist sorted set of 130", {withItems({"ZADD", "k"}, 130, 2, "score")},
         {{"ZADD", 130}, {"ZADD", 130}, {"ZADD", 6}}},
    };
}

// For each case the output is checked twice: by shape, which fixes the batching, and by digest
// after a replay, which shows that the contents survive.
TEST_F(AofRewriteTest, EveryTypeIsWrittenInBatchesOf64AndReplaysToTheSameData) {
    for (const FormCase &tc : formCases()) {
        SCOPED_TRACE(tc.what);
        emptyDatabases();
        for (const Command &cmd : tc.build) run(c, cmd);
        const std::string before = digest();
        const std::vector<Command> cmds = rewrittenCommands();
        // Must stop the test here, since front() and begin() + 1 below are undefined on an empty
        // vector.
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds.front(), (Command{"SELECT", "0"}));
        const std::vector<Command> body(cmds.begin() + 1, cmds.end());
        EXPECT_EQ(shapes(body), tc.shape);
        for (const Command &cmd : body) EXPECT_EQ(cmd.at(1), "k");
        replay(cmds);
        EXPECT_EQ(digest(), before);
    }
}

// 0.1 has no exact binary form; 17 significant digits are enough to read any double back
// unchanged, hence 0.10000000000000001. The score is checked for both sorted set encodings, zc and
// zs.
TEST_F(AofRewriteTest, NumbersAreWrittenAsDecimalTextAndScoresWith17Digits) {
    run(c, {"SET", "i", "-98765"});
    run(c, {"SADD", "s", "-5"});
    run(c, {"ZADD", "zc", "0.1", "m"});
    run(c, {"ZADD", "zs", "0.1", std::string(80, 'm')});  // a long member forces the skiplist
    for (const Command &cmd : rewrittenCommands()) {
        if (cmd[0] == "SET") {
            EXPECT_EQ(cmd, (Command{"SET", "i", "-98765"}));
        } else if (cmd[0] == "SADD") {
            EXPECT_EQ(cmd, (Command{"SADD", "s", "-5"}));
        } else if (cmd[0] == "ZADD") {
            EXPECT_EQ(cmd.at(2), "0.10000000000000001") << cmd[1];
        }
    }
}

// Stream s loses both entries but keeps its last ID 7-2, so it is written as an entry trimmed away
// at once by MAXLEN 0, followed by XSETID. In t, g1 delivers both entries to bob, then XCLAIM
// gives 1-1 a fixed time and count. Group g0 starts at "$", which resolves to 2-1, and alice owns
// nothing pending.
TEST_F(AofRewriteTest, StreamWithDeletedEntriesGroupsConsumersAndPendingEntries) {
    for (const Command &cmd : std::vector<Command>{{"XADD", "s", "5-1", "a", "1"},
                                                   {"XADD", "s", "7-2", "a", "2"},
                                                   {"XDEL", "s", "5-1", "7-2"},
                                                   {"XADD", "t", "1-1", "f", "x", "g", "y"},
                                                   {"XADD", "t", "2-1", "f", "z"},
                                                   {"XGROUP", "CREATE", "t", "g1", "0"},
                                                   {"XGROUP", "CREATE", "t", "g0", "$"},
                                                   {"XREADGROUP", "GROUP", "g1", "bob", "STREAMS", "t", ">"},
                                                   {"XCLAIM", "t", "g1", "bob", "0", "1-1", "TIME", "1000",
                                                    "RETRYCOUNT", "3", "JUSTID"},
                                                   {"XGROUP", "CREATECONSUMER", "t", "g1", "alice"}})
        ASSERT_NE(run(c, cmd).substr(0, 1), "-") << cmd[0];
    const std::vector<Command> cmds = rewrittenCommands();
    std::vector<Command> of_s, of_t;
    for (const Command &cmd : cmds) {
        if (cmd[0] == "SELECT") continue;
        // XGROUP carries a subcommand before the key, so its key is at index 2; the other stream
        // commands have it at index 1.
        const std::string &key = cmd[0] == "XGROUP" ? cmd.at(2) : cmd.at(1);
        (key == "s" ? of_s : of_t).push_back(cmd);
    }
    EXPECT_EQ(of_s, (std::vector<Command>{{"XADD", "s", "MAXLEN", "0", "0-1", "x", "y"}, {"XSETID", "s", "7-2"}}));
    ASSERT_FALSE(of_t.empty());
    // Entry 2-1 got its delivery time from the clock during XREADGROUP, so the expected value is
    // taken from the output itself. Index 7 is the word after TIME in the last XCLAIM; the size
    // test keeps a shorter command from being read out of bounds.
    const std::string deliveredAt = of_t.back().size() > 7 ? of_t.back()[7] : "";
    // Groups come out in name order, g0 before g1, although g1 was created first. Only alice needs
    // CREATECONSUMER, because XCLAIM creates bob. FORCE is required since the recreated group has
    // no pending entries to claim.
    EXPECT_EQ(of_t, (std::vector<Command>{
                        {"XADD", "t", "1-1", "f", "x", "g", "y"},
                        {"XADD", "t", "2-1", "f", "z"},
                        {"XSETID", "t", "2-1"},
                        {"XGROUP", "CREATE", "t", "g0", "2-1"},
                        {"XGROUP", "CREATE", "t", "g1", "2-1"},
                        {"XGROUP", "CREATECONSUMER", "t", "g1", "alice"},
                        {"XCLAIM", "t", "g1", "bob", "0", "1-1", "TIME", "1000", "RETRYCOUNT", "3", "JUSTID", "FORCE"},
                        {"XCLAIM", "t", "g1", "bob", "0", "2-1", "TIME", deliveredAt, "RETRYCOUNT", "1",
                         "JUSTID", "FORCE"},
                    }));

    // Replayed, the streams write the same commands again: entries, last IDs, groups,
    // consumers and pending entries with their delivery times and counts all came back.
    const std::string before = digest();
    replay(cmds);
    EXPECT_EQ(digest(), before);
    EXPECT_EQ(rewrittenCommands(), cmds);
}

// This stream never had an entry, so "$" resolves to 0-0. The second rewrite runs on the replayed
// data, and equal lists show that the key, its last ID and its group came back.
TEST_F(AofRewriteTest, EmptyStreamMadeByAGroupReplays) {
    ASSERT_EQ(run(c, {"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"}), "+OK\r\n");
    const std::vector<Command> cmds = rewrittenCommands();
    replay(cmds);
    EXPECT_EQ(rewrittenCommands(), cmds);
}

// The expiry of the key and those of its members are set in the order 300, 200, 100 (last digits
// of the timestamps) but must come out sorted by time: b, the key itself, then a. The times lie
// far in the future, so nothing expires while the test runs.
TEST_F(AofRewriteTest, ExpiriesFollowTheValueInTheOrderOfTheEntry) {
    run(c, {"SADD", "s", "a", "b", "c"});
    run(c, {"PEXPIREMEMBERAT", "s", "a", "4102444800300"});
    run(c, {"PEXPIREAT", "s", "4102444800200"});
    run(c, {"PEXPIREMEMBERAT", "s", "b", "4102444800100"});
    // An expiry given inside SET is still written as two commands, a plain SET and a PEXPIREAT.
    run(c, {"SET", "k", "v", "PXAT", "4102444800000"});
    std::vector<Command> of_s;
    for (const Command &cmd : rewrittenCommands()) {
        if (cmd[0] == "SET") {
            EXPECT_EQ(cmd, (Command{"SET", "k", "v"}));
        } else if (cmd[0] == "PEXPIREAT" && cmd[1] == "k") {
            EXPECT_EQ(cmd, (Command{"PEXPIREAT", "k", "4102444800000"}));
        } else if (cmd[0] != "SELECT") {
            of_s.push_back(cmd);
        }
    }
    ASSERT_EQ(of_s.size(), 4u);
    // Only the name is compared, because the order of members in a set is not fixed.
    EXPECT_EQ(of_s[0][0], "SADD");
    EXPECT_EQ(of_s[1], (Command{"PEXPIREMEMBERAT", "s", "b", "4102444800100"}));
    EXPECT_EQ(of_s[2], (Command{"PEXPIREAT", "s", "4102444800200"}));
    EXPECT_EQ(of_s[3], (Command{"PEXPIREMEMBERAT", "s", "a", "4102444800300"}));
}

// With no keys the output is empty, without even a SELECT. Two keys in database 3 must share one
// SELECT, and that SELECT has to come before the first key or the replay would fill the wrong
// database.
TEST_F(AofRewriteTest, OnlyDatabasesWithKeysAreSelectedOnceEach) {
    EXPECT_EQ(rewritten(), "");
    run(c, {"SELECT", "3"});
    run(c, {"SET", "x", "1"});
    run(c, {"SET", "y", "2"});
    run(c, {"SELECT", "7"});
    run(c, {"RPUSH", "l", "a"});
    std::vector<Command> selects;
    for (const Command &cmd : rewrittenCommands())
        if (cmd[0] == "SELECT") selects.push_back(cmd);
    EXPECT_EQ(selects, (std::vector<Command>{{"SELECT", "3"}, {"SELECT", "7"}}));
    EXPECT_TRUE(parseMultibulk(rewritten()).front() == (Command{"SELECT", "3"}));
}

// The log lines written while the object lives.
class LogCapture {
public:
    // The process ID keeps test processes running in the same directory from sharing a file. A
    // file left behind under the same name is removed first, so that counts start from zero.
    LogCapture() : m_path("aofrewrite-test-" + std::to_string(getpid()) + ".log") {
        unlink(m_path.c_str());
        m_saved = g_pserver->logfile;
        // The server now points into m_path's own characters. The path therefore has to stay
        // unchanged until the destructor puts the old pointer back, and copying is disabled for
        // the same reason.
        g_pserver->logfile = const_cast<char *>(m_path.c_str());
    }
    ~LogCapture() {
        g_pserver->logfile = m_saved;
        unlink(m_path.c_str());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const {
        std::ifstream in(m_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    const std::string m_path;
    // Borrowed from the server and handed back unchanged; not freed here.
    char *m_saved;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
    return n;
}

TEST_F(AofRewriteTest, NestedHashKeysAreSkippedWithOneWarningPerRewrite) {
    run(c, {"tamzo.nhset", "n1.a", "1"});
    run(c, {"tamzo.nhset", "n2.b", "2"});
    run(c, {"SET", "k", "v"});
    // Created after the data is built, so the log holds only what the rewrites write. It
    // accumulates, which is why the count is 1 after the first rewrite and 2 after the second.
    LogCapture log;
    EXPECT_EQ(rewrittenCommands(), (std::vector<Command>{{"SELECT", "0"}, {"SET", "k", "v"}}));
    EXPECT_EQ(countOf(log.text(), "Nested hash keys cannot be rewritten"), 1u);
    rewritten();
    EXPECT_EQ(countOf(log.text(), "Nested hash keys cannot be rewritten"), 2u);
}

// A buffer stream whose target refuses every write from the limit-th byte on.
size_t s_writeLimit = 0;
// Follows the rio contract: 1 for success, 0 for failure, with nothing stored on failure. With a
// limit of 10 and 8 bytes held, a write of 3 is refused while a later write of 2 still succeeds. A
// refusal is thus not permanent, and a caller that drops the result can't count on the next write
// failing as well.
size_t limitedWrite(rio *r, const void *buf, size_t len) {
    if (sdslen(r->io.buffer.ptr) + len > s_writeLimit) return 0;
    r->io.buffer.ptr = sdscatlen(r->io.buffer.ptr, buf, len);
    return 1;
}

TEST_F(AofRewriteTest, AFailedWriteFailsTheRewriteAtAnyPoint) {
    // One key each: a writer's failure must reach the caller, not only the next key's write.
    const std::vector<std::vector<Command>> datasets = {
        {{"RPUSH", "k", "a", "1"}},
        {{"SADD", "k", "a", "b"}},
        {{"SADD", "k", "1", "2"}},
        {{"ZADD", "k", "1", "a"}},
        {{"HSET", "k", "f", "v"}},
        {{"XADD", "k", "1-1", "f", "v"}, {"XGROUP", "CREATE", "k", "g", "0"},
         {"XREADGROUP", "GROUP", "g", "bob", "STREAMS", "k", ">"}, {"XGROUP", "CREATECONSUMER", "k", "g", "amy"}},
        {{"SADD", "k", "a", "b"}, {"PEXPIREMEMBERAT", "k", "a", "4102444800000"}},
        {{"SET", "k", "v"}, {"PEXPIREAT", "k", "4102444800000"}},
    };
    for (const auto &build : datasets) {
        SCOPED_TRACE(build.front().at(0));
        emptyDatabases();
        for (const Command &cmd : build) run(c, cmd);
        const size_t full = rewritten().size();
        // Tries each possible cut. The limit stays below the full size, so at least the last byte
        // is always refused and C_ERR is the only right result; a limit equal to the full size
        // would let the rewrite succeed.
        for (s_writeLimit = 0; s_writeLimit < full; s_writeLimit++) {
            rio r;
            rioInitWithBuffer(&r, sdsempty());
            // Has to follow rioInitWithBuffer, which installs the normal write function.
            r.write = limitedWrite;
            EXPECT_EQ(rewriteAppendOnlyFileRio(&r), C_ERR) << "limit " << s_writeLimit;
            sdsfree(r.io.buffer.ptr);
        }
    }
}

// ---- The rewrite buffer and the pipes ----

class AofRewritePipeTest : public KeyspaceTest {
protected:
    // Runs after a failed ASSERT too, so pipes and buffered data don't leak into the next test.
    // The diff is null in tests that never create it, which sdsfree accepts; the pointer is
    // cleared so that nothing later uses the freed string.
    void TearDown() override {
        aofClosePipes();
        aofRewriteBufferReset();
        sdsfree(g_pserver->aof_child_diff);
        g_pserver->aof_child_diff = nullptr;
        g_pserver->aof_rewrite_pending = 0;
        KeyspaceTest::TearDown();
    }
    static aeEventLoop *mainLoop() { return g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el; }
};

// The i / 251 term shifts the sequence every 251 bytes, so it doesn't simply repeat every 26 and
// misplaced pieces show up. Index 1 gives 'h'; index 251 gives (1757 + 1) % 26 = 16, 'q', where
// the plain sequence would have 'p'.
std::string pattern(size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST_F(AofRewritePipeTest, BufferKeepsBytesInOrderAcrossBlocksAndWritesThemWhole) {
    aofRewriteBufferReset();
    EXPECT_EQ(aofRewriteBufferSize(), 0u);
    // Larger than one 10 MiB block, in appends that straddle the block boundary.
    const std::string data = pattern(10 * 1024 * 1024 + 777);
    // Ten full appends reach 9,999,830 bytes. The eleventh has 486,707 bytes: 485,930 fill the
    // first block and the remaining 777 open the second, hence the two blocks expected below.
    for (size_t off = 0; off < data.size(); off += 999983)
        aofRewriteBufferAppend((unsigned char *)data.data() + off, std::min<size_t>(999983, data.size() - off));
    EXPECT_EQ(aofRewriteBufferSize(), data.size());
    EXPECT_EQ(listLength(g_pserver->aof_rewrite_buf_blocks), 2u);

    // mkstemp overwrites the X characters in place, so this must be a writable array; afterwards
    // it holds the real name used for reading back and unlinking.
    char path[] = "aofrewrite-buffer-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(aofRewriteBufferWrite(fd), (ssize_t)data.size());
    std::ifstream in(path, std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 10 MiB.
    EXPECT_TRUE(back == data);
    close(fd);
    unlink(path);

    // A short write fails the whole write: a non-blocking pipe takes only part of a block.
    aofRewriteBufferReset();
    aofRewriteBufferAppend((unsigned char *)data.data(), 1024 * 1024);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nobody reads from this pipe, so a blocking write end would hang the test once the pipe is
    // full.
    ASSERT_EQ(anetNonBlock(nullptr, fds[1]), ANET_OK);
    EXPECT_EQ(aofRewriteBufferWrite(fds[1]), -1);
    close(fds[0]);
    close(fds[1]);

    aofRewriteBufferReset();
    EXPECT_EQ(aofRewriteBufferSize(), 0u);
}

// One thread plays both parent and child, calling the event handlers directly instead of running
// the loop. Each step must therefore leave the pipe in a state where the next call can't block.
TEST_F(AofRewritePipeTest, DiffStreamsToTheChildUntilTheHandshakeStopsIt) {
    ASSERT_EQ(aofCreatePipes(), C_OK);
    g_pserver->aof_child_diff = sdsempty();
    // Appending registers the data pipe's writer on thread 0 (this thread: at once).
    const std::string first = "*1\r\n$4\r\nPING\r\n";
    aofRewriteBufferAppend((unsigned char *)first.data(), first.size());
    EXPECT_TRUE(aeGetFileEvents(mainLoop(), g_pserver->aof_pipe_write_data_to_child) & AE_WRITABLE);
    aofChildWriteDiffData(mainLoop(), g_pserver->aof_pipe_write_data_to_child, nullptr, AE_WRITABLE);
    // Sent, the buffer is empty and the writer unregistered itself when it found nothing left.
    EXPECT_EQ(aofRewriteBufferSize(), 0u);
    aofChildWriteDiffData(mainLoop(), g_pserver->aof_pipe_write_data_to_child, nullptr, AE_WRITABLE);
    EXPECT_FALSE(aeGetFileEvents(mainLoop(), g_pserver->aof_pipe_write_data_to_child) & AE_WRITABLE);
    EXPECT_EQ(aofReadDiffFromParent(), first.size());

    // More than the pipe holds: what does not fit stays in the buffer for the next event.
    const std::string big = pattern(1024 * 1024);
    aofRewriteBufferAppend((unsigned char *)big.data(), big.size());
    aofChildWriteDiffData(mainLoop(), g_pserver->aof_pipe_write_data_to_child, nullptr, AE_WRITABLE);
    EXPECT_GT(aofRewriteBufferSize(), 0u);
    // Reading and writing have to alternate: unless the child side drains the pipe, the writer
    // can't move on and the loop would never end. The read after the loop collects what the final
    // write left in the pipe.
    while (aofRewriteBufferSize() > 0) {
        aofReadDiffFromParent();
        aofChildWriteDiffData(mainLoop(), g_pserver->aof_pipe_write_data_to_child, nullptr, AE_WRITABLE);
    }
    aofReadDiffFromParent();
    // aof_child_diff collects everything read so far, so the first command is still in front of
    // the large block.
    EXPECT_TRUE(std::string(g_pserver->aof_child_diff, sdslen(g_pserver->aof_child_diff)) == first + big);

    // The child asks to stop; the parent answers "!" and sends nothing more.
    ASSERT_EQ(write(g_pserver->aof_pipe_write_ack_to_parent, "!", 1), 1);
    aofChildPipeReadable(g_pserver->el_alf_pip_read_ack_from_child, g_pserver->aof_pipe_read_ack_from_child, nullptr,
                         AE_READABLE);
    EXPECT_EQ(g_pserver->aof_stop_sending_diff, 1);
    char ack = 0;
    ASSERT_EQ(anetNonBlock(nullptr, g_pserver->aof_pipe_read_ack_from_parent), ANET_OK);  // as the child does
    // Waits at most 5000 ms, so a missing answer fails the test instead of hanging it.
    EXPECT_EQ(syncRead(g_pserver->aof_pipe_read_ack_from_parent, &ack, 1, 5000), 1);
    EXPECT_EQ(ack, '!');
    // After the handshake new data is still buffered, but calling the writer sends none of it: the
    // child reads 0 bytes and the buffer keeps its full size.
    aofRewriteBufferAppend((unsigned char *)first.data(), first.size());
    aofChildWriteDiffData(mainLoop(), g_pserver->aof_pipe_write_data_to_child, nullptr, AE_WRITABLE);
    EXPECT_EQ(aofReadDiffFromParent(), 0u);
    EXPECT_EQ(aofRewriteBufferSize(), first.size());  // kept for the done handler

    // Closing resets the descriptors to -1. TearDown calls this again, so it has to accept pipes
    // that are already closed.
    aofClosePipes();
    EXPECT_EQ(g_pserver->aof_pipe_write_data_to_child, -1);
    EXPECT_EQ(g_pserver->aof_pipe_read_ack_from_child, -1);
}

}  // namespace
