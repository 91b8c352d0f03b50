// Lua scripting. Only the services the server core calls exist yet.

#include "scripting.h"

#include "object.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType shaScriptObjectDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                    dictObjectDestructor, nullptr, nullptr};

// Not yet built: the script interpreter.
void scriptingInit(int) {}

// Not yet built: the script debugger forks no sessions.
void ldbKillForkedSessions() {}

// Not yet built: see ldbKillForkedSessions.
int ldbPendingChildren() { return 0; }

// Not yet built: see ldbKillForkedSessions; no pid is a debugger session.
int ldbRemoveChild(pid_t) { return 0; }
