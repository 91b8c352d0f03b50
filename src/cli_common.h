#pragma once
// The command-line client's connection helpers that do not depend on its prompt: TLS
// set-up of a connected context, the roll-back-safe raw write used by the pipe and
// replication modes, the yes/no confirmation and reading standard input as one argument.
//
// TLS: one SSL_CTX for the whole process, built on first use and kept; it is freed and
// forgotten when its configuration fails, so that the next attempt builds it again. With
// verification on, the server's certificate must carry the --sni name when one is given,
// else the host dialled (checked by the client library); --insecure skips both checks.
//
// Thread rules: single-threaded.

#include <cstddef>

#include "cli_options.h"
#include "hiquarv.h"

// Loads OpenSSL's error strings and algorithms; 0.
int cliSecureInit();
// Starts TLS on a connected context. 0, or -1 with *err set to a static text for a set-up
// failure (a handshake failure leaves *err alone and the reason in the context).
int cliSecureConnection(quarvContext *c, const cliSSLconfig &sslconfig, const char **err);
// Appends buf to the context's output buffer and tries one write. Returns the bytes of buf
// written (0..buf_len) or -1; whatever of buf was not written is taken back out of the
// output buffer, so the caller may offer it again.
long cliWriteConn(quarvContext *c, const char *buf, size_t buf_len);
// The cluster manager's yes flag answers at once unless ignore_force; otherwise one read of
// at most 4 bytes from standard input, "yes" in its first three.
int confirmWithYes(const char *msg, int ignore_force);
// All of standard input (binary-safe); a read error ends the process.
hisds readArgFromStdin();
