#pragma once
// The allocator wrapper: every block the program's own code takes goes through here, so
// that used memory, the sum of the usable sizes of all live blocks, is known. The global
// operator new and delete are routed through it too.
//
// Counting: each thread adds its allocations and frees to a delta of its own and folds the
// delta into one shared figure when its magnitude reaches 64 KiB, so that allocation does
// not bounce one cache line between cores. Three reads follow from that:
//   zmalloc_used_memory()        cheap: the shared figure plus the calling thread's own
//                                delta. Off by less than zmalloc_used_memory_error_bound()
//                                (64 KiB per live thread that has allocated), apart from
//                                changes in flight on other threads; never by the caller's
//                                own changes. For statistics and peaks.
//   zmalloc_used_memory_exact()  every thread's delta summed under the registry lock: the
//                                sum of the usable sizes of the live blocks when no other
//                                thread allocates meanwhile. For figures that are promised
//                                exact (INFO, the start-up figure).
//   zmalloc_used_memory_near(l)  the cheap figure, or the exact one when the cheap one is
//                                within the error bound of l: for limit decisions.
// A thread that ends folds its delta in. zmalloc_flush_used_memory() folds the calling
// thread's delta at once, so that the cheap figure owes nothing to it.
//
// Thread safety: any thread may allocate, free and read, with no lock of the caller's. A
// thread's delta is written only by that thread; other threads read it only in the exact
// read. The exact read takes an internal mutex, so it must not be called from a signal
// handler. Allocating from a signal handler keeps the count right: a handler that
// interrupts its thread's own counting counts directly in the shared figures. The
// out-of-memory handler is set once at start-up, before other threads exist.
//
// Invariants: the wrapper adds no header of its own, so a block from here may be passed
// to the allocator directly and back. A request of 0 bytes takes a word (8 bytes) in every
// allocating function except zmalloc_no_tcache. Only the ztry* functions return null on
// exhaustion; every other one ends in the out-of-memory handler.

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(USE_JEMALLOC)
#define ZMALLOC_LIB "jemalloc-5.2.1"
#else
#define ZMALLOC_LIB "libc"
#endif

// The allocator name that INFO and --version show, kept as fixed text.
#define ZMALLOC_REPORTED_LIB "jemalloc-5.2.1"

enum MALLOC_CLASS { MALLOC_LOCAL = 0, MALLOC_SHARED = 1 };

void *zmalloc(size_t size);
void *ztrymalloc(size_t size);
void *zmalloc_usable(size_t size, size_t *usable);
void *ztrymalloc_usable(size_t size, size_t *usable);
void *zcalloc(size_t size);
void *ztrycalloc(size_t size);
void *zcalloc_usable(size_t size, size_t *usable);
void *ztrycalloc_usable(size_t size, size_t *usable);
void *zrealloc(void *ptr, size_t size);
void *ztryrealloc(void *ptr, size_t size);
void *zrealloc_usable(void *ptr, size_t size, size_t *usable);
void *ztryrealloc_usable(void *ptr, size_t size, size_t *usable);
void zfree(void *ptr);
void zfree_usable(void *ptr, size_t *usable);
char *zstrdup(const char *s);
void *zmalloc_no_tcache(size_t size);
void zfree_no_tcache(void *ptr);
// Whether moving the live small block ptr to a fresh allocation would help the allocator
// give pages back: its slab is used less than its size class is on average, has free
// regions, and is not the class's current slab. Always false without jemalloc, when the
// allocator keeps no statistics, and for large blocks. Any thread.
bool zmalloc_defrag_hint(void *ptr);
void zlibc_free(void *ptr);
size_t zmalloc_size(const void *ptr);

size_t zmalloc_used_memory();
size_t zmalloc_used_memory_exact();
size_t zmalloc_used_memory_near(size_t limit);
size_t zmalloc_used_memory_error_bound();
void zmalloc_flush_used_memory();
void zmalloc_set_oom_handler(void (*oom_handler)(size_t));
// Calls the out-of-memory handler for a request of `size` bytes, as a failed allocation does:
// for a request whose size cannot even be computed (an overflowing product).
void zmalloc_report_oom(size_t size);

size_t zmalloc_get_rss();
size_t zmalloc_get_rss_of(long pid);
int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident);
void set_jemalloc_bg_thread(int enable);
int jemalloc_purge();
// Whether a freed block of a small size class (a few hundred bytes and less) stays mapped
// and readable for the life of the process, so that a racy read of one just freed returns
// stale bytes instead of faulting. Asks the allocator and the kernel; call it once.
bool zmalloc_freed_small_blocks_stay_mapped();
size_t zmalloc_get_smap_bytes_by_field(const char *field, long pid);
size_t zmalloc_get_private_dirty(long pid);
size_t zmalloc_get_memory_size();

void *operator new(size_t size, MALLOC_CLASS mclass);
