// A ziplist accepted by the deep validator, appended as a quicklist node (the snapshot
// load path), must leave a list that iterates, indexes, compresses and shrinks soundly.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quicklist.h"
#include "ziplist.h"
#include "zmalloc.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

unsigned char *copyOf(const unsigned char *zl, size_t size) {
    unsigned char *c = static_cast<unsigned char *>(zmalloc(size));
    memcpy(c, zl, size);
    return c;
}

unsigned long walk(quicklist *ql, int direction) {
    unsigned long n = 0;
    quicklistIter *it = quicklistGetIterator(ql, direction);
    quicklistEntry e;
    while (quicklistNext(it, &e)) n++;
    quicklistReleaseIterator(it);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the list's fill and depth; the rest is the ziplist.
    static const int fills[] = {-5, -2, -1, 1, 2, 4, 0, 3};
    int depth = data[0] % 3;
    int fill = fills[(data[0] >> 2) % 8];
    data++;
    size--;

    unsigned char *zl = static_cast<unsigned char *>(zmalloc(size));
    if (size) memcpy(zl, data, size);
    if (!ziplistValidateIntegrity(zl, size, 1, nullptr, nullptr)) {
        zfree(zl);
        return 0;
    }
    unsigned long entries = ziplistLen(zl);

    quicklist *ql = quicklistNew(fill, depth);
    quicklistAppendZiplist(ql, copyOf(zl, size));
    quicklistAppendZiplist(ql, copyOf(zl, size));
    quicklistAppendZiplist(ql, zl);
    check(quicklistCount(ql) == 3 * entries);
    check(walk(ql, AL_START_HEAD) == 3 * entries);
    check(walk(ql, AL_START_TAIL) == 3 * entries);

    quicklistPushHead(ql, "head", 4);
    quicklistPushTail(ql, "42", 2);
    quicklistEntry e;
    check(quicklistIndex(ql, -1, &e) && e.value == nullptr && e.longval == 42);
    if (entries) {
        check(quicklistIndex(ql, (long long)entries, &e));
        quicklistInsertAfter(ql, &e, "after", 5);
        check(quicklistIndex(ql, -(long long)entries - 2, &e));
        quicklistInsertBefore(ql, &e, "before", 6);
        check(quicklistReplaceAtIndex(ql, (long)entries + 1, "replaced", 8));
    }
    quicklistRotate(ql);

    quicklist *dup = quicklistDup(ql);
    check(walk(dup, AL_START_HEAD) == quicklistCount(ql));
    quicklistRelease(dup);

    // Delete every other entry through an iterator, then a range, then pop the rest.
    quicklistIter *it = quicklistGetIterator(ql, AL_START_TAIL);
    unsigned long i = 0;
    while (quicklistNext(it, &e)) {
        if (i++ % 2 == 0) quicklistDelEntry(it, &e);
    }
    quicklistReleaseIterator(it);
    check(walk(ql, AL_START_HEAD) == quicklistCount(ql));
    quicklistDelRange(ql, 1, (long)(quicklistCount(ql) / 2));
    check(walk(ql, AL_START_TAIL) == quicklistCount(ql));

    unsigned char *s;
    unsigned int len;
    long long v;
    unsigned long left = quicklistCount(ql);
    while (quicklistPop(ql, i++ % 2 ? QUICKLIST_HEAD : QUICKLIST_TAIL, &s, &len, &v)) {
        zfree(s);
        left--;
    }
    check(left == 0 && ql->len == 0);
    quicklistRelease(ql);
    return 0;
}
