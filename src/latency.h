#pragma once
// The latency monitor: samples of named events over the configured threshold.
//
// Thread safety: requires the global lock.

#include "server.h"

void latencyAddSample(const char *event, long long latency);

// Records a sample when latency monitoring is on and latency_ms reaches its threshold.
void latencyAddSampleIfNeeded(const char *event, long long latency_ms);
