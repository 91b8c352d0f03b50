/*
 * Passes the storage allocation calls straight to the C library's allocator, so their blocks mix
 * freely with malloc's, and asserts that no backing file is requested.
 */
#include "storage-lite.h"

#include <malloc.h>

#include <cstdlib>

#include "corehooks.h"

void storage_init(const char *tmpfilePath) { serverAssert(tmpfilePath == NULL); }

void *salloc(size_t size) { return malloc(size); }

void *scalloc(size_t count, size_t size) { return calloc(count, size); }

void sfree(void *ptr) { free(ptr); }

void *srealloc(void *ptr, size_t size) { return realloc(ptr, size); }

size_t salloc_usable_size(void *ptr) { return malloc_usable_size(ptr); }
