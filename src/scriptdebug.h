#pragma once
// The script debugger: a client that sent SCRIPT DEBUG YES or SYNC runs its next EVAL as a
// session. The script stops before its first line and at every step or breakpoint; at each
// stop the client drives it with debugger commands (arrays of bulk strings) read straight
// from its socket, and gets the log lines they produce as one array of status lines. With YES
// the session runs in a forked child on a copy of the data, which the child throws away; with
// SYNC it runs in the server itself, holding the global lock, and its changes stay. Either
// way the connection is closed after the EVAL reply.
//
// Thread safety: there is one session state. Everything here requires the global lock and
// runs on the thread of the script's caller; a synchronous session keeps the lock (and its
// client's socket blocking, with a 5 s send time-out) from its start to its end, so no other
// client is served meanwhile. A forked session lives in the child, which is single-threaded
// and whose state is its own copy; the server process only keeps the children's pids, under
// the global lock.
//
// Invariants: a session is active only between ldbStartSession returning 1 and
// ldbEndSession, and then its connection is the EVAL caller's. The server process is never
// inside a forked session: its own state stays inactive. At most 64 breakpoints, each a line
// of the source.
//
// Lua errors (the C++ build's exceptions) leave the debugger from its command loop, on a
// protocol error, an input overflow or an abort; the loop holds nothing of its own then.

#include <sys/types.h>

#include <cstddef>

#include "sds.h"
#include "server.h"

struct lua_State;
struct lua_Debug;

// Empties the state at start-up.
void ldbInit();
// SCRIPT DEBUG YES (sync false) or SYNC (sync true): the client's next EVAL is debugged.
void ldbEnable(client *c, bool sync);
// SCRIPT DEBUG NO, and a session that did not start here: clears the client's debug flags.
void ldbDisable(client *c);

// Starts the session of c's EVAL: 1 when it runs in this process (synchronous, or the forked
// child), 0 when it does not (the server process after a fork, which frees c, or a failed
// fork, answered to c).
int ldbStartSession(client *c);
// Ends the session: "<endsession>" and the last logs go out. A forked child then writes c's
// reply and exits; a synchronous session gives the socket back to the event loop and closes
// c once its reply is sent.
void ldbEndSession(client *c);
// True while a session runs in this process.
bool ldbIsActive();
// True while the commands a script runs are to be logged (a session in step mode).
bool ldbIsStepping();

// The hook a debugged script runs under, on every line and every count of instructions.
void luaLdbLineHook(lua_State *lua, lua_Debug *ar);

// What the command bridge logs in step mode: a command ("<quarv>" and its first ten
// arguments), the reply it got in readable form (len bytes of protocol at reply), an error.
void ldbLogCommand(qobj **argv, int argc);
void ldbLogQuarvReply(const char *reply, size_t len);
void ldbLogError(const char *error);

// quarv.breakpoint and quarv.debug.
int luaQuarvBreakpointCommand(lua_State *lua);
int luaQuarvDebugCommand(lua_State *lua);

// Appends the readable form of the Lua value at idx to s: nil, true, false, numbers as %g,
// strings quoted and escaped, tables as {a; b} or {[k]=v; ...} to a depth of ten, the other
// types as their name and address. Stops adding once s is longer than limit (0: no limit):
// the form is cut to a shorter length later anyway, and a table that holds itself many times
// over would otherwise take for ever.
sds ldbCatStackValue(sds s, lua_State *lua, int idx, size_t limit = 0);
// Appends the readable form of the one reply at reply (complete protocol, up to end) to *o;
// returns the position after that reply.
const char *ldbQuarvProtocolToHuman(sds *o, const char *reply, const char *end);

// What one debugger command in buf looks like so far.
enum class LdbParse { Incomplete, Complete, Error };
// Parses the request at the start of buf: "*" with a count of 1 to 1024, then that many "$"
// arguments of 1 to 1024 bytes. Bytes before the first "*" are skipped. On Complete, argv
// holds the arguments (an sds array of *argc, freed with sdsfreesplitres).
LdbParse ldbParseCommand(const char *buf, size_t len, sds **argv, int *argc);

// The forked sessions, for the server's child handling and shutdown. Require: the global lock.
// 1 when pid was a session's child (now forgotten), else 0.
int ldbRemoveChild(pid_t pid);
// The forked sessions still alive.
int ldbPendingChildren();
// Kills every forked session with SIGKILL; returns how many.
int ldbKillForkedSessions();
