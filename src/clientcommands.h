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

// CLIENT <subcommand> [arguments ...].
void clientCommand(client *c);
