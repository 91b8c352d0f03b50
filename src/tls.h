#pragma once
// TLS connections: the contexts built from the configuration, per-thread pending data, and
// accepted TLS connections.
//
// Thread safety: tlsInit and tlsReload run under the global lock; the per-thread functions only on
// their own server thread.

#include "server.h"

void tlsInitThread();
void tlsCleanupThread();
int tlsProcessPendingData();
bool tlsHasPendingData();
connection *connCreateAcceptedTLS(int fd, int require_auth);

void tlsInit();
void tlsReload();

int updateTlsCfgInt(long long val, long long prev, const char **err);
int updateTlsCfg(char *val, char *prev, const char **err);
int updateTlsCfgBool(int val, int prev, const char **err);
