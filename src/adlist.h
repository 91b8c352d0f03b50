#pragma once
// A generic doubly linked list of opaque pointers: client lists, reply chunks, replica
// lists, the slow log and many others. How values are copied, freed and compared is set
// per list by three optional callbacks; without them values are shared pointers, never
// freed, and compared by address.
//
// Thread safety: none. A list belongs to whoever owns the structure that holds it, and
// that owner serialises every access (usually the global lock or a client's lock).
//
// Invariants: `len` is the number of nodes; `head` and `tail` are both null exactly when
// `len` is 0; head->prev and tail->next are null. Nodes and iterators come from zmalloc.

#include <cstdint>

struct listNode {
    listNode *prev;
    listNode *next;
    void *value;
};

struct listIter {
    listNode *next;
    int direction;
};

struct list {
    listNode *head;
    listNode *tail;
    void *(*dup)(void *ptr);  // null result means the copy failed
    void (*free)(void *ptr);
    int (*match)(void *ptr, void *key);  // non-zero when ptr matches key
    unsigned long long len;
};

// Which ends of two lists an element moves between (list commands that move elements).
struct listPos {
    int32_t wherefrom;
    int32_t whereto;
};

// Iterator directions.
#define AL_START_HEAD 0
#define AL_START_TAIL 1

// Field accessors, kept as plain reads and writes.
inline unsigned long long listLength(const list *l) { return l->len; }
inline listNode *listFirst(const list *l) { return l->head; }
inline listNode *listLast(const list *l) { return l->tail; }
inline listNode *listPrevNode(const listNode *n) { return n->prev; }
inline listNode *listNextNode(const listNode *n) { return n->next; }
inline void *&listNodeValue(listNode *n) { return n->value; }
inline void listSetDupMethod(list *l, void *(*m)(void *)) { l->dup = m; }
inline void listSetFreeMethod(list *l, void (*m)(void *)) { l->free = m; }
inline void listSetMatchMethod(list *l, int (*m)(void *, void *)) { l->match = m; }
inline void *(*listGetDupMethod(const list *l))(void *) { return l->dup; }
inline void (*listGetFreeMethod(const list *l))(void *) { return l->free; }
inline int (*listGetMatchMethod(const list *l))(void *, void *) { return l->match; }

list *listCreate();
// Frees every node (and each value through `free` when set); the list stays usable.
void listEmpty(list *l);
void listRelease(list *l);
list *listAddNodeHead(list *l, void *value);
list *listAddNodeTail(list *l, void *value);
// Links a new node after `old_node` when `after` is non-zero, else before it.
list *listInsertNode(list *l, listNode *old_node, void *value, int after);
void listDelNode(list *l, listNode *node);

listIter *listGetIterator(list *l, int direction);
void listReleaseIterator(listIter *iter);  // null allowed
void listRewind(list *l, listIter *li);
void listRewindTail(list *l, listIter *li);
// Returns the current node and advances; the caller may delete the returned node before
// the next call, since the iterator already points past it.
listNode *listNext(listIter *iter);

// A copy with the same callbacks; null (and no copy left behind) when `dup` fails.
list *listDup(list *orig);
listNode *listSearchKey(list *l, void *key);
// Zero-based from the head; negative counts from the tail (-1 is the tail).
listNode *listIndex(list *l, long index);
void listRotateTailToHead(list *l);
void listRotateHeadToTail(list *l);
// Moves every node of `o` to the tail of `l`; `o` is left empty and reusable.
void listJoin(list *l, list *o);
