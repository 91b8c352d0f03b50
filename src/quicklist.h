#pragma once
// Quicklist: the list value's encoding. A doubly linked list of nodes, each holding a
// ziplist of consecutive entries. The fill setting bounds a node by bytes (negative fill)
// or by entries (positive fill, with an 8 KiB hard cap), so a list costs little per entry
// while changes stay local to one node. Nodes at least `compress` nodes away from both
// ends may be kept LZF-compressed, since lists are mostly used at their ends.
//
// Thread safety: none. A list belongs to the value that holds it; callers serialise
// access (the global lock, or sole ownership while loading).
//
// Invariants:
// - no node is empty; `count` is the sum of the node counts;
// - a node never holds more than 65535 entries (its count is a 16-bit field); ziplists
//   appended whole are split to keep it so;
// - with depth d > 0 and at least 2d nodes, the d nodes at each end are raw; the head and
//   the tail are never compressed, so push and pop touch their ziplists directly;
// - a node decompressed "for use" has `recompress` set until it is compressed again.
//
// Entries and iterator positions point into a node's ziplist and die with any change to
// that node, except through quicklistDelEntry, which keeps its iterator usable.

#include <cstddef>
#include <cstdint>

#include "adlist.h"

struct quicklistNode {
    quicklistNode *prev;
    quicklistNode *next;
    unsigned char *zl;               // the ziplist, or a quicklistLZF while compressed
    unsigned int sz;                 // uncompressed ziplist size in bytes
    unsigned int count : 16;         // entries in the ziplist
    unsigned int encoding : 2;       // RAW==1 or LZF==2
    unsigned int container : 2;      // NONE==1 or ZIPLIST==2
    unsigned int recompress : 1;     // decompressed temporarily for use
    unsigned int attempted_compress : 1;
    unsigned int extra : 10;
};

struct quicklistLZF {
    unsigned int sz;  // compressed length
    char compressed[];
};

struct quicklistBookmark {
    quicklistNode *node;
    char *name;
};

#define QL_FILL_BITS 16
#define QL_COMP_BITS 16
#define QL_BM_BITS 4

struct quicklist {
    quicklistNode *head;
    quicklistNode *tail;
    unsigned long count;  // entries over all nodes
    unsigned long len;    // nodes
    int fill : QL_FILL_BITS;
    unsigned int compress : QL_COMP_BITS;  // nodes at each end never compressed; 0 is off
    unsigned int bookmark_count : QL_BM_BITS;
    quicklistBookmark bookmarks[];  // the allocation grows with each bookmark
};

struct quicklistIter {
    quicklist *qlist;
    quicklistNode *current;
    unsigned char *zi;  // null before the first step in `current`
    long offset;        // entry offset in the node: from 0 forwards, from -1 backwards
    int direction;
};

struct quicklistEntry {
    quicklist *qlist;
    quicklistNode *node;
    unsigned char *zi;
    unsigned char *value;  // string bytes, or null for an integer
    long long longval;
    unsigned int sz;
    int offset;
};

#define QUICKLIST_HEAD 0
#define QUICKLIST_TAIL -1

#define QUICKLIST_NODE_ENCODING_RAW 1
#define QUICKLIST_NODE_ENCODING_LZF 2

#define QUICKLIST_NODE_CONTAINER_NONE 1
#define QUICKLIST_NODE_CONTAINER_ZIPLIST 2

#define quicklistNodeIsCompressed(node) ((node)->encoding == QUICKLIST_NODE_ENCODING_LZF)

quicklist *quicklistCreate(void);
quicklist *quicklistNew(int fill, int compress);
void quicklistSetCompressDepth(quicklist *ql, int depth);
void quicklistSetFill(quicklist *ql, int fill);
void quicklistSetOptions(quicklist *ql, int fill, int depth);
void quicklistRelease(quicklist *ql);

// Return 1 when a new node was created for the value, else 0.
// Requires: sz < UINT32_MAX (asserted).
int quicklistPushHead(quicklist *ql, const void *value, size_t sz);
int quicklistPushTail(quicklist *ql, const void *value, size_t sz);
void quicklistPush(quicklist *ql, const void *value, size_t sz, int where);

// Takes ownership of zl, which must already be validated when it came from outside.
// A ziplist holding more than 65535 entries becomes several nodes; an empty one is freed.
void quicklistAppendZiplist(quicklist *ql, unsigned char *zl);
// Pushes every entry of zl to the tail (integers as decimal text) and frees zl.
quicklist *quicklistAppendValuesFromZiplist(quicklist *ql, unsigned char *zl);
quicklist *quicklistCreateFromZiplist(int fill, int compress, unsigned char *zl);

// `entry` comes from an iterator or quicklistIndex (entry->node null on an empty list).
void _quicklistInsert(quicklist *ql, quicklistEntry *entry, const void *value, size_t sz, int after);
void quicklistInsertAfter(quicklist *ql, quicklistEntry *entry, const void *value, size_t sz);
void quicklistInsertBefore(quicklist *ql, quicklistEntry *entry, const void *value, size_t sz);

void quicklistDelEntry(quicklistIter *iter, quicklistEntry *entry);
int quicklistDelIndex(quicklist *ql, quicklistNode *node, unsigned char **p);
int quicklistReplaceAtIndex(quicklist *ql, long index, const void *data, size_t sz);
int quicklistDelRange(quicklist *ql, const long start, const long count);

// direction: AL_START_HEAD or AL_START_TAIL, the linked list's own iterator directions.
quicklistIter *quicklistGetIterator(quicklist *ql, int direction);
quicklistIter *quicklistGetIteratorAtIdx(quicklist *ql, int direction, const long long idx);
int quicklistNext(quicklistIter *iter, quicklistEntry *entry);
void quicklistReleaseIterator(quicklistIter *iter);

quicklist *quicklistDup(quicklist *orig);
int quicklistIndex(quicklist *ql, const long long index, quicklistEntry *entry);
void quicklistRotate(quicklist *ql);
int quicklistPopCustom(quicklist *ql, int where, unsigned char **data, unsigned int *sz, long long *sval,
                       void *(*saver)(unsigned char *data, unsigned int sz));
int quicklistPop(quicklist *ql, int where, unsigned char **data, unsigned int *sz, long long *slong);
unsigned long quicklistCount(const quicklist *ql);
int quicklistCompare(unsigned char *p1, const unsigned char *p2, int p2_len);
size_t quicklistGetLzf(const quicklistNode *node, void **data);

// Bookmarks name a node so that a long scan can resume; at most 15. Creating one may move
// the list, so it takes the list by reference.
int quicklistBookmarkCreate(quicklist **ql_ref, const char *name, quicklistNode *node);
int quicklistBookmarkDelete(quicklist *ql, const char *name);
quicklistNode *quicklistBookmarkFind(quicklist *ql, const char *name);
void quicklistBookmarksClear(quicklist *ql);
