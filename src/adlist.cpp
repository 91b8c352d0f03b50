/*
 * Implements a doubly linked list of untyped value pointers, with head, tail and length kept in
 * step by every insertion, removal, rotation and join. Optional per-list callbacks decide how
 * values are duplicated, freed and compared; without them, pointers are copied, left alone and
 * compared by address. Traversal runs through a small iterator that holds the next node to visit,
 * which searching and duplicating use as well. Nothing here locks, so callers must serialise
 * access to a shared list.
 */
#include "adlist.h"

#include "zmalloc.h"

list *listCreate() {
    list *l = static_cast<list *>(zmalloc(sizeof(*l)));
    l->head = l->tail = nullptr;
    l->len = 0;
    l->dup = nullptr;
    l->free = nullptr;
    l->match = nullptr;
    return l;
}

// Head and length are reset only after the loop, so a free callback must not use the list it is
// called from. The list itself and its callbacks stay usable.
void listEmpty(list *l) {
    listNode *current = l->head;
    while (current) {
        listNode *next = current->next;
        if (l->free) l->free(current->value);
        zfree(current);
        current = next;
    }
    l->head = l->tail = nullptr;
    l->len = 0;
}

void listRelease(list *l) {
    listEmpty(l);
    zfree(l);
}

list *listAddNodeHead(list *l, void *value) {
    listNode *node = static_cast<listNode *>(zmalloc(sizeof(*node)));
    node->value = value;
    node->prev = nullptr;
    node->next = l->head;
    if (l->head)
        l->head->prev = node;
    else
        l->tail = node;
    l->head = node;
    l->len++;
    return l;
}

list *listAddNodeTail(list *l, void *value) {
    listNode *node = static_cast<listNode *>(zmalloc(sizeof(*node)));
    node->value = value;
    node->next = nullptr;
    node->prev = l->tail;
    if (l->tail)
        l->tail->next = node;
    else
        l->head = node;
    l->tail = node;
    l->len++;
    return l;
}

// A null old_node is not handled: it must be a node of l.
list *listInsertNode(list *l, listNode *old_node, void *value, int after) {
    listNode *node = static_cast<listNode *>(zmalloc(sizeof(*node)));
    node->value = value;
    if (after) {
        node->prev = old_node;
        node->next = old_node->next;
        if (l->tail == old_node) l->tail = node;
    } else {
        node->next = old_node;
        node->prev = old_node->prev;
        if (l->head == old_node) l->head = node;
    }
    // The new node's own links are already set, so these two lines join its neighbours to it
    // whichever side was chosen; a null link means it became an end.
    if (node->prev) node->prev->next = node;
    if (node->next) node->next->prev = node;
    l->len++;
    return l;
}

void listDelNode(list *l, listNode *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        l->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        l->tail = node->prev;
    // The node is already unlinked when the callback runs, but len still counts it.
    if (l->free) l->free(node->value);
    zfree(node);
    l->len--;
}

listIter *listGetIterator(list *l, int direction) {
    listIter *iter = static_cast<listIter *>(zmalloc(sizeof(*iter)));
    if (direction == AL_START_HEAD)
        listRewind(l, iter);
    else
        listRewindTail(l, iter);
    return iter;
}

void listReleaseIterator(listIter *iter) { zfree(iter); }

void listRewind(list *l, listIter *li) {
    li->next = l->head;
    li->direction = AL_START_HEAD;
}

void listRewindTail(list *l, listIter *li) {
    li->next = l->tail;
    li->direction = AL_START_TAIL;
}

listNode *listNext(listIter *iter) {
    listNode *current = iter->next;
    // The iterator advances before the node is handed out, so the caller may delete the returned
    // node; deleting the one after it would leave the iterator dangling.
    if (current) iter->next = iter->direction == AL_START_HEAD ? current->next : current->prev;
    return current;
}

list *listDup(list *orig) {
    list *copy = listCreate();
    copy->dup = orig->dup;
    copy->free = orig->free;
    copy->match = orig->match;
    listIter iter;
    listRewind(orig, &iter);
    while (listNode *node = listNext(&iter)) {
        void *value;
        if (copy->dup) {
            value = copy->dup(node->value);
            if (value == nullptr) {
                // The copy owns the values duplicated so far; its free callback drops them.
                listRelease(copy);
                return nullptr;
            }
        } else {
            value = node->value;
        }
        listAddNodeTail(copy, value);
    }
    return copy;
}

listNode *listSearchKey(list *l, void *key) {
    listIter iter;
    listRewind(l, &iter);
    while (listNode *node = listNext(&iter)) {
        if (l->match) {
            if (l->match(node->value, key)) return node;
        } else if (key == node->value) {
            return node;
        }
    }
    return nullptr;
}

listNode *listIndex(list *l, long index) {
    listNode *n;
    if (index < 0) {
        // -1 - index cannot overflow, unlike -index for LONG_MIN.
        unsigned long steps = static_cast<unsigned long>(-1 - index);
        // Index -1 gives 0 steps and stays on the tail; -3 gives 2 steps back. Running past either
        // end yields null.
        n = l->tail;
        while (steps-- && n) n = n->prev;
    } else {
        unsigned long steps = static_cast<unsigned long>(index);
        n = l->head;
        while (steps-- && n) n = n->next;
    }
    return n;
}

void listRotateTailToHead(list *l) {
    // With fewer than two nodes there is nothing to move, and the relinking below relies on the
    // tail having a predecessor.
    if (l->len <= 1) return;
    listNode *tail = l->tail;
    l->tail = tail->prev;
    l->tail->next = nullptr;
    l->head->prev = tail;
    tail->prev = nullptr;
    tail->next = l->head;
    l->head = tail;
}

void listRotateHeadToTail(list *l) {
    if (l->len <= 1) return;
    listNode *head = l->head;
    l->head = head->next;
    l->head->prev = nullptr;
    l->tail->next = head;
    head->next = nullptr;
    head->prev = l->tail;
    l->tail = head;
}

// Moves o's nodes without copying, in constant time, leaving o empty but still allocated. The
// values now fall under l's callbacks, so both lists need compatible ones, and l and o must be
// different lists.
void listJoin(list *l, list *o) {
    if (o->len == 0) return;
    o->head->prev = l->tail;
    if (l->tail)
        l->tail->next = o->head;
    else
        l->head = o->head;
    l->tail = o->tail;
    l->len += o->len;
    o->head = o->tail = nullptr;
    o->len = 0;
}
