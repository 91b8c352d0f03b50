/*
 * Implements the CLIENT command family plus RESET, HELLO and the handler that drops connections
 * sending web-style requests. clientCommand looks the subcommand up in a table, checks the
 * argument count and runs a handler, which reads argv, writes its reply and changes state kept in
 * the client: flags, name, user, protocol version. Handlers that walk or touch other clients take
 * that client's lock, and the walk over all clients asserts that the global lock is held. Options
 * are mostly validated before state changes, so a refused command usually leaves the client as it
 * was; HELLO is the exception, applying its options one by one.
 */
#include "clientcommands.h"

#include <stdlib.h>
#include <strings.h>

#include <mutex>
#include <vector>

#include "acl.h"
#include "ae.h"
#include "aelocker.h"
#include "blocked.h"
#include "clientdb.h"
#include "clientpause.h"
#include "commands.h"
#include "connection.h"
#include "db.h"
#include "modulehooks.h"
#include "multi.h"
#include "networking.h"
#include "object.h"
#include "pubsub.h"
#include "replies.h"
#include "serverlog.h"
#include "tracking.h"
#include "zmalloc.h"

// ---- The CLIENT LIST lines ----

sds getAllClientsInfoString(int cclass) {
    // The global lock keeps the client list stable during the walk; the per-client lock taken
    // below covers only that client's own fields.
    serverAssert(GlobalLocksAcquired());
    // Reserves about 200 bytes per client so that appending seldom reallocates: 50 clients give
    // 10000 bytes. It is only a guess at the size, and longer lines still grow the string. The
    // bytes are uninitialised, hence the sdsclear that sets the length to 0 before the first
    // append.
    sds o = sdsnewlen(SDS_NOINIT, 200 * listLength(g_pserver->clients));
    sdsclear(o);
    listIter li;
    listRewind(g_pserver->clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *cl = static_cast<client *>(listNodeValue(ln));
        std::lock_guard<fastlock> lock(cl->lock);
        // Clients already scheduled for closing are left out, so a client killed asynchronously
        // vanishes from the list before it is really freed.
        if (cl->flags & CLIENT_CLOSE_ASAP) continue;
        if (cclass != -1 && getClientType(cl) != cclass) continue;
        // Appending may move the string, so the returned pointer must replace o each time.
        o = catClientInfoString(o, cl);
        o = sdscatlen(o, "\n", 1);
    }
    return o;
}

// Sets, replaces or clears the connection's name; an empty name clears it. On C_ERR the error has
// been sent and the old name is untouched, because every byte is checked before the old name is
// released. On C_OK nothing is sent: SETNAME adds its own OK, while HELLO carries on with its next
// option.
int clientSetNameOrReply(client *c, qobj *name) {
    // Yields a reference this function owns, which must end up either released or stored in
    // c->name.
    qobj *decoded = getDecodedObject(name);
    const sds text = szFromObj(decoded);
    const size_t len = sdslen(text);
    for (size_t j = 0; j < len; j++) {
        const unsigned char ch = static_cast<unsigned char>(text[j]);
        // Accepts '!' (33) to '~' (126) only. Space (32) and DEL (127) fall just outside, and so
        // does each byte of a multi-byte UTF-8 character, these being 128 or more.
        if (ch < '!' || ch > '~') {
            decrRefCount(decoded);
            addReplyError(c, "Client names cannot contain spaces, newlines or special characters.");
            return C_ERR;
        }
    }
    if (c->name != nullptr) decrRefCount(c->name);
    c->name = nullptr;
    if (len == 0) {
        decrRefCount(decoded);
    } else {
        // The reference from getDecodedObject passes to the client here, so there is no
        // decrRefCount on this path.
        c->name = decoded;
    }
    return C_OK;
}

// ---- Introspection and naming ----

namespace {

// Only the pointer is handed to addReplyHelp, so the closing nullptr is what marks the end and
// must stay last.
const char *const kClientHelp[] = {
    "CACHING (YES|NO)",
    "    Enable/disable tracking of the keys for next command in OPTIN/OPTOUT modes.",
    "GETREDIR",
    "    Return the client ID we are redirecting to when tracking is enabled.",
    "GETNAME",
    "    Return the name of the current connection.",
    "ID",
    "    Return the ID of the current connection.",
    "INFO",
    "    Return information about the current client connection.",
    "KILL <ip:port>",
    "    Kill connection made from <ip:port>.",
    "KILL <option> <value> [<option> <value> [...]]",
    "    Kill connections. Options are:",
    "    * ADDR (<ip:port>|<unixsocket>:0)",
    "      Kill connections made from the specified address",
    "    * LADDR (<ip:port>|<unixsocket>:0)",
    "      Kill connections made to specified local address",
    "    * TYPE (normal|master|replica|pubsub)",
    "      Kill connections by type.",
    "    * USER <username>",
    "      Kill connections authenticated by <username>.",
    "    * SKIPME (YES|NO)",
    "      Skip killing current connection (default: yes).",
    "LIST [options ...]",
    "    Return information about client connections. Options:",
    "    * TYPE (NORMAL|MASTER|REPLICA|PUBSUB)",
    "      Return clients of specified type.",
    "UNPAUSE",
    "    Stop the current client pause, resuming traffic.",
    "PAUSE <timeout> [WRITE|ALL]",
    "    Suspend all, or just write, clients for <timout> milliseconds.",
    "REPLY (ON|OFF|SKIP)",
    "    Control the replies sent to the current connection.",
    "SETNAME <name>",
    "    Assign the name <name> to the current connection.",
    "UNBLOCK <clientid> [TIMEOUT|ERROR]",
    "    Unblock the specified blocked client.",
    "TRACKING (ON|OFF) [REDIRECT <id>] [BCAST] [PREFIX <prefix> [...]]",
    "         [OPTIN] [OPTOUT]",
    "    Control server assisted client side caching.",
    "TRACKINGINFO",
    "    Report tracking status for the current connection.",
    nullptr,
};

void clientHelpCommand(client *c) { addReplyHelp(c, kClientHelp); }

void clientIdCommand(client *c) { addReplyLongLong(c, c->id); }

void clientInfoCommand(client *c) {
    sds o = catClientInfoString(sdsempty(), c);
    o = sdscatlen(o, "\n", 1);
    addReplyVerbatim(c, o, sdslen(o), "txt");
    sdsfree(o);
}

// LIST, LIST TYPE <class>, LIST ID <id> [<id> ...].
void clientListCommand(client *c) {
    sds o;
    // Each branch that falls through leaves an owned string in o, which is sent and freed at the
    // bottom; the branches that return early must free whatever they have built.
    if (c->argc == 2) {
        o = getAllClientsInfoString(-1);
    } else if (c->argc == 4 && !strcasecmp(szFromObj(c->argv[2]), "type")) {
        const int cclass = getClientTypeByName(szFromObj(c->argv[3]));
        // -1 must be refused here, because getAllClientsInfoString reads it as "every class" and
        // would list everybody.
        if (cclass == -1) {
            addReplyErrorFormat(c, "Unknown client type '%s'", szFromObj(c->argv[3]));
            return;
        }
        o = getAllClientsInfoString(cclass);
    } else if (c->argc >= 4 && !strcasecmp(szFromObj(c->argv[2]), "id")) {
        o = sdsempty();
        for (int j = 3; j < c->argc; j++) {
            long long id;
            if (getLongLongFromObjectOrReply(c, c->argv[j], &id, "Invalid client ID") != C_OK) {
                // Lines for earlier ids may already be in o. They are thrown away, so one
                // malformed id turns the whole reply into an error.
                sdsfree(o);
                return;
            }
            client *cl = lookupClientByID(static_cast<uint64_t>(id));
            // An id with no client is skipped without an error; if none is found the reply is an
            // empty text. An id given twice is listed twice.
            if (cl == nullptr) continue;
            std::lock_guard<fastlock> lock(cl->lock);
            o = catClientInfoString(o, cl);
            o = sdscatlen(o, "\n", 1);
        }
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    addReplyVerbatim(c, o, sdslen(o), "txt");
    sdsfree(o);
}

// Replies go on after ON; OFF drops every reply until ON, SKIP the next command's only.
void clientReplyCommand(client *c) {
    const char *mode = szFromObj(c->argv[2]);
    if (!strcasecmp(mode, "on")) {
        // The flags are cleared before the OK is added, since the OK would otherwise be suppressed
        // along with the rest.
        c->flags.fetch_and(~(CLIENT_REPLIES_OFF | CLIENT_SKIP_THIS_REPLY));
        addReply(c, shared.ok);
    } else if (!strcasecmp(mode, "off")) {
        c->flags.fetch_or(CLIENT_REPLIES_OFF);
    } else if (!strcasecmp(mode, "skip")) {
        // OFF and SKIP succeed silently, so a client must not wait for an answer to them. SKIP
        // while replies are already off changes nothing.
        if (!(c->flags & CLIENT_REPLIES_OFF)) c->flags.fetch_or(CLIENT_SKIP_NEXT_REPLY);
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
    }
}

void clientSetNameCommand(client *c) {
    if (clientSetNameOrReply(c, c->argv[2]) == C_OK) addReply(c, shared.ok);
}

void clientGetNameCommand(client *c) {
    if (c->name != nullptr)
        addReplyBulk(c, c->name);
    else
        addReplyNull(c);
}

// ---- Killing clients ----

// What CLIENT KILL matches; an option not given matches every client.
struct killFilter {
    // Both addresses point into the command's argv strings and are not owned, so a filter must not
    // outlive the command that filled it.
    const char *addr = nullptr;
    const char *laddr = nullptr;
    // -1 means no class was asked for, which is also what getClientTypeByName returns for an
    // unknown name.
    int cclass = -1;
    uint64_t id = 0;  // 0: any
    user *u = nullptr;
    // Tells whether USER was given; u is compared only when this is set.
    bool fFilterUser = false;
    // The option form spares the caller by default; the old single-address form switches this off.
    bool fSkipMe = true;
};

// Fills f from the option/value pairs from argv[2] on; C_ERR after replying the error.
int parseKillFilter(client *c, killFilter *f) {
    // Options combine as a logical AND, and one given twice keeps its last value: TYPE normal TYPE
    // replica matches replicas only. On C_ERR the filter may be half filled and must not be used.
    for (int i = 2; i < c->argc; i += 2) {
        const char *opt = szFromObj(c->argv[i]);
        // An option without its value: KILL ADDR x TYPE has argc 5, so at i = 4 the value would be
        // argv[5], past the end.
        if (i + 1 >= c->argc) {
            addReplyErrorObject(c, shared.syntaxerr);
            return C_ERR;
        }
        const char *val = szFromObj(c->argv[i + 1]);
        if (!strcasecmp(opt, "id")) {
            long long id;
            if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &id, nullptr) != C_OK) return C_ERR;
            f->id = static_cast<uint64_t>(id);
        } else if (!strcasecmp(opt, "type")) {
            f->cclass = getClientTypeByName(val);
            // Without this check an unknown type would leave the filter at its "no class" value,
            // and the command would kill clients of every class.
            if (f->cclass == -1) {
                addReplyErrorFormat(c, "Unknown client type '%s'", val);
                return C_ERR;
            }
        } else if (!strcasecmp(opt, "addr")) {
            f->addr = val;
        } else if (!strcasecmp(opt, "laddr")) {
            f->laddr = val;
        } else if (!strcasecmp(opt, "user")) {
            f->u = ACLGetUserByName(val, sdslen(szFromObj(c->argv[i + 1])));
            if (f->u == nullptr) {
                addReplyErrorFormat(c, "No such user '%s'", val);
                return C_ERR;
            }
            f->fFilterUser = true;
        } else if (!strcasecmp(opt, "skipme")) {
            if (!strcasecmp(val, "yes")) {
                f->fSkipMe = true;
            } else if (!strcasecmp(val, "no")) {
                f->fSkipMe = false;
            } else {
                addReplyErrorObject(c, shared.syntaxerr);
                return C_ERR;
            }
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return C_ERR;
        }
    }
    return C_OK;
}

// Requires: cl's lock (its address strings are filled in lazily by whoever asks first).
bool killFilterMatches(const killFilter &f, client *c, client *cl) {
    // The strings must match exactly, port included; there is no pattern or prefix matching.
    if (f.addr != nullptr && strcmp(getClientPeerId(cl), f.addr) != 0) return false;
    if (f.laddr != nullptr && strcmp(getClientSockname(cl), f.laddr) != 0) return false;
    if (f.cclass != -1 && getClientType(cl) != f.cclass) return false;
    if (f.id != 0 && cl->id != f.id) return false;
    // Users are compared by identity, not by name.
    if (f.fFilterUser && cl->user != f.u) return false;
    if (cl == c && f.fSkipMe) return false;
    return true;
}

// Kills the clients f matches and returns their number. The caller is only marked: it is
// closed once its reply is out. A client of this thread is freed at once; one of another
// thread is scheduled, and its thread woken to free it, as only the owner may.
long long killClients(client *c, const killFilter &f, bool *pfKillSelf) {
    long long killed = 0;
    *pfKillSelf = false;
    listIter li;
    listRewind(g_pserver->clients, &li);
    listNode *ln;
    // The iterator has already stepped past the current node when listNext returns, so freeing
    // that client inside the loop does not break the walk.
    while ((ln = listNext(&li)) != nullptr) {
        client *cl = static_cast<client *>(listNodeValue(ln));
        bool fMatch;
        {
            // The lock is held for the match only. It lives inside the client, so a guard still
            // alive at freeClient would unlock memory that may be gone.
            std::lock_guard<fastlock> lock(cl->lock);
            fMatch = killFilterMatches(f, c, cl);
        }
        if (!fMatch) continue;
        // The caller counts too when it matches, even though it is closed only later.
        killed++;
        if (cl == c) {
            *pfKillSelf = true;
        } else if (FCorrectThread(cl)) {
            freeClient(cl);
        } else {
            // Copied before scheduling, because from then on the owning thread may free cl at any
            // time. The posted function captures this index and never the client pointer.
            const int iel = cl->iel;
            freeClientAsync(cl);
            // A refusal means the loop is stopping: its own shutdown frees the client.
            aePostFunction(g_pserver->rgthreadvar[iel].el, [iel] { freeClientsInAsyncFreeQueue(iel); });
        }
    }
    return killed;
}

// KILL <addr> (the caller included), or KILL <option> <value> [...].
void clientKillCommand(client *c) {
    killFilter f;
    // Three arguments can only be the single-address form, since an option with its value makes at
    // least four.
    const bool fOldForm = c->argc == 3;
    if (fOldForm) {
        f.addr = szFromObj(c->argv[2]);
        f.fSkipMe = false;
    } else if (parseKillFilter(c, &f) != C_OK) {
        return;
    }

    bool fKillSelf;
    const long long killed = killClients(c, f, &fKillSelf);
    // The two forms answer differently: the old one gives OK or an error, the option form gives
    // the number killed, where 0 is a normal answer.
    if (fOldForm) {
        if (killed == 0) {
            addReplyError(c, "No such client");
            return;
        }
        addReply(c, shared.ok);
    } else {
        addReplyLongLong(c, killed);
    }
    // This must come after the reply has been added: the flag closes the connection once pending
    // output is sent, and the check below looks for exactly that output.
    if (fKillSelf) {
        c->flags.fetch_or(CLIENT_CLOSE_WHEN_SENT);
        // With replies off nothing is queued, and nothing would ever close it.
        if (!clientHasPendingReplies(c)) freeClientAsync(c);
    }
}

// ---- Pause and unblock ----

// CLIENT PAUSE timeout [WRITE|ALL]
void clientPauseCommand(client *c) {
    int type = CLIENT_PAUSE_ALL;
    // The mode and then the timeout are checked before pauseClients, so a rejected command leaves
    // a pause already in force unchanged.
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
// either would lose the command or unblock the client twice. A module block is lifted only
// when its module gave a timeout callback to write the reply.
bool blockMayBeLifted(const client *target) {
    switch (target->btype) {
    case BLOCKED_LIST:
    case BLOCKED_ZSET:
    case BLOCKED_STREAM:
    case BLOCKED_WAIT: return true;
    case BLOCKED_MODULE: return getModuleHooks().blockedClientMayTimeout(const_cast<client *>(target)) != 0;
    // Block types not listed are refused, so a newly added type cannot be lifted by hand until
    // someone decides that it is sound and adds it above.
    default: return false;
    }
}

// CLIENT UNBLOCK id [TIMEOUT|ERROR]
void clientUnblockCommand(client *c) {
    // Without a reason the target gets the same reply as if its own timeout had run out.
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
    // A missing client, one that is not blocked and one whose block may not be lifted all give 0,
    // so the caller cannot tell them apart; 1 means that the block was ended.
    if (target == nullptr || !(target->flags & CLIENT_BLOCKED) || !blockMayBeLifted(target)) {
        addReply(c, shared.czero);
        return;
    }
    {
        // The target may belong to another thread: its reply takes the cross-thread path.
        std::lock_guard<fastlock> lock(target->lock);
        // The target's reply is written while it is still blocked, and unblockClient follows under
        // the same lock, so no other holder of that lock sees the target between the two steps.
        if (fError)
            addReplyError(target, "-UNBLOCKED client unblocked via CLIENT UNBLOCK");
        else
            replyToBlockedClientTimedOut(target);
        unblockClient(target);
    }
    addReply(c, shared.cone);
}

// ---- Client-side caching ----

// CLIENT TRACKING ON|OFF [REDIRECT id] [BCAST] [PREFIX p ...] [OPTIN] [OPTOUT] [NOLOOP].
void clientTrackingCommand(client *c) {
    // The options are parsed first, into locals, and judged against each other and the current
    // mode afterwards. They are parsed for OFF as well, so OFF with a malformed option is an
    // error, while valid options given with OFF have no effect.
    uint64_t options = 0;
    long long redir = 0;
    bool redirGiven = false;
    // Borrows the argv objects without taking references, so the pointers hold only while this
    // command runs.
    std::vector<qobj *> prefixes;
    for (int j = 3; j < c->argc; j++) {
        const bool moreargs = j + 1 < c->argc;
        const char *opt = szFromObj(c->argv[j]);
        // REDIRECT or PREFIX as the last word lacks its value, matches no other branch and so ends
        // as a syntax error.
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
        // One snapshot of the flags, so that all the checks below judge the same state.
        const uint64_t flags = c->flags.load(std::memory_order_relaxed);
        const bool bcast = options & CLIENT_TRACKING_BROADCAST;
        // Tracking that is on may be enabled again, but only in the same BCAST mode. A client
        // tracking without BCAST that sends ON BCAST has bcast true against a flag that is false,
        // and is refused.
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
        // Refuses only a direct swap between the two modes; repeating the current one passes.
        if (((options & CLIENT_TRACKING_OPT_IN) && (flags & CLIENT_TRACKING_OPT_OUT)) ||
            ((options & CLIENT_TRACKING_OPT_OUT) && (flags & CLIENT_TRACKING_OPT_IN))) {
            addReplyError(c, "You can't switch OPTIN/OPTOUT mode before disabling tracking for this client, and "
                             "then re-enabling it with a different mode.");
            return;
        }
        // The check writes its own error when it fails, hence the bare return. It comes last,
        // after which enableTracking is the first step to change anything.
        if (bcast && !checkPrefixCollisionsOrReply(c, prefixes.data(), prefixes.size())) return;
        // redir is still 0 when no REDIRECT was given.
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
    // YES is accepted only in OPTIN mode and NO only in OPTOUT mode, each being the opposite of
    // what that mode does by default. With tracking on in neither mode, both are errors.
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
    // One flag serves both answers; its meaning comes from the mode. CLIENT TRACKINGINFO shows it
    // as caching-yes under OPTIN and caching-no under OPTOUT.
    c->flags.fetch_or(CLIENT_TRACKING_CACHING_ONCE);
    addReply(c, shared.ok);
}

void clientGetredirCommand(client *c) {
    // -1 stands for tracking being off, and CLIENT TRACKINGINFO uses the same value in its
    // redirect field.
    addReplyLongLong(c, (c->flags & CLIENT_TRACKING_ON) ? static_cast<long long>(c->client_tracking_redirection) : -1);
}

void clientTrackinginfoCommand(client *c) {
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    // The names are gathered first because the set's length has to be sent before its elements.
    // After TRACKING ON OPTIN and CACHING YES they are on, optin and caching-yes, a set of 3.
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

    // The 3 counts the pairs that follow: flags, redirect and prefixes. A new field must raise it,
    // or the client will misread the stream.
    addReplyMapLen(c, 3);
    addReplyBulkCString(c, "flags");
    addReplySetLen(c, static_cast<long>(names.size()));
    for (const char *name : names) addReplyBulkCString(c, name);

    addReplyBulkCString(c, "redirect");
    addReplyLongLong(c, (flags & CLIENT_TRACKING_ON) ? static_cast<long long>(c->client_tracking_redirection) : -1);

    addReplyBulkCString(c, "prefixes");
    rax *prefixes = c->client_tracking_prefixes;
    // The length announced here must equal the number of keys the loop sends; a null tree means no
    // prefixes and gives an empty array.
    addReplyArrayLen(c, prefixes != nullptr ? static_cast<long>(raxSize(prefixes)) : 0);
    if (prefixes != nullptr) {
        raxIterator ri;
        raxStart(&ri, prefixes);
        // "^" places the iterator on the smallest key, so the prefixes come out in byte order.
        // Keys are not null-terminated, which is why they are sent with their length.
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) addReplyBulkCBuffer(c, ri.key, ri.key_len);
        // Releases what the iterator may have allocated for itself; the tree stays with the
        // client.
        raxStop(&ri);
    }
}

// ---- Dispatch ----

struct clientSubcommand {
    const char *name;
    // Argument counts allowed, CLIENT and the subcommand included; maxArgs -1: no limit.
    int minArgs;
    int maxArgs;
    // Called only after the argument count has been checked, and responsible for whatever reply is
    // sent.
    void (*proc)(client *c);
};

// The minimum counts are what make the handlers' unchecked reads legal: those reading argv[2]
// directly have a minimum of 3. Lowering one means adding a check to its handler.
const clientSubcommand kClientSubcommands[] = {
    {"help", 2, 2, clientHelpCommand},
    {"id", 2, 2, clientIdCommand},
    {"info", 2, 2, clientInfoCommand},
    {"list", 2, -1, clientListCommand},
    {"kill", 3, -1, clientKillCommand},
    {"reply", 3, 3, clientReplyCommand},
    {"setname", 3, 3, clientSetNameCommand},
    {"getname", 2, 2, clientGetNameCommand},
    // Pause and unblock.
    {"pause", 3, 4, clientPauseCommand},
    {"unpause", 2, 2, clientUnpauseCommand},
    {"unblock", 3, 4, clientUnblockCommand},
    // Client-side caching.
    {"tracking", 3, -1, clientTrackingCommand},
    {"caching", 3, -1, clientCachingCommand},
    {"getredir", 2, 2, clientGetredirCommand},
    {"trackinginfo", 2, 2, clientTrackinginfoCommand},
};

}  // namespace

// Reads argv[1] unchecked, so it must be called with at least two arguments.
void clientCommand(client *c) {
    const sds name = szFromObj(c->argv[1]);
    for (const clientSubcommand &sub : kClientSubcommands) {
        if (strcasecmp(sub.name, name) != 0) continue;
        // A wrong count leaves the loop for the same error as an unknown name: PAUSE without a
        // timeout has argc 2, below its minimum of 3.
        if (c->argc < sub.minArgs || (sub.maxArgs >= 0 && c->argc > sub.maxArgs)) break;
        sub.proc(c);
        return;
    }
    addReplySubcommandSyntaxError(c);
}

// ---- RESET ----

void resetCommand(client *c) {
    // A monitor is a replica by its flags, but one that may go back to being a normal client.
    if (c->flags & CLIENT_IS_MONITOR) {
        listNode *ln = listSearchKey(g_pserver->monitors, c);
        serverAssert(ln != NULL);
        listDelNode(g_pserver->monitors, ln);
        // The count mirrors the list's length in an atomic, so it has to be stored again whenever
        // the list changes.
        g_pserver->monitorCount.store(listLength(g_pserver->monitors), std::memory_order_relaxed);
        // Both flags must go before the test below, which would otherwise take the former monitor
        // for a replica and refuse it.
        c->flags.fetch_and(~(CLIENT_IS_MONITOR | CLIENT_SLAVE));
    }
    if (c->flags & (CLIENT_SLAVE | CLIENT_MASTER | CLIENT_IS_MODULE)) {
        addReplyError(c, "can only reset normal client connections");
        return;
    }

    if (c->flags & CLIENT_TRACKING_ON) disableTracking(c);
    selectDb(c, 0);
    // Back to protocol 2, so the RESET status itself is already written in that protocol.
    c->qsp = 2;
    c->user = DefaultUser;
    // The connection stays authenticated only if the default user is enabled and needs no
    // password; otherwise it has to authenticate again.
    c->authenticated = ACLUserIsNoPassAndEnabled(DefaultUser);
    // Reports the end of the module's authentication once: the fields are cleared right after the
    // call, so a later RESET finds no callback to run.
    if (c->auth_callback != nullptr) {
        c->auth_callback(c->id, c->auth_callback_privdata);
        c->auth_callback = nullptr;
        c->auth_callback_privdata = nullptr;
        c->auth_module = nullptr;
    }
    discardTransaction(c);
    pubsubUnsubscribeAllChannels(c, 0);
    pubsubUnsubscribeAllPatterns(c, 0);
    if (c->name != nullptr) {
        decrRefCount(c->name);
        c->name = nullptr;
    }
    // Cleared before the status is added, so the answer goes out even to a client that had sent
    // CLIENT REPLY OFF.
    c->flags.fetch_and(~(CLIENT_ASKING_ONCE | CLIENT_READS_FROM_REPLICA | CLIENT_PUBSUB_MODE | CLIENT_REPLIES_OFF |
                         CLIENT_SKIP_NEXT_REPLY));
    addReplyStatus(c, "RESET");
}

// ---- Browser guard ----

void securityWarningCommand(client *c) {
    static long long s_lastLogged = 0;  // global lock
    const long long now = g_pserver->unixtime.load(std::memory_order_relaxed);
    // Logs at most once in about a minute, however many such connections arrive: a gap of 60
    // seconds is still silent, 61 logs. The absolute value keeps logging alive if the clock is set
    // far back. The connection is dropped in either case.
    if (llabs(now - s_lastLogged) > 60) {
        serverLog(LL_WARNING,
                  "Possible SECURITY ATTACK detected. It looks like somebody is sending POST or Host: commands to "
                  "Tamzo. This is likely due to an attacker attempting to use Cross Protocol Scripting to compromise "
                  "your Tamzo instance. Connection aborted.");
        s_lastLogged = now;
    }
    // Scheduled instead of freed on the spot, as c is still the client running this command.
    freeClientAsync(c);
}

// ---- HELLO ----

void helloCommand(client *c) {
    // 0 means that no version was given. It cannot be confused with a real argument, because HELLO
    // 0 fails the range check.
    long long ver = 0;
    int nextArg = 1;
    if (c->argc >= 2) {
        // The increment moves nextArg to 2, where the options start; they can follow only a
        // version, never stand in its place.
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
        // Arguments left after the option at j: in HELLO 3 AUTH user pass, argc is 5 and j is 2,
        // which leaves 2, just enough for AUTH.
        const int moreargs = (c->argc - 1) - j;
        const char *opt = szFromObj(c->argv[j]);
        if (!strcasecmp(opt, "AUTH") && moreargs >= 2) {
            // The password must never reach the slow log or MONITOR.
            redactClientCommandArgument(c, j + 1);
            // Both arguments are redacted before the authentication attempt, so a failed login is
            // covered as well.
            redactClientCommandArgument(c, j + 2);
            if (ACLAuthenticateUser(c, c->argv[j + 1], c->argv[j + 2]) == C_ERR) {
                addReplyError(c, "-WRONGPASS invalid username-password pair or user is disabled.");
                return;
            }
            j += 2;
        } else if (!strcasecmp(opt, "SETNAME") && moreargs >= 1) {
            if (clientSetNameOrReply(c, c->argv[j + 1]) == C_ERR) return;
            j++;
        } else {
            addReplyErrorFormat(c, "Syntax error in HELLO option '%s'", opt);
            return;
        }
    }

    // Checked after the options, so that an AUTH in this same command can satisfy it.
    if (!c->authenticated) {
        addReplyError(c, "-NOAUTH HELLO must be called with the client already authenticated, otherwise the "
                         "HELLO AUTH <user> <pass> option can be used to authenticate the client and select "
                         "the QSP protocol version at the same time");
        return;
    }

    // The version changes only once nothing can fail any more. Errors above therefore go out in
    // the old protocol, and the map below is the first reply in the new one.
    if (ver != 0) c->qsp = static_cast<int>(ver);

    // Counts the pairs below: server, version, proto, id, mode, role and modules make 7, and
    // sentinel mode leaves out role. The number must follow any field added or removed.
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
        // The role follows from the list of masters: with none configured this server is a master
        // itself.
        if (listLength(g_pserver->masters) == 0)
            addReplyBulkCString(c, "master");
        else
            addReplyBulkCString(c, g_pserver->fActiveReplica ? "active-replica" : "replica");
    }
    addReplyBulkCString(c, "modules");
    // The hook must write exactly one value here, the one belonging to the "modules" key just
    // sent.
    getModuleHooks().addReplyLoadedModules(c);
}
