// The script engine: interpreter, sandbox, script cache, EVAL/EVALSHA/SCRIPT, time limit and
// the replication of scripts.

#include "scripting.h"

#include <lua.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "blocked.h"
#include "clientdb.h"
#include "dispatch.h"
#include "evict.h"
#include "lazyfree.h"
#include "monitor.h"
#include "monotonic.h"
#include "networking.h"
#include "object.h"
#include "propagate.h"
#include "rand.h"
#include "replica.h"
#include "replication.h"
#include "replies.h"
#include "scriptbridge.h"
#include "scriptdebug.h"
#include "scriptmsgpack.h"
#include "scriptstruct.h"
#include "serverlog.h"
#include "sha1.h"

// Debian's lua-cjson and LuaBitOp: C libraries, declared without C linkage.
extern "C" {
#include <lua-bitop.h>
#include <lua-cjson.h>
}

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType shaScriptObjectDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                    dictObjectDestructor, nullptr, nullptr};

namespace {

// Instructions between two runs of the time-limit hook.
constexpr int kHookInstructions = 100000;
// One incremental garbage-collection step every this many scripts.
constexpr int kGcPeriod = 50;
// Registry key of the set of tables scripts may not change.
constexpr const char *kReadonlySet = "__quarv_readonly";
constexpr const char *kReadonlyError = "Attempt to modify a readonly table";

int s_scriptsRun = 0;
// The registry's reference to the real globals table (the server's raw access): an integer
// key, read on every script call without hashing a name.
int s_realGlobalsRef = LUA_NOREF;

// Pushes the real globals table.
void luaPushRealGlobals(lua_State *lua) { lua_rawgeti(lua, LUA_REGISTRYINDEX, s_realGlobalsRef); }

// The interpreter's heap, counted here so that a script cannot take the process far past
// maxmemory: the library's default allocator grows without bound, and one library call (a
// string.rep of a gigabyte) cannot be interrupted. The cap holds only while a script body runs:
// outside its protected call a refusal would end the process, and the server's own use of
// the interpreter (set-up, arguments, collection) is small.
struct LuaHeap {
    size_t used = 0;
    bool capped = false;
};
LuaHeap s_luaHeap;

void *luaCappedAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    auto *heap = static_cast<LuaHeap *>(ud);
    if (nsize == 0) {
        free(ptr);
        heap->used -= osize;
        return nullptr;
    }
    // Shrinking must never fail: the library takes it for granted.
    if (nsize > osize && heap->capped && g_pserver->maxmemory != 0 &&
        heap->used - osize + nsize > g_pserver->maxmemory)
        return nullptr;
    void *p = realloc(ptr, nsize);
    if (p != nullptr) heap->used = heap->used - osize + nsize;
    return p;
}

int luaPanic(lua_State *lua) {
    const char *msg = lua_tostring(lua, -1);
    serverPanic("Unprotected error in the Lua interpreter: %s", msg != nullptr ? msg : "(not a string)");
    return 0;
}

// An exception of the server's own (a shutdown) caught inside the hook, rethrown once the
// script has unwound: it must not cross the interpreter's frames.
std::exception_ptr s_pendingException;

// ---- The sandbox ----

bool luaIsReadonlyTable(lua_State *lua, int idx) {
    if (lua_type(lua, idx) != LUA_TTABLE) return false;
    lua_pushvalue(lua, idx);
    lua_getfield(lua, LUA_REGISTRYINDEX, kReadonlySet);
    // The sandbox's own set-up runs before the set exists.
    if (!lua_istable(lua, -1)) {
        lua_pop(lua, 2);
        return false;
    }
    lua_insert(lua, -2);
    lua_rawget(lua, -2);
    const bool readonly = lua_toboolean(lua, -1);
    lua_pop(lua, 2);
    return readonly;
}

int luaSafeRawset(lua_State *lua) {
    luaL_checktype(lua, 1, LUA_TTABLE);
    luaL_checkany(lua, 2);
    luaL_checkany(lua, 3);
    if (luaIsReadonlyTable(lua, 1)) return luaL_error(lua, kReadonlyError);
    lua_settop(lua, 3);
    lua_rawset(lua, 1);
    return 1;
}

// Whether the value at idx is one of the real globals' values (a cached script's function or
// a helper): shared by every script, so no script may change its environment.
bool luaIsSharedGlobal(lua_State *lua, int idx) {
    idx = idx < 0 ? lua_gettop(lua) + idx + 1 : idx;
    luaPushRealGlobals(lua);
    lua_pushnil(lua);
    while (lua_next(lua, -2) != 0) {
        if (lua_rawequal(lua, -1, idx)) {
            lua_pop(lua, 3);
            return true;
        }
        lua_pop(lua, 1);
    }
    lua_pop(lua, 1);
    return false;
}

// getfenv, except that the real globals read as their read-only proxy. Upvalue 1: the
// library's getfenv.
int luaSafeGetfenv(lua_State *lua) {
    // The library counts levels from its caller, which is now this function.
    if (lua_type(lua, 1) == LUA_TNUMBER && lua_tonumber(lua, 1) > 0) {
        lua_pushnumber(lua, lua_tonumber(lua, 1) + 1);
        lua_replace(lua, 1);
    }
    if (lua_gettop(lua) == 0) lua_pushnumber(lua, 2);
    lua_pushvalue(lua, lua_upvalueindex(1));
    lua_insert(lua, 1);
    lua_call(lua, lua_gettop(lua) - 1, 1);
    luaPushRealGlobals(lua);
    if (lua_rawequal(lua, -1, -2)) {
        lua_pop(lua, 2);
        lua_pushvalue(lua, LUA_GLOBALSINDEX);
    } else {
        lua_pop(lua, 1);
    }
    return 1;
}

// setfenv of a function of the script's own; a stack level (the running script's function,
// or the whole interpreter for 0) and the shared functions are refused. Upvalue 1: the
// library's setfenv.
int luaSafeSetfenv(lua_State *lua) {
    if (lua_type(lua, 1) != LUA_TFUNCTION || lua_iscfunction(lua, 1) || luaIsSharedGlobal(lua, 1))
        return luaL_error(lua, kReadonlyError);
    lua_pushvalue(lua, lua_upvalueindex(1));
    lua_insert(lua, 1);
    lua_call(lua, lua_gettop(lua) - 1, 1);
    return 1;
}

// Precompiled chunks can break the interpreter's memory safety: only source is loaded.
int luaLoadChecked(lua_State *lua, const char *s, size_t len, const char *chunkname) {
    if (len > 0 && s[0] == LUA_SIGNATURE[0]) return luaL_error(lua, "Attempt to load a binary chunk");
    if (luaL_loadbuffer(lua, s, len, chunkname) == 0) return 1;
    lua_pushnil(lua);
    lua_insert(lua, -2);
    return 2;
}

int luaSafeLoadstring(lua_State *lua) {
    size_t len;
    const char *s = luaL_checklstring(lua, 1, &len);
    const char *chunkname = luaL_optstring(lua, 2, s);
    return luaLoadChecked(lua, s, len, chunkname);
}

// load(reader [, chunkname]): the pieces are gathered first, so the first byte is known
// before anything is compiled.
int luaSafeLoad(lua_State *lua) {
    luaL_checktype(lua, 1, LUA_TFUNCTION);
    const char *chunkname = luaL_optstring(lua, 2, "=(load)");
    lua_settop(lua, 2);
    luaL_Buffer b;
    luaL_buffinit(lua, &b);
    for (;;) {
        lua_pushvalue(lua, 1);
        lua_call(lua, 0, 1);
        if (lua_isnil(lua, -1)) {
            lua_pop(lua, 1);
            break;
        }
        if (!lua_isstring(lua, -1)) return luaL_error(lua, "reader function must return a string");
        if (lua_objlen(lua, -1) == 0) {
            lua_pop(lua, 1);
            break;
        }
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    size_t len;
    const char *s = lua_tolstring(lua, -1, &len);
    return luaLoadChecked(lua, s, len, chunkname);
}

// Wraps the library function name of the real globals in fn, with the original as upvalue.
void luaWrapGlobal(lua_State *lua, const char *name, lua_CFunction fn) {
    lua_getglobal(lua, name);
    lua_pushcclosure(lua, fn, 1);
    lua_setglobal(lua, name);
}

// Opens a library under libname; one that only returns its table (cjson) gets the global too.
void luaLoadLib(lua_State *lua, const char *libname, lua_CFunction luafunc) {
    lua_pushcfunction(lua, luafunc);
    lua_pushstring(lua, libname);
    lua_call(lua, 1, 1);
    if (libname[0] != '\0' && lua_istable(lua, -1)) {
        lua_getglobal(lua, libname);
        const bool fRegistered = !lua_isnil(lua, -1);
        lua_pop(lua, 1);
        if (!fRegistered) lua_setglobal(lua, libname);
    }
    lua_settop(lua, 0);
}

void luaLoadLibraries(lua_State *lua) {
    luaLoadLib(lua, "", luaopen_base);
    luaLoadLib(lua, LUA_TABLIBNAME, luaopen_table);
    luaLoadLib(lua, LUA_STRLIBNAME, luaopen_string);
    luaLoadLib(lua, LUA_MATHLIBNAME, luaopen_math);
    luaLoadLib(lua, LUA_DBLIBNAME, luaopen_debug);
    luaLoadLib(lua, "cjson", luaopen_cjson);
    luaLoadLib(lua, "struct", luaopen_struct);
    luaLoadLib(lua, "cmsgpack", luaopen_cmsgpack);
    luaLoadLib(lua, "bit", luaopen_bit);
}

void luaRemoveUnsupportedFunctions(lua_State *lua) {
    lua_pushnil(lua);
    lua_setglobal(lua, "loadfile");
    lua_pushnil(lua);
    lua_setglobal(lua, "dofile");
}

// Runs code as chunk name; a failure here is a fault of the server's own text.
void luaRunHelperChunk(lua_State *lua, const char *code, const char *name, int nresults) {
    if (luaL_loadbuffer(lua, code, strlen(code), name) != 0 || lua_pcall(lua, 0, nresults, 0) != 0) {
        serverLog(LL_WARNING, "Failed defining the Lua helper %s: %s", name, lua_tostring(lua, -1));
        serverPanic("Can't set up the Lua interpreter");
    }
}

constexpr const char *kCompareHelper =
    "function __quarv__compare_helper(a,b)\n"
    "  if a == false then a = '' end\n"
    "  if b == false then b = '' end\n"
    "  return a<b\n"
    "end\n";

constexpr const char *kErrorHandler =
    "local dbg = debug\n"
    "function __quarv__err__handler(err)\n"
    "  local i = dbg.getinfo(2,'nSl')\n"
    "  if i and i.what == 'C' then\n"
    "    i = dbg.getinfo(3,'nSl')\n"
    "  end\n"
    "  if i then\n"
    "    return i.source .. ':' .. i.currentline .. ': ' .. err\n"
    "  else\n"
    "    return err\n"
    "  end\n"
    "end\n";

// Returns the proxy that becomes the globals table and the set of read-only tables. Scripts
// see every shared table through an empty proxy whose writes fail: assigning a field that
// exists would otherwise skip __newindex. Only the proxies are reachable from scripts; the
// string metatable's index is the string proxy too. The globals proxy keeps the strict rules
// (no undefined reads, no new globals from a script's functions) and adds to the real table
// only what main chunks define. A global that exists is read through the proxy straight from
// the real table, with no function call: only a missing one reaches the real table's own
// index function, which refuses it to a script.
constexpr const char *kSandbox =
    "local dbg = debug\n"
    "local G = _G\n"
    "local rawget, rawset, error, tostring, setmetatable = rawget, rawset, error, tostring, setmetatable\n"
    "local readonly = {}\n"
    "local function deny() error('Attempt to modify a readonly table', 2) end\n"
    "local function proxy(t)\n"
    "  local p = setmetatable({}, {__index = t, __newindex = deny, __metatable = false})\n"
    "  readonly[p] = true\n"
    "  readonly[t] = true\n"
    "  return p\n"
    "end\n"
    "for _, name in ipairs({'string', 'table', 'math', 'coroutine', 'cjson', 'struct', 'cmsgpack', 'bit', 'quarv'}) do\n"
    "  rawset(G, name, proxy(rawget(G, name)))\n"
    "end\n"
    "rawset(G, 'tamzo', rawget(G, 'quarv'))\n"
    "local smt = getmetatable('')\n"
    "smt.__index = rawget(G, 'string')\n"
    "smt.__metatable = false\n"
    "readonly[smt] = true\n"
    "local P = {}\n"
    "local mt = {}\n"
    "mt.__newindex = function (t, n, v)\n"
    "  if rawget(G, n) ~= nil then\n"
    "    error('Attempt to modify a readonly table', 2)\n"
    "  end\n"
    "  if dbg.getinfo(2) then\n"
    "    local w = dbg.getinfo(2, \"S\").what\n"
    "    if w ~= \"main\" and w ~= \"C\" then\n"
    "      error(\"Script attempted to create global variable '\"..tostring(n)..\"'\", 2)\n"
    "    end\n"
    "  end\n"
    "  rawset(G, n, v)\n"
    "end\n"
    "mt.__index = G\n"
    "mt.__metatable = false\n"
    "setmetatable(P, mt)\n"
    "setmetatable(G, {__metatable = false, __index = function (t, n)\n"
    "  if dbg.getinfo(2) and dbg.getinfo(2, \"S\").what ~= \"C\" then\n"
    "    error(\"Script attempted to access nonexistent global variable '\"..tostring(n)..\"'\", 2)\n"
    "  end\n"
    "end})\n"
    "readonly[P] = true\n"
    "readonly[G] = true\n"
    "rawset(G, '_G', P)\n"
    "rawset(G, 'debug', nil)\n"
    "return P, readonly\n";

// Installs the proxies: from here on the thread's globals are the proxy, and the server
// reaches the real table through the registry.
void scriptingEnableGlobalsProtection(lua_State *lua) {
    lua_pushvalue(lua, LUA_GLOBALSINDEX);
    s_realGlobalsRef = luaL_ref(lua, LUA_REGISTRYINDEX);
    luaRunHelperChunk(lua, kSandbox, "@enable_strict_lua", 2);
    lua_setfield(lua, LUA_REGISTRYINDEX, kReadonlySet);
    lua_replace(lua, LUA_GLOBALSINDEX);
}

// Sets the real global name to the value on top of the stack, and pops it.
void luaRawSetGlobal(lua_State *lua, const char *name) {
    luaPushRealGlobals(lua);
    lua_pushstring(lua, name);
    lua_pushvalue(lua, -3);
    lua_rawset(lua, -3);
    lua_pop(lua, 2);
}

// Pushes the real global name.
void luaRawGetGlobal(lua_State *lua, const char *name) {
    luaPushRealGlobals(lua);
    lua_pushstring(lua, name);
    lua_rawget(lua, -2);
    lua_remove(lua, -2);
}

// ---- The quarv table ----

int luaLogCommand(lua_State *lua) {
    const int argc = lua_gettop(lua);
    if (argc < 2) return luaL_error(lua, "quarv.log() requires two arguments or more.");
    if (!lua_isnumber(lua, -argc)) return luaL_error(lua, "First argument must be a number (log level).");
    const int level = static_cast<int>(lua_tonumber(lua, -argc));
    if (level < LL_DEBUG || level > LL_WARNING) return luaL_error(lua, "Invalid debug level.");
    if (level < cserver.verbosity) return 0;
    sds log = sdsempty();
    for (int j = 1; j < argc; j++) {
        size_t len;
        const char *s = lua_tolstring(lua, -argc + j, &len);
        if (s == nullptr) continue;
        if (j != 1) log = sdscatlen(log, " ", 1);
        log = sdscatlen(log, s, len);
    }
    serverLogRaw(level, log);
    sdsfree(log);
    return 0;
}

int luaSetQsp(lua_State *lua) {
    if (lua_gettop(lua) != 1) return luaL_error(lua, "quarv.setqsp() requires one argument.");
    const int qsp = static_cast<int>(lua_tonumber(lua, -1));
    if (qsp != 2 && qsp != 3) return luaL_error(lua, "QSP version must be 2 or 3.");
    serverTL->lua_client->qsp = qsp;
    return 0;
}

int luaQuarvSha1hexCommand(lua_State *lua) {
    if (lua_gettop(lua) != 1) return luaL_error(lua, "wrong number of arguments");
    size_t len;
    const char *s = lua_tolstring(lua, 1, &len);
    if (s == nullptr) return luaL_error(lua, "wrong number of arguments");
    char digest[41];
    sha1hex(digest, s, len);
    lua_pushstring(lua, digest);
    return 1;
}

int luaQuarvReplicateCommandsCommand(lua_State *lua) {
    if (g_pserver->lua_write_dirty) {
        lua_pushboolean(lua, 0);
    } else {
        g_pserver->lua_replicate_commands = 1;
        // The draws no longer have to repeat on replicas.
        quarvSrand48(rand());
        lua_pushboolean(lua, 1);
    }
    return 1;
}

int luaQuarvSetReplCommand(lua_State *lua) {
    if (!g_pserver->lua_replicate_commands)
        return luaL_error(lua, "You can set the replication behavior only after turning on single commands "
                               "replication with quarv.replicate_commands().");
    if (lua_gettop(lua) != 1) return luaL_error(lua, "quarv.set_repl() requires one argument.");
    const lua_Number flags = lua_tonumber(lua, -1);
    if (!lua_isnumber(lua, -1) || flags != std::floor(flags) || flags < PROPAGATE_NONE ||
        flags > (PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS))
        return luaL_error(lua, "Invalid replication flags. Use REPL_AOF, REPL_REPLICA, REPL_ALL or REPL_NONE.");
    g_pserver->lua_repl = static_cast<int>(flags);
    return 0;
}

int quarv_math_random(lua_State *lua) {
    // The top 31 bits of the generator, mod 2^31 - 1 as the formula states.
    const lua_Number r = static_cast<lua_Number>(quarvLrand48() % 2147483647) / static_cast<lua_Number>(2147483647);
    switch (lua_gettop(lua)) {
    case 0: lua_pushnumber(lua, r); break;
    case 1: {
        const int u = luaL_checkint(lua, 1);
        luaL_argcheck(lua, 1 <= u, 1, "interval is empty");
        lua_pushnumber(lua, std::floor(r * u) + 1);
        break;
    }
    case 2: {
        const int l = luaL_checkint(lua, 1);
        const int u = luaL_checkint(lua, 2);
        luaL_argcheck(lua, l <= u, 2, "interval is empty");
        lua_pushnumber(lua, std::floor(r * (static_cast<lua_Number>(u) - l + 1)) + l);
        break;
    }
    default: return luaL_error(lua, "wrong number of arguments");
    }
    return 1;
}

int quarv_math_randomseed(lua_State *lua) {
    quarvSrand48(luaL_checkint(lua, 1));
    return 0;
}

void luaSetTableFunction(lua_State *lua, const char *name, lua_CFunction fn) {
    lua_pushstring(lua, name);
    lua_pushcfunction(lua, fn);
    lua_settable(lua, -3);
}

void luaSetTableNumber(lua_State *lua, const char *name, lua_Number n) {
    lua_pushstring(lua, name);
    lua_pushnumber(lua, n);
    lua_settable(lua, -3);
}

void luaBuildQuarvTable(lua_State *lua) {
    lua_newtable(lua);
    luaSetTableFunction(lua, "call", luaQuarvCallCommand);
    luaSetTableFunction(lua, "pcall", luaQuarvPCallCommand);
    luaSetTableFunction(lua, "log", luaLogCommand);
    luaSetTableFunction(lua, "setqsp", luaSetQsp);
    luaSetTableNumber(lua, "LOG_DEBUG", LL_DEBUG);
    luaSetTableNumber(lua, "LOG_VERBOSE", LL_VERBOSE);
    luaSetTableNumber(lua, "LOG_NOTICE", LL_NOTICE);
    luaSetTableNumber(lua, "LOG_WARNING", LL_WARNING);
    luaSetTableFunction(lua, "sha1hex", luaQuarvSha1hexCommand);
    luaSetTableFunction(lua, "error_reply", luaQuarvErrorReplyCommand);
    luaSetTableFunction(lua, "status_reply", luaQuarvStatusReplyCommand);
    luaSetTableFunction(lua, "replicate_commands", luaQuarvReplicateCommandsCommand);
    luaSetTableFunction(lua, "set_repl", luaQuarvSetReplCommand);
    luaSetTableNumber(lua, "REPL_NONE", PROPAGATE_NONE);
    luaSetTableNumber(lua, "REPL_AOF", PROPAGATE_TO_AOF);
    luaSetTableNumber(lua, "REPL_SLAVE", PROPAGATE_TO_REPLICAS);
    luaSetTableNumber(lua, "REPL_REPLICA", PROPAGATE_TO_REPLICAS);
    luaSetTableNumber(lua, "REPL_ALL", PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    luaSetTableFunction(lua, "breakpoint", luaQuarvBreakpointCommand);
    luaSetTableFunction(lua, "debug", luaQuarvDebugCommand);
    lua_setglobal(lua, "quarv");
}

void luaReplaceMathRandom(lua_State *lua) {
    lua_getglobal(lua, "math");
    luaSetTableFunction(lua, "random", quarv_math_random);
    luaSetTableFunction(lua, "randomseed", quarv_math_randomseed);
    lua_pop(lua, 1);
}

// ---- Running a script ----

// Sets field name of the table on top of the stack to an array of the count strings of elev.
void luaSetArrayField(lua_State *lua, const char *name, qobj **elev, int count) {
    lua_pushstring(lua, name);
    lua_createtable(lua, count, 0);
    for (int j = 0; j < count; j++) {
        qobj *o = getDecodedObject(elev[j]);
        lua_pushlstring(lua, szFromObj(o), sdslen(szFromObj(o)));
        decrRefCount(o);
        lua_rawseti(lua, -2, j + 1);
    }
    lua_rawset(lua, -3);
}

void prepareLuaClient(client *caller) {
    client *lc = serverTL->lua_client;
    if (caller->db != nullptr) selectDb(lc, caller->db->id);
    lc->qsp = 2;
    if (caller->flags & CLIENT_IN_MULTI) lc->flags.fetch_or(CLIENT_IN_MULTI);
}

void resetLuaClient() { serverTL->lua_client->flags.fetch_and(~CLIENT_IN_MULTI); }

void luaMaskCountHook(lua_State *lua, lua_Debug *) {
    const long long elapsed = static_cast<long long>(getMonotonicUs() - g_pserver->lua_time_start) / 1000;
    if (elapsed >= g_pserver->lua_time_limit && !g_pserver->lua_timedout) {
        serverLog(LL_WARNING,
                  "Lua slow script detected: still in execution after %lld milliseconds. You can try killing the "
                  "script using the SCRIPT KILL command. Script SHA1 is: %s",
                  elapsed, g_pserver->lua_cur_script);
        g_pserver->lua_timedout = 1;
        blockingOperationStarts();
        protectClient(g_pserver->lua_caller);
    }
    if (g_pserver->lua_timedout && s_pendingException == nullptr) {
        try {
            processEventsWhileBlocked(static_cast<int>(serverTL - g_pserver->rgthreadvar));
        } catch (...) {
            s_pendingException = std::current_exception();
        }
    }
    if (s_pendingException != nullptr) {
        // Every line from now on, so that a script that catches the error meets it again.
        lua_sethook(lua, luaMaskCountHook, LUA_MASKLINE, 0);
        luaL_error(lua, "Script interrupted: the server is shutting down.");
    }
    if (g_pserver->lua_kill) {
        serverLog(LL_WARNING, "Lua script killed by user with SCRIPT KILL.");
        lua_sethook(lua, luaMaskCountHook, LUA_MASKLINE, 0);
        luaL_error(lua, "Script killed by user with SCRIPT KILL...");
    }
}

// Whole-script replication of EVALSHA: replicas and the file may not have the body yet.
void propagateEvalShaAsScript(client *c, sds digest, long long dirtyBefore) {
    if (replicationScriptCacheExists(digest)) return;
    replicationScriptCacheAdd(digest);
    dictEntry *de = dictFind(g_pserver->lua_scripts, digest);
    serverAssert(de != nullptr);
    qobj *body = static_cast<qobj *>(dictGetVal(de));
    if (g_pserver->dirty == dirtyBefore) {
        rewriteClientCommandVector(c, 3, shared.script, shared.load, body);
    } else {
        qobj *eval = createStringObject("EVAL", 4);
        rewriteClientCommandArgument(c, 0, eval);
        rewriteClientCommandArgument(c, 1, body);
        decrRefCount(eval);
    }
    forceCommandPropagation(c, PROPAGATE_TO_REPLICAS | PROPAGATE_TO_AOF);
}

void evalGenericCommand(client *c, int evalsha) {
    lua_State *lua = g_pserver->lua;
    const long long initial_dirty = g_pserver->dirty;

    if (g_pserver->m_pstorageFactory != nullptr) performEvictions(false);

    g_pserver->lua_write_dirty = 0;
    g_pserver->lua_random_dirty = 0;
    g_pserver->lua_replicate_commands = g_pserver->lua_always_replicate_commands;
    g_pserver->lua_multi_emitted = 0;
    g_pserver->lua_repl = PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS;
    // The same draws everywhere a script replicated whole runs.
    quarvSrand48(0);

    long long numkeys;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &numkeys, nullptr) != C_OK) return;
    if (numkeys > c->argc - 3) {
        addReplyError(c, "Number of keys can't be greater than number of args");
        return;
    }
    if (numkeys < 0) {
        addReplyError(c, "Number of keys can't be negative");
        return;
    }

    char digest[41];
    if (!evalsha) {
        sha1hex(digest, szFromObj(c->argv[1]), sdslen(szFromObj(c->argv[1])));
    } else {
        const char *sha = szFromObj(c->argv[1]);
        // An ASCII fold inline: the library's tolower, a call per character, showed in the
        // profile of every EVALSHA. A digest is hex, and no other byte matches a cached one.
        for (int j = 0; j < 40; j++)
            digest[j] = sha[j] >= 'A' && sha[j] <= 'Z' ? static_cast<char>(sha[j] - 'A' + 'a') : sha[j];
        digest[40] = '\0';
    }
    char funcname[43];
    funcname[0] = 'f';
    funcname[1] = '_';
    memcpy(funcname + 2, digest, 41);

    sds sdsDigest = sdsnewlen(digest, 40);
    // The cache, not the globals, says which scripts exist: a global of that name made by a
    // main chunk of another script is not a cached script.
    const bool cached = dictFind(g_pserver->lua_scripts, sdsDigest) != nullptr;
    sdsfree(sdsDigest);
    if (!cached) {
        if (evalsha) {
            addReply(c, shared.noscripterr);
            return;
        }
        if (luaCreateFunction(c, lua, c->argv[1]) == nullptr) return;
    }
    // Every name here is a real global: one push of that table serves them all.
    luaPushRealGlobals(lua);
    luaSetArrayField(lua, "KEYS", c->argv + 3, static_cast<int>(numkeys));
    luaSetArrayField(lua, "ARGV", c->argv + 3 + numkeys, static_cast<int>(c->argc - 3 - numkeys));
    lua_pushstring(lua, "__quarv__err__handler");
    lua_rawget(lua, -2);
    lua_pushstring(lua, funcname);
    lua_rawget(lua, -3);
    lua_remove(lua, -3);
    serverAssert(lua_isfunction(lua, -1));

    serverTL->in_eval = 1;
    g_pserver->lua_cur_script = funcname + 2;
    g_pserver->lua_caller = c;
    g_pserver->lua_time_start = static_cast<long long>(getMonotonicUs());
    g_pserver->lua_time_snapshot = mstime();
    g_pserver->lua_kill = 0;
    bool delhook = true;
    if (ldbIsActive())
        lua_sethook(lua, luaLdbLineHook, LUA_MASKLINE | LUA_MASKCOUNT, kHookInstructions);
    else if (g_pserver->lua_time_limit > 0)
        lua_sethook(lua, luaMaskCountHook, LUA_MASKCOUNT, kHookInstructions);
    else
        delhook = false;

    prepareLuaClient(c);
    // Garbage of earlier scripts (a script refused memory leaves it near the cap) must not
    // count against this one's.
    if (g_pserver->maxmemory != 0 && s_luaHeap.used > g_pserver->maxmemory / 2) lua_gc(lua, LUA_GCCOLLECT, 0);
    s_luaHeap.capped = true;
    const int err = lua_pcall(lua, 0, 1, -2);
    s_luaHeap.capped = false;
    resetLuaClient();
    if (delhook) lua_sethook(lua, nullptr, 0, 0);

    if (g_pserver->lua_timedout) {
        g_pserver->lua_timedout = 0;
        blockingOperationEnds();
        unprotectClient(c);
        // The masters' streams waited while the script was stuck; nothing else would wake them
        // before more bytes arrive.
        listIter li;
        listRewind(g_pserver->masters, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            client *master = static_cast<quarvMaster *>(listNodeValue(ln))->master;
            if (master != nullptr) queueClientForReprocessing(master);
        }
    }
    serverTL->in_eval = 0;
    g_pserver->lua_caller = nullptr;
    g_pserver->lua_cur_script = nullptr;

    if (++s_scriptsRun % kGcPeriod == 0) lua_gc(lua, LUA_GCSTEP, kGcPeriod);

    if (err) {
        const char *msg = lua_tostring(lua, -1);
        addReplyErrorFormat(c, "Error running script (call to %s): %s\n", funcname,
                            msg != nullptr ? msg : "(error object is not a string)");
        lua_pop(lua, 2);  // the error and the handler
    } else {
        luaReplyToQuarvReply(c, lua, serverTL->lua_client->qsp);
        lua_pop(lua, 1);  // the handler
    }

    // A MULTI is closed whatever the mode: the debugger runs its commands under effects
    // replication also in a script replicated whole.
    if (g_pserver->lua_multi_emitted) {
        execCommandPropagateExec(c->db->id);
        g_pserver->lua_multi_emitted = 0;
    }
    if (g_pserver->lua_replicate_commands) {
        preventCommandPropagation(c);
    } else if (evalsha) {
        sds sha = sdsnewlen(digest, 40);
        propagateEvalShaAsScript(c, sha, initial_dirty);
        sdsfree(sha);
    }

    if (s_pendingException != nullptr) {
        std::exception_ptr e = s_pendingException;
        s_pendingException = nullptr;
        std::rethrow_exception(e);
    }
}

// Runs the EVAL as a debugging session, when one can start in this process.
void evalGenericCommandWithDebugging(client *c, int evalsha) {
    if (ldbStartSession(c)) {
        evalGenericCommand(c, evalsha);
        ldbEndSession(c);
    } else {
        ldbDisable(c);
    }
}

}  // namespace

// ---- Interfaces ----

namespace {

// The memory of a body's string: its own allocation, or its bytes when embedded in the object.
size_t bodyMemory(qobj *body) {
    return body->encoding == OBJ_ENCODING_RAW ? sdsZmallocSize(szFromObj(body)) : sdslen(szFromObj(body));
}

}  // namespace

void sha1hex(char *digest, const char *p, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    SHA1_CTX ctx;
    unsigned char hash[20];
    SHA1Init(&ctx);
    SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(p), static_cast<uint32_t>(len));
    SHA1Final(hash, &ctx);
    for (int j = 0; j < 20; j++) {
        digest[j * 2] = kHex[(hash[j] & 0xF0) >> 4];
        digest[j * 2 + 1] = kHex[hash[j] & 0xF];
    }
    digest[40] = '\0';
}

size_t luaMemory() {
    if (g_pserver->lua == nullptr) return 0;
    return static_cast<size_t>(lua_gc(g_pserver->lua, LUA_GCCOUNT, 0)) * 1024 +
           static_cast<size_t>(lua_gc(g_pserver->lua, LUA_GCCOUNTB, 0));
}

void scriptingInit(int setup) {
    serverAssert(GlobalLocksAcquired());
    lua_State *lua = lua_newstate(luaCappedAlloc, &s_luaHeap);
    serverAssert(lua != nullptr);
    lua_atpanic(lua, luaPanic);

    if (setup) {
        for (int j = 0; j < cserver.cthreads; j++) {
            client *lc = createClient(nullptr, j);
            lc->flags.fetch_or(CLIENT_IS_SCRIPT | CLIENT_NO_BLOCKING);
            g_pserver->rgthreadvar[j].lua_client = lc;
        }
        g_pserver->lua_timedout = 0;
        g_pserver->lua_caller = nullptr;
        g_pserver->lua_cur_script = nullptr;
        ldbInit();
    }

    luaLoadLibraries(lua);
    luaRemoveUnsupportedFunctions(lua);
    luaWrapGlobal(lua, "getfenv", luaSafeGetfenv);
    luaWrapGlobal(lua, "setfenv", luaSafeSetfenv);
    lua_pushcfunction(lua, luaSafeLoadstring);
    lua_setglobal(lua, "loadstring");
    lua_pushcfunction(lua, luaSafeLoad);
    lua_setglobal(lua, "load");

    g_pserver->lua_scripts = dictCreate(&shaScriptObjectDictType, nullptr);
    g_pserver->lua_scripts_mem = 0;

    luaBuildQuarvTable(lua);
    luaReplaceMathRandom(lua);
    luaRunHelperChunk(lua, kCompareHelper, "@cmp_func_def", 0);
    luaRunHelperChunk(lua, kErrorHandler, "@err_handler_def", 0);
    scriptingEnableGlobalsProtection(lua);
    // After the sandbox's set-up, which writes the real globals with the library's rawset.
    luaRawGetGlobal(lua, "rawset");
    lua_pushcclosure(lua, luaSafeRawset, 1);
    luaRawSetGlobal(lua, "rawset");

    g_pserver->lua = lua;
}

void scriptingRelease(int async) {
    serverAssert(GlobalLocksAcquired());
    if (async)
        freeLuaScriptsAsync(g_pserver->lua_scripts);
    else
        dictRelease(g_pserver->lua_scripts);
    g_pserver->lua_scripts = nullptr;
    g_pserver->lua_scripts_mem = 0;
    lua_close(g_pserver->lua);
    g_pserver->lua = nullptr;
}

void scriptingReset(int async) {
    scriptingRelease(async);
    scriptingInit(0);
}

const char *luaCreateFunction(client *c, lua_State *lua, qobj *body) {
    qobj *decoded = getDecodedObject(body);
    const sds text = szFromObj(decoded);
    char funcname[43];
    funcname[0] = 'f';
    funcname[1] = '_';
    sha1hex(funcname + 2, text, sdslen(text));

    sds sha = sdsnewlen(funcname + 2, 40);
    if (dictEntry *de = dictFind(g_pserver->lua_scripts, sha); de != nullptr) {
        sdsfree(sha);
        decrRefCount(decoded);
        return static_cast<const char *>(dictGetKey(de));
    }

    // Replies with the error on top of the stack, which it pops.
    auto fail = [&](const char *what) -> const char * {
        if (c != nullptr) addReplyErrorFormat(c, "Error %s script (new function): %s\n", what, lua_tostring(lua, -1));
        lua_pop(lua, 1);
        sdsfree(sha);
        decrRefCount(decoded);
        return nullptr;
    };

    // The body alone first: one that closes the wrapping function early (and so would run
    // code of its own at definition time) does not compile on its own.
    if (luaL_loadbuffer(lua, text, sdslen(text), "@user_script") != 0) return fail("compiling");
    lua_pop(lua, 1);

    sds funcdef = sdsempty();
    funcdef = sdscat(funcdef, "function ");
    funcdef = sdscatlen(funcdef, funcname, 42);
    funcdef = sdscatlen(funcdef, "() ", 3);
    funcdef = sdscatlen(funcdef, text, sdslen(text));
    funcdef = sdscatlen(funcdef, "\nend", 4);
    const int compiled = luaL_loadbuffer(lua, funcdef, sdslen(funcdef), "@user_script");
    sdsfree(funcdef);
    if (compiled != 0) return fail("compiling");
    // A name a main chunk defined before the script was cached is not the script.
    lua_pushnil(lua);
    luaRawSetGlobal(lua, funcname);
    if (lua_pcall(lua, 0, 0, 0) != 0) return fail("running");

    const int retval = dictAdd(g_pserver->lua_scripts, sha, decoded);
    serverAssertWithInfo(c, nullptr, retval == DICT_OK);
    g_pserver->lua_scripts_mem += sdsZmallocSize(sha) + bodyMemory(decoded);
    return sha;
}

void evalCommand(client *c) {
    replicationFeedMonitors(c, g_pserver->monitors, c->db->id, c->argv, c->argc);
    if (c->flags & CLIENT_SCRIPT_DEBUG)
        evalGenericCommandWithDebugging(c, 0);
    else
        evalGenericCommand(c, 0);
}

void evalShaCommand(client *c) {
    replicationFeedMonitors(c, g_pserver->monitors, c->db->id, c->argv, c->argc);
    if (sdslen(szFromObj(c->argv[1])) != 40) {
        // Not a digest, so no script: no lookup needed.
        addReply(c, shared.noscripterr);
        return;
    }
    if (c->flags & CLIENT_SCRIPT_DEBUG) {
        addReplyError(c, "Please use EVAL instead of EVALSHA for debugging");
        return;
    }
    evalGenericCommand(c, 1);
}

void scriptCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        static const char *const help[] = {
            "DEBUG (YES|SYNC|NO)",
            "    Set the debug mode for subsequent scripts executed.",
            "EXISTS <sha1> [<sha1> ...]",
            "    Return information about the existence of the scripts in the script cache.",
            "FLUSH [ASYNC|SYNC]",
            "    Flush the Lua scripts cache. Very dangerous on replicas.",
            "    When called without the optional mode argument, the behavior is determined by the",
            "    lazyfree-lazy-user-flush configuration directive. Valid modes are:",
            "    * ASYNC: Asynchronously flush the scripts cache.",
            "    * SYNC: Synchronously flush the scripts cache.",
            "KILL",
            "    Kill the currently executing Lua script.",
            "LOAD <script>",
            "    Load a script into the scripts cache without executing it.",
            nullptr};
        addReplyHelp(c, help);
    } else if (c->argc >= 2 && !strcasecmp(sub, "flush")) {
        int async;
        if (c->argc == 3 && !strcasecmp(szFromObj(c->argv[2]), "sync")) {
            async = 0;
        } else if (c->argc == 3 && !strcasecmp(szFromObj(c->argv[2]), "async")) {
            async = 1;
        } else if (c->argc == 2) {
            async = g_pserver->lazyfree_lazy_user_flush ? 1 : 0;
        } else {
            addReplyError(c, "SCRIPT FLUSH only support SYNC|ASYNC option");
            return;
        }
        scriptingReset(async);
        addReply(c, shared.ok);
        replicationScriptCacheFlush();
        g_pserver->dirty++;  // so that the flush propagates
    } else if (c->argc >= 2 && !strcasecmp(sub, "exists")) {
        addReplyArrayLen(c, c->argc - 2);
        for (int j = 2; j < c->argc; j++)
            addReply(c, dictFind(g_pserver->lua_scripts, szFromObj(c->argv[j])) ? shared.cone : shared.czero);
    } else if (c->argc == 3 && !strcasecmp(sub, "load")) {
        const char *sha = luaCreateFunction(c, g_pserver->lua, c->argv[2]);
        if (sha == nullptr) return;
        addReplyBulkCBuffer(c, sha, 40);
        forceCommandPropagation(c, PROPAGATE_TO_REPLICAS | PROPAGATE_TO_AOF);
    } else if (c->argc == 2 && !strcasecmp(sub, "kill")) {
        if (g_pserver->lua_caller == nullptr) {
            addReplyError(c, "-NOTBUSY No scripts in execution right now.");
        } else if (g_pserver->lua_caller->flags & CLIENT_MASTER) {
            addReplyError(c, "-UNKILLABLE The busy script was sent by a master instance in the context of "
                             "replication and cannot be killed.");
        } else if (g_pserver->lua_write_dirty) {
            addReplyError(c, "-UNKILLABLE Sorry the script already executed write commands against the dataset. "
                             "You can either wait the script termination or kill the server in a hard way using "
                             "the SHUTDOWN NOSAVE command.");
        } else {
            g_pserver->lua_kill = 1;
            addReply(c, shared.ok);
        }
    } else if (c->argc == 3 && !strcasecmp(sub, "debug")) {
        const char *mode = szFromObj(c->argv[2]);
        if (clientHasPendingReplies(c)) {
            addReplyError(c, "SCRIPT DEBUG must be called outside a pipeline");
        } else if (!strcasecmp(mode, "no")) {
            ldbDisable(c);
            addReply(c, shared.ok);
        } else if (!strcasecmp(mode, "yes")) {
            ldbEnable(c, false);
            addReply(c, shared.ok);
        } else if (!strcasecmp(mode, "sync")) {
            ldbEnable(c, true);
            addReply(c, shared.ok);
        } else {
            addReplyError(c, "Use SCRIPT DEBUG YES/SYNC/NO");
        }
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
