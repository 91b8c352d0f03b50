#pragma once
// The append-only file: its states and fsync policies, feeding it with propagated commands,
// flushing and rewriting it.
//
// Thread safety: requires the global lock.

#include "server.h"

// Append-only file state and fsync policy.
#define AOF_OFF 0
#define AOF_ON 1
#define AOF_FSYNC_NO 0
#define AOF_FSYNC_ALWAYS 1
#define AOF_FSYNC_EVERYSEC 2

void feedAppendOnlyFile(quarvCommand *cmd, int dictid, qobj **argv, int argc);

void flushAppendOnlyFile(int force);

#define AOF_WAIT_REWRITE 2  // the append-only file is being written for the first time

int loadAppendOnlyFile(char *filename);
int rewriteAppendOnlyFileBackground();
void backgroundRewriteDoneHandler(int exitcode, int bysignal);
void killAppendOnlyChild();

int updateAppendonly(int val, int prev, const char **err);
