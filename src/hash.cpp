// Hash values: the two encodings and the operations that hide them from every user of a hash.

#include "hash.h"

#include <cstring>

#include "dict.h"
#include "object.h"
#include "server.h"
#include "serverlog.h"
#include "util.h"
#include "ziplist.h"

// A ziplist keeps each field and its value as two adjacent entries, so its entry count is halved:
// 6 entries are 3 pairs. A table holds one entry per pair.
unsigned long hashTypeLength(const qobj *o) {
    switch (o->encoding) {
    case OBJ_ENCODING_ZIPLIST: return ziplistLen(static_cast<unsigned char *>(ptrFromObj(o))) / 2;
    case OBJ_ENCODING_HT: return dictSize(static_cast<const dict *>(o->ptr()));
    default: serverPanic("Unknown hash encoding");
    }
}

// Looks at argv[start] to argv[end], both included, and turns a ziplist hash into a table when one
// string is too long or their total would make the blob too large. A hash that is already a table
// is left alone.
void hashTypeTryConversion(qobj *o, qobj **argv, int start, int end) {
    if (o->encoding != OBJ_ENCODING_ZIPLIST) return;
    size_t sum = 0;
    for (int i = start; i <= end; i++) {
        // Arguments not held as sds strings are neither measured nor added to the sum.
        if (!sdsEncodedObject(argv[i])) continue;
        const size_t len = sdslen(szFromObj(argv[i]));
        // A string exactly at the limit still fits. The return matters: after the conversion the
        // object holds a dict, which the size check below would read as a ziplist.
        if (len > g_pserver->hash_max_ziplist_value) {
            hashTypeConvert(o, OBJ_ENCODING_HT);
            return;
        }
        sum += len;
    }
    // Past 1 GiB the ziplist's 32-bit offsets would no longer reach its end.
    if (!ziplistSafeToAdd(static_cast<unsigned char *>(ptrFromObj(o)), sum)) hashTypeConvert(o, OBJ_ENCODING_HT);
}

// Builds the whole table while the ziplist is still intact, then swaps the payload and encoding of
// the same object, so pointers to o stay valid.
static void hashTypeConvertZiplist(qobj *o, int enc) {
    serverAssert(o->encoding == OBJ_ENCODING_ZIPLIST);
    if (enc == OBJ_ENCODING_ZIPLIST) return;
    if (enc != OBJ_ENCODING_HT) serverPanic("Unknown hash encoding");
    dict *d = dictCreate(&hashDictType, nullptr);
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != -1) {
        // Both strings are fresh copies, since the ziplist's bytes are freed below; the table
        // takes them over.
        sds field = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY);
        sds value = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_VALUE);
        // Fields are unique in a sound hash, so a refused add means the ziplist itself is damaged,
        // and the server stops rather than drop a pair.
        if (dictAdd(d, field, value) != DICT_OK) {
            serverLog(LL_WARNING, "ziplist with dup elements dump: %zu bytes",
                      ziplistBlobLen(static_cast<unsigned char *>(ptrFromObj(o))));
            serverPanic("Ziplist corruption detected");
        }
    }
    // The iterator points into the blob, so it goes first. Encoding and pointer then change
    // together, because every function here picks its branch by the encoding.
    hashTypeReleaseIterator(hi);
    zfree(ptrFromObj(o));
    o->encoding = OBJ_ENCODING_HT;
    o->setptr(d);
}

// Conversion goes one way, from ziplist to table. Calling it on a table panics whatever enc is, so
// callers check the encoding first.
void hashTypeConvert(qobj *o, int enc) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST)
        hashTypeConvertZiplist(o, enc);
    else if (o->encoding == OBJ_ENCODING_HT)
        serverPanic("Not implemented");
    else
        serverPanic("Unknown hash encoding");
}

// Returns -1 for an empty ziplist or an absent field. A value stored as an integer comes back in
// vll, and callers recognise it by vstr being null, which hashTypeGetValue sets beforehand.
static int hashTypeGetFromZiplist(qobj *o, sds field, unsigned char **vstr, unsigned int *vlen, long long *vll) {
    unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(o));
    unsigned char *fptr = ziplistIndex(zl, ZIPLIST_HEAD);
    if (fptr == nullptr) return -1;
    // skip 1: only field positions are compared, a value equal to field never matches.
    fptr = ziplistFind(zl, fptr, reinterpret_cast<const unsigned char *>(field), sdslen(field), 1);
    if (fptr == nullptr) return -1;
    // The value is the entry right after its field; a field with nothing behind it breaks the
    // pairing and stops the server.
    unsigned char *vptr = ziplistNext(zl, fptr);
    serverAssert(vptr != nullptr);
    // The read happens inside the assertion, so the outputs depend on its expression being
    // evaluated.
    serverAssert(ziplistGet(vptr, vstr, vlen, vll));
    return 0;
}

// Hands out the string stored in the table, not a copy; null means the field is absent.
static sds hashTypeGetFromHashTable(qobj *o, sds field) {
    dictEntry *de = dictFind(static_cast<dict *>(ptrFromObj(o)), field);
    return de != nullptr ? static_cast<sds>(dictGetVal(de)) : nullptr;
}

// Returns 0 when found and -1 when not. On 0, a non-null vstr gives the bytes and vlen their
// length; a null vstr means the value is the integer in vll. The bytes still belong to the hash,
// so use them before changing it.
int hashTypeGetValue(qobj *o, sds field, unsigned char **vstr, unsigned int *vlen, long long *vll) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        *vstr = nullptr;
        return hashTypeGetFromZiplist(o, field, vstr, vlen, vll);
    }
    if (o->encoding == OBJ_ENCODING_HT) {
        sds value = hashTypeGetFromHashTable(o, field);
        if (value == nullptr) return -1;
        *vstr = reinterpret_cast<unsigned char *>(value);
        *vlen = static_cast<unsigned int>(sdslen(value));
        return 0;
    }
    serverPanic("Unknown hash encoding");
}

qobj *hashTypeGetValueObject(qobj *o, sds field) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &vll) == -1) return nullptr;
    if (vstr == nullptr) return createStringObjectFromLongLong(vll);
    return createStringObject(reinterpret_cast<char *>(vstr), vlen);
}

// An integer value is measured as its decimal text, so 1234 has length 4. A missing field and an
// empty value both give 0; hashTypeExists tells them apart.
size_t hashTypeGetValueLength(qobj *o, sds field) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    if (hashTypeGetValue(o, field, &vstr, &vlen, &vll) == -1) return 0;
    return vstr != nullptr ? vlen : static_cast<size_t>(sdigits10(vll));
}

int hashTypeExists(qobj *o, sds field) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    return hashTypeGetValue(o, field, &vstr, &vlen, &vll) == 0 ? 1 : 0;
}

// Returns 1 when an existing field was overwritten and 0 when a pair was added. A TAKE flag hands
// over that string, which the caller must not use afterwards: the table keeps it or it is freed
// here. Without the flag the caller still owns it.
int hashTypeSet(qobj *o, sds field, sds value, int flags) {
    int update = 0;
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(o));
        unsigned char *fptr = ziplistIndex(zl, ZIPLIST_HEAD);
        if (fptr != nullptr) {
            fptr = ziplistFind(zl, fptr, reinterpret_cast<const unsigned char *>(field), sdslen(field), 1);
            if (fptr != nullptr) {
                unsigned char *vptr = ziplistNext(zl, fptr);
                serverAssert(vptr != nullptr);
                update = 1;
                // Replacing or pushing may move the blob, so zl is taken from each call and stored
                // back in the object below.
                zl = ziplistReplace(zl, vptr, reinterpret_cast<const unsigned char *>(value), sdslen(value));
            }
        }
        if (!update) {
            // Field first, then value, both at the tail: lookups that skip every second entry rely
            // on this order.
            zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(field), sdslen(field), ZIPLIST_TAIL);
            zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(value), sdslen(value), ZIPLIST_TAIL);
        }
        o->setptr(zl);
        // Runs after setptr because both calls read the blob through o. With a limit of 4, the
        // fifth pair converts the hash. String lengths are not checked here; that is the job of
        // hashTypeTryConversion.
        if (hashTypeLength(o) > g_pserver->hash_max_ziplist_entries) hashTypeConvert(o, OBJ_ENCODING_HT);
        // The ziplist holds its own copy of the bytes, so strings handed over are no longer
        // needed.
        if (flags & HASH_SET_TAKE_FIELD) sdsfree(field);
        if (flags & HASH_SET_TAKE_VALUE) sdsfree(value);
        return update;
    }
    if (o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown hash encoding");
    dict *d = static_cast<dict *>(ptrFromObj(o));
    sds v = (flags & HASH_SET_TAKE_VALUE) ? value : sdsdup(value);
    dictEntry *de = dictFind(d, field);
    if (de != nullptr) {
        // Only the value is swapped. The entry keeps its old key, so a field handed over is
        // surplus and is freed.
        sdsfree(static_cast<sds>(dictGetVal(de)));
        de->v.val = v;
        if (flags & HASH_SET_TAKE_FIELD) sdsfree(field);
        return 1;
    }
    // The field is duplicated only when a new entry needs a key of its own.
    sds f = (flags & HASH_SET_TAKE_FIELD) ? field : sdsdup(field);
    dictAdd(d, f, v);
    return 0;
}

// Returns 1 when a pair was removed, 0 when the field was absent. A hash that loses its last pair
// stays as an empty object.
int hashTypeDelete(qobj *o, sds field) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(o));
        unsigned char *fptr = ziplistIndex(zl, ZIPLIST_HEAD);
        if (fptr == nullptr) return 0;
        fptr = ziplistFind(zl, fptr, reinterpret_cast<const unsigned char *>(field), sdslen(field), 1);
        if (fptr == nullptr) return 0;
        zl = ziplistDelete(zl, &fptr);  // the field; fptr now names its value
        zl = ziplistDelete(zl, &fptr);
        // Either delete may have moved the blob, so the object gets the last pointer.
        o->setptr(zl);
        return 1;
    }
    if (o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown hash encoding");
    dict *d = static_cast<dict *>(ptrFromObj(o));
    if (dictDelete(d, field) != DICT_OK) return 0;
    // A table emptied by deletes would keep its peak size for good.
    const unsigned long slots = dictSlots(d);
    // Integer percentage: in 64 slots, 6 entries give 600 / 64 = 9 and shrink the table, while 7
    // give 10 and do not.
    if (slots > DICT_HT_INITIAL_SIZE && dictSize(d) * 100 / slots < 10) dictResize(d);
    return 1;
}

// The iterator starts before the first pair, so hashTypeNext must succeed before anything is read.
// It remembers the encoding and points into the payload, so the hash must not be changed or
// converted until it is released.
hashTypeIterator *hashTypeInitIterator(qobj *subject) {
    auto *hi = static_cast<hashTypeIterator *>(zmalloc(sizeof(hashTypeIterator)));
    hi->subject = subject;
    hi->encoding = subject->encoding;
    hi->fptr = hi->vptr = nullptr;
    hi->di = nullptr;
    hi->de = nullptr;
    if (hi->encoding == OBJ_ENCODING_HT)
        hi->di = dictGetIterator(static_cast<dict *>(ptrFromObj(subject)));
    else if (hi->encoding != OBJ_ENCODING_ZIPLIST)
        serverPanic("Unknown hash encoding");
    return hi;
}

void hashTypeReleaseIterator(hashTypeIterator *hi) {
    if (hi->encoding == OBJ_ENCODING_HT) dictReleaseIterator(hi->di);
    zfree(hi);
}

int hashTypeNext(hashTypeIterator *hi) {
    if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(ptrFromObj(hi->subject));
        // A null fptr marks the start; later steps go from the current value to the next field.
        unsigned char *fptr = hi->fptr == nullptr ? ziplistIndex(zl, 0) : ziplistNext(zl, hi->vptr);
        if (fptr == nullptr) return -1;
        unsigned char *vptr = ziplistNext(zl, fptr);
        serverAssert(vptr != nullptr);
        hi->fptr = fptr;
        hi->vptr = vptr;
        return 0;
    }
    if (hi->encoding == OBJ_ENCODING_HT) return (hi->de = dictNext(hi->di)) != nullptr ? 0 : -1;
    serverPanic("Unknown hash encoding");
}

void hashTypeCurrentFromZiplist(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen,
                                long long *vll) {
    serverAssert(hi->encoding == OBJ_ENCODING_ZIPLIST);
    // Only the OBJ_HASH_KEY bit is tested; without it the value is read.
    serverAssert(ziplistGet(what & OBJ_HASH_KEY ? hi->fptr : hi->vptr, vstr, vlen, vll));
}

// The string still belongs to the table; hashTypeDup duplicates it before storing it elsewhere.
sds hashTypeCurrentFromHashTable(hashTypeIterator *hi, int what) {
    serverAssert(hi->encoding == OBJ_ENCODING_HT);
    return static_cast<sds>(what & OBJ_HASH_KEY ? dictGetKey(hi->de) : dictGetVal(hi->de));
}

// Reports the result as hashTypeGetValue does: a null vstr means the integer in vll.
void hashTypeCurrentObject(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen, long long *vll) {
    if (hi->encoding == OBJ_ENCODING_ZIPLIST) {
        *vstr = nullptr;
        hashTypeCurrentFromZiplist(hi, what, vstr, vlen, vll);
    } else if (hi->encoding == OBJ_ENCODING_HT) {
        sds ele = hashTypeCurrentFromHashTable(hi, what);
        *vstr = reinterpret_cast<unsigned char *>(ele);
        *vlen = static_cast<unsigned int>(sdslen(ele));
    } else {
        serverPanic("Unknown hash encoding");
    }
}

// The caller owns the result. Integers become decimal text, so both encodings yield the same kind
// of string.
sds hashTypeCurrentObjectNewSds(hashTypeIterator *hi, int what) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    hashTypeCurrentObject(hi, what, &vstr, &vlen, &vll);
    return vstr != nullptr ? sdsnewlen(vstr, vlen) : sdsfromlonglong(vll);
}

qobj *hashTypeDup(const qobj *o) {
    serverAssert(o->type == OBJ_HASH);
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(ptrFromObj(o));
        const size_t sz = ziplistBlobLen(zl);
        auto *copy = static_cast<unsigned char *>(zmalloc(sz));
        // A ziplist is one contiguous block without absolute pointers, so a byte copy is a
        // complete hash.
        memcpy(copy, zl, sz);
        qobj *h = createObject(OBJ_HASH, copy);
        h->encoding = OBJ_ENCODING_ZIPLIST;
        return h;
    }
    if (o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown hash encoding");
    const dict *src = static_cast<const dict *>(o->ptr());
    dict *d = dictCreate(&hashDictType, nullptr);
    // Sizing the table up front spares it growing in steps during the copy.
    dictExpand(d, dictSize(src));
    // The source may be a snapshot's value that other threads read at the same time: a
    // non-safe iterator takes no rehash step, so it changes nothing in the table.
    hashTypeIterator *hi = hashTypeInitIterator(const_cast<qobj *>(o));
    while (hashTypeNext(hi) != -1)
        dictAdd(d, sdsdup(hashTypeCurrentFromHashTable(hi, OBJ_HASH_KEY)),
                sdsdup(hashTypeCurrentFromHashTable(hi, OBJ_HASH_VALUE)));
    hashTypeReleaseIterator(hi);
    qobj *h = createObject(OBJ_HASH, d);
    h->encoding = OBJ_ENCODING_HT;
    return h;
}

namespace {
// State carried through the deep check: the entries seen so far, whose parity tells fields from
// values, and the set of fields met.
struct ziplistValidation {
    long count = 0;
    dict *fields = nullptr;
};

int validateHashEntry(unsigned char *p, void *userdata) {
    auto *data = static_cast<ziplistValidation *>(userdata);
    // Fields sit at even positions; a repeated one would break every lookup.
    if ((data->count & 1) == 0) {
        unsigned char *str;
        unsigned int slen;
        long long vll;
        if (!ziplistGet(p, &str, &slen, &vll)) return 0;
        // Integers are compared as text, so a field stored as the number 12 collides with the
        // string 12.
        sds field = str != nullptr ? sdsnewlen(str, slen) : sdsfromlonglong(vll);
        // The dict serves as a set, with no values. It owns the field once added; a refused one is
        // freed here.
        if (dictAdd(data->fields, field, nullptr) != DICT_OK) {
            sdsfree(field);
            return 0;
        }
    }
    data->count++;
    return 1;
}
}  // namespace

// The shallow check passes no entry callback, so only the deep one looks for repeated fields and
// an odd entry count.
int hashZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep) {
    if (!deep) return ziplistValidateIntegrity(zl, size, 0, nullptr, nullptr);
    ziplistValidation data;
    data.fields = dictCreate(&hashDictType, nullptr);
    int ret = ziplistValidateIntegrity(zl, size, 1, validateHashEntry, &data);
    // Five entries would leave the last field without a value.
    if (data.count & 1) ret = 0;
    dictRelease(data.fields);
    return ret;
}

// Borrows the string without copying; a non-null sval marks the entry as text rather than a
// number.
static void ziplistEntryFromSds(ziplistEntry *e, sds s) {
    e->sval = reinterpret_cast<unsigned char *>(s);
    e->slen = static_cast<unsigned int>(sdslen(s));
    e->lval = 0;
}

// The hash must not be empty. count serves only the ziplist branch. From a table, the entries
// point at its own strings, so they last only while those do; hashSdsFromZiplistEntry makes an
// owned copy.
void hashTypeRandomElement(qobj *o, unsigned long count, ziplistEntry *field, ziplistEntry *val) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        ziplistRandomPair(static_cast<unsigned char *>(ptrFromObj(o)), count, field, val);
        return;
    }
    if (o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown hash encoding");
    dict *d = static_cast<dict *>(ptrFromObj(o));
    dictEntry *sample[15];
    const unsigned int n = dictGetSomeKeys(d, sample, 15);
    // Picks among up to 15 sampled entries, and falls back to a single random key when the
    // sampling finds none.
    dictEntry *de = n > 0 ? sample[rand() % n] : dictGetRandomKey(d);
    ziplistEntryFromSds(field, static_cast<sds>(dictGetKey(de)));
    if (val != nullptr) ziplistEntryFromSds(val, static_cast<sds>(dictGetVal(de)));
}

sds hashSdsFromZiplistEntry(const ziplistEntry *e) {
    return e->sval != nullptr ? sdsnewlen(e->sval, e->slen) : sdsfromlonglong(e->lval);
}
