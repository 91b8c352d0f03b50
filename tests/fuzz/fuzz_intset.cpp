// Any blob the deep validator accepts must read back strictly ascending, find each of its
// members, and stay sound through adds and removes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "corehooks.h"
#include "intset.h"
#include "zmalloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char *p = (unsigned char *)zmalloc(size);
    if (size) memcpy(p, data, size);
    int shallow = intsetValidateIntegrity(p, size, 0);
    if (!intsetValidateIntegrity(p, size, 1)) {
        zfree(p);
        return 0;
    }
    serverAssert(shallow);
    intset *is = (intset *)p;
    serverAssert(intsetBlobLen(is) == size);

    uint32_t len = intsetLen(is);
    int64_t prev = 0, v = 0;
    for (uint32_t i = 0; i < len; i++) {
        serverAssert(intsetGet(is, i, &v));
        serverAssert(i == 0 || v > prev);
        serverAssert(intsetFind(is, v));
        prev = v;
    }
    serverAssert(!intsetGet(is, len, &v));
    serverAssert(intsetFind(is, intsetRandom(is)));

    // Values taken from the input's tail, of every width.
    int64_t w = 0;
    memcpy(&w, data + size - (size < 8 ? size : 8), size < 8 ? size : 8);
    const int64_t adds[] = {w, (int16_t)w, (int32_t)w, (int64_t)(0 - (uint64_t)w), (int64_t)((uint64_t)w >> 1)};
    for (int64_t a : adds) {
        uint8_t added;
        is = intsetAdd(is, a, &added);
        serverAssert(intsetFind(is, a));
    }
    int removed;
    int64_t first;
    serverAssert(intsetGet(is, 0, &first));
    is = intsetRemove(is, first, &removed);
    serverAssert(removed && !intsetFind(is, first));
    if (intsetLen(is) > 0) serverAssert(intsetValidateIntegrity((unsigned char *)is, intsetBlobLen(is), 1));
    zfree(is);
    return 0;
}
