#pragma once
// Snapshot files: the qdb codec (primitive items and the body of every value type) that
// snapshot files and DUMP payloads are made of; loading and saving the qdb file, background
// saves and their child-info pipe.
//
// The codec writes and reads through a rio stream. Lengths are big-endian, every other
// multi-byte integer little-endian; the byte layouts are stored in files and sent to peers, so
// they never change. Writers return the bytes written or -1 after a failed write (the stream's
// write-error flag stays set); readers return -1, QDB_LENERR or null after a failed read, and
// report corruption through qdbReportError, which ends the process only while a snapshot is
// being loaded (never for RESTORE and the other in-memory users); a short read ends it only
// while a file is being loaded, as one from a socket may be a dropped connection.
//
// A snapshot file is "QUARV" and four version digits, auxiliary fields, then per non-empty
// database SELECTDB and RESIZEDB followed by its keys (each optionally preceded by expiry, idle
// or frequency items and followed by member expiries), EOF and a CRC-64 of everything before it.
// A save writes a temporary file, syncs it and renames it over the snapshot, so the previous
// snapshot stays whole until a complete one replaces it.
//
// Thread safety: the codec touches only its stream and the value it is given: a value may be
// written on any thread that may read it; a loaded value belongs to the caller. Loading, saving
// and the background saves require the global lock; a background save's child or thread works
// on its own copy of the data (the inherited memory, or MVCC snapshots of every database) and
// talks to the server only through qdbThreadVars' atomics and the child-info pipe. With
// multithread-load-enabled a load's keys are inserted by its load worker (qdbloadworker.h),
// paused while the loading thread processes events.
//
// Invariants:
// - g_pserver->loading is non-zero exactly between startLoading and stopLoading.
// - qdbThreadVars.fQdbThreadActive is set for the whole life of a background save, from
//   before its child or thread starts until the done handler ran.

#include <cstdio>
#include <vector>

#include "qdbhooks.h"
#include "rio.h"
#include "server.h"

class quarvDbPersistentDataSnapshot;

// Value type codes.
#define QDB_TYPE_STRING 0
#define QDB_TYPE_LIST 1
#define QDB_TYPE_SET 2
#define QDB_TYPE_ZSET 3
#define QDB_TYPE_HASH 4
#define QDB_TYPE_ZSET_2 5
#define QDB_TYPE_MODULE 6
#define QDB_TYPE_MODULE_2 7
#define QDB_TYPE_HASH_ZIPMAP 9
#define QDB_TYPE_LIST_ZIPLIST 10
#define QDB_TYPE_SET_INTSET 11
#define QDB_TYPE_ZSET_ZIPLIST 12
#define QDB_TYPE_HASH_ZIPLIST 13
#define QDB_TYPE_LIST_QUICKLIST 14
#define QDB_TYPE_STREAM_LISTPACKS 15
#define QDB_TYPE_CRON 64
#define qdbIsObjectType(t) (((t) >= 0 && (t) <= 7) || ((t) >= 9 && (t) <= 15) || (t) == QDB_TYPE_CRON)

// File format version written; readers take 1 to this.
#define QDB_VERSION 9

// Opcodes that stand where a value type code could.
#define QDB_OPCODE_MODULE_AUX 247
#define QDB_OPCODE_IDLE 248
#define QDB_OPCODE_FREQ 249
#define QDB_OPCODE_AUX 250
#define QDB_OPCODE_RESIZEDB 251
#define QDB_OPCODE_EXPIRETIME_MS 252
#define QDB_OPCODE_EXPIRETIME 253
#define QDB_OPCODE_SELECTDB 254
#define QDB_OPCODE_EOF 255

// Load flags (and save flag 1 in the same sense).
#define QDB_LOAD_AOF_PREAMBLE 1
#define QDB_LOAD_FROM_MASTER 2
#define QDB_LOAD_MERGE 4

// Length field forms (first byte's top two bits) and special string encodings.
#define QDB_6BITLEN 0
#define QDB_14BITLEN 1
#define QDB_32BITLEN 0x80
#define QDB_64BITLEN 0x81
#define QDB_ENCVAL 3
#define QDB_LENERR UINT64_MAX
#define QDB_ENC_INT8 0
#define QDB_ENC_INT16 1
#define QDB_ENC_INT32 2
#define QDB_ENC_LZF 3

// Module value items.
#define QDB_MODULE_OPCODE_EOF 0
#define QDB_MODULE_OPCODE_SINT 1
#define QDB_MODULE_OPCODE_UINT 2
#define QDB_MODULE_OPCODE_FLOAT 3
#define QDB_MODULE_OPCODE_DOUBLE 4
#define QDB_MODULE_OPCODE_STRING 5

// What the string readers return.
#define QDB_LOAD_NONE 0
#define QDB_LOAD_ENC (1 << 0)
#define QDB_LOAD_PLAIN (1 << 1)
#define QDB_LOAD_SDS (1 << 2)

// Primitive writers; each returns the bytes written or -1. A null stream counts only.
ssize_t qdbWriteRaw(rio *r, const void *p, size_t len);
int qdbSaveType(rio *r, unsigned char type);
int qdbSaveMillisecondTime(rio *r, long long t);
int qdbSaveLen(rio *r, uint64_t len);
ssize_t qdbSaveLzfBlob(rio *r, const void *data, size_t compress_len, size_t original_len);
ssize_t qdbSaveLzfStringObject(rio *r, const unsigned char *s, size_t len);
ssize_t qdbSaveRawString(rio *r, const unsigned char *s, size_t len);
ssize_t qdbSaveLongLongAsStringObject(rio *r, long long value);
ssize_t qdbSaveStringObject(rio *r, const qobj *obj);
ssize_t qdbSaveAuxField(rio *r, const void *key, size_t keylen, const void *val, size_t vallen);
ssize_t qdbSaveAuxFieldStrStr(rio *r, const char *key, const char *val);
ssize_t qdbSaveAuxFieldStrInt(rio *r, const char *key, long long val);
int qdbSaveDoubleValue(rio *r, double val);
int qdbSaveBinaryDoubleValue(rio *r, double val);
int qdbSaveBinaryFloatValue(rio *r, float val);
int qdbEncodeInteger(long long value, unsigned char *enc);
int qdbTryIntegerEncoding(const char *s, size_t len, unsigned char *enc);

// Primitive readers.
int qdbLoadType(rio *r);
int qdbLoadObjectType(rio *r);
time_t qdbLoadTime(rio *r);
long long qdbLoadMillisecondTime(rio *r, int version);
int qdbLoadLenByRef(rio *r, int *isencoded, uint64_t *lenptr);
uint64_t qdbLoadLen(rio *r, int *isencoded);
void *qdbGenericLoadStringObject(rio *r, int flags, size_t *lenptr);
qobj *qdbLoadStringObject(rio *r);
qobj *qdbLoadEncodedStringObject(rio *r);
sdsstring qdbLoadString(rio *r);
int qdbLoadDoubleValue(rio *r, double *val);
int qdbLoadBinaryDoubleValue(rio *r, double *val);
int qdbLoadBinaryFloatValue(rio *r, float *val);

// Value bodies. qdbSaveObjectType returns 1 or -1, and -1 also for a value of a type that
// has no code (a nested hash), which callers refuse to serialise.
int qdbSaveObjectType(rio *r, const qobj *o);
ssize_t qdbSaveObject(rio *r, const qobj *o, const qobj *key);
size_t qdbSavedObjectLen(const qobj *o, const qobj *key);
// error (optional): 0 on success, 1 for a value read correctly but empty (the caller skips
// the key), 2 for any failure. Under active replication the value is stamped mvcc_tstamp.
qobj *qdbLoadObject(int type, rio *r, sds key, int *error, uint64_t mvcc_tstamp);
// For the checkers, which load no module: walks one module value's items in the second
// (self-describing) form up to its end marker and returns a placeholder string object, or null
// after reporting a read failure.
qobj *qdbLoadCheckModuleValue(rio *r, const char *modulename);

// Corruption (or a failed read): see the file's contract for who ends the process.
#define qdbReportCorruptQDB(...) qdbReportError(1, __LINE__, __VA_ARGS__)
#define qdbReportReadError(...) qdbReportError(0, __LINE__, __VA_ARGS__)
void qdbReportError(int corruption_error, int linenum, const char *reason, ...) __attribute__((format(printf, 3, 4)));

// Where a snapshot child writes.
#define QDB_CHILD_TYPE_NONE 0
#define QDB_CHILD_TYPE_DISK 1
#define QDB_CHILD_TYPE_SOCKET 2

// Kinds of child-info record.
#define CHILD_INFO_TYPE_CURRENT_INFO 0
#define CHILD_INFO_TYPE_AOF_COW_SIZE 1
#define CHILD_INFO_TYPE_QDB_COW_SIZE 2
#define CHILD_INFO_TYPE_MODULE_COW_SIZE 3

// ---- Replication facts carried by a snapshot ----

struct MasterSaveInfo {
    sdsstring masterhost;
    int masterport = 0;
    char master_replid[CONFIG_RUN_ID_SIZE + 1] = {0};
    long long master_initial_offset = -1;
    int selected_db = 0;
};

// A value type: copies carry their own master list.
struct qdbSaveInfo {
    int repl_stream_db = -1;
    int repl_id_is_set = 0;
    char repl_id[CONFIG_RUN_ID_SIZE + 1] = "0000000000000000000000000000000000000000";
    long long repl_offset = -1;
    int fForceSetKey = 1;
    long long master_repl_offset = 0;
    uint64_t mvccMinThreshold = 0;
    std::vector<MasterSaveInfo> vecmastersaveinfo;
    // The master whose payload is loaded, collecting its stale keys; null otherwise.
    quarvMaster *mi = nullptr;
};

// The "repl-masters" text: "replid:offset:host:port:db;" per master. The parser takes the
// numeric fields from the right of each entry, so a host holding colons (IPv6) survives; an
// entry whose id is not 40 characters is skipped, an incomplete one ends the text.
sds catReplMasters(sds buf, const std::vector<MasterSaveInfo> &masters);
void parseReplMasters(const char *val, qdbSaveInfo *rsi);

// rsi filled for a save, or null when the snapshot carries no replication facts.
// Requires: the global lock.
qdbSaveInfo *qdbPopulateSaveInfo(qdbSaveInfo *rsi);

// ---- Loading state ----

// The snapshot file being loaded, for the checker's report on a corrupt file; null otherwise.
extern const char *qdbFileBeingLoaded;
void startLoading(size_t size, int flags);
void startLoadingFile(FILE *fp, const char *filename, int flags);
// Publishes the bytes consumed so far, and logs how far a long load got every few seconds.
void loadingProgress(off_t pos);
// How far a load got: the part done in percent, and the seconds still to go at the rate so far
// (1 within the first second). total: the input's size, 0 when unknown; reported: the memory
// the snapshot says its data took, the estimate without a size (0 when unknown); elapsed:
// whole seconds since the load started.
struct LoadingEstimate {
    double perc;
    long long eta_seconds;
};
LoadingEstimate loadingEstimate(long long total, long long reported, long long loaded, long long elapsed);
// Serves the loading thread's clients (most get a loading error) from inside a long load.
void loadingServeClients();
void stopLoading(bool success);

// ---- Whole streams and files ----

// Writes a whole snapshot stream. snapshots: one per database, or null for the live databases
// (then the global lock is required). On failure *error (when given) holds errno.
int qdbSaveRio(rio *r, const quarvDbPersistentDataSnapshot **snapshots, int *error, int flags, qdbSaveInfo *rsi);
// Reads a whole stream into the live databases. Requires: the global lock.
int qdbLoadRio(rio *r, int flags, qdbSaveInfo *rsi);
// errno from the open when the file cannot be opened (ENOENT: a first start).
int qdbLoadFile(const char *filename, qdbSaveInfo *rsi, int flags);
// Loads the snapshot stream of fp, closes fp and ends the loading the caller began
// (startLoading or startLoadingFile).
int qdbLoadStream(FILE *fp, qdbSaveInfo *rsi, int flags);
// The configured snapshot file, or when it is missing the configured S3 object
// (s3snapshot.h). errno ENOENT: neither is configured or the file is missing and no object is.
int qdbLoad(qdbSaveInfo *rsi, int flags);

// Synchronous saves. On the server's own thread they require the global lock, and only a save
// outside a background snapshot resets dirty, lastsave and lastbgsave_status.
int qdbSaveFile(const char *filename, const quarvDbPersistentDataSnapshot **snapshots, qdbSaveInfo *rsi);
// The configured file, then when that succeeded the configured S3 object; the last step's result.
int qdbSave(const quarvDbPersistentDataSnapshot **snapshots, qdbSaveInfo *rsi);

// True: snapshot files are written. Kept for callers that once had to check.
bool qdbSaveSupported();

// Background saves. Requires: the global lock.
int qdbSaveBackground(qdbSaveInfo *rsi);
// The end mark of a snapshot streamed to replicas: this many lower-case hexadecimal characters.
#define QDB_EOF_MARK_SIZE 40
// A fresh end mark of QDB_EOF_MARK_SIZE random characters (not terminated).
void qdbMakeEofMark(char *eofmark);
// Writes "$EOF:<mark>\r\n", the snapshot stream and the mark again. snapshots as qdbSaveRio.
int qdbSaveRioWithEOFMark(rio *r, const quarvDbPersistentDataSnapshot **snapshots, int *error, qdbSaveInfo *rsi,
                          const char *eofmark);
// Starts the writer (a child, or a thread with use-fork off) of a snapshot streamed to every
// replica waiting for one; the replication relay on thread 0 copies it to their sockets.
// Requires: the global lock.
int qdbSaveToSlavesSockets(qdbSaveInfo *rsi);
// Reads the data pipe of a thread-mode socket writer being cancelled until the thread ends,
// so that it cannot stay blocked on a full pipe. Requires: the global lock.
void unblockChildThreadIfNecessary();
// Cancels the running background save. fSynchronous also waits for the child or thread to
// end and runs the done handler itself, so that its temporary file name may be reused at once
// (the global lock is released meanwhile in thread mode); otherwise the reaper finishes it.
void killQDBChild(bool fSynchronous);
void backgroundSaveDoneHandler(int exitcode, bool fCancelled);
void qdbRemoveTempFile(int tmpfileNum, int fromSignal);
// "temp-<pid>-<number>.qdb"; the parent's pid inside a fork child.
void getTempFileName(char *buf, size_t len, int tmpfileNum);

// Child-info pipe: the sender is the child or the save thread, the receiver thread 0 under the
// global lock.
void openChildInfoPipe();
void closeChildInfoPipe();
void receiveChildInfo();
void sendChildInfoGeneric(int info_type, size_t keys, double progress, const char *pname);

void saveCommand(client *c);
void bgsaveCommand(client *c);

// This room's hooks into the rooms below it; initServer installs them.
extern const qdbHooks qdbServiceHooks;
