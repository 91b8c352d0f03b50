// Listening sockets of the server threads, the accept handlers, and the choice of the
// thread that owns a new client. Each thread watches and closes only its own listeners, on
// its own loop; with several threads each has its own SO_REUSEPORT socket on the same
// addresses, so that the kernel spreads new connections over them.

#include "listen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "anet.h"
#include "acluser.h"
#include "clusterhooks.h"
#include "modulehooks.h"
#include "networking.h"
#include "procenv.h"
#include "server.h"
#include "serverlog.h"
#include "tls.h"

std::atomic<int> rgacceptsInFlight[CONFIG_MAX_THREADS];
bool g_fTestMode = false;

#define MAX_ACCEPTS_PER_CALL 1000
#define MAX_TLS_ACCEPTS_PER_CALL 100

// Linux's SO_INCOMING_CPU; older headers lack it.
#ifndef SO_INCOMING_CPU
#define SO_INCOMING_CPU 49
#endif

static const char *const s_rgszDefaultBindAddr[] = {"*", "-::*"};

static const char s_szProtectedModeText[] =
    "-DENIED Tamzo is running in protected mode because protected mode is enabled, no bind address was specified, "
    "no authentication password is requested to clients. In this mode connections are only accepted from the "
    "loopback interface. If you want to connect from external computers to Tamzo you may adopt one of the "
    "following solutions: 1) Just disable protected mode sending the command 'CONFIG SET protected-mode no' from "
    "the loopback interface by connecting to Tamzo from the same host the server is running, however MAKE SURE "
    "Tamzo is not publicly accessible from internet if you do so. Use CONFIG REWRITE to make this change "
    "permanent. 2) Alternatively you can just disable the protected mode by editing the Tamzo configuration file, "
    "and setting the protected mode option to 'no', and then restarting the server 3) If you started the server "
    "manually just for testing, restart it with the '--protected-mode no' option. 4) Setup a bind address or an "
    "authentication password. NOTE: You only need to do one of the above things in order for the server to start "
    "accepting connections from the outside.\r\n";

// ---- Listening sockets ----

// Sets opened by a change for another thread and not yet taken over by it; guarded by the
// global lock. No loop watches a waiting set, so a later change may close it from any thread.
struct listenerSets {
    socketFds ip;
    socketFds tls;
    bool fIp;  // which of the two the change replaces
    bool fTls;
};
static listenerSets s_rgpending[CONFIG_MAX_THREADS];
static bool s_rgfPending[CONFIG_MAX_THREADS];

static void closeUnwatched(socketFds *sfd) {
    for (int j = 0; j < sfd->count; j++) close(sfd->fd[j]);
    sfd->count = 0;
}

static int boundPort(int fd) {
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == -1) return -1;
    if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port);
    return -1;
}

// Lets the process's own listeners on port, watched or waiting, share it with a new one;
// true when there is any. The listeners of a move overlap the ones they replace, and a
// first listener binds without SO_REUSEPORT to find out whether the port is free.
// Requires: the global lock is held.
static bool shareOwnListenersOfPort(int port) {
    bool fAny = false;
    auto share = [&](const socketFds &sfd) {
        for (int j = 0; j < sfd.count; j++) {
            if (sfd.fd[j] != -1 && boundPort(sfd.fd[j]) == port && anetSetReusePort(nullptr, sfd.fd[j]) == ANET_OK)
                fAny = true;
        }
    };
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        share(g_pserver->rgthreadvar[iel].ipfd);
        share(g_pserver->rgthreadvar[iel].tlsfd);
        if (s_rgfPending[iel]) {
            share(s_rgpending[iel].ip);
            share(s_rgpending[iel].tls);
        }
    }
    return fAny;
}

static int tcpServer(const char *addr, int port, int fReusePort, int fFirstListen) {
    char *neterr = serverTL->neterr;
    if (strchr(addr, ':') != nullptr)
        return anetTcp6Server(neterr, port, addr, g_pserver->tcp_backlog, fReusePort, fFirstListen);
    return anetTcpServer(neterr, port, addr, g_pserver->tcp_backlog, fReusePort, fFirstListen);
}

// Opens a listener on port for each address (the defaults when count is 0), all or none.
static int listenOnAddrs(const char *const *addrs, int count, int port, socketFds *sfd, int fReusePort,
                         int fFirstListen) {
    const char *const *bindaddr = count > 0 ? addrs : s_rgszDefaultBindAddr;
    const int bindaddr_count = count > 0 ? count : 2;

    for (int j = 0; j < bindaddr_count; j++) {
        const char *addr = bindaddr[j];
        const bool fOptional = addr[0] == '-';
        if (fOptional) addr++;
        serverAssert(sfd->count < CONFIG_BINDADDR_MAX);
        int fd = tcpServer(addr, port, fReusePort, fFirstListen);
        // Busy only with this process's own listeners: the old ones of a move that comes
        // back to their port, or that keeps it.
        if (fd == ANET_ERR && errno == EADDRINUSE && GlobalLocksAcquired() && shareOwnListenersOfPort(port))
            fd = tcpServer(addr, port, 1, 0);
        if (fd == ANET_ERR) {
            const int net_errno = errno;
            serverLog(LL_WARNING, "Warning: Could not create server TCP listening socket %s:%d: %s", addr, port,
                      serverTL->neterr);
            if (net_errno == EADDRNOTAVAIL && fOptional) continue;
            if (net_errno == ENOPROTOOPT || net_errno == EPROTONOSUPPORT || net_errno == ESOCKTNOSUPPORT ||
                net_errno == EPFNOSUPPORT || net_errno == EAFNOSUPPORT)
                continue;
            closeUnwatched(sfd);
            return C_ERR;
        }
        anetNonBlock(nullptr, fd);
        anetCloexec(fd);
        sfd->fd[sfd->count++] = fd;
    }
    return C_OK;
}

int listenToPort(int port, socketFds *sfd, int fReusePort, int fFirstListen) {
    return listenOnAddrs(g_pserver->bindaddr, g_pserver->bindaddr_count, port, sfd, fReusePort, fFirstListen);
}

void closeSocketListeners(socketFds *sfd) {
    for (int j = 0; j < sfd->count; j++) {
        if (sfd->fd[j] == -1) continue;
        aeDeleteFileEvent(serverTL->el, sfd->fd[j], AE_READABLE);
        close(sfd->fd[j]);
        sfd->fd[j] = -1;
    }
    sfd->count = 0;
}

int createSocketAcceptHandler(socketFds *sfd, aeFileProc *accept_handler) {
    for (int j = 0; j < sfd->count; j++) {
        if (aeCreateFileEvent(serverTL->el, sfd->fd[j], AE_READABLE | AE_READ_THREADSAFE, accept_handler,
                              nullptr) == AE_ERR) {
            for (j = j - 1; j >= 0; j--) aeDeleteFileEvent(serverTL->el, sfd->fd[j], AE_READABLE);
            return C_ERR;
        }
    }
    return C_OK;
}

void initNetworkingThread(int iel, int fReusePort) {
    quarvServerThreadVars &vars = g_pserver->rgthreadvar[iel];
    serverAssert(serverTL == &vars);
    if (g_pserver->port != 0 && listenToPort(g_pserver->port, &vars.ipfd, fReusePort, iel == 0) == C_ERR) {
        serverLog(LL_WARNING, "Failed listening on port %u (TCP), aborting.", g_pserver->port);
        exit(1);
    }
    if (g_pserver->tls_port != 0 && listenToPort(g_pserver->tls_port, &vars.tlsfd, fReusePort, iel == 0) == C_ERR) {
        serverLog(LL_WARNING, "Failed listening on port %u (TLS), aborting.", g_pserver->tls_port);
        exit(1);
    }

    if (createSocketAcceptHandler(&vars.ipfd, acceptTcpHandler) != C_OK)
        serverPanic("Unrecoverable error creating g_pserver->ipfd file event.");
    // The thread may be cancelled while it waits in its loop.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    if (createSocketAcceptHandler(&vars.tlsfd, acceptTLSHandler) != C_OK)
        serverPanic("Unrecoverable error creating g_pserver->tlsfd file event.");
}

void initNetworking(int fReusePort) {
    initNetworkingThread(IDX_EVENT_LOOP_MAIN, fReusePort);

    if (g_pserver->unixsocket != nullptr) {
        unlink(g_pserver->unixsocket);  // a stale socket from an earlier run
        g_pserver->sofd = anetUnixServer(serverTL->neterr, g_pserver->unixsocket, g_pserver->unixsocketperm,
                                         g_pserver->tcp_backlog);
        if (g_pserver->sofd == ANET_ERR) {
            serverLog(LL_WARNING, "Opening Unix socket: %s", serverTL->neterr);
            exit(1);
        }
        anetNonBlock(nullptr, g_pserver->sofd);
        anetCloexec(g_pserver->sofd);
    }

    const quarvServerThreadVars &vars = g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN];
    if (vars.ipfd.count == 0 && vars.tlsfd.count == 0 && g_pserver->sofd < 0) {
        serverLog(LL_WARNING, "Configured to not listen anywhere, exiting.");
        exit(1);
    }

    if (g_pserver->sofd > 0 &&
        aeCreateFileEvent(serverTL->el, g_pserver->sofd, AE_READABLE | AE_READ_THREADSAFE, acceptUnixHandler,
                          nullptr) == AE_ERR)
        serverPanic("Unrecoverable error creating g_pserver->sofd file event.");
}

// ---- Moving the listeners ----

// Requires: next is watched by the calling thread's loop. The connections already queued on
// the old set are taken first: closing a listener resets what waits in its queue.
static void retireWatchedSet(socketFds *cur, socketFds *next, aeFileProc *accept_handler) {
    for (int j = 0; j < cur->count; j++) {
        if (cur->fd[j] != -1) accept_handler(serverTL->el, cur->fd[j], nullptr, AE_READABLE);
    }
    closeSocketListeners(cur);
    *cur = *next;
    next->count = 0;
}

// The calling thread serves on its new sets instead of its old ones. The new ones are
// watched before any old one goes; false when they cannot be, with the new sets closed and
// the old ones kept.
static bool takeOverSets(listenerSets *sets) {
    quarvServerThreadVars &vars = *serverTL;
    if (sets->fIp && createSocketAcceptHandler(&sets->ip, acceptTcpHandler) != C_OK) {
        closeUnwatched(&sets->ip);
        closeUnwatched(&sets->tls);
        return false;
    }
    if (sets->fTls && createSocketAcceptHandler(&sets->tls, acceptTLSHandler) != C_OK) {
        closeSocketListeners(&sets->ip);
        closeUnwatched(&sets->tls);
        return false;
    }
    if (sets->fIp) retireWatchedSet(&vars.ipfd, &sets->ip, acceptTcpHandler);
    if (sets->fTls) retireWatchedSet(&vars.tlsfd, &sets->tls, acceptTLSHandler);
    return true;
}

// Runs on thread iel, under the global lock, after a change handed it new sets. Several
// changes may post before it runs: the last set waiting is the one taken.
static void takeOverPendingSets(int iel) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(serverTL == &g_pserver->rgthreadvar[iel]);
    if (!s_rgfPending[iel]) return;
    listenerSets sets = s_rgpending[iel];
    s_rgfPending[iel] = false;
    s_rgpending[iel] = {};
    if (!takeOverSets(&sets))
        serverLog(LL_WARNING, "Failed to watch the new listening sockets of thread %d: it keeps its old ones.", iel);
}

enum class moveResult { moved, cannotListen, nowhere };

// Requires: the global lock, on a server thread. Opens every thread's new listeners on
// addrs (the defaults when naddrs is 0): the TCP ones on port when fIp, the TLS ones on
// tls_port when fTls. All open or none: on failure nothing changed. On success the calling
// thread serves on its new set at once, and each other thread takes over its own on its
// next pass, closing its old one. Opening them all here is what makes the change all or
// nothing, and what lets a later change see and close sets not yet taken over.
static moveResult moveListeners(const char *const *addrs, int naddrs, int port, int tls_port, bool fIp, bool fTls) {
    serverAssert(GlobalLocksAcquired());
    const int self = static_cast<int>(serverTL - g_pserver->rgthreadvar);
    serverAssert(self >= 0 && self < cserver.cthreads);
    const int fReusePort = cserver.cthreads > 1;

    listenerSets rgsets[CONFIG_MAX_THREADS] = {};
    auto closeAll = [&] {
        for (int iel = 0; iel < cserver.cthreads; iel++) {
            closeUnwatched(&rgsets[iel].ip);
            closeUnwatched(&rgsets[iel].tls);
        }
    };
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        listenerSets &sets = rgsets[iel];
        sets.fIp = fIp;
        sets.fTls = fTls;
        if ((fIp && port != 0 && listenOnAddrs(addrs, naddrs, port, &sets.ip, fReusePort, iel == 0) != C_OK) ||
            (fTls && tls_port != 0 &&
             listenOnAddrs(addrs, naddrs, tls_port, &sets.tls, fReusePort, iel == 0) != C_OK)) {
            closeAll();
            return moveResult::cannotListen;
        }
    }

    // The start-up rule holds at run time too: a change never leaves the server unreachable.
    const quarvServerThreadVars &vars = *serverTL;
    const int cip = fIp ? rgsets[self].ip.count : vars.ipfd.count;
    const int ctls = fTls ? rgsets[self].tls.count : vars.tlsfd.count;
    if (cip == 0 && ctls == 0 && g_pserver->sofd < 0) {
        closeAll();
        return moveResult::nowhere;
    }

    if (!takeOverSets(&rgsets[self])) {
        closeAll();
        return moveResult::cannotListen;
    }
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        if (iel == self) continue;
        if (s_rgfPending[iel]) {
            closeUnwatched(&s_rgpending[iel].ip);
            closeUnwatched(&s_rgpending[iel].tls);
        }
        s_rgpending[iel] = rgsets[iel];
        s_rgfPending[iel] = true;
        aePostFunction(g_pserver->rgthreadvar[iel].el, [iel] { takeOverPendingSets(iel); });
    }
    if (cserver.set_proc_title) quarvSetProcTitle(nullptr);
    return moveResult::moved;
}

int changeBindAddr(sds *addrlist, int addrlist_len, const char **err) {
    serverAssert(addrlist_len <= CONFIG_BINDADDR_MAX);
    const moveResult res = moveListeners(addrlist, addrlist_len, g_pserver->port, g_pserver->tls_port, true, true);
    if (res != moveResult::moved) {
        *err = res == moveResult::nowhere ? "None of the addresses can be bound: the server would not listen anywhere."
                                          : "Failed to bind to specified addresses.";
        return C_ERR;
    }
    for (int j = 0; j < g_pserver->bindaddr_count; j++) zfree(g_pserver->bindaddr[j]);
    for (int j = 0; j < addrlist_len; j++) g_pserver->bindaddr[j] = zstrdup(addrlist[j]);
    g_pserver->bindaddr_count = addrlist_len;
    return C_OK;
}

int changeListenPort(int port, const char **err) {
    const moveResult res =
        moveListeners(g_pserver->bindaddr, g_pserver->bindaddr_count, port, g_pserver->tls_port, true, false);
    if (res != moveResult::moved) {
        *err = res == moveResult::nowhere ? "the server would not listen anywhere"
                                          : "Unable to listen on this port. Check server logs.";
        return C_ERR;
    }
    return C_OK;
}

int changeTLSListenPort(int port, const char **err) {
    const moveResult res =
        moveListeners(g_pserver->bindaddr, g_pserver->bindaddr_count, g_pserver->port, port, false, true);
    if (res != moveResult::moved) {
        *err = res == moveResult::nowhere ? "the server would not listen anywhere"
                                          : "Unable to listen on this port. Check server logs.";
        return C_ERR;
    }
    return C_OK;
}

// Other threads' descriptors are closed without touching their loops: this runs when the
// process is about to end, and a loop only ever looks at its own table.
void closeListeningSockets(int unlink_unix_socket) {
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        quarvServerThreadVars &vars = g_pserver->rgthreadvar[iel];
        for (socketFds *sfd : {&vars.ipfd, &vars.tlsfd}) {
            for (int j = 0; j < sfd->count; j++) {
                if (sfd->fd[j] != -1) close(sfd->fd[j]);
                sfd->fd[j] = -1;
            }
            sfd->count = 0;
        }
        // A forked child holding these would keep the ports of a move busy.
        closeUnwatched(&s_rgpending[iel].ip);
        closeUnwatched(&s_rgpending[iel].tls);
        s_rgfPending[iel] = false;
    }
    if (g_pserver->sofd != -1) close(g_pserver->sofd);
    g_pserver->sofd = -1;
    if (g_pserver->cluster_enabled) {
        for (int j = 0; j < g_pserver->cfd.count; j++) close(g_pserver->cfd.fd[j]);
        g_pserver->cfd.count = 0;
    }
    if (unlink_unix_socket && g_pserver->unixsocket != nullptr) {
        serverLog(LL_NOTICE, "Removing the unix socket file.");
        unlink(g_pserver->unixsocket);
    }
}

// ---- Choosing the client's thread ----

int chooseBestThreadForAccept() {
    int ielMinLoad = 0;
    int cclientsMin = INT_MAX;
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        const quarvServerThreadVars &vars = g_pserver->rgthreadvar[iel];
        // Plain reads of other threads' counts: the choice is a heuristic, and a stale count
        // only places one client less evenly.
        const int cclientsThread = __atomic_load_n(&vars.cclients, __ATOMIC_RELAXED) +
                                   rgacceptsInFlight[iel].load(std::memory_order_relaxed) +
                                   (cserver.replicaWeightingFactor - 1) *
                                       __atomic_load_n(&vars.cclientsReplica, __ATOMIC_RELAXED);
        if (cclientsThread < cserver.thread_min_client_threshold) return iel;
        if (cclientsThread < cclientsMin) {
            cclientsMin = cclientsThread;
            ielMinLoad = iel;
        }
    }
    return ielMinLoad;
}

static void clientAcceptHandler(connection *conn) {
    client *c = static_cast<client *>(connGetPrivateData(conn));

    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_WARNING, "Error accepting a client connection: %s", connGetLastError(conn));
        freeClientAsync(c);
        return;
    }

    if (cserver.fThreadAffinity) {
        const int cpu = c->iel;
        if (setsockopt(conn->fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, sizeof(cpu)) != 0)
            serverLog(LL_WARNING, "Failed to set socket affinity");
    }

    // Protected mode: with no bind address and no password, only local peers get in.
    if (cserver.protected_mode && g_pserver->bindaddr_count == 0 && ACLUserIsNoPassAndEnabled(DefaultUser) &&
        !(c->flags & CLIENT_VIA_UNIX_SOCKET)) {
        char cip[NET_IP_STR_LEN + 1] = {0};
        connPeerToString(conn, cip, sizeof(cip) - 1, nullptr);
        if (strcmp(cip, "127.0.0.1") != 0 && strcmp(cip, "::1") != 0) {
            // Best effort: the client is dropped whether or not the text got out.
            if (connWrite(c->conn, s_szProtectedModeText, sizeof(s_szProtectedModeText) - 1) == -1) {
            }
            g_pserver->stat_rejected_conn++;
            freeClientAsync(c);
            return;
        }
    }

    g_pserver->stat_numconnections++;
    getModuleHooks().clientConnected(c);
}

// Requires: the global lock, on thread iel.
static void acceptCommonHandler(connection *conn, int flags, int iel) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(serverTL == &g_pserver->rgthreadvar[iel]);

    if (connGetState(conn) != CONN_STATE_ACCEPTING) {
        char conninfo[100];
        connGetInfo(conn, conninfo, sizeof(conninfo));
        serverLog(LL_VERBOSE, "Accepted client connection in error state: %s (conn: %s)", connGetLastError(conn),
                  conninfo);
        connClose(conn);
        return;
    }

    // A well-formed error line, so that a client reads a reason and not a torn reply.
    if (g_pserver->soft_shutdown) {
        static const char szShutdown[] = "-SHUTDOWN\r\n";
        if (connWrite(conn, szShutdown, sizeof(szShutdown) - 1) == -1) {
            // Best effort: the connection is closed either way.
        }
        g_pserver->stat_rejected_conn++;
        connClose(conn);
        return;
    }

    unsigned long cclients = listLength(g_pserver->clients);
    if (g_pserver->cluster_enabled) cclients += 2 * (getClusterHooks().nodeCount() - 1);
    if (cclients >= g_pserver->maxclients) {
        const char *err = g_pserver->cluster_enabled ? "-ERR max number of clients + cluster connections reached\r\n"
                                                     : "-ERR max number of clients reached\r\n";
        if (connWrite(conn, err, strlen(err)) == -1) {
            // Best effort: the connection is closed either way.
        }
        g_pserver->stat_rejected_conn++;
        connClose(conn);
        return;
    }

    client *c = createClient(conn, iel);
    c->flags.fetch_or(flags);

    if (connAccept(conn, clientAcceptHandler) == C_ERR) {
        char conninfo[100];
        if (connGetState(conn) == CONN_STATE_ERROR) {
            connGetInfo(conn, conninfo, sizeof(conninfo));
            serverLog(LL_WARNING, "Error accepting a client connection: %s (conn: %s)", connGetLastError(conn),
                      conninfo);
        }
        freeClient(c);
    }
}

int ielFromEventLoop(const aeEventLoop *el) {
    int iel = 0;
    for (; iel < cserver.cthreads; ++iel) {
        if (g_pserver->rgthreadvar[iel].el == el) break;
    }
    serverAssert(iel < cserver.cthreads);
    return iel;
}

static void acceptOnThread(connection *conn, int flags, char *cip) {
    const int ielCur = ielFromEventLoop(serverTL->el);

    int ielTarget;
    if (g_pserver->loading.load(std::memory_order_relaxed) == 1) {
        ielTarget = IDX_EVENT_LOOP_MAIN;  // only thread 0 serves during the start-up load
    } else if (g_fTestMode) {
        // Tests of the hand-off: thread 0 passes every connection to another thread.
        if (cserver.cthreads >= 2 && ielCur == IDX_EVENT_LOOP_MAIN)
            ielTarget = 1 + static_cast<int>(random() % (cserver.cthreads - 1));
        else
            ielTarget = ielCur;
    } else if (cserver.fActiveClientBalancing && !g_pserver->cluster_enabled) {
        ielTarget = chooseBestThreadForAccept();
    } else {
        ielTarget = ielCur;
    }

    rgacceptsInFlight[ielTarget].fetch_add(1, std::memory_order_relaxed);
    if (ielTarget != ielCur) {
        char *szT = nullptr;
        if (cip != nullptr) {
            szT = static_cast<char *>(zmalloc(NET_IP_STR_LEN));
            memcpy(szT, cip, NET_IP_STR_LEN);
        }
        const int res = aePostFunction(
            g_pserver->rgthreadvar[ielTarget].el,
            [conn, flags, ielTarget, szT] {
                connMarshalThread(conn);
                acceptCommonHandler(conn, flags, ielTarget);
                rgacceptsInFlight[ielTarget].fetch_sub(1, std::memory_order_relaxed);
                zfree(szT);
            },
            true, true);
        if (res == AE_OK) return;
        zfree(szT);
        // The hand-off failed: the accepting thread keeps the client.
    }

    rgacceptsInFlight[ielTarget].fetch_sub(1, std::memory_order_relaxed);
    aeAcquireLock();
    acceptCommonHandler(conn, flags, ielCur);
    aeReleaseLock();
}

// ---- Accept handlers ----

void acceptTcpHandler(aeEventLoop *, int fd, void *, int) {
    char cip[NET_IP_STR_LEN];
    for (int max = MAX_ACCEPTS_PER_CALL; max > 0; max--) {
        int cport;
        const int cfd = anetTcpAccept(serverTL->neterr, fd, cip, sizeof(cip), &cport);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK)
                serverLog(LL_WARNING, "Accepting client connection: %s", serverTL->neterr);
            return;
        }
        anetCloexec(cfd);
        serverLog(LL_VERBOSE, "Accepted %s:%d", cip, cport);
        acceptOnThread(connCreateAcceptedSocket(cfd), 0, cip);
    }
}

void acceptTLSHandler(aeEventLoop *, int fd, void *, int) {
    char cip[NET_IP_STR_LEN];
    for (int max = MAX_TLS_ACCEPTS_PER_CALL; max > 0; max--) {
        int cport;
        const int cfd = anetTcpAccept(serverTL->neterr, fd, cip, sizeof(cip), &cport);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK)
                serverLog(LL_WARNING, "Accepting client connection: %s", serverTL->neterr);
            return;
        }
        anetCloexec(cfd);
        serverLog(LL_VERBOSE, "Accepted %s:%d", cip, cport);
        connection *conn = connCreateAcceptedTLS(cfd, cserver.tls_auth_clients);
        if (conn == nullptr) {
            close(cfd);
            continue;
        }
        acceptOnThread(conn, 0, cip);
        // Each TLS accept takes the global lock: give way once others queue for it.
        if (aeLockContention() > 1) break;
    }
}

void acceptUnixHandler(aeEventLoop *, int fd, void *, int) {
    for (int max = MAX_ACCEPTS_PER_CALL; max > 0; max--) {
        int cfd;
        do {
            cfd = accept(fd, nullptr, nullptr);
        } while (cfd == -1 && errno == EINTR);
        if (cfd == -1) {
            const int err = errno;
            snprintf(serverTL->neterr, sizeof(serverTL->neterr), "accept: %s", strerror(err));
            if (err != EWOULDBLOCK) serverLog(LL_WARNING, "Accepting client connection: %s", serverTL->neterr);
            return;
        }
        anetCloexec(cfd);
        serverLog(LL_VERBOSE, "Accepted connection to %s", g_pserver->unixsocket);
        acceptOnThread(connCreateAcceptedSocket(cfd), CLIENT_VIA_UNIX_SOCKET, nullptr);
    }
}
