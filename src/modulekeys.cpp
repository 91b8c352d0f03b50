// The key API: keys, strings and lists, then sorted sets, hashes and streams.

#include "modulekeys.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "aof.h"
#include "clientdb.h"
#include "clusterhooks.h"
#include "db.h"
#include "dbcommands.h"
#include "evict.h"
#include "hash.h"
#include "intset.h"
#include "list.h"
#include "moduleblocking.h"
#include "modulecore.h"
#include "modulestrings.h"
#include "object.h"
#include "quicklist.h"
#include "server.h"
#include "set.h"
#include "stream.h"
#include "t_zset.h"
#include "ziplist.h"
#include "zset.h"

// ---- Module API: keys, strings and lists ----

namespace {

// Implements the module calls that read and change keys through a handle. QM_OpenKey looks the key
// up and fills the handle with database, name, value and mode; the typed calls check mode and
// type, may create a missing value, and drop most collections that become empty. The handle's
// value pointer is shared state, so code that replaces or deletes the stored object must update
// it. Range and stream cursors live in the handle too. Closing it signals the change, ends a
// running iterator and releases the name.
bool lfuPolicy() { return (g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LFU) != 0; }

}  // namespace

bool keyWritable(const QuarvModuleKey *key) { return (key->mode & QUARVMODULE_WRITE) != 0; }

namespace {

// Strings longer than this are refused, as the string commands refuse them.
constexpr size_t kMaxStringLen = 512ULL * 1024 * 1024;

}  // namespace

// The handle's value as the database holds it now (after a set that may have stored a copy).
qobj *refreshKeyValue(QuarvModuleKey *key) {
    dict_iter itr = key->db->find(key->key);
    // A name no longer in the database gives null, the same state as a handle opened for writing
    // on a missing key.
    key->value = itr ? static_cast<qobj *>(itr.val()) : nullptr;
    return key->value;
}

// Puts the range state into its idle form: type 0 is no range, 1 a lexicographic range, 2 a score
// range. er is 1 so that QM_ZsetRangeEndReached reports the end when no range was started. Nothing
// is freed here, so the bounds of a type 1 range need zslFreeLexRange first.
void moduleZsetKeyReset(QuarvModuleKey *key) {
    key->u.zset.type = 0;
    key->u.zset.current = nullptr;
    key->u.zset.er = 1;
}

namespace {

int QM_GetSelectedDb(QuarvModuleCtx *ctx) { return ctx->client->db->id; }

int QM_SelectDb(QuarvModuleCtx *ctx, int newid) {
    return selectDb(ctx->client, newid) == C_OK ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

// A missing key gives a reader null, but gives a writer a handle whose value is null; that null is
// how later calls know they may create the value.
QuarvModuleKey *QM_OpenKey(QuarvModuleCtx *ctx, qobj *keyname, int mode) {
    quarvDb *db = ctx->client->db;
    const int flags = (mode & QUARVMODULE_OPEN_KEY_NOTOUCH) ? LOOKUP_NOTOUCH : LOOKUP_NONE;
    qobj *value = (mode & QUARVMODULE_WRITE) ? lookupKeyWriteWithFlags(db, keyname, flags)
                                             : lookupKeyReadWithFlags(db, keyname, flags);
    if (value == nullptr && !(mode & QUARVMODULE_WRITE)) return nullptr;
    auto *key = static_cast<QuarvModuleKey *>(zcalloc(sizeof(QuarvModuleKey)));
    key->ctx = ctx;
    key->db = db;
    key->key = keyname;
    // The handle holds its own reference to the name, so the module may release its string while
    // the key is open; moduleCloseKey drops this reference.
    incrRefCount(keyname);
    key->value = value;
    key->iter = nullptr;
    key->mode = mode;
    key->u.stream.signalready = 0;
    moduleZsetKeyReset(key);
    autoMemoryAdd(ctx, QUARVMODULE_AM_KEY, key);
    return key;
}

}  // namespace

// Ends the use of a handle without freeing its memory, which QM_CloseKey does afterwards. The
// steps that need the name, the modified signal and the stream wake-up, come before its reference
// is dropped. Every writable handle signals, even if nothing was changed, unless its module opted
// out; a context without a module counts as not opted out.
void moduleCloseKey(QuarvModuleKey *key) {
    const QuarvModule *module = key->ctx->module;
    const bool signal = keyWritable(key) &&
                        (module == nullptr || !(module->options & QUARVMODULE_OPTION_NO_IMPLICIT_SIGNAL_MODIFIED));
    if (signal) {
        // A module thread closing under the GIL nests a writer hold; a server thread already
        // runs under its own hold and takes nothing.
        moduleAcquireGIL(false /*fServerThread*/, false /*fExclusive*/);
        signalModifiedKey(key->ctx->client, key->db, key->key);
        moduleReleaseGIL(false /*fServerThread*/, false /*fExclusive*/);
    }
    if (key->iter != nullptr) {
        streamIteratorStop(key->iter);
        zfree(key->iter);
        key->iter = nullptr;
    }
    // Only a lexicographic range has parsed bounds to free; a score range holds plain numbers.
    if (key->u.zset.type == 1) zslFreeLexRange(&key->u.zset.lrs);
    moduleZsetKeyReset(key);
    // QM_StreamAdd leaves this mark after appending to an existing stream, so several adds through
    // one handle signal the key once.
    if (key->u.stream.signalready) signalKeyAsReady(key->db, key->key, OBJ_STREAM);
    decrRefCount(key->key);
    key->key = nullptr;
}

void QM_CloseKey(QuarvModuleKey *key) {
    if (key == nullptr) return;
    moduleCloseKey(key);
    // Takes the handle off the context's automatic list before its memory goes, so that the
    // context does not close it a second time.
    autoMemoryFreed(key->ctx, QUARVMODULE_AM_KEY, key);
    zfree(key);
}

// Stores a new empty value under the handle's name. It refuses a read-only handle, a key that
// already has a value, and any type outside the four cases, strings and sets among them. The
// caller must then add an element or call moduleDelKeyIfEmpty, or an empty collection stays
// visible as a key.
int moduleCreateEmptyKey(QuarvModuleKey *key, int type) {
    if (!keyWritable(key) || key->value != nullptr) return QUARVMODULE_ERR;
    qobj *o;
    switch (type) {
    case QUARVMODULE_KEYTYPE_LIST:
        o = createQuicklistObject();
        // Both settings are forced into range first: a configured size of -9 is used as -5, and
        // 40000 as 32767.
        quicklistSetOptions(static_cast<quicklist *>(ptrFromObj(o)),
                            std::clamp(g_pserver->list_max_ziplist_size, -5, 32767),
                            std::clamp(g_pserver->list_compress_depth, 0, 65535));
        break;
    case QUARVMODULE_KEYTYPE_HASH: o = createHashObject(); break;
    case QUARVMODULE_KEYTYPE_ZSET: o = createZsetZiplistObject(); break;
    case QUARVMODULE_KEYTYPE_STREAM: o = createStreamObject(); break;
    default: return QUARVMODULE_ERR;
    }
    dbAdd(key->db, key->key, o);
    key->value = o;
    moduleZsetKeyReset(key);
    return QUARVMODULE_OK;
}

// Returns 1 only when it removed the key. The handle's value is null after that, and a copy of the
// old pointer kept by the caller must not be used. Strings and module values reach the default
// case and stay, since an empty string is a valid value.
int moduleDelKeyIfEmpty(QuarvModuleKey *key) {
    if (!keyWritable(key) || key->value == nullptr) return 0;
    const qobj *o = key->value;
    bool empty;
    switch (o->type) {
    case OBJ_LIST: empty = listTypeLength(o) == 0; break;
    case OBJ_SET: empty = setTypeSize(o) == 0; break;
    case OBJ_ZSET: empty = zsetLength(o) == 0; break;
    case OBJ_HASH: empty = hashTypeLength(o) == 0; break;
    case OBJ_STREAM: empty = streamLength(o) == 0; break;
    default: return 0;
    }
    if (!empty) return 0;
    dbDelete(key->db, key->key);
    key->value = nullptr;
    return 1;
}

namespace {

// Accepts a null handle because QM_OpenKey returns null for a missing key in read mode, so a
// module can pass that result straight in.
int QM_KeyType(QuarvModuleKey *key) {
    if (key == nullptr || key->value == nullptr) return QUARVMODULE_KEYTYPE_EMPTY;
    switch (key->value->type) {
    case OBJ_STRING: return QUARVMODULE_KEYTYPE_STRING;
    case OBJ_LIST: return QUARVMODULE_KEYTYPE_LIST;
    case OBJ_SET: return QUARVMODULE_KEYTYPE_SET;
    case OBJ_ZSET: return QUARVMODULE_KEYTYPE_ZSET;
    case OBJ_HASH: return QUARVMODULE_KEYTYPE_HASH;
    case OBJ_MODULE: return QUARVMODULE_KEYTYPE_MODULE;
    case OBJ_STREAM: return QUARVMODULE_KEYTYPE_STREAM;
    default: return QUARVMODULE_KEYTYPE_EMPTY;  // job and nested-hash values have no module view
    }
}

// Bytes for a string, elements for a collection. An empty string and a module value also give 0,
// so 0 alone does not show that the key is missing.
size_t QM_ValueLength(QuarvModuleKey *key) {
    if (key == nullptr || key->value == nullptr) return 0;
    const qobj *o = key->value;
    switch (o->type) {
    case OBJ_STRING: return stringObjectLen(o);
    case OBJ_LIST: return listTypeLength(o);
    case OBJ_SET: return setTypeSize(o);
    case OBJ_ZSET: return zsetLength(o);
    case OBJ_HASH: return hashTypeLength(o);
    case OBJ_STREAM: return streamLength(o);
    default: return 0;
    }
}

// Succeeds as well when there is nothing to delete. fLazy is the only difference between
// QM_DeleteKey and QM_UnlinkKey. The handle stays open with a null value, so a new value can be
// created through it under the same name.
int moduleDeleteKeyWith(QuarvModuleKey *key, bool fLazy) {
    if (!keyWritable(key)) return QUARVMODULE_ERR;
    if (key->value != nullptr) {
        dbGenericDelete(key->db, key->key, fLazy);
        key->value = nullptr;
    }
    return QUARVMODULE_OK;
}

}  // namespace

int QM_DeleteKey(QuarvModuleKey *key) { return moduleDeleteKeyWith(key, false); }

namespace {

int QM_UnlinkKey(QuarvModuleKey *key) { return moduleDeleteKeyWith(key, true); }

// The stored expiry is an absolute time in milliseconds and the result is what remains of it. With
// 12000 stored, a clock of 10000 gives 2000, and a clock of 13000 gives 0 rather than -1000, so a
// time already past stays apart from the no-expiry mark.
long long QM_GetExpire(QuarvModuleKey *key) {
    if (key->value == nullptr) return QUARVMODULE_NO_EXPIRE;
    const long long when = getExpireTime(key->db, key->key);
    if (when == -1) return QUARVMODULE_NO_EXPIRE;
    return std::max(0LL, when - mstime());
}

// expire is relative to now: at clock 10000 a value of 2000 stores 12000. Zero is accepted and
// means now, the no-expiry mark removes the expiry, and anything below that mark is refused, as is
// a key without a value.
int QM_SetExpire(QuarvModuleKey *key, long long expire) {
    if (!keyWritable(key) || key->value == nullptr || expire < QUARVMODULE_NO_EXPIRE) return QUARVMODULE_ERR;
    if (expire == QUARVMODULE_NO_EXPIRE)
        removeExpire(key->db, key->key);
    else
        setExpire(key->ctx->client, key->db, key->key, nullptr, mstime() + expire);
    return QUARVMODULE_OK;
}

// The append-only file is stopped before the flush and started after it, so it begins again from
// the emptied dataset. The stop looks at the running state, the start at the enabled setting.
// Handles still open keep value pointers into the old data, which must not be used afterwards.
int QM_ResetDataset(int restart_aof, int async) {
    if (restart_aof && g_pserver->aof_state != AOF_OFF) stopAppendOnly();
    flushAllDataAndResetQDB(async ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS);
    if (restart_aof && g_pserver->aof_enabled) startAppendOnly();
    return QUARVMODULE_OK;
}

unsigned long long QM_DbSize(QuarvModuleCtx *ctx) { return ctx->client->db->size(); }

// An empty database gives null. Otherwise the reference from dbRandomKey is passed on to
// queueString and is not released here.
qobj *QM_RandomKey(QuarvModuleCtx *ctx) {
    qobj *key = dbRandomKey(ctx->client->db);
    return key != nullptr ? queueString(ctx, key) : nullptr;
}

// Serves modules that turned off the implicit signal of moduleCloseKey. It acts on the client's
// currently selected database, which may differ from the one a handle was opened in.
int QM_SignalModifiedKey(QuarvModuleCtx *ctx, qobj *keyname) {
    signalModifiedKey(ctx->client, ctx->client->db, keyname);
    return QUARVMODULE_OK;
}

const qobj *QM_GetKeyNameFromModuleKey(QuarvModuleKey *key) { return key != nullptr ? key->key : nullptr; }

// A running stream iterator is refused because it walks the very value that the delete below
// removes. A former value of any type is replaced, and its expiry is not kept.
int QM_StringSet(QuarvModuleKey *key, qobj *str) {
    if (!keyWritable(key) || key->iter != nullptr) return QUARVMODULE_ERR;
    QM_DeleteKey(key);
    // The modified-key signal comes when the handle is closed.
    genericSetKey(key->ctx->client, key->db, key->key, str, 0 /*keepttl*/, 0 /*signal*/);
    refreshKeyValue(key);
    return QUARVMODULE_OK;
}

// Gives direct access to the bytes of the string. len is written only when a pointer is returned.
// That pointer lasts until the value changes; QM_StringTruncate, for one, may move the buffer, and
// the module must then ask again.
char *QM_StringDMA(QuarvModuleKey *key, size_t *len, int mode) {
    if (key->value == nullptr) {
        // No value to write into: a writer gets nothing rather than constant memory.
        if (mode & QUARVMODULE_WRITE) return nullptr;
        static char kEmpty[] = "<dma-empty-string>";
        *len = 0;
        return kEmpty;
    }
    if (key->value->type != OBJ_STRING) return nullptr;
    // Writing needs both the mode passed here and a handle that was opened for writing.
    if ((mode & QUARVMODULE_WRITE) && !keyWritable(key)) return nullptr;
    // A writer needs a value that nothing else shares. A reader takes this path too when the
    // encoding is not raw: an integer such as 12345 has no text buffer to point at until it is
    // converted.
    if ((mode & QUARVMODULE_WRITE) || key->value->encoding != OBJ_ENCODING_RAW)
        key->value = dbUnshareStringValue(key->db, key->key, key->value);
    *len = sdslen(szFromObj(key->value));
    return szFromObj(key->value);
}

// Cuts the string or pads it with zero bytes. From abc, a newlen of 5 gives the three letters and
// two zero bytes, 2 gives ab, and 3 leaves the content alone. A length above the limit is refused
// before anything is touched.
int QM_StringTruncate(QuarvModuleKey *key, size_t newlen) {
    if (!keyWritable(key) || newlen > kMaxStringLen) return QUARVMODULE_ERR;
    if (key->value == nullptr) {
        // Length 0 on a missing key succeeds without creating it, whereas an existing string cut
        // to 0 stays as an empty string.
        if (newlen == 0) return QUARVMODULE_OK;
        qobj *o = createObject(OBJ_STRING, sdsnewlen(nullptr, newlen));
        genericSetKey(key->ctx->client, key->db, key->key, o, 0 /*keepttl*/, 0 /*signal*/);
        // Drops the creator's reference. o must not be used after this, so the handle reads the
        // stored object back from the database.
        decrRefCount(o);
        refreshKeyValue(key);
        return QUARVMODULE_OK;
    }
    if (key->value->type != OBJ_STRING) return QUARVMODULE_ERR;
    qobj *o = dbUnshareStringValue(key->db, key->key, key->value);
    key->value = o;
    sds s = szFromObj(o);
    const size_t curlen = sdslen(s);
    if (newlen > curlen) {
        s = sdsgrowzero(s, newlen);
    } else if (newlen < curlen) {
        // Cutting 100 bytes to 10 leaves at least 90 spare, more than the 10 in use, so the buffer
        // is shrunk below. Cutting to 60 leaves 40 if there was no spare room before, and the
        // buffer is kept.
        sdssubstr(s, 0, newlen);
        // A large cut would otherwise keep its old buffer for good.
        if (sdsavail(s) > sdslen(s)) s = sdsRemoveFreeSpace(s);
    }
    // Growing or shrinking may have moved the buffer, so the object has to be given the current
    // pointer.
    o->setptr(s);
    return QUARVMODULE_OK;
}

// The type is checked before anything is created, and a new list gets its first element at once,
// so no empty list remains. Any where other than QUARVMODULE_LIST_HEAD means the tail.
int QM_ListPush(QuarvModuleKey *key, int where, qobj *ele) {
    if (!keyWritable(key)) return QUARVMODULE_ERR;
    if (key->value != nullptr && key->value->type != OBJ_LIST) return QUARVMODULE_ERR;
    if (key->value == nullptr) moduleCreateEmptyKey(key, QUARVMODULE_KEYTYPE_LIST);
    listTypePush(key->value, ele, where == QUARVMODULE_LIST_HEAD ? LIST_HEAD : LIST_TAIL);
    return QUARVMODULE_OK;
}

// Popping the last element also deletes the key and sets the handle's value to null, so the next
// pop through the same handle returns null.
qobj *QM_ListPop(QuarvModuleKey *key, int where) {
    if (!keyWritable(key) || key->value == nullptr || key->value->type != OBJ_LIST) return nullptr;
    qobj *ele = listTypePop(key->value, where == QUARVMODULE_LIST_HEAD ? LIST_HEAD : LIST_TAIL);
    moduleDelKeyIfEmpty(key);
    // An integer element comes back integer-encoded; the module reads its string as text.
    qobj *text = getDecodedObject(ele);
    // getDecodedObject returned a reference of its own, so the popped one is dropped here while
    // text goes on to queueString.
    decrRefCount(ele);
    return queueString(key->ctx, text);
}

// Under an LFU policy the object's lru field holds a counter and not a time, so the call succeeds
// but reports -1. Only a key without a value is an error.
int QM_GetLRU(QuarvModuleKey *key, long long *lru_idle) {
    *lru_idle = -1;
    if (key->value == nullptr) return QUARVMODULE_ERR;
    if (lfuPolicy()) return QUARVMODULE_OK;
    *lru_idle = static_cast<long long>(estimateObjectIdleTime(key->value));
    return QUARVMODULE_OK;
}

// lru_idle is in milliseconds and the clock counts seconds: with the clock at 1000, an idle time
// of 5999 stores 1000 - 5 = 995.
int QM_SetLRU(QuarvModuleKey *key, long long lru_idle) {
    if (key->value == nullptr || lru_idle < 0 || lfuPolicy()) return QUARVMODULE_ERR;
    const long long clock = LRU_CLOCK();
    long long lru = clock - lru_idle / 1000;
    // Idler than the clock can tell: half a cycle back.
    if (lru < 0) lru = (clock + LRU_CLOCK_MAX / 2) % LRU_CLOCK_MAX;
    key->value->lru = static_cast<unsigned>(lru);
    return QUARVMODULE_OK;
}

// Without an LFU policy this succeeds with -1, so a module has to look at the value as well as the
// return code.
int QM_GetLFU(QuarvModuleKey *key, long long *lfu_freq) {
    *lfu_freq = -1;
    if (key->value == nullptr) return QUARVMODULE_ERR;
    if (lfuPolicy()) *lfu_freq = static_cast<long long>(LFUDecrAndReturn(key->value));
    return QUARVMODULE_OK;
}

int QM_SetLFU(QuarvModuleKey *key, long long lfu_freq) {
    if (key->value == nullptr || !lfuPolicy() || lfu_freq < 0) return QUARVMODULE_ERR;
    // The counter has 8 bits; more would spill into the minutes above it.
    lfu_freq = std::min(lfu_freq, 255LL);
    // The minutes sit above the low 8 bits: at minute 10, a frequency of 300 is capped to 255 and
    // stored as 10 * 256 + 255 = 2815. Storing the current minute lets the decay of the counter
    // start from now.
    key->value->lru = static_cast<unsigned>((LFUGetTimeInMinutes() << 8) | static_cast<unsigned long>(lfu_freq));
    return QUARVMODULE_OK;
}

// ---- Module API: sorted sets, hashes and streams ----

bool isType(const QuarvModuleKey *key, int type) { return key->value != nullptr && key->value->type == type; }

// Module add flags (in: 1 XX, 2 NX, 32 GT, 64 LT) to the sorted-set layer's and back (out: 4
// added, 8 updated, 16 nothing done).
int zsetAddFlagsToCore(int flags) {
    // Bits are translated one by one, so the two numberings need not agree, and bits outside these
    // four are dropped without an error. A module value of 33, XX with GT, becomes ZADD_IN_XX |
    // ZADD_IN_GT.
    int out = 0;
    if (flags & QUARVMODULE_ZADD_XX) out |= ZADD_IN_XX;
    if (flags & QUARVMODULE_ZADD_NX) out |= ZADD_IN_NX;
    if (flags & QUARVMODULE_ZADD_GT) out |= ZADD_IN_GT;
    if (flags & QUARVMODULE_ZADD_LT) out |= ZADD_IN_LT;
    return out;
}

int zsetAddFlagsFromCore(int flags) {
    int out = 0;
    if (flags & ZADD_OUT_ADDED) out |= QUARVMODULE_ZADD_ADDED;
    if (flags & ZADD_OUT_UPDATED) out |= QUARVMODULE_ZADD_UPDATED;
    if (flags & ZADD_OUT_NOP) out |= QUARVMODULE_ZADD_NOP;
    return out;
}

// Shared body of QM_ZsetAdd and QM_ZsetIncrby, which differ in the ZADD_IN_INCR bit and in
// newscore. flagsptr is both input and output: it is read, then cleared, so it holds 0 after a
// refusal and has to be set again before each call.
int zsetAddWith(QuarvModuleKey *key, double score, qobj *ele, int in, int *flagsptr, double *newscore) {
    in |= zsetAddFlagsToCore(flagsptr != nullptr ? *flagsptr : 0);
    if (flagsptr != nullptr) *flagsptr = 0;
    if (key == nullptr || !keyWritable(key) || (key->value != nullptr && key->value->type != OBJ_ZSET))
        return QUARVMODULE_ERR;
    if (key->value == nullptr) moduleCreateEmptyKey(key, QUARVMODULE_KEYTYPE_ZSET);
    // The member may be integer-encoded while zsetAdd takes an sds, so a decoded reference is held
    // just for the call.
    qobj *dec = getDecodedObject(ele);
    int out = 0;
    const int ok = zsetAdd(key->value, score, szFromObj(dec), in, &out, newscore);
    decrRefCount(dec);
    // An XX (or refused) add on a new key must not leave an empty set behind.
    moduleDelKeyIfEmpty(key);
    if (!ok) return QUARVMODULE_ERR;
    if (flagsptr != nullptr) *flagsptr = zsetAddFlagsFromCore(out);
    return QUARVMODULE_OK;
}

int QM_ZsetAdd(QuarvModuleKey *key, double score, qobj *ele, int *flagsptr) {
    return zsetAddWith(key, score, ele, ZADD_IN_NONE, flagsptr, nullptr);
}

int QM_ZsetIncrby(QuarvModuleKey *key, double score, qobj *ele, int *flagsptr, double *newscore) {
    return zsetAddWith(key, score, ele, ZADD_IN_INCR, flagsptr, newscore);
}

// A missing key or member is not an error: the call succeeds and deleted receives 0. Removing the
// last member deletes the key as well.
int QM_ZsetRem(QuarvModuleKey *key, qobj *ele, int *deleted) {
    if (key == nullptr || !keyWritable(key) || (key->value != nullptr && key->value->type != OBJ_ZSET))
        return QUARVMODULE_ERR;
    int gone = 0;
    if (key->value != nullptr) {
        qobj *dec = getDecodedObject(ele);
        gone = zsetDel(key->value, szFromObj(dec));
        decrRefCount(dec);
        if (gone) moduleDelKeyIfEmpty(key);
    }
    if (deleted != nullptr) *deleted = gone;
    return QUARVMODULE_OK;
}

// A missing key, a value of another type and a missing member all give the same error, and score
// is then left untouched.
int QM_ZsetScore(QuarvModuleKey *key, qobj *ele, double *score) {
    if (key == nullptr || !isType(key, OBJ_ZSET)) return QUARVMODULE_ERR;
    qobj *dec = getDecodedObject(ele);
    double s = 0;
    const int rc = zsetScore(key->value, szFromObj(dec), &s);
    decrRefCount(dec);
    if (rc != C_OK) return QUARVMODULE_ERR;
    if (score != nullptr) *score = s;
    return QUARVMODULE_OK;
}

// Being noreturn lets zsetIsZiplist end without a return value after the two encodings it knows.
[[noreturn]] void unsupportedZsetEncoding() { serverPanic("Unsupported zset encoding"); }

bool zsetIsZiplist(const qobj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) return true;
    if (o->encoding == OBJ_ENCODING_SKIPLIST) return false;
    unsupportedZsetEncoding();
}

// The cast is unchecked, so zsetIsZiplist must have answered true first; zsetSkiplist needs the
// opposite answer.
unsigned char *zsetZiplist(const qobj *o) { return static_cast<unsigned char *>(ptrFromObj(o)); }
zskiplist *zsetSkiplist(const qobj *o) { return static_cast<zset *>(ptrFromObj(o))->zsl; }

// Can be called with no range open, or twice in a row: the reset puts type back to 0, so the
// bounds are freed once. Both range starts call it, so a new range replaces the one before.
void QM_ZsetRangeStop(QuarvModuleKey *key) {
    if (key == nullptr) return;
    if (key->u.zset.type == 1) zslFreeLexRange(&key->u.zset.lrs);
    moduleZsetKeyReset(key);
}

// A null handle or a value that is not a sorted set answers 1, so a loop that runs until the end
// is reached stops at once.
int QM_ZsetRangeEndReached(QuarvModuleKey *key) {
    if (key == nullptr || !isType(key, OBJ_ZSET)) return 1;
    return key->u.zset.er;
}

// Parks the cursor on the first or last member inside the score bounds. With scores 1, 3 and 7, an
// exclusive min of 1 and a max of 5, both directions begin at 3. A range without members still
// returns QUARVMODULE_OK, with er at 1 and a null cursor. The cursor points into the set's own
// storage, so it holds only while the set is not modified.
int zsetInitScoreRange(QuarvModuleKey *key, double min, double max, int minex, int maxex, bool first) {
    if (key == nullptr || !isType(key, OBJ_ZSET)) return QUARVMODULE_ERR;
    QM_ZsetRangeStop(key);
    auto &z = key->u.zset;
    z.type = 2;
    z.er = 0;
    z.rs = zrangespec{min, max, minex, maxex};
    if (zsetIsZiplist(key->value)) {
        unsigned char *zl = zsetZiplist(key->value);
        z.current = first ? zzlFirstInRange(zl, &z.rs) : zzlLastInRange(zl, &z.rs);
    } else {
        zskiplist *zsl = zsetSkiplist(key->value);
        z.current = first ? zslFirstInRange(zsl, &z.rs) : zslLastInRange(zsl, &z.rs);
    }
    if (z.current == nullptr) z.er = 1;
    return QUARVMODULE_OK;
}

int QM_ZsetFirstInScoreRange(QuarvModuleKey *key, double min, double max, int minex, int maxex) {
    return zsetInitScoreRange(key, min, max, minex, maxex, true);
}

int QM_ZsetLastInScoreRange(QuarvModuleKey *key, double min, double max, int minex, int maxex) {
    return zsetInitScoreRange(key, min, max, minex, maxex, false);
}

int zsetInitLexRange(QuarvModuleKey *key, qobj *min, qobj *max, bool first) {
    if (key == nullptr || !isType(key, OBJ_ZSET)) return QUARVMODULE_ERR;
    QM_ZsetRangeStop(key);
    auto &z = key->u.zset;
    // The previous range is already released and type is still 0 here, so bounds that cannot be
    // parsed leave no range open. type becomes 1 only once lrs is filled, since that value tells
    // QM_ZsetRangeStop to free it.
    if (zslParseLexRange(min, max, &z.lrs) != 0) return QUARVMODULE_ERR;
    z.type = 1;
    z.er = 0;
    if (zsetIsZiplist(key->value)) {
        unsigned char *zl = zsetZiplist(key->value);
        z.current = first ? zzlFirstInLexRange(zl, &z.lrs) : zzlLastInLexRange(zl, &z.lrs);
    } else {
        zskiplist *zsl = zsetSkiplist(key->value);
        z.current = first ? zslFirstInLexRange(zsl, &z.lrs) : zslLastInLexRange(zsl, &z.lrs);
    }
    if (z.current == nullptr) z.er = 1;
    return QUARVMODULE_OK;
}

int QM_ZsetFirstInLexRange(QuarvModuleKey *key, qobj *min, qobj *max) { return zsetInitLexRange(key, min, max, true); }

int QM_ZsetLastInLexRange(QuarvModuleKey *key, qobj *min, qobj *max) { return zsetInitLexRange(key, min, max, false); }

// Returns the member under the cursor as a new string and does not move the cursor, so repeated
// calls give the same member.
qobj *QM_ZsetRangeCurrentElement(QuarvModuleKey *key, double *score) {
    if (key == nullptr || !isType(key, OBJ_ZSET) || key->u.zset.current == nullptr) return nullptr;
    qobj *str;
    double s;
    if (zsetIsZiplist(key->value)) {
        auto *eptr = static_cast<unsigned char *>(key->u.zset.current);
        str = createObject(OBJ_STRING, ziplistGetObject(eptr));
        // In a ziplist each member is followed by its score as the next entry.
        s = zzlGetScore(ziplistNext(zsetZiplist(key->value), eptr));
    } else {
        auto *node = static_cast<zskiplistNode *>(key->u.zset.current);
        // The node goes on owning its text, so the module is given a copy.
        str = createStringObject(node->ele, sdslen(node->ele));
        s = node->score;
    }
    if (score != nullptr) *score = s;
    return queueString(key->ctx, str);
}

// Moves the range iteration one member on (forward) or back; the member kept when the next one
// is out of range or there is none.
int zsetRangeStep(QuarvModuleKey *key, bool forward) {
    if (key == nullptr || !isType(key, OBJ_ZSET)) return 0;
    auto &z = key->u.zset;
    if (z.type == 0 || z.current == nullptr) return 0;
    void *next = nullptr;
    if (zsetIsZiplist(key->value)) {
        unsigned char *zl = zsetZiplist(key->value);
        auto *eptr = static_cast<unsigned char *>(z.current);
        // zzlNext and zzlPrev move the member and score pointers together, so both must be set
        // before the step.
        unsigned char *sptr = ziplistNext(zl, eptr);
        if (forward)
            zzlNext(zl, &eptr, &sptr);
        else
            zzlPrev(zl, &eptr, &sptr);
        if (eptr != nullptr) {
            // Only the bound in the direction of travel is tested; the other holds already,
            // because the cursor started inside the range and members are kept in order. With a
            // max of 5, a step from score 3 to 7 fails the test, so er becomes 1 and the cursor
            // stays on 3.
            const bool in = z.type == 2 ? (forward ? zslValueLteMax(zzlGetScore(sptr), &z.rs)
                                                   : zslValueGteMin(zzlGetScore(sptr), &z.rs))
                                        : (forward ? zzlLexValueLteMax(eptr, &z.lrs) : zzlLexValueGteMin(eptr, &z.lrs));
            if (in) next = eptr;
        }
    } else {
        auto *node = static_cast<zskiplistNode *>(z.current);
        // Level 0 links every node in order, so one step there is the next member; backward is
        // null at the first node.
        zskiplistNode *n = forward ? node->level[0].forward : node->backward;
        if (n != nullptr) {
            const bool in = z.type == 2
                                ? (forward ? zslValueLteMax(n->score, &z.rs) : zslValueGteMin(n->score, &z.rs))
                                : (forward ? zslLexValueLteMax(n->ele, &z.lrs) : zslLexValueGteMin(n->ele, &z.lrs));
            if (in) next = n;
        }
    }
    if (next == nullptr) {
        z.er = 1;
        return 0;
    }
    z.current = next;
    return 1;
}

int QM_ZsetRangeNext(QuarvModuleKey *key) { return zsetRangeStep(key, true); }

int QM_ZsetRangePrev(QuarvModuleKey *key) { return zsetRangeStep(key, false); }

// The next field of a QM_HashSet/QM_HashGet argument list as a new string object; null at the
// closing null. With QUARVMODULE_HASH_CFIELDS the field is a C text, copied here so the hash
// never keeps memory the module owns.
qobj *hashNextField(va_list *ap, int flags) {
    if (flags & QUARVMODULE_HASH_CFIELDS) {
        const char *cfield = va_arg(*ap, const char *);
        return cfield != nullptr ? createRawStringObject(cfield, strlen(cfield)) : nullptr;
    }
    qobj *field = va_arg(*ap, qobj *);
    // Each non-null result carries a reference that the calling loop has to release.
    return field != nullptr ? getDecodedObject(field) : nullptr;
}

// The flags QM_HashSet accepts; any other bit makes it fail with EINVAL before the key is touched.
constexpr int kHashSetFlags =
    QUARVMODULE_HASH_NX | QUARVMODULE_HASH_XX | QUARVMODULE_HASH_CFIELDS | QUARVMODULE_HASH_COUNT_ALL;

// Takes field and value pairs up to a null field. On a hash with a=1, setting a=2 and b=3 returns
// 1, because only a replaced an existing value, or 2 with QUARVMODULE_HASH_COUNT_ALL. Deleted
// fields count too. Writing only new fields without that flag therefore returns 0 with ENOENT
// although they were stored, so 0 alone does not mean that nothing changed.
int QM_HashSet(QuarvModuleKey *key, int flags, ...) {
    if (key == nullptr || (flags & ~kHashSetFlags)) {
        errno = EINVAL;
        return 0;
    }
    if (key->value != nullptr && key->value->type != OBJ_HASH) {
        errno = ENOTSUP;
        return 0;
    }
    if (!keyWritable(key)) {
        errno = EBADF;
        return 0;
    }
    if (key->value == nullptr) moduleCreateEmptyKey(key, QUARVMODULE_KEYTYPE_HASH);
    qobj *o = key->value;
    int count = 0;
    va_list ap;
    va_start(ap, flags);
    while (qobj *field = hashNextField(&ap, flags)) {
        // The value is consumed before NX and XX are judged; otherwise a skipped pair would leave
        // it to be read as the next field.
        qobj *value = va_arg(ap, qobj *);
        const int exists = hashTypeExists(o, szFromObj(field));
        if (((flags & QUARVMODULE_HASH_NX) && exists) || ((flags & QUARVMODULE_HASH_XX) && !exists)) {
            decrRefCount(field);
            continue;
        }
        // QUARVMODULE_HASH_DELETE is a marker and not an object, so this comparison must come
        // before the value is decoded.
        if (value == QUARVMODULE_HASH_DELETE) {
            count += hashTypeDelete(o, szFromObj(field));
            decrRefCount(field);
            continue;
        }
        qobj *dec = getDecodedObject(value);
        qobj *pair[2] = {field, dec};
        // A compact hash may need another encoding to hold these strings, and the change has to
        // happen before they are stored.
        hashTypeTryConversion(o, pair, 0, 1);
        // HASH_SET_COPY makes the hash keep copies of both strings, so the local references can be
        // dropped right after.
        const int updated = hashTypeSet(o, szFromObj(field), szFromObj(dec), HASH_SET_COPY);
        if (updated || (flags & QUARVMODULE_HASH_COUNT_ALL)) count++;
        decrRefCount(dec);
        decrRefCount(field);
    }
    va_end(ap);
    // Deletes may have emptied the hash, or XX may have skipped every field of one just created. o
    // may be gone after this and is not used again.
    moduleDelKeyIfEmpty(key);
    if (count == 0) errno = ENOENT;
    return count;
}

// Each field is followed by a place for its result: an int pointer with QUARVMODULE_HASH_EXISTS,
// otherwise a string pointer. A missing key is treated as a hash without fields, so the results
// are 0 or null and the call still succeeds.
int QM_HashGet(QuarvModuleKey *key, int flags, ...) {
    if (key == nullptr || (key->value != nullptr && key->value->type != OBJ_HASH)) return QUARVMODULE_ERR;
    qobj *o = key->value;
    va_list ap;
    va_start(ap, flags);
    while (qobj *field = hashNextField(&ap, flags)) {
        if (flags & QUARVMODULE_HASH_EXISTS) {
            int *existsptr = va_arg(ap, int *);
            *existsptr = o != nullptr && hashTypeExists(o, szFromObj(field));
        } else {
            auto **valueptr = va_arg(ap, qobj **);
            qobj *v = o != nullptr ? hashTypeGetValueObject(o, szFromObj(field)) : nullptr;
            if (v != nullptr) {
                // A compact hash keeps integers as integers; the module reads its string as text.
                qobj *text = getDecodedObject(v);
                decrRefCount(v);
                v = text;
            }
            *valueptr = v != nullptr ? queueString(key->ctx, v) : nullptr;
        }
        decrRefCount(field);
    }
    va_end(ap);
    return QUARVMODULE_OK;
}

stream *streamOf(const QuarvModuleKey *key) { return static_cast<stream *>(ptrFromObj(key->value)); }

// The common refusals of the stream calls: 0 when the call may go on, else -1 with errno set.
int streamCheck(const QuarvModuleKey *key, bool write) {
    if (key == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A missing key fails this test too, so ENOTSUP stands for no value as well as for a value of
    // another type.
    if (!isType(key, OBJ_STREAM)) {
        errno = ENOTSUP;
        return -1;
    }
    if (write && !keyWritable(key)) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

// argv holds fields and values in turn, so numfields 2 means 4 entries. Without the AUTOID flag id
// is the wanted ID; with it id may be null. Whenever id is given, it receives the ID that was
// stored.
int QM_StreamAdd(QuarvModuleKey *key, int flags, QuarvModuleStreamID *id, qobj **argv, long numfields) {
    const bool autoid = (flags & QUARVMODULE_STREAM_ADD_AUTOID) != 0;
    if (key == nullptr || (numfields != 0 && argv == nullptr) || (flags & ~QUARVMODULE_STREAM_ADD_AUTOID) ||
        (!autoid && id == nullptr) || numfields < 0) {
        errno = EINVAL;
        return QUARVMODULE_ERR;
    }
    if (key->value != nullptr && key->value->type != OBJ_STREAM) {
        errno = ENOTSUP;
        return QUARVMODULE_ERR;
    }
    if (!keyWritable(key)) {
        errno = EBADF;
        return QUARVMODULE_ERR;
    }
    // 0-0 is refused as an entry ID, and the iterator calls below rely on it as their mark for no
    // current entry.
    if (!autoid && id->ms == 0 && id->seq == 0) {
        errno = EDOM;
        return QUARVMODULE_ERR;
    }
    const bool created = key->value == nullptr;
    if (created) moduleCreateEmptyKey(key, QUARVMODULE_KEYTYPE_STREAM);
    stream *s = streamOf(key);
    // After the greatest possible ID no later one exists. A stream created just above cannot be in
    // this state, so there is nothing to clean up here.
    if (isMaxID(s->last_id)) {
        errno = EFBIG;
        return QUARVMODULE_ERR;
    }
    streamID use_id, added;
    if (!autoid) use_id = streamID{id->ms, id->seq};
    if (streamAppendItem(s, argv, numfields, &added, autoid ? nullptr : &use_id) == -1) {
        // Removing the key may overwrite errno, and the module needs the reason that
        // streamAppendItem gave.
        const int err = errno;
        // A refused first entry leaves no empty stream behind.
        if (created) moduleDelKeyIfEmpty(key);
        errno = err;
        return QUARVMODULE_ERR;
    }
    // A new key wakes blocked readers when added; an existing one when the handle closes.
    if (!created) key->u.stream.signalready = 1;
    if (id != nullptr) {
        id->ms = added.ms;
        id->seq = added.seq;
    }
    return QUARVMODULE_OK;
}

// Refused while an iterator runs, because it would change entries underneath it;
// QM_StreamIteratorDelete is the call for that case. A stream that loses its last entry here stays
// as an empty key.
int QM_StreamDelete(QuarvModuleKey *key, QuarvModuleStreamID *id) {
    if (id == nullptr) {
        errno = EINVAL;
        return QUARVMODULE_ERR;
    }
    if (streamCheck(key, true) != 0) return QUARVMODULE_ERR;
    if (key->iter != nullptr) {
        errno = EBADF;
        return QUARVMODULE_ERR;
    }
    const streamID sid{id->ms, id->seq};
    if (!streamDeleteItem(streamOf(key), &sid)) {
        errno = ENOENT;
        return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}

int QM_StreamIteratorStart(QuarvModuleKey *key, int flags, QuarvModuleStreamID *start, QuarvModuleStreamID *end) {
    constexpr int kFlags = QUARVMODULE_STREAM_ITERATOR_EXCLUSIVE | QUARVMODULE_STREAM_ITERATOR_REVERSE;
    if (key == nullptr || (flags & ~kFlags)) {
        errno = EINVAL;
        return QUARVMODULE_ERR;
    }
    if (streamCheck(key, false) != 0) return QUARVMODULE_ERR;
    if (key->iter != nullptr) {
        errno = EBADF;
        return QUARVMODULE_ERR;
    }
    const bool exclusive = (flags & QUARVMODULE_STREAM_ITERATOR_EXCLUSIVE) != 0;
    streamID lower{0, 0}, upper{0, 0};
    if (start != nullptr) {
        lower = streamID{start->ms, start->seq};
        // The stream iterator takes inclusive bounds, so an exclusive one is moved by a single ID:
        // start 5-3 becomes 5-4, and end 7-0 becomes 6-18446744073709551615. This fails for the
        // greatest ID as start and for 0-0 as end, which have no such neighbour.
        if (exclusive && streamIncrID(&lower) != 0) {
            errno = EDOM;
            return QUARVMODULE_ERR;
        }
    }
    if (end != nullptr) {
        upper = streamID{end->ms, end->seq};
        if (exclusive && streamDecrID(&upper) != 0) {
            errno = EDOM;
            return QUARVMODULE_ERR;
        }
    }
    // Allocated only after all checks, so a refused start leaves iter null and the module can try
    // again.
    key->iter = static_cast<streamIterator *>(zmalloc(sizeof(streamIterator)));
    // start is the lower bound in both directions; the REVERSE flag changes only the order of the
    // walk. A missing bound is passed as null and leaves that side open.
    streamIteratorStart(key->iter, streamOf(key), start != nullptr ? &lower : nullptr,
                        end != nullptr ? &upper : nullptr, (flags & QUARVMODULE_STREAM_ITERATOR_REVERSE) ? 1 : 0);
    key->u.stream.currentid = streamID{0, 0};
    key->u.stream.numfieldsleft = 0;
    return QUARVMODULE_OK;
}

// The iterator checks shared by the calls that need one running.
int streamIterCheck(const QuarvModuleKey *key, bool write) {
    if (streamCheck(key, write) != 0) return -1;
    if (key->iter == nullptr) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

// Has to come before another QM_StreamIteratorStart, QM_StreamDelete or QM_StringSet on this
// handle, since they refuse a running iterator. moduleCloseKey does the same work if the handle is
// closed first.
int QM_StreamIteratorStop(QuarvModuleKey *key) {
    if (streamIterCheck(key, false) != 0) return QUARVMODULE_ERR;
    streamIteratorStop(key->iter);
    zfree(key->iter);
    key->iter = nullptr;
    return QUARVMODULE_OK;
}

// Moves to the next entry and notes its ID and field count for the field and delete calls. At the
// end it fails with ENOENT but keeps the iterator, which still has to be stopped.
int QM_StreamIteratorNextID(QuarvModuleKey *key, QuarvModuleStreamID *id, long *numfields) {
    if (streamIterCheck(key, false) != 0) return QUARVMODULE_ERR;
    auto &st = key->u.stream;
    // The stream iterator moves on only once the current entry's fields are read.
    while (st.numfieldsleft > 0) {
        // If an entry has 3 fields and the module read one, the other two are read and thrown away
        // here.
        unsigned char *f, *v;
        int64_t fl, vl;
        streamIteratorGetField(key->iter, &f, &v, &fl, &vl);
        st.numfieldsleft--;
    }
    streamID sid;
    int64_t nf;
    if (!streamIteratorGetID(key->iter, &sid, &nf)) {
        st.currentid = streamID{0, 0};
        st.numfieldsleft = 0;
        errno = ENOENT;
        return QUARVMODULE_ERR;
    }
    st.currentid = sid;
    st.numfieldsleft = nf;
    if (id != nullptr) {
        id->ms = sid.ms;
        id->seq = sid.seq;
    }
    if (numfields != nullptr) *numfields = static_cast<long>(nf);
    return QUARVMODULE_OK;
}

// Reads from the entry that QM_StreamIteratorNextID returned last, and fails with ENOENT before
// the first entry or after the last field. A null output pointer leaves that string out, but the
// field is consumed all the same.
int QM_StreamIteratorNextField(QuarvModuleKey *key, qobj **field_ptr, qobj **value_ptr) {
    if (streamIterCheck(key, false) != 0) return QUARVMODULE_ERR;
    auto &st = key->u.stream;
    if (st.numfieldsleft <= 0) {
        errno = ENOENT;
        return QUARVMODULE_ERR;
    }
    unsigned char *f, *v;
    int64_t fl, vl;
    streamIteratorGetField(key->iter, &f, &v, &fl, &vl);
    st.numfieldsleft--;
    if (field_ptr != nullptr)
        *field_ptr = queueString(key->ctx, createRawStringObject(reinterpret_cast<char *>(f), fl));
    if (value_ptr != nullptr)
        *value_ptr = queueString(key->ctx, createRawStringObject(reinterpret_cast<char *>(v), vl));
    return QUARVMODULE_OK;
}

int QM_StreamIteratorDelete(QuarvModuleKey *key) {
    if (streamIterCheck(key, true) != 0) return QUARVMODULE_ERR;
    auto &st = key->u.stream;
    // 0-0 means that no entry is current: before the first one, after the end, or after a delete.
    // A second delete therefore needs QM_StreamIteratorNextID in between.
    if (st.currentid.ms == 0 && st.currentid.seq == 0) {
        errno = ENOENT;
        return QUARVMODULE_ERR;
    }
    streamIteratorRemoveEntry(key->iter, &st.currentid);
    st.currentid = streamID{0, 0};
    // The unread fields went with the entry, so the next QM_StreamIteratorNextID must not try to
    // skip them.
    st.numfieldsleft = 0;
    return QUARVMODULE_OK;
}

// Returns the number of entries removed, or -1 with errno set. With the APPROX flag only whole
// nodes are dropped, so more than length entries may remain. A stream trimmed to 0 stays as an
// empty key.
long long QM_StreamTrimByLength(QuarvModuleKey *key, int flags, long long length) {
    if (key == nullptr || (flags & ~QUARVMODULE_STREAM_TRIM_APPROX) || length < 0) {
        errno = EINVAL;
        return -1;
    }
    if (streamCheck(key, true) != 0) return -1;
    return streamTrimByLength(streamOf(key), length, (flags & QUARVMODULE_STREAM_TRIM_APPROX) ? 1 : 0);
}

// Removes the entries whose ID is below id; an entry with exactly that ID stays. The results and
// the APPROX flag work as in QM_StreamTrimByLength.
long long QM_StreamTrimByID(QuarvModuleKey *key, int flags, QuarvModuleStreamID *id) {
    if (key == nullptr || (flags & ~QUARVMODULE_STREAM_TRIM_APPROX) || id == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (streamCheck(key, true) != 0) return -1;
    return streamTrimByID(streamOf(key), streamID{id->ms, id->seq}, (flags & QUARVMODULE_STREAM_TRIM_APPROX) ? 1 : 0);
}

}  // namespace

// Names are given without their QM_ prefix. Most of these functions are local to this file, so
// they have to be registered from here, and a new call needs its own entry in this list.
void moduleRegisterKeyApi() {
    REGISTER_API(GetSelectedDb);
    REGISTER_API(SelectDb);
    REGISTER_API(OpenKey);
    REGISTER_API(CloseKey);
    REGISTER_API(KeyType);
    REGISTER_API(ValueLength);
    REGISTER_API(DeleteKey);
    REGISTER_API(UnlinkKey);
    REGISTER_API(GetExpire);
    REGISTER_API(SetExpire);
    REGISTER_API(ResetDataset);
    REGISTER_API(DbSize);
    REGISTER_API(RandomKey);
    REGISTER_API(SignalModifiedKey);
    REGISTER_API(GetKeyNameFromModuleKey);
    REGISTER_API(StringSet);
    REGISTER_API(StringDMA);
    REGISTER_API(StringTruncate);
    REGISTER_API(ListPush);
    REGISTER_API(ListPop);
    REGISTER_API(GetLRU);
    REGISTER_API(SetLRU);
    REGISTER_API(GetLFU);
    REGISTER_API(SetLFU);
    REGISTER_API(ZsetAdd);
    REGISTER_API(ZsetIncrby);
    REGISTER_API(ZsetScore);
    REGISTER_API(ZsetRem);
    REGISTER_API(ZsetRangeStop);
    REGISTER_API(ZsetFirstInScoreRange);
    REGISTER_API(ZsetLastInScoreRange);
    REGISTER_API(ZsetFirstInLexRange);
    REGISTER_API(ZsetLastInLexRange);
    REGISTER_API(ZsetRangeCurrentElement);
    REGISTER_API(ZsetRangeNext);
    REGISTER_API(ZsetRangePrev);
    REGISTER_API(ZsetRangeEndReached);
    REGISTER_API(HashSet);
    REGISTER_API(HashGet);
    REGISTER_API(StreamAdd);
    REGISTER_API(StreamDelete);
    REGISTER_API(StreamIteratorStart);
    REGISTER_API(StreamIteratorStop);
    REGISTER_API(StreamIteratorNextID);
    REGISTER_API(StreamIteratorNextField);
    REGISTER_API(StreamIteratorDelete);
    REGISTER_API(StreamTrimByLength);
    REGISTER_API(StreamTrimByID);
}
