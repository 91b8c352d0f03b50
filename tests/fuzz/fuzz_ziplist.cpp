// Any blob the deep validator accepts must be safe to walk both ways, to read, and to
// change through the ordinary operations, which must leave it sound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ziplist.h"
#include "zmalloc.h"

namespace {

// Given to the deep validation as its per-entry callback. The `data` pointer is the caller's
// `unsigned long`, raised once per call, and the constant return of 1 means that counting never
// refuses an entry.
int countEntry(unsigned char *, void *data) {
    ++*static_cast<unsigned long *>(data);
    return 1;
}

void check(bool ok) {
    if (!ok) abort();
}

// An entry holds either bytes or an integer: `s` starts null and stays null for an integer, which
// is then given back as its decimal text.
std::string valueOf(unsigned char *p) {
    unsigned char *s = nullptr;
    unsigned int len = 0;
    long long v = 0;
    check(ziplistGet(p, &s, &len, &v) == 1);
    return s ? std::string(reinterpret_cast<char *>(s), len) : std::to_string(v);
}

// Takes the length from the blob itself, so it suits a list that has been resized since the input
// was copied.
bool sound(unsigned char *zl) { return ziplistValidateIntegrity(zl, ziplistBlobLen(zl), 1, nullptr, nullptr); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An allocation of exactly the input's size, so any overread is caught.
    unsigned char *zl = static_cast<unsigned char *>(zmalloc(size));
    if (size) memcpy(zl, data, size);

    int shallow = ziplistValidateIntegrity(zl, size, 0, nullptr, nullptr);
    unsigned long seen = 0;
    int deep = ziplistValidateIntegrity(zl, size, 1, countEntry, &seen);
    if (!deep) {
        zfree(zl);
        return 0;
    }
    // Deep validation must be the stricter of the two: a blob it accepts may not fail the shallow
    // pass.
    check(shallow == 1);

    unsigned long forward = 0, backward = 0;
    std::string first, last;
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p)) {
        std::string v = valueOf(p);
        if (forward == 0) first = v;
        last = v;
        // The value just read must match its own entry, also when an integer-encoded entry is
        // compared with decimal text.
        check(ziplistCompare(p, reinterpret_cast<const unsigned char *>(v.data()), v.size()) == 1);
        forward++;
    }
    for (unsigned char *p = ziplistIndex(zl, -1); p; p = ziplistPrev(zl, p)) {
        valueOf(p);
        backward++;
    }
    check(forward == seen && backward == seen);
    check(ziplistLen(zl) == seen);
    check(ziplistValidateIntegrity(zl, size, 0, nullptr, nullptr) == 1);

    if (seen) {
        check(valueOf(ziplistIndex(zl, -1)) == last);
        // The search starts at the head and skips nothing, so it has to stop at the first entry at
        // the latest.
        unsigned char *hit = ziplistFind(zl, ziplistIndex(zl, 0), reinterpret_cast<const unsigned char *>(first.data()),
                                         first.size(), 0);
        check(hit != nullptr);
    }

    // Ordinary changes on an accepted blob keep it sound.
    zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>("head"), 4, ZIPLIST_HEAD);
    zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>("12345"), 5, ZIPLIST_TAIL);
    check(sound(zl));
    std::string big(size % 300, 'b');
    // The two pushes guarantee that index 1 exists, even if the input held no entries.
    zl = ziplistInsert(zl, ziplistIndex(zl, 1), reinterpret_cast<const unsigned char *>(big.data()), big.size());
    check(sound(zl));
    zl = ziplistReplace(zl, ziplistIndex(zl, -2), reinterpret_cast<const unsigned char *>("7"), 1);
    check(sound(zl));
    zl = ziplistDeleteRange(zl, 1, 2);
    check(sound(zl));
    unsigned char *p = ziplistIndex(zl, 0);
    zl = ziplistDelete(zl, &p);
    check(sound(zl));
    // Head, tail and `big` came in, the replacement kept the count, and the range and the single
    // deletion took three out. From 2 entries the count runs 3, 4, 5, 5, 3, 2.
    check(ziplistLen(zl) == seen + 3 - 3);

    size_t n = ziplistBlobLen(zl);
    unsigned char *copy = static_cast<unsigned char *>(zmalloc(n));
    memcpy(copy, zl, n);
    // The merge takes over both lists, so only its result is freed.
    unsigned char *merged = ziplistMerge(&zl, &copy);
    check(merged != nullptr && sound(merged));
    check(ziplistLen(merged) == 2 * seen);
    zfree(merged);
    return 0;
}
