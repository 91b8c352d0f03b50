/*
 * Holds the live allocator table and swaps it whole: installing a new set returns a copy of the
 * old one, which can be installed again to undo the change.
 */
#include "alloc.h"

#include <cstdlib>
#include <cstring>

hiquarvAllocFuncs hiquarvAllocFns = {
    .mallocFn = malloc,
    .callocFn = calloc,
    .reallocFn = realloc,
    .strdupFn = strdup,
    .freeFn = free,
};

hiquarvAllocFuncs hiquarvSetAllocators(hiquarvAllocFuncs *override) {
    hiquarvAllocFuncs previous = hiquarvAllocFns;
    hiquarvAllocFns = *override;
    return previous;
}

void hiquarvResetAllocators(void) {
    hiquarvAllocFns = {
        .mallocFn = malloc,
        .callocFn = calloc,
        .reallocFn = realloc,
        .strdupFn = strdup,
        .freeFn = free,
    };
}
