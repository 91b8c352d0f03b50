/*
 * Implements growable strings that record their length, so they may hold NUL bytes, yet stay
 * NUL-terminated for C functions. The handle points at the text; a header of one of five sizes
 * sits just before it, and the byte at s[-1] tells which. Growth goes through hi_sdsMakeRoomFor,
 * which may move the string, so after any call that returns a string the caller must use the
 * returned pointer and drop the old one. Null reports a failed allocation. Splitting, joining and
 * quoting are built on these basic operations.
 */
#include "hisds.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "alloc.h"
#include "hiassert.h"

// Takes the raw byte from s[-1]. The mask is needed because kind 0 keeps its length in the upper
// bits of that byte.
int hi_sdsHdrSize(char type) {
    switch (type & HI_SDS_TYPE_MASK) {
    case HI_SDS_TYPE_5: return sizeof(struct hisdshdr5);
    case HI_SDS_TYPE_8: return sizeof(struct hisdshdr8);
    case HI_SDS_TYPE_16: return sizeof(struct hisdshdr16);
    case HI_SDS_TYPE_32: return sizeof(struct hisdshdr32);
    case HI_SDS_TYPE_64: return sizeof(struct hisdshdr64);
    }
    return 0;
}

/* The bounds are "below 255" and "below 65535", not 256 and 65536: a 255-byte string is
 * kind 2. Kept so that string sizes match what peers of this library expect. */
char hi_sdsReqType(size_t string_size) {
    // Kind 0 packs the length into the kind byte, which leaves five bits, so 31 is the longest it
    // can hold.
    if (string_size < 32) return HI_SDS_TYPE_5;
    if (string_size < 0xff) return HI_SDS_TYPE_8;
    if (string_size < 0xffff) return HI_SDS_TYPE_16;
    if (string_size < 0xffffffff) return HI_SDS_TYPE_32;
    return HI_SDS_TYPE_64;
}

/* Writes the header of a fresh allocation and returns the text pointer. */
static hisds hi_sdsInitHeader(void *sh, char type, size_t len, size_t alloc) {
    char *s = (char *)sh + hi_sdsHdrSize(type);
    unsigned char *fp = ((unsigned char *)s) - 1;
    switch (type) {
    // The length goes above the kind bits; alloc is dropped, as there is no field for it.
    case HI_SDS_TYPE_5: *fp = (unsigned char)(type | (len << HI_SDS_TYPE_BITS)); break;
    case HI_SDS_TYPE_8:
        HI_SDS_HDR(8, s)->len = (uint8_t)len;
        HI_SDS_HDR(8, s)->alloc = (uint8_t)alloc;
        *fp = type;
        break;
    case HI_SDS_TYPE_16:
        HI_SDS_HDR(16, s)->len = (uint16_t)len;
        HI_SDS_HDR(16, s)->alloc = (uint16_t)alloc;
        *fp = type;
        break;
    case HI_SDS_TYPE_32:
        HI_SDS_HDR(32, s)->len = (uint32_t)len;
        HI_SDS_HDR(32, s)->alloc = (uint32_t)alloc;
        *fp = type;
        break;
    case HI_SDS_TYPE_64:
        HI_SDS_HDR(64, s)->len = len;
        HI_SDS_HDR(64, s)->alloc = alloc;
        *fp = type;
        break;
    }
    return s;
}

// Copies initlen bytes, or gives zero-filled text when init is null. The length is taken as given,
// so NUL bytes inside init are kept.
hisds hi_sdsnewlen(const void *init, size_t initlen) {
    char type = hi_sdsReqType(initlen);
    /* Empty strings are made to be appended to, and kind 0 has no room to grow into. */
    if (type == HI_SDS_TYPE_5 && initlen == 0) type = HI_SDS_TYPE_8;
    int hdrlen = hi_sdsHdrSize(type);
    // One extra byte for the terminator, which neither len nor alloc counts.
    void *sh = hi_malloc(hdrlen + initlen + 1);
    if (sh == nullptr) return nullptr;
    // Clears the header area too, so it has to run before the header is written.
    if (!init) memset(sh, 0, hdrlen + initlen + 1);
    hisds s = hi_sdsInitHeader(sh, type, initlen, initlen);
    if (initlen && init) memcpy(s, init, initlen);
    s[initlen] = '\0';
    return s;
}

hisds hi_sdsempty(void) { return hi_sdsnewlen("", 0); }

hisds hi_sdsnew(const char *init) {
    size_t initlen = (init == nullptr) ? 0 : strlen(init);
    return hi_sdsnewlen(init == nullptr ? "" : init, initlen);
}

// Copies by recorded length, so inner NUL bytes survive; spare capacity is not carried over.
hisds hi_sdsdup(const hisds s) { return hi_sdsnewlen(s, hi_sdslen(s)); }

void hi_sdsfree(hisds s) {
    if (s == nullptr) return;
    // The allocation starts at the header, not at the text, so the pointer is moved back by the
    // header size.
    hi_free((char *)s - hi_sdsHdrSize(s[-1]));
}

// For use after the text was edited directly: the length becomes the distance to the first NUL, so
// anything past an inner NUL is cut off. Capacity does not change.
void hi_sdsupdatelen(hisds s) { hi_sdssetlen(s, strlen(s)); }

// Keeps the allocation, so the string can be refilled without asking for memory.
void hi_sdsclear(hisds s) {
    hi_sdssetlen(s, 0);
    s[0] = '\0';
}

// Ensures addlen free bytes after the text without changing the length. It allocates more than
// asked so that repeated appends do not each reallocate: 20 bytes plus 30 gives 50, doubled to 100
// while below HI_SDS_MAX_PREALLOC, and a fixed extra amount above it. On failure it returns null
// and the old string is still valid and still the caller's.
hisds hi_sdsMakeRoomFor(hisds s, size_t addlen) {
    size_t avail = hi_sdsavail(s);
    if (avail >= addlen) return s;

    size_t len = hi_sdslen(s);
    char oldtype = s[-1] & HI_SDS_TYPE_MASK;
    void *sh = (char *)s - hi_sdsHdrSize(oldtype);
    size_t newlen = len + addlen;
    if (newlen < len) return nullptr; /* size_t overflow */
    if (newlen < HI_SDS_MAX_PREALLOC)
        newlen *= 2;
    else
        newlen += HI_SDS_MAX_PREALLOC;

    char type = hi_sdsReqType(newlen);
    /* Kind 0 cannot record free space. */
    if (type == HI_SDS_TYPE_5) type = HI_SDS_TYPE_8;
    int hdrlen = hi_sdsHdrSize(type);
    // Catches a total that wrapped around after the extra space and the header were added.
    if (hdrlen + newlen + 1 <= len) return nullptr;

    // With the same kind the header size is unchanged, so realloc keeps the text at the right
    // offset. A different kind puts the text at another offset, which takes a new block and a
    // copy.
    if (oldtype == type) {
        void *newsh = hi_realloc(sh, hdrlen + newlen + 1);
        if (newsh == nullptr) return nullptr;
        s = (char *)newsh + hdrlen;
    } else {
        void *newsh = hi_malloc(hdrlen + newlen + 1);
        if (newsh == nullptr) return nullptr;
        // len + 1 brings the terminator along.
        memcpy((char *)newsh + hdrlen, s, len + 1);
        hi_free(sh);
        s = hi_sdsInitHeader(newsh, type, len, newlen);
    }
    hi_sdssetalloc(s, newlen);
    return s;
}

// Shrinks the block to the text and picks the smallest kind for it, so the string may move. A
// short result can become kind 0, which records no free space, and the next append then has to
// reallocate. On null the old string is untouched.
hisds hi_sdsRemoveFreeSpace(hisds s) {
    char oldtype = s[-1] & HI_SDS_TYPE_MASK;
    int oldhdrlen = hi_sdsHdrSize(oldtype);
    size_t len = hi_sdslen(s);
    void *sh = (char *)s - oldhdrlen;

    char type = hi_sdsReqType(len);
    int hdrlen = hi_sdsHdrSize(type);
    if (oldtype == type) {
        void *newsh = hi_realloc(sh, hdrlen + len + 1);
        if (newsh == nullptr) return nullptr;
        s = (char *)newsh + hdrlen;
    } else {
        void *newsh = hi_malloc(hdrlen + len + 1);
        if (newsh == nullptr) return nullptr;
        memcpy((char *)newsh + hdrlen, s, len + 1);
        hi_free(sh);
        s = hi_sdsInitHeader(newsh, type, len, len);
    }
    hi_sdssetalloc(s, len);
    return s;
}

// Full size of the block: header, capacity and terminator.
size_t hi_sdsAllocSize(hisds s) { return hi_sdsHdrSize(s[-1]) + hi_sdsalloc(s) + 1; }

void *hi_sdsAllocPtr(hisds s) { return (void *)(s - hi_sdsHdrSize(s[-1])); }

// Adjusts the length after the caller has written straight into the space obtained from
// hi_sdsMakeRoomFor, or cuts bytes from the end when incr is negative. It moves no memory and
// asserts that the result fits.
void hi_sdsIncrLen(hisds s, int incr) {
    unsigned char flags = (unsigned char)s[-1];
    size_t len;
    switch (flags & HI_SDS_TYPE_MASK) {
    case HI_SDS_TYPE_5: {
        unsigned char *fp = ((unsigned char *)s) - 1;
        long long oldlen = HI_SDS_TYPE_5_LEN(flags);
        // Five bits hold the length, so a 30-byte string may grow by 1 but not by 2.
        hi_assert((incr > 0 && oldlen + incr < 32) || (incr < 0 && oldlen >= -(long long)incr) ||
                  incr == 0);
        *fp = (unsigned char)(HI_SDS_TYPE_5 | ((oldlen + incr) << HI_SDS_TYPE_BITS));
        len = (size_t)(oldlen + incr);
        break;
    }
    default: {
        size_t cur = hi_sdslen(s), cap = hi_sdsalloc(s);
        // Compares with the space left instead of adding first, so the test itself cannot
        // overflow. Widening before the negation keeps the lowest int valid.
        hi_assert((incr >= 0 && cap - cur >= (size_t)incr) ||
                  (incr < 0 && cur >= (size_t)(-(long long)incr)));
        // A negative incr converts to a huge size_t, and the sum wraps to the right value: 10 with
        // -3 gives 7.
        len = cur + incr;
        hi_sdssetlen(s, len);
        break;
    }
    }
    s[len] = '\0';
}

// Extends the string to len with zero bytes; one that is already long enough comes back unchanged.
hisds hi_sdsgrowzero(hisds s, size_t len) {
    size_t curlen = hi_sdslen(s);
    if (len <= curlen) return s;
    s = hi_sdsMakeRoomFor(s, len - curlen);
    if (s == nullptr) return nullptr;
    // The extra byte is the new terminator. Clearing also keeps old contents of the spare space
    // out of the text.
    memset(s + curlen, 0, (len - curlen + 1));
    hi_sdssetlen(s, len);
    return s;
}

// The other append functions end up here. t must not point into s, because growing may free the
// block it refers to. On null, s is unchanged and still has to be freed by the caller.
hisds hi_sdscatlen(hisds s, const void *t, size_t len) {
    size_t curlen = hi_sdslen(s);
    s = hi_sdsMakeRoomFor(s, len);
    if (s == nullptr) return nullptr;
    if (len) memcpy(s + curlen, t, len);
    hi_sdssetlen(s, curlen + len);
    s[curlen + len] = '\0';
    return s;
}

hisds hi_sdscat(hisds s, const char *t) { return hi_sdscatlen(s, t, strlen(t)); }

hisds hi_sdscatsds(hisds s, const hisds t) { return hi_sdscatlen(s, t, hi_sdslen(t)); }

hisds hi_sdscpylen(hisds s, const char *t, size_t len) {
    if (hi_sdsalloc(s) < len) {
        // The request is counted from the current length, so the capacity afterwards is at least
        // len.
        s = hi_sdsMakeRoomFor(s, len - hi_sdslen(s));
        if (s == nullptr) return nullptr;
    }
    // memmove, unlike memcpy, allows source and target to overlap.
    memmove(s, t, len);
    s[len] = '\0';
    hi_sdssetlen(s, len);
    return s;
}

hisds hi_sdscpy(hisds s, const char *t) { return hi_sdscpylen(s, t, strlen(t)); }

// Digits come out lowest first and are then reversed: 407 is written as "704" and turned round.
// The do loop makes 0 yield one digit. The buffer needs 21 bytes for the largest value, 20 digits
// and the terminator.
int hi_sdsull2str(char *s, unsigned long long v) {
    char *p = s;
    do {
        *p++ = '0' + (v % 10);
        v /= 10;
    } while (v);
    int l = (int)(p - s);
    *p = '\0';
    for (char *a = s, *b = p - 1; a < b; a++, b--) {
        char aux = *a;
        *a = *b;
        *b = aux;
    }
    return l;
}

int hi_sdsll2str(char *s, long long value) {
    if (value >= 0) return hi_sdsull2str(s, (unsigned long long)value);
    /* The magnitude of LLONG_MIN does not fit a long long. */
    unsigned long long v = 0ULL - (unsigned long long)value;
    s[0] = '-';
    return hi_sdsull2str(s + 1, v) + 1;
}

hisds hi_sdsfromlonglong(long long value) {
    // The longest result, for LLONG_MIN, is a sign and 19 digits, which with the terminator fills
    // all 21 bytes.
    char buf[21];
    int len = hi_sdsll2str(buf, value);
    return hi_sdsnewlen(buf, len);
}

hisds hi_sdscatvprintf(hisds s, const char *fmt, va_list ap) {
    char staticbuf[1024], *buf = staticbuf;
    // Twice the format length is a first guess; the loop below doubles it until the output fits.
    size_t buflen = strlen(fmt) * 2;

    if (buflen > sizeof(staticbuf)) {
        buf = (char *)hi_malloc(buflen);
        if (buf == nullptr) return nullptr;
    } else {
        buflen = sizeof(staticbuf);
    }

    /* A byte that is no longer NUL at buflen-2 means the output may have been cut. */
    while (1) {
        va_list cpy;
        // Marks the last byte but one before each attempt. In a 1024-byte buffer, 1022 characters
        // leave index 1022 as NUL and are accepted; 1023 would still fit but cannot be told from
        // cut output, so a larger buffer is tried.
        buf[buflen - 2] = '\0';
        // vsnprintf uses up the argument list, so each attempt works on its own copy.
        va_copy(cpy, ap);
        vsnprintf(buf, buflen, fmt, cpy);
        va_end(cpy);
        if (buf[buflen - 2] != '\0') {
            if (buf != staticbuf) hi_free(buf);
            buflen *= 2;
            buf = (char *)hi_malloc(buflen);
            if (buf == nullptr) return nullptr;
            continue;
        }
        break;
    }

    // Appends up to the first NUL in the formatted text. s is not touched before this point, so a
    // failed allocation above leaves it as it was.
    hisds t = hi_sdscat(s, buf);
    if (buf != staticbuf) hi_free(buf);
    return t;
}

hisds hi_sdscatprintf(hisds s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    hisds t = hi_sdscatvprintf(s, fmt, ap);
    va_end(ap);
    return t;
}

hisds hi_sdscatfmt(hisds s, char const *fmt, ...) {
    const char *f = fmt;
    va_list ap;
    va_start(ap, fmt);
    // i is the write position and has to equal the recorded length, so each append below moves
    // both.
    size_t i = hi_sdslen(s);
    while (*f) {
        // Guarantees one free byte per round, which the single-character cases rely on; longer
        // pieces check for themselves.
        if (hi_sdsavail(s) == 0) {
            s = hi_sdsMakeRoomFor(s, 1);
            if (s == nullptr) goto fmt_error;
        }
        if (*f == '%') {
            char next = *(f + 1);
            if (next == '\0') break; /* a lone trailing '%' is a caller error; stop cleanly */
            f++;
            switch (next) {
            case 's':
            case 'S': {
                char *str = va_arg(ap, char *);
                size_t l = (next == 's') ? strlen(str) : hi_sdslen(str);
                if (hi_sdsavail(s) < l) {
                    s = hi_sdsMakeRoomFor(s, l);
                    if (s == nullptr) goto fmt_error;
                }
                memcpy(s + i, str, l);
                hi_sdsinclen(s, l);
                i += l;
                break;
            }
            case 'i':
            case 'I':
            case 'u':
            case 'U': {
                char buf[21];
                int l;
                if (next == 'i')
                    l = hi_sdsll2str(buf, va_arg(ap, int));
                else if (next == 'I')
                    l = hi_sdsll2str(buf, va_arg(ap, long long));
                else if (next == 'u')
                    l = hi_sdsull2str(buf, va_arg(ap, unsigned int));
                else
                    l = hi_sdsull2str(buf, va_arg(ap, unsigned long long));
                if (hi_sdsavail(s) < (size_t)l) {
                    s = hi_sdsMakeRoomFor(s, l);
                    if (s == nullptr) goto fmt_error;
                }
                memcpy(s + i, buf, l);
                hi_sdsinclen(s, l);
                i += l;
                break;
            }
            default:
                s[i++] = next;
                hi_sdsinclen(s, 1);
                break;
            }
        } else {
            s[i++] = *f;
            hi_sdsinclen(s, 1);
        }
        f++;
    }
    va_end(ap);
    // No terminator is written during the loop, so the text is closed here.
    s[i] = '\0';
    return s;

fmt_error:
    va_end(ap);
    return nullptr;
}

/* strchr finds the terminator for a NUL byte, so NUL bytes are trimmed whatever the set
 * holds. */
hisds hi_sdstrim(hisds s, const char *cset) {
    size_t len = hi_sdslen(s);
    size_t start = 0, end = len;
    while (start < end && strchr(cset, s[start])) start++;
    while (end > start && strchr(cset, s[end - 1])) end--;
    size_t newlen = end - start;
    // Trims in place and keeps the capacity. For "  ab " with a space in the set, start is 2 and
    // end is 4, so two bytes move to the front.
    if (start) memmove(s, s + start, newlen);
    s[newlen] = '\0';
    hi_sdssetlen(s, newlen);
    return s;
}

// Keeps the bytes from start to end, both included; negative positions count from the end, with -1
// the last byte. "Hello" with 1 and -1 becomes "ello". Positions outside the text are clamped, and
// an empty range gives an empty string. Returns -1 only when the length does not fit ssize_t, as
// positions could not be expressed then.
int hi_sdsrange(hisds s, ssize_t start, ssize_t end) {
    size_t oldlen = hi_sdslen(s);
    if (oldlen == 0) return 0;
    if (oldlen > (size_t)SSIZE_MAX) return -1;
    ssize_t len = (ssize_t)oldlen;
    if (start < 0) {
        start = len + start;
        if (start < 0) start = 0;
    }
    if (end < 0) {
        end = len + end;
        if (end < 0) end = 0;
    }
    // Start can be past end without being wrong: cutting 1024 bytes off a 1024-byte string means
    // start 1024 and end 1023, which yields the empty string.
    ssize_t newlen = (start > end) ? 0 : (end - start) + 1;
    if (newlen != 0) {
        if (start >= len) {
            newlen = 0;
        } else if (end >= len) {
            end = len - 1;
            newlen = (start > end) ? 0 : (end - start) + 1;
        }
    } else {
        start = 0;
    }
    if (start && newlen) memmove(s, s + start, newlen);
    s[newlen] = 0;
    hi_sdssetlen(s, newlen);
    return 0;
}

void hi_sdstolower(hisds s) {
    size_t len = hi_sdslen(s);
    // tolower is defined for unsigned char values and EOF, so a negative char must be converted
    // first.
    for (size_t j = 0; j < len; j++) s[j] = (char)tolower((unsigned char)s[j]);
}

void hi_sdstoupper(hisds s) {
    size_t len = hi_sdslen(s);
    for (size_t j = 0; j < len; j++) s[j] = (char)toupper((unsigned char)s[j]);
}

// Compares as unsigned bytes. When one string is the beginning of the other, the shorter one sorts
// first, so "ab" comes before "abc".
int hi_sdscmp(const hisds s1, const hisds s2) {
    size_t l1 = hi_sdslen(s1), l2 = hi_sdslen(s2);
    size_t minlen = (l1 < l2) ? l1 : l2;
    int cmp = memcmp(s1, s2, minlen);
    if (cmp == 0) return l1 > l2 ? 1 : (l1 < l2 ? -1 : 0);
    return cmp;
}

// Splits at each separator and returns a new array of new strings, to be released with
// hi_sdsfreesplitres. Neighbouring or outer separators give empty tokens: "a,b," becomes "a", "b"
// and "". Empty input returns a non-null array with *count 0, while bad arguments and failed
// allocations return null.
hisds *hi_sdssplitlen(const char *s, int len, const char *sep, int seplen, int *count) {
    int elements = 0, slots = 5, start = 0;
    *count = 0;
    if (seplen < 1 || len < 0) return nullptr;
    hisds *tokens = (hisds *)hi_malloc(sizeof(hisds) * slots);
    if (tokens == nullptr) return nullptr;
    if (len == 0) return tokens;

    // Stops where a whole separator no longer fits, so memcmp stays inside the input: with len 5
    // and seplen 2 the last j is 3.
    for (int j = 0; j < (len - (seplen - 1)); j++) {
        /* Room for this token and the last one. */
        if (slots < elements + 2) {
            slots *= 2;
            hisds *newtokens = (hisds *)hi_realloc(tokens, sizeof(hisds) * slots);
            if (newtokens == nullptr) goto cleanup;
            tokens = newtokens;
        }
        if ((seplen == 1 && *(s + j) == sep[0]) || (memcmp(s + j, sep, seplen) == 0)) {
            tokens[elements] = hi_sdsnewlen(s + start, j - start);
            if (tokens[elements] == nullptr) goto cleanup;
            elements++;
            start = j + seplen;
            // Together with the loop's j++ this lands just after the separator, so matches do not
            // overlap.
            j = j + seplen - 1;
        }
    }
    // Whatever follows the last separator, or the whole input when there was none.
    tokens[elements] = hi_sdsnewlen(s + start, len - start);
    if (tokens[elements] == nullptr) goto cleanup;
    elements++;
    *count = elements;
    return tokens;

cleanup:
    // elements is raised after a token has been made, so it covers just the valid entries.
    for (int i = 0; i < elements; i++) hi_sdsfree(tokens[i]);
    hi_free(tokens);
    *count = 0;
    return nullptr;
}

// Frees the tokens and the array; with a count of 0 it still frees the array.
void hi_sdsfreesplitres(hisds *tokens, int count) {
    if (!tokens) return;
    while (count--) hi_sdsfree(tokens[count]);
    hi_free(tokens);
}

// Appends p in double quotes with special bytes escaped, so byte 1 becomes \x01. hi_sdssplitargs
// understands each of these escapes and turns the result back into the same bytes.
hisds hi_sdscatrepr(hisds s, const char *p, size_t len) {
    s = hi_sdscatlen(s, "\"", 1);
    // Each append may return null; testing s here ends the loop before the next one would use it.
    while (s && len--) {
        switch (*p) {
        case '\\':
        case '"': s = hi_sdscatprintf(s, "\\%c", *p); break;
        case '\n': s = hi_sdscatlen(s, "\\n", 2); break;
        case '\r': s = hi_sdscatlen(s, "\\r", 2); break;
        case '\t': s = hi_sdscatlen(s, "\\t", 2); break;
        case '\a': s = hi_sdscatlen(s, "\\a", 2); break;
        case '\b': s = hi_sdscatlen(s, "\\b", 2); break;
        default:
            if (isprint((unsigned char)*p))
                s = hi_sdscatprintf(s, "%c", *p);
            else
                s = hi_sdscatprintf(s, "\\x%02x", (unsigned char)*p);
            break;
        }
        p++;
    }
    if (s == nullptr) return nullptr;
    return hi_sdscatlen(s, "\"", 1);
}

// Other characters give 0, so callers check with isxdigit first.
static int hi_hex_digit_to_int(char c) {
    switch (c) {
    case '0': return 0;
    case '1': return 1;
    case '2': return 2;
    case '3': return 3;
    case '4': return 4;
    case '5': return 5;
    case '6': return 6;
    case '7': return 7;
    case '8': return 8;
    case '9': return 9;
    case 'a': case 'A': return 10;
    case 'b': case 'B': return 11;
    case 'c': case 'C': return 12;
    case 'd': case 'D': return 13;
    case 'e': case 'E': return 14;
    case 'f': case 'F': return 15;
    default: return 0;
    }
}

/* Appends to the argument being built; on failure the old string is still ours to free. */
#define HI_SPLIT_APPEND(ptr, len)                             \
    do {                                                      \
        hisds grown_ = hi_sdscatlen(current, (ptr), (len));   \
        if (grown_ == nullptr) goto err;                      \
        current = grown_;                                     \
    } while (0)

// Splits a command line into arguments, with escapes in double quotes and \' as the one escape in
// single quotes. A quote may open in the middle of an argument, so foo"bar" gives foobar, but must
// end it, so "foo"bar is refused. Errors return null with *argc 0; a blank line returns a non-null
// vector with *argc 0. The caller frees the result with hi_sdsfreesplitres.
hisds *hi_sdssplitargs(const char *line, int *argc) {
    const char *p = line;
    char *current = nullptr;
    char **vector = nullptr;

    *argc = 0;
    while (1) {
        while (*p && isspace((unsigned char)*p)) p++;
        if (!*p) {
            // Gives a blank line something to return that is not null, as null stands for failure.
            if (vector == nullptr) vector = (char **)hi_malloc(sizeof(void *));
            return vector;
        }
        int inq = 0;  /* inside "double quotes" */
        int insq = 0; /* inside 'single quotes' */
        int done = 0;
        if (current == nullptr) {
            current = hi_sdsempty();
            if (current == nullptr) goto err;
        }
        while (!done) {
            if (inq) {
                // The tests run left to right and stop at the terminator, so a short line is not
                // read past its end.
                if (*p == '\\' && *(p + 1) == 'x' && isxdigit((unsigned char)*(p + 2)) &&
                    isxdigit((unsigned char)*(p + 3))) {
                    unsigned char byte = (unsigned char)(hi_hex_digit_to_int(*(p + 2)) * 16 +
                                                         hi_hex_digit_to_int(*(p + 3)));
                    HI_SPLIT_APPEND((char *)&byte, 1);
                    // Skips three of the four characters; the p++ at the end of the loop takes the
                    // last. "\x41" gives one byte, 'A'.
                    p += 3;
                } else if (*p == '\\' && *(p + 1)) {
                    char c;
                    p++;
                    switch (*p) {
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    case 'b': c = '\b'; break;
                    case 'a': c = '\a'; break;
                    default: c = *p; break;
                    }
                    HI_SPLIT_APPEND(&c, 1);
                } else if (*p == '"') {
                    /* A closing quote must be followed by a space or the end. */
                    if (*(p + 1) && !isspace((unsigned char)*(p + 1))) goto err;
                    done = 1;
                } else if (!*p) {
                    goto err; /* unterminated quotes */
                } else {
                    HI_SPLIT_APPEND(p, 1);
                }
            } else if (insq) {
                if (*p == '\\' && *(p + 1) == '\'') {
                    p++;
                    HI_SPLIT_APPEND("'", 1);
                } else if (*p == '\'') {
                    if (*(p + 1) && !isspace((unsigned char)*(p + 1))) goto err;
                    done = 1;
                } else if (!*p) {
                    goto err;
                } else {
                    HI_SPLIT_APPEND(p, 1);
                }
            } else {
                switch (*p) {
                case ' ':
                case '\n':
                case '\r':
                case '\t':
                case '\0': done = 1; break;
                case '"': inq = 1; break;
                case '\'': insq = 1; break;
                default: HI_SPLIT_APPEND(p, 1); break;
                }
            }
            // Stays on the terminator so that the outer loop sees the end of the line.
            if (*p) p++;
        }
        char **new_vector = (char **)hi_realloc(vector, ((*argc) + 1) * sizeof(char *));
        if (new_vector == nullptr) goto err;
        vector = new_vector;
        vector[*argc] = current;
        (*argc)++;
        // The vector owns the string now; clearing the pointer keeps the error path from freeing
        // it twice.
        current = nullptr;
    }

err:
    while ((*argc)--) hi_sdsfree(vector[*argc]);
    hi_free(vector);
    if (current) hi_sdsfree(current);
    *argc = 0;
    return nullptr;
}

// Replaces bytes in place: each one found in from becomes the byte at the same index in to, and
// both must hold setlen bytes.
hisds hi_sdsmapchars(hisds s, const char *from, const char *to, size_t setlen) {
    size_t l = hi_sdslen(s);
    for (size_t j = 0; j < l; j++) {
        for (size_t i = 0; i < setlen; i++) {
            if (s[j] == from[i]) {
                s[j] = to[i];
                // One replacement per byte. With from "ab" and to "ba", "abba" becomes "baab";
                // going on would turn a new 'b' back into 'a'.
                break;
            }
        }
    }
    return s;
}

// Joins C strings with sep between them and none after the last: "a", "b", "c" with "," gives
// "a,b,c". The inputs are not freed. Returns null if memory runs out.
hisds hi_sdsjoin(char **argv, int argc, char *sep) {
    hisds join = hi_sdsempty();
    size_t seplen = strlen(sep);
    for (int j = 0; join && j < argc; j++) {
        hisds t = hi_sdscat(join, argv[j]);
        if (t && j != argc - 1) {
            // The first append may have moved the string, so join is updated before the second. If
            // that fails, the free below then gets a valid pointer.
            join = t;
            t = hi_sdscatlen(join, sep, seplen);
        }
        if (t == nullptr) hi_sdsfree(join);
        join = t;
    }
    return join;
}

// Same as hi_sdsjoin, but lengths come from the strings and from seplen, so NUL bytes in the items
// or the separator are kept.
hisds hi_sdsjoinsds(hisds *argv, int argc, const char *sep, size_t seplen) {
    hisds join = hi_sdsempty();
    for (int j = 0; join && j < argc; j++) {
        hisds t = hi_sdscatsds(join, argv[j]);
        if (t && j != argc - 1) {
            join = t;
            t = hi_sdscatlen(join, sep, seplen);
        }
        if (t == nullptr) hi_sdsfree(join);
        join = t;
    }
    return join;
}

// These three give users of the strings the same allocator the strings use, so memory can pass
// between them and be freed on either side.
void *hi_sds_malloc(size_t size) { return hi_malloc(size); }
void *hi_sds_realloc(void *ptr, size_t size) { return hi_realloc(ptr, size); }
void hi_sds_free(void *ptr) { hi_free(ptr); }
