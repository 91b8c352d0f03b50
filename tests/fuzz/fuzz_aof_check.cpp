// The append-only file checker's command walk over any bytes: it never crashes, the sound
// part it reports lies within the file, and that part alone checks as sound to its end (what
// --fix leaves is valid).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "aofcheck.h"
#include "fuzz_server.h"

namespace {

FILE *file() {
    static FILE *fp = nullptr;
    if (fp == nullptr) {
        fp = tmpfile();
        check(fp != nullptr);
        // The walk prints each problem it finds.
        check(freopen("/dev/null", "w", stdout) != nullptr);
    }
    return fp;
}

long long scan(const uint8_t *data, size_t size) {
    FILE *fp = file();
    check(ftruncate(fileno(fp), 0) == 0);
    rewind(fp);
    check(fwrite(data, 1, size, fp) == size);
    check(fflush(fp) == 0);
    rewind(fp);
    return aofCheckProcess(fp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const long long end = scan(data, size);
    check(end >= 0 && end <= static_cast<long long>(size));
    check(scan(data, static_cast<size_t>(end)) == end);
    check(aofCheckError()[0] == '\0');
    return 0;
}
