// The stored form of keys: expiry records and value records, written and read with every
// bound checked.

#include "storedform.h"

#include <cstring>

#include "server.h"
#include "serverlog.h"

// Turns a key's expiry entry and value into one byte string and back. Writing grows a single sds:
// serializeStoredRecord starts it with serializeExpire, then serializeStoredObject appends the
// value, strings here and other types through s_codec. Reading follows the same order:
// readStoredExpire yields the offset at which readStoredObject begins, and a first value byte of 0
// selects the string reader. The readers report through perr; the deserialize functions turn that
// into a panic, while checkStoredRecord passes it on. s_codec is the shared state, and it must be
// set before a non-string value is written or read.
static storedPayloadCodec s_codec = {nullptr, nullptr};

// Both halves are demanded together, so a process that can write a payload can also read it.
void setStoredPayloadCodec(const storedPayloadCodec &codec) {
    serverAssert(codec.append != nullptr && codec.read != nullptr);
    s_codec = codec;
}

// The fixed part of a string record after its marker byte: the MVCC stamp and the header.
static constexpr size_t c_cbStringFixed = 8 + 16;

// Writes the lowest byte first whatever the host's order: 513 in 4 bytes is 01 02 00 00. cb may be
// at most 8, the size of buf. The append may move the string, so callers must go on with the
// returned pointer.
static sds appendLE(sds s, uint64_t v, int cb) {
    unsigned char buf[8];
    for (int i = 0; i < cb; ++i) buf[i] = static_cast<unsigned char>(v >> (8 * i));
    return sdscatlen(s, buf, cb);
}

// Starts at the highest byte and shifts down, so 01 02 00 with cb 3 gives 513. It checks no bound
// itself; the caller must know that cb bytes are there.
static uint64_t readLE(const unsigned char *p, int cb) {
    uint64_t v = 0;
    for (int i = cb - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

sds serializeExpire(const expireEntry *pexpire) {
    sds s = sdsempty();
    if (pexpire == nullptr) return appendLE(s, 0, 4);
    auto *e = const_cast<expireEntry *>(pexpire);
    // A plain expiry takes 4 + 4 + 0 + 8 = 16 bytes; each further element with a two-byte member
    // adds 4 + 2 + 8 = 14.
    s = appendLE(s, static_cast<uint32_t>(e->size()), 4);
    for (auto itr = e->begin(); itr != e->end(); ++itr) {
        const char *subkey = itr.subkey();
        const size_t cch = subkey != nullptr ? sdslen(subkey) : 0;
        s = appendLE(s, cch, 4);
        if (cch != 0) s = sdscatlen(s, subkey, cch);
        s = appendLE(s, static_cast<uint64_t>(itr.when()), 8);
    }
    return s;
}

// A scheduled job's creator, whose rights it runs with, lives in memory only: a job read
// back from the provider would run with no user, so jobs are never dropped to it.
bool FHasStoredForm(const qobj *o) { return o->type != OBJ_NESTEDHASH && o->type != OBJ_CRON; }

// The string record after its marker. The count word is always zero and a raw string's
// payload word too: both mean nothing once read back, and an address must not leave the
// process.
static sds serializeStoredStringObject(sds s, const qobj *o) {
    // The stamp's place is filled even without active replication, so the header and text stay at
    // fixed offsets.
    const uint64_t mvcc = g_pserver->fActiveReplica ? mvccFromObj(o) : OBJ_MVCC_INVALID;
    s = appendLE(s, mvcc, 8);
    unsigned char hdr[16] = {};
    // Type in the low four bits, encoding in the high four; readStoredStringObject splits them the
    // same way, so each must stay below 16.
    hdr[0] = static_cast<unsigned char>(o->type | (o->encoding << 4));
    hdr[1] = static_cast<unsigned char>(o->lru);
    hdr[2] = static_cast<unsigned char>(o->lru >> 8);
    hdr[3] = static_cast<unsigned char>(o->lru >> 16);
    if (o->encoding == OBJ_ENCODING_INT) {
        const uint64_t v = static_cast<uint64_t>(reinterpret_cast<intptr_t>(o->m_ptr));
        for (int i = 0; i < 8; ++i) hdr[8 + i] = static_cast<unsigned char>(v >> (8 * i));
    } else if (o->encoding == OBJ_ENCODING_EMBSTR) {
        // The embedded sds header, then as much of the text (and its terminator) as fits:
        // bytes past the terminator belong to nobody.
        const char *area = reinterpret_cast<const char *>(&o->m_ptr);
        // The sum is the sds header, the text and its terminator. "abc" defines 3 + 3 + 1 = 7
        // bytes, so the eighth stays zero; "hello" defines 9, of which the first 8 are copied.
        const size_t cbDefined = 3 + sdslen(szFromObj(o)) + 1;
        memcpy(hdr + 8, area, cbDefined < 8 ? cbDefined : 8);
    }
    s = sdscatlen(s, hdr, sizeof(hdr));
    if (o->encoding != OBJ_ENCODING_INT) s = sdscatlen(s, szFromObj(o), sdslen(szFromObj(o)));
    return s;
}

sds serializeStoredObject(const qobj *o, sds prefix) {
    if (prefix == nullptr) prefix = sdsempty();
    if (o->type != OBJ_STRING) {
        serverAssert(s_codec.append != nullptr);
        // The prefix is passed by address because appending may move it. On refusal it is freed
        // here, so a caller must not touch it after the call.
        if (!FHasStoredForm(o) || !s_codec.append(&prefix, o)) {
            sdsfree(prefix);
            return nullptr;
        }
        return prefix;
    }
    serverAssert(o->encoding == OBJ_ENCODING_RAW || o->encoding == OBJ_ENCODING_EMBSTR ||
                 o->encoding == OBJ_ENCODING_INT);
    // The zero marker tells a string from a payload on reading. A raw "hello" then takes 1 + 24 +
    // 5 = 30 bytes.
    prefix = sdscatlen(prefix, "\0", 1);
    return serializeStoredStringObject(prefix, o);
}

sds serializeStoredRecord(const expireEntry *pexpire, const qobj *o) {
    return serializeStoredObject(o, serializeExpire(pexpire));
}

bool readStoredExpire(const char *key, const char *str, size_t cch, size_t *poffset,
                      std::unique_ptr<expireEntry> *ppexpire, const char **perr) {
    const auto *p = reinterpret_cast<const unsigned char *>(str);
    ppexpire->reset();
    *perr = "Corrupt expire entry";
    // This must come first: the unsigned subtractions below rely on cch being at least offset,
    // which starts at 4.
    if (cch < 4) return false;
    const int32_t n = static_cast<int32_t>(readLE(p, 4));
    if (n < 0) return false;
    size_t offset = 4;
    std::unique_ptr<expireEntry> spexpire;
    for (int32_t i = 0; i < n; ++i) {
        // Checked anew for each element, so a huge n in a short record fails here as soon as the
        // bytes run out.
        if (cch - offset < 4) return false;
        const size_t cchMember = readLE(p + offset, 4);
        offset += 4;
        // The member is checked before its length is subtracted; in the other order a length
        // larger than the rest would wrap round and pass.
        if (cch - offset < cchMember || cch - offset - cchMember < 8) return false;
        sds member = cchMember != 0 ? sdsnewlen(str + offset, cchMember) : nullptr;
        offset += cchMember;
        const long long when = static_cast<long long>(readLE(p + offset, 8));
        offset += 8;
        // A time with the top bit set would read as the fat-entry mark.
        if (when < 0) {
            sdsfree(member);
            return false;
        }
        if (spexpire == nullptr)
            spexpire = std::make_unique<expireEntry>(key, member, when);
        else
            spexpire->update(member, when);
        sdsfree(member);
    }
    *poffset = offset;
    *ppexpire = std::move(spexpire);
    *perr = nullptr;
    // With n = 0 the loop never runs: the entry is null, the offset is 4 and the read still
    // succeeds.
    return true;
}

static qobj *readStoredStringObject(const unsigned char *p, size_t cb, const char **perr) {
    *perr = "Corrupt string record";
    // Without all 24 fixed bytes the stamp and header reads below would run past the record.
    if (cb < c_cbStringFixed) return nullptr;
    const uint64_t mvcc = readLE(p, 8);
    const unsigned char *hdr = p + 8;
    const int encoding = hdr[0] >> 4;
    if ((hdr[0] & 0x0f) != OBJ_STRING) return nullptr;
    const char *text = reinterpret_cast<const char *>(p + c_cbStringFixed);
    const size_t cchText = cb - c_cbStringFixed;
    qobj *o;
    switch (encoding) {
    case OBJ_ENCODING_INT:
        // An int string keeps its number in the header's payload word, so trailing text means the
        // record is malformed.
        if (cchText != 0) return nullptr;
        o = createObject(OBJ_STRING, nullptr);
        o->encoding = OBJ_ENCODING_INT;
        o->setptr(reinterpret_cast<void *>(static_cast<intptr_t>(readLE(hdr + 8, 8))));
        break;
    case OBJ_ENCODING_EMBSTR:
        // An embedded string's length has to fit the one-byte length of its small sds header.
        if (cchText > 255) return nullptr;
        o = createEmbeddedStringObject(text, cchText);
        break;
    case OBJ_ENCODING_RAW:
        o = createRawStringObject(text, cchText);
        // The clock comes back with the value.
        o->lru = static_cast<unsigned>(readLE(hdr + 1, 3));
        break;
    default: *perr = "Unknown string object encoding from storage"; return nullptr;
    }
    if (g_pserver->fActiveReplica) setMvccTstamp(o, mvcc);
    *perr = nullptr;
    return o;
}

qobj *readStoredObject(const void *data, size_t cb, bool fVerify, const char **perr) {
    const auto *p = static_cast<const unsigned char *>(data);
    if (cb == 0) {
        *perr = "Empty value record";
        return nullptr;
    }
    // The string reader gets the record without its marker, whereas the codec below gets the whole
    // payload, whose first byte is its type.
    if (p[0] == 0) return readStoredStringObject(p + 1, cb - 1, perr);
    serverAssert(s_codec.read != nullptr);
    qobj *o = s_codec.read(p, cb, fVerify);
    *perr = o == nullptr ? "Bad data format" : nullptr;
    return o;
}

qobj *deserializeStoredObjectCore(const void *data, size_t cb) {
    const char *err;
    qobj *o = readStoredObject(data, cb, false, &err);
    if (o == nullptr) serverPanic("%s", err);
    return o;
}

qobj *deserializeStoredRecord(const char *key, const void *data, size_t cb, std::unique_ptr<expireEntry> *ppexpire) {
    size_t offset = 0;
    const char *err;
    if (!readStoredExpire(key, static_cast<const char *>(data), cb, &offset, ppexpire, &err)) serverPanic("%s", err);
    return deserializeStoredObjectCore(static_cast<const char *>(data) + offset, cb - offset);
}

// Builds the entry and value just as a real load would, with payload verification on, and then
// drops both. Success therefore means that the record can be loaded.
bool checkStoredRecord(const char *key, const void *data, size_t cb, const char **perr) {
    size_t offset = 0;
    std::unique_ptr<expireEntry> spexpire;
    if (!readStoredExpire(key, static_cast<const char *>(data), cb, &offset, &spexpire, perr)) return false;
    qobj *o = readStoredObject(static_cast<const char *>(data) + offset, cb - offset, true, perr);
    if (o == nullptr) return false;
    decrRefCount(o);
    return true;
}
