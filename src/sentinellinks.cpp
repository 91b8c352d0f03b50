// The sentinel's links: the event-loop adapter, the connections and the periodic commands.

#include "sentinellinks.h"

#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "ae.h"
#include "anet.h"
#include "sentineldiscovery.h"
#include "server.h"
#include "serverlog.h"
#include "tls.h"

// clang-format off
// The client library last: its quarvCommand function hides the server's command struct of
// that name, so every server header must be read before it.
#include "async.h"
#include "hiquarv.h"
#include "hiquarv_ssl.h"
// clang-format on

// ---- Event-loop adapter ----

#define SENTINEL_MAX_PENDING_COMMANDS 100
#define SENTINEL_MIN_LINK_RECONNECT_PERIOD 15000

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

instanceLink *createInstanceLink() {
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

void instanceLinkCloseConnections(instanceLink *link) {
    instanceLinkCloseConnection(link, link->cc);
    instanceLinkCloseConnection(link, link->pc);
}

static void sentinelDiscardReplyCallback(quarvAsyncContext *c, void *, void *) {
    instanceLink *link = static_cast<instanceLink *>(c->data);
    if (link != nullptr) link->pending_commands--;
}

// Drops one reference; the link is freed with the last. A link that stays (shared with
// another master's record of the same sentinel) sends no more replies to `ri`.
void releaseInstanceLink(instanceLink *link, sentinelQuarvInstance *ri) {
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
int sentinelTryConnectionSharing(sentinelQuarvInstance *ri) {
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
void sentinelUpdateSentinelAddressInAllMasters(sentinelQuarvInstance *ri) {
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
const char *sentinelInstanceMapCommand(sentinelQuarvInstance *ri, const char *command) {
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

static int sentinelSendPing(sentinelQuarvInstance *ri);

void sentinelReconnectInstance(sentinelQuarvInstance *ri) {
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
void sentinelCloseStaleConnections(sentinelQuarvInstance *ri) {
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
const quarvReply *countedReply(quarvAsyncContext *c, void *reply) {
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
    if (r == nullptr || r->type != QUARV_REPLY_STRING) return;
    sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(privdata);
    // A master listing more new replicas than one reply takes is asked again at once: the
    // next reply is read in a later turn of the loop, which answers clients in between.
    if (!sentinelRefreshInstanceInfo(ri, r->str)) return;
    instanceLink *link = static_cast<instanceLink *>(c->data);
    if (link != nullptr &&
        quarvAsyncCommand(c, sentinelInfoReplyCallback, ri, "%s", sentinelInstanceMapCommand(ri, "INFO")) == QUARV_OK)
        link->pending_commands++;
}

static void sentinelPublishReplyCallback(quarvAsyncContext *c, void *reply, void *privdata) {
    const quarvReply *r = countedReply(c, reply);
    if (r != nullptr && r->type != QUARV_REPLY_ERROR)
        static_cast<sentinelQuarvInstance *>(privdata)->last_pub_time = mstime();
}

static int sentinelSendHello(sentinelQuarvInstance *ri);

void sentinelSendPeriodicCommands(sentinelQuarvInstance *ri) {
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
int sentinelSendSlaveOf(sentinelQuarvInstance *ri, const sentinelAddr *addr) {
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
