// Nested hashes: the paths, the replies and TAMZO.NHSET / TAMZO.NHGET; the levels themselves
// are in nhash.cpp.

#include "t_nhash.h"

#include <strings.h>

#include <string_view>
#include <vector>

#include "acl.h"
#include "adlist.h"
#include "db.h"
#include "dict.h"
#include "notify.h"
#include "object.h"
#include "quicklist.h"
#include "ziplist.h"
#include "replies.h"
#include "sds.h"
#include "util.h"

namespace {

// The path split at every "."; throws the syntax error for an empty segment (an empty path,
// a leading or trailing dot, two dots in a row) and for a path deeper than the bound.
std::vector<std::string_view> splitPath(const char *path, size_t len) {
    std::vector<std::string_view> segments;
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i < len && path[i] != '.') continue;
        if (i == start || segments.size() == kNestedHashMaxDepth) throw shared.syntaxerr;
        segments.emplace_back(path + start, i - start);
        start = i + 1;
    }
    return segments;
}

// The entry of seg in a level; the table's keys are sds, so the lookup key must be one.
dictEntry *findSegment(const qobj *level, std::string_view seg) {
    sds key = sdsnewlen(seg.data(), seg.size());
    dictEntry *de = dictFind(nestedHashTable(level), key);
    sdsfree(key);
    return de;
}

// Adds value (whose reference passes to the level) under seg.
void addSegment(qobj *level, std::string_view seg, qobj *value) {
    const int ret = dictAdd(nestedHashTable(level), sdsnewlen(seg.data(), seg.size()), value);
    serverAssert(ret == DICT_OK);
}

// A string object for the key the path's first segment names, freed with the holder.
struct keyObject {
    explicit keyObject(std::string_view seg) : o(createStringObject(seg.data(), seg.size())) {}
    ~keyObject() { decrRefCount(o); }
    keyObject(const keyObject &) = delete;
    keyObject &operator=(const keyObject &) = delete;
    qobj *const o;
};

// Calls fn(bytes, len) or fn(nullptr, integer) for each entry of a list value, in order,
// whichever list encoding it has.
template <typename Fn>
void forEachListEntry(const qobj *o, Fn fn) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(const_cast<void *>(o->ptr()));
        unsigned char *vstr;
        unsigned int vlen;
        long long vll;
        for (unsigned char *p = ziplistIndex(zl, 0); p != nullptr; p = ziplistNext(zl, p)) {
            ziplistGet(p, &vstr, &vlen, &vll);
            fn(vstr, vlen, vll);
        }
        return;
    }
    serverAssert(o->encoding == OBJ_ENCODING_QUICKLIST);
    quicklistIter *it = quicklistGetIterator(static_cast<quicklist *>(const_cast<void *>(o->ptr())), AL_START_HEAD);
    quicklistEntry entry;
    while (quicklistNext(it, &entry)) fn(entry.value, entry.sz, entry.longval);
    quicklistReleaseIterator(it);
}

unsigned long listEntryCount(const qobj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST) return ziplistLen(static_cast<unsigned char *>(const_cast<void *>(o->ptr())));
    return quicklistCount(static_cast<const quicklist *>(o->ptr()));
}

// The key the command really touches is the path's first segment, not the argument that
// holds the path: the user's key patterns are checked against it here.
bool checkFirstSegmentPermission(client *c, std::string_view seg, int argpos) {
    if (ACLCheckKeyPerm(c, seg.data(), seg.size()) == ACL_OK) return true;
    addACLLogEntry(c, ACL_DENIED_KEY, argpos, nullptr);
    addReplyError(c, "-NOPERM this user has no permissions to access one of the keys used as arguments");
    return false;
}

// A list leaf of the values, in order, in the list type's own encoding.
qobj *createListLeaf(qobj **argv, int argc) {
    qobj *list = createQuicklistObject();
    auto *ql = static_cast<quicklist *>(ptrFromObj(list));
    quicklistSetOptions(ql, g_pserver->list_max_ziplist_size, g_pserver->list_compress_depth);
    for (int j = 0; j < argc; j++) {
        qobj *d = getDecodedObject(argv[j]);
        quicklistPushTail(ql, szFromObj(d), sdslen(szFromObj(d)));
        decrRefCount(d);
    }
    return list;
}

}  // namespace

qobj *fetchFromKey(quarvDb *db, const char *path, size_t len) {
    const std::vector<std::string_view> segments = splitPath(path, len);
    qobj *o;
    {
        keyObject key(segments[0]);
        o = lookupKeyRead(db, key.o);
    }
    if (o == nullptr) throw shared.nokeyerr;
    for (size_t i = 1; i < segments.size(); i++) {
        if (o->type != OBJ_NESTEDHASH) throw shared.nokeyerr;
        dictEntry *de = findSegment(o, segments[i]);
        if (de == nullptr || dictGetVal(de) == nullptr) throw shared.nokeyerr;
        o = static_cast<qobj *>(dictGetVal(de));
    }
    return o;
}

bool setWithKey(quarvDb *db, const char *path, size_t len, qobj *value, bool fCreateBuckets) {
    const std::vector<std::string_view> segments = splitPath(path, len);
    keyObject key(segments[0]);
    qobj *top = lookupKeyWrite(db, key.o);

    // Without creation every level on the way must be there: refused before any change.
    if (!fCreateBuckets) {
        const qobj *o = top;
        for (size_t i = 1; i < segments.size(); i++) {
            if (o == nullptr || o->type != OBJ_NESTEDHASH) throw shared.nokeyerr;
            if (i + 1 == segments.size()) break;
            dictEntry *de = findSegment(o, segments[i]);
            o = de != nullptr ? static_cast<const qobj *>(dictGetVal(de)) : nullptr;
        }
    }

    if (segments.size() == 1) {
        incrRefCount(value);
        if (top == nullptr) {
            dbAdd(db, key.o, value);
            return false;
        }
        dbOverwrite(db, key.o, value, true /*fRemoveExpire*/);
        return true;
    }

    qobj *level = top;
    if (level == nullptr) {
        level = createNestHashBucket();
        dbAdd(db, key.o, level);
    } else if (level->type != OBJ_NESTEDHASH) {
        // A value of any other type gives way to a level, as a SET would replace it.
        level = createNestHashBucket();
        dbOverwrite(db, key.o, level, true /*fRemoveExpire*/);
    }
    for (size_t i = 1; i + 1 < segments.size(); i++) {
        dictEntry *de = findSegment(level, segments[i]);
        if (de == nullptr) {
            qobj *child = createNestHashBucket();
            addSegment(level, segments[i], child);
            level = child;
        } else if (static_cast<qobj *>(dictGetVal(de))->type != OBJ_NESTEDHASH) {
            qobj *child = createNestHashBucket();
            decrRefCount(static_cast<qobj *>(dictGetVal(de)));
            de->v.val = child;
            level = child;
        } else {
            level = static_cast<qobj *>(dictGetVal(de));
        }
    }

    incrRefCount(value);
    dictEntry *de = findSegment(level, segments.back());
    if (de != nullptr) {
        qobj *old = static_cast<qobj *>(dictGetVal(de));
        de->v.val = value;
        decrRefCount(old);
        return true;
    }
    addSegment(level, segments.back(), value);
    return false;
}

// ---- Replies ----

void writeNestedHashToClient(client *c, const qobj *o) {
    if (o == nullptr) {
        addReplyNull(c);
        return;
    }
    switch (o->type) {
    case OBJ_STRING: addReplyBulk(c, const_cast<qobj *>(o)); return;
    case OBJ_LIST:
        addReplyArrayLen(c, static_cast<long>(listEntryCount(o)));
        forEachListEntry(o, [c](const unsigned char *s, unsigned int len, long long ll) {
            if (s != nullptr)
                addReplyBulkCBuffer(c, s, len);
            else
                addReplyBulkLongLong(c, ll);
        });
        return;
    case OBJ_NESTEDHASH: {
        dict *d = nestedHashTable(o);
        // One field goes without a header of its own; none is still a well-formed reply.
        if (dictSize(d) != 1) addReplyArrayLen(c, static_cast<long>(dictSize(d)));
        dictIterator *di = dictGetIterator(d);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            addReplyArrayLen(c, 2);
            const sds field = static_cast<sds>(dictGetKey(de));
            addReplyBulkCBuffer(c, field, sdslen(field));
            writeNestedHashToClient(c, static_cast<const qobj *>(dictGetVal(de)));
        }
        dictReleaseIterator(di);
        return;
    }
    default: addReplyErrorObject(c, shared.wrongtypeerr); return;
    }
}

// The length of the well-formed UTF-8 sequence at p (at most left bytes), or 0 when p starts
// none: no overlong forms, no surrogates, nothing past U+10FFFF.
static size_t utf8SequenceLength(const unsigned char *p, size_t left) {
    const unsigned char lead = p[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        if (lead == 0xe0) lo = 0xa0;
        if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        if (lead == 0xf0) lo = 0x90;
        if (lead == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (left < n || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; i++)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return n;
}

// JSON text must be UTF-8 without raw control characters: quotes and backslashes get a
// backslash, control bytes and bytes outside any well-formed UTF-8 sequence become \u00XX
// (the byte's value, so the text always parses), and whole sequences are copied.
sds writeJsonValue(sds out, const char *bytes, size_t len) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(bytes);
    static const char hex[] = "0123456789abcdef";
    out = sdsMakeRoomFor(out, len + 2);
    out = sdscatlen(out, "\"", 1);
    size_t plain = 0;  // the start of the stretch copied as it stands
    for (size_t i = 0; i < len;) {
        const unsigned char ch = in[i];
        const size_t n = utf8SequenceLength(in + i, len - i);
        if (n > 1 || (n == 1 && ch >= 0x20 && ch != '"' && ch != '\\')) {
            i += n;
            continue;
        }
        out = sdscatlen(out, bytes + plain, i - plain);
        if (ch == '"' || ch == '\\') {
            const char esc[2] = {'\\', static_cast<char>(ch)};
            out = sdscatlen(out, esc, sizeof(esc));
        } else {
            const char esc[6] = {'\\', 'u', '0', '0', hex[ch >> 4], hex[ch & 0xf]};
            out = sdscatlen(out, esc, sizeof(esc));
        }
        plain = ++i;
    }
    out = sdscatlen(out, bytes + plain, len - plain);
    return sdscatlen(out, "\"", 1);
}

sds writeJsonValue(sds out, sds s) { return writeJsonValue(out, s, sdslen(s)); }

sds writeNestedHashAsJson(sds out, const qobj *o) {
    switch (o->type) {
    case OBJ_STRING: {
        qobj *d = getDecodedObject(const_cast<qobj *>(o));
        out = writeJsonValue(out, szFromObj(d));
        decrRefCount(d);
        return out;
    }
    case OBJ_LIST: {
        out = sdscatlen(out, "[", 1);
        bool first = true;
        forEachListEntry(o, [&out, &first](const unsigned char *s, unsigned int len, long long ll) {
            if (!first) out = sdscatlen(out, ",", 1);
            first = false;
            if (s != nullptr) {
                out = writeJsonValue(out, reinterpret_cast<const char *>(s), len);
            } else {
                char buf[LONG_STR_SIZE];
                out = writeJsonValue(out, buf, static_cast<size_t>(ll2string(buf, sizeof(buf), ll)));
            }
        });
        return sdscatlen(out, "]", 1);
    }
    case OBJ_NESTEDHASH: {
        out = sdscatlen(out, "{", 1);
        dictIterator *di = dictGetIterator(nestedHashTable(o));
        dictEntry *de;
        bool first = true;
        while ((de = dictNext(di)) != nullptr) {
            if (!first) out = sdscatlen(out, ",", 1);
            first = false;
            out = writeJsonValue(out, static_cast<sds>(dictGetKey(de)));
            out = sdscatlen(out, " : ", 3);
            out = writeNestedHashAsJson(out, static_cast<const qobj *>(dictGetVal(de)));
        }
        dictReleaseIterator(di);
        return sdscatlen(out, "}", 1);
    }
    default: throw shared.wrongtypeerr;
    }
}

// Levels of a tree reached by a read may hold only these; a path landing on a value of
// another type (a set under the first segment, say) has no nested form.
static void checkReadable(const qobj *o) {
    if (o->type != OBJ_STRING && o->type != OBJ_LIST && o->type != OBJ_NESTEDHASH) throw shared.wrongtypeerr;
}

// ---- Commands ----

// TAMZO.NHSET path value [value ...]
void nhsetCommand(client *c) {
    const sds path = szFromObj(c->argv[1]);
    const std::vector<std::string_view> segments = splitPath(path, sdslen(path));
    if (!checkFirstSegmentPermission(c, segments[0], 1)) return;

    qobj *value;
    if (c->argc == 3) {
        value = c->argv[2];
        incrRefCount(value);
    } else {
        value = createListLeaf(c->argv + 2, c->argc - 2);
    }
    bool fReplaced;
    try {
        fReplaced = setWithKey(c->db, path, sdslen(path), value, true);
    } catch (...) {
        decrRefCount(value);
        throw;
    }
    decrRefCount(value);

    addReply(c, fReplaced ? shared.cone : shared.czero);
    keyObject key(segments[0]);
    signalModifiedKey(c, c->db, key.o);
    notifyKeyspaceEvent(NOTIFY_HASH, "nhset", key.o, c->db->id);
    g_pserver->dirty++;
}

// TAMZO.NHGET [JSON|QSP] path
void nhgetCommand(client *c) {
    if (c->argc > 3) throw shared.syntaxerr;
    bool fJson = false;
    int pathArg = 1;
    if (c->argc == 3) {
        const char *format = szFromObj(c->argv[1]);
        if (strcasecmp(format, "json") == 0)
            fJson = true;
        else if (strcasecmp(format, "qsp") != 0)
            throw shared.syntaxerr;
        pathArg = 2;
    }
    const sds path = szFromObj(c->argv[pathArg]);
    const std::vector<std::string_view> segments = splitPath(path, sdslen(path));
    if (!checkFirstSegmentPermission(c, segments[0], pathArg)) return;

    const qobj *o = fetchFromKey(c->db, path, sdslen(path));
    checkReadable(o);
    if (fJson) {
        sds json = writeNestedHashAsJson(sdsempty(), o);
        addReplyBulkSds(c, json);
    } else {
        writeNestedHashToClient(c, o);
    }
}
