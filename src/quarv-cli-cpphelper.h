#pragma once
// The cluster manager's check: whether the nodes agree on the slot configuration, slots left
// open by an interrupted migration, slots no node serves and, on request, slots claimed by
// several masters; and the release of the manager's state. It reads the model that
// cli_cluster loaded and asks the nodes over their own connections.
//
// Thread rules: single-threaded, like the rest of the manager.

#include <string>
#include <vector>

// The configuration signature of one CLUSTER NODES text: for each line with slot entries
// after its eight fields, the node ID, ":" and those entries that do not open with "["
// sorted and joined with ","; such lines sorted and joined with "|". Empty when no line has
// such entries.
std::string clusterManagerConfigSignature(const char *nodes_text);
// 1 when every loaded node gives the same non-empty signature (one node or none: always).
int clusterManagerIsConfigConsistent();
// Runs the check on the loaded cluster, printing the nodes first unless quiet; 1 when
// nothing was found wrong, 0 otherwise (and with no node loaded).
int clusterManagerCheckCluster(int quiet);
// Frees every loaded node with its connection, the error texts and the unreachable count.
void freeClusterManager();

struct clusterManagerNode;

// The score of a replica layout over the nodes grouped by address: 10000 for each replica on
// its master's address, and per master the number of its replicas sharing an address without
// it when there are two or more. With offenders, the replicas that cost something.
int clusterManagerGetAntiAffinityScore(const std::vector<std::vector<clusterManagerNode *>> &groups,
                                       std::vector<clusterManagerNode *> *offenders);
// Blocks until the loaded nodes agree on the configuration, printing a dot a second and,
// every time patience runs out, the links that look unreachable. Never gives up.
void clusterManagerWaitForClusterJoin();
