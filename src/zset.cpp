// Sorted-set values: the skiplist, the compact ziplist encoding, the conversions between the
// two, and the value operations every reader and writer of a sorted set goes through.

#include "zset.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dict.h"
#include "object.h"
#include "server.h"
#include "util.h"
#include "zmalloc.h"

// ---- Skiplist ----

zskiplistNode *zslCreateNode(int level, double score, sds ele) {
    // The level array lives in the same allocation as the node, sized by the level drawn for it.
    // The links and spans are left unset here, so the caller must fill them in before the node can
    // be walked.
    auto *zn = static_cast<zskiplistNode *>(
        zmalloc(sizeof(zskiplistNode) + static_cast<size_t>(level) * sizeof(zskiplistNode::zskiplistLevel)));
    zn->score = score;
    // The node takes over the string without copying it, and zslFreeNode releases it later. The
    // list header is the one node made with a null member.
    zn->ele = ele;
    return zn;
}

// An empty list is a header with no successors at level 1. The header is not counted in length and
// stands at rank 0, which makes the first real node rank 1 in the span arithmetic.
zskiplist *zslCreate() {
    auto *zsl = static_cast<zskiplist *>(zmalloc(sizeof(zskiplist)));
    zsl->level = 1;
    zsl->length = 0;
    // All levels up front: the header never reallocates as the level grows.
    zsl->header = zslCreateNode(ZSKIPLIST_MAXLEVEL, 0, nullptr);
    for (int j = 0; j < ZSKIPLIST_MAXLEVEL; j++) {
        zsl->header->level[j].forward = nullptr;
        zsl->header->level[j].span = 0;
    }
    zsl->header->backward = nullptr;
    zsl->tail = nullptr;
    return zsl;
}

void zslFreeNode(zskiplistNode *node) {
    sdsfree(node->ele);
    zfree(node);
}

// Walks level 0, the one level that links all nodes. The first node is read before the header is
// freed, and each successor before its node is freed. Members go with their nodes, so a table
// keyed by them must not look them up afterwards.
void zslFree(zskiplist *zsl) {
    zskiplistNode *node = zsl->header->level[0].forward;
    zfree(zsl->header);
    while (node != nullptr) {
        zskiplistNode *next = node->level[0].forward;
        zslFreeNode(node);
        node = next;
    }
    zfree(zsl);
}

// Draws the height of a new node: with a chance of 1/4 per further level, about one node in 4
// reaches level 2 and one in 16 reaches level 3.
int zslRandomLevel() {
    // Values 0..16383 of the low 16 bits: each further level has probability exactly 1/4.
    int level = 1;
    while (static_cast<double>(::random() & 0xFFFF) < ZSKIPLIST_P * 0xFFFF) level += 1;
    // The loop has no upper limit of its own. The clamp keeps the level within the header's links
    // and within the fixed update and rank arrays on the callers' stacks.
    return level < ZSKIPLIST_MAXLEVEL ? level : ZSKIPLIST_MAXLEVEL;
}

// Whether node x lies before (score, ele) in the order.
static inline bool zslBefore(const zskiplistNode *x, double score, sds ele) {
    // The order is by score, then by member bytes for equal scores. The comparison is strict, so a
    // search stops just before an equal pair instead of stepping over it.
    return x->score < score || (x->score == score && sdscmp(x->ele, ele) < 0);
}

// Links a new node for (score, ele) and takes ownership of ele. Duplicates are not looked for, so
// the caller must know that the member is absent, as zsetAdd does from its table lookup. A NaN
// score would break the ordering and is refused by the assertion.
zskiplistNode *zslInsert(zskiplist *zsl, double score, sds ele) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    unsigned long rank[ZSKIPLIST_MAXLEVEL];
    serverAssert(!std::isnan(score));
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        // rank[i] is the position of update[i], counted from the header at 0. The descent
        // continues from the node reached one level up, so its rank carries over.
        rank[i] = i == (zsl->level - 1) ? 0 : rank[i + 1];
        while (x->level[i].forward != nullptr && zslBefore(x->level[i].forward, score, ele)) {
            rank[i] += x->level[i].span;
            x = x->level[i].forward;
        }
        update[i] = x;
    }
    const int level = zslRandomLevel();
    if (level > zsl->level) {
        for (int i = zsl->level; i < level; i++) {
            // The levels above the old height have the header as sole predecessor. Its span there
            // is set to the whole length, as a link to the end of the list covers all nodes, and
            // the loop below then splits it like any other.
            rank[i] = 0;
            update[i] = zsl->header;
            update[i]->level[i].span = zsl->length;
        }
        zsl->level = level;
    }
    x = zslCreateNode(level, score, ele);
    for (int i = 0; i < level; i++) {
        x->level[i].forward = update[i]->level[i].forward;
        update[i]->level[i].forward = x;
        // The old span is split around the new node. If the header's level-1 link spans 3 and the
        // node goes in after two others (rank[0] = 2, rank[1] = 0), the new node gets 3 - 2 = 1
        // and the header's link becomes 2 + 1 = 3.
        x->level[i].span = update[i]->level[i].span - (rank[0] - rank[i]);
        update[i]->level[i].span = (rank[0] - rank[i]) + 1;
    }
    // Links that pass over the new node without stopping at it now cover one more element.
    for (int i = level; i < zsl->level; i++) update[i]->level[i].span++;

    // Backward is null for the first element, never the header, so a backward walk ends without
    // meeting a node that has no member.
    x->backward = update[0] == zsl->header ? nullptr : update[0];
    if (x->level[0].forward != nullptr)
        x->level[0].forward->backward = x;
    else
        zsl->tail = x;
    zsl->length++;
    return x;
}

// Unlinks x without freeing it. update must hold the predecessor of x at each level in use, as
// zslSearchPath fills it; a stale entry would corrupt both links and spans.
void zslDeleteNode(zskiplist *zsl, zskiplistNode *x, zskiplistNode **update) {
    for (int i = 0; i < zsl->level; i++) {
        if (update[i]->level[i].forward == x) {
            // The predecessor's link absorbs that of x, less x itself: spans of 2 to x and 3
            // beyond it merge into 2 + 3 - 1 = 4.
            update[i]->level[i].span += x->level[i].span - 1;
            update[i]->level[i].forward = x->level[i].forward;
        } else {
            // This link passes over x, so it merely covers one element less.
            update[i]->level[i].span -= 1;
        }
    }
    if (x->level[0].forward != nullptr)
        x->level[0].forward->backward = x->backward;
    else
        zsl->tail = x->backward;
    while (zsl->level > 1 && zsl->header->level[zsl->level - 1].forward == nullptr) zsl->level--;
    // The height was lowered just above to drop levels left empty, so later searches start no
    // higher than needed. It stays at least 1, even for an empty list.
    zsl->length--;
}

// Fills update with the predecessor of (score, ele) at every level; returns the level-0 one.
static zskiplistNode *zslSearchPath(zskiplist *zsl, double score, sds ele, zskiplistNode **update) {
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && zslBefore(x->level[i].forward, score, ele))
            x = x->level[i].forward;
        update[i] = x;
    }
    return x;
}

// Returns 1 if the pair was found and unlinked, 0 if not. Both score and member must match, since
// the search follows the score. With a null node the element is freed together with its member;
// otherwise the caller receives the unlinked node and must free it.
int zslDelete(zskiplist *zsl, double score, sds ele, zskiplistNode **node) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    zskiplistNode *x = zslSearchPath(zsl, score, ele, update)->level[0].forward;
    // The search stops at the first element not before the pair, which may be a different one or
    // the end of the list, hence the full check.
    if (x != nullptr && score == x->score && sdscmp(x->ele, ele) == 0) {
        zslDeleteNode(zsl, x, update);
        if (node == nullptr)
            zslFreeNode(x);
        else
            *node = x;
        return 1;
    }
    return 0;
}

// Moves an existing member to newscore and returns the node that now holds it. That may be a
// different node, so a caller keeping a pointer to the score, as the table in zsetAdd does, must
// take it again from the result. curscore must be the stored score, or the assertion fails.
zskiplistNode *zslUpdateScore(zskiplist *zsl, double curscore, sds ele, double newscore) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    zskiplistNode *x = zslSearchPath(zsl, curscore, ele, update)->level[0].forward;
    serverAssert(x && curscore == x->score && sdscmp(x->ele, ele) == 0);

    // Still strictly between its neighbours: only the score changes. Equal neighbour scores
    // take the road below, so that member order among equal scores holds.
    if ((x->backward == nullptr || x->backward->score < newscore) &&
        (x->level[0].forward == nullptr || x->level[0].forward->score > newscore)) {
        x->score = newscore;
        return x;
    }
    zslDeleteNode(zsl, x, update);
    // The old node is unlinked but not yet freed, so its member string can be handed to the new
    // node without a copy.
    zskiplistNode *newnode = zslInsert(zsl, newscore, x->ele);
    x->ele = nullptr;  // the member moved to the new node
    zslFreeNode(x);
    return newnode;
}

int zslValueGteMin(double value, const zrangespec *rng) { return rng->minex ? (value > rng->min) : (value >= rng->min); }

int zslValueLteMax(double value, const zrangespec *rng) { return rng->maxex ? (value < rng->max) : (value <= rng->max); }

// True for ranges that no score can satisfy: min above max, or a single point with an excluded
// end. (5 to 5 is empty, while 5 to 5 with both ends included holds exactly the score 5.
static bool zslRangeIsEmpty(const zrangespec *range) {
    return range->min > range->max || (range->min == range->max && (range->minex || range->maxex));
}

// A quick test on the two ends of the list: the highest score must reach min and the lowest must
// not exceed max. Passing does not prove a match: with scores 1 and 5, the range 2 to 3 passes
// though nothing lies in it, so the callers check the node they land on.
int zslIsInRange(zskiplist *zsl, const zrangespec *range) {
    if (zslRangeIsEmpty(range)) return 0;
    zskiplistNode *x = zsl->tail;
    if (x == nullptr || !zslValueGteMin(x->score, range)) return 0;
    x = zsl->header->level[0].forward;
    if (x == nullptr || !zslValueLteMax(x->score, range)) return 0;
    return 1;
}

zskiplistNode *zslFirstInRange(zskiplist *zsl, const zrangespec *range) {
    if (!zslIsInRange(zsl, range)) return nullptr;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && !zslValueGteMin(x->level[i].forward->score, range))
            x = x->level[i].forward;
    }
    // The loop stopped at the last node below min, so the successor is the first candidate. It
    // exists because the check above found the tail at or above min.
    x = x->level[0].forward;
    serverAssert(x != NULL);
    // The candidate may lie beyond max when the range falls in a gap between two scores.
    return zslValueLteMax(x->score, range) ? x : nullptr;
}

zskiplistNode *zslLastInRange(zskiplist *zsl, const zrangespec *range) {
    if (!zslIsInRange(zsl, range)) return nullptr;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && zslValueLteMax(x->level[i].forward->score, range))
            x = x->level[i].forward;
    }
    // x has moved off the header, since the first element is known to be within max. It is the
    // last node within max but can still be below min.
    serverAssert(x != NULL);
    return zslValueGteMin(x->score, range) ? x : nullptr;
}

// Unlinks and frees every node from x on while inRange(x) holds; x's predecessors are update.
template <typename InRange>
static unsigned long zslDeleteFrom(zskiplist *zsl, zskiplistNode *x, zskiplistNode **update, dict *dict,
                                   InRange inRange) {
    unsigned long removed = 0;
    while (x != nullptr && inRange(x)) {
        zskiplistNode *next = x->level[0].forward;
        // The same update array serves the whole run: each removed node directly follows these
        // predecessors, and after unlinking, its successor does. A new search per node is not
        // needed.
        zslDeleteNode(zsl, x, update);
        // The table's key is the node's own string, so the entry has to go while that string still
        // exists.
        dictDelete(dict, x->ele);
        zslFreeNode(x);  // the member too: the table only referred to it
        removed++;
        x = next;
    }
    return removed;
}

// Removes the elements within the score range from both list and table and returns their number.
// No emptiness check is needed: for an empty range the first node that satisfies min already fails
// max, and nothing is removed.
unsigned long zslDeleteRangeByScore(zskiplist *zsl, const zrangespec *range, dict *dict) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && !zslValueGteMin(x->level[i].forward->score, range))
            x = x->level[i].forward;
        update[i] = x;
    }
    return zslDeleteFrom(zsl, x->level[0].forward, update, dict,
                         [range](const zskiplistNode *n) { return zslValueLteMax(n->score, range); });
}

// Works like the removal by score but compares members. Members are in order across the list only
// if all elements share one score, which the descent relies on.
unsigned long zslDeleteRangeByLex(zskiplist *zsl, const zlexrangespec *range, dict *dict) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && !zslLexValueGteMin(x->level[i].forward->ele, range))
            x = x->level[i].forward;
        update[i] = x;
    }
    return zslDeleteFrom(zsl, x->level[0].forward, update, dict,
                         [range](const zskiplistNode *n) { return zslLexValueLteMax(n->ele, range); });
}

// start and end are ranks counted from 1, both included. The strict comparison with start leaves x
// on the element just before the first one to remove, or on the header when start is 1.
unsigned long zslDeleteRangeByRank(zskiplist *zsl, unsigned int start, unsigned int end, dict *dict) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    unsigned long traversed = 0;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && (traversed + x->level[i].span) < start) {
            traversed += x->level[i].span;
            x = x->level[i].forward;
        }
        update[i] = x;
    }
    // From here on traversed is the rank of the next candidate. For start 2 and end 3, the descent
    // ends with 1; the predicate then sees 2 and 3 as inside and stops at 4, so two nodes go.
    traversed++;
    return zslDeleteFrom(zsl, x->level[0].forward, update, dict,
                         [&traversed, end](const zskiplistNode *) { return traversed++ <= end; });
}

// Returns the rank counted from 1, or 0 if the member is not found. The spans of the links
// followed add up to the position of x. Unlike the search for an insert, this one steps onto an
// equal pair, so x can land on the element itself.
unsigned long zslGetRank(zskiplist *zsl, double score, sds ele) {
    unsigned long rank = 0;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr &&
               (x->level[i].forward->score < score ||
                (x->level[i].forward->score == score && sdscmp(x->level[i].forward->ele, ele) <= 0))) {
            rank += x->level[i].span;
            x = x->level[i].forward;
        }
        // Checked at each level, so the search ends as soon as a higher level lands on the member.
        // The null test covers the header, which has no member to compare.
        if (x->ele != nullptr && sdscmp(x->ele, ele) == 0) return rank;
    }
    return 0;
}

// Ranks start at 1. The descent takes a link when it does not overshoot: for rank 5 with 3 already
// covered, a span of 2 is followed and a span of 3 is left for a lower level. A rank beyond the
// length yields null.
zskiplistNode *zslGetElementByRank(zskiplist *zsl, unsigned long rank) {
    unsigned long traversed = 0;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && (traversed + x->level[i].span) <= rank) {
            traversed += x->level[i].span;
            x = x->level[i].forward;
        }
        if (traversed == rank) return x;
    }
    return nullptr;
}

// ---- Member-order ranges ----

int sdscmplex(sds a, sds b) {
    // The two shared strings stand for the open ends of a range and are recognised by address, not
    // content. A member that happens to have the same bytes is therefore compared as an ordinary
    // string.
    if (a == b) return 0;
    if (a == shared.minstring || b == shared.maxstring) return -1;
    if (a == shared.maxstring || b == shared.minstring) return 1;
    return sdscmp(a, b);
}

int zslLexValueGteMin(sds value, const zlexrangespec *rng) {
    return rng->minex ? (sdscmplex(value, rng->min) > 0) : (sdscmplex(value, rng->min) >= 0);
}

int zslLexValueLteMax(sds value, const zlexrangespec *rng) {
    return rng->maxex ? (sdscmplex(value, rng->max) < 0) : (sdscmplex(value, rng->max) <= 0);
}

// The test for scores, applied to member bounds: comparing through sdscmplex makes the open ends
// sort below and above all ordinary strings.
static bool zslLexRangeIsEmpty(const zlexrangespec *range) {
    const int cmp = sdscmplex(range->min, range->max);
    return cmp > 0 || (cmp == 0 && (range->minex || range->maxex));
}

// Looks at the first and last members only, so a range that falls between two neighbouring members
// still passes. The result is meaningful when all elements have the same score.
int zslIsInLexRange(zskiplist *zsl, const zlexrangespec *range) {
    if (zslLexRangeIsEmpty(range)) return 0;
    zskiplistNode *x = zsl->tail;
    if (x == nullptr || !zslLexValueGteMin(x->ele, range)) return 0;
    x = zsl->header->level[0].forward;
    if (x == nullptr || !zslLexValueLteMax(x->ele, range)) return 0;
    return 1;
}

zskiplistNode *zslFirstInLexRange(zskiplist *zsl, const zlexrangespec *range) {
    if (!zslIsInLexRange(zsl, range)) return nullptr;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && !zslLexValueGteMin(x->level[i].forward->ele, range))
            x = x->level[i].forward;
    }
    x = x->level[0].forward;
    serverAssert(x != NULL);
    // As with scores, the first member at or above min may already lie past max.
    return zslLexValueLteMax(x->ele, range) ? x : nullptr;
}

zskiplistNode *zslLastInLexRange(zskiplist *zsl, const zlexrangespec *range) {
    if (!zslIsInLexRange(zsl, range)) return nullptr;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward != nullptr && zslLexValueLteMax(x->level[i].forward->ele, range))
            x = x->level[i].forward;
    }
    serverAssert(x != NULL);
    return zslLexValueGteMin(x->ele, range) ? x : nullptr;
}

// ---- Compact encoding ----

double zzlStrtod(unsigned char *vstr, unsigned int vlen) {
    // Entries in a ziplist are not null-terminated, so the text is copied and terminated before
    // strtod reads it. Text longer than 127 bytes is cut to fit the buffer.
    char buf[128];
    if (vlen > sizeof(buf) - 1) vlen = sizeof(buf) - 1;
    memcpy(buf, vstr, vlen);
    buf[vlen] = '\0';
    return strtod(buf, nullptr);
}

double zzlGetScore(unsigned char *sptr) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    serverAssert(sptr != NULL);
    serverAssert(ziplistGet(sptr, &vstr, &vlen, &vlong));
    // An entry comes back either as text or as an integer, with vstr null in the second case. A
    // score such as 3 can thus arrive in vlong, and both forms must be handled.
    return vstr != nullptr ? zzlStrtod(vstr, vlen) : static_cast<double>(vlong);
}

// Returns a new string that the caller must free, with integer entries turned back into decimal
// text.
sds ziplistGetObject(unsigned char *sptr) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    serverAssert(sptr != NULL);
    serverAssert(ziplistGet(sptr, &vstr, &vlen, &vlong));
    return vstr != nullptr ? sdsnewlen(vstr, vlen) : sdsfromlonglong(vlong);
}

// Orders an entry against a byte string as sdscmp would, so both encodings sort members alike. An
// integer entry is compared by its decimal text: 12 sorts before 9, because the byte 1 is less
// than 9.
int zzlCompareElements(unsigned char *eptr, unsigned char *cstr, unsigned int clen) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    unsigned char vbuf[32];
    serverAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));
    if (vstr == nullptr) {
        vlen = ll2string(reinterpret_cast<char *>(vbuf), sizeof(vbuf), vlong);
        vstr = vbuf;
    }
    const unsigned int minlen = vlen < clen ? vlen : clen;
    const int cmp = memcmp(vstr, cstr, minlen);
    // With equal common bytes the shorter string comes first: ab against abc gives 2 - 3 = -1.
    if (cmp == 0) return static_cast<int>(vlen) - static_cast<int>(clen);
    return cmp;
}

// A pair takes two entries, the member followed by its score.
unsigned int zzlLength(unsigned char *zl) { return ziplistLen(zl) / 2; }

// Steps both pointers to the next pair, or sets both to null after the last one. A member without
// a score after it trips the assertion.
void zzlNext(unsigned char *zl, unsigned char **eptr, unsigned char **sptr) {
    serverAssert(*eptr != NULL && *sptr != NULL);
    unsigned char *e = ziplistNext(zl, *sptr);
    unsigned char *s = nullptr;
    if (e != nullptr) {
        s = ziplistNext(zl, e);
        serverAssert(s != NULL);
    }
    *eptr = e;
    *sptr = s;
}

// The entry before a member is the score of the preceding pair, so the walk backwards meets the
// score first and the member second.
void zzlPrev(unsigned char *zl, unsigned char **eptr, unsigned char **sptr) {
    serverAssert(*eptr != NULL && *sptr != NULL);
    unsigned char *s = ziplistPrev(zl, *eptr);
    unsigned char *e = nullptr;
    if (s != nullptr) {
        e = ziplistPrev(zl, s);
        serverAssert(e != NULL);
    }
    *eptr = e;
    *sptr = s;
}

int zzlIsInRange(unsigned char *zl, const zrangespec *range) {
    if (zslRangeIsEmpty(range)) return 0;
    // Index -1 is the last entry, the highest score; index 1 below is the first pair's score, the
    // lowest. As in the skiplist version, passing does not guarantee an element inside the range.
    unsigned char *p = ziplistIndex(zl, -1);
    if (p == nullptr) return 0;
    if (!zslValueGteMin(zzlGetScore(p), range)) return 0;
    p = ziplistIndex(zl, 1);
    serverAssert(p != NULL);
    return zslValueLteMax(zzlGetScore(p), range);
}

unsigned char *zzlFirstInRange(unsigned char *zl, const zrangespec *range) {
    if (!zzlIsInRange(zl, range)) return nullptr;
    for (unsigned char *eptr = ziplistIndex(zl, 0); eptr != nullptr;) {
        unsigned char *sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        const double score = zzlGetScore(sptr);
        // Pairs are in ascending order, so the first score that satisfies min decides: if it is
        // past max, later ones are too.
        if (zslValueGteMin(score, range)) return zslValueLteMax(score, range) ? eptr : nullptr;
        eptr = ziplistNext(zl, sptr);
    }
    return nullptr;
}

unsigned char *zzlLastInRange(unsigned char *zl, const zrangespec *range) {
    if (!zzlIsInRange(zl, range)) return nullptr;
    // Index -2 is the member of the last pair. The walk goes backwards and lets the first score
    // within max decide.
    for (unsigned char *eptr = ziplistIndex(zl, -2); eptr != nullptr;) {
        unsigned char *sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        const double score = zzlGetScore(sptr);
        if (zslValueLteMax(score, range)) return zslValueGteMin(score, range) ? eptr : nullptr;
        sptr = ziplistPrev(zl, eptr);
        if (sptr == nullptr) return nullptr;
        eptr = ziplistPrev(zl, sptr);
        serverAssert(eptr != NULL);
    }
    return nullptr;
}

// The member is copied to a temporary string so that the comparison shared with the skiplist,
// including its open-ended bounds, can be used. This costs one allocation per entry tested.
int zzlLexValueGteMin(unsigned char *p, const zlexrangespec *rng) {
    sds value = ziplistGetObject(p);
    const int res = zslLexValueGteMin(value, rng);
    sdsfree(value);
    return res;
}

int zzlLexValueLteMax(unsigned char *p, const zlexrangespec *rng) {
    sds value = ziplistGetObject(p);
    const int res = zslLexValueLteMax(value, rng);
    sdsfree(value);
    return res;
}

int zzlIsInLexRange(unsigned char *zl, const zlexrangespec *range) {
    if (zslLexRangeIsEmpty(range)) return 0;
    // Here the members are compared: index -2 is the last one and index 0 the first.
    unsigned char *p = ziplistIndex(zl, -2);
    if (p == nullptr) return 0;
    if (!zzlLexValueGteMin(p, range)) return 0;
    p = ziplistIndex(zl, 0);
    serverAssert(p != NULL);
    return zzlLexValueLteMax(p, range);
}

unsigned char *zzlFirstInLexRange(unsigned char *zl, const zlexrangespec *range) {
    if (!zzlIsInLexRange(zl, range)) return nullptr;
    for (unsigned char *eptr = ziplistIndex(zl, 0); eptr != nullptr;) {
        if (zzlLexValueGteMin(eptr, range)) return zzlLexValueLteMax(eptr, range) ? eptr : nullptr;
        unsigned char *sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        eptr = ziplistNext(zl, sptr);
    }
    return nullptr;
}

unsigned char *zzlLastInLexRange(unsigned char *zl, const zlexrangespec *range) {
    if (!zzlIsInLexRange(zl, range)) return nullptr;
    for (unsigned char *eptr = ziplistIndex(zl, -2); eptr != nullptr;) {
        if (zzlLexValueLteMax(eptr, range)) return zzlLexValueGteMin(eptr, range) ? eptr : nullptr;
        unsigned char *sptr = ziplistPrev(zl, eptr);
        if (sptr == nullptr) return nullptr;
        eptr = ziplistPrev(zl, sptr);
        serverAssert(eptr != NULL);
    }
    return nullptr;
}

// Scans pair by pair and returns the member entry, or null. The result points into zl and is no
// longer valid once the ziplist is changed. score may be null and is written only on a match.
unsigned char *zzlFind(unsigned char *zl, sds ele, double *score) {
    for (unsigned char *eptr = ziplistIndex(zl, 0); eptr != nullptr;) {
        unsigned char *sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        if (ziplistCompare(eptr, reinterpret_cast<unsigned char *>(ele), sdslen(ele))) {
            if (score != nullptr) *score = zzlGetScore(sptr);
            return eptr;
        }
        eptr = ziplistNext(zl, sptr);
    }
    return nullptr;
}

unsigned char *zzlDelete(unsigned char *zl, unsigned char *eptr) {
    unsigned char *p = eptr;
    // The first deletion leaves p at the entry that followed, which is the score, so the second
    // call removes the other half of the pair. The ziplist may move, and the caller must store the
    // returned pointer.
    zl = ziplistDelete(zl, &p);
    zl = ziplistDelete(zl, &p);
    return zl;
}

// Puts the pair before eptr, or at the end if eptr is null, without checking the order; the caller
// picks the position. Returns the possibly moved ziplist.
unsigned char *zzlInsertAt(unsigned char *zl, unsigned char *eptr, sds ele, double score) {
    char scorebuf[128];
    const int scorelen = d2string(scorebuf, sizeof(scorebuf), score);
    auto *sbuf = reinterpret_cast<unsigned char *>(scorebuf);
    auto *ebuf = reinterpret_cast<unsigned char *>(ele);
    if (eptr == nullptr) {
        zl = ziplistPush(zl, ebuf, sdslen(ele), ZIPLIST_TAIL);
        zl = ziplistPush(zl, sbuf, scorelen, ZIPLIST_TAIL);
    } else {
        // Insert the member where eptr is, then the score right after it.
        const size_t offset = eptr - zl;
        // The insert may reallocate the ziplist, which would leave eptr dangling. The offset saved
        // before it finds the new member again at the same distance from the start.
        zl = ziplistInsert(zl, eptr, ebuf, sdslen(ele));
        eptr = zl + offset;
        unsigned char *sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        zl = ziplistInsert(zl, sptr, sbuf, scorelen);
    }
    return zl;
}

// Finds the first pair that sorts after (score, ele) and inserts in front of it, or appends if
// there is none. An existing entry for the member is not noticed, so it must have been removed
// before.
unsigned char *zzlInsert(unsigned char *zl, sds ele, double score) {
    for (unsigned char *eptr = ziplistIndex(zl, 0); eptr != nullptr;) {
        unsigned char *sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        const double s = zzlGetScore(sptr);
        if (s > score ||
            (s == score && zzlCompareElements(eptr, reinterpret_cast<unsigned char *>(ele), sdslen(ele)) > 0))
            return zzlInsertAt(zl, eptr, ele, score);
        eptr = ziplistNext(zl, sptr);
    }
    return zzlInsertAt(zl, nullptr, ele, score);
}

// Deletes pairs from eptr on while inRange(score entry, member entry) holds.
template <typename InRange>
static unsigned char *zzlDeleteFrom(unsigned char *zl, unsigned char *eptr, unsigned long *deleted, InRange inRange) {
    unsigned long num = 0;
    unsigned char *sptr;
    while (eptr != nullptr && (sptr = ziplistNext(zl, eptr)) != nullptr) {
        // The predicate receives the member entry first and the score entry second.
        if (!inRange(eptr, sptr)) break;
        // Each deletion moves eptr to the following entry, so after the two calls it stands on the
        // next member, or the loop ends at the end of the ziplist.
        zl = ziplistDelete(zl, &eptr);
        zl = ziplistDelete(zl, &eptr);
        num++;
    }
    if (deleted != nullptr) *deleted = num;
    return zl;
}

unsigned char *zzlDeleteRangeByScore(unsigned char *zl, const zrangespec *range, unsigned long *deleted) {
    if (deleted != nullptr) *deleted = 0;
    unsigned char *eptr = zzlFirstInRange(zl, range);
    if (eptr == nullptr) return zl;
    return zzlDeleteFrom(zl, eptr, deleted,
                         [range](unsigned char *, unsigned char *sptr) { return zslValueLteMax(zzlGetScore(sptr), range); });
}

unsigned char *zzlDeleteRangeByLex(unsigned char *zl, const zlexrangespec *range, unsigned long *deleted) {
    if (deleted != nullptr) *deleted = 0;
    unsigned char *eptr = zzlFirstInLexRange(zl, range);
    if (eptr == nullptr) return zl;
    return zzlDeleteFrom(zl, eptr, deleted,
                         [range](unsigned char *e, unsigned char *) { return zzlLexValueLteMax(e, range); });
}

// Ranks count from 1 with both ends included. Ranks 2 to 4 give num = 3, so 6 entries are removed
// from entry index 2. The count reported is computed, not measured: start must not exceed end, and
// end must not exceed the number of pairs.
unsigned char *zzlDeleteRangeByRank(unsigned char *zl, unsigned int start, unsigned int end, unsigned long *deleted) {
    const unsigned int num = (end - start) + 1;
    if (deleted != nullptr) *deleted = num;
    return ziplistDeleteRange(zl, 2 * (start - 1), 2 * num);
}

// ---- The sorted-set value ----

unsigned long zsetLength(const qobj *zobj) {
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST)
        return zzlLength(static_cast<unsigned char *>(ptrFromObj(zobj)));
    if (zobj->encoding == OBJ_ENCODING_SKIPLIST) return static_cast<const zset *>(zobj->ptr())->zsl->length;
    serverPanic("Unknown sorted set encoding");
}

// Rebuilds the value in the other encoding and replaces the object's pointer, so pointers
// previously taken into the old structure are invalid. Asking for the current encoding does
// nothing.
void zsetConvert(qobj *zobj, int encoding) {
    if (zobj->encoding == encoding) return;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        if (encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown target encoding");
        unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        auto *zs = static_cast<zset *>(zmalloc(sizeof(zset)));
        zs->dict = dictCreate(&zsetDictType, nullptr);
        zs->zsl = zslCreate();
        unsigned char *eptr = ziplistIndex(zl, 0);
        unsigned char *sptr = nullptr;
        if (eptr != nullptr) {
            sptr = ziplistNext(zl, eptr);
            serverAssert(sptr != NULL);
        }
        while (eptr != nullptr) {
            const double score = zzlGetScore(sptr);
            sds ele = ziplistGetObject(eptr);
            zskiplistNode *node = zslInsert(zs->zsl, score, ele);
            // List and table share one member string, and the table's value points at the score
            // inside the node. A duplicate member in the ziplist makes the add fail and stops the
            // server here.
            serverAssert(dictAdd(zs->dict, ele, &node->score) == DICT_OK);
            zzlNext(zl, &eptr, &sptr);
        }
        zfree(zl);
        zobj->setptr(zs);
        zobj->encoding = OBJ_ENCODING_SKIPLIST;
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        if (encoding != OBJ_ENCODING_ZIPLIST) serverPanic("Unknown target encoding");
        unsigned char *zl = ziplistNew();
        auto *zs = static_cast<zset *>(ptrFromObj(zobj));
        // The table goes first, while its keys still exist; the loop below frees them along with
        // the nodes.
        dictRelease(zs->dict);
        zskiplistNode *node = zs->zsl->header->level[0].forward;
        zfree(zs->zsl->header);
        zfree(zs->zsl);
        while (node != nullptr) {
            // Level 0 is already in sorted order, so appending keeps the ziplist sorted without a
            // search.
            zl = zzlInsertAt(zl, nullptr, node->ele, node->score);
            zskiplistNode *next = node->level[0].forward;
            zslFreeNode(node);
            node = next;
        }
        zfree(zs);
        zobj->setptr(zl);
        zobj->encoding = OBJ_ENCODING_ZIPLIST;
    } else {
        serverPanic("Unknown sorted set encoding");
    }
}

// The caller supplies the longest member length and the total length of all members; they are not
// measured here. The conversion happens when the element count and both lengths are within their
// limits.
void zsetConvertToZiplistIfNeeded(qobj *zobj, size_t maxelelen, size_t totelelen) {
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) return;
    const zset *zs = static_cast<const zset *>(ptrFromObj(zobj));
    if (zs->zsl->length <= g_pserver->zset_max_ziplist_entries && maxelelen <= g_pserver->zset_max_ziplist_value &&
        totelelen <= ZSET_SIZE_SAFETY_LIMIT)
        zsetConvert(zobj, OBJ_ENCODING_ZIPLIST);
}

// Returns C_ERR for a null object, a null member or an absent member, leaving score untouched.
// score must point to a double, as the table branch writes through it.
int zsetScore(qobj *zobj, sds member, double *score) {
    if (zobj == nullptr || member == nullptr) return C_ERR;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        if (zzlFind(static_cast<unsigned char *>(ptrFromObj(zobj)), member, score) == nullptr) return C_ERR;
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        auto *zs = static_cast<zset *>(ptrFromObj(zobj));
        dictEntry *de = dictFind(zs->dict, member);
        if (de == nullptr) return C_ERR;
        *score = *static_cast<double *>(dictGetVal(de));
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    return C_OK;
}

// Returns 0 only when a score is or becomes NaN, and 1 otherwise, even if nothing changed;
// out_flags tells which case applied. ele stays the caller's, since both encodings store a copy.
// newscore, if given, is set when the member is added or its resulting score accepted.
int zsetAdd(qobj *zobj, double score, sds ele, int in_flags, int *out_flags, double *newscore) {
    const bool incr = (in_flags & ZADD_IN_INCR) != 0;
    const bool nx = (in_flags & ZADD_IN_NX) != 0;
    const bool xx = (in_flags & ZADD_IN_XX) != 0;
    const bool gt = (in_flags & ZADD_IN_GT) != 0;
    const bool lt = (in_flags & ZADD_IN_LT) != 0;
    *out_flags = 0;
    if (std::isnan(score)) {
        *out_flags = ZADD_OUT_NAN;
        return 0;
    }

    // Decides, for a member at curscore, the score it should get; false for a no-op or NaN
    // (out flags set).
    auto resolveUpdate = [&](double curscore, double *target) -> bool {
        if (nx) {
            *out_flags |= ZADD_OUT_NOP;
            return false;
        }
        if (incr) {
            // This changes the captured score, so the comparisons below see the sum. Adding
            // infinities of opposite sign gives NaN, hence the second check.
            score += curscore;
            if (std::isnan(score)) {
                *out_flags |= ZADD_OUT_NAN;
                return false;
            }
        }
        // The limits apply to the final score: with lt and a current score of 5, an increment of
        // -1 is accepted and one of 0 is a no-op.
        if ((lt && score >= curscore) || (gt && score <= curscore)) {
            *out_flags |= ZADD_OUT_NOP;
            return false;
        }
        *target = score;
        return true;
    };

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        double curscore;
        unsigned char *eptr = zzlFind(zl, ele, &curscore);
        if (eptr != nullptr) {
            double target;
            if (!resolveUpdate(curscore, &target)) return (*out_flags & ZADD_OUT_NAN) ? 0 : 1;
            if (newscore != nullptr) *newscore = target;
            // An unchanged score is success without the updated or no-op flag, and the reordering
            // work is saved.
            if (target != curscore) {
                // Position follows score, so the pair is taken out and inserted again at its new
                // place.
                zl = zzlDelete(zl, eptr);
                zl = zzlInsert(zl, ele, target);
                zobj->setptr(zl);
                *out_flags |= ZADD_OUT_UPDATED;
            }
            return 1;
        }
        // Tested before the size limits, so an update-only call for an absent member never
        // triggers a conversion.
        if (xx) {
            *out_flags |= ZADD_OUT_NOP;
            return 1;
        }
        if (zzlLength(zl) + 1 <= g_pserver->zset_max_ziplist_entries &&
            sdslen(ele) <= g_pserver->zset_max_ziplist_value && ziplistSafeToAdd(zl, sdslen(ele))) {
            zobj->setptr(zzlInsert(zl, ele, score));
            if (newscore != nullptr) *newscore = score;
            *out_flags |= ZADD_OUT_ADDED;
            return 1;
        }
        // Converted before the insert that would break a limit.
        zsetConvert(zobj, OBJ_ENCODING_SKIPLIST);
    }

    // Reached with a value that was a skiplist from the start or has just been converted above, so
    // the pointer is fetched again.
    if (zobj->encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown sorted set encoding");
    auto *zs = static_cast<zset *>(ptrFromObj(zobj));
    dictEntry *de = dictFind(zs->dict, ele);
    if (de != nullptr) {
        const double curscore = *static_cast<double *>(dictGetVal(de));
        double target;
        if (!resolveUpdate(curscore, &target)) return (*out_flags & ZADD_OUT_NAN) ? 0 : 1;
        if (newscore != nullptr) *newscore = target;
        if (target != curscore) {
            zskiplistNode *znode = zslUpdateScore(zs->zsl, curscore, ele, target);
            // The node may be new: the table's value must point at its score.
            dictSetVal(zs->dict, de, &znode->score);
            *out_flags |= ZADD_OUT_UPDATED;
        }
        return 1;
    }
    if (xx) {
        *out_flags |= ZADD_OUT_NOP;
        return 1;
    }
    // One copy serves both as the node's member and as the table's key; the node owns it.
    sds copy = sdsdup(ele);
    zskiplistNode *znode = zslInsert(zs->zsl, score, copy);
    serverAssert(dictAdd(zs->dict, copy, &znode->score) == DICT_OK);
    *out_flags |= ZADD_OUT_ADDED;
    if (newscore != nullptr) *newscore = score;
    return 1;
}

// Removes the member from table and list, returning 0 if it is absent. The score is read through
// the entry before the entry is freed, since the list search needs it. The node goes last because
// it owns the string the table used as key.
int zsetRemoveFromSkiplist(zset *zs, sds ele) {
    dictEntry *de = dictUnlink(zs->dict, ele);
    if (de == nullptr) return 0;
    const double score = *static_cast<double *>(dictGetVal(de));
    // The table owns neither key nor value: freeing the entry leaves the member to the node.
    dictFreeUnlinkedEntry(zs->dict, de);
    const int retval = zslDelete(zs->zsl, score, ele, nullptr);
    serverAssert(retval);
    return 1;
}

// Returns 1 if the member was removed. The object itself stays, even when its last element is
// gone.
int zsetDel(qobj *zobj, sds ele) {
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        unsigned char *eptr = zzlFind(zl, ele, nullptr);
        if (eptr == nullptr) return 0;
        zobj->setptr(zzlDelete(zl, eptr));
        return 1;
    }
    if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        auto *zs = static_cast<zset *>(ptrFromObj(zobj));
        if (!zsetRemoveFromSkiplist(zs, ele)) return 0;
        // Gives back table space once removals have left it sparse.
        if (htNeedsResize(zs->dict)) dictResize(zs->dict);
        return 1;
    }
    serverPanic("Unknown sorted set encoding");
}

// Returns the position counted from 0, or -1 if the member is absent. With 5 elements, a member at
// internal rank 2 yields 2 - 1 = 1 forwards and 5 - 2 = 3 in reverse.
long zsetRank(qobj *zobj, sds ele, int reverse) {
    const unsigned long llen = zsetLength(zobj);
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        unsigned char *eptr = ziplistIndex(zl, 0);
        unsigned char *sptr = eptr != nullptr ? ziplistNext(zl, eptr) : nullptr;
        unsigned long rank = 1;
        while (eptr != nullptr) {
            if (ziplistCompare(eptr, reinterpret_cast<unsigned char *>(ele), sdslen(ele)))
                return reverse ? static_cast<long>(llen - rank) : static_cast<long>(rank - 1);
            rank++;
            zzlNext(zl, &eptr, &sptr);
        }
        return -1;
    }
    if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        auto *zs = static_cast<zset *>(ptrFromObj(zobj));
        dictEntry *de = dictFind(zs->dict, ele);
        if (de == nullptr) return -1;
        const double score = *static_cast<double *>(dictGetVal(de));
        const unsigned long rank = zslGetRank(zs->zsl, score, ele);
        // The table has the member, so the list must have it too; rank 0 would mean that the two
        // no longer agree.
        serverAssert(rank != 0);
        return reverse ? static_cast<long>(llen - rank) : static_cast<long>(rank - 1);
    }
    serverPanic("Unknown sorted set encoding");
}

qobj *zsetDup(qobj *o) {
    serverAssert(o->type == OBJ_ZSET);
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(o));
        // A ziplist is one contiguous block, so copying its bytes copies the whole value.
        const size_t sz = ziplistBlobLen(zl);
        auto *copy = static_cast<unsigned char *>(zmalloc(sz));
        memcpy(copy, zl, sz);
        qobj *zobj = createZsetZiplistObject();
        // The new object comes with an empty ziplist of its own, which is freed before the copy
        // takes its place.
        zfree(ptrFromObj(zobj));
        zobj->setptr(copy);
        return zobj;
    }
    if (o->encoding == OBJ_ENCODING_SKIPLIST) {
        qobj *zobj = createZsetObject();
        auto *zs = static_cast<zset *>(ptrFromObj(o));
        auto *newzs = static_cast<zset *>(ptrFromObj(zobj));
        // Sizing the table up front avoids repeated growth while the members are added.
        dictExpand(newzs->dict, dictSize(zs->dict));
        // Going from tail to head makes each inserted element the smallest so far, so the search
        // in zslInsert stops at the header on all levels.
        for (zskiplistNode *ln = zs->zsl->tail; ln != nullptr; ln = ln->backward) {
            sds ele = sdsdup(ln->ele);
            zskiplistNode *node = zslInsert(newzs->zsl, ln->score, ele);
            dictAdd(newzs->dict, ele, &node->score);
        }
        return zobj;
    }
    serverPanic("Unknown sorted set encoding");
}

// The score of a ziplist score entry picked by the random-pair calls.
double zzlScoreOfEntry(const ziplistEntry &e) {
    return e.sval != nullptr ? zzlStrtod(e.sval, e.slen) : static_cast<double>(e.lval);
}

// Picks one element without copying it: in the skiplist case key points at the set's own string,
// so it must not be freed or used after the set changes. The set must not be empty. score may be
// null.
void zsetTypeRandomElement(qobj *zsetobj, unsigned long zsetsize, ziplistEntry *key, double *score) {
    if (zsetobj->encoding == OBJ_ENCODING_SKIPLIST) {
        auto *zs = static_cast<zset *>(ptrFromObj(zsetobj));
        dictEntry *sample[15];
        const unsigned int n = dictGetSomeKeys(zs->dict, sample, 15);
        // Picks among up to 15 sampled entries, falling back to a single random key if the
        // sampling returned none.
        dictEntry *de = n > 0 ? sample[static_cast<unsigned int>(rand()) % n] : dictGetRandomKey(zs->dict);
        const sds s = static_cast<sds>(dictGetKey(de));
        key->sval = reinterpret_cast<unsigned char *>(s);
        key->slen = sdslen(s);
        if (score != nullptr) *score = *static_cast<double *>(dictGetVal(de));
    } else if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
        ziplistEntry val;
        ziplistRandomPair(static_cast<unsigned char *>(ptrFromObj(zsetobj)), zsetsize, key, &val);
        if (score != nullptr) *score = zzlScoreOfEntry(val);
    } else {
        serverPanic("Unknown zset encoding");
    }
}

namespace {
// Carried through the ziplist walk by zsetValidateEntry: the number of entries seen, whose parity
// tells members from scores, and the members met so far.
struct zsetValidateState {
    long count;
    dict *fields;
};
}  // namespace

static int zsetValidateEntry(unsigned char *p, void *userdata) {
    auto *st = static_cast<zsetValidateState *>(userdata);
    // Members sit at even positions; a repeated one means the set is unsound.
    if ((st->count & 1) == 0) {
        sds field = ziplistGetObject(p);
        if (dictAdd(st->fields, field, nullptr) != DICT_OK) {
            // The table did not take the rejected string, so it is freed here. Returning 0 reports
            // the entry as invalid.
            sdsfree(field);
            return 0;
        }
    }
    st->count++;
    return 1;
}

// The shallow check covers the ziplist structure alone. The deep one also visits the entries to
// detect repeated members and a member without a score; it does not check that the pairs are
// sorted.
int zsetZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep) {
    if (!deep) return ziplistValidateIntegrity(zl, size, 0, nullptr, nullptr);
    zsetValidateState st = {0, dictCreate(&hashDictType, nullptr)};
    int ret = ziplistValidateIntegrity(zl, size, 1, zsetValidateEntry, &st);
    // An odd number of entries means the last pair is incomplete, which the structural check
    // cannot tell.
    if ((st.count & 1) != 0) ret = 0;
    dictRelease(st.fields);
    return ret;
}

// Returns a new string owned by the caller, so it outlives changes to the set that the entry may
// point into.
sds zsetSdsFromZiplistEntry(ziplistEntry *e) {
    return e->sval != nullptr ? sdsnewlen(e->sval, e->slen) : sdsfromlonglong(e->lval);
}
