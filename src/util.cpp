#include "util.h"

#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sha256.h"
#include "zmalloc.h"

// ---------------------------------------------------------------------------------------
// Glob matching

namespace {

constexpr uint32_t kAnyByte = 256;
constexpr uint32_t kFirstSet = 257;
constexpr size_t kWordBits = 64;
// Candidate starts examined together by the bit-parallel search: enough to pay for building
// its tables, few enough that a match near the start is not paid for by the rest.
constexpr size_t kWindow = 4096;
// Below this many bytes a piece with sets is searched by plain comparison.
constexpr size_t kShortRegion = 1024;

void addByte(std::array<uint64_t, 4> &set, unsigned char c) { set[c / kWordBits] |= uint64_t{1} << (c % kWordBits); }

// Adds lo..hi a word at a time: a pattern may hold millions of ranges.
void addRange(std::array<uint64_t, 4> &set, unsigned char lo, unsigned char hi) {
    for (size_t w = lo / kWordBits; w <= hi / kWordBits; w++) {
        const size_t a = std::max<size_t>(lo, w * kWordBits) % kWordBits;
        const size_t b = std::min<size_t>(hi, w * kWordBits + kWordBits - 1) % kWordBits;
        const uint64_t upTo = b == kWordBits - 1 ? ~uint64_t{0} : (uint64_t{1} << (b + 1)) - 1;
        set[w] |= upTo & ~((uint64_t{1} << a) - 1);
    }
}

int countBytes(const std::array<uint64_t, 4> &set) {
    int n = 0;
    for (uint64_t w : set) n += __builtin_popcountll(w);
    return n;
}

bool hasByte(const std::array<uint64_t, 4> &set, unsigned char c) {
    return (set[c / kWordBits] >> (c % kWordBits)) & 1;
}

}  // namespace

GlobPattern::GlobPattern(const char *pattern, size_t len, bool nocase) : nocase_(nocase) {
    for (int v = 0; v < 256; v++) {
        fold_[v] = static_cast<unsigned char>(nocase ? tolower(v) : v);
        addByte(folded_, fold_[v]);
    }
    size_t i = 0;
    startAnchored_ = len == 0 || pattern[0] != '*';
    while (i < len) {
        if (pattern[i] == '*') {
            // A run of stars matches what one star does.
            while (i < len && pattern[i] == '*') i++;
            hasStar_ = true;
            endAnchored_ = false;
            endPiece();
            continue;
        }
        size_t consumed;
        addUnit(readUnit(pattern + i, len - i, &consumed));
        i += consumed;
        endAnchored_ = true;
    }
    endPiece();
    if (!hasStar_) startAnchored_ = endAnchored_ = true;
    for (size_t k = 0; k < pieces_.size(); k++) {
        const bool floating = hasStar_ && !(k == 0 && startAnchored_) && !(k + 1 == pieces_.size() && endAnchored_);
        if (floating && !pieces_[k].plain && pieces_[k].length > kWordBits) superlinear_ = true;
    }
}

// One unit at the start of p (never a star): a folded byte, kAnyByte, or a set. Sets that
// come down to one byte or to every byte become those, so that more pieces are plain.
uint32_t GlobPattern::readUnit(const char *p, size_t plen, size_t *consumed) {
    auto fold = [this](char c) { return fold_[static_cast<unsigned char>(c)]; };
    switch (p[0]) {
    case '?': *consumed = 1; return kAnyByte;
    case '\\': *consumed = plen >= 2 ? 2 : 1; return fold(plen >= 2 ? p[1] : '\\');
    case '[': break;
    default: *consumed = 1; return fold(p[0]);
    }

    ByteSet set{};
    size_t i = 1;
    const bool negate = i < plen && p[i] == '^';
    if (negate) i++;
    while (i < plen) {
        if (p[i] == ']') {
            i++;
            break;
        }
        if (p[i] == '\\' && plen - i >= 2) {
            i++;
            addByte(set, fold(p[i]));
        } else if (plen - i >= 3 && p[i + 1] == '-') {
            unsigned char lo = fold(p[i]), hi = fold(p[i + 2]);
            if (lo > hi) std::swap(lo, hi);
            addRange(set, lo, hi);
            i += 2;
        } else {
            addByte(set, fold(p[i]));
        }
        i++;
    }
    *consumed = i;

    // Only folded bytes are ever looked up: the set is kept over those alone.
    for (size_t w = 0; w < 4; w++) set[w] = (negate ? ~set[w] : set[w]) & folded_[w];
    const int members = countBytes(set);
    if (members == 0) {
        matchesNothing_ = true;
        return kAnyByte;  // stands in: the pattern matches nothing anyway
    }
    if (members == countBytes(folded_)) return kAnyByte;
    if (members == 1) {
        for (size_t w = 0; w < 4; w++)
            if (set[w] != 0) return static_cast<uint32_t>(w * kWordBits + __builtin_ctzll(set[w]));
    }
    sets_.push_back(set);
    return kFirstSet + static_cast<uint32_t>(sets_.size() - 1);
}

// Units go to the open piece: as bytes while it is plain, so that a long plain pattern
// costs a byte a unit, and all as units from its first that is not a single byte.
void GlobPattern::addUnit(uint32_t unit) {
    if (open_.length == 0) open_ = Piece{literals_.size(), 0, true};
    if (open_.plain && unit >= kAnyByte) {
        const size_t start = units_.size();
        for (size_t j = 0; j < open_.length; j++)
            units_.push_back(static_cast<unsigned char>(literals_[open_.offset + j]));
        literals_.resize(open_.offset);
        open_ = Piece{start, open_.length, false};
    }
    if (open_.plain) {
        literals_.push_back(static_cast<char>(unit));
    } else {
        units_.push_back(unit);
    }
    open_.length++;
}

void GlobPattern::endPiece() {
    if (open_.length == 0) return;
    pieces_.push_back(open_);
    minLength_ += open_.length;
    open_ = Piece{0, 0, true};
}

bool GlobPattern::unitAccepts(uint32_t unit, unsigned char c) const {
    if (unit < kAnyByte) return unit == c;
    return unit == kAnyByte || hasByte(sets_[unit - kFirstSet], c);
}

// Whether the piece matches the bytes at s (there are piece.length of them).
bool GlobPattern::pieceAt(const Piece &piece, const unsigned char *s) const {
    if (piece.plain) return memcmp(s, literals_.data() + piece.offset, piece.length) == 0;
    const uint32_t *u = units_.data() + piece.offset;
    for (size_t j = 0; j < piece.length; j++)
        if (!unitAccepts(u[j], s[j])) return false;
    return true;
}

// The leftmost start in [from, to - piece.length] where the piece matches, or SIZE_MAX.
size_t GlobPattern::findPiece(const Piece &piece, const unsigned char *s, size_t from, size_t to) const {
    const size_t m = piece.length;
    if (to - from < m) return SIZE_MAX;
    if (piece.plain) {
        const void *at = memmem(s + from, to - from, literals_.data() + piece.offset, m);
        return at == nullptr ? SIZE_MAX : static_cast<size_t>(static_cast<const unsigned char *>(at) - s);
    }
    if (m > kWordBits || to - from >= kShortRegion) return findSetPiece(piece, s, from, to);
    for (size_t i = from; i + m <= to; i++)
        if (pieceAt(piece, s + i)) return i;
    return SIZE_MAX;
}

// The bit-parallel search: the piece is cut into chunks of up to 64 units; for a window of
// candidate starts, each chunk in turn runs a shift-and automaton over the text, only where
// candidates are left, and keeps the starts where it matches. Nothing that fails is tried
// again, so the cost is (text length x chunks) steps at most.
size_t GlobPattern::findSetPiece(const Piece &piece, const unsigned char *s, size_t from, size_t to) const {
    const size_t m = piece.length;
    const size_t lastStart = to - m;
    constexpr size_t kWindowWords = kWindow / kWordBits;
    uint64_t table[256];
    uint64_t live[kWindowWords];
    uint64_t hits[kWindowWords];
    for (size_t base = from; base <= lastStart; base += kWindow) {
        const size_t width = std::min(kWindow, lastStart - base + 1);
        const size_t words = (width + kWordBits - 1) / kWordBits;
        std::fill(live, live + words, ~uint64_t{0});
        if (width % kWordBits != 0) live[words - 1] = (uint64_t{1} << (width % kWordBits)) - 1;
        bool any = true;
        for (size_t off = 0; off < m && any; off += kWordBits) {
            const size_t len = std::min(kWordBits, m - off);
            // table[c] has bit j set when unit off + j accepts byte c.
            std::fill(table, table + 256, 0);
            uint64_t anyByte = 0;
            const uint32_t *u = units_.data() + piece.offset + off;
            for (size_t j = 0; j < len; j++) {
                const uint64_t bit = uint64_t{1} << j;
                if (u[j] < kAnyByte) {
                    table[u[j]] |= bit;
                } else if (u[j] == kAnyByte) {
                    anyByte |= bit;
                } else {
                    const ByteSet &set = sets_[u[j] - kFirstSet];
                    for (size_t w = 0; w < 4; w++)
                        for (uint64_t b = set[w]; b != 0; b &= b - 1) table[w * kWordBits + __builtin_ctzll(b)] |= bit;
                }
            }
            if (anyByte != 0)
                for (uint64_t &t : table) t |= anyByte;

            // Run the automaton over each stretch of words that still holds candidates.
            const unsigned char *text = s + base + off;
            const uint64_t top = uint64_t{1} << (len - 1);
            std::fill(hits, hits + words, 0);
            for (size_t w = 0; w < words;) {
                if (live[w] == 0) {
                    w++;
                    continue;
                }
                size_t wEnd = w;
                while (wEnd < words && live[wEnd] != 0) wEnd++;
                const size_t first = w * kWordBits, last = std::min(wEnd * kWordBits, width);
                uint64_t state = 0;
                // The byte at k ends a match of the chunk that starts at k + 1 - len.
                for (size_t k = first; k < last + len - 1; k++) {
                    state = ((state << 1) | 1) & table[text[k]];
                    if (state & top) {
                        const size_t start = k + 1 - len;
                        hits[start / kWordBits] |= uint64_t{1} << (start % kWordBits);
                    }
                }
                w = wEnd;
            }
            any = false;
            for (size_t w = 0; w < words; w++) {
                live[w] &= hits[w];
                any = any || live[w] != 0;
            }
        }
        for (size_t w = 0; w < words; w++)
            if (live[w] != 0) return base + w * kWordBits + __builtin_ctzll(live[w]);
    }
    return SIZE_MAX;
}

bool GlobPattern::matches(const char *subject, size_t len) const {
    if (matchesNothing_ || len < minLength_) return false;
    std::string folded;
    if (nocase_) {
        folded.assign(subject, len);
        for (char &ch : folded) ch = static_cast<char>(fold_[static_cast<unsigned char>(ch)]);
        subject = folded.data();
    }
    const unsigned char *s = reinterpret_cast<const unsigned char *>(subject);
    if (!hasStar_) return len == minLength_ && (pieces_.empty() || pieceAt(pieces_[0], s));

    // Every piece matches exactly as many bytes as it has units, so the leftmost place of
    // each floating piece leaves the most room to those after it: a greedy walk is exact.
    size_t from = 0, to = len;
    size_t first = 0, last = pieces_.size();
    if (startAnchored_) {
        if (!pieceAt(pieces_[0], s)) return false;
        from = pieces_[0].length;
        first = 1;
    }
    if (endAnchored_) {
        const Piece &tail = pieces_.back();
        if (!pieceAt(tail, s + len - tail.length)) return false;
        to = len - tail.length;
        last--;
    }
    for (size_t k = first; k < last; k++) {
        const size_t at = findPiece(pieces_[k], s, from, to);
        if (at == SIZE_MAX) return false;
        from = at + pieces_[k].length;
    }
    return true;
}

int stringmatchlen(const char *pattern, int patternLen, const char *string, int stringLen, int nocase) {
    if (patternLen < 0 || stringLen < 0) return 0;
    return GlobPattern(pattern, static_cast<size_t>(patternLen), nocase != 0)
        .matches(string, static_cast<size_t>(stringLen));
}

int stringmatch(const char *pattern, const char *string, int nocase) {
    return stringmatchlen(pattern, static_cast<int>(strlen(pattern)), string, static_cast<int>(strlen(string)), nocase);
}

int stringmatchlen_fuzz_test() {
    char str[32];
    char pat[32];
    int total_matches = 0;
    for (int cycles = 10000000; cycles > 0; cycles--) {
        int strLen = rand() % static_cast<int>(sizeof(str));
        int patLen = rand() % static_cast<int>(sizeof(pat));
        for (int j = 0; j < strLen; j++) str[j] = static_cast<char>(rand() % 128);
        for (int j = 0; j < patLen; j++) pat[j] = static_cast<char>(rand() % 128);
        total_matches += stringmatchlen(pat, patLen, str, strLen, 0);
    }
    return total_matches;
}

// ---------------------------------------------------------------------------------------
// Integer conversion

int digits10(uint64_t v) {
    int result = 1;
    for (;;) {
        if (v < 10) return result;
        if (v < 100) return result + 1;
        if (v < 1000) return result + 2;
        if (v < 10000) return result + 3;
        v /= 10000U;
        result += 4;
    }
}

int sdigits10(int64_t v) {
    if (v < 0) {
        // -(v + 1) + 1 cannot overflow for INT64_MIN.
        uint64_t magnitude = static_cast<uint64_t>(-(v + 1)) + 1;
        return digits10(magnitude) + 1;
    }
    return digits10(static_cast<uint64_t>(v));
}

int ull2string(char *dst, size_t dstlen, unsigned long long value) {
    static const char kDigitPairs[201] =
        "0001020304050607080910111213141516171819"
        "2021222324252627282930313233343536373839"
        "4041424344454647484950515253545556575859"
        "6061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";

    int length = digits10(value);
    if (static_cast<size_t>(length) >= dstlen) return 0;  // no room for the terminator
    dst[length] = '\0';
    int next = length - 1;
    while (value >= 100) {
        int i = static_cast<int>(value % 100) * 2;
        value /= 100;
        dst[next] = kDigitPairs[i + 1];
        dst[next - 1] = kDigitPairs[i];
        next -= 2;
    }
    if (value < 10) {
        dst[next] = static_cast<char>('0' + value);
    } else {
        int i = static_cast<int>(value) * 2;
        dst[next] = kDigitPairs[i + 1];
        dst[next - 1] = kDigitPairs[i];
    }
    return length;
}

int ll2string(char *dst, size_t dstlen, long long svalue) {
    if (svalue >= 0) return ull2string(dst, dstlen, static_cast<unsigned long long>(svalue));
    // The magnitude of LLONG_MIN does not fit a long long; compute it unsigned.
    unsigned long long value = static_cast<unsigned long long>(-(svalue + 1)) + 1;
    if (dstlen < 2) return 0;
    dst[0] = '-';
    int length = ull2string(dst + 1, dstlen - 1, value);
    return length ? length + 1 : 0;
}

int string2ll(const char *s, size_t slen, long long *value) {
    if (slen == 0) return 0;
    if (slen == 1 && s[0] == '0') {
        if (value) *value = 0;
        return 1;
    }
    const char *p = s;
    const char *end = s + slen;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
        if (p == end) return 0;
    }
    if (*p < '1' || *p > '9') return 0;
    unsigned long long v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9') return 0;
        unsigned digit = *p - '0';
        if (v > (ULLONG_MAX - digit) / 10) return 0;
        v = v * 10 + digit;
    }
    const unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX);
    if (negative) {
        if (v > limit + 1) return 0;
        if (value) *value = v == limit + 1 ? LLONG_MIN : -static_cast<long long>(v);
    } else {
        if (v > limit) return 0;
        if (value) *value = static_cast<long long>(v);
    }
    return 1;
}

int string2l(const char *s, size_t slen, long *lval) {
    static_assert(sizeof(long) == sizeof(long long), "long must be 64 bits wide");
    long long llval;
    if (!string2ll(s, slen, &llval)) return 0;
    if (lval) *lval = static_cast<long>(llval);
    return 1;
}

int string2ull(const char *s, unsigned long long *value) {
    long long ll;
    if (string2ll(s, strlen(s), &ll)) {
        if (ll < 0) return 0;
        if (value) *value = static_cast<unsigned long long>(ll);
        return 1;
    }
    // strtoull quietly negates a text with a minus sign ("-1" becomes 2^64 - 1), so any
    // minus sign is refused before it gets there.
    if (*s == '\0' || strchr(s, '-')) return 0;
    errno = 0;
    char *endptr = nullptr;
    unsigned long long v = strtoull(s, &endptr, 10);
    if (endptr == s || *endptr != '\0' || errno == ERANGE || errno == EINVAL) return 0;
    if (value) *value = v;
    return 1;
}

// ---------------------------------------------------------------------------------------
// Floating-point conversion

namespace {

// strtod and strtold read until the number ends, so the bytes are parsed from a copy that
// is surely terminated: the caller's buffer may go on after slen with more digits.
class TerminatedCopy {
public:
    TerminatedCopy(const char *s, size_t len) : m_len(len) {
        m_buf = len < sizeof(m_local) ? m_local : static_cast<char *>(zmalloc(len + 1));
        memcpy(m_buf, s, len);
        m_buf[len] = '\0';
    }
    ~TerminatedCopy() {
        if (m_buf != m_local) zfree(m_buf);
    }
    TerminatedCopy(const TerminatedCopy &) = delete;
    TerminatedCopy &operator=(const TerminatedCopy &) = delete;
    const char *str() const { return m_buf; }
    const char *end() const { return m_buf + m_len; }

private:
    char m_local[MAX_LONG_DOUBLE_CHARS];
    char *m_buf;
    size_t m_len;
};

}  // namespace

int string2d(const char *s, size_t slen, double *dp) {
    if (slen == 0 || isspace(static_cast<unsigned char>(s[0]))) return 0;
    TerminatedCopy text(s, slen);
    errno = 0;
    char *eptr = nullptr;
    double value = strtod(text.str(), &eptr);
    if (eptr != text.end() || (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL || value == 0)) ||
        std::isnan(value))
        return 0;
    if (dp) *dp = value;
    return 1;
}

int string2ld(const char *s, size_t slen, long double *dp) {
    if (slen == 0 || slen >= MAX_LONG_DOUBLE_CHARS || isspace(static_cast<unsigned char>(s[0]))) return 0;
    TerminatedCopy text(s, slen);
    errno = 0;
    char *eptr = nullptr;
    long double value = strtold(text.str(), &eptr);
    if (eptr != text.end() || (errno == ERANGE && (value == HUGE_VALL || value == -HUGE_VALL || value == 0)) ||
        errno == EINVAL || std::isnan(value))
        return 0;
    if (dp) *dp = value;
    return 1;
}

namespace {

// snprintf that reports 0 instead of a truncated length.
int fitted(int l, size_t len) { return l < 0 || static_cast<size_t>(l) >= len ? 0 : l; }

}  // namespace

int d2string(char *buf, size_t len, double value) {
    if (std::isnan(value)) return fitted(snprintf(buf, len, "nan"), len);
    if (std::isinf(value)) return fitted(snprintf(buf, len, value > 0 ? "inf" : "-inf"), len);
    if (value == 0) return fitted(snprintf(buf, len, std::signbit(value) ? "-0" : "0"), len);
    // Below 2^52 in magnitude an integral double is an exact integer: print it as one, the
    // common case and much cheaper than "%.17g".
    if (value > -4503599627370495.0 && value < 4503599627370496.0 && value == std::trunc(value))
        return ll2string(buf, len, static_cast<long long>(value));
    return fitted(snprintf(buf, len, "%.17g", value), len);
}

int ld2string(char *buf, size_t len, long double value, int mode) {
    if (std::isinf(value)) {
        if (len < 5) return 0;
        return fitted(snprintf(buf, len, value > 0 ? "inf" : "-inf"), len);
    }
    int l;
    switch (mode) {
    case LD_STR_AUTO:
        return fitted(snprintf(buf, len, "%.17Lg", value), len);
    case LD_STR_HEX:
        return fitted(snprintf(buf, len, "%La", value), len);
    case LD_STR_HUMAN:
        // Fixed-point with 17 decimals, then without trailing zeros (and without a bare
        // point), so that 2.0 reads "2" and 3.50 reads "3.5".
        l = fitted(snprintf(buf, len, "%.17Lf", value), len);
        if (l == 0) return 0;
        if (strchr(buf, '.') != nullptr) {
            char *p = buf + l - 1;
            while (*p == '0') {
                p--;
                l--;
            }
            if (*p == '.') l--;
        }
        if (l == 2 && buf[0] == '-' && buf[1] == '0') {
            buf[0] = '0';
            l = 1;
        }
        buf[l] = '\0';
        return l;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------
// Memory sizes and byte routines

long long memtoll(const char *p, int *err) {
    if (err) *err = 0;

    const char *u = p;
    if (*u == '-') u++;
    while (*u && isdigit(static_cast<unsigned char>(*u))) u++;

    static const struct {
        const char *name;
        long long mul;
    } kUnits[] = {{"", 1},       {"b", 1},          {"k", 1000},          {"kb", 1024},
                  {"m", 1000000}, {"mb", 1024 * 1024}, {"g", 1000000000LL}, {"gb", 1024LL * 1024 * 1024}};
    long long mul = 0;
    for (const auto &unit : kUnits) {
        if (strcasecmp(u, unit.name) == 0) {
            mul = unit.mul;
            break;
        }
    }

    char buf[128];
    size_t numlen = u - p;
    if (mul == 0 || numlen >= sizeof(buf)) {
        if (err) *err = 1;
        return 0;
    }
    memcpy(buf, p, numlen);
    buf[numlen] = '\0';

    errno = 0;
    char *endptr = nullptr;
    long long val = strtoll(buf, &endptr, 10);
    long long result;
    // An out-of-range value must fail: a wrapped one could turn a huge limit into 0, which
    // means no limit at all.
    if (*endptr != '\0' || errno == ERANGE || __builtin_mul_overflow(val, mul, &result)) {
        if (err) *err = 1;
        return 0;
    }
    return result;
}

const char *mempbrk(const char *s, size_t len, const char *chars, size_t charslen) {
    for (size_t j = 0; j < len; j++)
        if (memchr(chars, s[j], charslen)) return s + j;
    return nullptr;
}

char *mempbrk(char *s, size_t len, const char *chars, size_t charslen) {
    return const_cast<char *>(mempbrk(static_cast<const char *>(s), len, chars, charslen));
}

char *memmapchars(char *s, size_t len, const char *from, const char *to, size_t setlen) {
    for (size_t j = 0; j < len; j++) {
        for (size_t i = setlen; i > 0; i--) {
            if (s[j] == from[i - 1]) {
                s[j] = to[i - 1];
                break;
            }
        }
    }
    return s;
}

// ---------------------------------------------------------------------------------------
// Random bytes

namespace {

constexpr size_t kSeedLen = 64;  // one SHA-256 block, so it serves as the HMAC key as is

struct RandomKey {
    SHA256_CTX inner;  // contexts that have already absorbed the padded key
    SHA256_CTX outer;
};

[[noreturn]] void seedFailed(int error) {
    fprintf(stderr, "Can't seed the random number generator from the kernel (getrandom: %s). Exiting.\n",
            strerror(error));
    fflush(stderr);
    exit(1);
}

RandomKey makeRandomKey() {
    unsigned char seed[kSeedLen];
    size_t got = 0;
    while (got < kSeedLen) {
        // Flags 0: wait until the kernel's pool is initialised rather than take weak bytes.
        ssize_t n = getrandom(seed + got, kSeedLen - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            seedFailed(errno);
        }
        got += static_cast<size_t>(n);
    }
    unsigned char ipad[kSeedLen], opad[kSeedLen];
    for (size_t i = 0; i < kSeedLen; i++) {
        ipad[i] = seed[i] ^ 0x36;
        opad[i] = seed[i] ^ 0x5c;
    }
    RandomKey key;
    sha256_init(&key.inner);
    sha256_update(&key.inner, ipad, kSeedLen);
    sha256_init(&key.outer);
    sha256_update(&key.outer, opad, kSeedLen);
    memset(seed, 0, sizeof(seed));
    return key;
}

// Each output block uses its own counter value; relaxed ordering is enough, since all that
// matters is that no two blocks ever get the same value.
std::atomic<uint64_t> s_randomCounter{0};

}  // namespace

void getRandomBytes(unsigned char *p, size_t len) {
    static const RandomKey key = makeRandomKey();  // thread-safe one-time initialisation
    while (len) {
        uint64_t counter = s_randomCounter.fetch_add(1, std::memory_order_relaxed);
        unsigned char digest[SHA256_DIGEST_SIZE];
        SHA256_CTX ctx = key.inner;
        sha256_update(&ctx, reinterpret_cast<const unsigned char *>(&counter), sizeof(counter));
        sha256_final(&ctx, digest);
        ctx = key.outer;
        sha256_update(&ctx, digest, sizeof(digest));
        sha256_final(&ctx, digest);

        size_t copylen = len < sizeof(digest) ? len : sizeof(digest);
        memcpy(p, digest, copylen);
        len -= copylen;
        p += copylen;
    }
}

void getRandomHexChars(char *p, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    getRandomBytes(reinterpret_cast<unsigned char *>(p), len);
    for (size_t j = 0; j < len; j++) p[j] = kHex[p[j] & 0x0F];
}

// ---------------------------------------------------------------------------------------
// Paths and time

sds getAbsolutePath(const char *filename) {
    sds relpath = sdsnew(filename);
    relpath = sdstrim(relpath, " \r\n\t");
    if (relpath[0] == '/') return relpath;

    char cwd[1024];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        sdsfree(relpath);
        return nullptr;
    }
    sds abspath = sdsnew(cwd);
    if (sdslen(abspath) && abspath[sdslen(abspath) - 1] != '/') abspath = sdscat(abspath, "/");

    // Each leading "../" drops the last component of the directory (never the root).
    while (sdslen(relpath) >= 3 && relpath[0] == '.' && relpath[1] == '.' && relpath[2] == '/') {
        sdsrange(relpath, 3, -1);
        if (sdslen(abspath) > 1) {
            char *p = abspath + sdslen(abspath) - 2;
            while (p > abspath && *p != '/') p--;
            sdsrange(abspath, 0, p - abspath);
        }
    }

    abspath = sdscatsds(abspath, relpath);
    sdsfree(relpath);
    return abspath;
}

int pathIsBaseName(const char *path) { return strchr(path, '/') == nullptr && strchr(path, '\\') == nullptr; }

long getTimeZone() { return timezone; }

const char *getSafeInfoString(const char *s, size_t len, char **tmp) {
    *tmp = nullptr;
    if (memchr(s, '#', len) == nullptr && memchr(s, ':', len) == nullptr && memchr(s, '\n', len) == nullptr &&
        memchr(s, '\r', len) == nullptr)
        return s;
    char *copy = static_cast<char *>(zmalloc(len + 1));
    for (size_t i = 0; i < len; i++) {
        const char ch = s[i];
        copy[i] = (ch == '#' || ch == ':' || ch == '\n' || ch == '\r') ? '_' : ch;
    }
    copy[len] = '\0';
    *tmp = copy;
    return copy;
}
