#pragma once
// Build identity: the version, the source revision and modified-file count recorded at
// build time, and the build id that INFO and --version report. Read-only after the build;
// quarvBuildIdString caches its text on first use (call it once before threads start).

#include <cstdint>

#define QUARV_VERSION "255.255.255"

const char *quarvGitSHA1();
const char *quarvGitDirty();
uint64_t quarvBuildId();
const char *quarvBuildIdString();
