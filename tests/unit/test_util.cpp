/*
 * Checks the glob matcher, the number conversions, the byte and random routines and the path and
 * time helpers, mostly with tables of input and expected result. The glob tests also hold the
 * matcher against a slow reference: refToken() judges one unit, RefMatcher recurses over the
 * stars, and both sides get the same generated pattern and subject. The pseudo-random generators
 * have fixed seeds, so a failure comes back on the next run. Two tests change state of the whole
 * process, the working directory and TZ, and put it back afterwards.
 */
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

// Straight from the rules, one unit at p[i] against one byte.
bool refToken(const std::string &p, size_t &i, unsigned char c, bool nocase) {
    // Needs i inside the pattern and not on a star, which RefMatcher::at() handles itself. On
    // return i stands behind the unit whether or not it matched.
    auto fold = [&](unsigned char x) { return nocase ? static_cast<unsigned char>(tolower(x)) : x; };
    if (p[i] == '?') {
        i++;
        return true;
    }
    if (p[i] == '\\') {
        // A backslash makes the next byte literal. As the last byte of the pattern it has nothing
        // to escape and stands for itself, so i moves by one instead of two.
        unsigned char lit = i + 1 < p.size() ? p[i + 1] : '\\';
        i += i + 1 < p.size() ? 2 : 1;
        return fold(lit) == fold(c);
    }
    if (p[i] != '[') return fold(p[i++]) == fold(c);
    i++;
    bool negate = i < p.size() && p[i] == '^';
    if (negate) i++;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
    // A set that is never closed simply ends with the pattern: "[abc" behaves like "[abc]".
    while (i < p.size() && p[i] != ']') {
        if (p[i] == '\\' && i + 1 < p.size()) {
            ranges.push_back({fold(p[i + 1]), fold(p[i + 1])});
            i += 2;
        } else if (i + 2 < p.size() && p[i + 1] == '-') {
            // The ends are folded first and ordered afterwards. With nocase "[Z-a]" becomes 'z' to
            // 'a' and is swapped to 'a' to 'z'; without it the range runs over the raw bytes from
            // 'Z' to 'a'. The third byte is taken as the end even if it is a ']'.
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
    // With no ranges, in stays false, so "[]" rejects each byte and "[^]" accepts each one.
    return in != negate;
}

// The recursive definition: a star matches nothing or eats one more byte and stays. Results
// are kept per (pattern position, subject position), so long input stays affordable.
class RefMatcher {
public:
    // Both positions may stand one past the end, hence the + 1 in each dimension; -1 marks a pair
    // not worked out yet. The strings are kept by reference and must outlive the matcher, as they
    // do in refMatch().
    RefMatcher(const std::string &p, const std::string &s, bool nocase)
        : p_(p), s_(s), nocase_(nocase), memo_((p.size() + 1) * (s.size() + 1), -1) {}
    bool match() { return at(0, 0); }

private:
    bool at(size_t pi, size_t si) {
        // One row per pattern position. The reference stays valid through the recursion below
        // because memo_ never changes size.
        int8_t &known = memo_[pi * (s_.size() + 1) + si];
        if (known >= 0) return known;
        bool r;
        if (pi == p_.size()) {
            r = si == s_.size();
        } else if (p_[pi] == '*') {
            // For "*a" against "ba" the star first tries to match nothing, which fails at 'b',
            // then eats the 'b' and stays, after which matching nothing succeeds. The bound on si
            // is tested before the second call, so the recursion never leaves the table.
            r = at(pi + 1, si) || (si < s_.size() && at(pi, si + 1));
        } else if (si == s_.size()) {
            r = false;
        } else {
            size_t next = pi;
            // refToken() moves next behind the unit, and the && makes sure this has happened
            // before next is used for the rest of the pattern.
            r = refToken(p_, next, s_[si], nocase_) && at(next, si + 1);
        }
        known = r;
        return r;
    }

    const std::string &p_, &s_;
    const bool nocase_;
    std::vector<int8_t> memo_;
};

bool refMatch(const std::string &p, const std::string &s, bool nocase) { return RefMatcher(p, s, nocase).match(); }

// Passes the lengths explicitly, so zero bytes inside the pattern or subject count like any
// others.
int match(const std::string &p, const std::string &s, int nocase = 0) {
    return stringmatchlen(p.data(), static_cast<int>(p.size()), s.data(), static_cast<int>(s.size()), nocase);
}

// Makes a pattern or subject printable for a failure message. The cut is made after escaping,
// while the size reported is that of the original string.
std::string show(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out.size() > 300 ? out.substr(0, 300) + "...(" + std::to_string(s.size()) + " bytes)" : out;
}

// A unit of pattern that accepts c (or, when spoilt, one that rejects it), in one of the
// forms the rules allow: the byte itself or escaped, '?', or a set in several shapes.
std::string unitFor(unsigned char c, bool spoil, std::mt19937 &rng) {
    // A byte different from c, also after folding, for each of the alphabets that the caller uses:
    // 'a' for 'b', and 'b' for 'a', 'A', '*' and the zero byte.
    const unsigned char other = static_cast<unsigned char>(c == 'b' ? 'a' : 'b');
    auto esc = [](unsigned char x) { return std::string("\\") + static_cast<char>(x); };
    if (spoil) {
        // The three forms are another byte, a set that excludes c, and a set holding the other
        // byte and the range 1 to 2, which none of the caller's alphabets touches.
        switch (rng() % 3) {
        case 0: return esc(other);
        case 1: return "[^" + esc(c) + "]";
        default: return "[" + esc(other) + "\x01-\x02]";
        }
    }
    switch (rng() % 6) {
    case 0: return esc(c);
    case 1:
        // strchr() also finds the terminating zero, so a zero byte takes the escaped form here
        // along with the special characters.
        if (strchr("*?[\\", c) == nullptr) return std::string(1, static_cast<char>(c));
        return esc(c);
    case 2: return "?";
    case 3: return "[" + esc(other) + esc(c) + "]";
    case 4: return "[^" + esc(other) + "]";
    default:
        // These three would close, negate or escape inside the set, so they are sent out escaped
        // instead. Any other byte becomes a range of one, such as "[a-a]".
        if (strchr("]^\\", c) != nullptr) return esc(c);
        return "[" + std::string(1, static_cast<char>(c)) + "-" + std::string(1, static_cast<char>(c)) + "]";
    }
}

}  // namespace

TEST(StringMatch, GlobRules) {
    // Built with a count, since a string made from the literal "\0" alone would be empty.
    const std::string nul(1, '\0');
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
        {"[^a]", "A", 1, 0},  // nocase negates after folding
        {"[aA]", "A", 0, 1},
        {"[Z-a]", "_", 0, 1},  // a range of raw bytes...
        {"[Z-a]", "_", 1, 0},  // ...or of folded ones: 'a' to 'z'
        {"[Z-a]", "Q", 1, 1},
        {"*", "", 0, 1},
        {"", "", 0, 1},
        {"", "a", 0, 0},
        {"a**", "a", 0, 1},
        {"**a**b**", "xaxxb", 0, 1},
        {"*a", "ba", 0, 1},
        {"*a", "ab", 0, 0},
        {"a*b*c", "abbbcbc", 0, 1},
        {"a*a", "a", 0, 0},  // the two ends may not share a byte
        {"ab*ba", "aba", 0, 0},
        {"ab*ba", "abba", 0, 1},
        {"\\*", "*", 0, 1},
        {"\\*", "a", 0, 0},
        {"\\?x", "?x", 0, 1},
        {"a\\", "a\\", 0, 1},  // a trailing backslash stands for itself
        {"[\\]]", "]", 0, 1},
        {"[\\-]", "-", 0, 1},
        {"[a\\-z]", "b", 0, 0},
        {"[*]x", "*x", 0, 1},  // a star in a set is a byte
        {"[*]x", "ax", 0, 0},
        {"[]", "a", 0, 0},  // an empty set matches nothing...
        {"*[]*", "abc", 0, 0},
        {"[^\x01-\xff]", nul, 0, 1},
        {"*[^\x01-\xff" + nul + "]*", "abc", 0, 0},  // ...and neither does one that excludes every byte
        {"[^]", "a", 0, 1},
        {"[abc", "b", 0, 1},  // a set never closed ends with the pattern
        {"[abc", "bx", 0, 0},
        {"[a-", "-", 0, 1},
        {"[a-]", "_", 0, 1},  // "a-]" is the range ']' to 'a'; the set is never closed
        {"[a-]", "b", 0, 0},
        {"*[0-9]", "abc7", 0, 1},
        {"?", nul, 0, 1},
        {std::string("a\0b", 3), std::string("a\0b", 3), 0, 1},
        {std::string("a\0b", 3), "a", 0, 0},
        {std::string("*\0*", 3), std::string("xx\0yy", 5), 0, 1},
        {std::string("[\0]", 3), nul, 0, 1},
        {std::string("\\\0", 2), nul, 0, 1},
        {"\xe9*", "\xe9t\xe9", 0, 1},
        {"\xc9*", "\xe9", 1, 0},  // folding is the C locale's: ASCII letters only
    };
    for (auto &c : cases)
        EXPECT_EQ(match(c.pattern, c.subject, c.nocase), c.want) << show(c.pattern) << " ~ " << show(c.subject);
    // stringmatch() takes both texts without lengths, as zero-terminated strings.
    EXPECT_EQ(stringmatch("user:*", "user:1000", 0), 1);
    EXPECT_EQ(stringmatch("user:*", "users:1", 0), 0);
}

TEST(StringMatch, AgreesWithTheReferenceOnRandomShortInput) {
    std::mt19937 rng(11);
    // Mostly special characters, so that open sets, trailing backslashes and odd ranges turn up
    // often among patterns of at most nine bytes. The zero byte is added separately because the
    // constructor is given a count of ten.
    const std::string patChars = std::string("ab*?[]^-\\A", 10) + '\0';
    // Holds both cases of both letters, so that nocase makes a difference, and bytes that are
    // special in a pattern but ordinary in a subject.
    const std::string strChars = std::string("abAB-]\\^*", 9) + '\0';
    for (int i = 0; i < 200000; i++) {
        std::string p(rng() % 10, ' '), s(rng() % 10, ' ');
        for (auto &ch : p) ch = patChars[rng() % patChars.size()];
        for (auto &ch : s) ch = strChars[rng() % strChars.size()];
        int nocase = rng() % 2;
        ASSERT_EQ(match(p, s, nocase), refMatch(p, s, nocase) ? 1 : 0)
            << "pattern '" << show(p) << "' subject '" << show(s) << "' nocase " << nocase;
    }
}

// Long pieces between stars, with '?' and sets, over subjects long enough for the searches
// that work on many candidate places at once: patterns cut from the subject itself, so that
// most match, and the same with one unit spoilt, so that many miss narrowly.
TEST(StringMatch, AgreesWithTheReferenceOnLongPiecesAndSubjects) {
#if defined(__SANITIZE_THREAD__)
    // One thread only, and the thread sanitizer records the reference's deep recursion at
    // every allocation: minutes here, against under a second in the other builds.
    GTEST_SKIP() << "covered by the release and address-sanitizer builds";
#endif
    std::mt19937 rng(12);
    // Few different bytes mean many places where a piece almost fits. The last alphabet needs its
    // explicit length of 5 to keep the zero byte.
    const std::string alphabets[] = {"ab", "a", std::string("abA*\0", 5)};
    int matched = 0, missed = 0;
    for (int i = 0; i < 400; i++) {
        const std::string &alphabet = alphabets[rng() % 3];
        std::string s(rng() % 2500, ' ');
        for (auto &ch : s) ch = alphabet[rng() % alphabet.size()];
        const bool nocase = rng() % 2;
        // Pieces at increasing places: [start, start + length) of the subject each.
        std::string p = rng() % 2 ? "*" : "";
        // Without a leading star the first piece has to start at the subject's first byte; with
        // one it may start anywhere in the first half. The + 1 keeps the modulus above zero for an
        // empty subject.
        size_t pos = p.empty() ? 0 : rng() % (s.size() / 2 + 1);
        const int pieces = 1 + static_cast<int>(rng() % 3);
        const bool spoil = rng() % 2;
        for (int k = 0; k < pieces && pos < s.size(); k++) {
            const size_t len = std::min<size_t>(1 + rng() % 150, s.size() - pos);
            // At most one unit is spoilt, in the last piece planned. SIZE_MAX never equals j, so
            // otherwise none is. If the subject runs out before that piece, the pattern stays
            // unspoilt.
            const size_t spoilAt = spoil && k == pieces - 1 ? rng() % len : SIZE_MAX;
            for (size_t j = 0; j < len; j++) p += unitFor(static_cast<unsigned char>(s[pos + j]), j == spoilAt, rng);
            // Leaves a gap of up to 599 bytes, which the stars added next have to swallow. After
            // the last piece there may be no star, and then a gap usually means a miss at the end.
            pos += len + rng() % 600;
            // One star or two: a run of stars has to behave like a single one.
            if (k + 1 < pieces) p += std::string(1 + rng() % 2, '*');
        }
        if (rng() % 2) p += "*";
        // The reference decides, not the spoil flag: a spoilt pattern may still match at another
        // place, and an unspoilt one may miss at its end.
        const bool want = refMatch(p, s, nocase);
        (want ? matched : missed)++;
        ASSERT_EQ(match(p, s, nocase), want ? 1 : 0)
            << "pattern '" << show(p) << "' subject '" << show(s) << "' nocase " << nocase;
    }
    // The generator is worth something only if it yields both outcomes.
    EXPECT_GT(matched, 50);
    EXPECT_GT(missed, 50);
}

// One compiled pattern, many subjects: the leftmost place of a floating piece with sets on
// both sides of each boundary of the search's windows of candidate starts.
TEST(StringMatch, CompiledPatternFindsThePieceAtEveryPlace) {
    // The count is 'b', '?' and a set, then 70 times '?', then one more set: 3 + 70 + 1.
    const std::string piece = "b?[bc]" + std::string(70, '?') + "[^a]";  // 74 units
    // The length is piece plus the two stars; the second pattern has one byte more for its final
    // 'a'.
    const GlobPattern glob(("*" + piece + "*").data(), piece.size() + 2, false);
    const GlobPattern tailed(("*" + piece + "*a").data(), piece.size() + 3, false);
    for (size_t at : {0, 1, 63, 64, 1000, 4095, 4096, 4097, 8191, 8192, 9000}) {
        std::string s(at, 'a');
        // Also 74 bytes: "bxc", 70 times 'a' and a 'd' for the last set. The piece needs a 'b'
        // first and only 'a' stands before it, so it can start at no place other than at.
        s += "bxc" + std::string(70, 'a') + "d";
        const std::string withTail = s + "a";
        s += std::string(100, 'a');
        EXPECT_EQ(glob.matches(s.data(), s.size()), refMatch("*" + piece + "*", s, false)) << at;
        EXPECT_TRUE(glob.matches(s.data(), s.size())) << at;
        EXPECT_TRUE(tailed.matches(withTail.data(), withTail.size())) << at;
        // One byte short of the piece, and the piece spoilt at its last unit.
        const std::string cut = withTail.substr(0, at + 73);
        EXPECT_FALSE(glob.matches(cut.data(), cut.size())) << at;
        std::string spoilt = withTail;
        // The index at + 73 holds the 'd'; an 'a' there is the one byte that "[^a]" refuses, while
        // the rest of the piece still fits.
        spoilt[at + 73] = 'a';
        EXPECT_FALSE(glob.matches(spoilt.data(), spoilt.size())) << at;
    }
}

TEST(StringMatch, ReportsWhatItCosts) {
    // 72 units: 'a', '?' and 70 times 'b'. The '?' keeps it from being plain text that a byte
    // search could find. The last case cuts it to 64 units, the longest floating piece still
    // reported as not superlinear.
    const std::string longSets = "a?" + std::string(70, 'b');
    struct {
        std::string pattern;
        // What matchesAll() and superlinear() should report: that the pattern accepts any subject,
        // and that its cost may grow faster than the subject's length.
        bool all, superlinear;
    } cases[] = {
        {"*", true, false},
        {std::string(1000, '*'), true, false},
        {"*[]*", false, false},
        {"a*", false, false},
        {"*" + std::string(5000, 'a') + "*", false, false},  // plain: searched with memmem
        {"*" + longSets, false, false},  // anchored at the end
        {longSets + "*", false, false},  // anchored at the start
        {longSets, false, false},
        {"*" + longSets + "*", false, true},  // floating, more than 64 units
        {"*" + longSets.substr(0, 64) + "*", false, false},
    };
    for (auto &c : cases) {
        const GlobPattern glob(c.pattern.data(), c.pattern.size(), false);
        EXPECT_EQ(glob.matchesAll(), c.all) << show(c.pattern);
        EXPECT_EQ(glob.superlinear(), c.superlinear) << show(c.pattern);
    }
}

TEST(StringMatch, StaysFastOnPathologicalPatterns) {
    // There is no 'b' in the subject, while each pattern below needs one at its end. A walk with
    // backtracking would try the ways of sharing out the stars before giving up.
    std::string subject(20000, 'a');
    const char *patterns[] = {"*a*a*a*a*a*a*a*a*a*a*a*a*b", "*?*?*?*?*?*?*?*?*?*?*b", "*[a]*[^b]*a*a*a*a*a*a*a*a*a*[b]",
                              "a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*ab"};
    auto start = std::chrono::steady_clock::now();
    for (const char *p : patterns) {
        EXPECT_EQ(match(p, subject), 0) << p;
        EXPECT_EQ(match(p, subject, 1), 0) << p;
    }
    EXPECT_EQ(match("*a*a*a*a*a*a*a*a*a*a*a*a*", subject), 1);

    // A client's worst: patterns that cost a walk with backtracking pattern x subject steps
    // for each key, or as many for each byte of a set; here a few linear passes each.
    const std::string as(200000, 'a');
    const std::string longA = std::string(100000, 'a');
    // The run of 100000 fits at 100001 places in 200000 bytes and fails at its very last unit each
    // time. Comparing afresh at each place would take about ten thousand million steps.
    EXPECT_EQ(match("*" + longA + "b", as), 0);
    EXPECT_EQ(match("*" + longA + "b*", as), 0);
    EXPECT_EQ(match("*" + longA + "b*", as + "b"), 1);
    EXPECT_EQ(match("*" + longA + "?*", as), 1);
    EXPECT_EQ(match("*" + longA + "[bc]", as + "c"), 1);
    // Ten MiB of stars, compiled once and matched 100000 times below: the time limit holds only if
    // a match does not walk the pattern text again.
    const std::string stars(10 * 1024 * 1024, '*');
    const GlobPattern allStars(stars.data(), stars.size(), false);
    const std::string starsB = stars + "b" + stars;
    const GlobPattern starsAroundB(starsB.data(), starsB.size(), false);
    // A set of a million equal members and one 'b'. It accepts a single byte, so it refuses the
    // longer keys below, and nocase lets it accept "B".
    const std::string bigSet = "[" + std::string(1024 * 1024, 'a') + "b]";
    const GlobPattern oneBigSet(bigSet.data(), bigSet.size(), true);
    for (int i = 0; i < 100000; i++) {
        const std::string key = "key:" + std::to_string(i);
        ASSERT_TRUE(allStars.matches(key.data(), key.size()));
        ASSERT_EQ(starsAroundB.matches(key.data(), key.size()), false);
        ASSERT_FALSE(oneBigSet.matches(key.data(), key.size()));
        ASSERT_TRUE(oneBigSet.matches("B", 1));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A bound loose enough for the sanitizer builds on a loaded machine: the backtracking
    // walk these cases replaced took minutes.
    EXPECT_LT(secs, 60.0);
}

// ---------------------------------------------------------------------------------------
// Integer conversion

TEST(Conversions, DigitCounts) {
    // The values come in pairs around powers of ten, where a count is most easily off by one. At
    // the top, 9999999999999999999 has 19 digits and the next number 20.
    struct {
        uint64_t v;
        int digits;
    } cases[] = {{0, 1}, {9, 1}, {10, 2}, {99, 2}, {100, 3}, {9999, 4}, {10000, 5}, {99999999, 8},
                 {100000000, 9}, {UINT64_MAX, 20}, {10000000000000000000ULL, 20}, {9999999999999999999ULL, 19}};
    for (auto &c : cases) EXPECT_EQ(digits10(c.v), c.digits) << c.v;
    EXPECT_EQ(sdigits10(0), 1);
    // The sign counts as a character: -1 takes 2, and INT64_MIN takes 19 digits plus the sign. Its
    // magnitude does not fit an int64_t, so it cannot simply be negated.
    EXPECT_EQ(sdigits10(-1), 2);
    EXPECT_EQ(sdigits10(INT64_MIN), 20);
    EXPECT_EQ(sdigits10(INT64_MAX), 19);
}

TEST(Conversions, Ll2stringMatchesPrintfAndNeedsRoomForTerminator) {
    std::vector<long long> values = {0, 1, -1, 9, 10, -10, 99, 100, 101, LLONG_MAX, LLONG_MIN, LLONG_MIN + 1};
    std::mt19937_64 rng(5);
    // The random shift spreads the values over all lengths; unshifted, nearly all of them would
    // have 18 or 19 digits.
    for (int i = 0; i < 10000; i++) values.push_back(static_cast<long long>(rng()) >> (rng() % 64));
    for (long long v : values) {
        char want[32], buf[32];
        int len = snprintf(want, sizeof(want), "%lld", v);
        ASSERT_EQ(ll2string(buf, sizeof(buf), v), len) << v;
        ASSERT_STREQ(buf, want);
        // len + 1 is the smallest size that works: the text and its terminator.
        ASSERT_EQ(ll2string(buf, len + 1, v), len) << v;
        ASSERT_EQ(ll2string(buf, len, v), 0) << v;  // exactly the text's length: no room
        // The same bits read as unsigned: -1 turns into 18446744073709551615, which covers the
        // 20-digit results.
        unsigned long long u = static_cast<unsigned long long>(v);
        len = snprintf(want, sizeof(want), "%llu", u);
        ASSERT_EQ(ull2string(buf, sizeof(buf), u), len);
        ASSERT_STREQ(buf, want);
        ASSERT_EQ(ull2string(buf, len, u), 0);
    }
    char small[1];
    // A single byte could hold only the terminator, and with a size of 0 there is no room even for
    // that.
    EXPECT_EQ(ll2string(small, 1, -5), 0);
    EXPECT_EQ(ll2string(small, 0, 5), 0);
}

// Accepted text is exactly what ll2string() would print for the value. This is why "01", "-0" and
// "+1" are refused although they are readable numbers.
TEST(Conversions, String2llAcceptsOnlyCanonicalText) {
    struct {
        // A std::string rather than a C string, for the last case: a '1' followed by a zero byte
        // is two bytes long and has to be refused.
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
    // The length decides where the number ends, so this is 123. The null pointer asks only whether
    // the text is a number.
    EXPECT_EQ(string2ll("123456", 3, nullptr), 1);
    long long v;
    EXPECT_EQ(string2ll("123456", 3, &v), 1);
    EXPECT_EQ(v, 123);
    long l;
    EXPECT_EQ(string2l("-42", 3, &l), 1);
    EXPECT_EQ(l, -42);
    EXPECT_EQ(string2l("x", 1, &l), 0);

    // Round trip through both conversions, with the magnitudes spread by a random shift.
    std::mt19937_64 rng(9);
    for (int i = 0; i < 10000; i++) {
        long long want = static_cast<long long>(rng()) >> (rng() % 64);
        char buf[32];
        int len = ll2string(buf, sizeof(buf), want);
        ASSERT_EQ(string2ll(buf, len, &v), 1);
        ASSERT_EQ(v, want);
    }
}

// Two limits matter: 9223372036854775808 is one more than a signed number can hold and must still
// be accepted, 18446744073709551616 is one more than the unsigned maximum and must not.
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
        // A starting value that no case expects, so a success that leaves v unwritten shows up.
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
    // Infinity is accepted when spelt out, but not as the result of a number too large, such as
    // "1e999". A number too small to represent, "1e-999", is refused as well rather than read as
    // 0.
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
            // -0.0 and 0.0 compare equal, so only the sign bit tells whether "-0" kept its sign.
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
    // MAX_LONG_DOUBLE_CHARS - 1 characters, the longest text that fits a buffer of that size with
    // its terminator. The zeros keep the value at 7.
    std::string longest = std::string(MAX_LONG_DOUBLE_CHARS - 2, '0') + "7";
    long double v = 0;
    EXPECT_EQ(string2ld(longest.data(), longest.size(), &v), 1);
    EXPECT_EQ(v, 7.0L);
    // One more zero leaves the value the same, so the refusal is due to the length alone.
    std::string tooLong = "0" + longest;
    EXPECT_EQ(string2ld(tooLong.data(), tooLong.size(), &v), 0);
    EXPECT_EQ(string2ld("42", 2, nullptr), 1);
    // Only the first two of the four digits are given, hence 42.
    EXPECT_EQ(string2ld("4242", 2, &v), 1);
    EXPECT_EQ(v, 42.0L);
}

TEST(Conversions, D2stringForms) {
    // Whole numbers of moderate size print without point or exponent, and zero keeps its sign. The
    // rest is printed with 17 significant digits, enough to read back the same double, which is
    // why 0.1 shows its trailing 1.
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
    // Three bytes hold two characters and the terminator: "12" fits, while "0.5" and "123" would
    // each need a fourth byte.
    char small[3];
    EXPECT_EQ(d2string(small, sizeof(small), 0.5), 0);
    EXPECT_EQ(d2string(small, sizeof(small), 123.0), 0);
    EXPECT_EQ(d2string(small, sizeof(small), 12.0), 2);
}

TEST(Conversions, Ld2stringModes) {
    // The human form has no exponent or trailing zeros and, unlike d2string(), drops the sign of
    // zero. The hexadecimal text is the one for x86's 80-bit format: 0x8p-3 is 8 times 2 to the
    // power -3, which is 1.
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
    // An unknown mode gives 0, and so does a buffer too small for the text: 123456 needs seven
    // bytes with its terminator, and the last call below offers five.
    EXPECT_EQ(ld2string(buf, sizeof(buf), 1.0L, 7), 0);
    EXPECT_EQ(ld2string(buf, 4, INFINITY, LD_STR_AUTO), 0);
    EXPECT_EQ(ld2string(buf, 5, 123456.0L, LD_STR_HUMAN), 0);
    // The largest values still fit the documented buffer in the human form.
    int len = ld2string(buf, sizeof(buf), -LDBL_MAX, LD_STR_HUMAN);
    // With the 80-bit format LDBL_MAX is about 1.19e4932, so written out it has 4933 digits, and
    // the sign comes on top.
    EXPECT_GT(len, 4900);
    EXPECT_EQ(buf[0], '-');
}

// ---------------------------------------------------------------------------------------
// Memory sizes and byte routines

TEST(Memtoll, UnitsAndErrors) {
    // The letter b makes the difference: "1k" is 1000, "1kb" 1024. The limit in gb is 2^33:
    // 8589934591gb is 2^63 - 2^30 and fits, 8589934592gb is 2^63 and overflows, while the same
    // number negated is exactly LLONG_MIN.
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
        // Neither outcome is -1, so a call that does not set err is noticed on success as well as
        // on failure.
        int err = -1;
        EXPECT_EQ(memtoll(c.text, &err), c.value) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
    // A run of 128 digits is an error with result 0, not a number cut short.
    std::string longNumber(128, '1');
    int err = 0;
    EXPECT_EQ(memtoll(longNumber.c_str(), &err), 0);
    EXPECT_EQ(err, 1);
    // The error pointer may be null; a bad unit then shows only as 0, which a caller cannot tell
    // from a real zero.
    EXPECT_EQ(memtoll("2kb", nullptr), 2048);
    EXPECT_EQ(memtoll("2q", nullptr), 0);
}

TEST(ByteRoutines, MempbrkAndMemmapchars) {
    const char s[] = "hello\0world";
    // The result points at the first byte of s that is in the set: 'z' does not occur, and 'w'
    // stands at index 6, behind the zero byte at 5. Both lengths are explicit, so a zero byte
    // neither ends the search nor is barred from the set.
    EXPECT_EQ(mempbrk(s, sizeof(s) - 1, "wz", 2), s + 6);
    EXPECT_EQ(mempbrk(s, sizeof(s) - 1, "\0", 1), s + 5);
    EXPECT_EQ(mempbrk(s, 5, "w", 1), nullptr);
    EXPECT_EQ(mempbrk(s, sizeof(s) - 1, "", 0), nullptr);

    char buf[] = "a-b_c";
    // Works in place and returns its buffer. The entries pair up by position: '-' becomes '.', and
    // '_' is mapped to itself.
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
    // The lengths lie around the 32-byte block: none, less than one, exactly one, just over one,
    // and several with and without a remainder.
    for (size_t len : {0, 1, 31, 32, 33, 64, 100}) {
        // Sixteen bytes beyond the requested length keep the value 0xAA unless the call writes too
        // far.
        std::vector<unsigned char> buf(len + 16, 0xAA);
        getRandomBytes(buf.data(), len);
        for (size_t i = len; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xAA) << "wrote past " << len;
    }
    // Each 32-byte block, within a call and across calls, comes from a fresh counter value.
    unsigned char a[64], b[64];
    getRandomBytes(a, sizeof(a));
    getRandomBytes(b, sizeof(b));
    // For 64 random bytes equality by chance is out of the question, so equal buffers would mean a
    // repeated state.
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
        // 65536 bytes over 256 values make 256 each, with a standard deviation of about 16. The
        // limits are more than six deviations away, so chance alone practically never fails this.
        EXPECT_GT(counts[v], 150) << v;
        EXPECT_LT(counts[v], 370) << v;
    }
}

TEST(RandomBytes, ConcurrentCallersNeverShareBytes) {
    const int threads = 8, perThread = 5000;
    // Sized before the threads start, and each worker appends only to its own entry, so no lock is
    // needed.
    std::vector<std::vector<std::string>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop goes on changing it while the workers run.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; i++) {
                unsigned char block[32];
                getRandomBytes(block, sizeof(block));
                results[t].emplace_back(reinterpret_cast<char *>(block), sizeof(block));
            }
        });
    }
    for (auto &w : workers) w.join();
    // A set keeps one copy of equal blocks, so a single block handed out twice would leave fewer
    // than 8 times 5000, or 40000.
    std::set<std::string> all;
    for (auto &r : results) all.insert(r.begin(), r.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * perThread));
}

TEST(RandomBytes, HexCharsUseTheLowerCaseAlphabet) {
    std::string hex(4000, '\0');
    getRandomHexChars(hex.data(), hex.size());
    std::set<char> seen(hex.begin(), hex.end());
    // The set is sorted and in ASCII the digits come before the letters, so this checks two things
    // at once: nothing outside the alphabet, and each of the 16 characters present, as is
    // practically certain among 4000.
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "0123456789abcdef");
    char guard[9] = "xxxxxxxx";
    // Exactly four characters are written and no terminator: one would land on guard[4] and cut
    // the text compared below.
    getRandomHexChars(guard, 4);
    EXPECT_EQ(std::string(guard + 4), "xxxx");
}

// ---------------------------------------------------------------------------------------
// Paths and time

namespace {

// Moves the process into a new folder two levels deep, so that "../" and "../../" both lead to
// folders whose names the test knows. The working directory is shared by all threads, so nothing
// that depends on it may run alongside.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the chdir below, since TearDown() needs it for the way back.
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
        // Leaves the folders before removing them, then goes from the inside out, because rmdir()
        // removes only empty ones.
        EXPECT_EQ(chdir(m_saved), 0);
        rmdir((m_root + "/x/y").c_str());
        rmdir((m_root + "/x").c_str());
        rmdir(m_root.c_str());
    }
    // Copies the result into a std::string and frees the sds here, so that the checks can use it
    // as a temporary.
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
    // Derived from the resolved m_cwd, not from m_root, so the comparison also holds where /tmp is
    // a link.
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
    // Forty steps up are far more than the few components of the working directory.
    for (int i = 0; i < 40; i++) many += "../";
    EXPECT_EQ(absolute((many + "a").c_str()), "/a");
}

// A backslash counts as a separator as well as a slash, and the empty string passes because it
// contains neither.
TEST(Paths, BaseNameHasNoSeparators) {
    EXPECT_EQ(pathIsBaseName("dump.qdb"), 1);
    EXPECT_EQ(pathIsBaseName(""), 1);
    EXPECT_EQ(pathIsBaseName("dir/dump.qdb"), 0);
    EXPECT_EQ(pathIsBaseName("/dump.qdb"), 0);
    EXPECT_EQ(pathIsBaseName("dir\\dump.qdb"), 0);
}

TEST(Time, TimeZoneIsSecondsWestOfUtc) {
    const char *old = getenv("TZ");
    // Copied before the first setenv(), which may overwrite or free the text that getenv()
    // returned. Afterwards old only tells whether TZ was set at all.
    std::string saved = old ? old : "";
    // In a POSIX TZ string the number is what must be added to local time to get UTC, so EST5 is
    // five hours west and gives 18000. The half hour in IST-5:30, to the east, gives -19800.
    setenv("TZ", "EST5", 1);
    // tzset() makes the C library read TZ again, so it has to follow each change, including the
    // restoring one at the end.
    tzset();
    EXPECT_EQ(getTimeZone(), 5 * 3600);
    setenv("TZ", "IST-5:30", 1);
    tzset();
    EXPECT_EQ(getTimeZone(), -(5 * 3600 + 30 * 60));
    // An unset TZ is removed again rather than set to the empty string, which the C library treats
    // differently.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
