// Sentinel mode: its state, start-up, configuration lines and rewrite, command table and the
// SENTINEL subcommands that answer from the state.

#include "sentinel.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "acl.h"
#include "adlist.h"
#include "ae.h"
#include "aelocker.h"
#include "anet.h"
#include "clientcommands.h"
#include "commands.h"
#include "config.h"
#include "configfile.h"
#include "dispatch.h"
#include "info.h"
#include "object.h"
#include "process.h"
#include "pubsub.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "tls.h"
#include "util.h"

// clang-format off
// The client library last: its quarvCommand function hides the server's command struct of
// that name, so every server header must be read before it.
#include "async.h"
#include "hiquarv.h"
#include "hiquarv_ssl.h"
// clang-format on

sentinelState sentinel;

static void releaseInstanceFromTable(void *, void *obj) {
    releaseSentinelQuarvInstance(static_cast<sentinelQuarvInstance *>(obj));
}

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType leaderVotesDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr,
                                nullptr};
dictType renamedCommandsDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                    dictSdsDestructor, nullptr, nullptr};
// The key is the record's own name, freed with the record.
dictType instancesDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, releaseInstanceFromTable,
                              nullptr, nullptr};

// ---- Addresses ----

// The resolved text of `host` into ip; false when it does not resolve (only numeric text is
// accepted unless resolve-hostnames is on).
static bool sentinelResolve(const char *host, char *ip, size_t iplen) {
    char err[ANET_ERR_LEN];
    return anetResolve(err, host, ip, iplen, sentinel.resolve_hostnames ? 0 : ANET_IP_ONLY) != ANET_ERR;
}

sentinelAddr *createSentinelAddr(const char *hostname, int port) {
    if (port < 0 || port > 65535) {
        errno = EINVAL;
        return nullptr;
    }
    char ip[NET_IP_STR_LEN];
    if (!sentinelResolve(hostname, ip, sizeof(ip))) {
        errno = ENOENT;
        return nullptr;
    }
    sentinelAddr *sa = static_cast<sentinelAddr *>(zmalloc(sizeof(*sa)));
    sa->hostname = sdsnew(hostname);
    sa->ip = sdsnew(ip);
    sa->port = port;
    return sa;
}

void releaseSentinelAddr(sentinelAddr *sa) {
    sdsfree(sa->hostname);
    sdsfree(sa->ip);
    zfree(sa);
}

int sentinelAddrIsEqual(const sentinelAddr *a, const sentinelAddr *b) {
    return a->port == b->port && strcasecmp(a->ip, b->ip) == 0;
}

const char *announceSentinelAddr(const sentinelAddr *a) { return sentinel.announce_hostnames ? a->hostname : a->ip; }

sds announceSentinelAddrAndPort(const sentinelAddr *a) {
    const char *text = announceSentinelAddr(a);
    if (strchr(text, ':') != nullptr) return sdscatprintf(sdsempty(), "[%s]:%d", text, a->port);
    return sdscatprintf(sdsempty(), "%s:%d", text, a->port);
}

sentinelAddr *dupSentinelAddr(const sentinelAddr *src) {
    sentinelAddr *sa = static_cast<sentinelAddr *>(zmalloc(sizeof(*sa)));
    sa->hostname = sdsdup(src->hostname);
    sa->ip = sdsdup(src->ip);
    sa->port = src->port;
    return sa;
}

int sentinelAddrEqualsHostname(const sentinelAddr *a, const char *host) {
    char ip[NET_IP_STR_LEN];
    // A host that does not resolve cannot be this address.
    if (!sentinelResolve(host, ip, sizeof(ip))) return 0;
    return strcasecmp(a->ip, ip) == 0;
}

static sentinelAddr *sentinelGetCurrentMasterAddress(sentinelQuarvInstance *master);

// ---- Event-loop adapter ----

#define SENTINEL_PING_PERIOD 1000  // also the least time between two connection attempts
#define SENTINEL_INFO_PERIOD 10000
#define SENTINEL_PUBLISH_PERIOD 2000
#define SENTINEL_ASK_PERIOD 1000
#define SENTINEL_ASK_FORCED (1 << 0)
#define SENTINEL_MAX_PENDING_COMMANDS 100
#define SENTINEL_MIN_LINK_RECONNECT_PERIOD 15000
#define SENTINEL_MASTER_DOWN_REPLY_VALIDITY 5000

// Binds one asynchronous context of the client library to thread 0's event loop: the library
// arms and disarms the socket's events through these hooks, and the loop hands readiness back.
// The handlers are plain ones, so thread 0 runs them under the global lock.
struct quarvAeEvents {
    quarvAsyncContext *context;
    aeEventLoop *loop;
    int fd;
    int reading, writing;
};

static void quarvAeReadEvent(aeEventLoop *, int, void *privdata, int) {
    quarvAsyncHandleRead(static_cast<quarvAeEvents *>(privdata)->context);
}

static void quarvAeWriteEvent(aeEventLoop *, int, void *privdata, int) {
    quarvAsyncHandleWrite(static_cast<quarvAeEvents *>(privdata)->context);
}

// Registers or removes one of the socket's two events; arming an armed one does nothing.
static void quarvAeArm(void *privdata, int mask, bool on) {
    quarvAeEvents *e = static_cast<quarvAeEvents *>(privdata);
    int &armed = mask == AE_READABLE ? e->reading : e->writing;
    if (armed == static_cast<int>(on)) return;
    armed = on;
    if (on)
        aeCreateFileEvent(e->loop, e->fd, mask, mask == AE_READABLE ? quarvAeReadEvent : quarvAeWriteEvent, e);
    else
        aeDeleteFileEvent(e->loop, e->fd, mask);
}

static void quarvAeAddRead(void *privdata) { quarvAeArm(privdata, AE_READABLE, true); }
static void quarvAeDelRead(void *privdata) { quarvAeArm(privdata, AE_READABLE, false); }
static void quarvAeAddWrite(void *privdata) { quarvAeArm(privdata, AE_WRITABLE, true); }
static void quarvAeDelWrite(void *privdata) { quarvAeArm(privdata, AE_WRITABLE, false); }

static void quarvAeCleanup(void *privdata) {
    quarvAeDelRead(privdata);
    quarvAeDelWrite(privdata);
    zfree(privdata);
}

// A context that already has a binding keeps it.
static void quarvAeAttach(aeEventLoop *loop, quarvAsyncContext *ac) {
    if (ac->ev.data != nullptr) return;
    quarvAeEvents *e = static_cast<quarvAeEvents *>(zmalloc(sizeof(*e)));
    e->context = ac;
    e->loop = loop;
    e->fd = ac->c.fd;
    e->reading = e->writing = 0;
    ac->ev.addRead = quarvAeAddRead;
    ac->ev.delRead = quarvAeDelRead;
    ac->ev.addWrite = quarvAeAddWrite;
    ac->ev.delWrite = quarvAeDelWrite;
    ac->ev.cleanup = quarvAeCleanup;
    ac->ev.data = e;
}

// ---- Links ----

static instanceLink *createInstanceLink() {
    instanceLink *link = static_cast<instanceLink *>(zcalloc(sizeof(*link)));
    const mstime_t now = mstime();
    link->refcount = 1;
    link->disconnected = 1;
    link->last_avail_time = now;
    link->act_ping_time = now;
    link->last_pong_time = now;
    return link;
}

// Forgets `c` and frees it; the library then calls its pending callbacks without a reply,
// and they find no link on it.
static void instanceLinkCloseConnection(instanceLink *link, quarvAsyncContext *c) {
    if (c == nullptr) return;
    if (link->cc == c) {
        link->cc = nullptr;
        link->pending_commands = 0;
    }
    if (link->pc == c) link->pc = nullptr;
    c->data = nullptr;
    link->disconnected = 1;
    quarvAsyncFree(c);
}

static void instanceLinkCloseConnections(instanceLink *link) {
    instanceLinkCloseConnection(link, link->cc);
    instanceLinkCloseConnection(link, link->pc);
}

static void sentinelDiscardReplyCallback(quarvAsyncContext *c, void *, void *) {
    instanceLink *link = static_cast<instanceLink *>(c->data);
    if (link != nullptr) link->pending_commands--;
}

// Drops one reference; the link is freed with the last. A link that stays (shared with
// another master's record of the same sentinel) sends no more replies to `ri`.
static void releaseInstanceLink(instanceLink *link, sentinelQuarvInstance *ri) {
    serverAssert(link->refcount > 0);
    if (--link->refcount == 0) {
        instanceLinkCloseConnections(link);
        zfree(link);
        return;
    }
    if (ri == nullptr || link->cc == nullptr) return;
    for (quarvCallback *cb = link->cc->replies.head; cb != nullptr; cb = cb->next) {
        if (cb->privdata != ri) continue;
        cb->fn = sentinelDiscardReplyCallback;
        cb->privdata = nullptr;
    }
}

// A sentinel record takes the link of the same sentinel's record under another master, so
// that one sentinel gets one link however many masters both watch. 0 when shared.
static int sentinelTryConnectionSharing(sentinelQuarvInstance *ri) {
    serverAssert(ri->flags & SRI_SENTINEL);
    if (ri->runid == nullptr || ri->link->refcount > 1) return -1;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    int shared_with = -1;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *master = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (master == ri->master) continue;
        sentinelQuarvInstance *match = getSentinelQuarvInstanceByAddrAndRunID(master->sentinels, nullptr, 0, ri->runid);
        if (match == nullptr || match == ri) continue;
        releaseInstanceLink(ri->link, nullptr);
        ri->link = match->link;
        match->link->refcount++;
        shared_with = 0;
        break;
    }
    dictReleaseIterator(di);
    return shared_with;
}

// Closes both connections of every record of `ri`'s sentinel and gives the others its
// address: the next reconnect reaches it where it is now.
static void sentinelUpdateSentinelAddressInAllMasters(sentinelQuarvInstance *ri) {
    int reconfigured = 0;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *master = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        sentinelQuarvInstance *match = getSentinelQuarvInstanceByAddrAndRunID(master->sentinels, nullptr, 0, ri->runid);
        if (match == nullptr) continue;
        instanceLinkCloseConnections(match->link);
        if (match == ri) continue;
        releaseSentinelAddr(match->addr);
        match->addr = dupSentinelAddr(ri->addr);
        reconfigured++;
    }
    dictReleaseIterator(di);
    if (reconfigured)
        sentinelEvent(LL_NOTICE, "+sentinel-address-update", ri, "%@ %d additional matching instances", reconfigured);
}

// The name a command goes by on the record's master and its replicas.
static const char *sentinelInstanceMapCommand(sentinelQuarvInstance *ri, const char *command) {
    sentinelQuarvInstance *master = (ri->flags & SRI_MASTER) ? ri : ri->master;
    if (master == nullptr || dictSize(master->renamed_commands) == 0) return command;
    sds key = sdsnew(command);
    sds renamed = static_cast<sds>(dictFetchValue(master->renamed_commands, key));
    sdsfree(key);
    return renamed != nullptr ? renamed : command;
}

static void sentinelSendAuthIfNeeded(sentinelQuarvInstance *ri, quarvAsyncContext *c) {
    const char *pass = nullptr;
    const char *user = nullptr;
    if (ri->flags & SRI_MASTER) {
        pass = ri->auth_pass;
        user = ri->auth_user;
    } else if (ri->flags & SRI_SLAVE) {
        pass = ri->master->auth_pass;
        user = ri->master->auth_user;
    } else if (sentinel.sentinel_auth_pass != nullptr) {
        pass = sentinel.sentinel_auth_pass;
        user = sentinel.sentinel_auth_user;
    } else {
        // Sentinels that share one password keep working without sentinel-pass.
        pass = g_pserver->requirepass;
    }
    if (pass == nullptr) return;
    const char *auth = sentinelInstanceMapCommand(ri, "AUTH");
    const int rc = user != nullptr
                       ? quarvAsyncCommand(c, sentinelDiscardReplyCallback, ri, "%s %s %s", auth, user, pass)
                       : quarvAsyncCommand(c, sentinelDiscardReplyCallback, ri, "%s %s", auth, pass);
    if (rc == QUARV_OK) ri->link->pending_commands++;
}

static void sentinelSetClientName(sentinelQuarvInstance *ri, quarvAsyncContext *c, const char *type) {
    char name[64];
    snprintf(name, sizeof(name), "sentinel-%.8s-%s", sentinel.myid, type);
    if (quarvAsyncCommand(c, sentinelDiscardReplyCallback, ri, "%s SETNAME %s", sentinelInstanceMapCommand(ri, "CLIENT"),
                          name) == QUARV_OK)
        ri->link->pending_commands++;
}

static void sentinelForgetContext(const quarvAsyncContext *c) {
    instanceLink *link = static_cast<instanceLink *>(c->data);
    if (link == nullptr) return;
    if (link->pc == c) {
        link->pc = nullptr;
    } else {
        link->cc = nullptr;
        link->pending_commands = 0;
    }
    link->disconnected = 1;
}

static void sentinelLinkEstablishedCallback(const quarvAsyncContext *c, int status) {
    if (status != QUARV_OK) sentinelForgetContext(c);
}

static void sentinelDisconnectCallback(const quarvAsyncContext *c, int) { sentinelForgetContext(c); }

// The first bind address, as the source of outgoing connections; none for a wildcard.
static const char *sentinelSourceAddress() {
    if (g_pserver->bindaddr_count == 0) return nullptr;
    const char *addr = g_pserver->bindaddr[0];
    if (addr[0] == '-') addr++;  // an optional address
    return strchr(addr, '*') != nullptr ? nullptr : addr;
}

// Opens one connection of `ri`'s link, bound to thread 0's loop; null after reporting why
// (`event` names the connection in the report).
static quarvAsyncContext *sentinelOpenConnection(sentinelQuarvInstance *ri, const char *event) {
    quarvAsyncContext *c = quarvAsyncConnectBind(ri->addr->ip, ri->addr->port, sentinelSourceAddress());
    if (c == nullptr) {
        sentinelEvent(LL_DEBUG, event, ri, "%@ #Failed to establish connection");
        return nullptr;
    }
    if (!c->err) anetCloexec(c->c.fd);
    if (!c->err && g_pserver->tls_replication) {
        ssl_st *ssl = tlsNewClientSession();
        if (ssl == nullptr || quarvInitiateSSL(&c->c, ssl) == QUARV_ERR) {
            if (ssl != nullptr) SSL_free(ssl);
            sentinelEvent(LL_DEBUG, event, ri, "%@ #Failed to initialize TLS");
            quarvAsyncFree(c);
            return nullptr;
        }
    }
    if (c->err) {
        sentinelEvent(LL_DEBUG, event, ri, "%@ #%s", c->errstr);
        quarvAsyncFree(c);
        return nullptr;
    }
    c->data = ri->link;
    quarvAeAttach(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el, c);
    quarvAsyncSetConnectCallback(c, sentinelLinkEstablishedCallback);
    quarvAsyncSetDisconnectCallback(c, sentinelDisconnectCallback);
    return c;
}

static void sentinelReceiveHelloMessages(quarvAsyncContext *c, void *reply, void *privdata);
static int sentinelSendPing(sentinelQuarvInstance *ri);

static void sentinelReconnectInstance(sentinelQuarvInstance *ri) {
    instanceLink *link = ri->link;
    if (!link->disconnected || ri->addr->port == 0) return;
    const mstime_t now = mstime();
    if (now - link->last_reconn_time < SENTINEL_PING_PERIOD) return;
    link->last_reconn_time = now;

    if (link->cc == nullptr) {
        link->cc = sentinelOpenConnection(ri, "-cmd-link-reconnection");
        if (link->cc != nullptr) {
            link->pending_commands = 0;
            link->cc_conn_time = mstime();
            sentinelSendAuthIfNeeded(ri, link->cc);
            sentinelSetClientName(ri, link->cc, "cmd");
            sentinelSendPing(ri);
        }
    }
    if ((ri->flags & (SRI_MASTER | SRI_SLAVE)) && link->pc == nullptr) {
        link->pc = sentinelOpenConnection(ri, "-pubsub-link-reconnection");
        if (link->pc != nullptr) {
            link->pc_conn_time = mstime();
            sentinelSendAuthIfNeeded(ri, link->pc);
            sentinelSetClientName(ri, link->pc, "pubsub");
            if (quarvAsyncCommand(link->pc, sentinelReceiveHelloMessages, ri, "%s %s",
                                  sentinelInstanceMapCommand(ri, "SUBSCRIBE"), SENTINEL_HELLO_CHANNEL) != QUARV_OK) {
                instanceLinkCloseConnection(link, link->pc);
                return;
            }
        }
    }
    if (link->cc != nullptr && ((ri->flags & SRI_SENTINEL) || link->pc != nullptr)) link->disconnected = 0;
}

// Closes a command connection whose PINGs go unanswered for half the down period, and a
// publish/subscribe connection that has carried nothing for a while: the next reconnect
// opens them again, which clears a connection stuck on the way.
static void sentinelCloseStaleConnections(sentinelQuarvInstance *ri) {
    instanceLink *link = ri->link;
    const mstime_t now = mstime();
    if (link->cc != nullptr && now - link->cc_conn_time > SENTINEL_MIN_LINK_RECONNECT_PERIOD &&
        link->act_ping_time != 0 && now - link->act_ping_time > ri->down_after_period / 2 &&
        now - link->last_pong_time > ri->down_after_period / 2)
        instanceLinkCloseConnection(link, link->cc);
    if (link->pc != nullptr && now - link->pc_conn_time > SENTINEL_MIN_LINK_RECONNECT_PERIOD &&
        now - link->pc_last_activity > SENTINEL_PUBLISH_PERIOD * 3)
        instanceLinkCloseConnection(link, link->pc);
}

// ---- Periodic commands and their replies ----

// The reply of a counted command, now answered; null when there is none or the connection
// is being closed (its link gone), which callbacks then leave alone.
static const quarvReply *countedReply(quarvAsyncContext *c, void *reply) {
    instanceLink *link = static_cast<instanceLink *>(c->data);
    if (reply == nullptr || link == nullptr) return nullptr;
    link->pending_commands--;
    return static_cast<quarvReply *>(reply);
}

static void sentinelPingReplyCallback(quarvAsyncContext *c, void *reply, void *privdata) {
    sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(privdata);
    const quarvReply *r = countedReply(c, reply);
    if (r == nullptr) return;
    instanceLink *link = static_cast<instanceLink *>(c->data);
    if (r->type == QUARV_REPLY_STATUS || r->type == QUARV_REPLY_ERROR) {
        if (strncmp(r->str, "PONG", 4) == 0 || strncmp(r->str, "LOADING", 7) == 0 ||
            strncmp(r->str, "MASTERDOWN", 10) == 0) {
            link->last_avail_time = mstime();
            link->act_ping_time = 0;
        } else if (strncmp(r->str, "BUSY", 4) == 0 && (ri->flags & SRI_S_DOWN) && !(ri->flags & SRI_SCRIPT_KILL_SENT)) {
            // A script holds the instance: one SCRIPT KILL, not one per PING.
            if (quarvAsyncCommand(c, sentinelDiscardReplyCallback, ri, "%s KILL",
                                  sentinelInstanceMapCommand(ri, "SCRIPT")) == QUARV_OK) {
                link->pending_commands++;
                ri->flags |= SRI_SCRIPT_KILL_SENT;
            }
        }
    }
    link->last_pong_time = mstime();
}

static int sentinelSendPing(sentinelQuarvInstance *ri) {
    instanceLink *link = ri->link;
    if (link->cc == nullptr) return 0;
    if (quarvAsyncCommand(link->cc, sentinelPingReplyCallback, ri, "%s", sentinelInstanceMapCommand(ri, "PING")) !=
        QUARV_OK)
        return 0;
    link->pending_commands++;
    link->last_ping_time = mstime();
    if (link->act_ping_time == 0) link->act_ping_time = link->last_ping_time;
    return 1;
}

static void sentinelInfoReplyCallback(quarvAsyncContext *c, void *reply, void *privdata) {
    const quarvReply *r = countedReply(c, reply);
    if (r == nullptr) return;
    if (r->type == QUARV_REPLY_STRING)
        sentinelRefreshInstanceInfo(static_cast<sentinelQuarvInstance *>(privdata), r->str);
}

static void sentinelPublishReplyCallback(quarvAsyncContext *c, void *reply, void *privdata) {
    const quarvReply *r = countedReply(c, reply);
    if (r != nullptr && r->type != QUARV_REPLY_ERROR)
        static_cast<sentinelQuarvInstance *>(privdata)->last_pub_time = mstime();
}

static int sentinelSendHello(sentinelQuarvInstance *ri);

static void sentinelSendPeriodicCommands(sentinelQuarvInstance *ri) {
    instanceLink *link = ri->link;
    if (link->disconnected) return;
    // A slow instance does not pile up commands.
    if (link->pending_commands >= SENTINEL_MAX_PENDING_COMMANDS * link->refcount) return;
    const mstime_t now = mstime();
    mstime_t info_period = SENTINEL_INFO_PERIOD;
    // Around a failover a replica's state changes fast.
    if ((ri->flags & SRI_SLAVE) &&
        ((ri->master->flags & (SRI_O_DOWN | SRI_FAILOVER_IN_PROGRESS)) || ri->master_link_down_time != 0))
        info_period = 1000;
    const mstime_t ping_period = ri->down_after_period < SENTINEL_PING_PERIOD ? ri->down_after_period
                                                                             : SENTINEL_PING_PERIOD;
    if ((ri->flags & (SRI_MASTER | SRI_SLAVE)) && (ri->info_refresh == 0 || now - ri->info_refresh > info_period)) {
        if (quarvAsyncCommand(link->cc, sentinelInfoReplyCallback, ri, "%s", sentinelInstanceMapCommand(ri, "INFO")) ==
            QUARV_OK)
            link->pending_commands++;
    }
    if (now - link->last_pong_time > ping_period && now - link->last_ping_time > ping_period / 2) sentinelSendPing(ri);
    if (now - ri->last_pub_time > SENTINEL_PUBLISH_PERIOD) sentinelSendHello(ri);
}

// The replica-of transaction: SLAVEOF to `addr` (NO ONE when null), the replica's
// configuration rewritten and its clients dropped, so they reconnect to the right master.
// 0 when every command was queued.
static int sentinelSendSlaveOf(sentinelQuarvInstance *ri, const sentinelAddr *addr) {
    instanceLink *link = ri->link;
    if (link->cc == nullptr) return -1;
    const std::string port = addr != nullptr ? std::to_string(addr->port) : "ONE";
    const char *host = addr != nullptr ? announceSentinelAddr(addr) : "NO";
    const char *client = sentinelInstanceMapCommand(ri, "CLIENT");
    auto queued = [&](int rc) {
        if (rc != QUARV_OK) return false;
        link->pending_commands++;
        return true;
    };
    if (!queued(quarvAsyncCommand(link->cc, sentinelDiscardReplyCallback, ri, "%s",
                                  sentinelInstanceMapCommand(ri, "MULTI"))) ||
        !queued(quarvAsyncCommand(link->cc, sentinelDiscardReplyCallback, ri, "%s %s %s",
                                  sentinelInstanceMapCommand(ri, "SLAVEOF"), host, port.c_str())) ||
        !queued(quarvAsyncCommand(link->cc, sentinelDiscardReplyCallback, ri, "%s REWRITE",
                                  sentinelInstanceMapCommand(ri, "CONFIG"))) ||
        !queued(quarvAsyncCommand(link->cc, sentinelDiscardReplyCallback, ri, "%s KILL TYPE %s", client, "normal")) ||
        !queued(quarvAsyncCommand(link->cc, sentinelDiscardReplyCallback, ri, "%s KILL TYPE %s", client, "pubsub")) ||
        !queued(quarvAsyncCommand(link->cc, sentinelDiscardReplyCallback, ri, "%s",
                                  sentinelInstanceMapCommand(ri, "EXEC"))))
        return -1;
    return 0;
}

// ---- INFO parsing ----

static void sentinelPromotionDone(sentinelQuarvInstance *promoted);
static void sentinelReconfProgress(sentinelQuarvInstance *slave);

static bool hasPrefix(const char *line, size_t len, const char *prefix) {
    const size_t plen = strlen(prefix);
    return len >= plen && memcmp(line, prefix, plen) == 0;
}

// A master record reporting the master role, not down, with a recent INFO: safe to point
// replicas at.
static bool sentinelMasterLooksSane(const sentinelQuarvInstance *master) {
    return (master->flags & SRI_MASTER) && master->role_reported == SRI_MASTER &&
           !(master->flags & (SRI_S_DOWN | SRI_O_DOWN)) && mstime() - master->info_refresh < SENTINEL_INFO_PERIOD * 2;
}

// True when the record's last subjective or objective down began more than `ms` ago, or never.
static bool sentinelQuarvInstanceNoDownFor(const sentinelQuarvInstance *ri, mstime_t ms) {
    const mstime_t most_recent =
        ri->s_down_since_time > ri->o_down_since_time ? ri->s_down_since_time : ri->o_down_since_time;
    return most_recent == 0 || mstime() - most_recent > ms;
}

// A "slaveN:" line of a master's INFO: the replica's address in the "ip=..,port=.." form or
// the older "address,port,state" one. False when the line holds neither.
static bool parseReplicaLine(char *line, char **ip, char **port) {
    char *ipfield = strstr(line, "ip=");
    char *portfield = strstr(line, "port=");
    if (ipfield != nullptr && portfield != nullptr) {
        *ip = ipfield + 3;
        *port = portfield + 5;
        for (char *field : {*ip, *port}) {
            char *end = strchr(field, ',');
            if (end != nullptr) *end = '\0';
        }
        return true;
    }
    char *colon = strchr(line, ':');
    if (colon == nullptr) return false;
    *ip = colon + 1;
    char *comma = strchr(*ip, ',');
    if (comma == nullptr) return false;
    *comma = '\0';
    *port = comma + 1;
    comma = strchr(*port, ',');
    if (comma == nullptr) return false;
    *comma = '\0';
    return true;
}

void sentinelRefreshInstanceInfo(sentinelQuarvInstance *ri, const char *info) {
    sdsfree(ri->info);
    ri->info = sdsnew(info);
    ri->master_link_down_time = 0;

    int role = 0;
    int numlines;
    sds *lines = sdssplitlen(info, static_cast<ssize_t>(strlen(info)), "\r\n", 2, &numlines);
    for (int j = 0; j < numlines; j++) {
        sds l = lines[j];
        const size_t len = sdslen(l);
        if (len >= 47 && hasPrefix(l, len, "run_id:")) {
            if (ri->runid == nullptr || strncmp(ri->runid, l + 7, 40) != 0) {
                if (ri->runid != nullptr) sentinelEvent(LL_NOTICE, "+reboot", ri, "%@");
                sdsfree(ri->runid);
                ri->runid = sdsnewlen(l + 7, 40);
            }
        }
        if ((ri->flags & SRI_MASTER) && len > 6 && hasPrefix(l, len, "slave") && isdigit(static_cast<unsigned char>(l[5]))) {
            char *ip, *port;
            if (!parseReplicaLine(l, &ip, &port)) continue;
            const int portnum = atoi(port);
            if (sentinelQuarvInstanceLookupSlave(ri, ip, portnum) == nullptr) {
                sentinelQuarvInstance *slave =
                    createSentinelQuarvInstance(nullptr, SRI_SLAVE, ip, portnum, ri->quorum, ri);
                if (slave != nullptr) {
                    sentinelEvent(LL_NOTICE, "+slave", slave, "%@");
                    sentinelFlushConfig();
                }
            }
        }
        if (len >= 32 && hasPrefix(l, len, "master_link_down_since_seconds:"))
            ri->master_link_down_time = strtoll(l + 31, nullptr, 10) * 1000;
        // Any other role (an active replica among them) reads as none: those pairs are not
        // managed here.
        if (!strcmp(l, "role:master"))
            role = SRI_MASTER;
        else if (!strcmp(l, "role:slave"))
            role = SRI_SLAVE;
        if (role != SRI_SLAVE) continue;
        const mstime_t now = mstime();
        if (hasPrefix(l, len, "master_host:")) {
            if (ri->slave_master_host == nullptr || strcasecmp(l + 12, ri->slave_master_host) != 0) {
                sdsfree(ri->slave_master_host);
                ri->slave_master_host = sdsnew(l + 12);
                ri->slave_conf_change_time = now;
            }
        } else if (hasPrefix(l, len, "master_port:")) {
            const int port = atoi(l + 12);
            if (ri->slave_master_port != port) {
                ri->slave_master_port = port;
                ri->slave_conf_change_time = now;
            }
        } else if (hasPrefix(l, len, "master_link_status:")) {
            ri->slave_master_link_status = strcasecmp(l + 19, "up") == 0 ? 0 : 1;
        } else if (hasPrefix(l, len, "slave_priority:")) {
            ri->slave_priority = atoi(l + 15);
        } else if (hasPrefix(l, len, "slave_repl_offset:")) {
            ri->slave_repl_offset = strtoull(l + 18, nullptr, 10);
        } else if (hasPrefix(l, len, "replica_announced:")) {
            ri->replica_announced = atoi(l + 18);
        }
    }
    sdsfreesplitres(lines, numlines);
    const mstime_t now = mstime();
    ri->info_refresh = now;

    if (role != ri->role_reported) {
        ri->role_reported_time = now;
        ri->role_reported = role;
        if (role == SRI_SLAVE) ri->slave_conf_change_time = now;
        sentinelEvent(LL_VERBOSE, (ri->flags & (SRI_MASTER | SRI_SLAVE)) == role ? "+role-change" : "-role-change", ri,
                      "%@ new reported role is %s", role == SRI_MASTER ? "master" : "slave");
    }
    // In tilt the sentinel's view of time is not trusted: no reactions.
    if (sentinel.tilt) return;

    if ((ri->flags & SRI_SLAVE) && role == SRI_MASTER) {
        if (ri->flags & SRI_PROMOTED) {
            sentinelPromotionDone(ri);
        } else if (sentinelMasterLooksSane(ri->master) && sentinelQuarvInstanceNoDownFor(ri, 8000) &&
                   now - ri->role_reported_time > 8000) {
            // A replica claiming the master role while its master is fine: a restarted old
            // master, say. It follows the master again.
            if (sentinelSendSlaveOf(ri, ri->master->addr) == 0) sentinelEvent(LL_NOTICE, "+convert-to-slave", ri, "%@");
        }
    }
    if ((ri->flags & SRI_SLAVE) && role == SRI_SLAVE &&
        (ri->slave_master_port != ri->master->addr->port || ri->slave_master_host == nullptr ||
         !sentinelAddrEqualsHostname(ri->master->addr, ri->slave_master_host))) {
        const mstime_t wait_time = ri->master->failover_timeout;
        if (sentinelMasterLooksSane(ri->master) && sentinelQuarvInstanceNoDownFor(ri, wait_time) &&
            now - ri->slave_conf_change_time > wait_time) {
            if (sentinelSendSlaveOf(ri, ri->master->addr) == 0) sentinelEvent(LL_NOTICE, "+fix-slave-config", ri, "%@");
        }
    }
    if ((ri->flags & SRI_SLAVE) && role == SRI_SLAVE && (ri->flags & (SRI_RECONF_SENT | SRI_RECONF_INPROG)))
        sentinelReconfProgress(ri);
}

// ---- Hello messages ----

static int sentinelSendHello(sentinelQuarvInstance *ri) {
    sentinelQuarvInstance *master = (ri->flags & SRI_MASTER) ? ri : ri->master;
    const sentinelAddr *master_addr = sentinelGetCurrentMasterAddress(master);
    if (ri->link->disconnected || ri->link->cc == nullptr) return -1;

    char ip[NET_IP_STR_LEN];
    const char *announce_ip = sentinel.announce_ip;
    if (announce_ip == nullptr) {
        int unused;
        if (anetFdToString(ri->link->cc->c.fd, ip, sizeof(ip), &unused, FD_TO_SOCK_NAME) == -1) return -1;
        announce_ip = ip;
    }
    int announce_port = sentinel.announce_port;
    if (announce_port == 0)
        announce_port = g_pserver->tls_replication && g_pserver->tls_port ? g_pserver->tls_port : g_pserver->port;

    char payload[NET_IP_STR_LEN + 1024];
    snprintf(payload, sizeof(payload), "%s,%d,%s,%llu,%s,%s,%d,%llu", announce_ip, announce_port, sentinel.myid,
             static_cast<unsigned long long>(sentinel.current_epoch), master->name, announceSentinelAddr(master_addr),
             master_addr->port, static_cast<unsigned long long>(master->config_epoch));
    if (quarvAsyncCommand(ri->link->cc, sentinelPublishReplyCallback, ri, "%s %s %s",
                          sentinelInstanceMapCommand(ri, "PUBLISH"), SENTINEL_HELLO_CHANNEL, payload) != QUARV_OK)
        return -1;
    ri->link->pending_commands++;
    return 0;
}

namespace {

// Whole decimal text within [0, max].
bool helloNumber(const char *s, unsigned long long max, unsigned long long *out) {
    if (s[0] == '\0' || strlen(s) > 20) return false;
    for (const char *p = s; *p != '\0'; p++)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    const unsigned long long v = strtoull(s, nullptr, 10);
    if (errno != 0 || v > max) return false;
    *out = v;
    return true;
}

bool isRunId(const char *s) {
    if (strlen(s) != SENTINEL_MYID_SIZE) return false;
    for (const char *p = s; *p != '\0'; p++)
        if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

}  // namespace

void sentinelProcessHelloMessage(const char *hello, int hello_len) {
    int numtokens;
    sds *token = sdssplitlen(hello, hello_len, ",", 1, &numtokens);
    unsigned long long port, master_port, current_epoch, master_config_epoch;
    // A hello with a field out of form would reach the records and the file: ignored whole.
    if (numtokens != 8 || !helloNumber(token[1], 65535, &port) || !isRunId(token[2]) ||
        !helloNumber(token[3], UINT64_MAX, &current_epoch) || !helloNumber(token[6], 65535, &master_port) ||
        !helloNumber(token[7], UINT64_MAX, &master_config_epoch)) {
        sdsfreesplitres(token, numtokens);
        return;
    }
    sentinelQuarvInstance *master = sentinelGetMasterByName(token[4]);
    if (master == nullptr) {
        sdsfreesplitres(token, numtokens);
        return;
    }
    sentinelQuarvInstance *si =
        getSentinelQuarvInstanceByAddrAndRunID(master->sentinels, token[0], static_cast<int>(port), token[2]);
    if (si == nullptr) {
        // A known run id at another address: the sentinel moved.
        const int removed = removeMatchingSentinelFromMaster(master, token[2]);
        if (removed) {
            sentinelEvent(LL_NOTICE, "+sentinel-address-switch", master, "%@ ip %s port %d for %s", token[0],
                          static_cast<int>(port), token[2]);
        } else {
            // Another run id at a known address: the old record's address is wrong now.
            sentinelQuarvInstance *other =
                getSentinelQuarvInstanceByAddrAndRunID(master->sentinels, token[0], static_cast<int>(port), nullptr);
            if (other != nullptr) {
                sentinelEvent(LL_NOTICE, "+sentinel-invalid-addr", other, "%@");
                other->addr->port = 0;
                sentinelUpdateSentinelAddressInAllMasters(other);
            }
        }
        si = createSentinelQuarvInstance(token[2], SRI_SENTINEL, token[0], static_cast<int>(port), master->quorum,
                                         master);
        if (si != nullptr) {
            if (!removed) sentinelEvent(LL_NOTICE, "+sentinel", si, "%@");
            si->runid = sdsnew(token[2]);
            sentinelTryConnectionSharing(si);
            if (removed) sentinelUpdateSentinelAddressInAllMasters(si);
            sentinelFlushConfig();
        }
    }

    if (current_epoch > sentinel.current_epoch) {
        sentinel.current_epoch = current_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", current_epoch);
    }

    if (si != nullptr && master_config_epoch > master->config_epoch) {
        if (master->addr->port == static_cast<int>(master_port) &&
            sentinelAddrEqualsHostname(master->addr, token[5])) {
            master->config_epoch = master_config_epoch;
        } else {
            // The epoch is taken only with the move: a move that fails leaves both as they
            // were, so the same hello is tried again instead of being taken as old.
            sentinelAddr *old_addr = dupSentinelAddr(master->addr);
            const uint64_t old_epoch = master->config_epoch;
            master->config_epoch = master_config_epoch;
            if (sentinelResetMasterAndChangeAddress(master, token[5], static_cast<int>(master_port)) == 0) {
                sentinelEvent(LL_WARNING, "+config-update-from", si, "%@");
                sentinelEvent(LL_WARNING, "+switch-master", master, "%s %s %d %s %d", master->name,
                              announceSentinelAddr(old_addr), old_addr->port, token[5], static_cast<int>(master_port));
                sentinelCallClientReconfScript(master, SENTINEL_OBSERVER, "start", old_addr, master->addr);
            } else {
                master->config_epoch = old_epoch;
            }
            releaseSentinelAddr(old_addr);
        }
    }
    si = getSentinelQuarvInstanceByAddrAndRunID(master->sentinels, token[0], static_cast<int>(port), token[2]);
    if (si != nullptr) si->last_hello_time = mstime();
    sdsfreesplitres(token, numtokens);
}

static void sentinelReceiveHelloMessages(quarvAsyncContext *c, void *reply, void *privdata) {
    sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(privdata);
    instanceLink *link = static_cast<instanceLink *>(c->data);
    if (reply == nullptr || ri == nullptr || link == nullptr) return;
    link->pc_last_activity = mstime();
    const quarvReply *r = static_cast<quarvReply *>(reply);
    if (r->type != QUARV_REPLY_ARRAY || r->elements != 3) return;
    for (size_t j = 0; j < 3; j++)
        if (r->element[j]->type != QUARV_REPLY_STRING) return;
    if (strcmp(r->element[0]->str, "message") != 0) return;
    // Our own hellos come back on the channel.
    if (strstr(r->element[2]->str, sentinel.myid) != nullptr) return;
    sentinelProcessHelloMessage(r->element[2]->str, static_cast<int>(r->element[2]->len));
}

// ---- Down detection ----

static void sentinelCheckSubjectivelyDown(sentinelQuarvInstance *ri) {
    const instanceLink *link = ri->link;
    const mstime_t now = mstime();
    mstime_t elapsed = 0;
    if (link->act_ping_time)
        elapsed = now - link->act_ping_time;
    else if (link->disconnected)
        elapsed = now - link->last_avail_time;
    sentinelCloseStaleConnections(ri);

    // A master that keeps reporting the replica role is as good as down.
    const bool down = elapsed > ri->down_after_period ||
                      ((ri->flags & SRI_MASTER) && ri->role_reported == SRI_SLAVE &&
                       now - ri->role_reported_time > ri->down_after_period + SENTINEL_INFO_PERIOD * 2);
    if (down) {
        if (!(ri->flags & SRI_S_DOWN)) {
            sentinelEvent(LL_WARNING, "+sdown", ri, "%@");
            ri->s_down_since_time = now;
            ri->flags |= SRI_S_DOWN;
        }
    } else if (ri->flags & SRI_S_DOWN) {
        sentinelEvent(LL_WARNING, "-sdown", ri, "%@");
        ri->flags &= ~(SRI_S_DOWN | SRI_SCRIPT_KILL_SENT);
    }
}

static void sentinelCheckObjectivelyDown(sentinelQuarvInstance *master) {
    unsigned int quorum = 0;
    bool odown = false;
    if (master->flags & SRI_S_DOWN) {
        quorum = 1;  // this sentinel
        dictIterator *di = dictGetIterator(master->sentinels);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr)
            if (static_cast<sentinelQuarvInstance *>(dictGetVal(de))->flags & SRI_MASTER_DOWN) quorum++;
        dictReleaseIterator(di);
        odown = quorum >= master->quorum;
    }
    if (odown) {
        if (!(master->flags & SRI_O_DOWN)) {
            sentinelEvent(LL_WARNING, "+odown", master, "%@ #quorum %d/%d", quorum, master->quorum);
            master->flags |= SRI_O_DOWN;
            master->o_down_since_time = mstime();
        }
    } else if (master->flags & SRI_O_DOWN) {
        sentinelEvent(LL_WARNING, "-odown", master, "%@");
        master->flags &= ~SRI_O_DOWN;
    }
}

static void sentinelReceiveIsMasterDownReply(quarvAsyncContext *c, void *reply, void *privdata) {
    sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(privdata);
    const quarvReply *r = countedReply(c, reply);
    if (r == nullptr) return;
    if (r->type != QUARV_REPLY_ARRAY || r->elements != 3 || r->element[0]->type != QUARV_REPLY_INTEGER ||
        r->element[1]->type != QUARV_REPLY_STRING || r->element[2]->type != QUARV_REPLY_INTEGER)
        return;
    ri->last_master_down_reply_time = mstime();
    if (r->element[0]->integer == 1)
        ri->flags |= SRI_MASTER_DOWN;
    else
        ri->flags &= ~SRI_MASTER_DOWN;
    if (strcmp(r->element[1]->str, "*") != 0) {
        const uint64_t epoch = static_cast<uint64_t>(r->element[2]->integer);
        if (ri->leader_epoch != epoch)
            serverLog(LL_WARNING, "%s voted for %s %llu", ri->name, r->element[1]->str,
                      static_cast<unsigned long long>(epoch));
        sdsfree(ri->leader);
        ri->leader = sdsnew(r->element[1]->str);
        ri->leader_epoch = epoch;
    }
}

// Asks every other sentinel of a subjectively down master whether it sees it down too (and,
// during a failover, for its vote). Answers older than their validity are forgotten first.
static void sentinelAskMasterStateToOtherSentinels(sentinelQuarvInstance *master, int flags) {
    const mstime_t now = mstime();
    const std::string port = std::to_string(master->addr->port);
    const std::string epoch = std::to_string(sentinel.current_epoch);
    dictIterator *di = dictGetIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        const mstime_t elapsed = now - ri->last_master_down_reply_time;
        if (elapsed > SENTINEL_MASTER_DOWN_REPLY_VALIDITY) {
            ri->flags &= ~SRI_MASTER_DOWN;
            sdsfree(ri->leader);
            ri->leader = nullptr;
        }
        if (!(master->flags & SRI_S_DOWN) || ri->link->disconnected) continue;
        if (!(flags & SENTINEL_ASK_FORCED) && elapsed < SENTINEL_ASK_PERIOD) continue;
        const char *runid = master->failover_state > SENTINEL_FAILOVER_STATE_NONE ? sentinel.myid : "*";
        if (quarvAsyncCommand(ri->link->cc, sentinelReceiveIsMasterDownReply, ri, "%s is-master-down-by-addr %s %s %s %s",
                              sentinelInstanceMapCommand(ri, "SENTINEL"), announceSentinelAddr(master->addr),
                              port.c_str(), epoch.c_str(), runid) == QUARV_OK)
            ri->link->pending_commands++;
    }
    dictReleaseIterator(di);
}

sds sentinelVoteLeader(sentinelQuarvInstance *master, uint64_t req_epoch, const char *req_runid,
                         uint64_t *leader_epoch) {
    if (req_epoch > sentinel.current_epoch) {
        sentinel.current_epoch = req_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", static_cast<unsigned long long>(sentinel.current_epoch));
    }
    // One vote per epoch, to the first candidate that asks.
    if (master->leader_epoch < req_epoch && sentinel.current_epoch <= req_epoch) {
        sdsfree(master->leader);
        master->leader = sdsnew(req_runid);
        master->leader_epoch = sentinel.current_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+vote-for-leader", master, "%s %llu", master->leader,
                      static_cast<unsigned long long>(master->leader_epoch));
        // Having voted for another, this sentinel holds back its own failover of the master.
        if (strcasecmp(master->leader, sentinel.myid) != 0) master->failover_start_time = mstime() + rand() % 1000;
    }
    *leader_epoch = master->leader_epoch;
    return master->leader != nullptr ? sdsnew(master->leader) : nullptr;
}

// ---- Records ----

static dict *instanceTableFor(int flags, sentinelQuarvInstance *master) {
    if (flags & SRI_MASTER) return sentinel.masters;
    return (flags & SRI_SLAVE) ? master->slaves : master->sentinels;
}

sentinelQuarvInstance *createSentinelQuarvInstance(const char *name, int flags, const char *hostname, int port,
                                                   unsigned int quorum, sentinelQuarvInstance *master) {
    serverAssert((flags & (SRI_MASTER | SRI_SLAVE | SRI_SENTINEL)) != 0);
    serverAssert((flags & SRI_MASTER) || master != nullptr);
    sentinelAddr *addr = createSentinelAddr(hostname, port);
    if (addr == nullptr) return nullptr;

    sds sdsname = (flags & SRI_SLAVE) ? announceSentinelAddrAndPort(addr) : sdsnew(name);
    dict *table = instanceTableFor(flags, master);
    if (dictFind(table, sdsname) != nullptr) {
        releaseSentinelAddr(addr);
        sdsfree(sdsname);
        errno = EBUSY;
        return nullptr;
    }

    const mstime_t now = mstime();
    sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(zcalloc(sizeof(*ri)));
    ri->flags = flags;
    ri->name = sdsname;
    ri->addr = addr;
    ri->link = createInstanceLink();
    ri->last_pub_time = now;
    ri->last_hello_time = now;
    ri->last_master_down_reply_time = now;
    ri->down_after_period = master != nullptr ? master->down_after_period : SENTINEL_DEFAULT_DOWN_AFTER;
    ri->renamed_commands = dictCreate(&renamedCommandsDictType, nullptr);
    ri->role_reported = flags & (SRI_MASTER | SRI_SLAVE);
    ri->role_reported_time = now;
    ri->slave_conf_change_time = now;
    ri->sentinels = dictCreate(&instancesDictType, nullptr);
    ri->slaves = dictCreate(&instancesDictType, nullptr);
    ri->quorum = quorum;
    ri->parallel_syncs = SENTINEL_DEFAULT_PARALLEL_SYNCS;
    ri->slave_priority = SENTINEL_DEFAULT_SLAVE_PRIORITY;
    ri->replica_announced = 1;
    ri->master = master;
    ri->slave_master_link_status = 1;
    ri->failover_state = SENTINEL_FAILOVER_STATE_NONE;
    ri->failover_timeout = SENTINEL_DEFAULT_FAILOVER_TIMEOUT;
    dictAdd(table, ri->name, ri);
    return ri;
}

void releaseSentinelQuarvInstance(sentinelQuarvInstance *ri) {
    dictRelease(ri->sentinels);
    dictRelease(ri->slaves);
    releaseInstanceLink(ri->link, ri);
    sdsfree(ri->name);
    sdsfree(ri->runid);
    sdsfree(ri->notification_script);
    sdsfree(ri->client_reconfig_script);
    sdsfree(ri->slave_master_host);
    sdsfree(ri->leader);
    sdsfree(ri->auth_pass);
    sdsfree(ri->auth_user);
    sdsfree(ri->info);
    releaseSentinelAddr(ri->addr);
    dictRelease(ri->renamed_commands);
    if ((ri->flags & SRI_SLAVE) && (ri->flags & SRI_PROMOTED) && ri->master != nullptr)
        ri->master->promoted_slave = nullptr;
    zfree(ri);
}

const char *sentinelCreateInstanceError(int flags) {
    switch (errno) {
    case EBUSY:
        if (flags & SRI_MASTER) return "Duplicate master name.";
        if (flags & SRI_SLAVE) return "Duplicate hostname and port for replica.";
        return "Duplicate runid for sentinel.";
    case EINVAL:
        return "Invalid port number.";
    case ENOENT:
        return "Can't resolve instance hostname.";
    default:
        return "Unknown Error for creating instances.";
    }
}

sentinelQuarvInstance *sentinelGetMasterByName(const char *name) {
    sds key = sdsnew(name);
    sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictFetchValue(sentinel.masters, key));
    sdsfree(key);
    return ri;
}

static void sentinelPropagateDownAfterPeriod(sentinelQuarvInstance *master) {
    dict *tables[] = {master->slaves, master->sentinels};
    for (dict *table : tables) {
        dictIterator *di = dictGetIterator(table);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr)
            static_cast<sentinelQuarvInstance *>(dictGetVal(de))->down_after_period = master->down_after_period;
        dictReleaseIterator(di);
    }
}

void sentinelResetMaster(sentinelQuarvInstance *ri, int flags) {
    serverAssert(ri->flags & SRI_MASTER);
    dictRelease(ri->slaves);
    ri->slaves = dictCreate(&instancesDictType, nullptr);
    if (!(flags & SENTINEL_RESET_NO_SENTINELS)) {
        dictRelease(ri->sentinels);
        ri->sentinels = dictCreate(&instancesDictType, nullptr);
    }
    instanceLinkCloseConnections(ri->link);
    // Reconnected at the next timer run: its PING must be answered within down-after from
    // now, and a wait for the reconnection period could take all of that.
    ri->link->last_reconn_time = 0;
    ri->flags &= SRI_MASTER;
    sdsfree(ri->leader);
    ri->leader = nullptr;
    ri->failover_state = SENTINEL_FAILOVER_STATE_NONE;
    ri->failover_state_change_time = 0;
    ri->failover_start_time = 0;
    ri->promoted_slave = nullptr;
    sdsfree(ri->runid);
    ri->runid = nullptr;
    sdsfree(ri->slave_master_host);
    ri->slave_master_host = nullptr;
    const mstime_t now = mstime();
    ri->link->act_ping_time = now;
    ri->link->last_ping_time = 0;
    ri->link->last_avail_time = now;
    ri->link->last_pong_time = now;
    ri->role_reported_time = now;
    ri->role_reported = SRI_MASTER;
    if (flags & SENTINEL_GENERATE_EVENT) sentinelEvent(LL_WARNING, "+reset-master", ri, "%@");
}

int sentinelResetMastersByPattern(const char *pattern, int flags) {
    int reset = 0;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (ri->name != nullptr && stringmatch(pattern, ri->name, 0)) {
            sentinelResetMaster(ri, flags);
            reset++;
        }
    }
    dictReleaseIterator(di);
    return reset;
}

// The current master address: the promoted replica's once a failover reconfigures replicas.
static sentinelAddr *sentinelGetCurrentMasterAddress(sentinelQuarvInstance *master) {
    if ((master->flags & SRI_FAILOVER_IN_PROGRESS) && master->promoted_slave != nullptr &&
        master->failover_state >= SENTINEL_FAILOVER_STATE_RECONF_SLAVES)
        return master->promoted_slave->addr;
    return master->addr;
}

int sentinelIsQuorumReachable(sentinelQuarvInstance *master, int *usable) {
    const int voters = static_cast<int>(dictSize(master->sentinels)) + 1;
    int ok = 1;
    dictIterator *di = dictGetIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (!(ri->flags & (SRI_S_DOWN | SRI_O_DOWN))) ok++;
    }
    dictReleaseIterator(di);
    int result = 0;
    if (ok < static_cast<int>(master->quorum)) result |= SENTINEL_ISQR_NOQUORUM;
    if (ok < voters / 2 + 1) result |= SENTINEL_ISQR_NOAUTH;
    if (usable != nullptr) *usable = ok;
    return result;
}

sentinelQuarvInstance *sentinelQuarvInstanceLookupSlave(sentinelQuarvInstance *master, const char *host, int port) {
    serverAssert(master->flags & SRI_MASTER);
    sentinelAddr *addr = createSentinelAddr(host, port);
    if (addr == nullptr) return nullptr;
    sds key = announceSentinelAddrAndPort(addr);
    releaseSentinelAddr(addr);
    sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictFetchValue(master->slaves, key));
    sdsfree(key);
    return slave;
}

sentinelQuarvInstance *getSentinelQuarvInstanceByAddrAndRunID(dict *instances, const char *host, int port,
                                                              const char *runid) {
    serverAssert(host != nullptr || runid != nullptr);
    char ip[NET_IP_STR_LEN];
    if (host != nullptr && !sentinelResolve(host, ip, sizeof(ip))) return nullptr;
    sentinelQuarvInstance *found = nullptr;
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (runid != nullptr && (ri->runid == nullptr || strcmp(ri->runid, runid) != 0)) continue;
        if (host != nullptr && (strcmp(ri->addr->ip, ip) != 0 || ri->addr->port != port)) continue;
        found = ri;
        break;
    }
    dictReleaseIterator(di);
    return found;
}

int removeMatchingSentinelFromMaster(sentinelQuarvInstance *master, const char *runid) {
    int removed = 0;
    dictIterator *di = dictGetSafeIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (ri->runid != nullptr && strcmp(ri->runid, runid) == 0) {
            dictDelete(master->sentinels, ri->name);
            removed++;
        }
    }
    dictReleaseIterator(di);
    return removed;
}

int sentinelResetMasterAndChangeAddress(sentinelQuarvInstance *master, const char *host, int port) {
    serverAssert(master->flags & SRI_MASTER);
    sentinelAddr *newaddr = createSentinelAddr(host, port);
    if (newaddr == nullptr) return -1;

    // The replicas stay, except one at the new address; the old master joins them.
    std::vector<sentinelAddr *> slaves;
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (sentinelAddrIsEqual(slave->addr, newaddr)) continue;
        slaves.push_back(dupSentinelAddr(slave->addr));
    }
    dictReleaseIterator(di);
    if (!sentinelAddrIsEqual(newaddr, master->addr)) slaves.push_back(dupSentinelAddr(master->addr));

    sentinelResetMaster(master, SENTINEL_RESET_NO_SENTINELS);
    sentinelAddr *oldaddr = master->addr;
    master->addr = newaddr;
    master->o_down_since_time = 0;
    master->s_down_since_time = 0;
    // The other sentinels' down answers were about the old address: kept, they would make
    // the new master objectively down at its first missed PING.
    di = dictGetIterator(master->sentinels);
    while ((de = dictNext(di)) != nullptr)
        static_cast<sentinelQuarvInstance *>(dictGetVal(de))->flags &= ~SRI_MASTER_DOWN;
    dictReleaseIterator(di);

    for (sentinelAddr *sa : slaves) {
        sentinelQuarvInstance *slave =
            createSentinelQuarvInstance(nullptr, SRI_SLAVE, sa->hostname, sa->port, master->quorum, master);
        releaseSentinelAddr(sa);
        if (slave != nullptr) sentinelEvent(LL_NOTICE, "+slave", slave, "%@");
    }
    releaseSentinelAddr(oldaddr);
    sentinelFlushConfig();
    return 0;
}

// ---- Replica selection and leader election ----

// Whether a replica may be promoted: reachable now, recently described by INFO, and not cut
// from its master for much longer than the master itself has been down.
static bool sentinelSlaveIsCandidate(const sentinelQuarvInstance *master, const sentinelQuarvInstance *slave,
                                     mstime_t now) {
    // INFO comes every second once the master is down, so older news means a dead link.
    const mstime_t info_validity = (master->flags & SRI_S_DOWN) ? SENTINEL_PING_PERIOD * 5 : SENTINEL_INFO_PERIOD * 3;
    mstime_t max_master_down_time = master->down_after_period * 10;
    if (master->flags & SRI_S_DOWN) max_master_down_time += now - master->s_down_since_time;
    if (slave->flags & (SRI_S_DOWN | SRI_O_DOWN)) return false;
    if (slave->link->disconnected) return false;
    if (now - slave->link->last_avail_time > SENTINEL_PING_PERIOD * 5) return false;
    if (slave->slave_priority == 0) return false;
    if (now - slave->info_refresh > info_validity) return false;
    return slave->master_link_down_time <= max_master_down_time;
}

// The promotion order: true when a goes before b.
static bool slaveGoesFirstForPromotion(const sentinelQuarvInstance *a, const sentinelQuarvInstance *b) {
    if (a->slave_priority != b->slave_priority) return a->slave_priority < b->slave_priority;
    if (a->slave_repl_offset != b->slave_repl_offset) return a->slave_repl_offset > b->slave_repl_offset;
    // A replica that told its run id is preferred: its INFO was read whole.
    if (a->runid == nullptr || b->runid == nullptr) return a->runid != nullptr && b->runid == nullptr;
    return strcasecmp(a->runid, b->runid) < 0;
}

sentinelQuarvInstance *sentinelSelectSlave(sentinelQuarvInstance *master) {
    const mstime_t now = mstime();
    std::vector<sentinelQuarvInstance *> candidates;
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (sentinelSlaveIsCandidate(master, slave, now)) candidates.push_back(slave);
    }
    dictReleaseIterator(di);
    if (candidates.empty()) return nullptr;
    return *std::min_element(candidates.begin(), candidates.end(), slaveGoesFirstForPromotion);
}

uint64_t sentinelLeaderIncr(dict *counters, sds runid) {
    dictEntry *existing;
    dictEntry *de = dictAddRaw(counters, runid, &existing);
    if (existing != nullptr) {
        dictSetUnsignedIntegerVal(existing, dictGetUnsignedIntegerVal(existing) + 1);
        return dictGetUnsignedIntegerVal(existing);
    }
    serverAssert(de != nullptr);
    dictSetUnsignedIntegerVal(de, 1);
    return 1;
}

sds sentinelGetLeader(sentinelQuarvInstance *master, uint64_t epoch) {
    serverAssert(master->flags & (SRI_O_DOWN | SRI_FAILOVER_IN_PROGRESS));
    dict *counters = dictCreate(&leaderVotesDictType, nullptr);
    const uint64_t voters = dictSize(master->sentinels) + 1;

    dictIterator *di = dictGetIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (ri->leader != nullptr && ri->leader_epoch == sentinel.current_epoch)
            sentinelLeaderIncr(counters, ri->leader);
    }
    dictReleaseIterator(di);

    // A tie keeps the first run id met.
    sds winner = nullptr;
    uint64_t max_votes = 0;
    di = dictGetIterator(counters);
    while ((de = dictNext(di)) != nullptr) {
        const uint64_t votes = dictGetUnsignedIntegerVal(de);
        if (votes > max_votes) {
            max_votes = votes;
            winner = static_cast<sds>(dictGetKey(de));
        }
    }
    dictReleaseIterator(di);

    // This sentinel votes with the others' favourite, or for itself when there is none; a vote
    // it already gave in this epoch counts as given.
    uint64_t leader_epoch;
    sds myvote = sentinelVoteLeader(master, epoch, winner != nullptr ? winner : sentinel.myid, &leader_epoch);
    if (myvote != nullptr && leader_epoch == epoch) {
        const uint64_t votes = sentinelLeaderIncr(counters, myvote);
        if (votes > max_votes) {
            max_votes = votes;
            winner = myvote;
        }
    }
    if (winner != nullptr && (max_votes < voters / 2 + 1 || max_votes < master->quorum)) winner = nullptr;
    sds elected = winner != nullptr ? sdsdup(winner) : nullptr;
    dictRelease(counters);
    sdsfree(myvote);
    return elected;
}

// ---- Failover ----

#define SENTINEL_ELECTION_TIMEOUT 10000
#define SENTINEL_SLAVE_RECONF_TIMEOUT 10000

[[noreturn]] void sentinelSimFailureCrash() {
    serverLog(LL_WARNING, "Sentinel CRASH because of SENTINEL simulate-failure");
    // _exit: a crash runs no exit handlers (nor a leak check that would change the status).
    _exit(99);
}

int sentinelForceHelloUpdateForMaster(sentinelQuarvInstance *master) {
    if (!(master->flags & SRI_MASTER)) return -1;
    auto force = [](sentinelQuarvInstance *ri) {
        if (ri->last_pub_time > SENTINEL_PUBLISH_PERIOD) ri->last_pub_time -= SENTINEL_PUBLISH_PERIOD + 1;
    };
    force(master);
    for (dict *table : {master->sentinels, master->slaves}) {
        dictIterator *di = dictGetIterator(table);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) force(static_cast<sentinelQuarvInstance *>(dictGetVal(de)));
        dictReleaseIterator(di);
    }
    return 0;
}

void sentinelStartFailover(sentinelQuarvInstance *master) {
    serverAssert(master->flags & SRI_MASTER);
    serverAssert(GlobalLocksAcquired());
    master->failover_state = SENTINEL_FAILOVER_STATE_WAIT_START;
    master->flags |= SRI_FAILOVER_IN_PROGRESS;
    master->failover_epoch = ++sentinel.current_epoch;
    sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", static_cast<unsigned long long>(sentinel.current_epoch));
    sentinelEvent(LL_WARNING, "+try-failover", master, "%@");
    // The spread keeps sentinels that saw the master fail together from asking at once.
    master->failover_start_time = mstime() + rand() % 1000;
    master->failover_state_change_time = mstime();
}

int sentinelStartFailoverIfNeeded(sentinelQuarvInstance *master) {
    if (!(master->flags & SRI_O_DOWN) || (master->flags & SRI_FAILOVER_IN_PROGRESS)) return 0;
    if (mstime() - master->failover_start_time < master->failover_timeout * 2) {
        if (master->failover_delay_logged != master->failover_start_time) {
            const time_t clock = static_cast<time_t>((master->failover_start_time + master->failover_timeout * 2) / 1000);
            char when[64];
            ctime_r(&clock, when);
            when[strcspn(when, "\n")] = '\0';
            master->failover_delay_logged = master->failover_start_time;
            serverLog(LL_WARNING, "Next failover delay: I will not start a failover before %s", when);
        }
        return 0;
    }
    sentinelStartFailover(master);
    return 1;
}

void sentinelAbortFailover(sentinelQuarvInstance *master) {
    serverAssert(master->flags & SRI_FAILOVER_IN_PROGRESS);
    serverAssert(master->failover_state <= SENTINEL_FAILOVER_STATE_WAIT_PROMOTION);
    master->flags &= ~(SRI_FAILOVER_IN_PROGRESS | SRI_FORCE_FAILOVER);
    master->failover_state = SENTINEL_FAILOVER_STATE_NONE;
    master->failover_state_change_time = mstime();
    if (master->promoted_slave != nullptr) {
        master->promoted_slave->flags &= ~SRI_PROMOTED;
        master->promoted_slave = nullptr;
    }
}

static void sentinelFailoverWaitStart(sentinelQuarvInstance *master) {
    sds leader = sentinelGetLeader(master, master->failover_epoch);
    const bool isleader = leader != nullptr && strcasecmp(leader, sentinel.myid) == 0;
    sdsfree(leader);
    if (!isleader && !(master->flags & SRI_FORCE_FAILOVER)) {
        const mstime_t election_timeout = std::min<mstime_t>(master->failover_timeout, SENTINEL_ELECTION_TIMEOUT);
        if (mstime() - master->failover_start_time > election_timeout) {
            sentinelEvent(LL_WARNING, "-failover-abort-not-elected", master, "%@");
            sentinelAbortFailover(master);
        }
        return;
    }
    sentinelEvent(LL_WARNING, "+elected-leader", master, "%@");
    if (sentinel.simfailure_flags & SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION) sentinelSimFailureCrash();
    master->failover_state = SENTINEL_FAILOVER_STATE_SELECT_SLAVE;
    master->failover_state_change_time = mstime();
    sentinelEvent(LL_WARNING, "+failover-state-select-slave", master, "%@");
}

static void sentinelFailoverSelectSlave(sentinelQuarvInstance *master) {
    serverAssert(GlobalLocksAcquired());
    sentinelQuarvInstance *slave = sentinelSelectSlave(master);
    if (slave == nullptr) {
        sentinelEvent(LL_WARNING, "-failover-abort-no-good-slave", master, "%@");
        sentinelAbortFailover(master);
        return;
    }
    sentinelEvent(LL_WARNING, "+selected-slave", slave, "%@");
    slave->flags |= SRI_PROMOTED;
    master->promoted_slave = slave;
    master->failover_state = SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE;
    master->failover_state_change_time = mstime();
    sentinelEvent(LL_NOTICE, "+failover-state-send-slaveof-noone", slave, "%@");
}

static void sentinelFailoverSendSlaveOfNoOne(sentinelQuarvInstance *master) {
    sentinelQuarvInstance *promoted = master->promoted_slave;
    if (promoted->link->disconnected) {
        if (mstime() - master->failover_state_change_time > master->failover_timeout) {
            sentinelEvent(LL_WARNING, "-failover-abort-slave-timeout", master, "%@");
            sentinelAbortFailover(master);
        }
        return;
    }
    // Not queued: tried again at the next run.
    if (sentinelSendSlaveOf(promoted, nullptr) != 0) return;
    sentinelEvent(LL_NOTICE, "+failover-state-wait-promotion", promoted, "%@");
    master->failover_state = SENTINEL_FAILOVER_STATE_WAIT_PROMOTION;
    master->failover_state_change_time = mstime();
}

// The promoted replica's own INFO moves the failover on; only its silence is watched here.
static void sentinelFailoverWaitPromotion(sentinelQuarvInstance *master) {
    if (mstime() - master->failover_state_change_time > master->failover_timeout) {
        sentinelEvent(LL_WARNING, "-failover-abort-slave-timeout", master, "%@");
        sentinelAbortFailover(master);
    }
}

// Called from the promoted replica's INFO reporting the master role.
static void sentinelPromotionDone(sentinelQuarvInstance *promoted) {
    sentinelQuarvInstance *master = promoted->master;
    if (!(master->flags & SRI_FAILOVER_IN_PROGRESS) ||
        master->failover_state != SENTINEL_FAILOVER_STATE_WAIT_PROMOTION)
        return;
    // The new configuration is this failover's: its epoch is what the others will follow.
    master->config_epoch = master->failover_epoch;
    master->failover_state = SENTINEL_FAILOVER_STATE_RECONF_SLAVES;
    master->failover_state_change_time = mstime();
    sentinelFlushConfig();
    sentinelEvent(LL_WARNING, "+promoted-slave", promoted, "%@");
    if (sentinel.simfailure_flags & SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION) sentinelSimFailureCrash();
    sentinelEvent(LL_WARNING, "+failover-state-reconf-slaves", master, "%@");
    sentinelCallClientReconfScript(master, SENTINEL_LEADER, "start", master->addr, promoted->addr);
    sentinelForceHelloUpdateForMaster(master);
}

// Called from a replica's INFO while it is being pointed at the promoted replica.
static void sentinelReconfProgress(sentinelQuarvInstance *slave) {
    const sentinelQuarvInstance *promoted = slave->master->promoted_slave;
    // The reconfiguration flags are set only while a replica is promoted, and the switch that
    // ends the failover makes the replica records anew.
    serverAssert(promoted != nullptr);
    if ((slave->flags & SRI_RECONF_SENT) && slave->slave_master_host != nullptr &&
        slave->slave_master_port == promoted->addr->port &&
        sentinelAddrEqualsHostname(promoted->addr, slave->slave_master_host)) {
        slave->flags &= ~SRI_RECONF_SENT;
        slave->flags |= SRI_RECONF_INPROG;
        sentinelEvent(LL_NOTICE, "+slave-reconf-inprog", slave, "%@");
    }
    if ((slave->flags & SRI_RECONF_INPROG) && slave->slave_master_link_status == 0) {
        slave->flags &= ~SRI_RECONF_INPROG;
        slave->flags |= SRI_RECONF_DONE;
        sentinelEvent(LL_NOTICE, "+slave-reconf-done", slave, "%@");
    }
}

static void sentinelFailoverDetectEnd(sentinelQuarvInstance *master) {
    sentinelQuarvInstance *promoted = master->promoted_slave;
    if (promoted == nullptr || (promoted->flags & SRI_S_DOWN)) return;
    const mstime_t now = mstime();
    int not_reconfigured = 0;
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (!(slave->flags & (SRI_PROMOTED | SRI_RECONF_DONE)) && !(slave->flags & SRI_S_DOWN)) not_reconfigured++;
    }
    dictReleaseIterator(di);
    const bool timeout = now - master->failover_state_change_time > master->failover_timeout;
    if (timeout) sentinelEvent(LL_WARNING, "+failover-end-for-timeout", master, "%@");
    if (!timeout && not_reconfigured > 0) return;
    sentinelEvent(LL_WARNING, "+failover-end", master, "%@");
    master->failover_state = SENTINEL_FAILOVER_STATE_UPDATE_CONFIG;
    master->failover_state_change_time = now;
    if (!timeout) return;
    // A last effort for the replicas never reached: the failover ends without waiting for them.
    di = dictGetIterator(master->slaves);
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if ((slave->flags & (SRI_PROMOTED | SRI_RECONF_DONE | SRI_RECONF_SENT)) || slave->link->disconnected) continue;
        if (sentinelSendSlaveOf(slave, promoted->addr) == 0) {
            sentinelEvent(LL_NOTICE, "+slave-reconf-sent-be", slave, "%@");
            slave->flags |= SRI_RECONF_SENT;
        }
    }
    dictReleaseIterator(di);
}

static void sentinelFailoverReconfNextSlave(sentinelQuarvInstance *master) {
    serverAssert(GlobalLocksAcquired());
    const mstime_t now = mstime();
    // Timed-out replicas give up their places first: counted as in progress they would hold
    // them, and with parallel-syncs 1 the walk below would never reach them.
    int in_progress = 0;
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if ((slave->flags & SRI_RECONF_SENT) && now - slave->slave_reconf_sent_time > SENTINEL_SLAVE_RECONF_TIMEOUT) {
            sentinelEvent(LL_NOTICE, "-slave-reconf-sent-timeout", slave, "%@");
            slave->flags &= ~SRI_RECONF_SENT;
            slave->flags |= SRI_RECONF_DONE;
        }
        if (slave->flags & (SRI_RECONF_SENT | SRI_RECONF_INPROG)) in_progress++;
    }
    dictReleaseIterator(di);

    di = dictGetIterator(master->slaves);
    while (in_progress < master->parallel_syncs && (de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (slave->flags & (SRI_PROMOTED | SRI_RECONF_DONE | SRI_RECONF_SENT | SRI_RECONF_INPROG)) continue;
        if (slave->link->disconnected) continue;
        if (sentinelSendSlaveOf(slave, master->promoted_slave->addr) != 0) continue;
        slave->flags |= SRI_RECONF_SENT;
        slave->slave_reconf_sent_time = mstime();
        sentinelEvent(LL_NOTICE, "+slave-reconf-sent", slave, "%@");
        in_progress++;
    }
    dictReleaseIterator(di);
    sentinelFailoverDetectEnd(master);
}

void sentinelFailoverStateMachine(sentinelQuarvInstance *master) {
    serverAssert(master->flags & SRI_MASTER);
    if (!(master->flags & SRI_FAILOVER_IN_PROGRESS)) return;
    switch (master->failover_state) {
    case SENTINEL_FAILOVER_STATE_WAIT_START:
        sentinelFailoverWaitStart(master);
        break;
    case SENTINEL_FAILOVER_STATE_SELECT_SLAVE:
        sentinelFailoverSelectSlave(master);
        break;
    case SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE:
        sentinelFailoverSendSlaveOfNoOne(master);
        break;
    case SENTINEL_FAILOVER_STATE_WAIT_PROMOTION:
        sentinelFailoverWaitPromotion(master);
        break;
    case SENTINEL_FAILOVER_STATE_RECONF_SLAVES:
        sentinelFailoverReconfNextSlave(master);
        break;
    default:  // update_config: the timer's walk switches the master
        break;
    }
}

int sentinelFailoverSwitchToPromotedSlave(sentinelQuarvInstance *master) {
    const sentinelQuarvInstance *ref = master->promoted_slave != nullptr ? master->promoted_slave : master;
    // Copies: the move releases the replica records and the master's old address.
    sentinelAddr *from = dupSentinelAddr(master->addr);
    sentinelAddr *to = dupSentinelAddr(ref->addr);
    // Announced only once moved: a failed move is tried again at the next timer run, and the
    // event must not come twice.
    const int rc = sentinelResetMasterAndChangeAddress(master, to->hostname, to->port);
    if (rc == 0) {
        sentinelEvent(LL_WARNING, "+switch-master", master, "%s %s %d %s %d", master->name, announceSentinelAddr(from),
                      from->port, announceSentinelAddr(to), to->port);
    }
    releaseSentinelAddr(from);
    releaseSentinelAddr(to);
    return rc;
}

// ---- Events ----

static const char *instanceKindName(const sentinelQuarvInstance *ri) {
    if (ri->flags & SRI_MASTER) return "master";
    if (ri->flags & SRI_SLAVE) return "slave";
    if (ri->flags & SRI_SENTINEL) return "sentinel";
    return "unknown";
}

void sentinelEvent(int level, const char *type, sentinelQuarvInstance *ri, const char *fmt, ...) {
    char msg[1024];
    msg[0] = '\0';
    const char *rest = fmt;
    // Without a record the mark has nothing to describe and is dropped.
    if (fmt[0] == '%' && fmt[1] == '@') rest = fmt + 2;
    if (ri != nullptr && rest != fmt) {
        sentinelQuarvInstance *master = (ri->flags & SRI_MASTER) ? nullptr : ri->master;
        if (master != nullptr) {
            snprintf(msg, sizeof(msg), "%s %s %s %d @ %s %s %d", instanceKindName(ri), ri->name,
                     announceSentinelAddr(ri->addr), ri->addr->port, master->name,
                     announceSentinelAddr(master->addr), master->addr->port);
        } else {
            snprintf(msg, sizeof(msg), "%s %s %s %d", instanceKindName(ri), ri->name, announceSentinelAddr(ri->addr),
                     ri->addr->port);
        }
    }
    const size_t used = strlen(msg);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg + used, sizeof(msg) - used, rest, ap);
    va_end(ap);

    if (level >= cserver.verbosity) serverLog(level, "%s %s", type, msg);
    if (level != LL_DEBUG) {
        qobj *channel = createStringObject(type, strlen(type));
        qobj *payload = createStringObject(msg, strlen(msg));
        pubsubPublishMessage(channel, payload);
        decrRefCount(channel);
        decrRefCount(payload);
    }
    if (level == LL_WARNING && ri != nullptr) {
        sentinelQuarvInstance *master = (ri->flags & SRI_MASTER) ? ri : ri->master;
        if (master != nullptr && master->notification_script != nullptr)
            sentinelScheduleScriptExecution(master->notification_script, type, msg, nullptr);
    }
}

// ---- Scripts ----

void sentinelReleaseScriptJob(sentinelScriptJob *sj) {
    for (int j = 0; sj->argv[j] != nullptr; j++) sdsfree(sj->argv[j]);
    zfree(sj->argv);
    zfree(sj);
}

static void releaseScriptJobFromQueue(void *sj) { sentinelReleaseScriptJob(static_cast<sentinelScriptJob *>(sj)); }

void sentinelScheduleScriptExecution(const char *path, ...) {
    const char *args[SENTINEL_SCRIPT_MAX_ARGS];
    int argc = 0;
    args[argc++] = path;
    va_list ap;
    va_start(ap, path);
    while (argc < SENTINEL_SCRIPT_MAX_ARGS) {
        const char *arg = va_arg(ap, const char *);
        if (arg == nullptr) break;
        args[argc++] = arg;
    }
    va_end(ap);

    sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(zcalloc(sizeof(*sj)));
    sj->argv = static_cast<sds *>(zmalloc(sizeof(sds) * (argc + 1)));
    for (int j = 0; j < argc; j++) sj->argv[j] = sdsnew(args[j]);
    sj->argv[argc] = nullptr;
    listAddNodeTail(sentinel.scripts_queue, sj);

    // A queue kept full by a script that never succeeds must not grow without bound: the
    // oldest waiting job makes room. Running jobs stay, their children are still ours.
    if (listLength(sentinel.scripts_queue) <= SENTINEL_SCRIPT_MAX_QUEUE) return;
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const sentinelScriptJob *old = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        if (old->flags & SENTINEL_SCRIPT_RUNNING) continue;
        listDelNode(sentinel.scripts_queue, ln);  // the queue's free method releases the job
        break;
    }
}

mstime_t sentinelScriptRetryDelay(int retry_num) {
    mstime_t delay = SENTINEL_SCRIPT_RETRY_DELAY;
    while (retry_num-- > 1) delay *= 2;
    return delay;
}

// Forks a child that becomes the job's script. The child runs beside the sentinel's other
// threads' inherited state, so it does nothing but execve: what it must not keep is
// close-on-exec. The fork lock keeps every other thread out of the structures it copies.
static pid_t sentinelForkScript(const sentinelScriptJob *sj) {
    aeAcquireForkLock();
    const pid_t pid = fork();
    if (pid == 0) {
        execve(sj->argv[0], sj->argv, environ);
        _exit(2);  // not startable: an error, not retried
    }
    const int fork_errno = errno;
    aeReleaseForkLock();
    errno = fork_errno;
    return pid;
}

void sentinelRunPendingScripts() {
    serverAssert(GlobalLocksAcquired());
    const mstime_t now = mstime();
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while (sentinel.running_scripts < SENTINEL_SCRIPT_MAX_RUNNING && (ln = listNext(&li)) != nullptr) {
        sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        if (sj->flags & SENTINEL_SCRIPT_RUNNING) continue;
        if (sj->start_time != 0 && sj->start_time > now) continue;
        sj->flags |= SENTINEL_SCRIPT_RUNNING;
        sj->start_time = mstime();
        sj->retry_num++;
        const pid_t pid = sentinelForkScript(sj);
        if (pid == -1) {
            // Kept in place with its start time: it is tried again at the next timer run.
            sentinelEvent(LL_WARNING, "-script-error", nullptr, "%s %d %d", sj->argv[0], 99, 0);
            sj->flags &= ~SENTINEL_SCRIPT_RUNNING;
            sj->pid = 0;
            continue;
        }
        sentinel.running_scripts++;
        sj->pid = pid;
        sentinelEvent(LL_DEBUG, "+script-child", nullptr, "%ld", static_cast<long>(pid));
    }
}

static listNode *sentinelGetScriptListNodeByPid(pid_t pid) {
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        if ((sj->flags & SENTINEL_SCRIPT_RUNNING) && sj->pid == pid) return ln;
    }
    return nullptr;
}

void sentinelCollectTerminatedScripts() {
    serverAssert(GlobalLocksAcquired());
    int statloc;
    pid_t pid;
    while ((pid = waitpid(-1, &statloc, WNOHANG)) > 0) {
        const int exitcode = WIFEXITED(statloc) ? WEXITSTATUS(statloc) : 0;
        const int bysignal = WIFSIGNALED(statloc) ? WTERMSIG(statloc) : 0;
        sentinelEvent(LL_DEBUG, "-script-child", nullptr, "%ld %d %d", static_cast<long>(pid), exitcode, bysignal);
        listNode *ln = sentinelGetScriptListNodeByPid(pid);
        if (ln == nullptr) {
            serverLog(LL_WARNING, "waitpid() returned a pid (%ld) we can't find in our scripts execution queue!",
                      static_cast<long>(pid));
            continue;
        }
        sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        // Status 1 and signals are taken as passing trouble; any other failure is final.
        if ((bysignal || exitcode == 1) && sj->retry_num < SENTINEL_SCRIPT_MAX_RETRY) {
            sj->flags &= ~SENTINEL_SCRIPT_RUNNING;
            sj->pid = 0;
            sj->start_time = mstime() + sentinelScriptRetryDelay(sj->retry_num);
        } else {
            if (bysignal || exitcode != 0)
                sentinelEvent(LL_WARNING, "-script-error", nullptr, "%s %d %d", sj->argv[0], bysignal, exitcode);
            listDelNode(sentinel.scripts_queue, ln);
        }
        sentinel.running_scripts--;
    }
}

void sentinelKillTimedoutScripts() {
    serverAssert(GlobalLocksAcquired());
    const mstime_t now = mstime();
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        if (!(sj->flags & SENTINEL_SCRIPT_RUNNING) || now - sj->start_time <= SENTINEL_SCRIPT_MAX_RUNTIME) continue;
        sentinelEvent(LL_WARNING, "-script-timeout", nullptr, "%s %ld", sj->argv[0], static_cast<long>(sj->pid));
        // Collected at a later run like any child ended by a signal.
        kill(sj->pid, SIGKILL);
    }
}

void sentinelCallClientReconfScript(sentinelQuarvInstance *master, int role, const char *state,
                                    const sentinelAddr *from, const sentinelAddr *to) {
    if (master->client_reconfig_script == nullptr) return;
    const std::string fromport = std::to_string(from->port);
    const std::string toport = std::to_string(to->port);
    sentinelScheduleScriptExecution(master->client_reconfig_script, master->name,
                                    role == SENTINEL_LEADER ? "leader" : "observer", state, announceSentinelAddr(from),
                                    fromport.c_str(), announceSentinelAddr(to), toport.c_str(), nullptr);
}

static void sentinelPendingScriptsCommand(client *c) {
    const mstime_t now = mstime();
    addReplyArrayLen(c, static_cast<long>(listLength(sentinel.scripts_queue)));
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        const bool running = (sj->flags & SENTINEL_SCRIPT_RUNNING) != 0;
        addReplyMapLen(c, 5);
        addReplyBulkCString(c, "argv");
        int argc = 0;
        while (sj->argv[argc] != nullptr) argc++;
        addReplyArrayLen(c, argc);
        for (int j = 0; j < argc; j++) addReplyBulkCString(c, sj->argv[j]);
        addReplyBulkCString(c, "flags");
        addReplyBulkCString(c, running ? "running" : "scheduled");
        addReplyBulkCString(c, "pid");
        addReplyBulkLongLong(c, sj->pid);
        if (running) {
            addReplyBulkCString(c, "run-time");
            addReplyBulkLongLong(c, now - sj->start_time);
        } else {
            addReplyBulkCString(c, "run-delay");
            addReplyBulkLongLong(c, sj->start_time != 0 && sj->start_time > now ? sj->start_time - now : 0);
        }
        addReplyBulkCString(c, "retry-num");
        addReplyBulkLongLong(c, sj->retry_num);
    }
}

static void sentinelSimulateFailureCommand(client *c) {
    sentinel.simfailure_flags = 0;
    for (int j = 2; j < c->argc; j++) {
        const char *mode = szFromObj(c->argv[j]);
        if (!strcasecmp(mode, "crash-after-election")) {
            sentinel.simfailure_flags |= SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION;
            serverLog(
                LL_WARNING,
                "Failure simulation: this Sentinel will crash after being successfully elected as failover leader");
        } else if (!strcasecmp(mode, "crash-after-promotion")) {
            sentinel.simfailure_flags |= SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION;
            serverLog(LL_WARNING,
                      "Failure simulation: this Sentinel will crash after promoting the selected replica to master");
        } else if (!strcasecmp(mode, "help")) {
            addReplyArrayLen(c, 2);
            addReplyBulkCString(c, "crash-after-election");
            addReplyBulkCString(c, "crash-after-promotion");
            return;
        } else {
            addReplyError(c, "Unknown failure simulation specified");
            return;
        }
    }
    addReply(c, shared.ok);
}

// ---- Configuration lines ----

namespace {

struct sentinelLoadQueueEntry {
    std::vector<std::string> argv;
    int linenum;
    std::string line;
};

struct sentinelConfigQueue {
    std::vector<sentinelLoadQueueEntry> pre_monitor_cfg, monitor_cfg, post_monitor_cfg;
};

sentinelConfigQueue *s_configQueue = nullptr;

const char *const preMonitorCfgName[] = {"announce-ip",    "announce-port", "deny-scripts-reconfig",
                                         "sentinel-user",  "sentinel-pass", "current-epoch",
                                         "myid",           "resolve-hostnames", "announce-hostnames"};

// A whole decimal number within [min, max].
bool parseWholeNumber(const char *s, long long min, long long max, long long *out) {
    long long v;
    if (!string2ll(s, strlen(s), &v) || v < min || v > max) return false;
    *out = v;
    return true;
}

bool parseEpoch(const char *s, uint64_t *out) {
    if (s[0] < '0' || s[0] > '9') return false;
    char *end;
    errno = 0;
    const unsigned long long v = strtoull(s, &end, 10);
    if (*end != '\0' || errno != 0) return false;
    *out = v;
    return true;
}

bool isExecutable(const char *path) { return access(path, X_OK) == 0; }

}  // namespace

void queueSentinelConfig(sds *argv, int argc, int linenum, sds line) {
    if (s_configQueue == nullptr) s_configQueue = new sentinelConfigQueue();
    sentinelLoadQueueEntry entry{std::vector<std::string>(), linenum, std::string(line, sdslen(line))};
    for (int j = 0; j < argc; j++) entry.argv.emplace_back(argv[j], sdslen(argv[j]));
    if (!strcasecmp(argv[0], "monitor")) {
        s_configQueue->monitor_cfg.push_back(std::move(entry));
        return;
    }
    for (const char *name : preMonitorCfgName) {
        if (!strcasecmp(argv[0], name)) {
            s_configQueue->pre_monitor_cfg.push_back(std::move(entry));
            return;
        }
    }
    s_configQueue->post_monitor_cfg.push_back(std::move(entry));
}

const char *sentinelHandleConfiguration(sds *argv, int argc) {
    auto is = [&](const char *name, int words) { return !strcasecmp(argv[0], name) && argc == words; };
    const char *unrecognized = "Unrecognized sentinel configuration statement.";
    long long n;

    if (is("monitor", 5)) {
        long long quorum;
        if (!parseWholeNumber(argv[4], 1, INT32_MAX, &quorum)) return "Quorum must be 1 or greater.";
        if (!parseWholeNumber(argv[3], 0, 65535, &n)) return "Invalid port number.";
        if (createSentinelQuarvInstance(argv[1], SRI_MASTER, argv[2], static_cast<int>(n),
                                        static_cast<unsigned>(quorum), nullptr) == nullptr)
            return sentinelCreateInstanceError(SRI_MASTER);
        return nullptr;
    }
    if (is("myid", 2)) {
        if (sdslen(argv[1]) != SENTINEL_MYID_SIZE) return "Malformed Sentinel id in myid option.";
        memcpy(sentinel.myid, argv[1], SENTINEL_MYID_SIZE);
        return nullptr;
    }
    if (is("current-epoch", 2)) {
        uint64_t epoch;
        if (!parseEpoch(argv[1], &epoch)) return unrecognized;
        if (epoch > sentinel.current_epoch) sentinel.current_epoch = epoch;
        return nullptr;
    }
    if (is("announce-ip", 2)) {
        if (sdslen(argv[1]) != 0) {
            sdsfree(sentinel.announce_ip);
            sentinel.announce_ip = sdsnew(argv[1]);
        }
        return nullptr;
    }
    if (is("announce-port", 2)) {
        if (!parseWholeNumber(argv[1], 0, 65535, &n)) return "Invalid port number.";
        sentinel.announce_port = static_cast<int>(n);
        return nullptr;
    }
    if (is("deny-scripts-reconfig", 2)) {
        const int v = yesnotoi(argv[1]);
        if (v == -1) return "Please specify yes or no for the deny-scripts-reconfig options.";
        sentinel.deny_scripts_reconfig = v;
        return nullptr;
    }
    if (is("sentinel-user", 2) || is("sentinel-pass", 2)) {
        sds &setting = !strcasecmp(argv[0], "sentinel-user") ? sentinel.sentinel_auth_user : sentinel.sentinel_auth_pass;
        if (sdslen(argv[1]) != 0) {
            sdsfree(setting);
            setting = sdsnew(argv[1]);
        }
        return nullptr;
    }
    if (is("resolve-hostnames", 2) || is("announce-hostnames", 2)) {
        const bool resolve = !strcasecmp(argv[0], "resolve-hostnames");
        const int v = yesnotoi(argv[1]);
        if (v == -1)
            return resolve ? "Please specify yes or no for the resolve-hostnames option."
                           : "Please specify yes or no for the announce-hostnames option.";
        (resolve ? sentinel.resolve_hostnames : sentinel.announce_hostnames) = v;
        return nullptr;
    }

    // The rest name a master.
    static const struct {
        const char *name;
        int words;
    } kMasterDirectives[] = {{"down-after-milliseconds", 3}, {"failover-timeout", 3}, {"parallel-syncs", 3},
                             {"notification-script", 3},    {"client-reconfig-script", 3},
                             {"auth-pass", 3},              {"auth-user", 3},
                             {"config-epoch", 3},           {"leader-epoch", 3},
                             {"known-replica", 4},          {"known-slave", 4},
                             {"known-sentinel", 4},         {"known-sentinel", 5},
                             {"rename-command", 4}};
    bool known = false;
    for (const auto &d : kMasterDirectives) known = known || is(d.name, d.words);
    if (!known) return unrecognized;
    sentinelQuarvInstance *ri = sentinelGetMasterByName(argv[1]);
    if (ri == nullptr) return "No such master with specified name.";

    if (is("down-after-milliseconds", 3) || is("failover-timeout", 3)) {
        if (!parseWholeNumber(argv[2], 1, INT32_MAX, &n)) return "negative or zero time parameter.";
        if (!strcasecmp(argv[0], "failover-timeout")) {
            ri->failover_timeout = n;
        } else {
            ri->down_after_period = n;
            sentinelPropagateDownAfterPeriod(ri);
        }
    } else if (is("parallel-syncs", 3)) {
        if (!parseWholeNumber(argv[2], 1, INT32_MAX, &n)) return unrecognized;
        ri->parallel_syncs = static_cast<int>(n);
    } else if (is("notification-script", 3)) {
        if (!isExecutable(argv[2])) return "Notification script seems non existing or non executable.";
        sdsfree(ri->notification_script);
        ri->notification_script = sdsnew(argv[2]);
    } else if (is("client-reconfig-script", 3)) {
        if (!isExecutable(argv[2])) return "Client reconfiguration script seems non existing or non executable.";
        sdsfree(ri->client_reconfig_script);
        ri->client_reconfig_script = sdsnew(argv[2]);
    } else if (is("auth-pass", 3) || is("auth-user", 3)) {
        sds &setting = !strcasecmp(argv[0], "auth-pass") ? ri->auth_pass : ri->auth_user;
        sdsfree(setting);
        setting = sdsnew(argv[2]);
    } else if (is("config-epoch", 3) || is("leader-epoch", 3)) {
        uint64_t epoch;
        if (!parseEpoch(argv[2], &epoch)) return unrecognized;
        if (!strcasecmp(argv[0], "leader-epoch")) {
            ri->leader_epoch = epoch;
        } else {
            ri->config_epoch = epoch;
            if (epoch > sentinel.current_epoch) sentinel.current_epoch = epoch;
        }
    } else if (is("known-replica", 4) || is("known-slave", 4)) {
        if (!parseWholeNumber(argv[3], 0, 65535, &n)) return "Invalid port number.";
        if (createSentinelQuarvInstance(nullptr, SRI_SLAVE, argv[2], static_cast<int>(n), ri->quorum, ri) == nullptr)
            return sentinelCreateInstanceError(SRI_SLAVE);
    } else if (is("known-sentinel", 5)) {
        if (!parseWholeNumber(argv[3], 0, 65535, &n)) return "Invalid port number.";
        sentinelQuarvInstance *si =
            createSentinelQuarvInstance(argv[4], SRI_SENTINEL, argv[2], static_cast<int>(n), ri->quorum, ri);
        if (si == nullptr) return sentinelCreateInstanceError(SRI_SENTINEL);
        si->runid = sdsnew(argv[4]);
        sentinelTryConnectionSharing(si);
    } else if (is("rename-command", 4)) {
        sds oldname = sdsnew(argv[2]);
        if (dictFind(ri->renamed_commands, oldname) != nullptr) {
            sdsfree(oldname);
            return "Same command renamed multiple times with rename-command.";
        }
        dictAdd(ri->renamed_commands, oldname, sdsnew(argv[3]));
    }
    // The four-word known-sentinel, without a run id, is accepted and has no effect.
    return nullptr;
}

// The line shown in the fatal report: passwords stay out of it.
static std::string reportedSentinelLine(const sentinelLoadQueueEntry &entry) {
    const std::string &word = entry.argv[0];
    if (!strcasecmp(word.c_str(), "auth-pass") || !strcasecmp(word.c_str(), "sentinel-pass"))
        return "sentinel " + word + " (redacted)";
    return entry.line;
}

void loadSentinelConfigFromQueue() {
    if (s_configQueue == nullptr) return;
    for (auto *group : {&s_configQueue->pre_monitor_cfg, &s_configQueue->monitor_cfg,
                        &s_configQueue->post_monitor_cfg}) {
        for (const sentinelLoadQueueEntry &entry : *group) {
            std::vector<sds> argv;
            for (const std::string &word : entry.argv) argv.push_back(sdsnewlen(word.data(), word.size()));
            const char *err = sentinelHandleConfiguration(argv.data(), static_cast<int>(argv.size()));
            for (sds word : argv) sdsfree(word);
            if (err != nullptr) configLoadFatal(entry.linenum, reportedSentinelLine(entry).c_str(), err);
        }
    }
    delete s_configQueue;
    s_configQueue = nullptr;
}

void sentinelCheckConfigFile() {
    if (cserver.configfile == nullptr) {
        serverLog(LL_WARNING, "Sentinel needs config file on disk to save state. Exiting...");
        exit(1);
    }
    if (access(cserver.configfile, W_OK) == -1) {
        serverLog(LL_WARNING, "Sentinel config file %s is not writable: %s. Exiting...", cserver.configfile,
                  strerror(errno));
        exit(1);
    }
}

// ---- Rewrite and flush ----

sds sentinelCatConfigWord(sds out, const char *s) {
    const size_t len = strlen(s);
    bool plain = len > 0;
    for (size_t j = 0; j < len && plain; j++) {
        const unsigned char ch = static_cast<unsigned char>(s[j]);
        plain = ch > ' ' && ch < 127 && ch != '"' && ch != '\'' && ch != '\\';
    }
    return plain ? sdscatlen(out, s, len) : sdscatrepr(out, s, len);
}

// "sentinel <option>" followed by each word, blank-separated, quoted where needed.
static sds sentinelConfigLine(const char *option, std::initializer_list<const char *> words) {
    sds line = sdscatprintf(sdsempty(), "sentinel %s", option);
    for (const char *word : words) {
        line = sdscatlen(line, " ", 1);
        line = sentinelCatConfigWord(line, word);
    }
    return line;
}

static void rewriteSentinelLine(rewriteConfigState *state, const char *option, sds line, int force) {
    std::string key = std::string("sentinel ") + option;
    rewriteConfigRewriteLine(state, key.c_str(), line, force);
}

static std::string decimal(long long v) { return std::to_string(v); }
static std::string udecimal(unsigned long long v) { return std::to_string(v); }

static void rewriteSentinelMaster(rewriteConfigState *state, sentinelQuarvInstance *master) {
    const char *name = master->name;
    const sentinelAddr *addr = sentinelGetCurrentMasterAddress(master);
    rewriteSentinelLine(state, "monitor",
                        sentinelConfigLine("monitor", {name, announceSentinelAddr(addr), decimal(addr->port).c_str(),
                                                       udecimal(master->quorum).c_str()}),
                        1);
    if (master->down_after_period != SENTINEL_DEFAULT_DOWN_AFTER)
        rewriteSentinelLine(
            state, "down-after-milliseconds",
            sentinelConfigLine("down-after-milliseconds", {name, decimal(master->down_after_period).c_str()}), 1);
    if (master->failover_timeout != SENTINEL_DEFAULT_FAILOVER_TIMEOUT)
        rewriteSentinelLine(state, "failover-timeout",
                            sentinelConfigLine("failover-timeout", {name, decimal(master->failover_timeout).c_str()}),
                            1);
    if (master->parallel_syncs != SENTINEL_DEFAULT_PARALLEL_SYNCS)
        rewriteSentinelLine(state, "parallel-syncs",
                            sentinelConfigLine("parallel-syncs", {name, decimal(master->parallel_syncs).c_str()}), 1);
    const struct {
        const char *option;
        sds value;
    } strings[] = {{"notification-script", master->notification_script},
                   {"client-reconfig-script", master->client_reconfig_script},
                   {"auth-pass", master->auth_pass},
                   {"auth-user", master->auth_user}};
    for (const auto &s : strings) {
        if (s.value != nullptr) rewriteSentinelLine(state, s.option, sentinelConfigLine(s.option, {name, s.value}), 1);
    }
    rewriteSentinelLine(state, "config-epoch",
                        sentinelConfigLine("config-epoch", {name, udecimal(master->config_epoch).c_str()}), 1);
    rewriteSentinelLine(state, "leader-epoch",
                        sentinelConfigLine("leader-epoch", {name, udecimal(master->leader_epoch).c_str()}), 1);

    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        // The promoted replica stands where the master record was.
        const sentinelAddr *ra = sentinelAddrIsEqual(ri->addr, addr) ? master->addr : ri->addr;
        rewriteSentinelLine(
            state, "known-replica",
            sentinelConfigLine("known-replica", {name, announceSentinelAddr(ra), decimal(ra->port).c_str()}), 1);
    }
    dictReleaseIterator(di);

    di = dictGetIterator(master->sentinels);
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (ri->runid == nullptr) continue;
        rewriteSentinelLine(state, "known-sentinel",
                            sentinelConfigLine("known-sentinel", {name, announceSentinelAddr(ri->addr),
                                                                  decimal(ri->addr->port).c_str(), ri->runid}),
                            1);
    }
    dictReleaseIterator(di);

    di = dictGetIterator(master->renamed_commands);
    while ((de = dictNext(di)) != nullptr) {
        rewriteSentinelLine(state, "rename-command",
                            sentinelConfigLine("rename-command", {name, static_cast<sds>(dictGetKey(de)),
                                                                  static_cast<sds>(dictGetVal(de))}),
                            1);
    }
    dictReleaseIterator(di);
}

void rewriteConfigSentinelOption(rewriteConfigState *state) {
    rewriteSentinelLine(state, "myid", sentinelConfigLine("myid", {sentinel.myid}), 1);
    rewriteSentinelLine(state, "deny-scripts-reconfig",
                        sentinelConfigLine("deny-scripts-reconfig", {sentinel.deny_scripts_reconfig ? "yes" : "no"}),
                        !sentinel.deny_scripts_reconfig);
    rewriteSentinelLine(state, "resolve-hostnames",
                        sentinelConfigLine("resolve-hostnames", {sentinel.resolve_hostnames ? "yes" : "no"}),
                        sentinel.resolve_hostnames);
    rewriteSentinelLine(state, "announce-hostnames",
                        sentinelConfigLine("announce-hostnames", {sentinel.announce_hostnames ? "yes" : "no"}),
                        sentinel.announce_hostnames);

    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) rewriteSentinelMaster(state, static_cast<sentinelQuarvInstance *>(dictGetVal(de)));
    dictReleaseIterator(di);

    rewriteSentinelLine(state, "current-epoch",
                        sentinelConfigLine("current-epoch", {udecimal(sentinel.current_epoch).c_str()}), 1);

    if (sentinel.announce_ip != nullptr) {
        sds line = sdscatrepr(sdsnew("sentinel announce-ip "), sentinel.announce_ip, sdslen(sentinel.announce_ip));
        rewriteSentinelLine(state, "announce-ip", line, 1);
    } else {
        rewriteConfigMarkAsProcessed(state, "sentinel announce-ip");
    }
    if (sentinel.announce_port != 0) {
        rewriteSentinelLine(state, "announce-port",
                            sentinelConfigLine("announce-port", {decimal(sentinel.announce_port).c_str()}), 1);
    } else {
        rewriteConfigMarkAsProcessed(state, "sentinel announce-port");
    }
    const struct {
        const char *option;
        sds value;
    } credentials[] = {{"sentinel-user", sentinel.sentinel_auth_user}, {"sentinel-pass", sentinel.sentinel_auth_pass}};
    for (const auto &cred : credentials) {
        if (cred.value != nullptr)
            rewriteSentinelLine(state, cred.option, sentinelConfigLine(cred.option, {cred.value}), 1);
        else
            rewriteConfigMarkAsProcessed(state, (std::string("sentinel ") + cred.option).c_str());
    }

    // Old lines of removed masters and forgotten records go.
    static const char *const perMaster[] = {
        "monitor",   "down-after-milliseconds", "failover-timeout", "parallel-syncs", "notification-script",
        "client-reconfig-script", "auth-pass", "auth-user", "config-epoch", "leader-epoch", "known-replica",
        "known-sentinel", "rename-command",
        // Written back as known-replica: an old line left beside it would make the replica twice.
        "known-slave"};
    for (const char *option : perMaster) rewriteConfigMarkAsProcessed(state, (std::string("sentinel ") + option).c_str());
}

void sentinelFlushConfig() {
    const int saved_hz = g_pserver->hz;
    g_pserver->hz = 10;
    int rewrite_status = rewriteConfig(cserver.configfile, 0);
    g_pserver->hz = saved_hz;

    if (rewrite_status != -1) {
        const int fd = open(cserver.configfile, O_RDONLY);
        if (fd != -1) {
            rewrite_status = fsync(fd);
            const int saved = errno;
            close(fd);
            errno = saved;
        } else {
            rewrite_status = -1;
        }
    }
    if (rewrite_status == -1)
        serverLog(LL_WARNING, "WARNING: Sentinel was not able to save the new configuration on disk!!!: %s",
                  strerror(errno));
}

// ---- Start-up ----

void initSentinelConfig() {
    g_pserver->port = SENTINEL_DEFAULT_PORT;
    cserver.protected_mode = 0;
}

namespace {

struct quarvCommand sentinelcmds[] = {
    {"ping", pingCommand, 1, "fast @connection"},
    {"sentinel", sentinelCommand, -2, "admin"},
    {"subscribe", subscribeCommand, -2, "pub-sub"},
    {"unsubscribe", unsubscribeCommand, -1, "pub-sub"},
    {"psubscribe", psubscribeCommand, -2, "pub-sub"},
    {"punsubscribe", punsubscribeCommand, -1, "pub-sub"},
    {"publish", sentinelPublishCommand, 3, "pub-sub fast"},
    {"info", sentinelInfoCommand, -1, "random @dangerous"},
    {"role", sentinelRoleCommand, 1, "fast read-only @dangerous"},
    {"client", clientCommand, -2, "admin random @connection"},
    {"shutdown", shutdownCommand, -1, "admin"},
    {"auth", authCommand, -2, "no-auth fast @connection"},
    {"hello", helloCommand, -1, "no-auth fast @connection"},
    {"acl", aclCommand, -2, "admin"},
    {"command", commandCommand, -1, "random @connection"},
};

}  // namespace

void initSentinel() {
    dictEmpty(g_pserver->commands, nullptr);
    dictEmpty(g_pserver->orig_commands, nullptr);
    ACLClearCommandID();
    populateCommandTableRows(sentinelcmds, sizeof(sentinelcmds) / sizeof(sentinelcmds[0]), g_pserver->commands,
                             g_pserver->orig_commands);
    // The core compares these rows by address (a subscribed client may still PING).
    cserver.pingCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "ping");
    cserver.subscribeCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "subscribe");
    cserver.unsubscribeCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "unsubscribe");
    cserver.psubscribeCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "psubscribe");
    cserver.punsubscribeCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "punsubscribe");
    cserver.clientCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "client");

    memset(sentinel.myid, 0, sizeof(sentinel.myid));
    sentinel.current_epoch = 0;
    sentinel.masters = dictCreate(&instancesDictType, nullptr);
    sentinel.tilt = 0;
    sentinel.tilt_start_time = 0;
    sentinel.previous_time = mstime();
    sentinel.running_scripts = 0;
    sentinel.scripts_queue = listCreate();
    listSetFreeMethod(sentinel.scripts_queue, releaseScriptJobFromQueue);
    sentinel.announce_ip = nullptr;
    sentinel.announce_port = 0;
    sentinel.simfailure_flags = 0;
    sentinel.deny_scripts_reconfig = 1;
    sentinel.sentinel_auth_pass = nullptr;
    sentinel.sentinel_auth_user = nullptr;
    sentinel.resolve_hostnames = 0;
    sentinel.announce_hostnames = 0;
}

void sentinelLimitServerThreads() {
    if (cserver.cthreads <= 1) return;
    serverLog(LL_WARNING, "Sentinel mode runs one server thread: server-threads set to 1");
    cserver.cthreads = 1;
}

static bool myidIsSet() {
    for (int j = 0; j < SENTINEL_MYID_SIZE; j++)
        if (sentinel.myid[j] != 0) return true;
    return false;
}

void sentinelIsRunning() {
    if (!myidIsSet()) {
        unsigned char bytes[SENTINEL_MYID_SIZE];
        getRandomBytes(bytes, sizeof(bytes));
        static const char hex[] = "0123456789abcdef";
        for (int j = 0; j < SENTINEL_MYID_SIZE; j++) sentinel.myid[j] = hex[bytes[j] & 0x0f];
        sentinelFlushConfig();
    }
    serverLog(LL_WARNING, "Sentinel ID is %s", sentinel.myid);
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        sentinelEvent(LL_WARNING, "+monitor", ri, "%@ quorum %d", ri->quorum);
    }
    dictReleaseIterator(di);
}

// ---- Timer ----

#define SENTINEL_TILT_TRIGGER 2000
#define SENTINEL_TILT_PERIOD 30000

static void sentinelCheckTiltCondition() {
    const mstime_t now = mstime();
    const mstime_t delta = now - sentinel.previous_time;
    if (delta < 0 || delta > SENTINEL_TILT_TRIGGER) {
        sentinel.tilt = 1;
        sentinel.tilt_start_time = now;
        sentinelEvent(LL_WARNING, "+tilt", nullptr, "#tilt mode entered");
    }
    sentinel.previous_time = mstime();
}

static void sentinelHandleQuarvInstance(sentinelQuarvInstance *ri) {
    sentinelReconnectInstance(ri);
    sentinelSendPeriodicCommands(ri);
    if (sentinel.tilt) {
        if (mstime() - sentinel.tilt_start_time < SENTINEL_TILT_PERIOD) return;
        sentinel.tilt = 0;
        sentinelEvent(LL_WARNING, "-tilt", nullptr, "#tilt mode exited");
    }
    sentinelCheckSubjectivelyDown(ri);
    if (ri->flags & SRI_MASTER) {
        sentinelCheckObjectivelyDown(ri);
        // A new failover wants the others' votes at once.
        if (sentinelStartFailoverIfNeeded(ri)) sentinelAskMasterStateToOtherSentinels(ri, SENTINEL_ASK_FORCED);
        sentinelFailoverStateMachine(ri);
        sentinelAskMasterStateToOtherSentinels(ri, 0);
    }
}

static void sentinelHandleDictOfQuarvInstances(dict *instances) {
    // The switch remakes the master's tables: it waits until the walk has left them.
    sentinelQuarvInstance *switch_to_promoted = nullptr;
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        sentinelHandleQuarvInstance(ri);
        if (ri->flags & SRI_MASTER) {
            sentinelHandleDictOfQuarvInstances(ri->slaves);
            sentinelHandleDictOfQuarvInstances(ri->sentinels);
            if (ri->failover_state == SENTINEL_FAILOVER_STATE_UPDATE_CONFIG) switch_to_promoted = ri;
        }
    }
    dictReleaseIterator(di);
    if (switch_to_promoted != nullptr) sentinelFailoverSwitchToPromotedSlave(switch_to_promoted);
}

void sentinelTimer() {
    sentinelCheckTiltCondition();
    sentinelHandleDictOfQuarvInstances(sentinel.masters);
    sentinelRunPendingScripts();
    sentinelCollectTerminatedScripts();
    sentinelKillTimedoutScripts();
    // A random period keeps the sentinels' timers from running in step.
    g_pserver->hz = CONFIG_DEFAULT_HZ + rand() % CONFIG_DEFAULT_HZ;
}

// ---- Replies ----

static void addReplySentinelQuarvInstance(client *c, sentinelQuarvInstance *ri) {
    const mstime_t now = mstime();
    int fields = 0;
    replyDeferred mbl = addReplyDeferredLen(c);
    auto field = [&](const char *name, const char *value) {
        addReplyBulkCString(c, name);
        addReplyBulkCString(c, value);
        fields++;
    };
    auto number = [&](const char *name, long long value) { field(name, decimal(value).c_str()); };

    field("name", ri->name);
    field("ip", announceSentinelAddr(ri->addr));
    number("port", ri->addr->port);
    field("runid", ri->runid != nullptr ? ri->runid : "");

    static const struct {
        int bit;
        const char *word;
    } kFlagWords[] = {{SRI_S_DOWN, "s_down"},
                      {SRI_O_DOWN, "o_down"},
                      {SRI_MASTER, "master"},
                      {SRI_SLAVE, "slave"},
                      {SRI_SENTINEL, "sentinel"},
                      {0, "disconnected"},
                      {SRI_MASTER_DOWN, "master_down"},
                      {SRI_FAILOVER_IN_PROGRESS, "failover_in_progress"},
                      {SRI_PROMOTED, "promoted"},
                      {SRI_RECONF_SENT, "reconf_sent"},
                      {SRI_RECONF_INPROG, "reconf_inprog"},
                      {SRI_RECONF_DONE, "reconf_done"},
                      {SRI_FORCE_FAILOVER, "force_failover"},
                      {SRI_SCRIPT_KILL_SENT, "script_kill_sent"}};
    sds flags = sdsempty();
    for (const auto &f : kFlagWords) {
        const bool set = f.bit == 0 ? ri->link->disconnected != 0 : (ri->flags & f.bit) != 0;
        if (!set) continue;
        if (sdslen(flags) != 0) flags = sdscatlen(flags, ",", 1);
        flags = sdscat(flags, f.word);
    }
    field("flags", flags);
    sdsfree(flags);

    number("link-pending-commands", ri->link->pending_commands);
    number("link-refcount", ri->link->refcount);
    if (ri->flags & SRI_FAILOVER_IN_PROGRESS) {
        static const char *const states[] = {"none",          "wait_start",     "select_slave", "send_slaveof_noone",
                                             "wait_promotion", "reconf_slaves", "update_config"};
        const int s = ri->failover_state;
        field("failover-state", s >= 0 && s <= SENTINEL_FAILOVER_STATE_UPDATE_CONFIG ? states[s] : "unknown");
    }
    number("last-ping-sent", ri->link->act_ping_time ? now - ri->link->act_ping_time : 0);
    number("last-ok-ping-reply", now - ri->link->last_avail_time);
    number("last-ping-reply", now - ri->link->last_pong_time);
    if (ri->flags & SRI_S_DOWN) number("s-down-time", now - ri->s_down_since_time);
    if (ri->flags & SRI_O_DOWN) number("o-down-time", now - ri->o_down_since_time);
    number("down-after-milliseconds", ri->down_after_period);

    if (ri->flags & (SRI_MASTER | SRI_SLAVE)) {
        number("info-refresh", ri->info_refresh ? now - ri->info_refresh : 0);
        field("role-reported", ri->role_reported == SRI_MASTER ? "master" : "slave");
        number("role-reported-time", now - ri->role_reported_time);
    }
    if (ri->flags & SRI_MASTER) {
        field("config-epoch", udecimal(ri->config_epoch).c_str());
        number("num-slaves", static_cast<long long>(dictSize(ri->slaves)));
        number("num-other-sentinels", static_cast<long long>(dictSize(ri->sentinels)));
        number("quorum", ri->quorum);
        number("failover-timeout", ri->failover_timeout);
        number("parallel-syncs", ri->parallel_syncs);
        if (ri->notification_script != nullptr) field("notification-script", ri->notification_script);
        if (ri->client_reconfig_script != nullptr) field("client-reconfig-script", ri->client_reconfig_script);
    }
    if (ri->flags & SRI_SLAVE) {
        number("master-link-down-time", ri->master_link_down_time);
        field("master-link-status", ri->slave_master_link_status == 0 ? "ok" : "err");
        field("master-host", ri->slave_master_host != nullptr ? ri->slave_master_host : "?");
        number("master-port", ri->slave_master_port);
        number("slave-priority", ri->slave_priority);
        field("slave-repl-offset", udecimal(ri->slave_repl_offset).c_str());
        number("replica-announced", ri->replica_announced);
    }
    if (ri->flags & SRI_SENTINEL) {
        number("last-hello-message", now - ri->last_hello_time);
        field("voted-leader", ri->leader != nullptr ? ri->leader : "?");
        field("voted-leader-epoch", udecimal(ri->leader_epoch).c_str());
    }
    setDeferredMapLen(c, mbl, fields);
}

// The field maps of a table's records; replicas hidden from listings are left out.
static void addReplyDictOfQuarvInstances(client *c, dict *instances) {
    replyDeferred len = addReplyDeferredLen(c);
    long count = 0;
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if ((ri->flags & SRI_SLAVE) && !ri->replica_announced) continue;
        addReplySentinelQuarvInstance(c, ri);
        count++;
    }
    dictReleaseIterator(di);
    setDeferredArrayLen(c, len, count);
}

static sentinelQuarvInstance *sentinelGetMasterByNameOrReplyError(client *c, qobj *name) {
    sentinelQuarvInstance *ri = sentinelGetMasterByName(szFromObj(name));
    if (ri == nullptr) addReplyError(c, "No such master with that name");
    return ri;
}

// ---- SENTINEL subcommands ----

static const char *const sentinelHelp[] = {
    "CKQUORUM <master-name>",
    "    Check if the current Sentinel configuration is able to reach the quorum",
    "    needed to failover a master and the majority needed to authorize the",
    "    failover.",
    "CONFIG SET <param> <value>",
    "    Set a global Sentinel configuration parameter.",
    "CONFIG GET <param>",
    "    Get global Sentinel configuration parameter.",
    "GET-MASTER-ADDR-BY-NAME <master-name>",
    "    Return the ip and port number of the master with that name.",
    "FAILOVER <master-name>",
    "    Manually failover a master node without asking for agreement from other",
    "    Sentinels",
    "FLUSHCONFIG",
    "    Force Sentinel to rewrite its configuration on disk, including the current",
    "    Sentinel state.",
    "INFO-CACHE <master-name>",
    "    Return last cached INFO output from masters and all its replicas.",
    "IS-MASTER-DOWN-BY-ADDR <ip> <port> <current-epoch> <runid>",
    "    Check if the master specified by ip:port is down from current Sentinel's",
    "    point of view.",
    "MASTER <master-name>",
    "    Show the state and info of the specified master.",
    "MASTERS",
    "    Show a list of monitored masters and their state.",
    "MONITOR <name> <ip> <port> <quorum>",
    "    Start monitoring a new master with the specified name, ip, port and quorum.",
    "MYID",
    "    Return the ID of the Sentinel instance.",
    "PENDING-SCRIPTS",
    "    Get pending scripts information.",
    "REMOVE <master-name>",
    "    Remove master from Sentinel's monitor list.",
    "REPLICAS <master-name>",
    "    Show a list of replicas for this master and their state.",
    "RESET <pattern>",
    "    Reset masters for specific master name matching this pattern.",
    "SENTINELS <master-name>",
    "    Show a list of Sentinel instances for this master and their state.",
    "SET <master-name> <option> <value>",
    "    Set configuration paramters for certain masters.",
    "SIMULATE-FAILURE (CRASH-AFTER-ELECTION|CRASH-AFTER-PROMOTION|HELP)",
    "    Simulate a Sentinel crash.",
    nullptr};

static void sentinelMonitorCommand(client *c) {
    long long quorum, port;
    const char *host = szFromObj(c->argv[3]);
    if (getLongLongFromObject(c->argv[5], &quorum) != C_OK) {
        addReplyError(c, "Invalid quorum");
        return;
    }
    if (getLongLongFromObject(c->argv[4], &port) != C_OK) {
        addReplyError(c, "Invalid port");
        return;
    }
    if (quorum <= 0) {
        addReplyError(c, "Quorum must be 1 or greater.");
        return;
    }
    char ip[NET_IP_STR_LEN];
    if (!sentinelResolve(host, ip, sizeof(ip))) {
        addReplyError(c, "Invalid IP address or hostname specified");
        return;
    }
    if (port < 0 || port > 65535 || quorum > UINT32_MAX) {
        addReplyError(c, port < 0 || port > 65535 ? "Invalid port number." : "Invalid quorum");
        return;
    }
    sentinelQuarvInstance *ri = createSentinelQuarvInstance(szFromObj(c->argv[2]), SRI_MASTER, host,
                                                            static_cast<int>(port), static_cast<unsigned>(quorum),
                                                            nullptr);
    if (ri == nullptr) {
        addReplyError(c, sentinelCreateInstanceError(SRI_MASTER));
        return;
    }
    sentinelFlushConfig();
    sentinelEvent(LL_WARNING, "+monitor", ri, "%@ quorum %d", ri->quorum);
    addReply(c, shared.ok);
}

// One option of SENTINEL SET; false after replying with its error.
static bool sentinelSetOption(client *c, sentinelQuarvInstance *ri, int j, int *consumed) {
    const char *option = szFromObj(c->argv[j]);
    const int left = c->argc - j - 1;
    auto is = [option](const char *name) { return !strcasecmp(option, name); };
    auto badValue = [&](const char *value) {
        addReplyErrorFormat(c, "Invalid argument '%s' for SENTINEL SET '%s'", value, option);
        return false;
    };
    *consumed = 2;

    if ((is("down-after-milliseconds") || is("failover-timeout") || is("parallel-syncs") || is("quorum")) &&
        left >= 1) {
        const char *value = szFromObj(c->argv[j + 1]);
        long long n;
        if (getLongLongFromObject(c->argv[j + 1], &n) != C_OK || n <= 0 || n > INT32_MAX) return badValue(value);
        if (is("down-after-milliseconds")) {
            ri->down_after_period = n;
            sentinelPropagateDownAfterPeriod(ri);
        } else if (is("failover-timeout")) {
            ri->failover_timeout = n;
        } else if (is("parallel-syncs")) {
            ri->parallel_syncs = static_cast<int>(n);
        } else {
            ri->quorum = static_cast<unsigned>(n);
        }
        sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s", option, value);
        return true;
    }
    if ((is("notification-script") || is("client-reconfig-script")) && left >= 1) {
        const char *value = szFromObj(c->argv[j + 1]);
        const bool notification = is("notification-script");
        if (sentinel.deny_scripts_reconfig) {
            addReplyError(c,
                          "Reconfiguration of scripts path is denied for security reasons. Check the "
                          "deny-scripts-reconfig configuration directive in your Sentinel configuration");
            return false;
        }
        if (value[0] != '\0' && !isExecutable(value)) {
            addReplyError(c, notification ? "Notification script seems non existing or non executable"
                                          : "Client reconfiguration script seems non existing or non executable");
            return false;
        }
        sds &setting = notification ? ri->notification_script : ri->client_reconfig_script;
        sdsfree(setting);
        setting = value[0] != '\0' ? sdsnew(value) : nullptr;
        sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s", option, value);
        return true;
    }
    if ((is("auth-pass") || is("auth-user")) && left >= 1) {
        const char *value = szFromObj(c->argv[j + 1]);
        const bool pass = is("auth-pass");
        sds &setting = pass ? ri->auth_pass : ri->auth_user;
        sdsfree(setting);
        setting = value[0] != '\0' ? sdsnew(value) : nullptr;
        // The password never reaches the log or the event channel.
        if (pass)
            sentinelEvent(LL_WARNING, "+set", ri, "%@ %s", option);
        else
            sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s", option, value);
        return true;
    }
    if (is("rename-command") && left >= 2) {
        *consumed = 3;
        sds oldname = szFromObj(c->argv[j + 1]);
        sds newname = szFromObj(c->argv[j + 2]);
        if (sdslen(oldname) == 0 || sdslen(newname) == 0)
            return badValue(sdslen(oldname) == 0 && sdslen(newname) != 0 ? oldname : newname);
        dictDelete(ri->renamed_commands, oldname);
        if (strcasecmp(oldname, newname) != 0) dictAdd(ri->renamed_commands, sdsdup(oldname), sdsdup(newname));
        sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s %s", option, oldname, newname);
        return true;
    }
    addReplyErrorFormat(c, "Unknown option or number of arguments for SENTINEL SET '%s'", option);
    return false;
}

static void sentinelSetCommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri == nullptr) return;
    bool changed = false;
    for (int j = 3; j < c->argc;) {
        int consumed;
        if (!sentinelSetOption(c, ri, j, &consumed)) {
            if (changed) sentinelFlushConfig();
            return;
        }
        changed = true;
        j += consumed;
    }
    if (changed) sentinelFlushConfig();
    addReply(c, shared.ok);
}

static void sentinelConfigGetCommand(client *c) {
    const char *pattern = szFromObj(c->argv[3]);
    replyDeferred len = addReplyDeferredLen(c);
    long pairs = 0;
    auto add = [&](const char *name, const char *value) {
        if (!stringmatch(pattern, name, 1)) return;
        addReplyBulkCString(c, name);
        addReplyBulkCString(c, value);
        pairs++;
    };
    add("resolve-hostnames", sentinel.resolve_hostnames ? "yes" : "no");
    add("announce-hostnames", sentinel.announce_hostnames ? "yes" : "no");
    add("announce-ip", sentinel.announce_ip != nullptr ? sentinel.announce_ip : "");
    add("announce-port", decimal(sentinel.announce_port).c_str());
    add("sentinel-user", sentinel.sentinel_auth_user != nullptr ? sentinel.sentinel_auth_user : "");
    // The password is never sent back.
    add("sentinel-pass", "");
    setDeferredMapLen(c, len, pairs);
}

// Closes the links to other sentinels, so that they reconnect with new credentials.
static int sentinelDropConnections() {
    int closed = 0;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        dictIterator *sdi = dictGetIterator(static_cast<sentinelQuarvInstance *>(dictGetVal(de))->sentinels);
        dictEntry *sde;
        while ((sde = dictNext(sdi)) != nullptr) {
            instanceLink *link = static_cast<sentinelQuarvInstance *>(dictGetVal(sde))->link;
            if (link->disconnected) continue;
            instanceLinkCloseConnections(link);
            closed++;
        }
        dictReleaseIterator(sdi);
    }
    dictReleaseIterator(di);
    return closed;
}

static void sentinelConfigSetCommand(client *c) {
    const char *name = szFromObj(c->argv[3]);
    const char *value = szFromObj(c->argv[4]);
    auto is = [name](const char *option) { return !strcasecmp(name, option); };
    auto invalid = [&]() { addReplyErrorFormat(c, "Invalid value '%s' to SENTINEL CONFIG SET '%s'", value, name); };
    bool drop = false;

    if (is("resolve-hostnames") || is("announce-hostnames")) {
        const int v = yesnotoi(value);
        if (v == -1) return invalid();
        (is("resolve-hostnames") ? sentinel.resolve_hostnames : sentinel.announce_hostnames) = v;
    } else if (is("announce-ip")) {
        sdsfree(sentinel.announce_ip);
        // Empty clears it, as the directive does: hellos then use the local address.
        sentinel.announce_ip = value[0] != '\0' ? sdsnew(value) : nullptr;
    } else if (is("announce-port")) {
        long long port;
        if (!parseWholeNumber(value, 0, 65535, &port)) return invalid();
        sentinel.announce_port = static_cast<int>(port);
    } else if (is("sentinel-user") || is("sentinel-pass")) {
        sds &setting = is("sentinel-user") ? sentinel.sentinel_auth_user : sentinel.sentinel_auth_pass;
        sdsfree(setting);
        setting = value[0] != '\0' ? sdsnew(value) : nullptr;
        drop = true;
    } else {
        addReplyErrorFormat(c, "Invalid argument '%s' to SENTINEL CONFIG SET", name);
        return;
    }
    sentinelFlushConfig();
    addReply(c, shared.ok);
    if (drop) sentinelDropConnections();
}

static void sentinelInfoCacheCommand(client *c) {
    dict *chosen = sentinel.masters;
    dict *named = nullptr;
    if (c->argc > 2) {
        named = dictCreate(&leaderVotesDictType, nullptr);  // a set of records by name, owning nothing
        for (int j = 2; j < c->argc; j++) {
            sentinelQuarvInstance *ri = sentinelGetMasterByName(szFromObj(c->argv[j]));
            if (ri != nullptr) dictAdd(named, ri->name, ri);
        }
        chosen = named;
    }
    const mstime_t now = mstime();
    auto addCached = [&](const sentinelQuarvInstance *ri) {
        addReplyArrayLen(c, 2);
        addReplyLongLong(c, ri->info_refresh ? now - ri->info_refresh : 0);
        if (ri->info != nullptr)
            addReplyVerbatim(c, ri->info, sdslen(ri->info), "txt");
        else
            addReplyNull(c);
    };
    addReplyArrayLen(c, static_cast<long>(dictSize(chosen)) * 2);
    dictIterator *di = dictGetIterator(chosen);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        addReplyBulkCString(c, ri->name);
        addReplyArrayLen(c, static_cast<long>(dictSize(ri->slaves)) + 1);
        addCached(ri);
        dictIterator *sdi = dictGetIterator(ri->slaves);
        dictEntry *sde;
        while ((sde = dictNext(sdi)) != nullptr) addCached(static_cast<sentinelQuarvInstance *>(dictGetVal(sde)));
        dictReleaseIterator(sdi);
    }
    dictReleaseIterator(di);
    if (named != nullptr) dictRelease(named);
}

static void sentinelCkquorumCommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri == nullptr) return;
    int usable;
    const int result = sentinelIsQuorumReachable(ri, &usable);
    if (result == 0) {
        addReplyStatusFormat(c, "OK %d usable Sentinels. Quorum and failover authorization can be reached", usable);
        return;
    }
    sds e = sdscatprintf(sdsempty(), "-NOQUORUM %d usable Sentinels. ", usable);
    if (result & SENTINEL_ISQR_NOQUORUM)
        e = sdscat(e, "Not enough available Sentinels to reach the specified quorum for this master");
    if ((result & SENTINEL_ISQR_NOQUORUM) && (result & SENTINEL_ISQR_NOAUTH)) e = sdscat(e, ". ");
    if (result & SENTINEL_ISQR_NOAUTH)
        e = sdscat(e, "Not enough available Sentinels to reach the majority and authorize a failover");
    addReplyErrorSds(c, e);
}

namespace {

struct sentinelSubcommand {
    const char *name;
    int minwords;  // the word count, "SENTINEL" included
    int maxwords;  // -1: any number from minwords
    void (*proc)(client *c);
};

// A failover asked for by hand: no down state and no election needed.
void failoverSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri == nullptr) return;
    if (ri->flags & SRI_FAILOVER_IN_PROGRESS) {
        addReplyError(c, "-INPROG Failover already in progress");
        return;
    }
    if (sentinelSelectSlave(ri) == nullptr) {
        addReplyError(c, "-NOGOODSLAVE No suitable replica to promote");
        return;
    }
    serverLog(LL_WARNING, "Executing user requested FAILOVER of '%s'", ri->name);
    sentinelStartFailover(ri);
    ri->flags |= SRI_FORCE_FAILOVER;
    addReply(c, shared.ok);
}

void masterSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri != nullptr) addReplySentinelQuarvInstance(c, ri);
}

void replicasSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri != nullptr) addReplyDictOfQuarvInstances(c, ri->slaves);
}

void sentinelsSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri != nullptr) addReplyDictOfQuarvInstances(c, ri->sentinels);
}

void resetSubcommand(client *c) {
    const int count = sentinelResetMastersByPattern(szFromObj(c->argv[2]), SENTINEL_GENERATE_EVENT);
    if (count > 0) sentinelFlushConfig();
    addReplyLongLong(c, count);
}

void getMasterAddrSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByName(szFromObj(c->argv[2]));
    if (ri == nullptr) {
        addReplyNullArray(c);
        return;
    }
    const sentinelAddr *addr = sentinelGetCurrentMasterAddress(ri);
    addReplyArrayLen(c, 2);
    addReplyBulkCString(c, announceSentinelAddr(addr));
    addReplyBulkLongLong(c, addr->port);
}

void isMasterDownByAddrSubcommand(client *c) {
    long port;
    long long req_epoch;
    if (getLongFromObjectOrReply(c, c->argv[3], &port, nullptr) != C_OK ||
        getLongLongFromObjectOrReply(c, c->argv[4], &req_epoch, nullptr) != C_OK)
        return;
    sentinelQuarvInstance *ri = getSentinelQuarvInstanceByAddrAndRunID(sentinel.masters, szFromObj(c->argv[2]),
                                                                       static_cast<int>(port), nullptr);
    // In tilt this sentinel's view is not trusted: never down, though it still votes.
    const bool isdown = !sentinel.tilt && ri != nullptr && (ri->flags & SRI_MASTER) && (ri->flags & SRI_S_DOWN);
    sds leader = nullptr;
    uint64_t leader_epoch = 0;
    if (ri != nullptr && (ri->flags & SRI_MASTER) && strcmp(szFromObj(c->argv[5]), "*") != 0)
        leader = sentinelVoteLeader(ri, static_cast<uint64_t>(req_epoch), szFromObj(c->argv[5]), &leader_epoch);
    addReplyArrayLen(c, 3);
    addReplyLongLong(c, isdown ? 1 : 0);
    addReplyBulkCString(c, leader != nullptr ? leader : "*");
    addReplyLongLong(c, leader != nullptr ? static_cast<long long>(leader_epoch) : 0);
    sdsfree(leader);
}

void removeSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri == nullptr) return;
    sentinelEvent(LL_WARNING, "-monitor", ri, "%@");
    dictDelete(sentinel.masters, c->argv[2]->ptr());
    sentinelFlushConfig();
    addReply(c, shared.ok);
}

void configSubcommand(client *c) {
    if (c->argc == 4 && !strcasecmp(szFromObj(c->argv[2]), "get"))
        sentinelConfigGetCommand(c);
    else if (c->argc == 5 && !strcasecmp(szFromObj(c->argv[2]), "set"))
        sentinelConfigSetCommand(c);
    else
        addReplyError(c, "Only SENTINEL CONFIG GET <option> / SET <option> <value> are supported.");
}

const sentinelSubcommand kSubcommands[] = {
    {"help", 2, 2, [](client *c) { addReplyHelp(c, sentinelHelp); }},
    {"masters", 2, 2, [](client *c) { addReplyDictOfQuarvInstances(c, sentinel.masters); }},
    {"master", 3, 3, masterSubcommand},
    {"replicas", 3, 3, replicasSubcommand},
    {"slaves", 3, 3, replicasSubcommand},
    {"sentinels", 3, 3, sentinelsSubcommand},
    {"myid", 2, 2, [](client *c) { addReplyBulkCBuffer(c, sentinel.myid, SENTINEL_MYID_SIZE); }},
    {"is-master-down-by-addr", 6, 6, isMasterDownByAddrSubcommand},
    {"reset", 3, 3, resetSubcommand},
    {"get-master-addr-by-name", 3, 3, getMasterAddrSubcommand},
    {"failover", 3, 3, failoverSubcommand},
    {"pending-scripts", 2, 2, sentinelPendingScriptsCommand},
    {"monitor", 6, 6, sentinelMonitorCommand},
    {"flushconfig", 2, 2,
     [](client *c) {
         sentinelFlushConfig();
         addReply(c, shared.ok);
     }},
    {"remove", 3, 3, removeSubcommand},
    {"ckquorum", 3, 3, sentinelCkquorumCommand},
    {"set", 3, -1, sentinelSetCommand},
    {"config", 3, -1, configSubcommand},
    {"info-cache", 2, -1, sentinelInfoCacheCommand},
    {"simulate-failure", 2, -1, sentinelSimulateFailureCommand},
};

}  // namespace

void sentinelCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    for (const sentinelSubcommand &s : kSubcommands) {
        if (strcasecmp(sub, s.name) != 0) continue;
        if (c->argc < s.minwords || (s.maxwords != -1 && c->argc > s.maxwords)) {
            addReplyErrorFormat(c, "Wrong number of arguments for 'sentinel %s'", sub);
            return;
        }
        s.proc(c);
        return;
    }
    addReplySubcommandSyntaxError(c);
}

// ---- INFO, ROLE, PUBLISH ----

static sds sentinelInfoSection() {
    sds info = sdscatprintf(sdsempty(),
                            "# Sentinel\r\n"
                            "sentinel_masters:%lu\r\n"
                            "sentinel_tilt:%d\r\n"
                            "sentinel_running_scripts:%d\r\n"
                            "sentinel_scripts_queue_length:%ld\r\n"
                            "sentinel_simulate_failure_flags:%lu\r\n",
                            dictSize(sentinel.masters), sentinel.tilt, sentinel.running_scripts,
                            static_cast<long>(listLength(sentinel.scripts_queue)), sentinel.simfailure_flags);
    int master_id = 0;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        const char *status = (ri->flags & SRI_O_DOWN) ? "odown" : (ri->flags & SRI_S_DOWN) ? "sdown" : "ok";
        info = sdscatprintf(info, "master%d:name=%s,status=%s,address=%s:%d,slaves=%lu,sentinels=%lu\r\n", master_id++,
                            ri->name, status, announceSentinelAddr(ri->addr), ri->addr->port, dictSize(ri->slaves),
                            dictSize(ri->sentinels) + 1);
    }
    dictReleaseIterator(di);
    return info;
}

void sentinelInfoCommand(client *c) {
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    static const char *const serverSections[] = {"server", "clients", "cpu", "stats"};
    const char *section = c->argc == 2 ? szFromObj(c->argv[1]) : "default";
    const bool every = !strcasecmp(section, "default") || !strcasecmp(section, "all");
    sds info = sdsempty();
    for (const char *name : serverSections) {
        if (!every && strcasecmp(section, name) != 0) continue;
        if (sdslen(info) != 0) info = sdscatlen(info, "\r\n", 2);
        sds part = genQuarvInfoString(name);
        info = sdscatsds(info, part);
        sdsfree(part);
    }
    if (every || !strcasecmp(section, "sentinel")) {
        if (sdslen(info) != 0) info = sdscatlen(info, "\r\n", 2);
        sds part = sentinelInfoSection();
        info = sdscatsds(info, part);
        sdsfree(part);
    }
    addReplyBulkSds(c, info);
}

void sentinelRoleCommand(client *c) {
    addReplyArrayLen(c, 2);
    addReplyBulkCString(c, "sentinel");
    addReplyArrayLen(c, static_cast<long>(dictSize(sentinel.masters)));
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr)
        addReplyBulkCString(c, static_cast<sentinelQuarvInstance *>(dictGetVal(de))->name);
    dictReleaseIterator(di);
}

void sentinelPublishCommand(client *c) {
    if (strcmp(szFromObj(c->argv[1]), SENTINEL_HELLO_CHANNEL) != 0) {
        addReplyError(c, "Only HELLO messages are accepted by Sentinel instances.");
        return;
    }
    sentinelProcessHelloMessage(szFromObj(c->argv[2]), static_cast<int>(sdslen(szFromObj(c->argv[2]))));
    addReplyLongLong(c, 1);
}
