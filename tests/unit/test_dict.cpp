/*
 * Exercises the dict hash table both through its calls and by reading its fields: growth and
 * shrinking, incremental and asynchronous rehashing, iteration, scanning, random picks, merging,
 * the integrity checker and peeks that copy chains without a lookup. Tests fill tables with keys
 * of the form "key:N", push them into a chosen rehash state, then confirm the contents with
 * expectAll and the structure with intact. Destruction is observed through global counters which
 * the type callbacks raise and SetUp zeroes. Asynchronous steps follow a fixed path of start,
 * hash, complete and delete; with g_keepType the last stage is left to the test or to TearDown, so
 * a finished step can still be inspected.
 */
#include "dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zmalloc.h"

namespace {

// Keys are zmalloc'd C strings owned by the table; values are either null or counted
// objects, so that tests can see exactly when the table destroys them.
int g_keysFreed = 0;
// Counts released references, not deleted objects: freeVal raises it before it looks at the
// remaining count, and null values do not raise it.
int g_valsFreed = 0;

// A value that outlives one release if it is shared. Tests create it with refs at 1 for the
// table's own reference and raise refs by hand before storing the same object again; freeVal
// deletes it when the count reaches 0.
struct Val {
    int refs;
};

// Hashes the characters without the terminating zero. chainsOf calls this directly to pick
// buckets, so it must stay the function that g_type and g_keepType use.
uint64_t hashKey(const void *key) { return dictGenHashFunction(key, strlen(static_cast<const char *>(key))); }
// Returns nonzero for equal keys, the reverse of strcmp.
int compareKeys(void *, const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}
// Pairs with the zstrdup in mkKey. A string literal must therefore not become a stored key, and
// tests pass literals just to lookups and to adds that are refused.
void freeKey(void *, void *key) {
    g_keysFreed++;
    zfree(key);
}
// Tables filled by addRange hold null values, so they leave g_valsFreed untouched when they are
// emptied.
void freeVal(void *, void *v) {
    if (v == nullptr) return;
    g_valsFreed++;
    Val *val = static_cast<Val *>(v);
    if (--val->refs == 0) delete val;
}
// Destroys the step as soon as the table hands it over, so a test using g_type must not touch a
// step after completing it with the free flag set.
void deleteCtl(dictAsyncRehashCtl *ctl) { delete ctl; }

// Steps handed to asyncfree are kept here so a test decides when they die.
std::vector<dictAsyncRehashCtl *> g_freedCtls;
// Keeps the step alive after completion. Deleting it is what lets go of deferred keys and of the
// step's reference to the table, so tests can check the state on either side of that moment.
void keepCtl(dictAsyncRehashCtl *ctl) { g_freedCtls.push_back(ctl); }

dictType g_type = {hashKey, nullptr, nullptr, compareKeys, freeKey, freeVal, nullptr, deleteCtl};
// Differs from g_type in the last callback alone.
dictType g_keepType = {hashKey, nullptr, nullptr, compareKeys, freeKey, freeVal, nullptr, keepCtl};

std::string keyName(int i) { return "key:" + std::to_string(i); }
// Returns a fresh copy which the table owns once an insertion succeeds. If dictReplace finds the
// key already present it keeps the stored one, and the caller has to zfree this copy.
char *mkKey(int i) { return zstrdup(keyName(i).c_str()); }

// EXPECT_TRUE(intact(d)) fails at the caller's line with the broken invariant.
::testing::AssertionResult intact(const dict *d) {
    std::string why;
    if (dictCheckIntegrity(d, &why)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

// Resets the shared counters and the resize switch around each test, and offers helpers for key
// ranges, which are half-open: from is included, to is not.
class DictTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_keysFreed = 0;
        g_valsFreed = 0;
        g_freedCtls.clear();
        // The switch takes no table argument and so applies to the whole process. It is set again
        // in TearDown, because a failed ASSERT can leave a test before its own dictEnableResize
        // call.
        dictEnableResize();
    }
    void TearDown() override {
        dictEnableResize();
        // Parked steps have been completed, which their destructor insists on. Deleting them may
        // still free keys and tables, so the counters can move here.
        for (dictAsyncRehashCtl *ctl : g_freedCtls) delete ctl;
        g_freedCtls.clear();
    }

    // The result may be in the middle of a rehash, since the insertions trigger growth: 5 keys
    // leave 4 buckets draining into 8. Callers that need a settled table call dictForceRehash
    // afterwards.
    static dict *makeDict(int from, int to, dictType *type = &g_type) {
        dict *d = dictCreate(type, nullptr);
        addRange(d, from, to);
        return d;
    }
    // A failing ASSERT returns from this helper but not from the test that called it.
    static void addRange(dict *d, int from, int to) {
        for (int i = from; i < to; i++) ASSERT_EQ(dictAdd(d, mkKey(i), nullptr), DICT_OK);
    }
    static bool has(dict *d, int i) { return dictFind(d, keyName(i).c_str()) != nullptr; }
    // Looks every key up without letting the lookups move entries.
    static void expectAll(dict *d, int from, int to) {
        // Pausing is counted, so this nests inside a pause the caller already holds. Without it
        // each lookup could take a rehash step and alter the very state under test.
        dictPauseRehashing(d);
        for (int i = from; i < to; i++) EXPECT_TRUE(has(d, i)) << keyName(i);
        dictResumeRehashing(d);
    }
    // Uses the plain iterator, which tolerates no change to the table until it is released; the
    // loop therefore does nothing but read keys.
    static std::set<std::string> allKeys(dict *d) {
        std::set<std::string> keys;
        dictIterator *it = dictGetIterator(d);
        while (dictEntry *de = dictNext(it)) keys.insert(static_cast<char *>(dictGetKey(de)));
        // The release compares the table's fingerprint with the one the iterator recorded, and
        // asserts if they differ.
        dictReleaseIterator(it);
        return keys;
    }
};

TEST_F(DictTest, FirstInsertAllocatesFourBucketsAndFifthStartsRehashToEight) {
    dict *d = dictCreate(&g_type, nullptr);
    // No array exists until the first insertion.
    EXPECT_EQ(d->ht[0].size, 0u);
    addRange(d, 0, 4);
    EXPECT_EQ(d->ht[0].size, 4u);
    EXPECT_FALSE(dictIsRehashing(d));
    // The fifth insertion finds 4 entries in 4 buckets and so starts growth. The target is the
    // smallest power of two that holds 5 entries, which is 8.
    addRange(d, 4, 5);
    EXPECT_TRUE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[1].size, 8u);
    EXPECT_TRUE(intact(d));
    dictRelease(d);
    // Release has to walk both sub-tables, because the rehash is still open and the five keys may
    // be spread over them.
    EXPECT_EQ(g_keysFreed, 5);
}

TEST_F(DictTest, EveryEntryFindableAtEachStepOfIncrementalRehash) {
    const int n = 1000;
    dict *d = makeDict(0, n);
    // Growth begun by the insertions must end first, as dictExpand refuses to work on a table that
    // is rehashing.
    dictForceRehash(d);
    ASSERT_FALSE(dictIsRehashing(d));
    ASSERT_EQ(dictExpand(d, 8192), DICT_OK);
    ASSERT_TRUE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[1].size, 8192u);

    int steps = 0;
    // Moves at most one bucket holding entries per call and returns nonzero while the rehash is
    // unfinished, so the body sees the intermediate states and not the final one.
    while (dictRehash(d, 1)) {
        steps++;
        EXPECT_EQ(dictSize(d), (unsigned long)n);
        if (steps % 50 == 0) {
            expectAll(d, 0, n);
            EXPECT_TRUE(intact(d));
        }
    }
    // Guards the test itself: had the rehash ended within a few calls, the loop would have checked
    // next to nothing.
    EXPECT_GT(steps, 10);
    EXPECT_FALSE(dictIsRehashing(d));
    // On completion the target array takes the place of ht[0], and ht[1] goes back to having no
    // array.
    EXPECT_EQ(d->ht[0].size, 8192u);
    EXPECT_EQ(d->ht[0].used, (unsigned long)n);
    EXPECT_EQ(d->ht[1].table, nullptr);
    expectAll(d, 0, n);
    EXPECT_TRUE(intact(d));
    dictRelease(d);
}

TEST_F(DictTest, WithResizeDisabledTableGrowsOnlyAboveForceRatio) {
    dictDisableResize();
    // With resizing disabled, a load of one entry per bucket no longer starts growth. The 24th
    // insertion saw 23 entries in 4 buckets, 5.75 per bucket, and still left the array alone.
    dict *d = makeDict(0, 24);
    EXPECT_EQ(d->ht[0].size, 4u);
    EXPECT_FALSE(dictIsRehashing(d));
    addRange(d, 24, 25);  // made while the table holds 24: ratio 6
    EXPECT_TRUE(dictIsRehashing(d));
    // The target is computed from the entries and not by doubling: 25 entries need 32 buckets, so
    // the table jumps from 4 straight to 32.
    EXPECT_EQ(d->ht[1].size, 32u);
    expectAll(d, 0, 25);
    EXPECT_TRUE(intact(d));
    dictRelease(d);
}

TEST_F(DictTest, ShrinksToQuarterOnlyWhenLargeSparseAndNotProtected) {
    dict *d = dictCreate(&g_type, nullptr);
    // On an empty table there is nothing to move, so the new array becomes ht[0] at once and no
    // rehash starts. The call also sets noshrink, which protects a size requested in advance while
    // the table is still sparse.
    ASSERT_EQ(dictExpand(d, 8192), DICT_OK);
    EXPECT_EQ(d->noshrink, 1);
    addRange(d, 0, 512);
    EXPECT_EQ(d->ht[0].size, 8192u);  // noshrink held it through the insertions

    // The first deletion ends the protection and, with 511 entries in 8192 buckets, immediately
    // starts a shrink to a quarter: 8192 / 4 = 2048.
    ASSERT_EQ(dictDelete(d, keyName(0).c_str()), DICT_OK);
    EXPECT_EQ(d->noshrink, 0);
    ASSERT_TRUE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[1].size, 2048u);
    EXPECT_TRUE(intact(d));
    dictForceRehash(d);
    EXPECT_EQ(d->ht[0].size, 2048u);
    expectAll(d, 1, 512);
    EXPECT_TRUE(intact(d));

    // Below 4096 buckets no shrink, down to one entry; an empty table keeps its array.
    for (int i = 1; i < 512; i++) ASSERT_EQ(dictDelete(d, keyName(i).c_str()), DICT_OK);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[0].size, 2048u);
    EXPECT_EQ(dictSize(d), 0u);
    EXPECT_TRUE(intact(d));
    dictRelease(d);

    // Shows that one shrink divides by 4 however sparse the table is: 9 entries remain in 65536
    // buckets, yet the target is 16384 and not the 16 that would hold them.
    d = dictCreate(&g_type, nullptr);
    ASSERT_EQ(dictExpand(d, 65536), DICT_OK);
    addRange(d, 0, 10);
    ASSERT_EQ(dictDelete(d, keyName(0).c_str()), DICT_OK);
    dictForceRehash(d);
    EXPECT_EQ(d->ht[0].size, 16384u);
    dictRelease(d);
}

// Runs each request through dictExpand and dictTryExpand. A refusal makes the first return
// DICT_ERR, while the second reports DICT_OK for the same refusal.
TEST_F(DictTest, ExpandRefusals) {
    struct Case {
        const char *name;
        int keys;
        bool rehashing;
        unsigned long size;
        bool fShrink;
        int expandResult;
        int tryExpandResult;
    };
    // Three keys sit in 4 buckets, so a request for 4, or for 3 rounded up to 4, changes nothing.
    // Eight buckets are fewer than 20 entries and are accepted just when fShrink is set. Five keys
    // leave the table rehashing, which blocks another resize. The largest unsigned long cannot be
    // rounded up to a power of two.
    const Case cases[] = {
        {"same size", 3, false, 4, false, DICT_ERR, DICT_OK},
        {"rounds to same size", 3, false, 3, false, DICT_ERR, DICT_OK},
        {"below used", 20, false, 8, false, DICT_ERR, DICT_OK},
        {"below used with shrink", 20, false, 8, true, DICT_OK, DICT_OK},
        {"while rehashing", 5, true, 64, false, DICT_ERR, DICT_OK},
        {"overflow", 3, false, ~0UL, false, DICT_ERR, DICT_OK},
        {"grow", 3, false, 100, false, DICT_OK, DICT_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int tryVariant = 0; tryVariant < 2; tryVariant++) {
            dict *d = makeDict(0, c.keys);
            // Insertions can leave growth unfinished, which would make any request fail for the
            // wrong reason. The rehashing case relies on exactly that leftover and skips this
            // call.
            if (!c.rehashing) dictForceRehash(d);
            ASSERT_EQ(dictIsRehashing(d), c.rehashing);
            // Cleared so that the later check proves the request itself sets the flag, including
            // when it is refused.
            d->noshrink = 0;
            unsigned long sizeBefore = d->ht[0].size;
            int r = tryVariant ? dictTryExpand(d, c.size, c.fShrink) : dictExpand(d, c.size, c.fShrink);
            EXPECT_EQ(r, tryVariant ? c.tryExpandResult : c.expandResult);
            EXPECT_EQ(d->noshrink, 1);
            // Tests expandResult for both variants on purpose: dictTryExpand returns DICT_OK for a
            // refusal, so its own result cannot tell whether the table should have stayed as it
            // was.
            if (c.expandResult == DICT_ERR) {
                EXPECT_EQ(d->ht[0].size, sizeBefore);
                EXPECT_EQ(dictIsRehashing(d), c.rehashing);
            }
            EXPECT_TRUE(intact(d));
            dictForceRehash(d);
            expectAll(d, 0, c.keys);
            dictRelease(d);
        }
    }
}

TEST_F(DictTest, ResizeFitsEntriesAndRefusesWhenDisabledOrUnchanged) {
    dict *d = dictCreate(&g_type, nullptr);
    // Sets noshrink and leaves a table far larger than its 10 entries need.
    ASSERT_EQ(dictExpand(d, 1024), DICT_OK);
    addRange(d, 0, 10);
    dictDisableResize();
    EXPECT_EQ(dictResize(d), DICT_ERR);
    dictEnableResize();
    EXPECT_EQ(dictResize(d), DICT_OK);  // noshrink does not stop it
    dictForceRehash(d);
    // Unlike the automatic shrink by a quarter, dictResize goes straight to the fitting size, the
    // smallest power of two that holds 10 entries.
    EXPECT_EQ(d->ht[0].size, 16u);
    EXPECT_TRUE(intact(d));
    // The array already has the fitting size, so there is nothing to do and the call reports
    // DICT_ERR.
    EXPECT_EQ(dictResize(d), DICT_ERR);
    expectAll(d, 0, 10);
    dictRelease(d);
}

TEST_F(DictTest, AddFindReplaceDeleteAndUnlink) {
    dict *d = makeDict(0, 100);
    // A refused insertion takes no ownership of the key, which is why a literal can be passed
    // here.
    EXPECT_EQ(dictAdd(d, (void *)"key:5", nullptr), DICT_ERR);
    dictEntry *existing = nullptr;
    // A null result means the key was present; the entry found comes back through the last
    // argument instead.
    EXPECT_EQ(dictAddRaw(d, (void *)"key:5", &existing), nullptr);
    ASSERT_NE(existing, nullptr);
    EXPECT_STREQ(static_cast<char *>(dictGetKey(existing)), "key:5");
    EXPECT_EQ(dictAddOrFind(d, (void *)"key:5"), existing);

    EXPECT_EQ(dictDelete(d, "key:7"), DICT_OK);
    EXPECT_EQ(dictDelete(d, "key:7"), DICT_ERR);
    EXPECT_EQ(g_keysFreed, 1);

    // Takes the entry out of the table without destroying it. Key and value stay readable until
    // dictFreeUnlinkedEntry is called, which is the caller's duty and accepts null.
    dictEntry *de = dictUnlink(d, "key:8");
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(g_keysFreed, 1);
    EXPECT_EQ(dictFind(d, "key:8"), nullptr);
    dictFreeUnlinkedEntry(d, de);
    dictFreeUnlinkedEntry(d, nullptr);
    EXPECT_EQ(g_keysFreed, 2);

    // A last argument of 1 behaves like dictUnlink and returns the live entry. With 0 the entry
    // would be freed, and a missing key gives null in that mode.
    de = dictGenericDelete(d, "key:9", 1);
    ASSERT_NE(de, nullptr);
    dictFreeUnlinkedEntry(d, de);
    EXPECT_EQ(dictGenericDelete(d, "key:9", 0), nullptr);
    EXPECT_EQ(dictSize(d), 97u);

    dictEntry **link = nullptr;
    dictht *ht = nullptr;
    // link receives the address of the pointer that leads to the entry, either a bucket slot or
    // the next field of its predecessor, so a caller can unlink through it without a second walk.
    de = dictFindWithPrev(d, "key:10", dictGetHash(d, "key:10"), &link, &ht);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(*link, de);
    EXPECT_TRUE(ht == &d->ht[0] || ht == &d->ht[1]);
    // The final true compares keys by address. The literal has the right text but is another
    // pointer, so it is not found, whereas the stored key itself is.
    EXPECT_EQ(dictFindWithPrev(d, "key:10", dictGetHash(d, "key:10"), nullptr, nullptr, true), nullptr);
    EXPECT_EQ(dictFindWithPrev(d, de->key, dictGetHash(d, "key:10"), nullptr, nullptr, true), de);
    dictEntry **ref = dictFindEntryRefByPtrAndHash(d, de->key, dictGetHash(d, "key:10"));
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(*ref, de);
    // This lookup also goes by the key's address, so equal text does not match.
    EXPECT_EQ(dictFindEntryRefByPtrAndHash(d, "key:10", dictGetHash(d, "key:10")), nullptr);
    EXPECT_TRUE(intact(d));
    dictRelease(d);
    // The three entries removed earlier plus the 97 freed by the release: no key is freed twice or
    // forgotten.
    EXPECT_EQ(g_keysFreed, 100);
}

TEST_F(DictTest, ReplaceStoresNewValueBeforeDestroyingOld) {
    dict *d = dictCreate(&g_type, nullptr);
    Val *a = new Val{1};
    // Returns 1 when the key was new and 0 when an existing value was overwritten.
    EXPECT_EQ(dictReplace(d, mkKey(1), a), 1);
    a->refs++;  // the caller's new reference to the same value
    char *dup = mkKey(1);
    // Stores a over itself. Its count is 2 at this point and releasing the old value brings it to
    // 1, so the object survives in the table; g_valsFreed is now 1.
    EXPECT_EQ(dictReplace(d, dup, a), 0);
    zfree(dup);  // an existing key keeps the stored key
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(dictFetchValue(d, "key:1"), a);

    Val *b = new Val{1};
    dup = mkKey(1);
    // This release takes a from 1 to 0 and deletes it, raising g_valsFreed to 2. The table's own b
    // makes it 3 at the end.
    EXPECT_EQ(dictReplace(d, dup, b), 0);
    zfree(dup);
    EXPECT_EQ(g_valsFreed, 2);
    EXPECT_EQ(dictFetchValue(d, "key:1"), b);
    dictRelease(d);
    EXPECT_EQ(g_valsFreed, 3);
}

TEST_F(DictTest, SafeIteratorAllowsDeletingCurrentEntryMidRehash) {
    const int n = 500;
    dict *d = makeDict(0, n);
    dictForceRehash(d);
    ASSERT_EQ(dictExpand(d, 4096), DICT_OK);
    // Moves part of the table, so that the iterator has to cross from ht[0] into ht[1].
    dictRehash(d, 20);
    ASSERT_TRUE(dictIsRehashing(d));
    long rehashidx = d->rehashidx;

    std::set<std::string> seen;
    dictIterator *it = dictGetSafeIterator(d);
    while (dictEntry *de = dictNext(it)) {
        // The insertion reports false for a key already in the set, so a repeated visit fails
        // right here.
        EXPECT_TRUE(seen.insert(static_cast<char *>(dictGetKey(de))).second);
        // Frees the entry the iterator has just returned. The iterator must be able to continue
        // without reading it again.
        EXPECT_EQ(dictDelete(d, dictGetKey(de)), DICT_OK);
        EXPECT_EQ(d->rehashidx, rehashidx);  // paused while the iterator is open
        EXPECT_TRUE(intact(d));
    }
    dictReleaseIterator(it);
    EXPECT_EQ(seen.size(), (size_t)n);
    EXPECT_EQ(dictSize(d), 0u);
    // Releasing the iterator gives back the pause it held; a leftover count would block later
    // rehash steps.
    EXPECT_EQ(d->pauserehash.load(), 0);
    dictRelease(d);
}

TEST_F(DictTest, UnsafeIteratorVisitsEachEntryOnceWhenOnlyReading) {
    dict *d = makeDict(0, 300);
    dictForceRehash(d);
    ASSERT_EQ(dictExpand(d, 1024), DICT_OK);
    dictRehash(d, 30);
    ASSERT_TRUE(dictIsRehashing(d));
    // The iterator has to cover both arrays, and allKeys releases it, so the fingerprint check
    // runs as well.
    std::set<std::string> keys = allKeys(d);
    EXPECT_EQ(keys.size(), 300u);
    dictRelease(d);
}

TEST_F(DictTest, UnsafeIteratorDetectsChangeOnRelease) {
    // In this style the child process starts the test program anew and runs just this test, rather
    // than continuing from a fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Deleting through a plain iterator alters what the fingerprint covers, and the mismatch
    // surfaces at release. The pattern matches the text of the asserted expression, with its
    // parentheses escaped.
    EXPECT_DEATH(
        {
            dict *d = makeDict(0, 10);
            dictIterator *it = dictGetIterator(d);
            dictEntry *de = dictNext(it);
            dictDelete(d, dictGetKey(de));
            dictReleaseIterator(it);
        },
        "iter->fingerprint == dictFingerprint\\(iter->d\\)");
}

// Full operations finish their rehash before the scan goes on; partial ones leave two arrays in
// use, so later scan calls must cover both.
enum class ScanOp { GrowFull, GrowPartial, ShrinkFull, ShrinkPartial };

// An entry that is present from the first to the last call must be reported at least once,
// whatever resizes happen in between. It may be reported more than once, so results are gathered
// in a set.
TEST_F(DictTest, ScanReturnsEveryStableEntryAcrossResizes) {
    struct Case {
        const char *name;
        int stable;
        int extra;  // present from the start for shrinks, added for grows
        std::vector<std::pair<int, ScanOp>> ops;  // {after call number, resize}
    };
    // An operation runs right after the scan call with its number. In "shrink", 5200 keys are
    // scanned for three calls, then 5000 are deleted and the array is cut down for the remaining
    // 200, while the cursor still stems from the larger array.
    const Case cases[] = {
        {"grow small", 10, 200, {{2, ScanOp::GrowFull}}},
        {"grow mid-rehash", 200, 0, {{3, ScanOp::GrowPartial}}},
        {"grow large", 3000, 9000, {{5, ScanOp::GrowFull}}},
        {"shrink", 200, 5000, {{3, ScanOp::ShrinkFull}}},
        {"shrink mid-rehash", 3000, 20000, {{5, ScanOp::ShrinkPartial}}},
        {"grow then shrink", 100, 3000, {{2, ScanOp::GrowFull}, {6, ScanOp::ShrinkFull}}},
        {"shrink then grow mid-rehash", 100, 3000, {{2, ScanOp::ShrinkFull}, {4, ScanOp::GrowPartial}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A shrink needs the extra keys in place before the scan begins; a table that grows first
        // gets them later.
        bool shrinkFirst = c.ops.front().second == ScanOp::ShrinkFull || c.ops.front().second == ScanOp::ShrinkPartial;
        dict *d = makeDict(0, c.stable);
        if (shrinkFirst) addRange(d, c.stable, c.stable + c.extra);
        dictForceRehash(d);
        bool extraPresent = shrinkFirst;

        std::set<std::string> seen;
        // The lambda captures nothing; the set to fill arrives through privdata.
        auto collect = [](void *privdata, const dictEntry *de) {
            static_cast<std::set<std::string> *>(privdata)->insert(static_cast<char *>(de->key));
        };
        unsigned long cursor = 0;
        int call = 0;
        size_t nextOp = 0;
        // Zero is both the starting cursor and the sign that the scan is over, so the test has to
        // come after the call.
        do {
            cursor = dictScan(d, cursor, collect, nullptr, &seen);
            call++;
            if (nextOp < c.ops.size() && c.ops[nextOp].first == call) {
                // In the middle of a rehash the array being filled is the size that counts, as the
                // table ends up with it.
                unsigned long before = dictIsRehashing(d) ? d->ht[1].size : d->ht[0].size;
                // A new resize is refused while another runs, so the previous one is finished
                // before the operation starts.
                dictForceRehash(d);
                switch (c.ops[nextOp].second) {
                case ScanOp::GrowFull:
                    addRange(d, c.stable, c.stable + c.extra);
                    extraPresent = true;
                    dictForceRehash(d);
                    EXPECT_GT(d->ht[0].size, before);
                    break;
                case ScanOp::GrowPartial:
                    ASSERT_EQ(dictExpand(d, d->ht[0].size * 4), DICT_OK);
                    // Handles at most a quarter of the old buckets, for example 64 of 256, which
                    // leaves the rehash open for the following scan calls.
                    dictRehash(d, (int)(d->ht[0].size / 4));
                    EXPECT_TRUE(dictIsRehashing(d));
                    break;
                case ScanOp::ShrinkFull:
                case ScanOp::ShrinkPartial:
                    ASSERT_TRUE(extraPresent);
                    for (int i = c.stable; i < c.stable + c.extra; i++) dictDelete(d, keyName(i).c_str());
                    extraPresent = false;
                    // The deletions can start a shrink of their own. Ending it first lets
                    // dictResize begin the one to the size that fits the stable keys.
                    dictForceRehash(d);
                    dictResize(d);
                    if (c.ops[nextOp].second == ScanOp::ShrinkFull) {
                        dictForceRehash(d);
                        EXPECT_LT(d->ht[0].size, before);
                    } else {
                        // The partial case depends on dictResize having really started a rehash;
                        // otherwise the scan would go on over a single array.
                        ASSERT_TRUE(dictIsRehashing(d));
                        dictRehash(d, 10);
                        EXPECT_TRUE(dictIsRehashing(d));
                        EXPECT_LT(d->ht[1].size, before);
                    }
                    break;
                }
                EXPECT_TRUE(intact(d));
                nextOp++;
            }
        } while (cursor != 0);

        // An operation whose call number was not reached means the scan was too short, and the
        // case would have tested nothing.
        EXPECT_EQ(nextOp, c.ops.size()) << "scan ended before every resize ran";
        // The extra keys come and go during the scan, so either outcome is right for them and they
        // are not checked.
        for (int i = 0; i < c.stable; i++) EXPECT_TRUE(seen.count(keyName(i))) << keyName(i);
        dictRelease(d);
    }
}

TEST_F(DictTest, ScanOfEmptyTableEndsAtOnceAndBucketCallbackSeesEveryBucket) {
    dict *d = dictCreate(&g_type, nullptr);
    int calls = 0;
    auto count = [](void *privdata, const dictEntry *) { ++*static_cast<int *>(privdata); };
    EXPECT_EQ(dictScan(d, 0, count, nullptr, &calls), 0u);
    EXPECT_EQ(calls, 0);

    // Three keys in 4 buckets leave at least one bucket empty. The bucket callback must report
    // that one too, since the set of addresses has to reach the full size of 4.
    addRange(d, 0, 3);
    std::set<dictEntry **> buckets;
    // Receives the address of the bucket's head pointer, which is distinct for each bucket even
    // when the bucket is empty.
    auto bucket = [](void *privdata, dictEntry **ref) {
        static_cast<std::set<dictEntry **> *>(privdata)->insert(ref);
    };
    auto ignore = [](void *, const dictEntry *) {};
    unsigned long cursor = 0;
    do cursor = dictScan(d, cursor, ignore, bucket, &buckets);
    while (cursor != 0);
    EXPECT_EQ(buckets.size(), d->ht[0].size);
    dictRelease(d);
}

TEST_F(DictTest, RandomPicksCoverEveryKeyIdleAndMidRehash) {
    const int n = 64;
    for (bool midRehash : {false, true}) {
        SCOPED_TRACE(midRehash ? "mid-rehash" : "idle");
        dict *d = makeDict(0, n);
        dictForceRehash(d);
        if (midRehash) {
            ASSERT_EQ(dictExpand(d, 1024), DICT_OK);
            dictRehash(d, 10);
            dictPauseRehashing(d);  // keep it mid-rehash while sampling
        }
        std::set<std::string> random, fair, some;
        // With uniform picks, the chance of missing a given key in 4000 draws is (63/64)^4000,
        // about e^-63, so a missing key points to an entry the pick cannot reach.
        for (int i = 0; i < 4000; i++) {
            random.insert(static_cast<char *>(dictGetRandomKey(d)->key));
            fair.insert(static_cast<char *>(dictGetFairRandomKey(d)->key));
            dictEntry *des[8];
            // May return fewer entries than requested, and just the first got elements of the
            // array are filled in.
            unsigned int got = dictGetSomeKeys(d, des, 8);
            EXPECT_LE(got, 8u);
            for (unsigned int j = 0; j < got; j++) some.insert(static_cast<char *>(des[j]->key));
        }
        EXPECT_EQ(random.size(), (size_t)n);
        EXPECT_EQ(fair.size(), (size_t)n);
        EXPECT_EQ(some.size(), (size_t)n);
        EXPECT_TRUE(intact(d));
        if (midRehash) {
            EXPECT_TRUE(dictIsRehashing(d));
            dictResumeRehashing(d);
        }
        dictRelease(d);
    }
}

TEST_F(DictTest, RandomAccessOnSmallAndEmptyTables) {
    dict *d = dictCreate(&g_type, nullptr);
    EXPECT_EQ(dictGetRandomKey(d), nullptr);
    EXPECT_EQ(dictGetFairRandomKey(d), nullptr);
    dictEntry *des[10];
    EXPECT_EQ(dictGetSomeKeys(d, des, 10), 0u);
    addRange(d, 0, 3);
    // Asking for more entries than exist yields at most the 3 stored ones; the call may also give
    // up earlier, hence the upper bound.
    EXPECT_LE(dictGetSomeKeys(d, des, 10), 3u);
    dictRelease(d);
}

// dictForceRehash has to notice when no progress is possible and return, rather than loop until
// the rehash ends.
TEST_F(DictTest, ForceRehashStopsWhilePausedOrStepPending) {
    dict *d = makeDict(0, 100);
    dictForceRehash(d);
    ASSERT_EQ(dictExpand(d, 1024), DICT_OK);

    dictPauseRehashing(d);
    dictForceRehash(d);
    // No bucket was handled during the pause, so the index still points at the first one.
    EXPECT_EQ(d->rehashidx, 0);
    EXPECT_TRUE(intact(d));
    dictResumeRehashing(d);

    dictAsyncRehashCtl *ctl = dictRehashAsyncStart(d, 10);
    ASSERT_NE(ctl, nullptr);
    dictForceRehash(d);  // must return though dictRehash can make no progress
    EXPECT_TRUE(dictIsRehashing(d));
    // Zero does not prove the rehash is over: it is also returned when a pending asynchronous step
    // blocks the synchronous path.
    EXPECT_EQ(dictRehash(d, 100), 0);
    EXPECT_TRUE(intact(d));
    // Hashing and then completing the step clears the block, after which the synchronous path can
    // finish the remaining buckets.
    dictRehashAsync(ctl);
    dictCompleteRehashAsync(ctl, true);
    dictForceRehash(d);
    EXPECT_FALSE(dictIsRehashing(d));
    expectAll(d, 0, 100);
    EXPECT_TRUE(intact(d));
    dictRelease(d);
}

TEST_F(DictTest, SyncRehashWhilePausedAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Five keys leave the table rehashing, so the step has work to do. dictForceRehash returns
    // quietly during a pause, but a direct dictRehash call asserts.
    EXPECT_DEATH(
        {
            dict *d = makeDict(0, 5);
            dictPauseRehashing(d);
            dictRehash(d, 1);
        },
        "'d->pauserehash.load\\(\\) == 0' is not true");
}

TEST_F(DictTest, RehashMillisecondsFinishesAndCountsInThousands) {
    dict *d = makeDict(0, 5000);
    dictForceRehash(d);
    ASSERT_EQ(dictExpand(d, 65536), DICT_OK);
    dictPauseRehashing(d);
    // A paused table gives 0 without using the time allowed and without reaching the assertion in
    // dictRehash.
    EXPECT_EQ(dictRehashMilliseconds(d, 100), 0);
    dictResumeRehashing(d);
    int done = dictRehashMilliseconds(d, 1000);
    // The count is a multiple of 1000 even when the rehash ends partway, so it is not an exact
    // number of buckets moved.
    EXPECT_EQ(done % 1000, 0);
    EXPECT_FALSE(dictIsRehashing(d));
    expectAll(d, 0, 5000);
    dictRelease(d);
}

// Global because the callback captures nothing and ignores its argument.
int g_emptyCallbacks = 0;

TEST_F(DictTest, EmptyClearsBothSubTablesAndCallsBackAtFirstBucketOfEach) {
    dict *d = makeDict(0, 50);
    dictForceRehash(d);
    ASSERT_EQ(dictExpand(d, 1024), DICT_OK);
    // Moves a few buckets so that both arrays hold entries when the table is emptied.
    dictRehash(d, 3);
    ASSERT_TRUE(dictIsRehashing(d));
    g_emptyCallbacks = 0;
    dictEmpty(d, [](void *) { g_emptyCallbacks++; });
    EXPECT_EQ(g_emptyCallbacks, 2);  // bucket 0 of each sub-table
    EXPECT_EQ(g_keysFreed, 50);
    EXPECT_EQ(dictSize(d), 0u);
    EXPECT_FALSE(dictIsRehashing(d));
    // Emptying also drops the arrays, so the insertions below have to allocate a new one, as in a
    // fresh table.
    EXPECT_EQ(d->ht[0].table, nullptr);
    EXPECT_TRUE(intact(d));
    addRange(d, 0, 5);
    expectAll(d, 0, 5);
    dictRelease(d);
}

TEST_F(DictTest, StatsText) {
    dict *d = dictCreate(&g_type, nullptr);
    char buf[4096];
    dictGetStats(buf, sizeof(buf), d);
    EXPECT_STREQ(buf, "No stats available for empty dictionaries\n");

    addRange(d, 0, 3);
    dictGetStats(buf, sizeof(buf), d);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(buf).rfind("Hash table 0 stats (main hash table):\n table size: 4\n number of elements: 3\n", 0),
              0u)
        << buf;
    EXPECT_NE(strstr(buf, " Chain length distribution:\n"), nullptr);

    addRange(d, 3, 5);
    ASSERT_TRUE(dictIsRehashing(d));
    dictGetStats(buf, sizeof(buf), d);
    EXPECT_NE(strstr(buf, "Hash table 1 stats (rehashing target):\n table size: 8\n"), nullptr) << buf;

    char small[16];
    // Filled with a nonzero character so that a zero found at index 15 must have been written by
    // dictGetStats. Cut to 16 bytes, the text keeps 15 characters and its terminator.
    memset(small, 'x', sizeof(small));
    dictGetStats(small, sizeof(small), d);
    EXPECT_EQ(strlen(small), sizeof(small) - 1);
    dictRelease(d);
}

TEST_F(DictTest, HashFunctionsUseSeedAndCaseVariantFoldsLetters) {
    uint8_t saved[16];
    // The seed is shared by the whole process and the hash of a stored key depends on it, so it is
    // saved here and put back below. No table may be in use while it is swapped, or its entries
    // would sit in the wrong buckets.
    memcpy(saved, dictGetHashFunctionSeed(), 16);
    EXPECT_EQ(dictGenCaseHashFunction((const unsigned char *)"HeLLo", 5),
              dictGenCaseHashFunction((const unsigned char *)"hello", 5));
    EXPECT_NE(dictGenHashFunction("HeLLo", 5), dictGenHashFunction("hello", 5));

    uint64_t before = dictGenHashFunction("hello", 5);
    uint8_t seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    dictSetHashFunctionSeed(seed);
    EXPECT_EQ(memcmp(dictGetHashFunctionSeed(), seed, 16), 0);
    EXPECT_NE(dictGenHashFunction("hello", 5), before);
    dictSetHashFunctionSeed(saved);
    // The same seed and input give the same hash again, so the hash depends on nothing else that
    // has changed in between.
    EXPECT_EQ(dictGenHashFunction("hello", 5), before);
}

/* ------------------------- asynchronous rehash ---------------------------- */

// A table of n keys, fully rehashed and then set to rehash into `target` buckets.
dict *rehashingDict(int n, unsigned long target, dictType *type = &g_keepType) {
    // Needs n above 0: on an empty table dictExpand would install the target array directly and no
    // rehash would start.
    dict *d = dictCreate(type, nullptr);
    // Each entry gets its own Val, so g_valsFreed counts destroyed entries here, unlike in tables
    // made by addRange.
    for (int i = 0; i < n; i++) dictAdd(d, mkKey(i), new Val{1});
    dictForceRehash(d);
    dictExpand(d, target);
    return d;
}

TEST_F(DictTest, AsyncStartRefusesWhenNothingToQueue) {
    dict *d = dictCreate(&g_keepType, nullptr);
    addRange(d, 0, 4);
    EXPECT_EQ(dictRehashAsyncStart(d, 10), nullptr);  // not rehashing

    addRange(d, 4, 5);
    ASSERT_TRUE(dictIsRehashing(d));
    // A pause blocks asynchronous steps as well as synchronous ones.
    dictPauseRehashing(d);
    EXPECT_EQ(dictRehashAsyncStart(d, 10), nullptr);
    dictResumeRehashing(d);

    // Remaining buckets all empty.
    dictRelease(d);
    d = rehashingDict(100, 1024);
    // Asks for more than the 100 entries present, so this step queues all of them and the next
    // start has nothing left to take. That refusal must leave the first step as the current one.
    dictAsyncRehashCtl *ctl = dictRehashAsyncStart(d, 1000);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(dictRehashAsyncStart(d, 10), nullptr);
    EXPECT_EQ(d->asyncdata, ctl);
    dictRehashAsync(ctl);
    dictCompleteRehashAsync(ctl, true);
    dictRelease(d);
}

// Follows two steps through their life. Starting one queues entries and advances rehashidx without
// moving anything; hashing touches just the step; completion is what relinks the entries into
// ht[1].
TEST_F(DictTest, AsyncStepHashesInBatchesAndRelinksOnCompletion) {
    dict *d = rehashingDict(200, 2048);
    dictAsyncRehashCtl *first = dictRehashAsyncStart(d, 20);
    ASSERT_NE(first, nullptr);
    // Whole buckets are queued, so the step can exceed the requested 20 by the rest of the last
    // chain.
    EXPECT_GE(first->queue.size(), 20u);
    EXPECT_EQ(first->rehashIdxBase, 0);
    long idxAfterFirst = d->rehashidx;
    dictAsyncRehashCtl *second = dictRehashAsyncStart(d, 1000);
    ASSERT_NE(second, nullptr);
    // Steps form a list with the newest first, each starting at the bucket where the one before it
    // stopped.
    EXPECT_EQ(second->next, first);
    EXPECT_EQ(second->rehashIdxBase, idxAfterFirst);
    EXPECT_EQ(d->rehashidx, (long)d->ht[0].size);
    // One reference belongs to the table's owner and one to each of the two steps.
    EXPECT_EQ(d->refcount.load(), 3u);
    EXPECT_TRUE(intact(d));  // every ht[0] bucket is below rehashidx, all queued

    size_t batches = 0;
    while (dictRehashSomeAsync(first, 7)) batches++;
    // The call returns true while entries remain, so the final batch is not counted. For a queue
    // of 20 there are (20 + 6) / 7 = 3 batches, and the loop counts 2.
    EXPECT_EQ(batches, (first->queue.size() + 6) / 7 - 1);
    EXPECT_TRUE(first->done.load());
    EXPECT_EQ(dictRehash(d, 100), 0);  // nothing moves while steps are pending
    expectAll(d, 0, 200);

    dictCompleteRehashAsync(first, true);
    // Completion moves exactly the entries this step queued, and nothing was in ht[1] before.
    EXPECT_EQ(d->ht[1].used, first->queue.size());
    EXPECT_TRUE(dictIsRehashing(d));  // the second step still holds the rest
    expectAll(d, 0, 200);
    EXPECT_TRUE(intact(d));

    dictRehashAsync(second);
    dictCompleteRehashAsync(second, true);
    EXPECT_FALSE(dictIsRehashing(d));
    // Completing the last step also ends the rehash and puts the 2048-bucket array in ht[0].
    EXPECT_EQ(d->ht[0].size, 2048u);
    expectAll(d, 0, 200);
    EXPECT_TRUE(intact(d));
    EXPECT_EQ(g_freedCtls.size(), 2u);
    dictRelease(d);
}

// A worker may still be reading the keys of queued entries, so keys freed during a pending step
// are held on its deGCList and destroyed together with the step.
TEST_F(DictTest, EntriesFreedWhileStepPendingKeepKeysUntilStepDies) {
    dict *d = rehashingDict(100, 1024);
    dictAsyncRehashCtl *ctl = dictRehashAsyncStart(d, 10);
    ASSERT_NE(ctl, nullptr);
    const char *queued = static_cast<char *>(ctl->queue.front().de->key);
    // Copied because the original characters belong to an entry that is deleted below, while the
    // name is needed up to a later lookup.
    std::string queuedName = queued;

    // One queued entry, one still ahead of the step, one unlinked and freed later, one
    // replaced.
    std::string ahead;
    for (int i = 0; i < 100 && ahead.empty(); i++) {
        bool inQueue = false;
        // Compares the text and not the pointer, as the left side is a std::string.
        for (auto &wi : ctl->queue) inQueue |= keyName(i) == static_cast<char *>(wi.de->key);
        if (!inQueue) ahead = keyName(i);
    }
    ASSERT_EQ(dictDelete(d, queuedName.c_str()), DICT_OK);
    ASSERT_EQ(dictDelete(d, ahead.c_str()), DICT_OK);
    dictEntry *unlinked = dictUnlink(d, "key:50");
    ASSERT_NE(unlinked, nullptr);
    char *dup = mkKey(51);
    // Replacing destroys the old value but keeps the entry and its key, so this adds to the value
    // count without adding a deferred key.
    EXPECT_EQ(dictReplace(d, dup, new Val{1}), 0);
    zfree(dup);
    dictFreeUnlinkedEntry(d, unlinked);
    // Two deletions, one unlinked entry and one replaced value make 4.
    EXPECT_EQ(g_valsFreed, 4);  // values die at once, keys wait for the step
    EXPECT_EQ(g_keysFreed, 0);
    EXPECT_NE(ctl->deGCList, nullptr);
    EXPECT_TRUE(intact(d));

    dictRehashAsync(ctl);
    // Completion must leave out the queued entry that was deleted in the meantime, otherwise the
    // lookup below would find it again.
    dictCompleteRehashAsync(ctl, true);
    EXPECT_TRUE(intact(d));
    EXPECT_EQ(dictFind(d, queuedName.c_str()), nullptr);
    ASSERT_EQ(g_freedCtls.size(), 1u);
    // Completing the step is not enough to release the deferred keys; that waits for its
    // destruction.
    EXPECT_EQ(g_keysFreed, 0);
    delete g_freedCtls.back();
    g_freedCtls.clear();
    // The two deleted entries and the unlinked one. The other 97 follow with the table, which
    // gives 100 in total.
    EXPECT_EQ(g_keysFreed, 3);
    EXPECT_EQ(dictSize(d), 97u);
    dictForceRehash(d);
    EXPECT_FALSE(dictIsRehashing(d));
    dictRelease(d);
    EXPECT_EQ(g_keysFreed, 100);
}

TEST_F(DictTest, CompletingNewerStepHandsDeferredEntriesToOlderStep) {
    dict *d = rehashingDict(200, 2048);
    // The two steps cover consecutive buckets, and this one is the elder although its successor is
    // completed first.
    dictAsyncRehashCtl *older = dictRehashAsyncStart(d, 20);
    dictAsyncRehashCtl *newer = dictRehashAsyncStart(d, 20);
    ASSERT_NE(older, nullptr);
    ASSERT_NE(newer, nullptr);
    // An entry the older step queued, deleted while the newer one is newest.
    std::string name = static_cast<char *>(older->queue.front().de->key);
    ASSERT_EQ(dictDelete(d, name.c_str()), DICT_OK);
    // Deferred entries go to the newest step, even if an older one queued them.
    EXPECT_NE(newer->deGCList, nullptr);

    dictRehashAsync(newer);
    // Steps may complete out of order. The deferred entries pass to the older step, which may
    // still be reading their keys.
    dictCompleteRehashAsync(newer, true);
    EXPECT_EQ(newer->deGCList, nullptr);
    EXPECT_NE(older->deGCList, nullptr);
    EXPECT_TRUE(intact(d));  // the older step's buckets are below rehashidx and still full
    delete g_freedCtls.back();  // the older step may still be hashing: the key must survive
    g_freedCtls.clear();
    EXPECT_EQ(g_keysFreed, 0);
    EXPECT_STREQ(static_cast<char *>(older->deGCList->key), name.c_str());

    dictRehashAsync(older);
    dictCompleteRehashAsync(older, true);
    dictForceRehash(d);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(dictSize(d), 199u);
    dictRelease(d);
}

TEST_F(DictTest, DiscontinuedStepsRelinkNothingAndSyncRehashRestartsAtZero) {
    dict *d = rehashingDict(300, 4096);
    dictAsyncRehashCtl *a = dictRehashAsyncStart(d, 30);
    dictAsyncRehashCtl *b = dictRehashAsyncStart(d, 30);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    dictRehashSomeAsync(a, 5);
    // Marks both pending steps as abandoned and sets rehashidx back to 0. The queued buckets below
    // the old index are still full, so the synchronous path has to visit them again.
    discontinueAsyncRehash(d);
    EXPECT_TRUE(a->abondon.load());
    EXPECT_TRUE(b->abondon.load());
    EXPECT_EQ(d->rehashidx, 0);
    EXPECT_TRUE(intact(d));

    EXPECT_FALSE(dictRehashSomeAsync(a, 1));  // abandoned: counts as fully hashed
    EXPECT_TRUE(a->done.load());
    dictRehashAsync(b);
    // An abandoned step is still completed, to leave the list and be handed over for freeing, but
    // it relinks nothing: ht[1] stays empty.
    dictCompleteRehashAsync(b, true);
    dictCompleteRehashAsync(a, true);
    EXPECT_EQ(d->ht[1].used, 0u);
    EXPECT_EQ(d->asyncdata, nullptr);
    expectAll(d, 0, 300);
    EXPECT_TRUE(intact(d));
    dictForceRehash(d);
    EXPECT_FALSE(dictIsRehashing(d));
    expectAll(d, 0, 300);
    dictRelease(d);
}

TEST_F(DictTest, CompletingWithoutFreeThenAgainOnlyFrees) {
    dict *d = rehashingDict(50, 512);
    // The limit of 100 exceeds the 50 entries, so this single step covers the whole table and
    // completing it ends the rehash.
    dictAsyncRehashCtl *ctl = dictRehashAsyncStart(d, 100);
    ASSERT_NE(ctl, nullptr);
    dictRehashAsync(ctl);
    // With false the entries are relinked but the step stays with the caller and the free callback
    // is not invoked. The second completion finds the relinking done and just hands the step over.
    dictCompleteRehashAsync(ctl, false);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_TRUE(intact(d));
    EXPECT_TRUE(g_freedCtls.empty());
    dictCompleteRehashAsync(ctl, true);
    EXPECT_EQ(g_freedCtls.size(), 1u);
    expectAll(d, 0, 50);
    dictRelease(d);
}

TEST_F(DictTest, ReleasedTableLivesUntilLastStepDies) {
    dict *d = rehashingDict(100, 1024);
    dictAsyncRehashCtl *ctl = dictRehashAsyncStart(d, 10);
    ASSERT_NE(ctl, nullptr);
    // Gives up the owner's reference while the step still holds one, so neither the table nor its
    // entries are destroyed yet.
    dictRelease(d);
    EXPECT_EQ(g_keysFreed, 0);
    dictRehashAsync(ctl);
    dictCompleteRehashAsync(ctl, true);
    // Deleting the step drops the last reference, and that is what frees the table with its 100
    // keys and values.
    delete g_freedCtls.back();
    g_freedCtls.clear();
    EXPECT_EQ(g_keysFreed, 100);
    EXPECT_EQ(g_valsFreed, 100);
}

TEST_F(DictTest, RandomPicksReachEntriesQueuedByPendingStep) {
    dict *d = rehashingDict(40, 1024);
    dictAsyncRehashCtl *ctl = dictRehashAsyncStart(d, 1000);
    ASSERT_NE(ctl, nullptr);
    // With rehashidx at the end of ht[0] and ht[1] still empty, a random pick that skipped the
    // buckets below rehashidx would have no entry to return.
    ASSERT_EQ(d->rehashidx, (long)d->ht[0].size);  // every bucket queued
    std::set<std::string> seen;
    for (int i = 0; i < 3000; i++) seen.insert(static_cast<char *>(dictGetRandomKey(d)->key));
    EXPECT_EQ(seen.size(), 40u);
    dictRehashAsync(ctl);
    dictCompleteRehashAsync(ctl, true);
    dictRelease(d);
}

TEST_F(DictTest, DestroyingPendingStepAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The destructor of a step requires it to have been completed, so deleting it straight after
    // the start must assert.
    EXPECT_DEATH(
        {
            dict *d = rehashingDict(100, 1024);
            delete dictRehashAsyncStart(d, 10);
        },
        "'completed' is not true");
}

/* -------------------------------- merge ----------------------------------- */

enum class Shape { Idle, Rehashing };

// A table holding keys [from, to) with ht[0] of `size0` buckets, optionally mid-rehash into
// `size1` buckets.
dict *shapedDict(int from, int to, unsigned long size0, Shape shape, unsigned long size1 = 0) {
    dict *d = dictCreate(&g_type, nullptr);
    // Reserves the array before filling it, so even a sparse table has exactly size0 buckets. The
    // number of keys must not exceed size0, or growth would change the size.
    dictExpand(d, size0);
    for (int i = from; i < to; i++) dictAdd(d, mkKey(i), nullptr);
    dictForceRehash(d);
    // EXPECT is used because a fatal ASSERT needs a function that returns void.
    EXPECT_EQ(d->ht[0].size, size0);
    if (shape == Shape::Rehashing) {
        // The last argument permits a target smaller than the number of entries.
        EXPECT_EQ(dictExpand(d, size1, true), DICT_OK);
        // Two steps advance the rehash a little without finishing it, so the merge meets a table
        // in between.
        dictRehash(d, 2);
        EXPECT_TRUE(dictIsRehashing(d));
    }
    return d;
}

// The state of the two tables selects the way a merge moves entries. Whatever the path, all
// entries must end up in dst, and src must stay a valid empty table.
TEST_F(DictTest, MergeMovesEveryEntryOnEachPath) {
    struct Case {
        const char *name;
        int dstKeys;
        unsigned long dst0;
        Shape dstShape;
        unsigned long dst1;
        int srcKeys;
        unsigned long src0;
        Shape srcShape;
        unsigned long src1;
        // Observed right after the merge:
        bool dstRehashing;
        long dstRehashidx;  // -2: not checked
        unsigned long dstHt1Size;
    };
    // An empty side leaves dst without a rehash. For two idle tables the smaller array becomes
    // ht[0] and drains into the other: 8 buckets against 16 give rehashidx 0 and 16 buckets in
    // ht[1], in either direction. When dst is already rehashing, its ht[1] receives the entries of
    // src. The value -2 marks cases whose index depends on the steps taken before.
    const Case cases[] = {
        {"src empty", 10, 16, Shape::Idle, 0, 0, 4, Shape::Idle, 0, false, -1, 0},
        {"dst empty swaps", 0, 4, Shape::Idle, 0, 10, 16, Shape::Idle, 0, false, -1, 0},
        {"idle 8 into 16", 10, 16, Shape::Idle, 0, 6, 8, Shape::Idle, 0, true, 0, 16},
        {"idle 16 into 8", 6, 8, Shape::Idle, 0, 10, 16, Shape::Idle, 0, true, 0, 16},
        {"idle equal sizes", 10, 16, Shape::Idle, 0, 9, 16, Shape::Idle, 0, true, 0, 16},
        {"larger src is swapped first", 5, 64, Shape::Idle, 0, 40, 64, Shape::Idle, 0, true, 0, 64},
        {"bucket-for-bucket into ht1", 100, 128, Shape::Rehashing, 512, 30, 512, Shape::Idle, 0, true, -2, 512},
        {"same size as the drained array", 100, 128, Shape::Rehashing, 512, 30, 128, Shape::Idle, 0, true, -2, 512},
        {"rehash into dst ht1", 100, 128, Shape::Rehashing, 512, 30, 64, Shape::Idle, 0, true, -2, 512},
        {"src rehashing", 100, 128, Shape::Idle, 0, 60, 64, Shape::Rehashing, 256, true, -2, 256},
        {"both rehashing", 100, 128, Shape::Rehashing, 256, 60, 64, Shape::Rehashing, 256, true, -2, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dict *dst = shapedDict(0, c.dstKeys, c.dst0, c.dstShape, c.dst1);
        // Keys start at 1000 so that the two tables share none, and the sizes simply add up after
        // the merge.
        dict *src = shapedDict(1000, 1000 + c.srcKeys, c.src0, c.srcShape, c.src1);
        // Recorded before the merge, because the test later checks that this very array was taken
        // over.
        dictEntry **srcHt0 = src->ht[0].table;
        const bool fDstRehashing = dictIsRehashing(dst);
        const unsigned long dstHt0Used = dst->ht[0].used;
        dictMerge(dst, src);
        // The array a rehash drains never takes entries: merged into again before the rehash
        // ends, its chains would only grow.
        if (fDstRehashing) {
            EXPECT_LE(dst->ht[0].used, dstHt0Used);
        }
        EXPECT_TRUE(intact(dst));
        EXPECT_TRUE(intact(src));
        EXPECT_EQ(dictSize(src), 0u);
        EXPECT_EQ(dictSize(dst), (unsigned long)(c.dstKeys + c.srcKeys));
        EXPECT_EQ(dictIsRehashing(dst), c.dstRehashing);
        if (c.dstRehashidx != -2) {
            EXPECT_EQ(dst->rehashidx, c.dstRehashidx);
        }
        if (c.dstRehashing) {
            EXPECT_EQ(dst->ht[1].size, c.dstHt1Size);
        }
        if (std::string(c.name) == "idle 8 into 16") {
            EXPECT_EQ(dst->ht[0].table, srcHt0);  // the smaller array became ht[0], not copied
        }
        expectAll(dst, 0, c.dstKeys);
        expectAll(dst, 1000, 1000 + c.srcKeys);
        dictForceRehash(dst);
        // Finishing the rehash shows that the combined state can be drained; the lookups are then
        // repeated on the single remaining array.
        EXPECT_FALSE(dictIsRehashing(dst));
        EXPECT_EQ(allKeys(dst).size(), (size_t)(c.dstKeys + c.srcKeys));
        expectAll(dst, 0, c.dstKeys);
        expectAll(dst, 1000, 1000 + c.srcKeys);
        // The emptied source still works as a table.
        addRange(src, 5000, 5010);
        expectAll(src, 5000, 5010);
        dictRelease(src);
        dictRelease(dst);
        // The extra 10 are the keys added to the emptied source. The counter is reset by hand,
        // since SetUp runs once per test and not once per case.
        EXPECT_EQ(g_keysFreed, c.dstKeys + c.srcKeys + 10);
        g_keysFreed = 0;
    }
}

TEST_F(DictTest, MergeAbandonsSourceStepsBeforeMovingItsEntries) {
    // An empty dst takes over the arrays of src, a filled one has the entries moved into it; both
    // must first abandon the step pending on src.
    for (bool dstEmpty : {true, false}) {
        SCOPED_TRACE(dstEmpty ? "swap" : "move");
        dict *src = rehashingDict(200, 2048);
        dict *dst = dictCreate(&g_keepType, nullptr);
        if (!dstEmpty) addRange(dst, 1000, 1010);
        dictAsyncRehashCtl *ctl = dictRehashAsyncStart(src, 50);
        ASSERT_NE(ctl, nullptr);
        dictMerge(dst, src);
        EXPECT_TRUE(ctl->abondon.load());
        EXPECT_TRUE(intact(dst));
        EXPECT_TRUE(intact(src));
        EXPECT_EQ(dictSize(src), 0u);
        expectAll(dst, 0, 200);
        // The step's queued entries now live in dst; freeing them there must not hurt the
        // abandoned step, which reads no key from now on.
        for (int i = 0; i < 200; i++) ASSERT_EQ(dictDelete(dst, keyName(i).c_str()), DICT_OK);
        // Hashing no longer has anything to do, which matters because the queued entries were
        // freed through dst just above.
        EXPECT_FALSE(dictRehashSomeAsync(ctl, 1000));
        // Completing must relink nothing: dst keeps just its own 10 keys, or none.
        dictCompleteRehashAsync(ctl, true);
        EXPECT_EQ(dictSize(dst), dstEmpty ? 0u : 10u);
        dictRelease(src);
        dictRelease(dst);
    }
}

TEST_F(DictTest, MergeIntoItselfAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dict *d = makeDict(0, 3);
            dictMerge(d, d);
        },
        "dst != src");
}

/* ---------------------------- integrity check ----------------------------- */

// The first non-empty bucket of ht at or after `from`.
unsigned long fullBucket(const dictht *ht, unsigned long from = 0) {
    while (ht->table[from] == nullptr) from++;
    // There is no bound on the search, so the caller must know that a non-empty bucket exists at
    // or after the starting point.
    return from;
}

// Links a second entry with the key of `like` at the head of ht's bucket b.
dictEntry *linkDuplicate(dictht *ht, unsigned long b, const dictEntry *like) {
    // Raw memory, so each field is set by hand. The key is a separate copy, which lets the two
    // entries be freed independently.
    dictEntry *dup = static_cast<dictEntry *>(zmalloc(sizeof(*dup)));
    dup->key = zstrdup(static_cast<const char *>(like->key));
    dup->v.val = nullptr;
    dup->next = ht->table[b];
    ht->table[b] = dup;
    // Kept in step with the chain, so that the duplicate key is the single invariant broken and
    // not the entry count too.
    ht->used++;
    return dup;
}
// Relies on dup still being the head of bucket b. It frees the key directly and so does not count
// in g_keysFreed.
void unlinkDuplicate(dictht *ht, unsigned long b, dictEntry *dup) {
    ht->table[b] = dup->next;
    ht->used--;
    zfree(dup->key);
    zfree(dup);
}

// Takes the steps in the order given, hashing and completing each before the next.
void finishSteps(std::initializer_list<dictAsyncRehashCtl *> ctls) {
    for (dictAsyncRehashCtl *ctl : ctls) {
        dictRehashAsync(ctl);
        dictCompleteRehashAsync(ctl, true);
    }
}

// Breaks one rule at a time and expects the checker to name it. Mending the table and checking
// again proves that the change was the sole cause of the report.
TEST_F(DictTest, IntegrityCheckReportsEachBrokenInvariant) {
    // Each case breaks one invariant of a table mid-rehash and returns how to mend it.
    using Mend = std::function<void()>;
    struct Case {
        const char *name;
        // The returned closure captures by value, since the locals of the corrupting function are
        // gone by the time it runs.
        std::function<Mend(dict *)> corrupt;
        const char *reason;
    };
    const Case cases[] = {
        {"used above the linked entries",
         [](dict *d) -> Mend {
             d->ht[0].used++;
             return [d] { d->ht[0].used--; };
         },
         "but used is"},
        {"entry in the wrong bucket",
         [](dict *d) -> Mend {
             // Bucket searches in ht[1] depend on the dictRehash call made before the corruption,
             // which moves some entries there.
             dictht *ht = &d->ht[1];
             unsigned long b = fullBucket(ht);
             // The mask wraps the index round: after bucket 1023 of 1024 comes bucket 0.
             unsigned long wrong = (b + 1) & ht->sizemask;
             dictEntry *de = ht->table[b];
             ht->table[b] = de->next;
             de->next = ht->table[wrong];
             ht->table[wrong] = de;
             return [=] {
                 ht->table[wrong] = de->next;
                 de->next = ht->table[b];
                 ht->table[b] = de;
             };
         },
         "whose hash selects bucket"},
        {"chain looping back on itself",
         [](dict *d) -> Mend {
             dictht *ht = &d->ht[1];
             dictEntry *tail = ht->table[fullBucket(ht)];
             while (tail->next != nullptr) tail = tail->next;
             // A walk without a limit would not end on this chain, so the checker has to stop once
             // it has seen more entries than used allows.
             tail->next = ht->table[fullBucket(ht)];
             return [tail] { tail->next = nullptr; };
         },
         "links more entries than used"},
        {"size not a power of two",
         [](dict *d) -> Mend {
             d->ht[1].size--;
             return [d] { d->ht[1].size++; };
         },
         "not a power of two"},
        {"sizemask out of step with size",
         [](dict *d) -> Mend {
             // Halves the mask, for example from 127 to 63 for 128 buckets, so that it would reach
             // just half the array.
             d->ht[0].sizemask >>= 1;
             return [d] { d->ht[0].sizemask = d->ht[0].size - 1; };
         },
         "does not match size"},
        {"rehashidx -1 with ht[1] allocated",
         [](dict *d) -> Mend {
             long saved = d->rehashidx;
             d->rehashidx = -1;
             return [d, saved] { d->rehashidx = saved; };
         },
         "not rehashing but ht[1] is allocated"},
        {"rehashidx past ht[0]",
         [](dict *d) -> Mend {
             long saved = d->rehashidx;
             // An index equal to the size is legal, as when steps have queued every bucket; the
             // first invalid value is one above it.
             d->rehashidx = (long)d->ht[0].size + 1;
             return [d, saved] { d->rehashidx = saved; };
         },
         "past ht[0] size"},
        {"rehashidx past a full bucket",
         [](dict *d) -> Mend {
             long saved = d->rehashidx;
             // Claims that the next full bucket is already drained, although its entries are still
             // linked there and no pending step has queued them.
             d->rehashidx = (long)fullBucket(&d->ht[0], saved) + 1;
             return [d, saved] { d->rehashidx = saved; };
         },
         "below rehashidx"},
        {"pause count below zero",
         [](dict *d) -> Mend {
             dictResumeRehashing(d);
             return [d] { dictPauseRehashing(d); };
         },
         "pauserehash is -1"},
        {"key twice in one chain",
         [](dict *d) -> Mend {
             dictht *ht = &d->ht[1];
             unsigned long b = fullBucket(ht);
             // The copy goes into the bucket of its original, which is right for its hash, so the
             // placement check does not fire instead.
             dictEntry *dup = linkDuplicate(ht, b, ht->table[b]);
             return [=] { unlinkDuplicate(ht, b, dup); };
         },
         "links a key twice"},
        {"key in both sub-tables",
         [](dict *d) -> Mend {
             // Starts at rehashidx to pick an entry that has not been moved yet.
             const dictEntry *de = d->ht[0].table[fullBucket(&d->ht[0], d->rehashidx)];
             dictht *ht = &d->ht[1];
             // Places the copy in the bucket its hash selects in ht[1], so nothing is wrong except
             // that the key exists twice.
             unsigned long b = dictGetHash(d, de->key) & ht->sizemask;
             dictEntry *dup = linkDuplicate(ht, b, de);
             return [=] { unlinkDuplicate(ht, b, dup); };
         },
         "is also in ht[1]"},
        {"live step behind an abandoned one",
         [](dict *d) -> Mend {
             dictAsyncRehashCtl *older = dictRehashAsyncStart(d, 5);
             dictAsyncRehashCtl *newer = dictRehashAsyncStart(d, 5);
             // Abandoning applies to all pending steps at once, so a live step behind an abandoned
             // one cannot arise from discontinueAsyncRehash.
             newer->abondon.store(true);
             return [=] {
                 newer->abondon.store(false);
                 finishSteps({newer, older});
             };
         },
         "follows an abandoned one"},
        {"change of the arrays left open",
         [](dict *d) -> Mend {
             // The count is raised before and after each change of the arrays, so an odd value
             // means a change is still under way.
             d->layoutseq++;
             return [d] { d->layoutseq--; };
         },
         "layoutseq"},
        {"pending step without its reference",
         [](dict *d) -> Mend {
             dictAsyncRehashCtl *ctl = dictRehashAsyncStart(d, 5);
             // With one step pending the count should be 2, for the owner and the step; lowering
             // it to 1 leaves the step uncovered.
             d->refcount.fetch_sub(1);
             return [=] {
                 d->refcount.fetch_add(1);
                 finishSteps({ctl});
             };
         },
         "does not cover"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dict *d = rehashingDict(100, 1024);
        // Leaves entries in both arrays, which several of the cases need.
        dictRehash(d, 10);
        ASSERT_TRUE(intact(d));
        Mend mend = c.corrupt(d);
        std::string why;
        EXPECT_FALSE(dictCheckIntegrity(d, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // The explanation is optional, and leaving it out must not change the verdict.
        EXPECT_FALSE(dictCheckIntegrity(d));
        mend();
        EXPECT_TRUE(intact(d));
        dictRelease(d);
    }
}

TEST_F(DictTest, DictIterWrapperReadsAndSetsValue) {
    dict *d = makeDict(0, 3);
    dict_iter it(d, dictFind(d, "key:1"));
    ASSERT_TRUE(it);
    EXPECT_STREQ(static_cast<char *>(it.key()), "key:1");
    Val *v = new Val{1};
    // Stores the value in the entry and passes ownership to the table, whose release then frees
    // it.
    it.setval(v);
    EXPECT_EQ(dictFetchValue(d, "key:1"), v);
    EXPECT_EQ(it, dict_const_iter(dictFind(d, "key:1")));
    EXPECT_FALSE(dict_iter());
    dictRelease(d);
    EXPECT_EQ(g_valsFreed, 1);
}

/* ------------------------- reading without the lock ------------------------ */

// The entries a lookup of key walks, in order: its chain in ht[0], then in ht[1].
std::vector<std::pair<void *, void *>> chainsOf(const dict *d, const char *key) {
    // Walks the chains directly rather than through dictFind, so it takes no rehash step and gives
    // the peek functions an independent result to be compared with.
    std::vector<std::pair<void *, void *>> entries;
    for (const dictht &ht : d->ht) {
        // A table that is not rehashing has no second array, and a new one has none at all.
        if (ht.table == nullptr) continue;
        for (const dictEntry *he = ht.table[hashKey(key) & ht.sizemask]; he != nullptr; he = he->next)
            entries.emplace_back(he->key, he->v.val);
    }
    return entries;
}

std::vector<std::pair<void *, void *>> peek(dict *d, const char *key, size_t max) {
    std::vector<dictEntryPeek> copies(max);
    // The call returns how many entries it copied, at most max, and the vector is cut to that
    // length.
    copies.resize(dictPeekChains(d, key, copies.data(), max));
    std::vector<std::pair<void *, void *>> entries;
    for (const dictEntryPeek &e : copies) entries.emplace_back(e.key, e.val);
    return entries;
}

TEST_F(DictTest, PeekChainsCopiesTheEntriesALookupWalksAndMovesNothing) {
    dict *empty = dictCreate(&g_type, nullptr);
    EXPECT_TRUE(peek(empty, "key:1", 8).empty()) << "no array yet";
    dictRelease(empty);

    struct Case {
        const char *name;
        unsigned long size0;
        Shape shape;
        unsigned long size1;
    };
    const Case cases[] = {
        {"idle", 256, Shape::Idle, 0},
        {"growing", 256, Shape::Rehashing, 1024},
        {"shrinking", 1024, Shape::Rehashing, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dict *d = shapedDict(0, 200, c.size0, c.shape, c.size1);
        // Keeps dictFind from moving entries while the values are filled in.
        dictPauseRehashing(d);
        // Even keys get a value and odd ones stay null, so the comparison would notice a copied
        // value that belongs to another entry.
        for (int i = 0; i < 200; i += 2) dictFind(d, keyName(i).c_str())->v.val = new Val{1};
        dictResumeRehashing(d);
        if (c.shape == Shape::Rehashing) dictRehash(d, 40);
        ASSERT_EQ(dictIsRehashing(d), c.shape == Shape::Rehashing);
        const long rehashidx = d->rehashidx;
        size_t longest = 0;
        // Keys from 200 on are absent. A peek copies the whole chain and not just a match, so
        // those keys must yield the same entries as the walk too.
        for (int i = 0; i < 300; i++) {
            const std::string key = keyName(i);
            const auto want = chainsOf(d, key.c_str());
            longest = std::max(longest, want.size());
            EXPECT_EQ(peek(d, key.c_str(), 16), want) << key;
            // A short buffer takes the walk's first entries.
            if (want.size() > 1) {
                EXPECT_EQ(peek(d, key.c_str(), 1), decltype(want)(want.begin(), want.begin() + 1)) << key;
            }
        }
        // Makes sure the short-buffer check above has really run.
        EXPECT_GT(longest, 1u) << "some chain has several entries";
        EXPECT_EQ(d->rehashidx, rehashidx) << "a peek takes no rehash step";
        EXPECT_TRUE(intact(d));
        dictRelease(d);
    }
}

TEST_F(DictTest, PeekChainsReadsNothingWhileTheTableIsBeingChanged) {
    dict *d = makeDict(0, 100);
    // Shows that the key's chain is not empty, so the empty result below can come just from the
    // odd count.
    ASSERT_FALSE(peek(d, "key:7", 8).empty());
    d->layoutseq++;  // as inside the brackets of a resize or an unlink
    EXPECT_TRUE(peek(d, "key:7", 8).empty());
    // Makes the count even again, which reopens the table to peeks.
    d->layoutseq++;
    EXPECT_FALSE(peek(d, "key:7", 8).empty());
    dictRelease(d);
}

TEST_F(DictTest, BatchPeekCopiesWhatALookupWalksForEveryKeyOfEveryTable) {
    dict *idle = shapedDict(0, 200, 256, Shape::Idle, 0);
    dict *rehashing = shapedDict(0, 200, 256, Shape::Rehashing, 1024);
    dictRehash(rehashing, 40);
    ASSERT_TRUE(dictIsRehashing(rehashing));
    for (int i = 0; i < 200; i += 2) dictFind(idle, keyName(i).c_str())->v.val = new Val{1};
    dict *changing = makeDict(0, 100);
    changing->layoutseq++;  // inside the brackets of a resize or an unlink

    // Completed before any request is built, because the requests keep c_str pointers, which would
    // dangle if the vector grew and moved its strings.
    std::vector<std::string> keys;
    for (int i = 0; i < 300; i++) keys.push_back(keyName(i));
    std::vector<dictPeekRequest> reqs;
    for (dict *d : {idle, rehashing, changing}) {
        for (const std::string &key : keys) reqs.push_back(dictPeekRequest{d, key.c_str(), 0, {}, 0, {}});
    }
    // One batch mixes three tables in different states, so each request must follow its own table
    // and the table under change must not disturb the others.
    dictPeekChainsBatch(reqs.data(), reqs.size());
    for (const dictPeekRequest &req : reqs) {
        SCOPED_TRACE(static_cast<const char *>(req.key));
        std::vector<std::pair<void *, void *>> got;
        for (size_t i = 0; i < req.n; i++) got.emplace_back(req.copies[i].key, req.copies[i].val);
        auto want = chainsOf(req.d, static_cast<const char *>(req.key));
        if (req.d == changing) want.clear();
        // A request has room for DICT_PEEK_BATCH_MAX entries, and a longer chain is cut to its
        // first ones.
        if (want.size() > DICT_PEEK_BATCH_MAX) want.resize(DICT_PEEK_BATCH_MAX);
        EXPECT_EQ(got, want);
    }
    for (dict *d : {idle, rehashing}) EXPECT_TRUE(intact(d));
    // Closes the simulated change before the table is released.
    changing->layoutseq++;
    for (dict *d : {idle, rehashing, changing}) dictRelease(d);
}

TEST_F(DictTest, EveryChangeOfTheArraysAndEveryUnlinkMovesTheLayoutCountAndLeavesItEven) {
    // A reader that saw one count before and after its reads must have read one state.
    dict *d = makeDict(0, 100);
    dictForceRehash(d);
    dict *other = makeDict(1000, 1010);
    struct Step {
        const char *name;
        // Runs before the counts are read, so the changes it makes itself cannot stand in for the
        // one being tested.
        std::function<void()> prepare;
        std::function<void()> change;
        bool fOtherToo;
    };
    // The order matters, as each step starts from the state the previous one left. "expand" opens
    // the rehash that the next step finishes, and "empty" provides the table without entries for
    // the first merge. That merge empties other, so the last step refills it and settles both
    // tables.
    const Step steps[] = {
        {"expand", [] {}, [&] { ASSERT_EQ(dictExpand(d, 1024), DICT_OK); }, false},
        {"rehash finishing", [] {}, [&] { dictForceRehash(d); }, false},
        {"shrink", [] {}, [&] { ASSERT_EQ(dictExpand(d, 128, true), DICT_OK); }, false},
        {"delete", [] {}, [&] { ASSERT_EQ(dictDelete(d, "key:1"), DICT_OK); }, false},
        {"unlink", [] {}, [&] { dictFreeUnlinkedEntry(d, dictUnlink(d, "key:2")); }, false},
        {"empty", [] {}, [&] { dictEmpty(d, nullptr); }, false},
        {"merge into an empty table", [] {}, [&] { dictMerge(d, other); }, true},
        {"merge of two idle tables",
         [&] {
             addRange(other, 2000, 2010);
             dictForceRehash(other);
             dictForceRehash(d);
         },
         [&] { dictMerge(d, other); }, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.prepare();
        const uint32_t seqD = d->layoutseq, seqOther = other->layoutseq;
        step.change();
        // Proves that the count moved; intact then rejects an odd value, so together they show
        // that the change was both opened and closed.
        EXPECT_NE(d->layoutseq, seqD);
        EXPECT_TRUE(intact(d));
        if (step.fOtherToo) {
            EXPECT_NE(other->layoutseq, seqOther);
            EXPECT_TRUE(intact(other));
        }
    }
    dictRelease(other);
    dictRelease(d);
}

}  // namespace
