#pragma once
// Modules: shared objects loaded at start-up (`loadmodule`) or by MODULE LOAD, which reach the
// server through the API table that QM_GetApi resolves by name. This room loads and unloads
// them, builds the API table from the rooms of the module system, tears a module down, and
// installs the module system's hooks: the rooms below reach the module system through the
// table of modulehooks.h, the module values' methods of object.h and, for flushes and swaps,
// the keyspace listener; initServer installs them from here. The rest of the server includes
// this header alone: it brings in every room of the module system (modulecore at the bottom,
// then commands, strings, calls, services, events, blocking, keys, dictionaries and types).
//
// Thread safety: requires the global lock, except moduleCount and moduleApiNames (any thread,
// without a lock). Each room's header says what of it runs without the lock or under the GIL.
//
// Invariants: a module is in the module table from the end of a successful OnLoad until its
// unload; a failed OnLoad and an unload run the same teardown, which leaves nothing of the
// module (commands, filters, shared APIs, timers, subscriptions, cluster receivers, clients of
// its users) that could call into its library once it is closed.

#include <string>
#include <vector>

#include "moduleblocking.h"
#include "modulecall.h"
#include "modulecommands.h"
#include "modulecore.h"
#include "moduledicts.h"
#include "moduleevents.h"
#include "modulehooks.h"
#include "modulekeys.h"
#include "moduleservices.h"
#include "modulestrings.h"
#include "moduletypes.h"

struct keyspaceListener;

// The number of loaded modules; any thread, without the lock.
int moduleCount();
// The loaded modules as HELLO and MODULE LIST show them: an array of name/version maps.
void addReplyLoadedModules(client *c);

void moduleInitModulesSystem();
// The names of the API table (each with its "QuarvModule_" prefix), in no order; empty before
// moduleInitModulesSystem. The table never changes once built, so any thread may read it.
std::vector<std::string> moduleApiNames();
void moduleInitModulesSystemLast();
void moduleLoadFromQueue();

// This room's hooks into the rooms below it, and its keyspace listener (flushes and swaps as
// server events); initServer installs them.
extern const moduleHooks moduleServiceHooks;
extern const keyspaceListener moduleKeyspaceListener;
// The module values' methods that the keyspace's rooms call (object.h); initServer installs it.
extern const moduleValueHooks moduleValueServiceHooks;

// Loads the library at `path` and runs its OnLoad with argv (string objects). C_OK or C_ERR,
// with every failure logged.
int moduleLoad(const char *path, qobj **argv, int argc);
// 0 when the module named `name` was unloaded; 1 with errno ENOENT, EBUSY, EPERM, EAGAIN or
// ECANCELED otherwise.
int moduleUnload(sds name);
void moduleCommand(client *c);
// Appends one "module:" line per loaded module to the INFO text.
sds genModulesInfoString(sds info);
