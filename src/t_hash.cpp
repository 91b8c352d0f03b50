// Hash type. Not yet built: only the operations member expiry calls exist, and no hash
// value can be stored before the hash commands land.

#include "t_hash.h"

#include "object.h"
#include "server.h"

int hashTypeDelete(qobj *, sds) { serverPanic("Not yet built: hash type"); }
int hashTypeExists(qobj *, sds) { serverPanic("Not yet built: hash type"); }
unsigned long hashTypeLength(const qobj *) { serverPanic("Not yet built: hash type"); }
