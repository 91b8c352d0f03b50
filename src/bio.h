#pragma once
// Background I/O threads: closing files, append-only fsyncs and lazy frees.
//
// Thread safety: bioInit runs once at start-up on the main thread.

#include "server.h"

void bioInit();
