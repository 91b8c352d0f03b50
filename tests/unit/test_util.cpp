#include "util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sds.h"

// ---------------------------------------------------------------------------------------
// Glob matching

namespace {

// Straight from the rules: a star tries every suffix. Exponential, so only for short input.
bool refToken(const std::string &p, size_t &i, unsigned char c, bool nocase) {
    auto fold = [&](unsigned char x) { return nocase ? static_cast<unsigned char>(tolower(x)) : x; };
    if (p[i] == '?') {
        i++;
        return true;
    }
    if (p[i] == '\\') {
        unsigned char lit = i + 1 < p.size() ? p[i + 1] : '\\';
        i += i + 1 < p.size() ? 2 : 1;
        return fold(lit) == fold(c);
    }
    if (p[i] != '[') return fold(p[i++]) == fold(c);
    i++;
    bool negate = i < p.size() && p[i] == '^';
    if (negate) i++;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
    while (i < p.size() && p[i] != ']') {
        if (p[i] == '\\' && i + 1 < p.size()) {
            ranges.push_back({fold(p[i + 1]), fold(p[i + 1])});
            i += 2;
        } else if (i + 2 < p.size() && p[i + 1] == '-') {
            unsigned char a = fold(p[i]), b = fold(p[i + 2]);
            ranges.push_back({std::min(a, b), std::max(a, b)});
            i += 3;
        } else {
            ranges.push_back({fold(p[i]), fold(p[i])});
            i++;
        }
    }
    if (i < p.size()) i++;  // the closing ']'
    bool in = false;
    for (auto &r : ranges) in = in || (fold(c) >= r.first && fold(c) <= r.second);
    return in != negate;
}

bool refMatch(const std::string &p, size_t pi, const std::string &s, size_t si, bool nocase) {
    if (pi == p.size()) return si == s.size();
    if (p[pi] == '*') {
        for (size_t k = si; k <= s.size(); k++)
            if (refMatch(p, pi + 1, s, k, nocase)) return true;
        return false;
    }
    if (si == s.size()) return false;
    size_t next = pi;
    if (!refToken(p, next, s[si], nocase)) return false;
    return refMatch(p, next, s, si + 1, nocase);
}

int match(const std::string &p, const std::string &s, int nocase = 0) {
    return stringmatchlen(p.data(), static_cast<int>(p.size()), s.data(), static_cast<int>(s.size()), nocase);
}

}  // namespace

TEST(StringMatch, GlobRules) {
    struct {
        std::string pattern, subject;
        int nocase, want;
    } cases[] = {
        {"h?llo", "hallo", 0, 1},
        {"h?llo", "hllo", 0, 0},
        {"h*llo", "heeeello", 0, 1},
        {"h*llo", "hllo", 0, 1},
        {"h[ae]llo", "hello", 0, 1},
        {"h[ae]llo", "hillo", 0, 0},
        {"h[^e]llo", "hello", 0, 0},
        {"h[^e]llo", "hallo", 0, 1},
        {"h[a-b]llo", "hbllo", 0, 1},
        {"h[b-a]llo", "hbllo", 0, 1},
        {"h[a-b]llo", "hcllo", 0, 0},
        {"h*o", "HELLO", 1, 1},
        {"h*o", "HELLO", 0, 0},
        {"H[A-C]", "hb", 1, 1},
        {"*", "", 0, 1},
        {"", "", 0, 1},
        {"", "a", 0, 0},
        {"a**", "a", 0, 1},
        {"**a**b**", "xaxxb", 0, 1},
        {"*a", "ba", 0, 1},
        {"*a", "ab", 0, 0},
        {"a*b*c", "abbbcbc", 0, 1},
        {"\\*", "*", 0, 1},
        {"\\*", "a", 0, 0},
        {"\\?x", "?x", 0, 1},
        {"a\\", "a\\", 0, 1},  // a trailing backslash stands for itself
        {"[\\]]", "]", 0, 1},
        {"[\\-]", "-", 0, 1},
        {"[a\\-z]", "b", 0, 0},
        {"[]", "a", 0, 0},     // an empty set matches nothing
        {"[^]", "a", 0, 1},
        {"[abc", "b", 0, 1},   // a set never closed ends with the pattern
        {"[abc", "bx", 0, 0},
        {"[a-", "-", 0, 1},
        {"*[0-9]", "abc7", 0, 1},
        {"?", std::string("\0", 1), 0, 1},
        {std::string("a\0b", 3), std::string("a\0b", 3), 0, 1},
        {"\xe9*", "\xe9t\xe9", 0, 1},
    };
    for (auto &c : cases) EXPECT_EQ(match(c.pattern, c.subject, c.nocase), c.want) << c.pattern << " ~ " << c.subject;
    EXPECT_EQ(stringmatch("user:*", "user:1000", 0), 1);
    EXPECT_EQ(stringmatch("user:*", "users:1", 0), 0);
}

TEST(StringMatch, AgreesWithExhaustiveReferenceOnRandomInput) {
    std::mt19937 rng(11);
    const std::string patChars = "ab*?[]^-\\A";
    const std::string strChars = "abAB-]\\^";
    for (int i = 0; i < 200000; i++) {
        std::string p(rng() % 9, ' '), s(rng() % 9, ' ');
        for (auto &ch : p) ch = patChars[rng() % patChars.size()];
        for (auto &ch : s) ch = strChars[rng() % strChars.size()];
        int nocase = rng() % 2;
        ASSERT_EQ(match(p, s, nocase), refMatch(p, 0, s, 0, nocase) ? 1 : 0)
            << "pattern '" << p << "' subject '" << s << "' nocase " << nocase;
    }
}

TEST(StringMatch, StaysFastOnPathologicalPatterns) {
    // Trying every split for each star would need on the order of n^12 steps here.
    std::string subject(20000, 'a');
    const char *patterns[] = {"*a*a*a*a*a*a*a*a*a*a*a*a*b", "*?*?*?*?*?*?*?*?*?*?*b", "*[a]*[^b]*a*a*a*a*a*a*a*a*a*[b]",
                              "a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*ab"};
    auto start = std::chrono::steady_clock::now();
    for (const char *p : patterns) {
        EXPECT_EQ(match(p, subject), 0) << p;
        EXPECT_EQ(match(p, subject, 1), 0) << p;
    }
    EXPECT_EQ(match("*a*a*a*a*a*a*a*a*a*a*a*a*", subject), 1);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(secs, 2.0);
}

// ---------------------------------------------------------------------------------------
// Integer conversion

TEST(Conversions, DigitCounts) {
    struct {
        uint64_t v;
        int digits;
    } cases[] = {{0, 1}, {9, 1}, {10, 2}, {99, 2}, {100, 3}, {9999, 4}, {10000, 5}, {99999999, 8},
                 {100000000, 9}, {UINT64_MAX, 20}, {10000000000000000000ULL, 20}, {9999999999999999999ULL, 19}};
    for (auto &c : cases) EXPECT_EQ(digits10(c.v), c.digits) << c.v;
    EXPECT_EQ(sdigits10(0), 1);
    EXPECT_EQ(sdigits10(-1), 2);
    EXPECT_EQ(sdigits10(INT64_MIN), 20);
    EXPECT_EQ(sdigits10(INT64_MAX), 19);
}

TEST(Conversions, Ll2stringMatchesPrintfAndNeedsRoomForTerminator) {
    std::vector<long long> values = {0, 1, -1, 9, 10, -10, 99, 100, 101, LLONG_MAX, LLONG_MIN, LLONG_MIN + 1};
    std::mt19937_64 rng(5);
    for (int i = 0; i < 10000; i++) values.push_back(static_cast<long long>(rng()) >> (rng() % 64));
    for (long long v : values) {
        char want[32], buf[32];
        int len = snprintf(want, sizeof(want), "%lld", v);
        ASSERT_EQ(ll2string(buf, sizeof(buf), v), len) << v;
        ASSERT_STREQ(buf, want);
        ASSERT_EQ(ll2string(buf, len + 1, v), len) << v;
        ASSERT_EQ(ll2string(buf, len, v), 0) << v;  // exactly the text's length: no room
        unsigned long long u = static_cast<unsigned long long>(v);
        len = snprintf(want, sizeof(want), "%llu", u);
        ASSERT_EQ(ull2string(buf, sizeof(buf), u), len);
        ASSERT_STREQ(buf, want);
        ASSERT_EQ(ull2string(buf, len, u), 0);
    }
    char small[1];
    EXPECT_EQ(ll2string(small, 1, -5), 0);
    EXPECT_EQ(ll2string(small, 0, 5), 0);
}

TEST(Conversions, String2llAcceptsOnlyCanonicalText) {
    struct {
        std::string text;
        int ok;
        long long value;
    } cases[] = {
        {"0", 1, 0},
        {"1", 1, 1},
        {"-1", 1, -1},
        {"9223372036854775807", 1, LLONG_MAX},
        {"-9223372036854775808", 1, LLONG_MIN},
        {"9223372036854775808", 0, 0},
        {"-9223372036854775809", 0, 0},
        {"18446744073709551616", 0, 0},  // wraps a 64-bit accumulator to 0
        {"99999999999999999999999", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {"+1", 0, 0},
        {" 1", 0, 0},
        {"1 ", 0, 0},
        {"01", 0, 0},
        {"00", 0, 0},
        {"-0", 0, 0},
        {"1a", 0, 0},
        {"1.0", 0, 0},
        {std::string("1\0", 2), 0, 0},
    };
    for (auto &c : cases) {
        long long v = 12345;
        EXPECT_EQ(string2ll(c.text.data(), c.text.size(), &v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_EQ(string2ll("123456", 3, nullptr), 1);
    long long v;
    EXPECT_EQ(string2ll("123456", 3, &v), 1);
    EXPECT_EQ(v, 123);
    long l;
    EXPECT_EQ(string2l("-42", 3, &l), 1);
    EXPECT_EQ(l, -42);
    EXPECT_EQ(string2l("x", 1, &l), 0);

    std::mt19937_64 rng(9);
    for (int i = 0; i < 10000; i++) {
        long long want = static_cast<long long>(rng()) >> (rng() % 64);
        char buf[32];
        int len = ll2string(buf, sizeof(buf), want);
        ASSERT_EQ(string2ll(buf, len, &v), 1);
        ASSERT_EQ(v, want);
    }
}

TEST(Conversions, String2ullNeverAcceptsNegatives) {
    struct {
        const char *text;
        int ok;
        unsigned long long value;
    } cases[] = {
        {"0", 1, 0},
        {"123", 1, 123},
        {"9223372036854775808", 1, 9223372036854775808ULL},
        {"18446744073709551615", 1, ULLONG_MAX},
        {"18446744073709551616", 0, 0},
        {"-1", 0, 0},
        {" -1", 0, 0},  // strtoull would negate this into 2^64 - 1
        {"-01", 0, 0},
        {"", 0, 0},
        {"12a", 0, 0},
        {"abc", 0, 0},
        {" 5", 1, 5},  // beyond the strict path strtoull's leading blanks are taken
    };
    for (auto &c : cases) {
        unsigned long long v = 777;
        EXPECT_EQ(string2ull(c.text, &v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Floating-point conversion

TEST(Conversions, String2dIsWholeTextAndFinite) {
    struct {
        std::string text;
        int ok;
        double value;
    } cases[] = {
        {"1.5", 1, 1.5},       {"-0", 1, -0.0},   {"1e10", 1, 1e10}, {"inf", 1, INFINITY},
        {"-inf", 1, -INFINITY}, {"3", 1, 3},      {"", 0, 0},        {" 1.5", 0, 0},
        {"1.5 ", 0, 0},         {"1.5x", 0, 0},    {"nan", 0, 0},     {"1e999", 0, 0},
        {"-1e999", 0, 0},       {"1e-999", 0, 0},  {"abc", 0, 0},     {std::string("1\0", 2), 0, 0},
    };
    for (auto &c : cases) {
        double d = 99;
        EXPECT_EQ(string2d(c.text.data(), c.text.size(), &d), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(d, c.value) << c.text;
            EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.text;
        }
    }
    // Only the given bytes count, even when more digits follow in the buffer.
    double d;
    EXPECT_EQ(string2d("12345", 2, &d), 1);
    EXPECT_EQ(d, 12);
}

TEST(Conversions, String2ldLimitsAndRules) {
    struct {
        std::string text;
        int ok;
        long double value;
    } cases[] = {
        {"1.5", 1, 1.5L}, {"-2", 1, -2.0L}, {"", 0, 0},      {" 1", 0, 0},  {"1 ", 0, 0},
        {"nan", 0, 0},    {"1e99999", 0, 0}, {"1e-99999", 0, 0}, {"0x", 0, 0},
    };
    for (auto &c : cases) {
        long double v = 0;
        EXPECT_EQ(string2ld(c.text.data(), c.text.size(), &v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    std::string longest = std::string(MAX_LONG_DOUBLE_CHARS - 2, '0') + "7";
    long double v = 0;
    EXPECT_EQ(string2ld(longest.data(), longest.size(), &v), 1);
    EXPECT_EQ(v, 7.0L);
    std::string tooLong = "0" + longest;
    EXPECT_EQ(string2ld(tooLong.data(), tooLong.size(), &v), 0);
    EXPECT_EQ(string2ld("42", 2, nullptr), 1);
    EXPECT_EQ(string2ld("4242", 2, &v), 1);
    EXPECT_EQ(v, 42.0L);
}

TEST(Conversions, D2stringForms) {
    struct {
        double value;
        const char *text;
    } cases[] = {
        {3.0, "3"},
        {0.1, "0.10000000000000001"},
        {-0.0, "-0"},
        {0.0, "0"},
        {NAN, "nan"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
        {-42.0, "-42"},
        {1.5, "1.5"},
        {4503599627370495.0, "4503599627370495"},
        {1e20, "1e+20"},
        {-1e300, "-1.0000000000000001e+300"},
    };
    for (auto &c : cases) {
        char buf[128];
        int len = d2string(buf, sizeof(buf), c.value);
        EXPECT_STREQ(buf, c.text) << c.value;
        EXPECT_EQ(len, static_cast<int>(strlen(c.text)));
    }
    char small[3];
    EXPECT_EQ(d2string(small, sizeof(small), 0.5), 0);
    EXPECT_EQ(d2string(small, sizeof(small), 123.0), 0);
    EXPECT_EQ(d2string(small, sizeof(small), 12.0), 2);
}

TEST(Conversions, Ld2stringModes) {
    struct {
        long double value;
        int mode;
        const char *text;
    } cases[] = {
        {3.5L, LD_STR_HUMAN, "3.5"},
        {2.0L, LD_STR_HUMAN, "2"},
        {-0.0L, LD_STR_HUMAN, "0"},
        {0.1L, LD_STR_HUMAN, "0.1"},
        {-12.25L, LD_STR_HUMAN, "-12.25"},
        {100.0L, LD_STR_HUMAN, "100"},
        {3.5L, LD_STR_AUTO, "3.5"},
        {1e30L, LD_STR_AUTO, "1e+30"},
        {1.0L, LD_STR_HEX, "0x8p-3"},
        {INFINITY, LD_STR_HUMAN, "inf"},
        {-INFINITY, LD_STR_AUTO, "-inf"},
    };
    for (auto &c : cases) {
        char buf[MAX_LONG_DOUBLE_CHARS];
        int len = ld2string(buf, sizeof(buf), c.value, c.mode);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(len, static_cast<int>(strlen(c.text)));
    }
    char buf[MAX_LONG_DOUBLE_CHARS];
    EXPECT_EQ(ld2string(buf, sizeof(buf), 1.0L, 7), 0);
    EXPECT_EQ(ld2string(buf, 4, INFINITY, LD_STR_AUTO), 0);
    EXPECT_EQ(ld2string(buf, 5, 123456.0L, LD_STR_HUMAN), 0);
    // The largest values still fit the documented buffer in the human form.
    int len = ld2string(buf, sizeof(buf), -LDBL_MAX, LD_STR_HUMAN);
    EXPECT_GT(len, 4900);
    EXPECT_EQ(buf[0], '-');
}

// ---------------------------------------------------------------------------------------
// Memory sizes and byte routines

TEST(Memtoll, UnitsAndErrors) {
    struct {
        const char *text;
        int err;
        long long value;
    } cases[] = {
        {"1kb", 0, 1024},
        {"1k", 0, 1000},
        {"1GB", 0, 1073741824},
        {"1gb", 0, 1073741824},
        {"1Gb", 0, 1073741824},
        {"3mb", 0, 3 * 1048576},
        {"3M", 0, 3000000},
        {"2g", 0, 2000000000},
        {"5b", 0, 5},
        {"100", 0, 100},
        {"-1", 0, -1},
        {"", 0, 0},
        {"9223372036854775807", 0, LLONG_MAX},
        {"8589934591gb", 0, 8589934591LL * 1073741824},
        {"-8589934592gb", 0, LLONG_MIN},
        {"1x", 1, 0},
        {"1kbb", 1, 0},
        {"1.5gb", 1, 0},
        {" 1", 1, 0},
        {"-", 1, 0},
        {"17179869184gb", 1, 0},  // wrapped, this would read as 0: no limit at all
        {"8589934592gb", 1, 0},
        {"9223372036854775808", 1, 0},
        {"99999999999999999999999", 1, 0},
    };
    for (auto &c : cases) {
        int err = -1;
        EXPECT_EQ(memtoll(c.text, &err), c.value) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
    std::string longNumber(128, '1');
    int err = 0;
    EXPECT_EQ(memtoll(longNumber.c_str(), &err), 0);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(memtoll("2kb", nullptr), 2048);
    EXPECT_EQ(memtoll("2q", nullptr), 0);
}

TEST(ByteRoutines, MempbrkAndMemmapchars) {
    const char s[] = "hello\0world";
    EXPECT_EQ(mempbrk(s, sizeof(s) - 1, "wz", 2), s + 6);
    EXPECT_EQ(mempbrk(s, sizeof(s) - 1, "\0", 1), s + 5);
    EXPECT_EQ(mempbrk(s, 5, "w", 1), nullptr);
    EXPECT_EQ(mempbrk(s, sizeof(s) - 1, "", 0), nullptr);

    char buf[] = "a-b_c";
    EXPECT_EQ(memmapchars(buf, 5, "-_", "._", 2), buf);
    EXPECT_STREQ(buf, "a.b_c");
    char twice[] = "aab";
    memmapchars(twice, 3, "aa", "xy", 2);  // the last matching entry wins
    EXPECT_STREQ(twice, "yyb");
    char chain[] = "ab";
    memmapchars(chain, 2, "ab", "bc", 2);  // each byte is mapped once, from its original value
    EXPECT_STREQ(chain, "bc");
}

// ---------------------------------------------------------------------------------------
// Random bytes

TEST(RandomBytes, FillsExactlyTheRequestedLength) {
    for (size_t len : {0, 1, 31, 32, 33, 64, 100}) {
        std::vector<unsigned char> buf(len + 16, 0xAA);
        getRandomBytes(buf.data(), len);
        for (size_t i = len; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xAA) << "wrote past " << len;
    }
    // Each 32-byte block, within a call and across calls, comes from a fresh counter value.
    unsigned char a[64], b[64];
    getRandomBytes(a, sizeof(a));
    getRandomBytes(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_NE(memcmp(a, a + 32, 32), 0);
}

TEST(RandomBytes, BytesAreSpreadOverAllValues) {
    std::vector<unsigned char> buf(1 << 16);
    getRandomBytes(buf.data(), buf.size());
    std::vector<int> counts(256);
    for (unsigned char c : buf) counts[c]++;
    // 256 expected per value; a stuck or biased generator falls far outside this band.
    for (int v = 0; v < 256; v++) {
        EXPECT_GT(counts[v], 150) << v;
        EXPECT_LT(counts[v], 370) << v;
    }
}

TEST(RandomBytes, ConcurrentCallersNeverShareBytes) {
    const int threads = 8, perThread = 5000;
    std::vector<std::vector<std::string>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; i++) {
                unsigned char block[32];
                getRandomBytes(block, sizeof(block));
                results[t].emplace_back(reinterpret_cast<char *>(block), sizeof(block));
            }
        });
    }
    for (auto &w : workers) w.join();
    std::set<std::string> all;
    for (auto &r : results) all.insert(r.begin(), r.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * perThread));
}

TEST(RandomBytes, HexCharsUseTheLowerCaseAlphabet) {
    std::string hex(4000, '\0');
    getRandomHexChars(hex.data(), hex.size());
    std::set<char> seen(hex.begin(), hex.end());
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "0123456789abcdef");
    char guard[9] = "xxxxxxxx";
    getRandomHexChars(guard, 4);
    EXPECT_EQ(std::string(guard + 4), "xxxx");
}

// ---------------------------------------------------------------------------------------
// Paths and time

namespace {

class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(m_saved, sizeof(m_saved)), nullptr);
        char tmpl[] = "/tmp/tamzo-util-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        ASSERT_EQ(mkdir((m_root + "/x").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((m_root + "/x/y").c_str(), 0700), 0);
        ASSERT_EQ(chdir((m_root + "/x/y").c_str()), 0);
        char cwd[1024];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        m_cwd = cwd;  // resolved, in case /tmp is a link
    }
    void TearDown() override {
        EXPECT_EQ(chdir(m_saved), 0);
        rmdir((m_root + "/x/y").c_str());
        rmdir((m_root + "/x").c_str());
        rmdir(m_root.c_str());
    }
    std::string absolute(const char *name) {
        sds s = getAbsolutePath(name);
        std::string out = s ? std::string(s, sdslen(s)) : "(null)";
        sdsfree(s);
        return out;
    }

    char m_saved[1024];
    std::string m_root, m_cwd;
};

}  // namespace

TEST_F(InTempDir, AbsolutePathResolvesLeadingParentsAgainstTheWorkingDirectory) {
    std::string parent = m_cwd.substr(0, m_cwd.rfind('/'));        // .../x
    std::string grandparent = parent.substr(0, parent.rfind('/'));  // the temp dir
    EXPECT_EQ(absolute("../a"), parent + "/a");
    EXPECT_EQ(absolute("../../a"), grandparent + "/a");
    EXPECT_EQ(absolute("a"), m_cwd + "/a");
    EXPECT_EQ(absolute(" \t a.conf\r\n"), m_cwd + "/a.conf");
    EXPECT_EQ(absolute("/etc/x.conf"), "/etc/x.conf");
    EXPECT_EQ(absolute("  /etc/x.conf "), "/etc/x.conf");
    EXPECT_EQ(absolute(".."), m_cwd + "/..");  // only "../" with its slash is resolved
    EXPECT_EQ(absolute("../"), parent + "/");
    // More parents than components stops at the root.
    std::string many;
    for (int i = 0; i < 40; i++) many += "../";
    EXPECT_EQ(absolute((many + "a").c_str()), "/a");
}

TEST(Paths, BaseNameHasNoSeparators) {
    EXPECT_EQ(pathIsBaseName("dump.qdb"), 1);
    EXPECT_EQ(pathIsBaseName(""), 1);
    EXPECT_EQ(pathIsBaseName("dir/dump.qdb"), 0);
    EXPECT_EQ(pathIsBaseName("/dump.qdb"), 0);
    EXPECT_EQ(pathIsBaseName("dir\\dump.qdb"), 0);
}

TEST(Time, TimeZoneIsSecondsWestOfUtc) {
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(getTimeZone(), 5 * 3600);
    setenv("TZ", "IST-5:30", 1);
    tzset();
    EXPECT_EQ(getTimeZone(), -(5 * 3600 + 30 * 60));
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
