#pragma once
// Partial quicksort: sorts only as much of an array as a range query needs (SORT with
// LIMIT, commands that return a sorted window of a larger set). Afterwards every position
// from `lrange` to `rrange` (inclusive, zero-based) holds what a full sort would put
// there; elements outside the range sit on the correct side of it, in no particular order.
//
// Thread safety: none needed; it touches only the caller's array.

#include <cstddef>

void pqsort(void *a, size_t n, size_t es, int (*cmp)(const void *, const void *), size_t lrange,
            size_t rrange);
