#pragma once
// The connection-management commands: CLIENT with its subcommands, RESET, and the guard that
// closes connections speaking HTTP.
//
// CLIENT dispatches on its subcommand (case-insensitive) and the argument count through one
// table; a subcommand it does not know, or a known one with a wrong count, gets the
// subcommand syntax error.
//
// Thread safety: every handler runs on the calling client's own thread with the global lock
// and that client's lock held, as command handlers do. Other clients, which may belong to
// other threads, are read only under their own lock, and freed only by their own thread:
// CLIENT KILL schedules a foreign client and wakes its thread to free it. CLIENT PAUSE and
// UNPAUSE drive the client pause (clientpause.h).

#include "server.h"

// CLIENT <subcommand> [arguments ...].
void clientCommand(client *c);

// HELLO [protover [AUTH username password] [SETNAME name]]: switches the reply protocol,
// optionally authenticating and naming the connection first, and describes the server.
void helloCommand(client *c);

// RESET: the connection goes back to the state of a new one, and is answered "RESET".
void resetCommand(client *c);

// "post" and "host:": what a web browser sends. The connection is closed at once without a
// reply, and a warning logged at most once a minute.
void securityWarningCommand(client *c);

// The CLIENT LIST lines (catClientInfoString) of every client of the class (-1: all), each
// followed by "\n"; clients scheduled for freeing are left out. Requires: the global lock;
// takes each client's lock in turn.
sds getAllClientsInfoString(int cclass);

// Names the client after the string object name, or removes the name when it is empty.
// C_ERR after replying the error when name holds a byte outside '!'..'~', which would break
// the space-separated CLIENT LIST line.
int clientSetNameOrReply(client *c, qobj *name);
