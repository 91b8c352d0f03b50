/*
 * Checks the quicklist, a linked list of ziplist nodes, through its C functions: how nodes fill,
 * split, compress, are searched, edited, iterated, rotated, copied and bookmarked. A typical test
 * builds a list with a chosen fill and compression depth, changes it, and makes the same change to
 * a plain vector of strings. The shared helper expectSound then walks the nodes and compares the
 * list, read from both ends, with that vector. Where the layout matters, node entry counts and
 * compression flags are compared as well. Tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <lzf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quicklist.h"
#include "ziplist.h"
#include "zmalloc.h"

namespace {

using Values = std::vector<std::string>;

// A quicklist must be freed by quicklistRelease, not delete. Holding it in a unique_ptr also frees
// it when a failed ASSERT leaves the test early.
struct ListDeleter {
    void operator()(quicklist *ql) const { quicklistRelease(ql); }
};
using List = std::unique_ptr<quicklist, ListDeleter>;

List makeList(int fill, int depth) { return List(quicklistNew(fill, depth)); }

// An entry holds either bytes, with value set, or an integer, with value null and the number in
// longval. Rendering both as text lets a pushed "100" compare equal however the ziplist chose to
// store it.
std::string entryText(const quicklistEntry &e) {
    return e.value ? std::string(reinterpret_cast<char *>(e.value), e.sz) : std::to_string(e.longval);
}

// The result is in head-to-tail order for either direction: a walk from the tail is reversed at
// the end, so both can be compared with the same expected vector.
Values contents(quicklist *ql, int direction = AL_START_HEAD) {
    Values out;
    quicklistIter *it = quicklistGetIterator(ql, direction);
    quicklistEntry e;
    while (quicklistNext(it, &e)) out.push_back(entryText(e));
    quicklistReleaseIterator(it);
    if (direction == AL_START_TAIL) std::reverse(out.begin(), out.end());
    return out;
}

void pushAll(quicklist *ql, const Values &vals) {
    for (const auto &v : vals) quicklistPushTail(ql, v.data(), v.size());
}

// Gives "0" up to n-1 as text. Ziplists store such strings as integers, so lists built from these
// exercise the integer entries, and each value equals its starting index.
Values numbers(int n) {
    Values out;
    for (int i = 0; i < n; i++) out.push_back(std::to_string(i));
    return out;
}

// The node's ziplist bytes, inflated when the node is compressed.
std::vector<unsigned char> nodeZiplist(const quicklistNode *n) {
    // sz is the size of the uncompressed ziplist even while the node is compressed, so the buffer
    // fits in both cases.
    std::vector<unsigned char> out(n->sz);
    if (quicklistNodeIsCompressed(n)) {
        void *lzf;
        // Sets lzf to the compressed bytes held by the node and returns their length. Inflating
        // into a separate buffer leaves the node itself compressed, so looking at it does not
        // disturb what is being tested.
        size_t lzf_sz = quicklistGetLzf(n, &lzf);
        EXPECT_EQ(lzf_decompress(lzf, lzf_sz, out.data(), n->sz), n->sz);
    } else {
        memcpy(out.data(), n->zl, n->sz);
    }
    return out;
}

std::vector<unsigned> nodeCounts(quicklist *ql) {
    std::vector<unsigned> out;
    for (quicklistNode *n = ql->head; n; n = n->next) out.push_back(n->count);
    return out;
}

std::vector<bool> compressedNodes(quicklist *ql) {
    std::vector<bool> out;
    for (quicklistNode *n = ql->head; n; n = n->next) out.push_back(quicklistNodeIsCompressed(n));
    return out;
}

// Structure invariants: links, counts, sizes, sound node ziplists, raw ends; and the
// values read the same from both ends.
void expectSound(quicklist *ql, const Values &expected) {
    // Totals are rebuilt from the nodes and compared with the list's own counters after the walk.
    // On an empty list the loop does not run, so the tail must be null and both counters zero.
    unsigned long count = 0, len = 0;
    quicklistNode *prev = nullptr;
    for (quicklistNode *n = ql->head; n; n = n->next) {
        SCOPED_TRACE("node " + std::to_string(len));
        ASSERT_EQ(n->prev, prev);
        // A node that loses its last entry has to be unlinked; an empty one left in the chain
        // fails here.
        ASSERT_GT(n->count, 0u);
        std::vector<unsigned char> zl = nodeZiplist(n);
        // The 1 asks for the deep check, which walks the entries instead of only the header. It
        // comes before ziplistLen so that a damaged blob is not read further.
        ASSERT_TRUE(ziplistValidateIntegrity(zl.data(), zl.size(), 1, nullptr, nullptr));
        EXPECT_EQ(ziplistLen(zl.data()), n->count);
        count += n->count;
        len++;
        prev = n;
    }
    EXPECT_EQ(ql->tail, prev);
    EXPECT_EQ(ql->count, count);
    EXPECT_EQ(ql->len, len);
    if (ql->head) {
        EXPECT_FALSE(quicklistNodeIsCompressed(ql->head));
        EXPECT_FALSE(quicklistNodeIsCompressed(ql->tail));
    }
    // Read last, because iterating decompresses nodes for a moment, while the checks above look at
    // them as the tested operation left them.
    EXPECT_EQ(contents(ql), expected);
    EXPECT_EQ(contents(ql, AL_START_TAIL), expected);
}

// The caller owns the returned blob; the tests hand it on to a quicklist. A push may reallocate
// it, so the pointer is replaced on every step.
unsigned char *ziplistOf(const Values &vals) {
    unsigned char *zl = ziplistNew();
    for (const auto &v : vals) {
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(v.data()), v.size(), ZIPLIST_TAIL);
    }
    return zl;
}

}  // namespace

TEST(Quicklist, OptionsAreClamped) {
    struct Case {
        int fill, depth, wantFill, wantDepth;
    };
    // Values past a bound are pulled to it rather than refused: fill -9 becomes -5 and 40000
    // becomes 32767, depth -1 becomes 0 and 70000 becomes 65535. The last two cases lie in range
    // and must come back unchanged.
    for (const Case &c : {Case{-9, -1, -5, 0}, Case{40000, 70000, 32767, 65535}, Case{-5, 3, -5, 3},
                          Case{0, 0, 0, 0}}) {
        List ql = makeList(c.fill, c.depth);
        EXPECT_EQ(ql->fill, c.wantFill);
        EXPECT_EQ(ql->compress, (unsigned)c.wantDepth);
    }
    quicklist *def = quicklistCreate();
    EXPECT_EQ(def->fill, -2);
    EXPECT_EQ(def->compress, 0u);
    quicklistRelease(def);
}

TEST(Quicklist, NegativeFillBoundsEachNodesBytes) {
    // Indexed by -fill - 1, so fill -1 takes 4096 and fill -5 takes 65536.
    const size_t limits[] = {4096, 8192, 16384, 32768, 65536};
    const std::string v(200, 'v');
    for (int fill = -1; fill >= -5; fill--) {
        SCOPED_TRACE(fill);
        size_t limit = limits[-fill - 1];
        List ql = makeList(fill, 0);
        int created = 0;
        // A push returns 1 when it had to make a node and 0 when the value went into an existing
        // one, so the sum must equal the node count. An entry takes 203 bytes here, so a
        // 65536-byte node holds 322 of them and 700 values need more than one node even at the
        // largest limit.
        for (int i = 0; i < 700; i++) created += quicklistPushTail(ql.get(), v.data(), v.size());
        EXPECT_EQ((unsigned long)created, ql->len);
        ASSERT_GT(ql->len, 1u);
        for (quicklistNode *n = ql->head; n; n = n->next) {
            EXPECT_LE(n->sz, limit);
            // Every node but the last was closed only when the next value's estimate
            // (1 + 2 bytes of header) would not fit.
            if (n != ql->tail) {
                EXPECT_GT(n->sz + v.size() + 3, limit);
            }
        }
    }
}

TEST(Quicklist, PositiveFillCountsEntriesUnderAnEightKilobyteCap) {
    struct Case {
        int fill;
        size_t valueSize;
        unsigned maxCount;
    };
    // Fill 0 behaves as 1. In the last case the byte cap decides, not the fill: a 100-byte value
    // takes 103 bytes and an empty ziplist 11, so 79 entries make 8148 bytes and an 80th would
    // make 8251, over 8192.
    for (const Case &c : {Case{0, 10, 1}, Case{1, 10, 1}, Case{5, 10, 5}, Case{1000, 100, 79}}) {
        SCOPED_TRACE(c.fill);
        List ql = makeList(c.fill, 0);
        std::string v(c.valueSize, 'x');
        for (int i = 0; i < 200; i++) quicklistPushHead(ql.get(), v.data(), v.size());
        for (quicklistNode *n = ql->head; n; n = n->next) {
            EXPECT_LE(n->count, c.maxCount);
            EXPECT_LE(n->sz, 8192u);
            // Pushes go to the head, so only the head may be partly filled.
            if (n != ql->head) {
                EXPECT_EQ(n->count, c.maxCount);  // filled before a new head was made
            }
        }
        EXPECT_EQ(ql->count, 200u);
    }
}

TEST(Quicklist, InteriorNodesAreCompressedBeyondTheDepth) {
    const std::string v(90, 'a');  // a ziplist of about 100 bytes, very compressible
    // Fill 1 gives every value its own node. With depth 1 the two nodes are both ends, so nothing
    // is left to compress.
    List two = makeList(1, 1);
    pushAll(two.get(), {v, v});
    EXPECT_EQ(compressedNodes(two.get()), (std::vector<bool>{false, false}));

    List three = makeList(1, 1);
    pushAll(three.get(), {v, v, v});
    EXPECT_EQ(compressedNodes(three.get()), (std::vector<bool>{false, true, false}));
    expectSound(three.get(), {v, v, v});

    // Depth 2 keeps two raw nodes at each end, which leaves the six in the middle compressed.
    List ten = makeList(1, 2);
    Values vals;
    for (int i = 0; i < 10; i++) vals.push_back(std::string(80, char('a' + i)));
    pushAll(ten.get(), vals);
    const std::vector<bool> want = {false, false, true, true, true, true, true, true, false, false};
    EXPECT_EQ(compressedNodes(ten.get()), want);
    // Reading every node decompresses it for the moment; it is compressed again after.
    expectSound(ten.get(), vals);
    EXPECT_EQ(compressedNodes(ten.get()), want);

    // Popping the ends moves the depth inwards; the new ends come out raw.
    unsigned char *s;
    unsigned int len;
    long long lv;
    ASSERT_TRUE(quicklistPop(ten.get(), QUICKLIST_HEAD, &s, &len, &lv));
    zfree(s);
    ASSERT_TRUE(quicklistPop(ten.get(), QUICKLIST_TAIL, &s, &len, &lv));
    zfree(s);
    // Eight nodes remain. The third and the eighth of the original ten are now second from an end
    // and must have been decompressed.
    vals.erase(vals.begin());
    vals.pop_back();
    EXPECT_EQ(compressedNodes(ten.get()), (std::vector<bool>{false, false, true, true, true, true, false, false}));
    expectSound(ten.get(), vals);
}

TEST(Quicklist, ANodeReadInTheMiddleStaysRawOnceItIsTheHead) {
    const std::string v(90, 'm');
    List ql = makeList(1, 1);
    pushAll(ql.get(), {"h", v, v, "t"});
    quicklistEntry e;
    // Index 1 is an interior node, compressed until this lookup. The pop below then makes it the
    // head while it is still raw from the lookup.
    ASSERT_TRUE(quicklistIndex(ql.get(), 1, &e));  // decompressed for use, left so
    unsigned char *s;
    unsigned int len;
    long long lv;
    ASSERT_TRUE(quicklistPop(ql.get(), QUICKLIST_HEAD, &s, &len, &lv));
    zfree(s);
    // Writes the same value back, so the contents stay equal while the replace path still runs on
    // the new head.
    ASSERT_EQ(quicklistReplaceAtIndex(ql.get(), 0, v.data(), v.size()), 1);
    EXPECT_FALSE(quicklistNodeIsCompressed(ql->head));
    // The former head becomes interior here, so it has to survive being compressed again.
    quicklistPushHead(ql.get(), "new", 3);
    expectSound(ql.get(), {"new", v, v, "t"});
}

TEST(Quicklist, CompressionOnlyWhenItPays) {
    struct Case {
        const char *what;
        std::string value;
        bool compressed;
    };
    // A fixed seed makes the noise the same in every run, so the incompressible case cannot change
    // its outcome by chance.
    std::mt19937 rng(7);
    std::string noise(200, 0);
    for (char &c : noise) c = char(rng());
    // A one-entry ziplist is 13 bytes plus the string for strings up to 63 bytes.
    for (const Case &c : {Case{"47-byte ziplist", std::string(34, 'a'), false},
                          Case{"48-byte ziplist", std::string(35, 'a'), true},
                          Case{"incompressible", noise, false}}) {
        SCOPED_TRACE(c.what);
        List ql = makeList(1, 1);
        // The value under test sits in the middle node, since the ends stay raw at any size.
        pushAll(ql.get(), {"head", c.value, "tail"});
        EXPECT_EQ(quicklistNodeIsCompressed(ql->head->next), c.compressed);
        expectSound(ql.get(), {"head", c.value, "tail"});
    }
}

TEST(Quicklist, PushAndPopAtBothEnds) {
    List ql = makeList(3, 1);
    quicklistPushTail(ql.get(), "b", 1);
    quicklistPushHead(ql.get(), "a", 1);
    quicklistPushTail(ql.get(), "100", 3);
    quicklistPush(ql.get(), "-5", 2, QUICKLIST_HEAD);
    quicklistPush(ql.get(), "z", 1, QUICKLIST_TAIL);
    expectSound(ql.get(), {"-5", "a", "b", "100", "z"});

    unsigned char *s;
    unsigned int len;
    long long lv;
    // An integer entry comes back in lv with s null, so there is nothing to free. For a string, s
    // is a fresh buffer that the caller releases with zfree.
    ASSERT_EQ(quicklistPop(ql.get(), QUICKLIST_HEAD, &s, &len, &lv), 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(lv, -5);
    ASSERT_EQ(quicklistPop(ql.get(), QUICKLIST_TAIL, &s, &len, &lv), 1);
    EXPECT_EQ(std::string((char *)s, len), "z");
    zfree(s);

    // A custom saver receives the string bytes.
    auto saver = [](unsigned char *data, unsigned int sz) -> void * {
        // Whatever the saver returns comes back through s, here a std::string object, so it must
        // be cast back and released with delete instead of zfree.
        return new std::string(reinterpret_cast<char *>(data), sz);
    };
    ASSERT_EQ(quicklistPopCustom(ql.get(), QUICKLIST_HEAD, &s, &len, &lv, saver), 1);
    auto *got = reinterpret_cast<std::string *>(s);
    EXPECT_EQ(*got, "a");
    delete got;
    // 5 is neither end of the list, so the call returns 0 and must take nothing; the check below
    // still finds both values.
    EXPECT_EQ(quicklistPopCustom(ql.get(), 5, &s, &len, &lv, saver), 0);

    expectSound(ql.get(), {"b", "100"});
    ASSERT_EQ(quicklistPop(ql.get(), QUICKLIST_TAIL, &s, &len, &lv), 1);
    EXPECT_EQ(lv, 100);
    ASSERT_EQ(quicklistPop(ql.get(), QUICKLIST_TAIL, &s, &len, &lv), 1);
    zfree(s);
    EXPECT_EQ(quicklistPop(ql.get(), QUICKLIST_TAIL, &s, &len, &lv), 0);
    EXPECT_EQ(ql->len, 0u);
    EXPECT_EQ(ql->head, nullptr);
}

TEST(Quicklist, IndexFromBothEnds) {
    List ql = makeList(4, 1);
    Values vals = numbers(50);
    pushAll(ql.get(), vals);
    quicklistEntry e;
    for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(quicklistIndex(ql.get(), i, &e));
        EXPECT_EQ(entryText(e), vals[i]);
        // Negative indexes count from the tail, -1 being the last entry, so -1 - i names position
        // 49 - i.
        ASSERT_TRUE(quicklistIndex(ql.get(), -1 - i, &e));
        EXPECT_EQ(entryText(e), vals[49 - i]);
    }
    EXPECT_FALSE(quicklistIndex(ql.get(), 50, &e));
    EXPECT_FALSE(quicklistIndex(ql.get(), -51, &e));
    // INT64_MIN has no positive counterpart in 64 bits, so it tests that a negative index is
    // turned round without overflow.
    EXPECT_FALSE(quicklistIndex(ql.get(), INT64_MIN, &e));
    expectSound(ql.get(), vals);
}

TEST(Quicklist, InsertNextToAnEntry) {
    // Describes one insert of "X" beside the entry at index, in a list of fill 3. The expected
    // node counts tell apart layouts that hold the same values, such as X joining a neighbour or
    // getting a node of its own.
    struct Case {
        const char *what;
        Values front;   // pushed at the head, last first
        Values tail;    // then pushed at the tail
        long long index;
        bool after;
        Values want;
        std::vector<unsigned> counts;
    };
    // Pushing a to e at the tail gives nodes [a b c] [d e], so X after c goes to the front of the
    // second node. Building the same values from the head gives [a b] [c d e], so X before c joins
    // the first. With both neighbours full X gets its own node, hence 3, 1, 3. In the middle of a
    // full node the node splits: X after b leaves [a b] [X c].
    const std::vector<Case> cases = {
        {"room in the node, after", {}, {"a", "b"}, 0, true, {"a", "X", "b"}, {3}},
        {"room in the node, before", {}, {"a", "b"}, 1, false, {"a", "X", "b"}, {3}},
        {"full node, next has room", {}, {"a", "b", "c", "d", "e"}, 2, true, {"a", "b", "c", "X", "d", "e"}, {3, 3}},
        {"full node, next full", {}, {"a", "b", "c", "d", "e", "f"}, 2, true,
         {"a", "b", "c", "X", "d", "e", "f"}, {3, 1, 3}},
        {"full node, previous has room", {"a", "b", "c", "d", "e"}, {}, 2, false, {"a", "b", "X", "c", "d", "e"},
         {3, 3}},
        {"full node, previous full", {}, {"a", "b", "c", "d", "e", "f"}, 3, false,
         {"a", "b", "c", "X", "d", "e", "f"}, {3, 1, 3}},
        {"full node split after", {}, {"a", "b", "c"}, 1, true, {"a", "b", "X", "c"}, {2, 2}},
        {"full node split before", {}, {"a", "b", "c"}, 1, false, {"a", "X", "b", "c"}, {2, 2}},
        // Entries located from the tail carry negative offsets.
        {"tail-relative entry, after", {}, {"a", "b", "c", "d", "e", "f"}, -4, true,
         {"a", "b", "c", "X", "d", "e", "f"}, {3, 1, 3}},
        {"tail-relative entry, before", {}, {"a", "b", "c", "d", "e", "f"}, -3, false,
         {"a", "b", "c", "X", "d", "e", "f"}, {3, 1, 3}},
        {"tail-relative entry, split", {}, {"a", "b", "c"}, -2, true, {"a", "b", "X", "c"}, {2, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        List ql = makeList(3, 0);
        // Walked backwards because each push puts its value before the earlier ones; front then
        // reads in its written order.
        for (auto it = c.front.rbegin(); it != c.front.rend(); ++it) quicklistPushHead(ql.get(), it->data(), it->size());
        pushAll(ql.get(), c.tail);
        quicklistEntry e;
        ASSERT_TRUE(quicklistIndex(ql.get(), c.index, &e));
        if (c.after) {
            quicklistInsertAfter(ql.get(), &e, "X", 1);
        } else {
            quicklistInsertBefore(ql.get(), &e, "X", 1);
        }
        expectSound(ql.get(), c.want);
        EXPECT_EQ(nodeCounts(ql.get()), c.counts);
    }

    List empty = makeList(3, 0);
    quicklistEntry e;
    EXPECT_FALSE(quicklistIndex(empty.get(), 0, &e));
    // The lookup above found nothing, so there is no entry to insert beside. On an empty list the
    // insert must still create the first node.
    quicklistInsertAfter(empty.get(), &e, "only", 4);
    expectSound(empty.get(), {"only"});
}

TEST(Quicklist, InsertIntoCompressedListsKeepsItSound) {
    List ql = makeList(4, 1);
    Values vals;
    for (int i = 0; i < 40; i++) vals.push_back(std::string(60, char('a' + i % 26)) + std::to_string(i));
    pushAll(ql.get(), vals);
    // Each round adds two values, so the 40 at the start have become 50 by the last round, where
    // index 41 is valid.
    for (int idx : {0, 5, 17, 22, 39, 41}) {
        quicklistEntry e;
        ASSERT_TRUE(quicklistIndex(ql.get(), idx, &e));
        std::string v = "ins" + std::to_string(idx);
        quicklistInsertAfter(ql.get(), &e, v.data(), v.size());
        vals.insert(vals.begin() + idx + 1, v);
        // The first insert may have split or reallocated the node, so the entry is looked up again
        // before it is used. The index still names the same value, as the first copy went in after
        // it.
        ASSERT_TRUE(quicklistIndex(ql.get(), idx, &e));
        quicklistInsertBefore(ql.get(), &e, v.data(), v.size());
        vals.insert(vals.begin() + idx, v);
        expectSound(ql.get(), vals);
    }
}

TEST(Quicklist, ReplaceAtIndex) {
    List ql = makeList(2, 1);
    Values vals;
    for (int i = 0; i < 12; i++) vals.push_back(std::string(70, 'r') + std::to_string(i));
    pushAll(ql.get(), vals);
    struct Case {
        long index;
        std::string value;
        size_t pos;
    };
    // pos is the same place counted from the head: with 12 values, -1 is 11 and -7 is 5. The
    // replacements are shorter and much longer than the old 72-odd bytes, so nodes both shrink and
    // grow.
    for (const Case &c : {Case{5, "five", 5}, Case{-1, "12", 11}, Case{0, std::string(500, 'L'), 0},
                          Case{-7, "x", 5}}) {
        EXPECT_EQ(quicklistReplaceAtIndex(ql.get(), c.index, c.value.data(), c.value.size()), 1);
        vals[c.pos] = c.value;
        expectSound(ql.get(), vals);
    }
    // With two values to a node, this third node holds positions 4 and 5. Position 5 was replaced
    // twice, and the node must be compressed again afterwards.
    EXPECT_TRUE(quicklistNodeIsCompressed(ql->head->next->next));
    EXPECT_EQ(quicklistReplaceAtIndex(ql.get(), 12, "no", 2), 0);
    EXPECT_EQ(quicklistReplaceAtIndex(ql.get(), -13, "no", 2), 0);
    expectSound(ql.get(), vals);
}

TEST(Quicklist, DelRangeClampsToTheEntriesAvailable) {
    struct Case {
        long start, count;
        int ret;
    };
    // On five entries, start -2 with count 10 removes the last two and still returns 1. A start
    // outside the list, such as 5, 7 or -6, or a count of zero or less removes nothing and returns
    // 0. Start 0 with count 100 empties the list.
    const Case cases[] = {{-2, 10, 1}, {7, 1, 0}, {5, 1, 0}, {0, 0, 0}, {1, -1, 0}, {1, 3, 1},
                          {-5, 2, 1},  {0, 100, 1}, {-6, 1, 0}, {4, 1, 1}};
    // Fill 2 spreads the five entries over three nodes, while fill 10 keeps them in one, so the
    // same ranges cross nodes or stay within one.
    for (int fill : {2, 10}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.count) + " fill " + std::to_string(fill));
            List ql = makeList(fill, 1);
            Values vals = numbers(5);
            pushAll(ql.get(), vals);
            EXPECT_EQ(quicklistDelRange(ql.get(), c.start, c.count), c.ret);
            if (c.ret) {
                // The expected result applies the same clamping to the vector: for -2 and 10, s is
                // 3 and n is min(10, 2) = 2.
                long s = c.start < 0 ? 5 + c.start : c.start;
                long n = std::min<long>(c.count, 5 - s);
                vals.erase(vals.begin() + s, vals.begin() + s + n);
            }
            expectSound(ql.get(), vals);
        }
    }

    // Across many compressed nodes, starting mid-node and from the tail.
    List ql = makeList(4, 2);
    Values vals;
    for (int i = 0; i < 100; i++) vals.push_back(std::string(50, 'd') + std::to_string(i));
    pushAll(ql.get(), vals);
    // Nodes hold four entries, so position 6 is the third entry of the second node. Removing 33
    // leaves 67.
    EXPECT_EQ(quicklistDelRange(ql.get(), 6, 33), 1);
    vals.erase(vals.begin() + 6, vals.begin() + 39);
    expectSound(ql.get(), vals);
    // -30 is position 37 of the 67; removing 21 from there leaves the last nine entries in place.
    EXPECT_EQ(quicklistDelRange(ql.get(), -30, 21), 1);
    vals.erase(vals.end() - 30, vals.end() - 9);
    expectSound(ql.get(), vals);
}

TEST(Quicklist, IteratorDeleteContinuesWithTheNextEntry) {
    // Deleting a whole node through the iterator moves on to the next node.
    List ql = makeList(3, 0);
    pushAll(ql.get(), numbers(9));
    quicklistIter *it = quicklistGetIterator(ql.get(), AL_START_HEAD);
    quicklistEntry e;
    Values seen;
    while (quicklistNext(it, &e)) {
        std::string v = entryText(e);
        seen.push_back(v);
        // These three values are exactly the middle node, so the last of the deletes removes the
        // node the iterator stands on. Seeing all nine values shows that no entry was skipped or
        // repeated.
        if (v == "3" || v == "4" || v == "5") quicklistDelEntry(it, &e);
    }
    quicklistReleaseIterator(it);
    EXPECT_EQ(seen, numbers(9));
    expectSound(ql.get(), {"0", "1", "2", "6", "7", "8"});

    // Every other entry, from the tail, across compressed nodes.
    List big = makeList(4, 1);
    Values vals;
    for (int i = 0; i < 41; i++) vals.push_back(std::string(60, 'i') + std::to_string(i));
    pushAll(big.get(), vals);
    it = quicklistGetIterator(big.get(), AL_START_TAIL);
    Values kept;
    int i = 0;
    seen.clear();
    while (quicklistNext(it, &e)) {
        // Values arrive from the tail, so inserting at the front restores list order for the
        // comparison.
        seen.insert(seen.begin(), entryText(e));
        // Steps 0, 2 and so on are deleted, starting with the last value. Of 41 values 21 go and
        // 20 stay.
        if (i++ % 2 == 0) {
            quicklistDelEntry(it, &e);
        } else {
            kept.insert(kept.begin(), entryText(e));
        }
    }
    quicklistReleaseIterator(it);
    EXPECT_EQ(seen, vals);
    expectSound(big.get(), kept);
}

TEST(Quicklist, IteratorAtIndex) {
    List ql = makeList(3, 1);
    pushAll(ql.get(), numbers(10));
    quicklistIter *it = quicklistGetIteratorAtIdx(ql.get(), AL_START_HEAD, 4);
    ASSERT_NE(it, nullptr);
    quicklistEntry e;
    Values got;
    while (quicklistNext(it, &e)) got.push_back(entryText(e));
    quicklistReleaseIterator(it);
    EXPECT_EQ(got, (Values{"4", "5", "6", "7", "8", "9"}));

    // -8 of ten entries is position 2, and a tail-direction iterator moves from there towards the
    // head.
    it = quicklistGetIteratorAtIdx(ql.get(), AL_START_TAIL, -8);
    got.clear();
    while (quicklistNext(it, &e)) got.push_back(entryText(e));
    quicklistReleaseIterator(it);
    EXPECT_EQ(got, (Values{"2", "1", "0"}));
    // An index past the end gives no iterator, so there is none to release.
    EXPECT_EQ(quicklistGetIteratorAtIdx(ql.get(), AL_START_HEAD, 10), nullptr);
}

TEST(Quicklist, AppendZiplistSplitsPast65535Entries) {
    // 2 x 65535 + 7 entries: doubling merges of 1024 distinct values, then 5 more.
    Values base = numbers(1024);
    unsigned char *zl = ziplistOf(base);
    // Seven doublings of 1024 entries give 131072, and the five tails bring that to 131077, which
    // is 2 x 65535 + 7. The merge needs two separate blobs, so the ziplist is copied each time,
    // and the merged result replaces it.
    for (int i = 0; i < 7; i++) {
        size_t n = ziplistBlobLen(zl);
        unsigned char *copy = (unsigned char *)zmalloc(n);
        memcpy(copy, zl, n);
        zl = ziplistMerge(&zl, &copy);
    }
    for (int i = 0; i < 5; i++) zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>("tail"), 4, ZIPLIST_TAIL);
    const unsigned long total = 2 * 65535 + 7;
    // The ziplist header has only 16 bits for its length, so for this many entries ziplistLen has
    // to count them by walking the blob.
    ASSERT_EQ(ziplistLen(zl), total);
    ASSERT_TRUE(ziplistValidateIntegrity(zl, ziplistBlobLen(zl), 1, nullptr, nullptr));

    List ql = makeList(-2, 0);
    // The list takes over zl, so it is neither used nor freed here afterwards.
    quicklistAppendZiplist(ql.get(), zl);
    EXPECT_EQ(nodeCounts(ql.get()), (std::vector<unsigned>{65535, 65535, 7}));
    EXPECT_EQ(quicklistCount(ql.get()), total);

    Values want;
    want.reserve(total);
    for (unsigned long i = 0; i < total - 5; i++) want.push_back(base[i % 1024]);
    for (int i = 0; i < 5; i++) want.push_back("tail");
    expectSound(ql.get(), want);
    quicklistEntry e;
    // The first entry of the second node. 65535 % 1024 is 1023, so a split that lost or repeated
    // an entry at the boundary would show here.
    ASSERT_TRUE(quicklistIndex(ql.get(), 65535, &e));
    EXPECT_EQ(entryText(e), base[65535 % 1024]);
}

TEST(Quicklist, AppendZiplistKeepsASmallOneAsItIs) {
    List ql = makeList(-2, 0);
    unsigned char *zl = ziplistOf({"a", "1", "b"});
    quicklistAppendZiplist(ql.get(), zl);
    ASSERT_EQ(ql->len, 1u);
    // Same pointer: the node adopts the blob without copying it, so the list is now the one to
    // free it.
    EXPECT_EQ(ql->head->zl, zl);
    quicklistAppendZiplist(ql.get(), ziplistNew());  // empty: no node
    // Becomes a node of its own although the node before it has room; appending does not merge
    // neighbours.
    quicklistAppendZiplist(ql.get(), ziplistOf({"c"}));
    EXPECT_EQ(nodeCounts(ql.get()), (std::vector<unsigned>{3, 1}));
    expectSound(ql.get(), {"a", "1", "b", "c"});
}

TEST(Quicklist, CreateFromZiplistPushesEachValue) {
    // Unlike an append, the values are pushed one by one, so the fill of 2 shapes the nodes: five
    // values give 2, 2 and 1.
    quicklist *ql = quicklistCreateFromZiplist(2, 0, ziplistOf({"x", "-77", "9999999999", "y", "z"}));
    EXPECT_EQ(nodeCounts(ql), (std::vector<unsigned>{2, 2, 1}));
    expectSound(ql, {"x", "-77", "9999999999", "y", "z"});
    quicklistRelease(ql);
}

TEST(Quicklist, RotateMovesTheLastEntryToTheHead) {
    List one = makeList(-2, 0);
    // "42" is stored as an integer, so the first rotation moves an integer entry and the second a
    // string.
    pushAll(one.get(), {"a", "bb", "42"});
    quicklistRotate(one.get());
    expectSound(one.get(), {"42", "a", "bb"});
    quicklistRotate(one.get());
    expectSound(one.get(), {"bb", "42", "a"});

    List many = makeList(2, 1);
    Values vals = {"1", std::string(80, 'p'), "3", std::string(80, 'q'), "s"};
    pushAll(many.get(), vals);
    for (int i = 0; i < 5; i++) {
        quicklistRotate(many.get());
        // Rotating the reversed range by one moves the last element to the front, as the list
        // does. Five rounds of five values take every value through the tail and end in the
        // starting order.
        std::rotate(vals.rbegin(), vals.rbegin() + 1, vals.rend());
        expectSound(many.get(), vals);
    }

    List single = makeList(-2, 0);
    pushAll(single.get(), {"only"});
    // The only entry is both tail and head, so the list must come out unchanged, without an empty
    // node left behind.
    quicklistRotate(single.get());
    expectSound(single.get(), {"only"});
}

TEST(Quicklist, DupIsDeepAndKeepsCompression) {
    List ql = makeList(1, 1);
    Values vals;
    for (int i = 0; i < 5; i++) vals.push_back(std::string(90, char('k' + i)));
    pushAll(ql.get(), vals);
    List copy(quicklistDup(ql.get()));
    EXPECT_EQ(compressedNodes(copy.get()), compressedNodes(ql.get()));
    expectSound(copy.get(), vals);

    // Changing the copy, at its tail and inside a compressed node, must leave the original as it
    // was; shared node memory would show up there.
    quicklistPushTail(copy.get(), "extra", 5);
    quicklistReplaceAtIndex(copy.get(), 2, "changed", 7);
    expectSound(ql.get(), vals);
}

TEST(Quicklist, BookmarksFollowTheirNodes) {
    // A raw pointer rather than a List, because creating a bookmark takes the list's address and
    // may replace it with a reallocated one.
    quicklist *ql = quicklistNew(1, 0);
    pushAll(ql, {"a", "b", "c"});
    // With fill 1 each value has its own node. These pointers only identify nodes: first and last
    // are freed by the pops further down and must not be dereferenced or compared against after
    // that.
    quicklistNode *first = ql->head, *second = ql->head->next, *last = ql->tail;

    for (int i = 0; i < 14; i++) {
        std::string name = "bm" + std::to_string(i);
        ASSERT_EQ(quicklistBookmarkCreate(&ql, name.c_str(), first), 1);
    }
    ASSERT_EQ(quicklistBookmarkCreate(&ql, "onlast", second), 1);
    // Fourteen names on the first node and "onlast" make fifteen, the most a list holds, so a
    // further name is refused.
    EXPECT_EQ(quicklistBookmarkCreate(&ql, "sixteenth", first), 0);
    EXPECT_EQ(quicklistBookmarkDelete(ql, "bm0"), 1);
    EXPECT_EQ(quicklistBookmarkDelete(ql, "bm0"), 0);
    EXPECT_EQ(quicklistBookmarkFind(ql, "bm13"), first);
    ASSERT_EQ(quicklistBookmarkCreate(&ql, "onlast", last), 1);  // moved, not added
    EXPECT_EQ(quicklistBookmarkFind(ql, "onlast"), last);
    // Deleting bm0 left fourteen, and moving "onlast" used no slot, so this one fits as the
    // fifteenth and the next is refused.
    EXPECT_EQ(quicklistBookmarkCreate(&ql, "new", last), 1);
    EXPECT_EQ(quicklistBookmarkCreate(&ql, "new2", last), 0);

    // The node under thirteen bookmarks goes: every one of them moves to its successor.
    unsigned char *s;
    unsigned int len;
    long long lv;
    ASSERT_TRUE(quicklistPop(ql, QUICKLIST_HEAD, &s, &len, &lv));
    zfree(s);
    for (int i = 1; i < 14; i++) EXPECT_EQ(quicklistBookmarkFind(ql, ("bm" + std::to_string(i)).c_str()), second);
    // The last node goes: bookmarks on it are dropped.
    ASSERT_TRUE(quicklistPop(ql, QUICKLIST_TAIL, &s, &len, &lv));
    zfree(s);
    EXPECT_EQ(quicklistBookmarkFind(ql, "onlast"), nullptr);
    EXPECT_EQ(quicklistBookmarkFind(ql, "new"), nullptr);
    EXPECT_EQ(quicklistBookmarkDelete(ql, "onlast"), 0);
    EXPECT_EQ(quicklistBookmarkFind(ql, "bm5"), second);

    quicklistBookmarksClear(ql);
    EXPECT_EQ(quicklistBookmarkFind(ql, "bm1"), nullptr);
    quicklistRelease(ql);
}
