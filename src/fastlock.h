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
//
// Hand-off mode (the global lock only): a waiter that has seen the lock stand still for a
// while (400 us) gives up its ticket instead of spinning on, so an unlock passes the lock to
// the next waiter that is still running rather than waiting for one that lost its core or
// sleeps to be scheduled. Bit i of m_abandoned says that ticket m_active + i was given up;
// the mask shares one 8-byte word with the ticket, so giving a ticket up and an unlock's
// passing over given-up tickets are each one compare-and-swap of that word: a waiter gives
// its ticket up only while it is not being served, and an unlock moves m_active past exactly
// the tickets given up at that moment. The waiter then sleeps on m_parkseq (still registered
// with the deadlock detector) and takes a new ticket when woken; each unlock that finds
// sleepers there wakes one. A waiter 32 or more tickets behind sleeps on its own ticket as
// in the normal mode. Running waiters keep their ticket order.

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
    // The ticket word and, beside it, the hand-off mode's given-up tickets (bit i: ticket
    // m_active + i), changed together through m_handoffWord.
    union {
        struct {
            struct ticket m_ticket;
            uint32_t m_abandoned;
        };
        uint64_t m_handoffWord = 0;
    };
    // Sleepers per futex bit. A waiter that finds its bit's count at the maximum spins
    // another round instead of sleeping, so the count never wraps.
    uint8_t m_csleepersByBit[32] = {0};
    // Hand-off mode only: waiters asleep without a ticket, and their wake counter.
    uint32_t m_parkseq = 0;
    uint32_t m_cparked = 0;
    bool m_fHandoff = false;
    char padding[15] = {0};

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

// fHandoff selects the hand-off mode (above); every other lock keeps strict ticket order.
void fastlock_init(struct fastlock *lock, const char *name, bool fHandoff = false);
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

// The holder plus the waiters, those asleep without a ticket included; a snapshot that may
// be off by one while a waiter is between giving up its ticket and going to sleep.
unsigned fastlock_contention(const struct fastlock *lock);

// Number of waits that went to sleep since the process started.
uint64_t fastlock_getlongwaitcount();

// Shrinks the spin budget while the 1-minute load per core is above 90%. Called from the
// server cron.
void fastlock_auto_adjust_waits();

// Tests only: waiters spin about `cpauses` pauses (a power of two) before they sleep; 0
// restores the default budget.
void fastlock_set_spin_budget_for_tests(unsigned cpauses);
