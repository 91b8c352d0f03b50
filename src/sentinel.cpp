// Sentinel mode: its state, records, addresses and events, start-up, configuration lines and
// rewrite, and its command table.

#include "sentinel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "acl.h"
#include "adlist.h"
#include "anet.h"
#include "clientcommands.h"
#include "commands.h"
#include "config.h"
#include "configfile.h"
#include "dispatch.h"
#include "object.h"
#include "process.h"
#include "pubsub.h"
#include "sentinelcommands.h"
#include "sentinellinks.h"
#include "sentinelscripts.h"
#include "server.h"
#include "serverlog.h"
#include "util.h"

// Keeps the masters this process monitors, each with tables of its replicas and fellow sentinels,
// and carries that state to and from the configuration file. At start-up initSentinel empties the
// state, loadSentinelConfigFromQueue fills it from lines queued while the file was read, and
// sentinelIsRunning supplies a missing id and announces the masters. Later changes, such as a
// reset or a new master address, edit the records in place, report through sentinelEvent, and are
// written back by sentinelFlushConfig. The functions share this one global and take no lock around
// it. A record belongs to the table it is filed in, so deleting the entry frees the record.
sentinelState sentinel;

// Runs as the value destructor of instancesDictType, so dictDelete or dictRelease on an instance
// table frees the records too, including the tables nested inside each one. Pointers to such a
// record must not be used afterwards.
static void releaseInstanceFromTable(void *, void *obj) {
    releaseSentinelQuarvInstance(static_cast<sentinelQuarvInstance *>(obj));
}

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType leaderVotesDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr,
                                nullptr};
// Keys compare without regard to case, so GET and get count as one command. The table owns both
// strings and frees them with the entry.
dictType renamedCommandsDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                    dictSdsDestructor, nullptr, nullptr};
// The key is the record's own name, freed with the record.
dictType instancesDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, releaseInstanceFromTable,
                              nullptr, nullptr};

// ---- Addresses ----

bool sentinelResolve(const char *host, char *ip, size_t iplen) {
    // With resolve_hostnames off, ANET_IP_ONLY admits nothing but literal addresses, so a hostname
    // fails here without a name lookup. The error text is dropped; callers learn only that it
    // failed.
    char err[ANET_ERR_LEN];
    return anetResolve(err, host, ip, iplen, sentinel.resolve_hostnames ? 0 : ANET_IP_ONLY) != ANET_ERR;
}

// Checks the port before resolving, and on failure returns null with errno set: EINVAL for the
// port, ENOENT for the host. sentinelCreateInstanceError turns those codes into messages. The
// caller owns the result and frees it with releaseSentinelAddr.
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
    // Both forms are kept: hostname as it was given, ip as it resolved just now. Comparisons use
    // ip, while announcements pick one of the two by announce_hostnames.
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

// The hostname plays no part: two names that resolved to the same ip are equal if their ports
// match.
int sentinelAddrIsEqual(const sentinelAddr *a, const sentinelAddr *b) {
    return a->port == b->port && strcasecmp(a->ip, b->ip) == 0;
}

const char *announceSentinelAddr(const sentinelAddr *a) { return sentinel.announce_hostnames ? a->hostname : a->ip; }

sds announceSentinelAddrAndPort(const sentinelAddr *a) {
    const char *text = announceSentinelAddr(a);
    if (strchr(text, ':') != nullptr) return sdscatprintf(sdsempty(), "[%s]:%d", text, a->port);
    return sdscatprintf(sdsempty(), "%s:%d", text, a->port);
}

// Copies the stored ip instead of resolving again, so it cannot fail on a name lookup and keeps
// the address exactly as the source had it.
sentinelAddr *dupSentinelAddr(const sentinelAddr *src) {
    sentinelAddr *sa = static_cast<sentinelAddr *>(zmalloc(sizeof(*sa)));
    sa->hostname = sdsdup(src->hostname);
    sa->ip = sdsdup(src->ip);
    sa->port = src->port;
    return sa;
}

// Resolves host at the time of the call and compares the ip alone; the port is left to the caller.
int sentinelAddrEqualsHostname(const sentinelAddr *a, const char *host) {
    char ip[NET_IP_STR_LEN];
    // A host that does not resolve cannot be this address.
    if (!sentinelResolve(host, ip, sizeof(ip))) return 0;
    return strcasecmp(a->ip, ip) == 0;
}

// ---- Records ----

static dict *instanceTableFor(int flags, sentinelQuarvInstance *master) {
    // The master argument is not read for a master record, which is why creation may pass null for
    // it in that case and no other.
    if (flags & SRI_MASTER) return sentinel.masters;
    return (flags & SRI_SLAVE) ? master->slaves : master->sentinels;
}

// Builds a record and files it in the table its flags select: sentinel.masters, or the slaves or
// sentinels table of the given master. For a replica the name argument is ignored, and callers
// pass null, because the name is derived from the address. On failure it returns null, leaves the
// tables unchanged and sets errno for sentinelCreateInstanceError. The returned pointer is
// borrowed, since the table owns the record.
sentinelQuarvInstance *createSentinelQuarvInstance(const char *name, int flags, const char *hostname, int port,
                                                   unsigned int quorum, sentinelQuarvInstance *master) {
    serverAssert((flags & (SRI_MASTER | SRI_SLAVE | SRI_SENTINEL)) != 0);
    serverAssert((flags & SRI_MASTER) || master != nullptr);
    sentinelAddr *addr = createSentinelAddr(hostname, port);
    if (addr == nullptr) return nullptr;

    sds sdsname = (flags & SRI_SLAVE) ? announceSentinelAddrAndPort(addr) : sdsnew(name);
    dict *table = instanceTableFor(flags, master);
    // Checked before the record is built, so a duplicate costs no more than the address and the
    // name. errno is set after the two frees, so that they cannot overwrite it.
    if (dictFind(table, sdsname) != nullptr) {
        releaseSentinelAddr(addr);
        sdsfree(sdsname);
        errno = EBUSY;
        return nullptr;
    }

    const mstime_t now = mstime();
    // zcalloc leaves every field not assigned below at zero or null: the run id, the leader, the
    // scripts, the credentials, the epochs and promoted_slave. Other functions test these for null
    // to mean "not set".
    sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(zcalloc(sizeof(*ri)));
    ri->flags = flags;
    ri->name = sdsname;
    ri->addr = addr;
    ri->link = createInstanceLink();
    // One clock reading serves all the timers, so a new record starts with each of them at the
    // same moment.
    ri->last_pub_time = now;
    ri->last_hello_time = now;
    ri->last_master_down_reply_time = now;
    // Replicas and sentinels inherit the period of their master at creation. Later changes to the
    // master reach them through sentinelPropagateDownAfterPeriod.
    ri->down_after_period = master != nullptr ? master->down_after_period : SENTINEL_DEFAULT_DOWN_AFTER;
    ri->renamed_commands = dictCreate(&renamedCommandsDictType, nullptr);
    // A sentinel record gets 0 here, since neither of the two role bits is set in its flags.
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
    // The table stores ri->name itself, not a copy, and its type has no key destructor. The name
    // must therefore not be freed or replaced while the record is filed.
    dictAdd(table, ri->name, ri);
    return ri;
}

// Frees the record and all it owns, but does not take it out of its table. To remove a filed
// record, delete its table entry, which leads here through releaseInstanceFromTable.
void releaseSentinelQuarvInstance(sentinelQuarvInstance *ri) {
    // The nested tables go first, while this record is still intact: releasing a promoted replica
    // writes to the promoted_slave field of its master, which is this very record when a master is
    // being freed.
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
    // Clears the master's pointer to this replica, so that sentinelGetCurrentMasterAddress does
    // not follow it into freed memory.
    if ((ri->flags & SRI_SLAVE) && (ri->flags & SRI_PROMOTED) && ri->master != nullptr)
        ri->master->promoted_slave = nullptr;
    zfree(ri);
}

// Reads errno as the failed createSentinelQuarvInstance left it, so call it straight after the
// failure, before anything else can change errno. The flags choose the wording for a duplicate.
// The texts are literals and need no freeing.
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

// The table hashes and compares sds strings, so a plain C string has to be wrapped in a temporary
// key first. Returns null for an unknown name; otherwise the record is borrowed from the table.
sentinelQuarvInstance *sentinelGetMasterByName(const char *name) {
    sds key = sdsnew(name);
    sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictFetchValue(sentinel.masters, key));
    sdsfree(key);
    return ri;
}

// Needed after a change of the master's period, because each replica and sentinel record holds its
// own copy taken at creation.
void sentinelPropagateDownAfterPeriod(sentinelQuarvInstance *master) {
    dict *tables[] = {master->slaves, master->sentinels};
    for (dict *table : tables) {
        dictIterator *di = dictGetIterator(table);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr)
            static_cast<sentinelQuarvInstance *>(dictGetVal(de))->down_after_period = master->down_after_period;
        dictReleaseIterator(di);
    }
}

// Returns a master to its just-discovered state while keeping its name, address, quorum, timeouts,
// scripts and credentials. Replicas are dropped in every case, the sentinels unless
// SENTINEL_RESET_NO_SENTINELS is given. Any pointer the caller holds to a dropped record is dead
// afterwards.
void sentinelResetMaster(sentinelQuarvInstance *ri, int flags) {
    serverAssert(ri->flags & SRI_MASTER);
    // An empty table replaces the released one at once, since the rest of the code iterates and
    // searches it without a null check.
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
    // Keeps the master bit and clears the rest in one step, so down states and a running failover
    // end here. The failover fields below must be cleared along with it, or they would describe a
    // failover that the flags no longer show.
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
    // Availability is counted afresh from now; old times would let silence from before the reset
    // count against the master.
    ri->link->act_ping_time = now;
    ri->link->last_ping_time = 0;
    ri->link->last_avail_time = now;
    ri->link->last_pong_time = now;
    ri->role_reported_time = now;
    ri->role_reported = SRI_MASTER;
    // The event is sent on request only, so sentinelResetMasterAndChangeAddress can reuse this
    // function without announcing a reset.
    if (flags & SENTINEL_GENERATE_EVENT) sentinelEvent(LL_WARNING, "+reset-master", ri, "%@");
}

// Resets each master whose name matches the glob pattern, case-sensitively, and returns how many
// matched. A plain iterator is enough because a reset replaces tables inside the record and leaves
// sentinel.masters as it is.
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

// Once a failover has reached the stage of reconfiguring replicas, the promoted replica's address
// stands for the master; before that, the old address does. The result is borrowed from a record,
// so copy it if it must outlive a reset or a release.
sentinelAddr *sentinelGetCurrentMasterAddress(sentinelQuarvInstance *master) {
    if ((master->flags & SRI_FAILOVER_IN_PROGRESS) && master->promoted_slave != nullptr &&
        master->failover_state >= SENTINEL_FAILOVER_STATE_RECONF_SLAVES)
        return master->promoted_slave->addr;
    return master->addr;
}

// Counts this process plus the known sentinels that are not flagged down, and tests the count
// against two separate limits: the quorum set for the master, and a majority of all voters. With 4
// other sentinels there are 5 voters and the majority is 5 / 2 + 1 = 3. If 3 of the others are
// down, ok is 2: a quorum of 2 is met, but SENTINEL_ISQR_NOAUTH is set. Both bits can be set
// together, and 0 means neither limit is missed.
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

// Rebuilds the key the way creation did, by resolving the host and formatting the announced
// address, so both must keep using announceSentinelAddrAndPort. Null means no such replica, a port
// out of range or a host that does not resolve.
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

// Scans for the first record that meets every criterion given. A null host or a null runid means
// that criterion is not applied, but not both may be null; the port counts only together with a
// host.
sentinelQuarvInstance *getSentinelQuarvInstanceByAddrAndRunID(dict *instances, const char *host, int port,
                                                              const char *runid) {
    serverAssert(host != nullptr || runid != nullptr);
    char ip[NET_IP_STR_LEN];
    // The host is resolved once, ahead of the scan. A host that does not resolve ends the search
    // with null, even if the run id would have matched.
    if (host != nullptr && !sentinelResolve(host, ip, sizeof(ip))) return nullptr;
    sentinelQuarvInstance *found = nullptr;
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        // A record whose run id is not yet known cannot match a search by run id.
        if (runid != nullptr && (ri->runid == nullptr || strcmp(ri->runid, runid) != 0)) continue;
        if (host != nullptr && (strcmp(ri->addr->ip, ip) != 0 || ri->addr->port != port)) continue;
        found = ri;
        break;
    }
    dictReleaseIterator(di);
    return found;
}

// Removes every sentinel with this run id and returns the number removed. The table is keyed by
// name, so more than one record may carry the same id. The runid is compared again after a
// deletion, so it must not point into a record of this table.
int removeMatchingSentinelFromMaster(sentinelQuarvInstance *master, const char *runid) {
    int removed = 0;
    // Entries are deleted during the walk, which calls for the safe iterator. The record is freed
    // by dictDelete, so ri must not be touched after it.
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

// Points a master at a new address and rebuilds its replica table to fit. If master A has replicas
// B and C and the new address is B, the replicas become C and A. Returns 0, or -1 with errno from
// createSentinelAddr.
int sentinelResetMasterAndChangeAddress(sentinelQuarvInstance *master, const char *host, int port) {
    serverAssert(master->flags & SRI_MASTER);
    // Resolved before anything is changed, so that a bad host or port leaves the master as it was.
    sentinelAddr *newaddr = createSentinelAddr(host, port);
    if (newaddr == nullptr) return -1;

    // The replicas stay, except one at the new address; the old master joins them.
    std::vector<sentinelAddr *> slaves;
    // The addresses are copied out because the reset below frees the replica records that own
    // them.
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *slave = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        if (sentinelAddrIsEqual(slave->addr, newaddr)) continue;
        slaves.push_back(dupSentinelAddr(slave->addr));
    }
    dictReleaseIterator(di);
    // When the new address equals the current one, the master must not be listed as a replica of
    // itself.
    if (!sentinelAddrIsEqual(newaddr, master->addr)) slaves.push_back(dupSentinelAddr(master->addr));

    sentinelResetMaster(master, SENTINEL_RESET_NO_SENTINELS);
    sentinelAddr *oldaddr = master->addr;
    master->addr = newaddr;
    // The reset clears the down flags but not these times, so they are zeroed here for the new
    // address.
    master->o_down_since_time = 0;
    master->s_down_since_time = 0;
    // The other sentinels' down answers were about the old address: kept, they would make
    // the new master objectively down at its first missed PING.
    di = dictGetIterator(master->sentinels);
    while ((de = dictNext(di)) != nullptr)
        static_cast<sentinelQuarvInstance *>(dictGetVal(de))->flags &= ~SRI_MASTER_DOWN;
    dictReleaseIterator(di);

    // Each replica is created anew from its hostname, which is resolved again. One that no longer
    // resolves, or whose key is already taken, is left out without an event. The copied addresses
    // are freed either way.
    for (sentinelAddr *sa : slaves) {
        sentinelQuarvInstance *slave =
            createSentinelQuarvInstance(nullptr, SRI_SLAVE, sa->hostname, sa->port, master->quorum, master);
        releaseSentinelAddr(sa);
        if (slave != nullptr) sentinelEvent(LL_NOTICE, "+slave", slave, "%@");
    }
    releaseSentinelAddr(oldaddr);
    // Saved last, when the address and the replicas agree, so the file does not record a half-made
    // switch.
    sentinelFlushConfig();
    return 0;
}

// ---- Events ----

static const char *instanceKindName(const sentinelQuarvInstance *ri) {
    // These words are part of the event text that subscribers and notification scripts receive, so
    // changing one changes what they have to parse.
    if (ri->flags & SRI_MASTER) return "master";
    if (ri->flags & SRI_SLAVE) return "slave";
    if (ri->flags & SRI_SENTINEL) return "sentinel";
    return "unknown";
}

// Formats one event and sends it along up to three routes: the log, the channel named by type, and
// the master's notification script. A format beginning with %@ is replaced by a description of ri;
// what follows is ordinary printf text for the remaining arguments. Since %@ takes no argument of
// its own, skipping those two characters keeps the arguments in step.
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
    // snprintf may have cut the description short, yet it left a terminator, so used is at most
    // 1023 and at least one byte remains for the second part. Overlong events are truncated, not
    // rejected.
    const size_t used = strlen(msg);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg + used, sizeof(msg) - used, rest, ap);
    va_end(ap);

    // The verbosity setting limits the log alone. An event too minor for the log is still
    // published, unless its level is LL_DEBUG.
    if (level >= cserver.verbosity) serverLog(level, "%s %s", type, msg);
    if (level != LL_DEBUG) {
        // Each object starts with one reference held here, which is given back after publishing.
        qobj *channel = createStringObject(type, strlen(type));
        qobj *payload = createStringObject(msg, strlen(msg));
        pubsubPublishMessage(channel, payload);
        decrRefCount(channel);
        decrRefCount(payload);
    }
    // Scripts run for warnings only. A replica or sentinel has its event handed to the script of
    // its master.
    if (level == LL_WARNING && ri != nullptr) {
        sentinelQuarvInstance *master = (ri->flags & SRI_MASTER) ? ri : ri->master;
        if (master != nullptr && master->notification_script != nullptr)
            sentinelScheduleScriptExecution(master->notification_script, type, msg, nullptr);
    }
}

// ---- Configuration lines ----

namespace {

// Holds one queued line by value, because the caller's sds words need not live until loading. The
// line number and the raw text are kept for the error report.
struct sentinelLoadQueueEntry {
    std::vector<std::string> argv;
    int linenum;
    std::string line;
};

// The three groups are applied in this order, and lines within a group keep their order in the
// file.
struct sentinelConfigQueue {
    std::vector<sentinelLoadQueueEntry> pre_monitor_cfg, monitor_cfg, post_monitor_cfg;
};

// Null while nothing is queued; created by the first queued line and deleted once loading is done.
sentinelConfigQueue *s_configQueue = nullptr;

// Settings applied ahead of any monitor line. resolve-hostnames has to be among them, since it
// decides whether a monitor line may give a hostname instead of an address.
const char *const preMonitorCfgName[] = {"announce-ip",    "announce-port", "deny-scripts-reconfig",
                                         "sentinel-user",  "sentinel-pass", "current-epoch",
                                         "myid",           "resolve-hostnames", "announce-hostnames"};

// The first character must be a digit because strtoull would also accept leading blanks and a
// sign, and would turn -1 into a huge number. Trailing text and overflow are refused as well, and
// out is left alone on failure.
bool parseEpoch(const char *s, uint64_t *out) {
    if (s[0] < '0' || s[0] > '9') return false;
    char *end;
    errno = 0;
    const unsigned long long v = strtoull(s, &end, 10);
    if (*end != '\0' || errno != 0) return false;
    *out = v;
    return true;
}

}  // namespace

// The whole string must be a number within min and max, both included. On failure out keeps its
// old value.
bool sentinelParseWholeNumber(const char *s, long long min, long long max, long long *out) {
    long long v;
    if (!string2ll(s, strlen(s), &v) || v < min || v > max) return false;
    *out = v;
    return true;
}

// Asks for execute permission as the process's real user; a path that does not exist fails too.
bool sentinelIsExecutable(const char *path) { return access(path, X_OK) == 0; }

// Stores a line for loadSentinelConfigFromQueue instead of applying it at once, so that a
// known-replica line standing above its monitor line still finds the master. argv[0] is the
// directive itself, so argc must be at least 1.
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
    // Misspelled directives land here as well and are reported when the queue is loaded, not while
    // it is filled.
    s_configQueue->post_monitor_cfg.push_back(std::move(entry));
}

// Applies one directive and returns null on success or a literal error text that the caller must
// not free. Values are copied, so argv stays the caller's. A master directive needs its monitor
// line applied first.
const char *sentinelHandleConfiguration(sds *argv, int argc) {
    // Matches the word and the word count together, so a known directive with the wrong number of
    // words falls through to the unrecognized message.
    auto is = [&](const char *name, int words) { return !strcasecmp(argv[0], name) && argc == words; };
    const char *unrecognized = "Unrecognized sentinel configuration statement.";
    long long n;

    if (is("monitor", 5)) {
        long long quorum;
        // The quorum is checked before the port, so a line with both wrong reports the quorum.
        if (!sentinelParseWholeNumber(argv[4], 1, INT32_MAX, &quorum)) return "Quorum must be 1 or greater.";
        if (!sentinelParseWholeNumber(argv[3], 0, 65535, &n)) return "Invalid port number.";
        if (createSentinelQuarvInstance(argv[1], SRI_MASTER, argv[2], static_cast<int>(n),
                                        static_cast<unsigned>(quorum), nullptr) == nullptr)
            return sentinelCreateInstanceError(SRI_MASTER);
        return nullptr;
    }
    if (is("myid", 2)) {
        // The id is copied as a fixed-width block without a terminator, so no other length will
        // do.
        if (sdslen(argv[1]) != SENTINEL_MYID_SIZE) return "Malformed Sentinel id in myid option.";
        memcpy(sentinel.myid, argv[1], SENTINEL_MYID_SIZE);
        return nullptr;
    }
    if (is("current-epoch", 2)) {
        uint64_t epoch;
        if (!parseEpoch(argv[1], &epoch)) return unrecognized;
        // The epoch is raised, not lowered. A config-epoch line does the same, so the highest
        // value wins in whichever order they come: 5 here and 7 there give 7.
        if (epoch > sentinel.current_epoch) sentinel.current_epoch = epoch;
        return nullptr;
    }
    if (is("announce-ip", 2)) {
        // An empty word leaves the current setting as it is, so announce_ip is either null or a
        // non-empty string.
        if (sdslen(argv[1]) != 0) {
            sdsfree(sentinel.announce_ip);
            sentinel.announce_ip = sdsnew(argv[1]);
        }
        return nullptr;
    }
    if (is("announce-port", 2)) {
        if (!sentinelParseWholeNumber(argv[1], 0, 65535, &n)) return "Invalid port number.";
        sentinel.announce_port = static_cast<int>(n);
        return nullptr;
    }
    if (is("deny-scripts-reconfig", 2)) {
        // yesnotoi gives 1, 0, or -1 for any other word; the -1 must be caught before it is stored
        // as a flag.
        const int v = yesnotoi(argv[1]);
        if (v == -1) return "Please specify yes or no for the deny-scripts-reconfig options.";
        sentinel.deny_scripts_reconfig = v;
        return nullptr;
    }
    if (is("sentinel-user", 2) || is("sentinel-pass", 2)) {
        // A reference to the chosen field lets one branch serve both directives. As with
        // announce-ip, an empty word changes nothing.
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
        // Each word is paired with its exact count, directive included. A new master directive
        // needs a row here as well as a branch below, or it is refused before the branch is
        // reached. known-sentinel has two rows because two lengths are accepted.
        const char *name;
        int words;
    } kMasterDirectives[] = {{"down-after-milliseconds", 3}, {"failover-timeout", 3}, {"parallel-syncs", 3},
                             {"notification-script", 3},    {"client-reconfig-script", 3},
                             {"auth-pass", 3},              {"auth-user", 3},
                             {"config-epoch", 3},           {"leader-epoch", 3},
                             {"known-replica", 4},          {"known-slave", 4},
                             {"known-sentinel", 4},         {"known-sentinel", 5},
                             {"rename-command", 4}};
    // Checked before the master lookup, so that a misspelled directive is reported as such and not
    // as an unknown master.
    bool known = false;
    for (const auto &d : kMasterDirectives) known = known || is(d.name, d.words);
    if (!known) return unrecognized;
    sentinelQuarvInstance *ri = sentinelGetMasterByName(argv[1]);
    if (ri == nullptr) return "No such master with specified name.";

    if (is("down-after-milliseconds", 3) || is("failover-timeout", 3)) {
        if (!sentinelParseWholeNumber(argv[2], 1, INT32_MAX, &n)) return "negative or zero time parameter.";
        if (!strcasecmp(argv[0], "failover-timeout")) {
            ri->failover_timeout = n;
        } else {
            ri->down_after_period = n;
            // Records created by earlier lines already copied the old period, so they have to be
            // updated here.
            sentinelPropagateDownAfterPeriod(ri);
        }
    } else if (is("parallel-syncs", 3)) {
        if (!sentinelParseWholeNumber(argv[2], 1, INT32_MAX, &n)) return unrecognized;
        ri->parallel_syncs = static_cast<int>(n);
    } else if (is("notification-script", 3)) {
        // Tested before the old path is freed, so a refused script leaves the previous setting in
        // place.
        if (!sentinelIsExecutable(argv[2])) return "Notification script seems non existing or non executable.";
        sdsfree(ri->notification_script);
        ri->notification_script = sdsnew(argv[2]);
    } else if (is("client-reconfig-script", 3)) {
        if (!sentinelIsExecutable(argv[2])) return "Client reconfiguration script seems non existing or non executable.";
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
            // Keeps current_epoch at or above the config epoch of each master loaded this way.
            // leader-epoch has no such effect.
            if (epoch > sentinel.current_epoch) sentinel.current_epoch = epoch;
        }
    } else if (is("known-replica", 4) || is("known-slave", 4)) {
        // known-slave is read as another spelling of known-replica. Listing the same address twice
        // for a master is an error, since creation refuses the duplicate key.
        if (!sentinelParseWholeNumber(argv[3], 0, 65535, &n)) return "Invalid port number.";
        if (createSentinelQuarvInstance(nullptr, SRI_SLAVE, argv[2], static_cast<int>(n), ri->quorum, ri) == nullptr)
            return sentinelCreateInstanceError(SRI_SLAVE);
    } else if (is("known-sentinel", 5)) {
        // The run id in the fifth word serves as the record's name, and so as its table key, and
        // is stored again as runid. Two lines with the same run id under one master are therefore
        // refused as duplicates.
        if (!sentinelParseWholeNumber(argv[3], 0, 65535, &n)) return "Invalid port number.";
        sentinelQuarvInstance *si =
            createSentinelQuarvInstance(argv[4], SRI_SENTINEL, argv[2], static_cast<int>(n), ri->quorum, ri);
        if (si == nullptr) return sentinelCreateInstanceError(SRI_SENTINEL);
        // Set before the connection-sharing call, which then receives a record that already has
        // its identity.
        si->runid = sdsnew(argv[4]);
        sentinelTryConnectionSharing(si);
    } else if (is("rename-command", 4)) {
        // The key passes to the table on success and is freed here on a duplicate. The table
        // ignores case, so config and CONFIG on two lines collide.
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
    // The directive word is matched without regard to case, as in the parser, so AUTH-PASS is
    // covered too.
    const std::string &word = entry.argv[0];
    if (!strcasecmp(word.c_str(), "auth-pass") || !strcasecmp(word.c_str(), "sentinel-pass"))
        return "sentinel " + word + " (redacted)";
    return entry.line;
}

// Applies the queued lines group by group. initSentinel must have run before it, because it
// creates the masters table and would otherwise reset the settings these lines make. Does nothing
// if no line was queued.
void loadSentinelConfigFromQueue() {
    if (s_configQueue == nullptr) return;
    for (auto *group : {&s_configQueue->pre_monitor_cfg, &s_configQueue->monitor_cfg,
                        &s_configQueue->post_monitor_cfg}) {
        for (const sentinelLoadQueueEntry &entry : *group) {
            std::vector<sds> argv;
            for (const std::string &word : entry.argv) argv.push_back(sdsnewlen(word.data(), word.size()));
            // The error texts are literals, so err stays valid after the words are freed on the
            // next line.
            const char *err = sentinelHandleConfiguration(argv.data(), static_cast<int>(argv.size()));
            for (sds word : argv) sdsfree(word);
            if (err != nullptr) configLoadFatal(entry.linenum, reportedSentinelLine(entry).c_str(), err);
        }
    }
    // Queue and pointer go together, so a second call finds nothing and does not apply the lines
    // twice.
    delete s_configQueue;
    s_configQueue = nullptr;
}

// State such as epochs, replicas and the current master address is saved by rewriting the
// configuration file, so the process exits with status 1 if none was given or the given one cannot
// be written.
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

// The key, for example "sentinel monitor", is the name the rewriter files the line under. It must
// be spelled like the start of the line and like the names passed to rewriteConfigMarkAsProcessed.
static void rewriteSentinelLine(rewriteConfigState *state, const char *option, sds line, int force) {
    std::string key = std::string("sentinel ") + option;
    rewriteConfigRewriteLine(state, key.c_str(), line, force);
}

// Callers pass c_str() of the temporary these return; it lives until the end of the full
// expression, so it is still valid inside sentinelConfigLine. The unsigned form is for epochs and
// the quorum, as a large epoch would turn negative in the signed one.
static std::string decimal(long long v) { return std::to_string(v); }
static std::string udecimal(unsigned long long v) { return std::to_string(v); }

static void rewriteSentinelMaster(rewriteConfigState *state, sentinelQuarvInstance *master) {
    // Writes the lines that recreate one master on the next load. The monitor line carries the
    // address from sentinelGetCurrentMasterAddress, so a restart late in a failover resumes with
    // the promoted replica as master.
    const char *name = master->name;
    const sentinelAddr *addr = sentinelGetCurrentMasterAddress(master);
    rewriteSentinelLine(state, "monitor",
                        sentinelConfigLine("monitor", {name, announceSentinelAddr(addr), decimal(addr->port).c_str(),
                                                       udecimal(master->quorum).c_str()}),
                        1);
    // A value equal to its default gets no line here. Any old line for it is dealt with by the
    // marks at the end of rewriteConfigSentinelOption.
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

    // Late in a failover from A to B, the monitor line already says B while the table still holds
    // B and C. The entry for B is then written as A, so the next load gives master B with replicas
    // A and C. Without the swap, B would be listed as its own replica and A would be lost.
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
        // The parser uses a known-sentinel line only with a run id, so a record without one has
        // nothing useful to save.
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

// Writes the whole sentinel state into a configuration rewrite: global settings, then each master,
// then marks for options that may have left old lines behind. For the three yes/no options, force
// is set just when the value differs from what initSentinel assigns.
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
        // Marks the option as handled even though no line is written, so that an old announce-ip
        // line does not outlive the setting. The port and the credentials below follow the same
        // pattern.
        rewriteConfigMarkAsProcessed(state, "sentinel announce-ip");
    }
    // 0 stands for "not set", the value initSentinel gives it.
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
    // Also covers a master whose option went back to its default and so got no new line. A new
    // per-master directive must be added to this list too, or its stale lines may stay in the
    // file.
    for (const char *option : perMaster) rewriteConfigMarkAsProcessed(state, (std::string("sentinel ") + option).c_str());
}

// Rewrites the configuration file and forces it to disk. A failure is logged and not returned, so
// the process carries on with its state in memory.
void sentinelFlushConfig() {
    // The rewrite sees hz as 10 instead of the value in effect at the moment; the live value is
    // put back right after, whether or not the rewrite worked.
    const int saved_hz = g_pserver->hz;
    g_pserver->hz = 10;
    int rewrite_status = rewriteConfig(cserver.configfile, 0);
    g_pserver->hz = saved_hz;

    if (rewrite_status != -1) {
        // Opened again just to have a descriptor for fsync, so that the saved state survives a
        // power loss and not merely a process exit.
        const int fd = open(cserver.configfile, O_RDONLY);
        if (fd != -1) {
            rewrite_status = fsync(fd);
            // close may overwrite errno, and the warning below needs the code that fsync left.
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
    // Both assignments are unconditional, so this must run before the configuration file is
    // applied, or it would undo the file's own port and protected-mode.
    g_pserver->port = SENTINEL_DEFAULT_PORT;
    cserver.protected_mode = 0;
}

namespace {

// The complete command set in this mode. Each row holds name, handler, arity and flags. The arity
// counts the command name: 3 for publish means exactly three words, -2 for sentinel means two or
// more.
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

// Replaces the normal command table with the one above and gives every sentinel setting its
// starting value. It must run once, before the queued lines are loaded: a later call would
// overwrite the masters pointer and the strings without freeing them.
void initSentinel() {
    dictEmpty(g_pserver->commands, nullptr);
    dictEmpty(g_pserver->orig_commands, nullptr);
    // The ids handed out for the emptied table are forgotten before the new rows are added.
    ACLClearCommandID();
    populateCommandTableRows(sentinelcmds, sizeof(sentinelcmds) / sizeof(sentinelcmds[0]), g_pserver->commands,
                             g_pserver->orig_commands);
    // The core compares these rows by address (a subscribed client may still PING).
    cserver.pingCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "ping");
    // Looked up again because the earlier rows are gone from the tables. orig_commands is used so
    // that the lookup goes by the original names.
    cserver.subscribeCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "subscribe");
    cserver.unsubscribeCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "unsubscribe");
    cserver.psubscribeCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "psubscribe");
    cserver.punsubscribeCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "punsubscribe");
    cserver.clientCommand = lookupCommandByCStringIn(g_pserver->orig_commands, "client");

    // Zero bytes mean "no id yet"; myidIsSet tests for exactly that, and a myid line or
    // sentinelIsRunning fills the id in.
    memset(sentinel.myid, 0, sizeof(sentinel.myid));
    sentinel.current_epoch = 0;
    sentinel.masters = dictCreate(&instancesDictType, nullptr);
    sentinel.tilt = 0;
    sentinel.tilt_start_time = 0;
    sentinel.previous_time = mstime();
    sentinel.running_scripts = 0;
    sentinel.scripts_queue = listCreate();
    // With a free method set, removing a node from the queue also releases its job.
    listSetFreeMethod(sentinel.scripts_queue, releaseScriptJobFromQueue);
    sentinel.announce_ip = nullptr;
    sentinel.announce_port = 0;
    sentinel.simfailure_flags = 0;
    // Denied unless the file says no. rewriteConfigSentinelOption relies on 1 being the default
    // when it decides whether to force the line.
    sentinel.deny_scripts_reconfig = 1;
    sentinel.sentinel_auth_pass = nullptr;
    sentinel.sentinel_auth_user = nullptr;
    sentinel.resolve_hostnames = 0;
    sentinel.announce_hostnames = 0;
}

// Lowers the count to one if more were configured and logs the change. The functions here work on
// the shared state without locking it.
void sentinelLimitServerThreads() {
    if (cserver.cthreads <= 1) return;
    serverLog(LL_WARNING, "Sentinel mode runs one server thread: server-threads set to 1");
    cserver.cthreads = 1;
}

static bool myidIsSet() {
    // A single non-zero byte is enough. Generated ids consist of the characters 0-9 and a-f, none
    // of which is a zero byte.
    for (int j = 0; j < SENTINEL_MYID_SIZE; j++)
        if (sentinel.myid[j] != 0) return true;
    return false;
}

// Call this after the configuration is loaded; before that, an id given in the file would look
// missing and a new one would be made.
void sentinelIsRunning() {
    if (!myidIsSet()) {
        unsigned char bytes[SENTINEL_MYID_SIZE];
        getRandomBytes(bytes, sizeof(bytes));
        static const char hex[] = "0123456789abcdef";
        // The low four bits of each random byte choose one hex digit, so a byte of 0xa7 gives 7.
        // One byte is drawn per character of the id.
        for (int j = 0; j < SENTINEL_MYID_SIZE; j++) sentinel.myid[j] = hex[bytes[j] & 0x0f];
        // Saved at once, so that the next start finds the same id and the other sentinels do not
        // meet a new one.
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
