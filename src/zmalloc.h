#pragma once
// The allocator wrapper: every block the program's own code takes goes through here, so
// that one process-wide counter, used_memory, holds the sum of the usable sizes of all
// live blocks. The global operator new and delete are routed through it too.
//
// Thread safety: any thread may allocate and free; the counter moves only by atomic
// add and subtract and is read without a lock (a reader may see a value a moment old).
// The out-of-memory handler is set once at start-up, before other threads exist.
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
void zlibc_free(void *ptr);
size_t zmalloc_size(const void *ptr);

size_t zmalloc_used_memory();
void zmalloc_set_oom_handler(void (*oom_handler)(size_t));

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
