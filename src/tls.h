#pragma once
// TLS connections: the server and client contexts built from the tls- settings (rebuilt when
// they change, and by the cron when rotation is on and the files change on disk), the TLS
// connection type, and each thread's list of connections whose decrypted data OpenSSL holds
// back, which the before-sleep hook serves since the loop would not report them readable.
//
// Thread safety: the contexts are swapped and sessions made from them under their own lock,
// so tlsConfigure may run on any thread holding the global lock. A connection's session is
// used on its owner thread: reads, handler changes and synchronous calls assert it. A write
// may come from another thread that holds what keeps the owner off the connection meanwhile
// (the client's lock); the event update it needs and a close from another thread are posted
// to the owner, and a close by the owner waits behind the updates still queued. tlsInitThread, tlsCleanupThread,
// tlsProcessPendingData and tlsHasPendingData act on the calling thread's list;
// tlsProcessPendingData runs without the global lock.

#include "connection.h"
#include "server.h"

extern const ConnectionType CT_TLS;

void tlsInit();
void tlsInitThread();
void tlsCleanupThread();
void tlsCleanup();
// True when a TLS port listens or an outgoing link (tls-replication, tls-cluster) dials
// with TLS: the contexts are then needed.
bool tlsInUse();
// Builds both contexts from config: 0, or -1 (logged) with the running contexts kept.
int tlsConfigure(quarvServer::tlsContextConfig *config);
void tlsReload();
int tlsProcessPendingData();
bool tlsHasPendingData();

// A client-side connection; its session comes from the client context when one is
// configured, else from the server context. In the error state when TLS is not configured.
connection *connCreateTLS();
// require_auth: TLS_CLIENT_AUTH_NO, _OPTIONAL, or anything else to require a certificate.
connection *connCreateAcceptedTLS(int fd, int require_auth);
// The peer's certificate in PEM form, or null.
sds connTLSGetPeerCert(connection *conn);
// A new client session, for connections the server does not own (the sentinel's links):
// from the client context when one is configured, else from the server context; null when
// TLS is not configured. The caller owns it.
struct ssl_st *tlsNewClientSession();

int updateTlsCfgInt(long long val, long long prev, const char **err);
int updateTlsCfg(char *val, char *prev, const char **err);
int updateTlsCfgBool(int val, int prev, const char **err);
