#pragma once
// The cron jobs: serverCron on thread 0 and serverCronLite on the other server threads, and
// the client, database, memory and storage jobs they run.
//
// Thread safety: every job runs on a server thread's loop under the global lock; clientsCron
// touches only the calling thread's clients.

#include "server.h"

// The rate the cron uses: config_hz, doubled while clients/hz > 200 (at most 500).
int computeDynamicHz(int config_hz, unsigned long clients, bool fDynamic);
int serverCron(aeEventLoop *eventLoop, long long id, void *clientData);
int serverCronLite(aeEventLoop *eventLoop, long long id, void *clientData);

// Requires: the global lock.
void databasesCron(bool fMainThread);

// Requires: the global lock; iel is the calling server thread.
void clientsCron(int iel);
void cronUpdateMemoryStats();
void flushStorageWeak();
void whileBlockedCron();
// The largest input and output buffers of any client over the last few seconds.
// Requires: the global lock.
void getExpansiveClientsInfo(size_t *in_usage, size_t *out_usage);
int hash_spin_worker();
