// Cluster mode: only the services the server calls exist yet.

#include "cluster.h"

#include <strings.h>

#include "networking.h"
#include "replies.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType clusterNodesDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr,
                                 nullptr, nullptr};
dictType migrateCacheDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr,
                                 nullptr, nullptr};
dictType clusterNodesBlackListDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare,
                                          dictSdsDestructor, nullptr, nullptr, nullptr};

// Not yet built: cluster mode cannot be enabled yet.
void clusterInit() { serverPanic("cluster mode is not available in this build"); }

// Not yet built: the cluster's work before each wait.
void clusterBeforeSleep() {}

// Not yet built: only this node.
unsigned long clusterNodeCount() { return 1; }

// Not yet built: with cluster mode unavailable every query is served here.
bool clusterRedirectIfNeeded(client *) { return false; }

// Not yet built: with cluster mode unavailable no key moves away from a blocked client.
int clusterRedirectBlockedClientIfNeeded(client *) { return 0; }

// Not yet built: cluster mode cannot be enabled.
void clusterCron() {}

// Not yet built: cluster mode cannot be enabled, so there is no node to send to.
void clusterSendPublish(clusterLink *, qobj *, qobj *) {}

// Not yet built: no migration socket is cached.
void migrateCloseTimedoutSockets() {}

// Not yet built: outside cluster mode every database may hold keys.
int verifyClusterConfigWithData() { return C_OK; }

// MIGRATE host port key|"" db timeout [COPY] [REPLACE] [AUTH pw] [AUTH2 user pw] [KEYS key ...].
// Not yet built: moving the keys. The options are read first, as the transfer will read them,
// so that a password never reaches MONITOR or the slow log, and bad options get their error.
void migrateCommand(client *c) {
    for (int j = 6; j < c->argc; j++) {
        const char *opt = szFromObj(c->argv[j]);
        const int moreargs = c->argc - 1 - j;
        if (!strcasecmp(opt, "copy") || !strcasecmp(opt, "replace")) continue;
        if (!strcasecmp(opt, "auth") && moreargs >= 1) {
            redactClientCommandArgument(c, ++j);
        } else if (!strcasecmp(opt, "auth2") && moreargs >= 2) {
            redactClientCommandArgument(c, ++j);
            redactClientCommandArgument(c, ++j);
        } else if (!strcasecmp(opt, "keys")) {
            if (sdslen(szFromObj(c->argv[3])) != 0) {
                addReplyError(c, "When using MIGRATE KEYS option, the key argument must be set to the empty string");
                return;
            }
            break;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    addReplyError(c, "not implemented");
}

const clusterHooks clusterServiceHooks = {
    .redirectIfNeeded = clusterRedirectIfNeeded,
    .redirectBlockedClientIfNeeded = clusterRedirectBlockedClientIfNeeded,
    .nodeCount = clusterNodeCount,
    .sendPublish = clusterSendPublish,
};
