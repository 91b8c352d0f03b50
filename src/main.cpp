// tamzo-server's entry point: picks the process's mode from its name and arguments, turns
// the command line (and optionally standard input) into configuration, builds the server
// on this thread under the global lock, loads the data, starts the time thread and the
// server threads, and ends the process once they have all returned.
//
// The file checkers are modes chosen by program name (tamzo-check-qdb, tamzo-check-aof).
// Sentinel mode sets up its own command table before the configuration is read, applies its
// configuration lines after it, runs one server thread and loads no data.

#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "config.h"
#include "configfile.h"
#include "crc64.h"
#include "dict.h"
#include "mt19937-64.h"
#include "propagate.h"
#include "release.h"
#include "acl.h"
#include "aofcheck.h"
#include "cluster.h"
#include "clusterconfig.h"
#include "db.h"
#include "init.h"
#include "memtest.h"
#include "listen.h"
#include "module.h"
#include "networking.h"
#include "procenv.h"
#include "qdb.h"
#include "qdbcheck.h"
#include "sentinel.h"
#include "process.h"
#include "replication.h"
#include "server.h"
#include "storageprovider.h"
#include "serverlog.h"
#include "serverthreads.h"
#include "tls.h"
#include "setcpuaffinity.h"
#include "setproctitle.h"
#include "util.h"
#include "zmalloc.h"

// Sizes a client picks go through the allocator's try forms, which answer an impossible
// size with null and the command with an error. The sanitizers' allocators end the process
// on such a size unless told to return null like the real one.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

[[noreturn]] void version() {
    printf("Tamzo server v=%s sha=%s:%d malloc=%s bits=%d build=%llx\n", QUARV_VERSION, quarvGitSHA1(),
           atoi(quarvGitDirty()) > 0, ZMALLOC_REPORTED_LIB, static_cast<int>(sizeof(long) * 8),
           static_cast<unsigned long long>(quarvBuildId()));
    exit(0);
}

[[noreturn]] void usage() {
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

void quarvOutOfMemoryHandler(size_t allocation_size) {
    serverLog(LL_WARNING, "Out Of Memory allocating %zu bytes!", allocation_size);
    serverPanic("Tamzo aborting for OUT OF MEMORY. Allocating %zu bytes!", allocation_size);
}

void OnTerminate() {
    // The exact text, typo included, is what operators search the logs for.
    if (std::exception_ptr eptr = std::current_exception()) {
        try {
            std::rethrow_exception(eptr);
        } catch (const char *sz) {
            serverLog(LL_WARNING, "Crashing on uncaught exception: %s", sz);
        } catch (const std::string &str) {
            serverLog(LL_WARNING, "Crashing on uncaught exception: %s", str.c_str());
        } catch (...) {
        }
    }
    serverPanic("std::teminate() called");
}

void saveArguments(int argc, char **argv) {
    sds exec = getAbsolutePath(argv[0]);
    cserver.executable = exec != nullptr ? zstrdup(exec) : zstrdup(argv[0]);
    sdsfree(exec);
    cserver.exec_argv = static_cast<char **>(zmalloc(sizeof(char *) * (argc + 1)));
    cserver.exec_argv[argc] = nullptr;
    for (int j = 0; j < argc; j++) cserver.exec_argv[j] = zstrdup(argv[j]);
}

// Arguments to configuration: the file named first, then standard input, then the options.
void readConfiguration(int argc, char **argv) {
    if (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "--version") == 0) version();
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) usage();
    if (strcmp(argv[1], "--test-memory") == 0) {
        if (argc == 3) memtest(strtoull(argv[2], nullptr, 10), 50);
        fprintf(stderr, "Please specify the amount of memory to test in megabytes.\n");
        fprintf(stderr, "Example: ./tamzo-server --test-memory 4096\n\n");
        exit(1);
    }

    int j = 1;
    if (argv[1][0] != '-') {
        sds path = getAbsolutePath(argv[1]);
        // A path that cannot be resolved is still handed to the loader, which reports it.
        cserver.configfile = zstrdup(path != nullptr ? path : argv[1]);
        sdsfree(path);
        zfree(cserver.exec_argv[1]);
        cserver.exec_argv[1] = zstrdup(cserver.configfile);
        j = 2;
    }
    int fConfigFromStdin = 0;
    sds options = buildStartupOptions(argc, argv, j, &fConfigFromStdin);
    loadServerConfig(cserver.configfile, static_cast<char>(fConfigFromStdin), options);
    sdsfree(options);
}

void startThreads() {
    serverAssert(cserver.cthreads > 0 && cserver.cthreads <= CONFIG_MAX_THREADS);
    startSignalThread();
    pthread_t time_thread;
    if (pthread_create(&time_thread, nullptr, timeThreadMain, nullptr) != 0) {
        serverLog(LL_WARNING, "Failed to create the time thread: %s", strerror(errno));
        exit(1);
    }
    cserver.time_thread_id = time_thread;
    if (cserver.time_thread_priority) {
        struct sched_param param = {};
        param.sched_priority = sched_get_priority_max(SCHED_FIFO);
        // Needs CAP_SYS_NICE, which containers usually withhold; the thread then runs as is.
        const int err = pthread_setschedparam(time_thread, SCHED_FIFO, &param);
        if (err != 0) serverLog(LL_WARNING, "Failed to raise the time thread's priority: %s", strerror(err));
    } else {
        // Otherwise it runs only where no server thread wants the core: woken on a core whose
        // server thread is busy (perhaps holding the global lock), it would take that core
        // while the other threads spin for the lock. Lowering needs no privilege.
        const struct sched_param param = {};
        const int err = pthread_setschedparam(time_thread, SCHED_IDLE, &param);
        if (err != 0) serverLog(LL_WARNING, "Failed to lower the time thread's priority: %s", strerror(err));
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        if (pthread_create(&g_pserver->rgthread[iel], &attr, workerThreadMain,
                           reinterpret_cast<void *>(static_cast<intptr_t>(iel))) != 0) {
            serverLog(LL_WARNING, "Failed to create server thread %d", iel);
            exit(1);
        }
        if (cserver.fThreadAffinity) {
            const int cpu = iel + cserver.threadAffinityOffset;
            if (cpu < 1024) {
                cpu_set_t cpuset;
                CPU_ZERO(&cpuset);
                CPU_SET(cpu, &cpuset);
                if (pthread_setaffinity_np(g_pserver->rgthread[iel], sizeof(cpuset), &cpuset) == 0)
                    serverLog(LL_NOTICE, "Binding thread %d to cpu %d", iel, cpu);
            }
        }
    }
    pthread_attr_destroy(&attr);
}

// The version string this binary reports must parse and match its own numbers.
void checkOwnVersion() {
    const SymVer version = parseVersion(QUARV_VERSION);
    serverAssert(version.major >= 0 && version.minor >= 0 && version.build >= 0);
    serverAssert(compareVersion(&version) == VersionCompareResult::EqualVersion);
}

void setLocaleAndTimeZone() {
    setlocale(LC_COLLATE, "");
    tzset();
}

void seedRandomGenerators() {
    srand(time(nullptr) ^ getpid());
    srandom(time(nullptr) ^ getpid());
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    init_genrand64(((long long)tv.tv_sec * 1000000 + tv.tv_usec) ^ getpid());
}

// umask can only be read by setting it, so it is set back at once.
void recordUmask() {
    const mode_t old_umask = umask(0777);
    umask(old_umask);
    g_pserver->umask = old_umask;
}

void seedHashFunction() {
    char hashseed[16];
    getRandomHexChars(hashseed, sizeof(hashseed));
    dictSetHashFunctionSeed(reinterpret_cast<uint8_t *>(hashseed));
}

// The configuration defaults, then this thread as server thread 0 holding the global lock for
// the rest of start-up, and the systems the configuration file may already name.
void initServerConfigAndLocks(int argc, char **argv) {
    initServerConfig();
    serverTL = &g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN];
    aeThreadOnline();
    aeAcquireLock();
    ACLInit();
    moduleInitModulesSystem();
    tlsInit();
    saveArguments(argc, argv);
    if (g_pserver->sentinel_mode) {
        initSentinelConfig();
        initSentinel();
    }
}

// The file checkers run as their own programs and never return.
void runCheckerModes(int argc, char **argv) {
    if (strstr(argv[0], "tamzo-check-qdb") != nullptr) quarv_check_qdb_main(argc, argv, nullptr);
    if (strstr(argv[0], "tamzo-check-aof") != nullptr) quarv_check_aof_main(argc, argv);
}

// Logging, supervision or daemonizing, the start-up lines, and the checks of the
// configuration against the machine.
void setUpProcess(int argc, char **argv) {
    if (g_pserver->syslog_enabled)
        openlog(g_pserver->syslog_ident, LOG_PID | LOG_NDELAY | LOG_NOWAIT, g_pserver->syslog_facility);

    cserver.supervised = quarvIsSupervised(cserver.supervised_mode);
    if (cserver.daemonize && !cserver.supervised) {
        daemonize();
        cserver.pid = getpid();
    }

    serverLog(LL_WARNING, "oO0OoO0OoO0Oo Tamzo is starting oO0OoO0OoO0Oo");
    serverLog(LL_WARNING, "Tamzo version=%s, bits=%d, commit=%s, modified=%d, pid=%d, just started", QUARV_VERSION,
              static_cast<int>(sizeof(long) * 8), quarvGitSHA1(), atoi(quarvGitDirty()) > 0, (int)getpid());
    if (argc == 1)
        serverLog(LL_WARNING,
                  "Warning: no config file specified, using the default config. In order to specify a config file "
                  "use %s /path/to/tamzo.conf",
                  argv[0]);
    else
        serverLog(LL_WARNING, "Configuration loaded");

    if (g_pserver->sentinel_mode) sentinelLimitServerThreads();
    validateConfiguration();
    if (!g_pserver->sentinel_mode) linuxMemoryWarnings();
}

void initStorage() {
    const char *err = nullptr;
    if (!initializeStorageProvider(&err)) {
        serverLog(LL_WARNING, "Failed to initialize storage provider: %s (built in: %s)", err, storageProviderNames());
        exit(1);
    }
}

void initThreadsServerAndListeners() {
    for (int iel = 0; iel < cserver.cthreads; iel++)
        initServerThread(&g_pserver->rgthreadvar[iel], iel == IDX_EVENT_LOOP_MAIN);
    initServerThread(&g_pserver->modulethreadvar, false);
    readOOMScoreAdj();

    initServer();
    ACLUpdateDefaultUserPassword(g_pserver->requirepass);
    initNetworking(cserver.cthreads > 1);
}

void writePidFileTitleAndLogo() {
    if (cserver.daemonize || cserver.pidfile != nullptr) createPidFile();
    if (cserver.set_proc_title) quarvSetProcTitle(nullptr);
    quarvAsciiArt();
    checkTcpBacklogSettings();
    serverLog(LL_WARNING, "Server initialized");
}

void loadModulesAndUsers() {
    if (!g_pserver->sentinel_mode) {
        moduleInitModulesSystemLast();
        moduleLoadFromQueue();
    }
    ACLLoadUsersAtStartup();
}

bool isQdbFuzzMode(int argc, char **argv) { return argc > 1 && strstr(argv[1], "qdbfuzz-mode") != nullptr; }

// One snapshot from standard input, for external fuzzers: only a crash is a finding.
void loadFuzzInput() {
    startLoadingFile(stdin, "stdin", 0);
    rio r;
    rioInitWithFile(&r, stdin);
    qdbSaveInfo rsi;
    qdbLoadRio(&r, 0, &rsi);
    stopLoading(true);
}

void loadData() {
    try {
        loadDataFromDisk();
    } catch (ShutdownException &) {
        _Exit(0);
    }
    if (g_pserver->cluster_enabled && verifyClusterConfigWithData() == C_ERR) {
        serverLog(LL_WARNING,
                  "You can't have keys in a DB different than DB 0 when in Cluster mode. Exiting.");
        exit(1);
    }
    const quarvServerThreadVars &main_vars = g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN];
    if (main_vars.ipfd.count > 0 || main_vars.tlsfd.count > 0) serverLog(LL_NOTICE, "Ready to accept connections");
    if (g_pserver->sofd > 0)
        serverLog(LL_NOTICE, "The server is now ready to accept connections at %s", g_pserver->unixsocket);

    if (g_pserver->qdb_filename == nullptr) {
        if (g_pserver->qdb_s3bucketpath != nullptr)
            g_pserver->repl_diskless_sync = 1;
        else
            g_pserver->qdb_filename = zstrdup("dump.qdb");
    }
}

// A sentinel loads no data: it makes its id if it has none and announces its masters.
void startSentinel() {
    sentinelIsRunning();
    const quarvServerThreadVars &main_vars = g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN];
    if (main_vars.ipfd.count > 0 || main_vars.tlsfd.count > 0) serverLog(LL_NOTICE, "Ready to accept connections");
}

void warnOfDoubtfulSettings() {
    if (cserver.cthreads > 4)
        serverLog(LL_WARNING,
                  "Warning: server-threads is set to %d.  This is above the maximum recommend value of 4, please "
                  "ensure you've verified this is actually faster on your machine.",
                  cserver.cthreads);
    if (g_pserver->maxmemory > 0 && g_pserver->maxmemory < 1024 * 1024)
        serverLog(LL_WARNING,
                  "WARNING: You specified a maxmemory value that is less than 1MB (current value is %llu bytes). Are "
                  "you sure this is what you really want?",
                  g_pserver->maxmemory);
}

// Start-up is done: the server threads take the locks from here on.
void releaseStartupLocks() {
    aeReleaseLock();
    aeThreadOffline();
    moduleReleaseGIL(true, false);
}

void waitForServerThreads() {
    // The watchdog's timer signal goes to a server thread, whose stack the report shows.
    sigset_t sigsetAlarm;
    sigemptyset(&sigsetAlarm);
    sigaddset(&sigsetAlarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &sigsetAlarm, nullptr);
    for (int iel = 0; iel < cserver.cthreads; iel++) pthread_join(g_pserver->rgthread[iel], nullptr);
}

// The time thread and the work queue's abandoned workers may still run: the process ends
// without exit handlers or destructors.
[[noreturn]] void exitAfterServerThreads() {
    const bool fLocked = aeTryAcquireLock(false);
    g_pserver->shutdown_asap = 1;
    if (!fLocked) g_fInCrash = 1;
    saveMasterStatusToStorage(true);
    if (g_pserver->m_pstorageFactory != nullptr) dbStorageProviderDeleteAll();
    delete g_pserver->metadataDb;
    g_pserver->metadataDb = nullptr;
    if (g_pserver->garbageCollector != nullptr) {
        // A server thread that stopped inside its epoch leaves it open here; what the last
        // collected objects free must go at once, not back into a collector with no epochs.
        serverTL->gcEpoch.reset();
        g_pserver->garbageCollector->shutdown();
    }
    _Exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    std::set_terminate(OnTerminate);
    // A restart's exec keeps the mask of the thread that ran it, which leaves these blocked.
    unblockShutdownSignals();
    installServerCoreHooks();
    checkOwnVersion();

    spt_init(argc, argv);
    setLocaleAndTimeZone();
    zmalloc_set_oom_handler(quarvOutOfMemoryHandler);
    seedRandomGenerators();
    crc64_init();
    createServerState();
    // Log lines of this process are not a child's, even before the server is built.
    cserver.pid = getpid();
    recordUmask();

    serverAssert(!replicationBatchIsOpen());
    seedHashFunction();
    g_pserver->sentinel_mode = checkForSentinelMode(argc, argv);

    initServerConfigAndLocks(argc, argv);
    runCheckerModes(argc, argv);
    if (argc >= 2) readConfiguration(argc, argv);
    if (g_pserver->sentinel_mode) {
        loadSentinelConfigFromQueue();
        sentinelCheckConfigFile();
    }
    setUpProcess(argc, argv);

    initStorage();
    initThreadsServerAndListeners();
    writePidFileTitleAndLogo();

    loadModulesAndUsers();
    if (isQdbFuzzMode(argc, argv)) {
        loadFuzzInput();
        return 0;
    }
    InitServerLast();
    installSleepHooks(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el);
    if (g_pserver->sentinel_mode)
        startSentinel();
    else
        loadData();
    warnOfDoubtfulSettings();

    setcpuaffinity(cserver.server_cpulist);
    releaseStartupLocks();
    setOOMScoreAdj(-1);
    startThreads();
    waitForServerThreads();
    exitAfterServerThreads();
}
