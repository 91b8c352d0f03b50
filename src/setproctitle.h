#pragma once
// The process title shown by ps and /proc/<pid>/cmdline. The kernel shows the memory
// that held the program's arguments, so a title longer than the original command line
// must spill into the memory after it, where the environment strings sit; spt_init first
// moves the environment (and the argument strings after the first) elsewhere so that
// the whole area can be overwritten.
//
// Thread safety: call spt_init once from main before anything reads the environment or
// starts a thread; setproctitle from one thread at a time (the server's callers hold the
// global lock).

// Requires: argv is main's own argv (its strings lie in the original argument area).
void spt_init(int argc, char *argv[]);

// Does nothing before a successful spt_init. A null format shows the program name.
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
