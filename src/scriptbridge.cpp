// The bridge from scripts to commands and the conversions of replies both ways.

#include "scriptbridge.h"

#include <lua.hpp>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "acl.h"
#include "client.h"
#include "cluster.h"
#include "db.h"
#include "dispatch.h"
#include "module.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "scriptdebug.h"
#include "serverlog.h"

namespace {

// Argument positions whose string objects are kept for reuse between calls.
constexpr int kCachedArgs = 32;
// Only short arguments are kept, so the cache stays small.
constexpr size_t kCachedArgMaxLen = 64;
// A double reply's text longer than this reads as 0.
constexpr size_t kMaxDoubleText = 5120;

// Argument vector reused from one script call to the next. ScriptCallScope empties it after a
// call, and it grows when a call brings more arguments than s_argvSize. These file-wide variables
// have no lock of their own: luaQuarvGenericCommand asserts the global lock before it touches
// them.
qobj **s_argv = nullptr;
int s_argvSize = 0;
// Indexed by argument position. An entry is null while its object is in use as an argument, so the
// cache and the vector never own the same reference.
qobj *s_cachedObjects[kCachedArgs];
// Capacity of the cached string, not its length: an object with 5 bytes used and 3 spare is
// recorded as 8 and can take a later argument of up to 8 bytes.
size_t s_cachedObjectsLen[kCachedArgs];
// Nonzero while a ScriptCallScope lives; luaQuarvGenericCommand refuses to start a second call
// then, because both would share the vector and the script client.
int s_inuse = 0;

// Leaves one new table on the stack. The explicit length keeps text that is not zero-terminated,
// such as a span inside a reply, from being read past its end.
void luaPushTableWithField(lua_State *lua, const char *field, const char *s, size_t len) {
    lua_newtable(lua);
    lua_pushstring(lua, field);
    lua_pushlstring(lua, s, len);
    lua_rawset(lua, -3);
}

// The shared error reply's text without its line end.
void luaPushSharedError(lua_State *lua, qobj *err) {
    // Trimming works in place, so it is done on a copy: the shared object serves other replies and
    // must keep its line end.
    sds text = sdsdup(szFromObj(err));
    sdstrim(text, "\r\n");
    luaPushError(lua, text);
    sdsfree(text);
}

// The reply's header line: the text after the type byte up to CR LF, and where the next line
// starts.
const char *replyLine(const char *p, const char *end, const char **lineEnd) {
    const char *cr = static_cast<const char *>(memchr(p, '\r', end - p));
    // Both bytes of the line end must lie inside the span. For ":12\r\n" the CR is at offset 3 and
    // the result is offset 5, which equals end when nothing follows.
    serverAssert(cr != nullptr && cr + 1 < end);
    *lineEnd = cr;
    return cr + 2;
}

// One converter per reply type; each pushes one value and returns the position after its reply.
const char *quarvProtocolToLuaType_Int(lua_State *lua, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    // strtoll stops at the CR, so the line needs no terminator. Where lua_Number is a double,
    // integers beyond 2^53 are rounded to the nearest one it can hold.
    lua_pushnumber(lua, static_cast<lua_Number>(strtoll(p + 1, nullptr, 10)));
    return next;
}

// The length in the header decides where the payload ends, so it may hold CR, LF or zero bytes.
// "$5\r\nhello\r\n" pushes 5 bytes and returns the position 7 past the start of the payload. A
// negative length is the second protocol's null and becomes false, whereas the '_' reply becomes
// nil.
const char *quarvProtocolToLuaType_Bulk(lua_State *lua, const char *p, const char *end, bool verbatim) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    const long long len = strtoll(p + 1, nullptr, 10);
    if (len < 0) {
        lua_pushboolean(lua, 0);
        return next;
    }
    // Checked before the payload is touched: the bytes and their closing CR LF must both fit in
    // the span.
    serverAssert(next + len + 2 <= end);
    // A verbatim string's first four bytes name its format ("txt:").
    const long long skip = verbatim && len >= 4 ? 4 : 0;
    // For a verbatim header of 8 and the payload "txt:abcd", skip is 4 and the script gets "abcd".
    // The returned position still counts all 8 bytes.
    lua_pushlstring(lua, next + skip, static_cast<size_t>(len - skip));
    return next + len + 2;
}

const char *quarvProtocolToLuaType_Status(lua_State *lua, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    // The length leaves out the type byte: in "+OK\r\n" the CR is at offset 3, so 3 - 1 = 2 bytes
    // are pushed.
    luaPushTableWithField(lua, "ok", p + 1, lineEnd - p - 1);
    return next;
}

const char *quarvProtocolToLuaType_Error(lua_State *lua, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    luaPushTableWithField(lua, "err", p + 1, lineEnd - p - 1);
    return next;
}

const char *quarvProtocolToLuaType_Null(lua_State *lua, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    lua_pushnil(lua);
    return next;
}

const char *quarvProtocolToLuaType_Bool(lua_State *lua, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    lua_pushboolean(lua, p[1] == 't');
    return next;
}

const char *quarvProtocolToLuaType_Double(lua_State *lua, const char *p, const char *end) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    const size_t len = lineEnd - p - 1;
    double d = 0;
    if (len <= kMaxDoubleText) {
        // strtod wants terminated text, so the line is copied into a buffer with one byte spare
        // for the zero. The length test above keeps the copy within it.
        char buf[kMaxDoubleText + 1];
        memcpy(buf, p + 1, len);
        buf[len] = '\0';
        d = strtod(buf, nullptr);
    }
    // The number is wrapped as {double = d}, which tells it apart from an integer reply;
    // luaReplyToQuarvReply recognises the same field when a script returns the table.
    lua_newtable(lua);
    lua_pushstring(lua, "double");
    lua_pushnumber(lua, d);
    lua_rawset(lua, -3);
    return next;
}

// Converts the elements by calling quarvProtocolToLuaType again, so nesting in the reply becomes
// recursion here. Each element starts where the previous one ended, and next must be carried
// through even for elements that are dropped.
const char *quarvProtocolToLuaType_Aggregate(lua_State *lua, const char *p, const char *end, int qsp) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    const long long count = strtoll(p + 1, nullptr, 10);
    const char type = p[0];
    if (count < 0) {
        lua_pushboolean(lua, 0);
        return next;
    }
    if (qsp >= 3 && (type == '%' || type == '~')) {
        const bool isMap = type == '%';
        // Builds {map = {...}} or {set = {...}}. The outer table, the field name and the inner
        // table stay on the stack through the loop, and with a key and a value above them that
        // makes the five slots quarvProtocolToLuaType reserves.
        lua_newtable(lua);
        lua_pushstring(lua, isMap ? "map" : "set");
        lua_newtable(lua);
        for (long long j = 0; j < count; j++) {
            next = quarvProtocolToLuaType(lua, next, end, qsp);
            if (isMap)
                next = quarvProtocolToLuaType(lua, next, end, qsp);
            else
                lua_pushboolean(lua, 1);
            // A table has no nil key: such a pair is dropped.
            if (lua_isnil(lua, -2)) {
                // Both the key and its value go, so that the inner table is on top again for the
                // next pair.
                lua_pop(lua, 2);
                continue;
            }
            lua_rawset(lua, -3);
        }
        lua_rawset(lua, -3);
        return next;
    }
    // Arrays, pushes, and maps and sets read by a second-protocol script: one element after
    // another.
    const long long elements = type == '%' ? count * 2 : count;
    // Lua arrays start at 1, so element j is stored at j + 1. A "%2" map read this way gives 4
    // elements: key, value, key, value. A null element stores nil and leaves a hole at its index.
    lua_newtable(lua);
    for (long long j = 0; j < elements; j++) {
        next = quarvProtocolToLuaType(lua, next, end, qsp);
        lua_rawseti(lua, -2, static_cast<int>(j + 1));
    }
    return next;
}

// An attribute is skipped: its pairs are read and dropped, then the reply after it converted.
const char *skipAttribute(lua_State *lua, const char *p, const char *end, int qsp) {
    const char *lineEnd;
    const char *next = replyLine(p, end, &lineEnd);
    const long long count = strtoll(p + 1, nullptr, 10);
    // An attribute's count is in pairs, so "|2" is followed by 4 values. Each is converted just to
    // find where it ends, then popped, and the stack is as it was on return.
    for (long long j = 0; j < count * 2; j++) {
        next = quarvProtocolToLuaType(lua, next, end, qsp);
        lua_pop(lua, 1);
    }
    return next;
}

// The integer a returned number becomes: NaN is 0, and what lies outside the 64-bit range
// saturates to its nearer bound.
long long luaNumberToLongLong(lua_Number n) {
    // The tests come before the cast because converting NaN or an out-of-range value to an integer
    // is undefined in C++. As a double the upper constant is 2^63, one more than LLONG_MAX, hence
    // >= and not >. Values in range are cut towards zero: 3.99 gives 3 and -3.99 gives -3.
    if (std::isnan(n)) return 0;
    if (n >= 9223372036854775807.0) return LLONG_MAX;
    if (n <= -9223372036854775808.0) return LLONG_MIN;
    return static_cast<long long>(n);
}

// Pushes t[field] without metamethods: a script's table may carry any, and this runs outside
// the script's protected call.
int luaRawField(lua_State *lua, const char *field) {
    // The table must be on top. The value found, nil included, is left above it, so the caller has
    // one more slot to pop whatever type is returned.
    lua_pushstring(lua, field);
    lua_rawget(lua, -2);
    return lua_type(lua, -1);
}

// Removes the client's arguments after a call: short strings with no other reference go back
// to the cache, the rest are released. Runs also when a Lua error unwinds the call.
class ScriptCallScope {
public:
    // Takes the client's lock for the whole call. The destructor's body runs before its members
    // are destroyed, so the client's fields are reset while that lock is still held.
    explicit ScriptCallScope(client *c) : m_c(c), m_lock(c->lock) { s_inuse++; }
    ScriptCallScope(const ScriptCallScope &) = delete;
    ScriptCallScope &operator=(const ScriptCallScope &) = delete;
    ~ScriptCallScope() {
        client *c = m_c;
        if (c->argv != nullptr) {
            for (int j = 0; j < c->argc; j++) {
                qobj *o = c->argv[j];
                // A count above 1 means that something else, such as a stored value, still holds
                // the object, and reusing it would change that value too. The encoding test comes
                // before szFromObj because the other encodings do not hold an sds.
                if (j < kCachedArgs && o->refcount == 1 &&
                    (o->encoding == OBJ_ENCODING_RAW || o->encoding == OBJ_ENCODING_EMBSTR) &&
                    sdslen(szFromObj(o)) <= kCachedArgMaxLen) {
                    // The slot can be occupied when its string was too small for this argument and
                    // a new object was created; the newer one replaces it.
                    if (s_cachedObjects[j] != nullptr) decrRefCount(s_cachedObjects[j]);
                    s_cachedObjects[j] = o;
                    s_cachedObjectsLen[j] = sdslen(szFromObj(o)) + sdsavail(szFromObj(o));
                } else {
                    decrRefCount(o);
                }
            }
            // The command replaced the vector (and freed the one kept here).
            if (c->argv != s_argv) {
                zfree(c->argv);
                // Forgetting the old pointer and size makes the next call allocate a new vector,
                // as zrealloc of null does.
                s_argv = nullptr;
                s_argvSize = 0;
            }
        }
        // With argv null, a later scope that ends before the arguments are set has nothing to
        // release.
        c->argc = 0;
        c->argv = nullptr;
        c->argv_len_sumActive = 0;
        c->user = nullptr;
        s_inuse--;
    }

private:
    client *const m_c;
    std::unique_lock<fastlock> m_lock;
};

// Converts the Lua arguments into the argument vector; false (nothing kept) when one is not a
// string or a number.
bool luaArgsToArgv(lua_State *lua, int argc) {
    // Grows but does not shrink the vector. Strings are read directly from the Lua stack, which
    // keeps them alive while they are copied. The arguments are owned by s_argv until the caller
    // hands them to the client.
    if (argc > s_argvSize) {
        s_argv = static_cast<qobj **>(zrealloc(s_argv, sizeof(qobj *) * argc));
        s_argvSize = argc;
    }
    for (int j = 0; j < argc; j++) {
        char dbuf[64];
        const char *s;
        size_t len;
        if (lua_type(lua, j + 1) == LUA_TNUMBER) {
            // Seventeen significant digits let a double be read back unchanged: 3 becomes "3" and
            // 0.1 becomes "0.10000000000000001". The type is tested first because lua_tolstring
            // would turn the number on the stack into a string.
            len = static_cast<size_t>(snprintf(dbuf, sizeof(dbuf), "%.17g", static_cast<double>(lua_tonumber(lua, j + 1))));
            s = dbuf;
        } else if (lua_type(lua, j + 1) == LUA_TSTRING) {
            s = lua_tolstring(lua, j + 1, &len);
        } else {
            // The client has no argv yet, so ScriptCallScope would not release these. Objects
            // taken from the cache are released as well, since their slots were set to null.
            for (int k = 0; k < j; k++) decrRefCount(s_argv[k]);
            return false;
        }
        if (j < kCachedArgs && s_cachedObjects[j] != nullptr && s_cachedObjectsLen[j] >= len) {
            qobj *o = s_cachedObjects[j];
            // Ownership moves from the slot to the vector. Clearing the string first makes its
            // whole capacity available, and sdsIncrLen then sets the new length and the
            // terminator.
            s_cachedObjects[j] = nullptr;
            sds str = szFromObj(o);
            sdsclear(str);
            memcpy(str, s, len);
            sdsIncrLen(str, static_cast<ssize_t>(len));
            s_argv[j] = o;
        } else {
            s_argv[j] = createStringObject(s, len);
        }
    }
    return true;
}

// The reply the command left on c, as one span; copied only when it went past the fixed
// buffer. The buffers are emptied.
sds takeReply(client *c, const char **p, size_t *len) {
    // The span points into the client's own buffer. Resetting bufpos does not erase the bytes, but
    // the next reply written to the client will, so the span must be used before that.
    if (listLength(c->reply) == 0) {
        *p = c->buf;
        *len = static_cast<size_t>(c->bufpos);
        c->bufpos = 0;
        c->reply_bytes = 0;
        return nullptr;
    }
    // The fixed buffer holds the start of the reply and the blocks follow in list order. The
    // caller owns the returned sds, to which the span points.
    sds copy = sdsnewlen(c->buf, c->bufpos);
    c->bufpos = 0;
    while (listLength(c->reply) != 0) {
        listNode *ln = listFirst(c->reply);
        const auto *block = static_cast<const clientReplyBlock *>(listNodeValue(ln));
        copy = sdscatlen(copy, block->buf, block->used);
        listDelNode(c->reply, ln);
    }
    c->reply_bytes = 0;
    *p = copy;
    *len = sdslen(copy);
    return copy;
}

// Runs the command of the Lua arguments on the script client and pushes its result (a value
// or an error table). Returns whether the result is an error to raise for quarv.call.
bool luaRunScriptCommand(lua_State *lua, client *c, int argc) {
    // Declared first so that every return below, and a Lua error, releases the arguments and the
    // lock.
    ScriptCallScope scope(c);
    client *caller = g_pserver->lua_caller;

    if (argc == 0) {
        luaPushError(lua, "Please specify at least one argument for quarv.call()");
        return true;
    }
    if (!luaArgsToArgv(lua, argc)) {
        luaPushError(lua, "Lua quarv() command arguments must be strings or integers");
        return true;
    }
    c->argv = s_argv;
    c->argc = argc;
    c->argv_len_sumActive = 0;
    for (int j = 0; j < argc; j++) c->argv_len_sumActive += sdslen(szFromObj(c->argv[j]));
    // The permission check below reads the user from the script client, so a script can do no more
    // than its caller may.
    c->user = caller->user;
    moduleCallCommandFilters(c);
    if (ldbIsStepping()) ldbLogCommand(c->argv, c->argc);

    // Looked up after the filters have run, so the command, its arity and its permissions are
    // judged on the arguments that will be executed.
    quarvCommand *cmd = lookupCommandIn(g_pserver->commands, szFromObj(c->argv[0]));
    if (cmd == nullptr) {
        luaPushError(lua, "Unknown Quarv command called from Lua script");
        return true;
    }
    if (!commandArityFits(cmd, c->argc)) {
        luaPushError(lua, "Wrong number of args calling Quarv command From Lua script");
        return true;
    }
    c->cmd = c->lastcmd = cmd;

    if (cmd->flags & CMD_NO_SCRIPT) {
        luaPushError(lua, "This Quarv command is not allowed from scripts");
        return true;
    }

    int acl_errpos = 0;
    const int acl_retval = ACLCheckAllPerm(c, &acl_errpos);
    if (acl_retval != ACL_OK) {
        addACLLogEntry(c, acl_retval, acl_errpos, nullptr);
        switch (acl_retval) {
        case ACL_DENIED_KEY:
            luaPushError(lua, "The user executing the script can't access at least one of the keys mentioned in "
                              "the command arguments");
            break;
        case ACL_DENIED_CHANNEL:
            luaPushError(lua, "The user executing the script can't publish to the channel mentioned in the command");
            break;
        case ACL_DENIED_CMD:
            luaPushError(lua, "The user executing the script can't run this command or subcommand");
            break;
        default: luaPushError(lua, "The user executing the script is lacking the permissions for the command"); break;
        }
        return true;
    }

    if (cmd->flags & CMD_WRITE) {
        const DiskErrorDenial denial = writeCommandsDeniedByDiskError();
        // In this mode the call gets no propagation flags below, so its effects are not sent one
        // by one. A write that depends on a random result could differ when the script runs
        // elsewhere.
        if (g_pserver->lua_random_dirty && !g_pserver->lua_replicate_commands) {
            luaPushError(lua, "Write commands not allowed after non deterministic commands. Call "
                              "quarv.replicate_commands() at the start of your script in order to switch to "
                              "single commands replication mode.");
            return true;
        } else if (listLength(g_pserver->masters) > 0 && g_pserver->repl_slave_ro && !g_pserver->loading &&
                   !(caller->flags & CLIENT_MASTER)) {
            luaPushSharedError(lua, shared.roslaveerr);
            return true;
        } else if (denial != DiskErrorDenial::None) {
            if (denial == DiskErrorDenial::Snapshot) {
                luaPushSharedError(lua, shared.bgsaveerr);
            } else {
                sds aof_write_err =
                    sdscatfmt(sdsempty(), "-MISCONF Errors writing to the AOF file: %s", strerror(g_pserver->aof_last_write_errno));
                luaPushError(lua, aof_write_err);
                sdsfree(aof_write_err);
            }
            return true;
        }
    }

    // Once the script has written, it is let through despite the memory limit: refusing it midway
    // would leave half of its changes applied.
    if (g_pserver->maxmemory && !g_pserver->loading && listLength(g_pserver->masters) == 0 &&
        !g_pserver->lua_write_dirty && g_pserver->lua_oom && (cmd->flags & CMD_USE_MEMORY)) {
        luaPushSharedError(lua, shared.oomerr);
        return true;
    }

    if (cmd->flags & CMD_RANDOM) g_pserver->lua_random_dirty = 1;
    // Set before the call because the transaction test below reads it: the script's first write
    // must already count when MULTI is considered.
    if (cmd->flags & CMD_WRITE) g_pserver->lua_write_dirty = 1;

    // A script reaches only the keys a client of its caller could reach here. What a master
    // sends ran on the master, and a load replays what this node already took.
    if (g_pserver->cluster_enabled && !g_pserver->loading && !(caller->flags & CLIENT_MASTER)) {
        constexpr uint64_t kRouteFlags = CLIENT_READS_FROM_REPLICA | CLIENT_ASKING_ONCE;
        // The script client is reused, so the flags of an earlier caller are cleared before this
        // caller's are copied.
        c->flags.fetch_and(~kRouteFlags);
        c->flags.fetch_or(caller->flags & kRouteFlags);
        int error_code = CLUSTER_REDIR_NONE;
        if (getNodeByQuery(c, cmd, c->argv, c->argc, nullptr, &error_code) != myself) {
            if (error_code == CLUSTER_REDIR_DOWN_RO_STATE)
                luaPushError(lua, "Lua script attempted to execute a write command while the cluster is down and "
                                  "readonly");
            else if (error_code == CLUSTER_REDIR_DOWN_STATE)
                luaPushError(lua, "Lua script attempted to execute a command while the cluster is down");
            else
                luaPushError(lua, "Lua script attempted to access a non local key in a cluster node");
            return true;
        }
    }

    int call_flags = CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS;
    if (g_pserver->lua_replicate_commands) {
        // The script's effects travel as one transaction.
        if (g_pserver->lua_write_dirty && !(caller->flags & CLIENT_IN_MULTI) && !g_pserver->lua_multi_emitted &&
            g_pserver->lua_repl != PROPAGATE_NONE && !serverTL->in_exec) {
            // Emitted once per script, ahead of its first propagated write, and not when the
            // caller is already in a transaction, which would nest one in another.
            execCommandPropagateMulti(caller->db->id);
            g_pserver->lua_multi_emitted = 1;
            c->flags.fetch_or(CLIENT_IN_MULTI);
        }
        if (g_pserver->lua_repl & PROPAGATE_TO_AOF) call_flags |= CMD_CALL_TO_AOF;
        if (g_pserver->lua_repl & PROPAGATE_TO_REPLICAS) call_flags |= CMD_CALL_TO_REPLICAS;
    }

    call(c, call_flags);
    // The script needs its reply now, so a command must not have left the client waiting.
    serverAssert(!(c->flags & CLIENT_BLOCKED));

    const char *reply;
    size_t len;
    // Owned across the conversion: a script out of memory raises from inside it.
    const std::unique_ptr<char, void (*)(sds)> copy(takeReply(c, &reply, &len), sdsfree);
    // Looks at the outermost reply alone: an error inside an array does not make the call an
    // error.
    const bool fError = len > 0 && reply[0] == '-';
    if (ldbIsStepping()) ldbLogQuarvReply(reply, len);
    quarvProtocolToLuaType(lua, reply, reply + len, c->qsp);

    if ((cmd->flags & CMD_TO_SORT) && !g_pserver->lua_replicate_commands && lua_istable(lua, -1) && !fError) {
        // Only an array reply is a table without an ok or err field here.
        luaSortArray(lua);
    }
    return fError;
}

// Shared body of quarv.call (raise_error 1) and quarv.pcall (0). Both return one Lua value; the
// first raises an error reply and the second hands it over as a table.
int luaQuarvGenericCommand(lua_State *lua, int raise_error) {
    serverAssert(GlobalLocksAcquired());
    client *c = serverTL->lua_client;
    serverAssert(!(c->flags & (CLIENT_PENDING_WRITE | CLIENT_UNBLOCKED)));
    if (s_inuse) {
        serverLog(LL_WARNING, "luaQuarvGenericCommand() recursive call detected. Are you doing funny stuff with Lua "
                              "debug hooks?");
        luaPushError(lua, "luaQuarvGenericCommand() recursive call detected. Are you doing funny stuff with Lua "
                          "debug hooks?");
        return 1;
    }
    const bool fError = luaRunScriptCommand(lua, c, lua_gettop(lua));
    // The call's scope has ended here, so the lock and s_inuse are released before the error
    // leaves this function.
    if (raise_error && fError) return luaRaiseError(lua);
    return 1;
}

int luaQuarvReturnSingleFieldTable(lua_State *lua, const char *field) {
    if (lua_gettop(lua) != 1 || lua_type(lua, -1) != LUA_TSTRING) {
        luaPushError(lua, "wrong number or type of arguments");
        return 1;
    }
    lua_newtable(lua);
    lua_pushstring(lua, field);
    // With the new table and the field name pushed, index -3 is the script's string argument.
    lua_pushvalue(lua, -3);
    lua_settable(lua, -3);
    return 1;
}

}  // namespace

int luaQuarvCallCommand(lua_State *lua) { return luaQuarvGenericCommand(lua, 1); }

int luaQuarvPCallCommand(lua_State *lua) { return luaQuarvGenericCommand(lua, 0); }

int luaQuarvErrorReplyCommand(lua_State *lua) { return luaQuarvReturnSingleFieldTable(lua, "err"); }

int luaQuarvStatusReplyCommand(lua_State *lua) { return luaQuarvReturnSingleFieldTable(lua, "ok"); }

void luaPushError(lua_State *lua, const char *error) {
    lua_Debug dbg;
    if (ldbIsStepping()) ldbLogError(error);
    lua_newtable(lua);
    lua_pushstring(lua, "err");
    if (lua_getstack(lua, 1, &dbg) && lua_getinfo(lua, "nSl", &dbg)) {
        lua_pushfstring(lua, "%s: %d: %s", dbg.source, dbg.currentline, error);
    } else {
        lua_pushstring(lua, error);
    }
    lua_rawset(lua, -3);
}

// Expects an error table on top and raises its err string, not the table. lua_error does not
// return; the return statement just satisfies the signature.
int luaRaiseError(lua_State *lua) {
    lua_pushstring(lua, "err");
    lua_rawget(lua, -2);
    return lua_error(lua);
}

const char *quarvProtocolToLuaType(lua_State *lua, const char *reply, const char *end, int qsp) {
    // Reserved at every level of nesting, since each recursive call adds its own values to the
    // stack.
    if (!lua_checkstack(lua, 5)) serverPanic("lua stack limit reach when parsing quarv.call reply");
    serverAssert(reply < end);
    switch (reply[0]) {
    case ':': return quarvProtocolToLuaType_Int(lua, reply, end);
    case '$': return quarvProtocolToLuaType_Bulk(lua, reply, end, false);
    case '=': return quarvProtocolToLuaType_Bulk(lua, reply, end, true);
    case '+': return quarvProtocolToLuaType_Status(lua, reply, end);
    case '-': return quarvProtocolToLuaType_Error(lua, reply, end);
    case '*':
    case '%':
    case '~':
    case '>': return quarvProtocolToLuaType_Aggregate(lua, reply, end, qsp);
    case '_': return quarvProtocolToLuaType_Null(lua, reply, end);
    case '#': return quarvProtocolToLuaType_Bool(lua, reply, end);
    case ',': return quarvProtocolToLuaType_Double(lua, reply, end);
    case '(': {
        // A big number has no Lua form: the string of its digits.
        const char *lineEnd;
        const char *next = replyLine(reply, end, &lineEnd);
        lua_pushlstring(lua, reply + 1, lineEnd - reply - 1);
        return next;
    }
    // The attribute is consumed first, and its end is where the real reply starts, so exactly one
    // value is still pushed.
    case '|': return quarvProtocolToLuaType(lua, skipAttribute(lua, reply, end, qsp), end, qsp);
    default: serverPanic("Unknown reply type %c from a command run by a script", reply[0]);
    }
}

// Consumes the value on top of the stack on every path; the loops below rely on this to find their
// key or table on top again. Types without a reply form, such as functions, are sent as null.
void luaReplyToQuarvReply(client *c, lua_State *lua, int qsp) {
    if (!lua_checkstack(lua, 4)) {
        addReplyErrorFormat(c, "reached lua stack limit");
        lua_pop(lua, 1);
        return;
    }
    switch (lua_type(lua, -1)) {
    case LUA_TSTRING: {
        size_t len;
        const char *s = lua_tolstring(lua, -1, &len);
        addReplyBulkCBuffer(c, s, len);
        break;
    }
    case LUA_TBOOLEAN:
        if (qsp >= 3)
            addReplyBool(c, lua_toboolean(lua, -1));
        else if (lua_toboolean(lua, -1))
            addReply(c, shared.cone);
        else
            addReplyNull(c);
        break;
    case LUA_TNUMBER: addReplyLongLong(c, luaNumberToLongLong(lua_tonumber(lua, -1))); break;
    case LUA_TTABLE: {
        // The fields are tried in a fixed order, so a table with both err and ok is sent as an
        // error. Each failed try pops the field, and a successful one pops the field and the
        // table.
        if (luaRawField(lua, "err") == LUA_TSTRING) {
            sds err = sdsnew(lua_tostring(lua, -1));
            addReplyErrorFormat(c, "-%s", err);
            sdsfree(err);
            lua_pop(lua, 2);
            return;
        }
        lua_pop(lua, 1);
        if (luaRawField(lua, "ok") == LUA_TSTRING) {
            size_t len;
            const char *s = lua_tolstring(lua, -1, &len);
            sds ok = sdsnewlen(s, len);
            // A status reply is a single line, so a CR or LF inside it would end it early:
            // "a\r\nb" is sent as "a", two spaces and "b".
            sdsmapchars(ok, "\r\n", "  ", 2);
            addReplyStatusLength(c, ok, sdslen(ok));
            sdsfree(ok);
            lua_pop(lua, 2);
            return;
        }
        lua_pop(lua, 1);
        if (luaRawField(lua, "double") == LUA_TNUMBER) {
            addReplyDouble(c, lua_tonumber(lua, -1));
            lua_pop(lua, 2);
            return;
        }
        lua_pop(lua, 1);
        if (luaRawField(lua, "map") == LUA_TTABLE) {
            long len = 0;
            // The number of pairs is known only after the walk, so the header is reserved here and
            // filled in afterwards.
            replyDeferred replylen = addReplyDeferredLen(c);
            lua_pushnil(lua);
            while (lua_next(lua, -2)) {
                // Converting pops the value; a copy of the key is converted, the key stays for
                // lua_next.
                lua_pushvalue(lua, -2);
                // The first call sends the key's copy and uncovers the value for the second, which
                // leaves the key on top for lua_next.
                luaReplyToQuarvReply(c, lua, qsp);
                luaReplyToQuarvReply(c, lua, qsp);
                len++;
            }
            setDeferredMapLen(c, replylen, len);
            lua_pop(lua, 2);
            return;
        }
        lua_pop(lua, 1);
        if (luaRawField(lua, "set") == LUA_TTABLE) {
            long len = 0;
            replyDeferred replylen = addReplyDeferredLen(c);
            lua_pushnil(lua);
            while (lua_next(lua, -2)) {
                // A set's members are its keys; the value is dropped and a copy of the key is
                // sent.
                lua_pop(lua, 1);
                lua_pushvalue(lua, -1);
                luaReplyToQuarvReply(c, lua, qsp);
                len++;
            }
            setDeferredSetLen(c, replylen, len);
            lua_pop(lua, 2);
            return;
        }
        lua_pop(lua, 1);
        // An array of the elements up to the first nil.
        replyDeferred replylen = addReplyDeferredLen(c);
        long j = 1;
        for (;; j++) {
            lua_rawgeti(lua, -1, static_cast<int>(j));
            if (lua_type(lua, -1) == LUA_TNIL) {
                lua_pop(lua, 1);
                break;
            }
            luaReplyToQuarvReply(c, lua, qsp);
        }
        // j stopped at the first nil: for {1, 2, nil, 4} it is 3, and the length sent is 2.
        setDeferredArrayLen(c, replylen, j - 1);
        break;
    }
    default: addReplyNull(c); break;
    }
    lua_pop(lua, 1);
}

void luaSortArray(lua_State *lua) {
    // Stack: array, table, sort.
    lua_getglobal(lua, "table");
    lua_pushstring(lua, "sort");
    lua_gettable(lua, -2);
    lua_pushvalue(lua, -3);
    // Sorts in place. A failed lua_pcall has removed the function and its argument and pushed an
    // error message, which is popped so that the table library is on top for the second try.
    if (lua_pcall(lua, 1, 0, 0) != 0) {
        // Elements that do not compare (false among strings): again, with false as "".
        lua_pop(lua, 1);
        lua_pushstring(lua, "sort");
        lua_gettable(lua, -2);
        lua_pushvalue(lua, -3);
        lua_getglobal(lua, "__quarv__compare_helper");
        // Not a protected call: an error raised by this second sort goes on to whoever runs the
        // script.
        lua_call(lua, 2, 0);
    }
    // Removes the table library and leaves the sorted array on top, where the caller had it.
    lua_pop(lua, 1);
}
