#pragma once
// tamzo-cli --cluster: the cluster manager. It talks to every node over a blocking connection
// of its own, builds a model of the cluster from one node's CLUSTER NODES (that node's view
// names the others, each then asked for its own view), prints it and drives the subcommands
// of its table. The check itself lives in quarv-cli-cpphelper.
//
// A node's own line is trusted only within bounds: a slot number outside 0..16383 or a range
// whose first slot is above its last fails the load, since the model indexes a fixed array
// by slot.
//
// Thread rules: single-threaded. One subcommand runs per process; the manager's state
// (`cluster_manager`) lives from the dispatch to the end of the process.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hiquarv.h"

#define CLUSTER_MANAGER_SLOTS 16384

// Node flag bits.
#define CLUSTER_MANAGER_FLAG_MYSELF (1 << 0)
#define CLUSTER_MANAGER_FLAG_SLAVE (1 << 1)
#define CLUSTER_MANAGER_FLAG_FRIEND (1 << 2)
#define CLUSTER_MANAGER_FLAG_NOADDR (1 << 3)
#define CLUSTER_MANAGER_FLAG_DISCONNECT (1 << 4)
#define CLUSTER_MANAGER_FLAG_FAIL (1 << 5)

// The fix bit of clusterManagerCommand.flags, set by the fix subcommand (the option bits are
// in cli_options.h), and the colour bit, set when TERM holds "xterm".
#define CLUSTER_MANAGER_CMD_FLAG_FIX (1 << 0)
#define CLUSTER_MANAGER_CMD_FLAG_COLOR (1 << 8)

// clusterManagerLog levels.
#define CLUSTER_MANAGER_LOG_LVL_INFO 1
#define CLUSTER_MANAGER_LOG_LVL_WARN 2
#define CLUSTER_MANAGER_LOG_LVL_ERR 3
#define CLUSTER_MANAGER_LOG_LVL_SUCCESS 4

// clusterManagerMoveSlot options.
#define CLUSTER_MANAGER_OPT_COLD (1 << 1)     // no migrating/importing states, no owner broadcast
#define CLUSTER_MANAGER_OPT_UPDATE (1 << 2)   // update the model's slot bytes after the move
#define CLUSTER_MANAGER_OPT_QUIET (1 << 6)    // no progress line
#define CLUSTER_MANAGER_OPT_VERBOSE (1 << 7)  // a dot per migrated key

// clusterManagerNodeLoadInfo options: also make a friend of every other node line.
#define CLUSTER_MANAGER_OPT_GETFRIENDS (1 << 0)

// An open slot of a node: the slot and the ID of the node on the other side.
struct clusterManagerSlotPeer {
    int slot;
    std::string node_id;
};

struct clusterManagerNode {
    clusterManagerNode(std::string ip_, int port_) : ip(std::move(ip_)), port(port_) {}
    ~clusterManagerNode();
    clusterManagerNode(const clusterManagerNode &) = delete;
    clusterManagerNode &operator=(const clusterManagerNode &) = delete;

    quarvContext *context = nullptr;  // owned; closed with the node
    std::string name;                 // empty until a CLUSTER NODES line names it
    std::string ip;
    int port;
    uint64_t current_epoch = 0;  // the config epoch of CLUSTER NODES
    long long ping_sent = 0, ping_recv = 0;
    int flags = 0;
    std::vector<std::string> flags_str;
    std::string replicate;  // master's ID, empty for none
    int dirty = 0;          // create has planned a role not yet pushed to the node
    std::array<uint8_t, CLUSTER_MANAGER_SLOTS> slots{};
    int slots_count = 0;
    int replicas_count = 0;
    // The other nodes of this node's view; only between parsing and loading.
    std::vector<std::unique_ptr<clusterManagerNode>> friends;
    std::vector<clusterManagerSlotPeer> migrating;
    std::vector<clusterManagerSlotPeer> importing;
    float weight = 1.0f;
    int balance = 0;
};

struct clusterManager {
    // The cluster as loaded; the first is the node the subcommand was pointed at.
    std::vector<std::unique_ptr<clusterManagerNode>> nodes;
    std::vector<std::string> errors;  // problems the check found, in order
    int unreachable_masters = 0;
};

extern clusterManager cluster_manager;

// Stores the subcommand of --cluster and sets the colour bit when TERM holds "xterm".
void createClusterManagerCommand(const char *cmdname, int argc, char **argv);
// Runs the --cluster subcommand: looks it up, checks its arity, runs it and exits with 0
// when it succeeded and 1 otherwise.
[[noreturn]] void clusterManagerMode();

// "host:port" or "host:port@bus" split in place at the last "@" and the last ":"; 0 without
// a ":". bus_port may be null.
int parseClusterNodeAddress(char *addr, char **ip, int *port, int *bus_port);
// One "host:port" argument, or a host and a port as two; 0 when the host is missing or the
// port is 0.
int getClusterHostFromCmdArgs(int argc, char **argv, char **ip, int *port);
// The refusal of an address argument that getClusterHostFromCmdArgs could not read.
void clusterManagerPrintInvalidAddress();

// printf-style output on standard output, in the level's colour when the colour bit is set.
void clusterManagerLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define clusterManagerLogInfo(...) clusterManagerLog(CLUSTER_MANAGER_LOG_LVL_INFO, __VA_ARGS__)
#define clusterManagerLogErr(...) clusterManagerLog(CLUSTER_MANAGER_LOG_LVL_ERR, __VA_ARGS__)
#define clusterManagerLogWarn(...) clusterManagerLog(CLUSTER_MANAGER_LOG_LVL_WARN, __VA_ARGS__)
#define clusterManagerLogOk(...) clusterManagerLog(CLUSTER_MANAGER_LOG_LVL_SUCCESS, __VA_ARGS__)
// Records a problem the check found and logs it at error level with a newline.
void clusterManagerOnError(const std::string &err);

// Connects, secures and authenticates the node; 1 or 0 (the reason already printed).
int clusterManagerNodeConnect(clusterManagerNode *node);
// 0 for a missing or error reply: an error's text goes to *err when err is given, else it
// is logged; 1 otherwise.
int clusterManagerCheckQuarvReply(const clusterManagerNode *node, const quarvReply *r, std::string *err);
// Fills the node from a CLUSTER NODES text: its own line, and with GETFRIENDS a friend for
// every other line. 1, or 0 for a malformed text (the message already printed).
int clusterManagerParseNodes(clusterManagerNode *node, const char *text, int opts);
// Sends CLUSTER NODES and parses the reply; 0 with the error text in *err for an error reply.
int clusterManagerNodeLoadInfo(clusterManagerNode *node, int opts, std::string *err);
// Loads the cluster from the subcommand's address arguments ("host:port", or a host and a
// port); a bad address prints the invalid-arguments message. 1 or 0.
int clusterManagerLoadFromArgs(int argc, char **argv);
// Loads the whole cluster as seen from the node, which becomes the first of the list (or is
// freed on failure); 1 or 0.
int clusterManagerLoadInfoFromNode(std::unique_ptr<clusterManagerNode> node);
// The first loaded node with that ID, compared lowercased; null when none.
clusterManagerNode *clusterManagerNodeByName(const char *name);

std::string clusterManagerNodeFlagString(const clusterManagerNode *node);
std::string clusterManagerNodeSlotsString(const clusterManagerNode *node);
std::string clusterManagerNodeInfo(const clusterManagerNode *node, int indent);
void clusterManagerShowNodes();
void clusterManagerShowClusterInfo();
// The slot ranges create gives its masters, in order: even shares, the last up to 16383.
std::vector<std::pair<long, long>> clusterManagerSlotRanges(int masters);
// Marks in `covered` every slot some loaded node serves and that is not yet marked; returns
// how many it marked.
int clusterManagerGetCoveredSlots(uint8_t *covered);

// ---- Slot operations: one CLUSTER subcommand on one node each. Failures are 0 (-1 for the
// key count) and leave what was already changed; errors are logged unless an error place
// is given.

// CLUSTER SETSLOT <slot> <state> <other's ID>.
int clusterManagerSetSlot(clusterManagerNode *node, const clusterManagerNode *other, int slot, const char *state,
                          std::string *err);
int clusterManagerClearSlotStatus(clusterManagerNode *node, int slot);
int clusterManagerCountKeysInSlot(clusterManagerNode *node, int slot);
// CLUSTER DELSLOTS, whose refusal is forgiven when nobody owns the slot.
int clusterManagerDelSlot(clusterManagerNode *node, int slot);
// The loaded node that the node's CLUSTER SLOTS names as the slot's owner; null for none.
clusterManagerNode *clusterManagerGetSlotOwner(clusterManagerNode *node, int slot, std::string *err);
// Gives the slot to the owner in one transaction (DELSLOTS, ADDSLOTS, optionally SETSLOT
// STABLE, BUMPEPOCH); only the ADDSLOTS result decides.
int clusterManagerSetSlotOwner(clusterManagerNode *owner, int slot, int do_clear);
// Moves the slot's keys from source to target in MIGRATE batches of `pipeline` keys and,
// unless cold, opens the slot on both first and tells every master the new owner after.
int clusterManagerMoveSlot(clusterManagerNode *source, clusterManagerNode *target, int slot, int opts,
                           std::string *err);

// ---- Repairs run by the check with the fix bit.

// Among the masters of the list, the one with most keys in the slot (the first on ties);
// null when one of them fails to answer, its error in *err when given.
clusterManagerNode *clusterManagerGetNodeWithMostKeysInSlot(const std::vector<clusterManagerNode *> &nodes, int slot,
                                                            std::string *err);
// Closes a slot left migrating or importing, moving its keys to one owner.
int clusterManagerFixOpenSlot(int slot);
// Gives a slot that several masters claim (by serving it or by holding its keys) to one.
int clusterManagerFixMultipleSlotOwners(int slot, const std::vector<clusterManagerNode *> &owners);
// The slots of the list in the slot-range form of a node's slots, then a newline.
void clusterManagerPrintSlotsList(const std::vector<int> &slots);
// The masters: loaded nodes without the replica bit.
std::vector<clusterManagerNode *> clusterManagerMasters();
// Ends the process with a warning when masters could not be loaded, unless the option
// that accepts them was given: a fix would hand their slots to others.
void clusterManagerRefuseUnreachableMasters(const char *what);
