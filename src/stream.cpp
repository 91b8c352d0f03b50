// Stream values: the node structure (appending, trimming, iteration, deletion, copying and the
// node check for loaded payloads) and the consumer groups with their pending entries.

#include "stream.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "listpack.h"
#include "object.h"
#include "server.h"
#include "serverlog.h"
#include "util.h"

// Keeps a stream as a radix tree of listpack nodes, each keyed by the 16-byte ID of the entry that
// opened it. A node starts with its live count, deleted count, the opening entry's field names and
// a 0 terminator; entries follow as flags, ID differences from the key, fields and values, and a
// closing element count. Appending goes to the last node, iteration and trimming walk these
// elements, and single deletion flags an entry until its node has no live one left. When an edit
// moves a listpack, the tree must get the new pointer. Consumer groups keep pending entries shared
// between group and consumer.
bool isMaxID(const streamID &id) { return id.ms == UINT64_MAX && id.seq == UINT64_MAX; }

// Any overflow gives LLONG_MAX, whatever the sign, so it suits products of non-negative limits.
long long saturatingProduct(long long a, long long b) {
    long long r;
    if (__builtin_mul_overflow(a, b, &r)) return LLONG_MAX;
    return r;
}

namespace {

// For nodes already known to be well formed: with no valid pointer, an element that is not a
// number trips the assertion in lpGetIntegerIfValid.
int64_t lpGetInteger(unsigned char *ele) { return lpGetIntegerIfValid(ele, nullptr); }

// Steps n elements forward.
unsigned char *lpSkip(unsigned char *lp, unsigned char *p, int64_t n) {
    while (n-- > 0) p = lpNext(lp, p);
    return p;
}

// The byte limit a node is closed at.
size_t nodeMaxBytes() {
    // Zero does not mean unlimited: it selects the cap, as does a setting above the cap.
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
    // The group tree is made by the first streamCreateCG, so every user of cgroups has to allow
    // for null.
    s->cgroups = nullptr;
    return s;
}

void freeStream(stream *s) {
    raxFreeWithCallback(s->rax, [](void *lp) { lpFree(static_cast<unsigned char *>(lp)); });
    if (s->cgroups != nullptr)
        raxFreeWithCallback(s->cgroups, [](void *cg) { streamFreeCG(static_cast<streamCG *>(cg)); });
    zfree(s);
}

// Counts live entries only; those flagged deleted but still lying in a node are already
// subtracted.
unsigned long streamLength(const qobj *subject) { return static_cast<const stream *>(subject->ptr())->length; }

// The highest byte goes first, so memcmp on two encoded IDs orders them as streamCompareID does.
// The tree's key order and the iterator's range checks depend on it. An ms of 258 ends in the
// bytes 01 02.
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

// The sequence decides only between equal milliseconds: 5-9 is below 6-0.
int streamCompareID(const streamID *a, const streamID *b) {
    if (a->ms > b->ms) return 1;
    if (a->ms < b->ms) return -1;
    if (a->seq > b->seq) return 1;
    if (a->seq < b->seq) return -1;
    return 0;
}

// Carries from seq into ms: 5-UINT64_MAX becomes 6-0. At the very last ID it wraps to 0-0 and
// returns -1, so a caller that can meet this ID must look at the result.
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

// The mirror of streamIncrID: 6-0 becomes 5-UINT64_MAX, and 0-0 wraps to the largest ID with -1.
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

// Stays ascending even when the clock stands still or goes back: after 1000-3, a clock of 990
// gives 1000-4, while 1001 gives 1001-0. The increment's result is ignored, so the caller must
// rule out the largest ID first, as streamAppendItem does.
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

// buf must hold STREAM_ID_STR_LEN bytes. The returned length covers both numbers and the dash:
// 5-12 gives 4.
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

// ---- Listpack numbers ----

int64_t lpGetIntegerIfValid(unsigned char *ele, int *valid) {
    // lpGet is called without a buffer, so null means that the element is an integer, now in v.
    // Otherwise v is the length of the string it points to.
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

// The number is passed as text and left to lpAppend to encode. The listpack may move, so only the
// returned pointer is valid afterwards.
unsigned char *lpAppendInteger(unsigned char *lp, int64_t value) {
    char buf[LP_INTBUF_SIZE];
    const int len = ll2string(buf, sizeof(buf), value);
    return lpAppend(lp, reinterpret_cast<unsigned char *>(buf), static_cast<uint32_t>(len));
}

// A number of another width changes the listpack's size and may move it. Both the returned lp and
// *pos are fresh, and any other pointer into the old listpack is stale.
unsigned char *lpReplaceInteger(unsigned char *lp, unsigned char **pos, int64_t value) {
    char buf[LP_INTBUF_SIZE];
    const int len = ll2string(buf, sizeof(buf), value);
    return lpInsert(lp, reinterpret_cast<unsigned char *>(buf), static_cast<uint32_t>(len), *pos, LP_REPLACE, pos);
}

// ---- Appending ----

int streamAppendItem(stream *s, qobj **argv, int64_t numfields, streamID *added_id, streamID *use_id) {
    // All refusals come before the stream is changed: EDOM when no higher ID can be given, ERANGE
    // when the entry is too large.
    streamID id;
    if (use_id != nullptr) {
        // An equal ID is refused too, since IDs must strictly ascend for the seeks and range
        // checks to work.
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
    // Seeking the last key makes the following raxNext return that node itself; it fails only on
    // an empty tree, which leaves lp null.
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
        // totelelen covers the names and values but not the listpack's own overhead. With a limit
        // of 4096, a node of 4000 bytes takes 95 more but not 96. An entry larger than the limit
        // still gets a node, of its own.
        if (lp_bytes + totelelen >= nodeMaxBytes()) {
            lp = nullptr;
        } else if (node_max_entries != 0) {
            unsigned char *p = lpFirst(lp);
            // Deleted entries count as well, because they still take room in the node and are
            // still walked.
            const int64_t count = lpGetInteger(p) + lpGetInteger(lpNext(lp, p));
            if (count >= node_max_entries) {
                // This node takes no more entries: give back its slack.
                unsigned char *shrunk = lpShrinkToFit(lp);
                // Shrinking may move the listpack, and the tree would otherwise keep the old
                // address.
                if (shrunk != lp) raxInsert(s->rax, ri.key, ri.key_len, shrunk, nullptr);
                lp = nullptr;
            }
        }
    }

    int flags = STREAM_ITEM_FLAG_NONE;
    unsigned char rax_key[sizeof(streamID)];
    // Remembers which address the tree holds. The appends below may move lp, and comparing the two
    // at the end tells whether the tree needs updating.
    unsigned char *lp_in_tree = lp;
    if (lp == nullptr) {
        // The opening entry is its own master, so its differences are stored as 0 and 0.
        master_id = id;
        streamEncodeID(rax_key, &id);
        size_t prealloc = 4096;
        const size_t configured = g_pserver->stream_node_max_bytes;
        // A small configured limit also bounds the space reserved up front, so that tiny nodes do
        // not each reserve 4096 bytes.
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
        // The names just written as the master fields are this entry's own, so it need store only
        // its values.
        flags |= STREAM_ITEM_FLAG_SAMEFIELDS;
    } else {
        serverAssert(ri.key_len == sizeof(rax_key));
        memcpy(rax_key, ri.key, sizeof(rax_key));
        unsigned char *p = lpFirst(lp);
        // The live count is raised first, while p is at hand. p is refreshed by the call and
        // remains usable for walking on.
        lp = lpReplaceInteger(lp, &p, lpGetInteger(p) + 1);
        p = lpNext(lp, p);  // deleted
        p = lpNext(lp, p);  // master field count
        const int64_t master_fields_count = lpGetInteger(p);
        p = lpNext(lp, p);
        // Names must match in number, order and bytes: a, b against b, a does not qualify, and the
        // entry then carries its own names.
        if (master_fields_count == numfields) {
            int64_t i;
            for (i = 0; i < master_fields_count; i++) {
                qobj *decoded = getDecodedObject(argv[i * 2]);
                const sds field = szFromObj(decoded);
                int64_t e_len;
                unsigned char buf[LP_INTBUF_SIZE];
                // buf receives the text of a name that the listpack stored as an integer, so "12"
                // still compares equal to "12".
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
    // The iterator can go only now, because its key was needed for the copy into rax_key.
    raxStop(&ri);

    lp = lpAppendInteger(lp, flags);
    lp = lpAppendInteger(lp, static_cast<int64_t>(id.ms - master_id.ms));
    // This may be negative: in a node opened by 5-7, entry 6-0 is stored as 1 and -7. Readers add
    // it back in unsigned arithmetic, where 7 plus the converted -7 wraps to 0.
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
    // For two fields this is 5 with shared names (flags, two differences, two values) and 8
    // otherwise (one count and two names more). That many steps back from here reach the flags.
    lp = lpAppendInteger(lp, lp_count);
    if (lp != lp_in_tree) raxInsert(s->rax, rax_key, sizeof(rax_key), lp, nullptr);

    // Length and last_id change only once the entry is in the tree; the next append takes its
    // lower bound from last_id.
    s->length++;
    s->last_id = id;
    if (added_id != nullptr) *added_id = id;
    return 0;
}

// ---- Trimming ----

long long streamApproxTrimLimit() { return saturatingProduct(100, g_pserver->stream_node_max_entries); }

// Works from the oldest node on: nodes that can go entirely are freed, then exact trimming flags
// entries in at most one more. For length 250, maxlen 100 and nodes of 100, the first node goes;
// the second would leave 50, so approximate trimming stops at 150 and exact trimming flags 50
// entries.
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
        // The limit is weighed against the whole node's live entries before any of them is
        // touched, so it can stop the trim with room to spare; 0 means no limit.
        if (limit != 0 && deleted + entries > limit) break;

        serverAssert(ri.key_len == sizeof(streamID));
        streamID master_id;
        streamDecodeID(ri.key, &master_id);

        bool fWhole;
        if (strategy == TRIM_STRATEGY_MAXLEN) {
            // Equality still allows removal: dropping the node then leaves exactly maxlen entries.
            fWhole = s->length - static_cast<uint64_t>(entries) >= static_cast<uint64_t>(maxlen);
        } else {
            streamID last_id = {0, 0};
            // This yields the node's last entry even if it is deleted. One at or above minid sends
            // the node to the exact path, although all its live entries may lie below.
            lpGetEdgeStreamID(lp, 0, &master_id, &last_id);
            fWhole = streamCompareID(&last_id, &args->minid) < 0;
        }
        if (fWhole) {
            lpFree(lp);
            raxRemove(s->rax, ri.key, ri.key_len, nullptr);
            // Removing a key invalidates the iterator's position. Seeking at or above the removed
            // key makes the next raxNext return the following node.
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
                // Tested before each entry, so flagging stops as soon as the length reaches
                // maxlen.
                if (s->length <= static_cast<uint64_t>(maxlen)) break;
            } else {
                unsigned char *q = lpNext(lp, p);
                streamID current;
                current.ms = master_id.ms + static_cast<uint64_t>(lpGetInteger(q));
                q = lpNext(lp, q);
                current.seq = master_id.seq + static_cast<uint64_t>(lpGetInteger(q));
                // Entries ascend, so the first at or above minid ends the work; minid itself is
                // kept.
                if (streamCompareID(&current, &args->minid) >= 0) break;
            }
            // Entries deleted earlier are stepped over without being counted twice in marked or
            // length.
            if (!(flags & STREAM_ITEM_FLAG_DELETED)) {
                flags |= STREAM_ITEM_FLAG_DELETED;
                // Both lp and p are renewed here, since the wider flags value may move the
                // listpack; the walk goes on from the new p.
                lp = lpReplaceInteger(lp, &p, flags);
                marked++;
                s->length--;
            }
            p = lpNext(lp, p);  // ms-diff
            p = lpNext(lp, p);  // seq-diff
            p = lpNext(lp, p);  // first value, or the field count
            // With its own names, an entry has the count and then name and value pairs: 3 fields
            // make 1 + 6 = 7 elements to skip.
            const int64_t to_skip =
                (flags & STREAM_ITEM_FLAG_SAMEFIELDS) ? master_fields_count : 1 + lpGetInteger(p) * 2;
            p = lpSkip(lp, p, to_skip);  // at the entry's lp-count
            p = lpNext(lp, p);
        }
        deleted += marked;
        // Possible under MINID when the node's last entry was already deleted and kept it from
        // being removed whole.
        if (entries - marked == 0) {
            // No live entry left: a node never stays with a count of 0.
            lpFree(lp);
            raxRemove(s->rax, ri.key, ri.key_len, nullptr);
        } else {
            p = lpFirst(lp);
            lp = lpReplaceInteger(lp, &p, entries - marked);
            p = lpNext(lp, p);
            // The old deleted count was read before flagging began, so adding marked gives the new
            // total.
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
    // An approximate trim is bounded to about a hundred full nodes' worth of entries; if the entry
    // setting is 0, the product is 0 and there is no bound.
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
    // Null bounds become the lowest and highest ID. They are stored encoded, so that each entry
    // can be tested with memcmp.
    const streamID lo = start != nullptr ? *start : streamID{0, 0};
    const streamID hi = end != nullptr ? *end : kMaxID;
    streamEncodeID(si->start_key, &lo);
    streamEncodeID(si->end_key, &hi);

    raxStart(&si->ri, s->rax);
    if (!rev) {
        if (start != nullptr && (start->ms || start->seq)) {
            streamEncodeID(key, start);
            // The start may lie inside a node that opened earlier: with nodes 1-0 and 5-0, a start
            // of 3-0 must open node 1-0. When no key is low enough, the start precedes the whole
            // stream and the first node is right.
            raxSeek(&si->ri, "<=", key, sizeof(key));
            if (raxEOF(&si->ri)) raxSeek(&si->ri, "^", nullptr, 0);
        } else {
            raxSeek(&si->ri, "^", nullptr, 0);
        }
    } else {
        if (end != nullptr && (end->ms || end->seq)) {
            streamEncodeID(key, end);
            // The last node opening at or before the end is the highest one that can hold entries
            // in range.
            raxSeek(&si->ri, "<=", key, sizeof(key));
            if (raxEOF(&si->ri)) raxSeek(&si->ri, "$", nullptr, 0);
        } else {
            raxSeek(&si->ri, "$", nullptr, 0);
        }
    }
    si->pstream = s;
    // A null lp makes the first streamIteratorGetID load a node, beginning with the one sought
    // above.
    si->lp = nullptr;
    si->lp_ele = nullptr;
    si->lp_flags = nullptr;
    si->rev = rev;
}

// Returns 1 with the next live entry in range, or 0 at the end. Going forward, the caller must
// read all numfields pairs with streamIteratorGetField before calling again, because the next step
// starts from wherever lp_ele was left. On 0, *id may hold an entry that was passed over.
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
                // Rests on the terminator, so that the common step below moves to the first
                // entry's flags just as it moves on from an lp-count.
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
            // No entry has a count below 3, so 0 can only be the terminator in front of the first
            // entry.
            if (lp_count == 0) {  // the master terminator: node done
                si->lp = nullptr;
                continue;
            }
            for (int64_t i = 0; i < lp_count; i++) si->lp_ele = lpPrev(si->lp, si->lp_ele);
        }

        // Kept for two users: the next reverse step starts before it, and
        // streamIteratorRemoveEntry rewrites it.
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
                    // IDs ascend from here on, so nothing later can be in range and the search
                    // ends instead of skipping.
                    if (memcmp(buf, si->end_key, sizeof(streamID)) > 0) return 0;
                    si->entry_flags = flags;
                    // Reading the names of an entry advances this pointer, so it goes back to the
                    // first name for each entry that shares them.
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
            // lp_ele already stands past the field count, so only names and values remain: 3
            // fields leave 3 elements with shared names and 6 without.
            const int64_t to_discard = (flags & STREAM_ITEM_FLAG_SAMEFIELDS) ? *numfields : *numfields * 2;
            si->lp_ele = lpSkip(si->lp, si->lp_ele, to_discard);
        }
    }
}

void streamIteratorGetField(streamIterator *si, unsigned char **fieldptr, unsigned char **valueptr,
                            int64_t *fieldlen, int64_t *valuelen) {
    // Shared names come from the node's head through their own cursor, while values always come
    // from the entry. The results point into the node or into the iterator's two buffers, so they
    // last only until the next call or a change of the node.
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

// current must be the ID that streamIteratorGetID just returned. The iterator is restarted
// afterwards, so the entry's remaining fields must not be read; the next step is another
// streamIteratorGetID.
void streamIteratorRemoveEntry(streamIterator *si, streamID *current) {
    unsigned char *lp = si->lp;
    const int flags = static_cast<int>(lpGetInteger(si->lp_flags));
    lp = lpReplaceInteger(lp, &si->lp_flags, flags | STREAM_ITEM_FLAG_DELETED);

    unsigned char *p = lpFirst(lp);
    const int64_t count = lpGetInteger(p);
    // This was the last live entry, so the whole node goes, along with any flagged entries in it.
    if (count == 1) {
        lpFree(lp);
        raxRemove(si->pstream->rax, si->ri.key, si->ri.key_len, nullptr);
    } else {
        lp = lpReplaceInteger(lp, &p, count - 1);
        p = lpNext(lp, p);
        lp = lpReplaceInteger(lp, &p, lpGetInteger(p) + 1);
        // Three replacements may each have moved the listpack; one comparison at the end covers
        // them all.
        if (lp != si->lp) raxInsert(si->pstream->rax, si->ri.key, si->ri.key_len, lp, nullptr);
    }
    si->pstream->length--;

    // The tree changed under the iterator: start again on what is left of the range.
    streamID start, end;
    // The removed ID stays inside the new range, which is harmless: its entry is now flagged or
    // gone, so iteration passes it by.
    if (!si->rev) {
        start = *current;
        streamDecodeID(si->end_key, &end);
    } else {
        streamDecodeID(si->start_key, &start);
        end = *current;
    }
    // Copied out first, because the restart overwrites the iterator that holds them.
    stream *s = si->pstream;
    const int rev = si->rev;
    streamIteratorStop(si);
    streamIteratorStart(si, s, &start, &end, rev);
}

void streamIteratorStop(streamIterator *si) { raxStop(&si->ri); }

// A range of one ID finds the entry if it is live; an absent or already deleted ID gives 0 and
// changes nothing.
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
    // Needed on both paths, as the removal leaves a freshly started iterator behind.
    streamIteratorStop(&si);
    return deleted;
}

// Reads the first or last entry without looking at its deleted flag. Returns 0, with edge_id
// untouched, when the node has no entries.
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
        // The last element is an entry's lp-count, or the terminator's 0 when no entry follows it.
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

// The answer may be a deleted entry's ID; streamLastValidID is the one that skips those. An empty
// stream gives the highest ID as its first and 0-0 as its last, so first lies above last.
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

// Walks backwards through the iterator, which steps over deleted entries. On an empty stream maxid
// is left as it was, so the caller must give it a value beforehand.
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
        // The size comes from the listpack's own header, so spare space reserved behind it is not
        // copied.
        const size_t bytes = lpBytes(lp);
        auto *newlp = static_cast<unsigned char *>(zmalloc(bytes));
        memcpy(newlp, lp, bytes);
        raxInsert(news->rax, ri.key, ri.key_len, newlp, nullptr);
    }
    raxStop(&ri);
    // Raw node copies bring flagged entries along, so length must be taken over and not counted
    // from the elements.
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
            // The owner is not known yet: the new consumers do not exist. It is filled in below,
            // when each consumer's own list is walked.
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
            // Built by hand and not through streamLookupConsumer, which would set seen_time to
            // now.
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
                // Group and consumer must share one record, so the copy made above is looked up
                // and not made again. A consumer entry missing from the group's list is a broken
                // stream and stops at the assertion.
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
    // 0xFF is the listpack's end byte, so there is no element to read here.
    if (*pp == nullptr || **pp == 0xFF) return 0;
    unsigned char *p = *pp;
    // The bounds check has to precede reading the value; it also advances *pp, which is why p
    // keeps the old place.
    if (!lpValidateNext(lp, pp, size)) return 0;
    int valid;
    const int64_t v = lpGetIntegerIfValid(p, &valid);
    if (!valid) return 0;
    if (value != nullptr) *value = v;
    return 1;
}

// Like validateInteger, but for names and values, which may hold any bytes.
int validateSkip(unsigned char *lp, unsigned char **pp, size_t size) {
    if (*pp == nullptr || **pp == 0xFF) return 0;
    return lpValidateNext(lp, pp, size);
}

}  // namespace

// Checks one node's layout and bounds so that the unchecked walkers above can be used on it; IDs
// and the live and deleted tallies are left to streamValidateNodes.
int streamValidateListpackIntegrity(unsigned char *lp, size_t size, int deep) {
    // Header: at least an empty listpack, its own size field agreeing, the end byte.
    if (size < 7) return 0;
    // The total size stands in the first four bytes, lowest first: 07 00 00 00 is the empty
    // listpack, 4 size bytes, 2 count bytes and the end byte.
    const size_t bytes = static_cast<size_t>(lp[0]) | (static_cast<size_t>(lp[1]) << 8) |
                         (static_cast<size_t>(lp[2]) << 16) | (static_cast<size_t>(lp[3]) << 24);
    if (bytes != size || lp[size - 1] != 0xFF) return 0;
    // A shallow check ends here and says nothing about the elements inside.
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
    // The reverse walk recognises the start of a node by this 0, so another value would send it
    // into the header.
    if (!validateInteger(lp, &p, size, &zero) || zero != 0) return 0;

    // Flagged entries still lie in the node, so both counts together give the number of entries to
    // walk.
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
        // The reverse walk steps back by this number, and a wrong one would land it in the middle
        // of an entry.
        if (lp_count != (fSame ? fields + 3 : fields * 2 + 4)) return 0;
    }
    return p != nullptr && *p == 0xFF;  // nothing after the last entry
}

// Uses lpNext and lpGetInteger without bounds, so each node must have passed the deep layout check
// first. Here the meaning is checked: ascending IDs, true counts, and a length and last_id that
// agree with the entries.
int streamValidateNodes(const stream *s) {
    uint64_t live = 0;
    streamID last_live = {0, 0};
    bool fAnyLive = false;
    int valid = 1;
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", nullptr, 0);
    while (valid && raxNext(&ri)) {
        streamID master_id;
        streamDecodeID(ri.key, &master_id);
        // A node opens after every live entry before it, or a range seek would pass them by.
        if (fAnyLive && streamCompareID(&master_id, &last_live) <= 0) {
            valid = 0;
            break;
        }
        auto *lp = static_cast<unsigned char *>(ri.data);
        unsigned char *p = lpFirst(lp);
        const int64_t count = lpGetInteger(p);
        p = lpNext(lp, p);
        const int64_t deleted = lpGetInteger(p);
        p = lpNext(lp, p);
        const int64_t master_fields = lpGetInteger(p);
        p = lpSkip(lp, lpNext(lp, p), master_fields);  // at the terminator
        p = lpNext(lp, p);  // first entry's flags
        int64_t seen_live = 0, seen_deleted = 0;
        bool fFirst = true;
        while (p != nullptr) {
            const int64_t flags = lpGetInteger(p);
            p = lpNext(lp, p);
            const int64_t ms_diff = lpGetInteger(p);
            p = lpNext(lp, p);
            const int64_t seq_diff = lpGetInteger(p);
            p = lpNext(lp, p);
            // The node's key is the ID of the entry that opened it.
            if (fFirst && (ms_diff != 0 || seq_diff != 0)) {
                valid = 0;
                break;
            }
            fFirst = false;
            // p stands after the two differences, on the first value or on the entry's own field
            // count, as in streamTrim.
            const int64_t to_skip = (flags & STREAM_ITEM_FLAG_SAMEFIELDS) ? master_fields : 1 + lpGetInteger(p) * 2;
            p = lpNext(lp, lpSkip(lp, p, to_skip));  // past the entry's lp-count
            if (flags & STREAM_ITEM_FLAG_DELETED) {
                seen_deleted++;
                continue;
            }
            // Deleted entries may lie above later ones (XSETID lowers last_id past them);
            // live ones always ascend.
            const streamID id = {master_id.ms + static_cast<uint64_t>(ms_diff),
                                 master_id.seq + static_cast<uint64_t>(seq_diff)};
            // Reading in unsigned arithmetic can wrap, so an entry may come out below its node's
            // key; that would break the seeks. Equal live IDs are refused as well.
            if (streamCompareID(&id, &master_id) < 0 || (fAnyLive && streamCompareID(&id, &last_live) <= 0)) {
                valid = 0;
                break;
            }
            last_live = id;
            fAnyLive = true;
            seen_live++;
        }
        // A node goes with its last live entry, and the master counts steer deletion.
        if (valid && (count == 0 || count != seen_live || deleted != seen_deleted)) valid = 0;
        live += static_cast<uint64_t>(seen_live);
    }
    raxStop(&ri);
    // The live entries of all nodes must add up to the stream's length, since trimming and
    // streamLastValidID rely on it.
    if (!valid || live != s->length) return 0;
    // With a live 7-0 and a last_id of 5-0, an append could add 6-0 after it. An empty stream may
    // have any last_id.
    return !fAnyLive || streamCompareID(&s->last_id, &last_live) >= 0;
}

void streamLogListpackContent(unsigned char *lp) {
    unsigned char *p = lpFirst(lp);
    int j = 0;
    while (p != nullptr) {
        unsigned char buf[LP_INTBUF_SIZE];
        int64_t v;
        // buf gives integers a text form, so v is the length to print for either kind of element.
        unsigned char *e = lpGet(p, &v, buf);
        serverLog(LL_WARNING, "- [%d] '%.*s'", j++, static_cast<int>(v), e);
        p = lpNext(lp, p);
    }
}

// ---- Consumer groups ----

streamCG *streamCreateCG(stream *s, const char *name, size_t namelen, const streamID *id) {
    if (s->cgroups == nullptr) s->cgroups = raxNew();
    // A taken name gives null and leaves the existing group as it is.
    if (raxFind(s->cgroups, reinterpret_cast<const unsigned char *>(name), namelen) != raxNotFound) return nullptr;
    auto *cg = static_cast<streamCG *>(zmalloc(sizeof(streamCG)));
    cg->pel = raxNew();
    cg->consumers = raxNew();
    // The ID is copied, so the caller's may be a local variable or another group's field, as in
    // streamDup.
    cg->last_id = *id;
    raxInsert(s->cgroups, reinterpret_cast<const unsigned char *>(name), namelen, cg, nullptr);
    return cg;
}

streamCG *streamLookupCG(stream *s, sds groupname) {
    if (s->cgroups == nullptr) return nullptr;
    void *cg = raxFind(s->cgroups, reinterpret_cast<unsigned char *>(groupname), sdslen(groupname));
    return cg == raxNotFound ? nullptr : static_cast<streamCG *>(cg);
}

// The records are freed through the group's list alone; streamFreeConsumer then drops just the
// consumer's tree. Freeing them there too would free each one twice.
void streamFreeCG(streamCG *cg) {
    raxFreeWithCallback(cg->pel, [](void *nack) { streamFreeNACK(static_cast<streamNACK *>(nack)); });
    raxFreeWithCallback(cg->consumers,
                        [](void *consumer) { streamFreeConsumer(static_cast<streamConsumer *>(consumer)); });
    zfree(cg);
}

// *created is cleared before anything else, so it is valid on every return. A new consumer is
// stamped with the current time even under SLC_NO_REFRESH, which holds back only the update of an
// existing one.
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

// Returns how many pending entries were dropped with the consumer; 0 can also mean that there was
// no such consumer.
uint64_t streamDelConsumer(streamCG *cg, sds name) {
    streamConsumer *consumer = streamLookupConsumer(cg, name, SLC_NO_CREATE | SLC_NO_REFRESH, nullptr);
    if (consumer == nullptr) return 0;
    const uint64_t retval = raxSize(consumer->pel);
    // Its pending entries go with it: nobody else owns them.
    raxIterator ri;
    raxStart(&ri, consumer->pel);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        // The iterator runs over the consumer's tree, which stays unchanged, while records leave
        // the group's tree. The freed pointers left behind are not followed, because the
        // consumer's tree is freed below without a callback.
        streamFreeNACK(static_cast<streamNACK *>(ri.data));
        raxRemove(cg->pel, ri.key, ri.key_len, nullptr);
    }
    raxStop(&ri);
    // Taken out of the group before it is freed, so the group's tree never points to a dead
    // consumer.
    raxRemove(cg->consumers, reinterpret_cast<unsigned char *>(name), sdslen(name), nullptr);
    streamFreeConsumer(consumer);
    return retval;
}

void streamFreeConsumer(streamConsumer *consumer) {
    raxFree(consumer->pel);  // the NACKs belong to the group's list
    sdsfree(consumer->name);
    zfree(consumer);
}

// Starts as delivered once, now; streamDup overwrites both values. The consumer may be null until
// an owner is set.
streamNACK *streamCreateNACK(streamConsumer *consumer) {
    auto *nack = static_cast<streamNACK *>(zmalloc(sizeof(streamNACK)));
    nack->delivery_time = mstime();
    nack->delivery_count = 1;
    nack->consumer = consumer;
    return nack;
}

void streamFreeNACK(streamNACK *na) { zfree(na); }
