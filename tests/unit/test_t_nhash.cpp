// Nested hashes: reply shapes that no command can reach from outside (a level without
// fields), JSON escapes, the deep copy a snapshot's tree gets, and the keyspace bookkeeping
// of TAMZO.NHSET.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db.h"
#include "multi.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"
#include "t_nhash.h"

namespace {

class NestedHashTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        c = fake();
    }
    std::string reply(const qobj *o) {
        const size_t before = clientOutput(c).size();
        writeNestedHashToClient(c, o);
        return clientOutput(c).substr(before);
    }
    static std::string json(const qobj *o) {
        sds s = writeNestedHashAsJson(sdsempty(), o);
        std::string out(s, sdslen(s));
        sdsfree(s);
        return out;
    }
    static void put(qobj *level, const char *field, qobj *value) {
        dictAdd(static_cast<dict *>(ptrFromObj(level)), sdsnew(field), value);
    }
    client *c = nullptr;
};

TEST_F(NestedHashTest, LevelsReplyByTheirFieldCount) {
    qobj *empty = createNestHashBucket();
    EXPECT_EQ(reply(empty), "*0\r\n");
    EXPECT_EQ(json(empty), "{}");

    qobj *one = createNestHashBucket();
    put(one, "f", createStringObject("v", 1));
    EXPECT_EQ(reply(one), "*2\r\n$1\r\nf\r\n$1\r\nv\r\n");  // no header for one field

    qobj *outer = createNestHashBucket();
    put(outer, "e", empty);
    EXPECT_EQ(reply(outer), "*2\r\n$1\r\ne\r\n*0\r\n");
    EXPECT_EQ(json(outer), "{\"e\" : {}}");
    put(outer, "o", one);
    const std::string r = reply(outer);
    EXPECT_EQ(r.substr(0, 4), "*2\r\n");  // the header counts fields, not nested items
    EXPECT_EQ(r.size(), std::string("*2\r\n*2\r\n$1\r\ne\r\n*0\r\n*2\r\n$1\r\no\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n").size());
    EXPECT_EQ(reply(nullptr), "$-1\r\n");
    decrRefCount(outer);
}

TEST_F(NestedHashTest, JsonStringsEscapeQuotesBackslashesControlBytesAndBadUtf8) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {std::string("\x00\x01\x1f\x20", 4), "\"\\u0000\\u0001\\u001f \""},
        {"\xc3\xa9\x7f", "\"\xc3\xa9\x7f\""},  // well-formed UTF-8 and DEL are copied
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
        // Bytes outside a well-formed sequence are escaped one by one: a stray byte, a lead
        // cut short (also at the end), an overlong form, a surrogate, a code point past U+10FFFF.
        {"a\xff" "b", "\"a\\u00ff" "b\""},
        {"\x80", "\"\\u0080\""},
        {"\xc3", "\"\\u00c3\""},
        {"\xe2\x82", "\"\\u00e2\\u0082\""},
        {"\xc3" "x", "\"\\u00c3" "x\""},
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},
        {"\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
        {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
    };
    for (const auto &tc : cases) {
        sds s = writeJsonValue(sdsnew("<"), tc.in.data(), tc.in.size());
        EXPECT_EQ(std::string(s, sdslen(s)), "<" + tc.out);
        sdsfree(s);
    }
}

TEST_F(NestedHashTest, ADuplicateTreeIsIndependentOfItsSource) {
    run(c, {"tamzo.nhset", "k.a.b", "1"});
    run(c, {"tamzo.nhset", "k.a.l", "x", "y"});
    dbAdd(db, str("copy"), nestedHashDup(lookupKeyRead(db, str("k"))));
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"a.b", "$3\r\n\"1\"\r\n"},
        {"a.l", "$9\r\n[\"x\",\"y\"]\r\n"},
        {"new", "-ERR no such key\r\n"},
    };
    for (const auto &[path, expected] : paths) {
        EXPECT_EQ(run(c, {"tamzo.nhget", "json", "k." + path}), expected);
        EXPECT_EQ(run(c, {"tamzo.nhget", "json", "copy." + path}), expected);
    }

    // Change the copy at every depth: the source keeps its tree.
    run(c, {"tamzo.nhset", "copy.a.b", "2"});
    run(c, {"tamzo.nhset", "copy.a.l", "z"});
    run(c, {"tamzo.nhset", "copy.new", "n"});
    for (const auto &[path, expected] : paths) EXPECT_EQ(run(c, {"tamzo.nhget", "json", "k." + path}), expected);
    EXPECT_EQ(run(c, {"tamzo.nhget", "copy.a.l"}), "$1\r\nz\r\n");
}

TEST_F(NestedHashTest, ASnapshotKeepsItsTreeWhileTheLiveKeyChanges) {
    run(c, {"tamzo.nhset", "k.a.b", "1"});
    const quarvDbPersistentDataSnapshot *s = db->createSnapshot(getMvccTstamp(), false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(run(c, {"tamzo.nhset", "k.a.b", "2"}), ":1\r\n");
    sds k = sdsnew("k");
    EXPECT_EQ(json(static_cast<const qobj *>(s->find_cached_threadsafe(k).val())), "{\"a\" : {\"b\" : \"1\"}}");
    sdsfree(k);
    EXPECT_EQ(run(c, {"tamzo.nhget", "k.a.b"}), "$1\r\n2\r\n");
    db->endSnapshot(s);
    EXPECT_EQ(run(c, {"tamzo.nhget", "json", "k"}), "$19\r\n{\"a\" : {\"b\" : \"2\"}}\r\n");
}

TEST_F(NestedHashTest, NhsetAddsThroughTheKeyspaceAndIsPropagatedAsSent) {
    PropagationRecorder recorder;
    const long long dirty = g_pserver->dirty;
    EXPECT_EQ(run(c, {"tamzo.nhset", "k.f", "v"}), ":0\r\n");
    EXPECT_EQ(run(c, {"tamzo.nhset", "k..f", "v"}), "-ERR syntax error\r\n");
    EXPECT_EQ(g_pserver->dirty - dirty, 1);
    EXPECT_EQ(recorder.ops(), (std::vector<std::vector<std::string>>{{"tamzo.nhset", "k.f", "v"}}));
    EXPECT_EQ(db->size(), 1u);
    // A failed command leaves no level behind.
    EXPECT_EQ(run(c, {"tamzo.nhset", "x." + std::string(200 * 2, '.'), "v"}), "-ERR syntax error\r\n");
    EXPECT_EQ(db->size(), 1u);
}

}  // namespace
