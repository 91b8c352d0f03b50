#pragma once
// The scan engine behind SCAN and the per-value scans (SSCAN, HSCAN, ZSCAN): cursor
// parsing, option parsing, collecting a slice of elements and filtering it into the
// two-element reply (next cursor, elements).
//
// Thread safety: everything here runs on the requesting client's own thread with the
// global lock held, as command handlers do; the filters read the client's database. The
// one exception is filterKey, which reads only its arguments and runs on any thread.
//
// Elements are collected as string objects holding one reference each. For a hash or a
// sorted set the list alternates element and value (field and value, member and score);
// MATCH applies to the element only and a dropped element takes its value with it.

#include <cstddef>

class GlobPattern;
struct client;
struct quarvObject;

// Reads a cursor: unsigned decimal, a leading sign as strtoul takes it (an empty text is
// 0). Refused when the text starts with white space, has anything after the number (a NUL
// byte included) or overflows. s[len] must be a NUL byte, as it is in an sds. No reply.
bool parseScanCursor(const char *s, size_t len, unsigned long *cursor);

// The same on a command argument (a string object); replies "invalid cursor" and returns
// C_ERR when refused.
int parseScanCursorOrReply(client *c, quarvObject *o, unsigned long *cursor);

// Runs one scan step and replies. o is null for SCAN, else the set, hash or sorted-set
// value of SSCAN/HSCAN/ZSCAN (any other type is an assertion). Options are read from
// argument 2 (SCAN) or 3 (per-value scans) on.
// Requires: the global lock.
void scanGenericCommand(client *c, quarvObject *o, unsigned long cursor);

// True when the element does NOT match the glob pattern; an int-encoded element is matched
// by its decimal text.
bool filterKey(const quarvObject *kobj, const GlobPattern &pattern);

class quarvDb;
quarvObject *dbRandomKey(quarvDb *db);

// Reads FLUSHDB's and FLUSHALL's SYNC or ASYNC (lazyfree-lazy-user-flush without one) into
// *flags as EMPTYDB_* flags: 0, or -1 after replying a syntax error.
int getFlushCommandFlags(client *c, int *flags);
// FLUSHALL's work: empties every database, then the snapshot room stops a save under way
// and, with save points set, saves the empty data set at once (qdbhooks.h); counts at least
// one change, so it is always propagated. Requires: the global lock.
void flushAllDataAndResetQDB(int flags);

void copyCommand(client *c);
void dbsizeCommand(client *c);
void delCommand(client *c);
void existsCommand(client *c);
void flushallCommand(client *c);
void flushdbCommand(client *c);
void keysCommand(client *c);
void lastsaveCommand(client *c);
void mexistsCommand(client *c);
void moveCommand(client *c);
void randomkeyCommand(client *c);
void renameCommand(client *c);
void renamenxCommand(client *c);
void scanCommand(client *c);
void selectCommand(client *c);
void swapdbCommand(client *c);
void typeCommand(client *c);
void unlinkCommand(client *c);
