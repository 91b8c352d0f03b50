// Listening sockets of the server threads, the accept handlers, and the choice of the
// thread that owns a new client. Each thread opens, closes and watches only its own
// listeners, on its own loop; with several threads each opens its own SO_REUSEPORT socket
// on the same addresses, so that the kernel spreads new connections over them.

#include "listen.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "anet.h"
#include "acl.h"
#include "cluster.h"
#include "module.h"
#include "networking.h"
#include "procenv.h"
#include "server.h"
#include "serverlog.h"
#include "serverthreads.h"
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

int listenToPort(int port, socketFds *sfd, int fReusePort, int fFirstListen) {
    const char *const *bindaddr = g_pserver->bindaddr_count > 0 ? g_pserver->bindaddr : s_rgszDefaultBindAddr;
    const int bindaddr_count = g_pserver->bindaddr_count > 0 ? g_pserver->bindaddr_count : 2;
    char *neterr = serverTL->neterr;

    for (int j = 0; j < bindaddr_count; j++) {
        const char *addr = bindaddr[j];
        const bool fOptional = addr[0] == '-';
        if (fOptional) addr++;
        serverAssert(sfd->count < CONFIG_BINDADDR_MAX);
        int fd;
        if (strchr(addr, ':') != nullptr)
            fd = anetTcp6Server(neterr, port, addr, g_pserver->tcp_backlog, fReusePort, fFirstListen);
        else
            fd = anetTcpServer(neterr, port, addr, g_pserver->tcp_backlog, fReusePort, fFirstListen);
        if (fd == ANET_ERR) {
            const int net_errno = errno;
            serverLog(LL_WARNING, "Warning: Could not create server TCP listening socket %s:%d: %s", addr, port,
                      neterr);
            if (net_errno == EADDRNOTAVAIL && fOptional) continue;
            if (net_errno == ENOPROTOOPT || net_errno == EPROTONOSUPPORT || net_errno == ESOCKTNOSUPPORT ||
                net_errno == EPFNOSUPPORT || net_errno == EAFNOSUPPORT)
                continue;
            closeSocketListeners(sfd);
            return C_ERR;
        }
        anetNonBlock(nullptr, fd);
        anetCloexec(fd);
        sfd->fd[sfd->count++] = fd;
    }
    return C_OK;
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

// Both sets of the calling thread listen on the current addresses, or neither does.
static int listenOnBothPorts(quarvServerThreadVars &vars, int fFirstListen) {
    const int fReusePort = cserver.cthreads > 1;
    if (g_pserver->port != 0 && listenToPort(g_pserver->port, &vars.ipfd, fReusePort, fFirstListen) != C_OK)
        return C_ERR;
    if (g_pserver->tls_port != 0 &&
        listenToPort(g_pserver->tls_port, &vars.tlsfd, fReusePort, fFirstListen) != C_OK) {
        closeSocketListeners(&vars.ipfd);
        return C_ERR;
    }
    return C_OK;
}

int changeBindAddr(sds *addrlist, int addrlist_len, bool fFirstCall) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(addrlist_len <= CONFIG_BINDADDR_MAX);
    quarvServerThreadVars &vars = *serverTL;
    int result = C_OK;

    closeSocketListeners(&vars.ipfd);
    closeSocketListeners(&vars.tlsfd);

    char *prev_bindaddr[CONFIG_BINDADDR_MAX];
    const int prev_bindaddr_count = g_pserver->bindaddr_count;
    memcpy(prev_bindaddr, g_pserver->bindaddr, sizeof(prev_bindaddr));
    for (int j = 0; j < addrlist_len; j++) g_pserver->bindaddr[j] = zstrdup(addrlist[j]);
    g_pserver->bindaddr_count = addrlist_len;

    if (listenOnBothPorts(vars, fFirstCall) != C_OK) {
        serverLog(LL_WARNING, "Failed to bind, trying to restore old listening sockets.");
        for (int j = 0; j < addrlist_len; j++) zfree(g_pserver->bindaddr[j]);
        memcpy(g_pserver->bindaddr, prev_bindaddr, sizeof(prev_bindaddr));
        g_pserver->bindaddr_count = prev_bindaddr_count;
        if (listenOnBothPorts(vars, false) != C_OK) serverPanic("Failed to restore old listening sockets.");
        result = C_ERR;
    } else {
        for (int j = 0; j < prev_bindaddr_count; j++) zfree(prev_bindaddr[j]);
    }

    if (createSocketAcceptHandler(&vars.ipfd, acceptTcpHandler) != C_OK)
        serverPanic("Unrecoverable error creating TCP socket accept handler.");
    if (createSocketAcceptHandler(&vars.tlsfd, acceptTLSHandler) != C_OK)
        serverPanic("Unrecoverable error creating TLS socket accept handler.");

    if (cserver.set_proc_title && fFirstCall) quarvSetProcTitle(nullptr);
    return result;
}

int changeListenPort(int port, socketFds *sfd, aeFileProc *accept_handler, bool fFirstCall) {
    if (port == 0) {
        closeSocketListeners(sfd);
        return C_OK;
    }
    socketFds new_sfd = {};
    if (listenToPort(port, &new_sfd, cserver.cthreads > 1, fFirstCall) != C_OK) return C_ERR;
    if (createSocketAcceptHandler(&new_sfd, accept_handler) != C_OK) {
        closeSocketListeners(&new_sfd);
        return C_ERR;
    }
    closeSocketListeners(sfd);
    *sfd = new_sfd;
    if (cserver.set_proc_title && fFirstCall) quarvSetProcTitle(nullptr);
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
    moduleFireClientConnectedEvent(c);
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
    if (g_pserver->cluster_enabled) cclients += 2 * (clusterNodeCount() - 1);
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
