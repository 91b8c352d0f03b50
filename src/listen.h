#pragma once
// Listening sockets of the server threads, the accept handlers, and the choice of the thread
// that owns a new client.
//
// Thread safety: a thread opens, closes and watches only its own listeners, on its own loop; with
// several threads each opens its own SO_REUSEPORT socket on the same addresses. The in-flight
// accept counters are atomics read by every thread.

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
int changeBindAddr(sds *addrlist, int addrlist_len, bool fFirstCall);
int changeListenPort(int port, socketFds *sfd, aeFileProc *accept_handler, bool fFirstCall);
void closeListeningSockets(int unlink_unix_socket);
int chooseBestThreadForAccept();
void acceptTcpHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptTLSHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask);
