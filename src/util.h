#pragma once
// Small, heavily used routines: glob-style matching (KEYS, SCAN MATCH, pub/sub and ACL
// patterns, CONFIG GET), strict conversions between text and numbers, memory sizes with
// units, random bytes and hexadecimal identifiers, and absolute paths.
//
// The conversions from text are strict: a text converts to an integer only when it is
// exactly that integer's canonical text, so a number stored in place of its text prints
// back to the very same bytes. Conversions to text fail (return 0) rather than truncate.
//
// Thread safety: everything here may be called from any thread. The random source seeds
// itself once, on first use, from the kernel (getrandom, waiting until the kernel's pool is
// ready); it ends the process when no secure seed can be had rather than produce
// predictable bytes (passwords, run ids and node names come from it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sds.h"

// Buffer size that holds any text ld2string produces, plus the terminator.
#define MAX_LONG_DOUBLE_CHARS (5 * 1024)

// Modes of ld2string.
enum ld2string_mode { LD_STR_AUTO = 0, LD_STR_HUMAN = 1, LD_STR_HEX = 2 };

// A glob pattern read once and matched against many subjects (KEYS, SCAN MATCH, CONFIG GET).
// '*' matches any run of bytes and '?' any one byte; '[...]' matches one byte of a set, where
// a first '^' negates the set, "x-y" is a range given in either order, '\' takes the next
// byte as it is, and a set never closed runs to the end of the pattern; '\' before any other
// byte stands for that byte (a trailing '\' for itself), and every other byte for itself.
// With nocase both sides are compared through tolower. Patterns and subjects are
// binary-safe: a NUL byte is a byte like any other.
//
// Cost, so that no pattern a client sends can hold a thread for long: reading the pattern
// is linear in its length, and the compiled form takes at most about ten bytes per pattern
// byte (a set is kept as 32). A subject shorter than the least match (the count of units
// that are not stars) fails at once. Otherwise a match is linear in the subject's length:
// the pieces before the first star and after the last are compared in place, and each piece
// between stars is searched for once, at its leftmost place, never revisiting an earlier
// choice (plain bytes with memmem, pieces with '?' or sets bit-parallel). The exception is a
// piece between stars of more than 64 units with '?' or sets in it: its search takes up to
// (subject length x piece length / 64) word steps.
//
// Thread safety: not changed after construction; any number of threads may match at once.
class GlobPattern {
public:
    GlobPattern(const char *pattern, size_t len, bool nocase);
    GlobPattern(const GlobPattern &) = delete;
    GlobPattern &operator=(const GlobPattern &) = delete;

    bool matches(const char *subject, size_t len) const;
    // True for a pattern of stars only, which matches every subject.
    bool matchesAll() const { return hasStar_ && pieces_.empty() && !matchesNothing_; }
    // True when a match may cost more than linear time (the exception above): callers keep
    // such a pattern off the global lock.
    bool superlinear() const { return superlinear_; }

private:
    using ByteSet = std::array<uint64_t, 4>;
    // A run of units between stars (or an end of the pattern). Plain pieces, whose units are
    // all single bytes, keep their bytes in literals_; the others their units in units_.
    struct Piece {
        size_t offset;
        size_t length;
        bool plain;
    };

    uint32_t readUnit(const char *p, size_t plen, size_t *consumed);
    void addUnit(uint32_t unit);
    void endPiece();
    bool pieceAt(const Piece &piece, const unsigned char *s) const;
    size_t findPiece(const Piece &piece, const unsigned char *s, size_t from, size_t to) const;
    size_t findSetPiece(const Piece &piece, const unsigned char *s, size_t from, size_t to) const;
    bool unitAccepts(uint32_t unit, unsigned char c) const;

    const bool nocase_;
    unsigned char fold_[256];  // tolower with nocase, else the identity
    ByteSet folded_{};  // the bytes fold_ yields: all a folded subject holds
    std::vector<Piece> pieces_;
    Piece open_{0, 0, true};  // the piece being read; empty between pieces
    std::string literals_;  // folded bytes of the plain pieces
    std::vector<uint32_t> units_;  // a folded byte, kAnyByte, or kFirstSet + an index in sets_
    std::vector<ByteSet> sets_;  // folded bytes each set accepts
    size_t minLength_ = 0;  // units in all pieces: the least subject length that can match
    bool hasStar_ = false;
    bool startAnchored_ = false;  // pieces_.front() must sit at the subject's start
    bool endAnchored_ = false;  // pieces_.back() must sit at its end
    bool matchesNothing_ = false;  // a set that accepts no byte makes every match fail
    bool superlinear_ = false;
};

// 1 when the whole string matches the whole glob pattern, else 0: a GlobPattern built for
// one match, for callers that match a pattern once.
int stringmatchlen(const char *pattern, int patternLen, const char *string, int stringLen, int nocase);
int stringmatch(const char *pattern, const char *string, int nocase);
// Runs ten million matches of random short patterns and strings; returns how many matched.
int stringmatchlen_fuzz_test();

// Decimal digits of v (1 for 0); sdigits10 counts the minus sign too.
int digits10(uint64_t v);
int sdigits10(int64_t v);

// Writes the decimal text and its terminator; returns the text's length, or 0 when dstlen
// has no room for both.
int ll2string(char *dst, size_t dstlen, long long svalue);
int ull2string(char *dst, size_t dstlen, unsigned long long value);

// 1 when s[0..slen) is exactly the canonical decimal text of a 64-bit integer (no sign
// but '-', no leading zeros, no "-0", no blanks), else 0. value may be null.
int string2ll(const char *s, size_t slen, long long *value);
int string2l(const char *s, size_t slen, long *value);
// Zero-terminated text: canonical non-negative integers, and beyond the signed range any
// unsigned decimal that strtoull takes whole. Never accepts a negative number.
int string2ull(const char *s, unsigned long long *value);

// Whole-text parse of a double: 0 for empty text, a leading blank, trailing bytes, overflow,
// underflow to zero or NaN.
int string2d(const char *s, size_t slen, double *dp);
// The same for a long double, for texts of 1 to MAX_LONG_DOUBLE_CHARS - 1 bytes. dp may be null.
int string2ld(const char *s, size_t slen, long double *dp);

// Text of a double: "nan", "inf", "-inf", "0", "-0", integral values below 2^52 in magnitude
// as integers, anything else with 17 significant digits. 0 when the text does not fit.
int d2string(char *buf, size_t len, double value);
// Text of a long double in one of the ld2string_mode forms; 0 when the text does not fit or
// the mode is unknown.
int ld2string(char *buf, size_t len, long double value, int mode);

// A byte count such as "100", "-1", "1kb" or "2GB" (units b, k, kb, m, mb, g, gb in any
// case). Unknown units, malformed numbers and results outside 64 bits set *err to 1 and
// return 0. Empty text is 0. err may be null.
long long memtoll(const char *p, int *err);

// First byte of s that occurs in chars, or null.
const char *mempbrk(const char *s, size_t len, const char *chars, size_t charslen);
char *mempbrk(char *s, size_t len, const char *chars, size_t charslen);
// Replaces each byte equal to from[i] with to[i] (the last matching i wins); returns s.
char *memmapchars(char *s, size_t len, const char *from, const char *to, size_t setlen);

// Unpredictable bytes: HMAC-SHA256, keyed by a 64-byte kernel seed, of a process-wide
// counter. Concurrent callers never receive the same bytes.
void getRandomBytes(unsigned char *p, size_t len);
// len characters of "0123456789abcdef" (no terminator is written).
void getRandomHexChars(char *p, size_t len);

// The absolute form of a path (blanks trimmed, leading "../" resolved against the working
// directory); a new sds, or null when the working directory cannot be read.
sds getAbsolutePath(const char *filename);
// 1 when the path holds neither '/' nor '\\'.
int pathIsBaseName(const char *path);
// Seconds west of UTC, as set up by tzset at start-up.
long getTimeZone();

// s itself when it holds none of '#', ':', CR or LF (which would break an INFO line);
// otherwise a copy with each of them turned into '_', also left in *tmp for zfree.
const char *getSafeInfoString(const char *s, size_t len, char **tmp);
