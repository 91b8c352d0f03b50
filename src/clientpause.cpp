// Client pause. See clientpause.h for the contract.

#include "clientpause.h"

#include "aelocker.h"
#include "server.h"

namespace {

void (*s_releasePausedClients)() = nullptr;

}  // namespace

void setPausedClientsRelease(void (*release)()) { s_releasePausedClients = release; }

void pauseClients(long long end, int type) {
    serverAssert(GlobalLocksAcquired());
    if (type > g_pserver->client_pause_type) g_pserver->client_pause_type = type;
    if (end > g_pserver->client_pause_end_time) g_pserver->client_pause_end_time = end;
    // The writes the transaction still runs after the pause began are allowed to propagate.
    if (serverTL->in_exec) g_pserver->client_pause_in_transaction = 1;
}

void unpauseClients() {
    serverAssert(GlobalLocksAcquired());
    g_pserver->client_pause_type = CLIENT_PAUSE_OFF;
    g_pserver->client_pause_end_time = 0;
    serverAssert(s_releasePausedClients != nullptr);
    s_releasePausedClients();
}

bool areClientsPaused() { return g_pserver->client_pause_type != CLIENT_PAUSE_OFF; }

int checkClientPauseTimeoutAndReturnIfPaused() {
    if (!areClientsPaused()) return 0;
    if (g_pserver->client_pause_end_time < g_pserver->mstime.load(std::memory_order_relaxed)) unpauseClients();
    return areClientsPaused();
}
