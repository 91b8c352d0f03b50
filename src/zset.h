#pragma once
// Sorted-set values: unique binary members with double scores, ordered by (score, member).
// Small sets are one ziplist of member, score pairs; large ones a hash table from member to
// score beside a skiplist that keeps the order and answers ranks and ranges through per-level
// spans. The score and member-order range descriptions the range walks take live here too.
//
// Thread safety: everything here requires the global lock. A sorted-set value, its skiplist,
// table and ziplist are never safe for readers without it.
//
// Invariants:
// - A skiplist's nodes ascend by score, equal scores by member bytes (sdscmp); no score is NaN.
//   Each level's span counts the level-0 steps to its forward node; the header is rank 0.
// - In the large encoding the table's key is the very sds the skiplist node holds, and its
//   value points at that node's score: the skiplist owns the members, the table refers.
// - A compact set's ziplist alternates member and score entries in ascending order; it never
//   exceeds zset-max-ziplist-entries members, members of zset-max-ziplist-value bytes, or
//   1 GiB through zsetAdd (it converts before the insert that would).

#include <cstdint>

#include "server.h"
#include "ziplist.h"

#define ZSKIPLIST_MAXLEVEL 32
#define ZSKIPLIST_P 0.25

struct zskiplistNode {
    sds ele;
    double score;
    zskiplistNode *backward;
    struct zskiplistLevel {
        zskiplistNode *forward;
        unsigned long span;
    } level[];  // one allocation with the node: 1 to ZSKIPLIST_MAXLEVEL levels
};

struct zskiplist {
    zskiplistNode *header, *tail;
    unsigned long length;
    int level;
};

// The large encoding.
struct zset {
    ::dict *dict;  // member -> &node->score
    zskiplist *zsl;
};

// A score range; minex/maxex are 1 when that bound is exclusive.
struct zrangespec {
    double min, max;
    int minex, maxex;
};

// A member-order range. min/max may be shared.minstring / shared.maxstring, the markers of
// minus and plus infinity, recognised by pointer only.
struct zlexrangespec {
    sds min, max;
    int minex, maxex;
};

// zsetAdd input flags.
#define ZADD_IN_NONE 0
#define ZADD_IN_INCR (1 << 0)
#define ZADD_IN_NX (1 << 1)
#define ZADD_IN_XX (1 << 2)
#define ZADD_IN_GT (1 << 3)
#define ZADD_IN_LT (1 << 4)
// zsetAdd output flags.
#define ZADD_OUT_NOP (1 << 0)
#define ZADD_OUT_NAN (1 << 1)
#define ZADD_OUT_ADDED (1 << 2)
#define ZADD_OUT_UPDATED (1 << 3)

// The most bytes a compact set's ziplist may grow to.
#define ZSET_SIZE_SAFETY_LIMIT 1073741824

// ---- Skiplist ----
zskiplist *zslCreate();
void zslFree(zskiplist *zsl);
zskiplistNode *zslCreateNode(int level, double score, sds ele);
void zslFreeNode(zskiplistNode *node);
int zslRandomLevel();
// Takes ele. Requires: ele is not in the skiplist; score is not NaN.
zskiplistNode *zslInsert(zskiplist *zsl, double score, sds ele);
// 1 when the exact (score, ele) node was unlinked: handed over in *node when node is given,
// freed with its member otherwise.
int zslDelete(zskiplist *zsl, double score, sds ele, zskiplistNode **node);
void zslDeleteNode(zskiplist *zsl, zskiplistNode *x, zskiplistNode **update);
// Requires: ele is in the skiplist at curscore. Returns the node that now holds ele (the old
// one is freed when it had to move): callers repoint what referred to its score.
zskiplistNode *zslUpdateScore(zskiplist *zsl, double curscore, sds ele, double newscore);
int zslValueGteMin(double value, const zrangespec *rng);
int zslValueLteMax(double value, const zrangespec *rng);
int zslIsInRange(zskiplist *zsl, const zrangespec *range);
zskiplistNode *zslFirstInRange(zskiplist *zsl, const zrangespec *range);
zskiplistNode *zslLastInRange(zskiplist *zsl, const zrangespec *range);
// The range removals also delete each member from dict (which does not own it).
unsigned long zslDeleteRangeByScore(zskiplist *zsl, const zrangespec *range, dict *dict);
unsigned long zslDeleteRangeByLex(zskiplist *zsl, const zlexrangespec *range, dict *dict);
// start and end are 1-based and inclusive.
unsigned long zslDeleteRangeByRank(zskiplist *zsl, unsigned int start, unsigned int end, dict *dict);
// 1-based rank, 0 when absent.
unsigned long zslGetRank(zskiplist *zsl, double score, sds ele);
zskiplistNode *zslGetElementByRank(zskiplist *zsl, unsigned long rank);
int sdscmplex(sds a, sds b);
int zslLexValueGteMin(sds value, const zlexrangespec *rng);
int zslLexValueLteMax(sds value, const zlexrangespec *rng);
int zslIsInLexRange(zskiplist *zsl, const zlexrangespec *range);
zskiplistNode *zslFirstInLexRange(zskiplist *zsl, const zlexrangespec *range);
zskiplistNode *zslLastInLexRange(zskiplist *zsl, const zlexrangespec *range);

// ---- Compact encoding ----
unsigned int zzlLength(unsigned char *zl);
double zzlStrtod(unsigned char *vstr, unsigned int vlen);
double zzlGetScore(unsigned char *sptr);
void zzlNext(unsigned char *zl, unsigned char **eptr, unsigned char **sptr);
void zzlPrev(unsigned char *zl, unsigned char **eptr, unsigned char **sptr);
sds ziplistGetObject(unsigned char *sptr);
int zzlCompareElements(unsigned char *eptr, unsigned char *cstr, unsigned int clen);
unsigned char *zzlFind(unsigned char *zl, sds ele, double *score);
unsigned char *zzlInsertAt(unsigned char *zl, unsigned char *eptr, sds ele, double score);
unsigned char *zzlInsert(unsigned char *zl, sds ele, double score);
unsigned char *zzlDelete(unsigned char *zl, unsigned char *eptr);
int zzlIsInRange(unsigned char *zl, const zrangespec *range);
unsigned char *zzlFirstInRange(unsigned char *zl, const zrangespec *range);
unsigned char *zzlLastInRange(unsigned char *zl, const zrangespec *range);
int zzlLexValueGteMin(unsigned char *p, const zlexrangespec *rng);
int zzlLexValueLteMax(unsigned char *p, const zlexrangespec *rng);
int zzlIsInLexRange(unsigned char *zl, const zlexrangespec *range);
unsigned char *zzlFirstInLexRange(unsigned char *zl, const zlexrangespec *range);
unsigned char *zzlLastInLexRange(unsigned char *zl, const zlexrangespec *range);
unsigned char *zzlDeleteRangeByScore(unsigned char *zl, const zrangespec *range, unsigned long *deleted);
unsigned char *zzlDeleteRangeByLex(unsigned char *zl, const zlexrangespec *range, unsigned long *deleted);
unsigned char *zzlDeleteRangeByRank(unsigned char *zl, unsigned int start, unsigned int end, unsigned long *deleted);

// ---- The sorted-set value ----
unsigned long zsetLength(const qobj *zobj);
// Converts to OBJ_ENCODING_SKIPLIST or OBJ_ENCODING_ZIPLIST (a no-op when already there).
void zsetConvert(qobj *zobj, int encoding);
void zsetConvertToZiplistIfNeeded(qobj *zobj, size_t maxelelen, size_t totelelen);
// 1 on success (a no-op included), 0 when the score or the sum is NaN (nothing changes).
// The caller keeps ele. in: ZADD_IN_* flags; *out: ZADD_OUT_* flags.
int zsetAdd(qobj *zobj, double score, sds ele, int in_flags, int *out_flags, double *newscore);
// 1 when ele was a member and is gone now, else 0. An emptied set stays: the caller deletes it.
int zsetDel(qobj *zobj, sds ele);
// C_OK with the member's score, C_ERR when it is not a member.
int zsetScore(qobj *zobj, sds member, double *score);
// 0-based rank from the low end (from the high end when reverse), -1 when absent.
long zsetRank(qobj *zobj, sds ele, int reverse);
int zsetRemoveFromSkiplist(zset *zs, sds ele);
// A deep copy in the same encoding.
qobj *zsetDup(qobj *o);
// One member at random, not copied: *key points into the value.
void zsetTypeRandomElement(qobj *zsetobj, unsigned long zsetsize, ziplistEntry *key, double *score);
// The score of a score entry as ziplistRandomPair(s) hands it out.
double zzlScoreOfEntry(const ziplistEntry &e);
int zsetZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep);
sds zsetSdsFromZiplistEntry(ziplistEntry *e);
