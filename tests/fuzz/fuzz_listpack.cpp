// Any blob the deep validator accepts must walk the same way in both directions, read every
// element safely, and stay sound through inserts and deletes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corehooks.h"
#include "listpack.h"
#include "zmalloc.h"

namespace {

uint64_t g_sink;

void readElement(unsigned char *p) {
    unsigned char buf[LP_INTBUF_SIZE];
    int64_t len;
    unsigned char *s = lpGet(p, &len, buf);
    for (int64_t i = 0; i < len; i++) g_sink += s[i];
    if (lpGet(p, &len, nullptr) == nullptr) g_sink += (uint64_t)len;
}

// Walks forwards and backwards, checking that both walks meet the same elements.
size_t walk(unsigned char *lp) {
    std::vector<unsigned char *> forward;
    for (unsigned char *p = lpFirst(lp); p; p = lpNext(lp, p)) {
        readElement(p);
        forward.push_back(p);
    }
    size_t i = forward.size();
    for (unsigned char *p = lpLast(lp); p; p = lpPrev(lp, p)) {
        serverAssert(i > 0 && forward[i - 1] == p);
        i--;
    }
    serverAssert(i == 0);
    serverAssert(lpLength(lp) == forward.size());
    if (!forward.empty()) {
        serverAssert(lpSeek(lp, 0) == forward.front());
        serverAssert(lpSeek(lp, -1) == forward.back());
        serverAssert(lpSeek(lp, (long)forward.size() / 2) == forward[forward.size() / 2]);
    }
    serverAssert(lpSeek(lp, (long)forward.size()) == nullptr);
    return forward.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, as a loader holds it, so reads past the end are caught.
    unsigned char *lp = (unsigned char *)zmalloc(size);
    if (size) memcpy(lp, data, size);
    int shallow = lpValidateIntegrity(lp, size, 0);
    if (!lpValidateIntegrity(lp, size, 1)) {
        zfree(lp);
        return 0;
    }
    serverAssert(shallow);
    size_t n = walk(lp);

    // Change it: replace the last element with a copy of the first, delete the first, and
    // append a piece of the input, which may parse as an integer.
    if (n > 0) {
        unsigned char buf[LP_INTBUF_SIZE];
        int64_t len;
        unsigned char *s = lpGet(lpFirst(lp), &len, buf);
        // One spare byte so that an empty value still has a non-null pointer (null deletes).
        std::vector<unsigned char> first(s, s + len);
        first.push_back(0);
        lp = lpInsert(lp, first.data(), (uint32_t)len, lpLast(lp), LP_REPLACE, nullptr);
        lp = lpDelete(lp, lpFirst(lp), nullptr);
    }
    size_t taillen = size < 24 ? size : 24;
    std::vector<unsigned char> tail(data + size - taillen, data + size);
    tail.push_back(0);
    lp = lpAppend(lp, tail.data(), (uint32_t)taillen);
    lp = lpInsert(lp, tail.data(), (uint32_t)(taillen / 2), lpFirst(lp), LP_AFTER, nullptr);
    serverAssert(lpValidateIntegrity(lp, lpBytes(lp), 1));
    walk(lp);
    lpFree(lp);
    return 0;
}
