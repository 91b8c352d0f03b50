// A Bentley-McIlroy three-way quicksort that skips every partition lying wholly outside
// the requested range.

#include "pqsort.h"

#include <cstdint>
#include <cstring>

namespace {

using cmp_t = int (*)(const void *, const void *);

// Word-wise swapping needs both the element size and the array aligned to a word;
// every element then stays aligned, since elements sit es bytes apart.
bool swapsByWord(const char *a, size_t es) {
    return reinterpret_cast<uintptr_t>(a) % sizeof(uint64_t) == 0 && es % sizeof(uint64_t) == 0;
}

void swapBytes(char *a, char *b, size_t n, bool byWord) {
    if (!byWord) {
        for (; n > 0; n--, a++, b++) {
            char t = *a;
            *a = *b;
            *b = t;
        }
        return;
    }
    for (; n > 0; n -= sizeof(uint64_t), a += sizeof(uint64_t), b += sizeof(uint64_t)) {
        uint64_t x, y;
        memcpy(&x, a, sizeof(x));
        memcpy(&y, b, sizeof(y));
        memcpy(a, &y, sizeof(y));
        memcpy(b, &x, sizeof(x));
    }
}

struct Sorter {
    size_t es;
    cmp_t cmp;
    const char *base;
    size_t lrange;  // byte offsets from base of the first and last wanted element
    size_t rrange;
    bool byWord;

    void swap(char *a, char *b) const { swapBytes(a, b, es, byWord); }
    void vecswap(char *a, char *b, size_t n) const { swapBytes(a, b, n, byWord); }

    char *med3(char *a, char *b, char *c) const {
        return cmp(a, b) < 0 ? (cmp(b, c) < 0 ? b : (cmp(a, c) < 0 ? c : a))
                             : (cmp(b, c) > 0 ? b : (cmp(a, c) < 0 ? a : c));
    }

    // Whether the span [lo, hi] of elements overlaps the wanted range.
    bool wanted(const char *lo, const char *hi) const {
        size_t l = lo - base, h = hi - base;
        bool before = h < lrange && h < rrange;
        bool after = l > lrange && l > rrange;
        return !before && !after;
    }

    void sort(char *a, size_t n) const {
        for (;;) {
            if (n < 7) {
                for (char *pm = a + es; pm < a + n * es; pm += es)
                    for (char *pl = pm; pl > a && cmp(pl - es, pl) > 0; pl -= es) swap(pl, pl - es);
                return;
            }
            char *pm = a + (n / 2) * es;
            if (n > 7) {
                char *pl = a;
                char *pn = a + (n - 1) * es;
                if (n > 40) {
                    size_t d = (n / 8) * es;
                    pl = med3(pl, pl + d, pl + 2 * d);
                    pm = med3(pm - d, pm, pm + d);
                    pn = med3(pn - 2 * d, pn - d, pn);
                }
                pm = med3(pl, pm, pn);
            }
            swap(a, pm);  // the pivot waits at a[0]

            // Elements equal to the pivot collect at both ends ([a, pa) and (pd, end]) and
            // move to the middle after the scan.
            char *pa = a + es, *pb = a + es;
            char *pc = a + (n - 1) * es, *pd = pc;
            for (;;) {
                int r;
                while (pb <= pc && (r = cmp(pb, a)) <= 0) {
                    if (r == 0) {
                        swap(pa, pb);
                        pa += es;
                    }
                    pb += es;
                }
                while (pb <= pc && (r = cmp(pc, a)) >= 0) {
                    if (r == 0) {
                        swap(pc, pd);
                        pd -= es;
                    }
                    pc -= es;
                }
                if (pb > pc) break;
                swap(pb, pc);
                pb += es;
                pc -= es;
            }

            char *pn = a + n * es;
            size_t r = static_cast<size_t>(pa - a) < static_cast<size_t>(pb - pa) ? pa - a : pb - pa;
            vecswap(a, pb - r, r);
            r = static_cast<size_t>(pd - pc) < static_cast<size_t>(pn - pd) - es ? pd - pc : pn - pd - es;
            vecswap(pb, pn - r, r);

            size_t left = pb - pa;
            if (left > es && wanted(a, a + left - 1)) sort(a, left / es);
            size_t right = pd - pc;
            if (right > es && wanted(pn - right, pn - 1)) {
                // Iterate rather than recurse on this side to bound the stack.
                a = pn - right;
                n = right / es;
                continue;
            }
            return;
        }
    }
};

}  // namespace

void pqsort(void *a, size_t n, size_t es, int (*cmp)(const void *, const void *), size_t lrange,
            size_t rrange) {
    if (n == 0 || es == 0) return;
    char *base = static_cast<char *>(a);
    // Indices past the end select up to the end; clamping also keeps the offsets in range.
    if (lrange > n - 1) lrange = n - 1;
    if (rrange > n - 1) rrange = n - 1;
    Sorter s{es, cmp, base, lrange * es, rrange * es, swapsByWord(base, es)};
    s.sort(base, n);
}
