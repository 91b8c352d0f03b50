/*
 * Reads the POSIX monotonic clock in microseconds and installs that reader behind a function
 * pointer, which stays null until monotonicInit has run.
 */
#include "monotonic.h"

#include <ctime>

#include "corehooks.h"

monotime (*getMonotonicUs)() = nullptr;

namespace {
const char *s_clockInfo = "";
}

monotime getMonotonicUs_posix() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The division drops the nanosecond remainder: 2 s and 5999 ns give 2000005.
    return static_cast<monotime>(ts.tv_sec) * 1000000 + static_cast<monotime>(ts.tv_nsec) / 1000;
}

const char *monotonicInit() {
    if (getMonotonicUs == nullptr) {
        struct timespec ts;
        int rc = clock_gettime(CLOCK_MONOTONIC, &ts);
        serverAssert(rc == 0);
        s_clockInfo = "POSIX clock_gettime";
        getMonotonicUs = getMonotonicUs_posix;
    }
    return s_clockInfo;
}
