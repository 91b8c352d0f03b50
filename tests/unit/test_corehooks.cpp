/*
 * Checks the hook table that receives failed assertions, panics and released dict tables, first
 * with no hooks installed and then with recording ones. The hooks and the crash flag are
 * process-wide, so TearDown resets both after each test. Cases that end the process run as death
 * tests in a child, which keeps the test process alive.
 */
#include <gtest/gtest.h>

#include <string>

#include "corehooks.h"
#include "zmalloc.h"

namespace {

std::string g_lastAssert;
std::string g_lastPanic;
void *g_lastFreed = nullptr;

void recordAssert(const char *estr, const char *, int) { g_lastAssert = estr; }
void recordPanic(const char *, int, const char *msg) { g_lastPanic = msg; }
void recordFree(void *p) { g_lastFreed = p; }

class CoreHooksTest : public ::testing::Test {
protected:
    void TearDown() override {
        setCoreHooks(coreHooks{});
        g_fInCrash = 0;
    }
};

}  // namespace

TEST_F(CoreHooksTest, DefaultAssertionReportsConditionAndAborts) {
    EXPECT_DEATH(serverAssert(1 + 1 == 3), "=== ASSERTION FAILED ===\n==> .*test_corehooks.cpp:[0-9]+ '1 \\+ 1 == 3' is not true");
}

TEST_F(CoreHooksTest, DefaultPanicFormatsMessage) {
    EXPECT_DEATH(serverPanic("lock %s broken", "AE (global)"), "Guru Meditation: lock AE \\(global\\) broken #.*test_corehooks.cpp");
}

TEST_F(CoreHooksTest, InstalledHooksReceiveReports) {
    setCoreHooks(coreHooks{recordAssert, nullptr, nullptr, recordFree});
    // Execution goes on after the failed assertion because the installed hook replaces the abort
    // and simply returns.
    serverAssert(2 < 1);
    EXPECT_EQ(g_lastAssert, "2 < 1");
    int dummy;
    asyncFreeDictTable(&dummy);
    EXPECT_EQ(g_lastFreed, &dummy);
    g_lastFreed = nullptr;
    asyncFreeDictTable(nullptr);  // null never reaches the hook
    EXPECT_EQ(g_lastFreed, nullptr);
}

TEST_F(CoreHooksTest, PanicNeverReturnsEvenIfTheHookDoes) {
    setCoreHooks(coreHooks{nullptr, recordPanic, nullptr, nullptr});
    // The hook records and returns, so the death must come from serverPanic itself.
    EXPECT_DEATH(serverPanic("x=%d", 5), "");
}

TEST_F(CoreHooksTest, AssertionsAreSkippedDuringACrashReport) {
    setCoreHooks(coreHooks{recordAssert, nullptr, nullptr, nullptr});
    g_lastAssert.clear();
    g_fInCrash = 1;
    // With g_fInCrash set, the failed assertion reaches neither the hook nor an abort, so it
    // cannot cut a crash report short.
    serverAssert(false);
    EXPECT_TRUE(g_lastAssert.empty());
}

TEST_F(CoreHooksTest, DefaultBucketReleaseFreesAtOnce) {
    size_t before = zmalloc_used_memory();
    asyncFreeDictTable(zmalloc(4096));
    // Equal totals right after the call show that the block was freed before it returned, not
    // queued.
    EXPECT_EQ(zmalloc_used_memory(), before);
}
