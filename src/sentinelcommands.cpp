// The sentinel's commands: SENTINEL and its subcommands, INFO, ROLE and PUBLISH.

#include "sentinelcommands.h"

#include <cstring>
#include <string>

#include "adlist.h"
#include "config.h"
#include "info.h"
#include "object.h"
#include "replies.h"
#include "sentinel.h"
#include "sentineldiscovery.h"
#include "sentinelfailover.h"
#include "sentinellinks.h"
#include "sentinelscripts.h"
#include "server.h"
#include "serverlog.h"
#include "util.h"

// ---- Scripts and failure simulation ----

static void sentinelPendingScriptsCommand(client *c) {
    // Read once, so that the run time and delay of every job in the reply are measured from the
    // same instant.
    const mstime_t now = mstime();
    addReplyArrayLen(c, static_cast<long>(listLength(sentinel.scripts_queue)));
    listIter li;
    listRewind(sentinel.scripts_queue, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        const sentinelScriptJob *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        const bool running = (sj->flags & SENTINEL_SCRIPT_RUNNING) != 0;
        // The pairs are argv, flags, pid, one of run-time or run-delay, and retry-num. The two
        // branches below write one pair each, so the length stays 5 for running and waiting jobs
        // alike. A new pair has to raise this number too.
        addReplyMapLen(c, 5);
        addReplyBulkCString(c, "argv");
        // The argument vector ends in a null pointer and carries no count. It is counted first
        // because an array's length goes out before its elements.
        int argc = 0;
        while (sj->argv[argc] != nullptr) argc++;
        addReplyArrayLen(c, argc);
        for (int j = 0; j < argc; j++) addReplyBulkCString(c, sj->argv[j]);
        addReplyBulkCString(c, "flags");
        addReplyBulkCString(c, running ? "running" : "scheduled");
        addReplyBulkCString(c, "pid");
        addReplyBulkLongLong(c, sj->pid);
        // A running job shows how long it has run, and a waiting one how long until it is due.
        // With now at 3000, a start time of 5000 gives a run-delay of 2000. A start time of 0 or
        // one already past gives 0, never a negative number.
        if (running) {
            addReplyBulkCString(c, "run-time");
            addReplyBulkLongLong(c, now - sj->start_time);
        } else {
            addReplyBulkCString(c, "run-delay");
            addReplyBulkLongLong(c, sj->start_time != 0 && sj->start_time > now ? sj->start_time - now : 0);
        }
        addReplyBulkCString(c, "retry-num");
        addReplyBulkLongLong(c, sj->retry_num);
    }
}

// Sets which simulated crashes are armed. The modes of one call are joined with OR, so both can be
// armed together.
static void sentinelSimulateFailureCommand(client *c) {
    // Starting from zero makes each call replace the earlier choice instead of adding to it. A
    // call without any mode therefore disarms the simulation and still answers OK.
    sentinel.simfailure_flags = 0;
    // Words 0 and 1 are SENTINEL and the subcommand, so the modes begin at index 2.
    for (int j = 2; j < c->argc; j++) {
        const char *mode = szFromObj(c->argv[j]);
        if (!strcasecmp(mode, "crash-after-election")) {
            sentinel.simfailure_flags |= SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION;
            serverLog(
                LL_WARNING,
                "Failure simulation: this Sentinel will crash after being successfully elected as failover leader");
        } else if (!strcasecmp(mode, "crash-after-promotion")) {
            sentinel.simfailure_flags |= SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION;
            serverLog(LL_WARNING,
                      "Failure simulation: this Sentinel will crash after promoting the selected replica to master");
        } else if (!strcasecmp(mode, "help")) {
            // Help is a complete reply of its own, so the command returns here and the final OK is
            // not sent on top of it.
            addReplyArrayLen(c, 2);
            addReplyBulkCString(c, "crash-after-election");
            addReplyBulkCString(c, "crash-after-promotion");
            return;
        } else {
            addReplyError(c, "Unknown failure simulation specified");
            return;
        }
    }
    addReply(c, shared.ok);
}

// ---- Replies ----

static void addReplySentinelQuarvInstance(client *c, sentinelQuarvInstance *ri) {
    // One reading of the clock serves all the ages below, so they can be compared with each other
    // within a reply.
    const mstime_t now = mstime();
    // Which pairs are written depends on the record's flags, so the map's length is known only at
    // the end. It is counted here and filled into the deferred slot by the last statement.
    int fields = 0;
    replyDeferred mbl = addReplyDeferredLen(c);
    // Writes one key and its value and counts the pair. Everything in this map has to go through
    // field or number: a pair written directly would leave the announced length too small and put
    // the client out of step with the replies.
    auto field = [&](const char *name, const char *value) {
        addReplyBulkCString(c, name);
        addReplyBulkCString(c, value);
        fields++;
    };
    // The temporary string lives until the whole call to field has ended, so the pointer from
    // c_str stays valid while it is used.
    auto number = [&](const char *name, long long value) { field(name, std::to_string(value).c_str()); };

    field("name", ri->name);
    field("ip", announceSentinelAddr(ri->addr));
    number("port", ri->addr->port);
    // The run id can still be null, in which case the key stays in the map with an empty value.
    field("runid", ri->runid != nullptr ? ri->runid : "");

    // Output words in the order they are listed to clients. The row with bit 0 stands for no flag
    // of the record: its state is read from the link instead.
    static const struct {
        int bit;
        const char *word;
    } kFlagWords[] = {{SRI_S_DOWN, "s_down"},
                      {SRI_O_DOWN, "o_down"},
                      {SRI_MASTER, "master"},
                      {SRI_SLAVE, "slave"},
                      {SRI_SENTINEL, "sentinel"},
                      {0, "disconnected"},
                      {SRI_MASTER_DOWN, "master_down"},
                      {SRI_FAILOVER_IN_PROGRESS, "failover_in_progress"},
                      {SRI_PROMOTED, "promoted"},
                      {SRI_RECONF_SENT, "reconf_sent"},
                      {SRI_RECONF_INPROG, "reconf_inprog"},
                      {SRI_RECONF_DONE, "reconf_done"},
                      {SRI_FORCE_FAILOVER, "force_failover"},
                      {SRI_SCRIPT_KILL_SENT, "script_kill_sent"}};
    sds flags = sdsempty();
    for (const auto &f : kFlagWords) {
        // Masking with 0 would never be true, so the "disconnected" row needs its own test on the
        // link. All the other rows test the record's flags.
        const bool set = f.bit == 0 ? ri->link->disconnected != 0 : (ri->flags & f.bit) != 0;
        if (!set) continue;
        // The comma goes in only when a word is already there. A master that is subjectively down
        // over a live link gives "s_down,master". The append calls may move the string, so their
        // result has to be assigned back.
        if (sdslen(flags) != 0) flags = sdscatlen(flags, ",", 1);
        flags = sdscat(flags, f.word);
    }
    field("flags", flags);
    sdsfree(flags);

    number("link-pending-commands", ri->link->pending_commands);
    number("link-refcount", ri->link->refcount);
    if (ri->flags & SRI_FAILOVER_IN_PROGRESS) {
        // Indexed by the numeric failover state, so the order of the words must follow the values
        // of the states. State 2, for example, is shown as "select_slave".
        static const char *const states[] = {"none",          "wait_start",     "select_slave", "send_slaveof_noone",
                                             "wait_promotion", "reconf_slaves", "update_config"};
        const int s = ri->failover_state;
        // The bounds check comes before the lookup, so a value outside the table is shown as
        // "unknown" and never used as an index.
        field("failover-state", s >= 0 && s <= SENTINEL_FAILOVER_STATE_UPDATE_CONFIG ? states[s] : "unknown");
    }
    // The time fields are ages in milliseconds and not timestamps. A ping time of 0 means there is
    // nothing to measure from, and is reported as 0 instead of the whole clock value.
    number("last-ping-sent", ri->link->act_ping_time ? now - ri->link->act_ping_time : 0);
    number("last-ok-ping-reply", now - ri->link->last_avail_time);
    number("last-ping-reply", now - ri->link->last_pong_time);
    // These two appear only while the matching flag is set, since the start times have a meaning
    // only then. Clients must not expect the keys in each reply.
    if (ri->flags & SRI_S_DOWN) number("s-down-time", now - ri->s_down_since_time);
    if (ri->flags & SRI_O_DOWN) number("o-down-time", now - ri->o_down_since_time);
    number("down-after-milliseconds", ri->down_after_period);

    if (ri->flags & (SRI_MASTER | SRI_SLAVE)) {
        // Zero in info_refresh means no refresh has been recorded, so the age is given as 0. An
        // age of 0 can thus mean "just now" or "not yet".
        number("info-refresh", ri->info_refresh ? now - ri->info_refresh : 0);
        // The role the instance itself reported, which can differ from the master or slave flag it
        // is listed under.
        field("role-reported", ri->role_reported == SRI_MASTER ? "master" : "slave");
        number("role-reported-time", now - ri->role_reported_time);
    }
    if (ri->flags & SRI_MASTER) {
        // Converted straight from its own type, without passing through the long long parameter of
        // number. The replication offset and the leader epoch below are handled the same way.
        field("config-epoch", std::to_string(ri->config_epoch).c_str());
        number("num-slaves", static_cast<long long>(dictSize(ri->slaves)));
        number("num-other-sentinels", static_cast<long long>(dictSize(ri->sentinels)));
        number("quorum", ri->quorum);
        number("failover-timeout", ri->failover_timeout);
        number("parallel-syncs", ri->parallel_syncs);
        // Scripts are optional: an unset one leaves its key out, whereas an unset run id is sent
        // as an empty value.
        if (ri->notification_script != nullptr) field("notification-script", ri->notification_script);
        if (ri->client_reconfig_script != nullptr) field("client-reconfig-script", ri->client_reconfig_script);
    }
    if (ri->flags & SRI_SLAVE) {
        number("master-link-down-time", ri->master_link_down_time);
        // Zero is the state of a working link; anything else is reported as "err".
        field("master-link-status", ri->slave_master_link_status == 0 ? "ok" : "err");
        field("master-host", ri->slave_master_host != nullptr ? ri->slave_master_host : "?");
        number("master-port", ri->slave_master_port);
        number("slave-priority", ri->slave_priority);
        field("slave-repl-offset", std::to_string(ri->slave_repl_offset).c_str());
        number("replica-announced", ri->replica_announced);
    }
    if (ri->flags & SRI_SENTINEL) {
        number("last-hello-message", now - ri->last_hello_time);
        // On the record of another sentinel, leader and leader_epoch hold that sentinel's vote.
        // "?" stands for no known vote.
        field("voted-leader", ri->leader != nullptr ? ri->leader : "?");
        field("voted-leader-epoch", std::to_string(ri->leader_epoch).c_str());
    }
    // Counts pairs, not single elements, as a map length does.
    setDeferredMapLen(c, mbl, fields);
}

// The field maps of a table's records; replicas hidden from listings are left out.
static void addReplyDictOfQuarvInstances(client *c, dict *instances) {
    // The number of records shown is known only after the walk, because hidden replicas are
    // skipped. The table's size would be too large: with three replicas, one of them unannounced,
    // the length must be 2.
    replyDeferred len = addReplyDeferredLen(c);
    long count = 0;
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        // The flag test limits hiding to replicas, so the same function can list masters and other
        // sentinels without looking at their replica_announced.
        if ((ri->flags & SRI_SLAVE) && !ri->replica_announced) continue;
        addReplySentinelQuarvInstance(c, ri);
        count++;
    }
    dictReleaseIterator(di);
    setDeferredArrayLen(c, len, count);
}

// On null the error has already been sent. Callers must just return, as a second reply would be
// taken for the answer to the client's next command.
static sentinelQuarvInstance *sentinelGetMasterByNameOrReplyError(client *c, qobj *name) {
    sentinelQuarvInstance *ri = sentinelGetMasterByName(szFromObj(name));
    if (ri == nullptr) addReplyError(c, "No such master with that name");
    return ri;
}

// ---- SENTINEL subcommands ----

static const char *const sentinelHelp[] = {
    "CKQUORUM <master-name>",
    "    Check if the current Sentinel configuration is able to reach the quorum",
    "    needed to failover a master and the majority needed to authorize the",
    "    failover.",
    "CONFIG SET <param> <value>",
    "    Set a global Sentinel configuration parameter.",
    "CONFIG GET <param>",
    "    Get global Sentinel configuration parameter.",
    "GET-MASTER-ADDR-BY-NAME <master-name>",
    "    Return the ip and port number of the master with that name.",
    "FAILOVER <master-name>",
    "    Manually failover a master node without asking for agreement from other",
    "    Sentinels",
    "FLUSHCONFIG",
    "    Force Sentinel to rewrite its configuration on disk, including the current",
    "    Sentinel state.",
    "INFO-CACHE <master-name>",
    "    Return last cached INFO output from masters and all its replicas.",
    "IS-MASTER-DOWN-BY-ADDR <ip> <port> <current-epoch> <runid>",
    "    Check if the master specified by ip:port is down from current Sentinel's",
    "    point of view.",
    "MASTER <master-name>",
    "    Show the state and info of the specified master.",
    "MASTERS",
    "    Show a list of monitored masters and their state.",
    "MONITOR <name> <ip> <port> <quorum>",
    "    Start monitoring a new master with the specified name, ip, port and quorum.",
    "MYID",
    "    Return the ID of the Sentinel instance.",
    "PENDING-SCRIPTS",
    "    Get pending scripts information.",
    "REMOVE <master-name>",
    "    Remove master from Sentinel's monitor list.",
    "REPLICAS <master-name>",
    "    Show a list of replicas for this master and their state.",
    "RESET <pattern>",
    "    Reset masters for specific master name matching this pattern.",
    "SENTINELS <master-name>",
    "    Show a list of Sentinel instances for this master and their state.",
    "SET <master-name> <option> <value>",
    "    Set configuration paramters for certain masters.",
    "SIMULATE-FAILURE (CRASH-AFTER-ELECTION|CRASH-AFTER-PROMOTION|HELP)",
    "    Simulate a Sentinel crash.",
    nullptr};

// Words 2 to 5 are the name, host, port and quorum. Everything is checked before the record is
// created, so a refused call leaves the table of masters and the saved configuration as they were.
static void sentinelMonitorCommand(client *c) {
    long long quorum, port;
    const char *host = szFromObj(c->argv[3]);
    if (getLongLongFromObject(c->argv[5], &quorum) != C_OK) {
        addReplyError(c, "Invalid quorum");
        return;
    }
    if (getLongLongFromObject(c->argv[4], &port) != C_OK) {
        addReplyError(c, "Invalid port");
        return;
    }
    if (quorum <= 0) {
        addReplyError(c, "Quorum must be 1 or greater.");
        return;
    }
    // Resolving serves here only as a check that the host is usable. The address in this buffer is
    // not used afterwards: the record is created from the host as the client wrote it.
    char ip[NET_IP_STR_LEN];
    if (!sentinelResolve(host, ip, sizeof(ip))) {
        addReplyError(c, "Invalid IP address or hostname specified");
        return;
    }
    // The bounds are checked on the long long values, before the casts below narrow them. A quorum
    // of 4294967296 would otherwise become 0, and a port such as 70000 would reach the record.
    if (port < 0 || port > 65535 || quorum > UINT32_MAX) {
        addReplyError(c, port < 0 || port > 65535 ? "Invalid port number." : "Invalid quorum");
        return;
    }
    sentinelQuarvInstance *ri = createSentinelQuarvInstance(szFromObj(c->argv[2]), SRI_MASTER, host,
                                                            static_cast<int>(port), static_cast<unsigned>(quorum),
                                                            nullptr);
    // Creation can still refuse after all checks on the words. The reason is then asked for by the
    // kind of record, here a master.
    if (ri == nullptr) {
        addReplyError(c, sentinelCreateInstanceError(SRI_MASTER));
        return;
    }
    // Saved before the event and the OK, so that by the time the client hears of success the write
    // has been attempted.
    sentinelFlushConfig();
    sentinelEvent(LL_WARNING, "+monitor", ri, "%@ quorum %d", ri->quorum);
    addReply(c, shared.ok);
}

// One option of SENTINEL SET; false after replying with its error.
static bool sentinelSetOption(client *c, sentinelQuarvInstance *ri, int j, int *consumed) {
    const char *option = szFromObj(c->argv[j]);
    // The number of words after the option. In "SENTINEL SET m quorum 2" there are 5 words and the
    // option is at 3, so one is left.
    const int left = c->argc - j - 1;
    auto is = [option](const char *name) { return !strcasecmp(option, name); };
    // Sends the error and yields false, so that a branch can refuse with a single return
    // statement.
    auto badValue = [&](const char *value) {
        addReplyErrorFormat(c, "Invalid argument '%s' for SENTINEL SET '%s'", value, option);
        return false;
    };
    *consumed = 2;

    // The number of words left is part of the match. An option without its value matches no branch
    // and falls through to the error at the end, which covers both unknown names and missing
    // words.
    if ((is("down-after-milliseconds") || is("failover-timeout") || is("parallel-syncs") || is("quorum")) &&
        left >= 1) {
        const char *value = szFromObj(c->argv[j + 1]);
        long long n;
        // All four options share the range 1 to INT32_MAX. That is what makes the casts to int and
        // unsigned below lossless.
        if (getLongLongFromObject(c->argv[j + 1], &n) != C_OK || n <= 0 || n > INT32_MAX) return badValue(value);
        if (is("down-after-milliseconds")) {
            ri->down_after_period = n;
            // The call gets only the record, so the new period has to be stored in it first.
            sentinelPropagateDownAfterPeriod(ri);
        } else if (is("failover-timeout")) {
            ri->failover_timeout = n;
        } else if (is("parallel-syncs")) {
            ri->parallel_syncs = static_cast<int>(n);
        } else {
            ri->quorum = static_cast<unsigned>(n);
        }
        sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s", option, value);
        return true;
    }
    if ((is("notification-script") || is("client-reconfig-script")) && left >= 1) {
        const char *value = szFromObj(c->argv[j + 1]);
        const bool notification = is("notification-script");
        // Tested before the value is looked at, so with this setting on, even clearing a script
        // with an empty value is refused.
        if (sentinel.deny_scripts_reconfig) {
            addReplyError(c,
                          "Reconfiguration of scripts path is denied for security reasons. Check the "
                          "deny-scripts-reconfig configuration directive in your Sentinel configuration");
            return false;
        }
        // An empty value means "no script" and has no file to test, so it skips this check.
        if (value[0] != '\0' && !sentinelIsExecutable(value)) {
            addReplyError(c, notification ? "Notification script seems non existing or non executable"
                                          : "Client reconfiguration script seems non existing or non executable");
            return false;
        }
        // A reference to the chosen field lets both options share the replacement. The record owns
        // the string: the old one is freed, and null, not an empty string, marks an unset script,
        // which is what the listing above tests for.
        sds &setting = notification ? ri->notification_script : ri->client_reconfig_script;
        sdsfree(setting);
        setting = value[0] != '\0' ? sdsnew(value) : nullptr;
        sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s", option, value);
        return true;
    }
    if ((is("auth-pass") || is("auth-user")) && left >= 1) {
        const char *value = szFromObj(c->argv[j + 1]);
        const bool pass = is("auth-pass");
        sds &setting = pass ? ri->auth_pass : ri->auth_user;
        sdsfree(setting);
        // An empty value clears the credential to null, as with the scripts.
        setting = value[0] != '\0' ? sdsnew(value) : nullptr;
        // The password never reaches the log or the event channel.
        if (pass)
            sentinelEvent(LL_WARNING, "+set", ri, "%@ %s", option);
        else
            sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s", option, value);
        return true;
    }
    // The only option with two values. It reports three words as consumed, so that the caller's
    // loop steps over both names and does not read the new name as an option.
    if (is("rename-command") && left >= 2) {
        *consumed = 3;
        sds oldname = szFromObj(c->argv[j + 1]);
        sds newname = szFromObj(c->argv[j + 2]);
        if (sdslen(oldname) == 0 || sdslen(newname) == 0)
            return badValue(sdslen(oldname) == 0 && sdslen(newname) != 0 ? oldname : newname);
        // The old entry goes first because dictAdd refuses a key that is already present, so a
        // second renaming of the same command would otherwise not take effect.
        dictDelete(ri->renamed_commands, oldname);
        // Renaming a command to itself, in any letter case, adds nothing after the delete and so
        // restores the plain name. The table gets copies of its own, since the argument strings
        // belong to the client's command.
        if (strcasecmp(oldname, newname) != 0) dictAdd(ri->renamed_commands, sdsdup(oldname), sdsdup(newname));
        sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s %s", option, oldname, newname);
        return true;
    }
    addReplyErrorFormat(c, "Unknown option or number of arguments for SENTINEL SET '%s'", option);
    return false;
}

// Applies the options from left to right, each at once, with no rollback. In "SET m quorum 3 bogus
// 1" the quorum is changed and saved, and the client still gets the error for "bogus".
static void sentinelSetCommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri == nullptr) return;
    bool changed = false;
    // The step is left to the body, because an option takes two or three words.
    for (int j = 3; j < c->argc;) {
        int consumed;
        if (!sentinelSetOption(c, ri, j, &consumed)) {
            // Options before the failing one are already in effect, so they are saved to keep the
            // file in line with memory. The error has been sent by then, so no OK follows.
            if (changed) sentinelFlushConfig();
            return;
        }
        changed = true;
        j += consumed;
    }
    // With no options after the name nothing was changed: no write takes place and the reply is
    // OK.
    if (changed) sentinelFlushConfig();
    addReply(c, shared.ok);
}

// Takes a glob pattern, not just a name, and answers with a map of all matches. "announce-*" gives
// three pairs, and a pattern that matches nothing gives an empty map, not an error.
static void sentinelConfigGetCommand(client *c) {
    const char *pattern = szFromObj(c->argv[3]);
    replyDeferred len = addReplyDeferredLen(c);
    long pairs = 0;
    auto add = [&](const char *name, const char *value) {
        // The last argument makes the match ignore case. Skipped names are not counted, so the
        // deferred length agrees with the pairs sent.
        if (!stringmatch(pattern, name, 1)) return;
        addReplyBulkCString(c, name);
        addReplyBulkCString(c, value);
        pairs++;
    };
    add("resolve-hostnames", sentinel.resolve_hostnames ? "yes" : "no");
    add("announce-hostnames", sentinel.announce_hostnames ? "yes" : "no");
    add("announce-ip", sentinel.announce_ip != nullptr ? sentinel.announce_ip : "");
    add("announce-port", std::to_string(sentinel.announce_port).c_str());
    add("sentinel-user", sentinel.sentinel_auth_user != nullptr ? sentinel.sentinel_auth_user : "");
    // The password is never sent back.
    add("sentinel-pass", "");
    setDeferredMapLen(c, len, pairs);
}

// Closes the links to other sentinels, so that they reconnect with new credentials.
static int sentinelDropConnections() {
    // Counts the links closed here; ones already down are passed over.
    int closed = 0;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        // Each master has its own table of other sentinels, so the walk is nested, and each
        // iterator is released once its walk is done.
        dictIterator *sdi = dictGetIterator(static_cast<sentinelQuarvInstance *>(dictGetVal(de))->sentinels);
        dictEntry *sde;
        while ((sde = dictNext(sdi)) != nullptr) {
            instanceLink *link = static_cast<sentinelQuarvInstance *>(dictGetVal(sde))->link;
            if (link->disconnected) continue;
            instanceLinkCloseConnections(link);
            closed++;
        }
        dictReleaseIterator(sdi);
    }
    dictReleaseIterator(di);
    return closed;
}

// Sets one parameter per call. Values that can be refused are checked before the setting is
// touched, and each refusal returns before the save, so an error leaves memory and file unchanged.
static void sentinelConfigSetCommand(client *c) {
    const char *name = szFromObj(c->argv[3]);
    const char *value = szFromObj(c->argv[4]);
    auto is = [name](const char *option) { return !strcasecmp(name, option); };
    auto invalid = [&]() { addReplyErrorFormat(c, "Invalid value '%s' to SENTINEL CONFIG SET '%s'", value, name); };
    bool drop = false;

    if (is("resolve-hostnames") || is("announce-hostnames")) {
        // yesnotoi gives 1 or 0 for yes or no and -1 for other words, so -1 has to be caught
        // before it is stored, where it would count as yes.
        const int v = yesnotoi(value);
        if (v == -1) return invalid();
        (is("resolve-hostnames") ? sentinel.resolve_hostnames : sentinel.announce_hostnames) = v;
    } else if (is("announce-ip")) {
        sdsfree(sentinel.announce_ip);
        // Empty clears it, as the directive does: hellos then use the local address.
        sentinel.announce_ip = value[0] != '\0' ? sdsnew(value) : nullptr;
    } else if (is("announce-port")) {
        long long port;
        // Both ends are allowed, so 0 and 65535 pass while 65536 is refused.
        if (!sentinelParseWholeNumber(value, 0, 65535, &port)) return invalid();
        sentinel.announce_port = static_cast<int>(port);
    } else if (is("sentinel-user") || is("sentinel-pass")) {
        // User and password are replaced in the same way through the reference, with an empty
        // value clearing to null.
        sds &setting = is("sentinel-user") ? sentinel.sentinel_auth_user : sentinel.sentinel_auth_pass;
        sdsfree(setting);
        setting = value[0] != '\0' ? sdsnew(value) : nullptr;
        // Only a change of credentials needs the links to be closed. User and password take a call
        // each, so changing both closes the links twice.
        drop = true;
    } else {
        addReplyErrorFormat(c, "Invalid argument '%s' to SENTINEL CONFIG SET", name);
        return;
    }
    sentinelFlushConfig();
    addReply(c, shared.ok);
    if (drop) sentinelDropConnections();
}

// Sends the stored INFO texts without asking the instances again. Without names it covers all
// masters, otherwise just those named.
static void sentinelInfoCacheCommand(client *c) {
    dict *chosen = sentinel.masters;
    dict *named = nullptr;
    if (c->argc > 2) {
        named = dictCreate(&leaderVotesDictType, nullptr);  // a set of records by name, owning nothing
        for (int j = 2; j < c->argc; j++) {
            sentinelQuarvInstance *ri = sentinelGetMasterByName(szFromObj(c->argv[j]));
            // Unknown names are skipped without an error, and a name given twice is kept once
            // because dictAdd refuses the duplicate. The key is the record's own name, so nothing
            // has to be copied.
            if (ri != nullptr) dictAdd(named, ri->name, ri);
        }
        chosen = named;
    }
    const mstime_t now = mstime();
    // One entry is the age of the text in milliseconds, then the text or null. Both elements are
    // written in either case, so the length of 2 holds.
    auto addCached = [&](const sentinelQuarvInstance *ri) {
        addReplyArrayLen(c, 2);
        addReplyLongLong(c, ri->info_refresh ? now - ri->info_refresh : 0);
        if (ri->info != nullptr)
            addReplyVerbatim(c, ri->info, sdslen(ri->info), "txt");
        else
            addReplyNull(c);
    };
    // A flat list of name and entries by turns, so the length is twice the number of masters: 3
    // masters give 6 elements.
    addReplyArrayLen(c, static_cast<long>(dictSize(chosen)) * 2);
    dictIterator *di = dictGetIterator(chosen);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        addReplyBulkCString(c, ri->name);
        // One more than the replicas, for the master's own entry, which comes first. Two replicas
        // give 3 entries. Replicas hidden from the listings are included here.
        addReplyArrayLen(c, static_cast<long>(dictSize(ri->slaves)) + 1);
        addCached(ri);
        dictIterator *sdi = dictGetIterator(ri->slaves);
        dictEntry *sde;
        while ((sde = dictNext(sdi)) != nullptr) addCached(static_cast<sentinelQuarvInstance *>(dictGetVal(sde)));
        dictReleaseIterator(sdi);
    }
    dictReleaseIterator(di);
    // Only the temporary set goes away; the records it pointed to stay in sentinel.masters.
    if (named != nullptr) dictRelease(named);
}

static void sentinelCkquorumCommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri == nullptr) return;
    int usable;
    // Zero means both conditions are met. Otherwise the bits tell which failed, and both can be
    // set at once: the quorum needed to agree on a failure, and the majority needed to authorize a
    // failover.
    const int result = sentinelIsQuorumReachable(ri, &usable);
    if (result == 0) {
        addReplyStatusFormat(c, "OK %d usable Sentinels. Quorum and failover authorization can be reached", usable);
        return;
    }
    // The message brings its own error code, the word after the dash, so clients can recognise
    // NOQUORUM without reading the text.
    sds e = sdscatprintf(sdsempty(), "-NOQUORUM %d usable Sentinels. ", usable);
    if (result & SENTINEL_ISQR_NOQUORUM)
        e = sdscat(e, "Not enough available Sentinels to reach the specified quorum for this master");
    // Joins the two sentences only when both are present.
    if ((result & SENTINEL_ISQR_NOQUORUM) && (result & SENTINEL_ISQR_NOAUTH)) e = sdscat(e, ". ");
    if (result & SENTINEL_ISQR_NOAUTH)
        e = sdscat(e, "Not enough available Sentinels to reach the majority and authorize a failover");
    addReplyErrorSds(c, e);
}

namespace {

// A row of the dispatch table. The word count is checked before proc runs, so a handler may read
// argv up to minwords - 1 without testing argc. Lowering minwords means adding such a test to the
// handler.
struct sentinelSubcommand {
    const char *name;
    int minwords;  // the word count, "SENTINEL" included
    int maxwords;  // -1: any number from minwords
    void (*proc)(client *c);
};

// A failover asked for by hand: no down state and no election needed.
void failoverSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri == nullptr) return;
    if (ri->flags & SRI_FAILOVER_IN_PROGRESS) {
        addReplyError(c, "-INPROG Failover already in progress");
        return;
    }
    // Asks only whether a candidate exists, so that a failover without one is refused at once. The
    // replica found here is not handed on to the start call.
    if (sentinelSelectSlave(ri) == nullptr) {
        addReplyError(c, "-NOGOODSLAVE No suitable replica to promote");
        return;
    }
    serverLog(LL_WARNING, "Executing user requested FAILOVER of '%s'", ri->name);
    sentinelStartFailover(ri);
    // Marks the failover as requested by hand; it also shows as "force_failover" in the flags
    // field of the master's listing.
    ri->flags |= SRI_FORCE_FAILOVER;
    addReply(c, shared.ok);
}

void masterSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri != nullptr) addReplySentinelQuarvInstance(c, ri);
}

void replicasSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri != nullptr) addReplyDictOfQuarvInstances(c, ri->slaves);
}

void sentinelsSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri != nullptr) addReplyDictOfQuarvInstances(c, ri->sentinels);
}

void resetSubcommand(client *c) {
    const int count = sentinelResetMastersByPattern(szFromObj(c->argv[2]), SENTINEL_GENERATE_EVENT);
    // The file is rewritten only if the pattern matched a master. With no match the client simply
    // gets 0.
    if (count > 0) sentinelFlushConfig();
    addReplyLongLong(c, count);
}

void getMasterAddrSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByName(szFromObj(c->argv[2]));
    if (ri == nullptr) {
        // An unknown name gives a null array here, not the error the other subcommands send, so
        // clients can tell "not monitored" from a failed command.
        addReplyNullArray(c);
        return;
    }
    // Asks for the current address instead of reading ri->addr, which is what the MASTER listing
    // shows. The two should not be exchanged for each other.
    const sentinelAddr *addr = sentinelGetCurrentMasterAddress(ri);
    addReplyArrayLen(c, 2);
    addReplyBulkCString(c, announceSentinelAddr(addr));
    addReplyBulkLongLong(c, addr->port);
}

// Answers two questions from another sentinel in one reply: whether this one sees the master as
// down, and whom it votes for. Words 2 to 5 are the ip, port, epoch and run id.
void isMasterDownByAddrSubcommand(client *c) {
    long port;
    long long req_epoch;
    // The conversions send their own errors, and the short circuit stops after the first, so at
    // most one error goes out.
    if (getLongFromObjectOrReply(c, c->argv[3], &port, nullptr) != C_OK ||
        getLongLongFromObjectOrReply(c, c->argv[4], &req_epoch, nullptr) != C_OK)
        return;
    // The search is by address, with no run id given. An unknown address is not an error: it gives
    // the reply 0, "*", 0.
    sentinelQuarvInstance *ri = getSentinelQuarvInstanceByAddrAndRunID(sentinel.masters, szFromObj(c->argv[2]),
                                                                       static_cast<int>(port), nullptr);
    // In tilt this sentinel's view is not trusted: never down, though it still votes.
    const bool isdown = !sentinel.tilt && ri != nullptr && (ri->flags & SRI_MASTER) && (ri->flags & SRI_S_DOWN);
    sds leader = nullptr;
    uint64_t leader_epoch = 0;
    // A run id of "*" asks for the down state alone. Only a real run id may lead to a vote, so a
    // plain query cannot use up this sentinel's vote for the epoch.
    const bool vote_asked = ri != nullptr && (ri->flags & SRI_MASTER) && strcmp(szFromObj(c->argv[5]), "*") != 0;
    if (vote_asked)
        leader = sentinelVoteLeader(ri, static_cast<uint64_t>(req_epoch), szFromObj(c->argv[5]), &leader_epoch);
    // Down state, leader and leader epoch. For a master seen as down and a query with "*", the
    // reply is 1, "*", 0.
    addReplyArrayLen(c, 3);
    addReplyLongLong(c, isdown ? 1 : 0);
    addReplyBulkCString(c, leader != nullptr ? leader : "*");
    // A refused vote still tells the epoch this sentinel has voted in, even when the run id it
    // voted for is gone (not kept across a restart or a reset).
    addReplyLongLong(c, vote_asked ? static_cast<long long>(leader_epoch) : 0);
    // The returned string is owned here. It is still null when no vote was asked for, which
    // sdsfree accepts.
    sdsfree(leader);
}

void removeSubcommand(client *c) {
    sentinelQuarvInstance *ri = sentinelGetMasterByNameOrReplyError(c, c->argv[2]);
    if (ri == nullptr) return;
    // The event needs the record for its text, so it comes before the delete. After the delete, ri
    // must no longer be used.
    sentinelEvent(LL_WARNING, "-monitor", ri, "%@");
    dictDelete(sentinel.masters, c->argv[2]->ptr());
    sentinelFlushConfig();
    addReply(c, shared.ok);
}

// GET and SET are told apart by exact word count as well as by name, since the table only demands
// three words. The handlers can therefore read argv[3], and for SET argv[4], unchecked.
void configSubcommand(client *c) {
    if (c->argc == 4 && !strcasecmp(szFromObj(c->argv[2]), "get"))
        sentinelConfigGetCommand(c);
    else if (c->argc == 5 && !strcasecmp(szFromObj(c->argv[2]), "set"))
        sentinelConfigSetCommand(c);
    else
        addReplyError(c, "Only SENTINEL CONFIG GET <option> / SET <option> <value> are supported.");
}

// Searched from the top for the first matching name, so names must be unique; otherwise the order
// has no effect. "replicas" and "slaves" are two names for one handler.
const sentinelSubcommand kSubcommands[] = {
    {"help", 2, 2, [](client *c) { addReplyHelp(c, sentinelHelp); }},
    {"masters", 2, 2, [](client *c) { addReplyDictOfQuarvInstances(c, sentinel.masters); }},
    {"master", 3, 3, masterSubcommand},
    {"replicas", 3, 3, replicasSubcommand},
    {"slaves", 3, 3, replicasSubcommand},
    {"sentinels", 3, 3, sentinelsSubcommand},
    {"myid", 2, 2, [](client *c) { addReplyBulkCBuffer(c, sentinel.myid, SENTINEL_MYID_SIZE); }},
    {"is-master-down-by-addr", 6, 6, isMasterDownByAddrSubcommand},
    {"reset", 3, 3, resetSubcommand},
    {"get-master-addr-by-name", 3, 3, getMasterAddrSubcommand},
    {"failover", 3, 3, failoverSubcommand},
    {"pending-scripts", 2, 2, sentinelPendingScriptsCommand},
    {"monitor", 6, 6, sentinelMonitorCommand},
    {"flushconfig", 2, 2,
     [](client *c) {
         sentinelFlushConfig();
         addReply(c, shared.ok);
     }},
    {"remove", 3, 3, removeSubcommand},
    {"ckquorum", 3, 3, sentinelCkquorumCommand},
    {"set", 3, -1, sentinelSetCommand},
    {"config", 3, -1, configSubcommand},
    {"info-cache", 2, -1, sentinelInfoCacheCommand},
    {"simulate-failure", 2, -1, sentinelSimulateFailureCommand},
};

}  // namespace

// Finds the row for argv[1], checks the word count and runs its handler. The caller must ensure
// that there are at least two words, as argv[1] is read at once.
void sentinelCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    for (const sentinelSubcommand &s : kSubcommands) {
        if (strcasecmp(sub, s.name) != 0) continue;
        // Counts include SENTINEL itself. "SENTINEL MONITOR m host 6379" has 5 words where 6 are
        // needed, and is refused before the handler could read a missing quorum.
        if (c->argc < s.minwords || (s.maxwords != -1 && c->argc > s.maxwords)) {
            addReplyErrorFormat(c, "Wrong number of arguments for 'sentinel %s'", sub);
            return;
        }
        s.proc(c);
        return;
    }
    // Reached only if no name matched; a known name with a wrong count has returned above.
    addReplySubcommandSyntaxError(c);
}

// ---- INFO, ROLE, PUBLISH ----

static sds sentinelInfoSection() {
    sds info = sdscatprintf(sdsempty(),
                            "# Sentinel\r\n"
                            "sentinel_masters:%lu\r\n"
                            "sentinel_tilt:%d\r\n"
                            "sentinel_running_scripts:%d\r\n"
                            "sentinel_scripts_queue_length:%ld\r\n"
                            "sentinel_simulate_failure_flags:%lu\r\n",
                            dictSize(sentinel.masters), sentinel.tilt, sentinel.running_scripts,
                            static_cast<long>(listLength(sentinel.scripts_queue)), sentinel.simfailure_flags);
    // Numbers the lines of this one reply in table order. It is not a lasting id: a master may get
    // another number once the table changes.
    int master_id = 0;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const sentinelQuarvInstance *ri = static_cast<sentinelQuarvInstance *>(dictGetVal(de));
        // A master can carry both down flags, so the objective state is tested first; otherwise
        // such a master would be shown as "sdown".
        const char *status = (ri->flags & SRI_O_DOWN) ? "odown" : (ri->flags & SRI_S_DOWN) ? "sdown" : "ok";
        // The table holds only the other sentinels, so one is added for this instance: two others
        // give sentinels=3.
        info = sdscatprintf(info, "master%d:name=%s,status=%s,address=%s:%d,slaves=%lu,sentinels=%lu\r\n", master_id++,
                            ri->name, status, announceSentinelAddr(ri->addr), ri->addr->port, dictSize(ri->slaves),
                            dictSize(ri->sentinels) + 1);
    }
    dictReleaseIterator(di);
    return info;
}

// Builds the text section by section into one string. A name that matches no section gives an
// empty bulk string, not an error.
void sentinelInfoCommand(client *c) {
    if (c->argc > 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    static const char *const serverSections[] = {"server", "clients", "cpu", "stats"};
    const char *section = c->argc == 2 ? szFromObj(c->argv[1]) : "default";
    const bool every = !strcasecmp(section, "default") || !strcasecmp(section, "all");
    sds info = sdsempty();
    for (const char *name : serverSections) {
        if (!every && strcasecmp(section, name) != 0) continue;
        // The blank line goes between sections only, so a single section or the first one starts
        // without it.
        if (sdslen(info) != 0) info = sdscatlen(info, "\r\n", 2);
        sds part = genQuarvInfoString(name);
        // The text is copied into the result, so the part is still owned here and has to be freed.
        info = sdscatsds(info, part);
        sdsfree(part);
    }
    // Kept out of the list above because this section is built in this file, not by
    // genQuarvInfoString. It comes last.
    if (every || !strcasecmp(section, "sentinel")) {
        if (sdslen(info) != 0) info = sdscatlen(info, "\r\n", 2);
        sds part = sentinelInfoSection();
        info = sdscatsds(info, part);
        sdsfree(part);
    }
    addReplyBulkSds(c, info);
}

// The reply has two elements: the word "sentinel" and an array with the names of the monitored
// masters.
void sentinelRoleCommand(client *c) {
    addReplyArrayLen(c, 2);
    addReplyBulkCString(c, "sentinel");
    addReplyArrayLen(c, static_cast<long>(dictSize(sentinel.masters)));
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr)
        addReplyBulkCString(c, static_cast<sentinelQuarvInstance *>(dictGetVal(de))->name);
    dictReleaseIterator(di);
}

// Clients cannot publish freely here: the one channel accepted is the hello channel, and its
// messages are processed directly as hellos.
void sentinelPublishCommand(client *c) {
    if (strcmp(szFromObj(c->argv[1]), SENTINEL_HELLO_CHANNEL) != 0) {
        addReplyError(c, "Only HELLO messages are accepted by Sentinel instances.");
        return;
    }
    // The length is taken from the string object, so the payload is passed on with its size and
    // not measured again up to a zero byte.
    sentinelProcessHelloMessage(szFromObj(c->argv[2]), static_cast<int>(sdslen(szFromObj(c->argv[2]))));
    // PUBLISH answers with a number of receivers. It is 1 here whatever became of the hello, since
    // the processing call's outcome is not looked at.
    addReplyLongLong(c, 1);
}
