// Snapshot files: the qdb codec, the whole-file writer and reader, loading state, synchronous
// and background saves, the child-info pipe and SAVE/BGSAVE.

#include "qdb.h"
#include "replica.h"
#include "replication.h"
#include "anet.h"

#include <lzf.h>

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acl.h"
#include "aof.h"
#include "childprocess.h"
#include "cronjob.h"
#include "ae.h"
#include "aelocker.h"
#include "db.h"
#include "dict.h"
#include "module.h"
#include "endianconv.h"
#include "evict.h"
#include "expire.h"
#include "intset.h"
#include "latency.h"
#include "listpack.h"
#include "modulehooks.h"
#include "monotonic.h"
#include "networking.h"
#include "object.h"
#include "procenv.h"
#include "qdbcheck.h"
#include "qdbloadworker.h"
#include "quicklist.h"
#include "scripting.h"
#include "replies.h"
#include "rax.h"
#include "s3snapshot.h"
#include "server.h"
#include "serverlog.h"
#include "setcpuaffinity.h"
#include "snapshot.h"
#include "t_hash.h"
#include "t_set.h"
#include "t_zset.h"
#include "util.h"
#include "ziplist.h"
#include "zipmap.h"
#include "zmalloc.h"

// ---- The codec: primitive items ----

ssize_t qdbWriteRaw(rio *r, const void *p, size_t len) {
    // A null rio makes this a dry run: nothing is written but len is returned, which is how
    // qdbSavedObjectLen measures a value through the code that saves it. A failed write gives -1,
    // which the callers hand on.
    if (r != nullptr && rioWrite(r, p, len) == 0) return -1;
    return (ssize_t)len;
}

// Returns 1, the byte count, so that callers can add it to a running total, or -1.
int qdbSaveType(rio *r, unsigned char type) { return (int)qdbWriteRaw(r, &type, 1); }

int qdbSaveMillisecondTime(rio *r, long long t) {
    int64_t t64 = (int64_t)t;
    // Stored as eight little-endian bytes. The swap does nothing on little-endian hosts, so a file
    // can move between machines of either order.
    memrev64ifbe(&t64);
    return (int)qdbWriteRaw(r, &t64, 8);
}

// The top two bits of the first byte name the form, and the short forms keep the value's high part
// in the other six. 300 takes two bytes, with 1 in those six bits and 44 in the next byte (1 * 256
// + 44); 20000 is past 14 bits and takes five.
int qdbSaveLen(rio *r, uint64_t len) {
    unsigned char buf[9];
    int nwritten;
    if (len < (1 << 6)) {
        buf[0] = (len & 0xFF) | (QDB_6BITLEN << 6);
        nwritten = 1;
    } else if (len < (1 << 14)) {
        buf[0] = ((len >> 8) & 0xFF) | (QDB_14BITLEN << 6);
        buf[1] = len & 0xFF;
        nwritten = 2;
    } else if (len <= UINT32_MAX) {
        // In the two long forms the whole first byte is the marker, so qdbLoadLenByRef compares
        // all of buf[0] for them. The value follows most significant byte first, unlike the
        // integers of qdbEncodeInteger.
        buf[0] = QDB_32BITLEN;
        for (int i = 0; i < 4; i++) buf[1 + i] = (len >> (24 - 8 * i)) & 0xFF;
        nwritten = 5;
    } else {
        buf[0] = QDB_64BITLEN;
        for (int i = 0; i < 8; i++) buf[1 + i] = (len >> (56 - 8 * i)) & 0xFF;
        nwritten = 9;
    }
    if (qdbWriteRaw(r, buf, nwritten) == -1) return -1;
    return nwritten;
}

// Returns the bytes used in enc, which needs room for five, or 0 when the value is outside 32
// signed bits. -129 misses the 8-bit range and is written after the marker as 0x7F 0xFF, low byte
// first.
int qdbEncodeInteger(long long value, unsigned char *enc) {
    if (value >= -(1 << 7) && value <= (1 << 7) - 1) {
        enc[0] = (QDB_ENCVAL << 6) | QDB_ENC_INT8;
        enc[1] = value & 0xFF;
        return 2;
    } else if (value >= -(1 << 15) && value <= (1 << 15) - 1) {
        enc[0] = (QDB_ENCVAL << 6) | QDB_ENC_INT16;
        enc[1] = value & 0xFF;
        enc[2] = (value >> 8) & 0xFF;
        return 3;
    } else if (value >= -((long long)1 << 31) && value <= ((long long)1 << 31) - 1) {
        enc[0] = (QDB_ENCVAL << 6) | QDB_ENC_INT32;
        for (int i = 0; i < 4; i++) enc[1 + i] = (value >> (8 * i)) & 0xFF;
        return 5;
    }
    return 0;
}

int qdbTryIntegerEncoding(const char *s, size_t len, unsigned char *enc) {
    // 32 or more characters cannot be a 32-bit number and would overrun text, which also needs a
    // place for the terminator that strtoll relies on.
    if (len == 0 || len >= 32) return 0;
    char text[32];
    memcpy(text, s, len);
    text[len] = '\0';
    char *endptr;
    errno = 0;
    long long value = strtoll(text, &endptr, 10);
    // errno catches a number too large for long long, and endptr catches trailing text: for "12a"
    // it stops after two characters, not three.
    if (errno != 0 || endptr != text + len) return 0;
    // Only texts that print back the same: 007, +5 or -0 stay strings.
    char buf[32];
    int buflen = ll2string(buf, sizeof(buf), value);
    if ((size_t)buflen != len || memcmp(buf, s, len) != 0) return 0;
    return qdbEncodeInteger(value, enc);
}

// Layout: the marker byte, the compressed length, the original length, then the data. The reader
// needs the original length to size its output before it decompresses. The data must be LZF output
// already.
ssize_t qdbSaveLzfBlob(rio *r, const void *data, size_t compress_len, size_t original_len) {
    ssize_t n, nwritten = 0;
    unsigned char byte = (QDB_ENCVAL << 6) | QDB_ENC_LZF;
    if ((n = qdbWriteRaw(r, &byte, 1)) == -1) return -1;
    nwritten += n;
    if ((n = qdbSaveLen(r, compress_len)) == -1) return -1;
    nwritten += n;
    if ((n = qdbSaveLen(r, original_len)) == -1) return -1;
    nwritten += n;
    if ((n = qdbWriteRaw(r, data, compress_len)) == -1) return -1;
    nwritten += n;
    return nwritten;
}

// Returns 0 when compression is not worth it or not possible, which tells qdbSaveRawString to
// store the plain bytes. -1 still means a failed write.
ssize_t qdbSaveLzfStringObject(rio *r, const unsigned char *s, size_t len) {
    if (len <= 4) return 0;
    // The output buffer is four bytes smaller than the input, so lzf_compress gives up unless it
    // saves at least that much. A 100-byte string must shrink to 96 or less.
    size_t outlen = len - 4;
    unsigned char scratch[2048];
    unsigned char *out = scratch;
    // At 2051 bytes outlen is 2047, which with the spare byte is exactly the 2048 of scratch.
    // Longer strings need the heap.
    if (len > 2051) {
        out = static_cast<unsigned char *>(ztrymalloc(outlen + 1));
        // Out of memory is not an error here: the string is saved uncompressed.
        if (out == nullptr) return 0;
    }
    size_t comprlen = lzf_compress(s, (unsigned int)len, out, (unsigned int)outlen);
    ssize_t nwritten = comprlen == 0 ? 0 : qdbSaveLzfBlob(r, out, comprlen, len);
    if (out != scratch) zfree(out);
    return nwritten;
}

// Tries the forms from smallest to largest gain in certainty: integer, then LZF, then length and
// bytes. The loader recognises the form from the first byte, so the choice may differ between
// saves of the same value.
ssize_t qdbSaveRawString(rio *r, const unsigned char *s, size_t len) {
    // The longest text a 32-bit integer can have is 11 characters, as in -2147483648, and its
    // encoding takes at most the five bytes of buf.
    if (len <= 11) {
        unsigned char buf[5];
        int enclen = qdbTryIntegerEncoding((const char *)s, len, buf);
        if (enclen > 0) return qdbWriteRaw(r, buf, enclen) == -1 ? -1 : enclen;
    }
    if (g_pserver->qdb_compression && len > 20) {
        ssize_t n = qdbSaveLzfStringObject(r, s, len);
        if (n == -1) return -1;
        // Zero falls through to the raw form. Nothing has been written in that case, so the stream
        // is still at the start of the string.
        if (n > 0) return n;
    }
    // An empty string is a length of 0 with no bytes after it.
    ssize_t nwritten = qdbSaveLen(r, len);
    if (nwritten == -1) return -1;
    if (len > 0) {
        if (qdbWriteRaw(r, s, len) == -1) return -1;
        nwritten += len;
    }
    return nwritten;
}

// Used for integer-encoded objects, without a detour through text when the value fits 32 bits.
// 5000000000 does not fit and goes out as a length byte of 10 and ten digits, 11 bytes in total.
ssize_t qdbSaveLongLongAsStringObject(rio *r, long long value) {
    unsigned char buf[32];
    int enclen = qdbEncodeInteger(value, buf);
    if (enclen > 0) return qdbWriteRaw(r, buf, enclen);
    enclen = ll2string((char *)buf, 32, value);
    serverAssert(enclen < 32);
    ssize_t n = qdbSaveLen(r, enclen);
    if (n == -1) return -1;
    if (qdbWriteRaw(r, buf, enclen) == -1) return -1;
    return n + enclen;
}

ssize_t qdbSaveStringObject(rio *r, const qobj *obj) {
    // An integer-encoded object keeps the number in the pointer field itself, so m_ptr is cast and
    // must not be dereferenced.
    if (obj->encoding == OBJ_ENCODING_INT) return qdbSaveLongLongAsStringObject(r, (long)obj->m_ptr);
    serverAssert(sdsEncodedObject(obj));
    sds s = szFromObj(obj);
    return qdbSaveRawString(r, (const unsigned char *)s, sdslen(s));
}

// An opcode, then key and value as ordinary strings. The loader logs a key it does not know and
// goes on, so a new field can be added without breaking a reader that has this loop.
ssize_t qdbSaveAuxField(rio *r, const void *key, size_t keylen, const void *val, size_t vallen) {
    ssize_t ret, len = 0;
    if ((ret = qdbSaveType(r, QDB_OPCODE_AUX)) == -1) return -1;
    len += ret;
    if ((ret = qdbSaveRawString(r, static_cast<const unsigned char *>(key), keylen)) == -1) return -1;
    len += ret;
    if ((ret = qdbSaveRawString(r, static_cast<const unsigned char *>(val), vallen)) == -1) return -1;
    len += ret;
    return len;
}

ssize_t qdbSaveAuxFieldStrStr(rio *r, const char *key, const char *val) {
    return qdbSaveAuxField(r, key, strlen(key), val, strlen(val));
}

// The number is handed over as text, and qdbSaveRawString may turn it back into the compact
// integer form. The loader therefore reads it as a string and parses it.
ssize_t qdbSaveAuxFieldStrInt(rio *r, const char *key, long long val) {
    char buf[32];
    int vlen = ll2string(buf, sizeof(buf), val);
    return qdbSaveAuxField(r, key, strlen(key), buf, vlen);
}

// The text form of a score: a length byte, then that many characters. 0.5 becomes the byte 3
// followed by "0.5". The lengths 253, 254 and 255 stand for NaN, infinity and minus infinity and
// have no text.
int qdbSaveDoubleValue(rio *r, double val) {
    unsigned char buf[128];
    int len;
    if (std::isnan(val)) {
        buf[0] = 253;
        len = 1;
    } else if (!std::isfinite(val)) {
        buf[0] = (val < 0) ? 255 : 254;
        len = 1;
    } else {
        // Seventeen significant digits are enough for a double to read back as the same value. The
        // text stays far below 253 characters, so its length cannot be mistaken for one of the
        // special bytes.
        snprintf((char *)buf + 1, sizeof(buf) - 1, "%.17g", val);
        buf[0] = strlen((char *)buf + 1);
        len = buf[0] + 1;
    }
    return (int)qdbWriteRaw(r, buf, len);
}

// Eight raw bytes in little-endian order, exact and shorter than most printed scores. Sorted sets
// saved entry by entry use this form.
int qdbSaveBinaryDoubleValue(rio *r, double val) {
    memrev64ifbe(&val);
    return (int)qdbWriteRaw(r, &val, sizeof(val));
}

int qdbSaveBinaryFloatValue(rio *r, float val) {
    memrev32ifbe(&val);
    return (int)qdbWriteRaw(r, &val, sizeof(val));
}

namespace {
// The load worker of the load running on this thread: a report that ends the process joins it
// first, so no key is being inserted while the process tears down.
thread_local qdbAsyncWorkThread *tl_pwqueueLoading = nullptr;
// The append-only file whose preamble that load reads, or null: its failure points at the
// append-only file's checker, whichever way the load ends the process.
thread_local const char *tl_aofPreambleLoading = nullptr;

// The worker is joined before anything else, and the hint about the append-only file is logged
// last so that it stands at the end of the log.
[[noreturn]] void exitFailedLoad() {
    if (tl_pwqueueLoading != nullptr) tl_pwqueueLoading->endWork();
    if (tl_aofPreambleLoading != nullptr) aofLogUnreadablePreamble(tl_aofPreambleLoading);
    exit(1);
}
}  // namespace

// Can return, so callers must free what they hold and fail on their own. It returns when no load
// is running or when a socket read came up short; in checker mode and for a broken snapshot it
// ends the process.
void qdbReportError(int corruption_error, int linenum, const char *reason, ...) {
    char msg[1024];
    int len = snprintf(msg, sizeof(msg), "Internal error in QDB reading offset %llu, function at qdb:%d -> ",
                       (unsigned long long)g_pserver->loading_loaded_bytes, linenum);
    va_list ap;
    va_start(ap, reason);
    vsnprintf(msg + len, sizeof(msg) - len, reason, ap);
    va_end(ap);

    // Tested first, because the checker runs this codec over a bad file on purpose and must report
    // through its own channel.
    if (qdbCheckMode) {
        qdbCheckError("%s", msg);
        serverLog(LL_WARNING, "Terminating server after qdb file reading failure.");
        exitFailedLoad();
    }
    if (!g_pserver->loading) {
        // RESTORE and the other in-memory users fail the operation themselves.
        serverLog(LL_VERBOSE, "%s", msg);
        return;
    }
    if (!corruption_error && qdbFileBeingLoaded == nullptr) {
        // A short read from a socket is taken for a dropped connection: replication retries.
        // A file cut short is as broken as a corrupt one, and ends the load below.
        serverLog(LL_WARNING, "%s. Failure loading qdb format from socket, assuming connection error, resuming operation.",
                  msg);
        return;
    }
    serverLog(LL_WARNING, "%s. Failure loading qdb format", msg);
    // The checker below reads the file with the same codec: the worker stops first.
    if (tl_pwqueueLoading != nullptr) tl_pwqueueLoading->endWork();
    if (qdbFileBeingLoaded != nullptr) {
        // The checker's report says where the file is broken; its own status is not used, as
        // some failures (a module value, a script) are ones it cannot see.
        std::string filename(qdbFileBeingLoaded);
        char empty[] = "";
        char *argv[] = {empty, filename.data()};
        // This clears qdbFileBeingLoaded, which is why the name was copied to a local string
        // before it.
        stopLoading(false);
        FILE *fp = fopen(filename.c_str(), "r");
        if (fp != nullptr) {
            quarv_check_qdb_main(2, argv, fp);
            fclose(fp);
        }
    }
    serverLog(LL_WARNING, "Terminating server after qdb file reading failure.");
    // Status 1 always: a supervisor must never take a failed load for a clean stop.
    exitFailedLoad();
}

// The int result keeps -1 apart from the 256 values a type byte can have.
int qdbLoadType(rio *r) {
    unsigned char type;
    if (rioRead(r, &type, 1) == 0) return -1;
    return type;
}

// Turns an opcode such as end-of-file into -1, for readers that expect a value and nothing else.
int qdbLoadObjectType(rio *r) {
    int type = qdbLoadType(r);
    if (type == -1) return -1;
    if (!qdbIsObjectType(type)) return -1;
    return type;
}

// The old expiry form, in whole seconds and 32 bits. -1 is both the failure value and a possible
// time.
time_t qdbLoadTime(rio *r) {
    int32_t t32;
    if (rioRead(r, &t32, 4) == 0) return -1;
    memrev32ifbe(&t32);
    return (time_t)t32;
}

// LLONG_MAX on a short read is also a value a file could hold, so callers test rioGetReadError
// afterwards instead of comparing the result.
long long qdbLoadMillisecondTime(rio *r, int) {
    int64_t t64;
    if (rioRead(r, &t64, 8) == 0) return LLONG_MAX;
    memrev64ifbe(&t64);
    return (long long)t64;
}

// For an encoded string, lenptr receives the kind of encoding and not a length. A caller that
// passes a null isencoded cannot tell the two apart, so it should do so only where a plain length
// is expected.
int qdbLoadLenByRef(rio *r, int *isencoded, uint64_t *lenptr) {
    unsigned char buf[8];
    if (isencoded) *isencoded = 0;
    if (rioRead(r, buf, 1) == 0) return -1;
    int type = (buf[0] & 0xC0) >> 6;
    if (type == QDB_ENCVAL) {
        if (isencoded) *isencoded = 1;
        *lenptr = buf[0] & 0x3F;
    } else if (type == QDB_6BITLEN) {
        *lenptr = buf[0] & 0x3F;
    } else if (type == QDB_14BITLEN) {
        unsigned char b1;
        if (rioRead(r, &b1, 1) == 0) return -1;
        *lenptr = ((uint64_t)(buf[0] & 0x3F) << 8) | b1;
    } else if (buf[0] == QDB_32BITLEN || buf[0] == QDB_64BITLEN) {
        // The size is worked out before the next read, which overwrites buf[0] with the first byte
        // of the value.
        int n = buf[0] == QDB_32BITLEN ? 4 : 8;
        if (rioRead(r, buf, n) == 0) return -1;
        uint64_t v = 0;
        // Most significant byte first, as qdbSaveLen wrote it: the bytes 0, 1, 0, 0 give 65536.
        for (int i = 0; i < n; i++) v = (v << 8) | buf[i];
        *lenptr = v;
    } else {
        qdbReportCorruptQDB("Unknown length encoding %d in qdbLoadLen()", type);
        return -1;
    }
    return 0;
}

// Folds the failure into the value: QDB_LENERR must be tested before the result is used as a
// count, or a loop would run close to 2^64 times.
uint64_t qdbLoadLen(rio *r, int *isencoded) {
    uint64_t len;
    if (qdbLoadLenByRef(r, isencoded, &len) == -1) return QDB_LENERR;
    return len;
}

static void logStringAllocFailure(const char *what, unsigned long long len) {
    // During a load a failed allocation matters to the operator; for RESTORE and similar users the
    // command itself reports the failure, so it is logged quietly.
    serverLog(g_pserver->loading ? LL_WARNING : LL_VERBOSE, "%s failed allocating %llu bytes", what, len);
}

// A length that claims more than a buffer holds: failed as the read itself would fail.
static void *qdbShortRead(rio *r) {
    r->flags |= RIO_FLAG_READ_ERROR;
    return nullptr;
}

// Reads the little-endian bytes that qdbEncodeInteger wrote and returns them in the form the flags
// ask for: raw text, an sds or an object.
static void *qdbLoadIntegerString(rio *r, int kind, int flags, size_t *lenptr) {
    unsigned char enc[4];
    long long val;
    if (kind == QDB_ENC_INT8) {
        if (rioRead(r, enc, 1) == 0) return nullptr;
        // The signed cast restores negative numbers: the byte 0xFF is -1, not 255.
        val = (signed char)enc[0];
    } else if (kind == QDB_ENC_INT16) {
        if (rioRead(r, enc, 2) == 0) return nullptr;
        val = (int16_t)(enc[0] | (enc[1] << 8));
    } else if (kind == QDB_ENC_INT32) {
        if (rioRead(r, enc, 4) == 0) return nullptr;
        // The bytes are combined as unsigned values and cast at the end, so the top byte is not
        // shifted into the sign bit of an int.
        val = (int32_t)((uint32_t)enc[0] | ((uint32_t)enc[1] << 8) | ((uint32_t)enc[2] << 16) | ((uint32_t)enc[3] << 24));
    } else {
        qdbReportCorruptQDB("Unknown QDB integer encoding type %d", kind);
        return nullptr;
    }
    if (flags & (QDB_LOAD_PLAIN | QDB_LOAD_SDS)) {
        char buf[32];
        int len = ll2string(buf, sizeof(buf), val);
        if (lenptr) *lenptr = len;
        if (flags & QDB_LOAD_PLAIN) {
            // The plain form has no terminator, so its users need the length from lenptr.
            char *p = static_cast<char *>(zmalloc(len));
            memcpy(p, buf, len);
            return p;
        }
        return sdsnewlen(buf, len);
    }
    // With QDB_LOAD_ENC the object may keep the number in integer form; without it callers get a
    // string object backed by an sds, which they can read as text at once.
    if (flags & QDB_LOAD_ENC) return createStringObjectFromLongLongForValue(val);
    return createObject(OBJ_STRING, sdsfromlonglong(val));
}

// Both lengths come from the input, so they are checked against the stream and against each other
// before any buffer is sized from them.
static void *qdbLoadLzfStringObject(rio *r, int flags, size_t *lenptr) {
    uint64_t clen, len;
    if ((clen = qdbLoadLen(r, nullptr)) == QDB_LENERR) return nullptr;
    if ((len = qdbLoadLen(r, nullptr)) == QDB_LENERR) return nullptr;
    if (!rioCanHold(r, clen)) return qdbShortRead(r);
    // One LZF back reference yields at most 264 bytes from 3: a larger claim is a lie, and
    // must not size an allocation.
    if (len > clen * 100 + 64) {
        // With a clen of 10 the limit is 10 * 100 + 64 = 1064 bytes, and a claim of 1065 ends
        // here.
        qdbReportCorruptQDB("Invalid LZF compressed string");
        return nullptr;
    }
    bool plain = flags & QDB_LOAD_PLAIN;
    // A zero length still asks for one byte, since a null result is taken as a failed allocation
    // and malloc(0) may return null.
    unsigned char *c = static_cast<unsigned char *>(ztrymalloc(clen ? clen : 1));
    if (c == nullptr) {
        logStringAllocFailure("qdbLoadLzfStringObject", clen);
        return nullptr;
    }
    void *out;
    // The output buffer is already of the kind the caller will own: a zmalloc block for
    // QDB_LOAD_PLAIN, otherwise an sds. freeOut releases it with the matching function.
    if (plain) {
        out = ztrymalloc(len ? len : 1);
    } else {
        out = sdstrynewlen(nullptr, len);
    }
    if (out == nullptr) {
        logStringAllocFailure("qdbLoadLzfStringObject", len);
        zfree(c);
        return nullptr;
    }
    auto freeOut = [&] {
        if (plain) zfree(out);
        else sdsfree(static_cast<sds>(out));
    };
    if (rioRead(r, c, clen) == 0) {
        zfree(c);
        freeOut();
        return nullptr;
    }
    // The decompressed size must equal the announced one exactly. A shorter result would leave
    // uninitialised bytes at the end of the string. Length 0 is refused because the writer
    // compresses no empty string.
    if (len == 0 || lzf_decompress(c, (unsigned int)clen, out, (unsigned int)len) != len) {
        qdbReportCorruptQDB("Invalid LZF compressed string");
        zfree(c);
        freeOut();
        return nullptr;
    }
    zfree(c);
    if (plain || (flags & QDB_LOAD_SDS)) {
        if (lenptr) *lenptr = len;
        return out;
    }
    return createObject(OBJ_STRING, static_cast<sds>(out));
}

// The one reader for strings. The flags decide what the void pointer is: a zmalloc block, an sds
// or a qobj. The wrappers below cast accordingly, and null means failure in all three forms.
void *qdbGenericLoadStringObject(rio *r, int flags, size_t *lenptr) {
    int isencoded;
    uint64_t len;
    if (qdbLoadLenByRef(r, &isencoded, &len) == -1) return nullptr;
    if (isencoded) {
        // For an encoded string len holds the kind of encoding, read from the low six bits of the
        // first byte.
        switch (len) {
        case QDB_ENC_INT8:
        case QDB_ENC_INT16:
        case QDB_ENC_INT32: return qdbLoadIntegerString(r, (int)len, flags, lenptr);
        case QDB_ENC_LZF: return qdbLoadLzfStringObject(r, flags, lenptr);
        default: qdbReportCorruptQDB("Unknown QDB string encoding type %llu", (unsigned long long)len); return nullptr;
        }
    }
    // Checked before the allocation, so a damaged length fails as a short read and does not
    // reserve memory the stream could not fill.
    if (!rioCanHold(r, len)) return qdbShortRead(r);
    if (flags & (QDB_LOAD_PLAIN | QDB_LOAD_SDS)) {
        bool plain = flags & QDB_LOAD_PLAIN;
        void *buf = plain ? ztrymalloc(len ? len : 1) : sdstrynewlen(nullptr, len);
        if (buf == nullptr) {
            logStringAllocFailure("qdbGenericLoadStringObject", len);
            return nullptr;
        }
        // Set before the data is read, so after a null result its value means nothing.
        if (lenptr) *lenptr = len;
        if (len && rioRead(r, buf, len) == 0) {
            if (plain) zfree(buf);
            else sdsfree(static_cast<sds>(buf));
            return nullptr;
        }
        return buf;
    }
    // Short strings go through the stack into an embedded object, header and text in one
    // allocation. OBJ_ENCODING_EMBSTR_SIZE_LIMIT must not grow past the 64 bytes of buf.
    if ((flags & QDB_LOAD_ENC) && len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT) {
        char buf[64];
        if (len && rioRead(r, buf, len) == 0) return nullptr;
        return createEmbeddedStringObject(buf, len);
    }
    sds s = sdstrynewlen(nullptr, len);
    if (s == nullptr) {
        logStringAllocFailure("qdbGenericLoadStringObject", len);
        return nullptr;
    }
    if (len && rioRead(r, s, len) == 0) {
        sdsfree(s);
        return nullptr;
    }
    return createObject(OBJ_STRING, s);
}

qobj *qdbLoadStringObject(rio *r) { return static_cast<qobj *>(qdbGenericLoadStringObject(r, QDB_LOAD_NONE, nullptr)); }

qobj *qdbLoadEncodedStringObject(rio *r) {
    return static_cast<qobj *>(qdbGenericLoadStringObject(r, QDB_LOAD_ENC, nullptr));
}

// The sdsstring takes over the sds. A failed read shows as a null get(), which the caller has to
// test.
sdsstring qdbLoadString(rio *r) { return sdsstring(static_cast<sds>(qdbGenericLoadStringObject(r, QDB_LOAD_SDS, nullptr))); }

// The mirror of qdbSaveDoubleValue. A length byte is at most 252 here, so the text and its
// terminator fit in buf.
int qdbLoadDoubleValue(rio *r, double *val) {
    char buf[256];
    unsigned char len;
    if (rioRead(r, &len, 1) == 0) return -1;
    switch (len) {
    case 255: *val = -INFINITY; return 0;
    case 254: *val = INFINITY; return 0;
    case 253: *val = NAN; return 0;
    default:
        if (rioRead(r, buf, len) == 0) return -1;
        buf[len] = '\0';
        // Text that does not start with a number fails the read and leaves val unset.
        if (sscanf(buf, "%lg", val) != 1) return -1;
        return 0;
    }
}

int qdbLoadBinaryDoubleValue(rio *r, double *val) {
    if (rioRead(r, val, sizeof(*val)) == 0) return -1;
    memrev64ifbe(val);
    return 0;
}

int qdbLoadBinaryFloatValue(rio *r, float *val) {
    if (rioRead(r, val, sizeof(*val)) == 0) return -1;
    memrev32ifbe(val);
    return 0;
}

// ---- The codec: value bodies ----

int qdbSaveObjectType(rio *r, const qobj *o) {
    switch (o->type) {
    case OBJ_STRING: return qdbSaveType(r, QDB_TYPE_STRING);
    case OBJ_LIST:
        if (o->encoding == OBJ_ENCODING_QUICKLIST) return qdbSaveType(r, QDB_TYPE_LIST_QUICKLIST);
        serverPanic("Unknown list encoding: %d", o->encoding);
    case OBJ_SET:
        if (o->encoding == OBJ_ENCODING_INTSET) return qdbSaveType(r, QDB_TYPE_SET_INTSET);
        if (o->encoding == OBJ_ENCODING_HT) return qdbSaveType(r, QDB_TYPE_SET);
        serverPanic("Unknown set encoding: %d", o->encoding);
    case OBJ_ZSET:
        if (o->encoding == OBJ_ENCODING_ZIPLIST) return qdbSaveType(r, QDB_TYPE_ZSET_ZIPLIST);
        if (o->encoding == OBJ_ENCODING_SKIPLIST) return qdbSaveType(r, QDB_TYPE_ZSET_2);
        serverPanic("Unknown sorted set encoding: %d", o->encoding);
    case OBJ_HASH:
        if (o->encoding == OBJ_ENCODING_ZIPLIST) return qdbSaveType(r, QDB_TYPE_HASH_ZIPLIST);
        if (o->encoding == OBJ_ENCODING_HT) return qdbSaveType(r, QDB_TYPE_HASH);
        serverPanic("Unknown hash encoding: %d", o->encoding);
    case OBJ_STREAM: return qdbSaveType(r, QDB_TYPE_STREAM_LISTPACKS);
    case OBJ_CRON: return qdbSaveType(r, QDB_TYPE_CRON);
    case OBJ_MODULE: return qdbSaveType(r, QDB_TYPE_MODULE_2);
    default:
        // A nested hash has no code. Callers refuse the value instead of ending the process.
        return -1;
    }
}

// The 16-byte raw stream ID of a PEL entry.
static ssize_t qdbSaveRawStreamID(rio *r, const unsigned char *key) { return qdbWriteRaw(r, key, sizeof(streamID)); }

// With nacks set, delivery time and count follow each ID: this is the group's list. A consumer's
// list holds bare IDs, since the loader finds the shared entry in the group's list by ID.
static ssize_t qdbSaveStreamPEL(rio *r, rax *pel, bool nacks) {
    ssize_t n, nwritten = 0;
    if ((n = qdbSaveLen(r, raxSize(pel))) == -1) return -1;
    nwritten += n;
    raxIterator ri;
    raxStart(&ri, pel);
    // Walks the tree from its smallest ID. On a failed write the iterator still has to be stopped,
    // hence the shared exit at err.
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        if ((n = qdbSaveRawStreamID(r, ri.key)) == -1) goto err;
        nwritten += n;
        if (nacks) {
            auto *nack = static_cast<streamNACK *>(ri.data);
            if ((n = qdbSaveMillisecondTime(r, nack->delivery_time)) == -1) goto err;
            nwritten += n;
            if ((n = qdbSaveLen(r, nack->delivery_count)) == -1) goto err;
            nwritten += n;
        }
    }
    raxStop(&ri);
    return nwritten;
err:
    raxStop(&ri);
    return -1;
}

// For each consumer: name, time last seen, then its pending IDs without delivery details.
static ssize_t qdbSaveStreamConsumers(rio *r, streamCG *cg) {
    ssize_t n, nwritten = 0;
    if ((n = qdbSaveLen(r, raxSize(cg->consumers))) == -1) return -1;
    nwritten += n;
    raxIterator ri;
    raxStart(&ri, cg->consumers);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        auto *consumer = static_cast<streamConsumer *>(ri.data);
        if ((n = qdbSaveRawString(r, ri.key, ri.key_len)) == -1) goto err;
        nwritten += n;
        if ((n = qdbSaveMillisecondTime(r, consumer->seen_time)) == -1) goto err;
        nwritten += n;
        if ((n = qdbSaveStreamPEL(r, consumer->pel, false)) == -1) goto err;
        nwritten += n;
    }
    raxStop(&ri);
    return nwritten;
err:
    raxStop(&ri);
    return -1;
}

// A count followed by the strings; loadStringVector reads it back.
static ssize_t qdbSaveStringVector(rio *r, const std::vector<sdsstring> &vec) {
    ssize_t n, nwritten = 0;
    if ((n = qdbSaveLen(r, vec.size())) == -1) return -1;
    nwritten += n;
    for (const sdsstring &s : vec) {
        if ((n = qdbSaveRawString(r, reinterpret_cast<const unsigned char *>(s.get()), s.size())) == -1) return -1;
        nwritten += n;
    }
    return nwritten;
}

// The job's database and single-shot flag follow its arguments, so that a restart from the
// snapshot runs the job where and as often as it was made to run. Its creator stays out:
// the file's jobs are the operator's own.
static ssize_t qdbSaveCronJob(rio *r, const qobj *o) {
    // The order here is the order loadCronJob reads: script, start time, interval, keys,
    // arguments, database, single-shot flag. A change on one side needs the same change on the
    // other.
    const cronjob *job = cronjobFromObj(o);
    ssize_t n, nwritten = 0;
    if ((n = qdbSaveRawString(r, reinterpret_cast<const unsigned char *>(job->script.get()), job->script.size())) ==
        -1)
        return -1;
    nwritten += n;
    for (uint64_t t : {job->startTime, job->interval}) {
        if (qdbSaveMillisecondTime(r, static_cast<long long>(t)) == -1) return -1;
        // Each time is a fixed eight bytes, which is why the count is added without looking at the
        // result again.
        nwritten += 8;
    }
    for (const auto *vec : {&job->veckeys, &job->vecargs}) {
        if ((n = qdbSaveStringVector(r, *vec)) == -1) return -1;
        nwritten += n;
    }
    for (uint64_t v : {static_cast<uint64_t>(job->dbNum), static_cast<uint64_t>(job->fSingleShot ? 1 : 0)}) {
        if ((n = qdbSaveLen(r, v)) == -1) return -1;
        nwritten += n;
    }
    return nwritten;
}

// Writes the listpacks by master ID, then the length and last ID, then the consumer groups.
// loadStream checks the totals against the nodes it has already read, so they come after them.
static ssize_t qdbSaveStream(rio *r, const qobj *o) {
    auto *s = static_cast<stream *>(const_cast<void *>(o->ptr()));
    ssize_t n, nwritten = 0;
    if ((n = qdbSaveLen(r, raxSize(s->rax))) == -1) return -1;
    nwritten += n;
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        auto *lp = static_cast<unsigned char *>(ri.data);
        if ((n = qdbSaveRawString(r, ri.key, ri.key_len)) == -1) goto err;
        nwritten += n;
        // The listpack goes out byte for byte as it lies in memory, compressed if that pays.
        if ((n = qdbSaveRawString(r, lp, lpBytes(lp))) == -1) goto err;
        nwritten += n;
    }
    raxStop(&ri);

    if ((n = qdbSaveLen(r, s->length)) == -1) return -1;
    nwritten += n;
    if ((n = qdbSaveLen(r, s->last_id.ms)) == -1) return -1;
    nwritten += n;
    if ((n = qdbSaveLen(r, s->last_id.seq)) == -1) return -1;
    nwritten += n;

    // A stream without groups may have a null tree, which is written as a count of 0.
    if ((n = qdbSaveLen(r, s->cgroups ? raxSize(s->cgroups) : 0)) == -1) return -1;
    nwritten += n;
    if (s->cgroups) {
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            auto *cg = static_cast<streamCG *>(ri.data);
            if ((n = qdbSaveRawString(r, ri.key, ri.key_len)) == -1) goto err;
            nwritten += n;
            if ((n = qdbSaveLen(r, cg->last_id.ms)) == -1) goto err;
            nwritten += n;
            if ((n = qdbSaveLen(r, cg->last_id.seq)) == -1) goto err;
            nwritten += n;
            // The group's pending list comes before its consumers: the loader resolves each
            // consumer's ID in that list and calls the file corrupt when it is missing.
            if ((n = qdbSaveStreamPEL(r, cg->pel, true)) == -1) goto err;
            nwritten += n;
            if ((n = qdbSaveStreamConsumers(r, cg)) == -1) goto err;
            nwritten += n;
        }
        raxStop(&ri);
    }
    return nwritten;
err:
    raxStop(&ri);
    return -1;
}

// Writes the body that belongs to the type byte of qdbSaveObjectType and returns its size, or -1
// when a write fails or the type has no form in the file.
ssize_t qdbSaveObject(rio *r, const qobj *o, const qobj *key) {
    ssize_t n, nwritten = 0;
    const void *ptr = o->ptr();
    switch (o->type) {
    case OBJ_STRING: return qdbSaveStringObject(r, o);
    case OBJ_LIST: {
        const auto *ql = static_cast<const quicklist *>(ptr);
        // The count is the number of quicklist nodes, not of list elements; loadQuicklist reads
        // one ziplist per node.
        if ((n = qdbSaveLen(r, ql->len)) == -1) return -1;
        nwritten += n;
        for (const quicklistNode *node = ql->head; node; node = node->next) {
            if (quicklistNodeIsCompressed(node)) {
                // Compressed nodes go out as they are, without a round through the compressor.
                void *data;
                // node->sz is the uncompressed size. The result looks like any string compressed
                // by qdbSaveLzfStringObject, so the loader needs no special case for it.
                size_t compress_len = quicklistGetLzf(node, &data);
                if ((n = qdbSaveLzfBlob(r, data, compress_len, node->sz)) == -1) return -1;
            } else {
                if ((n = qdbSaveRawString(r, node->zl, node->sz)) == -1) return -1;
            }
            nwritten += n;
        }
        return nwritten;
    }
    case OBJ_SET:
        if (o->encoding == OBJ_ENCODING_INTSET) {
            auto *is = static_cast<intset *>(const_cast<void *>(ptr));
            // The intset is saved as its memory block, so loading it is one read and a validation.
            return qdbSaveRawString(r, (const unsigned char *)is, intsetBlobLen(is));
        } else {
            auto *set = static_cast<dict *>(const_cast<void *>(ptr));
            if ((n = qdbSaveLen(r, dictSize(set))) == -1) return -1;
            nwritten += n;
            dictIterator *di = dictGetIterator(set);
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr) {
                sds ele = static_cast<sds>(dictGetKey(de));
                if ((n = qdbSaveRawString(r, (const unsigned char *)ele, sdslen(ele))) == -1) {
                    // Released on the failure path too, as the iterator is a heap object.
                    dictReleaseIterator(di);
                    return -1;
                }
                nwritten += n;
            }
            dictReleaseIterator(di);
            return nwritten;
        }
    case OBJ_ZSET:
        if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            auto *zl = static_cast<unsigned char *>(const_cast<void *>(ptr));
            return qdbSaveRawString(r, zl, ziplistBlobLen(zl));
        } else {
            const auto *zs = static_cast<const zset *>(ptr);
            zskiplist *zsl = zs->zsl;
            // Here the count is of elements, each followed by an eight-byte score.
            if ((n = qdbSaveLen(r, zsl->length)) == -1) return -1;
            nwritten += n;
            // From the tail: a loader inserting in this order always adds at the head of the
            // skiplist, its cheapest insertion.
            for (zskiplistNode *zn = zsl->tail; zn != nullptr; zn = zn->backward) {
                if ((n = qdbSaveRawString(r, (const unsigned char *)zn->ele, sdslen(zn->ele))) == -1) return -1;
                nwritten += n;
                if ((n = qdbSaveBinaryDoubleValue(r, zn->score)) == -1) return -1;
                nwritten += n;
            }
            return nwritten;
        }
    case OBJ_HASH:
        if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            auto *zl = static_cast<unsigned char *>(const_cast<void *>(ptr));
            return qdbSaveRawString(r, zl, ziplistBlobLen(zl));
        } else {
            auto *d = static_cast<dict *>(const_cast<void *>(ptr));
            if ((n = qdbSaveLen(r, dictSize(d))) == -1) return -1;
            nwritten += n;
            dictIterator *di = dictGetIterator(d);
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr) {
                sds field = static_cast<sds>(dictGetKey(de));
                sds value = static_cast<sds>(dictGetVal(de));
                ssize_t nf = qdbSaveRawString(r, (const unsigned char *)field, sdslen(field));
                // The value is written only if the field was. Testing nv alone then covers both
                // writes.
                ssize_t nv = nf == -1 ? -1 : qdbSaveRawString(r, (const unsigned char *)value, sdslen(value));
                if (nv == -1) {
                    dictReleaseIterator(di);
                    return -1;
                }
                nwritten += nf + nv;
            }
            dictReleaseIterator(di);
            return nwritten;
        }
    case OBJ_STREAM: return qdbSaveStream(r, o);
    case OBJ_CRON: return qdbSaveCronJob(r, o);
    case OBJ_MODULE: return qdbSaveModuleValue(r, static_cast<const moduleValue *>(ptr), key);
    default: return -1;
    }
}

// Runs the saver against a null rio, so the size includes integer and LZF savings and costs about
// as much work as saving. The type must be one that can be saved, since -1 ends the process here.
size_t qdbSavedObjectLen(const qobj *o, const qobj *key) {
    ssize_t len = qdbSaveObject(nullptr, o, key);
    serverAssert(len != -1);
    return (size_t)len;
}

// Whether blobs in the payload get the deep integrity check.
static bool qdbDeepSanitize() {
    // A yes or no in the configuration settles it. Otherwise the check is skipped for loads, for
    // the master's client and for users with the skip flag, and done for the rest.
    switch (cserver.sanitize_dump_payload) {
    case SANITIZE_DUMP_YES: return true;
    case SANITIZE_DUMP_NO: return false;
    default: break;
    }
    if (g_pserver->loading) return false;
    client *c = serverTL ? serverTL->current_client : nullptr;
    // With no client at hand the origin of the payload is unknown, so the thorough check is
    // chosen.
    if (c == nullptr) return true;
    if (c->flags & CLIENT_MASTER) return false;
    if (c->user && (c->user->flags & USER_FLAG_SANITIZE_PAYLOAD_SKIP)) return false;
    return true;
}

static sds qdbLoadSdsChecked(rio *r, size_t *lenptr) {
    return static_cast<sds>(qdbGenericLoadStringObject(r, QDB_LOAD_SDS, lenptr));
}

// A blob string as a heap buffer, or null.
static unsigned char *qdbLoadBlob(rio *r, size_t *lenptr) {
    return static_cast<unsigned char *>(qdbGenericLoadStringObject(r, QDB_LOAD_PLAIN, lenptr));
}

// Sizes the table once instead of growing it step by step. A failed allocation comes back as
// false, with the report already made; the caller still frees its object.
static bool presizeDict(dict *d, uint64_t len) {
    if (dictTryExpand(d, len) != DICT_OK) {
        qdbReportCorruptQDB("OOM in dictTryExpand %llu", (unsigned long long)len);
        return false;
    }
    return true;
}

// A count field that claims more items than the stream can still hold fails before any
// table is sized for it.
static bool countFits(rio *r, uint64_t len) { return rioCanHold(r, len); }

// The oldest list form, one string per element. For a count of 0, empty is set along with the null
// result, so that qdbLoadObject can tell an empty value from a broken one.
static qobj *loadList(rio *r, int *empty) {
    uint64_t len = qdbLoadLen(r, nullptr);
    if (len == QDB_LENERR) return nullptr;
    if (len == 0) {
        *empty = 1;
        return nullptr;
    }
    qobj *o = createQuicklistObject();
    quicklistSetOptions(static_cast<quicklist *>(o->m_ptr), g_pserver->list_max_ziplist_size, g_pserver->list_compress_depth);
    while (len--) {
        size_t slen;
        sds ele = qdbLoadSdsChecked(r, &slen);
        if (ele == nullptr) {
            decrRefCount(o);
            return nullptr;
        }
        quicklistPushTail(static_cast<quicklist *>(o->m_ptr), ele, slen);
        // The push copied the bytes into a ziplist, so the string read is released here.
        sdsfree(ele);
    }
    return o;
}

// Chooses the encoding from the count, then corrects it from the content: a small set starts as an
// intset and becomes a table at the first member that is not an integer.
static qobj *loadSet(rio *r, int *empty) {
    uint64_t len = qdbLoadLen(r, nullptr);
    if (len == QDB_LENERR) return nullptr;
    if (len == 0) {
        *empty = 1;
        return nullptr;
    }
    if (!countFits(r, len)) return nullptr;
    qobj *o;
    // The configured limit is capped at 2^30 entries so that a very large setting cannot lead to
    // an intset beyond that.
    uint64_t maxIntset = g_pserver->set_max_intset_entries < (1ULL << 30) ? g_pserver->set_max_intset_entries : (1ULL << 30);
    if (len > maxIntset) {
        o = createSetObject();
        if (len > DICT_HT_INITIAL_SIZE && !presizeDict(static_cast<dict *>(o->m_ptr), len)) {
            decrRefCount(o);
            return nullptr;
        }
    } else {
        o = createIntsetObject();
    }
    for (uint64_t i = 0; i < len; i++) {
        size_t slen;
        sds ele = qdbLoadSdsChecked(r, &slen);
        if (ele == nullptr) {
            decrRefCount(o);
            return nullptr;
        }
        long long llval;
        if (o->encoding == OBJ_ENCODING_INTSET) {
            if (isSdsRepresentableAsLongLong(ele, &llval) == C_OK) {
                uint8_t success;
                o->m_ptr = intsetAdd(static_cast<intset *>(o->m_ptr), llval, &success);
                sdsfree(ele);
                // intsetAdd reports a member already present. A writer does not repeat members, so
                // a duplicate means a damaged file.
                if (!success) {
                    qdbReportCorruptQDB("Duplicate set members detected");
                    decrRefCount(o);
                    return nullptr;
                }
                continue;
            }
            // With the members 1, 2 and x, the first two are in the intset when x arrives. The
            // conversion moves them into a table, and x is then added below like later members.
            setTypeConvert(o, OBJ_ENCODING_HT);
            if (!presizeDict(static_cast<dict *>(o->m_ptr), len)) {
                sdsfree(ele);
                decrRefCount(o);
                return nullptr;
            }
        }
        // On success the table owns ele; on failure it is still ours, so it is freed before the
        // set.
        if (dictAdd(static_cast<dict *>(o->m_ptr), ele, nullptr) != DICT_OK) {
            qdbReportCorruptQDB("Duplicate set members detected");
            sdsfree(ele);
            decrRefCount(o);
            return nullptr;
        }
    }
    return o;
}

// Reads both entry-by-entry forms, which differ only in how a score is stored: eight binary bytes
// for QDB_TYPE_ZSET_2, printed text for the older type.
static qobj *loadZset(rio *r, int type, int *empty) {
    uint64_t len = qdbLoadLen(r, nullptr);
    if (len == QDB_LENERR) return nullptr;
    if (len == 0) {
        *empty = 1;
        return nullptr;
    }
    if (!countFits(r, len)) return nullptr;
    qobj *o = createZsetObject();
    auto *zs = static_cast<zset *>(o->m_ptr);
    if (len > DICT_HT_INITIAL_SIZE && !presizeDict(zs->dict, len)) {
        decrRefCount(o);
        return nullptr;
    }
    // Tracked while reading, because the choice of the compact encoding at the end depends on the
    // longest and on the total element size.
    size_t maxelelen = 0, totelelen = 0;
    while (len--) {
        size_t slen;
        sds ele = qdbLoadSdsChecked(r, &slen);
        if (ele == nullptr) {
            decrRefCount(o);
            return nullptr;
        }
        double score;
        int rc = type == QDB_TYPE_ZSET_2 ? qdbLoadBinaryDoubleValue(r, &score) : qdbLoadDoubleValue(r, &score);
        // NaN has no place in the skiplist's order, so it is refused. The report is made only when
        // the read itself worked; a short read is left to the caller.
        if (rc == -1 || std::isnan(score)) {
            if (rc != -1) qdbReportCorruptQDB("Zset with NAN score detected");
            sdsfree(ele);
            decrRefCount(o);
            return nullptr;
        }
        // Checked before the skiplist insertion, which does not look for duplicates and would end
        // up with an element that the dict has only once.
        if (dictFind(zs->dict, ele) != nullptr) {
            qdbReportCorruptQDB("Duplicate zset fields detected");
            sdsfree(ele);
            decrRefCount(o);
            return nullptr;
        }
        if (sdslen(ele) > maxelelen) maxelelen = sdslen(ele);
        totelelen += sdslen(ele);
        // Skiplist and dict share the one sds and the one score: the dict's value points into the
        // skiplist node. From here on ele belongs to the sorted set.
        zskiplistNode *znode = zslInsert(zs->zsl, score, ele);
        dictAdd(zs->dict, ele, &znode->score);
    }
    // The set was built as a skiplist for simple insertion and is converted once its size is
    // known. All three limits must hold, the last of which keeps the total of the elements at or
    // below 2^30 bytes.
    if (zsetLength(o) <= g_pserver->zset_max_ziplist_entries && maxelelen <= g_pserver->zset_max_ziplist_value &&
        totelelen <= (1ULL << 30))
        zsetConvert(o, OBJ_ENCODING_ZIPLIST);
    return o;
}

// Starts as a ziplist unless the count alone rules it out, and moves to a table when a pair is too
// long for the compact form.
static qobj *loadHash(rio *r, int *empty) {
    uint64_t len = qdbLoadLen(r, nullptr);
    if (len == QDB_LENERR) return nullptr;
    if (len == 0) {
        *empty = 1;
        return nullptr;
    }
    if (!countFits(r, len)) return nullptr;
    qobj *o = createHashObject();
    if (len > g_pserver->hash_max_ziplist_entries) {
        hashTypeConvert(o, OBJ_ENCODING_HT);
        if (len > DICT_HT_INITIAL_SIZE && !presizeDict(static_cast<dict *>(o->m_ptr), len)) {
            decrRefCount(o);
            return nullptr;
        }
    }
    while (len--) {
        sds field = qdbLoadSdsChecked(r, nullptr);
        // The value is read only after a good field, so one null test covers both. sdsfree accepts
        // a null field.
        sds value = field ? qdbLoadSdsChecked(r, nullptr) : nullptr;
        if (value == nullptr) {
            sdsfree(field);
            decrRefCount(o);
            return nullptr;
        }
        if (o->encoding == OBJ_ENCODING_ZIPLIST &&
            (sdslen(field) > g_pserver->hash_max_ziplist_value || sdslen(value) > g_pserver->hash_max_ziplist_value ||
             !ziplistSafeToAdd(static_cast<unsigned char *>(o->m_ptr), sdslen(field) + sdslen(value)))) {
            // After the conversion the table is sized for what is still to come. len was already
            // lowered for this pair, so len + 1 counts it in.
            hashTypeConvert(o, OBJ_ENCODING_HT);
            if (len > DICT_HT_INITIAL_SIZE && !presizeDict(static_cast<dict *>(o->m_ptr), len + 1)) {
                sdsfree(field);
                sdsfree(value);
                decrRefCount(o);
                return nullptr;
            }
        }
        // A repeated field would be a silent overwrite; in a ziplist, a later panic.
        if (hashTypeExists(o, field)) {
            qdbReportCorruptQDB(o->encoding == OBJ_ENCODING_ZIPLIST ? "Hash with dup elements" : "Duplicate hash fields detected");
            sdsfree(field);
            sdsfree(value);
            decrRefCount(o);
            return nullptr;
        }
        // Both strings pass to the hash with the TAKE flags, so they must not be freed or used
        // afterwards.
        hashTypeSet(o, field, value, HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
    }
    return o;
}

// Each item is a whole ziplist that becomes one node without being unpacked, which makes this much
// cheaper than loadList.
static qobj *loadQuicklist(rio *r, bool deep, int *empty) {
    uint64_t len = qdbLoadLen(r, nullptr);
    if (len == QDB_LENERR) return nullptr;
    if (len == 0) {
        *empty = 1;
        return nullptr;
    }
    qobj *o = createQuicklistObject();
    auto *ql = static_cast<quicklist *>(o->m_ptr);
    quicklistSetOptions(ql, g_pserver->list_max_ziplist_size, g_pserver->list_compress_depth);
    while (len--) {
        size_t blen;
        unsigned char *zl = qdbLoadBlob(r, &blen);
        if (zl == nullptr) {
            decrRefCount(o);
            return nullptr;
        }
        if (deep) g_pserver->stat_dump_payload_sanitizations++;
        // A node counts its entries in 16 bits: a longer ziplist cannot become one node.
        if (blen <= 10 || !ziplistValidateIntegrity(zl, blen, deep, nullptr, nullptr) || ziplistLen(zl) > UINT16_MAX) {
            qdbReportCorruptQDB("Ziplist integrity check failed.");
            zfree(zl);
            decrRefCount(o);
            return nullptr;
        }
        // An empty ziplist inside a list is dropped rather than refused, which keeps empty nodes
        // out of the quicklist.
        if (ziplistLen(zl) == 0) {
            zfree(zl);
            continue;
        }
        quicklistAppendZiplist(ql, zl);
    }
    // If the dropped nodes were all there was, the key counts as empty, just like a count of 0.
    if (quicklistCount(ql) == 0) {
        decrRefCount(o);
        *empty = 1;
        return nullptr;
    }
    return o;
}

// Fills the group's pending list first, with entries that have no consumer yet.
// loadStreamConsumers gives them their owners and checks that none was left out.
static bool loadStreamPEL(rio *r, streamCG *cg) {
    uint64_t pel_size = qdbLoadLen(r, nullptr);
    if (pel_size == QDB_LENERR) {
        qdbReportReadError("Stream PEL size loading failed.");
        return false;
    }
    while (pel_size--) {
        unsigned char rawid[sizeof(streamID)];
        if (rioRead(r, rawid, sizeof(rawid)) == 0) {
            qdbReportReadError("Stream PEL ID loading failed.");
            return false;
        }
        streamNACK *nack = streamCreateNACK(nullptr);
        nack->delivery_time = qdbLoadMillisecondTime(r, 0);
        nack->delivery_count = qdbLoadLen(r, nullptr);
        // One test covers both reads above, because a failed read leaves the error flag set on the
        // rio. The values themselves could be legitimate.
        if (rioGetReadError(r)) {
            qdbReportReadError("Stream PEL NACK loading failed.");
            streamFreeNACK(nack);
            return false;
        }
        // Until the insertion succeeds the entry belongs to this function, so it is freed here.
        // Afterwards it goes with the group, and with the stream object that the caller drops on
        // failure.
        if (!raxTryInsert(cg->pel, rawid, sizeof(rawid), nack, nullptr)) {
            qdbReportCorruptQDB("Duplicated global PEL entry loading stream consumer group");
            streamFreeNACK(nack);
            return false;
        }
    }
    return true;
}

static bool loadStreamConsumers(rio *r, streamCG *cg, bool deep) {
    uint64_t consumers_num = qdbLoadLen(r, nullptr);
    if (consumers_num == QDB_LENERR) {
        qdbReportReadError("Stream consumers num loading failed.");
        return false;
    }
    while (consumers_num--) {
        sds cname = qdbLoadSdsChecked(r, nullptr);
        if (cname == nullptr) {
            qdbReportReadError("Error reading the consumer name from Stream group.");
            return false;
        }
        streamConsumer *consumer = streamLookupConsumer(cg, cname, SLC_NO_REFRESH, nullptr);
        // The lookup made its own copy of the name, so the string can go before the remaining
        // fields are read.
        sdsfree(cname);
        consumer->seen_time = qdbLoadMillisecondTime(r, 0);
        if (rioGetReadError(r)) {
            qdbReportReadError("Stream short read reading seen time.");
            return false;
        }
        uint64_t pel_size = qdbLoadLen(r, nullptr);
        if (pel_size == QDB_LENERR) {
            qdbReportReadError("Stream consumer PEL num loading failed.");
            return false;
        }
        while (pel_size--) {
            unsigned char rawid[sizeof(streamID)];
            if (rioRead(r, rawid, sizeof(rawid)) == 0) {
                qdbReportReadError("Stream short read reading PEL streamID.");
                return false;
            }
            // The consumer's list stores the same NACK object as the group's list, not a copy, so
            // a change of owner or delivery count is seen from both.
            void *found = raxFind(cg->pel, rawid, sizeof(rawid));
            if (found == raxNotFound) {
                qdbReportCorruptQDB("Consumer entry not found in group global PEL");
                return false;
            }
            auto *nack = static_cast<streamNACK *>(found);
            // A repeated ID within one consumer. The check of the owner below catches the same ID
            // under two different consumers.
            if (!raxTryInsert(consumer->pel, rawid, sizeof(rawid), nack, nullptr)) {
                qdbReportCorruptQDB("Duplicated consumer PEL entry  loading a stream consumer group");
                return false;
            }
            // One owner: acknowledging frees the entry through its owner's list alone, so a
            // second consumer would keep a dangling one.
            if (nack->consumer != nullptr) {
                qdbReportCorruptQDB("Stream PEL entry owned by two consumers");
                return false;
            }
            nack->consumer = consumer;
        }
    }
    // Every pending entry must have an owner, or XCLAIM and XACK meet a null consumer. An
    // owner is also required of an entry named twice, so the check runs without deep too.
    (void)deep;
    raxIterator ri;
    raxStart(&ri, cg->pel);
    raxSeek(&ri, "^", nullptr, 0);
    // A final walk over the group's list: an entry no consumer claimed still has the null consumer
    // that loadStreamPEL gave it.
    while (raxNext(&ri)) {
        if (static_cast<streamNACK *>(ri.data)->consumer == nullptr) {
            raxStop(&ri);
            qdbReportCorruptQDB("Stream CG PEL entry without consumer");
            return false;
        }
    }
    raxStop(&ri);
    return true;
}

// Reads the nodes, the totals and the groups in the order qdbSaveStream wrote them. The object is
// created up front, so dropping it on an error also frees the parts already attached.
static qobj *loadStream(rio *r, bool deep) {
    qobj *o = createStreamObject();
    auto *s = static_cast<stream *>(o->m_ptr);
    uint64_t listpacks = qdbLoadLen(r, nullptr);
    if (listpacks == QDB_LENERR) {
        qdbReportReadError("Stream listpacks len loading failed.");
        decrRefCount(o);
        return nullptr;
    }
    while (listpacks--) {
        size_t keylen;
        sds nodekey = qdbLoadSdsChecked(r, &keylen);
        if (nodekey == nullptr) {
            qdbReportReadError("Stream master ID loading failed: invalid encoding or I/O error.");
            decrRefCount(o);
            return nullptr;
        }
        // Nodes are keyed by a raw stream ID. The insertion below reads exactly sizeof(streamID)
        // bytes from the key, so a shorter one must not get that far.
        if (keylen != sizeof(streamID)) {
            qdbReportCorruptQDB("Stream node key entry is not the size of a stream ID");
            sdsfree(nodekey);
            decrRefCount(o);
            return nullptr;
        }
        size_t lplen;
        unsigned char *lp = qdbLoadBlob(r, &lplen);
        if (lp == nullptr) {
            qdbReportReadError("Stream listpacks loading failed.");
            sdsfree(nodekey);
            decrRefCount(o);
            return nullptr;
        }
        if (deep) g_pserver->stat_dump_payload_sanitizations++;
        if (!streamValidateListpackIntegrity(lp, lplen, deep)) {
            qdbReportCorruptQDB("Stream listpack integrity check failed.");
            sdsfree(nodekey);
            zfree(lp);
            decrRefCount(o);
            return nullptr;
        }
        // The writer removes a node with its last entry, so an empty listpack is a sign of damage;
        // the length check further down also counts on every node holding something.
        if (lpFirst(lp) == nullptr) {
            qdbReportCorruptQDB("Empty listpack inside stream");
            sdsfree(nodekey);
            zfree(lp);
            decrRefCount(o);
            return nullptr;
        }
        // On success the tree owns lp, while the key's bytes are copied. That is why nodekey is
        // freed either way and lp only when the key was already there.
        int inserted = raxTryInsert(s->rax, (unsigned char *)nodekey, sizeof(streamID), lp, nullptr);
        sdsfree(nodekey);
        if (!inserted) {
            qdbReportCorruptQDB("Listpack re-added with existing key");
            zfree(lp);
            decrRefCount(o);
            return nullptr;
        }
    }
    s->length = qdbLoadLen(r, nullptr);
    s->last_id.ms = qdbLoadLen(r, nullptr);
    s->last_id.seq = qdbLoadLen(r, nullptr);
    // One look at the error flag stands for the three reads above.
    if (rioGetReadError(r)) {
        qdbReportReadError("Stream object metadata loading failed.");
        decrRefCount(o);
        return nullptr;
    }
    // Every node holds a live entry: the length is at least the node count, and 0 without
    // nodes. Reads trust it (a length with no live entry behind it is a panic) and the check
    // costs nothing, so it holds without the deep checks too.
    const uint64_t nodes = raxSize(s->rax);
    if (nodes == 0 ? s->length != 0 : s->length < nodes) {
        qdbReportCorruptQDB("Stream length %llu inconsistent with its %llu nodes", (unsigned long long)s->length,
                            (unsigned long long)nodes);
        decrRefCount(o);
        return nullptr;
    }
    // Needs the length and the last ID, so it runs after them and not per listpack.
    if (deep && !streamValidateNodes(s)) {
        qdbReportCorruptQDB("Stream entries disagree with its length or last ID");
        decrRefCount(o);
        return nullptr;
    }
    uint64_t cgroups_count = qdbLoadLen(r, nullptr);
    if (cgroups_count == QDB_LENERR) {
        qdbReportReadError("Stream cgroup count loading failed.");
        decrRefCount(o);
        return nullptr;
    }
    while (cgroups_count--) {
        sds cgname = qdbLoadSdsChecked(r, nullptr);
        if (cgname == nullptr) {
            qdbReportReadError("Error reading the consumer group name from Stream");
            decrRefCount(o);
            return nullptr;
        }
        streamID cg_id;
        cg_id.ms = qdbLoadLen(r, nullptr);
        cg_id.seq = qdbLoadLen(r, nullptr);
        // Tested before the group is created, so that a truncated ID does not become part of a
        // group.
        if (rioGetReadError(r)) {
            qdbReportReadError("Stream cgroup ID loading failed.");
            sdsfree(cgname);
            decrRefCount(o);
            return nullptr;
        }
        streamCG *cg = streamCreateCG(s, cgname, sdslen(cgname), &cg_id);
        // Null means the name is taken. The name is still needed for the report, so it is freed
        // after it.
        if (cg == nullptr) {
            qdbReportCorruptQDB("Duplicated consumer group name %s", cgname);
            sdsfree(cgname);
            decrRefCount(o);
            return nullptr;
        }
        sdsfree(cgname);
        // The consumers refer to entries of the pending list, so the order of the two calls
        // matters. The group is already attached to the stream and goes with it.
        if (!loadStreamPEL(r, cg) || !loadStreamConsumers(r, cg, deep)) {
            decrRefCount(o);
            return nullptr;
        }
    }
    return o;
}

// The compact blob types of older writers (and of this one, for sets, sorted sets and hashes).
static qobj *loadBlobValue(rio *r, int type, bool deep, int *empty) {
    size_t blen;
    unsigned char *blob = qdbLoadBlob(r, &blen);
    if (blob == nullptr) return nullptr;
    if (deep) g_pserver->stat_dump_payload_sanitizations++;
    qobj *o = nullptr;
    // A case that keeps the blob as the value's own memory returns directly. A case that leaves by
    // break falls to the zfree below, with o null for a failure or an empty value.
    switch (type) {
    case QDB_TYPE_ZSET_ZIPLIST:
        if (!zsetZiplistValidateIntegrity(blob, blen, deep)) {
            qdbReportCorruptQDB("Zset ziplist integrity check failed.");
            break;
        }
        if (ziplistLen(blob) == 0) {
            *empty = 1;
            break;
        }
        o = createObject(OBJ_ZSET, blob);
        o->encoding = OBJ_ENCODING_ZIPLIST;
        // The limits may differ from those the file was written under, so a ziplist with too many
        // entries for this configuration is unpacked now.
        if (zsetLength(o) > g_pserver->zset_max_ziplist_entries) zsetConvert(o, OBJ_ENCODING_SKIPLIST);
        return o;
    case QDB_TYPE_HASH_ZIPLIST:
        if (!hashZiplistValidateIntegrity(blob, blen, deep)) {
            qdbReportCorruptQDB("Hash ziplist integrity check failed.");
            break;
        }
        if (ziplistLen(blob) == 0) {
            *empty = 1;
            break;
        }
        o = createObject(OBJ_HASH, blob);
        o->encoding = OBJ_ENCODING_ZIPLIST;
        if (hashTypeLength(o) > g_pserver->hash_max_ziplist_entries) hashTypeConvert(o, OBJ_ENCODING_HT);
        return o;
    case QDB_TYPE_LIST_ZIPLIST:
        if (blen <= 10 || !ziplistValidateIntegrity(blob, blen, deep, nullptr, nullptr)) {
            qdbReportCorruptQDB("List ziplist integrity check failed.");
            break;
        }
        if (ziplistLen(blob) == 0) {
            *empty = 1;
            break;
        }
        // The old list form is one ziplist for the whole list. Its values are appended one by one,
        // so that they spread over nodes of the configured size.
        o = createQuicklistObject();
        quicklistSetOptions(static_cast<quicklist *>(o->m_ptr), g_pserver->list_max_ziplist_size, g_pserver->list_compress_depth);
        quicklistAppendValuesFromZiplist(static_cast<quicklist *>(o->m_ptr), blob);
        return o;
    case QDB_TYPE_SET_INTSET:
        if (!intsetValidateIntegrity(blob, blen, deep)) {
            qdbReportCorruptQDB("Intset integrity check failed.");
            break;
        }
        o = createObject(OBJ_SET, blob);
        o->encoding = OBJ_ENCODING_INTSET;
        // As for ziplists, the blob is kept if it is within this server's limit and turned into a
        // table otherwise.
        if (intsetLen(static_cast<intset *>(o->m_ptr)) > g_pserver->set_max_intset_entries) setTypeConvert(o, OBJ_ENCODING_HT);
        return o;
    case QDB_TYPE_HASH_ZIPMAP: {
        // The full check runs whatever deep says, since the walk below relies on the lengths
        // stored in the zipmap.
        if (!zipmapValidateIntegrity(blob, blen, 1)) {
            qdbReportCorruptQDB("Zipmap integrity check failed.");
            break;
        }
        o = createHashObject();
        unsigned char *zi = zipmapRewind(blob);
        unsigned char *fstr, *vstr;
        unsigned int flen, vlen;
        while ((zi = zipmapNext(zi, &fstr, &flen, &vstr, &vlen)) != nullptr) {
            sds field = sdsnewlen(fstr, flen);
            // The pair is refused when the field is already there or when the ziplist could not
            // take the added bytes. In that case o becomes null and the loop ends.
            if (hashTypeExists(o, field) || !ziplistSafeToAdd(static_cast<unsigned char *>(o->m_ptr), flen + vlen)) {
                qdbReportCorruptQDB("Hash zipmap with dup elements, or big length (%u)", flen);
                sdsfree(field);
                decrRefCount(o);
                o = nullptr;
                break;
            }
            // Field and value are copies, so the zipmap can be freed at the end although the hash
            // lives on.
            hashTypeSet(o, field, sdsnewlen(vstr, vlen), HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
        }
        if (o != nullptr && o->encoding == OBJ_ENCODING_ZIPLIST && hashTypeLength(o) > g_pserver->hash_max_ziplist_entries)
            hashTypeConvert(o, OBJ_ENCODING_HT);
        break;
    }
    }
    zfree(blob);
    return o;
}

static bool loadStringVector(rio *r, std::vector<sdsstring> *pvec) {
    const uint64_t len = qdbLoadLen(r, nullptr);
    if (len == QDB_LENERR || !countFits(r, len)) return false;
    // The count has passed countFits, so the memory reserved is in proportion to what the stream
    // can hold.
    pvec->reserve(len);
    for (uint64_t i = 0; i < len; i++) {
        sds s = qdbLoadSdsChecked(r, nullptr);
        if (s == nullptr) return false;
        // The vector's element takes over the sds. On a later failure the strings read so far go
        // with the vector's owner.
        pvec->emplace_back(s);
    }
    return true;
}

static qobj *loadCronJob(rio *r) {
    // Held by a unique_ptr until the last check, so each early return frees the job with what it
    // has gathered.
    auto job = std::make_unique<cronjob>();
    sds script = qdbLoadSdsChecked(r, nullptr);
    if (script == nullptr) return nullptr;
    job->script = sdsstring(script);
    const long long startTime = qdbLoadMillisecondTime(r, QDB_VERSION);
    const long long interval = qdbLoadMillisecondTime(r, QDB_VERSION);
    // Checked before the values are used, as the failure value of a time could be a real one.
    if (rioGetReadError(r)) return nullptr;
    job->startTime = static_cast<uint64_t>(startTime);
    job->interval = static_cast<uint64_t>(interval);
    if (!loadStringVector(r, &job->veckeys) || !loadStringVector(r, &job->vecargs)) return nullptr;
    const uint64_t dbNum = qdbLoadLen(r, nullptr);
    const uint64_t fSingleShot = qdbLoadLen(r, nullptr);
    if (dbNum == QDB_LENERR || fSingleShot == QDB_LENERR) return nullptr;
    // An interval of 0 would mean a job that is due without pause, and dbNum is narrowed to int
    // below. A value that fails here is corrupt, not merely short.
    if (job->interval == 0 || dbNum > INT_MAX || fSingleShot > 1) {
        qdbReportCorruptQDB("Invalid scheduled job: interval %llu, database %llu, single-shot %llu",
                            static_cast<unsigned long long>(job->interval), static_cast<unsigned long long>(dbNum),
                            static_cast<unsigned long long>(fSingleShot));
        return nullptr;
    }
    job->dbNum = static_cast<int>(dbNum);
    job->fSingleShot = fSingleShot == 1;
    return createCronObject(job.release());
}

// Reads and drops the items of a module's value up to its end marker, so the checker can move past
// it without the module. Each item is an opcode followed by data of the kind it names.
qobj *qdbLoadCheckModuleValue(rio *r, const char *modulename) {
    for (;;) {
        const uint64_t opcode = qdbLoadLen(r, nullptr);
        // A failed opcode read ends the walk: taken for an unknown opcode it would loop forever.
        if (opcode == QDB_LENERR || rioGetReadError(r)) {
            qdbReportCorruptQDB("Error reading opcode from module %s value", modulename);
            return nullptr;
        }
        if (opcode == QDB_MODULE_OPCODE_EOF) break;
        if (opcode == QDB_MODULE_OPCODE_SINT || opcode == QDB_MODULE_OPCODE_UINT) {
            uint64_t len;
            // Integers are stored in the length encoding; the value read is discarded.
            if (qdbLoadLenByRef(r, nullptr, &len) == -1) {
                qdbReportCorruptQDB("Error reading integer from module %s value", modulename);
                return nullptr;
            }
        } else if (opcode == QDB_MODULE_OPCODE_STRING) {
            qobj *o = static_cast<qobj *>(qdbGenericLoadStringObject(r, QDB_LOAD_NONE, nullptr));
            if (o == nullptr) {
                qdbReportCorruptQDB("Error reading string from module %s value", modulename);
                return nullptr;
            }
            decrRefCount(o);
        } else if (opcode == QDB_MODULE_OPCODE_FLOAT) {
            float val;
            if (qdbLoadBinaryFloatValue(r, &val) == -1) {
                qdbReportCorruptQDB("Error reading float from module %s value", modulename);
                return nullptr;
            }
        } else if (opcode == QDB_MODULE_OPCODE_DOUBLE) {
            double val;
            if (qdbLoadBinaryDoubleValue(r, &val) == -1) {
                qdbReportCorruptQDB("Error reading double from module %s value", modulename);
                return nullptr;
            }
        }
    }
    // A placeholder object, so that the caller sees a successful load. The checker has no use for
    // the content.
    return createStringObject("module-dummy-value", 18);
}

// error tells two kinds of null apart: 1 for a value with no elements, which the loader skips, and
// 2 for a value that could not be read, which ends the load. It is 0 on success.
qobj *qdbLoadObject(int type, rio *r, sds key, int *error, uint64_t mvcc_tstamp) {
    int empty = 0;
    bool deep = qdbDeepSanitize();
    qobj *o = nullptr;
    if (error) *error = 0;

    switch (type) {
    case QDB_TYPE_STRING:
        o = qdbLoadEncodedStringObject(r);
        // Gives the string the most compact encoding, such as an integer for a text of digits. The
        // result replaces o, as the original may have been released.
        if (o) o = tryObjectEncoding(o);
        break;
    case QDB_TYPE_LIST: o = loadList(r, &empty); break;
    case QDB_TYPE_SET: o = loadSet(r, &empty); break;
    case QDB_TYPE_ZSET:
    case QDB_TYPE_ZSET_2: o = loadZset(r, type, &empty); break;
    case QDB_TYPE_HASH: o = loadHash(r, &empty); break;
    case QDB_TYPE_HASH_ZIPMAP:
    case QDB_TYPE_LIST_ZIPLIST:
    case QDB_TYPE_SET_INTSET:
    case QDB_TYPE_ZSET_ZIPLIST:
    case QDB_TYPE_HASH_ZIPLIST: o = loadBlobValue(r, type, deep, &empty); break;
    case QDB_TYPE_LIST_QUICKLIST: o = loadQuicklist(r, deep, &empty); break;
    case QDB_TYPE_STREAM_LISTPACKS: o = loadStream(r, deep); break;
    case QDB_TYPE_MODULE:
    case QDB_TYPE_MODULE_2: {
        if (qdbCheckMode && type == QDB_TYPE_MODULE_2) {
            // The checker has no module: the self-describing second form is walked, not loaded.
            const uint64_t moduleid = qdbLoadLen(r, nullptr);
            // A failed read would otherwise turn QDB_LENERR into a module name.
            if (rioGetReadError(r)) {
                qdbReportReadError("Short read module id");
                break;
            }
            char name[10];
            moduleTypeNameByID(name, moduleid);
            o = qdbLoadCheckModuleValue(r, name);
            break;
        }
        o = qdbLoadModuleValue(r, type, key, (r->flags & RIO_FLAG_DUMP_PAYLOAD) != 0);
        break;
    }
    case QDB_TYPE_CRON: o = loadCronJob(r); break;
    default: qdbReportReadError("Unknown QDB encoding type %d", type); break;
    }

    if (o == nullptr) {
        // empty was set by the type's loader next to its null result; without it the null means a
        // read error or corruption.
        if (error) *error = empty ? 1 : 2;
        return nullptr;
    }
    // The expiry is not part of the body. The loader reads it separately and hands it over with
    // the key, so a new object must not carry the mark yet.
    serverAssert(!o->FExpires());
    if (g_pserver->fActiveReplica) setMvccTstamp(o, mvcc_tstamp);
    return o;
}

// ---- Replication facts ----

sds catReplMasters(sds buf, const std::vector<MasterSaveInfo> &masters) {
    // Appends one entry per master, as "replid:offset:host:port:db;". parseReplMasters takes these
    // entries apart again, so the two must change together.
    for (const MasterSaveInfo &m : masters)
        buf = sdscatprintf(buf, "%s:%lld:%s:%d:%d;", m.master_replid, m.master_initial_offset, m.masterhost.get(),
                           m.masterport, m.selected_db);
    return buf;
}

// Fills rsi and returns it, or null when there is nothing valid to record. With a null result a
// save through qdbSaveRio leaves out the replication fields and the cached scripts.
qdbSaveInfo *qdbPopulateSaveInfo(qdbSaveInfo *rsi) {
    serverAssert(GlobalLocksAcquired());
    *rsi = qdbSaveInfo();
    // The ID and offset are taken at one moment under the global lock, so they describe the same
    // point in the stream.
    memcpy(rsi->repl_id, g_pserver->replid, sizeof(rsi->repl_id));
    rsi->master_repl_offset = g_pserver->master_repl_offset;
    if (g_pserver->fActiveReplica) {
        // An active replica always carries its facts, with one record per master.
        listIter li;
        listRewind(g_pserver->masters, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            const quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(ln));
            // An entry without a host names no master that could be reconnected to.
            if (mi->masterhost == nullptr) continue;
            MasterSaveInfo msi;
            msi.masterhost = sdsstring(sdsdup(mi->masterhost));
            msi.masterport = mi->masterport;
            // The live link has the newest facts, the cached one those from before it dropped.
            // With neither, the ID falls back to the master record, and offset and database keep
            // their initial values.
            const client *link = mi->master != nullptr ? mi->master : mi->cached_master;
            const char *replid = link != nullptr ? link->repl.replid : mi->master_replid;
            memcpy(msi.master_replid, replid, sizeof(msi.master_replid));
            if (link != nullptr) {
                msi.master_initial_offset = link->repl.reploff;
                msi.selected_db = link->db != nullptr ? link->db->id : 0;
            }
            rsi->vecmastersaveinfo.push_back(std::move(msi));
        }
        // -1 means that no database has been selected in the stream to the replicas yet; 0 is
        // recorded in its place.
        rsi->repl_stream_db = g_pserver->slaveseldb == -1 ? 0 : g_pserver->slaveseldb;
        return rsi;
    }
    if (listLength(g_pserver->masters) != 0) {
        // A replica's facts are those of its link: what it applied, and where the stream stood.
        const quarvMaster *mi = static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters)));
        const client *link = mi->master != nullptr ? mi->master : mi->cached_master;
        // Without a link that has a database the position in the stream is unknown, so no facts
        // are recorded rather than wrong ones.
        if (link == nullptr || link->db == nullptr) return nullptr;
        rsi->repl_stream_db = link->db->id;
        return rsi;
    }
    // A master records its facts only while it has a backlog, since without one a replica could
    // not continue from the offset.
    if (g_pserver->repl_backlog != nullptr) {
        rsi->repl_stream_db = g_pserver->slaveseldb == -1 ? 0 : g_pserver->slaveseldb;
        return rsi;
    }
    return nullptr;
}

// ---- Loading state ----

const char *qdbFileBeingLoaded = nullptr;

namespace {
// A long load says how far it got this often, in ms.
constexpr long long kLoadingLogIntervalMs = 3000;
// When the load in progress last said so. The loading thread's alone, under the global lock.
long long s_mstimeLoadingLogged = 0;
}  // namespace

// Sets the state that reports, progress logs and clients' commands depend on. stopLoading must
// follow on each path that does not end the process.
void startLoading(size_t size, int flags) {
    // 2 marks a load from the master and 1 all others; plain truth tests treat both as loading.
    g_pserver->loading = (flags & QDB_LOAD_FROM_MASTER) ? 2 : 1;
    g_pserver->loading_start_time = time(nullptr);
    g_pserver->loading_loaded_bytes = 0;
    g_pserver->loading_total_bytes = static_cast<off_t>(size);
    g_pserver->loading_qdb_used_mem = 0;
    s_mstimeLoadingLogged = mstime();
    blockingOperationStarts();
    // The preamble flag is tested first, so a load with both flags is announced to modules as an
    // append-only file load.
    const int subid = (flags & QDB_LOAD_AOF_PREAMBLE)  ? MODULE_SUBEVENT_LOADING_AOF_START
                      : (flags & QDB_LOAD_FROM_MASTER) ? MODULE_SUBEVENT_LOADING_REPL_START
                                                       : MODULE_SUBEVENT_LOADING_QDB_START;
    moduleHooksFireServerEvent(MODULE_EVENT_LOADING, subid, nullptr);
}

void startLoadingFile(FILE *fp, const char *filename, int flags) {
    struct stat sb;
    // With an unknown size the total stays 0, and loadingEstimate turns to the memory figure from
    // the file instead.
    if (fstat(fileno(fp), &sb) == -1) sb.st_size = 0;
    // Keeps the caller's pointer, so the name must stay valid until stopLoading clears it.
    qdbFileBeingLoaded = filename;
    startLoading(static_cast<size_t>(sb.st_size), flags);
}

// With total 1000, loaded 250 and elapsed 5 the result is 25 percent and 750 * 5 / 251 = 14
// seconds. With no total and a reported figure of 100, loaded 150 gives 99.99 percent and a
// remainder of 1.
LoadingEstimate loadingEstimate(long long total, long long reported, long long loaded, long long elapsed) {
    LoadingEstimate e = {0, 0};
    long long remaining = 0;
    if (total) {
        e.perc = (double)loaded / total * 100;
        remaining = total - loaded;
    } else if (reported) {
        // The file's own memory figure is only an estimate: never claim to be done.
        e.perc = std::min((double)loaded / reported * 100, 99.99);
        remaining = std::max(reported - loaded, 1LL);
    }
    // Below a second there is no rate to go by.
    e.eta_seconds = elapsed < 1 ? 1 : remaining * elapsed / (loaded + 1);
    return e;
}

void loadingProgress(off_t pos) {
    // At start-up the time thread does not run yet: the load keeps the cached clock fresh
    // itself, for the estimate, the while-blocked cron and the clients it serves meanwhile.
    updateCachedTime();
    // loading_loaded_bytes is also the offset that qdbReportError prints, so it is updated on each
    // call and not only when a line is logged.
    g_pserver->loading_loaded_bytes = pos;
    const size_t used = zmalloc_used_memory();
    if (g_pserver->stat_peak_memory < used) g_pserver->stat_peak_memory = used;

    const long long now = g_pserver->mstime.load(std::memory_order_relaxed);
    // The counters above are refreshed each time; from here on it is only the log line, at most
    // one per interval.
    if (now - s_mstimeLoadingLogged < kLoadingLogIntervalMs) return;
    s_mstimeLoadingLogged = now;
    const long long elapsed = g_pserver->unixtime.load(std::memory_order_relaxed) - g_pserver->loading_start_time;
    const LoadingEstimate e =
        loadingEstimate(g_pserver->loading_total_bytes, g_pserver->loading_qdb_used_mem, pos, elapsed);
    serverLog(LL_NOTICE, "Loading progress: %lld of %lld bytes (%.2f%%) in %lld seconds, about %lld seconds left",
              (long long)pos, (long long)g_pserver->loading_total_bytes, e.perc, elapsed, e.eta_seconds);
}

void loadingServeClients() {
    // Clients are answered (with LOADING for most commands) on the loading thread's loop.
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        // Picks out the entry of the calling thread; the others' loops are left to their own
        // threads. A thread without a loop serves nobody.
        if (serverTL != &g_pserver->rgthreadvar[iel] || serverTL->el == nullptr) continue;
        // At start-up the main thread loads before thread 0 runs its loop: it serves that loop
        // meanwhile, and new connections register with it.
        const bool fBind = g_eventLoopThisThread == nullptr;
        if (fBind) g_eventLoopThisThread = serverTL->el;
        // The binding is undone on an exception too. A pointer left behind would make this thread
        // look as if it were running its loop.
        try {
            processEventsWhileBlocked(iel);
        } catch (...) {
            if (fBind) g_eventLoopThisThread = nullptr;
            throw;
        }
        if (fBind) g_eventLoopThisThread = nullptr;
    }
}

// Clears the loading flag and the file name before modules hear of the end, so their handlers find
// a server that is no longer loading.
void stopLoading(bool fSuccess) {
    g_pserver->loading = 0;
    blockingOperationEnds();
    qdbFileBeingLoaded = nullptr;
    moduleHooksFireServerEvent(MODULE_EVENT_LOADING,
                               fSuccess ? MODULE_SUBEVENT_LOADING_ENDED : MODULE_SUBEVENT_LOADING_FAILED, nullptr);
}

namespace {

// ---- Writer ----

// Set on a save thread: its writer stops at the cancel flag and its save does none of the
// synchronous save's bookkeeping (the done handler does it under the global lock).
thread_local bool t_fBackgroundSaveThread = false;

// A fork child reports the background event and a synchronous save the other one. A save thread is
// not a fork child, so it reports the latter.
int savingStartEvent() {
    return g_pserver->in_fork_child != CHILD_TYPE_NONE ? MODULE_SUBEVENT_PERSISTENCE_QDB_START
                                                       : MODULE_SUBEVENT_PERSISTENCE_SYNC_QDB_START;
}

// A save thread must not wait for the global lock: the server may be joining it under that
// lock. Its events go to thread 0, which fires them under the lock.
void fireSavingEvent(int subid) {
    if (!t_fBackgroundSaveThread) {
        moduleHooksFireServerEvent(MODULE_EVENT_PERSISTENCE, subid, nullptr);
        return;
    }
    // subid is captured by value, since the function runs on thread 0 after this call has
    // returned.
    aePostFunction(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el,
                   [subid] { moduleHooksFireServerEvent(MODULE_EVENT_PERSISTENCE, subid, nullptr); });
}
// qdb-key-save-delay as this save's thread copied it when the save began.
thread_local int t_keySaveDelay = 0;

// False on threads that are not save threads, so a cancel flag meant for the background save does
// not stop a synchronous one.
bool saveCancelled() { return t_fBackgroundSaveThread && g_pserver->qdbThreadVars.fQdbThreadCancel; }

// Sleeps in slices of at most 100 microseconds so that a cancel is noticed soon: a delay of 250
// becomes 100, 100 and 50. A delay of zero or less does not sleep at all.
void keySaveDelay() {
    for (long long left = t_keySaveDelay; left > 0 && !saveCancelled(); left -= 100)
        usleep(static_cast<useconds_t>(left < 100 ? left : 100));
}

// The unsigned twin of qdbSaveAuxFieldStrInt, for values that use all 64 bits.
ssize_t qdbSaveAuxFieldStrUll(rio *r, const char *key, unsigned long long val) {
    char buf[32];
    const int len = ull2string(buf, sizeof(buf), val);
    return qdbSaveAuxField(r, key, strlen(key), buf, len);
}

// The fields come ahead of the keys, so a loader has the facts before the data. qdbLoadRio
// compares the same names, and a renamed field would be skipped there as unknown.
int qdbSaveInfoAuxFields(rio *r, int flags, qdbSaveInfo *rsi) {
    const bool aof_preamble = (flags & QDB_LOAD_AOF_PREAMBLE) != 0;
    if (qdbSaveAuxFieldStrStr(r, "quarv-ver", "255.255.255") == -1) return -1;
    if (qdbSaveAuxFieldStrInt(r, "quarv-bits", sizeof(void *) == 8 ? 64 : 32) == -1) return -1;
    if (qdbSaveAuxFieldStrInt(r, "ctime", time(nullptr)) == -1) return -1;
    if (qdbSaveAuxFieldStrInt(r, "used-mem", static_cast<long long>(zmalloc_used_memory())) == -1) return -1;
    // Without facts these fields are absent and the loader leaves its rsi at the defaults. They
    // are written as a group, so a file has the database, the ID and the offset or none of them.
    if (rsi != nullptr) {
        if (qdbSaveAuxFieldStrInt(r, "repl-stream-db", rsi->repl_stream_db) == -1) return -1;
        if (qdbSaveAuxFieldStrStr(r, "repl-id", rsi->repl_id) == -1) return -1;
        if (qdbSaveAuxFieldStrInt(r, "repl-offset", rsi->master_repl_offset) == -1) return -1;
        if (g_pserver->fActiveReplica && !rsi->vecmastersaveinfo.empty()) {
            sds val = catReplMasters(sdsempty(), rsi->vecmastersaveinfo);
            // The text is built in an sds that has to be freed whether or not the write worked,
            // hence the result kept in ret.
            const ssize_t ret = qdbSaveAuxField(r, "repl-masters", 12, val, sdslen(val));
            sdsfree(val);
            if (ret == -1) return -1;
        }
    }
    if (qdbSaveAuxFieldStrInt(r, "aof-preamble", aof_preamble) == -1) return -1;
    return 1;
}

// The order matters. Expiry, idle time or frequency, and the stamp go before the type byte,
// because the loader collects them for the next key. Member expiries follow the value and are
// attached to the key just read.
int qdbSaveKeyValuePair(rio *r, const char *key, const qobj *val, const expireEntry *pexpire) {
    long long when;
    // FGetPrimaryExpire gives the expiry of the key as a whole. A key with nothing but member
    // expiries writes no expiry here.
    if (pexpire != nullptr && pexpire->FGetPrimaryExpire(&when)) {
        if (qdbSaveType(r, QDB_OPCODE_EXPIRETIME_MS) == -1 || qdbSaveMillisecondTime(r, when) == -1) return -1;
    }
    if (g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LRU) {
        // The division turns the idle time into whole seconds, the unit the loader passes on.
        const uint64_t idle = estimateObjectIdleTime(val) / 1000;
        if (qdbSaveType(r, QDB_OPCODE_IDLE) == -1 || qdbSaveLen(r, idle) == -1) return -1;
    } else if (g_pserver->maxmemory_policy & MAXMEMORY_FLAG_LFU) {
        // Decays the counter first, so the file holds the frequency as of now and not as of the
        // last access.
        const unsigned char freq = static_cast<unsigned char>(LFUDecrAndReturn(val));
        if (qdbSaveType(r, QDB_OPCODE_FREQ) == -1 || qdbWriteRaw(r, &freq, 1) == -1) return -1;
    }
    // Written per key on active replicas; the loader keeps the number and stamps the objects it
    // reads next with it.
    if (g_pserver->fActiveReplica && qdbSaveAuxFieldStrUll(r, "mvcc-tstamp", mvccFromObj(val)) == -1) return -1;
    if (qdbSaveObjectType(r, val) == -1) return -1;
    if (qdbSaveRawString(r, reinterpret_cast<const unsigned char *>(key), sdslen(key)) == -1) return -1;
    // The body is written with a null key.
    if (qdbSaveObject(r, val, nullptr) == -1) return -1;
    keySaveDelay();

    if (pexpire != nullptr && pexpire->FFat()) {
        // The iterators have no const form; the loop reads and changes nothing.
        expireEntry *e = const_cast<expireEntry *>(pexpire);
        for (auto it = e->begin(); it != e->end(); ++it) {
            const char *sub = it.subkey();
            // The entry without a member name is the key's own expiry, which was written above.
            if (sub == nullptr) continue;
            // The member's whole length: members are binary-safe and may hold zero bytes.
            if (qdbSaveAuxField(r, "tamzo-subexpire-key", 19, sub, sdslen(sub)) == -1) return -1;
            char buf[32];
            const int len = ll2string(buf, sizeof(buf), it.when());
            // Key and time are a pair of fields, and the loader completes a member expiry when the
            // time arrives. Nothing may be written between the two.
            if (qdbSaveAuxField(r, "tamzo-subexpire-when", 20, buf, len) == -1) return -1;
        }
    }
    return 1;
}

}  // namespace

namespace {

// One "lua" field per cached script. The cache is global-lock state: a save thread takes the
// lock for it (a holder, or the forked child of one, already has it).
bool qdbSaveScripts(rio *r) {
    // The locker releases the lock at the end of the scope if it took it here. A caller that
    // already holds it is left holding it.
    AeLocker locker;
    if (!GlobalLocksAcquired()) locker.arm(nullptr);
    if (g_pserver->lua_scripts == nullptr) return true;
    dictIterator *di = dictGetIterator(g_pserver->lua_scripts);
    bool ok = true;
    while (dictEntry *de = dictNext(di)) {
        const qobj *body = static_cast<const qobj *>(dictGetVal(de));
        // The cancel flag is tested per script, so a save thread that has been cancelled lets go
        // of the global lock soon.
        if (qdbSaveAuxField(r, "lua", 3, szFromObj(body), sdslen(szFromObj(body))) == -1 || saveCancelled()) {
            ok = false;
            break;
        }
    }
    dictReleaseIterator(di);
    return ok;
}

}  // namespace

// With null snapshots the live databases are read, as a synchronous save or a forked child does; a
// save thread passes its snapshots. On failure error receives errno, which a cancelled save may
// leave without a meaning.
int qdbSaveRio(rio *r, const quarvDbPersistentDataSnapshot **snapshots, int *error, int flags, qdbSaveInfo *rsi) {
    if (g_pserver->qdb_checksum) r->update_cksum = rioGenericUpdateChecksum;
    // A save thread got its copy at launch, under the global lock that CONFIG SET takes.
    if (!t_fBackgroundSaveThread) t_keySaveDelay = g_pserver->qdb_key_save_delay;
    const char *pname = (flags & QDB_LOAD_AOF_PREAMBLE) ? "AOF rewrite" : "QDB";
    char magic[16];
    // Five letters and four digits make exactly the nine bytes written below, and qdbLoadRio reads
    // them back as one block.
    snprintf(magic, sizeof(magic), "QUARV%04d", QDB_VERSION);
    size_t processed = 0;
    long long lastReport = mstime();
    bool fNestedWarned = false;
    // A rewrite child takes in the parent's new commands as it goes, so that the parent's
    // pipe to it never stays full for the length of the preamble.
    const bool fAofPreamble = (flags & QDB_LOAD_AOF_PREAMBLE) != 0;
    size_t diffReadAt = 0;

    if (qdbWriteRaw(r, magic, 9) == -1) goto werr;
    if (qdbSaveInfoAuxFields(r, flags, rsi) == -1) goto werr;
    if (qdbSaveModulesAux(r, QUARVMODULE_AUX_BEFORE_QDB) == -1) goto werr;

    for (int j = 0; j < cserver.dbnum; j++) {
        const quarvDbPersistentDataSnapshot *db = snapshots != nullptr ? snapshots[j] : g_pserver->db[j];
        // An empty database leaves no trace in the file, so its number is simply missing there.
        if (db == nullptr || db->size() == 0) continue;
        if (qdbSaveType(r, QDB_OPCODE_SELECTDB) == -1 || qdbSaveLen(r, j) == -1) goto werr;
        // Both sizes are hints for pre-sizing; the loader does not expect exactly that many keys.
        // Skipped nested hashes are still counted in them.
        if (qdbSaveType(r, QDB_OPCODE_RESIZEDB) == -1 || qdbSaveLen(r, db->size()) == -1 ||
            qdbSaveLen(r, db->expireSize()) == -1)
            goto werr;

        bool ok = true;
        size_t ckeys = 0;
        // Returning false from the callback stops the walk. ok then carries the reason out of the
        // lambda, since goto cannot leave it.
        db->iterate_threadsafe([&](const char *key, qobj_roptr o) -> bool {
            const qobj *val = o.get();
            if (val->type == OBJ_NESTEDHASH) {
                // Nested hashes have no encoding in the file: the key is left out, said once.
                if (!fNestedWarned)
                    serverLog(LL_WARNING, "Nested hash keys cannot be saved and are skipped by this save (first: %s)",
                              key);
                fNestedWarned = true;
            } else if (val->FExpires()) {
                // The lock is held while the pair is written, as qdbSaveKeyValuePair reads the
                // expiry entry throughout, down to its members.
                std::unique_lock<fastlock> ul(g_expireLock);
                const expireEntry *pexpire = db->getExpire(key);
                serverAssert(pexpire != nullptr);
                ok = qdbSaveKeyValuePair(r, key, val, pexpire) != -1;
            } else {
                ok = qdbSaveKeyValuePair(r, key, val, nullptr) != -1;
            }
            // Measured from the last read and not by key count, so one huge value triggers at most
            // one read after it.
            if (fAofPreamble && r->processed_bytes > diffReadAt + AOF_READ_DIFF_INTERVAL_BYTES) {
                diffReadAt = r->processed_bytes;
                aofReadDiffFromParent();
            }
            // The clock is looked at on keys 1, 1025, 2049 and so on of a database, and a report
            // goes out if a second has passed since the last one.
            if (ckeys++ % 1024 == 0 && mstime() - lastReport >= 1000) {
                sendChildInfoGeneric(CHILD_INFO_TYPE_CURRENT_INFO, processed + ckeys, -1, pname);
                lastReport = mstime();
            }
            // Makes a cancelled save fail like a write error. Its unfinished output must not be
            // taken for a snapshot.
            if (saveCancelled()) ok = false;
            return ok;
        });
        processed += ckeys;
        if (!ok) goto werr;
    }

    // The script cache travels with the replication facts, so that a replica or a restart has
    // the bodies its EVALSHAs need.
    if (rsi != nullptr && !qdbSaveScripts(r)) goto werr;
    if (qdbSaveModulesAux(r, QUARVMODULE_AUX_AFTER_QDB) == -1) goto werr;
    if (qdbSaveType(r, QDB_OPCODE_EOF) == -1) goto werr;
    {
        // Copied before it is written: the write below passes through the same rio and would
        // change r->cksum while its bytes go out.
        uint64_t cksum = r->cksum;
        memrev64ifbe(&cksum);
        if (qdbWriteRaw(r, &cksum, 8) == -1) goto werr;
    }
    return C_OK;

werr:
    // errno is read at once, before another call can change it.
    if (error) *error = errno;
    return C_ERR;
}

namespace {

// ---- Reader ----

void qdbLoadProgressCallback(rio *r, const void *buf, size_t len) {
    // The checksum is updated for every chunk; the rest of the function runs only when one of the
    // two intervals has been passed.
    if (g_pserver->qdb_checksum) rioGenericUpdateChecksum(r, buf, len);
    const unsigned long bytes_interval = g_pserver->loading_process_events_interval_bytes;
    const unsigned int keys_interval = g_pserver->loading_process_events_interval_keys;
    // Compares how many whole intervals lie before and after this chunk. With an interval of 1000,
    // 900 bytes processed and a chunk of 200, the quotient goes from 0 to 1 and the events are
    // served.
    const bool fBytes = bytes_interval != 0 && (r->processed_bytes + len) / bytes_interval > r->processed_bytes / bytes_interval;
    const bool fKeys = keys_interval != 0 && r->keys_since_last_callback >= keys_interval;
    if (!fBytes && !fKeys) return;
    // A long load must let neither this server's masters nor its replicas time out its links.
    const long long now = g_pserver->mstime.load(std::memory_order_relaxed);
    // last_update moves only when the pings are sent below, so the links get a sign of life about
    // once a second however small the intervals are.
    const bool fKeepAlive = now - r->last_update > 1000;
    if (fKeepAlive) replicationSendNewlineToMaster();
    loadingProgress(static_cast<off_t>(r->processed_bytes + len));
    // Commands run by the events must not meet the load worker inside the keyspace.
    // On an exception the lock stays held; the worker's owner releases it.
    auto *wqueue = static_cast<qdbAsyncWorkThread *>(r->chksum_arg);
    wqueue->pauseExecution();
    loadingServeClients();
    moduleHooksLoadingProgress(0);
    if (fKeepAlive) {
        replicationFeedSlaves(g_pserver->slaves, g_pserver->slaveseldb, &shared.ping, 1);
        r->last_update = now;
    }
    wqueue->resumeExecution();
    // Reset after the events were served, so the next interval of keys starts from here.
    r->keys_since_last_callback = 0;
}

// The entry is skipped and the load goes on. Either name may be missing, as the damage can be a
// member without a key or a time without a member.
void logCorruptSubexpire(const char *key, const char *subkey) {
    serverLog(LL_WARNING, "Corrupt subexpire entry in QDB skipping. key: %s subkey: %s", key ? key : "(null)",
              subkey ? subkey : "(null)");
}


}  // namespace

// "replid:offset:host:port:db;" entries. The host may hold colons (IPv6), so the port, the
// database and the offset are taken from the ends of each entry.
void parseReplMasters(const char *val, qdbSaveInfo *rsi) {
    const char *p = val;
    while (*p) {
        const char *end = strchr(p, ';');
        // Entries end with a semicolon, so a piece without one is incomplete and is dropped.
        // Masters parsed before it stay in rsi.
        if (end == nullptr) return;
        std::string entry(p, end - p);
        p = end + 1;
        const size_t c1 = entry.find(':');
        const size_t c2 = c1 == std::string::npos ? c1 : entry.find(':', c1 + 1);
        // For the host ::1 the tail of an entry is "::1:6379:0". The last colon precedes the
        // database and the one before it the port, and what lies between the offset's colon and
        // the port's is the host, colons included.
        const size_t c4 = entry.rfind(':');
        const size_t c3 = c4 == std::string::npos || c4 == 0 ? std::string::npos : entry.rfind(':', c4 - 1);
        if (c1 == std::string::npos || c2 == std::string::npos || c3 == std::string::npos || c3 < c2) return;
        // An ID of another length is skipped and the next entries are still read. The copy below
        // takes exactly CONFIG_RUN_ID_SIZE bytes.
        if (c1 != CONFIG_RUN_ID_SIZE) continue;
        MasterSaveInfo m;
        memcpy(m.master_replid, entry.data(), CONFIG_RUN_ID_SIZE);
        m.master_initial_offset = strtoll(entry.c_str() + c1 + 1, nullptr, 10);
        m.masterhost = sdsstring(entry.data() + c2 + 1, c3 - c2 - 1);
        m.masterport = atoi(entry.c_str() + c3 + 1);
        m.selected_db = atoi(entry.c_str() + c4 + 1);
        rsi->vecmastersaveinfo.push_back(std::move(m));
    }
}

// Reads the header, then a sequence of opcodes and keys up to the end marker, then the checksum.
// Finished keys go to the worker as jobs. The caller has to start and stop the loading state
// around it.
int qdbLoadRio(rio *r, int flags, qdbSaveInfo *rsi) {
    serverAssert(GlobalLocksAcquired());
    // Joined on every way out: by endWork below, or by its destructor.
    qdbAsyncWorkThread wqueue(rsi, flags, mstime());
    // Puts the worker where qdbReportError finds it. The previous values are restored when the
    // scope ends, so a load within a load leaves the outer one's worker in place.
    struct LoadingWorkerScope {
        qdbAsyncWorkThread *const pwqueuePrev = tl_pwqueueLoading;
        const char *const aofPreamblePrev = tl_aofPreambleLoading;
        LoadingWorkerScope(qdbAsyncWorkThread *p, const char *aofPreamble) {
            tl_pwqueueLoading = p;
            tl_aofPreambleLoading = aofPreamble;
        }
        ~LoadingWorkerScope() {
            tl_pwqueueLoading = pwqueuePrev;
            tl_aofPreambleLoading = aofPreamblePrev;
        }
    } scope(&wqueue, (flags & QDB_LOAD_AOF_PREAMBLE) ? qdbFileBeingLoaded : nullptr);
    r->update_cksum = qdbLoadProgressCallback;
    // The callback finds the worker through this pointer and pauses it before it serves clients.
    r->chksum_arg = &wqueue;
    // Limits the chunks that large reads are split into, so the callback also runs in the middle
    // of one long value.
    r->max_processing_chunk = g_pserver->loading_process_events_interval_bytes;

    char buf[10];
    if (rioRead(r, buf, 9) == 0) {
        // The report's offset is where the stream fell short.
        if (g_pserver->loading) loadingProgress(static_cast<off_t>(r->processed_bytes));
        serverLog(LL_WARNING, "Short read or OOM loading DB. Unrecoverable error, aborting now.");
        qdbReportReadError("Unexpected EOF reading QDB file");
        return C_ERR;
    }
    buf[9] = '\0';
    if (memcmp(buf, "QUARV", 5) != 0) {
        serverLog(LL_WARNING, "Wrong signature trying to load DB from file");
        errno = EINVAL;
        return C_ERR;
    }
    // The digits after the five letters: QUARV0009 gives 9. Anything that is not a number gives 0
    // and is refused as well.
    const int qdbver = atoi(buf + 5);
    if (qdbver < 1 || qdbver > QDB_VERSION) {
        serverLog(LL_WARNING, "Can't handle QDB format version %d", qdbver);
        errno = EINVAL;
        return C_ERR;
    }

    // Read once, so that the idle times of all keys count back from the same moment.
    const long long lru_clock = getLRUClock();
    if (g_pserver->multithread_load_enabled) wqueue.start();
    long long cemptySkipped = 0;
    long long ckeysLoaded = 0;
    // Keys before the first database marker go to database 0.
    quarvDb *db = g_pserver->db[0];
    // The key most recently read. It is held back because its member expiries follow it in the
    // file, and it goes to the worker when the next key, a change of database or the end shows
    // that it is complete.
    std::unique_ptr<qdbInsertJob> job;
    // Attributes gathered for the next key; -1 means that the file gave none.
    long long expiretime = -1, lru_idle = -1, lfu_freq = -1;
    uint64_t mvcc_tstamp = OBJ_MVCC_INVALID;
    sdsstring pendingMember;
    bool fPendingMember = false;
    bool fDbSkipWarned = false;
    auto flushJob = [&] {
        // The move leaves job empty, so a second call without a new key does nothing.
        if (job) wqueue.enqueue(std::move(job));
    };

    while (true) {
        int type = qdbLoadType(r);
        if (type == -1) goto eoferr;
        if (type == QDB_OPCODE_EXPIRETIME) {
            int32_t t;
            if (rioRead(r, &t, 4) == 0) goto eoferr;
            memrev32ifbe(&t);
            // The old form is in seconds; the job takes milliseconds, so 5 becomes 5000.
            expiretime = static_cast<long long>(t) * 1000;
            continue;
        } else if (type == QDB_OPCODE_EXPIRETIME_MS) {
            expiretime = qdbLoadMillisecondTime(r, qdbver);
            if (rioGetReadError(r)) goto eoferr;
            continue;
        } else if (type == QDB_OPCODE_FREQ) {
            unsigned char byte;
            if (rioRead(r, &byte, 1) == 0) goto eoferr;
            lfu_freq = byte;
            continue;
        } else if (type == QDB_OPCODE_IDLE) {
            const uint64_t idle = qdbLoadLen(r, nullptr);
            if (idle == QDB_LENERR) goto eoferr;
            lru_idle = static_cast<long long>(idle);
            continue;
        } else if (type == QDB_OPCODE_EOF) {
            break;
        } else if (type == QDB_OPCODE_SELECTDB) {
            const uint64_t dbid = qdbLoadLen(r, nullptr);
            if (dbid == QDB_LENERR) goto eoferr;
            if (dbid >= static_cast<uint64_t>(cserver.dbnum) && (flags & QDB_LOAD_FROM_MASTER)) {
                // A master with more databases than this replica: its keys there have no
                // home here, and the replica goes on with the rest.
                if (!fDbSkipWarned)
                    serverLog(LL_WARNING,
                              "The master's data has databases beyond the %d configured here: their keys are "
                              "skipped",
                              cserver.dbnum);
                fDbSkipWarned = true;
                flushJob();
                // A null database means that its keys are read and thrown away: the stream has no
                // way to jump over them.
                db = nullptr;
                continue;
            }
            if (dbid >= static_cast<uint64_t>(cserver.dbnum)) {
                serverLog(LL_WARNING,
                          "FATAL: Data file was created with a Tamzo server configured to handle more than %d "
                          "databases. Exiting\n",
                          cserver.dbnum);
                if (g_pserver->loading) exitFailedLoad();
                goto fail;  // only in-memory users (tests, fuzzing) get here without a load
            }
            // The pending key still belongs to the database before this one and is complete now.
            flushJob();
            db = g_pserver->db[dbid];
            continue;
        } else if (type == QDB_OPCODE_RESIZEDB) {
            const uint64_t db_size = qdbLoadLen(r, nullptr);
            if (db_size == QDB_LENERR) goto eoferr;
            // The number of expiring keys has to be read to stay in step with the stream, but it
            // is not used.
            if (qdbLoadLen(r, nullptr) == QDB_LENERR) goto eoferr;
            if (db == nullptr) continue;  // a database skipped
            // A count from the file is only a hint: never pre-size past what the stream holds.
            if (g_pserver->allowQdbResizeOp && g_pserver->m_pstorageFactory == nullptr && rioCanHold(r, db_size) &&
                db_size < (1ULL << 32)) {
                // On the worker, which is inserting into this table.
                wqueue.enqueue([db, db_size] {
                    dict *d = db->dictUnsafeKeyOnly();
                    if (d != nullptr) dictExpand(d, db_size);
                });
            } else if (g_pserver->allowQdbResizeOp && g_pserver->m_pstorageFactory != nullptr && rioCanHold(r, db_size) &&
                       db_size < (1ULL << 32)) {
                // The keys go on to the provider: its key cache is what grows.
                db->expandStorageCache(db_size);
            }
            continue;
        } else if (type == QDB_OPCODE_AUX) {
            sdsstring auxkey = qdbLoadString(r);
            if (auxkey.get() == nullptr) goto eoferr;
            sdsstring auxval = qdbLoadString(r);
            if (auxval.get() == nullptr) goto eoferr;
            const char *k = auxkey.get();
            const char *v = auxval.get();
            // Names that start with a percent sign are informational and go straight to the log.
            if (k[0] == '%') {
                serverLog(LL_NOTICE, "QDB '%s': %s", k, v);
            } else if (!strcasecmp(k, "repl-stream-db")) {
                if (rsi) rsi->repl_stream_db = atoi(v);
            } else if (!strcasecmp(k, "repl-id")) {
                // An ID of the wrong length is ignored. With the right one, the extra byte copied
                // is the terminator of the sds.
                if (rsi && sdslen(auxval.get()) == CONFIG_RUN_ID_SIZE) {
                    memcpy(rsi->repl_id, v, CONFIG_RUN_ID_SIZE + 1);
                    rsi->repl_id_is_set = 1;
                }
            } else if (!strcasecmp(k, "repl-offset")) {
                if (rsi) rsi->repl_offset = strtoll(v, nullptr, 10);
            } else if (!strcasecmp(k, "repl-masters")) {
                if (rsi) parseReplMasters(v, rsi);
            } else if (!strcasecmp(k, "lua")) {
                // release hands the sds to the object, so the text is not copied and auxval no
                // longer frees it.
                qobj *body = createObject(OBJ_STRING, auxval.release());
                if (luaCreateFunction(nullptr, g_pserver->lua, body) == nullptr) {
                    qdbReportCorruptQDB("Can't load Lua script from QDB file! BODY: %s", szFromObj(body));
                    decrRefCount(body);
                    goto fail;
                }
                decrRefCount(body);
            } else if (!strcasecmp(k, "quarv-ver")) {
                serverLog(LL_NOTICE, "Loading QDB produced by version %s", v);
            } else if (!strcasecmp(k, "ctime")) {
                time_t age = time(nullptr) - strtol(v, nullptr, 10);
                if (age < 0) age = 0;
                serverLog(LL_NOTICE, "QDB age %ld seconds", (long)age);
            } else if (!strcasecmp(k, "used-mem")) {
                const long long usedmem = strtoll(v, nullptr, 10);
                serverLog(LL_NOTICE, "QDB memory usage when created %.2f Mb", (double)usedmem / (1024 * 1024));
                // Used as the yardstick for progress when the size of the input is not known, as
                // with a stream from a socket.
                g_pserver->loading_qdb_used_mem = usedmem;
            } else if (!strcasecmp(k, "aof-preamble")) {
                if (strtol(v, nullptr, 10)) serverLog(LL_NOTICE, "QDB has an AOF tail");
            } else if (!strcasecmp(k, "quarv-bits")) {
                // Informational only.
            } else if (!strcasecmp(k, "mvcc-tstamp")) {
                mvcc_tstamp = strtoull(v, nullptr, 10);
            } else if (db == nullptr &&
                       (!strcasecmp(k, "tamzo-subexpire-key") || !strcasecmp(k, "tamzo-subexpire-when"))) {
                // A member expiry of a key skipped with its database.
            } else if (!strcasecmp(k, "tamzo-subexpire-key")) {
                // A member name still waiting here never got its time. It is logged and replaced
                // by the new one.
                if (fPendingMember) logCorruptSubexpire(job ? job->key : nullptr, pendingMember.get());
                pendingMember = std::move(auxval);
                fPendingMember = true;
            } else if (!strcasecmp(k, "tamzo-subexpire-when")) {
                // Both a held key and a member name are needed. The time alone, or a member before
                // the first key, is logged and dropped.
                if (job && fPendingMember) {
                    job->addSubexpireKey(std::move(pendingMember), strtoll(v, nullptr, 10));
                } else {
                    logCorruptSubexpire(job ? job->key : nullptr, fPendingMember ? pendingMember.get() : nullptr);
                }
                // Cleared in either case, so a stray second time cannot reuse the old member name.
                pendingMember = sdsstring();
                fPendingMember = false;
            } else {
                serverLog(LL_DEBUG, "Unrecognized QDB AUX field: '%s'", k);
            }
            continue;
        } else if (type == QDB_OPCODE_MODULE_AUX) {
            const int rc = qdbLoadModuleAux(r);
            if (rc != 0) {
                // A short read takes the path of a truncated file. A -2 during a load ends the
                // process, and other failures are returned to the caller.
                if (rioGetReadError(r)) goto eoferr;
                if (rc == -2 && g_pserver->loading) exitFailedLoad();
                goto fail;
            }
            continue;
        }

        // All opcodes have been handled above, so a byte that is not a value type either is
        // corrupt.
        if (!qdbIsObjectType(type)) {
            qdbReportCorruptQDB("Unknown QDB encoding type %d", type);
            goto fail;
        }
        sds key = static_cast<sds>(qdbGenericLoadStringObject(r, QDB_LOAD_SDS, nullptr));
        // The attributes read so far are locals, so there is nothing to release but the pending
        // job, which eoferr drops.
        if (key == nullptr) goto eoferr;
        int error = 0;
        qobj *val = qdbLoadObject(type, r, key, &error, mvcc_tstamp);
        if (val == nullptr) {
            if (error == 1) {
                // Limits the warnings to the first ten empty keys; the total is reported at the
                // end of the load.
                if (cemptySkipped++ < 10) serverLog(LL_WARNING, "qdbLoadObject skipping empty key: %s", key);
                sdsfree(key);
                expiretime = lru_idle = lfu_freq = -1;
                continue;
            }
            sdsfree(key);
            goto eoferr;
        }
        // A new key has been read in full, so no more member expiries can arrive for the one held
        // back.
        flushJob();
        // The value had to be decoded to get past it. It is freed together with the key, and the
        // attributes are reset as for a stored key.
        if (db == nullptr) {
            decrRefCount(val);
            sdsfree(key);
            r->keys_since_last_callback++;
            expiretime = lru_idle = lfu_freq = -1;
            continue;
        }
        job = std::make_unique<qdbInsertJob>();
        job->db = db;
        // The job takes over key and val. Neither may be freed here any more.
        job->key = key;
        job->val = val;
        job->lru_clock = lru_clock;
        job->expiretime = expiretime;
        job->lru_idle = lru_idle;
        job->lfu_freq = lfu_freq;
        // What a long load into a provider frees must not wait for its end.
        if (g_pserver->m_pstorageFactory != nullptr && ++ckeysLoaded % 128 == 0 && serverTL != nullptr &&
            !serverTL->gcEpoch.isReset()) {
            gcEndEpoch(serverTL->gcEpoch, false);
            serverTL->gcEpoch = gcStartEpoch();
        }
        if (g_pserver->key_load_delay > 0) {
            usleep(static_cast<useconds_t>(g_pserver->key_load_delay));
        } else if (g_pserver->key_load_delay < 0 && random() % -(long)g_pserver->key_load_delay == 0) {
            usleep(1);
        }
        r->keys_since_last_callback++;
        // Reset for the next key, which must not inherit this one's expiry.
        expiretime = lru_idle = lfu_freq = -1;
    }

    // The last key has no successor to push it out, so it is queued here.
    flushJob();
    if (fPendingMember) serverLog(LL_WARNING, "Corrupt subexpire entry in QDB.");
    // Files before version 5 end without a checksum.
    if (qdbver >= 5) {
        // Taken before the next read, which runs the callback and would mix the stored checksum
        // into the computed one.
        const uint64_t expected = r->cksum;
        uint64_t cksum;
        if (rioRead(r, &cksum, 8) == 0) goto eoferr;
        if (g_pserver->qdb_checksum && !cserver.skip_checksum_validation) {
            memrev64ifbe(&cksum);
            // A stored zero is what a writer leaves when its own checksum was switched off, so it
            // is no evidence of damage.
            if (cksum == 0) {
                serverLog(LL_WARNING, "QDB file was saved with checksum disabled: no check performed.");
            } else if (cksum != expected) {
                serverLog(LL_WARNING, "Wrong QDB checksum expected: (%llx) but got (%llx). Aborting now.",
                          (unsigned long long)expected, (unsigned long long)cksum);
                qdbReportCorruptQDB("QDB CRC error");
                goto fail;
            }
        }
    }
    {
        // Waits until the queued keys are in their databases. Only then are the counts of loaded
        // and expired keys final.
        const long long cloaded = static_cast<long long>(wqueue.endWork());
        if (cemptySkipped > 0)
            serverLog(LL_WARNING,
                      "Done loading QDB, keys loaded: %lld, keys expired: %lld, empty keys skipped: %lld.", cloaded,
                      wqueue.ckeysExpired(), cemptySkipped);
        else
            serverLog(LL_WARNING, "Done loading QDB, keys loaded: %lld, keys expired: %lld.", cloaded,
                      wqueue.ckeysExpired());
    }
    return C_OK;

eoferr:
    // The pending key may be missing the rest of its fields, so it is dropped instead of being
    // inserted.
    job.reset();
    // Joined before the report, which can return here or end the process, and in neither case may
    // a key still be going in.
    wqueue.endWork();
    if (g_pserver->loading) loadingProgress(static_cast<off_t>(r->processed_bytes));
    serverLog(LL_WARNING, "Short read or OOM loading DB. Unrecoverable error, aborting now.");
    qdbReportReadError("Unexpected EOF reading QDB file");
    return C_ERR;
fail:
    return C_ERR;
}

// Takes over fp and closes it. The caller must have started the loading state, which ends here
// with the result of the load.
int qdbLoadStream(FILE *fp, qdbSaveInfo *rsi, int flags) {
    rio r;
    rioInitWithFile(&r, fp);
    const int ret = qdbLoadRio(&r, flags, rsi);
    fclose(fp);
    stopLoading(ret == C_OK);
    return ret;
}

// A file that cannot be opened returns C_ERR before the loading state is touched, with errno from
// fopen for qdbLoad to look at.
int qdbLoadFile(const char *filename, qdbSaveInfo *rsi, int flags) {
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) return C_ERR;
    startLoadingFile(fp, filename, flags);
    return qdbLoadStream(fp, rsi, flags);
}

int qdbLoad(qdbSaveInfo *rsi, int flags) {
    if (g_pserver->qdb_filename != nullptr) {
        const int ret = qdbLoadFile(g_pserver->qdb_filename, rsi, flags);
        // Only a missing file gives way to the object: a file that is there but cannot be read
        // is the operator's newer data, never silently replaced by an older copy.
        if (ret == C_OK || errno != ENOENT || g_pserver->qdb_s3bucketpath == nullptr) return ret;
    }
    if (g_pserver->qdb_s3bucketpath != nullptr) return qdbLoadS3(g_pserver->qdb_s3bucketpath, rsi, flags);
    // With neither a file nor an object configured, the caller sees the same errno as for a
    // missing file.
    errno = ENOENT;
    return C_ERR;
}

// ---- Synchronous saves ----

void getTempFileName(char *buf, size_t len, int tmpfileNum) {
    // cserver.pid is the server's pid also inside a fork child, so both name the same file.
    snprintf(buf, len, "temp-%d-%d.qdb", (int)cserver.pid, tmpfileNum);
}

namespace {

// getcwd can fail, for example when the directory has been removed, and the log lines still need a
// string.
const char *cwdOrUnknown(char *buf, size_t len) { return getcwd(buf, len) != nullptr ? buf : "unknown"; }

}  // namespace

// Writes to a temporary file and renames it at the end, so the file under the final name is the
// previous snapshot until the new one is complete. A failure leaves that previous snapshot in
// place.
int qdbSaveFile(const char *filename, const quarvDbPersistentDataSnapshot **snapshots, qdbSaveInfo *rsi) {
    char tmpfile[256];
    char cwd[1024];
    // A cancelled save thread may still be writing under the name this save is about to use
    // (FLUSHALL and shutdown cancel, then save): it is joined first.
    if (!t_fBackgroundSaveThread && g_pserver->in_fork_child == CHILD_TYPE_NONE && !cserver.fForkBgSave &&
        g_pserver->qdbThreadVars.fQdbThreadActive && g_pserver->qdbThreadVars.fQdbThreadCancel)
        killQDBChild(true);
    getTempFileName(tmpfile, sizeof(tmpfile), g_pserver->qdbThreadVars.tmpfileNum);
    FILE *fp = fopen(tmpfile, "w");
    if (fp == nullptr) {
        const int err = errno;
        serverLog(LL_WARNING, "Failed opening the QDB file %s (in server root dir %s) for saving: %s", filename,
                  cwdOrUnknown(cwd, sizeof(cwd)), strerror(err));
        // Restored because logging and getcwd may have changed errno, which callers read as the
        // reason.
        errno = err;
        return C_ERR;
    }

    rio r;
    rioInitWithFile(&r, fp);
    fireSavingEvent(savingStartEvent());
    // Syncing in steps of 32 MB keeps the final fsync from having to push the whole file to disk
    // at once.
    if (g_pserver->qdb_save_incremental_fsync) rioSetAutoSync(&r, 32 * 1024 * 1024);
    int error = 0;
    if (qdbSaveRio(&r, snapshots, &error, 0, rsi) == C_ERR) {
        errno = error;
        goto werr;
    }
    // fflush moves the stdio buffer to the kernel and fsync moves it to the disk. Both must
    // succeed before the rename, or a crash could leave a truncated file under the final name.
    if (fflush(fp) != 0 || fsync(fileno(fp)) == -1) goto werr;
    {
        const int ret = fclose(fp);
        // Cleared before ret is looked at: after fclose the stream is gone even if it reported an
        // error, and werr must not close it again.
        fp = nullptr;
        if (ret != 0) goto werr;
    }

    if (rename(tmpfile, filename) == -1) {
        const int err = errno;
        serverLog(LL_WARNING, "Error moving temp DB file %s on the final destination %s (in server root dir %s): %s",
                  tmpfile, filename, cwdOrUnknown(cwd, sizeof(cwd)), strerror(err));
        // The old snapshot is untouched, so only the temporary file has to be removed.
        unlink(tmpfile);
        fireSavingEvent(MODULE_SUBEVENT_PERSISTENCE_FAILED);
        errno = err;
        return C_ERR;
    }
    serverLog(LL_NOTICE, "DB saved on disk");
    fireSavingEvent(MODULE_SUBEVENT_PERSISTENCE_ENDED);
    // The counters belong to the server process, and for a background save
    // backgroundSaveDoneHandler updates them. A forked child would change nothing but its own
    // copy.
    if (!t_fBackgroundSaveThread && g_pserver->in_fork_child == CHILD_TYPE_NONE) {
        g_pserver->dirty = 0;
        g_pserver->lastsave = time(nullptr);
        g_pserver->lastbgsave_status = C_OK;
    }
    return C_OK;

werr: {
    // Kept across the cleanup, since the calls below may set errno themselves.
    const int err = errno;
    if (saveCancelled())
        serverLog(LL_WARNING, "Background save cancelled");
    else
        serverLog(LL_WARNING, "Write error saving DB on disk: %s", strerror(err));
    if (fp != nullptr) fclose(fp);
    unlink(tmpfile);
    fireSavingEvent(MODULE_SUBEVENT_PERSISTENCE_FAILED);
    errno = err;
    return C_ERR;
}
}

namespace {

// The file, then the object; either may be null. The last step's result.
int qdbSaveTo(const char *filename, const char *s3object, const quarvDbPersistentDataSnapshot **snapshots,
              qdbSaveInfo *rsi) {
    if (filename == nullptr && s3object == nullptr) {
        // With no target configured there is nothing to do, and success would be misleading.
        errno = EINVAL;
        return C_ERR;
    }
    // The object is written only after the file succeeded. qdbSaveS3 is told the file's name as
    // well, so both targets are known to it.
    if (filename != nullptr && qdbSaveFile(filename, snapshots, rsi) == C_ERR) return C_ERR;
    if (s3object != nullptr) return qdbSaveS3(s3object, filename, snapshots, rsi);
    return C_OK;
}

}  // namespace

// Reads the configured targets directly, which suits callers that hold the global lock. A save
// thread uses its own copies with qdbSaveTo instead.
int qdbSave(const quarvDbPersistentDataSnapshot **snapshots, qdbSaveInfo *rsi) {
    return qdbSaveTo(g_pserver->qdb_filename, g_pserver->qdb_s3bucketpath, snapshots, rsi);
}

bool qdbSaveSupported() { return true; }

// ---- Background saves ----

namespace {

// What a save thread owns: its copy of the replication facts and one snapshot per database,
// beside the database it was made of. The thread ends each on that database: a SWAPDB may
// move it to another number meanwhile, and the array of numbers is global-lock state.
struct qdbSaveThreadArgs {
    // Held by value, so the thread does not depend on a structure on the stack of the command that
    // started it.
    qdbSaveInfo rsi;
    std::vector<const quarvDbPersistentDataSnapshot *> snapshots;
    std::vector<quarvDb *> dbs;
    int keySaveDelay = 0;
    // Where to, as configured at the start: CONFIG SET may free the live texts meanwhile.
    std::optional<std::string> filename;
    std::optional<std::string> s3object;
};

void sendChildInfoRecord(int info_type, size_t keys, size_t cow, long long cow_updated, double progress);

void *qdbSaveThread(void *arg) {
    // Takes over the arguments that launchQdbSaveThread released, so they are freed on this
    // thread.
    std::unique_ptr<qdbSaveThreadArgs> args(static_cast<qdbSaveThreadArgs *>(arg));
    auto &save = g_pserver->qdbThreadVars;
    aeThreadOnline();
    serverAssert(!save.fDone);
    // The thread starts without server state of its own and borrows a temporary one, since code it
    // calls looks things up through serverTL.
    serverAssert(serverTL == nullptr);
    auto vars = std::make_unique<quarvServerThreadVars>();
    serverTL = vars.get();
    t_fBackgroundSaveThread = true;
    t_keySaveDelay = args->keySaveDelay;
    // Stands for the whole save and ends after the snapshots are given back, so memory read
    // through them is not collected underneath.
    vars->gcEpoch = gcStartEpoch();

    // An absent optional becomes a null pointer, which qdbSaveTo takes as a target that is not
    // configured.
    const int ret = qdbSaveTo(args->filename ? args->filename->c_str() : nullptr,
                              args->s3object ? args->s3object->c_str() : nullptr, args->snapshots.data(), &args->rsi);

    // Measured around the end of the snapshots. Other threads allocate meanwhile, so the
    // difference is an estimate, and a negative one counts as 0.
    const size_t before = zmalloc_used_memory();
    for (int idb = 0; idb < cserver.dbnum; idb++) args->dbs[idb]->endSnapshotAsync(args->snapshots[idb]);
    args.reset();
    const size_t after = zmalloc_used_memory();
    gcEndEpoch(vars->gcEpoch, false);
    // The snapshots' cost is what ending them gave back; the process's private memory would
    // count the whole data set.
    const size_t cow = before > after ? before - after : 0;
    if (cow > 0) serverLog(LL_NOTICE, "QDB: %zu MB of memory used by copy-on-write", cow / (1024 * 1024));
    // Sent before the thread reports itself done, so the record is in the pipe when the save is
    // being finished.
    if (ret == C_OK) sendChildInfoRecord(CHILD_INFO_TYPE_QDB_COW_SIZE, 0, cow, getMonotonicUs(), -1);

    t_fBackgroundSaveThread = false;
    serverTL = nullptr;
    vars.reset();
    aeThreadOffline();
    // The last change to shared state: whoever sees it may join the thread without waiting for
    // work still to be done.
    save.fDone = true;
    // The same 0 or 1 that a forked child uses as its exit status, so one done handler serves
    // both.
    return reinterpret_cast<void *>(static_cast<intptr_t>(ret == C_OK ? 0 : 1));
}

// Gathers all that the thread needs while the caller holds the global lock, then starts it. On
// failure the steps are undone and errno holds the error.
int launchQdbSaveThread(pthread_t *thread, qdbSaveInfo *rsi) {
    auto args = std::make_unique<qdbSaveThreadArgs>();
    if (rsi != nullptr) args->rsi = *rsi;
    // ID and offset are taken here, at the moment of the snapshots, whether or not the caller
    // supplied facts.
    memcpy(args->rsi.repl_id, g_pserver->replid, sizeof(args->rsi.repl_id));
    args->rsi.master_repl_offset = g_pserver->master_repl_offset;
    args->keySaveDelay = g_pserver->qdb_key_save_delay;
    if (g_pserver->qdb_filename != nullptr) args->filename = g_pserver->qdb_filename;
    if (g_pserver->qdb_s3bucketpath != nullptr) args->s3object = g_pserver->qdb_s3bucketpath;
    // One stamp for all databases, and no command can run between two of them under the global
    // lock, so together they show a single moment.
    const uint64_t mvcc = getMvccTstamp();
    for (int idb = 0; idb < cserver.dbnum; idb++) {
        args->dbs.push_back(g_pserver->db[idb]);
        args->snapshots.push_back(g_pserver->db[idb]->createSnapshot(mvcc, false));
    }

    auto &save = g_pserver->qdbThreadVars;
    // A new number for each save, so that its temporary file does not share a name with that of an
    // earlier save.
    save.tmpfileNum++;
    save.fQdbThreadCancel = false;
    openChildInfoPipe();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    qdbSaveThreadArgs *raw = args.get();
    const int err = pthread_create(thread, &attr, qdbSaveThread, raw);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // The thread never ran, so its snapshots are ended directly. args still owns the structure
        // and frees it on return.
        for (int idb = 0; idb < cserver.dbnum; idb++) args->dbs[idb]->endSnapshot(args->snapshots[idb]);
        closeChildInfoPipe();
        // pthread_create returns its error and does not set errno, which the caller's log line
        // reads.
        errno = err;
        return C_ERR;
    }
    args.release();  // the thread owns it now
    g_pserver->child_type = CHILD_TYPE_QDB;
    return C_OK;
}

int qdbSaveBackgroundFork(qdbSaveInfo *rsi) {
    const pid_t childpid = quarvFork(CHILD_TYPE_QDB);
    if (childpid == 0) {
        quarvSetProcTitle("tamzo-qdb-bgsave");
        if (g_pserver->bgsave_cpulist != nullptr) setcpuaffinity(g_pserver->bgsave_cpulist);
        // The child saves from its own copy of memory, so it needs no snapshots and passes null.
        const int ret = qdbSave(nullptr, rsi);
        if (ret == C_OK) sendChildInfoGeneric(CHILD_INFO_TYPE_QDB_COW_SIZE, 0, -1, "QDB");
        // The child must not return into the server's code; its exit status is how the parent
        // learns the result.
        exitFromChild(ret == C_OK ? 0 : 1);
    }
    if (childpid == -1) return C_ERR;
    serverLog(LL_NOTICE, "Background saving started by pid %d", (int)childpid);
    return C_OK;
}

}  // namespace

// Starts a disk save in a forked child or in a thread, depending on fForkBgSave, and returns at
// once. The result arrives later in backgroundSaveDoneHandler.
int qdbSaveBackground(qdbSaveInfo *rsi) {
    serverAssert(GlobalLocksAcquired());
    auto &save = g_pserver->qdbThreadVars;
    // child_pid also covers children that are not snapshots, so two of them do not run side by
    // side.
    if (save.fQdbThreadActive || g_pserver->child_pid != -1) return C_ERR;

    // The done handler subtracts this from dirty. With 100 changes now and 30 more during the
    // save, 130 - 100 leaves the 30 that the file does not have.
    g_pserver->dirty_before_bgsave = g_pserver->dirty;
    g_pserver->lastbgsave_try = time(nullptr);
    // Holds the start time for now; the done handler replaces it with the time elapsed.
    g_pserver->qdb_save_latency = g_pserver->latency_monitor_threshold ? mstime() : 0;
    const long long start = ustime();

    // Set before the child or thread starts: a fast save must find it set (its own
    // bookkeeping then waits for the done handler, under the global lock).
    save.fQdbThreadActive = 1;
    g_pserver->qdb_child_type = QDB_CHILD_TYPE_DISK;
    const int ret = cserver.fForkBgSave ? qdbSaveBackgroundFork(rsi) : launchQdbSaveThread(&save.qdb_child_thread, rsi);
    // A save that did not start also counts as the last failed one, and the flags go back so that
    // another attempt is possible.
    if (ret != C_OK) {
        const int err = errno;
        save.fQdbThreadActive = 0;
        g_pserver->qdb_child_type = QDB_CHILD_TYPE_NONE;
        g_pserver->lastbgsave_status = C_ERR;
        serverLog(LL_WARNING, "Can't save in background: fork: %s", strerror(err));
        errno = err;
        return C_ERR;
    }
    // In thread mode the server was held up by the snapshots and the start of the thread, so that
    // time is recorded in place of a fork's.
    if (!cserver.fForkBgSave) recordForkTime(start);
    serverLog(LL_NOTICE, "Background saving started");
    g_pserver->qdb_save_time_start = time(nullptr);
    updateDictResizePolicy();
    return C_OK;
}

// ---- Snapshot streamed to replicas' sockets ----

void qdbMakeEofMark(char *eofmark) {
    static const char hex[] = "0123456789abcdef";
    unsigned char raw[QDB_EOF_MARK_SIZE];
    getRandomBytes(raw, sizeof(raw));
    // The low four bits of each random byte pick one hex digit, so the mark is printable and has
    // no terminator. Readers must use QDB_EOF_MARK_SIZE.
    for (int i = 0; i < QDB_EOF_MARK_SIZE; i++) eofmark[i] = hex[raw[i] & 0x0f];
}

int qdbSaveRioWithEOFMark(rio *r, const quarvDbPersistentDataSnapshot **snapshots, int *error, qdbSaveInfo *rsi,
                          const char *eofmark) {
    // The mark goes out twice, once in the opening line so that the receiver knows it and once
    // after the data.
    fireSavingEvent(savingStartEvent());
    // The receiver finds the end by the mark, so no length goes ahead of the data.
    if (rioWrite(r, "$EOF:", 5) == 0 || rioWrite(r, eofmark, QDB_EOF_MARK_SIZE) == 0 || rioWrite(r, "\r\n", 2) == 0 ||
        qdbSaveRio(r, snapshots, error, 0, rsi) == C_ERR || rioWrite(r, eofmark, QDB_EOF_MARK_SIZE) == 0) {
        // qdbSaveRio has set error if it was the one to fail; for the writes of the mark errno is
        // filled in here.
        if (error != nullptr && *error == 0) *error = errno;
        fireSavingEvent(MODULE_SUBEVENT_PERSISTENCE_FAILED);
        return C_ERR;
    }
    fireSavingEvent(MODULE_SUBEVENT_PERSISTENCE_ENDED);
    return C_OK;
}

namespace {

// What a socket writer owns: its replication facts, its two pipe ends and (thread mode) one
// snapshot per database.
struct qdbSaveSocketThreadArgs {
    qdbSaveInfo rsi;
    // -1 stands for closed throughout, so closeFd can be called on an end that was not opened yet
    // or is already gone.
    int qdb_pipe_write = -1;
    // The writer's end of the second pipe. It reads here to learn that it may leave.
    int safe_to_exit_pipe = -1;
    std::vector<const quarvDbPersistentDataSnapshot *> snapshots;
    int keySaveDelay = 0;
    // Drawn by the server: a forked writer's random state is a copy that the server's never
    // moves past, so a mark drawn there would repeat on every transfer.
    char eofmark[QDB_EOF_MARK_SIZE];
};

// Writes the stream into the data pipe; 0 or 1. The writer then waits for leave to exit.
int writeSocketStream(qdbSaveSocketThreadArgs *args, const quarvDbPersistentDataSnapshot **snapshots, qdbSaveInfo *rsi) {
    rio r;
    rioInitWithFd(&r, args->qdb_pipe_write);
    // The flush matters: bytes still in the rio's buffer would be missing from the stream, the end
    // mark among them.
    int ret = qdbSaveRioWithEOFMark(&r, snapshots, nullptr, rsi, args->eofmark) == C_OK && rioFlush(&r) ? 0 : 1;
    rioFreeFd(&r);
    // Closing the write end is what lets the reader see the end of the data once no other copy of
    // it is open.
    close(args->qdb_pipe_write);
    args->qdb_pipe_write = -1;
    return ret;
}

void waitSafeToExit(int fd) {
    char byte;
    // A byte and the closing of the other end both release the writer. An interrupted read is
    // repeated, so a signal does not count as permission.
    while (read(fd, &byte, 1) == -1 && errno == EINTR) {
    }
}

// The thread counterpart of the forked branch in qdbSaveToSlavesSockets. It borrows server state
// as qdbSaveThread does, but writes into a pipe that the main loop relays to the replicas.
void *qdbSaveToSlavesSocketsThread(void *arg) {
    std::unique_ptr<qdbSaveSocketThreadArgs> args(static_cast<qdbSaveSocketThreadArgs *>(arg));
    auto &save = g_pserver->qdbThreadVars;
    aeThreadOnline();
    serverAssert(!save.fDone);
    serverAssert(serverTL == nullptr);
    auto vars = std::make_unique<quarvServerThreadVars>();
    serverTL = vars.get();
    t_fBackgroundSaveThread = true;
    t_keySaveDelay = args->keySaveDelay;
    vars->gcEpoch = gcStartEpoch();

    const int ret = writeSocketStream(args.get(), args->snapshots.data(), &args->rsi);
    if (ret == 0) sendChildInfoRecord(CHILD_INFO_TYPE_QDB_COW_SIZE, 0, 0, getMonotonicUs(), -1);
    // A cancelled transfer has no reader to wait for. A writer that is already waiting is released
    // by the byte that killQDBChild sends.
    if (!save.fQdbThreadCancel) waitSafeToExit(args->safe_to_exit_pipe);

    for (int idb = 0; idb < cserver.dbnum; idb++) g_pserver->db[idb]->endSnapshotAsync(args->snapshots[idb]);
    gcEndEpoch(vars->gcEpoch, false);
    close(args->safe_to_exit_pipe);
    args.reset();
    t_fBackgroundSaveThread = false;
    serverTL = nullptr;
    vars.reset();
    aeThreadOffline();
    // Set last; unblockChildThreadIfNecessary stops draining the pipe when it sees it.
    save.fDone = true;
    return reinterpret_cast<void *>(static_cast<intptr_t>(ret));
}

void releaseRelayState() {
    // Frees the array of connections but not the connections, which belong to their clients. The
    // null pointer is also what allows the next transfer to start.
    zfree(g_pserver->qdb_pipe_conns);
    g_pserver->qdb_pipe_conns = nullptr;
    g_pserver->qdb_pipe_numconns = 0;
    g_pserver->qdb_pipe_numconns_writing = 0;
    zfree(g_pserver->qdb_pipe_buff);
    g_pserver->qdb_pipe_buff = nullptr;
    g_pserver->qdb_pipe_bufflen = 0;
}

// Writing -1 back makes a second call harmless, so cleanup paths need not track which ends are
// open.
void closeFd(int *pfd) {
    if (*pfd != -1) close(*pfd);
    *pfd = -1;
}

// A start that failed: the replicas wait for the next snapshot, the pipes and the relay go.
void undoSocketStart(qdbSaveSocketThreadArgs *args) {
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        // Replicas that had been switched over to this transfer go back to waiting; other states
        // are left alone.
        if (replica->repl.replstate == REPLICA_STATE_WAIT_SNAPSHOT_END)
            replica->repl.replstate = REPLICA_STATE_WAIT_SNAPSHOT_START;
    }
    closeFd(&args->qdb_pipe_write);
    closeFd(&args->safe_to_exit_pipe);
    closeFd(&g_pserver->qdb_pipe_read);
    closeFd(&g_pserver->qdb_child_exit_pipe);
    releaseRelayState();
}

void postRelayStart() {
    // The main loop's thread registers the event on its own loop, whichever thread started the
    // transfer.
    aePostFunction(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el, [] {
        if (aeCreateFileEvent(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el, g_pserver->qdb_pipe_read, AE_READABLE,
                              qdbPipeReadHandler, nullptr) == AE_ERR)
            serverPanic("Unrecoverable error creating g_pserver->qdb_pipe_read file event.");
    });
}

}  // namespace

// Streams one snapshot to the replicas that wait for a start, without a file in between. The
// writer fills a pipe, and the main loop passes the data on to the sockets.
int qdbSaveToSlavesSockets(qdbSaveInfo *rsi) {
    serverAssert(GlobalLocksAcquired());
    auto &save = g_pserver->qdbThreadVars;
    // A relay still in progress shows as a non-null qdb_pipe_conns even when its writer has
    // already finished.
    if (save.fQdbThreadActive || g_pserver->child_pid != -1 || g_pserver->qdb_pipe_conns != nullptr) return C_ERR;

    int pipefds[2], safe_to_exit_pipe[2];
    if (pipe(pipefds) == -1) return C_ERR;
    auto args = std::make_unique<qdbSaveSocketThreadArgs>();
    g_pserver->qdb_pipe_read = pipefds[0];
    // The relay reads on an event loop, which must not block on an empty pipe. The writer's end
    // stays blocking, so a slow relay slows the writer down.
    anetNonBlock(nullptr, g_pserver->qdb_pipe_read);
    args->qdb_pipe_write = pipefds[1];
    if (rsi != nullptr) args->rsi = *rsi;
    memcpy(args->rsi.repl_id, g_pserver->replid, sizeof(args->rsi.repl_id));
    args->rsi.master_repl_offset = g_pserver->master_repl_offset;
    args->keySaveDelay = g_pserver->qdb_key_save_delay;
    qdbMakeEofMark(args->eofmark);
    if (pipe(safe_to_exit_pipe) == -1) {
        undoSocketStart(args.get());
        return C_ERR;
    }
    args->safe_to_exit_pipe = safe_to_exit_pipe[0];
    g_pserver->qdb_child_exit_pipe = safe_to_exit_pipe[1];

    // Room for all replicas, although only those waiting for a snapshot are entered;
    // qdb_pipe_numconns counts the entries in use.
    g_pserver->qdb_pipe_conns = static_cast<connection **>(zcalloc(sizeof(connection *) * listLength(g_pserver->slaves)));
    g_pserver->qdb_pipe_numconns = 0;
    g_pserver->qdb_pipe_numconns_writing = 0;
    listIter li;
    listRewind(g_pserver->slaves, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        client *replica = static_cast<client *>(listNodeValue(ln));
        // Held while the replica's state is read and changed, since its own thread may be working
        // on it.
        std::unique_lock<fastlock> ul(replica->lock);
        if (replica->repl.replstate != REPLICA_STATE_WAIT_SNAPSHOT_START) continue;
        g_pserver->qdb_pipe_conns[g_pserver->qdb_pipe_numconns++] = replica->conn;
        // They share the current offset because they receive the same snapshot; what is written
        // after it reaches them through the replication stream.
        replicationSetupSlaveForFullResync(replica, g_pserver->master_repl_offset);
    }

    if (cserver.fForkBgSave) {
        const pid_t childpid = quarvFork(CHILD_TYPE_QDB);
        if (childpid == 0) {
            quarvSetProcTitle("tamzo-qdb-to-slaves");
            if (g_pserver->bgsave_cpulist != nullptr) setcpuaffinity(g_pserver->bgsave_cpulist);
            // The child waits for the other side of this pipe to close. With its own copy of the
            // write end open, it would never see that happen.
            close(g_pserver->qdb_child_exit_pipe);
            // The parent alone reads the data: once it closes its end, a write here fails.
            close(g_pserver->qdb_pipe_read);
            int ret = writeSocketStream(args.get(), nullptr, rsi);
            if (ret == 0) sendChildInfoGeneric(CHILD_INFO_TYPE_QDB_COW_SIZE, 0, -1, "QDB");
            waitSafeToExit(args->safe_to_exit_pipe);
            exitFromChild(ret);
        }
        // The parent does not read this end; it was the child's. The same call serves a failed
        // fork, before the rest is undone.
        closeFd(&args->safe_to_exit_pipe);
        if (childpid == -1) {
            serverLog(LL_WARNING, "Can't save in background: fork: %s", strerror(errno));
            undoSocketStart(args.get());
            return C_ERR;
        }
        serverLog(LL_NOTICE, "Background QDB transfer started by pid %ld", static_cast<long>(childpid));
        // Closed only after the fork. While the parent kept a write end, its relay would not see
        // the end of the data when the child finished.
        closeFd(&args->qdb_pipe_write);
        g_pserver->qdb_save_time_start = time(nullptr);
        g_pserver->qdb_child_type = QDB_CHILD_TYPE_SOCKET;
        save.fQdbThreadActive = 1;
        updateDictResizePolicy();
        postRelayStart();
        return C_OK;
    }

    // Thread mode: the active flag and the target are set before the thread runs, and undone
    // when it cannot start.
    const long long start = ustime();
    openChildInfoPipe();
    // As for a disk save, one stamp and the global lock make the snapshots of all databases show
    // the same moment.
    const uint64_t mvcc = getMvccTstamp();
    for (int idb = 0; idb < cserver.dbnum; idb++) args->snapshots.push_back(g_pserver->db[idb]->createSnapshot(mvcc, false));
    save.tmpfileNum++;
    save.fQdbThreadCancel = false;
    save.fQdbThreadActive = 1;
    g_pserver->qdb_child_type = QDB_CHILD_TYPE_SOCKET;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    const int err = pthread_create(&save.qdb_child_thread, &attr, qdbSaveToSlavesSocketsThread, args.get());
    pthread_attr_destroy(&attr);
    if (err != 0) {
        serverLog(LL_WARNING, "Can't save in background: fork: %s", strerror(err));
        save.fQdbThreadActive = 0;
        g_pserver->qdb_child_type = QDB_CHILD_TYPE_NONE;
        // The order undoes the start: snapshots first, then the replicas' states and pipes, then
        // the info pipe.
        for (int idb = 0; idb < cserver.dbnum; idb++) g_pserver->db[idb]->endSnapshot(args->snapshots[idb]);
        undoSocketStart(args.get());
        closeChildInfoPipe();
        return C_ERR;
    }
    args.release();  // the thread owns it now
    recordForkTime(start);
    g_pserver->child_type = CHILD_TYPE_QDB;
    serverLog(LL_NOTICE, "Background QDB transfer started");
    g_pserver->qdb_save_time_start = time(nullptr);
    postRelayStart();
    return C_OK;
}

// Called when a socket transfer is cancelled. It throws the data away so that the writer gets out
// of a blocked write and can see the cancel flag.
void unblockChildThreadIfNecessary() {
    auto &save = g_pserver->qdbThreadVars;
    if (g_pserver->qdb_child_type != QDB_CHILD_TYPE_SOCKET || g_pserver->qdb_pipe_read == -1) return;
    // The writer may be blocked on a full pipe inside one value: read until it ends, waiting
    // on an empty pipe instead of stopping there.
    char buf[16 * 1024];
    // Ends when the thread says it is done. Without the cancel flag the data still belongs to the
    // relay, so nothing is read.
    while (save.fQdbThreadActive && save.fQdbThreadCancel && !save.fDone) {
        pollfd pfd = {g_pserver->qdb_pipe_read, POLLIN, 0};
        // The short timeout brings the loop back to its condition, so a writer that stops without
        // writing more does not leave it hanging.
        if (poll(&pfd, 1, 10) <= 0) continue;
        const ssize_t n = read(g_pserver->qdb_pipe_read, buf, sizeof(buf));
        // Zero bytes mean that the writer has closed its end; other errors end the loop as well.
        if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) break;
    }
    // Takes in the records the writer sent before it stopped.
    receiveChildInfo();
}

// Cancels the running save. Without fSynchronous it only asks and returns, and the regular check
// of children finishes the job. With it, the save is over and its state reset on return.
void killQDBChild(bool fSynchronous) {
    serverAssert(GlobalLocksAcquired());
    auto &save = g_pserver->qdbThreadVars;
    if (cserver.fForkBgSave) {
        if (g_pserver->child_type != CHILD_TYPE_QDB || g_pserver->child_pid == -1) return;
        kill(g_pserver->child_pid, SIGUSR1);
        if (!fSynchronous) return;
        // Reaped here: a child still running could rename a file that reuses its name.
        int statloc = 0;
        if (waitpid(g_pserver->child_pid, &statloc, 0) == -1) return;
        int exitcode, bysignal;
        decodeChildExitStatus(statloc, &exitcode, &bysignal);
        backgroundSaveDoneHandler(exitcode, true);
        resetChildState();
        return;
    }
    if (!save.fQdbThreadActive) return;
    // Set before the wake-ups below, because a writer that is released looks at this flag to
    // decide whether to go on.
    save.fQdbThreadCancel = true;
    // An upload blocked on the tool would hold the thread: the tool goes, the write fails.
    killRunningS3Tool();
    if (g_pserver->qdb_child_type == QDB_CHILD_TYPE_SOCKET) {
        // Wake a writer waiting for leave to exit, and one blocked on the full pipe.
        if (g_pserver->qdb_child_exit_pipe != -1 && write(g_pserver->qdb_child_exit_pipe, "x", 1) == -1) {
        }
        unblockChildThreadIfNecessary();
    }
    if (!fSynchronous) return;
    // The thread takes the global lock to end its snapshots. Others may take it meanwhile,
    // so the open replication batch is flushed and client locks let go, as for any wait.
    if (save.fJoining) {
        // Another cancel is joining it: wait until that one has finished the save.
        while (save.fJoining) executeWithoutGlobalLock([] { usleep(1000); });
        return;
    }
    // Tells a second canceller not to join as well; joining one thread twice is undefined.
    save.fJoining = true;
    // The save thread's end of its snapshot waits until no rehash step is queued.
    finishOwnAsyncRehashStep();
    void *result = nullptr;
    int err = 0;
    // Result and error are captured by reference, which is fine because the call does not return
    // before the lambda has run.
    executeWithoutGlobalLock([&] { err = pthread_join(save.qdb_child_thread, &result); });
    save.fJoining = false;
    if (err != 0) {
        serverLog(LL_WARNING, "QDB child thread could not be joined: %s", strerror(err));
        return;
    }
    // Joined here, so the reaper must not join again: finish the save as it would.
    backgroundSaveDoneHandler(static_cast<int>(reinterpret_cast<intptr_t>(result)), true);
    save.fQdbThreadCancel = false;
    // The next save thread asserts that this is false when it starts.
    save.fDone = false;
    closeChildInfoPipe();
}

// Rebuilds the name from the number, so a handler needs no string kept from the save. fromSignal
// chooses the direct call.
void qdbRemoveTempFile(int tmpfileNum, int fromSignal) {
    char tmpfile[256];
    getTempFileName(tmpfile, sizeof(tmpfile), tmpfileNum);
    // A signal handler may not hand work to the background thread.
    if (fromSignal)
        unlink(tmpfile);
    else
        bg_unlink(tmpfile);
}

// Ends a background save whichever way it ran: updates the counters, releases the pipes, clears
// the active state and tells the waiting replicas. A cancelled save changes neither lastsave nor
// lastbgsave_status.
void backgroundSaveDoneHandler(int exitcode, bool fCancelled) {
    serverAssert(GlobalLocksAcquired());
    const int type = g_pserver->qdb_child_type;
    switch (type) {
    case QDB_CHILD_TYPE_DISK:
        if (!fCancelled && exitcode == 0) {
            serverLog(LL_NOTICE, "Background saving terminated with success");
            // Subtracts instead of clearing, so changes made while the save ran still count toward
            // the next one.
            g_pserver->dirty -= g_pserver->dirty_before_bgsave;
            g_pserver->lastsave = time(nullptr);
            g_pserver->lastbgsave_status = C_OK;
            if (g_pserver->latency_monitor_threshold) {
                // Turns the start time stored by qdbSaveBackground into a duration.
                g_pserver->qdb_save_latency = mstime() - g_pserver->qdb_save_latency;
                latencyAddSampleIfNeeded("qdb-save", g_pserver->qdb_save_latency);
            }
        } else if (!fCancelled) {
            serverLog(LL_WARNING, "Background saving error");
            g_pserver->lastbgsave_status = C_ERR;
        } else {
            serverLog(LL_WARNING, "Background saving cancelled");
            const long long start = mstime();
            qdbRemoveTempFile(g_pserver->qdbThreadVars.tmpfileNum, 0);
            latencyAddSampleIfNeeded("qdb-unlink-temp-file", mstime() - start);
        }
        break;
    case QDB_CHILD_TYPE_SOCKET:
        if (!fCancelled && exitcode == 0)
            serverLog(LL_NOTICE, "Background QDB transfer terminated with success");
        else if (!fCancelled)
            serverLog(LL_WARNING, "Background transfer error");
        else
            serverLog(LL_WARNING, "Background transfer terminated cancelled");
        // Closing this end releases a writer that waits in waitSafeToExit.
        if (g_pserver->qdb_child_exit_pipe != -1) close(g_pserver->qdb_child_exit_pipe);
        g_pserver->qdb_child_exit_pipe = -1;
        if (g_pserver->qdb_pipe_read != -1) {
            const int fd = g_pserver->qdb_pipe_read;
            // The descriptor is captured by value since qdb_pipe_read is reset right below. The
            // event is deleted before the close, so that a reused descriptor number does not meet
            // the old handler.
            aePostFunction(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el, [fd] {
                aeDeleteFileEvent(g_pserver->rgthreadvar[IDX_EVENT_LOOP_MAIN].el, fd, AE_READABLE);
                close(fd);
            });
        }
        g_pserver->qdb_pipe_read = -1;
        releaseRelayState();
        break;
    default: serverPanic("Unknown QDB child type.");
    }
    g_pserver->qdbThreadVars.fQdbThreadActive = 0;
    g_pserver->qdb_child_type = QDB_CHILD_TYPE_NONE;
    // Computed before the start time is reset on the next line.
    g_pserver->qdb_save_time_last = time(nullptr) - g_pserver->qdb_save_time_start;
    g_pserver->qdb_save_time_start = -1;
    // For a forked child this is left to resetChildState, which also clears the pid.
    if (!cserver.fForkBgSave) g_pserver->child_type = CHILD_TYPE_NONE;
    // Comes last, as it may start the next save and needs the active flag cleared. type is the
    // local copy, because the field has been reset by now.
    updateSlavesWaitingBgsave((!fCancelled && exitcode == 0) ? C_OK : C_ERR, type);
}

// ---- Child-info pipe ----

namespace {

// One record of the pipe, written and read as raw memory. Sender and receiver are the same
// program, so no byte order or version is needed.
struct child_info_data {
    size_t keys;
    size_t cow;
    monotime cow_updated;
    double progress;
    int information_type;
    // Fills the gap after the int, so that no byte of the record is left without a name.
    int padding;
};
// Guards the layout. At 40 bytes a record is also well below the size up to which a pipe write is
// atomic, so two senders cannot mix their bytes.
static_assert(sizeof(child_info_data) == 40, "the child-info record is 40 bytes");

// Sender side: the last measurement and what it cost.
size_t s_lastCow = 0;
// Zero means that nothing has been measured yet and forces the first measurement.
monotime s_lastCowUpdated = 0;
monotime s_lastCowCost = 0;

// Receiver side: a record may arrive in pieces.
child_info_data s_rbuf;
// The number of bytes of the current record already in s_rbuf. It outlives a call, and opening or
// closing the pipe sets it back to 0.
ssize_t &childInfoRead() {
    static ssize_t nread = 0;
    return nread;
}

void sendChildInfoRecord(int info_type, size_t keys, size_t cow, long long cow_updated, double progress) {
    const int fd = g_pserver->child_info_pipe[1];
    // Without a pipe the save goes on and the statistics keep their old values.
    if (fd == -1) return;
    child_info_data data = {};
    data.keys = keys;
    data.cow = cow;
    data.cow_updated = static_cast<monotime>(cow_updated);
    data.progress = progress;
    data.information_type = info_type;
    // A lost record only leaves a statistic stale.
    if (write(fd, &data, sizeof(data)) != static_cast<ssize_t>(sizeof(data))) return;
}

// A progress record updates the figures of the running save; the other types store the final
// copy-on-write size of one kind of child.
void updateChildInfo(int type, size_t cow, monotime cow_updated, size_t keys, double progress) {
    switch (type) {
    case CHILD_INFO_TYPE_CURRENT_INFO:
        g_pserver->stat_current_cow_bytes = cow;
        g_pserver->stat_current_cow_updated = static_cast<long long>(cow_updated);
        g_pserver->stat_current_save_keys_processed = keys;
        // -1 marks a report without progress, which snapshot saves send, and leaves the module
        // figure alone.
        if (progress != -1) g_pserver->stat_module_progress = progress;
        break;
    case CHILD_INFO_TYPE_AOF_COW_SIZE: g_pserver->stat_aof_cow_bytes = cow; break;
    case CHILD_INFO_TYPE_QDB_COW_SIZE: g_pserver->stat_qdb_cow_bytes = cow; break;
    case CHILD_INFO_TYPE_MODULE_COW_SIZE: g_pserver->stat_module_cow_bytes = cow; break;
    default: break;
    }
}

// Returns true when a whole record is there. If 24 of the 40 bytes arrive first, it keeps them and
// returns false, and the next call asks for the remaining 16.
bool readChildInfo(child_info_data *out) {
    ssize_t &nread = childInfoRead();
    // The previous call handed out a complete record, so a new one starts at the front of the
    // buffer.
    if (nread == static_cast<ssize_t>(sizeof(s_rbuf))) nread = 0;
    const ssize_t n = read(g_pserver->child_info_pipe[0], reinterpret_cast<char *>(&s_rbuf) + nread,
                           sizeof(s_rbuf) - nread);
    // An empty non-blocking pipe returns -1 and an ended one 0; both leave the partial record as
    // it was.
    if (n > 0) nread += n;
    if (nread != static_cast<ssize_t>(sizeof(s_rbuf))) return false;
    *out = s_rbuf;
    return true;
}

}  // namespace

// The read end is non-blocking, because the server looks into the pipe from time to time and must
// not wait there.
void openChildInfoPipe() {
    serverAssert(g_pserver->child_info_pipe[0] == -1);
    if (pipe(g_pserver->child_info_pipe) == -1 ||
        fcntl(g_pserver->child_info_pipe[0], F_SETFL, O_NONBLOCK) == -1) {
        // Leaves both ends at -1 if the pipe could not be set up. Senders and the receiver then do
        // nothing, and the save can still run.
        closeChildInfoPipe();
    }
    // Drops the remains of a record from an earlier child, which would shift the records of this
    // one.
    childInfoRead() = 0;
}

// Can be called without an open pipe, which the failure paths rely on.
void closeChildInfoPipe() {
    if (g_pserver->child_info_pipe[0] != -1 || g_pserver->child_info_pipe[1] != -1) {
        if (g_pserver->child_info_pipe[0] != -1) close(g_pserver->child_info_pipe[0]);
        if (g_pserver->child_info_pipe[1] != -1) close(g_pserver->child_info_pipe[1]);
        g_pserver->child_info_pipe[0] = -1;
        g_pserver->child_info_pipe[1] = -1;
        childInfoRead() = 0;
    }
}

void receiveChildInfo() {
    if (g_pserver->child_info_pipe[0] == -1) return;
    child_info_data data;
    // Empties the pipe, applying the records in the order sent, so the last progress report wins.
    while (readChildInfo(&data))
        updateChildInfo(data.information_type, data.cow, data.cow_updated, data.keys, data.progress);
}

void sendChildInfoGeneric(int info_type, size_t keys, double progress, const char *pname) {
    if (g_pserver->child_info_pipe[1] == -1) return;
    // A cancelled save has no use for a measurement that may take long, and its result would not
    // be reported.
    if (g_pserver->qdbThreadVars.fQdbThreadActive && g_pserver->qdbThreadVars.fQdbThreadCancel) return;
    const monotime now = getMonotonicUs();
    // Measuring reads the whole memory map: progress reports reuse a recent measurement.
    if (info_type != CHILD_INFO_TYPE_CURRENT_INFO || s_lastCowUpdated == 0 ||
        s_lastCowCost * 100 < now - s_lastCowUpdated) {
        s_lastCow = zmalloc_get_private_dirty(-1);
        s_lastCowUpdated = getMonotonicUs();
        // The cost is the time of this measurement alone, so a child whose memory map grows slows
        // its own reports down.
        s_lastCowCost = s_lastCowUpdated - now;
        if (s_lastCow != 0)
            serverLog(info_type == CHILD_INFO_TYPE_CURRENT_INFO ? LL_VERBOSE : LL_NOTICE,
                      "%s: %zu MB of memory used by copy-on-write", pname, s_lastCow / (1024 * 1024));
    }
    sendChildInfoRecord(info_type, keys, s_lastCow, static_cast<long long>(s_lastCowUpdated), progress);
}

// ---- SAVE and BGSAVE ----

void saveCommand(client *c) {
    // A synchronous save next to a background one would write the same data twice and compete for
    // the final file.
    if (g_pserver->qdbThreadVars.fQdbThreadActive) {
        addReplyError(c, "Background save already in progress");
        return;
    }
    qdbSaveInfo rsi;
    // qdbPopulateSaveInfo may return null, and the save then leaves out the replication fields.
    // rsi has to outlive the call, which it does as a local.
    if (qdbSave(nullptr, qdbPopulateSaveInfo(&rsi)) == C_OK)
        addReply(c, shared.ok);
    else
        addReply(c, shared.err);
}

// Answers as soon as the save has started; success or failure shows later in the log and in
// lastbgsave_status.
void bgsaveCommand(client *c) {
    bool fSchedule = false;
    if (c->argc > 1) {
        // The one accepted argument is the word schedule, in either case; everything else is a
        // syntax error before any work is done.
        if (c->argc == 2 && !strcasecmp(szFromObj(c->argv[1]), "schedule")) {
            fSchedule = true;
        } else {
            addReply(c, shared.syntaxerr);
            return;
        }
    }
    qdbSaveInfo rsi;
    qdbSaveInfo *prsi = qdbPopulateSaveInfo(&rsi);
    // A running snapshot is refused even with SCHEDULE, since it is what the caller asked for.
    // Scheduling is for other kinds of children, such as a rewrite.
    if (g_pserver->qdbThreadVars.fQdbThreadActive) {
        addReplyError(c, "Background save already in progress");
    } else if (!hasActiveChildProcess()) {
        if (qdbSaveBackground(prsi) == C_OK)
            addReplyStatus(c, "Background saving started");
        else
            addReply(c, shared.err);
    } else if (fSchedule) {
        // Sets a flag and starts nothing here.
        g_pserver->qdb_bgsave_scheduled = 1;
        addReplyStatus(c, "Background saving scheduled");
    } else {
        addReplyError(c, "Another child process is active (AOF?): can't BGSAVE right now. Use BGSAVE SCHEDULE in "
                         "order to schedule a BGSAVE whenever possible.");
    }
}

// ---- The rooms below ----

namespace {

// After a flush the old snapshot would bring the removed keys back on a restart, so with save
// points configured a new one is written right away.
void qdbFlushedAll() {
    // Joined, so that the save below cannot meet it over the temporary file.
    if (g_pserver->qdbThreadVars.fQdbThreadActive) killQDBChild(true);
    if (g_pserver->saveparamslen > 0 && qdbSaveSupported()) {
        // The save resets the dirty counter, but the flush must still count as changes.
        const long long dirtySaved = g_pserver->dirty;
        // The result is not examined: the flush has happened whatever becomes of the save.
        qdbSaveInfo rsi;
        qdbSave(nullptr, qdbPopulateSaveInfo(&rsi));
        g_pserver->dirty = dirtySaved;
    }
}

// Called when a replica stops waiting for a snapshot. The save is cancelled if it was on disk, no
// save points ask for the file and no other replica waits for it.
void qdbReplicaLeftSnapshotWait(client *c) {
    if (g_pserver->saveparamslen == 0 && g_pserver->child_type == CHILD_TYPE_QDB &&
        g_pserver->qdb_child_type == QDB_CHILD_TYPE_DISK && !anyOtherSlaveWaitQdb(c))
        killQDBChild(false);
}

}  // namespace

const qdbHooks qdbServiceHooks = {
    .flushedAll = qdbFlushedAll,
    .replicaLeftSnapshotWait = qdbReplicaLeftSnapshotWait,
};
