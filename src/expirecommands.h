#pragma once
// The commands that set, read and remove times to live: EXPIRE, PEXPIRE, EXPIREAT and
// PEXPIREAT, TTL and PTTL, PERSIST, TOUCH, and the member expiries of EXPIREMEMBER,
// EXPIREMEMBERAT and PEXPIREMEMBERAT (a set member, a hash field or a sorted-set member). The
// expiry entries, the arithmetic of a time and the expire cycle are the keyspace's (expire.h).
//
// Thread safety: every handler runs on the calling client's own thread with the global lock
// and that client's lock held, as command handlers do; the expire sets are read and changed
// under g_expireLock.

struct client;

// The unit word of EXPIREMEMBER: UNIT_SECONDS for "s", UNIT_MILLISECONDS for "ms" (any case),
// -1 for anything else.
int parseUnitString(const char *sz);

void expireCommand(client *c);
void expireMemberAtCommand(client *c);
void expireMemberCommand(client *c);
void expireatCommand(client *c);
void persistCommand(client *c);
void pexpireCommand(client *c);
void pexpireMemberAtCommand(client *c);
void pexpireatCommand(client *c);
void pttlCommand(client *c);
void touchCommand(client *c);
void ttlCommand(client *c);
