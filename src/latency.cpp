// The latency monitor. Only the services the server core calls exist yet.

#include "latency.h"

#include "server.h"

// Not yet built: samples are dropped.
void latencyAddSample(const char *, long long) {}

void latencyAddSampleIfNeeded(const char *event, long long latency_ms) {
    if (g_pserver->latency_monitor_threshold != 0 && latency_ms >= g_pserver->latency_monitor_threshold)
        latencyAddSample(event, latency_ms);
}
