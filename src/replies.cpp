// Reply building and sending: the addReply family that writes QSP2 and QSP3 bytes into a
// client's buffers, deferred aggregate lengths, and the path that sends those bytes, hands
// output written by other threads to the owner and enforces the output-buffer limits.
//
// Who writes where: the owner thread appends to `buf` and then to the `reply` list under
// the client's lock; any other thread appends only to `replyAsync`, under the global lock,
// and hands it over in ProcessPendingAsyncWrites. Bytes always leave in the order buf,
// then the list blocks; nothing goes to buf once a block exists.

#include "replies.h"

#include "client.h"

#include <endian.h>
#include <math.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "AsyncWorkQueue.h"
#include "clientdb.h"
#include "commands.h"
#include "db.h"
#include "networking.h"
#include "object.h"
#include "server.h"
#include "serverlog.h"
#include "snapshot.h"
#include "subsystemhooks.h"
#include "util.h"

namespace {

// A block with room for at least `size` bytes; its `size` is what the allocator gave.
clientReplyBlock *newReplyBlock(size_t size) {
    // The allocator may round the request up, and the surplus is kept as usable room: size is
    // recomputed from usable, so the capacity can exceed what was asked. Header and payload share
    // one allocation, which is why sizeof(clientReplyBlock) is added before the call and
    // subtracted after it.
    size_t usable;
    auto *tail = static_cast<clientReplyBlock *>(zmalloc_usable(size + sizeof(clientReplyBlock), &usable));
    tail->size = usable - sizeof(clientReplyBlock);
    tail->used = 0;
    return tail;
}

// A client without a connection has no owning thread to respect here, so it counts as an owner
// write and goes straight to buf and reply.
bool FClientNonOwnerWriter(client *c) { return c->conn != nullptr && !FCorrectThread(c); }

// Requires: the global lock; the writer is not the client's owner.
void clientAsyncReplyBufferReserve(client *c, size_t len) {
    // On return replyAsync exists and has at least len free bytes. A len of 0 is valid and just
    // guarantees the block exists. The block may be reallocated, so callers must keep offsets into
    // it, not pointers.
    serverAssert(GlobalLocksAcquired());
    serverAssert(FClientNonOwnerWriter(c));
    if (c->replyAsync != nullptr && c->replyAsync->size - c->replyAsync->used >= len) return;
    if (c->replyAsync == nullptr) {
        c->replyAsync = newReplyBlock(std::max<size_t>(len, PROTO_ASYNC_REPLY_CHUNK_BYTES));
        return;
    }
    clientReplyBlock *old = c->replyAsync;
    // Doubling keeps repeated small appends cheap, while the second term covers one large append.
    // With size 1000 and used 900, a len of 300 gives max(2000, 1200) = 2000, and a len of 5000
    // gives max(2000, 5900) = 5900.
    clientReplyBlock *grown = newReplyBlock(std::max(old->size * 2, old->used + len));
    memcpy(grown->buf, old->buf, old->used);
    grown->used = old->used;
    zfree(old);
    c->replyAsync = grown;
}

// Copies the bytes whole or not at all. C_ERR means nothing was written and the caller must use
// addReplyProtoToList; C_OK means the bytes were stored or deliberately dropped. A non-owner's
// bytes go to replyAsync and do not reach the list from here.
int addReplyToBuffer(client *c, const char *s, size_t len) {
    // C_OK rather than C_ERR, because C_ERR would send the caller on to the list. Bytes added
    // after the client was marked for closing are discarded.
    if (c->flags.load(std::memory_order_relaxed) & CLIENT_CLOSE_WHEN_SENT) return C_OK;
    if (FClientNonOwnerWriter(c)) {
        serverAssert(GlobalLocksAcquired());
        clientAsyncReplyBufferReserve(c, len);
        memcpy(c->replyAsync->buf + c->replyAsync->used, s, len);
        c->replyAsync->used += len;
        return C_OK;
    }
    // Even an empty placeholder node counts as a block. Writing to buf now would put these bytes
    // ahead of the header that the placeholder stands for.
    if (listLength(c->reply) > 0) return C_ERR;
    if (len > sizeof(c->buf) - c->bufpos) return C_ERR;
    memcpy(c->buf + c->bufpos, s, len);
    c->bufpos += len;
    return C_OK;
}

// Tops up the tail block first and puts the remainder in one new block, so a reply can straddle
// two blocks. The limit check runs only when a block is added, since filling existing room does
// not change reply_bytes.
void addReplyProtoToList(client *c, const char *s, size_t len) {
    if (c->flags.load(std::memory_order_relaxed) & CLIENT_CLOSE_WHEN_SENT) return;
    if (c->conn != nullptr) serverAssert(FCorrectThread(c));
    listNode *ln = listLast(c->reply);
    // The tail may be an unfilled placeholder (null value): then start a new block.
    auto *tail = ln != nullptr ? static_cast<clientReplyBlock *>(listNodeValue(ln)) : nullptr;
    if (tail != nullptr) {
        const size_t copy = std::min(tail->size - tail->used, len);
        memcpy(tail->buf + tail->used, s, copy);
        tail->used += copy;
        s += copy;
        len -= copy;
    }
    if (len > 0) {
        tail = newReplyBlock(std::max<size_t>(len, PROTO_REPLY_CHUNK_BYTES));
        tail->used = len;
        memcpy(tail->buf, s, len);
        listAddNodeTail(c->reply, tail);
        // reply_bytes counts the capacity of the blocks on the list, not the bytes used in them.
        // Code that adds, resizes or removes a node has to adjust it by size, or the zero check in
        // writeToClient fails.
        c->reply_bytes += tail->size;
        closeClientOnOutputBufferLimitReached(c, 1);
    }
}

// Shrinks the last block before a placeholder goes after it, so that a deferred reply in
// the middle of a big output does not pin a mostly empty block.
void trimReplyUnusedTailSpace(client *c) {
    listNode *ln = listLast(c->reply);
    auto *tail = ln != nullptr ? static_cast<clientReplyBlock *>(listNodeValue(ln)) : nullptr;
    if (tail == nullptr) return;
    // Trims when more than a quarter of the block is unused and the content is below one chunk.
    // With size 16384 and used 1000, 15384 bytes are free against a threshold of 4096, so the
    // block shrinks to about 1000 bytes.
    if (tail->size - tail->used > tail->size / 4 && tail->used < PROTO_REPLY_CHUNK_BYTES) {
        const size_t old_size = tail->size;
        size_t usable;
        // The reallocation may move the block, so the node's value has to be replaced below. Until
        // then the node holds a stale pointer.
        tail = static_cast<clientReplyBlock *>(
            zrealloc_usable(tail, tail->used + sizeof(clientReplyBlock), &usable));
        tail->size = usable - sizeof(clientReplyBlock);
        c->reply_bytes = c->reply_bytes + tail->size - old_size;
        listNodeValue(ln) = tail;
    }
}

// Fills a placeholder with as few extra blocks as it can: first the free room of the block before
// it, then the front of the block after it, and last a block of its own. For "*3\r\n" with two
// bytes free in the previous block, "*3" goes there and "\r\n" is put in front of the next block's
// content.
void setDeferredReply(client *c, listNode *ln, const char *s, size_t length) {
    serverAssert(!listNodeValue(ln));
    listNode *prev = ln->prev, *next = ln->next;
    auto *prevBlock = prev != nullptr ? static_cast<clientReplyBlock *>(listNodeValue(prev)) : nullptr;
    // The previous node can itself be an open placeholder, for example the enclosing aggregate.
    // Its value is null and it must stay unfilled until its own length is known.
    if (prevBlock != nullptr) {
        const size_t copy = std::min(prevBlock->size - prevBlock->used, length);
        memcpy(prevBlock->buf + prevBlock->used, s, copy);
        prevBlock->used += copy;
        s += copy;
        length -= copy;
    }
    if (length == 0) {
        // The whole header fitted into the previous block, so the empty node must go:
        // writeToClient asserts that the head node it reads has a block.
        listDelNode(c->reply, ln);
        return;
    }
    auto *nextBlock = next != nullptr ? static_cast<clientReplyBlock *>(listNodeValue(next)) : nullptr;
    // Shifting a big block costs more than a small block of its own.
    if (nextBlock != nullptr && nextBlock->size - nextBlock->used >= length && nextBlock->used < 65536) {
        // The ranges overlap, so this has to be memmove, and it must come before the header is
        // copied to the front.
        memmove(nextBlock->buf + length, nextBlock->buf, nextBlock->used);
        memcpy(nextBlock->buf, s, length);
        nextBlock->used += length;
        listDelNode(c->reply, ln);
        return;
    }
    clientReplyBlock *buf = newReplyBlock(length);
    memcpy(buf->buf, s, length);
    buf->used = length;
    listNodeValue(ln) = buf;
    c->reply_bytes += buf->size;
    closeClientOnOutputBufferLimitReached(c, 1);
}

// Requires: the global lock; the placeholder was taken by a non-owner writer.
void setDeferredReplyAsync(client *c, uint64_t id, const char *s, size_t length) {
    // Inserts the header in the middle of the cross-thread block by shifting what follows it.
    // Placeholders are found by id because their offsets change whenever another one in front of
    // them is filled.
    serverAssert(GlobalLocksAcquired());
    auto itr = std::find_if(c->vecAsyncDeferred.begin(), c->vecAsyncDeferred.end(),
                            [id](const std::pair<uint64_t, size_t> &p) { return p.first == id; });
    serverAssert(itr != c->vecAsyncDeferred.end());
    const size_t idxSplice = itr->second;
    // Removed before the loop below, so the offsets adjusted there belong to the placeholders that
    // are still open.
    c->vecAsyncDeferred.erase(itr);
    serverAssert(c->replyAsync != nullptr);
    serverAssert(idxSplice <= c->replyAsync->used);
    // May replace replyAsync with a larger block, so the pointers for the move are computed after
    // it. The saved offset stays valid, as the content is copied unchanged.
    clientAsyncReplyBufferReserve(c, length);
    memmove(c->replyAsync->buf + idxSplice + length, c->replyAsync->buf + idxSplice,
            c->replyAsync->used - idxSplice);
    memcpy(c->replyAsync->buf + idxSplice, s, length);
    c->replyAsync->used += length;
    // Open placeholders after this one move with the bytes. One at the same offset taken
    // later is nested inside this one and must stay after the header just written; one
    // taken earlier encloses it and stays in front.
    for (auto &p : c->vecAsyncDeferred) {
        // Take an outer placeholder with id 1 and an inner one with id 2, both at offset 0.
        // Filling the inner one first with four bytes leaves id 1 at 0, so the outer header later
        // lands in front. Filling the outer one first moves id 2 to 4, behind that header.
        if (p.second > idxSplice || (p.second == idxSplice && p.first > id)) p.second += length;
    }
}

// Formats the number between the prefix and the line end and sends it as one piece. For 1000 with
// ':' the digits take 4 bytes, so ":1000\r\n" goes out with length 4 + 3 = 7.
void addReplyLongLongPrefix(client *c, long long ll, char prefix) {
    char buf[128];
    buf[0] = prefix;
    const int len = ll2string(buf + 1, sizeof(buf) - 1, ll);
    buf[len + 1] = '\r';
    buf[len + 2] = '\n';
    addReplyProto(c, buf, len + 3);
}

// Reports an error reply sent over a replication link or while the append-only file is loaded,
// where no ordinary user would see it. The names describe this server's side: if the client is our
// master, then this server is the replica.
void logErrorToPeer(client *c, const char *s, size_t len, int severity) {
    const int ctype = getClientType(c);
    const char *to, *from;
    if (ctype == CLIENT_CLASS_MASTER) {
        to = "master";
        from = "replica";
    } else if (ctype == CLIENT_CLASS_REPLICA) {
        to = "replica";
        from = "master";
    } else {
        // afterErrorReply calls this for masters, replicas and the client with id CLIENT_ID_AOF,
        // so the remaining case is the loading client.
        to = "AOF-loading-client";
        from = "server";
    }
    const char *cmdname = c->lastcmd != nullptr ? c->lastcmd->name : "<unknown>";
    // The precision of "%.*s" is an int, so the length is capped before the cast. This also keeps
    // a huge error text from flooding the log.
    const int cut = static_cast<int>(std::min<size_t>(len, 4096));
    switch (severity) {
    case ERR_LEVEL_ERROR:
        serverLog(LL_WARNING, "== ERROR == This %s is sending an error to its %s: '%.*s' after processing the command '%s'",
                  from, to, cut, s, cmdname);
        break;
    case ERR_LEVEL_WARNING:
        serverLog(LL_WARNING,
                  "== WARNING == This %s is rejecting a command from its %s: '%.*s' after processing the command '%s'",
                  from, to, cut, s, cmdname);
        break;
    case ERR_LEVEL_NOTICE:
        serverLog(LL_NOTICE,
                  "== NOTICE == This %s is rejecting a command from its %s: '%.*s' after processing the command '%s'",
                  from, to, cut, s, cmdname);
        break;
    default:
        serverLog(LL_WARNING,
                  "== CRITICAL == This %s is sending an error to its %s: '%.*s' after processing the command '%s'",
                  from, to, cut, s, cmdname);
        break;
    }
    if (ctype == CLIENT_CLASS_MASTER && g_pserver->repl_backlog != nullptr && g_pserver->repl_backlog_histlen > 0)
        g_subsystemHooks.showLatestBacklog();
    g_pserver->stat_unexpected_error_replies++;
}

// Appends the cross-thread block to the client's output, in its buffer when it fits there.
void moveAsyncReplyToOutput(client *c) {
    // Requires a non-null replyAsync without open placeholders; both callers check this first. The
    // bytes may go into buf only while the list is empty, otherwise they would overtake older
    // output.
    if (listLength(c->reply) == 0 && c->replyAsync->used <= sizeof(c->buf) - c->bufpos) {
        memcpy(c->buf + c->bufpos, c->replyAsync->buf, c->replyAsync->used);
        c->bufpos += c->replyAsync->used;
        zfree(c->replyAsync);
    } else {
        // The block itself becomes the list node's value, so ownership passes to the list and it
        // must not be freed here. Its full capacity is added to reply_bytes, as for other blocks
        // on the list.
        listAddNodeTail(c->reply, c->replyAsync);
        c->reply_bytes += c->replyAsync->size;
    }
    c->replyAsync = nullptr;
}

}  // namespace

// ---- Building replies ----

int prepareClientToWrite(client *c) {
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    // These clients only collect output for whoever runs them, so they accept bytes without being
    // queued for a socket write. The test comes first because they may have no connection, which
    // is refused below.
    if (flags & (CLIENT_IS_SCRIPT | CLIENT_IS_MODULE | CLIENT_COLLECT_REPLY)) return C_OK;
    if (flags & (CLIENT_CLOSE_ASAP | CLIENT_REPLIES_OFF | CLIENT_SKIP_THIS_REPLY)) return C_ERR;
    if ((flags & CLIENT_MASTER) && !(flags & CLIENT_MASTER_REPLY_ALLOWED)) return C_ERR;
    if (c->conn == nullptr) return C_ERR;

    if (FCorrectThread(c)) {
        serverAssert(c->conn == nullptr || c->lock.fOwnLock());
        // Output already pending means the client was queued when the first bytes arrived. A
        // replica can have pending output merely because of its backlog offsets, so that shortcut
        // does not hold for it; clientInstallWriteHandler ignores repeated calls.
        if ((flags & CLIENT_SLAVE) || !clientHasPendingReplies(c)) clientInstallWriteHandler(c);
    } else {
        serverAssert(GlobalLocksAcquired());
        clientInstallAsyncWriteHandler(c);
    }
    return C_OK;
}

// The gate runs for each piece, before the bytes are stored, because it tests whether earlier
// output is pending. Storing first would make the client look queued already and its reply could
// be left unsent.
void addReplyProto(client *c, const char *s, size_t len) {
    if (prepareClientToWrite(c) != C_OK) return;
    if (addReplyToBuffer(c, s, len) != C_OK) addReplyProtoToList(c, s, len);
}

void addReplyProtoCString(client *c, const char *s) { addReplyProto(c, s, strlen(s)); }

void addReply(client *c, qobj *obj) {
    if (sdsEncodedObject(obj)) {
        addReplyProto(c, szFromObj(obj), sdslen(szFromObj(obj)));
    } else if (obj->encoding == OBJ_ENCODING_INT) {
        char buf[32];
        const int len = ll2string(buf, sizeof(buf), (long)ptrFromObj(obj));
        addReplyProto(c, buf, len);
    } else {
        serverPanic("Wrong obj->encoding in addReply()");
    }
}

// Takes ownership of s and frees it even when the reply is dropped, so the caller must not use it
// afterwards.
void addReplySds(client *c, sds s) {
    addReplyProto(c, s, sdslen(s));
    sdsfree(s);
}

// The text is sent as it is between '+' and the line end. It must not contain a line break,
// because that would end the status early; use a bulk reply for arbitrary bytes.
void addReplyStatusLength(client *c, const char *s, size_t len) {
    addReplyProto(c, "+", 1);
    addReplyProto(c, s, len);
    addReplyProto(c, "\r\n", 2);
}

void addReplyStatus(client *c, const char *status) { addReplyStatusLength(c, status, strlen(status)); }

void addReplyStatusFormat(client *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    addReplyStatusLength(c, s, sdslen(s));
    sdsfree(s);
}

// Does the bookkeeping for an error whose text has already been queued: the totals, the count for
// its error code, and a log entry when the peer is a master, a replica or the loading client. The
// text is passed without its trailing line break.
void afterErrorReply(client *c, const char *s, size_t len, int severity) {
    if (serverTL != nullptr) serverTL->stat_total_error_replies++;

    const char *code = "ERR";
    size_t codelen = 3;
    if (len > 0 && s[0] == '-') {
        // The code is the word between '-' and the first blank, looked for in the first 32 bytes.
        // In "-WRONGTYPE Operation" the blank is at index 10, so codelen is 10 - 0 - 1 = 9. Text
        // without a dash or without such a blank counts as "ERR".
        const char *space = static_cast<const char *>(memchr(s, ' ', std::min<size_t>(len, 32)));
        if (space != nullptr) {
            code = s + 1;
            codelen = space - s - 1;
        }
    }
    if (GlobalLocksAcquired()) {
        incrementErrorCount(code, codelen);
    } else {
        // Commands that run without the global lock reply errors too; the counters are
        // shared, so take it the deadlock-free way when the client's lock is held.
        AeLocker locker;
        if (c->lock.fOwnLock())
            locker.arm(c);
        else
            locker.arm(nullptr);
        incrementErrorCount(code, codelen);
    }

    const int ctype = getClientType(c);
    if (ctype == CLIENT_CLASS_MASTER || ctype == CLIENT_CLASS_REPLICA || c->id == CLIENT_ID_AOF)
        logErrorToPeer(c, s, len, severity);
}

void addReplyErrorLength(client *c, const char *s, size_t len) {
    // A leading dash means that the text brings its own error code. "no such key" goes out as
    // "-ERR no such key\r\n", whereas "-OOM limit" keeps its code and gains just the line end.
    if (len == 0 || s[0] != '-') addReplyProto(c, "-ERR ", 5);
    addReplyProto(c, s, len);
    addReplyProto(c, "\r\n", 2);
}

void addReplyError(client *c, const char *err) {
    const size_t len = strlen(err);
    addReplyErrorLength(c, err, len);
    afterErrorReply(c, err, len, ERR_LEVEL_CRITICAL);
}

// Takes ownership of err. It is freed last because both the reply and the accounting read it.
void addReplyErrorSds(client *c, sds err) {
    addReplyErrorLength(c, err, sdslen(err));
    afterErrorReply(c, err, sdslen(err), ERR_LEVEL_CRITICAL);
    sdsfree(err);
}

void addReplyErrorObject(client *c, qobj *err, int severity) {
    addReply(c, err);
    const sds s = szFromObj(err);
    const size_t len = sdslen(s);
    // The object holds a complete protocol line, so the final "\r\n" is cut off before counting
    // and logging. For "-ERR x\r\n" the length goes from 8 to 6.
    afterErrorReply(c, s, len >= 2 ? len - 2 : len, severity);
}

void addReplyErrorFormat(client *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    // A line break inside an error would end the reply early and turn the rest of the
    // text, which may come from the client, into protocol.
    s = sdstrim(s, "\r\n");
    // Trimming comes first so that line breaks at the ends vanish instead of turning into blanks.
    // "bad\r\narg\r\n" becomes "bad  arg", as the mapping replaces one character by one character.
    s = sdsmapchars(s, "\r\n", "  ", 2);
    addReplyErrorLength(c, s, sdslen(s));
    afterErrorReply(c, s, sdslen(s), ERR_LEVEL_CRITICAL);
    sdsfree(s);
}

// Headers for small array and bulk lengths come from prebuilt shared objects indexed by the
// length, which saves formatting them. The valid index range is 0 to OBJ_SHARED_BULKHDR_LEN - 1;
// other values and other prefixes are formatted on the spot.
void addReplyLongLongWithPrefix(client *c, long long ll, char prefix) {
    if (prefix == '*' && ll >= 0 && ll < OBJ_SHARED_BULKHDR_LEN) {
        addReply(c, shared.mbulkhdr[ll]);
        return;
    }
    if (prefix == '$' && ll >= 0 && ll < OBJ_SHARED_BULKHDR_LEN) {
        addReply(c, shared.bulkhdr[ll]);
        return;
    }
    addReplyLongLongPrefix(c, ll, prefix);
}

void addReplyLongLong(client *c, long long ll) {
    if (ll == 0)
        addReply(c, shared.czero);
    else if (ll == 1)
        addReply(c, shared.cone);
    else
        addReplyLongLongPrefix(c, ll, ':');
}

void addReplyAggregateLen(client *c, long length, int prefix) {
    serverAssert(length >= 0);
    addReplyLongLongWithPrefix(c, length, static_cast<char>(prefix));
}

void addReplyArrayLen(client *c, long length) { addReplyAggregateLen(c, length, '*'); }

// QSP2 has no map type, so a map is sent as a flat array of alternating keys and values. A length
// of 3 pairs gives "%3" in QSP3 and "*6" in QSP2. The caller passes the number of pairs and emits
// the same elements in both cases.
void addReplyMapLen(client *c, long length) {
    serverAssert(length >= 0);
    if (c->qsp >= 3)
        addReplyAggregateLen(c, length, '%');
    else
        addReplyAggregateLen(c, length * 2, '*');
}

void addReplySetLen(client *c, long length) { addReplyAggregateLen(c, length, c->qsp >= 3 ? '~' : '*'); }

void addReplyAttributeLen(client *c, long length) {
    // There is no QSP2 fallback for this type, unlike maps and sets, so the caller has to check
    // the client's protocol version first.
    serverAssert(c->qsp >= 3);
    addReplyAggregateLen(c, length, '|');
}

void addReplyPushLen(client *c, long length) {
    serverAssert(c->qsp >= 3);
    addReplyAggregateLen(c, length, '>');
}

// The shared null replies are indexed by protocol version, and versions below 3 use the entry at
// index 2.
void addReplyNull(client *c) { addReply(c, shared.null[c->qsp >= 3 ? 3 : 2]); }

void addReplyNullArray(client *c) { addReply(c, shared.nullarray[c->qsp >= 3 ? 3 : 2]); }

void addReplyBool(client *c, int b) {
    if (c->qsp < 3)
        addReply(c, b ? shared.cone : shared.czero);
    else
        addReplyProto(c, b ? "#t\r\n" : "#f\r\n", 4);
}

void addReplyBulkLen(client *c, qobj *obj) { addReplyLongLongWithPrefix(c, stringObjectLen(obj), '$'); }

// The length in the header must equal the number of bytes addReply then writes, also for an
// integer-encoded object, whose text is produced during the reply. A mismatch would make the peer
// misread whatever follows.
void addReplyBulk(client *c, qobj *obj) {
    addReplyBulkLen(c, obj);
    addReply(c, obj);
    addReply(c, shared.crlf);
}

// The length prefix frames the payload, so it may contain zero bytes and line breaks.
void addReplyBulkCBuffer(client *c, const void *p, size_t len) {
    addReplyLongLongWithPrefix(c, len, '$');
    addReplyProto(c, static_cast<const char *>(p), len);
    addReply(c, shared.crlf);
}

void addReplyBulkSds(client *c, sds s) {
    // The length is read before addReplySds, which frees s.
    addReplyLongLongWithPrefix(c, sdslen(s), '$');
    addReplySds(c, s);
    addReply(c, shared.crlf);
}

// A null pointer is a valid argument and yields the protocol's null reply, which differs from an
// empty string.
void addReplyBulkCString(client *c, const char *s) {
    if (s == nullptr)
        addReplyNull(c);
    else
        addReplyBulkCBuffer(c, s, strlen(s));
}

void addReplyBulkLongLong(client *c, long long ll) {
    char buf[64];
    const int len = ll2string(buf, sizeof(buf), ll);
    addReplyBulkCBuffer(c, buf, len);
}

void addReplyDouble(client *c, double d) {
    if (isinf(d)) {
        if (c->qsp < 3)
            addReplyBulkCString(c, d > 0 ? "inf" : "-inf");
        else
            addReplyProtoCString(c, d > 0 ? ",inf\r\n" : ",-inf\r\n");
        return;
    }
    char dbuf[128];
    if (c->qsp < 3) {
        // Seventeen significant digits are enough to read back the same double, at the price of
        // longer text. 0.1 is sent as "0.10000000000000001", which is a bulk string of 19 bytes in
        // QSP2 and a ',' line in QSP3.
        const int dlen = snprintf(dbuf, sizeof(dbuf), "%.17g", d);
        addReplyBulkCBuffer(c, dbuf, dlen);
    } else {
        const int dlen = snprintf(dbuf, sizeof(dbuf), ",%.17g\r\n", d);
        addReplyProto(c, dbuf, dlen);
    }
}

void addReplyHumanLongDouble(client *c, long double d) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    const int len = ld2string(buf, sizeof(buf), d, LD_STR_HUMAN);
    if (c->qsp < 3) {
        addReplyBulkCBuffer(c, buf, len);
    } else {
        addReplyProto(c, ",", 1);
        addReplyProto(c, buf, len);
        addReplyProto(c, "\r\n", 2);
    }
}

void addReplyBigNum(client *c, const char *num, size_t len) {
    if (c->qsp < 3) {
        addReplyBulkCBuffer(c, num, len);
    } else {
        addReplyProto(c, "(", 1);
        addReplyProto(c, num, len);
        addReplyProto(c, "\r\n", 2);
    }
}

void addReplyVerbatim(client *c, const char *s, size_t len, const char *ext) {
    if (c->qsp < 3) {
        addReplyBulkCBuffer(c, s, len);
        return;
    }
    char buf[32];
    // The announced length includes the three format letters and the colon, hence len + 4. For
    // five bytes of "txt" the header is "=9\r\ntxt:", 8 characters long, and p points at index 4,
    // where the placeholder letters start.
    const size_t preflen = snprintf(buf, sizeof(buf), "=%zu\r\nxxx:", len + 4);
    char *p = buf + preflen - 4;
    // A format shorter than three letters is padded with blanks; nothing past its end is read.
    bool fEnded = false;
    for (int i = 0; i < 3; i++) {
        if (ext[i] == '\0') fEnded = true;
        p[i] = fEnded ? ' ' : ext[i];
    }
    addReplyProto(c, buf, preflen);
    addReplyProto(c, s, len);
    addReplyProto(c, "\r\n", 2);
}

void addReplyHelp(client *c, const char *const *help) {
    sds cmd = sdsnew(szFromObj(c->argv[0]));
    // The number of lines is known only after the help array has been walked to its null
    // terminator, so the array header is deferred. With two entries the total is 2 + 1 + 2 = 5.
    replyDeferred blenp = addReplyDeferredLen(c);
    int blen = 0;
    sdstoupper(cmd);
    addReplyStatusFormat(c, "%s <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", cmd);
    sdsfree(cmd);
    while (help[blen] != nullptr) addReplyStatus(c, help[blen++]);
    addReplyStatus(c, "HELP");
    addReplyStatus(c, "    Prints this help.");
    blen += 1;  // the first line
    blen += 2;  // the HELP lines
    setDeferredArrayLen(c, blenp, blen);
}

void addReplySubcommandSyntaxError(client *c) {
    sds cmd = sdsnew(szFromObj(c->argv[0]));
    sdstoupper(cmd);
    addReplyErrorFormat(c, "Unknown subcommand or wrong number of arguments for '%s'. Try %s HELP.",
                        (char *)ptrFromObj(c->argv[1]), cmd);
    sdsfree(cmd);
}

// Reserves the place of a header whose length is not yet known. A returned placeholder that tests
// true must be filled exactly once before the command ends, since a null node stops writeToClient
// and an open offset stops the hand-over. It holds either a list node or an id, depending on the
// writing thread.
replyDeferred addReplyDeferredLen(client *c) {
    replyDeferred placeholder;
    // The gate runs for both kinds, so a client that takes no reply gets no header and a
    // non-owner's aggregate is registered for hand-over even when no element follows.
    if (prepareClientToWrite(c) != C_OK) return placeholder;
    if (FClientNonOwnerWriter(c)) {
        // A length of 0 makes sure that the block exists, so that its current end can be recorded
        // as the insertion offset.
        clientAsyncReplyBufferReserve(c, 0);
        // The id must not be 0, because the setters take 0 to mean a list node. Ids grow with the
        // order in which placeholders are taken, and setDeferredReplyAsync relies on that to order
        // nested ones.
        placeholder.idAsync = c->idAsyncDeferredNext++;
        c->vecAsyncDeferred.emplace_back(placeholder.idAsync, c->replyAsync->used);
        return placeholder;
    }
    trimReplyUnusedTailSpace(c);
    // The null node marks the position, and its presence also forces later bytes into the list.
    // They therefore end up behind the header even if buf still has room.
    listAddNodeTail(c->reply, nullptr);
    placeholder.node = listLast(c->reply);
    return placeholder;
}

void setDeferredAggregateLen(client *c, replyDeferred node, long length, char prefix) {
    serverAssert(length >= 0);
    // A false placeholder means that the gate refused the client, so its elements were dropped too
    // and no header may be written.
    if (!node) return;
    char lenstr[128];
    const size_t lenstr_len = snprintf(lenstr, sizeof(lenstr), "%c%ld\r\n", prefix, length);
    // The kind was fixed when the placeholder was taken. A non-zero id refers to an offset in the
    // cross-thread block, otherwise node is a list node.
    if (node.idAsync != 0)
        setDeferredReplyAsync(c, node.idAsync, lenstr, lenstr_len);
    else
        setDeferredReply(c, node.node, lenstr, lenstr_len);
}

void setDeferredArrayLen(client *c, replyDeferred node, long length) { setDeferredAggregateLen(c, node, length, '*'); }

// The doubling for QSP2 must match addReplyMapLen: two pairs become "*4" there and "%2" in QSP3.
void setDeferredMapLen(client *c, replyDeferred node, long length) {
    serverAssert(length >= 0);
    if (c->qsp >= 3)
        setDeferredAggregateLen(c, node, length, '%');
    else
        setDeferredAggregateLen(c, node, length * 2, '*');
}

void setDeferredSetLen(client *c, replyDeferred node, long length) {
    setDeferredAggregateLen(c, node, length, c->qsp >= 3 ? '~' : '*');
}

void setDeferredAttributeLen(client *c, replyDeferred node, long length) {
    serverAssert(c->qsp >= 3);
    setDeferredAggregateLen(c, node, length, '|');
}

void setDeferredPushLen(client *c, replyDeferred node, long length) {
    serverAssert(c->qsp >= 3);
    setDeferredAggregateLen(c, node, length, '>');
}

void setDeferredReplyBulkSds(client *c, replyDeferred node, sds s) {
    if (node) {
        sds reply = sdscatprintf(sdsempty(), "$%d\r\n%s\r\n", (int)sdslen(s), s);
        if (node.idAsync != 0)
            setDeferredReplyAsync(c, node.idAsync, reply, sdslen(reply));
        else
            setDeferredReply(c, node.node, reply, sdslen(reply));
        sdsfree(reply);
    }
    // Frees s whether or not there was a placeholder, so ownership passes to this function in both
    // cases.
    sdsfree(s);
}

void AddReplyFromClient(client *dst, client *src) {
    // A source marked for closing cannot be relied on to hold its complete output. Passing on a
    // truncated reply would break the protocol stream, so the destination is closed instead.
    if (src->flags & CLIENT_CLOSE_ASAP) {
        sds client = catClientInfoString(sdsempty(), dst);
        pfnFreeClientAsync(dst);
        serverLog(LL_WARNING, "Client %s scheduled to be closed ASAP for overcoming of output buffer limits.", client);
        sdsfree(client);
        return;
    }
    // The source's buf holds its oldest bytes and must be appended before its blocks are joined.
    if (src->bufpos > 0) addReplyProto(dst, src->buf, src->bufpos);
    // Needed again before touching the list: if the source's buf was empty, the gate has not run
    // yet, and a refused client must not receive the blocks.
    if (prepareClientToWrite(dst) != C_OK) return;
    if (dst->flags & CLIENT_CLOSE_WHEN_SENT) return;
    // Moves the nodes without copying the blocks and leaves the source's list empty. The byte
    // count has to follow the nodes, as it is the sum of their capacities.
    listJoin(dst->reply, src->reply);
    dst->reply_bytes += src->reply_bytes;
    src->reply_bytes = 0;
    src->bufpos = 0;
    closeClientOnOutputBufferLimitReached(dst, 1);
}

void copyClientOutputBuffer(client *dst, client *src) {
    // The old list is dropped, so unsent blocks of dst are lost. sentlen returns to 0 because it
    // was a position in that old output.
    listRelease(dst->reply);
    dst->sentlen = 0;
    dst->reply = listDup(src->reply);
    memcpy(dst->buf, src->buf, src->bufpos);
    dst->bufpos = src->bufpos;
    dst->reply_bytes = src->reply_bytes;
}

// ---- Sending replies ----

int clientHasPendingReplies(client *c) {
    if (c->bufpos != 0 || listLength(c->reply) != 0) return 1;
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    // An online replica reads from the shared backlog, so its pending output is the gap between
    // the two offsets rather than anything in its own buffers.
    return (flags & CLIENT_SLAVE) && !(flags & CLIENT_IS_MONITOR) && c->repl.replstate == REPLICA_STATE_ONLINE &&
           c->repl.repl_curr_off != c->repl.repl_end_off;
}

void clientInstallWriteHandler(client *c) {
    // A replica mid-synchronisation gets its stream once it is online.
    if (!(c->flags & CLIENT_PENDING_WRITE) &&
        (c->repl.replstate == REPL_STATE_NONE || c->repl.replstate == REPLICA_STATE_FASTSYNC_TX ||
         c->repl.replstate == REPLICA_STATE_FASTSYNC_DONE ||
         (c->repl.replstate == REPLICA_STATE_ONLINE && !c->repl.repl_put_online_on_ack))) {
        serverAssert(FCorrectThread(c));
        serverAssert(c->lock.fOwnLock());
        // The flag keeps the client from being queued twice. handleClientsWithPendingWrites clears
        // it when it takes the client off the queue.
        c->flags.fetch_or(CLIENT_PENDING_WRITE);
        quarvServerThreadVars &owner = g_pserver->rgthreadvar[c->iel];
        // The queue belongs to the client's owner but has its own lock, so it can be appended to
        // and swapped out consistently without the global lock.
        std::lock_guard<fastlock> lock(owner.lockPendingWrite);
        owner.clients_pending_write.push_back(c);
    }
}

void clientInstallAsyncWriteHandler(client *c) {
    serverAssert(GlobalLocksAcquired());
    if (c->fPendingAsyncWrite) return;
    c->fPendingAsyncWrite = 1;
    // The client goes on the list of the writing thread, not of its owner, so that same thread
    // must later run ProcessPendingAsyncWrites. The flag above keeps it to one entry, whichever
    // thread wrote first.
    listAddNodeHead(serverTL->clients_pending_asyncwrite, c);
}

// Sends as much pending output as the socket takes. C_ERR means that the client has been scheduled
// for closing and the caller must not go on with it; a full socket is still C_OK.
// handler_installed tells whether a write handler has to be removed once everything is out.
int writeToClient(client *c, int handler_installed) {
    g_pserver->stat_total_writes_processed++;
    std::unique_lock<fastlock> lock(c->lock);

    ssize_t nwritten = 0, totwritten = 0;
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    if ((flags & CLIENT_SLAVE) && !(flags & CLIENT_IS_MONITOR) && c->repl.replstate == REPLICA_STATE_ONLINE) {
        // Online replicas are fed from the shared backlog, not from their own buffers.
        std::unique_lock<fastlock> backlogLock(g_pserver->repl_backlog_lock);
        while (clientHasPendingReplies(c)) {
            serverAssert(c->repl.repl_curr_off != -1);
            const long long repl_end_idx = g_subsystemHooks.getReplIndexFromOffset(c->repl.repl_end_off);
            const long long repl_curr_idx = g_subsystemHooks.getReplIndexFromOffset(c->repl.repl_curr_off);
            if (repl_curr_idx == repl_end_idx) break;
            bool fError = false;
            // The pending range wraps around the end of the ring. With a backlog of 100, current
            // index 90 and end index 20, the first write covers 10 bytes up to the end and the
            // second 20 bytes from the start, 30 in total.
            if (repl_end_idx < repl_curr_idx) {
                const long long firstLen = g_pserver->repl_backlog_size - repl_curr_idx;
                nwritten = connWrite(c->conn, g_pserver->repl_backlog + repl_curr_idx, firstLen);
                // The second part may follow only if the first went out completely; after a short
                // write the replica would otherwise get a stream with a gap.
                if (nwritten == firstLen) {
                    const ssize_t nwritten2 = connWrite(c->conn, g_pserver->repl_backlog, repl_end_idx);
                    if (nwritten2 > 0) nwritten += nwritten2;
                    if (nwritten2 == -1) fError = true;
                }
            } else {
                nwritten = connWrite(c->conn, g_pserver->repl_backlog + repl_curr_idx, repl_end_idx - repl_curr_idx);
            }
            if (nwritten <= 0) break;
            c->repl.repl_curr_off += nwritten;
            totwritten += nwritten;
            serverAssert(c->repl.repl_curr_off <= c->repl.repl_end_off);
            if (fError) {
                // The bytes of the first part were sent and have already been added to the offset.
                // Only then is the error restored for the check after the loop.
                nwritten = -1;
                break;
            }
        }
    } else {
        while (clientHasPendingReplies(c)) {
            if (c->bufpos > 0) {
                const char *p = c->buf + c->sentlen;
                const size_t len = c->bufpos - c->sentlen;
                // The lock is released during the system call so that other threads are not held
                // up. Position and length were read before that; bytes appended meanwhile lie
                // beyond p + len and are picked up by a later round.
                lock.unlock();
                nwritten = connWrite(c->conn, p, len);
                lock.lock();
                if (nwritten <= 0) break;
                c->sentlen += nwritten;
                totwritten += nwritten;
                // bufpos is read again after relocking. If bytes were added during the write, it
                // is larger than sentlen and the buffer must not be reset yet.
                if ((int)c->sentlen == c->bufpos) {
                    c->bufpos = 0;
                    c->sentlen = 0;
                }
            } else {
                auto *o = static_cast<clientReplyBlock *>(listNodeValue(listFirst(c->reply)));
                serverAssert(o != nullptr);  // placeholders are filled before the command ends
                // An empty block offers nothing to send, and a zero-length write would look like a
                // stalled socket and end the loop with output still behind it.
                if (o->used == 0) {
                    c->reply_bytes -= o->size;
                    listDelNode(c->reply, listFirst(c->reply));
                    continue;
                }
                const char *p = o->buf + c->sentlen;
                const size_t len = o->used - c->sentlen;
                lock.unlock();
                nwritten = connWrite(c->conn, p, len);
                lock.lock();
                if (nwritten <= 0) break;
                c->sentlen += nwritten;
                totwritten += nwritten;
                // After a partial write the block stays at the head and sentlen remembers the
                // position in it. The same field serves buf and the head block, which works
                // because buf is drained and sentlen reset before the list is touched.
                if (c->sentlen == o->used) {
                    c->reply_bytes -= o->size;
                    listDelNode(c->reply, listFirst(c->reply));
                    c->sentlen = 0;
                    if (listLength(c->reply) == 0) serverAssert(c->reply_bytes == 0);
                }
            }
            // One fat client must not starve the others, unless draining frees memory we
            // are short of, or it is a replica.
            if (totwritten > NET_MAX_WRITES_PER_EVENT &&
                (g_pserver->maxmemory == 0 || zmalloc_used_memory_near(g_pserver->maxmemory) < g_pserver->maxmemory) &&
                !(c->flags & CLIENT_SLAVE))
                break;
        }
    }
    g_pserver->stat_net_output_bytes += totwritten;

    // -1 on a socket still connected only means it is full.
    if (nwritten == -1 && connGetState(c->conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_VERBOSE, "Error writing to client: %s", connGetLastError(c->conn));
        lock.unlock();
        pfnFreeClientAsync(c);
        return C_ERR;
    }
    // The clock itself, as the read path does.
    if (totwritten > 0 && !(c->flags & CLIENT_MASTER)) c->lastinteraction = ustime() / 1000000;
    if (!clientHasPendingReplies(c)) {
        c->sentlen = 0;
        if (handler_installed) connSetWriteHandler(c->conn, nullptr);
        // The goodbye message has been sent completely, so the close that waited for it can
        // proceed. C_ERR tells the caller that the client is on its way out.
        if (c->flags & CLIENT_CLOSE_WHEN_SENT) {
            lock.unlock();
            pfnFreeClientAsync(c);
            return C_ERR;
        }
    }
    return C_OK;
}

void sendReplyToClient(connection *conn) {
    client *c = static_cast<client *>(connGetPrivateData(conn));
    // A command of another client on this thread may have added to this reply earlier in the
    // same loop turn, before any flush.
    if (loadSettingRelaxed(g_pserver->aof_fsync) == AOF_FSYNC_ALWAYS) {
        AeLocker locker;
        locker.arm(nullptr);
        g_subsystemHooks.aofFlushBeforeReplies();
    }
    if (writeToClient(c, 1) != C_ERR) return;
    c->lock.lock();
    AeLocker locker;
    locker.arm(c);
    // When the client was freed here, its lock is gone with it, hence the return without
    // unlocking. Otherwise the lock taken above is released below.
    if ((c->flags & CLIENT_CLOSE_ASAP) && pfnFreeClient(c)) return;
    c->lock.unlock();
}

int handleClientsWithPendingWrites(int iel, int aof_state) {
    serverAssert(iel == (serverTL - g_pserver->rgthreadvar));
    quarvServerThreadVars &vars = g_pserver->rgthreadvar[iel];
    // Done before the queue is swapped out, so that clients this step queues on the present thread
    // are served in the same pass.
    if (listLength(vars.clients_pending_asyncwrite) > 0) {
        AeLocker locker;
        locker.arm(nullptr);
        ProcessPendingAsyncWrites();
    }

    std::vector<client *> vec;
    {
        std::lock_guard<fastlock> lock(vars.lockPendingWrite);
        // Swapping takes the whole queue in one short critical section. Clients queued while the
        // writes below run go into the emptied vector and wait for the next pass.
        vec.swap(vars.clients_pending_write);
    }
    const int ae_barrier = aof_state == AOF_ON && loadSettingRelaxed(g_pserver->aof_fsync) == AOF_FSYNC_ALWAYS;
    for (client *c : vec) {
        // Cleared before writing, so that a reply added during or after the write can queue the
        // client again.
        const uint64_t flags = c->flags.fetch_and(~CLIENT_PENDING_WRITE);
        if ((flags & CLIENT_PROTECTED) && !(flags & CLIENT_SLAVE)) continue;
        if (flags & CLIENT_CLOSE_ASAP) continue;

        if (writeToClient(c, 0) == C_ERR) {
            if (c->flags & CLIENT_CLOSE_ASAP) {
                AeLocker locker;
                locker.arm(nullptr);
                pfnFreeClient(c);
            }
            continue;
        }
        std::lock_guard<fastlock> lock(c->lock);
        // Bytes left over mean that the socket is full, so the rest is left to sendReplyToClient
        // when it becomes writable. The barrier asks the event loop not to fire the write right
        // after a read of the same turn, which leaves room for the log flush in between.
        if (clientHasPendingReplies(c) &&
            connSetWriteHandlerWithBarrier(c->conn, sendReplyToClient, ae_barrier, true) == C_ERR)
            pfnFreeClientAsync(c);
    }
    return static_cast<int>(vec.size());
}

// Lets the owner pull in bytes written by another thread before that thread hands them over, which
// keeps them ahead of what the owner adds next. The client stays on the writer's list with
// fPendingAsyncWrite set; ProcessPendingAsyncWrites later finds replyAsync null and just clears
// the flag.
void takeOverAsyncReplies(client *c) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(FCorrectThread(c));
    serverAssert(c->conn == nullptr || c->lock.fOwnLock());
    // An open placeholder pins offsets in the block until its writer fills it; a client
    // being closed sends nothing more.
    if (c->replyAsync == nullptr || !c->vecAsyncDeferred.empty()) return;
    if (c->flags & (CLIENT_CLOSE_WHEN_SENT | CLIENT_CLOSE_ASAP)) return;
    g_subsystemHooks.aofFlushBeforeReplies();
    moveAsyncReplyToOutput(c);
    if (c->conn != nullptr) clientInstallWriteHandler(c);
    closeClientOnOutputBufferLimitReached(c, 1);
}

void ProcessPendingAsyncWrites() {
    serverAssert(GlobalLocksAcquired());
    list *pending = serverTL->clients_pending_asyncwrite;
    // Replies handed to their owners may be written at once, on their threads.
    if (listLength(pending) > 0) g_subsystemHooks.aofFlushBeforeReplies();
    while (listLength(pending) > 0) {
        client *c = static_cast<client *>(listNodeValue(listFirst(pending)));
        // Unlinked before the client is handled, so that the early continues below cannot meet the
        // same entry again.
        listDelNode(pending, listFirst(pending));
        std::lock_guard<fastlock> lock(c->lock);

        serverAssert(c->fPendingAsyncWrite);
        // An open placeholder's offset would dangle once the block moves.
        serverAssert(c->vecAsyncDeferred.empty());
        // A client closed when its output is sent still gets what was written before the
        // mark (later bytes are dropped as they come): a blocked client told why it is
        // dropped by another thread would otherwise get neither the reply nor the close.
        if (c->flags & CLIENT_CLOSE_ASAP) {
            // Nothing more will be sent to this client, so the block is dropped instead of moved.
            // replyAsync may be null here, when the owner has taken the bytes already.
            zfree(c->replyAsync);
            c->replyAsync = nullptr;
            c->fPendingAsyncWrite = 0;
            continue;
        }

        if (c->replyAsync != nullptr) {
            moveAsyncReplyToOutput(c);
        } else if (!(c->flags & CLIENT_SLAVE)) {
            // Its owner has taken the bytes over already (takeOverAsyncReplies).
            c->fPendingAsyncWrite = 0;
            continue;
        }
        // Otherwise nothing of its own: an online replica's bytes are in the backlog.

        c->fPendingAsyncWrite = 0;
        if (c->repl.replstate == REPL_STATE_NONE || c->repl.replstate == REPLICA_STATE_FASTSYNC_TX ||
            (c->repl.replstate == REPLICA_STATE_ONLINE && !c->repl.repl_put_online_on_ack)) {
            // The move may have added a whole block to the list, so the limits are checked now. If
            // the client was scheduled for closing, there is no point in waking its owner.
            closeClientOnOutputBufferLimitReached(c, 1);
            if (c->flags & CLIENT_CLOSE_ASAP) continue;
        } else {
            continue;
        }

        // The owner reads the moved output only after it runs the posted function; the
        // (sequentially consistent) flag exchange and the post both publish the moves above.
        if (FCorrectThread(c)) {
            if (c->conn != nullptr) clientInstallWriteHandler(c);
        } else {
            bool expected = false;
            // At most one function per client is in flight. If one is already posted, it will find
            // the output moved above, because it clears this flag before it queues the client.
            if (c->fPendingAsyncWriteHandler.compare_exchange_strong(expected, true)) {
                const bool fPosted = c->postFunction(
                    [](client *cl) {
                        cl->fPendingAsyncWriteHandler = false;
                        clientInstallWriteHandler(cl);
                        // The function is entered with the client's lock held and returns with it
                        // held. It is released in between because the steps below may take the
                        // global lock and write to several clients, this one included.
                        cl->lock.unlock();
                        // This thread's own replies below may answer writes not yet flushed.
                        if (loadSettingRelaxed(g_pserver->aof_fsync) == AOF_FSYNC_ALWAYS) {
                            AeLocker locker;
                            locker.arm(nullptr);
                            g_subsystemHooks.aofFlushBeforeReplies();
                        }
                        handleClientsWithPendingWrites(cl->iel, aofStateRelaxed());
                        cl->lock.lock();
                    },
                    false);
                // Nobody will run the function, so the flag must be reset or later hand-overs
                // would wait for it in vain.
                if (!fPosted) c->fPendingAsyncWriteHandler = false;
            }
        }
    }
}

unsigned long getClientReplicationBacklogSharedUsage(client *c) {
    const uint64_t flags = c->flags.load(std::memory_order_relaxed);
    if (!(flags & CLIENT_SLAVE) || (flags & CLIENT_IS_MONITOR) || c->repl.replstate != REPLICA_STATE_ONLINE ||
        c->repl.repl_curr_off == -1 || c->repl.repl_curr_off == c->repl.repl_end_off)
        return 0;
    // Counts the backlog that must be kept because this replica has not read it yet. With the
    // master at offset 5000 and the replica at 4200 the share is 800 bytes. Several lagging
    // replicas count the same backlog bytes each.
    return g_pserver->master_repl_offset - c->repl.repl_curr_off;
}

unsigned long getClientOutputBufferMemoryUsage(client *c) {
    const unsigned long list_item_size = sizeof(listNode) + sizeof(clientReplyBlock);
    // reply_bytes covers the payload capacity alone, so the node and block headers are added per
    // list entry. Many small blocks therefore weigh more than their content.
    unsigned long usage = c->reply_bytes + list_item_size * listLength(c->reply);
    if (c->replyAsync != nullptr) usage += c->replyAsync->size;
    return usage + getClientReplicationBacklogSharedUsage(c);
}

// Not a pure query: it starts or resets the client's soft-limit clock, so the result depends on
// earlier calls. A limit configured as 0 is switched off.
int checkClientOutputBufferLimits(client *c) {
    const unsigned long used_mem = getClientOutputBufferMemoryUsage(c);
    int cclass = getClientType(c);
    if (cclass == CLIENT_CLASS_MASTER) cclass = CLIENT_CLASS_NORMAL;
    const clientBufferLimitsConfig &limits = cserver.client_obuf_limits[cclass];

    const int hard = limits.hard_limit_bytes && used_mem >= limits.hard_limit_bytes;
    int soft = limits.soft_limit_bytes && used_mem >= limits.soft_limit_bytes;
    const time_t now = g_pserver->unixtime.load(std::memory_order_relaxed);
    if (soft) {
        if (c->obuf_soft_limit_reached_time == 0) {
            c->obuf_soft_limit_reached_time = now;
            soft = 0;  // the clock starts now
        } else if (now - c->obuf_soft_limit_reached_time <= limits.soft_limit_seconds) {
            soft = 0;
        }
    } else {
        c->obuf_soft_limit_reached_time = 0;
    }
    return hard || soft;
}

// Returns true when the client was closed or scheduled for it. With async 0 it may be freed on the
// spot, so the caller must not touch it after true. The reply-building paths pass 1 because they
// still use the client.
bool closeClientOnOutputBufferLimitReached(client *c, int async) {
    if (c->conn == nullptr) return false;
    serverAssert(c->reply_bytes < SIZE_MAX - (1024 * 64));
    // Output that sits entirely in the fixed buf does not lead to a close, as reply_bytes counts
    // list blocks. The second test avoids scheduling and logging the same client again.
    if (c->reply_bytes == 0 || (c->flags & CLIENT_CLOSE_ASAP)) return false;
    if (!checkClientOutputBufferLimits(c) || c->repl.replstate == REPLICA_STATE_FASTSYNC_TX) return false;

    // The description is built before the close, because a direct free leaves nothing to describe
    // in the log line.
    sds client = catClientInfoString(sdsempty(), c);
    if (async) {
        pfnFreeClientAsync(c);
        serverLog(LL_WARNING, "Client %s scheduled to be closed ASAP for overcoming of output buffer limits.", client);
    } else {
        pfnFreeClient(c);
        serverLog(LL_WARNING, "Client %s closed for overcoming of output buffer limits.", client);
    }
    sdsfree(client);
    return true;
}

size_t getSlavesOutputBufferMemoryUsage() {
    serverAssert(GlobalLocksAcquired());
    size_t usage = 0;
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        auto *replica = static_cast<client *>(listNodeValue(ln));
        std::unique_lock<fastlock> ul(replica->lock);
        // Includes the replica's share of the backlog.
        usage += getClientOutputBufferMemoryUsage(replica);
    }
    return usage;
}

void flushSlavesOutputBuffers() {
    serverAssert(GlobalLocksAcquired());
    g_subsystemHooks.flushReplBacklogToClients();
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        // Replicas owned by other threads are left to those threads, since writing to them belongs
        // to the owner.
        if (!FCorrectThread(replica)) continue;
        const bool fCanWrite = replica->repl.replstate == REPLICA_STATE_ONLINE && !replica->repl.repl_put_online_on_ack;
        const bool fQueued = (replica->flags & CLIENT_PENDING_WRITE) || connHasWriteHandler(replica->conn);
        if (fCanWrite && fQueued && clientHasPendingReplies(replica)) writeToClient(replica, 0);
    }
}

// ---- Checks that reply ----

void SentReplyOnKeyMiss(client *c, qobj *reply) {
    serverAssert(sdsEncodedObject(reply));
    sds rep = szFromObj(reply);
    if (sdslen(rep) > 1 && rep[0] == '-')
        addReplyErrorObject(c, reply);
    else
        addReply(c, reply);
}

// A null result means the reply has already been queued, so the caller just returns. Replying
// again would put the client one answer ahead.
qobj *lookupKeyReadOrReply(client *c, qobj *key, qobj *reply) {
    qobj *o = lookupKeyRead(c->db, key);
    if (o == nullptr) SentReplyOnKeyMiss(c, reply);
    return o;
}

qobj *lookupKeyWriteOrReply(client *c, qobj *key, qobj *reply) {
    qobj *o = lookupKeyWrite(c->db, key);
    if (o == nullptr) SentReplyOnKeyMiss(c, reply);
    return o;
}

qobj_roptr lookupKeyReadOrReply(client *c, qobj *key, qobj *reply, AeLocker &locker) {
    qobj_roptr o = lookupKeyRead(c, key, locker);
    // A miss needs no lock: an error reply takes it itself for its shared counters.
    if (!o) SentReplyOnKeyMiss(c, reply);
    return o;
}

qobj *objectCommandLookupOrReply(client *c, qobj *key, qobj *reply) {
    qobj *o = objectCommandLookup(c, key);
    if (o == nullptr) SentReplyOnKeyMiss(c, reply);
    return o;
}

int checkType(client *c, const qobj *o, int type) {
    // A null object passes as a match, so a missing key is not a type error and the caller has to
    // handle null itself. A return of 1 means that the error has been sent.
    if (o != nullptr && o->type != static_cast<unsigned>(type)) {
        addReplyErrorObject(c, shared.wrongtypeerr);
        return 1;
    }
    return 0;
}

// Returns C_ERR in every case, which lets the converters below reply and fail in one statement. A
// caller's own message replaces the default text.
static int replyNumberError(client *c, const char *msg, const char *deflt) {
    addReplyError(c, msg != nullptr ? msg : deflt);
    return C_ERR;
}

static const char c_szNotInteger[] = "value is not an integer or out of range";
static const char c_szNotFloat[] = "value is not a valid float";

// On failure the error is already queued and the target is left unchanged, because the value is
// parsed into a local first.
int getLongLongFromObjectOrReply(client *c, qobj *o, long long *target, const char *msg) {
    long long value;
    if (getLongLongFromObject(o, &value) != C_OK) return replyNumberError(c, msg, c_szNotInteger);
    *target = value;
    return C_OK;
}

int getLongFromObjectOrReply(client *c, qobj *o, long *target, const char *msg) {
    long long value;
    if (getLongLongFromObjectOrReply(c, o, &value, msg) != C_OK) return C_ERR;
    // Matters where long is narrower than long long; on platforms with equal widths the test
    // cannot succeed.
    if (value < LONG_MIN || value > LONG_MAX) return replyNumberError(c, msg, c_szNotInteger);
    *target = value;
    return C_OK;
}

// Both bounds are inclusive. The target is written before the range test, so after C_ERR it may
// hold the rejected value and must not be used.
int getRangeLongFromObjectOrReply(client *c, qobj *o, long min, long max, long *target, const char *msg) {
    if (getLongFromObjectOrReply(c, o, target, msg) != C_OK) return C_ERR;
    if (*target < min || *target > max) {
        if (msg != nullptr)
            addReplyError(c, msg);
        else
            addReplyErrorFormat(c, "value is out of range, value must between %ld and %ld", min, max);
        return C_ERR;
    }
    return C_OK;
}

int getPositiveLongFromObjectOrReply(client *c, qobj *o, long *target, const char *msg) {
    if (msg == nullptr) msg = "value is out of range, must be positive";
    // The range starts at 0, so zero is accepted as well.
    return getRangeLongFromObjectOrReply(c, o, 0, LONG_MAX, target, msg);
}

int getIntFromObjectOrReply(client *c, qobj *o, int *target, const char *msg) {
    long value;
    // The range test on the wider type comes first, so the cast below cannot change the value.
    if (getRangeLongFromObjectOrReply(c, o, INT_MIN, INT_MAX, &value, msg) != C_OK) return C_ERR;
    *target = static_cast<int>(value);
    return C_OK;
}

int getUnsignedLongLongFromObjectOrReply(client *c, qobj *o, uint64_t *target, const char *msg) {
    uint64_t value;
    if (getUnsignedLongLongFromObject(o, &value) != C_OK) return replyNumberError(c, msg, c_szNotInteger);
    *target = value;
    return C_OK;
}

int getDoubleFromObjectOrReply(client *c, qobj *o, double *target, const char *msg) {
    double value;
    if (getDoubleFromObject(o, &value) != C_OK) return replyNumberError(c, msg, c_szNotFloat);
    *target = value;
    return C_OK;
}

int getLongDoubleFromObjectOrReply(client *c, qobj *o, long double *target, const char *msg) {
    long double value;
    if (getLongDoubleFromObject(o, &value) != C_OK) return replyNumberError(c, msg, c_szNotFloat);
    *target = value;
    return C_OK;
}

// ---- Background workers ----

namespace {

// Must run on the worker thread itself, as it sets that thread's serverTL. The structure is
// separate from the server's own array of thread variables, so a worker passes replies on through
// clients_pending_asyncwrite instead of serving a write queue.
quarvServerThreadVars *createWorkerThreadVars() {
    auto *vars = new quarvServerThreadVars();
    vars->clients_pending_asyncwrite = listCreate();
    fastlock_init(&vars->lockPendingWrite, "thread pending write");
    vars->rgdbSnapshot = static_cast<const quarvDbPersistentDataSnapshot **>(
        zcalloc(sizeof(quarvDbPersistentDataSnapshot *) * cserver.dbnum));
    serverTL = vars;
    return vars;
}

void freeWorkerThreadVars(quarvServerThreadVars *vars) {
    // Entries still listed here would be clients whose output never reaches its owner, so the
    // worker has to process or remove them before it ends.
    serverAssert(listLength(vars->clients_pending_asyncwrite) == 0);
    listRelease(vars->clients_pending_asyncwrite);
    zfree(vars->rgdbSnapshot);
    fastlock_free(&vars->lockPendingWrite);
    if (serverTL == vars) serverTL = nullptr;
    delete vars;
}

}  // namespace

AsyncWorkQueueHooks serverAsyncWorkQueueHooks() {
    AsyncWorkQueueHooks hooks;
    hooks.createThreadVars = createWorkerThreadVars;
    hooks.freeThreadVars = freeWorkerThreadVars;
    hooks.startEpoch = [] { serverTL->gcEpoch = gcStartEpoch(); };
    hooks.endEpoch = [] {
        // The test makes ending without a started epoch a no-op.
        if (!serverTL->gcEpoch.isReset()) gcEndEpoch(serverTL->gcEpoch, false);
    };
    hooks.hasPendingAsyncWrites = [](quarvServerThreadVars *vars) {
        return listLength(vars->clients_pending_asyncwrite) > 0;
    };
    hooks.processPendingAsyncWrites = [](quarvServerThreadVars *vars) {
        // ProcessPendingAsyncWrites works on the calling thread's list, so vars has to be that
        // thread's own; otherwise another list would be drained than the one asked for.
        serverAssert(serverTL == vars);
        ProcessPendingAsyncWrites();
    };
    hooks.removeClientAsyncWrites = [](quarvServerThreadVars *vars, client *c) {
        bool fFound = false;
        listIter li;
        listRewind(vars->clients_pending_asyncwrite, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            // Matches by pointer and goes on to the end of the list. The iterator has already
            // advanced past the current node, so deleting that node during the walk is allowed.
            if (listNodeValue(ln) != c) continue;
            listDelNode(vars->clients_pending_asyncwrite, ln);
            fFound = true;
        }
        return fFound;
    };
    return hooks;
}
