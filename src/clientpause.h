#pragma once
// Client pause: while a pause is on (client_pause_type, client_pause_end_time in the server
// state), the command checks hold the commands of every client but replicas (all of them
// under CLIENT_PAUSE_ALL, those that may replicate under CLIENT_PAUSE_WRITE) by blocking the
// client with BLOCKED_PAUSE (blocked.h); such clients are on paused_clients. Nor does the
// keyspace expire or evict keys meanwhile: that would let writes through the pause. A pause
// only grows: a stronger type and a later end time win. Its end releases the held clients,
// and each runs its held command, then its queued input, on its own thread.
//
// Clients and their blocking stand above the server state, so the release is a hook that
// initServer installs before any client connects.
//
// Thread safety: everything here requires the global lock, which guards the pause state.

#define CLIENT_PAUSE_OFF 0
#define CLIENT_PAUSE_WRITE 1
#define CLIENT_PAUSE_ALL 2

// Pauses clients until end (absolute Unix milliseconds) with type CLIENT_PAUSE_WRITE or
// CLIENT_PAUSE_ALL, or extends the pause on.
void pauseClients(long long end, int type);
// Ends the pause and releases every held client.
void unpauseClients();
bool areClientsPaused();
// Ends a pause whose time is over first; then whether a pause is on.
int checkClientPauseTimeoutAndReturnIfPaused();

// How the end of a pause releases the held clients: it unblocks every client on
// paused_clients, which leaves the list empty.
void setPausedClientsRelease(void (*release)());
