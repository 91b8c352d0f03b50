#pragma once
// Access control: the rule language that changes a user (the record itself is acluser.h) and
// its inverse that describes one; the checks the command path runs before every command;
// authentication (AUTH, HELLO AUTH); the log of refusals; the ACL command; the ACL file and
// the users the configuration file declares.
//
// Thread safety: everything here requires the global lock (at start-up the main thread
// runs it before the server threads exist). The users table and the log have no lock of
// their own. A client's `user` pointer is read and changed under the global lock too; a user
// record is freed only after every client pointing at it was moved to DefaultUser.
//
// Invariants: those of the user records (acluser.h), and passwords are held and shown only
// as 64 lowercase hex digits; no error or log line ever carries a clear-text password.

#include <sys/types.h>

#include <cstdint>

#include "acluser.h"
#include "server.h"

// Contexts of an ACL log entry.
#define ACL_LOG_CTX_TOPLEVEL 0
#define ACL_LOG_CTX_LUA 1
#define ACL_LOG_CTX_MULTI 2

// ---- Users and rules ----

// Creates the tables and the default user ("+@all ~* &* on nopass"). Requires: the
// command table is built (the default user's "+@all" walks it).
void ACLInit();
// The new user, linked into Users, or null when the name is taken.
user *ACLCreateUser(const char *name, size_t namelen);
// A user that no table holds; the caller frees it with ACLFreeUser.
user *ACLCreateUnlinkedUser();
void ACLFreeUser(user *u);
// Moves every client of u to the unauthenticated default user and closes it (the running
// client after its reply), then frees u. Requires: u is no longer in Users.
void ACLFreeUserAndKillClients(user *u);
// Makes dst equal to src but for its name.
void ACLCopyUser(user *dst, user *src);
// The user of that name, or null.
user *ACLGetUserByName(const char *name, size_t namelen);

// Applies one rule; oplen -1 means op is zero-terminated. 0, or -1 with errno set for
// ACLSetUserStringError. A failing rule changes nothing.
int ACLSetUser(user *u, const char *op, ssize_t oplen);
const char *ACLSetUserStringError();
// Rules that, applied to a reset user, give u back. New sds.
sds ACLDescribeUser(user *u);
sds ACLDescribeUserCommandRules(user *u);
// "user <name> <description>": a line of the ACL file, ACL LIST and the configuration.
sds ACLDescribeUserLine(user *u);
// resetpass, then nopass (password null) or that one password.
void ACLUpdateDefaultUserPassword(sds password);
bool ACLStringHasSpaces(const char *s, size_t len);

// ---- Checks, log and authentication ----

int ACLCheckCommandPerm(client *c, int *keyidxptr);
// ACL_OK or ACL_DENIED_CHANNEL for argv[idx .. idx+count); literal compares patterns byte
// for byte instead of glob-matching (PSUBSCRIBE).
int ACLCheckPubsubPerm(client *c, int idx, int count, int literal, int *idxptr);
int ACLCheckPubsubChannelPerm(sds channel, list *allowed, int literal);
// The command check, then the channel check of PUBLISH, SUBSCRIBE and PSUBSCRIBE.
int ACLCheckAllPerm(client *c, int *idxptr);
// ACLCheckAllPerm with a refusal also written to the log.
int ACLCheckAllPermAndLog(client *c);
// The error reply (code word first) of a refusal of ACLCheckAllPerm for the command cmdname.
sds ACLDeniedMessage(const char *cmdname, int acl_retval);
// For a handler whose key is not a whole argument (a path's first segment, a key built from a
// pattern): ACL_OK when the client's user may access the key, else ACL_DENIED_KEY.
int ACLCheckKeyPerm(client *c, const char *key, size_t keylen);
// Whether the client's user may access every key ("allkeys", or a client without a user).
bool ACLClientHasAllKeys(client *c);

// Records one refusal (argpos is the refused argument for keys and channels) or, with
// ACL_DENIED_AUTH, a failed login for `username`. Takes ownership of username.
void addACLLogEntry(client *c, int reason, int argpos, sds username);
// 0, or -1 with errno ENOENT (no such user) or EINVAL (disabled, wrong password).
int ACLCheckUserCredentials(qobj *username, qobj *password);
// Logs the client in as username when password is right for that user: C_OK, else C_ERR
// (and a log entry).
int ACLAuthenticateUser(client *c, qobj *username, qobj *password);
// Before u's channel patterns become `upcoming`: closes u's subscribers that would hold a
// subscription the new patterns refuse.
void ACLKillPubsubClientsIfNeeded(user *u, list *upcoming);
// 0 when equal. Takes the same time wherever they differ; strings over 512 bytes differ.
int time_independent_strcmp(const char *a, const char *b);

void authCommand(client *c);

// ---- ACL command, file and start-up ----

void aclCommand(client *c);
void addReplyCommandCategories(client *c, quarvCommand *cmd);
// Checks a user line of the configuration and keeps it for ACLLoadUsersAtStartup. C_ERR
// with the refused word's position in *argc_err; rules naming unknown commands pass
// (module commands do not exist yet).
int ACLAppendUserForLoading(sds *argv, int argc, int *argc_err);
int ACLLoadConfiguredUsers();
// Null, or the reason (new sds); on error the users are as they were.
sds ACLLoadFromFile(const char *filename);
int ACLSaveToFile(const char *filename);
// Applies the configured users and the ACL file; exits the process on any error.
void ACLLoadUsersAtStartup();

int updateRequirePass(sds val, sds prev, const char **err);
