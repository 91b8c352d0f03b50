// Snapshots kept in an S3 object: the aws tool in a child process, fed or read through a pipe.

#include "s3snapshot.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include "serverlog.h"

namespace {

// The tool of the running transfer, for a cancel; -1 when none, and owned by the process that
// started it (a fork child inherits the value, not the child). It is cleared under s_toolLock
// before the tool is reaped, and a cancel from another thread signals it under the same lock,
// so no cancel signals a pid that may have been reused. A cancel handler takes no lock: it runs
// in a snapshot child, whose one thread it interrupts.
std::mutex s_toolLock;
std::atomic<pid_t> s_toolPid{-1};
std::atomic<pid_t> s_toolOwner{-1};

void killToolOf(pid_t owner) {
    const pid_t pid = s_toolPid.load();
    if (pid > 0 && s_toolOwner.load() == owner) kill(pid, SIGKILL);
}

// The tool copying between an object and one end of a pipe, and the server's end.
struct AwsCopy {
    pid_t pid = -1;
    int fd = -1;
};

// Starts "aws s3 cp <from> <to>" with one end of a fresh pipe as its standard input (fUpload)
// or standard output. False with errno set when no child started.
bool startAwsCopy(const char *from, const char *to, bool fUpload, AwsCopy *copy) {
    int fds[2];
    // Close-on-exec: a child that another thread starts meanwhile must not hold the server's
    // end open, or the tool would never see the end of its input.
    if (pipe2(fds, O_CLOEXEC) == -1) return false;
    const int childEnd = fUpload ? fds[0] : fds[1];
    const int serverEnd = fUpload ? fds[1] : fds[0];
    const int stdFd = fUpload ? STDIN_FILENO : STDOUT_FILENO;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == -1) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        errno = err;
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the server has other threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);  // the server side is already gone
        // The server ignores SIGPIPE and its threads block the shutdown signals; the tool
        // starts with neither.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (childEnd == stdFd) {
            if (fcntl(stdFd, F_SETFD, 0) == -1) _exit(1);
        } else if (dup2(childEnd, stdFd) == -1) {
            _exit(1);
        }
        char *const argv[] = {const_cast<char *>("aws"), const_cast<char *>("s3"), const_cast<char *>("cp"),
                              const_cast<char *>(from), const_cast<char *>(to), nullptr};
        execvp("aws", argv);
        _exit(1);
    }
    close(childEnd);
    s_toolOwner.store(parent);
    s_toolPid.store(pid);
    copy->pid = pid;
    copy->fd = serverEnd;
    return true;
}

// True when the tool exited with status 0.
bool waitAws(pid_t pid) {
    {
        std::lock_guard<std::mutex> lock(s_toolLock);
        pid_t running = pid;
        s_toolPid.compare_exchange_strong(running, -1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The server's side failed: the tool must not finish with what it got.
void abandonAws(pid_t pid) {
    kill(pid, SIGKILL);
    waitAws(pid);
}

}  // namespace

void killRunningS3Tool() {
    std::lock_guard<std::mutex> lock(s_toolLock);
    killToolOf(getpid());
}

void killRunningS3ToolFromHandler() { killToolOf(getpid()); }

int qdbSaveFp(FILE *fp, const quarvDbPersistentDataSnapshot **snapshots, qdbSaveInfo *rsi) {
    rio r;
    rioInitWithFile(&r, fp);
    int error = 0;
    if (qdbSaveRio(&r, snapshots, &error, 0, rsi) == C_ERR) {
        errno = error;
        return C_ERR;
    }
    return C_OK;
}

namespace {

// Copies the bytes of the file at path to fd. False with errno set.
bool copyFileTo(const char *path, int fd) {
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in == -1) return false;
    constexpr size_t kChunk = 128 * 1024;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buf.get(), kChunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t off = 0; ok && off < n;) {
            const ssize_t w = write(fd, buf.get() + off, static_cast<size_t>(n - off));
            if (w >= 0)
                off += w;
            else if (errno != EINTR)
                ok = false;
        }
        if (!ok) break;
    }
    const int err = errno;
    close(in);
    errno = err;
    return ok;
}

// Writes the upload's stream into fd, which it closes: the file's bytes when a file was
// written, else a snapshot of snapshots. False with errno set.
bool writeUpload(int fd, const char *savedFile, const quarvDbPersistentDataSnapshot **snapshots,
                 qdbSaveInfo *rsi) {
    if (savedFile != nullptr) {
        const bool ok = copyFileTo(savedFile, fd);
        const int err = errno;
        close(fd);
        errno = err;
        return ok;
    }
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    bool ok = qdbSaveFp(fp, snapshots, rsi) == C_OK && fflush(fp) == 0;
    const int err = errno;
    fclose(fp);
    errno = err;
    return ok;
}

}  // namespace

int qdbSaveS3(const char *object, const char *savedFile, const quarvDbPersistentDataSnapshot **snapshots,
              qdbSaveInfo *rsi) {
    AwsCopy aws;
    if (!startAwsCopy("-", object, true, &aws)) {
        serverLog(LL_WARNING, "Failed to save DB to AWS S3: cannot start the aws tool: %s", strerror(errno));
        return C_ERR;
    }
    // A copy the writer keeps open until the outcome is known: the tool sees the end of its
    // input only once the stream is whole, and is killed first otherwise.
    const int hold = fcntl(aws.fd, F_DUPFD_CLOEXEC, 0);
    if (hold == -1) {
        const int err = errno;
        abandonAws(aws.pid);
        close(aws.fd);
        serverLog(LL_WARNING, "Failed to save DB to AWS S3: %s", strerror(err));
        return C_ERR;
    }
    if (!writeUpload(aws.fd, savedFile, snapshots, rsi)) {
        const int err = errno;
        abandonAws(aws.pid);
        close(hold);
        serverLog(LL_WARNING, "Failed to save DB to AWS S3: %s", strerror(err));
        return C_ERR;
    }
    close(hold);  // the tool's end of input
    if (!waitAws(aws.pid)) {
        serverLog(LL_WARNING, "Failed to save DB to AWS S3");
        return C_ERR;
    }
    serverLog(LL_NOTICE, "DB saved on AWS S3");
    return C_OK;
}

int qdbLoadS3Core(int fd, qdbSaveInfo *rsi, int flags) {
    FILE *fp = fdopen(fd, "rb");
    if (fp == nullptr) {
        close(fd);
        return C_ERR;
    }
    startLoading(0, flags);
    return qdbLoadStream(fp, rsi, flags);
}

int qdbLoadS3(const char *object, qdbSaveInfo *rsi, int flags) {
    AwsCopy aws;
    if (!startAwsCopy(object, "-", false, &aws)) {
        serverLog(LL_WARNING, "Failed to load DB from AWS S3: cannot start the aws tool: %s", strerror(errno));
        errno = EIO;
        return C_ERR;
    }
    if (qdbLoadS3Core(aws.fd, rsi, flags) == C_ERR) {
        abandonAws(aws.pid);
        serverLog(LL_WARNING, "Failed to load DB from AWS S3: the snapshot read from the aws tool is incomplete");
        errno = EIO;
        return C_ERR;
    }
    if (!waitAws(aws.pid)) {
        serverLog(LL_WARNING, "Failed to load DB from AWS S3");
        errno = EIO;
        return C_ERR;
    }
    serverLog(LL_NOTICE, "DB loaded from AWS S3");
    return C_OK;
}
