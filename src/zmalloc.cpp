#include "zmalloc.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(USE_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif

namespace {

// Word-sized minimum: a zero-byte request still gets a block that can be freed and resized.
constexpr size_t kMinAlloc = sizeof(long);

// A thread folds its delta into the shared figure once the delta's magnitude reaches this.
constexpr int64_t kFoldBytes = 64 * 1024;

// One thread's share of the count. Only the owning thread writes total and mark (plain
// load then store: no read-modify-write, so the cache line never leaves its core); the
// exact read loads total from other threads with relaxed loads under g_registry_mutex.
// Values wrap modulo 2^64: a thread that frees blocks another thread took goes "negative",
// and only the sums mean anything.
struct CounterSlot {
    std::atomic<size_t> total{0};  // net bytes this thread has allocated since it registered
    std::atomic<size_t> mark{0};  // the part of total already folded into g_folded
    // kUnregistered, kActive, kBusy or kRetired; read and written only by the owner (and by
    // a signal handler running on it).
    unsigned char state = 0;
    unsigned char saved_state = 0;  // state before a registry lock taken by this thread
    bool linked = false;            // registry membership and links, under g_registry_mutex
    CounterSlot *prev = nullptr;
    CounterSlot *next = nullptr;
};

enum : unsigned char { kUnregistered = 0, kActive = 1, kBusy = 2, kRetired = 3 };

// Constant-initialised with a trivial destructor, so the slot needs no set-up on first use
// and exists before any constructor runs, in every thread, in a signal handler too. Thread
// exit is caught by a thread-specific key instead of a destructor (registering a
// destructor on first use would allocate, and could not be done from a signal handler).
constinit thread_local CounterSlot tl_slot;

// The cheap figure: the deltas threads have folded in, plus the blocks counted outside any
// slot. Off from the exact figure by the live slots' unfolded deltas (each under kFoldBytes).
std::atomic<size_t> g_folded{0};
// Bytes counted outside the live slots: blocks counted directly, and the totals of slots
// that were retired. The exact figure is this plus the live slots' totals.
std::atomic<size_t> g_unslotted{0};

// Guards the registry list and the move of a slot's total into g_unslotted, so that an
// exact read never counts a retiring thread twice or not at all. Never held while
// allocating through the wrapper.
pthread_mutex_t g_registry_mutex = PTHREAD_MUTEX_INITIALIZER;
CounterSlot *g_registry = nullptr;
std::atomic<size_t> g_live_slots{0};
pthread_key_t g_exit_key;
bool g_exit_key_made = false;  // under g_registry_mutex
bool g_registry_disabled = false;  // no key could be made: every thread counts directly

inline size_t usable_size(const void *ptr) { return malloc_usable_size(const_cast<void *>(ptr)); }

// Counting with no slot (before registration, while this thread's slot is being changed,
// from a signal handler that interrupted such a change, after the slot retired). Two
// shared atomic adds: rare enough not to matter.
void count_direct(size_t delta) {
    g_folded.fetch_add(delta, std::memory_order_relaxed);
    g_unslotted.fetch_add(delta, std::memory_order_relaxed);
}

// The registry lock, taken with this thread's slot marked busy: a signal handler that
// allocates on this thread meanwhile counts directly rather than waiting for the lock its
// own thread holds.
void registry_lock() {
    tl_slot.saved_state = tl_slot.state;
    tl_slot.state = kBusy;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pthread_mutex_lock(&g_registry_mutex);
}

void registry_unlock() {
    pthread_mutex_unlock(&g_registry_mutex);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tl_slot.state = tl_slot.saved_state;
}

void link_slot(CounterSlot *s) {
    s->linked = true;
    s->prev = nullptr;
    s->next = g_registry;
    if (g_registry != nullptr) g_registry->prev = s;
    g_registry = s;
    g_live_slots.fetch_add(1, std::memory_order_relaxed);
}

void unlink_slot(CounterSlot *s) {
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else
        g_registry = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    s->linked = false;
    g_live_slots.fetch_sub(1, std::memory_order_relaxed);
}

// Moves a slot's whole count out of the registry: its unfolded delta into the cheap
// figure, its total into the unslotted bytes. Requires: g_registry_mutex is held.
void retire_slot_locked(CounterSlot *s) {
    const size_t total = s->total.load(std::memory_order_relaxed);
    g_folded.fetch_add(total - s->mark.load(std::memory_order_relaxed), std::memory_order_relaxed);
    g_unslotted.fetch_add(total, std::memory_order_relaxed);
    unlink_slot(s);
}

// Runs at thread exit, after the thread's other thread-local destructors, which may free.
void retire_this_thread(void *) {
    registry_lock();
    retire_slot_locked(&tl_slot);
    tl_slot.saved_state = kRetired;  // later frees on this thread (other keys' destructors) count directly
    registry_unlock();
}

// Fork: the child holds the other threads' slots, frozen, in memory it may reuse for new
// threads' storage; take their counts out of the registry before anything runs there.
void fork_prepare() { registry_lock(); }
void fork_parent() { registry_unlock(); }
void fork_child() {
    for (CounterSlot *s = g_registry, *next; s != nullptr; s = next) {
        next = s->next;
        if (s != &tl_slot) retire_slot_locked(s);
    }
    registry_unlock();
}

// Gives this thread a slot. Returns false when it cannot have one.
bool register_this_thread() {
    registry_lock();
    // A signal handler that allocated between this thread's last look at its state and the
    // lock may have registered it already.
    bool ok = tl_slot.linked;
    if (!ok && !g_exit_key_made && !g_registry_disabled) {
        if (pthread_key_create(&g_exit_key, retire_this_thread) == 0 &&
            pthread_atfork(fork_prepare, fork_parent, fork_child) == 0)
            g_exit_key_made = true;
        else
            g_registry_disabled = true;
    }
    // A non-null value is what makes the key's destructor run at thread exit.
    if (!ok && g_exit_key_made && pthread_setspecific(g_exit_key, &tl_slot) == 0) {
        link_slot(&tl_slot);
        ok = true;
    }
    // A thread that cannot have a slot counts directly from now on.
    tl_slot.saved_state = ok ? kActive : kRetired;
    registry_unlock();
    return ok;
}

void count(size_t delta) {
    CounterSlot &s = tl_slot;
    if (s.state != kActive) {
        if (s.state != kUnregistered || !register_this_thread()) {
            count_direct(delta);
            return;
        }
    }
    s.state = kBusy;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const size_t total = s.total.load(std::memory_order_relaxed) + delta;
    s.total.store(total, std::memory_order_relaxed);
    const size_t mark = s.mark.load(std::memory_order_relaxed);
    const int64_t unfolded = static_cast<int64_t>(total - mark);
    if (unfolded >= kFoldBytes || unfolded <= -kFoldBytes) {
        g_folded.fetch_add(total - mark, std::memory_order_relaxed);
        s.mark.store(total, std::memory_order_relaxed);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.state = kActive;
}

void zmalloc_default_oom(size_t size) {
    fprintf(stderr, "zmalloc: Out of memory trying to allocate %zu bytes\n", size);
    fflush(stderr);
    abort();
}

void (*zmalloc_oom_handler)(size_t) = zmalloc_default_oom;

inline void stat_alloc(size_t n) { count(n); }
inline void stat_free(size_t n) { count(0 - n); }

inline size_t min_size(size_t size) { return size == 0 ? kMinAlloc : size; }

void *alloc_common(size_t size, size_t *usable, bool zero, bool try_only) {
    void *ptr = zero ? calloc(1, min_size(size)) : malloc(min_size(size));
    if (ptr == nullptr) {
        if (!try_only) zmalloc_oom_handler(size);
        return nullptr;
    }
    size_t n = usable_size(ptr);
    stat_alloc(n);
    if (usable) *usable = n;
    return ptr;
}

}  // namespace

void *ztrymalloc_usable(size_t size, size_t *usable) { return alloc_common(size, usable, false, true); }
void *zmalloc_usable(size_t size, size_t *usable) { return alloc_common(size, usable, false, false); }
void *ztrymalloc(size_t size) { return alloc_common(size, nullptr, false, true); }
void *zmalloc(size_t size) { return alloc_common(size, nullptr, false, false); }
void *ztrycalloc_usable(size_t size, size_t *usable) { return alloc_common(size, usable, true, true); }
void *zcalloc_usable(size_t size, size_t *usable) { return alloc_common(size, usable, true, false); }
void *ztrycalloc(size_t size) { return alloc_common(size, nullptr, true, true); }
void *zcalloc(size_t size) { return alloc_common(size, nullptr, true, false); }

void *ztryrealloc_usable(void *ptr, size_t size, size_t *usable) {
    if (ptr == nullptr) return ztrymalloc_usable(size, usable);
    if (size == 0) {
        zfree(ptr);
        if (usable) *usable = 0;
        return nullptr;
    }
    size_t oldsize = usable_size(ptr);
    void *newptr = realloc(ptr, size);
    if (newptr == nullptr) {
        if (usable) *usable = 0;
        return nullptr;
    }
    size_t newsize = usable_size(newptr);
    stat_free(oldsize);
    stat_alloc(newsize);
    if (usable) *usable = newsize;
    return newptr;
}

void *zrealloc_usable(void *ptr, size_t size, size_t *usable) {
    void *newptr = ztryrealloc_usable(ptr, size, usable);
    if (newptr == nullptr && size != 0) zmalloc_oom_handler(size);
    return newptr;
}

void *ztryrealloc(void *ptr, size_t size) { return ztryrealloc_usable(ptr, size, nullptr); }
void *zrealloc(void *ptr, size_t size) { return zrealloc_usable(ptr, size, nullptr); }

void zfree(void *ptr) {
    if (ptr == nullptr) return;
    stat_free(usable_size(ptr));
    free(ptr);
}

void zfree_usable(void *ptr, size_t *usable) {
    if (ptr == nullptr) return;
    *usable = usable_size(ptr);
    stat_free(*usable);
    free(ptr);
}

char *zstrdup(const char *s) {
    size_t l = strlen(s) + 1;
    char *p = static_cast<char *>(zmalloc(l));
    memcpy(p, s, l);
    return p;
}

size_t zmalloc_size(const void *ptr) { return usable_size(ptr); }

#if defined(USE_JEMALLOC)
void *zmalloc_no_tcache(size_t size) {
    // mallocx of 0 bytes is undefined in jemalloc: take the same word minimum as the others.
    void *ptr = mallocx(min_size(size), MALLOCX_TCACHE_NONE);
    if (ptr == nullptr) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    stat_alloc(usable_size(ptr));
    return ptr;
}

void zfree_no_tcache(void *ptr) {
    if (ptr == nullptr) return;
    stat_free(usable_size(ptr));
    dallocx(ptr, MALLOCX_TCACHE_NONE);
}

namespace {

// What experimental.utilization.query answers for one pointer, in its order.
struct UtilizationQuery {
    void *slabcur;      // the size class's current slab; null when every slab is full
    size_t nfree;       // free regions of the pointer's slab
    size_t nregs;       // regions of the pointer's slab (1 for a large block)
    size_t size;        // bytes of the pointer's slab
    size_t bin_nfree;   // free regions over the size class's slabs (needs config.stats)
    size_t bin_nregs;   // regions over the size class's slabs
};

struct DefragHintSetup {
    size_t mib[4] = {};
    size_t miblen = 0;
    bool fUsable = false;

    DefragHintSetup() {
        // The class-wide counts are kept only in a build with statistics.
        bool fStats = false;
        size_t sz = sizeof(fStats);
        if (mallctl("config.stats", &fStats, &sz, nullptr, 0) != 0 || !fStats) return;
        miblen = sizeof(mib) / sizeof(mib[0]);
        // The name is looked up once: a query by name costs a tree walk each time.
        fUsable = mallctlnametomib("experimental.utilization.query", mib, &miblen) == 0;
    }
};

}  // namespace

bool zmalloc_defrag_hint(void *ptr) {
    static const DefragHintSetup setup;
    if (!setup.fUsable || ptr == nullptr) return false;
    UtilizationQuery q;
    size_t sz = sizeof(q);
    if (mallctlbymib(setup.mib, setup.miblen, &q, &sz, &ptr, sizeof(ptr)) != 0 || sz != sizeof(q)) return false;
    if (q.nregs <= 1 || q.nfree == 0 || q.slabcur == nullptr || q.bin_nregs == 0) return false;
    const char *p = static_cast<const char *>(ptr);
    const char *cur = static_cast<const char *>(q.slabcur);
    if (p >= cur && p < cur + q.size) return false;
    // used / nregs < bin_used / bin_nregs, cross-multiplied to stay in integers.
    const unsigned __int128 used = q.nregs - q.nfree;
    const unsigned __int128 binUsed = q.bin_nregs - q.bin_nfree;
    return used * q.bin_nregs < binUsed * q.nregs;
}
#else
bool zmalloc_defrag_hint(void *) { return false; }
void *zmalloc_no_tcache(size_t size) { return zmalloc(size); }
void zfree_no_tcache(void *ptr) { zfree(ptr); }
#endif

void zlibc_free(void *ptr) { free(ptr); }

size_t zmalloc_used_memory() {
    // This thread's own delta is added, so that its own changes show at once.
    size_t used = g_folded.load(std::memory_order_relaxed);
    const CounterSlot &s = tl_slot;
    if (s.state == kActive) used += s.total.load(std::memory_order_relaxed) - s.mark.load(std::memory_order_relaxed);
    return used;
}

size_t zmalloc_used_memory_exact() {
    registry_lock();
    size_t used = g_unslotted.load(std::memory_order_relaxed);
    for (const CounterSlot *s = g_registry; s != nullptr; s = s->next) used += s->total.load(std::memory_order_relaxed);
    registry_unlock();
    return used;
}

size_t zmalloc_used_memory_error_bound() {
    return g_live_slots.load(std::memory_order_relaxed) * static_cast<size_t>(kFoldBytes);
}

size_t zmalloc_used_memory_near(size_t limit) {
    const size_t used = zmalloc_used_memory();
    const size_t bound = zmalloc_used_memory_error_bound();
    const size_t gap = used > limit ? used - limit : limit - used;
    return gap > bound ? used : zmalloc_used_memory_exact();
}

void zmalloc_flush_used_memory() {
    CounterSlot &s = tl_slot;
    if (s.state != kActive) return;
    s.state = kBusy;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const size_t total = s.total.load(std::memory_order_relaxed);
    g_folded.fetch_add(total - s.mark.load(std::memory_order_relaxed), std::memory_order_relaxed);
    s.mark.store(total, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.state = kActive;
}

void zmalloc_set_oom_handler(void (*oom_handler)(size_t)) { zmalloc_oom_handler = oom_handler; }

void zmalloc_report_oom(size_t size) { zmalloc_oom_handler(size); }

size_t zmalloc_get_rss_of(long pid) {
    char filename[64];
    snprintf(filename, sizeof(filename), "/proc/%ld/stat", pid);
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) return 0;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    if (n == 0) return 0;
    buf[n] = '\0';

    // The process name (field 2) sits in parentheses and may hold blanks: count the
    // fields from the last ')' on, which ends field 2. The resident set is field 24.
    char *p = strrchr(buf, ')');
    if (p == nullptr) return 0;
    p++;
    for (int field = 2; field < 23; field++) {
        p = strchr(p + 1, ' ');
        if (p == nullptr) return 0;
    }
    p++;
    char *end = nullptr;
    long long pages = strtoll(p, &end, 10);
    if (end == p || pages < 0) return 0;
    return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t zmalloc_get_rss() { return zmalloc_get_rss_of(static_cast<long>(getpid())); }

#if defined(USE_JEMALLOC)
int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident) {
    uint64_t epoch = 1;
    size_t sz;
    *allocated = *resident = *active = 0;
    // Writing the epoch refreshes the statistics that the reads below return.
    sz = sizeof(epoch);
    mallctl("epoch", &epoch, &sz, &epoch, sz);
    sz = sizeof(size_t);
    mallctl("stats.resident", resident, &sz, nullptr, 0);
    mallctl("stats.active", active, &sz, nullptr, 0);
    mallctl("stats.allocated", allocated, &sz, nullptr, 0);
    return 1;
}

void set_jemalloc_bg_thread(int enable) {
    bool val = enable != 0;
    mallctl("background_thread", nullptr, nullptr, &val, sizeof(val));
}

int jemalloc_purge() {
    unsigned narenas = 0;
    size_t sz = sizeof(unsigned);
    if (mallctl("arenas.narenas", &narenas, &sz, nullptr, 0) == 0) {
        char tmp[32];
        // Arena index narenas stands for all arenas at once.
        snprintf(tmp, sizeof(tmp), "arena.%u.purge", narenas);
        if (mallctl(tmp, nullptr, nullptr, nullptr, 0) == 0) return 0;
    }
    return -1;
}

// Small blocks live in slabs, and a slab's pages go back only as a whole extent. With
// retain (the default on 64-bit Linux) the allocator never unmaps an extent; it would still
// decommit one to an inaccessible mapping where the kernel does not overcommit (mode 2),
// and otherwise only purges it, which leaves the pages readable.
bool zmalloc_freed_small_blocks_stay_mapped() {
    bool retain = false;
    size_t sz = sizeof(retain);
    if (mallctl("opt.retain", &retain, &sz, nullptr, 0) != 0 || !retain) return false;
    FILE *fp = fopen("/proc/sys/vm/overcommit_memory", "r");
    if (fp == nullptr) return false;
    int mode = -1;
    const bool fRead = fscanf(fp, "%d", &mode) == 1;
    fclose(fp);
    return fRead && mode != 2;
}
#else
int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident) {
    *allocated = *resident = *active = 0;
    return 1;
}

void set_jemalloc_bg_thread(int) {}

int jemalloc_purge() { return 0; }

// The sanitizers' allocators keep their size-class regions mapped for good and hold freed
// blocks in quarantine; the C library's may give the top of its heap back.
bool zmalloc_freed_small_blocks_stay_mapped() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}
#endif

size_t zmalloc_get_smap_bytes_by_field(const char *field, long pid) {
    char filename[128];
    FILE *fp;
    if (pid == -1) {
        fp = fopen("/proc/self/smaps", "r");
    } else {
        snprintf(filename, sizeof(filename), "/proc/%ld/smaps", pid);
        fp = fopen(filename, "r");
    }
    if (fp == nullptr) return 0;

    char line[1024];
    size_t bytes = 0;
    size_t flen = strlen(field);
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (strncmp(line, field, flen) != 0) continue;
        char *p = strchr(line, 'k');
        if (p == nullptr) continue;
        *p = '\0';
        bytes += strtoull(line + flen, nullptr, 10) * 1024;
    }
    fclose(fp);
    return bytes;
}

size_t zmalloc_get_private_dirty(long pid) { return zmalloc_get_smap_bytes_by_field("Private_Dirty:", pid); }

size_t zmalloc_get_memory_size() {
    return static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Objects made with new are counted like every other block. The nothrow form ends in the
// out-of-memory handler too, so callers never see null.
void *operator new(size_t size) { return zmalloc(size); }
void *operator new[](size_t size) { return zmalloc(size); }
void *operator new(size_t size, MALLOC_CLASS) { return zmalloc(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return zmalloc(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return zmalloc(size); }
void operator delete(void *p) noexcept { zfree(p); }
void operator delete[](void *p) noexcept { zfree(p); }
void operator delete(void *p, size_t) noexcept { zfree(p); }
void operator delete[](void *p, size_t) noexcept { zfree(p); }
