// Byte streams: the sticky error flags, chunking with the checksum hook, and each target's
// own rules (buffers, stdio files, a connection over a socketpair with a stand-in connection
// type, a descriptor over a pipe), plus the wire-protocol text writers.

#include "rio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "connection.h"
#include "crc64.h"
#include "sds.h"

namespace {

// Runs rio streams over memory, stdio files, connections and descriptors, and checks both the
// bytes that arrive and the state left in the stream. Each test initialises a rio on its stack,
// calls it through rioRead, rioWrite and rioFlush or straight through its callbacks, then releases
// the underlying buffer, file or descriptor itself. The checksum table is prepared once before the
// tests run. Connection tests add a socket pair and a counter, so they can tell bytes taken from
// the socket from bytes handed to the caller.
class RioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The derived connection fixture inherits this set-up, so it runs once per suite; the
        // static flag keeps the table from being built a second time.
        static bool fCrcReady = false;
        if (!fCrcReady) crc64_init();
        fCrcReady = true;
    }
};

// Copies by the stored length, so zero bytes survive. Call it before the sds is freed.
std::string bufferOf(const rio &r) { return std::string(r.io.buffer.ptr, sdslen(r.io.buffer.ptr)); }

TEST_F(RioTest, BufferShortReadFailsAndTheErrorSticks) {
    rio r;
    rioInitWithBuffer(&r, sdsnewlen("0123456789", 10));
    char buf[8];
    ASSERT_EQ(rioRead(&r, buf, 8), 1u);
    // Three bytes are asked for with two left. The read fails whole and is not counted, so the
    // position stays at 8 below.
    EXPECT_EQ(rioRead(&r, buf, 3), 0u);
    EXPECT_TRUE(rioGetReadError(&r));
    // Two bytes are left, yet the flag refuses every later read.
    EXPECT_EQ(rioRead(&r, buf, 1), 0u);
    EXPECT_EQ(r.processed_bytes, 8u);
    EXPECT_EQ(rioTell(&r), 8);
    // The string belongs to the test. It is freed through the stream's pointer because an sds may
    // move when it grows.
    sdsfree(r.io.buffer.ptr);
}

// One list records both callbacks in call order. The hook adds 1000 to its lengths, so 1004 is a
// hook call and 4 is the write that follows it.
struct ChunkLog {
    std::vector<size_t> seen;
};

// Drops the data and returns 1, since a zero result would count as a failed write and end the
// chunk loop.
size_t recordingWrite(rio *r, const void *, size_t len) {
    static_cast<ChunkLog *>(r->chksum_arg)->seen.push_back(len);
    return 1;
}
void recordingHook(rio *r, const void *, size_t len) { static_cast<ChunkLog *>(r->chksum_arg)->seen.push_back(1000 + len); }

TEST_F(RioTest, WritesAreChunkedAndTheHookSeesEachChunkFirst) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    // The buffer target only fills in the stream's fields. Its string can go at once because the
    // replaced write callback never touches it, but nothing may use the pointer afterwards.
    sdsfree(r.io.buffer.ptr);
    ChunkLog log;
    r.write = recordingWrite;
    r.update_cksum = recordingHook;
    r.chksum_arg = &log;
    r.max_processing_chunk = 4;
    ASSERT_EQ(rioWrite(&r, "abcdefghij", 10), 1u);
    // Ten bytes with a limit of 4 go out as 4, 4 and 2, each announced to the hook before it is
    // written.
    EXPECT_EQ(log.seen, (std::vector<size_t>{1004, 4, 1004, 4, 1002, 2}));
    EXPECT_EQ(r.processed_bytes, 10u);

    log.seen.clear();
    // An empty write succeeds without calling the hook or the target.
    EXPECT_EQ(rioWrite(&r, "", 0), 1u);
    EXPECT_TRUE(log.seen.empty());
}

TEST_F(RioTest, ReadsFeedTheChecksumAfterTheTarget) {
    const std::string text = "123456789";
    rio w;
    rioInitWithBuffer(&w, sdsempty());
    w.update_cksum = rioGenericUpdateChecksum;
    // Nine bytes are summed here as 2, 2, 2, 2 and 1, while the reader below takes them in one
    // piece. Equal sums show that the chunk size does not affect the result.
    w.max_processing_chunk = 2;
    ASSERT_EQ(rioWrite(&w, text.data(), text.size()), 1u);
    EXPECT_EQ(w.cksum, 0xe9c6d914c4b8d9caULL);

    rio rd;
    // The reader borrows the writer's string, so that string must outlive every read and is freed
    // once, at the end.
    rioInitWithConstBuffer(&rd, w.io.buffer.ptr, sdslen(w.io.buffer.ptr));
    rd.update_cksum = rioGenericUpdateChecksum;
    char buf[9];
    ASSERT_EQ(rioRead(&rd, buf, 9), 1u);
    EXPECT_EQ(rd.cksum, w.cksum);
    // A failed read leaves the checksum as it was.
    EXPECT_EQ(rioRead(&rd, buf, 1), 0u);
    EXPECT_EQ(rd.cksum, w.cksum);
    sdsfree(w.io.buffer.ptr);
}

TEST_F(RioTest, ConstBufferIsReadOnlyAndBounded) {
    rio r;
    rioInitWithConstBuffer(&r, "abc", 3);
    // With no write callback, this target must not be passed to rioWrite unless the caller
    // installs one.
    EXPECT_EQ(r.write, nullptr);
    char buf[4];
    EXPECT_EQ(rioRead(&r, buf, 4), 0u);
    // The oversized read above left the sticky error set, so the stream is initialised again
    // before a valid read.
    rioInitWithConstBuffer(&r, "abc", 3);
    ASSERT_EQ(rioRead(&r, buf, 3), 1u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(rioRead(&r, buf, 1), 0u);
    // All three bytes are consumed by now, so there is room for a request of 0 but not of 1.
    EXPECT_TRUE(rioCanHold(&r, 0));
    EXPECT_FALSE(rioCanHold(&r, 1));
}

TEST_F(RioTest, FileTargetWritesReadsAndAutoSyncsOnlyFiles) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    rio r;
    rioInitWithFile(&r, fp);
    rioSetAutoSync(&r, 4);
    EXPECT_EQ(r.io.file.autosync, 4);
    ASSERT_EQ(rioWrite(&r, "hello world", 11), 1u);
    // Past the threshold the file was synced and the count started again.
    EXPECT_EQ(r.io.file.buffered, 0);
    EXPECT_EQ(rioFlush(&r), 1);
    EXPECT_EQ(rioTell(&r), 11);
    // Both streams share this FILE and its position. Rewinding brings the reader to the start, and
    // stdio also requires a reposition between writing and reading.
    rewind(fp);
    rio rd;
    rioInitWithFile(&rd, fp);
    char buf[12];
    ASSERT_EQ(rioRead(&rd, buf, 11), 1u);
    EXPECT_EQ(std::string(buf, 11), "hello world");
    EXPECT_EQ(rioRead(&rd, buf, 1), 0u);
    fclose(fp);

    rio b;
    rioInitWithBuffer(&b, sdsempty());
    // The threshold is meant for files only. The buffer's own fields are checked to show that the
    // 4 did not end up in them.
    rioSetAutoSync(&b, 4);
    EXPECT_EQ(b.io.buffer.pos, 0);
    EXPECT_EQ(b.io.buffer.len, 0);
    sdsfree(b.io.buffer.ptr);
}

// A stand-in connection that reads the socket directly and counts what it took.
size_t g_connBytesTaken = 0;
// Counts positive results only and passes 0 for end of stream and -1 for an error through
// unchanged.
int standInRead(connection *conn, void *buf, size_t len) {
    ssize_t n = ::read(conn->fd, buf, len);
    if (n > 0) g_connBytesTaken += n;
    return (int)n;
}

// Joins a rio to one end of a socket pair: fds[0] is the end it reads and fds[1] plays the peer.
// The connection points at the type member, so both live as long as the test.
class RioConnTest : public RioTest {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        type.read = standInRead;
        conn.type = &type;
        conn.fd = fds[0];
        // The counter is global and would otherwise carry over from the previous test.
        g_connBytesTaken = 0;
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
    }
    // A short write fails the assertion, but that only leaves this helper; the calling test goes
    // on.
    void send(const std::string &s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), (ssize_t)s.size()); }

    int fds[2];
    ConnectionType type{};
    connection conn{};
};

TEST_F(RioConnTest, ReadLimitIsNeverPassed) {
    std::string data;
    for (int i = 0; i < 200; i++) data += char('a' + i % 26);
    send(data);
    rio r;
    rioInitWithConn(&r, &conn, 100);
    char buf[64];
    ASSERT_EQ(rioRead(&r, buf, 60), 1u);
    EXPECT_EQ(std::string(buf, 60), data.substr(0, 60));
    // Only 60 bytes were asked for, yet 100 were taken: the target reads ahead, but stops at its
    // limit although 200 were sent.
    EXPECT_EQ(g_connBytesTaken, 100u);

    // Cleared first so that an old errno value cannot satisfy the check. The request would reach
    // 60 + 50 = 110, past the limit of 100.
    errno = 0;
    EXPECT_EQ(rioRead(&r, buf, 50), 0u);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_TRUE(rioGetReadError(&r));
    // The target itself still serves what lies below the limit.
    ASSERT_EQ(r.read(&r, buf, 40), 40u);
    EXPECT_EQ(std::string(buf, 40), data.substr(60, 40));
    EXPECT_EQ(g_connBytesTaken, 100u);
    EXPECT_EQ(rioTell(&r), 100);
    rioFreeConn(&r, nullptr);
}

TEST_F(RioConnTest, FreeConnHandsBackTheUnreadBytes) {
    send("0123456789ABCDEFG");
    rio r;
    rioInitWithConn(&r, &conn, 0);
    char buf[10];
    ASSERT_EQ(rioRead(&r, buf, 10), 1u);
    // Of the 17 bytes sent, 10 were read, so the other 7 come back as a string the caller must
    // free.
    sds remaining = nullptr;
    rioFreeConn(&r, &remaining);
    ASSERT_NE(remaining, nullptr);
    EXPECT_EQ(std::string(remaining, sdslen(remaining)), "ABCDEFG");
    EXPECT_EQ(r.io.conn.buf, nullptr);
    sdsfree(remaining);

    rioInitWithConn(&r, &conn, 0);
    send("xy");
    ASSERT_EQ(rioRead(&r, buf, 2), 1u);
    // With nothing unread the out pointer is overwritten with null. The old string is not released
    // by the call, so the test keeps its own pointer to free it.
    sds stale = sdsnew("stale");
    remaining = stale;
    rioFreeConn(&r, &remaining);
    EXPECT_EQ(remaining, nullptr);
    sdsfree(stale);
}

TEST_F(RioConnTest, ClosedPeerFailsARead) {
    send("abc");
    close(fds[1]);
    // TearDown closes both descriptors, so the closed slot gets a valid one again.
    fds[1] = open("/dev/null", O_RDONLY);
    rio r;
    rioInitWithConn(&r, &conn, 0);
    char buf[8];
    EXPECT_EQ(rioRead(&r, buf, 8), 0u);
    // Writing and flushing both report failure on a connection target, which serves reads only.
    EXPECT_EQ(r.write(&r, "x", 1), 0u);
    EXPECT_EQ(rioFlush(&r), 0);
    rioFreeConn(&r, nullptr);
}

TEST_F(RioTest, FdTargetGathersSmallWritesAndBypassesLargeOnes) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The test writes and drains on one thread, so a full pipe would block it for ever. At most
    // 20100 bytes wait at a time, well below the 65536 required here.
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 1 << 20), 1 << 16);
    auto pending = [&] {
        int n = 0;
        char buf[65536];
        // Without non-blocking mode the loop would hang once the pipe is empty instead of ending
        // on a failed read.
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        ssize_t got;
        while ((got = ::read(p[0], buf, sizeof(buf))) > 0) n += (int)got;
        return n;
    };
    rio r;
    rioInitWithFd(&r, p[1]);
    std::string big(20000, 'x');
    ASSERT_EQ(rioWrite(&r, big.data(), 10000), 1u);
    ASSERT_EQ(rioWrite(&r, big.data(), 6000), 1u);
    EXPECT_EQ(pending(), 0);
    // The 16000 bytes so far were held back; this write brings the total to 17000 and sends them
    // all.
    ASSERT_EQ(rioWrite(&r, big.data(), 1000), 1u);
    EXPECT_EQ(pending(), 17000);
    EXPECT_EQ(rioTell(&r), 17000);

    ASSERT_EQ(rioWrite(&r, big.data(), 100), 1u);
    // The 100 held bytes leave together with the large write, which gives 20100 in the pipe
    // without a flush.
    ASSERT_EQ(rioWrite(&r, big.data(), 20000), 1u);
    EXPECT_EQ(pending(), 20100);
    ASSERT_EQ(rioWrite(&r, big.data(), 5), 1u);
    ASSERT_EQ(rioFlush(&r), 1);
    EXPECT_EQ(pending(), 5);
    // 17000 + 100 + 20000 + 5, so the position counts accepted bytes whether or not they were held
    // first.
    EXPECT_EQ(rioTell(&r), 37105);

    char c;
    EXPECT_EQ(r.read(&r, &c, 1), 0u);
    close(p[0]);
    // A closed reader fails the write (EPIPE, with the signal ignored as the server does).
    signal(SIGPIPE, SIG_IGN);
    // The write must be large: a small one could sit in the buffer and succeed without meeting the
    // closed pipe.
    ASSERT_EQ(rioWrite(&r, big.data(), 20000), 0u);
    EXPECT_TRUE(r.flags & RIO_FLAG_WRITE_ERROR);
    rioFreeFd(&r);
    close(p[1]);
}

TEST_F(RioTest, BulkWriters) {
    struct Case {
        const char *what;
        // A plain function pointer is enough, since the lambdas capture nothing.
        size_t (*write)(rio *);
        std::string text;
    };
    const Case cases[] = {
        {"empty string", [](rio *r) { return rioWriteBulkString(r, "", 0); }, "$0\r\n\r\n"},
        {"string", [](rio *r) { return rioWriteBulkString(r, "ab\r", 3); }, "$3\r\nab\r\r\n"},
        {"count", [](rio *r) { return rioWriteBulkCount(r, '*', 12); }, "*12\r\n"},
        {"negative", [](rio *r) { return rioWriteBulkLongLong(r, -42); }, "$3\r\n-42\r\n"},
        {"double", [](rio *r) { return rioWriteBulkDouble(r, 0.1); }, "$19\r\n0.10000000000000001\r\n"},
    };
    for (const Case &tc : cases) {
        rio r;
        rioInitWithBuffer(&r, sdsempty());
        // The result counts the whole encoded text, not just the payload: -42 gives 4 header
        // bytes, 3 digits and 2 for the line end, 9 in all.
        EXPECT_EQ(tc.write(&r), tc.text.size()) << tc.what;
        EXPECT_EQ(bufferOf(r), tc.text) << tc.what;
        sdsfree(r.io.buffer.ptr);
    }
    rio r;
    rioInitWithConstBuffer(&r, "", 0);
    // The constant buffer has no write callback, so a failing one is installed; the writer must
    // then report 0 rather than a partial count.
    r.write = [](rio *, const void *, size_t) -> size_t { return 0; };
    EXPECT_EQ(rioWriteBulkString(&r, "x", 1), 0u);
}

}  // namespace
