// Transactions. Only the services the command checks call exist yet.

#include "multi.h"

#include "db.h"
#include "networking.h"
#include "object.h"
#include "replies.h"
#include "server.h"
#include "tracking.h"

// Not yet built: MULTI cannot be entered, so nothing is queued.
void queueMultiCommand(client *) {}

// Not yet built in full: the refusal reply of a rejected EXEC.
void execCommandAbort(client *c, sds error) {
    addReplyErrorFormat(c, "-EXECABORT Transaction discarded because of: %s", error[0] == '-' ? error + 1 : error);
    sdsfree(error);
}

// Not yet built: touching the key for WATCH. Client-side caching is told here.
void signalModifiedKey(client *c, quarvDb *, qobj *key) { trackingInvalidateKey(c, key); }
