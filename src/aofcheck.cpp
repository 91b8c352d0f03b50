// The append-only file checker.

#include "aofcheck.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qdbcheck.h"

namespace {

// Scans a log of multibulk commands to find how many leading bytes form whole commands, and can
// cut the file back to that offset. aofCheckRun reads the arguments, opens the file, has a
// snapshot preamble checked, then calls aofCheckProcess, which loops over commands through
// readArgc and readString, both built on readLong. The readers return 1 or 0 and leave the reason
// for a failure in s_scan, which aofCheckProcess resets at its start and prints at its end. The
// verdict rests on the returned offset compared with the file size, not on that text.
struct {
    long long line = 1;
    long long epos = 0;  // offset of the item being read
    // Holds the 1023 characters recordError can format, its prefix (2 for 0x, 16 digits, 2 for the
    // colon and space) and the final zero: 1044.
    char error[1044] = "";
} s_scan;

// Lets unique_ptr close the file on every return path of aofCheckRun.
struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};

void recordError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Replaces any earlier text. The offset printed is s_scan.epos, so a reader sets that before it
// reads the item.
void recordError(const char *fmt, ...) {
    char what[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    snprintf(s_scan.error, sizeof(s_scan.error), "0x%16llx: %s", s_scan.epos, what);
}

// Needs two readable bytes at p. The line count moves only when they are CR LF.
int consumeNewline(const char *p) {
    if (p[0] == '\r' && p[1] == '\n') {
        s_scan.line++;
        return 1;
    }
    recordError("Expected \\r\\n, got: %02x%02x", (unsigned char)p[0], (unsigned char)p[1]);
    return 0;
}

// 0 at the end of the file without a message.
int readLong(FILE *fp, char prefix, long *value) {
    // Taken before the read, so that a message points at the start of the faulty item.
    s_scan.epos = ftello(fp);
    char buf[128] = {};
    if (fgets(buf, sizeof(buf), fp) == nullptr) return 0;
    if (buf[0] != prefix) {
        recordError("Expected prefix '%c', got: '%c'", prefix, buf[0]);
        return 0;
    }
    *value = strtol(buf + 1, nullptr, 10);
    // A line cut short after its prefix still has two zeroed bytes to show: never read before buf.
    const size_t n = strlen(buf);
    // fgets keeps the line end, so the last two bytes must be CR LF: "*3" with its line end has n
    // = 4 and is checked from buf + 2. A line too long for the buffer fails here as well, since
    // its end was not read.
    return consumeNewline(buf + (n >= 3 ? n - 2 : 1));
}

// The loader refuses a command without arguments, so the checker does too.
int readArgc(FILE *fp, long *count) {
    if (!readLong(fp, '*', count)) return 0;
    if (*count < 1) {
        recordError("Invalid argument count: %ld", *count);
        return 0;
    }
    return 1;
}

// Reads one argument; when word is given, keeps its first bytes (enough to tell MULTI and
// EXEC) there, and its length in *wordlen. The bytes go through a fixed buffer, so a length
// of any size costs no allocation: one beyond the file ends as a short read.
int readString(FILE *fp, char *word, size_t wordcap, long *wordlen) {
    long len;
    if (!readLong(fp, '$', &len)) return 0;
    if (len < 0) {
        recordError("Invalid bulk length: %ld", len);
        return 0;
    }
    s_scan.epos = ftello(fp);
    // The data and its CR LF. In unsigned arithmetic even the largest long plus 2 does not
    // overflow.
    const unsigned long long want = (unsigned long long)len + 2;
    unsigned long long got = 0;
    char chunk[16384];
    while (got < (unsigned long long)len) {
        const size_t ask = (size_t)std::min<unsigned long long>(sizeof(chunk), (unsigned long long)len - got);
        const size_t n = fread(chunk, 1, ask, fp);
        // Only the first wordcap bytes are kept; later chunks are read and dropped.
        if (word != nullptr && got < wordcap) memcpy(word + got, chunk, std::min<size_t>(n, wordcap - got));
        got += n;
        // A short read leaves got below want, which is reported after the loop.
        if (n < ask) break;
    }
    char crlf[2] = {0, 0};
    if (got == (unsigned long long)len) got += fread(crlf, 1, 2, fp);
    if (got < want) {
        recordError("Expected to read %llu bytes, got %llu bytes", want, got);
        return 0;
    }
    if (wordlen != nullptr) *wordlen = len;
    return consumeNewline(crlf);
}

// Comparing the length first keeps a longer word from matching by its prefix, and keeps the
// comparison within the bytes readString stored, as word has no terminating zero.
bool isWord(const char *word, long len, const char *name) {
    return len == (long)strlen(name) && strncasecmp(word, name, len) == 0;
}

}  // namespace

long long aofCheckLine() { return s_scan.line; }

const char *aofCheckError() { return s_scan.error; }

// Mode r+ keeps the contents on opening, where w would empty the file.
FILE *aofCheckOpen(const char *filename, bool fFix) { return fopen(filename, fFix ? "r+" : "r"); }

long long aofCheckProcess(FILE *fp) {
    s_scan.line = 1;
    s_scan.epos = 0;
    s_scan.error[0] = '\0';
    bool fMulti = false;
    long long pos = ftello(fp);
    while (true) {
        // Held still inside MULTI, so a block without its EXEC is left out whole: after a 30-byte
        // command, a MULTI that is never closed leaves pos at 30.
        if (!fMulti) pos = ftello(fp);
        long argc;
        if (!readArgc(fp, &argc)) break;
        bool fOk = true;
        for (long i = 0; i < argc && fOk; i++) {
            char word[8];
            long wordlen = 0;
            if (!readString(fp, i == 0 ? word : nullptr, sizeof(word), &wordlen)) {
                fOk = false;
            } else if (i == 0 && isWord(word, wordlen, "multi")) {
                if (fMulti) {
                    recordError("Unexpected MULTI");
                    fOk = false;
                }
                fMulti = true;
            } else if (i == 0 && isWord(word, wordlen, "exec")) {
                if (!fMulti) {
                    recordError("Unexpected EXEC");
                    fOk = false;
                }
                fMulti = false;
            }
        }
        if (!fOk) break;
    }
    // readLong is silent at the end of the file, so an open MULTI needs its own message; a more
    // exact one already recorded is kept.
    if (feof(fp) && fMulti && s_scan.error[0] == '\0') recordError("Reached EOF before reading EXEC for MULTI");
    if (s_scan.error[0] != '\0') printf("%s\n", s_scan.error);
    return pos;
}

int aofCheckRun(int argc, char **argv, FILE *confirm) {
    const char *filename;
    bool fFix = false;
    if (argc < 2) {
        printf("Usage: %s [--fix] <file.aof>\n", argv[0]);
        return 1;
    } else if (argc == 2) {
        filename = argv[1];
    } else if (argc == 3) {
        if (strcmp(argv[1], "--fix") != 0) {
            printf("Invalid argument: %s\n", argv[1]);
            return 1;
        }
        filename = argv[2];
        fFix = true;
    } else {
        printf("Invalid arguments\n");
        return 1;
    }

    std::unique_ptr<FILE, FileCloser> file(aofCheckOpen(filename, fFix));
    if (file == nullptr) {
        printf("Cannot open file: %s\n", filename);
        return 1;
    }
    FILE *fp = file.get();
    struct stat sb;
    if (fstat(fileno(fp), &sb) == -1) {
        printf("Cannot stat file: %s\n", filename);
        return 1;
    }
    const long long size = sb.st_size;
    if (size == 0) {
        printf("Empty file: %s\n", filename);
        return 1;
    }

    char sig[5];
    const bool fPreamble = size >= 8 && fread(sig, 1, sizeof(sig), fp) == sizeof(sig) && memcmp(sig, "QUARV", 5) == 0;
    // The signature bytes were consumed above, and whichever checker runs next must start at the
    // first byte.
    rewind(fp);
    if (fPreamble) {
        printf("The AOF appears to start with an QDB preamble.\nChecking the QDB preamble to start:\n");
        // The snapshot checker reports under the append-only file's name, whatever came before it.
        char *qargv[] = {argv[0], const_cast<char *>(filename), nullptr};
        if (quarv_check_qdb_main(2, qargv, fp) == -1) {
            printf("QDB preamble of AOF file is not sane, aborting.\n");
            return 1;
        }
        printf("QDB preamble is OK, proceeding with AOF tail...\n");
    }

    // Starts where the stream stands, which after a preamble has to be the first byte of the
    // command tail. Lines are counted from 1 there.
    const long long pos = aofCheckProcess(fp);
    // With size 1000 and pos 940, diff is 60: the bytes that --fix would drop.
    const long long diff = size - pos;
    printf("AOF analyzed: size=%lld, ok_up_to=%lld, ok_up_to_line=%lld, diff=%lld\n", size, pos, s_scan.line, diff);
    if (diff <= 0) {
        printf("AOF is valid\n");
        return 0;
    }
    if (!fFix) {
        printf("AOF is not valid. Use the --fix option to try fixing it.\n");
        return 1;
    }
    printf("This will shrink the AOF from %lld bytes, with %lld bytes, to %lld bytes\n", size, diff, pos);
    printf("Continue? [y/N]: ");
    fflush(stdout);
    // Anything but y or Y, end of input included, declines and leaves the file unchanged.
    const int answer = fgetc(confirm);
    if (answer != 'y' && answer != 'Y') {
        printf("Aborting...\n");
        return 1;
    }
    if (ftruncate(fileno(fp), pos) == -1) {
        printf("Failed to truncate AOF\n");
        return 1;
    }
    printf("Successfully truncated AOF\n");
    return 0;
}

void quarv_check_aof_main(int argc, char **argv) {
    const int status = aofCheckRun(argc, argv, stdin);
    fflush(stdout);
    exit(status);
}
