#pragma once
// Byte streams under every reader and writer of the persistence formats (snapshot files,
// DUMP payloads, the append-only file). A stream is a record of callbacks over one of five
// targets: a growable sds buffer, a read-only constant buffer, a stdio file, a connection
// (reading only, with a 16 KiB read-ahead) and a file descriptor (writing only, buffered).
// rioRead and rioWrite split the work into chunks of at most max_processing_chunk bytes,
// feed each chunk to the checksum hook (writes before the target sees them, reads after),
// count processed bytes and keep sticky error flags, so a writer may issue a run of writes
// and check once.
//
// Thread safety: a stream belongs to one thread at a time and has no lock. What the checksum
// hook does beyond checksumming is the hook owner's concern.
//
// Invariants:
// - Every target's read delivers the whole length or fails: short reads are failures.
// - Once RIO_FLAG_READ_ERROR (or RIO_FLAG_WRITE_ERROR) is set, reads (writes) fail without
//   touching the target until the stream is initialised again.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sds.h"

struct connection;

#define RIO_FLAG_READ_ERROR (1 << 0)
#define RIO_FLAG_WRITE_ERROR (1 << 1)
// The stream is a client's DUMP payload: a module value's read error refuses it, never ends the
// server.
#define RIO_FLAG_DUMP_PAYLOAD (1 << 2)

// The connection target reads ahead, and the fd target gathers writes, in blocks of this size.
#define RIO_IO_BUF_SIZE 16384

struct _rio {
    size_t (*read)(_rio *r, void *buf, size_t len);
    size_t (*write)(_rio *r, const void *buf, size_t len);
    off_t (*tell)(_rio *r);
    int (*flush)(_rio *r);
    void (*update_cksum)(_rio *r, const void *buf, size_t len);
    void *chksum_arg;
    uint64_t cksum;
    uint64_t flags;
    unsigned long keys_since_last_callback;
    size_t processed_bytes;
    size_t max_processing_chunk;
    long long last_update;

    union {
        struct {
            sds ptr;  // the sds of a growable buffer, or the bytes of a constant one
            off_t pos;
            off_t len;  // size of a constant buffer
        } buffer;
        struct {
            FILE *fp;
            off_t buffered;  // bytes written since the last sync
            off_t autosync;  // sync after this many bytes; 0 never
        } file;
        struct {
            connection *conn;
            off_t pos;  // next unread byte in buf
            sds buf;
            size_t read_limit;   // 0: no limit
            size_t read_so_far;  // bytes handed to the caller
        } conn;
        struct {
            int fd;
            off_t pos;  // bytes written to the descriptor
            sds buf;
        } fd;
    } io;
};
typedef _rio rio;

// 1 when all len bytes were written, 0 on failure (and every later write fails at once).
static inline size_t rioWrite(rio *r, const void *buf, size_t len) {
    if (r->flags & RIO_FLAG_WRITE_ERROR) return 0;
    const char *p = static_cast<const char *>(buf);
    while (len) {
        size_t chunk = (r->max_processing_chunk && r->max_processing_chunk < len) ? r->max_processing_chunk : len;
        if (r->update_cksum) r->update_cksum(r, p, chunk);
        if (r->write(r, p, chunk) == 0) {
            r->flags |= RIO_FLAG_WRITE_ERROR;
            return 0;
        }
        p += chunk;
        len -= chunk;
        r->processed_bytes += chunk;
    }
    return 1;
}

// 1 when all len bytes were read, 0 on failure (and every later read fails at once).
static inline size_t rioRead(rio *r, void *buf, size_t len) {
    if (r->flags & RIO_FLAG_READ_ERROR) return 0;
    char *p = static_cast<char *>(buf);
    while (len) {
        size_t chunk = (r->max_processing_chunk && r->max_processing_chunk < len) ? r->max_processing_chunk : len;
        if (r->read(r, p, chunk) == 0) {
            r->flags |= RIO_FLAG_READ_ERROR;
            return 0;
        }
        if (r->update_cksum) r->update_cksum(r, p, chunk);
        p += chunk;
        len -= chunk;
        r->processed_bytes += chunk;
    }
    return 1;
}

static inline off_t rioTell(rio *r) { return r->tell(r); }
static inline int rioFlush(rio *r) { return r->flush(r); }
static inline int rioGetReadError(const rio *r) { return (r->flags & RIO_FLAG_READ_ERROR) != 0; }
static inline int rioGetWriteError(const rio *r) { return (r->flags & RIO_FLAG_WRITE_ERROR) != 0; }

// The stream takes s over: writes may move it, so the caller reads io.buffer.ptr afterwards.
void rioInitWithBuffer(rio *r, sds s);
// Requires: the bytes outlive the stream. The stream is read-only.
void rioInitWithConstBuffer(rio *r, const void *buf, size_t len);
void rioInitWithFile(rio *r, FILE *fp);
// read_limit 0 reads without limit; a read that would pass the limit fails with EOVERFLOW
// and never takes a byte beyond it from the connection.
void rioInitWithConn(rio *r, connection *conn, size_t read_limit);
void rioInitWithFd(rio *r, int fd);

void rioFreeFd(rio *r);
// With remaining null frees the read-ahead; otherwise hands the unread bytes (or null when
// none are left) to the caller. The stream's buffer is null afterwards.
void rioFreeConn(rio *r, sds *remaining);

// Only for file streams: fdatasync every `bytes` written (0 never). Other streams ignore it.
void rioSetAutoSync(rio *r, off_t bytes);

// The standard checksum hook: cksum becomes the CRC-64 of everything read or written.
void rioGenericUpdateChecksum(rio *r, const void *buf, size_t len);

// Wire-protocol text; each returns the bytes written, 0 on a failed write.
size_t rioWriteBulkCount(rio *r, char prefix, long count);
size_t rioWriteBulkString(rio *r, const char *buf, size_t len);
size_t rioWriteBulkLongLong(rio *r, long long l);
size_t rioWriteBulkDouble(rio *r, double d);

// False when the stream's target has a known end (a buffer) and fewer than len bytes remain,
// so that readers refuse a length that claims more than there is before allocating for it.
bool rioCanHold(const rio *r, uint64_t len);
