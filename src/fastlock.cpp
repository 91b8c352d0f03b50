#include "fastlock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include "corehooks.h"

static_assert(sizeof(ticket) == sizeof(unsigned), "the futex waits on the whole ticket word");

namespace {

// Levels only say how much a line matters to the reader; every line is printed.
enum { LOCKLOG_VERBOSE = 1, LOCKLOG_WARNING = 3 };

// Lock diagnostics go to standard output, not to the server log: they must work in the
// client, before the log is set up, and while whoever owns the log's state is stuck.
void lockLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lockLog([[maybe_unused]] int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);  // a panic often follows: nothing may stay in the buffer
}

std::atomic<uint64_t> g_longwaits{0};
std::atomic<bool> g_fHighCpuPressure{false};
std::atomic<unsigned> g_spinStepOverride{0};  // tests only; 0 keeps the load-based step

long futex(unsigned *uaddr, int op, unsigned val, unsigned bitset) {
    return syscall(SYS_futex, uaddr, op, val, nullptr, nullptr, bitset);
}

void wakeAllSleepers(fastlock *lock) {
    futex(&lock->m_ticket.u, FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, FUTEX_BITSET_MATCH_ANY);
    futex(&lock->m_parkseq, FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, FUTEX_BITSET_MATCH_ANY);
}

// Hand-off mode: a waiter this many tickets or more behind the one served sleeps on its own.
constexpr unsigned kAbandonWindow = 32;

// Hand-off mode: how long a waiter spins while the lock stands still before it gives its
// ticket up. A hold seldom lasts this long, so a lock that stands still longer has most
// likely a holder, or a waiter whose turn came, that lost its core; waiting on would stall
// every thread until the scheduler runs that one again. Shorter patience parks waiters
// behind long holds on a quiet machine; longer lets one preempted waiter stall the rest.
constexpr uint64_t kHandoffPatienceNs = 400'000;
constexpr unsigned kPollsPerClockRead = 64;

uint64_t monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
}

static_assert(offsetof(fastlock, m_handoffWord) % 8 == 0, "the hand-off word is one aligned 8-byte word");

pid_t ownerOf(const fastlock *lock) { return __atomic_load_n(&lock->m_pidOwner, __ATOMIC_RELAXED); }

// Records which thread sleeps on which lock and looks for a cycle each time a thread goes
// to sleep. Its own lock never registers here (those sleeps go straight to the futex), so
// the detector cannot recurse into itself.
class DeadlockDetector {
public:
    DeadlockDetector() { fastlock_init(&m_lock, "deadlock detector"); }
    DeadlockDetector(const DeadlockDetector &) = delete;
    DeadlockDetector &operator=(const DeadlockDetector &) = delete;

    void registerwait(fastlock *lock, pid_t pid) {
        if (lock == &m_lock || g_fInCrash) return;
        fastlock_lock(&m_lock);
        if (m_fDeadlock) {
            // Woken by the thread that found the cycle: add our stack to its report.
            lockLog(LOCKLOG_WARNING, "printing backtrace for thread %d", pid);
            logStackTrace();
            fastlock_unlock(&m_lock);
            return;
        }
        m_mapwait.emplace(pid, lock);

        // Follow "waits for lock -> lock's owner" from the caller. The bound stops a walk
        // that entered a cycle the caller is not part of.
        fastlock *plockHeldByCaller = nullptr;
        pid_t pidCheck = pid;
        for (size_t cstep = 0; cstep < m_mapwait.size() + 2; ++cstep) {
            auto itr = m_mapwait.find(pidCheck);
            if (itr == m_mapwait.end()) break;
            pidCheck = ownerOf(itr->second);
            if (pidCheck == pid) {
                plockHeldByCaller = itr->second;
                break;
            }
        }
        if (plockHeldByCaller == nullptr) {
            fastlock_unlock(&m_lock);
            return;
        }

        lockLog(LOCKLOG_WARNING, "\n\n");
        lockLog(LOCKLOG_WARNING, "!!! ERROR: Deadlock detected !!!");
        pid_t pidPrint = pid;
        for (size_t cstep = 0; cstep < m_mapwait.size() + 2; ++cstep) {
            auto itr = m_mapwait.find(pidPrint);
            if (itr == m_mapwait.end()) break;
            lockLog(LOCKLOG_WARNING, "\t%d: (%p) %s", pidPrint, static_cast<void *>(itr->second),
                    itr->second->szName);
            pidPrint = ownerOf(itr->second);
            if (pidPrint == pid) break;
        }
        m_fDeadlock = true;
        fastlock_unlock(&m_lock);

        // Wake the other threads of the cycle so they print their stacks, and give them
        // time to do it before the process ends.
        wakeAllSleepers(lock);
        wakeAllSleepers(plockHeldByCaller);
        std::this_thread::sleep_for(std::chrono::seconds(2));

        fastlock_lock(&m_lock);
        lockLog(LOCKLOG_WARNING, "printing backtrace for thread %d", pid);
        logStackTrace();
        lockLog(LOCKLOG_WARNING, "!!! Tamzo Will Now Crash !!!");
        serverPanic("Deadlock detected");
    }

    void clearwait(fastlock *lock, pid_t pid) {
        if (lock == &m_lock || g_fInCrash) return;
        fastlock_lock(&m_lock);
        m_mapwait.erase(pid);
        fastlock_unlock(&m_lock);
    }

private:
    fastlock m_lock;
    std::map<pid_t, fastlock *> m_mapwait;  // guarded by m_lock
    bool m_fDeadlock = false;               // guarded by m_lock
};

DeadlockDetector g_dlock;

}  // namespace

extern "C" pid_t gettid() noexcept {
    static thread_local pid_t s_pid = -1;
    if (s_pid == -1) s_pid = static_cast<pid_t>(syscall(SYS_gettid));
    return s_pid;
}

void fastlock_init(struct fastlock *lock, const char *name, bool fHandoff) {
    lock->m_ticket.u = 0;
    memset(lock->m_csleepersByBit, 0, sizeof(lock->m_csleepersByBit));
    lock->m_depth = 0;
    lock->m_pidOwner = -1;
    lock->m_abandoned = 0;
    lock->m_parkseq = 0;
    lock->m_cparked = 0;
    lock->m_fHandoff = fHandoff;
    size_t cch = strlen(name);
    if (cch > sizeof(lock->szName) - 1) cch = sizeof(lock->szName) - 1;
    memcpy(lock->szName, name, cch);
    lock->szName[cch] = '\0';
}

void fastlock_sleep(struct fastlock *lock, pid_t pid, unsigned wake, unsigned myticket) {
    const unsigned bit = myticket % 32;
    g_dlock.registerwait(lock, pid);

    // A full count means this waiter spins another round instead of sleeping.
    uint8_t *pcsleepers = &lock->m_csleepersByBit[bit];
    uint8_t csleepers = __atomic_load_n(pcsleepers, __ATOMIC_RELAXED);
    bool fCounted = false;
    while (csleepers != UINT8_MAX) {
        if (__atomic_compare_exchange_n(pcsleepers, &csleepers, csleepers + 1, true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
            fCounted = true;
            break;
        }
    }
    if (fCounted) {
        // Counted before the last look at m_active, and unlock stores m_active before it
        // reads the count (both sequentially consistent): either we see our turn here or
        // the unlock sees us and wakes the bit. A wake that comes before we are queued
        // finds the ticket word changed, so the wait returns at once.
        if (__atomic_load_n(&lock->m_ticket.m_active, __ATOMIC_SEQ_CST) != static_cast<uint16_t>(myticket))
            futex(&lock->m_ticket.u, FUTEX_WAIT_BITSET_PRIVATE, wake, 1U << bit);
        __atomic_fetch_sub(pcsleepers, 1, __ATOMIC_RELEASE);
    }

    g_dlock.clearwait(lock, pid);
    g_longwaits.fetch_add(1, std::memory_order_relaxed);
}

namespace {

enum class Abandon { SlotBusy, TurnCame, Done };

// The halves of the hand-off word.
struct HandoffWord {
    struct ticket t;
    uint32_t abandoned;
};
HandoffWord split(uint64_t word) {
    HandoffWord w;
    w.t.u = static_cast<uint32_t>(word);
    w.abandoned = static_cast<uint32_t>(word >> 32);
    return w;
}
uint64_t join(const HandoffWord &w) { return (static_cast<uint64_t>(w.abandoned) << 32) | w.t.u; }

// Hand-off mode: gives up myticket so that unlocks pass over it, unless it is being served
// (the waiter then keeps its turn) or too far behind to be marked. One compare-and-swap of
// the whole word, so no unlock can move m_active between the look and the mark.
Abandon abandonTicket(fastlock *lock, uint16_t myticket) {
    uint64_t word = __atomic_load_n(&lock->m_handoffWord, __ATOMIC_SEQ_CST);
    for (;;) {
        HandoffWord w = split(word);
        const uint16_t behind = static_cast<uint16_t>(myticket - w.t.m_active);
        if (behind == 0) return Abandon::TurnCame;
        if (behind >= kAbandonWindow) return Abandon::SlotBusy;
        w.abandoned |= 1U << behind;
        // Fails also when a ticket was taken meanwhile: look again.
        if (__atomic_compare_exchange_n(&lock->m_handoffWord, &word, join(w), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return Abandon::Done;
    }
}

// Sleeps without a ticket until an unlock wakes it. It sleeps only while some ticket is
// outstanding: that holder's unlock stores m_active after our count is up (the count is
// raised before the ticket word is read), so it sees the count and moves m_parkseq past
// the value read here; with no ticket outstanding nothing might wake it, so it goes back.
void parkWithoutTicket(fastlock *lock, pid_t pid) {
    g_dlock.registerwait(lock, pid);
    __atomic_fetch_add(&lock->m_cparked, 1, __ATOMIC_SEQ_CST);
    const uint32_t seq = __atomic_load_n(&lock->m_parkseq, __ATOMIC_SEQ_CST);
    struct ticket ticketT;
    ticketT.u = __atomic_load_n(&lock->m_ticket.u, __ATOMIC_SEQ_CST);
    if (ticketT.m_active != ticketT.m_avail)
        futex(&lock->m_parkseq, FUTEX_WAIT_BITSET_PRIVATE, seq, FUTEX_BITSET_MATCH_ANY);
    __atomic_fetch_sub(&lock->m_cparked, 1, __ATOMIC_RELEASE);
    g_dlock.clearwait(lock, pid);
    g_longwaits.fetch_add(1, std::memory_order_relaxed);
}

// Hand-off mode: serves the next ticket not given up, in one compare-and-swap with the marks
// it passes over, and wakes one waiter asleep without a ticket. Returns the ticket served.
uint16_t handoffUnlock(fastlock *lock) {
    uint64_t word = __atomic_load_n(&lock->m_handoffWord, __ATOMIC_RELAXED);
    HandoffWord w;
    do {
        w = split(word);
        ++w.t.m_active;
        w.abandoned >>= 1;
        while (w.abandoned & 1U) {
            ++w.t.m_active;
            w.abandoned >>= 1;
        }
        // Sequentially consistent, as the normal mode's store: it publishes the critical
        // section and comes before the sleeper counts are read.
    } while (!__atomic_compare_exchange_n(&lock->m_handoffWord, &word, join(w), false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    if (__atomic_load_n(&lock->m_cparked, __ATOMIC_SEQ_CST) != 0) {
        __atomic_fetch_add(&lock->m_parkseq, 1, __ATOMIC_SEQ_CST);
        futex(&lock->m_parkseq, FUTEX_WAKE_BITSET_PRIVATE, 1, FUTEX_BITSET_MATCH_ANY);
    }
    return w.t.m_active;
}

}  // namespace

void fastlock_lock(struct fastlock *lock, fastlock_spin_worker worker) {
    const pid_t pid = gettid();
    if (ownerOf(lock) == pid) {
        ++lock->m_depth;
        return;
    }

    // The counter wraps after 2^32 / step pauses: about a million normally, sixteen times
    // fewer under high load so that waiters give up the processor sooner.
    unsigned step = g_spinStepOverride.load(std::memory_order_relaxed);
    if (step == 0) step = g_fHighCpuPressure.load(std::memory_order_relaxed) ? 0x10000 : 0x1000;
    uint16_t myticket = __atomic_fetch_add(&lock->m_ticket.m_avail, 1, __ATOMIC_RELAXED);

    bool fMine = false;
    if (worker != nullptr) {
        for (;;) {
            if (__atomic_load_n(&lock->m_ticket.m_active, __ATOMIC_RELAXED) == myticket) {
                fMine = true;
                break;
            }
            if (!worker()) break;
        }
    }
    if (!fMine) {
        unsigned cspin = 0;
        // Hand-off mode measures how long the lock stands still rather than counting pauses,
        // whose length differs between processors (unit tests set a pause budget instead).
        const bool fPatience = lock->m_fHandoff && g_spinStepOverride.load(std::memory_order_relaxed) == 0;
        uint16_t activeSeen = myticket;  // not a value m_active can hold while we wait
        uint64_t stillSince = 0;
        for (;;) {
            struct ticket ticketT;
            ticketT.u = __atomic_load_n(&lock->m_ticket.u, __ATOMIC_RELAXED);
            if (ticketT.m_active == myticket) break;
            __builtin_ia32_pause();
            if (fPatience) {
                if (ticketT.m_active != activeSeen) {
                    activeSeen = ticketT.m_active;
                    cspin = 0;
                    stillSince = 0;
                    continue;
                }
                if (++cspin % kPollsPerClockRead != 0) continue;
                const uint64_t now = monotonicNs();
                if (stillSince == 0) stillSince = now;
                if (now - stillSince < kHandoffPatienceNs) continue;
                stillSince = 0;
            } else {
                cspin += step;
                if (cspin != 0) continue;
            }
            if (lock->m_fHandoff) {
                const Abandon abandon = abandonTicket(lock, myticket);
                if (abandon == Abandon::TurnCame) break;
                if (abandon == Abandon::Done) {
                    parkWithoutTicket(lock, pid);
                    myticket = __atomic_fetch_add(&lock->m_ticket.m_avail, 1, __ATOMIC_RELAXED);
                    continue;
                }
            }
            fastlock_sleep(lock, pid, ticketT.u, myticket);
        }
    }

    // Polling is relaxed, so a race checker does not synchronise on every poll; this one
    // acquire load pairs with the previous owner's store of m_active (nobody else can move
    // m_active now, so it still reads our ticket).
    (void)__atomic_load_n(&lock->m_ticket.m_active, __ATOMIC_ACQUIRE);
    __atomic_store_n(&lock->m_pidOwner, pid, __ATOMIC_RELAXED);
    ++lock->m_depth;
}

int fastlock_trylock(struct fastlock *lock, int /*fWeak*/) {
    const pid_t pid = gettid();
    if (ownerOf(lock) == pid) {
        ++lock->m_depth;
        return 1;
    }
    struct ticket ticketT;
    ticketT.u = __atomic_load_n(&lock->m_ticket.u, __ATOMIC_RELAXED);
    if (ticketT.m_active != ticketT.m_avail) return 0;
    struct ticket ticketNew = ticketT;
    ++ticketNew.m_avail;
    if (!__atomic_compare_exchange_n(&lock->m_ticket.u, &ticketT.u, ticketNew.u, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return 0;
    __atomic_store_n(&lock->m_pidOwner, pid, __ATOMIC_RELAXED);
    lock->m_depth = 1;
    return 1;
}

void fastlock_unlock(struct fastlock *lock) {
    --lock->m_depth;
    if (lock->m_depth > 0) return;
    if (lock->m_depth < 0) serverPanic("fastlock lock/unlock mismatch for: %s", lock->szName);

    __atomic_store_n(&lock->m_pidOwner, -1, __ATOMIC_RELAXED);
    // Only the owner moves m_active, and never m_avail, so a ticket taken meanwhile is not
    // lost. The store is a full barrier: it publishes the critical section and orders
    // itself before the sleeper count is read (see fastlock_sleep).
    uint16_t activeNew;
    if (lock->m_fHandoff) {
        activeNew = handoffUnlock(lock);
    } else {
        activeNew = __atomic_load_n(&lock->m_ticket.m_active, __ATOMIC_RELAXED) + 1;
        __atomic_store_n(&lock->m_ticket.m_active, activeNew, __ATOMIC_SEQ_CST);
    }
    const unsigned bit = activeNew % 32;
    if (__atomic_load_n(&lock->m_csleepersByBit[bit], __ATOMIC_SEQ_CST) != 0) {
        // Wake every sleeper of the bit: with more than 32 waiters, sleepers of later turns
        // share it and simply go back to spinning.
        futex(&lock->m_ticket.u, FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, 1U << bit);
    }
}

void fastlock_free(struct fastlock *lock) {
    serverAssert((lock->m_ticket.m_active == lock->m_ticket.m_avail) ||
                 (lock->m_pidOwner == gettid() &&
                  (lock->m_ticket.m_active == static_cast<uint16_t>(lock->m_ticket.m_avail - 1U))));
    lock->m_pidOwner = -2;
}

int fastlock_unlock_recursive(struct fastlock *lock) {
    serverAssert(lock->fOwnLock());
    int depth = lock->m_depth;
    lock->m_depth = 1;
    fastlock_unlock(lock);
    return depth;
}

void fastlock_lock_recursive(struct fastlock *lock, int depth) {
    serverAssert(!lock->fOwnLock());
    fastlock_lock(lock);
    lock->m_depth = depth;
}

unsigned fastlock_contention(const struct fastlock *lock) {
    const HandoffWord w = split(__atomic_load_n(&lock->m_handoffWord, __ATOMIC_RELAXED));
    // Given-up tickets not yet passed over belong to waiters counted as asleep below.
    const unsigned ctickets = static_cast<uint16_t>(w.t.m_avail - w.t.m_active);
    return ctickets - __builtin_popcount(w.abandoned) + __atomic_load_n(&lock->m_cparked, __ATOMIC_RELAXED);
}

uint64_t fastlock_getlongwaitcount() { return g_longwaits.load(std::memory_order_relaxed); }

void fastlock_auto_adjust_waits() {
    struct sysinfo sysinf;
    if (sysinfo(&sysinf) != 0) return;
    // loads[] are in 1/65536 units; above 0.9 per core the spin budget shrinks.
    const double loadPerCore = static_cast<double>(sysinf.loads[0]) / get_nprocs();
    const bool fHigh = loadPerCore > 0.9 * 65536;
    const bool fWasHigh = g_fHighCpuPressure.exchange(fHigh, std::memory_order_relaxed);
    if (fHigh) {
        lockLog(fWasHigh ? LOCKLOG_VERBOSE : LOCKLOG_WARNING, "NOTICE: Detuning locks due to high load per core: %.2f%%",
                loadPerCore / 65536.0 * 100.0);
    }
}

void fastlock_set_spin_budget_for_tests(unsigned cpauses) {
    g_spinStepOverride.store(cpauses == 0 ? 0 : static_cast<unsigned>((uint64_t{1} << 32) / cpauses),
                             std::memory_order_relaxed);
}

void fastlock::lock(fastlock_spin_worker worker) { fastlock_lock(this, worker); }
bool fastlock::try_lock(bool fWeak) { return fastlock_trylock(this, fWeak) != 0; }
void fastlock::unlock() { fastlock_unlock(this); }
bool fastlock::fOwnLock() const { return ownerOf(this) == gettid(); }
