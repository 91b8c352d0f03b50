/*
 * Checks the integer set by comparing its raw bytes with blobs built by hand: a header with width
 * and length, then the sorted values, all little-endian. setOf() builds a set through the public
 * calls, blobOf() copies out its bytes, and makeBlob() writes the expected ones or, for the
 * validator, deliberately corrupt ones. Adding and removing return the set's pointer, which must
 * replace the old one because the block may move. Each test frees its set with zfree.
 */
#include "intset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "zmalloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes blobOf(intset *is) {
    const unsigned char *p = (const unsigned char *)is;
    return Bytes(p, p + intsetBlobLen(is));
}

// Little-endian header followed by `values` at `width` bytes each.
Bytes makeBlob(uint32_t width, uint32_t length, const std::vector<int64_t> &values) {
    // The length is written as given and not taken from values, so a blob can claim more or fewer
    // members than it has. A width above 8 works only with no values, since the shift would
    // otherwise reach the 64 bits of the type.
    Bytes b;
    for (int i = 0; i < 4; i++) b.push_back((unsigned char)(width >> (8 * i)));
    for (int i = 0; i < 4; i++) b.push_back((unsigned char)(length >> (8 * i)));
    for (int64_t v : values)
        for (uint32_t i = 0; i < width; i++) b.push_back((unsigned char)((uint64_t)v >> (8 * i)));
    return b;
}

// The caller owns the result. Values are added in the order given, so an unsorted list also tests
// the sorting.
intset *setOf(std::initializer_list<int64_t> values) {
    intset *is = intsetNew();
    for (int64_t v : values) is = intsetAdd(is, v, nullptr);
    return is;
}

TEST(Intset, NewIsAnEmptyWidthTwoHeader) {
    intset *is = intsetNew();
    EXPECT_EQ(blobOf(is), makeBlob(2, 0, {}));
    EXPECT_EQ(intsetLen(is), 0u);
    int64_t v;
    // Index 0 is already out of range in an empty set; the call reports this by returning 0.
    EXPECT_EQ(intsetGet(is, 0, &v), 0);
    zfree(is);
}

TEST(Intset, AddKeepsValuesSortedAndRefusesDuplicates) {
    intset *is = setOf({3, 1, 2});
    // Spelled out byte by byte, so that the layout is pinned down once without relying on
    // makeBlob.
    EXPECT_EQ(blobOf(is), (Bytes{0x02, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00}));
    // 7 is neither possible answer, so a call that left the flag alone would be noticed.
    uint8_t success = 7;
    is = intsetAdd(is, 2, &success);
    EXPECT_EQ(success, 0);
    EXPECT_EQ(intsetLen(is), 3u);
    is = intsetAdd(is, -1, &success);
    EXPECT_EQ(success, 1);
    EXPECT_EQ(blobOf(is), makeBlob(2, 4, {-1, 1, 2, 3}));
    zfree(is);
}

// A value too wide for the present width lies outside the range of the existing members, so it
// belongs at one end: the front if negative, the back if positive. 65536 moves the set from 2 to 4
// bytes, -70000 then fits without an upgrade, and 5000000000 needs 8.
TEST(Intset, UpgradesWidenAndPlaceTheNewValueAtTheEnd) {
    intset *is = setOf({1, 2, 3});
    is = intsetAdd(is, 65536, nullptr);
    EXPECT_EQ(blobOf(is), makeBlob(4, 4, {1, 2, 3, 65536}));
    is = intsetAdd(is, -70000, nullptr);
    EXPECT_EQ(blobOf(is), makeBlob(4, 5, {-70000, 1, 2, 3, 65536}));
    is = intsetAdd(is, 5000000000LL, nullptr);
    EXPECT_EQ(blobOf(is), makeBlob(8, 6, {-70000, 1, 2, 3, 65536, 5000000000LL}));
    zfree(is);

    is = setOf({1, 2, 3});
    is = intsetAdd(is, -5000000000LL, nullptr);
    EXPECT_EQ(blobOf(is), makeBlob(8, 4, {-5000000000LL, 1, 2, 3}));
    zfree(is);
}

TEST(Intset, WidthFollowsTheValueRangeBoundaries) {
    const struct {
        int64_t value;
        uint32_t width;
    } cases[] = {
        {32767, 2}, {-32768, 2}, {32768, 4}, {-32769, 4}, {2147483647, 4}, {-2147483648LL, 4},
        {2147483648LL, 8}, {-2147483649LL, 8}, {INT64_MAX, 8}, {INT64_MIN, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // 0 goes in first, so the set starts at width 2 and any wider case has to upgrade. A
        // negative value must then come before the 0.
        intset *is = setOf({0, c.value});
        EXPECT_EQ(blobOf(is), makeBlob(c.width, 2, c.value < 0 ? std::vector<int64_t>{c.value, 0}
                                                               : std::vector<int64_t>{0, c.value}));
        EXPECT_TRUE(intsetFind(is, c.value));
        zfree(is);
    }
}

TEST(Intset, FindAnswersWiderValuesWithoutSearching) {
    intset *is = setOf({-5, 0, 7, 100});
    // The set is stored at 2 bytes and 100000 needs 4, so it cannot be a member.
    EXPECT_FALSE(intsetFind(is, 100000));
    EXPECT_FALSE(intsetFind(is, INT64_MIN));
    for (int64_t v : {-5, 0, 7, 100}) EXPECT_TRUE(intsetFind(is, v));
    // Values that fit the width but are absent: below the smallest, in the gaps, and above the
    // largest.
    for (int64_t v : {-6, -1, 1, 8, 101}) EXPECT_FALSE(intsetFind(is, v));
    zfree(is);
}

TEST(Intset, RemoveNeverNarrowsAndEmptyBlobFailsValidation) {
    intset *is = setOf({1, 2, 70000});
    int success = 7;
    is = intsetRemove(is, 5000000000LL, &success);
    EXPECT_EQ(success, 0);
    is = intsetRemove(is, 3, &success);
    EXPECT_EQ(success, 0);
    is = intsetRemove(is, 70000, &success);
    EXPECT_EQ(success, 1);
    // The only value that needed 4 bytes is gone, yet the width stays at 4, even when the set
    // becomes empty.
    EXPECT_EQ(blobOf(is), makeBlob(4, 2, {1, 2}));
    is = intsetRemove(is, 1, nullptr);
    is = intsetRemove(is, 2, nullptr);
    EXPECT_EQ(blobOf(is), makeBlob(4, 0, {}));
    EXPECT_EQ(intsetValidateIntegrity((const unsigned char *)is, intsetBlobLen(is), 0), 0);
    zfree(is);
}

TEST(Intset, RandomReturnsEveryMember) {
    intset *is = setOf({-40000, 5, 9});
    std::set<int64_t> seen;
    // Stops once the three members have been seen. The limit of 1000 draws keeps a broken
    // generator from looping forever.
    for (int i = 0; i < 1000 && seen.size() < 3; i++) seen.insert(intsetRandom(is));
    EXPECT_EQ(seen, (std::set<int64_t>{-40000, 5, 9}));
    zfree(is);
}

TEST(IntsetDeathTest, RandomOfAnEmptySetAsserts) {
    intset *is = intsetNew();
    // The pattern is matched against the assertion message. The crash happens in a child process,
    // so the set is still there to be freed here.
    EXPECT_DEATH(intsetRandom(is), "'len'");
    zfree(is);
}

TEST(Intset, AgreesWithAnOrderedSetUnderMixedChanges) {
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(42);
    const int64_t scales[] = {100, 40000, 3000000000LL, INT64_MAX};
    intset *is = intsetNew();
    std::set<int64_t> model;
    for (int i = 0; i < 3000; i++) {
        // The range grows every 700 rounds: up to 100, then 40000, then 3000000000, then INT64_MAX
        // from round 2100 on. This takes the set through its widths while it already holds
        // members. min() is needed because 2999 / 700 is 4, past the last entry.
        int64_t scale = scales[std::min<int>(i / 700, 3)];
        // The remainder is below scale, so changing its sign cannot overflow; INT64_MIN is never
        // drawn.
        int64_t v = (int64_t)(rng() % (uint64_t)scale) * ((rng() & 1) ? 1 : -1);
        // About two rounds in three add and the rest remove, so the set keeps growing.
        if (rng() % 3) {
            uint8_t ok;
            is = intsetAdd(is, v, &ok);
            EXPECT_EQ(ok, model.insert(v).second);
        } else {
            int ok;
            is = intsetRemove(is, v, &ok);
            EXPECT_EQ(ok, (int)model.erase(v));
        }
    }
    ASSERT_EQ(intsetLen(is), model.size());
    uint32_t i = 0;
    // std::set iterates in ascending order, so index i must give the same value.
    for (int64_t want : model) {
        int64_t got;
        ASSERT_TRUE(intsetGet(is, i++, &got));
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(intsetValidateIntegrity((const unsigned char *)is, intsetBlobLen(is), 1), 1);
    zfree(is);
}

TEST(Intset, ValidatorAcceptsAnUnalignedSoundBlob) {
    Bytes b = makeBlob(8, 2, {-1, INT64_MAX});
    // One byte in front moves the blob off its natural alignment, so the validator has to read its
    // fields without assuming any.
    Bytes shifted(1, 0);
    shifted.insert(shifted.end(), b.begin(), b.end());
    EXPECT_EQ(intsetValidateIntegrity(shifted.data() + 1, b.size(), 1), 1);
}

TEST(Intset, ValidatorRejectsEachCorruptForm) {
    const struct {
        const char *rule;
        Bytes blob;
        // The result expected when the last argument is 0, which checks the header and size but
        // not the order of the values. Misordered and duplicate values therefore pass with 0 and
        // fail with 1. In the wrapping cases 8 * 0x20000000 is 2^32, which is 0 in 32 bits and
        // would seem to match a blob that is only a header.
        int shallow;
    } cases[] = {
        {"header cut short", Bytes{0x02, 0, 0, 0, 0x01, 0, 0}, 0},
        {"width 3", makeBlob(3, 1, {1}), 0},
        {"width 0", makeBlob(0, 1, {}), 0},
        {"width 16", makeBlob(16, 0, {}), 0},
        {"size longer than the length says", makeBlob(2, 1, {1, 2}), 0},
        {"size shorter than the length says", makeBlob(4, 3, {1, 2}), 0},
        {"length that wraps 32 bits", makeBlob(8, 0x20000000, {}), 0},
        {"length that wraps 32 bits, width 4", makeBlob(4, 0x40000000, {}), 0},
        {"empty set", makeBlob(2, 0, {}), 0},
        {"duplicate values", makeBlob(2, 2, {1, 1}), 1},
        {"descending values", makeBlob(4, 2, {2, 1}), 1},
        {"descending at the tail", makeBlob(8, 3, {-5, 10, 3}), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        // Allocated at exactly the blob's size, so a memory checker can catch a read beyond its
        // end.
        unsigned char *p = (unsigned char *)zmalloc(c.blob.size());
        memcpy(p, c.blob.data(), c.blob.size());
        EXPECT_EQ(intsetValidateIntegrity(p, c.blob.size(), 1), 0);
        EXPECT_EQ(intsetValidateIntegrity(p, c.blob.size(), 0), c.shallow);
        zfree(p);
    }
}

}  // namespace
