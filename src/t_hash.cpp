// Hash commands, and the type operations that need a client. The value is in hash.cpp; the
// handlers reach hashes only through its operations.

#include "t_hash.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "clientdb.h"
#include "commands.h"
#include "db.h"
#include "dbcommands.h"
#include "dict.h"
#include "expire.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "replies.h"
#include "serverlog.h"
#include "util.h"

// ---- Type operations with a client ----

qobj *hashTypeLookupWriteOrCreate(client *c, qobj *key) {
    // Returns null once checkType has replied with an error, so callers just return. A missing key
    // passes that check and gets an empty hash, which is in the keyspace before it has a field.
    // Callers therefore refuse bad arguments first and must go on to set a field.
    qobj *o = lookupKeyWrite(c->db, key);
    if (checkType(c, o, OBJ_HASH)) return nullptr;
    if (o == nullptr) {
        o = createHashObject();
        dbAdd(c->db, key, o);
    }
    return o;
}

// A null sval marks an entry stored as an integer, whose value is in lval.
void hashReplyFromZiplistEntry(client *c, const ziplistEntry *e) {
    if (e->sval != nullptr)
        addReplyBulkCBuffer(c, e->sval, e->slen);
    else
        addReplyBulkLongLong(c, e->lval);
}

// ---- Member expiry ----

namespace {

// A removed field takes its member expiry with it; left behind, the expiry would later
// delete a field of the same name added afresh.
void dropFieldExpire(client *c, qobj *hash, qobj *key, qobj *field) {
    if (!hash->FExpires()) return;
    c->db->removeSubkeyExpire(key, field);
}

// The member expiry time of field, or -1 when it has none.
long long fieldExpireTime(quarvDb *db, qobj *key, sds field) {
    // The lock is held over the whole walk, as the iterator reads the entry in place. The search
    // is linear in the number of member expiries of the key.
    std::lock_guard<fastlock> lock(g_expireLock);
    expireEntry *e = getExpire(db, key);
    if (e == nullptr || !e->FFat()) return -1;
    for (auto it = e->begin(); it != e->end(); ++it) {
        // A null subkey is the expiry of the key itself, not of a field. Lengths are compared
        // first, so memcmp stays within both strings and names with zero bytes in them still match
        // exactly.
        const char *sub = it.subkey();
        if (sub != nullptr && sdslen(const_cast<char *>(sub)) == sdslen(field) &&
            memcmp(sub, field, sdslen(field)) == 0)
            return it.when();
    }
    return -1;
}

// Three outcomes: -1 from the lookup means no such field, a set vstr is a string of vlen bytes,
// and a null vstr means the value is the integer in vll.
void replyHashValue(client *c, qobj *o, sds field) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &vll) == -1)
        addReplyNull(c);
    else if (vstr != nullptr)
        addReplyBulkCBuffer(c, vstr, vlen);
    else
        addReplyBulkLongLong(c, vll);
}

// Replies with one side of the iterator's current entry; what selects the field or the value.
// Unlike replyHashValue it has no missing case, so the iterator must stand on an entry.
void addHashIteratorCursorToReply(client *c, hashTypeIterator *hi, int what) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    hashTypeCurrentObject(hi, what, &vstr, &vlen, &vll);
    if (vstr != nullptr)
        addReplyBulkCBuffer(c, vstr, vlen);
    else
        addReplyBulkLongLong(c, vll);
}

}  // namespace

// ---- Commands ----

void hsetCommand(client *c) {
    // Command, key and whole pairs make an even count: HSET k f v has 4 arguments, while 5 means a
    // field without its value. Refused before the lookup, so that no empty hash is created.
    if ((c->argc % 2) == 1) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }
    qobj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;
    // Has to come before the first set: one argument past the length limit must not be written
    // into a ziplist.
    hashTypeTryConversion(o, c->argv, 2, c->argc - 1);
    int created = 0;
    // hashTypeSet returns nonzero when it overwrote a field, so the negation counts new ones. On a
    // fresh hash, HSET k a 1 a 2 creates 1 field and keeps 2. The arguments still belong to the
    // client, hence the copy.
    for (int i = 2; i < c->argc; i += 2)
        created += !hashTypeSet(o, szFromObj(c->argv[i]), szFromObj(c->argv[i + 1]), HASH_SET_COPY);

    // HMSET is the older form and answers +OK; both share this handler.
    const char first = szFromObj(c->argv[0])[1];
    // The second letter tells the two names apart: 's' in HSET, 'm' in HMSET.
    if (first == 's' || first == 'S')
        addReplyLongLong(c, created);
    else
        addReply(c, shared.ok);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hset", c->argv[1], c->db->id);
    // Counts pairs written, not fields created: six arguments add (6 - 2) / 2 = 2, even when both
    // fields existed.
    g_pserver->dirty += (c->argc - 2) / 2;
}

void hsetnxCommand(client *c) {
    qobj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;
    hashTypeTryConversion(o, c->argv, 2, 3);
    // An existing field ends the command without a signal, an event or a change to dirty. A hash
    // created just above has no fields, so it cannot take this exit and be left empty.
    if (hashTypeExists(o, szFromObj(c->argv[2]))) {
        addReply(c, shared.czero);
        return;
    }
    hashTypeSet(o, szFromObj(c->argv[2]), szFromObj(c->argv[3]), HASH_SET_COPY);
    addReply(c, shared.cone);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hset", c->argv[1], c->db->id);
    g_pserver->dirty++;
}

void hgetCommand(client *c) {
    // Declared before the object so that it outlives it: whatever the lookup holds through the
    // locker still covers the read and the reply below.
    AeLocker locker;
    qobj_roptr o = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->qsp >= 3 ? 3 : 2], locker);
    if (!o || checkType(c, o, OBJ_HASH)) return;
    replyHashValue(c, unsafe_qobjcast(o), szFromObj(c->argv[2]));
}

void hmgetCommand(client *c) {
    AeLocker locker;
    qobj_roptr o = lookupKeyRead(c, c->argv[1], locker);
    // A missing key passes this check and is answered with one null per requested field. The check
    // has to come before the array header, since an error could no longer replace a reply already
    // begun.
    if (checkType(c, o, OBJ_HASH)) return;
    addReplyArrayLen(c, c->argc - 2);
    for (int i = 2; i < c->argc; i++) {
        if (!o)
            addReplyNull(c);
        else
            replyHashValue(c, unsafe_qobjcast(o), szFromObj(c->argv[i]));
    }
}

void hdelCommand(client *c) {
    qobj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;
    int deleted = 0;
    bool keyremoved = false;
    for (int j = 2; j < c->argc; j++) {
        // A field named twice counts once, because the second delete finds nothing.
        if (!hashTypeDelete(o, szFromObj(c->argv[j]))) continue;
        deleted++;
        if (hashTypeLength(o) == 0) {
            // The key's expiry entry, member expiries included, goes with the key.
            dbDelete(c->db, c->argv[1]);
            // The hash must not be used after dbDelete, so the loop ends here. With fields a and
            // b, HDEL k a b c deletes 2 and never looks at c.
            keyremoved = true;
            break;
        }
        dropFieldExpire(c, o, c->argv[1], c->argv[j]);
    }
    // When nothing was deleted the key is unchanged: no signal, no event, and dirty stays as it
    // was. The "del" event follows "hdel", and only if the last field went.
    if (deleted) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_HASH, "hdel", c->argv[1], c->db->id);
        if (keyremoved) notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        g_pserver->dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void hlenCommand(client *c) {
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;
    addReplyLongLong(c, static_cast<long long>(hashTypeLength(o)));
}

void hstrlenCommand(client *c) {
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;
    addReplyLongLong(c, static_cast<long long>(hashTypeGetValueLength(o, szFromObj(c->argv[2]))));
}

void hexistsCommand(client *c) {
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;
    addReply(c, hashTypeExists(o, szFromObj(c->argv[2])) ? shared.cone : shared.czero);
}

void hincrbyCommand(client *c) {
    long long incr;
    // Parsed before the lookup, so that a bad increment cannot leave a new empty hash behind.
    if (getLongLongFromObjectOrReply(c, c->argv[3], &incr, nullptr) != C_OK) return;
    qobj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;

    long long value = 0;
    unsigned char *vstr;
    unsigned int vlen;
    // A missing field counts as 0, an integer-encoded value is already in value, and only a string
    // still has to be parsed.
    if (hashTypeGetValue(o, szFromObj(c->argv[2]), &vstr, &vlen, &value) == 0 && vstr != nullptr) {
        if (string2ll(reinterpret_cast<char *>(vstr), vlen, &value) == 0) {
            addReplyError(c, "hash value is not an integer");
            return;
        }
    }
    const long long oldvalue = value;
    // Tested before the addition, as signed overflow is undefined. Only operands of the same sign
    // can overflow: with an old value of LLONG_MAX - 5 and an increment of 10, the room left is 5
    // and the command is refused.
    if ((incr < 0 && oldvalue < 0 && incr < (LLONG_MIN - oldvalue)) ||
        (incr > 0 && oldvalue > 0 && incr > (LLONG_MAX - oldvalue))) {
        addReplyError(c, "increment or decrement would overflow");
        return;
    }
    value += incr;
    // The new sds is handed over to the hash and must not be freed here.
    hashTypeSet(o, szFromObj(c->argv[2]), sdsfromlonglong(value), HASH_SET_TAKE_VALUE);
    addReplyLongLong(c, value);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hincrby", c->argv[1], c->db->id);
    g_pserver->dirty++;
}

void hincrbyfloatCommand(client *c) {
    long double incr;
    if (getLongDoubleFromObjectOrReply(c, c->argv[3], &incr, nullptr) != C_OK) return;
    // Refused before the lookup, so that no empty hash is created for it.
    if (std::isnan(incr) || std::isinf(incr)) {
        addReplyError(c, "value is NaN or Infinity");
        return;
    }
    qobj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;

    long double value = 0;
    unsigned char *vstr;
    unsigned int vlen;
    long long ll;
    if (hashTypeGetValue(o, szFromObj(c->argv[2]), &vstr, &vlen, &ll) == 0) {
        // The value may be stored as an integer, which needs no parsing. A string has to be
        // non-empty and shorter than MAX_LONG_DOUBLE_CHARS before string2ld sees it.
        if (vstr == nullptr) {
            value = static_cast<long double>(ll);
        } else if (vlen == 0 || vlen >= MAX_LONG_DOUBLE_CHARS ||
                   string2ld(reinterpret_cast<char *>(vstr), vlen, &value) == 0) {
            addReplyError(c, "hash value is not a float");
            return;
        }
    }
    value += incr;
    // Two finite operands can still add up to infinity, so the sum is checked as well, before
    // anything is stored.
    if (std::isnan(value) || std::isinf(value)) {
        addReplyError(c, "increment would produce NaN or Infinity");
        return;
    }

    char buf[MAX_LONG_DOUBLE_CHARS];
    // This one text is stored, sent to the client and propagated, so all three agree to the last
    // digit.
    const int len = ld2string(buf, sizeof(buf), value, LD_STR_HUMAN);
    hashTypeSet(o, szFromObj(c->argv[2]), sdsnewlen(buf, len), HASH_SET_TAKE_VALUE);
    addReplyBulkCBuffer(c, buf, len);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_HASH, "hincrbyfloat", c->argv[1], c->db->id);
    g_pserver->dirty++;

    // Replicas and the append-only file get the result: redoing the sum in floating point
    // elsewhere could round differently.
    qobj *newobj = createRawStringObject(buf, len);
    // With 10 stored, HINCRBYFLOAT k f 0.5 is propagated as HSET k f 10.5. This comes last because
    // it replaces the arguments the lines above still use.
    rewriteClientCommandArgument(c, 0, shared.hset);
    rewriteClientCommandArgument(c, 3, newobj);
    decrRefCount(newobj);
}

static void genericHgetallCommand(client *c, int flags) {
    AeLocker locker;
    // The empty reply has the type of the full one: a map when both sides are asked for, otherwise
    // an array.
    qobj *emptyResp = (flags & OBJ_HASH_KEY) && (flags & OBJ_HASH_VALUE) ? shared.emptymap[c->qsp >= 3 ? 3 : 2]
                                                                         : shared.emptyarray;
    qobj_roptr ro = lookupKeyReadOrReply(c, c->argv[1], emptyResp, locker);
    if (!ro || checkType(c, ro, OBJ_HASH)) return;
    qobj *o = unsafe_qobjcast(ro);

    // The header is sent before the entries and counts fields, so three fields give a map of 3 or
    // an array of 3. The loop has to deliver just that many.
    const long length = static_cast<long>(hashTypeLength(o));
    if ((flags & OBJ_HASH_KEY) && (flags & OBJ_HASH_VALUE))
        addReplyMapLen(c, length);
    else
        addReplyArrayLen(c, length);

    long count = 0;
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != -1) {
        if (flags & OBJ_HASH_KEY) addHashIteratorCursorToReply(c, hi, OBJ_HASH_KEY);
        if (flags & OBJ_HASH_VALUE) addHashIteratorCursorToReply(c, hi, OBJ_HASH_VALUE);
        count++;
    }
    hashTypeReleaseIterator(hi);
    // A different count would leave the client reading the next reply as part of this one.
    serverAssert(count == length);
}

void hkeysCommand(client *c) { genericHgetallCommand(c, OBJ_HASH_KEY); }

void hvalsCommand(client *c) { genericHgetallCommand(c, OBJ_HASH_VALUE); }

void hgetallCommand(client *c) { genericHgetallCommand(c, OBJ_HASH_KEY | OBJ_HASH_VALUE); }

void hscanCommand(client *c) {
    unsigned long cursor;
    // Parsed before the lookup, so a malformed cursor is an error even when the key does not
    // exist.
    if (parseScanCursorOrReply(c, c->argv[2], &cursor) == C_ERR) return;
    AeLocker locker;
    qobj_roptr o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyscan, locker);
    if (!o || checkType(c, o, OBJ_HASH)) return;
    scanGenericCommand(c, unsafe_qobjcast(o), cursor);
}

namespace {

// Random results are sent in batches of this many: the ziplist sampler fills arrays.
constexpr unsigned long kRandomSampleBatch = 1000;

// Protocol 3 nests each pair in an array of two, while protocol 2 sends field and value flat in
// the outer array. The value is read only when withvalues is set; callers may pass null or an
// unfilled entry otherwise.
void replyFieldAndValue(client *c, const ziplistEntry *field, const ziplistEntry *value, bool withvalues) {
    if (withvalues && c->qsp > 2) addReplyArrayLen(c, 2);
    hashReplyFromZiplistEntry(c, field);
    if (withvalues) hashReplyFromZiplistEntry(c, value);
}

void hrandfieldWithCountCommand(client *c, long l, bool withvalues) {
    qobj *hash = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (hash == nullptr || checkType(c, hash, OBJ_HASH)) return;
    const unsigned long size = hashTypeLength(hash);

    if (l == 0) {
        addReply(c, shared.emptyarray);
        return;
    }
    unsigned long count;
    bool uniq = true;
    if (l >= 0) {
        count = static_cast<unsigned long>(l);
    } else {
        // The negation cannot overflow, since hrandfieldCommand admits nothing below -LONG_MAX.
        count = static_cast<unsigned long>(-l);
        uniq = false;
    }

    // Repeats allowed (a negative count), or one result: draw independently each time.
    if (!uniq || count == 1) {
        // The outer length depends on the nesting: 5 pairs are 10 elements in protocol 2 but 5
        // arrays in protocol 3.
        const long replyLen = withvalues && c->qsp == 2 ? static_cast<long>(count * 2) : static_cast<long>(count);
        addReplyArrayLen(c, replyLen);
        if (hash->encoding == OBJ_ENCODING_HT) {
            while (count--) {
                ziplistEntry field, value;
                hashTypeRandomElement(hash, size, &field, withvalues ? &value : nullptr);
                replyFieldAndValue(c, &field, &value, withvalues);
                // A client about to be closed needs no complete reply, so a huge count stops here
                // instead of filling its buffer.
                if (c->flags & CLIENT_CLOSE_ASAP) break;
            }
        } else {
            // The arrays are sized once for the largest batch and reused: a count of 2500 is
            // served as 1000, 1000 and 500.
            const unsigned long limit = count > kRandomSampleBatch ? kRandomSampleBatch : count;
            std::vector<ziplistEntry> fields(limit), values(withvalues ? limit : 0);
            while (count) {
                const unsigned long sample = count > limit ? limit : count;
                count -= sample;
                ziplistRandomPairs(static_cast<unsigned char *>(ptrFromObj(hash)), static_cast<unsigned int>(sample),
                                   fields.data(), withvalues ? values.data() : nullptr);
                for (unsigned long i = 0; i < sample; i++)
                    replyFieldAndValue(c, &fields[i], withvalues ? &values[i] : nullptr, withvalues);
                if (c->flags & CLIENT_CLOSE_ASAP) break;
            }
        }
        return;
    }

    // Past this point: distinct fields, at most the whole hash.
    if (count >= size) count = size;
    const long replyLen = withvalues && c->qsp == 2 ? static_cast<long>(count * 2) : static_cast<long>(count);
    addReplyArrayLen(c, replyLen);

    // The whole hash is wanted, so nothing is drawn at random; the fields come in iteration order.
    if (count == size) {
        hashTypeIterator *hi = hashTypeInitIterator(hash);
        while (hashTypeNext(hi) != -1) {
            if (withvalues && c->qsp > 2) addReplyArrayLen(c, 2);
            addHashIteratorCursorToReply(c, hi, OBJ_HASH_KEY);
            if (withvalues) addHashIteratorCursorToReply(c, hi, OBJ_HASH_VALUE);
        }
        hashTypeReleaseIterator(hi);
        return;
    }

    // A large share of the hash: copy it all and remove random entries down to count,
    // cheaper than drawing until count distinct ones come up.
    if (count * 3 > size) {
        // With 100 fields, a count of 40 gives 120 > 100: all are copied and 60 removed. A count
        // of 33 gives 99 and goes on to the drawing below.
        dict *d = dictCreate(&hashDictType, nullptr);
        dictExpand(d, size);
        hashTypeIterator *hi = hashTypeInitIterator(hash);
        while (hashTypeNext(hi) != -1) {
            sds field = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY);
            sds value = withvalues ? hashTypeCurrentObjectNewSds(hi, OBJ_HASH_VALUE) : nullptr;
            // The dict takes over both strings and frees them with the entry. The fields of a hash
            // are distinct, so the add must succeed.
            const int ret = dictAdd(d, field, value);
            serverAssert(ret == DICT_OK);
        }
        hashTypeReleaseIterator(hi);
        serverAssert(dictSize(d) == size);
        while (dictSize(d) > count) {
            dictEntry *de = dictGetRandomKey(d);
            dictDelete(d, dictGetKey(de));
        }
        dictIterator *di = dictGetIterator(d);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            if (withvalues && c->qsp > 2) addReplyArrayLen(c, 2);
            // Duplicated because the reply takes over the sds it is given, while the dict still
            // frees its own.
            addReplyBulkSds(c, sdsdup(static_cast<sds>(dictGetKey(de))));
            if (withvalues) addReplyBulkSds(c, sdsdup(static_cast<sds>(dictGetVal(de))));
        }
        dictReleaseIterator(di);
        dictRelease(d);
        return;
    }

    // A small share: draw until count distinct fields came up.
    if (hash->encoding == OBJ_ENCODING_ZIPLIST) {
        std::vector<ziplistEntry> fields(count), values(withvalues ? count : 0);
        const unsigned int got = ziplistRandomPairsUnique(static_cast<unsigned char *>(ptrFromObj(hash)),
                                                          static_cast<unsigned int>(count), fields.data(),
                                                          withvalues ? values.data() : nullptr);
        // Count is below size at this point, so enough distinct fields exist.
        serverAssert(got == count);
        for (unsigned long i = 0; i < count; i++)
            replyFieldAndValue(c, &fields[i], withvalues ? &values[i] : nullptr, withvalues);
        return;
    }
    // Remembers the fields already sent. Count is at most a third of size, so fewer than a third
    // of the fields are taken at any draw, repeats stay rare and the loop ends quickly.
    dict *d = dictCreate(&hashDictType, nullptr);
    dictExpand(d, count);
    unsigned long added = 0;
    while (added < count) {
        ziplistEntry field, value;
        hashTypeRandomElement(hash, size, &field, withvalues ? &value : nullptr);
        sds sfield = hashSdsFromZiplistEntry(&field);
        // A refused add leaves the string with the caller, which must free it. An accepted one
        // belongs to the dict, and the reply below reads from the drawn entry instead.
        if (dictAdd(d, sfield, nullptr) != DICT_OK) {
            sdsfree(sfield);
            continue;
        }
        added++;
        replyFieldAndValue(c, &field, &value, withvalues);
    }
    dictRelease(d);
}

}  // namespace

void hrandfieldCommand(client *c) {
    if (c->argc >= 3) {
        long l;
        // The lower bound is -LONG_MAX rather than LONG_MIN, whose negation does not fit a long.
        if (getRangeLongFromObjectOrReply(c, c->argv[2], -LONG_MAX, LONG_MAX, &l, nullptr) != C_OK) return;
        bool withvalues = false;
        if (c->argc > 4 || (c->argc == 4 && strcasecmp(szFromObj(c->argv[3]), "withvalues") != 0)) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        if (c->argc == 4) {
            withvalues = true;
            // Each result is two replies: the bound keeps their count within a long.
            if (l < -g_pserver->rand_total_threshold || l > g_pserver->rand_total_threshold) {
                addReplyError(c, "value is out of range");
                return;
            }
        }
        hrandfieldWithCountCommand(c, l, withvalues);
        return;
    }

    // Without a count the reply is a single field, so a missing key answers null and not an empty
    // array.
    qobj *hash = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->qsp >= 3 ? 3 : 2]);
    if (hash == nullptr || checkType(c, hash, OBJ_HASH)) return;
    ziplistEntry field;
    hashTypeRandomElement(hash, hashTypeLength(hash), &field, nullptr);
    hashReplyFromZiplistEntry(c, &field);
}

void hrenameCommand(client *c) {
    qobj *key = c->argv[1], *field = c->argv[2], *newfield = c->argv[3];
    qobj *o = lookupKeyWriteOrReply(c, key, shared.null[c->qsp >= 3 ? 3 : 2]);
    if (o == nullptr || checkType(c, o, OBJ_HASH)) return;

    // Fetched as an object with its own reference, which keeps the value usable after the old
    // field is deleted.
    qobj *value = hashTypeGetValueObject(o, szFromObj(field));
    if (value == nullptr) {
        addReplyError(c, "hash key doesn't exist");
        return;
    }
    // Renaming a field to itself leaves the hash and its expiry alone but still replies 1, sends
    // the event and raises dirty.
    if (sdscmp(szFromObj(field), szFromObj(newfield)) != 0) {
        // Read while the old field still has its expiry; it is dropped further down.
        const long long when = o->FExpires() ? fieldExpireTime(c->db, key, szFromObj(field)) : -1;
        // The new name is as long as any argument and must not slip into a ziplist past the
        // length limit.
        hashTypeTryConversion(o, c->argv, 3, 3);
        // The hash may be empty between this delete and the set below. Nothing here removes an
        // empty key, so o stays valid.
        hashTypeDelete(o, szFromObj(field));
        // An integer value is turned into its text form. The hash takes over the duplicate, and
        // the decoded reference is released separately.
        qobj *decoded = getDecodedObject(value);
        hashTypeSet(o, szFromObj(newfield), sdsdup(szFromObj(decoded)), HASH_SET_TAKE_VALUE);
        decrRefCount(decoded);
        // The field's expiry goes with it to the new name; one the new name had goes with
        // the value it held.
        dropFieldExpire(c, o, key, field);
        // Both drops come before setExpire, or the new expiry would be removed again. If a expires
        // at 5000 and b at 9000, renaming a to b leaves b with 5000; if a had none, b ends up
        // without one.
        dropFieldExpire(c, o, key, newfield);
        if (when != -1) setExpire(c, c->db, key, newfield, when);
    }
    decrRefCount(value);
    addReply(c, shared.cone);
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_HASH, "hrename", key, c->db->id);
    g_pserver->dirty++;
}
