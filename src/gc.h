#pragma once
// Epoch garbage collection: deferred deletion of objects that threads outside the global
// lock may still be reading. A reader brackets its work with startEpoch and endEpoch; the
// owner of a structure hands what it drops to enqueue, and the object is deleted only once
// every epoch that was started before the enqueue, and the first one started after it, have
// ended (at once when no epoch is open at all).
//
// Thread safety: any thread may start, end and enqueue. All collector state is guarded by
// the collector's own fastlock. Objects are destroyed after that lock is released, so a
// destructor may enqueue or take other locks.
//
// Invariants: holders in m_listepochs are in creation order and their tags never decrease
// (a tag is m_epochNext + 1 at the time of the enqueue and m_epochNext only grows); every
// epoch passed to enqueue or endEpoch is outstanding.

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "corehooks.h"
#include "fastlock.h"
#include "zmalloc.h"

// Base of everything the generic collector can own.
class ICollectable {
public:
    virtual ~ICollectable() {}
    // Debugging query: whether destroying this object would also free a child object.
    virtual bool FWillFreeChildDebug() { return false; }
};

// Defers the zfree of a plain allocation, such as a replaced hash-table bucket array.
class CPtrCollectable : public ICollectable {
public:
    explicit CPtrCollectable(void *pv) : m_pv(pv) {}
    CPtrCollectable(const CPtrCollectable &) = delete;
    CPtrCollectable &operator=(const CPtrCollectable &) = delete;
    ~CPtrCollectable() override {
        if (m_pv != nullptr) zfree(m_pv);
    }

private:
    void *const m_pv;
};

// T is ICollectable (or a class derived from it), or a snapshot class that provides
// FWillFreeChildDebug(); snapshots must reach the collector without children they would
// free, which enqueue asserts.
template <typename T>
class GarbageCollector {
    struct EpochHolder {
        uint64_t tstamp;
        std::unique_ptr<std::vector<std::unique_ptr<T>>> m_spvecObjs;
    };

public:
    GarbageCollector() { fastlock_init(&m_lock, "Garbage Collector"); }
    GarbageCollector(const GarbageCollector &) = delete;
    GarbageCollector &operator=(const GarbageCollector &) = delete;

    uint64_t startEpoch() {
        std::unique_lock<fastlock> lock(m_lock);
        ++m_epochNext;
        m_setepochOutstanding.insert(m_epochNext);
        return m_epochNext;
    }

    // With fNoFree nothing is freed now; what became eligible waits for a later endEpoch.
    void endEpoch(uint64_t epoch, bool fNoFree = false) {
        std::list<EpochHolder> listFree;
        {
            std::unique_lock<fastlock> lock(m_lock);
            serverAssert(m_setepochOutstanding.find(epoch) != m_setepochOutstanding.end());
            m_setepochOutstanding.erase(epoch);
            if (fNoFree) return;
            if (m_setepochOutstanding.empty()) {
                listFree.splice(listFree.end(), m_listepochs);
            } else {
                // An object tagged t may be seen by epochs numbered below t only. Tags never
                // decrease along the list, so what is free is a prefix: the walk stops at the
                // first holder still visible, and a long-lived epoch with a long list behind
                // it costs nothing per call.
                const uint64_t oldest =
                    *std::min_element(m_setepochOutstanding.begin(), m_setepochOutstanding.end());
                auto itrEnd = m_listepochs.begin();
                while (itrEnd != m_listepochs.end() && itrEnd->tstamp < oldest) ++itrEnd;
                listFree.splice(listFree.end(), m_listepochs, m_listepochs.begin(), itrEnd);
            }
        }
        destroyInOrder(listFree);
    }

    // Takes ownership. Requires: `epoch` is outstanding (the caller is inside it).
    void enqueue(uint64_t epoch, std::unique_ptr<T> &&sp) {
        std::unique_lock<fastlock> lock(m_lock);
        serverAssert(m_setepochOutstanding.find(epoch) != m_setepochOutstanding.end());
        if constexpr (!std::is_base_of_v<ICollectable, T>) serverAssert(sp->FWillFreeChildDebug() == false);
        // The first epoch started after this call; tags only grow, so a holder with this
        // tag, if any, is the last one.
        const uint64_t tstamp = m_epochNext + 1;
        if (m_listepochs.empty() || m_listepochs.back().tstamp != tstamp) {
            m_listepochs.push_back(EpochHolder{tstamp, std::make_unique<std::vector<std::unique_ptr<T>>>()});
        }
        m_listepochs.back().m_spvecObjs->push_back(std::move(sp));
    }

    // Frees everything queued regardless of epochs. Called when the process ends.
    void shutdown() {
        std::list<EpochHolder> listFree;
        {
            std::unique_lock<fastlock> lock(m_lock);
            listFree.splice(listFree.end(), m_listepochs);
            m_setepochOutstanding.clear();
        }
        destroyInOrder(listFree);
    }

    bool empty() const {
        std::unique_lock<fastlock> lock(m_lock);
        return m_listepochs.empty();
    }

private:
    static void destroyInOrder(std::list<EpochHolder> &listFree) {
        for (EpochHolder &holder : listFree) {
            for (std::unique_ptr<T> &sp : *holder.m_spvecObjs) sp.reset();
            holder.m_spvecObjs.reset();
        }
        listFree.clear();
    }

    mutable fastlock m_lock;
    std::list<EpochHolder> m_listepochs;
    std::unordered_set<uint64_t> m_setepochOutstanding;
    uint64_t m_epochNext = 0;  // the last epoch handed out; the first is 1
};

// The server's pair of collectors: one for database snapshots, one for everything else.
// The snapshot class is a template parameter so that this header needs nothing from the
// database code.
template <typename TSnapshot>
class GarbageCollectorCollection {
public:
    // A thread's open pair; both halves 0 means reset (no pair open).
    struct Epoch {
        uint64_t epochSnapshot = 0;
        uint64_t epochGeneric = 0;

        Epoch() = default;
        Epoch(const Epoch &other) = default;
        // A thread never opens a second pair over one it has not closed.
        Epoch &operator=(const Epoch &other) {
            if (!other.isReset()) serverAssert(isReset());
            epochSnapshot = other.epochSnapshot;
            epochGeneric = other.epochGeneric;
            return *this;
        }

        void reset() {
            epochSnapshot = 0;
            epochGeneric = 0;
        }
        bool isReset() const { return epochSnapshot == 0 && epochGeneric == 0; }
    };

    Epoch startEpoch() {
        Epoch epoch;
        epoch.epochSnapshot = garbageCollectorSnapshot.startEpoch();
        epoch.epochGeneric = garbageCollectorGeneric.startEpoch();
        return epoch;
    }

    void endEpoch(Epoch &epoch, bool fNoFree = false) {
        garbageCollectorSnapshot.endEpoch(epoch.epochSnapshot, fNoFree);
        garbageCollectorGeneric.endEpoch(epoch.epochGeneric, fNoFree);
        epoch.reset();
    }

    void enqueue(const Epoch &epoch, std::unique_ptr<TSnapshot> &&sp) {
        garbageCollectorSnapshot.enqueue(epoch.epochSnapshot, std::move(sp));
    }

    void enqueue(const Epoch &epoch, std::unique_ptr<ICollectable> &&sp) {
        garbageCollectorGeneric.enqueue(epoch.epochGeneric, std::move(sp));
    }

    void enqueueCPtr(const Epoch &epoch, void *pv) {
        garbageCollectorGeneric.enqueue(epoch.epochGeneric, std::make_unique<CPtrCollectable>(pv));
    }

    void shutdown() {
        garbageCollectorSnapshot.shutdown();
        garbageCollectorGeneric.shutdown();
    }

    bool empty() const { return garbageCollectorSnapshot.empty() && garbageCollectorGeneric.empty(); }

    GarbageCollector<TSnapshot> garbageCollectorSnapshot;
    GarbageCollector<ICollectable> garbageCollectorGeneric;
};
