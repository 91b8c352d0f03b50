// The snapshot file checker.

#include "qdbcheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "endianconv.h"
#include "module.h"
#include "mt19937-64.h"
#include "object.h"
#include "qdb.h"
#include "server.h"

// Walks a snapshot from its signature to its end marker, decoding each key and value and dropping
// them at once, and prints what it meets or where it stopped. quarv_check_qdb_main prepares the
// process-wide settings and crash handlers, then calls quarv_check_qdb, which keeps the current
// step, key, type and counts in s_state. qdbCheckError reads that state, also when called from the
// signal handler, so the reading loop has to update it ahead of the work a report should describe.
int qdbCheckMode = 0;

namespace {

// Shared by the reading loop and the reports. key is owned here until clearKey frees it, and a
// key_type of -1 means that no object is being read.
struct {
    rio *r = nullptr;
    sds key = nullptr;
    int key_type = -1;
    unsigned long keys = 0;
    unsigned long expires = 0;
    unsigned long already_expired = 0;
    int doing = 0;
} s_state;

// These values index kDoing, so both lists must keep the same order and length: DOING_READ_AUX is
// 7 and selects "read-aux".
enum { DOING_START, DOING_READ_TYPE, DOING_READ_EXPIRE, DOING_READ_KEY, DOING_READ_OBJECT_VALUE, DOING_CHECK_SUM,
       DOING_READ_LEN, DOING_READ_AUX, DOING_READ_MODULE_AUX };

const char *const kDoing[] = {"start",     "read-type",          "read-expire", "read-key",       "read-object-value",
                              "check-sum", "read-len",           "read-aux",    "read-module-aux"};

// Codes 7 and 64 are named, where the loader's own table once left them blank or unknown.
const char *typeName(int type) {
    static const char *const names[] = {"string",        "list-linked",  "set-hashtable", "zset-v1",
                                        "hash-hashtable", "zset-v2",      "module-value",  "module-value-v2",
                                        "",              "hash-zipmap",  "list-ziplist",  "set-intset",
                                        "zset-ziplist",  "hash-ziplist", "quicklist",     "stream"};
    // The table has 16 entries indexed by type code, so 15 gives "stream"; the range check keeps a
    // code taken from a damaged file from reading outside it.
    if (type >= 0 && type < 16) return names[type];
    if (type == QDB_TYPE_CRON) return "cron";
    return "unknown";
}

// Gives 0 until a check has attached its reader, as for the opening message of
// quarv_check_qdb_main.
unsigned long long offset() { return s_state.r != nullptr ? (unsigned long long)s_state.r->processed_bytes : 0; }

void showGenericInfo() {
    printf("[info] %lu keys read\n", s_state.keys);
    printf("[info] %lu expires\n", s_state.expires);
    printf("[info] %lu already expired\n", s_state.already_expired);
}

void handleCrash(int sig, siginfo_t *, void *) {
    (void)sig;
    qdbCheckError("Server crash checking the specified QDB file!");
    exit(1);
}

void setupSignals() {
    struct sigaction act = {};
    sigemptyset(&act.sa_mask);
    // SA_RESETHAND restores the default action on entry and SA_NODEFER leaves the signal
    // unblocked, so a second fault of the same kind inside the handler ends the process instead of
    // looping.
    act.sa_flags = SA_NODEFER | SA_RESETHAND | SA_SIGINFO;
    act.sa_sigaction = handleCrash;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &act, nullptr);
}

void clearKey() {
    sdsfree(s_state.key);
    s_state.key = nullptr;
    s_state.key_type = -1;
}

}  // namespace

void qdbCheckInfo(const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 bytes is cut off, which bounds long auxiliary values from the file.
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    printf("[offset %llu] %s\n", offset(), msg);
}

void qdbCheckError(const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    printf("--- QDB ERROR DETECTED ---\n");
    printf("[offset %llu] %s\n", offset(), msg);
    printf("[additional info] While doing: %s\n", kDoing[s_state.doing]);
    if (s_state.key != nullptr) printf("[additional info] Reading key '%s'\n", s_state.key);
    if (s_state.key_type != -1)
        printf("[additional info] Reading type %d (%s)\n", s_state.key_type, typeName(s_state.key_type));
    showGenericInfo();
    // Pushes the report out at once, so that an abnormal end afterwards cannot lose it.
    fflush(stdout);
}

int quarv_check_qdb(const char *filename, FILE *fp) {
    const long long now = mstime();
    const bool fOpened = fp == nullptr;
    if (fOpened) {
        fp = fopen(filename, "r");
        if (fp == nullptr) {
            // Returns before startLoadingFile, so there is no loading state to end; later exits
            // all pass through stopLoading.
            qdbCheckInfo("Cannot open %s: %s", filename, strerror(errno));
            return 1;
        }
    }
    startLoadingFile(fp, filename, 0);
    // Static because s_state.r still points here after the return, when quarv_check_qdb_main
    // prints its verdict with an offset.
    static rio r;
    rioInitWithFile(&r, fp);
    s_state.r = &r;
    if (g_pserver->qdb_checksum) r.update_cksum = rioGenericUpdateChecksum;

    char buf[10];
    long long expiretime = -1;
    int qdbver;
    const char *err = "Unexpected EOF reading QDB file";
    // The header is 5 signature bytes and 4 version digits: "QUARV0009" gives version 9 below.
    // Digits that do not parse make atoi return 0, which the range check refuses.
    if (rioRead(&r, buf, 9) == 0) goto eoferr;
    buf[9] = '\0';
    if (memcmp(buf, "QUARV", 5) != 0) {
        err = "Wrong signature trying to load DB from file";
        goto fail;
    }
    qdbver = atoi(buf + 5);
    if (qdbver < 1 || qdbver > QDB_VERSION) {
        qdbCheckError("Can't handle QDB format version %d", qdbver);
        goto cleanup;
    }

    while (true) {
        s_state.doing = DOING_READ_TYPE;
        const int type = qdbLoadType(&r);
        if (type == -1) goto eoferr;
        if (type == QDB_OPCODE_EXPIRETIME_MS) {
            s_state.doing = DOING_READ_EXPIRE;
            expiretime = qdbLoadMillisecondTime(&r, qdbver);
            // A time has no value set aside for failure, so the stream's error flag is asked
            // instead.
            if (rioGetReadError(&r)) goto eoferr;
            continue;
        } else if (type == QDB_OPCODE_EXPIRETIME) {
            s_state.doing = DOING_READ_EXPIRE;
            expiretime = qdbLoadTime(&r);
            if (rioGetReadError(&r)) goto eoferr;
            // Seconds become milliseconds to match now: 1700000000 turns into 1700000000000. The
            // value then waits for the next key.
            expiretime *= 1000;
            continue;
        } else if (type == QDB_OPCODE_FREQ) {
            unsigned char byte;
            if (rioRead(&r, &byte, 1) == 0) goto eoferr;
            continue;
        } else if (type == QDB_OPCODE_IDLE) {
            if (qdbLoadLen(&r, nullptr) == QDB_LENERR) goto eoferr;
            continue;
        } else if (type == QDB_OPCODE_SELECTDB) {
            s_state.doing = DOING_READ_LEN;
            const uint64_t dbid = qdbLoadLen(&r, nullptr);
            if (dbid == QDB_LENERR) goto eoferr;
            qdbCheckInfo("Selecting DB ID %llu", (unsigned long long)dbid);
            continue;
        } else if (type == QDB_OPCODE_RESIZEDB) {
            s_state.doing = DOING_READ_LEN;
            // The two lengths are read in order by the short-circuit; both must be consumed to
            // reach the next type byte.
            if (qdbLoadLen(&r, nullptr) == QDB_LENERR || qdbLoadLen(&r, nullptr) == QDB_LENERR) goto eoferr;
            continue;
        } else if (type == QDB_OPCODE_AUX) {
            s_state.doing = DOING_READ_AUX;
            sdsstring auxkey = qdbLoadString(&r);
            if (auxkey.get() == nullptr) goto eoferr;
            sdsstring auxval = qdbLoadString(&r);
            if (auxval.get() == nullptr) goto eoferr;
            qdbCheckInfo("AUX FIELD %s = '%s'", auxkey.get(), auxval.get());
            continue;
        } else if (type == QDB_OPCODE_MODULE_AUX) {
            s_state.doing = DOING_READ_MODULE_AUX;
            uint64_t moduleid, when_opcode, when;
            if (qdbLoadLenByRef(&r, nullptr, &moduleid) == -1 || qdbLoadLenByRef(&r, nullptr, &when_opcode) == -1 ||
                qdbLoadLenByRef(&r, nullptr, &when) == -1)
                goto eoferr;
            char name[10];
            moduleTypeNameByID(name, moduleid);
            qdbCheckInfo("MODULE AUX for: %s", name);
            qobj *skipped = qdbLoadCheckModuleValue(&r, name);
            if (skipped == nullptr) goto eoferr;
            decrRefCount(skipped);
            continue;
        } else if (type == QDB_OPCODE_EOF) {
            if (qdbver >= 5 && g_pserver->qdb_checksum) {
                s_state.doing = DOING_CHECK_SUM;
                // Taken before the trailer is read, because reading those 8 bytes through the same
                // stream would update the running checksum too.
                const uint64_t expected = r.cksum;
                uint64_t cksum;
                if (rioRead(&r, &cksum, 8) == 0) goto eoferr;
                // The stored checksum is little-endian; this swaps it on big-endian hosts.
                memrev64ifbe(&cksum);
                if (cksum == 0) {
                    qdbCheckInfo("QDB file was saved with checksum disabled: no check performed.");
                } else if (cksum != expected) {
                    qdbCheckError("QDB CRC error");
                    goto cleanup;
                } else {
                    qdbCheckInfo("Checksum OK");
                }
            }
            break;
        }

        if (!qdbIsObjectType(type)) {
            qdbCheckError("Invalid object type: %d", type);
            goto cleanup;
        }
        s_state.key_type = type;
        s_state.doing = DOING_READ_KEY;
        // Kept in s_state rather than in a local, so that an error or crash while decoding the
        // value can name the key.
        s_state.key = static_cast<sds>(qdbGenericLoadStringObject(&r, QDB_LOAD_SDS, nullptr));
        if (s_state.key == nullptr) goto eoferr;
        s_state.doing = DOING_READ_OBJECT_VALUE;
        // Counted before the value is decoded: a failure in the third value reports 3 keys read,
        // while expires leaves that key out.
        s_state.keys++;
        qobj *val = qdbLoadObject(type, &r, s_state.key, nullptr, OBJ_MVCC_INVALID);
        if (val == nullptr) goto eoferr;
        if (expiretime != -1) {
            s_state.expires++;
            // Compared with the time the check began: an expiry equal to now is not yet counted as
            // expired. Such keys are still decoded in full.
            if (expiretime < now) s_state.already_expired++;
        }
        decrRefCount(val);
        clearKey();
        // An expiry belongs to one key; without this reset the next key would be counted as
        // expiring too.
        expiretime = -1;
    }
    if (fOpened) fclose(fp);
    stopLoading(true);
    return 0;

eoferr:
    err = "Unexpected EOF reading QDB file";
fail:
    qdbCheckError("%s", err);
// Entered directly when the problem has already been reported. The key is freed only here, after
// the report that prints it, and a stream passed in by the caller stays open.
cleanup:
    clearKey();
    if (fOpened) fclose(fp);
    stopLoading(false);
    return 1;
}

int quarv_check_qdb_main(int argc, char **argv, FILE *fp) {
    if (fp == nullptr && argc != 2) {
        fprintf(stderr, "Usage: %s <qdb-file-name>\n", argv[0]);
        exit(1);
    }
    // Read in both modes, so a caller that passes fp must still supply the file name as argv[1],
    // although argc is not checked for it.
    const char *filename = argv[1];
    init_genrand64(ustime() ^ getpid());
    if (shared.crlf == nullptr) createSharedObjects();
    g_pserver->loading_process_events_interval_bytes = 0;
    g_pserver->loading_process_events_interval_keys = 0;
    // Has to precede the check, since the decoders validate deeply under this setting. It is not
    // restored on return.
    cserver.sanitize_dump_payload = SANITIZE_DUMP_YES;
    qdbCheckMode = 1;
    qdbCheckInfo("Checking QDB file %s", filename);
    setupSignals();
    const int ret = quarv_check_qdb(filename, fp);
    if (ret == 0) {
        qdbCheckInfo("\\o/ QDB looks OK! \\o/");
        showGenericInfo();
    }
    fflush(stdout);
    qdbCheckMode = 0;
    // Turns the checker's 1 into -1 for a caller that passed its own stream; otherwise the result
    // becomes the exit status.
    if (fp != nullptr) return ret == 0 ? 0 : -1;
    exit(ret == 0 ? 0 : 1);
}
