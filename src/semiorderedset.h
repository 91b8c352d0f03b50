#pragma once
// semiorderedset: the expire set of a database. 2^bits buckets chosen by the key's hash;
// each bucket is a vector kept sorted by time, so that a walk of a bucket can stop at the
// first element not yet due, and eviction can sample the soonest elements first. Buckets are
// shared copy-on-write with the copies a snapshot takes. The array only ever doubles; the
// elements of the old half are spread over the new one a little at a time (RehashStep),
// during later inserts, erases and lookups.
//
// Thread safety: none of its own; every set is touched only under g_expireLock.
//
// Invariants:
// - celem is the number of elements in all buckets.
// - Buckets of the lower half at or above idxRehash may still hold elements that belong to
//   the upper half; find looks there too.
// - Within a bucket, elements are ordered by static_cast<long long>(element), equal times
//   in insertion order.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "compactvector.h"
#include "corehooks.h"
#include "cowptr.h"
#include "dict.h"
#include "sds.h"

// semi-ordered-set-bucket-size: elements per bucket before the array doubles; 0 means 16.
extern size_t g_semiOrderedSetTargetBucketSize;

template <typename T, typename T_KEY, bool MEMMOVE_SAFE = false>
class semiorderedset {
    typedef compactvector<T, MEMMOVE_SAFE> vector_type;
    friend struct setiter;

public:
    struct setiter {
        semiorderedset *set;
        size_t idxPrimary = 0;
        size_t idxSecondary = 0;

        setiter(const semiorderedset *s, size_t p, size_t q)
            : set(const_cast<semiorderedset *>(s)), idxPrimary(p), idxSecondary(q) {}
        bool operator==(const setiter &other) const {
            return set == other.set && idxPrimary == other.idxPrimary && idxSecondary == other.idxSecondary;
        }
        bool operator!=(const setiter &other) const { return !(*this == other); }
        // Requires: the bucket was detached (find on a non-const set does that).
        T &operator*() { return (*set->m_data[idxPrimary])[idxSecondary]; }
        T *operator->() { return &**this; }
    };

    semiorderedset() : m_data(size_t(1) << c_bitsInitial), idxRehash(size_t(1) << c_bitsInitial) {}
    // A copy shares every bucket until either side writes to it.
    semiorderedset(const semiorderedset &) = default;
    semiorderedset &operator=(const semiorderedset &) = delete;

    // Detaches the bucket found, so the element may be changed in place.
    setiter find(const T_KEY &key) {
        setiter itr = findConst(key);
        if (itr != end()) m_data[itr.idxPrimary].detach();
        return itr;
    }
    setiter find(const T_KEY &key) const { return findConst(key); }
    bool exists(const T_KEY &key) const { return findConst(key) != end(); }

    setiter end() const { return setiter(this, m_data.size(), 0); }

    void insert(const T &e, bool fRehash = false) { insert(T(e), fRehash); }
    void insert(T &&e, bool fRehash = false) {
        if (!fRehash) {
            RehashStep();
            ++celem;
        }
        const size_t idx = idxFromHash(hashKey(static_cast<T_KEY>(e)));
        CowPtr<vector_type> &bucket = m_data[idx];
        if (!bucket) bucket = CowPtr<vector_type>(std::make_shared<vector_type>());
        bucket.detach();
        vector_type &vec = *bucket;
        const long long when = static_cast<long long>(e);
        if (vec.empty() || static_cast<long long>(vec.back()) <= when) {
            vec.insert(vec.end(), std::move(e));
        } else {
            // First element later than the new one: equal times keep insertion order.
            size_t lo = 0, hi = vec.size();
            while (lo < hi) {
                const size_t mid = (lo + hi) / 2;
                if (static_cast<long long>(vec[mid]) <= when)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            vec.insert(vec.begin() + lo, std::move(e));
        }
        if (!fRehash && celem > targetElementsPerBucket() * m_data.size()) grow();
    }

    void erase(const setiter &itr) {
        serverAssert(itr.set == this && itr.idxPrimary < m_data.size());
        CowPtr<vector_type> &bucket = m_data[itr.idxPrimary];
        bucket.detach();
        bucket->erase(bucket->begin() + itr.idxSecondary);
        --celem;
        RehashStep();
    }

    size_t size() const { return celem; }
    bool empty() const { return celem == 0; }
    size_t bucket_count() const { return m_data.size(); }

    void clear() {
        std::vector<CowPtr<vector_type>>(size_t(1) << c_bitsInitial).swap(m_data);
        bits = c_bitsInitial;
        idxRehash = m_data.size();
        celem = 0;
    }

    void pause_rehash() { ++cfPauseRehash; }
    void unpause_rehash() {
        --cfPauseRehash;
        serverAssert(cfPauseRehash >= 0);
    }

    void RehashStep() {
        if (cfPauseRehash > 0) return;
        int cbuckets = 0;
        while (idxRehash < m_data.size() / 2) {
            if (m_data[idxRehash]) {
                ++cbuckets;
                // Bounded work per step; the bucket is taken again next time.
                if (cbuckets > c_rehashBucketsPerStep) return;
                CowPtr<vector_type> old = std::move(m_data[idxRehash]);
                m_data[idxRehash] = CowPtr<vector_type>();
                for (const T &e : *old) insert(T(e), true);
            }
            ++idxRehash;
        }
    }

    // Calls visitor(T&) on elements due by `max`, bucket by bucket from itr, for at most one
    // turn of the array, until the visitor returns false or the budget runs out. The visitor
    // may erase the element it is given (and only that one).
    template <typename T_VISITOR, typename T_MAX>
    void enumerate(setiter &itr, T_MAX max, T_VISITOR &&visitor, long long &budget) {
        pause_rehash();
        if (itr.idxPrimary >= m_data.size()) {
            itr.idxPrimary = 0;
            itr.idxSecondary = 0;
        }
        const size_t start = itr.idxPrimary;
        bool fFirst = true;
        while (fFirst || itr.idxPrimary != start) {
            fFirst = false;
            if (!enumerate_bucket(itr, max, visitor, budget)) break;
            if (budget <= 0) break;
            itr.idxPrimary = (itr.idxPrimary + 1) % m_data.size();
            itr.idxSecondary = 0;
        }
        unpause_rehash();
    }

    // A random element: random buckets until a non-empty one, then a random element of it.
    // Requires: the set is not empty.
    const T &random_value() const {
        serverAssert(celem > 0);
        for (;;) {
            const CowPtr<vector_type> &bucket = m_data[static_cast<size_t>(rand()) % m_data.size()];
            if (bucket && !bucket->empty()) return (*bucket)[static_cast<size_t>(rand()) % bucket->size()];
        }
    }

    // Offers the element at depth d of every bucket, d = 0, 1, 2...: the soonest first.
    template <typename T_VISITOR>
    void random_visit(T_VISITOR &&visitor) {
        if (celem == 0) return;
        const size_t start = static_cast<size_t>(rand()) % m_data.size();
        for (size_t depth = 0;; ++depth) {
            bool fFound = false;
            for (size_t i = 0; i < m_data.size(); ++i) {
                CowPtr<vector_type> &bucket = m_data[(start + i) % m_data.size()];
                if (!bucket || bucket->size() <= depth) continue;
                fFound = true;
                if (!visitor((*bucket)[depth])) return;
            }
            if (!fFound) return;
        }
    }

    size_t estimated_bytes_used() const {
        return sizeof(*this) + m_data.capacity() * sizeof(CowPtr<vector_type>) + celem * sizeof(T);
    }

    void getstats(char *buf, size_t len) const {
        if (len == 0) return;
        constexpr size_t c_maxLen = 50;
        size_t clvector[c_maxLen] = {0};
        size_t cused = 0, maxlen = 0;
        for (const CowPtr<vector_type> &bucket : m_data) {
            const size_t n = bucket ? bucket->size() : 0;
            if (n > 0) ++cused;
            if (n > maxlen) maxlen = n;
            ++clvector[n < c_maxLen ? n : c_maxLen - 1];
        }
        size_t l = 0;
        auto append = [&](int w) {
            if (w < 0) return;
            l += static_cast<size_t>(w);
            if (l >= len) l = len - 1;
        };
        append(snprintf(buf + l, len - l,
                        "semiordered set stats:\n table size: %zu\n number of slots: %zu\n used slots: %ld\n"
                        " max chain length: %ld\n avg chain length (counted): %.02f\n"
                        " avg chain length (computed): %.02f\n Chain length distribution:\n",
                        celem, m_data.size(), (long)cused, (long)maxlen,
                        cused ? (double)celem / cused : 0.0, (double)celem / m_data.size()));
        for (size_t i = 0; i < c_maxLen && l + 1 < len; ++i) {
            if (clvector[i] == 0) continue;
            append(snprintf(buf + l, len - l, "   %s%ld: %ld (%.02f%%)\n", (i == c_maxLen - 1) ? ">= " : "",
                            (long)i, (long)clvector[i], ((double)clvector[i] / m_data.size()) * 100));
        }
    }

private:
    static constexpr size_t c_bitsInitial = 8;
    static constexpr int c_rehashBucketsPerStep = 1024;

    static uint64_t hashKey(const T_KEY &key) {
        const char *p = static_cast<const char *>(key);
        return dictGenHashFunction(p, p != nullptr ? sdslen(p) : 0);
    }
    size_t idxFromHash(uint64_t h) const { return h & (m_data.size() - 1); }
    static size_t targetElementsPerBucket() {
        return g_semiOrderedSetTargetBucketSize > 0 ? g_semiOrderedSetTargetBucketSize : 16;
    }

    bool scanBucket(size_t idx, const T_KEY &key, setiter *pitr) const {
        const CowPtr<vector_type> &bucket = m_data[idx];
        if (!bucket) return false;
        const vector_type &vec = *bucket;
        for (size_t i = 0; i < vec.size(); ++i) {
            if (vec[i] == static_cast<const char *>(key)) {
                *pitr = setiter(this, idx, i);
                return true;
            }
        }
        return false;
    }

    setiter findConst(const T_KEY &key) const {
        const uint64_t h = hashKey(key);
        const size_t idx = idxFromHash(h);
        setiter itr = end();
        if (scanBucket(idx, key, &itr)) return itr;
        // Before the last doubling the key lived in the lower half; that bucket may not
        // have been spread yet.
        const size_t idxOld = h & ((m_data.size() - 1) / 2);
        if (idxOld != idx && idxOld < m_data.size() / 2 && idxOld >= idxRehash && scanBucket(idxOld, key, &itr))
            return itr;
        return end();
    }

    void grow() {
        serverAssert(idxRehash >= (m_data.size() / 2));
        ++bits;
        m_data.resize(size_t(1) << bits);
        idxRehash = 0;
        RehashStep();
    }

    template <typename T_VISITOR, typename T_MAX>
    bool enumerate_bucket(setiter &itr, T_MAX max, T_VISITOR &visitor, long long &budget) {
        CowPtr<vector_type> &bucket = m_data[itr.idxPrimary];
        if (!bucket) return true;
        bucket.detach();
        vector_type &vec = *bucket;
        while (itr.idxSecondary < vec.size()) {
            serverAssert((itr.idxSecondary + 1) >= vec.size() ||
                         static_cast<T_MAX>(vec[itr.idxSecondary]) <= static_cast<T_MAX>(vec[itr.idxSecondary + 1]));
            --budget;
            if (static_cast<T_MAX>(vec[itr.idxSecondary]) > max) break;
            const size_t sizeBefore = vec.size();
            const bool fContinue = visitor(vec[itr.idxSecondary]);
            if (vec.size() == sizeBefore) {
                ++itr.idxSecondary;
            } else {
                serverAssert(vec.size() == (sizeBefore - 1));
            }
            if (!fContinue) return false;
            if (budget <= 0) return true;
        }
        vec.shrink_to_fit();
        return true;
    }

    std::vector<CowPtr<vector_type>> m_data;
    size_t celem = 0;
    size_t bits = c_bitsInitial;
    size_t idxRehash;
    int cfPauseRehash = 0;
};
