#include "clientcommands.h"

#include <strings.h>

#include <mutex>

#include "acl.h"
#include "blocked.h"
#include "config.h"
#include "module.h"
#include "networking.h"
#include "object.h"
#include "replies.h"
#include "server.h"

namespace {

void clientIdCommand(client *c) { addReplyLongLong(c, c->id); }

// ---- Pause and unblock ----

// CLIENT PAUSE timeout [WRITE|ALL]
void clientPauseCommand(client *c) {
    int type = CLIENT_PAUSE_ALL;
    if (c->argc == 4) {
        const sds mode = szFromObj(c->argv[3]);
        if (!strcasecmp(mode, "write")) {
            type = CLIENT_PAUSE_WRITE;
        } else if (strcasecmp(mode, "all") != 0) {
            addReplyError(c, "CLIENT PAUSE mode must be WRITE or ALL");
            return;
        }
    }
    long long end;
    if (getTimeoutFromObjectOrReply(c, c->argv[2], &end, UNIT_MILLISECONDS) != C_OK) return;
    pauseClients(end, type);
    addReply(c, shared.ok);
}

void clientUnpauseCommand(client *c) {
    unpauseClients();
    addReply(c, shared.ok);
}

// Whether CLIENT UNBLOCK may end a block. A pause's held command must run when the pause
// ends, and asynchronous work comes back to its client and ends the block itself: lifting
// either would lose the command or unblock the client twice. A module block needs the
// module's timeout handling, which does not exist yet.
bool blockMayBeLifted(const client *target) {
    switch (target->btype) {
    case BLOCKED_LIST:
    case BLOCKED_ZSET:
    case BLOCKED_STREAM:
    case BLOCKED_WAIT: return true;
    default: return false;
    }
}

// CLIENT UNBLOCK id [TIMEOUT|ERROR]
void clientUnblockCommand(client *c) {
    bool fError = false;
    if (c->argc == 4) {
        const sds reason = szFromObj(c->argv[3]);
        if (!strcasecmp(reason, "error")) {
            fError = true;
        } else if (strcasecmp(reason, "timeout") != 0) {
            addReplyError(c, "CLIENT UNBLOCK reason should be TIMEOUT or ERROR");
            return;
        }
    }
    long long id;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &id, nullptr) != C_OK) return;
    client *target = lookupClientByID(static_cast<uint64_t>(id));
    if (target == nullptr || !(target->flags & CLIENT_BLOCKED) || !blockMayBeLifted(target)) {
        addReply(c, shared.czero);
        return;
    }
    {
        // The target may belong to another thread: its reply takes the cross-thread path.
        std::lock_guard<fastlock> lock(target->lock);
        if (fError)
            addReplyError(target, "-UNBLOCKED client unblocked via CLIENT UNBLOCK");
        else
            replyToBlockedClientTimedOut(target);
        unblockClient(target);
    }
    addReply(c, shared.cone);
}

struct clientSubcommand {
    const char *name;
    // Argument counts allowed, CLIENT and the subcommand included; maxArgs -1: no limit.
    int minArgs;
    int maxArgs;
    void (*proc)(client *c);
};

const clientSubcommand kClientSubcommands[] = {
    {"id", 2, 2, clientIdCommand},
    // Pause and unblock.
    {"pause", 3, 4, clientPauseCommand},
    {"unpause", 2, 2, clientUnpauseCommand},
    {"unblock", 3, 4, clientUnblockCommand},
};

}  // namespace

void clientCommand(client *c) {
    const sds name = szFromObj(c->argv[1]);
    for (const clientSubcommand &sub : kClientSubcommands) {
        if (strcasecmp(sub.name, name) != 0) continue;
        if (c->argc < sub.minArgs || (sub.maxArgs >= 0 && c->argc > sub.maxArgs)) break;
        sub.proc(c);
        return;
    }
    addReplySubcommandSyntaxError(c);
}

int clientSetNameOrReply(client *c, qobj *name) {
    const sds text = szFromObj(name);
    const size_t len = sdslen(text);
    if (len == 0) {
        if (c->name != nullptr) decrRefCount(c->name);
        c->name = nullptr;
        return 0;
    }
    // Names appear in CLIENT LIST lines, where a space or newline would break the format.
    for (size_t j = 0; j < len; j++) {
        if (text[j] < '!' || text[j] > '~') {
            addReplyError(c, "Client names cannot contain spaces, newlines or special characters.");
            return -1;
        }
    }
    if (c->name != nullptr) decrRefCount(c->name);
    c->name = name;
    incrRefCount(name);
    return 0;
}

void helloCommand(client *c) {
    long long ver = 0;
    int nextArg = 1;
    if (c->argc >= 2) {
        if (getLongLongFromObjectOrReply(c, c->argv[nextArg++], &ver,
                                         "Protocol version is not an integer or out of range") != C_OK)
            return;
        if (ver < 2 || ver > 3) {
            addReplyError(c, "-NOPROTO unsupported protocol version");
            return;
        }
    }

    // Options take effect in order: a SETNAME before a failing AUTH has been applied.
    for (int j = nextArg; j < c->argc; j++) {
        const int moreargs = (c->argc - 1) - j;
        const char *opt = szFromObj(c->argv[j]);
        if (!strcasecmp(opt, "AUTH") && moreargs >= 2) {
            // The password must never reach the slow log or MONITOR.
            redactClientCommandArgument(c, j + 1);
            redactClientCommandArgument(c, j + 2);
            if (ACLAuthenticateUser(c, c->argv[j + 1], c->argv[j + 2]) == C_ERR) {
                addReplyError(c, "-WRONGPASS invalid username-password pair or user is disabled.");
                return;
            }
            j += 2;
        } else if (!strcasecmp(opt, "SETNAME") && moreargs >= 1) {
            if (clientSetNameOrReply(c, c->argv[j + 1]) == -1) return;
            j++;
        } else {
            addReplyErrorFormat(c, "Syntax error in HELLO option '%s'", opt);
            return;
        }
    }

    if (!c->authenticated) {
        addReplyError(c, "-NOAUTH HELLO must be called with the client already authenticated, otherwise the "
                         "HELLO AUTH <user> <pass> option can be used to authenticate the client and select "
                         "the QSP protocol version at the same time");
        return;
    }

    if (ver != 0) c->qsp = static_cast<int>(ver);

    addReplyMapLen(c, g_pserver->sentinel_mode ? 6 : 7);
    addReplyBulkCString(c, "server");
    addReplyBulkCString(c, "quarv");
    addReplyBulkCString(c, "version");
    addReplyBulkCString(c, TAMZO_SET_VERSION);
    addReplyBulkCString(c, "proto");
    addReplyLongLong(c, c->qsp);
    addReplyBulkCString(c, "id");
    addReplyLongLong(c, static_cast<long long>(c->id));
    addReplyBulkCString(c, "mode");
    if (g_pserver->sentinel_mode)
        addReplyBulkCString(c, "sentinel");
    else if (g_pserver->cluster_enabled)
        addReplyBulkCString(c, "cluster");
    else
        addReplyBulkCString(c, "standalone");
    if (!g_pserver->sentinel_mode) {
        addReplyBulkCString(c, "role");
        if (listLength(g_pserver->masters) == 0)
            addReplyBulkCString(c, "master");
        else
            addReplyBulkCString(c, g_pserver->fActiveReplica ? "active-replica" : "replica");
    }
    addReplyBulkCString(c, "modules");
    addReplyLoadedModules(c);
}

// ---- Pause ----

void pauseClients(long long end, int type) {
    serverAssert(GlobalLocksAcquired());
    if (type > g_pserver->client_pause_type) g_pserver->client_pause_type = type;
    if (end > g_pserver->client_pause_end_time) g_pserver->client_pause_end_time = end;
    // The writes the transaction still runs after the pause began are allowed to propagate.
    if (serverTL->in_exec) g_pserver->client_pause_in_transaction = 1;
}

void unpauseClients() {
    serverAssert(GlobalLocksAcquired());
    g_pserver->client_pause_type = CLIENT_PAUSE_OFF;
    g_pserver->client_pause_end_time = 0;
    // Unblocking takes each client off the list; its thread runs the held command.
    while (listLength(g_pserver->paused_clients) != 0) {
        client *c = static_cast<client *>(listNodeValue(listFirst(g_pserver->paused_clients)));
        std::lock_guard<fastlock> lock(c->lock);
        unblockClient(c);
    }
}

bool areClientsPaused() { return g_pserver->client_pause_type != CLIENT_PAUSE_OFF; }

int checkClientPauseTimeoutAndReturnIfPaused() {
    if (!areClientsPaused()) return 0;
    if (g_pserver->client_pause_end_time < g_pserver->mstime.load(std::memory_order_relaxed)) unpauseClients();
    return areClientsPaused();
}
