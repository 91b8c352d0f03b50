#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "db.h"
#include "init.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"

namespace {

// Words split at blanks; the token "" stands for an empty argument.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w == "\"\"" ? std::string() : w);
    return out;
}

std::vector<int> positions(quarvCommand *cmd, ArgVector &args) {
    getKeysResult result = GETKEYS_RESULT_INIT;
    const int n = getKeysFromCommand(cmd, args.argv(), args.argc(), &result);
    EXPECT_EQ(n, result.numkeys);
    std::vector<int> out(result.keys, result.keys + n);
    getKeysFreeResult(&result);
    return out;
}

class KeysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_pserver == nullptr) initServerConfig();
    }
    static quarvCommand *row(const std::string &name) {
        quarvCommand *cmd = lookupCommandByCStringIn(g_pserver->commands, name.c_str());
        EXPECT_NE(cmd, nullptr) << name;
        return cmd;
    }
    static std::vector<int> keysOf(const std::string &line) {
        ArgVector args(words(line));
        return positions(row(szFromObj(args.argv()[0])), args);
    }
};

struct lineCase {
    const char *line;
    std::vector<int> keys;
};

TEST_F(KeysTest, CommandTableRowsFindTheirKeys) {
    const lineCase cases[] = {
        // Fixed positions, with a negative last key and a step.
        {"get k", {1}},
        {"mget a b c", {1, 2, 3}},
        {"mset a 1 b 2 c 3", {1, 3, 5}},
        {"brpop l1 l2 0", {1, 2}},
        {"brpop 0", {}},
        {"object encoding k", {2}},
        // Key counts given as an argument.
        {"zunionstore dst 2 a b WEIGHTS 1 2", {3, 4, 1}},
        {"zdiffstore dst 1 a", {3, 1}},
        {"zinterstore dst 0 a", {}},
        {"zinterstore dst -1 a", {}},
        {"zunionstore dst 3 a b", {}},
        {"zunionstore dst abc a", {}},
        {"zunionstore dst 99999999999999999999 a", {}},
        {"zunionstore dst", {}},
        {"zunion 2 a b WITHSCORES", {2, 3}},
        {"zinter 3 a b", {}},
        {"zdiff", {}},
        {"eval s 2 k1 k2 a1", {3, 4}},
        {"evalsha sha 1 k", {3}},
        {"eval s 0", {}},
        {"eval s -1 k", {}},
        {"eval s 3 k1 k2", {}},
        {"eval s", {}},
        // SORT: options skip their values; the last STORE wins.
        {"sort mylist BY w_* LIMIT 0 10 STORE dst", {1, 8}},
        {"sort mylist STORE a STORE b", {1, 5}},
        {"sort mylist GET # get store STORE d", {1, 7}},
        {"sort mylist LIMIT 0 STORE", {1}},
        {"sort mylist STORE limit 0 1", {1, 3}},
        {"sort mylist STORE", {1}},
        {"sort", {}},
        // MIGRATE: KEYS counts only with an empty key argument.
        {"migrate host 6379 key 0 5000", {3}},
        {"migrate host 6379 \"\" 0 5000 COPY KEYS a b c", {8, 9, 10}},
        {"migrate host 6379 key 0 5000 KEYS a b", {3}},
        {"migrate host 6379 \"\" 0 5000 KEYS", {}},
        {"migrate host 6379", {}},
        // GEORADIUS and GEORADIUSBYMEMBER.
        {"georadius k 15 37 200 km STORE dst", {1, 7}},
        {"georadius k 15 37 200 km STORE a STORE" "DIST b", {1, 9}},
        {"georadius k 15 37 200 km STORE", {1}},
        {"georadiusbymember k m 200 km store" "dist d", {1, 6}},
        {"georadiusbymember k m 200 km", {1}},
        {"georadius", {}},
        // STRALGO LCS.
        {"stralgo LCS KEYS a b", {3, 4}},
        {"stralgo LCS IDX keys a b LEN", {4, 5}},
        {"stralgo LCS STRINGS x KEYS a b", {}},
        {"stralgo LCS KEYS a", {}},
        {"stralgo", {}},
        // BITOP: the shift count of LSHIFT and RSHIFT is no key; in other operations the
        // word "lshift" may name one.
        {"bitop AND d a b c", {2, 3, 4, 5}},
        {"bitop not d a", {2, 3}},
        {"bitop LSHIFT d s 3", {2, 3}},
        {"bitop rshift d s 3", {2, 3}},
        {"bitop and d lshift 3", {2, 3, 4}},
        {"bitop lshift d", {}},
        // MEMORY.
        {"memory usage k", {2}},
        {"memory USAGE k SAMPLES 5", {2}},
        {"memory usage", {}},
        {"memory stats", {}},
        // XREAD and XREADGROUP.
        {"xread COUNT 1 BLOCK 0 STREAMS s1 s2 0 0", {6, 7}},
        {"xreadgroup GROUP g c COUNT 1 STREAMS s1 s2 0 0", {7, 8}},
        {"xreadgroup GROUP g c NOACK streams s1 0", {6}},
        {"xread STREAMS s1 s2 0", {}},
        {"xread STREAMS", {}},
        {"xread COUNT 1 s1 0", {}},
        {"xread BLOCK", {}},
        {"xreadgroup GROUP g", {}},
    };
    for (const lineCase &c : cases) EXPECT_EQ(keysOf(c.line), c.keys) << c.line;
}

TEST_F(KeysTest, KeyCountMayBeIntegerEncoded) {
    ArgVector args(words("eval s 2 k1 k2"));
    args.replace(2, createStringObjectFromLongLong(2));
    ASSERT_EQ(args.argv()[2]->encoding, unsigned{OBJ_ENCODING_INT});
    EXPECT_EQ(positions(row("eval"), args), (std::vector<int>{3, 4}));
}

TEST_F(KeysTest, OptionWordsMustMatchTheWholeArgument) {
    ArgVector args(words("sort mylist x d"));
    args.replace(2, createStringObject("STORE\0x", 7));
    EXPECT_EQ(positions(row("sort"), args), (std::vector<int>{1}));
    ArgVector streams(words("xread x s1 0"));
    streams.replace(1, createStringObject("streams\0", 8));
    EXPECT_EQ(positions(row("xread"), streams), (std::vector<int>{}));
}

TEST_F(KeysTest, ManyKeysMoveToTheHeap) {
    std::string line = "mget";
    std::vector<int> expected;
    for (int i = 1; i <= 300; i++) {
        line += " k" + std::to_string(i);
        expected.push_back(i);
    }
    EXPECT_EQ(keysOf(line), expected);
}

TEST(KeysPrepareResult, GrowingKeepsRecordedPositions) {
    getKeysResult result = GETKEYS_RESULT_INIT;
    int *keys = getKeysPrepareResult(&result, MAX_KEYS_BUFFER);
    EXPECT_EQ(keys, result.keysbuf);
    for (int i = 0; i < MAX_KEYS_BUFFER; i++) keys[result.numkeys++] = i * 3;

    keys = getKeysPrepareResult(&result, 300);
    EXPECT_NE(keys, result.keysbuf);
    EXPECT_EQ(result.size, 300);
    for (int i = 0; i < MAX_KEYS_BUFFER; i++) ASSERT_EQ(keys[i], i * 3) << i;
    for (int i = MAX_KEYS_BUFFER; i < 300; i++) keys[result.numkeys++] = i * 3;

    // Growing a heap array reallocates it; asking for less keeps it.
    keys = getKeysPrepareResult(&result, 1000);
    EXPECT_EQ(result.size, 1000);
    for (int i = 0; i < 300; i++) ASSERT_EQ(keys[i], i * 3) << i;
    EXPECT_EQ(getKeysPrepareResult(&result, 10), keys);

    getKeysFreeResult(&result);
    EXPECT_EQ(result.keys, nullptr);
    EXPECT_EQ(result.numkeys, 0);
    // A freed result is as good as new: small requests use the inline buffer again.
    EXPECT_EQ(getKeysPrepareResult(&result, 5), result.keysbuf);
    getKeysFreeResult(&result);
    getKeysFreeResult(nullptr);
}

TEST(KeysPrepareResult, FirstUseBeyondTheInlineBufferAllocates) {
    getKeysResult result = GETKEYS_RESULT_INIT;
    int *keys = getKeysPrepareResult(&result, 1000);
    EXPECT_NE(keys, result.keysbuf);
    keys[999] = 7;  // the whole array is addressable
    getKeysFreeResult(&result);
}

int noKeysProc(quarvCommand *, quarvObject **, int, getKeysResult *result) {
    getKeysPrepareResult(result, 0);
    return 0;
}

TEST(KeysFixedPositions, ShortLinesGiveNoKeysUnlessTheArityIsExact) {
    struct rowCase {
        quarvCommand cmd;
        uint64_t flags;
        const char *line;
        std::vector<int> keys;
    };
    rowCase cases[] = {
        {{"t.step", nullptr, -2, "", 0, nullptr, 1, -2, 2}, 0, "t a b c d e", {1, 3}},
        {{"t.step", nullptr, -2, "", 0, nullptr, 2, -1, 3}, 0, "t a b c d e f g", {2, 5}},
        {{"t.last", nullptr, -2, "", 0, nullptr, 1, -1, 1}, 0, "t", {}},
        // Variable arity or a module row: a line too short for the fixed positions has no
        // keys at all, not the ones that happen to fit.
        {{"t.var", nullptr, -2, "", 0, nullptr, 1, 2, 1}, 0, "t a", {}},
        {{"t.mod", nullptr, 3, "", 0, nullptr, 1, 2, 1}, CMD_MODULE_COMMAND, "t a", {}},
        // A module row's step of 0 walks by one instead of forever.
        {{"t.step0", nullptr, 3, "", 0, nullptr, 1, 2, 0}, CMD_MODULE_COMMAND, "t a b", {1, 2}},
        // A module row never uses a built-in procedure, only its fixed positions.
        {{"t.modproc", nullptr, 2, "", 0, noKeysProc, 1, 1, 1}, CMD_MODULE_COMMAND, "t a", {1}},
        // A built-in procedure replaces the fixed positions.
        {{"t.proc", nullptr, 2, "", 0, noKeysProc, 1, 1, 1}, 0, "t a", {}},
        {{"t.none", nullptr, -1, "", 0, nullptr, 0, 0, 0}, 0, "t a b", {}},
    };
    for (rowCase &c : cases) {
        c.cmd.flags = c.flags;
        ArgVector args(words(c.line));
        EXPECT_EQ(positions(&c.cmd, args), c.keys) << c.cmd.name << ": " << c.line;
    }
}

TEST(KeysFixedPositionsDeathTest, ExactArityRowRunningPastTheLinePanics) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quarvCommand cmd{"t.exact", nullptr, 3, "", 0, nullptr, 1, 2, 1};
    ArgVector args(words("t a"));
    EXPECT_DEATH(positions(&cmd, args), "declared keys positions not matching the arity requirements");
}

}  // namespace
