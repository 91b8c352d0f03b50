/*
 * Checks the listpack byte format and the calls that build, walk, edit and validate it. A blob is
 * a 4-byte total and a 2-byte count, both low byte first, then elements made of encoding, data and
 * back-length, then the end byte 0xFF. Small helpers build a list, cut out one element's bytes or
 * read its value as text, and the tests combine them. Calls that edit a list return its pointer,
 * and the tests carry on with the returned one. Corrupt blobs are written out by hand and loaded
 * raw.
 */
#include "listpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zmalloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The size comes from the header's total, so this must not be used once a test has forged that
// total; it would read far past the allocation.
Bytes blobOf(unsigned char *lp) { return Bytes(lp, lp + lpBytes(lp)); }

unsigned char *append(unsigned char *lp, const std::string &s) {
    return lpAppend(lp, (unsigned char *)s.data(), (uint32_t)s.size());
}

// The bytes of the single element `text` encodes to, back-length included.
Bytes elementBytes(const std::string &text) {
    unsigned char *lp = append(lpNew(0), text);
    Bytes all = blobOf(lp);
    lpFree(lp);
    // Drops the six header bytes and the end byte. For "127" the blob has 9 bytes and 7F 01
    // remains.
    return Bytes(all.begin() + 6, all.end() - 1);
}

// The element's value as text, whichever form it is stored in.
std::string valueOf(unsigned char *p) {
    // lpGet renders an integer into buf but returns a string from elsewhere. The copy into
    // std::string is made before buf goes out of scope.
    unsigned char buf[LP_INTBUF_SIZE];
    int64_t len;
    unsigned char *s = lpGet(p, &len, buf);
    return std::string((const char *)s, (size_t)len);
}

// Copies a blob into its own exact-size allocation, as a loader would.
unsigned char *load(const Bytes &b) {
    unsigned char *lp = (unsigned char *)zmalloc(b.size());
    memcpy(lp, b.data(), b.size());
    return lp;
}

TEST(Listpack, NewIsTheSevenByteEmptyForm) {
    unsigned char *lp = lpNew(0);
    // The total of 7 counts the six header bytes and the end byte.
    EXPECT_EQ(blobOf(lp), (Bytes{0x07, 0, 0, 0, 0, 0, 0xFF}));
    EXPECT_EQ(lpLength(lp), 0u);
    EXPECT_EQ(lpFirst(lp), nullptr);
    EXPECT_EQ(lpLast(lp), nullptr);
    EXPECT_EQ(lpSeek(lp, 0), nullptr);
    EXPECT_EQ(lpSeek(lp, -1), nullptr);
    EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1), 1);
    lpFree(lp);
    lpFree(nullptr);
}

TEST(Listpack, AppendWritesGoldenBytes) {
    unsigned char *lp = lpNew(0);
    lp = append(lp, "127");
    lp = append(lp, "128");
    lp = append(lp, "-1");
    lp = append(lp, "ab");
    // The elements take 2, 3, 3 and 4 bytes, so the total is 6 + 12 + 1 = 19 = 0x13.
    EXPECT_EQ(blobOf(lp), (Bytes{0x13, 0, 0, 0, 4, 0,        // total 19, four elements
                                 0x7F, 0x01,                 // 7-bit 127
                                 0xC0, 0x80, 0x02,           // 13-bit 128, high bits first
                                 0xDF, 0xFF, 0x02,           // 13-bit -1
                                 0x82, 'a', 'b', 0x03,       // 6-bit string
                                 0xFF}));
    lpFree(lp);
}

struct IntCase {
    const char *text;
    Bytes element;
};

TEST(Listpack, IntegersTakeTheSmallestFormAtEachBoundary) {
    // The 13-bit form keeps its top five bits in the first byte: 4095 is 0x0FFF, giving CF FF. The
    // wider forms start with F1 to F4 and then hold the value low byte first, so 4096 (0x1000)
    // becomes F1 00 10. Negative values are two's complement in either order, hence D0 00 for
    // -4096. The last byte counts the ones before it.
    const IntCase cases[] = {
        {"0", {0x00, 0x01}},
        {"127", {0x7F, 0x01}},
        {"128", {0xC0, 0x80, 0x02}},
        {"4095", {0xCF, 0xFF, 0x02}},
        {"-1", {0xDF, 0xFF, 0x02}},
        {"-4096", {0xD0, 0x00, 0x02}},
        {"4096", {0xF1, 0x00, 0x10, 0x03}},
        {"-4097", {0xF1, 0xFF, 0xEF, 0x03}},
        {"32767", {0xF1, 0xFF, 0x7F, 0x03}},
        {"-32768", {0xF1, 0x00, 0x80, 0x03}},
        {"32768", {0xF2, 0x00, 0x80, 0x00, 0x04}},
        {"-32769", {0xF2, 0xFF, 0x7F, 0xFF, 0x04}},
        {"8388607", {0xF2, 0xFF, 0xFF, 0x7F, 0x04}},
        {"-8388608", {0xF2, 0x00, 0x00, 0x80, 0x04}},
        {"8388608", {0xF3, 0x00, 0x00, 0x80, 0x00, 0x05}},
        {"2147483647", {0xF3, 0xFF, 0xFF, 0xFF, 0x7F, 0x05}},
        {"-2147483648", {0xF3, 0x00, 0x00, 0x00, 0x80, 0x05}},
        {"2147483648", {0xF4, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x09}},
        {"-2147483649", {0xF4, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x09}},
        {"9223372036854775807", {0xF4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x09}},
        {"-9223372036854775808", {0xF4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x09}},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(elementBytes(c.text), c.element);

        unsigned char *lp = append(lpNew(0), c.text);
        int64_t v;
        // Without a buffer lpGet returns null for an integer and leaves the number in v, so null
        // means success here.
        EXPECT_EQ(lpGet(lpFirst(lp), &v, nullptr), nullptr);
        EXPECT_EQ(v, strtoll(c.text, nullptr, 10));
        EXPECT_EQ(valueOf(lpFirst(lp)), c.text);
        lpFree(lp);
    }
}

// A text may become an integer only if printing that integer gives back the same bytes. "01" would
// return as "1", so it stays a string: 82 '0' '1' 03.
TEST(Listpack, NonCanonicalNumbersAreStoredAsStrings) {
    for (const char *text : {"01", "-0", "+1", "1 ", " 1", "", "-", "1a", "9223372036854775808",
                             "-9223372036854775809", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        size_t n = strlen(text);
        // The longest text here has 20 characters, so a 6-bit length and a one-byte back-length
        // are enough.
        Bytes expect{(unsigned char)(0x80 | n)};
        expect.insert(expect.end(), text, text + n);
        expect.push_back((unsigned char)(n + 1));
        EXPECT_EQ(elementBytes(text), expect);
        int64_t v;
        EXPECT_EQ(lpStringToInt64(text, n, &v), 0);
    }
}

TEST(Listpack, StringToInt64AcceptsTheWholeSignedRange) {
    int64_t v;
    // The magnitude of INT64_MIN is one more than INT64_MAX, so a parser that builds a positive
    // int64_t and then negates it would overflow here.
    ASSERT_EQ(lpStringToInt64("-9223372036854775808", 20, &v), 1);
    EXPECT_EQ(v, INT64_MIN);
    ASSERT_EQ(lpStringToInt64("9223372036854775807", 19, &v), 1);
    EXPECT_EQ(v, INT64_MAX);
    ASSERT_EQ(lpStringToInt64("0", 1, &v), 1);
    EXPECT_EQ(v, 0);
    // Only the given length is read.
    ASSERT_EQ(lpStringToInt64("123abc", 3, &v), 1);
    EXPECT_EQ(v, 123);
}

struct StrCase {
    size_t len;
    Bytes head;    // encoding bytes before the data
    Bytes backlen; // bytes after the data
};

// String lengths at the form boundaries, and E at the back-length size boundaries
// (E = 127/128, 16382/16383/16384, 2097150/2097151).
TEST(Listpack, StringFormsAndBackLengthSizesAtTheirBoundaries) {
    // E is the encoding bytes plus the data. The back-length holds it in groups of seven bits,
    // high group first, and bit 7 tells a reader coming from the right to take one more byte. For
    // length 4095, E is 2 + 4095 = 4097 = 32 * 128 + 1, stored as 20 81. E 16383 would fit in 14
    // bits yet takes three bytes, so the size limits must stay exactly as listed.
    const StrCase cases[] = {
        {0, {0x80}, {0x01}},
        {63, {0xBF}, {0x40}},
        {64, {0xE0, 0x40}, {0x42}},
        {125, {0xE0, 0x7D}, {0x7F}},                                           // E 127
        {126, {0xE0, 0x7E}, {0x01, 0x80}},                                     // E 128
        {4095, {0xEF, 0xFF}, {0x20, 0x81}},                                    // E 4097
        {4096, {0xF0, 0x00, 0x10, 0x00, 0x00}, {0x20, 0x85}},                  // E 4101
        {16377, {0xF0, 0xF9, 0x3F, 0x00, 0x00}, {0x7F, 0xFE}},                 // E 16382
        {16378, {0xF0, 0xFA, 0x3F, 0x00, 0x00}, {0x00, 0xFF, 0xFF}},           // E 16383: 3 bytes
        {16379, {0xF0, 0xFB, 0x3F, 0x00, 0x00}, {0x01, 0x80, 0x80}},           // E 16384
        {2097145, {0xF0, 0xF9, 0xFF, 0x1F, 0x00}, {0x7F, 0xFF, 0xFE}},         // E 2097150
        {2097146, {0xF0, 0xFA, 0xFF, 0x1F, 0x00}, {0x00, 0xFF, 0xFF, 0xFF}},   // E 2097151: 4 bytes
    };
    for (const StrCase &c : cases) {
        SCOPED_TRACE(c.len);
        std::string s(c.len, 'x');
        // A different last character makes a shifted or shortened copy fail the comparison below.
        if (c.len) s[c.len - 1] = 'y';
        unsigned char *lp = append(append(lpNew(0), s), "7");
        Bytes blob = blobOf(lp);
        // The constants are the header, the two-byte element "7" and the end byte. Length 126
        // gives 6 + 2 + 126 + 2 + 2 + 1 = 139.
        ASSERT_EQ(blob.size(), 6 + c.head.size() + c.len + c.backlen.size() + 2 + 1);
        EXPECT_EQ(Bytes(blob.begin() + 6, blob.begin() + 6 + c.head.size()), c.head);
        EXPECT_EQ(Bytes(blob.end() - 3 - c.backlen.size(), blob.end() - 3), c.backlen);
        EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1), 1);

        // Walking back over the back-length lands on the string again.
        unsigned char *p = lpPrev(lp, lpLast(lp));
        ASSERT_EQ(p, lp + 6);
        EXPECT_EQ(valueOf(p), s);
        EXPECT_EQ(lpNext(lp, p), lpLast(lp));
        lpFree(lp);
    }
}

TEST(Listpack, InsertBeforeAfterAndReplaceReportTheNewElement) {
    unsigned char *lp = append(append(lpNew(0), "a"), "c");
    unsigned char *newp;
    lp = lpInsert(lp, (unsigned char *)"b", 1, lpFirst(lp), LP_AFTER, &newp);
    EXPECT_EQ(valueOf(newp), "b");
    lp = lpInsert(lp, (unsigned char *)"first", 5, lpFirst(lp), LP_BEFORE, &newp);
    EXPECT_EQ(newp, lpFirst(lp));
    // The list is now first, a, b, c, so index 2 is "b", and replacing it keeps the count at 4.
    lp = lpInsert(lp, (unsigned char *)"1000", 4, lpSeek(lp, 2), LP_REPLACE, &newp);
    EXPECT_EQ(valueOf(newp), "1000");
    ASSERT_EQ(lpLength(lp), 4u);
    std::vector<std::string> got;
    for (unsigned char *p = lpFirst(lp); p; p = lpNext(lp, p)) got.push_back(valueOf(p));
    EXPECT_EQ(got, (std::vector<std::string>{"first", "a", "1000", "c"}));
    EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1), 1);

    // Deleting reports the element that moved into place, then null at the end.
    lp = lpDelete(lp, lpSeek(lp, 2), &newp);
    EXPECT_EQ(valueOf(newp), "c");
    lp = lpDelete(lp, newp, &newp);
    EXPECT_EQ(newp, nullptr);
    EXPECT_EQ(lpLength(lp), 2u);
    lpFree(lp);
}

TEST(Listpack, DeletingTheOnlyElementLeavesTheEmptyForm) {
    unsigned char *lp = append(lpNew(0), "hello");
    // Starts non-null so that the check below proves lpDelete wrote the null.
    unsigned char *newp = lp;
    lp = lpDelete(lp, lpFirst(lp), &newp);
    EXPECT_EQ(newp, nullptr);
    EXPECT_EQ(blobOf(lp), (Bytes{0x07, 0, 0, 0, 0, 0, 0xFF}));
    lpFree(lp);
}

TEST(Listpack, UnknownCountSurvivesChangesAndIsCountedOnDemand) {
    unsigned char *lp = append(append(append(lpNew(0), "x"), "y"), "z");
    // A count of 0xFFFF means the number of elements is unknown. Edits must leave it alone, since
    // adding one would wrap it to 0 and subtracting one would make it a false exact count.
    lp[4] = 0xFF;
    lp[5] = 0xFF;
    lp = append(lp, "w");
    lp = lpDelete(lp, lpFirst(lp), nullptr);
    EXPECT_EQ(lp[4], 0xFF);
    EXPECT_EQ(lp[5], 0xFF);
    EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1), 1);

    // Without a count the seek walks from the end its sign names.
    EXPECT_EQ(valueOf(lpSeek(lp, 0)), "y");
    EXPECT_EQ(valueOf(lpSeek(lp, -1)), "w");
    // y, z and w remain, so 3 and -4 are the first indexes past each end.
    EXPECT_EQ(lpSeek(lp, 3), nullptr);
    EXPECT_EQ(lpSeek(lp, -4), nullptr);

    // Counts by walking and stores the result in the header. It has to come after the seeks, which
    // are meant to run without a count.
    EXPECT_EQ(lpLength(lp), 3u);
    EXPECT_EQ(lp[4], 3);
    EXPECT_EQ(lp[5], 0);
    lpFree(lp);
}

TEST(Listpack, SeekFromBothEnds) {
    unsigned char *lp = lpNew(0);
    const int n = 9;
    for (int i = 0; i < n; i++) lp = append(lp, "e" + std::to_string(i));
    // Runs from -11 to 10, while -9 to 8 are valid: -9 maps to 0, but -10 maps to -1 and must give
    // null.
    for (long i = -n - 2; i <= n + 1; i++) {
        SCOPED_TRACE(i);
        unsigned char *p = lpSeek(lp, i);
        long want = i < 0 ? n + i : i;
        if (want < 0 || want >= n) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(valueOf(p), "e" + std::to_string(want));
        }
    }
    lpFree(lp);
}

TEST(Listpack, InsertPastFourGiBFailsAndLeavesTheListpackUnchanged) {
    // Only the header is consulted before the size check, so a forged total stands in for a
    // listpack close to the limit.
    unsigned char *lp = append(lpNew(0), "a");
    // Taken before the total is forged, as lpBytes would then answer 0xFFFFFFF0.
    size_t n = lpBytes(lp);
    lp[0] = 0xF0;
    lp[1] = 0xFF;
    lp[2] = 0xFF;
    lp[3] = 0xFF;
    Bytes before(lp, lp + n);
    std::string big(32, 'z');
    // The new element needs 1 + 32 + 1 = 34 bytes, which takes the total 18 past 2^32. On failure
    // the old listpack still belongs to the caller, so the null result is not assigned to lp.
    EXPECT_EQ(lpInsert(lp, (unsigned char *)big.data(), (uint32_t)big.size(), lp + 6, LP_BEFORE, nullptr), nullptr);
    EXPECT_EQ(Bytes(lp, lp + n), before);
    lpFree(lp);
}

TEST(Listpack, ShrinkToFitKeepsTheBytes) {
    unsigned char *lp = append(lpNew(4096), "abc");
    // The content is only 12 bytes; the reserved room shows in the allocation alone. Allocators
    // may round sizes up, hence bounds instead of exact values.
    EXPECT_GE(zmalloc_size(lp), 4096u);
    Bytes before = blobOf(lp);
    lp = lpShrinkToFit(lp);
    EXPECT_LT(zmalloc_size(lp), 4096u);
    EXPECT_EQ(blobOf(lp), before);
    lpFree(lp);
}

TEST(Listpack, GetRendersIntegersAsText) {
    unsigned char *lp = append(append(lpNew(0), "-9223372036854775808"), "plain");
    unsigned char buf[LP_INTBUF_SIZE];
    int64_t len;
    unsigned char *s = lpGet(lpFirst(lp), &len, buf);
    EXPECT_EQ(s, buf);
    EXPECT_EQ(std::string((char *)s, len), "-9223372036854775808");
    s = lpGet(lpLast(lp), &len, buf);
    EXPECT_NE(s, buf);
    EXPECT_EQ(std::string((char *)s, len), "plain");
    lpFree(lp);
}

TEST(Listpack, ValidationCallbackSeesEachElementAndCanRefuse) {
    unsigned char *lp = append(append(lpNew(0), "a"), "b");
    int seen = 0;
    // Captures nothing, so it converts to a plain function pointer; the counter travels through
    // the user argument. A nonzero answer lets the walk go on.
    auto count = [](unsigned char *, void *u) -> int { return ++*(int *)u < 100; };
    EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1, count, &seen), 1);
    EXPECT_EQ(seen, 2);
    // p points at the encoding byte, and 0x81 is a string of length 1. "a" passes, then refusing
    // "b" fails the whole validation.
    auto refuse = [](unsigned char *p, void *) -> int { return p[0] != 0x81 || p[1] != 'b'; };
    EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1, refuse, nullptr), 0);
    lpFree(lp);
}

struct CorruptCase {
    const char *rule;
    Bytes blob;
    int shallow; // what the header-only check answers
};

// One blob per rejection rule; each would mislead a walker if accepted.
TEST(Listpack, ValidatorRejectsEachCorruptForm) {
    // The header-only check covers size, total and end byte, so it refuses the first four blobs
    // and passes the rest. In the longer-form case, 81 asks for another byte and finds 00, which
    // still decodes to 1, so comparing values is not enough. Near 4 GiB, 5 + 0xFFFFFFFA plus a
    // five-byte back-length is 2^32 + 4, which 32-bit arithmetic would wrap to 4.
    const CorruptCase cases[] = {
        {"shorter than the empty form", {0x06, 0, 0, 0, 0, 0}, 0},
        {"total differs from size", {0x08, 0, 0, 0, 0, 0, 0xFF}, 0},
        {"total of 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF}, 0},
        {"no end byte", {0x09, 0, 0, 0, 1, 0, 0x05, 0x01, 0x00}, 0},
        {"invalid encoding byte F5", {0x09, 0, 0, 0, 1, 0, 0xF5, 0x01, 0xFF}, 1},
        {"invalid encoding byte FE", {0x09, 0, 0, 0, 1, 0, 0xFE, 0x01, 0xFF}, 1},
        {"back-length disagrees with E", {0x09, 0, 0, 0, 1, 0, 0x05, 0x02, 0xFF}, 1},
        {"back-length in a longer form", {0x09, 0, 0, 0, 1, 0, 0x00, 0x81, 0xFF}, 1},
        {"back-length of five continuation bytes",
         {0x0E, 0, 0, 0, 1, 0, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x85, 0x00, 0xFF}, 1},
        {"count too high", {0x09, 0, 0, 0, 2, 0, 0x05, 0x01, 0xFF}, 1},
        {"count too low", {0x0B, 0, 0, 0, 1, 0, 0x05, 0x01, 0x06, 0x01, 0xFF}, 1},
        {"string runs past the end", {0x0A, 0, 0, 0, 1, 0, 0xBF, 'a', 0x02, 0xFF}, 1},
        {"element overlaps the end byte", {0x09, 0, 0, 0, 1, 0, 0x81, 'a', 0xFF}, 1},
        {"12-bit length cut by the end byte", {0x08, 0, 0, 0, 1, 0, 0xE0, 0xFF}, 1},
        {"32-bit length cut by the end byte", {0x0A, 0, 0, 0, 1, 0, 0xF0, 0x01, 0x00, 0xFF}, 1},
        {"32-bit length near 4 GiB", {0x0D, 0, 0, 0, 1, 0, 0xF0, 0xFA, 0xFF, 0xFF, 0xFF, 0x05, 0xFF}, 1},
        {"64-bit integer cut short", {0x0A, 0, 0, 0, 1, 0, 0xF4, 0x01, 0x02, 0xFF}, 1},
        {"stray end byte before the last", {0x0B, 0, 0, 0, 1, 0, 0x05, 0x01, 0xFF, 0x05, 0xFF}, 1},
    };
    for (const CorruptCase &c : cases) {
        SCOPED_TRACE(c.rule);
        unsigned char *lp = load(c.blob);
        EXPECT_EQ(lpValidateIntegrity(lp, c.blob.size(), 1), 0);
        EXPECT_EQ(lpValidateIntegrity(lp, c.blob.size(), 0), c.shallow);
        zfree(lp);
    }
}

TEST(Listpack, ValidateNextRejectsPositionsOutsideTheElements) {
    unsigned char *lp = append(lpNew(0), "a");
    size_t n = lpBytes(lp);
    unsigned char *p = nullptr;
    EXPECT_EQ(lpValidateNext(lp, &p, n), 0);
    // Offset 5 is the last header byte; elements start at 6.
    p = lp + 5;
    EXPECT_EQ(lpValidateNext(lp, &p, n), 0);
    p = lp + n;
    EXPECT_EQ(lpValidateNext(lp, &p, n), 0);
    p = lpValidateFirst(lp);
    ASSERT_EQ(lpValidateNext(lp, &p, n), 1);
    // Landing on the end byte is a success, and the next call also returns 1 but sets p to null. A
    // walk must stop at that null, because passing null back in returns 0, the answer for
    // corruption.
    EXPECT_EQ(p, lp + n - 1);
    ASSERT_EQ(lpValidateNext(lp, &p, n), 1);
    EXPECT_EQ(p, nullptr);
    lpFree(lp);
}

TEST(ListpackDeathTest, WalkingIntoACorruptElementAsserts) {
    // The first element is well formed; the second, 06, has back-length 07 where 01 belongs.
    // lpNext checks the element it arrives at.
    Bytes blob{0x0B, 0, 0, 0, 2, 0, 0x05, 0x01, 0x06, 0x07, 0xFF};
    unsigned char *lp = load(blob);
    unsigned char *first = lpFirst(lp);
    // The statement runs in a child process, so lp is still intact afterwards and must be freed.
    // The pattern is the assertion's own text, so renaming its variables breaks this test.
    EXPECT_DEATH(lpNext(lp, first), "lpValidateNext\\(lp, &p, lpbytes\\)");
    zfree(lp);
}

}  // namespace
