#include "ae.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "aelocker.h"
#include "corehooks.h"
#include "zmalloc.h"

thread_local aeEventLoop *g_eventLoopThisThread __attribute__((tls_model("local-exec"))) = nullptr;

// Tables of a loop are touched only by its owner; a thread with no loop of its own is
// start-up code registering before the loops run.
#define AE_ASSERT_OWNER(eventLoop) serverAssert(g_eventLoopThisThread == NULL || g_eventLoopThisThread == eventLoop)

// The epoll back end.
struct aeApiState {
    int epfd;
    struct epoll_event *events;  // setsize entries
};

namespace {

int aeApiCreate(aeEventLoop *eventLoop) {
    aeApiState *state = static_cast<aeApiState *>(ztrymalloc(sizeof(aeApiState)));
    if (state == nullptr) return -1;
    state->events = static_cast<struct epoll_event *>(ztrymalloc(sizeof(struct epoll_event) * eventLoop->setsize));
    if (state->events == nullptr) {
        zfree(state);
        return -1;
    }
    state->epfd = epoll_create(1024);  // the size hint is ignored by the kernel
    if (state->epfd == -1) {
        zfree(state->events);
        zfree(state);
        return -1;
    }
    fcntl(state->epfd, F_SETFD, FD_CLOEXEC);
    eventLoop->apidata = state;
    return 0;
}

int aeApiResize(aeEventLoop *eventLoop, int setsize) {
    aeApiState *state = eventLoop->apidata;
    state->events = static_cast<struct epoll_event *>(zrealloc(state->events, sizeof(struct epoll_event) * setsize));
    return 0;
}

void aeApiFree(aeEventLoop *eventLoop) {
    aeApiState *state = eventLoop->apidata;
    if (state == nullptr) return;
    close(state->epfd);
    zfree(state->events);
    zfree(state);
    eventLoop->apidata = nullptr;
}

int aeApiAddEvent(aeEventLoop *eventLoop, int fd, int mask) {
    aeApiState *state = eventLoop->apidata;
    struct epoll_event ee;
    memset(&ee, 0, sizeof(ee));
    const int op = eventLoop->events[fd].mask == AE_NONE ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    mask |= eventLoop->events[fd].mask;
    if (mask & AE_READABLE) ee.events |= EPOLLIN;
    if (mask & AE_WRITABLE) ee.events |= EPOLLOUT;
    ee.data.fd = fd;
    if (epoll_ctl(state->epfd, op, fd, &ee) == -1) {
        perror("epoll_ctl failed");
        return -1;
    }
    return 0;
}

void aeApiDelEvent(aeEventLoop *eventLoop, int fd, int delmask) {
    aeApiState *state = eventLoop->apidata;
    struct epoll_event ee;
    memset(&ee, 0, sizeof(ee));
    const int mask = eventLoop->events[fd].mask & (~delmask);
    if (mask & AE_READABLE) ee.events |= EPOLLIN;
    if (mask & AE_WRITABLE) ee.events |= EPOLLOUT;
    ee.data.fd = fd;
    // A slot left with only barrier or thread-safe bits stays registered with no interest.
    if (mask != AE_NONE) epoll_ctl(state->epfd, EPOLL_CTL_MOD, fd, &ee);
    else epoll_ctl(state->epfd, EPOLL_CTL_DEL, fd, &ee);
}

int aeApiPoll(aeEventLoop *eventLoop, long long timeoutMs) {
    aeApiState *state = eventLoop->apidata;
    const int retval = epoll_wait(state->epfd, state->events, eventLoop->setsize, static_cast<int>(timeoutMs));
    if (retval <= 0) return 0;
    for (int j = 0; j < retval; j++) {
        const struct epoll_event *e = state->events + j;
        int mask = 0;
        if (e->events & EPOLLIN) mask |= AE_READABLE;
        if (e->events & EPOLLOUT) mask |= AE_WRITABLE;
        if (e->events & (EPOLLERR | EPOLLHUP)) mask |= AE_READABLE | AE_WRITABLE;
        eventLoop->fired[j].fd = e->data.fd;
        eventLoop->fired[j].mask = mask;
    }
    return retval;
}

const char *aeApiName() { return "epoll"; }

}  // namespace

namespace {

// Takes the global lock on first need and releases it when the scope ends, so a pass or a
// drain holds it at most once however many handlers it runs.
class lazyGlobalLock {
public:
    lazyGlobalLock() = default;
    lazyGlobalLock(const lazyGlobalLock &) = delete;
    lazyGlobalLock &operator=(const lazyGlobalLock &) = delete;
    ~lazyGlobalLock() {
        if (m_fHeld) aeReleaseLock();
    }
    void ensure() {
        if (m_fHeld) return;
        aeAcquireLockNoSpinWorker();
        m_fHeld = true;
    }

private:
    bool m_fHeld = false;
};

void callHook(aeEventLoop *eventLoop, aeBeforeSleepProc *proc, int flags) {
    if (flags & AE_HOOK_THREADSAFE) {
        proc(eventLoop);
        return;
    }
    lazyGlobalLock lock;
    lock.ensure();
    proc(eventLoop);
}

void callFileProc(aeEventLoop *eventLoop, aeFileProc *proc, int fd, void *clientData, int mask, int threadsafeBit) {
    if (threadsafeBit) {
        proc(eventLoop, fd, clientData, mask | threadsafeBit);
        return;
    }
    lazyGlobalLock lock;
    lock.ensure();
    proc(eventLoop, fd, clientData, mask);
}

// Runs what one drain read. The global lock is taken at the first command that wants it
// and kept to the end of the batch; commands without fLock run under whatever the drain
// holds by then.
void runCommands(aeEventLoop *eventLoop, const std::vector<aeCommand> &batch) {
    lazyGlobalLock lock;
    for (const aeCommand &cmd : batch) {
        switch (cmd.op) {
        case AE_ASYNC_OP::PostFunction:
            if (cmd.fLock) lock.ensure();
            cmd.proc(cmd.clientData);
            break;
        case AE_ASYNC_OP::PostCppFunction: {
            if (cmd.fLock) lock.ensure();
            std::function<void()> *pfn = cmd.pfn;
            (*pfn)();
            delete pfn;
            break;
        }
        case AE_ASYNC_OP::DeleteFileEvent:
            aeDeleteFileEvent(eventLoop, cmd.fd, cmd.mask);
            break;
        case AE_ASYNC_OP::CreateFileEvent:
            aeCreateFileEvent(eventLoop, cmd.fd, cmd.mask, cmd.fproc, cmd.clientData);
            break;
        }
    }
}

// Reads every whole record in the pipe into batch. Requires: cmdOverflowLock is held.
void readPipe(aeEventLoop *eventLoop, std::vector<aeCommand> &batch) {
    aeCommand buf[128];
    for (;;) {
        ssize_t cb = read(eventLoop->fdCmdRead, buf, sizeof(buf));
        if (cb < 0 && errno == EINTR) continue;
        if (cb <= 0) {
            serverAssert(errno == EAGAIN);
            return;
        }
        // Every write is one whole record, so the pipe never holds a fraction of one.
        serverAssert(cb % sizeof(aeCommand) == 0);
        batch.insert(batch.end(), buf, buf + cb / sizeof(aeCommand));
        if (static_cast<size_t>(cb) < sizeof(buf)) return;
    }
}

// The thread-safe read handler of the command pipe.
void aeProcessCmd(aeEventLoop *eventLoop, int, void *, int) {
    // A posted function may run a nested pass of this loop, so the reusable buffer is
    // taken out of the loop while this drain uses it.
    std::vector<aeCommand> batch;
    batch.swap(eventLoop->cmdBatchSpare);
    {
        // Reading the pipe and taking the queue under one hold keeps the posting order:
        // posters also decide pipe or queue under it, and a queued record is always newer
        // than every record in the pipe. Nothing here waits, so posters are never held up
        // by the global lock.
        std::lock_guard<std::mutex> guard(eventLoop->cmdOverflowLock);
        errno = 0;
        readPipe(eventLoop, batch);
        batch.insert(batch.end(), eventLoop->cmdOverflow.begin(), eventLoop->cmdOverflow.end());
        eventLoop->cmdOverflow.clear();
    }
    runCommands(eventLoop, batch);
    batch.clear();
    if (eventLoop->cmdBatchSpare.capacity() < batch.capacity()) eventLoop->cmdBatchSpare.swap(batch);
}

// Hands a record to another thread's loop without ever blocking. -1 when the pipe is
// closed; the record is then not delivered.
int postCommand(aeEventLoop *eventLoop, const aeCommand &cmd) {
    std::lock_guard<std::mutex> guard(eventLoop->cmdOverflowLock);
    if (eventLoop->fdCmdWrite < 0) return -1;
    if (eventLoop->cmdOverflow.empty()) {
        for (;;) {
            ssize_t cb = write(eventLoop->fdCmdWrite, &cmd, sizeof(cmd));
            if (cb == static_cast<ssize_t>(sizeof(cmd))) return 0;
            if (cb < 0 && errno == EINTR) continue;
            // Writes below PIPE_BUF are all or nothing.
            serverAssert(cb < 0);
            if (errno != EAGAIN) return -1;
            break;
        }
    }
    // The pipe is full (or older records already wait here): the pipe holds unread
    // records, so the loop is already due to wake and will take these with them.
    eventLoop->cmdOverflow.push_back(cmd);
    return 0;
}

aeCommand makeCommand(AE_ASYNC_OP op) {
    aeCommand cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.op = op;
    cmd.fLock = 1;
    return cmd;
}

// The earliest timer, or null.
aeTimeEvent *nearestTimer(aeEventLoop *eventLoop) {
    aeTimeEvent *nearest = nullptr;
    for (aeTimeEvent *te = eventLoop->timeEventHead; te != nullptr; te = te->next) {
        if (nearest == nullptr || te->when < nearest->when) nearest = te;
    }
    return nearest;
}

int processTimeEvents(aeEventLoop *eventLoop) {
    int processed = 0;
    lazyGlobalLock lock;
    // Timers created by a timer of this pass wait for the next pass.
    const long long maxId = eventLoop->timeEventNextId;
    monotime now = getMonotonicUs();
    aeTimeEvent *te = eventLoop->timeEventHead;
    while (te != nullptr) {
        if (te->id == AE_DELETED_EVENT_ID) {
            aeTimeEvent *next = te->next;
            // A timer deleted by its own handler is freed once the handler returned.
            if (te->refcount) {
                te = next;
                continue;
            }
            if (te->prev) te->prev->next = te->next;
            else eventLoop->timeEventHead = te->next;
            if (te->next) te->next->prev = te->prev;
            if (te->finalizerProc) {
                lock.ensure();
                te->finalizerProc(eventLoop, te->clientData);
                now = getMonotonicUs();
            }
            zfree(te);
            te = next;
            continue;
        }
        if (te->id < maxId && te->when <= now) {
            lock.ensure();
            const long long id = te->id;
            te->refcount++;
            const int retval = te->timeProc(eventLoop, id, te->clientData);
            te->refcount--;
            processed++;
            now = getMonotonicUs();
            if (retval != AE_NOMORE) te->when = now + static_cast<monotime>(retval) * 1000;
            else te->id = AE_DELETED_EVENT_ID;
        }
        te = te->next;
    }
    return processed;
}

// Handles one ready descriptor. A handler runs only while its interest is still
// registered, since an earlier handler of the same pass may have removed it.
int processFiredEvent(aeEventLoop *eventLoop, int fd, int mask) {
    aeFileEvent *fe = &eventLoop->events[fd];
    const bool fInvert = fe->mask & AE_BARRIER;
    int fired = 0;

    // Handlers may resize the table, so the slot is re-read after each call.
    auto callRead = [&]() {
        fe = &eventLoop->events[fd];
        if (!(fe->mask & mask & AE_READABLE)) return;
        callFileProc(eventLoop, fe->rfileProc, fd, fe->clientData, mask, fe->mask & AE_READ_THREADSAFE);
        fired++;
        fe = &eventLoop->events[fd];
    };
    auto callWrite = [&]() {
        fe = &eventLoop->events[fd];
        if (!(fe->mask & mask & AE_WRITABLE)) return;
        if (fired && fe->wfileProc == fe->rfileProc) return;
        callFileProc(eventLoop, fe->wfileProc, fd, fe->clientData, mask, fe->mask & AE_WRITE_THREADSAFE);
        fired++;
        fe = &eventLoop->events[fd];
    };

    if (!fInvert) {
        callRead();
        callWrite();
    } else {
        if (fe->mask & mask & AE_WRITABLE) {
            callFileProc(eventLoop, fe->wfileProc, fd, fe->clientData, mask, fe->mask & AE_WRITE_THREADSAFE);
            fired++;
            fe = &eventLoop->events[fd];
        }
        if ((fe->mask & mask & AE_READABLE) && !(fired && fe->rfileProc == fe->wfileProc)) {
            callFileProc(eventLoop, fe->rfileProc, fd, fe->clientData, mask, fe->mask & AE_READ_THREADSAFE);
            fired++;
        }
    }
    return fired;
}

}  // namespace

aeEventLoop *aeCreateEventLoop(int setsize) {
    monotonicInit();
    aeEventLoop *eventLoop = new (std::nothrow) aeEventLoop();
    if (eventLoop == nullptr) return nullptr;
    eventLoop->fdCmdRead = -1;
    eventLoop->fdCmdWrite = -1;
    eventLoop->events = static_cast<aeFileEvent *>(ztrycalloc(sizeof(aeFileEvent) * setsize));
    eventLoop->fired = static_cast<aeFiredEvent *>(ztrycalloc(sizeof(aeFiredEvent) * setsize));
    if (eventLoop->events == nullptr || eventLoop->fired == nullptr) goto err;
    eventLoop->setsize = setsize;
    eventLoop->maxfd = -1;
    if (aeApiCreate(eventLoop) == -1) goto err;
    {
        int fds[2];
        // Both ends non-blocking: a poster must never wait on a full pipe, since it may
        // hold the global lock the loop needs to drain it.
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) goto err;
        eventLoop->fdCmdRead = fds[0];
        eventLoop->fdCmdWrite = fds[1];
    }
    if (aeCreateFileEvent(eventLoop, eventLoop->fdCmdRead, AE_READABLE | AE_READ_THREADSAFE, aeProcessCmd, nullptr) !=
        AE_OK)
        goto err;
    return eventLoop;

err:
    if (eventLoop->apidata) aeApiFree(eventLoop);
    if (eventLoop->fdCmdRead >= 0) close(eventLoop->fdCmdRead);
    if (eventLoop->fdCmdWrite >= 0) close(eventLoop->fdCmdWrite);
    zfree(eventLoop->events);
    zfree(eventLoop->fired);
    delete eventLoop;
    return nullptr;
}

void aeDeleteEventLoop(aeEventLoop *eventLoop) {
    AE_ASSERT_OWNER(eventLoop);
    // Callables still posted would otherwise leak; they never run.
    std::vector<aeCommand> pending;
    if (eventLoop->fdCmdRead >= 0) {
        std::lock_guard<std::mutex> guard(eventLoop->cmdOverflowLock);
        errno = 0;
        readPipe(eventLoop, pending);
    }
    pending.insert(pending.end(), eventLoop->cmdOverflow.begin(), eventLoop->cmdOverflow.end());
    for (const aeCommand &cmd : pending)
        if (cmd.op == AE_ASYNC_OP::PostCppFunction) delete cmd.pfn;
    aeApiFree(eventLoop);
    if (eventLoop->fdCmdRead >= 0) close(eventLoop->fdCmdRead);
    if (eventLoop->fdCmdWrite >= 0) close(eventLoop->fdCmdWrite);
    zfree(eventLoop->events);
    zfree(eventLoop->fired);
    aeTimeEvent *te = eventLoop->timeEventHead;
    while (te) {
        aeTimeEvent *next = te->next;
        zfree(te);
        te = next;
    }
    if (g_eventLoopThisThread == eventLoop) g_eventLoopThisThread = nullptr;
    delete eventLoop;
}

aeEventLoop *aeGetCurrentEventLoop() { return g_eventLoopThisThread; }

void aeStop(aeEventLoop *eventLoop) {
    AE_ASSERT_OWNER(eventLoop);
    eventLoop->stop = 1;
}

int aeCreateFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc *proc, void *clientData) {
    AE_ASSERT_OWNER(eventLoop);
    if (fd < 0 || fd >= eventLoop->setsize) {
        errno = ERANGE;
        return AE_ERR;
    }
    aeFileEvent *fe = &eventLoop->events[fd];
    if (aeApiAddEvent(eventLoop, fd, mask) == -1) return AE_ERR;
    fe->mask |= mask;
    if (mask & AE_READABLE) fe->rfileProc = proc;
    if (mask & AE_WRITABLE) fe->wfileProc = proc;
    fe->clientData = clientData;
    if (fd > eventLoop->maxfd) eventLoop->maxfd = fd;
    return AE_OK;
}

void aeDeleteFileEvent(aeEventLoop *eventLoop, int fd, int mask) {
    AE_ASSERT_OWNER(eventLoop);
    if (fd < 0 || fd >= eventLoop->setsize) return;
    aeFileEvent *fe = &eventLoop->events[fd];
    if (fe->mask == AE_NONE) return;
    // The barrier and thread-safe bits belong to the interest they qualify.
    if (mask & AE_WRITABLE) mask |= AE_BARRIER | AE_WRITE_THREADSAFE;
    if (mask & AE_READABLE) mask |= AE_READ_THREADSAFE;
    aeApiDelEvent(eventLoop, fd, mask);
    fe->mask &= ~mask;
    if (fd == eventLoop->maxfd && fe->mask == AE_NONE) {
        int j;
        for (j = eventLoop->maxfd - 1; j >= 0; j--)
            if (eventLoop->events[j].mask != AE_NONE) break;
        eventLoop->maxfd = j;
    }
}

int aeGetFileEvents(aeEventLoop *eventLoop, int fd) {
    if (fd < 0 || fd >= eventLoop->setsize) return 0;
    return eventLoop->events[fd].mask;
}

int aeCreateRemoteFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc *proc, void *clientData) {
    if (eventLoop == g_eventLoopThisThread) return aeCreateFileEvent(eventLoop, fd, mask, proc, clientData);
    aeCommand cmd = makeCommand(AE_ASYNC_OP::CreateFileEvent);
    cmd.fd = fd;
    cmd.mask = mask;
    cmd.fproc = proc;
    cmd.clientData = clientData;
    return postCommand(eventLoop, cmd);
}

int aeDeleteFileEventAsync(aeEventLoop *eventLoop, int fd, int mask) {
    if (eventLoop == g_eventLoopThisThread) {
        aeDeleteFileEvent(eventLoop, fd, mask);
        return AE_OK;
    }
    aeCommand cmd = makeCommand(AE_ASYNC_OP::DeleteFileEvent);
    cmd.fd = fd;
    cmd.mask = mask;
    return postCommand(eventLoop, cmd);
}

int aePostFunction(aeEventLoop *eventLoop, aePostFunctionProc *proc, void *arg) {
    if (eventLoop == g_eventLoopThisThread) {
        proc(arg);
        return AE_OK;
    }
    aeCommand cmd = makeCommand(AE_ASYNC_OP::PostFunction);
    cmd.proc = proc;
    cmd.clientData = arg;
    return postCommand(eventLoop, cmd);
}

int aePostFunction(aeEventLoop *eventLoop, std::function<void()> fn, bool fLock, bool fForceQueue) {
    if (eventLoop == g_eventLoopThisThread && !fForceQueue) {
        fn();
        return AE_OK;
    }
    aeCommand cmd = makeCommand(AE_ASYNC_OP::PostCppFunction);
    cmd.pfn = new std::function<void()>(std::move(fn));
    cmd.fLock = fLock;
    if (postCommand(eventLoop, cmd) != AE_OK) {
        delete cmd.pfn;
        return AE_ERR;
    }
    return AE_OK;
}

long long aeCreateTimeEvent(aeEventLoop *eventLoop, long long milliseconds, aeTimeProc *proc, void *clientData,
                            aeEventFinalizerProc *finalizerProc) {
    AE_ASSERT_OWNER(eventLoop);
    aeTimeEvent *te = static_cast<aeTimeEvent *>(zmalloc(sizeof(*te)));
    te->id = eventLoop->timeEventNextId++;
    te->when = getMonotonicUs() + static_cast<monotime>(milliseconds) * 1000;
    te->timeProc = proc;
    te->finalizerProc = finalizerProc;
    te->clientData = clientData;
    te->prev = nullptr;
    te->next = eventLoop->timeEventHead;
    te->refcount = 0;
    if (te->next) te->next->prev = te;
    eventLoop->timeEventHead = te;
    return te->id;
}

int aeDeleteTimeEvent(aeEventLoop *eventLoop, long long id) {
    AE_ASSERT_OWNER(eventLoop);
    for (aeTimeEvent *te = eventLoop->timeEventHead; te; te = te->next) {
        if (te->id == id) {
            te->id = AE_DELETED_EVENT_ID;
            return AE_OK;
        }
    }
    return AE_ERR;
}

int aeProcessEvents(aeEventLoop *eventLoop, int flags) {
    int processed = 0;
    if (!(flags & AE_TIME_EVENTS) && !(flags & AE_FILE_EVENTS)) return 0;

    if (eventLoop->maxfd != -1 || ((flags & AE_TIME_EVENTS) && !(flags & AE_DONT_WAIT))) {
        long long timeoutMs = -1;  // unlimited
        aeTimeEvent *shortest = nullptr;
        if ((flags & AE_TIME_EVENTS) && !(flags & AE_DONT_WAIT)) shortest = nearestTimer(eventLoop);
        if (shortest) {
            const monotime now = getMonotonicUs();
            const monotime us = shortest->when > now ? shortest->when - now : 0;
            timeoutMs = static_cast<long long>((us + 999) / 1000);
        } else if (flags & AE_DONT_WAIT) {
            timeoutMs = 0;
        }
        if (eventLoop->flags & AE_DONT_WAIT) timeoutMs = 0;

        if (eventLoop->beforesleep != nullptr && (flags & AE_CALL_BEFORE_SLEEP))
            callHook(eventLoop, eventLoop->beforesleep, eventLoop->beforesleepFlags);

        const int numevents = aeApiPoll(eventLoop, timeoutMs);

        if (eventLoop->aftersleep != nullptr && (flags & AE_CALL_AFTER_SLEEP))
            callHook(eventLoop, eventLoop->aftersleep, eventLoop->aftersleepFlags);

        for (int j = 0; j < numevents; j++) {
            const aeFiredEvent fe = eventLoop->fired[j];
            processed += processFiredEvent(eventLoop, fe.fd, fe.mask);
        }
    }
    if (flags & AE_TIME_EVENTS) processed += processTimeEvents(eventLoop);
    eventLoop->cevents += processed;
    return processed;
}

void aeMain(aeEventLoop *eventLoop) {
    eventLoop->stop = 0;
    g_eventLoopThisThread = eventLoop;
    while (!eventLoop->stop) {
        // A handler that leaked the global lock would stall every other thread.
        serverAssert(!aeThreadOwnsLock());
        aeProcessEvents(eventLoop, AE_ALL_EVENTS | AE_CALL_BEFORE_SLEEP | AE_CALL_AFTER_SLEEP);
        serverAssert(!aeThreadOwnsLock());
    }
}

int aeWait(int fd, int mask, long long milliseconds) {
    struct pollfd pfd;
    memset(&pfd, 0, sizeof(pfd));
    pfd.fd = fd;
    if (mask & AE_READABLE) pfd.events |= POLLIN;
    if (mask & AE_WRITABLE) pfd.events |= POLLOUT;
    const int retval = poll(&pfd, 1, static_cast<int>(milliseconds));
    if (retval != 1) return retval;
    int retmask = 0;
    if (pfd.revents & POLLIN) retmask |= AE_READABLE;
    if (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) retmask |= AE_WRITABLE;
    return retmask;
}

const char *aeGetApiName() { return aeApiName(); }

void aeSetBeforeSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc *beforesleep, int flags) {
    eventLoop->beforesleep = beforesleep;
    eventLoop->beforesleepFlags = flags;
}

void aeSetAfterSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc *aftersleep, int flags) {
    eventLoop->aftersleep = aftersleep;
    eventLoop->aftersleepFlags = flags;
}

int aeGetSetSize(aeEventLoop *eventLoop) { return eventLoop->setsize; }

int aeResizeSetSize(aeEventLoop *eventLoop, int setsize) {
    AE_ASSERT_OWNER(eventLoop);
    if (setsize == eventLoop->setsize) return AE_OK;
    if (eventLoop->maxfd >= setsize) return AE_ERR;
    if (aeApiResize(eventLoop, setsize) == -1) return AE_ERR;
    eventLoop->events = static_cast<aeFileEvent *>(zrealloc(eventLoop->events, sizeof(aeFileEvent) * setsize));
    eventLoop->fired = static_cast<aeFiredEvent *>(zrealloc(eventLoop->fired, sizeof(aeFiredEvent) * setsize));
    for (int i = eventLoop->maxfd + 1; i < setsize; i++) eventLoop->events[i].mask = AE_NONE;
    eventLoop->setsize = setsize;
    return AE_OK;
}

void aeSetDontWait(aeEventLoop *eventLoop, int noWait) {
    if (noWait) eventLoop->flags |= AE_DONT_WAIT;
    else eventLoop->flags &= ~AE_DONT_WAIT;
}

// No lock here: in the child the queue lock may have been held by a thread that did not
// survive the fork.
void aeClosePipesForForkChild(aeEventLoop *eventLoop) {
    if (eventLoop->fdCmdRead >= 0) close(eventLoop->fdCmdRead);
    if (eventLoop->fdCmdWrite >= 0) close(eventLoop->fdCmdWrite);
    eventLoop->fdCmdRead = -1;
    eventLoop->fdCmdWrite = -1;
}

ssize_t safe_write(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    size_t written = 0;
    while (written < len) {
        ssize_t cb = write(fd, p + written, len - written);
        if (cb > 0) {
            written += cb;
            continue;
        }
        if (cb < 0 && errno == EINTR) continue;
        if (cb < 0 && errno == EAGAIN) {
            if (written == 0) return 0;
            continue;
        }
        return -1;
    }
    return static_cast<ssize_t>(written);
}
