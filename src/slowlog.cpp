// The slow log and the SLOWLOG command.

#include "slowlog.h"

#include <strings.h>

#include "networking.h"
#include "object.h"
#include "replies.h"
#include "server.h"

namespace {

// The list's free method: it drops the references and strings that slowlogCreateEntry gave the
// entry.
void slowlogFreeEntry(void *p) {
    auto *se = static_cast<slowlogEntry *>(p);
    for (int j = 0; j < se->argc; j++) decrRefCount(se->argv[j]);
    zfree(se->argv);
    sdsfree(se->cname);
    sdsfree(se->peerid);
    zfree(se);
}

// The logged form of one argument: never the caller's object itself, so a later change of a
// stored value cannot show through the log.
qobj *slowlogArgument(qobj *arg) {
    // A string 10 bytes over the limit keeps its first part and ends in "... (10 more bytes)".
    // Strings not stored as sds have no sds length to test and are duplicated below.
    if (arg->type == OBJ_STRING && sdsEncodedObject(arg) && sdslen(szFromObj(arg)) > SLOWLOG_ENTRY_MAX_STRING) {
        sds s = sdsnewlen(szFromObj(arg), SLOWLOG_ENTRY_MAX_STRING);
        s = sdscatprintf(s, "... (%lu more bytes)",
                         (unsigned long)(sdslen(szFromObj(arg)) - SLOWLOG_ENTRY_MAX_STRING));
        return createObject(OBJ_STRING, s);
    }
    // Returning the same pointer tells slowlogCreateEntry to take its own reference.
    if (arg->getrefcount() == OBJ_SHARED_REFCOUNT) return arg;  // immutable: referenced, not copied
    return dupStringObject(arg);
}

}  // namespace

void slowlogInit() {
    g_pserver->slowlog = listCreate();
    g_pserver->slowlog_entry_id = 0;
    // With this method set, trimming and RESET release whole entries just by deleting list nodes.
    listSetFreeMethod(g_pserver->slowlog, slowlogFreeEntry);
}

slowlogEntry *slowlogCreateEntry(client *c, qobj **argv, int argc, long long duration) {
    serverAssert(GlobalLocksAcquired());
    auto *se = static_cast<slowlogEntry *>(zmalloc(sizeof(slowlogEntry)));
    const int slargc = argc < SLOWLOG_ENTRY_MAX_ARGC ? argc : SLOWLOG_ENTRY_MAX_ARGC;
    se->argc = slargc;
    se->argv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * slargc));
    for (int j = 0; j < slargc; j++) {
        // The last slot is given up for the note, hence the + 1: with a limit of 32, a command of
        // 40 arguments would store 31 and then "... (9 more arguments)".
        if (slargc != argc && j == slargc - 1) {
            se->argv[j] =
                createObject(OBJ_STRING, sdscatprintf(sdsempty(), "... (%d more arguments)", argc - slargc + 1));
        } else {
            se->argv[j] = slowlogArgument(argv[j]);
            // slowlogFreeEntry releases each stored argument, so a shared one needs a reference
            // here; copies already come with theirs.
            if (se->argv[j] == argv[j]) incrRefCount(argv[j]);
        }
    }
    se->time = time(nullptr);
    se->duration = duration;
    // RESET leaves this counter alone, so ids keep rising and are not reused after the log is
    // emptied.
    se->id = g_pserver->slowlog_entry_id++;
    // Address and name are copied, because the entry can outlive the client.
    se->peerid = sdsnew(getClientPeerId(c));
    se->cname = c->name != nullptr ? sdsdup(szFromObj(c->name)) : sdsempty();
    return se;
}

void slowlogPushEntryIfNeeded(client *c, qobj **argv, int argc, long long duration) {
    serverAssert(GlobalLocksAcquired());
    // A negative threshold turns logging off and also skips the trimming below; zero logs commands
    // of any duration.
    if (g_pserver->slowlog_log_slower_than < 0) return;
    if (duration >= g_pserver->slowlog_log_slower_than)
        listAddNodeHead(g_pserver->slowlog, slowlogCreateEntry(c, argv, argc, duration));
    // New entries go in at the head, so the tail is the oldest. A loop is needed because a lowered
    // limit may call for several removals; with a limit of 0 the entry just added goes too.
    while (listLength(g_pserver->slowlog) > g_pserver->slowlog_max_len)
        listDelNode(g_pserver->slowlog, listLast(g_pserver->slowlog));
}

void slowlogCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        static const char *const help[] = {
            "GET [<count>]",
            "    Return top <count> entries from the slowlog (default: 10). Entries are",
            "    made of:",
            "    id, timestamp, time in microseconds, arguments array, client IP and port,",
            "    client name",
            "LEN",
            "    Return the length of the slowlog.",
            "RESET",
            "    Reset the slowlog.",
            nullptr,
        };
        addReplyHelp(c, help);
    } else if (c->argc == 2 && !strcasecmp(sub, "reset")) {
        listEmpty(g_pserver->slowlog);
        addReply(c, shared.ok);
    } else if (c->argc == 2 && !strcasecmp(sub, "len")) {
        addReplyLongLong(c, listLength(g_pserver->slowlog));
    } else if ((c->argc == 2 || c->argc == 3) && !strcasecmp(sub, "get")) {
        long count = 10;
        if (c->argc == 3 && getLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != C_OK) return;
        // A negative count asks for the whole log. The array length is sent before the entries, so
        // it must not exceed what the list holds, or the client would wait for missing elements.
        if (count < 0 || static_cast<unsigned long>(count) > listLength(g_pserver->slowlog))
            count = static_cast<long>(listLength(g_pserver->slowlog));
        addReplyArrayLen(c, count);
        listIter li;
        // Walks from the head, so the newest entries are sent first.
        listRewind(g_pserver->slowlog, &li);
        listNode *ln;
        for (long sent = 0; sent < count && (ln = listNext(&li)) != nullptr; sent++) {
            auto *se = static_cast<slowlogEntry *>(listNodeValue(ln));
            addReplyArrayLen(c, 6);
            addReplyLongLong(c, se->id);
            addReplyLongLong(c, se->time);
            addReplyLongLong(c, se->duration);
            addReplyArrayLen(c, se->argc);
            for (int j = 0; j < se->argc; j++) addReplyBulk(c, se->argv[j]);
            addReplyBulkCBuffer(c, se->peerid, sdslen(se->peerid));
            addReplyBulkCBuffer(c, se->cname, sdslen(se->cname));
        }
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
