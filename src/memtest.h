#pragma once
// The memory tester: `tamzo-server --test-memory <megabytes>` allocates that much and tests
// it interactively (a progress display on the terminal, 50 passes, the process ends), and
// the crash report tests the process's own writable anonymous memory in place with
// memtest_preserving_test, which puts back every byte it changed.
//
// The test writes patterns into the two halves of a region and compares the halves, and
// separately writes each word's own address into it and reads it back.
//
// Thread safety: single-threaded. The progress counters are process-wide and used by one
// interactive run at a time; the non-interactive routines keep no state.
//
// Invariants: regions given to the fill and compare routines are a multiple of 4096 bytes
// (asserted); interactive routines end the process at the first error, non-interactive ones
// count at most one error per compare or addressing run.

#include <cstddef>
#include <cstdint>

// The piece the preserving test saves and tests at a time; its save area is a local buffer
// of this size, so the caller needs that much stack to spare.
#define MEMTEST_PRESERVING_PIECE (1024 * 1024)

// The command-line mode: tests megabytes of fresh memory `passes` times and exits (0 when
// nothing was found, 1 at the first error).
[[noreturn]] void memtest(size_t megabytes, int passes);
void memtest_alloc_and_test(size_t megabytes, int passes);

// The full test of one region; returns the number of errors (interactive runs exit instead).
unsigned long memtest_test(unsigned long *m, size_t bytes, int passes, int interactive);

// The in-place test: regions under 8192 bytes or not a multiple of 4096 are not tested (0).
// Afterwards every byte of the region holds its old value.
int memtest_preserving_test(unsigned long *m, size_t bytes, int passes);

// Building blocks, exposed for the tests.
int memtest_addressing(unsigned long *l, size_t bytes, int interactive);
void memtest_fill_random(unsigned long *l, size_t bytes, int interactive);
void memtest_fill_value(unsigned long *l, size_t bytes, unsigned long v1, unsigned long v2, char sym,
                        int interactive);
int memtest_compare(unsigned long *l, size_t bytes, int interactive);
int memtest_compare_times(unsigned long *m, size_t bytes, int pass, int times, int interactive);
void memtest_progress_start(const char *title, int pass);
void memtest_progress_step(size_t curr, size_t size, char c);
void memtest_progress_end();
