#pragma once
// Replication, the replica's side: the masters this server follows (one record each in
// g_pserver->masters), the link to each (connection, handshake, PSYNC), the payload of a full
// resynchronisation, and the master client that applies the master's stream. A lost master
// client is kept as the cached master, so that the next link can resume by partial
// resynchronisation from the offset it had applied.
//
// Thread safety: everything requires the global lock. A record's transfer connection belongs
// to the thread that made it (ielReplTransfer) and its events run there; the master client
// belongs to its own thread (iel) and is freed only there; another thread that must drop it
// makes a cached clone of it instead.
//
// Invariants: a record has at most one of `master` and `cached_master` during a
// resynchronisation attempt; `repl_transfer_s` is set from the connect until the payload is
// loaded; `master` exists only in REPL_STATE_CONNECTED.

#include <map>
#include <vector>

#include "anet.h"
#include "client.h"
#include "server.h"

class SnapshotPayloadParseState;

// Link states of a master record (repl_state; REPL_STATE_NONE is client.h's 0).
#define REPL_STATE_CONNECT 1  // a connection must be made (now or by the cron)
#define REPL_STATE_CONNECTING 2  // non-blocking connect in progress
#define REPL_STATE_RETRY_NOREPLPING 3  // the master knows no REPLPING: PING instead
#define REPL_STATE_RECEIVE_PING_REPLY 4  // first handshake state
#define REPL_STATE_SEND_HANDSHAKE 5
#define REPL_STATE_RECEIVE_AUTH_REPLY 6
#define REPL_STATE_RECEIVE_PORT_REPLY 7
#define REPL_STATE_RECEIVE_IP_REPLY 8
#define REPL_STATE_RECEIVE_CAPA_REPLY 9
#define REPL_STATE_RECEIVE_UUID 10
#define REPL_STATE_SEND_PSYNC 11
#define REPL_STATE_RECEIVE_PSYNC_REPLY 12  // last handshake state
#define REPL_STATE_TRANSFER 13  // receiving the payload of a full resynchronisation
#define REPL_STATE_CONNECTED 14  // the master client applies the stream

// The end mark of a payload streamed without a size ("$EOF:<mark>").
#define REPL_EOF_MARK_SIZE 40

struct quarvMaster {
    quarvMaster() = default;
    quarvMaster(const quarvMaster &) = delete;
    quarvMaster &operator=(const quarvMaster &) = delete;

    char *masteruser = nullptr;  // copies of masteruser and masterauth
    sds masterauth = nullptr;
    sds masterhost = nullptr;  // null once the record is being removed
    int masterport = 6379;
    client *cached_master = nullptr;
    client *master = nullptr;
    char master_replid[CONFIG_RUN_ID_SIZE + 1] = {};  // from +FULLRESYNC; empty when malformed
    long long master_initial_offset = -1;
    bool isActive = false;  // the master announced active-replica
    bool isRocksdbSnapshotRepl = false;  // the master announced rocksdb-snapshot-save
    int repl_state = REPL_STATE_NONE;
    long long repl_transfer_size = -1;  // -1 before the size line; 0 for an end-marked payload
    long long repl_transfer_read = 0;
    long long repl_transfer_last_fsync_off = 0;
    connection *repl_transfer_s = nullptr;
    int repl_transfer_fd = -1;
    char *repl_transfer_tmpfile = nullptr;
    time_t repl_transfer_lastio = 0;
    time_t repl_down_since = 0;
    unsigned char master_uuid[16] = {};
    // The address this server's link to the master reached; pairs a replica connection with it.
    char master_peer_ip[NET_IP_STR_LEN] = {};
    // Active replication: the merge threshold of a load from this master (never advanced, so
    // no key is ever skipped) and the keys of the last load older than it and absent here, per
    // database, whose deletion the cron sends to this master.
    uint64_t mvccLastSync = 0;
    std::map<int, std::vector<qobj *>> *staleKeyMap = nullptr;
    int ielReplTransfer = -1;
    // DEBUG FORCE-MASTER's record: no host and no link; `master` is the debugging client,
    // which owns itself, and the record goes when that client does.
    bool fForced = false;
    // The payload is being loaded from repl_transfer_s, whose receive time-out bounds the
    // transfer meanwhile (the loader lets the global lock go while it serves events).
    bool fLoadingFromSocket = false;
    // An end-marked payload: its mark, and the last bytes received, compared with it.
    bool fEofMark = false;
    char eofmark[REPL_EOF_MARK_SIZE] = {};
    char lastbytes[REPL_EOF_MARK_SIZE] = {};
    // A storage fast sync's payload: the bytes not parsed yet and the parser they go to; both
    // exist only while such a transfer runs.
    sds bulkreadBuffer = nullptr;
    SnapshotPayloadParseState *parseState = nullptr;
};

// REPLICAOF host port | NO ONE | REMOVE host port, and SLAVEOF.
void replicaofCommand(client *c);

// Adds a master (or re-targets the single one) and starts connecting to it. Null, changing
// nothing, when a master of that host (any case) and port is already configured. Called from
// the configuration file before any event loop exists: the cron connects then.
quarvMaster *replicationAddMaster(char *ip, int port);
// Removes one master and frees its record; this server becomes a master with the last one.
void replicationUnsetMaster(quarvMaster *mi);
void freeMasterInfo(quarvMaster *mi);
// "host port"
sds replicationMasterAddress(const quarvMaster *mi);

// DEBUG FORCE-MASTER: c's commands are taken as a master link's from here on (c passes what
// only a master may send). With fRecord this server also counts c as its master, through a
// forced record at the head of the masters, until c is freed or unforced.
// Requires: the global lock.
void replicationForceMaster(client *c, bool fRecord);
// Undoes it: c's forced records go (a record of any other client or link stays) and c is an
// ordinary client again.
void replicationUnforceMaster(client *c);

// The record whose live master client c is, or null.
quarvMaster *MasterInfoFromClient(client *c);
// Whether c is the live master client of a link to a master (a forced record has none).
bool FActiveMaster(client *c);
// Turns the live master client, whose link was lost, into the cached master.
// Requires: c is owned by the calling thread.
void replicationCacheMaster(quarvMaster *mi, client *c);
// A connection-less cached master from this server's own id and offset (a master turning
// replica, or a replica restarted from its own snapshot), the stream at database dbid (-1:
// database 0): the master may accept a partial resynchronisation from there.
void replicationCacheMasterUsingMyself(quarvMaster *mi, int dbid);
// A connection-less cached master from the record's master_replid and master_initial_offset
// (an active replica restoring its masters from a snapshot's facts).
void replicationCacheMasterUsingMaster(quarvMaster *mi);
// The link of mi went down (mi may be null): back to CONNECT, reconnecting at once.
void replicationHandleMasterDisconnection(quarvMaster *mi);
// Abandons a handshake or transfer in progress (1), or does nothing (0); reconnect starts a
// new connection at once.
int cancelReplicationHandshake(quarvMaster *mi, int reconnect);
// Writes REPLCONF ACK with the applied offset to the master.
void replicationSendAck(quarvMaster *mi);
// The replica's half of the replication cron: time-outs, connections and acknowledgements.
void replicationCronMasters();

// Whether the links count as broken (fewer connected masters than replica-quorum, or with
// -1 any master not connected); the connected count goes through pconnected.
bool FBrokenLinkToMaster(int *pconnected = nullptr);
// A newline to every master whose link is receiving a payload, at most once a second, so
// that a long load here does not let it time the link out.
void replicationSendNewlineToMaster();

// ROLE's replica form, and INFO replication's per-master lines.
void addReplyReplicaRole(client *c);
sds catReplicaInfo(sds info);

// Re-copies masteruser and masterauth into every record.
void updateMasterAuth();
int updateMasterAuthConfig(sds val, sds prev, const char **err);
// Records the replication id (and at shutdown the offset), the stream database and the
// masters in the storage provider's metadata, when it has a metadata store.
void saveMasterStatusToStorage(bool fShutdown);
