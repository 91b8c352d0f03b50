#pragma once
// The nodes file, in which a cluster node keeps its view (identity, known nodes, slots,
// epochs) across restarts, the node-line text it shares with CLUSTER NODES, the lock that keeps
// a second server off the same file, and cluster start-up (clusterInit, the announced ports,
// the check of slot ownership against the keys loaded).
//
// Thread safety: requires the global lock. The file is read only at start-up and written on
// the thread holding the lock. The lock descriptor (g_pserver->cluster_config_file_lock_fd)
// stays open for the life of the process, closed only in forked children.
//
// The file is rewritten in place (padded, then truncated) rather than through a temporary
// file and a rename, because the lock is held on this inode: a crash in the middle of the
// write can leave a file the next start refuses as corrupt.

#include <cstdio>

#include "cluster.h"

// The line of one node (no newline), and the lines of every node without a flag of filter.
// use_pport: give the plain port where a node has one.
sds clusterGenNodeDescription(clusterNode *node, bool use_pport);
sds clusterGenNodesDescription(int filter, bool use_pport);
void clusterGenNodesSlotsInfo(int filter);
sds representClusterNodeFlags(sds ci, uint16_t flags);

// 0, or -1 with errno on a failed open, write or sync.
int clusterSaveConfig(int do_fsync);
// Stops the server with status 1 when the file cannot be written.
void clusterSaveConfigOrDie(int do_fsync);

// UnknownFlag: a node line names a flag this build does not know, which stops the server
// with a panic rather than as a corrupt file.
enum class NodesFileLoad { Loaded, Missing, Corrupt, UnknownFlag };
// Fills the cluster state from the file's text; the verdict is the caller's to act on. Requires:
// a state with no node. On a fault the state holds whatever was read before it.
NodesFileLoad clusterParseConfig(FILE *fp);
// C_OK when the file was loaded, C_ERR when there is none (missing or empty); stops the
// server on a corrupt or unreadable file.
int clusterLoadConfig(const char *filename);
// C_OK with the file locked for the life of the process, else C_ERR (logged).
int clusterLockConfig(const char *filename);

void deriveAnnouncedPorts(int *announced_port, int *announced_pport, int *announced_cport);
// Requires: cluster_enabled. Stops the server on any start-up failure.
void clusterInit();
// C_ERR when a database other than 0 holds keys; claims or imports the slots of keys loaded.
int verifyClusterConfigWithData();
