#pragma once
// The storage allocator functions as the command-line client links them: the plain
// allocator under the storage names. The client keeps no data in a storage provider, so
// nothing in it calls these; they exist so that shared code naming them links.
//
// Thread rules: as the plain allocator.

#include <cstddef>

// Requires: tmpfilePath is null (the client has no file-backed storage).
void storage_init(const char *tmpfilePath);
void *salloc(size_t size);
void *scalloc(size_t count, size_t size);
void sfree(void *ptr);
void *srealloc(void *ptr, size_t size);
size_t salloc_usable_size(void *ptr);
