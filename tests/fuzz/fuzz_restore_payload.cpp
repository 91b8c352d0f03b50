// A value body from a RESTORE payload (type byte, then the body) is refused or loads into a
// value that walks soundly, writes again, and reads back from its own bytes. Payloads come
// from clients: nothing in them may crash the server, whatever the checksum says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ae.h"
#include "aelocker.h"
#include "crc64.h"
#include "dumprestore.h"
#include "fuzz_server.h"
#include "object.h"
#include "qdb.h"
#include "server.h"
#include "t_hash.h"
#include "t_list.h"
#include "t_set.h"
#include "t_zset.h"

namespace {

std::string saved(const qobj *o) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    check(qdbSaveObjectType(&r, o) != -1 && qdbSaveObject(&r, o, nullptr) != -1);
    std::string s(r.io.buffer.ptr, sdslen(r.io.buffer.ptr));
    sdsfree(r.io.buffer.ptr);
    return s;
}

qobj *load(const uint8_t *data, size_t size) {
    rio r;
    rioInitWithConstBuffer(&r, data, size);
    int type = qdbLoadObjectType(&r);
    if (type == -1) return nullptr;
    return qdbLoadObject(type, &r, nullptr, nullptr, 0);
}

// Touches every element, so a value that passed the checks but is not sound shows here.
void walk(qobj *o) {
    switch (o->type) {
    case OBJ_LIST: {
        unsigned long n = 0;
        listTypeIterator *li = listTypeInitIterator(o, 0, LIST_TAIL);
        listTypeEntry entry;
        while (listTypeNext(li, &entry)) {
            qobj *v = listTypeGet(&entry);
            decrRefCount(v);
            n++;
        }
        listTypeReleaseIterator(li);
        check(n == listTypeLength(o));
        break;
    }
    case OBJ_SET: {
        unsigned long n = 0;
        setTypeIterator *si = setTypeInitIterator(o);
        sds ele;
        while ((ele = setTypeNextObject(si)) != nullptr) {
            check(setTypeIsMember(o, ele));
            sdsfree(ele);
            n++;
        }
        setTypeReleaseIterator(si);
        check(n == setTypeSize(o));
        break;
    }
    case OBJ_HASH: {
        unsigned long n = 0;
        hashTypeIterator *hi = hashTypeInitIterator(o);
        while (hashTypeNext(hi) != C_ERR) {
            sds f = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY);
            check(hashTypeExists(o, f));
            sdsfree(f);
            n++;
        }
        hashTypeReleaseIterator(hi);
        check(n == hashTypeLength(o));
        break;
    }
    case OBJ_ZSET: {
        unsigned long len = zsetLength(o);
        zsetConvert(o, o->encoding == OBJ_ENCODING_ZIPLIST ? OBJ_ENCODING_SKIPLIST : OBJ_ENCODING_ZIPLIST);
        check(zsetLength(o) == len);
        break;
    }
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    startFuzzServerState();
    aeAcquireLock();
    // The whole input is also tried as a payload: the trailer checks must never read outside it.
    (void)verifyDumpPayload(data, size);
    qobj *o = load(data, size);
    if (o != nullptr) {
        walk(o);
        std::string again = saved(o);
        qobj *back = load((const uint8_t *)again.data(), again.size());
        check(back != nullptr);
        check(back->type == o->type);
        decrRefCount(back);
        decrRefCount(o);
    }
    aeReleaseLock();
    return 0;
}
