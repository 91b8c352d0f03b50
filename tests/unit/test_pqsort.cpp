#include "pqsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

// An element of N bytes whose order is its first 4 bytes; the rest are a tag that must
// travel with the key, which catches swaps that move only part of an element.
template <size_t N>
struct Elem {
    unsigned char bytes[N];
};

template <size_t N>
int32_t key(const Elem<N> &e) {
    int32_t k = 0;
    memcpy(&k, e.bytes, std::min<size_t>(N, sizeof(k)));
    return k;
}

template <size_t N>
int cmpElem(const void *a, const void *b) {
    int32_t x = key(*static_cast<const Elem<N> *>(a)), y = key(*static_cast<const Elem<N> *>(b));
    return (x > y) - (x < y);
}

long g_comparisons;
int cmpCountingInt(const void *a, const void *b) {
    g_comparisons++;
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

// Sorts a random array placed `offset` bytes into a buffer and checks the window against a
// full sort: same keys in the window, the right keys on each side, and nothing lost.
template <size_t N>
void checkPartialSort(size_t n, size_t l, size_t r, int keyRange, size_t offset, std::mt19937 &rng) {
    std::vector<unsigned char> buf(n * N + offset + 1);
    auto *arr = reinterpret_cast<Elem<N> *>(buf.data() + offset);
    std::vector<Elem<N>> orig(n);
    for (size_t i = 0; i < n; i++) {
        int32_t k = static_cast<int32_t>(rng() % keyRange) - keyRange / 2;
        memset(orig[i].bytes, static_cast<int>(i * 7 + 1), N);
        memcpy(orig[i].bytes, &k, std::min<size_t>(N, sizeof(k)));
    }
    memcpy(static_cast<void *>(arr), orig.data(), n * N);

    pqsort(arr, n, N, cmpElem<N>, l, r);

    auto asVec = [](const Elem<N> *p, size_t count) {
        std::vector<std::vector<unsigned char>> v;
        for (size_t i = 0; i < count; i++) v.emplace_back(p[i].bytes, p[i].bytes + N);
        std::sort(v.begin(), v.end());
        return v;
    };
    ASSERT_EQ(asVec(arr, n), asVec(orig.data(), n)) << "elements lost or torn, n=" << n;

    std::vector<int32_t> sorted;
    for (auto &e : orig) sorted.push_back(key(e));
    std::sort(sorted.begin(), sorted.end());
    size_t hi = std::min(r, n - 1);
    for (size_t i = l; i <= hi; i++) ASSERT_EQ(key(arr[i]), sorted[i]) << "n=" << n << " i=" << i;
    for (size_t i = 0; i < l; i++) ASSERT_LE(key(arr[i]), sorted[l]);
    for (size_t i = hi + 1; i < n; i++) ASSERT_GE(key(arr[i]), sorted[hi]);
}

}  // namespace

TEST(Pqsort, WindowOfHundredShuffledIntegersMatchesFullSort) {
    std::vector<int> v(100);
    std::iota(v.begin(), v.end(), 0);
    std::shuffle(v.begin(), v.end(), std::mt19937(42));
    pqsort(v.data(), v.size(), sizeof(int), cmpCountingInt, 10, 19);
    for (int i = 10; i <= 19; i++) EXPECT_EQ(v[i], i);
}

TEST(Pqsort, RandomArraysOfEverySwapKind) {
    std::mt19937 rng(7);
    const size_t sizes[] = {1, 2, 6, 7, 8, 9, 40, 41, 100, 1000};
    for (size_t n : sizes) {
        for (int round = 0; round < 6; round++) {
            size_t l = rng() % n, r = l + rng() % (n - l);
            if (round == 0) l = 0, r = n - 1;      // full sort
            int keyRange = round % 2 ? 5 : 100000;  // many duplicates, or few
            checkPartialSort<8>(n, l, r, keyRange, 0, rng);   // one word
            checkPartialSort<24>(n, l, r, keyRange, 0, rng);  // several words
            checkPartialSort<8>(n, l, r, keyRange, 1, rng);   // misaligned array: bytewise
            checkPartialSort<3>(n, l, r, keyRange, 0, rng);   // odd size: bytewise
            checkPartialSort<4>(n, l, r, keyRange, 0, rng);
        }
    }
}

TEST(Pqsort, SortedReversedAndConstantInputs) {
    for (int shape = 0; shape < 3; shape++) {
        std::vector<int> v(500);
        for (int i = 0; i < 500; i++) v[i] = shape == 0 ? i : shape == 1 ? 500 - i : 3;
        std::vector<int> want = v;
        std::sort(want.begin(), want.end());
        pqsort(v.data(), v.size(), sizeof(int), cmpCountingInt, 0, 499);
        EXPECT_EQ(v, want) << "shape " << shape;
    }
}

TEST(Pqsort, RangePastTheEndSortsToTheEnd) {
    std::vector<int> v = {5, 3, 9, 1, 7, 2, 8, 6, 4, 0};
    pqsort(v.data(), v.size(), sizeof(int), cmpCountingInt, 8, SIZE_MAX);
    EXPECT_EQ(v[8], 8);
    EXPECT_EQ(v[9], 9);
    pqsort(v.data(), 0, sizeof(int), cmpCountingInt, 0, 0);  // empty array: nothing to touch
}

TEST(Pqsort, NarrowWindowSkipsMostOfTheWork) {
    const size_t n = 100000;
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), 0);
    std::shuffle(v.begin(), v.end(), std::mt19937(1));
    g_comparisons = 0;
    pqsort(v.data(), n, sizeof(int), cmpCountingInt, 0, 9);
    for (int i = 0; i < 10; i++) EXPECT_EQ(v[i], i);
    // A full sort needs about n*log2(n) (1.7 million) comparisons; a selection about 3n.
    EXPECT_LT(g_comparisons, static_cast<long>(6 * n));
}
