#pragma once
// Module commands: the rows modules add to the command tables and the dispatcher that runs
// them, their key positions, what module code replicates, and the command filters that may
// rewrite a command before it is looked up.
//
// Thread safety: requires the global lock, except moduleHasCommandFilters. Server threads look
// rows up without the lock (the asynchronous read path), so a table they may be reading is
// never changed: a copy with the change is published and the old table goes to the epoch
// garbage collector. A removed row is never freed (a MULTI queue or a client's last command
// may still name it), only disarmed, and its flags never change.

#include <cstdarg>
#include <vector>

#include "modulecore.h"

// Runs the registered filters over c's arguments, before the command is looked up. Requires:
// the global lock (the asynchronous read path never runs with a filter registered).
void moduleCallCommandFilters(client *c);
// Whether any command filter is registered; any thread, without a lock.
bool moduleHasCommandFilters();

// The command-flag bits of a module command's flag words (blank-separated, case ignored), or
// -1 for an unknown word or an empty piece, which then goes to badword when given. Null or
// empty text gives 0.
int64_t moduleParseCommandFlags(const char *strflags, std::string *badword = nullptr);

// The handler of every module command row.
void QuarvModuleCommandDispatcher(client *c);
// The key positions of a module row whose module reports them ("getkeys-api").
int moduleGetCommandKeysViaAPI(quarvCommand *cmd, qobj **argv, int argc, getKeysResult *result);

// Publishes copies of the command tables with `add` under `name` (when not null) and without
// the rows in `remove`; the old tables go to the garbage collector.
void publishCommandTables(const char *name, quarvCommand *add, const std::vector<quarvCommand *> &remove);
// The handler a removed row is left with.
void disarmedCommandProc(client *c);
// The argument vector a format describes (see moduleCreateArgvFromUserFormat), with the
// modifier bits below in *flags.
qobj **moduleCreateArgvFromUserFormat(const char *cmdname, const char *fmt, int *argcp, int *flags, va_list ap);
// Modifier bits of an argument format.
constexpr int QUARVMODULE_ARGV_REPLICATE = 1 << 0;
constexpr int QUARVMODULE_ARGV_NO_AOF = 1 << 1;
constexpr int QUARVMODULE_ARGV_NO_REPLICAS = 1 << 2;
// Adds this room's functions to the API table.
void moduleRegisterCommandApi();
