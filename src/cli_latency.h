#pragma once
// tamzo-cli's sampling modes: latency (--latency, --latency-history), the latency spectrum
// (--latency-dist), rolling server statistics (--stat), the cache workload simulation
// (--lru-test) and the machine's intrinsic latency (--intrinsic-latency). Each is entered
// after the connection is made (the intrinsic test needs none) and ends the process itself.
// The sampling modes send through reconnectingQuarvCommand, so a restarted server shows
// "Reconnecting..." and the loop goes on; the LRU test does not reconnect.
//
// Thread rules: single-threaded; the intrinsic test's SIGINT handler only sets a flag.

[[noreturn]] void latencyMode();
[[noreturn]] void latencyDistMode();
[[noreturn]] void statMode();
[[noreturn]] void LRUTestMode();
[[noreturn]] void intrinsicLatencyMode();
