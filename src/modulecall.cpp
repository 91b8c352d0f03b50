// The call API: commands module code runs, and their parsed replies.

#include "modulecall.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "aelocker.h"
#include "clientdb.h"
#include "cluster.h"
#include "clusterhooks.h"
#include "dbcommands.h"
#include "dispatch.h"
#include "modulecommands.h"
#include "modulecore.h"
#include "modulestrings.h"
#include "multi.h"
#include "networking.h"
#include "object.h"
#include "pubsub.h"
#include "replies.h"
#include "server.h"
#include "util.h"

// A reply of QM_Call, parsed from its protocol text on first access. Only a top-level reply
// owns memory: its record, its text and its elements' record array; an element's text points
// into the top-level text.
struct QuarvModuleCallReply {
    QuarvModuleCtx *ctx;
    // Until the reply is parsed this is a first guess from the leading bytes of a top-level reply;
    // moduleParseCallReply sets the final value.
    int type;
    int flags;
    // Counts bytes for a string or error and elements for an array. It stays 0 for integers and
    // nulls because records are allocated zeroed.
    size_t len;
    const char *proto;
    // Starts as the whole text length for a top-level reply and as 0 for an element. Parsing sets
    // it to the bytes the reply occupies, which is how the array parser finds the next element.
    size_t protolen;
    // The type selects the valid member: str for strings and errors, ll for integers, array for
    // arrays. Read it only after the reply has been parsed.
    union {
        const char *str;
        long long ll;
        QuarvModuleCallReply *array;
    } val;
};

// ---- Module API: calls ----

namespace {

// The client of module calls, made on first use; a call inside a call gets one of its own.
client *s_moduleClient = nullptr;
// Raised by QM_Call when it takes s_moduleClient and lowered by endCall. While it is up, a further
// call creates a client that endCall frees.
bool s_moduleClientInUse = false;

constexpr int CALLREPLY_UNPARSED = 1 << 0;
constexpr int CALLREPLY_NESTED = 1 << 1;

// QM_CallReplyType hands these numbers to module code unchanged, so renumbering them changes the
// API.
constexpr int CALLREPLY_UNKNOWN = -1;
constexpr int CALLREPLY_STRING = 0;
constexpr int CALLREPLY_ERROR = 1;
constexpr int CALLREPLY_INTEGER = 2;
constexpr int CALLREPLY_ARRAY = 3;
constexpr int CALLREPLY_NULL = 4;

// Classifies from at most two bytes, without parsing. A minus sign after '$' or '*' is a negative
// length, so "$-1" gives the null type while "$5" gives a string.
int callReplyTypeFromProto(const char *proto, size_t len) {
    if (len == 0) return CALLREPLY_UNKNOWN;
    if ((proto[0] == '$' || proto[0] == '*') && len > 1 && proto[1] == '-') return CALLREPLY_NULL;
    switch (proto[0]) {
    case '$':
    case '+': return CALLREPLY_STRING;
    case '*': return CALLREPLY_ARRAY;
    case '-': return CALLREPLY_ERROR;
    case ':': return CALLREPLY_INTEGER;
    default: return CALLREPLY_UNKNOWN;
    }
}

// Takes ownership of proto, which moduleFreeCallReplyRec later releases with sdsfree. Only the
// type is worked out here; lengths and values wait for the first accessor that needs them.
QuarvModuleCallReply *moduleCreateCallReplyFromProto(QuarvModuleCtx *ctx, sds proto) {
    auto *reply = static_cast<QuarvModuleCallReply *>(zcalloc(sizeof(QuarvModuleCallReply)));
    // A reply outside automatic memory may outlive its context, so it keeps none.
    reply->ctx = (ctx->flags & QUARVMODULE_CTX_AUTO_MEMORY) ? ctx : nullptr;
    reply->proto = proto;
    reply->protolen = sdslen(proto);
    reply->flags = CALLREPLY_UNPARSED;
    reply->type = callReplyTypeFromProto(proto, sdslen(proto));
    return reply;
}

// The number after the type byte, up to the first CR; its end is the CR.
long long callReplyHeaderNumber(const char *p, const char **cr) {
    *cr = strchr(p, '\r');
    // Stays 0 if string2ll does not accept the digits. For "*12\r\n" the CR is at offset 3, so two
    // characters are converted and the result is 12.
    long long n = 0;
    string2ll(p + 1, static_cast<size_t>(*cr - p - 1), &n);
    return n;
}

void moduleParseCallReply(QuarvModuleCallReply *reply);

// Parses all elements at once, since each one starts where the one before it ends. For
// "*2\r\n:1\r\n:2\r\n" the header takes 4 bytes and each element 4, so protolen becomes 12.
void parseCallReplyArray(QuarvModuleCallReply *reply) {
    const char *cr;
    const long long count = callReplyHeaderNumber(reply->proto, &cr);
    const char *p = cr + 2;
    if (count < 0) {
        reply->type = CALLREPLY_NULL;
        reply->protolen = static_cast<size_t>(p - reply->proto);
        return;
    }
    // An empty array still gets one record, so val.array points to a real allocation that the free
    // path can release in the same way.
    reply->val.array =
        static_cast<QuarvModuleCallReply *>(zcalloc(sizeof(QuarvModuleCallReply) * std::max<long long>(count, 1)));
    reply->len = static_cast<size_t>(count);
    for (long long j = 0; j < count; j++) {
        QuarvModuleCallReply *e = &reply->val.array[j];
        e->ctx = reply->ctx;
        e->flags = CALLREPLY_UNPARSED | CALLREPLY_NESTED;
        e->proto = p;
        e->protolen = 0;
        // Must run before p moves on, because it is what fills in e->protolen. A nested array
        // recurses through here and reports its full extent.
        moduleParseCallReply(e);
        p += e->protolen;
    }
    reply->protolen = static_cast<size_t>(p - reply->proto);
    reply->type = CALLREPLY_ARRAY;
}

void moduleParseCallReply(QuarvModuleCallReply *reply) {
    // Makes parsing happen once, so every accessor can call this first. A second pass over an
    // array would replace its record array and leave the first one unreleased.
    if (!(reply->flags & CALLREPLY_UNPARSED)) return;
    reply->flags &= ~CALLREPLY_UNPARSED;
    const char *p = reply->proto;
    const char *cr;
    switch (p[0]) {
    case '+':
    case '-':
        cr = strchr(p, '\r');
        reply->val.str = p + 1;
        reply->len = static_cast<size_t>(cr - p - 1);
        // The 2 covers CR and LF. "+OK\r\n" has its CR at offset 3, giving a length of 2 and a
        // protolen of 5.
        reply->protolen = static_cast<size_t>(cr - p + 2);
        reply->type = p[0] == '+' ? CALLREPLY_STRING : CALLREPLY_ERROR;
        break;
    case ':':
        reply->val.ll = callReplyHeaderNumber(p, &cr);
        reply->protolen = static_cast<size_t>(cr - p + 2);
        reply->type = CALLREPLY_INTEGER;
        break;
    case '$': {
        const long long len = callReplyHeaderNumber(p, &cr);
        const size_t header = static_cast<size_t>(cr - p + 2);
        if (len < 0) {
            reply->protolen = header;
            reply->type = CALLREPLY_NULL;
            break;
        }
        reply->val.str = cr + 2;
        reply->len = static_cast<size_t>(len);
        // Uses the announced length instead of searching for a CR, so the payload may hold any
        // bytes. "$5\r\nhello\r\n" has a 4-byte header and takes 4 + 5 + 2 = 11 bytes.
        reply->protolen = header + static_cast<size_t>(len) + 2;
        reply->type = CALLREPLY_STRING;
        break;
    }
    case '*': parseCallReplyArray(reply); break;
    default: reply->type = CALLREPLY_UNKNOWN; break;
    }
}

}  // namespace

void moduleFreeCallReplyRec(QuarvModuleCallReply *reply, bool freenested) {
    // An element belongs to its parent's record array and text.
    if (!freenested && (reply->flags & CALLREPLY_NESTED)) return;
    // An unparsed reply can already carry the array type from the first guess, but it has no
    // record array yet, so the flag has to be tested as well.
    if (!(reply->flags & CALLREPLY_UNPARSED) && reply->type == CALLREPLY_ARRAY) {
        for (size_t j = 0; j < reply->len; j++) moduleFreeCallReplyRec(&reply->val.array[j], true);
        zfree(reply->val.array);
    }
    if (!(reply->flags & CALLREPLY_NESTED)) {
        sdsfree(const_cast<char *>(reply->proto));
        zfree(reply);
    }
}

namespace {

void QM_FreeCallReply(QuarvModuleCallReply *reply) {
    if (reply->flags & CALLREPLY_NESTED) return;
    QuarvModuleCtx *ctx = reply->ctx;
    // Takes the reply off the context's automatic memory list before it is released, so that the
    // list does not keep a pointer to freed memory.
    if (ctx != nullptr) autoMemoryFreed(ctx, QUARVMODULE_AM_REPLY, reply);
    moduleFreeCallReplyRec(reply, false);
}

int QM_CallReplyType(QuarvModuleCallReply *reply) {
    if (reply == nullptr) return CALLREPLY_UNKNOWN;
    // Does not trigger parsing: a top-level reply was classified when it was created, and elements
    // were parsed along with their array.
    return reply->type;
}

size_t QM_CallReplyLength(QuarvModuleCallReply *reply) {
    moduleParseCallReply(reply);
    switch (reply->type) {
    case CALLREPLY_STRING:
    case CALLREPLY_ERROR:
    case CALLREPLY_ARRAY: return reply->len;
    default: return 0;
    }
}

QuarvModuleCallReply *QM_CallReplyArrayElement(QuarvModuleCallReply *reply, size_t idx) {
    moduleParseCallReply(reply);
    if (reply->type != CALLREPLY_ARRAY || idx >= reply->len) return nullptr;
    // The element lives inside the parent's record array, so the pointer is valid only until the
    // top-level reply is freed.
    return &reply->val.array[idx];
}

long long QM_CallReplyInteger(QuarvModuleCallReply *reply) {
    moduleParseCallReply(reply);
    // A non-integer reply gives LLONG_MIN, which an integer reply could also hold; the type tells
    // the two apart.
    if (reply->type != CALLREPLY_INTEGER) return LLONG_MIN;
    return reply->val.ll;
}

const char *QM_CallReplyStringPtr(QuarvModuleCallReply *reply, size_t *len) {
    moduleParseCallReply(reply);
    if (reply->type != CALLREPLY_STRING && reply->type != CALLREPLY_ERROR) return nullptr;
    if (len != nullptr) *len = reply->len;
    // Points into the protocol text, where the string is followed by CR LF and not by a
    // terminating zero, so callers need the length. It is valid as long as the top-level reply.
    return reply->val.str;
}

qobj *QM_CreateStringFromCallReply(QuarvModuleCallReply *reply) {
    moduleParseCallReply(reply);
    switch (reply->type) {
    case CALLREPLY_STRING:
    case CALLREPLY_ERROR: return QM_CreateString(reply->ctx, reply->val.str, reply->len);
    case CALLREPLY_INTEGER: return QM_CreateStringFromLongLong(reply->ctx, reply->val.ll);
    default: return nullptr;
    }
}

const char *QM_CallReplyProto(QuarvModuleCallReply *reply, size_t *len) {
    // Parsing comes first because an element's protolen is known only afterwards; the returned
    // text is likewise bounded by the length, not by a zero.
    moduleParseCallReply(reply);
    if (reply->proto == nullptr) return nullptr;
    if (len != nullptr) *len = reply->protolen;
    return reply->proto;
}

int QM_ReplyWithCallReply(QuarvModuleCtx *ctx, QuarvModuleCallReply *reply) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    moduleParseCallReply(reply);
    // Takes exactly protolen bytes, so passing an element sends only that element and not the rest
    // of the top-level text.
    sds proto = sdsnewlen(reply->proto, reply->protolen);
    ReplyLock locks(c);
    if (prepareClientToWrite(c) == C_OK) addReplyProto(c, proto, sdslen(proto));
    sdsfree(proto);
    return QUARVMODULE_OK;
}

// The reply text of c, its buffers emptied.
sds takeCallReply(client *c) {
    // The fixed buffer holds the start of the reply and the list blocks what followed, so they are
    // joined in this order.
    sds text = sdsnewlen(c->buf, c->bufpos);
    c->bufpos = 0;
    while (listLength(c->reply) != 0) {
        listNode *ln = listFirst(c->reply);
        const auto *block = static_cast<const clientReplyBlock *>(listNodeValue(ln));
        text = sdscatlen(text, block->buf, block->used);
        listDelNode(c->reply, ln);
    }
    c->reply_bytes = 0;
    return text;
}

// Ends a call on c: the shared client is reset for the next call, any other freed.
void endCall(QuarvModuleCtx *ctx, client *c) {
    // A thread-safe context made without a blocked client belongs to no module.
    if (ctx->module != nullptr) ctx->module->in_call--;
    if (c != s_moduleClient) {
        freeClient(c);
        return;
    }
    // The shared client outlives the call, so transaction state and subscriptions the command left
    // on it must go before the next call uses it.
    discardTransaction(c);
    pubsubUnsubscribeAllChannels(c, 0);
    pubsubUnsubscribeAllPatterns(c, 0);
    resetClient(c);
    freeClientArgv(c);
    c->qsp = 2;
    s_moduleClientInUse = false;
}

// errno for a call that the cluster routes away from this node.
int clusterCallErrno(int error_code) {
    if (error_code == CLUSTER_REDIR_DOWN_RO_STATE) return EROFS;
    if (error_code == CLUSTER_REDIR_DOWN_STATE) return ENETDOWN;
    return EPERM;
}

// Builds the arguments, runs the command on a module client and wraps the output as a reply. Null
// means the command did not run, with the reason in errno; an error from the command itself comes
// back as an error reply.
QuarvModuleCallReply *QM_Call(QuarvModuleCtx *ctx, const char *cmdname, const char *fmt, ...) {
    int argc = 0;
    int argvFlags = 0;
    va_list ap;
    va_start(ap, fmt);
    qobj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, &argvFlags, ap);
    va_end(ap);

    client *c;
    if (s_moduleClient == nullptr) s_moduleClient = createClient(nullptr, IDX_EVENT_LOOP_MAIN);
    if (!s_moduleClientInUse) {
        c = s_moduleClient;
        s_moduleClientInUse = true;
    } else {
        c = createClient(nullptr, IDX_EVENT_LOOP_MAIN);
    }
    c->user = nullptr;  // module calls are not checked against access rules
    c->flags.store(CLIENT_IS_MODULE | CLIENT_NO_BLOCKING);
    if (ctx->client != nullptr) selectDb(c, clientDbId(ctx->client));
    // Raised before the filters run, because moduleCallCommandFilters skips a module's NOSELF
    // filters while this count is above zero. Every exit below goes through endCall, which lowers
    // it again.
    if (ctx->module != nullptr) ctx->module->in_call++;
    if (argv == nullptr) {
        endCall(ctx, c);
        // Set after endCall so that the cleanup cannot overwrite it; the other refusals keep the
        // same order.
        errno = EBADF;
        return nullptr;
    }
    // From here the client holds the argument vector, and ending the call releases it.
    c->argv = argv;
    c->argc = argc;
    moduleCallCommandFilters(c);

    // The name is read from the client again, since a filter may have replaced the arguments or
    // the vector itself.
    quarvCommand *cmd = lookupCommandIn(g_pserver->commands, szFromObj(c->argv[0]));
    if (cmd == nullptr) {
        endCall(ctx, c);
        errno = ENOENT;
        return nullptr;
    }
    c->cmd = c->lastcmd = cmd;
    if (!commandArityFits(cmd, c->argc)) {
        endCall(ctx, c);
        errno = EINVAL;
        return nullptr;
    }
    if (g_pserver->cluster_enabled && !(ctx->client != nullptr && (ctx->client->flags & CLIENT_MASTER))) {
        // Carries the caller's cluster state over to the module client, so the routing check
        // judges the command as if the caller had sent it.
        if (ctx->client != nullptr) c->flags.fetch_or(ctx->client->flags & (CLIENT_ASKING_ONCE | CLIENT_READS_FROM_REPLICA));
        int error_code = CLUSTER_REDIR_NONE;
        if (getNodeByQuery(c, c->cmd, c->argv, c->argc, nullptr, &error_code) != myself) {
            endCall(ctx, c);
            errno = clusterCallErrno(error_code);
            return nullptr;
        }
    }

    const int prevReplicationAllowed = g_pserver->replication_allowed;
    // Can only be narrowed: a "!" call nested in a call without "!" still finds 0 here. The
    // earlier value is put back right after the command.
    g_pserver->replication_allowed = prevReplicationAllowed && (argvFlags & QUARVMODULE_ARGV_REPLICATE) != 0;
    int callFlags = CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS | CMD_CALL_NO_MULTI_WRAP;
    if (argvFlags & QUARVMODULE_ARGV_REPLICATE) {
        moduleReplicateMultiIfNeeded(ctx);
        // The "A" and "R" modifiers count only together with "!". "!A" goes to replicas only, "!"
        // to both targets, and "A" alone to neither.
        if (!(argvFlags & QUARVMODULE_ARGV_NO_AOF)) callFlags |= CMD_CALL_TO_AOF;
        if (!(argvFlags & QUARVMODULE_ARGV_NO_REPLICAS)) callFlags |= CMD_CALL_TO_REPLICAS;
    }
    {
        aeAcquireLock();
        c->lock.lock();
        call(c, callFlags);
        c->lock.unlock();
        aeReleaseLock();
    }
    g_pserver->replication_allowed = prevReplicationAllowed;
    serverAssert((c->flags & CLIENT_BLOCKED) == 0);

    // The output must be taken before endCall, which resets the shared client or frees the nested
    // one.
    QuarvModuleCallReply *reply = moduleCreateCallReplyFromProto(ctx, takeCallReply(c));
    autoMemoryAdd(ctx, QUARVMODULE_AM_REPLY, reply);
    endCall(ctx, c);
    return reply;
}

}  // namespace

void moduleRegisterCallApi() {
    REGISTER_API(Call);
    REGISTER_API(CallReplyProto);
    REGISTER_API(FreeCallReply);
    REGISTER_API(CallReplyInteger);
    REGISTER_API(CallReplyType);
    REGISTER_API(CallReplyLength);
    REGISTER_API(CallReplyArrayElement);
    REGISTER_API(CallReplyStringPtr);
    REGISTER_API(CreateStringFromCallReply);
    REGISTER_API(ReplyWithCallReply);
}
