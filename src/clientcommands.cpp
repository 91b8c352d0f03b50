#include "clientcommands.h"

#include <strings.h>

#include "acl.h"
#include "config.h"
#include "module.h"
#include "networking.h"
#include "object.h"
#include "replies.h"
#include "server.h"

namespace {

void clientIdCommand(client *c) { addReplyLongLong(c, c->id); }

struct clientSubcommand {
    const char *name;
    // Argument counts allowed, CLIENT and the subcommand included; maxArgs -1: no limit.
    int minArgs;
    int maxArgs;
    void (*proc)(client *c);
};

const clientSubcommand kClientSubcommands[] = {
    {"id", 2, 2, clientIdCommand},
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
