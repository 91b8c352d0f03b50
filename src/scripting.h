#pragma once
// Lua scripting: the interpreter's start-up and the forked script debugger sessions.
//
// Thread safety: requires the global lock.

#include "server.h"

void scriptingInit(int setup);

void ldbKillForkedSessions();
int ldbPendingChildren();
int ldbRemoveChild(pid_t pid);

extern dictType shaScriptObjectDictType;
