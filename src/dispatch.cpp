// Command checks and execution: processCommand's checks, call() with its statistics and
// propagation, and the small commands of the dispatch layer (PING, ECHO, TIME, COMMAND,
// LFENCE).

#include "dispatch.h"

#include "acl.h"
#include "blocked.h"
#include "clientpause.h"
#include "clusterhooks.h"
#include "commands.h"
#include "db.h"
#include "evict.h"
#include "latency.h"
#include "modulehooks.h"
#include "monitor.h"
#include "multi.h"
#include "networking.h"
#include "object.h"
#include "propagate.h"
#include "replies.h"
#include "server.h"
#include "slowlog.h"
#include "subsystemhooks.h"
#include "tracking.h"


#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "monotonic.h"

// ---- Command checks and dispatch ----

namespace {

// A client without a database (none configured) is reported on database 0.
int clientDbId(const client *c) { return c->db != nullptr ? c->db->id : 0; }

// The arguments as the client sent them: original_argv holds them when the command rewrote
// its own, or redacted a secret, for the slow log and the monitors.
qobj **argvAsSent(const client *c, int *argc) {
    *argc = c->original_argv != nullptr ? c->original_argc : c->argc;
    return c->original_argv != nullptr ? c->original_argv : c->argv;
}

constexpr uint64_t kPropagationFlags =
    CLIENT_PROPAGATE_AOF_ALWAYS | CLIENT_PROPAGATE_REPL_ALWAYS | CLIENT_NO_AOF_PROPAGATION | CLIENT_NO_REPL_PROPAGATION;

}  // namespace

void rejectCommand(client *c, qobj *reply, int severity) {
    flagTransaction(c);
    if (c->cmd != nullptr) c->cmd->rejected_calls.fetch_add(1, std::memory_order_relaxed);
    if (c->cmd != nullptr && c->cmd == cserver.execCommand) {
        const sds text = szFromObj(reply);
        execCommandAbort(c, sdsnewlen(text, sdslen(text) >= 2 ? sdslen(text) - 2 : sdslen(text)));
    } else {
        addReplyErrorObject(c, reply, severity);
    }
}

void rejectCommandFormat(client *c, const char *fmt, ...) {
    flagTransaction(c);
    if (c->cmd != nullptr) c->cmd->rejected_calls.fetch_add(1, std::memory_order_relaxed);
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    // The text may quote the client's arguments; a line break would end the reply early.
    sdsmapchars(s, "\r\n", "  ", 2);
    if (c->cmd != nullptr && c->cmd == cserver.execCommand) {
        execCommandAbort(c, s);
    } else {
        addReplyErrorSds(c, s);
    }
}

DiskErrorDenial writeCommandsDeniedByDiskError() {
    if (g_pserver->stop_writes_on_bgsave_err && g_pserver->saveparamslen > 0 &&
        g_pserver->lastbgsave_status == C_ERR)
        return DiskErrorDenial::Snapshot;
    if (g_pserver->aof_state != AOF_OFF) {
        if (g_pserver->aof_last_write_status == C_ERR) return DiskErrorDenial::Aof;
        if (__atomic_load_n(&g_pserver->aof_bio_fsync_status, __ATOMIC_RELAXED) == C_ERR) {
            g_pserver->aof_last_write_errno = __atomic_load_n(&g_pserver->aof_bio_fsync_errno, __ATOMIC_RELAXED);
            return DiskErrorDenial::Aof;
        }
    }
    return DiskErrorDenial::None;
}

namespace {

// An unknown command's reply quotes at most this many bytes of its arguments: a long junk
// request does not come back whole.
constexpr size_t kUnknownCommandArgsQuoted = 128;

// What the checks ask of the command's row, read once when the command is known. EXEC is
// judged by what it will run too: a fact holds for it when it holds for any queued command.
struct CommandTraits {
    explicit CommandTraits(const client *c) : CommandTraits(c->cmd, c->cmd == cserver.execCommand, c->mstate) {}

    const uint64_t flags;  // the row's own
    const bool is_exec;
    const bool is_write;
    const bool is_read;
    const bool is_denyoom;
    const bool is_may_replicate;
    const bool is_denystale;
    const bool is_denyloading;

private:
    CommandTraits(const quarvCommand *cmd, bool fExec, const multiState &ms)
        : flags(cmd->flags),
          is_exec(fExec),
          is_write(withQueued(CMD_WRITE, ms.cmd_flags)),
          is_read(withQueued(CMD_READONLY, ms.cmd_flags)),
          is_denyoom(withQueued(CMD_USE_MEMORY, ms.cmd_flags)),
          is_may_replicate(withQueued(CMD_WRITE | CMD_MAY_REPLICATE, ms.cmd_flags)),
          is_denystale(!(flags & CMD_OK_STALE) || (is_exec && (ms.cmd_inv_flags & CMD_OK_STALE))),
          is_denyloading(!(flags & CMD_OK_LOADING) || (is_exec && (ms.cmd_inv_flags & CMD_OK_LOADING))) {}

    bool withQueued(uint64_t bits, uint64_t queued) const { return (flags & bits) || (is_exec && (queued & bits)); }
};

// Each check below returns true when it has answered the command (refused, redirected, queued
// or blocked it): processCommand then returns without running it.

// QUIT is answered before the lookup: no permission or state keeps a client from leaving.
bool answerQuit(client *c) {
    if (sdsEncodedObject(c->argv[0]) && strcasecmp(szFromObj(c->argv[0]), "quit") == 0) {
        addReply(c, shared.ok);
        c->flags.fetch_or(CLIENT_CLOSE_WHEN_SENT);
        return true;
    }
    return false;
}

quarvCommand *lookupRequestedCommand(client *c) {
    return sdsEncodedObject(c->argv[0]) ? lookupCommandIn(g_pserver->commands, szFromObj(c->argv[0])) : nullptr;
}

bool rejectUnknownCommand(client *c) {
    if (c->cmd != nullptr) return false;
    sds args = sdsempty();
    for (int i = 1; i < c->argc && sdslen(args) < kUnknownCommandArgsQuoted; i++) {
        qobj *arg = getDecodedObject(c->argv[i]);
        const size_t room = kUnknownCommandArgsQuoted - sdslen(args);
        const size_t len = std::min(sdslen(szFromObj(arg)), room);
        args = sdscatlen(args, "`", 1);
        args = sdscatlen(args, szFromObj(arg), len);
        args = sdscatlen(args, "`, ", 3);
        decrRefCount(arg);
    }
    qobj *name = getDecodedObject(c->argv[0]);
    rejectCommandFormat(c, "unknown command `%s`, with args beginning with: %s", szFromObj(name), args);
    decrRefCount(name);
    sdsfree(args);
    return true;
}

bool rejectWrongArity(client *c) {
    if (!commandArityFits(c->cmd, c->argc)) {
        rejectCommandFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return true;
    }
    return false;
}

bool rejectUnauthenticated(client *c, const CommandTraits &cmd) {
    if (authRequired(c) && !(cmd.flags & CMD_NO_AUTH)) {
        rejectCommand(c, shared.noautherr);
        return true;
    }
    return false;
}

// Every refusal is also written to the ACL log.
bool rejectWithoutPermission(client *c) {
    int acl_errpos = 0;
    const int acl_retval = ACLCheckAllPerm(c, &acl_errpos);
    if (acl_retval == ACL_OK) return false;
    addACLLogEntry(c, acl_retval, acl_errpos, nullptr);
    sds msg = ACLDeniedMessage(c->cmd->name, acl_retval);
    rejectCommandFormat(c, "%s", msg);
    sdsfree(msg);
    return true;
}

// In a cluster a command with keys (EXEC for the keys it queued) runs on the node owning their
// slot. The master's stream, and scripts it runs, come already routed.
bool redirectToKeysNode(client *c, const CommandTraits &cmd) {
    const bool fScriptFromMaster = (c->flags & CLIENT_IS_SCRIPT) && g_pserver->lua_caller != nullptr &&
                                   (g_pserver->lua_caller->flags & CLIENT_MASTER);
    if (g_pserver->cluster_enabled && !(c->flags & CLIENT_MASTER) && !fScriptFromMaster &&
        (c->cmd->getkeys_proc != nullptr || (cmd.flags & CMD_MODULE_KEYS_CALLBACK) || c->cmd->firstkey != 0 ||
         cmd.is_exec)) {
        if (getClusterHooks().redirectIfNeeded(c)) {
            c->cmd->rejected_calls.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

// ClientFreed: evicting freed the client itself, which the caller must then leave alone.
enum class MemoryVerdict { Pass, Refused, ClientFreed };

// EXEC, DISCARD and RESET end a transaction.
bool isTransactionEnd(const quarvCommand *cmd, const CommandTraits &traits) {
    return traits.is_exec || cmd == cserver.discardCommand || cmd == cserver.resetCommand;
}

// Evicts down to maxmemory first. When that fails, a command that may use memory is refused,
// and inside MULTI so is every command but those ending the transaction: queuing uses memory.
MemoryVerdict evictOrRejectForMemory(client *c, const CommandTraits &cmd, int callFlags) {
    if (g_pserver->maxmemory && !(callFlags & CMD_CALL_ASYNC) && !g_pserver->lua_timedout) {
        const bool out_of_memory = performEvictions(false) == EVICT_FAIL;
        // Trimming output buffers may have freed this very client.
        if (serverTL->current_client == nullptr) return MemoryVerdict::ClientFreed;
        bool reject_cmd_on_oom = cmd.is_denyoom;
        if ((c->flags & CLIENT_IN_MULTI) && !isTransactionEnd(c->cmd, cmd)) reject_cmd_on_oom = true;
        if (out_of_memory && reject_cmd_on_oom) {
            rejectCommand(c, shared.oomerr);
            return MemoryVerdict::Refused;
        }
        // A script about to run learns whether its own writes would be refused.
        if (c->cmd == cserver.evalCommand || c->cmd == cserver.evalshaCommand) g_pserver->lua_oom = out_of_memory;
    }
    return MemoryVerdict::Pass;
}

// A master whose last save or append-only write failed refuses writes until persistence works
// again. PING (and its replication twin, by handler) is refused too, so a health check sees it.
bool rejectOnDiskError(client *c, const CommandTraits &cmd) {
    const DiskErrorDenial denial = writeCommandsDeniedByDiskError();
    if (denial != DiskErrorDenial::None && listLength(g_pserver->masters) == 0 &&
        (cmd.is_write || c->cmd->proc == pingCommand)) {
        if (denial == DiskErrorDenial::Snapshot) {
            rejectCommand(c, shared.bgsaveerr);
        } else {
            rejectCommandFormat(c, "-MISCONF Errors writing to the AOF file: %s",
                                strerror(g_pserver->aof_last_write_errno));
        }
        return true;
    }
    return false;
}

// min-replicas-to-write: a master without enough replicas in time refuses writes.
bool rejectWithoutGoodReplicas(client *c, const CommandTraits &cmd) {
    if (listLength(g_pserver->masters) == 0 && g_pserver->repl_min_slaves_to_write &&
        g_pserver->repl_min_slaves_max_lag && cmd.is_write &&
        g_pserver->repl_good_slaves_count < g_pserver->repl_min_slaves_to_write) {
        rejectCommand(c, shared.noreplicaserr);
        return true;
    }
    return false;
}

bool rejectWriteOnReadOnlyReplica(client *c, const CommandTraits &cmd) {
    if (listLength(g_pserver->masters) > 0 && g_pserver->repl_slave_ro && !(c->flags & CLIENT_MASTER) &&
        cmd.is_write) {
        rejectCommand(c, shared.roslaveerr);
        return true;
    }
    return false;
}

// The commands a subscribed client may still send under the second protocol version, where its
// connection carries the pushes (QUIT is answered before any check).
bool isPubSubContextCommand(const quarvCommand *cmd) {
    return cmd == cserver.pingCommand || cmd == cserver.subscribeCommand || cmd == cserver.unsubscribeCommand ||
           cmd == cserver.psubscribeCommand || cmd == cserver.punsubscribeCommand || cmd == cserver.resetCommand;
}

bool rejectOutsidePubSubContext(client *c) {
    if ((c->flags & CLIENT_PUBSUB_MODE) && c->qsp == 2 && !isPubSubContextCommand(c->cmd)) {
        rejectCommandFormat(c,
                            "Can't execute '%s': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are "
                            "allowed in this context",
                            c->cmd->name);
        return true;
    }
    return false;
}

// A replica cut off from its master serves only ok-stale commands unless
// replica-serve-stale-data says otherwise; an active replica still answers its peers' SYNC.
bool rejectStaleData(client *c, const CommandTraits &cmd) {
    if (listLength(g_pserver->masters) > 0 && g_subsystemHooks.FBrokenLinkToMaster(nullptr) &&
        !g_pserver->repl_serve_stale_data && cmd.is_denystale &&
        !(g_pserver->fActiveReplica && c->cmd == cserver.syncCommand) && !g_subsystemHooks.FInReplicaReplay()) {
        rejectCommand(c, shared.masterdownerr);
        return true;
    }
    return false;
}

bool rejectWhileLoading(client *c, const CommandTraits &cmd) {
    // A file load (1) runs before any master link exists: an RREPLAY then can only be the
    // append-only file's, whose command must run.
    if (g_pserver->loading && cmd.is_denyloading && !g_pserver->fWriteDuringActiveLoad &&
        !(g_pserver->loading == 2 && g_pserver->fActiveReplica && cmd.is_read) &&
        !(g_pserver->loading == 1 && g_subsystemHooks.FInReplicaReplay())) {
        rejectCommand(c, shared.loadingerr, ERR_LEVEL_WARNING);
        return true;
    }
    return false;
}

// While a script runs past its time limit only what can end it (SCRIPT KILL, SHUTDOWN NOSAVE),
// connection set-up (AUTH, HELLO, REPLCONF) and transaction framing get through.
bool rejectDuringTimedOutScript(client *c) {
    if (!g_pserver->lua_timedout) return false;
    const char *name = c->cmd->name;
    const auto firstLetterOfArg = [c]() -> int {
        if (c->argc != 2 || !sdsEncodedObject(c->argv[1]) || sdslen(szFromObj(c->argv[1])) == 0) return 0;
        return tolower(static_cast<unsigned char>(szFromObj(c->argv[1])[0]));
    };
    const bool allowed = !strcasecmp(name, "auth") || !strcasecmp(name, "hello") ||
                         !strcasecmp(name, "replconf") || !strcasecmp(name, "multi") ||
                         !strcasecmp(name, "discard") || !strcasecmp(name, "watch") ||
                         !strcasecmp(name, "unwatch") || !strcasecmp(name, "reset") ||
                         (!strcasecmp(name, "shutdown") && firstLetterOfArg() == 'n') ||
                         (!strcasecmp(name, "script") && firstLetterOfArg() == 'k');
    if (!allowed) {
        rejectCommand(c, shared.slowscripterr);
        return true;
    }
    return false;
}

// A connection that became a replica's link only takes replication commands.
bool rejectKeyspaceAccessFromReplica(client *c, const CommandTraits &cmd) {
    if ((c->flags & CLIENT_SLAVE) && (cmd.is_may_replicate || cmd.is_write || cmd.is_read)) {
        rejectCommandFormat(c, "Replica can't interract with the keyspace");
        return true;
    }
    return false;
}

// A paused client waits blocked until the pause ends; replicas are never paused.
bool blockWhilePaused(client *c, const CommandTraits &cmd) {
    if (!(c->flags & CLIENT_SLAVE) && (g_pserver->client_pause_type == CLIENT_PAUSE_ALL ||
                                       (g_pserver->client_pause_type == CLIENT_PAUSE_WRITE && cmd.is_may_replicate))) {
        c->bpop.timeout = 0;
        blockClient(c, BLOCKED_PAUSE);
        return true;
    }
    return false;
}

// Inside MULTI a command is queued for EXEC; those that end the transaction, and MULTI and
// WATCH, run at once instead.
bool queueInsideMulti(client *c, const CommandTraits &cmd) {
    if ((c->flags & CLIENT_IN_MULTI) && !isTransactionEnd(c->cmd, cmd) && c->cmd != cserver.multiCommand &&
        c->cmd != cserver.watchCommand) {
        queueMultiCommand(c);
        addReply(c, shared.queued);
        return true;
    }
    return false;
}

void runCommand(client *c, const CommandTraits &cmd, int callFlags) {
    const bool fFlushAround = cmd.flags & (CMD_MODULE_COMMAND | CMD_ADMIN);
    if (fFlushAround) g_subsystemHooks.flushReplBacklogToClients();
    call(c, callFlags);
    // The stream's offset moves under the global lock; a read run without it wrote nothing, so
    // the client's last write stays where it was.
    if (!(callFlags & CMD_CALL_ASYNC)) c->woff = g_pserver->master_repl_offset;
    if (fFlushAround) g_subsystemHooks.flushReplBacklogToClients();
    if (!(callFlags & CMD_CALL_ASYNC)) handleClientsBlockedOnKeys();
}

}  // namespace

// The checks run in this order, and the first that answers the command ends it: the order
// decides which of several refusals a client sees, and which side effects (ACL log, doomed
// transaction, evictions) happen.
int processCommand(client *c, int callFlags) {
    if (c->conn != nullptr) serverAssert(FCorrectThread(c));
    serverAssert((callFlags & CMD_CALL_ASYNC) || GlobalLocksAcquired());
    if (callFlags & CMD_CALL_ASYNC) {
        // Without the lock only this thread's own state is ours to read: the lock holder may be
        // running an EXEC or a script at this moment.
        serverAssert(!serverTL->in_exec);
        serverAssert(!serverTL->in_eval);
    } else if (!g_pserver->lua_timedout) {
        serverAssert(!g_pserver->propagate_in_transaction);
        serverAssert(!serverTL->in_exec);
        serverAssert(!serverTL->in_eval);
    }

    // The asynchronous path only takes commands while no filter is registered.
    if (!(callFlags & CMD_CALL_ASYNC)) getModuleHooks().filterCommand(c);
    if (answerQuit(c)) return C_ERR;

    c->cmd = c->lastcmd = lookupRequestedCommand(c);
    if (rejectUnknownCommand(c)) return C_OK;
    if (rejectWrongArity(c)) return C_OK;

    const CommandTraits cmd(c);
    if (rejectUnauthenticated(c, cmd)) return C_OK;
    if (rejectWithoutPermission(c)) return C_OK;
    if (redirectToKeysNode(c, cmd)) return C_OK;
    switch (evictOrRejectForMemory(c, cmd, callFlags)) {
    case MemoryVerdict::ClientFreed: return C_ERR;
    case MemoryVerdict::Refused: return C_OK;
    case MemoryVerdict::Pass: break;
    }
    // The keys this command reads may join the tracking table: bring it within its limit first.
    if (g_pserver->tracking_clients > 0 && !(callFlags & CMD_CALL_ASYNC)) trackingLimitUsedSlots();
    if (rejectOnDiskError(c, cmd)) return C_OK;
    if (rejectWithoutGoodReplicas(c, cmd)) return C_OK;
    if (rejectWriteOnReadOnlyReplica(c, cmd)) return C_OK;
    if (rejectOutsidePubSubContext(c)) return C_OK;
    if (rejectStaleData(c, cmd)) return C_OK;
    if (rejectWhileLoading(c, cmd)) return C_OK;
    if (rejectDuringTimedOutScript(c)) return C_OK;
    if (rejectKeyspaceAccessFromReplica(c, cmd)) return C_OK;
    if (blockWhilePaused(c, cmd)) return C_OK;
    if (queueInsideMulti(c, cmd)) return C_OK;

    runCommand(c, cmd, callFlags);
    return C_OK;
}

// ---- The slow log and the error table ----

void slowlogPushCurrentCommand(client *c, quarvCommand *cmd, long long duration) {
    if (cmd->flags & CMD_NO_SLOWLOG) return;
    int argc;
    qobj **argv = argvAsSent(c, &argc);
    slowlogPushEntryIfNeeded(c, argv, argc, duration);
}

void resetErrorTableStats() {
    serverAssert(GlobalLocksAcquired());
    raxFreeWithCallback(g_pserver->errors, zfree);
    g_pserver->errors = raxNew();
}

// ---- call() and its stages ----
//
// call() runs a command in five stages: prepare, run, record, propagate, restore. Under the
// global lock every stage does its full part; a read run without the lock (CMD_CALL_ASYNC)
// skips what only the lock makes safe. Each path is spelled out in call() on its own.

namespace {

// What call() carries from before the command to after it.
struct CallFrame {
    // The command as called: it may rewrite c->cmd while it runs, but the statistics and the
    // slow-log entry belong to the command the client sent.
    quarvCommand *const real_cmd;
    // The propagation flags of an enclosing call (EXEC, a script), put back after this command.
    const uint64_t client_old_flags;
    // Under the lock: the enclosing command's queued ops, set aside while this one queues its own.
    quarvOpArray prev_also_propagate{};
    // Under the lock: the change count before the command, then the changes it made. A call
    // without the lock changes nothing, so it stays 0.
    long long dirty = 0;
    long long duration = 0;  // microseconds
};

// Prepare, both paths.
CallFrame prepareCall(client *c) {
    quarvCommand *real_cmd = c->cmd;
    if (real_cmd->flags & CMD_CATEGORY_REPLICATION) {
        g_subsystemHooks.flushReplBacklogToClients();
        ProcessPendingAsyncWrites();
    }

    CallFrame frame{real_cmd, c->flags.load(std::memory_order_relaxed)};
    c->flags.fetch_and(~kPropagationFlags);
    serverTL->prev_err_count = serverTL->stat_total_error_replies;
    serverTL->fixed_time_expire++;
    return frame;
}

// Prepare under the lock: the command may change data and queue ops of its own.
CallFrame prepareLockedCall(client *c) {
    CallFrame frame = prepareCall(c);
    frame.prev_also_propagate = g_pserver->also_propagate;
    quarvOpArrayInit(&g_pserver->also_propagate);
    frame.dirty = g_pserver->dirty;
    // A stamp orders changes; a read off the lock changes nothing and would only make the
    // threads fight over the stamp's cache line.
    incrementMvccTstamp();
    return frame;
}

// Run, both paths.
void runCall(client *c, CallFrame &frame) {
    const monotime call_start = getMonotonicUs();
    try {
        c->cmd->proc(c);
    } catch (qobj *o) {
        addReply(c, o);
    } catch (const char *sz) {
        // The thrown text may quote the client's input.
        addReplyErrorFormat(c, "%s", sz);
    }
    serverTL->commandsExecuted++;
    frame.duration = static_cast<long long>(getMonotonicUs() - call_start);
    c->duration = frame.duration;
}

// Run under the lock: the changes are counted the moment the command returns.
void countChanges(client *c, CallFrame &frame) {
    frame.dirty = g_pserver->dirty - frame.dirty;
    if (frame.dirty < 0) frame.dirty = 0;
    // Under the lock the command saw (or made) the live state: the client's later snapshot
    // reads must not show it anything older, whether it wrote or only read.
    c->mvccCheckpoint = getMvccTstamp();
}

// Run, both paths: what the command left on its client and, for a script's command, its caller.
void settleRun(client *c, const CallFrame &frame) {
    if (serverTL->stat_total_error_replies > serverTL->prev_err_count)
        frame.real_cmd->failed_calls.fetch_add(1, std::memory_order_relaxed);

    if (c->flags & CLIENT_CLOSE_AFTER_CMD) {
        c->flags.fetch_and(~CLIENT_CLOSE_AFTER_CMD);
        c->flags.fetch_or(CLIENT_CLOSE_WHEN_SENT);
    }

    if ((c->flags & CLIENT_IS_SCRIPT) && g_pserver->lua_caller != nullptr) {
        const uint64_t force = c->flags & (CLIENT_PROPAGATE_REPL_ALWAYS | CLIENT_PROPAGATE_AOF_ALWAYS);
        if (force) g_pserver->lua_caller->flags.fetch_or(force);
    }
}

// Record: which of the slow log, latency samples and statistics this call feeds. A script
// replayed while loading is not timed or counted as if a client had sent its commands.
int recordedParts(const client *c, int flags) {
    if (g_pserver->loading && (c->flags & CLIENT_IS_SCRIPT)) flags &= ~(CMD_CALL_LOG_SLOW | CMD_CALL_COUNT_STATS);
    return flags;
}

// Record, both paths.
void recordLatencyAndSlowlog(client *c, int flags, const CallFrame &frame) {
    if (!(flags & CMD_CALL_LOG_SLOW)) return;
    // The latency monitor and the slow log are shared, so a command run without the global
    // lock takes it here, but only when one of them will record this call: most calls are
    // under both thresholds. The thresholds are read before the lock; a command that races a
    // CONFIG SET of them may be judged by either value.
    const long long latency_threshold = loadSettingRelaxed(g_pserver->latency_monitor_threshold);
    const long long slowlog_threshold = loadSettingRelaxed(g_pserver->slowlog_log_slower_than);
    const bool latency_sample = latency_threshold != 0 && frame.duration / 1000 >= latency_threshold;
    const bool slowlog_entry = !(c->flags & CLIENT_BLOCKED) && !(frame.real_cmd->flags & CMD_NO_SLOWLOG) &&
                               slowlog_threshold >= 0 && frame.duration >= slowlog_threshold;
    if (latency_sample || slowlog_entry) {
        AeLocker locker;
        if (c->lock.fOwnLock())
            locker.arm(c);
        else
            locker.arm(nullptr);
        const char *latency_event = (frame.real_cmd->flags & CMD_FAST) ? "fast-command" : "command";
        if (latency_sample) latencyAddSampleIfNeeded(latency_event, frame.duration / 1000);
        if (slowlog_entry) slowlogPushCurrentCommand(c, frame.real_cmd, frame.duration);
    }
}

// Record under the lock: the monitors see the command as the client sent it.
void feedMonitorsWithCall(client *c) {
    if (c->cmd->flags & (CMD_NO_MONITOR | CMD_ADMIN)) return;
    int argc;
    qobj **argv = argvAsSent(c, &argc);
    replicationFeedMonitors(c, g_pserver->monitors, clientDbId(c), argv, argc);
}

// Record, both paths: the arguments as sent served the slow log and the monitors; a blocked
// client keeps them for the entry it logs when it is served.
void releaseArgvAsSent(client *c) {
    if (!(c->flags & CLIENT_BLOCKED)) freeClientOriginalArgv(c);
}

// Record, both paths.
void recordCommandStats(int flags, const CallFrame &frame) {
    if (flags & CMD_CALL_COUNT_STATS) {
        frame.real_cmd->microseconds.fetch_add(frame.duration, std::memory_order_relaxed);
        frame.real_cmd->calls.fetch_add(1, std::memory_order_relaxed);
    }
}

// Propagate, both paths: the command itself, when it changed something or was told to go, to
// the targets both it and the caller allow. Then the enclosing call's flags come back.
void propagateCall(client *c, int flags, const CallFrame &frame) {
    constexpr uint64_t kPreventBoth = CLIENT_NO_AOF_PROPAGATION | CLIENT_NO_REPL_PROPAGATION;
    if ((flags & CMD_CALL_PROPAGATE) && (c->flags & kPreventBoth) != kPreventBoth) {
        int targets = frame.dirty > 0 ? (PROPAGATE_TO_AOF | PROPAGATE_TO_REPLICAS) : PROPAGATE_NONE;
        if (c->flags & CLIENT_PROPAGATE_REPL_ALWAYS) targets |= PROPAGATE_TO_REPLICAS;
        if (c->flags & CLIENT_PROPAGATE_AOF_ALWAYS) targets |= PROPAGATE_TO_AOF;
        if ((c->flags & CLIENT_NO_REPL_PROPAGATION) || !(flags & CMD_CALL_TO_REPLICAS))
            targets &= ~PROPAGATE_TO_REPLICAS;
        if ((c->flags & CLIENT_NO_AOF_PROPAGATION) || !(flags & CMD_CALL_TO_AOF)) targets &= ~PROPAGATE_TO_AOF;
        if ((c->cmd->flags & CMD_NOPROP) && g_pserver->fActiveReplica) targets &= ~PROPAGATE_TO_REPLICAS;
        if (targets != PROPAGATE_NONE && !(c->cmd->flags & CMD_MODULE_COMMAND))
            propagate(c->cmd, clientDbId(c), c->argv, c->argc, targets);
    }

    c->flags.fetch_and(~kPropagationFlags);
    c->flags.fetch_or(frame.client_old_flags & kPropagationFlags);
}

// Propagate under the lock: the ops the command queued with alsoPropagate, after it and in
// their order, in one MULTI/EXEC when there are several and no transaction already holds them.
void propagateQueuedOps(client *c, int flags, CallFrame &frame) {
    quarvOpArray &ops = g_pserver->also_propagate;
    if (ops.numops > 0) {
        if (flags & CMD_CALL_PROPAGATE) {
            const int dbid = clientDbId(c);
            const bool fWrap = ops.numops > 1 && !(c->cmd->flags & CMD_MODULE_COMMAND) &&
                               !(c->flags & CLIENT_IN_MULTI) && !(flags & CMD_CALL_NO_MULTI_WRAP);
            if (fWrap) execCommandPropagateMulti(dbid);
            for (int j = 0; j < ops.numops; j++) {
                quarvOp &op = ops.ops[j];
                int target = op.target;
                if (!(flags & CMD_CALL_TO_AOF)) target &= ~PROPAGATE_TO_AOF;
                if (!(flags & CMD_CALL_TO_REPLICAS)) target &= ~PROPAGATE_TO_REPLICAS;
                if (target) propagate(op.cmd, op.dbid, op.argv, op.argc, target);
            }
            if (fWrap) execCommandPropagateExec(dbid);
        }
        quarvOpArrayFree(&ops);
    }
    // Put back the outer command's ops whether or not this one queued any.
    g_pserver->also_propagate = frame.prev_also_propagate;

    // A pause made inside a transaction lets that transaction's writes through to the end of
    // its EXEC only.
    if (!serverTL->in_exec) g_pserver->client_pause_in_transaction = 0;
}

// Restore, both paths.
void restoreAfterCall(client *c) {
    if (c->cmd->flags & CMD_READONLY) {
        client *caller = ((c->flags & CLIENT_IS_SCRIPT) && g_pserver->lua_caller != nullptr) ? g_pserver->lua_caller : c;
        if ((caller->flags & CLIENT_TRACKING_ON) && !(caller->flags & CLIENT_TRACKING_BROADCAST))
            trackingRememberKeys(caller);
    }

    g_pserver->stat_numcommands.fetch_add(1, std::memory_order_relaxed);
    serverTL->fixed_time_expire--;
    serverTL->prev_err_count = serverTL->stat_total_error_replies;
}

// Restore under the lock.
void recordPeakMemory() {
    const size_t used = zmalloc_used_memory();
    if (used > g_pserver->stat_peak_memory) g_pserver->stat_peak_memory = used;
}

}  // namespace

void call(client *c, int flags) {
    serverAssert(((flags & CMD_CALL_ASYNC) && (c->cmd->flags & CMD_READONLY)) || GlobalLocksAcquired());

    if (flags & CMD_CALL_ASYNC) {
        // A read without the global lock changes nothing: no change count, stamp or queued
        // ops. It cannot pause clients either, and the monitors, the pause flag and the peak
        // memory are the lock's, so it leaves them alone.
        CallFrame frame = prepareCall(c);
        runCall(c, frame);
        settleRun(c, frame);
        const int recorded = recordedParts(c, flags);
        recordLatencyAndSlowlog(c, recorded, frame);
        releaseArgvAsSent(c);
        recordCommandStats(recorded, frame);
        propagateCall(c, flags, frame);
        restoreAfterCall(c);
        return;
    }

    CallFrame frame = prepareLockedCall(c);
    runCall(c, frame);
    countChanges(c, frame);
    settleRun(c, frame);
    const int recorded = recordedParts(c, flags);
    recordLatencyAndSlowlog(c, recorded, frame);
    feedMonitorsWithCall(c);
    releaseArgvAsSent(c);
    recordCommandStats(recorded, frame);
    propagateCall(c, flags, frame);
    propagateQueuedOps(c, flags, frame);
    restoreAfterCall(c);
    recordPeakMemory();
}

// ---- PING, ECHO, TIME, COMMAND and LFENCE ----

void pingCommand(client *c) {
    // The table's arity lets any count through; only one message is allowed.
    if (c->argc > 2) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }
    if (g_pserver->soft_shutdown &&
        !(c->flags & (CLIENT_SLAVE | CLIENT_MASTER | CLIENT_IS_MONITOR | CLIENT_BLOCKED))) {
        addReplyError(c, "-SHUTDOWN PENDING");
        return;
    }
    if ((c->flags & CLIENT_PUBSUB_MODE) && c->qsp == 2) {
        addReply(c, shared.mbulkhdr[2]);
        addReplyBulkCBuffer(c, "pong", 4);
        if (c->argc == 1)
            addReplyBulkCBuffer(c, "", 0);
        else
            addReplyBulk(c, c->argv[1]);
    } else if (c->argc == 1) {
        addReply(c, shared.pong);
    } else {
        addReplyBulk(c, c->argv[1]);
    }
}

void echoCommand(client *c) { addReplyBulk(c, c->argv[1]); }

void timeCommand(client *c) {
    // The wall clock now, not the cached time.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    addReplyArrayLen(c, 2);
    addReplyBulkLongLong(c, tv.tv_sec);
    addReplyBulkLongLong(c, tv.tv_usec);
}

void addReplyCommand(client *c, quarvCommand *cmd) {
    if (cmd == nullptr) {
        addReplyNull(c);
        return;
    }
    addReplyArrayLen(c, 7);
    addReplyBulkCString(c, cmd->name);
    addReplyLongLong(c, cmd->arity);

    const bool fMovable = commandHasMovableKeys(cmd);
    long nflags = fMovable ? 1 : 0;
    for (const commandFlagName &f : commandFlagNames) nflags += (cmd->flags & f.flag) ? 1 : 0;
    addReplySetLen(c, nflags);
    for (const commandFlagName &f : commandFlagNames) {
        if (cmd->flags & f.flag) addReplyStatus(c, f.name);
    }
    if (fMovable) addReplyStatus(c, "movablekeys");

    addReplyLongLong(c, cmd->firstkey);
    addReplyLongLong(c, cmd->lastkey);
    addReplyLongLong(c, cmd->keystep);

    addReplyCommandCategories(c, cmd);
}

void commandCommand(client *c) {
    const char *sub = c->argc >= 2 ? szFromObj(c->argv[1]) : nullptr;
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        static const char *const help[] = {
            "(no subcommand)",
            "    Return details about all Tamzo commands.",
            "COUNT",
            "    Return the total number of commands in this Tamzo server.",
            "GETKEYS <full-command>",
            "    Return the keys from a full Tamzo command.",
            "INFO [<command-name> ...]",
            "    Return details about multiple Tamzo commands.",
            nullptr,
        };
        addReplyHelp(c, help);
    } else if (c->argc == 1) {
        addReplyArrayLen(c, dictSize(g_pserver->commands));
        dictIterator *di = dictGetIterator(g_pserver->commands);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) addReplyCommand(c, static_cast<quarvCommand *>(dictGetVal(de)));
        dictReleaseIterator(di);
    } else if (!strcasecmp(sub, "info")) {
        addReplyArrayLen(c, c->argc - 2);
        for (int i = 2; i < c->argc; i++) {
            addReplyCommand(c, sdsEncodedObject(c->argv[i]) ? lookupCommandIn(g_pserver->commands, szFromObj(c->argv[i]))
                                                            : nullptr);
        }
    } else if (!strcasecmp(sub, "count") && c->argc == 2) {
        addReplyLongLong(c, dictSize(g_pserver->commands));
    } else if (!strcasecmp(sub, "getkeys") && c->argc >= 3) {
        quarvCommand *cmd =
            sdsEncodedObject(c->argv[2]) ? lookupCommandIn(g_pserver->commands, szFromObj(c->argv[2])) : nullptr;
        getKeysResult result = GETKEYS_RESULT_INIT;
        int numkeys;
        if (cmd == nullptr) {
            addReplyError(c, "Invalid command specified");
        } else if (!commandHasMovableKeys(cmd) && cmd->getkeys_proc == nullptr && cmd->firstkey == 0) {
            addReplyError(c, "The command has no key arguments");
        } else if (!commandArityFits(cmd, c->argc - 2)) {
            addReplyError(c, "Invalid number of arguments specified for command");
        } else if ((numkeys = getKeysFromCommand(cmd, c->argv + 2, c->argc - 2, &result)) == 0) {
            addReplyError(c, "Invalid arguments specified for command");
        } else {
            addReplyArrayLen(c, numkeys);
            for (int j = 0; j < numkeys; j++) addReplyBulk(c, getKeysResultKey(&result, c->argv + 2, j));
        }
        getKeysFreeResult(&result);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

void lfenceCommand(client *c) {
    c->mvccCheckpoint = getMvccTstamp();
    addReply(c, shared.ok);
}
