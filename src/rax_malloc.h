#pragma once
// The radix tree allocates through the program's allocator wrapper so that its nodes are
// counted in used memory. These never return null (the out-of-memory handler ends the
// process), which leaves the tree's ENOMEM paths as defensive code only.

#include "zmalloc.h"

#define rax_malloc zmalloc
#define rax_realloc zrealloc
#define rax_free zfree
