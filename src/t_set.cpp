// The set commands; the value is in set.cpp. The contract and thread rules are in t_set.h.
//
// SPOP draws its members at random, which a replica cannot repeat: it travels as the SREM
// (or DEL) commands of what it actually removed.

#include "t_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "db.h"
#include "dbcommands.h"
#include "dict.h"
#include "intset.h"
#include "lazyfree.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "server.h"
#include "util.h"

// ---- Commands ----

namespace {

intset *intsetOf(const qobj *o) { return static_cast<intset *>(ptrFromObj(o)); }

qobj *nullReply(client *c) { return shared.null[c->qsp >= 3 ? 3 : 2]; }
qobj *emptySetReply(client *c) { return shared.emptyset[c->qsp >= 3 ? 3 : 2]; }

// A removed member's expiry goes with it: kept, it would remove the member again if the
// member were added back before that time.
void dropMemberExpire(quarvDb *db, qobj *key, const qobj *set, sds member) {
    if (!set->FExpires()) return;
    quarvObjectStack subkey;
    initStaticStringObject(subkey, member);
    db->removeSubkeyExpire(key, &subkey);
}

void dropMemberExpire(quarvDb *db, qobj *key, const qobj *set, int64_t member) {
    if (!set->FExpires()) return;
    sds text = sdsfromlonglong(member);
    dropMemberExpire(db, key, set, text);
    sdsfree(text);
}

void addReplySetMember(client *c, sds sdsele, int64_t llele) {
    if (sdsele != nullptr)
        addReplyBulkCBuffer(c, sdsele, sdslen(sdsele));
    else
        addReplyBulkLongLong(c, llele);
}

// Replies every member of set as an array, or a set when fSetReply.
void replyWholeSet(client *c, qobj *set, bool fSetReply) {
    const long size = static_cast<long>(setTypeSize(set));
    if (fSetReply)
        addReplySetLen(c, size);
    else
        addReplyArrayLen(c, size);
    setTypeIterator *si = setTypeInitIterator(set);
    sds sdsele;
    int64_t llele;
    while (setTypeNext(si, &sdsele, &llele) != -1) addReplySetMember(c, sdsele, llele);
    setTypeReleaseIterator(si);
}

// Removes one random member and hands it back as a string object (one reference).
qobj *popRandomMember(qobj *set) {
    sds sdsele;
    int64_t llele;
    qobj *ele;
    if (setTypeRandomElement(set, &sdsele, &llele) == OBJ_ENCODING_INTSET) {
        ele = createStringObjectFromLongLong(llele);
        set->setptr(intsetRemove(intsetOf(set), llele, nullptr));
    } else {
        ele = createStringObject(sdsele, sdslen(sdsele));
        setTypeRemove(set, szFromObj(ele));
    }
    return ele;
}

// As above, for a member object from popRandomMember, which may be integer-encoded.
void dropMemberExpire(quarvDb *db, qobj *key, const qobj *set, const qobj *ele) {
    if (!set->FExpires()) return;
    if (sdsEncodedObject(ele))
        dropMemberExpire(db, key, set, szFromObj(ele));
    else
        dropMemberExpire(db, key, set, static_cast<int64_t>(reinterpret_cast<intptr_t>(ptrFromObj(ele))));
}

void propagateSrem(client *c, qobj *key, qobj *ele) {
    qobj *argv[3] = {shared.srem, key, ele};
    alsoPropagate(cserver.sremCommand, c->db->id, argv, 3, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
}

void spopWithCountCommand(client *c) {
    long count;
    if (getPositiveLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != C_OK) return;
    qobj *key = c->argv[1];
    qobj *set = lookupKeyWriteOrReply(c, key, emptySetReply(c));
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    if (count == 0) {
        addReply(c, emptySetReply(c));
        return;
    }
    const unsigned long size = setTypeSize(set);
    notifyKeyspaceEvent(NOTIFY_SET, "spop", key, c->db->id);
    g_pserver->dirty += std::min(static_cast<unsigned long>(count), size);

    if (static_cast<unsigned long>(count) >= size) {
        replyWholeSet(c, set, true);
        dbDelete(c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        rewriteClientCommandVector(c, 2, shared.del, key);
        signalModifiedKey(c, c->db, key);
        return;
    }

    // Each removed member travels as its own SREM, after the command, which travels not at
    // all: a replica must remove the very members drawn here.
    const unsigned long remaining = size - count;
    addReplySetLen(c, count);
    if (remaining * 5 > static_cast<unsigned long>(count)) {
        // Few members leave: draw them one by one.
        while (count--) {
            qobj *ele = popRandomMember(set);
            dropMemberExpire(c->db, key, set, ele);
            addReplyBulk(c, ele);
            propagateSrem(c, key, ele);
            decrRefCount(ele);
        }
    } else {
        // Most members leave: drawing them from a shrinking set would cost more than moving
        // the few that stay into a new set and answering with what is left in the old one.
        qobj *newset = nullptr;
        for (unsigned long j = 0; j < remaining; j++) {
            sds sdsele;
            int64_t llele;
            sds member = setTypeRandomElement(set, &sdsele, &llele) == OBJ_ENCODING_INTSET ? sdsfromlonglong(llele)
                                                                                            : sdsdup(sdsele);
            if (newset == nullptr) newset = setTypeCreate(member);
            setTypeAdd(newset, member);
            setTypeRemove(set, member);
            sdsfree(member);
        }
        setTypeIterator *si = setTypeInitIterator(set);
        sds sdsele;
        int64_t llele;
        while (setTypeNext(si, &sdsele, &llele) != -1) {
            qobj *ele = sdsele != nullptr ? createStringObject(sdsele, sdslen(sdsele))
                                          : createStringObjectFromLongLong(llele);
            dropMemberExpire(c->db, key, set, ele);
            addReplyBulk(c, ele);
            propagateSrem(c, key, ele);
            decrRefCount(ele);
        }
        setTypeReleaseIterator(si);
        // The key keeps its own expiry and those of the members that stay.
        dbOverwrite(c->db, key, newset);
    }
    preventCommandPropagation(c);
    signalModifiedKey(c, c->db, key);
}

void srandmemberWithCountCommand(client *c) {
    long l;
    if (getRangeLongFromObjectOrReply(c, c->argv[2], -LONG_MAX, LONG_MAX, &l, nullptr) != C_OK) return;
    const unsigned long count = l >= 0 ? static_cast<unsigned long>(l) : static_cast<unsigned long>(-l);
    const bool fUniq = l >= 0;
    if (count > static_cast<unsigned long long>(g_pserver->rand_total_threshold)) {
        addReplyError(c, "value is out of range");
        return;
    }
    qobj *set = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    if (count == 0) {
        addReply(c, shared.emptyarray);
        return;
    }

    sds sdsele;
    int64_t llele;
    if (!fUniq || count == 1) {
        // Independent draws: bounded by max-rand-count alone, so a reply nobody will read
        // (the client is closing, say past its output limit) stops early.
        addReplyArrayLen(c, static_cast<long>(count));
        for (unsigned long j = 0; j < count; j++) {
            if (c->flags & CLIENT_CLOSE_ASAP) break;
            setTypeRandomElement(set, &sdsele, &llele);
            addReplySetMember(c, sdsele, llele);
        }
        return;
    }

    const unsigned long size = setTypeSize(set);
    if (count >= size) {
        replyWholeSet(c, set, false);
        return;
    }

    // Distinct members, collected in a table of their own.
    dict *d = dictCreate(&setDictType, nullptr);
    if (count * 3 > size) {
        // Close to the whole set: copy it and delete random entries, since distinct random
        // draws would mostly hit members already taken.
        dictExpand(d, size);
        setTypeIterator *si = setTypeInitIterator(set);
        sds member;
        while ((member = setTypeNextObject(si)) != nullptr) serverAssert(dictAdd(d, member, nullptr) == DICT_OK);
        setTypeReleaseIterator(si);
        serverAssert(dictSize(d) == size);
        while (dictSize(d) > count) {
            dictEntry *de = dictGetRandomKey(d);
            serverAssert(dictDelete(d, dictGetKey(de)) == DICT_OK);
        }
    } else {
        dictExpand(d, count);
        while (dictSize(d) < count) {
            sds member = setTypeRandomElement(set, &sdsele, &llele) == OBJ_ENCODING_INTSET ? sdsfromlonglong(llele)
                                                                                            : sdsdup(sdsele);
            if (dictAdd(d, member, nullptr) != DICT_OK) sdsfree(member);
        }
    }
    addReplyArrayLen(c, static_cast<long>(count));
    dictIterator *di = dictGetIterator(d);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sds member = static_cast<sds>(dictGetKey(de));
        addReplyBulkCBuffer(c, member, sdslen(member));
    }
    dictReleaseIterator(di);
    dictRelease(d);
}

// Deletes the destination of a STORE command whose result is empty.
void deleteEmptyDestination(client *c, qobj *dstkey) {
    if (!dbDelete(c->db, dstkey)) return;
    signalModifiedKey(c, c->db, dstkey);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "del", dstkey, c->db->id);
    g_pserver->dirty++;
}

// Stores a STORE command's result: a non-empty one replaces the destination (and its
// expiry), an empty one deletes it. Replies the result's size.
void storeSetResult(client *c, qobj *dstkey, qobj *dstset, const char *event) {
    const unsigned long size = setTypeSize(dstset);
    if (size > 0) {
        setKey(c, c->db, dstkey, dstset);
        addReplyLongLong(c, static_cast<long long>(size));
        notifyKeyspaceEvent(NOTIFY_SET, event, dstkey, c->db->id);
        g_pserver->dirty++;
    } else {
        addReply(c, shared.czero);
        deleteEmptyDestination(c, dstkey);
    }
}

// Looks the source keys up (for writing when there is a destination) into sets, a missing
// key as null. False after the wrong-type error: every key is checked before any change.
bool lookupSourceSets(client *c, qobj **setkeys, int setnum, bool fWrite, qobj **sets) {
    for (int j = 0; j < setnum; j++) {
        sets[j] = fWrite ? lookupKeyWrite(c->db, setkeys[j]) : lookupKeyRead(c->db, setkeys[j]);
        if (checkType(c, sets[j], OBJ_SET)) return false;
    }
    return true;
}

// Whether the member the iterator gave is in set; an integer is tested against an intset
// without being rendered.
bool setHasIteratedMember(qobj *set, int encoding, sds sdsele, int64_t llele) {
    if (encoding != OBJ_ENCODING_INTSET) return setTypeIsMember(set, sdsele);
    if (set->encoding == OBJ_ENCODING_INTSET) return intsetFind(intsetOf(set), llele);
    sds text = sdsfromlonglong(llele);
    const bool fMember = setTypeIsMember(set, text);
    sdsfree(text);
    return fMember;
}

void sinterGenericCommand(client *c, qobj **setkeys, int setnum, qobj *dstkey) {
    auto **sets = static_cast<qobj **>(zmalloc(sizeof(qobj *) * setnum));
    if (!lookupSourceSets(c, setkeys, setnum, dstkey != nullptr, sets)) {
        zfree(sets);
        return;
    }
    for (int j = 0; j < setnum; j++) {
        if (sets[j] != nullptr) continue;
        // An empty set intersects to nothing.
        zfree(sets);
        if (dstkey != nullptr) {
            deleteEmptyDestination(c, dstkey);
            addReply(c, shared.czero);
        } else {
            addReply(c, emptySetReply(c));
        }
        return;
    }

    // Walking the smallest set bounds the work by its size.
    qsort(sets, setnum, sizeof(qobj *), qsortCompareSetsByCardinality);
    replyDeferred replylen{};
    qobj *dstset = nullptr;
    if (dstkey == nullptr)
        replylen = addReplyDeferredLen(c);
    else
        dstset = createIntsetObject();

    long cardinality = 0;
    setTypeIterator *si = setTypeInitIterator(sets[0]);
    sds sdsele;
    int64_t llele;
    int encoding;
    while ((encoding = setTypeNext(si, &sdsele, &llele)) != -1) {
        int j = 1;
        for (; j < setnum; j++) {
            if (sets[j] == sets[0]) continue;
            if (!setHasIteratedMember(sets[j], encoding, sdsele, llele)) break;
        }
        if (j != setnum) continue;
        if (dstkey == nullptr) {
            addReplySetMember(c, sdsele, llele);
            cardinality++;
        } else if (encoding == OBJ_ENCODING_INTSET) {
            sds text = sdsfromlonglong(llele);
            setTypeAdd(dstset, text);
            sdsfree(text);
        } else {
            setTypeAdd(dstset, sdsele);
        }
    }
    setTypeReleaseIterator(si);
    zfree(sets);

    if (dstkey == nullptr) {
        setDeferredSetLen(c, replylen, cardinality);
        return;
    }
    storeSetResult(c, dstkey, dstset, "sinterstore");
    decrRefCount(dstset);
}

enum class SetOp { Union, Diff };

// Adds every member of src to dst (Union) or removes them from it; returns the change in
// dst's size.
long applySetOp(qobj *dst, qobj *src, SetOp op) {
    long delta = 0;
    setTypeIterator *si = setTypeInitIterator(src);
    sds member;
    while ((member = setTypeNextObject(si)) != nullptr) {
        if (op == SetOp::Union)
            delta += setTypeAdd(dst, member);
        else
            delta -= setTypeRemove(dst, member);
        sdsfree(member);
    }
    setTypeReleaseIterator(si);
    return delta;
}

void sunionDiffGenericCommand(client *c, qobj **setkeys, int setnum, qobj *dstkey, SetOp op) {
    auto **sets = static_cast<qobj **>(zmalloc(sizeof(qobj *) * setnum));
    if (!lookupSourceSets(c, setkeys, setnum, dstkey != nullptr, sets)) {
        zfree(sets);
        return;
    }

    // Difference: algorithm 1 tests each member of the first set against the others (about
    // size of first x number of sets); algorithm 2 copies the first set and removes the
    // others' members (about the sum of the sizes). Pick the cheaper.
    bool fDiffByRemoval = false;
    if (op == SetOp::Diff && sets[0] != nullptr) {
        long long work1 = 0, work2 = 0;
        for (int j = 0; j < setnum; j++) {
            if (sets[j] == nullptr) continue;
            work1 += static_cast<long long>(setTypeSize(sets[0]));
            work2 += static_cast<long long>(setTypeSize(sets[j]));
        }
        fDiffByRemoval = work2 < work1 / 2;
        // Algorithm 1 finds a member in a large set sooner and stops testing it.
        if (!fDiffByRemoval && setnum > 1)
            qsort(sets + 1, setnum - 1, sizeof(qobj *), qsortCompareSetsByRevCardinality);
    }

    qobj *dstset = createIntsetObject();
    long cardinality = 0;
    if (op == SetOp::Union) {
        for (int j = 0; j < setnum; j++) {
            if (sets[j] != nullptr) cardinality += applySetOp(dstset, sets[j], SetOp::Union);
        }
    } else if (sets[0] != nullptr && fDiffByRemoval) {
        for (int j = 0; j < setnum; j++) {
            if (sets[j] == nullptr) continue;
            cardinality += applySetOp(dstset, sets[j], j == 0 ? SetOp::Union : SetOp::Diff);
            if (cardinality == 0) break;
        }
    } else if (sets[0] != nullptr) {
        setTypeIterator *si = setTypeInitIterator(sets[0]);
        sds member;
        while ((member = setTypeNextObject(si)) != nullptr) {
            int j = 1;
            for (; j < setnum; j++) {
                if (sets[j] == nullptr) continue;
                if (sets[j] == sets[0] || setTypeIsMember(sets[j], member)) break;
            }
            if (j == setnum) cardinality += setTypeAdd(dstset, member);
            sdsfree(member);
        }
        setTypeReleaseIterator(si);
    }
    zfree(sets);

    if (dstkey == nullptr) {
        replyWholeSet(c, dstset, true);
        // The result is a private temporary, possibly large: the same rule as a deleted value.
        if (g_pserver->lazyfree_lazy_server_del) {
            freeObjAsync(nullptr, dstset);
            return;
        }
    } else {
        storeSetResult(c, dstkey, dstset, op == SetOp::Union ? "sunionstore" : "sdiffstore");
    }
    decrRefCount(dstset);
}

}  // namespace

void saddCommand(client *c) {
    qobj *key = c->argv[1];
    qobj *set = lookupKeyWrite(c->db, key);
    if (checkType(c, set, OBJ_SET)) return;
    if (set == nullptr) {
        set = setTypeCreate(szFromObj(c->argv[2]));
        dbAdd(c->db, key, set);
    }
    long long added = 0;
    for (int j = 2; j < c->argc; j++) added += setTypeAdd(set, szFromObj(c->argv[j]));
    if (added > 0) {
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_SET, "sadd", key, c->db->id);
    }
    g_pserver->dirty += added;
    addReplyLongLong(c, added);
}

void sremCommand(client *c) {
    qobj *key = c->argv[1];
    qobj *set = lookupKeyWriteOrReply(c, key, shared.czero);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    long long deleted = 0;
    bool fKeyRemoved = false;
    for (int j = 2; j < c->argc; j++) {
        if (!setTypeRemove(set, szFromObj(c->argv[j]))) continue;
        deleted++;
        if (setTypeSize(set) == 0) {
            dbDelete(c->db, key);
            fKeyRemoved = true;
            break;
        }
        dropMemberExpire(c->db, key, set, szFromObj(c->argv[j]));
    }
    if (deleted > 0) {
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_SET, "srem", key, c->db->id);
        if (fKeyRemoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        g_pserver->dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void smoveCommand(client *c) {
    qobj *src = c->argv[1], *dst = c->argv[2], *ele = c->argv[3];
    qobj *srcset = lookupKeyWrite(c->db, src);
    qobj *dstset = lookupKeyWrite(c->db, dst);
    if (srcset == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    if (checkType(c, srcset, OBJ_SET) || checkType(c, dstset, OBJ_SET)) return;
    const sds member = szFromObj(ele);
    if (srcset == dstset) {
        addReply(c, setTypeIsMember(srcset, member) ? shared.cone : shared.czero);
        return;
    }
    if (!setTypeRemove(srcset, member)) {
        addReply(c, shared.czero);
        return;
    }
    notifyKeyspaceEvent(NOTIFY_SET, "srem", src, c->db->id);
    if (setTypeSize(srcset) == 0) {
        dbDelete(c->db, src);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", src, c->db->id);
    } else {
        dropMemberExpire(c->db, src, srcset, member);
    }
    if (dstset == nullptr) {
        dstset = setTypeCreate(member);
        dbAdd(c->db, dst, dstset);
    }
    signalModifiedKey(c, c->db, src);
    g_pserver->dirty++;
    if (setTypeAdd(dstset, member)) {
        g_pserver->dirty++;
        signalModifiedKey(c, c->db, dst);
        notifyKeyspaceEvent(NOTIFY_SET, "sadd", dst, c->db->id);
    }
    addReply(c, shared.cone);
}

void sismemberCommand(client *c) {
    qobj *set = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    addReply(c, setTypeIsMember(set, szFromObj(c->argv[2])) ? shared.cone : shared.czero);
}

void smismemberCommand(client *c) {
    qobj *set = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, set, OBJ_SET)) return;
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++)
        addReply(c, set != nullptr && setTypeIsMember(set, szFromObj(c->argv[j])) ? shared.cone : shared.czero);
}

void scardCommand(client *c) {
    qobj *set = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    addReplyLongLong(c, static_cast<long long>(setTypeSize(set)));
}

void spopCommand(client *c) {
    if (c->argc == 3) {
        spopWithCountCommand(c);
        return;
    }
    if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    qobj *key = c->argv[1];
    qobj *set = lookupKeyWriteOrReply(c, key, nullReply(c));
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    qobj *ele = popRandomMember(set);
    notifyKeyspaceEvent(NOTIFY_SET, "spop", key, c->db->id);
    // Replicas remove the member drawn here, not one of their own drawing.
    rewriteClientCommandVector(c, 3, shared.srem, key, ele);
    addReplyBulk(c, ele);
    // argv[1] keeps key alive through the deletion: the rewritten vector holds it.
    if (setTypeSize(set) == 0) {
        dbDelete(c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
    } else {
        dropMemberExpire(c->db, key, set, ele);
    }
    decrRefCount(ele);
    signalModifiedKey(c, c->db, key);
    g_pserver->dirty++;
}

void srandmemberCommand(client *c) {
    if (c->argc == 3) {
        srandmemberWithCountCommand(c);
        return;
    }
    if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    qobj *set = lookupKeyReadOrReply(c, c->argv[1], nullReply(c));
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    sds sdsele;
    int64_t llele;
    setTypeRandomElement(set, &sdsele, &llele);
    addReplySetMember(c, sdsele, llele);
}

void sinterCommand(client *c) { sinterGenericCommand(c, c->argv + 1, c->argc - 1, nullptr); }

void sinterstoreCommand(client *c) { sinterGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1]); }

void sunionCommand(client *c) { sunionDiffGenericCommand(c, c->argv + 1, c->argc - 1, nullptr, SetOp::Union); }

void sunionstoreCommand(client *c) {
    sunionDiffGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1], SetOp::Union);
}

void sdiffCommand(client *c) { sunionDiffGenericCommand(c, c->argv + 1, c->argc - 1, nullptr, SetOp::Diff); }

void sdiffstoreCommand(client *c) { sunionDiffGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1], SetOp::Diff); }

void sscanCommand(client *c) {
    unsigned long cursor;
    if (parseScanCursorOrReply(c, c->argv[2], &cursor) == C_ERR) return;
    qobj *set = lookupKeyReadOrReply(c, c->argv[1], shared.emptyscan);
    if (set == nullptr || checkType(c, set, OBJ_SET)) return;
    scanGenericCommand(c, set, cursor);
}
