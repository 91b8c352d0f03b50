// The sentinel's discovery: INFO replies and hello messages.

#include "sentineldiscovery.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "sentinelfailover.h"
#include "sentinellinks.h"
#include "sentinelscripts.h"
#include "server.h"
#include "serverlog.h"

// clang-format off
// The client library last: its quarvCommand function hides the server's command struct of
// that name, so every server header must be read before it.
#include "async.h"
#include "hiquarv.h"
// clang-format on

// ---- INFO parsing ----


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

bool sentinelRefreshInstanceInfo(sentinelQuarvInstance *ri, const char *info) {
    sdsfree(ri->info);
    ri->info = sdsnew(info);
    ri->master_link_down_time = 0;

    int role = 0;
    // One flush for all the replicas a reply brings: a flush per replica rewrites the whole
    // file each time, and a master listing thousands would hold the sentinel for minutes.
    // A reply adds a bounded number, so that the loop answers its clients between the
    // replies that bring the rest.
    int new_replicas = 0;
    bool more_replicas = false;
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
                if (new_replicas == SENTINEL_MAX_NEW_REPLICAS_PER_INFO) {
                    more_replicas = true;
                    continue;
                }
                sentinelQuarvInstance *slave =
                    createSentinelQuarvInstance(nullptr, SRI_SLAVE, ip, portnum, ri->quorum, ri);
                if (slave != nullptr) {
                    sentinelEvent(LL_NOTICE, "+slave", slave, "%@");
                    new_replicas++;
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
    if (new_replicas != 0) sentinelFlushConfig();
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
    if (sentinel.tilt) return more_replicas;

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
    return more_replicas;
}

// ---- Hello messages ----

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

void sentinelReceiveHelloMessages(quarvAsyncContext *c, void *reply, void *privdata) {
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
