// SORT. The contract and thread rules are in sort.h.

#include "sort.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "acl.h"
#include "blocked.h"
#include "db.h"
#include "dict.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "pqsort.h"
#include "replies.h"
#include "sds.h"
#include "serverlog.h"
#include "t_hash.h"
#include "t_list.h"
#include "t_set.h"
#include "t_zset.h"

namespace {

// Case is ignored, so "LIMIT" and "limit" both match. strcasecmp stops at a zero byte, so an
// argument counts only up to its first one.
bool argIs(qobj *arg, const char *word) { return strcasecmp(szFromObj(arg), word) == 0; }

// Searches by length rather than for a terminator, so a star behind an embedded zero byte still
// counts. lookupKeyByPattern looks for its star the same way, and the two have to agree on what a
// pattern is.
bool hasStar(qobj *pattern) {
    const sds p = szFromObj(pattern);
    return memchr(p, '*', sdslen(p)) != nullptr;
}

// Only the single byte "#" stands for the element. A longer pattern such as "#*" goes through the
// key lookup like any other.
bool isElementPattern(qobj *pattern) {
    const sds p = szFromObj(pattern);
    return sdslen(p) == 1 && p[0] == '#';
}

// A numeric sort key: text must parse whole, in range and not NaN.
bool scoreFromObject(qobj *o, double *score) {
    // An integer-encoded string keeps its number in the pointer field itself, so there are no
    // bytes to parse.
    if (o->encoding == OBJ_ENCODING_INT) {
        *score = static_cast<double>(reinterpret_cast<intptr_t>(ptrFromObj(o)));
        return true;
    }
    serverAssert(sdsEncodedObject(o));
    const sds s = szFromObj(o);
    char *eptr = nullptr;
    errno = 0;
    *score = strtod(s, &eptr);
    // The end pointer must reach the sds length, so "12abc" and text with an embedded zero byte
    // fail, while an empty string passes as 0. ERANGE turns down values such as "1e400". NaN has
    // to be refused because it compares neither above nor below any score, which would leave
    // sortCompare without a consistent order.
    return eptr == s + sdslen(s) && errno != ERANGE && !std::isnan(*score);
}

}  // namespace

_quarvSortOperation createSortOperation(int type, qobj *pattern) {
    _quarvSortOperation so;
    so.type = type;
    so.pattern = pattern;
    return so;
}

// Both successful paths hand the caller a reference to drop: "#" adds one to subst itself. Null
// covers a pattern without a star, a missing key, a value of the wrong type and a missing hash
// field, and callers treat these alike.
qobj *lookupKeyByPattern(quarvDb *db, qobj *pattern, qobj *subst, int writeflag) {
    if (isElementPattern(pattern)) {
        incrRefCount(subst);
        return subst;
    }
    const sds spat = szFromObj(pattern);
    const size_t patlen = sdslen(spat);
    const char *patEnd = spat + patlen;
    const char *star = static_cast<const char *>(memchr(spat, '*', patlen));
    if (star == nullptr) return nullptr;

    // "->" after the star, followed by at least one byte, names a hash field.
    const char *keyEnd = patEnd;
    const char *field = nullptr;
    // The search begins after the star, so an arrow in front of it stays part of the key name.
    // With element 5, "w_*->f" reads field "f" of the hash "w_5", whereas "w_*->" has no field
    // name and reads the string key "w_5->".
    const char *arrow = static_cast<const char *>(memmem(star + 1, patEnd - (star + 1), "->", 2));
    if (arrow != nullptr && arrow + 2 < patEnd) {
        keyEnd = arrow;
        field = arrow + 2;
    }

    // The element may be integer-encoded, and its text is needed to build the name.
    // getDecodedObject gives a reference that is dropped once the bytes are copied.
    qobj *element = getDecodedObject(subst);
    sds keyname = sdsnewlen(spat, star - spat);
    keyname = sdscatlen(keyname, szFromObj(element), sdslen(szFromObj(element)));
    keyname = sdscatlen(keyname, star + 1, keyEnd - (star + 1));
    decrRefCount(element);
    // keyobj takes over the keyname string, so dropping keyobj after the lookup frees both.
    qobj *keyobj = createObject(OBJ_STRING, keyname);
    qobj *o = writeflag ? lookupKeyWrite(db, keyobj) : lookupKeyRead(db, keyobj);
    decrRefCount(keyobj);
    if (o == nullptr) return nullptr;

    if (field != nullptr) {
        if (o->type != OBJ_HASH) return nullptr;
        sds fieldname = sdsnewlen(field, patEnd - field);
        qobj *value = hashTypeGetValueObject(o, fieldname);
        sdsfree(fieldname);
        return value;
    }
    if (o->type != OBJ_STRING) return nullptr;
    incrRefCount(o);
    return o;
}

// Reads its mode from g_pserver->sort_*, which sortCommand sets just before sorting. The mode also
// decides which union member is valid: score without ALPHA, cmpobj with ALPHA and BY, and neither
// for plain ALPHA, which compares the elements themselves.
int sortCompare(const void *s1, const void *s2) {
    const auto *so1 = static_cast<const _quarvSortObject *>(s1);
    const auto *so2 = static_cast<const _quarvSortObject *>(s2);
    int cmp;
    if (!g_pserver->sort_alpha) {
        if (so1->u.score > so2->u.score) {
            cmp = 1;
        } else if (so1->u.score < so2->u.score) {
            cmp = -1;
        } else {
            // Equal scores fall back to the bytes, so the result does not depend on the
            // sort's own order of equal entries.
            cmp = compareStringObjects(so1->obj, so2->obj);
        }
    } else if (g_pserver->sort_bypattern) {
        if (so1->u.cmpobj == nullptr || so2->u.cmpobj == nullptr) {
            // Missing weights sort first.
            if (so1->u.cmpobj == so2->u.cmpobj)
                cmp = 0;
            else
                cmp = so1->u.cmpobj == nullptr ? -1 : 1;
        } else {
            // A stored result must be the same on a replica whatever its locale: bytes.
            cmp = g_pserver->sort_store ? compareStringObjects(so1->u.cmpobj, so2->u.cmpobj)
                                        : collateStringObjects(so1->u.cmpobj, so2->u.cmpobj);
        }
    } else {
        cmp = g_pserver->sort_store ? compareStringObjects(so1->obj, so2->obj) : collateStringObjects(so1->obj, so2->obj);
    }
    // Negating the final result reverses the tie-break and the place of missing weights too: under
    // DESC, entries without a weight come last.
    return g_pserver->sort_desc ? -cmp : cmp;
}

// Works in stages: parse options, check permissions, fetch and pin the value, compute the window,
// load the elements into a vector, attach weights and sort, then reply or store. Returns before
// the value is pinned have nothing to release; from there on, even a conversion error runs through
// to the cleanup at the end.
void sortCommand(client *c) {
    int desc = 0, alpha = 0, dontsort = 0;
    long long limit_start = 0, limit_count = -1;
    qobj *sortby = nullptr, *storekey = nullptr;
    int sortbyArg = 0, firstKeyGetArg = 0;
    std::vector<_quarvSortOperation> operations;

    // Every option error ends the command before the key is looked up.
    for (int j = 2; j < c->argc; j++) {
        // Counts the arguments after this one. An option lacking its operands matches no branch
        // and ends as a syntax error, so the argv[j + 1] and argv[j + 2] reads stay in bounds.
        const int leftargs = c->argc - j - 1;
        qobj *arg = c->argv[j];
        if (argIs(arg, "asc")) {
            desc = 0;
        } else if (argIs(arg, "desc")) {
            desc = 1;
        } else if (argIs(arg, "alpha")) {
            alpha = 1;
        } else if (argIs(arg, "limit") && leftargs >= 2) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &limit_start, nullptr) != C_OK ||
                getLongLongFromObjectOrReply(c, c->argv[j + 2], &limit_count, nullptr) != C_OK)
                return;
            j += 2;
        } else if (argIs(arg, "store") && leftargs >= 1) {
            storekey = c->argv[j + 1];
            j++;
        } else if (argIs(arg, "by") && leftargs >= 1) {
            sortby = c->argv[j + 1];
            sortbyArg = j + 1;
            // A pattern without a star would give every element the same key, so it can impose no
            // order and serves as the request to skip sorting. It reads no other key, which is why
            // cluster mode accepts it.
            if (!hasStar(sortby)) {
                dontsort = 1;
            } else if (g_pserver->cluster_enabled) {
                // The keys a pattern builds depend on the data and may hash to slots served by
                // other nodes.
                addReplyError(c, "BY option of SORT denied in Cluster mode.");
                return;
            }
            j++;
        } else if (argIs(arg, "get") && leftargs >= 1) {
            if (g_pserver->cluster_enabled) {
                addReplyError(c, "GET option of SORT denied in Cluster mode.");
                return;
            }
            // Remembers the position of the first GET that is not "#", for the permission check
            // and its log entry. Zero can mean "none" because options start at argument 2.
            if (firstKeyGetArg == 0 && !isElementPattern(c->argv[j + 1])) firstKeyGetArg = j + 1;
            operations.push_back(createSortOperation(SORT_OP_GET, c->argv[j + 1]));
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    // The keys the patterns build were never checked against the user's key patterns.
    const int patternArg = (sortby != nullptr && !dontsort) ? sortbyArg : firstKeyGetArg;
    if (patternArg != 0 && !ACLClientHasAllKeys(c)) {
        addACLLogEntry(c, ACL_DENIED_KEY, patternArg, nullptr);
        addReplyError(c, "-NOPERM this user has no permissions to access one of the keys used as arguments");
        return;
    }

    // With STORE the command is a write, so the source goes through the write lookup, as do the BY
    // and GET keys later.
    qobj *sortval = storekey != nullptr ? lookupKeyWrite(c->db, c->argv[1]) : lookupKeyRead(c->db, c->argv[1]);
    if (sortval != nullptr && sortval->type != OBJ_SET && sortval->type != OBJ_LIST && sortval->type != OBJ_ZSET) {
        addReplyErrorObject(c, shared.wrongtypeerr);
        return;
    }
    // Held for the whole command: STORE may replace the very key being sorted.
    if (sortval != nullptr)
        incrRefCount(sortval);
    else
        sortval = createQuicklistObject();

    // A set has no order of its own: what it stores or hands a script must not depend on
    // the table's layout, which differs on a replica.
    if (dontsort && sortval->type == OBJ_SET && (storekey != nullptr || (c->flags & CLIENT_IS_SCRIPT))) {
        // Falls back to a plain ALPHA sort of the elements. sortby must be cleared as well: its
        // pattern has no star, so lookupKeyByPattern would return null for each element and all
        // weights would tie as missing.
        dontsort = 0;
        alpha = 1;
        sortby = nullptr;
    }

    // Rank walks and table order need the large encoding. The stored value may be the one a
    // snapshot reader holds, so the conversion happens on a private copy.
    if (sortval->type == OBJ_ZSET && sortval->encoding == OBJ_ENCODING_ZIPLIST) {
        // The copy takes the place of the pinned reference in sortval, so the single release at
        // the end of the command fits either object.
        qobj *copy = zsetDup(sortval);
        zsetConvert(copy, OBJ_ENCODING_SKIPLIST);
        decrRefCount(sortval);
        sortval = copy;
    }

    // The sorted set case reads the dict of a zset structure, which exists only in the skiplist
    // encoding, so the conversion above has to come first.
    long long vectorlen = 0;
    switch (sortval->type) {
    case OBJ_LIST: vectorlen = static_cast<long long>(listTypeLength(sortval)); break;
    case OBJ_SET: vectorlen = static_cast<long long>(setTypeSize(sortval)); break;
    case OBJ_ZSET: vectorlen = static_cast<long long>(dictSize(static_cast<zset *>(ptrFromObj(sortval))->dict)); break;
    default: serverPanic("Bad SORT type");
    }

    // The window, clamped first so that start + count cannot overflow.
    long long start = limit_start < 0 ? 0 : limit_start;
    if (start > vectorlen) start = vectorlen;
    // A count below -1 means the same as -1: everything from start on. With 10 elements, LIMIT 2 3
    // gives end 4, LIMIT 2 -1 gives end 9, and LIMIT 2 0 gives end 1, which is below start and so
    // an empty window.
    long long count = limit_count < -1 ? -1 : limit_count;
    if (count > vectorlen) count = vectorlen;
    long long end = count < 0 ? vectorlen - 1 : start + count - 1;
    if (start >= vectorlen) {
        // An offset past the data becomes an empty window with end one below start. For 10
        // elements LIMIT 20 5 ends as start 9, end 8; an empty value gives -1 and -2. The later
        // end >= start tests and the window length of 0 rely on this form.
        start = vectorlen - 1;
        end = vectorlen - 2;
    }
    // A window may still run over the tail: with 10 elements, LIMIT 8 5 gives end 12, cut back to
    // 9.
    if (end >= vectorlen) end = vectorlen - 1;

    // Evaluated after the set fallback may have cleared sortby, since it fixes which union member
    // is in use both here and in the final cleanup.
    const bool fCmpObj = alpha && sortby != nullptr;
    std::vector<_quarvSortObject> vector;
    // Takes over the caller's reference without adding one, and the cleanup loop drops it. The
    // union member in use is initialised here because a missing weight later leaves it untouched.
    auto append = [&](qobj *o) {
        _quarvSortObject so;
        so.obj = o;
        if (fCmpObj)
            so.u.cmpobj = nullptr;
        else
            so.u.score = 0;
        vector.push_back(so);
    };

    if (dontsort && (sortval->type == OBJ_LIST || sortval->type == OBJ_ZSET)) {
        // Unsorted lists and sorted sets keep their own order (reversed by DESC): only the
        // window is loaded, and it becomes the whole vector.
        if (end >= start) {
            const long long n = end - start + 1;
            vector.reserve(n);
            if (sortval->type == OBJ_LIST) {
                // For DESC the walk starts from the far end and moves towards the head: with 10
                // elements and start 2, it begins at index 7.
                listTypeIterator *li = listTypeInitIterator(sortval, static_cast<long>(desc ? vectorlen - start - 1 : start),
                                                            desc ? LIST_HEAD : LIST_TAIL);
                listTypeEntry entry;
                while (static_cast<long long>(vector.size()) < n && listTypeNext(li, &entry)) append(listTypeGet(&entry));
                listTypeReleaseIterator(li);
            } else {
                zskiplist *zsl = static_cast<zset *>(ptrFromObj(sortval))->zsl;
                zskiplistNode *ln;
                // Ranks count from 1, so start 2 is rank 3 going forward, and with 10 elements
                // rank 8 going backward. For start 0 under DESC the tail pointer saves the rank
                // search.
                if (desc)
                    ln = start == 0 ? zsl->tail : zslGetElementByRank(zsl, static_cast<unsigned long>(vectorlen - start));
                else
                    ln = zslGetElementByRank(zsl, static_cast<unsigned long>(start + 1));
                for (long long k = 0; k < n; k++) {
                    serverAssertWithInfo(c, sortval, ln != nullptr);
                    append(createStringObject(ln->ele, sdslen(ln->ele)));
                    ln = desc ? ln->backward : ln->level[0].forward;
                }
            }
            serverAssertWithInfo(c, sortval, static_cast<long long>(vector.size()) == n);
        }
        // The vector now holds just the window, so the indexes are rebased to it: start 2, end 4
        // becomes 0, 2. An empty window becomes 0, -1.
        end -= start;
        start = 0;
        vectorlen = static_cast<long long>(vector.size());
    } else {
        // The whole value is loaded, since any element may sort into the window. An unsorted set
        // comes here too: it keeps its table order, and the window is cut from it when replying.
        vector.reserve(vectorlen);
        if (sortval->type == OBJ_LIST) {
            listTypeIterator *li = listTypeInitIterator(sortval, 0, LIST_TAIL);
            listTypeEntry entry;
            while (listTypeNext(li, &entry)) append(listTypeGet(&entry));
            listTypeReleaseIterator(li);
        } else if (sortval->type == OBJ_SET) {
            setTypeIterator *si = setTypeInitIterator(sortval);
            sds sdsele;
            while ((sdsele = setTypeNextObject(si)) != nullptr) append(createObject(OBJ_STRING, sdsele));
            setTypeReleaseIterator(si);
        } else if (sortval->type == OBJ_ZSET) {
            dictIterator *di = dictGetIterator(static_cast<zset *>(ptrFromObj(sortval))->dict);
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr) {
                const sds ele = static_cast<sds>(dictGetKey(de));
                append(createStringObject(ele, sdslen(ele)));
            }
            dictReleaseIterator(di);
        } else {
            serverPanic("Unknown type");
        }
        serverAssertWithInfo(c, sortval, static_cast<long long>(vector.size()) == vectorlen);
    }

    bool fConversionError = false;
    if (!dontsort) {
        // Attaches the weights before any sorting. This runs even for an empty window, so LIMIT 0
        // 0 still reports a score that does not parse.
        for (_quarvSortObject &so : vector) {
            qobj *byval;
            if (sortby != nullptr) {
                byval = lookupKeyByPattern(c->db, sortby, so.obj, storekey != nullptr);
                if (byval == nullptr) continue;  // a missing weight: score 0, or sorted first
            } else {
                byval = so.obj;
            }
            if (alpha) {
                // The decoded weight is a reference of its own, kept in the vector until cleanup,
                // so the looked-up value can be dropped below. ALPHA without BY needs no weight,
                // as sortCompare reads obj.
                if (sortby != nullptr) so.u.cmpobj = getDecodedObject(byval);
            } else if (!scoreFromObject(byval, &so.u.score)) {
                fConversionError = true;
            }
            if (sortby != nullptr) decrRefCount(byval);
        }

        // A failed conversion replies only the error: no sort is needed, and a comparator over
        // unparsed scores would only waste the time.
        if (!fConversionError && end >= start) {
            // Set only after all the weight lookups, directly before the sort that reads them.
            g_pserver->sort_desc = desc;
            g_pserver->sort_alpha = alpha;
            g_pserver->sort_bypattern = sortby != nullptr ? 1 : 0;
            g_pserver->sort_store = storekey != nullptr ? 1 : 0;
            // pqsort puts only positions start to end in their final order, which is enough
            // because nothing outside the window is output. For LIMIT 2 3 these are positions 2 to
            // 4.
            if (sortby != nullptr && (start != 0 || end != vectorlen - 1))
                pqsort(vector.data(), vector.size(), sizeof(_quarvSortObject), sortCompare, static_cast<size_t>(start),
                       static_cast<size_t>(end));
            else
                qsort(vector.data(), vector.size(), sizeof(_quarvSortObject), sortCompare);
        }
    }

    const long long window = end - start + 1;
    // Each GET yields one value per element, so a window of 3 with two GETs gives 6 entries. The
    // array header is sent before the values, so the loops below must emit exactly this many.
    const long long outputlen = operations.empty() ? window : static_cast<long long>(operations.size()) * window;
    if (fConversionError) {
        addReplyError(c, "One or more scores can't be converted into double");
    } else if (storekey == nullptr) {
        addReplyArrayLen(c, outputlen);
        for (long long j = start; j <= end; j++) {
            if (operations.empty()) addReplyBulk(c, vector[j].obj);
            for (const _quarvSortOperation &sop : operations) {
                serverAssertWithInfo(c, sortval, sop.type == SORT_OP_GET);
                qobj *val = lookupKeyByPattern(c->db, sop.pattern, vector[j].obj, 0);
                if (val == nullptr) {
                    addReplyNull(c);
                } else {
                    addReplyBulk(c, val);
                    decrRefCount(val);
                }
            }
        }
    } else {
        // The result is built completely before storekey is replaced, so a GET that reads the
        // destination key still sees its old value.
        qobj *sobj = createQuicklistObject();
        for (long long j = start; j <= end; j++) {
            if (operations.empty()) listTypePush(sobj, vector[j].obj, LIST_TAIL);
            for (const _quarvSortOperation &sop : operations) {
                serverAssertWithInfo(c, sortval, sop.type == SORT_OP_GET);
                qobj *val = lookupKeyByPattern(c->db, sop.pattern, vector[j].obj, 1);
                // A list cannot hold a null: a missing value is stored empty.
                if (val == nullptr) val = createStringObject("", 0);
                listTypePush(sobj, val, LIST_TAIL);
                decrRefCount(val);
            }
        }
        // An empty result deletes the destination instead of storing an empty list. If there was
        // no such key, nothing is signalled and dirty stays as it was; the reply is 0 either way.
        if (outputlen != 0) {
            setKey(c, c->db, storekey, sobj);
            notifyKeyspaceEvent(NOTIFY_LIST, "sortstore", storekey, c->db->id);
            g_pserver->dirty += outputlen;
        } else if (dbDelete(c->db, storekey)) {
            signalModifiedKey(c, c->db, storekey);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", storekey, c->db->id);
            g_pserver->dirty++;
        }
        decrRefCount(sobj);
        addReplyLongLong(c, outputlen);
    }

    // Reached after success and after a conversion error alike. Entries whose weight was missing,
    // or never looked up because sorting was skipped, still have a null cmpobj.
    for (_quarvSortObject &so : vector) {
        decrRefCount(so.obj);
        if (fCmpObj && so.u.cmpobj != nullptr) decrRefCount(so.u.cmpobj);
    }
    decrRefCount(sortval);
}
