#include "setproctitle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

// glibc hands main's arguments to the executable's initialisers too: this is the only way
// to reach the real argument area from a test whose main lives in a library. The pointers
// are copied because GoogleTest later removes its own flags from argv.
int g_argc;
char **g_argv;
void captureArgs(int argc, char **argv, char **) {
    g_argc = argc;
    g_argv = new char *[argc + 1];
    for (int i = 0; i <= argc; i++) g_argv[i] = argv[i];
}
__attribute__((section(".init_array"), used)) void (*s_captureArgs)(int, char **, char **) = captureArgs;

// spt_init rewrites process-wide state once and for good, so every scenario runs in a
// child; the child reports what went wrong as text (empty when all held).
std::string runInChild(const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = body();
        size_t off = 0;
        while (off < out.size()) {
            ssize_t n = write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += n;
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child did not exit cleanly]";
    return out;
}

std::string readCmdline() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string firstString(const std::string &s) { return s.substr(0, s.find('\0')); }

#define CHILD_CHECK(cond, what)                                   \
    do {                                                          \
        if (!(cond)) errors << "line " << __LINE__ << ": " << what << "\n"; \
    } while (0)

// A fake argument area: the strings laid out back to back in one buffer, followed by
// guard bytes that must never change.
struct FakeArea {
    std::vector<char> buf;
    std::vector<char *> argv, envp;
    size_t areaEnd = 0;

    FakeArea(std::vector<std::string> args, std::vector<std::string> env) {
        size_t total = 0;
        for (auto &s : args) total += s.size() + 1;
        for (auto &s : env) total += s.size() + 1;
        buf.assign(total + 64, 'G');
        size_t off = 0;
        for (auto &s : args) {
            memcpy(&buf[off], s.c_str(), s.size() + 1);
            argv.push_back(&buf[off]);
            off += s.size() + 1;
        }
        for (auto &s : env) {
            memcpy(&buf[off], s.c_str(), s.size() + 1);
            envp.push_back(&buf[off]);
            off += s.size() + 1;
        }
        areaEnd = off;
        argv.push_back(nullptr);
        envp.push_back(nullptr);
    }
    std::string bytes(size_t from, size_t len) const { return std::string(&buf[from], len); }
    bool guardIntact(size_t from) const {
        for (size_t i = from; i < buf.size(); i++)
            if (buf[i] != 'G') return false;
        return true;
    }
};

}  // namespace

TEST(ProcTitle, SetBeforeInitDoesNothing) {
    std::string errors = runInChild([] {
        std::ostringstream errors;
        std::string before = readCmdline();
        std::string arg0 = g_argv[0];
        setproctitle("changed %d", 1);
        CHILD_CHECK(readCmdline() == before, "cmdline changed");
        CHILD_CHECK(arg0 == g_argv[0], "argv[0] changed");
        return errors.str();
    });
    EXPECT_EQ(errors, "");
}

TEST(ProcTitle, TitleShowsInCmdlineAndArgumentsAndEnvironmentSurvive) {
    ASSERT_NE(g_argv, nullptr);
    std::string errors = runInChild([] {
        std::ostringstream errors;
        std::vector<std::string> args(g_argv + 1, g_argv + g_argc);
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) env.push_back(*e);
        std::string invocation = program_invocation_name;
        std::string shortName = program_invocation_short_name;

        spt_init(g_argc, g_argv);
        setproctitle("%s-%d", "tamzo-title", 7);
        CHILD_CHECK(firstString(readCmdline()) == "tamzo-title-7", "cmdline is " << readCmdline());

        // A maximal title overwrites every byte where the environment used to be.
        std::string longTitle(255, 'x');
        setproctitle("%s", longTitle.c_str());
        std::string shown = firstString(readCmdline());
        CHILD_CHECK(!shown.empty() && longTitle.compare(0, shown.size(), shown) == 0, "cmdline is " << shown);

        for (size_t i = 0; i < args.size(); i++) CHILD_CHECK(args[i] == g_argv[i + 1], "argv[" << i + 1 << "] lost");
        for (auto &kv : env) {
            std::string name = kv.substr(0, kv.find('='));
            const char *v = getenv(name.c_str());
            CHILD_CHECK(v && kv.substr(name.size() + 1) == v, "environment variable " << name << " lost");
        }
        CHILD_CHECK(invocation == program_invocation_name, "program_invocation_name lost");
        CHILD_CHECK(shortName == program_invocation_short_name, "program_invocation_short_name lost");
        return errors.str();
    });
    EXPECT_EQ(errors, "");
}

TEST(ProcTitle, TitleFillsTheAreaAndMarksWhereTheProgramNameEnded) {
    std::string errors = runInChild([] {
        std::ostringstream errors;
        FakeArea fa({"prog", "a1", "a2"}, {"SPT_E1=x", "SPT_E2=yy"});
        environ = fa.envp.data();
        spt_init(3, fa.argv.data());
        CHILD_CHECK(std::string(fa.argv[1]) == "a1" && fa.argv[1] != &fa.buf[5], "argv[1] not moved");
        const char *e1 = getenv("SPT_E1");
        CHILD_CHECK(e1 && std::string(e1) == "x", "SPT_E1 lost");

        // Shorter than the program name: a '.' where the name ended, zeros elsewhere.
        setproctitle("ab");
        CHILD_CHECK(fa.bytes(0, 6) == std::string("ab\0\0.\0", 6), "short title layout");
        CHILD_CHECK(fa.bytes(5, fa.areaEnd - 5) == std::string(fa.areaEnd - 5, '\0'), "area not cleared");

        // Ending exactly where the name ended: a blank, then the terminator.
        setproctitle("wxyz");
        CHILD_CHECK(fa.bytes(0, 6) == std::string("wxyz \0", 6), "title ending at the name's end");
        setproctitle(nullptr);
        CHILD_CHECK(fa.bytes(0, 6) == std::string("prog \0", 6), "null format shows the program name");

        // Longer than the area: cut to the area, keeping a terminator inside it.
        std::string longTitle(100, 'L');
        setproctitle("%s", longTitle.c_str());
        CHILD_CHECK(fa.bytes(0, fa.areaEnd) == std::string(fa.areaEnd - 1, 'L') + '\0', "long title layout");
        CHILD_CHECK(fa.guardIntact(fa.areaEnd), "wrote past the area");
        e1 = getenv("SPT_E1");
        const char *e2 = getenv("SPT_E2");
        CHILD_CHECK(e1 && e2 && std::string(e1) == "x" && std::string(e2) == "yy", "environment lost");
        return errors.str();
    });
    EXPECT_EQ(errors, "");
}

TEST(ProcTitle, AreaStopsAtTheFirstStringThatIsNotAdjacent) {
    std::string errors = runInChild([] {
        std::ostringstream errors;
        FakeArea fa({"prog", "a1"}, {"SPT_E1=x"});
        // The second argument lives elsewhere, so neither it nor the environment after it
        // belongs to the area: only "prog\0" does.
        static char elsewhere[] = "far";
        char *argv[] = {fa.argv[0], elsewhere, nullptr};
        environ = fa.envp.data();
        spt_init(2, argv);
        setproctitle("%s", "a-title-longer-than-the-area");
        CHILD_CHECK(fa.bytes(0, 5) == std::string("a-ti\0", 5), "title not cut to the area");
        CHILD_CHECK(fa.bytes(5, fa.areaEnd - 5) == std::string("a1\0SPT_E1=x\0", 12), "wrote past the area");
        CHILD_CHECK(std::string(argv[1]) == "far", "argv[1] lost");
        return errors.str();
    });
    EXPECT_EQ(errors, "");
}
