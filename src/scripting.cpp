// Lua scripting. Only the services the server core calls exist yet.

#include "server.h"

// Not yet built: the script interpreter.
void scriptingInit(int) {}
