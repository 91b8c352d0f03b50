// The module contexts' own memory: the pool allocator's offsets, alignment and blocks, the
// automatic-memory queue (adding, taking out from both ends, collecting), and the parsing of a
// module command's flag words.

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
