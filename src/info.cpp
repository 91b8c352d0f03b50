// INFO.

#include "server.h"

void infoCommand(client *c) { notImplementedCommand(c); }  // Not yet built
sds genQuarvInfoString(const char *) { return sdsempty(); }  // Not yet built
