#pragma once
// Cluster mode: this node's view of the cluster (the node table, the owner of each hash slot,
// the slots moving in and out, the epochs), every operation that changes that view, the
// cluster state "ok"/"fail", the periodic and before-sleep work, and the routing of commands
// to the node that serves their keys (MOVED, ASK, TRYAGAIN, CROSSSLOT, CLUSTERDOWN) with
// ASKING, READONLY and READWRITE. The nodes file and start-up are clusterconfig.h; the bus
// between nodes is clusterbus.h; the CLUSTER command is clustercommand.h. What the rooms below reach of it goes through clusterhooks.h.
//
// Thread safety: everything requires the global lock. The view changes on the thread holding
// it (thread 0 for the periodic and deferred work, the client's thread for CLUSTER); routing
// runs on the client's thread under the global lock too, which is why a cluster node serves
// no command on the lock-free read path. The deferred work (todo_before_sleep) is done on
// thread 0, which another thread that sets a bit wakes; a state update and a configuration
// save are also done by whichever server thread next goes to sleep, so that a client never
// meets the state from before its own cluster command.
//
// Invariants:
// - g_pserver->cluster->myself == myself, it is in `nodes`, carries CLUSTER_NODE_MYSELF and
//   is never deleted.
// - slots[s] == n exactly when bit s of n->slots is set; n->numslots counts those bits.
// - A replica's `slaveof` lists it in its master's `slaves`, once.

#include <cstdint>
#include <vector>

#include "clusterhooks.h"
#include "server.h"
#include "slotindex.h"

#define CLUSTER_NAMELEN 40
#define CLUSTER_IPLEN 46  // 45 characters and the terminating zero
#define CLUSTER_PORT_INCR 10000  // the bus listens on the client port plus this

#define CLUSTER_OK 0
#define CLUSTER_FAIL 1

// Node flags; the names CLUSTER NODES and the nodes file use are in clusterconfig.cpp.
#define CLUSTER_NODE_MASTER 1
#define CLUSTER_NODE_SLAVE 2
#define CLUSTER_NODE_PFAIL 4
#define CLUSTER_NODE_FAIL 8
#define CLUSTER_NODE_MYSELF 16
#define CLUSTER_NODE_HANDSHAKE 32
#define CLUSTER_NODE_NOADDR 64
#define CLUSTER_NODE_MEET 128
#define CLUSTER_NODE_MIGRATE_TO 256
#define CLUSTER_NODE_NOFAILOVER 512

// Modules' cluster flags (g_pserver->cluster_module_flags): a module that keeps its own
// replication or routing turns off the replica's election and migration, or every redirection.
#define CLUSTER_MODULE_FLAG_NO_FAILOVER (1 << 1)
#define CLUSTER_MODULE_FLAG_NO_REDIRECTION (1 << 2)

// Deferred work bits (todo_before_sleep).
#define CLUSTER_TODO_HANDLE_FAILOVER (1 << 0)
#define CLUSTER_TODO_UPDATE_STATE (1 << 1)
#define CLUSTER_TODO_SAVE_CONFIG (1 << 2)
#define CLUSTER_TODO_FSYNC_CONFIG (1 << 3)
#define CLUSTER_TODO_HANDLE_MANUALFAILOVER (1 << 4)

// A manual failover not done this long after its request is given up (mf_end), on the
// replica and on the master alike.
constexpr long long kManualFailoverTimeoutMs = 5000;
// How long the master holds its clients' writes for a manual failover: twice the time the
// failover may take, so the pause never ends before the failover does.
constexpr long long kManualFailoverPauseMs = 10000;

// Redirection codes of getNodeByQuery.
#define CLUSTER_REDIR_NONE 0
#define CLUSTER_REDIR_CROSS_SLOT 1
#define CLUSTER_REDIR_UNSTABLE 2
#define CLUSTER_REDIR_ASK 3
#define CLUSTER_REDIR_MOVED 4
#define CLUSTER_REDIR_DOWN_STATE 5
#define CLUSTER_REDIR_DOWN_UNBOUND 6
#define CLUSTER_REDIR_DOWN_RO_STATE 7

#define CLUSTERMSG_TYPE_COUNT 10
#define CLUSTER_BLACKLIST_TTL 60  // seconds a forgotten node stays out of the table

struct clusterNode;

struct clusterNodeFailReport {
    clusterNode *node;  // the master that reported
    long long time;  // ms time of its last report
};

struct clusterNode {
    clusterNode() = default;
    clusterNode(const clusterNode &) = delete;
    clusterNode &operator=(const clusterNode &) = delete;

    long long ctime = 0;
    char name[CLUSTER_NAMELEN] = {};  // not zero-terminated
    int flags = 0;
    uint64_t configEpoch = 0;
    unsigned char slots[CLUSTER_SLOTS / 8] = {};
    sds slots_info = nullptr;  // only while a node description is being built
    int numslots = 0;
    std::vector<clusterNode *> slaves;  // in the order they were added
    clusterNode *slaveof = nullptr;
    long long ping_sent = 0;
    long long pong_received = 0;
    long long data_received = 0;
    long long fail_time = 0;
    long long voted_time = 0;
    long long repl_offset_time = 0;
    long long orphaned_time = 0;
    long long repl_offset = 0;
    char ip[CLUSTER_IPLEN] = {};
    int port = 0;
    int pport = 0;
    int cport = 0;
    clusterLink *link = nullptr;  // the outgoing bus link (clusterbus.h)
    std::vector<clusterNodeFailReport> fail_reports;
};

struct clusterState {
    clusterState() = default;
    clusterState(const clusterState &) = delete;
    clusterState &operator=(const clusterState &) = delete;

    clusterNode *myself = nullptr;
    uint64_t currentEpoch = 0;
    int state = CLUSTER_FAIL;
    int size = 1;
    dict *nodes = nullptr;  // name (sds of 40 bytes) -> node; owns the nodes
    dict *nodes_black_list = nullptr;  // name -> Unix time (seconds) until which it stays out
    clusterNode *migrating_slots_to[CLUSTER_SLOTS] = {};
    clusterNode *importing_slots_from[CLUSTER_SLOTS] = {};
    clusterNode *slots[CLUSTER_SLOTS] = {};
    long long failover_auth_time = 0;
    int failover_auth_count = 0;
    int failover_auth_sent = 0;
    int failover_auth_rank = 0;
    uint64_t failover_auth_epoch = 0;
    int cant_failover_reason = 0;
    long long mf_end = 0;
    clusterNode *mf_slave = nullptr;
    long long mf_master_offset = -1;
    int mf_can_start = 0;
    uint64_t lastVoteEpoch = 0;
    int todo_before_sleep = 0;
    long long stats_bus_messages_sent[CLUSTERMSG_TYPE_COUNT] = {};
    long long stats_bus_messages_received[CLUSTERMSG_TYPE_COUNT] = {};
    long long stats_pfail_nodes = 0;
};

// This node's entry (g_pserver->cluster->myself).
extern clusterNode *myself;

// The cluster's wall clock in milliseconds; tests replace it.
extern long long (*clusterClock)();

// A fresh state with no node, and its release with every node. Requires: the global lock.
clusterState *createClusterState();
void freeClusterState(clusterState *state);

// ---- Node table ----

// A node not yet in the table; a null name gets 40 random hexadecimal characters.
clusterNode *createClusterNode(const char *name, int flags);
void freeClusterNode(clusterNode *n);
// Requires: the name is not in the table (asserted).
void clusterAddNode(clusterNode *n);
void clusterDelNode(clusterNode *n);
clusterNode *clusterLookupNode(const char *name);
void clusterRenameNode(clusterNode *n, const char *newname);
// C_ERR when already a replica of master / not one.
int clusterNodeAddSlave(clusterNode *master, clusterNode *slave);
int clusterNodeRemoveSlave(clusterNode *master, clusterNode *slave);
int clusterCountNonFailingSlaves(const clusterNode *n);
bool clusterMastersHaveSlaves();
void clusterSetNodeAsMaster(clusterNode *n);

// ---- Failure reports ----

// 1 for a new report, 0 when sender's report was refreshed.
int clusterNodeAddFailureReport(clusterNode *failing, clusterNode *sender);
void clusterNodeCleanupFailureReports(clusterNode *n);
int clusterNodeDelFailureReport(clusterNode *n, clusterNode *sender);
int clusterNodeFailureReportsCount(clusterNode *n);

// ---- Slots ----

bool bitmapTestBit(const unsigned char *bitmap, int pos);
void bitmapSetBit(unsigned char *bitmap, int pos);
void bitmapClearBit(unsigned char *bitmap, int pos);
// Each returns the bit's old value.
bool clusterNodeSetSlotBit(clusterNode *n, int slot);
bool clusterNodeClearSlotBit(clusterNode *n, int slot);
bool clusterNodeGetSlotBit(const clusterNode *n, int slot);
// C_ERR when the slot has an owner already / none.
int clusterAddSlot(clusterNode *n, int slot);
int clusterDelSlot(int slot);
int clusterDelNodeSlots(clusterNode *n);
void clusterCloseAllSlots();

// ---- Epochs ----

uint64_t clusterGetMaxEpoch();
// C_OK when this node's config epoch was raised to a new current epoch.
int clusterBumpConfigEpochWithoutConsensus();
void clusterHandleConfigEpochCollision(clusterNode *sender);
void clusterUpdateSlotsConfigWith(clusterNode *sender, uint64_t senderConfigEpoch, const unsigned char *slots);

// ---- Blacklist of forgotten nodes ----

void clusterBlacklistAddNode(clusterNode *n);
void clusterBlacklistCleanup();
bool clusterBlacklistExists(const char *name);

// ---- Joining and roles ----

// 1 when a handshake node was made; 0 with errno EINVAL (bad address or port) or EAGAIN
// (a handshake with that address and ports is in progress).
int clusterStartHandshake(const char *ip, int port, int cport);
bool clusterHandshakeInProgress(const char *ip, int port, int cport);
// This node follows n. Requires: n is not myself, myself serves no slot.
void clusterSetMaster(clusterNode *n);
void clusterReset(int hard);
void clusterUpdateMyselfFlags();
// The one replication master record in cluster mode, or null.
quarvMaster *getFirstMaster();
// Ends any manual failover in progress; a master that paused its clients for it (mf_slave set)
// lifts the pause.
void resetManualFailover();

// ---- State and periodic work ----

void clusterDoBeforeSleep(int flags);
void clusterUpdateState();
void clusterCron();
void clusterBeforeSleep();
unsigned long clusterNodeCount();

// ---- Routing ----

// The node that must serve the command (myself when it runs here), or null; the code says
// which reply clusterRedirectClient sends.
clusterNode *getNodeByQuery(client *c, quarvCommand *cmd, qobj **argv, int argc, int *hashslot, int *error_code);
// Loads the routing table's entries for slot into the cache; safe without any lock.
void clusterPrefetchSlot(int slot);
void clusterRedirectClient(client *c, clusterNode *n, int hashslot, int error_code);
bool clusterRedirectIfNeeded(client *c);
// 1 after redirecting a client blocked on keys that another node now serves (the caller
// unblocks it).
int clusterRedirectBlockedClientIfNeeded(client *c);

void askingCommand(client *c);
void readonlyCommand(client *c);
void readwriteCommand(client *c);

// This room's services for the rooms below it; initServer installs them.
extern const clusterHooks clusterServiceHooks;

extern dictType clusterNodesDictType, clusterNodesBlackListDictType;
