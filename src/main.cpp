// tamzo-server entry point. A provisional start-up: it takes a handful of options, builds
// the server state and the listeners, runs the time thread and the server threads, and on
// SIGTERM or SIGINT closes the listeners, stops the loops and ends with status 0. The
// configuration file, the full option set and the orderly shutdown replace it later.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AsyncWorkQueue.h"
#include "crc64.h"
#include "release.h"
#include "server.h"
#include "setcpuaffinity.h"
#include "util.h"
#include "zmalloc.h"

static void version() {
    printf("Tamzo server v=%s sha=%s:%d malloc=%s bits=%d build=%llx\n", QUARV_VERSION, quarvGitSHA1(),
           atoi(quarvGitDirty()) > 0, ZMALLOC_REPORTED_LIB, static_cast<int>(sizeof(long) * 8),
           static_cast<unsigned long long>(quarvBuildId()));
    exit(0);
}

static void usage() {
    fprintf(stderr, "Usage: ./tamzo-server [/path/to/tamzo.conf] [options] [-]\n");
    fprintf(stderr, "       ./tamzo-server - (read config from stdin)\n");
    fprintf(stderr, "       ./tamzo-server -v or --version\n");
    fprintf(stderr, "       ./tamzo-server -h or --help\n");
    fprintf(stderr, "       ./tamzo-server --test-memory <megabytes>\n\n");
    fprintf(stderr, "Examples:\n");
    fprintf(stderr, "       ./tamzo-server (run the server with default conf)\n");
    fprintf(stderr, "       ./tamzo-server /etc/tamzo/6379.conf\n");
    fprintf(stderr, "       ./tamzo-server --port 7777\n");
    fprintf(stderr, "       ./tamzo-server --port 7777 --replicaof 127.0.0.1 8888\n");
    fprintf(stderr, "       ./tamzo-server /etc/mytamzo.conf --loglevel verbose -\n");
    fprintf(stderr, "       ./tamzo-server /etc/mytamzo.conf --loglevel verbose\n\n");
    fprintf(stderr, "Sentinel mode:\n");
    fprintf(stderr, "       ./tamzo-server /etc/sentinel.conf --sentinel\n");
    exit(1);
}

[[noreturn]] static void optionError(const std::string &name, const char *why) {
    fprintf(stderr, "tamzo-server: --%s: %s\n", name.c_str(), why);
    exit(1);
}

static long long numericOption(const std::string &name, const std::vector<std::string> &values, long long min,
                               long long max) {
    long long value;
    if (values.size() != 1 || !string2ll(values[0].c_str(), values[0].size(), &value) || value < min ||
        value > max)
        optionError(name, "expects one number in range");
    return value;
}

static bool yesnoOption(const std::string &name, const std::vector<std::string> &values) {
    if (values.size() == 1 && strcasecmp(values[0].c_str(), "yes") == 0) return true;
    if (values.size() == 1 && strcasecmp(values[0].c_str(), "no") == 0) return false;
    optionError(name, "expects yes or no");
}

static void applyOption(const std::string &name, const std::vector<std::string> &values) {
    if (name == "port") {
        g_pserver->port = static_cast<int>(numericOption(name, values, 0, 65535));
    } else if (name == "bind") {
        if (values.empty() || values.size() > CONFIG_BINDADDR_MAX) optionError(name, "expects 1 to 16 addresses");
        for (int j = 0; j < g_pserver->bindaddr_count; j++) zfree(g_pserver->bindaddr[j]);
        for (size_t j = 0; j < values.size(); j++) g_pserver->bindaddr[j] = zstrdup(values[j].c_str());
        g_pserver->bindaddr_count = static_cast<int>(values.size());
    } else if (name == "server-threads") {
        long long value;
        if (values.size() != 1 || !string2ll(values[0].c_str(), values[0].size(), &value) || value < 1 ||
            value > CONFIG_MAX_THREADS) {
            fprintf(stderr, "Invalid number of threads specified\n");
            exit(1);
        }
        cserver.cthreads = static_cast<int>(value);
    } else if (name == "loglevel") {
        static const char *const levels[] = {"debug", "verbose", "notice", "warning"};
        int level = -1;
        for (int j = 0; j < 4; j++) {
            if (values.size() == 1 && strcasecmp(values[0].c_str(), levels[j]) == 0) level = j;
        }
        if (level < 0) optionError(name, "expects debug, verbose, notice or warning");
        cserver.verbosity = level;
    } else if (name == "dir") {
        if (values.size() != 1 || chdir(values[0].c_str()) == -1) optionError(name, strerror(errno));
    } else if (name == "logfile") {
        if (values.size() != 1) optionError(name, "expects one file name");
        zfree(g_pserver->logfile);
        g_pserver->logfile = zstrdup(values[0].c_str());
    } else if (name == "maxclients") {
        g_pserver->maxclients = static_cast<unsigned>(numericOption(name, values, 1, 0xffffffffLL));
    } else if (name == "unixsocket") {
        if (values.size() != 1) optionError(name, "expects one path");
        zfree(g_pserver->unixsocket);
        g_pserver->unixsocket = zstrdup(values[0].c_str());
    } else if (name == "protected-mode") {
        cserver.protected_mode = yesnoOption(name, values);
    } else if (name == "active-client-balancing") {
        cserver.fActiveClientBalancing = yesnoOption(name, values);
    } else if (name == "min-clients-per-thread") {
        cserver.thread_min_client_threshold = static_cast<int>(numericOption(name, values, 0, 400));
    } else {
        optionError(name, "not available in this build");
    }
}

// "--name value..." groups, as the configuration lines they stand for.
static void loadOptions(int argc, char **argv) {
    std::string name;
    std::vector<std::string> values;
    bool fHaveName = false;
    for (int j = 1; j < argc; j++) {
        if (strncmp(argv[j], "--", 2) == 0 && argv[j][2] != '\0') {
            if (fHaveName) applyOption(name, values);
            name = argv[j] + 2;
            values.clear();
            fHaveName = true;
        } else if (fHaveName) {
            values.emplace_back(argv[j]);
        } else {
            fprintf(stderr, "tamzo-server: a configuration file is not supported in this build\n");
            exit(1);
        }
    }
    if (fHaveName) applyOption(name, values);
}

static void startThreads() {
    serverAssert(cserver.cthreads > 0 && cserver.cthreads <= CONFIG_MAX_THREADS);
    pthread_t time_thread;
    if (pthread_create(&time_thread, nullptr, timeThreadMain, nullptr) != 0) {
        serverLog(LL_WARNING, "Failed to create the time thread: %s", strerror(errno));
        exit(1);
    }
    cserver.time_thread_id = time_thread;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        if (pthread_create(&g_pserver->rgthread[iel], &attr, workerThreadMain,
                           reinterpret_cast<void *>(static_cast<intptr_t>(iel))) != 0) {
            serverLog(LL_WARNING, "Failed to create server thread %d", iel);
            exit(1);
        }
    }
    pthread_attr_destroy(&attr);
}

// Each thread closes its own listeners and leaves its loop.
static void stopServerThreads() {
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        const int res = aePostFunction(
            g_pserver->rgthreadvar[iel].el,
            [iel] {
                closeSocketListeners(&serverTL->ipfd);
                closeSocketListeners(&serverTL->tlsfd);
                if (iel == IDX_EVENT_LOOP_MAIN && g_pserver->sofd != -1) {
                    aeDeleteFileEvent(serverTL->el, g_pserver->sofd, AE_READABLE);
                    close(g_pserver->sofd);
                    g_pserver->sofd = -1;
                    if (g_pserver->unixsocket != nullptr) unlink(g_pserver->unixsocket);
                }
                aeStop(serverTL->el);
            },
            true, true);
        serverAssert(res == AE_OK);
    }
}

int main(int argc, char **argv) {
    crc64_init();
    if (argc >= 2) {
        if (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "--version") == 0) version();
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) usage();
    }

    // The shutdown signals are taken by the main thread alone, with sigwait; the threads
    // started below inherit the mask.
    sigset_t sigsetShutdown;
    sigemptyset(&sigsetShutdown);
    sigaddset(&sigsetShutdown, SIGTERM);
    sigaddset(&sigsetShutdown, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigsetShutdown, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    installServerCoreHooks();
    cserver.pid = getpid();  // log lines of this process are not a child's
    srand(time(nullptr) ^ getpid());
    srandom(time(nullptr) ^ getpid());
    initServerConfig();
    serverTL = &g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN];
    cserver.thread_min_client_threshold = 20;
    loadOptions(argc, argv);

    aeThreadOnline();
    aeAcquireLock();
    serverLog(LL_WARNING, "oO0OoO0OoO0Oo Tamzo is starting oO0OoO0OoO0Oo");
    serverLog(LL_WARNING, "Tamzo version=%s, bits=%d, commit=%s, modified=%d, pid=%d, just started", QUARV_VERSION,
              static_cast<int>(sizeof(long) * 8), quarvGitSHA1(), atoi(quarvGitDirty()) > 0, (int)getpid());
    const unsigned ncores = std::thread::hardware_concurrency();
    if (ncores > 0 && static_cast<unsigned>(cserver.cthreads) > ncores) {
        serverLog(LL_WARNING,
                  "WARNING: server-threads is greater than this machine's core count.  Truncating to %u threads",
                  ncores);
        cserver.cthreads = static_cast<int>(ncores);
    }

    for (int iel = 0; iel < cserver.cthreads; iel++)
        initServerThread(&g_pserver->rgthreadvar[iel], iel == IDX_EVENT_LOOP_MAIN);
    initServerThread(&g_pserver->modulethreadvar, false);
    initServer();
    initNetworking(cserver.cthreads > 1);
    g_pserver->asyncworkqueue = new AsyncWorkQueue(cserver.cthreads, serverAsyncWorkQueueHooks());
    serverLog(LL_WARNING, "Server initialized");
    const quarvServerThreadVars &main_vars = g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN];
    if (main_vars.ipfd.count > 0 || main_vars.tlsfd.count > 0)
        serverLog(LL_NOTICE, "Ready to accept connections");
    if (g_pserver->sofd > 0)
        serverLog(LL_NOTICE, "The server is now ready to accept connections at %s", g_pserver->unixsocket);
    if (cserver.cthreads > 4)
        serverLog(LL_WARNING,
                  "Warning: server-threads is set to %d.  This is above the maximum recommend value of 4, please "
                  "ensure you've verified this is actually faster on your machine.",
                  cserver.cthreads);

    setcpuaffinity(cserver.server_cpulist);
    aeReleaseLock();
    aeThreadOffline();

    startThreads();

    int sig = 0;
    while (sigwait(&sigsetShutdown, &sig) != 0) {
    }
    serverLog(LL_WARNING, "Received %s scheduling shutdown...", sig == SIGINT ? "SIGINT" : "SIGTERM");
    serverLog(LL_WARNING, "User requested shutdown...");
    stopServerThreads();
    for (int iel = 0; iel < cserver.cthreads; iel++) pthread_join(g_pserver->rgthread[iel], nullptr);
    g_pserver->asyncworkqueue->shutdown();
    serverLog(LL_WARNING, "Tamzo is now ready to exit, bye bye...");

    if (!aeTryAcquireLock(false)) g_fInCrash = 1;
    g_pserver->shutdown_asap = 1;
    _Exit(0);
}
