// The list type and the list commands: pushes and pops at both ends, indexed access, ranges,
// trimming, search (LPOS), removal, moves between lists and the blocking pops and moves.
//
// Every argument check comes before the first change. Handlers that change a list reach it
// through a write lookup, so that a value still shared with a snapshot is copied up first.
// The blocking forms propagate what they really did: a pop served at once travels as
// LPOP/RPOP, LMOVE or RPOPLPUSH, and a blocked client served later is propagated by the
// serving step, never by the command that blocked.

#include "t_list.h"

#include <strings.h>

#include <climits>

#include "blocked.h"
#include "commands.h"
#include "db.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "server.h"
#include "util.h"

namespace {

// The null's form follows the client's qsp: index 3 from 3 upwards, index 2 for anything lower.
// Handlers pass the result to the lookup as the reply for a missing key.
qobj *nullReply(client *c) { return shared.null[c->qsp >= 3 ? 3 : 2]; }

// C_ERR after the error when an element argument is longer than a list may hold.
int checkElementSizeOrReply(client *c, qobj *const *argv, int first, int last) {
    // The bounds are argv indexes and both are included, so a command with one element passes the
    // same index twice. The first oversized element ends the scan, which leaves exactly one error
    // reply.
    for (int j = first; j <= last; j++) {
        if (stringObjectLen(argv[j]) > LIST_MAX_ITEM_SIZE) {
            addReplyError(c, "Element too large");
            return C_ERR;
        }
    }
    return C_OK;
}

// A list entry holds either bytes or an integer. A null value pointer marks the integer form,
// whose number is in longval; both forms go out as bulk replies.
void addReplyEntry(client *c, const quicklistEntry &e) {
    if (e.value != nullptr)
        addReplyBulkCBuffer(c, e.value, e.sz);
    else
        addReplyBulkLongLong(c, e.longval);
}

// Shared body of LPUSH, RPUSH and their X forms. With fExisting set, a missing key is answered
// with zero and nothing is created. The sizes of the whole batch are checked first, so an
// oversized last element can't leave a partly finished push behind.
void pushGenericCommand(client *c, int where, bool fExisting) {
    if (checkElementSizeOrReply(c, c->argv, 2, c->argc - 1) != C_OK) return;
    qobj *key = c->argv[1];
    qobj *lobj = lookupKeyWrite(c->db, key);
    if (checkType(c, lobj, OBJ_LIST)) return;
    if (lobj == nullptr) {
        if (fExisting) {
            addReply(c, shared.czero);
            return;
        }
        // The new list enters the keyspace empty and is filled by the loop below, within the same
        // call. The code that follows can then treat new and existing lists alike.
        lobj = createListObjectWithOptions();
        dbAdd(c->db, key, lobj);
    }
    // Elements go in one at a time in argument order, so LPUSH k a b c leaves c at the head. Each
    // one adds to dirty, making the count match the number of elements pushed.
    for (int j = 2; j < c->argc; j++) {
        listTypePush(lobj, c->argv[j], where);
        g_pserver->dirty++;
    }
    addReplyLongLong(c, static_cast<long long>(listTypeLength(lobj)));
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_LIST, where == LIST_HEAD ? "lpush" : "rpush", key, c->db->id);
}

// Shared body of LPOP and RPOP. Without a count it replies a single bulk value; with one it
// replies an array, even for a count of 1.
void popGenericCommand(client *c, int where) {
    if (c->argc > 3) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }
    const bool fCount = c->argc == 3;
    long count = 0;
    if (fCount) {
        if (getPositiveLongFromObjectOrReply(c, c->argv[2], &count, "value is out of range, must be positive") !=
            C_OK)
            return;
        // A zero count is answered before the key is looked up, so neither a missing key nor a
        // wrong type shows in the reply.
        if (count == 0) {
            addReplyNullArray(c);
            return;
        }
    }
    qobj *key = c->argv[1];
    qobj *o = lookupKeyWriteOrReply(c, key, nullReply(c));
    if (o == nullptr || checkType(c, o, OBJ_LIST)) return;

    if (!fCount) {
        // The popped value carries a reference that belongs to this function. It is released once
        // the reply has been written and before the shared bookkeeping runs.
        qobj *value = listTypePop(o, where);
        serverAssert(value != nullptr);
        addReplyBulk(c, value);
        decrRefCount(value);
        listElementsRemoved(c, key, where, o, 1);
        return;
    }
    // The count is capped at the list's length, and a pop from the tail uses negative indexes.
    // With four elements a b c d, RPOP k 2 gives rangelen 2, rangestart -2 and rangeend -1, and
    // the reversed reply is d, c: the order that two single pops would give.
    const long llen = static_cast<long>(listTypeLength(o));
    const long rangelen = count > llen ? llen : count;
    const long rangestart = where == LIST_HEAD ? 0 : -rangelen;
    const long rangeend = where == LIST_HEAD ? rangelen - 1 : -1;
    // The reply is built from the elements while they are still in the list, so it has to come
    // before the range is deleted. The bookkeeping comes last because it may delete the key along
    // with o.
    addListRangeReply(c, o, rangestart, rangeend, where == LIST_TAIL);
    quicklistDelRange(quicklistOf(o), rangestart, rangelen);
    listElementsRemoved(c, key, where, o, rangelen);
}

// Pushes value onto dstkey's list in db (created when dstobj is null) and replies the value.
void lmoveHandlePush(client *c, quarvDb *db, qobj *dstkey, qobj *dstobj, qobj *value, int where) {
    // Callers must have checked dstobj's type already, since nothing is verified here. The value's
    // reference stays with the caller, which still has to release it.
    if (dstobj == nullptr) {
        dstobj = createListObjectWithOptions();
        dbAdd(db, dstkey, dstobj);
    }
    signalModifiedKey(c, db, dstkey);
    listTypePush(dstobj, value, where);
    notifyKeyspaceEvent(NOTIFY_LIST, where == LIST_HEAD ? "lpush" : "rpush", dstkey, db->id);
    addReplyBulk(c, value);
}

// Shared body of LMOVE and RPOPLPUSH, also reached from the blocking forms when the source list
// exists. It pops, pushes, and then settles the source key.
void lmoveGenericCommand(client *c, int wherefrom, int whereto) {
    qobj *srckey = c->argv[1];
    qobj *dstkey = c->argv[2];
    qobj *sobj = lookupKeyWriteOrReply(c, srckey, nullReply(c));
    if (sobj == nullptr || checkType(c, sobj, OBJ_LIST)) return;
    if (listTypeLength(sobj) == 0) {
        addReplyNull(c);
        return;
    }
    // The destination's type is checked before the pop. A wrong type found afterwards would leave
    // an element taken from the source with nowhere to go.
    qobj *dobj = lookupKeyWrite(c->db, dstkey);
    if (checkType(c, dobj, OBJ_LIST)) return;

    qobj *value = listTypePop(sobj, wherefrom);
    serverAssert(value != nullptr);
    // When source and destination are the same key, dobj is sobj: the element goes round.
    lmoveHandlePush(c, c->db, dstkey, dobj, value, whereto);
    decrRefCount(value);

    notifyKeyspaceEvent(NOTIFY_LIST, wherefrom == LIST_HEAD ? "lpop" : "rpop", srckey, c->db->id);
    // The length is tested after the push, not right after the pop. If both keys are the same
    // one-element list, the pop empties it and the push refills it, so the length is 1 here and
    // the key survives.
    if (listTypeLength(sobj) == 0) {
        dbDelete(c->db, srckey);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", srckey, c->db->id);
    }
    signalModifiedKey(c, c->db, srckey);
    g_pserver->dirty++;

    // A blocking form that found its element at once travels as its plain form: a replica
    // or a replay must never block.
    if (c->cmd->proc == blmoveCommand)
        rewriteClientCommandVector(c, 5, shared.lmove, srckey, dstkey, getStringObjectFromListPosition(wherefrom),
                                   getStringObjectFromListPosition(whereto));
    else if (c->cmd->proc == brpoplpushCommand)
        rewriteClientCommandVector(c, 3, shared.rpoplpush, srckey, dstkey);
}

// Blocking is refused for a client with the no-blocking flag; callers then answer at once with a
// null reply, as though the wait had ended without an element.
bool clientMayBlock(const client *c) { return !(c->flags & CLIENT_NO_BLOCKING); }

// Shared body of BLPOP and BRPOP. The keys are tried in argument order and the first non-empty
// list serves the client; it blocks when none of them can. The timeout is the last argument and is
// parsed first, so a bad one is reported even if an element is ready.
void blockingPopGenericCommand(client *c, int where) {
    long long timeout;
    if (getTimeoutFromObjectOrReply(c, c->argv[c->argc - 1], &timeout, UNIT_SECONDS) != C_OK) return;

    for (int j = 1; j < c->argc - 1; j++) {
        qobj *key = c->argv[j];
        qobj *o = lookupKeyWrite(c->db, key);
        if (o == nullptr) continue;
        // A key of the wrong type ends the command with an error as soon as the scan reaches it,
        // even if a later key has elements. Missing keys are just skipped.
        if (checkType(c, o, OBJ_LIST)) return;
        if (listTypeLength(o) == 0) continue;

        qobj *value = listTypePop(o, where);
        serverAssert(value != nullptr);
        // The reply names the key as well as the value, because the client may have listed several
        // and needs to know which one was popped.
        addReplyArrayLen(c, 2);
        addReplyBulk(c, key);
        addReplyBulk(c, value);
        decrRefCount(value);
        listElementsRemoved(c, key, where, o, 1);
        // The replacement names just the key that was popped: BLPOP k1 k2 0 served from k2 becomes
        // LPOP k2. Replaying it then touches the same list without a search through the others.
        rewriteClientCommandVector(c, 2, where == LIST_HEAD ? shared.lpop : shared.rpop, key);
        return;
    }

    if (!clientMayBlock(c)) {
        addReplyNullArray(c);
        return;
    }
    // The key count leaves out the command name and the timeout: BLPOP k1 k2 0 has argc 4, so two
    // keys are waited on. With no destination key passed, the second position in pos is just a
    // filler.
    const blockingListPos pos{where, LIST_HEAD};
    blockForKeys(c, BLOCKED_LIST, c->argv + 1, c->argc - 2, timeout, nullptr, &pos, nullptr);
}

// A wrong type at the source is reported now rather than after a wait. The destination isn't
// examined before blocking; its type is checked when an element is actually moved.
void blmoveGenericCommand(client *c, int wherefrom, int whereto, long long timeout) {
    qobj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_LIST)) return;
    if (o != nullptr) {
        // A list in the keyspace is never empty.
        serverAssert(listTypeLength(o) > 0);
        lmoveGenericCommand(c, wherefrom, whereto);
        return;
    }
    if (!clientMayBlock(c)) {
        addReplyNull(c);
        return;
    }
    // Just the source key is waited on. The destination key and both list ends are handed over
    // with the block, since the later serving step needs them to complete the move.
    const blockingListPos pos{wherefrom, whereto};
    blockForKeys(c, BLOCKED_LIST, c->argv + 1, 1, timeout, c->argv[2], &pos, nullptr);
}

}  // namespace

// ---- Type operations with a client ----

void listElementsRemoved(client *c, qobj *key, int where, qobj *o, long count) {
    // Common ending for the pops. The caller must have removed the elements already, because the
    // length left in o decides whether the key goes too. The object o must not be used after this
    // call, as deleting the key may free it.
    notifyKeyspaceEvent(NOTIFY_LIST, where == LIST_HEAD ? "lpop" : "rpop", key, c->db->id);
    if (listTypeLength(o) == 0) {
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        dbDelete(c->db, key);
    }
    signalModifiedKey(c, c->db, key);
    g_pserver->dirty += count;
}

// Replies the elements from start to end, both included, with negative indexes counting from the
// tail. The bounds are clamped to the list, and reverse changes the order of the reply but not
// which elements are chosen.
void addListRangeReply(client *c, qobj *o, long start, long end, int reverse) {
    const long llen = static_cast<long>(listTypeLength(o));
    // llen is positive and the indexes negative when added: no overflow.
    if (start < 0) start += llen;
    // An end still negative after this needs no clamp of its own. With three elements, start 0 and
    // end -5 give end -2, so start > end holds and the reply is the empty array.
    if (end < 0) end += llen;
    if (start < 0) start = 0;
    if (start > end || start >= llen) {
        addReply(c, shared.emptyarray);
        return;
    }
    if (end >= llen) end = llen - 1;
    long rangelen = end - start + 1;
    addReplyArrayLen(c, rangelen);
    // For a reversed reply the walk starts at the range's last element and moves towards the head.
    // The clamping above guarantees rangelen elements in either direction, which is what the
    // assertion in the loop relies on.
    listTypeIterator *li = listTypeInitIterator(o, reverse ? end : start, reverse ? LIST_HEAD : LIST_TAIL);
    listTypeEntry entry;
    while (rangelen-- > 0) {
        const int fMore = listTypeNext(li, &entry);
        serverAssert(fMore);
        addReplyEntry(c, entry.entry);
    }
    listTypeReleaseIterator(li);
}

// Accepts LEFT or RIGHT in any letter case and stores the matching list end. On other words the
// syntax error has already been replied and position is left unset, so callers must return on
// C_ERR.
int getListPositionFromObjectOrReply(client *c, qobj *arg, int *position) {
    const char *word = sdsEncodedObject(arg) ? szFromObj(arg) : "";
    if (strcasecmp(word, "right") == 0) {
        *position = LIST_TAIL;
    } else if (strcasecmp(word, "left") == 0) {
        *position = LIST_HEAD;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return C_ERR;
    }
    return C_OK;
}

// The inverse of the parser above, used to rebuild LMOVE arguments for propagation. It returns a
// shared object, and anything other than LIST_HEAD maps to right.
qobj *getStringObjectFromListPosition(int position) { return position == LIST_HEAD ? shared.left : shared.right; }

// Hands an already popped value to a client that was blocked on key. A null dstkey means a
// blocking pop and gets the key and value as its reply; otherwise the value is pushed onto dstkey.
// The value isn't released here, and deleting an emptied source key is not done here either.
int serveClientBlockedOnList(client *receiver, qobj *key, qobj *dstkey, quarvDb *db, qobj *value, int wherefrom,
                             int whereto) {
    serverAssert(GlobalLocksAcquired());
    // The receiver is a different client from the one whose command supplied the element, so its
    // own lock is held while replies are added to it, on top of the global lock.
    std::lock_guard<fastlock> lock(receiver->lock);
    constexpr int targets = PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS;
    if (dstkey == nullptr) {
        qobj *argv[2] = {wherefrom == LIST_HEAD ? shared.lpop : shared.rpop, key};
        propagate(wherefrom == LIST_HEAD ? cserver.lpopCommand : cserver.rpopCommand, db->id, argv, 2, targets);
        addReplyArrayLen(receiver, 2);
        addReplyBulk(receiver, key);
        addReplyBulk(receiver, value);
    } else {
        qobj *dstobj = lookupKeyWrite(db, dstkey);
        // The destination may have been created with another type while the client waited. The
        // receiver then gets the error and -1 is returned before anything is pushed or propagated,
        // so the caller still has the element to deal with.
        if (checkType(receiver, dstobj, OBJ_LIST)) return -1;
        lmoveHandlePush(receiver, db, dstkey, dstobj, value, whereto);
        // A client that waited in BRPOPLPUSH is propagated as RPOPLPUSH and other moves as LMOVE
        // with explicit ends, the same choice that an immediately served move makes.
        if (receiver->lastcmd != nullptr && receiver->lastcmd->proc == brpoplpushCommand) {
            qobj *argv[3] = {shared.rpoplpush, key, dstkey};
            propagate(cserver.rpoplpushCommand, db->id, argv, 3, targets);
        } else {
            qobj *argv[5] = {shared.lmove, key, dstkey, getStringObjectFromListPosition(wherefrom),
                             getStringObjectFromListPosition(whereto)};
            propagate(cserver.lmoveCommand, db->id, argv, 5, targets);
        }
    }
    notifyKeyspaceEvent(NOTIFY_LIST, wherefrom == LIST_HEAD ? "lpop" : "rpop", key, db->id);
    return 0;
}

// ---- Commands ----

void lpushCommand(client *c) { pushGenericCommand(c, LIST_HEAD, false); }
void rpushCommand(client *c) { pushGenericCommand(c, LIST_TAIL, false); }
void lpushxCommand(client *c) { pushGenericCommand(c, LIST_HEAD, true); }
void rpushxCommand(client *c) { pushGenericCommand(c, LIST_TAIL, true); }

// LINSERT inserts next to the first element equal to the pivot, searching from the head. Replies
// are the new length on success, -1 if the pivot isn't found and 0 if the key is missing.
void linsertCommand(client *c) {
    int where;
    if (strcasecmp(szFromObj(c->argv[2]), "after") == 0) {
        where = LIST_TAIL;
    } else if (strcasecmp(szFromObj(c->argv[2]), "before") == 0) {
        where = LIST_HEAD;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (checkElementSizeOrReply(c, c->argv, 4, 4) != C_OK) return;
    qobj *key = c->argv[1];
    qobj *subject = lookupKeyWriteOrReply(c, key, shared.czero);
    if (subject == nullptr || checkType(c, subject, OBJ_LIST)) return;

    bool fInserted = false;
    listTypeIterator *iter = listTypeInitIterator(subject, 0, LIST_TAIL);
    listTypeEntry entry;
    while (listTypeNext(iter, &entry)) {
        if (listTypeEqual(&entry, c->argv[3])) {
            listTypeInsert(&entry, c->argv[4], where);
            fInserted = true;
            // Leaving the loop right after the insert limits the change to one element and avoids
            // stepping an iterator over a list that was modified beneath it.
            break;
        }
    }
    listTypeReleaseIterator(iter);
    if (!fInserted) {
        addReplyLongLong(c, -1);
        return;
    }
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_LIST, "linsert", key, c->db->id);
    g_pserver->dirty++;
    addReplyLongLong(c, static_cast<long long>(listTypeLength(subject)));
}

void llenCommand(client *c) {
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_LIST)) return;
    addReplyLongLong(c, static_cast<long long>(listTypeLength(o)));
}

void lindexCommand(client *c) {
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], nullReply(c));
    if (o == nullptr || checkType(c, o, OBJ_LIST)) return;
    long index;
    if (getLongFromObjectOrReply(c, c->argv[2], &index, nullptr) != C_OK) return;
    quicklistEntry entry;
    // The index is passed on as given, negative values included. One outside the list yields a
    // null reply rather than an error, unlike LSET.
    if (quicklistIndex(quicklistOf(o), index, &entry))
        addReplyEntry(c, entry);
    else
        addReplyNull(c);
}

void lsetCommand(client *c) {
    qobj *key = c->argv[1];
    qobj *o = lookupKeyWriteOrReply(c, key, shared.nokeyerr);
    if (o == nullptr || checkType(c, o, OBJ_LIST)) return;
    if (checkElementSizeOrReply(c, c->argv, 3, 3) != C_OK) return;
    long index;
    if (getLongFromObjectOrReply(c, c->argv[2], &index, nullptr) != C_OK) return;
    // The replacement needs a pointer and a length, so an integer-encoded argument is first turned
    // into its string form. This takes a reference that is released before the result is examined,
    // which covers both outcomes.
    qobj *value = getDecodedObject(c->argv[3]);
    const int replaced = quicklistReplaceAtIndex(quicklistOf(o), index, szFromObj(value), sdslen(szFromObj(value)));
    decrRefCount(value);
    if (!replaced) {
        addReplyErrorObject(c, shared.outofrangeerr);
        return;
    }
    addReply(c, shared.ok);
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_LIST, "lset", key, c->db->id);
    g_pserver->dirty++;
}

void lrangeCommand(client *c) {
    long start, end;
    if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != C_OK ||
        getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != C_OK)
        return;
    // The indexes are parsed before the lookup, so a malformed one is an error even when the key
    // is missing.
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (o == nullptr || checkType(c, o, OBJ_LIST)) return;
    addListRangeReply(c, o, start, end, 0);
}

// LTRIM works out how many elements to drop from each end rather than which to keep. With five
// elements, LTRIM k 1 -2 gives start 1 and end 3, hence ltrim 1 and rtrim 5 - 3 - 1 = 1.
void ltrimCommand(client *c) {
    long start, end;
    if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != C_OK ||
        getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != C_OK)
        return;
    qobj *key = c->argv[1];
    qobj *o = lookupKeyWriteOrReply(c, key, shared.ok);
    if (o == nullptr || checkType(c, o, OBJ_LIST)) return;

    const long llen = static_cast<long>(listTypeLength(o));
    if (start < 0) start += llen;
    if (end < 0) end += llen;
    if (start < 0) start = 0;
    long ltrim, rtrim;
    if (start > end || start >= llen) {
        // An empty range keeps nothing: the whole length is counted as trimmed from the head, and
        // the key is deleted below.
        ltrim = llen;
        rtrim = 0;
    } else {
        if (end >= llen) end = llen - 1;
        ltrim = start;
        rtrim = llen - end - 1;
    }
    quicklist *ql = quicklistOf(o);
    quicklistDelRange(ql, 0, ltrim);
    // The tail is addressed from the end, so the deletion at the head just before can't shift the
    // range. An rtrim of zero asks for zero elements.
    quicklistDelRange(ql, -rtrim, rtrim);

    notifyKeyspaceEvent(NOTIFY_LIST, "ltrim", key, c->db->id);
    if (listTypeLength(o) == 0) {
        dbDelete(c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
    }
    signalModifiedKey(c, c->db, key);
    g_pserver->dirty += ltrim + rtrim;
    addReply(c, shared.ok);
}

// LPOS has two reply shapes. Without COUNT it gives one index or null; with COUNT it gives an
// array, possibly empty. COUNT 0 asks for all matches, which is why -1 marks its absence.
void lposCommand(client *c) {
    static const char *const kRankError =
        "RANK can't be zero: use 1 to start from the first match, 2 from the second, ...";
    qobj *ele = c->argv[2];
    if (checkElementSizeOrReply(c, c->argv, 2, 2) != C_OK) return;
    long rank = 1, count = -1, maxlen = 0;  // count -1: no COUNT given
    for (int j = 3; j < c->argc; j++) {
        const char *opt = szFromObj(c->argv[j]);
        const bool fValue = j + 1 < c->argc;
        if (strcasecmp(opt, "RANK") == 0 && fValue) {
            j++;
            if (getLongFromObjectOrReply(c, c->argv[j], &rank, nullptr) != C_OK) return;
            // The most negative rank has no positive counterpart to walk from the tail with.
            if (rank == 0 || rank == LONG_MIN) {
                addReplyError(c, kRankError);
                return;
            }
        } else if (strcasecmp(opt, "COUNT") == 0 && fValue) {
            j++;
            if (getPositiveLongFromObjectOrReply(c, c->argv[j], &count, "COUNT can't be negative") != C_OK) return;
        } else if (strcasecmp(opt, "MAXLEN") == 0 && fValue) {
            j++;
            if (getPositiveLongFromObjectOrReply(c, c->argv[j], &maxlen, "MAXLEN can't be negative") != C_OK) return;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    int direction = LIST_TAIL;
    // The sign of the rank selects the direction and its magnitude the match to start from: RANK
    // -2 walks from the tail and begins reporting at the second match met.
    if (rank < 0) {
        rank = -rank;
        direction = LIST_HEAD;
    }

    qobj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o == nullptr) {
        if (count != -1)
            addReply(c, shared.emptyarray);
        else
            addReplyNull(c);
        return;
    }
    if (checkType(c, o, OBJ_LIST)) return;

    const long llen = static_cast<long>(listTypeLength(o));
    replyDeferred arraylenptr{};
    // The number of matches isn't known until the walk ends, so the array's length is reserved
    // here and filled in afterwards. Once reserved, it has to be set on every path, including when
    // nothing matched.
    if (count != -1) arraylenptr = addReplyDeferredLen(c);
    // Indexes count from the head whatever the walk's direction.
    auto headIndex = [&](long steps) { return direction == LIST_TAIL ? steps : llen - steps - 1; };
    listTypeIterator *li = listTypeInitIterator(o, direction == LIST_HEAD ? -1 : 0, direction);
    listTypeEntry entry;
    long index = 0, matches = 0, matchindex = -1, arraylen = 0;
    // MAXLEN limits the elements compared, not the matches found, and zero means no limit. Since
    // index counts steps from the starting end, the limit works the same in both directions.
    while (listTypeNext(li, &entry) && (maxlen == 0 || index < maxlen)) {
        if (listTypeEqual(&entry, ele)) {
            matches++;
            if (matches >= rank) {
                if (count == -1) {
                    matchindex = index;
                    break;
                }
                arraylen++;
                addReplyLongLong(c, headIndex(index));
                // Matches skipped by the rank don't use up the count. With RANK 2 and COUNT 2, the
                // third match gives 3 - 2 + 1 = 2 and ends the walk after two reported indexes.
                if (count != 0 && matches - rank + 1 >= count) break;
            }
        }
        index++;
    }
    listTypeReleaseIterator(li);

    if (count != -1)
        setDeferredArrayLen(c, arraylenptr, arraylen);
    else if (matchindex != -1)
        addReplyLongLong(c, headIndex(matchindex));
    else
        addReplyNull(c);
}

// The sign of the count picks the end to start from and its magnitude limits the removals: -2
// removes the last two equal elements, and 0 removes every equal one.
void lremCommand(client *c) {
    qobj *key = c->argv[1];
    qobj *obj = c->argv[3];
    if (checkElementSizeOrReply(c, c->argv, 3, 3) != C_OK) return;
    long toremove;
    if (getLongFromObjectOrReply(c, c->argv[2], &toremove, nullptr) != C_OK) return;
    qobj *subject = lookupKeyWriteOrReply(c, key, shared.czero);
    if (subject == nullptr || checkType(c, subject, OBJ_LIST)) return;

    // Unsigned: the most negative count has no signed magnitude.
    const unsigned long limit = toremove < 0 ? 0UL - static_cast<unsigned long>(toremove) : toremove;
    listTypeIterator *li = toremove < 0 ? listTypeInitIterator(subject, -1, LIST_HEAD)
                                        : listTypeInitIterator(subject, 0, LIST_TAIL);
    listTypeEntry entry;
    unsigned long removed = 0;
    while (listTypeNext(li, &entry)) {
        if (listTypeEqual(&entry, obj)) {
            // The deletion goes through the iterator as well as the entry, so the walk can carry
            // on after the element is gone.
            listTypeDelete(li, &entry);
            g_pserver->dirty++;
            removed++;
            if (limit != 0 && removed == limit) break;
        }
    }
    listTypeReleaseIterator(li);

    // With no match nothing is announced or signalled and the reply is 0. The removed count lives
    // apart from the list, so it can still be replied after the key is deleted.
    if (removed != 0) notifyKeyspaceEvent(NOTIFY_LIST, "lrem", key, c->db->id);
    if (listTypeLength(subject) == 0) {
        dbDelete(c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
    }
    if (removed != 0) signalModifiedKey(c, c->db, key);
    addReplyLongLong(c, static_cast<long long>(removed));
}

void lpopCommand(client *c) { popGenericCommand(c, LIST_HEAD); }
void rpopCommand(client *c) { popGenericCommand(c, LIST_TAIL); }

void lmoveCommand(client *c) {
    int wherefrom, whereto;
    if (getListPositionFromObjectOrReply(c, c->argv[3], &wherefrom) != C_OK ||
        getListPositionFromObjectOrReply(c, c->argv[4], &whereto) != C_OK)
        return;
    lmoveGenericCommand(c, wherefrom, whereto);
}

void rpoplpushCommand(client *c) { lmoveGenericCommand(c, LIST_TAIL, LIST_HEAD); }

void blpopCommand(client *c) { blockingPopGenericCommand(c, LIST_HEAD); }
void brpopCommand(client *c) { blockingPopGenericCommand(c, LIST_TAIL); }

// Both ends and the timeout are parsed before the source key is looked at, so a malformed argument
// is an error whether or not an element is ready.
void blmoveCommand(client *c) {
    int wherefrom, whereto;
    if (getListPositionFromObjectOrReply(c, c->argv[3], &wherefrom) != C_OK ||
        getListPositionFromObjectOrReply(c, c->argv[4], &whereto) != C_OK)
        return;
    long long timeout;
    if (getTimeoutFromObjectOrReply(c, c->argv[5], &timeout, UNIT_SECONDS) != C_OK) return;
    blmoveGenericCommand(c, wherefrom, whereto, timeout);
}

// The timeout goes through the shared parse like the other blocking commands: a private
// truncation to whole milliseconds made a sub-millisecond timeout mean "forever".
void brpoplpushCommand(client *c) {
    long long timeout;
    if (getTimeoutFromObjectOrReply(c, c->argv[3], &timeout, UNIT_SECONDS) != C_OK) return;
    blmoveGenericCommand(c, LIST_TAIL, LIST_HEAD, timeout);
}
