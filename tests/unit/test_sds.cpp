/*
 * Exercises the sds string library: which header a string gets, how it grows and shrinks, how
 * shared copies count their holders, and what the text helpers return. Small readers look at the
 * header in front of the text, and the tests compare it with the block the allocator gave. A call
 * that may move a string returns the pointer to use from then on, so its result is stored back.
 * sdsdupshared adds a holder to a shared string and sdsfree removes one, so a test must free once
 * for each holder. Assertions that end the process are checked with death tests.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sds.h"
#include "zmalloc.h"

#include "allocator_null.h"

namespace {

// The flags byte sits directly before the text in each header, so the kind can be read before the
// header's size is known.
int kindOf(const char *s) { return s[-1] & SDS_TYPE_MASK; }
// Capacity for text alone: the header and the terminator are not counted.
size_t allocOf(const char *s) { return sdslen(s) + sdsavail(s); }
// Valid only for a SDS_TYPE_REFCOUNTED string; with another kind this would read bytes that are
// not a count.
unsigned refcountOf(const char *s) { return SDS_HDR(refcount, s)->refcount; }
// Copies by recorded length, so zero bytes inside the text are compared too.
std::string str(const char *s) { return std::string(s, sdslen(s)); }

// The kind is used as an index, so the order must follow the SDS_TYPE values. The sizes themselves
// are pinned by HeaderStructSizesArePacked.
size_t hdrSize(int kind) {
    static const size_t sizes[] = {1, 3, 5, 9, 17, 11};
    return sizes[kind];
}

size_t kindMax(int kind) {
    switch (kind) {
    case SDS_TYPE_8: return 255;
    case SDS_TYPE_16: return 65535;
    case SDS_TYPE_32: return UINT32_MAX;
    }
    // Other kinds get no cap here.
    return SIZE_MAX;
}

// The capacity recorded in the header must be what the allocator really gave, capped by
// the field's width; anything larger lets writes run past the block.
void expectAllocMatchesBlock(const char *s) {
    int kind = kindOf(s);
    size_t usable = zmalloc_size(sdsAllocPtr(s));
    // The block also holds the header and one terminator. With a 3-byte header, 320 usable bytes
    // leave 316, which an 8-bit field can only record as 255.
    size_t expected = usable - hdrSize(kind) - 1;
    if (expected > kindMax(kind)) expected = kindMax(kind);
    EXPECT_EQ(allocOf(s), expected);
    // Less or equal, because a capped capacity accounts for fewer bytes than the block has.
    EXPECT_LE(sdsAllocSize(s), usable);
}

// Builds a string without free space, so that the next append has to reallocate. The caller owns
// the result.
sds exact(size_t len, char fill = 'a') {
    std::string text(len, fill);
    return sdsRemoveFreeSpace(sdsnewlen(text.data(), len));
}

}  // namespace

// Increments that would leave the valid range must stop the process, both upwards and downwards:
// -41 on a length of 40 would go below zero. The expected texts are regular expressions, hence the
// escaped plus signs and parentheses.
TEST(SdsDeathTest, IncrLenOutsideBoundsAsserts) {
    struct Case {
        size_t len;
        ssize_t incr;
        const char *text;  // part of the failed assertion
    } cases[] = {
        {3, 0, "oldlen\\+incr < 32"},   // kind 0 refuses a zero increment
        {3, 29, "oldlen\\+incr < 32"},  // kind 0 holds at most 31 bytes
        {3, -4, "oldlen\\+incr < 32"},
        {40, 1000, "sh->alloc-sh->len >= incr"},  // kind 1, past the free space
        {40, -41, "sh->alloc-sh->len >= incr"},
        {300, 70000, "sh->alloc-sh->len >= incr"},  // kind 2
        {70000, -70001, "sh->alloc-sh->len >= \\(unsigned int\\)incr"},  // kind 3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        sds s = sdsnewlen(nullptr, c.len);
        // The statement runs in a child process, so the string here is unchanged and still has to
        // be freed.
        EXPECT_DEATH(sdsIncrLen(s, c.incr), c.text);
        sdsfree(s);
    }
}

TEST(SdsDeathTest, SharedStringCannotBeEditedInPlaceWhileShared) {
    const char *kShared = "Refcount\\(s\\) == 1";
    sds src = sdsnew("shared text");
    sds a = sdsdupshared(src);
    sdsfree(src);
    // The second holder raises the count to 2, which is what makes the edits below fail.
    sds b = sdsdupshared(a);
    ASSERT_EQ(a, b);
    EXPECT_DEATH(sdsIncrLen(a, -1), kShared);
    EXPECT_DEATH(sdsclear(a), kShared);
    EXPECT_DEATH(sdstrim(a, "s"), kShared);
    EXPECT_DEATH(sdsrange(a, 1, 2), kShared);
    EXPECT_DEATH(sdstoupper(a), kShared);
    EXPECT_DEATH(sdscpy(a, "x"), kShared);
    EXPECT_DEATH(sdsmapchars(a, "s", "S", 1), kShared);
    // Each edit died in its own child process, so this shows only that the parent's copy is whole
    // before both holders let go.
    EXPECT_EQ(str(a), "shared text");
    sdsfree(b);
    sdsfree(a);
}

TEST(SdsDeathTest, SharedStringCannotGrowThroughIncrLen) {
    sds src = sdsnew("abc");
    sds a = sdsdupshared(src);
    sdsfree(src);
    // Even a sole holder may not grow this way, since a shared block is made without free space.
    EXPECT_DEATH(sdsIncrLen(a, 1), "incr <= 0");
    sdsIncrLen(a, -1);  // an unshared copy may drop bytes
    EXPECT_EQ(str(a), "ab");
    sdsfree(a);
}

// Lengths on both sides of each limit, checked for kind, contents, terminator and block start. The
// empty string is the exception to the order: it gets SDS_TYPE_8, although SDS_TYPE_5 could hold
// it.
TEST(Sds, HeaderKindFollowsLength) {
    struct Case {
        size_t len;
        int kind;
    } cases[] = {
        {0, SDS_TYPE_8},      {1, SDS_TYPE_5},      {31, SDS_TYPE_5},     {32, SDS_TYPE_8},
        {255, SDS_TYPE_8},    {256, SDS_TYPE_16},   {65535, SDS_TYPE_16}, {65536, SDS_TYPE_32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string text(c.len, 'k');
        sds s = sdsnewlen(text.data(), c.len);
        EXPECT_EQ(kindOf(s), c.kind);
        EXPECT_EQ(str(s), text);
        EXPECT_EQ(s[c.len], '\0');
        if (c.kind == SDS_TYPE_5) {
            // This kind records no capacity, so it reports no free space whatever the allocator
            // gave. Its size is flags byte, text and terminator: 33 for 31 characters.
            EXPECT_EQ(sdsavail(s), 0u);
            EXPECT_EQ(sdsAllocSize(s), 1 + c.len + 1);
        } else {
            expectAllocMatchesBlock(s);
        }
        // The block starts one header before the text, for example 5 bytes before it at length
        // 256.
        EXPECT_EQ(sdsAllocPtr(s), static_cast<void *>(s - hdrSize(c.kind)));
        sdsfree(s);
    }
}

// Padding in any of these structs would shift the flags byte away from s[-1] and break finding the
// header from the text pointer.
TEST(Sds, HeaderStructSizesArePacked) {
    EXPECT_EQ(sizeof(sdshdr5), 1u);
    EXPECT_EQ(sizeof(sdshdr8), 3u);
    EXPECT_EQ(sizeof(sdshdr16), 5u);
    EXPECT_EQ(sizeof(sdshdr32), 9u);
    EXPECT_EQ(sizeof(sdshdr64), 17u);
    EXPECT_EQ(sizeof(sdshdrrefcount), 11u);
}

TEST(Sds, CreationContents) {
    sds e = sdsempty();
    EXPECT_EQ(kindOf(e), SDS_TYPE_8);
    EXPECT_EQ(sdslen(e), 0u);
    sds n = sdsnew(nullptr);
    EXPECT_EQ(sdslen(n), 0u);

    // A null source with a length gives zero bytes, not an empty string.
    sds z = sdsnewlen(nullptr, 40);
    EXPECT_EQ(str(z), std::string(40, '\0'));

    // SDS_NOINIT leaves the text unset, so only the length and the terminator can be checked.
    sds u = sdsnewlen(SDS_NOINIT, 40);
    EXPECT_EQ(sdslen(u), 40u);
    EXPECT_EQ(u[40], '\0');

    // The length is passed explicitly because sdsnew would stop at the zero byte.
    sds b = sdsnewlen("a\0b", 3);
    EXPECT_EQ(str(b), std::string("a\0b", 3));
    sds d = sdsdup(b);
    EXPECT_NE(d, b);
    EXPECT_EQ(str(d), str(b));

    for (sds s : {e, n, z, u, b, d}) sdsfree(s);
    sdsfree(nullptr);
}

// A request of 2^60 bytes cannot be met, and the try form reports that with null.
TEST(Sds, TryNewLenFailsWithNull) {
    EXPECT_EQ(sdstrynewlen(nullptr, 1ull << 60), nullptr);
    sds s = sdstrynewlen("ok", 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(str(s), "ok");
    sdsfree(s);
}

// The sign of the length selects the form: -1 to -65535 make a shared string of that many bytes.
// At -65536 the text is too long to share and becomes an ordinary string of 65536 bytes. Zero has
// no sign and gives the plain empty string.
TEST(Sds, NegativeLengthMakesSharedCopyUpTo65535) {
    std::string text(70000, 's');
    struct Case {
        ssize_t len;
        int kind;
    } cases[] = {{-1, SDS_TYPE_REFCOUNTED}, {-65535, SDS_TYPE_REFCOUNTED}, {-65536, SDS_TYPE_32}, {0, SDS_TYPE_8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        sds s = _sdsnewlen(text.data(), c.len, 0);
        EXPECT_EQ(kindOf(s), c.kind);
        EXPECT_EQ(sdslen(s), static_cast<size_t>(-c.len));
        if (c.kind == SDS_TYPE_REFCOUNTED) {
            EXPECT_EQ(sdsavail(s), 0u);
            EXPECT_EQ(refcountOf(s), 1u);
            // An exact fit of header, text and terminator: 13 bytes for a length of 1.
            EXPECT_EQ(sdsAllocSize(s), 11 + sdslen(s) + 1);
        }
        sdsfree(s);
    }
}

// The capacity asked for decides the kind, not the new length. From 126 the new length is 127 and
// the request 254, which fits 8 bits; from 200 it is 402, which needs 16. MiB - 2 is the last even
// length that still doubles, and MiB takes the other branch.
TEST(Sds, GrowthDoublesBelowOneMiBAndAddsOneMiBAbove) {
    const size_t MiB = 1024 * 1024;
    struct Case {
        size_t len;  // a string with no free space, grown by one byte
        int kind;    // the kind that the requested capacity needs
    } cases[] = {
        {10, SDS_TYPE_8}, {100, SDS_TYPE_8}, {126, SDS_TYPE_8}, {200, SDS_TYPE_16}, {40000, SDS_TYPE_32},
        {MiB - 2, SDS_TYPE_32}, {MiB, SDS_TYPE_32}, {2 * MiB, SDS_TYPE_32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        // Any free space left here could absorb the added byte, and no growth would be seen.
        sds s = exact(c.len);
        ASSERT_EQ(sdsavail(s), 0u);
        s = sdscatlen(s, "z", 1);
        size_t newlen = c.len + 1;
        // The same rule as in the library, worked out from the length after the append: 10 becomes
        // 11 and asks for 22.
        size_t requested = newlen < MiB ? 2 * newlen : newlen + MiB;
        EXPECT_EQ(kindOf(s), c.kind);
        EXPECT_GE(allocOf(s), requested);
        // Above 1 MiB the slack stays near 1 MiB instead of doubling; the bound leaves
        // room for the allocator's size classes, which are at most a quarter apart.
        if (newlen >= MiB) {
            EXPECT_LE(allocOf(s), requested + requested / 4 + 4096);
        }
        expectAllocMatchesBlock(s);
        EXPECT_EQ(str(s), std::string(c.len, 'a') + "z");
        sdsfree(s);
    }
}

TEST(Sds, NonGreedyGrowthMakesRoomForTheSizeAlone) {
    for (size_t len : {10u, 1000u, 100000u, 3u * 1024 * 1024}) {
        SCOPED_TRACE(len);
        sds s = exact(len);
        const size_t add = len * 3;
        // For a length of 1000 the need is 4000 and the bound below is 5064, while doubling would
        // ask for 8000.
        s = sdsMakeRoomForNonGreedy(s, add);
        EXPECT_GE(sdsavail(s), add);
        // No doubling and no extra MiB: only the allocator's size classes, a quarter apart.
        EXPECT_LE(allocOf(s), len + add + (len + add) / 4 + 64);
        expectAllocMatchesBlock(s);
        EXPECT_EQ(str(s), std::string(len, 'a'));
        sdsfree(s);
    }
}

// The try forms serve sizes a client picks: an impossible one leaves the string untouched,
// a shared one included, instead of ending the process.
TEST(Sds, TryGrowthFailsWithNullAndKeepsTheString) {
    sds owner = sdsnew("abc");
    // From here a and b are two holders of one block; the source was only needed to make it.
    sds a = sdsdupshared(owner);
    sdsfree(owner);
    sds b = sdsdupshared(a);
    // The loop covers a shared string and an ordinary one without free space.
    for (sds s : {a, exact(40000)}) {
        const std::string before = str(s);
        EXPECT_EQ(sdsTryMakeRoomFor(s, 1ull << 60), nullptr);
        // Added to the length this wraps around to a small number, which must not be taken for a
        // request that fits.
        EXPECT_EQ(sdsTryMakeRoomFor(s, SIZE_MAX), nullptr) << "a size that overflows";
        EXPECT_EQ(sdstrygrowzero(s, 1ull << 60), nullptr);
        EXPECT_EQ(str(s), before);
        // The shared string is needed after the loop; the other one has no holder but this loop.
        if (s != a) sdsfree(s);
    }
    EXPECT_EQ(refcountOf(a), 2u) << "a failed growth drops no share";
    sdsfree(b);

    // Success returns the string to use from now on, with the seven added bytes set to zero.
    a = sdstrygrowzero(a, 10);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(str(a), std::string("abc\0\0\0\0\0\0\0", 10));
    a = sdsTryMakeRoomFor(a, 100);
    ASSERT_NE(a, nullptr);
    EXPECT_GE(sdsavail(a), 100u);
    expectAllocMatchesBlock(a);
    sdsfree(a);
}

TEST(Sds, MakeRoomForKeepsStringWhenSpaceSuffices) {
    sds s = sdsnewlen("abc", 3);
    // Asking for nothing must not move or convert the string.
    EXPECT_EQ(sdsMakeRoomFor(s, 0), s);  // even kind 0, which has no free space
    s = sdsMakeRoomFor(s, 50);
    EXPECT_GE(sdsavail(s), 50u);
    EXPECT_EQ(str(s), "abc");
    // The earlier call left at least 50 free bytes, so the pointer stays the same.
    EXPECT_EQ(sdsMakeRoomFor(s, 50), s);
    EXPECT_EQ(sdsMakeRoomFor(nullptr, 5), nullptr);
    sdsfree(s);
}

// The order matters: make room, write behind the text through the returned pointer, then commit.
// Until sdsIncrLen runs the length still excludes the new bytes, and it is this call that puts the
// terminator after them. The four starting lengths cover four header kinds.
TEST(Sds, IncrLenCommitsBytesWrittenIntoFreeSpace) {
    for (size_t len : {3ul, 40ul, 300ul, 70000ul}) {
        SCOPED_TRACE(len);
        sds s = sdsnewlen(std::string(len, 'x').data(), len);
        s = sdsMakeRoomFor(s, 5);
        memcpy(s + len, "hello", 5);
        sdsIncrLen(s, 5);
        EXPECT_EQ(sdslen(s), len + 5);
        EXPECT_EQ(s[len + 5], '\0');
        // A negative increment drops bytes from the end and moves the terminator back.
        sdsIncrLen(s, -5);
        EXPECT_EQ(sdslen(s), len);
        EXPECT_EQ(s[len], '\0');
        sdsfree(s);
    }
    sds k0 = sdsnewlen("ab", 2);  // kind 0 grows only within its 31 bytes
    sdsIncrLen(k0, -1);
    EXPECT_EQ(str(k0), "a");
    sdsfree(k0);
}

TEST(Sds, RemoveFreeSpacePicksSmallestKind) {
    struct Case {
        size_t created;  // made at this length, then cut to len
        size_t len;
        int kind;
    } cases[] = {
        {10, 10, SDS_TYPE_5},     // kind 1 with slack becomes kind 0
        {300, 10, SDS_TYPE_5},    // kind 2 down to kind 0
        {300, 100, SDS_TYPE_8},   // kind 2 down to kind 1
        {300, 300, SDS_TYPE_16},  // same kind: resized in place
        {70000, 300, SDS_TYPE_32}, // needs more than kind 1: keeps its kind
        {0, 0, SDS_TYPE_5},
    };
    for (const Case &c : cases) {
        // Folds both lengths into one number for the failure message: 300 and 10 show as 300010.
        SCOPED_TRACE(c.created * 1000 + c.len);
        std::string text(c.created, 'r');
        // A repeating alphabet instead of one letter, so text moved by the wrong distance to a
        // smaller header is noticed.
        for (size_t i = 0; i < text.size(); i++) text[i] = 'a' + i % 26;
        sds s = c.created ? sdsnewlen(text.data(), c.created) : sdsempty();
        // Makes sure there is slack to remove, and turns a kind 0 string into one that has a
        // capacity field.
        s = sdsMakeRoomFor(s, 10);
        // The end index is inclusive, hence the minus one. For a length of 0 it becomes -1, which
        // means the last byte, so the clear below handles that case.
        sdsrange(s, 0, static_cast<ssize_t>(c.len) - 1);
        if (c.len == 0) sdsclear(s);
        s = sdsRemoveFreeSpace(s);
        EXPECT_EQ(kindOf(s), c.kind);
        EXPECT_EQ(sdsavail(s), 0u);
        EXPECT_EQ(str(s), text.substr(0, c.len));
        EXPECT_EQ(s[c.len], '\0');
        sdsfree(s);
    }
}

// The first sdsdupshared of an ordinary string makes a new block with count 1; on a shared string
// it returns the same pointer and raises the count.
TEST(Sds, SharedCopiesCountTheirHolders) {
    sds src = sdsnewlen(std::string(100, 'q').data(), 100);
    sds a = sdsdupshared(src);
    EXPECT_NE(a, src);
    EXPECT_EQ(kindOf(a), SDS_TYPE_REFCOUNTED);
    EXPECT_EQ(refcountOf(a), 1u);
    sds b = sdsdupshared(a);
    EXPECT_EQ(b, a);
    EXPECT_EQ(refcountOf(a), 2u);

    sds plain = sdsdup(a);  // an ordinary copy, whatever the source
    EXPECT_EQ(kindOf(plain), SDS_TYPE_8);
    EXPECT_EQ(str(plain), str(src));

    // Removes one holder only; b still reads the same block.
    sdsfree(a);
    EXPECT_EQ(refcountOf(b), 1u);
    EXPECT_EQ(str(b), std::string(100, 'q'));
    sdsfree(b);  // the last holder frees the block (the leak checker would see it otherwise)

    // Strings over 65535 bytes, and empty ones, are not shared: the result is a separate ordinary
    // copy, so source and copy are both freed below.
    sds big = sdsnewlen(std::string(70000, 'b').data(), 70000);
    sds bigcopy = sdsdupshared(big);
    EXPECT_NE(bigcopy, big);
    EXPECT_EQ(kindOf(bigcopy), SDS_TYPE_32);
    sds empty = sdsempty();
    sds emptycopy = sdsdupshared(empty);
    EXPECT_EQ(kindOf(emptycopy), SDS_TYPE_8);
    EXPECT_EQ(sdsdupshared(nullptr), nullptr);
    for (sds s : {src, plain, big, bigcopy, empty, emptycopy}) sdsfree(s);
}

TEST(Sds, DupSharedAtMaximumCountGivesFreshCopy) {
    sds src = sdsnew("key text");
    sds a = sdsdupshared(src);
    sdsfree(src);
    // The first copy already counts as one, so the loop starts at 1 and ends with exactly
    // SDS_MAX_REFCOUNT holders.
    for (unsigned i = 1; i < SDS_MAX_REFCOUNT; i++) ASSERT_EQ(sdsdupshared(a), a);
    ASSERT_EQ(refcountOf(a), 65535u);

    // A full count cannot take another holder, so the text is copied into a new shared block
    // starting at 1.
    sds fresh = sdsdupshared(a);
    EXPECT_NE(fresh, a);
    EXPECT_EQ(kindOf(fresh), SDS_TYPE_REFCOUNTED);
    EXPECT_EQ(refcountOf(fresh), 1u);
    EXPECT_EQ(str(fresh), "key text");
    EXPECT_EQ(refcountOf(a), 65535u);  // not wrapped to 0

    sdsfree(fresh);
    // One free for each holder; the last of them releases the block.
    for (unsigned i = 0; i < SDS_MAX_REFCOUNT; i++) sdsfree(a);
}

TEST(Sds, GrowingSharedCopyLeavesOtherHoldersIntact) {
    sds src = sdsnew("shared");
    sds a = sdsdupshared(src);
    sdsfree(src);
    sds b = sdsdupshared(a);
    ASSERT_EQ(a, b);

    // The append writes into a new ordinary string and gives up b's share of the old block, so a
    // is left as its only holder.
    b = sdscat(b, " and grown");
    EXPECT_NE(b, a);
    EXPECT_NE(kindOf(b), SDS_TYPE_REFCOUNTED);
    EXPECT_EQ(str(b), "shared and grown");
    EXPECT_EQ(str(a), "shared");  // the address sanitizer would flag a freed block here
    EXPECT_EQ(refcountOf(a), 1u);

    // The last holder grows through a copy too, and its block is released.
    a = sdsgrowzero(a, 10);
    EXPECT_EQ(str(a), std::string("shared\0\0\0\0", 10));
    sdsfree(a);
    sdsfree(b);
}

// Each thread adds and removes a holder 20000 times while a keeps the count at 1 or more, so the
// block stays alive throughout. A lost update would leave a count other than 1 at the end.
TEST(Sds, SharedCountIsSafeAcrossThreads) {
    sds src = sdsnew("many holders");
    sds a = sdsdupshared(src);
    sdsfree(src);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([a] {
            for (int i = 0; i < 20000; i++) sdsfree(sdsdupshared(a));
        });
    }
    // All threads must finish before the count is read and the last holder is freed.
    for (auto &th : threads) th.join();
    EXPECT_EQ(refcountOf(a), 1u);
    sdsfree(a);
}

// The result has to be complete when the output or the format text outgrows the scratch space, and
// earlier contents must stay in front.
TEST(Sds, CatPrintfFormatsAnyLength) {
    sds s = sdsnew("x=");
    s = sdscatprintf(s, "%d,%s", 42, "y");
    EXPECT_EQ(str(s), "x=42,y");

    std::string longarg(5000, 'L');  // longer than the first scratch buffer
    s = sdscatprintf(s, "[%s]", longarg.c_str());
    EXPECT_EQ(str(s), "x=42,y[" + longarg + "]");

    std::string longfmt(3000, 'F');  // format itself longer than half the scratch buffer
    sds t = sdscatprintf(sdsempty(), "%s%s", longfmt.c_str(), "!");
    EXPECT_EQ(str(t), longfmt + "!");
    sdsfree(s);
    sdsfree(t);
}

TEST(Sds, CatPrintfFormattingErrorKeepsString) {
    const wchar_t bad[] = {0xd800, 0};  // no multibyte form in any locale
    char probe[16];
    // A libc that does format the lone surrogate cannot produce the error, so the test is skipped,
    // before any string exists.
    if (snprintf(probe, sizeof(probe), "%ls", bad) >= 0) GTEST_SKIP() << "libc formats the probe";
    sds s = sdsnew("keep");
    sds r = sdscatprintf(s, "%ls", bad);
    // On a formatting error the same pointer comes back with nothing appended, so it is freed
    // once, through r.
    ASSERT_EQ(r, s);
    EXPECT_EQ(str(r), "keep");
    sdsfree(r);
}

// %s stops at the first zero byte, while %S goes by the sds length: 4 + 1 + 3 gives 8 bytes.
// Capitals also mark the 64-bit numbers. An unknown directive such as %q writes its letter without
// the percent sign, and a percent sign at the very end stays.
TEST(Sds, CatFmtDirectives) {
    sds embedded = sdsnewlen("a\0b", 3);
    struct Case {
        sds out;
        std::string expected;
    } cases[] = {
        {sdscatfmt(sdsempty(), "%s|%S", "cstr", embedded), std::string("cstr|a\0b", 8)},
        {sdscatfmt(sdsempty(), "%i %i", INT_MIN, INT_MAX), "-2147483648 2147483647"},
        {sdscatfmt(sdsempty(), "%I %I", LLONG_MIN, LLONG_MAX), "-9223372036854775808 9223372036854775807"},
        {sdscatfmt(sdsempty(), "%u %U", UINT_MAX, ULLONG_MAX), "4294967295 18446744073709551615"},
        {sdscatfmt(sdsempty(), "100%% %q"), "100% q"},
        {sdscatfmt(sdsnew("pre:"), "%i", 0), "pre:0"},
        {sdscatfmt(sdsempty(), "tail%"), "tail%"},
        {sdscatfmt(sdsempty(), ""), ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(str(c.out), c.expected);
        EXPECT_EQ(c.out[sdslen(c.out)], '\0');
        sdsfree(c.out);
    }
    sdsfree(embedded);
}

TEST(Sds, CatFmtGrowsPastInitialRoom) {
    std::string piece(300, 'p');
    sds s = sdsempty();
    std::string expected;
    for (int i = 0; i < 50; i++) {
        s = sdscatfmt(s, "%s-%I;", piece.c_str(), static_cast<long long>(i) * 1000000007LL);
        expected += piece + "-" + std::to_string(static_cast<long long>(i) * 1000000007LL) + ";";
    }
    EXPECT_EQ(str(s), expected);
    sdsfree(s);
}

TEST(Sds, CatReprEscapes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {std::string("a\n\x01\"", 4), "\"a\\n\\x01\\\"\""},
        {"\\\r\t\a\b", "\"\\\\\\r\\t\\a\\b\""},
        {std::string("\0\xff~ ", 4), "\"\\x00\\xff~ \""},
        {"", "\"\""},
    };
    for (const Case &c : cases) {
        // The leading "=" shows that the quoted text is appended. Bytes without a short escape
        // become \x and two lower-case hex digits; the zero byte and 0xff are among them.
        sds s = sdscatrepr(sdsnew("="), c.in.data(), c.in.size());
        EXPECT_EQ(str(s), "=" + c.out);
        sdsfree(s);
    }
}

// A closing quote must be followed by white space or the end, so "foo"bar fails, while an opening
// quote inside a word is accepted: a"b c" gives one argument, ab c. Between single quotes only \'
// is an escape; a backslash before n stays as it is.
TEST(Sds, SplitArgsLikeAShell) {
    struct Case {
        const char *line;
        bool ok;
        std::vector<std::string> args;
    } cases[] = {
        {"", true, {}},
        {"  \t\n ", true, {}},
        {"set key value", true, {"set", "key", "value"}},
        {"  lead\ttab\nnl\rcr  ", true, {"lead", "tab", "nl", "cr"}},
        {"\"\\x41\"", true, {"A"}},
        {"\"\\xaB\\x00z\"", true, {std::string("\xab\0z", 3)}},
        {"\"\\x4g\"", true, {"x4g"}},  // not two hex digits: the x stands for itself
        {"\"\\n\\r\\t\\b\\a\\q\\\\\\\"\"", true, {"\n\r\t\b\aq\\\""}},
        {"'\\''", true, {"'"}},
        {"'a\\nb\"c'", true, {"a\\nb\"c"}},
        {"a\"b c\"", true, {"ab c"}},
        {"\"\" ''", true, {"", ""}},
        {"\"x y\" 'z w'", true, {"x y", "z w"}},
        {"\"foo\"bar", false, {}},
        {"'foo'bar", false, {}},
        {"ok \"unterminated", false, {}},
        {"ok 'unterminated", false, {}},
        {"\"ends in backslash\\", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Starts at -1 so that the 0 expected after a failure must have been written by the call.
        int argc = -1;
        sds *argv = sdssplitargs(c.line, &argc);
        if (!c.ok) {
            EXPECT_EQ(argv, nullptr);
            EXPECT_EQ(argc, 0);
            continue;
        }
        // A blank line is a success with no arguments, so it gives a real array; null is kept for
        // bad quoting.
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < argc; i++) got.push_back(str(argv[i]));
        EXPECT_EQ(got, c.args);
        sdsfreesplitres(argv, argc);
    }
}

// Every separator ends a piece, even with nothing before or after it: "a,,b," has three commas and
// gives four pieces. A separator longer than the input leaves the input whole.
TEST(Sds, SplitLenKeepsEmptyPieces) {
    struct Case {
        std::string in;
        std::string sep;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"a--b----c", "--", {"a", "b", "", "c"}},
        {"short", "longer separator", {"short"}},
        {",", ",", {"", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        int count = -1;
        sds *tokens = sdssplitlen(c.in.data(), c.in.size(), c.sep.data(), c.sep.size(), &count);
        ASSERT_NE(tokens, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < count; i++) got.push_back(str(tokens[i]));
        EXPECT_EQ(got, c.pieces);
        sdsfreesplitres(tokens, count);
    }

    std::string many;
    // Each number is followed by a space, so the last separator adds an empty piece: 101 in all,
    // with the number 57 at index 57.
    for (int i = 0; i < 100; i++) many += std::to_string(i) + " ";
    int count = 0;
    sds *tokens = sdssplitlen(many.data(), many.size(), " ", 1, &count);
    ASSERT_EQ(count, 101);
    EXPECT_EQ(str(tokens[57]), "57");
    EXPECT_EQ(sdslen(tokens[100]), 0u);
    sdsfreesplitres(tokens, count);
}

TEST(Sds, SplitLenRejectsBadArguments) {
    int count = -1;
    // Empty input gives an array with no pieces, not one empty piece, and it still has to be
    // freed.
    sds *empty = sdssplitlen("", 0, ",", 1, &count);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(count, 0);
    sdsfreesplitres(empty, count);
    // A separator without length, or a negative input length, gives null and a count of 0.
    EXPECT_EQ(sdssplitlen("a,b", 3, ",", 0, &count), nullptr);
    EXPECT_EQ(sdssplitlen("a,b", -1, ",", 1, &count), nullptr);
    EXPECT_EQ(count, 0);
    sdsfreesplitres(nullptr, 0);
}

// Both ends are inclusive and negative indexes count from the end: -5 in 11 bytes is 6, the W. An
// end past the text is cut back, but a start before the text is not moved to 0: -100 to 2 leaves
// nothing rather than "Hel".
TEST(Sds, RangeWithNegativeIndexes) {
    struct Case {
        ssize_t start, end;
        const char *expected;
    } cases[] = {
        {1, -1, "ello World"}, {-5, -1, "World"}, {5, 1, ""},     {-100, 2, ""},
        {0, 100, "Hello World"}, {0, 0, "H"},    {10, 10, "d"},    {11, 20, ""},
        {-1, -1, "d"},          {2, -100, ""},   {LLONG_MIN, LLONG_MAX, ""}, {0, LLONG_MAX, "Hello World"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.end));
        sds s = sdsnew("Hello World");
        sdsrange(s, c.start, c.end);
        EXPECT_EQ(str(s), c.expected);
        EXPECT_EQ(s[sdslen(s)], '\0');
        sdsfree(s);
    }
    sds e = sdsempty();
    // With no bytes there is no last one for -1 to mean; the result must stay empty.
    sdsrange(e, -1, 5);
    EXPECT_EQ(sdslen(e), 0u);
    sdsfree(e);
}

// The length is cut to what follows the start: 4 and 100 leave "ef". SIZE_MAX + 2 would wrap to 1,
// so a start that large must give an empty string and not a piece from the front.
TEST(Sds, SubstrCutsToWhatRemains) {
    struct Case {
        size_t start, len;
        const char *expected;
    } cases[] = {{0, 3, "abc"}, {4, 100, "ef"}, {6, 1, ""}, {SIZE_MAX, 2, ""}, {2, 0, ""}};
    for (const Case &c : cases) {
        sds s = sdsnew("abcdef");
        sdssubstr(s, c.start, c.len);
        EXPECT_EQ(str(s), c.expected);
        sdsfree(s);
    }
}

// The second argument is a set of characters, not a prefix, and trimming stops at the first byte
// outside it, so inner matches stay. When everything matches, the string becomes empty.
TEST(Sds, TrimRemovesSetFromBothEnds) {
    struct Case {
        std::string in;
        const char *cset;
        std::string out;
    } cases[] = {
        {"xxmiddleyyy", "xy", "middle"},
        {"xyxy", "xy", ""},
        {"xay", "xy", "a"},
        {"  keep inner  space ", " ", "keep inner  space"},
        {std::string("\0ab\0", 4), "q", "ab"},  // zero bytes belong to every set
        {"", "x", ""},
    };
    for (const Case &c : cases) {
        sds s = sdsnewlen(c.in.data(), c.in.size());
        s = sdstrim(s, c.cset);
        EXPECT_EQ(str(s), c.out);
        EXPECT_EQ(s[sdslen(s)], '\0');
        sdsfree(s);
    }
}

// Bytes compare as unsigned, so 0xff comes after 'a'. Length decides only when one string begins
// with the other.
TEST(Sds, CompareOrdersBytesThenLength) {
    struct Case {
        std::string a, b;
        int sign;
    } cases[] = {
        {"abc", "abcd", -1}, {"b", "abcd", 1}, {"abc", "abc", 0}, {"", "", 0},
        {std::string("a\0b", 3), std::string("a\0c", 3), -1}, {"\xff", "a", 1},
    };
    for (const Case &c : cases) {
        sds a = sdsnewlen(c.a.data(), c.a.size());
        sds b = sdsnewlen(c.b.data(), c.b.size());
        int r = sdscmp(a, b);
        // Reduces the result to -1, 0 or 1, since only its sign matters.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        sdsfree(a);
        sdsfree(b);
    }
}

TEST(Sds, NumberToText) {
    struct Case {
        long long v;
        const char *text;
    } cases[] = {{0, "0"}, {-1, "-1"}, {1234567890, "1234567890"}, {LLONG_MIN, "-9223372036854775808"},
                 {LLONG_MAX, "9223372036854775807"}};
    for (const Case &c : cases) {
        char buf[SDS_LLSTR_SIZE];
        // The returned length leaves out the terminator. LLONG_MIN is the hard case: its magnitude
        // does not fit a long long, so it cannot simply be negated.
        EXPECT_EQ(sdsll2str(buf, c.v), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
        sds s = sdsfromlonglong(c.v);
        EXPECT_EQ(str(s), c.text);
        sdsfree(s);
    }
    char buf[SDS_LLSTR_SIZE];
    // 20 digits, the same length as LLONG_MIN with its sign, so the buffer needs at least 21
    // bytes.
    EXPECT_EQ(sdsull2str(buf, ULLONG_MAX), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
}

TEST(Sds, HexDigits) {
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        EXPECT_TRUE(is_hex_digit(digits[i]));
        EXPECT_EQ(hex_digit_to_int(digits[i]), i);
        EXPECT_EQ(hex_digit_to_int(static_cast<char>(toupper(digits[i]))), i);
    }
    // The neighbours of the three digit ranges in ASCII, where a bound that is off by one would
    // show.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
        EXPECT_FALSE(is_hex_digit(c));
        // Other characters give 0, the same as '0', so callers have to ask is_hex_digit first.
        EXPECT_EQ(hex_digit_to_int(c), 0);
    }
}

TEST(Sds, CopyReplacesContents) {
    sds s = sdsnew("a fairly long initial text");
    sds same = s;
    s = sdscpy(s, "short");
    EXPECT_EQ(s, same);  // fits: no reallocation
    EXPECT_EQ(str(s), "short");
    std::string big(500, 'B');
    // 500 bytes do not fit the old block, so the returned pointer must be kept.
    s = sdscpylen(s, big.data(), big.size());
    EXPECT_EQ(str(s), big);
    sdsfree(s);
}

TEST(Sds, JoinMapCaseAndLength) {
    char a[] = "one", b[] = "two", c[] = "three";
    char *argv[] = {a, b, c};
    sds j = sdsjoin(argv, 3, ", ");
    EXPECT_EQ(str(j), "one, two, three");
    sds parts[] = {sdsnew("x"), sdsnewlen("\0", 1)};
    // Separator and pieces go by length, zero bytes included: 1 + 2 + 1 = 4 bytes.
    sds js = sdsjoinsds(parts, 2, "|\0", 2);
    EXPECT_EQ(str(js), std::string("x|\0\0", 4));
    sds none = sdsjoin(argv, 0, ",");
    EXPECT_EQ(sdslen(none), 0u);

    sds m = sdsnew("hello");
    // Replaces in place, pairing the two sets by position: h becomes 0 and o becomes 1.
    sdsmapchars(m, "ho", "01", 2);
    EXPECT_EQ(str(m), "0ell1");
    sdstoupper(m);
    EXPECT_EQ(str(m), "0ELL1");
    sdstolower(m);
    EXPECT_EQ(str(m), "0ell1");

    m[2] = '\0';
    // Takes the length again from the first zero byte, so 5 becomes 2.
    sdsupdatelen(m);
    EXPECT_EQ(str(m), "0e");
    // The old bytes after the cut are still in the buffer, so growing has to clear them and not
    // just raise the length.
    m = sdsgrowzero(m, 5);
    EXPECT_EQ(str(m), std::string("0e\0\0\0", 5));
    sdsclear(m);
    EXPECT_EQ(sdslen(m), 0u);
    EXPECT_EQ(m[0], '\0');
    for (sds s : {j, parts[0], parts[1], js, none, m}) sdsfree(s);
}

namespace {
// The callback for sdstemplate: it records the name in the vector passed as arg and returns a new
// string that the template call takes over. Null for "missing" makes the whole expansion fail.
sds lookupVar(const sds name, void *arg) {
    auto *seen = static_cast<std::vector<std::string> *>(arg);
    seen->push_back(std::string(name, sdslen(name)));
    if (!strcmp(name, "missing")) return nullptr;
    return sdscatfmt(sdsempty(), "<%S>", name);
}
}  // namespace

// A doubled opening brace stands for one literal brace, and a closing brace outside a placeholder
// is plain text. An unclosed placeholder or a name without a value gives null and no partial
// result.
TEST(Sds, TemplateExpandsPlaceholders) {
    struct Case {
        const char *tmpl;
        const char *out;  // null: the call fails
    } cases[] = {
        {"plain", "plain"},
        {"a {x} b {yy}", "a <x> b <yy>"},
        {"{{literal} {z}", "{literal} <z>"},
        {"}", "}"},
        {"", ""},
        {"end {", nullptr},
        {"open {name", nullptr},
        {"a {missing} b", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tmpl);
        std::vector<std::string> seen;
        sds s = sdstemplate(c.tmpl, lookupVar, &seen);
        if (c.out == nullptr) {
            EXPECT_EQ(s, nullptr);
        } else {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(str(s), c.out);
        }
        // Also runs for the failing cases, where s is null and the call does nothing.
        sdsfree(s);
    }
}

TEST(Sds, ViewComparesByContents) {
    sds a = sdsnew("apple"), b = sdsnew("banana"), a2 = sdsnew("apple"), e = sdsempty();
    // Views only refer to the strings, which are freed by hand below. A view of no string behaves
    // as an empty one in size and comparison.
    sdsview va(a), vb(b), va2(a2), ve(e), vnull;
    EXPECT_TRUE(va == va2);
    EXPECT_FALSE(va == vb);
    EXPECT_TRUE(va < vb);
    EXPECT_FALSE(vb < va);
    EXPECT_EQ(va.size(), 5u);
    EXPECT_EQ(va[1], 'p');
    EXPECT_STREQ(static_cast<const char *>(va), "apple");
    EXPECT_EQ(vnull.size(), 0u);
    EXPECT_TRUE(vnull == ve);
    EXPECT_TRUE(vnull < va);
    for (sds s : {a, b, a2, e}) sdsfree(s);
}

// Each object owns its string: copying makes a second one, moving hands it over and leaves null
// behind.
TEST(Sds, OwningStringCopiesMovesAndReleases) {
    sdsstring s("hello", 5);
    sdsstring copy(s);
    EXPECT_NE(copy.get(), s.get());
    EXPECT_TRUE(copy == s);

    sdsstring moved(std::move(copy));
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_TRUE(moved == s);

    sdsstring assigned;
    assigned = s;
    EXPECT_NE(assigned.get(), s.get());
    // The temporary takes over the raw string, so nothing frees it here by hand.
    assigned = sdsstring(sdsnew("other"));
    EXPECT_EQ(std::string(assigned.get()), "other");

    // After release the object holds nothing, and the caller has to free the string.
    sds raw = s.release();
    EXPECT_EQ(s.get(), nullptr);
    EXPECT_EQ(str(raw), "hello");
    sdsfree(raw);

    sdsstring nothing;
    sdsstring nothingCopy(nothing);
    EXPECT_EQ(nothingCopy.get(), nullptr);
}

TEST(Sds, ImmutableStringCopiesShareOneString) {
    // The temporary sdsstring is destroyed at the end of this statement, after the shared copy was
    // made, so key becomes the only holder with a count of 1.
    sdsimmutablestring key(sdsdupshared(sdsstring("key", 3).get()));
    ASSERT_EQ(kindOf(key.get()), SDS_TYPE_REFCOUNTED);
    {
        sdsimmutablestring copy(key);
        EXPECT_EQ(copy.get(), key.get());
        EXPECT_EQ(refcountOf(key.get()), 2u);
        sdsimmutablestring assigned;
        // Assignment adds a holder just like the copy constructor: 1, 2, then 3. Leaving the block
        // drops both and brings the count back to 1.
        assigned = copy;
        EXPECT_EQ(assigned.get(), key.get());
        EXPECT_EQ(refcountOf(key.get()), 3u);
    }
    EXPECT_EQ(refcountOf(key.get()), 1u);

    sdsimmutablestring fromOwned(sdsstring("owned", 5));
    EXPECT_EQ(std::string(fromOwned.get()), "owned");

    // A string too long to share is copied instead; each copy frees its own.
    std::string text(70000, 'L');
    sdsimmutablestring big(sdsnewlen(text.data(), text.size()));
    sdsimmutablestring bigcopy(big);
    EXPECT_NE(bigcopy.get(), big.get());
    EXPECT_TRUE(bigcopy == big);
}
