#pragma once
// Module strings and replies: the string objects module code makes, holds and converts, and
// the replies it writes to its client (or, from a thread-safe context, to the reply client of
// its blocked client).
//
// Thread safety: requires the global lock or the GIL for writing, except the replies of a
// thread-safe context, which take the reply client's lock and the global lock (ReplyLock).

#include "aelocker.h"
#include "modulecore.h"

// Queues a new string for release when the context ends (automatic memory) and returns it.
qobj *queueString(QuarvModuleCtx *ctx, qobj *o);
qobj *QM_CreateString(QuarvModuleCtx *ctx, const char *ptr, size_t len);
qobj *QM_CreateStringFromLongLong(QuarvModuleCtx *ctx, long long ll);
const char *QM_StringPtrLen(const qobj *str, size_t *len);
// A new raw string of ll's decimal text. Every string a module is handed must be text it can
// read: an integer-encoded or shared integer object would be read as a pointer.
qobj *moduleIntegerText(long long ll);

// Holds the reply client's lock and then the global lock, taken client first without
// deadlock, so that a thread outside the server threads can write to a client that its owner
// thread serves meanwhile. The client lock is released first.
class ReplyLock {
public:
    explicit ReplyLock(client *c) : m_c(c) {
        if (m_c == nullptr) return;
        m_c->lock.lock();
        m_global.arm(m_c);
    }
    ReplyLock(const ReplyLock &) = delete;
    ReplyLock &operator=(const ReplyLock &) = delete;
    ~ReplyLock() {
        if (m_c != nullptr) m_c->lock.unlock();
        // m_global releases the global lock after this.
    }

private:
    AeLocker m_global;
    client *const m_c;
};

// Adds this room's functions to the API table.
void moduleRegisterStringApi();
