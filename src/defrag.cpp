// Active defragmentation: the cycle, the key walk over every type and encoding, and the
// later list for large values.

#include "defrag.h"

#include <cstring>
#include <mutex>

#include "adlist.h"
#include "dict.h"
#include "latency.h"
#include "object.h"
#include "quicklist.h"
#include "rax.h"
#include "sds.h"
#include "serverlog.h"
#include "stream.h"
#include "zmalloc.h"
#include "zset.h"

namespace {

bool s_fAlwaysMove = false;

// Position of the pass; it survives between slices.
int current_db = -1;
unsigned long cursor = 0;
quarvDb *s_db = nullptr;
long long start_scan = 0;
long long start_stat = 0;
// The key at the head of the current database's later list while it is being worked on
// (the list owns it), and the scan cursor within its value.
sds defrag_later_current_key = nullptr;
unsigned long defrag_later_cursor = 0;
// The last stream node key a slice reached.
unsigned char last[16];

// Moves of radix tree nodes made by the tree iterator's callback, which takes no context;
// each walk saves and restores it around itself, since walks nest (a stream's groups).
long s_raxMoves = 0;

// A value too large to do at once: its later elements are walked in steps.
bool tooLarge(unsigned long elements) { return elements > cserver.active_defrag_max_scan_fields; }

// The layout sequence of a table moves around a relink, so that a reader peeking without
// the lock (dictPeekChains) drops what it read across an entry freed here.
void layoutChangeBegin(dict *d) { __atomic_fetch_add(&d->layoutseq, 1, __ATOMIC_ACQ_REL); }
void layoutChangeEnd(dict *d) { __atomic_fetch_add(&d->layoutseq, 1, __ATOMIC_RELEASE); }

// A dict whose struct may move: nobody else holds it (a reference, a pending step, a safe
// iterator's pause).
bool dictMovable(const dict *d) {
    return d->refcount.load(std::memory_order_relaxed) == 1 && d->asyncdata == nullptr &&
           d->pauserehash.load(std::memory_order_relaxed) == 0;
}

// Moves every entry of one bucket chain, relinking the link that pointed to it.
long defragBucket(dict *d, dictEntry **bucketref) {
    long defragged = 0;
    layoutChangeBegin(d);
    while (*bucketref != nullptr) {
        dictEntry *de = *bucketref;
        if (auto *newde = static_cast<dictEntry *>(activeDefragAlloc(de))) {
            *bucketref = newde;
            de = newde;
            defragged++;
        }
        bucketref = &de->next;
    }
    layoutChangeEnd(d);
    return defragged;
}

// The bucket arrays of a table; null and empty sub-tables are skipped.
long dictDefragTables(dict *d) {
    long defragged = 0;
    layoutChangeBegin(d);
    for (dictht &ht : d->ht) {
        if (ht.table == nullptr) continue;
        if (auto *newtable = static_cast<dictEntry **>(activeDefragAlloc(ht.table))) {
            ht.table = newtable;
            defragged++;
        }
    }
    layoutChangeEnd(d);
    return defragged;
}

// A dict's struct and bucket arrays, when nothing else holds it.
long defragDictStruct(dict **pd) {
    if (!dictMovable(*pd)) return 0;
    long defragged = 0;
    if (auto *newd = static_cast<dict *>(activeDefragAlloc(*pd))) {
        *pd = newd;
        defragged++;
    }
    return defragged + dictDefragTables(*pd);
}

// What the elements of a collection dict hold.
enum class DictVal { None, Sds };

struct DictScanCtx {
    dict *d;
    DictVal valtype;
    long defragged;
};

void sdsDictEntryCallback(void *privdata, const dictEntry *cde) {
    auto *ctx = static_cast<DictScanCtx *>(privdata);
    auto *de = const_cast<dictEntry *>(cde);
    if (sds newkey = activeDefragSds(static_cast<sds>(de->key))) {
        de->key = newkey;
        ctx->defragged++;
    }
    if (ctx->valtype == DictVal::Sds && de->v.val != nullptr) {
        if (sds newval = activeDefragSds(static_cast<sds>(de->v.val))) {
            de->v.val = newval;
            ctx->defragged++;
        }
    }
    g_pserver->stat_active_defrag_scanned++;
}

void dictBucketCallback(void *privdata, dictEntry **bucketref) {
    auto *ctx = static_cast<DictScanCtx *>(privdata);
    ctx->defragged += defragBucket(ctx->d, bucketref);
}

// Every element's strings and every entry of a set or hash dict, at once.
long activeDefragSdsDict(dict *d, DictVal valtype) {
    if (d->asyncdata != nullptr) return 0;
    DictScanCtx ctx{d, valtype, 0};
    unsigned long c = 0;
    do {
        c = dictScan(d, c, sdsDictEntryCallback, dictBucketCallback, &ctx);
    } while (c != 0);
    return ctx.defragged;
}

// ---- Lists ----

long activeDefragQuickListNode(quicklist *ql, quicklistNode **node_ref) {
    quicklistNode *node = *node_ref;
    long defragged = 0;
    if (auto *newnode = static_cast<quicklistNode *>(activeDefragAlloc(node))) {
        if (newnode->prev != nullptr)
            newnode->prev->next = newnode;
        else
            ql->head = newnode;
        if (newnode->next != nullptr)
            newnode->next->prev = newnode;
        else
            ql->tail = newnode;
        for (unsigned i = 0; i < ql->bookmark_count; i++) {
            if (ql->bookmarks[i].node == node) ql->bookmarks[i].node = newnode;
        }
        *node_ref = node = newnode;
        defragged++;
    }
    // The node's ziplist, or its compressed block: one allocation either way.
    if (auto *newzl = static_cast<unsigned char *>(activeDefragAlloc(node->zl))) {
        node->zl = newzl;
        defragged++;
    }
    return defragged;
}

long activeDefragQuickListNodes(quicklist *ql) {
    long defragged = 0;
    for (quicklistNode *node = ql->head; node != nullptr; node = node->next) {
        defragged += activeDefragQuickListNode(ql, &node);
    }
    return defragged;
}

void defragLater(quarvDb *db, dictEntry *kde) {
    const sds key = static_cast<sds>(dictGetKey(kde));
    listAddNodeTail(db->defrag_later, sdsnewlen(key, sdslen(key)));
}

long defragQuicklist(quarvDb *db, dictEntry *kde) {
    auto *ob = static_cast<qobj *>(dictGetVal(kde));
    serverAssert(ob->type == OBJ_LIST && ob->encoding == OBJ_ENCODING_QUICKLIST);
    long defragged = 0;
    auto *ql = static_cast<quicklist *>(ob->m_ptr);
    if (auto *newql = static_cast<quicklist *>(activeDefragAlloc(ql))) {
        ob->setptr(newql);
        ql = newql;
        defragged++;
    }
    if (tooLarge(ql->len))
        defragLater(db, kde);
    else
        defragged += activeDefragQuickListNodes(ql);
    return defragged;
}

// ---- Sorted sets ----

// Repoints the links to a moved skiplist node: the update path's forward links, the next
// node's backward link or the tail.
void zslUpdateNode(zskiplist *zsl, zskiplistNode *oldnode, zskiplistNode *newnode, zskiplistNode **update) {
    for (int i = 0; i < zsl->level; i++) {
        if (update[i]->level[i].forward == oldnode) update[i]->level[i].forward = newnode;
    }
    serverAssert(zsl->header != oldnode);
    if (newnode->level[0].forward != nullptr) {
        serverAssert(newnode->level[0].forward->backward == oldnode);
        newnode->level[0].forward->backward = newnode;
    } else {
        serverAssert(zsl->tail == oldnode);
        zsl->tail = newnode;
    }
}

// One member of a skiplist-encoded sorted set, by its dict entry: the member string (shared
// by the entry and the node) and the node, the entry's score pointer following it.
long activeDefragZsetEntry(zset *zs, dictEntry *de) {
    zskiplist *zsl = zs->zsl;
    const sds oldele = static_cast<sds>(de->key);
    const double score = *static_cast<double *>(de->v.val);
    // The update path is found while the member's text is still readable; the node itself is
    // recognised by pointer.
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        zskiplistNode *next;
        while ((next = x->level[i].forward) != nullptr && next->ele != oldele &&
               (next->score < score || (next->score == score && sdscmp(next->ele, oldele) < 0))) {
            x = next;
        }
        update[i] = x;
    }
    x = x->level[0].forward;
    serverAssert(x && score == x->score && x->ele == oldele);

    long defragged = 0;
    if (sds newele = activeDefragSds(oldele)) {
        x->ele = newele;
        de->key = newele;
        defragged++;
    }
    if (auto *newx = static_cast<zskiplistNode *>(activeDefragAlloc(x))) {
        zslUpdateNode(zsl, x, newx, update);
        de->v.val = &newx->score;
        defragged++;
    }
    return defragged;
}

struct ZsetScanCtx {
    zset *zs;
    long defragged;
};

void zsetEntryCallback(void *privdata, const dictEntry *de) {
    auto *ctx = static_cast<ZsetScanCtx *>(privdata);
    ctx->defragged += activeDefragZsetEntry(ctx->zs, const_cast<dictEntry *>(de));
    g_pserver->stat_active_defrag_scanned++;
}

void zsetBucketCallback(void *privdata, dictEntry **bucketref) {
    auto *ctx = static_cast<ZsetScanCtx *>(privdata);
    ctx->defragged += defragBucket(ctx->zs->dict, bucketref);
}

long defragZsetSkiplist(quarvDb *db, dictEntry *kde) {
    auto *ob = static_cast<qobj *>(dictGetVal(kde));
    serverAssert(ob->type == OBJ_ZSET && ob->encoding == OBJ_ENCODING_SKIPLIST);
    long defragged = 0;
    auto *zs = static_cast<zset *>(ob->m_ptr);
    if (auto *newzs = static_cast<zset *>(activeDefragAlloc(zs))) {
        ob->setptr(newzs);
        zs = newzs;
        defragged++;
    }
    if (auto *newzsl = static_cast<zskiplist *>(activeDefragAlloc(zs->zsl))) {
        zs->zsl = newzsl;
        defragged++;
    }
    // The first node's backward link is null, never the header: nothing else points at it.
    if (auto *newheader = static_cast<zskiplistNode *>(activeDefragAlloc(zs->zsl->header))) {
        zs->zsl->header = newheader;
        defragged++;
    }
    if (tooLarge(dictSize(zs->dict))) {
        defragLater(db, kde);
    } else if (zs->dict->asyncdata == nullptr) {
        ZsetScanCtx ctx{zs, 0};
        unsigned long c = 0;
        do {
            c = dictScan(zs->dict, c, zsetEntryCallback, zsetBucketCallback, &ctx);
        } while (c != 0);
        defragged += ctx.defragged;
    }
    return defragged + defragDictStruct(&zs->dict);
}

// ---- Sets and hashes ----

long defragDictValue(quarvDb *db, dictEntry *kde, DictVal valtype) {
    auto *ob = static_cast<qobj *>(dictGetVal(kde));
    auto *d = static_cast<dict *>(ob->m_ptr);
    long defragged = 0;
    if (tooLarge(dictSize(d)))
        defragLater(db, kde);
    else
        defragged += activeDefragSdsDict(d, valtype);
    defragged += defragDictStruct(&d);
    ob->setptr(d);
    return defragged;
}

long defragSet(quarvDb *db, dictEntry *kde) {
    auto *ob = static_cast<qobj *>(dictGetVal(kde));
    serverAssert(ob->type == OBJ_SET && ob->encoding == OBJ_ENCODING_HT);
    return defragDictValue(db, kde, DictVal::None);
}

long defragHash(quarvDb *db, dictEntry *kde) {
    auto *ob = static_cast<qobj *>(dictGetVal(kde));
    serverAssert(ob->type == OBJ_HASH && ob->encoding == OBJ_ENCODING_HT);
    return defragDictValue(db, kde, DictVal::Sds);
}

// The single allocation behind a compact encoding (ziplist, intset).
long defragPtr(qobj *ob) {
    if (void *newptr = activeDefragAlloc(ob->m_ptr)) {
        ob->setptr(newptr);
        return 1;
    }
    return 0;
}

// ---- Radix trees and streams ----

int defragRaxNode(raxNode **noderef) {
    if (auto *newnode = static_cast<raxNode *>(activeDefragAlloc(*noderef))) {
        *noderef = newnode;
        s_raxMoves++;
        return 1;
    }
    return 0;
}

// Called per element; returns the element's value moved, or null to leave it.
typedef void *(*raxElementCallback)(raxIterator *ri, void *privdata);

// Stores a moved value in the current element. The key exists with a value slot, so the
// insert only overwrites the slot: the tree's shape, and the iterator, stay as they were.
void raxReplaceCurrent(raxIterator *ri, void *newdata) {
    raxInsert(ri->rt, ri->key, ri->key_len, newdata, nullptr);
    ri->data = newdata;
}

// The tree struct, every node, and every value (moved as a plain allocation when defrag_data,
// or by element_cb).
long defragRadixTree(rax **raxref, bool defrag_data, raxElementCallback element_cb, void *element_cb_data) {
    long defragged = 0;
    if (auto *newrax = static_cast<rax *>(activeDefragAlloc(*raxref))) {
        *raxref = newrax;
        defragged++;
    }
    rax *rt = *raxref;
    const long savedMoves = s_raxMoves;
    s_raxMoves = 0;
    defragRaxNode(&rt->head);
    raxIterator ri;
    raxStart(&ri, rt);
    ri.node_cb = defragRaxNode;
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        void *newdata = element_cb != nullptr ? element_cb(&ri, element_cb_data) : nullptr;
        if (defrag_data && newdata == nullptr) newdata = activeDefragAlloc(ri.data);
        if (newdata != nullptr) {
            raxReplaceCurrent(&ri, newdata);
            defragged++;
        }
    }
    raxStop(&ri);
    defragged += s_raxMoves;
    s_raxMoves = savedMoves;
    return defragged;
}

struct PelCtx {
    streamCG *cg;
    streamConsumer *c;
};

struct GroupCtx {
    streamCG *cg;
    long defragged;
};

// A pending entry of a consumer: it is the group's too, so the group's tree is repointed.
void *defragStreamConsumerPendingEntry(raxIterator *ri, void *privdata) {
    auto *ctx = static_cast<PelCtx *>(privdata);
    auto *nack = static_cast<streamNACK *>(ri->data);
    nack->consumer = ctx->c;  // the consumer may have moved
    auto *newnack = static_cast<streamNACK *>(activeDefragAlloc(nack));
    if (newnack != nullptr) {
        void *prev = nullptr;
        raxInsert(ctx->cg->pel, ri->key, ri->key_len, newnack, &prev);
        serverAssert(prev == nack);
    }
    return newnack;
}

void *defragStreamConsumer(raxIterator *ri, void *privdata) {
    auto *gctx = static_cast<GroupCtx *>(privdata);
    auto *c = static_cast<streamConsumer *>(ri->data);
    auto *newc = static_cast<streamConsumer *>(activeDefragAlloc(c));
    if (newc != nullptr) c = newc;
    if (sds newname = activeDefragSds(c->name)) {
        c->name = newname;
        gctx->defragged++;
    }
    if (c->pel != nullptr) {
        PelCtx ctx{gctx->cg, c};
        gctx->defragged += defragRadixTree(&c->pel, false, defragStreamConsumerPendingEntry, &ctx);
    }
    return newc;
}

// privdata: the key's move count. The pending entries move through their consumers, which
// repoint the group's tree; one with no consumer yet stays where it is.
void *defragStreamConsumerGroup(raxIterator *ri, void *privdata) {
    auto *pdefragged = static_cast<long *>(privdata);
    GroupCtx gctx{static_cast<streamCG *>(ri->data), 0};
    if (gctx.cg->pel != nullptr) gctx.defragged += defragRadixTree(&gctx.cg->pel, false, nullptr, nullptr);
    if (gctx.cg->consumers != nullptr)
        gctx.defragged += defragRadixTree(&gctx.cg->consumers, false, defragStreamConsumer, &gctx);
    *pdefragged += gctx.defragged;
    return activeDefragAlloc(gctx.cg);
}

long defragStream(quarvDb *db, dictEntry *kde) {
    auto *ob = static_cast<qobj *>(dictGetVal(kde));
    serverAssert(ob->type == OBJ_STREAM && ob->encoding == OBJ_ENCODING_STREAM);
    long defragged = 0;
    auto *s = static_cast<stream *>(ob->m_ptr);
    if (auto *news = static_cast<stream *>(activeDefragAlloc(s))) {
        ob->setptr(news);
        s = news;
        defragged++;
    }
    if (tooLarge(raxSize(s->rax))) {
        if (auto *newrax = static_cast<rax *>(activeDefragAlloc(s->rax))) {
            s->rax = newrax;
            defragged++;
        }
        defragLater(db, kde);
    } else {
        defragged += defragRadixTree(&s->rax, true, nullptr, nullptr);
    }
    if (s->cgroups != nullptr) defragged += defragRadixTree(&s->cgroups, false, defragStreamConsumerGroup, &defragged);
    return defragged;
}

// ---- Later list ----

struct LaterCtx {
    qobj *ob;
    dict *d;
};

void scanLaterSetCallback(void *privdata, const dictEntry *cde) {
    auto *de = const_cast<dictEntry *>(cde);
    (void)privdata;
    if (sds newkey = activeDefragSds(static_cast<sds>(de->key))) {
        de->key = newkey;
        g_pserver->stat_active_defrag_hits++;
    }
    g_pserver->stat_active_defrag_scanned++;
}

void scanLaterHashCallback(void *privdata, const dictEntry *cde) {
    scanLaterSetCallback(privdata, cde);
    auto *de = const_cast<dictEntry *>(cde);
    if (sds newval = activeDefragSds(static_cast<sds>(de->v.val))) {
        de->v.val = newval;
        g_pserver->stat_active_defrag_hits++;
    }
}

void scanLaterZsetCallback(void *privdata, const dictEntry *de) {
    auto *ctx = static_cast<LaterCtx *>(privdata);
    g_pserver->stat_active_defrag_hits +=
        activeDefragZsetEntry(static_cast<zset *>(ctx->ob->m_ptr), const_cast<dictEntry *>(de));
    g_pserver->stat_active_defrag_scanned++;
}

void scanLaterBucketCallback(void *privdata, dictEntry **bucketref) {
    auto *ctx = static_cast<LaterCtx *>(privdata);
    g_pserver->stat_active_defrag_hits += defragBucket(ctx->d, bucketref);
}

// 1 while the list has more nodes to do; the "_AD" bookmark marks the last node done.
int scanLaterList(qobj *ob, unsigned long *pcursor, long long endtime) {
    if (ob->encoding != OBJ_ENCODING_QUICKLIST) {
        *pcursor = 0;
        return 0;
    }
    auto *ql = static_cast<quicklist *>(ob->m_ptr);
    quicklistNode *node;
    if (*pcursor == 0) {
        node = ql->head;
    } else {
        // The bookmark goes when its node is deleted with nothing after it: the end.
        node = quicklistBookmarkFind(ql, "_AD");
        if (node == nullptr) {
            *pcursor = 0;
            return 0;
        }
        node = node->next;
    }
    (*pcursor)++;
    long iterations = 0;
    bool fBookmarkFailed = false;
    while (node != nullptr) {
        g_pserver->stat_active_defrag_hits += activeDefragQuickListNode(ql, &node);
        g_pserver->stat_active_defrag_scanned++;
        if (++iterations > 128 && !fBookmarkFailed) {
            if (ustime() > endtime) {
                if (quicklistBookmarkCreate(&ql, "_AD", node)) {
                    ob->setptr(ql);  // the list may have moved to make room
                    return 1;
                }
                // No room for a bookmark: finish the list in this slice.
                fBookmarkFailed = true;
            }
            iterations = 0;
        }
        node = node->next;
    }
    quicklistBookmarkDelete(ql, "_AD");
    *pcursor = 0;
    return 0;
}

// 1 while the stream has more nodes to do; `last` holds the last node key done.
int scanLaterStreamListpacks(qobj *ob, unsigned long *pcursor, long long endtime) {
    if (ob->encoding != OBJ_ENCODING_STREAM) {
        *pcursor = 0;
        return 0;
    }
    auto *s = static_cast<stream *>(ob->m_ptr);
    raxIterator ri;
    raxStart(&ri, s->rax);
    const long savedMoves = s_raxMoves;
    s_raxMoves = 0;
    if (*pcursor == 0) {
        defragRaxNode(&s->rax->head);
        // Set before the seek, so that the nodes on the way to the first element are done.
        ri.node_cb = defragRaxNode;
        raxSeek(&ri, "^", nullptr, 0);
    } else {
        if (!raxSeek(&ri, ">", last, sizeof(last))) {
            *pcursor = 0;
            s_raxMoves = savedMoves;
            raxStop(&ri);
            return 0;
        }
        // Set after the seek: the nodes on the way back were done in an earlier slice.
        ri.node_cb = defragRaxNode;
    }
    (*pcursor)++;
    long iterations = 0;
    while (raxNext(&ri)) {
        if (void *newdata = activeDefragAlloc(ri.data)) {
            raxReplaceCurrent(&ri, newdata);
            g_pserver->stat_active_defrag_hits++;
        }
        g_pserver->stat_active_defrag_scanned++;
        if (++iterations > 128) {
            if (ustime() > endtime) {
                serverAssert(ri.key_len == sizeof(last));
                memcpy(last, ri.key, ri.key_len);
                g_pserver->stat_active_defrag_hits += s_raxMoves;
                s_raxMoves = savedMoves;
                raxStop(&ri);
                return 1;
            }
            iterations = 0;
        }
    }
    g_pserver->stat_active_defrag_hits += s_raxMoves;
    s_raxMoves = savedMoves;
    raxStop(&ri);
    *pcursor = 0;
    return 0;
}

// One step of a later value; 1 while more work remains. A key gone, or of a type with
// nothing to walk, ends the item.
int defragLaterItem(dictEntry *de, unsigned long *pcursor, long long endtime) {
    if (de == nullptr) {
        *pcursor = 0;
        return 0;
    }
    auto *ob = static_cast<qobj *>(dictGetVal(de));
    if (ob->type == OBJ_LIST) return scanLaterList(ob, pcursor, endtime);
    if (ob->type == OBJ_MODULE) {
        quarvObjectStack keyobj;
        initStaticStringObject(keyobj, static_cast<sds>(dictGetKey(de)));
        long defragged = 0;
        const int more =
            getModuleValueHooks().lateDefrag(&keyobj, static_cast<moduleValue *>(ob->m_ptr), pcursor, endtime, &defragged);
        g_pserver->stat_active_defrag_hits += defragged;
        return more;
    }
    if (ob->type == OBJ_STREAM) return scanLaterStreamListpacks(ob, pcursor, endtime);
    dictScanFunction *fn = nullptr;
    dict *d = nullptr;
    if (ob->type == OBJ_SET && ob->encoding == OBJ_ENCODING_HT) {
        fn = scanLaterSetCallback;
        d = static_cast<dict *>(ob->m_ptr);
    } else if (ob->type == OBJ_HASH && ob->encoding == OBJ_ENCODING_HT) {
        fn = scanLaterHashCallback;
        d = static_cast<dict *>(ob->m_ptr);
    } else if (ob->type == OBJ_ZSET && ob->encoding == OBJ_ENCODING_SKIPLIST) {
        fn = scanLaterZsetCallback;
        d = static_cast<zset *>(ob->m_ptr)->dict;
    }
    if (fn == nullptr || d->asyncdata != nullptr) {
        *pcursor = 0;
        return 0;
    }
    LaterCtx ctx{ob, d};
    *pcursor = dictScan(d, *pcursor, fn, scanLaterBucketCallback, &ctx);
    return 0;
}

// Works through the database's later list; 1 when the time ran out first.
int defragLaterStep(quarvDb *db, long long endtime) {
    unsigned iterations = 0;
    long long prev_defragged = g_pserver->stat_active_defrag_hits;
    long long prev_scanned = g_pserver->stat_active_defrag_scanned;
    for (;;) {
        if (defrag_later_cursor == 0) {
            listNode *head = listFirst(db->defrag_later);
            // The key just finished leaves the list.
            if (defrag_later_current_key != nullptr) {
                serverAssert(defrag_later_current_key == listNodeValue(head));
                listDelNode(db->defrag_later, head);
                defrag_later_current_key = nullptr;
            }
            head = listFirst(db->defrag_later);
            if (head == nullptr) return 0;
            defrag_later_current_key = static_cast<sds>(listNodeValue(head));
        }
        // Looked up again each time: the key may have gone or changed between slices. Only the
        // live table: what a snapshot holds stays where it is.
        dictEntry *de = dictFind(db->dictUnsafeKeyOnly(), defrag_later_current_key);
        const long long key_defragged = g_pserver->stat_active_defrag_hits;
        do {
            const bool fQuit = defragLaterItem(de, &defrag_later_cursor, endtime) != 0;
            if (fQuit || ++iterations > 16 || g_pserver->stat_active_defrag_hits - prev_defragged > 512 ||
                g_pserver->stat_active_defrag_scanned - prev_scanned > 64) {
                if (fQuit || ustime() > endtime) {
                    if (key_defragged != g_pserver->stat_active_defrag_hits)
                        g_pserver->stat_active_defrag_key_hits++;
                    else
                        g_pserver->stat_active_defrag_key_misses++;
                    return 1;
                }
                iterations = 0;
                prev_defragged = g_pserver->stat_active_defrag_hits;
                prev_scanned = g_pserver->stat_active_defrag_scanned;
            }
        } while (defrag_later_cursor != 0);
        if (key_defragged != g_pserver->stat_active_defrag_hits)
            g_pserver->stat_active_defrag_key_hits++;
        else
            g_pserver->stat_active_defrag_key_misses++;
    }
}

// ---- The key walk ----

struct MainScanCtx {
    quarvDb *db;
    dict *d;
};

void defragScanCallback(void *privdata, const dictEntry *de) {
    auto *ctx = static_cast<MainScanCtx *>(privdata);
    const long defragged = defragKey(ctx->db, const_cast<dictEntry *>(de));
    g_pserver->stat_active_defrag_hits += defragged;
    if (defragged != 0)
        g_pserver->stat_active_defrag_key_hits++;
    else
        g_pserver->stat_active_defrag_key_misses++;
    g_pserver->stat_active_defrag_scanned++;
}

void defragDictBucketCallback(void *privdata, dictEntry **bucketref) {
    auto *ctx = static_cast<MainScanCtx *>(privdata);
    g_pserver->stat_active_defrag_hits += defragBucket(ctx->d, bucketref);
}

// The script table: each digest, body object and entry.
void scriptEntryCallback(void *privdata, const dictEntry *cde) {
    auto *ctx = static_cast<DictScanCtx *>(privdata);
    auto *de = const_cast<dictEntry *>(cde);
    if (sds newkey = activeDefragSds(static_cast<sds>(de->key))) {
        de->key = newkey;
        ctx->defragged++;
    }
    if (qobj *newbody = activeDefragStringOb(static_cast<qobj *>(de->v.val), &ctx->defragged)) de->v.val = newbody;
}

// The script caches: the bodies by digest, and the digests the replicas and the file have had,
// whose table and list hold the same strings; then the modules' globals.
void defragOtherGlobals() {
    long defragged = 0;
    if (dict *d = g_pserver->lua_scripts; d != nullptr && d->asyncdata == nullptr) {
        DictScanCtx ctx{d, DictVal::None, 0};
        unsigned long cursor = 0;
        do {
            cursor = dictScan(d, cursor, scriptEntryCallback, dictBucketCallback, &ctx);
        } while (cursor != 0);
        defragged += ctx.defragged;
    }
    if (dict *d = g_pserver->repl_scriptcache_dict; d != nullptr && g_pserver->repl_scriptcache_fifo != nullptr) {
        listIter li;
        listRewind(g_pserver->repl_scriptcache_fifo, &li);
        while (listNode *ln = listNext(&li)) {
            const sds digest = static_cast<sds>(listNodeValue(ln));
            dictEntry *de = dictFind(d, digest);
            serverAssert(de != nullptr && dictGetKey(de) == digest);
            if (sds moved = activeDefragSds(digest)) {
                de->key = moved;
                listNodeValue(ln) = moved;
                defragged++;
            }
        }
        defragged += dictDefragTables(d);
    }
    defragged += getModuleValueHooks().defragGlobals();
    g_pserver->stat_active_defrag_hits += defragged;
}

// Stops a pass: the current database's later list is emptied and the position forgotten.
void stopDefrag() {
    if (s_db != nullptr && defrag_later_current_key != nullptr && defrag_later_cursor != 0) {
        // A list left half done keeps no bookmark: nothing would ever resume from it.
        dictEntry *de = dictFind(s_db->dictUnsafeKeyOnly(), defrag_later_current_key);
        auto *ob = de != nullptr ? static_cast<qobj *>(dictGetVal(de)) : nullptr;
        if (ob != nullptr && ob->type == OBJ_LIST && ob->encoding == OBJ_ENCODING_QUICKLIST)
            quicklistBookmarkDelete(static_cast<quicklist *>(ob->m_ptr), "_AD");
    }
    if (s_db != nullptr) listEmpty(s_db->defrag_later);
    defrag_later_current_key = nullptr;
    defrag_later_cursor = 0;
    current_db = -1;
    cursor = 0;
    s_db = nullptr;
    g_pserver->active_defrag_running = 0;
}

}  // namespace

void activeDefragSetAlwaysMoveForTest(bool fAlways) { s_fAlwaysMove = fAlways; }

void *activeDefragAlloc(void *ptr) {
    if (!s_fAlwaysMove && !zmalloc_defrag_hint(ptr)) {
        g_pserver->stat_active_defrag_misses++;
        return nullptr;
    }
    // Without the thread cache: a block freed there would be handed straight back, and the
    // new one should come from the fullest slab the allocator has.
    const size_t size = zmalloc_size(ptr);
    void *newptr = zmalloc_no_tcache(size);
    memcpy(newptr, ptr, size);
    zfree_no_tcache(ptr);
    return newptr;
}

sds activeDefragSds(sds s) {
    // Another holder would read the freed block.
    if (sdsShareCount(s) != 1) return nullptr;
    void *ptr = sdsAllocPtr(s);
    void *newptr = activeDefragAlloc(ptr);
    if (newptr == nullptr) return nullptr;
    return static_cast<char *>(newptr) + (s - static_cast<char *>(ptr));
}

qobj *activeDefragStringOb(qobj *ob, long *defragged) {
    if (ob->getrefcount() != 1) return nullptr;
    if (ob->type == OBJ_STRING) {
        switch (ob->encoding) {
        case OBJ_ENCODING_RAW:
            if (sds newsds = activeDefragSds(static_cast<sds>(ob->m_ptr))) {
                ob->m_ptr = newsds;
                (*defragged)++;
            }
            break;
        case OBJ_ENCODING_EMBSTR:  // the text moves with the object
        case OBJ_ENCODING_INT: break;
        default: serverPanic("Unknown string encoding");
        }
    }
    void *newptr = activeDefragAlloc(allocPtrFromObj(ob));
    if (newptr == nullptr) return nullptr;
    (*defragged)++;
    return objFromAllocPtr(newptr);
}

bool replaceSatelliteOSetKeyPtr(expireset &set, sds oldkey, sds newkey) {
    serverAssert(g_expireLock.fOwnLock());
    // Found by the key's text, which the move leaves as it was: the entry stays in its bucket
    // and keeps its time, so only its key pointer changes.
    auto itr = set.find(sdsview(oldkey));
    if (itr == set.end()) return false;
    itr->setKeyUnsafe(newkey);
    serverAssert(set.find(sdsview(newkey)) != set.end());
    return true;
}

long defragKey(quarvDb *db, dictEntry *de) {
    std::unique_lock<fastlock> ul(g_expireLock);
    long defragged = 0;
    const sds oldkey = static_cast<sds>(dictGetKey(de));
    auto *ob = static_cast<qobj *>(dictGetVal(de));
    expireset &setexpire = *db->setexpireUnsafe();

    // The key string, only when its holders are exactly the table entry and the expire entry
    // when that shares it: a snapshot, tombstone or change set holding it would read a freed
    // block. An expire entry may also keep a copy of its own (a string too long to share).
    bool fEntryShares = false;
    if (ob->FExpires()) {
        auto itr = setexpire.find(sdsview(oldkey));
        serverAssert(itr != setexpire.end());
        fEntryShares = itr->key() == oldkey;
    }
    if (sdsShareCount(oldkey) == (fEntryShares ? 2u : 1u)) {
        void *oldptr = sdsAllocPtr(oldkey);
        if (s_fAlwaysMove || zmalloc_defrag_hint(oldptr)) {
            // Copied by hand rather than by activeDefragAlloc: the expire entry is found by the
            // old text, so the old block is freed only once it has been repointed.
            const size_t size = zmalloc_size(oldptr);
            void *newptr = zmalloc_no_tcache(size);
            memcpy(newptr, oldptr, size);
            const sds newkey = static_cast<char *>(newptr) + (oldkey - static_cast<char *>(oldptr));
            de->key = newkey;  // the table's share moves with the copy
            if (ob->FExpires()) {
                const bool fReplaced = replaceSatelliteOSetKeyPtr(setexpire, oldkey, newkey);
                serverAssert(fReplaced);
                // The copy carried the expire entry's share, and the entry took one of its own.
                if (fEntryShares) sdsfree(newkey);
            } else {
                // Looked at without detaching a bucket a snapshot may share.
                serverAssert(setexpire.empty() || !setexpire.exists(sdsview(oldkey)));
            }
            // Every share of the old block is now released but the table's, which moved.
            serverAssert(sdsShareCount(oldkey) == 1);
            zfree_no_tcache(oldptr);
            defragged++;
        } else {
            g_pserver->stat_active_defrag_misses++;
        }
    }

    if (qobj *newob = activeDefragStringOb(ob, &defragged)) {
        de->v.val = newob;
        ob = newob;
    }

    switch (ob->type) {
    case OBJ_STRING: break;
    case OBJ_LIST:
        if (ob->encoding == OBJ_ENCODING_QUICKLIST)
            defragged += defragQuicklist(db, de);
        else if (ob->encoding == OBJ_ENCODING_ZIPLIST)
            defragged += defragPtr(ob);
        else
            serverPanic("Unknown list encoding");
        break;
    case OBJ_SET:
        if (ob->encoding == OBJ_ENCODING_HT)
            defragged += defragSet(db, de);
        else if (ob->encoding == OBJ_ENCODING_INTSET)
            defragged += defragPtr(ob);
        else
            serverPanic("Unknown set encoding");
        break;
    case OBJ_ZSET:
        if (ob->encoding == OBJ_ENCODING_ZIPLIST)
            defragged += defragPtr(ob);
        else if (ob->encoding == OBJ_ENCODING_SKIPLIST)
            defragged += defragZsetSkiplist(db, de);
        else
            serverPanic("Unknown sorted set encoding");
        break;
    case OBJ_HASH:
        if (ob->encoding == OBJ_ENCODING_ZIPLIST)
            defragged += defragPtr(ob);
        else if (ob->encoding == OBJ_ENCODING_HT)
            defragged += defragHash(db, de);
        else
            serverPanic("Unknown hash encoding");
        break;
    case OBJ_STREAM: defragged += defragStream(db, de); break;
    case OBJ_MODULE: {
        // The holder moves here; the type's own walk may defer the value to the later list.
        defragged += defragPtr(ob);
        quarvObjectStack keyobj;
        initStaticStringObject(keyobj, static_cast<sds>(dictGetKey(de)));
        if (!getModuleValueHooks().defragValue(&keyobj, static_cast<moduleValue *>(ob->m_ptr), &defragged)) defragLater(db, de);
        break;
    }
    // Cron jobs and nested hashes have no walk of their own: their key string and value object
    // have moved above.
    case OBJ_CRON:
    case OBJ_NESTEDHASH:
    default: break;
    }
    return defragged;
}

float getAllocatorFragmentation(size_t *out_frag_bytes) {
    size_t allocated = 0, active = 0, resident = 0;
    zmalloc_get_allocator_info(&allocated, &active, &resident);
    if (allocated == 0 || active < allocated) {
        // No statistics (a build without jemalloc), or none worth a pass.
        if (out_frag_bytes != nullptr) *out_frag_bytes = 0;
        return 0;
    }
    const float frag_pct = static_cast<float>(active) / allocated * 100 - 100;
    const size_t frag_bytes = active - allocated;
    const float rss_pct = static_cast<float>(resident) / allocated * 100 - 100;
    const size_t rss_bytes = resident > allocated ? resident - allocated : 0;
    serverLog(LL_DEBUG, "allocated=%zu, active=%zu, resident=%zu, frag=%.0f%% (%.0f%% rss), frag_bytes=%zu (%zu rss)",
              allocated, active, resident, frag_pct, rss_pct, frag_bytes, rss_bytes);
    if (out_frag_bytes != nullptr) *out_frag_bytes = frag_bytes;
    return frag_pct;
}

void computeDefragCyclesFrom(float frag_pct, size_t frag_bytes) {
    if (g_pserver->active_defrag_running == 0 &&
        (frag_pct < cserver.active_defrag_threshold_lower || frag_bytes < cserver.active_defrag_ignore_bytes))
        return;
    const int cmin = cserver.active_defrag_cycle_min;
    const int cmax = cserver.active_defrag_cycle_max;
    const int lower = cserver.active_defrag_threshold_lower;
    const int upper = cserver.active_defrag_threshold_upper;
    // Equal thresholds leave no range to scale over: anything above them takes the most.
    int cpu = cmax;
    if (upper != lower) cpu = static_cast<int>(cmin + (frag_pct - lower) * (cmax - cmin) / (upper - lower));
    if (cpu < cmin) cpu = cmin;
    if (cpu > cmax) cpu = cmax;
    // A running pass only ever speeds up.
    if (cpu > g_pserver->active_defrag_running) {
        g_pserver->active_defrag_running = cpu;
        serverLog(LL_VERBOSE, "Starting active defrag, frag=%.0f%%, frag_bytes=%zu, cpu=%d%%", frag_pct, frag_bytes,
                  cpu);
    }
}

void computeDefragCycles() {
    size_t frag_bytes = 0;
    const float frag_pct = getAllocatorFragmentation(&frag_bytes);
    computeDefragCyclesFrom(frag_pct, frag_bytes);
}

void activeDefragCycle() {
    serverAssert(GlobalLocksAcquired());
    if (!cserver.active_defrag_enabled) {
        if (g_pserver->active_defrag_running != 0 || s_db != nullptr) stopDefrag();
        return;
    }
    // A forked child shares the pages: every move would copy one.
    if (hasActiveChildProcess()) return;

    const int hz = g_pserver->hz > 0 ? g_pserver->hz.load() : 1;
    if (cronPeriodDue(1000, hz, g_pserver->cronloops)) computeDefragCycles();
    if (g_pserver->active_defrag_running == 0) return;

    const long long start = ustime();
    long long timelimit = 1000000LL * g_pserver->active_defrag_running / hz / 100;
    if (timelimit <= 0) timelimit = 1;
    const long long endtime = start + timelimit;

    unsigned iterations = 0;
    long long prev_defragged = g_pserver->stat_active_defrag_hits;
    long long prev_scanned = g_pserver->stat_active_defrag_scanned;
    bool fQuit = false;
    do {
        if (cursor == 0) {
            // Between databases: the previous one's later list is finished first.
            if (s_db != nullptr && defragLaterStep(s_db, endtime)) {
                fQuit = true;
                break;
            }
            if (current_db == -1) {
                start_scan = ustime();
                start_stat = g_pserver->stat_active_defrag_hits;
            }
            current_db++;
            if (current_db >= cserver.dbnum) {
                defragOtherGlobals();
                size_t frag_bytes = 0;
                const float frag_pct = getAllocatorFragmentation(&frag_bytes);
                serverLog(LL_VERBOSE, "Active defrag done in %dms, reallocated=%d, frag=%.0f%%, frag_bytes=%zu",
                          static_cast<int>((ustime() - start_scan) / 1000),
                          static_cast<int>(g_pserver->stat_active_defrag_hits - start_stat), frag_pct, frag_bytes);
                start_scan = ustime();
                current_db = -1;
                cursor = 0;
                s_db = nullptr;
                g_pserver->active_defrag_running = 0;
                computeDefragCycles();
                // Still fragmented: the next pass starts in this slice if time remains.
                if (g_pserver->active_defrag_running != 0 && ustime() < endtime) continue;
                break;
            }
            s_db = g_pserver->db[current_db];
            cursor = 0;
        }

        do {
            if (defragLaterStep(s_db, endtime)) {
                fQuit = true;
                break;
            }
            dict *d = s_db->dictUnsafeKeyOnly();
            // An empty table ends the slice with the cursor at 0. So does a pending asynchronous
            // rehash step, which holds the table's entries: the scan resumes in a later slice
            // (a database whose scan had not begun is passed over this time).
            if (dictSize(d) == 0 || d->asyncdata != nullptr) {
                fQuit = true;
                break;
            }
            MainScanCtx ctx{s_db, d};
            cursor = dictScan(d, cursor, defragScanCallback, defragDictBucketCallback, &ctx);
            // Past the table's end, or checked against the clock every so often.
            if (cursor == 0 || ++iterations > 16 || g_pserver->stat_active_defrag_hits - prev_defragged > 512 ||
                g_pserver->stat_active_defrag_scanned - prev_scanned > 64) {
                if (cursor == 0 || ustime() > endtime) {
                    fQuit = true;
                    break;
                }
                iterations = 0;
                prev_defragged = g_pserver->stat_active_defrag_hits;
                prev_scanned = g_pserver->stat_active_defrag_scanned;
            }
        } while (cursor != 0 && !fQuit);
    } while (!fQuit);

    latencyAddSampleIfNeeded("active-defrag-cycle", (ustime() - start) / 1000);
}
