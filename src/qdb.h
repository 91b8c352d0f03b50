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
// being loaded (never for RESTORE and the other in-memory users).
//
// Thread safety: the codec touches only its stream and the value it is given: a value may be
// written on any thread that may read it; a loaded value belongs to the caller. Loading, saving
// and the background saves require the global lock; a background save's child or thread works
// on its own copy of the data.

#include "rio.h"
#include "server.h"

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

#define QDB_OPCODE_AUX 250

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

// Corruption (or a failed read): see the file's contract for who ends the process.
#define qdbReportCorruptQDB(...) qdbReportError(1, __LINE__, __VA_ARGS__)
#define qdbReportReadError(...) qdbReportError(0, __LINE__, __VA_ARGS__)
void qdbReportError(int corruption_error, int linenum, const char *reason, ...) __attribute__((format(printf, 3, 4)));

// Where a snapshot child writes.
#define QDB_CHILD_TYPE_NONE 0
#define QDB_CHILD_TYPE_DISK 1
#define QDB_CHILD_TYPE_SOCKET 2

// False while snapshot files cannot be written yet. Callers then neither try a save nor say
// that one happened: start-up says once that the data is not kept across restarts.
bool qdbSaveSupported();

void killQDBChild(bool fSynchronous);

struct qdbSaveInfo;
int qdbLoad(qdbSaveInfo *rsi, int rdbflags);
int qdbSave(const char *filename, qdbSaveInfo *rsi);
int qdbSaveBackground(qdbSaveInfo *rsi);
void backgroundSaveDoneHandler(int exitcode, bool fCancelled);
void qdbRemoveTempFile(int tmpfileNum, int fromSignal);
void openChildInfoPipe();
void closeChildInfoPipe();
void receiveChildInfo();
void sendChildInfoGeneric(int info_type, size_t keys, double progress, const char *pname);
