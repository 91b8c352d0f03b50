/*
 * Checks three memory-management pieces: a collector that delays destruction by epochs, a
 * copy-on-write pointer and a compact growable array. The collector tests open epochs, queue
 * objects that log an id from their destructor, close the epochs in a chosen order and read the
 * log to see when each object died. Several array tests store elements that own a heap block, so a
 * wrong move or copy shows up as wrong values or a bad free. Death tests match the text of the
 * failed assertion, which ties them to the exact expressions asserted in the implementation.
 */
#include "gc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compactvector.h"
#include "cowptr.h"
#include "zmalloc.h"

namespace {

using namespace std::chrono_literals;

// Makes the death-test child re-execute the binary instead of carrying on from a plain fork, which
// is more dependable when threads may exist. GoogleTest restores its flags after each test, so
// each death test has to call this itself.
void useThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// Records its id in a shared log when destroyed.
class tracked : public ICollectable {
public:
    tracked(std::vector<int> *plog, int id) : m_plog(plog), m_id(id) {}
    ~tracked() override { m_plog->push_back(m_id); }

private:
    std::vector<int> *m_plog;
    int m_id;
};

// The object keeps a raw pointer to the log. Tests declare the log after the collector, so the log
// is destroyed first: the collector must be drained before the test returns, or a late destructor
// would write to a dead vector.
std::unique_ptr<ICollectable> makeTracked(std::vector<int> &log, int id) {
    return std::make_unique<tracked>(&log, id);
}

// Stands in for the database snapshot class.
class fakeSnapshot {
public:
    explicit fakeSnapshot(bool fHasChild = false, std::vector<int> *plog = nullptr, int id = 0)
        : m_fHasChild(fHasChild), m_plog(plog), m_id(id) {}
    ~fakeSnapshot() {
        if (m_plog != nullptr) m_plog->push_back(m_id);
    }
    // The collector asserts that this is false for a snapshot it is given; the constructor flag
    // lets a test choose the answer.
    bool FWillFreeChildDebug() const { return m_fHasChild; }

private:
    bool m_fHasChild;
    std::vector<int> *m_plog;
    int m_id;
};

TEST(GarbageCollector, OnlyOpenEpochFreesAtItsEnd) {
    GarbageCollector<ICollectable> gc;
    std::vector<int> freed;
    const uint64_t e = gc.startEpoch();
    gc.enqueue(e, makeTracked(freed, 1));
    EXPECT_TRUE(freed.empty());
    EXPECT_FALSE(gc.empty());
    gc.endEpoch(e);
    EXPECT_EQ(freed, std::vector<int>{1});
    EXPECT_TRUE(gc.empty());
}

// An object is tagged with the number the next epoch will get, and it dies once no open epoch has
// a number up to that tag. Here epochs 1 and 2 are open, so the tag is 3; closing 1 leaves 2,
// which is below 3, and only closing 2 frees the object.
TEST(GarbageCollector, ObjectWaitsForEveryEpochStartedBeforeIt) {
    GarbageCollector<ICollectable> gc;
    std::vector<int> freed;
    const uint64_t e1 = gc.startEpoch();
    const uint64_t e2 = gc.startEpoch();
    gc.enqueue(e1, makeTracked(freed, 1));  // tagged 3
    gc.endEpoch(e1);
    EXPECT_TRUE(freed.empty()) << "epoch 2 is still open";
    gc.endEpoch(e2);
    EXPECT_EQ(freed, std::vector<int>{1});
}

// The tag equals the number of the epoch started next, so that epoch holds the object back too.
// With tag 2, open epoch 2 blocks the free, while epoch 3 is past the tag and does not.
TEST(GarbageCollector, ObjectAlsoWaitsForFirstEpochStartedAfterIt) {
    GarbageCollector<ICollectable> gc;
    std::vector<int> freed;
    const uint64_t e1 = gc.startEpoch();
    gc.enqueue(e1, makeTracked(freed, 1));  // tagged 2
    const uint64_t e2 = gc.startEpoch();
    gc.endEpoch(e1);
    EXPECT_TRUE(freed.empty()) << "epoch 2 started right after the enqueue and is open";
    const uint64_t e3 = gc.startEpoch();
    gc.endEpoch(e2);
    EXPECT_EQ(freed, std::vector<int>{1}) << "only epoch 3, started later, is open";
    gc.endEpoch(e3);
}

// After epochs 1 and 2 close, the lowest open epoch is 3: the two objects tagged 2 are due, the
// one tagged 4 is not. The log order also pins that objects sharing a tag die in the order they
// were queued.
TEST(GarbageCollector, FreesEligibleObjectsInEnqueueOrderAndKeepsLaterOnes) {
    GarbageCollector<ICollectable> gc;
    std::vector<int> freed;
    const uint64_t e1 = gc.startEpoch();
    gc.enqueue(e1, makeTracked(freed, 1));
    gc.enqueue(e1, makeTracked(freed, 2));  // same tag, same holder
    const uint64_t e2 = gc.startEpoch();
    const uint64_t e3 = gc.startEpoch();
    gc.enqueue(e3, makeTracked(freed, 3));  // tagged 4
    gc.endEpoch(e1);
    gc.endEpoch(e2);
    EXPECT_EQ(freed, (std::vector<int>{1, 2}));
    gc.endEpoch(e3);
    EXPECT_EQ(freed, (std::vector<int>{1, 2, 3}));
}

TEST(GarbageCollector, NoFreeEndDefersToNextOrdinaryEnd) {
    GarbageCollector<ICollectable> gc;
    std::vector<int> freed;
    const uint64_t e1 = gc.startEpoch();
    gc.enqueue(e1, makeTracked(freed, 1));
    // The second argument closes the epoch without freeing anything, even though no epoch is left
    // open. The object stays queued until an ordinary end looks at the queue again.
    gc.endEpoch(e1, true);
    EXPECT_TRUE(freed.empty());
    EXPECT_FALSE(gc.empty());
    const uint64_t e2 = gc.startEpoch();
    gc.endEpoch(e2);
    EXPECT_EQ(freed, std::vector<int>{1});
}

TEST(GarbageCollector, ShutdownFreesEverythingRegardlessOfEpochs) {
    GarbageCollector<ICollectable> gc;
    std::vector<int> freed;
    const uint64_t e1 = gc.startEpoch();
    gc.enqueue(e1, makeTracked(freed, 1));
    const uint64_t e2 = gc.startEpoch();
    gc.enqueue(e2, makeTracked(freed, 2));
    // Both epochs are still open here, so an ordinary end would have kept the second object;
    // shutdown ignores the tags.
    gc.shutdown();
    EXPECT_EQ(freed, (std::vector<int>{1, 2}));
    EXPECT_TRUE(gc.empty());
}

// Objects are destroyed outside the collector's lock, so a destructor may queue more work
// on the same collector under an epoch that is still open.
TEST(GarbageCollector, DestructorMayEnqueue) {
    struct requeuer : ICollectable {
        GarbageCollector<ICollectable> *pgc;
        uint64_t epoch;
        std::vector<int> *plog;
        ~requeuer() override { pgc->enqueue(epoch, makeTracked(*plog, 2)); }
    };
    GarbageCollector<ICollectable> gc;
    std::vector<int> freed;
    const uint64_t e1 = gc.startEpoch();
    auto sp = std::make_unique<requeuer>();
    sp->pgc = &gc;
    sp->plog = &freed;
    // The collector takes ownership on the next line, but the raw pointer stays valid until the
    // object is freed at the end of epoch 2. It is needed because the epoch to requeue under does
    // not exist yet.
    requeuer *preq = sp.get();
    gc.enqueue(e1, std::move(sp));  // tagged 2
    const uint64_t e2 = gc.startEpoch();
    const uint64_t e3 = gc.startEpoch();
    preq->epoch = e3;
    gc.endEpoch(e1);
    gc.endEpoch(e2);  // frees the requeuer, whose destructor enqueues under e3
    EXPECT_TRUE(freed.empty());
    // The object queued by the destructor was tagged 4, as epoch 3 was the newest, so it had to
    // wait for this end.
    gc.endEpoch(e3);
    EXPECT_EQ(freed, std::vector<int>{2});
}

TEST(GarbageCollectorDeathTest, EpochMustBeOutstanding) {
    useThreadsafeDeathTests();
    EXPECT_DEATH(
        {
            GarbageCollector<ICollectable> gc;
            std::vector<int> freed;
            const uint64_t e = gc.startEpoch();
            gc.endEpoch(e);
            gc.enqueue(e, makeTracked(freed, 1));
        },
        "m_setepochOutstanding.find\\(epoch\\) != m_setepochOutstanding.end\\(\\)");
    // Only one epoch was started, so the number after it was never handed out and cannot be
    // closed.
    EXPECT_DEATH(
        {
            GarbageCollector<ICollectable> gc;
            gc.endEpoch(gc.startEpoch() + 1);
        },
        "m_setepochOutstanding.find");
}

TEST(GarbageCollectorDeathTest, SnapshotMustNotFreeChildren) {
    useThreadsafeDeathTests();
    EXPECT_DEATH(
        {
            GarbageCollector<fakeSnapshot> gc;
            const uint64_t e = gc.startEpoch();
            gc.enqueue(e, std::make_unique<fakeSnapshot>(true));
        },
        "sp->FWillFreeChildDebug\\(\\) == false");
}

// The destructor overwrites the marker, so a reader still holding a destroyed object is likely to
// see a value other than kAlive. The marker is atomic so that reading it while it is overwritten
// is not itself a data race.
struct payload : ICollectable {
    static constexpr uint64_t kAlive = 0xA11FEA11FEull;
    std::atomic<uint64_t> magic{kAlive};
    ~payload() override { magic.store(0); }
};

// Readers follow a shared pointer inside epochs while a writer keeps replacing it and
// queueing the old object; a reader must never see a freed object.
TEST(GarbageCollectorStress, ReadersNeverSeeFreedObjects) {
    GarbageCollector<ICollectable> gc;
    std::atomic<payload *> pcurrent{new payload};
    std::atomic<bool> fStop{false};
    std::atomic<int> cbad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!fStop.load()) {
                // The epoch must be open before the pointer is loaded. In the other order the
                // writer could swap the object out and free it between the load and the start of
                // the epoch.
                const uint64_t e = gc.startEpoch();
                payload *p = pcurrent.load(std::memory_order_acquire);
                for (int i = 0; i < 16; ++i) {
                    if (p->magic.load(std::memory_order_relaxed) != payload::kAlive) cbad.fetch_add(1);
                }
                gc.endEpoch(e);
            }
        });
    }
    // The loop stops after 20000 swaps or one second, whichever comes first, to bound the test on
    // slow or sanitizer builds.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
        const uint64_t e = gc.startEpoch();
        // The object is unpublished before it is queued. If it were queued first, a reader in a
        // later epoch could still pick it up, and the collector would not wait for that reader.
        payload *pold = pcurrent.exchange(new payload, std::memory_order_acq_rel);
        gc.enqueue(e, std::unique_ptr<ICollectable>(pold));
        gc.endEpoch(e);
    }
    fStop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(cbad.load(), 0);
    gc.shutdown();
    // The last payload was never swapped out, so it was never queued and is deleted by hand, after
    // the readers have been joined.
    delete pcurrent.load();
}

TEST(GarbageCollectorCollection, PairRoutesObjectsToTheirCollector) {
    GarbageCollectorCollection<fakeSnapshot> gcs;
    std::vector<int> freed;
    auto epoch = gcs.startEpoch();
    EXPECT_FALSE(epoch.isReset());
    gcs.enqueue(epoch, std::make_unique<fakeSnapshot>(false, &freed, 1));
    gcs.enqueue(epoch, makeTracked(freed, 2));
    gcs.enqueueCPtr(epoch, zmalloc(64));
    // A null pointer is accepted, so callers need not check before queueing.
    gcs.enqueueCPtr(epoch, nullptr);
    EXPECT_FALSE(gcs.garbageCollectorSnapshot.empty());
    EXPECT_FALSE(gcs.garbageCollectorGeneric.empty());
    gcs.endEpoch(epoch);
    EXPECT_TRUE(epoch.isReset());
    // The snapshot is logged first, so closing the pair drains the snapshot collector before the
    // generic one.
    EXPECT_EQ(freed, (std::vector<int>{1, 2}));
    EXPECT_TRUE(gcs.empty());
}

TEST(GarbageCollectorCollectionDeathTest, OpeningSecondPairOverOpenOneAsserts) {
    useThreadsafeDeathTests();
    GarbageCollectorCollection<fakeSnapshot> gcs;
    GarbageCollectorCollection<fakeSnapshot>::Epoch record;
    record = gcs.startEpoch();
    // The assertion fires in the child process only, so in this process the record still holds the
    // first pair and can be closed below.
    EXPECT_DEATH(record = gcs.startEpoch(), "isReset\\(\\)");
    gcs.endEpoch(record);
    record = gcs.startEpoch();  // allowed again once closed
    gcs.endEpoch(record);
}

TEST(CowPtr, DetachCopiesOnlyWhenShared) {
    CowPtr<std::string> cp(std::make_shared<std::string>("value"));
    const std::string *pBefore = &*cp;
    cp.detach();
    EXPECT_EQ(&*cp, pBefore) << "sole owner keeps its object";

    CowPtr<std::string> other = cp;
    EXPECT_TRUE(other == cp);
    cp.detach();
    // Both strings still read "value" at this point, so the comparison is by object identity, not
    // by content.
    EXPECT_TRUE(other != cp);
    *cp = "changed";
    EXPECT_EQ(*other, "value");
    EXPECT_EQ(&*other, pBefore);
    EXPECT_EQ(*cp, "changed");
}

// Owns a heap block through a plain pointer: safe to move as raw bytes, and the sanitizer
// build catches a double free or a leak if the vector moves or copies it wrongly.
struct ownedInt {
    int *p;
    explicit ownedInt(int v) : p(static_cast<int *>(zmalloc(sizeof(int)))) { *p = v; }
    // Allocates a block of its own. Declaring this constructor also suppresses the implicit move
    // constructor, so temporaries passed to insert are copied, never robbed.
    ownedInt(const ownedInt &o) : ownedInt(*o.p) {}
    ownedInt &operator=(const ownedInt &) = delete;
    ~ownedInt() { zfree(p); }
};

template <typename V>
std::vector<int> valuesOf(const V &v) {
    std::vector<int> out;
    for (const auto &e : v) out.push_back(*e.p);
    return out;
}

// Derives the capacity from the heap bytes: 32 bytes beyond the object itself, with 8-byte
// elements, make a capacity of 4. An empty vector without storage gives 0, and sizeof does not
// evaluate its operand, so a null data() is harmless.
template <typename V>
size_t capacityOf(const V &v) {
    return (v.bytes_used() - sizeof(v)) / sizeof(*v.data());
}

// The allocator may give slack, so the exact sizes depend on it; the steps do not.
TEST(CompactVector, GrowsToTwoThenByFourOnlyWhenFull) {
    compactvector<ownedInt, true> v;
    v.insert(v.end(), ownedInt(0));
    const size_t capFirst = capacityOf(v);
    EXPECT_GE(capFirst, 2u);
    while (v.size() < capFirst) v.insert(v.end(), ownedInt(int(v.size())));
    EXPECT_EQ(capacityOf(v), capFirst);
    // The vector is exactly full here, so this insert is the first one that has to grow it.
    v.insert(v.end(), ownedInt(int(v.size())));
    EXPECT_GE(capacityOf(v), capFirst + 4);
    EXPECT_EQ(v.size(), capFirst + 1);
}

TEST(CompactVector, InsertAndEraseKeepOrder) {
    compactvector<ownedInt, true> v;
    for (int i = 0; i < 10; ++i) v.insert(v.end(), ownedInt(i * 10));
    v.insert(v.begin(), ownedInt(-1));
    v.insert(v.begin() + 5, ownedInt(35));
    EXPECT_EQ(valuesOf(v), (std::vector<int>{-1, 0, 10, 20, 30, 35, 40, 50, 60, 70, 80, 90}));
    // Index 5 holds the 35 inserted above; the returned iterator points to the element that moved
    // into its place.
    auto itr = v.erase(v.begin() + 5);
    EXPECT_EQ(*itr->p, 40);
    v.erase(v.begin());
    v.erase(v.end() - 1);
    EXPECT_EQ(valuesOf(v), (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80}));
    EXPECT_EQ(*v.back().p, 80);
    EXPECT_EQ(*v[3].p, 30);
}

TEST(CompactVector, EraseOfLastElementFreesStorage) {
    compactvector<ownedInt, true> v;
    v.insert(v.end(), ownedInt(1));
    v.insert(v.end(), ownedInt(2));
    v.erase(v.begin());
    EXPECT_NE(v.data(), nullptr);
    v.erase(v.begin());
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_EQ(v.bytes_used(), sizeof(v));
    v.insert(v.end(), ownedInt(3));  // usable again after being emptied
    EXPECT_EQ(valuesOf(v), std::vector<int>{3});
}

TEST(CompactVector, ShrinkToFitReleasesSlack) {
    compactvector<ownedInt, true> v;
    for (int i = 0; i < 20; ++i) v.insert(v.end(), ownedInt(i));
    for (int i = 0; i < 15; ++i) v.erase(v.begin());
    const size_t cbBefore = v.bytes_used();
    v.shrink_to_fit();
    // Fifteen erases left spare room behind; a strict decrease shows that shrink_to_fit gave it
    // back.
    EXPECT_LT(v.bytes_used(), cbBefore);
    EXPECT_EQ(valuesOf(v), (std::vector<int>{15, 16, 17, 18, 19}));
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.bytes_used(), sizeof(v));
}

TEST(CompactVector, CopyIsDeepAndKeepsCapacity) {
    compactvector<ownedInt, true> v;
    for (int i = 0; i < 3; ++i) v.insert(v.end(), ownedInt(i));
    compactvector<ownedInt, true> copy(v);
    EXPECT_EQ(copy.bytes_used(), v.bytes_used());
    *copy[0].p = 100;
    EXPECT_EQ(valuesOf(v), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(valuesOf(copy), (std::vector<int>{100, 1, 2}));
}

// Behind CowPtr, as the expiry index keeps it: a change after detach is private.
TEST(CompactVector, SharedBehindCowPtrUntilDetach) {
    CowPtr<compactvector<ownedInt, true>> cp(std::make_shared<compactvector<ownedInt, true>>());
    cp->insert(cp->end(), ownedInt(1));
    CowPtr<compactvector<ownedInt, true>> snapshot = cp;
    // Without the detach both pointers would share one vector, and the insert below would show up
    // in the snapshot.
    cp.detach();
    cp->insert(cp->end(), ownedInt(2));
    EXPECT_EQ(valuesOf(*snapshot), std::vector<int>{1});
    EXPECT_EQ(valuesOf(*cp), (std::vector<int>{1, 2}));
}

// Elements that must not be moved as raw bytes (a short std::string points into itself).
TEST(CompactVector, NonMemmoveSafeElementsMoveThroughConstructors) {
    compactvector<std::string, false> v;
    for (const char *s : {"b", "d", "e"}) v.insert(v.end(), std::string(s));
    v.insert(v.begin(), std::string("a"));
    // The vector holds a, b, d, e here, so index 2 puts c before d; the erase at index 3 then
    // removes d.
    v.insert(v.begin() + 2, std::string("c"));
    v.erase(v.begin() + 3);
    std::vector<std::string> out(v.begin(), v.end());
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c", "e"}));
    v.shrink_to_fit();
    EXPECT_EQ(v[3], "e");
}

// Each death statement runs in a child, so the vector here keeps its one element throughout. Index
// 1 is then the end: insert accepts it, while element access and erase do not, and insert fails
// only from index 2.
TEST(CompactVectorDeathTest, OutOfRangeAccessAsserts) {
    useThreadsafeDeathTests();
    compactvector<int, true> v;
    EXPECT_DEATH(v.back(), "m_celem > 0");
    v.insert(v.end(), 7);
    EXPECT_DEATH(v[1], "idx < m_celem");
    EXPECT_DEATH(v.erase(v.begin() + 1), "idx < m_celem");
    EXPECT_DEATH(v.erase(v.begin() - 1), "where >= m_data");
    EXPECT_DEATH(v.insert(v.begin() + 2, 8), "idx <= m_celem");
}

}  // namespace
