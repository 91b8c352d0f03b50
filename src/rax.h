#pragma once
// rax: an ordered map from byte-string keys to pointer values, kept as a compressed radix
// tree. Keys compare as unsigned bytes, and a key sorts before every longer key it is a
// prefix of. Lookup, insert and remove cost one walk from the root; iterators give ordered
// traversal in both directions from any seek point.
//
// Thread safety: none inside. A tree and its iterators belong to whoever holds the lock
// that guards the structure they live in; every call, reads included, needs that lock.
// Changing a tree invalidates its positioned iterators (their node and stack point into
// the old structure): seek again before stepping.
//
// Node layout (one allocation per node, holding exactly what is listed):
//   normal:     header | size chars, ascending | padding | size child pointers | [value]
//   compressed: header | size chars (a chain)  | padding | one child pointer   | [value]
// The padding makes header + chars + padding a multiple of the pointer size, so child
// pointers and the value are aligned. The value pointer is present only when iskey is
// set and isnull is not. A node's iskey and value belong to the key spelled by the path
// that leads to the node, before any of the node's own chars; the root holds the empty key.
//
// Invariants: head is never null (an empty tree is one empty node); every leaf other than
// the root is a key; compressed nodes hold at least 2 chars; chains of non-key nodes with
// one child are kept compressed on insert and re-joined on remove (normal nodes only).

#include <cstddef>
#include <cstdint>

#define RAX_NODE_MAX_SIZE ((1u << 29) - 1)

struct raxNode {
    uint32_t iskey : 1;    // a key ends at this node
    uint32_t isnull : 1;   // that key's value is null, so no value slot is stored
    uint32_t iscompr : 1;  // compressed node
    uint32_t size : 29;    // chars held (children of a normal node)
    unsigned char data[];
};

struct rax {
    raxNode *head;
    uint64_t numele;
    uint64_t numnodes;
};

// Parents of the current node during walks and iteration; inline until deeper than this.
#define RAX_STACK_STATIC_ITEMS 32
struct raxStack {
    void **stack;
    size_t items, maxitems;
    void *static_items[RAX_STACK_STATIC_ITEMS];
    int oom;  // set when the stack could not grow
};

// Given the address of the child pointer a forward step is about to follow. A callback
// that moves the node writes the new address there and returns non-zero; the iterator
// then stores it back into the parent.
typedef int (*raxNodeCallback)(raxNode **noderef);

#define RAX_ITER_STATIC_LEN 128
#define RAX_ITER_JUST_SEEKED (1 << 0)  // next step returns the current element unmoved
#define RAX_ITER_EOF (1 << 1)          // end reached

struct raxIterator {
    int flags;
    rax *rt;
    unsigned char *key;  // current key; key_static_string until a longer key needs the heap
    void *data;          // value of the current key
    size_t key_len;
    size_t key_max;      // capacity of key
    unsigned char key_static_string[RAX_ITER_STATIC_LEN];
    raxNode *node;       // current node; key always spells the path to it
    raxStack stack;      // parents of node
    raxNodeCallback node_cb;
};

// Returned by raxFind for a missing key, so that null values can be stored.
extern void *raxNotFound;

rax *raxNew();
// 1 when the key was added; 0 when it existed (value replaced, old one reported in *old,
// errno 0) or on allocation failure (tree unchanged, errno ENOMEM).
int raxInsert(rax *rax, const unsigned char *s, size_t len, void *data, void **old);
// As raxInsert, but an existing key keeps its value (the old value is still reported).
int raxTryInsert(rax *rax, const unsigned char *s, size_t len, void *data, void **old);
// 1 when removed (old value in *old), 0 when absent.
int raxRemove(rax *rax, const unsigned char *s, size_t len, void **old);
void *raxFind(rax *rax, const unsigned char *s, size_t len);
uint64_t raxSize(rax *rax);
void raxFree(rax *rax);
// Calls free_callback on every stored non-null value, then frees the tree.
void raxFreeWithCallback(rax *rax, void (*free_callback)(void *));
// Frees the subtree at n (callback may be null), lowering numnodes per node.
void raxRecursiveFree(rax *rax, raxNode *n, void (*free_callback)(void *));

// Iterators: raxStart, then raxSeek, then raxNext/raxPrev; raxStop releases it.
void raxStart(raxIterator *it, rax *rt);
// op: "^" first, "$" last, "=" exact, ">", ">=", "<", "<=". 1 on success (check raxEOF),
// 0 for an unknown operator (errno 0) or allocation failure (errno ENOMEM).
int raxSeek(raxIterator *it, const char *op, const unsigned char *ele, size_t len);
// 1 with the element in key/key_len/data; 0 at the end (errno 0) or on ENOMEM.
int raxNext(raxIterator *it);
int raxPrev(raxIterator *it);
// 1 and a random element; 0 when the tree is empty. steps 0 picks a count from the size.
int raxRandomWalk(raxIterator *it, size_t steps);
// op: "==", ">", ">=", "<", "<="; anything else gives 0.
int raxCompare(raxIterator *it, const char *op, const unsigned char *key, size_t key_len);
void raxStop(raxIterator *it);
int raxEOF(raxIterator *it);

// Debugging: raxShow prints the tree to standard output; raxDebugShowNode prints a node
// only while debug messages are switched on; raxTouch reads every node and returns a sum
// of values and edge chars (keeps the walk from being optimised away).
void raxShow(rax *rax);
void raxSetDebugMsg(int onoff);
void raxDebugShowNode(const char *msg, raxNode *n);
unsigned long raxTouch(raxNode *n);
