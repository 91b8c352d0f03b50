#pragma once
// Start-up wiring: installs the hooks through which low rooms reach the server
// (installServerCoreHooks), builds the command table and the configuration's defaults
// (initServerConfig), each server thread's loop (initServerThread) and the state every
// component needs before the first client connects (initServer).
//
// Thread safety: all of it runs once, on the main thread, before any server thread starts;
// main calls it in the order declared here, and the unit tests' set-up does the same.
//
// It also defines, constant-initialised, the calls lower rooms make up into the floors above
// them: the subsystems' services (g_subsystemHooks, subsystemhooks.h) and EXEC's call()
// (pfnCall, multi.h).

#include "server.h"

// Points the core's assertion, panic, stack-trace and bucket-release hooks (corehooks.h) and
// the context of serverAssertWithInfo (serverlog.h) at the server's: the reports of debug.h
// and the garbage collector.
void installServerCoreHooks();

// Creates the state when it does not exist yet, fills the command table and caches the rows
// the core compares by address, then sets every configuration row to its default.
void initServerConfig();

// Creates the thread's event loop; a thread other than the main one gets the light cron.
// Requires: the main thread, before the thread it sets up runs.
void initServerThread(quarvServerThreadVars *vars, int fMain);

// Requires: the main thread, before any server thread runs, with the global lock held.
void initServer();

// Opens the storage factory's metadata store, which keeps the replication id, offset and
// stream database across restarts, and takes them back, so that each configured master may
// take a partial resynchronisation from where this server was. initServer calls it when a
// factory is configured. Requires: the global lock, a factory, no metadata store yet.
void readMasterStatusFromStorage();
