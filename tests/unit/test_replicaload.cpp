// The count lines of a storage fast-sync payload: whole, not yet whole, and malformed.

#include <gtest/gtest.h>

#include <string>

#include "replicaload.h"

namespace {

// parseCount answers in two ways: it returns the number of bytes taken, or throws a bool that is
// true for a line not yet whole and false for a malformed one.
TEST(ParseCountTest, CountLinesAreTakenWaitedForOrRefused) {
    enum class Outcome { Taken, Incomplete, Malformed };
    struct Case {
        std::string text;
        Outcome outcome;
        long long value;
        size_t taken;
    };
    // The bytes taken cover the type byte, the digits and the line end, so the second row takes 5
    // and leaves the text after it. A lone CR still waits for its LF, while one above the largest
    // long long is refused.
    const Case cases[] = {
        {"*2\r\n", Outcome::Taken, 2, 4},
        {"$14\r\nrepl-stream-db", Outcome::Taken, 14, 5},
        {":-1\r\n:5", Outcome::Taken, -1, 5},
        {":9223372036854775807\r\n", Outcome::Taken, 9223372036854775807LL, 22},
        {"*", Outcome::Incomplete, 0, 0},
        {"*12", Outcome::Incomplete, 0, 0},
        {"*12\r", Outcome::Incomplete, 0, 0},
        {"*1x\r\n", Outcome::Malformed, 0, 0},
        {"*\r\n", Outcome::Malformed, 0, 0},
        {":9223372036854775808\r\n", Outcome::Malformed, 0, 0},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.text);
        long long value = 0;
        try {
            const size_t taken = parseCount(t.text.data(), t.text.size(), &value);
            ASSERT_EQ(t.outcome, Outcome::Taken);
            EXPECT_EQ(taken, t.taken);
            EXPECT_EQ(value, t.value);
        } catch (bool fIncomplete) {
            EXPECT_EQ(t.outcome, fIncomplete ? Outcome::Incomplete : Outcome::Malformed);
        }
    }
}

}  // namespace
