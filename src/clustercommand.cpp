// CLUSTER and its subcommands.

#include "clustercommand.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "clusterbus.h"
#include "clusterconfig.h"
#include "clusterfailover.h"
#include "db.h"
#include "replies.h"
#include "serverlog.h"

namespace {

// HELP text handed to addReplyHelp without a count, so the closing nullptr is what ends the list
// and must stay last. Each subcommand is a syntax line followed by indented description lines. The
// dispatcher also accepts "slaves" as another spelling of REPLICAS, which is not listed here.
const char *const kHelp[] = {
    "ADDSLOTS <slot> [<slot> ...]",
    "    Assign slots to current node.",
    "BUMPEPOCH",
    "    Advance the cluster config epoch.",
    "COUNT-FAILURE-REPORTS <node-id>",
    "    Return number of failure reports for <node-id>.",
    "COUNTKEYSINSLOT <slot>",
    "    Return the number of keys in <slot>.",
    "DELSLOTS <slot> [<slot> ...]",
    "    Delete slots information from current node.",
    "FAILOVER [FORCE|TAKEOVER]",
    "    Promote current replica node to being a master.",
    "FORGET <node-id>",
    "    Remove a node from the cluster.",
    "GETKEYSINSLOT <slot> <count>",
    "    Return key names stored by current node in a slot.",
    "FLUSHSLOTS",
    "    Delete current node own slots information.",
    "INFO",
    "    Return information about the cluster.",
    "KEYSLOT <key>",
    "    Return the hash slot for <key>.",
    "MEET <ip> <port> [<bus-port>]",
    "    Connect nodes into a working cluster.",
    "MYID",
    "    Return the node id.",
    "NODES",
    "    Return cluster configuration seen by node. Output format:",
    "    <id> <ip:port> <flags> <master> <pings> <pongs> <epoch> <link> <slot> ...",
    "REPLICATE <node-id>",
    "    Configure current node as replica to <node-id>.",
    "RESET [HARD|SOFT]",
    "    Reset current node (default: soft).",
    "SET-CONFIG-EPOCH <epoch>",
    "    Set config epoch of current node.",
    "SETSLOT <slot> (IMPORTING|MIGRATING|STABLE|NODE <node-id>)",
    "    Set slot state.",
    "REPLICAS <node-id>",
    "    Return <node-id> replicas.",
    "SAVECONFIG",
    "    Force saving cluster configuration on disk.",
    "SLOTS",
    "    Return information about slots range mappings. Each range is made of:",
    "    start, end, master and replicas IP addresses, ports and ids",
    nullptr,
};

// Bus message type names, by type, as CLUSTER INFO's statistics name them.
const char *const kMessageTypeNames[CLUSTERMSG_TYPE_COUNT] = {
    "ping", "pong", "meet", "fail", "publish", "auth-req", "auth-ack", "update", "mfstart", "module",
};

// Shorthand for the cluster state. clusterCommand refuses to run with cluster support disabled
// before it reaches any helper, so the helpers use the pointer without checking it.
clusterState *cs() { return g_pserver->cluster; }

// Whether replies name nodes by their plain port: a plain-text client of a TLS cluster.
bool usePlainPort(client *c) {
    // A client without a connection counts as plain text. Without tls-cluster the answer is false,
    // and nodes are named by their main port.
    return g_pserver->tls_cluster && (c->conn == nullptr || connGetType(c->conn) != CONN_TYPE_TLS);
}

// Parses a slot argument. On bad input it has already sent the error, so a caller that gets -1
// must return without replying again. -1 cannot be mistaken for a slot, since valid ones run from
// 0 to CLUSTER_SLOTS - 1.
int getSlotOrReply(client *c, qobj *o) {
    long long slot;
    if (getLongLongFromObject(o, &slot) != C_OK || slot < 0 || slot >= CLUSTER_SLOTS) {
        addReplyError(c, "Invalid or out of range slot");
        return -1;
    }
    return static_cast<int>(slot);
}

// Finds a node by its full id. The lookup takes a bare pointer with no length, so an argument that
// is not exactly CLUSTER_NAMELEN bytes is turned away first. A wrong length and an unknown id both
// give null, and callers report them alike.
clusterNode *lookupNodeArg(qobj *o) {
    return sdslen(szFromObj(o)) == CLUSTER_NAMELEN ? clusterLookupNode(szFromObj(o)) : nullptr;
}

// Writes one SLOTS entry: start, end, the owner, then its replicas. Replicas flagged FAIL are left
// out, while those merely suspected (PFAIL) stay. The owner is listed whatever its flags, because
// the slots are still mapped to it.
void addNodeReplyForClusterSlot(client *c, const clusterNode *node, int start_slot, int end_slot, bool use_pport) {
    std::vector<const clusterNode *> replicas;
    for (const clusterNode *r : node->slaves) {
        if (!(r->flags & CLUSTER_NODE_FAIL)) replicas.push_back(r);
    }
    // The array length goes out before its elements, which is why the replicas are filtered into a
    // vector first. An owner with three replicas, one of them failed, gives 3 + 2 = 5 elements.
    addReplyArrayLen(c, 3 + static_cast<long>(replicas.size()));
    addReplyLongLong(c, start_slot);
    addReplyLongLong(c, end_slot);
    auto addNode = [&](const clusterNode *n) {
        addReplyArrayLen(c, 3);
        addReplyBulkCString(c, n->ip);
        // A node whose plain port is 0 falls back to its main port, even for a plain-text client.
        addReplyLongLong(c, use_pport && n->pport != 0 ? n->pport : n->port);
        addReplyBulkCBuffer(c, n->name, CLUSTER_NAMELEN);
    };
    addNode(node);
    for (const clusterNode *r : replicas) addNode(r);
}

void clusterReplyMultiBulkSlots(client *c) {
    const bool use_pport = usePlainPort(c);
    // The number of ranges is known only after the scan, so the outer array length is reserved
    // here and filled in at the end. With no slot assigned it becomes 0.
    replyDeferred slot_replylen = addReplyDeferredLen(c);
    // Counts ranges rather than distinct masters: a node owning 0-10 and 20-30 adds two.
    long num_masters = 0;
    int start = -1;
    // Runs one step past the last slot, where n is null, so that a range reaching the final slot
    // is closed too. Suppose A owns 0-99, 100-199 are unassigned and B owns the rest. Step 100
    // emits 0-99, step 200 opens B's range, and step CLUSTER_SLOTS emits it.
    for (int i = 0; i <= CLUSTER_SLOTS; i++) {
        const clusterNode *n = i < CLUSTER_SLOTS ? cs()->slots[i] : nullptr;
        if (start != -1 && (i == CLUSTER_SLOTS || n != cs()->slots[start])) {
            addNodeReplyForClusterSlot(c, cs()->slots[start], start, i - 1, use_pport);
            num_masters++;
            start = -1;
        }
        // Must come after the close above: when one owner's range ends exactly where another's
        // begins, the same step emits the old range and opens the new one.
        if (start == -1 && n != nullptr) start = i;
    }
    setDeferredArrayLen(c, slot_replylen, num_masters);
}

// Builds the INFO text as a new sds that the caller must free.
sds clusterGenInfo() {
    // Indexed directly by the cluster state, so the order here must match the numeric values of
    // that state.
    static const char *const kStates[] = {"ok", "fail", "needhelp"};
    int slots_assigned = 0, slots_ok = 0, slots_pfail = 0, slots_fail = 0;
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        const clusterNode *n = cs()->slots[j];
        if (n == nullptr) continue;
        slots_assigned++;
        // FAIL is tested before PFAIL, so a slot whose owner carries both flags is counted once.
        // The ok, pfail and fail counts therefore add up to the assigned count.
        if (n->flags & CLUSTER_NODE_FAIL)
            slots_fail++;
        else if (n->flags & CLUSTER_NODE_PFAIL)
            slots_pfail++;
        else
            slots_ok++;
    }
    // A replica reports its master's config epoch. It falls back to its own when its master is not
    // known.
    const uint64_t myepoch = (myself->flags & CLUSTER_NODE_SLAVE) && myself->slaveof != nullptr
                                 ? myself->slaveof->configEpoch
                                 : myself->configEpoch;
    sds info = sdscatprintf(sdsempty(),
                            "cluster_state:%s\r\n"
                            "cluster_slots_assigned:%d\r\n"
                            "cluster_slots_ok:%d\r\n"
                            "cluster_slots_pfail:%d\r\n"
                            "cluster_slots_fail:%d\r\n"
                            "cluster_known_nodes:%lu\r\n"
                            "cluster_size:%d\r\n"
                            "cluster_current_epoch:%llu\r\n"
                            "cluster_my_epoch:%llu\r\n",
                            kStates[cs()->state], slots_assigned, slots_ok, slots_pfail, slots_fail,
                            dictSize(cs()->nodes), cs()->size, static_cast<unsigned long long>(cs()->currentEpoch),
                            static_cast<unsigned long long>(myepoch));
    for (const char *dir : {"sent", "received"}) {
        // The first letter of the direction picks the counter array, so a renamed direction string
        // must still tell the two apart here.
        const long long *stats = dir[0] == 's' ? cs()->stats_bus_messages_sent : cs()->stats_bus_messages_received;
        long long total = 0;
        for (int i = 0; i < CLUSTERMSG_TYPE_COUNT; i++) {
            // Types with a zero count get no line, but the total for each direction is printed
            // even when it is 0.
            if (stats[i] == 0) continue;
            total += stats[i];
            info = sdscatprintf(info, "cluster_stats_messages_%s_%s:%lld\r\n", kMessageTypeNames[i], dir, stats[i]);
        }
        info = sdscatprintf(info, "cluster_stats_messages_%s:%lld\r\n", dir, total);
    }
    return info;
}

// ADDSLOTS and DELSLOTS: every slot checked before any changes.
void addOrDelSlots(client *c, bool add) {
    std::vector<unsigned char> seen(CLUSTER_SLOTS, 0);
    std::vector<int> slots;
    for (int j = 2; j < c->argc; j++) {
        // The dispatcher guarantees at least one slot argument. Any bad one ends the command here,
        // before a single slot has been touched.
        const int slot = getSlotOrReply(c, c->argv[j]);
        if (slot == -1) return;
        if (add && cs()->slots[slot] != nullptr) {
            addReplyErrorFormat(c, "Slot %d is already busy", slot);
            return;
        }
        if (!add && cs()->slots[slot] == nullptr) {
            addReplyErrorFormat(c, "Slot %d is already unassigned", slot);
            return;
        }
        // The test sees the value before the increment: the first mention reads 0 and passes, the
        // second reads 1 and is refused. The ownership checks above cannot catch ADDSLOTS 5 5,
        // because slot 5 is still unassigned both times while this loop runs.
        if (seen[slot]++ == 1) {
            addReplyErrorFormat(c, "Slot %d specified multiple times", slot);
            return;
        }
        slots.push_back(slot);
    }
    for (int slot : slots) {
        // Once the slot is assigned to this node or dropped, an earlier importing mark no longer
        // describes it.
        cs()->importing_slots_from[slot] = nullptr;
        const int retval = add ? clusterAddSlot(myself, slot) : clusterDelSlot(slot);
        // Busy, unassigned and repeated slots were ruled out by the first loop, so a failure here
        // means inconsistent cluster state, not bad input.
        serverAssert(retval == C_OK);
    }
    // Requested once for the whole batch, after the last slot has changed.
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    addReply(c, shared.ok);
}

// MIGRATING, IMPORTING and STABLE only set or clear the marks kept for the slot. NODE is the one
// action here that changes its owner.
void setslotCommand(client *c) {
    if (myself->flags & CLUSTER_NODE_SLAVE) {
        addReplyError(c, "Please use SETSLOT only with masters.");
        return;
    }
    const int slot = getSlotOrReply(c, c->argv[2]);
    if (slot == -1) return;
    const char *action = szFromObj(c->argv[3]);
    // Each action checks argc together with its name, because the dispatcher lets both 4 and 5
    // arguments through and argv[4] exists only with 5. A known action with the wrong count ends
    // in the error at the bottom.
    if (!strcasecmp(action, "migrating") && c->argc == 5) {
        if (cs()->slots[slot] != myself) {
            addReplyErrorFormat(c, "I'm not the owner of hash slot %u", slot);
            return;
        }
        clusterNode *n = lookupNodeArg(c->argv[4]);
        if (n == nullptr) {
            addReplyErrorFormat(c, "I don't know about node %s", szFromObj(c->argv[4]));
            return;
        }
        // The slot still belongs to this node after this. Only a later NODE action hands it over.
        cs()->migrating_slots_to[slot] = n;
    } else if (!strcasecmp(action, "importing") && c->argc == 5) {
        if (cs()->slots[slot] == myself) {
            addReplyErrorFormat(c, "I'm already the owner of hash slot %u", slot);
            return;
        }
        clusterNode *n = lookupNodeArg(c->argv[4]);
        if (n == nullptr) {
            addReplyErrorFormat(c, "I don't know about node %s", szFromObj(c->argv[4]));
            return;
        }
        cs()->importing_slots_from[slot] = n;
    } else if (!strcasecmp(action, "stable") && c->argc == 4) {
        cs()->importing_slots_from[slot] = nullptr;
        cs()->migrating_slots_to[slot] = nullptr;
    } else if (!strcasecmp(action, "node") && c->argc == 5) {
        clusterNode *n = lookupNodeArg(c->argv[4]);
        if (n == nullptr) {
            addReplyErrorFormat(c, "Unknown node %s", szFromObj(c->argv[4]));
            return;
        }
        // Giving the slot away while keys remain would leave them here under a slot that another
        // node serves. The check applies only when this node is the current owner and the target
        // is someone else.
        if (cs()->slots[slot] == myself && n != myself && countKeysInSlot(slot) != 0) {
            addReplyErrorFormat(c,
                                "Can't assign hashslot %d to a different node while I still hold keys for this hash "
                                "slot.",
                                slot);
            return;
        }
        // The migrating mark goes only when the slot is empty. Assigning a slot that still holds
        // 10 keys to this node itself leaves the mark in place, and STABLE is the way to clear it.
        if (countKeysInSlot(slot) == 0 && cs()->migrating_slots_to[slot] != nullptr)
            cs()->migrating_slots_to[slot] = nullptr;
        // The old owner is removed before the new one is added, so that the slot is free when it
        // is claimed. The result is ignored because the slot may have had no owner.
        clusterDelSlot(slot);
        clusterAddSlot(n, slot);
        // This is the end of an import: the node was marked as importing the slot and has just
        // become its owner. Assigning a slot that was not being imported takes no new epoch and
        // sends no broadcast.
        if (n == myself && cs()->importing_slots_from[slot] != nullptr) {
            // The new owner takes a fresh epoch so that its claim wins over the old owner's.
            if (clusterBumpConfigEpochWithoutConsensus() == C_OK)
                serverLog(LL_WARNING, "configEpoch updated after importing slot %d", slot);
            // Cleared whether or not the bump gave a new epoch. Ownership and epoch are both
            // settled before the broadcast below, so the message goes out with the final state.
            cs()->importing_slots_from[slot] = nullptr;
            // Every node learns the new owner now rather than at its next PING.
            clusterBroadcastPong(CLUSTER_BROADCAST_ALL);
        }
    } else {
        addReplyError(c, "Invalid CLUSTER SETSLOT action or number of arguments. Try CLUSTER HELP");
        return;
    }
    // Reached only by the actions that succeeded, since each error above returns first.
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
    addReply(c, shared.ok);
}

void meetCommand(client *c) {
    // Kept as long long and clamped before narrowing to int, so that an out-of-range number cannot
    // wrap into a plausible port. 4294973675 would narrow to 6379, but it is clamped to 65536 and
    // stays out of range.
    long long port, cport;
    if (getLongLongFromObject(c->argv[3], &port) != C_OK) {
        addReplyErrorFormat(c, "Invalid TCP base port specified: %s", szFromObj(c->argv[3]));
        return;
    }
    if (c->argc == 5) {
        if (getLongLongFromObject(c->argv[4], &cport) != C_OK) {
            addReplyErrorFormat(c, "Invalid TCP bus port specified: %s", szFromObj(c->argv[4]));
            return;
        }
    } else {
        // Without an explicit bus port, it is taken at the fixed offset from the base port.
        cport = port + CLUSTER_PORT_INCR;
    }
    // A handshake already in progress with that address is no error: the first one goes on.
    if (clusterStartHandshake(szFromObj(c->argv[2]), static_cast<int>(std::clamp(port, -1LL, 65536LL)),
                              static_cast<int>(std::clamp(cport, -1LL, 65536LL))) == 0 &&
        errno == EINVAL) {
        // Reached only for a zero return with errno EINVAL. The message names the address and base
        // port even if the bus port was the invalid part.
        addReplyErrorFormat(c, "Invalid node address specified: %s:%s", szFromObj(c->argv[2]),
                            szFromObj(c->argv[3]));
        return;
    }
    // OK means the request was accepted, not that the other node has joined: the handshake goes on
    // over the bus after this reply.
    addReply(c, shared.ok);
}

void replicasReply(client *c) {
    clusterNode *n = lookupNodeArg(c->argv[2]);
    if (n == nullptr) {
        addReplyErrorFormat(c, "Unknown node %s", szFromObj(c->argv[2]));
        return;
    }
    if (n->flags & CLUSTER_NODE_SLAVE) {
        addReplyError(c, "The specified node is not a master");
        return;
    }
    const bool use_pport = usePlainPort(c);
    addReplyArrayLen(c, static_cast<long>(n->slaves.size()));
    // Unlike SLOTS, this lists failed replicas as well. The array length above counts the same
    // unfiltered list, so a filter added here would have to change both.
    for (clusterNode *r : n->slaves) addReplyBulkSds(c, clusterGenNodeDescription(r, use_pport));
}

void replicateCommand(client *c) {
    clusterNode *n = lookupNodeArg(c->argv[2]);
    if (n == nullptr) {
        addReplyErrorFormat(c, "Unknown node %s", szFromObj(c->argv[2]));
        return;
    }
    if (n == myself) {
        addReplyError(c, "Can't replicate myself");
        return;
    }
    if (n->flags & CLUSTER_NODE_SLAVE) {
        addReplyError(c, "I can only replicate a master, not a replica.");
        return;
    }
    // Only a master has to be empty. A node that is already a replica may be pointed at another
    // master while it still holds data.
    if ((myself->flags & CLUSTER_NODE_MASTER) && (myself->numslots != 0 || g_pserver->db[0]->size() != 0)) {
        addReplyError(c, "To set a master the node must be empty and without assigned slots.");
        return;
    }
    clusterSetMaster(n);
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    addReply(c, shared.ok);
}

// Handles three modes. The plain form asks the master to pause first, FORCE goes to the election
// without the master's help, and TAKEOVER skips the vote altogether.
void failoverCommand(client *c) {
    bool force = false, takeover = false;
    if (c->argc == 3) {
        if (!strcasecmp(szFromObj(c->argv[2]), "force")) {
            force = true;
        } else if (!strcasecmp(szFromObj(c->argv[2]), "takeover")) {
            takeover = true;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    // Read before the role check but not followed until both the role and null checks below have
    // passed.
    clusterNode *master = myself->slaveof;
    if (myself->flags & CLUSTER_NODE_MASTER) {
        addReplyError(c, "You should send CLUSTER FAILOVER to a replica");
        return;
    }
    if (master == nullptr) {
        addReplyError(c, "I'm a replica but my master is unknown to me");
        return;
    }
    // The plain form needs the master's cooperation over its link, so the master must be connected
    // and not failed. FORCE and TAKEOVER skip this test because neither sends the master anything
    // here.
    if (!force && !takeover && ((master->flags & CLUSTER_NODE_FAIL) || master->link == nullptr)) {
        addReplyError(c, "Master is down or failed, please use CLUSTER FAILOVER FORCE");
        return;
    }
    // Drops what an earlier attempt left behind. It has to run before the new deadline and start
    // flag are set, or it would wipe them out.
    resetManualFailover();
    // The deadline of this attempt, in milliseconds on the cluster clock.
    cs()->mf_end = clusterClock() + kManualFailoverTimeoutMs;
    if (takeover) {
        // No votes: the operator vouches that no other replica takes these slots meanwhile.
        serverLog(LL_WARNING, "Taking over the master (user request).");
        clusterBumpConfigEpochWithoutConsensus();
        clusterFailoverReplaceYourMaster();
    } else if (force) {
        // The master may be gone: the election need not wait for its offset.
        serverLog(LL_WARNING, "Forced failover user request accepted.");
        cs()->mf_can_start = 1;
    } else {
        serverLog(LL_WARNING, "Manual failover user request accepted.");
        // The link was checked above. Without one this call would send nothing, and the attempt
        // could only run out its time.
        clusterSendMFStart(master);
    }
    // For the plain and FORCE forms, OK says that the failover has been started, not that this
    // node is already a master.
    addReply(c, shared.ok);
}

void forgetCommand(client *c) {
    clusterNode *n = lookupNodeArg(c->argv[2]);
    if (n == nullptr) {
        addReplyErrorFormat(c, "Unknown node %s", szFromObj(c->argv[2]));
        return;
    }
    if (n == myself) {
        addReplyError(c, "I tried hard but I can't forget myself...");
        return;
    }
    // A replica has to be given another master before it can forget the present one.
    if ((myself->flags & CLUSTER_NODE_SLAVE) && myself->slaveof == n) {
        addReplyError(c, "Can't forget my master!");
        return;
    }
    // The blacklist entry is made from the node, so it must come before the node is deleted. It
    // keeps gossip from peers that still know the node from adding it straight back.
    clusterBlacklistAddNode(n);
    clusterDelNode(n);
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    addReply(c, shared.ok);
}

// Meant for a node that is still alone, where no peer's epoch can conflict with the chosen one.
void setConfigEpochCommand(client *c) {
    long long epoch;
    // The helper has already replied when parsing fails.
    if (getLongLongFromObjectOrReply(c, c->argv[2], &epoch, nullptr) != C_OK) return;
    if (epoch < 0) {
        addReplyErrorFormat(c, "Invalid config epoch specified: %lld", epoch);
    } else if (dictSize(cs()->nodes) > 1) {
        addReplyError(c, "The user can assign a config epoch only when the node does not know any other node.");
    } else if (myself->configEpoch != 0) {
        addReplyError(c, "Node config epoch is already non-zero");
    } else {
        // An epoch of 0 is accepted but leaves the node as it was, so the command can still be
        // used again afterwards.
        myself->configEpoch = static_cast<uint64_t>(epoch);
        serverLog(LL_WARNING, "configEpoch set to %llu via CLUSTER SET-CONFIG-EPOCH",
                  static_cast<unsigned long long>(myself->configEpoch));
        // Keeps the current epoch from falling below this node's config epoch. Setting 5 on a
        // fresh node whose current epoch is 0 raises that to 5 as well, while a higher current
        // epoch is left alone.
        if (cs()->currentEpoch < myself->configEpoch) cs()->currentEpoch = myself->configEpoch;
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        addReply(c, shared.ok);
    }
}

void resetCommand(client *c) {
    // Stays 0 both for an explicit SOFT and when the argument is missing.
    int hard = 0;
    if (c->argc == 3) {
        if (!strcasecmp(szFromObj(c->argv[2]), "hard")) {
            hard = 1;
        } else if (strcasecmp(szFromObj(c->argv[2]), "soft") != 0) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    // Only a master is refused for holding keys. A replica's data is a copy of its master's, so it
    // may be reset while holding some.
    if ((myself->flags & CLUSTER_NODE_MASTER) && c->db->size() != 0) {
        addReplyError(c, "CLUSTER RESET can't be called with master nodes containing keys");
        return;
    }
    clusterReset(hard);
    addReply(c, shared.ok);
}

}  // namespace

// Dispatches on the subcommand name without regard to case. It reads argv[1] unchecked, so the
// caller must guarantee at least two arguments.
void clusterCommand(client *c) {
    if (!g_pserver->cluster_enabled) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    const char *sub = szFromObj(c->argv[1]);
    // Matches the name and the argument count together. A known subcommand with a wrong count
    // therefore falls through to the syntax error at the end, and the handlers can index argv
    // without checking that much again.
    auto is = [&](const char *name, bool argcOk) { return !strcasecmp(sub, name) && argcOk; };

    if (is("help", c->argc == 2)) {
        addReplyHelp(c, kHelp);
    } else if (is("meet", c->argc == 4 || c->argc == 5)) {
        meetCommand(c);
    } else if (is("nodes", c->argc == 2)) {
        sds nodes = clusterGenNodesDescription(0, usePlainPort(c));
        addReplyVerbatim(c, nodes, sdslen(nodes), "txt");
        sdsfree(nodes);
    } else if (is("myid", c->argc == 2)) {
        addReplyBulkCBuffer(c, myself->name, CLUSTER_NAMELEN);
    } else if (is("slots", c->argc == 2)) {
        clusterReplyMultiBulkSlots(c);
    } else if (is("flushslots", c->argc == 2)) {
        // Dropping the slots while keys exist would leave data in slots this node no longer
        // serves.
        if (g_pserver->db[0]->size() != 0) {
            addReplyError(c, "DB must be empty to perform CLUSTER FLUSHSLOTS.");
            return;
        }
        clusterDelNodeSlots(myself);
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        addReply(c, shared.ok);
    } else if (is("addslots", c->argc >= 3)) {
        addOrDelSlots(c, true);
    } else if (is("delslots", c->argc >= 3)) {
        addOrDelSlots(c, false);
    } else if (is("setslot", c->argc == 4 || c->argc == 5)) {
        setslotCommand(c);
    } else if (is("bumpepoch", c->argc == 2)) {
        // STILL means that no new epoch was taken. The epoch in the reply is read after the call,
        // so it is the current one in both cases.
        const int retval = clusterBumpConfigEpochWithoutConsensus();
        addReplyStatusFormat(c, "%s %llu", retval == C_OK ? "BUMPED" : "STILL",
                             static_cast<unsigned long long>(myself->configEpoch));
    } else if (is("info", c->argc == 2)) {
        sds info = clusterGenInfo();
        addReplyVerbatim(c, info, sdslen(info), "txt");
        sdsfree(info);
    } else if (is("saveconfig", c->argc == 2)) {
        if (clusterSaveConfig(1) == 0)
            addReply(c, shared.ok);
        else
            addReplyErrorFormat(c, "error saving the cluster node config: %s", strerror(errno));
    } else if (is("keyslot", c->argc == 3)) {
        sds key = szFromObj(c->argv[2]);
        // Computed from the key's bytes and length alone, so the key need not exist and may
        // contain zero bytes.
        addReplyLongLong(c, keyHashSlot(key, static_cast<int>(sdslen(key))));
    } else if (is("countkeysinslot", c->argc == 3)) {
        long long slot;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &slot, nullptr) != C_OK) return;
        // Checked while still a long long, before the cast to unsigned: -1 would otherwise turn
        // into a huge slot number.
        if (slot < 0 || slot >= CLUSTER_SLOTS) {
            addReplyError(c, "Invalid slot");
            return;
        }
        addReplyLongLong(c, countKeysInSlot(static_cast<unsigned int>(slot)));
    } else if (is("getkeysinslot", c->argc == 4)) {
        long long slot, maxkeys;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &slot, nullptr) != C_OK) return;
        if (getLongLongFromObjectOrReply(c, c->argv[3], &maxkeys, nullptr) != C_OK) return;
        if (slot < 0 || slot >= CLUSTER_SLOTS || maxkeys < 0) {
            addReplyError(c, "Invalid slot or number of keys");
            return;
        }
        // The count is capped by the keys actually in the slot, so the request cannot size the
        // vector. Asking for 1000000 keys from a slot holding 3 allocates room for 3.
        const unsigned int numkeys =
            static_cast<unsigned int>(std::min<long long>(maxkeys, countKeysInSlot(static_cast<unsigned int>(slot))));
        std::vector<qobj *> keys(numkeys);
        const unsigned int got = getKeysInSlot(static_cast<unsigned int>(slot), keys.data(), numkeys);
        // The reply length is the number of keys actually returned, which is also the bound of the
        // loop below.
        addReplyArrayLen(c, got);
        for (unsigned int j = 0; j < got; j++) {
            addReplyBulk(c, keys[j]);
            // The references handed out by getKeysInSlot belong to this loop, and each is released
            // once its key has been added to the reply.
            decrRefCount(keys[j]);
        }
    } else if (is("forget", c->argc == 3)) {
        forgetCommand(c);
    } else if (is("replicate", c->argc == 3)) {
        replicateCommand(c);
    } else if (is("slaves", c->argc == 3) || is("replicas", c->argc == 3)) {
        replicasReply(c);
    } else if (is("count-failure-reports", c->argc == 3)) {
        clusterNode *n = lookupNodeArg(c->argv[2]);
        if (n == nullptr) {
            addReplyErrorFormat(c, "Unknown node %s", szFromObj(c->argv[2]));
            return;
        }
        addReplyLongLong(c, clusterNodeFailureReportsCount(n));
    } else if (is("failover", c->argc == 2 || c->argc == 3)) {
        failoverCommand(c);
    } else if (is("set-config-epoch", c->argc == 3)) {
        setConfigEpochCommand(c);
    } else if (is("reset", c->argc == 2 || c->argc == 3)) {
        resetCommand(c);
    } else {
        // Takes both unknown names and known ones with the wrong number of arguments.
        addReplySubcommandSyntaxError(c);
    }
}
