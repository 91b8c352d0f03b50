/*
 * Implements a doubly linked list whose nodes each hold many entries in one ziplist, with LZF
 * compression for nodes away from the ends. Pushes, inserts and deletes edit a node's ziplist,
 * refresh its cached size and entry count, and adjust the list totals. Lookups and iterators
 * inflate the node they visit and flag it, and a later quicklistCompress call puts it back. Any
 * change to the node chain runs a depth pass that keeps the nodes near both ends raw, so end
 * operations can use their ziplists directly. Bookmarks are named node pointers stored behind the
 * list header, and node removal must keep them valid.
 */
#include "quicklist.h"

#include <lzf.h>

#include <climits>
#include <cstring>

#include "corehooks.h"
#include "util.h"
#include "ziplist.h"
#include "zmalloc.h"

// Byte limits per node for fill -1 .. -5.
static const size_t optimization_level[] = {4096, 8192, 16384, 32768, 65536};

// Hard cap on a node's ziplist when the fill counts entries.
#define SIZE_SAFETY_LIMIT 8192

// Compression is tried only on ziplists of at least this size, and kept only when it
// saves more than MIN_COMPRESS_IMPROVE bytes.
#define MIN_COMPRESS_BYTES 48
#define MIN_COMPRESS_IMPROVE 8

// One bit of the fill field is needed for the sign, because negative fills select a byte limit
// instead of an entry count.
#define FILL_MAX ((1 << (QL_FILL_BITS - 1)) - 1)
#define COMPRESS_MAX ((1 << QL_COMP_BITS) - 1)
#define QL_MAX_BM ((1 << QL_BM_BITS) - 1)

// The node count is a 16-bit field.
#define QL_NODE_MAX_COUNT 65535

// Size of a ziplist with no entries: a 10-byte header plus the 1-byte end mark.
#define EMPTY_ZIPLIST_BYTES 11

static void __quicklistCompress(const quicklist *ql, quicklistNode *node);
static quicklistBookmark *_quicklistBookmarkFindByName(quicklist *ql, const char *name);
static quicklistBookmark *_quicklistBookmarkFindByNode(quicklist *ql, quicklistNode *node);
static void _quicklistBookmarkDelete(quicklist *ql, quicklistBookmark *bm);

// Resets every field, so that after a failed lookup or a finished walk the caller finds node and
// zi null rather than values from an earlier use.
static void initEntry(quicklistEntry *e) {
    e->qlist = NULL;
    e->node = NULL;
    e->value = NULL;
    e->longval = -123456789;
    e->zi = NULL;
    e->sz = 0;
    e->offset = 123456789;
}

// Allocates the header without room for bookmarks; quicklistBookmarkCreate grows the block when
// the first one is added. The defaults are no compression and fill -2, which means 8192 bytes per
// node.
quicklist *quicklistCreate(void) {
    quicklist *ql = (quicklist *)zmalloc(sizeof(*ql));
    ql->head = ql->tail = NULL;
    ql->len = 0;
    ql->count = 0;
    ql->compress = 0;
    ql->fill = -2;
    ql->bookmark_count = 0;
    return ql;
}

// Clamps to 0..COMPRESS_MAX so the value fits its bit-field. Only the setting changes here:
// existing nodes keep their encoding until a later operation runs the depth pass.
void quicklistSetCompressDepth(quicklist *ql, int compress) {
    if (compress > COMPRESS_MAX) {
        compress = COMPRESS_MAX;
    } else if (compress < 0) {
        compress = 0;
    }
    ql->compress = compress;
}

// Positive fills limit entries per node and -1 to -5 pick a byte limit from optimization_level. A
// fill of 0 meets neither test in _quicklistNodeAllowInsert, so each pushed value then gets a node
// of its own. Existing nodes are not resized.
void quicklistSetFill(quicklist *ql, int fill) {
    if (fill > FILL_MAX) {
        fill = FILL_MAX;
    } else if (fill < -5) {
        fill = -5;
    }
    ql->fill = fill;
}

void quicklistSetOptions(quicklist *ql, int fill, int depth) {
    quicklistSetFill(ql, fill);
    quicklistSetCompressDepth(ql, depth);
}

quicklist *quicklistNew(int fill, int compress) {
    quicklist *ql = quicklistCreate();
    quicklistSetOptions(ql, fill, compress);
    return ql;
}

// The node starts unlinked and without a ziplist. The caller must set zl, sz and count before the
// node is used, since a linked node is expected to hold at least one entry.
static quicklistNode *quicklistCreateNode(void) {
    quicklistNode *node = (quicklistNode *)zmalloc(sizeof(*node));
    node->zl = NULL;
    node->count = 0;
    node->sz = 0;
    node->next = node->prev = NULL;
    node->encoding = QUICKLIST_NODE_ENCODING_RAW;
    node->container = QUICKLIST_NODE_CONTAINER_ZIPLIST;
    node->recompress = 0;
    node->attempted_compress = 0;
    node->extra = 0;
    return node;
}

unsigned long quicklistCount(const quicklist *ql) { return ql->count; }

void quicklistRelease(quicklist *ql) {
    quicklistNode *current = ql->head, *next;
    unsigned long len = ql->len;
    while (len--) {
        // The successor has to be read before the node is freed.
        next = current->next;
        zfree(current->zl);
        ql->count -= current->count;
        zfree(current);
        ql->len--;
        current = next;
    }
    // Bookmark names are separate allocations, so they must go before the block that holds their
    // pointers.
    quicklistBookmarksClear(ql);
    zfree(ql);
}

// Returns 1 when the node is now LZF-compressed; 0 leaves it raw (too small, or the
// compressed form would not save enough).
static int __quicklistCompressNode(quicklistNode *node) {
    if (node->sz < MIN_COMPRESS_BYTES) return 0;

    // The buffer is as large as the input because the compressor is told it may write up to sz
    // bytes. The second test rejects small gains: for sz 100, an output of 92 gives 92 + 8 >= 100
    // and is dropped, while 91 is kept.
    quicklistLZF *lzf = (quicklistLZF *)zmalloc(sizeof(*lzf) + node->sz);
    // An output that does not fit in sz bytes makes lzf_compress return 0.
    if (((lzf->sz = lzf_compress(node->zl, node->sz, lzf->compressed, node->sz)) == 0) ||
        lzf->sz + MIN_COMPRESS_IMPROVE >= node->sz) {
        zfree(lzf);
        return 0;
    }
    // Gives back the unused part of the buffer. node->sz is deliberately left at the uncompressed
    // length, because decompression sizes its output from it and the fill tests compare against
    // it.
    lzf = (quicklistLZF *)zrealloc(lzf, sizeof(*lzf) + lzf->sz);
    zfree(node->zl);
    node->zl = (unsigned char *)lzf;
    node->encoding = QUICKLIST_NODE_ENCODING_LZF;
    node->recompress = 0;
    return 1;
}

// Returns 0 and leaves the node compressed when the data does not inflate to sz bytes.
static int __quicklistDecompressNode(quicklistNode *node) {
    void *decompressed = zmalloc(node->sz);
    quicklistLZF *lzf = (quicklistLZF *)node->zl;
    // The inflated length must equal node->sz exactly; the old block is freed only after that
    // check, so the node still owns its data on failure.
    if (lzf_decompress(lzf->compressed, lzf->sz, decompressed, node->sz) != node->sz) {
        zfree(decompressed);
        return 0;
    }
    zfree(lzf);
    node->zl = (unsigned char *)decompressed;
    node->encoding = QUICKLIST_NODE_ENCODING_RAW;
    return 1;
}

// Does nothing for a null or already compressed node, so callers can pass the result of a walk
// without testing it first.
static inline void quicklistCompressNode(quicklistNode *node) {
    if (node && node->encoding == QUICKLIST_NODE_ENCODING_RAW) __quicklistCompressNode(node);
}

// Unlike the ForUse variant this leaves recompress alone, so it suits nodes that are meant to stay
// raw, such as those within the depth.
static inline void quicklistDecompressNode(quicklistNode *node) {
    if (node && node->encoding == QUICKLIST_NODE_ENCODING_LZF) __quicklistDecompressNode(node);
}

// Decompress to read or change the node in place; it is compressed again after use.
static inline void quicklistDecompressNodeForUse(quicklistNode *node) {
    if (node && node->encoding == QUICKLIST_NODE_ENCODING_LZF) {
        __quicklistDecompressNode(node);
        node->recompress = 1;
    }
}

// A node decompressed for use goes back to LZF directly, except at the ends: a node taken
// out of the middle may have become the head or tail meanwhile, and those stay raw.
static inline void quicklistRecompressOnly(const quicklist *ql, quicklistNode *node) {
    if (!node->recompress) return;
    if (node == ql->head || node == ql->tail) {
        node->recompress = 0;
        return;
    }
    quicklistCompressNode(node);
}

// "Compress after use": a node with recompress set is compressed again; otherwise the
// depth pass decides.
static inline void quicklistCompress(const quicklist *ql, quicklistNode *node) {
    // A node flagged recompress was LZF before it was opened, so it can be compressed again
    // without walking in from both ends.
    if (node->recompress) {
        quicklistRecompressOnly(ql, node);
    } else {
        __quicklistCompress(ql, node);
    }
}

// Exposes the compressed bytes in place. The node must be LZF-encoded, since zl is read as a
// quicklistLZF, and the pointer is good only while the node keeps that block.
size_t quicklistGetLzf(const quicklistNode *node, void **data) {
    quicklistLZF *lzf = (quicklistLZF *)node->zl;
    *data = lzf->compressed;
    return lzf->sz;
}

// Depth pass: keep the `compress` nodes at each end raw, then compress `node` (when it is
// not one of those) and the two nodes just inside the depth. Touches at most depth + 1
// nodes from each end.
static void __quicklistCompress(const quicklist *ql, quicklistNode *node) {
    // With fewer than twice the depth in nodes, each node lies within the depth of one end. For
    // example, with depth 2 and 3 nodes there is no interior to compress.
    if (ql->compress == 0 || ql->len < (unsigned int)(ql->compress * 2)) return;

    quicklistNode *forward = ql->head;
    quicklistNode *reverse = ql->tail;
    unsigned int depth = 0;
    int in_depth = 0;
    while (depth++ < ql->compress) {
        // Inflating here matters after a removal, when a compressed interior node may have moved
        // into the raw zone at either end.
        quicklistDecompressNode(forward);
        quicklistDecompressNode(reverse);

        if (forward == node || reverse == node) in_depth = 1;

        // The walks met: every node is within the depth, nothing to compress.
        if (forward == reverse || forward->next == reverse) return;

        forward = forward->next;
        reverse = reverse->prev;
    }

    // Example with depth 1 and nodes A B C D E, called for C: the loop inflates A and E and stops
    // at B and D, then C, B and D are compressed. With three nodes both walks end on the middle
    // one, and the second call finds it already compressed if the first succeeded.
    if (!in_depth) quicklistCompressNode(node);
    quicklistCompressNode(forward);
    quicklistCompressNode(reverse);
}

// Must follow every change to a raw ziplist: splitting, copying and compressing use sz as the
// length of the block, and the fill tests depend on it. It must not be called on a compressed
// node, whose zl is not a ziplist.
static inline void quicklistNodeUpdateSz(quicklistNode *node) { node->sz = (unsigned int)ziplistBlobLen(node->zl); }

// Links new_node next to old_node and takes ownership of it. old_node may be null for an empty
// list, where both ends are then set to the new node. Entry counts are left to the caller; only
// len changes here.
static void __quicklistInsertNode(quicklist *ql, quicklistNode *old_node, quicklistNode *new_node, int after) {
    if (after) {
        new_node->prev = old_node;
        if (old_node) {
            new_node->next = old_node->next;
            if (old_node->next) old_node->next->prev = new_node;
            old_node->next = new_node;
        }
        if (ql->tail == old_node) ql->tail = new_node;
    } else {
        new_node->next = old_node;
        if (old_node) {
            new_node->prev = old_node->prev;
            if (old_node->prev) old_node->prev->next = new_node;
            old_node->prev = new_node;
        }
        if (ql->head == old_node) ql->head = new_node;
    }
    if (ql->len == 0) ql->head = ql->tail = new_node;
    // Has to precede the compression call, because the depth pass compares len with the depth to
    // decide whether an interior exists.
    ql->len++;

    // The former neighbour is the one to compress: after a push at an end it has moved one step
    // inwards and may have left the raw zone.
    if (old_node) quicklistCompress(ql, old_node);
}

static void _quicklistInsertNodeBefore(quicklist *ql, quicklistNode *old_node, quicklistNode *new_node) {
    __quicklistInsertNode(ql, old_node, new_node, 0);
}

static void _quicklistInsertNodeAfter(quicklist *ql, quicklistNode *old_node, quicklistNode *new_node) {
    __quicklistInsertNode(ql, old_node, new_node, 1);
}

// Applies the byte limit of a negative fill. Fill -1 maps to slot 0 and fill -5 to slot 4, so with
// fill -2 a size of 8192 passes and 8193 does not. Entry-count fills get 0 and are judged by the
// caller.
static int _quicklistNodeSizeMeetsOptimizationRequirement(const size_t sz, const int fill) {
    if (fill >= 0) return 0;
    size_t offset = (size_t)(-fill) - 1;
    if (offset < sizeof(optimization_level) / sizeof(*optimization_level)) return sz <= optimization_level[offset];
    return 0;
}

static inline int sizeMeetsSafetyLimit(size_t sz) { return sz <= SIZE_SAFETY_LIMIT; }

// Decides whether one more entry of sz bytes may join the node. A null node answers no, which lets
// callers pass an absent neighbour or the head of an empty list and fall through to creating a
// node.
static int _quicklistNodeAllowInsert(const quicklistNode *node, const int fill, const size_t sz) {
    if (!node) return 0;

    // Estimate of the new entry's prevlen and encoding header.
    size_t ziplist_overhead = (sz < 254) ? 1 : 5;
    if (sz < 64) {
        ziplist_overhead += 1;
    } else if (sz < 16384) {
        ziplist_overhead += 2;
    } else {
        ziplist_overhead += 5;
    }

    // Example with fill -2: a node of 8000 bytes and a 100-byte value need 1 + 2 bytes of
    // overhead, giving 8103, which is within 8192. A 200-byte value would give 8203 and be
    // refused.
    size_t new_sz = node->sz + sz + ziplist_overhead;
    if (_quicklistNodeSizeMeetsOptimizationRequirement(new_sz, fill)) return 1;
    if (!sizeMeetsSafetyLimit(new_sz)) return 0;
    // Reached with a negative fill only when its byte limit has failed; the comparison then fails
    // too, as a count is never below a negative number.
    if ((int)node->count < fill) return 1;
    return 0;
}

// Merge counterpart of _quicklistNodeAllowInsert. With fill -2, nodes of 5000 and 3000 bytes give
// 5000 + 3000 - 11 = 7989 and may be joined.
static int _quicklistNodeAllowMerge(const quicklistNode *a, const quicklistNode *b, const int fill) {
    if (!a || !b) return 0;

    // Both carry a header and an end byte; the merged list has one of each.
    size_t merge_sz = (size_t)a->sz + b->sz - EMPTY_ZIPLIST_BYTES;
    if (_quicklistNodeSizeMeetsOptimizationRequirement(merge_sz, fill)) return 1;
    if (!sizeMeetsSafetyLimit(merge_sz)) return 0;
    // Here the sum is the final count, so reaching the fill exactly is allowed; the insert test
    // uses a strict comparison because its entry is not yet counted.
    if ((int)(a->count + b->count) <= fill) return 1;
    return 0;
}

// Returns 1 when a new head node was created and 0 when the value went into the existing one. No
// decompression is needed because the head is kept raw.
int quicklistPushHead(quicklist *ql, const void *value, size_t sz) {
    quicklistNode *orig_head = ql->head;
    serverAssert(sz < UINT32_MAX);
    if (_quicklistNodeAllowInsert(ql->head, ql->fill, sz)) {
        ql->head->zl = ziplistPush(ql->head->zl, (const unsigned char *)value, (unsigned int)sz, ZIPLIST_HEAD);
        quicklistNodeUpdateSz(ql->head);
    } else {
        quicklistNode *node = quicklistCreateNode();
        node->zl = ziplistPush(ziplistNew(), (const unsigned char *)value, (unsigned int)sz, ZIPLIST_HEAD);
        quicklistNodeUpdateSz(node);
        _quicklistInsertNodeBefore(ql, ql->head, node);
    }
    ql->count++;
    // In both branches ql->head is by now the node that received the value, so one increment
    // covers a reused node and a new one that started at 0.
    ql->head->count++;
    return (orig_head != ql->head);
}

// Mirror of quicklistPushHead for the other end, returning 1 when the tail node is new.
int quicklistPushTail(quicklist *ql, const void *value, size_t sz) {
    quicklistNode *orig_tail = ql->tail;
    serverAssert(sz < UINT32_MAX);
    if (_quicklistNodeAllowInsert(ql->tail, ql->fill, sz)) {
        ql->tail->zl = ziplistPush(ql->tail->zl, (const unsigned char *)value, (unsigned int)sz, ZIPLIST_TAIL);
        quicklistNodeUpdateSz(ql->tail);
    } else {
        quicklistNode *node = quicklistCreateNode();
        node->zl = ziplistPush(ziplistNew(), (const unsigned char *)value, (unsigned int)sz, ZIPLIST_TAIL);
        quicklistNodeUpdateSz(node);
        _quicklistInsertNodeAfter(ql, ql->tail, node);
    }
    ql->count++;
    ql->tail->count++;
    return (orig_tail != ql->tail);
}

// A where value other than the two constants leaves the list unchanged.
void quicklistPush(quicklist *ql, const void *value, size_t sz, int where) {
    if (where == QUICKLIST_HEAD) {
        quicklistPushHead(ql, value, sz);
    } else if (where == QUICKLIST_TAIL) {
        quicklistPushTail(ql, value, sz);
    }
}

// Takes ownership of zl. The caller guarantees that count matches its entries and fits the node's
// 16-bit field.
static void quicklistAppendNode(quicklist *ql, unsigned char *zl, unsigned int count) {
    quicklistNode *node = quicklistCreateNode();
    node->zl = zl;
    node->count = count;
    node->sz = (unsigned int)ziplistBlobLen(zl);
    _quicklistInsertNodeAfter(ql, ql->tail, node);
    ql->count += count;
}

// A loaded ziplist may validly hold more than 65535 entries (its header count saturates),
// which the node's 16-bit count cannot represent: such a ziplist is cut into nodes of at
// most 65535 entries, each one reallocation of a copy and one delete.
void quicklistAppendZiplist(quicklist *ql, unsigned char *zl) {
    unsigned int total = ziplistLen(zl);
    if (total == 0) {
        zfree(zl);  // a node is never empty
        return;
    }
    // Example: 70000 entries become one node of 65535 and a remainder of 4465. The front part is
    // appended before the rest, which preserves the order.
    while (total > QL_NODE_MAX_COUNT) {
        size_t bytes = ziplistBlobLen(zl);
        unsigned char *head = (unsigned char *)zmalloc(bytes);
        memcpy(head, zl, bytes);
        head = ziplistDeleteRange(head, QL_NODE_MAX_COUNT, UINT_MAX);
        zl = ziplistDeleteRange(zl, 0, QL_NODE_MAX_COUNT);
        quicklistAppendNode(ql, head, QL_NODE_MAX_COUNT);
        total -= QL_NODE_MAX_COUNT;
    }
    quicklistAppendNode(ql, zl, total);
}

// Re-adds the entries one at a time so that this list's fill decides the node sizes, unlike
// quicklistAppendZiplist, which adopts the ziplist whole. Consumes zl, which must not belong to a
// node of ql.
quicklist *quicklistAppendValuesFromZiplist(quicklist *ql, unsigned char *zl) {
    unsigned char *value;
    unsigned int sz;
    long long longval;
    char longstr[32] = {0};

    unsigned char *p = ziplistIndex(zl, 0);
    while (ziplistGet(p, &value, &sz, &longval)) {
        if (!value) {
            // An integer entry has no bytes to point at, so it is printed to text first; the
            // 32-byte buffer holds any 64-bit value with its sign.
            sz = ll2string(longstr, sizeof(longstr), longval);
            value = (unsigned char *)longstr;
        }
        quicklistPushTail(ql, value, sz);
        p = ziplistNext(zl, p);
    }
    zfree(zl);
    return ql;
}

quicklist *quicklistCreateFromZiplist(int fill, int compress, unsigned char *zl) {
    return quicklistAppendValuesFromZiplist(quicklistNew(fill, compress), zl);
}

// Unlinks and frees a node. Its remaining count is subtracted from the list total, so callers that
// have already accounted for the entries, or moved them elsewhere, must set the node's count to 0
// first.
static void __quicklistDelNode(quicklist *ql, quicklistNode *node) {
    // Bookmarks follow the node's successor, or go when there is none. Several may name
    // the same node; none may be left pointing at the freed one.
    quicklistBookmark *bm;
    while ((bm = _quicklistBookmarkFindByNode(ql, node)) != NULL) {
        bm->node = node->next;
        if (!bm->node) _quicklistBookmarkDelete(ql, bm);
    }

    if (node->next) node->next->prev = node->prev;
    if (node->prev) node->prev->next = node->next;
    if (node == ql->tail) ql->tail = node->prev;
    if (node == ql->head) ql->head = node->next;

    // Counts first: the depth pass reads len.
    ql->len--;
    ql->count -= node->count;

    // No particular node is passed: the purpose is to inflate a node that the removal has shifted
    // into the raw zone and to compress at the inner boundary.
    __quicklistCompress(ql, NULL);

    zfree(node->zl);
    zfree(node);
}

// Deletes the entry at *p and returns 1 if that emptied and freed the node, after which node and
// *p must not be used. The node must be raw. Otherwise *p is updated by ziplistDelete, since the
// ziplist may have moved.
int quicklistDelIndex(quicklist *ql, quicklistNode *node, unsigned char **p) {
    int gone = 0;
    node->zl = ziplistDelete(node->zl, p);
    node->count--;
    if (node->count == 0) {
        gone = 1;
        __quicklistDelNode(ql, node);
    } else {
        quicklistNodeUpdateSz(node);
    }
    // Counts the deleted entry in both cases. When the node went away its count was already 0, so
    // __quicklistDelNode subtracted nothing and the entry is not counted twice.
    ql->count--;
    return gone;
}

void quicklistDelEntry(quicklistIter *iter, quicklistEntry *entry) {
    // The neighbours are saved first because the deletion may free the node they are read from.
    quicklistNode *prev = entry->node->prev;
    quicklistNode *next = entry->node->next;
    int deleted_node = quicklistDelIndex(iter->qlist, entry->node, &entry->zi);

    // The next step re-locates by offset; without a node change the offset already names
    // the entry that followed the deleted one.
    iter->zi = NULL;
    if (deleted_node) {
        if (iter->direction == AL_START_HEAD) {
            iter->current = next;
            iter->offset = 0;
        } else if (iter->direction == AL_START_TAIL) {
            iter->current = prev;
            iter->offset = -1;
        }
    }
}

// Returns 0 for an index out of range. quicklistIndex has opened the node for use, so
// quicklistCompress must follow the edit to put a formerly compressed node back.
int quicklistReplaceAtIndex(quicklist *ql, long index, const void *data, size_t sz) {
    quicklistEntry entry;
    if (quicklistIndex(ql, index, &entry)) {
        // No room test: a replaced value may leave the node above its fill limit.
        entry.node->zl = ziplistReplace(entry.node->zl, entry.zi, (const unsigned char *)data, (unsigned int)sz);
        quicklistNodeUpdateSz(entry.node);
        quicklistCompress(ql, entry.node);
        return 1;
    }
    return 0;
}

// Splits node at offset. With after, node keeps 0..offset and the new node the rest;
// otherwise node keeps offset..end and the new node 0..offset-1.
// Requires: node is raw and 0 <= offset < node->count.
static quicklistNode *_quicklistSplitNode(quicklistNode *node, int offset, int after) {
    serverAssert(node->encoding == QUICKLIST_NODE_ENCODING_RAW);
    serverAssert(offset >= 0 && static_cast<unsigned>(offset) < node->count);
    size_t zl_sz = node->sz;

    quicklistNode *new_node = quicklistCreateNode();
    new_node->zl = (unsigned char *)zmalloc(zl_sz);
    memcpy(new_node->zl, node->zl, zl_sz);

    // Both nodes start with all entries and each drops the other's share. With 5 entries and
    // offset 2, after set: node deletes from 3 on and keeps 0..2, the new node deletes the first 3
    // and keeps 3..4. Without after: node drops the first 2 and keeps 2..4, the new node keeps
    // 0..1.
    int orig_start = after ? offset + 1 : 0;
    unsigned int orig_extent = after ? UINT_MAX : (unsigned int)offset;
    int new_start = after ? 0 : offset;
    unsigned int new_extent = after ? (unsigned int)(offset + 1) : UINT_MAX;

    node->zl = ziplistDeleteRange(node->zl, orig_start, orig_extent);
    node->count = ziplistLen(node->zl);
    quicklistNodeUpdateSz(node);

    new_node->zl = ziplistDeleteRange(new_node->zl, new_start, new_extent);
    new_node->count = ziplistLen(new_node->zl);
    quicklistNodeUpdateSz(new_node);

    return new_node;
}

// Merges b into a or a into b (ziplistMerge keeps the longer) and removes the consumed
// node. Returns the survivor, or null when nothing was merged.
static quicklistNode *_quicklistZiplistMerge(quicklist *ql, quicklistNode *a, quicklistNode *b) {
    quicklistDecompressNode(a);
    quicklistDecompressNode(b);
    if (ziplistMerge(&a->zl, &b->zl)) {
        quicklistNode *keep = NULL, *nokeep = NULL;
        // On success ziplistMerge has set the pointer of the consumed list to null, and that
        // identifies the node to drop.
        if (!a->zl) {
            nokeep = a;
            keep = b;
        } else {
            nokeep = b;
            keep = a;
        }
        keep->count = ziplistLen(keep->zl);
        quicklistNodeUpdateSz(keep);

        // The entries live on in the kept node, so the dropped node must not take them off the
        // list total.
        nokeep->count = 0;
        __quicklistDelNode(ql, nokeep);
        quicklistCompress(ql, keep);
        return keep;
    }
    return NULL;
}

// After a split, join center's neighbours where the fill allows, so nodes stay near
// their limit: prev-prev with prev, next with next-next, prev with center, then the
// result with its next node.
static void _quicklistMergeNodes(quicklist *ql, quicklistNode *center) {
    int fill = ql->fill;
    quicklistNode *prev = NULL, *prev_prev = NULL, *next = NULL, *next_next = NULL, *target = NULL;

    // Center is the node that was split. The new part is its next node when the insert was after
    // the entry, and its previous node otherwise.
    if (center->prev) {
        prev = center->prev;
        if (center->prev->prev) prev_prev = center->prev->prev;
    }
    if (center->next) {
        next = center->next;
        if (center->next->next) next_next = center->next->next;
    }

    if (_quicklistNodeAllowMerge(prev, prev_prev, fill)) {
        _quicklistZiplistMerge(ql, prev_prev, prev);
        // Either of the two nodes may have been freed by the merge, so the saved pointers are
        // dropped and the later step reads center->prev afresh.
        prev_prev = prev = NULL;
    }
    if (_quicklistNodeAllowMerge(next, next_next, fill)) {
        _quicklistZiplistMerge(ql, next, next_next);
        next = next_next = NULL;
    }
    if (_quicklistNodeAllowMerge(center, center->prev, fill)) {
        target = _quicklistZiplistMerge(ql, center->prev, center);
        center = NULL;
    } else {
        target = center;
    }
    if (_quicklistNodeAllowMerge(target, target->next, fill)) _quicklistZiplistMerge(ql, target, target->next);
}

// Inserts a value beside the entry, trying in order: the entry's own node, the adjacent node if
// the position is at that edge, a new node between two full ones, and finally a split. The entry
// must come from a current lookup, because zi has to point into the node's present ziplist; after
// the insert it may be stale.
void _quicklistInsert(quicklist *ql, quicklistEntry *entry, const void *value, size_t sz, int after) {
    int full = 0, at_tail = 0, at_head = 0, full_next = 0, full_prev = 0;
    int fill = ql->fill;
    quicklistNode *node = entry->node;
    quicklistNode *new_node = NULL;
    const unsigned char *v = (const unsigned char *)value;
    serverAssert(sz < UINT32_MAX);

    // Handles inserting into an empty list, where there is no entry to stand beside; linking sets
    // both head and tail.
    if (!node) {
        new_node = quicklistCreateNode();
        new_node->zl = ziplistPush(ziplistNew(), v, (unsigned int)sz, ZIPLIST_HEAD);
        new_node->count++;
        quicklistNodeUpdateSz(new_node);
        __quicklistInsertNode(ql, NULL, new_node, after);
        ql->count++;
        return;
    }

    // An entry located from the tail carries a negative offset; the split and the end
    // tests below need it counted from the head.
    int offset = entry->offset < 0 ? entry->offset + (int)node->count : entry->offset;

    if (!_quicklistNodeAllowInsert(node, fill, sz)) full = 1;

    if (after && offset == (int)node->count - 1) {
        at_tail = 1;
        // An absent neighbour also sets this flag, which is why the branches below test the
        // neighbour pointer as well.
        if (!_quicklistNodeAllowInsert(node->next, fill, sz)) full_next = 1;
    }
    if (!after && offset == 0) {
        at_head = 1;
        if (!_quicklistNodeAllowInsert(node->prev, fill, sz)) full_prev = 1;
    }

    if (!full && after) {
        quicklistDecompressNodeForUse(node);
        unsigned char *next = ziplistNext(node->zl, entry->zi);
        // No following entry means the position is the end of the ziplist, so the value is pushed
        // at the tail.
        if (next == NULL) {
            node->zl = ziplistPush(node->zl, v, (unsigned int)sz, ZIPLIST_TAIL);
        } else {
            node->zl = ziplistInsert(node->zl, next, v, (unsigned int)sz);
        }
        node->count++;
        quicklistNodeUpdateSz(node);
        quicklistCompress(ql, node);
    } else if (!full && !after) {
        quicklistDecompressNodeForUse(node);
        node->zl = ziplistInsert(node->zl, entry->zi, v, (unsigned int)sz);
        node->count++;
        quicklistNodeUpdateSz(node);
        quicklistCompress(ql, node);
    } else if (full && at_tail && node->next && !full_next && after) {
        new_node = node->next;
        quicklistDecompressNodeForUse(new_node);
        new_node->zl = ziplistPush(new_node->zl, v, (unsigned int)sz, ZIPLIST_HEAD);
        new_node->count++;
        quicklistNodeUpdateSz(new_node);
        quicklistCompress(ql, new_node);
    } else if (full && at_head && node->prev && !full_prev && !after) {
        new_node = node->prev;
        quicklistDecompressNodeForUse(new_node);
        new_node->zl = ziplistPush(new_node->zl, v, (unsigned int)sz, ZIPLIST_TAIL);
        new_node->count++;
        quicklistNodeUpdateSz(new_node);
        quicklistCompress(ql, new_node);
    } else if (full && ((at_tail && node->next && full_next && after) ||
                        (at_head && node->prev && full_prev && !after))) {
        new_node = quicklistCreateNode();
        new_node->zl = ziplistPush(ziplistNew(), v, (unsigned int)sz, ZIPLIST_HEAD);
        new_node->count++;
        quicklistNodeUpdateSz(new_node);
        __quicklistInsertNode(ql, node, new_node, after);
    } else if (full) {
        quicklistDecompressNodeForUse(node);
        new_node = _quicklistSplitNode(node, offset, after);
        // The value goes to the side of the new node that faces the split, next to the entry it
        // was inserted beside.
        new_node->zl = ziplistPush(new_node->zl, v, (unsigned int)sz, after ? ZIPLIST_HEAD : ZIPLIST_TAIL);
        new_node->count++;
        quicklistNodeUpdateSz(new_node);
        __quicklistInsertNode(ql, node, new_node, after);
        _quicklistMergeNodes(ql, node);
    }

    ql->count++;
}

void quicklistInsertBefore(quicklist *ql, quicklistEntry *entry, const void *value, size_t sz) {
    _quicklistInsert(ql, entry, value, sz, 0);
}

void quicklistInsertAfter(quicklist *ql, quicklistEntry *entry, const void *value, size_t sz) {
    _quicklistInsert(ql, entry, value, sz, 1);
}

// Deletes up to count entries from start towards the tail and returns 1 if it deleted something. A
// negative start counts from the tail. A start outside the list returns 0 rather than being
// clamped, while a count that is too large is cut down.
int quicklistDelRange(quicklist *ql, const long start, const long count) {
    if (count <= 0) return 0;

    unsigned long extent = count;
    if (start >= 0) {
        if ((unsigned long)start >= ql->count) return 0;
        if (extent > ql->count - (unsigned long)start) extent = ql->count - (unsigned long)start;
    } else {
        // Number of entries from start to the tail, so start -3 with count 10 deletes 3. Adding 1
        // before negating avoids overflow for the smallest long.
        unsigned long back = (unsigned long)(-(start + 1)) + 1;
        if (extent > back) extent = back;
    }

    quicklistEntry entry;
    if (!quicklistIndex(ql, start, &entry)) return 0;

    quicklistNode *node = entry.node;
    // Example with two nodes of 4 entries, start 2 and count 4: the first pass deletes 4 - 2 = 2
    // entries, the second starts at offset 0 and deletes the remaining 2.
    while (extent) {
        quicklistNode *next = node->next;
        unsigned long del;
        int delete_entire_node = 0;
        // Whole nodes are dropped without opening their ziplists. __quicklistDelNode adjusts the
        // list total in this case, whereas the partial path below does it by hand.
        if (entry.offset == 0 && extent >= node->count) {
            delete_entire_node = 1;
            del = node->count;
        } else if (entry.offset >= 0 && extent + entry.offset >= node->count) {
            del = node->count - entry.offset;
        } else if (entry.offset < 0) {
            // From a negative offset to the node's end.
            del = -entry.offset;
            if (del > extent) del = extent;
        } else {
            del = extent;
        }

        if (delete_entire_node) {
            __quicklistDelNode(ql, node);
        } else {
            quicklistDecompressNodeForUse(node);
            node->zl = ziplistDeleteRange(node->zl, entry.offset, (unsigned int)del);
            quicklistNodeUpdateSz(node);
            node->count -= del;
            ql->count -= del;
            // Reached when a negative offset covers the complete node, for example -4 in a node of
            // 4, since the whole-node test above accepts only offset 0. The count is 0 by now, so
            // the total is not reduced again.
            if (node->count == 0) {
                __quicklistDelNode(ql, node);
            } else {
                quicklistCompress(ql, node);
            }
        }

        extent -= del;
        node = next;
        // Nodes after the first are always entered at their first entry.
        entry.offset = 0;
    }
    return 1;
}

int quicklistCompare(unsigned char *p1, const unsigned char *p2, int p2_len) {
    return ziplistCompare(p1, p2, p2_len);
}

// Any direction other than AL_START_HEAD walks from the tail. No node is opened until the first
// quicklistNext. The caller must release the iterator, which also puts the current node back.
quicklistIter *quicklistGetIterator(quicklist *ql, int direction) {
    quicklistIter *iter = (quicklistIter *)zmalloc(sizeof(*iter));
    if (direction == AL_START_HEAD) {
        iter->current = ql->head;
        iter->offset = 0;
    } else {
        iter->current = ql->tail;
        iter->offset = -1;
    }
    iter->direction = direction;
    iter->qlist = ql;
    iter->zi = NULL;
    return iter;
}

// Returns null when idx is out of range, which quicklistNext accepts as a finished walk. With zi
// null, the first quicklistNext yields the entry at idx itself, not its neighbour.
quicklistIter *quicklistGetIteratorAtIdx(quicklist *ql, const int direction, const long long idx) {
    quicklistEntry entry;
    if (quicklistIndex(ql, idx, &entry)) {
        quicklistIter *base = quicklistGetIterator(ql, direction);
        base->zi = NULL;
        base->current = entry.node;
        base->offset = entry.offset;
        return base;
    }
    return NULL;
}

void quicklistReleaseIterator(quicklistIter *iter) {
    // A walk that stopped early still has its node open; one that ran to the end has current null
    // and nothing to restore.
    if (iter->current) quicklistCompress(iter->qlist, iter->current);
    zfree(iter);
}

// Fills entry and returns 1, or returns 0 at the end. A string value points into the node's
// ziplist, so it must be used before that node is changed or recompressed. During a walk, delete
// through quicklistDelEntry, which resets the saved position; other edits can leave zi stale.
int quicklistNext(quicklistIter *iter, quicklistEntry *entry) {
    initEntry(entry);
    if (!iter) return 0;
    entry->qlist = iter->qlist;

    while (iter->current) {
        entry->node = iter->current;
        if (!iter->zi) {
            // First step in this node.
            quicklistDecompressNodeForUse(iter->current);
            // Also taken after quicklistDelEntry cleared zi, in which case the saved offset finds
            // the next entry without advancing.
            iter->zi = ziplistIndex(iter->current->zl, (int)iter->offset);
        } else if (iter->direction == AL_START_HEAD) {
            iter->zi = ziplistNext(iter->current->zl, iter->zi);
            iter->offset += 1;
        } else {
            iter->zi = ziplistPrev(iter->current->zl, iter->zi);
            iter->offset -= 1;
        }

        entry->zi = iter->zi;
        entry->offset = (int)iter->offset;
        if (iter->zi) {
            ziplistGet(entry->zi, &entry->value, &entry->sz, &entry->longval);
            return 1;
        }

        // This node is done: put it back and move on.
        quicklistCompress(iter->qlist, iter->current);
        if (iter->direction == AL_START_HEAD) {
            iter->current = iter->current->next;
            iter->offset = 0;
        } else {
            iter->current = iter->current->prev;
            iter->offset = -1;
        }
        // The pointer belongs to the node just left; null makes the next turn locate the first or
        // last entry of the new node.
        iter->zi = NULL;
    }
    entry->node = NULL;
    return 0;
}

// Copies the nodes in whatever encoding they have, without inflating them first. Bookmarks are not
// copied, and recompress starts at 0 in each new node.
quicklist *quicklistDup(quicklist *orig) {
    quicklist *copy = quicklistNew(orig->fill, orig->compress);

    for (quicklistNode *current = orig->head; current; current = current->next) {
        quicklistNode *node = quicklistCreateNode();
        if (current->encoding == QUICKLIST_NODE_ENCODING_LZF) {
            quicklistLZF *lzf = (quicklistLZF *)current->zl;
            // For a compressed node sz is the inflated length, so the block to copy is measured
            // from the LZF header instead.
            size_t lzf_sz = sizeof(*lzf) + lzf->sz;
            node->zl = (unsigned char *)zmalloc(lzf_sz);
            memcpy(node->zl, current->zl, lzf_sz);
        } else {
            node->zl = (unsigned char *)zmalloc(current->sz);
            memcpy(node->zl, current->zl, current->sz);
        }
        node->count = current->count;
        copy->count += node->count;
        node->sz = current->sz;
        node->encoding = current->encoding;
        _quicklistInsertNodeAfter(copy, copy->tail, node);
    }
    return copy;
}

// Finds the entry at idx, where -1 is the last one, and returns 0 when out of range. The node
// found is left raw and flagged if it was compressed, so callers should finish with
// quicklistCompress.
int quicklistIndex(quicklist *ql, const long long idx, quicklistEntry *entry) {
    int forward = idx < 0 ? 0 : 1;
    // Maps -1 to 0, -2 to 1 and so on, as a distance from the tail; adding 1 first avoids overflow
    // for the smallest value.
    unsigned long long index = forward ? (unsigned long long)idx : (unsigned long long)(-(idx + 1));

    initEntry(entry);
    entry->qlist = ql;
    if (index >= ql->count) return 0;

    // Skip whole nodes by their counts from the end the index counts from.
    quicklistNode *n = forward ? ql->head : ql->tail;
    unsigned long long accum = 0;
    while (n) {
        if ((accum + n->count) > index) break;
        accum += n->count;
        n = forward ? n->next : n->prev;
    }
    if (!n) return 0;

    entry->node = n;
    // Example with nodes of 3, 4 and 5 entries: idx 5 skips 3 and gives offset 2 in the second
    // node. Idx -7 becomes distance 6, skips 5 from the tail and gives offset -2 in that node,
    // which is the same entry.
    if (forward) {
        entry->offset = (int)(index - accum);
    } else {
        entry->offset = (int)(-(long long)(index - accum) - 1);
    }

    quicklistDecompressNodeForUse(entry->node);
    entry->zi = ziplistIndex(entry->node->zl, entry->offset);
    if (!ziplistGet(entry->zi, &entry->value, &entry->sz, &entry->longval)) serverPanic("quicklist index out of node");
    return 1;
}

// Moves the last entry to the front by pushing a copy first and deleting the original second. In
// that order the source bytes are still there during the push, and a single node is not emptied
// and freed midway.
void quicklistRotate(quicklist *ql) {
    if (ql->count <= 1) return;

    unsigned char *p = ziplistIndex(ql->tail->zl, -1);
    unsigned char *value, *tmp;
    long long longval;
    unsigned int sz;
    char longstr[32] = {0};
    ziplistGet(p, &tmp, &sz, &longval);

    if (tmp == NULL) {
        sz = ll2string(longstr, sizeof(longstr), longval);
        value = (unsigned char *)longstr;
    } else if (ql->len == 1) {
        // Pushing into the same ziplist may move it under tmp.
        value = (unsigned char *)zmalloc(sz);
        memcpy(value, tmp, sz);
    } else {
        value = tmp;
    }

    quicklistPushHead(ql, value, sz);

    // With a single node the push changed the same ziplist, so the old pointer is no longer valid.
    // If the push created a second node, the tail's ziplist was untouched and p still holds.
    if (ql->len == 1) p = ziplistIndex(ql->tail->zl, -1);

    quicklistDelIndex(ql, ql->tail, &p);
    // Only the copy made for the single-node case was allocated; the other two sources are the
    // local buffer and the ziplist itself.
    if (value != (unsigned char *)longstr && value != tmp) zfree(value);
}

// Removes an entry from one end. A string is handed to saver and returned through data and sz; an
// integer is returned through sval with data null. Returns 0 on an empty list, leaving the outputs
// untouched.
int quicklistPopCustom(quicklist *ql, int where, unsigned char **data, unsigned int *sz, long long *sval,
                       void *(*saver)(unsigned char *data, unsigned int sz)) {
    unsigned char *p;
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    int pos = (where == QUICKLIST_HEAD) ? 0 : -1;

    if (ql->count == 0) return 0;

    if (data) *data = NULL;
    if (sz) *sz = 0;
    if (sval) *sval = -123456789;

    quicklistNode *node;
    if (where == QUICKLIST_HEAD && ql->head) {
        node = ql->head;
    } else if (where == QUICKLIST_TAIL && ql->tail) {
        node = ql->tail;
    } else {
        return 0;
    }

    // The end nodes are never compressed.
    p = ziplistIndex(node->zl, pos);
    if (ziplistGet(p, &vstr, &vlen, &vlong)) {
        if (vstr) {
            // The saver must copy the bytes, because the deletion below overwrites or frees the
            // memory they sit in.
            if (data) *data = (unsigned char *)saver(vstr, vlen);
            if (sz) *sz = vlen;
        } else {
            if (data) *data = NULL;
            if (sval) *sval = vlong;
        }
        quicklistDelIndex(ql, node, &p);
        return 1;
    }
    return 0;
}

// Makes an exact copy of sz bytes with no terminator added.
static void *_quicklistSaver(unsigned char *data, unsigned int sz) {
    unsigned char *vstr;
    if (data) {
        vstr = (unsigned char *)zmalloc(sz);
        memcpy(vstr, data, sz);
        return vstr;
    }
    return NULL;
}

// As quicklistPopCustom, with a heap copy of a string value that the caller must free with zfree.
// Null data after a return of 1 means the value was an integer, given in slong.
int quicklistPop(quicklist *ql, int where, unsigned char **data, unsigned int *sz, long long *slong) {
    unsigned char *vstr = NULL;
    unsigned int vlen = 0;
    long long vlong = 0;
    if (ql->count == 0) return 0;
    int ret = quicklistPopCustom(ql, where, &vstr, &vlen, &vlong, _quicklistSaver);
    if (data) *data = vstr;
    if (slong) *slong = vlong;
    if (sz) *sz = vlen;
    return ret;
}

// Adds a bookmark, or moves an existing one of that name to node. Adding one may relocate the list
// header, so *ql_ref is updated and every other copy of the old pointer, such as the one in an
// iterator, becomes invalid.
int quicklistBookmarkCreate(quicklist **ql_ref, const char *name, quicklistNode *node) {
    quicklist *ql = *ql_ref;
    if (ql->bookmark_count >= QL_MAX_BM) return 0;
    quicklistBookmark *bm = _quicklistBookmarkFindByName(ql, name);
    if (bm) {
        bm->node = node;
        return 1;
    }
    ql = (quicklist *)zrealloc(ql, sizeof(quicklist) + (ql->bookmark_count + 1) * sizeof(quicklistBookmark));
    *ql_ref = ql;
    ql->bookmarks[ql->bookmark_count].node = node;
    // The bookmark owns its own copy of the name, which is freed when the bookmark is deleted or
    // the list is cleared.
    ql->bookmarks[ql->bookmark_count].name = zstrdup(name);
    ql->bookmark_count++;
    return 1;
}

// Returns null for an unknown name. The node may differ from the one originally marked, since
// removing a node moves its bookmarks to the successor.
quicklistNode *quicklistBookmarkFind(quicklist *ql, const char *name) {
    quicklistBookmark *bm = _quicklistBookmarkFindByName(ql, name);
    if (!bm) return NULL;
    return bm->node;
}

int quicklistBookmarkDelete(quicklist *ql, const char *name) {
    quicklistBookmark *bm = _quicklistBookmarkFindByName(ql, name);
    if (!bm) return 0;
    _quicklistBookmarkDelete(ql, bm);
    return 1;
}

static quicklistBookmark *_quicklistBookmarkFindByName(quicklist *ql, const char *name) {
    for (unsigned int i = 0; i < ql->bookmark_count; i++) {
        if (!strcmp(ql->bookmarks[i].name, name)) return &ql->bookmarks[i];
    }
    return NULL;
}

// Returns the first match only; __quicklistDelNode repeats the search until no bookmark names the
// node, which also copes with deletions shifting the array.
static quicklistBookmark *_quicklistBookmarkFindByNode(quicklist *ql, quicklistNode *node) {
    for (unsigned int i = 0; i < ql->bookmark_count; i++) {
        if (ql->bookmarks[i].node == node) return &ql->bookmarks[i];
    }
    return NULL;
}

// The allocation is not shrunk; the next create reuses the space.
static void _quicklistBookmarkDelete(quicklist *ql, quicklistBookmark *bm) {
    unsigned int index = (unsigned int)(bm - ql->bookmarks);
    zfree(bm->name);
    // Lowering the count first makes count - index the number of bookmarks behind this one.
    // Deleting index 1 of 3 leaves a count of 2 and moves 2 - 1 = 1 element down. Pointers to
    // later bookmarks are stale afterwards.
    ql->bookmark_count--;
    memmove(bm, bm + 1, (ql->bookmark_count - index) * sizeof(*bm));
}

// Frees the names and brings the count to 0, so a second call does nothing. The array itself is
// part of the list's block and stays allocated.
void quicklistBookmarksClear(quicklist *ql) {
    while (ql->bookmark_count) zfree(ql->bookmarks[--ql->bookmark_count].name);
}
