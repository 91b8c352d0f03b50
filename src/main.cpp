// tamzo-server entry point. Until the server core exists this program only reports its
// build identity and its usage.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc64.h"
#include "release.h"
#include "zmalloc.h"

static void version() {
    printf("Tamzo server v=%s sha=%s:%d malloc=%s bits=%d build=%llx\n", QUARV_VERSION, quarvGitSHA1(),
           atoi(quarvGitDirty()) > 0, ZMALLOC_REPORTED_LIB, static_cast<int>(sizeof(long) * 8),
           static_cast<unsigned long long>(quarvBuildId()));
    exit(0);
}

static void usage() {
    fprintf(stderr, "Usage: ./tamzo-server [/path/to/tamzo.conf] [options] [-]\n");
    fprintf(stderr, "       ./tamzo-server - (read config from stdin)\n");
    fprintf(stderr, "       ./tamzo-server -v or --version\n");
    fprintf(stderr, "       ./tamzo-server -h or --help\n");
    fprintf(stderr, "       ./tamzo-server --test-memory <megabytes>\n\n");
    fprintf(stderr, "Examples:\n");
    fprintf(stderr, "       ./tamzo-server (run the server with default conf)\n");
    fprintf(stderr, "       ./tamzo-server /etc/tamzo/6379.conf\n");
    fprintf(stderr, "       ./tamzo-server --port 7777\n");
    fprintf(stderr, "       ./tamzo-server --port 7777 --replicaof 127.0.0.1 8888\n");
    fprintf(stderr, "       ./tamzo-server /etc/mytamzo.conf --loglevel verbose -\n");
    fprintf(stderr, "       ./tamzo-server /etc/mytamzo.conf --loglevel verbose\n\n");
    fprintf(stderr, "Sentinel mode:\n");
    fprintf(stderr, "       ./tamzo-server /etc/sentinel.conf --sentinel\n");
    exit(1);
}

int main(int argc, char **argv) {
    crc64_init();
    if (argc >= 2) {
        if (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "--version") == 0) version();
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) usage();
    }
    fprintf(stderr, "tamzo-server: only --version and --help are available in this build\n");
    return 1;
}
