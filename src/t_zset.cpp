// Sorted-set type. Not yet built: only the operations member expiry calls exist, and no
// sorted-set value can be stored before the sorted-set commands land.

#include "t_zset.h"

#include "object.h"
#include "server.h"

int zsetDel(qobj *, sds) { serverPanic("Not yet built: sorted-set type"); }
int zsetScore(qobj *, sds, double *) { serverPanic("Not yet built: sorted-set type"); }
unsigned long zsetLength(const qobj *) { serverPanic("Not yet built: sorted-set type"); }
