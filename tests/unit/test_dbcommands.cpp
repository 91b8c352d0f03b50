/*
 * Tests key-space commands at two levels: the cursor parser and the key filter are called as plain
 * functions, while whole commands run in-process on a fake client against real databases. Command
 * tests compare exact QSP reply text; because a client's output keeps growing, code that calls a
 * command function directly notes the length first and reads only what follows. Scans inside one
 * value go through scanValue, which splits a reply into cursor and elements, and scanValueAll,
 * which repeats it until the cursor is 0. Several tests also read key counts, expiry times or the
 * dirty counter, since a correct reply alone would not show what was deleted, moved or propagated.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbcommands.h"
#include "intset.h"
#include "clientpause.h"
#include "commands.h"
#include "config.h"
#include "db.h"
#include "dispatch.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"
#include "util.h"
#include "ziplist.h"

namespace {

// ---- Pure parts ----

TEST(ScanCursor, AcceptsWhatStrtoulReadsWholeAndRefusesTheRest) {
    struct Case {
        std::string text;
        bool ok;
        unsigned long cursor;
    };
    // An empty text counts as cursor 0. With a 64-bit unsigned long, 18446744073709551615 is the
    // largest value accepted and one more is refused as an overflow. The last row is three bytes
    // long with a NUL in the middle, so it fails only if the parser honours the length instead of
    // stopping at the NUL and reading 1.
    const Case cases[] = {
        {"0", true, 0},
        {"", true, 0},
        {"12345", true, 12345},
        {"18446744073709551615", true, ULONG_MAX},
        {"+7", true, 7},
        {"-1", true, ULONG_MAX},  // strtoul wraps a negative text
        {"18446744073709551616", false, 0},
        {"abc", false, 0},
        {"12abc", false, 0},
        {"1 ", false, 0},
        {" 1", false, 0},
        {"\t1", false, 0},
        {std::string("1\0" "2", 3), false, 0},
    };
    for (const Case &tc : cases) {
        // No accepted row expects 99, so a parser that reported success without storing a cursor
        // would be caught.
        unsigned long cursor = 99;
        EXPECT_EQ(parseScanCursor(tc.text.data(), tc.text.size(), &cursor), tc.ok) << '"' << tc.text << '"';
        // For a refused text only the result is checked; the 0 in those rows is filler and
        // promises nothing about the cursor.
        if (tc.ok) {
            EXPECT_EQ(cursor, tc.cursor) << tc.text;
        }
    }
}

TEST(ScanFilter, MatchesTextAndIntegerEncodingsByTheirDecimalText) {
    qobj *raw = createRawStringObject("user:1000", 9);
    qobj *emb = createEmbeddedStringObject("user:7", 6);
    qobj *num = createObject(OBJ_STRING, nullptr);
    num->encoding = OBJ_ENCODING_INT;
    // An integer-encoded string keeps its number in the pointer field itself. The cast goes
    // through intptr_t so that -1234 is widened to pointer size with its sign.
    num->setptr(reinterpret_cast<void *>(static_cast<intptr_t>(-1234)));
    struct Case {
        const qobj *o;
        const char *pat;
        bool filtered;
    };
    // filtered is true when the key does not match and would be left out. "user:?" allows exactly
    // one character after the colon, so it drops user:1000 and keeps user:7. For the number, "*3?"
    // matches because the star takes "-12" from "-1234", leaving "34".
    const Case cases[] = {
        {raw, "user:*", false}, {raw, "user:?", true},   {raw, "USER:*", true}, {emb, "user:?", false},
        {emb, "*:[0-9]", false}, {num, "-12*", false},   {num, "-1234", false}, {num, "1234", true},
        {num, "*3?", false},
    };
    for (const Case &tc : cases)
        EXPECT_EQ(filterKey(tc.o, GlobPattern(tc.pat, strlen(tc.pat), false)), tc.filtered) << tc.pat;
    decrRefCount(raw);
    decrRefCount(emb);
    decrRefCount(num);
}

// ---- Commands run in-process ----

// A QSP reply of the scan shape: the cursor and the elements.
struct ScanReply {
    std::string cursor;
    std::vector<std::string> elements;
};

// Puts the text from pos up to the next CRLF in line and returns the position just after that
// CRLF. There must be a CRLF at or after pos.
size_t readLine(const std::string &s, size_t pos, std::string *line) {
    const size_t end = s.find("\r\n", pos);
    *line = s.substr(pos, end - pos);
    return end + 2;
}

// Reads one non-nil bulk string and returns the position after its closing CRLF. For
// "$4\r\nlive\r\n" at 0 the header ends at 4, the body is 4 to 7 and the result is 10. The body is
// cut by its length, so it may itself contain CRLF.
size_t readBulk(const std::string &s, size_t pos, std::string *out) {
    std::string hdr;
    pos = readLine(s, pos, &hdr);
    EXPECT_EQ(hdr[0], '$') << s;
    const size_t len = std::stoul(hdr.substr(1));
    *out = s.substr(pos, len);
    return pos + len + 2;
}

ScanReply parseScanReply(const std::string &s) {
    ScanReply r;
    std::string line;
    size_t pos = readLine(s, 0, &line);
    EXPECT_EQ(line, "*2") << s;
    pos = readBulk(s, pos, &r.cursor);
    pos = readLine(s, pos, &line);
    EXPECT_EQ(line[0], '*') << s;
    const size_t n = std::stoul(line.substr(1));
    for (size_t i = 0; i < n; i++) {
        std::string e;
        pos = readBulk(s, pos, &e);
        r.elements.push_back(e);
    }
    // Ending exactly at the end of the text shows that the element count was right and that
    // nothing was written after the reply.
    EXPECT_EQ(pos, s.size()) << s;
    return r;
}

class DbCommandsTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        updateCachedTime();
        c = fake();
    }

    // One step of a per-value scan of o: args are the whole command line (name, key,
    // cursor, options), as SSCAN/HSCAN/ZSCAN hand them over.
    ScanReply scanValue(qobj *o, const std::vector<std::string> &args) {
        // The client's output still holds earlier replies, so this call's reply is whatever lies
        // beyond the present length.
        const size_t before = clientOutput(c).size();
        withArgs(c, args, [&] {
            unsigned long cursor;
            EXPECT_EQ(parseScanCursorOrReply(c, c->argv[2], &cursor), C_OK);
            scanGenericCommand(c, o, cursor);
        });
        return parseScanReply(clientOutput(c).substr(before));
    }

    // Every element of a full per-value scan, walking the cursor to 0.
    std::vector<std::string> scanValueAll(qobj *o, std::vector<std::string> options) {
        std::vector<std::string> all;
        std::string cursor = "0";
        // The bound turns a cursor that never comes back to 0 into a test failure instead of a
        // hang.
        for (int steps = 0; steps < 100000; steps++) {
            std::vector<std::string> args = {"xscan", "key", cursor};
            args.insert(args.end(), options.begin(), options.end());
            ScanReply r = scanValue(o, args);
            // Elements are kept as they come, repeats included; callers that walk a hash table put
            // them into a map, where a field returned twice counts once.
            all.insert(all.end(), r.elements.begin(), r.elements.end());
            if (r.cursor == "0") return all;
            cursor = r.cursor;
        }
        ADD_FAILURE() << "the scan did not end";
        return all;
    }

    // A string key in db, added directly so the tests do not lean on SET.
    static void addKey(quarvDb *db, const char *name) {
        // The key's own reference is dropped after the add, while the value's only reference is
        // handed to dbAdd.
        qobj *key = createStringObject(name, strlen(name));
        dbAdd(db, key, createStringObject("v", 1));
        decrRefCount(key);
    }

    client *c = nullptr;
};

TEST_F(DbCommandsTest, MexistsAnswersBooleansInQsp3AndIntegersInQsp2) {
    addKey(c->db, "a");
    addKey(c->db, "c");
    EXPECT_EQ(run(fake(3), {"tamzo.mexists", "a", "b", "c"}), "*3\r\n#t\r\n#f\r\n#t\r\n");
    EXPECT_EQ(run(fake(2), {"tamzo.mexists", "a", "b", "c"}), "*3\r\n:1\r\n:0\r\n:1\r\n");
}

TEST_F(DbCommandsTest, ExpiredKeysAreNeverListedAndScanDeletesThem) {
    addKey(c->db, "live");
    addKey(c->db, "gone");
    qobj *key = createStringObject("gone", 4);
    setExpire(c, c->db, key, nullptr, mstime() - 1000);
    EXPECT_EQ(run(c, {"keys", "*"}), "*1\r\n$4\r\nlive\r\n");
    EXPECT_EQ(c->db->size(), 2u) << "KEYS only reads";
    // KEYS has to run before this, while the expired key is still there to be hidden. COUNT is
    // well above the two keys, so a single step covers them and the cursor is already 0.
    EXPECT_EQ(run(c, {"scan", "0", "count", "100"}), "*2\r\n$1\r\n0\r\n*1\r\n$4\r\nlive\r\n");
    EXPECT_EQ(c->db->size(), 1u) << "SCAN on a master deletes what it finds expired";
    decrRefCount(key);
}

TEST_F(DbCommandsTest, RandomkeyFindsTheLiveKeyBehindManyExpiredOnes) {
    // More expired keys than any fixed number of draws: each draw deletes one, and the
    // answer is the live key, never nil.
    const long long past = mstime() - 1000;
    for (int i = 0; i < 300; i++) {
        const std::string name = "old:" + std::to_string(i);
        addKey(c->db, name.c_str());
        qobj *key = createStringObject(name.data(), name.size());
        setExpire(c, c->db, key, nullptr, past);
        decrRefCount(key);
    }
    addKey(c->db, "live");
    EXPECT_EQ(run(c, {"randomkey"}), "$4\r\nlive\r\n");

    run(c, {"del", "live"});
    // How many expired keys the first call removed depends on its draws; this call has to remove
    // all that remain before it can answer nil, which the size of 0 then confirms.
    EXPECT_EQ(run(c, {"randomkey"}), "$-1\r\n") << "only expired keys left: they go and nothing is found";
    EXPECT_EQ(c->db->size(), 0u);
}

TEST_F(DbCommandsTest, RandomkeyEndsWhenExpiredKeysCannotBeDeleted) {
    // With writes paused an expired key stays; the draw must still end, with some key.
    const long long past = mstime() - 1000;
    for (const char *name : {"a", "b"}) {
        addKey(c->db, name);
        qobj *key = createStringObject(name, 1);
        setExpire(c, c->db, key, nullptr, past);
        decrRefCount(key);
    }
    g_pserver->client_pause_type = CLIENT_PAUSE_WRITE;
    // The pause ends an hour from now, so it cannot run out while the command is drawing keys.
    g_pserver->client_pause_end_time = mstime() + 3600 * 1000;
    const size_t before = clientOutput(c).size();
    randomkeyCommand(c);
    const std::string reply = clientOutput(c).substr(before);
    // The pause is lifted before the checks, so nothing that follows runs with writes paused.
    g_pserver->client_pause_type = CLIENT_PAUSE_OFF;
    g_pserver->client_pause_end_time = 0;
    EXPECT_TRUE(reply == "$1\r\na\r\n" || reply == "$1\r\nb\r\n") << reply;
    EXPECT_EQ(c->db->size(), 2u);
}

TEST_F(DbCommandsTest, RenameAndMoveHandTheExpiryOverWithTheValue) {
    addKey(c->db, "k");
    qobj *k = createStringObject("k", 1);
    qobj *k2 = createStringObject("k2", 2);
    const long long when = mstime() + 100000;
    setExpire(c, c->db, k, nullptr, when);

    EXPECT_EQ(run(c, {"rename", "k", "k2"}), "+OK\r\n");
    EXPECT_EQ(getExpireTime(c->db, k), -1);
    EXPECT_EQ(getExpireTime(c->db, k2), when);
    // The value carries its own expiry mark besides the time looked up by key, and both must
    // survive the rename. The expire count of 1 below shows that the entry moved and left no
    // second one under the old name.
    EXPECT_TRUE(lookupKeyRead(c->db, k2)->FExpires());
    EXPECT_EQ(c->db->expireSize(), 1u);

    EXPECT_EQ(run(c, {"move", "k2", "1"}), ":1\r\n");
    EXPECT_EQ(c->db->expireSize(), 0u);
    quarvDb *db1 = g_pserver->db[1];
    EXPECT_EQ(getExpireTime(db1, k2), when);
    EXPECT_TRUE(lookupKeyRead(db1, k2)->FExpires());
    decrRefCount(k);
    decrRefCount(k2);
}

TEST_F(DbCommandsTest, IntsetAndZiplistValuesAreReturnedWholeWithCursorZero) {
    qobj *set = createIntsetObject();
    uint8_t ok;
    // An add can return a different block when the set grows, so the object's pointer is replaced
    // after each one.
    for (int64_t v : {5, -3, 1000000})
        set->setptr(intsetAdd(static_cast<intset *>(ptrFromObj(set)), v, &ok));
    ScanReply r = scanValue(set, {"sscan", "key", "0", "COUNT", "1"});
    EXPECT_EQ(r.cursor, "0");
    // The order is left open, but a multiset would still show an element returned twice. All three
    // come back despite COUNT 1.
    EXPECT_EQ(std::multiset<std::string>(r.elements.begin(), r.elements.end()),
              (std::multiset<std::string>{"-3", "5", "1000000"}));
    r = scanValue(set, {"sscan", "key", "0", "MATCH", "-*"});
    EXPECT_EQ(r.elements, std::vector<std::string>{"-3"});

    qobj *hash = createHashObject();
    unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(hash));
    // Entries alternate field and value: name/field-value, f2/123, other/f-lookalike. Two values
    // begin with f under fields that do not, so a pattern wrongly applied to values would show.
    // The list may move on each push, so the final pointer is stored in the object afterwards.
    for (const char *s : {"name", "field-value", "f2", "123", "other", "f-lookalike"})
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(s), strlen(s), ZIPLIST_TAIL);
    hash->setptr(zl);
    r = scanValue(hash, {"hscan", "key", "0", "COUNT", "1"});
    EXPECT_EQ(r.cursor, "0");
    EXPECT_EQ(r.elements, (std::vector<std::string>{"name", "field-value", "f2", "123", "other", "f-lookalike"}));
    // The pattern applies to fields; a value that would match stays only with its field.
    r = scanValue(hash, {"hscan", "key", "0", "MATCH", "f*"});
    EXPECT_EQ(r.elements, (std::vector<std::string>{"f2", "123"}));
    decrRefCount(set);
    decrRefCount(hash);
}

TEST_F(DbCommandsTest, HashTableValuesAreWalkedByCursorInFieldValuePairs) {
    dict *d = dictCreate(&hashDictType, nullptr);
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 500; i++) {
        const std::string f = "field:" + std::to_string(i), v = "value:" + std::to_string(i);
        dictAdd(d, sdsnewlen(f.data(), f.size()), sdsnewlen(v.data(), v.size()));
        expected[f] = v;
    }
    qobj *hash = createObject(OBJ_HASH, d);
    hash->encoding = OBJ_ENCODING_HT;

    // A COUNT of 7 against 500 fields makes the walk take many steps, so the cursor has to carry
    // it across the whole table. An odd total would mean a field was returned without its value.
    std::vector<std::string> all = scanValueAll(hash, {"COUNT", "7"});
    ASSERT_EQ(all.size() % 2, 0u);
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < all.size(); i += 2) got[all[i]] = all[i + 1];
    EXPECT_EQ(got, expected);

    all = scanValueAll(hash, {"MATCH", "field:1?", "COUNT", "1000"});
    std::map<std::string, std::string> matched;
    for (size_t i = 0; i < all.size(); i += 2) matched[all[i]] = all[i + 1];
    // "field:1?" takes exactly one more character, so it matches field:10 to field:19, but neither
    // field:1 nor field:100.
    EXPECT_EQ(matched.size(), 10u);
    for (const auto &[f, v] : matched) EXPECT_EQ(expected.at(f), v);
    decrRefCount(hash);
}

TEST_F(DbCommandsTest, PerValueScansRefuseTypeAndBadCounts) {
    qobj *set = createSetObject();
    dictAdd(static_cast<dict *>(ptrFromObj(set)), sdsnew("m"), nullptr);
    // A value's elements have no type to select by, so TYPE is refused here. COUNT 0 is a number
    // but below the minimum and gives a syntax error, while "x" fails earlier as a non-integer.
    // MATCH fails for want of a pattern.
    const struct {
        std::vector<std::string> options;
        const char *reply;
    } cases[] = {
        {{"TYPE", "string"}, "-ERR syntax error\r\n"},
        {{"COUNT", "0"}, "-ERR syntax error\r\n"},
        {{"COUNT", "x"}, "-ERR value is not an integer or out of range\r\n"},
        {{"MATCH"}, "-ERR syntax error\r\n"},
    };
    for (const auto &tc : cases) {
        std::vector<std::string> args = {"sscan", "key", "0"};
        args.insert(args.end(), tc.options.begin(), tc.options.end());
        const size_t before = clientOutput(c).size();
        withArgs(c, args, [&] { scanGenericCommand(c, set, 0); });
        EXPECT_EQ(clientOutput(c).substr(before), tc.reply) << args[3];
    }
    // A huge COUNT is only a bound: the whole small set comes back at once.
    ScanReply r = scanValue(set, {"sscan", "key", "0", "COUNT", "9223372036854775807"});
    EXPECT_EQ(r.cursor, "0");
    EXPECT_EQ(r.elements, std::vector<std::string>{"m"});
    decrRefCount(set);
}

// What each flush or swap adds to the dirty counter decides whether it reaches the replicas
// and the append-only file: a FLUSHDB that removed nothing is not sent on, a FLUSHALL always.
TEST_F(DbCommandsTest, FlushesAndSwapsCountTheirChangesAndArePropagatedByThem) {
    struct Case {
        std::vector<std::string> cmd;
        int keysInDb0, keysInDb1;
        long long dirty;
        std::vector<std::vector<std::string>> propagated;
    };
    // FLUSHDB counts the keys removed from the client's database only: 2, though database 1 holds
    // another. FLUSHALL adds one to the keys removed everywhere, so 2 + 1 + 1 gives 4 and an empty
    // server still gives 1. SWAPDB counts 1 even when both indexes are the same. Commands are
    // expected on in the spelling they were given.
    const std::vector<Case> cases = {
        {{"flushdb"}, 0, 0, 0, {}},
        {{"flushdb", "sync"}, 2, 1, 2, {{"flushdb", "sync"}}},
        {{"flushall"}, 0, 0, 1, {{"flushall"}}},
        {{"flushall", "ASYNC"}, 2, 1, 4, {{"flushall", "ASYNC"}}},
        {{"swapdb", "0", "1"}, 1, 0, 1, {{"swapdb", "0", "1"}}},
        {{"swapdb", "0", "0"}, 1, 0, 1, {{"swapdb", "0", "0"}}},
    };
    // No save points: FLUSHALL's save is seen from outside, where it writes a real file.
    resetServerSaveParams();
    PropagationRecorder rec;
    for (const Case &t : cases) {
        SCOPED_TRACE(t.cmd[0] + " " + std::to_string(t.keysInDb0) + " " + std::to_string(t.keysInDb1));
        // Earlier cases leave keys behind, such as the one in database 1 after FLUSHDB, and they
        // would distort the next count.
        for (int j = 0; j < cserver.dbnum; j++) g_pserver->db[j]->clear(false, nullptr);
        for (int j = 0; j < t.keysInDb0; j++) addKey(g_pserver->db[0], ("k" + std::to_string(j)).c_str());
        for (int j = 0; j < t.keysInDb1; j++) addKey(g_pserver->db[1], ("k" + std::to_string(j)).c_str());
        // Cleared after the databases are filled, and the counter is read after that too, so only
        // the command under test is measured.
        rec.clear();
        const long long before = g_pserver->dirty;
        EXPECT_EQ(run(c, t.cmd), "+OK\r\n");
        EXPECT_EQ(g_pserver->dirty - before, t.dirty);
        EXPECT_EQ(rec.ops(), t.propagated);
    }
}

}  // namespace
