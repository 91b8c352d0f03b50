// Key expiry. Only the services the server threads call exist yet.

#include "server.h"

// Not yet built: no key carries an expiry.
void activeExpireCycleCore(int) { serverAssert(GlobalLocksAcquired()); }

void expireCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void expireMemberAtCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void expireMemberCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void expireatCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void persistCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void pexpireCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void pexpireMemberAtCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void pexpireatCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void pttlCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void touchCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void ttlCommand(client *c) { notImplementedCommand(c); }  // Not yet built
