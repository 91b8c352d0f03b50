#pragma once
// Nested-hash levels: a level is a value of type OBJ_NESTEDHASH (encoding raw) over a
// nestedHashDictType table (sds field -> value object, one reference held per entry). A leaf
// is a string object, or a list of several values in the list type's own encoding
// (quicklist), so that the list commands work on a list leaf stored directly under a key.
// The paths and commands are in t_nhash.h.
//
// Nested hashes live in memory only: they have no stored form in snapshots, append-only
// rewrites or DUMP payloads. A snapshot's copy made live again uses nestedHashDup.
//
// Thread safety: every function requires the global lock.
//
// Invariants:
// - no tree is deeper than kNestedHashMaxDepth levels (no path that builds one has more
//   segments): freeing, copying and replying walk a tree recursively.

#include <cstddef>

#include "server.h"

// Freeing, copying and replying recurse once per level; this keeps the recursion well
// inside a server thread's stack, sanitizer frames included.
constexpr size_t kNestedHashMaxDepth = 128;

qobj *createNestHashBucket();
// Releases a level's table (and so its whole subtree) once the table's last reference goes.
void freeNestedHashObject(qobj *o);
// A deep copy of a level: levels and list leaves are copied, string leaves, which nothing
// changes in place, are shared.
qobj *nestedHashDup(const qobj *o);
// The table of a level. Requires: level is of type OBJ_NESTEDHASH.
dict *nestedHashTable(const qobj *level);

extern dictType nestedHashDictType;
