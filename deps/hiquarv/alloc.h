/* Allocator hooks of the client protocol library.
 *
 * Every allocation the library makes, its strings included, goes through the one
 * process-wide table `hiquarvAllocFns`, which starts out as the system's malloc family.
 * The library never uses the server's allocator wrapper, so its memory is not counted.
 *
 * Thread safety: the table has no lock. Set it before the library is used and do not
 * change it while any thread uses the library.
 */
#ifndef HIQUARV_ALLOC_H
#define HIQUARV_ALLOC_H

#include <cstddef>
#include <cstdint>

struct hiquarvAllocFuncs {
    void *(*mallocFn)(size_t);
    void *(*callocFn)(size_t, size_t);
    void *(*reallocFn)(void *, size_t);
    char *(*strdupFn)(const char *);
    void (*freeFn)(void *);
};

extern hiquarvAllocFuncs hiquarvAllocFns;

/* Copies all five pointers of *override (unchecked); returns the previous table. */
hiquarvAllocFuncs hiquarvSetAllocators(hiquarvAllocFuncs *override);
void hiquarvResetAllocators(void);

static inline void *hi_malloc(size_t size) { return hiquarvAllocFns.mallocFn(size); }

/* Refuses a count × size that overflows without asking the hook. */
static inline void *hi_calloc(size_t nmemb, size_t size) {
    if (size != 0 && SIZE_MAX / size < nmemb) return nullptr;
    return hiquarvAllocFns.callocFn(nmemb, size);
}

static inline void *hi_realloc(void *ptr, size_t size) { return hiquarvAllocFns.reallocFn(ptr, size); }
static inline char *hi_strdup(const char *str) { return hiquarvAllocFns.strdupFn(str); }
static inline void hi_free(void *ptr) { hiquarvAllocFns.freeFn(ptr); }

#endif
