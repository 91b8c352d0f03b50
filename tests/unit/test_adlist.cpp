/*
 * Checks the doubly linked list through its public calls: adding, inserting, deleting during
 * iteration, indexing, duplicating, searching, rotating and joining. Most tests build a list with
 * makeList, change it, and read it back with contents, which walks it both ways, so a wrong link,
 * length or end pointer shows up together with a wrong order. Those lists keep small integers in
 * the value pointers themselves and need no free method. The tests of the free, dup and match
 * callbacks use heap values that the list owns.
 */
#include "adlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zmalloc.h"

namespace {

void *val(intptr_t v) { return reinterpret_cast<void *>(v); }
intptr_t num(listNode *n) { return reinterpret_cast<intptr_t>(listNodeValue(n)); }

// Values in head-to-tail order, also checking that the backward links agree.
std::vector<intptr_t> contents(list *l) {
    std::vector<intptr_t> fwd, back;
    listIter it;
    listRewind(l, &it);
    while (listNode *n = listNext(&it)) fwd.push_back(num(n));
    // Inserting at the front undoes the reversed walk: from the tail of 1, 2, 3 the nodes come as
    // 3, 2, 1 and back still ends up as 1, 2, 3.
    listRewindTail(l, &it);
    while (listNode *n = listNext(&it)) back.insert(back.begin(), num(n));
    EXPECT_EQ(fwd, back);
    EXPECT_EQ(fwd.size(), listLength(l));
    if (listLength(l) == 0) {
        EXPECT_EQ(listFirst(l), nullptr);
        EXPECT_EQ(listLast(l), nullptr);
    } else {
        EXPECT_EQ(listFirst(l)->prev, nullptr);
        EXPECT_EQ(listLast(l)->next, nullptr);
    }
    return fwd;
}

list *makeList(std::initializer_list<intptr_t> values) {
    list *l = listCreate();
    for (intptr_t v : values) listAddNodeTail(l, val(v));
    return l;
}

using V = std::vector<intptr_t>;

}  // namespace

TEST(Adlist, AddAtBothEndsKeepsOrderAndLinks) {
    list *l = listCreate();
    EXPECT_EQ(contents(l), V{});
    // The first node goes into an empty list and must become both head and tail.
    listAddNodeTail(l, val(2));
    listAddNodeHead(l, val(1));
    listAddNodeTail(l, val(3));
    EXPECT_EQ(contents(l), (V{1, 2, 3}));
    listRelease(l);
}

TEST(Adlist, InsertAtEndsMovesHeadAndTail) {
    list *l = makeList({2});
    listInsertNode(l, listFirst(l), val(1), 0);
    EXPECT_EQ(num(listFirst(l)), 1);
    listInsertNode(l, listLast(l), val(4), 1);
    EXPECT_EQ(num(listLast(l)), 4);
    // The list is 1, 2, 4 here, so index 1 is the node 2. It stays at index 1 after 3 goes in
    // behind it, and 15 then lands before it.
    listInsertNode(l, listIndex(l, 1), val(3), 1);   // after 2
    listInsertNode(l, listIndex(l, 1), val(15), 0);  // before 2
    EXPECT_EQ(contents(l), (V{1, 15, 2, 3, 4}));
    listRelease(l);
}

TEST(Adlist, DeletingEachNodeDuringIterationVisitsAll) {
    for (int direction : {AL_START_HEAD, AL_START_TAIL}) {
        list *l = makeList({1, 2, 3, 4, 5});
        listIter *it = listGetIterator(l, direction);
        V seen;
        while (listNode *n = listNext(it)) {
            seen.push_back(num(n));
            // The iterator must already hold the following node, since the one it just returned is
            // freed here.
            listDelNode(l, n);
        }
        listReleaseIterator(it);
        EXPECT_EQ(seen, direction == AL_START_HEAD ? (V{1, 2, 3, 4, 5}) : (V{5, 4, 3, 2, 1}));
        EXPECT_EQ(contents(l), V{});
        listRelease(l);
    }
    listReleaseIterator(nullptr);
}

TEST(Adlist, DeleteMiddleAndEndsRelinks) {
    list *l = makeList({1, 2, 3, 4});
    listDelNode(l, listIndex(l, 1));
    EXPECT_EQ(contents(l), (V{1, 3, 4}));
    listDelNode(l, listFirst(l));
    listDelNode(l, listLast(l));
    EXPECT_EQ(contents(l), (V{3}));
    listRelease(l);
}

TEST(Adlist, IndexFromBothEnds) {
    list *l = makeList({10, 20, 30});
    struct {
        // Negative indexes count from the tail: of three nodes, -1 is 30, -3 is 10 and -4 runs
        // past the head. LONG_MIN has no positive counterpart, so plain negation would overflow.
        long index;
        intptr_t want;  // 0: no node
    } cases[] = {{0, 10}, {2, 30}, {3, 0}, {-1, 30}, {-3, 10}, {-4, 0}, {LONG_MIN, 0}, {LONG_MAX, 0}};
    for (auto &c : cases) {
        listNode *n = listIndex(l, c.index);
        if (c.want == 0)
            EXPECT_EQ(n, nullptr) << c.index;
        else
            EXPECT_EQ(n ? num(n) : 0, c.want) << c.index;
    }
    listRelease(l);
}

TEST(Adlist, FreeCallbackRunsOnDeleteEmptyAndRelease) {
    list *l = listCreate();
    listSetFreeMethod(l, zfree);
    // Of the four blocks, listDelNode frees one and listEmpty the other three; the block added
    // later goes with listRelease.
    for (int i = 0; i < 4; i++) listAddNodeTail(l, zmalloc(16));
    listDelNode(l, listFirst(l));
    listEmpty(l);
    EXPECT_EQ(contents(l), V{});
    listAddNodeTail(l, zmalloc(16));  // still usable after listEmpty
    listRelease(l);                    // the sanitizer build reports any value not freed
}

namespace {
// Counts dupString calls; the call whose number, from 1, equals g_dupFailAt returns null. Both are
// set before each listDup that uses them, and -1 never matches.
int g_dupCalls;
int g_dupFailAt;
void *dupString(void *p) {
    if (++g_dupCalls == g_dupFailAt) return nullptr;
    return zstrdup(static_cast<char *>(p));
}
// Nonzero means a match, the reverse of strcmp.
int matchString(void *p, void *key) { return strcmp(static_cast<char *>(p), static_cast<char *>(key)) == 0; }
}  // namespace

TEST(Adlist, DupCopiesValuesWithCallback) {
    list *l = listCreate();
    listSetDupMethod(l, dupString);
    listSetFreeMethod(l, zfree);
    listSetMatchMethod(l, matchString);
    for (const char *s : {"a", "b", "c"}) listAddNodeTail(l, zstrdup(s));
    g_dupCalls = 0;
    g_dupFailAt = -1;
    list *copy = listDup(l);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(listLength(copy), 3u);
    EXPECT_EQ(listGetFreeMethod(copy), listGetFreeMethod(l));
    for (long i = 0; i < 3; i++) {
        EXPECT_NE(listNodeValue(listIndex(copy, i)), listNodeValue(listIndex(l, i)));
        EXPECT_STREQ(static_cast<char *>(listNodeValue(listIndex(copy, i))),
                     static_cast<char *>(listNodeValue(listIndex(l, i))));
    }
    // A separate array with the same text: comparing pointers would not find it, so the match
    // method must have been carried over to the copy.
    char key[] = "c";
    EXPECT_EQ(listSearchKey(copy, key), listLast(copy));
    listRelease(copy);
    listRelease(l);
}

TEST(Adlist, DupFailureLeavesNoCopy) {
    list *l = listCreate();
    listSetDupMethod(l, dupString);
    listSetFreeMethod(l, zfree);
    for (const char *s : {"a", "b", "c", "d"}) listAddNodeTail(l, zstrdup(s));
    g_dupCalls = 0;
    // Two strings are already copied when the third fails, so listDup must free them along with
    // the partial list to bring memory back to its earlier level.
    g_dupFailAt = 3;
    size_t before = zmalloc_used_memory();
    EXPECT_EQ(listDup(l), nullptr);
    EXPECT_EQ(zmalloc_used_memory(), before);
    EXPECT_EQ(listLength(l), 4u);
    listRelease(l);
}

TEST(Adlist, DupWithoutCallbackSharesPointers) {
    list *l = makeList({7, 8});
    list *copy = listDup(l);
    EXPECT_EQ(contents(copy), (V{7, 8}));
    listRelease(copy);
    listRelease(l);
}

TEST(Adlist, SearchKeyByPointerWithoutMatch) {
    list *l = makeList({1, 2, 2});
    // Two nodes hold 2; the search runs from the head and returns the first.
    EXPECT_EQ(listSearchKey(l, val(2)), listIndex(l, 1));
    EXPECT_EQ(listSearchKey(l, val(9)), nullptr);
    listRelease(l);
}

TEST(Adlist, RotateMovesOneEndToTheOther) {
    list *l = makeList({1, 2, 3});
    listRotateTailToHead(l);
    // The next two rotations pass through 1, 2, 3 and end at 2, 3, 1.
    EXPECT_EQ(contents(l), (V{3, 1, 2}));
    listRotateHeadToTail(l);
    listRotateHeadToTail(l);
    EXPECT_EQ(contents(l), (V{2, 3, 1}));
    listRelease(l);

    list *one = makeList({1});
    listRotateTailToHead(one);
    listRotateHeadToTail(one);
    EXPECT_EQ(contents(one), (V{1}));
    listRelease(one);
}

TEST(Adlist, JoinMovesNodesAndLeavesSourceReusable) {
    struct {
        std::initializer_list<intptr_t> dst, src;
        V want;
    } cases[] = {
        {{}, {1, 2}, {1, 2}},
        {{1}, {2, 3}, {1, 2, 3}},
        {{1, 2}, {}, {1, 2}},
    };
    for (auto &c : cases) {
        list *l = makeList(c.dst);
        list *o = makeList(c.src);
        listJoin(l, o);
        EXPECT_EQ(contents(l), c.want);
        EXPECT_EQ(contents(o), V{});
        // A head or tail pointer left over in the source would attach this node to the joined
        // list.
        listAddNodeTail(o, val(9));
        EXPECT_EQ(contents(o), V{9});
        EXPECT_EQ(contents(l), c.want);
        listRelease(o);
        listRelease(l);
    }
}
