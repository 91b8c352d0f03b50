#pragma once
// Stream values: an append-only log of entries (field/value pairs under increasing 128-bit
// IDs) with its consumer groups and their pending entries.
//
// Entries live in listpack nodes kept in a radix tree under the 16-byte big-endian form of
// each node's master ID, so the tree's byte order is ID order. A node starts with a master
// entry (count, deleted, the field names of the entry that opened it, 0); each entry is
// flags, ms and seq as differences from the master ID, its fields (or only the values when
// they match the master's, the same-fields flag), then its own element count so a reader
// can step back over it. Snapshots and DUMP payloads carry the nodes byte for byte: the
// layout is a file format.
//
// Thread safety: none of its own. A stream is a database value: every function here runs
// under the global lock, on a value reached through a write lookup whenever it changes it
// (a read lookup may hand back an object a snapshot shares with other threads).
//
// Invariants:
// - `length` counts the live entries; a node's count is never 0 (its last live entry
//   going takes the node with it).
// - `last_id` never decreases on deletion or trimming; only XSETID moves it back, never
//   below the last live entry.
// - Every NACK is in its group's `pel`; one with a consumer is also in that consumer's
//   `pel` under the same key and in no other's. Only the group's list owns the NACKs.

#include <cstdint>

#include "rax.h"
#include "server.h"

// A stream entry ID; also the entry after which a blocked XREAD waits.
struct streamID {
    uint64_t ms;
    uint64_t seq;
};

// Entry flags.
#define STREAM_ITEM_FLAG_NONE 0
#define STREAM_ITEM_FLAG_DELETED (1 << 0)
#define STREAM_ITEM_FLAG_SAMEFIELDS (1 << 1)

// The limit above which a node is closed whatever stream-node-max-bytes says, and the
// largest entry (fields and values together) an append takes.
#define STREAM_NODE_MAX_BYTES_CAP (1ULL << 30)
#define STREAM_ENTRY_MAX_BYTES (1ULL << 30)

// Trimming strategies.
#define TRIM_STRATEGY_NONE 0
#define TRIM_STRATEGY_MAXLEN 1
#define TRIM_STRATEGY_MINID 2

// streamLookupConsumer flags.
#define SLC_DEFAULT 0
#define SLC_NO_CREATE (1 << 0)
#define SLC_NO_REFRESH (1 << 1)

// Room for the text form of an ID: two 20-digit numbers, '-' and a terminator.
#define STREAM_ID_STR_LEN 42

struct stream {
    ::rax *rax;         // master ID key -> node listpack
    uint64_t length;    // live entries
    streamID last_id;   // greatest ID ever added (or set by XSETID)
    ::rax *cgroups;     // group name -> streamCG; null until the first group
};

struct streamIterator {
    stream *pstream;
    streamID master_id;
    uint64_t master_fields_count;
    unsigned char *master_fields_start;
    unsigned char *master_fields_ptr;
    int entry_flags;
    int rev;
    uint64_t start_key[2];  // bounds in key form
    uint64_t end_key[2];
    raxIterator ri;
    unsigned char *lp;       // current node, null before the first
    unsigned char *lp_ele;   // cursor
    unsigned char *lp_flags; // flags of the current entry, null before the node's first
    unsigned char field_buf[21];
    unsigned char value_buf[21];
};

struct streamConsumer {
    long long seen_time;  // ms; last lookup with refresh
    sds name;
    rax *pel;             // ID key -> the group's streamNACK (not owned)
};

struct streamNACK {
    long long delivery_time;  // ms
    uint64_t delivery_count;
    streamConsumer *consumer; // null only for a NACK XCLAIM FORCE has not yet given an owner
};

struct streamCG {
    streamID last_id;  // last ID delivered to the group
    rax *pel;          // ID key -> streamNACK (owned)
    rax *consumers;    // name -> streamConsumer
};

// Parsed XADD / XTRIM options.
struct streamAddTrimArgs {
    streamID id = {0, 0};
    int id_given = 0;
    int no_mkstream = 0;
    int trim_strategy = TRIM_STRATEGY_NONE;
    int trim_strategy_arg_idx = 0;
    int approx_trim = 0;
    long long limit = 0;  // 0: unlimited
    long long maxlen = 0;
    streamID minid = {0, 0};
};

// The greatest ID; ">" of XREADGROUP is recorded as it.
constexpr streamID kMaxID = {UINT64_MAX, UINT64_MAX};

// ---- The structure ----
bool isMaxID(const streamID &id);
// a * b, or LLONG_MAX when that does not fit: an overflowed work bound would turn a bounded
// walk into a no-op or an endless one.
long long saturatingProduct(long long a, long long b);
stream *streamNew();
void freeStream(stream *s);
unsigned long streamLength(const qobj *subject);
void streamEncodeID(void *buf, const streamID *id);
void streamDecodeID(const void *buf, streamID *id);
int streamCompareID(const streamID *a, const streamID *b);
// 0, or -1 when the ID wrapped (to 0-0, or to the greatest ID for the decrement).
int streamIncrID(streamID *id);
int streamDecrID(streamID *id);
void streamNextID(const streamID *last_id, streamID *new_id);
// Writes the text form into buf (STREAM_ID_STR_LEN bytes); returns its length.
size_t streamIDToText(const streamID *id, char *buf);
qobj *createObjectFromStreamID(const streamID *id);

// Listpack numbers as the nodes store them.
int64_t lpGetIntegerIfValid(unsigned char *ele, int *valid);
unsigned char *lpAppendInteger(unsigned char *lp, int64_t value);
unsigned char *lpReplaceInteger(unsigned char *lp, unsigned char **pos, int64_t value);

// 0 and the ID, or -1 with errno EDOM (ID not above last_id) or ERANGE (entry too large);
// the stream is unchanged on failure.
int streamAppendItem(stream *s, qobj **argv, int64_t numfields, streamID *added_id, streamID *use_id);
int64_t streamTrim(stream *s, const streamAddTrimArgs *args);
int64_t streamTrimByLength(stream *s, long long maxlen, int approx);
int64_t streamTrimByID(stream *s, streamID minid, int approx);
// The limit approximate trimming applies when none is given: saturates.
long long streamApproxTrimLimit();

// Iteration over [start, end] (null: unbounded). A caller that continues after an entry
// must first read all of its fields.
void streamIteratorStart(streamIterator *si, stream *s, const streamID *start, const streamID *end, int rev);
int streamIteratorGetID(streamIterator *si, streamID *id, int64_t *numfields);
void streamIteratorGetField(streamIterator *si, unsigned char **fieldptr, unsigned char **valueptr,
                            int64_t *fieldlen, int64_t *valuelen);
void streamIteratorRemoveEntry(streamIterator *si, streamID *current);
void streamIteratorStop(streamIterator *si);
int streamDeleteItem(stream *s, const streamID *id);
int lpGetEdgeStreamID(unsigned char *lp, int first, const streamID *master_id, streamID *edge_id);
void streamGetEdgeID(stream *s, int first, streamID *edge_id);
void streamLastValidID(stream *s, streamID *maxid);
qobj *streamDup(const qobj *o);
int streamValidateListpackIntegrity(unsigned char *lp, size_t size, int deep);
// Requires: every node passed streamValidateListpackIntegrity with deep on. 1 when the nodes
// agree with the rest of the value: each holds a live entry and its counts match its entries'
// flags, its first entry carries its key, live entries ascend, `length` counts them and
// `last_id` is not below the last; 0 otherwise.
int streamValidateNodes(const stream *s);
void streamLogListpackContent(unsigned char *lp);

// ---- Consumer groups ----
streamCG *streamCreateCG(stream *s, const char *name, size_t namelen, const streamID *id);
streamCG *streamLookupCG(stream *s, sds groupname);
void streamFreeCG(streamCG *cg);
streamConsumer *streamLookupConsumer(streamCG *cg, sds name, int flags, int *created);
uint64_t streamDelConsumer(streamCG *cg, sds name);
void streamFreeConsumer(streamConsumer *consumer);
streamNACK *streamCreateNACK(streamConsumer *consumer);
void streamFreeNACK(streamNACK *na);
