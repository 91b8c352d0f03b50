// The client library's own strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hisds.h"

namespace {

// Pins down the behaviour of the library's length-prefixed strings: header kinds, growth, editing
// in place, formatting, splitting and quoting. An hisds points at its text, and the byte before it
// holds the kind, which kindOf reads. The str helper copies by stored length, so embedded NULs
// take part in comparisons. Calls that may reallocate return the string to use from then on, which
// is why the tests assign the result back to the same variable.
int kindOf(hisds s) { return s[-1] & HI_SDS_TYPE_MASK; }

std::string str(hisds s) { return std::string(s, hi_sdslen(s)); }

TEST(hiquarvSds, NewEmptyIsKindOneAndTerminated) {
    hisds s = hi_sdsnewlen(nullptr, 0);
    // Length 0 would fit the smallest kind, but an empty string gets the next one, which can
    // record free space for appending.
    EXPECT_EQ(kindOf(s), HI_SDS_TYPE_8);
    EXPECT_EQ(hi_sdslen(s), 0u);
    EXPECT_EQ(s[0], '\0');
    hi_sdsfree(s);
}

TEST(hiquarvSds, KindFollowsLengthWithBoundsBelow255And65535) {
    // The lengths sit on both sides of each switch: 31 is the last for the smallest kind, and 255
    // and 65535 already move up.
    struct { size_t len; int kind; } cases[] = {
        {31, HI_SDS_TYPE_5}, {32, HI_SDS_TYPE_8}, {254, HI_SDS_TYPE_8},
        {255, HI_SDS_TYPE_16}, {65534, HI_SDS_TYPE_16}, {65535, HI_SDS_TYPE_32},
    };
    for (auto &c : cases) {
        std::string text(c.len, 'x');
        hisds s = hi_sdsnewlen(text.data(), text.size());
        EXPECT_EQ(kindOf(s), c.kind) << c.len;
        EXPECT_EQ(str(s), text);
        hi_sdsfree(s);
    }
}

TEST(hiquarvSds, GrowthDoublesBelowOneMegabyteThenAddsOne) {
    hisds s = hi_sdsempty();
    s = hi_sdscatlen(s, "0123456789", 10);
    // Below 1 MB the needed length is doubled: (0 + 10) * 2 = 20.
    EXPECT_EQ(hi_sdsalloc(s), 20u);
    hi_sdsfree(s);

    s = hi_sdsempty();
    s = hi_sdsMakeRoomFor(s, 1572864);
    // From 1 MB on, a fixed 1 MB is added: 1572864 + 1048576 = 2621440.
    EXPECT_EQ(hi_sdsalloc(s), 2621440u);
    hi_sdsfree(s);
}

TEST(hiquarvSds, AppendingToKindZeroMovesToLargerKind) {
    hisds s = hi_sdsnew("abc");
    ASSERT_EQ(kindOf(s), HI_SDS_TYPE_5);
    // The smallest kind reports no free space, so even a one-byte append has to move the string.
    EXPECT_EQ(hi_sdsavail(s), 0u);
    s = hi_sdscat(s, "d");
    EXPECT_GE(kindOf(s), HI_SDS_TYPE_8);
    EXPECT_EQ(str(s), "abcd");
    s = hi_sdsRemoveFreeSpace(s);
    EXPECT_EQ(kindOf(s), HI_SDS_TYPE_5);
    EXPECT_EQ(str(s), "abcd");
    // One header byte, four of text and the terminator.
    EXPECT_EQ(hi_sdsAllocSize(s), 1u + 4u + 1u);
    hi_sdsfree(s);
}

TEST(hiquarvSds, BinarySafeAppendCopyAndCompare) {
    hisds s = hi_sdsnewlen("a\0b", 3);
    s = hi_sdscatlen(s, "\0c", 2);
    EXPECT_EQ(str(s), std::string("a\0b\0c", 5));
    s = hi_sdscpylen(s, "xyz", 3);
    EXPECT_EQ(str(s), "xyz");

    hisds a = hi_sdsnew("abc"), b = hi_sdsnew("abcd"), c = hi_sdsnew("b");
    // The first three bytes are equal, so the shorter string sorts first. Where bytes differ, as
    // in the next check, the test relies on the sign alone.
    EXPECT_EQ(hi_sdscmp(a, b), -1);
    EXPECT_GT(hi_sdscmp(c, b), 0);
    EXPECT_EQ(hi_sdscmp(a, a), 0);
    hi_sdsfree(a), hi_sdsfree(b), hi_sdsfree(c), hi_sdsfree(s);
}

TEST(hiquarvSds, RangeKeepsInclusiveSpan) {
    // Both ends are included and negative positions count from the end, -1 being the last byte.
    // Positions outside are clamped, so {-100, -1} keeps everything and {2, 100} gives "llo". A
    // start at the length or after the end gives an empty string.
    struct { ssize_t start, end; const char *want; } cases[] = {
        {1, -1, "ello"}, {0, 0, "h"}, {5, 10, ""}, {-100, -1, "hello"}, {3, 1, ""}, {2, 100, "llo"},
    };
    for (auto &c : cases) {
        hisds s = hi_sdsnew("hello");
        EXPECT_EQ(hi_sdsrange(s, c.start, c.end), 0);
        EXPECT_EQ(str(s), c.want) << c.start << "," << c.end;
        EXPECT_EQ(s[hi_sdslen(s)], '\0');
        hi_sdsfree(s);
    }
}

TEST(hiquarvSds, TrimAlwaysRemovesNulAtEnds) {
    // The set names just the space, yet the NULs at both ends go too; the space between "xx" and
    // "x" stays because trimming works from the ends inwards.
    hisds s = hi_sdsnewlen("\0 xx x \0", 8);
    s = hi_sdstrim(s, " ");
    EXPECT_EQ(str(s), "xx x");
    hi_sdsfree(s);
    s = hi_sdsnew("aaa");
    s = hi_sdstrim(s, "a");
    EXPECT_EQ(hi_sdslen(s), 0u);
    hi_sdsfree(s);
}

TEST(hiquarvSds, IncrLenAfterWritingIntoFreeSpace) {
    hisds s = hi_sdsnew("ab");
    s = hi_sdsMakeRoomFor(s, 10);
    // Making room leaves the length alone, so the caller writes past the end and then reports the
    // count. A negative count shortens instead: 4 - 3 = 1 leaves "a".
    memcpy(s + 2, "cd", 2);
    hi_sdsIncrLen(s, 2);
    EXPECT_EQ(str(s), "abcd");
    hi_sdsIncrLen(s, -3);
    EXPECT_EQ(str(s), "a");
    hi_sdsfree(s);
}

TEST(hiquarvSdsDeathTest, IncrLenBeyondCapacityAborts) {
    hisds s = hi_sdsnew("ab");
    s = hi_sdsMakeRoomFor(s, 4);
    size_t cap = hi_sdsalloc(s);
    // The string already holds 2 bytes, so adding the whole capacity overshoots by 2; -3 would
    // take more than the 2 there are. Each death check runs in a child process, so s stays usable
    // here.
    EXPECT_DEATH(hi_sdsIncrLen(s, (int)cap), "assertion failed");
    EXPECT_DEATH(hi_sdsIncrLen(s, -3), "assertion failed");
    hi_sdsfree(s);
}

TEST(hiquarvSds, GrowZeroFillsNewBytes) {
    hisds s = hi_sdsnew("x");
    s = hi_sdsgrowzero(s, 40);
    ASSERT_EQ(hi_sdslen(s), 40u);
    // Byte 0 is the original "x"; the 39 added bytes must be zero.
    for (int i = 1; i < 40; i++) EXPECT_EQ(s[i], '\0');
    hi_sdsfree(s);
}

TEST(hiquarvSds, NumbersAndFormats) {
    // Room for 20 characters and the terminator: the smallest long long is a sign and 19 digits,
    // the largest unsigned one 20 digits.
    char buf[21];
    EXPECT_EQ(hi_sdsll2str(buf, LLONG_MIN), 20);
    EXPECT_STREQ(buf, "-9223372036854775808");
    EXPECT_EQ(hi_sdsull2str(buf, ULLONG_MAX), 20);
    EXPECT_STREQ(buf, "18446744073709551615");

    hisds s = hi_sdsfromlonglong(-42);
    EXPECT_EQ(str(s), "-42");
    s = hi_sdscatprintf(s, "|%05d|%s", 7, "z");
    EXPECT_EQ(str(s), "-42|00007|z");
    hisds t = hi_sdsnew("S");
    s = hi_sdscatfmt(s, "|%s%S%i%I%u%U%d%%", "a", t, -1, (long long)LLONG_MIN, 3u, (unsigned long long)ULLONG_MAX);
    EXPECT_EQ(str(s), "-42|00007|z|aS-1-922337203685477580831844674407370955161" "5d%");
    hi_sdsfree(s), hi_sdsfree(t);
}

TEST(hiquarvSds, PrintfLongerThanStackBuffer) {
    std::string big(5000, 'q');
    hisds s = hi_sdscatprintf(hi_sdsempty(), "<%s>", big.c_str());
    EXPECT_EQ(str(s), "<" + big + ">");
    hi_sdsfree(s);
}

TEST(hiquarvSds, SplitLenTokens) {
    // Adjacent separators and a trailing one produce empty tokens, so "a,b,,c," gives five.
    struct { const char *text; const char *sep; std::vector<std::string> want; } cases[] = {
        {"a,b,,c,", ",", {"a", "b", "", "c", ""}},
        {"x", "--", {"x"}},
        {"a--b", "--", {"a", "b"}},
    };
    for (auto &c : cases) {
        int count;
        hisds *tok = hi_sdssplitlen(c.text, (int)strlen(c.text), c.sep, (int)strlen(c.sep), &count);
        ASSERT_NE(tok, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < count; i++) got.push_back(str(tok[i]));
        EXPECT_EQ(got, c.want) << c.text;
        hi_sdsfreesplitres(tok, count);
    }
    // Starts at 7 to prove the call writes the count. Empty text gives a non-null result with no
    // tokens, while an empty separator gives null.
    int count = 7;
    hisds *tok = hi_sdssplitlen("", 0, ",", 1, &count);
    ASSERT_NE(tok, nullptr);
    EXPECT_EQ(count, 0);
    hi_sdsfreesplitres(tok, count);
    EXPECT_EQ(hi_sdssplitlen("a", 1, "", 0, &count), nullptr);
}

TEST(hiquarvSds, SplitArgsQuotingAndErrors) {
    // Double quotes decode escapes, so \x41 becomes "A"; with invalid hex digits the backslash is
    // dropped and "xzz" remains. Single quotes accept \' for a quote. A vertical tab does not
    // separate words. A blank line is a success with no arguments, so null is left to mean an
    // error.
    struct { const char *line; std::vector<std::string> want; } ok[] = {
        {"set \"a b\" c", {"set", "a b", "c"}},
        {"'it\\'s'", {"it's"}},
        {"\"\\x41\\n\"", {"A\n"}},
        {"\"\\xzz\"", {"xzz"}},
        {"a\vb", {"a\vb"}},
        {"", {}},
        {"   \t ", {}},
    };
    for (auto &c : ok) {
        int argc = -1;
        hisds *argv = hi_sdssplitargs(c.line, &argc);
        ASSERT_NE(argv, nullptr) << c.line;
        std::vector<std::string> got;
        for (int i = 0; i < argc; i++) got.push_back(str(argv[i]));
        EXPECT_EQ(got, c.want) << c.line;
        hi_sdsfreesplitres(argv, argc);
    }
    // A closing quote must be followed by a separator or the end of the line, and each quote must
    // be closed. On failure the count is set to 0.
    for (const char *bad : {"\"abc\"x", "'abc'x", "\"unterminated", "'unterminated"}) {
        int argc = -1;
        EXPECT_EQ(hi_sdssplitargs(bad, &argc), nullptr) << bad;
        EXPECT_EQ(argc, 0);
    }
}

TEST(hiquarvSds, CatReprEscapes) {
    // Ten bytes, among them quote, backslash, the named escapes and two that have no short form
    // and come out as \x01 and \xff. The result carries its own surrounding quotes.
    hisds s = hi_sdscatrepr(hi_sdsempty(), "a\x01\"\\\n\r\t\a\b\xff", 10);
    EXPECT_EQ(str(s), "\"a\\x01\\\"\\\\\\n\\r\\t\\a\\b\\xff\"");
    hi_sdsfree(s);
}

TEST(hiquarvSds, CaseMapJoin) {
    hisds s = hi_sdsnew("AbC");
    hi_sdstolower(s);
    EXPECT_EQ(str(s), "abc");
    hi_sdstoupper(s);
    EXPECT_EQ(str(s), "ABC");
    // Characters are paired by position, A with x and B with y; "C" is not listed and stays.
    s = hi_sdsmapchars(s, "AB", "xy", 2);
    EXPECT_EQ(str(s), "xyC");
    hi_sdsfree(s);

    char a[] = "a", b[] = "b", sep[] = ", ";
    char *argv[] = {a, b};
    s = hi_sdsjoin(argv, 2, sep);
    EXPECT_EQ(str(s), "a, b");
    // hi_sdsjoin takes NUL-terminated texts, whereas hi_sdsjoinsds goes by stored lengths and so
    // keeps a part that is a single NUL.
    hisds parts[] = {hi_sdsnew("x"), hi_sdsnewlen("\0", 1)};
    hisds j = hi_sdsjoinsds(parts, 2, "-", 1);
    EXPECT_EQ(str(j), std::string("x-\0", 3));
    hi_sdsfree(s), hi_sdsfree(j), hi_sdsfree(parts[0]), hi_sdsfree(parts[1]);
}

} // namespace
