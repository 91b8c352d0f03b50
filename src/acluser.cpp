// The access-control user record and the table of users. See acluser.h for the contract.

#include "acluser.h"

user *DefaultUser = nullptr;
rax *Users = nullptr;

bool ACLUserIsNoPassAndEnabled(const user *u) {
    // Before access control starts (the unit tests' servers) nobody needs a password.
    if (u == nullptr) return true;
    return (u->flags & USER_FLAG_NOPASS) && !(u->flags & USER_FLAG_DISABLED);
}
