// Access control. Only what the client layer reads exists yet: no users, so every client
// acts as the default user, which takes no password.

#include "acl.h"

#include <string.h>
#include <strings.h>

#include "commands.h"
#include "networking.h"
#include "server.h"
#include "config.h"

user *DefaultUser = nullptr;

// Not yet built: the users table; only the default user exists.
user *ACLGetUserByName(const char *name, size_t namelen) {
    if (DefaultUser == nullptr) return nullptr;
    const size_t len = sdslen(DefaultUser->name);
    return len == namelen && memcmp(DefaultUser->name, name, len) == 0 ? DefaultUser : nullptr;
}

// Not yet built: the default user is "nopass" and "on" until users exist.
bool ACLUserIsNoPassAndEnabled(const user *) { return true; }

// Not yet built: command ids by name, ignoring case, handed out in request order.
unsigned long ACLGetCommandID(const char *cmdname) {
    static rax *s_commandIds = nullptr;
    if (s_commandIds == nullptr) s_commandIds = raxNew();
    sds lower = sdsnew(cmdname);
    sdstolower(lower);
    void *id = raxFind(s_commandIds, (unsigned char *)lower, sdslen(lower));
    if (id == raxNotFound) {
        id = reinterpret_cast<void *>(static_cast<uintptr_t>(raxSize(s_commandIds)));
        raxInsert(s_commandIds, (unsigned char *)lower, sdslen(lower), id, nullptr);
    }
    sdsfree(lower);
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(id));
}

// Not yet built: without users every command, key and channel is allowed.
int ACLCheckAllPerm(client *, int *idxptr) {
    if (idxptr != nullptr) *idxptr = 0;
    return ACL_OK;
}

// Not yet built: without users every key is allowed.
int ACLCheckKeyPerm(client *, const char *, size_t) { return ACL_OK; }

// Not yet built: see ACLCheckKeyPerm.
bool ACLClientHasAllKeys(client *) { return true; }

// Not yet built: users other than the default one. The default user is "nopass" and "on",
// so any password logs a client in as it; every other name is unknown and refused.
int ACLAuthenticateUser(client *c, qobj *username, qobj *) {
    if (strcmp(szFromObj(username), "default") != 0 || !ACLUserIsNoPassAndEnabled(DefaultUser)) return C_ERR;
    c->user = DefaultUser;
    c->authenticated = 1;
    return C_OK;
}

// Not yet built: the ACL log.
void addACLLogEntry(client *, int, int, sds username) { sdsfree(username); }

// Not yet built: setting the default user's password.
int updateRequirePass(sds, sds, const char **) { return 1; }

// Not yet built: users from user lines are kept for loading once access control lands;
// until then a line of the right shape is accepted and its rules are not checked.
int ACLAppendUserForLoading(sds *argv, int argc, int *argc_err) {
    if (argc < 2 || strcasecmp(argv[0], "user")) {
        *argc_err = 0;
        return C_ERR;
    }
    return C_OK;
}

// Not yet built: the reason of the last refused user rule.
const char *ACLSetUserStringError() { return "Syntax error"; }

// Not yet built: access control starts with the default user only, without rules.
void ACLInit() {
    if (DefaultUser != nullptr) return;
    DefaultUser = new user{sdsnew("default")};
}

// Not yet built: users from the configuration and the ACL file.
void ACLLoadUsersAtStartup() {}
