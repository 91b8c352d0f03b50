#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cluster.h"

namespace {

TEST(KeyHashSlotTest, SlotOfTheKeyOrOfItsHashTag) {
    struct Case {
        std::string key;
        std::string hashedAs;  // the bytes whose CRC-16 decides
    };
    const Case cases[] = {
        {"{user1000}.following", "user1000"},
        {"foo{bar}zap{baz}", "bar"},      // the first tag only
        {"foo{}{bar}", "foo{}{bar}"},     // an empty tag: the whole key
        {"foo{{bar}}zap", "{bar"},        // up to the first "}" after the first "{"
        {"foo{bar", "foo{bar"},           // no closing brace
        {"}foo{bar}", "bar"},             // a "}" before the "{" does not close it
    };
    for (const Case &c : cases) {
        EXPECT_EQ(keyHashSlot(c.key.data(), static_cast<int>(c.key.size())),
                  keyHashSlot(c.hashedAs.data(), static_cast<int>(c.hashedAs.size())))
            << c.key;
    }
    // The XMODEM CRC-16 check value, and the empty key.
    EXPECT_EQ(keyHashSlot("123456789", 9), 0x31C3u);
    EXPECT_EQ(keyHashSlot("", 0), 0u);
    EXPECT_NE(keyHashSlot("foo", 3), keyHashSlot("bar", 3));
    for (const char *key : {"a", "b", "key:1", "{x}y"}) EXPECT_LT(keyHashSlot(key, strlen(key)), 16384u) << key;
}

}  // namespace
