#include "rax.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corehooks.h"
#include "rax_malloc.h"

void *raxNotFound = const_cast<char *>("rax-not-found-pointer");

static_assert(sizeof(raxNode) == 4, "the node header is one 32-bit word");

// Debug messages are switched on only by hand while chasing a fault, before any thread
// uses a tree.
static int raxDebugMsg = 0;

void raxSetDebugMsg(int onoff) { raxDebugMsg = onoff; }

/* ---------------------------------------------------------------------------------------
 * Parents stack
 * ------------------------------------------------------------------------------------- */

static inline void raxStackInit(raxStack *ts) {
    ts->stack = ts->static_items;
    ts->items = 0;
    ts->maxitems = RAX_STACK_STATIC_ITEMS;
    ts->oom = 0;
}

static inline int raxStackPush(raxStack *ts, void *ptr) {
    if (ts->items == ts->maxitems) {
        size_t newmax = ts->maxitems * 2;
        void **newstack;
        if (ts->stack == ts->static_items) {
            newstack = static_cast<void **>(rax_malloc(sizeof(void *) * newmax));
            if (newstack != nullptr) memcpy(newstack, ts->static_items, sizeof(void *) * ts->maxitems);
        } else {
            newstack = static_cast<void **>(rax_realloc(ts->stack, sizeof(void *) * newmax));
        }
        if (newstack == nullptr) {
            ts->oom = 1;
            errno = ENOMEM;
            return 0;
        }
        ts->stack = newstack;
        ts->maxitems = newmax;
    }
    ts->stack[ts->items++] = ptr;
    return 1;
}

static inline void *raxStackPop(raxStack *ts) {
    if (ts->items == 0) return nullptr;
    return ts->stack[--ts->items];
}

static inline void *raxStackPeek(raxStack *ts) {
    if (ts->items == 0) return nullptr;
    return ts->stack[ts->items - 1];
}

static inline void raxStackFree(raxStack *ts) {
    if (ts->stack != ts->static_items) rax_free(ts->stack);
}

/* ---------------------------------------------------------------------------------------
 * Node layout
 * ------------------------------------------------------------------------------------- */

// Bytes after `nchars` chars that bring header + chars to a multiple of the pointer size.
static inline size_t raxPadding(size_t nchars) {
    return (sizeof(void *) - ((nchars + sizeof(raxNode)) % sizeof(void *))) & (sizeof(void *) - 1);
}

static inline size_t raxNodeChildCount(const raxNode *n) { return n->iscompr ? 1 : n->size; }

static inline bool raxNodeHasValueSlot(const raxNode *n) { return n->iskey && !n->isnull; }

// Header, chars, padding and child pointers: everything but the value slot.
static inline size_t raxNodeBaseLength(const raxNode *n) {
    return sizeof(raxNode) + n->size + raxPadding(n->size) + raxNodeChildCount(n) * sizeof(raxNode *);
}

static inline size_t raxNodeCurrentLength(const raxNode *n) {
    return raxNodeBaseLength(n) + (raxNodeHasValueSlot(n) ? sizeof(void *) : 0);
}

static inline raxNode **raxNodeFirstChildPtr(raxNode *n) {
    return reinterpret_cast<raxNode **>(n->data + n->size + raxPadding(n->size));
}

// Requires: n has children.
static inline raxNode **raxNodeLastChildPtr(raxNode *n) {
    serverAssert(raxNodeChildCount(n) > 0);
    return raxNodeFirstChildPtr(n) + raxNodeChildCount(n) - 1;
}

static inline raxNode *raxChildAt(raxNode **cp) {
    raxNode *child;
    memcpy(&child, cp, sizeof(child));
    return child;
}

static inline void raxSetChild(raxNode **cp, raxNode *child) { memcpy(cp, &child, sizeof(child)); }

// A node with `children` chars and child pointers, not a key, not compressed.
static raxNode *raxNewNode(size_t children, int datafield) {
    size_t nodesize = sizeof(raxNode) + children + raxPadding(children) + children * sizeof(raxNode *);
    if (datafield) nodesize += sizeof(void *);
    raxNode *node = static_cast<raxNode *>(rax_malloc(nodesize));
    if (node == nullptr) return nullptr;
    node->iskey = 0;
    node->isnull = 0;
    node->iscompr = 0;
    node->size = children;
    return node;
}

// Resizes n so that its value slot exists exactly when `data` needs one. The caller
// relinks the node when it moved. Returns null on failure, with n left untouched.
static raxNode *raxReallocForData(raxNode *n, void *data) {
    size_t want = raxNodeBaseLength(n) + (data != nullptr ? sizeof(void *) : 0);
    if (want == raxNodeCurrentLength(n)) return n;
    return static_cast<raxNode *>(rax_realloc(n, want));
}

// Reallocates n to the length its flags call for, after a value slot was given up. A
// shrink that fails leaves the larger block valid, so n is kept then.
static raxNode *raxShrinkToFit(raxNode *n) {
    raxNode *newn = static_cast<raxNode *>(rax_realloc(n, raxNodeCurrentLength(n)));
    return newn != nullptr ? newn : n;
}

// Requires: the node has a value slot when data is not null.
static void raxSetData(raxNode *n, void *data) {
    n->iskey = 1;
    if (data != nullptr) {
        n->isnull = 0;
        memcpy(reinterpret_cast<char *>(n) + raxNodeBaseLength(n), &data, sizeof(data));
    } else {
        n->isnull = 1;
    }
}

static void *raxGetData(raxNode *n) {
    if (n->isnull) return nullptr;
    void *data;
    memcpy(&data, reinterpret_cast<char *>(n) + raxNodeBaseLength(n), sizeof(data));
    return data;
}

// Adds an empty child for char c at its sorted place in the normal node n. Returns the
// (possibly moved) node, with the child and the address of its link in the out
// parameters, or null when out of memory (n unchanged).
static raxNode *raxAddChild(raxNode *n, unsigned char c, raxNode **childptr, raxNode ***parentlink) {
    serverAssert(n->iscompr == 0);

    size_t curlen = raxNodeCurrentLength(n);
    n->size++;
    size_t newlen = raxNodeCurrentLength(n);
    n->size--;

    raxNode *child = raxNewNode(0, 0);
    if (child == nullptr) return nullptr;
    raxNode *newn = static_cast<raxNode *>(rax_realloc(n, newlen));
    if (newn == nullptr) {
        rax_free(child);
        return nullptr;
    }
    n = newn;

    size_t pos;
    for (pos = 0; pos < n->size; pos++) {
        if (n->data[pos] > c) break;
    }

    // The child pointers and value only move towards the end, so move the highest parts
    // first; the chars grow last, once the pointers they may overlap are out of the way.
    raxNode **oldcp = raxNodeFirstChildPtr(n);
    raxNode **newcp = reinterpret_cast<raxNode **>(n->data + n->size + 1 + raxPadding(n->size + 1));
    if (raxNodeHasValueSlot(n)) {
        memmove(reinterpret_cast<char *>(n) + newlen - sizeof(void *),
                reinterpret_cast<char *>(n) + curlen - sizeof(void *), sizeof(void *));
    }
    memmove(newcp + pos + 1, oldcp + pos, (n->size - pos) * sizeof(raxNode *));
    memmove(newcp, oldcp, pos * sizeof(raxNode *));
    memmove(n->data + pos + 1, n->data + pos, n->size - pos);
    n->data[pos] = c;
    n->size++;
    raxSetChild(newcp + pos, child);

    *childptr = child;
    *parentlink = newcp + pos;
    return n;
}

// Turns the childless node n into a compressed node holding `len` chars with one new
// empty child. Returns the (possibly moved) node, or null when out of memory.
static raxNode *raxCompressNode(raxNode *n, const unsigned char *s, size_t len, raxNode **child) {
    serverAssert(n->size == 0 && n->iscompr == 0);
    bool hasSlot = raxNodeHasValueSlot(n);
    void *data = hasSlot ? raxGetData(n) : nullptr;

    *child = raxNewNode(0, 0);
    if (*child == nullptr) return nullptr;
    size_t newsize = sizeof(raxNode) + len + raxPadding(len) + sizeof(raxNode *);
    if (hasSlot) newsize += sizeof(void *);
    raxNode *newn = static_cast<raxNode *>(rax_realloc(n, newsize));
    if (newn == nullptr) {
        rax_free(*child);
        return nullptr;
    }
    n = newn;
    n->iscompr = 1;
    n->size = len;
    memcpy(n->data, s, len);
    if (hasSlot) raxSetData(n, data);
    raxSetChild(raxNodeLastChildPtr(n), *child);
    return n;
}

// Address of the pointer in parent that links child.
static raxNode **raxFindParentLink(raxNode *parent, raxNode *child) {
    raxNode **cp = raxNodeFirstChildPtr(parent);
    size_t count = raxNodeChildCount(parent);
    for (size_t i = 0; i < count; i++, cp++) {
        if (raxChildAt(cp) == child) return cp;
    }
    serverPanic("rax: child %p not linked from its parent %p", static_cast<void *>(child),
                static_cast<void *>(parent));
}

// Drops the link to child from parent. A compressed parent becomes an empty node that
// keeps its key and value. Returns the (possibly moved) parent.
static raxNode *raxRemoveChild(raxNode *parent, raxNode *child) {
    raxDebugShowNode("raxRemoveChild before", parent);
    if (parent->iscompr) {
        void *data = parent->iskey ? raxGetData(parent) : nullptr;
        parent->isnull = 0;
        parent->iscompr = 0;
        parent->size = 0;
        if (parent->iskey) raxSetData(parent, data);
    } else {
        raxNode **cp = raxNodeFirstChildPtr(parent);
        size_t idx = raxFindParentLink(parent, child) - cp;
        size_t oldsize = parent->size;
        bool hasSlot = raxNodeHasValueSlot(parent);
        void *data = hasSlot ? raxGetData(parent) : nullptr;

        // Everything moves towards the start: chars first, then pointers in ascending order.
        memmove(parent->data + idx, parent->data + idx + 1, oldsize - idx - 1);
        raxNode **newcp = reinterpret_cast<raxNode **>(parent->data + oldsize - 1 + raxPadding(oldsize - 1));
        memmove(newcp, cp, idx * sizeof(raxNode *));
        memmove(newcp + idx, cp + idx + 1, (oldsize - idx - 1) * sizeof(raxNode *));
        parent->size = oldsize - 1;
        if (hasSlot) raxSetData(parent, data);
    }
    raxNode *newn = raxShrinkToFit(parent);
    raxDebugShowNode("raxRemoveChild after", newn);
    return newn;
}

/* ---------------------------------------------------------------------------------------
 * Walk, lookup, insert, remove
 * ------------------------------------------------------------------------------------- */

// Follows s from the root as far as it matches. Returns the count of matched chars; the
// node stopped at, the address of its link and the split position (chars of a compressed
// node matched before stopping inside it, else 0) go to the out parameters. Parents
// passed are pushed on ts when given.
static size_t raxLowWalk(struct rax *rax, const unsigned char *s, size_t len, raxNode **stopnode,
                         raxNode ***plink, size_t *splitpos, raxStack *ts) {
    raxNode *h = rax->head;
    raxNode **parentlink = &rax->head;
    size_t i = 0;
    size_t j = 0;

    while (h->size && i < len) {
        unsigned char *v = h->data;
        if (h->iscompr) {
            for (j = 0; j < h->size && i < len; j++, i++) {
                if (v[j] != s[i]) break;
            }
            if (j != h->size) break;
        } else {
            for (j = 0; j < h->size; j++) {
                if (v[j] == s[i]) break;
            }
            if (j == h->size) break;
            i++;
        }
        if (ts != nullptr) raxStackPush(ts, h);
        raxNode **children = raxNodeFirstChildPtr(h);
        if (h->iscompr) j = 0;
        parentlink = children + j;
        h = raxChildAt(parentlink);
        j = 0;
    }
    if (stopnode) *stopnode = h;
    if (plink) *plink = parentlink;
    if (splitpos) *splitpos = h->iscompr ? j : 0;
    return i;
}

void *raxFind(struct rax *rax, const unsigned char *s, size_t len) {
    raxNode *h;
    size_t splitpos = 0;
    size_t i = raxLowWalk(rax, s, len, &h, nullptr, &splitpos, nullptr);
    if (i != len || (h->iscompr && splitpos != 0) || !h->iskey) return raxNotFound;
    return raxGetData(h);
}

static int raxGenericInsert(struct rax *rax, const unsigned char *s, size_t len, void *data, void **old,
                            int overwrite) {
    raxNode *h;
    raxNode **parentlink;
    size_t j = 0;
    size_t i = raxLowWalk(rax, s, len, &h, &parentlink, &j, nullptr);

    // The key ends at a node boundary: the node exists, only its key state changes.
    if (i == len && (!h->iscompr || j == 0)) {
        if (h->iskey) {
            if (old) *old = raxGetData(h);
            if (!overwrite) {
                errno = 0;
                return 0;
            }
        }
        raxNode *newh = raxReallocForData(h, data);
        if (newh == nullptr) {
            errno = ENOMEM;
            return 0;
        }
        if (newh != h) {
            raxSetChild(parentlink, newh);
            h = newh;
        }
        bool existed = h->iskey;
        raxSetData(h, data);
        if (existed) {
            errno = 0;
            return 0;
        }
        rax->numele++;
        return 1;
    }

    if (h->iscompr && i != len) {
        // Mismatch inside a compressed node at char j: split it into an optional trimmed
        // node (chars before j), a normal split node (char j) and an optional postfix
        // node (chars after j). The split node then gains the key's next char below.
        raxDebugShowNode("raxGenericInsert split", h);
        raxNode *next = raxChildAt(raxNodeLastChildPtr(h));
        size_t trimmedlen = j;
        size_t postfixlen = h->size - j - 1;
        bool splitTakesKey = trimmedlen == 0 && raxNodeHasValueSlot(h);

        raxNode *splitnode = raxNewNode(1, splitTakesKey);
        raxNode *trimmed = nullptr;
        raxNode *postfix = nullptr;
        if (trimmedlen) {
            size_t nodesize = sizeof(raxNode) + trimmedlen + raxPadding(trimmedlen) + sizeof(raxNode *);
            if (raxNodeHasValueSlot(h)) nodesize += sizeof(void *);
            trimmed = static_cast<raxNode *>(rax_malloc(nodesize));
        }
        if (postfixlen) {
            size_t nodesize = sizeof(raxNode) + postfixlen + raxPadding(postfixlen) + sizeof(raxNode *);
            postfix = static_cast<raxNode *>(rax_malloc(nodesize));
        }
        // All or nothing: the tree is untouched until every node exists.
        if (splitnode == nullptr || (trimmedlen && trimmed == nullptr) || (postfixlen && postfix == nullptr)) {
            rax_free(splitnode);
            rax_free(trimmed);
            rax_free(postfix);
            errno = ENOMEM;
            return 0;
        }
        splitnode->data[0] = h->data[j];

        if (j == 0) {
            if (h->iskey) raxSetData(splitnode, raxGetData(h));
            raxSetChild(parentlink, splitnode);
        } else {
            trimmed->size = j;
            memcpy(trimmed->data, h->data, j);
            trimmed->iscompr = j > 1;
            trimmed->iskey = h->iskey;
            trimmed->isnull = h->isnull;
            if (raxNodeHasValueSlot(h)) raxSetData(trimmed, raxGetData(h));
            raxNode **cp = raxNodeLastChildPtr(trimmed);
            raxSetChild(cp, splitnode);
            raxSetChild(parentlink, trimmed);
            parentlink = cp;
            rax->numnodes++;
        }

        if (postfixlen) {
            postfix->iskey = 0;
            postfix->isnull = 0;
            postfix->size = postfixlen;
            postfix->iscompr = postfixlen > 1;
            memcpy(postfix->data, h->data + j + 1, postfixlen);
            raxSetChild(raxNodeLastChildPtr(postfix), next);
            rax->numnodes++;
        } else {
            postfix = next;
        }
        raxSetChild(raxNodeLastChildPtr(splitnode), postfix);

        rax_free(h);
        h = splitnode;
    } else if (h->iscompr && i == len) {
        // The key ends inside a compressed node at char j > 0: cut it there, the lower
        // half becoming the new key's node.
        raxDebugShowNode("raxGenericInsert cut", h);
        raxNode *next = raxChildAt(raxNodeLastChildPtr(h));
        size_t postfixlen = h->size - j;
        size_t nodesize = sizeof(raxNode) + postfixlen + raxPadding(postfixlen) + sizeof(raxNode *);
        if (data != nullptr) nodesize += sizeof(void *);
        raxNode *postfix = static_cast<raxNode *>(rax_malloc(nodesize));

        size_t trimmedlen = j;
        nodesize = sizeof(raxNode) + trimmedlen + raxPadding(trimmedlen) + sizeof(raxNode *);
        if (raxNodeHasValueSlot(h)) nodesize += sizeof(void *);
        raxNode *trimmed = static_cast<raxNode *>(rax_malloc(nodesize));

        if (postfix == nullptr || trimmed == nullptr) {
            rax_free(postfix);
            rax_free(trimmed);
            errno = ENOMEM;
            return 0;
        }

        postfix->iskey = 0;
        postfix->isnull = 0;
        postfix->size = postfixlen;
        postfix->iscompr = postfixlen > 1;
        memcpy(postfix->data, h->data + j, postfixlen);
        raxSetData(postfix, data);
        raxSetChild(raxNodeLastChildPtr(postfix), next);

        trimmed->size = j;
        trimmed->iscompr = j > 1;
        trimmed->iskey = 0;
        trimmed->isnull = 0;
        memcpy(trimmed->data, h->data, j);
        raxSetChild(raxNodeLastChildPtr(trimmed), postfix);
        if (h->iskey) raxSetData(trimmed, raxGetData(h));

        raxSetChild(parentlink, trimmed);
        rax_free(h);
        rax->numnodes++;
        rax->numele++;
        return 1;
    }

    // Add nodes for the chars left: a childless node takes them all as a compressed chain,
    // otherwise one normal child per char.
    while (i < len) {
        raxNode *child;
        raxNode *newh;
        if (h->size == 0 && len - i > 1) {
            size_t comprsize = len - i;
            if (comprsize > RAX_NODE_MAX_SIZE) comprsize = RAX_NODE_MAX_SIZE;
            newh = raxCompressNode(h, s + i, comprsize, &child);
            if (newh == nullptr) goto oom;
            h = newh;
            raxSetChild(parentlink, h);
            parentlink = raxNodeLastChildPtr(h);
            i += comprsize;
        } else {
            raxNode **new_parentlink;
            newh = raxAddChild(h, s[i], &child, &new_parentlink);
            if (newh == nullptr) goto oom;
            h = newh;
            raxSetChild(parentlink, h);
            parentlink = new_parentlink;
            i++;
        }
        rax->numnodes++;
        h = child;
    }
    {
        raxNode *newh = raxReallocForData(h, data);
        if (newh == nullptr) goto oom;
        h = newh;
        if (!h->iskey) rax->numele++;
        raxSetData(h, data);
        raxSetChild(parentlink, h);
        return 1;
    }

oom:
    // Leave no dangling non-key leaf behind: make the path a key and remove it again,
    // which frees the nodes added above.
    if (h->size == 0) {
        h->isnull = 1;
        h->iskey = 1;
        rax->numele++;
        serverAssert(raxRemove(rax,s,i,NULL) != 0);
    }
    errno = ENOMEM;
    return 0;
}

int raxInsert(struct rax *rax, const unsigned char *s, size_t len, void *data, void **old) {
    return raxGenericInsert(rax, s, len, data, old, 1);
}

int raxTryInsert(struct rax *rax, const unsigned char *s, size_t len, void *data, void **old) {
    return raxGenericInsert(rax, s, len, data, old, 0);
}

int raxRemove(struct rax *rax, const unsigned char *s, size_t len, void **old) {
    raxNode *h;
    raxNode **plink;
    raxStack ts;
    raxStackInit(&ts);
    size_t splitpos = 0;
    size_t i = raxLowWalk(rax, s, len, &h, &plink, &splitpos, &ts);
    if (i != len || (h->iscompr && splitpos != 0) || !h->iskey) {
        raxStackFree(&ts);
        return 0;
    }
    // Freeing nodes needs every parent; without them, refuse rather than corrupt.
    if (ts.oom) {
        raxStackFree(&ts);
        errno = ENOMEM;
        return 0;
    }
    if (old) *old = raxGetData(h);
    bool hadSlot = raxNodeHasValueSlot(h);
    h->iskey = 0;
    h->isnull = 0;
    rax->numele--;

    bool trycompress = false;
    if (h->size == 0) {
        // Free the leaf and the now useless chain above it, up to the first node that is a
        // key, branches, or is the root.
        // The last node to go is freed only after it is unlinked, since the parent finds
        // the link by its address.
        raxNode *child = nullptr;
        while (h != rax->head) {
            if (child != nullptr) {
                rax_free(child);
                rax->numnodes--;
            }
            child = h;
            h = static_cast<raxNode *>(raxStackPop(&ts));
            if (h->iskey || (!h->iscompr && h->size != 1)) break;
        }
        if (child != nullptr) {
            raxNode *parent = static_cast<raxNode *>(raxStackPeek(&ts));
            raxNode **parentlink = parent == nullptr ? &rax->head : raxFindParentLink(parent, h);
            raxNode *newh = raxRemoveChild(h, child);
            rax_free(child);
            rax->numnodes--;
            if (newh != h) raxSetChild(parentlink, newh);
            h = newh;
            if (h->size == 1 && !h->iskey) trycompress = true;
        } else if (hadSlot) {
            // The root lost the empty key: drop its value slot.
            h = raxShrinkToFit(h);
            raxSetChild(plink, h);
        }
    } else {
        if (hadSlot) {
            h = raxShrinkToFit(h);
            raxSetChild(plink, h);
        }
        if (!h->iscompr && h->size == 1) trycompress = true;
    }

    if (trycompress) {
        // h is a non-key node with one child. Climb to the highest node of the chain of
        // such nodes, then join the chain downwards into one compressed node.
        raxNode *parent;
        for (;;) {
            parent = static_cast<raxNode *>(raxStackPop(&ts));
            if (parent == nullptr || parent->iskey || (!parent->iscompr && parent->size != 1)) break;
            h = parent;
        }
        raxNode *start = h;
        size_t comprsize = h->size;
        size_t nodes = 1;
        while (h->size != 0) {
            h = raxChildAt(raxNodeLastChildPtr(h));
            if (h->iskey || (!h->iscompr && h->size != 1)) break;
            if (comprsize + h->size > RAX_NODE_MAX_SIZE) break;
            nodes++;
            comprsize += h->size;
        }
        if (nodes > 1) {
            size_t nodesize = sizeof(raxNode) + comprsize + raxPadding(comprsize) + sizeof(raxNode *);
            raxNode *new_node = static_cast<raxNode *>(rax_malloc(nodesize));
            if (new_node == nullptr) {
                raxStackFree(&ts);
                return 1;
            }
            new_node->iskey = 0;
            new_node->isnull = 0;
            new_node->iscompr = 1;
            new_node->size = comprsize;
            rax->numnodes++;

            raxNode **startlink = parent == nullptr ? &rax->head : raxFindParentLink(parent, start);
            comprsize = 0;
            h = start;
            for (size_t k = 0; k < nodes; k++) {
                memcpy(new_node->data + comprsize, h->data, h->size);
                comprsize += h->size;
                raxNode *tofree = h;
                h = raxChildAt(raxNodeLastChildPtr(h));
                rax_free(tofree);
                rax->numnodes--;
            }
            raxSetChild(raxNodeLastChildPtr(new_node), h);
            raxSetChild(startlink, new_node);
            raxDebugShowNode("raxRemove recompressed", new_node);
        }
    }
    raxStackFree(&ts);
    return 1;
}

rax *raxNew() {
    struct rax *rax = static_cast<struct rax *>(rax_malloc(sizeof(struct rax)));
    if (rax == nullptr) return nullptr;
    rax->numele = 0;
    rax->numnodes = 1;
    rax->head = raxNewNode(0, 0);
    if (rax->head == nullptr) {
        rax_free(rax);
        return nullptr;
    }
    return rax;
}

uint64_t raxSize(struct rax *rax) { return rax->numele; }

void raxRecursiveFree(struct rax *rax, raxNode *n, void (*free_callback)(void *)) {
    raxDebugShowNode("free traversing", n);
    size_t numchildren = raxNodeChildCount(n);
    if (numchildren) {
        raxNode **cp = raxNodeLastChildPtr(n);
        while (numchildren--) {
            raxRecursiveFree(rax, raxChildAt(cp), free_callback);
            cp--;
        }
    }
    raxDebugShowNode("free depth-first", n);
    if (free_callback && n->iskey && !n->isnull) free_callback(raxGetData(n));
    rax_free(n);
    rax->numnodes--;
}

void raxFreeWithCallback(struct rax *rax, void (*free_callback)(void *)) {
    raxRecursiveFree(rax, rax->head, free_callback);
    serverAssert(rax->numnodes == 0);
    rax_free(rax);
}

void raxFree(struct rax *rax) { raxFreeWithCallback(rax, nullptr); }

/* ---------------------------------------------------------------------------------------
 * Iterators
 * ------------------------------------------------------------------------------------- */

void raxStart(raxIterator *it, struct rax *rt) {
    it->flags = RAX_ITER_EOF;  // nothing to return until sought
    it->rt = rt;
    it->key_len = 0;
    it->key = it->key_static_string;
    it->key_max = RAX_ITER_STATIC_LEN;
    it->data = nullptr;
    it->node = nullptr;
    it->node_cb = nullptr;
    raxStackInit(&it->stack);
}

static int raxIteratorAddChars(raxIterator *it, const unsigned char *s, size_t len) {
    if (len == 0) return 1;
    if (it->key_max < it->key_len + len) {
        size_t new_max = (it->key_len + len) * 2;
        unsigned char *old = (it->key == it->key_static_string) ? nullptr : it->key;
        unsigned char *newkey = static_cast<unsigned char *>(rax_realloc(old, new_max));
        if (newkey == nullptr) {
            errno = ENOMEM;
            return 0;
        }
        if (old == nullptr) memcpy(newkey, it->key_static_string, it->key_len);
        it->key = newkey;
        it->key_max = new_max;
    }
    // s may point into the key buffer itself.
    memmove(it->key + it->key_len, s, len);
    it->key_len += len;
    return 1;
}

static inline void raxIteratorDelChars(raxIterator *it, size_t count) { it->key_len -= count; }

// Moves to the child behind cp, appending `nchars` chars at s to the key and offering the
// link to node_cb.
static int raxIteratorDescend(raxIterator *it, raxNode **cp, const unsigned char *s, size_t nchars) {
    if (!raxIteratorAddChars(it, s, nchars)) return 0;
    if (!raxStackPush(&it->stack, it->node)) return 0;
    it->node = raxChildAt(cp);
    if (it->node_cb && it->node_cb(&it->node)) raxSetChild(cp, it->node);
    return 1;
}

// One step forward. With noup the current node's own subtree is skipped: the step starts
// by looking at the children of the current node after the last char of the key, which
// the caller appended without descending. Returns 0 only when out of memory.
static int raxIteratorNextStep(raxIterator *it, int noup) {
    if (it->flags & RAX_ITER_EOF) return 1;
    if (it->flags & RAX_ITER_JUST_SEEKED) {
        it->flags &= ~RAX_ITER_JUST_SEEKED;
        return 1;
    }

    // Restored when the step runs off the end. Only pure climbs reach the end, and they
    // leave the popped stack slots intact.
    size_t orig_key_len = it->key_len;
    size_t orig_stack_items = it->stack.items;
    raxNode *orig_node = it->node;

    for (;;) {
        if (!noup && raxNodeChildCount(it->node) > 0) {
            raxNode *n = it->node;
            if (!raxIteratorDescend(it, raxNodeFirstChildPtr(n), n->data, n->iscompr ? n->size : 1)) return 0;
            if (it->node->iskey) {
                it->data = raxGetData(it->node);
                return 1;
            }
            continue;
        }
        // Climb until a parent has a child after the one we came from.
        for (;;) {
            if (!noup && it->node == it->rt->head) {
                it->flags |= RAX_ITER_EOF;
                it->stack.items = orig_stack_items;
                it->key_len = orig_key_len;
                it->node = orig_node;
                return 1;
            }
            unsigned char prevchild = it->key[it->key_len - 1];
            if (!noup) {
                it->node = static_cast<raxNode *>(raxStackPop(&it->stack));
            } else {
                noup = 0;
            }
            raxNode *n = it->node;
            raxIteratorDelChars(it, n->iscompr ? n->size : 1);
            if (!n->iscompr) {
                size_t i;
                for (i = 0; i < n->size; i++) {
                    if (n->data[i] > prevchild) break;
                }
                if (i != n->size) {
                    if (!raxIteratorDescend(it, raxNodeFirstChildPtr(n) + i, n->data + i, 1)) return 0;
                    if (it->node->iskey) {
                        it->data = raxGetData(it->node);
                        return 1;
                    }
                    break;  // go on down from the sibling
                }
            }
        }
    }
}

// Descends from the current node to the greatest key below it, always by the last child.
static int raxSeekGreatest(raxIterator *it) {
    while (it->node->size) {
        raxNode *n = it->node;
        raxNode **cp = raxNodeLastChildPtr(n);
        const unsigned char *s = n->iscompr ? n->data : n->data + n->size - 1;
        if (!raxIteratorAddChars(it, s, n->iscompr ? n->size : 1)) return 0;
        if (!raxStackPush(&it->stack, n)) return 0;
        it->node = raxChildAt(cp);
    }
    return 1;
}

// One step backward; noup as for raxIteratorNextStep. Returns 0 only when out of memory.
static int raxIteratorPrevStep(raxIterator *it, int noup) {
    if (it->flags & RAX_ITER_EOF) return 1;
    if (it->flags & RAX_ITER_JUST_SEEKED) {
        it->flags &= ~RAX_ITER_JUST_SEEKED;
        return 1;
    }

    size_t orig_key_len = it->key_len;
    size_t orig_stack_items = it->stack.items;
    raxNode *orig_node = it->node;

    for (;;) {
        if (!noup && it->node == it->rt->head) {
            it->flags |= RAX_ITER_EOF;
            it->stack.items = orig_stack_items;
            it->key_len = orig_key_len;
            it->node = orig_node;
            return 1;
        }
        unsigned char prevchild = it->key[it->key_len - 1];
        if (!noup) {
            it->node = static_cast<raxNode *>(raxStackPop(&it->stack));
        } else {
            noup = 0;
        }
        raxNode *n = it->node;
        raxIteratorDelChars(it, n->iscompr ? n->size : 1);

        if (!n->iscompr) {
            size_t i = n->size;
            while (i > 0 && n->data[i - 1] >= prevchild) i--;
            if (i > 0) {
                i--;
                if (!raxIteratorAddChars(it, n->data + i, 1)) return 0;
                if (!raxStackPush(&it->stack, n)) return 0;
                it->node = raxChildAt(raxNodeFirstChildPtr(n) + i);
                if (!raxSeekGreatest(it)) return 0;
                it->data = raxGetData(it->node);
                return 1;
            }
        }
        if (n->iskey) {
            it->data = raxGetData(n);
            return 1;
        }
    }
}

int raxSeek(raxIterator *it, const char *op, const unsigned char *ele, size_t len) {
    int eq = 0, lt = 0, gt = 0, first = 0, last = 0;

    it->stack.items = 0;
    it->stack.oom = 0;
    it->flags |= RAX_ITER_JUST_SEEKED;
    it->flags &= ~RAX_ITER_EOF;
    it->key_len = 0;
    it->node = nullptr;

    if (op[0] == '>') {
        gt = 1;
        if (op[1] == '=') eq = 1;
    } else if (op[0] == '<') {
        lt = 1;
        if (op[1] == '=') eq = 1;
    } else if (op[0] == '=') {
        eq = 1;
    } else if (op[0] == '^') {
        first = 1;
    } else if (op[0] == '$') {
        last = 1;
    } else {
        errno = 0;
        return 0;
    }

    if (it->rt->numele == 0) {
        it->flags |= RAX_ITER_EOF;
        return 1;
    }

    if (first) return raxSeek(it, ">=", nullptr, 0);

    if (last) {
        it->node = it->rt->head;
        if (!raxSeekGreatest(it)) return 0;
        serverAssert(it->node->iskey);
        it->data = raxGetData(it->node);
        return 1;
    }

    size_t splitpos = 0;
    size_t i = raxLowWalk(it->rt, ele, len, &it->node, nullptr, &splitpos, &it->stack);
    if (it->stack.oom) return 0;

    if (eq && i == len && splitpos == 0 && it->node->iskey) {
        if (!raxIteratorAddChars(it, ele, len)) return 0;
        it->data = raxGetData(it->node);
    } else if (lt || gt) {
        // The key spells the path to the node the walk stopped at.
        if (!raxIteratorAddChars(it, ele, i - splitpos)) return 0;
        it->flags &= ~RAX_ITER_JUST_SEEKED;

        if (i != len && !it->node->iscompr) {
            // No child for ele[i]: look at the siblings around it without going up first.
            if (!raxIteratorAddChars(it, ele + i, 1)) return 0;
            if (gt && !raxIteratorNextStep(it, 1)) return 0;
            if (lt && !raxIteratorPrevStep(it, 1)) return 0;
        } else if (i != len && it->node->iscompr) {
            // Mismatch inside a compressed node: its whole subtree lies on one side of ele.
            unsigned char nodechar = it->node->data[splitpos];
            unsigned char keychar = ele[i];
            if (gt) {
                if (nodechar > keychar) {
                    if (!raxIteratorNextStep(it, 0)) return 0;
                } else {
                    if (!raxIteratorAddChars(it, it->node->data, it->node->size)) return 0;
                    if (!raxIteratorNextStep(it, 1)) return 0;
                }
            }
            if (lt) {
                if (nodechar < keychar) {
                    if (!raxSeekGreatest(it)) return 0;
                    it->data = raxGetData(it->node);
                } else {
                    if (!raxIteratorAddChars(it, it->node->data, it->node->size)) return 0;
                    if (!raxIteratorPrevStep(it, 1)) return 0;
                }
            }
        } else {
            // ele is fully matched: it ends on a node that is not an acceptable key, or
            // inside a compressed node.
            if (it->node->iscompr && it->node->iskey && splitpos && lt) {
                // The node's own key is a prefix of ele, so it is the greatest smaller key.
                it->data = raxGetData(it->node);
            } else {
                if (gt && !raxIteratorNextStep(it, 0)) return 0;
                if (lt && !raxIteratorPrevStep(it, 0)) return 0;
            }
        }
        it->flags |= RAX_ITER_JUST_SEEKED;
    } else {
        it->flags |= RAX_ITER_EOF;
    }
    return 1;
}

int raxNext(raxIterator *it) {
    if (!raxIteratorNextStep(it, 0)) {
        errno = ENOMEM;
        return 0;
    }
    if (it->flags & RAX_ITER_EOF) {
        errno = 0;
        return 0;
    }
    return 1;
}

int raxPrev(raxIterator *it) {
    if (!raxIteratorPrevStep(it, 0)) {
        errno = ENOMEM;
        return 0;
    }
    if (it->flags & RAX_ITER_EOF) {
        errno = 0;
        return 0;
    }
    return 1;
}

int raxRandomWalk(raxIterator *it, size_t steps) {
    if (it->rt->numele == 0) {
        it->flags |= RAX_ITER_EOF;
        return 0;
    }
    if (steps == 0) {
        size_t fle = 1 + static_cast<size_t>(floor(log(static_cast<double>(it->rt->numele))));
        fle *= 2;
        steps = 1 + rand() % fle;
    }
    // An iterator never sought has no node: start from the root.
    if (it->node == nullptr) {
        it->stack.items = 0;
        it->key_len = 0;
        it->node = it->rt->head;
    }

    raxNode *n = it->node;
    while (steps > 0 || !n->iskey) {
        size_t numchildren = raxNodeChildCount(n);
        bool atroot = n == it->rt->head;
        // A childless root is the only key of the tree: every step lands on it again.
        if (atroot && numchildren == 0) break;
        size_t r = rand() % (numchildren + (atroot ? 0 : 1));

        if (r == numchildren) {
            n = static_cast<raxNode *>(raxStackPop(&it->stack));
            raxIteratorDelChars(it, n->iscompr ? n->size : 1);
        } else {
            const unsigned char *s = n->iscompr ? n->data : n->data + r;
            if (!raxIteratorAddChars(it, s, n->iscompr ? n->size : 1)) return 0;
            if (!raxStackPush(&it->stack, n)) return 0;
            n = raxChildAt(raxNodeFirstChildPtr(n) + r);
        }
        if (n->iskey && steps > 0) steps--;
    }
    it->node = n;
    it->data = raxGetData(n);
    return 1;
}

int raxCompare(raxIterator *it, const char *op, const unsigned char *key, size_t key_len) {
    int eq = 0, lt = 0, gt = 0;
    if (op[0] == '=' && op[1] == '=') {
        eq = 1;
    } else if (op[0] == '>' || op[0] == '<') {
        if (op[1] == '=') {
            eq = 1;
        } else if (op[1] != '\0') {
            return 0;
        }
        if (op[0] == '>') {
            gt = 1;
        } else {
            lt = 1;
        }
    } else {
        return 0;
    }

    size_t minlen = key_len < it->key_len ? key_len : it->key_len;
    int cmp = minlen ? memcmp(it->key, key, minlen) : 0;

    if (lt == 0 && gt == 0) return cmp == 0 && it->key_len == key_len;
    if (cmp == 0) {
        if (eq && it->key_len == key_len) return 1;
        if (lt) return it->key_len < key_len;
        return it->key_len > key_len;
    }
    return cmp > 0 ? gt : lt;
}

void raxStop(raxIterator *it) {
    if (it->key != it->key_static_string) rax_free(it->key);
    it->key = it->key_static_string;
    it->key_max = RAX_ITER_STATIC_LEN;
    it->key_len = 0;
    raxStackFree(&it->stack);
    raxStackInit(&it->stack);
}

int raxEOF(raxIterator *it) { return it->flags & RAX_ITER_EOF; }

/* ---------------------------------------------------------------------------------------
 * Debugging
 * ------------------------------------------------------------------------------------- */

// Prints chars, escaping bytes that would garble a terminal; returns the columns used.
static int raxPrintChars(const unsigned char *s, size_t len) {
    int cols = 0;
    for (size_t i = 0; i < len; i++) {
        if (isprint(s[i]) && s[i] != '\\') {
            putchar(s[i]);
            cols++;
        } else {
            cols += printf("\\x%02x", s[i]);
        }
    }
    return cols;
}

static void raxRecursiveShow(int level, int lpad, raxNode *n) {
    char open = n->iscompr ? '"' : '[';
    char close = n->iscompr ? '"' : ']';
    putchar(open);
    int numchars = 2 + raxPrintChars(n->data, n->size);
    putchar(close);
    if (n->iskey) numchars += printf("=%p", raxGetData(n));

    size_t numchildren = raxNodeChildCount(n);
    raxNode **cp = raxNodeFirstChildPtr(n);
    if (numchildren == 1) {
        printf(" -> ");
        raxRecursiveShow(level + 1, lpad + numchars + 4, raxChildAt(cp));
        return;
    }
    // One line per child, indented under its parent.
    for (size_t i = 0; i < numchildren; i++) {
        printf("\n%*s`-(", lpad + 2, "");
        int cols = raxPrintChars(n->data + i, 1);
        printf(") ");
        raxRecursiveShow(level + 1, lpad + 2 + 4 + cols, raxChildAt(cp + i));
    }
}

void raxShow(struct rax *rax) {
    raxRecursiveShow(0, 0, rax->head);
    putchar('\n');
}

void raxDebugShowNode(const char *msg, raxNode *n) {
    if (!raxDebugMsg) return;
    printf("%s: %p [", msg, static_cast<void *>(n));
    raxPrintChars(n->data, n->size);
    printf("] key:%u size:%u children:", n->iskey, n->size);
    size_t numcld = raxNodeChildCount(n);
    raxNode **cp = raxNodeFirstChildPtr(n);
    for (size_t i = 0; i < numcld; i++) {
        printf("%s", n->iscompr ? " \"" : " ");
        if (n->iscompr) {
            raxPrintChars(n->data, n->size);
            printf("\"");
        } else {
            raxPrintChars(n->data + i, 1);
        }
        printf("->%p", static_cast<void *>(raxChildAt(cp + i)));
    }
    printf("\n");
    fflush(stdout);
}

unsigned long raxTouch(raxNode *n) {
    unsigned long sum = 0;
    if (n->iskey) sum += reinterpret_cast<uintptr_t>(raxGetData(n));
    size_t numchildren = raxNodeChildCount(n);
    raxNode **cp = raxNodeFirstChildPtr(n);
    for (size_t i = 0; i < numchildren; i++) {
        if (!n->iscompr) sum += n->data[i];
        sum += raxTouch(raxChildAt(cp + i));
    }
    if (n->iscompr) {
        for (size_t i = 0; i < n->size; i++) sum += n->data[i];
    }
    return sum;
}
