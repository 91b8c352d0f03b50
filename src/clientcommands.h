#pragma once
// The connection-management commands: CLIENT with its subcommands, HELLO and RESET.
//
// CLIENT dispatches on its subcommand (case-insensitive) and the argument count through one
// table; a subcommand it does not know, or a known one with a wrong count, gets the
// subcommand syntax error.
//
// Thread safety: every handler runs on the calling client's own thread with the global lock
// held, as command handlers do. A handler that touches another client takes that client's
// lock.
//
// Client pause: while a pause is on (client_pause_type, client_pause_end_time in the server
// state, global lock), the command checks hold the commands of every client but replicas
// (all of them under CLIENT_PAUSE_ALL, those that may replicate under CLIENT_PAUSE_WRITE) by
// blocking the client with BLOCKED_PAUSE; such clients are on paused_clients. A pause only
// grows: a stronger type and a later end time win. Its end unblocks them all, and each
// runs its held command, then its queued input, on its own thread.

struct client;
struct quarvObject;

// CLIENT <subcommand> [arguments ...].
void clientCommand(client *c);

// HELLO [protover [AUTH username password] [SETNAME name]]: switches the reply protocol,
// optionally authenticating and naming the connection first, and describes the server.
void helloCommand(client *c);

// Names the client after name (an empty name removes it). Returns 0, or -1 after replying an
// error for a name with a byte outside '!'..'~'.
int clientSetNameOrReply(client *c, quarvObject *name);

// Requires: the global lock (for the four below). Pauses clients until end (absolute Unix
// milliseconds) with type CLIENT_PAUSE_WRITE or CLIENT_PAUSE_ALL, or extends the pause on.
void pauseClients(long long end, int type);
// Ends the pause and releases every held client.
void unpauseClients();
bool areClientsPaused();
// Ends a pause whose time is over first; then whether a pause is on.
int checkClientPauseTimeoutAndReturnIfPaused();
