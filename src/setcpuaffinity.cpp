#include "setcpuaffinity.h"

#include <sched.h>

#include <cctype>

namespace {

constexpr long kMaxCpu = 1023;
// Numbers are clamped here while parsed: anything above kMaxCpu is ignored anyway, and the
// clamp keeps range and stride arithmetic far from overflow.
constexpr long kNumClamp = 1L << 20;

// Parses a decimal number at *p; false when *p is not a digit.
bool next_num(const char *&p, long &out) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    long v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p - '0');
        if (v > kNumClamp) v = kNumClamp;
        p++;
    }
    out = v;
    return true;
}

}  // namespace

void setcpuaffinity(const char *cpulist) {
    if (cpulist == nullptr) return;

    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    const char *p = cpulist;
    for (;;) {
        long a, b, s = 1;
        if (!next_num(p, a)) return;
        b = a;
        if (*p == '-') {
            p++;
            if (!next_num(p, b)) return;
            if (*p == ':') {
                p++;
                if (!next_num(p, s) || s == 0) return;
            }
        }
        if (b < a) return;
        if (*p != ',' && *p != '\0') return;
        for (long cpu = a; cpu <= b && cpu <= kMaxCpu; cpu += s) CPU_SET(cpu, &cpuset);
        if (*p == '\0') break;
        p++;
    }
    sched_setaffinity(0, sizeof(cpuset), &cpuset);
}
