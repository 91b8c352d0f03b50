// Module strings and replies.

#include "modulestrings.h"

#include <cstdarg>
#include <cstring>

#include "clientdb.h"
#include "clusterhooks.h"
#include "dbcommands.h"
#include "intset.h"
#include "modulecore.h"
#include "object.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "stream.h"
#include "t_stream.h"
#include "util.h"

// ---- Module API: strings and replies ----

qobj *queueString(QuarvModuleCtx *ctx, qobj *o) {
    // Code that passes a null context gets the string untracked, so it holds the reference itself
    // and must release it. With a context, the same reference is handed to the context's automatic
    // memory.
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_STRING, o);
    return o;
}

namespace {

// A context may carry no module. The empty string then stands in, so the log calls below never
// pass a null pointer to %s.
const char *moduleNameOf(const QuarvModuleCtx *ctx) { return ctx->module != nullptr ? ctx->module->name : ""; }

}  // namespace

// The length is explicit, so ptr may hold any bytes and needs no terminator. The text must be
// copied, since callers such as QM_CreateStringFromLongLong pass a buffer on their own stack.
qobj *QM_CreateString(QuarvModuleCtx *ctx, const char *ptr, size_t len) {
    return queueString(ctx, createStringObject(ptr, len));
}

namespace {

qobj *QM_CreateStringPrintf(QuarvModuleCtx *ctx, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // sdscatvprintf returns the grown string, which may have moved. The object then takes s over,
    // so it is not freed here.
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    return queueString(ctx, createObject(OBJ_STRING, s));
}

}  // namespace

// Takes no context, so nothing queues the result and the caller owns its one reference. The value
// is stored as text: -42 becomes the three bytes "-42", which QM_StringPtrLen can read directly.
qobj *moduleIntegerText(long long ll) {
    char buf[LONG_STR_SIZE];
    const int len = ll2string(buf, sizeof(buf), ll);
    return createRawStringObject(buf, static_cast<size_t>(len));
}

qobj *QM_CreateStringFromLongLong(QuarvModuleCtx *ctx, long long ll) {
    char buf[LONG_STR_SIZE];
    const int len = ll2string(buf, sizeof(buf), ll);
    return QM_CreateString(ctx, buf, static_cast<size_t>(len));
}

namespace {

qobj *QM_CreateStringFromDouble(QuarvModuleCtx *ctx, double d) {
    char buf[128];
    const int len = d2string(buf, sizeof(buf), d);
    return QM_CreateString(ctx, buf, static_cast<size_t>(len));
}

qobj *QM_CreateStringFromLongDouble(QuarvModuleCtx *ctx, long double ld, int humanfriendly) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    // Any nonzero humanfriendly selects the LD_STR_HUMAN format, zero selects LD_STR_AUTO.
    const int len = ld2string(buf, sizeof(buf), ld, humanfriendly ? LD_STR_HUMAN : LD_STR_AUTO);
    return QM_CreateString(ctx, buf, static_cast<size_t>(len));
}

qobj *QM_CreateStringFromString(QuarvModuleCtx *ctx, const qobj *str) { return queueString(ctx, dupStringObject(str)); }

qobj *QM_CreateStringFromStreamID(QuarvModuleCtx *ctx, const QuarvModuleStreamID *id) {
    // An ID with ms 5 and seq 3 becomes "5-3". The casts match the arguments to %llu whatever
    // integer type the fields have.
    sds s = sdscatprintf(sdsempty(), "%llu-%llu", static_cast<unsigned long long>(id->ms),
                         static_cast<unsigned long long>(id->seq));
    return queueString(ctx, createObject(OBJ_STRING, s));
}

void QM_FreeString(QuarvModuleCtx *ctx, qobj *str) {
    decrRefCount(str);
    // The reference is already given up, so its automatic memory entry must go as well, or the
    // context would release the same string a second time.
    if (ctx != nullptr) autoMemoryFreed(ctx, QUARVMODULE_AM_STRING, str);
}

void QM_RetainString(QuarvModuleCtx *ctx, qobj *str) {
    // If the string is queued in the context, removing the entry passes that reference to the
    // caller and the count stays as it was: a new string with count 1 keeps count 1 but outlives
    // the context. If it is not queued, or there is no context, a new reference is taken instead.
    if (ctx == nullptr || !autoMemoryFreed(ctx, QUARVMODULE_AM_STRING, str)) incrRefCount(str);
}

// Unlike QM_RetainString, this adds a reference and queues it in the context when there is one.
// The result can be a different object from str, so callers must go on with the returned pointer.
qobj *QM_HoldString(QuarvModuleCtx *ctx, qobj *str) {
    // A string on someone's stack is gone once its owner returns: keep a copy instead.
    if (str->getrefcount() == OBJ_STATIC_REFCOUNT) return QM_CreateStringFromString(ctx, str);
    incrRefCount(str);
    return queueString(ctx, str);
}

}  // namespace

const char *QM_StringPtrLen(const qobj *str, size_t *len) {
    if (str == nullptr) {
        // A null string yields this readable text instead of a null pointer, so callers can use
        // the result unchecked. sizeof counts the terminating zero byte, hence the minus one.
        static const char kNull[] = "(NULL string reply referenced in module)";
        if (len != nullptr) *len = sizeof(kNull) - 1;
        return kNull;
    }
    // sdslen reads a header in front of the text, so str must hold real text and not be integer
    // encoded, where the pointer field is the number itself.
    if (len != nullptr) *len = sdslen(szFromObj(str));
    return szFromObj(str);
}

namespace {

int QM_StringToLongLong(const qobj *str, long long *ll) {
    return string2ll(szFromObj(str), sdslen(szFromObj(str)), ll) ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_StringToDouble(const qobj *str, double *d) {
    return getDoubleFromObject(str, d) == C_OK ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_StringToLongDouble(const qobj *str, long double *ld) {
    // string2ld refuses an empty text and one too long to convert.
    return string2ld(szFromObj(str), sdslen(szFromObj(str)), ld) ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

int QM_StringToStreamID(const qobj *str, QuarvModuleStreamID *id) {
    streamID sid;
    // The null client means that a malformed ID sends no reply and shows only in the return code.
    // Parsing goes into a local, so id keeps its old value on failure.
    if (streamGenericParseIDOrReply(nullptr, str, &sid, 0, 0) != 0) return QUARVMODULE_ERR;
    id->ms = sid.ms;
    id->seq = sid.seq;
    return QUARVMODULE_OK;
}

int QM_StringCompare(const qobj *a, const qobj *b) { return compareStringObjects(a, b); }

int QM_StringAppendBuffer(QuarvModuleCtx *, qobj *str, const char *buf, size_t len) {
    // Another holder would see the text change under it.
    if (str->getrefcount() != 1) {
        serverLog(LL_WARNING,
                  "Module attempted to use an in-place string modify operation with a string referenced multiple "
                  "times. Please check the code for API usage correctness.");
        return QUARVMODULE_ERR;
    }
    // Embedded text shares one allocation with its object and cannot grow there, so it is first
    // copied into a string of its own.
    if (str->encoding == OBJ_ENCODING_EMBSTR) {
        sds copy = sdsnewlen(szFromObj(str), sdslen(szFromObj(str)));
        str->encoding = OBJ_ENCODING_RAW;
        str->setptr(copy);
    } else if (str->encoding == OBJ_ENCODING_INT) {
        char num[LONG_STR_SIZE];
        // An integer-encoded object keeps its number in the pointer field itself. It is written
        // out as text before appending: 12 plus the buffer "34" gives "1234".
        const int numlen = ll2string(num, sizeof(num), reinterpret_cast<long>(str->m_ptr));
        str->encoding = OBJ_ENCODING_RAW;
        str->setptr(sdsnewlen(num, static_cast<size_t>(numlen)));
    }
    // Growing the text may move it, so the returned pointer must be stored back or the object
    // would point at freed memory.
    str->setptr(sdscatlen(szFromObj(str), buf, len));
    return QUARVMODULE_OK;
}

// Writes to the context's own client without the client lock, as only a module command's own
// thread uses it.
int QM_WrongArity(QuarvModuleCtx *ctx) {
    // Names the command as the client sent it, taken from its first argument.
    addReplyErrorFormat(ctx->client, "wrong number of arguments for '%s' command",
                        static_cast<const char *>(szFromObj(ctx->client->argv[0])));
    return QUARVMODULE_OK;
}

int QM_ReplyWithError(QuarvModuleCtx *ctx, const char *err) {
    // The reply functions from here on share this shape: find the client to answer, return OK
    // without writing if there is none, and hold the lock until the function returns.
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    // err carries its own error code: "ERR no such key" goes out as "-ERR no such key". Passing it
    // through %s keeps percent signs in err from being read as format directives.
    addReplyErrorFormat(c, "-%s", err);
    return QUARVMODULE_OK;
}

int QM_ReplyWithSimpleString(QuarvModuleCtx *ctx, const char *msg) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    // "OK" is sent as +OK and a line end. The three writes stay under one lock so no other output
    // lands between them. msg must contain no line break, as the first one ends the reply for the
    // client.
    addReplyProto(c, "+", 1);
    addReplyProto(c, msg, strlen(msg));
    addReplyProto(c, "\r\n", 2);
    return QUARVMODULE_OK;
}

int QM_ReplyWithLongLong(QuarvModuleCtx *ctx, long long ll) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyLongLong(c, ll);
    return QUARVMODULE_OK;
}

int QM_ReplyWithArray(QuarvModuleCtx *ctx, long len) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    if (len == QUARVMODULE_POSTPONED_ARRAY_LEN) {
        // The list grows by one slot per open array, starting from a null pointer. zrealloc moves
        // the existing entries as plain bytes, so replyDeferred must remain a type that survives
        // this.
        ctx->postponed_arrays = static_cast<replyDeferred *>(
            zrealloc(ctx->postponed_arrays, sizeof(replyDeferred) * (ctx->postponed_arrays_count + 1)));
        // The new slot is raw memory, so the entry is constructed in place, not assigned. The
        // first one lands at index 0 and the count becomes 1.
        new (&ctx->postponed_arrays[ctx->postponed_arrays_count++]) replyDeferred(addReplyDeferredLen(c));
    } else if (len < -1) {
        serverLog(LL_WARNING, "API misuse detected in module %s: QuarvModule_ReplyWithArray() called with length %ld.",
                  moduleNameOf(ctx), len);
        // The client still gets a valid array header, with length zero.
        addReplyArrayLen(c, 0);
    } else {
        addReplyArrayLen(c, len);
    }
    return QUARVMODULE_OK;
}

int QM_ReplySetArrayLength(QuarvModuleCtx *ctx, long len) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    if (ctx->postponed_arrays_count == 0) {
        serverLog(LL_WARNING,
                  "API misuse detected in module %s: QuarvModule_ReplySetArrayLength() called without previous "
                  "QuarvModule_ReplyWithArray(ctx,QUARVMODULE_POSTPONED_ARRAY_LEN) call.",
                  moduleNameOf(ctx));
        return QUARVMODULE_OK;
    }
    // The most recently opened array is closed first. With an outer and then an inner array
    // postponed, the first call sets the inner length and the second the outer, so modules must
    // finish nested arrays from the inside out.
    ctx->postponed_arrays_count--;
    setDeferredArrayLen(c, ctx->postponed_arrays[ctx->postponed_arrays_count], len);
    if (ctx->postponed_arrays_count == 0) {
        zfree(ctx->postponed_arrays);
        // The null pointer lets the next postponed array allocate a fresh list instead of resizing
        // freed memory.
        ctx->postponed_arrays = nullptr;
    }
    return QUARVMODULE_OK;
}

int QM_ReplyWithNullArray(QuarvModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyNullArray(c);
    return QUARVMODULE_OK;
}

int QM_ReplyWithEmptyArray(QuarvModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReply(c, shared.emptyarray);
    return QUARVMODULE_OK;
}

int QM_ReplyWithString(QuarvModuleCtx *ctx, qobj *str) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyBulk(c, str);
    return QUARVMODULE_OK;
}

int QM_ReplyWithEmptyString(QuarvModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReply(c, shared.emptybulk);
    return QUARVMODULE_OK;
}

int QM_ReplyWithVerbatimString(QuarvModuleCtx *ctx, const char *buf, size_t len) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    // "txt" is the format tag that a verbatim string carries in front of its content, here plain
    // text.
    addReplyVerbatim(c, buf, len, "txt");
    return QUARVMODULE_OK;
}

int QM_ReplyWithStringBuffer(QuarvModuleCtx *ctx, const char *buf, size_t len) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyBulkCBuffer(c, buf, len);
    return QUARVMODULE_OK;
}

int QM_ReplyWithCString(QuarvModuleCtx *ctx, const char *buf) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    // buf must end with a zero byte, and text beyond the first one is not sent.
    // QM_ReplyWithStringBuffer takes a length for binary data.
    addReplyBulkCString(c, buf);
    return QUARVMODULE_OK;
}

int QM_ReplyWithNull(QuarvModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyNull(c);
    return QUARVMODULE_OK;
}

int QM_ReplyWithDouble(QuarvModuleCtx *ctx, double d) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyDouble(c, d);
    return QUARVMODULE_OK;
}

int QM_ReplyWithLongDouble(QuarvModuleCtx *ctx, long double ld) {
    client *c = moduleGetReplyClient(ctx);
    if (c == nullptr) return QUARVMODULE_OK;
    ReplyLock locks(c);
    addReplyHumanLongDouble(c, ld);
    return QUARVMODULE_OK;
}

}  // namespace

// Most functions above sit in an unnamed namespace and cannot be linked from outside, so this
// registration is how they become reachable. A new function needs its own entry here.
void moduleRegisterStringApi() {
    REGISTER_API(CreateString);
    REGISTER_API(CreateStringPrintf);
    REGISTER_API(CreateStringFromLongLong);
    REGISTER_API(CreateStringFromDouble);
    REGISTER_API(CreateStringFromLongDouble);
    REGISTER_API(CreateStringFromString);
    REGISTER_API(CreateStringFromStreamID);
    REGISTER_API(FreeString);
    REGISTER_API(StringPtrLen);
    REGISTER_API(RetainString);
    REGISTER_API(HoldString);
    REGISTER_API(StringCompare);
    REGISTER_API(StringToLongLong);
    REGISTER_API(StringToDouble);
    REGISTER_API(StringToLongDouble);
    REGISTER_API(StringToStreamID);
    REGISTER_API(StringAppendBuffer);
    REGISTER_API(WrongArity);
    REGISTER_API(ReplyWithLongLong);
    REGISTER_API(ReplyWithError);
    REGISTER_API(ReplyWithSimpleString);
    REGISTER_API(ReplyWithArray);
    REGISTER_API(ReplyWithNullArray);
    REGISTER_API(ReplyWithEmptyArray);
    REGISTER_API(ReplySetArrayLength);
    REGISTER_API(ReplyWithString);
    REGISTER_API(ReplyWithEmptyString);
    REGISTER_API(ReplyWithVerbatimString);
    REGISTER_API(ReplyWithStringBuffer);
    REGISTER_API(ReplyWithCString);
    REGISTER_API(ReplyWithNull);
    REGISTER_API(ReplyWithDouble);
    REGISTER_API(ReplyWithLongDouble);
}
