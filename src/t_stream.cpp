// Streams: the node structure (appending, trimming, iteration, deletion, copying and the
// node check for loaded payloads), consumer groups with their pending entries, and the X
// commands with the forms they propagate.

#include "t_stream.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <strings.h>

#include "blocked.h"
#include "db.h"
#include "dispatch.h"
#include "listpack.h"
#include "multi.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "replication.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "util.h"

namespace {

// The greatest ID; ">" of XREADGROUP is recorded as it.
constexpr streamID kMaxID = {UINT64_MAX, UINT64_MAX};

bool isMaxID(const streamID &id) { return id.ms == UINT64_MAX && id.seq == UINT64_MAX; }

// a * b, or LLONG_MAX when that does not fit: an overflowed work bound would turn a bounded
// walk into a no-op or an endless one.
long long saturatingProduct(long long a, long long b) {
    long long r;
    if (__builtin_mul_overflow(a, b, &r)) return LLONG_MAX;
    return r;
}

int64_t lpGetInteger(unsigned char *ele) { return lpGetIntegerIfValid(ele, nullptr); }

// Steps n elements forward.
unsigned char *lpSkip(unsigned char *lp, unsigned char *p, int64_t n) {
    while (n-- > 0) p = lpNext(lp, p);
    return p;
}

// The byte limit a node is closed at.
size_t nodeMaxBytes() {
    const size_t configured = g_pserver->stream_node_max_bytes;
    if (configured == 0 || configured > STREAM_NODE_MAX_BYTES_CAP) return STREAM_NODE_MAX_BYTES_CAP;
    return configured;
}

}  // namespace

// ---- IDs ----

stream *streamNew() {
    auto *s = static_cast<stream *>(zmalloc(sizeof(stream)));
    s->rax = raxNew();
    s->length = 0;
    s->last_id = {0, 0};
    s->cgroups = nullptr;
    return s;
}

void freeStream(stream *s) {
    raxFreeWithCallback(s->rax, [](void *lp) { lpFree(static_cast<unsigned char *>(lp)); });
    if (s->cgroups != nullptr)
        raxFreeWithCallback(s->cgroups, [](void *cg) { streamFreeCG(static_cast<streamCG *>(cg)); });
    zfree(s);
}

unsigned long streamLength(const qobj *subject) { return static_cast<const stream *>(subject->ptr())->length; }

void streamEncodeID(void *buf, const streamID *id) {
    auto *p = static_cast<unsigned char *>(buf);
    for (int j = 0; j < 8; j++) {
        p[j] = static_cast<unsigned char>(id->ms >> (56 - 8 * j));
        p[8 + j] = static_cast<unsigned char>(id->seq >> (56 - 8 * j));
    }
}

void streamDecodeID(const void *buf, streamID *id) {
    const auto *p = static_cast<const unsigned char *>(buf);
    uint64_t ms = 0, seq = 0;
    for (int j = 0; j < 8; j++) {
        ms = (ms << 8) | p[j];
        seq = (seq << 8) | p[8 + j];
    }
    id->ms = ms;
    id->seq = seq;
}

int streamCompareID(const streamID *a, const streamID *b) {
    if (a->ms > b->ms) return 1;
    if (a->ms < b->ms) return -1;
    if (a->seq > b->seq) return 1;
    if (a->seq < b->seq) return -1;
    return 0;
}

int streamIncrID(streamID *id) {
    if (id->seq == UINT64_MAX) {
        if (id->ms == UINT64_MAX) {
            id->ms = id->seq = 0;
            return -1;
        }
        id->ms++;
        id->seq = 0;
    } else {
        id->seq++;
    }
    return 0;
}

int streamDecrID(streamID *id) {
    if (id->seq == 0) {
        if (id->ms == 0) {
            id->ms = id->seq = UINT64_MAX;
            return -1;
        }
        id->ms--;
        id->seq = UINT64_MAX;
    } else {
        id->seq--;
    }
    return 0;
}

void streamNextID(const streamID *last_id, streamID *new_id) {
    const uint64_t ms = static_cast<uint64_t>(mstime());
    if (ms > last_id->ms) {
        new_id->ms = ms;
        new_id->seq = 0;
    } else {
        *new_id = *last_id;
        streamIncrID(new_id);
    }
}

size_t streamIDToText(const streamID *id, char *buf) {
    size_t len = ull2string(buf, STREAM_ID_STR_LEN, id->ms);
    buf[len++] = '-';
    len += ull2string(buf + len, STREAM_ID_STR_LEN - len, id->seq);
    return len;
}

qobj *createObjectFromStreamID(const streamID *id) {
    char buf[STREAM_ID_STR_LEN];
    return createStringObject(buf, streamIDToText(id, buf));
}

void setDeferredReplyStreamID(client *c, replyDeferred placeholder, const streamID *id) {
    char buf[STREAM_ID_STR_LEN];
    const size_t len = streamIDToText(id, buf);
    setDeferredReplyBulkSds(c, placeholder, sdsnewlen(buf, len));
}

void addReplyStreamID(client *c, const streamID *id) {
    char buf[STREAM_ID_STR_LEN];
    addReplyBulkCBuffer(c, buf, streamIDToText(id, buf));
}

int streamGenericParseIDOrReply(client *c, const qobj *o, streamID *id, uint64_t missing_seq, int strict) {
    char buf[128];
    const qobj *text = o;
    qobj *decoded = nullptr;
    if (!sdsEncodedObject(o)) text = decoded = getDecodedObject(const_cast<qobj *>(o));
    const size_t len = sdslen(szFromObj(text));
    bool fValid = len <= sizeof(buf) - 1;
    if (fValid) {
        memcpy(buf, szFromObj(text), len);
        buf[len] = '\0';
    }
    if (decoded != nullptr) decrRefCount(decoded);

    if (fValid) {
        if (len == 1 && (buf[0] == '-' || buf[0] == '+')) {
            if (strict) {
                fValid = false;
            } else if (buf[0] == '-') {
                *id = {0, 0};
                return 0;
            } else {
                *id = kMaxID;
                return 0;
            }
        }
    }
    if (fValid) {
        unsigned long long ms, seq;
        char *dot = strchr(buf, '-');
        if (dot != nullptr) *dot = '\0';
        fValid = string2ull(buf, &ms) != 0;
        if (fValid && dot != nullptr) {
            fValid = string2ull(dot + 1, &seq) != 0;
        } else {
            seq = missing_seq;
        }
        if (fValid) {
            id->ms = ms;
            id->seq = seq;
            return 0;
        }
    }
    if (c != nullptr) addReplyError(c, "Invalid stream ID specified as stream command argument");
    return -1;
}

int streamParseID(const qobj *o, streamID *id) { return streamGenericParseIDOrReply(nullptr, o, id, 0, 0); }

int streamParseIDOrReply(client *c, const qobj *o, streamID *id, uint64_t missing_seq) {
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 0);
}

int streamParseStrictIDOrReply(client *c, const qobj *o, streamID *id, uint64_t missing_seq) {
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 1);
}

int streamParseIntervalIDOrReply(client *c, const qobj *o, streamID *id, int *exclude, uint64_t missing_seq) {
    if (exclude != nullptr) *exclude = 0;
    if (exclude != nullptr && sdsEncodedObject(o)) {
        const sds p = szFromObj(o);
        if (sdslen(p) > 1 && p[0] == '(') {
            qobj *rest = createStringObject(p + 1, sdslen(p) - 1);
            const int ret = streamGenericParseIDOrReply(c, rest, id, missing_seq, 1);
            decrRefCount(rest);
            if (ret == 0) *exclude = 1;
            return ret;
        }
    }
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 0);
}

// ---- Listpack numbers ----

int64_t lpGetIntegerIfValid(unsigned char *ele, int *valid) {
    int64_t v;
    unsigned char *e = lpGet(ele, &v, nullptr);
    if (e == nullptr) {
        if (valid != nullptr) *valid = 1;
        return v;
    }
    // A string holding a number is accepted too: nodes from elsewhere may store it so.
    long long ll;
    const int ret = string2ll(reinterpret_cast<char *>(e), static_cast<size_t>(v), &ll);
    if (valid != nullptr)
        *valid = ret;
    else
        serverAssert(ret != 0);
    return ret ? ll : 0;
}

unsigned char *lpAppendInteger(unsigned char *lp, int64_t value) {
    char buf[LP_INTBUF_SIZE];
    const int len = ll2string(buf, sizeof(buf), value);
    return lpAppend(lp, reinterpret_cast<unsigned char *>(buf), static_cast<uint32_t>(len));
}

unsigned char *lpReplaceInteger(unsigned char *lp, unsigned char **pos, int64_t value) {
    char buf[LP_INTBUF_SIZE];
    const int len = ll2string(buf, sizeof(buf), value);
    return lpInsert(lp, reinterpret_cast<unsigned char *>(buf), static_cast<uint32_t>(len), *pos, LP_REPLACE, pos);
}

// ---- Appending ----

int streamAppendItem(stream *s, qobj **argv, int64_t numfields, streamID *added_id, streamID *use_id) {
    streamID id;
    if (use_id != nullptr) {
        if (streamCompareID(use_id, &s->last_id) <= 0) {
            errno = EDOM;
            return -1;
        }
        id = *use_id;
    } else {
        if (isMaxID(s->last_id)) {
            errno = EDOM;
            return -1;
        }
        streamNextID(&s->last_id, &id);
    }

    // Bounded before anything is built: a listpack cannot exceed 32-bit sizes.
    uint64_t totelelen = 0;
    for (int64_t i = 0; i < numfields * 2; i++) totelelen += stringObjectLen(argv[i]);
    if (totelelen > STREAM_ENTRY_MAX_BYTES) {
        errno = ERANGE;
        return -1;
    }

    // The node to append to: the last one, unless it is full.
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "$", nullptr, 0);
    unsigned char *lp = nullptr;
    size_t lp_bytes = 0;
    if (raxNext(&ri)) {
        lp = static_cast<unsigned char *>(ri.data);
        lp_bytes = lpBytes(lp);
    }
    streamID master_id = {0, 0};
    if (lp != nullptr) {
        serverAssert(ri.key_len == sizeof(streamID));
        streamDecodeID(ri.key, &master_id);
        const long long node_max_entries = g_pserver->stream_node_max_entries;
        if (lp_bytes + totelelen >= nodeMaxBytes()) {
            lp = nullptr;
        } else if (node_max_entries != 0) {
            unsigned char *p = lpFirst(lp);
            const int64_t count = lpGetInteger(p) + lpGetInteger(lpNext(lp, p));
            if (count >= node_max_entries) {
                // This node takes no more entries: give back its slack.
                unsigned char *shrunk = lpShrinkToFit(lp);
                if (shrunk != lp) raxInsert(s->rax, ri.key, ri.key_len, shrunk, nullptr);
                lp = nullptr;
            }
        }
    }

    int flags = STREAM_ITEM_FLAG_NONE;
    unsigned char rax_key[sizeof(streamID)];
    unsigned char *lp_in_tree = lp;
    if (lp == nullptr) {
        master_id = id;
        streamEncodeID(rax_key, &id);
        size_t prealloc = 4096;
        const size_t configured = g_pserver->stream_node_max_bytes;
        if (configured > 0 && configured < 4096) prealloc = configured;
        lp = lpNew(prealloc);
        lp = lpAppendInteger(lp, 1);  // count
        lp = lpAppendInteger(lp, 0);  // deleted
        lp = lpAppendInteger(lp, numfields);
        for (int64_t i = 0; i < numfields; i++) {
            const qobj *field = argv[i * 2];
            qobj *decoded = getDecodedObject(const_cast<qobj *>(field));
            lp = lpAppend(lp, reinterpret_cast<unsigned char *>(szFromObj(decoded)),
                          static_cast<uint32_t>(sdslen(szFromObj(decoded))));
            decrRefCount(decoded);
        }
        lp = lpAppendInteger(lp, 0);  // master terminator
        raxInsert(s->rax, rax_key, sizeof(rax_key), lp, nullptr);
        lp_in_tree = lp;
        flags |= STREAM_ITEM_FLAG_SAMEFIELDS;
    } else {
        serverAssert(ri.key_len == sizeof(rax_key));
        memcpy(rax_key, ri.key, sizeof(rax_key));
        unsigned char *p = lpFirst(lp);
        lp = lpReplaceInteger(lp, &p, lpGetInteger(p) + 1);
        p = lpNext(lp, p);  // deleted
        p = lpNext(lp, p);  // master field count
        const int64_t master_fields_count = lpGetInteger(p);
        p = lpNext(lp, p);
        if (master_fields_count == numfields) {
            int64_t i;
            for (i = 0; i < master_fields_count; i++) {
                qobj *decoded = getDecodedObject(argv[i * 2]);
                const sds field = szFromObj(decoded);
                int64_t e_len;
                unsigned char buf[LP_INTBUF_SIZE];
                unsigned char *e = lpGet(p, &e_len, buf);
                const bool fSame =
                    static_cast<size_t>(e_len) == sdslen(field) && memcmp(e, field, sdslen(field)) == 0;
                decrRefCount(decoded);
                if (!fSame) break;
                p = lpNext(lp, p);
            }
            if (i == master_fields_count) flags |= STREAM_ITEM_FLAG_SAMEFIELDS;
        }
    }
    raxStop(&ri);

    lp = lpAppendInteger(lp, flags);
    lp = lpAppendInteger(lp, static_cast<int64_t>(id.ms - master_id.ms));
    lp = lpAppendInteger(lp, static_cast<int64_t>(id.seq - master_id.seq));
    if (!(flags & STREAM_ITEM_FLAG_SAMEFIELDS)) lp = lpAppendInteger(lp, numfields);
    for (int64_t i = 0; i < numfields; i++) {
        if (!(flags & STREAM_ITEM_FLAG_SAMEFIELDS)) {
            qobj *field = getDecodedObject(argv[i * 2]);
            lp = lpAppend(lp, reinterpret_cast<unsigned char *>(szFromObj(field)),
                          static_cast<uint32_t>(sdslen(szFromObj(field))));
            decrRefCount(field);
        }
        qobj *value = getDecodedObject(argv[i * 2 + 1]);
        lp = lpAppend(lp, reinterpret_cast<unsigned char *>(szFromObj(value)),
                      static_cast<uint32_t>(sdslen(szFromObj(value))));
        decrRefCount(value);
    }
    // The elements before this one, so a reverse walk can find the entry's start.
    const int64_t lp_count = (flags & STREAM_ITEM_FLAG_SAMEFIELDS) ? numfields + 3 : numfields * 2 + 4;
    lp = lpAppendInteger(lp, lp_count);
    if (lp != lp_in_tree) raxInsert(s->rax, rax_key, sizeof(rax_key), lp, nullptr);

    s->length++;
    s->last_id = id;
    if (added_id != nullptr) *added_id = id;
    return 0;
}

// ---- Trimming ----

long long streamApproxTrimLimit() { return saturatingProduct(100, g_pserver->stream_node_max_entries); }

int64_t streamTrim(stream *s, const streamAddTrimArgs *args) {
    const int strategy = args->trim_strategy;
    if (strategy == TRIM_STRATEGY_NONE) return 0;
    const long long maxlen = args->maxlen;
    const long long limit = args->limit;
    const int approx = args->approx_trim;

    int64_t deleted = 0;
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        if (strategy == TRIM_STRATEGY_MAXLEN && s->length <= static_cast<uint64_t>(maxlen)) break;

        unsigned char *lp = static_cast<unsigned char *>(ri.data);
        unsigned char *p = lpFirst(lp);
        const int64_t entries = lpGetInteger(p);
        if (limit != 0 && deleted + entries > limit) break;

        serverAssert(ri.key_len == sizeof(streamID));
        streamID master_id;
        streamDecodeID(ri.key, &master_id);

        bool fWhole;
        if (strategy == TRIM_STRATEGY_MAXLEN) {
            fWhole = s->length - static_cast<uint64_t>(entries) >= static_cast<uint64_t>(maxlen);
        } else {
            streamID last_id = {0, 0};
            lpGetEdgeStreamID(lp, 0, &master_id, &last_id);
            fWhole = streamCompareID(&last_id, &args->minid) < 0;
        }
        if (fWhole) {
            lpFree(lp);
            raxRemove(s->rax, ri.key, ri.key_len, nullptr);
            raxSeek(&ri, ">=", ri.key, ri.key_len);
            s->length -= entries;
            deleted += entries;
            continue;
        }
        // Approximate trimming removes whole nodes only.
        if (approx) break;

        // Mark entries of this node deleted until the stream is short enough.
        int64_t deleted_from_lp = lpGetInteger(lpNext(lp, p));
        p = lpNext(lp, p);  // deleted
        p = lpNext(lp, p);  // master field count
        const int64_t master_fields_count = lpGetInteger(p);
        p = lpNext(lp, p);
        p = lpSkip(lp, p, master_fields_count);  // at the master terminator
        p = lpNext(lp, p);                       // first entry's flags

        int64_t marked = 0;
        while (p != nullptr) {
            int flags = static_cast<int>(lpGetInteger(p));
            if (strategy == TRIM_STRATEGY_MAXLEN) {
                if (s->length <= static_cast<uint64_t>(maxlen)) break;
            } else {
                unsigned char *q = lpNext(lp, p);
                streamID current;
                current.ms = master_id.ms + static_cast<uint64_t>(lpGetInteger(q));
                q = lpNext(lp, q);
                current.seq = master_id.seq + static_cast<uint64_t>(lpGetInteger(q));
                if (streamCompareID(&current, &args->minid) >= 0) break;
            }
            if (!(flags & STREAM_ITEM_FLAG_DELETED)) {
                flags |= STREAM_ITEM_FLAG_DELETED;
                lp = lpReplaceInteger(lp, &p, flags);
                marked++;
                s->length--;
            }
            p = lpNext(lp, p);  // ms-diff
            p = lpNext(lp, p);  // seq-diff
            p = lpNext(lp, p);  // first value, or the field count
            const int64_t to_skip =
                (flags & STREAM_ITEM_FLAG_SAMEFIELDS) ? master_fields_count : 1 + lpGetInteger(p) * 2;
            p = lpSkip(lp, p, to_skip);  // at the entry's lp-count
            p = lpNext(lp, p);
        }
        deleted += marked;
        if (entries - marked == 0) {
            // No live entry left: a node never stays with a count of 0.
            lpFree(lp);
            raxRemove(s->rax, ri.key, ri.key_len, nullptr);
        } else {
            p = lpFirst(lp);
            lp = lpReplaceInteger(lp, &p, entries - marked);
            p = lpNext(lp, p);
            lp = lpReplaceInteger(lp, &p, deleted_from_lp + marked);
            if (lp != ri.data) raxInsert(s->rax, ri.key, ri.key_len, lp, nullptr);
        }
        break;  // at most one node is trimmed partially
    }
    raxStop(&ri);
    return deleted;
}

int64_t streamTrimByLength(stream *s, long long maxlen, int approx) {
    streamAddTrimArgs args;
    args.trim_strategy = TRIM_STRATEGY_MAXLEN;
    args.approx_trim = approx;
    args.limit = approx ? streamApproxTrimLimit() : 0;
    args.maxlen = maxlen;
    return streamTrim(s, &args);
}

int64_t streamTrimByID(stream *s, streamID minid, int approx) {
    streamAddTrimArgs args;
    args.trim_strategy = TRIM_STRATEGY_MINID;
    args.approx_trim = approx;
    args.limit = approx ? streamApproxTrimLimit() : 0;
    args.minid = minid;
    return streamTrim(s, &args);
}

// ---- Iteration ----

void streamIteratorStart(streamIterator *si, stream *s, const streamID *start, const streamID *end, int rev) {
    unsigned char key[sizeof(streamID)];
    const streamID lo = start != nullptr ? *start : streamID{0, 0};
    const streamID hi = end != nullptr ? *end : kMaxID;
    streamEncodeID(si->start_key, &lo);
    streamEncodeID(si->end_key, &hi);

    raxStart(&si->ri, s->rax);
    if (!rev) {
        if (start != nullptr && (start->ms || start->seq)) {
            streamEncodeID(key, start);
            raxSeek(&si->ri, "<=", key, sizeof(key));
            if (raxEOF(&si->ri)) raxSeek(&si->ri, "^", nullptr, 0);
        } else {
            raxSeek(&si->ri, "^", nullptr, 0);
        }
    } else {
        if (end != nullptr && (end->ms || end->seq)) {
            streamEncodeID(key, end);
            raxSeek(&si->ri, "<=", key, sizeof(key));
            if (raxEOF(&si->ri)) raxSeek(&si->ri, "$", nullptr, 0);
        } else {
            raxSeek(&si->ri, "$", nullptr, 0);
        }
    }
    si->pstream = s;
    si->lp = nullptr;
    si->lp_ele = nullptr;
    si->lp_flags = nullptr;
    si->rev = rev;
}

int streamIteratorGetID(streamIterator *si, streamID *id, int64_t *numfields) {
    while (true) {
        if (si->lp == nullptr) {
            // The next node.
            if (!si->rev ? !raxNext(&si->ri) : !raxPrev(&si->ri)) return 0;
            serverAssert(si->ri.key_len == sizeof(streamID));
            streamDecodeID(si->ri.key, &si->master_id);
            si->lp = static_cast<unsigned char *>(si->ri.data);
            unsigned char *p = lpFirst(si->lp);  // count
            p = lpNext(si->lp, p);                // deleted
            p = lpNext(si->lp, p);                // master field count
            si->master_fields_count = static_cast<uint64_t>(lpGetInteger(p));
            p = lpNext(si->lp, p);
            si->master_fields_start = p;
            si->lp_flags = nullptr;
            if (!si->rev) {
                si->lp_ele = lpSkip(si->lp, p, static_cast<int64_t>(si->master_fields_count));  // terminator
            } else {
                si->lp_ele = lpLast(si->lp);  // last entry's lp-count
            }
        }

        if (!si->rev) {
            // From the previous entry's lp-count (or the master terminator) to the next flags.
            si->lp_ele = lpNext(si->lp, si->lp_ele);
            if (si->lp_ele == nullptr) {
                si->lp = nullptr;
                continue;
            }
        } else {
            // Backwards from the entry read last (it may have been returned and its fields
            // walked), or from the node's last lp-count.
            if (si->lp_flags != nullptr) si->lp_ele = lpPrev(si->lp, si->lp_flags);
            const int64_t lp_count = lpGetInteger(si->lp_ele);
            if (lp_count == 0) {  // the master terminator: node done
                si->lp = nullptr;
                continue;
            }
            for (int64_t i = 0; i < lp_count; i++) si->lp_ele = lpPrev(si->lp, si->lp_ele);
        }

        si->lp_flags = si->lp_ele;
        const int flags = static_cast<int>(lpGetInteger(si->lp_ele));
        si->lp_ele = lpNext(si->lp, si->lp_ele);
        id->ms = si->master_id.ms + static_cast<uint64_t>(lpGetInteger(si->lp_ele));
        si->lp_ele = lpNext(si->lp, si->lp_ele);
        id->seq = si->master_id.seq + static_cast<uint64_t>(lpGetInteger(si->lp_ele));
        si->lp_ele = lpNext(si->lp, si->lp_ele);
        if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
            *numfields = static_cast<int64_t>(si->master_fields_count);
        } else {
            *numfields = lpGetInteger(si->lp_ele);
            si->lp_ele = lpNext(si->lp, si->lp_ele);
        }
        serverAssert(*numfields >= 0);

        if (!(flags & STREAM_ITEM_FLAG_DELETED)) {
            unsigned char buf[sizeof(streamID)];
            streamEncodeID(buf, id);
            if (!si->rev) {
                if (memcmp(buf, si->start_key, sizeof(streamID)) >= 0) {
                    if (memcmp(buf, si->end_key, sizeof(streamID)) > 0) return 0;
                    si->entry_flags = flags;
                    if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) si->master_fields_ptr = si->master_fields_start;
                    return 1;
                }
            } else {
                if (memcmp(buf, si->end_key, sizeof(streamID)) <= 0) {
                    if (memcmp(buf, si->start_key, sizeof(streamID)) < 0) return 0;
                    si->entry_flags = flags;
                    if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) si->master_fields_ptr = si->master_fields_start;
                    return 1;
                }
            }
        }
        // Not returned. Forward, step over its fields to its lp-count; reverse, the next
        // pass starts from its flags.
        if (!si->rev) {
            const int64_t to_discard = (flags & STREAM_ITEM_FLAG_SAMEFIELDS) ? *numfields : *numfields * 2;
            si->lp_ele = lpSkip(si->lp, si->lp_ele, to_discard);
        }
    }
}

void streamIteratorGetField(streamIterator *si, unsigned char **fieldptr, unsigned char **valueptr,
                            int64_t *fieldlen, int64_t *valuelen) {
    if (si->entry_flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
        *fieldptr = lpGet(si->master_fields_ptr, fieldlen, si->field_buf);
        si->master_fields_ptr = lpNext(si->lp, si->master_fields_ptr);
    } else {
        *fieldptr = lpGet(si->lp_ele, fieldlen, si->field_buf);
        si->lp_ele = lpNext(si->lp, si->lp_ele);
    }
    *valueptr = lpGet(si->lp_ele, valuelen, si->value_buf);
    si->lp_ele = lpNext(si->lp, si->lp_ele);
}

void streamIteratorRemoveEntry(streamIterator *si, streamID *current) {
    unsigned char *lp = si->lp;
    const int flags = static_cast<int>(lpGetInteger(si->lp_flags));
    lp = lpReplaceInteger(lp, &si->lp_flags, flags | STREAM_ITEM_FLAG_DELETED);

    unsigned char *p = lpFirst(lp);
    const int64_t count = lpGetInteger(p);
    if (count == 1) {
        lpFree(lp);
        raxRemove(si->pstream->rax, si->ri.key, si->ri.key_len, nullptr);
    } else {
        lp = lpReplaceInteger(lp, &p, count - 1);
        p = lpNext(lp, p);
        lp = lpReplaceInteger(lp, &p, lpGetInteger(p) + 1);
        if (lp != si->lp) raxInsert(si->pstream->rax, si->ri.key, si->ri.key_len, lp, nullptr);
    }
    si->pstream->length--;

    // The tree changed under the iterator: start again on what is left of the range.
    streamID start, end;
    if (!si->rev) {
        start = *current;
        streamDecodeID(si->end_key, &end);
    } else {
        streamDecodeID(si->start_key, &start);
        end = *current;
    }
    stream *s = si->pstream;
    const int rev = si->rev;
    streamIteratorStop(si);
    streamIteratorStart(si, s, &start, &end, rev);
}

void streamIteratorStop(streamIterator *si) { raxStop(&si->ri); }

int streamDeleteItem(stream *s, const streamID *id) {
    int deleted = 0;
    streamIterator si;
    streamIteratorStart(&si, s, id, id, 0);
    streamID myid;
    int64_t numfields;
    if (streamIteratorGetID(&si, &myid, &numfields)) {
        streamIteratorRemoveEntry(&si, &myid);
        deleted = 1;
    }
    streamIteratorStop(&si);
    return deleted;
}

int lpGetEdgeStreamID(unsigned char *lp, int first, const streamID *master_id, streamID *edge_id) {
    if (lp == nullptr) return 0;
    unsigned char *p;
    if (first) {
        p = lpFirst(lp);              // count
        p = lpNext(lp, p);            // deleted
        p = lpNext(lp, p);            // master field count
        const int64_t master_fields_count = lpGetInteger(p);
        p = lpNext(lp, p);
        p = lpSkip(lp, p, master_fields_count);  // terminator
        p = lpNext(lp, p);                       // flags
        if (p == nullptr) return 0;
    } else {
        p = lpLast(lp);
        const int64_t lp_count = lpGetInteger(p);
        if (lp_count == 0) return 0;
        for (int64_t i = 0; i < lp_count; i++) p = lpPrev(lp, p);
    }
    p = lpNext(lp, p);  // ms-diff
    edge_id->ms = master_id->ms + static_cast<uint64_t>(lpGetInteger(p));
    p = lpNext(lp, p);
    edge_id->seq = master_id->seq + static_cast<uint64_t>(lpGetInteger(p));
    return 1;
}

void streamGetEdgeID(stream *s, int first, streamID *edge_id) {
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, first ? "^" : "$", nullptr, 0);
    if (raxNext(&ri)) {
        serverAssert(ri.key_len == sizeof(streamID));
        streamID master_id;
        streamDecodeID(ri.key, &master_id);
        const int found = lpGetEdgeStreamID(static_cast<unsigned char *>(ri.data), first, &master_id, edge_id);
        serverAssert(found);
    } else {
        *edge_id = first ? kMaxID : streamID{0, 0};
    }
    raxStop(&ri);
}

void streamLastValidID(stream *s, streamID *maxid) {
    streamIterator si;
    streamIteratorStart(&si, s, nullptr, nullptr, 1);
    int64_t numfields;
    if (!streamIteratorGetID(&si, maxid, &numfields) && s->length != 0)
        serverPanic("Corrupt stream, length is %llu, but no max id", static_cast<unsigned long long>(s->length));
    streamIteratorStop(&si);
}

// ---- Copying, checking ----

qobj *streamDup(const qobj *o) {
    serverAssert(o->type == OBJ_STREAM);
    if (o->encoding != OBJ_ENCODING_STREAM) serverPanic("Wrong encoding.");
    const stream *s = static_cast<const stream *>(o->ptr());
    qobj *sobj = createStreamObject();
    stream *news = static_cast<stream *>(ptrFromObj(sobj));

    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        auto *lp = static_cast<unsigned char *>(ri.data);
        const size_t bytes = lpBytes(lp);
        auto *newlp = static_cast<unsigned char *>(zmalloc(bytes));
        memcpy(newlp, lp, bytes);
        raxInsert(news->rax, ri.key, ri.key_len, newlp, nullptr);
    }
    raxStop(&ri);
    news->length = s->length;
    news->last_id = s->last_id;
    if (s->cgroups == nullptr) return sobj;

    raxIterator ri_cgroups;
    raxStart(&ri_cgroups, s->cgroups);
    raxSeek(&ri_cgroups, "^", nullptr, 0);
    while (raxNext(&ri_cgroups)) {
        const auto *cg = static_cast<const streamCG *>(ri_cgroups.data);
        streamCG *new_cg = streamCreateCG(news, reinterpret_cast<char *>(ri_cgroups.key), ri_cgroups.key_len,
                                          &cg->last_id);
        serverAssert(new_cg != nullptr);

        raxIterator ri_pel;
        raxStart(&ri_pel, cg->pel);
        raxSeek(&ri_pel, "^", nullptr, 0);
        while (raxNext(&ri_pel)) {
            const auto *nack = static_cast<const streamNACK *>(ri_pel.data);
            streamNACK *new_nack = streamCreateNACK(nullptr);
            new_nack->delivery_time = nack->delivery_time;
            new_nack->delivery_count = nack->delivery_count;
            raxInsert(new_cg->pel, ri_pel.key, sizeof(streamID), new_nack, nullptr);
        }
        raxStop(&ri_pel);

        raxIterator ri_cons;
        raxStart(&ri_cons, cg->consumers);
        raxSeek(&ri_cons, "^", nullptr, 0);
        while (raxNext(&ri_cons)) {
            const auto *consumer = static_cast<const streamConsumer *>(ri_cons.data);
            auto *new_consumer = static_cast<streamConsumer *>(zmalloc(sizeof(streamConsumer)));
            new_consumer->name = sdsdup(consumer->name);
            new_consumer->pel = raxNew();
            new_consumer->seen_time = consumer->seen_time;
            raxInsert(new_cg->consumers, reinterpret_cast<unsigned char *>(new_consumer->name),
                      sdslen(new_consumer->name), new_consumer, nullptr);

            raxIterator ri_cpel;
            raxStart(&ri_cpel, consumer->pel);
            raxSeek(&ri_cpel, "^", nullptr, 0);
            while (raxNext(&ri_cpel)) {
                auto *new_nack = static_cast<streamNACK *>(raxFind(new_cg->pel, ri_cpel.key, sizeof(streamID)));
                serverAssert(new_nack != raxNotFound);
                new_nack->consumer = new_consumer;
                raxInsert(new_consumer->pel, ri_cpel.key, sizeof(streamID), new_nack, nullptr);
            }
            raxStop(&ri_cpel);
        }
        raxStop(&ri_cons);
    }
    raxStop(&ri_cgroups);
    return sobj;
}

namespace {

// Reads the element at *pp as an integer after checking that it lies inside the node, and
// advances *pp (to the end byte after the last element). 0 when there is no element there,
// it does not fit, or it is no integer.
int validateInteger(unsigned char *lp, unsigned char **pp, size_t size, int64_t *value) {
    if (*pp == nullptr || **pp == 0xFF) return 0;
    unsigned char *p = *pp;
    if (!lpValidateNext(lp, pp, size)) return 0;
    int valid;
    const int64_t v = lpGetIntegerIfValid(p, &valid);
    if (!valid) return 0;
    if (value != nullptr) *value = v;
    return 1;
}

int validateSkip(unsigned char *lp, unsigned char **pp, size_t size) {
    if (*pp == nullptr || **pp == 0xFF) return 0;
    return lpValidateNext(lp, pp, size);
}

}  // namespace

int streamValidateListpackIntegrity(unsigned char *lp, size_t size, int deep) {
    // Header: at least an empty listpack, its own size field agreeing, the end byte.
    if (size < 7) return 0;
    const size_t bytes = static_cast<size_t>(lp[0]) | (static_cast<size_t>(lp[1]) << 8) |
                         (static_cast<size_t>(lp[2]) << 16) | (static_cast<size_t>(lp[3]) << 24);
    if (bytes != size || lp[size - 1] != 0xFF) return 0;
    if (!deep) return 1;

    unsigned char *p = lpValidateFirst(lp);
    if (p == nullptr) return 0;
    int64_t entry_count, deleted_count, master_fields;
    if (!validateInteger(lp, &p, size, &entry_count)) return 0;
    if (!validateInteger(lp, &p, size, &deleted_count)) return 0;
    if (!validateInteger(lp, &p, size, &master_fields)) return 0;
    if (entry_count < 0 || deleted_count < 0 || master_fields < 0) return 0;
    for (int64_t j = 0; j < master_fields; j++)
        if (!validateSkip(lp, &p, size)) return 0;
    int64_t zero;
    if (!validateInteger(lp, &p, size, &zero) || zero != 0) return 0;

    const int64_t total = entry_count + deleted_count;
    for (int64_t e = 0; e < total; e++) {
        int64_t flags, fields;
        if (!validateInteger(lp, &p, size, &flags)) return 0;
        if (!validateInteger(lp, &p, size, nullptr)) return 0;  // ms-diff
        if (!validateInteger(lp, &p, size, nullptr)) return 0;  // seq-diff
        const bool fSame = (flags & STREAM_ITEM_FLAG_SAMEFIELDS) != 0;
        if (!fSame) {
            if (!validateInteger(lp, &p, size, &fields) || fields < 0) return 0;
            for (int64_t j = 0; j < fields; j++)
                if (!validateSkip(lp, &p, size)) return 0;
        } else {
            fields = master_fields;
        }
        for (int64_t j = 0; j < fields; j++)
            if (!validateSkip(lp, &p, size)) return 0;
        int64_t lp_count;
        if (!validateInteger(lp, &p, size, &lp_count)) return 0;
        if (lp_count != (fSame ? fields + 3 : fields * 2 + 4)) return 0;
    }
    return p != nullptr && *p == 0xFF;  // nothing after the last entry
}

void streamLogListpackContent(unsigned char *lp) {
    unsigned char *p = lpFirst(lp);
    int j = 0;
    while (p != nullptr) {
        unsigned char buf[LP_INTBUF_SIZE];
        int64_t v;
        unsigned char *e = lpGet(p, &v, buf);
        serverLog(LL_WARNING, "- [%d] '%.*s'", j++, static_cast<int>(v), e);
        p = lpNext(lp, p);
    }
}

// ---- Consumer groups ----

streamCG *streamCreateCG(stream *s, const char *name, size_t namelen, const streamID *id) {
    if (s->cgroups == nullptr) s->cgroups = raxNew();
    if (raxFind(s->cgroups, reinterpret_cast<const unsigned char *>(name), namelen) != raxNotFound) return nullptr;
    auto *cg = static_cast<streamCG *>(zmalloc(sizeof(streamCG)));
    cg->pel = raxNew();
    cg->consumers = raxNew();
    cg->last_id = *id;
    raxInsert(s->cgroups, reinterpret_cast<const unsigned char *>(name), namelen, cg, nullptr);
    return cg;
}

streamCG *streamLookupCG(stream *s, sds groupname) {
    if (s->cgroups == nullptr) return nullptr;
    void *cg = raxFind(s->cgroups, reinterpret_cast<unsigned char *>(groupname), sdslen(groupname));
    return cg == raxNotFound ? nullptr : static_cast<streamCG *>(cg);
}

void streamFreeCG(streamCG *cg) {
    raxFreeWithCallback(cg->pel, [](void *nack) { streamFreeNACK(static_cast<streamNACK *>(nack)); });
    raxFreeWithCallback(cg->consumers,
                        [](void *consumer) { streamFreeConsumer(static_cast<streamConsumer *>(consumer)); });
    zfree(cg);
}

streamConsumer *streamLookupConsumer(streamCG *cg, sds name, int flags, int *created) {
    if (created != nullptr) *created = 0;
    void *found = raxFind(cg->consumers, reinterpret_cast<unsigned char *>(name), sdslen(name));
    streamConsumer *consumer;
    if (found == raxNotFound) {
        if (flags & SLC_NO_CREATE) return nullptr;
        consumer = static_cast<streamConsumer *>(zmalloc(sizeof(streamConsumer)));
        consumer->name = sdsdup(name);
        consumer->pel = raxNew();
        raxInsert(cg->consumers, reinterpret_cast<unsigned char *>(name), sdslen(name), consumer, nullptr);
        consumer->seen_time = mstime();
        if (created != nullptr) *created = 1;
    } else {
        consumer = static_cast<streamConsumer *>(found);
        if (!(flags & SLC_NO_REFRESH)) consumer->seen_time = mstime();
    }
    return consumer;
}

uint64_t streamDelConsumer(streamCG *cg, sds name) {
    streamConsumer *consumer = streamLookupConsumer(cg, name, SLC_NO_CREATE | SLC_NO_REFRESH, nullptr);
    if (consumer == nullptr) return 0;
    const uint64_t retval = raxSize(consumer->pel);
    // Its pending entries go with it: nobody else owns them.
    raxIterator ri;
    raxStart(&ri, consumer->pel);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        streamFreeNACK(static_cast<streamNACK *>(ri.data));
        raxRemove(cg->pel, ri.key, ri.key_len, nullptr);
    }
    raxStop(&ri);
    raxRemove(cg->consumers, reinterpret_cast<unsigned char *>(name), sdslen(name), nullptr);
    streamFreeConsumer(consumer);
    return retval;
}

void streamFreeConsumer(streamConsumer *consumer) {
    raxFree(consumer->pel);  // the NACKs belong to the group's list
    sdsfree(consumer->name);
    zfree(consumer);
}

streamNACK *streamCreateNACK(streamConsumer *consumer) {
    auto *nack = static_cast<streamNACK *>(zmalloc(sizeof(streamNACK)));
    nack->delivery_time = mstime();
    nack->delivery_count = 1;
    nack->consumer = consumer;
    return nack;
}

void streamFreeNACK(streamNACK *na) { zfree(na); }

// ---- Delivery and propagation ----

namespace {

// An entry as every read command sends it: [ID, [field, value, ...]].
void addReplyEntry(client *c, streamIterator *si, const streamID *id, int64_t numfields) {
    addReplyArrayLen(c, 2);
    addReplyStreamID(c, id);
    addReplyArrayLen(c, numfields * 2);
    for (int64_t i = 0; i < numfields; i++) {
        unsigned char *field, *value;
        int64_t field_len, value_len;
        streamIteratorGetField(si, &field, &value, &field_len, &value_len);
        addReplyBulkCBuffer(c, field, field_len);
        addReplyBulkCBuffer(c, value, value_len);
    }
}

}  // namespace

size_t streamReplyWithRange(client *c, stream *s, streamID *start, streamID *end, size_t count, int rev,
                            streamCG *group, streamConsumer *consumer, int flags, streamPropInfo *spi) {
    if (group != nullptr && (flags & STREAM_RWR_HISTORY))
        return streamReplyWithRangeFromConsumerPEL(c, s, start, end, count, consumer);

    replyDeferred arraylen_ptr;
    if (!(flags & STREAM_RWR_RAWENTRIES)) arraylen_ptr = addReplyDeferredLen(c);

    bool fPropagateLastId = false;
    size_t arraylen = 0;
    streamIterator si;
    streamIteratorStart(&si, s, start, end, rev);
    streamID id;
    int64_t numfields;
    while (streamIteratorGetID(&si, &id, &numfields)) {
        if (group != nullptr && streamCompareID(&id, &group->last_id) > 0) {
            group->last_id = id;
            // Without NACKs no XCLAIM carries the group's new position.
            if (flags & STREAM_RWR_NOACK) fPropagateLastId = true;
        }
        addReplyEntry(c, &si, &id, numfields);

        if (group != nullptr && !(flags & STREAM_RWR_NOACK)) {
            unsigned char buf[sizeof(streamID)];
            streamEncodeID(buf, &id);
            streamNACK *nack = streamCreateNACK(consumer);
            void *existing = nullptr;
            if (!raxTryInsert(group->pel, buf, sizeof(buf), nack, &existing)) {
                // Delivered again (the group was moved back): the entry changes hands and
                // its count restarts.
                streamFreeNACK(nack);
                nack = static_cast<streamNACK *>(existing);
                if (nack->consumer != nullptr) raxRemove(nack->consumer->pel, buf, sizeof(buf), nullptr);
                nack->consumer = consumer;
                nack->delivery_time = mstime();
                nack->delivery_count = 1;
                raxInsert(consumer->pel, buf, sizeof(buf), nack, nullptr);
            } else if (!raxTryInsert(consumer->pel, buf, sizeof(buf), nack, nullptr)) {
                serverPanic("NACK half-created. Should not be possible.");
            }
            if (spi != nullptr) {
                qobj *idarg = createObjectFromStreamID(&id);
                streamPropagateXCLAIM(c, spi->keyname, group, spi->groupname, idarg, nack);
                decrRefCount(idarg);
            }
        }
        arraylen++;
        if (count != 0 && count == arraylen) break;
    }
    streamIteratorStop(&si);
    if (spi != nullptr && fPropagateLastId) streamPropagateGroupID(c, spi->keyname, group, spi->groupname);
    if (!(flags & STREAM_RWR_RAWENTRIES)) setDeferredArrayLen(c, arraylen_ptr, static_cast<long>(arraylen));
    return arraylen;
}

size_t streamReplyWithRangeFromConsumerPEL(client *c, stream *s, streamID *start, streamID *end, size_t count,
                                           streamConsumer *consumer) {
    raxIterator ri;
    unsigned char startkey[sizeof(streamID)];
    unsigned char endkey[sizeof(streamID)];
    streamEncodeID(startkey, start);
    if (end != nullptr) streamEncodeID(endkey, end);

    size_t arraylen = 0;
    replyDeferred arraylen_ptr = addReplyDeferredLen(c);
    raxStart(&ri, consumer->pel);
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    while (raxNext(&ri) && (count == 0 || arraylen < count)) {
        if (end != nullptr && memcmp(ri.key, endkey, ri.key_len) > 0) break;
        streamID thisid;
        streamDecodeID(ri.key, &thisid);
        if (streamReplyWithRange(c, s, &thisid, &thisid, 1, 0, nullptr, nullptr, STREAM_RWR_RAWENTRIES, nullptr) ==
            0) {
            // Deleted or trimmed since delivery: the ID alone, with a null in place of fields.
            addReplyArrayLen(c, 2);
            addReplyStreamID(c, &thisid);
            addReplyNullArray(c);
        } else {
            auto *nack = static_cast<streamNACK *>(ri.data);
            nack->delivery_time = mstime();
            nack->delivery_count++;
        }
        arraylen++;
    }
    raxStop(&ri);
    setDeferredArrayLen(c, arraylen_ptr, static_cast<long>(arraylen));
    return arraylen;
}

void streamPropagateXCLAIM(client *c, qobj *key, streamCG *group, qobj *groupname, qobj *id, streamNACK *nack) {
    // A command replayed from an active replica travels on as the replay itself.
    if (FInReplicaReplay()) return;
    qobj *argv[14];
    argv[0] = shared.xclaim;
    argv[1] = key;
    argv[2] = groupname;
    argv[3] = createStringObject(nack->consumer->name, sdslen(nack->consumer->name));
    argv[4] = shared.integers[0];
    argv[5] = id;
    argv[6] = shared.time;
    argv[7] = createStringObjectFromLongLong(nack->delivery_time);
    argv[8] = shared.retrycount;
    argv[9] = createStringObjectFromLongLong(static_cast<long long>(nack->delivery_count));
    argv[10] = shared.force;
    argv[11] = shared.justid;
    argv[12] = shared.lastid;
    argv[13] = createObjectFromStreamID(&group->last_id);
    propagate(cserver.xclaimCommand, c->db->id, argv, 14, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    decrRefCount(argv[3]);
    decrRefCount(argv[7]);
    decrRefCount(argv[9]);
    decrRefCount(argv[13]);
}

void streamPropagateGroupID(client *c, qobj *key, streamCG *group, qobj *groupname) {
    qobj *argv[5];
    argv[0] = shared.xgroup;
    argv[1] = shared.setid;
    argv[2] = key;
    argv[3] = groupname;
    argv[4] = createObjectFromStreamID(&group->last_id);
    propagate(cserver.xgroupCommand, c->db->id, argv, 5, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    decrRefCount(argv[4]);
}

void streamPropagateConsumerCreation(client *c, qobj *key, qobj *groupname, sds consumername) {
    qobj *argv[5];
    argv[0] = shared.xgroup;
    argv[1] = shared.createconsumer;
    argv[2] = key;
    argv[3] = groupname;
    argv[4] = createStringObject(consumername, sdslen(consumername));
    propagate(cserver.xgroupCommand, c->db->id, argv, 5, PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS);
    decrRefCount(argv[4]);
}

// ---- Commands ----

namespace {

bool argIs(const qobj *o, const char *word) { return strcasecmp(szFromObj(o), word) == 0; }

void notifyStream(const char *event, qobj *key, client *c) { notifyKeyspaceEvent(NOTIFY_STREAM, event, key, c->db->id); }

// The IDs of arguments [first, first + n), parsed strictly before anything changes; the
// first eight stay on the stack.
class IDArray {
public:
    IDArray() = default;
    IDArray(const IDArray &) = delete;
    IDArray &operator=(const IDArray &) = delete;
    ~IDArray() {
        if (m_ids != m_static) zfree(m_ids);
    }
    streamID *reserve(int n) {
        if (n > static_cast<int>(sizeof(m_static) / sizeof(m_static[0])))
            m_ids = static_cast<streamID *>(zmalloc(sizeof(streamID) * n));
        return m_ids;
    }
    streamID &operator[](int i) { return m_ids[i]; }

private:
    streamID m_static[8];
    streamID *m_ids = m_static;
};

void replyNoGroup(client *c, qobj *key, qobj *group) {
    addReplyErrorFormat(c, "-NOGROUP No such key '%s' or consumer group '%s'", szFromObj(key), szFromObj(group));
}

}  // namespace

qobj *streamTypeLookupWriteOrCreate(client *c, qobj *key, int no_create) {
    qobj *o = lookupKeyWrite(c->db, key);
    if (checkType(c, o, OBJ_STREAM)) return nullptr;
    if (o == nullptr) {
        if (no_create) {
            addReplyNull(c);
            return nullptr;
        }
        o = createStreamObject();
        dbAdd(c->db, key, o);
    }
    return o;
}

int streamParseAddOrTrimArgsOrReply(client *c, streamAddTrimArgs *args, int xadd) {
    bool fLimitGiven = false;
    int i = 2;
    for (; i < c->argc; i++) {
        const int moreargs = (c->argc - 1) - i;
        const char *opt = szFromObj(c->argv[i]);
        if (xadd && opt[0] == '*' && opt[1] == '\0') {
            break;  // automatic ID
        } else if ((argIs(c->argv[i], "maxlen") || argIs(c->argv[i], "minid")) && moreargs) {
            const bool fMaxlen = argIs(c->argv[i], "maxlen");
            if (args->trim_strategy != TRIM_STRATEGY_NONE) {
                addReplyError(c, "syntax error, MAXLEN and MINID options at the same time are not compatible");
                return -1;
            }
            args->approx_trim = 0;
            const char *next = szFromObj(c->argv[i + 1]);
            if (moreargs >= 2 && next[0] == '~' && next[1] == '\0') {
                args->approx_trim = 1;
                i++;
            } else if (moreargs >= 2 && next[0] == '=' && next[1] == '\0') {
                i++;
            }
            if (fMaxlen) {
                if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &args->maxlen, nullptr) != C_OK) return -1;
                if (args->maxlen < 0) {
                    addReplyError(c, "The MAXLEN argument must be >= 0.");
                    return -1;
                }
                args->trim_strategy = TRIM_STRATEGY_MAXLEN;
            } else {
                if (streamParseStrictIDOrReply(c, c->argv[i + 1], &args->minid, 0) != 0) return -1;
                args->trim_strategy = TRIM_STRATEGY_MINID;
            }
            i++;
            args->trim_strategy_arg_idx = i;
        } else if (argIs(c->argv[i], "limit") && moreargs) {
            if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &args->limit, nullptr) != C_OK) return -1;
            if (args->limit < 0) {
                addReplyError(c, "The LIMIT argument must be >= 0.");
                return -1;
            }
            fLimitGiven = true;
            i++;
        } else if (xadd && argIs(c->argv[i], "nomkstream")) {
            args->no_mkstream = 1;
        } else if (xadd) {
            if (streamParseStrictIDOrReply(c, c->argv[i], &args->id, 0) != 0) return -1;
            args->id_given = 1;
            break;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return -1;
        }
    }

    if (args->limit != 0 && args->trim_strategy == TRIM_STRATEGY_NONE) {
        addReplyError(c, "syntax error, LIMIT cannot be used without specifying a trimming strategy");
        return -1;
    }
    if (!xadd && args->trim_strategy == TRIM_STRATEGY_NONE) {
        addReplyError(c, "syntax error, XTRIM must be called with a trimming strategy");
        return -1;
    }
    if ((c->flags & CLIENT_MASTER) || c->id == CLIENT_ID_AOF) {
        // What they replay was made exact where it ran.
        args->limit = 0;
    } else if (fLimitGiven) {
        if (!args->approx_trim) {
            addReplyError(c, "syntax error, LIMIT cannot be used without the special ~ option");
            return -1;
        }
    } else {
        args->limit = args->approx_trim ? streamApproxTrimLimit() : 0;
    }
    return i;
}

void streamRewriteApproxSpecifier(client *c, int idx) { rewriteClientCommandArgument(c, idx, shared.special_equals); }

void streamRewriteTrimArgument(client *c, stream *s, int trim_strategy, int idx) {
    qobj *arg;
    if (trim_strategy == TRIM_STRATEGY_MAXLEN) {
        arg = createStringObjectFromLongLong(static_cast<long long>(s->length));
    } else {
        streamID first_id;
        streamGetEdgeID(s, 1, &first_id);
        arg = createObjectFromStreamID(&first_id);
    }
    rewriteClientCommandArgument(c, idx, arg);
    decrRefCount(arg);
}

// XADD key [NOMKSTREAM] [MAXLEN|MINID [=|~] threshold [LIMIT count]] *|ID field value [...]
void xaddCommand(client *c) {
    streamAddTrimArgs parsed;
    const int idpos = streamParseAddOrTrimArgsOrReply(c, &parsed, 1);
    if (idpos < 0) return;
    const int field_pos = idpos + 1;
    if (c->argc - field_pos < 2 || (c->argc - field_pos) % 2 == 1) {
        addReplyError(c, "wrong number of arguments for XADD");
        return;
    }
    if (parsed.id_given && parsed.id.ms == 0 && parsed.id.seq == 0) {
        addReplyError(c, "The ID specified in XADD must be greater than 0-0");
        return;
    }
    // Checked before the stream may be created: a refused entry must leave no key behind.
    uint64_t totelelen = 0;
    for (int j = field_pos; j < c->argc; j++) totelelen += stringObjectLen(c->argv[j]);
    if (totelelen > STREAM_ENTRY_MAX_BYTES) {
        addReplyError(c, "Elements are too large to be stored");
        return;
    }

    qobj *o = streamTypeLookupWriteOrCreate(c, c->argv[1], parsed.no_mkstream);
    if (o == nullptr) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));
    if (isMaxID(s->last_id)) {
        addReplyError(c, "The stream has exhausted the last possible ID, unable to add more items");
        return;
    }

    streamID id;
    if (streamAppendItem(s, c->argv + field_pos, (c->argc - field_pos) / 2, &id,
                         parsed.id_given ? &parsed.id : nullptr) == -1) {
        if (errno == EDOM)
            addReplyError(c, "The ID specified in XADD is equal or smaller than the target stream top item");
        else
            addReplyError(c, "Elements are too large to be stored");
        return;
    }
    addReplyStreamID(c, &id);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyStream("xadd", c->argv[1], c);
    g_pserver->dirty++;

    if (parsed.trim_strategy != TRIM_STRATEGY_NONE) {
        if (streamTrim(s, &parsed) != 0) notifyStream("xtrim", c->argv[1], c);
        if (parsed.approx_trim) {
            // Replicas and the file must trim to the very state trimming left here.
            streamRewriteApproxSpecifier(c, parsed.trim_strategy_arg_idx - 1);
            streamRewriteTrimArgument(c, s, parsed.trim_strategy, parsed.trim_strategy_arg_idx);
        }
    }
    // The ID that was made, not "*" or a missing sequence.
    qobj *idarg = createObjectFromStreamID(&id);
    rewriteClientCommandArgument(c, idpos, idarg);
    decrRefCount(idarg);

    signalKeyAsReady(c->db, c->argv[1], OBJ_STREAM);
}

// XTRIM key MAXLEN|MINID [=|~] threshold [LIMIT count]
void xtrimCommand(client *c) {
    streamAddTrimArgs parsed;
    if (streamParseAddOrTrimArgsOrReply(c, &parsed, 0) < 0) return;
    qobj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));
    const int64_t deleted = streamTrim(s, &parsed);
    if (deleted != 0) {
        notifyStream("xtrim", c->argv[1], c);
        if (parsed.approx_trim) {
            streamRewriteApproxSpecifier(c, parsed.trim_strategy_arg_idx - 1);
            streamRewriteTrimArgument(c, s, parsed.trim_strategy, parsed.trim_strategy_arg_idx);
        }
        signalModifiedKey(c, c->db, c->argv[1]);
        g_pserver->dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

// XDEL key ID [ID ...]
void xdelCommand(client *c) {
    qobj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));

    const int count = c->argc - 2;
    IDArray ids;
    ids.reserve(count);
    for (int j = 0; j < count; j++)
        if (streamParseStrictIDOrReply(c, c->argv[j + 2], &ids[j], 0) != 0) return;

    long long deleted = 0;
    for (int j = 0; j < count; j++) deleted += streamDeleteItem(s, &ids[j]);
    if (deleted != 0) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyStream("xdel", c->argv[1], c);
        g_pserver->dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void xrangeGenericCommand(client *c, int rev) {
    qobj *startarg = rev ? c->argv[3] : c->argv[2];
    qobj *endarg = rev ? c->argv[2] : c->argv[3];
    streamID startid, endid;
    int startex = 0, endex = 0;
    if (streamParseIntervalIDOrReply(c, startarg, &startid, &startex, 0) != 0) return;
    if (startex && streamIncrID(&startid) != 0) {
        addReplyError(c, "invalid start ID for the interval");
        return;
    }
    if (streamParseIntervalIDOrReply(c, endarg, &endid, &endex, UINT64_MAX) != 0) return;
    if (endex && streamDecrID(&endid) != 0) {
        addReplyError(c, "invalid end ID for the interval");
        return;
    }

    long long count = -1;
    for (int j = 4; j < c->argc; j++) {
        const int additional = c->argc - j - 1;
        if (argIs(c->argv[j], "count") && additional >= 1) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &count, nullptr) != C_OK) return;
            if (count < 0) count = 0;
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));
    if (count == 0) {
        addReplyNullArray(c);
        return;
    }
    streamReplyWithRange(c, s, &startid, &endid, count == -1 ? 0 : static_cast<size_t>(count), rev, nullptr,
                         nullptr, 0, nullptr);
}

// XRANGE key start end [COUNT count]
void xrangeCommand(client *c) { xrangeGenericCommand(c, 0); }

// XREVRANGE key end start [COUNT count]
void xrevrangeCommand(client *c) { xrangeGenericCommand(c, 1); }

// XLEN key
void xlenCommand(client *c) {
    qobj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    addReplyLongLong(c, static_cast<long long>(streamLength(o)));
}

// XSETID key last-id
void xsetidCommand(client *c) {
    qobj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.nokeyerr);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));
    streamID id;
    if (streamParseStrictIDOrReply(c, c->argv[2], &id, 0) != 0) return;
    if (s->length > 0) {
        streamID maxid;
        streamLastValidID(s, &maxid);
        if (streamCompareID(&id, &maxid) < 0) {
            addReplyError(c, "The ID specified in XSETID is smaller than the target stream top item");
            return;
        }
    }
    s->last_id = id;
    addReply(c, shared.ok);
    signalModifiedKey(c, c->db, c->argv[1]);
    g_pserver->dirty++;
    notifyStream("xsetid", c->argv[1], c);
}

// XREAD [COUNT count] [BLOCK ms] STREAMS key [key ...] id [id ...]
// XREADGROUP GROUP group consumer [COUNT count] [BLOCK ms] [NOACK] STREAMS key [key ...] id [id ...]
void xreadCommand(client *c) {
    const bool xreadgroup = sdslen(szFromObj(c->argv[0])) == 10;
    long long timeout = -1;  // -1: no BLOCK
    long long count = 0;
    int streams_count = 0, streams_arg = 0;
    qobj *groupname = nullptr, *consumername = nullptr;
    int noack = 0;

    for (int i = 1; i < c->argc; i++) {
        const int moreargs = c->argc - i - 1;
        qobj *opt = c->argv[i];
        if (argIs(opt, "block") && moreargs) {
            if (c->flags & CLIENT_IS_SCRIPT) {
                addReplyErrorFormat(c, "%s command is not allowed with BLOCK option from scripts",
                                    szFromObj(c->argv[0]));
                return;
            }
            i++;
            if (getTimeoutFromObjectOrReply(c, c->argv[i], &timeout, UNIT_MILLISECONDS) != C_OK) return;
        } else if (argIs(opt, "count") && moreargs) {
            i++;
            if (getLongLongFromObjectOrReply(c, c->argv[i], &count, nullptr) != C_OK) return;
            if (count < 0) count = 0;
        } else if (argIs(opt, "streams") && moreargs) {
            streams_arg = i + 1;
            streams_count = c->argc - streams_arg;
            if (streams_count % 2 != 0) {
                addReplyError(c, "Unbalanced XREAD list of streams: for each stream key an ID or '$' must be "
                                 "specified.");
                return;
            }
            streams_count /= 2;
            break;
        } else if (argIs(opt, "group") && moreargs >= 2) {
            if (!xreadgroup) {
                addReplyError(c, "The GROUP option is only supported by XREADGROUP. You called XREAD instead.");
                return;
            }
            groupname = c->argv[i + 1];
            consumername = c->argv[i + 2];
            i += 2;
        } else if (argIs(opt, "noack")) {
            if (!xreadgroup) {
                addReplyError(c, "The NOACK option is only supported by XREADGROUP. You called XREAD instead.");
                return;
            }
            noack = 1;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    if (streams_arg == 0) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (xreadgroup && groupname == nullptr) {
        addReplyError(c, "Missing GROUP option for XREADGROUP");
        return;
    }
    // Only what delivery generates travels on (XCLAIMs, XGROUP SETID / CREATECONSUMER).
    preventCommandPropagation(c);

    IDArray ids;
    ids.reserve(streams_count);
    std::unique_ptr<streamCG *[]> groups;
    if (groupname != nullptr) groups = std::make_unique<streamCG *[]>(streams_count);

    for (int i = streams_arg + streams_count; i < c->argc; i++) {
        const int id_idx = i - streams_arg - streams_count;
        qobj *key = c->argv[i - streams_count];
        // XREADGROUP changes the group: a write lookup.
        qobj *o = xreadgroup ? lookupKeyWrite(c->db, key) : lookupKeyRead(c->db, key);
        if (checkType(c, o, OBJ_STREAM)) return;
        streamCG *group = nullptr;
        if (groupname != nullptr) {
            if (o == nullptr || (group = streamLookupCG(static_cast<stream *>(ptrFromObj(o)), szFromObj(groupname))) ==
                                    nullptr) {
                addReplyErrorFormat(c, "-NOGROUP No such key '%s' or consumer group '%s' in XREADGROUP with GROUP "
                                       "option",
                                    szFromObj(key), szFromObj(groupname));
                return;
            }
            groups[id_idx] = group;
        }
        const sds idtext = szFromObj(c->argv[i]);
        if (strcmp(idtext, "$") == 0) {
            if (xreadgroup) {
                addReplyError(c, "The $ ID is meaningless in the context of XREADGROUP: you want to read the history "
                                 "of this consumer by specifying a proper ID, or use the > ID to get new messages. "
                                 "The $ ID would just return an empty result set.");
                return;
            }
            ids[id_idx] = o != nullptr ? static_cast<stream *>(ptrFromObj(o))->last_id : streamID{0, 0};
            continue;
        } else if (strcmp(idtext, ">") == 0) {
            if (!xreadgroup) {
                addReplyError(c, "The > ID can be specified only when calling XREADGROUP using the GROUP <group> "
                                 "<consumer> option.");
                return;
            }
            ids[id_idx] = kMaxID;  // new entries only
            continue;
        }
        if (streamParseStrictIDOrReply(c, c->argv[i], &ids[id_idx], 0) != 0) return;
    }

    // Serve at once what can be served.
    replyDeferred arraylen_ptr;
    long arraylen = 0;
    for (int i = 0; i < streams_count; i++) {
        qobj *key = c->argv[streams_arg + i];
        qobj *o = xreadgroup ? lookupKeyWrite(c->db, key) : lookupKeyRead(c->db, key);
        if (o == nullptr) continue;
        stream *s = static_cast<stream *>(ptrFromObj(o));
        streamID *gt = &ids[i];
        bool fServe = false, fHistory = false;
        if (groups) {
            if (isMaxID(*gt)) {
                if (s->length != 0) {
                    streamID maxid;
                    streamLastValidID(s, &maxid);
                    if (streamCompareID(&maxid, &groups[i]->last_id) > 0) {
                        fServe = true;
                        *gt = groups[i]->last_id;
                    }
                }
            } else {
                fServe = fHistory = true;
            }
        } else if (s->length != 0) {
            streamID maxid;
            streamLastValidID(s, &maxid);
            fServe = streamCompareID(&maxid, gt) > 0;
        }
        if (!fServe) continue;

        if (arraylen == 0) arraylen_ptr = addReplyDeferredLen(c);
        arraylen++;
        streamID start = *gt;
        streamIncrID(&start);
        if (c->qsp == 2) addReplyArrayLen(c, 2);
        addReplyBulk(c, key);

        streamConsumer *consumer = nullptr;
        if (groups) {
            int created = 0;
            consumer = streamLookupConsumer(groups[i], szFromObj(consumername), SLC_DEFAULT, &created);
            // Without NACKs no XCLAIM creates the consumer on the other side.
            if (created && noack) streamPropagateConsumerCreation(c, key, groupname, consumer->name);
        }
        int flags = 0;
        if (noack) flags |= STREAM_RWR_NOACK;
        if (fHistory) flags |= STREAM_RWR_HISTORY;
        streamPropInfo spi = {key, groupname};
        streamReplyWithRange(c, s, &start, nullptr, static_cast<size_t>(count), 0, groups ? groups[i] : nullptr,
                             consumer, flags, &spi);
        if (groups) {
            signalModifiedKey(c, c->db, key);
            g_pserver->dirty++;
        }
    }
    if (arraylen != 0) {
        if (c->qsp == 2)
            setDeferredArrayLen(c, arraylen_ptr, arraylen);
        else
            setDeferredMapLen(c, arraylen_ptr, arraylen);
        return;
    }

    if (timeout != -1 && !(c->flags & CLIENT_NO_BLOCKING)) {
        blockForKeys(c, BLOCKED_STREAM, c->argv + streams_arg, streams_count, timeout, nullptr, nullptr, &ids[0]);
        // Served later in batches; an unbounded read would stall the serving thread.
        c->bpop.xread_count = count != 0 ? static_cast<long>(count) : 1000;
        if (groupname != nullptr) {
            incrRefCount(groupname);
            incrRefCount(consumername);
            c->bpop.xread_group = groupname;
            c->bpop.xread_consumer = consumername;
            c->bpop.xread_group_noack = noack;
        } else {
            c->bpop.xread_group = nullptr;
            c->bpop.xread_consumer = nullptr;
            c->bpop.xread_group_noack = 0;
        }
        return;
    }
    addReplyNullArray(c);
}

void serveClientBlockedOnStream(client *receiver, qobj *key, stream *s) {
    bkinfo *bki = static_cast<bkinfo *>(dictFetchValue(receiver->bpop.keys, key));
    serverAssert(bki != nullptr);
    streamID *gt = &bki->stream_id;
    streamCG *group = nullptr;
    if (receiver->bpop.xread_group != nullptr) {
        group = streamLookupCG(s, szFromObj(receiver->bpop.xread_group));
        if (group == nullptr) {
            addReplyError(receiver, "-NOGROUP the consumer group this client was blocked on no longer exists");
            unblockClient(receiver);
            return;
        }
        *gt = group->last_id;
    }
    if (streamCompareID(&s->last_id, gt) <= 0) return;

    const long long start_us = ustime();
    streamID start = *gt;
    streamIncrID(&start);
    streamConsumer *consumer = nullptr;
    const int noack = receiver->bpop.xread_group_noack;
    if (group != nullptr) {
        int created = 0;
        consumer = streamLookupConsumer(group, szFromObj(receiver->bpop.xread_consumer), SLC_DEFAULT, &created);
        if (created && noack) streamPropagateConsumerCreation(receiver, key, receiver->bpop.xread_group, consumer->name);
    }
    if (receiver->qsp == 2) {
        addReplyArrayLen(receiver, 1);
        addReplyArrayLen(receiver, 2);
    } else {
        addReplyMapLen(receiver, 1);
    }
    addReplyBulk(receiver, key);
    streamPropInfo spi = {key, receiver->bpop.xread_group};
    streamReplyWithRange(receiver, s, &start, nullptr, static_cast<size_t>(receiver->bpop.xread_count), 0, group,
                         consumer, noack ? STREAM_RWR_NOACK : 0, &spi);
    if (group != nullptr) {
        signalModifiedKey(receiver, receiver->db, key);
        g_pserver->dirty++;
    }
    updateStatsOnUnblock(receiver, 0, ustime() - start_us);
    unblockClient(receiver);
}

// XGROUP CREATE|SETID|DESTROY|CREATECONSUMER|DELCONSUMER|HELP ...
void xgroupCommand(client *c) {
    static const char *const help[] = {
        "CREATE <key> <groupname> <id|$> [option]",
        "    Create a new consumer group. Options are:",
        "    * MKSTREAM",
        "      Create the empty stream if it does not exist.",
        "CREATECONSUMER <key> <groupname> <consumer>",
        "    Create a new consumer in the specified group.",
        "DELCONSUMER <key> <groupname> <consumer>",
        "    Remove the specified consumer.",
        "DESTROY <key> <groupname>    Remove the specified group.",
        "SETID <key> <groupname> <id|$>",
        "    Set the current group ID.",
        nullptr,
    };
    qobj *o = nullptr;
    stream *s = nullptr;
    streamCG *cg = nullptr;
    sds grpname = nullptr;
    const char *opt = szFromObj(c->argv[1]);
    bool mkstream = false;

    if (c->argc == 6 && !strcasecmp(opt, "CREATE")) {
        if (!argIs(c->argv[5], "MKSTREAM")) {
            addReplySubcommandSyntaxError(c);
            return;
        }
        mkstream = true;
    }
    if (c->argc >= 4) {
        o = lookupKeyWrite(c->db, c->argv[2]);
        if (checkType(c, o, OBJ_STREAM)) return;
        if (o != nullptr) {
            s = static_cast<stream *>(ptrFromObj(o));
            grpname = szFromObj(c->argv[3]);
            cg = streamLookupCG(s, grpname);
        }
        if (s == nullptr && !mkstream) {
            addReplyError(c, "The XGROUP subcommand requires the key to exist. Note that for CREATE you may want "
                             "to use the MKSTREAM option to create an empty stream automatically.");
            return;
        }
        if (cg == nullptr && (!strcasecmp(opt, "SETID") || !strcasecmp(opt, "CREATECONSUMER") ||
                              !strcasecmp(opt, "DELCONSUMER"))) {
            addReplyErrorFormat(c, "-NOGROUP No such consumer group '%s' for key name '%s'", szFromObj(c->argv[3]),
                                szFromObj(c->argv[2]));
            return;
        }
    }

    if (!strcasecmp(opt, "CREATE") && (c->argc == 5 || c->argc == 6)) {
        streamID id;
        if (!strcmp(szFromObj(c->argv[4]), "$")) {
            id = s != nullptr ? s->last_id : streamID{0, 0};
        } else if (streamParseStrictIDOrReply(c, c->argv[4], &id, 0) != 0) {
            return;
        }
        if (s == nullptr) {
            serverAssert(mkstream);
            o = createStreamObject();
            dbAdd(c->db, c->argv[2], o);
            s = static_cast<stream *>(ptrFromObj(o));
        }
        streamCG *created = streamCreateCG(s, szFromObj(c->argv[3]), sdslen(szFromObj(c->argv[3])), &id);
        if (created == nullptr) {
            addReplyError(c, "-BUSYGROUP Consumer Group name already exists");
            return;
        }
        addReply(c, shared.ok);
        signalModifiedKey(c, c->db, c->argv[2]);
        g_pserver->dirty++;
        notifyStream("xgroup-create", c->argv[2], c);
    } else if (!strcasecmp(opt, "SETID") && c->argc == 5) {
        streamID id;
        if (!strcmp(szFromObj(c->argv[4]), "$")) {
            id = s->last_id;
        } else if (streamParseIDOrReply(c, c->argv[4], &id, 0) != 0) {
            return;
        }
        cg->last_id = id;
        addReply(c, shared.ok);
        signalModifiedKey(c, c->db, c->argv[2]);
        g_pserver->dirty++;
        notifyStream("xgroup-setid", c->argv[2], c);
    } else if (!strcasecmp(opt, "DESTROY") && c->argc == 4) {
        if (cg == nullptr) {
            addReply(c, shared.czero);
            return;
        }
        raxRemove(s->cgroups, reinterpret_cast<unsigned char *>(grpname), sdslen(grpname), nullptr);
        streamFreeCG(cg);
        addReply(c, shared.cone);
        signalModifiedKey(c, c->db, c->argv[2]);
        g_pserver->dirty++;
        notifyStream("xgroup-destroy", c->argv[2], c);
        // Readers blocked on this group learn that it is gone.
        signalKeyAsReady(c->db, c->argv[2], OBJ_STREAM);
    } else if (!strcasecmp(opt, "CREATECONSUMER") && c->argc == 5) {
        int created = 0;
        streamLookupConsumer(cg, szFromObj(c->argv[4]), SLC_NO_REFRESH, &created);
        if (created) {
            signalModifiedKey(c, c->db, c->argv[2]);
            g_pserver->dirty++;
            notifyStream("xgroup-createconsumer", c->argv[2], c);
        }
        addReplyLongLong(c, created);
    } else if (!strcasecmp(opt, "DELCONSUMER") && c->argc == 5) {
        const uint64_t pending = streamDelConsumer(cg, szFromObj(c->argv[4]));
        addReplyLongLong(c, static_cast<long long>(pending));
        signalModifiedKey(c, c->db, c->argv[2]);
        g_pserver->dirty++;
        notifyStream("xgroup-delconsumer", c->argv[2], c);
    } else if (c->argc == 2 && !strcasecmp(opt, "HELP")) {
        addReplyHelp(c, help);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

// XACK key group ID [ID ...]
void xackCommand(client *c) {
    // A write lookup: acknowledging changes the value (and must not touch a snapshot's copy).
    qobj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STREAM)) return;
    streamCG *group = nullptr;
    if (o != nullptr) group = streamLookupCG(static_cast<stream *>(ptrFromObj(o)), szFromObj(c->argv[2]));
    if (group == nullptr) {
        addReply(c, shared.czero);
        return;
    }

    const int count = c->argc - 3;
    IDArray ids;
    ids.reserve(count);
    for (int j = 0; j < count; j++)
        if (streamParseStrictIDOrReply(c, c->argv[j + 3], &ids[j], 0) != 0) return;

    long long acknowledged = 0;
    for (int j = 0; j < count; j++) {
        unsigned char buf[sizeof(streamID)];
        streamEncodeID(buf, &ids[j]);
        void *found = raxFind(group->pel, buf, sizeof(buf));
        if (found == raxNotFound) continue;
        auto *nack = static_cast<streamNACK *>(found);
        raxRemove(group->pel, buf, sizeof(buf), nullptr);
        if (nack->consumer != nullptr) raxRemove(nack->consumer->pel, buf, sizeof(buf), nullptr);
        streamFreeNACK(nack);
        acknowledged++;
        g_pserver->dirty++;
    }
    if (acknowledged != 0) signalModifiedKey(c, c->db, c->argv[1]);
    addReplyLongLong(c, acknowledged);
}

// XPENDING key group [[IDLE min-idle-time] start end count [consumer]]
void xpendingCommand(client *c) {
    const bool justinfo = c->argc == 3;
    qobj *key = c->argv[1];
    qobj *groupname = c->argv[2];
    qobj *consumername = nullptr;
    streamID startid = {0, 0}, endid = kMaxID;
    long long count = 0, minidle = 0;

    if (c->argc != 3 && (c->argc < 6 || c->argc > 9)) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // The range is parsed before the key is read, so shape errors come first.
    if (c->argc >= 6) {
        int startidx = 3;
        if (argIs(c->argv[3], "IDLE")) {
            if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, nullptr) != C_OK) return;
            if (c->argc < 8) {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            startidx += 2;
        }
        if (getLongLongFromObjectOrReply(c, c->argv[startidx + 2], &count, nullptr) != C_OK) return;
        if (count < 0) count = 0;
        int startex = 0, endex = 0;
        if (streamParseIntervalIDOrReply(c, c->argv[startidx], &startid, &startex, 0) != 0) return;
        if (startex && streamIncrID(&startid) != 0) {
            addReplyError(c, "invalid start ID for the interval");
            return;
        }
        if (streamParseIntervalIDOrReply(c, c->argv[startidx + 1], &endid, &endex, UINT64_MAX) != 0) return;
        if (endex && streamDecrID(&endid) != 0) {
            addReplyError(c, "invalid end ID for the interval");
            return;
        }
        if (startidx + 3 < c->argc) consumername = c->argv[startidx + 3];
    }

    qobj *o = lookupKeyRead(c->db, key);
    if (checkType(c, o, OBJ_STREAM)) return;
    streamCG *group = o != nullptr ? streamLookupCG(static_cast<stream *>(ptrFromObj(o)), szFromObj(groupname)) : nullptr;
    if (group == nullptr) {
        replyNoGroup(c, key, groupname);
        return;
    }

    if (justinfo) {
        addReplyArrayLen(c, 4);
        addReplyLongLong(c, static_cast<long long>(raxSize(group->pel)));
        if (raxSize(group->pel) == 0) {
            addReplyNull(c);
            addReplyNull(c);
            addReplyNullArray(c);
            return;
        }
        raxIterator ri;
        raxStart(&ri, group->pel);
        streamID edge;
        raxSeek(&ri, "^", nullptr, 0);
        raxNext(&ri);
        streamDecodeID(ri.key, &edge);
        addReplyStreamID(c, &edge);
        raxSeek(&ri, "$", nullptr, 0);
        raxNext(&ri);
        streamDecodeID(ri.key, &edge);
        addReplyStreamID(c, &edge);
        raxStop(&ri);

        replyDeferred arraylen_ptr = addReplyDeferredLen(c);
        long arraylen = 0;
        raxStart(&ri, group->consumers);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            const auto *consumer = static_cast<const streamConsumer *>(ri.data);
            if (raxSize(consumer->pel) == 0) continue;
            addReplyArrayLen(c, 2);
            addReplyBulkCBuffer(c, ri.key, ri.key_len);
            addReplyBulkLongLong(c, static_cast<long long>(raxSize(consumer->pel)));
            arraylen++;
        }
        raxStop(&ri);
        setDeferredArrayLen(c, arraylen_ptr, arraylen);
        return;
    }

    rax *pel = group->pel;
    if (consumername != nullptr) {
        streamConsumer *consumer =
            streamLookupConsumer(group, szFromObj(consumername), SLC_NO_CREATE | SLC_NO_REFRESH, nullptr);
        if (consumer == nullptr) {
            addReply(c, shared.emptyarray);
            return;
        }
        pel = consumer->pel;
    }
    unsigned char startkey[sizeof(streamID)], endkey[sizeof(streamID)];
    streamEncodeID(startkey, &startid);
    streamEncodeID(endkey, &endid);
    const long long now = mstime();
    raxIterator ri;
    raxStart(&ri, pel);
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    replyDeferred arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;
    while (count != 0 && raxNext(&ri) && memcmp(ri.key, endkey, ri.key_len) <= 0) {
        const auto *nack = static_cast<const streamNACK *>(ri.data);
        const long long idle = now - nack->delivery_time;
        if (minidle != 0 && idle < minidle) continue;
        serverAssert(nack->consumer != nullptr);
        arraylen++;
        count--;
        addReplyArrayLen(c, 4);
        streamID id;
        streamDecodeID(ri.key, &id);
        addReplyStreamID(c, &id);
        addReplyBulkCBuffer(c, nack->consumer->name, sdslen(nack->consumer->name));
        addReplyLongLong(c, idle < 0 ? 0 : idle);
        addReplyLongLong(c, static_cast<long long>(nack->delivery_count));
    }
    raxStop(&ri);
    setDeferredArrayLen(c, arraylen_ptr, arraylen);
}

// XCLAIM key group consumer min-idle-time ID [ID ...] [IDLE ms] [TIME ms] [RETRYCOUNT n] [FORCE] [JUSTID]
// [LASTID id]
void xclaimCommand(client *c) {
    qobj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STREAM)) return;
    stream *s = o != nullptr ? static_cast<stream *>(ptrFromObj(o)) : nullptr;
    streamCG *group = s != nullptr ? streamLookupCG(s, szFromObj(c->argv[2])) : nullptr;
    if (group == nullptr) {
        replyNoGroup(c, c->argv[1], c->argv[2]);
        return;
    }

    long long minidle;
    if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, "Invalid min-idle-time argument for XCLAIM") != C_OK)
        return;
    if (minidle < 0) minidle = 0;

    // Every ID first, then the options: nothing changes before all of it parsed.
    IDArray ids;
    ids.reserve(c->argc - 5);
    int j = 5;
    for (; j < c->argc; j++)
        if (streamParseStrictIDOrReply(nullptr, c->argv[j], &ids[j - 5], 0) != 0) break;
    const int last_id_arg = j - 1;

    const long long now = mstime();
    long long deliverytime = -1, retrycount = -1;
    bool force = false, justid = false;
    streamID last_id = {0, 0};
    for (; j < c->argc; j++) {
        const int moreargs = (c->argc - 1) - j;
        qobj *opt = c->argv[j];
        if (argIs(opt, "FORCE")) {
            force = true;
        } else if (argIs(opt, "JUSTID")) {
            justid = true;
        } else if (argIs(opt, "IDLE") && moreargs) {
            j++;
            long long idle;
            if (getLongLongFromObjectOrReply(c, c->argv[j], &idle, "Invalid IDLE option argument for XCLAIM") != C_OK)
                return;
            // A time that does not fit is as useless as a future one: now.
            if (__builtin_sub_overflow(now, idle, &deliverytime)) deliverytime = now;
        } else if (argIs(opt, "TIME") && moreargs) {
            j++;
            if (getLongLongFromObjectOrReply(c, c->argv[j], &deliverytime, "Invalid TIME option argument for XCLAIM") !=
                C_OK)
                return;
        } else if (argIs(opt, "RETRYCOUNT") && moreargs) {
            j++;
            if (getLongLongFromObjectOrReply(c, c->argv[j], &retrycount,
                                             "Invalid RETRYCOUNT option argument for XCLAIM") != C_OK)
                return;
        } else if (argIs(opt, "LASTID") && moreargs) {
            j++;
            if (streamParseStrictIDOrReply(c, c->argv[j], &last_id, 0) != 0) return;
        } else {
            addReplyErrorFormat(c, "Unrecognized XCLAIM option '%s'", szFromObj(opt));
            return;
        }
    }
    if (deliverytime < 0 || deliverytime > now) deliverytime = now;

    bool propagate_last_id = false;
    if (streamCompareID(&last_id, &group->last_id) > 0) {
        group->last_id = last_id;
        propagate_last_id = true;
    }

    replyDeferred arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;
    streamConsumer *consumer = nullptr;
    for (int k = 5; k <= last_id_arg; k++) {
        streamID id = ids[k - 5];
        unsigned char buf[sizeof(streamID)];
        streamEncodeID(buf, &id);
        auto *nack = static_cast<streamNACK *>(raxFind(group->pel, buf, sizeof(buf)));
        bool fForced = false;
        if (nack == raxNotFound) {
            if (!force) continue;
            // Only an ID the stream still holds becomes pending.
            streamIterator it;
            streamIteratorStart(&it, s, &id, &id, 0);
            streamID found_id;
            int64_t numfields;
            const int found = streamIteratorGetID(&it, &found_id, &numfields);
            streamIteratorStop(&it);
            if (!found) continue;
            nack = streamCreateNACK(nullptr);
            raxInsert(group->pel, buf, sizeof(buf), nack, nullptr);
            fForced = true;
        }
        if (minidle != 0 && !fForced && nack->consumer != nullptr && now - nack->delivery_time < minidle) continue;

        if (consumer == nullptr) consumer = streamLookupConsumer(group, szFromObj(c->argv[3]), SLC_DEFAULT, nullptr);
        if (nack->consumer != consumer && nack->consumer != nullptr)
            raxRemove(nack->consumer->pel, buf, sizeof(buf), nullptr);
        nack->delivery_time = deliverytime;
        if (retrycount >= 0)
            nack->delivery_count = static_cast<uint64_t>(retrycount);
        else if (!justid)
            nack->delivery_count++;
        if (nack->consumer != consumer) {
            raxInsert(consumer->pel, buf, sizeof(buf), nack, nullptr);
            nack->consumer = consumer;
        }

        arraylen++;
        if (justid) {
            addReplyStreamID(c, &id);
        } else if (streamReplyWithRange(c, s, &id, &id, 1, 0, nullptr, nullptr, STREAM_RWR_RAWENTRIES, nullptr) ==
                   0) {
            addReplyNull(c);
        }
        streamPropagateXCLAIM(c, c->argv[1], group, c->argv[2], c->argv[k], nack);
        propagate_last_id = false;  // the XCLAIM carries LASTID
        g_pserver->dirty++;
    }
    if (propagate_last_id) {
        streamPropagateGroupID(c, c->argv[1], group, c->argv[2]);
        g_pserver->dirty++;
    }
    setDeferredArrayLen(c, arraylen_ptr, arraylen);
    if (arraylen != 0 || propagate_last_id) signalModifiedKey(c, c->db, c->argv[1]);
    preventCommandPropagation(c);
}

// XAUTOCLAIM key group consumer min-idle-time start [COUNT count] [JUSTID]
void xautoclaimCommand(client *c) {
    qobj *o = lookupKeyWrite(c->db, c->argv[1]);
    long long minidle;
    if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, "Invalid min-idle-time argument for XAUTOCLAIM") !=
        C_OK)
        return;
    if (minidle < 0) minidle = 0;
    streamID startid;
    int startex = 0;
    if (streamParseIntervalIDOrReply(c, c->argv[5], &startid, &startex, 0) != 0) return;
    if (startex && streamIncrID(&startid) != 0) {
        addReplyError(c, "invalid start ID for the interval");
        return;
    }
    long count = 100;
    bool justid = false;
    for (int j = 6; j < c->argc; j++) {
        const int moreargs = (c->argc - 1) - j;
        if (argIs(c->argv[j], "COUNT") && moreargs) {
            if (getRangeLongFromObjectOrReply(c, c->argv[j + 1], 1, LONG_MAX, &count, "COUNT must be > 0") != C_OK)
                return;
            j++;
        } else if (argIs(c->argv[j], "JUSTID")) {
            justid = true;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    if (checkType(c, o, OBJ_STREAM)) return;
    stream *s = o != nullptr ? static_cast<stream *>(ptrFromObj(o)) : nullptr;
    streamCG *group = s != nullptr ? streamLookupCG(s, szFromObj(c->argv[2])) : nullptr;
    if (group == nullptr) {
        replyNoGroup(c, c->argv[1], c->argv[2]);
        return;
    }

    // The walk's bound: ten entries looked at per one claimed, saturating.
    long long attempts = saturatingProduct(count, 10);
    unsigned char startkey[sizeof(streamID)];
    streamEncodeID(startkey, &startid);

    addReplyArrayLen(c, 2);
    replyDeferred endid_ptr = addReplyDeferredLen(c);
    replyDeferred arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;
    const long long now = mstime();
    streamConsumer *consumer = nullptr;
    raxIterator ri;
    raxStart(&ri, group->pel);
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    while (attempts-- > 0 && count != 0 && raxNext(&ri)) {
        auto *nack = static_cast<streamNACK *>(ri.data);
        if (minidle != 0 && now - nack->delivery_time < minidle) continue;

        if (consumer == nullptr) consumer = streamLookupConsumer(group, szFromObj(c->argv[3]), SLC_DEFAULT, nullptr);
        if (nack->consumer != consumer && nack->consumer != nullptr)
            raxRemove(nack->consumer->pel, ri.key, ri.key_len, nullptr);
        nack->delivery_time = now;
        if (!justid) nack->delivery_count++;
        if (nack->consumer != consumer) {
            raxInsert(consumer->pel, ri.key, ri.key_len, nack, nullptr);
            nack->consumer = consumer;
        }

        streamID id;
        streamDecodeID(ri.key, &id);
        if (justid) {
            addReplyStreamID(c, &id);
        } else if (streamReplyWithRange(c, s, &id, &id, 1, 0, nullptr, nullptr, STREAM_RWR_RAWENTRIES, nullptr) ==
                   0) {
            addReplyNull(c);
        }
        arraylen++;
        count--;
        qobj *idstr = createObjectFromStreamID(&id);
        streamPropagateXCLAIM(c, c->argv[1], group, c->argv[2], idstr, nack);
        decrRefCount(idstr);
        g_pserver->dirty++;
    }
    streamID endid = {0, 0};
    if (raxNext(&ri)) streamDecodeID(ri.key, &endid);
    raxStop(&ri);

    setDeferredArrayLen(c, arraylen_ptr, arraylen);
    setDeferredReplyStreamID(c, endid_ptr, &endid);
    if (arraylen != 0) signalModifiedKey(c, c->db, c->argv[1]);
    preventCommandPropagation(c);
}

namespace {

// XINFO STREAM key [FULL [COUNT count]]
void xinfoReplyWithStreamInfo(client *c, stream *s) {
    bool full = false;
    long long count = 10;
    if (c->argc > 3) {
        if ((c->argc != 4 && c->argc != 6) || !argIs(c->argv[3], "FULL")) {
            addReplySubcommandSyntaxError(c);
            return;
        }
        if (c->argc == 6) {
            if (!argIs(c->argv[4], "COUNT")) {
                addReplySubcommandSyntaxError(c);
                return;
            }
            if (getLongLongFromObjectOrReply(c, c->argv[5], &count, nullptr) != C_OK) return;
            if (count < 0) count = 10;
        }
        full = true;
    }

    addReplyMapLen(c, full ? 6 : 7);
    addReplyBulkCString(c, "length");
    addReplyLongLong(c, static_cast<long long>(s->length));
    addReplyBulkCString(c, "radix-tree-keys");
    addReplyLongLong(c, static_cast<long long>(raxSize(s->rax)));
    addReplyBulkCString(c, "radix-tree-nodes");
    addReplyLongLong(c, static_cast<long long>(s->rax->numnodes));
    addReplyBulkCString(c, "last-generated-id");
    addReplyStreamID(c, &s->last_id);

    if (!full) {
        addReplyBulkCString(c, "groups");
        addReplyLongLong(c, s->cgroups != nullptr ? static_cast<long long>(raxSize(s->cgroups)) : 0);
        for (const int rev : {0, 1}) {
            addReplyBulkCString(c, rev ? "last-entry" : "first-entry");
            if (streamReplyWithRange(c, s, nullptr, nullptr, 1, rev, nullptr, nullptr, STREAM_RWR_RAWENTRIES,
                                     nullptr) == 0)
                addReplyNull(c);
        }
        return;
    }

    const size_t limit = static_cast<size_t>(count);  // 0: everything
    addReplyBulkCString(c, "entries");
    streamReplyWithRange(c, s, nullptr, nullptr, limit, 0, nullptr, nullptr, 0, nullptr);
    addReplyBulkCString(c, "groups");
    if (s->cgroups == nullptr) {
        addReplyArrayLen(c, 0);
        return;
    }
    addReplyArrayLen(c, static_cast<long>(raxSize(s->cgroups)));
    raxIterator ri_cgroups;
    raxStart(&ri_cgroups, s->cgroups);
    raxSeek(&ri_cgroups, "^", nullptr, 0);
    while (raxNext(&ri_cgroups)) {
        const auto *cg = static_cast<const streamCG *>(ri_cgroups.data);
        addReplyMapLen(c, 5);
        addReplyBulkCString(c, "name");
        addReplyBulkCBuffer(c, ri_cgroups.key, ri_cgroups.key_len);
        addReplyBulkCString(c, "last-delivered-id");
        addReplyStreamID(c, &cg->last_id);
        addReplyBulkCString(c, "pel-count");
        addReplyLongLong(c, static_cast<long long>(raxSize(cg->pel)));

        addReplyBulkCString(c, "pending");
        {
            replyDeferred len_ptr = addReplyDeferredLen(c);
            long len = 0;
            raxIterator ri;
            raxStart(&ri, cg->pel);
            raxSeek(&ri, "^", nullptr, 0);
            while (raxNext(&ri) && (limit == 0 || static_cast<size_t>(len) < limit)) {
                const auto *nack = static_cast<const streamNACK *>(ri.data);
                serverAssert(nack->consumer);
                addReplyArrayLen(c, 4);
                streamID id;
                streamDecodeID(ri.key, &id);
                addReplyStreamID(c, &id);
                addReplyBulkCBuffer(c, nack->consumer->name, sdslen(nack->consumer->name));
                addReplyLongLong(c, nack->delivery_time);
                addReplyLongLong(c, static_cast<long long>(nack->delivery_count));
                len++;
            }
            raxStop(&ri);
            setDeferredArrayLen(c, len_ptr, len);
        }

        addReplyBulkCString(c, "consumers");
        addReplyArrayLen(c, static_cast<long>(raxSize(cg->consumers)));
        raxIterator ri_cons;
        raxStart(&ri_cons, cg->consumers);
        raxSeek(&ri_cons, "^", nullptr, 0);
        while (raxNext(&ri_cons)) {
            const auto *consumer = static_cast<const streamConsumer *>(ri_cons.data);
            addReplyMapLen(c, 4);
            addReplyBulkCString(c, "name");
            addReplyBulkCBuffer(c, consumer->name, sdslen(consumer->name));
            addReplyBulkCString(c, "seen-time");
            addReplyLongLong(c, consumer->seen_time);
            addReplyBulkCString(c, "pel-count");
            addReplyLongLong(c, static_cast<long long>(raxSize(consumer->pel)));
            addReplyBulkCString(c, "pending");
            replyDeferred len_ptr = addReplyDeferredLen(c);
            long len = 0;
            raxIterator ri;
            raxStart(&ri, consumer->pel);
            raxSeek(&ri, "^", nullptr, 0);
            while (raxNext(&ri) && (limit == 0 || static_cast<size_t>(len) < limit)) {
                const auto *nack = static_cast<const streamNACK *>(ri.data);
                addReplyArrayLen(c, 3);
                streamID id;
                streamDecodeID(ri.key, &id);
                addReplyStreamID(c, &id);
                addReplyLongLong(c, nack->delivery_time);
                addReplyLongLong(c, static_cast<long long>(nack->delivery_count));
                len++;
            }
            raxStop(&ri);
            setDeferredArrayLen(c, len_ptr, len);
        }
        raxStop(&ri_cons);
    }
    raxStop(&ri_cgroups);
}

}  // namespace

// XINFO CONSUMERS key group | GROUPS key | STREAM key [FULL [COUNT count]] | HELP
void xinfoCommand(client *c) {
    static const char *const help[] = {
        "CONSUMERS <key> <groupname>",
        "    Show consumers of <groupname>.",
        "GROUPS <key>",
        "    Show the stream consumer groups.",
        "STREAM <key> [FULL [COUNT <count>]",
        "    Show information about the stream.",
        nullptr,
    };
    if (argIs(c->argv[1], "HELP")) {
        addReplyHelp(c, help);
        return;
    }
    if (c->argc < 3) {
        addReplySubcommandSyntaxError(c);
        return;
    }
    qobj *key = c->argv[2];
    qobj *o = lookupKeyReadOrReply(c, key, shared.nokeyerr);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = static_cast<stream *>(ptrFromObj(o));

    if (argIs(c->argv[1], "CONSUMERS") && c->argc == 4) {
        streamCG *cg = streamLookupCG(s, szFromObj(c->argv[3]));
        if (cg == nullptr) {
            addReplyErrorFormat(c, "-NOGROUP No such consumer group '%s' for key name '%s'", szFromObj(c->argv[3]),
                                szFromObj(key));
            return;
        }
        addReplyArrayLen(c, static_cast<long>(raxSize(cg->consumers)));
        const long long now = mstime();
        raxIterator ri;
        raxStart(&ri, cg->consumers);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            const auto *consumer = static_cast<const streamConsumer *>(ri.data);
            const long long idle = now - consumer->seen_time;
            addReplyMapLen(c, 3);
            addReplyBulkCString(c, "name");
            addReplyBulkCBuffer(c, consumer->name, sdslen(consumer->name));
            addReplyBulkCString(c, "pending");
            addReplyLongLong(c, static_cast<long long>(raxSize(consumer->pel)));
            addReplyBulkCString(c, "idle");
            addReplyLongLong(c, idle < 0 ? 0 : idle);
        }
        raxStop(&ri);
    } else if (argIs(c->argv[1], "GROUPS") && c->argc == 3) {
        if (s->cgroups == nullptr) {
            addReplyArrayLen(c, 0);
            return;
        }
        addReplyArrayLen(c, static_cast<long>(raxSize(s->cgroups)));
        raxIterator ri;
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            const auto *cg = static_cast<const streamCG *>(ri.data);
            addReplyMapLen(c, 4);
            addReplyBulkCString(c, "name");
            addReplyBulkCBuffer(c, ri.key, ri.key_len);
            addReplyBulkCString(c, "consumers");
            addReplyLongLong(c, static_cast<long long>(raxSize(cg->consumers)));
            addReplyBulkCString(c, "pending");
            addReplyLongLong(c, static_cast<long long>(raxSize(cg->pel)));
            addReplyBulkCString(c, "last-delivered-id");
            addReplyStreamID(c, &cg->last_id);
        }
        raxStop(&ri);
    } else if (argIs(c->argv[1], "STREAM")) {
        xinfoReplyWithStreamInfo(c, s);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
