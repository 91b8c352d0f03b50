// Sorted sets in-process: the skiplist against a plain ordered model (order, spans, ranks,
// range removals), the range argument parsers, the compact encoding's score text and its
// conversion thresholds, and the forms the pops travel in to replicas.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blocked.h"
#include "dict.h"
#include "object.h"
#include "server.h"
#include "server_test_support.h"
#include "t_zset.h"
#include "ziplist.h"

namespace {

using Entry = std::pair<double, std::string>;
// The reference: std::string compares bytewise then shorter first, as sdscmp does.
using Model = std::set<Entry>;

// Every invariant a skiplist keeps, checked against the model it should equal.
void expectMatches(zskiplist *zsl, const Model &model) {
    // A failed ASSERT here returns from this helper only, so the calling test goes on. The length
    // is compared before the walk below relies on the model having one entry per node.
    ASSERT_EQ(zsl->length, model.size());
    ASSERT_GE(zsl->level, 1);
    // Level 0 in order, with backward links and the tail.
    std::vector<zskiplistNode *> nodes;
    zskiplistNode *prev = nullptr;
    auto it = model.begin();
    for (zskiplistNode *x = zsl->header->level[0].forward; x != nullptr; x = x->level[0].forward, ++it) {
        ASSERT_NE(it, model.end());
        EXPECT_EQ(x->score, it->first);
        EXPECT_EQ(std::string(x->ele, sdslen(x->ele)), it->second);
        EXPECT_EQ(x->backward, prev);
        prev = x;
        nodes.push_back(x);
    }
    EXPECT_EQ(zsl->tail, prev);
    // Every level: the span is the number of level-0 steps to the forward node.
    for (int i = 0; i < zsl->level; i++) {
        unsigned long rank = 0;
        for (zskiplistNode *x = zsl->header; x != nullptr; x = x->level[i].forward) {
            const unsigned long span = x->level[i].span;
            if (x->level[i].forward != nullptr) {
                // rank is the 1-based position of x, with 0 for the header, while nodes counts
                // from 0. A header span of 3 therefore has to lead to nodes[2]. A zero span at the
                // header wraps the unsigned sum to a huge value, which fails this check instead of
                // reading before the vector.
                ASSERT_LT(rank + span - 1, nodes.size());
                EXPECT_EQ(nodes[rank + span - 1], x->level[i].forward) << "level " << i << " rank " << rank;
            } else if (rank != 0 || span != 0) {
                // With no forward node the span still has to reach the end: in a list of 10, the
                // last node of a level standing at rank 7 carries span 3. A header without forward
                // node and with span 0 is let through.
                EXPECT_EQ(rank + span, nodes.size()) << "the last span counts the nodes after it";
            }
            rank += span;
        }
    }
    // The top level is in use (it never stays above the highest node).
    if (zsl->level > 1) {
        // Level 1 is exempt because an empty list keeps that level with nothing linked on it.
        EXPECT_NE(zsl->header->level[zsl->level - 1].forward, nullptr);
    }
    // Ranks both ways.
    for (size_t r = 0; r < nodes.size(); r++) {
        // Ranks start at 1, which leaves 0 free to mean "not found".
        EXPECT_EQ(zslGetRank(zsl, nodes[r]->score, nodes[r]->ele), r + 1);
        EXPECT_EQ(zslGetElementByRank(zsl, r + 1), nodes[r]);
    }
}

// A member-to-score table as a large sorted set keeps beside its skiplist.
struct SkiplistWithTable {
    zskiplist *zsl = zslCreate();
    dict *d = dictCreate(&zsetDictType, nullptr);
    SkiplistWithTable() = default;
    SkiplistWithTable(const SkiplistWithTable &) = delete;
    SkiplistWithTable &operator=(const SkiplistWithTable &) = delete;
    ~SkiplistWithTable() {
        // The table goes first because its keys are the member strings held by the skiplist nodes
        // and its values point into those nodes. Freeing the list releases the strings, once.
        dictRelease(d);
        zslFree(zsl);
    }
    // The member must not be present yet: the list would take a second node before dictAdd reports
    // the duplicate. The new string passes to the node and is not freed here. The table shares it
    // as key and stores the address of the node's score, not a copy.
    void insert(double score, const std::string &m) {
        sds ele = sdsnewlen(m.data(), m.size());
        zskiplistNode *n = zslInsert(zsl, score, ele);
        ASSERT_EQ(dictAdd(d, ele, &n->score), DICT_OK);
    }
};

TEST(Skiplist, RandomOperationsKeepOrderSpansAndRanks) {
    // A fixed seed makes the sequence of scores, members and operations repeatable, so a failure
    // can be reproduced.
    srandom(12345);
    SkiplistWithTable s;
    Model model;
    // Few distinct scores, so equal scores ordered by member are common.
    for (int step = 0; step < 3000; step++) {
        const double score = static_cast<double>(random() % 20);
        const std::string m = "m" + std::to_string(random() % 400);
        // The model is ordered by score first, so finding an entry by member alone takes a linear
        // search.
        auto found = std::find_if(model.begin(), model.end(), [&](const Entry &e) { return e.second == m; });
        // For a member already present, 0 deletes it and 1 or 2 change its score. An absent member
        // is inserted whatever the draw.
        const int op = static_cast<int>(random() % 3);
        if (found == model.end()) {
            s.insert(score, m);
            model.insert({score, m});
        } else if (op == 0) {
            sds ele = sdsnewlen(m.data(), m.size());
            // The table entry is removed before the node, since its key is the node's own string
            // and the null argument below has zslDelete free the node along with it. ele is a
            // separate copy used for lookup and is freed here.
            ASSERT_EQ(dictDelete(s.d, ele), DICT_OK);
            EXPECT_EQ(zslDelete(s.zsl, found->first, ele, nullptr), 1);
            sdsfree(ele);
            model.erase(found);
        } else {
            sds ele = sdsnewlen(m.data(), m.size());
            // found is still needed for the old score, by which the list locates the node, so the
            // model is changed only afterwards.
            zskiplistNode *n = zslUpdateScore(s.zsl, found->first, ele, score);
            EXPECT_EQ(n->score, score);
            // Moving a member to a new place can put it in another node, so the table's score
            // pointer is set again from the returned node. Keeping the old one could leave it
            // pointing into freed memory.
            dictFind(s.d, ele)->v.val = &n->score;
            sdsfree(ele);
            model.erase(found);
            model.insert({score, m});
        }
        // The full comparison runs after steps 0, 100 and so on up to 2900. The call behind the
        // loop covers the remaining 99 steps.
        if (step % 100 == 0) expectMatches(s.zsl, model);
    }
    expectMatches(s.zsl, model);
}

TEST(Skiplist, EqualScoresOrderByMemberBytes) {
    SkiplistWithTable s;
    // Inserted out of order on purpose of the comparison: 'B' (0x42) sorts before 'a' (0x61), and
    // "a" before "aa" because it is a prefix of it.
    for (const char *m : {"aa", "a", "B", "b"}) s.insert(1, m);
    expectMatches(s.zsl, {{1, "B"}, {1, "a"}, {1, "aa"}, {1, "b"}});
}

TEST(Skiplist, UpdateToANeighboursScoreMovesByMember) {
    SkiplistWithTable s;
    // "b" stands directly before "a", and the new score equals that of "b". A check of scores
    // alone would find the order intact and leave "a" behind "b".
    s.insert(1, "b");
    s.insert(2, "a");
    sds a = sdsnew("a");
    // "a" now ties with "b" and must come first.
    zslUpdateScore(s.zsl, 2, a, 1);
    sdsfree(a);
    expectMatches(s.zsl, {{1, "a"}, {1, "b"}});
}

TEST(Skiplist, DeleteOfAbsentOrWrongScoreKeepsEverything) {
    SkiplistWithTable s;
    s.insert(1, "a");
    sds a = sdsnew("a"), b = sdsnew("b");
    // Score and member must both match for a deletion. The first call has the right member with a
    // wrong score, the second the right score with an absent member.
    EXPECT_EQ(zslDelete(s.zsl, 2, a, nullptr), 0);
    EXPECT_EQ(zslDelete(s.zsl, 1, b, nullptr), 0);
    EXPECT_EQ(zslGetRank(s.zsl, 1, b), 0u);
    sdsfree(a);
    sdsfree(b);
    expectMatches(s.zsl, {{1, "a"}});
}

// Fills s and model with the same members, scores 0..n-1 in steps, members "k<score>".
void fill(SkiplistWithTable &s, Model &model, int n) {
    for (int j = 0; j < n; j++) {
        const std::string m = "k" + std::string(1, static_cast<char>('a' + j % 26)) + std::to_string(j);
        // Integer division gives three members to each score, and the trailing j keeps the members
        // distinct. For example j = 4 yields "ke4" with score 1, and n = 90 covers scores 0 to 29.
        s.insert(j / 3, m);
        model.insert({j / 3, m});
    }
}

TEST(Skiplist, RangeRemovalsMatchTheModel) {
    srandom(777);
    struct ScoreCase {
        double min, max;
        int minex, maxex;
    };
    // With three members per score, 3 to 7 inclusive removes 15 and the exclusive form 9 (scores
    // 4, 5 and 6). The last three cases remove nothing: one bound excludes the only score, one
    // range is inverted, and one lies above the highest score, 29.
    for (const ScoreCase &rc : std::vector<ScoreCase>{{3, 7, 0, 0}, {3, 7, 1, 1}, {-INFINITY, 2, 0, 0},
                                                      {20, INFINITY, 1, 0}, {5, 5, 0, 0}, {5, 5, 1, 0},
                                                      {9, 2, 0, 0}, {100, 200, 0, 0}}) {
        SkiplistWithTable s;
        Model model;
        fill(s, model, 90);
        const zrangespec range = {rc.min, rc.max, rc.minex, rc.maxex};
        Model expect;
        // Collects what must survive, judging each entry by the same bound predicates that read
        // minex and maxex for ranges.
        for (const Entry &e : model)
            if (!(zslValueGteMin(e.first, &range) && zslValueLteMax(e.first, &range))) expect.insert(e);
        EXPECT_EQ(zslDeleteRangeByScore(s.zsl, &range, s.d), model.size() - expect.size());
        expectMatches(s.zsl, expect);
        EXPECT_EQ(dictSize(s.d), expect.size()) << "removed members leave the table too";
    }
    // Ranks are 1-based and inclusive. 50 to 200 is cut off at the last member and removes 41 of
    // the 90, while 91 to 95 starts past the end and removes none.
    for (auto [start, end] : std::vector<std::pair<unsigned, unsigned>>{{1, 1}, {1, 90}, {10, 20}, {90, 90}, {50, 200}, {91, 95}}) {
        SkiplistWithTable s;
        Model model;
        fill(s, model, 90);
        Model expect;
        unsigned rank = 1;
        // The first comparison uses the entry's own rank and then increments it, so the second has
        // to subtract 1 to see the same rank. With 10 to 20, the entry at rank 10 fails both tests
        // and is left out of expect, as are the ten after it.
        for (const Entry &e : model)
            if (rank++ < start || rank - 1 > end) expect.insert(e);
        EXPECT_EQ(zslDeleteRangeByRank(s.zsl, start, end, s.d), model.size() - expect.size());
        expectMatches(s.zsl, expect);
        EXPECT_EQ(dictSize(s.d), expect.size());
    }
}

TEST(Skiplist, RemovingTheOnlyTallNodeLowersTheLevelNotBelowOne) {
    SkiplistWithTable s;
    Model model;
    fill(s, model, 200);
    const zrangespec all = {-INFINITY, INFINITY, 0, 0};
    EXPECT_EQ(zslDeleteRangeByScore(s.zsl, &all, s.d), 200u);
    // Removing all nodes has to bring the level down from whatever height the towers reached, but
    // an empty list still has level 1.
    EXPECT_EQ(s.zsl->level, 1);
    expectMatches(s.zsl, {});
}

// ---- Range arguments ----

class ZsetKeyspaceTest : public KeyspaceTest {};

TEST_F(ZsetKeyspaceTest, ScoreBoundsParse) {
    struct Case {
        const char *min, *max;
        int rc;
        double lo, hi;
        int loex, hiex;
    };
    // A lone "(" reads as an exclusive zero. Bounds in the wrong order still parse, as the parser
    // does not compare them. Text left over after the number is refused, even a single trailing
    // space, and so is nan.
    const Case cases[] = {
        {"-inf", "+inf", 0, -INFINITY, INFINITY, 0, 0}, {"(5", "(5", 0, 5, 5, 1, 1},
        {"(", "1.5", 0, 0, 1.5, 1, 0},                  {"inf", "-inf", 0, INFINITY, -INFINITY, 0, 0},
        {"abc", "1", -1, 0, 0, 0, 0},                   {"1", "nan", -1, 0, 0, 0, 0},
        {"1x", "2", -1, 0, 0, 0, 0},                    {"1", "(2 ", -1, 0, 0, 0, 0},
    };
    for (const Case &tc : cases) {
        zrangespec r;
        ASSERT_EQ(zslParseRange(str(tc.min), str(tc.max), &r), tc.rc) << tc.min << " " << tc.max;
        // For a refused pair the bounds in the table are only fillers, so r is not looked at.
        if (tc.rc != 0) continue;
        EXPECT_EQ(r.min, tc.lo);
        EXPECT_EQ(r.max, tc.hi);
        EXPECT_EQ(r.minex, tc.loex);
        EXPECT_EQ(r.maxex, tc.hiex);
    }
    // An integer-encoded bound is inclusive.
    qobj *five = createStringObjectFromLongLong(5);
    zrangespec r;
    ASSERT_EQ(zslParseRange(five, five, &r), 0);
    EXPECT_EQ(r.min, 5);
    EXPECT_EQ(r.minex, 0);
    decrRefCount(five);
}

TEST_F(ZsetKeyspaceTest, MemberBoundsParse) {
    struct Case {
        // A std::string rather than a C string, so that an item can hold a zero byte and keep its
        // full length.
        std::string item;
        int rc;
        const char *text;  // null for a marker
        int ex;
    };
    // "[" and "(" alone are valid bounds on the empty member, whereas an item without any prefix
    // is refused. A sign is accepted when a zero byte follows it, whatever the length says, which
    // is why "+a" fails and "+\0x" passes.
    const Case cases[] = {
        {"-", 0, nullptr, 1},  {"+", 0, nullptr, 1}, {"[", 0, "", 0},      {"(", 0, "", 1},
        {"[abc", 0, "abc", 0}, {"(ab", 0, "ab", 1},  {"+a", -1, nullptr, 0}, {"-a", -1, nullptr, 0},
        {"abc", -1, nullptr, 0}, {"", -1, nullptr, 0},
        {std::string("+\0x", 3), 0, nullptr, 1},  // the byte after the sign is a zero byte
    };
    for (const Case &tc : cases) {
        sds dest = nullptr;
        // Starts at a value that no case expects, so an accepted item for which ex was not written
        // shows up.
        int ex = -1;
        ASSERT_EQ(zslParseLexRangeItem(str(tc.item), &dest, &ex), tc.rc) << tc.item;
        if (tc.rc != 0) continue;
        EXPECT_EQ(ex, tc.ex) << tc.item;
        // The two markers are shared objects and must not be freed here. A parsed bound is a
        // string of its own that the caller has to free.
        if (tc.text == nullptr) {
            EXPECT_TRUE(dest == shared.minstring || dest == shared.maxstring) << tc.item;
            // Both sides are true for "+" and both false for "-", so a swapped marker fails.
            EXPECT_EQ(dest == shared.maxstring, tc.item[0] == '+');
        } else {
            EXPECT_EQ(std::string(dest, sdslen(dest)), tc.text);
            sdsfree(dest);
        }
    }
    // Markers compare by identity: a string with the marker's text is an ordinary string.
    sds lookalike = sdsnew("maxstring");
    EXPECT_LT(sdscmplex(lookalike, shared.maxstring), 0);
    EXPECT_GT(sdscmplex(lookalike, shared.minstring), 0);
    EXPECT_EQ(sdscmplex(shared.minstring, shared.minstring), 0);
    sdsfree(lookalike);
}

// ---- Encodings ----

// The (member, score) pairs of a sorted set in order, whatever its encoding.
std::vector<Entry> contents(qobj *z) {
    std::vector<Entry> out;
    if (z->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(z));
        // A compact set stores each member followed by its score as neighbouring entries. An empty
        // one gives a null first entry, so sptr stays null and the loop is skipped.
        unsigned char *eptr = ziplistIndex(zl, 0);
        unsigned char *sptr = eptr != nullptr ? ziplistNext(zl, eptr) : nullptr;
        while (eptr != nullptr) {
            // Returns a newly made string, also for a member stored as an integer, so "123" comes
            // out as text in both encodings. It has to be freed after the copy.
            sds m = ziplistGetObject(eptr);
            out.emplace_back(zzlGetScore(sptr), std::string(m, sdslen(m)));
            sdsfree(m);
            zzlNext(zl, &eptr, &sptr);
        }
    } else {
        // Level 0 links all nodes. The header carries no member, so the walk starts at its forward
        // node.
        for (zskiplistNode *x = static_cast<zset *>(ptrFromObj(z))->zsl->header->level[0].forward; x != nullptr;
             x = x->level[0].forward)
            out.emplace_back(x->score, std::string(x->ele, sdslen(x->ele)));
    }
    return out;
}

// Returns the ZADD_OUT flags, or -1 when zsetAdd refuses the score. zsetAdd does not take over
// ele, so it is freed on both paths. z itself stays the same object even if the addition changes
// its encoding.
int add(qobj *z, double score, const std::string &m, int in = ZADD_IN_NONE, double *newscore = nullptr) {
    sds ele = sdsnewlen(m.data(), m.size());
    int out = 0;
    const int rc = zsetAdd(z, score, ele, in, &out, newscore);
    sdsfree(ele);
    return rc == 0 ? -1 : out;
}

TEST_F(ZsetKeyspaceTest, CompactScoresAreStoredInTheirExactText) {
    qobj *z = createZsetZiplistObject();
    add(z, 1.5, "a");
    add(z, 3, "b");
    add(z, 0.1, "c");
    // Fetched only after the additions, because growing the ziplist can move it.
    auto *zl = static_cast<unsigned char *>(ptrFromObj(z));
    struct Want {
        const char *member;
        const char *text;  // null: an integer entry of value
        long long value;
    };
    // Sorted: c (0.1), a (1.5), b (3).
    const Want want[] = {{"c", "0.10000000000000001", 0}, {"a", "1.5", 0}, {"b", nullptr, 3}};
    unsigned char *eptr = ziplistIndex(zl, 0);
    for (const Want &w : want) {
        ASSERT_NE(eptr, nullptr);
        unsigned char *sptr = ziplistNext(zl, eptr);
        unsigned char *vstr;
        unsigned int vlen;
        long long vll;
        // For a string entry vstr and vlen are set; for an integer entry vstr is null and the
        // number is in vll.
        ASSERT_TRUE(ziplistGet(sptr, &vstr, &vlen, &vll));
        if (w.text == nullptr) {
            EXPECT_EQ(vstr, nullptr) << w.member;
            EXPECT_EQ(vll, w.value);
        } else {
            ASSERT_NE(vstr, nullptr) << w.member;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(vstr), vlen), w.text);
        }
        eptr = ziplistNext(zl, sptr);
    }
    decrRefCount(z);
}

TEST_F(ZsetKeyspaceTest, CompactSetConvertsAtItsLimitsAndNeverBack) {
    // The counts and lengths used below depend on these two settings, so a changed default stops
    // the test here.
    ASSERT_EQ(g_pserver->zset_max_ziplist_entries, 128u);
    ASSERT_EQ(g_pserver->zset_max_ziplist_value, 64u);
    qobj *z = createZsetZiplistObject();
    // Exactly 128 members still fit: the limit itself is allowed and one more converts.
    for (int j = 0; j < 128; j++) add(z, j, "m" + std::to_string(j));
    EXPECT_EQ(z->encoding, OBJ_ENCODING_ZIPLIST);
    const auto before = contents(z);
    add(z, 7.5, "x");  // the 129th
    EXPECT_EQ(z->encoding, OBJ_ENCODING_SKIPLIST);
    auto after = contents(z);
    EXPECT_EQ(after.size(), 129u);
    // 7.5 falls between the members scored 7 and 8. With that entry taken out, the rest must equal
    // the earlier contents in order as well as in value.
    after.erase(std::find(after.begin(), after.end(), Entry{7.5, "x"}));
    EXPECT_EQ(after, before);
    sds x = sdsnew("x");
    // Brings the count back to 128, which a compact set could hold.
    EXPECT_EQ(zsetDel(z, x), 1);
    sdsfree(x);
    EXPECT_EQ(z->encoding, OBJ_ENCODING_SKIPLIST) << "removing members never converts back";
    decrRefCount(z);

    qobj *w = createZsetZiplistObject();
    // The second limit works on member length alone: 64 bytes stay compact, and 65 convert a set
    // of just two members.
    add(w, 1, std::string(64, 'a'));
    EXPECT_EQ(w->encoding, OBJ_ENCODING_ZIPLIST);
    add(w, 2, std::string(65, 'b'));
    EXPECT_EQ(w->encoding, OBJ_ENCODING_SKIPLIST);
    decrRefCount(w);
}

TEST_F(ZsetKeyspaceTest, BothEncodingsAnswerAlike) {
    for (int enc : {OBJ_ENCODING_ZIPLIST, OBJ_ENCODING_SKIPLIST}) {
        qobj *z = enc == OBJ_ENCODING_ZIPLIST ? createZsetZiplistObject() : createZsetObject();
        EXPECT_EQ(add(z, 2, "123"), ZADD_OUT_ADDED);  // reads as an integer in a ziplist
        EXPECT_EQ(add(z, 1, "b"), ZADD_OUT_ADDED);
        EXPECT_EQ(add(z, 1, "a"), ZADD_OUT_ADDED);
        sds m = sdsnew("123");
        double score;
        EXPECT_EQ(zsetScore(z, m, &score), C_OK);
        EXPECT_EQ(score, 2);
        // zsetRank counts from 0, unlike zslGetRank. The order is a, b, "123", so the last one has
        // rank 2 forward and 0 in reverse.
        EXPECT_EQ(zsetRank(z, m, 0), 2);
        EXPECT_EQ(zsetRank(z, m, 1), 0) << "reverse rank 0 is the highest";
        sdsfree(m);

        struct Step {
            double score;
            int in;
            int out;  // -1: refused as NaN
            double after;
        };
        // The steps build on each other, each starting from the score the previous one left: 2 up
        // to the LT update, then 0.5, then infinity to the end. With INCR the given score is an
        // increment to the current one.
        const Step steps[] = {
            {2, ZADD_IN_NONE, 0, 2},            // same score: no flag at all
            {3, ZADD_IN_NX, ZADD_OUT_NOP, 2},   // NX never updates
            {1, ZADD_IN_GT, ZADD_OUT_NOP, 2},   // GT refuses lower
            {2, ZADD_IN_GT, ZADD_OUT_NOP, 2},   // and equal
            {5, ZADD_IN_LT, ZADD_OUT_NOP, 2},   // LT refuses higher
            {0.5, ZADD_IN_LT, ZADD_OUT_UPDATED, 0.5},
            {INFINITY, ZADD_IN_NONE, ZADD_OUT_UPDATED, INFINITY},
            {-INFINITY, ZADD_IN_INCR, -1, INFINITY},  // inf + -inf is NaN: nothing changes
            {1, ZADD_IN_INCR | ZADD_IN_XX, 0, INFINITY},  // inf + 1 == inf: nothing to change
        };
        for (const Step &st : steps) {
            EXPECT_EQ(add(z, st.score, "123", st.in), st.out) << "score " << st.score << " flags " << st.in;
            sds mm = sdsnew("123");
            // Read back after refused steps too, so a step that reports no change but alters the
            // score is caught.
            ASSERT_EQ(zsetScore(z, mm, &score), C_OK);
            EXPECT_EQ(score, st.after);
            sdsfree(mm);
        }
        // XX does not create members, so "new" is still absent when the next line adds it under
        // GT.
        EXPECT_EQ(add(z, 1, "new", ZADD_IN_XX), ZADD_OUT_NOP);
        EXPECT_EQ(add(z, 1, "new", ZADD_IN_GT), ZADD_OUT_ADDED) << "GT restricts updates only";
        // Four short members are far below the limits, so the ziplist round really tested the
        // ziplist to its end.
        EXPECT_EQ(z->encoding, enc);

        qobj *copy = zsetDup(z);
        EXPECT_EQ(copy->encoding, z->encoding);
        EXPECT_EQ(contents(copy), contents(z));
        // Adding to the copy must leave z as it was; shared contents would make the two compare
        // equal.
        add(copy, 9, "only-in-copy");
        EXPECT_NE(contents(copy), contents(z)) << "a deep copy";
        decrRefCount(copy);
        decrRefCount(z);
    }
}

TEST_F(ZsetKeyspaceTest, ConversionRoundTripKeepsEveryPair) {
    qobj *z = createZsetZiplistObject();
    // 37 and 50 have no common factor, so j * 37 % 50 yields 50 distinct members in shuffled
    // order; j = 3 gives "e11" with score 0.75. Only seven scores occur, so ties are plentiful,
    // and quarter steps are exact in binary.
    for (int j = 0; j < 50; j++) add(z, (j % 7) * 0.25, "e" + std::to_string(j * 37 % 50));
    // Stored as an integer in the ziplist, this member has to become text in the skiplist and
    // return unchanged.
    add(z, 4, "42");
    const auto before = contents(z);
    zsetConvert(z, OBJ_ENCODING_SKIPLIST);
    EXPECT_EQ(contents(z), before);
    // Valid only while the set is a skiplist: the payload is taken after the first conversion and
    // not used after the second, which replaces it.
    zset *zs = static_cast<zset *>(ptrFromObj(z));
    EXPECT_EQ(dictSize(zs->dict), before.size());
    zsetConvert(z, OBJ_ENCODING_ZIPLIST);
    EXPECT_EQ(contents(z), before);
    decrRefCount(z);
}

TEST_F(ZsetKeyspaceTest, DeepValidationRejectsOddOrRepeatedMembers) {
    auto check = [](const std::vector<std::string> &entries) {
        unsigned char *zl = ziplistNew();
        // Entries are pushed raw, without the sorted set code, so malformed layouts can be built.
        // A push may move the ziplist, hence the reassignment.
        for (const std::string &e : entries)
            zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(e.data()), e.size(), ZIPLIST_TAIL);
        // The last argument asks for the deep check, which walks the entries and not just the
        // header.
        const int ok = zsetZiplistValidateIntegrity(zl, ziplistBlobLen(zl), 1);
        zfree(zl);
        return ok;
    };
    EXPECT_EQ(check({"a", "1", "b", "2"}), 1);
    // "b" has no score after it.
    EXPECT_EQ(check({"a", "1", "b"}), 0);
    // The second "a" is a repeat even though its score differs.
    EXPECT_EQ(check({"a", "1", "a", "2"}), 0);
}

// ---- Pops and their propagated forms ----

class ZsetPopTest : public KeyspaceTest {
protected:
    void TearDown() override {
        // The pops in these tests leave clients that were just unblocked. Their queue is worked
        // off before the base class tears down, not after.
        processUnblockedClients(0);
        KeyspaceTest::TearDown();
    }
};

TEST_F(ZsetPopTest, BlockingPopServedLaterTravelsAsTheSimplePop) {
    for (const char *cmd : {"BZPOPMIN", "BZPOPMAX"}) {
        client *waiter = fake(), *writer = fake();
        PropagationRecorder rec;
        // A blocked client has no reply yet, hence the empty output. The timeout 0 means waiting
        // without limit.
        EXPECT_EQ(run(waiter, {cmd, "none", "z", "0"}), "");
        EXPECT_TRUE(waiter->flags & CLIENT_BLOCKED);
        // The writer gets only its own reply. The waiter is served before run returns, as its
        // cleared flag shows.
        EXPECT_EQ(run(writer, {"ZADD", "z", "1", "lo", "2", "hi"}), ":2\r\n");
        EXPECT_FALSE(waiter->flags & CLIENT_BLOCKED);
        const bool fMin = std::string(cmd) == "BZPOPMIN";
        EXPECT_EQ(clientOutput(waiter), fMin ? "*3\r\n$1\r\nz\r\n$2\r\nlo\r\n$1\r\n1\r\n"
                                             : "*3\r\n$1\r\nz\r\n$2\r\nhi\r\n$1\r\n2\r\n");
        // The write that woke the client comes first, then a pop naming only the key that was
        // served. The key "none" and the timeout are gone, so a replica replaying this takes the
        // same member and cannot block.
        const std::vector<std::vector<std::string>> want = {{"ZADD", "z", "1", "lo", "2", "hi"},
                                                            {fMin ? "ZPOPMIN" : "ZPOPMAX", "z"}};
        EXPECT_EQ(rec.ops(), want);
        // One member is left over. Without the deletion the second round would find z filled and
        // be served at once instead of blocking.
        run(writer, {"DEL", "z"});
    }
}

TEST_F(ZsetPopTest, BlockingPopServedAtOnceTravelsAsTheSimplePop) {
    // A protocol 3 client receives the score as a double, ",2", where the blocked clients of the
    // other tests get a bulk string.
    client *c = fake(3);
    run(c, {"ZADD", "z", "1", "a", "2", "b"});
    // Created after the ZADD, so the pop is the only command recorded.
    PropagationRecorder rec;
    EXPECT_EQ(run(c, {"BZPOPMAX", "missing", "z", "5"}), "*3\r\n$1\r\nz\r\n$1\r\nb\r\n,2\r\n");
    const std::vector<std::vector<std::string>> want = {{"ZPOPMAX", "z"}};
    EXPECT_EQ(rec.ops(), want);
}

TEST_F(ZsetPopTest, LastBlockedPopEmptiesAndDeletesTheKeyOthersWaitOn) {
    client *first = fake(), *second = fake(), *writer = fake();
    run(first, {"BZPOPMIN", "z", "0"});
    run(second, {"BZPOPMIN", "z", "0"});
    PropagationRecorder rec;
    run(writer, {"ZADD", "z", "1", "only"});
    // The first in line gets the only member; the key goes and the second keeps waiting.
    EXPECT_EQ(clientOutput(first), "*3\r\n$1\r\nz\r\n$4\r\nonly\r\n$1\r\n1\r\n");
    EXPECT_TRUE(second->flags & CLIENT_BLOCKED);
    // Popping the last member removes the key itself, so nothing is left for the second client.
    EXPECT_EQ(lookupKeyRead(db, str("z")), nullptr);
    run(writer, {"ZADD", "z", "2", "next"});
    EXPECT_EQ(clientOutput(second), "*3\r\n$1\r\nz\r\n$4\r\nnext\r\n$1\r\n2\r\n");
    // Two pairs of ZADD and ZPOPMIN. The emptied key adds no DEL of its own, since the replayed
    // pop empties the set on the replica as well.
    EXPECT_EQ(rec.ops().size(), 4u);
    EXPECT_EQ(rec.ops()[1], (std::vector<std::string>{"ZPOPMIN", "z"}));
    EXPECT_EQ(rec.ops()[3], (std::vector<std::string>{"ZPOPMIN", "z"}));
}

}  // namespace
