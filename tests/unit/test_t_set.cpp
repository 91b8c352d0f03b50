// The set type against a reference model, the reads that must not touch a table other
// threads may share, and what the set commands leave behind that a client cannot see: the
// commands SPOP sends on to replicas, and the member expiries of removed members.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db.h"
#include "dict.h"
#include "expire.h"
#include "intset.h"
#include "object.h"
#include "server.h"
#include "t_set.h"
#include "server_test_support.h"

namespace {

using Args = std::vector<std::string>;
using Members = std::set<std::string>;

// Checks the set type at two levels. The first fixture calls the setType functions directly and
// compares results, size, encoding and members with a std::set model or with fixed expectations,
// including what reads do to a table in the middle of a rehash. The second fixture inherits those
// helpers and sends real commands, then inspects the stored set, the member expiries and the
// propagated commands. Sets made by makeSet are owned by the fixture and released in teardown,
// where the intset limit, which tests change freely, is also restored.
class SetTypeTest : public KeyspaceTest {
protected:
    void SetUp() override {
        KeyspaceTest::SetUp();
        // Saved so that TearDown can restore the configured limit whatever a test sets.
        m_maxIntsetSaved = g_pserver->set_max_intset_entries;
    }
    void TearDown() override {
        for (qobj *o : m_sets) decrRefCount(o);
        g_pserver->set_max_intset_entries = m_maxIntsetSaved;
        KeyspaceTest::TearDown();
    }

    // A set owned by the test, built by setTypeCreate and setTypeAdd.
    qobj *makeSet(const std::vector<std::string> &members) {
        // The first member only picks the starting encoding; setTypeCreate does not store it, so
        // the loop below adds it along with the rest. The list must not be empty, because front()
        // is read unconditionally.
        sds first = sdsnew(members.front().c_str());
        qobj *set = setTypeCreate(first);
        sdsfree(first);
        for (const std::string &m : members) add(set, m);
        m_sets.push_back(set);
        return set;
    }
    // Returns 1 for a new member and 0 for one already present. The temporary string stays the
    // caller's and is freed here, whichever encoding the set has.
    static int add(qobj *set, const std::string &m) {
        sds s = sdsnewlen(m.data(), m.size());
        const int r = setTypeAdd(set, s);
        sdsfree(s);
        return r;
    }
    static int remove(qobj *set, const std::string &m) {
        sds s = sdsnewlen(m.data(), m.size());
        const int r = setTypeRemove(set, s);
        sdsfree(s);
        return r;
    }
    static int isMember(qobj *set, const std::string &m) {
        sds s = sdsnewlen(m.data(), m.size());
        const int r = setTypeIsMember(set, s);
        sdsfree(s);
        return r;
    }
    // Every member, through the iterator; a member seen twice fails the test.
    static Members members(qobj *set) {
        Members out;
        setTypeIterator *si = setTypeInitIterator(set);
        sds m;
        while ((m = setTypeNextObject(si)) != nullptr) {
            // The emplace fails on a repeat, so a member returned twice is reported instead of
            // vanishing into the std::set.
            EXPECT_TRUE(out.emplace(m, sdslen(m)).second) << "iterated twice: " << m;
            // The iterator hands out a fresh string for each member, and the caller has to free
            // it.
            sdsfree(m);
        }
        setTypeReleaseIterator(si);
        return out;
    }

    size_t m_maxIntsetSaved = 0;
    std::vector<qobj *> m_sets;
};

TEST_F(SetTypeTest, FollowsAReferenceModelAndConvertsOnlyOnceAndOneWay) {
    g_pserver->set_max_intset_entries = 8;
    // A fixed seed replays the same steps on each run, so a failure can be reproduced.
    std::mt19937 rng(17);
    // Integers of every intset width, a few non-integers, and texts that look like integers
    // but are not canonical (they must never land in an intset).
    const std::vector<std::string> pool = {"0", "1", "-1", "7", "300", "-40000", "70000", "2147483648",
                                           "-9223372036854775808", "9223372036854775807", "9", "10", "11",
                                           "12", "13", "14", "a", "b", "01", "+1", "-0", " 1", ""};
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        qobj *set = makeSet({"5"});
        Members model = {"5"};
        // Goes from false to true at most once per round. Removals do not reset it, which is how
        // the model expresses that conversion is one way.
        bool fConverted = false;
        for (int step = 0; step < 200; step++) {
            // The first 16 pool entries are all canonical integers, so rounds 0 to 19 can convert
            // only by passing the size limit. Later rounds draw from all 23 and can also convert
            // on a non-integer text.
            const std::string &m = pool[rng() % (round < 20 ? 16 : pool.size())];
            long long ll;
            sds probe = sdsnewlen(m.data(), m.size());
            const bool fInteger = isSdsRepresentableAsLongLong(probe, &ll) == C_OK;
            sdsfree(probe);
            switch (rng() % 3) {
            case 0: {
                const bool fNew = model.insert(m).second;
                ASSERT_EQ(add(set, m), fNew ? 1 : 0) << "add " << m;
                // The model already holds the new member here, so with a limit of 8 the ninth
                // distinct integer is the one that converts. A repeated member changes nothing,
                // even when the set is full.
                if (fNew && (!fInteger || model.size() > 8)) fConverted = true;
                break;
            }
            case 1:
                if (model.size() == 1) break;  // a stored set is never empty
                ASSERT_EQ(remove(set, m), model.erase(m) ? 1 : 0) << "remove " << m;
                break;
            default: ASSERT_EQ(isMember(set, m), model.count(m) ? 1 : 0) << "member " << m; break;
            }
            ASSERT_EQ(setTypeSize(set), model.size());
            // Checked after each step, so a conversion that comes one step early or late fails at
            // that step.
            ASSERT_EQ(set->encoding, fConverted ? OBJ_ENCODING_HT : OBJ_ENCODING_INTSET);
        }
        EXPECT_EQ(members(set), model);
    }
}

TEST_F(SetTypeTest, TheIntsetLimitConvertsOnTheMemberThatPassesIt) {
    struct Case {
        size_t limit;
        std::vector<std::string> members;
        int encoding;
    };
    // With a limit of 0 even a single integer ends up in a hash table. The text 01 does too,
    // whatever the limit, because an intset would give it back as 1.
    const Case cases[] = {
        {2, {"1", "2"}, OBJ_ENCODING_INTSET},
        {2, {"1", "2", "3"}, OBJ_ENCODING_HT},
        {2, {"1", "1", "2", "2"}, OBJ_ENCODING_INTSET},  // repeats do not count
        {0, {"1"}, OBJ_ENCODING_HT},
        {512, {"1", "x"}, OBJ_ENCODING_HT},
        {512, {"01"}, OBJ_ENCODING_HT},
    };
    for (const Case &tc : cases) {
        g_pserver->set_max_intset_entries = tc.limit;
        qobj *set = makeSet(tc.members);
        EXPECT_EQ(set->encoding, tc.encoding) << tc.limit << " " << tc.members.size();
    }
}

TEST_F(SetTypeTest, AHashTableStaysOneWhenItShrinksToIntegers) {
    g_pserver->set_max_intset_entries = 2;
    qobj *set = makeSet({"1", "2", "3"});
    ASSERT_EQ(set->encoding, OBJ_ENCODING_HT);
    // Two removals bring the set down to one integer, well within the limit of 2, yet the encoding
    // must not go back.
    remove(set, "3");
    remove(set, "2");
    EXPECT_EQ(set->encoding, OBJ_ENCODING_HT);
    EXPECT_EQ(members(set), Members({"1"}));
}

// A value found by a read lookup may be the one a snapshot shares with threads reading it
// without the lock: reading it must not move its table's rehash on.
TEST_F(SetTypeTest, ReadsOfARehashingTableLeaveItAsItWas) {
    qobj *set = makeSet({"m0"});
    // Stays valid while members are added, since the dict grows in place.
    dict *d = static_cast<dict *>(ptrFromObj(set));
    // Adds members until growth starts an incremental rehash, then stops at once, because further
    // adds would move the rehash on and might finish it. The bound of 1000 only keeps the loop
    // finite.
    for (int i = 1; i < 1000 && !dictIsRehashing(d); i++) add(set, "m" + std::to_string(i));
    ASSERT_TRUE(dictIsRehashing(d));
    // The next bucket to be moved. A single rehash step changes it, so comparing it afterwards
    // reveals a read that did rehash work.
    const long rehashidx = d->rehashidx;

    EXPECT_TRUE(isMember(set, "m0"));
    EXPECT_FALSE(isMember(set, "absent"));
    sds sdsele;
    int64_t llele;
    // Repeated because the draw is random and may take a different path through the two tables
    // each time.
    for (int i = 0; i < 20; i++) setTypeRandomElement(set, &sdsele, &llele);
    EXPECT_EQ(members(set).size(), setTypeSize(set));
    qobj *copy = setTypeDup(set);
    decrRefCount(copy);

    EXPECT_EQ(d->rehashidx, rehashidx);
    // A read may pause rehashing while it walks the table, but has to release the pause. A count
    // left above zero would stop later writes from moving the rehash on.
    EXPECT_EQ(d->pauserehash.load(), 0);
    // A change does move it on.
    add(set, "another");
    EXPECT_NE(d->rehashidx, rehashidx);
}

TEST_F(SetTypeTest, DupIsADeepCopyInTheSameEncoding) {
    // The first input stays an intset and the second becomes a hash table, so both copy paths are
    // exercised.
    const std::vector<std::vector<std::string>> inputs = {{"1", "-70000", "3"}, {"a", "b", "1"}};
    for (const auto &input : inputs) {
        qobj *set = makeSet(input);
        qobj *copy = setTypeDup(set);
        EXPECT_EQ(copy->encoding, set->encoding);
        // The caller holds the only reference, and the decrRefCount below therefore frees the
        // copy.
        EXPECT_EQ(copy->getrefcount(), 1u);
        EXPECT_EQ(members(copy), members(set));
        // One add and one removal on the copy; storage shared with the source would show up in the
        // source's members.
        add(copy, "99");
        remove(copy, input[0]);
        EXPECT_EQ(members(set), Members(input.begin(), input.end()));
        decrRefCount(copy);
    }
}

// ---- Commands ----

// The bulk strings of a reply: one bulk, or an array or set of them.
std::vector<std::string> bulks(const std::string &reply) {
    std::vector<std::string> out;
    size_t pos = 0;
    // Skips the header line of an array or set. A single bulk has none, and an empty array leaves
    // nothing for the loop, so the result is empty.
    if (reply[0] == '*' || reply[0] == '~') pos = reply.find("\r\n") + 2;
    while (pos < reply.size()) {
        EXPECT_EQ(reply[pos], '$') << reply;
        const size_t eol = reply.find("\r\n", pos);
        const size_t len = std::stoul(reply.substr(pos + 1, eol - pos - 1));
        out.push_back(reply.substr(eol + 2, len));
        // Moves past the line end, the payload and its trailing line end. For a reply of $2, m0
        // the first line end is at 2, so the next position is 2 + 2 + 2 + 2 = 8. Using the length
        // rather than searching for a line end allows any bytes in a member.
        pos = eol + 2 + len + 2;
    }
    return out;
}

class SetCommandsTest : public SetTypeTest {
protected:
    void SetUp() override {
        SetTypeTest::SetUp();
        m_c = fake();
    }
    std::string cmd(const Args &args) { return run(m_c, args); }
    void fill(const std::string &key, const std::vector<std::string> &members) {
        Args args = {"sadd", key};
        args.insert(args.end(), members.begin(), members.end());
        cmd(args);
    }
    Members membersOf(const std::string &key) {
        qobj *set = lookupKeyRead(db, str(key));
        // A key removed along with its last member reads as an empty set, so callers need no
        // separate case for it.
        return set != nullptr ? members(set) : Members();
    }
    // The members of key that have a member expiry.
    Members expiringMembers(const std::string &key) {
        Members out;
        // The lock is held across both the lookup and the walk, because the entry belongs to the
        // shared expiry data.
        std::lock_guard<fastlock> lock(g_expireLock);
        expireEntry *e = getExpire(db, str(key));
        if (e == nullptr) return out;
        for (auto it = e->begin(); it != e->end(); ++it) {
            // An entry without a subkey is not tied to a member, so an expiry on the whole key
            // does not count here.
            if (it.subkey() != nullptr && sdslen(it.subkey()) > 0) out.insert(it.subkey());
        }
        return out;
    }

    client *m_c = nullptr;
};

// With the prefix m and n = 3 this gives m0, m1, m2. With an empty prefix it gives 0, 1, 2, which
// is how the callers get an intset.
std::vector<std::string> numbered(const char *prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
    return out;
}

// Replicas cannot draw the same random members: SPOP must reach them as the removals it made.
TEST_F(SetCommandsTest, SpopTravelsAsTheRemovalsItMade) {
    struct Case {
        const char *name;
        int size;
        const char *count;  // null: no count
        bool fWholeSet;     // travels as DEL
    };
    // The sizes and counts cover a plain pop, a small draw, a draw that leaves one of ten, and a
    // count that reaches or exceeds the size. Popping the last member without a count still
    // travels as SREM, not as DEL.
    const Case cases[] = {
        {"one", 5, nullptr, false},
        {"last one", 1, nullptr, false},
        {"few drawn", 10, "2", false},
        {"most drawn, rest rebuilt", 10, "9", false},
        {"all", 3, "3", true},
        {"more than all", 3, "10", true},
    };
    for (const char *prefix : {"", "m"}) {  // intset, then hash table
        for (const Case &tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + (*prefix ? " (hash table)" : " (intset)"));
            const std::vector<std::string> all = numbered(prefix, tc.size);
            fill("k", all);
            cmd({"pexpire", "k", "100000000"});
            const long long expireBefore = getExpireTime(db, str("k"));
            // Starts after the fill and the expiry, so only what SPOP sends on is recorded.
            PropagationRecorder recorder;
            Args spop = {"spop", "k"};
            if (tc.count != nullptr) spop.push_back(tc.count);
            const std::vector<std::string> popped = bulks(cmd(spop));
            Members rest = membersOf("k");

            Members poppedSet(popped.begin(), popped.end());
            EXPECT_EQ(poppedSet.size(), popped.size()) << "a member popped twice";
            Members union_ = rest;
            union_.insert(poppedSet.begin(), poppedSet.end());
            // Together with the size check below, this shows that popped and remaining members
            // split the original set: none is lost, invented, or both returned and kept.
            EXPECT_EQ(union_, Members(all.begin(), all.end()));
            EXPECT_EQ(popped.size() + rest.size(), all.size());

            std::vector<Args> expected;
            if (tc.fWholeSet) {
                expected.push_back({"DEL", "k"});
            } else {
                // One SREM per member, in the order of the reply. The draw is random, so the
                // expectation is built from what was actually popped.
                for (const std::string &m : popped) expected.push_back({"SREM", "k", m});
            }
            EXPECT_EQ(recorder.ops(), expected);
            if (!rest.empty()) {
                // Matters most when the rest is rebuilt, since a new set object stored under the
                // key must not cost it its expiry.
                EXPECT_EQ(getExpireTime(db, str("k")), expireBefore) << "the key keeps its expiry";
            } else {
                EXPECT_EQ(lookupKeyRead(db, str("k")), nullptr);
            }
            // Survivors and their expiry would otherwise carry over into the next case, which
            // fills the same key.
            cmd({"del", "k"});
        }
    }
}

// A removed member's expiry goes with it, so a member added back later does not vanish at
// the old time.
TEST_F(SetCommandsTest, RemovedMembersLoseTheirMemberExpiry) {
    // Members are written as a0 and a1 and rewritten for each prefix below, so one table serves
    // both encodings.
    const std::vector<Args> commands = {
        {"srem", "k", "a0", "a1"},
        {"smove", "k", "other", "a0"},
        {"spop", "k"},
        {"spop", "k", "1"},  // drawn one by one
        {"spop", "k", "9"},  // the rest rebuilt
    };
    for (const char *prefix : {"a", ""}) {  // hash table, then intset
        // Taken by value because the arguments are changed in place, while the table is used again
        // for the second prefix.
        for (Args command : commands) {
            for (std::string &a : command) {
                // Only two-character arguments starting with a are members here. With the empty
                // prefix a0 becomes 0; command names, keys and counts stay as they are.
                if (a[0] == 'a' && a.size() == 2) a = prefix + a.substr(1);
            }
            SCOPED_TRACE(command[0] + " " + command.back() + (*prefix ? "" : " (intset)"));
            const std::vector<std::string> all = numbered(prefix, 10);
            fill("k", all);
            for (const std::string &m : all) cmd({"expiremember", "k", m, "100000"});
            // Confirms that all ten members start with an expiry; without that, the comparison
            // after the removal could pass without proving anything.
            ASSERT_EQ(expiringMembers("k"), Members(all.begin(), all.end()));

            cmd(command);
            const Members rest = membersOf("k");
            ASSERT_LT(rest.size(), all.size());
            // The remaining members are read from the key because SPOP picks at random. The
            // equality works both ways: removed members lose their expiry and kept ones retain
            // theirs, also after a rebuild.
            EXPECT_EQ(expiringMembers("k"), rest);
            // SMOVE must not carry the expiry over to the destination set.
            EXPECT_TRUE(expiringMembers("other").empty());

            // Added back, a member starts without an expiry.
            for (const std::string &m : all) cmd({"sadd", "k", m});
            // SADD was sent for all ten members, so this also shows that adding a member that is
            // already present leaves its expiry in place.
            EXPECT_EQ(expiringMembers("k"), rest);
            // SMOVE fills the second key, so both have to go before the next command runs.
            cmd({"del", "k", "other"});
        }
    }
}

TEST_F(SetCommandsTest, CopyUpOfASetLeavesTheSnapshotAlone) {
    // One intset and one hash table, since each encoding is copied in its own way when a write
    // meets a snapshot.
    fill("ints", {"1", "2"});
    fill("strs", {"a", "b"});
    const quarvDbPersistentDataSnapshot *s = db->createSnapshot(getMvccTstamp(), false);
    ASSERT_NE(s, nullptr);
    cmd({"sadd", "ints", "3"});
    cmd({"srem", "strs", "a"});
    cmd({"sadd", "strs", "c"});
    for (const auto &[key, frozen, live] :
         {std::tuple<const char *, Members, Members>{"ints", {"1", "2"}, {"1", "2", "3"}},
          std::tuple<const char *, Members, Members>{"strs", {"a", "b"}, {"b", "c"}}}) {
        sds k = sdsnew(key);
        // Read while the snapshot is still open; the set belongs to it and is not released here.
        EXPECT_EQ(members(static_cast<qobj *>(s->find_cached_threadsafe(k).val())), frozen) << key;
        sdsfree(k);
        EXPECT_EQ(membersOf(key), live) << key;
    }
    db->endSnapshot(s);
    // Ending the snapshot must keep the live version: a stays removed and c stays added.
    EXPECT_EQ(membersOf("strs"), Members({"b", "c"}));
}

}  // namespace
