#pragma once
// The string commands: GET, SET and their variants, counters, ranges and APPEND, with the
// forms each propagates to the append-only file and the replicas.
//
// Thread safety: the handlers run under the global lock on the client's own thread; GET and
// MGET may also read the thread's MVCC snapshot without the global lock.

#include "server.h"

void appendCommand(client *c);
void decrCommand(client *c);
void decrbyCommand(client *c);
void getCommand(client *c);
void getdelCommand(client *c);
void getexCommand(client *c);
void getrangeCommand(client *c);
void getsetCommand(client *c);
void incrCommand(client *c);
void incrbyCommand(client *c);
void incrbyfloatCommand(client *c);
void mgetCommand(client *c);
void msetCommand(client *c);
void msetnxCommand(client *c);
void psetexCommand(client *c);
void setCommand(client *c);
void setexCommand(client *c);
void setnxCommand(client *c);
void setrangeCommand(client *c);
void strlenCommand(client *c);
// STRALGO LCS: the longest common subsequence of two strings or two keys' values.
void stralgoCommand(client *c);
