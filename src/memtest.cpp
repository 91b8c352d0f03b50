// The memory tester of --test-memory and of the crash report.

#include "memtest.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corehooks.h"

namespace {

// Stresses memory by writing patterns and reading them back, either on fresh memory with a
// terminal display or in place on memory whose contents must survive. Both routes run the same
// pass: an addressing test, then three fills, each followed by four compares of the region's two
// halves. A fill has to come directly before its compares, since they know no expected value and
// only check that the halves agree. The screen size and progress counters are shared state that
// only the interactive route touches.
static_assert(sizeof(unsigned long) == 8, "the patterns are 64-bit words");

constexpr unsigned long kRandomSeed = 0xd13133de9afdb566UL;
// With 0 as its partner, this makes neighbouring words differ in every bit.
constexpr unsigned long kUlongOnes = ~0UL;
constexpr unsigned long kCheckerA = 0xaaaaaaaaaaaaaaaaUL;
constexpr unsigned long kCheckerB = 0x5555555555555555UL;

// Set by memtest before the first screen is drawn; the progress routines take their dimensions
// from it.
struct winsize g_ws;
size_t g_progressPrinted;
size_t g_progressFull;

// Repeats a 16-bit pattern through the word: 0x00ff becomes 0x00ff00ff00ff00ff. The values passed
// here already repeat every 16 bits, so they come back unchanged.
unsigned long widen(unsigned long v) { return v | v << 16 | v << 32 | v << 48; }

// One pass of the sequence, without the addressing test's or the screens' titles when not
// interactive. Returns the errors found.
unsigned long memtestOnePass(unsigned long *m, size_t bytes, int pass, int interactive) {
    unsigned long errors = 0;
    if (interactive) memtest_progress_start("Addressing test", pass);
    // Adds at most 1, and each group of four compares at most 4, so a non-interactive pass reports
    // between 0 and 13 errors.
    errors += memtest_addressing(m, bytes, interactive);
    if (interactive) memtest_progress_end();

    if (interactive) memtest_progress_start("Random fill", pass);
    memtest_fill_random(m, bytes, interactive);
    if (interactive) memtest_progress_end();
    errors += memtest_compare_times(m, bytes, pass, 4, interactive);

    if (interactive) memtest_progress_start("Solid fill", pass);
    memtest_fill_value(m, bytes, 0, kUlongOnes, 'S', interactive);
    if (interactive) memtest_progress_end();
    errors += memtest_compare_times(m, bytes, pass, 4, interactive);

    if (interactive) memtest_progress_start("Checkerboard fill", pass);
    memtest_fill_value(m, bytes, kCheckerA, kCheckerB, 'C', interactive);
    if (interactive) memtest_progress_end();
    errors += memtest_compare_times(m, bytes, pass, 4, interactive);
    return errors;
}

}  // namespace

void memtest_progress_start(const char *title, int pass) {
    printf("\x1b[H\x1b[2J");
    // Dots fill all but the last two rows, which hold the advice. The title then replaces the
    // first row, leaving ws_row - 3 rows for progress: on 80 by 20, 1440 dots are drawn and 1360
    // can be overwritten.
    for (int j = 0; j < g_ws.ws_col * (g_ws.ws_row - 2); j++) printf(".");
    printf("Please keep the test running several minutes per GB of memory.\n");
    printf("Also check http://www.memtest86.com/ and http://pyropus.ca/software/memtester/");
    printf("\x1b[H\x1b[2K");
    printf("%s [%d]\n", title, pass);
    g_progressPrinted = 0;
    g_progressFull = (size_t)g_ws.ws_col * (g_ws.ws_row - 3);
    fflush(stdout);
}

void memtest_progress_end() { printf("\x1b[H\x1b[2J"); }

void memtest_progress_step(size_t curr, size_t size, char c) {
    // Scales the position to screen characters and prints only those still owed since the last
    // step. With 1360 characters, curr at half of size brings the total to 680. size must not be
    // zero.
    const size_t chars = (size_t)((unsigned long long)curr * g_progressFull / size);
    for (; g_progressPrinted < chars; g_progressPrinted++) putchar(c);
    fflush(stdout);
}

int memtest_addressing(unsigned long *l, size_t bytes, int interactive) {
    // Covers the whole region, not halves. All words are written before any is read, so if two
    // addresses reach the same cell, the later write destroys the earlier value and the read loop
    // sees it.
    const size_t words = bytes / sizeof(unsigned long);
    unsigned long *p = l;
    for (size_t j = 0; j < words; j++) {
        *p = (unsigned long)p;
        p++;
        // Reports once per 65536 words, or 512 KiB. The total is words * 2 because writing fills
        // the first half of the display and checking the second.
        if ((j & 0xffff) == 0 && interactive) memtest_progress_step(j, words * 2, 'A');
    }
    p = l;
    for (size_t j = 0; j < words; j++) {
        if (*p != (unsigned long)p) {
            if (interactive) {
                printf("\n*** MEMORY ADDRESSING ERROR: %p contains %lu\n", (void *)p, *p);
                exit(1);
            }
            return 1;
        }
        p++;
        if ((j & 0xffff) == 0 && interactive) memtest_progress_step(j + words, words * 2, 'A');
    }
    return 0;
}

void memtest_fill_random(unsigned long *l, size_t bytes, int interactive) {
    // Words are visited in columns one page apart, so consecutive writes within a half land on
    // different pages. For 8192 bytes, words is 512 and iwords is 1: each of the 512 columns holds
    // one word per half.
    const size_t step = 4096 / sizeof(unsigned long);
    const size_t words = bytes / sizeof(unsigned long) / 2;
    const size_t iwords = words / step;  // words per column
    unsigned long rseed = kRandomSeed;
    serverAssert((bytes & 4095) == 0);
    for (size_t off = 0; off < step; off++) {
        unsigned long *l1 = l + off;
        unsigned long *l2 = l1 + words;
        for (size_t w = 0; w < iwords; w++) {
            // A xorshift generator with a multiplied output. Its state must never be zero, or it
            // would stay zero; the fixed seed makes every fill repeat the same sequence.
            rseed ^= rseed >> 12;
            rseed ^= rseed << 25;
            rseed ^= rseed >> 27;
            const unsigned long rout = rseed * 0x2545f4914f6cdd1dUL;
            *l1 = *l2 = rout;
            l1 += step;
            l2 += step;
            if ((w & 0xffff) == 0 && interactive) memtest_progress_step(w + iwords * off, words, 'R');
        }
    }
}

void memtest_fill_value(unsigned long *l, size_t bytes, unsigned long v1, unsigned long v2, char sym,
                        int interactive) {
    const size_t step = 4096 / sizeof(unsigned long);
    const size_t words = bytes / sizeof(unsigned long) / 2;
    const size_t iwords = words / step;
    serverAssert((bytes & 4095) == 0);
    for (size_t off = 0; off < step; off++) {
        unsigned long *l1 = l + off;
        unsigned long *l2 = l1 + words;
        // step is even, so a column's parity is also the word's parity within the region: even
        // words get v1 and odd words v2, alternating through memory.
        const unsigned long v = widen((off & 1) ? v2 : v1);
        for (size_t w = 0; w < iwords; w++) {
            *l1 = *l2 = v;
            l1 += step;
            l2 += step;
            if ((w & 0xffff) == 0 && interactive) memtest_progress_step(w + iwords * off, words, sym);
        }
    }
}

// Only reads, so it can be repeated on one fill. It stops at the first mismatch, however many
// words differ.
int memtest_compare(unsigned long *l, size_t bytes, int interactive) {
    const size_t words = bytes / sizeof(unsigned long) / 2;
    unsigned long *l1 = l;
    unsigned long *l2 = l + words;
    serverAssert((bytes & 4095) == 0);
    for (size_t w = 0; w < words; w++) {
        if (*l1 != *l2) {
            if (interactive) {
                printf("\n*** MEMORY ERROR DETECTED: %p != %p (%lu vs %lu)\n", (void *)l1, (void *)l2, *l1, *l2);
                exit(1);
            }
            return 1;
        }
        l1++;
        l2++;
        if ((w & 0xffff) == 0 && interactive) memtest_progress_step(w, words, '=');
    }
    return 0;
}

// Rereads the same contents, which gives a cell that fails only now and then more chances to show;
// a lasting mismatch counts once per compare.
int memtest_compare_times(unsigned long *m, size_t bytes, int pass, int times, int interactive) {
    int errors = 0;
    for (int j = 0; j < times; j++) {
        if (interactive) memtest_progress_start("Compare", pass);
        errors += memtest_compare(m, bytes, interactive);
        if (interactive) memtest_progress_end();
    }
    return errors;
}

unsigned long memtest_test(unsigned long *m, size_t bytes, int passes, int interactive) {
    unsigned long errors = 0;
    for (int pass = 1; pass <= passes; pass++) errors += memtestOnePass(m, bytes, pass, interactive);
    return errors;
}

int memtest_preserving_test(unsigned long *m, size_t bytes, int passes) {
    unsigned long backup[MEMTEST_PRESERVING_PIECE / sizeof(unsigned long)];
    unsigned long *p = m;
    size_t left = bytes;
    int errors = 0;

    if (bytes & 4095) return 0;  // the fills work on whole pages
    if (bytes < 4096 * 2) return 0;  // two halves of at least one page each

    while (left) {
        // A single page left: test the last two pages again, one of them already tested.
        if (left == 4096) {
            // Stepping back stays inside the region, because at least two pages were there and the
            // earlier ones are done. For 12288 bytes, the first round tests pages 0 and 1, the
            // second pages 1 and 2. Page 1 has been restored by then, so the new backup holds its
            // real contents.
            left += 4096;
            p -= 4096 / sizeof(unsigned long);
        }
        size_t len = left > sizeof(backup) ? sizeof(backup) : left;
        // With three pages, a half would be 768 words but the fill columns would cover only 512 of
        // them, and the compare would report leftover addresses as errors. left is at least 8192
        // here, so len never drops below two pages.
        if (((len / 4096) % 2) != 0) len -= 4096;  // halves of whole pages

        memcpy(backup, p, len);
        // Must stay non-interactive: an interactive error exits the process before the copy below
        // puts the contents back.
        for (int pass = 0; pass < passes; pass++) errors += static_cast<int>(memtestOnePass(p, len, pass + 1, 0));
        memcpy(p, backup, len);
        left -= len;
        p += len / sizeof(unsigned long);
    }
    return errors;
}

void memtest_alloc_and_test(size_t megabytes, int passes) {
    // A megabyte is 256 pages, so the size meets the fills' page assertion and splits into halves
    // of whole pages.
    const size_t bytes = megabytes * 1024 * 1024;
    auto *m = static_cast<unsigned long *>(malloc(bytes));
    if (m == nullptr) {
        fprintf(stderr, "Unable to allocate %zu megabytes: %s", megabytes, strerror(errno));
        exit(1);
    }
    // The count can be ignored because an interactive run exits with 1 at the first error;
    // returning at all means none was found.
    memtest_test(m, bytes, passes, 1);
    free(m);
}

void memtest(size_t megabytes, int passes) {
    // The query fails when standard output is not a terminal. Fewer than four rows would leave no
    // row for progress, so 80 by 20 is used then too.
    if (ioctl(1, TIOCGWINSZ, &g_ws) == -1 || g_ws.ws_col == 0 || g_ws.ws_row < 4) {
        g_ws.ws_col = 80;
        g_ws.ws_row = 20;
    }
    memtest_alloc_and_test(megabytes, passes);
    printf("\nYour memory passed this test.\n");
    printf("Please if you are still in doubt use the following two tools:\n");
    printf("1) memtest86: http://www.memtest86.com/\n");
    printf("2) memtester: http://pyropus.ca/software/memtester/\n");
    exit(0);
}
