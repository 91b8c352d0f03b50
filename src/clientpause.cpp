// Client pause. See clientpause.h for the contract.

#include "clientpause.h"

#include <algorithm>

#include "aelocker.h"
#include "server.h"

namespace {

// Null until setPausedClientsRelease stores a hook; releasePausedClients asserts that one is set,
// so a pause must not end before the hook is installed.
void (*s_releasePausedClients)() = nullptr;

// Taken from the array itself, so the loops over parties follow its size; a party index outside it
// breaks the build at the assertion below.
constexpr int kParties = sizeof(quarvServer::client_pause_type_by) / sizeof(int);
static_assert(CLIENT_PAUSE_BY_MANUAL_FAILOVER < kParties && CLIENT_PAUSE_BY_FAILOVER < kParties);

void releasePausedClients() {
    serverAssert(s_releasePausedClients != nullptr);
    s_releasePausedClients();
}

}  // namespace

void setPausedClientsRelease(void (*release)()) { s_releasePausedClients = release; }

void pauseClients(long long end, int type) { pauseClientsFor(CLIENT_PAUSE_BY_OPERATOR, end, type); }

// The party's own entry and the sum are each raised by larger values only, type and end apart:
// WRITE until 5000 followed by ALL until 3000 gives ALL until 5000.
void pauseClientsFor(int party, long long end, int type) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(party >= 0 && party < kParties);
    if (type > g_pserver->client_pause_type_by[party]) g_pserver->client_pause_type_by[party] = type;
    if (end > g_pserver->client_pause_end_by[party]) g_pserver->client_pause_end_by[party] = end;
    if (type > g_pserver->client_pause_type) g_pserver->client_pause_type = type;
    if (end > g_pserver->client_pause_end_time) g_pserver->client_pause_end_time = end;
    // The writes the transaction still runs after the pause began are allowed to propagate.
    if (serverTL->in_exec) g_pserver->client_pause_in_transaction = 1;
}

// The pause state is cleared before the release, so the hook already finds no pause on.
void unpauseClients() {
    serverAssert(GlobalLocksAcquired());
    for (int p = 0; p < kParties; p++) {
        g_pserver->client_pause_type_by[p] = CLIENT_PAUSE_OFF;
        g_pserver->client_pause_end_by[p] = 0;
    }
    g_pserver->client_pause_type = CLIENT_PAUSE_OFF;
    g_pserver->client_pause_end_time = 0;
    releasePausedClients();
}

// A maximum cannot be subtracted from, so the sum is rebuilt from the parties left. With the
// operator at WRITE until 9000 and a failover at ALL until 4000, the sum is ALL until 9000;
// lifting the failover leaves WRITE until 9000, which is weaker, so the held clients are released.
void unpauseClientsFor(int party) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(party >= 0 && party < kParties);
    g_pserver->client_pause_type_by[party] = CLIENT_PAUSE_OFF;
    g_pserver->client_pause_end_by[party] = 0;
    // The sum of the pauses left; one whose end has passed counts no more.
    const long long now = g_pserver->mstime.load(std::memory_order_relaxed);
    int type = CLIENT_PAUSE_OFF;
    long long end = 0;
    for (int p = 0; p < kParties; p++) {
        if (g_pserver->client_pause_type_by[p] == CLIENT_PAUSE_OFF || g_pserver->client_pause_end_by[p] < now) {
            g_pserver->client_pause_type_by[p] = CLIENT_PAUSE_OFF;
            g_pserver->client_pause_end_by[p] = 0;
            continue;
        }
        type = std::max(type, g_pserver->client_pause_type_by[p]);
        end = std::max(end, g_pserver->client_pause_end_by[p]);
    }
    // Must be taken before the sum is overwritten. An earlier end alone does not count as weaker,
    // because the same commands stay held.
    const bool weaker = type < g_pserver->client_pause_type;
    g_pserver->client_pause_type = type;
    g_pserver->client_pause_end_time = end;
    // Released clients that the pause left still holds are held again by the command checks.
    if (weaker) releasePausedClients();
}

bool areClientsPaused() { return g_pserver->client_pause_type != CLIENT_PAUSE_OFF; }

// A pause past its end stays in force until this call notices it. The summed end is the latest of
// the parties' ends, so unpauseClients cuts no party's pause short here.
int checkClientPauseTimeoutAndReturnIfPaused() {
    if (!areClientsPaused()) return 0;
    if (g_pserver->client_pause_end_time < g_pserver->mstime.load(std::memory_order_relaxed)) unpauseClients();
    return areClientsPaused();
}
