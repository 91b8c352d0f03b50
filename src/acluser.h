#pragma once
// The access-control user record: a named user's flags, the commands, key patterns and
// channel patterns it may use and its password hashes; the table of users, the default user
// every client starts as, and the verdicts of checking a client's command against its user.
// The rules that change a user, the checks themselves, authentication and the ACL command
// are the access-control room's (acl.h), which creates, changes and frees every record.
//
// Thread safety: records, Users and DefaultUser change only under the global lock (at
// start-up the main thread, before the server threads exist). Readers hold the global lock,
// or, for commands that run without it, the access-control room's users lock (acl.cpp).
//
// Invariants:
// - DefaultUser is always in Users under the name "default" and is never freed or
//   replaced; a whole-table change (ACL LOAD) copies into the same record.
// - "allkeys" implies an empty pattern list, "allchannels" an empty channel list, "nopass"
//   an empty password list; "on" and "off" exclude each other, as do the sanitize flags.

#include <cstdint>

#include "adlist.h"
#include "rax.h"
#include "sds.h"

// Verdicts of a permission check.
#define ACL_OK 0
#define ACL_DENIED_CMD 1
#define ACL_DENIED_KEY 2
#define ACL_DENIED_AUTH 3  // only in the log: a failed authentication
#define ACL_DENIED_CHANNEL 4

#define USER_COMMAND_BITS_COUNT 1024
#define USER_FLAG_ENABLED (1 << 0)
#define USER_FLAG_DISABLED (1 << 1)
#define USER_FLAG_ALLKEYS (1 << 2)
#define USER_FLAG_ALLCOMMANDS (1 << 3)
#define USER_FLAG_NOPASS (1 << 4)
// A user may use every Pub/Sub channel; acl-pubsub-default "allchannels" gives new users this.
#define USER_FLAG_ALLCHANNELS (1 << 5)
#define USER_FLAG_SANITIZE_PAYLOAD (1 << 6)
#define USER_FLAG_SANITIZE_PAYLOAD_SKIP (1 << 7)

// Bit 1023 of the command bitmap: set only by "+@all", it lets the user run commands
// created later (module commands). No command is ever given this id.
#define USER_COMMAND_FUTURE_BIT (USER_COMMAND_BITS_COUNT - 1)

// An access-control user. Owned by Users, or by whoever made it unlinked.
struct user {
    sds name;
    uint64_t flags;
    uint64_t allowed_commands[USER_COMMAND_BITS_COUNT / 64];
    // Null, or USER_COMMAND_BITS_COUNT entries (made on first use): entry id is null or a
    // null-terminated array of first arguments allowed although command bit id is clear.
    sds **allowed_subcommands;
    list *passwords;  // sds hex hashes, no duplicates
    list *patterns;   // sds key globs, no duplicates, in the order added
    list *channels;   // sds channel globs, no duplicates, in the order added
};

// The user named "default"; null until access control starts (ACLInit). Clients start as
// this user.
extern user *DefaultUser;
// Name -> user.
extern rax *Users;

// Whether u lets anyone in without a password: "nopass" and not "off". A null user (access
// control not started) does.
bool ACLUserIsNoPassAndEnabled(const user *u);
