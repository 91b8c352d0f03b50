#pragma once
// Active replication: masters that replicate to each other. Every write an active replica
// feeds to its stream travels as RREPLAY, naming the instance that sent it, its command text,
// its database and the sender's MVCC timestamp; a receiver runs the command through a fake
// client of that sender, drops what carries its own UUID at any level, skips what is not newer
// than what it last took from that sender, and passes each accepted outermost RREPLAY on once
// to its own replicas. Also here: the UUID exchange and the pairing of a replica connection
// with one of this server's masters, the recovery of masters from a snapshot's facts, and the
// deletions of a master's stale keys.
//
// Thread safety: everything requires the global lock. RREPLAY runs on the master link's thread;
// the per-sender table and its fake clients are only touched under the global lock, and a fake
// client's lock is held while its buffer is filled and run. The nest state is per thread.
//
// Invariants: a sender's recorded timestamp never goes down; a thread's nesting returns to 0
// after every outermost RREPLAY and never exceeds ReplicaNestState::kMaxNesting.

#include <cstdint>

#include "client.h"
#include "db.h"
#include "qdb.h"
#include "replica.h"
#include "server.h"

// The depth of RREPLAY commands running on one thread, and whether any level was refused,
// which keeps the outermost one from being passed on.
class ReplicaNestState {
public:
    // A forward adds one level per hop: this bounds a chain of forwards in any topology.
    static constexpr int kMaxNesting = 64;

    // Enters a level; the outermost one clears the refusal. False, with the nest marked
    // refused, when kMaxNesting levels already run: the caller runs nothing.
    bool FPush();
    // Leaves a level. Requires: a level was entered.
    void Pop();
    void Cancel() { m_fCancelled = true; }
    bool FCancelled() const { return m_fCancelled; }
    bool FActive() const { return m_cnesting > 0; }
    bool FOutermost() const { return m_cnesting == 1; }
    // Whether the running level may be passed on: the outermost, with nothing refused.
    bool FRebroadcast() const { return m_cnesting == 1 && !m_fCancelled; }
    int depth() const { return m_cnesting; }

private:
    int m_cnesting = 0;
    bool m_fCancelled = false;
};

// RREPLAY uuid command-text [db [mvcc]].
void replicaReplayCommand(client *c);
// Whether the calling thread runs a command inside an RREPLAY.
bool FInReplicaReplay();
// The client the outermost RREPLAY running on the calling thread came in on (a master link, or
// the append-only loader), or null outside RREPLAY.
client *replicaReplayLink();

// Appends one RREPLAY of the command text (already in protocol form) to buf: five bulk strings,
// the name, the UUID text, the command, the database and the timestamp.
sds catRreplayCommand(sds buf, const unsigned char *uuid, const char *cmd, size_t cmdlen, int db, uint64_t mvcc);
// An active replica's feed of one of its own commands: advances the MVCC timestamp and appends
// the command wrapped in RREPLAY with this server's UUID. Requires: a batch is open.
void feedActiveReplicaCommand(int dictid, qobj **argv, int argc);

// REPLCONF uuid: records the replica's UUID and answers with this server's.
void processReplconfUuid(client *c, qobj *arg);
// Notes the address this server's link to mi reached, which pairs a replica connection with it.
void noteMasterLinkAddress(quarvMaster *mi, connection *conn);
// Whether the replica connection is the same instance as the master mi: its announced UUID is
// uuid (not all zero) and its peer address is the one this server's link to mi reached. A bare
// claimed UUID never qualifies.
bool FReplicaIsMasterInstance(client *replica, const quarvMaster *mi, const unsigned char *uuid);
// The same test against each of this server's masters (their live client's UUID, else the
// handshake's).
bool FReplicaIsOwnMaster(client *replica);
// This server's replica that is the same instance as mi's live master client, or null.
client *replicaFromMaster(quarvMaster *mi);
// Closes every replica but the one that is the same instance as mi (its handshake's UUID).
void disconnectSlavesExcept(const quarvMaster *mi);

// A key (and each member expiry) an active replica loaded, re-sent to its own replicas, which
// keep the newer version: TAMZO.MVCCRESTORE key mvcc expire-ms payload (the largest signed
// 64-bit value when the key has no expiry), and PEXPIREMEMBERAT key member ms. Nothing
// without replicas.
void replicationNotifyLoadedKey(quarvDb *db, qobj *key, qobj *val, long long expire);
void replicateSubkeyExpire(quarvDb *db, qobj *key, qobj *subkey, long long expire);

// After a load on an active replica: each master with no live link that the snapshot lists
// (host byte for byte and port) takes its id and offset, and a cached master from them.
void updateActiveReplicaMastersFromRsi(qdbSaveInfo *rsi);
// Replication cron: DEL of each master's stale keys, through the stream to the replica
// connection that is that master, then the maps are freed.
void sendStaleKeysToActiveMasters();
