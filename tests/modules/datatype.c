/* A data type with every method: a value is a number, a double and a list of strings, saved
 * as items of each kind. Arguments at load: "nocopy" registers it without a copy method,
 * "ioerrors" makes the module handle its own I/O errors, "encver N" sets the encoding version.
 *   dt.push <key> <item> ...        appends items (a new value when the key is empty) [count]
 *   dt.setnum <key> <n> <double>    [OK]
 *   dt.get <key>                    [n, double as text, item, ...] or null
 *   dt.replace <key>                swaps in an empty value of the same type [old count]
 *   dt.type <key>                   [1 when the key holds this type, else 0]
 *   dt.roundtrip <key>              the value saved to a string and loaded back
 *                                   [same (1/0), string length]
 *   dt.setaux <before> <after>      the auxiliary texts the next saves write (a loader refuses
 *                                   the text "refuse")
 *   dt.getaux                       [text loaded before the keyspace, text loaded after]
 *   dt.stats                        [unlinks, frees, copies, loads seen with encoding version]
 *   dt.tryname <name> <encver> [v0|nomethods]
 *                                   registers a further type [1 registered, 0 refused]
 *   dt.rewrite-bad <key> [format]   later rewrites of this key emit an unknown command (with
 *                                   "format": a known one with a bad format)
 *   dt.longdouble <text>            saves and loads a long double [loaded text]
 *   dt.wrongop                      reads a double where a string was saved [IsIOError] */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarvmodule.h"
#include "testargs.h"

// Implements a key type end to end: the value itself, the callbacks the server runs to save, load,
// rewrite, digest, copy, defragment and free it, and commands that let a client drive and observe
// them. Commands reach the value through a key; callbacks get the same structure, whose items and
// lens arrays run in parallel with count entries each. Every item is a separate allocation owned
// by the value. Static counters and text slots carry what the callbacks saw to the reporting
// commands. Two small helper types test a long double and a mismatched read, and OnLoad creates
// all the types before registering the commands that use them.
typedef struct DTValue {
    long long n;
    double d;
    size_t count;
    char **items;
    size_t *lens;
} DTValue;

static QuarvModuleType *DTType;
// The version stays at -1 until dtLoad has run once, which tells "nothing loaded" from version 0.
static long long s_unlinks, s_copies, s_lastEncver = -1;
// Large values are freed on the lazy-free thread, beside the commands that read the count.
static long long s_frees;
// In both arrays slot 0 belongs to the part before the keyspace and slot 1 to the part after it. A
// slot holds up to 63 characters and a terminator.
static char s_auxSave[2][64] = {"", ""};
static char s_auxLoaded[2][64] = {"", ""};
// An empty text means no key is singled out and every rewrite is a normal one.
static char s_badRewriteKey[64] = "";
static int s_badRewriteFormat;
// Mirrors the I/O error option given to the server in OnLoad, so that dtLoad knows whether it may
// answer a failed read with null.
static int s_handlesErrors;

// Zeroed memory is a valid empty value: count is 0 and both arrays are null, which the
// reallocation in dtAppend takes as a first allocation and dtFree can release as it stands.
static DTValue *dtNew(void) { return QuarvModule_Calloc(1, sizeof(DTValue)); }

// Copies the bytes, so the caller keeps its own buffer. Both arrays grow by one entry for each
// call, and count is raised last, once the new entry is complete.
static void dtAppend(DTValue *v, const char *p, size_t len) {
    v->items = QuarvModule_Realloc(v->items, sizeof(char *) * (v->count + 1));
    v->lens = QuarvModule_Realloc(v->lens, sizeof(size_t) * (v->count + 1));
    // One byte more than the item needs, for a terminator that lens does not count: "ab" takes 3
    // bytes and has length 2. The length is what counts, since an item may contain zero bytes.
    v->items[v->count] = QuarvModule_Alloc(len + 1);
    memcpy(v->items[v->count], p, len);
    v->items[v->count][len] = '\0';
    v->lens[v->count] = len;
    v->count++;
}

// Releases a value without counting it. Commands and a failed load use it for values that no key
// owns; values freed by the server go through freeMethod, which counts first. The items go before
// the arrays that point to them.
static void dtFree(void *value) {
    DTValue *v = value;
    for (size_t j = 0; j < v->count; j++) QuarvModule_Free(v->items[j]);
    QuarvModule_Free(v->items);
    QuarvModule_Free(v->lens);
    QuarvModule_Free(v);
}

static void freeMethod(void *value) {
    // Atomic because the free may run on another thread while StatsCmd reads. Relaxed order is
    // enough, as the count guards no other data.
    __atomic_add_fetch(&s_frees, 1, __ATOMIC_RELAXED);
    dtFree(value);
}

static void *dtLoad(QuarvModuleIO *io, int encver) {
    // Noted before the first read, so a load that fails later has still recorded its version.
    s_lastEncver = encver;
    DTValue *v = dtNew();
    // The reads have to follow the order of dtSave: number, double, count, items. A change to one
    // function needs the same change in the other.
    v->n = QuarvModule_LoadSigned(io);
    v->d = QuarvModule_LoadDouble(io);
    const uint64_t count = QuarvModule_LoadUnsigned(io);
    // The count comes from the payload and may be far larger than the data behind it. Testing the
    // error flag before each item, and stopping on a null buffer, ends the loop at the first
    // failed read.
    for (uint64_t j = 0; j < count && !QuarvModule_IsIOError(io); j++) {
        size_t len = 0;
        char *p = QuarvModule_LoadStringBuffer(io, &len);
        if (p == NULL) break;
        dtAppend(v, p, len);
        // dtAppend has made its own copy, so the loaded buffer is released here.
        QuarvModule_Free(p);
    }
    /* A module that handles its errors returns null; one that does not never looks, and what
     * it returns after a failed read of a client's payload is the server's to free. */
    if (s_handlesErrors && QuarvModule_IsIOError(io)) {
        // Returning null gives the server nothing to free, so the partly built value has to be
        // released first.
        dtFree(v);
        return NULL;
    }
    return v;
}

static void dtSave(QuarvModuleIO *io, void *value) {
    DTValue *v = value;
    QuarvModule_SaveSigned(io, v->n);
    QuarvModule_SaveDouble(io, v->d);
    // The count precedes the items because the loader has no other way to know how many strings
    // follow.
    QuarvModule_SaveUnsigned(io, v->count);
    for (size_t j = 0; j < v->count; j++) QuarvModule_SaveStringBuffer(io, v->items[j], v->lens[j]);
}

static void dtRewrite(QuarvModuleIO *io, QuarvModuleString *key, void *value) {
    DTValue *v = value;
    size_t klen;
    const char *k = QuarvModule_StringPtrLen(key, &klen);
    // The lengths are compared before the bytes, so a key that merely starts with the stored text
    // does not match and memcmp stays within both buffers.
    if (s_badRewriteKey[0] != '\0' && strlen(s_badRewriteKey) == klen && memcmp(k, s_badRewriteKey, klen) == 0) {
        if (s_badRewriteFormat)
            QuarvModule_EmitAOF(io, "dt.push", "s?", key);
        else
            QuarvModule_EmitAOF(io, "no.such.command", "s", key);
        // The bad command replaces the whole rewrite of this key; none of the normal commands
        // follow it.
        return;
    }
    char dbuf[64];
    // 17 significant digits are enough for any finite double to read back as the same value: 0.1
    // is written as 0.10000000000000001.
    snprintf(dbuf, sizeof(dbuf), "%.17g", v->d);
    // Sent first and unconditionally, since it creates the value when the key is empty; a value
    // without items would otherwise be lost. The pushes then append in order, so a value with 3
    // items is rewritten as 4 commands.
    QuarvModule_EmitAOF(io, "dt.setnum", "slc", key, v->n, dbuf);
    for (size_t j = 0; j < v->count; j++) QuarvModule_EmitAOF(io, "dt.push", "sb", key, v->items[j], v->lens[j]);
}

static size_t dtMemUsage(const void *value) {
    const DTValue *v = value;
    // With 8-byte pointers and sizes the structure takes 40 bytes. Items "ab" and "cde" add 2 * 16
    // for the array entries and 3 + 4 for the bytes with terminators, 79 in all. The allocator's
    // own overhead is not included.
    size_t total = sizeof(*v) + v->count * (sizeof(char *) + sizeof(size_t));
    for (size_t j = 0; j < v->count; j++) total += v->lens[j] + 1;
    return total;
}

/* The number and the items form one ordered sequence; the double is a sequence of its own. */
static void dtDigest(QuarvModuleDigest *md, void *value) {
    DTValue *v = value;
    QuarvModule_DigestAddLongLong(md, v->n);
    for (size_t j = 0; j < v->count; j++) QuarvModule_DigestAddStringBuffer(md, v->items[j], v->lens[j]);
    QuarvModule_DigestEndSequence(md);
    char dbuf[64];
    // The same text form as in dtRewrite. It is at most 24 characters for a finite double, so the
    // returned length always lies within the buffer.
    const int len = snprintf(dbuf, sizeof(dbuf), "%.17g", v->d);
    QuarvModule_DigestAddStringBuffer(md, dbuf, (size_t)len);
    QuarvModule_DigestEndSequence(md);
}

static size_t dtFreeEffort(QuarvModuleString *key, const void *value) {
    (void)key;
    // Freeing takes one release per item, so the item count is a fair measure of the work: a value
    // of 1000 items reports 1000. The server can use it to choose between freeing at once and on
    // the lazy-free thread.
    return ((const DTValue *)value)->count;
}

static void dtUnlink(QuarvModuleString *key, const void *value) {
    (void)key;
    (void)value;
    // Only counts. The value's memory is left alone, because releasing it is the job of
    // freeMethod.
    s_unlinks++;
}

static void *dtCopy(QuarvModuleString *fromkey, QuarvModuleString *tokey, const void *value) {
    (void)fromkey;
    (void)tokey;
    const DTValue *v = value;
    DTValue *c = dtNew();
    c->n = v->n;
    c->d = v->d;
    // A deep copy: dtAppend duplicates each item. If the two values shared pointers, freeing one
    // key would leave the other with dead items and later free them twice.
    for (size_t j = 0; j < v->count; j++) dtAppend(c, v->items[j], v->lens[j]);
    s_copies++;
    return c;
}

/* Moves every item; with a cursor it stops when time is up and resumes from the cursor. */
static int dtDefrag(QuarvModuleDefragCtx *ctx, QuarvModuleString *key, void **value) {
    (void)key;
    DTValue *v = *value;
    // Stays 0 when there is no saved cursor, so a first pass starts at the first item.
    unsigned long from = 0;
    QuarvModule_DefragCursorGet(ctx, &from);
    for (unsigned long j = from; j < v->count; j++) {
        char *moved = QuarvModule_DefragAlloc(ctx, v->items[j]);
        // A non-null result is the item's new address and the old one is no longer valid, so it is
        // stored at once. Null means the item stayed where it was.
        if (moved != NULL) v->items[j] = moved;
        // Stops only when items remain, time is up and the cursor could be saved, tested in that
        // order. With 5 items and time up after index 2, the cursor becomes 3, 1 is returned and
        // the next call resumes at index 3. If the cursor cannot be saved the loop goes on, since
        // a stop would lose the position.
        if (j + 1 < v->count && QuarvModule_DefragShouldStop(ctx) &&
            QuarvModule_DefragCursorSet(ctx, j + 1) == QUARVMODULE_OK)
            return 1;
    }
    // The structure moves last, in the pass that finishes the items, because the loop writes
    // through v. The caller's pointer must be updated, or the key would keep the old address.
    DTValue *moved = QuarvModule_DefragAlloc(ctx, v);
    if (moved != NULL) *value = moved;
    return 0;
}

static void dtAuxSave(QuarvModuleIO *io, int when) {
    const int slot = when == QUARVMODULE_AUX_BEFORE_QDB ? 0 : 1;
    // Writes a string even when the slot is empty, so dtAuxLoad always finds exactly one to read
    // for each part.
    QuarvModule_SaveStringBuffer(io, s_auxSave[slot], strlen(s_auxSave[slot]));
}

static int dtAuxLoad(QuarvModuleIO *io, int encver, int when) {
    (void)encver;
    const int slot = when == QUARVMODULE_AUX_BEFORE_QDB ? 0 : 1;
    size_t len = 0;
    char *p = QuarvModule_LoadStringBuffer(io, &len);
    if (p == NULL) return QUARVMODULE_ERR;
    // The length is checked along with the bytes, so "refused" is accepted. Every path after a
    // successful read frees the buffer, the refusal included.
    if (len == 6 && memcmp(p, "refuse", 6) == 0) {
        QuarvModule_Free(p);
        return QUARVMODULE_ERR;
    }
    // Cuts the text to fit: 100 bytes become 63 and a terminator.
    if (len >= sizeof(s_auxLoaded[slot])) len = sizeof(s_auxLoaded[slot]) - 1;
    memcpy(s_auxLoaded[slot], p, len);
    s_auxLoaded[slot][len] = '\0';
    QuarvModule_Free(p);
    return QUARVMODULE_OK;
}

// Has nothing to move; it gives OnLoad a callback to register.
static void defragGlobals(QuarvModuleDefragCtx *ctx) { (void)ctx; }

static QuarvModuleKey *openKey(QuarvModuleCtx *ctx, QuarvModuleString *name, int mode) {
    return QuarvModule_OpenKey(ctx, name, mode);
}

static int PushCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc < 3) return QuarvModule_WrongArity(ctx);
    QuarvModuleKey *key = openKey(ctx, argv[1], QUARVMODULE_READ | QUARVMODULE_WRITE);
    const int type = QuarvModule_KeyType(key);
    // An empty key has no module type to compare, so it is let through and gets a new value below.
    // A key of some other type is refused before its value is read as a DTValue.
    if (type != QUARVMODULE_KEYTYPE_EMPTY && QuarvModule_ModuleTypeGetType(key) != DTType) {
        QuarvModule_CloseKey(key);
        return QuarvModule_ReplyWithError(ctx, "WRONGTYPE Operation against a key holding the wrong kind of value");
    }
    DTValue *v = type == QUARVMODULE_KEYTYPE_EMPTY ? NULL : QuarvModule_ModuleTypeGetValue(key);
    if (v == NULL) {
        v = dtNew();
        // From here on the key owns the value. The appends below still reach it through v, since
        // dtAppend reallocates the arrays and not the structure.
        QuarvModule_ModuleTypeSetValue(key, DTType, v);
    }
    for (int j = 2; j < argc; j++) {
        size_t len;
        const char *p = QuarvModule_StringPtrLen(argv[j], &len);
        dtAppend(v, p, len);
    }
    QuarvModule_CloseKey(key);
    // Passes on the command as it was received, so a replica appends the same items in the same
    // order.
    QuarvModule_ReplicateVerbatim(ctx);
    return QuarvModule_ReplyWithLongLong(ctx, (long long)v->count);
}

static int SetNumCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 4) return QuarvModule_WrongArity(ctx);
    QuarvModuleKey *key = openKey(ctx, argv[1], QUARVMODULE_READ | QUARVMODULE_WRITE);
    DTValue *v = QuarvModule_ModuleTypeGetValue(key);
    if (v == NULL) {
        v = dtNew();
        QuarvModule_ModuleTypeSetValue(key, DTType, v);
    }
    // Only the number and the double change; items already in the value stay. A rewrite can
    // therefore send dt.setnum and then push the items.
    v->n = num(argv[2]);
    QuarvModule_StringToDouble(argv[3], &v->d);
    QuarvModule_CloseKey(key);
    QuarvModule_ReplicateVerbatim(ctx);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int GetCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    QuarvModuleKey *key = openKey(ctx, argv[1], QUARVMODULE_READ);
    DTValue *v = QuarvModule_ModuleTypeGetValue(key);
    // Closing releases the handle and not the value, which stays in the keyspace and is read
    // below. The command must not free it.
    QuarvModule_CloseKey(key);
    if (v == NULL) return QuarvModule_ReplyWithNull(ctx);
    // The two extra entries are the number and the double, so a value with 3 items answers with 5.
    QuarvModule_ReplyWithArray(ctx, (long)v->count + 2);
    QuarvModule_ReplyWithLongLong(ctx, v->n);
    char dbuf[64];
    snprintf(dbuf, sizeof(dbuf), "%.17g", v->d);
    QuarvModule_ReplyWithSimpleString(ctx, dbuf);
    for (size_t j = 0; j < v->count; j++) QuarvModule_ReplyWithStringBuffer(ctx, v->items[j], v->lens[j]);
    return QUARVMODULE_OK;
}

static int ReplaceCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    QuarvModuleKey *key = openKey(ctx, argv[1], QUARVMODULE_READ | QUARVMODULE_WRITE);
    // Owned by this command until the replacement succeeds, which is why the failure path frees
    // it. On success the key owns it and the old value is handed over in exchange.
    DTValue *fresh = dtNew();
    void *old = NULL;
    if (QuarvModule_ModuleTypeReplaceValue(key, DTType, fresh, &old) != QUARVMODULE_OK) {
        dtFree(fresh);
        QuarvModule_CloseKey(key);
        return QuarvModule_ReplyWithError(ctx, "ERR not replaced");
    }
    QuarvModule_CloseKey(key);
    // Read before the old value is freed. That free goes through dtFree, so the frees shown by
    // dt.stats do not include it.
    const long long count = (long long)((DTValue *)old)->count;
    dtFree(old);
    return QuarvModule_ReplyWithLongLong(ctx, count);
}

static int TypeCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    QuarvModuleKey *key = openKey(ctx, argv[1], QUARVMODULE_READ);
    const int same = QuarvModule_ModuleTypeGetType(key) == DTType;
    QuarvModule_CloseKey(key);
    return QuarvModule_ReplyWithLongLong(ctx, same);
}

static int sameValue(const DTValue *a, const DTValue *b) {
    // The counts must match before the loop indexes both values with one bound. Within the loop
    // the lengths are compared before the bytes, so memcmp does not run past the shorter item.
    if (a->n != b->n || a->d != b->d || a->count != b->count) return 0;
    for (size_t j = 0; j < a->count; j++) {
        if (a->lens[j] != b->lens[j] || memcmp(a->items[j], b->items[j], a->lens[j]) != 0) return 0;
    }
    return 1;
}

static int RoundTripCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    QuarvModuleKey *key = openKey(ctx, argv[1], QUARVMODULE_READ);
    DTValue *v = QuarvModule_ModuleTypeGetValue(key);
    QuarvModule_CloseKey(key);
    if (v == NULL) return QuarvModule_ReplyWithNull(ctx);
    QuarvModuleString *s = QuarvModule_SaveDataTypeToString(ctx, v, DTType);
    if (s == NULL) return QuarvModule_ReplyWithError(ctx, "ERR save failed");
    // The loaded value is a separate object that no key owns, so it is freed below. It is built by
    // dtLoad, so this command also updates the version shown by dt.stats.
    DTValue *back = QuarvModule_LoadDataTypeFromString(s, DTType);
    size_t len;
    // The length is taken before the string is freed and is sent only at the end.
    QuarvModule_StringPtrLen(s, &len);
    QuarvModule_FreeString(ctx, s);
    // A failed load counts as different and answers 0, and a null is not passed to sameValue.
    const int same = back != NULL && sameValue(v, back);
    if (back != NULL) dtFree(back);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, same);
    return QuarvModule_ReplyWithLongLong(ctx, (long long)len);
}

// Copies an argument as terminated text, cut to fit: with a size of 64 a text of 100 bytes keeps
// its first 63. The size must be at least 1, as 0 would make size - 1 wrap around.
static void copyArg(char *dst, size_t size, QuarvModuleString *arg) {
    size_t len;
    const char *p = QuarvModule_StringPtrLen(arg, &len);
    if (len >= size) len = size - 1;
    memcpy(dst, p, len);
    dst[len] = '\0';
}

static int SetAuxCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    copyArg(s_auxSave[0], sizeof(s_auxSave[0]), argv[1]);
    copyArg(s_auxSave[1], sizeof(s_auxSave[1]), argv[2]);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int GetAuxCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return QuarvModule_WrongArity(ctx);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithStringBuffer(ctx, s_auxLoaded[0], strlen(s_auxLoaded[0]));
    return QuarvModule_ReplyWithStringBuffer(ctx, s_auxLoaded[1], strlen(s_auxLoaded[1]));
}

static int StatsCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return QuarvModule_WrongArity(ctx);
    QuarvModule_ReplyWithArray(ctx, 4);
    QuarvModule_ReplyWithLongLong(ctx, s_unlinks);
    // Pairs with the atomic add in freeMethod. A free still under way on the other thread may not
    // be counted yet.
    QuarvModule_ReplyWithLongLong(ctx, __atomic_load_n(&s_frees, __ATOMIC_RELAXED));
    QuarvModule_ReplyWithLongLong(ctx, s_copies);
    return QuarvModule_ReplyWithLongLong(ctx, s_lastEncver);
}

static int TryNameCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3 && argc != 4) return QuarvModule_WrongArity(ctx);
    char name[32];
    copyArg(name, sizeof(name), argv[1]);
    // Members not named here are zero or null, so the table starts with just a version, a loader,
    // a saver and a free method. The options then take one thing away: "v0" clears the version,
    // "nomethods" the loader. A null type from the registration becomes the answer 0.
    QuarvModuleTypeMethods tm = {.version = QUARVMODULE_TYPE_METHOD_VERSION,
                                 .qdb_load = dtLoad,
                                 .qdb_save = dtSave,
                                 .free = dtFree};
    if (argc == 4 && is(argv[3], "v0")) tm.version = 0;
    if (argc == 4 && is(argv[3], "nomethods")) tm.qdb_load = NULL;
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_CreateDataType(ctx, name, (int)num(argv[2]), &tm) != NULL);
}

static int RewriteBadCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2 && argc != 3) return QuarvModule_WrongArity(ctx);
    copyArg(s_badRewriteKey, sizeof(s_badRewriteKey), argv[1]);
    // Set on every call, so leaving out "format" goes back to the unknown command. One key is
    // remembered at a time: a new name replaces the last, and an empty one switches the bad
    // rewrite off.
    s_badRewriteFormat = argc == 3 && !strcmp(QuarvModule_StringPtrLen(argv[2], NULL), "format");
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

/* A long double saved and loaded through a memory string of the type's own I/O. */
static void *ldLoad(QuarvModuleIO *io, int encver) {
    (void)encver;
    // Must come from the module allocator, because both the type's free method and LongDoubleCmd
    // release it with QuarvModule_Free.
    long double *v = QuarvModule_Alloc(sizeof(long double));
    *v = QuarvModule_LoadLongDouble(io);
    return v;
}

static void ldSave(QuarvModuleIO *io, void *value) { QuarvModule_SaveLongDouble(io, *(long double *)value); }

static QuarvModuleType *LDType;

static int LongDoubleCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    long double in = 0;
    QuarvModule_StringToLongDouble(argv[1], &in);
    // A local variable can serve as the value because ldSave only reads through the pointer and
    // keeps nothing. The value loaded back is a heap object from ldLoad, so that one is freed.
    QuarvModuleString *s = QuarvModule_SaveDataTypeToString(ctx, &in, LDType);
    long double *out = QuarvModule_LoadDataTypeFromString(s, LDType);
    QuarvModule_ReplyWithLongDouble(ctx, *out);
    QuarvModule_Free(out);
    return QUARVMODULE_OK;
}

/* Saved a string, read a double: the wrong opcode sets the error flag (this module handles its
 * errors only when loaded with "ioerrors"; otherwise the server would stop). */
static void *wrongLoad(QuarvModuleIO *io, int encver) {
    (void)encver;
    // The value read is ignored; only the error flag it leaves behind matters. The single byte
    // allocated below is a non-null marker for "no error".
    QuarvModule_LoadDouble(io);
    return QuarvModule_IsIOError(io) ? NULL : QuarvModule_Alloc(1);
}

static void wrongSave(QuarvModuleIO *io, void *value) {
    (void)value;
    QuarvModule_SaveStringBuffer(io, "x", 1);
}

static QuarvModuleType *WrongType;

static int WrongOpCmd(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return QuarvModule_WrongArity(ctx);
    // Null is acceptable as the value here, since wrongSave does not look at it.
    QuarvModuleString *s = QuarvModule_SaveDataTypeToString(ctx, NULL, WrongType);
    void *v = QuarvModule_LoadDataTypeFromString(s, WrongType);
    if (v != NULL) QuarvModule_Free(v);
    return QuarvModule_ReplyWithLongLong(ctx, v == NULL);
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (QuarvModule_Init(ctx, "datatype", 1, QUARVMODULE_APIVER_1) == QUARVMODULE_ERR) return QUARVMODULE_ERR;
    int encver = 0, copy = 1;
    // "encver" consumes the argument after it by advancing j, so "encver 3 nocopy" sets version 3
    // and then turns copying off. A last "encver" with nothing after it is ignored and the version
    // stays 0.
    for (int j = 0; j < argc; j++) {
        if (is(argv[j], "nocopy")) copy = 0;
        else if (is(argv[j], "ioerrors")) {
            // The server's option and the local flag are set together. With only one of them,
            // dtLoad and the server would disagree about who deals with a failed read.
            QuarvModule_SetModuleOptions(ctx, QUARVMODULE_OPTIONS_HANDLE_IO_ERRORS);
            s_handlesErrors = 1;
        }
        else if (is(argv[j], "encver") && j + 1 < argc) encver = (int)num(argv[++j]);
    }
    // Free goes to freeMethod and not dtFree, so that releases by the server are counted. Both
    // triggers are set, so dtAuxSave runs before and after the keyspace. A null copy method
    // registers a type that cannot copy its values.
    QuarvModuleTypeMethods tm = {.version = QUARVMODULE_TYPE_METHOD_VERSION,
                                 .qdb_load = dtLoad,
                                 .qdb_save = dtSave,
                                 .aof_rewrite = dtRewrite,
                                 .mem_usage = dtMemUsage,
                                 .digest = dtDigest,
                                 .free = freeMethod,
                                 .aux_load = dtAuxLoad,
                                 .aux_save = dtAuxSave,
                                 .aux_save_triggers = QUARVMODULE_AUX_BEFORE_QDB | QUARVMODULE_AUX_AFTER_QDB,
                                 .free_effort = dtFreeEffort,
                                 .unlink = dtUnlink,
                                 .copy = copy ? dtCopy : NULL,
                                 .defrag = dtDefrag};
    DTType = QuarvModule_CreateDataType(ctx, "dtype-val", encver, &tm);
    if (DTType == NULL) return QUARVMODULE_ERR;
    // The helper values are single allocations without inner pointers, so the plain module free is
    // enough for both helper types.
    QuarvModuleTypeMethods ld = {.version = 1, .qdb_load = ldLoad, .qdb_save = ldSave, .free = QuarvModule_Free};
    LDType = QuarvModule_CreateDataType(ctx, "dtype-ldb", 0, &ld);
    QuarvModuleTypeMethods wr = {.version = 1, .qdb_load = wrongLoad, .qdb_save = wrongSave, .free = QuarvModule_Free};
    WrongType = QuarvModule_CreateDataType(ctx, "dtype-bad", 0, &wr);
    if (LDType == NULL || WrongType == NULL) return QUARVMODULE_ERR;
    if (QuarvModule_RegisterDefragFunc(ctx, defragGlobals) != QUARVMODULE_OK) return QUARVMODULE_ERR;

    struct {
        const char *name;
        QuarvModuleCmdFunc fn;
        const char *flags;
        int firstkey;
    } cmds[] = {
        {"dt.push", PushCmd, "write deny-oom", 1},     {"dt.setnum", SetNumCmd, "write deny-oom", 1},
        {"dt.get", GetCmd, "readonly", 1},             {"dt.replace", ReplaceCmd, "write", 1},
        {"dt.type", TypeCmd, "readonly", 1},           {"dt.roundtrip", RoundTripCmd, "readonly", 1},
        {"dt.setaux", SetAuxCmd, "", 0},               {"dt.getaux", GetAuxCmd, "", 0},
        {"dt.stats", StatsCmd, "", 0},                 {"dt.tryname", TryNameCmd, "", 0},
        {"dt.rewrite-bad", RewriteBadCmd, "", 0},      {"dt.longdouble", LongDoubleCmd, "", 0},
        {"dt.wrongop", WrongOpCmd, "", 0},
    };
    for (size_t j = 0; j < sizeof(cmds) / sizeof(cmds[0]); j++) {
        // One number serves as first key, last key and step: 1 declares a single key at argument
        // 1, and 0 declares no keys.
        const int k = cmds[j].firstkey;
        if (QuarvModule_CreateCommand(ctx, cmds[j].name, cmds[j].fn, cmds[j].flags, k, k, k) == QUARVMODULE_ERR)
            return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}
