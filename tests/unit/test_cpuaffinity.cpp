#include "setcpuaffinity.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <set>
#include <string>
#include <thread>

namespace {

std::set<int> currentCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    std::set<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) cpus.insert(i);
    return cpus;
}

// Runs setcpuaffinity on a fresh thread, which starts with the process's allowed set, and
// returns the set that thread ends up bound to.
std::set<int> cpusAfter(const char *list) {
    std::set<int> after;
    std::thread t([&] {
        setcpuaffinity(list);
        after = currentCpus();
    });
    t.join();
    return after;
}

// The CPUs a thread of this process may be bound to. This can be wider than the inherited
// mask (taskset), so ask the kernel: bind a scratch thread to every CPU and read back
// what it granted (the CPUs that are online and in this process's cpuset).
std::set<int> allowedCpus() {
    std::set<int> cpus;
    std::thread t([&] {
        cpu_set_t all;
        CPU_ZERO(&all);
        for (int i = 0; i < CPU_SETSIZE; i++) CPU_SET(i, &all);
        EXPECT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
        cpus = currentCpus();
    });
    t.join();
    return cpus;
}

}  // namespace

TEST(SetCpuAffinity, BindsToTheListedCpusThatAreAllowed) {
    const std::set<int> allowed = allowedCpus();
    struct {
        const char *list;
        std::set<int> cpus;
    } cases[] = {
        {"0-6:2,8", {0, 2, 4, 6, 8}},
        {"1", {1}},
        {"0,1", {0, 1}},
        {"1-1", {1}},
        {"0-3:2", {0, 2}},
        {"0-1023:1023", {0, 1023}},
        {"0,5000", {0}},  // CPUs above 1023 are ignored
        {"1,0-0", {0, 1}},
    };
    int checked = 0;
    for (auto &c : cases) {
        // The kernel binds to the listed CPUs this process may use; a case none of whose
        // CPUs exists here cannot be observed.
        std::set<int> want;
        for (int cpu : c.cpus)
            if (allowed.count(cpu)) want.insert(cpu);
        if (want.empty()) continue;
        EXPECT_EQ(cpusAfter(c.list), want) << c.list;
        checked++;
    }
    if (checked == 0) GTEST_SKIP() << "none of the CPUs used is available";
}

TEST(SetCpuAffinity, MalformedListChangesNothing) {
    // With one CPU, a partly applied list would be indistinguishable from no change.
    const std::set<int> allowed = allowedCpus();
    if (allowed.size() < 2 || !allowed.count(0)) GTEST_SKIP() << "needs CPU 0 and one more";
    const std::set<int> inherited = currentCpus();
    const char *lists[] = {nullptr, "3-1", "0,3-1", "0-3:0", "0-3:", "0-", "a", "-1",
                           "",      ",",   "0,",    "0x",    " 0",   "0;1", "2000"};
    for (const char *list : lists) EXPECT_EQ(cpusAfter(list), inherited) << (list ? list : "(null)");
}

TEST(SetCpuAffinity, AffectsOnlyTheCallingThread) {
    const std::set<int> allowed = allowedCpus();
    if (!allowed.count(0)) GTEST_SKIP() << "needs CPU 0";
    const std::set<int> inherited = currentCpus();
    EXPECT_EQ(cpusAfter("0"), std::set<int>{0});
    EXPECT_EQ(currentCpus(), inherited);
}
