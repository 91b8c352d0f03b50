// Transactions: the MULTI queue, EXEC, DISCARD, and the watched-key registry behind WATCH.

#include "multi.h"

#include "acluser.h"
#include "aelocker.h"
#include "commands.h"
#include "db.h"
#include "monitor.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "server.h"
#include "subsystemhooks.h"

#include <cstring>

// ---- Client state ----

void initClientMultiState(client *c) {
    c->mstate.commands = nullptr;
    c->mstate.count = 0;
    c->mstate.cmd_flags = 0;
    c->mstate.cmd_inv_flags = 0;
}

void freeClientMultiState(client *c) {
    for (int j = 0; j < c->mstate.count; j++) {
        multiCmd &mc = c->mstate.commands[j];
        for (int i = 0; i < mc.argc; i++) decrRefCount(mc.argv[i]);
        zfree(mc.argv);
    }
    zfree(c->mstate.commands);
    c->mstate.commands = nullptr;
    c->mstate.count = 0;
}

void queueMultiCommand(client *c) {
    serverAssert(GlobalLocksAcquired());
    // A doomed transaction will not run: keeping its commands would only use memory.
    if (c->flags & CLIENT_EXEC_DOOMED) return;
    multiState &ms = c->mstate;
    ms.commands = static_cast<multiCmd *>(zrealloc(ms.commands, sizeof(multiCmd) * (ms.count + 1)));
    multiCmd &mc = ms.commands[ms.count];
    mc.cmd = c->cmd;
    mc.argc = c->argc;
    mc.argv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * c->argc));
    for (int j = 0; j < c->argc; j++) {
        mc.argv[j] = c->argv[j];
        incrRefCount(mc.argv[j]);
    }
    ms.count++;
    ms.cmd_flags |= c->cmd->flags;
    ms.cmd_inv_flags |= ~c->cmd->flags;
}

void flagTransaction(client *c) {
    if (c->flags & CLIENT_IN_MULTI) c->flags.fetch_or(CLIENT_EXEC_DOOMED);
}

void discardTransaction(client *c) {
    serverAssert(GlobalLocksAcquired());
    freeClientMultiState(c);
    initClientMultiState(c);
    c->flags.fetch_and(~(CLIENT_IN_MULTI | CLIENT_WATCH_TOUCHED | CLIENT_EXEC_DOOMED));
    unwatchAllKeys(c);
}

void execCommandAbort(client *c, sds error) {
    discardTransaction(c);
    const char *text = error[0] == '-' ? error + 1 : error;
    addReplyErrorFormat(c, "-EXECABORT Transaction discarded because of: %s", text);
    sdsfree(error);
    // The refused EXEC never reached call(), which feeds the monitors.
    replicationFeedMonitors(c, g_pserver->monitors, c->db->id, c->argv, c->argc);
}

// ---- Watched keys ----

namespace {

// Requires: the global lock.
void watchForKey(client *c, qobj *key) {
    listIter li;
    listRewind(c->watched_keys, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const watchedKey *wk = static_cast<watchedKey *>(listNodeValue(ln));
        if (wk->db == c->db && equalStringObjects(key, wk->key)) return;
    }
    list *clients = static_cast<list *>(dictFetchValue(c->db->watched_keys, key));
    if (clients == nullptr) {
        clients = listCreate();
        dictAdd(c->db->watched_keys, key, clients);
        incrRefCount(key);
    }
    listAddNodeTail(clients, c);
    auto *wk = static_cast<watchedKey *>(zmalloc(sizeof(watchedKey)));
    wk->key = key;
    wk->db = c->db;
    incrRefCount(key);
    listAddNodeTail(c->watched_keys, wk);
}

// Requires: the global lock. Other threads read the flag word, hence the atomic OR.
void touchClients(list *clients) {
    listIter li;
    listRewind(clients, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr)
        static_cast<client *>(listNodeValue(ln))->flags.fetch_or(CLIENT_WATCH_TOUCHED);
}

}  // namespace

void unwatchAllKeys(client *c) {
    serverAssert(GlobalLocksAcquired());
    listIter li;
    listRewind(c->watched_keys, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        auto *wk = static_cast<watchedKey *>(listNodeValue(ln));
        list *clients = static_cast<list *>(dictFetchValue(wk->db->watched_keys, wk->key));
        serverAssert(clients != NULL);
        listNode *mine = listSearchKey(clients, c);
        serverAssert(mine != NULL);
        listDelNode(clients, mine);
        // An entry lives only while someone watches the key: writes look it up.
        if (listLength(clients) == 0) dictDelete(wk->db->watched_keys, wk->key);
        listDelNode(c->watched_keys, ln);
        decrRefCount(wk->key);
        zfree(wk);
    }
}

void touchWatchedKey(quarvDb *db, qobj *key) {
    serverAssert(GlobalLocksAcquired());
    // Every write passes here; most databases have nothing watched.
    if (dictSize(db->watched_keys) == 0) return;
    // The registry hashes the key's bytes, so an integer-encoded key is looked up as text.
    qobj *text = sdsEncodedObject(key) ? key : getDecodedObject(key);
    list *clients = static_cast<list *>(dictFetchValue(db->watched_keys, text));
    if (clients != nullptr) touchClients(clients);
    if (text != key) decrRefCount(text);
}

void touchAllWatchedKeysInDb(quarvDb *emptied, quarvDb *replaced_with) {
    serverAssert(GlobalLocksAcquired());
    if (dictSize(emptied->watched_keys) == 0) return;
    dictIterator *di = dictGetSafeIterator(emptied->watched_keys);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *key = static_cast<qobj *>(dictGetKey(de));
        // A key that exists on neither side keeps its value, "absent", through the flush or
        // the swap: its watchers may still commit.
        if (dbExists(emptied, key) || (replaced_with != nullptr && dbExists(replaced_with, key)))
            touchClients(static_cast<list *>(dictGetVal(de)));
    }
    dictReleaseIterator(di);
}

bool isWatchedKeyExpired(client *c) {
    listIter li;
    listRewind(c->watched_keys, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const watchedKey *wk = static_cast<watchedKey *>(listNodeValue(ln));
        if (keyIsExpired(wk->db, wk->key)) return true;
    }
    return false;
}

namespace {

void watchKeyModified(client *, quarvDb *db, qobj *key) { touchWatchedKey(db, key); }

void watchDbEmptying(quarvDb *db) { touchAllWatchedKeysInDb(db, nullptr); }

void watchDbsSwapping(quarvDb *db1, quarvDb *db2) {
    touchAllWatchedKeysInDb(db1, db2);
    touchAllWatchedKeysInDb(db2, db1);
}

}  // namespace

const keyspaceListener watchKeyspaceListener = {
    .keyModified = watchKeyModified,
    .dbEmptying = watchDbEmptying,
    .flushing = nullptr,
    .dbsSwapping = watchDbsSwapping,
    .keyReady = nullptr,
    .flushStarting = nullptr,
    .flushEnded = nullptr,
    .dbsSwapped = nullptr,
    .keyEvent = nullptr,
};

// ---- Commands ----

void multiCommand(client *c) {
    serverAssert(GlobalLocksAcquired());
    if (c->flags & CLIENT_IN_MULTI) {
        addReplyError(c, "MULTI calls can not be nested");
        return;
    }
    c->flags.fetch_or(CLIENT_IN_MULTI);
    addReply(c, shared.ok);
}

void discardCommand(client *c) {
    if (!(c->flags & CLIENT_IN_MULTI)) {
        addReplyError(c, "DISCARD without MULTI");
        return;
    }
    discardTransaction(c);
    addReply(c, shared.ok);
}

void watchCommand(client *c) {
    serverAssert(GlobalLocksAcquired());
    if (c->flags & CLIENT_IN_MULTI) {
        addReplyError(c, "WATCH inside MULTI is not allowed");
        return;
    }
    for (int j = 1; j < c->argc; j++) watchForKey(c, c->argv[j]);
    addReply(c, shared.ok);
}

void unwatchCommand(client *c) {
    unwatchAllKeys(c);
    c->flags.fetch_and(~CLIENT_WATCH_TOUCHED);
    addReply(c, shared.ok);
}

namespace {

int (*s_execPermissionCheck)(client *c) = nullptr;

// Why a queued command is no longer allowed, for the reply of its slot.
const char *aclDenialReason(int acl_retval) {
    switch (acl_retval) {
    case ACL_DENIED_KEY: return "no permission to touch the specified keys";
    case ACL_DENIED_CHANNEL: return "no permission to access one of the channels used as arguments";
    case ACL_DENIED_CMD: return "no permission to execute the command or subcommand";
    default: return "no permission";
    }
}

}  // namespace

void setExecPermissionCheck(int (*check)(client *c)) { s_execPermissionCheck = check; }

void execCommand(client *c) {
    serverAssert(GlobalLocksAcquired());
    if (!(c->flags & CLIENT_IN_MULTI)) {
        addReplyError(c, "EXEC without MULTI");
        return;
    }
    // An expired watched key counts as changed even though nothing has deleted it yet.
    if (isWatchedKeyExpired(c)) c->flags.fetch_or(CLIENT_WATCH_TOUCHED);
    if (c->flags & (CLIENT_EXEC_DOOMED | CLIENT_WATCH_TOUCHED)) {
        if (c->flags & CLIENT_EXEC_DOOMED)
            addReplyErrorObject(c, shared.execaborterr);
        else
            addReplyNullArray(c);
        discardTransaction(c);
        return;
    }

    const bool fWasMaster = listLength(g_pserver->masters) == 0;
    const bool fHadNoBlocking = c->flags & CLIENT_NO_BLOCKING;
    // A queued blocking command must answer at once: the transaction cannot wait halfway.
    c->flags.fetch_or(CLIENT_NO_BLOCKING);
    // The transaction will run now: later writes to the watched keys cannot undo that.
    unwatchAllKeys(c);
    serverTL->in_exec = 1;

    qobj **orig_argv = c->argv;
    const int orig_argc = c->argc;
    quarvCommand *orig_cmd = c->cmd;
    const size_t orig_argv_len_sum = c->argv_len_sumActive;
    addReplyArrayLen(c, c->mstate.count);
    for (int j = 0; j < c->mstate.count; j++) {
        multiCmd &mc = c->mstate.commands[j];
        c->argc = mc.argc;
        c->argv = mc.argv;
        c->cmd = mc.cmd;

        // The user's permissions may have changed since the command was queued.
        serverAssert(s_execPermissionCheck != nullptr);
        const int acl_retval = s_execPermissionCheck(c);
        if (acl_retval != ACL_OK) {
            addReplyErrorFormat(c,
                                "-NOPERM ACLs rules changed between the moment the transaction was accumulated "
                                "and the EXEC call. This command is no longer allowed for the following reason: %s",
                                aclDenialReason(acl_retval));
        } else {
            int flags = g_pserver->loading ? CMD_CALL_NONE : CMD_CALL_FULL;
            // A replayed command already reached this node's append-only file and replicas
            // from its origin.
            if (g_subsystemHooks.FInReplicaReplay()) flags &= ~CMD_CALL_PROPAGATE;
            pfnCall(c, flags);
            serverAssert((c->flags & CLIENT_BLOCKED) == 0);
        }

        // The command may have rewritten its arguments; the slot must free what it now holds.
        mc.argc = c->argc;
        mc.argv = c->argv;
        mc.cmd = c->cmd;
    }

    if (!fHadNoBlocking) c->flags.fetch_and(~CLIENT_NO_BLOCKING);
    c->argv = orig_argv;
    c->argc = orig_argc;
    c->cmd = orig_cmd;
    c->argv_len_sumActive = orig_argv_len_sum;
    discardTransaction(c);

    if (g_pserver->propagate_in_transaction) {
        // A change counted for EXEC makes call() propagate it after the transaction's writes.
        g_pserver->dirty++;
        // Turned into a replica halfway: the backlog holds the MULTI but nothing after it, so
        // close the transaction there for the replicas that read it.
        if (fWasMaster && listLength(g_pserver->masters) > 0 && g_pserver->repl_backlog != nullptr) {
            static const char kExec[] = "*1\r\n$4\r\nEXEC\r\n";
            g_subsystemHooks.feedReplicationBacklog(kExec, sizeof(kExec) - 1);
        }
        afterPropagateExec();
    }
    serverTL->in_exec = 0;
}
