#pragma once
// Set type: the operations on a set value that member expiry calls. Not yet built: each one
// panics, and no set value can be stored before the set commands land.
//
// Thread safety: requires the global lock.

#include "server.h"

// 1 when value was a member and is gone now, else 0.
int setTypeRemove(qobj *setobj, sds value);
int setTypeIsMember(qobj *setobj, sds value);
unsigned long setTypeSize(const qobj *setobj);
