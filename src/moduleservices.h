#pragma once
// Module services: the INFO sections modules add and the server information they read, the
// cluster messages they send and receive, the child they fork, the users they make and
// authenticate clients with, and the other small services of the server.
//
// Thread safety: requires the global lock, except the child's heartbeat and exit, which run
// in the module child. The INFO text hook is set once by initServer, before any module loads.

#include <cstdarg>

#include "modulecore.h"

// Runs the module child's done handler once the child is reaped.
void ModuleForkDoneHandler(int exitcode, int bysignal);
// Stops the module child child_pid with SIGUSR1 (reaping it when wait is set) and forgets it:
// 0, or -1 when the running child is not that module child.
int TerminateModuleForkChild(int child_pid, int wait);
// A module message from a known node: the first receiver of its type registered under
// module_id gets it. Requires: the global lock.
void moduleCallClusterReceivers(const char *sender_id, uint64_t module_id, uint8_t type, const unsigned char *payload,
                                uint32_t len);
// Runs every module's INFO callback, appending its sections to info: all of them when section
// is null, else only those the name selects (a module name or a full section name). sections
// counts the sections already in info. Requires: the global lock, except in a crash report.
sds modulesCollectInfo(sds info, const char *section, int for_crash_report, int sections);
// Frees the server information a module read.
void freeServerInfoData(QuarvModuleServerInfoData *data);
// The server's INFO text for a section (null: the default ones), which QM_GetServerInfo parses.
// INFO stands above the module room, so start-up hands its generator down; set once by
// initServer, before any module loads.
using moduleInfoStringHook = sds (*)(const char *section);
void setModuleInfoStringHook(moduleInfoStringHook hook);
// Writes a module's log line at the level levelstr names.
void moduleLogRaw(QuarvModule *module, const char *levelstr, const char *fmt, va_list ap);
// Forgets every cluster receiver of a module.
void moduleUnregisterClusterReceivers(QuarvModule *module);
// Revokes the authentication of every client that a callback of the module authenticated.
void moduleFreeAuthenticatedClients(QuarvModule *module);
// Adds this room's functions to the API table.
void moduleRegisterServiceApi();
