// Sorted sets: every Z command and the range arguments they parse; the value is in zset.cpp.
// The range reads all go through one engine whose output a small handler either writes to
// the client or stores (ZRANGESTORE); union, intersection and difference build a large set
// and store it or send it through that same engine.

#include "t_zset.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "blocked.h"
#include "commands.h"
#include "db.h"
#include "dbcommands.h"
#include "dict.h"
#include "intset.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "replies.h"
#include "server.h"
#include "util.h"
#include "zmalloc.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType setAccumulatorDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr,
                                   nullptr};

// ---- Range arguments ----

// One score bound: "(" makes it exclusive; the rest must parse whole as a double, not NaN.
static int zslParseRangeItem(qobj *o, double *value, int *ex) {
    // An integer-encoded argument keeps its number in the object's pointer itself, so it is read
    // by a cast and not as text. A plain integer carries no "(", so the bound is inclusive.
    if (o->encoding == OBJ_ENCODING_INT) {
        *value = static_cast<double>(reinterpret_cast<long>(ptrFromObj(o)));
        *ex = 0;
        return 0;
    }
    const char *s = szFromObj(o);
    *ex = s[0] == '(';
    // Steps past the bracket so strtod sees just the number: "(1.5" gives 1.5 with ex set to 1,
    // and "1.5" gives 1.5 with ex set to 0.
    if (*ex) s++;
    char *eptr;
    *value = strtod(s, &eptr);
    // strtod stops at the first character it can't use, so anything left over means the argument
    // was not wholly a number: "3abc" stops at "a" and is refused. NaN is refused because it has
    // no place in an order of scores.
    if (eptr[0] != '\0' || std::isnan(*value)) return -1;
    return 0;
}

// Fills rng from the two arguments and returns 0, or -1 when either fails to parse. After a -1 the
// spec may be half filled, so callers reply with an error and don't use it. No check is made that
// min is at most max.
int zslParseRange(qobj *min, qobj *max, zrangespec *rng) {
    rng->minex = rng->maxex = 0;
    if (zslParseRangeItem(min, &rng->min, &rng->minex) != 0) return -1;
    if (zslParseRangeItem(max, &rng->max, &rng->maxex) != 0) return -1;
    return 0;
}

// Turns one member bound into a string and an exclusive flag. "-" and "+" stand for the two ends
// and yield shared sentinel strings, while "[abc" and "(abc" yield a newly allocated "abc",
// inclusive and exclusive. Since *dest can be either kind, it must be released through
// zslFreeLexRange and not with a direct sdsfree.
int zslParseLexRangeItem(qobj *item, sds *dest, int *ex) {
    const char *c = szFromObj(item);
    // The length comes from the sds header, so a member bound may hold zero bytes and still be
    // copied in full.
    const size_t len = sdslen(szFromObj(item));
    switch (c[0]) {
    case '+':
        // The sign must stand alone: "+x" is an error and not a bound starting with a plus.
        if (c[1] != '\0') return -1;
        *ex = 1;
        *dest = shared.maxstring;
        return 0;
    case '-':
        if (c[1] != '\0') return -1;
        *ex = 1;
        *dest = shared.minstring;
        return 0;
    case '(':
        *ex = 1;
        *dest = sdsnewlen(c + 1, len - 1);
        return 0;
    case '[':
        *ex = 0;
        *dest = sdsnewlen(c + 1, len - 1);
        return 0;
    default: return -1;
    }
}

// The sentinels are told apart by pointer, not by content: they are shared across the server and
// must outlive every range, so just the strings allocated by the parser are freed. A null bound,
// left by a parse that stopped early, is skipped.
static void zslFreeLexRangeItem(sds item) {
    if (item != nullptr && item != shared.minstring && item != shared.maxstring) sdsfree(item);
}

// Parses both bounds. On success the caller owns the range and must pass it to zslFreeLexRange
// exactly once. On -1 nothing is left to free, and the caller must not free it, because the
// pointers may be unset or already released.
int zslParseLexRange(qobj *min, qobj *max, zlexrangespec *rng) {
    // Member bounds are text: an integer-encoded argument cannot start with a bracket.
    if (min->encoding == OBJ_ENCODING_INT || max->encoding == OBJ_ENCODING_INT) return -1;
    // Both pointers are cleared first because the failure path below frees both, even when the
    // first bound fails and the second was never parsed.
    rng->min = rng->max = nullptr;
    if (zslParseLexRangeItem(min, &rng->min, &rng->minex) == -1 ||
        zslParseLexRangeItem(max, &rng->max, &rng->maxex) == -1) {
        zslFreeLexRange(rng);
        return -1;
    }
    return 0;
}

void zslFreeLexRange(zlexrangespec *rng) {
    zslFreeLexRangeItem(rng->min);
    zslFreeLexRangeItem(rng->max);
}

// Replies with one member taken from a compact entry. A null sval marks an entry held as an
// integer, whose value is then in lval.
void zsetReplyFromZiplistEntry(client *c, ziplistEntry *e) {
    if (e->sval != nullptr)
        addReplyBulkCBuffer(c, e->sval, e->slen);
    else
        addReplyBulkLongLong(c, e->lval);
}

// ---- ZADD, ZINCRBY, ZREM, ZREMRANGEBY* ----

namespace {

struct zaddOption {
    const char *word;
    int flag;
};
// CH is the command's own (it shapes the reply); the others go to zsetAdd.
constexpr int ZADD_OPT_CH = 1 << 8;
constexpr zaddOption kZaddOptions[] = {{"nx", ZADD_IN_NX}, {"xx", ZADD_IN_XX}, {"ch", ZADD_OPT_CH},
                                       {"incr", ZADD_IN_INCR}, {"gt", ZADD_IN_GT}, {"lt", ZADD_IN_LT}};

// Returns the flag of an option word, compared without regard to case, or 0 when the word is not
// an option. ZADD takes that 0 as the sign that the score and member pairs begin.
int zaddOptionFlag(const char *word) {
    for (const zaddOption &opt : kZaddOptions)
        if (strcasecmp(word, opt.word) == 0) return opt.flag;
    return 0;
}

}  // namespace

// Shared body of ZADD and ZINCRBY; the latter arrives with the INCR flag already set. It runs in a
// fixed order: options, compatibility checks, all scores parsed, key looked up or created, pairs
// applied, reply, then notifications. Errors found before the lookup leave the keyspace untouched.
static void zaddGenericCommand(client *c, int flags) {
    qobj *key = c->argv[1];
    int scoreidx = 2;
    // Options are read until the first word that isn't one, so scoreidx ends on the first score.
    // For "ZADD k NX CH 1 a" the options are at 2 and 3, and scoreidx is 4.
    for (; scoreidx < c->argc; scoreidx++) {
        const int opt = zaddOptionFlag(szFromObj(c->argv[scoreidx]));
        if (opt == 0) break;
        flags |= opt;
    }
    const bool incr = flags & ZADD_IN_INCR, nx = flags & ZADD_IN_NX, xx = flags & ZADD_IN_XX;
    const bool gt = flags & ZADD_IN_GT, lt = flags & ZADD_IN_LT, ch = flags & ZADD_OPT_CH;
    // CH is removed before the flags travel on, since zsetAdd is meant to see just the ZADD_IN_*
    // bits.
    flags &= ~ZADD_OPT_CH;

    long elements = c->argc - scoreidx;
    // What remains must be whole score and member pairs, and at least one: four arguments make two
    // pairs, three are a syntax error.
    if (elements % 2 != 0 || elements == 0) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    elements /= 2;
    if (nx && xx) {
        addReplyError(c, "XX and NX options at the same time are not compatible");
        return;
    }
    if ((gt && nx) || (lt && nx) || (gt && lt)) {
        addReplyError(c, "GT, LT, and/or NX options at the same time are not compatible");
        return;
    }
    // INCR replies with a single resulting score, so it can't be combined with several pairs.
    if (incr && elements > 1) {
        addReplyError(c, "INCR option supports a single increment-element pair");
        return;
    }

    // Every score is checked before anything changes.
    double scoreOne;
    // A single pair uses the local variable and saves an allocation. The heap array exists only
    // for two or more pairs, which is why freeScores compares the pointer before freeing.
    double *scores = elements == 1 ? &scoreOne : static_cast<double *>(zmalloc(sizeof(double) * elements));
    auto freeScores = [&] {
        if (scores != &scoreOne) zfree(scores);
    };
    for (long j = 0; j < elements; j++) {
        if (getDoubleFromObjectOrReply(c, c->argv[scoreidx + j * 2], &scores[j], nullptr) != C_OK) {
            freeScores();
            return;
        }
    }

    long added = 0, updated = 0, processed = 0;
    double score = 0;
    qobj *zobj = lookupKeyWrite(c->db, key);
    if (checkType(c, zobj, OBJ_ZSET)) {
        freeScores();
        return;
    }
    bool fReply = true;
    // With XX a missing key stays missing, because there is nothing to update. Otherwise the set
    // is created here, before the pairs are applied.
    if (zobj == nullptr && !xx) {
        const size_t firstlen = sdslen(szFromObj(c->argv[scoreidx + 1]));
        // The starting encoding is picked from the configured limits and the first member's length
        // alone. With a value limit of 64, a first member of 65 bytes starts as a skiplist and one
        // of 64 bytes as a ziplist; an entry limit of 0 turns the ziplist off.
        zobj = (g_pserver->zset_max_ziplist_entries == 0 || g_pserver->zset_max_ziplist_value < firstlen)
                   ? createZsetObject()
                   : createZsetZiplistObject();
        dbAdd(c->db, key, zobj);
    }
    if (zobj != nullptr) {
        for (long j = 0; j < elements; j++) {
            int retflags = 0;
            const sds ele = szFromObj(c->argv[scoreidx + 1 + j * 2]);
            // zsetAdd fails when the resulting score would be NaN, for example when -inf is added
            // to a stored +inf. The error is then the whole reply, and fReply keeps the normal
            // reply below from being sent too.
            if (!zsetAdd(zobj, scores[j], ele, flags, &retflags, &score)) {
                addReplyError(c, "resulting score is not a number (NaN)");
                fReply = false;
                break;
            }
            if (retflags & ZADD_OUT_ADDED) added++;
            if (retflags & ZADD_OUT_UPDATED) updated++;
            // A pair counts as processed unless an option such as NX, XX, GT or LT turned it into
            // a no-op. This count decides between a score and a null in the INCR reply.
            if (!(retflags & ZADD_OUT_NOP)) processed++;
        }
        if (fReply) g_pserver->dirty += added + updated;
    }
    if (fReply) {
        // INCR answers with the new score, or null when the options blocked the change or XX met a
        // missing key. Plain ZADD answers with the number of members added, and CH adds those
        // whose score changed: two new and one updated give 2 without CH and 3 with it.
        if (incr) {
            if (processed != 0)
                addReplyDouble(c, score);
            else
                addReplyNull(c);
        } else {
            addReplyLongLong(c, ch ? added + updated : added);
        }
    }
    freeScores();
    // Watchers and subscribers are told just when something changed; a call that re-sends existing
    // scores stays silent.
    if (added != 0 || updated != 0) {
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_ZSET, incr ? "zincr" : "zadd", key, c->db->id);
    }
}

void zaddCommand(client *c) { zaddGenericCommand(c, ZADD_IN_NONE); }

void zincrbyCommand(client *c) { zaddGenericCommand(c, ZADD_IN_INCR); }

// Removes the listed members and replies with how many were present. A member named twice counts
// once, since the second removal finds nothing.
void zremCommand(client *c) {
    qobj *key = c->argv[1];
    qobj *zobj = lookupKeyWriteOrReply(c, key, shared.czero);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;
    long deleted = 0;
    bool keyremoved = false;
    for (int j = 2; j < c->argc; j++) {
        if (zsetDel(zobj, szFromObj(c->argv[j]))) deleted++;
        // An emptied sorted set may not stay in the keyspace, so the key is deleted at once. The
        // loop must stop here as well, because zobj may no longer be used after dbDelete.
        if (zsetLength(zobj) == 0) {
            dbDelete(c->db, key);
            keyremoved = true;
            break;
        }
    }
    if (deleted != 0) {
        // The "zrem" event goes out before "del", so subscribers hear the cause before the key's
        // disappearance.
        notifyKeyspaceEvent(NOTIFY_ZSET, "zrem", key, c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        signalModifiedKey(c, c->db, key);
        g_pserver->dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

// Shared body of the three ZREMRANGEBY* commands. The bounds are parsed before the key is looked
// up, so a malformed range is an error even when the key is missing. After that point, exits go
// through cleanup, which releases the member bounds.
static void zremrangeGenericCommand(client *c, zrange_type rangetype) {
    qobj *key = c->argv[1];
    zrangespec range;
    zlexrangespec lexrange;
    long long start = 0, end = 0;
    bool fLex = false;

    switch (rangetype) {
    case ZRANGE_RANK:
        if (getLongLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != C_OK ||
            getLongLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != C_OK)
            return;
        break;
    case ZRANGE_SCORE:
        if (zslParseRange(c->argv[2], c->argv[3], &range) != 0) {
            addReplyError(c, "min or max is not a float");
            return;
        }
        break;
    case ZRANGE_LEX:
        if (zslParseLexRange(c->argv[2], c->argv[3], &lexrange) != 0) {
            addReplyError(c, "min or max not valid string range item");
            return;
        }
        // Set only after a successful parse, because a failed one has already released its bounds
        // and cleanup must not release them again.
        fLex = true;
        break;
    default: serverPanic("unknown rangetype %d", static_cast<int>(rangetype));
    }

    unsigned long deleted = 0;
    bool keyremoved = false;
    qobj *zobj = lookupKeyWriteOrReply(c, key, shared.czero);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) goto cleanup;

    if (rangetype == ZRANGE_RANK) {
        const long long llen = static_cast<long long>(zsetLength(zobj));
        // Negative ranks count from the end, and a start before the first member is moved to 0.
        // With 5 members, -2 and -1 become 3 and 4, while -100 and 1 become 0 and 1. An end still
        // negative after the shift is below start, so the range is empty.
        if (start < 0) start = llen + start;
        if (end < 0) end = llen + end;
        if (start < 0) start = 0;
        if (start > end || start >= llen) {
            addReply(c, shared.czero);
            goto cleanup;
        }
        if (end >= llen) end = llen - 1;
    }

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        switch (rangetype) {
        case ZRANGE_RANK:
            // The delete functions take ranks counted from 1, while the command counts from 0:
            // ranks 0 to 2 are passed as 1 to 3.
            zl = zzlDeleteRangeByRank(zl, static_cast<unsigned int>(start + 1), static_cast<unsigned int>(end + 1),
                                      &deleted);
            break;
        case ZRANGE_SCORE: zl = zzlDeleteRangeByScore(zl, &range, &deleted); break;
        default: zl = zzlDeleteRangeByLex(zl, &lexrange, &deleted); break;
        }
        // Deleting can move the ziplist in memory, so the returned pointer must be stored back in
        // the object before anything reads the set again.
        zobj->setptr(zl);
        if (zzlLength(zl) == 0) {
            dbDelete(c->db, key);
            keyremoved = true;
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        auto *zs = static_cast<zset *>(ptrFromObj(zobj));
        switch (rangetype) {
        case ZRANGE_RANK:
            // The skiplist and the dict hold the same members, so the dict is passed along to have
            // both trimmed together.
            deleted = zslDeleteRangeByRank(zs->zsl, static_cast<unsigned int>(start + 1),
                                           static_cast<unsigned int>(end + 1), zs->dict);
            break;
        case ZRANGE_SCORE: deleted = zslDeleteRangeByScore(zs->zsl, &range, zs->dict); break;
        default: deleted = zslDeleteRangeByLex(zs->zsl, &lexrange, zs->dict); break;
        }
        if (htNeedsResize(zs->dict)) dictResize(zs->dict);
        // The dict's size serves as the member count. The emptiness test comes after the resize
        // because dbDelete may release the whole set, dict included.
        if (dictSize(zs->dict) == 0) {
            dbDelete(c->db, key);
            keyremoved = true;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }

    if (deleted != 0) {
        // Indexed by the range type, so the names must stay in the order of the zrange_type
        // values. The null first slot belongs to ZRANGE_AUTO, which the switch at the top doesn't
        // accept.
        static const char *const events[] = {nullptr, "zremrangebyrank", "zremrangebyscore", "zremrangebylex"};
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_ZSET, events[rangetype], key, c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
    }
    g_pserver->dirty += deleted;
    addReplyLongLong(c, static_cast<long long>(deleted));

cleanup:
    // Reached on success, on a missing key, on a wrong type and on an empty rank range alike, so
    // the member bounds are released once on each path.
    if (fLex) zslFreeLexRange(&lexrange);
}

void zremrangebyrankCommand(client *c) { zremrangeGenericCommand(c, ZRANGE_RANK); }

void zremrangebyscoreCommand(client *c) { zremrangeGenericCommand(c, ZRANGE_SCORE); }

void zremrangebylexCommand(client *c) { zremrangeGenericCommand(c, ZRANGE_LEX); }

// ---- Range queries ----

namespace {

// AUTO means the command leaves the direction open, so the REV option is accepted. The older
// commands pass a fixed direction, and for them "rev" is a syntax error.
enum zrange_direction { ZRANGE_DIRECTION_AUTO = 0, ZRANGE_DIRECTION_FORWARD = 1, ZRANGE_DIRECTION_REVERSE = 2 };
enum zrange_consumer_type { ZRANGE_CONSUMER_TYPE_CLIENT = 0, ZRANGE_CONSUMER_TYPE_INTERNAL = 1 };

// Where a range read sends what it finds: to the client, or into a new set (ZRANGESTORE).
struct zrange_result_handler {
    // Records which set of callbacks zrangeResultHandlerInit installed.
    zrange_consumer_type type;
    ::client *client;
    // Used by the storing form. dstkey is borrowed from the client's arguments, while dstobj is
    // created by the begin callback and its reference is dropped by the finalize callback.
    qobj *dstkey;
    qobj *dstobj;
    // Marks the place in the client's reply where the array length goes once the number of results
    // is known.
    replyDeferred userdata;
    int withscores;
    // Set when each member and its score are sent as an array of two, as QSP3 wants; the storing
    // callbacks don't look at it.
    int should_emit_array_length;
    // The engine calls begin once before the first element and finalize once after the last, also
    // for an empty result. Skipping finalize would leave a client's reply without its length, or a
    // stored result neither saved nor released.
    void (*beginResultEmission)(zrange_result_handler *handler);
    void (*finalizeResultEmission)(zrange_result_handler *handler, size_t result_count);
    void (*emitResultFromCBuffer)(zrange_result_handler *handler, const void *value, size_t value_length_in_bytes,
                                  double score);
    void (*emitResultFromLongLong)(zrange_result_handler *handler, long long value, double score);
};

// A score or member range doesn't know its size until it has been walked, so the array length is
// left open here and filled in by the finalize callback.
void zrangeResultBeginClient(zrange_result_handler *handler) { handler->userdata = addReplyDeferredLen(handler->client); }

void zrangeResultEmitCBufferToClient(zrange_result_handler *handler, const void *value, size_t len, double score) {
    if (handler->should_emit_array_length) addReplyArrayLen(handler->client, 2);
    addReplyBulkCBuffer(handler->client, value, len);
    if (handler->withscores) addReplyDouble(handler->client, score);
}

void zrangeResultEmitLongLongToClient(zrange_result_handler *handler, long long value, double score) {
    if (handler->should_emit_array_length) addReplyArrayLen(handler->client, 2);
    addReplyBulkLongLong(handler->client, value);
    if (handler->withscores) addReplyDouble(handler->client, score);
}

// Closes the length opened by the begin callback. Three members with scores give 6 elements in
// QSP2, and 3 in QSP3, where each element is itself a pair.
void zrangeResultFinalizeClient(zrange_result_handler *handler, size_t result_count) {
    // QSP2 sends scores flat beside their members; QSP3 pairs them.
    if (handler->withscores && handler->client->qsp == 2) result_count *= 2;
    setDeferredArrayLen(handler->client, handler->userdata, static_cast<long>(result_count));
}

// Results gather in a fresh object and reach the keyspace only in finalize. ZRANGESTORE can
// therefore name its source as its destination without changing the set while it is being read.
void zrangeResultBeginStore(zrange_result_handler *handler) { handler->dstobj = createZsetZiplistObject(); }

void zrangeResultEmitCBufferForStore(zrange_result_handler *handler, const void *value, size_t len, double score) {
    int retflags = 0;
    sds ele = sdsnewlen(value, len);
    const int retval = zsetAdd(handler->dstobj, score, ele, ZADD_IN_NONE, &retflags, nullptr);
    // The temporary string is freed here whether or not the member was added, so zsetAdd must not
    // keep this pointer.
    sdsfree(ele);
    serverAssert(retval);
}

void zrangeResultEmitLongLongForStore(zrange_result_handler *handler, long long value, double score) {
    int retflags = 0;
    sds ele = sdsfromlonglong(value);
    const int retval = zsetAdd(handler->dstobj, score, ele, ZADD_IN_NONE, &retflags, nullptr);
    sdsfree(ele);
    serverAssert(retval);
}

// Ends ZRANGESTORE. A non-empty result replaces whatever dstkey held; an empty one deletes dstkey,
// because empty sorted sets are not stored. The reply is the number of members stored.
void zrangeResultFinalizeStore(zrange_result_handler *handler, size_t result_count) {
    client *c = handler->client;
    if (result_count != 0) {
        setKey(c, c->db, handler->dstkey, handler->dstobj);
        addReplyLongLong(c, static_cast<long long>(result_count));
        notifyKeyspaceEvent(NOTIFY_ZSET, "zrangestore", handler->dstkey, c->db->id);
        g_pserver->dirty++;
    } else {
        addReply(c, shared.czero);
        // Events and the dirty count follow only if a key was really there to delete; otherwise
        // the command changed nothing.
        if (dbDelete(c->db, handler->dstkey)) {
            signalModifiedKey(c, c->db, handler->dstkey);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", handler->dstkey, c->db->id);
            g_pserver->dirty++;
        }
    }
    // Drops the reference made by the begin callback. After setKey the database holds its own, and
    // for an empty result this frees the object.
    decrRefCount(handler->dstobj);
}

// Clears the handler and installs the callbacks for the chosen destination. Scores and pair arrays
// start switched off, and for the storing form the caller must still set dstkey.
void zrangeResultHandlerInit(zrange_result_handler *handler, client *client, zrange_consumer_type type) {
    memset(static_cast<void *>(handler), 0, sizeof(*handler));
    handler->client = client;
    handler->type = type;
    if (type == ZRANGE_CONSUMER_TYPE_CLIENT) {
        handler->beginResultEmission = zrangeResultBeginClient;
        handler->finalizeResultEmission = zrangeResultFinalizeClient;
        handler->emitResultFromCBuffer = zrangeResultEmitCBufferToClient;
        handler->emitResultFromLongLong = zrangeResultEmitLongLongToClient;
    } else {
        handler->beginResultEmission = zrangeResultBeginStore;
        handler->finalizeResultEmission = zrangeResultFinalizeStore;
        handler->emitResultFromCBuffer = zrangeResultEmitCBufferForStore;
        handler->emitResultFromLongLong = zrangeResultEmitLongLongForStore;
    }
}

void zrangeResultHandlerScoreEmissionEnable(zrange_result_handler *handler) { handler->withscores = 1; }

// Emits the member at eptr with its score (read only when wanted).
void emitZiplistPair(zrange_result_handler *handler, unsigned char *eptr, unsigned char *sptr, bool withscores) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    serverAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));
    // Without withscores the callback receives 0 in place of the score. The client callback then
    // doesn't print it; a caller that stores must pass withscores as true, or each member would be
    // saved with score 0.
    const double score = withscores ? zzlGetScore(sptr) : 0;
    if (vstr == nullptr)
        handler->emitResultFromLongLong(handler, vlong, score);
    else
        handler->emitResultFromCBuffer(handler, vstr, vlen, score);
}

}  // namespace

// Emits the members with ranks start to end, both included, counted from the low end, or from the
// high end when reverse is set. Besides the range commands, it also sends the results of ZUNION,
// ZINTER and ZDIFF and the whole-set case of ZRANDMEMBER.
static void genericZrangebyrankCommand(zrange_result_handler *handler, qobj *zobj, long start, long end,
                                       int withscores, int reverse) {
    const long llen = static_cast<long>(zsetLength(zobj));
    // Resolves negative ranks: with 5 members, -3 to -1 becomes 2 to 4. An end of -100 becomes
    // -95, which is below start and so falls into the empty case.
    if (start < 0) start = llen + start;
    if (end < 0) end = llen + end;
    if (start < 0) start = 0;

    handler->beginResultEmission(handler);
    if (start > end || start >= llen) {
        handler->finalizeResultEmission(handler, 0);
        return;
    }
    if (end >= llen) end = llen - 1;
    // Both ends are included, so ranks 1 to 3 give 3 members. rangelen is kept for the final
    // length while remaining is counted down.
    const long rangelen = (end - start) + 1;
    long remaining = rangelen;

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        // A ziplist stores member and score side by side, so rank r sits at entry 2r. From the
        // tail, -1 is the last score and -2 the last member: reverse start 0 maps to -2 and start
        // 1 to -4.
        unsigned char *eptr = reverse ? ziplistIndex(zl, static_cast<int>(-2 - 2 * start))
                                      : ziplistIndex(zl, static_cast<int>(2 * start));
        serverAssert(eptr != NULL);
        unsigned char *sptr = ziplistNext(zl, eptr);
        while (remaining-- > 0) {
            serverAssert(eptr != NULL && sptr != NULL);
            emitZiplistPair(handler, eptr, sptr, withscores);
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        // Skiplist ranks count from 1. With 5 members and start 2, the forward walk begins at rank
        // 3 and the reverse walk at 5 - 2 = 3, the third from the top. Start 0 takes the first or
        // last node directly and avoids the search.
        zskiplist *zsl = static_cast<zset *>(ptrFromObj(zobj))->zsl;
        zskiplistNode *ln;
        if (reverse)
            ln = start > 0 ? zslGetElementByRank(zsl, static_cast<unsigned long>(llen - start)) : zsl->tail;
        else
            ln = start > 0 ? zslGetElementByRank(zsl, static_cast<unsigned long>(start + 1))
                           : zsl->header->level[0].forward;
        while (remaining-- > 0) {
            serverAssert(ln != NULL);
            handler->emitResultFromCBuffer(handler, ln->ele, sdslen(ln->ele), ln->score);
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    handler->finalizeResultEmission(handler, static_cast<size_t>(rangelen));
}

// Emits the members whose score lies in range, after skipping offset of them and up to limit. It
// finds the near end of the range and walks until a score passes the far end. Scores go to the
// callback each time; the handler decides whether they are shown.
static void genericZrangebyscoreCommand(zrange_result_handler *handler, zrangespec *range, qobj *zobj, long offset,
                                        long limit, int reverse) {
    unsigned long rangelen = 0;
    handler->beginResultEmission(handler);
    // An offset at or beyond the size of the set can't leave anything, so the answer is given
    // without searching or walking.
    if (offset > 0 && offset >= static_cast<long>(zsetLength(zobj))) {
        handler->finalizeResultEmission(handler, 0);
        return;
    }

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        unsigned char *eptr = reverse ? zzlLastInRange(zl, range) : zzlFirstInRange(zl, range);
        unsigned char *sptr = eptr != nullptr ? ziplistNext(zl, eptr) : nullptr;
        // A negative offset walks off the end: nothing is returned.
        while (eptr != nullptr && offset--) {
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
        // limit is tested before it is decremented: 2 lets two members through, 0 none, and the
        // default -1 doesn't count down to zero, so the walk ends just at the range or the end of
        // the set.
        while (eptr != nullptr && limit--) {
            const double score = zzlGetScore(sptr);
            // Only the far bound needs testing, since the walk began at a member inside the range:
            // that is max going up and min going down.
            if (reverse ? !zslValueGteMin(score, range) : !zslValueLteMax(score, range)) break;
            unsigned char *vstr;
            unsigned int vlen;
            long long vlong;
            serverAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));
            rangelen++;
            if (vstr == nullptr)
                handler->emitResultFromLongLong(handler, vlong, score);
            else
                handler->emitResultFromCBuffer(handler, vstr, vlen, score);
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = static_cast<zset *>(ptrFromObj(zobj))->zsl;
        zskiplistNode *ln = reverse ? zslLastInRange(zsl, range) : zslFirstInRange(zsl, range);
        while (ln != nullptr && offset--) ln = reverse ? ln->backward : ln->level[0].forward;
        // The same limit rule as for the ziplist: zero returns nothing and a negative value means
        // no limit.
        while (ln != nullptr && limit--) {
            if (reverse ? !zslValueGteMin(ln->score, range) : !zslValueLteMax(ln->score, range)) break;
            rangelen++;
            handler->emitResultFromCBuffer(handler, ln->ele, sdslen(ln->ele), ln->score);
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    handler->finalizeResultEmission(handler, rangelen);
}

// Emits members between two member bounds, with the same offset and limit rules as the score form.
// Order by member is meaningful only when the members share one score, because the set is sorted
// by score first.
static void genericZrangebylexCommand(zrange_result_handler *handler, zlexrangespec *range, qobj *zobj,
                                      int withscores, long offset, long limit, int reverse) {
    unsigned long rangelen = 0;
    handler->beginResultEmission(handler);

    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        unsigned char *eptr = reverse ? zzlLastInLexRange(zl, range) : zzlFirstInLexRange(zl, range);
        unsigned char *sptr = eptr != nullptr ? ziplistNext(zl, eptr) : nullptr;
        while (eptr != nullptr && offset--) {
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
        while (eptr != nullptr && limit--) {
            // The range test reads the member entry itself, so the score entry is decoded only
            // when emitZiplistPair is asked for it.
            if (reverse ? !zzlLexValueGteMin(eptr, range) : !zzlLexValueLteMax(eptr, range)) break;
            rangelen++;
            emitZiplistPair(handler, eptr, sptr, withscores);
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = static_cast<zset *>(ptrFromObj(zobj))->zsl;
        zskiplistNode *ln = reverse ? zslLastInLexRange(zsl, range) : zslFirstInLexRange(zsl, range);
        while (ln != nullptr && offset--) ln = reverse ? ln->backward : ln->level[0].forward;
        while (ln != nullptr && limit--) {
            if (reverse ? !zslLexValueGteMin(ln->ele, range) : !zslLexValueLteMax(ln->ele, range)) break;
            rangelen++;
            handler->emitResultFromCBuffer(handler, ln->ele, sdslen(ln->ele), ln->score);
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    handler->finalizeResultEmission(handler, rangelen);
}

// Parses the arguments and runs the matching range reader. argc_start is the index of the source
// key, followed by the two bounds and then the options: 1 for the client commands, 2 for
// ZRANGESTORE, whose first argument is the destination. All arguments are checked before the key
// is looked up.
static void zrangeGenericCommand(zrange_result_handler *handler, int argc_start, int store, zrange_type rangetype,
                                 zrange_direction direction) {
    client *c = handler->client;
    qobj *key = c->argv[argc_start];
    int minidx = argc_start + 1, maxidx = argc_start + 2;
    long long opt_offset = 0, opt_limit = -1;
    int opt_withscores = 0;
    zrangespec range;
    zlexrangespec lexrange;
    long long opt_start = 0, opt_end = 0;
    qobj *zobj;

    for (int j = argc_start + 3; j < c->argc; j++) {
        // Counts the arguments after this one, so LIMIT is accepted only with both its values
        // present.
        const int leftargs = c->argc - j - 1;
        const char *opt = szFromObj(c->argv[j]);
        if (!store && !strcasecmp(opt, "withscores")) {
            opt_withscores = 1;
        } else if (!strcasecmp(opt, "limit") && leftargs >= 2) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &opt_offset, nullptr) != C_OK ||
                getLongLongFromObjectOrReply(c, c->argv[j + 2], &opt_limit, nullptr) != C_OK)
                return;
            // Steps over the offset and the count, which were read just above.
            j += 2;
        } else if (direction == ZRANGE_DIRECTION_AUTO && !strcasecmp(opt, "rev")) {
            // Once REV has been taken, direction is no longer AUTO, so a second "rev" is a syntax
            // error. BYLEX and BYSCORE exclude each other in the same way through rangetype.
            direction = ZRANGE_DIRECTION_REVERSE;
        } else if (rangetype == ZRANGE_AUTO && !strcasecmp(opt, "bylex")) {
            rangetype = ZRANGE_LEX;
        } else if (rangetype == ZRANGE_AUTO && !strcasecmp(opt, "byscore")) {
            rangetype = ZRANGE_SCORE;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    // What the options left open gets its default only after the whole list is read: forward, by
    // rank. Doing this earlier would make a later REV, BYLEX or BYSCORE fail.
    if (direction == ZRANGE_DIRECTION_AUTO) direction = ZRANGE_DIRECTION_FORWARD;
    if (rangetype == ZRANGE_AUTO) rangetype = ZRANGE_RANK;

    if (opt_limit != -1 && rangetype == ZRANGE_RANK) {
        addReplyError(c, "syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX");
        return;
    }
    if (opt_withscores && rangetype == ZRANGE_LEX) {
        addReplyError(c, "syntax error, WITHSCORES not supported in combination with BYLEX");
        return;
    }
    // A reverse score or member range names its maximum first.
    if (direction == ZRANGE_DIRECTION_REVERSE && (rangetype == ZRANGE_SCORE || rangetype == ZRANGE_LEX))
        std::swap(minidx, maxidx);

    switch (rangetype) {
    case ZRANGE_RANK:
        if (getLongLongFromObjectOrReply(c, c->argv[minidx], &opt_start, nullptr) != C_OK ||
            getLongLongFromObjectOrReply(c, c->argv[maxidx], &opt_end, nullptr) != C_OK)
            return;
        break;
    case ZRANGE_SCORE:
        if (zslParseRange(c->argv[minidx], c->argv[maxidx], &range) != 0) {
            addReplyError(c, "min or max is not a float");
            return;
        }
        break;
    case ZRANGE_LEX:
        // On failure the bounds are already released, so returning here leaks nothing. On success
        // they are owned until the end of the function.
        if (zslParseLexRange(c->argv[minidx], c->argv[maxidx], &lexrange) != 0) {
            addReplyError(c, "min or max not valid string range item");
            return;
        }
        break;
    default: break;
    }

    if (opt_withscores || store) {
        // The storing form needs the scores too, even though it refuses the WITHSCORES word.
        zrangeResultHandlerScoreEmissionEnable(handler);
        handler->should_emit_array_length = c->qsp > 2;  // QSP3 pairs a member with its score
    }

    // The storing form uses the write lookup because the command as a whole writes; a plain read
    // uses the read lookup.
    zobj = store ? lookupKeyWrite(c->db, key) : lookupKeyRead(c->db, key);
    if (zobj == nullptr) {
        if (store) {
            // A missing source still runs begin and finalize, so ZRANGESTORE deletes the
            // destination and replies 0, as it does for an empty range.
            handler->beginResultEmission(handler);
            handler->finalizeResultEmission(handler, 0);
        } else {
            addReply(c, shared.emptyarray);
        }
    } else if (!checkType(c, zobj, OBJ_ZSET)) {
        const int reverse = direction == ZRANGE_DIRECTION_REVERSE;
        static_assert(sizeof(long) == sizeof(long long), "offsets and ranks are 64-bit");
        const long offset = static_cast<long>(opt_offset), limit = static_cast<long>(opt_limit);
        switch (rangetype) {
        case ZRANGE_RANK:
            genericZrangebyrankCommand(handler, zobj, static_cast<long>(opt_start), static_cast<long>(opt_end),
                                       opt_withscores || store, reverse);
            break;
        case ZRANGE_SCORE: genericZrangebyscoreCommand(handler, &range, zobj, offset, limit, reverse); break;
        case ZRANGE_LEX:
            genericZrangebylexCommand(handler, &lexrange, zobj, opt_withscores || store, offset, limit, reverse);
            break;
        default: break;
        }
    }
    if (rangetype == ZRANGE_LEX) zslFreeLexRange(&lexrange);
}

// Runs a range command that answers the client. The type and direction are fixed for the older
// commands; ZRANGE passes AUTO for both and so accepts BYSCORE, BYLEX and REV.
static void zrangeClientCommand(client *c, zrange_type type, zrange_direction direction) {
    zrange_result_handler handler;
    zrangeResultHandlerInit(&handler, c, ZRANGE_CONSUMER_TYPE_CLIENT);
    zrangeGenericCommand(&handler, 1, 0, type, direction);
}

void zrangestoreCommand(client *c) {
    zrange_result_handler handler;
    zrangeResultHandlerInit(&handler, c, ZRANGE_CONSUMER_TYPE_INTERNAL);
    handler.dstkey = c->argv[1];
    zrangeGenericCommand(&handler, 2, 1, ZRANGE_AUTO, ZRANGE_DIRECTION_AUTO);
}

void zrangeCommand(client *c) { zrangeClientCommand(c, ZRANGE_AUTO, ZRANGE_DIRECTION_AUTO); }

void zrevrangeCommand(client *c) { zrangeClientCommand(c, ZRANGE_RANK, ZRANGE_DIRECTION_REVERSE); }

void zrangebyscoreCommand(client *c) { zrangeClientCommand(c, ZRANGE_SCORE, ZRANGE_DIRECTION_FORWARD); }

void zrevrangebyscoreCommand(client *c) { zrangeClientCommand(c, ZRANGE_SCORE, ZRANGE_DIRECTION_REVERSE); }

void zrangebylexCommand(client *c) { zrangeClientCommand(c, ZRANGE_LEX, ZRANGE_DIRECTION_FORWARD); }

void zrevrangebylexCommand(client *c) { zrangeClientCommand(c, ZRANGE_LEX, ZRANGE_DIRECTION_REVERSE); }

// ---- Counting, scores, ranks, ZSCAN ----

void zcountCommand(client *c) {
    zrangespec range;
    if (zslParseRange(c->argv[2], c->argv[3], &range) != 0) {
        addReplyError(c, "min or max is not a float");
        return;
    }
    qobj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;

    unsigned long count = 0;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        unsigned char *eptr = zzlFirstInRange(zl, &range);
        if (eptr == nullptr) {
            addReply(c, shared.czero);
            return;
        }
        unsigned char *sptr = ziplistNext(zl, eptr);
        // The search returns only members inside the range, so its first hit must satisfy max as
        // well.
        serverAssert(zslValueLteMax(zzlGetScore(sptr), &range));
        while (eptr != nullptr && zslValueLteMax(zzlGetScore(sptr), &range)) {
            count++;
            zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = static_cast<zset *>(ptrFromObj(zobj))->zsl;
        zskiplistNode *zn = zslFirstInRange(zsl, &range);
        if (zn != nullptr) {
            // Counts by two rank lookups instead of walking the range. With 10 members, a first
            // match at rank 3 leaves 10 - 2 = 8 from there on; a last match at rank 7 takes away
            // the 3 behind it, which gives 5.
            unsigned long rank = zslGetRank(zsl, zn->score, zn->ele);
            count = zsl->length - (rank - 1);
            zn = zslLastInRange(zsl, &range);
            if (zn != nullptr) {
                rank = zslGetRank(zsl, zn->score, zn->ele);
                count -= zsl->length - rank;
            }
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    addReplyLongLong(c, static_cast<long long>(count));
}

// Counts the members between two member bounds, by walking a ziplist or by rank arithmetic on a
// skiplist as in ZCOUNT. The parsed bounds own memory, so each exit after the parse has to release
// them.
void zlexcountCommand(client *c) {
    zlexrangespec range;
    if (zslParseLexRange(c->argv[2], c->argv[3], &range) != 0) {
        addReplyError(c, "min or max not valid string range item");
        return;
    }
    qobj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) {
        zslFreeLexRange(&range);
        return;
    }

    unsigned long count = 0;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
        unsigned char *eptr = zzlFirstInLexRange(zl, &range);
        if (eptr != nullptr) {
            unsigned char *sptr = ziplistNext(zl, eptr);
            while (eptr != nullptr && zzlLexValueLteMax(eptr, &range)) {
                count++;
                zzlNext(zl, &eptr, &sptr);
            }
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplist *zsl = static_cast<zset *>(ptrFromObj(zobj))->zsl;
        zskiplistNode *zn = zslFirstInLexRange(zsl, &range);
        if (zn != nullptr) {
            unsigned long rank = zslGetRank(zsl, zn->score, zn->ele);
            // First counts everything from the first match to the end, then takes away what
            // follows the last match: 6 members with matches at ranks 2 to 4 give 5 - 2 = 3.
            count = zsl->length - (rank - 1);
            zn = zslLastInLexRange(zsl, &range);
            if (zn != nullptr) {
                rank = zslGetRank(zsl, zn->score, zn->ele);
                count -= zsl->length - rank;
            }
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
    zslFreeLexRange(&range);
    addReplyLongLong(c, static_cast<long long>(count));
}

void zcardCommand(client *c) {
    qobj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;
    addReplyLongLong(c, static_cast<long long>(zsetLength(zobj)));
}

void zscoreCommand(client *c) {
    // The null reply differs between protocol versions, so the shared object is picked by the
    // client's own: slot 3 for QSP3, slot 2 otherwise.
    qobj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->qsp >= 3 ? 3 : 2]);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;
    double score;
    if (zsetScore(zobj, szFromObj(c->argv[2]), &score) == C_ERR)
        addReplyNull(c);
    else
        addReplyDouble(c, score);
}

void zmscoreCommand(client *c) {
    qobj *zobj = lookupKeyRead(c->db, c->argv[1]);
    // A missing key is not an error here: the null object passes this check, and each requested
    // member is then answered with null.
    if (checkType(c, zobj, OBJ_ZSET)) return;
    // One answer per requested member, in the order asked, so the length is known beforehand:
    // "ZMSCORE k a b" has 4 arguments and 2 answers.
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        double score;
        if (zobj == nullptr || zsetScore(zobj, szFromObj(c->argv[j]), &score) == C_ERR)
            addReplyNull(c);
        else
            addReplyDouble(c, score);
    }
}

// Replies with the member's rank counted from 0, from the low end or, with reverse, from the high
// end. zsetRank reports an absent member with a negative number, which becomes a null reply.
static void zrankGenericCommand(client *c, int reverse) {
    qobj *ele = c->argv[2];
    qobj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->qsp >= 3 ? 3 : 2]);
    if (zobj == nullptr || checkType(c, zobj, OBJ_ZSET)) return;
    serverAssert(sdsEncodedObject(ele));
    const long rank = zsetRank(zobj, szFromObj(ele), reverse);
    if (rank >= 0)
        addReplyLongLong(c, rank);
    else
        addReplyNull(c);
}

void zrankCommand(client *c) { zrankGenericCommand(c, 0); }

void zrevrankCommand(client *c) { zrankGenericCommand(c, 1); }

void zscanCommand(client *c) {
    unsigned long cursor;
    // The cursor is checked before the key, so a malformed one is an error even if the key doesn't
    // exist.
    if (parseScanCursorOrReply(c, c->argv[2], &cursor) == C_ERR) return;
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyscan);
    if (o == nullptr || checkType(c, o, OBJ_ZSET)) return;
    scanGenericCommand(c, o, cursor);
}

// ---- Pops ----

void genericZpopCommand(client *c, qobj **keyv, int keyc, int where, int emitkey, qobj *countarg) {
    long long count = 1;
    if (countarg != nullptr) {
        if (getLongLongFromObjectOrReply(c, countarg, &count, nullptr) != C_OK) return;
        if (count <= 0) {
            addReply(c, shared.emptyarray);
            return;
        }
    }

    qobj *key = nullptr;
    qobj *zobj = nullptr;
    // Stops at the first existing key, so later keys are not looked at. A wrong type met on the
    // way ends the command with an error, even if a later key could have been served.
    for (int idx = 0; idx < keyc; idx++) {
        zobj = lookupKeyWrite(c->db, keyv[idx]);
        if (zobj == nullptr) continue;
        if (checkType(c, zobj, OBJ_ZSET)) return;
        key = keyv[idx];
        break;
    }
    if (zobj == nullptr) {
        addReply(c, shared.emptyarray);
        return;
    }

    // QSP3 pairs member and score once a count was asked for.
    const bool fPairs = countarg != nullptr && c->qsp >= 3;
    // The set may hold fewer members than were asked for, so the array length is filled in after
    // the loop.
    replyDeferred reply = addReplyDeferredLen(c);
    if (emitkey) addReplyBulk(c, key);

    long result_count = 0;
    do {
        sds ele;
        double score;
        if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
            // Read from the object on each round, because the deletion below may move the ziplist
            // or free the node. No pointer into the set is carried over to the next member.
            auto *zl = static_cast<unsigned char *>(ptrFromObj(zobj));
            unsigned char *eptr = ziplistIndex(zl, where == ZSET_MAX ? -2 : 0);
            serverAssert(eptr != NULL);
            unsigned char *sptr = ziplistNext(zl, eptr);
            serverAssert(sptr != NULL);
            ele = ziplistGetObject(eptr);
            score = zzlGetScore(sptr);
        } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
            zskiplist *zsl = static_cast<zset *>(ptrFromObj(zobj))->zsl;
            zskiplistNode *zln = where == ZSET_MAX ? zsl->tail : zsl->header->level[0].forward;
            serverAssert(zln != NULL);
            // The member is copied because it is needed after zsetDel has removed the node it
            // lives in: the copy is the argument of the deletion, then goes into the reply, then
            // is freed.
            ele = sdsdup(zln->ele);
            score = zln->score;
        } else {
            serverPanic("Unknown sorted set encoding");
        }

        serverAssert(zsetDel(zobj, ele));
        g_pserver->dirty++;
        // One event and one change signal cover the whole command, however many members it pops.
        // Sending them after the first deletion puts them ahead of a possible "del".
        if (result_count == 0) {
            notifyKeyspaceEvent(NOTIFY_ZSET, where == ZSET_MAX ? "zpopmax" : "zpopmin", key, c->db->id);
            signalModifiedKey(c, c->db, key);
        }
        if (fPairs) addReplyArrayLen(c, 2);
        addReplyBulkCBuffer(c, ele, sdslen(ele));
        addReplyDouble(c, score);
        sdsfree(ele);
        ++result_count;

        // The last member takes the key with it. The break is needed even when count isn't used
        // up, since zobj may not be touched after dbDelete.
        if (zsetLength(zobj) == 0) {
            dbDelete(c->db, key);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
            break;
        }
    } while (--count);

    // Three members popped with the key give 3 * 2 + 1 = 7 flat elements, and three popped as QSP3
    // pairs give 3.
    setDeferredArrayLen(c, reply, (fPairs ? result_count : result_count * 2) + (emitkey ? 1 : 0));
}

static void zpopMinMaxCommand(client *c, int where) {
    if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // The key and the optional count are passed on; a null count, unlike a count of 1, also keeps
    // the flat reply in QSP3.
    genericZpopCommand(c, &c->argv[1], 1, where, 0, c->argc == 3 ? c->argv[2] : nullptr);
}

void zpopminCommand(client *c) { zpopMinMaxCommand(c, ZSET_MIN); }

void zpopmaxCommand(client *c) { zpopMinMaxCommand(c, ZSET_MAX); }

// Pops at once if one of the keys has a member, and otherwise puts the client to wait. The timeout
// is the last argument and is checked first, so a bad one is an error even when a pop was
// possible.
static void blockingGenericZpopCommand(client *c, int where) {
    long long timeout;
    if (getTimeoutFromObjectOrReply(c, c->argv[c->argc - 1], &timeout, UNIT_SECONDS) != C_OK) return;

    // Keys are tried in the order given, so the earliest one with data wins.
    for (int j = 1; j < c->argc - 1; j++) {
        qobj *o = lookupKeyWrite(c->db, c->argv[j]);
        if (checkType(c, o, OBJ_ZSET)) return;
        if (o == nullptr || zsetLength(o) == 0) continue;
        qobj *key = c->argv[j];
        incrRefCount(key);  // the vector that holds it is replaced below
        genericZpopCommand(c, &key, 1, where, 1, nullptr);
        // Replicas and the append-only file see the pop that happened, not the wait.
        rewriteClientCommandVector(c, 2, where == ZSET_MAX ? shared.zpopmax : shared.zpopmin, key);
        decrRefCount(key);
        return;
    }

    // A transaction or script cannot wait: it gets the timeout's answer at once.
    if (c->flags & CLIENT_NO_BLOCKING) {
        addReplyNullArray(c);
        return;
    }
    // The keys are the arguments between the command name and the timeout: "BZPOPMIN a b 0" has 4
    // arguments and so 4 - 2 = 2 keys.
    blockForKeys(c, BLOCKED_ZSET, c->argv + 1, c->argc - 2, timeout, nullptr, nullptr, nullptr);
}

void bzpopminCommand(client *c) { blockingGenericZpopCommand(c, ZSET_MIN); }

void bzpopmaxCommand(client *c) { blockingGenericZpopCommand(c, ZSET_MAX); }

// Completes a pop for a client that was waiting on key. Which end to pop is recovered from the
// command the client blocked in, since nothing else about the wait is passed. The return value is
// not a success flag: true means the lowest member was popped, false the highest.
bool serveClientBlockedOnSortedSet(client *receiver, qobj *key) {
    const int where = (receiver->lastcmd != nullptr && receiver->lastcmd->proc == bzpopminCommand) ? ZSET_MIN
                                                                                                  : ZSET_MAX;
    genericZpopCommand(receiver, &key, 1, where, 1, nullptr);
    return where == ZSET_MIN;
}

// ---- ZRANDMEMBER ----

// How many random pairs of a compact set are drawn per batch with repetitions.
static constexpr unsigned long kRandomSampleBatch = 1000;

// Sends one drawn member: alone, followed by its score in QSP2, or as an array of two in QSP3. The
// score argument is ignored without withscores, so callers pass 0 then.
static void zrandmemberReplyPair(client *c, const ziplistEntry &key, double score, int withscores) {
    if (withscores && c->qsp > 2) addReplyArrayLen(c, 2);
    if (key.sval != nullptr)
        addReplyBulkCBuffer(c, key.sval, key.slen);
    else
        addReplyBulkLongLong(c, key.lval);
    if (withscores) addReplyDouble(c, score);
}

// Draws l random members, choosing a method by the sign and size of l. Negative draws with
// repetitions. Positive draws distinct members in one of three ways: the whole set, a copy trimmed
// down, or single draws with duplicates refused. The array header is written before the members,
// so each path must send exactly the promised number unless the client is being closed.
static void zrandmemberWithCountCommand(client *c, long l, int withscores) {
    qobj *zsetobj = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (zsetobj == nullptr || checkType(c, zsetobj, OBJ_ZSET)) return;
    const unsigned long size = zsetLength(zsetobj);
    if (l == 0) {
        addReply(c, shared.emptyarray);
        return;
    }

    // Negative count: repetitions allowed, exactly |count| entries.
    if (l < 0) {
        // The caller limits l to -LONG_MAX and above, so the negation can't overflow.
        const unsigned long count = static_cast<unsigned long>(-l);
        addReplyArrayLen(c, static_cast<long>(withscores && c->qsp == 2 ? count * 2 : count));
        if (zsetobj->encoding == OBJ_ENCODING_SKIPLIST) {
            for (unsigned long i = 0; i < count; i++) {
                ziplistEntry key{};
                double score;
                zsetTypeRandomElement(zsetobj, size, &key, &score);
                zrandmemberReplyPair(c, key, score, withscores);
                // A count can be far larger than the set, so the work stops once the client is
                // marked for closing; the promised length no longer matters then.
                if (c->flags & CLIENT_CLOSE_ASAP) break;
            }
        } else if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
            auto *zl = static_cast<unsigned char *>(ptrFromObj(zsetobj));
            // Keeps the buffers small however large the count is: 2500 draws run as batches of
            // 1000, 1000 and 500 through the same arrays.
            const unsigned long batch = std::min(count, kRandomSampleBatch);
            auto *keys = static_cast<ziplistEntry *>(zmalloc(sizeof(ziplistEntry) * batch));
            auto *vals = withscores ? static_cast<ziplistEntry *>(zmalloc(sizeof(ziplistEntry) * batch)) : nullptr;
            unsigned long left = count;
            while (left > 0) {
                const unsigned long n = std::min(left, batch);
                ziplistRandomPairs(zl, static_cast<unsigned int>(n), keys, vals);
                for (unsigned long i = 0; i < n; i++)
                    zrandmemberReplyPair(c, keys[i], withscores ? zzlScoreOfEntry(vals[i]) : 0, withscores);
                left -= n;
                if (c->flags & CLIENT_CLOSE_ASAP) break;
            }
            zfree(keys);
            zfree(vals);
        } else {
            serverPanic("Unknown sorted set encoding");
        }
        return;
    }

    const unsigned long count = static_cast<unsigned long>(l);
    // Distinct members can't outnumber the set: asking for 10 out of 4 announces 4, or 8 in QSP2
    // with scores.
    const long reply_size = static_cast<long>(std::min(count, size));
    addReplyArrayLen(c, withscores && c->qsp == 2 ? reply_size * 2 : reply_size);

    // The whole set, from the highest member down.
    if (count >= size) {
        zrange_result_handler handler;
        zrangeResultHandlerInit(&handler, c, ZRANGE_CONSUMER_TYPE_CLIENT);
        handler.withscores = withscores;
        handler.should_emit_array_length = withscores && c->qsp > 2;
        // The header is already out: emit through the handler without its own length.
        handler.beginResultEmission = [](zrange_result_handler *) {};
        handler.finalizeResultEmission = [](zrange_result_handler *, size_t) {};
        genericZrangebyrankCommand(&handler, zsetobj, 0, -1, withscores, 1);
        return;
    }

    // Most of the set is wanted: copy it and remove random entries until count remain.
    if (count * 3 > size) {
        dict *d = dictCreate(&setAccumulatorDictType, nullptr);
        dictExpand(d, size);
        // Copy every member with its score into d.
        if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
            auto *zl = static_cast<unsigned char *>(ptrFromObj(zsetobj));
            unsigned char *eptr = ziplistIndex(zl, 0);
            unsigned char *sptr = eptr != nullptr ? ziplistNext(zl, eptr) : nullptr;
            while (eptr != nullptr) {
                // The table has no destructors, so the copied strings belong to this function:
                // each is freed by hand, either when removed or after being sent.
                dictEntry *de = dictAddRaw(d, ziplistGetObject(eptr), nullptr);
                serverAssert(de);
                dictSetDoubleVal(de, zzlGetScore(sptr));
                zzlNext(zl, &eptr, &sptr);
            }
        } else {
            for (zskiplistNode *ln = static_cast<zset *>(ptrFromObj(zsetobj))->zsl->header->level[0].forward;
                 ln != nullptr; ln = ln->level[0].forward) {
                dictEntry *de = dictAddRaw(d, sdsdup(ln->ele), nullptr);
                serverAssert(de);
                dictSetDoubleVal(de, ln->score);
            }
        }
        serverAssert(dictSize(d) == size);
        while (dictSize(d) > count) {
            dictEntry *de = dictGetRandomKey(d);
            // The string is fetched before the entry goes away, and freed last. Unlinking still
            // needs it to find the entry, and freeing the entry doesn't free the string.
            sds ele = static_cast<sds>(dictGetKey(de));
            dictFreeUnlinkedEntry(d, dictUnlink(d, ele));
            sdsfree(ele);
        }
        dictIterator *di = dictGetIterator(d);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            sds ele = static_cast<sds>(dictGetKey(de));
            if (withscores && c->qsp > 2) addReplyArrayLen(c, 2);
            addReplyBulkCBuffer(c, ele, sdslen(ele));
            if (withscores) addReplyDouble(c, dictGetDoubleVal(de));
            // Each surviving string is freed as soon as it has been sent. The table still points
            // to it, which holds as long as releasing the table doesn't look at its keys.
            sdsfree(ele);
        }
        dictReleaseIterator(di);
        dictRelease(d);
        return;
    }

    // A small part is wanted: draw distinct members.
    if (zsetobj->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *keys = static_cast<ziplistEntry *>(zmalloc(sizeof(ziplistEntry) * count));
        auto *vals = withscores ? static_cast<ziplistEntry *>(zmalloc(sizeof(ziplistEntry) * count)) : nullptr;
        const unsigned int got = ziplistRandomPairsUnique(static_cast<unsigned char *>(ptrFromObj(zsetobj)),
                                                          static_cast<unsigned int>(count), keys, vals);
        // The set has more than count members at this point, so the full number of distinct ones
        // must come back to match the header already sent.
        serverAssert(got == count);
        for (unsigned long i = 0; i < count; i++)
            zrandmemberReplyPair(c, keys[i], withscores ? zzlScoreOfEntry(vals[i]) : 0, withscores);
        zfree(keys);
        zfree(vals);
    } else {
        dict *d = dictCreate(&setAccumulatorDictType, nullptr);
        dictExpand(d, count);
        unsigned long added = 0;
        // Draws again whenever a member was seen before. At most a third of the set is wanted
        // here, so unseen members stay in the majority and the loop doesn't run dry.
        while (added < count) {
            ziplistEntry key{};
            double score;
            zsetTypeRandomElement(zsetobj, size, &key, &score);
            // The member strings stay in the set while this runs: the table only refers.
            if (dictAdd(d, key.sval, nullptr) != DICT_OK) continue;
            zrandmemberReplyPair(c, key, score, withscores);
            added++;
        }
        // Frees just the table; its keys are the set's own strings and must survive.
        dictRelease(d);
    }
}

// With a count it replies with an array, even for a count of 1. Without one it replies with a
// single member, or null when the key is missing.
void zrandmemberCommand(client *c) {
    if (c->argc >= 3) {
        long l;
        // LONG_MIN is shut out because its negation, needed for a negative count, doesn't fit in a
        // long.
        if (getRangeLongFromObjectOrReply(c, c->argv[2], -LONG_MAX, LONG_MAX, &l, nullptr) != C_OK) return;
        int withscores = 0;
        if (c->argc > 4 || (c->argc == 4 && strcasecmp(szFromObj(c->argv[3]), "withscores") != 0)) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        if (c->argc == 4) {
            withscores = 1;
            // Scores double the number of flat elements, so a tighter limit applies in both
            // directions when they are asked for.
            if (l < -g_pserver->rand_total_threshold || l > g_pserver->rand_total_threshold) {
                addReplyError(c, "value is out of range");
                return;
            }
        }
        zrandmemberWithCountCommand(c, l, withscores);
        return;
    }

    qobj *zset = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->qsp >= 3 ? 3 : 2]);
    if (zset == nullptr || checkType(c, zset, OBJ_ZSET)) return;
    ziplistEntry ele{};
    // No score is wanted, so a null pointer is passed for it.
    zsetTypeRandomElement(zset, zsetLength(zset), &ele, nullptr);
    zsetReplyFromZiplistEntry(c, &ele);
}

// ---- ZUNION, ZINTER, ZDIFF and their STORE forms ----

namespace {

// The values index the event names in the store path, so the order of the two must be kept in
// step.
enum zsetOp { SET_OP_UNION = 0, SET_OP_DIFF = 1, SET_OP_INTER = 2 };
enum zsetAggregate { REDUCE_SUM = 1, REDUCE_MIN = 2, REDUCE_MAX = 3 };

// One input: a set (every member scores 1) or a sorted set, or nothing for a missing key.
struct zsetopsrc {
    // Borrowed from the keyspace without a reference of its own; null stands for a missing key and
    // behaves as an empty input.
    qobj *subject;
    int type;
    int encoding;
    // Multiplies each score of this input before it is combined. It is 1 unless WEIGHTS says
    // otherwise.
    double weight;
    // Iterator state.
    struct {
        intset *is;
        int ii;
        dict *ht;
        dictIterator *di;
        dictEntry *de;
    } set;
    struct {
        unsigned char *zl;
        unsigned char *eptr, *sptr;
        zskiplistNode *node;
    } zset;
};

constexpr int SET_OP_OWN_ELE = 1 << 0;  // ele is ours to free
// TRIED records that the conversion to an integer was attempted and VALID that it worked, so a
// value looked up in several integer sets is parsed once.
constexpr int SET_OP_LL_TRIED = 1 << 1;
constexpr int SET_OP_LL_VALID = 1 << 2;

// The element an input's iterator stands on.
struct zsetopval {
    int flags;
    unsigned char _buf[32];
    // The member comes in one of three forms: ele when it is an sds string, estr with elen when it
    // is raw bytes inside a ziplist, or ell alone when both pointers are null. Conversions are
    // cached here, so later lookups of the same value reuse them.
    sds ele;
    unsigned char *estr;
    unsigned int elen;
    long long ell;
    double score;
};

// Places the iterator on an input's first element; zuiNext then hands it out and moves on. It must
// be paired with zuiClearIterator, and the input must not be modified in between, as the state
// points into it. A missing key needs no state.
void zuiInitIterator(zsetopsrc *op) {
    if (op->subject == nullptr) return;
    if (op->type == OBJ_SET) {
        if (op->encoding == OBJ_ENCODING_INTSET) {
            op->set.is = static_cast<intset *>(ptrFromObj(op->subject));
            op->set.ii = 0;
        } else if (op->encoding == OBJ_ENCODING_HT) {
            op->set.ht = static_cast<dict *>(ptrFromObj(op->subject));
            op->set.di = dictGetIterator(op->set.ht);
            op->set.de = dictNext(op->set.di);
        } else {
            serverPanic("Unknown set encoding");
        }
    } else if (op->type == OBJ_ZSET) {
        // Walked from the highest (score, member) down.
        if (op->encoding == OBJ_ENCODING_ZIPLIST) {
            op->zset.zl = static_cast<unsigned char *>(ptrFromObj(op->subject));
            op->zset.eptr = ziplistIndex(op->zset.zl, -2);
            if (op->zset.eptr != nullptr) {
                op->zset.sptr = ziplistNext(op->zset.zl, op->zset.eptr);
                serverAssert(op->zset.sptr != NULL);
            }
        } else if (op->encoding == OBJ_ENCODING_SKIPLIST) {
            op->zset.node = static_cast<zset *>(ptrFromObj(op->subject))->zsl->tail;
        } else {
            serverPanic("Unknown sorted set encoding");
        }
    } else {
        serverPanic("Unsupported type");
    }
}

void zuiClearIterator(zsetopsrc *op) {
    if (op->subject == nullptr) return;
    // Only the hash table form allocates an iterator; the other forms hold plain positions.
    if (op->type == OBJ_SET && op->encoding == OBJ_ENCODING_HT) dictReleaseIterator(op->set.di);
}

// Frees the member string if this value created it, and leaves borrowed strings alone. It is
// called before moving on and again after a loop, where an early exit could leave the last string
// behind.
void zuiDiscardDirtyValue(zsetopval *val) {
    if (val->flags & SET_OP_OWN_ELE) {
        sdsfree(val->ele);
        val->ele = nullptr;
        val->flags &= ~SET_OP_OWN_ELE;
    }
}

// The number of members of an input, 0 for a missing key. It reads the object directly and needs
// no iterator, so the sort and the cost estimates can call it beforehand.
unsigned long zuiLength(const zsetopsrc *op) {
    if (op->subject == nullptr) return 0;
    if (op->type == OBJ_SET) {
        if (op->encoding == OBJ_ENCODING_INTSET) return intsetLen(static_cast<const intset *>(op->subject->ptr()));
        if (op->encoding == OBJ_ENCODING_HT) return dictSize(static_cast<const dict *>(op->subject->ptr()));
        serverPanic("Unknown set encoding");
    }
    if (op->type == OBJ_ZSET) return zsetLength(op->subject);
    serverPanic("Unsupported type");
}

// Moves to the next element; false at the end.
bool zuiNext(zsetopsrc *op, zsetopval *val) {
    if (op->subject == nullptr) return false;
    // The owned string must go before the memset, which would wipe the only pointer to it. For the
    // same reason val has to be zeroed before its first use: its flags are read here.
    zuiDiscardDirtyValue(val);
    memset(static_cast<void *>(val), 0, sizeof(*val));
    if (op->type == OBJ_SET) {
        if (op->encoding == OBJ_ENCODING_INTSET) {
            int64_t ell;
            if (!intsetGet(op->set.is, op->set.ii, &ell)) return false;
            val->ell = ell;
            val->score = 1.0;
            op->set.ii++;
        } else {
            if (op->set.de == nullptr) return false;
            val->ele = static_cast<sds>(dictGetKey(op->set.de));
            val->score = 1.0;
            // The iterator already stands on the following entry when this one is returned, so the
            // value stays usable while the caller works with it.
            op->set.de = dictNext(op->set.di);
        }
    } else {
        if (op->encoding == OBJ_ENCODING_ZIPLIST) {
            if (op->zset.eptr == nullptr || op->zset.sptr == nullptr) return false;
            serverAssert(ziplistGet(op->zset.eptr, &val->estr, &val->elen, &val->ell));
            val->score = zzlGetScore(op->zset.sptr);
            // Steps to the next lower member. estr keeps pointing into the ziplist, which stays
            // unchanged during the walk.
            zzlPrev(op->zset.zl, &op->zset.eptr, &op->zset.sptr);
        } else {
            if (op->zset.node == nullptr) return false;
            val->ele = op->zset.node->ele;
            val->score = op->zset.node->score;
            op->zset.node = op->zset.node->backward;
        }
    }
    return true;
}

// Tells whether the member is an integer and leaves it in ell. "42" yields true and 42, "4x"
// yields false. A value with neither string form came as an integer already.
bool zuiLongLongFromValue(zsetopval *val) {
    if (!(val->flags & SET_OP_LL_TRIED)) {
        val->flags |= SET_OP_LL_TRIED;
        if (val->ele != nullptr) {
            if (string2ll(val->ele, sdslen(val->ele), &val->ell)) val->flags |= SET_OP_LL_VALID;
        } else if (val->estr != nullptr) {
            if (string2ll(reinterpret_cast<char *>(val->estr), val->elen, &val->ell)) val->flags |= SET_OP_LL_VALID;
        } else {
            val->flags |= SET_OP_LL_VALID;  // already an integer
        }
    }
    return val->flags & SET_OP_LL_VALID;
}

// Returns the member as an sds for lookups. A missing one is built once, kept in the value and
// marked as owned; the caller must not free it or hold it past the next zuiNext.
sds zuiSdsFromValue(zsetopval *val) {
    if (val->ele == nullptr) {
        val->ele = val->estr != nullptr ? sdsnewlen(val->estr, val->elen) : sdsfromlonglong(val->ell);
        val->flags |= SET_OP_OWN_ELE;
    }
    return val->ele;
}

// A string the caller owns.
sds zuiNewSdsFromValue(zsetopval *val) {
    // A string the value built for a lookup is handed over instead of copied, and the ownership
    // flag is cleared so it isn't freed twice. A string borrowed from an input is duplicated
    // below.
    if (val->flags & SET_OP_OWN_ELE) {
        sds ele = val->ele;
        val->flags &= ~SET_OP_OWN_ELE;
        val->ele = nullptr;
        return ele;
    }
    if (val->ele != nullptr) return sdsdup(val->ele);
    if (val->estr != nullptr) return sdsnewlen(val->estr, val->elen);
    return sdsfromlonglong(val->ell);
}

// Whether the input holds the value's member; its score in *score.
bool zuiFind(zsetopsrc *op, zsetopval *val, double *score) {
    if (op->subject == nullptr) return false;
    if (op->type == OBJ_SET) {
        if (op->encoding == OBJ_ENCODING_INTSET) {
            // An integer set holds nothing but integers, so a member that doesn't parse as one
            // can't be in it and no search is needed.
            if (zuiLongLongFromValue(val) && intsetFind(static_cast<intset *>(ptrFromObj(op->subject)), val->ell)) {
                *score = 1.0;
                return true;
            }
            return false;
        }
        if (dictFind(static_cast<dict *>(ptrFromObj(op->subject)), zuiSdsFromValue(val)) != nullptr) {
            *score = 1.0;
            return true;
        }
        return false;
    }
    if (op->type == OBJ_ZSET) {
        zuiSdsFromValue(val);
        if (op->encoding == OBJ_ENCODING_ZIPLIST)
            return zzlFind(static_cast<unsigned char *>(ptrFromObj(op->subject)), val->ele, score) != nullptr;
        if (op->encoding == OBJ_ENCODING_SKIPLIST) {
            // The dict gives the score without searching the skiplist: its value points at the
            // score kept in the list node.
            dictEntry *de = dictFind(static_cast<zset *>(ptrFromObj(op->subject))->dict, val->ele);
            if (de == nullptr) return false;
            *score = *static_cast<double *>(dictGetVal(de));
            return true;
        }
        serverPanic("Unknown sorted set encoding");
    }
    serverPanic("Unsupported type");
}

// Orders inputs by rising size for qsort. The lengths are compared and not subtracted, as the
// difference of two unsigned longs may not fit the int result.
int zuiCompareByCardinality(const void *s1, const void *s2) {
    const unsigned long first = zuiLength(static_cast<const zsetopsrc *>(s1));
    const unsigned long second = zuiLength(static_cast<const zsetopsrc *>(s2));
    if (first > second) return 1;
    if (first < second) return -1;
    return 0;
}

int zuiCompareByRevCardinality(const void *s1, const void *s2) { return zuiCompareByCardinality(s1, s2) * -1; }

// Folds val into *target by sum, minimum or maximum. With 2 held and 5 arriving the results are 7,
// 2 and 5.
inline void zunionInterAggregate(double *target, double val, int aggregate) {
    if (aggregate == REDUCE_SUM) {
        *target = *target + val;
        // +inf plus -inf: zero rather than NaN.
        if (std::isnan(*target)) *target = 0.0;
    } else if (aggregate == REDUCE_MIN) {
        *target = val < *target ? val : *target;
    } else if (aggregate == REDUCE_MAX) {
        *target = val > *target ? val : *target;
    } else {
        serverPanic("Unknown ZUNION/INTER aggregate type");
    }
}

// Adds a member the result does not hold yet (takes ele).
void zsetInsertNew(zset *dstzset, double score, sds ele) {
    zskiplistNode *znode = zslInsert(dstzset->zsl, score, ele);
    // The dict's value is the address of the node's own score, so list and dict share one number.
    // The assertion enforces that the member is new: a duplicate would already be in the list by
    // now.
    serverAssert(dictAdd(dstzset->dict, ele, &znode->score) == DICT_OK);
}

// Picks the cheaper way to compute a difference; true means algorithm one. That one costs the
// first input's size times the number of inputs, the other the sum of all sizes. Sizes 10, 100,
// 100 give 30 / 2 = 15 against 210, so one wins; 100, 1, 1 give 150 against 102, so two wins.
bool zsetChooseDiffAlgorithm(zsetopsrc *src, long setnum) {
    long long algo_one_work = 0, algo_two_work = 0;
    for (long j = 0; j < setnum; j++) {
        algo_one_work += static_cast<long long>(zuiLength(&src[0]));
        algo_two_work += static_cast<long long>(zuiLength(&src[j]));
    }
    // Algorithm one does fewer allocations; the halving favours it.
    algo_one_work /= 2;
    return algo_one_work <= algo_two_work;
}

// Keeps each member of the first input that is found in none of the others. The first input stays
// in place while the rest are reordered, which doesn't alter the result. Nothing is removed
// afterwards, so the lengths can be summed along the way.
void zdiffAlgorithm1(zsetopsrc *src, long setnum, zset *dstzset, size_t *maxelelen, size_t *totelelen) {
    // Inputs by descending size: members are most likely found early.
    if (setnum > 1) qsort(src + 1, setnum - 1, sizeof(zsetopsrc), zuiCompareByRevCardinality);
    zsetopval zval;
    memset(static_cast<void *>(&zval), 0, sizeof(zval));
    zuiInitIterator(&src[0]);
    while (zuiNext(&src[0], &zval)) {
        double value;
        bool exists = false;
        for (long j = 1; j < setnum; j++) {
            if (zuiFind(&src[j], &zval, &value)) {
                exists = true;
                break;
            }
        }
        if (!exists) {
            sds tmp = zuiNewSdsFromValue(&zval);
            // Measured before the insertion, which takes over the string.
            const size_t len = sdslen(tmp);
            zsetInsertNew(dstzset, zval.score, tmp);
            if (len > *maxelelen) *maxelelen = len;
            *totelelen += len;
        }
    }
    zuiDiscardDirtyValue(&zval);
    zuiClearIterator(&src[0]);
}

// Copies the first input into the result and then deletes the members of each other input from it.
// cardinality follows the result's size so that the work can stop as soon as nothing is left.
void zdiffAlgorithm2(zsetopsrc *src, long setnum, zset *dstzset, size_t *maxelelen, size_t *totelelen) {
    unsigned long cardinality = 0;
    zsetopval zval;
    for (long j = 0; j < setnum; j++) {
        if (zuiLength(&src[j]) == 0) continue;
        memset(static_cast<void *>(&zval), 0, sizeof(zval));
        zuiInitIterator(&src[j]);
        while (zuiNext(&src[j], &zval)) {
            if (j == 0) {
                zsetInsertNew(dstzset, zval.score, zuiNewSdsFromValue(&zval));
                cardinality++;
            } else {
                // Holds off rehashing of the result's dict for the span of one removal; the pause
                // and the resume must stay paired.
                dictPauseRehashing(dstzset->dict);
                if (zsetRemoveFromSkiplist(dstzset, zuiSdsFromValue(&zval))) cardinality--;
                dictResumeRehashing(dstzset->dict);
            }
            // Further inputs can't remove anything from an empty result. This leaves the walk
            // halfway, so the value and the iterator are released right after the loop.
            if (cardinality == 0) break;
        }
        zuiDiscardDirtyValue(&zval);
        zuiClearIterator(&src[j]);
        if (cardinality == 0) break;
    }
    if (htNeedsResize(dstzset->dict)) dictResize(dstzset->dict);
    // The lengths are known only now that removals are done.
    for (zskiplistNode *ln = dstzset->zsl->header->level[0].forward; ln != nullptr; ln = ln->level[0].forward) {
        const size_t len = sdslen(ln->ele);
        if (len > *maxelelen) *maxelelen = len;
        *totelelen += len;
    }
}

// Writes the first input minus all others into dstzset, along with the longest member length and
// the total length, which the store path needs to choose an encoding. The early returns leave the
// result empty and both lengths at their starting values.
void zdiff(zsetopsrc *src, long setnum, zset *dstzset, size_t *maxelelen, size_t *totelelen) {
    if (zuiLength(&src[0]) == 0) return;
    // An input that is the first input's own object removes every member.
    for (long j = 1; j < setnum; j++)
        if (src[j].subject == src[0].subject) return;
    if (zsetChooseDiffAlgorithm(src, setnum))
        zdiffAlgorithm1(src, setnum, dstzset, maxelelen, totelelen);
    else
        zdiffAlgorithm2(src, setnum, dstzset, maxelelen, totelelen);
}

}  // namespace

// Shared body of the six set operations. dstkey is null for the forms that reply with the result.
// The inputs are collected, the options read and the result built in a new object; that object is
// then stored or sent. Plain sets are accepted as inputs, each member scoring 1.
static void zunionInterDiffGenericCommand(client *c, qobj *dstkey, int numkeysIndex, int op) {
    long long setnumll;
    if (getLongLongFromObjectOrReply(c, c->argv[numkeysIndex], &setnumll, nullptr) != C_OK) return;
    if (setnumll < 1) {
        addReplyErrorFormat(c, "at least 1 input key is needed for %s", c->cmd->name);
        return;
    }
    // The key count comes from the client, so it is checked against the arguments really present
    // before it sizes an allocation or indexes argv. For "ZUNION 3 a b" it is 3 against 2, a
    // syntax error.
    if (setnumll > c->argc - numkeysIndex - 1) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    const long setnum = static_cast<long>(setnumll);

    // Zeroed memory makes a missing key's entry a valid empty input: its subject stays null, which
    // the zui functions test first.
    auto *src = static_cast<zsetopsrc *>(zcalloc(sizeof(zsetopsrc) * setnum));
    for (long i = 0, j = numkeysIndex + 1; i < setnum; i++, j++) {
        qobj *obj = dstkey != nullptr ? lookupKeyWrite(c->db, c->argv[j]) : lookupKeyRead(c->db, c->argv[j]);
        if (obj != nullptr) {
            if (obj->type != OBJ_ZSET && obj->type != OBJ_SET) {
                zfree(src);
                addReplyErrorObject(c, shared.wrongtypeerr);
                return;
            }
            src[i].subject = obj;
            src[i].type = obj->type;
            src[i].encoding = obj->encoding;
        }
        src[i].weight = 1.0;
    }

    int aggregate = REDUCE_SUM;
    int withscores = 0;
    for (int j = numkeysIndex + 1 + static_cast<int>(setnum); j < c->argc; j++) {
        // Counts this word as well, so WEIGHTS needs setnum + 1: with two keys, "weights 2 3"
        // takes 3 arguments.
        const int remaining = c->argc - j;
        const char *opt = szFromObj(c->argv[j]);
        if (op != SET_OP_DIFF && remaining >= setnum + 1 && !strcasecmp(opt, "weights")) {
            j++;
            for (long i = 0; i < setnum; i++, j++) {
                if (getDoubleFromObjectOrReply(c, c->argv[j], &src[i].weight, "weight value is not a float") != C_OK) {
                    zfree(src);
                    return;
                }
            }
            // The inner loop ends one past the last weight and the outer loop adds one more, so
            // one is taken back to avoid skipping the next option.
            j--;
        } else if (op != SET_OP_DIFF && remaining >= 2 && !strcasecmp(opt, "aggregate")) {
            j++;
            const char *agg = szFromObj(c->argv[j]);
            if (!strcasecmp(agg, "sum")) {
                aggregate = REDUCE_SUM;
            } else if (!strcasecmp(agg, "min")) {
                aggregate = REDUCE_MIN;
            } else if (!strcasecmp(agg, "max")) {
                aggregate = REDUCE_MAX;
            } else {
                zfree(src);
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
        } else if (dstkey == nullptr && !strcasecmp(opt, "withscores")) {
            withscores = 1;
        } else {
            zfree(src);
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    // Smallest first: intersection walks it and fails fast, union sizes its table at once.
    if (op != SET_OP_DIFF) qsort(src, setnum, sizeof(zsetopsrc), zuiCompareByCardinality);

    // The result is built as a skiplist with a dict, whatever its size; a small one is compacted
    // only when it is stored.
    qobj *dstobj = createZsetObject();
    auto *dstzset = static_cast<zset *>(ptrFromObj(dstobj));
    size_t maxelelen = 0, totelelen = 0;
    zsetopval zval;
    // Zeroed because zuiNext looks at the flags on its first call.
    memset(static_cast<void *>(&zval), 0, sizeof(zval));

    if (op == SET_OP_INTER) {
        // The smallest input comes first after the sort, so if it is empty or missing the
        // intersection is empty and the rest is skipped.
        if (zuiLength(&src[0]) > 0) {
            zuiInitIterator(&src[0]);
            while (zuiNext(&src[0], &zval)) {
                double score = src[0].weight * zval.score;
                // An infinite score with weight 0 gives NaN, which can't be ordered, so it counts
                // as 0.
                if (std::isnan(score)) score = 0;
                long j;
                for (j = 1; j < setnum; j++) {
                    double value;
                    // The same key listed twice gives the same object. The member is surely in it
                    // and its score is at hand, so the set being walked isn't searched.
                    if (src[j].subject == src[0].subject) {
                        value = zval.score * src[j].weight;
                        zunionInterAggregate(&score, value, aggregate);
                    } else if (zuiFind(&src[j], &zval, &value)) {
                        value *= src[j].weight;
                        zunionInterAggregate(&score, value, aggregate);
                    } else {
                        break;
                    }
                }
                // j reaches setnum only if no input broke the loop, meaning that each of them
                // holds the member.
                if (j == setnum) {
                    sds tmp = zuiNewSdsFromValue(&zval);
                    const size_t len = sdslen(tmp);
                    zsetInsertNew(dstzset, score, tmp);
                    totelelen += len;
                    if (len > maxelelen) maxelelen = len;
                }
            }
            zuiDiscardDirtyValue(&zval);
            zuiClearIterator(&src[0]);
        }
    } else if (op == SET_OP_UNION) {
        // Scores are combined in a table first and the skiplist is built once at the end.
        // Otherwise each repeated member would have to be moved in the list whenever its score
        // changed.
        dict *accumulator = dictCreate(&setAccumulatorDictType, nullptr);
        // Sized for the largest input (the last after sorting), so it rarely grows.
        dictExpand(accumulator, zuiLength(&src[setnum - 1]));
        for (long i = 0; i < setnum; i++) {
            if (zuiLength(&src[i]) == 0) continue;
            zuiInitIterator(&src[i]);
            while (zuiNext(&src[i], &zval)) {
                double score = src[i].weight * zval.score;
                if (std::isnan(score)) score = 0;
                dictEntry *existing = nullptr;
                // Adds the member or, if it is already there, reports its entry through existing.
                // In that case the table keeps its own string, and the value's string is released
                // by the next zuiNext.
                dictEntry *de = dictAddRaw(accumulator, zuiSdsFromValue(&zval), &existing);
                if (existing == nullptr) {
                    // The table took a string the value may own: give it one of its own.
                    sds tmp = zuiNewSdsFromValue(&zval);
                    const size_t len = sdslen(tmp);
                    totelelen += len;
                    if (len > maxelelen) maxelelen = len;
                    // Replaces the key with a string of equal content, so the entry stays in the
                    // right bucket.
                    dictSetKey(accumulator, de, tmp);
                    dictSetDoubleVal(de, score);
                } else {
                    double acc = dictGetDoubleVal(existing);
                    zunionInterAggregate(&acc, score, aggregate);
                    // Stores the combined score back: a at 1 in one input and 2 in another, with
                    // weights 10 and 1, ends as 12 under SUM.
                    dictSetDoubleVal(existing, acc);
                }
            }
            zuiDiscardDirtyValue(&zval);
            zuiClearIterator(&src[i]);
        }
        // The final size is known now, so the dict is enlarged once before it is filled.
        dictExpand(dstzset->dict, dictSize(accumulator));
        dictIterator *di = dictGetIterator(accumulator);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            // The member strings move over to the result.
            zsetInsertNew(dstzset, dictGetDoubleVal(de), static_cast<sds>(dictGetKey(de)));
        }
        dictReleaseIterator(di);
        // The table has no key destructor, so releasing it leaves the member strings to the
        // result.
        dictRelease(accumulator);
    } else if (op == SET_OP_DIFF) {
        zdiff(src, setnum, dstzset, &maxelelen, &totelelen);
    } else {
        serverPanic("Unknown operator");
    }

    if (dstkey != nullptr) {
        if (dstzset->zsl->length != 0) {
            // Uses the longest member and the total length gathered on the way to decide whether
            // the result fits the compact form. It must come before setKey, so the object is
            // stored in its final encoding.
            zsetConvertToZiplistIfNeeded(dstobj, maxelelen, totelelen);
            setKey(c, c->db, dstkey, dstobj);
            addReplyLongLong(c, static_cast<long long>(zsetLength(dstobj)));
            // Indexed by op, so the order is union, difference, intersection, matching zsetOp.
            static const char *const events[] = {"zunionstore", "zdiffstore", "zinterstore"};
            notifyKeyspaceEvent(NOTIFY_ZSET, events[op], dstkey, c->db->id);
            g_pserver->dirty++;
        } else {
            addReply(c, shared.czero);
            // An empty result is not stored: the destination is removed, and only a real removal
            // counts as a change.
            if (dbDelete(c->db, dstkey)) {
                signalModifiedKey(c, c->db, dstkey);
                notifyKeyspaceEvent(NOTIFY_GENERIC, "del", dstkey, c->db->id);
                g_pserver->dirty++;
            }
        }
    } else {
        // The direct forms send the temporary result through the rank reader as the full range 0
        // to -1, in rising order of score.
        zrange_result_handler handler;
        zrangeResultHandlerInit(&handler, c, ZRANGE_CONSUMER_TYPE_CLIENT);
        if (withscores) zrangeResultHandlerScoreEmissionEnable(&handler);
        handler.should_emit_array_length = withscores && c->qsp > 2;
        genericZrangebyrankCommand(&handler, dstobj, 0, -1, withscores, 0);
    }
    // Drops this function's reference: a stored result lives on in the database, while one that
    // was sent or is empty is freed here.
    decrRefCount(dstobj);
    zfree(src);
}

// The STORE forms have the destination at argument 1 and the key count at 2; the direct forms have
// no destination and the key count at 1.
void zunionstoreCommand(client *c) { zunionInterDiffGenericCommand(c, c->argv[1], 2, SET_OP_UNION); }

void zinterstoreCommand(client *c) { zunionInterDiffGenericCommand(c, c->argv[1], 2, SET_OP_INTER); }

void zdiffstoreCommand(client *c) { zunionInterDiffGenericCommand(c, c->argv[1], 2, SET_OP_DIFF); }

void zunionCommand(client *c) { zunionInterDiffGenericCommand(c, nullptr, 1, SET_OP_UNION); }

void zinterCommand(client *c) { zunionInterDiffGenericCommand(c, nullptr, 1, SET_OP_INTER); }

void zdiffCommand(client *c) { zunionInterDiffGenericCommand(c, nullptr, 1, SET_OP_DIFF); }
