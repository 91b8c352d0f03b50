/*
 * Tests the radix tree of rax.h from two sides: its exact node layout and its behaviour as an
 * ordered map. The helpers at the top read nodes straight from memory; shape() turns a tree into a
 * string for comparison, and checkTree() verifies invariants and counters. The reference tests
 * apply the same random operations to a tree and to a std::map, then compare results, lookups,
 * seeks and walks. The remaining tests cover iterator edge cases, a callback that moves nodes,
 * random walks and exact memory accounting. Stored values are mostly small integers cast to
 * pointers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rax.h"
#include "zmalloc.h"

namespace {

// The node layout, computed independently of the tree's own helpers so that the tests
// also pin the padding and the place of child pointers and value.
size_t layoutPadding(size_t nchars) { return (sizeof(void *) - (4 + nchars) % sizeof(void *)) % sizeof(void *); }

// A compressed node has one child for its whole run of chars, a normal node one child per char, so
// an empty normal node is a leaf.
size_t childCount(const raxNode *n) { return n->iscompr ? 1 : n->size; }

// Bytes up to the end of the child pointers, which is also where a stored value begins. With
// 8-byte pointers "foo" takes 4 + 3, 1 of padding and one pointer, 16 in all; [bt] takes 4 + 2, 2
// of padding and two pointers, 24 in all.
size_t baseLength(const raxNode *n) {
    return 4 + n->size + layoutPadding(n->size) + childCount(n) * sizeof(void *);
}

raxNode *childOf(raxNode *n, size_t i) {
    raxNode *c;
    // The pointer sits in a raw byte array, so it is copied out rather than read through a cast
    // pointer.
    memcpy(&c, n->data + n->size + layoutPadding(n->size) + i * sizeof(void *), sizeof(c));
    return c;
}

// Valid only for a key node whose isnull is clear. Other nodes have no value slot, and the read
// would run past the layout, so callers test both flags first.
void *valueOf(raxNode *n) {
    void *v;
    memcpy(&v, reinterpret_cast<char *>(n) + baseLength(n), sizeof(v));
    return v;
}

// Makes a recognisable pointer out of a number. The tests store and compare such pointers but
// never dereference them; 0 gives the null value.
void *V(uintptr_t x) { return reinterpret_cast<void *>(x); }

// The result points into k's buffer. With a literal argument the temporary string lives until the
// end of the full expression, so use it directly in a call and don't keep it.
const unsigned char *U(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// "chars" for a compressed node, [chars] for a normal one, =N or =null for a key, then
// the children: " -> child" for one, " {c: child, ...}" for several.
std::string shape(raxNode *n) {
    // The length comes from size, not from a terminator, so zero bytes in keys survive.
    std::string chars(reinterpret_cast<const char *>(n->data), n->size);
    std::string s = n->iscompr ? "\"" + chars + "\"" : "[" + chars + "]";
    // isnull must be tested before valueOf(), because a null value occupies no slot.
    if (n->iskey) s += n->isnull ? "=null" : "=" + std::to_string(reinterpret_cast<uintptr_t>(valueOf(n)));
    size_t count = childCount(n);
    if (count == 1) {
        s += " -> " + shape(childOf(n, 0));
    } else if (count > 1) {
        s += " {";
        for (size_t i = 0; i < count; i++) {
            if (i) s += ", ";
            s += std::string(1, static_cast<char>(n->data[i])) + ": " + shape(childOf(n, i));
        }
        s += "}";
    }
    return s;
}

// Checks the structural invariants below n and counts nodes and keys.
void checkNode(raxNode *n, bool isroot, uint64_t *nodes, uint64_t *keys) {
    // Must keep returning void, as the ASSERT macros need it; the counts therefore go out through
    // pointers, which the recursion shares.
    ++*nodes;
    if (n->iskey) ++*keys;
    // The allocator may round up, hence at least rather than exactly. The value slot is counted
    // only for a key with a non-null value.
    ASSERT_GE(zmalloc_size(n), baseLength(n) + (n->iskey && !n->isnull ? sizeof(void *) : 0));
    if (n->iscompr) {
        ASSERT_GE(n->size, 2u) << "compressed nodes hold a chain of at least two chars";
    } else {
        for (size_t i = 1; i < n->size; i++) ASSERT_LT(n->data[i - 1], n->data[i]) << "children sorted, unique";
    }
    // The root is exempt because an empty tree consists of just such a node.
    if (n->size == 0 && !isroot) {
        ASSERT_TRUE(n->iskey) << "a leaf that is not a key is garbage";
    }
    for (size_t i = 0; i < childCount(n); i++) checkNode(childOf(n, i), false, nodes, keys);
}

// The walk starts at the head and counts it, so numnodes includes the root and is 1 for an empty
// tree.
void checkTree(rax *r) {
    uint64_t nodes = 0, keys = 0;
    checkNode(r->head, true, &nodes, &keys);
    EXPECT_EQ(nodes, r->numnodes);
    EXPECT_EQ(keys, r->numele);
}

// Owns one rax for the length of a test. Copying is deleted because two owners would free the same
// tree twice.
struct Tree {
    rax *r = raxNew();
    ~Tree() { raxFree(r); }
    Tree() = default;
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    // Gives 1 when the key is new and 0 when it was there already, in which case its value is
    // replaced.
    int insert(const std::string &k, void *v) { return raxInsert(r, U(k), k.size(), v, nullptr); }
    int remove(const std::string &k) { return raxRemove(r, U(k), k.size(), nullptr); }
    // Gives raxNotFound for a missing key, since null is a legal stored value.
    void *find(const std::string &k) { return raxFind(r, U(k), k.size()); }
};

// Copies the key by length, so it may hold zero bytes and stays valid after the iterator moves on.
std::string itKey(const raxIterator &it) { return std::string(reinterpret_cast<const char *>(it.key), it.key_len); }

/* ----------------------------------------------------------------------------------- */

struct ShapeCase {
    const char *name;
    std::vector<std::pair<std::string, uintptr_t>> inserts;  // value 0 stores null
    // Applied in order after all the inserts. The test expects each removal to return 1, so list
    // only keys stored at that point.
    std::vector<std::string> removes;
    // What shape() must return for the root.
    const char *expected;
};

// In the third case "foobar" first hangs "bar" below "foo" as a key node. "footer" then differs at
// the first char of "bar", so that node becomes [bt], keeps the value 1 and gets "ar" and "er" as
// children. In the "abcd" and "abxd" case the leftover "d" is a normal node, because a compressed
// one needs at least two chars.
TEST(RaxShape, InsertSplitAndRemoveBuildDocumentedNodes) {
    const ShapeCase cases[] = {
        {"single key is one compressed chain", {{"foo", 1}}, {}, "\"foo\" -> []=1"},
        {"longer key hangs below as a key node", {{"foo", 1}, {"foobar", 2}}, {}, "\"foo\" -> \"bar\"=1 -> []=2"},
        {"mismatch at the first char of a chain makes a normal node keeping the key",
         {{"foo", 1}, {"foobar", 2}, {"footer", 3}},
         {},
         "\"foo\" -> [bt]=1 {b: \"ar\" -> []=2, t: \"er\" -> []=3}"},
        {"key ending inside a chain cuts it", {{"foobar", 2}, {"foo", 1}}, {}, "\"foo\" -> \"bar\"=1 -> []=2"},
        {"compressed nodes stay as they are on removal",
         {{"foobar", 2}, {"foo", 1}},
         {"foo"},
         "\"foo\" -> \"bar\" -> []=2"},
        {"two children", {{"ab", 1}, {"ac", 2}}, {}, "[a] -> [bc] {b: []=1, c: []=2}"},
        {"removing a branch re-joins the chain", {{"ab", 1}, {"ac", 2}}, {"ac"}, "\"ab\" -> []=1"},
        {"split at char 0 without a key", {{"abc", 1}, {"x", 2}}, {}, "[ax] {a: \"bc\" -> []=1, x: []=2}"},
        {"split at char 0 moves the key to the split node",
         {{"", 7}, {"abc", 1}, {"x", 2}},
         {},
         "[ax]=7 {a: \"bc\" -> []=1, x: []=2}"},
        {"split inside a chain keeps a trimmed head and a one-char postfix",
         {{"abcd", 1}, {"abxd", 2}},
         {},
         "\"ab\" -> [cx] {c: [d] -> []=1, x: [d] -> []=2}"},
        {"cut one char before the end with a null value", {{"abc", 1}, {"ab", 0}}, {}, "\"ab\" -> [c]=null -> []=1"},
        {"cut after the first char", {{"abc", 1}, {"a", 2}}, {}, "[a] -> \"bc\"=2 -> []=1"},
        {"a key node stops re-joining", {{"a", 1}, {"abc", 3}, {"ab", 2}}, {"ab"}, "[a] -> [b]=1 -> [c] -> []=3"},
        {"re-joining spans a compressed parent", {{"abc", 1}, {"abd", 2}}, {"abd"}, "\"abc\" -> []=1"},
        {"a compressed parent that is a key becomes an empty key node",
         {{"a", 1}, {"abcd", 2}},
         {"abcd"},
         "[a] -> []=1"},
        {"freeing climbs through a dead chain and re-joins from the root",
         {{"ab", 1}, {"xyz", 2}},
         {"xyz"},
         "\"ab\" -> []=1"},
        {"removing the empty key keeps the root's children", {{"", 5}, {"ab", 1}}, {""}, "\"ab\" -> []=1"},
        {"removing the last key leaves the empty root", {{"abc", 1}, {"abd", 2}}, {"abd", "abc"}, "[]"},
    };
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        for (const auto &[k, v] : c.inserts) EXPECT_EQ(t.insert(k, V(v)), 1);
        for (const std::string &k : c.removes) EXPECT_EQ(t.remove(k), 1);
        EXPECT_EQ(shape(t.r->head), c.expected);
        // Holds only while the keys within a case are distinct, which the result of 1 from each
        // insert confirms.
        EXPECT_EQ(raxSize(t.r), c.inserts.size() - c.removes.size());
        checkTree(t.r);
    }
}

TEST(RaxShape, ShowPrintsChainsBracketsAndValues) {
    Tree t;
    t.insert("foo", V(1));
    t.insert("foobar", V(2));
    t.insert("footer", V(3));
    // The capture has to start before raxShow prints and ends when the output is fetched.
    testing::internal::CaptureStdout();
    raxShow(t.r);
    std::string out = testing::internal::GetCapturedStdout();
    // Same tree as the third shape case, but raxShow prints values as pointers in hex and puts
    // each branch on a line of its own.
    EXPECT_EQ(out,
              "\"foo\" -> [bt]=0x1\n"
              "           `-(b) \"ar\" -> []=0x2\n"
              "           `-(t) \"er\" -> []=0x3\n");
}

/* ----------------------------------------------------------------------------------- */

TEST(RaxValues, InsertOfExistingKeyReplacesAndReportsOld) {
    Tree t;
    // A marker value: it must come through the first insert untouched.
    void *old = V(99);
    ASSERT_EQ(raxInsert(t.r, U("k"), 1, V(1), &old), 1);
    EXPECT_EQ(old, V(99)) << "no old value for a new key";
    // errno is set to something else first, so the check after the call proves that raxInsert
    // itself clears it when it returns 0 for an existing key.
    errno = EINVAL;
    EXPECT_EQ(raxInsert(t.r, U("k"), 1, V(2), &old), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(old, V(1));
    EXPECT_EQ(t.find("k"), V(2));
    EXPECT_EQ(raxSize(t.r), 1u);
}

TEST(RaxValues, TryInsertKeepsExistingValue) {
    Tree t;
    void *old = nullptr;
    ASSERT_EQ(raxTryInsert(t.r, U("k"), 1, V(1), &old), 1);
    errno = EINVAL;
    EXPECT_EQ(raxTryInsert(t.r, U("k"), 1, V(2), &old), 0);
    EXPECT_EQ(errno, 0);
    // Here old reports the value that stays in place, not one that was replaced.
    EXPECT_EQ(old, V(1));
    EXPECT_EQ(t.find("k"), V(1));
}

TEST(RaxValues, NullValueIsTellableFromAbsence) {
    Tree t;
    EXPECT_EQ(t.find("k"), raxNotFound);
    t.insert("k", nullptr);
    EXPECT_EQ(t.find("k"), nullptr);
    // Replacing null by a value and back exercises growing and dropping the value slot.
    t.insert("k", V(3));
    EXPECT_EQ(t.find("k"), V(3));
    t.insert("k", nullptr);
    EXPECT_EQ(t.find("k"), nullptr);
    checkTree(t.r);
    // Starts out non-null so that the null seen afterwards must have been written by raxRemove.
    void *old = V(1);
    EXPECT_EQ(raxRemove(t.r, U("k"), 1, &old), 1);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(t.find("k"), raxNotFound);
}

TEST(RaxValues, EmptyKeyLivesAtTheRoot) {
    Tree t;
    EXPECT_EQ(t.insert("", V(4)), 1);
    EXPECT_TRUE(t.r->head->iskey);
    EXPECT_EQ(t.find(""), V(4));
    // With length 0 the key pointer may be null.
    EXPECT_EQ(raxFind(t.r, nullptr, 0), V(4));
    EXPECT_EQ(t.remove(""), 1);
    EXPECT_EQ(t.find(""), raxNotFound);
    EXPECT_EQ(t.remove(""), 0);
}

TEST(RaxValues, PrefixOfAKeyIsNotAKey) {
    Tree t;
    t.insert("foobar", V(1));
    // The lookups end inside the chain, run past its end, mismatch in the middle, or stop at a
    // root that is not a key.
    for (const char *k : {"f", "foo", "fooba", "foobarx", "fox", ""}) {
        EXPECT_EQ(t.find(k), raxNotFound) << k;
        EXPECT_EQ(t.remove(k), 0) << k;
    }
    // The failed removals must not have changed the nodes.
    EXPECT_EQ(shape(t.r->head), "\"foobar\" -> []=1");
}

TEST(RaxValues, FreeWithCallbackSeesEveryNonNullValue) {
    // Static because the callback is a lambda without captures and cannot reach local variables.
    // It is cleared below so that a repeated run starts empty.
    static std::vector<uintptr_t> seen;
    seen.clear();
    // Room for the three values up front, so push_back does not allocate while the tree is being
    // freed.
    seen.reserve(8);
    rax *r = raxNew();
    raxInsert(r, U("a"), 1, V(1), nullptr);
    raxInsert(r, U("ab"), 2, V(2), nullptr);
    raxInsert(r, U("abc"), 3, nullptr, nullptr);
    raxInsert(r, U("b"), 1, V(3), nullptr);
    raxFreeWithCallback(r, [](void *v) { seen.push_back(reinterpret_cast<uintptr_t>(v)); });
    // The test does not depend on the order in which values are released.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3}));
}

/* ----------------------------------------------------------------------------------- */

using Ref = std::map<std::string, void *>;

// A named way of drawing keys. All randomness comes from the generator passed in, so a fixed seed
// replays the same keys.
struct KeySet {
    const char *name;
    std::function<std::string(std::mt19937 &)> gen;
};

// Lengths run from 0 to maxlen inclusive, so the empty key turns up too.
std::string randomKey(std::mt19937 &rng, const std::string &alphabet, size_t maxlen) {
    size_t len = rng() % (maxlen + 1);
    std::string k;
    for (size_t i = 0; i < len; i++) k += alphabet[rng() % alphabet.size()];
    return k;
}

// The sets stress different node forms: dense branching, bytes on both sides of 0x80, long chains,
// a shared 140-byte prefix, and keys that are prefixes of one another. The binary alphabet is
// built with an explicit length because it begins with a zero byte.
const std::vector<KeySet> &keySets() {
    static const std::vector<KeySet> sets = {
        {"two letters, many prefixes", [](std::mt19937 &g) { return randomKey(g, "ab", 8); }},
        {"binary bytes", [](std::mt19937 &g) { return randomKey(g, std::string("\x00\x01\x7f\x80\xfe\xff", 6), 6); }},
        {"all bytes, long", [](std::mt19937 &g) {
             std::string k;
             size_t len = g() % 24;
             for (size_t i = 0; i < len; i++) k += static_cast<char>(g() & 0xff);
             return k;
         }},
        {"over 128 bytes", [](std::mt19937 &g) { return std::string(140, 'p') + randomKey(g, "xyz", 20); }},
        {"deep chains of key nodes", [](std::mt19937 &g) {
             std::string k(g() % 70, 'a');
             // The empty check must come first, as the modulo by k.size() would otherwise divide
             // by zero.
             if (!k.empty() && g() % 4 == 0) k[g() % k.size()] = 'b';
             return k;
         }},
    };
    return sets;
}

// Where each seek operator must land, per the ordered reference.
Ref::const_iterator refSeek(const Ref &ref, const std::string &op, const std::string &k) {
    // std::string compares bytes as unsigned, so "\x80" sorts after "\x7f"; the tree is held to
    // this same order.
    if (op == "^") return ref.begin();
    // std::prev on the end of an empty map is undefined, hence the check.
    if (op == "$") return ref.empty() ? ref.end() : std::prev(ref.end());
    if (op == "=") return ref.find(k);
    if (op == ">=") return ref.lower_bound(k);
    if (op == ">") return ref.upper_bound(k);
    // lower_bound is the first key not below k, upper_bound the first above it; the key before
    // either is the answer. With keys a and c and k = c, "<" steps back from c to a, while "<="
    // steps back from the end to c.
    auto it = op == "<" ? ref.lower_bound(k) : ref.upper_bound(k);
    return it == ref.begin() ? ref.end() : std::prev(it);
}

// The first raxNext or raxPrev after a seek yields the sought element itself, so the walk compares
// before advancing expect. Up to four steps are checked, or fewer if an end is reached.
void checkSeekAndWalk(rax *r, const Ref &ref, const std::string &op, const std::string &k, bool forward) {
    SCOPED_TRACE("seek " + op + " key of " + std::to_string(k.size()) + " bytes, " +
                 (forward ? "forward" : "backward"));
    raxIterator it;
    raxStart(&it, r);
    ASSERT_EQ(raxSeek(&it, op.c_str(), U(k), k.size()), 1);
    auto expect = refSeek(ref, op, k);
    for (int step = 0; step < 4; step++) {
        int got = forward ? raxNext(&it) : raxPrev(&it);
        // Covers a seek that found nothing as well as a walk that ran off either end.
        if (expect == ref.end()) {
            EXPECT_EQ(got, 0);
            EXPECT_TRUE(raxEOF(&it));
            break;
        }
        ASSERT_EQ(got, 1);
        EXPECT_EQ(itKey(it), expect->first);
        EXPECT_EQ(it.data, expect->second);
        if (forward) {
            ++expect;
        } else {
            // A map has no position before begin(), so end() also stands for running off the
            // front.
            expect = expect == ref.begin() ? ref.end() : std::prev(expect);
        }
    }
    raxStop(&it);
}

void checkFullIteration(rax *r, const Ref &ref) {
    raxIterator it;
    raxStart(&it, r);
    raxSeek(&it, "^", nullptr, 0);
    auto e = ref.begin();
    while (raxNext(&it)) {
        // Stops before dereferencing e if the tree yields more keys than the map.
        ASSERT_NE(e, ref.end());
        ASSERT_EQ(itKey(it), e->first);
        ASSERT_EQ(it.data, e->second);
        ++e;
    }
    // The loop must have ended by running out of keys, which raxNext reports with errno 0.
    EXPECT_EQ(errno, 0);
    // Catches keys that the tree skipped at the end.
    EXPECT_EQ(e, ref.end());

    raxSeek(&it, "$", nullptr, 0);
    auto b = ref.rbegin();
    while (raxPrev(&it)) {
        ASSERT_NE(b, ref.rend());
        ASSERT_EQ(itKey(it), b->first);
        ++b;
    }
    EXPECT_EQ(b, ref.rend());
    raxStop(&it);
}

TEST(RaxReference, RandomOpsMatchOrderedMap) {
    for (const KeySet &set : keySets()) {
        SCOPED_TRACE(set.name);
        std::mt19937 rng(12345);
        Tree t;
        Ref ref;
        for (int op = 0; op < 3000; op++) {
            std::string k = set.gen(rng);
            // About one value in eight is null. The + 1 keeps the others from being null by
            // chance.
            void *v = (rng() % 8 == 0) ? nullptr : V(rng() % 100000 + 1);
            // Two draws in four insert, one tries to insert and one removes, so the tree grows
            // while removals keep hitting it.
            switch (rng() % 4) {
                case 0:
                case 1: {
                    bool existed = ref.count(k);
                    void *old = V(0xdead);
                    ASSERT_EQ(raxInsert(t.r, U(k), k.size(), v, &old), existed ? 0 : 1);
                    if (existed) {
                        // Must run before the map entry is overwritten below.
                        EXPECT_EQ(old, ref[k]);
                    }
                    ref[k] = v;
                    break;
                }
                case 2: {
                    auto it = ref.find(k);
                    ASSERT_EQ(raxTryInsert(t.r, U(k), k.size(), v, nullptr), it == ref.end() ? 1 : 0);
                    if (it == ref.end()) ref[k] = v;
                    break;
                }
                default: {
                    auto it = ref.find(k);
                    void *old = nullptr;
                    ASSERT_EQ(raxRemove(t.r, U(k), k.size(), &old), it == ref.end() ? 0 : 1);
                    if (it != ref.end()) {
                        // The comparison comes before the erase, which invalidates the iterator.
                        EXPECT_EQ(old, it->second);
                        ref.erase(it);
                    }
                }
            }
            void *found = raxFind(t.r, U(k), k.size());
            auto it = ref.find(k);
            ASSERT_EQ(found, it == ref.end() ? raxNotFound : it->second);
            ASSERT_EQ(raxSize(t.r), ref.size());
            // Walks the whole tree, so it runs only on every 500th operation and once more after
            // the loop.
            if (op % 500 == 0) checkTree(t.r);
        }
        checkTree(t.r);
        for (const auto &[k, v] : ref) ASSERT_EQ(t.find(k), v);
        checkFullIteration(t.r, ref);

        // Empty the tree in random order: every node but the root must go.
        std::vector<std::string> keys;
        // The keys are copied out because a map cannot be shuffled.
        for (const auto &kv : ref) keys.push_back(kv.first);
        std::shuffle(keys.begin(), keys.end(), rng);
        for (size_t i = 0; i < keys.size(); i++) {
            ASSERT_EQ(t.remove(keys[i]), 1);
            if (i % 97 == 0) checkTree(t.r);
        }
        // Only the root is left, and it is counted.
        EXPECT_EQ(t.r->numnodes, 1u);
        EXPECT_EQ(shape(t.r->head), "[]");
    }
}

TEST(RaxReference, SeekOperatorsAndStepsMatchOrderedMap) {
    const char *ops[] = {"^", "$", "=", ">", ">=", "<", "<="};
    for (const KeySet &set : keySets()) {
        SCOPED_TRACE(set.name);
        std::mt19937 rng(777);
        Tree t;
        Ref ref;
        for (int i = 0; i < 400; i++) {
            std::string k = set.gen(rng);
            // A repeated key overwrites its value on both sides, so the last one wins in the tree
            // and in the map.
            ref[k] = V(i + 1);
            t.insert(k, V(i + 1));
        }
        // Removals leave cut, emptied and re-joined nodes for the seeks to cross.
        for (int i = 0; i < 150; i++) {
            std::string k = set.gen(rng);
            // erase returns the number of entries removed, 0 or 1 for a map, which is just what
            // remove returns.
            ASSERT_EQ(t.remove(k), static_cast<int>(ref.erase(k)));
        }
        for (int i = 0; i < 300; i++) {
            // Half the seek points are stored keys, half arbitrary.
            std::string k = set.gen(rng);
            if (i % 2) {
                auto it = ref.begin();
                // Needs at least one key left after the removals, for the modulo and for the
                // dereference below.
                std::advance(it, rng() % ref.size());
                k = it->first;
            }
            const std::string op = ops[rng() % std::size(ops)];
            // Each direction gets its own iterator and seek, so neither walk affects the other.
            checkSeekAndWalk(t.r, ref, op, k, true);
            checkSeekAndWalk(t.r, ref, op, k, false);
        }
    }
}

TEST(RaxIterator, SeekOnEmptyTreeIsAtEnd) {
    Tree t;
    raxIterator it;
    raxStart(&it, t.r);
    for (const char *op : {"^", "$", ">=", "<", "="}) {
        // The seek itself succeeds with 1; that nothing was found shows only in raxEOF.
        EXPECT_EQ(raxSeek(&it, op, U("a"), 1), 1);
        EXPECT_TRUE(raxEOF(&it));
        EXPECT_EQ(raxNext(&it), 0);
        EXPECT_EQ(raxPrev(&it), 0);
    }
    raxStop(&it);
}

TEST(RaxIterator, DocumentedSeekCases) {
    Tree t;
    t.insert("f", V(1));
    t.insert("foobar", V(2));
    raxIterator it;
    raxStart(&it, t.r);

    // "foo" is not stored and ends in the middle of the chain leading to "foobar", so the seek has
    // to go back up to "f".
    ASSERT_EQ(raxSeek(&it, "<", U("foo"), 3), 1);
    ASSERT_EQ(raxNext(&it), 1);
    EXPECT_EQ(itKey(it), "f");

    // Nothing is greater than the last key, so the iterator is at its end before any step.
    ASSERT_EQ(raxSeek(&it, ">", U("foobar"), 6), 1);
    EXPECT_TRUE(raxEOF(&it));
    errno = EINVAL;
    EXPECT_EQ(raxNext(&it), 0);
    EXPECT_EQ(errno, 0);

    errno = EINVAL;
    // An unknown operator gives 0, unlike a valid seek without a match, which gives 1 and sets the
    // end state.
    EXPECT_EQ(raxSeek(&it, "!", U("f"), 1), 0);
    EXPECT_EQ(errno, 0);

    ASSERT_EQ(raxSeek(&it, "=", U("foo"), 3), 1);
    EXPECT_TRUE(raxEOF(&it));
    raxStop(&it);
}

TEST(RaxIterator, CompareOperators) {
    Tree t;
    t.insert("abc", V(1));
    raxIterator it;
    raxStart(&it, t.r);
    raxSeek(&it, "^", nullptr, 0);
    raxNext(&it);
    // The iterator's key "abc" is the left operand. A proper prefix is smaller, so "abc" > "ab"
    // holds and "abc" > "abcd" does not. Equality needs "=="; a lone "=" and an unknown operator
    // both give 0. The "\xff" row requires bytes to compare as unsigned.
    struct {
        const char *op;
        const char *key;
        int expected;
    } cases[] = {
        {"==", "abc", 1}, {"==", "abd", 0}, {"==", "ab", 0},  {">", "abb", 1}, {">", "ab", 1},
        {">", "abc", 0},  {">", "abcd", 0}, {">=", "abc", 1}, {"<", "abd", 1}, {"<", "abcd", 1},
        {"<", "abc", 0},  {"<", "ab", 0},   {"<=", "abc", 1}, {"<=", "b", 1},  {"=", "abc", 0},
        {"!", "abc", 0},  {">", "\xff", 0}, {"<", "", 0},     {">", "", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(raxCompare(&it, c.op, U(c.key), strlen(c.key)), c.expected) << c.op << " " << c.key;
    }
    raxStop(&it);
}

TEST(RaxIterator, NodeCallbackMayMoveEveryNode) {
    Tree t;
    std::mt19937 rng(5);
    Ref ref;
    for (int i = 0; i < 300; i++) {
        std::string k = randomKey(rng, "abcd", 10);
        ref[k] = V(i + 1);
        t.insert(k, V(i + 1));
    }
    // Static for the same reason as in the callback test above, and reset for repeated runs.
    static int moved;
    moved = 0;
    raxIterator it;
    raxStart(&it, t.r);
    // Gets the address of the link to a node, so writing through it redirects the link. It is
    // installed after raxStart and before the seek, so that nodes passed on the way to the first
    // key are counted too. The 1 it returns reports that the link was changed.
    it.node_cb = [](raxNode **noderef) {
        size_t size = zmalloc_size(*noderef);
        void *copy = zmalloc(size);
        memcpy(copy, *noderef, size);
        // The old node may be freed only after its bytes have been copied.
        zfree(*noderef);
        *noderef = static_cast<raxNode *>(copy);
        moved++;
        return 1;
    };
    raxSeek(&it, "^", nullptr, 0);
    size_t n = 0;
    while (raxNext(&it)) n++;
    raxStop(&it);
    EXPECT_EQ(n, ref.size());
    EXPECT_EQ(static_cast<uint64_t>(moved), t.r->numnodes - 1) << "every link but the root's is offered once";
    // Shows that the relocated nodes are still linked correctly, including their values.
    checkTree(t.r);
    for (const auto &[k, v] : ref) ASSERT_EQ(t.find(k), v);
    checkFullIteration(t.r, ref);
}

TEST(RaxRandomWalk, ReturnsStoredKeys) {
    Tree t;
    std::mt19937 rng(9);
    Ref ref;
    for (int i = 0; i < 200; i++) {
        std::string k = randomKey(rng, "abc", 7);
        ref[k] = V(i + 1);
        t.insert(k, V(i + 1));
    }
    raxIterator it;
    raxStart(&it, t.r);
    raxSeek(&it, "^", nullptr, 0);
    std::set<std::string> distinct;
    for (int i = 0; i < 2000; i++) {
        // Every third call passes 0 and the others 1 to 7: i = 4 passes 5 and i = 13 passes 7.
        ASSERT_EQ(raxRandomWalk(&it, i % 3 == 0 ? 0 : i % 7 + 1), 1);
        auto e = ref.find(itKey(it));
        ASSERT_NE(e, ref.end()) << itKey(it);
        ASSERT_EQ(it.data, e->second);
        distinct.insert(itKey(it));
    }
    // A loose bound, since the walk is random: it only rules out one that stays around a few keys.
    EXPECT_GT(distinct.size(), ref.size() / 4) << "the walk wanders across the tree";
    raxStop(&it);
}

TEST(RaxRandomWalk, EmptyTreeAndLoneEmptyKey) {
    Tree t;
    raxIterator it;
    raxStart(&it, t.r);
    raxSeek(&it, "^", nullptr, 0);
    // With no key to land on, the walk reports 0 and leaves the iterator at its end.
    EXPECT_EQ(raxRandomWalk(&it, 0), 0);
    EXPECT_TRUE(raxEOF(&it));

    // A root without children that holds the only key: no child to choose from.
    t.insert("", V(8));
    raxSeek(&it, "^", nullptr, 0);
    // Whatever the step count, the walk must end on the empty key, as there is no other.
    for (size_t steps : {0, 1, 5}) {
        ASSERT_EQ(raxRandomWalk(&it, steps), 1);
        EXPECT_EQ(it.key_len, 0u);
        EXPECT_EQ(it.data, V(8));
    }
    raxStop(&it);

    // Never sought: the walk starts from the root.
    t.insert("x", V(9));
    raxStart(&it, t.r);
    ASSERT_EQ(raxRandomWalk(&it, 3), 1);
    // Either stored key will do, as the choice is random.
    EXPECT_NE(t.find(itKey(it)), raxNotFound);
    raxStop(&it);
}

TEST(RaxMemory, FreeingReturnsEveryByte) {
    // Prepared before measuring: the test's own containers allocate through the same counter.
    std::mt19937 rng(3);
    std::vector<std::string> keys;
    // Every 50th key is over 300 bytes long, so the iteration below also has to handle long keys
    // and give back what it takes for them.
    for (int i = 0; i < 2000; i++) keys.push_back(i % 50 == 0 ? std::string(300, 'q') + std::to_string(i)
                                                               : randomKey(rng, "abcdef", 12));
    size_t before = zmalloc_used_memory();
    rax *r = raxNew();
    // Every fifth value is null, so nodes with and without a value slot are both accounted for.
    for (size_t i = 0; i < keys.size(); i++) raxInsert(r, U(keys[i]), keys[i].size(), V(i % 5 ? i + 1 : 0), nullptr);
    // Random keys may repeat, so some removals find nothing; the results are ignored on purpose.
    for (size_t i = 0; i < keys.size(); i += 3) raxRemove(r, U(keys[i]), keys[i].size(), nullptr);
    raxIterator it;
    raxStart(&it, r);
    raxSeek(&it, "$", nullptr, 0);
    while (raxPrev(&it)) {
    }
    // The iterator must release its own memory before the totals are compared.
    raxStop(&it);
    // Guards against a counter that never moves, which would make the equality below meaningless.
    EXPECT_GT(zmalloc_used_memory(), before);
    raxFree(r);
    EXPECT_EQ(zmalloc_used_memory(), before);

    // Removing everything leaves exactly the memory of an empty tree.
    before = zmalloc_used_memory();
    r = raxNew();
    // Taken after raxNew, so it includes the tree and its empty root.
    size_t empty = zmalloc_used_memory();
    for (size_t i = 0; i < keys.size(); i++) raxInsert(r, U(keys[i]), keys[i].size(), V(i + 1), nullptr);
    // For a repeated key the first removal takes it out and later ones do nothing, so the tree
    // still ends up empty.
    for (size_t i = 0; i < keys.size(); i++) raxRemove(r, U(keys[i]), keys[i].size(), nullptr);
    EXPECT_EQ(zmalloc_used_memory(), empty);
    raxFree(r);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

}  // namespace
