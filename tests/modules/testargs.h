/* Argument readers the test modules share. */
#ifndef TESTARGS_H
#define TESTARGS_H

#include <string.h>
#include <strings.h>

#include "quarvmodule.h"

/* Whether arg is word, in any case. */
static inline int is(QuarvModuleString *arg, const char *word) {
    size_t len;
    const char *p = QuarvModule_StringPtrLen(arg, &len);
    return len == strlen(word) && strncasecmp(p, word, len) == 0;
}

/* arg as a number; 0 when it is not one. */
static inline long long num(QuarvModuleString *arg) {
    long long ll = 0;
    QuarvModule_StringToLongLong(arg, &ll);
    return ll;
}

#endif
