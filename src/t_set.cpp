// Set type. Not yet built: only the operations member expiry calls exist, and no set
// value can be stored before the set commands land.

#include "t_set.h"

#include "object.h"
#include "server.h"

int setTypeRemove(qobj *, sds) { serverPanic("Not yet built: set type"); }
int setTypeIsMember(qobj *, sds) { serverPanic("Not yet built: set type"); }
unsigned long setTypeSize(const qobj *) { serverPanic("Not yet built: set type"); }
