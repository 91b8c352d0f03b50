// Access control: users and their rules, the permission checks, authentication, the ACL log,
// the ACL command and the ACL file. See acl.h for the contract.

#include "acl.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adlist.h"
#include "aelocker.h"
#include "clientcommands.h"
#include "commands.h"
#include "dict.h"
#include "networking.h"
#include "object.h"
#include "pubsub.h"
#include "rax.h"
#include "replies.h"
#include "server.h"
#include "serverlog.h"
#include "sha256.h"
#include "util.h"

namespace {

list *UsersToLoad = nullptr;  // sds arrays (name, rules..., null) from user lines
list *ACLLog = nullptr;       // ACLLogEntry, newest first

// Read-only commands may run without the global lock (GET, MGET from a snapshot) and check
// their client's user then. Such readers hold this shared; whoever changes a user record
// that clients may point at, or a client's user pointer, holds it exclusive as well as the
// global lock. Readers under the global lock need not take it. Never held while taking a
// client's lock: a reader holds its own client's lock while it waits here.
std::shared_mutex s_usersLock;
// The log is written by refusals on that same lock-free path.
std::mutex s_logLock;

class UsersReadGuard {
public:
    UsersReadGuard() : m_fLocked(!GlobalLocksAcquired()) {
        if (m_fLocked) s_usersLock.lock_shared();
    }
    ~UsersReadGuard() {
        if (m_fLocked) s_usersLock.unlock_shared();
    }
    UsersReadGuard(const UsersReadGuard &) = delete;
    UsersReadGuard &operator=(const UsersReadGuard &) = delete;

private:
    const bool m_fLocked;
};

using UsersWriteGuard = std::unique_lock<std::shared_mutex>;

struct aclFlagWord {
    const char *name;
    uint64_t flag;
};
// Listing order of ACL GETUSER and of a user's description.
constexpr aclFlagWord ACLUserFlags[] = {
    {"on", USER_FLAG_ENABLED},
    {"off", USER_FLAG_DISABLED},
    {"allkeys", USER_FLAG_ALLKEYS},
    {"allchannels", USER_FLAG_ALLCHANNELS},
    {"allcommands", USER_FLAG_ALLCOMMANDS},
    {"nopass", USER_FLAG_NOPASS},
    {"skip-sanitize-payload", USER_FLAG_SANITIZE_PAYLOAD_SKIP},
    {"sanitize-payload", USER_FLAG_SANITIZE_PAYLOAD},
};

struct ACLLogEntry {
    uint64_t count;
    int reason;
    int context;
    sds object;
    sds username;
    long long ctime;  // ms since the epoch of the latest merged event
    sds cinfo;
};

constexpr long long kLogMergeWindowMs = 60000;
constexpr int kLogMergeLookback = 10;
constexpr size_t kPasswordCompareMax = 512;
constexpr int kGenpassMaxBits = 4096;

const char *const kNoAclFileError =
    "This Tamzo instance is not configured to use an ACL file. You may want to specify users via the ACL "
    "SETUSER command and then issue a CONFIG REWRITE (assuming you have a Tamzo configuration file set) in "
    "order to store users in the Tamzo configuration.";

// ---- List callbacks ----

void *dupSdsCallback(void *s) { return sdsdup(static_cast<sds>(s)); }
void freeSdsCallback(void *s) { sdsfree(static_cast<sds>(s)); }
int matchSdsCallback(void *a, void *b) {
    const sds x = static_cast<sds>(a), y = static_cast<sds>(b);
    return sdslen(x) == sdslen(y) && memcmp(x, y, sdslen(x)) == 0;
}
int matchPasswordCallback(void *a, void *b) {
    return time_independent_strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

list *newSdsList(int (*match)(void *, void *)) {
    list *l = listCreate();
    listSetDupMethod(l, dupSdsCallback);
    listSetFreeMethod(l, freeSdsCallback);
    listSetMatchMethod(l, match);
    return l;
}

// SHA-256 of the bytes as 64 lowercase hex digits.
sds ACLHashPassword(const unsigned char *cleartext, size_t len) {
    SHA256_CTX ctx;
    unsigned char hash[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, cleartext, len);
    sha256_final(&ctx, hash);
    static const char kHex[] = "0123456789abcdef";
    char hex[SHA256_DIGEST_SIZE * 2];
    for (int j = 0; j < SHA256_DIGEST_SIZE; j++) {
        hex[j * 2] = kHex[(hash[j] & 0xF0) >> 4];
        hex[j * 2 + 1] = kHex[hash[j] & 0xF];
    }
    return sdsnewlen(hex, sizeof(hex));
}

// ---- Command bitmap ----

bool ACLGetCommandBitCoordinates(uint64_t id, uint64_t *word, uint64_t *bit) {
    if (id >= USER_COMMAND_BITS_COUNT) return false;
    *word = id / 64;
    *bit = 1ULL << (id % 64);
    return true;
}

bool ACLGetUserCommandBit(const user *u, unsigned long id) {
    uint64_t word, bit;
    if (!ACLGetCommandBitCoordinates(id, &word, &bit)) return false;
    return (u->allowed_commands[word] & bit) != 0;
}

bool ACLUserCanExecuteFutureCommands(const user *u) { return ACLGetUserCommandBit(u, USER_COMMAND_FUTURE_BIT); }

void ACLSetUserCommandBit(user *u, unsigned long id, bool value) {
    uint64_t word, bit;
    if (!ACLGetCommandBitCoordinates(id, &word, &bit)) return;
    if (value) {
        u->allowed_commands[word] |= bit;
    } else {
        u->allowed_commands[word] &= ~bit;
        u->flags &= ~USER_FLAG_ALLCOMMANDS;
    }
}

void ACLResetSubcommandsForCommand(user *u, unsigned long id) {
    if (u->allowed_subcommands == nullptr || id >= USER_COMMAND_BITS_COUNT) return;
    sds *subs = u->allowed_subcommands[id];
    if (subs == nullptr) return;
    for (int i = 0; subs[i] != nullptr; i++) sdsfree(subs[i]);
    zfree(subs);
    u->allowed_subcommands[id] = nullptr;
}

void ACLResetSubcommands(user *u) {
    if (u->allowed_subcommands == nullptr) return;
    for (unsigned long id = 0; id < USER_COMMAND_BITS_COUNT; id++) ACLResetSubcommandsForCommand(u, id);
    zfree(u->allowed_subcommands);
    u->allowed_subcommands = nullptr;
}

void ACLAddAllowedSubcommand(user *u, unsigned long id, const char *sub) {
    if (id >= USER_COMMAND_BITS_COUNT) return;
    if (u->allowed_subcommands == nullptr)
        u->allowed_subcommands = static_cast<sds **>(zcalloc(USER_COMMAND_BITS_COUNT * sizeof(sds *)));
    sds *subs = u->allowed_subcommands[id];
    long items = 0;
    if (subs != nullptr) {
        for (; subs[items] != nullptr; items++)
            if (!strcasecmp(subs[items], sub)) return;
    }
    subs = static_cast<sds *>(zrealloc(subs, sizeof(sds) * (items + 2)));
    subs[items] = sdsnew(sub);
    subs[items + 1] = nullptr;
    u->allowed_subcommands[id] = subs;
}

quarvCommand *ACLLookupCommand(const char *name) { return lookupCommandByCStringIn(g_pserver->orig_commands, name); }

int ACLSetUserCommandBitsForCategory(user *u, const char *category, bool value) {
    const uint64_t cflag = ACLGetCommandCategoryFlagByName(category);
    if (cflag == 0) return C_ERR;
    dictIterator *di = dictGetIterator(g_pserver->orig_commands);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        quarvCommand *cmd = static_cast<quarvCommand *>(dictGetVal(de));
        if (cmd->flags & CMD_MODULE_COMMAND) continue;
        if (cmd->flags & cflag) {
            ACLSetUserCommandBit(u, cmd->id, value);
            ACLResetSubcommandsForCommand(u, cmd->id);
        }
    }
    dictReleaseIterator(di);
    return C_OK;
}

int ACLCountCategoryBitsForUser(const user *u, unsigned long *on, unsigned long *off, const char *category) {
    const uint64_t cflag = ACLGetCommandCategoryFlagByName(category);
    if (cflag == 0) return C_ERR;
    *on = *off = 0;
    dictIterator *di = dictGetIterator(g_pserver->orig_commands);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const quarvCommand *cmd = static_cast<quarvCommand *>(dictGetVal(de));
        if (cmd->flags & cflag) {
            if (ACLGetUserCommandBit(u, cmd->id))
                (*on)++;
            else
                (*off)++;
        }
    }
    dictReleaseIterator(di);
    return C_OK;
}

// A hash given by "#" or "!": exactly 64 lowercase hex digits.
bool isValidPasswordHash(const char *hash, size_t len) {
    if (len != SHA256_DIGEST_SIZE * 2) return false;
    for (size_t j = 0; j < len; j++) {
        const char ch = hash[j];
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    }
    return true;
}

// "+cmd", "-cmd" and "+cmd|sub". op excludes the sign.
int ACLSetUserCommandRule(user *u, bool allow, const char *op, size_t oplen) {
    const char *bar = static_cast<const char *>(memchr(op, '|', oplen));
    if (bar == nullptr) {
        sds name = sdsnewlen(op, oplen);
        quarvCommand *cmd = ACLLookupCommand(name);
        sdsfree(name);
        if (cmd == nullptr) {
            errno = ENOENT;
            return C_ERR;
        }
        ACLSetUserCommandBit(u, cmd->id, allow);
        ACLResetSubcommandsForCommand(u, cmd->id);
        return C_OK;
    }
    if (!allow) {
        // "-cmd|sub" names no command.
        errno = ENOENT;
        return C_ERR;
    }
    sds name = sdsnewlen(op, bar - op);
    quarvCommand *cmd = ACLLookupCommand(name);
    sdsfree(name);
    if (cmd == nullptr) {
        errno = ENOENT;
        return C_ERR;
    }
    const size_t sublen = oplen - (bar - op) - 1;
    if (sublen == 0) {
        errno = EINVAL;
        return C_ERR;
    }
    // A subcommand only widens a command that is not allowed whole.
    if (ACLGetUserCommandBit(u, cmd->id)) return C_OK;
    sds sub = sdsnewlen(bar + 1, sublen);
    ACLAddAllowedSubcommand(u, cmd->id, sub);
    sdsfree(sub);
    return C_OK;
}

user *ACLInitDefaultUser() {
    user *u = ACLCreateUser("default", strlen("default"));
    serverAssert(u != nullptr);
    for (const char *rule : {"+@all", "~*", "&*", "on", "nopass"}) serverAssert(ACLSetUser(u, rule, -1) == C_OK);
    DefaultUser = u;
    return u;
}

void ACLFreeUsersSet(rax *users) {
    raxFreeWithCallback(users, [](void *u) { ACLFreeUserAndKillClients(static_cast<user *>(u)); });
}

// A rule as it may be shown: rules that carry a clear-text password are hidden.
const char *ruleForDisplay(const char *rule) {
    return (rule[0] == '>' || rule[0] == '<') ? "(redacted)" : rule;
}

// ---- Log ----

void ACLFreeLogEntry(void *p) {
    ACLLogEntry *le = static_cast<ACLLogEntry *>(p);
    sdsfree(le->object);
    sdsfree(le->username);
    sdsfree(le->cinfo);
    zfree(le);
}

const char *logReasonName(int reason) {
    switch (reason) {
    case ACL_DENIED_CMD: return "command";
    case ACL_DENIED_KEY: return "key";
    case ACL_DENIED_AUTH: return "auth";
    case ACL_DENIED_CHANNEL: return "channel";
    default: return "unknown";
    }
}

const char *logContextName(int context) {
    switch (context) {
    case ACL_LOG_CTX_TOPLEVEL: return "toplevel";
    case ACL_LOG_CTX_MULTI: return "multi";
    case ACL_LOG_CTX_LUA: return "lua";
    default: return "unknown";
    }
}

bool logEntriesMergeable(const ACLLogEntry *a, const ACLLogEntry *b) {
    if (a->reason != b->reason || a->context != b->context) return false;
    if (sdscmp(a->object, b->object) != 0 || sdscmp(a->username, b->username) != 0) return false;
    const long long delta = a->ctime - b->ctime;
    return delta <= kLogMergeWindowMs && delta >= -kLogMergeWindowMs;
}

void trimLogToMaxLen() {
    while (listLength(ACLLog) > g_pserver->acllog_max_len) {
        listNode *ln = listLast(ACLLog);
        ACLFreeLogEntry(listNodeValue(ln));
        listDelNode(ACLLog, ln);
    }
}

}  // namespace

// ---- Users ----

void ACLInit() {
    if (DefaultUser != nullptr) return;
    Users = raxNew();
    UsersToLoad = listCreate();
    ACLLog = listCreate();
    ACLInitDefaultUser();
}

namespace {

// A user record that no table holds.
user *allocUser(const char *name, size_t namelen) {
    user *u = static_cast<user *>(zcalloc(sizeof(user)));
    u->name = sdsnewlen(name, namelen);
    u->flags = USER_FLAG_DISABLED | static_cast<uint64_t>(g_pserver->acl_pubsub_default);
    u->allowed_subcommands = nullptr;
    u->passwords = newSdsList(matchPasswordCallback);
    u->patterns = newSdsList(matchSdsCallback);
    u->channels = newSdsList(matchSdsCallback);
    memset(u->allowed_commands, 0, sizeof(u->allowed_commands));
    return u;
}

}  // namespace

user *ACLCreateUser(const char *name, size_t namelen) {
    if (raxFind(Users, (unsigned char *)name, namelen) != raxNotFound) return nullptr;
    user *u = allocUser(name, namelen);
    raxInsert(Users, (unsigned char *)name, namelen, u, nullptr);
    return u;
}

user *ACLCreateUnlinkedUser() {
    char username[64];
    for (int j = 0;; j++) {
        snprintf(username, sizeof(username), "__fakeuser:%d__", j);
        user *fakeuser = ACLCreateUser(username, strlen(username));
        if (fakeuser == nullptr) continue;
        const int retval = raxRemove(Users, (unsigned char *)username, strlen(username), nullptr);
        serverAssert(retval != 0);
        return fakeuser;
    }
}

void ACLFreeUser(user *u) {
    sdsfree(u->name);
    listRelease(u->passwords);
    listRelease(u->patterns);
    listRelease(u->channels);
    ACLResetSubcommands(u);
    zfree(u);
}

void ACLFreeUserAndKillClients(user *u) {
    serverAssert(GlobalLocksAcquired());
    serverAssert(u != DefaultUser);
    std::vector<client *> victims;
    {
        UsersWriteGuard guard(s_usersLock);
        listIter li;
        listRewind(g_pserver->clients, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            client *c = static_cast<client *>(listNodeValue(ln));
            if (c->user != u) continue;
            // Unauthenticated first, so nothing more runs as the deleted user before the close.
            c->authenticated = 0;
            c->user = DefaultUser;
            victims.push_back(c);
        }
    }
    // Outside the users lock: closing takes each client's lock.
    for (client *c : victims) {
        if (serverTL != nullptr && c == serverTL->current_client)
            c->flags |= CLIENT_CLOSE_AFTER_CMD;  // its reply still goes out
        else
            freeClientAsync(c);
    }
    ACLFreeUser(u);
}

void ACLCopyUser(user *dst, user *src) {
    listRelease(dst->passwords);
    listRelease(dst->patterns);
    listRelease(dst->channels);
    dst->passwords = listDup(src->passwords);
    dst->patterns = listDup(src->patterns);
    dst->channels = listDup(src->channels);
    memcpy(dst->allowed_commands, src->allowed_commands, sizeof(dst->allowed_commands));
    dst->flags = src->flags;
    ACLResetSubcommands(dst);
    if (src->allowed_subcommands != nullptr) {
        for (unsigned long id = 0; id < USER_COMMAND_BITS_COUNT; id++) {
            sds *subs = src->allowed_subcommands[id];
            if (subs == nullptr) continue;
            for (int i = 0; subs[i] != nullptr; i++) ACLAddAllowedSubcommand(dst, id, subs[i]);
        }
    }
}

user *ACLGetUserByName(const char *name, size_t namelen) {
    if (Users == nullptr) return nullptr;
    void *u = raxFind(Users, (unsigned char *)name, namelen);
    return u == raxNotFound ? nullptr : static_cast<user *>(u);
}

bool ACLStringHasSpaces(const char *s, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (isspace(static_cast<unsigned char>(s[i])) || s[i] == 0) return true;
    return false;
}

int ACLSetUser(user *u, const char *op, ssize_t oplen) {
    if (oplen == -1) oplen = static_cast<ssize_t>(strlen(op));
    if (oplen == 0) return C_OK;
    const size_t len = static_cast<size_t>(oplen);
    auto is = [op, len](const char *word) { return strlen(word) == len && !strncasecmp(op, word, len); };

    if (is("on")) {
        u->flags |= USER_FLAG_ENABLED;
        u->flags &= ~USER_FLAG_DISABLED;
    } else if (is("off")) {
        u->flags |= USER_FLAG_DISABLED;
        u->flags &= ~USER_FLAG_ENABLED;
    } else if (is("skip-sanitize-payload")) {
        u->flags |= USER_FLAG_SANITIZE_PAYLOAD_SKIP;
        u->flags &= ~USER_FLAG_SANITIZE_PAYLOAD;
    } else if (is("sanitize-payload")) {
        u->flags |= USER_FLAG_SANITIZE_PAYLOAD;
        u->flags &= ~USER_FLAG_SANITIZE_PAYLOAD_SKIP;
    } else if (is("allkeys") || is("~*")) {
        u->flags |= USER_FLAG_ALLKEYS;
        listEmpty(u->patterns);
    } else if (is("resetkeys")) {
        u->flags &= ~USER_FLAG_ALLKEYS;
        listEmpty(u->patterns);
    } else if (is("allchannels") || is("&*")) {
        u->flags |= USER_FLAG_ALLCHANNELS;
        listEmpty(u->channels);
    } else if (is("resetchannels")) {
        u->flags &= ~USER_FLAG_ALLCHANNELS;
        listEmpty(u->channels);
    } else if (is("allcommands") || is("+@all")) {
        memset(u->allowed_commands, 255, sizeof(u->allowed_commands));
        u->flags |= USER_FLAG_ALLCOMMANDS;
        ACLResetSubcommands(u);
    } else if (is("nocommands") || is("-@all")) {
        memset(u->allowed_commands, 0, sizeof(u->allowed_commands));
        u->flags &= ~USER_FLAG_ALLCOMMANDS;
        ACLResetSubcommands(u);
    } else if (is("nopass")) {
        u->flags |= USER_FLAG_NOPASS;
        listEmpty(u->passwords);
    } else if (is("resetpass")) {
        u->flags &= ~USER_FLAG_NOPASS;
        listEmpty(u->passwords);
    } else if (op[0] == '>' || op[0] == '#') {
        sds newpass;
        if (op[0] == '>') {
            newpass = ACLHashPassword(reinterpret_cast<const unsigned char *>(op) + 1, len - 1);
        } else {
            if (!isValidPasswordHash(op + 1, len - 1)) {
                errno = EBADMSG;
                return C_ERR;
            }
            newpass = sdsnewlen(op + 1, len - 1);
        }
        if (listSearchKey(u->passwords, newpass) == nullptr)
            listAddNodeTail(u->passwords, newpass);
        else
            sdsfree(newpass);
        u->flags &= ~USER_FLAG_NOPASS;
    } else if (op[0] == '<' || op[0] == '!') {
        sds delpass;
        if (op[0] == '<') {
            delpass = ACLHashPassword(reinterpret_cast<const unsigned char *>(op) + 1, len - 1);
        } else {
            if (!isValidPasswordHash(op + 1, len - 1)) {
                errno = EBADMSG;
                return C_ERR;
            }
            delpass = sdsnewlen(op + 1, len - 1);
        }
        listNode *ln = listSearchKey(u->passwords, delpass);
        sdsfree(delpass);
        if (ln == nullptr) {
            errno = ENODEV;
            return C_ERR;
        }
        listDelNode(u->passwords, ln);
    } else if (op[0] == '~') {
        if (u->flags & USER_FLAG_ALLKEYS) {
            errno = EEXIST;
            return C_ERR;
        }
        if (ACLStringHasSpaces(op + 1, len - 1)) {
            errno = EINVAL;
            return C_ERR;
        }
        sds pattern = sdsnewlen(op + 1, len - 1);
        if (listSearchKey(u->patterns, pattern) == nullptr)
            listAddNodeTail(u->patterns, pattern);
        else
            sdsfree(pattern);
        u->flags &= ~USER_FLAG_ALLKEYS;
    } else if (op[0] == '&') {
        if (u->flags & USER_FLAG_ALLCHANNELS) {
            errno = EISDIR;
            return C_ERR;
        }
        if (ACLStringHasSpaces(op + 1, len - 1)) {
            errno = EINVAL;
            return C_ERR;
        }
        sds channel = sdsnewlen(op + 1, len - 1);
        if (listSearchKey(u->channels, channel) == nullptr)
            listAddNodeTail(u->channels, channel);
        else
            sdsfree(channel);
        u->flags &= ~USER_FLAG_ALLCHANNELS;
    } else if ((op[0] == '+' || op[0] == '-') && len > 1 && op[1] == '@') {
        sds category = sdsnewlen(op + 2, len - 2);
        const int retval = ACLSetUserCommandBitsForCategory(u, category, op[0] == '+');
        sdsfree(category);
        if (retval == C_ERR) {
            errno = ENOENT;
            return C_ERR;
        }
    } else if (op[0] == '+' || op[0] == '-') {
        return ACLSetUserCommandRule(u, op[0] == '+', op + 1, len - 1);
    } else if (is("reset")) {
        serverAssert(ACLSetUser(u, "resetpass", -1) == C_OK);
        serverAssert(ACLSetUser(u, "resetkeys", -1) == C_OK);
        serverAssert(ACLSetUser(u, "resetchannels", -1) == C_OK);
        if (g_pserver->acl_pubsub_default & USER_FLAG_ALLCHANNELS)
            serverAssert(ACLSetUser(u, "allchannels", -1) == C_OK);
        serverAssert(ACLSetUser(u, "off", -1) == C_OK);
        serverAssert(ACLSetUser(u, "sanitize-payload", -1) == C_OK);
        serverAssert(ACLSetUser(u, "-@all", -1) == C_OK);
    } else {
        errno = EINVAL;
        return C_ERR;
    }
    return C_OK;
}

const char *ACLSetUserStringError() {
    switch (errno) {
    case ENOENT: return "Unknown command or category name in ACL";
    case EINVAL: return "Syntax error";
    case EEXIST:
        return "Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any "
               "effect. Try 'resetkeys' to start with an empty list of patterns";
    case EISDIR:
        return "Adding a pattern after the * pattern (or the 'allchannels' flag) is not valid and does not have "
               "any effect. Try 'resetchannels' to start with an empty list of channels";
    case ENODEV: return "The password you are trying to remove from the user does not exist";
    case EBADMSG:
        return "The password hash must be exactly 64 characters and contain only lowercase hexadecimal "
               "characters";
    default: return "Wrong format";
    }
}

sds ACLDescribeUserCommandRules(user *u) {
    sds rules = sdsempty();
    // `fakeuser` replays what is emitted; `tally` starts as u and loses each category as it
    // is emitted, so the next choice counts only the commands still to be covered. Neither
    // passes through Users: callers describe users while iterating it.
    user *fakeuser = allocUser("", 0);
    user *tally = allocUser("", 0);
    const bool additive = !ACLUserCanExecuteFutureCommands(u);
    const char *start = additive ? "-@all" : "+@all";
    rules = sdscatfmt(rules, "%s ", start);
    ACLSetUser(fakeuser, start, -1);
    memcpy(tally->allowed_commands, u->allowed_commands, sizeof(u->allowed_commands));

    bool used[ACL_CATEGORY_COUNT] = {};
    for (;;) {
        int best = -1;
        unsigned long bestSame = 0, bestDiff = 0;
        for (size_t j = 0; j < ACL_CATEGORY_COUNT; j++) {
            if (used[j]) continue;
            unsigned long on = 0, off = 0;
            ACLCountCategoryBitsForUser(tally, &on, &off, ACLCommandCategories[j].name);
            const unsigned long same = additive ? on : off;
            const unsigned long diff = additive ? off : on;
            if (same <= diff) continue;
            if (best == -1 || diff < bestDiff || (diff == bestDiff && same > bestSame)) {
                best = static_cast<int>(j);
                bestSame = same;
                bestDiff = diff;
            }
        }
        if (best == -1) break;
        const char *name = ACLCommandCategories[best].name;
        sds rule = sdscatfmt(sdsempty(), "%s@%s", additive ? "+" : "-", name);
        sds opposite = sdscatfmt(sdsempty(), "%s@%s", additive ? "-" : "+", name);
        rules = sdscatfmt(rules, "%S ", rule);
        ACLSetUser(fakeuser, rule, -1);
        ACLSetUser(tally, opposite, -1);
        sdsfree(rule);
        sdsfree(opposite);
        used[best] = true;
    }

    dictIterator *di = dictGetIterator(g_pserver->orig_commands);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        quarvCommand *cmd = static_cast<quarvCommand *>(dictGetVal(de));
        const bool userbit = ACLGetUserCommandBit(u, cmd->id);
        if (userbit != ACLGetUserCommandBit(fakeuser, cmd->id)) {
            rules = sdscatfmt(rules, "%s%s ", userbit ? "+" : "-", cmd->name);
            ACLSetUserCommandBit(fakeuser, cmd->id, userbit);
        }
        if (!userbit && u->allowed_subcommands != nullptr && cmd->id < USER_COMMAND_BITS_COUNT &&
            u->allowed_subcommands[cmd->id] != nullptr) {
            for (sds *sub = u->allowed_subcommands[cmd->id]; *sub != nullptr; sub++)
                rules = sdscatfmt(rules, "+%s|%S ", cmd->name, *sub);
        }
    }
    dictReleaseIterator(di);
    sdsrange(rules, 0, -2);

    // The rules must rebuild the bitmap exactly, or a saved user would come back different.
    if (memcmp(fakeuser->allowed_commands, u->allowed_commands, sizeof(u->allowed_commands)) != 0) {
        serverLog(LL_WARNING, "CRITICAL ERROR: User ACLs don't match final bitmap: '%s'", rules);
        serverPanic("No bitmap match in ACLDescribeUserCommandRules()");
    }
    ACLFreeUser(fakeuser);
    ACLFreeUser(tally);
    return rules;
}

sds ACLDescribeUser(user *u) {
    sds res = sdsempty();
    for (const aclFlagWord &fw : ACLUserFlags) {
        if (fw.flag == USER_FLAG_ALLKEYS || fw.flag == USER_FLAG_ALLCHANNELS || fw.flag == USER_FLAG_ALLCOMMANDS)
            continue;
        if (u->flags & fw.flag) res = sdscatfmt(res, "%s ", fw.name);
    }
    listIter li;
    listNode *ln;
    listRewind(u->passwords, &li);
    while ((ln = listNext(&li)) != nullptr) res = sdscatfmt(res, "#%S ", static_cast<sds>(listNodeValue(ln)));
    if (u->flags & USER_FLAG_ALLKEYS) {
        res = sdscat(res, "~* ");
    } else {
        listRewind(u->patterns, &li);
        while ((ln = listNext(&li)) != nullptr) res = sdscatfmt(res, "~%S ", static_cast<sds>(listNodeValue(ln)));
    }
    if (u->flags & USER_FLAG_ALLCHANNELS) {
        res = sdscat(res, "&* ");
    } else {
        res = sdscat(res, "resetchannels ");
        listRewind(u->channels, &li);
        while ((ln = listNext(&li)) != nullptr) res = sdscatfmt(res, "&%S ", static_cast<sds>(listNodeValue(ln)));
    }
    sds rules = ACLDescribeUserCommandRules(u);
    res = sdscatsds(res, rules);
    sdsfree(rules);
    return res;
}

sds ACLDescribeUserLine(user *u) {
    sds line = sdscatsds(sdsnew("user "), u->name);
    line = sdscat(line, " ");
    sds descr = ACLDescribeUser(u);
    line = sdscatsds(line, descr);
    sdsfree(descr);
    return line;
}

void ACLUpdateDefaultUserPassword(sds password) {
    serverAssert(DefaultUser != nullptr);  // ACLInit runs before any configuration is applied
    UsersWriteGuard guard(s_usersLock);
    serverAssert(ACLSetUser(DefaultUser, "resetpass", -1) == C_OK);
    if (password == nullptr) {
        serverAssert(ACLSetUser(DefaultUser, "nopass", -1) == C_OK);
        return;
    }
    sds rule = sdscatsds(sdsnew(">"), password);
    serverAssert(ACLSetUser(DefaultUser, rule, sdslen(rule)) == C_OK);
    sdsfree(rule);
}

int updateRequirePass(sds val, sds, const char **) {
    ACLUpdateDefaultUserPassword(val);
    return 1;
}

// ---- Checks ----

namespace {

bool keyMatchesUser(const user *u, const char *key, size_t keylen) {
    listIter li;
    listNode *ln;
    listRewind(u->patterns, &li);
    while ((ln = listNext(&li)) != nullptr) {
        const sds pattern = static_cast<sds>(listNodeValue(ln));
        if (stringmatchlen(pattern, static_cast<int>(sdslen(pattern)), key, static_cast<int>(keylen), 0))
            return true;
    }
    return false;
}

int checkCommandPermLocked(client *c, int *keyidxptr) {
    user *u = c->user;
    quarvCommand *cmd = c->cmd;
    if (u == nullptr) return ACL_OK;

    if (!(u->flags & USER_FLAG_ALLCOMMANDS) && !(cmd->flags & CMD_NO_AUTH)) {
        const unsigned long id = static_cast<unsigned long>(cmd->id);
        if (!ACLGetUserCommandBit(u, id)) {
            // The command as a whole is refused; a listed first argument may still pass.
            if (c->argc < 2 || u->allowed_subcommands == nullptr || id >= USER_COMMAND_BITS_COUNT ||
                u->allowed_subcommands[id] == nullptr)
                return ACL_DENIED_CMD;
            const char *first = szFromObj(c->argv[1]);
            bool fAllowed = false;
            for (sds *sub = u->allowed_subcommands[id]; *sub != nullptr; sub++) {
                if (!strcasecmp(first, *sub)) {
                    fAllowed = true;
                    break;
                }
            }
            if (!fAllowed) return ACL_DENIED_CMD;
        }
    }

    if (!(u->flags & USER_FLAG_ALLKEYS) &&
        (cmd->getkeys_proc != nullptr || cmd->firstkey != 0 || (cmd->flags & CMD_MODULE_KEYS_CALLBACK))) {
        getKeysResult result = GETKEYS_RESULT_INIT;
        const int numkeys = getKeysFromCommand(cmd, c->argv, c->argc, &result);
        for (int j = 0; j < numkeys; j++) {
            const int idx = result.keys[j];
            const sds key = szFromObj(getKeysResultKey(&result, c->argv, j));
            if (!keyMatchesUser(u, key, sdslen(key))) {
                if (keyidxptr != nullptr) *keyidxptr = idx;
                getKeysFreeResult(&result);
                return ACL_DENIED_KEY;
            }
        }
        getKeysFreeResult(&result);
    }
    return ACL_OK;
}

int checkPubsubPermLocked(client *c, int idx, int count, int literal, int *idxptr) {
    user *u = c->user;
    if (u == nullptr || (u->flags & USER_FLAG_ALLCHANNELS)) return ACL_OK;
    for (int j = idx; j < idx + count; j++) {
        if (ACLCheckPubsubChannelPerm(szFromObj(c->argv[j]), u->channels, literal) != ACL_OK) {
            if (idxptr != nullptr) *idxptr = j;
            return ACL_DENIED_CHANNEL;
        }
    }
    return ACL_OK;
}

}  // namespace

int ACLCheckCommandPerm(client *c, int *keyidxptr) {
    UsersReadGuard guard;
    return checkCommandPermLocked(c, keyidxptr);
}

int ACLCheckPubsubChannelPerm(sds channel, list *allowed, int literal) {
    listIter li;
    listNode *ln;
    listRewind(allowed, &li);
    const size_t clen = sdslen(channel);
    while ((ln = listNext(&li)) != nullptr) {
        const sds pattern = static_cast<sds>(listNodeValue(ln));
        const size_t plen = sdslen(pattern);
        if (literal) {
            if (plen == clen && memcmp(pattern, channel, plen) == 0) return ACL_OK;
        } else if (stringmatchlen(pattern, static_cast<int>(plen), channel, static_cast<int>(clen), 0)) {
            return ACL_OK;
        }
    }
    return ACL_DENIED_CHANNEL;
}

int ACLCheckPubsubPerm(client *c, int idx, int count, int literal, int *idxptr) {
    UsersReadGuard guard;
    return checkPubsubPermLocked(c, idx, count, literal, idxptr);
}

int ACLCheckAllPerm(client *c, int *idxptr) {
    UsersReadGuard guard;
    const int retval = checkCommandPermLocked(c, idxptr);
    if (retval != ACL_OK) return retval;
    quarvCommandProc *proc = c->cmd->proc;
    if (proc == publishCommand) return checkPubsubPermLocked(c, 1, 1, 0, idxptr);
    if (proc == subscribeCommand) return checkPubsubPermLocked(c, 1, c->argc - 1, 0, idxptr);
    // A pattern is allowed only as itself: a narrower pattern could still be checked, a wider
    // one could not, so patterns are never glob-matched against each other.
    if (proc == psubscribeCommand) return checkPubsubPermLocked(c, 1, c->argc - 1, 1, idxptr);
    return ACL_OK;
}

int ACLCheckAllPermAndLog(client *c) {
    int errpos = 0;
    const int retval = ACLCheckAllPerm(c, &errpos);
    if (retval != ACL_OK) addACLLogEntry(c, retval, errpos, nullptr);
    return retval;
}

sds ACLDeniedMessage(const char *cmdname, int acl_retval) {
    switch (acl_retval) {
    case ACL_DENIED_CMD:
        return sdscatprintf(sdsempty(), "-NOPERM this user has no permissions to run the '%s' command or its subcommand",
                            cmdname);
    case ACL_DENIED_KEY: return sdsnew("-NOPERM this user has no permissions to access one of the keys used as arguments");
    case ACL_DENIED_CHANNEL:
        return sdsnew("-NOPERM this user has no permissions to access one of the channels used as arguments");
    default: return sdsnew("no permission");
    }
}

int ACLCheckKeyPerm(client *c, const char *key, size_t keylen) {
    UsersReadGuard guard;
    const user *u = c->user;
    if (u == nullptr || (u->flags & USER_FLAG_ALLKEYS)) return ACL_OK;
    return keyMatchesUser(u, key, keylen) ? ACL_OK : ACL_DENIED_KEY;
}

bool ACLClientHasAllKeys(client *c) {
    UsersReadGuard guard;
    return c->user == nullptr || (c->user->flags & USER_FLAG_ALLKEYS);
}

// ---- Log ----

void addACLLogEntry(client *c, int reason, int argpos, sds username) {
    ACLLogEntry *le = static_cast<ACLLogEntry *>(zmalloc(sizeof(ACLLogEntry)));
    le->count = 1;
    le->reason = reason;
    if (reason == ACL_DENIED_AUTH) {
        le->username = username != nullptr ? username : sdsempty();
    } else {
        sdsfree(username);
        UsersReadGuard guard;
        le->username = sdsnew(c->user != nullptr ? c->user->name : "");
    }
    le->ctime = mstime();
    switch (reason) {
    case ACL_DENIED_CMD: le->object = sdsnew(c->cmd->name); break;
    case ACL_DENIED_KEY:
    case ACL_DENIED_CHANNEL: {
        const sds arg = szFromObj(c->argv[argpos]);
        le->object = sdsnewlen(arg, sdslen(arg));
        break;
    }
    case ACL_DENIED_AUTH: {
        const sds arg = szFromObj(c->argv[0]);
        le->object = sdsnewlen(arg, sdslen(arg));
        break;
    }
    default: le->object = sdsempty(); break;
    }
    // A script's own client says nothing useful: show whoever called the script.
    client *realclient = c;
    if ((c->flags & CLIENT_IS_SCRIPT) && g_pserver->lua_caller != nullptr) realclient = g_pserver->lua_caller;
    le->cinfo = catClientInfoString(sdsempty(), realclient);
    // The script client first: it carries the transaction flag too once the script has written
    // (its effects travel wrapped in MULTI/EXEC), and the refusal is still the script's.
    if (c->flags & CLIENT_IS_SCRIPT)
        le->context = ACL_LOG_CTX_LUA;
    else if (c->flags & CLIENT_IN_MULTI)
        le->context = ACL_LOG_CTX_MULTI;
    else
        le->context = ACL_LOG_CTX_TOPLEVEL;

    std::lock_guard<std::mutex> guard(s_logLock);
    listIter li;
    listNode *ln;
    listRewind(ACLLog, &li);
    ACLLogEntry *match = nullptr;
    int looked = 0;
    while (looked++ < kLogMergeLookback && (ln = listNext(&li)) != nullptr) {
        ACLLogEntry *current = static_cast<ACLLogEntry *>(listNodeValue(ln));
        if (logEntriesMergeable(current, le)) {
            match = current;
            listDelNode(ACLLog, ln);
            listAddNodeHead(ACLLog, current);
            break;
        }
    }
    if (match != nullptr) {
        sdsfree(match->cinfo);
        match->cinfo = le->cinfo;
        match->ctime = le->ctime;
        match->count++;
        le->cinfo = nullptr;
        ACLFreeLogEntry(le);
    } else {
        listAddNodeHead(ACLLog, le);
        trimLogToMaxLen();
    }
}

// ---- Authentication ----

int time_independent_strcmp(const char *a, const char *b) {
    char bufa[kPasswordCompareMax], bufb[kPasswordCompareMax];
    const size_t alen = strlen(a), blen = strlen(b);
    if (alen > sizeof(bufa) || blen > sizeof(bufb)) return 1;
    memset(bufa, 0, sizeof(bufa));
    memset(bufb, 0, sizeof(bufb));
    memcpy(bufa, a, alen);
    memcpy(bufb, b, blen);
    // Every byte is compared whatever the first difference, so the time tells nothing.
    unsigned int diff = 0;
    for (size_t j = 0; j < sizeof(bufa); j++) diff |= static_cast<unsigned char>(bufa[j] ^ bufb[j]);
    diff |= static_cast<unsigned int>(alen ^ blen);
    return diff != 0;
}

// Hashing a long password takes long: it runs away from the global lock, so that only its
// caller waits, unless the lock may not be let go (a transaction or a script runs).
static sds hashGivenPassword(const sds pass) {
    constexpr size_t c_cbHashOffLock = 64 * 1024;
    const auto *bytes = reinterpret_cast<const unsigned char *>(pass);
    const size_t len = sdslen(pass);
    if (len < c_cbHashOffLock || !GlobalLocksAcquired() || serverTL->in_exec || serverTL->in_eval)
        return ACLHashPassword(bytes, len);
    sds hashed = nullptr;
    executeWithoutGlobalLock([&] { hashed = ACLHashPassword(bytes, len); });
    return hashed;
}

int ACLCheckUserCredentials(qobj *username, qobj *password) {
    // Hashed before the user is looked up, as the lock may be let go meanwhile. Hashes are
    // compared, not passwords, so a password of any length works.
    sds hashed = hashGivenPassword(szFromObj(password));
    const sds name = szFromObj(username);
    user *u = ACLGetUserByName(name, sdslen(name));
    int result = C_ERR;
    if (u == nullptr) {
        errno = ENOENT;
    } else if (u->flags & USER_FLAG_DISABLED) {
        errno = EINVAL;
    } else if (u->flags & USER_FLAG_NOPASS) {
        result = C_OK;
    } else {
        listIter li;
        listNode *ln;
        listRewind(u->passwords, &li);
        while ((ln = listNext(&li)) != nullptr) {
            if (time_independent_strcmp(hashed, static_cast<sds>(listNodeValue(ln))) == 0) result = C_OK;
        }
        if (result != C_OK) errno = EINVAL;
    }
    sdsfree(hashed);
    return result;
}

int ACLAuthenticateUser(client *c, qobj *username, qobj *password) {
    serverAssert(GlobalLocksAcquired());
    const sds name = szFromObj(username);
    if (ACLCheckUserCredentials(username, password) == C_OK) {
        c->authenticated = 1;
        c->user = ACLGetUserByName(name, sdslen(name));
        if (c->auth_callback != nullptr) {
            c->auth_callback(c->id, c->auth_callback_privdata);
            c->auth_callback = nullptr;
            c->auth_callback_privdata = nullptr;
            c->auth_module = nullptr;
        }
        return C_OK;
    }
    addACLLogEntry(c, ACL_DENIED_AUTH, 0, sdsnewlen(name, sdslen(name)));
    return C_ERR;
}

void ACLKillPubsubClientsIfNeeded(user *u, list *upcoming) {
    serverAssert(GlobalLocksAcquired());
    listIter li, lpi;
    listNode *ln, *lpn;
    if (!(u->flags & USER_FLAG_ALLCHANNELS)) {
        bool fShrinks = false;
        listRewind(u->channels, &li);
        while ((ln = listNext(&li)) != nullptr) {
            if (listSearchKey(upcoming, listNodeValue(ln)) == nullptr) {
                fShrinks = true;
                break;
            }
        }
        if (!fShrinks) return;
    }
    listRewind(g_pserver->clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (c->user != u || getClientType(c) != CLIENT_CLASS_PUBSUB) continue;
        bool fKill = false;
        listRewind(c->pubsub_patterns, &lpi);
        while (!fKill && (lpn = listNext(&lpi)) != nullptr) {
            const qobj *o = static_cast<qobj *>(listNodeValue(lpn));
            if (ACLCheckPubsubChannelPerm(szFromObj(o), upcoming, 1) == ACL_DENIED_CHANNEL) fKill = true;
        }
        dictIterator *di = dictGetIterator(c->pubsub_channels);
        dictEntry *de;
        while (!fKill && (de = dictNext(di)) != nullptr) {
            const qobj *o = static_cast<qobj *>(dictGetKey(de));
            if (ACLCheckPubsubChannelPerm(szFromObj(o), upcoming, 0) == ACL_DENIED_CHANNEL) fKill = true;
        }
        dictReleaseIterator(di);
        if (fKill) freeClientAsync(c);
    }
}

void authCommand(client *c) {
    if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // The password must never reach MONITOR or the slow log.
    redactClientCommandArgument(c, 1);
    qobj *username, *password;
    if (c->argc == 2) {
        if (DefaultUser->flags & USER_FLAG_NOPASS) {
            addReplyError(c, "AUTH <password> called without any password configured for the default user. Are "
                             "you sure your configuration is correct?");
            return;
        }
        username = shared.default_username;
        password = c->argv[1];
    } else {
        username = c->argv[1];
        password = c->argv[2];
        redactClientCommandArgument(c, 2);
    }
    if (ACLAuthenticateUser(c, username, password) == C_OK)
        addReply(c, shared.ok);
    else
        addReplyError(c, "-WRONGPASS invalid username-password pair or user is disabled.");
}

// ---- ACL command ----

void addReplyCommandCategories(client *c, quarvCommand *cmd) {
    // Module rows carry no categories: their module-only words share category bits.
    if (cmd->flags & CMD_MODULE_COMMAND) {
        addReplySetLen(c, 0);
        return;
    }
    int count = 0;
    for (const aclCategory &cat : ACLCommandCategories) count += (cmd->flags & cat.flag) ? 1 : 0;
    addReplySetLen(c, count);
    for (const aclCategory &cat : ACLCommandCategories) {
        if (!(cmd->flags & cat.flag)) continue;
        sds word = sdscatfmt(sdsnew("@"), "%s", cat.name);
        addReplyStatusLength(c, word, sdslen(word));
        sdsfree(word);
    }
}

namespace {

void addReplyStringList(client *c, list *l) {
    addReplyArrayLen(c, listLength(l));
    listIter li;
    listNode *ln;
    listRewind(l, &li);
    while ((ln = listNext(&li)) != nullptr) {
        const sds s = static_cast<sds>(listNodeValue(ln));
        addReplyBulkCBuffer(c, s, sdslen(s));
    }
}

void aclSetUserCommand(client *c) {
    const sds username = szFromObj(c->argv[2]);
    if (ACLStringHasSpaces(username, sdslen(username))) {
        addReplyError(c, "Usernames can't contain spaces or null characters");
        return;
    }
    user *u = ACLGetUserByName(username, sdslen(username));
    user *tempu = ACLCreateUnlinkedUser();
    if (u != nullptr) ACLCopyUser(tempu, u);
    for (int j = 2; j < c->argc; j++) redactClientCommandArgument(c, j);

    // All or nothing: the rules apply to a copy first.
    for (int j = 3; j < c->argc; j++) {
        const sds rule = szFromObj(c->argv[j]);
        if (ACLSetUser(tempu, rule, sdslen(rule)) != C_OK) {
            addReplyErrorFormat(c, "Error in ACL SETUSER modifier '%s': %s", ruleForDisplay(rule),
                                ACLSetUserStringError());
            ACLFreeUser(tempu);
            return;
        }
    }
    if (u != nullptr && !(tempu->flags & USER_FLAG_ALLCHANNELS)) ACLKillPubsubClientsIfNeeded(u, tempu->channels);
    {
        UsersWriteGuard guard(s_usersLock);
        if (u == nullptr) u = ACLCreateUser(username, sdslen(username));
        serverAssert(u != nullptr);
        ACLCopyUser(u, tempu);
    }
    ACLFreeUser(tempu);
    addReply(c, shared.ok);
}

void aclDelUserCommand(client *c) {
    for (int j = 2; j < c->argc; j++) {
        const sds name = szFromObj(c->argv[j]);
        if (sdslen(name) == 7 && memcmp(name, "default", 7) == 0) {
            addReplyError(c, "The 'default' user cannot be removed");
            return;
        }
    }
    int deleted = 0;
    for (int j = 2; j < c->argc; j++) {
        const sds name = szFromObj(c->argv[j]);
        void *u = nullptr;
        if (raxRemove(Users, (unsigned char *)name, sdslen(name), &u)) {
            ACLFreeUserAndKillClients(static_cast<user *>(u));
            deleted++;
        }
    }
    addReplyLongLong(c, deleted);
}

void aclGetUserCommand(client *c) {
    const sds name = szFromObj(c->argv[2]);
    user *u = ACLGetUserByName(name, sdslen(name));
    if (u == nullptr) {
        addReplyNull(c);
        return;
    }
    addReplyMapLen(c, 5);

    addReplyBulkCString(c, "flags");
    int nflags = 0;
    for (const aclFlagWord &fw : ACLUserFlags) nflags += (u->flags & fw.flag) ? 1 : 0;
    addReplySetLen(c, nflags);
    for (const aclFlagWord &fw : ACLUserFlags)
        if (u->flags & fw.flag) addReplyBulkCString(c, fw.name);

    addReplyBulkCString(c, "passwords");
    addReplyStringList(c, u->passwords);

    addReplyBulkCString(c, "commands");
    addReplyBulkSds(c, ACLDescribeUserCommandRules(u));

    addReplyBulkCString(c, "keys");
    if (u->flags & USER_FLAG_ALLKEYS) {
        addReplyArrayLen(c, 1);
        addReplyBulkCString(c, "*");
    } else {
        addReplyStringList(c, u->patterns);
    }

    addReplyBulkCString(c, "channels");
    if (u->flags & USER_FLAG_ALLCHANNELS) {
        addReplyArrayLen(c, 1);
        addReplyBulkCString(c, "*");
    } else {
        addReplyStringList(c, u->channels);
    }
}

void aclListUsersCommand(client *c, bool fDescribe) {
    addReplyArrayLen(c, static_cast<long>(raxSize(Users)));
    raxIterator ri;
    raxStart(&ri, Users);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        user *u = static_cast<user *>(ri.data);
        if (fDescribe)
            addReplyBulkSds(c, ACLDescribeUserLine(u));
        else
            addReplyBulkCBuffer(c, ri.key, ri.key_len);
    }
    raxStop(&ri);
}

void aclCatCommand(client *c) {
    if (c->argc == 2) {
        addReplyArrayLen(c, ACL_CATEGORY_COUNT);
        for (const aclCategory &cat : ACLCommandCategories) addReplyBulkCString(c, cat.name);
        return;
    }
    const char *name = szFromObj(c->argv[2]);
    const uint64_t cflag = ACLGetCommandCategoryFlagByName(name);
    if (cflag == 0) {
        addReplyErrorFormat(c, "Unknown category '%s'", name);
        return;
    }
    replyDeferred dl = addReplyDeferredLen(c);
    long count = 0;
    dictIterator *di = dictGetIterator(g_pserver->orig_commands);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        const quarvCommand *cmd = static_cast<quarvCommand *>(dictGetVal(de));
        if (cmd->flags & CMD_MODULE_COMMAND) continue;
        if (cmd->flags & cflag) {
            addReplyBulkCString(c, cmd->name);
            count++;
        }
    }
    dictReleaseIterator(di);
    setDeferredArrayLen(c, dl, count);
}

void aclGenpassCommand(client *c) {
    long bits = 256;
    if (c->argc == 3 && getLongFromObjectOrReply(c, c->argv[2], &bits, nullptr) != C_OK) return;
    if (bits <= 0 || bits > kGenpassMaxBits) {
        addReplyErrorFormat(c,
                            "ACL GENPASS argument must be the number of bits for the output password, a positive "
                            "number up to %d",
                            kGenpassMaxBits);
        return;
    }
    const size_t chars = static_cast<size_t>((bits + 3) / 4);
    std::string pass(chars, '\0');
    getRandomBytes(reinterpret_cast<unsigned char *>(pass.data()), chars);
    static const char kHex[] = "0123456789abcdef";
    for (char &ch : pass) ch = kHex[static_cast<unsigned char>(ch) & 0xF];
    addReplyBulkCBuffer(c, pass.data(), pass.size());
}

void aclLogCommand(client *c) {
    long count = 10;
    if (c->argc == 3) {
        if (!strcasecmp(szFromObj(c->argv[2]), "reset")) {
            std::lock_guard<std::mutex> guard(s_logLock);
            listSetFreeMethod(ACLLog, ACLFreeLogEntry);
            listEmpty(ACLLog);
            listSetFreeMethod(ACLLog, nullptr);
            addReply(c, shared.ok);
            return;
        }
        if (getLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != C_OK) return;
        if (count < 0) count = 0;
    }
    std::lock_guard<std::mutex> guard(s_logLock);
    if (static_cast<unsigned long>(count) > listLength(ACLLog)) count = static_cast<long>(listLength(ACLLog));
    addReplyArrayLen(c, count);
    const long long now = mstime();
    listIter li;
    listNode *ln;
    listRewind(ACLLog, &li);
    while (count-- > 0 && (ln = listNext(&li)) != nullptr) {
        const ACLLogEntry *le = static_cast<ACLLogEntry *>(listNodeValue(ln));
        addReplyMapLen(c, 7);
        addReplyBulkCString(c, "count");
        addReplyLongLong(c, static_cast<long long>(le->count));
        addReplyBulkCString(c, "reason");
        addReplyBulkCString(c, logReasonName(le->reason));
        addReplyBulkCString(c, "context");
        addReplyBulkCString(c, logContextName(le->context));
        addReplyBulkCString(c, "object");
        addReplyBulkCBuffer(c, le->object, sdslen(le->object));
        addReplyBulkCString(c, "username");
        addReplyBulkCBuffer(c, le->username, sdslen(le->username));
        addReplyBulkCString(c, "age-seconds");
        addReplyDouble(c, static_cast<double>(now - le->ctime) / 1000);
        addReplyBulkCString(c, "client-info");
        addReplyBulkCBuffer(c, le->cinfo, sdslen(le->cinfo));
    }
}

const char *const kAclHelp[] = {
    "CAT [<category>]",
    "    List all commands that belong to <category>, or all command categories",
    "    when no category is specified.",
    "DELUSER <username> [<username> ...]",
    "    Delete a list of users.",
    "GETUSER <username>",
    "    Get the user's details.",
    "GENPASS [<bits>]",
    "    Generate a secure 256-bit user password. The optional `bits` argument can",
    "    be used to specify a different size.",
    "LIST",
    "    Show users details in config file format.",
    "LOAD",
    "    Reload users from the ACL file.",
    "LOG [<count> | RESET]",
    "    Show the ACL log entries.",
    "SAVE",
    "    Save the current config to the ACL file.",
    "SETUSER <username> <attribute> [<attribute> ...]",
    "    Create or modify a user with the specified attributes.",
    "USERS",
    "    List all the registered usernames.",
    "WHOAMI",
    "    Return the current connection username.",
    nullptr,
};

bool aclFileConfigured() { return g_pserver->acl_filename != nullptr && g_pserver->acl_filename[0] != '\0'; }

}  // namespace

void aclCommand(client *c) {
    const char *sub = szFromObj(c->argv[1]);
    auto is = [sub](const char *name) { return !strcasecmp(sub, name); };
    const int argc = c->argc;

    if (is("setuser") && argc >= 3) {
        aclSetUserCommand(c);
    } else if (is("deluser") && argc >= 3) {
        aclDelUserCommand(c);
    } else if (is("getuser") && argc == 3) {
        aclGetUserCommand(c);
    } else if ((is("list") || is("users")) && argc == 2) {
        aclListUsersCommand(c, is("list"));
    } else if (is("whoami") && argc == 2) {
        if (c->user != nullptr)
            addReplyBulkCBuffer(c, c->user->name, sdslen(c->user->name));
        else
            addReplyNull(c);
    } else if (!aclFileConfigured() && (is("load") || is("save"))) {
        addReplyError(c, kNoAclFileError);
    } else if (is("load") && argc == 2) {
        sds errors = ACLLoadFromFile(g_pserver->acl_filename);
        if (errors == nullptr) {
            addReply(c, shared.ok);
        } else {
            addReplyErrorSds(c, errors);
        }
    } else if (is("save") && argc == 2) {
        if (ACLSaveToFile(g_pserver->acl_filename) == C_OK)
            addReply(c, shared.ok);
        else
            addReplyError(c, "There was an error trying to save the ACLs. Please check the server logs for more "
                             "information");
    } else if (is("cat") && (argc == 2 || argc == 3)) {
        aclCatCommand(c);
    } else if (is("genpass") && (argc == 2 || argc == 3)) {
        aclGenpassCommand(c);
    } else if (is("log") && (argc == 2 || argc == 3)) {
        aclLogCommand(c);
    } else if (is("help") && argc == 2) {
        addReplyHelp(c, kAclHelp);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

// ---- Configured users, the ACL file and start-up ----

int ACLAppendUserForLoading(sds *argv, int argc, int *argc_err) {
    if (argc < 2 || strcasecmp(argv[0], "user")) {
        *argc_err = 0;
        return C_ERR;
    }
    // Checked now so the error names the line; unknown commands may come with a module.
    user *fakeuser = ACLCreateUnlinkedUser();
    for (int j = 2; j < argc; j++) {
        if (ACLSetUser(fakeuser, argv[j], sdslen(argv[j])) == C_ERR && errno != ENOENT) {
            const int saved = errno;
            ACLFreeUser(fakeuser);
            errno = saved;  // for ACLSetUserStringError
            *argc_err = j;
            return C_ERR;
        }
    }
    ACLFreeUser(fakeuser);

    sds *copy = static_cast<sds *>(zmalloc(sizeof(sds) * argc));
    for (int j = 1; j < argc; j++) copy[j - 1] = sdsdup(argv[j]);
    copy[argc - 1] = nullptr;
    listAddNodeTail(UsersToLoad, copy);
    return C_OK;
}

int ACLLoadConfiguredUsers() {
    UsersWriteGuard guard(s_usersLock);
    listIter li;
    listNode *ln;
    listRewind(UsersToLoad, &li);
    while ((ln = listNext(&li)) != nullptr) {
        sds *aclrules = static_cast<sds *>(listNodeValue(ln));
        const sds username = aclrules[0];
        if (ACLStringHasSpaces(username, sdslen(username))) {
            serverLog(LL_WARNING, "Spaces not allowed in ACL usernames");
            return C_ERR;
        }
        user *u = ACLCreateUser(username, sdslen(username));
        if (u == nullptr) {
            u = ACLGetUserByName(username, sdslen(username));
            serverAssert(u != nullptr);
            ACLSetUser(u, "reset", -1);
        }
        for (int j = 1; aclrules[j] != nullptr; j++) {
            if (ACLSetUser(u, aclrules[j], sdslen(aclrules[j])) != C_OK) {
                serverLog(LL_WARNING, "Error loading ACL rule '%s' for the user named '%s': %s",
                          ruleForDisplay(aclrules[j]), u->name, ACLSetUserStringError());
                return C_ERR;
            }
        }
        if (u->flags & USER_FLAG_DISABLED)
            serverLog(LL_NOTICE,
                      "The user '%s' is disabled (there is no 'on' modifier in the user description). Make sure "
                      "this is not a configuration error.",
                      u->name);
    }
    return C_OK;
}

sds ACLLoadFromFile(const char *filename) {
    serverAssert(GlobalLocksAcquired());
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) return sdscatprintf(sdsempty(), "Error loading ACLs, opening file '%s': %s", filename, strerror(errno));
    sds acls = sdsempty();
    char buf[1024];
    size_t nread;
    while ((nread = fread(buf, 1, sizeof(buf), fp)) > 0) acls = sdscatlen(acls, buf, nread);
    fclose(fp);

    int totlines;
    sds *lines = sdssplitlen(acls, static_cast<ssize_t>(sdslen(acls)), "\n", 1, &totlines);
    sdsfree(acls);

    // The new users grow in a table of their own; the old one stays live until all is well.
    rax *old_users = Users;
    user *old_default = DefaultUser;
    Users = raxNew();
    user *new_default = ACLInitDefaultUser();
    user *fakeuser = ACLCreateUnlinkedUser();
    sds errors = sdsempty();
    bool fSawDefault = false;

    for (int i = 0; i < totlines; i++) {
        const int linenum = i + 1;
        lines[i] = sdstrim(lines[i], " \t\r\n");
        if (sdslen(lines[i]) == 0) continue;
        int argc;
        sds *argv = sdssplitlen(lines[i], static_cast<ssize_t>(sdslen(lines[i])), " ", 1, &argc);
        if (argv == nullptr || argc < 2 || strcmp(argv[0], "user") != 0) {
            errors = sdscatprintf(errors, "%s:%d should start with user keyword followed by the username. ",
                                  g_pserver->acl_filename, linenum);
            if (argv != nullptr) sdsfreesplitres(argv, argc);
            continue;
        }
        const sds name = argv[1];
        if (ACLStringHasSpaces(name, sdslen(name))) {
            errors = sdscatprintf(errors, "%s:%d: username '%s' contains invalid characters. ",
                                  g_pserver->acl_filename, linenum, name);
            sdsfreesplitres(argv, argc);
            continue;
        }
        ACLSetUser(fakeuser, "reset", -1);
        for (int j = 2; j < argc; j++) {
            argv[j] = sdstrim(argv[j], "\t\r\n");
            if (ACLSetUser(fakeuser, argv[j], sdslen(argv[j])) != C_OK)
                errors = sdscatprintf(errors, "%s:%d: %s. ", g_pserver->acl_filename, linenum,
                                      ACLSetUserStringError());
        }
        if (sdslen(errors) == 0) {
            user *u = ACLCreateUser(name, sdslen(name));
            if (u == nullptr) {
                u = ACLGetUserByName(name, sdslen(name));
                serverAssert(u != nullptr);
                ACLSetUser(u, "reset", -1);
            }
            if (u == new_default) fSawDefault = true;
            for (int j = 2; j < argc; j++) serverAssert(ACLSetUser(u, argv[j], sdslen(argv[j])) == C_OK);
        }
        sdsfreesplitres(argv, argc);
    }
    sdsfreesplitres(lines, totlines);
    ACLFreeUser(fakeuser);

    if (sdslen(errors) != 0) {
        raxRemove(Users, (unsigned char *)"default", 7, nullptr);
        ACLFreeUser(new_default);
        DefaultUser = old_default;
        ACLFreeUsersSet(Users);  // nobody points at these users yet
        Users = old_users;
        return sdscat(errors, "WARNING: ACL errors detected, no change to the previously active ACL rules was "
                              "performed");
    }

    // Without a line of its own the default user keeps requirepass rather than falling
    // open to "nopass" while CONFIG GET still shows a password.
    if (!fSawDefault) ACLUpdateDefaultUserPassword(g_pserver->requirepass);

    {
        UsersWriteGuard guard(s_usersLock);
        // Clients hold the default record: it stays the same object with the new rules.
        ACLCopyUser(old_default, new_default);
        raxInsert(Users, (unsigned char *)"default", 7, old_default, nullptr);
        DefaultUser = old_default;
    }
    ACLFreeUser(new_default);
    raxRemove(old_users, (unsigned char *)"default", 7, nullptr);
    ACLFreeUsersSet(old_users);
    return nullptr;
}

int ACLSaveToFile(const char *filename) {
    sds acl = sdsempty();
    raxIterator ri;
    raxStart(&ri, Users);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        sds line = ACLDescribeUserLine(static_cast<user *>(ri.data));
        acl = sdscatsds(acl, line);
        acl = sdscatlen(acl, "\n", 1);
        sdsfree(line);
    }
    raxStop(&ri);

    // The file holds password hashes: a fresh file is private (mkostemp makes it 0600 and
    // refuses a name planted in advance) unless the old one was opened up on purpose.
    sds tmpfilename = sdscat(sdsnew(filename), ".tmp-XXXXXX");
    int retval = C_ERR;
    int fd = mkostemp(tmpfilename, O_CLOEXEC);
    struct stat st;
    if (fd == -1) {
        serverLog(LL_WARNING, "Opening temp ACL file for ACL SAVE: %s", strerror(errno));
        sdsfree(tmpfilename);
        sdsfree(acl);
        return C_ERR;
    }
    const char *p = acl;
    size_t left = sdslen(acl);
    while (left > 0) {
        const ssize_t written = write(fd, p, left);
        if (written <= 0) {
            if (written == -1 && errno == EINTR) continue;
            serverLog(LL_WARNING, "Writing ACL file for ACL SAVE: %s", written == 0 ? "short write" : strerror(errno));
            goto cleanup;
        }
        p += written;
        left -= static_cast<size_t>(written);
    }
    if (stat(filename, &st) == 0 && fchmod(fd, st.st_mode & 07777) == -1) {
        serverLog(LL_WARNING, "Writing ACL file for ACL SAVE: %s", strerror(errno));
        goto cleanup;
    }
    // Synced before the rename, or a crash could leave the target empty and every user lost.
    if (fsync(fd) == -1) {
        serverLog(LL_WARNING, "Writing ACL file for ACL SAVE: %s", strerror(errno));
        goto cleanup;
    }
    close(fd);
    fd = -1;
    if (rename(tmpfilename, filename) == -1) {
        serverLog(LL_WARNING, "Renaming ACL file for ACL SAVE: %s", strerror(errno));
        goto cleanup;
    }
    {
        // The rename itself lives in the directory.
        sds dircopy = sdsnew(filename);
        const int dirfd = open(dirname(dircopy), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        sdsfree(dircopy);
        if (dirfd == -1 || fsync(dirfd) == -1) {
            serverLog(LL_WARNING, "Syncing the directory of the ACL file for ACL SAVE: %s", strerror(errno));
            if (dirfd != -1) close(dirfd);
            sdsfree(tmpfilename);
            sdsfree(acl);
            return C_ERR;
        }
        close(dirfd);
    }
    retval = C_OK;

cleanup:
    if (fd != -1) close(fd);
    if (retval == C_ERR) unlink(tmpfilename);
    sdsfree(tmpfilename);
    sdsfree(acl);
    return retval;
}

void ACLLoadUsersAtStartup() {
    if (aclFileConfigured() && listLength(UsersToLoad) != 0) {
        serverLog(LL_WARNING,
                  "Configuring Tamzo with users defined in tamzo.conf and at the same setting an ACL file path is "
                  "invalid. This setup is very likely to lead to configuration errors and security holes, please "
                  "define either an ACL file or declare users directly in your tamzo.conf, but not both.");
        exit(1);
    }
    if (ACLLoadConfiguredUsers() == C_ERR) {
        serverLog(LL_WARNING, "Critical error while loading ACLs. Exiting.");
        exit(1);
    }
    if (aclFileConfigured()) {
        sds errors = ACLLoadFromFile(g_pserver->acl_filename);
        if (errors != nullptr) {
            serverLog(LL_WARNING, "Aborting Tamzo startup because of ACL errors: %s", errors);
            sdsfree(errors);
            exit(1);
        }
    }
}
