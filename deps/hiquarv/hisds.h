/* hisds: the client library's binary-safe dynamic strings.
 *
 * A hisds points at the text; a packed header lies just before it and its last byte, the
 * flags byte, is always s[-1]. The low 3 bits of the flags byte give the header kind
 * (HI_SDS_TYPE_*); kind 0 keeps the length in the upper 5 bits and has no free space.
 * The byte at the length is always NUL, while the text itself may hold NUL bytes.
 *
 * Every function that returns a hisds may move it: use the returned pointer and treat
 * the old one as gone. Allocating functions return null on failure and leave the string
 * passed in valid and unchanged — except hi_sdscatfmt, which may already have moved it.
 * Memory comes from the library's allocator hooks (alloc.h).
 *
 * These names are disjoint from the server's own strings, so both can live in one
 * program. Not thread-safe: a string is used by one thread at a time.
 */
#ifndef HIQUARV_HISDS_H
#define HIQUARV_HISDS_H

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define HI_SDS_MAX_PREALLOC (1024 * 1024)

typedef char *hisds;

struct __attribute__((__packed__)) hisdshdr5 {
    unsigned char flags; /* length in the upper 5 bits */
    char buf[];
};
struct __attribute__((__packed__)) hisdshdr8 {
    uint8_t len;
    uint8_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) hisdshdr16 {
    uint16_t len;
    uint16_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) hisdshdr32 {
    uint32_t len;
    uint32_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) hisdshdr64 {
    uint64_t len;
    uint64_t alloc;
    unsigned char flags;
    char buf[];
};

#define HI_SDS_TYPE_5 0
#define HI_SDS_TYPE_8 1
#define HI_SDS_TYPE_16 2
#define HI_SDS_TYPE_32 3
#define HI_SDS_TYPE_64 4
#define HI_SDS_TYPE_MASK 7
#define HI_SDS_TYPE_BITS 3
#define HI_SDS_HDR(T, s) ((struct hisdshdr##T *)((s) - (sizeof(struct hisdshdr##T))))
#define HI_SDS_TYPE_5_LEN(f) ((f) >> HI_SDS_TYPE_BITS)

static inline size_t hi_sdslen(const hisds s) {
    unsigned char flags = (unsigned char)s[-1];
    switch (flags & HI_SDS_TYPE_MASK) {
    case HI_SDS_TYPE_5: return HI_SDS_TYPE_5_LEN(flags);
    case HI_SDS_TYPE_8: return HI_SDS_HDR(8, s)->len;
    case HI_SDS_TYPE_16: return HI_SDS_HDR(16, s)->len;
    case HI_SDS_TYPE_32: return HI_SDS_HDR(32, s)->len;
    case HI_SDS_TYPE_64: return HI_SDS_HDR(64, s)->len;
    }
    return 0;
}

/* Capacity for text (kind 0: its length). */
static inline size_t hi_sdsalloc(const hisds s) {
    unsigned char flags = (unsigned char)s[-1];
    switch (flags & HI_SDS_TYPE_MASK) {
    case HI_SDS_TYPE_5: return HI_SDS_TYPE_5_LEN(flags);
    case HI_SDS_TYPE_8: return HI_SDS_HDR(8, s)->alloc;
    case HI_SDS_TYPE_16: return HI_SDS_HDR(16, s)->alloc;
    case HI_SDS_TYPE_32: return HI_SDS_HDR(32, s)->alloc;
    case HI_SDS_TYPE_64: return HI_SDS_HDR(64, s)->alloc;
    }
    return 0;
}

static inline size_t hi_sdsavail(const hisds s) { return hi_sdsalloc(s) - hi_sdslen(s); }

static inline void hi_sdssetlen(hisds s, size_t newlen) {
    unsigned char *fp = ((unsigned char *)s) - 1;
    switch (*fp & HI_SDS_TYPE_MASK) {
    case HI_SDS_TYPE_5: *fp = (unsigned char)(HI_SDS_TYPE_5 | (newlen << HI_SDS_TYPE_BITS)); break;
    case HI_SDS_TYPE_8: HI_SDS_HDR(8, s)->len = (uint8_t)newlen; break;
    case HI_SDS_TYPE_16: HI_SDS_HDR(16, s)->len = (uint16_t)newlen; break;
    case HI_SDS_TYPE_32: HI_SDS_HDR(32, s)->len = (uint32_t)newlen; break;
    case HI_SDS_TYPE_64: HI_SDS_HDR(64, s)->len = (uint64_t)newlen; break;
    }
}

static inline void hi_sdsinclen(hisds s, size_t inc) { hi_sdssetlen(s, hi_sdslen(s) + inc); }

/* No effect on kind 0, which has no capacity field. */
static inline void hi_sdssetalloc(hisds s, size_t newlen) {
    switch ((unsigned char)s[-1] & HI_SDS_TYPE_MASK) {
    case HI_SDS_TYPE_8: HI_SDS_HDR(8, s)->alloc = (uint8_t)newlen; break;
    case HI_SDS_TYPE_16: HI_SDS_HDR(16, s)->alloc = (uint16_t)newlen; break;
    case HI_SDS_TYPE_32: HI_SDS_HDR(32, s)->alloc = (uint32_t)newlen; break;
    case HI_SDS_TYPE_64: HI_SDS_HDR(64, s)->alloc = (uint64_t)newlen; break;
    default: break;
    }
}

char hi_sdsReqType(size_t string_size);
int hi_sdsHdrSize(char type);

hisds hi_sdsnewlen(const void *init, size_t initlen);
hisds hi_sdsnew(const char *init);
hisds hi_sdsempty(void);
hisds hi_sdsdup(const hisds s);
void hi_sdsfree(hisds s);
void hi_sdsupdatelen(hisds s);
void hi_sdsclear(hisds s);
hisds hi_sdsMakeRoomFor(hisds s, size_t addlen);
hisds hi_sdsRemoveFreeSpace(hisds s);
size_t hi_sdsAllocSize(hisds s);
void *hi_sdsAllocPtr(hisds s);
/* Requires: 0 <= length + incr <= capacity (kind 0: below 32); checked, aborts otherwise. */
void hi_sdsIncrLen(hisds s, int incr);
hisds hi_sdsgrowzero(hisds s, size_t len);
hisds hi_sdscatlen(hisds s, const void *t, size_t len);
hisds hi_sdscat(hisds s, const char *t);
hisds hi_sdscatsds(hisds s, const hisds t);
hisds hi_sdscpylen(hisds s, const char *t, size_t len);
hisds hi_sdscpy(hisds s, const char *t);
/* buffer must hold at least 21 bytes; returns the text length. */
int hi_sdsll2str(char *s, long long value);
int hi_sdsull2str(char *s, unsigned long long value);
hisds hi_sdsfromlonglong(long long value);
hisds hi_sdscatvprintf(hisds s, const char *fmt, va_list ap);
hisds hi_sdscatprintf(hisds s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* %s C text, %S hisds, %i int, %I int64, %u unsigned, %U uint64; %<other> appends <other>. */
hisds hi_sdscatfmt(hisds s, char const *fmt, ...);
hisds hi_sdstrim(hisds s, const char *cset);
int hi_sdsrange(hisds s, ssize_t start, ssize_t end);
void hi_sdstolower(hisds s);
void hi_sdstoupper(hisds s);
int hi_sdscmp(const hisds s1, const hisds s2);
hisds *hi_sdssplitlen(const char *s, int len, const char *sep, int seplen, int *count);
void hi_sdsfreesplitres(hisds *tokens, int count);
hisds hi_sdscatrepr(hisds s, const char *p, size_t len);
hisds *hi_sdssplitargs(const char *line, int *argc);
hisds hi_sdsmapchars(hisds s, const char *from, const char *to, size_t setlen);
hisds hi_sdsjoin(char **argv, int argc, char *sep);
hisds hi_sdsjoinsds(hisds *argv, int argc, const char *sep, size_t seplen);

/* The library's allocator, for memory handed to or taken from these functions. */
void *hi_sds_malloc(size_t size);
void *hi_sds_realloc(void *ptr, size_t size);
void hi_sds_free(void *ptr);

#endif
