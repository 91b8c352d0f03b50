/*
 * Drives real event loops through timers, file events, sleep hooks and the command pipe that
 * carries work from other threads. The AeTest fixture gives each of its tests a new loop and a
 * connected socket pair, where a byte written to sv[1] makes sv[0] readable. Handlers receive a
 * log or counter through clientData and record what ran, often with the mask or whether the global
 * lock was held. Tests mostly run passes themselves, directly or through pumpUntil, so they can
 * check the state before and after a given pass; one test runs aeMain on its own thread.
 */
#include "ae.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "aelocker.h"

namespace {

using namespace std::chrono_literals;

// Runs passes that never block until pred holds; false when the deadline passes first.
template <typename Pred>
bool pumpUntil(aeEventLoop *el, Pred pred, std::chrono::milliseconds timeout = 5s) {
    // The predicate is tested before the first pass and again after each one, so pumping stops
    // right after the pass that satisfies it. Tests that check exact run counts afterwards depend
    // on this.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        aeProcessEvents(el, AE_ALL_EVENTS | AE_DONT_WAIT);
        std::this_thread::yield();
    }
    return true;
}

class AeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table has slots for descriptors 0 to 1023.
        el = aeCreateEventLoop(1024);
        ASSERT_NE(el, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    }
    void TearDown() override {
        aeDeleteEventLoop(el);
        close(sv[0]);
        close(sv[1]);
    }
    aeEventLoop *el = nullptr;
    int sv[2] = {-1, -1};
};

// ---- timers ----

struct timerLog {
    std::vector<int> order;
    int finalized = 0;
    // Id of the timer that deleteOther removes; it must be set before a pass runs.
    long long otherId = -1;
    aeEventLoop *el = nullptr;
};

// Passed as clientData by address, so it must live until its timer has fired.
struct taggedTimer {
    timerLog *log;
    int tag;
};

int recordOnce(aeEventLoop *, long long, void *clientData) {
    auto *t = static_cast<taggedTimer *>(clientData);
    t->log->order.push_back(t->tag);
    return AE_NOMORE;
}

void countFinalize(aeEventLoop *, void *clientData) { static_cast<timerLog *>(clientData)->finalized++; }

TEST_F(AeTest, TimersFireInOrderOfDueTime) {
    timerLog log;
    // Far enough apart that a loaded machine still sees them fall due in separate passes.
    taggedTimer t30{&log, 30}, t10{&log, 10}, t20{&log, 20};
    // Created as 30, 10, 20, so neither the order of creation nor its reverse gives the expected
    // 10, 20, 30.
    aeCreateTimeEvent(el, 300, recordOnce, &t30, nullptr);
    aeCreateTimeEvent(el, 100, recordOnce, &t10, nullptr);
    aeCreateTimeEvent(el, 200, recordOnce, &t20, nullptr);
    // Blocking passes: each waits for the nearest timer.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (log.order.size() < 3 && std::chrono::steady_clock::now() < deadline) aeProcessEvents(el, AE_ALL_EVENTS);
    EXPECT_EQ(log.order, (std::vector<int>{10, 20, 30}));
}

int deleteSelf(aeEventLoop *el, long long id, void *clientData) {
    auto *log = static_cast<timerLog *>(clientData);
    log->order.push_back(1);
    EXPECT_EQ(aeDeleteTimeEvent(el, id), AE_OK);
    // Still running: the finalizer must wait until the handler has returned.
    EXPECT_EQ(log->finalized, 0);
    return 1;  // ignored: the timer is already deleted
}

TEST_F(AeTest, TimerDeletedInsideItsHandlerIsFreedAfterItReturns) {
    timerLog log;
    aeCreateTimeEvent(el, 0, deleteSelf, &log, countFinalize);
    ASSERT_TRUE(pumpUntil(el, [&] { return log.finalized == 1; }));
    // One run although the handler returned 1, which for a live timer would mean running again
    // after a millisecond.
    EXPECT_EQ(log.order.size(), 1u);
    // A further pass must not finalize the timer a second time.
    aeProcessEvents(el, AE_ALL_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(log.finalized, 1);
}

int deleteOther(aeEventLoop *el, long long, void *clientData) {
    auto *log = static_cast<timerLog *>(clientData);
    log->order.push_back(1);
    aeDeleteTimeEvent(el, log->otherId);
    return AE_NOMORE;
}

// The 99 would appear in the log if the deleted timer ran after all.
int mustNotRun(aeEventLoop *, long long, void *clientData) {
    static_cast<timerLog *>(clientData)->order.push_back(99);
    return AE_NOMORE;
}

TEST_F(AeTest, TimerDeletedByAnotherTimerNeverRuns) {
    timerLog log;
    // The newer timer sits first in the list, so it runs first and deletes the older one
    // before the same pass reaches it.
    log.otherId = aeCreateTimeEvent(el, 0, mustNotRun, &log, countFinalize);
    aeCreateTimeEvent(el, 0, deleteOther, &log, nullptr);
    ASSERT_TRUE(pumpUntil(el, [&] { return log.finalized == 1; }));
    EXPECT_EQ(log.order, std::vector<int>{1});
    // Once the timer has been finalized its id is unknown to the loop, so deleting it again is an
    // error.
    EXPECT_EQ(aeDeleteTimeEvent(el, log.otherId), AE_ERR);
}

struct nestedTimer {
    aeEventLoop *el;
    int outerRuns = 0;
    int innerRuns = 0;
    int repeatRuns = 0;
};

int innerTimer(aeEventLoop *, long long, void *clientData) {
    static_cast<nestedTimer *>(clientData)->innerRuns++;
    return AE_NOMORE;
}

int outerTimer(aeEventLoop *el, long long, void *clientData) {
    auto *n = static_cast<nestedTimer *>(clientData);
    n->outerRuns++;
    aeCreateTimeEvent(el, 0, innerTimer, n, nullptr);
    return AE_NOMORE;
}

// Asks to run again at once after runs 1 and 2 and ends the timer on run 3.
int repeatTimer(aeEventLoop *, long long, void *clientData) {
    auto *n = static_cast<nestedTimer *>(clientData);
    return ++n->repeatRuns < 3 ? 0 : AE_NOMORE;
}

TEST_F(AeTest, TimerCreatedInsideATimerWaitsForTheNextPass) {
    nestedTimer n{el};
    aeCreateTimeEvent(el, 0, outerTimer, &n, nullptr);
    aeCreateTimeEvent(el, 0, repeatTimer, &n, nullptr);
    ASSERT_TRUE(pumpUntil(el, [&] { return n.outerRuns == 1; }));
    // The inner timer was due as soon as it was created, yet the pass that created it must leave
    // it alone. Otherwise a timer that keeps creating due timers could hold one pass forever.
    EXPECT_EQ(n.innerRuns, 0);
    EXPECT_EQ(n.repeatRuns, 1);
    // A timer that returns 0 runs once per pass.
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(n.innerRuns, 1);
    EXPECT_EQ(n.repeatRuns, 2);
}

int checkLockAndCount(aeEventLoop *, long long, void *clientData) {
    auto *owned = static_cast<std::vector<bool> *>(clientData);
    // The vector's size doubles as the number of runs.
    owned->push_back(aeThreadOwnsLock());
    return AE_NOMORE;
}

TEST_F(AeTest, DueTimersRunUnderTheGlobalLockAndIdlePassesTakeNone) {
    std::vector<bool> owned;
    aeCreateTimeEvent(el, 0, checkLockAndCount, &owned, nullptr);
    aeCreateTimeEvent(el, 0, checkLockAndCount, &owned, nullptr);
    ASSERT_TRUE(pumpUntil(el, [&] { return owned.size() == 2; }));
    EXPECT_EQ(owned, (std::vector<bool>{true, true}));
    EXPECT_FALSE(aeThreadOwnsLock());
    // An idle pass with another thread holding the lock must not wait for it.
    std::promise<void> held, done;
    // The held promise tells the test that the lock is taken, and done tells this thread to let it
    // go.
    std::thread holder([&] {
        aeAcquireLock();
        held.set_value();
        done.get_future().wait();
        aeReleaseLock();
    });
    held.get_future().wait();
    // Both timers have ended and no descriptor is registered by the test, so there is nothing to
    // handle. If the pass wanted the lock it would hang, because done is set after it returns.
    EXPECT_EQ(aeProcessEvents(el, AE_ALL_EVENTS | AE_DONT_WAIT), 0);
    done.set_value();
    holder.join();
}

// ---- file events ----

struct fileLog {
    // One letter per handler call. readProc and writeProc append to all three fields, so equal
    // positions belong to the same call; the other handlers add just a letter.
    std::string calls;
    std::vector<int> masks;
    std::vector<bool> locked;
};

void readProc(aeEventLoop *, int, void *clientData, int mask) {
    auto *log = static_cast<fileLog *>(clientData);
    log->calls += 'r';
    log->masks.push_back(mask);
    log->locked.push_back(aeThreadOwnsLock());
}

void writeProc(aeEventLoop *, int, void *clientData, int mask) {
    auto *log = static_cast<fileLog *>(clientData);
    log->calls += 'w';
    log->masks.push_back(mask);
    log->locked.push_back(aeThreadOwnsLock());
}

void bothProc(aeEventLoop *, int, void *clientData, int) { static_cast<fileLog *>(clientData)->calls += 'b'; }

TEST_F(AeTest, HandlerOrderFollowsTheBarrier) {
    struct {
        int extraMask;
        const char *expected;
    } cases[] = {{0, "rw"}, {AE_BARRIER, "wr"}};
    for (const auto &c : cases) {
        fileLog log;
        // The unread byte makes sv[0] readable while its empty send buffer makes it writable, so
        // both handlers are due in one pass.
        ASSERT_EQ(write(sv[1], "x", 1), 1);
        ASSERT_EQ(aeCreateFileEvent(el, sv[0], AE_READABLE, readProc, &log), AE_OK);
        ASSERT_EQ(aeCreateFileEvent(el, sv[0], AE_WRITABLE | c.extraMask, writeProc, &log), AE_OK);
        // The result counts handler calls, not descriptors: one descriptor gives 2 here.
        EXPECT_EQ(aeProcessEvents(el, AE_FILE_EVENTS | AE_DONT_WAIT), 2);
        EXPECT_EQ(log.calls, c.expected) << "mask " << c.extraMask;
        aeDeleteFileEvent(el, sv[0], AE_READABLE | AE_WRITABLE);
        char buf[4];
        // Takes the byte back out, so the next case starts with an empty socket.
        ASSERT_EQ(read(sv[0], buf, sizeof(buf)), 1);
    }
}

TEST_F(AeTest, SameHandlerForBothDirectionsRunsOncePerPass) {
    // The barrier swaps which direction is served first; in both orders the shared handler must
    // not be called again for the second direction.
    for (int barrier : {0, AE_BARRIER}) {
        fileLog log;
        ASSERT_EQ(write(sv[1], "x", 1), 1);
        ASSERT_EQ(aeCreateFileEvent(el, sv[0], AE_READABLE | AE_WRITABLE | barrier, bothProc, &log), AE_OK);
        aeProcessEvents(el, AE_FILE_EVENTS | AE_DONT_WAIT);
        EXPECT_EQ(log.calls, "b");
        aeDeleteFileEvent(el, sv[0], AE_READABLE | AE_WRITABLE);
        char buf[4];
        ASSERT_EQ(read(sv[0], buf, sizeof(buf)), 1);
    }
}

// Without a barrier the read side is served first, so this removes the write handler before its
// turn.
void removeWriteInterest(aeEventLoop *el, int fd, void *clientData, int) {
    static_cast<fileLog *>(clientData)->calls += 'r';
    aeDeleteFileEvent(el, fd, AE_WRITABLE);
}

TEST_F(AeTest, HandlerRemovedByAnEarlierHandlerIsNotCalled) {
    fileLog log;
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    ASSERT_EQ(aeCreateFileEvent(el, sv[0], AE_READABLE, removeWriteInterest, &log), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, sv[0], AE_WRITABLE, writeProc, &log), AE_OK);
    aeProcessEvents(el, AE_FILE_EVENTS | AE_DONT_WAIT);
    // The socket was ready in both directions when the pass polled it, so the loop has to look at
    // the current registration again before the second call.
    EXPECT_EQ(log.calls, "r");
}

TEST_F(AeTest, ThreadSafeBitsDecideTheGlobalLock) {
    fileLog log;
    // The thread-safe bit lets the handler run without the global lock, which gives the first
    // false in the log.
    ASSERT_EQ(aeCreateFileEvent(el, sv[0], AE_WRITABLE | AE_WRITE_THREADSAFE, writeProc, &log), AE_OK);
    aeProcessEvents(el, AE_FILE_EVENTS | AE_DONT_WAIT);
    // Removing write interest also drops its thread-safe and barrier bits, so the next
    // registration without them runs under the lock.
    aeDeleteFileEvent(el, sv[0], AE_WRITABLE);
    EXPECT_EQ(aeGetFileEvents(el, sv[0]), AE_NONE);
    // This registration is removed before a pass can run it; it is there to show that the barrier
    // bit goes away with the write interest.
    ASSERT_EQ(aeCreateFileEvent(el, sv[0], AE_WRITABLE | AE_BARRIER, writeProc, &log), AE_OK);
    aeDeleteFileEvent(el, sv[0], AE_WRITABLE);
    EXPECT_EQ(aeGetFileEvents(el, sv[0]), AE_NONE);
    ASSERT_EQ(aeCreateFileEvent(el, sv[0], AE_WRITABLE, writeProc, &log), AE_OK);
    aeProcessEvents(el, AE_FILE_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(log.locked, (std::vector<bool>{false, true}));
    // The handler is also handed the thread-safe bit it was registered with; the second mask shows
    // that no earlier bit survived.
    EXPECT_EQ(log.masks, (std::vector<int>{AE_WRITABLE | AE_WRITE_THREADSAFE, AE_WRITABLE}));
    EXPECT_FALSE(aeThreadOwnsLock());
}

TEST_F(AeTest, RegistrationOutsideTheTableIsRefused) {
    // Cleared first, so that ERANGE can come from the refused registration alone.
    errno = 0;
    // The first descriptor past the end, as 1024 slots end at 1023.
    EXPECT_EQ(aeCreateFileEvent(el, 1024, AE_READABLE, readProc, nullptr), AE_ERR);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(aeCreateFileEvent(el, -1, AE_READABLE, readProc, nullptr), AE_ERR);
    EXPECT_EQ(aeGetFileEvents(el, 5000), 0);
}

TEST_F(AeTest, ResizeBelowTheHighestDescriptorFails) {
    fileLog log;
    ASSERT_EQ(aeCreateFileEvent(el, sv[0], AE_READABLE, readProc, &log), AE_OK);
    // A table of sv[0] slots ends at sv[0] - 1 and would cut off the registered descriptor. The
    // refused call must leave the size as it was.
    EXPECT_EQ(aeResizeSetSize(el, sv[0]), AE_ERR);
    EXPECT_EQ(aeGetSetSize(el), 1024);
    EXPECT_EQ(aeResizeSetSize(el, 2048), AE_OK);
    EXPECT_EQ(aeGetSetSize(el), 2048);
    // This slot was added by the resize and must start out with no events.
    EXPECT_EQ(aeGetFileEvents(el, 2000), AE_NONE);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // The registration made before the resize must still deliver its event.
    EXPECT_EQ(aeProcessEvents(el, AE_FILE_EVENTS | AE_DONT_WAIT), 1);
}

// A global, because the hooks receive the loop and no clientData. Each entry holds b for before or
// a for after, and whether the lock was held.
std::vector<std::pair<char, bool>> g_hookLog;
void beforeHook(aeEventLoop *) { g_hookLog.push_back({'b', aeThreadOwnsLock() != 0}); }
void afterHook(aeEventLoop *) { g_hookLog.push_back({'a', aeThreadOwnsLock() != 0}); }

TEST_F(AeTest, SleepHooksRunAroundTheWaitUnderTheLockUnlessThreadSafe) {
    g_hookLog.clear();
    aeSetBeforeSleepProc(el, beforeHook, 0);
    aeSetAfterSleepProc(el, afterHook, AE_HOOK_THREADSAFE);
    aeProcessEvents(el, AE_ALL_EVENTS | AE_DONT_WAIT | AE_CALL_BEFORE_SLEEP | AE_CALL_AFTER_SLEEP);
    EXPECT_EQ(g_hookLog, (std::vector<std::pair<char, bool>>{{'b', true}, {'a', false}}));
    g_hookLog.clear();
    // Without the two call flags a pass skips the hooks even though they are set.
    aeProcessEvents(el, AE_ALL_EVENTS | AE_DONT_WAIT);
    EXPECT_TRUE(g_hookLog.empty());
}

TEST(AeWait, ReportsReadinessAndTimesOut) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Nothing has been sent yet, and a timeout of 0 returns at once instead of waiting.
    EXPECT_EQ(aeWait(sv[0], AE_READABLE, 0), 0);
    EXPECT_EQ(aeWait(sv[0], AE_WRITABLE, 0), AE_WRITABLE);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(aeWait(sv[0], AE_READABLE | AE_WRITABLE, 0), AE_READABLE | AE_WRITABLE);
    close(sv[1]);
    // A hang-up counts as writable.
    EXPECT_EQ(aeWait(sv[0], AE_WRITABLE, 0), AE_WRITABLE);
    close(sv[0]);
}

TEST(AeSafeWrite, ReturnsZeroWhenNothingFitsAndAllOtherwise) {
    // Without this, the write to the closed peer at the end would kill the process with SIGPIPE
    // instead of returning -1.
    signal(SIGPIPE, SIG_IGN);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    EXPECT_EQ(safe_write(sv[0], "abc", 3), 3);
    char chunk[4096] = {};
    // Fills the socket until write fails. The socket is non-blocking, so the last call returns an
    // error rather than hanging.
    while (write(sv[0], chunk, sizeof(chunk)) > 0) {
    }
    // A full socket gives 0, which callers can tell apart from the -1 of a real error.
    EXPECT_EQ(safe_write(sv[0], "abc", 3), 0);
    close(sv[1]);
    EXPECT_EQ(safe_write(sv[0], "abc", 3), -1);
    close(sv[0]);
}

// ---- the command pipe ----

struct postLog {
    std::vector<int> order;
    std::vector<bool> locked;
};

struct postArg {
    postLog *log;
    int seq;
};

void recordPost(void *pv) {
    auto *a = static_cast<postArg *>(pv);
    a->log->order.push_back(a->seq);
    a->log->locked.push_back(aeThreadOwnsLock());
}

TEST_F(AeTest, PostsFromAnotherThreadRunOnTheNextDrainInOrder) {
    postLog log;
    std::vector<postArg> args;
    // All elements are in place before their addresses are posted; a later push_back could move
    // them and leave the posts with dangling pointers.
    for (int i = 0; i < 6; ++i) args.push_back({&log, i});
    std::thread poster([&] {
        for (int i = 0; i < 6; ++i) {
            // The remainder selects the form of the post: 0 and 3 pass a function with a pointer,
            // 1 and 4 a callable that wants the lock, 2 and 5 a callable that does not.
            if (i % 3 == 0) {
                EXPECT_EQ(aePostFunction(el, recordPost, &args[i]), 0);
            } else {
                const bool fLock = i % 3 == 1;
                EXPECT_EQ(aePostFunction(
                              el, [&, i] { recordPost(&args[i]); }, fLock),
                          0);
            }
        }
    });
    poster.join();
    // All six posts are queued by now, but the loop has made no pass.
    EXPECT_TRUE(log.order.empty());
    ASSERT_TRUE(pumpUntil(el, [&] { return log.order.size() == 6; }));
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The drain takes the lock at the first command that wants it and keeps it to the end,
    // so the first record runs locked and so does every one after it.
    EXPECT_EQ(log.locked, (std::vector<bool>(6, true)));
    EXPECT_FALSE(aeThreadOwnsLock());
}

TEST_F(AeTest, PostWithoutLockRunsWithoutTheGlobalLock) {
    // Starts as true, so the final false must have been written by the callable.
    bool ran = false, locked = true;
    ASSERT_EQ(aePostFunction(
                  el,
                  [&] {
                      ran = true;
                      locked = aeThreadOwnsLock();
                  },
                  false),
              0);
    ASSERT_TRUE(pumpUntil(el, [&] { return ran; }));
    EXPECT_FALSE(locked);
}

TEST_F(AeTest, PostToOwnLoopRunsAtOnceUnlessForced) {
    // Marks this thread as the loop's own, which lets aePostFunction call the function directly
    // instead of queueing it.
    g_eventLoopThisThread = el;
    int runs = 0;
    EXPECT_EQ(aePostFunction(el, [&] { runs++; }), 0);
    EXPECT_EQ(runs, 1);
    // The last argument forces queueing, so the count stays at 1 until a pass drains the pipe.
    EXPECT_EQ(aePostFunction(el, [&] { runs++; }, true, true), 0);
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(pumpUntil(el, [&] { return runs == 2; }));
    // TearDown deletes the loop. A pointer left here would dangle, and a later loop at the same
    // address would be taken for this thread's own.
    g_eventLoopThisThread = nullptr;
}

TEST_F(AeTest, RemoteFileEventCommandsApplyOnTheLoopThread) {
    fileLog log;
    std::thread poster([&] {
        EXPECT_EQ(aeCreateRemoteFileEvent(el, sv[0], AE_READABLE, readProc, &log), 0);
    });
    poster.join();
    // The registration is still a command in the pipe; the table changes when a pass drains it.
    EXPECT_EQ(aeGetFileEvents(el, sv[0]), AE_NONE);
    ASSERT_TRUE(pumpUntil(el, [&] { return aeGetFileEvents(el, sv[0]) == AE_READABLE; }));
    std::thread remover([&] { EXPECT_EQ(aeDeleteFileEventAsync(el, sv[0], AE_READABLE), 0); });
    remover.join();
    ASSERT_TRUE(pumpUntil(el, [&] { return aeGetFileEvents(el, sv[0]) == AE_NONE; }));
}

TEST_F(AeTest, OverflowBeyondTheFullPipeKeepsEveryPostInOrder) {
    // Far more records than a pipe holds, posted while the loop does not drain.
    constexpr int kPosts = 20000;
    postLog log;
    std::vector<postArg> args;
    args.reserve(kPosts);
    for (int i = 0; i < kPosts; ++i) args.push_back({&log, i});
    for (int i = 0; i < kPosts; ++i) {
        // Alternating the two forms sends both kinds through the pipe and through the overflow
        // queue.
        const int rc = (i % 2) ? aePostFunction(el, recordPost, &args[i])
                               : aePostFunction(el, [&, i] { recordPost(&args[i]); }, false);
        ASSERT_EQ(rc, 0);
    }
    // Shows that the pipe did fill up, without which the order check below would not cover the
    // queue.
    EXPECT_FALSE(el->cmdOverflow.empty());
    ASSERT_TRUE(pumpUntil(el, [&] { return log.order.size() >= static_cast<size_t>(kPosts); }));
    // The wait above ends at kPosts or more, so a post that ran twice is caught by this exact
    // comparison.
    ASSERT_EQ(log.order.size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(log.order[i], i);
    // Posting goes back to the pipe once the queue is drained.
    EXPECT_TRUE(el->cmdOverflow.empty());
}

TEST_F(AeTest, PosterHoldingTheGlobalLockNeverWaitsOnAFullPipe) {
    constexpr int kPosts = 10000;
    std::atomic<int> ran{0};
    std::atomic<bool> loopReady{false};
    std::thread loopThread([&] {
        // Queued before aeMain starts and run by its first drain, so loopReady means that the loop
        // is running.
        aePostFunction(el, [&] { loopReady = true; }, false, false);
        aeMain(el);
        g_eventLoopThisThread = nullptr;
    });
    auto posting = std::async(std::launch::async, [&] {
        while (!loopReady) std::this_thread::yield();
        aeAcquireLock();
        // The loop wakes, wants the lock for these, and cannot drain until we release it.
        for (int i = 0; i < kPosts; ++i) EXPECT_EQ(aePostFunction(el, [&] { ran++; }), 0);
        aeReleaseLock();
    });
    // If the poster waited for room in the pipe while the loop waited for the poster's lock,
    // neither could go on. The time limit turns that deadlock into a failure.
    if (posting.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "a poster holding the global lock blocked on a full pipe";
        // Leaves the process at once: with both threads stuck, joining them or destroying the
        // future would hang.
        std::_Exit(1);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ran < kPosts && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(ran.load(), kPosts);
    // Posted so that aeStop runs on the loop's thread and a sleeping loop wakes up to notice it.
    aePostFunction(el, [this] { aeStop(el); }, false);
    loopThread.join();
}

TEST_F(AeTest, PostToAClosedPipeFailsWithoutRunning) {
    // With the pipe closed, each kind of post below must report -1 and leave nothing to run.
    aeClosePipesForForkChild(el);
    bool ran = false;
    EXPECT_EQ(aePostFunction(el, [&] { ran = true; }), -1);
    int x = 0;
    EXPECT_EQ(aePostFunction(el, [](void *pv) { ++*static_cast<int *>(pv); }, &x), -1);
    EXPECT_EQ(aeCreateRemoteFileEvent(el, sv[0], AE_READABLE, readProc, nullptr), -1);
    EXPECT_EQ(aeDeleteFileEventAsync(el, sv[0], AE_READABLE), -1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(x, 0);
}

TEST(AeLoop, UndrainedCallablesAreFreedWithTheLoop) {
    aeEventLoop *el = aeCreateEventLoop(64);
    ASSERT_NE(el, nullptr);
    // Each queued callable holds a copy of this pointer, so use_count tells how many are still
    // alive: 5000 posts and this one make 5001.
    auto shared = std::make_shared<int>(0);
    // Enough to fill the pipe and spill into the overflow queue.
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(aePostFunction(el, [shared] { ++*shared; }), 0);
    EXPECT_EQ(shared.use_count(), 5001);
    aeDeleteEventLoop(el);
    // Deleting the loop must destroy the callables in both the pipe and the queue. The value still
    // being 0 shows that they were dropped, not run.
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(*shared, 0);
}

}  // namespace
