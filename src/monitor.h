#pragma once
// MONITOR: clients that see every command the server runs, one line each, as the client sent
// it: the time, the database, where it came from, and the arguments quoted.
//
// Thread safety: everything here requires the global lock, which guards the monitors list
// (g_pserver->monitors); monitorCount mirrors its length for threads that decide without the
// lock whether a command may skip the feed. A monitor of another thread gets its lines in its
// cross-thread reply block.
//
// Invariant: a client is on the monitors list exactly while it has CLIENT_IS_MONITOR; it
// leaves the list when it is freed or RESET.

#include "client.h"
#include "server.h"

// Sends one command line, as the client sent it, to every client in MONITOR mode. Nothing is
// sent while loading: replayed commands are not the clients'.
void replicationFeedMonitors(client *c, list *monitors, int dictid, qobj **argv, int argc);

// MONITOR: the client becomes a monitor, answered +OK once; a replica or a monitor gets no reply.
void monitorCommand(client *c);
