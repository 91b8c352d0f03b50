// Background I/O threads. Not yet built: closing files, fsyncs and lazy frees run inline.

#include "bio.h"

void bioInit() {}  // Not yet built
