// The module contexts' own memory: the pool allocator's offsets, alignment and blocks, the
// automatic-memory queue (adding, taking out from both ends, collecting), and the parsing of a
// module command's flag words; the type ids, digests and defragmentation of module values; and
// the API table, held to the list of published names in tests/module-api-names.txt.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "module.h"
#include "object.h"

namespace {

ptrdiff_t offset(const void *from, const void *to) {
    return static_cast<const char *>(to) - static_cast<const char *>(from);
}

TEST(ModulePoolAlloc, AlignsEachRequestToItsSizeUpToEight) {
    QuarvModuleCtx ctx(nullptr, nullptr, 0);
    EXPECT_EQ(QM_PoolAlloc(&ctx, 0), nullptr);
    char *base = static_cast<char *>(QM_PoolAlloc(&ctx, 5));
    ASSERT_NE(base, nullptr);
    // (size, offset from the first request) in order: 3 rounds 5 up to 8, 1 follows at once,
    // 2 rounds 13 up to 14, 8 rounds 17 up to 24, and 16 aligns to 8 only, not 16.
    const struct {
        size_t bytes;
        ptrdiff_t at;
    } cases[] = {{3, 8}, {1, 11}, {1, 12}, {2, 14}, {1, 16}, {8, 24}, {1, 32}, {16, 40}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(offset(base, QM_PoolAlloc(&ctx, c.bytes)), c.at);
    }
    poolAllocRelease(&ctx);
    EXPECT_EQ(ctx.pa_head, nullptr);
}

TEST(ModulePoolAlloc, ARequestThatDoesNotFitStartsANewBlock) {
    QuarvModuleCtx ctx(nullptr, nullptr, 0);
    char *first = static_cast<char *>(QM_PoolAlloc(&ctx, 8000));
    QuarvModulePoolAllocBlock *block = ctx.pa_head;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 8192u);
    // 192 bytes remain: 200 goes to a new block, which then serves the next small request.
    char *second = static_cast<char *>(QM_PoolAlloc(&ctx, 200));
    ASSERT_NE(ctx.pa_head, block);
    EXPECT_EQ(ctx.pa_head->next, block);
    EXPECT_EQ(second, reinterpret_cast<char *>(ctx.pa_head + 1));
    EXPECT_EQ(offset(second, QM_PoolAlloc(&ctx, 8)), 200);
    // A request above the block size gets a block of its own size.
    QM_PoolAlloc(&ctx, 20000);
    EXPECT_EQ(ctx.pa_head->size, 20000u);
    EXPECT_EQ(ctx.pa_head->used, 20000u);
    first[7999] = 1;  // the memory handed out is usable to its end
    poolAllocRelease(&ctx);
}

class ModuleAutoMemory : public ::testing::Test {
protected:
    QuarvModuleCtx ctx{nullptr, nullptr, QUARVMODULE_CTX_AUTO_MEMORY};
    std::vector<qobj *> strings;

    void add(int n) {
        for (int i = 0; i < n; i++) {
            qobj *o = createStringObject("s", 1);
            strings.push_back(o);
            autoMemoryAdd(&ctx, QUARVMODULE_AM_STRING, o);
        }
    }
};

TEST_F(ModuleAutoMemory, TheQueueGrowsToTwiceItsEntriesAndAtLeastSixteen) {
    add(1);
    EXPECT_EQ(ctx.amqueue_len, 16);
    add(15);
    EXPECT_EQ(ctx.amqueue_len, 16);
    add(1);
    EXPECT_EQ(ctx.amqueue_len, 32);
    EXPECT_EQ(ctx.amqueue_used, 17);
    autoMemoryCollect(&ctx);
}

TEST_F(ModuleAutoMemory, TakingOutFindsEntriesFromBothEndsAndMovesTheLastIntoTheGap) {
    add(6);
    // The first entry: the last one takes its slot.
    EXPECT_EQ(autoMemoryFreed(&ctx, QUARVMODULE_AM_STRING, strings[0]), 1);
    EXPECT_EQ(ctx.amqueue_used, 5);
    EXPECT_EQ(ctx.amqueue[0].ptr, strings[5]);
    // A middle entry is reached from either end.
    EXPECT_EQ(autoMemoryFreed(&ctx, QUARVMODULE_AM_STRING, strings[3]), 1);
    EXPECT_EQ(ctx.amqueue_used, 4);
    // The last entry simply goes.
    auto *last = static_cast<qobj *>(ctx.amqueue[3].ptr);
    EXPECT_EQ(autoMemoryFreed(&ctx, QUARVMODULE_AM_STRING, last), 1);
    EXPECT_EQ(ctx.amqueue_used, 3);
    // Absent objects, or the right object of another kind, are not found.
    EXPECT_EQ(autoMemoryFreed(&ctx, QUARVMODULE_AM_STRING, strings[0]), 0);
    EXPECT_EQ(autoMemoryFreed(&ctx, QUARVMODULE_AM_REPLY, strings[1]), 0);
    // What was taken out is the caller's again; the rest goes with the context.
    for (qobj *o : {strings[0], strings[3], last}) decrRefCount(o);
    autoMemoryCollect(&ctx);
}

TEST_F(ModuleAutoMemory, CollectingReleasesEveryQueuedObjectOnceAndKeepsTheFlag) {
    add(3);
    incrRefCount(strings[1]);  // held elsewhere too
    autoMemoryCollect(&ctx);
    EXPECT_EQ(ctx.amqueue, nullptr);
    EXPECT_EQ(ctx.amqueue_used, 0);
    EXPECT_EQ(ctx.amqueue_len, 0);
    EXPECT_TRUE(ctx.flags & QUARVMODULE_CTX_AUTO_MEMORY);
    EXPECT_EQ(strings[1]->getrefcount(), 1u);
    decrRefCount(strings[1]);
}

TEST(ModuleAutoMemoryOff, NothingIsQueuedOrFound) {
    QuarvModuleCtx ctx(nullptr, nullptr, 0);
    qobj *o = createStringObject("s", 1);
    autoMemoryAdd(&ctx, QUARVMODULE_AM_STRING, o);
    EXPECT_EQ(ctx.amqueue_used, 0);
    EXPECT_EQ(autoMemoryFreed(&ctx, QUARVMODULE_AM_STRING, o), 0);
    decrRefCount(o);
}

TEST(ModuleCommandFlags, WordsSetTheirBitsAndAnythingElseFails) {
    const struct {
        const char *text;
        int64_t flags;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"write", static_cast<int64_t>(CMD_WRITE)},
        {"READONLY Fast", static_cast<int64_t>(CMD_READONLY | CMD_FAST)},
        {"deny-oom admin pubsub deny-script random",
         static_cast<int64_t>(CMD_USE_MEMORY | CMD_ADMIN | CMD_PUB_SUB | CMD_NO_SCRIPT | CMD_RANDOM)},
        {"allow-loading allow-stale no-monitor no-slowlog no-auth may-replicate",
         static_cast<int64_t>(CMD_OK_LOADING | CMD_OK_STALE | CMD_NO_MONITOR | CMD_NO_SLOWLOG | CMD_NO_AUTH |
                              CMD_MAY_REPLICATE)},
        {"getkeys-api no-cluster async",
         static_cast<int64_t>(CMD_MODULE_KEYS_CALLBACK | CMD_MODULE_NO_CLUSTER | CMD_ASYNC_OK)},
        {"write  readonly", -1},
        {" write", -1},
        {"write ", -1},
        {" ", -1},
        {"read-only", -1},  // the built-in table's word, not a module word
        {"writex", -1},
        {"use-memory", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(moduleParseCommandFlags(c.text), c.flags);
    }
}

// ---- Data types ----

TEST(ModuleTypeId, NamesAndVersionsEncodeAndDecode) {
    // Every character's 6-bit code is its place in the alphabet; the version takes 10 bits.
    EXPECT_EQ(moduleTypeEncodeId("AAAAAAAAA", 0), 0u);  // all codes 0: the id 0 means "invalid" too
    EXPECT_EQ(moduleTypeEncodeId("AAAAAAAAB", 0), 1u << 10);
    EXPECT_EQ(moduleTypeEncodeId("AAAAAAAAB", 1023), (1u << 10) | 1023u);
    EXPECT_EQ(moduleTypeEncodeId("_________", 0), ((1ull << 54) - 1) << 10);
    const struct {
        const char *name;
        int encver;
    } invalid[] = {{"abcdefgh", 0}, {"abcdefghij", 0}, {"abcd efgh", 0}, {"abcd.efgh", 0},
                   {"abcdefghi", 1024}, {"abcdefghi", -1}, {"", 0}, {nullptr, 0}};
    for (const auto &c : invalid) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(moduleTypeEncodeId(c.name, c.encver), 0u);
    }
    for (const char *name : {"dtype-val", "Az09-_xyZ", "zzzzzzzzz"}) {
        char back[10];
        moduleTypeNameByID(back, moduleTypeEncodeId(name, 77));
        EXPECT_STREQ(back, name);
    }
    EXPECT_NE(moduleTypeEncodeId("abcdefghi", 0), moduleTypeEncodeId("ABCDEFGHI", 0));
}

TEST(ModuleDigest, OrderCountsInASequenceButNotBetweenSequences) {
    auto digestOf = [](std::vector<std::vector<const char *>> seqs) {
        QuarvModuleDigest md{};
        for (const auto &seq : seqs) {
            for (const char *e : seq) QM_DigestAddStringBuffer(&md, e, strlen(e));
            QM_DigestEndSequence(&md);
        }
        return std::vector<unsigned char>(md.x, md.x + 20);
    };
    EXPECT_NE(digestOf({{"a", "b"}}), digestOf({{"b", "a"}}));
    EXPECT_EQ(digestOf({{"a"}, {"b"}}), digestOf({{"b"}, {"a"}}));
    EXPECT_NE(digestOf({{"a", "b"}}), digestOf({{"a"}, {"b"}}));
    // A number counts as its decimal text.
    QuarvModuleDigest n{}, t{};
    QM_DigestAddLongLong(&n, -42);
    QM_DigestAddStringBuffer(&t, "-42", 3);
    EXPECT_EQ(memcmp(n.o, t.o, 20), 0);
    // Ending a sequence starts the next one from zero.
    QM_DigestEndSequence(&n);
    const unsigned char zero[20] = {};
    EXPECT_EQ(memcmp(n.o, zero, 20), 0);
}

TEST(ModuleDefragCursor, OnlyAnIncrementalPassHasACursor) {
    QuarvModuleDefragCtx whole;
    unsigned long got = 99;
    EXPECT_EQ(QM_DefragCursorSet(&whole, 5), QUARVMODULE_ERR);
    EXPECT_EQ(QM_DefragCursorGet(&whole, &got), QUARVMODULE_ERR);
    EXPECT_EQ(got, 99u);

    unsigned long cursor = 0;
    QuarvModuleDefragCtx late;
    late.cursor = &cursor;
    EXPECT_EQ(QM_DefragCursorSet(&late, 7), QUARVMODULE_OK);
    EXPECT_EQ(cursor, 7u);
    EXPECT_EQ(QM_DefragCursorGet(&late, &got), QUARVMODULE_OK);
    EXPECT_EQ(got, 7u);
}

// A type whose defrag method does `steps` units of work, one per call, keeping its place in the
// cursor when it has one.
int s_defragSteps = 0;
size_t s_freeEffort = 0;
int stepDefrag(QuarvModuleDefragCtx *ctx, qobj *, void **) {
    unsigned long at = 0;
    QM_DefragCursorGet(ctx, &at);
    ctx->defragged++;
    if (at + 1 < static_cast<unsigned long>(s_defragSteps) && QM_DefragCursorSet(ctx, at + 1) == QUARVMODULE_OK)
        return 1;
    return 0;
}
size_t fixedEffort(qobj *, const void *) { return s_freeEffort; }

TEST(ModuleDefragValue, LargeValuesWaitForTheLatePassWhichKeepsTheModulesCursor) {
    QuarvModuleType mt{};
    mt.defrag = stepDefrag;
    moduleValue mv{&mt, nullptr};
    s_defragSteps = 3;
    long defragged = 0;
    // Without a free effort the value is done at once, without a cursor.
    EXPECT_EQ(moduleDefragValue(nullptr, &mv, &defragged), 1);
    EXPECT_EQ(defragged, 1);

    mt.free_effort = fixedEffort;
    const unsigned long limit = cserver.active_defrag_max_scan_fields;
    for (size_t effort : {static_cast<size_t>(0), static_cast<size_t>(limit) + 1}) {
        s_freeEffort = effort;
        EXPECT_EQ(moduleDefragValue(nullptr, &mv, &defragged), 0) << effort;  // deferred
    }
    EXPECT_EQ(defragged, 1);
    s_freeEffort = limit;
    EXPECT_EQ(moduleDefragValue(nullptr, &mv, &defragged), 1);

    unsigned long cursor = 0;
    defragged = 0;
    EXPECT_EQ(moduleLateDefrag(nullptr, &mv, &cursor, 0, &defragged), 1);
    EXPECT_EQ(cursor, 1u);
    EXPECT_EQ(moduleLateDefrag(nullptr, &mv, &cursor, 0, &defragged), 1);
    EXPECT_EQ(cursor, 2u);
    // The last step: the cursor goes back to 0 and the value is done.
    EXPECT_EQ(moduleLateDefrag(nullptr, &mv, &cursor, 0, &defragged), 0);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(defragged, 3);
}

// ---- The API table ----

// The published names, from the one list the tests share, each with its prefix. A duplicate
// line is a fault of the list itself and fails here.
std::vector<std::string> publishedApiNames() {
    std::ifstream in(TAMZO_MODULE_API_NAMES);
    EXPECT_TRUE(in.good()) << "cannot read " << TAMZO_MODULE_API_NAMES;
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_TRUE(seen.insert(line).second) << "listed twice: " << line;
        names.push_back("QuarvModule_" + line);
    }
    return names;
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &name : names) out += " " + name;
    return out;
}

class ModuleApiTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const bool s_fStarted = (moduleInitModulesSystem(), true);
        (void)s_fStarted;
    }
};

TEST_F(ModuleApiTable, PublishesExactlyTheListedNames) {
    const std::vector<std::string> listed = publishedApiNames();
    ASSERT_FALSE(listed.empty());
    const std::set<std::string> want(listed.begin(), listed.end());
    const std::vector<std::string> registered = moduleApiNames();
    const std::set<std::string> have(registered.begin(), registered.end());
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "listed but not registered:" << joined(missing);
    EXPECT_TRUE(extra.empty()) << "registered but not listed:" << joined(extra);
}

TEST_F(ModuleApiTable, AContextResolvesEveryListedName) {
    QuarvModuleCtx ctx(nullptr, nullptr, 0);
    std::vector<std::string> unresolved;
    for (const auto &name : publishedApiNames()) {
        void *func = nullptr;
        if (ctx.getapifuncptr(name.c_str(), &func) != QUARVMODULE_OK || func == nullptr) unresolved.push_back(name);
    }
    EXPECT_TRUE(unresolved.empty()) << "not resolved:" << joined(unresolved);
}

TEST_F(ModuleApiTable, AnUnknownNameFailsAndLeavesTheOutArgument) {
    QuarvModuleCtx ctx(nullptr, nullptr, 0);
    // The lookup itself is never published; names match byte for byte, prefix included.
    for (const char *name : {"QuarvModule_GetApi", "QuarvModule_NoSuchFunction", "quarvmodule_Alloc",
                             "QuarvModule_alloc", "Alloc", "QuarvModule_Alloc ", "QuarvModule_", ""}) {
        SCOPED_TRACE(name);
        int sentinel = 0;
        void *func = &sentinel;
        EXPECT_EQ(ctx.getapifuncptr(name, &func), QUARVMODULE_ERR);
        EXPECT_EQ(func, &sentinel);
    }
}

}  // namespace
