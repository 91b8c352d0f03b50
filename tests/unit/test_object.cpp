/*
 * Checks how string objects choose an encoding, when shared integers are used in place of new
 * objects, and how reference counts, the expire bit, comparison and number parsing behave. Objects
 * are made directly rather than through commands. tryObjectEncoding takes over the reference it is
 * given and may return a different object, so the tests go on with its result and release that.
 * Settings in g_pserver are shared by the whole process and must be put back after a test changes
 * them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "db.h"
#include "evict.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"
#include "t_nhash.h"
#include "zmalloc.h"

namespace {

class ObjectTest : public ClientTest {
protected:
    // Runs even after a failed assertion, so a memory limit cannot leak into the next test.
    // fActiveReplica is not covered here; the test that sets it also resets it.
    void TearDown() override {
        g_pserver->maxmemory = 0;
        g_pserver->maxmemory_policy = MAXMEMORY_NO_EVICTION;
        ClientTest::TearDown();
    }
    // Gives a raw encoding whatever the length, so that a compact form seen later must come from
    // tryObjectEncoding.
    static qobj *raw(const std::string &s) { return createRawStringObject(s.data(), s.size()); }
};

TEST_F(ObjectTest, StringsUpTo52BytesAreEmbedded) {
    // The two lengths sit on either side of the limit: 52 bytes are embedded with the object, 53
    // get a separate string.
    for (auto [len, enc] : {std::pair{52, OBJ_ENCODING_EMBSTR}, {53, OBJ_ENCODING_RAW}}) {
        std::string s(len, 'x');
        qobj *o = createStringObject(s.data(), s.size());
        EXPECT_EQ(o->encoding, static_cast<unsigned>(enc)) << len;
        EXPECT_EQ(objectText(o), s);
        decrRefCount(o);
    }
}

TEST_F(ObjectTest, TryObjectEncodingPicksTheCompactForm) {
    struct Case {
        std::string in;
        unsigned encoding;
        bool fShared;
    } cases[] = {
        {"9999", OBJ_ENCODING_INT, true},    {"10000", OBJ_ENCODING_INT, false},
        {"-1", OBJ_ENCODING_INT, false},     {"007", OBJ_ENCODING_EMBSTR, false},
        {" 7", OBJ_ENCODING_EMBSTR, false},  {"123456789012345678901", OBJ_ENCODING_EMBSTR, false},
        {std::string(40, 'a'), OBJ_ENCODING_EMBSTR, false}, {std::string(53, 'a'), OBJ_ENCODING_RAW, false},
    };
    // Shared integers end at 9999, so "10000" and "-1" are integer encoded in objects of their
    // own. "007" and " 7" stay strings because an integer would not give back the same text, and
    // the 21-digit number does not fit in 64 bits.
    for (const Case &c : cases) {
        qobj *o = tryObjectEncoding(raw(c.in));
        EXPECT_EQ(o->encoding, c.encoding) << c.in;
        EXPECT_EQ(o->getrefcount() == OBJ_SHARED_REFCOUNT, c.fShared) << c.in;
        EXPECT_EQ(objectText(o), c.in);
        decrRefCount(o);
    }
}

TEST_F(ObjectTest, ARawStringWithSlackIsTrimmed) {
    qobj *o = raw(std::string(60, 'a'));
    // sdsMakeRoomFor may move the string, so its result must be stored back. Sixty bytes are too
    // many to embed, which leaves trimming as the only change to observe.
    o->setptr(sdsMakeRoomFor(szFromObj(o), 100));
    o = tryObjectEncoding(o);
    EXPECT_EQ(sdsavail(szFromObj(o)), 0u);
    decrRefCount(o);
}

TEST_F(ObjectTest, SharedIntegersAreNotStoredUnderAnLruLimitOrActiveReplication) {
    // Under an LRU policy each value needs its own access time, which an object shared by many
    // keys cannot hold.
    g_pserver->maxmemory = 1 << 30;
    g_pserver->maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    qobj *o = tryObjectEncoding(raw("5"));
    EXPECT_NE(o, shared.integers[5]);
    EXPECT_EQ(o->encoding, static_cast<unsigned>(OBJ_ENCODING_INT));
    decrRefCount(o);

    // The limit stays set and only the policy changes, which shows that a limit alone does not
    // rule out sharing.
    g_pserver->maxmemory_policy = MAXMEMORY_NO_EVICTION;
    o = tryObjectEncoding(raw("5"));
    EXPECT_EQ(o, shared.integers[5]);

    // Each stored value carries its own MVCC stamp then.
    g_pserver->maxmemory = 0;
    g_pserver->fActiveReplica = 1;
    o = tryObjectEncoding(raw("5"));
    EXPECT_NE(o, shared.integers[5]);
    // A new object starts without a stamp, and the one set below must not disturb its integer
    // encoding or reach other keys holding 5.
    EXPECT_EQ(mvccFromObj(o), OBJ_MVCC_INVALID);
    setMvccTstamp(o, 42);
    EXPECT_EQ(mvccFromObj(o), 42u);
    decrRefCount(o);
    g_pserver->fActiveReplica = 0;
}

TEST_F(ObjectTest, AnObjectHeldTwiceIsNotReencoded) {
    qobj *o = raw("123");
    incrRefCount(o);
    // "123" would become an integer if it had one holder. With two, replacing the object would
    // pull it from under the other, so the same pointer comes back, still raw.
    EXPECT_EQ(tryObjectEncoding(o), o);
    EXPECT_EQ(o->encoding, static_cast<unsigned>(OBJ_ENCODING_RAW));
    decrRefCount(o);
    decrRefCount(o);
}

TEST_F(ObjectTest, ComparisonAndLengthUseTheDecimalTextOfIntegers) {
    qobj *neg = createStringObjectFromLongLong(-123);
    EXPECT_EQ(stringObjectLen(neg), 4u);
    qobj *ten = createStringObjectFromLongLong(10), *nine = raw("9"), *abc = raw("abc"), *abcd = raw("abcd");
    // Compared as text, "10" comes before "9" because '1' is less than '9'. When one string is a
    // prefix of the other, the shorter comes first.
    EXPECT_LT(compareStringObjects(ten, nine), 0);
    EXPECT_LT(compareStringObjects(abc, abcd), 0);
    EXPECT_GT(compareStringObjects(abcd, abc), 0);
    EXPECT_TRUE(equalStringObjects(ten, shared.integers[10]));
    for (qobj *o : {neg, ten, nine, abc, abcd}) decrRefCount(o);
}

TEST_F(ObjectTest, TypeNames) {
    EXPECT_STREQ(getObjectTypeName(nullptr), "none");
    qobj *l = createQuicklistObject(), *s = createIntsetObject(), *h = createHashObject();
    // A nested hash has no name in getObjectTypeName and falls through to "unknown", while a null
    // pointer gives "none".
    qobj *n = createObject(OBJ_NESTEDHASH, dictCreate(&nestedHashDictType, nullptr));
    EXPECT_STREQ(getObjectTypeName(l), "list");
    EXPECT_STREQ(getObjectTypeName(s), "set");
    EXPECT_STREQ(getObjectTypeName(h), "hash");
    EXPECT_STREQ(getObjectTypeName(n), "unknown");
    for (qobj *o : {l, s, h, n}) decrRefCount(o);
}

TEST_F(ObjectTest, SharedObjectsSurviveAnyReleaseAndStackObjectsRefuseRetain) {
    // These releases match no retain. A shared object's count is a fixed marker that decrRefCount
    // leaves alone.
    for (int i = 0; i < 5; ++i) decrRefCount(shared.integers[7]);
    EXPECT_EQ(shared.integers[7]->getrefcount(), OBJ_SHARED_REFCOUNT);
    EXPECT_DEATH(
        {
            quarvObjectStack o;
            initStaticStringObject(o, "k");
            incrRefCount(&o);
        },
        "retain an object allocated in the stack");
}

TEST_F(ObjectTest, TheExpireBitChangesOnlyUnderTheExpireLock) {
    // The threadsafe style runs the death test in a freshly started copy of the program, which
    // repeats this test from the top up to the fatal statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qobj *o = raw("v");
    {
        // The lock is released at the end of this block, so the SetFExpires expected to die
        // further down runs without it.
        std::lock_guard<fastlock> lock(g_expireLock);
        o->SetFExpires(true);
        EXPECT_TRUE(o->FExpires());
        EXPECT_EQ(o->getrefcount(), 1u);  // the bit shares the count's word, not its value
        o->SetFExpires(false);
    }
    EXPECT_FALSE(o->FExpires());
    EXPECT_DEATH(o->SetFExpires(true), "=== ASSERTION FAILED ===\n.*'g_expireLock.fOwnLock\\(\\)'");
    decrRefCount(o);
}

TEST_F(ObjectTest, ParsesIntegersStrictlyAndUnsignedLeniently) {
    struct Case {
        const char *in;
        int rc;
        long long value;
    } cases[] = {{"12", C_OK, 12},        {"12 ", C_ERR, 0}, {"+12", C_ERR, 0},
                 {"012", C_ERR, 0},       {"", C_ERR, 0},    {"9223372036854775808", C_ERR, 0},
                 {"-9223372036854775808", C_OK, LLONG_MIN}};
    // The text must be exactly how the number would be printed, so a trailing space, a plus sign
    // or a leading zero fails. 9223372036854775808 is one more than LLONG_MAX.
    for (const Case &c : cases) {
        qobj *o = raw(c.in);
        long long v = 0;
        EXPECT_EQ(getLongLongFromObject(o, &v), c.rc) << c.in;
        if (c.rc == C_OK) {
            EXPECT_EQ(v, c.value) << c.in;
        }
        decrRefCount(o);
    }
    // Starts at -1 to prove that a null object succeeds and really writes 0.
    long long v = -1;
    EXPECT_EQ(getLongLongFromObject(nullptr, &v), C_OK);
    EXPECT_EQ(v, 0);

    struct UCase {
        const char *in;
        int rc;
        uint64_t value;
    } ucases[] = {{"12abc", C_OK, 12}, {"abc", C_ERR, 0}, {"0", C_OK, 0}, {"-1", C_OK, UINT64_MAX}};
    // The unsigned parser stops at the first character that is not a digit, so "12abc" gives 12,
    // but it fails if there is no digit at all. "-1" wraps around to UINT64_MAX.
    for (const UCase &c : ucases) {
        qobj *o = raw(c.in);
        uint64_t u = 0;
        EXPECT_EQ(getUnsignedLongLongFromObject(o, &u), c.rc) << c.in;
        if (c.rc == C_OK) {
            EXPECT_EQ(u, c.value) << c.in;
        }
        decrRefCount(o);
    }
}

TEST_F(ObjectTest, NumbersMadeIntoObjects) {
    qobj *o = createStringObjectFromLongLong(10000);
    EXPECT_EQ(o->encoding, static_cast<unsigned>(OBJ_ENCODING_INT));
    decrRefCount(o);
    // This is the shared object itself, so there is no reference to release.
    EXPECT_EQ(createStringObjectFromLongLong(9999), shared.integers[9999]);
    o = createStringObjectFromLongDouble(3.0L, 1);
    EXPECT_EQ(objectText(o), "3");
    decrRefCount(o);
}

}  // namespace
