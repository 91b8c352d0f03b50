/*
 * Gives one read, write, tell and flush interface to five kinds of byte stream: a growable string,
 * a constant buffer, a stdio file, a connection and a file descriptor. An init function clears the
 * rio and installs the callbacks of one kind, which keep their position and buffers in the
 * matching part of `io`. Callbacks return 0 on failure and nonzero on success. The bulk helpers
 * format protocol items on top of rioWrite, so they work on any stream that can be written.
 * Connection and descriptor streams own a buffer that their free function must release or hand
 * over.
 */
#include "rio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connection.h"
#include "crc64.h"
#include "util.h"

// Zeroes callbacks, checksum, counters and pointers without freeing anything, so a rio still
// holding a buffer must be released before it is initialised again.
static void rioClear(rio *r) { memset(r, 0, sizeof(*r)); }

// Growable buffer.

static size_t rioBufferWrite(rio *r, const void *buf, size_t len) {
    // Appends at the end of the string, wherever pos stands. The append may reallocate, so the
    // caller must take the string back from io.buffer.ptr, not from the pointer it passed in.
    r->io.buffer.ptr = sdscatlen(r->io.buffer.ptr, buf, len);
    r->io.buffer.pos += len;
    return 1;
}

static size_t rioBufferRead(rio *r, void *buf, size_t len) {
    if (sdslen(r->io.buffer.ptr) - r->io.buffer.pos < len) return 0;
    memcpy(buf, r->io.buffer.ptr + r->io.buffer.pos, len);
    r->io.buffer.pos += len;
    return 1;
}

static off_t rioBufferTell(rio *r) { return r->io.buffer.pos; }

static int rioBufferFlush(rio *) { return 1; }

void rioInitWithBuffer(rio *r, sds s) {
    rioClear(r);
    r->read = rioBufferRead;
    r->write = rioBufferWrite;
    r->tell = rioBufferTell;
    r->flush = rioBufferFlush;
    r->io.buffer.ptr = s;
    r->io.buffer.pos = 0;
}

// Constant buffer.

static size_t rioConstBufferRead(rio *r, void *buf, size_t len) {
    // Signed: a position past the end must not wrap into a huge room.
    if (r->io.buffer.len - r->io.buffer.pos < (off_t)len) return 0;
    memcpy(buf, r->io.buffer.ptr + r->io.buffer.pos, len);
    r->io.buffer.pos += len;
    return 1;
}

// The bytes are neither copied nor owned and must outlive the rio. The write callback stays null,
// so this stream is for reading only.
void rioInitWithConstBuffer(rio *r, const void *buf, size_t len) {
    rioClear(r);
    r->read = rioConstBufferRead;
    r->tell = rioBufferTell;
    r->flush = rioBufferFlush;
    r->io.buffer.ptr = (sds) const_cast<void *>(buf);
    r->io.buffer.len = (off_t)len;
}

// Stdio file.

static size_t rioFileWrite(rio *r, const void *buf, size_t len) {
    // One item of len bytes makes fwrite return 1 or 0, never a byte count.
    size_t retval = fwrite(buf, len, 1, r->io.file.fp);
    r->io.file.buffered += len;
    // With autosync at 100, two writes of 60 bytes leave buffered at 60, then 120; the second one
    // syncs and restarts the count. Zero turns this off.
    if (r->io.file.autosync && r->io.file.buffered >= r->io.file.autosync) {
        fflush(r->io.file.fp);
        if (fdatasync(fileno(r->io.file.fp)) == -1) return 0;
        r->io.file.buffered = 0;
    }
    return retval;
}

static size_t rioFileRead(rio *r, void *buf, size_t len) { return fread(buf, len, 1, r->io.file.fp); }

static off_t rioFileTell(rio *r) { return ftello(r->io.file.fp); }

// Hands stdio's buffer to the kernel only; it does not force the data to disk.
static int rioFileFlush(rio *r) { return fflush(r->io.file.fp) == 0 ? 1 : 0; }

void rioInitWithFile(rio *r, FILE *fp) {
    rioClear(r);
    r->read = rioFileRead;
    r->write = rioFileWrite;
    r->tell = rioFileTell;
    r->flush = rioFileFlush;
    r->io.file.fp = fp;
}

void rioSetAutoSync(rio *r, off_t bytes) {
    if (r->write != rioFileWrite) return;
    r->io.file.autosync = bytes;
}

// Connection, reading only.

static size_t rioConnWrite(rio *, const void *, size_t) { return 0; }

// Serves len bytes from the buffer, reading ahead from the connection when it holds too few.
// Unread bytes lie between pos and the string's end. Success returns len rather than 1.
static size_t rioConnRead(rio *r, void *buf, size_t len) {
    size_t avail = sdsavail(r->io.conn.buf);

    if (sdslen(r->io.conn.buf) + avail < len) r->io.conn.buf = sdsMakeRoomFor(r->io.conn.buf, len - sdslen(r->io.conn.buf));
    avail = sdsavail(r->io.conn.buf);

    // Not enough buffered and not enough room at the end: drop what was consumed.
    size_t buffered = sdslen(r->io.conn.buf) - r->io.conn.pos;
    // For example, with 10 unread bytes, 10 free at the end and 30 wanted, 20 are missing, so the
    // unread bytes move to the front to reclaim the consumed space.
    if (buffered < len && avail < len - buffered) {
        sdsrange(r->io.conn.buf, r->io.conn.pos, -1);
        r->io.conn.pos = 0;
        avail = sdsavail(r->io.conn.buf);
    }

    while (len > sdslen(r->io.conn.buf) - r->io.conn.pos) {
        buffered = sdslen(r->io.conn.buf) - r->io.conn.pos;
        size_t needs = len - buffered;
        size_t toread = needs < RIO_IO_BUF_SIZE ? RIO_IO_BUF_SIZE : needs;
        avail = sdsavail(r->io.conn.buf);
        if (toread > avail) toread = avail;
        // read_so_far counts bytes handed to callers, so buffered ones are added here. With a
        // limit of 100, 90 consumed, 4 buffered and 8 wanted, the request fits (98) and the read
        // is cut to 6, leaving what follows the limit in the connection.
        if (r->io.conn.read_limit != 0 && r->io.conn.read_so_far + buffered + toread > r->io.conn.read_limit) {
            if (r->io.conn.read_so_far + len > r->io.conn.read_limit) {
                errno = EOVERFLOW;
                return 0;
            }
            toread = r->io.conn.read_limit - r->io.conn.read_so_far - buffered;
        }
        int retval = connRead(r->io.conn.conn, r->io.conn.buf + sdslen(r->io.conn.buf), toread);
        if (retval <= 0) {
            // The connection blocks with a timeout: a would-block is that timeout.
            if (errno == EAGAIN) errno = ETIMEDOUT;
            return 0;
        }
        sdsIncrLen(r->io.conn.buf, retval);
    }

    memcpy(buf, r->io.conn.buf + r->io.conn.pos, len);
    r->io.conn.read_so_far += len;
    r->io.conn.pos += len;
    return len;
}

static off_t rioConnTell(rio *r) { return (off_t)r->io.conn.read_so_far; }

static int rioConnFlush(rio *) { return 0; }

void rioInitWithConn(rio *r, connection *conn, size_t read_limit) {
    rioClear(r);
    r->read = rioConnRead;
    r->write = rioConnWrite;
    r->tell = rioConnTell;
    r->flush = rioConnFlush;
    r->io.conn.conn = conn;
    r->io.conn.read_limit = read_limit;
    // Allocates the full capacity first, then clears the length, so the first read finds room. A
    // read_limit of 0 means no limit.
    r->io.conn.buf = sdsnewlen(nullptr, RIO_IO_BUF_SIZE);
    sdsclear(r->io.conn.buf);
}

// Read-ahead bytes nobody consumed go to the caller through remaining, which then owns the string;
// otherwise it is set to null. The connection itself stays open.
void rioFreeConn(rio *r, sds *remaining) {
    if (remaining && (size_t)r->io.conn.pos < sdslen(r->io.conn.buf)) {
        if (r->io.conn.pos > 0) sdsrange(r->io.conn.buf, r->io.conn.pos, -1);
        *remaining = r->io.conn.buf;
    } else {
        sdsfree(r->io.conn.buf);
        if (remaining) *remaining = nullptr;
    }
    r->io.conn.buf = nullptr;
}

// File descriptor, writing only.

static size_t rioFdWrite(rio *r, const void *buf, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    // A null buffer with zero length is the flush request, as sent by rioFdFlush.
    bool doflush = (buf == nullptr && len == 0);

    if (len > RIO_IO_BUF_SIZE) {
        // Large writes bypass the buffer, after what it holds.
        if (sdslen(r->io.fd.buf)) {
            if (rioFdWrite(r, nullptr, 0) == 0) return 0;
        }
    } else {
        if (len) {
            r->io.fd.buf = sdscatlen(r->io.fd.buf, buf, len);
            if (sdslen(r->io.fd.buf) > RIO_IO_BUF_SIZE) doflush = true;
            if (!doflush) return 1;
        }
        // Taken only after the append, which may have moved the buffer.
        p = (const unsigned char *)r->io.fd.buf;
        len = sdslen(r->io.fd.buf);
    }

    size_t nwritten = 0;
    while (nwritten != len) {
        ssize_t retval = write(r->io.fd.fd, p + nwritten, len - nwritten);
        if (retval <= 0) {
            // The descriptor blocks with a timeout: a would-block is that timeout.
            if (retval == -1 && errno == EAGAIN) errno = ETIMEDOUT;
            return 0;
        }
        nwritten += retval;
    }
    // Counts bytes given to the descriptor, so tell leaves out those still buffered.
    r->io.fd.pos += len;
    sdsclear(r->io.fd.buf);
    return 1;
}

static size_t rioFdRead(rio *, void *, size_t) { return 0; }

static off_t rioFdTell(rio *r) { return r->io.fd.pos; }

static int rioFdFlush(rio *r) { return (int)rioFdWrite(r, nullptr, 0); }

void rioInitWithFd(rio *r, int fd) {
    rioClear(r);
    r->read = rioFdRead;
    r->write = rioFdWrite;
    r->tell = rioFdTell;
    r->flush = rioFdFlush;
    r->io.fd.fd = fd;
    r->io.fd.buf = sdsempty();
}

// Discards bytes not yet flushed and leaves the descriptor open, so flush first.
void rioFreeFd(rio *r) {
    sdsfree(r->io.fd.buf);
    r->io.fd.buf = nullptr;
}

// Continues from the previous value, so the result covers all chunks in the order they passed.
void rioGenericUpdateChecksum(rio *r, const void *buf, size_t len) {
    r->cksum = crc64(r->cksum, static_cast<const unsigned char *>(buf), len);
}

// Prefix '*' and count 3 give "*3\r\n" and return 4, the bytes written.
size_t rioWriteBulkCount(rio *r, char prefix, long count) {
    char cbuf[128];
    cbuf[0] = prefix;
    int clen = 1 + ll2string(cbuf + 1, sizeof(cbuf) - 1, count);
    cbuf[clen++] = '\r';
    cbuf[clen++] = '\n';
    if (rioWrite(r, cbuf, clen) == 0) return 0;
    return clen;
}

size_t rioWriteBulkString(rio *r, const char *buf, size_t len) {
    size_t nwritten = rioWriteBulkCount(r, '$', (long)len);
    if (nwritten == 0) return 0;
    // An empty payload skips this write, since fwrite reports 0 for zero bytes and that would look
    // like a failure. "foo" yields 4 + 3 + 2 = 9 bytes.
    if (len > 0 && rioWrite(r, buf, len) == 0) return 0;
    if (rioWrite(r, "\r\n", 2) == 0) return 0;
    return nwritten + len + 2;
}

size_t rioWriteBulkLongLong(rio *r, long long l) {
    char lbuf[32];
    unsigned int llen = ll2string(lbuf, sizeof(lbuf), l);
    return rioWriteBulkString(r, lbuf, llen);
}

size_t rioWriteBulkDouble(rio *r, double d) {
    char dbuf[128];
    // Seventeen significant digits let a double be parsed back to the same value; 0.1 becomes
    // 0.10000000000000001.
    int dlen = snprintf(dbuf, sizeof(dbuf), "%.17g", d);
    return rioWriteBulkString(r, dbuf, dlen);
}

// Only the two memory streams know how much is left, and the read callback identifies them. For
// the others, true means unknown, so a later read can still fall short.
bool rioCanHold(const rio *r, uint64_t len) {
    if (r->read == rioBufferRead) return sdslen(r->io.buffer.ptr) - (size_t)r->io.buffer.pos >= len;
    if (r->read == rioConstBufferRead) return (uint64_t)(r->io.buffer.len - r->io.buffer.pos) >= len;
    return true;
}
