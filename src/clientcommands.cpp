#include "clientcommands.h"

#include <strings.h>

#include <vector>

#include "acl.h"
#include "config.h"
#include "module.h"
#include "networking.h"
#include "object.h"
#include "replies.h"
#include "server.h"
#include "tracking.h"

namespace {

void clientIdCommand(client *c) { addReplyLongLong(c, c->id); }

// ---- Client-side caching ----

// CLIENT TRACKING ON|OFF [REDIRECT id] [BCAST] [PREFIX p ...] [OPTIN] [OPTOUT] [NOLOOP].
void clientTrackingCommand(client *c) {
    uint64_t options = 0;
    long long redir = 0;
    bool redirGiven = false;
    std::vector<qobj *> prefixes;
    for (int j = 3; j < c->argc; j++) {
        const bool moreargs = j + 1 < c->argc;
        const char *opt = szFromObj(c->argv[j]);
        if (!strcasecmp(opt, "redirect") && moreargs) {
            j++;
            if (redirGiven) {
                addReplyError(c, "A client can only redirect to a single other client");
                return;
            }
            redirGiven = true;
            if (getLongLongFromObjectOrReply(c, c->argv[j], &redir, nullptr) != C_OK) return;
            // The target must exist now, though it may go later. A client of another user
            // is refused alike, so that nobody can place messages on a stranger's link.
            client *target = lookupClientByID(static_cast<uint64_t>(redir));
            if (target == nullptr || target->user != c->user) {
                addReplyError(c, "The client ID you want redirect to does not exist");
                return;
            }
        } else if (!strcasecmp(opt, "bcast")) {
            options |= CLIENT_TRACKING_BROADCAST;
        } else if (!strcasecmp(opt, "optin")) {
            options |= CLIENT_TRACKING_OPT_IN;
        } else if (!strcasecmp(opt, "optout")) {
            options |= CLIENT_TRACKING_OPT_OUT;
        } else if (!strcasecmp(opt, "noloop")) {
            options |= CLIENT_TRACKING_NO_LOOP;
        } else if (!strcasecmp(opt, "prefix") && moreargs) {
            prefixes.push_back(c->argv[++j]);
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    const char *onoff = szFromObj(c->argv[2]);
    if (!strcasecmp(onoff, "on")) {
        const uint64_t flags = c->flags.load(std::memory_order_relaxed);
        const bool bcast = options & CLIENT_TRACKING_BROADCAST;
        if ((flags & CLIENT_TRACKING_ON) && bcast != static_cast<bool>(flags & CLIENT_TRACKING_BROADCAST)) {
            addReplyError(c, "You can't switch BCAST mode on/off before disabling tracking for this client, and "
                             "then re-enabling it with a different mode.");
            return;
        }
        if (bcast && (options & (CLIENT_TRACKING_OPT_IN | CLIENT_TRACKING_OPT_OUT))) {
            addReplyError(c, "OPTIN and OPTOUT are not compatible with BCAST");
            return;
        }
        if (!bcast && !prefixes.empty()) {
            addReplyError(c, "PREFIX option requires BCAST mode to be enabled");
            return;
        }
        if ((options & CLIENT_TRACKING_OPT_IN) && (options & CLIENT_TRACKING_OPT_OUT)) {
            addReplyError(c, "You can't specify both OPTIN mode and OPTOUT mode");
            return;
        }
        if (((options & CLIENT_TRACKING_OPT_IN) && (flags & CLIENT_TRACKING_OPT_OUT)) ||
            ((options & CLIENT_TRACKING_OPT_OUT) && (flags & CLIENT_TRACKING_OPT_IN))) {
            addReplyError(c, "You can't switch OPTIN/OPTOUT mode before disabling tracking for this client, and "
                             "then re-enabling it with a different mode.");
            return;
        }
        if (bcast && !checkPrefixCollisionsOrReply(c, prefixes.data(), prefixes.size())) return;
        enableTracking(c, static_cast<uint64_t>(redir), options, prefixes.data(), prefixes.size());
    } else if (!strcasecmp(onoff, "off")) {
        disableTracking(c);
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    addReply(c, shared.ok);
}

// CLIENT CACHING YES|NO: whether the next command's keys are tracked, against the mode's
// default.
void clientCachingCommand(client *c) {
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    if (!(flags & CLIENT_TRACKING_ON)) {
        addReplyError(c, "CLIENT CACHING can be called only when the client is in tracking mode with OPTIN or "
                         "OPTOUT mode enabled");
        return;
    }
    const char *opt = szFromObj(c->argv[2]);
    if (!strcasecmp(opt, "yes")) {
        if (!(flags & CLIENT_TRACKING_OPT_IN)) {
            addReplyError(c, "CLIENT CACHING YES is only valid when tracking is enabled in OPTIN mode.");
            return;
        }
    } else if (!strcasecmp(opt, "no")) {
        if (!(flags & CLIENT_TRACKING_OPT_OUT)) {
            addReplyError(c, "CLIENT CACHING NO is only valid when tracking is enabled in OPTOUT mode.");
            return;
        }
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    c->flags.fetch_or(CLIENT_TRACKING_CACHING_ONCE);
    addReply(c, shared.ok);
}

void clientGetredirCommand(client *c) {
    addReplyLongLong(c, (c->flags & CLIENT_TRACKING_ON) ? static_cast<long long>(c->client_tracking_redirection) : -1);
}

void clientTrackinginfoCommand(client *c) {
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    std::vector<const char *> names;
    names.push_back((flags & CLIENT_TRACKING_ON) ? "on" : "off");
    if (flags & CLIENT_TRACKING_BROADCAST) names.push_back("bcast");
    if (flags & CLIENT_TRACKING_OPT_IN) {
        names.push_back("optin");
        if (flags & CLIENT_TRACKING_CACHING_ONCE) names.push_back("caching-yes");
    }
    if (flags & CLIENT_TRACKING_OPT_OUT) {
        names.push_back("optout");
        if (flags & CLIENT_TRACKING_CACHING_ONCE) names.push_back("caching-no");
    }
    if (flags & CLIENT_TRACKING_NO_LOOP) names.push_back("noloop");
    if (flags & CLIENT_TRACKING_REDIR_LOST) names.push_back("broken_redirect");

    addReplyMapLen(c, 3);
    addReplyBulkCString(c, "flags");
    addReplySetLen(c, static_cast<long>(names.size()));
    for (const char *name : names) addReplyBulkCString(c, name);

    addReplyBulkCString(c, "redirect");
    addReplyLongLong(c, (flags & CLIENT_TRACKING_ON) ? static_cast<long long>(c->client_tracking_redirection) : -1);

    addReplyBulkCString(c, "prefixes");
    rax *prefixes = c->client_tracking_prefixes;
    addReplyArrayLen(c, prefixes != nullptr ? static_cast<long>(raxSize(prefixes)) : 0);
    if (prefixes != nullptr) {
        raxIterator ri;
        raxStart(&ri, prefixes);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) addReplyBulkCBuffer(c, ri.key, ri.key_len);
        raxStop(&ri);
    }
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
    {"tracking", 3, -1, clientTrackingCommand},
    {"caching", 3, -1, clientCachingCommand},
    {"getredir", 2, 2, clientGetredirCommand},
    {"trackinginfo", 2, 2, clientTrackinginfoCommand},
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
