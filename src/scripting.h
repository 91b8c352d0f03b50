#pragma once
// The script engine: the one Lua interpreter with its sandbox, the script cache keyed by the
// SHA-1 of each body, EVAL, EVALSHA and SCRIPT, the time limit that makes the server busy,
// the choice between replicating a script whole or by its effects. SCRIPT DEBUG and the
// sessions of debugged scripts are scriptdebug.h's.
//
// Thread safety: everything here requires the global lock. A script runs on its caller's
// thread with that thread's script client (quarvServerThreadVars::lua_client); one runs at a
// time. Past lua-time-limit the script lets the global lock go inside
// processEventsWhileBlocked, and the clients served meanwhile are refused with the busy error
// except for SCRIPT KILL and the few commands dispatch lets through: nothing else touches the
// interpreter then.
//
// Invariants: every digest in g_pserver->lua_scripts names a global function "f_<digest>" of
// the interpreter, and lua_scripts_mem is the memory of that dictionary's keys and bodies.
// lua_caller and lua_cur_script are set exactly while a script runs. With maxmemory set, no
// allocation of a running script takes the interpreter's heap past it: the script fails with
// Lua's "not enough memory" and the interpreter stays usable.
//
// The sandbox: scripts see no loadfile, dofile or debug; load and loadstring refuse binary
// chunks; the globals table, the quarv (tamzo) table and the library tables are read-only
// proxies, so no script can change what another script (another user's) runs; rawset,
// setmetatable and setfenv cannot reach past them; a script's functions cannot create or read
// undefined globals.

#include <cstddef>

#include "server.h"

struct lua_State;

// Creates the interpreter, its libraries and helpers and an empty cache; with setup (once, at
// start-up) also each server thread's script client.
void scriptingInit(int setup);
// Frees the cache (with async and many scripts, on the lazy-free thread) and the interpreter.
void scriptingRelease(int async);
// SCRIPT FLUSH: scriptingRelease then scriptingInit(0).
void scriptingReset(int async);

// Caches body under its digest and defines its function. Returns the digest (owned by the
// cache) or null when it does not compile or run; with c the error is replied to c. A body
// already cached is not compiled again.
const char *luaCreateFunction(client *c, lua_State *lua, qobj *body);

// The commands.
void evalCommand(client *c);
void evalShaCommand(client *c);
void scriptCommand(client *c);

// The interpreter's memory in bytes (0 when there is none).
size_t luaMemory();

// Writes the lower-case hexadecimal SHA-1 of the len bytes at p and a terminator (41 bytes).
void sha1hex(char *digest, const char *p, size_t len);

extern dictType shaScriptObjectDictType;
