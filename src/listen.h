#pragma once
// Listening sockets of the server threads, the accept handlers, and the choice of the thread
// that owns a new client.
//
// Thread safety: a thread watches and closes only its own listeners, on its own loop; with
// several threads each has its own SO_REUSEPORT socket on the same addresses. At start-up each
// thread opens its own. A CONFIG SET that moves them opens every thread's new set itself,
// under the global lock, and hands each other thread its set to take over on its next pass;
// sets waiting for their thread are guarded by the global lock. The in-flight accept
// counters are atomics read by every thread.

#include "server.h"

// Connections chosen for a thread and not yet its clients.
extern std::atomic<int> rgacceptsInFlight[CONFIG_MAX_THREADS];

// The testmode directive: thread 0 hands every connection to another thread.
extern bool g_fTestMode;

// The index of the server thread whose loop is el; asserts there is one.
int ielFromEventLoop(const aeEventLoop *el);

int listenToPort(int port, socketFds *sfd, int fReusePort, int fFirstListen);
void closeSocketListeners(socketFds *sfd);
int createSocketAcceptHandler(socketFds *sfd, aeFileProc *accept_handler);

// Requires: serverTL is thread iel's. Exits the process when it cannot listen.
void initNetworkingThread(int iel, int fReusePort);

// Thread 0's listeners and the Unix socket, at start-up.
void initNetworking(int fReusePort);

// Requires: the global lock, on a server thread. Move every thread's listeners to the new
// addresses or TCP port. All or nothing: C_ERR with *err set leaves the old listeners
// serving, as does a change that would leave the server listening nowhere. Once C_OK is
// answered the calling thread serves on the new listeners; the other threads close their
// old ones on their next pass.
int changeBindAddr(sds *addrlist, int addrlist_len, const char **err);
int changeListenPort(int port, const char **err);
int changeTLSListenPort(int port, const char **err);
void closeListeningSockets(int unlink_unix_socket);
int chooseBestThreadForAccept();
void acceptTcpHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptTLSHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask);
