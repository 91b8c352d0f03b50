// Scenario driver for the client library's integration tests.
//
// Reads one step per line on standard input and prints one result line per step that
// produces one, so a Python test can script a session against a fake server:
//   connect tcp HOST PORT [CONNECT_TIMEOUT_MS] | connect unix PATH
//   timeout MS | keepalive | reconnect | tls CAFILE [SERVERNAME]
//   command ARGS... | append ARGS... | getreply        (arguments quoted as in a shell)
//   async tcp HOST PORT | async unix PATH | atimeout MS | atls CAFILE [SERVERNAME]
//   acommand ARGS... | run EVENTS MS | adisconnect
// The asynchronous context runs on a small poll loop; `run` pumps it until EVENTS callback
// lines have been printed or MS milliseconds have passed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "async.h"
#include "hiquarv.h"
#include "hiquarv_ssl.h"

namespace {

// Turns a reply into one line of text, with a prefix for its type and its elements rendered by
// recursion: an array of the integer 1 and the string a becomes `*[:1,$"a"]`. A null reply has a
// form of its own, because asynchronous callbacks get one when the connection ends before the
// answer.
std::string repr(const quarvReply *r) {
    if (r == nullptr) return "(null)";
    // Escapes by length rather than up to a zero byte, so binary data and line breaks can't split
    // the result line.
    auto quoted = [&] {
        hisds s = hi_sdscatrepr(hi_sdsempty(), r->str, r->len);
        std::string out(s, hi_sdslen(s));
        hi_sdsfree(s);
        return out;
    };
    // A map's elements lie flat, key then value, so one pair a and 1 prints as `%[$"a",:1]`.
    auto children = [&](const char *tag) {
        std::string s = std::string(tag) + "[";
        for (size_t i = 0; i < r->elements; i++) s += (i ? "," : "") + repr(r->element[i]);
        return s + "]";
    };
    switch (r->type) {
    case QUARV_REPLY_STRING: return "$" + quoted();
    case QUARV_REPLY_STATUS: return "+" + quoted();
    case QUARV_REPLY_ERROR: return "-" + quoted();
    case QUARV_REPLY_INTEGER: return ":" + std::to_string(r->integer);
    case QUARV_REPLY_NIL: return "nil";
    case QUARV_REPLY_BOOL: return r->integer ? "#t" : "#f";
    case QUARV_REPLY_DOUBLE: return "," + std::string(r->str);
    case QUARV_REPLY_VERB: return "=" + std::string(r->vtype) + ":" + quoted();
    case QUARV_REPLY_ARRAY: return children("*");
    case QUARV_REPLY_MAP: return children("%");
    case QUARV_REPLY_SET: return children("~");
    case QUARV_REPLY_PUSH: return children(">");
    }
    return "?";
}

// `std::endl` flushes, so a test reading through a pipe sees each result before it sends the next
// step.
void say(const std::string &line) {
    std::cout << line << std::endl;
}

std::string errorLine(int err, const char *errstr) { return "error " + std::to_string(err) + " " + errstr; }

/* ---- A minimal poll-based event loop for one asynchronous context ---- */

struct Loop {
    // Null means there is no live context. The callbacks clear it when the library is about to
    // free the context, so it has to be tested again after any call that may run them.
    quarvAsyncContext *ac = nullptr;
    bool reading = false, writing = false;
    bool timerArmed = false;
    std::chrono::steady_clock::time_point timerAt;
    int events = 0; /* callback lines printed */
} g_loop;

// The hooks only record what the library wants; `runLoop` turns the flags into poll events on its
// next round.
void evAddRead(void *) { g_loop.reading = true; }
void evDelRead(void *) { g_loop.reading = false; }
void evAddWrite(void *) { g_loop.writing = true; }
void evDelWrite(void *) { g_loop.writing = false; }
void evCleanup(void *) {
    g_loop.reading = g_loop.writing = g_loop.timerArmed = false;
}
// There is one timer, and a new call replaces the earlier deadline.
void evTimer(void *, struct timeval tv) {
    g_loop.timerArmed = true;
    g_loop.timerAt = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                     std::chrono::microseconds(tv.tv_usec);
}

void onConnect(const quarvAsyncContext *ac, int status) {
    say(status == QUARV_OK ? "connected" : "connect failed " + std::string(ac->c.errstr));
    g_loop.events++;
    if (status != QUARV_OK) g_loop.ac = nullptr; /* the library frees it after a failed connect */
}

// The library frees the context once this returns, so the pointer is dropped here, which also ends
// `runLoop`.
void onDisconnect(const quarvAsyncContext *ac, int status) {
    say(status == QUARV_OK ? "disconnected" : "disconnected with " + std::string(ac->c.errstr));
    g_loop.events++;
    g_loop.ac = nullptr;
}

// `privdata` is the tag number itself cast to a pointer, never dereferenced; it pairs the reply
// with its `queued N` line.
void onReply(quarvAsyncContext *, void *reply, void *privdata) {
    say("reply " + std::to_string((intptr_t)privdata) + " " + repr((quarvReply *)reply));
    g_loop.events++;
}

void onPush(quarvAsyncContext *, void *reply) {
    say("push " + repr((quarvReply *)reply));
    g_loop.events++;
}

void runLoop(int wantEvents, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Callbacks that fired between two runs are already in the count, so they go towards this
    // run's total.
    while (g_loop.ac && g_loop.events < wantEvents) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (g_loop.timerArmed && now >= g_loop.timerAt) {
            // Disarmed before the call, since the handler may arm it again. The `continue` then
            // tests `ac` afresh, as a timeout can end the connection.
            g_loop.timerArmed = false;
            quarvAsyncHandleTimeout(g_loop.ac);
            continue;
        }
        auto until = deadline;
        if (g_loop.timerArmed && g_loop.timerAt < until) until = g_loop.timerAt;
        // The cast rounds down, so one is added: with 0.4 ms left, poll would otherwise get 0 and
        // spin until the deadline. 2.7 ms becomes 3.
        int wait = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        pollfd pfd{g_loop.ac->c.fd, 0, 0};
        if (g_loop.reading) pfd.events |= POLLIN;
        if (g_loop.writing) pfd.events |= POLLOUT;
        int n = poll(&pfd, 1, wait);
        // A timeout or an interrupted poll goes back to the top, where the deadline and the timer
        // are checked.
        if (n <= 0) continue;
        // Hang-ups and errors also go to the read handler, which finds the failure when it reads
        // and reports it through the callbacks.
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            quarvAsyncHandleRead(g_loop.ac);
            if (!g_loop.ac) break;
        }
        // `writing` is tested again because the read handler may have cleared it since the poll.
        if (pfd.revents & POLLOUT && g_loop.writing) quarvAsyncHandleWrite(g_loop.ac);
    }
    // Reset at the end and not at the start, so that events from steps before the next run aren't
    // lost.
    g_loop.events = 0;
}

/* ---- Steps ---- */

std::vector<std::string> splitArgs(const std::string &line) {
    int argc = 0;
    hisds *argv = hi_sdssplitargs(line.c_str(), &argc);
    std::vector<std::string> out;
    // Copied with their lengths, so a quoted argument may hold spaces or zero bytes. Word 0 is the
    // step's name.
    for (int i = 0; i < argc; i++) out.emplace_back(argv[i], hi_sdslen(argv[i]));
    hi_sdsfreesplitres(argv, argc);
    return out;
}

/* Arguments after the step name, for the argv formatter. */
struct Argv {
    // These point into the caller's words, which must outlive this object and stay unchanged.
    std::vector<const char *> ptrs;
    std::vector<size_t> lens;
    Argv(const std::vector<std::string> &words) {
        for (size_t i = 1; i < words.size(); i++) {
            ptrs.push_back(words[i].data());
            lens.push_back(words[i].size());
        }
    }
};

quarvSSLContext *makeTls(const std::vector<std::string> &w, quarvContext *c) {
    quarvSSLContextError err = QUARV_SSL_CTX_NONE;
    quarvSSLContext *ctx =
        quarvCreateSSLContext(w[1].c_str(), nullptr, nullptr, nullptr, w.size() > 2 ? w[2].c_str() : nullptr, &err);
    if (ctx == nullptr) {
        say("tls context failed " + std::string(quarvSSLContextGetError(err)));
        return nullptr;
    }
    // A failed handshake is reported, but the context is still returned, so that the caller keeps
    // it for release at the end. Null means only that no context could be created.
    if (quarvInitiateSSLWithContext(c, ctx) != QUARV_OK) {
        say(errorLine(c->err, c->errstr));
    } else {
        say("tls ok");
    }
    return ctx;
}

} // namespace

int main() {
    quarvContext *c = nullptr;
    std::vector<quarvSSLContext *> tlsContexts;
    signal(SIGPIPE, SIG_IGN); /* OpenSSL writes without MSG_NOSIGNAL */
    quarvInitOpenSSL();
    std::string line;
    long nextTag = 1;

    while (std::getline(std::cin, line)) {
        auto w = splitArgs(line);
        if (w.empty()) continue;
        const std::string &op = w[0];

        if (op == "connect") {
            if (w[1] == "tcp") {
                if (w.size() > 4) {
                    long ms = std::stol(w[4]);
                    // Milliseconds are split into seconds and microseconds: 1500 becomes 1 and
                    // 500000.
                    c = quarvConnectWithTimeout(w[2].c_str(), std::stoi(w[3]), {ms / 1000, (ms % 1000) * 1000});
                } else {
                    c = quarvConnect(w[2].c_str(), std::stoi(w[3]));
                }
            } else {
                c = quarvConnectUnix(w[2].c_str());
            }
            say(c->err ? errorLine(c->err, c->errstr) : "connected");
        } else if (op == "timeout") {
            long ms = std::stol(w[1]);
            say(quarvSetTimeout(c, {ms / 1000, (ms % 1000) * 1000}) == QUARV_OK ? "ok" : errorLine(c->err, c->errstr));
        } else if (op == "keepalive") {
            say(quarvEnableKeepAlive(c) == QUARV_OK ? "ok" : errorLine(c->err, c->errstr));
        } else if (op == "reconnect") {
            say(quarvReconnect(c) == QUARV_OK ? "connected" : errorLine(c->err, c->errstr));
        } else if (op == "tls") {
            if (auto *ctx = makeTls(w, c)) tlsContexts.push_back(ctx);
        } else if (op == "command") {
            Argv a(w);
            quarvReply *r = (quarvReply *)quarvCommandArgv(c, (int)a.ptrs.size(), a.ptrs.data(), a.lens.data());
            // A null reply means that the connection failed, and the reason is in the context. An
            // error sent by the server is an ordinary reply and prints with `-`.
            say(r ? repr(r) : errorLine(c->err, c->errstr));
            freeReplyObject(r);
        } else if (op == "append") {
            Argv a(w);
            // This only fills the output buffer; a later `getreply` sends it and reads one answer
            // per call.
            say(quarvAppendCommandArgv(c, (int)a.ptrs.size(), a.ptrs.data(), a.lens.data()) == QUARV_OK
                    ? "appended"
                    : errorLine(c->err, c->errstr));
        } else if (op == "getreply") {
            void *r = nullptr;
            say(quarvGetReply(c, &r) == QUARV_OK ? repr((quarvReply *)r) : errorLine(c->err, c->errstr));
            freeReplyObject(r);
        } else if (op == "async") {
            quarvAsyncContext *ac = (w[1] == "tcp") ? quarvAsyncConnect(w[2].c_str(), std::stoi(w[3]))
                                                    : quarvAsyncConnectUnix(w[2].c_str());
            // An immediate failure is freed here, before the context reaches `g_loop`, and no
            // callback is set on it yet.
            if (ac->err) {
                say(errorLine(ac->err, ac->errstr));
                quarvAsyncFree(ac);
                continue;
            }
            // Clears the flags, timer and event count left by an earlier connection. This comes
            // before the hooks are installed, because setting the connect callback already asks
            // for write events through them.
            g_loop = Loop{};
            g_loop.ac = ac;
            ac->ev.addRead = evAddRead;
            ac->ev.delRead = evDelRead;
            ac->ev.addWrite = evAddWrite;
            ac->ev.delWrite = evDelWrite;
            ac->ev.cleanup = evCleanup;
            ac->ev.scheduleTimer = evTimer;
            quarvAsyncSetConnectCallback(ac, onConnect);
            quarvAsyncSetDisconnectCallback(ac, onDisconnect);
            quarvAsyncSetPushCallback(ac, onPush);
            // Watches for input from the start, so that a push or a close is noticed even with no
            // command waiting.
            evAddRead(nullptr);
        } else if (op == "atimeout") {
            long ms = std::stol(w[1]);
            quarvAsyncSetTimeout(g_loop.ac, {ms / 1000, (ms % 1000) * 1000});
            say("ok");
        } else if (op == "atls") {
            if (auto *ctx = makeTls(w, &g_loop.ac->c)) tlsContexts.push_back(ctx);
        } else if (op == "acommand") {
            Argv a(w);
            // The tag is used up even when the command is refused, so tags count `acommand` steps,
            // not accepted commands.
            long tag = nextTag++;
            int rc = g_loop.ac ? quarvAsyncCommandArgv(g_loop.ac, onReply, (void *)tag, (int)a.ptrs.size(),
                                                       a.ptrs.data(), a.lens.data())
                               : QUARV_ERR;
            say(rc == QUARV_OK ? "queued " + std::to_string(tag) : "refused");
        } else if (op == "run") {
            runLoop(std::stoi(w[1]), std::stoi(w[2]));
            say("ran");
        } else if (op == "adisconnect") {
            // Prints nothing itself. With nothing pending the disconnect callback may run right
            // here, otherwise during a later `run` once the outstanding replies are in.
            if (g_loop.ac) quarvAsyncDisconnect(g_loop.ac);
        } else {
            say("unknown step " + op);
        }
    }

    // Connections go first, then the TLS contexts they were set up with. Freeing a live
    // asynchronous context can still run callbacks, so closing lines may appear here.
    if (g_loop.ac) quarvAsyncFree(g_loop.ac);
    quarvFree(c);
    for (auto *ctx : tlsContexts) quarvFreeSSLContext(ctx);
    return 0;
}
