#pragma once
// Sorted-set type: the operations on a sorted-set value that member expiry calls. Not yet
// built: each one panics, and no sorted-set value can be stored before those commands land.
//
// Thread safety: requires the global lock.

#include "server.h"

// 1 when ele was a member and is gone now, else 0.
int zsetDel(qobj *zobj, sds ele);
// C_OK with the member's score, C_ERR when it is not a member.
int zsetScore(qobj *zobj, sds member, double *score);
unsigned long zsetLength(const qobj *zobj);
