// SORT in-process: the keys and hash fields a pattern selects, the order of entries with
// equal scores and missing weights, the form SORT ... STORE travels in, the deterministic
// order for scripts, and the sorted value left untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"
#include "sort.h"
#include "t_zset.h"
#include "ziplist.h"

namespace {

class SortTest : public KeyspaceTest {
protected:
    // The text lookupKeyByPattern selects, or "(nil)".
    std::string byPattern(const std::string &pattern, qobj *element) {
        qobj *o = lookupKeyByPattern(db, str(pattern), element, 0);
        if (o == nullptr) return "(nil)";
        std::string text = objectText(o);
        decrRefCount(o);
        return text;
    }
};

TEST_F(SortTest, PatternsSelectKeysAndHashFields) {
    client *c = fake();
    run(c, {"MSET", "w_7", "seven", "w_", "empty element", "7_*", "first star only"});
    run(c, {"RPUSH", "list_7", "a"});
    run(c, {"HSET", "h_7", "f", "field f", "f->g", "field f->g", "", "empty field"});
    run(c, {"SET", std::string("b\0in_7", 6), "binary key"});
    struct Case {
        const char *pattern;
        std::string want;
    };
    const Case cases[] = {
        {"#", "7"},                     // the element itself
        {"w_*", "seven"},
        {"nostar", "(nil)"},            // no "*": nothing
        {"w_*->", "(nil)"},             // "->" with nothing after it is part of the key: w_7->
        {"h_*->f", "field f"},
        {"h_*->f->g", "field f->g"},    // the field is everything after the first "->"
        {"h_*->missing", "(nil)"},
        {"w_*->f", "(nil)"},            // a field of a string: nothing
        {"h_*", "(nil)"},               // a hash where a string is wanted
        {"list_*", "(nil)"},            // another type
        {"missing_*", "(nil)"},
        {"*_*", "first star only"},     // only the first "*" is replaced
    };
    // An integer-encoded element is substituted as its decimal text.
    qobj *seven = createStringObjectFromLongLongWithOptions(7, 0);
    ASSERT_EQ(seven->encoding, OBJ_ENCODING_INT);
    for (const Case &k : cases) {
        EXPECT_EQ(byPattern(k.pattern, seven), k.want) << k.pattern;
        EXPECT_EQ(byPattern(k.pattern, str("7")), k.want) << k.pattern;
    }
    decrRefCount(seven);
    EXPECT_EQ(byPattern("w_*->", str("x")), "(nil)") << "w_x-> must not be found with the arrow cut away";
    run(c, {"SET", "w_x->", "arrow key"});
    EXPECT_EQ(byPattern("w_*->", str("x")), "arrow key");
    EXPECT_EQ(byPattern("w_*", str("")), "empty element");
    EXPECT_EQ(byPattern(std::string("b\0in_*", 6), str("7")), "binary key");
}

TEST_F(SortTest, EqualScoresAndMissingWeightsHaveAFixedOrder) {
    client *c = fake();
    run(c, {"RPUSH", "l", "b", "c", "a", "d"});
    // Equal numeric weights fall back to the elements' bytes, in both directions.
    run(c, {"MSET", "w_a", "1", "w_b", "1", "w_c", "0", "w_d", "1"});
    EXPECT_EQ(run(c, {"SORT", "l", "BY", "w_*"}), "*4\r\n$1\r\nc\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nd\r\n");
    EXPECT_EQ(run(c, {"SORT", "l", "BY", "w_*", "DESC"}), "*4\r\n$1\r\nd\r\n$1\r\nb\r\n$1\r\na\r\n$1\r\nc\r\n");
    // ALPHA by weights: entries without a weight come first (last with DESC).
    run(c, {"DEL", "w_a", "w_b", "w_c", "w_d"});
    run(c, {"MSET", "w_a", "zz", "w_c", "aa"});
    const std::string asc = run(c, {"SORT", "l", "BY", "w_*", "ALPHA", "LIMIT", "2", "2"});
    EXPECT_EQ(asc, "*2\r\n$1\r\nc\r\n$1\r\na\r\n");
    const std::string desc = run(c, {"SORT", "l", "BY", "w_*", "ALPHA", "DESC", "LIMIT", "0", "2"});
    EXPECT_EQ(desc, "*2\r\n$1\r\na\r\n$1\r\nc\r\n");
    EXPECT_EQ(run(c, {"SORT", "l", "BY", "w_*", "ALPHA", "STORE", "dst"}), ":4\r\n");
    EXPECT_EQ(run(c, {"LRANGE", "dst", "2", "-1"}), "*2\r\n$1\r\nc\r\n$1\r\na\r\n");
}

TEST_F(SortTest, StoreTravelsAsReceivedAndAPlainSortNotAtAll) {
    client *c = fake();
    run(c, {"SADD", "s", "3", "1", "2"});
    PropagationRecorder rec;
    EXPECT_EQ(run(c, {"SORT", "s", "DESC"}), "*3\r\n$1\r\n3\r\n$1\r\n2\r\n$1\r\n1\r\n");
    EXPECT_TRUE(rec.ops().empty()) << "a sort that stores nothing changes nothing";
    EXPECT_EQ(run(c, {"SORT", "s", "BY", "nosort", "STORE", "dst"}), ":3\r\n");
    // Missing source: the destination goes, and so does the command.
    EXPECT_EQ(run(c, {"SORT", "nothing", "STORE", "dst"}), ":0\r\n");
    EXPECT_EQ(run(c, {"SORT", "nothing", "STORE", "dst"}), ":0\r\n");
    const std::vector<std::vector<std::string>> want = {{"SORT", "s", "BY", "nosort", "STORE", "dst"},
                                                        {"SORT", "nothing", "STORE", "dst"}};
    EXPECT_EQ(rec.ops(), want) << "the second delete found nothing to delete";
}

TEST_F(SortTest, UnsortedSetIsOrderedByBytesForScripts) {
    client *c = fake();
    // Enough members for a hash table, whose order is not the bytes'.
    std::vector<std::string> sadd = {"SADD", "s"};
    for (int i = 0; i < 40; i++) sadd.push_back("m" + std::to_string(i * 7919 % 1000));
    run(c, sadd);
    std::vector<std::string> sorted(sadd.begin() + 2, sadd.end());
    std::sort(sorted.begin(), sorted.end());
    std::string want = "*40\r\n";
    for (const std::string &m : sorted) want += "$" + std::to_string(m.size()) + "\r\n" + m + "\r\n";

    const std::string plain = run(c, {"SORT", "s", "BY", "nosort"});
    EXPECT_NE(plain, want) << "a normal client gets the table's order";
    client *script = fake();
    script->flags |= CLIENT_IS_SCRIPT;
    withArgs(script, {"SORT", "s", "BY", "nosort"}, [&] { sortCommand(script); });
    EXPECT_EQ(clientOutput(script), want);
}

TEST_F(SortTest, CompactSortedSetIsConvertedOnAPrivateCopy) {
    client *c = fake();
    run(c, {"ZADD", "z", "3", "c", "1", "a", "2", "b"});
    qobj *before = lookupKeyRead(db, str("z"));
    ASSERT_EQ(before->encoding, OBJ_ENCODING_ZIPLIST);
    const std::string ziplistBytes(static_cast<char *>(ptrFromObj(before)), ziplistBlobLen(static_cast<unsigned char *>(ptrFromObj(before))));
    EXPECT_EQ(run(c, {"SORT", "z", "BY", "nosort", "DESC", "LIMIT", "0", "2"}), "*2\r\n$1\r\nc\r\n$1\r\nb\r\n");
    EXPECT_EQ(run(c, {"SORT", "z", "ALPHA", "STORE", "dst"}), ":3\r\n");
    qobj *after = lookupKeyRead(db, str("z"));
    EXPECT_EQ(after, before);
    ASSERT_EQ(after->encoding, OBJ_ENCODING_ZIPLIST);
    EXPECT_EQ(std::string(static_cast<char *>(ptrFromObj(after)), ziplistBlobLen(static_cast<unsigned char *>(ptrFromObj(after)))),
              ziplistBytes);
}

TEST_F(SortTest, ClusterModeRefusesPatternsThatReadKeys) {
    client *c = fake();
    run(c, {"RPUSH", "l", "2", "1"});
    // Keys built from patterns may live on other nodes.
    struct ClusterMode {
        ClusterMode() { g_pserver->cluster_enabled = 1; }
        ~ClusterMode() { g_pserver->cluster_enabled = 0; }
    } cluster;
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    };
    const Case cases[] = {
        {{"SORT", "l", "BY", "w_*"}, "-ERR BY option of SORT denied in Cluster mode.\r\n"},
        {{"SORT", "l", "GET", "#"}, "-ERR GET option of SORT denied in Cluster mode.\r\n"},
        {{"SORT", "l", "BY", "nosort", "GET", "v_*"}, "-ERR GET option of SORT denied in Cluster mode.\r\n"},
        {{"SORT", "l", "BY", "nosort"}, "*2\r\n$1\r\n2\r\n$1\r\n1\r\n"},
        {{"SORT", "l"}, "*2\r\n$1\r\n1\r\n$1\r\n2\r\n"},
    };
    for (const Case &k : cases) {
        client *one = fake();
        withArgs(one, k.args, [&] { sortCommand(one); });
        EXPECT_EQ(clientOutput(one), k.reply) << k.args.back();
    }
}

}  // namespace
