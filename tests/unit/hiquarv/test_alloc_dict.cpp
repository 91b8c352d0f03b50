// Allocator hooks and the library's private hash table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc.h"
#include "hidict.h"
#include "hisds.h"

namespace {

using namespace hiquarv;

// Checks the allocator hooks and the hash table by their side effects: counters show how often a
// hook or a value destructor ran, and the table's size and used fields show its growth. The hooks
// and counters are global, so each test sets the ones it reads and puts the default allocators
// back before it ends.
int g_mallocs;
void *countingMalloc(size_t n) {
    g_mallocs++;
    return malloc(n);
}
bool g_failCalloc;
void *failingCalloc(size_t n, size_t s) { return g_failCalloc ? nullptr : calloc(n, s); }

TEST(hiquarvAlloc, HooksRouteStringAllocationsAndReset) {
    hiquarvAllocFuncs custom = hiquarvAllocFns;
    custom.mallocFn = countingMalloc;
    g_mallocs = 0;
    hiquarvAllocFuncs previous = hiquarvSetAllocators(&custom);
    // Holds only if the defaults were in place, so an earlier test must not leave its hooks
    // behind.
    EXPECT_EQ(previous.mallocFn, (void *(*)(size_t))malloc);
    hisds s = hi_sdsnew("hello");
    EXPECT_EQ(g_mallocs, 1);
    hi_sdsfree(s);
    hiquarvResetAllocators();
    // Allocated after the reset, so the counter must stay at 1.
    s = hi_sdsnew("again");
    EXPECT_EQ(g_mallocs, 1);
    hi_sdsfree(s);
}

TEST(hiquarvAlloc, CallocRefusesOverflowWithoutCallingHook) {
    hiquarvAllocFuncs custom = hiquarvAllocFns;
    custom.callocFn = failingCalloc;
    g_failCalloc = false;
    hiquarvSetAllocators(&custom);
    // The product of the two arguments does not fit in size_t, so the call has to give null and
    // not a smaller block.
    EXPECT_EQ(hi_calloc(SIZE_MAX / 2, 4), nullptr);
    void *p = hi_calloc(4, 4);
    EXPECT_NE(p, nullptr);
    hi_free(p);
    hiquarvResetAllocators();
}

/* Keys are NUL-terminated texts owned by the table; values are counted on destruction. */
int g_valsDestroyed;
unsigned int textHash(const void *key) {
    return dictGenHashFunction((const unsigned char *)key, (int)strlen((const char *)key));
}
void *textDup(void *, const void *key) { return strdup((const char *)key); }
int textCompare(void *, const void *a, const void *b) { return strcmp((const char *)a, (const char *)b) == 0; }
void textFree(void *, void *key) { free(key); }
// Only counts: the values in these tests are addresses of locals or null, so there is nothing to
// free.
void valFree(void *, void *) { g_valsDestroyed++; }
dictType textType = {textHash, textDup, nullptr, textCompare, textFree, valFree};

TEST(hiquarvDict, HashIsTimes33From5381) {
    EXPECT_EQ(dictGenHashFunction((const unsigned char *)"", 0), 5381u);
    // One step of hash * 33 + byte: 5381 * 33 + 97 = 177670.
    EXPECT_EQ(dictGenHashFunction((const unsigned char *)"a", 1), 5381u * 33 + 'a');
}

TEST(hiquarvDict, AddFindReplaceDelete) {
    g_valsDestroyed = 0;
    dict *d = dictCreate(&textType, nullptr);
    // No buckets exist until the first add, which makes 4.
    EXPECT_EQ(d->size, 0u);
    int one = 1, two = 2;
    EXPECT_EQ(dictAdd(d, (void *)"k", &one), HIQUARV_DICT_OK);
    // A duplicate key is refused and the stored value stays; its destructor has not run, as the
    // count of 1 after the replace shows.
    EXPECT_EQ(dictAdd(d, (void *)"k", &two), HIQUARV_DICT_ERR);
    EXPECT_EQ(d->size, 4u);
    EXPECT_EQ(dictReplace(d, (void *)"k", &two), 0);
    EXPECT_EQ(g_valsDestroyed, 1);
    EXPECT_EQ(dictFind(d, "k")->val, &two);
    EXPECT_EQ(dictReplace(d, (void *)"new", &one), 1);
    EXPECT_EQ(dictDelete(d, "k"), HIQUARV_DICT_OK);
    EXPECT_EQ(dictDelete(d, "k"), HIQUARV_DICT_ERR);
    EXPECT_EQ(dictFind(d, "k"), nullptr);
    EXPECT_EQ(d->used, 1u);
    dictRelease(d);
    // One value went in the replace, one in the delete of "k", and the last, under "new", goes
    // with the table.
    EXPECT_EQ(g_valsDestroyed, 3);
}

TEST(hiquarvDict, FifthKeyExpandsFourBucketsToEight) {
    dict *d = dictCreate(&textType, nullptr);
    const char *keys[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 4; i++) ASSERT_EQ(dictAdd(d, (void *)keys[i], nullptr), HIQUARV_DICT_OK);
    EXPECT_EQ(d->size, 4u);
    // Four keys fill four buckets, so this add has to grow the table first; the loop below checks
    // that the older keys are still found afterwards.
    ASSERT_EQ(dictAdd(d, (void *)keys[4], nullptr), HIQUARV_DICT_OK);
    EXPECT_EQ(d->size, 8u);
    for (auto k : keys) EXPECT_NE(dictFind(d, k), nullptr) << k;
    EXPECT_EQ(dictExpand(d, 2), HIQUARV_DICT_ERR); /* below used */
    dictRelease(d);
}

TEST(hiquarvDict, IteratorAllowsDeletingReturnedEntry) {
    dict *d = dictCreate(&textType, nullptr);
    // The temporary string dies at the end of this statement, so the test relies on textDup
    // copying the key.
    for (int i = 0; i < 100; i++) dictAdd(d, (void *)std::to_string(i).c_str(), nullptr);
    dictIterator *it = dictGetIterator(d);
    int seen = 0;
    while (dictEntry *de = dictNext(it)) {
        seen++;
        // This frees the entry just returned and its key, so the iterator must not need that entry
        // to find the next one.
        dictDelete(d, de->key);
    }
    dictReleaseIterator(it);
    EXPECT_EQ(seen, 100);
    EXPECT_EQ(d->used, 0u);
    dictRelease(d);
}

TEST(hiquarvDict, NullCallbacksComparePointers) {
    dictType plain = {textHash, nullptr, nullptr, nullptr, nullptr, nullptr};
    dict *d = dictCreate(&plain, nullptr);
    // Equal text gives equal hashes and so the same bucket, but the arrays have different
    // addresses. With no compare callback they count as two keys.
    char a[] = "same", b[] = "same";
    EXPECT_EQ(dictAdd(d, a, nullptr), HIQUARV_DICT_OK);
    EXPECT_EQ(dictAdd(d, b, nullptr), HIQUARV_DICT_OK);
    EXPECT_EQ(d->used, 2u);
    dictRelease(d);
}

} // namespace
