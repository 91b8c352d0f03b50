// MONITOR: the feed of command lines to the monitors, and the command that joins them.

#include "monitor.h"

#include <sys/time.h>

#include <mutex>

#include "aelocker.h"
#include "object.h"
#include "replies.h"

void replicationFeedMonitors(client *c, list *monitors, int dictid, qobj **argv, int argc) {
    if (listLength(monitors) == 0 || g_pserver->loading) return;
    serverAssert(GlobalLocksAcquired());
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    sds cmdrepr = sdscatprintf(sdsempty(), "+%ld.%06ld ", (long)tv.tv_sec, (long)tv.tv_usec);
    if (c->flags & CLIENT_IS_SCRIPT) {
        cmdrepr = sdscatprintf(cmdrepr, "[%d lua] ", dictid);
    } else if (c->flags & CLIENT_VIA_UNIX_SOCKET) {
        cmdrepr = sdscatprintf(cmdrepr, "[%d unix:%s] ", dictid,
                               g_pserver->unixsocket != nullptr ? g_pserver->unixsocket : "");
    } else {
        cmdrepr = sdscatprintf(cmdrepr, "[%d %s] ", dictid, c->conn != nullptr ? getClientPeerId(c) : "");
    }
    for (int j = 0; j < argc; j++) {
        if (argv[j]->encoding == OBJ_ENCODING_INT) {
            cmdrepr = sdscatprintf(cmdrepr, "\"%ld\"", (long)argv[j]->m_ptr);
        } else {
            cmdrepr = sdscatrepr(cmdrepr, szFromObj(argv[j]), sdslen(szFromObj(argv[j])));
        }
        if (j != argc - 1) cmdrepr = sdscatlen(cmdrepr, " ", 1);
    }
    cmdrepr = sdscatlen(cmdrepr, "\r\n", 2);
    qobj *cmdobj = createObject(OBJ_STRING, cmdrepr);

    listIter li;
    listRewind(monitors, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *monitor = static_cast<client *>(listNodeValue(ln));
        // The owner writes under the monitor's lock; another thread writes to its
        // cross-thread block under the global lock alone. The monitor may be the caller.
        std::unique_lock<fastlock> lock(monitor->lock, std::defer_lock);
        if (FCorrectThread(monitor)) lock.lock();
        addReply(monitor, cmdobj);
    }
    decrRefCount(cmdobj);
}

void monitorCommand(client *c) {
    serverAssert(GlobalLocksAcquired());
    if (c->flags & CLIENT_NO_BLOCKING) {
        addReplyError(c, "MONITOR isn't allowed for DENY BLOCKING client");
        return;
    }
    // Already a replica or a monitor: no reply at all.
    if (c->flags & CLIENT_SLAVE) return;
    c->flags.fetch_or(CLIENT_SLAVE | CLIENT_IS_MONITOR);
    listAddNodeTail(g_pserver->monitors, c);
    g_pserver->monitorCount.store(listLength(g_pserver->monitors), std::memory_order_relaxed);
    addReply(c, shared.ok);
}
