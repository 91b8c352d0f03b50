#pragma once
// SORT: returns or stores the elements of a list, set or sorted set, ordered numerically or
// by their bytes (ALPHA), optionally by weights read from other keys (BY pattern), with
// values fetched from other keys or hash fields (GET pattern), a LIMIT window and a STORE
// destination. A BY pattern without "*" means: do not sort.
//
// Thread safety: runs under the global lock. The comparison parameters live in
// g_pserver->sort_* for the length of one sort (qsort's comparator has no context), which
// the global lock keeps to one sort at a time.
//
// Invariants:
// - Patterns that read other keys (BY with "*", GET other than "#") are refused with NOPERM
//   unless the user may access every key: the keys they build are not arguments, so the
//   key permissions checked before the command never saw them.
// - The sorted value is never changed: a compact sorted set is converted on a private copy,
//   since a read lookup may hand out the very object a snapshot (and a save thread) reads.
// - A set sorted without order for STORE or a script is sorted by its bytes instead, so the
//   result a replica computes from the propagated command is the same.

#include "server.h"

// One entry of the sort vector.
struct _quarvSortObject {
    qobj *obj;  // the element, as a string object
    union {
        double score;   // numeric sorts
        qobj *cmpobj;   // ALPHA with BY: the decoded weight, null when it is missing
    } u;
};

#define SORT_OP_GET 0

struct _quarvSortOperation {
    int type;  // SORT_OP_GET
    qobj *pattern;
};

void sortCommand(client *c);

// The value pattern selects for element, as a new reference, or null. "#" is the element
// itself; otherwise the first "*" is replaced by the element, and a "->field" after it
// reads that field of a hash instead of a string. writeflag picks the write lookup.
qobj *lookupKeyByPattern(quarvDb *db, qobj *pattern, qobj *subst, int writeflag);

// The order of two _quarvSortObject entries under the current g_pserver->sort_* parameters.
int sortCompare(const void *s1, const void *s2);

_quarvSortOperation createSortOperation(int type, qobj *pattern);
