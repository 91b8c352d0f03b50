// Snapshot files: the qdb codec; the file's save and load are still to come.

#include "qdb.h"

#include <lzf.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "acl.h"
#include "config.h"
#include "dict.h"
#include "endianconv.h"
#include "intset.h"
#include "listpack.h"
#include "networking.h"
#include "object.h"
#include "quicklist.h"
#include "rax.h"
#include "server.h"
#include "serverlog.h"
#include "t_hash.h"
#include "t_list.h"
#include "t_set.h"
#include "t_stream.h"
#include "t_zset.h"
#include "util.h"
#include "ziplist.h"
#include "zipmap.h"
#include "zmalloc.h"

// Not yet built: nothing can be saved.
bool qdbSaveSupported() { return false; }

// Not yet built: no snapshot child can be running.
void killQDBChild(bool) {}

// Not yet built: no snapshot file is read; reported as a missing file, which is no error.
int qdbLoad(qdbSaveInfo *, int) {
    errno = ENOENT;
    return C_ERR;
}

// Not yet built: nothing is written, so no save is reported done. Callers check
// qdbSaveSupported first; LASTSAVE and the save status keep their start-up values.
int qdbSave(const char *, qdbSaveInfo *) {
    errno = ENOSYS;
    return C_ERR;
}

// Not yet built: see qdbSave.
int qdbSaveBackground(qdbSaveInfo *) {
    errno = ENOSYS;
    return C_ERR;
}

// Not yet built: no snapshot child or thread can end.
void backgroundSaveDoneHandler(int, bool) {}

// Not yet built: no save writes a temporary file.
void qdbRemoveTempFile(int, int) {}

// Not yet built: the child-information pipe.
void openChildInfoPipe() {}

// Not yet built: see openChildInfoPipe.
void closeChildInfoPipe() {}

// Not yet built: see openChildInfoPipe.
void receiveChildInfo() {}

// Not yet built: see openChildInfoPipe.
void sendChildInfoGeneric(int, size_t, double, const char *) {}

// ---- The codec: primitive items ----

ssize_t qdbWriteRaw(rio *r, const void *p, size_t len) {
    if (r != nullptr && rioWrite(r, p, len) == 0) return -1;
    return (ssize_t)len;
}

int qdbSaveType(rio *r, unsigned char type) { return (int)qdbWriteRaw(r, &type, 1); }

int qdbSaveMillisecondTime(rio *r, long long t) {
    int64_t t64 = (int64_t)t;
    memrev64ifbe(&t64);
    return (int)qdbWriteRaw(r, &t64, 8);
}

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
    if (len == 0 || len >= 32) return 0;
    char text[32];
    memcpy(text, s, len);
    text[len] = '\0';
    char *endptr;
    errno = 0;
    long long value = strtoll(text, &endptr, 10);
    if (errno != 0 || endptr != text + len) return 0;
    // Only texts that print back the same: 007, +5 or -0 stay strings.
    char buf[32];
    int buflen = ll2string(buf, sizeof(buf), value);
    if ((size_t)buflen != len || memcmp(buf, s, len) != 0) return 0;
    return qdbEncodeInteger(value, enc);
}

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

ssize_t qdbSaveLzfStringObject(rio *r, const unsigned char *s, size_t len) {
    if (len <= 4) return 0;
    size_t outlen = len - 4;
    unsigned char scratch[2048];
    unsigned char *out = scratch;
    if (len > 2051) {
        out = static_cast<unsigned char *>(ztrymalloc(outlen + 1));
        if (out == nullptr) return 0;
    }
    size_t comprlen = lzf_compress(s, (unsigned int)len, out, (unsigned int)outlen);
    ssize_t nwritten = comprlen == 0 ? 0 : qdbSaveLzfBlob(r, out, comprlen, len);
    if (out != scratch) zfree(out);
    return nwritten;
}

ssize_t qdbSaveRawString(rio *r, const unsigned char *s, size_t len) {
    if (len <= 11) {
        unsigned char buf[5];
        int enclen = qdbTryIntegerEncoding((const char *)s, len, buf);
        if (enclen > 0) return qdbWriteRaw(r, buf, enclen) == -1 ? -1 : enclen;
    }
    if (g_pserver->qdb_compression && len > 20) {
        ssize_t n = qdbSaveLzfStringObject(r, s, len);
        if (n == -1) return -1;
        if (n > 0) return n;
    }
    ssize_t nwritten = qdbSaveLen(r, len);
    if (nwritten == -1) return -1;
    if (len > 0) {
        if (qdbWriteRaw(r, s, len) == -1) return -1;
        nwritten += len;
    }
    return nwritten;
}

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
    if (obj->encoding == OBJ_ENCODING_INT) return qdbSaveLongLongAsStringObject(r, (long)obj->m_ptr);
    serverAssert(sdsEncodedObject(obj));
    sds s = szFromObj(obj);
    return qdbSaveRawString(r, (const unsigned char *)s, sdslen(s));
}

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

ssize_t qdbSaveAuxFieldStrInt(rio *r, const char *key, long long val) {
    char buf[32];
    int vlen = ll2string(buf, sizeof(buf), val);
    return qdbSaveAuxField(r, key, strlen(key), buf, vlen);
}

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
        snprintf((char *)buf + 1, sizeof(buf) - 1, "%.17g", val);
        buf[0] = strlen((char *)buf + 1);
        len = buf[0] + 1;
    }
    return (int)qdbWriteRaw(r, buf, len);
}

int qdbSaveBinaryDoubleValue(rio *r, double val) {
    memrev64ifbe(&val);
    return (int)qdbWriteRaw(r, &val, sizeof(val));
}

int qdbSaveBinaryFloatValue(rio *r, float val) {
    memrev32ifbe(&val);
    return (int)qdbWriteRaw(r, &val, sizeof(val));
}

void qdbReportError(int corruption_error, int linenum, const char *reason, ...) {
    char msg[1024];
    int len = snprintf(msg, sizeof(msg), "Internal error in QDB reading offset %llu, function at qdb:%d -> ",
                       (unsigned long long)g_pserver->loading_loaded_bytes, linenum);
    va_list ap;
    va_start(ap, reason);
    vsnprintf(msg + len, sizeof(msg) - len, reason, ap);
    va_end(ap);

    if (!g_pserver->loading) {
        // RESTORE and the other in-memory users fail the operation themselves.
        serverLog(LL_VERBOSE, "%s", msg);
        return;
    }
    if (!corruption_error) {
        // A short read from a socket is taken for a dropped connection: replication retries.
        serverLog(LL_WARNING, "%s. Failure loading qdb format from socket, assuming connection error, resuming operation.",
                  msg);
        return;
    }
    serverLog(LL_WARNING, "%s. Failure loading qdb format", msg);
    serverLog(LL_WARNING, "Terminating server after qdb file reading failure.");
    // Status 1 always: a supervisor must never take a failed load for a clean stop.
    exit(1);
}

int qdbLoadType(rio *r) {
    unsigned char type;
    if (rioRead(r, &type, 1) == 0) return -1;
    return type;
}

int qdbLoadObjectType(rio *r) {
    int type = qdbLoadType(r);
    if (type == -1) return -1;
    if (!qdbIsObjectType(type)) return -1;
    return type;
}

time_t qdbLoadTime(rio *r) {
    int32_t t32;
    if (rioRead(r, &t32, 4) == 0) return -1;
    memrev32ifbe(&t32);
    return (time_t)t32;
}

long long qdbLoadMillisecondTime(rio *r, int) {
    int64_t t64;
    if (rioRead(r, &t64, 8) == 0) return LLONG_MAX;
    memrev64ifbe(&t64);
    return (long long)t64;
}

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
        int n = buf[0] == QDB_32BITLEN ? 4 : 8;
        if (rioRead(r, buf, n) == 0) return -1;
        uint64_t v = 0;
        for (int i = 0; i < n; i++) v = (v << 8) | buf[i];
        *lenptr = v;
    } else {
        qdbReportCorruptQDB("Unknown length encoding %d in qdbLoadLen()", type);
        return -1;
    }
    return 0;
}

uint64_t qdbLoadLen(rio *r, int *isencoded) {
    uint64_t len;
    if (qdbLoadLenByRef(r, isencoded, &len) == -1) return QDB_LENERR;
    return len;
}

static void logStringAllocFailure(const char *what, unsigned long long len) {
    serverLog(g_pserver->loading ? LL_WARNING : LL_VERBOSE, "%s failed allocating %llu bytes", what, len);
}

// A length that claims more than a buffer holds: failed as the read itself would fail.
static void *qdbShortRead(rio *r) {
    r->flags |= RIO_FLAG_READ_ERROR;
    return nullptr;
}

static void *qdbLoadIntegerString(rio *r, int kind, int flags, size_t *lenptr) {
    unsigned char enc[4];
    long long val;
    if (kind == QDB_ENC_INT8) {
        if (rioRead(r, enc, 1) == 0) return nullptr;
        val = (signed char)enc[0];
    } else if (kind == QDB_ENC_INT16) {
        if (rioRead(r, enc, 2) == 0) return nullptr;
        val = (int16_t)(enc[0] | (enc[1] << 8));
    } else if (kind == QDB_ENC_INT32) {
        if (rioRead(r, enc, 4) == 0) return nullptr;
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
            char *p = static_cast<char *>(zmalloc(len));
            memcpy(p, buf, len);
            return p;
        }
        return sdsnewlen(buf, len);
    }
    if (flags & QDB_LOAD_ENC) return createStringObjectFromLongLongForValue(val);
    return createObject(OBJ_STRING, sdsfromlonglong(val));
}

static void *qdbLoadLzfStringObject(rio *r, int flags, size_t *lenptr) {
    uint64_t clen, len;
    if ((clen = qdbLoadLen(r, nullptr)) == QDB_LENERR) return nullptr;
    if ((len = qdbLoadLen(r, nullptr)) == QDB_LENERR) return nullptr;
    if (!rioCanHold(r, clen)) return qdbShortRead(r);
    // One LZF back reference yields at most 264 bytes from 3: a larger claim is a lie, and
    // must not size an allocation.
    if (len > clen * 100 + 64) {
        qdbReportCorruptQDB("Invalid LZF compressed string");
        return nullptr;
    }
    bool plain = flags & QDB_LOAD_PLAIN;
    unsigned char *c = static_cast<unsigned char *>(ztrymalloc(clen ? clen : 1));
    if (c == nullptr) {
        logStringAllocFailure("qdbLoadLzfStringObject", clen);
        return nullptr;
    }
    void *out;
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

void *qdbGenericLoadStringObject(rio *r, int flags, size_t *lenptr) {
    int isencoded;
    uint64_t len;
    if (qdbLoadLenByRef(r, &isencoded, &len) == -1) return nullptr;
    if (isencoded) {
        switch (len) {
        case QDB_ENC_INT8:
        case QDB_ENC_INT16:
        case QDB_ENC_INT32: return qdbLoadIntegerString(r, (int)len, flags, lenptr);
        case QDB_ENC_LZF: return qdbLoadLzfStringObject(r, flags, lenptr);
        default: qdbReportCorruptQDB("Unknown QDB string encoding type %llu", (unsigned long long)len); return nullptr;
        }
    }
    if (!rioCanHold(r, len)) return qdbShortRead(r);
    if (flags & (QDB_LOAD_PLAIN | QDB_LOAD_SDS)) {
        bool plain = flags & QDB_LOAD_PLAIN;
        void *buf = plain ? ztrymalloc(len ? len : 1) : sdstrynewlen(nullptr, len);
        if (buf == nullptr) {
            logStringAllocFailure("qdbGenericLoadStringObject", len);
            return nullptr;
        }
        if (lenptr) *lenptr = len;
        if (len && rioRead(r, buf, len) == 0) {
            if (plain) zfree(buf);
            else sdsfree(static_cast<sds>(buf));
            return nullptr;
        }
        return buf;
    }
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

sdsstring qdbLoadString(rio *r) { return sdsstring(static_cast<sds>(qdbGenericLoadStringObject(r, QDB_LOAD_SDS, nullptr))); }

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
    default:
        // Module values and scheduled jobs cannot be made on this build; a nested hash has no
        // code. Callers refuse the value instead of ending the process.
        return -1;
    }
}

// The 16-byte raw stream ID of a PEL entry.
static ssize_t qdbSaveRawStreamID(rio *r, const unsigned char *key) { return qdbWriteRaw(r, key, sizeof(streamID)); }

static ssize_t qdbSaveStreamPEL(rio *r, rax *pel, bool nacks) {
    ssize_t n, nwritten = 0;
    if ((n = qdbSaveLen(r, raxSize(pel))) == -1) return -1;
    nwritten += n;
    raxIterator ri;
    raxStart(&ri, pel);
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

ssize_t qdbSaveObject(rio *r, const qobj *o, const qobj *) {
    ssize_t n, nwritten = 0;
    const void *ptr = o->ptr();
    switch (o->type) {
    case OBJ_STRING: return qdbSaveStringObject(r, o);
    case OBJ_LIST: {
        const auto *ql = static_cast<const quicklist *>(ptr);
        if ((n = qdbSaveLen(r, ql->len)) == -1) return -1;
        nwritten += n;
        for (const quicklistNode *node = ql->head; node; node = node->next) {
            if (quicklistNodeIsCompressed(node)) {
                // Compressed nodes go out as they are, without a round through the compressor.
                void *data;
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
    default: return -1;
    }
}

size_t qdbSavedObjectLen(const qobj *o, const qobj *key) {
    ssize_t len = qdbSaveObject(nullptr, o, key);
    serverAssert(len != -1);
    return (size_t)len;
}

// Whether blobs in the payload get the deep integrity check.
static bool qdbDeepSanitize() {
    switch (cserver.sanitize_dump_payload) {
    case SANITIZE_DUMP_YES: return true;
    case SANITIZE_DUMP_NO: return false;
    default: break;
    }
    if (g_pserver->loading) return false;
    client *c = serverTL ? serverTL->current_client : nullptr;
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
        sdsfree(ele);
    }
    return o;
}

static qobj *loadSet(rio *r, int *empty) {
    uint64_t len = qdbLoadLen(r, nullptr);
    if (len == QDB_LENERR) return nullptr;
    if (len == 0) {
        *empty = 1;
        return nullptr;
    }
    if (!countFits(r, len)) return nullptr;
    qobj *o;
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
                if (!success) {
                    qdbReportCorruptQDB("Duplicate set members detected");
                    decrRefCount(o);
                    return nullptr;
                }
                continue;
            }
            setTypeConvert(o, OBJ_ENCODING_HT);
            if (!presizeDict(static_cast<dict *>(o->m_ptr), len)) {
                sdsfree(ele);
                decrRefCount(o);
                return nullptr;
            }
        }
        if (dictAdd(static_cast<dict *>(o->m_ptr), ele, nullptr) != DICT_OK) {
            qdbReportCorruptQDB("Duplicate set members detected");
            sdsfree(ele);
            decrRefCount(o);
            return nullptr;
        }
    }
    return o;
}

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
        if (rc == -1 || std::isnan(score)) {
            if (rc != -1) qdbReportCorruptQDB("Zset with NAN score detected");
            sdsfree(ele);
            decrRefCount(o);
            return nullptr;
        }
        if (dictFind(zs->dict, ele) != nullptr) {
            qdbReportCorruptQDB("Duplicate zset fields detected");
            sdsfree(ele);
            decrRefCount(o);
            return nullptr;
        }
        if (sdslen(ele) > maxelelen) maxelelen = sdslen(ele);
        totelelen += sdslen(ele);
        zskiplistNode *znode = zslInsert(zs->zsl, score, ele);
        dictAdd(zs->dict, ele, &znode->score);
    }
    if (zsetLength(o) <= g_pserver->zset_max_ziplist_entries && maxelelen <= g_pserver->zset_max_ziplist_value &&
        totelelen <= (1ULL << 30))
        zsetConvert(o, OBJ_ENCODING_ZIPLIST);
    return o;
}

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
        sds value = field ? qdbLoadSdsChecked(r, nullptr) : nullptr;
        if (value == nullptr) {
            sdsfree(field);
            decrRefCount(o);
            return nullptr;
        }
        if (o->encoding == OBJ_ENCODING_ZIPLIST &&
            (sdslen(field) > g_pserver->hash_max_ziplist_value || sdslen(value) > g_pserver->hash_max_ziplist_value ||
             !ziplistSafeToAdd(static_cast<unsigned char *>(o->m_ptr), sdslen(field) + sdslen(value)))) {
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
        hashTypeSet(o, field, value, HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
    }
    return o;
}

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
        if (ziplistLen(zl) == 0) {
            zfree(zl);
            continue;
        }
        quicklistAppendZiplist(ql, zl);
    }
    if (quicklistCount(ql) == 0) {
        decrRefCount(o);
        *empty = 1;
        return nullptr;
    }
    return o;
}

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
        if (rioGetReadError(r)) {
            qdbReportReadError("Stream PEL NACK loading failed.");
            streamFreeNACK(nack);
            return false;
        }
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
            void *found = raxFind(cg->pel, rawid, sizeof(rawid));
            if (found == raxNotFound) {
                qdbReportCorruptQDB("Consumer entry not found in group global PEL");
                return false;
            }
            auto *nack = static_cast<streamNACK *>(found);
            if (!raxTryInsert(consumer->pel, rawid, sizeof(rawid), nack, nullptr)) {
                qdbReportCorruptQDB("Duplicated consumer PEL entry  loading a stream consumer group");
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
        if (lpFirst(lp) == nullptr) {
            qdbReportCorruptQDB("Empty listpack inside stream");
            sdsfree(nodekey);
            zfree(lp);
            decrRefCount(o);
            return nullptr;
        }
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
    if (rioGetReadError(r)) {
        qdbReportReadError("Stream object metadata loading failed.");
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
        if (rioGetReadError(r)) {
            qdbReportReadError("Stream cgroup ID loading failed.");
            sdsfree(cgname);
            decrRefCount(o);
            return nullptr;
        }
        streamCG *cg = streamCreateCG(s, cgname, sdslen(cgname), &cg_id);
        if (cg == nullptr) {
            qdbReportCorruptQDB("Duplicated consumer group name %s", cgname);
            sdsfree(cgname);
            decrRefCount(o);
            return nullptr;
        }
        sdsfree(cgname);
        if (!loadStreamPEL(r, cg) || !loadStreamConsumers(r, cg, deep)) {
            decrRefCount(o);
            return nullptr;
        }
    }
    return o;
}

// The id's upper 54 bits name the module type, 6 bits a character.
static void moduleTypeNameFromId(uint64_t id, char *name) {
    static const char charset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 8; i >= 0; i--) {
        name[i] = charset[(id >> 10) & 63];
        id >>= 6;
    }
    name[9] = '\0';
}

// The compact blob types of older writers (and of this one, for sets, sorted sets and hashes).
static qobj *loadBlobValue(rio *r, int type, bool deep, int *empty) {
    size_t blen;
    unsigned char *blob = qdbLoadBlob(r, &blen);
    if (blob == nullptr) return nullptr;
    if (deep) g_pserver->stat_dump_payload_sanitizations++;
    qobj *o = nullptr;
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
        if (intsetLen(static_cast<intset *>(o->m_ptr)) > g_pserver->set_max_intset_entries) setTypeConvert(o, OBJ_ENCODING_HT);
        return o;
    case QDB_TYPE_HASH_ZIPMAP: {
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
            if (hashTypeExists(o, field) || !ziplistSafeToAdd(static_cast<unsigned char *>(o->m_ptr), flen + vlen)) {
                qdbReportCorruptQDB("Hash zipmap with dup elements, or big length (%u)", flen);
                sdsfree(field);
                decrRefCount(o);
                o = nullptr;
                break;
            }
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

qobj *qdbLoadObject(int type, rio *r, sds key, int *error, uint64_t mvcc_tstamp) {
    (void)key;
    int empty = 0;
    bool deep = qdbDeepSanitize();
    qobj *o = nullptr;
    if (error) *error = 0;

    switch (type) {
    case QDB_TYPE_STRING:
        o = qdbLoadEncodedStringObject(r);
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
        uint64_t moduleid = qdbLoadLen(r, nullptr);
        if (rioGetReadError(r)) {
            qdbReportReadError("Short read module id");
            break;
        }
        // No module data type can be registered on this build, so no id matches.
        char name[10];
        moduleTypeNameFromId(moduleid, name);
        qdbReportCorruptQDB("The QDB file contains module data I can't load: no matching module type '%s'", name);
        break;
    }
    case QDB_TYPE_CRON:
        // Scheduled script jobs do not exist on this build: nothing could hold the job.
        qdbReportCorruptQDB("Unknown QDB encoding type %d", type);
        break;
    default: qdbReportReadError("Unknown QDB encoding type %d", type); break;
    }

    if (o == nullptr) {
        if (error) *error = empty ? 1 : 2;
        return nullptr;
    }
    serverAssert(!o->FExpires());
    if (g_pserver->fActiveReplica) setMvccTstamp(o, mvcc_tstamp);
    return o;
}
