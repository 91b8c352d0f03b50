// Module data types, their value I/O, digests and defragmentation, and module values in the
// rest of the server.

#include "moduletypes.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "clientdb.h"
#include "clusterhooks.h"
#include "db.h"
#include "dbcommands.h"
#include "defrag.h"
#include "hash.h"
#include "modulecommands.h"
#include "modulecore.h"
#include "modulekeys.h"
#include "moduleservices.h"
#include "object.h"
#include "qdb.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "set.h"
#include "sha1.h"
#include "util.h"

// ---- Module API: data types, value I/O, digests and defragmentation ----

namespace {

// A character's position here is its 6-bit value in a type id, so 'A' is 0, 'a' is 26 and '_' is
// 63. The order is part of every stored id: changing it would make saved module data match other
// names.
constexpr char kTypeNameCharset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The largest number that fits in the low 10 bits of a type id. It is also used as the mask that
// takes the encoding version back out of an id, so it has to stay one less than a power of two.
constexpr int kTypeEncverMax = 1023;

// Item opcodes of a module value's stream.
constexpr int kOpcodeEOF = 0;
// Signed integers are stored under this opcode too, since QM_SaveSigned casts and calls
// QM_SaveUnsigned.
constexpr int kOpcodeUint = 2;
constexpr int kOpcodeFloat = 3;
constexpr int kOpcodeDouble = 4;
constexpr int kOpcodeString = 5;

// Lookups by id, filled by the search; entries are never replaced.
struct TypeCacheEntry {
    // The whole id asked for, encoding version included, so one type can take several slots when
    // data of different versions is loaded.
    uint64_t id;
    moduleType *type;
};
// Once all three slots are taken, other ids go through the full search each time. A slot becomes
// free again only in moduleFreeTypes, and failed lookups are not cached.
TypeCacheEntry s_typeCache[3] = {};

// The walk has no early exit: a callback that wants the first match or wants to stop after a
// failure has to keep its own flag, as the callers here do.
template <typename F>
void forEachLoadedModule(F &&f) {
    // With no module table there is nothing to visit, so lookups find no type and
    // moduleAllDatatypesHandleErrors answers 1.
    if (modules == nullptr) return;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) f(static_cast<QuarvModule *>(dictGetVal(de)));
    dictReleaseIterator(di);
}

}  // namespace

void moduleFreeTypes(QuarvModule *module) {
    for (moduleType *mt : module->types) {
        // Cached pointers go before the type is freed, or a later lookup by id would return
        // released memory. The loop looks at every slot because a type can be cached under more
        // than one encoding version.
        for (TypeCacheEntry &e : s_typeCache) {
            if (e.type == mt) e = TypeCacheEntry{};
        }
        zfree(mt);
    }
    module->types.clear();
}

namespace {

// A read failed or met another opcode: the handle's error flag when the module handles I/O
// errors or the stream is a client's DUMP payload, else the load cannot go on.
void moduleQDBLoadError(QuarvModuleIO *io) {
    if (io->fDumpPayload || (io->type->module->options & QUARVMODULE_OPTIONS_HANDLE_IO_ERRORS)) {
        // The flag is sticky: later load and save calls on this handle see it and return at once
        // without touching the stream.
        io->error = 1;
        return;
    }
    serverPanic("Error loading data from QDB (short read or EOF). Read performed by module '%s' about type '%s' "
                "after reading '%llu' bytes of a value for key named: '%s'.",
                io->type->module->name, io->type->name, static_cast<unsigned long long>(io->bytes),
                io->key != nullptr ? szFromObj(io->key) : "(null)");
}

// False (with the load error handled) when the next item is not `opcode`.
bool loadOpcode(QuarvModuleIO *io, int opcode) {
    // Version 1 streams carry no opcodes, so there is nothing to consume. Reading one here would
    // swallow the first bytes of the item itself.
    if (io->ver != 2) return true;
    const uint64_t got = qdbLoadLen(io->prio, nullptr);
    if (got == static_cast<uint64_t>(opcode)) return true;
    moduleQDBLoadError(io);
    return false;
}

// Takes the result of one write, where -1 means failure. It can set the error flag but never
// clears it, so a later successful write cannot hide an earlier failure. The byte count becomes
// the size that the save functions return.
void saveWrote(QuarvModuleIO *io, ssize_t n) {
    if (n == -1) io->error = 1;
    else io->bytes += static_cast<size_t>(n);
}

void saveOpcode(QuarvModuleIO *io, int opcode) { saveWrote(io, qdbSaveLen(io->prio, static_cast<uint64_t>(opcode))); }

}  // namespace

// The context exists only if QM_GetContextFromIO was called. It is torn down with the handle,
// which is why callers put the handle in its own block and release the buffer or key object after
// that block.
QuarvModuleIO::~QuarvModuleIO() {
    if (ctx != nullptr) {
        moduleFreeContext(ctx);
        delete ctx;
    }
}

// Packs nine characters of 6 bits each above a 10-bit encoding version, 54 + 10 = 64 bits. For
// example "AAAAAAAAB" with version 3 gives 1 for the name, then (1 << 10) | 3 = 1027. A return of
// 0 means that the name or version is not valid.
uint64_t moduleTypeEncodeId(const char *name, int encver) {
    if (name == nullptr || strlen(name) != 9 || encver < 0 || encver > kTypeEncverMax) return 0;
    uint64_t id = 0;
    for (int j = 0; j < 9; j++) {
        const char *p = strchr(kTypeNameCharset, name[j]);
        // strchr also matches a zero byte, against the charset's own terminator, and would give
        // index 64, which does not fit in 6 bits. The length check above already excludes that
        // case, so the second test is an extra guard.
        if (p == nullptr || name[j] == '\0') return 0;
        id = (id << 6) | static_cast<uint64_t>(p - kTypeNameCharset);
    }
    return (id << 10) | static_cast<uint64_t>(encver);
}

// The reverse of moduleTypeEncodeId, filling the name from its last character back. For 1027 the
// shift leaves 1, so the last character is 'B' and the other eight are 'A'. The buffer must hold
// 10 bytes. Any 64-bit id gives a printable name, so ids of unknown types can be logged as well.
void moduleTypeNameByID(char *name, uint64_t id) {
    id >>= 10;
    for (int j = 8; j >= 0; j--) {
        name[j] = kTypeNameCharset[id & 63];
        id >>= 6;
    }
    name[9] = '\0';
}

const char *moduleTypeModuleName(const moduleType *mt) {
    return (mt != nullptr && mt->module != nullptr) ? mt->module->name : nullptr;
}

// The encoding version plays no part in the comparison: version 0 is passed below just to check
// the name.
moduleType *moduleTypeLookupModuleByName(const char *name) {
    // Only a valid name is compared: a shorter text would be read past its end.
    if (moduleTypeEncodeId(name, 0) == 0) return nullptr;
    moduleType *found = nullptr;
    forEachLoadedModule([&](QuarvModule *module) {
        for (moduleType *mt : module->types) {
            if (found == nullptr && memcmp(mt->name, name, sizeof(mt->name)) == 0) found = mt;
        }
    });
    return found;
}

// Finds the type for an id read from stored data. The cache compares the full id, but the search
// drops the 10 version bits, so data written with version 1 still finds a type now registered with
// version 3. The caller hands the stored version to the load method, which has to cope with the
// difference.
moduleType *moduleTypeLookupModuleByID(uint64_t id) {
    for (const TypeCacheEntry &e : s_typeCache) {
        if (e.type != nullptr && e.id == id) return e.type;
    }
    moduleType *found = nullptr;
    forEachLoadedModule([&](QuarvModule *module) {
        for (moduleType *mt : module->types) {
            if (found == nullptr && (mt->id >> 10) == (id >> 10)) found = mt;
        }
    });
    if (found != nullptr) {
        for (TypeCacheEntry &e : s_typeCache) {
            if (e.type == nullptr) {
                e = TypeCacheEntry{id, found};
                break;
            }
        }
    }
    return found;
}

// Answers 1 only when no loaded module has types without also having the I/O error option. Modules
// that register no types do not count against it.
int moduleAllDatatypesHandleErrors() {
    int all = 1;
    forEachLoadedModule([&](QuarvModule *module) {
        if (!module->types.empty() && !(module->options & QUARVMODULE_OPTIONS_HANDLE_IO_ERRORS)) all = 0;
    });
    return all;
}

moduleType *QM_CreateDataType(QuarvModuleCtx *ctx, const char *name, int encver, void *typemethods_ptr) {
    const uint64_t id = moduleTypeEncodeId(name, encver);
    // All the refusals come before the allocation, so a rejected registration leaves nothing to
    // undo.
    if (id == 0 || ctx->module == nullptr) return nullptr;
    // The type may be registered from OnLoad, before its module is in the table.
    if (moduleTypeLookupModuleByName(name) != nullptr) return nullptr;
    for (moduleType *mt : ctx->module->types) {
        if (memcmp(mt->name, name, sizeof(mt->name)) == 0) return nullptr;
    }
    const auto *tms = static_cast<const QuarvModuleTypeMethods *>(typemethods_ptr);
    if (tms == nullptr || tms->version == 0) return nullptr;
    // A value an MVCC snapshot still holds is copied before a write: without copy, or both
    // halves of its stored form, such a value could not be written to.
    const bool fCopy = tms->version >= 3 && tms->copy != nullptr;
    if (!fCopy && (tms->qdb_save == nullptr || tms->qdb_load == nullptr)) return nullptr;

    // The zeroed memory leaves every method the module did not supply as null, which is what the
    // callers test before using an optional method.
    auto *mt = static_cast<moduleType *>(zcalloc(sizeof(moduleType)));
    mt->id = id;
    mt->module = ctx->module;
    mt->qdb_load = tms->qdb_load;
    mt->qdb_save = tms->qdb_save;
    mt->aof_rewrite = tms->aof_rewrite;
    mt->mem_usage = tms->mem_usage;
    mt->digest = tms->digest;
    mt->free = tms->free;
    // Later fields are read only when the declared version has them: a module built with an older,
    // shorter method table would otherwise be read past its end.
    if (tms->version >= 2) {
        mt->aux_load = tms->aux_load;
        mt->aux_save = tms->aux_save;
        mt->aux_save_triggers = tms->aux_save_triggers;
    }
    if (tms->version >= 3) {
        mt->free_effort = tms->free_effort;
        mt->unlink = tms->unlink;
        mt->copy = tms->copy;
        mt->defrag = tms->defrag;
    }
    memcpy(mt->name, name, sizeof(mt->name));
    // The module's list owns the type from here on, and moduleFreeTypes releases it. Module values
    // keep a pointer to the type, so it must outlive them.
    ctx->module->types.push_back(mt);
    return mt;
}

int QM_GetTypeMethodVersion() { return QUARVMODULE_TYPE_METHOD_VERSION; }

// Replaces whatever the key holds with a new module object. The handle must be writable and have
// no iterator open, because the old value is deleted first.
int QM_ModuleTypeSetValue(QuarvModuleKey *key, moduleType *mt, void *value) {
    if (!keyWritable(key) || key->iter != nullptr || mt == nullptr) return QUARVMODULE_ERR;
    QM_DeleteKey(key);
    qobj *o = createModuleObject(mt, value);
    // The modified-key signal comes when the handle is closed.
    genericSetKey(key->ctx->client, key->db, key->key, o, 0 /*keepttl*/, 0 /*signal*/);
    // Drops this function's own reference and leaves the one held by the database. The handle's
    // view of the value is then refreshed, since it still reflects the deletion.
    decrRefCount(o);
    refreshKeyValue(key);
    return QUARVMODULE_OK;
}

// Swaps the pointer inside the existing object, so neither the type's free nor its unlink method
// runs. The old value passes to the caller; one who gives no old_value must already hold that
// pointer to be able to free it. A value of another type is refused and has to go through
// QM_ModuleTypeSetValue.
int QM_ModuleTypeReplaceValue(QuarvModuleKey *key, moduleType *mt, void *new_value, void **old_value) {
    if (!keyWritable(key) || key->iter != nullptr || key->value == nullptr || key->value->type != OBJ_MODULE)
        return QUARVMODULE_ERR;
    auto *mv = static_cast<moduleValue *>(ptrFromObj(key->value));
    if (mv->type != mt) return QUARVMODULE_ERR;
    if (old_value != nullptr) *old_value = mv->value;
    mv->value = new_value;
    return QUARVMODULE_OK;
}

moduleType *QM_ModuleTypeGetType(QuarvModuleKey *key) {
    if (key == nullptr || key->value == nullptr || key->value->type != OBJ_MODULE) return nullptr;
    return static_cast<moduleValue *>(ptrFromObj(key->value))->type;
}

// Returns the module's own pointer, not a copy, so it is good only while the key keeps that value.
// An empty key or a value that is not a module's gives null.
void *QM_ModuleTypeGetValue(QuarvModuleKey *key) {
    if (key == nullptr || key->value == nullptr || key->value->type != OBJ_MODULE) return nullptr;
    return static_cast<moduleValue *>(ptrFromObj(key->value))->value;
}

// The numeric loaders return 0 on failure, which is also a legal value, so this flag is what tells
// the two apart.
int QM_IsIOError(QuarvModuleIO *io) { return io->error; }

// An item is an opcode followed by its payload. The flag is tested again between the two writes so
// that no payload follows an opcode that failed; the other savers work the same way.
void QM_SaveUnsigned(QuarvModuleIO *io, uint64_t value) {
    if (io->error) return;
    saveOpcode(io, kOpcodeUint);
    if (!io->error) saveWrote(io, qdbSaveLen(io->prio, value));
}

uint64_t QM_LoadUnsigned(QuarvModuleIO *io) {
    if (io->error || !loadOpcode(io, kOpcodeUint)) return 0;
    int isencoded = 0;
    uint64_t value = 0;
    if (qdbLoadLenByRef(io->prio, &isencoded, &value) == -1) {
        moduleQDBLoadError(io);
        return 0;
    }
    return value;
}

// The cast keeps the bit pattern, so -1 is stored as 18446744073709551615 and QM_LoadSigned turns
// it back into -1.
void QM_SaveSigned(QuarvModuleIO *io, int64_t value) { QM_SaveUnsigned(io, static_cast<uint64_t>(value)); }

int64_t QM_LoadSigned(QuarvModuleIO *io) { return static_cast<int64_t>(QM_LoadUnsigned(io)); }

void QM_SaveString(QuarvModuleIO *io, qobj *s) {
    if (io->error) return;
    saveOpcode(io, kOpcodeString);
    if (!io->error) saveWrote(io, qdbSaveStringObject(io->prio, s));
}

void QM_SaveStringBuffer(QuarvModuleIO *io, const char *str, size_t len) {
    if (io->error) return;
    saveOpcode(io, kOpcodeString);
    if (!io->error) saveWrote(io, qdbSaveRawString(io->prio, reinterpret_cast<const unsigned char *>(str), len));
}

// The string is not queued in any context's automatic memory here, so the caller has to release
// it.
qobj *QM_LoadString(QuarvModuleIO *io) {
    if (io->error || !loadOpcode(io, kOpcodeString)) return nullptr;
    qobj *s = qdbLoadStringObject(io->prio);
    if (s == nullptr) moduleQDBLoadError(io);
    return s;
}

// Gives a plain buffer that the caller frees, as QM_LoadLongDouble does with zfree. The length is
// set only on success.
char *QM_LoadStringBuffer(QuarvModuleIO *io, size_t *lenptr) {
    if (io->error || !loadOpcode(io, kOpcodeString)) return nullptr;
    size_t len = 0;
    auto *buf = static_cast<char *>(qdbGenericLoadStringObject(io->prio, QDB_LOAD_PLAIN, &len));
    if (buf == nullptr) {
        moduleQDBLoadError(io);
        return nullptr;
    }
    if (lenptr != nullptr) *lenptr = len;
    return buf;
}

void QM_SaveDouble(QuarvModuleIO *io, double value) {
    if (io->error) return;
    saveOpcode(io, kOpcodeDouble);
    if (!io->error) saveWrote(io, qdbSaveBinaryDoubleValue(io->prio, value));
}

double QM_LoadDouble(QuarvModuleIO *io) {
    if (io->error || !loadOpcode(io, kOpcodeDouble)) return 0;
    double value = 0;
    if (qdbLoadBinaryDoubleValue(io->prio, &value) == -1) {
        moduleQDBLoadError(io);
        return 0;
    }
    return value;
}

void QM_SaveFloat(QuarvModuleIO *io, float value) {
    if (io->error) return;
    saveOpcode(io, kOpcodeFloat);
    if (!io->error) saveWrote(io, qdbSaveBinaryFloatValue(io->prio, value));
}

float QM_LoadFloat(QuarvModuleIO *io) {
    if (io->error || !loadOpcode(io, kOpcodeFloat)) return 0;
    float value = 0;
    if (qdbLoadBinaryFloatValue(io->prio, &value) == -1) {
        moduleQDBLoadError(io);
        return 0;
    }
    return value;
}

// A long double has no opcode of its own and travels as text in a string item. The hexadecimal
// form from %La keeps the exact value, where a decimal form could round it; infinities are spelled
// out by hand.
void QM_SaveLongDouble(QuarvModuleIO *io, long double value) {
    if (io->error) return;
    char buf[MAX_LONG_DOUBLE_CHARS];
    int len;
    if (std::isinf(value))
        len = snprintf(buf, sizeof(buf), "%s", value > 0 ? "inf" : "-inf");
    else
        len = snprintf(buf, sizeof(buf), "%La", value);
    QM_SaveStringBuffer(io, buf, static_cast<size_t>(len));
}

// Text that is empty, too long or not a number gives 0 without setting the error flag, so
// QM_IsIOError reports failed reads but not unparsable text.
long double QM_LoadLongDouble(QuarvModuleIO *io) {
    size_t len = 0;
    char *s = QM_LoadStringBuffer(io, &len);
    if (s == nullptr) return 0;
    long double value = 0;
    if (len == 0 || len >= MAX_LONG_DOUBLE_CHARS || !string2ld(s, len, &value)) value = 0;
    zfree(s);
    return value;
}

// Null when the handle has no key, as in auxiliary data, string conversions and copies made for a
// write.
const qobj *QM_GetKeyNameFromIO(QuarvModuleIO *io) { return io->key; }

// Made on the first request and reused for later ones. The handle owns it, so a module must not
// keep it after its method returns.
QuarvModuleCtx *QM_GetContextFromIO(QuarvModuleIO *io) {
    if (io->ctx == nullptr) io->ctx = new QuarvModuleCtx(io->type->module, nullptr, 0);
    return io->ctx;
}

void QM_LogIOError(QuarvModuleIO *io, const char *levelstr, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    moduleLogRaw(io->type->module, levelstr, fmt, ap);
    va_end(ap);
}

// Writes one command to the append-only file in the protocol's form: a count of arguments, then
// each as a bulk string. A bad command name or format sets the error flag and errno, and
// moduleRewriteValue then reports the whole rewrite as failed.
void QM_EmitAOF(QuarvModuleIO *io, const char *cmdname, const char *fmt, ...) {
    if (io->error) return;
    if (lookupCommandByCStringIn(g_pserver->commands, cmdname) == nullptr) {
        serverLog(LL_WARNING, "Fatal: AOF method for module data type '%s' tried to emit unknown command '%s'",
                  io->type->name, cmdname);
        io->error = 1;
        errno = EINVAL;
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    int argc = 0;
    qobj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, nullptr, ap);
    va_end(ap);
    if (argv == nullptr) {
        serverLog(LL_WARNING,
                  "Fatal: AOF method for module data type '%s' tried to call QuarvModule_EmitAOF() with wrong "
                  "format specifiers '%s'",
                  io->type->name, fmt);
        io->error = 1;
        errno = EINVAL;
        return;
    }
    if (rioWriteBulkCount(io->prio, '*', argc) == 0) io->error = 1;
    // The loop goes on after a failed write, because every argument still has to be released.
    for (int j = 0; j < argc; j++) {
        if (!io->error) {
            // An integer-encoded argument holds no text to write, so it is decoded first. The
            // decoded object is a reference of its own and is dropped apart from the original.
            qobj *arg = getDecodedObject(argv[j]);
            if (rioWriteBulkString(io->prio, szFromObj(arg), sdslen(szFromObj(arg))) == 0) io->error = 1;
            decrRefCount(arg);
        }
        decrRefCount(argv[j]);
    }
    zfree(argv);
}

// Stores only the type's items, with no type id and no end marker, so the reader must already know
// the type. On success the buffer becomes the string's content without a copy. With a null ctx
// nothing is queued and the caller releases the string.
qobj *QM_SaveDataTypeToString(QuarvModuleCtx *ctx, void *data, const moduleType *mt) {
    rio payload;
    rioInitWithBuffer(&payload, sdsempty());
    int error;
    {
        QuarvModuleIO io(&payload, const_cast<moduleType *>(mt), nullptr);
        mt->qdb_save(&io, data);
        error = io.error;
    }
    if (error) {
        sdsfree(payload.io.buffer.ptr);
        return nullptr;
    }
    qobj *str = createObject(OBJ_STRING, payload.io.buffer.ptr);
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_STRING, str);
    return str;
}

void *QM_LoadDataTypeFromString(const qobj *str, const moduleType *mt) {
    // The decoded string must stay alive until the load ends, since the payload reads straight
    // from its buffer.
    qobj *dec = getDecodedObject(const_cast<qobj *>(str));
    rio payload;
    rioInitWithConstBuffer(&payload, szFromObj(dec), sdslen(szFromObj(dec)));
    void *value;
    {
        QuarvModuleIO io(&payload, const_cast<moduleType *>(mt), nullptr);
        // The string carries no encoding version, so the method is told 0 whatever version the
        // type was registered with.
        value = mt->qdb_load(&io, 0);
    }
    decrRefCount(dec);
    return value;
}

void QM_DigestAddStringBuffer(QuarvModuleDigest *md, const char *ele, size_t len) { mixDigest(md->o, ele, len); }

// The number is mixed in as decimal text, so 10 contributes the same bytes as the string "10".
void QM_DigestAddLongLong(QuarvModuleDigest *md, long long ll) {
    char buf[LONG_STR_SIZE];
    const int len = ll2string(buf, sizeof(buf), ll);
    mixDigest(md->o, buf, static_cast<size_t>(len));
}

// Folds the elements added since the last call into the total and clears the running part, so each
// sequence starts afresh. The fold is an xor, so the order in which finished sequences arrive
// makes no difference.
void QM_DigestEndSequence(QuarvModuleDigest *md) {
    xorDigest(md->x, md->o, sizeof(md->o));
    memset(md->o, 0, sizeof(md->o));
}

// A module has one such callback, and a second registration replaces the first.
// moduleDefragGlobals casts the stored pointer back to this same function type before calling it.
int QM_RegisterDefragFunc(QuarvModuleCtx *ctx, QuarvModuleDefragFunc cb) {
    ctx->module->defrag_cb = reinterpret_cast<void *>(cb);
    return QUARVMODULE_OK;
}

// Null means the memory was not moved and the old pointer stays good. Otherwise the old pointer is
// dead, and the module must store the new one wherever it kept the old.
void *QM_DefragAlloc(QuarvModuleDefragCtx *ctx, void *ptr) {
    void *moved = activeDefragAlloc(ptr);
    if (moved != nullptr) ctx->defragged++;
    return moved;
}

qobj *QM_DefragQuarvModuleString(QuarvModuleDefragCtx *ctx, qobj *str) {
    return activeDefragStringOb(str, &ctx->defragged);
}

// An end time of 0 means no limit. Other values are compared with ustime, so they are in
// microseconds.
int QM_DefragShouldStop(QuarvModuleDefragCtx *ctx) { return ctx->endtime != 0 && ustime() > ctx->endtime; }

// Works only when the defrag call came with a cursor, as moduleLateDefrag provides. The module
// keeps its position there between steps.
int QM_DefragCursorSet(QuarvModuleDefragCtx *ctx, unsigned long cursor) {
    if (ctx->cursor == nullptr) return QUARVMODULE_ERR;
    *ctx->cursor = cursor;
    return QUARVMODULE_OK;
}

int QM_DefragCursorGet(QuarvModuleDefragCtx *ctx, unsigned long *cursor) {
    if (ctx->cursor == nullptr) return QUARVMODULE_ERR;
    *cursor = *ctx->cursor;
    return QUARVMODULE_OK;
}

// ---- Module values in the rest of the server ----

qobj *moduleTypeDupOrReply(client *c, qobj *fromkey, qobj *tokey, const moduleValue *mv) {
    // When null is returned the client has already had its error reply, so the caller must not
    // send another.
    if (mv->type->copy == nullptr) {
        addReplyError(c, "not supported for this module key");
        return nullptr;
    }
    void *copy = mv->type->copy(fromkey, tokey, mv->value);
    if (copy == nullptr) {
        addReplyError(c, "module key failed to copy");
        return nullptr;
    }
    return createModuleObject(mv->type, copy);
}

// Copies a value without a client or key names, through the copy method if there is one, else by
// saving and reloading it in memory. QM_CreateDataType refuses types that offer neither way, so
// the save and load methods need no null check here. Null means that the value could not be
// copied.
qobj *moduleTypeDupForCopyUp(const qobj *o) {
    const auto *mv = static_cast<const moduleValue *>(ptrFromObj(o));
    moduleType *mt = mv->type;
    if (mt->copy != nullptr) {
        void *copy = mt->copy(nullptr, nullptr, mv->value);
        return copy != nullptr ? createModuleObject(mt, copy) : nullptr;
    }
    // The stored form round trip, with the encoding version the type was registered with.
    rio out;
    rioInitWithBuffer(&out, sdsempty());
    int error;
    {
        QuarvModuleIO io(&out, mt, nullptr);
        mt->qdb_save(&io, mv->value);
        error = io.error;
    }
    void *copy = nullptr;
    if (!error) {
        rio in;
        rioInitWithConstBuffer(&in, out.io.buffer.ptr, sdslen(out.io.buffer.ptr));
        QuarvModuleIO io(&in, mt, nullptr);
        io.fDumpPayload = true;  // memory the server wrote: a failure is the type's, reported as null
        copy = mt->qdb_load(&io, static_cast<int>(mt->id & kTypeEncverMax));
        // A value built from a stream that reported an error may be incomplete, so it goes back to
        // the type's free method instead of being used.
        if (copy != nullptr && io.error) {
            if (mt->free != nullptr) mt->free(copy);
            copy = nullptr;
        }
    }
    sdsfree(out.io.buffer.ptr);
    return copy != nullptr ? createModuleObject(mt, copy) : nullptr;
}

// Tells the type that its value is leaving the keyspace; the memory is released separately by
// moduleFreeValue. Values of other kinds are ignored, so callers can pass any value.
void moduleNotifyKeyUnlink(qobj *key, qobj *val) {
    if (val == nullptr || val->type != OBJ_MODULE) return;
    const auto *mv = static_cast<const moduleValue *>(ptrFromObj(val));
    if (mv->type->unlink != nullptr) mv->type->unlink(key, mv->value);
}

const char *moduleValueTypeName(const moduleValue *mv) { return mv->type->name; }

// The module's data goes first, through its own method, and then the wrapper that points to it.
void moduleFreeValue(moduleValue *mv) {
    if (mv->type->free != nullptr) mv->type->free(mv->value);
    zfree(mv);
}

size_t moduleValueMemUsage(const moduleValue *mv) {
    return mv->type->mem_usage != nullptr ? mv->type->mem_usage(mv->value) : 0;
}

// A type without the method counts as 1, the effort of a single allocation. An answer of 0 matters
// to moduleDefragValue, which then puts the value off.
size_t moduleValueFreeEffort(qobj *key, const moduleValue *mv) {
    return mv->type->free_effort != nullptr ? mv->type->free_effort(key, mv->value) : 1;
}

void moduleValueDigest(unsigned char digest[20], const moduleValue *mv) {
    QuarvModuleDigest md;
    memset(&md, 0, sizeof(md));
    if (mv->type->digest != nullptr) mv->type->digest(&md, mv->value);
    // Only finished sequences count.
    xorDigest(digest, md.x, sizeof(md.x));
}

// Writes the type id, the type's items and an end marker, and returns the bytes written or -1. The
// count starts with the size of the id, which was written before the handle existed.
ssize_t qdbSaveModuleValue(rio *r, const moduleValue *mv, const qobj *key) {
    moduleType *mt = mv->type;
    if (mt->qdb_save == nullptr) return -1;
    const ssize_t n = qdbSaveLen(r, mt->id);
    if (n == -1) return -1;
    QuarvModuleIO io(r, mt, const_cast<qobj *>(key));
    io.bytes = static_cast<size_t>(n);
    mt->qdb_save(&io, mv->value);
    // The marker is written even after a failed item, but the sticky flag still makes the result
    // -1.
    saveWrote(&io, qdbSaveLen(r, kOpcodeEOF));
    return io.error ? -1 : static_cast<ssize_t>(io.bytes);
}

// Reads what qdbSaveModuleValue wrote. The key object is made only for the module to look at and
// is released after the handle. A null from the load method counts as a failure, so a type cannot
// use null as a valid value.
qobj *qdbLoadModuleValue(rio *r, int qdbtype, sds key, bool fDumpPayload) {
    const uint64_t moduleid = qdbLoadLen(r, nullptr);
    if (rioGetReadError(r)) {
        qdbReportReadError("Short read module id");
        return nullptr;
    }
    moduleType *mt = moduleTypeLookupModuleByID(moduleid);
    char name[10];
    moduleTypeNameByID(name, moduleid);
    if (mt == nullptr || mt->qdb_load == nullptr) {
        qdbReportCorruptQDB("The QDB file contains module data I can't load: no matching module type '%s'", name);
        return nullptr;
    }
    qobj *keyobj = key != nullptr ? createStringObject(key, sdslen(key)) : nullptr;
    void *value;
    bool fBad;
    {
        QuarvModuleIO io(r, mt, keyobj);
        io.ver = qdbtype == QDB_TYPE_MODULE ? 1 : 2;
        io.fDumpPayload = fDumpPayload;
        value = mt->qdb_load(&io, static_cast<int>(moduleid & kTypeEncverMax));
        fBad = io.error != 0;
        if (!fBad && io.ver == 2) {
            // The end marker shows that the module read exactly as many items as were saved. It is
            // checked only after a load without errors, since otherwise the stream position means
            // nothing; version 1 data has no marker.
            const uint64_t eof = qdbLoadLen(r, nullptr);
            if (eof != kOpcodeEOF) {
                serverLog(LL_WARNING,
                          "The QDB file contains module data for the module type '%s', that the responsible module "
                          "is not able to load. Check for modules log above for additional clues.",
                          name);
                fBad = true;
            }
        }
    }
    if (keyobj != nullptr) decrRefCount(keyobj);
    if (value != nullptr && fBad) {
        // The module returned a value despite the failed read: it is never kept.
        if (mt->free != nullptr) mt->free(value);
        value = nullptr;
    }
    if (value == nullptr) {
        qdbReportCorruptQDB("Module type '%s' could not load a value", name);
        return nullptr;
    }
    return createModuleObject(mt, value);
}

ssize_t qdbSaveModulesAux(rio *r, int when) {
    ssize_t total = 0;
    bool failed = false;
    forEachLoadedModule([&](QuarvModule *module) {
        for (moduleType *mt : module->types) {
            // The triggers are a bit mask tested against the current stage: a mask of 3 saves at
            // stage 2, because 3 & 2 is not 0. The failed flag skips all remaining types, as the
            // walk itself cannot stop.
            if (failed || mt->aux_save == nullptr || !(mt->aux_save_triggers & when)) continue;
            QuarvModuleIO io(r, mt, nullptr);
            saveWrote(&io, qdbSaveType(r, QDB_OPCODE_MODULE_AUX));
            if (!io.error) saveWrote(&io, qdbSaveLen(r, mt->id));
            // qdbLoadModuleAux refuses the record unless it finds a 2 in this place.
            if (!io.error) saveWrote(&io, qdbSaveLen(r, 2));
            if (!io.error) saveWrote(&io, qdbSaveLen(r, static_cast<uint64_t>(when)));
            if (!io.error) mt->aux_save(&io, when);
            if (!io.error) saveWrote(&io, qdbSaveLen(r, kOpcodeEOF));
            if (io.error) failed = true;
            else total += static_cast<ssize_t>(io.bytes);
        }
    });
    return failed ? -1 : total;
}

// Starts after the record's opcode, which the caller has consumed. Returns 0 on success, -1 when
// the data is unreadable or the module rejects it, and -2 when no loaded type can take it.
int qdbLoadModuleAux(rio *r) {
    const uint64_t moduleid = qdbLoadLen(r, nullptr);
    const uint64_t version = qdbLoadLen(r, nullptr);
    const uint64_t when = qdbLoadLen(r, nullptr);
    // One check covers all three reads above, and none of their values is used before it.
    if (rioGetReadError(r)) {
        qdbReportReadError("Short read module aux header");
        return -1;
    }
    if (version != 2) {
        qdbReportReadError("bad when_opcode");
        return -1;
    }
    char name[10];
    moduleTypeNameByID(name, moduleid);
    moduleType *mt = moduleTypeLookupModuleByID(moduleid);
    // Data no module here can read would be lost by a load that went on without it.
    if (mt == nullptr) {
        serverLog(LL_WARNING, "The QDB file contains AUX module data I can't load: no matching module '%s'", name);
        return -2;
    }
    if (mt->aux_load == nullptr) {
        serverLog(LL_WARNING, "The QDB file contains module AUX data, but the module '%s' doesn't seem to support it.",
                  name);
        return -2;
    }
    QuarvModuleIO io(r, mt, nullptr);
    const int rc = mt->aux_load(&io, static_cast<int>(moduleid & kTypeEncverMax), static_cast<int>(when));
    if (rc != QUARVMODULE_OK || io.error) {
        serverLog(LL_WARNING,
                  "The QDB file contains module AUX data for the module type '%s', that the responsible module is "
                  "not able to load. Check for modules log above for additional clues.",
                  name);
        return -1;
    }
    if (qdbLoadLen(r, nullptr) != kOpcodeEOF) {
        serverLog(LL_WARNING,
                  "The QDB file contains module AUX data for the module '%s' that is not terminated by the proper "
                  "module value EOF marker",
                  name);
        return -1;
    }
    return 0;
}

// Returns 1 when the type's commands were written and 0 on failure. The method writes them through
// QM_EmitAOF, whose errors end up in the handle's flag.
int moduleRewriteValue(rio *r, const char *key, const moduleValue *mv) {
    moduleType *mt = mv->type;
    if (mt->aof_rewrite == nullptr) {
        serverLog(LL_WARNING, "The module data type '%s' has no rewrite method (key: %s)", mt->name, key);
        return 0;
    }
    qobj *keyobj = createStringObject(key, strlen(key));
    int error;
    {
        QuarvModuleIO io(r, mt, keyobj);
        mt->aof_rewrite(&io, keyobj, mv->value);
        error = io.error;
    }
    decrRefCount(keyobj);
    if (error) serverLog(LL_WARNING, "The rewrite method of module data type '%s' failed (key: %s)", mt->name, key);
    return error ? 0 : 1;
}

// Returns 1 when the value is dealt with and 0 when it should be left to moduleLateDefrag. With a
// limit of 1000 fields, an effort of 200 is handled now, while 5000, or an effort of 0, is put
// off. The method gets the address of the value pointer so that it can move the top-level
// allocation too.
int moduleDefragValue(qobj *key, moduleValue *mv, long *defragged) {
    moduleType *mt = mv->type;
    if (mt->defrag == nullptr) return 1;
    if (mt->free_effort != nullptr) {
        const size_t effort = mt->free_effort(key, mv->value);
        if (effort == 0 || effort > cserver.active_defrag_max_scan_fields) return 0;
    }
    QuarvModuleDefragCtx ctx;
    mt->defrag(&ctx, key, &mv->value);
    *defragged += ctx.defragged;
    return 1;
}

// Does one time-limited step on a large value. It returns 1 while the type's method asks for more,
// with the cursor left as the module set it, and on completion resets the cursor to 0 and returns
// 0.
int moduleLateDefrag(qobj *key, moduleValue *mv, unsigned long *cursor, long long endtime, long *defragged) {
    moduleType *mt = mv->type;
    QuarvModuleDefragCtx ctx;
    ctx.endtime = endtime;
    ctx.cursor = cursor;
    const int more = mt->defrag != nullptr ? mt->defrag(&ctx, key, &mv->value) : 0;
    *defragged += ctx.defragged;
    if (more) return 1;
    *cursor = 0;
    return 0;
}

long moduleDefragGlobals() {
    long defragged = 0;
    forEachLoadedModule([&](QuarvModule *module) {
        if (module->defrag_cb == nullptr) return;
        QuarvModuleDefragCtx ctx;
        reinterpret_cast<QuarvModuleDefragFunc>(module->defrag_cb)(&ctx);
        defragged += ctx.defragged;
    });
    return defragged;
}

// Each name is given without its QM_ prefix. A new API function has to be added to this list
// before modules can look it up.
void moduleRegisterTypeApi() {
    REGISTER_API(CreateDataType);
    REGISTER_API(GetTypeMethodVersion);
    REGISTER_API(ModuleTypeSetValue);
    REGISTER_API(ModuleTypeReplaceValue);
    REGISTER_API(ModuleTypeGetType);
    REGISTER_API(ModuleTypeGetValue);
    REGISTER_API(IsIOError);
    REGISTER_API(SaveUnsigned);
    REGISTER_API(LoadUnsigned);
    REGISTER_API(SaveSigned);
    REGISTER_API(LoadSigned);
    REGISTER_API(SaveString);
    REGISTER_API(SaveStringBuffer);
    REGISTER_API(LoadString);
    REGISTER_API(LoadStringBuffer);
    REGISTER_API(SaveDouble);
    REGISTER_API(LoadDouble);
    REGISTER_API(SaveFloat);
    REGISTER_API(LoadFloat);
    REGISTER_API(SaveLongDouble);
    REGISTER_API(LoadLongDouble);
    REGISTER_API(SaveDataTypeToString);
    REGISTER_API(LoadDataTypeFromString);
    REGISTER_API(EmitAOF);
    REGISTER_API(LogIOError);
    REGISTER_API(GetContextFromIO);
    REGISTER_API(GetKeyNameFromIO);
    REGISTER_API(DigestAddStringBuffer);
    REGISTER_API(DigestAddLongLong);
    REGISTER_API(DigestEndSequence);
    REGISTER_API(RegisterDefragFunc);
    REGISTER_API(DefragAlloc);
    REGISTER_API(DefragQuarvModuleString);
    REGISTER_API(DefragShouldStop);
    REGISTER_API(DefragCursorSet);
    REGISTER_API(DefragCursorGet);
}
