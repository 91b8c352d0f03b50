// List values: the quicklist encoding and the operations every user of a list goes through.

#include "list.h"

#include "object.h"
#include "server.h"
#include "serverlog.h"
#include "util.h"

namespace {

// Any value other than LIST_HEAD selects the tail. The quicklist has its own constants for its
// ends, so list positions are translated here before they reach it.
int quicklistEnd(int where) { return where == LIST_HEAD ? QUICKLIST_HEAD : QUICKLIST_TAIL; }

// Called back by quicklistPopCustom for an element stored as text. It copies the bytes into a new
// object because the popped entry does not outlive the call.
void *listPopSaver(unsigned char *data, unsigned int sz) {
    return createStringObject(reinterpret_cast<char *>(data), sz);
}

}  // namespace

// The object's pointer is untyped, so the encoding is checked before the cast; the push, pop,
// length, iterator and copy operations here rely on that check.
quicklist *quicklistOf(const qobj *o) {
    if (o->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    return static_cast<quicklist *>(ptrFromObj(o));
}

qobj *createListObjectWithOptions() {
    qobj *o = createQuicklistObject();
    // The options are set while the list is still empty, so they govern its nodes from the first
    // push on.
    quicklistSetOptions(static_cast<quicklist *>(ptrFromObj(o)), g_pserver->list_max_ziplist_size,
                        g_pserver->list_compress_depth);
    return o;
}

void listTypePush(qobj *subject, qobj *value, int where) {
    quicklist *ql = quicklistOf(subject);
    if (sdsEncodedObject(value)) {
        quicklistPush(ql, szFromObj(value), sdslen(szFromObj(value)), quicklistEnd(where));
    } else {
        char buf[LONG_STR_SIZE];
        // An integer-encoded object keeps its number in the pointer field itself. The number 1234,
        // for example, is written to buf as four characters and pushed with len 4.
        const int len = ll2string(buf, sizeof(buf), reinterpret_cast<intptr_t>(ptrFromObj(value)));
        quicklistPush(ql, buf, len, quicklistEnd(where));
    }
}

qobj *listTypePop(qobj *subject, int where) {
    qobj *value = nullptr;
    long long vlong;
    // A popped element arrives one of two ways: text goes through listPopSaver into value, while
    // an integer is put in vlong and value stays null. The null test below therefore means
    // "integer", not "empty list".
    if (!quicklistPopCustom(quicklistOf(subject), quicklistEnd(where), reinterpret_cast<unsigned char **>(&value),
                            nullptr, &vlong, listPopSaver))
        return nullptr;
    if (value == nullptr) value = createStringObjectFromLongLongWithOptions(vlong, 0);
    return value;
}

unsigned long listTypeLength(const qobj *subject) { return quicklistCount(quicklistOf(subject)); }

listTypeIterator *listTypeInitIterator(qobj *subject, long index, unsigned char direction) {
    auto *li = static_cast<listTypeIterator *>(zmalloc(sizeof(listTypeIterator)));
    // The subject is borrowed without taking a reference, so the list must outlive the iterator.
    li->subject = subject;
    li->encoding = subject->encoding;
    li->direction = direction;
    // LIST_HEAD walks towards the head, which is the quicklist's walk from the tail.
    const int qlDirection = direction == LIST_HEAD ? AL_START_TAIL : AL_START_HEAD;
    li->iter = quicklistGetIteratorAtIdx(quicklistOf(subject), qlDirection, index);
    return li;
}

void listTypeReleaseIterator(listTypeIterator *li) {
    if (li->iter != nullptr) quicklistReleaseIterator(li->iter);
    zfree(li);
}

int listTypeNext(listTypeIterator *li, listTypeEntry *entry) {
    serverAssert(li->subject->encoding == li->encoding);
    entry->li = li;
    if (li->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    return quicklistNext(li->iter, &entry->entry);
}

qobj *listTypeGet(listTypeEntry *entry) {
    const quicklistEntry &e = entry->entry;
    // A null e.value marks an element the ziplist holds as an integer: pushed as the text "42", it
    // comes back from longval 42.
    if (e.value != nullptr) return createStringObject(reinterpret_cast<char *>(e.value), e.sz);
    return createStringObjectFromLongLongWithOptions(e.longval, 0);
}

void listTypeInsert(listTypeEntry *entry, qobj *value, int where) {
    if (entry->li->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    // Yields a text form of value with a reference of its own, which the decrRefCount below gives
    // back once the bytes are in the list.
    qobj *text = getDecodedObject(value);
    const sds s = szFromObj(text);
    // "After" means nearer the tail, whichever direction the iterator walks.
    _quicklistInsert(static_cast<quicklist *>(ptrFromObj(entry->li->subject)), &entry->entry, s, sdslen(s),
                     where == LIST_TAIL);
    decrRefCount(text);
    // A full node is split and its neighbours merged, which may free the node the walk
    // stands on: releasing the iterator must not recompress it.
    if (entry->li->iter != nullptr) entry->li->iter->current = nullptr;
}

int listTypeEqual(listTypeEntry *entry, qobj *o) {
    serverAssert(sdsEncodedObject(o));
    // Compares in place at the entry's ziplist position, without building a string object for the
    // element.
    return quicklistCompare(entry->entry.zi, reinterpret_cast<const unsigned char *>(szFromObj(o)),
                            static_cast<int>(sdslen(szFromObj(o))));
}

void listTypeDelete(listTypeIterator *iter, listTypeEntry *entry) {
    if (iter->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    // The quicklist iterator is passed along because the deletion can move or free the ziplist it
    // points into, and its position has to be updated.
    quicklistDelEntry(iter->iter, &entry->entry);
}

void listTypeConvert(qobj *subject, int enc) {
    serverAssert(subject->type == OBJ_LIST);
    serverAssert(subject->encoding == OBJ_ENCODING_ZIPLIST);
    if (enc != OBJ_ENCODING_QUICKLIST) serverPanic("Unsupported list conversion");
    quicklist *ql = quicklistCreateFromZiplist(g_pserver->list_max_ziplist_size, g_pserver->list_compress_depth,
                                               static_cast<unsigned char *>(ptrFromObj(subject)));
    // The ziplist was already consumed by the conversion, so the old pointer is replaced, not
    // freed. The encoding must change with it, or quicklistOf would panic on this list.
    subject->setptr(ql);
    subject->encoding = OBJ_ENCODING_QUICKLIST;
}

qobj *listTypeDup(const qobj *o) {
    serverAssert(o->type == OBJ_LIST);
    // quicklistDup copies the nodes, so the two lists can change independently. The encoding is
    // then set by hand, as createObject does not know it holds a quicklist.
    qobj *copy = createObject(OBJ_LIST, quicklistDup(quicklistOf(o)));
    copy->encoding = OBJ_ENCODING_QUICKLIST;
    return copy;
}
