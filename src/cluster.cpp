// Cluster mode: the node table, slot ownership, epochs, the cluster state and the routing of
// commands by hash slot.

#include "cluster.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "blocked.h"
#include "clientpause.h"
#include "clusterbus.h"
#include "clusterconfig.h"
#include "clusterfailover.h"
#include "clustermigrate.h"
#include "commands.h"
#include "db.h"
#include "multi.h"
#include "networking.h"
#include "replica.h"
#include "replies.h"
#include "serverlog.h"
#include "util.h"

// This node's own entry in the node table. freeClusterState resets it when the state it belongs to
// goes, so that it does not dangle.
clusterNode *myself = nullptr;
// Milliseconds behind a pointer, so the source of time can be replaced. Node ages, failure reports
// and state delays use it; the blacklist counts in g_pserver->unixtime instead.
long long (*clusterClock)() = mstime;

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free. The node table's values are freed by freeClusterNode.
dictType clusterNodesDictType = {dictSdsHash,       nullptr, nullptr, dictSdsKeyCompare,
                                 dictSdsDestructor, nullptr, nullptr, nullptr};
// Unlike the node table, this one ignores case in node names. Its values are expiry times kept as
// integers inside the entries, so there is nothing to destroy for them.
dictType clusterNodesBlackListDictType = {dictSdsCaseHash,   nullptr, nullptr, dictSdsKeyCaseCompare,
                                          dictSdsDestructor, nullptr, nullptr, nullptr};

namespace {

// Counted from the first clusterUpdateState call: until it has passed, a master whose state is
// CLUSTER_FAIL stays there.
constexpr long long kStateWritableDelayMs = 2000;

long long nodeTimeout() { return g_pserver->cluster_node_timeout; }

// The floor keeps a short node timeout from dropping joining nodes too early: a timeout of 200
// gives 1000, one of 15000 gives 15000.
long long handshakeTimeout() { return std::max(nodeTimeout(), 1000LL); }

// The rejoin delay: a master that was in a minority waits this long before serving again.
long long rejoinDelay() { return std::clamp(nodeTimeout(), 500LL, 5000LL); }

bool nodeIsMaster(const clusterNode *n) { return n->flags & CLUSTER_NODE_MASTER; }
bool nodeIsSlave(const clusterNode *n) { return n->flags & CLUSTER_NODE_SLAVE; }
bool nodeFailed(const clusterNode *n) { return n->flags & CLUSTER_NODE_FAIL; }

// Read again at each call, which lets freeClusterState put another state in place for the helpers
// that go through here.
clusterState *cs() { return g_pserver->cluster; }

// The bus, its links and the timer belong to server thread 0's loop.
bool onMainLoop() { return serverTL == &g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN]; }

// Everything below reads and changes the view under the global lock.
void assertLocked() { serverAssert(GlobalLocksAcquired()); }

}  // namespace

// Only allocates: the caller owns the state, has to install it in g_pserver->cluster and add this
// node to it, and gives it back through freeClusterState.
clusterState *createClusterState() {
    clusterState *state = new clusterState();
    state->nodes = dictCreate(&clusterNodesDictType, nullptr);
    state->nodes_black_list = dictCreate(&clusterNodesBlackListDictType, nullptr);
    return state;
}

// freeClusterNode reaches the node table through cs(), so the state being freed is installed as
// the current one for the duration. The former one is put back afterwards, or null if it was this
// very state. A null state is accepted.
void freeClusterState(clusterState *state) {
    if (state == nullptr) return;
    clusterState *const saved = g_pserver->cluster;
    g_pserver->cluster = state;
    // Every node but one's own goes through the table's own delete so that links between
    // nodes are undone; myself last.
    dictIterator *di = dictGetSafeIterator(state->nodes);
    // Each freeClusterNode below deletes an entry from the table being walked, which only a safe
    // iterator allows.
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *n = static_cast<clusterNode *>(dictGetVal(de));
        if (n != state->myself) freeClusterNode(n);
    }
    dictReleaseIterator(di);
    if (state->myself != nullptr) freeClusterNode(state->myself);
    dictRelease(state->nodes);
    dictRelease(state->nodes_black_list);
    g_pserver->cluster = saved == state ? nullptr : saved;
    if (myself == state->myself) myself = nullptr;
    delete state;
}

// ---- Node table ----

clusterNode *createClusterNode(const char *name, int flags) {
    clusterNode *n = new clusterNode();
    if (name != nullptr)
        memcpy(n->name, name, CLUSTER_NAMELEN);
    else
        getRandomHexChars(n->name, CLUSTER_NAMELEN);
    // clusterCron measures the handshake timeout from this time. The node is not in the table yet:
    // that takes clusterAddNode.
    n->ctime = clusterClock();
    n->flags = flags;
    return n;
}

// Undoes the replication links on both sides before the memory goes: replicas lose their slaveof,
// the master loses the entry in its list. Slot tables and failure reports that point to n are not
// searched here, so a node in live use has to go through clusterDelNode.
void freeClusterNode(clusterNode *n) {
    if (n->link != nullptr) freeClusterLink(n->link);
    for (clusterNode *slave : n->slaves) slave->slaveof = nullptr;
    if (n->slaveof != nullptr) clusterNodeRemoveSlave(n->slaveof, n);
    sds key = sdsnewlen(n->name, CLUSTER_NAMELEN);
    // The table has no value destructor, so this frees the entry and its key but not the node,
    // which is deleted below. The result is ignored: a node that was not added is simply not
    // found.
    dictDelete(cs()->nodes, key);
    sdsfree(key);
    sdsfree(n->slots_info);
    delete n;
}

// The table takes over the new key string. Two nodes of one name cannot coexist: a duplicate fails
// the assertion.
void clusterAddNode(clusterNode *n) {
    const int retval = dictAdd(cs()->nodes, sdsnewlen(n->name, CLUSTER_NAMELEN), n);
    serverAssert(retval == DICT_OK);
}

// Every place that may hold a raw pointer to n is cleared before n is freed: the three slot
// tables, the other nodes' failure reports and the manual failover. The node's slots become
// unassigned; they are not handed to anyone.
void clusterDelNode(clusterNode *n) {
    assertLocked();
    serverAssert(n != myself);
    clusterState *state = cs();
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (state->importing_slots_from[j] == n) state->importing_slots_from[j] = nullptr;
        if (state->migrating_slots_to[j] == n) state->migrating_slots_to[j] = nullptr;
        if (state->slots[j] == n) clusterDelSlot(j);
    }
    // Failure reports keep the sender as a plain pointer, so those n sent must be removed from all
    // others; the reports about n itself disappear with it.
    dictIterator *di = dictGetSafeIterator(state->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *other = static_cast<clusterNode *>(dictGetVal(de));
        if (other != n) clusterNodeDelFailureReport(other, n);
    }
    dictReleaseIterator(di);
    // A manual failover for a replica that is gone can never finish: no pointer to it stays.
    if (state->mf_slave == n) resetManualFailover();
    freeClusterNode(n);
}

// Reads exactly CLUSTER_NAMELEN bytes, so name need not be terminated but must be that long. The
// temporary key exists because the table hashes sds strings. Returns null for an unknown name.
clusterNode *clusterLookupNode(const char *name) {
    sds key = sdsnewlen(name, CLUSTER_NAMELEN);
    dictEntry *de = dictFind(cs()->nodes, key);
    sdsfree(key);
    return de != nullptr ? static_cast<clusterNode *>(dictGetVal(de)) : nullptr;
}

// The table finds nodes by the hash of their name, so the entry is removed under the old name
// before the bytes change; changed in place, it could no longer be found. The node must be in the
// table already and newname must be free, or an assertion fails.
void clusterRenameNode(clusterNode *n, const char *newname) {
    serverLog(LL_DEBUG, "Renaming node %.40s into %.40s", n->name, newname);
    sds key = sdsnewlen(n->name, CLUSTER_NAMELEN);
    const int retval = dictDelete(cs()->nodes, key);
    sdsfree(key);
    serverAssert(retval == DICT_OK);
    memcpy(n->name, newname, CLUSTER_NAMELEN);
    clusterAddNode(n);
}

// Changes the master's list only; setting slave->slaveof is up to the caller. A replica already
// listed gives C_ERR, so that it is not counted twice.
int clusterNodeAddSlave(clusterNode *master, clusterNode *slave) {
    if (std::find(master->slaves.begin(), master->slaves.end(), slave) != master->slaves.end()) return C_ERR;
    master->slaves.push_back(slave);
    master->flags |= CLUSTER_NODE_MIGRATE_TO;
    return C_OK;
}

// Leaves slave->slaveof as it is, like clusterNodeAddSlave. When the last replica leaves, the
// master also loses the flag that clusterCron requires of an orphaned master.
int clusterNodeRemoveSlave(clusterNode *master, clusterNode *slave) {
    auto it = std::find(master->slaves.begin(), master->slaves.end(), slave);
    if (it == master->slaves.end()) return C_ERR;
    master->slaves.erase(it);
    if (master->slaves.empty()) master->flags &= ~CLUSTER_NODE_MIGRATE_TO;
    return C_OK;
}

// Only the FAIL flag excludes a replica; one merely suspected (PFAIL) still counts as working.
int clusterCountNonFailingSlaves(const clusterNode *n) {
    return static_cast<int>(
        std::count_if(n->slaves.begin(), n->slaves.end(), [](const clusterNode *s) { return !nodeFailed(s); }));
}

bool clusterMastersHaveSlaves() {
    bool fHave = false;
    dictIterator *di = dictGetIterator(cs()->nodes);
    dictEntry *de;
    // The flag is tested before dictNext, so the walk stops at the first match and still reaches
    // the release of the iterator.
    while (!fHave && (de = dictNext(di)) != nullptr) {
        const clusterNode *n = static_cast<const clusterNode *>(dictGetVal(de));
        if (nodeIsMaster(n) && !n->slaves.empty()) fHave = true;
    }
    dictReleaseIterator(di);
    return fHave;
}

// Turns a replica into a master and takes it off its old master's list; a master is left
// unchanged. No slots move here: they come through clusterAddSlot. Saving and the state update are
// deferred to the next clusterBeforeSleep.
void clusterSetNodeAsMaster(clusterNode *n) {
    if (nodeIsMaster(n)) return;
    if (n->slaveof != nullptr) {
        clusterNodeRemoveSlave(n->slaveof, n);
        // Set so that clusterCron can count this node as an orphaned master, since it starts with
        // no replicas of its own.
        if (n != myself) n->flags |= CLUSTER_NODE_MIGRATE_TO;
    }
    n->flags &= ~CLUSTER_NODE_SLAVE;
    n->flags |= CLUSTER_NODE_MASTER;
    n->slaveof = nullptr;
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
}

// ---- Failure reports ----

int clusterNodeAddFailureReport(clusterNode *failing, clusterNode *sender) {
    const long long now = clusterClock();
    // One report per sender: a repeated one only refreshes its time and returns 0, so the length
    // of the list is the number of distinct nodes reporting.
    for (clusterNodeFailReport &fr : failing->fail_reports) {
        if (fr.node == sender) {
            fr.time = now;
            return 0;
        }
    }
    failing->fail_reports.push_back({sender, now});
    return 1;
}

// A report lives for twice the node timeout: with a timeout of 15000, one that is 30000 old still
// counts and one of 30001 is dropped.
void clusterNodeCleanupFailureReports(clusterNode *n) {
    const long long maxtime = nodeTimeout() * 2;
    const long long now = clusterClock();
    std::erase_if(n->fail_reports, [&](const clusterNodeFailReport &fr) { return now - fr.time > maxtime; });
}

// Returns 1 if a report by sender was removed, else 0. Outdated reports by others are purged only
// in the first case, after the erase, since both change the same vector.
int clusterNodeDelFailureReport(clusterNode *n, clusterNode *sender) {
    auto it = std::find_if(n->fail_reports.begin(), n->fail_reports.end(),
                           [&](const clusterNodeFailReport &fr) { return fr.node == sender; });
    if (it == n->fail_reports.end()) return 0;
    n->fail_reports.erase(it);
    clusterNodeCleanupFailureReports(n);
    return 1;
}

// Purges before counting, so a sender that stopped repeating its report no longer weighs in the
// result.
int clusterNodeFailureReportsCount(clusterNode *n) {
    clusterNodeCleanupFailureReports(n);
    return static_cast<int>(n->fail_reports.size());
}

// ---- Slots ----

bool bitmapTestBit(const unsigned char *bitmap, int pos) { return (bitmap[pos / 8] & (1 << (pos & 7))) != 0; }
// Slot 10 is bit 2 of byte 1: 10 / 8 is 1, 10 & 7 is 2, and the mask is 4. The three helpers check
// no range, so pos must lie inside the bitmap.
void bitmapSetBit(unsigned char *bitmap, int pos) { bitmap[pos / 8] |= 1 << (pos & 7); }
void bitmapClearBit(unsigned char *bitmap, int pos) { bitmap[pos / 8] &= ~(1 << (pos & 7)); }

// Returns the previous bit. The count moves only when the bit goes from 0 to 1, which keeps
// numslots equal to the number of set bits even when a slot is set twice. The slot table is not
// touched: clusterAddSlot keeps the two in step.
bool clusterNodeSetSlotBit(clusterNode *n, int slot) {
    const bool old = bitmapTestBit(n->slots, slot);
    bitmapSetBit(n->slots, slot);
    if (!old) {
        n->numslots++;
        // A master that gets its first slot attracts orphaned replicas, but only in a cluster
        // that has replicas at all.
        if (n->numslots == 1 && clusterMastersHaveSlaves()) n->flags |= CLUSTER_NODE_MIGRATE_TO;
    }
    return old;
}

// The counterpart of clusterNodeSetSlotBit: clearing a bit that is not set leaves numslots alone,
// so it cannot drop below zero. CLUSTER_NODE_MIGRATE_TO stays as it is, even when the last slot
// goes.
bool clusterNodeClearSlotBit(clusterNode *n, int slot) {
    const bool old = bitmapTestBit(n->slots, slot);
    bitmapClearBit(n->slots, slot);
    if (old) n->numslots--;
    return old;
}

bool clusterNodeGetSlotBit(const clusterNode *n, int slot) { return bitmapTestBit(n->slots, slot); }

// Sets the owner's bit and the table entry together: slots[j] being n has to agree with bit j of
// n. An owned slot is refused with C_ERR, so moving one takes clusterDelSlot first.
int clusterAddSlot(clusterNode *n, int slot) {
    if (cs()->slots[slot] != nullptr) return C_ERR;
    clusterNodeSetSlotBit(n, slot);
    cs()->slots[slot] = n;
    return C_OK;
}

// An unassigned slot gives C_ERR and changes nothing, so callers may loop over all slots without
// checking each.
int clusterDelSlot(int slot) {
    clusterNode *n = cs()->slots[slot];
    if (n == nullptr) return C_ERR;
    // The clearing itself happens inside the assertion, which fails if the slot table names an
    // owner whose bitmap lacks the bit.
    serverAssert(clusterNodeClearSlotBit(n, slot));
    cs()->slots[slot] = nullptr;
    return C_OK;
}

// Picks the slots by n's bitmap, while clusterDelSlot clears the owner in the slot table; that is
// the same node as long as the two agree. Returns how many slots were released.
int clusterDelNodeSlots(clusterNode *n) {
    int deleted = 0;
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (clusterNodeGetSlotBit(n, j)) {
            clusterDelSlot(j);
            deleted++;
        }
    }
    return deleted;
}

// Forgets moves in both directions without changing who owns a slot.
void clusterCloseAllSlots() {
    std::fill(std::begin(cs()->migrating_slots_to), std::end(cs()->migrating_slots_to), nullptr);
    std::fill(std::begin(cs()->importing_slots_from), std::end(cs()->importing_slots_from), nullptr);
}

// ---- Epochs ----

uint64_t clusterGetMaxEpoch() {
    // currentEpoch is compared as well as the nodes' own epochs, because it may be ahead of every
    // configEpoch.
    uint64_t max = 0;
    dictIterator *di = dictGetIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const clusterNode *n = static_cast<const clusterNode *>(dictGetVal(de));
        max = std::max(max, n->configEpoch);
    }
    dictReleaseIterator(di);
    return std::max(max, cs()->currentEpoch);
}

// Gives this node a new epoch without asking the other masters for votes. It does nothing and
// returns C_ERR when this node already has a non-zero epoch equal to the highest. With
// currentEpoch 7 and an own epoch of 5, both become 8.
int clusterBumpConfigEpochWithoutConsensus() {
    const uint64_t maxEpoch = clusterGetMaxEpoch();
    if (myself->configEpoch == 0 || myself->configEpoch != maxEpoch) {
        cs()->currentEpoch++;
        myself->configEpoch = cs()->currentEpoch;
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
        serverLog(LL_WARNING, "New configEpoch set to %llu", static_cast<unsigned long long>(myself->configEpoch));
        return C_OK;
    }
    return C_ERR;
}

// Two masters with the same configEpoch cannot override each other's slot claims, since
// clusterUpdateSlotsConfigWith wants a strictly higher one. If node a meets sender b, b's name is
// larger and a takes a new epoch; b, meeting a, returns early.
void clusterHandleConfigEpochCollision(clusterNode *sender) {
    if (sender->configEpoch != myself->configEpoch || !nodeIsMaster(sender) || !nodeIsMaster(myself)) return;
    // Only the node with the smaller name moves, so that the two never both move and collide
    // again.
    if (memcmp(sender->name, myself->name, CLUSTER_NAMELEN) <= 0) return;
    cs()->currentEpoch++;
    myself->configEpoch = cs()->currentEpoch;
    // Written with fsync before returning, not left for clusterBeforeSleep as
    // clusterBumpConfigEpochWithoutConsensus does.
    clusterSaveConfigOrDie(1);
    serverLog(LL_VERBOSE, "WARNING: configEpoch collision with node %.40s. configEpoch set to %llu", sender->name,
              static_cast<unsigned long long>(myself->configEpoch));
}

// Applies the slot claims of sender. A claimed slot moves when it has no owner or an owner with a
// lower configEpoch: against an owner at 5, a claim at 5 is ignored and one at 6 wins. Slots
// missing from the claim are left as they are, including those the table gives to sender.
void clusterUpdateSlotsConfigWith(clusterNode *sender, uint64_t senderConfigEpoch, const unsigned char *slots) {
    // The master whose slots this node serves or copies, fixed before the loop so that losses are
    // counted against it.
    clusterNode *curmaster = nodeIsMaster(myself) ? myself : myself->slaveof;
    clusterNode *newmaster = nullptr;
    std::vector<int> dirty_slots;
    int sender_slots = 0;
    int migrated_our_slots = 0;

    if (sender == myself) {
        serverLog(LL_WARNING, "Discarding UPDATE message about myself.");
        return;
    }
    clusterState *state = cs();
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!bitmapTestBit(slots, j)) continue;
        // Counts every claimed slot, also those sender already had; the total is compared with
        // migrated_our_slots further down.
        sender_slots++;
        clusterNode *owner = state->slots[j];
        if (owner == sender) continue;
        // A slot being imported here is the operator's to settle.
        if (state->importing_slots_from[j] != nullptr) continue;
        if (owner != nullptr && owner->configEpoch >= senderConfigEpoch) continue;
        // The keys are not deleted at once: whether this node becomes a replica of sender or stays
        // as it is can only be told after the whole claim is applied.
        if (owner == myself && countKeysInSlot(j) != 0 && sender != myself) dirty_slots.push_back(j);
        // With no current master an unassigned slot matches too, null being equal to null; the
        // curmaster check after the loop rules that case out.
        if (owner == curmaster) {
            newmaster = sender;
            migrated_our_slots++;
        }
        // clusterAddSlot refuses a slot that has an owner, hence the removal first; on an
        // unassigned slot the removal does nothing.
        clusterDelSlot(j);
        clusterAddSlot(sender, j);
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_FSYNC_CONFIG);
    }
    // The module routes by itself: nothing here re-points this node or drops its keys.
    if (g_pserver->cluster_module_flags & CLUSTER_MODULE_FLAG_NO_REDIRECTION) return;

    // Follows sender once the current master has lost its last slot. Without replica migration,
    // all claimed slots must also have come from that master: 100 claimed and 100 taken qualifies,
    // but 150 claimed with 50 already held by sender does not.
    if (newmaster != nullptr && curmaster != nullptr && curmaster->numslots == 0 &&
        (g_pserver->cluster_allow_replica_migration || sender_slots == migrated_our_slots)) {
        serverLog(LL_WARNING, "Configuration change detected. Reconfiguring myself as a replica of %.40s",
                  sender->name);
        clusterSetMaster(sender);
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_FSYNC_CONFIG);
    } else {
        // This node does not become a replica here, so the keys of slots it no longer owns are
        // dropped.
        for (int slot : dirty_slots) delKeysInSlot(slot);
    }
}

// ---- Blacklist ----

void clusterBlacklistCleanup() {
    // Values are the times at which entries expire; one that expires at exactly the current second
    // is still kept. The walk deletes entries, so the iterator must be a safe one.
    dictIterator *di = dictGetSafeIterator(cs()->nodes_black_list);
    dictEntry *de;
    const int64_t now = g_pserver->unixtime;
    while ((de = dictNext(di)) != nullptr) {
        if (dictGetSignedIntegerVal(de) < now) dictDelete(cs()->nodes_black_list, dictGetKey(de));
    }
    dictReleaseIterator(di);
}

// Adding a node that is already listed restarts its time from now.
void clusterBlacklistAddNode(clusterNode *n) {
    sds id = sdsnewlen(n->name, CLUSTER_NAMELEN);
    clusterBlacklistCleanup();
    dictEntry *existing = nullptr;
    dictEntry *de = dictAddRaw(cs()->nodes_black_list, id, &existing);
    // A null entry means the name was present: the table did not take the new key, which must be
    // freed here, and the existing entry is reused. Otherwise the table owns id.
    if (de == nullptr) {
        de = existing;
        sdsfree(id);
    }
    dictSetSignedIntegerVal(de, g_pserver->unixtime + CLUSTER_BLACKLIST_TTL);
}

// Expired entries are removed first, so finding the name is enough to know that its time still
// runs.
bool clusterBlacklistExists(const char *name) {
    sds id = sdsnewlen(name, CLUSTER_NAMELEN);
    clusterBlacklistCleanup();
    const bool fExists = dictFind(cs()->nodes_black_list, id) != nullptr;
    sdsfree(id);
    return fExists;
}

// ---- Joining and roles ----

bool clusterHandshakeInProgress(const char *ip, int port, int cport) {
    bool fFound = false;
    dictIterator *di = dictGetIterator(cs()->nodes);
    dictEntry *de;
    while (!fFound && (de = dictNext(di)) != nullptr) {
        const clusterNode *n = static_cast<const clusterNode *>(dictGetVal(de));
        // Counts only nodes still in handshake; a fully joined node at the same address does not
        // match. The address is compared as text, so ip has to be in canonical form.
        if ((n->flags & CLUSTER_NODE_HANDSHAKE) && !strcasecmp(n->ip, ip) && n->port == port && n->cport == cport)
            fFound = true;
    }
    dictReleaseIterator(di);
    return fFound;
}

// Returns 1 once the node is in the table. On 0, errno is EINVAL for a bad address or port and
// EAGAIN when a handshake with the same address is under way. Host names are refused, as inet_pton
// takes numeric addresses only. Nothing is sent here: clusterCron makes the connection.
int clusterStartHandshake(const char *ip, int port, int cport) {
    char norm_ip[CLUSTER_IPLEN];
    unsigned char addr[sizeof(struct in6_addr)];
    // Stored and compared only in canonical text, so that one address is one node.
    if (inet_pton(AF_INET, ip, addr) == 1) {
        inet_ntop(AF_INET, addr, norm_ip, sizeof(norm_ip));
    } else if (inet_pton(AF_INET6, ip, addr) == 1) {
        inet_ntop(AF_INET6, addr, norm_ip, sizeof(norm_ip));
    } else {
        errno = EINVAL;
        return 0;
    }
    if (port <= 0 || port > 65535 || cport <= 0 || cport > 65535) {
        errno = EINVAL;
        return 0;
    }
    if (clusterHandshakeInProgress(norm_ip, port, cport)) {
        errno = EAGAIN;
        return 0;
    }
    // The null name makes createClusterNode pick a random one, as the peer's own is not known yet;
    // clusterRenameNode can replace it later.
    clusterNode *n = createClusterNode(nullptr, CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);
    memcpy(n->ip, norm_ip, sizeof(n->ip));
    n->port = port;
    // Zero stands for no known plain port, and clusterRedirectClient then falls back to port.
    n->pport = 0;
    n->cport = cport;
    clusterAddNode(n);
    return 1;
}

// Returns null when nothing is being replicated. Cluster mode works with one master at most, so a
// longer list fails the assertion.
quarvMaster *getFirstMaster() {
    list *masters = g_pserver->masters;
    serverAssert(listLength(masters) <= 1);
    return listLength(masters) == 0 ? nullptr : static_cast<quarvMaster *>(listNodeValue(listFirst(masters)));
}

void resetManualFailover() {
    clusterState *state = cs();
    // Only the failover's own pause ends: an operator's pause stays as long and as strong as
    // it was asked for.
    if (state->mf_end != 0 && state->mf_slave != nullptr) unpauseClientsFor(CLIENT_PAUSE_BY_MANUAL_FAILOVER);
    // A zero mf_end marks that no manual failover is running, as clusterCron tests it. The fields
    // are cleared after the pause check above, which needs their old values; a second call
    // therefore lifts nothing.
    state->mf_end = 0;
    state->mf_can_start = 0;
    state->mf_slave = nullptr;
    state->mf_master_offset = -1;
}

// Makes this node a replica of n: role flags, both ends of the replica link, then replication
// itself. This node must hold no slots, as a replica owns none, and n needs its address set, since
// replication connects to it.
void clusterSetMaster(clusterNode *n) {
    serverAssert(n != myself);
    serverAssert(myself->numslots == 0);
    // A master gives up its open slot moves along with the role. A replica must leave its old
    // master's list first, or it would be counted among the replicas of two masters.
    if (nodeIsMaster(myself)) {
        myself->flags &= ~(CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO);
        myself->flags |= CLUSTER_NODE_SLAVE;
        clusterCloseAllSlots();
    } else if (myself->slaveof != nullptr) {
        clusterNodeRemoveSlave(myself->slaveof, myself);
    }
    myself->slaveof = n;
    clusterNodeAddSlave(n, myself);
    replicationAddMaster(n->ip, n->port);
    resetManualFailover();
}

// Forgets the cluster and leaves this node alone with no slots. A replica first becomes a master,
// stops replicating and empties its data; a master's keys are not deleted here. A soft reset keeps
// the node's name and epochs.
void clusterReset(int hard) {
    assertLocked();
    if (nodeIsSlave(myself)) {
        clusterSetNodeAsMaster(myself);
        if (quarvMaster *mi = getFirstMaster(); mi != nullptr) replicationUnsetMaster(mi);
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    }
    clusterCloseAllSlots();
    resetManualFailover();
    for (int j = 0; j < CLUSTER_SLOTS; j++) clusterDelSlot(j);

    dictIterator *di = dictGetSafeIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *n = static_cast<clusterNode *>(dictGetVal(de));
        // clusterDelNode refuses this node by assertion, hence the test. Slots were released
        // above, so it finds none owned by these nodes.
        if (n != myself) clusterDelNode(n);
    }
    dictReleaseIterator(di);

    // A hard reset also zeroes the epochs and takes a new random name, as if the node had not been
    // in a cluster before. By now it is alone in the table.
    if (hard) {
        cs()->currentEpoch = 0;
        cs()->lastVoteEpoch = 0;
        myself->configEpoch = 0;
        serverLog(LL_WARNING, "configEpoch set to 0 via CLUSTER RESET HARD");
        char newname[CLUSTER_NAMELEN];
        getRandomHexChars(newname, CLUSTER_NAMELEN);
        clusterRenameNode(myself, newname);
        serverLog(LL_NOTICE, "Node hard reset, now I'm %.40s", myself->name);
    }
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_FSYNC_CONFIG);
}

// Copies the no-failover setting into this node's flags. clusterCron calls it each run, so
// comparing with the old flags avoids a configuration save every time.
void clusterUpdateMyselfFlags() {
    const int oldflags = myself->flags;
    const int nofailover = g_pserver->cluster_slave_no_failover ? CLUSTER_NODE_NOFAILOVER : 0;
    myself->flags = (myself->flags & ~CLUSTER_NODE_NOFAILOVER) | nofailover;
    if (myself->flags != oldflags) clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
}

// ---- State and periodic work ----

void clusterDoBeforeSleep(int flags) {
    // Requests accumulate as bits, so several changes before the loop sleeps lead to one save and
    // one state update.
    cs()->todo_before_sleep |= flags;
    // Only thread 0 does the deferred work: from another thread, wake it so that the work is
    // not left waiting for its next event.
    aeEventLoop *elMain = g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el;
    if (serverTL != &g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN] && elMain != nullptr)
        aePostFunction(
            elMain, [] {}, false);
}

void clusterUpdateState() {
    // Zero until the first call; the delay for a starting master counts from there.
    static long long s_firstCallTime = 0;
    // The last call that found this node in a minority; the rejoin delay counts from there.
    static long long s_amongMinorityTime = 0;
    clusterState *state = cs();
    // Cleared first, so that a direct call also settles a pending request, even when it returns
    // early below.
    state->todo_before_sleep &= ~CLUSTER_TODO_UPDATE_STATE;

    const long long now = clusterClock();
    if (s_firstCallTime == 0) s_firstCallTime = now;
    // A master that just started waits for its view to settle before it serves.
    if (nodeIsMaster(myself) && state->state == CLUSTER_FAIL && now - s_firstCallTime < kStateWritableDelayMs) return;

    // With full coverage required, one unassigned slot or one with a failed owner takes the whole
    // cluster down. Otherwise such a slot affects only the commands that hash to it, which
    // getNodeByQuery handles.
    int new_state = CLUSTER_OK;
    if (g_pserver->cluster_require_full_coverage) {
        for (int j = 0; j < CLUSTER_SLOTS; j++) {
            if (state->slots[j] == nullptr || nodeFailed(state->slots[j])) {
                new_state = CLUSTER_FAIL;
                break;
            }
        }
    }

    int reachable_masters = 0;
    state->size = 0;
    dictIterator *di = dictGetIterator(state->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const clusterNode *n = static_cast<const clusterNode *>(dictGetVal(de));
        // Masters without slots have no say in the majority. A merely suspected master already
        // counts as unreachable, though it is not marked failed.
        if (nodeIsMaster(n) && n->numslots != 0) {
            state->size++;
            if (!(n->flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL))) reachable_masters++;
        }
    }
    dictReleaseIterator(di);

    // A strict majority: 5 masters need 3, 4 also need 3. With no slots assigned the size is 0 and
    // 1 is needed, so the state is CLUSTER_FAIL.
    const int needed_quorum = state->size / 2 + 1;
    if (reachable_masters < needed_quorum) {
        new_state = CLUSTER_FAIL;
        // Renewed at each call made in a minority, so the rejoin delay starts when the majority
        // returns and not when it was lost.
        s_amongMinorityTime = now;
    }

    if (new_state != state->state) {
        // The state remains CLUSTER_FAIL and clusterCron tries again on its next run. A node
        // timeout of 200 waits 500 and one of 15000 waits 5000.
        if (new_state == CLUSTER_OK && nodeIsMaster(myself) && now - s_amongMinorityTime < rejoinDelay()) return;
        serverLog(LL_WARNING, "Cluster state changed: %s", new_state == CLUSTER_OK ? "ok" : "fail");
        state->state = new_state;
    }
}

// One run goes over the nodes twice: first to drop stale handshakes and connect links, then to
// watch for silent nodes and count replicas. Failover work follows, and the cluster state comes
// last, so that it sees the changes made before it.
void clusterCron() {
    serverAssert(onMainLoop());
    static long long s_iteration = 0;
    // An own copy of the address last seen, so that a change is found by comparing text even after
    // the setting's string was replaced.
    static sds s_prevAnnounceIp = nullptr;
    clusterState *state = cs();
    s_iteration++;

    // An announced address set, changed or removed since the last run.
    const char *curr_ip = g_pserver->cluster_announce_ip;
    // strcmp is reached only when both strings exist: if just one is null, the first test has
    // already decided.
    const bool fChanged = (curr_ip == nullptr) != (s_prevAnnounceIp == nullptr) ||
                          (curr_ip != nullptr && strcmp(curr_ip, s_prevAnnounceIp) != 0);
    if (fChanged) {
        sdsfree(s_prevAnnounceIp);
        if (curr_ip != nullptr) {
            s_prevAnnounceIp = sdsnew(curr_ip);
            strncpy(myself->ip, curr_ip, CLUSTER_IPLEN - 1);
            myself->ip[CLUSTER_IPLEN - 1] = '\0';
        } else {
            s_prevAnnounceIp = nullptr;
            myself->ip[0] = '\0';
        }
    }
    clusterUpdateMyselfFlags();

    const long long now = clusterClock();
    state->stats_pfail_nodes = 0;
    dictIterator *di = dictGetSafeIterator(state->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *n = static_cast<clusterNode *>(dictGetVal(de));
        // This node needs no link to itself, and a node without a known address cannot be
        // connected.
        if (n->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_NOADDR)) continue;
        if (n->flags & CLUSTER_NODE_PFAIL) state->stats_pfail_nodes++;
        // The node is freed by the deletion, so the loop must go on without touching it again.
        if ((n->flags & CLUSTER_NODE_HANDSHAKE) && now - n->ctime > handshakeTimeout()) {
            clusterDelNode(n);
            continue;
        }
        clusterLinkConnectIfNeeded(n, now);
    }
    dictReleaseIterator(di);

    // Now and then a PING to one of a few random nodes, the one we heard from least recently.
    if (s_iteration % 10 == 0) {
        // Five random draws, which may repeat a node or hit only unsuitable ones; then no PING is
        // sent. Nodes with a PING still waiting are passed over.
        clusterNode *min_pong_node = nullptr;
        for (int j = 0; j < 5; j++) {
            clusterNode *n = static_cast<clusterNode *>(dictGetVal(dictGetRandomKey(state->nodes)));
            if (n->link == nullptr || n->ping_sent != 0 || (n->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE)))
                continue;
            if (min_pong_node == nullptr || n->pong_received < min_pong_node->pong_received) min_pong_node = n;
        }
        if (min_pong_node != nullptr) {
            serverLog(LL_DEBUG, "Pinging node %.40s", min_pong_node->name);
            clusterSendPing(min_pong_node->link, CLUSTERMSG_TYPE_PING);
        }
    }

    bool update_state = false;
    // These three are gathered only while this node is a replica; they decide below whether it may
    // move to a master without working replicas.
    int orphaned_masters = 0;
    int max_slaves = 0;
    int this_slaves = 0;
    di = dictGetSafeIterator(state->nodes);
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *n = static_cast<clusterNode *>(dictGetVal(de));
        if (n->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE)) continue;
        if (nodeIsSlave(myself) && nodeIsMaster(n) && !nodeFailed(n)) {
            const int okslaves = clusterCountNonFailingSlaves(n);
            // An orphan serves slots and has no working replica, but is flagged as one that
            // replicas may move to.
            if (okslaves == 0 && n->numslots > 0 && (n->flags & CLUSTER_NODE_MIGRATE_TO)) orphaned_masters++;
            max_slaves = std::max(max_slaves, okslaves);
            // Includes this node itself, which is on its master's list.
            if (myself->slaveof == n) this_slaves = okslaves;
        }
        // Means something only while ping_sent is not 0, which the conditions that use it check.
        const long long ping_delay = now - n->ping_sent;
        const long long data_delay = now - n->data_received;
        // A link that carries nothing back while a PING waits is dropped; the next run remakes it.
        if (n->link != nullptr && now - n->link->ctime > nodeTimeout() && n->ping_sent != 0 &&
            ping_delay > nodeTimeout() / 2 && data_delay > nodeTimeout() / 2) {
            freeClusterLink(n->link);
        }
        // Backs up the random choice above: with a timeout of 15000, a node whose last PONG is
        // more than 7500 old is pinged whatever the draws gave.
        if (n->link != nullptr && n->ping_sent == 0 && now - n->pong_received > nodeTimeout() / 2) {
            clusterSendPing(n->link, CLUSTERMSG_TYPE_PING);
            continue;
        }
        // The replica of a manual failover hears our offset every run, not only now and then.
        if (n->link != nullptr && state->mf_end != 0 && nodeIsMaster(myself) && state->mf_slave == n) {
            clusterSendPing(n->link, CLUSTERMSG_TYPE_PING);
            continue;
        }
        if (clusterMarkPfailIfSilent(n, now)) update_state = true;
    }
    dictReleaseIterator(di);

    // A replica in the cluster view with no replication configured, and a master whose address is
    // known: replication is set up again from the view.
    if (nodeIsSlave(myself) && getFirstMaster() == nullptr && myself->slaveof != nullptr &&
        myself->slaveof->ip[0] != '\0')
        replicationAddMaster(myself->slaveof->ip, myself->slaveof->port);

    // Lifts the failover's pause too, so writes held for a failover that did not finish in time
    // resume.
    if (state->mf_end != 0 && state->mf_end < now) {
        serverLog(LL_WARNING, "Manual failover timed out.");
        resetManualFailover();
    }
    if (nodeIsSlave(myself)) {
        clusterHandleManualFailover();
        if (!(g_pserver->cluster_module_flags & CLUSTER_MODULE_FLAG_NO_FAILOVER)) clusterHandleSlaveFailover();
        // Only a replica of one of the best-served masters ever leaves it for an orphan.
        if (orphaned_masters > 0 && max_slaves >= 2 && this_slaves == max_slaves &&
            g_pserver->cluster_allow_replica_migration)
            clusterHandleSlaveMigration(max_slaves);
    }

    // While the state is CLUSTER_FAIL it is computed on every run, because the waits in
    // clusterUpdateState end by time alone, with no event to trigger an update.
    if (update_state || state->state == CLUSTER_FAIL) clusterUpdateState();
}

void clusterBeforeSleep() {
    clusterState *state = cs();
    if (serverTL != &g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN]) {
        // A cluster command run on this thread must have its state in force and its
        // configuration saved before this thread writes the reply or reads the client's next
        // command, as on thread 0: left to thread 0, the client could meet the old state. The
        // failover work stays with thread 0, which clusterDoBeforeSleep woke.
        const int flags =
            state->todo_before_sleep & (CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
        // The bits are cleared before the work, so that a request made during it is kept for the
        // next pass; thread 0 does the same below. The failover bits remain set for thread 0.
        state->todo_before_sleep &= ~flags;
        if (flags & CLUSTER_TODO_UPDATE_STATE) clusterUpdateState();
        if (flags & CLUSTER_TODO_SAVE_CONFIG) clusterSaveConfigOrDie((flags & CLUSTER_TODO_FSYNC_CONFIG) != 0);
        return;
    }
    const int flags = state->todo_before_sleep;
    state->todo_before_sleep = 0;
    // The manual branch runs the replica failover as well, so the else keeps it from running twice
    // in one pass.
    if (flags & CLUSTER_TODO_HANDLE_MANUALFAILOVER) {
        if (nodeIsSlave(myself)) {
            clusterHandleManualFailover();
            if (!(g_pserver->cluster_module_flags & CLUSTER_MODULE_FLAG_NO_FAILOVER)) clusterHandleSlaveFailover();
        }
    } else if (flags & CLUSTER_TODO_HANDLE_FAILOVER) {
        clusterHandleSlaveFailover();
    }
    if (flags & CLUSTER_TODO_UPDATE_STATE) clusterUpdateState();
    // A request to fsync takes effect only together with a request to save.
    if (flags & CLUSTER_TODO_SAVE_CONFIG) clusterSaveConfigOrDie((flags & CLUSTER_TODO_FSYNC_CONFIG) != 0);
}

// Without a cluster state this server counts as a cluster of one.
unsigned long clusterNodeCount() { return cs() != nullptr ? dictSize(cs()->nodes) : 1; }

// ---- Routing ----

clusterNode *getNodeByQuery(client *c, quarvCommand *cmd, qobj **argv, int argc, int *hashslot, int *error_code) {
    // Returns the node that should run the command, with CLUSTER_REDIR_NONE when it is this one.
    // Another node comes with MOVED or ASK in error_code; null means no node can, and error_code
    // says why. A command without keys runs here.
    assertLocked();
    clusterState *state = cs();
    clusterNode *n = nullptr;
    qobj *firstkey = nullptr;
    // Drops the reference to the first key on every way out of the function, including the early
    // error returns.
    std::unique_ptr<qobj, void (*)(qobj *)> firstkeyRef(nullptr, [](qobj *o) { decrRefCount(o); });
    bool multiple_keys = false;
    int slot = 0;
    int migrating_slot = 0;
    int importing_slot = 0;
    int missing_keys = 0;
    if (error_code != nullptr) *error_code = CLUSTER_REDIR_NONE;
    if (g_pserver->cluster_module_flags & CLUSTER_MODULE_FLAG_NO_REDIRECTION) return myself;

    // EXEC routes by what it queued.
    multiCmd mc;
    multiCmd *commands = &mc;
    int count = 1;
    if (cmd == cserver.execCommand) {
        // Outside a transaction or with an empty queue there are no keys to route by, so EXEC is
        // handled here.
        if (!(c->flags & CLIENT_IN_MULTI) || c->mstate.count == 0) return myself;
        commands = c->mstate.commands;
        count = c->mstate.count;
    } else {
        // Wraps the single command as a queue of one, so that the loop below serves both cases.
        mc.argv = argv;
        mc.argc = argc;
        mc.cmd = cmd;
        // The slot noted before the lock for these very arguments skips reading the keys, while
        // this view has the slot served with nothing moving; any other case takes the full walk.
        const auto &hint = c->slotHint;
        // The hint counts only if the argument array, the command and the argument count are all
        // those it was made for; otherwise it belongs to another request.
        if (hint.slot >= 0 && hint.argv == argv && hint.cmd == cmd && hint.argc == argc) {
            clusterNode *hn = state->slots[hint.slot];
            if (hn != nullptr && !(hn == myself && state->migrating_slots_to[hint.slot] != nullptr) &&
                state->importing_slots_from[hint.slot] == nullptr) {
                // A count of 0 skips the loop, so the results it would produce are set here. The
                // migrating and importing flags rightly stay 0, since the test above excluded
                // moving slots.
                n = hn;
                slot = hint.slot;
                count = 0;
            }
        }
    }

    for (int i = 0; i < count; i++) {
        quarvCommand *mcmd = commands[i].cmd;
        qobj **margv = commands[i].argv;
        const int margc = commands[i].argc;
        getKeysResult result = GETKEYS_RESULT_INIT;
        const int numkeys = getKeysFromCommand(mcmd, margv, margc, &result);
        for (int j = 0; j < numkeys; j++) {
            qobj *thiskey = getKeysResultKey(&result, margv, j);
            const int thisslot =
                static_cast<int>(keyHashSlot(szFromObj(thiskey), static_cast<int>(sdslen(szFromObj(thiskey)))));
            if (firstkey == nullptr) {
                firstkey = thiskey;
                // It outlives its result: EXEC goes on to the next queued command's keys.
                incrRefCount(firstkey);
                firstkeyRef.reset(firstkey);
                slot = thisslot;
                // The first key fixes slot and node for the whole command or transaction; later
                // keys only have to agree with it.
                n = state->slots[slot];
                if (n == nullptr) {
                    getKeysFreeResult(&result);
                    if (error_code != nullptr) *error_code = CLUSTER_REDIR_DOWN_UNBOUND;
                    return nullptr;
                }
                // A slot is migrating only while this node still owns it. Importing is checked
                // whoever the owner is, because the source usually still owns the slot during the
                // move.
                if (n == myself && state->migrating_slots_to[slot] != nullptr) {
                    migrating_slot = 1;
                } else if (state->importing_slots_from[slot] != nullptr) {
                    importing_slot = 1;
                }
            } else if (!equalStringObjects(firstkey, thiskey)) {
                if (slot != thisslot) {
                    getKeysFreeResult(&result);
                    if (error_code != nullptr) *error_code = CLUSTER_REDIR_CROSS_SLOT;
                    return nullptr;
                }
                // Reached only by a key that differs from the first: naming the same key twice
                // does not make a multi-key request.
                multiple_keys = true;
            }
            // Existence matters only while the slot is moving, so other commands skip the lookup.
            // It is made in database 0 and without touching the key, so that routing does not
            // count as an access.
            if ((migrating_slot || importing_slot) &&
                lookupKeyReadWithFlags(g_pserver->db[0], thiskey, LOOKUP_NOTOUCH) == nullptr)
                missing_keys++;
        }
        getKeysFreeResult(&result);
    }

    if (n == nullptr) return myself;

    // Comes after the keyless return, so commands without keys still run while the cluster is
    // down. Keyed reads pass only if the setting allows them.
    if (state->state != CLUSTER_OK) {
        if (!g_pserver->cluster_allow_reads_when_down) {
            if (error_code != nullptr) *error_code = CLUSTER_REDIR_DOWN_STATE;
            return nullptr;
        }
        if (cmd->flags & CMD_WRITE) {
            if (error_code != nullptr) *error_code = CLUSTER_REDIR_DOWN_RO_STATE;
            return nullptr;
        }
    }

    // Written only from here on; after an earlier error the caller's value is unchanged.
    if (hashslot != nullptr) *hashslot = slot;

    // MIGRATE is the command that moves the keys, so it has to run here even when some of them are
    // already gone.
    if ((migrating_slot || importing_slot) && cmd->proc == migrateCommand) return myself;

    // One missing key is enough: of three keys with one already moved, the client is sent to the
    // target for all. With every key still present the command is served here.
    if (migrating_slot && missing_keys) {
        if (error_code != nullptr) *error_code = CLUSTER_REDIR_ASK;
        return state->migrating_slots_to[slot];
    }

    // Without ASKING, a client is sent on to the slot's owner by MOVED. With it, a single missing
    // key is served here as absent and may be created, but several keys of which some are missing
    // may be split between the two nodes, so the client is told to try again.
    if (importing_slot && ((c->flags & CLIENT_ASKING_ONCE) || (cmd->flags & CMD_CLUSTER_ASKING))) {
        if (multiple_keys && missing_keys) {
            if (error_code != nullptr) *error_code = CLUSTER_REDIR_UNSTABLE;
            return nullptr;
        }
        return myself;
    }

    // EXEC itself tells nothing about writing, so the combined flags of the queued commands are
    // used.
    const bool is_write = (c->cmd != nullptr && (c->cmd->flags & CMD_WRITE)) ||
                          (cmd == cserver.execCommand && (c->mstate.cmd_flags & CMD_WRITE));
    // Lets a client that sent READONLY read from this replica, but only slots owned by its own
    // master.
    if ((c->flags & CLIENT_READS_FROM_REPLICA) && !is_write && nodeIsSlave(myself) && myself->slaveof == n)
        return myself;

    if (n != myself && error_code != nullptr) *error_code = CLUSTER_REDIR_MOVED;
    return n;
}

void clusterPrefetchSlot(int slot) {
    // Only a cache hint, so no lock: the state is made before any server thread runs and the
    // table is read under the global lock. The entries are far apart: a cache line each.
    const clusterState *state = g_pserver->cluster;
    if (state == nullptr || slot < 0 || slot >= CLUSTER_SLOTS) return;
    __builtin_prefetch(&state->slots[slot]);
    __builtin_prefetch(&state->migrating_slots_to[slot]);
    __builtin_prefetch(&state->importing_slots_from[slot]);
}

// Only MOVED and ASK use n and hashslot; the other codes may come with a null node. The leading
// dash makes the first word the error code instead of the generic ERR.
void clusterRedirectClient(client *c, clusterNode *n, int hashslot, int error_code) {
    switch (error_code) {
    case CLUSTER_REDIR_CROSS_SLOT: addReplyError(c, "-CROSSSLOT Keys in request don't hash to the same slot"); break;
    case CLUSTER_REDIR_UNSTABLE: addReplyError(c, "-TRYAGAIN Multiple keys request during rehashing of slot"); break;
    case CLUSTER_REDIR_DOWN_STATE: addReplyError(c, "-CLUSTERDOWN The cluster is down"); break;
    case CLUSTER_REDIR_DOWN_RO_STATE:
        addReplyError(c, "-CLUSTERDOWN The cluster is down and only accepts read commands");
        break;
    case CLUSTER_REDIR_DOWN_UNBOUND: addReplyError(c, "-CLUSTERDOWN Hash slot not served"); break;
    case CLUSTER_REDIR_MOVED:
    case CLUSTER_REDIR_ASK: {
        // A plain-text client of a TLS cluster is sent to the plain port.
        const bool fPlain = g_pserver->tls_cluster && (c->conn == nullptr || connGetType(c->conn) != CONN_TYPE_TLS);
        const int port = fPlain && n->pport != 0 ? n->pport : n->port;
        addReplyErrorSds(c, sdscatprintf(sdsempty(), "-%s %d %s:%d", error_code == CLUSTER_REDIR_ASK ? "ASK" : "MOVED",
                                         hashslot, n->ip, port));
        break;
    }
    default: serverPanic("getNodeByQuery() unknown error.");
    }
}

// Returns true when the client has been answered with an error or redirection, and the command
// must then not run.
bool clusterRedirectIfNeeded(client *c) {
    int hashslot = 0;
    int error_code = CLUSTER_REDIR_NONE;
    clusterNode *n = getNodeByQuery(c, c->cmd, c->argv, c->argc, &hashslot, &error_code);
    if (n != nullptr && n == myself) return false;
    // A redirected EXEC ends its transaction at once. Any other command only flags it, so that a
    // transaction being queued fails when EXEC arrives.
    if (c->cmd == cserver.execCommand)
        discardTransaction(c);
    else
        flagTransaction(c);
    clusterRedirectClient(c, n, hashslot, error_code);
    return true;
}

// Covers clients blocked on keys, whose slot may have moved while they waited; other kinds of
// blocking return 0. A return of 1 means that the error reply was added; the client is not
// unblocked here.
int clusterRedirectBlockedClientIfNeeded(client *c) {
    if (c->btype != BLOCKED_LIST && c->btype != BLOCKED_ZSET && c->btype != BLOCKED_STREAM) return 0;
    clusterState *state = cs();
    if (state->state == CLUSTER_FAIL) {
        clusterRedirectClient(c, nullptr, 0, CLUSTER_REDIR_DOWN_STATE);
        return 1;
    }
    dictIterator *di = dictGetIterator(c->bpop.keys);
    // One key is enough, because getNodeByQuery lets a command through only when all its keys
    // share a slot.
    dictEntry *de = dictNext(di);
    int redirected = 0;
    if (de != nullptr) {
        qobj *key = static_cast<qobj *>(dictGetKey(de));
        const int slot = static_cast<int>(keyHashSlot(szFromObj(key), static_cast<int>(sdslen(szFromObj(key)))));
        clusterNode *node = state->slots[slot];
        const bool fReadFromMaster = (c->flags & CLIENT_READS_FROM_REPLICA) && c->lastcmd != nullptr &&
                                     !(c->lastcmd->flags & CMD_WRITE) && nodeIsSlave(myself) && myself->slaveof == node;
        // A slot being imported is exempt, since the client may have blocked here through ASKING
        // while another node still owns the slot.
        if (node != myself && state->importing_slots_from[slot] == nullptr && !fReadFromMaster) {
            if (node == nullptr)
                clusterRedirectClient(c, nullptr, slot, CLUSTER_REDIR_DOWN_UNBOUND);
            else
                clusterRedirectClient(c, node, slot, CLUSTER_REDIR_MOVED);
            redirected = 1;
        }
    }
    dictReleaseIterator(di);
    return redirected;
}

void askingCommand(client *c) {
    if (!g_pserver->cluster_enabled) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    // Opens only slots being imported, in getNodeByQuery; for other slots the routing is
    // unchanged.
    c->flags.fetch_or(CLIENT_ASKING_ONCE);
    addReply(c, shared.ok);
}

void readonlyCommand(client *c) {
    if (!g_pserver->cluster_enabled) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    // Takes effect only when this node is a replica of the slot's owner and the command does not
    // write; otherwise the client is still redirected.
    c->flags.fetch_or(CLIENT_READS_FROM_REPLICA);
    addReply(c, shared.ok);
}

// Unlike the two commands above it needs no cluster mode: clearing a flag that is not set does no
// harm, and the answer is OK.
void readwriteCommand(client *c) {
    c->flags.fetch_and(~CLIENT_READS_FROM_REPLICA);
    addReply(c, shared.ok);
}

// The table through which the rest of the server calls into cluster mode; a replacement function
// must keep the return meaning of the one it replaces.
const clusterHooks clusterServiceHooks = {
    .redirectIfNeeded = clusterRedirectIfNeeded,
    .redirectBlockedClientIfNeeded = clusterRedirectBlockedClientIfNeeded,
    .nodeCount = clusterNodeCount,
    .sendPublish = clusterSendPublish,
    .prefetchSlot = clusterPrefetchSlot,
};
