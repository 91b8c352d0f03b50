#include "cli_info.h"

#include <sys/time.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

long long getLongInfoField(const char *info, const char *field) {
    const char *p = strstr(info, field);
    if (p == nullptr) return LLONG_MIN;
    p += strlen(field);
    if (*p == '\0') return LLONG_MIN;
    p++;  // the ":" (or "=" inside a keyspace line)
    const char *end = strchr(p, '\r');
    const char *comma = strchr(p, ',');
    if (comma != nullptr && (end == nullptr || comma < end)) end = comma;
    std::string value = end != nullptr ? std::string(p, end - p) : std::string(p);
    return strtoll(value.c_str(), nullptr, 10);
}

void bytesToHuman(char *buf, long long n, size_t size) {
    if (size == 0) return;
    unsigned long long u = (unsigned long long)n;
    if (n < 0) {
        if (size < 2) {
            buf[0] = '\0';
            return;
        }
        *buf++ = '-';
        size--;
        u = 0ULL - u;  // also right for the smallest value, whose magnitude has no signed form
    }
    // Unit by unit: below 1024 of the next one the value is shown in this one.
    static const char units[] = "KMGTP";
    if (u < 1024) {
        snprintf(buf, size, "%lluB", u);
        return;
    }
    double scale = 1024;
    for (int i = 0; i < 5; i++) {
        if (u < (1ULL << (10 * (i + 2)))) {
            snprintf(buf, size, "%.2f%c", (double)u / scale, units[i]);
            return;
        }
        scale *= 1024;
    }
    snprintf(buf, size, "%lluB", u);
}

long long ustime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

long long mstime() { return ustime() / 1000; }
