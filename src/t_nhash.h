#pragma once
// Nested hashes: a tree of string-keyed levels under one key, addressed by a dotted path
// whose first segment is the key and every further segment a field of the level reached;
// here the paths, the replies and the commands. The levels themselves are in nhash.h.
//
// Thread safety: every function requires the global lock.
//
// Invariants:
// - a path has 1 to kNestedHashMaxDepth non-empty segments, so no tree is deeper than that:
//   freeing, copying and replying walk a tree recursively;
// - top-level keys are added and replaced only through dbAdd and dbOverwrite.

#include <cstddef>

#include "nhash.h"
#include "server.h"

// The value at path (never null). Throws shared error replies: syntax error for an empty
// segment or a path too deep, "no such key" for a missing segment or a leaf met before the
// last segment.
qobj *fetchFromKey(quarvDb *db, const char *path, size_t len);
// Stores value (one reference taken) at path, creating missing levels when fCreateBuckets
// and replacing a leaf or another type's value met on the way by a new level. True when the
// last segment existed and its value was replaced. Throws as fetchFromKey; every check comes
// before the first change.
bool setWithKey(quarvDb *db, const char *path, size_t len, qobj *value, bool fCreateBuckets);

// Protocol reply of a value: null, a bulk string, an array for a list; a level is an array
// of its fields (no header for exactly one field, "*0" for none), each a [field, value] pair.
void writeNestedHashToClient(client *c, const qobj *o);
// Appends the JSON text of a value to out and returns it; every leaf is a JSON string.
sds writeNestedHashAsJson(sds out, const qobj *o);
sds writeJsonValue(sds out, const char *bytes, size_t len);
sds writeJsonValue(sds out, sds s);

void nhsetCommand(client *c);
void nhgetCommand(client *c);

