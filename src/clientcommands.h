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
