#pragma once
// Client pause: while a pause is on (client_pause_type, client_pause_end_time in the server
// state), the command checks hold the commands of every client but replicas (all of them
// under CLIENT_PAUSE_ALL, those that may replicate under CLIENT_PAUSE_WRITE) by blocking the
// client with BLOCKED_PAUSE (blocked.h); such clients are on paused_clients. Nor does the
// keyspace expire or evict keys meanwhile: that would let writes through the pause. A pause
// only grows: a stronger type and a later end time win. Its end releases the held clients,
// and each runs its held command, then its queued input, on its own thread.
//
// Three parties pause: an operator (CLIENT PAUSE), a FAILOVER on its master, and the cluster's
// manual failover on a master. Each party's pause is kept apart (client_pause_type_by, client_pause_end_by) and
// the pause in force is their sum, so that a party lifting its own pause never shortens nor
// weakens the other's.
//
// Clients and their blocking stand above the server state, so the release is a hook that
// initServer installs before any client connects.
//
// Thread safety: everything here requires the global lock, which guards the pause state.

#define CLIENT_PAUSE_OFF 0
#define CLIENT_PAUSE_WRITE 1
#define CLIENT_PAUSE_ALL 2

// Who asked for a pause: index into client_pause_type_by and client_pause_end_by.
#define CLIENT_PAUSE_BY_OPERATOR 0
#define CLIENT_PAUSE_BY_MANUAL_FAILOVER 1
#define CLIENT_PAUSE_BY_FAILOVER 2

// Pauses clients until end (absolute Unix milliseconds) with type CLIENT_PAUSE_WRITE or
// CLIENT_PAUSE_ALL, or extends the pause on, for the operator.
void pauseClients(long long end, int type);
// The same for one party (CLIENT_PAUSE_BY_*).
void pauseClientsFor(int party, long long end, int type);
// Ends every party's pause and releases every held client.
void unpauseClients();
// Ends one party's pause; the others' stay in force with their own type and end, and the
// held clients are released only when the pause in force became weaker.
void unpauseClientsFor(int party);
bool areClientsPaused();
// Ends a pause whose time is over first; then whether a pause is on.
int checkClientPauseTimeoutAndReturnIfPaused();

// How the end of a pause releases the held clients: it unblocks every client on
// paused_clients, which leaves the list empty.
void setPausedClientsRelease(void (*release)());
