#pragma once
// Helpers shared by the unit tests that drive the server core in-process.

#include <string>

#include "aelocker.h"
#include "networking.h"
#include "server.h"

// Makes the calling thread play server thread iel. Not instrumented: the sanitizer's null
// check of another file's thread-local breaks when the linker relaxes its access.
__attribute__((no_sanitize("undefined"))) inline void becomeThread(int iel) {
    serverTL = &g_pserver->rgthreadvar[iel];
    g_eventLoopThisThread = serverTL->el;
}

// Everything a client without a connection has been sent so far: its buffer, then its
// reply list.
inline std::string clientOutput(client *c) {
    std::string s(c->buf, c->bufpos);
    listIter li;
    listRewind(c->reply, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
        if (b != nullptr) s.append(b->buf, b->used);
    }
    return s;
}

// Builds the server state once per test executable, with the calling thread as thread 0 of
// one server thread. afterConfig runs between the configuration defaults and initServer
// (to add test-only command rows, say).
inline void initServerForTests(void (*afterConfig)() = nullptr) {
    if (g_pserver != nullptr) return;
    initServerConfig();
    if (afterConfig != nullptr) afterConfig();
    aeAcquireLock();
    initServer();
    aeReleaseLock();
    initServerThread(&g_pserver->rgthreadvar[0], 1);
}
