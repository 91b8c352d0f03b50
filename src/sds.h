#pragma once
// sds: the server's binary-safe dynamic string. An `sds` points at the first byte of the
// text; a small header sits just before it and a zero byte always follows the text, so an
// sds can go wherever a C string is expected while still holding zero bytes inside. Every
// function that may grow a string may move it and returns the pointer that replaces the
// old one. All memory comes from the allocator wrapper and is counted in used_memory.
//
// Thread safety: a string belongs to one thread at a time and nothing here locks. The one
// exception is the count of a shared (reference-counted) string: sdsdupshared and sdsfree
// may run on different threads on the same shared copy, so the count only moves by atomic
// 16-bit add, subtract and compare-exchange.
//
// Invariants:
// - The low 3 bits of the byte before the text (the flags byte) give the header kind.
// - len <= alloc, and text[len] == 0. Kinds 0 and 5 have no free space: alloc is len.
// - A shared string (kind 5) is immutable while its count is above 1: editing it in place
//   is an assertion failure, and growing it makes a private copy and drops one share.
// - A shared copy holds at most 65535 bytes; its count never exceeds 65535 (a duplicate
//   asked for at the maximum count is a fresh copy instead).

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef char *sds;

// Kind codes in the flags byte.
#define SDS_TYPE_5 0
#define SDS_TYPE_8 1
#define SDS_TYPE_16 2
#define SDS_TYPE_32 3
#define SDS_TYPE_64 4
#define SDS_TYPE_REFCOUNTED 5
#define SDS_TYPE_MASK 7
#define SDS_TYPE_BITS 3

// Longest text a shared (kind 5) copy may hold, and the highest count it may carry.
#define SDS_MAX_SHARED_LEN 65535
#define SDS_MAX_REFCOUNT 65535

// Growth doubles the capacity below this length and adds this much above it.
#define SDS_MAX_PREALLOC (1024 * 1024)

// Buffer size that holds the decimal text of any 64-bit value with its terminator.
#define SDS_LLSTR_SIZE 21

// Passed as the initial contents: leave the new string's bytes uninitialised.
extern const char *SDS_NOINIT;

// The headers are packed so that each field sits right before the next and the flags
// byte is always text[-1]. The first is never instantiated: the 5-bit length lives in the
// upper bits of its flags byte.
struct __attribute__((__packed__)) sdshdr5 {
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr8 {
    uint8_t len;
    uint8_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr16 {
    uint16_t len;
    uint16_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr32 {
    uint32_t len;
    uint32_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr64 {
    uint64_t len;
    uint64_t alloc;
    unsigned char flags;
    char buf[];
};
// The count sits 8 bytes into a block from the allocator, so it is 2-byte aligned and may
// be used with atomic 16-bit operations.
struct __attribute__((__packed__)) sdshdrrefcount {
    uint64_t len;
    uint16_t refcount;
    unsigned char flags;
    char buf[];
};

#define SDS_HDR(T, s) ((struct sdshdr##T *)((char *)(s) - sizeof(struct sdshdr##T)))
#define SDS_TYPE_5_LEN(f) ((f) >> SDS_TYPE_BITS)

static inline size_t sdslen(const char *s) {
    unsigned char flags = s[-1];
    switch (flags & SDS_TYPE_MASK) {
    case SDS_TYPE_5: return SDS_TYPE_5_LEN(flags);
    case SDS_TYPE_8: return SDS_HDR(8, s)->len;
    case SDS_TYPE_16: return SDS_HDR(16, s)->len;
    case SDS_TYPE_32: return SDS_HDR(32, s)->len;
    case SDS_TYPE_64: return SDS_HDR(64, s)->len;
    case SDS_TYPE_REFCOUNTED: return SDS_HDR(refcount, s)->len;
    }
    return 0;
}

static inline size_t sdsavail(const char *s) {
    unsigned char flags = s[-1];
    switch (flags & SDS_TYPE_MASK) {
    case SDS_TYPE_8: return SDS_HDR(8, s)->alloc - SDS_HDR(8, s)->len;
    case SDS_TYPE_16: return SDS_HDR(16, s)->alloc - SDS_HDR(16, s)->len;
    case SDS_TYPE_32: return SDS_HDR(32, s)->alloc - SDS_HDR(32, s)->len;
    case SDS_TYPE_64: return SDS_HDR(64, s)->alloc - SDS_HDR(64, s)->len;
    }
    return 0;
}

// Creation and release. A negative length to _sdsnewlen asks for a shared copy.
sds _sdsnewlen(const void *init, ssize_t initlen, int trymalloc);
sds sdsnewlen(const void *init, size_t initlen);
sds sdstrynewlen(const void *init, size_t initlen);  // null when memory runs out
sds sdsnew(const char *init);
sds sdsempty();
sds sdsdup(const char *s);
sds sdsdupshared(const char *s);
void sdsfree(sds s);
sds sdsfromlonglong(long long value);

// Queries.
size_t sdsAllocSize(const char *s);
void *sdsAllocPtr(const char *s);
// How many holders share s: a shared (kind 5) copy's count, 1 for any other string. Read
// while other holders may take or drop shares, it is only a moment's figure.
unsigned sdsShareCount(const char *s);

// Growth and length control. sdsMakeRoomFor leaves spare room beyond addlen (see
// SDS_MAX_PREALLOC); the NonGreedy form makes room for addlen alone. The try forms are
// for sizes a client chooses: they return null when the memory cannot be had (or the size
// overflows) and leave s as it was, where the others end in the out-of-memory handler.
sds sdsMakeRoomFor(sds s, size_t addlen);
sds sdsMakeRoomForNonGreedy(sds s, size_t addlen);
sds sdsTryMakeRoomFor(sds s, size_t addlen);
// Requires: incr stays within the free space (or within the text when negative), and s is
// not shared with another holder.
void sdsIncrLen(sds s, ssize_t incr);
sds sdsgrowzero(sds s, size_t len);
sds sdstrygrowzero(sds s, size_t len);
sds sdsRemoveFreeSpace(sds s);
void sdsupdatelen(sds s);
void sdsclear(sds s);

// Appending and copying.
sds sdscatlen(sds s, const void *t, size_t len);
sds sdscat(sds s, const char *t);
sds sdscatsds(sds s, const char *t);
sds sdscpylen(sds s, const char *t, size_t len);
sds sdscpy(sds s, const char *t);
sds sdscatvprintf(sds s, const char *fmt, va_list ap);
sds sdscatprintf(sds s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Directives: %s C string, %S sds, %i int, %I long long, %u unsigned int,
// %U unsigned long long; '%' before any other character emits that character.
sds sdscatfmt(sds s, const char *fmt, ...);
sds sdscatrepr(sds s, const char *p, size_t len);
sds sdsjoin(char **argv, int argc, const char *sep);
sds sdsjoinsds(sds *argv, int argc, const char *sep, size_t seplen);
// Expands {name} through the callback; "{{" is a literal '{'. Null on a malformed
// template or when the callback returns null.
typedef sds (*sdstemplate_callback_t)(const sds variable, void *arg);
sds sdstemplate(const char *t, sdstemplate_callback_t cb_func, void *cb_arg);

// In-place editing. Requires: s is not shared with another holder.
sds sdstrim(sds s, const char *cset);
void sdssubstr(sds s, size_t start, size_t len);
void sdsrange(sds s, ssize_t start, ssize_t end);
void sdstolower(sds s);
void sdstoupper(sds s);
sds sdsmapchars(sds s, const char *from, const char *to, size_t setlen);

// Comparison and conversion.
int sdscmp(const char *s1, const char *s2);
int sdsll2str(char *s, long long value);
int sdsull2str(char *s, unsigned long long v);
int is_hex_digit(char c);
int hex_digit_to_int(char c);

// Splitting.
sds *sdssplitlen(const char *s, ssize_t len, const char *sep, int seplen, int *count);
sds *sdssplitargs(const char *line, int *argc);
void sdsfreesplitres(sds *tokens, int count);

// The allocator behind the strings, for code that builds strings itself.
void *sds_malloc(size_t size);
void *sds_realloc(void *ptr, size_t size);
void sds_free(void *ptr);

// A non-owning view of an sds. A null string reads as empty.
class sdsview {
protected:
    sds m_str = nullptr;

public:
    sdsview() = default;
    explicit sdsview(sds str) : m_str(str) {}

    size_t size() const { return m_str ? sdslen(m_str) : 0; }
    sds get() const { return m_str; }
    operator const char *() const { return m_str; }
    char operator[](size_t idx) const { return m_str[idx]; }

    bool operator==(const sdsview &other) const;
    bool operator<(const sdsview &other) const;
};

// Owns its string and frees it with sdsfree; a copy is an ordinary private copy.
class sdsstring : public sdsview {
public:
    sdsstring() = default;
    // Takes ownership of str.
    explicit sdsstring(sds str) : sdsview(str) {}
    sdsstring(const char *buf, size_t len) : sdsview(sdsnewlen(buf, len)) {}
    sdsstring(const sdsstring &other) : sdsview(other.m_str ? sdsdup(other.m_str) : nullptr) {}
    sdsstring(sdsstring &&other) noexcept : sdsview(other.m_str) { other.m_str = nullptr; }
    ~sdsstring() { sdsfree(m_str); }

    sdsstring &operator=(const sdsstring &other) {
        sdsstring copy(other);
        swap(copy);
        return *this;
    }
    sdsstring &operator=(sdsstring &&other) noexcept {
        swap(other);
        return *this;
    }

    // Gives up ownership: the caller frees the returned string.
    sds release() {
        sds str = m_str;
        m_str = nullptr;
        return str;
    }

protected:
    void swap(sdsstring &other) noexcept {
        sds tmp = m_str;
        m_str = other.m_str;
        other.m_str = tmp;
    }
};

// An immutable string whose copies share one reference-counted sds (sdsdupshared) instead
// of copying the bytes. Its contents must not be edited through get().
class sdsimmutablestring : public sdsstring {
public:
    sdsimmutablestring() = default;
    // Takes ownership of str (normally the result of sdsdupshared).
    explicit sdsimmutablestring(sds str) : sdsstring(str) {}
    explicit sdsimmutablestring(sdsstring &&other) : sdsstring(other.release()) {}
    sdsimmutablestring(const sdsimmutablestring &other) : sdsstring(sdsdupshared(other.m_str)) {}
    sdsimmutablestring(sdsimmutablestring &&other) noexcept : sdsstring(other.release()) {}

    sdsimmutablestring &operator=(const sdsimmutablestring &other) {
        sdsimmutablestring copy(other);
        swap(copy);
        return *this;
    }
    sdsimmutablestring &operator=(sdsimmutablestring &&other) noexcept {
        swap(other);
        return *this;
    }
};
