/*
 * Drives a connection through SYNC by hand, reading the master's answer straight from the socket
 * instead of through the reply parser. sendSync reads the header line and tells its two callers
 * which form of payload follows. downloadSnapshot copies the payload out and then closes the
 * connection; slaveMode throws it away and keeps the connection to print the command stream. The
 * options sent with sendReplconf have to go out before SYNC, while the connection still answers
 * each command with a reply.
 */
#include "cli_replication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli_cluster.h"
#include "cli_common.h"
#include "cli_diag.h"
#include "cli_options.h"
#include "quarv-cli.h"

namespace {

// Goes through the context's own read function, so the bytes bypass the reply parser; anything the
// parser had already buffered would not be seen here.
ssize_t readConn(quarvContext *c, char *buf, size_t len) { return c->funcs->read(c, buf, len); }

}  // namespace

void sendReplconf(const char *option, const char *value) {
    fprintf(stderr, "sending REPLCONF %s %s\n", option, value);
    quarvReply *reply = static_cast<quarvReply *>(quarvCommand(context, "REPLCONF %s %s", option, value));
    if (reply == nullptr) {
        fprintf(stderr, "\nI/O error\n");
        exit(1);
    }
    if (reply->type == QUARV_REPLY_ERROR) fprintf(stderr, "REPLCONF %s error: %s\n", option, reply->str);
    freeReplyObject(reply);
}

void sendCapa() { sendReplconf("capa", "eof"); }

void sendQdbOnly() { sendReplconf("qdb-only", "1"); }

unsigned long long sendSync(quarvContext *c, char *out_eof) {
    if (cliWriteConn(c, "SYNC\r\n", 6) != 6) {
        fprintf(stderr, "Error writing to master\n");
        exit(1);
    }
    char buf[4096];
    char *p = buf;
    while (true) {
        // One byte at a time: what follows the line is the payload, read raw.
        if (p == buf + sizeof(buf) - 1) {
            // Room is kept for the string end; a longer line is not a bulk length.
            fprintf(stderr, "Error reading bulk length while SYNCing\n");
            exit(1);
        }
        ssize_t nread = readConn(c, p, 1);
        if (nread <= 0) {
            fprintf(stderr, "Error reading bulk length while SYNCing\n");
            exit(1);
        }
        // Empty lines leave p at the start, so the next byte overwrites the newline; the first
        // newline after some text ends the line. A carriage return before it stays in buf.
        if (*p == '\n' && p != buf) break;
        if (*p != '\n') p++;  // a lone newline is the master's keep-alive
    }
    *p = '\0';
    if (buf[0] == '-') {
        fprintf(stderr, "SYNC with master failed: %s\n", buf);
        exit(1);
    }
    // In `$EOF:<mark>` the mark starts at buf + 5. The length test allows for the trailing
    // carriage return and keeps the copy from reading past a short line.
    if (strncmp(buf + 1, "EOF:", 4) == 0 && strlen(buf + 5) >= (size_t)kEofMarkLen) {
        memcpy(out_eof, buf + 5, kEofMarkLen);
        return 0;
    }
    // Skips the `$` and stops at the carriage return: `$1234` gives 1234.
    return strtoull(buf + 1, nullptr, 10);
}

namespace {

// The payload of a synchronisation on *c into filename ("-": standard output); closes the
// connection and nulls *c. Every failure ends the process.
void downloadSnapshot(quarvContext **c, const char *filename) {
    char eofmark[kEofMarkLen];
    char lastbytes[kEofMarkLen];
    // The last bytes received are kept across reads, since the mark may arrive split between two
    // of them.
    memset(lastbytes, 0, sizeof(lastbytes));
    unsigned long long payload = sendSync(*c, eofmark);
    const bool usemark = payload == 0;
    if (usemark) {
        payload = ULLONG_MAX;
        fprintf(stderr, "SYNC sent to master, writing bytes of bulk transfer until EOF marker to '%s'\n", filename);
    } else {
        fprintf(stderr, "SYNC sent to master, writing %llu bytes to '%s'\n", payload, filename);
    }

    const bool toStdout = strcmp(filename, "-") == 0;
    int fd = STDOUT_FILENO;
    if (!toStdout) {
        fd = open(filename, O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd == -1) {
            fprintf(stderr, "Error opening '%s': %s\n", filename, strerror(errno));
            exit(1);
        }
    }

    char buf[4096];
    while (payload) {
        // Asks for no more than is left, so that with a known length no byte after the payload
        // ends up in the file.
        ssize_t nread = readConn(*c, buf, payload > sizeof(buf) ? sizeof(buf) : payload);
        if (nread <= 0) {
            fprintf(stderr, "I/O Error reading QDB payload from socket\n");
            exit(1);
        }
        ssize_t nwritten = write(fd, buf, (size_t)nread);
        if (nwritten != nread) {
            fprintf(stderr, "Error writing data to file: %s\n", nwritten == -1 ? strerror(errno) : "short write");
            exit(1);
        }
        payload -= (unsigned long long)nread;
        if (usemark && eofMarkUpdate(lastbytes, eofmark, buf, (size_t)nread)) break;
    }
    if (usemark) {
        // The count ran down from ULLONG_MAX, so the difference is what arrived: 1040 bytes with a
        // 40-byte mark leave a file of 1000.
        unsigned long long received = ULLONG_MAX - payload;
        // The mark went to the file with the payload: cut it off again.
        if (!toStdout && ftruncate(fd, (off_t)(received - kEofMarkLen)) == -1)
            fprintf(stderr, "ftruncate failed: %s.\n", strerror(errno));
        fprintf(stderr, "Transfer finished with success after %llu bytes\n", received);
    } else {
        fprintf(stderr, "Transfer finished with success.\n");
    }
    quarvFree(*c);
    *c = nullptr;
    // Standard output may be a pipe, which cannot be synced, so only a file is. A failure ends the
    // process, so a return to the caller means the file was synced.
    if (!toStdout && fsync(fd) == -1) {
        fprintf(stderr, "Fail to fsync '%s': %s\n", filename, strerror(errno));
        exit(1);
    }
    if (!toStdout) close(fd);
}

}  // namespace

void getQDB() {
    downloadSnapshot(&context, config.qdb_filename);
    exit(0);
}

int getQDB(clusterManagerNode *node) {
    const char *dir = config.cluster_manager_command.backup_dir;
    // An unset directory is the caller's error and aborts, while a refused node returns 0 before
    // its connection is used. The test for an empty string also makes path.back() below valid.
    if (dir == nullptr || *dir == '\0') {
        fprintf(stderr, "getQDB: no backup directory set\n");
        abort();
    }
    // Both come from the cluster's replies: neither may steer the file out of the directory.
    if (node->ip.find('/') != std::string::npos || node->name.find('/') != std::string::npos) {
        fprintf(stderr, "Refusing to save the snapshot of node %s:%d: its address or ID holds a '/'.\n",
                node->ip.c_str(), node->port);
        return 0;
    }
    std::string path = dir;
    if (path.back() != '/') path += '/';
    path += "quarv-node-" + node->ip + "-" + std::to_string(node->port) + "-" + node->name + ".qdb";
    downloadSnapshot(&node->context, path.c_str());
    return 1;
}

void slaveMode() {
    char eofmark[kEofMarkLen];
    char lastbytes[kEofMarkLen];
    memset(lastbytes, 0, sizeof(lastbytes));
    unsigned long long payload = sendSync(context, eofmark);
    const bool usemark = payload == 0;
    if (usemark) {
        payload = ULLONG_MAX;
        fprintf(stderr, "SYNC with master, discarding bytes of bulk transfer until EOF marker...\n");
    } else {
        fprintf(stderr, "SYNC with master, discarding %llu bytes of bulk transfer...\n", payload);
    }

    char buf[1024];
    while (payload) {
        // In the known-length form the bytes after the payload are already the command stream,
        // which cliReadReply must find unread.
        ssize_t nread = readConn(context, buf, payload > sizeof(buf) ? sizeof(buf) : payload);
        if (nread <= 0) {
            fprintf(stderr, "Error reading QDB payload while SYNCing\n");
            exit(1);
        }
        payload -= (unsigned long long)nread;
        if (usemark && eofMarkUpdate(lastbytes, eofmark, buf, (size_t)nread)) break;
    }

    if (usemark) {
        fprintf(stderr, "SYNC done after %llu bytes. Logging commands from master.\n", ULLONG_MAX - payload);
        // Puts the client online as a replica. The master never answers an ACK, so it is
        // written without waiting for a reply: a wait would take the first streamed command
        // as that reply and lose it.
        sleep(1);
        fprintf(stderr, "sending REPLCONF %s %s\n", "ACK", "0");
        quarvAppendCommand(context, "REPLCONF %s %s", "ACK", "0");
        int done = 0;
        while (!done) {
            // One call may send only part of the command; the loop goes on until the library
            // reports its output buffer empty.
            if (quarvBufferWrite(context, &done) != QUARV_OK) {
                fprintf(stderr, "\nI/O error\n");
                exit(1);
            }
        }
    } else {
        fprintf(stderr, "SYNC done. Logging commands from master.\n");
    }

    const int original = config.output;
    // cliReadReply prints by config.output; the old value is put back because interactive use
    // carries on after the stream ends.
    config.output = OUTPUT_CSV;
    while (cliReadReply(0) == 0) {
    }
    config.output = original;
}
