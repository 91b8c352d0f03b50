// The latency monitor. Only the services the server core calls exist yet.

#include "server.h"

// Not yet built: samples are dropped.
void latencyAddSample(const char *, long long) {}
