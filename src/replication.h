#pragma once
// Replication: the services the client, reply, dispatch and cron layers call (feeding
// replicas, the backlog, master links). The rooms below this floor reach them through
// subsystemhooks.h; the replication batch that groups the feeds is propagate.h's, and the
// replica client states are client.h's.
//
// Thread safety: requires the global lock unless it says otherwise; the backlog is also guarded
// by repl_backlog_lock for the threads that read it while sending.

#include "replbacklog.h"
#include "server.h"

void changeReplicationId();
void clearReplicationId2();
bool FActiveMaster(client *c);
quarvMaster *MasterInfoFromClient(client *c);
void replicationCacheMaster(quarvMaster *mi, client *c);
void replicationHandleMasterDisconnection(quarvMaster *mi);
void refreshGoodSlavesCount();
// Removes a client blocked in WAIT from the clients waiting for acknowledgements.
void unblockClientWaitingReplicas(client *c);
// The number of online replicas that acknowledged at least offset.
int replicationCountAcksByOffset(long long offset);

bool FBrokenLinkToMaster(int *pconnected = nullptr);
bool FInReplicaReplay();
// Whether this server takes writes as a master: it has no master, or it is an active replica.
bool iAmMaster();
// Whether this server expires its own keys instead of waiting for its master's deletions.
bool expireOwnKeys();

void processClientsWaitingReplicas();
void updateFailoverStatus();

void updateMasterAuth();
void replicationCron();
void replicationStartPendingFork();
void saveMasterStatusToStorage(bool fShutdown);

quarvMaster *replicationAddMaster(char *ip, int port);
void freeMasterInfo(quarvMaster *mi);
// "host port"
sds replicationMasterAddress(const quarvMaster *mi);

int updateGoodSlaves(long long val, long long prev, const char **err);
int updateMasterAuthConfig(sds val, sds prev, const char **err);

extern dictType replScriptCacheDictType, metadataDictType;
