/*
 * Folds the version, build id, modified-file count and revision into one CRC64, so a change in any
 * of them changes the id, and hands out its hex text from a shared static buffer.
 */
#include "release.h"

#include <cstdio>
#include <cstring>

#include "buildinfo.h"
#include "crc64.h"

const char *quarvGitSHA1() { return QUARV_GIT_SHA1; }

const char *quarvGitDirty() { return QUARV_GIT_DIRTY; }

uint64_t quarvBuildId() {
    const char *buildid = QUARV_VERSION QUARV_BUILD_ID QUARV_GIT_DIRTY QUARV_GIT_SHA1;
    return crc64(0, reinterpret_cast<const unsigned char *>(buildid), strlen(buildid));
}

const char *quarvBuildIdString() {
    // Sixteen hex digits and the terminator fit with room to spare.
    static char buf[32];
    static bool cached = false;
    if (!cached) {
        snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(quarvBuildId()));
        cached = true;
    }
    return buf;
}
