#pragma once
// tamzo-cli --cluster: the subcommands that move data in bulk. `reshard` moves a number of
// slots from chosen masters to one, asking for what the options leave open; `rebalance`
// evens the slots out by per-master weights; `import` copies a stand-alone server's keys onto
// their slots' owners with MIGRATE; `backup` saves the layout (nodes.json) and every master's
// snapshot. They work on the model that cli_cluster loads and move slots with its slot move.
//
// Prompts read standard input one byte at a time, so that a later question sees exactly the
// lines after the ones already answered.
//
// Thread rules: single-threaded, like the rest of the manager.

#include <string>
#include <vector>

#include "cli_cluster.h"

struct clusterManagerReshardTableItem {
    clusterManagerNode *source;
    int slot;
};

// The slots to take from each source to move `numslots` in all: the sources by slot count,
// largest first, each giving its share of numslots (rounded up for the first, down for the
// others) from its lowest slots on, never more than numslots items. Sorts `sources`.
std::vector<clusterManagerReshardTableItem> clusterManagerComputeReshardTable(
    std::vector<clusterManagerNode *> *sources, int numslots);

// Sets each master's balance (slots held minus slots its weight earns it of the 16384) and
// spreads the rounding surplus over the masters at or below their share, so that the
// balances add up to 0. Returns 1 when some master is off its share by more than
// `threshold` percent (a master without slots: when it earns 2 or more), 0 otherwise and
// always for a threshold of 0 or less. Requires: a positive total weight.
int clusterManagerComputeBalances(const std::vector<clusterManagerNode *> &masters, float threshold);

// s as a JSON string literal, quotes included: '"', '\\' and control characters escaped.
std::string clusterManagerJsonString(const std::string &s);

// The subcommands; 1 for success, 0 for failure.
int clusterManagerCommandReshard(int argc, char **argv);
int clusterManagerCommandRebalance(int argc, char **argv);
int clusterManagerCommandImport(int argc, char **argv);
int clusterManagerCommandBackup(int argc, char **argv);

// The snapshot download backup runs over a node's own connection into the backup directory:
// the client's entry sets it (it lives with the modes, outside the manager's library). It
// returns 1, or 0 for a node it refuses; an I/O error ends the process.
extern int (*clusterManagerSnapshotDownload)(clusterManagerNode *node);
