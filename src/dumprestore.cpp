// The DUMP payload, and the DUMP, RESTORE and TAMZO.MVCCRESTORE commands that write and read
// it.

#include "dumprestore.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "crc64.h"
#include "db.h"
#include "endianconv.h"
#include "expire.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "qdb.h"
#include "replies.h"
#include "util.h"

// ---- DUMP payload ----

int createDumpPayload(rio *payload, const qobj *o, const qobj *key) {
    if (qdbSaveObjectType(payload, o) == -1) return C_ERR;
    if (qdbSaveObject(payload, o, key) == -1) return C_ERR;
    char buf[32];
    // All ones is "no timestamp": a node without active replication never stamped the value.
    unsigned long long mvcc = g_pserver->fActiveReplica ? mvccFromObj(o) : OBJ_MVCC_INVALID;
    int len = ull2string(buf, sizeof(buf), mvcc);
    if (qdbSaveAuxField(payload, "mvcc-tstamp", 11, buf, len) == -1) return C_ERR;

    unsigned char trailer[10];
    trailer[0] = QDB_DUMP_VERSION & 0xff;
    trailer[1] = (QDB_DUMP_VERSION >> 8) & 0xff;
    sds p = payload->io.buffer.ptr;
    uint64_t crc = crc64(0, (const unsigned char *)p, sdslen(p));
    crc = crc64(crc, trailer, 2);
    memrev64ifbe(&crc);
    memcpy(trailer + 2, &crc, 8);
    if (rioWrite(payload, trailer, sizeof(trailer)) == 0) return C_ERR;
    return C_OK;
}

int verifyDumpPayload(const unsigned char *p, size_t len) {
    if (len < 10) return C_ERR;
    const unsigned char *footer = p + (len - 10);
    unsigned int qdbver = (footer[1] << 8) | footer[0];
    if (qdbver > QDB_DUMP_VERSION) return C_ERR;
    if (cserver.skip_checksum_validation) return C_OK;
    uint64_t crc = crc64(0, p, len - 8);
    memrev64ifbe(&crc);
    return memcmp(&crc, footer + 2, 8) == 0 ? C_OK : C_ERR;
}

bool appendDumpPayload(sds *ps, const qobj *o) {
    rio payload;
    rioInitWithBuffer(&payload, sdsempty());
    if (createDumpPayload(&payload, o, nullptr) == C_ERR) {
        sdsfree(payload.io.buffer.ptr);
        return false;
    }
    *ps = sdscatsds(*ps, payload.io.buffer.ptr);
    sdsfree(payload.io.buffer.ptr);
    return true;
}

qobj *readDumpPayload(const unsigned char *p, size_t cb, bool fVerify) {
    if (fVerify && verifyDumpPayload(p, cb) == C_ERR) return nullptr;
    rio payload;
    // A verified payload's trailer stays out of the stream, so a body that runs into it is
    // short; an unverified one is read as far as its value and aux field go.
    rioInitWithConstBuffer(&payload, p, fVerify ? cb - 10 : cb);
    payload.flags |= RIO_FLAG_DUMP_PAYLOAD;
    const int type = qdbLoadObjectType(&payload);
    if (type == -1) return nullptr;
    qobj *o = qdbLoadObject(type, &payload, nullptr, nullptr, OBJ_MVCC_INVALID);
    if (o == nullptr) return nullptr;
    if (qdbLoadType(&payload) == QDB_OPCODE_AUX) {
        sdsstring auxkey = qdbLoadString(&payload);
        sdsstring auxval = qdbLoadString(&payload);
        unsigned long long mvcc;
        if (g_pserver->fActiveReplica && auxkey.get() != nullptr && auxval.get() != nullptr &&
            !strcasecmp(auxkey.get(), "mvcc-tstamp") && string2ull(auxval.get(), &mvcc))
            setMvccTstamp(o, mvcc);
    }
    return o;
}

void dumpCommand(client *c) {
    qobj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o == nullptr) {
        addReplyNull(c);
        return;
    }
    rio payload;
    rioInitWithBuffer(&payload, sdsempty());
    if (createDumpPayload(&payload, o, c->argv[1]) == C_ERR) {
        sdsfree(payload.io.buffer.ptr);
        addReplyError(c, "the value of this key has no serialized form");
        return;
    }
    addReplyBulkSds(c, payload.io.buffer.ptr);
}

// Reads the value of a verified payload; null after replying "Bad data format". The trailer
// (version and checksum) is left out of the stream, so a body that runs into it is short.
static qobj *loadDumpPayloadValue(client *c, rio *payload, qobj *key, bool fRefuseCron) {
    payload->flags |= RIO_FLAG_DUMP_PAYLOAD;
    int type = qdbLoadObjectType(payload);
    // A scheduled job runs a script when it fires: no client may plant one.
    if (type == -1 || (fRefuseCron && type == QDB_TYPE_CRON)) {
        addReplyError(c, "Bad data format");
        return nullptr;
    }
    qobj *obj = qdbLoadObject(type, payload, szFromObj(key), nullptr, OBJ_MVCC_INVALID);
    if (obj == nullptr) {
        addReplyError(c, "Bad data format");
        return nullptr;
    }
    return obj;
}

void restoreCommand(client *c) {
    long long ttl, lfu_freq = -1, lru_idle = -1, lru_clock = -1;
    int replace = 0, absttl = 0;

    for (int j = 4; j < c->argc; j++) {
        int additional = c->argc - j - 1;
        const char *opt = szFromObj(c->argv[j]);
        if (!strcasecmp(opt, "replace")) {
            replace = 1;
        } else if (!strcasecmp(opt, "absttl")) {
            absttl = 1;
        } else if (!strcasecmp(opt, "idletime") && additional >= 1 && lfu_freq == -1) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &lru_idle, nullptr) != C_OK) return;
            if (lru_idle < 0) {
                addReplyError(c, "Invalid IDLETIME value, must be >= 0");
                return;
            }
            lru_clock = getLRUClock();
            j++;
        } else if (!strcasecmp(opt, "freq") && additional >= 1 && lru_idle == -1) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &lfu_freq, nullptr) != C_OK) return;
            if (lfu_freq < 0 || lfu_freq > 255) {
                addReplyError(c, "Invalid FREQ value, must be >= 0 and <= 255");
                return;
            }
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    qobj *key = c->argv[1];
    if (!replace && lookupKeyWrite(c->db, key) != nullptr) {
        addReplyErrorObject(c, shared.busykeyerr);
        return;
    }
    if (getLongLongFromObjectOrReply(c, c->argv[2], &ttl, nullptr) != C_OK) return;
    if (ttl < 0) {
        addReplyError(c, "Invalid TTL value, must be >= 0");
        return;
    }
    const auto *p = (const unsigned char *)szFromObj(c->argv[3]);
    size_t plen = sdslen(szFromObj(c->argv[3]));
    if (verifyDumpPayload(p, plen) == C_ERR) {
        addReplyError(c, "DUMP payload version or checksum are wrong");
        return;
    }

    rio payload;
    rioInitWithConstBuffer(&payload, p, plen - 10);
    qobj *obj = loadDumpPayloadValue(c, &payload, key, true);
    if (obj == nullptr) return;

    uint64_t mvcc = OBJ_MVCC_INVALID;
    if (qdbLoadType(&payload) == QDB_OPCODE_AUX) {
        sdsstring auxkey = qdbLoadString(&payload);
        sdsstring auxval = qdbLoadString(&payload);
        if (auxkey.get() != nullptr && auxval.get() != nullptr && !strcasecmp(auxkey.get(), "mvcc-tstamp")) {
            unsigned long long v;
            if (string2ull(auxval.get(), &v)) mvcc = v;
        }
    }

    int deleted = 0;
    if (replace) deleted = dbDelete(c->db, key);

    if (ttl && !absttl) ttl += mstime();
    if (ttl && checkAlreadyExpired(ttl)) {
        if (deleted) {
            rewriteClientCommandVector(c, 2, shared.del, key);
            signalModifiedKey(c, c->db, key);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
            g_pserver->dirty++;
        }
        decrRefCount(obj);
        addReply(c, shared.ok);
        return;
    }

    // The payload's timestamp is kept; without one the value is stamped now.
    if (g_pserver->fActiveReplica && mvcc != OBJ_MVCC_INVALID) {
        setMvccTstamp(obj, mvcc);
        serverAssert(dbAddCore(c->db, szFromObj(key), obj, false));
    } else {
        dbAdd(c->db, key, obj);
    }
    if (ttl) setExpire(c, c->db, key, nullptr, ttl);
    // A shared integer is nobody's to age.
    if (obj->getrefcount() != OBJ_SHARED_REFCOUNT) objectSetLRUOrLFU(obj, lfu_freq, lru_idle, lru_clock, 1000);
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "restore", key, c->db->id);
    addReply(c, shared.ok);
    g_pserver->dirty++;
}

void mvccrestoreCommand(client *c) {
    uint64_t mvcc;
    long long expire;
    if (getUnsignedLongLongFromObject(c->argv[2], &mvcc) != C_OK) {
        addReplyError(c, "Invalid MVCC Tstamp");
        return;
    }
    if (getLongLongFromObject(c->argv[3], &expire) != C_OK) {
        addReplyError(c, "Invalid expire");
        return;
    }
    const auto *p = (const unsigned char *)szFromObj(c->argv[4]);
    size_t plen = sdslen(szFromObj(c->argv[4]));
    const bool fFromLink = (c->flags & (CLIENT_MASTER | CLIENT_SLAVE)) != 0;
    if (!fFromLink && verifyDumpPayload(p, plen) == C_ERR) {
        addReplyError(c, "DUMP payload version or checksum are wrong");
        return;
    }
    if (plen < 10) {
        addReplyError(c, "Bad data format");
        return;
    }

    rio payload;
    rioInitWithConstBuffer(&payload, p, plen - 10);
    qobj *key = c->argv[1];
    qobj *obj = loadDumpPayloadValue(c, &payload, key, !fFromLink);
    if (obj == nullptr) return;

    if (g_pserver->fActiveReplica) setMvccTstamp(obj, mvcc);
    if (dbMerge(c->db, szFromObj(key), obj, true)) {
        // Active replication re-sends a key without an expiry with the largest time: it means none.
        if (expire >= 0 && expire != LLONG_MAX) setExpire(c, c->db, key, nullptr, expire);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "restore", key, c->db->id);
    } else {
        decrRefCount(obj);
    }
    addReply(c, shared.ok);
    g_pserver->dirty++;
}
