/*
 * Implements length-prefixed strings that are handed around as plain char pointers: a header lies
 * directly before the text, and its last byte, s[-1], tells which kind of header it is. New
 * strings come from _sdsnewlen and room is added by sdsGrow, which may move the text, so callers
 * must go on with the returned pointer. One kind carries an atomic count instead of a capacity:
 * sdsdupshared adds holders and sdsfree removes them. Growing such a string makes a private copy,
 * and functions that edit in place assert that there is a single holder.
 */
#include "sds.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "corehooks.h"
#include "zmalloc.h"

// Recognised by its address in _sdsnewlen, not by its text. Passing it leaves the new string's
// bytes uninitialised, for a caller that fills them itself.
const char *SDS_NOINIT = "SDS_NOINIT";

// These three go to the same allocator as the strings here, so a block from sds_malloc is released
// with sds_free.
void *sds_malloc(size_t size) { return zmalloc(size); }
void *sds_realloc(void *ptr, size_t size) { return zrealloc(ptr, size); }
void sds_free(void *ptr) { zfree(ptr); }

namespace {

// Masks the flags byte itself, so callers may pass s[-1] as it is, even when the upper bits hold
// the length of a kind 5 string. An unknown kind gives 0.
int sdsHdrSize(char type) {
    switch (type & SDS_TYPE_MASK) {
    case SDS_TYPE_5: return sizeof(struct sdshdr5);
    case SDS_TYPE_8: return sizeof(struct sdshdr8);
    case SDS_TYPE_16: return sizeof(struct sdshdr16);
    case SDS_TYPE_32: return sizeof(struct sdshdr32);
    case SDS_TYPE_64: return sizeof(struct sdshdr64);
    case SDS_TYPE_REFCOUNTED: return sizeof(struct sdshdrrefcount);
    }
    return 0;
}

// The kind for a string created with exactly this length.
char sdsReqType(size_t string_size) {
    // 31 bytes still fit kind 5, 32 to 255 take kind 8 and 256 needs kind 16. The shared kind is
    // never returned, so sdsGrow sees growth of a shared string as a change of kind and copies it.
    if (string_size < 1 << 5) return SDS_TYPE_5;
    if (string_size < 1 << 8) return SDS_TYPE_8;
    if (string_size < 1 << 16) return SDS_TYPE_16;
    if (string_size < 1ull << 32) return SDS_TYPE_32;
    return SDS_TYPE_64;
}

// Largest capacity the kind's alloc field can record.
size_t sdsTypeMaxSize(char type) {
    // Used to cap what the allocator reports: a block with room for 260 bytes of text still
    // records 255 under kind 8, because the field cannot hold more.
    switch (type) {
    case SDS_TYPE_5: return (1 << 5) - 1;
    case SDS_TYPE_8: return (1 << 8) - 1;
    case SDS_TYPE_16: return (1 << 16) - 1;
    case SDS_TYPE_32: return (1ull << 32) - 1;
    }
    return SIZE_MAX;
}

inline char sdsType(const char *s) { return s[-1] & SDS_TYPE_MASK; }

inline uint16_t *sdsRefcountPtr(const char *s) {
    // The header ends where the text begins, so stepping back by its size reaches its start.
    return reinterpret_cast<uint16_t *>(const_cast<char *>(s) - sizeof(struct sdshdrrefcount) +
                                        offsetof(struct sdshdrrefcount, refcount));
}

// The acquire pairs with the release in sdsfree: a holder that reads 1 here also sees the other
// holders' reads as finished, and may then edit the bytes.
inline uint16_t sdsRefcount(const char *s) { return __atomic_load_n(sdsRefcountPtr(s), __ATOMIC_ACQUIRE); }

inline size_t sdsalloc(const char *s) {
    // Kind 5 and the shared kind have no capacity field. Their capacity is their length, so they
    // have no spare room.
    switch (sdsType(s)) {
    case SDS_TYPE_8: return SDS_HDR(8, s)->alloc;
    case SDS_TYPE_16: return SDS_HDR(16, s)->alloc;
    case SDS_TYPE_32: return SDS_HDR(32, s)->alloc;
    case SDS_TYPE_64: return SDS_HDR(64, s)->alloc;
    }
    return sdslen(s);
}

inline void sdssetalloc(sds s, size_t newlen) {
    // Kind 5 and the shared kind have nowhere to record a capacity, so for them this does nothing.
    // sdsRemoveFreeSpace relies on that when it ends with kind 5.
    switch (sdsType(s)) {
    case SDS_TYPE_8: SDS_HDR(8, s)->alloc = newlen; break;
    case SDS_TYPE_16: SDS_HDR(16, s)->alloc = newlen; break;
    case SDS_TYPE_32: SDS_HDR(32, s)->alloc = newlen; break;
    case SDS_TYPE_64: SDS_HDR(64, s)->alloc = newlen; break;
    }
}

inline void sdssetlen(sds s, size_t newlen) {
    // Changes the recorded length and nothing else. The caller writes the terminator and stays
    // within the capacity; for kind 5 the length must be below 32, as it shares this byte with the
    // kind.
    unsigned char *fp = reinterpret_cast<unsigned char *>(s) - 1;
    switch (*fp & SDS_TYPE_MASK) {
    case SDS_TYPE_5: *fp = SDS_TYPE_5 | (newlen << SDS_TYPE_BITS); break;
    case SDS_TYPE_8: SDS_HDR(8, s)->len = newlen; break;
    case SDS_TYPE_16: SDS_HDR(16, s)->len = newlen; break;
    case SDS_TYPE_32: SDS_HDR(32, s)->len = newlen; break;
    case SDS_TYPE_64: SDS_HDR(64, s)->len = newlen; break;
    case SDS_TYPE_REFCOUNTED: SDS_HDR(refcount, s)->len = newlen; break;
    }
}

inline void sdsinclen(sds s, size_t inc) { sdssetlen(s, sdslen(s) + inc); }

// Every holder of a shared copy reads the same bytes, so only the last one may edit them.
inline void sdsAssertWritable(const char *s) {
    if (sdsType(s) == SDS_TYPE_REFCOUNTED) serverAssert(sdsRefcount(s) == 1);
}

// Frees the block at once, ignoring the count: for blocks no other holder can reach.
inline void sdsFreeBlock(sds s) { zfree(sdsAllocPtr(s)); }

}  // namespace

// The sign of initlenArg carries a request: 5 asks for a plain string of 5 bytes, -5 for a shared
// one. Zero has no sign, so a shared copy of an empty string comes out as a plain string, as does
// a shared request above SDS_MAX_SHARED_LEN.
sds _sdsnewlen(const void *init, ssize_t initlenArg, int trymalloc) {
    bool shared = initlenArg < 0;
    size_t initlen = shared ? -static_cast<size_t>(initlenArg) : static_cast<size_t>(initlenArg);
    char type;
    if (shared && initlen <= SDS_MAX_SHARED_LEN) {
        type = SDS_TYPE_REFCOUNTED;
    } else {
        type = sdsReqType(initlen);
        // An empty string is usually made to be appended to, and kind 0 has no free space.
        if (type == SDS_TYPE_5 && initlen == 0) type = SDS_TYPE_8;
    }
    int hdrlen = sdsHdrSize(type);
    // Catches a size that wraps around, which would give a block shorter than the text copied into
    // it.
    serverAssert(initlen + hdrlen + 1 > initlen);

    size_t usable;
    void *sh = trymalloc ? ztrymalloc_usable(hdrlen + initlen + 1, &usable)
                         : zmalloc_usable(hdrlen + initlen + 1, &usable);
    if (sh == nullptr) return nullptr;
    // SDS_NOINIT becomes null so that the memcpy further down is skipped. A null from the caller
    // zeroes the block instead, and this has to happen before the header is written, because the
    // memset covers the header too.
    if (init == SDS_NOINIT)
        init = nullptr;
    else if (init == nullptr)
        memset(sh, 0, hdrlen + initlen + 1);

    sds s = static_cast<char *>(sh) + hdrlen;
    unsigned char *fp = reinterpret_cast<unsigned char *>(s) - 1;
    // The allocator may hand out more than was asked. Recording the surplus as capacity lets later
    // appends use it without another allocation.
    size_t alloc = usable - hdrlen - 1;
    if (alloc > sdsTypeMaxSize(type)) alloc = sdsTypeMaxSize(type);
    switch (type) {
    case SDS_TYPE_5: *fp = type | (initlen << SDS_TYPE_BITS); break;
    case SDS_TYPE_8:
        SDS_HDR(8, s)->len = initlen;
        SDS_HDR(8, s)->alloc = alloc;
        *fp = type;
        break;
    case SDS_TYPE_16:
        SDS_HDR(16, s)->len = initlen;
        SDS_HDR(16, s)->alloc = alloc;
        *fp = type;
        break;
    case SDS_TYPE_32:
        SDS_HDR(32, s)->len = initlen;
        SDS_HDR(32, s)->alloc = alloc;
        *fp = type;
        break;
    case SDS_TYPE_64:
        SDS_HDR(64, s)->len = initlen;
        SDS_HDR(64, s)->alloc = alloc;
        *fp = type;
        break;
    case SDS_TYPE_REFCOUNTED:
        SDS_HDR(refcount, s)->len = initlen;
        // The creator holds the first share; sdsdupshared adds one and sdsfree takes one away.
        SDS_HDR(refcount, s)->refcount = 1;
        *fp = type;
        break;
    }
    // init needs no terminator and may contain zero bytes.
    if (initlen && init) memcpy(s, init, initlen);
    s[initlen] = '\0';
    return s;
}

sds sdsnewlen(const void *init, size_t initlen) { return _sdsnewlen(init, initlen, 0); }
sds sdstrynewlen(const void *init, size_t initlen) { return _sdsnewlen(init, initlen, 1); }
sds sdsempty() { return sdsnewlen("", 0); }

// A null init gives an empty string.
sds sdsnew(const char *init) {
    size_t initlen = (init == nullptr) ? 0 : strlen(init);
    return sdsnewlen(init, initlen);
}

// Gives a private copy even when s is shared, so the result may be edited.
sds sdsdup(const char *s) { return sdsnewlen(s, sdslen(s)); }

// A plain s is copied into a new shared string and stays with its owner; a shared s is returned
// itself with its count raised. Either way the caller owes one sdsfree for the result.
sds sdsdupshared(const char *s) {
    if (s == nullptr) return nullptr;
    if (sdsType(s) != SDS_TYPE_REFCOUNTED) return _sdsnewlen(s, -static_cast<ssize_t>(sdslen(s)), 0);

    // Compare-exchange rather than a blind add: two threads taking the last share at once
    // must not push the count past its width and wrap it to 0.
    uint16_t *count = sdsRefcountPtr(s);
    uint16_t cur = __atomic_load_n(count, __ATOMIC_RELAXED);
    do {
        // A full count cannot take another holder, so this caller gets a separate copy with a
        // count of its own. A failed exchange reloads cur, so the limit is tested again with the
        // new value.
        if (cur == SDS_MAX_REFCOUNT) return _sdsnewlen(s, -static_cast<ssize_t>(sdslen(s)), 0);
    } while (!__atomic_compare_exchange_n(count, &cur, static_cast<uint16_t>(cur + 1), true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    return const_cast<sds>(s);
}

void sdsfree(sds s) {
    if (s == nullptr) return;
    if (sdsType(s) == SDS_TYPE_REFCOUNTED) {
        // Release so that this holder's reads happen before the last holder frees; acquire
        // so that the last holder sees every other holder's reads finished.
        if (__atomic_fetch_sub(sdsRefcountPtr(s), 1, __ATOMIC_ACQ_REL) != 1) return;
    }
    sdsFreeBlock(s);
}

sds sdsfromlonglong(long long value) {
    char buf[SDS_LLSTR_SIZE];
    int len = sdsll2str(buf, value);
    return sdsnewlen(buf, len);
}

// Header, recorded capacity and terminator. The allocator's block can be larger, since the
// recorded capacity is capped to what its field holds.
size_t sdsAllocSize(const char *s) { return sdsHdrSize(s[-1]) + sdsalloc(s) + 1; }

void *sdsAllocPtr(const char *s) { return const_cast<char *>(s) - sdsHdrSize(s[-1]); }

unsigned sdsShareCount(const char *s) { return sdsType(s) == SDS_TYPE_REFCOUNTED ? sdsRefcount(s) : 1; }

namespace {

// Makes room for addlen more bytes. Greedy growth asks for spare room (see SDS_MAX_PREALLOC)
// so that repeated appends stay linear; exact growth asks for the size alone. With trymalloc
// a size that cannot be had, or whose arithmetic overflows, gives null and leaves s as it was.
sds sdsGrow(sds s, size_t addlen, bool greedy, bool trymalloc) {
    if (s == nullptr) return nullptr;
    size_t avail = sdsavail(s);
    // With addlen 0 a shared string comes back still shared, so a caller must not write to the
    // result in that case.
    if (avail >= addlen) return s;

    char oldtype = sdsType(s);
    size_t len = sdslen(s);
    size_t newlen;
    const bool fOverflow = __builtin_add_overflow(len, addlen, &newlen);
    if (fOverflow && trymalloc) return nullptr;
    serverAssert(!fOverflow);
    size_t reqlen = newlen;
    if (greedy) {
        // A 20-byte string that gets 20 more asks for 80 when greedy and 40 otherwise. From
        // SDS_MAX_PREALLOC on, that constant is added instead of doubling, and if the addition
        // overflows the exact size is used.
        if (newlen < SDS_MAX_PREALLOC)
            newlen *= 2;
        else if (__builtin_add_overflow(newlen, SDS_MAX_PREALLOC, &newlen))
            newlen = reqlen;
    }

    char type = sdsReqType(newlen);
    // Kind 0 cannot record free space, so it is never the target of growth.
    if (type == SDS_TYPE_5) type = SDS_TYPE_8;
    int hdrlen = sdsHdrSize(type);
    // The additions above do not cover the header and terminator, so their sum is checked for
    // wrapping on its own.
    const bool fFits = hdrlen + newlen + 1 > reqlen;
    if (!fFits && trymalloc) return nullptr;
    serverAssert(fFits);

    size_t usable;
    void *sh = sdsAllocPtr(s);
    sds news;
    // With the same kind the header keeps its size and the block can simply be resized. Another
    // kind has a header of a different size, which shifts the text, so a new block is filled. A
    // shared string always takes the second path, as type is never the shared kind.
    if (oldtype == type) {
        void *newsh = trymalloc ? ztryrealloc_usable(sh, hdrlen + newlen + 1, &usable)
                                : zrealloc_usable(sh, hdrlen + newlen + 1, &usable);
        if (newsh == nullptr) return nullptr;
        news = static_cast<char *>(newsh) + hdrlen;
    } else {
        void *newsh = trymalloc ? ztrymalloc_usable(hdrlen + newlen + 1, &usable)
                                : zmalloc_usable(hdrlen + newlen + 1, &usable);
        if (newsh == nullptr) return nullptr;
        news = static_cast<char *>(newsh) + hdrlen;
        // len + 1 brings the terminator along. The kind byte must be set before sdssetlen, which
        // reads it to find the length field.
        memcpy(news, s, len + 1);
        news[-1] = type;
        sdssetlen(news, len);
        // A shared source only drops this holder's share: the others keep reading it.
        sdsfree(s);
    }
    usable = usable - hdrlen - 1;
    if (usable > sdsTypeMaxSize(type)) usable = sdsTypeMaxSize(type);
    sdssetalloc(news, usable);
    return news;
}

}  // namespace

// The result replaces s, which may have been freed; keeping the old pointer would leave it
// dangling.
sds sdsMakeRoomFor(sds s, size_t addlen) { return sdsGrow(s, addlen, true, false); }

// For strings whose final size is known: no spare room is requested, so repeated small appends
// this way may reallocate each time.
sds sdsMakeRoomForNonGreedy(sds s, size_t addlen) { return sdsGrow(s, addlen, false, false); }

sds sdsTryMakeRoomFor(sds s, size_t addlen) { return sdsGrow(s, addlen, true, true); }

sds sdsRemoveFreeSpace(sds s) {
    if (sdsavail(s) == 0) return s;
    char oldtype = sdsType(s);
    int oldhdrlen = sdsHdrSize(oldtype);
    size_t len = sdslen(s);
    void *sh = sdsAllocPtr(s);

    char type = sdsReqType(len);
    int hdrlen = sdsHdrSize(type);
    sds news;
    // Kinds compare in order of size. When the text still needs a kind above 8, the old header
    // stays and the block is shrunk, since a smaller header would save a few bytes at most. A kind
    // 32 string of 300 bytes keeps its header, while one of 100 bytes moves to a new kind 8 block.
    if (oldtype == type || type > SDS_TYPE_8) {
        void *newsh = zrealloc(sh, oldhdrlen + len + 1);
        news = static_cast<char *>(newsh) + oldhdrlen;
    } else {
        void *newsh = zmalloc(hdrlen + len + 1);
        news = static_cast<char *>(newsh) + hdrlen;
        memcpy(news, s, len + 1);
        zfree(sh);
        news[-1] = type;
        sdssetlen(news, len);
    }
    sdssetalloc(news, len);
    return news;
}

// For use after writing straight into room made by sdsMakeRoomFor: with 5 bytes in s and 4 more
// written at s + 5, an incr of 4 sets the length to 9 and puts the terminator behind it. A
// negative incr drops bytes from the end. The asserts stop a length above the capacity or below
// zero.
void sdsIncrLen(sds s, ssize_t incr) {
    unsigned char flags = s[-1];
    size_t len;
    switch (flags & SDS_TYPE_MASK) {
    case SDS_TYPE_5: {
        unsigned char *fp = reinterpret_cast<unsigned char *>(s) - 1;
        unsigned char oldlen = SDS_TYPE_5_LEN(flags);
        serverAssert((incr > 0 && oldlen+incr < 32) || (incr < 0 && oldlen >= (unsigned int)(-incr)));
        *fp = SDS_TYPE_5 | ((oldlen + incr) << SDS_TYPE_BITS);
        len = oldlen + incr;
        break;
    }
    case SDS_TYPE_8: {
        struct sdshdr8 *sh = SDS_HDR(8, s);
        serverAssert((incr >= 0 && sh->alloc-sh->len >= incr) || (incr < 0 && sh->len >= (unsigned int)(-incr)));
        len = (sh->len += incr);
        break;
    }
    case SDS_TYPE_16: {
        struct sdshdr16 *sh = SDS_HDR(16, s);
        serverAssert((incr >= 0 && sh->alloc-sh->len >= incr) || (incr < 0 && sh->len >= (unsigned int)(-incr)));
        len = (sh->len += incr);
        break;
    }
    case SDS_TYPE_32: {
        struct sdshdr32 *sh = SDS_HDR(32, s);
        serverAssert((incr >= 0 && sh->alloc-sh->len >= (unsigned int)incr) || (incr < 0 && sh->len >= (unsigned int)(-incr)));
        len = (sh->len += incr);
        break;
    }
    case SDS_TYPE_64: {
        struct sdshdr64 *sh = SDS_HDR(64, s);
        serverAssert((incr >= 0 && sh->alloc-sh->len >= (uint64_t)incr) || (incr < 0 && sh->len >= (uint64_t)(-incr)));
        len = (sh->len += incr);
        break;
    }
    case SDS_TYPE_REFCOUNTED: {
        struct sdshdrrefcount *sh = SDS_HDR(refcount, s);
        sdsAssertWritable(s);
        // No free space: a shared copy can only drop bytes.
        serverAssert(incr <= 0 && sh->len >= (uint64_t)(-incr));
        len = (sh->len += incr);
        break;
    }
    default: serverPanic("sdsIncrLen: unknown sds kind %d", flags & SDS_TYPE_MASK);
    }
    s[len] = '\0';
}

// len is the total length wanted, not an amount to add, and a smaller one never cuts the string.
// Since room is requested for at least one byte, a shared s has become a private copy before the
// memset writes.
sds sdsgrowzero(sds s, size_t len) {
    size_t curlen = sdslen(s);
    if (len <= curlen) return s;
    s = sdsMakeRoomFor(s, len - curlen);
    // Zero the terminator too, in case the new length is shorter than the capacity.
    memset(s + curlen, 0, len - curlen + 1);
    sdssetlen(s, len);
    return s;
}

sds sdstrygrowzero(sds s, size_t len) {
    size_t curlen = sdslen(s);
    if (len <= curlen) return s;
    s = sdsTryMakeRoomFor(s, len - curlen);
    // s itself was not freed or changed, so the caller must keep its own pointer rather than
    // overwrite it with this null.
    if (s == nullptr) return nullptr;
    // Zero the terminator too, in case the new length is shorter than the capacity.
    memset(s + curlen, 0, len - curlen + 1);
    sdssetlen(s, len);
    return s;
}

// For a string the caller shortened by writing a zero byte into it. The length becomes the
// distance to the first zero, so text that holds zero bytes as data is cut there.
void sdsupdatelen(sds s) {
    sdsAssertWritable(s);
    sdssetlen(s, strlen(s));
}

// The block and a recorded capacity stay, so the string can be refilled without a new allocation.
void sdsclear(sds s) {
    sdsAssertWritable(s);
    sdssetlen(s, 0);
    s[0] = '\0';
}

// t must not point into s: growing can free the old block before the memcpy reads from it.
sds sdscatlen(sds s, const void *t, size_t len) {
    size_t curlen = sdslen(s);
    s = sdsMakeRoomFor(s, len);
    // Nothing is written for an empty t, because no private copy was made and s may still be
    // shared.
    if (len == 0) return s;
    memcpy(s + curlen, t, len);
    sdssetlen(s, curlen + len);
    s[curlen + len] = '\0';
    return s;
}

// Stops at the first zero byte of t, while sdscatsds goes by the recorded length and keeps zeros.
sds sdscat(sds s, const char *t) { return sdscatlen(s, t, strlen(t)); }
sds sdscatsds(sds s, const char *t) { return sdscatlen(s, t, sdslen(t)); }

sds sdscpylen(sds s, const char *t, size_t len) {
    // The capacity is at least the current length, so in this branch len exceeds that length and
    // the subtraction cannot wrap. Growing also turns a shared string into a private copy; when
    // the text fits already, the assert demands a single holder.
    if (sdsalloc(s) < len) s = sdsMakeRoomFor(s, len - sdslen(s));
    sdsAssertWritable(s);
    memcpy(s, t, len);
    s[len] = '\0';
    sdssetlen(s, len);
    return s;
}

sds sdscpy(sds s, const char *t) { return sdscpylen(s, t, strlen(t)); }

// Formats into a separate buffer and touches s last, so the arguments may point into s itself.
sds sdscatvprintf(sds s, const char *fmt, va_list ap) {
    char staticbuf[1024];
    char *buf = staticbuf;
    size_t buflen = strlen(fmt) * 2;
    if (buflen > sizeof(staticbuf))
        buf = static_cast<char *>(zmalloc(buflen));
    else
        buflen = sizeof(staticbuf);

    va_list cpy;
    // vsnprintf uses up the list it is given. A second pass may follow, so each pass works on its
    // own copy of ap.
    va_copy(cpy, ap);
    int bufstrlen = vsnprintf(buf, buflen, fmt, cpy);
    va_end(cpy);
    // The return value is the length needed without the terminator, so a result equal to buflen
    // means the text was cut. The second buffer is one byte larger than that length and therefore
    // fits.
    if (bufstrlen >= 0 && static_cast<size_t>(bufstrlen) >= buflen) {
        if (buf != staticbuf) zfree(buf);
        buflen = static_cast<size_t>(bufstrlen) + 1;
        buf = static_cast<char *>(zmalloc(buflen));
        va_copy(cpy, ap);
        bufstrlen = vsnprintf(buf, buflen, fmt, cpy);
        va_end(cpy);
    }
    // On a formatting error the caller keeps its string unchanged: callers write
    // s = sdscatprintf(s, ...), and a null here would leak s and then be dereferenced.
    if (bufstrlen >= 0) s = sdscatlen(s, buf, bufstrlen);
    if (buf != staticbuf) zfree(buf);
    return s;
}

sds sdscatprintf(sds s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    s = sdscatvprintf(s, fmt, ap);
    va_end(ap);
    return s;
}

sds sdscatfmt(sds s, const char *fmt, ...) {
    size_t initlen = sdslen(s);
    const char *f = fmt;
    s = sdsMakeRoomFor(s, strlen(fmt) * 2);
    // The write position. It advances in step with the recorded length, by which sdsMakeRoomFor
    // decides how much to copy when s moves.
    size_t i = initlen;

    va_list ap;
    va_start(ap, fmt);
    while (*f) {
        char next;
        const char *str;
        size_t l;
        long long num;
        unsigned long long unum;
        char numbuf[SDS_LLSTR_SIZE];

        // Guarantees the one byte that the literal cases write; strings and numbers check for
        // their own length.
        if (sdsavail(s) == 0) s = sdsMakeRoomFor(s, 1);
        // A lone '%' at the end is taken as a literal rather than reading past the format.
        if (*f == '%' && f[1] != '\0') {
            next = *++f;
            switch (next) {
            case 's':
            case 'S':
                str = va_arg(ap, char *);
                l = (next == 's') ? strlen(str) : sdslen(str);
                if (sdsavail(s) < l) s = sdsMakeRoomFor(s, l);
                memcpy(s + i, str, l);
                sdsinclen(s, l);
                i += l;
                break;
            case 'i':
            case 'I':
                num = (next == 'i') ? va_arg(ap, int) : va_arg(ap, long long);
                l = sdsll2str(numbuf, num);
                if (sdsavail(s) < l) s = sdsMakeRoomFor(s, l);
                memcpy(s + i, numbuf, l);
                sdsinclen(s, l);
                i += l;
                break;
            case 'u':
            case 'U':
                unum = (next == 'u') ? va_arg(ap, unsigned int) : va_arg(ap, unsigned long long);
                l = sdsull2str(numbuf, unum);
                if (sdsavail(s) < l) s = sdsMakeRoomFor(s, l);
                memcpy(s + i, numbuf, l);
                sdsinclen(s, l);
                i += l;
                break;
            default:
                s[i++] = next;
                sdsinclen(s, 1);
                break;
            }
        } else {
            s[i++] = *f;
            sdsinclen(s, 1);
        }
        f++;
    }
    va_end(ap);
    // The loop writes no terminator, so until here s must not be read as a C string.
    s[i] = '\0';
    return s;
}

// Produces the quoted form that sdssplitargs turns back into the same bytes. The letter a, a
// newline and the byte 0x01 come out as "a\n\x01".
sds sdscatrepr(sds s, const char *p, size_t len) {
    s = sdscatlen(s, "\"", 1);
    while (len--) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '\\':
        case '"': s = sdscatprintf(s, "\\%c", c); break;
        case '\n': s = sdscatlen(s, "\\n", 2); break;
        case '\r': s = sdscatlen(s, "\\r", 2); break;
        case '\t': s = sdscatlen(s, "\\t", 2); break;
        case '\a': s = sdscatlen(s, "\\a", 2); break;
        case '\b': s = sdscatlen(s, "\\b", 2); break;
        default:
            if (isprint(c))
                s = sdscatlen(s, p, 1);
            else
                s = sdscatprintf(s, "\\x%02x", c);
            break;
        }
        p++;
    }
    return sdscatlen(s, "\"", 1);
}

// sep goes between items, so there is none after the last, and argc 0 gives an empty string. Items
// and sep end at their first zero byte; sdsjoinsds goes by lengths instead.
sds sdsjoin(char **argv, int argc, const char *sep) {
    sds join = sdsempty();
    for (int j = 0; j < argc; j++) {
        join = sdscat(join, argv[j]);
        if (j != argc - 1) join = sdscat(join, sep);
    }
    return join;
}

sds sdsjoinsds(sds *argv, int argc, const char *sep, size_t seplen) {
    sds join = sdsempty();
    for (int j = 0; j < argc; j++) {
        join = sdscatsds(join, argv[j]);
        if (j != argc - 1) join = sdscatlen(join, sep, seplen);
    }
    return join;
}

// Copies t and replaces each {name} by what cb_func returns for that name, so "a{x}b" becomes
// "a1b" when x yields "1". A doubled opening brace stands for one literal brace. An opening brace
// that is never closed, or a null from cb_func, discards the partial result and returns null.
sds sdstemplate(const char *t, sdstemplate_callback_t cb_func, void *cb_arg) {
    sds res = sdsempty();
    const char *p = t;
    while (*p) {
        const char *sv = strchr(p, '{');
        if (sv == nullptr) {
            res = sdscat(res, p);
            break;
        }
        if (sv > p) res = sdscatlen(res, p, sv - p);
        sv++;
        if (*sv == '\0') goto error;
        if (*sv == '{') {
            res = sdscatlen(res, "{", 1);
            p = sv + 1;
            continue;
        }
        {
            const char *ev = strchr(sv, '}');
            if (ev == nullptr) goto error;
            sds varname = sdsnewlen(sv, ev - sv);
            // The name is only lent to the callback and freed right after the call. The returned
            // value becomes this function's to free, so the callback must return a string of its
            // own.
            sds value = cb_func(varname, cb_arg);
            sdsfree(varname);
            if (value == nullptr) goto error;
            res = sdscat(res, value);
            sdsfree(value);
            p = ev + 1;
        }
    }
    return res;

error:
    sdsfree(res);
    return nullptr;
}

sds sdstrim(sds s, const char *cset) {
    sdsAssertWritable(s);
    size_t len = sdslen(s);
    size_t start = 0, end = len;
    // strchr also finds the set's terminator, so zero bytes are trimmed whatever the set.
    while (start < end && strchr(cset, s[start])) start++;
    while (end > start && strchr(cset, s[end - 1])) end--;
    size_t newlen = end - start;
    // Source and target can overlap, hence memmove. Trimming spaces from "  ab " gives start 2 and
    // end 4, so two bytes move to the front; a string made up of trimmed bytes ends with newlen 0
    // and moves nothing.
    if (start && newlen) memmove(s, s + start, newlen);
    s[newlen] = '\0';
    sdssetlen(s, newlen);
    return s;
}

void sdssubstr(sds s, size_t start, size_t len) {
    sdsAssertWritable(s);
    size_t oldlen = sdslen(s);
    // Clamping start first keeps oldlen - start from wrapping, and the sum of start and len, which
    // could overflow, is never formed. On "hello", start 1 and len 100 leave "ello".
    if (start >= oldlen) start = len = 0;
    if (len > oldlen - start) len = oldlen - start;
    if (len) memmove(s, s + start, len);
    s[len] = '\0';
    sdssetlen(s, len);
}

void sdsrange(sds s, ssize_t start, ssize_t end) {
    size_t oldlen = sdslen(s);
    if (oldlen == 0) return;
    ssize_t len = static_cast<ssize_t>(oldlen);
    // Both ends are inclusive, and negative ones count back from the end: on "hello", -3 and -1
    // become 2 and 4 and leave "llo". An end past the last byte is cut by sdssubstr.
    if (start < 0) start += len;
    if (end < 0) end += len;
    if (start > end) {
        sdssubstr(s, 0, 0);
        return;
    }
    // Unsigned arithmetic: a start still negative here reads as huge and empties the string,
    // and the span cannot overflow.
    sdssubstr(s, static_cast<size_t>(start), static_cast<size_t>(end) - static_cast<size_t>(start) + 1);
}

void sdstolower(sds s) {
    sdsAssertWritable(s);
    size_t len = sdslen(s);
    // tolower is undefined for negative arguments other than EOF, and a signed char is negative
    // from 0x80 up, hence the cast.
    for (size_t j = 0; j < len; j++) s[j] = tolower(static_cast<unsigned char>(s[j]));
}

void sdstoupper(sds s) {
    sdsAssertWritable(s);
    size_t len = sdslen(s);
    for (size_t j = 0; j < len; j++) s[j] = toupper(static_cast<unsigned char>(s[j]));
}

sds sdsmapchars(sds s, const char *from, const char *to, size_t setlen) {
    sdsAssertWritable(s);
    size_t l = sdslen(s);
    for (size_t j = 0; j < l; j++) {
        for (size_t i = 0; i < setlen; i++) {
            // The first match ends the search, so a replaced byte is not mapped a second time:
            // from "ab" to "ba" swaps the two letters.
            if (s[j] == from[i]) {
                s[j] = to[i];
                break;
            }
        }
    }
    return s;
}

// Compares raw bytes by recorded length, zeros included. When one string is the start of the
// other, the shorter sorts first: "ab" against "abc" gives -1.
int sdscmp(const char *s1, const char *s2) {
    size_t l1 = sdslen(s1);
    size_t l2 = sdslen(s2);
    size_t minlen = (l1 < l2) ? l1 : l2;
    int cmp = memcmp(s1, s2, minlen);
    if (cmp == 0) return l1 > l2 ? 1 : (l1 < l2 ? -1 : 0);
    return cmp;
}

// The digits come out lowest first and are reversed in place afterwards. The do loop runs once
// even for 0, which gives "0". s needs room for the digits and the terminator.
int sdsull2str(char *s, unsigned long long v) {
    char *p = s;
    do {
        *p++ = '0' + (v % 10);
        v /= 10;
    } while (v);
    // Taken now because the loop below moves both s and p.
    int len = p - s;
    *p-- = '\0';
    while (s < p) {
        char aux = *s;
        *s++ = *p;
        *p-- = aux;
    }
    return len;
}

int sdsll2str(char *s, long long value) {
    // Negate in unsigned arithmetic: -LLONG_MIN does not fit in a long long.
    if (value < 0) {
        *s = '-';
        // The added 1 counts the minus sign.
        return sdsull2str(s + 1, -static_cast<unsigned long long>(value)) + 1;
    }
    return sdsull2str(s, static_cast<unsigned long long>(value));
}

int is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A character that is no hex digit gives 0, just like '0', so callers test with is_hex_digit
// first.
int hex_digit_to_int(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Adjacent separators produce empty tokens: "a,,b" split at "," gives a, an empty string and b.
// Null means an invalid length; empty input gives an array with a count of 0. The caller releases
// array and tokens with sdsfreesplitres.
sds *sdssplitlen(const char *s, ssize_t len, const char *sep, int seplen, int *count) {
    *count = 0;
    if (seplen < 1 || len < 0) return nullptr;
    int slots = 5, elements = 0;
    sds *tokens = static_cast<sds *>(zmalloc(sizeof(sds) * slots));
    if (len == 0) return tokens;

    ssize_t start = 0;
    // The bound ends where a whole separator no longer fits, so the memcmp cannot read past len.
    for (ssize_t j = 0; j < len - (seplen - 1); j++) {
        // Keeps room for this token and for the final one, which is stored after the loop without
        // a check.
        if (slots < elements + 2) {
            slots *= 2;
            tokens = static_cast<sds *>(zrealloc(tokens, sizeof(sds) * slots));
        }
        if ((seplen == 1 && s[j] == sep[0]) || memcmp(s + j, sep, seplen) == 0) {
            tokens[elements++] = sdsnewlen(s + start, j - start);
            start = j + seplen;
            // The loop's own j++ adds the last step, so the search resumes right behind the
            // separator.
            j = j + seplen - 1;
        }
    }
    tokens[elements++] = sdsnewlen(s + start, len - start);
    *count = elements;
    return tokens;
}

void sdsfreesplitres(sds *tokens, int count) {
    // Lets a caller pass on a null result from the split functions without testing it.
    if (tokens == nullptr) return;
    while (count--) sdsfree(tokens[count]);
    zfree(tokens);
}

// Splits a line at blanks, with quoting: set k "a b" gives three arguments. A quote may open in
// the middle of an argument, so foo"bar" gives foobar. Double quotes decode backslash escapes,
// while single quotes know just the escaped single quote. The result is released with
// sdsfreesplitres.
sds *sdssplitargs(const char *line, int *argc) {
    const char *p = line;
    char *current = nullptr;
    char **vector = nullptr;

    *argc = 0;
    while (true) {
        while (*p && isspace(static_cast<unsigned char>(*p))) p++;
        if (*p == '\0') {
            // An empty line still gets an array, so null always means a syntax error.
            if (vector == nullptr) vector = static_cast<char **>(zmalloc(sizeof(void *)));
            return vector;
        }

        bool inq = false;   // inside "double quotes"
        bool insq = false;  // inside 'single quotes'
        bool done = false;
        if (current == nullptr) current = sdsempty();
        while (!done) {
            if (inq) {
                // Tested before the general escape, which would turn \x41 into the letter x
                // followed by 41. p moves by 3 here and by 1 at the end of the loop, four
                // characters in all.
                if (*p == '\\' && *(p + 1) == 'x' && is_hex_digit(*(p + 2)) && is_hex_digit(*(p + 3))) {
                    char byte = (hex_digit_to_int(*(p + 2)) * 16) + hex_digit_to_int(*(p + 3));
                    current = sdscatlen(current, &byte, 1);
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
                    current = sdscatlen(current, &c, 1);
                } else if (*p == '"') {
                    // The closing quote must end the argument.
                    if (*(p + 1) && !isspace(static_cast<unsigned char>(*(p + 1)))) goto err;
                    done = true;
                } else if (!*p) {
                    goto err;  // unterminated quotes
                } else {
                    current = sdscatlen(current, p, 1);
                }
            } else if (insq) {
                if (*p == '\\' && *(p + 1) == '\'') {
                    p++;
                    current = sdscatlen(current, "'", 1);
                } else if (*p == '\'') {
                    if (*(p + 1) && !isspace(static_cast<unsigned char>(*(p + 1)))) goto err;
                    done = true;
                } else if (!*p) {
                    goto err;
                } else {
                    current = sdscatlen(current, p, 1);
                }
            } else {
                switch (*p) {
                case ' ':
                case '\n':
                case '\r':
                case '\t':
                case '\0': done = true; break;
                case '"': inq = true; break;
                case '\'': insq = true; break;
                default: current = sdscatlen(current, p, 1); break;
                }
            }
            // The terminator is not stepped over, so the outer loop finds it and returns.
            if (*p) p++;
        }
        vector = static_cast<char **>(zrealloc(vector, (*argc + 1) * sizeof(char *)));
        vector[*argc] = current;
        (*argc)++;
        // vector owns the argument now. Without this the next argument would be appended to it,
        // and the error path would free it twice.
        current = nullptr;
    }

// Reached in the middle of an argument, so the finished ones in vector and the partial one in
// current both have to be freed.
err:
    while ((*argc)--) sdsfree(vector[*argc]);
    zfree(vector);
    if (current) sdsfree(current);
    *argc = 0;
    return nullptr;
}

// sdscmp reads the headers of both strings, so a null must not reach it; with a null on either
// side the sizes alone decide.
bool sdsview::operator==(const sdsview &other) const {
    if (m_str == nullptr || other.m_str == nullptr) return size() == other.size();
    return sdscmp(m_str, other.m_str) == 0;
}

// Treats null the same way as the equality above, so two views that compare equal are never
// ordered before one another.
bool sdsview::operator<(const sdsview &other) const {
    if (m_str == nullptr || other.m_str == nullptr) return size() < other.size();
    return sdscmp(m_str, other.m_str) < 0;
}
