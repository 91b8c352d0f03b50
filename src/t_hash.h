#pragma once
// Hash type: the operations on a hash value that member expiry calls. Not yet built: each
// one panics, and no hash value can be stored before the hash commands land.
//
// Thread safety: requires the global lock.

#include "server.h"

// 1 when field existed and is gone now, else 0.
int hashTypeDelete(qobj *o, sds field);
int hashTypeExists(qobj *o, sds field);
unsigned long hashTypeLength(const qobj *o);
