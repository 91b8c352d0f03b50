#pragma once
// Module dictionaries (radix trees of the module's pointers, by binary key) and the scans of
// the keyspace and of a key's elements.
//
// Thread safety: a dictionary is the module's own and takes no lock; a scan requires the
// global lock or the GIL for writing.

#include "modulecore.h"

// Frees a dictionary, not the module pointers it holds; with a context, also takes it out of
// the context's automatic memory.
void QM_FreeDict(QuarvModuleCtx *ctx, QuarvModuleDict *d);
// Adds this room's functions to the API table.
void moduleRegisterDictApi();
