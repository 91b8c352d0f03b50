#pragma once
// Binds the calling thread to the CPUs of a list taken from the configuration, e.g.
// "0-3,8,10-20:2" (a CPU, a range, or a range with a stride). A null list does nothing; a
// list that does not parse as a whole is ignored, so a bad setting never leaves a thread
// bound to part of what was meant. CPUs above 1023 are ignored.
//
// Thread safety: affects only the calling thread.

void setcpuaffinity(const char *cpulist);
