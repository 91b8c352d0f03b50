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

extern user *DefaultUser;
bool ACLUserIsNoPassAndEnabled(const user *u);

int ACLCheckAllPerm(client *c, int *idxptr);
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
