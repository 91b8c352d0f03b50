#pragma once
// Modules: the module system's start-up, the GIL that module threads share with the server
// threads, server events, blocked clients and command filters.
//
// Thread safety: requires the global lock, except the GIL functions, which order themselves with
// it (the GIL is the first lock a server thread takes after waking).

#include "server.h"

void moduleCallCommandFilters(client *c);

int moduleCount();
void moduleAcquireGIL(int fServerThread, int fExclusive);
void moduleReleaseGIL(int fServerThread, int fExclusive);
void moduleHandleBlockedClients(int iel);
void moduleFireClientConnectedEvent(client *c);

void moduleInitModulesSystem();
void moduleInitModulesSystemLast();
void moduleLoadFromQueue();
void moduleFireServerEvent(uint64_t eid, int subid, void *data);
void ModuleForkDoneHandler(int exitcode, int bysignal);
int TerminateModuleForkChild(int child_pid, int wait);
