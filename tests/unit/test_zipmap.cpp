/*
 * Checks the zipmap byte format from both sides: maps grown with set and delete are compared with
 * literal byte strings, and blobs written by hand are validated, walked and searched. Small
 * helpers turn a map into a byte vector, a byte vector into a heap block, and a walk into a list
 * of pairs. Set and delete return the map's address, so each test carries the latest pointer
 * forward and ends by passing it to zfree.
 */
#include "zipmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zmalloc.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Bytes blobOf(unsigned char *zm) { return Bytes(zm, zm + zipmapBlobLen(zm)); }

// Copies the bytes into a zmalloc block that the caller must release with zfree.
unsigned char *load(const Bytes &b) {
    unsigned char *zm = (unsigned char *)zmalloc(b.size());
    memcpy(zm, b.data(), b.size());
    return zm;
}

// Keep the returned pointer in place of zm. Lengths are passed explicitly, so keys and values need
// no terminator.
unsigned char *set(unsigned char *zm, const std::string &k, const std::string &v, int *update = nullptr) {
    return zipmapSet(zm, (unsigned char *)k.data(), (unsigned int)k.size(), (unsigned char *)v.data(),
                     (unsigned int)v.size(), update);
}

Pairs walk(unsigned char *zm) {
    Pairs out;
    unsigned char *p = zipmapRewind(zm), *k, *v;
    unsigned int klen, vlen;
    while ((p = zipmapNext(p, &k, &klen, &v, &vlen)) != nullptr)
        out.emplace_back(std::string((char *)k, klen), std::string((char *)v, vlen));
    return out;
}

// The left operand is taken by value, so chains build on a copy. A literal converts to std::string
// without its terminator and would stop at an embedded zero, so zero bytes are spelled with Bytes.
Bytes operator+(Bytes a, const std::string &s) {
    a.insert(a.end(), s.begin(), s.end());
    return a;
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Zipmap, NewIsTwoBytesAndValidOnlyShallowly) {
    unsigned char *zm = zipmapNew();
    EXPECT_EQ(blobOf(zm), (Bytes{0x00, 0xFF}));
    EXPECT_EQ(zipmapLen(zm), 0u);
    EXPECT_EQ(zipmapValidateIntegrity(zm, 2, 0), 1);
    // The deep check refuses a map without pairs, even one fresh from zipmapNew.
    EXPECT_EQ(zipmapValidateIntegrity(zm, 2, 1), 0);
    zfree(zm);
}

TEST(Zipmap, SetWritesGoldenBytes) {
    unsigned char *zm = zipmapNew();
    zm = set(zm, "a", "1");
    zm = set(zm, "bc", "xyz");
    // Count 2, then per pair: key length, key, value length, spare-byte count, value; 0xFF closes
    // the map. That is 1 + 5 + 8 + 1 = 15 bytes.
    EXPECT_EQ(blobOf(zm), (Bytes{0x02} + Bytes{0x01} + "a" + Bytes{0x01, 0x00} + "1" + Bytes{0x02} + "bc" +
                           Bytes{0x03, 0x00} + "xyz" + Bytes{0xFF}));
    EXPECT_EQ(walk(zm), (Pairs{{"a", "1"}, {"bc", "xyz"}}));
    zfree(zm);
}

TEST(Zipmap, WalksAHandBuiltBlobWithLongLengthsAndFreeBytes) {
    // 300 is 0x012C, stored low byte first after the 0xFE marker as 2C 01 00 00.
    std::string key(300, 'k');
    // A 300-byte key in the five-byte form; a value with two spare bytes after it; a short
    // value whose length is written in the five-byte form behind a 255 byte.
    Bytes blob = Bytes{0x03} + Bytes{0xFE, 0x2C, 0x01, 0x00, 0x00} + key + Bytes{0x02, 0x02} + "v1" + "??" +
                 Bytes{0x01} + "b" + Bytes{0xFF, 0x03, 0x00, 0x00, 0x00, 0x00} + "abc" + Bytes{0x01} + "c" +
                 Bytes{0xFE, 0x01, 0x00, 0x00, 0x00, 0x00} + "z" + Bytes{0xFF};
    unsigned char *zm = load(blob);
    // Asserted, because the walk below follows the lengths in the blob without being given its
    // size.
    ASSERT_EQ(zipmapValidateIntegrity(zm, blob.size(), 1), 1);
    EXPECT_EQ(walk(zm), (Pairs{{key, "v1"}, {"b", "abc"}, {"c", "z"}}));
    EXPECT_EQ(zipmapLen(zm), 3u);
    EXPECT_EQ(zipmapBlobLen(zm), blob.size());

    unsigned char *v;
    unsigned int vlen;
    ASSERT_TRUE(zipmapGet(zm, (unsigned char *)"b", 1, &v, &vlen));
    EXPECT_EQ(std::string((char *)v, vlen), "abc");
    EXPECT_TRUE(zipmapExists(zm, (unsigned char *)key.data(), (unsigned int)key.size()));
    // A lone "k" is a prefix of the 300-byte key, so the length has to match as well.
    EXPECT_FALSE(zipmapExists(zm, (unsigned char *)"k", 1));
    EXPECT_FALSE(zipmapGet(zm, (unsigned char *)"bb", 2, &v, &vlen));
    zfree(zm);
}

TEST(Zipmap, OverwriteKeepsUpToThreeSpareBytesAndGivesBackMore) {
    unsigned char *zm = set(zipmapNew(), "k", "abcdef");
    int update = 0;
    zm = set(zm, "k", "abc", &update);
    EXPECT_EQ(update, 1);
    Bytes b = blobOf(zm);
    // The pair for "abcdef" takes 1 + 1 + 1 + 1 + 6 = 10 bytes, 12 with count and end byte. "abc"
    // leaves three spare, so the size stays.
    ASSERT_EQ(b.size(), 12u);
    // Stops after the value, since the contents of the three spare bytes are not part of the
    // expectation.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x01, 0x01, 'k', 0x03, 0x03} + "abc"));

    // One byte in room for six would leave five spare, over the limit of three, so the blob
    // shrinks to 7 bytes.
    zm = set(zm, "k", "a");
    EXPECT_EQ(blobOf(zm), (Bytes{0x01, 0x01, 'k', 0x01, 0x00, 'a', 0xFF}));

    // Growing a pair in place moves the pairs after it.
    zm = set(zm, "z", "1");
    zm = set(zm, "k", std::string(300, 'g'));
    EXPECT_EQ(walk(zm), (Pairs{{"k", std::string(300, 'g')}, {"z", "1"}}));
    EXPECT_EQ(zipmapValidateIntegrity(zm, zipmapBlobLen(zm), 1), 1);
    zfree(zm);
}

TEST(Zipmap, DeleteAndAnUnknownCountAreKeptConsistent) {
    unsigned char *zm = zipmapNew();
    zm = set(zm, "a", "1");
    zm = set(zm, "b", "2");
    zm = set(zm, "c", "3");
    int deleted = 0;
    zm = zipmapDel(zm, (unsigned char *)"b", 1, &deleted);
    EXPECT_EQ(deleted, 1);
    // Deleting an absent key reports 0 and leaves the map as it was.
    zm = zipmapDel(zm, (unsigned char *)"b", 1, &deleted);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(walk(zm), (Pairs{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(zm[0], 2);

    // A count of 254 means "walk"; the walk stores what it found.
    zm[0] = 254;
    EXPECT_EQ(zipmapValidateIntegrity(zm, zipmapBlobLen(zm), 1), 1);
    EXPECT_EQ(zipmapLen(zm), 2u);
    EXPECT_EQ(zm[0], 2);
    zfree(zm);
}

TEST(Zipmap, ValidatorRejectsEachCorruptForm) {
    // A valid five-byte pair, used where the fault lies in the count or the ending. The near 4 GiB
    // lengths target wraparound: 0xFFFFFFFB plus five length bytes is 0 in 32 bits, which would
    // slip past a bounds test.
    const Bytes pairA = Bytes{0x01, 'a', 0x01, 0x00, '1'};
    const struct {
        const char *rule;
        Bytes blob;
        // Expected result of the shallow check, which passes any case here with at least two bytes
        // and a final 0xFF. The deep check must return 0 for every case.
        int shallow;
    } cases[] = {
        {"shorter than two bytes", {0xFF}, 0},
        {"no end byte", Bytes{0x01} + pairA + Bytes{0x00}, 0},
        {"no pairs", {0x00, 0xFF}, 1},
        {"count 3 over two pairs", Bytes{0x03} + pairA + pairA + Bytes{0xFF}, 1},
        {"count 0 over one pair", Bytes{0x00} + pairA + Bytes{0xFF}, 1},
        {"key runs past the end", Bytes{0x01, 0x09, 'a', 0x01, 0x00, '1', 0xFF}, 1},
        {"five-byte key length cut short", Bytes{0x01, 0xFE, 0x01, 0x00, 0xFF}, 1},
        {"key length near 4 GiB", Bytes{0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF}, 1},
        {"value length field past the end", Bytes{0x01, 0x01, 'a', 0xFF}, 1},
        {"value length near 4 GiB", Bytes{0x01, 0x01, 'a', 0xFE, 0xFB, 0xFF, 0xFF, 0xFF, 0x00, '1', 0xFF}, 1},
        {"value runs past the end", Bytes{0x01, 0x01, 'a', 0x03, 0x00, '1', 0xFF}, 1},
        {"free bytes run past the end", Bytes{0x01, 0x01, 'a', 0x01, 0x05, '1', 0xFF}, 1},
        {"free byte is the end byte", Bytes{0x01, 0x01, 'a', 0x00, 0xFF}, 1},
        {"stray end byte before the last", Bytes{0x01} + pairA + Bytes{0xFF, 0x00, 0xFF}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        unsigned char *zm = load(c.blob);
        EXPECT_EQ(zipmapValidateIntegrity(zm, c.blob.size(), 1), 0);
        EXPECT_EQ(zipmapValidateIntegrity(zm, c.blob.size(), 0), c.shallow);
        zfree(zm);
    }
}

}  // namespace
