#pragma once
// tamzo-cli's modes below the request/reply level: the snapshot download (--qdb), which asks
// for a full synchronisation as a replica would and writes the payload to a file or to
// standard output, and replica mode (--replica, or SYNC/PSYNC typed as a command), which
// discards the payload and prints every command the master streams as a CSV line.
//
// After SYNC the connection carries the raw payload and then the replication stream; it is
// never used for ordinary commands again. Payloads come either with a known length
// ("$<len>") or end-marked ("$EOF:<40-byte mark>"), the master sending newlines while it
// prepares. Progress messages go to standard error, so "-" gives a clean payload.
//
// Thread rules: single-threaded; they use the main connection, except the backup's download.

#include "hiquarv.h"

// "sending REPLCONF <option> <value>" on standard error, then the command; no reply is an
// I/O error (exit 1), an error reply is printed and otherwise ignored.
void sendReplconf(const char *option, const char *value);
void sendCapa();
void sendQdbOnly();
// Sends SYNC and reads the bulk-length line: the payload length, or 0 for an end-marked
// payload with the 40-byte mark stored in out_eof. Every failure ends the process.
unsigned long long sendSync(quarvContext *c, char *out_eof);
// Downloads the main connection's snapshot to config.qdb_filename ("-": standard output).
[[noreturn]] void getQDB();
struct clusterManagerNode;
// Downloads the node's snapshot over its own connection, which it closes, into the cluster
// manager's backup directory as quarv-node-<address>-<port>-<ID>.qdb. 1, or 0 for a node whose
// address or ID holds a "/" and would lead the file out of the directory. Requires: the
// backup directory is set. Every I/O error ends the process.
int getQDB(clusterManagerNode *node);
// Returns when the stream ends in interactive use; outside it a lost stream ends the process.
void slaveMode();
