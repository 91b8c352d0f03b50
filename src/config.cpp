// The configuration table and the per-kind operations that every row shares.

#include "config.h"
#include "configfile.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "acl.h"
#include "aof.h"
#include "debug.h"
#include "commands.h"
#include "dispatch.h"
#include "process.h"
#include "evict.h"
#include "expire.h"
#include "listen.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "procenv.h"
#include "replication.h"
#include "replies.h"
#include "server.h"
#include "tls.h"
#include "serverlog.h"
#include "teststorage.h"
#include "util.h"

// Keeps server settings as rows of one table and converts their values between text and typed
// fields. Each row joins a target accessor, a default, an optional check and an optional apply
// callback with the functions of its kind, so start-up defaults, CONFIG GET, CONFIG SET and the
// file rewrite share one description. A set parses the text, checks it, stores it, then runs the
// callback, and puts the old value back if that refuses. Settings that do not fit a row, such as
// bind, save or dir, are handled by name beside the table. initConfigValues has to run before
// values are set, because it overwrites the targets with defaults.
int fDummy = 0;
// Target of the semi-ordered-set-bucket-size row, which accepts 0 to 1024. It is a plain global
// rather than a field of the server record, and the row macro reaches it by address in the same
// way as a field.
size_t g_semiOrderedSetTargetBucketSize = 0;

// Reasons built from a row's data (enum names, bounds). Shared by every row: sets run
// single-threaded under the global lock, and the caller reads the reason before the next set.
static char loadbuf[256];

// ---- Enum tables ----

const configEnum supervised_mode_enum[] = {
    {"upstart", SUPERVISED_UPSTART}, {"systemd", SUPERVISED_SYSTEMD}, {"auto", SUPERVISED_AUTODETECT},
    {"no", SUPERVISED_NONE},         {nullptr, 0}};

// The lookups walk a table until they meet the entry with a null name, so new names go before that
// entry; one placed after it would never be found. The values here are the facility constants of
// syslog.h.
const configEnum syslog_facility_enum[] = {{"user", LOG_USER},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
                                     {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
                                     {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
                                     {nullptr, 0}};

const configEnum repl_diskless_load_enum[] = {{"disabled", REPL_DISKLESS_LOAD_DISABLED},
                                        {"on-empty-db", REPL_DISKLESS_LOAD_WHEN_DB_EMPTY},
                                        {"swapdb", REPL_DISKLESS_LOAD_SWAPDB},
                                        {nullptr, 0}};

const configEnum loglevel_enum[] = {
    {"debug", LL_DEBUG}, {"verbose", LL_VERBOSE}, {"notice", LL_NOTICE}, {"warning", LL_WARNING}, {nullptr, 0}};

// One table serves the parse, CONFIG GET, the file rewrite and evictPolicyToString. A policy value
// without an entry here would be refused by CONFIG SET and shown as "unknown" elsewhere.
const configEnum maxmemory_policy_enum[] = {{"volatile-lru", MAXMEMORY_VOLATILE_LRU},
                                      {"volatile-lfu", MAXMEMORY_VOLATILE_LFU},
                                      {"volatile-random", MAXMEMORY_VOLATILE_RANDOM},
                                      {"volatile-ttl", MAXMEMORY_VOLATILE_TTL},
                                      {"allkeys-lru", MAXMEMORY_ALLKEYS_LRU},
                                      {"allkeys-lfu", MAXMEMORY_ALLKEYS_LFU},
                                      {"allkeys-random", MAXMEMORY_ALLKEYS_RANDOM},
                                      {"noeviction", MAXMEMORY_NO_EVICTION},
                                      {nullptr, 0}};

const configEnum aof_fsync_enum[] = {
    {"everysec", AOF_FSYNC_EVERYSEC}, {"always", AOF_FSYNC_ALWAYS}, {"no", AOF_FSYNC_NO}, {nullptr, 0}};

const configEnum storage_memory_model_enum[] = {
    {"writeback", STORAGE_WRITEBACK}, {"writethrough", STORAGE_WRITETHROUGH}, {nullptr, 0}};

// "yes" is kept as the older name of "relative".
const configEnum oom_score_adj_enum[] = {{"no", OOM_SCORE_ADJ_NO},
                                   {"yes", OOM_SCORE_RELATIVE},
                                   {"relative", OOM_SCORE_RELATIVE},
                                   {"absolute", OOM_SCORE_ADJ_ABSOLUTE},
                                   {nullptr, 0}};

// The value 0 is a real choice here, so a failed lookup cannot be signalled by 0. This is one
// reason configEnumGetValue answers INT_MIN when a name is not found.
const configEnum acl_pubsub_default_enum[] = {
    {"allchannels", USER_FLAG_ALLCHANNELS}, {"resetchannels", 0}, {nullptr, 0}};

const configEnum sanitize_dump_payload_enum[] = {{"no", SANITIZE_DUMP_NO},
                                           {"yes", SANITIZE_DUMP_YES},
                                           {"clients", SANITIZE_DUMP_CLIENTS},
                                           {nullptr, 0}};

const configEnum tls_auth_clients_enum[] = {
    {"no", TLS_CLIENT_AUTH_NO}, {"yes", TLS_CLIENT_AUTH_YES}, {"optional", TLS_CLIENT_AUTH_OPTIONAL}, {nullptr, 0}};

// ---- Small helpers ----

int yesnotoi(const char *s) {
    // Case is ignored, so "YES" and "True" both give 1. Other texts, "1" and "0" included, give
    // -1, which boolConfigSet turns into an error. A value set as "true" reads back as "yes",
    // since only the number is stored.
    if (!strcasecmp(s, "yes") || !strcasecmp(s, "true")) return 1;
    if (!strcasecmp(s, "no") || !strcasecmp(s, "false")) return 0;
    return -1;
}

// Narrower than yesnotoi: "yes" and "no" give -1 here. Callers have to test for -1 before using
// the result as a truth value, because -1 counts as true in C++.
int truefalsetoi(const char *s) {
    if (!strcasecmp(s, "true")) return 1;
    if (!strcasecmp(s, "false")) return 0;
    return -1;
}

// Returns INT_MIN for an unknown name, so a table must not use INT_MIN as a value. Names are
// compared without regard to case, and the first matching entry wins.
int configEnumGetValue(const configEnum *ce, const char *name) {
    for (; ce->name != nullptr; ce++) {
        if (!strcasecmp(ce->name, name)) return ce->val;
    }
    return INT_MIN;
}

// The first entry with the value wins, so the order of a table matters when two names share a
// value. In oom_score_adj_enum "yes" stands before "relative", so a setting stored through
// "relative" reads back as "yes". Returns null when no entry has the value.
const char *configEnumGetName(const configEnum *ce, int val) {
    for (; ce->name != nullptr; ce++) {
        if (ce->val == val) return ce->name;
    }
    return nullptr;
}

// For callers that print the result straight away and so cannot take a null. The text belongs to
// the table or is a literal and must not be freed.
const char *configEnumGetNameOrUnknown(const configEnum *ce, int val) {
    const char *name = configEnumGetName(ce, val);
    return name ? name : "unknown";
}

const char *evictPolicyToString() {
    return configEnumGetNameOrUnknown(maxmemory_policy_enum, g_pserver->maxmemory_policy);
}

// Picks the largest unit that divides the count exactly, so nothing is rounded: 1572864 is not a
// whole number of megabytes and becomes "1536kb", while 1073741824 becomes "1gb". A count such as
// 3000 fits no unit and is written as plain digits.
int rewriteConfigFormatMemory(char *buf, size_t len, long long bytes) {
    const long long gb = 1024LL * 1024 * 1024, mb = 1024LL * 1024, kb = 1024;
    // Zero is a multiple of every unit, so without the test for a nonzero count it would be
    // written as "0gb" rather than "0". The units are tried from large to small because a whole
    // number of gigabytes also passes the tests for megabytes and kilobytes.
    if (bytes && (bytes % gb) == 0) return snprintf(buf, len, "%lldgb", bytes / gb);
    if (bytes && (bytes % mb) == 0) return snprintf(buf, len, "%lldmb", bytes / mb);
    if (bytes && (bytes % kb) == 0) return snprintf(buf, len, "%lldkb", bytes / kb);
    return snprintf(buf, len, "%lld", bytes);
}

// Every store into an integer target: threads without the global lock read some settings
// through loadSettingRelaxed (config.h). Reads here need no atomic load, as every store is
// made under the global lock or before the server threads exist.
template <typename T> static void storeSetting(T *target, T val) {
    // Relaxed order gives a lock-free reader either the old or the new value whole, but orders
    // nothing else. A reader must not conclude from a new setting that other writes made by the
    // same CONFIG SET are visible to it yet.
    std::atomic_ref<T>(*target).store(val, std::memory_order_relaxed);
}

// ---- Bool ----

static void boolConfigInit(typeData data) { storeSetting(data.yesno.config(), data.yesno.default_value); }

// Stores an int setting and runs its apply callback; a refused apply puts the old value back,
// so a failed change never leaves a half-applied value.
static int setIntWithRollback(int *target, int val, int update, int (*update_fn)(int, int, const char **),
                              const char **err) {
    // The old value is read before the store, because the callback wants both and the rollback
    // needs it. The callback runs after the store, so code it calls already sees the new value in
    // the target field.
    int prev = *target;
    storeSetting(target, val);
    // With update at 0 the value is only stored and the callback is skipped. A caller that passes
    // 0 has to carry out whatever the callback would have done, if that is needed, by itself.
    if (update && update_fn && !update_fn(val, prev, err)) {
        storeSetting(target, prev);
        return 0;
    }
    return 1;
}

// The row's check runs on the parsed 0 or 1 before anything is stored, so a refusal there needs no
// rollback. Only the apply callback can refuse after the store, and setIntWithRollback handles
// that case.
static int boolConfigSet(typeData data, sds value, int update, const char **err) {
    int yn = yesnotoi(value);
    if (yn == -1) {
        *err = "argument must be 'yes' or 'no'";
        return 0;
    }
    if (data.yesno.is_valid_fn && !data.yesno.is_valid_fn(yn, err)) return 0;
    return setIntWithRollback(data.yesno.config(), yn, update, data.yesno.update_fn, err);
}

// The getText functions return a new sds that the caller owns. The get functions hand it on to the
// reply, while addReplyConfigValue frees it after looking at its length.
static sds boolConfigGetText(typeData data) { return sdsnew(*data.yesno.config() ? "yes" : "no"); }

static void boolConfigGet(client *c, typeData data) { addReplyBulkSds(c, boolConfigGetText(data)); }

// The last argument tells the rewrite whether the value differs from the row's default. A setting
// that was changed and then changed back therefore counts as a default again.
static void boolConfigRewrite(typeData data, const char *name, rewriteConfigState *state) {
    int val = *data.yesno.config();
    sds line = sdscatprintf(sdsempty(), "%s %s", name, val ? "yes" : "no");
    rewriteConfigRewriteLine(state, name, line, val != data.yesno.default_value);
}

// ---- String (a C text owned by the target) ----

static void stringConfigInit(typeData data) {
    // The old text is freed first, so the target must hold null or a text from the zmalloc family
    // when this runs, never a literal. That also allows the defaults to be filled in a second time
    // without leaking the first set.
    char **target = data.string.config();
    zfree(*target);
    const char *dflt = data.string.default_value;
    *target = (data.string.convert_empty_to_null && !dflt) ? nullptr : zstrdup(dflt ? dflt : "");
}

// The target owns its text, so the value is copied and the caller keeps its own. The copy ends at
// the first zero byte, which is why settings that may hold arbitrary bytes use the sds kind
// instead.
static int stringConfigSet(typeData data, sds value, int update, const char **err) {
    if (data.string.is_valid_fn && !data.string.is_valid_fn(value, err)) return 0;
    char **target = data.string.config();
    char *prev = *target;
    // On rows marked UNSET an empty value is stored as null, so code that reads the field needs
    // only a null test to know that nothing is set. On rows marked KEEP the target never becomes
    // null through this function.
    char *nv = (data.string.convert_empty_to_null && value[0] == '\0') ? nullptr : zstrdup(value);
    *target = nv;
    // The old text stays allocated until the callback has agreed: the callback may compare both
    // texts, and a refusal puts the same old pointer back. Freeing it any earlier would leave the
    // rollback with a dangling pointer. Either text can be null on rows marked UNSET.
    if (update && data.string.update_fn && !data.string.update_fn(nv, prev, err)) {
        zfree(nv);
        *target = prev;
        return 0;
    }
    zfree(prev);
    return 1;
}

// A null and an empty text look the same to the reader: both give an empty sds. The difference
// matters to the rewrite, which therefore reads the target itself rather than using this function.
static sds stringConfigGetText(typeData data) {
    const char *val = *data.string.config();
    return sdsnew(val ? val : "");
}

static void stringConfigGet(client *c, typeData data) { addReplyBulkSds(c, stringConfigGetText(data)); }

static void stringConfigRewrite(typeData data, const char *name, rewriteConfigState *state) {
    const char *val = *data.string.config();
    if (val == nullptr) {
        // Dropping the old line is how an unset value is written back.
        rewriteConfigMarkAsProcessed(state, name);
        return;
    }
    // sdscatrepr writes the value in quotes and escapes special characters, so a text with spaces,
    // quotes or line breaks stays one argument on one line of the file. The name is added before
    // it unquoted.
    sds line = sdscatrepr(sdscatprintf(sdsempty(), "%s ", name), val, strlen(val));
    const char *dflt = data.string.default_value;
    // A row without a default has no text to compare with, so a value that is set always counts as
    // changed. The null test also keeps strcmp from being called with a null pointer.
    rewriteConfigRewriteLine(state, name, line, dflt == nullptr || strcmp(val, dflt) != 0);
}

// ---- Sds (binary-safe text owned by the target) ----

static void sdsConfigInit(typeData data) {
    // As with the string kind, the target is freed before the default is stored, so it must hold
    // null or a real sds. A plain C text here would break sdsfree, which looks for a header in
    // front of the characters.
    sds *target = data.sds.config();
    sdsfree(*target);
    const char *dflt = data.sds.default_value;
    *target = (data.sds.convert_empty_to_null && !dflt) ? nullptr : sdsnew(dflt ? dflt : "");
}

// Works like stringConfigSet, but the length comes from the sds header, so a password with a zero
// byte inside is stored whole. The copy belongs to the target, and exactly one of the old and new
// values is freed on each path after the store.
static int sdsConfigSet(typeData data, sds value, int update, const char **err) {
    if (data.sds.is_valid_fn && !data.sds.is_valid_fn(value, err)) return 0;
    sds *target = data.sds.config();
    sds prev = *target;
    // Emptiness is judged by length and not by the first byte. A value that begins with a zero
    // byte but has more bytes after it is therefore kept and not turned into null.
    sds nv = (data.sds.convert_empty_to_null && sdslen(value) == 0) ? nullptr : sdsnewlen(value, sdslen(value));
    *target = nv;
    if (update && data.sds.update_fn && !data.sds.update_fn(nv, prev, err)) {
        sdsfree(nv);
        *target = prev;
        return 0;
    }
    sdsfree(prev);
    return 1;
}

static sds sdsConfigGetText(typeData data) {
    sds val = *data.sds.config();
    return val ? sdsnewlen(val, sdslen(val)) : sdsempty();
}

static void sdsConfigGet(client *c, typeData data) { addReplyBulkSds(c, sdsConfigGetText(data)); }

static void sdsConfigRewrite(typeData data, const char *name, rewriteConfigState *state) {
    sds val = *data.sds.config();
    if (val == nullptr) {
        rewriteConfigMarkAsProcessed(state, name);
        return;
    }
    sds line = sdscatrepr(sdscatprintf(sdsempty(), "%s ", name), val, sdslen(val));
    const char *dflt = data.sds.default_value;
    // Lengths are compared first because the value may contain zero bytes: strcmp would call "ab"
    // followed by a zero byte and more data equal to a default of "ab". Equal lengths also keep
    // memcmp inside both texts.
    int force = dflt == nullptr || strlen(dflt) != sdslen(val) || memcmp(val, dflt, sdslen(val)) != 0;
    rewriteConfigRewriteLine(state, name, line, force);
}

// ---- Enum ----

static void enumConfigInit(typeData data) { storeSetting(data.enumd.config(), data.enumd.default_value); }

// Turns the name into its number through the row's table, then follows the same path as a bool. On
// an unknown name the reason lists the accepted names in table order, for example "argument must
// be one of the following: everysec, always, no".
static int enumConfigSet(typeData data, sds value, int update, const char **err) {
    int val = configEnumGetValue(data.enumd.enum_value, value);
    if (val == INT_MIN) {
        sds names = sdsnew("argument must be one of the following: ");
        for (const configEnum *ce = data.enumd.enum_value; ce->name != nullptr; ce++) {
            // The comma goes before each name but the first, so the list neither starts nor ends
            // with a separator.
            if (ce != data.enumd.enum_value) names = sdscat(names, ", ");
            names = sdscat(names, ce->name);
        }
        snprintf(loadbuf, sizeof(loadbuf), "%s", names);  // cut to the buffer, as the reason
        sdsfree(names);
        *err = loadbuf;
        return 0;
    }
    if (data.enumd.is_valid_fn && !data.enumd.is_valid_fn(val, err)) return 0;
    return setIntWithRollback(data.enumd.config(), val, update, data.enumd.update_fn, err);
}

// The target may also be written by other code than CONFIG SET, as initializeStorageProvider does
// with the eviction policy. A number outside the table then reads as "unknown" instead of passing
// a null to sdsnew.
static sds enumConfigGetText(typeData data) {
    return sdsnew(configEnumGetNameOrUnknown(data.enumd.enum_value, *data.enumd.config()));
}

static void enumConfigGet(client *c, typeData data) { addReplyBulkSds(c, enumConfigGetText(data)); }

static void enumConfigRewrite(typeData data, const char *name, rewriteConfigState *state) {
    int val = *data.enumd.config();
    sds line = sdscatprintf(sdsempty(), "%s %s", name, configEnumGetNameOrUnknown(data.enumd.enum_value, val));
    rewriteConfigRewriteLine(state, name, line, val != data.enumd.default_value);
}

// ---- Numeric ----

static bool numericIsUnsigned(numericType t) {
    // Decides how numericConfigSet compares a value with its bounds. NUMERIC_TYPE_ULONG is not
    // listed, so those rows are compared as signed numbers; their bounds in the table run from 0
    // or 1 to LLONG_MAX, and a negative input falls below the lower one.
    return t == NUMERIC_TYPE_UINT || t == NUMERIC_TYPE_ULONG_LONG || t == NUMERIC_TYPE_SIZE_T;
}

// The target at its width. Types other than int and unsigned int are read as 64-bit signed.
static long long numericRead(const numericConfigData &d) {
    // The accessor returns an untyped pointer, so the type stored in the row decides how many
    // bytes are read. Reading a 32-bit field as 64 bits would mix in its neighbour, so a new
    // numeric type needs a case both here and in numericStore.
    void *p = d.config();
    switch (d.numeric_type) {
    case NUMERIC_TYPE_INT: return *static_cast<int *>(p);
    case NUMERIC_TYPE_UINT: return *static_cast<unsigned int *>(p);
    case NUMERIC_TYPE_LONG: return *static_cast<long *>(p);
    case NUMERIC_TYPE_ULONG: return static_cast<long long>(*static_cast<unsigned long *>(p));
    case NUMERIC_TYPE_LONG_LONG: return *static_cast<long long *>(p);
    case NUMERIC_TYPE_ULONG_LONG: return static_cast<long long>(*static_cast<unsigned long long *>(p));
    case NUMERIC_TYPE_SIZE_T: return static_cast<long long>(*static_cast<size_t *>(p));
    case NUMERIC_TYPE_SSIZE_T: return *static_cast<ssize_t *>(p);
    case NUMERIC_TYPE_OFF_T: return *static_cast<off_t *>(p);
    case NUMERIC_TYPE_TIME_T: return *static_cast<time_t *>(p);
    }
    // Reached only when a row carries a type that the switch does not list. There is no value to
    // return that a caller could tell from a real one, so the server stops.
    serverPanic("Unknown numeric type %d", static_cast<int>(d.numeric_type));
}

// The value is narrowed to the width of the target without a check, so the caller has to compare
// it with the bounds first. Given a row with an upper bound beyond its type, this would silently
// store a different number.
static void numericStore(const numericConfigData &d, long long val) {
    void *p = d.config();
    switch (d.numeric_type) {
    case NUMERIC_TYPE_INT: storeSetting(static_cast<int *>(p), static_cast<int>(val)); return;
    case NUMERIC_TYPE_UINT: storeSetting(static_cast<unsigned int *>(p), static_cast<unsigned int>(val)); return;
    case NUMERIC_TYPE_LONG: storeSetting(static_cast<long *>(p), static_cast<long>(val)); return;
    case NUMERIC_TYPE_ULONG: storeSetting(static_cast<unsigned long *>(p), static_cast<unsigned long>(val)); return;
    case NUMERIC_TYPE_LONG_LONG: storeSetting(static_cast<long long *>(p), val); return;
    case NUMERIC_TYPE_ULONG_LONG:
        storeSetting(static_cast<unsigned long long *>(p), static_cast<unsigned long long>(val));
        return;
    case NUMERIC_TYPE_SIZE_T: storeSetting(static_cast<size_t *>(p), static_cast<size_t>(val)); return;
    case NUMERIC_TYPE_SSIZE_T: storeSetting(static_cast<ssize_t *>(p), static_cast<ssize_t>(val)); return;
    case NUMERIC_TYPE_OFF_T: storeSetting(static_cast<off_t *>(p), static_cast<off_t>(val)); return;
    case NUMERIC_TYPE_TIME_T: storeSetting(static_cast<time_t *>(p), static_cast<time_t>(val)); return;
    }
    serverPanic("Unknown numeric type %d", static_cast<int>(d.numeric_type));
}

// The default goes straight into the target: neither the bounds nor the row's check look at it,
// and the callback is not run. A new row's default therefore has to be picked inside its own
// bounds by hand.
static void numericConfigInit(typeData data) { numericStore(data.numeric, data.numeric.default_value); }

// Parses to a 64-bit signed number, compares it with the row's bounds, asks the row's check, and
// only then touches the target. For port, "70000" parses but is refused with "argument must be
// between 0 and 65535 inclusive", and the old port stays.
static int numericConfigSet(typeData data, sds value, int update, const char **err) {
    const numericConfigData &d = data.numeric;
    long long ll;
    // Memory rows go through memtoll, which understands unit suffixes; the others take plain
    // integers only. A negative amount is refused here already, so for memory rows the later
    // comparison never sees one.
    if (d.is_memory) {
        int memerr = 0;
        ll = memtoll(value, &memerr);
        if (memerr || ll < 0) {
            *err = "argument must be a memory value";
            return 0;
        }
    } else if (!string2ll(value, sdslen(value), &ll)) {
        *err = "argument couldn't be parsed into an integer";
        return 0;
    }

    // For unsigned targets both sides are compared as unsigned. With maxclients, "-1" turns into
    // 18446744073709551615, which is above UINT_MAX, so it is refused and never wraps into a huge
    // limit.
    if (numericIsUnsigned(d.numeric_type)) {
        auto u = static_cast<unsigned long long>(ll);
        auto lo = static_cast<unsigned long long>(d.lower_bound), hi = static_cast<unsigned long long>(d.upper_bound);
        if (u < lo || u > hi) {
            snprintf(loadbuf, sizeof(loadbuf), "argument must be between %llu and %llu inclusive", lo, hi);
            *err = loadbuf;
            return 0;
        }
    } else if (ll < d.lower_bound || ll > d.upper_bound) {
        snprintf(loadbuf, sizeof(loadbuf), "argument must be between %lld and %lld inclusive", d.lower_bound,
                 d.upper_bound);
        *err = loadbuf;
        return 0;
    }

    if (d.is_valid_fn && !d.is_valid_fn(ll, err)) return 0;
    // The old value is kept as a long long whatever the target's width, and numericStore casts it
    // back to that width, so the rollback restores the same bits.
    long long prev = numericRead(d);
    numericStore(d, ll);
    // The callback receives the new and the old value, both already widened. Some callbacks change
    // the field themselves, as updateHZ does when it clamps, so after a success the target may
    // differ from the number the user sent.
    if (update && d.update_fn && !d.update_fn(ll, prev, err)) {
        numericStore(d, prev);
        return 0;
    }
    return 1;
}

static sds numericConfigGetText(typeData data) { return sdsfromlonglong(numericRead(data.numeric)); }

static void numericConfigGet(client *c, typeData data) { addReplyBulkSds(c, numericConfigGetText(data)); }

// Memory rows are written with a unit when one divides the value exactly, so 536870912 becomes
// "512mb". CONFIG GET does not do this: numericConfigGetText gives the plain number of bytes.
static void numericConfigRewrite(typeData data, const char *name, rewriteConfigState *state) {
    long long val = numericRead(data.numeric);
    char buf[64];
    if (data.numeric.is_memory)
        rewriteConfigFormatMemory(buf, sizeof(buf), val);
    else
        snprintf(buf, sizeof(buf), "%lld", val);
    sds line = sdscatprintf(sdsempty(), "%s %s", name, buf);
    rewriteConfigRewriteLine(state, name, line, val != data.numeric.default_value);
}

// ---- Row constructors ----

static constexpr typeInterface kBoolInterface = {boolConfigInit, boolConfigSet, boolConfigGet, boolConfigRewrite,
                                                  boolConfigGetText};
// The functions stand in the order init, set, get, rewrite, getText. Several of them have the same
// signature, so swapping two, such as init and another function of its shape, could compile and
// would only show when the setting is used.
static constexpr typeInterface kStringInterface = {stringConfigInit, stringConfigSet, stringConfigGet,
                                                    stringConfigRewrite, stringConfigGetText};
static constexpr typeInterface kSdsInterface = {sdsConfigInit, sdsConfigSet, sdsConfigGet, sdsConfigRewrite,
                                                 sdsConfigGetText};
static constexpr typeInterface kEnumInterface = {enumConfigInit, enumConfigSet, enumConfigGet, enumConfigRewrite,
                                                  enumConfigGetText};
static constexpr typeInterface kNumericInterface = {numericConfigInit, numericConfigSet, numericConfigGet,
                                                     numericConfigRewrite, numericConfigGetText};

// Builds one bool row. The interface and the member of data that is filled have to belong to the
// same kind, because the bool functions read data.yesno without checking what the row holds. The
// same holds for the other constructors below.
static standardConfig createBoolConfig(const char *name, const char *alias, uint32_t flags, int *(*config)(),
                                       int dflt, int (*is_valid)(int, const char **),
                                       int (*update)(int, int, const char **)) {
    standardConfig c = {};
    c.name = name;
    c.alias = alias;
    c.flags = flags;
    c.interface = kBoolInterface;
    c.data.yesno = {config, dflt, is_valid, update};
    return c;
}

static standardConfig createStringConfig(const char *name, const char *alias, uint32_t flags, int empty_to_null,
                                         char **(*config)(), const char *dflt,
                                         int (*is_valid)(char *, const char **),
                                         int (*update)(char *, char *, const char **)) {
    standardConfig c = {};
    c.name = name;
    c.alias = alias;
    c.flags = flags;
    c.interface = kStringInterface;
    // The initializer is positional, so its order has to follow the struct in config.h. The
    // empty_to_null argument comes early in this function's parameters but last in the struct.
    c.data.string = {config, dflt, is_valid, update, empty_to_null};
    return c;
}

static standardConfig createSDSConfig(const char *name, const char *alias, uint32_t flags, int empty_to_null,
                                      sds *(*config)(), const char *dflt, int (*is_valid)(sds, const char **),
                                      int (*update)(sds, sds, const char **)) {
    standardConfig c = {};
    c.name = name;
    c.alias = alias;
    c.flags = flags;
    c.interface = kSdsInterface;
    c.data.sds = {config, dflt, is_valid, update, empty_to_null};
    return c;
}

static standardConfig createEnumConfig(const char *name, const char *alias, uint32_t flags, const configEnum *table,
                                       int *(*config)(), int dflt, int (*is_valid)(int, const char **),
                                       int (*update)(int, int, const char **)) {
    standardConfig c = {};
    c.name = name;
    c.alias = alias;
    c.flags = flags;
    c.interface = kEnumInterface;
    // The table of names sits second, right after the accessor, while this function takes it
    // before the accessor. Keep the order of the struct when a field is added.
    c.data.enumd = {config, table, dflt, is_valid, update};
    return c;
}

static standardConfig createNumericConfig(const char *name, const char *alias, uint32_t flags, numericType type,
                                          long long lower, long long upper, void *(*config)(), long long dflt,
                                          int is_memory, int (*is_valid)(long long, const char **),
                                          int (*update)(long long, long long, const char **)) {
    standardConfig c = {};
    c.name = name;
    c.alias = alias;
    c.flags = flags;
    c.interface = kNumericInterface;
    // The fields start with the memory flag and bounds and end with the type and the accessor,
    // unlike the other kinds, where the accessor comes first. Several neighbours are integers, so
    // a wrong order among them would compile.
    c.data.numeric = {is_memory, lower, upper, dflt, is_valid, update, type, config};
    return c;
}

// Target accessors. The width of a numeric target is checked against its row's type at
// compile time, so a row can never write past its field.
#define INT_TARGET(field) []() -> int * { return &(field); }
// The target is given as a small function rather than an address. The expression with g_pserver is
// evaluated when the accessor is called, so the table can be built before the server record is in
// place.
#define STR_TARGET(field) []() -> char ** { return &(field); }
#define SDS_TARGET(field) []() -> sds * { return &(field); }
// The accessor gives back an untyped pointer because one signature has to serve every numeric
// width. Qualifiers are stripped before the comparison, so a volatile field still matches its
// plain type.
#define NUM_TARGET(ctype, field)                                                                          \
    []() -> void * {                                                                                     \
        static_assert(std::is_same_v<std::remove_cv_t<decltype(field)>, ctype>, #field " is not " #ctype); \
        return &(field);                                                                                 \
    }

// The row macros exist so that a table line can name a field directly: each wraps it in the
// accessor that fits its kind. A field of the wrong type then fails to compile, for example a char
// pointer used in a bool row.
#define boolRow(name, alias, flags, field, dflt, is_valid, update) \
    createBoolConfig(name, alias, flags, INT_TARGET(field), dflt, is_valid, update)
#define stringRow(name, alias, flags, empty_to_null, field, dflt, is_valid, update) \
    createStringConfig(name, alias, flags, empty_to_null, STR_TARGET(field), dflt, is_valid, update)
#define sdsRow(name, alias, flags, empty_to_null, field, dflt, is_valid, update) \
    createSDSConfig(name, alias, flags, empty_to_null, SDS_TARGET(field), dflt, is_valid, update)
#define enumRow(name, alias, flags, table, field, dflt, is_valid, update) \
    createEnumConfig(name, alias, flags, table, INT_TARGET(field), dflt, is_valid, update)
// Takes the type tag and the C type separately, and the two have to agree: the tag picks the cast
// in numericRead and numericStore, while the C type is what the field is checked against. The
// shorter macros below fix the pair; rows that use this one directly must match them by hand.
#define numRow(name, alias, flags, type, ctype, lower, upper, field, dflt, memory, is_valid, update) \
    createNumericConfig(name, alias, flags, type, lower, upper, NUM_TARGET(ctype, field), dflt, memory, is_valid, update)
// The memory flag is fixed at 0, so int rows accept plain integers only and refuse a value with a
// unit. The other width macros leave that choice to the row.
#define intRow(name, alias, flags, lower, upper, field, dflt, is_valid, update) \
    numRow(name, alias, flags, NUMERIC_TYPE_INT, int, lower, upper, field, dflt, 0, is_valid, update)
#define uintRow(name, alias, flags, lower, upper, field, dflt, memory, is_valid, update) \
    numRow(name, alias, flags, NUMERIC_TYPE_UINT, unsigned int, lower, upper, field, dflt, memory, is_valid, update)
#define ulongRow(name, alias, flags, lower, upper, field, dflt, memory, is_valid, update) \
    numRow(name, alias, flags, NUMERIC_TYPE_ULONG, unsigned long, lower, upper, field, dflt, memory, is_valid, update)
// A row here states its default and then the memory flag, both plain numbers side by side. In
// "500, 0" the 500 is the default and the 0 says that units are not accepted.
#define llRow(name, alias, flags, lower, upper, field, dflt, memory, is_valid, update) \
    numRow(name, alias, flags, NUMERIC_TYPE_LONG_LONG, long long, lower, upper, field, dflt, memory, is_valid, update)
#define ullRow(name, alias, flags, lower, upper, field, dflt, memory, is_valid, update)                              \
    numRow(name, alias, flags, NUMERIC_TYPE_ULONG_LONG, unsigned long long, lower, upper, field, dflt, memory, \
           is_valid, update)
#define sizeRow(name, alias, flags, lower, upper, field, dflt, memory, is_valid, update) \
    numRow(name, alias, flags, NUMERIC_TYPE_SIZE_T, size_t, lower, upper, field, dflt, memory, is_valid, update)

#define SRV g_pserver
// configSetCommand passes over rows with this flag, so at run time they look like unknown
// parameters. CONFIG GET still shows them, because its walk does not test the flag.
#define STARTUP CONFIG_FLAG_STARTUP_ONLY
// Affects two places: addReplyConfigValue hides the value, and configSetCommand redacts the
// argument before the value is tried.
#define REDACT CONFIG_FLAG_REDACT_VALUE
#define NOFLAG CONFIG_FLAG_NONE
#define UNSET 1  // an empty value, like the absent default, means none
#define KEEP 0   // an empty value stays an empty text

// clang-format off
const standardConfig configs[] = {
    // Bool rows.
    boolRow("qdbchecksum", nullptr, STARTUP, SRV->qdb_checksum, 1, nullptr, nullptr),
    boolRow("daemonize", nullptr, STARTUP, cserver.daemonize, 0, nullptr, nullptr),
    boolRow("lua-replicate-commands", nullptr, NOFLAG, SRV->lua_always_replicate_commands, 1, nullptr, nullptr),
    boolRow("always-show-logo", nullptr, STARTUP, SRV->always_show_logo, 0, nullptr, nullptr),
    boolRow("enable-motd", nullptr, STARTUP, cserver.enable_motd, 1, nullptr, nullptr),
    boolRow("protected-mode", nullptr, NOFLAG, cserver.protected_mode, 1, nullptr, nullptr),
    boolRow("qdbcompression", nullptr, NOFLAG, SRV->qdb_compression, 1, nullptr, nullptr),
    boolRow("qdb-del-sync-files", nullptr, NOFLAG, SRV->qdb_del_sync_files, 0, nullptr, nullptr),
    boolRow("activerehashing", nullptr, NOFLAG, SRV->activerehashing, 1, nullptr, nullptr),
    boolRow("stop-writes-on-bgsave-error", nullptr, NOFLAG, SRV->stop_writes_on_bgsave_err, 1, nullptr, nullptr),
    boolRow("set-proc-title", nullptr, STARTUP, cserver.set_proc_title, 1, nullptr, nullptr),
    boolRow("dynamic-hz", nullptr, NOFLAG, SRV->dynamic_hz, 1, nullptr, nullptr),
    boolRow("lazyfree-lazy-eviction", nullptr, NOFLAG, SRV->lazyfree_lazy_eviction, 0, nullptr, nullptr),
    boolRow("lazyfree-lazy-expire", nullptr, NOFLAG, SRV->lazyfree_lazy_expire, 0, nullptr, nullptr),
    boolRow("lazyfree-lazy-server-del", nullptr, NOFLAG, SRV->lazyfree_lazy_server_del, 0, nullptr, nullptr),
    boolRow("lazyfree-lazy-user-del", nullptr, NOFLAG, SRV->lazyfree_lazy_user_del, 0, nullptr, nullptr),
    boolRow("lazyfree-lazy-user-flush", nullptr, NOFLAG, SRV->lazyfree_lazy_user_flush, 0, nullptr, nullptr),
    boolRow("repl-disable-tcp-nodelay", nullptr, NOFLAG, SRV->repl_disable_tcp_nodelay, 0, nullptr, nullptr),
    boolRow("repl-diskless-sync", nullptr, NOFLAG, SRV->repl_diskless_sync, 0, nullptr, nullptr),
    boolRow("aof-rewrite-incremental-fsync", nullptr, NOFLAG, SRV->aof_rewrite_incremental_fsync, 1, nullptr, nullptr),
    boolRow("no-appendfsync-on-rewrite", nullptr, NOFLAG, SRV->aof_no_fsync_on_rewrite, 0, nullptr, nullptr),
    boolRow("cluster-require-full-coverage", nullptr, NOFLAG, SRV->cluster_require_full_coverage, 1, nullptr, nullptr),
    boolRow("qdb-save-incremental-fsync", nullptr, NOFLAG, SRV->qdb_save_incremental_fsync, 1, nullptr, nullptr),
    boolRow("aof-load-truncated", nullptr, NOFLAG, SRV->aof_load_truncated, 1, nullptr, nullptr),
    boolRow("aof-use-qdb-preamble", nullptr, NOFLAG, SRV->aof_use_qdb_preamble, 1, nullptr, nullptr),
    boolRow("cluster-replica-no-failover", "cluster-slave-no-failover", NOFLAG, SRV->cluster_slave_no_failover, 0, nullptr, nullptr),
    boolRow("replica-lazy-flush", "slave-lazy-flush", NOFLAG, SRV->repl_slave_lazy_flush, 0, nullptr, nullptr),
    boolRow("replica-serve-stale-data", "slave-serve-stale-data", NOFLAG, SRV->repl_serve_stale_data, 1, nullptr, nullptr),
    boolRow("replica-read-only", "slave-read-only", NOFLAG, SRV->repl_slave_ro, 1, nullptr, nullptr),
    boolRow("replica-ignore-maxmemory", "slave-ignore-maxmemory", NOFLAG, SRV->repl_slave_ignore_maxmemory, 1, nullptr, nullptr),
    boolRow("multi-master", nullptr, STARTUP, SRV->enable_multimaster, 0, nullptr, nullptr),
    boolRow("jemalloc-bg-thread", nullptr, NOFLAG, cserver.jemalloc_bg_thread, 1, nullptr, updateJemallocBgThread),
    boolRow("activedefrag", nullptr, NOFLAG, cserver.active_defrag_enabled, 0, isValidActiveDefrag, nullptr),
    boolRow("syslog-enabled", nullptr, STARTUP, SRV->syslog_enabled, 0, nullptr, nullptr),
    boolRow("cluster-enabled", nullptr, STARTUP, SRV->cluster_enabled, 0, nullptr, nullptr),
    boolRow("appendonly", nullptr, NOFLAG, SRV->aof_enabled, 0, nullptr, updateAppendonly),
    boolRow("cluster-allow-reads-when-down", nullptr, NOFLAG, SRV->cluster_allow_reads_when_down, 0, nullptr, nullptr),
    boolRow("delete-on-evict", nullptr, NOFLAG, cserver.delete_on_evict, 0, nullptr, nullptr),
    boolRow("use-fork", nullptr, STARTUP, cserver.fForkBgSave, 1, nullptr, nullptr),
    boolRow("io-threads-do-reads", nullptr, STARTUP, fDummy, 0, nullptr, nullptr),
    boolRow("time-thread-priority", nullptr, STARTUP, cserver.time_thread_priority, 0, nullptr, nullptr),
    boolRow("prefetch-enabled", nullptr, NOFLAG, SRV->prefetch_enabled, 1, nullptr, nullptr),
    boolRow("allow-qdb-resize-op", nullptr, NOFLAG, SRV->allowQdbResizeOp, 1, nullptr, nullptr),
    boolRow("crash-log-enabled", nullptr, NOFLAG, SRV->crashlog_enabled, 1, nullptr, updateSighandlerEnabled),
    boolRow("crash-memcheck-enabled", nullptr, NOFLAG, SRV->memcheck_enabled, 1, nullptr, nullptr),
    boolRow("use-exit-on-panic", nullptr, NOFLAG, SRV->use_exit_on_panic, 0, nullptr, nullptr),
    boolRow("disable-thp", nullptr, NOFLAG, SRV->disable_thp, 1, nullptr, nullptr),
    boolRow("cluster-allow-replica-migration", nullptr, NOFLAG, SRV->cluster_allow_replica_migration, 1, nullptr, nullptr),
    boolRow("replica-announced", nullptr, NOFLAG, SRV->replica_announced, 1, nullptr, nullptr),
    boolRow("enable-async-commands", nullptr, NOFLAG, SRV->enable_async_commands, 0, nullptr, nullptr),
    boolRow("multithread-load-enabled", nullptr, NOFLAG, SRV->multithread_load_enabled, 0, nullptr, nullptr),
    boolRow("active-client-balancing", nullptr, NOFLAG, cserver.fActiveClientBalancing, 1, nullptr, nullptr),

    // String rows.
    stringRow("aclfile", nullptr, STARTUP, KEEP, SRV->acl_filename, "", nullptr, nullptr),
    stringRow("unixsocket", nullptr, STARTUP, UNSET, SRV->unixsocket, nullptr, nullptr, nullptr),
    stringRow("pidfile", nullptr, STARTUP, UNSET, cserver.pidfile, nullptr, nullptr, nullptr),
    stringRow("replica-announce-ip", "slave-announce-ip", NOFLAG, UNSET, SRV->slave_announce_ip, nullptr, nullptr, nullptr),
    stringRow("masteruser", nullptr, REDACT, UNSET, cserver.default_masteruser, nullptr, nullptr, updateMasterAuthConfig),
    stringRow("cluster-announce-ip", nullptr, NOFLAG, UNSET, SRV->cluster_announce_ip, nullptr, nullptr, nullptr),
    stringRow("syslog-ident", nullptr, STARTUP, KEEP, SRV->syslog_ident, "quarv", nullptr, nullptr),
    stringRow("dbfilename", nullptr, NOFLAG, KEEP, SRV->qdb_filename, "dump.qdb", isValidDBfilename, nullptr),
    stringRow("db-s3-object", nullptr, NOFLAG, UNSET, SRV->qdb_s3bucketpath, nullptr, isValidS3Bucket, nullptr),
    stringRow("appendfilename", nullptr, STARTUP, KEEP, SRV->aof_filename, "appendonly.aof", isValidAOFfilename, nullptr),
    stringRow("server_cpulist", nullptr, STARTUP, UNSET, cserver.server_cpulist, nullptr, nullptr, nullptr),
    stringRow("bio_cpulist", nullptr, STARTUP, UNSET, SRV->bio_cpulist, nullptr, nullptr, nullptr),
    stringRow("aof_rewrite_cpulist", nullptr, STARTUP, UNSET, SRV->aof_rewrite_cpulist, nullptr, nullptr, nullptr),
    stringRow("bgsave_cpulist", nullptr, STARTUP, UNSET, SRV->bgsave_cpulist, nullptr, nullptr, nullptr),
    stringRow("storage-provider-options", nullptr, STARTUP, UNSET, cserver.storage_conf, nullptr, nullptr, nullptr),
    stringRow("ignore-warnings", nullptr, NOFLAG, KEEP, SRV->ignore_warnings, "", nullptr, nullptr),
    stringRow("proc-title-template", nullptr, NOFLAG, KEEP, cserver.proc_title_template, "{title} {listen-addr} {server-mode}", isValidProcTitleTemplate, updateProcTitleTemplate),

    // Sds rows.
    sdsRow("masterauth", nullptr, REDACT, UNSET, cserver.default_masterauth, nullptr, nullptr, updateMasterAuthConfig),
    sdsRow("requirepass", nullptr, REDACT, UNSET, SRV->requirepass, nullptr, nullptr, updateRequirePass),

    // Enum rows.
    enumRow("supervised", nullptr, STARTUP, supervised_mode_enum, cserver.supervised_mode, SUPERVISED_NONE, nullptr, nullptr),
    enumRow("syslog-facility", nullptr, STARTUP, syslog_facility_enum, SRV->syslog_facility, LOG_LOCAL0, nullptr, nullptr),
    enumRow("repl-diskless-load", nullptr, NOFLAG, repl_diskless_load_enum, SRV->repl_diskless_load, REPL_DISKLESS_LOAD_DISABLED, nullptr, nullptr),
    enumRow("loglevel", nullptr, NOFLAG, loglevel_enum, cserver.verbosity, LL_NOTICE, nullptr, nullptr),
    enumRow("maxmemory-policy", nullptr, NOFLAG, maxmemory_policy_enum, SRV->maxmemory_policy, MAXMEMORY_NO_EVICTION, nullptr, nullptr),
    enumRow("appendfsync", nullptr, NOFLAG, aof_fsync_enum, SRV->aof_fsync, AOF_FSYNC_EVERYSEC, nullptr, nullptr),
    enumRow("storage-cache-mode", nullptr, STARTUP, storage_memory_model_enum, cserver.storage_memory_model, STORAGE_WRITETHROUGH, nullptr, nullptr),
    enumRow("oom-score-adj", nullptr, NOFLAG, oom_score_adj_enum, SRV->oom_score_adj, OOM_SCORE_ADJ_NO, nullptr, updateOOMScoreAdj),
    enumRow("acl-pubsub-default", nullptr, NOFLAG, acl_pubsub_default_enum, SRV->acl_pubsub_default, USER_FLAG_ALLCHANNELS, nullptr, nullptr),
    // Deep validation of client payloads by default: no client can feed a corrupt encoding
    // that a later operation would assert on.
    enumRow("sanitize-dump-payload", nullptr, NOFLAG, sanitize_dump_payload_enum, cserver.sanitize_dump_payload, SANITIZE_DUMP_CLIENTS, nullptr, nullptr),

    // Numeric rows.
    intRow("databases", nullptr, STARTUP, 1, INT_MAX, cserver.dbnum, 16, nullptr, nullptr),
    intRow("port", nullptr, NOFLAG, 0, 65535, SRV->port, 6379, nullptr, updatePort),
    intRow("auto-aof-rewrite-percentage", nullptr, NOFLAG, 0, INT_MAX, SRV->aof_rewrite_perc, 100, nullptr, nullptr),
    intRow("cluster-replica-validity-factor", "cluster-slave-validity-factor", NOFLAG, 0, INT_MAX, SRV->cluster_slave_validity_factor, 10, nullptr, nullptr),
    intRow("list-max-ziplist-size", nullptr, NOFLAG, INT_MIN, INT_MAX, SRV->list_max_ziplist_size, -2, nullptr, nullptr),
    intRow("tcp-keepalive", nullptr, NOFLAG, 0, INT_MAX, cserver.tcpkeepalive, 300, nullptr, nullptr),
    intRow("cluster-migration-barrier", nullptr, NOFLAG, 0, INT_MAX, SRV->cluster_migration_barrier, 1, nullptr, nullptr),
    intRow("active-defrag-cycle-min", nullptr, NOFLAG, 1, 99, cserver.active_defrag_cycle_min, 1, nullptr, nullptr),
    intRow("active-defrag-cycle-max", nullptr, NOFLAG, 1, 99, cserver.active_defrag_cycle_max, 25, nullptr, nullptr),
    intRow("active-defrag-threshold-lower", nullptr, NOFLAG, 0, 1000, cserver.active_defrag_threshold_lower, 10, nullptr, nullptr),
    intRow("active-defrag-threshold-upper", nullptr, NOFLAG, 0, 1000, cserver.active_defrag_threshold_upper, 100, nullptr, nullptr),
    intRow("lfu-log-factor", nullptr, NOFLAG, 0, INT_MAX, SRV->lfu_log_factor, 10, nullptr, nullptr),
    intRow("lfu-decay-time", nullptr, NOFLAG, 0, INT_MAX, SRV->lfu_decay_time, 1, nullptr, nullptr),
    intRow("replica-priority", "slave-priority", NOFLAG, 0, INT_MAX, SRV->slave_priority, 100, nullptr, nullptr),
    intRow("repl-diskless-sync-delay", nullptr, NOFLAG, 0, INT_MAX, SRV->repl_diskless_sync_delay, 5, nullptr, nullptr),
    intRow("maxmemory-samples", nullptr, NOFLAG, 1, INT_MAX, SRV->maxmemory_samples, 16, nullptr, nullptr),
    intRow("maxmemory-eviction-tenacity", nullptr, NOFLAG, 0, 100, SRV->maxmemory_eviction_tenacity, 10, nullptr, nullptr),
    intRow("timeout", nullptr, NOFLAG, 0, INT_MAX, cserver.maxidletime, 0, nullptr, nullptr),
    intRow("replica-announce-port", "slave-announce-port", NOFLAG, 0, 65535, SRV->slave_announce_port, 0, nullptr, nullptr),
    intRow("tcp-backlog", nullptr, STARTUP, 0, INT_MAX, SRV->tcp_backlog, 511, nullptr, nullptr),
    intRow("cluster-announce-bus-port", nullptr, NOFLAG, 0, 65535, SRV->cluster_announce_bus_port, 0, nullptr, nullptr),
    intRow("cluster-announce-port", nullptr, NOFLAG, 0, 65535, SRV->cluster_announce_port, 0, nullptr, nullptr),
    intRow("cluster-announce-tls-port", nullptr, NOFLAG, 0, 65535, SRV->cluster_announce_tls_port, 0, nullptr, nullptr),
    intRow("repl-timeout", nullptr, NOFLAG, 1, INT_MAX, SRV->repl_timeout, 60, nullptr, nullptr),
    intRow("repl-ping-replica-period", "repl-ping-slave-period", NOFLAG, 1, INT_MAX, SRV->repl_ping_slave_period, 10, nullptr, nullptr),
    intRow("list-compress-depth", nullptr, NOFLAG, 0, INT_MAX, SRV->list_compress_depth, 0, nullptr, nullptr),
    intRow("qdb-key-save-delay", nullptr, NOFLAG, INT_MIN, INT_MAX, SRV->qdb_key_save_delay, 0, nullptr, nullptr),
    intRow("key-load-delay", nullptr, NOFLAG, INT_MIN, INT_MAX, SRV->key_load_delay, 0, nullptr, nullptr),
    intRow("active-expire-effort", nullptr, NOFLAG, 1, 10, cserver.active_expire_effort, 1, nullptr, nullptr),
    intRow("hz", nullptr, NOFLAG, 0, INT_MAX, SRV->config_hz, CONFIG_DEFAULT_HZ, nullptr, updateHZ),
    intRow("min-replicas-to-write", "min-slaves-to-write", NOFLAG, 0, INT_MAX, SRV->repl_min_slaves_to_write, 0, nullptr, updateGoodSlaves),
    intRow("min-replicas-max-lag", "min-slaves-max-lag", NOFLAG, 0, INT_MAX, SRV->repl_min_slaves_max_lag, 10, nullptr, updateGoodSlaves),
    intRow("min-clients-per-thread", nullptr, NOFLAG, 0, 400, cserver.thread_min_client_threshold, 20, nullptr, nullptr),
    llRow("storage-flush-period", nullptr, NOFLAG, 1, 10000, SRV->storage_flush_period, 500, 0, nullptr, nullptr),
    intRow("replica-quorum", nullptr, NOFLAG, -1, INT_MAX, SRV->repl_quorum, -1, nullptr, nullptr),
    intRow("replica-weighting-factor", nullptr, NOFLAG, 1, INT_MAX, cserver.replicaWeightingFactor, 2, nullptr, nullptr),
    uintRow("maxclients", nullptr, NOFLAG, 1, UINT_MAX, SRV->maxclients, 10000, 0, nullptr, updateMaxclients),
    // Bounded by the 32-bit target rather than LLONG_MAX, so no accepted value is truncated.
    uintRow("loading-process-events-interval-keys", nullptr, NOFLAG, 0, UINT_MAX, SRV->loading_process_events_interval_keys, 8192, 1, nullptr, nullptr),
    ulongRow("active-defrag-max-scan-fields", nullptr, NOFLAG, 1, LLONG_MAX, cserver.active_defrag_max_scan_fields, 1000, 0, nullptr, nullptr),
    ulongRow("slowlog-max-len", nullptr, NOFLAG, 0, LLONG_MAX, SRV->slowlog_max_len, 128, 0, nullptr, nullptr),
    ulongRow("acllog-max-len", nullptr, NOFLAG, 0, LLONG_MAX, SRV->acllog_max_len, 128, 0, nullptr, nullptr),
    llRow("lua-time-limit", nullptr, NOFLAG, 0, LLONG_MAX, SRV->lua_time_limit, 5000, 0, nullptr, nullptr),
    llRow("cluster-node-timeout", nullptr, NOFLAG, 0, LLONG_MAX, SRV->cluster_node_timeout, 15000, 0, nullptr, nullptr),
    llRow("slowlog-log-slower-than", nullptr, NOFLAG, -1, LLONG_MAX, SRV->slowlog_log_slower_than, 10000, 0, nullptr, nullptr),
    llRow("latency-monitor-threshold", nullptr, NOFLAG, 0, LLONG_MAX, SRV->latency_monitor_threshold, 0, 0, nullptr, nullptr),
    llRow("proto-max-bulk-len", nullptr, NOFLAG, 1024 * 1024, LLONG_MAX, SRV->proto_max_bulk_len, 512LL * 1024 * 1024, 1, nullptr, nullptr),
    llRow("stream-node-max-entries", nullptr, NOFLAG, 0, LLONG_MAX, SRV->stream_node_max_entries, 100, 0, nullptr, nullptr),
    llRow("repl-backlog-size", nullptr, NOFLAG, 1, LLONG_MAX, SRV->repl_backlog_config_size, 1024 * 1024, 1, nullptr, updateReplBacklogSize),
    llRow("repl-backlog-disk-reserve", nullptr, STARTUP, 0, LLONG_MAX, cserver.repl_backlog_disk_size, 0, 1, nullptr, nullptr),
    llRow("max-snapshot-slip", nullptr, NOFLAG, 0, 5000, SRV->snapshot_slip, 400, 0, nullptr, nullptr),
    llRow("max-rand-count", nullptr, NOFLAG, 0, LLONG_MAX / 2, SRV->rand_total_threshold, LLONG_MAX / 2, 0, nullptr, nullptr),
    ullRow("maxmemory", nullptr, NOFLAG, 0, LLONG_MAX, SRV->maxmemory, 0, 1, nullptr, updateMaxmemory),
    ullRow("maxstorage", nullptr, NOFLAG, 0, LLONG_MAX, SRV->maxstorage, 0, 1, nullptr, nullptr),
    sizeRow("hash-max-ziplist-entries", nullptr, NOFLAG, 0, LLONG_MAX, SRV->hash_max_ziplist_entries, 512, 0, nullptr, nullptr),
    sizeRow("set-max-intset-entries", nullptr, NOFLAG, 0, LLONG_MAX, SRV->set_max_intset_entries, 512, 0, nullptr, nullptr),
    sizeRow("zset-max-ziplist-entries", nullptr, NOFLAG, 0, LLONG_MAX, SRV->zset_max_ziplist_entries, 128, 0, nullptr, nullptr),
    sizeRow("active-defrag-ignore-bytes", nullptr, NOFLAG, 1, LLONG_MAX, cserver.active_defrag_ignore_bytes, 100LL * 1024 * 1024, 1, nullptr, nullptr),
    sizeRow("hash-max-ziplist-value", nullptr, NOFLAG, 0, LLONG_MAX, SRV->hash_max_ziplist_value, 64, 1, nullptr, nullptr),
    sizeRow("stream-node-max-bytes", nullptr, NOFLAG, 0, LLONG_MAX, SRV->stream_node_max_bytes, 4096, 1, nullptr, nullptr),
    sizeRow("zset-max-ziplist-value", nullptr, NOFLAG, 0, LLONG_MAX, SRV->zset_max_ziplist_value, 64, 1, nullptr, nullptr),
    sizeRow("hll-sparse-max-bytes", nullptr, NOFLAG, 0, LLONG_MAX, SRV->hll_sparse_max_bytes, 3000, 1, nullptr, nullptr),
    sizeRow("tracking-table-max-keys", nullptr, NOFLAG, 0, LLONG_MAX, SRV->tracking_table_max_keys, 1000000, 0, nullptr, nullptr),
    sizeRow("client-query-buffer-limit", nullptr, NOFLAG, 1024 * 1024, LLONG_MAX, cserver.client_max_querybuf_len, 1024LL * 1024 * 1024, 1, nullptr, nullptr),
    numRow("repl-backlog-ttl", nullptr, NOFLAG, NUMERIC_TYPE_TIME_T, time_t, 0, LLONG_MAX, SRV->repl_backlog_time_limit, 60 * 60, 0, nullptr, nullptr),
    numRow("auto-aof-rewrite-min-size", nullptr, NOFLAG, NUMERIC_TYPE_OFF_T, off_t, 0, LLONG_MAX, SRV->aof_rewrite_min_size, 64LL * 1024 * 1024, 1, nullptr, nullptr),
    ulongRow("loading-process-events-interval-bytes", nullptr, NOFLAG, 0, LLONG_MAX, SRV->loading_process_events_interval_bytes, 2 * 1024 * 1024, 1, nullptr, nullptr),

    // Bool rows added later.
    boolRow("multi-master-no-forward", nullptr, NOFLAG, cserver.multimaster_no_forward, 0, validateMultiMasterNoForward, nullptr),
    boolRow("allow-write-during-load", nullptr, NOFLAG, SRV->fWriteDuringActiveLoad, 0, nullptr, nullptr),
    boolRow("force-backlog-disk-reserve", nullptr, NOFLAG, cserver.force_backlog_disk, 0, nullptr, nullptr),
    boolRow("soft-shutdown", nullptr, NOFLAG, SRV->config_soft_shutdown, 0, nullptr, nullptr),
    boolRow("flash-disable-key-cache", nullptr, NOFLAG, SRV->flash_disable_key_cache, 0, nullptr, nullptr),

    sizeRow("semi-ordered-set-bucket-size", nullptr, NOFLAG, 0, 1024, g_semiOrderedSetTargetBucketSize, 0, 0, nullptr, nullptr),

    // TLS rows.
    intRow("tls-port", nullptr, NOFLAG, 0, 65535, SRV->tls_port, 0, nullptr, updateTLSPort),
    intRow("tls-session-cache-size", nullptr, NOFLAG, 0, INT_MAX, SRV->tls_ctx_config.session_cache_size, 20 * 1024, nullptr, updateTlsCfgInt),
    intRow("tls-session-cache-timeout", nullptr, NOFLAG, 0, INT_MAX, SRV->tls_ctx_config.session_cache_timeout, 300, nullptr, updateTlsCfgInt),
    boolRow("tls-cluster", nullptr, NOFLAG, SRV->tls_cluster, 0, nullptr, updateTlsCfgBool),
    boolRow("tls-replication", nullptr, NOFLAG, SRV->tls_replication, 0, nullptr, updateTlsCfgBool),
    enumRow("tls-auth-clients", nullptr, NOFLAG, tls_auth_clients_enum, cserver.tls_auth_clients, TLS_CLIENT_AUTH_YES, nullptr, nullptr),
    boolRow("tls-prefer-server-ciphers", nullptr, NOFLAG, SRV->tls_ctx_config.prefer_server_ciphers, 0, nullptr, updateTlsCfgBool),
    boolRow("tls-session-caching", nullptr, NOFLAG, SRV->tls_ctx_config.session_caching, 1, nullptr, updateTlsCfgBool),
    boolRow("tls-rotation", nullptr, NOFLAG, SRV->tls_rotation, 0, nullptr, updateTlsCfgBool),
    stringRow("tls-cert-file", nullptr, NOFLAG, UNSET, SRV->tls_ctx_config.cert_file, nullptr, nullptr, updateTlsCfg),
    stringRow("tls-key-file", nullptr, NOFLAG, UNSET, SRV->tls_ctx_config.key_file, nullptr, nullptr, updateTlsCfg),
    // Passphrases are secrets like requirepass: kept out of the slow log and CONFIG GET.
    stringRow("tls-key-file-pass", nullptr, REDACT, UNSET, SRV->tls_ctx_config.key_file_pass, nullptr, nullptr, updateTlsCfg),
    stringRow("tls-client-cert-file", nullptr, NOFLAG, UNSET, SRV->tls_ctx_config.client_cert_file, nullptr, nullptr, updateTlsCfg),
    stringRow("tls-client-key-file", nullptr, NOFLAG, UNSET, SRV->tls_ctx_config.client_key_file, nullptr, nullptr, updateTlsCfg),
    stringRow("tls-client-key-file-pass", nullptr, REDACT, UNSET, SRV->tls_ctx_config.client_key_file_pass, nullptr, nullptr, updateTlsCfg),
    stringRow("tls-dh-params-file", nullptr, NOFLAG, UNSET, SRV->tls_ctx_config.dh_params_file, nullptr, nullptr, updateTlsCfg),
    stringRow("tls-ca-cert-file", nullptr, NOFLAG, UNSET, SRV->tls_ctx_config.ca_cert_file, nullptr, nullptr, updateTlsCfg),
    stringRow("tls-ca-cert-dir", nullptr, NOFLAG, UNSET, SRV->tls_ctx_config.ca_cert_dir, nullptr, nullptr, updateTlsCfg),
    stringRow("tls-protocols", nullptr, NOFLAG, UNSET, SRV->tls_ctx_config.protocols, nullptr, nullptr, updateTlsCfg),
    stringRow("tls-ciphers", nullptr, NOFLAG, UNSET, SRV->tls_ctx_config.ciphers, nullptr, nullptr, updateTlsCfg),
    stringRow("tls-ciphersuites", nullptr, NOFLAG, UNSET, SRV->tls_ctx_config.ciphersuites, nullptr, nullptr, updateTlsCfg),

    // End of the table.
    standardConfig{},
};
// clang-format on

// ---- Table walks ----

static bool nameMatches(const standardConfig *config, const char *name) {
    // Aliases let an older name such as "slave-read-only" reach the same row as
    // "replica-read-only". Requires a row with a name, so loops have to stop at the closing empty
    // row before calling this.
    return !strcasecmp(config->name, name) || (config->alias && !strcasecmp(config->alias, name));
}

// Compares each row with the rows after it, which covers every pair once. Names and aliases share
// one namespace: an alias of one row that equals the name of another is also a duplicate. Returns
// the repeated text, or null when there is none.
const char *configTableFindDuplicate(const standardConfig *table) {
    for (const standardConfig *a = table; a->name != nullptr; a++) {
        for (const standardConfig *b = a + 1; b->name != nullptr; b++) {
            // nameMatches looks at both the name and the alias of the later row, so these two
            // tests cover all four combinations of name and alias between the two rows.
            if (nameMatches(b, a->name)) return a->name;
            if (a->alias && nameMatches(b, a->alias)) return a->alias;
        }
        // The inner loop never compares a row with itself, so an alias equal to its own name needs
        // this separate test. Without it CONFIG GET would report such a setting twice.
        if (a->alias && !strcasecmp(a->name, a->alias)) return a->alias;
    }
    return nullptr;
}

// The duplicate test comes first because lookups stop at the first match: a second row with the
// same name would get its default but could never be set by that name. This is a mistake in the
// table itself, so the server stops instead of carrying on.
void initConfigValues() {
    const char *dup = configTableFindDuplicate(configs);
    if (dup != nullptr) serverPanic("The configuration table names '%s' twice", dup);
    for (const standardConfig *config = configs; config->name != nullptr; config++) config->interface.init(config->data);
}

// Finds start-up-only rows as well, since it ignores the flags. CONFIG SET therefore does not use
// it and has its own loop that leaves those rows out. The result points into the static table and
// must not be freed.
const standardConfig *lookupConfig(const char *name) {
    for (const standardConfig *config = configs; config->name != nullptr; config++) {
        if (nameMatches(config, name)) return config;
    }
    return nullptr;
}

// Returns the value as it stands, also for rows marked REDACT. A caller that shows the text to a
// client has to look at the flag itself, as addReplyConfigValue does. The caller owns the returned
// sds.
sds configGetValueText(const standardConfig *config) { return config->interface.getText(config->data); }

// ---- Row checks ----

int isValidDBfilename(char *val, const char **err) {
    // Both slash kinds are refused, so the name cannot lead out of the working directory through a
    // path such as "../x". The directory is chosen on its own through the dir parameter.
    if (strpbrk(val, "/\\") != nullptr) {
        *err = "dbfilename can't be a path, just a filename";
        return 0;
    }
    return 1;
}

int isValidAOFfilename(char *val, const char **err) {
    if (strpbrk(val, "/\\") != nullptr) {
        *err = "appendfilename can't be a path, just a filename";
        return 0;
    }
    return 1;
}

// The aws tool talks to the network; a path it cannot answer for within this time counts as
// inaccessible rather than stalling the server.
static const long long kS3CheckTimeoutUs = 10 * 1000 * 1000;

// Uses the monotonic clock, so a change of the system time while the aws tool runs can neither cut
// the wait short nor stretch it. Only differences between two results have a meaning.
static long long monotonicNowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Starts "aws s3 ls" on the path and accepts it only if the tool exits with status 0. The caller
// waits here meanwhile, up to the time limit, so a CONFIG SET of this row can hold up the server
// for several seconds. The cheap text tests come first and avoid starting a process for a path
// that cannot be valid.
int isValidS3Bucket(char *val, const char **err) {
    if (val[0] == '\0') return 1;  // none: nothing for the tool to check
    // The tool would take a leading dash as one of its own options.
    if (val[0] == '-') {
        *err = "s3 bucket path can't begin with '-'";
        return 0;
    }
    // Only an S3 URL names an object: the tool reads anything else as a path on this host.
    if (strncmp(val, "s3://", 5) != 0) {
        *err = "s3 bucket path must begin with s3://";
        return 0;
    }
    // After this call both processes run the same code: the child sees 0 and becomes the tool,
    // while the parent gets the child's id to wait for. A negative result means that there is no
    // child, so the check has to fail here before any waiting.
    pid_t pid = fork();
    if (pid < 0) {
        *err = "couldn't fork to call aws cli";
        return 0;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the parent may have other threads.
        char *const argv[] = {const_cast<char *>("aws"), const_cast<char *>("s3"), const_cast<char *>("ls"), val,
                              nullptr};
        // The path is passed as one argument without a shell, so spaces or shell characters in it
        // have no special meaning. execvp returns only if it fails, for instance when the tool is
        // not installed.
        execvp("aws", argv);
        // Ends the child at once with a failure status, which the parent reports as an
        // inaccessible bucket. exit would instead run the exit handlers and flush the buffers that
        // the child inherited from the server.
        _exit(1);
    }
    const long long start = monotonicNowUs();
    int status = 0;
    bool exited = false;
    for (;;) {
        // WNOHANG makes the call return at once with 0 while the child is still running, which
        // allows the loop to check the time limit. A blocking wait would last as long as the tool
        // does.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exited = true;
            break;
        }
        // An interrupted call is simply tried again. Another error means that the child cannot be
        // waited for, so the loop ends with exited still false and the path is refused.
        if (r < 0 && errno != EINTR) break;
        if (monotonicNowUs() - start >= kS3CheckTimeoutUs) {
            kill(pid, SIGKILL);
            // After the kill the child still has to be collected, or it would remain as a zombie.
            // This wait may block, but a process that was sent SIGKILL cannot ignore it. The
            // result is not used: running out of time counts as a failure.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        // Sleeps 10 milliseconds between two looks, so the wait does not use up a processor. With
        // the limit of 10 seconds that makes about 1000 rounds at most.
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // The status is read only if the child was really collected, since otherwise it still holds
    // its initial 0, which would look like success. WIFEXITED also rules out a tool that was ended
    // by a signal.
    if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *err = "could not access s3 bucket";
        return 0;
    }
    return 1;
}

int isValidActiveDefrag(int, const char **) { return 1; }

// Placed as a check but never refuses; it is used to warn at the moment the option is turned on.
// As a check it also runs when update is 0, which an apply callback would not.
int validateMultiMasterNoForward(int val, const char **) {
    if (val) {
        serverLog(LL_WARNING,
                  "WARNING: multi-master-no-forward is set, you *must* use a mesh topology or dataloss will occur");
    }
    return 1;
}

int isValidProcTitleTemplate(char *val, const char **err) {
    if (!validateProcTitleTemplate(val)) {
        *err = "template format is invalid or contains unknown variables";
        return 0;
    }
    return 1;
}

// ---- Apply callbacks carried out by CONFIG SET itself ----

// The index of the calling server thread.
static int currentThreadIndex() {
    // The difference of two pointers is an index only if both point into the same array. The
    // record used by module threads is a separate object outside rgthreadvar, so it is ruled out
    // first.
    serverAssert(serverTL != nullptr && serverTL != &g_pserver->modulethreadvar);
    return static_cast<int>(serverTL - g_pserver->rgthreadvar);
}

// Setting the port it already has succeeds without touching the listening sockets. Otherwise the
// result of changeListenPort decides: a refusal makes numericConfigSet put the old number back, so
// the setting keeps matching the port in use.
int updatePort(long long val, long long prev, const char **err) {
    if (val == prev) return 1;
    return changeListenPort(static_cast<int>(val), err) == C_OK;
}

// Follows updatePort, with one step more when TLS was off until now: going from 0 to 6380
// configures the contexts first, while going from 6380 to 6381 keeps the ones there are. If the
// contexts cannot be built, no socket is opened and the old port number is restored.
int updateTLSPort(long long val, long long prev, const char **err) {
    if (val == prev) return 1;
    // The first TLS port needs contexts before anything can be accepted on it.
    if (prev == 0 && tlsConfigure(&g_pserver->tls_ctx_config) == -1) {
        *err = "Unable to update TLS configuration. Check server logs.";
        return 0;
    }
    return changeTLSListenPort(static_cast<int>(val), err) == C_OK;
}

// Raising the limit needs two things: enough file descriptors from the system, and event loops
// large enough to hold them. The target already contains the new value when this runs, and
// adjustOpenFilesLimit works on that field, so the field is compared with the wanted number to
// learn whether it was granted.
int updateMaxclients(long long val, long long prev, const char **err) {
    if (val <= prev) return 1;  // shrinking leaves the descriptor limit and the loops as they are
    // Static because the reason is read by the caller after this function has returned. The next
    // failure overwrites it, so the text has to be used before another set.
    static char msg[128];
    const unsigned int wanted = static_cast<unsigned int>(val);
    adjustOpenFilesLimit();
    if (g_pserver->maxclients != wanted) {
        snprintf(msg, sizeof(msg),
                 "The operating system is not able to handle the specified number of clients, try with %u",
                 g_pserver->maxclients);
        *err = msg;
        // The system may grant part of the rise: from 10000 to 50000 it might allow 20000. The old
        // number is then put back and the limit adjusted again, so that the process is left set up
        // for 10000 and not for the partial grant. The message was formatted earlier, while the
        // field still held the number to suggest.
        if (g_pserver->maxclients > prev) {
            g_pserver->maxclients = static_cast<unsigned int>(prev);
            adjustOpenFilesLimit();
        }
        return 0;
    }
    // The loops are indexed by descriptor, and not every descriptor is a client. CONFIG_FDSET_INCR
    // adds room for the others, such as listening sockets and open files.
    const int setsize = static_cast<int>(g_pserver->maxclients + CONFIG_FDSET_INCR);
    const int self = currentThreadIndex();
    // The calling thread can resize its own loop at once, so a failure here is still reported to
    // the client. A loop that is already large enough, perhaps from an earlier higher limit, is
    // left alone.
    if (aeGetSetSize(serverTL->el) < setsize) {
        if (aeResizeSetSize(serverTL->el, setsize) == AE_ERR) {
            *err = "The event loop API used by Tamzo is not able to handle the specified number of clients";
            return 0;
        }
        serverLog(LL_DEBUG, "Successfully changed the setsize for current thread %d", self);
    }
    // The other loops belong to running threads and must not be resized from here, so each one
    // gets a job that its own thread carries out. The calling thread was dealt with above.
    for (int iel = 0; iel < cserver.cthreads; iel++) {
        if (iel == self) continue;
        aeEventLoop *el = g_pserver->rgthreadvar[iel].el;
        // Under the global lock, which the resize job also takes, so the size read here is settled.
        if (el == nullptr || aeGetSetSize(el) >= setsize) continue;
        // The job may run after this function has returned, so it captures the index and the size
        // by value. Inside it serverTL names the thread that runs the job and not the one that
        // posted it. A failure there can only be logged, since the client may have its answer by
        // then.
        int posted = aePostFunction(el, [iel, setsize] {
            if (aeResizeSetSize(serverTL->el, setsize) == AE_ERR)
                serverLog(LL_WARNING, "Failed to change the setsize for Thread %d", iel);
        });
        if (posted != AE_OK) {
            snprintf(msg, sizeof(msg), "Failed to post the request to change setsize for Thread %d", iel);
            *err = msg;
            return 0;
        }
        serverLog(LL_DEBUG, "Successfully post the request to change the setsize for thread %d", iel);
    }
    return 1;
}

// The cron's rate stays within what it can keep up with and still does its work.
void clampConfigHz() {
    // The hz row accepts 0 to INT_MAX, so the real limits are applied here: 0 becomes 1 and 1000
    // becomes 500. The setting itself is changed, so CONFIG GET shows the rate in use and not the
    // number that was asked for.
    if (g_pserver->config_hz < 1) g_pserver->config_hz = 1;
    if (g_pserver->config_hz > 500) g_pserver->config_hz = 500;
}

// Both parameters are ignored because the new value is already in config_hz. The clamp has to come
// before the copy into hz, or the running rate could lie outside the limits until something else
// changed it.
int updateHZ(long long, long long, const char **) {
    clampConfigHz();
    g_pserver->hz.store(g_pserver->config_hz);
    return 1;
}

// Takes effect at once in both directions: turning the crash log off removes the handlers and does
// not merely silence them.
int updateSighandlerEnabled(int val, int, const char **) {
    if (val)
        setupSignalHandlers();
    else
        removeSignalHandlers();
    return 1;
}

// The new mode is already stored when this runs, so setOOMScoreAdj works with it. If the score
// cannot be written, the refusal makes setIntWithRollback restore the previous mode.
int updateOOMScoreAdj(int val, int, const char **err) {
    if (val != OOM_SCORE_ADJ_NO && setOOMScoreAdj(-1) == C_ERR) {
        *err = "Failed to set current oom_score_adj. Check server logs.";
        return 0;
    }
    return 1;
}

int updateJemallocBgThread(int val, int, const char **) {
    set_jemalloc_bg_thread(val);
    return 1;
}

int updateProcTitleTemplate(char *, char *, const char **err) {
    // The title is only ours to change when the process took it over at start-up.
    if (cserver.set_proc_title && quarvSetProcTitle(nullptr) == C_ERR) {
        *err = "failed to set process title";
        return 0;
    }
    return 1;
}

// ---- Save points, module queue, OOM values, storage provider ----

sds g_sdsProvider = nullptr;
// The provider name and its arguments are kept apart, and initializeStorageProvider looks at both.
// A null name means that no provider was asked for; null arguments mean that only the name was
// given.
sds g_sdsArgs = nullptr;

// Records a module to be loaded later and does not load it. The path and the arguments are copied,
// so the caller may free its own right after the call. Entries go to the tail, which keeps the
// order in which they were queued.
void queueLoadModule(sds path, sds *argv, int argc) {
    auto *loadmod = static_cast<moduleLoadQueueEntry *>(zmalloc(sizeof(moduleLoadQueueEntry)));
    // Without arguments argv is null rather than an empty allocation, so a reader of the entry has
    // to go by argc. The loop below does not run in that case.
    loadmod->argv = argc ? static_cast<qobj **>(zmalloc(sizeof(qobj *) * argc)) : nullptr;
    loadmod->argc = argc;
    loadmod->path = sdsdup(path);
    for (int j = 0; j < argc; j++) loadmod->argv[j] = createRawStringObject(argv[j], sdslen(argv[j]));
    if (g_pserver->loadmodule_queue == nullptr) g_pserver->loadmodule_queue = listCreate();
    listAddNodeTail(g_pserver->loadmodule_queue, loadmod);
}

// A const object at namespace scope is private to its source file by default; extern makes this
// one visible to others. The array has one entry for each process role counted by
// CONFIG_OOM_COUNT.
extern const int kOOMScoreAdjDefaults[CONFIG_OOM_COUNT] = {0, 200, 800};

// Parses every value into a local array first, so one bad element leaves the stored values
// untouched. Requires args to hold at least CONFIG_OOM_COUNT entries, because the function has no
// count to check. With apply at 0 the values are stored but not put into effect.
int updateOOMScoreAdjValues(sds *args, const char **err, int apply) {
    int values[CONFIG_OOM_COUNT];
    for (int i = 0; i < CONFIG_OOM_COUNT; i++) {
        char *eptr;
        errno = 0;
        long long val = strtoll(args[i], &eptr, 10);
        // Each test catches a different input: "12x" leaves a character behind, an empty text ends
        // at its own start without any digit, and a number too large for 64 bits sets errno. That
        // is why errno is cleared before each call.
        if (*eptr != '\0' || eptr == args[i] || errno != 0 || val < -2000 || val > 2000) {
            *err = "Invalid oom-score-adj-values, elements must be between -2000 and 2000.";
            return C_ERR;
        }
        values[i] = static_cast<int>(val);
    }
    // Master, replica and background child are expected to have rising values. A process without
    // privileges may raise its own score but generally not lower it, so a child that needs a
    // smaller value than its parent could fail to set it. This is only a warning, and the values
    // are still accepted.
    if (values[CONFIG_OOM_REPLICA] < values[CONFIG_OOM_MASTER] ||
        values[CONFIG_OOM_BGCHILD] < values[CONFIG_OOM_REPLICA]) {
        serverLog(LL_WARNING,
                  "The oom-score-adj-values configuration may not work for non-privileged processes! Please "
                  "consult the documentation.");
    }
    // setOOMScoreAdj takes no values as arguments, so the new ones have to be in the server record
    // before it is called. The copy of the old ones is what makes it possible to undo that if the
    // call fails.
    int old[CONFIG_OOM_COUNT];
    memcpy(old, g_pserver->oom_score_adj_values, sizeof(old));
    memcpy(g_pserver->oom_score_adj_values, values, sizeof(values));
    if (apply && setOOMScoreAdj(-1) == C_ERR) {
        memcpy(g_pserver->oom_score_adj_values, old, sizeof(old));
        *err = "Failed to apply oom-score-adj-values configuration, check server logs.";
        return C_ERR;
    }
    return C_OK;
}

const char *storageProviderNames() { return "test"; }

// Does nothing and succeeds when no provider was named. Run it after the configuration has been
// read, because it looks at the eviction policy and the memory limit and replaces them only where
// they still mean "none".
bool initializeStorageProvider(const char **err) {
    if (g_sdsProvider == nullptr) return true;
    // This case ends the process instead of returning an error, so the caller never sees it. It
    // applies only when arguments were given as well; "flash" alone falls through to the unknown
    // provider error.
    if (!strcasecmp(g_sdsProvider, "flash") && g_sdsArgs != nullptr) {
        serverLog(LL_WARNING, "To use the flash storage provider please compile Tamzo with ENABLE_FLASH=yes");
        serverLog(LL_WARNING, "Exiting due to the use of an unsupported storage provider");
        exit(1);
    }
    // The test provider takes no arguments, so naming it together with some is refused as unknown.
    // The factory is created here and stored in the server record.
    if (!strcasecmp(g_sdsProvider, "test") && g_sdsArgs == nullptr) {
        g_pserver->m_pstorageFactory = new TestStorageFactory();
    } else {
        *err = "Unknown storage provider";
        return false;
    }
    // Values leave memory for the provider under pressure: a limit and a policy that evicts.
    if (g_pserver->maxmemory_policy == MAXMEMORY_NO_EVICTION) g_pserver->maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    // A limit that was set explicitly is kept. Otherwise it becomes the machine's memory divided
    // by 2.2, so 22 GB gives a limit of 10 GB. Without a limit there would be no memory pressure
    // to make the policy above evict anything.
    if (g_pserver->maxmemory == 0)
        g_pserver->maxmemory = static_cast<unsigned long long>(static_cast<double>(zmalloc_get_memory_size()) / 2.2);
    return true;
}

// The period is in use only while it is nonzero; 0 stops the watchdog instead of running it
// without a pause.
static void setWatchdogPeriod(int period) {
    if (period)
        enableWatchdog(period);
    else
        disableWatchdog();
}

// ---- CONFIG GET / SET / RESETSTAT / REWRITE ----

// A secret is never sent back: "(redacted)" when set, empty when not.
static void addReplyConfigValue(client *c, const standardConfig *config) {
    if (config->flags & CONFIG_FLAG_REDACT_VALUE) {
        // The text is fetched only for its length, so that the client learns whether a secret is
        // set. It is freed here because it is not passed on to the reply, unlike in the get
        // functions.
        sds val = config->interface.getText(config->data);
        addReplyBulkCString(c, sdslen(val) ? "(redacted)" : "");
        sdsfree(val);
        return;
    }
    config->interface.get(c, config->data);
}

// Joins the pairs of seconds and changes with single blanks, for example "900 1 300 10". This is
// the form that the save branch of configSetSpecial splits again, so the output can be sent back
// as it is. No save points give an empty text.
static sds saveParamsText() {
    sds buf = sdsempty();
    for (int j = 0; j < g_pserver->saveparamslen; j++) {
        if (j) buf = sdscatlen(buf, " ", 1);
        buf = sdscatprintf(buf, "%jd %d", static_cast<intmax_t>(g_pserver->saveparams[j].seconds),
                           g_pserver->saveparams[j].changes);
    }
    return buf;
}

// Walks the table first and then tests each special parameter by name. Every branch that matches
// adds one name, one value and one to pairs, and the three have to stay together, because the
// client uses the count to split the reply.
static void configGetCommand(client *c) {
    const char *pattern = szFromObj(c->argv[2]);
    // Read once for the whole table: a long pattern costs its length once, not per name.
    const GlobPattern glob(pattern, strlen(pattern), true);
    auto matches = [&glob](const char *name) { return glob.matches(name, strlen(name)); };
    // The number of matches is known only at the end, so a place for the length is reserved now
    // and filled in by setDeferredMapLen. No return may come between the two, or the reply would
    // stay without its header.
    replyDeferred replylen = addReplyDeferredLen(c);
    long pairs = 0;

    for (const standardConfig *config = configs; config->name != nullptr; config++) {
        if (matches(config->name)) {
            addReplyBulkCString(c, config->name);
            addReplyConfigValue(c, config);
            pairs++;
        }
        // The alias is tested on its own and not as a replacement for the name. The pattern "*"
        // therefore returns both "replica-read-only" and "slave-read-only" with the same value,
        // while "slave*" returns only the alias.
        if (config->alias && matches(config->alias)) {
            addReplyBulkCString(c, config->alias);
            addReplyConfigValue(c, config);
            pairs++;
        }
    }

    if (matches("logfile")) {
        addReplyBulkCString(c, "logfile");
        addReplyBulkCString(c, g_pserver->logfile ? g_pserver->logfile : "");
        pairs++;
    }
    if (matches("watchdog-period")) {
        addReplyBulkCString(c, "watchdog-period");
        addReplyBulkLongLong(c, g_pserver->watchdog_period);
        pairs++;
    }
    if (matches("dir")) {
        char buf[1024];
        addReplyBulkCString(c, "dir");
        // getcwd returns null if the path does not fit into the buffer or the directory is gone.
        // The value is then empty, but it is still sent, since the name has already gone out and
        // needs its partner.
        addReplyBulkCString(c, getcwd(buf, sizeof(buf)) ? buf : "");
        pairs++;
    }
    if (matches("save")) {
        addReplyBulkCString(c, "save");
        addReplyBulkSds(c, saveParamsText());
        pairs++;
    }
    if (matches("client-output-buffer-limit")) {
        sds buf = sdsempty();
        for (int j = 0; j < CLIENT_CLASS_OBUF_COUNT; j++) {
            const clientBufferLimitsConfig &l = cserver.client_obuf_limits[j];
            // Writes four fields for each client class: name, hard limit, soft limit and seconds.
            // The limits come out as plain byte counts. A blank goes before each group but the
            // first, so the groups can be split by blanks again.
            buf = sdscatprintf(buf, "%s%s %llu %llu %ld", j ? " " : "", getClientTypeName(j), l.hard_limit_bytes,
                               l.soft_limit_bytes, static_cast<long>(l.soft_limit_seconds));
        }
        addReplyBulkCString(c, "client-output-buffer-limit");
        addReplyBulkSds(c, buf);
        pairs++;
    }
    if (matches("unixsocketperm")) {
        addReplyBulkCString(c, "unixsocketperm");
        // Printed in octal, the usual notation for file permissions, so a mode of 448 appears as
        // "700".
        addReplyBulkSds(c, sdscatprintf(sdsempty(), "%lo", static_cast<unsigned long>(g_pserver->unixsocketperm)));
        pairs++;
    }
    // Both names mean the same setting, so only one is reported. If the pattern fits both, as "*"
    // does, the older "slaveof" wins.
    const char *replicaofName = matches("slaveof") ? "slaveof" : matches("replicaof") ? "replicaof" : nullptr;
    if (replicaofName != nullptr) {
        // Without a master one pair with an empty value is sent, so the name still shows up. With
        // several masters the loop below sends the same name once for each, and a client that
        // stores the reply in a map keyed by name will then keep just one of them.
        if (listLength(g_pserver->masters) == 0) {
            addReplyBulkCString(c, replicaofName);
            addReplyBulkCString(c, "");
            pairs++;
        }
        listIter li;
        listRewind(g_pserver->masters, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            addReplyBulkCString(c, replicaofName);
            addReplyBulkSds(c, replicationMasterAddress(static_cast<quarvMaster *>(listNodeValue(ln))));
            pairs++;
        }
    }
    if (matches("notify-keyspace-events")) {
        addReplyBulkCString(c, "notify-keyspace-events");
        addReplyBulkSds(c, keyspaceEventsFlagsToString(g_pserver->notify_keyspace_events));
        pairs++;
    }
    if (matches("bind")) {
        addReplyBulkCString(c, "bind");
        addReplyBulkSds(c, sdsjoin(g_pserver->bindaddr, g_pserver->bindaddr_count, " "));
        pairs++;
    }
    if (stringmatch(pattern, "oom-score-adj-values", 0)) {
        const int *v = g_pserver->oom_score_adj_values;
        addReplyBulkCString(c, "oom-score-adj-values");
        addReplyBulkSds(c, sdscatprintf(sdsempty(), "%d %d %d", v[0], v[1], v[2]));
        pairs++;
    }
    if (matches("active-replica")) {
        addReplyBulkCString(c, "active-replica");
        addReplyBulkCString(c, g_pserver->fActiveReplica ? "yes" : "no");
        pairs++;
    }
    if (matches("tls-allowlist")) {
        addReplyBulkCString(c, "tls-allowlist");
        // The value of this pair is an array and not a single text, yet it counts as one pair. Its
        // length is announced first, so exactly as many names have to follow; without a list the
        // length is 0.
        addReplyArrayLen(c, g_pserver->tls_allowlist ? static_cast<long>(raxSize(g_pserver->tls_allowlist)) : 0);
        forEachAllowlistName([c](const char *name, size_t len) { addReplyBulkCBuffer(c, name, len); });
        pairs++;
    }
    setDeferredMapLen(c, replylen, pairs);
}

// The pointer is reset after the free because a null list is how the rest of the code sees that no
// names are set. Leaving it would make the next insert use freed memory.
static void clearAllowlist() {
    if (g_pserver->tls_allowlist != nullptr) raxFree(g_pserver->tls_allowlist);
    g_pserver->tls_allowlist = nullptr;
}

// Each piece must be a memory value of at least 0.
static bool parseMemoryNonNegative(const char *s, unsigned long long *out) {
    // memtoll reports a bad text through err and not through its result, so both the error and the
    // sign are tested. The output is written only on success.
    int err = 0;
    long long v = memtoll(s, &err);
    if (err || v < 0) return false;
    *out = static_cast<unsigned long long>(v);
    return true;
}

// Accepts a whole number of seconds from 0 up to what time_t can hold and leaves the output alone
// on failure. The length comes from strlen, so the text must end with a zero byte.
bool parseSoftLimitSeconds(const char *s, time_t *out) {
    long long v;
    if (!string2ll(s, strlen(s), &v) || v < 0) return false;
    // The comparison is compiled only where time_t is narrower than 64 bits. There a value of 2^32
    // would be cut to 0 by the cast below, so it is refused first.
    if constexpr (std::numeric_limits<time_t>::max() < LLONG_MAX) {
        if (v > std::numeric_limits<time_t>::max()) return false;
    }
    *out = static_cast<time_t>(v);
    return true;
}

// Special parameters of CONFIG SET. Null when handled with success; kInvalid for the reply
// without a reason; any other text is the whole error reply.
static const char *const kInvalid = "";

// Handles the parameters that have no row, each in its own branch. The returned text must outlive
// the call, so it is a literal, a static buffer or a text owned elsewhere. The handled flag tells
// an unknown name from a success, as both return null.
static const char *configSetSpecial(client *c, const char *param, sds value, const char **reason,
                                    bool *handled) {
    auto is = [param](const char *name) { return !strcasecmp(param, name); };
    *handled = true;

    if (is("bind")) {
        int count;
        sds *addrs = sdssplitlen(value, sdslen(value), " ", 1, &count);
        if (count < 1 || count > CONFIG_BINDADDR_MAX) {
            sdsfreesplitres(addrs, count);
            return "Too many bind addresses specified.";
        }
        const char *err = nullptr;
        const int rc = changeBindAddr(addrs, count, &err);
        sdsfreesplitres(addrs, count);
        return rc == C_OK ? nullptr : err;
    }
    if (is("save")) {
        int count;
        sds *v = sdssplitlen(value, sdslen(value), " ", 1, &count);
        // Each save point needs two numbers, so an odd count is refused at once. An even count is
        // also what lets the loop read v[j + 1] without a further bounds check.
        bool ok = (count % 2) == 0;
        std::vector<std::pair<long long, long long>> points;
        for (int j = 0; ok && j < count; j += 2) {
            long long seconds, changes;
            // The limits are tested on 64-bit numbers, so the later cast of changes to int cannot
            // cut anything off. The number of seconds has to be at least 1, while 0 changes is
            // accepted.
            ok = string2ll(v[j], sdslen(v[j]), &seconds) && string2ll(v[j + 1], sdslen(v[j + 1]), &changes) &&
                 seconds >= 1 && changes >= 0 && changes <= INT_MAX;
            if (ok) points.emplace_back(seconds, changes);
        }
        sdsfreesplitres(v, count);
        if (!ok) return kInvalid;
        // The old points are dropped only after the whole text has been parsed, so "900 1 300 x"
        // changes nothing. If the value had no pieces, the loops do nothing and no save point is
        // left.
        resetServerSaveParams();
        for (const auto &p : points) appendServerSaveParams(p.first, static_cast<int>(p.second));
        return nullptr;
    }
    if (is("dir")) {
        // The working directory belongs to the whole process, so the change reaches all threads.
        // Files that are opened by a relative name afterwards are looked up in the new place.
        if (chdir(value) == -1) {
            // The reply is built after this function has returned, so the text has to stay alive.
            // A static string does that, and one for each thread keeps two threads from changing
            // the same text.
            static thread_local std::string msg;
            msg = std::string("Changing directory: ") + strerror(errno);
            return msg.c_str();
        }
        return nullptr;
    }
    if (is("client-output-buffer-limit")) {
        int count;
        sds *v = sdssplitlen(value, sdslen(value), " ", 1, &count);
        // Limits come in groups of four: class, hard limit, soft limit and seconds. The groups are
        // collected first and stored only when all are good, so an error in the last group leaves
        // the earlier classes unchanged too.
        bool ok = (count % 4) == 0;
        struct limit {
            int cclass;
            unsigned long long hard, soft;
            time_t seconds;
        };
        std::vector<limit> limits;
        for (int j = 0; ok && j < count; j += 4) {
            limit l;
            l.cclass = getClientTypeByName(v[j]);
            // The class is tested before the numbers, because it later serves as an index into
            // client_obuf_limits and -1 would lie outside. The class of masters is known by name
            // but refused here.
            ok = l.cclass != -1 && l.cclass != CLIENT_CLASS_MASTER && parseMemoryNonNegative(v[j + 1], &l.hard) &&
                 parseMemoryNonNegative(v[j + 2], &l.soft) && parseSoftLimitSeconds(v[j + 3], &l.seconds);
            if (ok) limits.push_back(l);
        }
        sdsfreesplitres(v, count);
        if (!ok) return kInvalid;
        // Only the classes that are named change; the others keep their limits. If a class is
        // given twice, the later group wins.
        for (const limit &l : limits) {
            cserver.client_obuf_limits[l.cclass].hard_limit_bytes = l.hard;
            cserver.client_obuf_limits[l.cclass].soft_limit_bytes = l.soft;
            cserver.client_obuf_limits[l.cclass].soft_limit_seconds = l.seconds;
        }
        return nullptr;
    }
    if (is("oom-score-adj-values")) {
        int count;
        sds *v = sdssplitlen(value, sdslen(value), " ", 1, &count);
        const char *err = kInvalid;
        // The count is tested first, since updateOOMScoreAdjValues reads its entries without
        // knowing how many there are. When that function fails, it has already filled in the
        // reason, so returning kInvalid leads to the full message.
        if (count == 3 && updateOOMScoreAdjValues(v, reason, 1) == C_OK) err = nullptr;
        sdsfreesplitres(v, count);
        return err;
    }
    if (is("notify-keyspace-events")) {
        int flags = keyspaceEventsStringToFlags(value);
        if (flags == -1) return kInvalid;
        // Read without the lock by the command path (loadSettingRelaxed).
        std::atomic_ref<int>(g_pserver->notify_keyspace_events).store(flags, std::memory_order_relaxed);
        return nullptr;
    }
    if (is("watchdog-period")) {
        long long period;
        // The upper bound is tested before the cast, so a large number is refused and does not
        // turn into a small or negative period.
        if (!string2ll(value, sdslen(value), &period) || period < 0 || period > INT_MAX) return kInvalid;
        setWatchdogPeriod(static_cast<int>(period));
        return nullptr;
    }
    if (is("tls-allowlist")) {
        // The new list replaces the old one and is not added to it, so a client has to send all
        // names each time. Clearing first also makes the command without names work as a way to
        // drop the list.
        clearAllowlist();
        // This parameter takes each name as an argument of its own, from the fourth word on, and
        // so reads the command rather than value. The tree is created with the first name and
        // stays null when there is none.
        for (int j = 3; j < c->argc; j++) {
            if (g_pserver->tls_allowlist == nullptr) g_pserver->tls_allowlist = raxNew();
            sds name = szFromObj(c->argv[j]);
            // Names are stored by length and may hold any bytes. The tree serves as a set: there
            // is no data attached to a name, and giving the same name twice leaves one entry.
            raxInsert(g_pserver->tls_allowlist, reinterpret_cast<unsigned char *>(name), sdslen(name), nullptr,
                      nullptr);
        }
        if (c->argc <= 3)
            serverLog(LL_WARNING, "tls-allowlist is now empty: any certificate from the configured CA is accepted");
        return nullptr;
    }
    *handled = false;
    return nullptr;
}

// Looks for a row first and tries the special parameters only when there is none. Each outcome
// sends exactly one reply: paths that have answered return at once, and the rest fall through to
// the error with or without a reason at the end.
static void configSetCommand(client *c) {
    const char *param = szFromObj(c->argv[2]);
    // A set takes exactly four words, except for tls-allowlist, which may have any number of
    // names, including none.
    if (c->argc != 4 && strcasecmp(param, "tls-allowlist") != 0) {
        addReplySubcommandSyntaxError(c);
        return;
    }
    // The value is null only when there are three words, which the test above lets pass for
    // tls-allowlist alone. No row has that name, and its special branch does not read value, so
    // the null is never used.
    sds value = c->argc > 3 ? szFromObj(c->argv[3]) : nullptr;

    const standardConfig *config = nullptr;
    for (const standardConfig *row = configs; row->name != nullptr; row++) {
        // A row that can be set only at start-up is treated as if it did not exist. CONFIG SET
        // databases 32 therefore ends with "Unsupported CONFIG parameter: databases", although
        // CONFIG GET shows that name.
        if (row->flags & CONFIG_FLAG_STARTUP_ONLY) continue;
        if (nameMatches(row, param)) {
            config = row;
            break;
        }
    }

    // Starts as null because a row may refuse without giving a reason. The last lines test for
    // that and then leave out the part after the dash.
    const char *reason = nullptr;
    if (config != nullptr) {
        // Before the value is tried, so that even a refused secret never reaches the logs.
        if (config->flags & CONFIG_FLAG_REDACT_VALUE) redactClientCommandArgument(c, 3);
        if (config->interface.set(config->data, value, 1, &reason)) {
            addReply(c, shared.ok);
            return;
        }
    } else {
        bool handled;
        const char *err = configSetSpecial(c, param, value, &reason, &handled);
        if (!handled) {
            addReplyErrorFormat(c, "Unsupported CONFIG parameter: %s", param);
            return;
        }
        if (err == nullptr) {
            addReply(c, shared.ok);
            return;
        }
        // The addresses are compared and not the texts: kInvalid is a marker that stands for the
        // general message below. Any other pointer is a complete message and is sent as it is.
        if (err != kInvalid) {
            addReplyError(c, err);
            return;
        }
    }
    if (reason != nullptr && reason[0] != '\0')
        addReplyErrorFormat(c, "Invalid argument '%s' for CONFIG SET '%s' - %s", value, param, reason);
    else
        addReplyErrorFormat(c, "Invalid argument '%s' for CONFIG SET '%s'", value, param);
}

void configCommand(client *c) {
    // Settings are read and written here without further locking, and the static buffers for error
    // reasons are shared. Both rely on one thread at a time being in this code.
    serverAssert(GlobalLocksAcquired());
    const char *sub = szFromObj(c->argv[1]);
    auto is = [sub](const char *name) { return !strcasecmp(sub, name); };

    // While data is being loaded only reading is allowed, so a change cannot take effect in the
    // middle of it. HELP, RESETSTAT and REWRITE are refused as well.
    if (g_pserver->loading && !is("get")) {
        addReplyError(c, "Only CONFIG GET is allowed during loading");
        return;
    }
    if (c->argc == 2 && is("help")) {
        static const char *const help[] = {"GET <pattern>",
                                     "    Return parameters matching the glob-like <pattern> and their values.",
                                     "SET <directive> <value>",
                                     "    Set the configuration <directive> to <value>.",
                                     "RESETSTAT",
                                     "    Reset statistics reported by the INFO command.",
                                     "REWRITE",
                                     "    Rewrite the configuration file.",
                                     nullptr};
        addReplyHelp(c, help);
    } else if (c->argc >= 3 && is("set")) {
        configSetCommand(c);
    } else if (c->argc == 3 && is("get")) {
        configGetCommand(c);
    } else if (c->argc == 2 && is("resetstat")) {
        resetServerStats();
        // The counters of the commands and of the errors are kept in tables of their own, apart
        // from the general statistics, so each of them needs its own reset. Leaving one out would
        // make INFO mix old and new numbers.
        resetCommandTableStats(g_pserver->commands);
        resetErrorTableStats();
        addReply(c, shared.ok);
    } else if (c->argc == 2 && is("rewrite")) {
        // A server started without a file has no path to write to. This is tested first because
        // rewriteConfig is given the path as it is.
        if (cserver.configfile == nullptr) {
            addReplyError(c, "The server is running without a config file");
            return;
        }
        if (rewriteConfig(cserver.configfile, 0) == C_ERR) {
            // errno is copied at once, since writing the log line may change it. The log and the
            // reply then name the same cause.
            const int saved = errno;
            serverLog(LL_WARNING, "CONFIG REWRITE failed: %s", strerror(saved));
            addReplyErrorFormat(c, "Rewriting config file: %s", strerror(saved));
        } else {
            serverLog(LL_WARNING, "CONFIG REWRITE executed with success.");
            addReply(c, shared.ok);
        }
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
