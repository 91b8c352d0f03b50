/* Incremental reply reader for QSP2 and QSP3.
 *
 * Bytes are fed in pieces of any size; a reply is handed out only once all of it has
 * arrived. Partial replies are kept as parse state (a task stack and the objects already
 * built), so each byte is examined once. The reader does not build objects itself: it
 * calls a table of construction functions for each item (by default those that build
 * quarvReply objects); without a table it checks only the framing and hands out the bare
 * type code of each top-level reply.
 *
 * Errors: once `err` is set the reader refuses all work and must be freed.
 * Not thread-safe: a reader belongs to one context.
 */
#ifndef HIQUARV_READ_H
#define HIQUARV_READ_H

#include <cstddef>
#include <cstdint>

#include "hisds.h"

#define QUARV_ERR -1
#define QUARV_OK 0

#define QUARV_ERR_IO 1
#define QUARV_ERR_OTHER 2
#define QUARV_ERR_EOF 3
#define QUARV_ERR_PROTOCOL 4
#define QUARV_ERR_OOM 5
#define QUARV_ERR_TIMEOUT 6

#define QUARV_REPLY_STRING 1
#define QUARV_REPLY_ARRAY 2
#define QUARV_REPLY_INTEGER 3
#define QUARV_REPLY_NIL 4
#define QUARV_REPLY_STATUS 5
#define QUARV_REPLY_ERROR 6
#define QUARV_REPLY_DOUBLE 7
#define QUARV_REPLY_BOOL 8
#define QUARV_REPLY_MAP 9
#define QUARV_REPLY_SET 10
#define QUARV_REPLY_PUSH 12
#define QUARV_REPLY_VERB 14

#define QUARV_READER_MAX_BUF (1024 * 16)
#define QUARV_READER_MAX_ARRAY_ELEMENTS ((1LL << 32) - 1)
#define QUARV_READER_STACK_STEP 9

struct quarvReadTask {
    int type;         /* -1 until the type byte is read */
    long long elements; /* aggregate child count (a map counts keys and values); -1 unknown */
    int idx;          /* position in the parent; -1 for the top-level item */
    void *obj;        /* the aggregate's object, so children can be linked into it */
    quarvReadTask *parent;
    void *privdata;
};

/* When the task has a parent, a create function itself stores the new object as child
 * number task->idx of task->parent->obj. Any member may be null. */
struct quarvReplyObjectFunctions {
    void *(*createString)(const quarvReadTask *, char *, size_t);
    void *(*createArray)(const quarvReadTask *, size_t);
    void *(*createInteger)(const quarvReadTask *, long long);
    void *(*createDouble)(const quarvReadTask *, double, char *, size_t);
    void *(*createNil)(const quarvReadTask *);
    void *(*createBool)(const quarvReadTask *, int);
    void (*freeObject)(void *);
};

struct quarvReader {
    int err;
    char errstr[128];

    hisds buf;
    size_t pos;
    size_t len;
    size_t maxbuf;            /* an empty buffer with more free space than this is released */
    long long maxelements;    /* largest aggregate count accepted; <= 0: no limit */

    quarvReadTask **task;
    int tasks;                /* tasks allocated; grows by QUARV_READER_STACK_STEP */
    int task_slots;           /* slots in the task pointer array; grows geometrically */
    int ridx;                 /* task being parsed; -1 when idle */
    void *reply;

    quarvReplyObjectFunctions *fn;
    void *privdata;
};

quarvReader *quarvReaderCreateWithFunctions(quarvReplyObjectFunctions *fn);
void quarvReaderFree(quarvReader *r);
int quarvReaderFeed(quarvReader *r, const char *buf, size_t len);
/* At most one reply per call; *reply is null when more bytes are needed. */
int quarvReaderGetReply(quarvReader *r, void **reply);
void __quarvReaderSetError(quarvReader *r, int type, const char *str);

#endif
