// Set values: the intset and hash-table encodings and the operations that hide them. The
// contract and thread rules are in set.h.

#include "set.h"

#include <algorithm>
#include <cstring>

#include "dict.h"
#include "intset.h"
#include "object.h"
#include "server.h"
#include "serverlog.h"
#include "util.h"

namespace {

// Read again on each add, so a lowered setting converts an existing intset only when its next new
// integer arrives.
size_t maxIntsetEntries() { return std::min(g_pserver->set_max_intset_entries, SET_MAX_INTSET_ENTRIES_CAP); }

// Neither cast checks the encoding, so the caller must have done so. The pointer is good only
// until the next add, remove or conversion, which may replace the block.
intset *intsetOf(const qobj *o) { return static_cast<intset *>(ptrFromObj(o)); }
dict *dictOf(const qobj *o) { return static_cast<dict *>(ptrFromObj(o)); }

// Keeps a table from taking rehash steps while it is read: the table may belong to a value
// that a snapshot shares with threads reading it without the global lock, and a rehash
// step is a write. Pausing costs two atomic operations, so it is done only while a rehash
// is actually in progress; otherwise a lookup changes nothing anyway.
class ReadOnlyTable {
public:
    explicit ReadOnlyTable(dict *d) : m_d(d), m_fPaused(dictIsRehashing(d)) {
        if (m_fPaused) dictPauseRehashing(m_d);
    }
    // Goes by the state recorded at construction rather than asking the table again, so a resume
    // happens exactly when this object paused.
    ~ReadOnlyTable() {
        if (m_fPaused) dictResumeRehashing(m_d);
    }
    // A copy would resume a second time for a single pause.
    ReadOnlyTable(const ReadOnlyTable &) = delete;
    ReadOnlyTable &operator=(const ReadOnlyTable &) = delete;

private:
    dict *const m_d;
    const bool m_fPaused;
};

// An intset member as the set's own text.
bool intsetHasMember(const qobj *set, sds value) {
    long long llval;
    // Text that is not an integer cannot be in an intset, so it is answered without a search, and
    // llval is read only after a successful parse.
    return isSdsRepresentableAsLongLong(value, &llval) == C_OK && intsetFind(intsetOf(set), llval);
}

}  // namespace

// Only chooses the encoding: the value itself is not stored, and the caller still has to add it.
// "12" gives an empty intset, "abc" an empty table.
qobj *setTypeCreate(sds value) {
    long long llval;
    if (isSdsRepresentableAsLongLong(value, &llval) == C_OK) return createIntsetObject();
    return createSetObject();
}

// Returns 1 when the member is new and 0 when it was there already. The value stays the caller's:
// a table stores a duplicate and an intset stores the number. The call may switch the encoding, so
// a payload pointer taken before it must not be used afterwards.
int setTypeAdd(qobj *subject, sds value) {
    if (subject->encoding == OBJ_ENCODING_HT) {
        dict *ht = dictOf(subject);
        dictEntry *de = dictAddRaw(ht, value, nullptr);
        // A duplicate ends here, before any string is copied. Otherwise the new entry still points
        // at the caller's string, and must get its own key before this function returns.
        if (de == nullptr) return 0;
        // Probed with the caller's string; the table keeps its own copy.
        dictSetKey(ht, de, sdsdup(value));
        dictSetVal(ht, de, nullptr);
        return 1;
    }
    if (subject->encoding != OBJ_ENCODING_INTSET) serverPanic("Unknown set encoding");
    long long llval;
    if (isSdsRepresentableAsLongLong(value, &llval) == C_OK) {
        uint8_t success = 0;
        // The intset may move when it grows, so the returned pointer is stored before anything
        // else looks at the set.
        subject->setptr(intsetAdd(intsetOf(subject), llval, &success));
        if (!success) return 0;
        // The new member is already in, so the conversion carries it along. With a limit of 512,
        // the 512th integer still fits and the 513th turns the set into a table.
        if (intsetLen(intsetOf(subject)) > maxIntsetEntries()) setTypeConvert(subject, OBJ_ENCODING_HT);
        return 1;
    }
    // Not an integer, so not a member of the intset: it goes into the converted table.
    setTypeConvert(subject, OBJ_ENCODING_HT);
    serverAssert(dictAdd(dictOf(subject), sdsdup(value), nullptr) == DICT_OK);
    return 1;
}

// Returns 1 when the member was removed, 0 when it was absent. A table is never turned back into
// an intset, even if only integers remain, and a set that becomes empty is left for the caller to
// deal with.
int setTypeRemove(qobj *setobj, sds value) {
    if (setobj->encoding == OBJ_ENCODING_HT) {
        dict *ht = dictOf(setobj);
        if (dictDelete(ht, value) != DICT_OK) return 0;
        // Checked only after a real deletion, since a miss cannot have made the table any sparser.
        if (htNeedsResize(ht)) dictResize(ht);
        return 1;
    }
    if (setobj->encoding != OBJ_ENCODING_INTSET) serverPanic("Unknown set encoding");
    long long llval;
    if (isSdsRepresentableAsLongLong(value, &llval) != C_OK) return 0;
    int success = 0;
    setobj->setptr(intsetRemove(intsetOf(setobj), llval, &success));
    return success;
}

int setTypeIsMember(qobj *subject, sds value) {
    if (subject->encoding == OBJ_ENCODING_HT) {
        dict *ht = dictOf(subject);
        // Destroyed only after the return expression has been evaluated, so the whole lookup runs
        // under the pause.
        ReadOnlyTable pause(ht);
        return dictFind(ht, value) != nullptr;
    }
    if (subject->encoding != OBJ_ENCODING_INTSET) serverPanic("Unknown set encoding");
    return intsetHasMember(subject, value);
}

unsigned long setTypeSize(const qobj *subject) {
    if (subject->encoding == OBJ_ENCODING_HT) return dictSize(dictOf(subject));
    if (subject->encoding == OBJ_ENCODING_INTSET) return intsetLen(intsetOf(subject));
    serverPanic("Unknown set encoding");
}

// The encoding is copied into the iterator and steers every later step, so the set must not be
// converted during a walk: an intset walk would then read a table as an intset. The caller ends
// the walk with setTypeReleaseIterator, also when it stops early.
setTypeIterator *setTypeInitIterator(qobj *subject) {
    auto *si = static_cast<setTypeIterator *>(zmalloc(sizeof(setTypeIterator)));
    si->subject = subject;
    si->encoding = subject->encoding;
    si->ii = 0;
    si->di = nullptr;
    if (si->encoding == OBJ_ENCODING_HT)
        si->di = dictGetIterator(dictOf(subject));
    else if (si->encoding != OBJ_ENCODING_INTSET)
        serverPanic("Unknown set encoding");
    return si;
}

void setTypeReleaseIterator(setTypeIterator *si) {
    if (si->encoding == OBJ_ENCODING_HT) dictReleaseIterator(si->di);
    zfree(si);
}

// Returns the encoding of the element, or -1 at the end. The caller must go by that value to know
// which output to read: the string for a table, the integer for an intset. The string still
// belongs to the set, so it must not be freed or kept past a change. At the end of a table neither
// output is written.
int setTypeNext(setTypeIterator *si, sds *sdsele, int64_t *llele) {
    if (si->encoding == OBJ_ENCODING_HT) {
        dictEntry *de = dictNext(si->di);
        if (de == nullptr) return -1;
        *sdsele = static_cast<sds>(dictGetKey(de));
        *llele = SET_NO_INTEGER;
    } else if (si->encoding == OBJ_ENCODING_INTSET) {
        if (!intsetGet(intsetOf(si->subject), si->ii++, llele)) return -1;
        *sdsele = nullptr;
    } else {
        serverPanic("Wrong set encoding in setTypeNext");
    }
    return si->encoding;
}

// Gives every element as a fresh string, whatever the encoding, and null at the end. The caller
// owns each string and must free it; in return it stays valid when the set changes. Loops that
// only look at elements avoid this allocation with setTypeNext.
sds setTypeNextObject(setTypeIterator *si) {
    sds sdsele;
    int64_t intele;
    switch (setTypeNext(si, &sdsele, &intele)) {
    case -1: return nullptr;
    case OBJ_ENCODING_INTSET: return sdsfromlonglong(intele);
    case OBJ_ENCODING_HT: return sdsdup(sdsele);
    default: serverPanic("Unsupported encoding");
    }
}

// Requires a non-empty set, since the table entry is used without a null check. Outputs and return
// value follow setTypeNext: the string is borrowed from the table, not copied.
int setTypeRandomElement(qobj *setobj, sds *sdsele, int64_t *llele) {
    if (setobj->encoding == OBJ_ENCODING_HT) {
        dict *ht = dictOf(setobj);
        ReadOnlyTable pause(ht);
        dictEntry *de = dictGetFairRandomKey(ht);
        *sdsele = static_cast<sds>(dictGetKey(de));
        *llele = SET_NO_INTEGER;
    } else if (setobj->encoding == OBJ_ENCODING_INTSET) {
        *llele = intsetRandom(intsetOf(setobj));
        *sdsele = nullptr;
    } else {
        serverPanic("Unknown set encoding");
    }
    return setobj->encoding;
}

// Works in one direction only, intset to table; any other pair panics. The object keeps its
// identity and only its payload is replaced, so references to the object stay valid while earlier
// intset pointers do not.
void setTypeConvert(qobj *setobj, int enc) {
    serverAssert(setobj->type == OBJ_SET);
    if (setobj->encoding != OBJ_ENCODING_INTSET || enc != OBJ_ENCODING_HT) serverPanic("Unsupported set conversion");
    dict *d = dictCreate(&setDictType, nullptr);
    // Sized for every member at once, so that moving them over takes no rehash.
    dictExpand(d, intsetLen(intsetOf(setobj)));
    int64_t intele;
    // intsetGet fails at the first position past the end, which stops the loop. Members 1 and 5
    // become the strings "1" and "5", which the table then owns.
    for (uint32_t pos = 0; intsetGet(intsetOf(setobj), pos, &intele); pos++)
        serverAssert(dictAdd(d, sdsfromlonglong(intele), nullptr) == DICT_OK);
    // The intset can go only now that every member has been copied out. Payload and encoding must
    // then change together, because the functions here choose their cast by the encoding.
    zfree(ptrFromObj(setobj));
    setobj->setptr(d);
    setobj->encoding = OBJ_ENCODING_HT;
}

// The copy shares nothing with the source. An intset is one block without pointers, so its bytes
// are copied whole; a table needs each key duplicated, or both sets would own the same strings.
qobj *setTypeDup(const qobj *o) {
    serverAssert(o->type == OBJ_SET);
    if (o->encoding == OBJ_ENCODING_INTSET) {
        intset *is = intsetOf(o);
        const size_t size = intsetBlobLen(is);
        void *copy = zmalloc(size);
        memcpy(copy, is, size);
        qobj *set = createObject(OBJ_SET, copy);
        // createObject was told only the type, so the encoding has to be set here to match the
        // payload.
        set->encoding = OBJ_ENCODING_INTSET;
        return set;
    }
    if (o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown set encoding");
    qobj *set = createSetObject();
    dict *src = dictOf(o);
    dictExpand(dictOf(set), dictSize(src));
    dictIterator *di = dictGetIterator(src);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr)
        serverAssert(dictAdd(dictOf(set), sdsdup(static_cast<sds>(dictGetKey(de))), nullptr) == DICT_OK);
    dictReleaseIterator(di);
    return set;
}

// Orders an array of object pointers from smallest to largest, so each argument is a pointer to a
// pointer. No entry may be null. The sizes are compared, not subtracted: they are unsigned, and 2
// - 3 would wrap to a huge number.
int qsortCompareSetsByCardinality(const void *s1, const void *s2) {
    const unsigned long a = setTypeSize(*static_cast<qobj *const *>(s1));
    const unsigned long b = setTypeSize(*static_cast<qobj *const *>(s2));
    return a > b ? 1 : (a < b ? -1 : 0);
}

// Largest first, and here null entries are allowed: they count as size 0 and end up last, mixed
// with the empty sets. Sizes 3, null and 7 sort to 7, 3, null.
int qsortCompareSetsByRevCardinality(const void *s1, const void *s2) {
    const qobj *o1 = *static_cast<qobj *const *>(s1);
    const qobj *o2 = *static_cast<qobj *const *>(s2);
    const unsigned long a = o1 != nullptr ? setTypeSize(o1) : 0;
    const unsigned long b = o2 != nullptr ? setTypeSize(o2) : 0;
    return a < b ? 1 : (a > b ? -1 : 0);
}
