// The client's raw write with its roll-back, the yes/no confirmation and standard input as
// an argument.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli_common.h"

namespace {

// A context whose writes go to `sink`, at most `allow` bytes per call, or fail.
std::string sink;
// Upper bound on the bytes fakeWrite takes in one call. FakeContext resets sink and failWrite but
// not this, so a test whose writes should succeed sets it itself.
long allow = 0;
bool failWrite = false;

// Takes bytes from the front of obuf without removing them, so dropping the sent part is left to
// cliWriteConn. The failing path leaves errno alone.
ssize_t fakeWrite(quarvContext *c) {
    if (failWrite) return -1;
    size_t n = std::min((size_t)allow, hi_sdslen(c->obuf));
    sink.append(c->obuf, n);
    return (ssize_t)n;
}

// The initializers are positional: fakeWrite must stay in the slot the write goes through, and the
// null slots must not be called.
quarvContextFuncs fakeFuncs = {nullptr, nullptr, nullptr, nullptr, fakeWrite};

// Owns both the zeroed context and its output buffer and frees them in the destructor, so a copy
// would free them twice.
struct FakeContext {
    quarvContext *c;
    explicit FakeContext(const char *pending, int flags = QUARV_BLOCK) {
        c = static_cast<quarvContext *>(hi_calloc(1, sizeof(quarvContext)));
        c->funcs = &fakeFuncs;
        c->flags = flags;
        c->obuf = hi_sdsnew(pending);
        sink.clear();
        failWrite = false;
    }
    ~FakeContext() {
        hi_sdsfree(c->obuf);
        hi_free(c);
    }
    std::string pending() const { return std::string(c->obuf, hi_sdslen(c->obuf)); }
};

// The result counts only bytes of buf, since older pending bytes leave first. With "old" pending,
// "new!" added and 2 bytes allowed, "ol" goes out, "d" stays and the result is 0: the unsent
// "new!" is taken back out of the buffer.
TEST(CliWriteConn, RollsBackWhatWasNotWritten) {
    struct Case {
        const char *name;
        const char *pending;
        const char *buf;
        long allow;
        bool fail;
        long result;
        const char *left;     // output buffer afterwards
        const char *written;  // bytes that reached the socket
    } cases[] = {
        {"full", "", "hello", 100, false, 5, "", "hello"},
        {"full with older bytes", "old", "new", 100, false, 3, "", "oldnew"},
        {"partial", "", "hello", 2, false, 2, "", "he"},
        {"only older bytes went out", "old", "new!", 2, false, 0, "d", "ol"},
        {"older bytes and part of buf", "ol", "new!", 3, false, 1, "", "oln"},
        {"nothing written", "", "abc", 0, false, 0, "", ""},
        {"failed", "old", "new", 100, true, -1, "old", ""},
        {"failed, empty before", "", "new", 100, true, -1, "", ""},
    };
    for (const Case &c : cases) {
        FakeContext ctx(c.pending);
        allow = c.allow;
        // Must follow the construction of ctx, whose constructor sets failWrite to false.
        failWrite = c.fail;
        EXPECT_EQ(cliWriteConn(ctx.c, c.buf, strlen(c.buf)), c.result) << c.name;
        EXPECT_EQ(ctx.pending(), c.left) << c.name;
        EXPECT_EQ(sink, c.written) << c.name;
    }
}

TEST(CliWriteConn, FailureOnANonBlockingContextIsRetryable) {
    FakeContext ctx("", 0);
    failWrite = true;
    // fakeWrite never sets errno, so after this reset the EAGAIN checked below can only come from
    // cliWriteConn.
    errno = 0;
    EXPECT_EQ(cliWriteConn(ctx.c, "x", 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// Runs fn with standard input reading `input` from a pipe.
template <typename Fn>
auto withStdin(const std::string &input, Fn fn) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The whole input is written before fn reads any of it, so it has to fit in the pipe's
    // capacity or this write would block forever.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), (ssize_t)input.size());
    // With the last write end closed, fn sees end of file after the input instead of waiting for
    // more.
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    auto result = fn();
    dup2(saved, 0);
    close(saved);
    return result;
}

// Only the first three bytes count and case matters: "yesterday" passes, "YES" does not, and input
// ending after "ye" is a no.
TEST(CliConfirm, OnlyYesAccepts) {
    cliConfigDefaults();
    struct Case {
        const char *input;
        int answer;
    } cases[] = {{"yes\n", 1}, {"yesterday\n", 1}, {"y\n", 0}, {"YES\n", 0}, {"", 0}, {"ye", 0}, {"no\n", 0}};
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        int answer = withStdin(c.input, [] { return confirmWithYes("Go on?", 0); });
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, c.answer) << c.input;
        EXPECT_EQ(out, "Go on? (type 'yes' to accept): ");
    }
}

TEST(CliConfirm, YesFlagAnswersUnlessIgnored) {
    cliConfigDefaults();
    config.cluster_manager_command.flags |= CLUSTER_MANAGER_CMD_FLAG_YES;
    testing::internal::CaptureStdout();
    EXPECT_EQ(withStdin("no\n", [] { return confirmWithYes("Go on?", 0); }), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(withStdin("no\n", [] { return confirmWithYes("Go on?", 1); }), 0);
    // Ends the capture; the prompt text is dropped because only the answer matters here.
    testing::internal::GetCapturedStdout();
}

TEST(CliStdinArg, ReadsEverythingBinarySafe) {
    std::string big(5000, 'x');
    // A zero byte at index 10 would cut the result to 10 bytes if any step relied on C string
    // length.
    big[10] = '\0';
    big[4999] = '\n';
    struct Case {
        std::string input;
    } cases[] = {{""}, {"one line\n"}, {big}};
    for (const Case &c : cases) {
        std::string got = withStdin(c.input, [] {
            hisds s = readArgFromStdin();
            std::string out(s, hi_sdslen(s));
            hi_sdsfree(s);
            return out;
        });
        EXPECT_EQ(got, c.input);
    }
}

}  // namespace
