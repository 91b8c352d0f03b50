// String commands: SET and its variants, the GET family, the counters, APPEND, SETRANGE,
// GETRANGE and STRLEN.
//
// Every handler runs under the global lock except GET and MGET, which may run on the
// client's thread without it, reading the thread's snapshot of the database: those two
// reach keys only through the read lookup that takes the client's checkpoint and an
// AeLocker, never through a write lookup or anything else that touches shared state.
//
// Writes whose effect depends on the clock (relative expiries), on a parse (INCRBYFLOAT)
// or on options the replica must not re-evaluate (GET) rewrite the argument vector, so
// that replicas and the append-only file receive a deterministic command.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "clientdb.h"
#include "commands.h"
#include "db.h"
#include "expire.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "replies.h"
#include "server.h"
#include "util.h"

namespace {

// SET and GETEX options, a bit set.
constexpr int OPT_NX = 1 << 0;
constexpr int OPT_XX = 1 << 1;
constexpr int OPT_EX = 1 << 2;
constexpr int OPT_PX = 1 << 3;
constexpr int OPT_KEEPTTL = 1 << 4;
constexpr int OPT_GET = 1 << 5;
constexpr int OPT_EXAT = 1 << 6;
constexpr int OPT_PXAT = 1 << 7;
constexpr int OPT_PERSIST = 1 << 8;
// After a successful parse at most one of these four is set, because the option table makes them
// conflict with one another.
constexpr int OPT_ANY_EXPIRE = OPT_EX | OPT_PX | OPT_EXAT | OPT_PXAT;


// Selects both the column of the option table that applies and the argument where the options
// begin.
enum class OptionsOf { Set, Get };

// The words an option may follow, and what it takes.
struct extendedOption {
    const char *word;
    int flag;
    // Flags that make this word a syntax error when an earlier argument has already set them.
    int conflicts;
    bool fSet, fGet;  // the commands that accept it
    // When true, the next argument is taken as the option's value, so the word cannot be the last
    // argument.
    bool fValue;
    // Read only for options that take a value; the other rows just fill the field.
    int unit;
};

// Conflicts are listed on both sides of every pair, so the result does not depend on the order of
// the words: NX GET and GET NX are both refused. A new option has to be added to the rows it
// excludes as well as to its own.
const extendedOption rgextendedOptions[] = {
    {"nx", OPT_NX, OPT_XX | OPT_GET, true, false, false, UNIT_SECONDS},
    {"xx", OPT_XX, OPT_NX, true, false, false, UNIT_SECONDS},
    {"get", OPT_GET, OPT_NX, true, false, false, UNIT_SECONDS},
    {"keepttl", OPT_KEEPTTL, OPT_ANY_EXPIRE | OPT_PERSIST, true, false, false, UNIT_SECONDS},
    {"persist", OPT_PERSIST, OPT_ANY_EXPIRE | OPT_KEEPTTL, false, true, false, UNIT_SECONDS},
    {"ex", OPT_EX, OPT_KEEPTTL | OPT_PERSIST | OPT_PX | OPT_EXAT | OPT_PXAT, true, true, true, UNIT_SECONDS},
    {"px", OPT_PX, OPT_KEEPTTL | OPT_PERSIST | OPT_EX | OPT_EXAT | OPT_PXAT, true, true, true, UNIT_MILLISECONDS},
    {"exat", OPT_EXAT, OPT_KEEPTTL | OPT_PERSIST | OPT_EX | OPT_PX | OPT_PXAT, true, true, true, UNIT_SECONDS},
    {"pxat", OPT_PXAT, OPT_KEEPTTL | OPT_PERSIST | OPT_EX | OPT_PX | OPT_EXAT, true, true, true, UNIT_MILLISECONDS},
};

// The null reply differs by protocol: clients on RESP3 or later get entry 3, the others entry 2.
qobj *nullReply(client *c) { return shared.null[c->qsp >= 3 ? 3 : 2]; }

// The encoding check comes first because an integer-encoded object keeps a number where its string
// pointer would be, and strcasecmp would follow it. Case is ignored.
bool objectIsWord(const qobj *o, const char *word) {
    return sdsEncodedObject(o) && strcasecmp(szFromObj(o), word) == 0;
}

// With active replication every stored value carries its own MVCC stamp, which a shared
// object has no room for: it gets a private copy.
qobj *privateIfShared(qobj *o) {
    // Shared objects are recognised by their special reference count, which is not maintained like
    // an ordinary one, so the original needs no release when the copy takes its place.
    if (!g_pserver->fActiveReplica || o->getrefcount() != OBJ_SHARED_REFCOUNT) return o;
    return dupStringObject(o);
}

// The form a SET argument is stored in: small integers may become shared objects.
qobj *encodeValueForStore(qobj *o) { return privateIfShared(tryObjectEncoding(o)); }

// Parses the options from argument 3 (SET) or 2 (GETEX). C_ERR after a syntax error.
int parseExtendedStringArgumentsOrReply(client *c, int *flags, int *unit, qobj **expire, OptionsOf type) {
    for (int j = type == OptionsOf::Get ? 2 : 3; j < c->argc; j++) {
        const extendedOption *match = nullptr;
        for (const extendedOption &opt : rgextendedOptions) {
            if (objectIsWord(c->argv[j], opt.word)) {
                match = &opt;
                break;
            }
        }
        // An unknown word, one the command does not accept, one that conflicts with an earlier
        // flag and one whose value is missing all end in the same syntax error.
        const bool fAllowed = match != nullptr && (type == OptionsOf::Set ? match->fSet : match->fGet) &&
                              !(*flags & match->conflicts) && (!match->fValue || j + 1 < c->argc);
        if (!fAllowed) {
            addReplyErrorObject(c, shared.syntaxerr);
            return C_ERR;
        }
        *flags |= match->flag;
        // Advancing j here consumes the value, so the loop does not go on to read it as an option
        // word.
        if (match->fValue) {
            *unit = match->unit;
            *expire = c->argv[++j];
        }
    }
    return C_OK;
}

// The expiry an EX/PX/EXAT/PXAT argument asks for: *whenAbs the absolute Unix time in ms,
// *msArg the argument in ms (relative for EX/PX). C_ERR after the error reply. Every step
// is overflow-checked: a wrapped time would expire the key at a random moment.
int getExpireOrReply(client *c, qobj *expire, int flags, int unit, long long *whenAbs, long long *msArg) {
    long long value;
    if (getLongLongFromObjectOrReply(c, expire, &value, nullptr) != C_OK) return C_ERR;
    long long ms = 0;
    // A base of 0 turns the call into a plain conversion to milliseconds: EX 10 gives 10000, EXAT
    // 1700000000 gives 1700000000000. Zero and negative values are refused first.
    bool fValid = value > 0 && expireTimeFromArg(0, value, unit, &ms);
    long long when = ms;
    // Relative times are added to the current clock, starting from the converted value, hence the
    // millisecond unit. Absolute times keep when equal to ms.
    if (fValid && (flags & (OPT_EX | OPT_PX)))
        fValid = expireTimeFromArg(mstime(), ms, UNIT_MILLISECONDS, &when) && when > 0;
    if (!fValid) {
        addReplyErrorFormat(c, "invalid expire time in %s", c->cmd->name);
        return C_ERR;
    }
    *whenAbs = when;
    *msArg = ms;
    return C_OK;
}

// APPEND and SETRANGE may not grow a string past proto-max-bulk-len, except for the
// master's link, which replays what its master accepted. The sum is checked for overflow
// in every case: a wrapped length would shrink the allocation under the copy.
int checkStringLength(client *c, long long curlen, long long addlen) {
    long long total;
    const bool fOverflow = __builtin_add_overflow(curlen, addlen, &total);
    // The overflow test comes before the master exemption, so an offset of 2^63 - 1 plus one byte
    // is refused on the master's link too.
    if (!fOverflow && ((c->flags & CLIENT_MASTER) || total <= g_pserver->proto_max_bulk_len)) return C_OK;
    addReplyError(c, "string exceeds maximum allowed size (proto-max-bulk-len)");
    return C_ERR;
}

// SETRANGE and APPEND grow a string to a size the client picks, which may be more than the
// machine can give even within proto-max-bulk-len: that is an error reply, never the
// out-of-memory abort.
void replyCannotAllocate(client *c) { addReplyErrorObject(c, shared.oomerr); }

// Replies the value of argv[1]: a bulk string, a null when missing, or the wrong-type
// error (then C_ERR). Safe without the global lock: see the file comment.
int getGenericCommand(client *c) {
    AeLocker locker;
    qobj_roptr o = lookupKeyReadOrReply(c, c->argv[1], nullReply(c), locker);
    if (o == nullptr) return C_OK;
    if (o->type != OBJ_STRING) {
        addReplyErrorObject(c, shared.wrongtypeerr);
        return C_ERR;
    }
    addReplyBulk(c, unsafe_qobjcast(o));
    return C_OK;
}

// Shared by SET, SETNX, SETEX and PSETEX, whose callers have already encoded val for storage. The
// checks that can refuse the write come before the first change to the database. A null ok_reply
// means OK and a null abort_reply means the protocol's null.
void setGenericCommand(client *c, int flags, qobj *key, qobj *val, qobj *expire, int unit, qobj *ok_reply,
                       qobj *abort_reply) {
    long long when = 0, msArg = 0;
    // Done first, so an invalid expiry leaves the key as it was and produces a single error reply.
    if (expire != nullptr && getExpireOrReply(c, expire, flags, unit, &when, &msArg) != C_OK) return;

    // Tested before GET replies, because a failed condition sends a reply of its own: SET k v XX
    // GET on a missing key must answer one null, not two.
    if (flags & (OPT_NX | OPT_XX)) {
        const bool fExists = lookupKeyWrite(c->db, key) != nullptr;
        if (((flags & OPT_NX) && fExists) || ((flags & OPT_XX) && !fExists)) {
            addReply(c, abort_reply != nullptr ? abort_reply : nullReply(c));
            return;
        }
    }
    // The old value has to be sent before genericSetKey replaces it. A value of another type gives
    // an error here and the key is not overwritten.
    if ((flags & OPT_GET) && getGenericCommand(c) == C_ERR) return;

    genericSetKey(c, c->db, key, val, (flags & OPT_KEEPTTL) != 0, 1);
    g_pserver->dirty++;
    notifyKeyspaceEvent(NOTIFY_STRING, "set", key, c->db->id);

    // Every expiry form is propagated in milliseconds: both SETEX k 10 v and SET k v EX 10 become
    // SET k v PX 10000, and EXAT becomes PXAT. NX, XX and GET disappear as well, since the
    // condition has been decided and the reply sent.
    if (expire != nullptr) {
        setExpire(c, c->db, key, nullptr, when);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "expire", key, c->db->id);
        const bool fAbsolute = (flags & (OPT_EXAT | OPT_PXAT)) != 0;
        qobj *ms = createStringObjectFromLongLong(msArg);
        rewriteClientCommandVector(c, 5, shared.set, key, val, fAbsolute ? shared.pxat : shared.px, ms);
        // The rewritten vector holds its own reference to ms, so the one from its creation is
        // dropped.
        decrRefCount(ms);
    } else if (flags & OPT_GET) {
        // Replicas must not send the old value anywhere: drop every GET word.
        auto **argv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * c->argc));
        int argc = 0;
        for (int j = 0; j < c->argc; j++) {
            // Starting at argument 3 protects a key or value that is itself the text "get". Other
            // options, such as XX and KEEPTTL, are kept.
            if (j >= 3 && objectIsWord(c->argv[j], "get")) continue;
            argv[argc++] = c->argv[j];
            // The kept arguments are in the old vector and the new one at once, so each needs a
            // second reference to survive the release of the old vector.
            incrRefCount(c->argv[j]);
        }
        replaceClientCommandVector(c, argc, argv);
    }

    // With GET the old value, or null, has already been sent as the reply.
    if (!(flags & OPT_GET)) addReply(c, ok_reply != nullptr ? ok_reply : shared.ok);
}

// Serves INCR, DECR, INCRBY and DECRBY; decrements arrive as a negative incr. The type, parse and
// overflow checks all precede the write, so a refused command leaves the value unchanged.
void incrDecrCommand(client *c, long long incr) {
    qobj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STRING)) return;
    long long value;
    if (getLongLongFromObjectOrReply(c, o, &value, nullptr) != C_OK) return;
    long long result;
    // Adding 1 to 9223372036854775807 is caught here before a wrapped result can be stored.
    if (__builtin_add_overflow(value, incr, &result)) {
        addReplyError(c, "increment or decrement would overflow");
        return;
    }
    // With more than one holder, changing the number in place would alter it for the others too.
    // Results inside the shared range take the other branch, where a shared object can stand in
    // for a private one.
    if (o != nullptr && o->getrefcount() == 1 && o->encoding == OBJ_ENCODING_INT &&
        (result < 0 || result >= OBJ_SHARED_INTEGERS)) {
        // Sole holder and outside the shared range: no allocation.
        o->setptr(reinterpret_cast<void *>(static_cast<intptr_t>(result)));
    } else {
        qobj *n = privateIfShared(createStringObjectFromLongLongWithOptions(result, 1));
        if (o != nullptr)
            dbOverwrite(c->db, c->argv[1], n, false, nullptr);
        else
            dbAdd(c->db, c->argv[1], n);
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "incrby", c->argv[1], c->db->id);
    g_pserver->dirty++;
    addReplyLongLong(c, result);
}

// MSET and MSETNX share the write loop. Pairs are stored from left to right, so when a key is
// repeated the last value stays.
void msetGenericCommand(client *c, bool fNx) {
    // The command name plus whole key and value pairs is an odd count: MSET a 1 b 2 has five
    // arguments.
    if ((c->argc % 2) == 0) {
        addReplyError(c, "wrong number of arguments for MSET");
        return;
    }
    // All keys are checked before the first write, which makes MSETNX all or nothing: one existing
    // key answers 0 and stores none of them.
    if (fNx) {
        for (int j = 1; j < c->argc; j += 2) {
            if (lookupKeyWrite(c->db, c->argv[j]) != nullptr) {
                addReply(c, shared.czero);
                return;
            }
        }
    }
    for (int j = 1; j < c->argc; j += 2) {
        // The result goes back into argv because encoding may return a different object from the
        // one passed in, and the slot must hold the object that is current.
        c->argv[j + 1] = encodeValueForStore(c->argv[j + 1]);
        setKey(c, c->db, c->argv[j], c->argv[j + 1]);
        notifyKeyspaceEvent(NOTIFY_STRING, "set", c->argv[j], c->db->id);
    }
    // Counts one change per pair: five arguments add 2.
    g_pserver->dirty += (c->argc - 1) / 2;
    addReply(c, fNx ? shared.cone : shared.ok);
}

}  // namespace

void setCommand(client *c) {
    int flags = 0, unit = UNIT_SECONDS;
    qobj *expire = nullptr;
    if (parseExtendedStringArgumentsOrReply(c, &flags, &unit, &expire, OptionsOf::Set) != C_OK) return;
    // Runs after the options are parsed, so a syntax error costs no encoding. The slot is updated
    // so that argv and the database refer to the encoded value.
    c->argv[2] = encodeValueForStore(c->argv[2]);
    setGenericCommand(c, flags, c->argv[1], c->argv[2], expire, unit, nullptr, nullptr);
}

void setnxCommand(client *c) {
    c->argv[2] = encodeValueForStore(c->argv[2]);
    setGenericCommand(c, OPT_NX, c->argv[1], c->argv[2], nullptr, UNIT_SECONDS, shared.cone, shared.czero);
}

// The expiry comes before the value here, so argument 3 is stored and argument 2 is the time in
// seconds.
void setexCommand(client *c) {
    c->argv[3] = encodeValueForStore(c->argv[3]);
    setGenericCommand(c, OPT_EX, c->argv[1], c->argv[3], c->argv[2], UNIT_SECONDS, nullptr, nullptr);
}

void psetexCommand(client *c) {
    c->argv[3] = encodeValueForStore(c->argv[3]);
    setGenericCommand(c, OPT_PX, c->argv[1], c->argv[3], c->argv[2], UNIT_MILLISECONDS, nullptr, nullptr);
}

void getCommand(client *c) { getGenericCommand(c); }

// Reads like GET but may also change the key's expiry. It propagates the change of expiry and not
// the read; without an effective change nothing is propagated.
void getexCommand(client *c) {
    int flags = 0, unit = UNIT_SECONDS;
    qobj *expire = nullptr;
    if (parseExtendedStringArgumentsOrReply(c, &flags, &unit, &expire, OptionsOf::Get) != C_OK) return;

    qobj *key = c->argv[1];
    qobj *o = lookupKeyReadOrReply(c, key, nullReply(c));
    if (o == nullptr || checkType(c, o, OBJ_STRING)) return;
    long long when = 0, msArg = 0;
    // Validated before the value is sent, so a bad expiry produces just the error. A missing key
    // has already answered null by then, whatever the expiry says.
    if (expire != nullptr && getExpireOrReply(c, expire, flags, unit, &when, &msArg) != C_OK) return;

    // Must precede the branches below, since the first of them may delete the key and free the
    // object o points to.
    addReplyBulk(c, o);

    // An absolute time already in the past deletes the key at once, and the deletion is propagated
    // as DEL or UNLINK to match how it was freed here.
    if ((flags & (OPT_EXAT | OPT_PXAT)) && checkAlreadyExpired(when)) {
        const bool fLazy = g_pserver->lazyfree_lazy_expire != 0;
        const int deleted = dbGenericDelete(c->db, key, fLazy);
        serverAssert(deleted);
        rewriteClientCommandVector(c, 2, fLazy ? shared.unlink : shared.del, key);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        g_pserver->dirty++;
    } else if (expire != nullptr) {
        setExpire(c, c->db, key, nullptr, when);
        qobj *ms = createStringObjectFromLongLong(msArg);
        // GETEX k EX 10 is propagated as PEXPIRE k 10000, and EXAT 1700000000 as PEXPIREAT k
        // 1700000000000.
        rewriteClientCommandVector(c, 3, (flags & (OPT_EXAT | OPT_PXAT)) ? shared.pexpireat : shared.pexpire, key, ms);
        decrRefCount(ms);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "expire", key, c->db->id);
        g_pserver->dirty++;
    } else if ((flags & OPT_PERSIST) && removeExpire(c->db, key)) {
        rewriteClientCommandVector(c, 2, shared.persist, key);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "persist", key, c->db->id);
        g_pserver->dirty++;
    }
}

void getdelCommand(client *c) {
    // The value is sent before the delete that may free it. A wrong type stops here and keeps the
    // key.
    if (getGenericCommand(c) == C_ERR) return;
    qobj *key = c->argv[1];
    const bool fLazy = g_pserver->lazyfree_lazy_user_del != 0;
    // For a missing key the null has been sent and nothing is deleted, so the command ends without
    // propagating or notifying.
    if (!dbGenericDelete(c->db, key, fLazy)) return;
    rewriteClientCommandVector(c, 2, fLazy ? shared.unlink : shared.del, key);
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
    g_pserver->dirty++;
}

void getsetCommand(client *c) {
    if (getGenericCommand(c) == C_ERR) return;
    c->argv[2] = encodeValueForStore(c->argv[2]);
    setKey(c, c->db, c->argv[1], c->argv[2]);
    notifyKeyspaceEvent(NOTIFY_STRING, "set", c->argv[1], c->db->id);
    g_pserver->dirty++;
    // The other arguments already line up, so replacing the name turns GETSET k v into SET k v,
    // and replicas do not perform the read.
    rewriteClientCommandArgument(c, 0, shared.set);
}

void mgetCommand(client *c) {
    AeLocker locker;
    // One source for every key: the reply shows one state of the database.
    const quarvDbPersistentDataSnapshot *psnapshot = snapshotForRead(c, c->argv + 1, c->argc - 1, locker);
    addReplyArrayLen(c, c->argc - 1);
    for (int j = 1; j < c->argc; j++) {
        qobj_roptr o = lookupKeyReadIn(c->db, psnapshot, c->argv[j]);
        // A key of another type answers null and not an error, which keeps the reply at exactly
        // one element per requested key.
        if (o == nullptr || o->type != OBJ_STRING)
            addReplyNull(c);
        else
            addReplyBulk(c, unsafe_qobjcast(o));
    }
}

void msetCommand(client *c) { msetGenericCommand(c, false); }

void msetnxCommand(client *c) { msetGenericCommand(c, true); }

void incrCommand(client *c) { incrDecrCommand(c, 1); }

void decrCommand(client *c) { incrDecrCommand(c, -1); }

void incrbyCommand(client *c) {
    long long incr;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &incr, nullptr) != C_OK) return;
    incrDecrCommand(c, incr);
}

void decrbyCommand(client *c) {
    long long decr;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &decr, nullptr) != C_OK) return;
    // The most negative value has no positive counterpart in a long long, so negating it below
    // would overflow.
    if (decr == LLONG_MIN) {
        addReplyError(c, "increment or decrement would overflow");
        return;
    }
    incrDecrCommand(c, -decr);
}

// The sum is computed in long double and stored as text. Both operands are parsed and the result
// is checked before the key is touched.
void incrbyfloatCommand(client *c) {
    qobj *key = c->argv[1];
    qobj *o = lookupKeyWrite(c->db, key);
    if (checkType(c, o, OBJ_STRING)) return;
    long double value, incr;
    if (getLongDoubleFromObjectOrReply(c, o, &value, nullptr) != C_OK ||
        getLongDoubleFromObjectOrReply(c, c->argv[2], &incr, nullptr) != C_OK)
        return;
    value += incr;
    // Checked on the sum, because two finite operands can still add up to infinity.
    if (std::isnan(value) || std::isinf(value)) {
        addReplyError(c, "increment would produce NaN or Infinity");
        return;
    }
    qobj *n = createStringObjectFromLongDouble(value, 1);
    if (o != nullptr)
        dbOverwrite(c->db, key, n, false, nullptr);
    else
        dbAdd(c->db, key, n);
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_STRING, "incrbyfloat", key, c->db->id);
    g_pserver->dirty++;
    addReplyBulk(c, n);
    // Replicas must store the same text, whatever their long double rounding, and keep
    // the key's expiry.
    rewriteClientCommandVector(c, 4, shared.set, key, n, shared.keepttl);
}

// A missing key takes the argument itself as its value; an existing string is grown in place. Both
// paths reply with the new total length.
void appendCommand(client *c) {
    qobj *key = c->argv[1];
    qobj *o = lookupKeyWrite(c->db, key);
    size_t totlen;
    if (o == nullptr) {
        c->argv[2] = encodeValueForStore(c->argv[2]);
        // The argument vector and the database now both hold this object, so the database needs a
        // reference of its own.
        incrRefCount(c->argv[2]);
        dbAdd(c->db, key, c->argv[2]);
        totlen = stringObjectLen(c->argv[2]);
    } else {
        if (checkType(c, o, OBJ_STRING)) return;
        // The argument may be integer-encoded, so its text form is taken. This returns a
        // reference, which each exit below has to release.
        qobj *append = getDecodedObject(c->argv[2]);
        const size_t addlen = sdslen(szFromObj(append));
        if (checkStringLength(c, stringObjectLen(o), addlen) != C_OK) {
            decrRefCount(append);
            return;
        }
        // The stored value may be shared or not a plain growable string. This puts a private one
        // under the key and returns it, so the earlier o must not be used afterwards. It follows
        // the length check, so a refused append does no conversion.
        o = dbUnshareStringValue(c->db, key, o);
        sds grown = sdsTryMakeRoomFor(szFromObj(o), addlen);
        // On failure the old string is still valid and still owned by o, so the key keeps its
        // previous content.
        if (grown == nullptr) {
            decrRefCount(append);
            replyCannotAllocate(c);
            return;
        }
        // Growing may have moved the string, so o must be given the new pointer. The room is
        // already reserved, so sdscatlen does not need to allocate here.
        o->setptr(sdscatlen(grown, szFromObj(append), addlen));
        decrRefCount(append);
        totlen = sdslen(szFromObj(o));
    }
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_STRING, "append", key, c->db->id);
    g_pserver->dirty++;
    addReplyLongLong(c, totlen);
}

// Overwrites bytes from offset on and pads any gap with zero bytes. SETRANGE k 3 ab on a missing
// key builds a string of 5 bytes, three zeros and then ab, and replies 5.
void setrangeCommand(client *c) {
    qobj *key = c->argv[1];
    long long offset;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &offset, nullptr) != C_OK) return;
    if (offset < 0) {
        addReplyError(c, "offset is out of range");
        return;
    }
    qobj *value = getDecodedObject(c->argv[3]);
    const size_t vlen = sdslen(szFromObj(value));
    qobj *o = lookupKeyWrite(c->db, key);
    if (o == nullptr) {
        // An empty value changes nothing: a missing key is not created, whatever the offset, and
        // an existing one just has its length reported below.
        if (vlen == 0) {
            addReply(c, shared.czero);
            decrRefCount(value);
            return;
        }
        if (checkStringLength(c, offset, vlen) != C_OK) {
            decrRefCount(value);
            return;
        }
        // With a null source sdstrynewlen zero-fills the buffer, which supplies the padding before
        // offset.
        sds str = sdstrynewlen(nullptr, offset + vlen);
        if (str == nullptr) {
            decrRefCount(value);
            replyCannotAllocate(c);
            return;
        }
        o = createObject(OBJ_STRING, str);
        dbAdd(c->db, key, o);
    } else {
        if (checkType(c, o, OBJ_STRING)) {
            decrRefCount(value);
            return;
        }
        if (vlen == 0) {
            addReplyLongLong(c, stringObjectLen(o));
            decrRefCount(value);
            return;
        }
        if (checkStringLength(c, offset, vlen) != C_OK) {
            decrRefCount(value);
            return;
        }
        o = dbUnshareStringValue(c->db, key, o);
        // Grows only when the string is too short. Writing 5 bytes at offset 6 into an 11-byte
        // string needs 11, so its length stays; bytes beyond the written range survive.
        sds grown = sdstrygrowzero(szFromObj(o), offset + vlen);
        if (grown == nullptr) {
            decrRefCount(value);
            replyCannotAllocate(c);
            return;
        }
        o->setptr(grown);
    }
    // Both branches leave at least offset + vlen bytes in o, so the copy fits.
    memcpy(szFromObj(o) + offset, szFromObj(value), vlen);
    decrRefCount(value);
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_STRING, "setrange", key, c->db->id);
    g_pserver->dirty++;
    addReplyLongLong(c, sdslen(szFromObj(o)));
}

// Both ends are inclusive and negative indexes count from the end. On "Hello", -3 to -1 becomes 2
// to 4 and returns the 3 bytes "llo".
void getrangeCommand(client *c) {
    long long start, end;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != C_OK) return;
    if (getLongLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != C_OK) return;
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptybulk);
    if (o == nullptr || checkType(c, o, OBJ_STRING)) return;

    char llbuf[LONG_STR_SIZE];
    const char *str;
    long long len;
    // An integer-encoded value has no text to slice, so its digits are printed into the local
    // buffer, which has to outlive the reply call below.
    if (o->encoding == OBJ_ENCODING_INT) {
        str = llbuf;
        len = ll2string(llbuf, sizeof(llbuf), reinterpret_cast<intptr_t>(ptrFromObj(o)));
    } else {
        str = szFromObj(o);
        len = static_cast<long long>(sdslen(szFromObj(o)));
    }
    // Must be decided before clamping. On a 5-byte string, -7 to -9 would have both ends raised to
    // 0 and return the first byte instead of nothing.
    if (start < 0 && end < 0 && start > end) {
        addReply(c, shared.emptybulk);
        return;
    }
    // len is at most 2^63 - 1 and the index negative: the sums cannot overflow.
    if (start < 0) start += len;
    if (end < 0) end += len;
    if (start < 0) start = 0;
    if (end < 0) end = 0;
    // An end past the string is cut to its last byte: 2 to 100 on "Hello" returns bytes 2 to 4.
    // For an empty string end becomes -1, which the next test turns into an empty reply.
    if (end >= len) end = len - 1;
    if (start > end || len == 0) {
        addReply(c, shared.emptybulk);
        return;
    }
    addReplyBulkCBuffer(c, str + start, end - start + 1);
}

void strlenCommand(client *c) {
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STRING)) return;
    addReplyLongLong(c, static_cast<long long>(stringObjectLen(o)));
}

// ---- STRALGO LCS ----

namespace {

// Longest common subsequence of two strings given literally (STRINGS) or read from two
// keys (KEYS). The whole (len(a) + 1) x (len(b) + 1) table of LCS lengths is built, then
// walked back from its last cell to recover the subsequence and its matching runs.
void stralgoLCS(client *c) {
    bool fGetLen = false, fGetIdx = false, fWithMatchLen = false;
    long long minmatchlen = 0;
    qobj *objA = nullptr, *objB = nullptr;  // decoded; released on every path
    uint32_t *dp = nullptr;
    sds result = nullptr;

    // Called on every exit once the options are being read. Pointers that were not set are still
    // null, which zfree and sdsfree accept.
    auto release = [&]() {
        if (objA != nullptr) decrRefCount(objA);
        if (objB != nullptr) decrRefCount(objB);
        zfree(dp);
        sdsfree(result);
    };

    for (int j = 2; j < c->argc; j++) {
        qobj *opt = c->argv[j];
        // Number of arguments after this one: MINMATCHLEN needs one more, STRINGS and KEYS need
        // two. With too few, the word falls through to the syntax error.
        const int moreargs = c->argc - 1 - j;
        if (objectIsWord(opt, "idx")) {
            fGetIdx = true;
        } else if (objectIsWord(opt, "len")) {
            fGetLen = true;
        } else if (objectIsWord(opt, "withmatchlen")) {
            fWithMatchLen = true;
        } else if (objectIsWord(opt, "minmatchlen") && moreargs > 0) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &minmatchlen, nullptr) != C_OK) return release();
            // Zero means no minimum, so a negative length filters nothing.
            if (minmatchlen < 0) minmatchlen = 0;
            j++;
        } else if ((objectIsWord(opt, "strings") || objectIsWord(opt, "keys")) && moreargs > 1) {
            // A non-null objA shows that the inputs were already chosen, so a repeated STRINGS or
            // KEYS is refused as well as a mix. Overwriting the pointers would leak the first
            // pair.
            if (objA != nullptr) {
                addReplyError(c, "Either use STRINGS or KEYS");
                return release();
            }
            if (objectIsWord(opt, "strings")) {
                objA = getDecodedObject(c->argv[j + 1]);
                objB = getDecodedObject(c->argv[j + 2]);
            } else {
                qobj *ka = lookupKeyRead(c->db, c->argv[j + 1]);
                qobj *kb = lookupKeyRead(c->db, c->argv[j + 2]);
                // Both types are checked before either object is created, so this error leaves
                // nothing behind.
                if ((ka != nullptr && ka->type != OBJ_STRING) || (kb != nullptr && kb->type != OBJ_STRING)) {
                    addReplyError(c, "The specified keys must contain string values");
                    return release();
                }
                // A missing key is compared as an empty string, which gives an LCS of length 0.
                objA = ka != nullptr ? getDecodedObject(ka) : createStringObject("", 0);
                objB = kb != nullptr ? getDecodedObject(kb) : createStringObject("", 0);
            }
            j += 2;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return release();
        }
    }

    if (objA == nullptr) {
        addReplyError(c, "Please specify two strings: STRINGS or KEYS options are mandatory");
        return release();
    }
    if (fGetLen && fGetIdx) {
        addReplyError(c, "If you want both the length and indexes, please just use IDX.");
        return release();
    }
    const char *a = szFromObj(objA), *b = szFromObj(objB);
    const size_t alen = sdslen(szFromObj(objA)), blen = sdslen(szFromObj(objB));
    // Table indexes are 32-bit: each string stays below 2^32 - 2 bytes.
    if (alen >= UINT32_MAX - 1 || blen >= UINT32_MAX - 1) {
        addReplyError(c, "String too long for LCS");
        return release();
    }
    size_t cells, bytes;
    // The table grows with the product of the lengths: two strings of 100000 bytes need 100001 x
    // 100001 cells of 4 bytes, about 40 GB. Overflow of either product and a failed allocation
    // give the same error reply, since ztrymalloc returns null where zmalloc would abort.
    if (__builtin_mul_overflow(alen + 1, blen + 1, &cells) ||
        __builtin_mul_overflow(cells, sizeof(uint32_t), &bytes) ||
        (dp = static_cast<uint32_t *>(ztrymalloc(bytes))) == nullptr) {
        addReplyError(c, "Insufficient memory");
        return release();
    }
    // Cell (i, j) holds the LCS length of the first i bytes of a and the first j bytes of b,
    // stored row by row. With blen 3, cell (2, 1) is at dp[9].
    auto LCS = [&](size_t i, size_t j) -> uint32_t & { return dp[j + i * (blen + 1)]; };

    // Rows and columns are filled in ascending order because a cell depends on its upper, left and
    // upper-left neighbours. Row 0 and column 0 stand for an empty prefix.
    for (size_t i = 0; i <= alen; i++) {
        for (size_t j = 0; j <= blen; j++) {
            if (i == 0 || j == 0)
                LCS(i, j) = 0;
            else if (a[i - 1] == b[j - 1])
                LCS(i, j) = LCS(i - 1, j - 1) + 1;
            else
                LCS(i, j) = std::max(LCS(i - 1, j), LCS(i, j - 1));
        }
    }
    const uint32_t lcslen = LCS(alen, blen);
    // The length is known from the last cell, so LEN skips the walk back.
    if (fGetLen) {
        addReplyLongLong(c, lcslen);
        return release();
    }

    // Filled from its last byte backwards, as the walk finds the matches in reverse. The walk
    // meets exactly lcslen of them, so idx ends at 0.
    result = sdsnewlen(nullptr, lcslen);
    replyDeferred matchesLen;
    // The number of runs is known only after the walk, and MINMATCHLEN can drop some, so the array
    // length is reserved here and filled in afterwards.
    if (fGetIdx) {
        addReplyMapLen(c, 2);
        addReplyBulkCString(c, "matches");
        matchesLen = addReplyDeferredLen(c);
    }

    // The open run, from its start towards the ends it was found at: arangeStart == alen
    // means none is open.
    size_t arangeStart = alen, arangeEnd = 0, brangeStart = 0, brangeEnd = 0;
    size_t i = alen, j = blen, idx = lcslen;
    long matches = 0;
    // Runs come out from the end of the strings to the start. For a = "xab" and b = "aby", the
    // walk first drops y, then matches b and a, and reports the single run 1 to 2 in a, 0 to 1 in
    // b, with length 2.
    while (i > 0 && j > 0) {
        bool fEmit = false;
        if (a[i - 1] == b[j - 1]) {
            result[idx - 1] = a[i - 1];
            if (arangeStart == alen) {
                arangeStart = arangeEnd = i - 1;
                brangeStart = brangeEnd = j - 1;
            } else if (arangeStart == i && brangeStart == j) {
                arangeStart--;
                brangeStart--;
            } else {
                fEmit = true;
            }
            // A run that reaches the first byte of either string ends the loop after this step, so
            // no later mismatch could close it.
            if (arangeStart == 0 || brangeStart == 0) fEmit = true;
            idx--;
            i--;
            j--;
        } else {
            // Steps towards the neighbour with the longer LCS. On a tie the walk moves back in b,
            // which decides which of several equally long subsequences is returned.
            if (LCS(i - 1, j) > LCS(i, j - 1))
                i--;
            else
                j--;
            // A mismatch ends the open run, whose bounds were recorded by the matches before it.
            if (arangeStart != alen) fEmit = true;
        }
        // Both ends are inclusive, hence the + 1. With no run open the value is meaningless, but
        // fEmit is then false and it goes unused.
        const size_t matchLen = arangeEnd - arangeStart + 1;
        if (fEmit && fGetIdx && (minmatchlen == 0 || matchLen >= static_cast<size_t>(minmatchlen))) {
            addReplyArrayLen(c, 2 + (fWithMatchLen ? 1 : 0));
            addReplyArrayLen(c, 2);
            addReplyLongLong(c, static_cast<long long>(arangeStart));
            addReplyLongLong(c, static_cast<long long>(arangeEnd));
            addReplyArrayLen(c, 2);
            addReplyLongLong(c, static_cast<long long>(brangeStart));
            addReplyLongLong(c, static_cast<long long>(brangeEnd));
            if (fWithMatchLen) addReplyLongLong(c, static_cast<long long>(matchLen));
            matches++;
        }
        // Resetting to alen marks the run as closed even when it was too short to report, so the
        // next match starts a new one. A real start is at most alen - 1, so the marker cannot be
        // mistaken for an index.
        if (fEmit) arangeStart = alen;
    }

    if (fGetIdx) {
        // Counts just the runs written to the reply, so the array length matches its elements when
        // MINMATCHLEN has filtered some out.
        setDeferredArrayLen(c, matchesLen, matches);
        addReplyBulkCString(c, "len");
        addReplyLongLong(c, lcslen);
    } else {
        addReplyBulkSds(c, result);
        // Without this, release would free the string a second time.
        result = nullptr;  // the reply owns it now
    }
    release();
}

}  // namespace

// LCS is the one algorithm accepted; its own options start at argument 2.
void stralgoCommand(client *c) {
    if (objectIsWord(c->argv[1], "lcs")) {
        stralgoLCS(c);
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
    }
}
