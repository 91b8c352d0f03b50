/*
 * Unit tests that pin the byte layout and the behaviour of the ziplist functions. Small helpers
 * build a list from strings, read it back in both directions and run the deep integrity check, so
 * a test that changes a list can compare the whole result with one expected vector. Lists are raw
 * zmalloc blobs: a changing call may move them, so its return value replaces the old pointer, and
 * each test frees what it still owns. The validation tests work on byte vectors instead, damaging
 * a copy of one good blob and checking what the shallow and the deep checks say.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ziplist.h"
#include "zmalloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The pointer borrows the string's buffer. Passing a literal makes a temporary that lives until
// the end of the full expression, so the ziplist call can read it but nothing may keep the pointer
// afterwards.
const unsigned char *U(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

Bytes blob(unsigned char *zl) { return Bytes(zl, zl + ziplistBlobLen(zl)); }

// Builds the value from little-endian bytes whatever the host order. The top byte is cast first
// because it would otherwise be shifted as a signed int, and 0x80 or more would reach the sign
// bit.
uint32_t rd32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
uint16_t rd16(const unsigned char *p) { return p[0] | (p[1] << 8); }

// Entry value as text (integers in decimal), as the list and hash code read it.
std::string valueAt(unsigned char *p) {
    // Whether s is still null decides between string and integer. An empty string entry must
    // therefore come back with s set and len 0, or it would read as "0".
    unsigned char *s = nullptr;
    unsigned int len = 0;
    long long v = 0;
    EXPECT_EQ(ziplistGet(p, &s, &len, &v), 1u);
    return s ? std::string(reinterpret_cast<char *>(s), len) : std::to_string(v);
}

// On an empty list ziplistIndex gives null, so the loop does not run and the result is empty.
std::vector<std::string> forwardValues(unsigned char *zl) {
    std::vector<std::string> out;
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p)) out.push_back(valueAt(p));
    return out;
}

std::vector<std::string> backwardValues(unsigned char *zl) {
    std::vector<std::string> out;
    // Each value goes in at the front, which turns the tail-to-head walk back into list order so
    // it can be compared with the forward one.
    for (unsigned char *p = ziplistIndex(zl, -1); p; p = ziplistPrev(zl, p)) out.insert(out.begin(), valueAt(p));
    return out;
}

// The caller owns the returned blob and must zfree it. Each push may reallocate, hence the
// reassignment.
unsigned char *fromValues(const std::vector<std::string> &vals) {
    unsigned char *zl = ziplistNew();
    for (const auto &v : vals) zl = ziplistPush(zl, U(v), v.size(), ZIPLIST_TAIL);
    return zl;
}

// A changed blob must still be a sound ziplist that reads the same both ways.
void expectSound(unsigned char *zl, const std::vector<std::string> &expected) {
    // A fatal assertion leaves only this helper, which is enough to keep the walks below off a
    // broken blob. The calling test carries on.
    ASSERT_TRUE(ziplistValidateIntegrity(zl, ziplistBlobLen(zl), 1, nullptr, nullptr));
    EXPECT_EQ(forwardValues(zl), expected);
    EXPECT_EQ(backwardValues(zl), expected);
    EXPECT_EQ(ziplistLen(zl), expected.size());
}

// Offsets of each entry's first byte.
std::vector<size_t> entryOffsets(unsigned char *zl) {
    // Offsets, unlike pointers, can be compared directly with the tail offset stored at byte 4.
    // They go stale as soon as the list changes.
    std::vector<size_t> out;
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p)) out.push_back(p - zl);
    return out;
}

}  // namespace

TEST(Ziplist, NewIsTheElevenByteEmptyList) {
    unsigned char *zl = ziplistNew();
    // Four bytes of total size (11), four of tail offset (10), two of entry count (0), then the
    // 0xFF end byte. With no entries the tail offset points at the end byte.
    EXPECT_EQ(blob(zl), (Bytes{0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF}));
    EXPECT_EQ(ziplistLen(zl), 0u);
    EXPECT_EQ(ziplistIndex(zl, 0), nullptr);
    EXPECT_EQ(ziplistIndex(zl, -1), nullptr);
    zfree(zl);
}

TEST(Ziplist, PushingTwelveAndThirteenGivesTheDocumentedBytes) {
    unsigned char *zl = ziplistPush(ziplistNew(), U("12"), 2, ZIPLIST_TAIL);
    // Values 0 to 12 sit inside the header byte as 0xF1 plus the value, so 12 gives 0xFD and the
    // entry is two bytes: 10 + 2 + 1 = 13 (0x0D).
    EXPECT_EQ(blob(zl), (Bytes{0x0D, 0, 0, 0, 0x0A, 0, 0, 0, 1, 0, 0x00, 0xFD, 0xFF}));
    zfree(zl);
    zl = ziplistPush(ziplistNew(), U("13"), 2, ZIPLIST_TAIL);
    // 13 is the first value past the immediate range. It needs header 0xFE and a data byte, making
    // the blob 14 bytes.
    EXPECT_EQ(blob(zl), (Bytes{0x0E, 0, 0, 0, 0x0A, 0, 0, 0, 1, 0, 0x00, 0xFE, 0x0D, 0xFF}));
    zfree(zl);
}

// Each encoding at the edges of its range: the entry bytes after a push onto an empty list.
TEST(Ziplist, EntryEncodingsAtTheirBoundaries) {
    struct Case {
        std::string value;
        Bytes entry;  // prevlen, header, data
    };
    // Integer data is little-endian two's complement in the narrowest width that fits: 0xFE for
    // one byte, 0xC0 for two, 0xF0 for three, 0xD0 for four and 0xE0 for eight. For example, -129
    // is 0xFF7F and is stored as 7F FF.
    const std::vector<Case> cases = {
        {"0", {0x00, 0xF1}},
        {"12", {0x00, 0xFD}},
        {"13", {0x00, 0xFE, 0x0D}},
        {"-1", {0x00, 0xFE, 0xFF}},
        {"127", {0x00, 0xFE, 0x7F}},
        {"-128", {0x00, 0xFE, 0x80}},
        {"128", {0x00, 0xC0, 0x80, 0x00}},
        {"-129", {0x00, 0xC0, 0x7F, 0xFF}},
        {"32767", {0x00, 0xC0, 0xFF, 0x7F}},
        {"-32768", {0x00, 0xC0, 0x00, 0x80}},
        {"32768", {0x00, 0xF0, 0x00, 0x80, 0x00}},
        {"-32769", {0x00, 0xF0, 0xFF, 0x7F, 0xFF}},
        {"8388607", {0x00, 0xF0, 0xFF, 0xFF, 0x7F}},
        {"-8388608", {0x00, 0xF0, 0x00, 0x00, 0x80}},
        {"8388608", {0x00, 0xD0, 0x00, 0x00, 0x80, 0x00}},
        {"-8388609", {0x00, 0xD0, 0xFF, 0xFF, 0x7F, 0xFF}},
        {"2147483647", {0x00, 0xD0, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"-2147483648", {0x00, 0xD0, 0x00, 0x00, 0x00, 0x80}},
        {"2147483648", {0x00, 0xE0, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
        {"-9223372036854775808", {0x00, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"9223372036854775807", {0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        // Not canonical integers: stored as strings.
        {"007", {0x00, 0x03, '0', '0', '7'}},
        {"+5", {0x00, 0x02, '+', '5'}},
        {"-0", {0x00, 0x02, '-', '0'}},
        {"", {0x00, 0x00}},
        {"9223372036854775808", {}},
        {std::string(32, '1'), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char *zl = ziplistPush(ziplistNew(), U(c.value), c.value.size(), ZIPLIST_TAIL);
        Bytes b = blob(zl);
        // With a single entry, dropping the 10 header bytes and the end byte leaves exactly that
        // entry.
        Bytes entry(b.begin() + 10, b.end() - 1);
        // An empty expected entry marks a case checked by its size instead of its bytes. The
        // 19-digit value gives 1 + 1 + 19 = 21 bytes.
        if (!c.entry.empty()) {
            EXPECT_EQ(entry, c.entry);
        } else {
            // Too long or out of range for an integer: a string with a one-byte header.
            ASSERT_EQ(entry.size(), 2 + c.value.size());
            EXPECT_EQ(entry[1], c.value.size());
        }
        // The text must survive unchanged, which is why "007" cannot be stored as an integer: it
        // would read back as "7".
        EXPECT_EQ(valueAt(ziplistIndex(zl, 0)), c.value);
        zfree(zl);
    }
}

TEST(Ziplist, StringLengthHeadersSwitchAt64And16384) {
    struct Case {
        size_t len;
        Bytes header;  // big-endian lengths
    };
    // The top two bits of the first byte select the form. 16383 is 0x3FFF, and with the 0x40
    // marker it becomes 7F FF; one more needs 0x80 followed by a four-byte length, so 70000 is 00
    // 01 11 70.
    const std::vector<Case> cases = {
        {63, {0x3F}},
        {64, {0x40, 0x40}},
        {16383, {0x7F, 0xFF}},
        {16384, {0x80, 0x00, 0x00, 0x40, 0x00}},
        {70000, {0x80, 0x00, 0x01, 0x11, 0x70}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string v(c.len, 'x');
        unsigned char *zl = ziplistPush(ziplistNew(), U(v), v.size(), ZIPLIST_TAIL);
        Bytes b = blob(zl);
        ASSERT_EQ(b.size(), 11 + 1 + c.header.size() + c.len);
        // Skips the 10-byte list header and the one-byte prevlen, which is 0 for a first entry.
        EXPECT_EQ(Bytes(b.begin() + 11, b.begin() + 11 + c.header.size()), c.header);
        EXPECT_EQ(valueAt(ziplistIndex(zl, 0)), v);
        zfree(zl);
    }
}

TEST(Ziplist, PrevlenTakesFiveBytesFrom254) {
    // A 250-byte string has a two-byte header: 1 + 2 + 250 = 253 bytes in total.
    for (size_t len : {250u, 251u}) {
        SCOPED_TRACE(len);
        std::string big(len, 'a');
        unsigned char *zl = fromValues({big, "x"});
        // The first entry starts at 10 and has a one-byte prevlen and a two-byte string header, so
        // the second starts at 263 or 264.
        size_t second = 10 + 3 + len;
        if (len == 250) {
            EXPECT_EQ(zl[second], 253);
            // 0x01 is the string header of "x". Finding it here shows that the prevlen before it
            // took just one byte.
            EXPECT_EQ(zl[second + 1], 0x01);
        } else {
            EXPECT_EQ(Bytes(zl + second, zl + second + 5), (Bytes{0xFE, 254, 0, 0, 0}));
            EXPECT_EQ(zl[second + 5], 0x01);
        }
        EXPECT_EQ(rd32(zl + 4), second);
        expectSound(zl, {big, "x"});
        zfree(zl);
    }
}

TEST(Ziplist, InsertingALargeHeadEntryCascadesThroughTheChain) {
    // Entries of 250..253 bytes: each grows past 253 once its own prevlen takes 5 bytes.
    std::vector<std::string> vals;
    for (size_t i = 0; i < 12; i++) vals.push_back(std::string(247 + i % 4, char('a' + i)));
    unsigned char *zl = fromValues(vals);
    // All fields must start out one byte wide, otherwise the checks after the push would not prove
    // that a cascade happened.
    for (size_t off : entryOffsets(zl)) EXPECT_LT(zl[off], 254);

    std::string head(300, 'H');
    // The new head takes 1 + 2 + 300 = 303 bytes, so the old first entry's prevlen grows by four.
    // That lifts its size from 250 to 254, which forces the next field to grow, and so on to the
    // tail.
    zl = ziplistPush(zl, U(head), head.size(), ZIPLIST_HEAD);
    vals.insert(vals.begin(), head);
    expectSound(zl, vals);

    std::vector<size_t> offs = entryOffsets(zl);
    // Starts at 1 because the head has no predecessor and keeps a prevlen of 0.
    for (size_t i = 1; i < offs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(zl[offs[i]], 0xFE);
        EXPECT_EQ(rd32(zl + offs[i] + 1), offs[i] - offs[i - 1]);
    }
    EXPECT_EQ(rd32(zl + 4), offs.back());
    zfree(zl);
}

TEST(Ziplist, CascadeStopsAtAFieldThatIsAlreadyBigEnough) {
    // The first two entries are 253 bytes each and grow to 257 behind the large head. The 10-byte
    // string's entry grows from 12 to 16 bytes, which still fits the one-byte field of "tail", so
    // the cascade ends there.
    std::vector<std::string> vals = {std::string(250, 'a'), std::string(250, 'b'), std::string(10, 'c'), "tail"};
    unsigned char *zl = fromValues(vals);
    std::string head(300, 'H');
    zl = ziplistPush(zl, U(head), head.size(), ZIPLIST_HEAD);
    vals.insert(vals.begin(), head);
    expectSound(zl, vals);
    std::vector<size_t> offs = entryOffsets(zl);
    // The 10-byte entry's field grew; the one after it records a small length in one byte.
    EXPECT_EQ(zl[offs[3]], 0xFE);
    EXPECT_LT(zl[offs[4]], 254);
    zfree(zl);
}

TEST(Ziplist, DeleteShrinksTheNextPrevlenButNeverTheOnesBeyond) {
    std::vector<std::string> vals;
    for (int i = 0; i < 4; i++) vals.push_back(std::string(250, char('a' + i)));
    unsigned char *zl = fromValues(vals);
    std::string head(300, 'H');
    zl = ziplistPush(zl, U(head), head.size(), ZIPLIST_HEAD);

    unsigned char *p = ziplistIndex(zl, 0);
    zl = ziplistDelete(zl, &p);
    // The delete updates p to the entry that took the removed one's place, relative to the
    // returned blob. Here that is the new first entry, right after the 10-byte header.
    EXPECT_EQ(p, zl + 10);
    expectSound(zl, vals);

    std::vector<size_t> offs = entryOffsets(zl);
    EXPECT_EQ(zl[offs[0]], 0x00);  // shrunk to one byte
    // The next entry's field stays five bytes wide though 253 would fit in one.
    EXPECT_EQ(Bytes(zl + offs[1], zl + offs[1] + 5), (Bytes{0xFE, 253, 0, 0, 0}));
    EXPECT_EQ(rd32(zl + 4), offs.back());
    zfree(zl);
}

TEST(Ziplist, TinyEntryBeforeAWidePrevlenKeepsThatField) {
    // Deleting the big head leaves the second entry with a five-byte field holding 253.
    std::string a(250, 'a'), b(250, 'b');
    unsigned char *zl = fromValues({std::string(300, 'H'), a, b});
    unsigned char *p = ziplistIndex(zl, 0);
    zl = ziplistDelete(zl, &p);
    std::vector<size_t> offs = entryOffsets(zl);
    ASSERT_EQ(Bytes(zl + offs[1], zl + offs[1] + 5), (Bytes{0xFE, 253, 0, 0, 0}));

    // A two-byte entry inserted there: shrinking that field would move less than needed.
    zl = ziplistInsert(zl, zl + offs[1], U("1"), 1);
    expectSound(zl, {a, "1", b});
    offs = entryOffsets(zl);
    EXPECT_EQ(Bytes(zl + offs[1], zl + offs[1] + 2), (Bytes{253, 0xF2}));
    EXPECT_EQ(Bytes(zl + offs[2], zl + offs[2] + 5), (Bytes{0xFE, 2, 0, 0, 0}));
    EXPECT_EQ(rd32(zl + 4), offs[2]);
    zfree(zl);
}

TEST(Ziplist, IndexNextPrevAndInsertPositions) {
    unsigned char *zl = fromValues({"a", "b", "c"});
    EXPECT_EQ(valueAt(ziplistIndex(zl, 0)), "a");
    EXPECT_EQ(valueAt(ziplistIndex(zl, 2)), "c");
    EXPECT_EQ(valueAt(ziplistIndex(zl, -1)), "c");
    EXPECT_EQ(valueAt(ziplistIndex(zl, -3)), "a");
    EXPECT_EQ(ziplistIndex(zl, 3), nullptr);
    EXPECT_EQ(ziplistIndex(zl, -4), nullptr);

    // The end byte is a valid position: Next and Get report nothing there, while Prev steps back
    // to the last entry.
    unsigned char *end = zl + ziplistBlobLen(zl) - 1;
    EXPECT_EQ(ziplistNext(zl, end), nullptr);
    EXPECT_EQ(ziplistNext(zl, ziplistIndex(zl, -1)), nullptr);
    EXPECT_EQ(ziplistPrev(zl, end), ziplistIndex(zl, -1));
    EXPECT_EQ(ziplistPrev(zl, ziplistIndex(zl, 0)), nullptr);
    // Left uninitialised because both calls below must return 0, after which the outputs are not
    // read.
    unsigned char *s;
    unsigned int l;
    long long v;
    EXPECT_EQ(ziplistGet(end, &s, &l, &v), 0u);
    EXPECT_EQ(ziplistGet(nullptr, &s, &l, &v), 0u);

    zl = ziplistInsert(zl, ziplistIndex(zl, 1), U("mid"), 3);
    // Insert places the entry before the given position, so giving it the end byte appends. The
    // address is worked out again because the previous insert made the old end pointer stale.
    zl = ziplistInsert(zl, zl + ziplistBlobLen(zl) - 1, U("end"), 3);
    zl = ziplistPush(zl, U("first"), 5, ZIPLIST_HEAD);
    expectSound(zl, {"first", "a", "mid", "b", "c", "end"});
    zfree(zl);

    unsigned char *empty = ziplistNew();
    EXPECT_EQ(ziplistPrev(empty, empty + 10), nullptr);
    zfree(empty);
}

TEST(Ziplist, DeleteRangeAndDeleteKeepThePosition) {
    unsigned char *zl = fromValues({"0", "1", "2", "3", "4", "5"});
    zl = ziplistDeleteRange(zl, 1, 2);
    expectSound(zl, {"0", "3", "4", "5"});
    // Index -2 is "4", and a count of 10 is cut to the two entries that remain.
    zl = ziplistDeleteRange(zl, -2, 10);
    expectSound(zl, {"0", "3"});
    // A start index past the last entry leaves the list unchanged.
    zl = ziplistDeleteRange(zl, 5, 1);
    expectSound(zl, {"0", "3"});

    unsigned char *p = ziplistIndex(zl, 0);
    zl = ziplistDelete(zl, &p);
    EXPECT_EQ(valueAt(p), "3");
    // The updated p can go straight into the next delete, which is what makes deleting during a
    // walk possible. After the last entry is gone it rests on the end byte.
    zl = ziplistDelete(zl, &p);
    EXPECT_EQ(*p, 0xFF);
    EXPECT_EQ(blob(zl), (Bytes{0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF}));
    zfree(zl);
}

TEST(Ziplist, ReplaceInPlaceOrByReinsert) {
    unsigned char *zl = fromValues({"aaa", "bbb", "ccc"});
    size_t before = ziplistBlobLen(zl);
    // The new string encodes to the same number of bytes as the old one, so the blob keeps its
    // size.
    zl = ziplistReplace(zl, ziplistIndex(zl, 1), U("xyz"), 3);
    EXPECT_EQ(ziplistBlobLen(zl), before);
    expectSound(zl, {"aaa", "xyz", "ccc"});

    std::string big(400, 'z');
    // The entry becomes 1 + 2 + 400 = 403 bytes, so the prevlen of "ccc" has to widen as well. The
    // following replacement makes the entry tiny again.
    zl = ziplistReplace(zl, ziplistIndex(zl, 1), U(big), big.size());
    expectSound(zl, {"aaa", big, "ccc"});
    zl = ziplistReplace(zl, ziplistIndex(zl, 1), U("7"), 1);
    expectSound(zl, {"aaa", "7", "ccc"});
    zl = ziplistReplace(zl, ziplistIndex(zl, -1), U("100000"), 6);
    expectSound(zl, {"aaa", "7", "100000"});
    zfree(zl);
}

TEST(Ziplist, CompareMatchesStringsByBytesAndIntegersByValue) {
    unsigned char *zl = fromValues({"hello", "1024", ""});
    unsigned char *s = ziplistIndex(zl, 0), *i = ziplistIndex(zl, 1), *e = ziplistIndex(zl, 2);
    EXPECT_EQ(ziplistCompare(s, U("hello"), 5), 1u);
    EXPECT_EQ(ziplistCompare(s, U("hell"), 4), 0u);
    EXPECT_EQ(ziplistCompare(i, U("1024"), 4), 1u);
    // The list holds the integer 1024. "01024" is not a canonical integer, so it does not match
    // even though its numeric value is equal.
    EXPECT_EQ(ziplistCompare(i, U("01024"), 5), 0u);
    EXPECT_EQ(ziplistCompare(i, U("abc"), 3), 0u);
    EXPECT_EQ(ziplistCompare(e, U(""), 0), 1u);
    // The end byte is not an entry, so it does not match even an empty string, unlike the real
    // empty entry above.
    EXPECT_EQ(ziplistCompare(zl + ziplistBlobLen(zl) - 1, U(""), 0), 0u);
    zfree(zl);
}

TEST(Ziplist, FindSkipsEntriesBetweenComparisons) {
    // Hash layout: field, value, field, value. A value equal to a field name must not match.
    unsigned char *zl = fromValues({"f1", "f2", "f2", "10", "10", "v"});
    unsigned char *head = ziplistIndex(zl, 0);
    // With a skip of 1 only indexes 0, 2 and 4 are compared, so the "f2" stored as a value at
    // index 1 is passed over.
    EXPECT_EQ(ziplistFind(zl, head, U("f2"), 2, 1), ziplistIndex(zl, 2));
    EXPECT_EQ(ziplistFind(zl, head, U("10"), 2, 1), ziplistIndex(zl, 4));
    // With no skip every entry is compared, and the value at index 3 comes before the field at
    // index 4.
    EXPECT_EQ(ziplistFind(zl, head, U("10"), 2, 0), ziplistIndex(zl, 3));
    EXPECT_EQ(ziplistFind(zl, head, U("v"), 1, 1), nullptr);
    EXPECT_EQ(ziplistFind(zl, head, U("nope"), 4, 0), nullptr);
    zfree(zl);
}

TEST(Ziplist, MergeKeepsTheLongerBlobAndFreesTheOther) {
    unsigned char *a = fromValues({"a1", "a2"});
    unsigned char *b = fromValues({"b1", std::string(300, 'b'), "b3"});
    // The second list is the longer blob, so it is the one kept, with the first list's entries
    // placed in front. The consumed pointer is nulled and the other is updated to the result.
    unsigned char *res = ziplistMerge(&a, &b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, res);
    expectSound(res, {"a1", "a2", "b1", std::string(300, 'b'), "b3"});

    unsigned char *c = fromValues({"c1", std::string(260, 'c')});
    unsigned char *d = fromValues({"d1"});
    res = ziplistMerge(&c, &d);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(c, res);
    // d1's prevlen now records the 260-byte entry: five bytes, via the cascade.
    expectSound(res, {"c1", std::string(260, 'c'), "d1"});

    unsigned char *e = ziplistNew();
    res = ziplistMerge(&c, &e);
    EXPECT_EQ(e, nullptr);
    expectSound(res, {"c1", std::string(260, 'c'), "d1"});
    unsigned char *f = ziplistNew();
    res = ziplistMerge(&f, &c);
    expectSound(res, {"c1", std::string(260, 'c'), "d1"});

    // Merging a list with itself or with a null list is refused with null, and res stays usable,
    // so the result must not be assigned over it.
    EXPECT_EQ(ziplistMerge(&res, &res), nullptr);
    unsigned char *none = nullptr;
    EXPECT_EQ(ziplistMerge(&res, &none), nullptr);
    // Merges consumed the other lists, so only these two blobs remain to be freed.
    zfree(res);
    zfree(b);
}

TEST(Ziplist, CountSaturatesAndIsStoredBackBelow65535) {
    // 65536 immediate entries, built by doubling merges.
    unsigned char *zl = ziplistNew();
    for (int i = 0; i < 256; i++) zl = ziplistPush(zl, U("1"), 1, ZIPLIST_TAIL);
    // Starting from 256 entries, eight doublings reach 65536. Each round needs a separate copy
    // because a merge consumes one input and refuses the same pointer twice.
    while (ziplistLen(zl) < 65536) {
        size_t n = ziplistBlobLen(zl);
        unsigned char *copy = (unsigned char *)zmalloc(n);
        memcpy(copy, zl, n);
        zl = ziplistMerge(&zl, &copy);
    }
    EXPECT_EQ(rd16(zl + 8), 65535);
    // The 16-bit field cannot hold this count, so 65535 stands for "count by walking", and it
    // stays in place after the walk.
    EXPECT_EQ(ziplistLen(zl), 65536u);
    EXPECT_EQ(rd16(zl + 8), 65535);
    EXPECT_TRUE(ziplistValidateIntegrity(zl, ziplistBlobLen(zl), 1, nullptr, nullptr));

    zl = ziplistDeleteRange(zl, 0, 2);
    EXPECT_EQ(rd16(zl + 8), 65535);  // not maintained while saturated
    // The walk finds a count that fits again and writes it back to the header, as the next check
    // shows.
    EXPECT_EQ(ziplistLen(zl), 65534u);
    EXPECT_EQ(rd16(zl + 8), 65534);
    // This brings the list to exactly 65535 entries, the same value as the saturation mark, so the
    // count is again found by walking.
    zl = ziplistPush(zl, U("2"), 1, ZIPLIST_TAIL);
    EXPECT_EQ(rd16(zl + 8), 65535);
    zfree(zl);
}

TEST(Ziplist, RandomPairsComeFromTheList) {
    unsigned char *zl = fromValues({"k1", "v1", "k2", "2", "k3", "v3"});
    ziplistEntry keys[10], vals[10];

    // Asking for 10 distinct pairs yields just the 3 that exist, in list order.
    EXPECT_EQ(ziplistRandomPairsUnique(zl, 10, keys, vals), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(std::string((char *)keys[i].sval, keys[i].slen), "k" + std::to_string(i + 1));
    }
    // A null sval marks an integer, whose value is then in lval.
    EXPECT_EQ(vals[1].sval, nullptr);
    EXPECT_EQ(vals[1].lval, 2);

    // This variant may repeat pairs, so all 10 slots are filled from a list of three.
    ziplistRandomPairs(zl, 10, keys, vals);
    for (int i = 0; i < 10; i++) {
        std::string k((char *)keys[i].sval, keys[i].slen);
        ASSERT_TRUE(k == "k1" || k == "k2" || k == "k3");
        if (k == "k2") {
            EXPECT_EQ(vals[i].lval, 2);
        } else {
            EXPECT_EQ(std::string((char *)vals[i].sval, vals[i].slen), "v" + k.substr(1));
        }
    }

    ziplistEntry key, val;
    // The 3 is the number of pairs, not of entries, of which there are 6.
    ziplistRandomPair(zl, 3, &key, &val);
    EXPECT_EQ(key.slen, 2u);
    ziplistRandomPair(zl, 3, &key, nullptr);

    EXPECT_EQ(ziplistRandomPairsUnique(zl, 2, keys, nullptr), 2u);
    // Both svals point into the blob, so comparing addresses compares list positions. These
    // pointers do not outlive the list.
    EXPECT_LT(keys[0].sval, keys[1].sval);  // blob order, no repeats
    zfree(zl);
}

TEST(Ziplist, SafeToAddStopsAtOneGibibyte) {
    const size_t gib = size_t(1) << 30;
    EXPECT_TRUE(ziplistSafeToAdd(nullptr, gib));
    EXPECT_FALSE(ziplistSafeToAdd(nullptr, gib + 1));
    unsigned char *zl = ziplistNew();
    // An empty list is already 11 bytes, so this addition lands exactly on the limit and one byte
    // more goes over.
    EXPECT_TRUE(ziplistSafeToAdd(zl, gib - 11));
    EXPECT_FALSE(ziplistSafeToAdd(zl, gib - 10));
    // A plain sum would wrap round to 10 and look small, so the check has to reject this without
    // overflowing.
    EXPECT_FALSE(ziplistSafeToAdd(zl, SIZE_MAX));
    zfree(zl);
}

// ---- Validation of outside blobs ---------------------------------------------------------

namespace {

// A sound list of a small string, an integer, a 300-byte string (so the next prevlen takes
// five bytes) and a tail string.
Bytes sampleBlob() {
    unsigned char *zl = fromValues({"abc", "1000", std::string(300, 's'), "end"});
    Bytes b = blob(zl);
    zfree(zl);
    return b;
}

// Writes little-endian, the reverse of rd32. There is no bounds check, so off + 3 must lie inside
// the vector.
void put32(Bytes &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = (v >> (8 * i)) & 0xff;
}

// Validates a copy in an allocation of exactly its size, so any overread trips ASan.
int validate(const Bytes &b, int deep) {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[b.size() ? b.size() : 1]);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!b.empty()) memcpy(buf.get(), b.data(), b.size());
    return ziplistValidateIntegrity(buf.get(), b.size(), deep, nullptr, nullptr);
}

}  // namespace

TEST(ZiplistValidate, RejectsEachCorruption) {
    const Bytes good = sampleBlob();
    // Offsets in the sample: entries at 10 ("abc"), 15 (1000), 19 (300 bytes), 322 ("end").
    ASSERT_EQ(good.size(), 332u);
    // 0xFE shows that the last entry opens with a wide prevlen. Its value fills bytes 323 to 326
    // and its string header is at 327, which the cases below rely on.
    ASSERT_EQ(good[322], 0xFE);

    struct Case {
        const char *what;
        Bytes blob;
        // Says whether the shallow check, which does not walk the entries, lets the blob through.
        // The deep check must reject every case.
        bool shallowAccepts;
    };
    std::vector<Case> cases;
    auto mutate = [&](const char *what, bool shallowAccepts, auto fn) {
        // Each case starts from a fresh copy, so it carries just its own damage.
        Bytes b = good;
        fn(b);
        cases.push_back({what, b, shallowAccepts});
    };

    cases.push_back({"size 10", Bytes{0x0A, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0xFF}, false});
    cases.push_back({"empty", Bytes{}, false});
    mutate("zlbytes larger than the size", false, [](Bytes &b) { put32(b, 0, b.size() + 1); });
    mutate("zlbytes smaller than the size", false, [](Bytes &b) { put32(b, 0, b.size() - 1); });
    mutate("no end byte", false, [](Bytes &b) { b.back() = 0x00; });
    mutate("zltail past the end", false, [](Bytes &b) { put32(b, 4, b.size()); });
    // 19 is the start of a real entry, the 300-byte string, but another entry follows it. Seeing
    // that takes a walk.
    mutate("zltail not at the last entry", true, [](Bytes &b) { put32(b, 4, 19); });
    // The first entry is 1 + 1 + 3 = 5 bytes, so 5 is the correct value here.
    mutate("prevlen does not match", true, [](Bytes &b) { b[15] = 4; });
    mutate("first prevlen not 0", true, [](Bytes &b) { b[10] = 1; });
    // Far from the end byte (the decoder's fast path) and pointing into the header.
    mutate("prevlen reaching into the header", true, [](Bytes &b) { b[15] = 200; });
    mutate("prevlen reaching before the blob", true, [](Bytes &b) { put32(b, 323, 0xFFFFFFF0u); });
    mutate("encoding 0xC1", true, [](Bytes &b) { b[16] = 0xC1; });
    mutate("encoding 0xD5", true, [](Bytes &b) { b[16] = 0xD5; });
    mutate("encoding 0xEF", true, [](Bytes &b) { b[16] = 0xEF; });
    mutate("encoding 0xFF mid-list", true, [](Bytes &b) { b[16] = 0xFF; });
    // 0x3F claims 63 bytes of data from offset 328, while only three bytes stand before the end
    // byte.
    mutate("6-bit string running past the end byte", true, [](Bytes &b) { b[327] = 0x3F; });
    // The claimed length is 0xFFFFFFF0. In 32-bit arithmetic the end of this entry, 19 + 6 + that
    // length, would wrap to offset 9 and look in bounds.
    mutate("32-bit string length near 4 GiB", true, [](Bytes &b) {
        b[20] = 0x80;
        b[21] = 0xFF;
        b[22] = 0xFF;
        b[23] = 0xFF;
        b[24] = 0xF0;
    });
    mutate("wrong count", true, [](Bytes &b) { b[8] = 3; });
    // The walk would stop at 322, although the blob's real end byte is at 331.
    mutate("end byte before the end", true, [](Bytes &b) { b[322] = 0xFF; });
    // Header fields cut by the end of the blob: a five-byte prevlen at the last entry byte.
    cases.push_back({"prevlen field cut by the end", Bytes{0x0E, 0, 0, 0, 0x0A, 0, 0, 0, 2, 0, 0x00, 0x00, 0xFE, 0xFF}, true});
    cases.push_back({"empty list with a tail offset inside the header",
                     Bytes{0x0B, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0xFF}, true});

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validate(c.blob, 1), 0);
        EXPECT_EQ(validate(c.blob, 0), c.shallowAccepts ? 1 : 0);
    }
}

TEST(ZiplistValidate, AcceptsSoundBlobs) {
    Bytes good = sampleBlob();
    EXPECT_EQ(validate(good, 1), 1);
    EXPECT_EQ(validate(good, 0), 1);

    Bytes saturated = good;
    saturated[8] = 0xFF;
    saturated[9] = 0xFF;
    // 65535 means the count is not known from the header, so it is accepted with only four entries
    // present.
    EXPECT_EQ(validate(saturated, 1), 1);

    Bytes empty = {0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(validate(empty, 1), 1);
    empty[8] = 0xFF;
    empty[9] = 0xFF;
    EXPECT_EQ(validate(empty, 1), 1);

    // A five-byte prevlen holding a small value is legal.
    Bytes wide = {0x13, 0, 0, 0, 0x0C, 0, 0, 0, 2, 0, 0x00, 0xF2, 0xFE, 2, 0, 0, 0, 0xF3, 0xFF};
    // The first entry fills bytes 10 and 11, so the second starts at 12 and its field rightly
    // holds 2. Deletes and inserts can leave such wide fields behind, so validation has to allow
    // them.
    EXPECT_EQ(validate(wide, 1), 1);
}

TEST(ZiplistValidate, CallbackSeesEveryEntryAndCanReject) {
    Bytes good = sampleBlob();
    struct Seen {
        int calls = 0;
        // Calls are numbered from 0, so -1 matches none and every entry is accepted.
        int rejectAt = -1;
    } seen;
    // A lambda without captures converts to a plain function pointer, so its state has to travel
    // through the data argument.
    auto cb = [](unsigned char *, void *data) -> int {
        auto *s = static_cast<Seen *>(data);
        // Nonzero accepts the entry. The counter goes up even on a rejection, so calls includes
        // the refused entry.
        return s->calls++ != s->rejectAt;
    };
    EXPECT_EQ(ziplistValidateIntegrity(good.data(), good.size(), 1, cb, &seen), 1);
    EXPECT_EQ(seen.calls, 4);
    // Resets the counter and rejects the third entry. Validation must stop right there, leaving
    // the fourth unvisited and calls at 3.
    seen = {0, 2};
    EXPECT_EQ(ziplistValidateIntegrity(good.data(), good.size(), 1, cb, &seen), 0);
    EXPECT_EQ(seen.calls, 3);
}
