// A value body from a RESTORE payload (type byte, then the body) is refused by the deep checks
// or loads into a value that walks soundly, writes again, reads back from its own bytes, and
// answers every read command of its type with counts that agree. Payloads come from clients:
// nothing in them may crash the server, whatever the checksum says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ae.h"
#include "aelocker.h"
#include "client.h"
#include "crc64.h"
#include "db.h"
#include "dispatch.h"
#include "dumprestore.h"
#include "fuzz_server.h"
#include "networking.h"
#include "object.h"
#include "qdb.h"
#include "server.h"
#include "stream.h"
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
    // Lookups wait until the walk is over: one may move a rehash on, which a plain
    // iterator forbids.
    case OBJ_SET: {
        std::vector<std::string> members;
        setTypeIterator *si = setTypeInitIterator(o);
        sds ele;
        while ((ele = setTypeNextObject(si)) != nullptr) {
            members.emplace_back(ele, sdslen(ele));
            sdsfree(ele);
        }
        setTypeReleaseIterator(si);
        check(members.size() == setTypeSize(o));
        for (const std::string &m : members) {
            sds ele = sdsnewlen(m.data(), m.size());
            check(setTypeIsMember(o, ele));
            sdsfree(ele);
        }
        break;
    }
    case OBJ_HASH: {
        std::vector<std::string> fields;
        hashTypeIterator *hi = hashTypeInitIterator(o);
        while (hashTypeNext(hi) != C_ERR) {
            sds f = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY);
            fields.emplace_back(f, sdslen(f));
            sdsfree(f);
        }
        hashTypeReleaseIterator(hi);
        check(fields.size() == hashTypeLength(o));
        for (const std::string &f : fields) {
            sds field = sdsnewlen(f.data(), f.size());
            check(hashTypeExists(o, field));
            sdsfree(field);
        }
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

using Command = std::vector<std::string>;

// Runs one command through the dispatcher, as a client's query would; returns its reply.
std::string run(client *c, const Command &args) {
    std::string req = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) req += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    c->querybuf = sdscatlen(c->querybuf, req.data(), req.size());
    processInputBuffer(c, true, CMD_CALL_FULL);
    std::string reply(c->buf, c->bufpos);
    listIter li;
    listRewind(c->reply, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
        reply.append(b->buf, b->used);
    }
    // Each reply starts afresh, so a long read never piles up.
    c->bufpos = 0;
    while (listLength(c->reply) != 0) listDelNode(c->reply, listFirst(c->reply));
    c->reply_bytes = 0;
    check(!reply.empty() && reply[0] != '-');
    return reply;
}

// The number a reply of an integer (':') or an array ('*') carries.
long long header(const std::string &reply, char kind) {
    check(reply.size() > 1 && reply[0] == kind);
    return strtoll(reply.c_str() + 1, nullptr, 10);
}

// The read commands of a stream: every reader of its entries, groups and pending entries.
void readStream(client *c, const qobj *o) {
    const long long len = header(run(c, {"XLEN", "k"}), ':');
    check(header(run(c, {"XRANGE", "k", "-", "+"}), '*') == len);
    check(header(run(c, {"XREVRANGE", "k", "+", "-"}), '*') == len);
    run(c, {"XRANGE", "k", "-", "+", "COUNT", "1"});
    run(c, {"XREAD", "STREAMS", "k", "0"});
    run(c, {"XREAD", "STREAMS", "k", "$"});
    run(c, {"XINFO", "STREAM", "k"});
    run(c, {"XINFO", "STREAM", "k", "FULL"});
    const auto *s = static_cast<const stream *>(o->ptr());
    if (s->cgroups == nullptr) return;
    run(c, {"XINFO", "GROUPS", "k"});
    raxIterator gi;
    raxStart(&gi, s->cgroups);
    raxSeek(&gi, "^", nullptr, 0);
    while (raxNext(&gi)) {
        const std::string group(reinterpret_cast<char *>(gi.key), gi.key_len);
        run(c, {"XINFO", "CONSUMERS", "k", group});
        run(c, {"XPENDING", "k", group});
        run(c, {"XPENDING", "k", group, "-", "+", "100"});
        raxIterator ci;
        raxStart(&ci, static_cast<streamCG *>(gi.data)->consumers);
        raxSeek(&ci, "^", nullptr, 0);
        while (raxNext(&ci)) {
            const std::string consumer(reinterpret_cast<char *>(ci.key), ci.key_len);
            run(c, {"XPENDING", "k", group, "-", "+", "100", consumer});
        }
        raxStop(&ci);
    }
    raxStop(&gi);
}

// Stores the value under k, runs the read commands of its type on it, and drops it again.
void readAll(qobj *o) {
    qobj *key = createStringObject("k", 1);
    dbAdd(g_pserver->db[0], key, o);
    decrRefCount(key);
    client *c = createClient(nullptr, 0);
    c->flags |= CLIENT_COLLECT_REPLY;
    run(c, {"TYPE", "k"});
    run(c, {"OBJECT", "ENCODING", "k"});
    run(c, {"DUMP", "k"});
    switch (o->type) {
    case OBJ_STRING: {
        const long long len = header(run(c, {"STRLEN", "k"}), ':');
        run(c, {"GET", "k"});
        run(c, {"GETRANGE", "k", "0", "-1"});
        check(header(run(c, {"BITCOUNT", "k"}), ':') <= len * 8);
        break;
    }
    case OBJ_LIST: {
        const long long len = header(run(c, {"LLEN", "k"}), ':');
        check(header(run(c, {"LRANGE", "k", "0", "-1"}), '*') == len);
        run(c, {"LINDEX", "k", "-1"});
        run(c, {"LPOS", "k", "x", "COUNT", "0"});
        break;
    }
    case OBJ_SET: {
        const long long len = header(run(c, {"SCARD", "k"}), ':');
        check(header(run(c, {"SMEMBERS", "k"}), '*') == len);
        run(c, {"SISMEMBER", "k", "x"});
        run(c, {"SRANDMEMBER", "k", "-5"});
        run(c, {"SSCAN", "k", "0", "COUNT", "1000"});
        break;
    }
    case OBJ_ZSET: {
        const long long len = header(run(c, {"ZCARD", "k"}), ':');
        check(header(run(c, {"ZRANGE", "k", "0", "-1"}), '*') == len);
        check(header(run(c, {"ZREVRANGE", "k", "0", "-1"}), '*') == len);
        check(header(run(c, {"ZRANGEBYSCORE", "k", "-inf", "+inf"}), '*') == len);
        check(header(run(c, {"ZCOUNT", "k", "-inf", "+inf"}), ':') == len);
        run(c, {"ZRANGEBYLEX", "k", "-", "+"});
        run(c, {"ZRANK", "k", "x"});
        run(c, {"ZSCORE", "k", "x"});
        run(c, {"ZRANDMEMBER", "k", "-5", "WITHSCORES"});
        run(c, {"ZSCAN", "k", "0", "COUNT", "1000"});
        break;
    }
    case OBJ_HASH: {
        const long long len = header(run(c, {"HLEN", "k"}), ':');
        check(header(run(c, {"HGETALL", "k"}), '*') == len * 2);
        check(header(run(c, {"HKEYS", "k"}), '*') == len);
        run(c, {"HVALS", "k"});
        run(c, {"HGET", "k", "x"});
        run(c, {"HSTRLEN", "k", "x"});
        run(c, {"HRANDFIELD", "k", "-5", "WITHVALUES"});
        run(c, {"HSCAN", "k", "0", "COUNT", "1000"});
        break;
    }
    case OBJ_STREAM: readStream(c, o); break;
    default: break;
    }
    freeClient(c);
    g_pserver->db[0]->clear(false, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    startFuzzServerState();
    // What a client's payload meets unless an operator turned the checks off.
    cserver.sanitize_dump_payload = SANITIZE_DUMP_YES;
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
        readAll(o);
    }
    aeReleaseLock();
    return 0;
}
