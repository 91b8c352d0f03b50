// TLS connections. Only the services the server threads and listeners call exist yet.

#include "tls.h"

#include "config.h"

// Not yet built: the thread's list of connections with buffered decrypted data.
void tlsInitThread() {}

// Not yet built: see tlsInitThread.
void tlsCleanupThread() {}

// Not yet built: no TLS connection holds buffered data.
int tlsProcessPendingData() { return 0; }

// Not yet built: see tlsProcessPendingData.
bool tlsHasPendingData() { return false; }

// Not yet built: no TLS port can be configured, so nothing is accepted over TLS.
connection *connCreateAcceptedTLS(int, int) { return nullptr; }

// Not yet built: the TLS contexts are rebuilt from tls_ctx_config once TLS is configurable.
int updateTlsCfg(char *, char *, const char **) { return 1; }

// Not yet built: see updateTlsCfg.
int updateTlsCfgBool(int, int, const char **) { return 1; }

// Not yet built: see updateTlsCfg.
int updateTlsCfgInt(long long, long long, const char **) { return 1; }

// Not yet built: the TLS library is set up with the TLS connection type.
void tlsInit() {}

// Not yet built: no certificate is loaded, so none can change.
void tlsReload() {}
