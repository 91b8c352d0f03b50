#pragma once
// Clients blocked by modules, thread-safe contexts and the GIL. A module blocks its client and
// finishes later from any thread: the unblock request queues the handle and wakes the server
// loops, and the client's own thread completes it in beforeSleep.
//
// Thread safety: module threads run server code only under the GIL, a readWriteLock whose
// shared side every awake server thread holds (the first lock it takes after waking) and gives
// up around each wait while a module is loaded; a module thread's writer hold waits until all
// server threads are inside their wait, and counts as the global lock. Unblock requests may
// come from any thread: the queue of requested unblocks has its own mutex, and a client's
// unblock is completed only by its own thread.

#include "modulecore.h"

// The module GIL. A server thread (fServerThread) takes the shared side; every other caller a
// writer hold, nested when the thread holds one already, and nothing at all when it is a server
// thread under its shared hold with the global lock.
void moduleAcquireGIL(int fServerThread, int fExclusive);
void moduleReleaseGIL(int fServerThread, int fExclusive);
// Run by every server thread in beforeSleep while modules are loaded, with its loop index:
// completes the unblocks modules requested for this thread's clients and for handles whose
// client is gone. Requires: the global lock.
void moduleHandleBlockedClients(int iel);
// A module-blocked client's block timed out (or CLIENT UNBLOCK lifted it): unless its unblock
// was already requested, the module's timeout callback writes the reply. Requires: the global
// lock (or the GIL for writing) and the client's lock.
void moduleBlockedClientTimedOut(client *c);
// 0 acquired, 1 not.
int moduleTryAcquireGIL(int fServerThread, int fExclusive);
// Whether a module thread holds the GIL for writing; any thread.
bool moduleGILAcquiredByModule();
// Gives a thread without server-thread variables the one record of all module threads.
void moduleSetThreadVariablesIfNeeded();
// The wake-up pipe of module unblocks: its read end (-1 before the module system starts) and
// the read handler every server loop registers for it; the handler does nothing, as the
// completion in beforeSleep drains the pipe.
int moduleBlockedClientPipeReadFd();
void moduleBlockedClientPipeReadable(aeEventLoop *el, int fd, void *clientData, int mask);
// The wake-up pipe of module unblocks, made by moduleInitModulesSystem.
extern int s_blockedPipe[2];
// Whether this thread holds the GIL for writing, which GlobalLocksAcquired counts as the lock.
bool moduleGILWriteProbe();
// The blocked-client hooks of modulehooks.h: whether a module-blocked client may time out, the
// end of its block, and the serving of a client blocked on a key that became ready.
int moduleBlockedClientMayTimeout(client *c);
void unblockClientFromModule(client *c);
int moduleTryServeClientBlockedOnKey(client *c, qobj *key);
// The reply client of a thread-safe context's blocked client, or null.
client *moduleBlockedReplyClient(const QuarvModuleCtx *ctx);
// The client a context's blocked-client handle serves, or null: its transaction is the one the
// context flags speak of.
client *moduleBlockedClientOf(const QuarvModuleCtx *ctx);
// Adds this room's functions to the API table.
void moduleRegisterBlockingApi();
