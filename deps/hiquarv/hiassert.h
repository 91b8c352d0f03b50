/* Library-internal assertion: always checked, release builds included, because the
 * library cannot use the server's assertion hooks and a broken length invariant must
 * never be allowed to write past a buffer. */
#ifndef HIQUARV_HIASSERT_H
#define HIQUARV_HIASSERT_H

#include <cstdio>
#include <cstdlib>

#define hi_assert(expr)                                                                  \
    do {                                                                                 \
        if (!(expr)) {                                                                   \
            fprintf(stderr, "hiquarv: assertion failed: %s (%s:%d)\n", #expr, __FILE__,  \
                    __LINE__);                                                           \
            abort();                                                                     \
        }                                                                                \
    } while (0)

#endif
