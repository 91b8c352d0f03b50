// The hash type: its encodings against a reference model and at their thresholds, deep
// validation, duplicates, the form HINCRBYFLOAT propagates, and the copy a hash gets when a
// snapshot holds it.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"
#include "t_hash.h"
#include "ziplist.h"

namespace {

using Args = std::vector<std::string>;

class HashTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        // The limits are server-wide settings that the tests change, so TearDown puts the saved
        // values back for whatever runs next.
        m_entries = g_pserver->hash_max_ziplist_entries;
        m_value = g_pserver->hash_max_ziplist_value;
        c = fake();
    }
    void TearDown() override {
        g_pserver->hash_max_ziplist_entries = m_entries;
        g_pserver->hash_max_ziplist_value = m_value;
        KeyspaceTest::TearDown();
    }

    std::string encodingOf(const std::string &key) {
        qobj *o = lookupKeyRead(db, str(key));
        return o == nullptr ? "none" : strEncoding(o->encoding);
    }

    // Every pair of the hash, read through the type's iterator.
    static std::map<std::string, std::string> contents(qobj *o) {
        std::map<std::string, std::string> m;
        hashTypeIterator *hi = hashTypeInitIterator(o);
        while (hashTypeNext(hi) != -1) {
            // Both strings are new copies that belong to this loop, whichever encoding the hash
            // has.
            sds f = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY);
            sds v = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_VALUE);
            // emplace reports false for a field already present, so an iterator that returns a
            // field twice fails here and is not hidden by the map.
            EXPECT_TRUE(m.emplace(std::string(f, sdslen(f)), std::string(v, sdslen(v))).second);
            sdsfree(f);
            sdsfree(v);
        }
        hashTypeReleaseIterator(hi);
        return m;
    }

    client *c = nullptr;

private:
    size_t m_entries = 0, m_value = 0;
};

TEST_F(HashTest, TypeOperationsMatchAMapAcrossTheConversion) {
    // Fields are 0 to 59 with or without the prefix f, 120 names in all. With sets twice as likely
    // as deletes, the hash grows past 40 and has to convert during the run.
    g_pserver->hash_max_ziplist_entries = 40;
    qobj *o = createHashObject();
    std::map<std::string, std::string> model;
    // The fixed seed repeats the same sequence of operations on each run.
    std::mt19937 rng(7);
    bool fSawZiplistAfterDeletes = false;
    for (int i = 0; i < 3000; i++) {
        // A small field space so that updates and deletes hit existing fields; integer-like
        // texts take the ziplist's integer entries.
        const std::string f = (rng() % 2 ? "f" : "") + std::to_string(rng() % 60);
        const std::string v = rng() % 3 ? std::to_string(static_cast<int>(rng() % 2000) - 1000) : "val" + f;
        sds sf = sdsnewlen(f.data(), f.size());
        if (rng() % 3 == 0) {
            EXPECT_EQ(hashTypeDelete(o, sf), static_cast<int>(model.erase(f)));
            // Records that a delete left a non-empty ziplist behind, so the test can prove that it
            // covered deletes in that encoding before the conversion.
            if (o->encoding == OBJ_ENCODING_ZIPLIST && !model.empty()) fSawZiplistAfterDeletes = true;
        } else {
            // The hash takes over sv, which is why it is not freed here, while sf stays with the
            // test and is freed at the end of the pass. The result is 1 for an update and 0 for a
            // new field, so the model is changed only afterwards.
            sds sv = sdsnewlen(v.data(), v.size());
            EXPECT_EQ(hashTypeSet(o, sf, sv, HASH_SET_TAKE_VALUE), model.count(f) ? 1 : 0);
            model[f] = v;
        }
        ASSERT_EQ(hashTypeLength(o), model.size());
        // A ziplist never holds more fields than the limit; a table never goes back.
        if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            ASSERT_LE(model.size(), 40u);
        }
        // A found value comes back with a reference that the caller must drop, in both encodings.
        qobj *val = hashTypeGetValueObject(o, sf);
        if (model.count(f)) {
            ASSERT_NE(val, nullptr);
            EXPECT_EQ(objectText(val), model[f]);
            EXPECT_EQ(hashTypeGetValueLength(o, sf), model[f].size());
            decrRefCount(val);
        } else {
            EXPECT_EQ(val, nullptr);
            EXPECT_EQ(hashTypeExists(o, sf), 0);
        }
        sdsfree(sf);
    }
    EXPECT_TRUE(fSawZiplistAfterDeletes);
    EXPECT_EQ(o->encoding, OBJ_ENCODING_HT);
    EXPECT_EQ(contents(o), model);
    decrRefCount(o);
}

TEST_F(HashTest, EncodingFollowsTheLimitsOneWayOnly) {
    struct Case {
        const char *name;
        size_t entries, value;
        std::vector<Args> commands;
        const char *encoding;
    };
    // A limit is passed only by exceeding it: with a value limit of 5, "12345" stays a ziplist and
    // "123456" converts, and field names are measured the same way. Lengths are checked on the
    // command's arguments. So hsetnx converts for a value it then does not store, while hincrby
    // turns 9 into the two-digit 10 under a limit of 1 and stays a ziplist, because its argument
    // "1" fits.
    const std::vector<Case> cases = {
        {"entries at the limit", 3, 64, {{"hset", "h", "a", "1", "b", "2", "c", "3"}}, "ziplist"},
        {"entries past the limit", 3, 64, {{"hset", "h", "a", "1", "b", "2", "c", "3", "d", "4"}}, "hashtable"},
        {"deletes keep the table", 3, 64,
         {{"hset", "h", "a", "1", "b", "2", "c", "3", "d", "4"}, {"hdel", "h", "a", "b", "c"}}, "hashtable"},
        {"zero entries", 0, 64, {{"hset", "h", "a", "1"}}, "hashtable"},
        {"value at the limit", 512, 5, {{"hset", "h", "a", "12345"}}, "ziplist"},
        {"value past the limit", 512, 5, {{"hset", "h", "a", "123456"}}, "hashtable"},
        {"field past the limit", 512, 5, {{"hset", "h", "abcdef", "1"}}, "hashtable"},
        {"zero length limit, empty strings", 512, 0, {{"hset", "h", "", ""}}, "ziplist"},
        {"zero length limit", 512, 0, {{"hset", "h", "a", ""}}, "hashtable"},
        {"hsetnx converts even when it sets nothing", 512, 5,
         {{"hset", "h", "a", "1"}, {"hsetnx", "h", "a", "123456"}}, "hashtable"},
        {"hincrby result is no argument", 512, 1, {{"hset", "h", "a", "9"}, {"hincrby", "h", "a", "1"}}, "ziplist"},
        {"hrename to a long name", 512, 5, {{"hset", "h", "a", "1"}, {"tamzo.hrename", "h", "a", "abcdef"}},
         "hashtable"},
        {"hrename to a short name", 512, 5, {{"hset", "h", "a", "1"}, {"tamzo.hrename", "h", "a", "b"}}, "ziplist"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        g_pserver->hash_max_ziplist_entries = tc.entries;
        g_pserver->hash_max_ziplist_value = tc.value;
        // An error reply starts with a minus sign and none of the expected replies contains one,
        // so its absence means that the command succeeded.
        for (const Args &args : tc.commands) ASSERT_EQ(run(c, args).find('-'), std::string::npos) << args[0];
        EXPECT_EQ(encodingOf("h"), tc.encoding);
        // A table never turns back into a ziplist, so the next case needs a new key.
        run(c, {"del", "h"});
    }
}

TEST_F(HashTest, TryConversionSkipsIntegerObjectsAndChecksTheWholeRange) {
    g_pserver->hash_max_ziplist_value = 3;
    ArgVector argv({"hset", "h", "abc", "12345678"});
    qobj *o = createHashObject();
    // Its eight digits exceed the limit of 3, so a ziplist afterwards shows that the object was
    // passed over and not measured.
    argv.replace(3, createStringObjectFromLongLong(12345678));  // integer-encoded: skipped
    hashTypeTryConversion(o, argv.argv(), 2, 3);
    EXPECT_EQ(o->encoding, OBJ_ENCODING_ZIPLIST);
    argv.replace(2, createStringObject("abcd", 4));
    hashTypeTryConversion(o, argv.argv(), 3, 3);  // outside the range
    EXPECT_EQ(o->encoding, OBJ_ENCODING_ZIPLIST);
    // Both ends of the range count: index 2 now holds the four-character "abcd", which is over the
    // limit.
    hashTypeTryConversion(o, argv.argv(), 2, 3);
    EXPECT_EQ(o->encoding, OBJ_ENCODING_HT);
    decrRefCount(o);
}

TEST_F(HashTest, DeepValidationRefusesOddCountsAndRepeatedFields) {
    struct Case {
        std::vector<std::string> entries;
        int valid;
    };
    const std::vector<Case> cases = {
        {{}, 1},
        {{"a", "1", "b", "2"}, 1},
        {{"a", "1", "b"}, 0},
        {{"a", "1", "a", "2"}, 0},
        {{"7", "x", "7", "y"}, 0},  // repeated integer fields
        {{"a", "b", "b", "a"}, 1},  // a value equal to a field is no repeat
    };
    for (const Case &tc : cases) {
        unsigned char *zl = ziplistNew();
        // A push may move the ziplist, so the returned pointer has to replace the old one.
        for (const std::string &e : tc.entries)
            zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(e.data()), e.size(), ZIPLIST_TAIL);
        EXPECT_EQ(hashZiplistValidateIntegrity(zl, ziplistBlobLen(zl), 1), tc.valid) << tc.entries.size();
        // With the last argument 0 the entries are not examined, so the blobs refused above pass.
        // Only the deep check can be relied on for pairing and unique fields.
        EXPECT_EQ(hashZiplistValidateIntegrity(zl, ziplistBlobLen(zl), 0), 1);
        zfree(zl);
    }
}

TEST_F(HashTest, DuplicatesAreIndependentAndKeepTheEncoding) {
    // With the Redis default of 512 entries, 3 fields stay a ziplist and 600 become a table, so
    // both ways of copying run.
    for (size_t fields : {3u, 600u}) {
        qobj *o = createHashObject();
        for (size_t i = 0; i < fields; i++) {
            const std::string f = "f" + std::to_string(i);
            // Both new strings are handed to the hash, so nothing is freed here.
            hashTypeSet(o, sdsnew(f.c_str()), sdsfromlonglong(static_cast<long long>(i)),
                        HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
        }
        qobj *dup = hashTypeDup(o);
        EXPECT_EQ(dup->encoding, o->encoding);
        EXPECT_EQ(dup->getrefcount(), 1u);
        if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            auto *a = static_cast<unsigned char *>(ptrFromObj(o)), *b = static_cast<unsigned char *>(ptrFromObj(dup));
            ASSERT_EQ(ziplistBlobLen(a), ziplistBlobLen(b));
            EXPECT_NE(a, b);
            EXPECT_EQ(memcmp(a, b, ziplistBlobLen(a)), 0);
        }
        const auto before = contents(o);
        EXPECT_EQ(contents(dup), before);
        sds f0 = sdsnew("f0");
        // With HASH_SET_COPY the hash makes its own copies, so one string can serve as field and
        // value and still be freed below. Changing and then deleting f0 in the duplicate would
        // show in the original if they shared storage.
        hashTypeSet(dup, f0, f0, HASH_SET_COPY);
        hashTypeDelete(dup, f0);
        sdsfree(f0);
        EXPECT_EQ(contents(o), before);
        decrRefCount(dup);
        decrRefCount(o);
    }
}

TEST_F(HashTest, PropagatedFormsAndDirtyCounts) {
    struct Case {
        Args command;
        std::vector<Args> propagated;
        long long dirty;
    };
    // The cases run in order on one key and build on each other: f goes from 0.1 to 0.2 to 100.2.
    // Dirty counts changes and not commands, so setting a twice in one hset gives 2, and commands
    // that change nothing give 0 and propagate nothing.
    const std::vector<Case> cases = {
        {{"hset", "h", "a", "1", "a", "2"}, {{"hset", "h", "a", "1", "a", "2"}}, 2},
        {{"hincrbyfloat", "h", "f", "0.1"}, {{"HSET", "h", "f", "0.1"}}, 1},
        // The sum is made once: replicas receive its text, never the increment.
        {{"hincrbyfloat", "h", "f", "0.1"}, {{"HSET", "h", "f", "0.2"}}, 1},
        {{"hincrbyfloat", "h", "f", "1e2"}, {{"HSET", "h", "f", "100.2"}}, 1},
        {{"hincrbyfloat", "h", "f", "abc"}, {}, 0},
        {{"hdel", "h", "zz"}, {}, 0},
        {{"hsetnx", "h", "a", "x"}, {}, 0},
        {{"hdel", "h", "a", "f"}, {{"hdel", "h", "a", "f"}}, 2},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.command[0] + " " + tc.command.back());
        // A new recorder for each case keeps the operations of earlier commands out of the
        // comparison.
        PropagationRecorder recorder;
        const long long before = g_pserver->dirty;
        run(c, tc.command);
        EXPECT_EQ(recorder.ops(), tc.propagated);
        EXPECT_EQ(g_pserver->dirty - before, tc.dirty);
    }
}

TEST_F(HashTest, ASnapshotKeepsItsHashWhileTheLiveCopyChanges) {
    // With this limit the one-field hash stays a ziplist and the five-field hash becomes a table,
    // so copying is tested for both.
    g_pserver->hash_max_ziplist_entries = 4;
    run(c, {"hset", "small", "a", "1"});
    run(c, {"hset", "large", "a", "1", "b", "2", "c", "3", "d", "4", "e", "5"});
    ASSERT_EQ(encodingOf("large"), "hashtable");
    const quarvDbPersistentDataSnapshot *s = db->createSnapshot(getMvccTstamp(), false);
    ASSERT_NE(s, nullptr);
    for (const char *key : {"small", "large"}) {
        SCOPED_TRACE(key);
        sds k = sdsnew(key);
        // The object belongs to the snapshot, so it is not released here and must not be used
        // after endSnapshot.
        qobj *frozen = static_cast<qobj *>(s->find_cached_threadsafe(k).val());
        sdsfree(k);
        const auto before = contents(frozen);
        // Only z is new; a is updated and not counted, hence 1.
        EXPECT_EQ(run(c, {"hset", key, "a", "changed", "z", "new"}), ":1\r\n");
        // Only the large hash has b, so the expected count is taken from the frozen contents.
        EXPECT_EQ(run(c, {"hdel", key, "b"}), std::string(before.count("b") ? ":1\r\n" : ":0\r\n"));
        EXPECT_EQ(contents(frozen), before);
        qobj *live = lookupKeyRead(db, str(key));
        // The write must have given the database its own object; the same pointer would mean that
        // the snapshot's hash was changed in place.
        ASSERT_NE(live, frozen);
        EXPECT_EQ(contents(live).at("a"), "changed");
    }
    db->endSnapshot(s);
    // A write made while the snapshot was open must still be there after it ends.
    EXPECT_EQ(run(c, {"hget", "large", "z"}), "$3\r\nnew\r\n");
}

}  // namespace
