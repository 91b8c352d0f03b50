/*
 * Checks how the server settles into its Linux process: pid file, title, supervisor signalling,
 * OOM score, open-files limit, start-up warnings, banner and detaching as a daemon. Tests that
 * change process-wide state do so in a forked child, usually through runInChild, whose body
 * returns a text that is empty on success; the parent then checks that text, the exit status and
 * the log. The fixture sends the server's log to a file in a fresh directory, which is how the
 * parent can read what a child logged. Some limit and warning tests pass the path of a small file
 * written there in place of the kernel's own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "aelocker.h"
#include "release.h"
#include "procenv.h"
#include "server.h"
#include "setproctitle.h"
#include "teststorage.h"

namespace {

// glibc hands main's arguments to the executable's initialisers: the only way to reach the
// real argument area, which spt_init needs, from a test whose main lives in a library.
int g_argc;
char **g_argv;
// Copies the argument pointers, with the null at index argc, but not the strings: they must stay
// in the process's original argument area, because that is where the title is written. The array
// is kept until the process ends.
void captureArgs(int argc, char **argv, char **) {
    g_argc = argc;
    g_argv = new char *[argc + 1];
    for (int i = 0; i <= argc; i++) g_argv[i] = argv[i];
}
// A function pointer in .init_array is called during program start, before main. The used
// attribute keeps the compiler from dropping a variable that nothing refers to.
__attribute__((section(".init_array"), used)) void (*s_captureArgs)(int, char **, char **) = captureArgs;

// What runInChild hands back. The text describes the first or all mismatches, as the body chooses,
// and a body may also return a marker such as "skip".
struct ChildResult {
    std::string out;  // what the child reported: empty when all its checks held
    // The raw word from waitpid, not an exit code, so read it with exitedWith. The -1 given when
    // the pipe cannot be made does not count as a normal exit, so exitedWith is false for it.
    int status = 0;
};

// Runs body in a forked child, so that changes to process-wide state (limits, the OOM
// score, the title, the environment) die with it.
ChildResult runInChild(const std::function<std::string()> &body) {
    ChildResult res;
    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed", -1};
    // Anything still buffered in stdout would be copied by fork and printed a second time if code
    // in the child left through exit().
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string out = body();
        size_t off = 0;
        while (off < out.size()) {
            // write may take fewer bytes than offered, so the loop moves on by the number taken.
            // An error ends it, and the parent then sees a shortened text.
            const ssize_t n = write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += n;
        }
        // _exit runs no exit handlers and flushes no copied stdio buffers, so the test framework's
        // own shutdown happens only in the parent. A body that ends the process itself never gets
        // here, and its exit code lands in res.status.
        _exit(0);
    }
    // The parent must close its copy of the write end. While any writer is open, read would wait
    // for more data instead of reporting the end of the file.
    close(fds[1]);
    char buf[512];
    ssize_t n;
    // Reads to the end before waiting for the child: in the other order, a text larger than the
    // pipe's buffer would block the child in write and the parent in waitpid. A read interrupted
    // by a signal is tried again, and the inner test keeps its -1 from being used as a length.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) res.out.append(buf, n);
    close(fds[0]);
    waitpid(pid, &res.status, 0);
    return res;
}

// WEXITSTATUS means something only when WIFEXITED holds, hence the order. A child killed by a
// signal matches no code, not even 0.
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Makes a root test run behave like an unprivileged server: without CAP_SYS_RESOURCE the
// hard open-files limit cannot be raised nor the OOM score lowered below its floor.
bool dropSysResource() {
    // Pid 0 means the calling thread. Version 3 capability sets are 64 bits wide and are passed as
    // two 32-bit halves, so data needs two elements.
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    // Capability c is bit c % 32 of element c / 32. CAP_SYS_RESOURCE is 24, so this is bit 24 of
    // data[0].
    const unsigned bit = 1u << (CAP_SYS_RESOURCE % 32);
    data[CAP_SYS_RESOURCE / 32].effective &= ~bit;
    // The kernel refuses an effective set that is not within the permitted one, so both are
    // cleared together. Clearing the permitted bit also stops the process from switching the
    // capability back on. A process that never had it changes nothing here and still succeeds, so
    // the tests need no root.
    data[CAP_SYS_RESOURCE / 32].permitted &= ~bit;
    data[CAP_SYS_RESOURCE / 32].inheritable &= ~bit;
    return syscall(SYS_capset, &hdr, data) == 0;
}

// A file that cannot be opened reads as an empty text; logText depends on this, as no log file
// then means that nothing was logged. Reading up to the end, rather than by size, also suits /proc
// files, which report a size of 0.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The stream is flushed and closed by its destructor, so the text is
// in place when the function returns.
void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// atoi stops at the newline after the number. An unreadable file gives 0, the same as a score of
// 0.
int readOomScore() { return atoi(readFile("/proc/self/oom_score_adj").c_str()); }

// Gives each test its own directory and log, and puts back the log path and verbosity it changed.
// Other settings altered in the parent are restored by the tests themselves; those altered in a
// child vanish with it.
class ProcEnvTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The server state is global to the test program, so it is created only if no earlier
        // suite has done so.
        if (g_pserver == nullptr) createServerState();
    }
    void SetUp() override {
        cserver.pid = getpid();
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/tamzo-procenv-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_log = m_dir + "/log";
        m_savedLogfile = g_pserver->logfile;
        // The server borrows m_log's buffer here, so m_log must not be changed while a test runs.
        // TearDown puts the old pointer back before the string is destroyed.
        g_pserver->logfile = const_cast<char *>(m_log.c_str());
        m_savedVerbosity = cserver.verbosity;
        cserver.verbosity = LL_VERBOSE;
    }
    void TearDown() override {
        g_pserver->logfile = m_savedLogfile;
        cserver.verbosity = m_savedVerbosity;
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << m_dir;
    }

    std::string logText() const { return readFile(m_log); }
    // Deletes the file instead of emptying it. The tests count on the next message creating it
    // again, in a child as well as here.
    void clearLog() const { unlink(m_log.c_str()); }
    bool logHas(const std::string &text) const { return logText().find(text) != std::string::npos; }

    std::string m_dir, m_log;
    char *m_savedLogfile = nullptr;
    int m_savedVerbosity = LL_NOTICE;
};

// ---- Pid file ----

TEST_F(ProcEnvTest, PidFileHoldsThePidAndIsRemoved) {
    std::string path = m_dir + "/tamzo.pid";
    char *saved = cserver.pidfile;
    // The server borrows this string's buffer, so path must outlive both calls, and the old
    // pointer is put back before path goes out of scope.
    cserver.pidfile = path.data();
    createPidFile();
    EXPECT_EQ(readFile(path), std::to_string(getpid()) + "\n");
    removePidFile();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    cserver.pidfile = saved;
}

TEST_F(ProcEnvTest, PidFileThatCannotBeOpenedIsSkipped) {
    // The directory is never created, so the open fails even for root, which file permissions
    // alone would not ensure. The failure has to be silent: no file and no log line.
    std::string path = m_dir + "/missing/tamzo.pid";
    char *saved = cserver.pidfile;
    cserver.pidfile = path.data();
    createPidFile();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(logText(), "");
    cserver.pidfile = saved;
}

// ---- Process title ----

TEST_F(ProcEnvTest, ProcTitleShowsTheTemplateExpandedForTheServerState) {
    // The rows run in order in a single child and share its title, so the last row, whose
    // expansion fails, expects the title left by the row before it.
    struct Case {
        const char *tmpl;
        const char *title;
        int port, tls_port;
        const char *bind, *unixsocket, *configfile;
        int cluster, sentinel;
        int ret;
        const char *expected;  // the title shown afterwards
    };
    static const Case cases[] = {
        {nullptr, nullptr, 6379, 0, nullptr, nullptr, nullptr, 0, 0, C_OK, "tamzo-server *:6379"},
        {nullptr, nullptr, 0, 6380, "127.0.0.1", nullptr, nullptr, 1, 0, C_OK, "tamzo-server 127.0.0.1:6380 [cluster]"},
        {nullptr, "given", 0, 0, nullptr, "/tmp/q.sock", nullptr, 0, 1, C_OK, "given unixsocket:/tmp/q.sock [sentinel]"},
        {"  {config-file} {port} {tls-port} [{unixsocket}]  ", nullptr, 1, 2, nullptr, nullptr, "/etc/t.conf", 0, 0,
         C_OK, "/etc/t.conf 1 2 []"},
        // A failed expansion leaves the title as it was.
        {"{title} {nope}", nullptr, 1, 2, nullptr, nullptr, "/etc/t.conf", 0, 0, C_ERR, "/etc/t.conf 1 2 []"},
    };
    ChildResult res = runInChild([&] {
        std::ostringstream errors;
        // Must come before the first title change, and needs the real arguments saved at start-up.
        // The argv built below is separate: it only supplies the name to show.
        spt_init(g_argc, g_argv);
        char arg0[] = "tamzo-server";
        char *argv[] = {arg0, nullptr};
        cserver.exec_argv = argv;
        aeAcquireLock();
        for (const Case &c : cases) {
            cserver.proc_title_template = const_cast<char *>(c.tmpl);
            g_pserver->port = c.port;
            g_pserver->tls_port = c.tls_port;
            g_pserver->bindaddr[0] = const_cast<char *>(c.bind);
            g_pserver->bindaddr_count = c.bind ? 1 : 0;
            g_pserver->unixsocket = const_cast<char *>(c.unixsocket);
            cserver.configfile = const_cast<char *>(c.configfile);
            g_pserver->cluster_enabled = c.cluster;
            g_pserver->sentinel_mode = c.sentinel;
            const int ret = quarvSetProcTitle(c.title);
            std::string cmdline = readFile("/proc/self/cmdline");
            // The kernel separates arguments with zero bytes, so the title is the text before the
            // first one. Without any, find gives npos and the whole text is kept.
            cmdline = cmdline.substr(0, cmdline.find('\0'));
            // A title exactly as long as the original argument 0 is shown with a blank
            // after it; titles themselves are trimmed, so it is never part of one.
            if (!cmdline.empty() && cmdline.back() == ' ') cmdline.pop_back();
            // Mismatches are collected as text because a test failure recorded in the child would
            // be lost when it exits.
            if (ret != c.ret || cmdline != c.expected)
                errors << "expected " << c.ret << " '" << c.expected << "', got " << ret << " '" << cmdline << "'\n";
        }
        aeReleaseLock();
        return errors.str();
    });
    EXPECT_EQ(res.out, "");
    EXPECT_TRUE(exitedWith(res.status, 0));
}

TEST_F(ProcEnvTest, ValidateProcTitleTemplateNeedsKnownVariablesAndSomeText) {
    const int savedPort = g_pserver->port;
    g_pserver->port = 6379;
    struct Case {
        const char *tmpl;
        int valid;
    };
    // A template is valid when each variable is known, each brace is closed and something is left
    // after trimming. {port} gives 6379, while an empty {title} or three blanks leave nothing.
    static const Case cases[] = {
        {CONFIG_DEFAULT_PROC_TITLE_TEMPLATE, 1},
        {"{port}", 1},
        {"{title}", 0},  // validated with an empty title
        {"   ", 0},
        {"{title} {unknown}", 0},
        {"{title", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(validateProcTitleTemplate(c.tmpl), c.valid) << c.tmpl;
    g_pserver->port = savedPort;
}

// ---- Supervision ----

TEST_F(ProcEnvTest, UpstartIsSignalledByStoppingUntilContinued) {
    // Forks by hand because the parent must see the child stop. runInChild would wait forever on
    // the pipe, which a stopped child does not close.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // With this variable set and NOTIFY_SOCKET removed, autodetection can only settle on
        // upstart, whatever the test runner's environment holds.
        setenv("UPSTART_JOB", "tamzo", 1);
        unsetenv("NOTIFY_SOCKET");
        // Stops this process with SIGSTOP inside the call, which returns only after the parent has
        // sent SIGCONT.
        const int ret = quarvIsSupervised(SUPERVISED_AUTODETECT);
        // UPSTART_JOB must be gone afterwards, or programs started later would inherit it.
        const char ok = (ret == 1 && cserver.supervised_mode == SUPERVISED_UPSTART && getenv("UPSTART_JOB") == nullptr)
                            ? 'y'
                            : 'n';
        if (write(fds[1], &ok, 1) != 1) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    // WUNTRACED makes waitpid report a stopped child too. Without it the parent would wait for an
    // exit while the child waits for SIGCONT.
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
    kill(pid, SIGCONT);
    char ok = 0;
    // Waits for the child's verdict. If the child died first, read returns 0 at the end of the
    // pipe and ok stays 0, so the test fails instead of hanging.
    EXPECT_EQ(read(fds[0], &ok, 1), 1);
    close(fds[0]);
    waitpid(pid, &status, 0);
    EXPECT_EQ(ok, 'y');
    EXPECT_TRUE(exitedWith(status, 0));
    EXPECT_TRUE(logHas("Upstart supervision detected."));
    EXPECT_TRUE(logHas("supervised by upstart, will stop to signal readiness."));
}

TEST_F(ProcEnvTest, SupervisionModesWithoutUpstartOnlyLog) {
    struct Case {
        int mode;
        const char *notifySocket;
        const char *logged[2];  // none: nothing logged
    };
    // NOTIFY_SOCKET leads autodetection to systemd, and with neither variable set nothing happens.
    // A mode asked for by name logs even without its variable, while SUPERVISED_NONE ignores the
    // one that is set. The first row holds only for a build without libsystemd, as its second
    // message says.
    static const Case cases[] = {
        {SUPERVISED_AUTODETECT,
         "/run/systemd/notify",
         {"Systemd supervision detected.",
          "systemd supervision requested or auto-detected, but Tamzo is compiled without libsystemd support!"}},
        {SUPERVISED_AUTODETECT, nullptr, {}},
        {SUPERVISED_SYSTEMD,
         nullptr,
         {"WARNING supervised by systemd - you MUST set appropriate values for TimeoutStartSec and TimeoutStopSec in "
          "your service unit."}},
        {SUPERVISED_UPSTART, nullptr, {"upstart supervision requested, but UPSTART_JOB not found!"}},
        {SUPERVISED_NONE, "/run/systemd/notify", {}},
    };
    for (const Case &c : cases) {
        clearLog();
        ChildResult res = runInChild([&] {
            // Both variables are set or removed explicitly, so the outcome does not hang on what
            // the runner passed down.
            unsetenv("UPSTART_JOB");
            if (c.notifySocket) setenv("NOTIFY_SOCKET", c.notifySocket, 1);
            else unsetenv("NOTIFY_SOCKET");
            return quarvIsSupervised(c.mode) == 0 ? std::string() : std::string("supervised");
        });
        EXPECT_EQ(res.out, "") << c.mode;
        EXPECT_TRUE(exitedWith(res.status, 0)) << c.mode;
        // A row without messages demands a completely empty log, not just the absence of the known
        // lines.
        if (c.logged[0] == nullptr) {
            EXPECT_EQ(logText(), "") << c.mode;
        }
        for (const char *line : c.logged) {
            if (line != nullptr) {
                EXPECT_TRUE(logHas(line)) << c.mode << ": " << logText();
            }
        }
    }
}

// ---- OOM score ----

TEST_F(ProcEnvTest, OOMScoreIsWrittenForTheProcessClassOnlyWhenEnabled) {
    // Expected values are built on the inherited score and none lies below it, because an
    // unprivileged process may raise its score but not lower it past its floor.
    const int start = readOomScore();
    // The kernel's ceiling is 1000 and the last row adds 200, so from a start above 800 that row
    // could not reach its value.
    if (start > 800) GTEST_SKIP() << "the score is already near its ceiling";
    struct Case {
        int mode, base, master, replica, child;
        bool hasMaster;
        // -1 leaves the choice of class to setOOMScoreAdj: the master value normally, the replica
        // value when the server has a master.
        int process_class;
        int expected;
    };
    // Absolute mode writes the value of the class as it is; relative mode adds the base to it, so
    // the third row gives start + 50, and the fourth 100 + 950 = 1050, cut to 1000. With the mode
    // off, the 900s are ignored and the score stays at start.
    const Case cases[] = {
        {OOM_SCORE_ADJ_NO, 0, 900, 900, 900, false, -1, start},
        {OOM_SCORE_ADJ_ABSOLUTE, 0, start, start, start + 100, false, CONFIG_OOM_BGCHILD, start + 100},
        {OOM_SCORE_RELATIVE, start, 50, 60, 70, false, -1, start + 50},
        {OOM_SCORE_RELATIVE, 100, 0, 950, 0, true, -1, 1000},  // clamped
        {OOM_SCORE_ADJ_ABSOLUTE, 0, start, start + 200, start, true, -1, start + 200},
    };
    for (const Case &c : cases) {
        ChildResult res = runInChild([&] {
            g_pserver->oom_score_adj = c.mode;
            g_pserver->oom_score_adj_base = c.base;
            g_pserver->oom_score_adj_values[CONFIG_OOM_MASTER] = c.master;
            g_pserver->oom_score_adj_values[CONFIG_OOM_REPLICA] = c.replica;
            g_pserver->oom_score_adj_values[CONFIG_OOM_BGCHILD] = c.child;
            if (c.hasMaster) {
                g_pserver->masters = listCreate();
                // One null node makes the list non-empty, which is what marks the server as a
                // replica in these rows. The list is left to end with the child.
                listAddNodeTail(g_pserver->masters, nullptr);
            }
            std::ostringstream errors;
            if (setOOMScoreAdj(c.process_class) != C_OK) errors << "failed; ";
            if (readOomScore() != c.expected) errors << "score " << readOomScore() << " not " << c.expected;
            return errors.str();
        });
        EXPECT_EQ(res.out, "") << "mode " << c.mode << " class " << c.process_class;
        EXPECT_TRUE(exitedWith(res.status, 0));
    }
}

TEST_F(ProcEnvTest, OOMScoreThatCannotBeWrittenIsLoggedAndFails) {
    ChildResult res = runInChild([] {
        if (!dropSysResource()) return std::string("skip");
        // Without the privilege the score cannot go below where it stands.
        g_pserver->oom_score_adj = OOM_SCORE_ADJ_ABSOLUTE;
        g_pserver->oom_score_adj_values[CONFIG_OOM_MASTER] = -1000;
        // -1000 is the lowest score there is. If the process already stands there, writing it
        // again lowers nothing and would not be refused, so the test could show nothing.
        if (readOomScore() == -1000) return std::string("skip");
        return setOOMScoreAdj(CONFIG_OOM_MASTER) == C_ERR ? std::string() : std::string("write did not fail");
    });
    // The skip has to be declared in the parent, as one declared in the child would be lost with
    // it. The marker text tells this outcome apart from a real failure.
    if (res.out == "skip") GTEST_SKIP() << "the score cannot be made unwritable here";
    EXPECT_EQ(res.out, "");
    EXPECT_TRUE(logHas("Unable to write oom_score_adj: Permission denied")) << logText();
}

// ---- Open-files limit ----

// A storage factory that needs descriptors of its own.
class FdHungryFactory : public TestStorageFactory {
public:
    explicit FdHungryFactory(size_t fileds) : m_fileds(fileds) {}
    // Counted on top of the clients and the 32 reserved descriptors: 1000 + 32 + 100 gives the
    // 1132 expected below.
    size_t filedsRequired() const override { return m_fileds; }

private:
    const size_t m_fileds;
};

TEST_F(ProcEnvTest, OpenFilesLimitIsRaisedOrMaxclientsReducedToFit) {
    struct Case {
        rlim_t soft, hard;
        unsigned maxclients;
        rlim_t expectedLimit;
        unsigned expectedMaxclients;
        int exitCode;           // -1: the call returns
        const char *logged[3];  // in order; none means nothing logged
        size_t fileds = 0;      // what a storage provider asks for beside the clients; 0: none set
    };
    // The need is maxclients plus 32. For 100 clients that is 132, within the soft limit of 256,
    // so nothing changes; for 1000 it is 1032, so a soft limit of 64 is raised. If the hard limit
    // is too low, maxclients shrinks to fit: 4096 - 32 = 4064, 1000 - 32 = 968 and 100 - 32 = 68.
    // A limit of 32 leaves room for no client at all, so the server exits with 1.
    static const Case cases[] = {
        {256, 4096, 100, 256, 100, -1, {}},
        {64, 4096, 1000, 1032, 1000, -1, {"Increased maximum number of open files to 1032 (it was originally set to 64)."}},
        {1024, 4096, 10000, 4096, 4064, -1,
         {"You requested maxclients of 10000 requiring at least 10032 max file descriptors.",
          "Server can't set maximum open files to 10032 because of OS error: Operation not permitted.",
          "Current maximum open files is 4096. maxclients has been reduced to 4064 to compensate for low ulimit. If "
          "you need higher maxclients increase 'ulimit -n'."}},
        // Refused what is needed, the search falls back to the hard limit itself.
        {64, 1000, 2000, 1000, 968, -1, {"Current maximum open files is 1000. maxclients has been reduced to 968"}},
        // Nothing fits above the soft limit: the old limit is kept.
        {100, 100, 1000, 100, 68, -1, {"maxclients has been reduced to 68"}},
        {32, 32, 10000, 32, 10000, 1,
         {"Your current 'ulimit -n' of 32 is not enough for the server to start. Please increase your open file "
          "limit to at least 10032. Exiting."}},
        // The storage provider's descriptors come on top of the clients'.
        {64, 4096, 1000, 1132, 1000, -1, {"Increased maximum number of open files to 1132 (it was originally set to 64)."},
         100},
        {1024, 4096, 10000, 4096, 4064, -1,
         {"You requested maxclients of 10000 requiring at least 10132 max file descriptors."}, 100},
    };
    for (const Case &c : cases) {
        clearLog();
        ChildResult res = runInChild([&] {
            // With this capability, raising the hard limit would succeed, and the rows that expect
            // a refusal would not get one.
            if (!dropSysResource()) return std::string("cannot drop CAP_SYS_RESOURCE");
            struct rlimit lim = {c.soft, c.hard};
            // Once the privilege is gone the hard limit can only go down, so this fails when the
            // runner's own hard limit is below the row's. It also could not be undone, hence the
            // child.
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("cannot lower the limit");
            g_pserver->maxclients = c.maxclients;
            FdHungryFactory factory(c.fileds);
            if (c.fileds != 0) g_pserver->m_pstorageFactory = &factory;
            adjustOpenFilesLimit();
            // The factory lives on this function's stack, so the server must not keep the pointer
            // after the call.
            g_pserver->m_pstorageFactory = nullptr;
            std::ostringstream errors;
            getrlimit(RLIMIT_NOFILE, &lim);
            if (lim.rlim_cur != c.expectedLimit) errors << "limit " << lim.rlim_cur << "; ";
            if (g_pserver->maxclients != c.expectedMaxclients) errors << "maxclients " << g_pserver->maxclients;
            return errors.str();
        });
        // In the row that exits, the child ends inside adjustOpenFilesLimit and sends no text, so
        // only the exit code is checked. If the call returned instead, the child would end with 0
        // and fail the check.
        if (c.exitCode == -1) {
            EXPECT_EQ(res.out, "") << c.maxclients << "/" << c.soft;
            EXPECT_TRUE(exitedWith(res.status, 0));
        } else {
            EXPECT_TRUE(exitedWith(res.status, c.exitCode)) << res.out;
        }
        const std::string log = logText();
        size_t pos = 0;
        int nlogged = 0;
        for (const char *line : c.logged) {
            if (line == nullptr) continue;
            nlogged++;
            // Each search starts where the last message was found, so the messages must appear in
            // the listed order. After a miss pos is npos, and the lines that follow fail as well.
            pos = log.find(line, pos);
            EXPECT_NE(pos, std::string::npos) << line << "\nin:\n" << log;
        }
        if (nlogged == 0) {
            EXPECT_EQ(log, "");
        }
    }
}

// Counts the limits tried and refuses those above s_refuseAbove, as a sandbox could; a search
// that keeps going past a bound ends the child at once instead of stalling the test.
int s_setLimitCalls = 0;
// RLIM_INFINITY is the largest value an rlim_t can hold, so nothing is refused until a test lowers
// this.
rlim_t s_refuseAbove = RLIM_INFINITY;
int countingSetLimit(const struct rlimit *limit) {
    if (++s_setLimitCalls > 1000) _exit(3);
    if (limit->rlim_cur > s_refuseAbove) {
        // Fails the way setrlimit does, with -1 and errno, since the caller reports the error by
        // its errno text.
        errno = EPERM;
        return -1;
    }
    // Accepted limits are really applied, so getrlimit can show the outcome afterwards.
    return setNofileLimit(limit);
}

TEST_F(ProcEnvTest, OpenFilesSearchForTheLargestMaxclientsTakesAFewTries) {
    struct Case {
        bool privileged;     // keeps CAP_SYS_RESOURCE, which may raise the hard limit up to nr_open
        const char *nrOpen;  // the stand-in kernel ceiling; null: a file that cannot be read
        rlim_t refuseAbove;
        rlim_t expectedLimit;
        int maxCalls;
    };
    // Each row starts from a soft limit of 1024 and a hard limit of 4096. In the fourth,
    // 4294967327, 1048576 and 4096 are refused in turn, then the midpoint (1024 + 4096) / 2 = 2560
    // is accepted: four calls. In the last, no try can succeed, and the search must give up within
    // 70 calls and keep 1024.
    const Case cases[] = {
        {false, "1048576", RLIM_INFINITY, 4096, 3},  // needed, nr_open, then the hard limit
        {false, nullptr, RLIM_INFINITY, 4096, 2},
        {true, "5000", RLIM_INFINITY, 5000, 2},      // raised to the kernel's ceiling
        {false, "1048576", 2560, 2560, 4},           // even the hard limit refused: halfway down
        {false, "1048576", 1024, 1024, 70},          // nothing above the soft limit
    };
    const std::string nrOpenPath = m_dir + "/nr_open";
    for (const Case &c : cases) {
        clearLog();
        // Clears away the previous row's file, so that a row without a ceiling finds none.
        unlink(nrOpenPath.c_str());
        if (c.nrOpen != nullptr) writeFile(nrOpenPath, std::string(c.nrOpen) + "\n");
        ChildResult res = runInChild([&] {
            if (!c.privileged && !dropSysResource()) return std::string("cannot drop CAP_SYS_RESOURCE");
            struct rlimit lim = {1024, 4096};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("cannot set the limit");
            // Raising the hard limit by one, to 4097, works only with the capability, so it serves
            // as a probe. The limits are then set back for the real call.
            if (c.privileged) {
                struct rlimit raised = {1024, 4097};
                if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::string("skip");
                setrlimit(RLIMIT_NOFILE, &lim);
            }
            // Set in the child, so the parent's copies never change and each row starts with the
            // call counter at 0.
            s_refuseAbove = c.refuseAbove;
            // The largest unsigned value. With the 32 reserved descriptors the need is 4294967327,
            // which no longer fits in 32 bits, so the sum has to be made in a wider type.
            g_pserver->maxclients = UINT_MAX;
            adjustOpenFilesLimit(nrOpenPath.c_str(), countingSetLimit);
            std::ostringstream errors;
            getrlimit(RLIMIT_NOFILE, &lim);
            if (lim.rlim_cur != c.expectedLimit) errors << "limit " << lim.rlim_cur << "; ";
            if (g_pserver->maxclients != c.expectedLimit - CONFIG_MIN_RESERVED_FDS)
                errors << "maxclients " << g_pserver->maxclients << "; ";
            if (s_setLimitCalls > c.maxCalls) errors << s_setLimitCalls << " calls";
            return errors.str();
        });
        if (res.out == "skip") continue;  // not root: the privileged case cannot be run
        // A search stopped by the limit of 1000 calls ends its child with 3 and is caught here.
        EXPECT_TRUE(exitedWith(res.status, 0)) << c.expectedLimit << ": " << res.status;
        EXPECT_EQ(res.out, "") << c.expectedLimit << "/" << (c.nrOpen ? c.nrOpen : "(none)");
        const std::string log = logText();
        EXPECT_NE(log.find("You requested maxclients of 4294967295 requiring at least 4294967327 max file "
                           "descriptors."),
                  std::string::npos)
            << log;
        // The blank after the number keeps it from matching the start of a longer one, as 992
        // would match 9920.
        EXPECT_NE(log.find("maxclients has been reduced to " + std::to_string(c.expectedLimit - 32) + " "),
                  std::string::npos)
            << log;
    }
}

// ---- Start-up warnings ----

TEST_F(ProcEnvTest, TcpBacklogWarnsOnlyWhenSomaxconnIsLower) {
    const std::string path = m_dir + "/somaxconn";
    const int saved = g_pserver->tcp_backlog;
    g_pserver->tcp_backlog = 511;
    struct Case {
        const char *content;  // null: no file
        bool warns;
    };
    // Only a positive value below 511 warns: 128 does, 511 and 4096 do not. A 0 or an absent file
    // gives nothing to compare with and stays silent.
    static const Case cases[] = {{"128\n", true}, {"511\n", false}, {"4096\n", false}, {"0\n", false}, {nullptr, false}};
    for (const Case &c : cases) {
        clearLog();
        unlink(path.c_str());
        if (c.content) writeFile(path, c.content);
        checkTcpBacklogSettings(path.c_str());
        if (c.warns) {
            // The message names the kernel's path as fixed text, although the 128 was read from
            // the file in m_dir.
            EXPECT_TRUE(logHas("WARNING: The TCP backlog setting of 511 cannot be enforced because "
                               "/proc/sys/net/core/somaxconn is set to the lower value of 128."))
                << logText();
        } else {
            EXPECT_EQ(logText(), "") << (c.content ? c.content : "(missing)");
        }
    }
    g_pserver->tcp_backlog = saved;
}

TEST_F(ProcEnvTest, MemoryWarningsFollowOvercommitAndTransparentHugePages) {
    static const char *const kOvercommit = "WARNING overcommit_memory is set to 0!";
    static const char *const kThp = "WARNING you have Transparent Huge Pages (THP) support enabled in your kernel.";
    const std::string overcommit = m_dir + "/overcommit_memory", thp = m_dir + "/enabled";
    struct Case {
        const char *overcommit, *thp;  // null: no file
        int disableThp, sentinel;
        bool warnOvercommit, warnThp, thpOffForProcess;
    };
    // Only an overcommit value of 0 warns. For huge pages the bracketed word is the mode in force,
    // and only [always] matters: with disable_thp set the process switches them off for itself and
    // does not warn, otherwise it warns. Sentinel mode silences both, as the last row shows.
    static const Case cases[] = {
        {"0\n", "always [madvise] never\n", 1, 0, true, false, false},
        {"1\n", "[always] madvise never\n", 0, 0, false, true, false},
        {"2\n", "[always] madvise never\n", 1, 0, false, false, true},
        {nullptr, nullptr, 0, 0, false, false, false},
        {"0\n", "[always] madvise never\n", 0, 1, false, false, false},
    };
    for (const Case &c : cases) {
        clearLog();
        unlink(overcommit.c_str());
        unlink(thp.c_str());
        if (c.overcommit) writeFile(overcommit, c.overcommit);
        if (c.thp) writeFile(thp, c.thp);
        ChildResult res = runInChild([&] {
            g_pserver->disable_thp = c.disableThp;
            g_pserver->sentinel_mode = c.sentinel;
            linuxMemoryWarnings(overcommit.c_str(), thp.c_str());
            // The switch belongs to the process, so it must be read in the child that ran the
            // check. The log is a file and can wait for the parent.
            const bool off = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1;
            return off == c.thpOffForProcess ? std::string() : std::string("THP switch wrong");
        });
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(logHas(kOvercommit), c.warnOvercommit) << logText();
        EXPECT_EQ(logHas(kThp), c.warnThp) << logText();
    }
    // An unreadable file gives -1, which cannot be confused with the kernel's settings 0, 1 and 2.
    EXPECT_EQ(linuxOvercommitMemoryValue((m_dir + "/none").c_str()), -1);
}

TEST_F(ProcEnvTest, IgnoreWarningMatchesWholeWordsIgnoringCase) {
    char *saved = g_pserver->ignore_warnings;
    struct Case {
        const char *setting, *name;
        int found;
    };
    // The setting is split into words that may be quoted, so a name can contain a blank. The whole
    // word has to match, which is why the longer arm64-cow-bug-x does not count. A null or empty
    // setting, or one whose quotes do not balance, matches nothing.
    static const Case cases[] = {
        {"ARM64-COW-BUG other", "arm64-cow-bug", 1},
        {"\"quoted one\" other", "quoted one", 1},
        {"arm64-cow-bug-x", "arm64-cow-bug", 0},
        {"", "x", 0},
        {nullptr, "x", 0},
        {"\"unbalanced", "unbalanced", 0},
    };
    for (const Case &c : cases) {
        g_pserver->ignore_warnings = const_cast<char *>(c.setting);
        EXPECT_EQ(checkIgnoreWarning(c.name), c.found) << (c.setting ? c.setting : "(null)");
    }
    g_pserver->ignore_warnings = saved;
}

// ---- Banner ----

TEST_F(ProcEnvTest, BannerOnlyWhenAskedOtherwiseOneLine) {
    const int savedLogo = g_pserver->always_show_logo, savedPort = g_pserver->port;
    g_pserver->port = 7001;
    g_pserver->always_show_logo = 0;
    quarvAsciiArt();
    EXPECT_TRUE(logHas("Running mode=standalone, port=7001.")) << logText();

    // Without this, the line logged by the first call would still be there and the check for its
    // absence would fail.
    clearLog();
    g_pserver->always_show_logo = 1;
    quarvAsciiArt();
    const std::string log = logText();
    EXPECT_EQ(log.find("Running mode="), std::string::npos);
    for (const std::string &part : {std::string("Tamzo ") + QUARV_VERSION, std::string("standalone"),
                                    std::string("7001"), std::to_string(getpid())})
        EXPECT_NE(log.find(part), std::string::npos) << part << " in:\n" << log;
    g_pserver->always_show_logo = savedLogo;
    g_pserver->port = savedPort;
}

// ---- Daemon ----

TEST_F(ProcEnvTest, DaemonizeDetachesIntoANewSessionOnDevNull) {
    // The pipe brings back the verdict of the detached process, which is a grandchild and so
    // cannot be waited for from here.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        daemonize();  // this process exits; its child carries on
        struct stat devnull, st;
        // A process whose session id is its own pid leads a session of its own, apart from the
        // terminal of the test run.
        bool ok = stat("/dev/null", &devnull) == 0 && getsid(0) == getpid();
        // st_rdev names the device behind a special file, so equal values show that descriptors 0,
        // 1 and 2 all lead to /dev/null.
        for (int fd = 0; fd <= 2; fd++) ok = ok && fstat(fd, &st) == 0 && st.st_rdev == devnull.st_rdev;
        const char c = ok ? 'y' : 'n';
        if (write(fds[1], &c, 1) != 1) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    // Waits only for the first child, which daemonize ends with 0 while its own child goes on.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(exitedWith(status, 0));
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);  // the write end closes when the detached child ends
    close(fds[0]);
    EXPECT_EQ(c, 'y');
}

}  // namespace
