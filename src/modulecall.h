#pragma once
// The call API: module code runs a server command through a client of its own and reads
// the reply, parsed from its protocol text on first access.
//
// Thread safety: requires the global lock or the GIL for writing. A call inside a call gets a
// client of its own; a reply is owned by the context that made it until freed.

#include "modulecore.h"

// Frees a top-level reply with all it owns. An element belongs to its parent's record array and
// text: it is left alone unless freenested, which frees only what hangs below it.
void moduleFreeCallReplyRec(QuarvModuleCallReply *reply, bool freenested);
// Adds this room's functions to the API table.
void moduleRegisterCallApi();
