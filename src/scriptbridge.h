#pragma once
// The bridge between scripts and commands: quarv.call and quarv.pcall run a server command on
// the thread's script client with every check a script needs (access rights of the caller's
// user, determinism, read-only replica, disk errors, memory, cluster slots), and replies are
// converted both ways: a command's reply into a Lua value, and the value a script returns into
// the reply its caller gets. Also the error and status tables and the sorting of "to-sort"
// replies.
//
// Thread safety: everything here requires the global lock and runs on the thread of the
// script's caller. The argument vector, the argument cache and the recursion guard are shared
// by all threads and guarded by the global lock.
//
// Errors: a refused or failed command is an error table ({err = text}); quarv.call raises its
// text as a Lua error, quarv.pcall returns it. Lua errors are C++ exceptions (the C++ build of
// Lua), so raising one from here unwinds the frames that hold the script client's lock.

#include <cstddef>

#include "server.h"

struct lua_State;

// quarv.call and quarv.pcall.
int luaQuarvCallCommand(lua_State *lua);
int luaQuarvPCallCommand(lua_State *lua);
// quarv.error_reply and quarv.status_reply.
int luaQuarvErrorReplyCommand(lua_State *lua);
int luaQuarvStatusReplyCommand(lua_State *lua);

// Pushes an error table whose text names the calling Lua frame's source and line.
void luaPushError(lua_State *lua, const char *error);
// Raises the text of the error table on top of the stack. Never returns.
int luaRaiseError(lua_State *lua);

// Pushes the Lua value of the one reply at reply (len bytes, complete) as a client speaking
// qsp reads it; returns the position after that reply.
const char *quarvProtocolToLuaType(lua_State *lua, const char *reply, const char *end, int qsp);
// Writes the Lua value on top of the stack as c's reply, read with the script client's
// protocol qsp, and pops it.
void luaReplyToQuarvReply(client *c, lua_State *lua, int qsp);
// Sorts the array on top of the stack in place (false sorts as the empty string).
void luaSortArray(lua_State *lua);
