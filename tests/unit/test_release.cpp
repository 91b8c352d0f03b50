/*
 * Checks that the build id string is the plain hex of the numeric id, served from one cached
 * buffer, and that the revision strings have a fixed shape.
 */
#include "release.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "crc64.h"

TEST(Release, BuildIdStringIsTheCachedHexOfTheBuildId) {
    crc64_init();
    const char *first = quarvBuildIdString();
    std::string text = first;
    char want[32];
    snprintf(want, sizeof(want), "%llx", static_cast<unsigned long long>(quarvBuildId()));
    EXPECT_EQ(text, want);
    // Both sides are const char pointers, so this compares addresses: a second call must return
    // the same buffer, not an equal copy.
    EXPECT_EQ(quarvBuildIdString(), first);
    EXPECT_EQ(std::string(quarvBuildIdString()), text);
}

TEST(Release, RevisionIsEightHexDigitsAndDirtyIsACount) {
    EXPECT_STREQ(QUARV_VERSION, "255.255.255");
    std::string sha = quarvGitSHA1();
    ASSERT_EQ(sha.size(), 8u) << sha;
    for (char c : sha) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << sha;
    std::string dirty = quarvGitDirty();
    ASSERT_FALSE(dirty.empty());
    for (char c : dirty) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c))) << dirty;
}
