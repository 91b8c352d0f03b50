// The script debugger: sessions, the command loop at each stop, the debugger's commands and
// the readable forms of values and replies.

#include "scriptdebug.h"

#include <signal.h>

#include <lua.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "childprocess.h"
#include "client.h"
#include "connection.h"
#include "monotonic.h"
#include "networking.h"
#include "replies.h"
#include "serverlog.h"
#include "util.h"
#include "zmalloc.h"

namespace {

// ldbAddBreakpoint refuses a new entry once the list holds this many. The hook scans the list
// linearly for each script line it sees, so the cap also bounds that cost.
constexpr int kMaxBreakpoints = 64;
// Logged replies and values are cut at this many bytes until the user says otherwise.
constexpr size_t kDefaultMaxlen = 256;
// maxlen never goes below this, except to 0 (unlimited).
constexpr int kMinMaxlen = 60;
// Unparsed input past this ends the script.
constexpr size_t kMaxInput = 1024 * 1024;
// A command has 1 to kMaxArgs arguments of 1 to kMaxArgLen bytes.
constexpr long kMaxArgs = 1024;
constexpr long kMaxArgLen = 1024;
// Tables nested deeper than this are not shown.
constexpr int kMaxValueDepth = 10;
// Without a maxlen a value's form still stops growing here.
constexpr size_t kMaxValueForm = 16 * 1024 * 1024;
// A blocked write to the client gives up after this long.
constexpr long long kSendTimeoutMs = 5000;
// The instruction-count stop, when lua-time-limit is 0.
constexpr long long kDefaultTimeLimitMs = 5000;
// Commands the script runs are logged with this many of their arguments.
constexpr int kLoggedArgs = 10;

// ldbHelp logs each string as a line of its own, and ldbSendLogs turns a line break inside a line
// into a space, so one string must hold one line of help.
constexpr const char *kHelp[] = {
    "Quarv Lua debugger help:",
    "[h]elp               Show this help.",
    "[s]tep               Run current line and stop again.",
    "[n]ext               Alias for step.",
    "[c]continue          Run till next breakpoint.",
    "[l]list              List source code around current line.",
    "[l]list [line]       List source code around [line].",
    "                     line = 0 means: current position.",
    "[l]list [line] [ctx] In this form [ctx] specifies how many lines",
    "                     to show before/after [line].",
    "[w]hole              List all source code. Alias for 'list 1 1000000'.",
    "[p]rint              Show all the local variables.",
    "[p]rint <var>        Show the value of the specified variable.",
    "                     Can also show global vars KEYS and ARGV.",
    "[b]reak              Show all breakpoints.",
    "[b]reak <line>       Add a breakpoint to the specified line.",
    "[b]reak -<line>      Remove breakpoint from the specified line.",
    "[b]reak 0            Remove all breakpoints.",
    "[t]race              Show a backtrace.",
    "[e]eval <code>       Execute some Lua code (in a different callframe).",
    "[q]uarv <cmd>        Execute a Quarv command.",
    "[m]axlen [len]       Trim logged Quarv replies and Lua var dumps to len.",
    "                     Specifying zero as <len> means unlimited.",
    "[a]bort              Stop the execution of the script. In sync",
    "                     mode dataset changes will be retained.",
    "",
    "Debugger functions you can call from Lua scripts:",
    "quarv.debug()        Produce logs in the debugger console.",
    "quarv.breakpoint()   Stop execution like if there was a breakpoint in the",
    "                     next line of code.",
};

// The state of the one session a process can have: ldbStartSession asserts that none is active.
// ldbPrepare resets the parts that belong to a session, while children outlives sessions and src
// is refilled at each start.
struct LdbState {
    // Borrowed from the client whose EVAL is debugged; the session reads and writes it directly
    // but does not own it.
    connection *conn = nullptr;
    // True between a successful ldbStartSession and ldbEndSession. The parent of a forked session
    // returns before it is set, so there it stays false.
    bool active = false;
    // Decides how ldbEndSession finishes: a forked child exits, a synchronous session hands the
    // connection back to the server.
    bool forked = false;
    // Lines waiting for ldbSendLogs, which runs at a stop, after a command that does not resume
    // the script, and at the end of the session.
    std::vector<std::string> logs;
    // Kept by the server process: its forked sessions still alive.
    std::vector<pid_t> children;
    // Line numbers counted from 1, without duplicates, each within src when it was added; kept in
    // the order they were set.
    std::vector<int> bp;
    // Stop at the next script line. It starts true, so a session stops before the first line runs;
    // ldbQuarv also raises it for the length of one command.
    bool step = false;
    // Set by quarv.breakpoint() and consumed by the next stop, so one call gives one stop.
    bool luabp = false;
    // The script's lines without their line feeds; line n is at index n - 1.
    std::vector<std::string> src;
    // The script line the hook saw last, or -1 before the first one. Lines of other chunks do not
    // change it.
    int currentline = -1;
    // Bytes read from the client that do not yet make a whole command; ldbRepl parses them again
    // from the start after each read.
    std::string cbuf;
    size_t maxlen = kDefaultMaxlen;
    bool maxlenHintSent = false;
};

// A fork copies this too: the child goes on with its own copy, while the server process keeps the
// one that lists the children.
LdbState ldb;

// An argument array of ldbParseCommand, freed however the command ends.
struct SdsArrayFree {
    // The array carries no length of its own, and sdsfreesplitres needs the count to free each
    // string before the array.
    int argc;
    void operator()(sds *argv) const { sdsfreesplitres(argv, argc); }
};
using LdbArgs = std::unique_ptr<sds[], SdsArrayFree>;

// Callers wrap a literal in std::string to choose this overload; the one below takes an sds and
// frees it.
void ldbLog(std::string line) { ldb.logs.push_back(std::move(line)); }

// Takes ownership of line. Copying by sdslen keeps zero bytes that a value or an argument may
// contain.
void ldbLog(sds line) {
    ldb.logs.emplace_back(line, sdslen(line));
    sdsfree(line);
}

// Cuts a line longer than maxlen; the first cut of a session also logs how to stop cutting.
void ldbLogWithMaxLen(sds entry) {
    // A line of exactly maxlen bytes is left whole. The end index of sdsrange is inclusive, hence
    // the - 1: with maxlen 60 a line of 100 bytes keeps bytes 0 to 59 and becomes 64 bytes long
    // with the " ..." added.
    bool trimmed = false;
    if (ldb.maxlen != 0 && sdslen(entry) > ldb.maxlen) {
        sdsrange(entry, 0, static_cast<ssize_t>(ldb.maxlen) - 1);
        entry = sdscatlen(entry, " ...", 4);
        trimmed = true;
    }
    ldbLog(entry);
    if (trimmed && !ldb.maxlenHintSent) {
        ldb.maxlenHintSent = true;
        ldbLog(std::string("<hint> The above reply was trimmed. Use 'maxlen 0' to disable trimming."));
    }
}

// The limit a value's form may stop at: past maxlen it is cut anyway.
size_t valueFormLimit() { return ldb.maxlen != 0 ? ldb.maxlen : kMaxValueForm; }

// Logs the value on top of the stack after prefix, cut at maxlen.
void ldbLogStackValue(lua_State *lua, const char *prefix) {
    // The limit is measured on the whole string, prefix included, and the form may run past it;
    // ldbLogWithMaxLen makes the exact cut. The value stays on the stack for the caller to pop.
    sds s = sdsnew(prefix);
    s = ldbCatStackValue(s, lua, -1, valueFormLimit());
    ldbLogWithMaxLen(s);
}

// Every pending line as one array of status lines; a line's CR and LF become spaces. A write
// that fails is not retried: the next read finds the client gone.
void ldbSendLogs() {
    // Pending lines "a" and "b" go out as "*2", "+a", "+b", each ended by CR LF. With nothing
    // pending an empty array is still sent, so the client gets an answer to its command.
    std::string proto = "*" + std::to_string(ldb.logs.size()) + "\r\n";
    for (std::string &line : ldb.logs) {
        // A status line ends at its first CR LF, so a line break left inside would make the client
        // take the rest for the next element.
        for (char &ch : line)
            if (ch == '\r' || ch == '\n') ch = ' ';
        proto += '+';
        proto += line;
        proto += "\r\n";
    }
    // Cleared before the write, so lines that fail to go out are dropped and do not turn up in a
    // later answer.
    ldb.logs.clear();
    size_t off = 0;
    while (off < proto.size()) {
        // A write may take just part of the bytes, so the loop goes on from off. Zero, or an error
        // other than EINTR, which includes running into the send timeout, gives up.
        const int n = connWrite(ldb.conn, proto.data() + off, proto.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
}

bool ldbIsBreakpoint(int line) {
    for (int b : ldb.bp)
        if (b == line) return true;
    return false;
}

// Returns false without a change for a line outside 1 to the number of source lines, for one
// already set and for a full list. The range is checked before the cast, so a number too big for
// an int is refused, not truncated.
bool ldbAddBreakpoint(long long line) {
    if (line <= 0 || line > static_cast<long long>(ldb.src.size())) return false;
    if (ldbIsBreakpoint(static_cast<int>(line)) || ldb.bp.size() == kMaxBreakpoints) return false;
    ldb.bp.push_back(static_cast<int>(line));
    return true;
}

// The comparison is done as long long, so a number beyond int matches no entry. Erasing ends the
// search at once, which is enough because the list holds no duplicates.
bool ldbDelBreakpoint(long long line) {
    for (auto it = ldb.bp.begin(); it != ldb.bp.end(); ++it) {
        if (*it == line) {
            ldb.bp.erase(it);
            return true;
        }
    }
    return false;
}

// Returns text for any number, out of range ones included. The pointer leads into ldb.src and is
// good until src changes.
const char *ldbGetSourceLine(long long line) {
    if (line < 1 || line > static_cast<long long>(ldb.src.size())) return "<out of range source code line>";
    return ldb.src[static_cast<size_t>(line - 1)].c_str();
}

void ldbLogSourceLine(int line) {
    const bool bp = ldbIsBreakpoint(line);
    const bool current = ldb.currentline == line;
    const char *prefix = current && bp ? "->#" : current ? "-> " : bp ? "  #" : "   ";
    ldbLog(sdscatprintf(sdsempty(), "%s%-3d %s", prefix, line, ldbGetSourceLine(line)));
}

// Every line within context of around, or every line when around is 0.
void ldbList(long long around, long long context) {
    for (long long j = 1; j <= static_cast<long long>(ldb.src.size()); j++) {
        if (around != 0 && llabs(around - j) > context) continue;
        ldbLogSourceLine(static_cast<int>(j));
    }
}

// The number at the start of s as atoi reads it, without its overflow.
long long leadingNumber(const char *s, const char *end) {
    // Reads no byte at or past end, so s needs no terminator. Text without leading digits gives 0,
    // and "12ab" gives 12.
    const char *p = s;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    long long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        // Stopping here keeps v in range: the round that passes LLONG_MAX / 100 yields at most
        // about a tenth of LLONG_MAX. Callers can therefore negate the result, double it or add 2
        // without overflow.
        if (v > LLONG_MAX / 100) break;  // far past any bound checked here
    }
    return negative ? -v : v;
}

// ---- The debugger's commands; each returns true when the script resumes ----

bool ldbHelp(lua_State *, sds *, int) {
    for (const char *line : kHelp) ldbLog(std::string(line));
    return false;
}

bool ldbStep(lua_State *, sds *, int) {
    ldb.step = true;
    return true;
}

// Nothing needs setting: the hook cleared step at this stop, so the script runs until a breakpoint
// or the time limit.
bool ldbContinue(lua_State *, sds *, int) { return true; }

bool ldbListCommand(lua_State *, sds *argv, int argc) {
    long long around = ldb.currentline;
    long long ctx = 5;
    if (argc > 1) {
        const long long num = leadingNumber(argv[1], argv[1] + sdslen(argv[1]));
        if (num > 0) around = num;
    }
    if (argc > 2) ctx = leadingNumber(argv[2], argv[2] + sdslen(argv[2]));
    ldbList(around, ctx);
    return false;
}

bool ldbWhole(lua_State *, sds *, int) {
    ldbList(1, 1000000);
    return false;
}

// The first local of that name from the innermost frame outwards, else the global KEYS or
// ARGV.
void ldbPrint(lua_State *lua, const char *varname) {
    // Level 0 is the function the hook interrupted, and higher levels are its callers, so an inner
    // local hides an outer one of the same name.
    lua_Debug ar;
    for (int level = 0; lua_getstack(lua, level, &ar) != 0; level++) {
        const char *name;
        for (int i = 1; (name = lua_getlocal(lua, &ar, i)) != nullptr; i++) {
            if (strcmp(varname, name) == 0) {
                ldbLogStackValue(lua, "<value> ");
                lua_pop(lua, 1);
                return;
            }
            // lua_getlocal pushes the value for each name it finds; without this pop every miss
            // would leave one more value on the script's stack.
            lua_pop(lua, 1);
        }
    }
    if (strcmp(varname, "KEYS") == 0 || strcmp(varname, "ARGV") == 0) {
        lua_getglobal(lua, varname);
        ldbLogStackValue(lua, "<value> ");
        lua_pop(lua, 1);
    } else {
        ldbLog(std::string("No such variable."));
    }
}

// Shows the innermost frame alone, unlike ldbPrint, which also searches the callers. Slots named
// "(*temporary)" are the interpreter's working values, not variables, and do not count.
void ldbPrintAll(lua_State *lua) {
    lua_Debug ar;
    int vars = 0;
    if (lua_getstack(lua, 0, &ar) != 0) {
        const char *name;
        for (int i = 1; (name = lua_getlocal(lua, &ar, i)) != nullptr; i++) {
            if (strstr(name, "(*temporary)") == nullptr) {
                // ldbLogStackValue copies the prefix into a string of its own, so this one is
                // still ours to free.
                sds prefix = sdscatprintf(sdsempty(), "<value> %s = ", name);
                ldbLogStackValue(lua, prefix);
                sdsfree(prefix);
                vars++;
            }
            lua_pop(lua, 1);
        }
    }
    if (vars == 0) ldbLog(std::string("No local variables in the current context."));
}

// The command table allows at most one argument, so argc is 1 or 2 here.
bool ldbPrintCommand(lua_State *lua, sds *argv, int argc) {
    if (argc == 2)
        ldbPrint(lua, argv[1]);
    else
        ldbPrintAll(lua);
    return false;
}

// Without arguments it lists the breakpoints. Otherwise each argument is handled in turn, so "b 3
// -7 0" adds one, removes one and then clears them all.
bool ldbBreak(lua_State *, sds *argv, int argc) {
    if (argc == 1) {
        if (ldb.bp.empty()) {
            ldbLog(std::string("No breakpoints set. Use 'b <line>' to add one."));
        } else {
            ldbLog(sdscatprintf(sdsempty(), "%i breakpoints set:", static_cast<int>(ldb.bp.size())));
            for (int line : ldb.bp) ldbLogSourceLine(line);
        }
        return false;
    }
    // string2ll accepts a number only if it fills the whole argument. A negative one is negated to
    // find its line, except LLONG_MIN, whose negation does not fit a long long.
    for (int j = 1; j < argc; j++) {
        long long line;
        if (!string2ll(argv[j], sdslen(argv[j]), &line)) {
            ldbLog(sdscatprintf(sdsempty(), "Invalid argument:'%s'", argv[j]));
        } else if (line == 0) {
            ldb.bp.clear();
            ldbLog(std::string("All breakpoints removed."));
        } else if (line > 0) {
            // Tested ahead of the add because ldbAddBreakpoint answers a full list with the same
            // false as a bad line.
            if (ldb.bp.size() == kMaxBreakpoints)
                ldbLog(std::string("Too many breakpoints set."));
            else if (ldbAddBreakpoint(line))
                ldbList(line, 1);
            else
                ldbLog(std::string("Wrong line number."));
        } else if (line > LLONG_MIN && ldbDelBreakpoint(-line)) {
            ldbLog(std::string("Breakpoint removed."));
        } else {
            ldbLog(std::string("No breakpoint in the specified line."));
        }
    }
    return false;
}

// Prints the frames of the script from the innermost outwards and skips those of C functions and
// other chunks. Skipped frames still count in level: "In" appears only when the innermost frame is
// the script's, and the error at the end means there was no frame at all.
bool ldbTrace(lua_State *lua, sds *, int) {
    lua_Debug ar;
    int level = 0;
    for (; lua_getstack(lua, level, &ar) != 0; level++) {
        lua_getinfo(lua, "Snl", &ar);
        if (strstr(ar.short_src, "user_script") == nullptr) continue;
        ldbLog(sdscatprintf(sdsempty(), "%s %s:", level == 0 ? "In" : "From",
                            ar.name != nullptr ? ar.name : "top level"));
        ldbLogSourceLine(ar.currentline);
    }
    if (level == 0) ldbLog(std::string("<error> Can't retrieve Lua stack."));
    return false;
}

// Runs the arguments, joined by spaces, as an expression ("return " first) or else as
// statements, in a call frame of their own.
bool ldbEval(lua_State *lua, sds *argv, int argc) {
    // "e 1 + 2" becomes "return 1 + 2" and logs 3, while "e x = 1" does not compile behind
    // "return" and is loaded again as a statement. The chunk is a function of its own, so it
    // cannot see the script's locals.
    sds code = sdsjoinsds(argv + 1, argc - 1, " ", 1);
    sds expr = sdscatsds(sdsnew("return "), code);
    // The chunk name lacks "user_script", so the line hook and the backtrace pass over this code.
    // Text that starts with "return " cannot be taken for a precompiled chunk, so the signature
    // needs checking just before the second load.
    bool loaded = luaL_loadbuffer(lua, expr, sdslen(expr), "@ldb_eval") == 0;
    if (!loaded) {
        // The failed load left its message on the stack; it goes before the second try so that the
        // pops below stay balanced.
        lua_pop(lua, 1);
        // Precompiled chunks can break the interpreter's memory safety: source only, as for
        // scripts.
        if (sdslen(code) > 0 && code[0] == LUA_SIGNATURE[0]) {
            ldbLog(std::string("<error> Attempt to load a binary chunk"));
            sdsfree(code);
            sdsfree(expr);
            return false;
        }
        loaded = luaL_loadbuffer(lua, code, sdslen(code), "@ldb_eval") == 0;
    }
    sdsfree(code);
    sdsfree(expr);
    // A failed load and a failed run each leave one error object on the stack, so one branch
    // serves both. A successful run leaves exactly one value, nil for plain statements.
    if (!loaded || lua_pcall(lua, 0, 1, 0) != 0) {
        // Null when the error object is neither a string nor a number, for instance a table passed
        // to error().
        const char *err = lua_tostring(lua, -1);
        ldbLog(sdscatprintf(sdsempty(), "<error> %s", err != nullptr ? err : "(error object is not a string)"));
        lua_pop(lua, 1);
        return false;
    }
    ldbLogStackValue(lua, "<retval> ");
    lua_pop(lua, 1);
    return false;
}

// Runs a command through quarv.call, with step mode on so the bridge logs it and its reply,
// and with effects replication, so that its writes reach replicas and the file as they are.
bool ldbQuarv(lua_State *lua, sds *argv, int argc) {
    // One slot each for the quarv table and its call function, plus argc - 1 arguments: "q get
    // foo" has argc 3 and needs 4 slots.
    if (!lua_checkstack(lua, argc + 1)) {
        ldbLogWithMaxLen(sdsnew("<reply> max lua stack reached"));
        return false;
    }
    lua_getglobal(lua, "quarv");
    lua_getfield(lua, -1, "call");
    for (int j = 1; j < argc; j++) lua_pushlstring(lua, argv[j], sdslen(argv[j]));
    ldb.step = true;
    const int replicateCommands = g_pserver->lua_replicate_commands;
    g_pserver->lua_replicate_commands = 1;
    // A protected call, so an error raised by the command comes back here, where step and the
    // replication setting are restored, and does not end the script.
    lua_pcall(lua, argc - 1, 1, 0);
    ldb.step = false;
    g_pserver->lua_replicate_commands = replicateCommands;
    // The result or error object, and the quarv table below it.
    lua_pop(lua, 2);
    return false;
}

// Text that is no number reads as 0, meaning unlimited. Other values below the minimum, negative
// ones included, are raised to it: "m 10" sets 60.
bool ldbMaxlen(lua_State *, sds *argv, int argc) {
    if (argc == 2) {
        int newval = static_cast<int>(strtol(argv[1], nullptr, 10));
        ldb.maxlenHintSent = true;  // the user knows about cutting
        if (newval != 0 && newval <= kMinMaxlen) newval = kMinMaxlen;
        ldb.maxlen = static_cast<size_t>(newval);
    }
    if (ldb.maxlen != 0)
        ldbLog(sdscatprintf(sdsempty(), "<value> replies are truncated at %d bytes.", static_cast<int>(ldb.maxlen)));
    else
        ldbLog(std::string("<value> replies are unlimited."));
    return false;
}

// lua_error does not return; it unwinds out of the command loop, and the LdbArgs in ldbRepl frees
// the arguments on the way. The return is there for the signature.
bool ldbAbort(lua_State *lua, sds *, int) {
    lua_pushstring(lua, "script aborted for user request");
    lua_error(lua);
    return true;
}

// A row of the command table. Both names match without regard to case, and the bounds leave out
// the command word, which is argv[0].
struct LdbCommand {
    const char *shortName;
    const char *longName;
    // The arguments after the command word; -1: no upper bound.
    int minArgs, maxArgs;
    // Returns true to resume the script and false to stay at the prompt.
    bool (*run)(lua_State *lua, sds *argv, int argc);
};

constexpr LdbCommand kCommands[] = {
    {"h", "help", 0, 0, ldbHelp},
    {"s", "step", 0, 0, ldbStep},
    {"n", "next", 0, 0, ldbStep},
    {"c", "continue", 0, 0, ldbContinue},
    {"l", "list", 0, 2, ldbListCommand},
    {"w", "whole", 0, 0, ldbWhole},
    {"p", "print", 0, 1, ldbPrintCommand},
    {"b", "break", 0, -1, ldbBreak},
    {"t", "trace", 0, 0, ldbTrace},
    {"e", "eval", 1, -1, ldbEval},
    {"q", "quarv", 1, -1, ldbQuarv},
    {"m", "maxlen", 0, 1, ldbMaxlen},
    {"a", "abort", 0, 0, ldbAbort},
};

// Needs argc of at least 1, which ldbParseCommand guarantees for a complete command. A wrong
// number of arguments leaves the search and gets the same error as an unknown word.
bool ldbRunCommand(lua_State *lua, sds *argv, int argc) {
    for (const LdbCommand &cmd : kCommands) {
        if (strcasecmp(argv[0], cmd.shortName) != 0 && strcasecmp(argv[0], cmd.longName) != 0) continue;
        if (argc - 1 < cmd.minArgs || (cmd.maxArgs >= 0 && argc - 1 > cmd.maxArgs)) break;
        return cmd.run(lua, argv, argc);
    }
    ldbLog(std::string("<error> Unknown Quarv Lua debugger command or wrong number of arguments."));
    return false;
}

// The command loop of a stop: 0 when a command resumes the script, -1 when the client has
// gone (the script then runs to its end without stopping).
int ldbRepl(lua_State *lua) {
    for (;;) {
        sds *argv = nullptr;
        int argc = 0;
        for (;;) {
            // The whole buffer is parsed from its start each time, so a command split over several
            // reads needs no saved position.
            const LdbParse parsed = ldbParseCommand(ldb.cbuf.data(), ldb.cbuf.size(), &argv, &argc);
            if (parsed == LdbParse::Complete) break;
            if (parsed == LdbParse::Error) {
                // Emptied before the error is raised: a script that catches the error and stops
                // again would otherwise meet the same bad bytes.
                ldb.cbuf.clear();
                lua_pushstring(lua, "protocol error");
                lua_error(lua);
            }
            char buf[1024];
            // Waits for the client, since ldbStartSession made the connection blocking; the send
            // timeout does not limit this wait.
            const int nread = connRead(ldb.conn, buf, sizeof(buf));
            if (nread < 0 && errno == EINTR) continue;
            if (nread <= 0) {
                // With stepping and breakpoints gone the hook has no reason of theirs to stop for
                // a client that cannot answer.
                ldb.step = false;
                ldb.bp.clear();
                return -1;
            }
            ldb.cbuf.append(buf, static_cast<size_t>(nread));
            if (ldb.cbuf.size() > kMaxInput) {
                ldb.cbuf.clear();
                lua_pushstring(lua, "max client buffer reached");
                lua_error(lua);
            }
        }
        // What followed the command in the same read is dropped with it.
        ldb.cbuf.clear();
        // Owns the array from here on, so it is freed also when a command leaves by a Lua error.
        LdbArgs args(argv, SdsArrayFree{argc});
        // A resuming command sends nothing itself; what is pending goes out at the next stop or at
        // the end of the session. Any other command is answered at once.
        if (ldbRunCommand(lua, args.get(), argc)) return 0;
        ldbSendLogs();
    }
}

// Appends the readable form of the value at idx (absolute) at nesting level.
sds catStackValueRec(sds s, lua_State *lua, int idx, int level, size_t limit) {
    // The limit is tested between values, not inside one, so a single long string can pass it. The
    // depth test below comes before the type, so at level 10 even a number shows as the marker,
    // and a table that contains itself comes to an end.
    if (limit != 0 && sdslen(s) > limit) return s;
    if (level == kMaxValueDepth) return sdscat(s, "<max recursion level reached! Nested table?>");
    const int t = lua_type(lua, idx);
    switch (t) {
    case LUA_TSTRING: {
        size_t len;
        // Called on strings alone: on a number lua_tolstring would change the stack value into a
        // string, which confuses lua_next when that value is a key.
        const char *p = lua_tolstring(lua, idx, &len);
        return sdscatrepr(s, p, len);
    }
    case LUA_TBOOLEAN: return sdscat(s, lua_toboolean(lua, idx) ? "true" : "false");
    // %g keeps six significant digits, so 1234567 shows as 1.23457e+06.
    case LUA_TNUMBER: return sdscatprintf(s, "%g", static_cast<double>(lua_tonumber(lua, idx)));
    case LUA_TNIL: return sdscatlen(s, "nil", 3);
    case LUA_TTABLE: {
        // lua_next keeps a key and a value on the stack at each nesting level, so every level has
        // to ask for room.
        if (!lua_checkstack(lua, 3)) return sdscat(s, "<max recursion level reached! Nested table?>");
        // An array when the keys come as 1, 2, 3, ... in iteration order.
        bool isArray = true;
        // A first pass settles the form before anything is written: {"a", "b"} shows as {"a";
        // "b"}, and a table with x = 1 as {["x"]=1}. An empty table passes as an array and shows
        // as {}.
        lua_Number expected = 1;
        lua_pushnil(lua);
        while (lua_next(lua, idx) != 0) {
            // Removes the value and leaves the key, which the next lua_next consumes; after this
            // pop the key is at -1.
            lua_pop(lua, 1);
            if (lua_type(lua, -1) != LUA_TNUMBER || lua_tonumber(lua, -1) != expected) {
                isArray = false;
                // Leaving early means no further lua_next will take the key, so it is popped here.
                lua_pop(lua, 1);
                break;
            }
            expected++;
        }
        s = sdscatlen(s, "{", 1);
        bool first = true;
        lua_pushnil(lua);
        while (lua_next(lua, idx) != 0) {
            if (limit != 0 && sdslen(s) > limit) {
                // Both the key and the value go, as no further lua_next follows; the closing brace
                // is still written.
                lua_pop(lua, 2);
                break;
            }
            if (!first) s = sdscatlen(s, "; ", 2);
            first = false;
            if (!isArray) {
                s = sdscatlen(s, "[", 1);
                // The key lies just below the value. The indexes are taken from the top as
                // absolute ones, because the recursion pushes onto the same stack.
                s = catStackValueRec(s, lua, lua_gettop(lua) - 1, level + 1, limit);
                s = sdscatlen(s, "]=", 2);
            }
            s = catStackValueRec(s, lua, lua_gettop(lua), level + 1, limit);
            lua_pop(lua, 1);
        }
        return sdscatlen(s, "}", 1);
    }
    case LUA_TFUNCTION:
    case LUA_TUSERDATA:
    case LUA_TTHREAD:
    case LUA_TLIGHTUSERDATA: {
        const char *name = t == LUA_TFUNCTION   ? "function"
                           : t == LUA_TUSERDATA ? "userdata"
                           : t == LUA_TTHREAD   ? "thread"
                                                : "light-userdata";
        // The address tells two functions or tables of the same kind of value apart, as they have
        // no printable content.
        return sdscatprintf(s, "\"%s@%p\"", name, lua_topointer(lua, idx));
    }
    default: return sdscat(s, "\"<unknown-lua-type>\"");
    }
}

// ---- Readable replies: one renderer per type, each returning the position after its reply ----

// The header line of the reply at p: its text after the type byte ends at *lineEnd; returns
// where the next line starts (end when the line has no CR LF).
const char *replyLine(const char *p, const char *end, const char **lineEnd) {
    // The bound keeps the look at q[1] inside the buffer. A line that is found ends at least two
    // bytes before end, so *lineEnd == end can mean only that none was, which ldbParseCommand
    // relies on.
    for (const char *q = p; q + 1 < end; q++) {
        if (q[0] == '\r' && q[1] == '\n') {
            *lineEnd = q;
            return q + 2;
        }
    }
    *lineEnd = end;
    return end;
}

// The type byte stays in the text, so a status and an error can be told apart: +OK shows as "+OK"
// with its quotes.
const char *protoToHumanStatus(sds *o, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    *o = sdscatrepr(*o, p, static_cast<size_t>(lineEnd - p));
    return next;
}

// Copies the digits as they are, without converting them, so a big number of any length can come
// through here too.
const char *protoToHumanInt(sds *o, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    *o = sdscatlen(*o, p + 1, static_cast<size_t>(lineEnd - p - 1));
    return next;
}

// A negative length is a null. For "$3", "foo" the body is 3 bytes and the return value lies past
// the CR LF behind it.
const char *protoToHumanBulk(sds *o, const char *p, const char *end, bool verbatim) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    const long long len = leadingNumber(p + 1, lineEnd);
    if (len < 0) {
        *o = sdscat(*o, "NULL");
        return next;
    }
    // A body shorter than its stated length is shown as far as it goes, and end is returned.
    const long long avail = end - next;
    const long long body = len < avail ? len : avail;
    // A verbatim string's first four bytes name its format.
    const long long skip = verbatim && body >= 4 ? 4 : 0;
    *o = sdscatrepr(*o, next + skip, static_cast<size_t>(body - skip));
    return len + 2 <= avail ? next + len + 2 : end;
}

// With pairs the count is the number of pairs, not of elements: a map of one pair, +a and :1,
// shows as {"+a" => 1}. A negative count is a null.
const char *protoToHumanAggregate(sds *o, const char *p, const char *end, const char *open, const char *close,
                                  bool pairs) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    const long long count = leadingNumber(p + 1, lineEnd);
    if (count < 0) {
        *o = sdscat(*o, "NULL");
        return next;
    }
    *o = sdscat(*o, open);
    // The test of next against end stops a huge or wrong count as soon as the input runs out.
    for (long long j = 0; j < count && next < end; j++) {
        if (j != 0) *o = sdscatlen(*o, ",", 1);
        next = ldbQuarvProtocolToHuman(o, next, end);
        if (pairs && next < end) {
            *o = sdscatlen(*o, " => ", 4);
            next = ldbQuarvProtocolToHuman(o, next, end);
        }
    }
    *o = sdscat(*o, close);
    return next;
}

const char *protoToHumanNull(sds *o, const char *p, const char *end) {
    const char *lineEnd;
    *o = sdscat(*o, "(null)");
    return replyLine(p, end, &lineEnd);
}

// The look at p[1] happens only if the line has a byte after its type; anything but t reads as
// false.
const char *protoToHumanBool(sds *o, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    *o = sdscat(*o, p + 1 < lineEnd && p[1] == 't' ? "#true" : "#false");
    return next;
}

const char *protoToHumanDouble(sds *o, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    *o = sdscat(*o, "(double) ");
    *o = sdscatlen(*o, p + 1, static_cast<size_t>(lineEnd - p - 1));
    return next;
}

// An attribute is not shown: its pairs are skipped, and the reply after it rendered.
const char *protoToHumanAttribute(sds *o, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    const long long count = leadingNumber(p + 1, lineEnd);
    // An element's end is found only by rendering it, so the pairs are rendered into a string that
    // is thrown away. Doubling the count cannot overflow, as leadingNumber stops far below
    // LLONG_MAX / 2.
    sds skipped = sdsempty();
    for (long long j = 0; j < count * 2 && next < end; j++) next = ldbQuarvProtocolToHuman(&skipped, next, end);
    sdsfree(skipped);
    return next < end ? ldbQuarvProtocolToHuman(o, next, end) : next;
}

// ---- Sessions ----

// Readies the session state for c's connection: a session speaks only to the client whose
// EVAL runs, whichever client last sent SCRIPT DEBUG.
void ldbPrepare(client *c) {
    // Called by ldbEnable and again at each session start; the second call matters when another
    // client enabled debugging in between. It leaves children, src, active and forked alone.
    ldb.logs.clear();
    ldb.conn = c->conn;
    ldb.step = true;
    ldb.bp.clear();
    ldb.luabp = false;
    ldb.cbuf.clear();
    ldb.maxlen = kDefaultMaxlen;
    ldb.maxlenHintSent = false;
}

// Writes what c has pending (the EVAL reply) before the forked child exits.
void flushClientOutput(client *c) {
    while (clientHasPendingReplies(c)) {
        // The counter shows whether the write moved any bytes. Without that test a client that
        // takes nothing would keep the exiting child in this loop.
        const long long before = g_pserver->stat_net_output_bytes;
        if (writeToClient(c, 0) != C_OK || g_pserver->stat_net_output_bytes == before) break;
    }
}

}  // namespace

// Breakpoints, stepping and the cutting limit are left out, as ldbPrepare sets them before each
// session.
void ldbInit() {
    ldb.conn = nullptr;
    ldb.active = false;
    ldb.logs.clear();
    ldb.children.clear();
    ldb.src.clear();
    ldb.cbuf.clear();
}

// Starts no session: it marks the client, and ldbStartSession later reads the sync flag to choose
// the mode. That flag is cleared explicitly, since the client may have asked for sync before.
void ldbEnable(client *c, bool sync) {
    c->flags.fetch_or(CLIENT_SCRIPT_DEBUG);
    if (sync)
        c->flags.fetch_or(CLIENT_SCRIPT_DEBUG_SYNC);
    else
        c->flags.fetch_and(~CLIENT_SCRIPT_DEBUG_SYNC);
    ldbPrepare(c);
}

void ldbDisable(client *c) { c->flags.fetch_and(~(CLIENT_SCRIPT_DEBUG | CLIENT_SCRIPT_DEBUG_SYNC)); }

bool ldbIsActive() { return ldb.active; }

// step alone would not do: ldbPrepare leaves it true also where no session runs, as after
// ldbEnable or in the parent of a fork.
bool ldbIsStepping() { return ldb.active && ldb.step; }

// Returns 1 when the caller is to run the script in this process, and 0 when it must not: either
// the fork failed and the error is already in the reply, or this is the parent and the child runs
// it.
int ldbStartSession(client *c) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(!ldb.active);
    ldbPrepare(c);
    ldb.forked = !(c->flags & CLIENT_SCRIPT_DEBUG_SYNC);
    if (ldb.forked) {
        const pid_t cp = quarvFork(CHILD_TYPE_LDB);
        if (cp == -1) {
            addReplyError(c, "Fork() failed: can't run EVAL in debugging mode.");
            return 0;
        }
        if (cp != 0) {
            // Kept so that ldbRemoveChild can recognise the session's process and
            // ldbKillForkedSessions can end it.
            ldb.children.push_back(cp);
            // The child owns the socket from here: this process must not read what the
            // client sends it, nor (once the child makes it blocking) wait on it.
            connSetReadHandler(c->conn, nullptr);
            connSetWriteHandler(c->conn, nullptr);
            // Deferred, because c is the client whose command is still being carried out.
            freeClientAsync(c);
            return 0;
        }
        // A signal meant to stop the server may reach the session too and must not cut it short.
        // SIGKILL still ends it, which is what ldbKillForkedSessions uses.
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        // The copy is thrown away: nothing it does may reach the files or the replicas, and
        // the server's own children are not this process's to stop or wait for.
        g_pserver->replication_allowed = 0;
        setAofState(AOF_OFF);
        g_pserver->saveparamslen = 0;
        g_pserver->qdbThreadVars.fQdbThreadActive = 0;
        g_pserver->child_pid = -1;
        g_pserver->child_type = CHILD_TYPE_NONE;
        ldb.children.clear();
        serverLog(LL_WARNING, "Quarv forked for debugging eval");
    } else {
        serverLog(LL_WARNING, "Quarv synchronous debugging eval session started");
    }

    // From here the debugger reads and writes the connection itself, outside the event loop. The
    // timeout keeps a client that stops reading from holding the process in a write, which in a
    // synchronous session is the server.
    connBlock(ldb.conn);
    connSendTimeout(ldb.conn, kSendTimeoutMs);
    ldb.active = true;

    // The decoded object is a reference to give back; src holds copies of its lines, so it can go
    // as soon as the split is done.
    qobj *body = getDecodedObject(c->argv[1]);
    const char *text = szFromObj(body);
    size_t len = sdslen(szFromObj(body));
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) len--;
    ldb.src.clear();
    size_t start = 0;
    // j runs up to len itself, so the last line is stored without a line feed behind it: "a", line
    // feed, "b" gives two lines. An empty script gives one empty line.
    for (size_t j = 0; j <= len; j++) {
        if (j == len || text[j] == '\n') {
            ldb.src.emplace_back(text + start, j - start);
            start = j + 1;
        }
    }
    decrRefCount(body);
    return 1;
}

void ldbEndSession(client *c) {
    serverAssert(ldb.active);
    // Queued behind any lines still pending, so it is the last thing the client reads from the
    // debugger before the EVAL reply.
    ldbLog(std::string("<endsession>"));
    ldbSendLogs();

    if (ldb.forked) {
        // The child never returns to the event loop that would normally send the reply, so it is
        // written here; exitFromChild then ends the process.
        flushClientOutput(c);
        serverLog(LL_WARNING, "Lua debugging session child exiting");
        exitFromChild(0);
    }
    serverLog(LL_WARNING, "Quarv synchronous debugging eval session ended");
    // The event loop takes the connection over again, so blocking mode and the timeout are undone.
    // The client is closed once its EVAL reply has gone out.
    connNonBlock(ldb.conn);
    connSendTimeout(ldb.conn, 0);
    c->flags.fetch_or(CLIENT_CLOSE_WHEN_SENT);
    ldbDisable(c);
    ldb.src.clear();
    ldb.active = false;
}

// Handles both line and instruction-count events. Script lines without a reason to stop return
// early; a stop logs its reason, runs ldbRepl, and afterwards restarts the clock. A Lua error
// raised in the loop leaves through here into the script.
void luaLdbLineHook(lua_State *lua, lua_Debug *ar) {
    lua_getstack(lua, 0, ar);
    lua_getinfo(lua, "Sl", ar);
    // Lines of eval'd code and of the server's helpers are not the script's.
    if (strstr(ar->short_src, "user_script") == nullptr) return;
    ldb.currentline = ar->currentline;

    // Worked out before luabp is cleared below, and covers both kinds of breakpoint; reason then
    // tells them apart.
    const bool bp = ldbIsBreakpoint(ldb.currentline) || ldb.luabp;
    bool timeout = false;
    if (!ldb.step && !bp) {
        // The time limit is looked at on count events alone, which also arrive inside a loop that
        // stays on one line.
        if (ar->event != LUA_HOOKCOUNT) return;
        const long long limit = g_pserver->lua_time_limit > 0 ? g_pserver->lua_time_limit : kDefaultTimeLimitMs;
        // Microseconds to milliseconds: 5000000 elapsed gives 5000, which reaches a limit of 5000
        // and stops.
        const long long elapsed = static_cast<long long>(getMonotonicUs() - g_pserver->lua_time_start) / 1000;
        if (elapsed < limit) return;
        timeout = true;
    }

    const char *reason = "step over";
    if (bp)
        reason = ldb.luabp ? "quarv.breakpoint() called" : "break point";
    else if (timeout)
        reason = "timeout reached, infinite loop?";
    // Cleared before the prompt, so that the command given there decides: ldbStep sets step again,
    // ldbContinue leaves it off.
    ldb.step = false;
    ldb.luabp = false;
    ldbLog(sdscatprintf(sdsempty(), "* Stopped at %d, stop reason = %s", ldb.currentline, reason));
    ldbLogSourceLine(ldb.currentline);
    ldbSendLogs();
    // After a timeout with the client gone nobody could end an endless loop, so the script is
    // ended. After other stops it runs on, and a later count event brings it here if it takes too
    // long.
    if (ldbRepl(lua) == -1 && timeout) {
        lua_pushstring(lua, "timeout during Lua debugging with client closing connection");
        lua_error(lua);
    }
    // Time at the prompt does not count against the limit.
    g_pserver->lua_time_start = static_cast<long long>(getMonotonicUs());
    g_pserver->lua_time_snapshot = mstime();
}

// The command name counts as the first argument: with 12 in all, 10 are shown and then " ... (2
// more)".
void ldbLogCommand(qobj **argv, int argc) {
    sds log = sdsnew("<quarv>");
    for (int j = 0; j < argc; j++) {
        if (j == kLoggedArgs) {
            log = sdscatprintf(log, " ... (%d more)", argc - kLoggedArgs);
            break;
        }
        log = sdscatlen(log, " ", 1);
        log = sdscatsds(log, szFromObj(argv[j]));
    }
    ldbLog(log);
}

// The whole reply is rendered first and then cut at maxlen, so a cut can fall in the middle of an
// element.
void ldbLogQuarvReply(const char *reply, size_t len) {
    sds log = sdsnew("<reply> ");
    if (len > 0) ldbQuarvProtocolToHuman(&log, reply, reply + len);
    ldbLogWithMaxLen(log);
}

void ldbLogError(const char *error) { ldbLog(sdscatprintf(sdsempty(), "<error> %s", error)); }

// Just sets a flag: the stop comes when the hook next sees a line of the script. The boolean tells
// the script whether a debugger is there.
int luaQuarvBreakpointCommand(lua_State *lua) {
    if (ldb.active) {
        ldb.luabp = true;
        lua_pushboolean(lua, 1);
    } else {
        lua_pushboolean(lua, 0);
    }
    return 1;
}

int luaQuarvDebugCommand(lua_State *lua) {
    if (!ldb.active) return 0;
    const int argc = lua_gettop(lua);
    sds log = sdscatprintf(sdsempty(), "<debug> line %d: ", ldb.currentline);
    for (int j = 1; j <= argc; j++) {
        log = ldbCatStackValue(log, lua, j, kMaxValueForm);
        if (j != argc) log = sdscatlen(log, ", ", 2);
    }
    ldbLog(log);
    return 0;
}

sds ldbCatStackValue(sds s, lua_State *lua, int idx, size_t limit) {
    // The recursion pushes values, which would shift a relative index: -1 on a stack of 5 becomes
    // 5. Pseudo-indexes do not depend on the top and pass unchanged.
    if (idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(lua) + idx + 1;
    return catStackValueRec(s, lua, idx, 0, limit);
}

const char *ldbQuarvProtocolToHuman(sds *o, const char *reply, const char *end) {
    // Each renderer returns a position past where it began, or end, so the loops over elements
    // make progress. An unknown type byte shows all that is left, quoted, and thereby ends the
    // enclosing aggregates too.
    if (reply >= end) return end;
    switch (reply[0]) {
    case '+':
    case '-': return protoToHumanStatus(o, reply, end);
    case ':': return protoToHumanInt(o, reply, end);
    case '$': return protoToHumanBulk(o, reply, end, false);
    case '=': return protoToHumanBulk(o, reply, end, true);
    case '*':
    case '>': return protoToHumanAggregate(o, reply, end, "[", "]", false);
    case '%': return protoToHumanAggregate(o, reply, end, "{", "}", true);
    case '~': return protoToHumanAggregate(o, reply, end, "~(", ")", false);
    case '_': return protoToHumanNull(o, reply, end);
    case '#': return protoToHumanBool(o, reply, end);
    case ',': return protoToHumanDouble(o, reply, end);
    case '(': return protoToHumanInt(o, reply, end);
    case '|': return protoToHumanAttribute(o, reply, end);
    default:
        *o = sdscatrepr(*o, reply, static_cast<size_t>(end - reply));
        return end;
    }
}

// Reads buf without changing it. On Complete the caller owns the array and its strings; on
// Incomplete or Error it gets null and 0, with nothing to free.
LdbParse ldbParseCommand(const char *buf, size_t len, sds **argv, int *argc) {
    *argv = nullptr;
    *argc = 0;
    if (len == 0) return LdbParse::Incomplete;
    const char *end = buf + len;
    // Bytes ahead of the first * are skipped, but a buffer without one is an error, not a wait for
    // more.
    const char *p = static_cast<const char *>(memchr(buf, '*', len));
    if (p == nullptr) return LdbParse::Error;

    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    if (lineEnd == end) return LdbParse::Incomplete;
    const long long count = leadingNumber(p + 1, lineEnd);
    if (count < 1 || count > kMaxArgs) return LdbParse::Error;

    // The count was bounded just above, so the client's number cannot ask for more than kMaxArgs
    // pointers.
    auto *args = static_cast<sds *>(zmalloc(sizeof(sds) * static_cast<size_t>(count)));
    int n = 0;
    LdbParse result = LdbParse::Complete;
    p = next;
    while (n < count) {
        // p cannot pass end, since each argument is taken only when its body and CR LF are all
        // there.
        if (p == end) {
            result = LdbParse::Incomplete;
            break;
        }
        if (*p != '$') {
            result = LdbParse::Error;
            break;
        }
        next = replyLine(p, end, &lineEnd);
        if (lineEnd == end) {
            result = LdbParse::Incomplete;
            break;
        }
        const long long slen = leadingNumber(p + 1, lineEnd);
        if (slen < 1 || slen > kMaxArgLen) {
            result = LdbParse::Error;
            break;
        }
        // Comes before the look at next[slen] and the byte after it, which may not have arrived
        // yet.
        if (end - next < slen + 2) {
            result = LdbParse::Incomplete;
            break;
        }
        if (next[slen] != '\r' || next[slen + 1] != '\n') {
            result = LdbParse::Error;
            break;
        }
        args[n++] = sdsnewlen(next, static_cast<size_t>(slen));
        p = next + slen + 2;
    }
    if (result != LdbParse::Complete) {
        // Frees the n strings made so far, not count, since the entries after them were never set.
        sdsfreesplitres(args, n);
        return result;
    }
    *argv = args;
    *argc = n;
    return result;
}

// Returns 1 when pid was a debugging session and is now forgotten, and 0 when it belongs to some
// other child.
int ldbRemoveChild(pid_t pid) {
    serverAssert(GlobalLocksAcquired());
    for (auto it = ldb.children.begin(); it != ldb.children.end(); ++it) {
        if (*it == pid) {
            ldb.children.erase(it);
            return 1;
        }
    }
    return 0;
}

int ldbPendingChildren() { return static_cast<int>(ldb.children.size()); }

int ldbKillForkedSessions() {
    serverAssert(GlobalLocksAcquired());
    const int killed = static_cast<int>(ldb.children.size());
    for (pid_t pid : ldb.children) {
        serverLog(LL_WARNING, "Killing debugging session %ld", static_cast<long>(pid));
        // SIGKILL, because the session ignores SIGTERM and SIGINT. The process is not waited for
        // here, and with the list cleared ldbRemoveChild answers 0 for it later.
        kill(pid, SIGKILL);
    }
    ldb.children.clear();
    return killed;
}
