#pragma once
// The event loop: one per thread that serves sockets. An epoll instance with a table of
// file events indexed by descriptor, a list of timers, and a command pipe through which
// other threads hand work to the loop. The same code is compiled into the command-line
// client, so it knows nothing of server state; where it needs the global lock it goes
// through aelocker.h.
//
// Thread safety: a loop belongs to the thread that runs aeMain on it (kept in the
// thread-local g_eventLoopThisThread). Only that thread touches the file-event table and
// the timers; every such operation asserts it, except on a thread that runs no loop of its
// own (start-up, before the loops run). Other threads reach a loop only through the
// command pipe: aePostFunction, aeCreateRemoteFileEvent and aeDeleteFileEventAsync, which
// may be called from any thread, with or without the global lock.
//
// Locking inside the loop: the loop never holds the global lock across a wait. It takes it
// around each file handler not marked thread-safe, once for all timers due in a pass,
// around each sleep hook not marked thread-safe, and once per drain of the command pipe
// that holds a command with fLock. Each of those acquisitions drops the thread's fork-lock
// share while waiting (aelocker.h).
//
// The command pipe never blocks a poster: both ends are non-blocking, a record that does
// not fit goes to a per-loop overflow queue, and the loop drains pipe and queue together
// without holding the global lock, then takes it once to run what it read. Posted work
// runs on the loop's thread in the order it was posted.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "monotonic.h"

#define AE_OK 0
#define AE_ERR -1

// File-event mask bits.
#define AE_NONE 0
#define AE_READABLE 1
#define AE_WRITABLE 2
// Run the write handler before the read handler when both fire in one pass.
#define AE_BARRIER 4
#define AE_READ_THREADSAFE 8
#define AE_WRITE_THREADSAFE 16
#define AE_MASK_READ AE_READABLE
#define AE_MASK_WRITE AE_WRITABLE
#define AE_MASK_BARRIER AE_BARRIER
#define AE_MASK_READ_THREADSAFE AE_READ_THREADSAFE
#define AE_MASK_WRITE_THREADSAFE AE_WRITE_THREADSAFE

// Flags of aeProcessEvents.
#define AE_FILE_EVENTS 1
#define AE_TIME_EVENTS 2
#define AE_ALL_EVENTS (AE_FILE_EVENTS | AE_TIME_EVENTS)
#define AE_DONT_WAIT 4
#define AE_CALL_BEFORE_SLEEP 8
#define AE_CALL_AFTER_SLEEP 16
#define AE_PROC_FILE_EVENTS AE_FILE_EVENTS
#define AE_PROC_TIME_EVENTS AE_TIME_EVENTS
#define AE_PROC_DONT_WAIT AE_DONT_WAIT
#define AE_PROC_BEFORE_SLEEP AE_CALL_BEFORE_SLEEP
#define AE_PROC_AFTER_SLEEP AE_CALL_AFTER_SLEEP

// Hook flag: the sleep hook runs without the global lock.
#define AE_HOOK_THREADSAFE 32

#define AE_NOMORE -1
#define AE_TIMER_NOMORE AE_NOMORE
#define AE_DELETED_EVENT_ID -1

#define AE_NOTUSED(V) ((void)V)

struct aeEventLoop;

typedef void aeFileProc(struct aeEventLoop *eventLoop, int fd, void *clientData, int mask);
typedef int aeTimeProc(struct aeEventLoop *eventLoop, long long id, void *clientData);
typedef void aeEventFinalizerProc(struct aeEventLoop *eventLoop, void *clientData);
typedef void aeBeforeSleepProc(struct aeEventLoop *eventLoop);
typedef void aePostFunctionProc(void *pvArgs);

struct aeFileEvent {
    int mask;  // AE_READABLE | AE_WRITABLE | AE_BARRIER | thread-safe bits
    aeFileProc *rfileProc;
    aeFileProc *wfileProc;
    void *clientData;  // shared by both handlers
};

struct aeTimeEvent {
    long long id;  // AE_DELETED_EVENT_ID once deleted
    monotime when;  // monotonic microseconds when due
    aeTimeProc *timeProc;
    aeEventFinalizerProc *finalizerProc;
    void *clientData;
    struct aeTimeEvent *prev;
    struct aeTimeEvent *next;
    int refcount;  // non-zero while timeProc runs; a deleted timer is not freed meanwhile
};

struct aeFiredEvent {
    int fd;
    int mask;
};

enum class AE_ASYNC_OP : int32_t {
    PostFunction = 0,
    PostCppFunction = 1,
    DeleteFileEvent = 2,
    CreateFileEvent = 3,
};

// The record carried by the command pipe: always written and read whole, and smaller than
// PIPE_BUF, so a write of it is atomic with respect to other writers.
struct aeCommand {
    AE_ASYNC_OP op;
    int32_t fd;
    int32_t mask;
    uint8_t fLock;  // take the global lock before running (ops 0 and 1 only)
    uint8_t pad[3];
    union {
        aePostFunctionProc *proc;               // PostFunction
        std::function<void()> *pfn;              // PostCppFunction: heap copy, freed by the reader
        aeFileProc *fproc;                       // CreateFileEvent
        void *pv;
    };
    void *clientData;
};
static_assert(sizeof(aeCommand) == 32, "the command record is 32 bytes");

struct aeApiState;

struct aeEventLoop {
    int maxfd;  // highest descriptor with a non-empty mask, -1 when none
    int setsize;
    long long timeEventNextId;
    aeFileEvent *events;  // setsize slots
    aeFiredEvent *fired;  // setsize slots
    aeTimeEvent *timeEventHead;  // newest first
    int stop;
    aeApiState *apidata;
    aeBeforeSleepProc *beforesleep;
    int beforesleepFlags;
    aeBeforeSleepProc *aftersleep;
    int aftersleepFlags;
    int fdCmdWrite;
    int fdCmdRead;
    int cevents;
    int flags;  // AE_DONT_WAIT: never block in epoll_wait

    // Records posted while the pipe was full. Guarded by cmdOverflowLock, which is held
    // only for non-blocking pipe I/O and queue moves, never while waiting for anything.
    // Invariant: while the queue is non-empty the pipe holds unread records, so the loop
    // is woken for it; every record in the pipe was posted before every queued one.
    std::mutex cmdOverflowLock;
    std::vector<aeCommand> cmdOverflow;
    std::vector<aeCommand> cmdBatchSpare;  // owner thread only: reused drain buffer
};

// The loop run by the calling thread, null on threads that run none.
// local-exec: with the default model the undefined-behaviour sanitizer misreads the
// relaxed address of this variable as null in optimised builds.
extern thread_local aeEventLoop *g_eventLoopThisThread __attribute__((tls_model("local-exec")));

aeEventLoop *aeCreateEventLoop(int setsize);
void aeDeleteEventLoop(aeEventLoop *eventLoop);
aeEventLoop *aeGetCurrentEventLoop();

// Runs aeProcessEvents until aeStop. Asserts the global lock is not held between passes.
void aeMain(aeEventLoop *eventLoop);
// Owner thread only; other threads post a function that calls it.
void aeStop(aeEventLoop *eventLoop);
int aeProcessEvents(aeEventLoop *eventLoop, int flags);

// Owner thread only. -1 with ERANGE for a descriptor outside the table.
int aeCreateFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc *proc, void *clientData);
void aeDeleteFileEvent(aeEventLoop *eventLoop, int fd, int mask);
int aeGetFileEvents(aeEventLoop *eventLoop, int fd);

// Any thread. On the owner thread these act at once; elsewhere they post a command. They
// return 0 when the work was handed over, -1 when the loop's command pipe is closed.
int aeCreateRemoteFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc *proc, void *clientData);
int aeDeleteFileEventAsync(aeEventLoop *eventLoop, int fd, int mask);
// Runs proc(arg) at once on the owner thread; elsewhere it runs on the next drain under
// the global lock.
int aePostFunction(aeEventLoop *eventLoop, aePostFunctionProc *proc, void *arg);
// Runs fn at once, under the caller's locks, when the target is the caller's own loop and
// fForceQueue is false; otherwise on the loop's next drain, under the global lock when
// fLock is set.
int aePostFunction(aeEventLoop *eventLoop, std::function<void()> fn, bool fLock = true, bool fForceQueue = false);

// Owner thread only. Returns the timer id.
long long aeCreateTimeEvent(aeEventLoop *eventLoop, long long milliseconds, aeTimeProc *proc, void *clientData,
                            aeEventFinalizerProc *finalizerProc);
// Marks the timer deleted (freed by the next timer pass); -1 when no timer has the id.
int aeDeleteTimeEvent(aeEventLoop *eventLoop, long long id);

// Polls one descriptor: poll's result when it is not 1, else AE_READABLE for input and
// AE_WRITABLE for output, error or hang-up.
int aeWait(int fd, int mask, long long milliseconds);

const char *aeGetApiName();
void aeSetBeforeSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc *beforesleep, int flags);
void aeSetAfterSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc *aftersleep, int flags);
int aeGetSetSize(aeEventLoop *eventLoop);
int aeResizeSetSize(aeEventLoop *eventLoop, int setsize);
void aeSetDontWait(aeEventLoop *eventLoop, int noWait);
// In a forked child: closes both pipe ends; later posts to the loop return -1.
void aeClosePipesForForkChild(aeEventLoop *eventLoop);

// Writes all of buf, retrying after partial writes and after EAGAIN once some bytes went.
// Returns len, 0 on EAGAIN before any byte, -1 on another error.
ssize_t safe_write(int fd, const void *buf, size_t len);
