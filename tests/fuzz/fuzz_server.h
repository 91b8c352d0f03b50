// What the fuzz targets that run server code share: a failed check aborts (the fuzzer's
// finding), and the server's state is started once per process, as the server starts it.
#pragma once

#include <cstdlib>

#include "ae.h"
#include "crc64.h"
#include "init.h"
#include "server.h"

inline void check(bool ok) {
    if (!ok) abort();
}

inline void startFuzzServerState() {
    static bool fStarted = false;
    if (fStarted) return;
    fStarted = true;
    // The server builds the checksum table at start-up, before anything uses it; so must this.
    crc64_init();
    initServerConfig();
    aeAcquireLock();
    initServer();
    aeReleaseLock();
    initServerThread(&g_pserver->rgthreadvar[0], true);
    serverTL = &g_pserver->rgthreadvar[0];
}
