// The append-only file. Only the services the server core calls exist yet.

#include "server.h"
#include "config.h"

// Not yet built: the append-only file cannot be turned on, so nothing is fed.
void feedAppendOnlyFile(quarvCommand *, int, qobj **, int) {}

// Not yet built: the append-only file is never on.
void flushAppendOnlyFile(int) {}

// Not yet built: starting or stopping the append-only file.
int updateAppendonly(int, int, const char **) { return 1; }
