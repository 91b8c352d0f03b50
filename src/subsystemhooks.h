#pragma once
// The services of the append-only file and of replication that the rooms below them call:
// the feeds propagation ends in, the flushes a reply or a command must wait for, the rewrite
// buffer the memory accounting counts, and what the keyspace, the client layer and dispatch
// ask replication about master links, replicas and WAIT. Those rooms stand under the two
// subsystems (README.md, "Floors"), so they reach them through this table. init.cpp defines
// it, constant-initialised with the functions of aof.h and replication.h, so it is complete
// before any code runs and never changes; an entry it leaves out fails the build
// (missing-field-initializers).
//
// Thread safety: the table is constant; any thread reads it without a lock. Each entry carries
// the name of the function it holds and keeps that function's rules (aof.h, replication.h).

#include <cstddef>

#include "server.h"

struct subsystemHooks {
    // The append-only file.
    void (*feedAppendOnlyFile)(quarvCommand *cmd, int dictid, qobj **argv, int argc);
    void (*aofFlushBeforeReplies)();
    unsigned long (*aofRewriteBufferSize)();

    // Replication: the stream and its backlog.
    void (*replicationFeedSlavesCore)(list *slaves, int dictid, qobj **argv, int argc);
    void (*flushReplBacklogToClients)();
    void (*feedReplicationBacklog)(const void *p, size_t len);
    void (*replicationFeedSlavesFromMasterStream)(char *buf, size_t buflen);
    long long (*getReplIndexFromOffset)(long long offset);
    void (*showLatestBacklog)();

    // Replication: masters, replicas and WAIT.
    bool (*FInReplicaReplay)();
    bool (*FActiveMaster)(client *c);
    bool (*FBrokenLinkToMaster)(int *pconnected);
    quarvMaster *(*MasterInfoFromClient)(client *c);
    void (*replicationCacheMaster)(quarvMaster *mi, client *c);
    void (*replicationHandleMasterDisconnection)(quarvMaster *mi);
    const char *(*replicationGetSlaveName)(client *c);
    void (*refreshGoodSlavesCount)();
    void (*unblockClientWaitingReplicas)(client *c);
    int (*replicationCountAcksByOffset)(long long offset);
    void (*replicaLeftSocketTransfer)(client *c);
};

// Defined in init.cpp.
extern const subsystemHooks g_subsystemHooks;
