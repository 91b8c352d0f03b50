#pragma once
// Access control: the access-check results, the default user, and the checks the command path
// runs before a command.
//
// Thread safety: requires the global lock.

#include "server.h"

#define ACL_OK 0
#define ACL_DENIED_CMD 1
#define ACL_DENIED_KEY 2
#define ACL_DENIED_AUTH 3
#define ACL_DENIED_CHANNEL 4

// A user may use every Pub/Sub channel; acl-pubsub-default "allchannels" gives new users this.
#define USER_FLAG_ALLCHANNELS (1 << 5)

// An access-control user. Only the name exists until users and their rules are built.
struct user {
    sds name;
};

// The user named "default"; null until ACLInit has run. Clients start as this user.
extern user *DefaultUser;

// The user of that name, or null.
user *ACLGetUserByName(const char *name, size_t namelen);
bool ACLUserIsNoPassAndEnabled(const user *u);

int ACLCheckAllPerm(client *c, int *idxptr);
// For a handler whose key is not a whole argument (a path's first segment, a key built from a
// pattern): ACL_OK when the client's user may access the key, else ACL_DENIED_KEY.
int ACLCheckKeyPerm(client *c, const char *key, size_t keylen);
// Whether the client's user may access every key ("allkeys", or a client without a user).
bool ACLClientHasAllKeys(client *c);
// Logs the client in as username when password is right for that user: C_OK, else C_ERR.
int ACLAuthenticateUser(client *c, qobj *username, qobj *password);
void addACLLogEntry(client *c, int reason, int argpos, sds username);

void ACLInit();
void ACLLoadUsersAtStartup();

// Checks the shape of a user line read from the configuration; C_ERR with the failing
// argument in *argc_err.
int ACLAppendUserForLoading(sds *argv, int argc, int *argc_err);
const char *ACLSetUserStringError();

// The ACL code hands out command ids (ignoring case, first request first).
unsigned long ACLGetCommandID(const char *cmdname);

int updateRequirePass(sds val, sds prev, const char **err);
