#include "setproctitle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "zmalloc.h"

extern char **environ;

namespace {

constexpr size_t kTitleMax = 256;

struct {
    const char *arg0;  // the program name as it started
    char *base;        // start of the argument area (argv[0]'s text)
    char *end;         // one past the last byte of the contiguous argument/environment area
    char *nul;         // where argv[0]'s text originally ended
    bool reset;        // the whole area has been cleared once
    int error;
} SPT;

int spt_clearenv() { return clearenv(); }

// Re-creates every variable in storage of its own, so the old strings in the argument
// area may be overwritten. On failure the old variables stay in effect.
int spt_copyenv(char *const oldenv[]) {
    size_t count = 0;
    while (oldenv[count]) count++;

    // Copies first: clearing the environment may free the array that oldenv points to
    // when it was allocated by setenv.
    char **copies = static_cast<char **>(zcalloc((count + 1) * sizeof(char *)));
    for (size_t i = 0; i < count; i++) copies[i] = zstrdup(oldenv[i]);

    int error = 0;
    if (spt_clearenv() != 0) {
        error = errno;
    } else {
        for (size_t i = 0; i < count; i++) {
            char *eq = strchr(copies[i], '=');
            if (eq == nullptr) continue;
            *eq = '\0';
            int rc = setenv(copies[i], eq + 1, 1);
            *eq = '=';
            if (rc != 0) {
                error = errno ? errno : EINVAL;
                break;
            }
        }
    }
    if (error) {
        // Put the old variables back from the copies: clearenv may have freed the old
        // array, so it cannot simply be reinstalled.
        environ = copies;
        return error;
    }
    for (size_t i = 0; i < count; i++) zfree(copies[i]);
    zfree(copies);
    return 0;
}

// Gives argv[1..] storage of their own, so the program's argument pointers stay valid.
void spt_copyargs(int argc, char *argv[]) {
    for (int i = 1; i < argc; i++) {
        if (argv[i] == nullptr) continue;
        argv[i] = zstrdup(argv[i]);
    }
}

}  // namespace

void spt_init(int argc, char *argv[]) {
    char **envp = environ;
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;

    char *base = argv[0];
    char *nul = base + strlen(base);
    char *end = nul + 1;

    // The area runs as far as each string starts right after the previous one's zero.
    int i = 1;
    for (; i < argc; i++) {
        if (argv[i] != end) break;
        end = argv[i] + strlen(argv[i]) + 1;
    }
    if (i == argc && envp) {
        for (char **e = envp; *e; e++) {
            if (*e != end) break;
            end = *e + strlen(*e) + 1;
        }
    }

    char *arg0 = zstrdup(argv[0]);
    // These libc names point into the area; they must survive the title.
    char *invocation = zstrdup(program_invocation_name);
    char *shortName = zstrdup(program_invocation_short_name);
    program_invocation_name = invocation;
    program_invocation_short_name = shortName;

    if (envp) {
        int error = spt_copyenv(envp);
        if (error) {
            SPT.error = error;
            return;
        }
    }
    spt_copyargs(argc, argv);

    SPT.arg0 = arg0;
    SPT.nul = nul;
    SPT.base = base;
    SPT.end = end;
}

void setproctitle(const char *fmt, ...) {
    if (SPT.base == nullptr) return;

    char buf[kTitleMax];
    int len;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        len = vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
    } else {
        len = snprintf(buf, sizeof(buf), "%s", SPT.arg0);
    }
    if (len <= 0) {
        SPT.error = errno;
        return;
    }

    size_t area = SPT.end - SPT.base;
    if (!SPT.reset) {
        memset(SPT.base, 0, area);
        SPT.reset = true;
    } else {
        memset(SPT.base, 0, area < kTitleMax ? area : kTitleMax);
    }

    size_t n = static_cast<size_t>(len);
    if (n > sizeof(buf) - 1) n = sizeof(buf) - 1;
    if (n > area - 1) n = area - 1;
    memcpy(SPT.base, buf, n);

    // Process listings that read the area as one string look at the byte where argv[0]
    // first ended: a '.' there, or a blank right after a title that ends there, keeps
    // them from cutting the title short or padding it with the old zeros.
    char *titleEnd = SPT.base + n;
    if (titleEnd < SPT.nul) {
        *SPT.nul = '.';
    } else if (titleEnd == SPT.nul && titleEnd + 1 < SPT.end) {
        *titleEnd = ' ';
        titleEnd[1] = '\0';
    }
}
