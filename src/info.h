#pragma once
// INFO: the text of each section, built from the server state and the counters of every
// subsystem.
//
// Thread safety: requires the global lock; counters that other threads move are atomics and are
// read as such.

#include "server.h"

// The INFO text of one section, "default", "all" or "everything"; null means "default".
// Requires: the global lock.
sds genQuarvInfoString(const char *section);

// n as "%lluB" below 1 KiB and from 2^60 on; otherwise two decimals and K, M, G, T or P.
void bytesToHuman(char *buf, unsigned long long n, size_t size);


void infoCommand(client *c);
