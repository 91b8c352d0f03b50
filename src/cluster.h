#pragma once
// Cluster mode: the services the server core calls (start-up, cron, before-sleep work, client
// redirection), and the DUMP payload with the commands that carry single values (DUMP,
// RESTORE, TAMZO.MVCCRESTORE), which work outside cluster mode too.
//
// A DUMP payload is the value's type code and body in the snapshot encoding, an aux field
// "mvcc-tstamp", a 2-byte little-endian version (9) and the CRC-64 of all preceding bytes,
// little-endian. Payloads are kept by clients and passed between nodes: the layout never
// changes.
//
// Thread safety: requires the global lock; createDumpPayload only reads the value and may run
// wherever the value may be read.

#include <cstdint>

#include "rio.h"
#include "server.h"

#define CLUSTER_SLOTS 16384

// The cluster's state. Only the fields of the hash-slot key index (slotindex.h), which owns
// them, exist yet.
struct clusterState {
    rax *slots_to_keys = nullptr;
    uint64_t slots_keys_count[CLUSTER_SLOTS] = {};
};

// The hash slot (0 to 16383) of a key: the CRC-16 of the key, or of the text between its
// first "{" and the next "}" when that text is not empty. Any thread.
unsigned int keyHashSlot(const char *key, int keylen);

#define QDB_DUMP_VERSION 9

// Writes the payload of o into payload, a stream over an empty buffer; the caller takes the
// buffer (payload->io.buffer.ptr). C_ERR for a value that has no encoding (a nested hash).
int createDumpPayload(rio *payload, const qobj *o, const qobj *key);
// 0 for a payload of at least 10 bytes whose version is at most ours and whose checksum
// matches (unless checksum validation is switched off), -1 otherwise.
int verifyDumpPayload(const unsigned char *p, size_t len);
void dumpCommand(client *c);
void restoreCommand(client *c);
void mvccrestoreCommand(client *c);

void clusterInit();

bool clusterRedirectIfNeeded(client *c);
// 1 after redirecting a client blocked on keys that another node now serves (the caller
// unblocks it).
int clusterRedirectBlockedClientIfNeeded(client *c);

void clusterBeforeSleep();
unsigned long clusterNodeCount();

void clusterCron();

struct clusterLink;
// Sends a PUBLISH over the bus on link, or to every connected node when link is null.
void clusterSendPublish(clusterLink *link, qobj *channel, qobj *message);
void migrateCloseTimedoutSockets();
int verifyClusterConfigWithData();
