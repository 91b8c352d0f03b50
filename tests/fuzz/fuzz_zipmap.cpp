// Any blob the deep validator accepts must walk to its end reading every key and value, and
// find each key it holds; the writing operations must keep it sound.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "corehooks.h"
#include "zipmap.h"
#include "zmalloc.h"

namespace {

uint64_t g_sink;

unsigned int walk(unsigned char *zm) {
    unsigned char *p = zipmapRewind(zm), *k, *v;
    unsigned int klen, vlen, pairs = 0;
    while ((p = zipmapNext(p, &k, &klen, &v, &vlen)) != nullptr) {
        for (unsigned int i = 0; i < klen; i++) g_sink += k[i];
        for (unsigned int i = 0; i < vlen; i++) g_sink += v[i];
        serverAssert(zipmapExists(zm, k, klen));
        pairs++;
    }
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char *zm = (unsigned char *)zmalloc(size);
    if (size) memcpy(zm, data, size);
    int shallow = zipmapValidateIntegrity(zm, size, 0);
    if (!zipmapValidateIntegrity(zm, size, 1)) {
        zfree(zm);
        return 0;
    }
    serverAssert(shallow);
    serverAssert(zipmapBlobLen(zm) == size);
    unsigned int pairs = walk(zm);
    serverAssert(pairs > 0 && zipmapLen(zm) == pairs);

    // Overwrite the first key's value, add a new key, delete the first key; the result must
    // validate again whenever pairs remain. A count byte of 255 is only kept, not maintained.
    int counted = zm[0] != 255;
    unsigned char *k;
    unsigned int klen;
    zipmapNext(zipmapRewind(zm), &k, &klen, nullptr, nullptr);
    unsigned char key[16];
    unsigned int keylen = klen < sizeof(key) ? klen : (unsigned int)sizeof(key);
    memcpy(key, k, keylen);
    unsigned int vlen = (unsigned int)(size % 300);
    unsigned char *val = (unsigned char *)zmalloc(vlen + 1);
    memset(val, 'v', vlen);
    zm = zipmapSet(zm, key, keylen, val, vlen, nullptr);
    zm = zipmapSet(zm, (unsigned char *)"fuzz-new-key", 12, val, vlen / 2, nullptr);
    int deleted;
    zm = zipmapDel(zm, key, keylen, &deleted);
    serverAssert(deleted);
    if (walk(zm) > 0 && counted) serverAssert(zipmapValidateIntegrity(zm, zipmapBlobLen(zm), 1));
    zfree(val);
    zfree(zm);
    return 0;
}
