// The DUMP payload, and the DUMP, RESTORE and TAMZO.MVCCRESTORE commands that write and read
// it.

#include "dumprestore.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "acluser.h"
#include "crc64.h"
#include "cronjob.h"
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

namespace {

// The aux field naming a scheduled job's creator; a job without one has none.
constexpr const char *kCronCreatorAux = "cron-creator";
// The aux field with the Unix ms time of a scheduled job's next run.
constexpr const char *kCronDueAux = "cron-due";

}  // namespace

long long cronJobDueTime(quarvDb *db, qobj *key) {
    std::unique_lock<fastlock> ul(g_expireLock);
    expireEntry *e = getExpire(db, key);
    if (e == nullptr) return -1;
    // The schedule is the expiry of the member named as the key itself.
    for (auto it = e->begin(); it != e->end(); ++it) {
        if (it.subkey() != nullptr && sdslen(it.subkey()) == sdslen(szFromObj(key)) &&
            memcmp(it.subkey(), szFromObj(key), sdslen(szFromObj(key))) == 0)
            return it.when();
    }
    return -1;
}

int createDumpPayload(rio *payload, const qobj *o, const qobj *key, long long cronDue) {
    if (qdbSaveObjectType(payload, o) == -1) return C_ERR;
    if (qdbSaveObject(payload, o, key) == -1) return C_ERR;
    char buf[32];
    // All ones is "no timestamp": a node without active replication never stamped the value.
    unsigned long long mvcc = g_pserver->fActiveReplica ? mvccFromObj(o) : OBJ_MVCC_INVALID;
    int len = ull2string(buf, sizeof(buf), mvcc);
    if (qdbSaveAuxField(payload, "mvcc-tstamp", 11, buf, len) == -1) return C_ERR;
    // A job moved to another node must run there with the rights it has here.
    if (o->type == OBJ_CRON) {
        const cronjob *job = cronjobFromObj(o);
        if (job->creator.get() != nullptr &&
            qdbSaveAuxField(payload, kCronCreatorAux, strlen(kCronCreatorAux), job->creator.get(),
                            job->creator.size()) == -1)
            return C_ERR;
        if (cronDue != -1 && qdbSaveAuxFieldStrInt(payload, kCronDueAux, cronDue) == -1) return C_ERR;
    }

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
    const long long due = o->type == OBJ_CRON ? cronJobDueTime(c->db, c->argv[1]) : -1;
    if (createDumpPayload(&payload, o, c->argv[1], due) == C_ERR) {
        sdsfree(payload.io.buffer.ptr);
        addReplyError(c, "the value of this key has no serialized form");
        return;
    }
    addReplyBulkSds(c, payload.io.buffer.ptr);
}

// A scheduled job runs a script with its creator's rights whenever it fires. A client may
// place one only as its creator, or when it may run every command on every key anyway; the
// job keeps the creator its payload names, so it never gains rights by moving. The server's
// own clients (no user) replay what a master or a file already holds.
static bool mayRestoreCronJob(const client *c, const sdsstring &creator) {
    const user *u = c->user;
    if (u == nullptr) return true;
    if ((u->flags & USER_FLAG_ALLCOMMANDS) && (u->flags & USER_FLAG_ALLKEYS)) return true;
    return creator.get() != nullptr && sdslen(u->name) == creator.size() &&
           memcmp(u->name, creator.get(), creator.size()) == 0;
}

// Reads the value of a verified payload and its aux fields (the MVCC timestamp into *mvcc);
// null after replying "Bad data format". The trailer (version and checksum) is left out of
// the stream, so a body that runs into it is short.
static qobj *loadDumpPayloadValue(client *c, rio *payload, qobj *key, bool fCheckCron, uint64_t *mvcc,
                                  long long *cronDue) {
    payload->flags |= RIO_FLAG_DUMP_PAYLOAD;
    int type = qdbLoadObjectType(payload);
    if (type == -1) {
        addReplyError(c, "Bad data format");
        return nullptr;
    }
    qobj *obj = qdbLoadObject(type, payload, szFromObj(key), nullptr, OBJ_MVCC_INVALID);
    if (obj == nullptr) {
        addReplyError(c, "Bad data format");
        return nullptr;
    }
    *mvcc = OBJ_MVCC_INVALID;
    *cronDue = -1;
    sdsstring creator;
    while (qdbLoadType(payload) == QDB_OPCODE_AUX) {
        sdsstring auxkey = qdbLoadString(payload);
        sdsstring auxval = qdbLoadString(payload);
        if (auxkey.get() == nullptr || auxval.get() == nullptr) break;
        unsigned long long v;
        if (!strcasecmp(auxkey.get(), "mvcc-tstamp") && string2ull(auxval.get(), &v)) {
            *mvcc = v;
        } else if (!strcasecmp(auxkey.get(), kCronCreatorAux)) {
            creator = std::move(auxval);
        } else if (!strcasecmp(auxkey.get(), kCronDueAux)) {
            long long due;
            if (string2ll(auxval.get(), auxval.size(), &due) && due >= 0) *cronDue = due;
        }
    }
    if (obj->type == OBJ_CRON) {
        if (fCheckCron && !mayRestoreCronJob(c, creator)) {
            decrRefCount(obj);
            addReplyError(c, "Bad data format");
            return nullptr;
        }
        cronjobFromObj(obj)->creator = std::move(creator);
    }
    return obj;
}

// A job runs when the member named as its key expires: the payload's next run, else the
// first run a new job with its start and interval would have.
static void scheduleRestoredCronJob(client *c, qobj *key, const qobj *obj, long long due) {
    if (due == -1) {
        const cronjob *job = cronjobFromObj(obj);
        if (__builtin_add_overflow(static_cast<long long>(job->startTime), static_cast<long long>(job->interval),
                                   &due))
            due = LLONG_MAX;
    }
    qobj *member = createStringObject(szFromObj(key), sdslen(szFromObj(key)));
    setExpire(c, c->db, key, member, due);
    decrRefCount(member);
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
    uint64_t mvcc;
    long long cronDue;
    qobj *obj = loadDumpPayloadValue(c, &payload, key, true, &mvcc, &cronDue);
    if (obj == nullptr) return;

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
    if (obj->type == OBJ_CRON) scheduleRestoredCronJob(c, key, obj, cronDue);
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
    uint64_t mvccPayload;  // the command's own timestamp wins
    long long cronDue;
    qobj *obj = loadDumpPayloadValue(c, &payload, key, !fFromLink, &mvccPayload, &cronDue);
    if (obj == nullptr) return;

    if (g_pserver->fActiveReplica) setMvccTstamp(obj, mvcc);
    if (dbMerge(c->db, szFromObj(key), obj, true)) {
        // Active replication re-sends a key without an expiry with the largest time: it means none.
        if (expire >= 0 && expire != LLONG_MAX) setExpire(c, c->db, key, nullptr, expire);
        if (obj->type == OBJ_CRON) scheduleRestoredCronJob(c, key, obj, cronDue);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "restore", key, c->db->id);
    } else {
        decrRefCount(obj);
    }
    addReply(c, shared.ok);
    g_pserver->dirty++;
}
