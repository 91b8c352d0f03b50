#pragma once
// fastlock: the server's mutex. A recursive ticket lock: waiters are served strictly in the
// order they took their tickets, the owning thread may lock again (each lock needs its own
// unlock), and a waiter spins for a while before it sleeps on a futex. Every sleep is
// registered with a process-wide deadlock detector, which prints the wait cycle on standard
// output and panics when the threads asleep on locks close a cycle.
//
// Thread safety: any thread may lock, try and unlock; only the owner unlocks. The ticket
// word and the per-bit sleeper counts are changed only with atomic operations. The owner
// and the depth are written only by the owning thread; other threads read the owner
// (relaxed) for the recursion check, fOwnLock, the deadlock walk and diagnostics, which is
// safe because a thread can only ever see its own id there when it really owns the lock.
//
// Invariants: m_ticket.m_active == m_ticket.m_avail when nobody holds or waits; the owner
// is -1 when free and -2 after fastlock_free; m_depth >= 1 while owned. Both ticket halves
// wrap modulo 65536.
//
// Sleeping: a waiter whose ticket is t sleeps on the ticket word with futex bit t % 32 and
// counts itself in m_csleepersByBit[t % 32] for the duration. With more than 32 waiters two
// tickets share a bit, so the count (not a single bit a sleeper would clear on its way out)
// says whether an unlock must wake that bit; an unlock wakes every sleeper of the bit and
// those whose turn it is not go back to spinning.

#include <sys/types.h>

#include <cstdint>

// A spin worker is called while waiting for the lock; waiting goes on calling it while it
// returns non-zero, then falls back to plain spinning.
typedef int (*fastlock_spin_worker)();

struct ticket {
    union {
        struct {
            uint16_t m_active;  // ticket now being served
            uint16_t m_avail;   // next ticket to hand out
        };
        unsigned u;
    };
};

struct fastlock {
    int32_t m_pidOwner = -1;
    int32_t m_depth = 0;
    char szName[56] = {0};
    struct ticket m_ticket = {};
    // Sleepers per futex bit. A waiter that finds its bit's count at the maximum spins
    // another round instead of sleeping, so the count never wraps.
    uint8_t m_csleepersByBit[32] = {0};
    char padding[28] = {0};

    fastlock() = default;
    fastlock(const fastlock &) = delete;
    fastlock &operator=(const fastlock &) = delete;

    // Object forms of the functions below, so std::unique_lock, std::lock_guard and
    // std::condition_variable_any work over a fastlock.
    void lock(fastlock_spin_worker worker = nullptr);
    bool try_lock(bool fWeak = false);
    void unlock();
    bool fOwnLock() const;
};
static_assert(sizeof(fastlock) == 128, "a fastlock fills two cache lines");

// The calling thread's kernel thread id, cached per thread after the first call. A forked
// child keeps the id of the thread that forked, so locks that thread held stay its own.
extern "C" pid_t gettid() noexcept;

void fastlock_init(struct fastlock *lock, const char *name);
void fastlock_lock(struct fastlock *lock, fastlock_spin_worker worker = nullptr);
// 1 when taken (or already owned by the caller, whose depth grows), else 0; never waits.
// fWeak has no effect.
int fastlock_trylock(struct fastlock *lock, int fWeak);
void fastlock_unlock(struct fastlock *lock);
// Requires: the lock is free, or held once by the caller. It is marked destroyed.
void fastlock_free(struct fastlock *lock);

// Give the lock away completely around a blocking section and take it back at the same
// depth. Requires: the caller owns the lock (unlock) / does not own it (lock).
int fastlock_unlock_recursive(struct fastlock *lock);
void fastlock_lock_recursive(struct fastlock *lock, int depth);

// Sleeps on the futex until woken or the ticket word differs from `wake`. Called by the
// spin loop of fastlock_lock once its budget is spent.
void fastlock_sleep(struct fastlock *lock, pid_t pid, unsigned wake, unsigned myticket);

// Number of waits that went to sleep since the process started.
uint64_t fastlock_getlongwaitcount();

// Shrinks the spin budget while the 1-minute load per core is above 90%. Called from the
// server cron.
void fastlock_auto_adjust_waits();
