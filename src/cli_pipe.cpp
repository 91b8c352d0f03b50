/*
 * Pumps standard input to the server through one buffer while taking in replies, all in a single
 * wait loop on the main connection. Each turn reads first and then writes, and the buffer is
 * refilled only after it has gone out whole. End of input queues an ECHO as the last request;
 * replies come back in request order, so its answer shows that everything before it has been
 * answered. The counts gathered on the way become the summary line and the exit status.
 */
#include "cli_pipe.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ae.h"
#include "anet.h"
#include "cli_common.h"
#include "cli_options.h"
#include "quarv-cli.h"

namespace {

// Bytes written per turn at most, so that replies do not pile up in the socket while a
// large input goes out.
constexpr long kWriteLoopMaxBytes = 128 * 1024;
// Must equal the `$20` spelled out in the ECHO header below; changing one alone would break the
// request's framing.
constexpr int kMagicLen = 20;

}  // namespace

void pipeMode() {
    long long errors = 0, replies = 0;
    char obuf[1024 * 16];
    size_t obuf_len = 0, obuf_pos = 0;
    char magic[kMagicLen];
    bool eof = false, done = false;
    time_t last_read_time = time(nullptr);

    srand((unsigned)time(nullptr));
    char aneterr[ANET_ERR_LEN];
    if (anetNonBlock(aneterr, context->fd) == ANET_ERR) {
        fprintf(stderr, "Can't set the socket in non blocking mode: %s\n", aneterr);
        exit(1);
    }
    context->flags &= ~QUARV_BLOCK;

    while (!done) {
        int mask = AE_READABLE;
        // Writability is asked for only while something is left to send. Once the ECHO has gone
        // out, an idle socket is nearly always writable, and asking would make the loop spin.
        if (!eof || obuf_len != 0) mask |= AE_WRITABLE;
        mask = aeWait(context->fd, mask, 1000);

        if (mask & AE_READABLE) {
            bool read_error = false;
            void *pv;
            do {
                // After a failed read the socket is not read again, but replies already buffered
                // are still taken out and counted; the exit comes after the loop.
                if (!read_error && quarvBufferRead(context) == QUARV_ERR) read_error = true;
                pv = nullptr;
                if (quarvGetReply(context, &pv) == QUARV_ERR) {
                    fprintf(stderr, "Error reading replies from server\n");
                    exit(1);
                }
                if (pv == nullptr) break;
                quarvReply *reply = static_cast<quarvReply *>(pv);
                last_read_time = time(nullptr);
                if (reply->type == QUARV_REPLY_ERROR) {
                    fprintf(stderr, "%s\n", reply->str);
                    errors++;
                    replies++;
                } else if (eof && reply->type == QUARV_REPLY_STRING && reply->len == kMagicLen &&
                           memcmp(reply->str, magic, kMagicLen) == 0) {
                    // eof is tested first because magic holds nothing until the end of input fills
                    // it. The echo itself is not counted as a reply.
                    printf("Last reply received from server.\n");
                    done = true;
                } else {
                    replies++;
                }
                freeReplyObject(reply);
            } while (true);
            if (read_error) exit(1);
        }

        if (mask & AE_WRITABLE) {
            long loop_nwritten = 0;
            while (true) {
                if (obuf_len != 0) {
                    long nwritten = cliWriteConn(context, obuf + obuf_pos, obuf_len);
                    if (nwritten == -1) {
                        if (errno != EAGAIN && errno != EINTR) {
                            fprintf(stderr, "Error writing to the server: %s\n", strerror(errno));
                            exit(1);
                        }
                        nwritten = 0;
                    }
                    obuf_len -= (size_t)nwritten;
                    obuf_pos += (size_t)nwritten;
                    loop_nwritten += nwritten;
                    if (obuf_len != 0) break;  // the socket is full: wait for the next turn
                    if (context->err) {
                        fprintf(stderr, "Server I/O Error: %s\n", context->errstr);
                        exit(1);
                    }
                }
                if (obuf_len == 0 && eof) break;
                if (obuf_len == 0) {
                    ssize_t nread = read(STDIN_FILENO, obuf, sizeof(obuf));
                    if (nread == 0) {
                        // The leading "\r\n" ends an unfinished last line of the input harmlessly.
                        static const char echo[] = "\r\n*2\r\n$4\r\nECHO\r\n$20\r\n";
                        eof = true;
                        for (int j = 0; j < kMagicLen; j++) magic[j] = (char)(rand() & 0xff);
                        memcpy(obuf, echo, sizeof(echo) - 1);
                        memcpy(obuf + sizeof(echo) - 1, magic, kMagicLen);
                        memcpy(obuf + sizeof(echo) - 1 + kMagicLen, "\r\n", 2);
                        obuf_len = sizeof(echo) - 1 + kMagicLen + 2;
                        obuf_pos = 0;
                        printf("All data transferred. Waiting for the last reply...\n");
                    } else if (nread == -1) {
                        if (errno == EINTR) continue;
                        fprintf(stderr, "Error reading from stdin: %s\n", strerror(errno));
                        exit(1);
                    } else {
                        obuf_len = (size_t)nread;
                        obuf_pos = 0;
                    }
                }
                // Gives the reading side its turn. With full 16384-byte buffers, eight writes make
                // exactly 131072 bytes, which is not above the limit, so the ninth ends the turn.
                if ((obuf_len == 0 && eof) || loop_nwritten > kWriteLoopMaxBytes) break;
            }
        }

        // aeWait returns after a second at the latest, so this is checked even when the server is
        // silent. Only a reply moves last_read_time; with a timeout of 30 the loop gives up once
        // 31 whole seconds have passed.
        if (eof && config.pipe_timeout > 0 && time(nullptr) - last_read_time > config.pipe_timeout) {
            fprintf(stderr, "No replies for %d seconds: exiting.\n", config.pipe_timeout);
            errors++;
            break;
        }
    }
    printf("errors: %lld, replies: %lld\n", errors, replies);
    exit(errors ? 1 : 0);
}
