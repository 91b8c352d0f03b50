// The replica's reader of a storage fast-sync payload, fed token by token: a whole payload
// landing in the databases' providers, each refusal text, the metadata rules, the batches and
// the wait for them at the end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dumprestore.h"
#include "scripting.h"
#include "server_test_support.h"
#include "storedform.h"
#include "syncpayload.h"
#include "teststorage.h"

namespace {

// A token as the link hands it over: an array header, a bulk string or an integer.
struct Token {
    // Not explicit, so that the token tables can list plain strings next to Arr and Int. For those
    // two kinds n carries the array size or the value.
    Token(std::string sz) : kind('s'), s(std::move(sz)) {}
    Token(char k, long long v) : kind(k), n(v) {}
    char kind;
    long long n = 0;
    std::string s;
};
Token Arr(long long size) { return Token('a', size); }
Token Int(long long value) { return Token('i', value); }

class SyncPayloadTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        crc64InitOnce();
        setStoredPayloadCodec({appendDumpPayload, readDumpPayload});
        // The factory has to be in place before the databases initialize their providers. Database
        // 1 gets none, which listRecord relies on.
        g_pserver->m_pstorageFactory = &m_factory;
        for (int id : {0, 2}) g_pserver->db[id]->storageProviderInitialize();
        c = fake();
    }
    void TearDown() override {
        // Databases are emptied while their providers still exist. The factory pointer is reset
        // afterwards because m_factory dies with the fixture.
        for (int id : {0, 2}) {
            g_pserver->db[id]->clear(false, nullptr);
            g_pserver->db[id]->storageProviderDelete();
        }
        g_pserver->m_pstorageFactory = nullptr;
        KeyspaceTest::TearDown();
    }

    // A parser whose batches run at once on this thread, counted.
    std::unique_ptr<SnapshotPayloadParseState> parser() {
        // Since the job runs inside the callback, its keys are already in the provider when feed
        // returns. The callback captures the fixture, so the parser must not outlive it.
        return std::make_unique<SnapshotPayloadParseState>([this](std::function<void()> job) {
            ++batches;
            job();
        });
    }
    // Feeds tokens as the link does, trimming between them; the thrown text, or "" when none.
    static std::string feed(SnapshotPayloadParseState &p, const std::vector<Token> &tokens) {
        // Protocol refusals are thrown as C strings, and feeding stops at the first one. Anything
        // thrown with another type passes through and fails the test.
        try {
            for (const Token &t : tokens) {
                if (t.kind == 'a')
                    p.pushArray(t.n);
                else if (t.kind == 'i')
                    p.pushValue(t.n);
                else
                    p.pushValue(t.s.data(), static_cast<long long>(t.s.size()));
                // The last token is trimmed as well, so that a complete payload leaves depth() at
                // 0 when feed returns.
                p.trimState();
            }
        } catch (const char *sz) {
            return sz;
        }
        return "";
    }
    // The stored-form record of a string value without expiry.
    static std::string record(const std::string &value) {
        qobj *o = createStringObject(value.data(), value.size());
        sds s = serializeStoredRecord(nullptr, o);
        std::string r(s, sdslen(s));
        sdsfree(s);
        decrRefCount(o);
        return r;
    }

    // The stored-form record of a small list, made in database 1, which has no provider.
    std::string listRecord() {
        // The client has to be back on database 0 when this returns, because the tests read their
        // keys there without selecting it first.
        run(c, {"SELECT", "1"});
        run(c, {"RPUSH", "l", "a", "b"});
        sds k = sdsnew("l");
        dict_iter itr = g_pserver->db[1]->find(k);
        sdsfree(k);
        EXPECT_TRUE(itr);
        sds s = serializeStoredRecord(nullptr, static_cast<qobj *>(itr.val()));
        std::string r(s, sdslen(s));
        sdsfree(s);
        run(c, {"FLUSHDB"});
        run(c, {"SELECT", "0"});
        return r;
    }

    client *c = nullptr;
    int batches = 0;

private:
    TestStorageFactory m_factory;
};

TEST_F(SyncPayloadTest, WholePayloadLandsInEachDatabaseAndKeepsItsMetadata) {
    const std::string list = listRecord();
    auto p = parser();
    // The outer array has two children, the metadata and the databases. Metadata is an array of
    // name and value pairs. The second child holds one array per database, matched to the database
    // by position, and each of those holds pairs of key and record. Here databases 0, 1 and 2
    // carry 2, 0 and 2 keys.
    const std::vector<Token> tokens = {
        Arr(2),
        Arr(3),
        Arr(2), std::string("repl-id"), std::string(40, 'a'),
        Arr(2), std::string("repl-offset"), Int(1234),
        Arr(2), std::string("repl-stream-db"), Int(0),
        Arr(3),
        Arr(2), Arr(2), std::string("k1"), record("v1"), Arr(2), std::string("k2"), record("v2"),
        Arr(0),  // database 1 holds no key
        Arr(2), Arr(2), std::string("k3"), record("v3"), Arr(2), std::string("l"), list,
    };
    ASSERT_EQ(feed(*p, tokens), "");
    EXPECT_EQ(p->depth(), 0u);
    // One batch each for databases 0 and 2; the empty database 1 hands over nothing.
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(p->getMetaDataLongLong("repl-offset"), 1234);
    EXPECT_EQ(p->getMetaDataLongLong("repl-stream-db"), 0);
    EXPECT_EQ(std::string(p->getMetaDataStr("repl-id")), std::string(40, 'a'));
    EXPECT_THROW(p->getMetaDataStr("repl-offset"), bool) << "an integer field is not a string one";

    EXPECT_EQ(run(c, {"GET", "k1"}), "$2\r\nv1\r\n");
    EXPECT_EQ(run(c, {"GET", "k2"}), "$2\r\nv2\r\n");
    // k3 was sent in the third array, so finding it here would mean that positions were mixed up.
    EXPECT_EQ(run(c, {"GET", "k3"}), "$-1\r\n");
    run(c, {"SELECT", "2"});
    EXPECT_EQ(run(c, {"GET", "k3"}), "$2\r\nv3\r\n");
    EXPECT_EQ(run(c, {"LRANGE", "l", "0", "-1"}), "*2\r\n$1\r\na\r\n$1\r\nb\r\n");
    run(c, {"SELECT", "0"});
}

TEST_F(SyncPayloadTest, EmptyPayloadCompletesAndLacksEveryField) {
    auto p = parser();
    ASSERT_EQ(feed(*p, {Arr(2), Arr(0), Arr(0)}), "");
    EXPECT_EQ(p->depth(), 0u);
    // A missing field throws a bool, not the C string of a protocol refusal, so a caller that
    // handles both needs two catch clauses.
    EXPECT_THROW(p->getMetaDataStr("repl-id"), bool);
    EXPECT_THROW(p->getMetaDataLongLong("repl-offset"), bool);
}

TEST_F(SyncPayloadTest, RefusalsTable) {
    const std::string rec = record("v");
    std::string listrec = listRecord();
    listrec.back() ^= 0x5a;  // the payload's checksum no longer matches
    struct Case {
        const char *what;
        std::vector<Token> tokens;
        const char *text;
    };
    // Array sizes are often declared larger than the format allows, so that the parser's own shape
    // rules refuse the extra element and not an exhausted count: a pair sent as Arr(3) still has
    // room by its count when the third string arrives. The texts are compared letter by letter, so
    // rewording a message in the parser means changing it here too.
    const std::vector<Case> cases = {
        {"an array after the end", {Arr(2), Arr(0), Arr(0), Arr(1)}, "Bad Protocol: unexpected trailing data"},
        {"a string after the end", {Arr(2), Arr(0), Arr(0), std::string("x")},
         "Bad Protocol: unexpected trailing bulk string"},
        {"an integer after the end", {Arr(2), Arr(0), Arr(0), Int(1)}, "Bad Protocol: unexpected integer value"},
        {"a third child of the outer array", {Arr(3), Arr(0), Arr(0), Arr(1)}, "Bad protocol: corrupt state"},
        {"an array inside a pair", {Arr(2), Arr(1), Arr(2), Arr(1)}, "Bad protocol: corrupt state"},
        {"a third string in a pair", {Arr(2), Arr(1), Arr(3), std::string("a"), std::string("b"), std::string("c")},
         "Bad protocol: Unexpected value"},
        {"a string straight in the metadata", {Arr(2), Arr(1), std::string("a")},
         "Bad Protocol: unexpected bulk string out of KV pair"},
        {"a string straight in a database", {Arr(2), Arr(0), Arr(1), Arr(1), std::string("a")},
         "Bad Protocol: unexpected bulk string out of KV pair"},
        {"an integer first in a pair", {Arr(2), Arr(1), Arr(2), Int(1)}, "Bad Protocol: unexpected integer value"},
        {"an integer as a key's value", {Arr(2), Arr(0), Arr(1), Arr(1), Arr(2), std::string("k"), Int(1)},
         "Bad Protocol: unexpected integer value"},
        {"a string after an integer value", {Arr(2), Arr(1), Arr(3), std::string("n"), Int(1), std::string("x")},
         "Bad Protocol: Got array when expecing a string"},
        {"an integer field sent twice",
         {Arr(2), Arr(2), Arr(2), std::string("n"), Int(1), Arr(2), std::string("n"), Int(2)},
         "Bad Protocol: metadata field sent twice"},
        {"a record cut inside its header", {Arr(2), Arr(0), Arr(1), Arr(1), Arr(2), std::string("k"), rec.substr(0, 10)},
         "Bad Protocol: corrupt record"},
        {"a record whose checksum fails", {Arr(2), Arr(0), Arr(1), Arr(1), Arr(2), std::string("k"), listrec},
         "Bad Protocol: corrupt record"},
    };
    for (const Case &tc : cases) {
        // Each case needs a new parser, since a refusal leaves the old one stopped in the middle
        // of a payload.
        auto p = parser();
        EXPECT_EQ(feed(*p, tc.tokens), tc.text) << tc.what;
    }
    EXPECT_EQ(batches, 0) << "nothing refused reaches a provider";
}

TEST_F(SyncPayloadTest, StringFieldSentTwiceKeepsTheFirst) {
    auto p = parser();
    ASSERT_EQ(feed(*p, {Arr(2), Arr(2), Arr(2), std::string("repl-id"), std::string("first"), Arr(2),
                        std::string("repl-id"), std::string("second"), Arr(0)}),
              "");
    // Unlike an integer field, whose repetition is refused in the table above, a repeated string
    // field is accepted and its later value ignored.
    EXPECT_EQ(std::string(p->getMetaDataStr("repl-id")), "first");
}

TEST_F(SyncPayloadTest, LuaMetadataDefinesTheScriptOrRefuses) {
    if (g_pserver->lua == nullptr) scriptingInit(1);
    auto p = parser();
    // The databases array is never sent, so the script must be defined as soon as its pair is
    // complete, without waiting for the end of the payload.
    ASSERT_EQ(feed(*p, {Arr(2), Arr(1), Arr(2), std::string("LUA"), std::string("return 'from-master'")}), "");
    // EVALSHA finds a script by the SHA1 of its text, so changing the script above requires a new
    // digest here.
    EXPECT_EQ(run(c, {"EVALSHA", "cebc03e55af0b56e00718a224088275d71fe436e", "0"}), "$11\r\nfrom-master\r\n");

    auto bad = parser();
    // The lowercase name shows that the field is matched without regard to case. The open
    // parenthesis makes the script fail to compile.
    EXPECT_EQ(feed(*bad, {Arr(2), Arr(1), Arr(2), std::string("lua"), std::string("return (")}),
              "Can't load Lua script");
}

TEST_F(SyncPayloadTest, DatabaseBeyondTheConfiguredCountIsParsedAndDropped) {
    auto p = parser();
    // With 16 databases configured this announces 17: sixteen empty arrays, then one at index 16
    // with a single key. The parser must still consume that key for the depth to reach 0.
    std::vector<Token> tokens = {Arr(2), Arr(0), Arr(cserver.dbnum + 1)};
    for (int i = 0; i < cserver.dbnum; i++) tokens.push_back(Arr(0));
    for (const Token &t : {Arr(1), Arr(2), Token("k"), Token(record("v"))}) tokens.push_back(t);
    ASSERT_EQ(feed(*p, tokens), "");
    EXPECT_EQ(p->depth(), 0u);
    EXPECT_EQ(batches, 0);
}

TEST_F(SyncPayloadTest, LargeDatabaseIsHandedOverBeforeItEnds) {
    auto p = parser();
    // The value alone is half the limit and the record adds its header, so one record stays below
    // FLUSH_BYTES and two go past it.
    const std::string big = record(std::string(SnapshotPayloadParseState::FLUSH_BYTES / 2, 'x'));
    ASSERT_EQ(feed(*p, {Arr(2), Arr(0), Arr(1), Arr(3), Arr(2), std::string("a"), big}), "");
    EXPECT_EQ(batches, 0);
    ASSERT_EQ(feed(*p, {Arr(2), std::string("b"), big}), "");
    EXPECT_EQ(batches, 1) << "64 MiB queued goes before the database ends";
    ASSERT_EQ(feed(*p, {Arr(2), std::string("c"), record("small")}), "");
    // The small record is far below the limit, so it is the end of the database that sends it.
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(run(c, {"STRLEN", "b"}), ":" + std::to_string(SnapshotPayloadParseState::FLUSH_BYTES / 2) + "\r\n");
    EXPECT_EQ(run(c, {"GET", "c"}), "$5\r\nsmall\r\n");
}

TEST_F(SyncPayloadTest, TheEndWaitsForBatchesInsertedElsewhere) {
    // Declared before the parser, whose callback refers to it, so the vector is destroyed after
    // the parser.
    std::vector<std::thread> threads;
    SnapshotPayloadParseState p([&](std::function<void()> job) {
        // Late on purpose: the end must not come before the insert.
        threads.emplace_back([job = std::move(job)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            job();
        });
    });
    ASSERT_EQ(feed(p, {Arr(2), Arr(0), Arr(1), Arr(1), Arr(2), std::string("late"), record("v")}), "");
    // Checked before the threads are joined: the wait must have happened inside the parser while
    // it took the last token, not in this test.
    EXPECT_EQ(p.insertsInFlight.load(), 0);
    EXPECT_EQ(run(c, {"GET", "late"}), "$1\r\nv\r\n");
    for (auto &t : threads) t.join();
}

TEST(SlabAllocatorTest, SmallRequestsShareASlabAndALargeOneGetsItsOwn) {
    SlabAllocator a;
    char *p1 = a.allocate(10);
    char *p2 = a.allocate(20);
    // Requests are packed without padding, so returned pointers carry no alignment.
    EXPECT_EQ(p2, p1 + 10);
    EXPECT_EQ(a.slabs(), 1u);
    a.allocate(SlabAllocator::SLAB_SIZE + 1);
    EXPECT_EQ(a.slabs(), 2u);
    // The first slab has 30 bytes used, so SLAB_SIZE - 20 more would overrun it by 10, and the
    // oversized slab has no room left either. A third slab is the only choice.
    a.allocate(SlabAllocator::SLAB_SIZE - 20);
    EXPECT_EQ(a.slabs(), 3u) << "the large slab is full";
}

}  // namespace
