#pragma once
// The configuration table: one static row per setting, naming its kind, its target field,
// its default, bounds, flags, alias and check/apply callbacks. The file loader, CONFIG
// GET/SET and CONFIG REWRITE all walk this one table through the per-kind operations below.
//
// Thread safety: the table never changes after static initialisation. Sets, gets and
// rewrites run at start-up before the server threads exist, or inside a command under the
// global lock; the shared error buffer used by the enum and numeric sets relies on that.
// Integer, yes/no and enum targets are stored with relaxed atomic stores, so that a thread
// without the global lock may read such a setting through loadSettingRelaxed. Relaxed is
// enough: a setting publishes no other data, and a reader acting on the previous value for
// a moment is no different from a read just before the set. Text targets are freed on a set
// and must be read under the global lock.
//
// Invariants:
// - Names and aliases are unique across the table, ignoring case (checked at start-up).
// - A set either stores the new value (and, with update, applies it) or leaves the target
//   as it was: a failed apply callback puts the previous value back.
// - Text and sds targets own their copies; a successful set frees the previous one.
//
// Results follow the configuration convention: 1 for success, 0 for failure with the
// reason in the err out-parameter (a constant or the shared buffer, valid until the next
// set).

#include <atomic>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "sds.h"

struct client;
struct rewriteConfigState;

#define CONFIG_FLAG_NONE 0
#define CONFIG_FLAG_STARTUP_ONLY (1 << 0)  // CONFIG SET does not see the row
#define CONFIG_FLAG_REDACT_VALUE (1 << 1)  // the value of CONFIG SET is kept as "(redacted)"

// One name/value pair of an enumerated setting; a table ends with a null name. Several
// names may share a value; value to name takes the first.
struct configEnum {
    const char *name;
    const int val;
};

enum numericType {
    NUMERIC_TYPE_INT = 0,
    NUMERIC_TYPE_UINT = 1,
    NUMERIC_TYPE_LONG = 2,
    NUMERIC_TYPE_ULONG = 3,
    NUMERIC_TYPE_LONG_LONG = 4,
    NUMERIC_TYPE_ULONG_LONG = 5,
    NUMERIC_TYPE_SIZE_T = 6,
    NUMERIC_TYPE_SSIZE_T = 7,
    NUMERIC_TYPE_OFF_T = 8,
    NUMERIC_TYPE_TIME_T = 9,
};

// Targets are reached through accessors because the server state is created at run time,
// after the table is built.
struct boolConfigData {
    int *(*config)();
    int default_value;
    int (*is_valid_fn)(int val, const char **err);
    int (*update_fn)(int val, int prev, const char **err);
};

struct stringConfigData {
    char **(*config)();
    const char *default_value;
    int (*is_valid_fn)(char *val, const char **err);
    int (*update_fn)(char *val, char *prev, const char **err);
    int convert_empty_to_null;
};

struct sdsConfigData {
    sds *(*config)();
    const char *default_value;
    int (*is_valid_fn)(sds val, const char **err);
    int (*update_fn)(sds val, sds prev, const char **err);
    int convert_empty_to_null;
};

struct enumConfigData {
    int *(*config)();
    const configEnum *enum_value;
    int default_value;
    int (*is_valid_fn)(int val, const char **err);
    int (*update_fn)(int val, int prev, const char **err);
};

struct numericConfigData {
    int is_memory;
    long long lower_bound;
    long long upper_bound;
    long long default_value;
    int (*is_valid_fn)(long long val, const char **err);
    int (*update_fn)(long long val, long long prev, const char **err);
    numericType numeric_type;
    void *(*config)();  // a target of numeric_type's width
};

union typeData {
    boolConfigData yesno;
    stringConfigData string;
    sdsConfigData sds;
    enumConfigData enumd;
    numericConfigData numeric;
};

struct typeInterface {
    void (*init)(typeData data);
    // value is an sds so the sds kind stays binary-safe; the text kinds read it as C text.
    int (*set)(typeData data, sds value, int update, const char **err);
    void (*get)(client *c, typeData data);
    void (*rewrite)(typeData data, const char *name, rewriteConfigState *state);
    // The value as get shows it, in a new sds.
    sds (*getText)(typeData data);
};

struct standardConfig {
    const char *name;
    const char *alias;  // the older "slave" name of a "replica" setting, or null
    uint32_t flags;
    typeInterface interface;
    typeData data;
};

// The table, in its fixed walk order, ending with a row whose name is null.
extern const standardConfig configs[];

extern const configEnum supervised_mode_enum[], syslog_facility_enum[], repl_diskless_load_enum[], loglevel_enum[],
    maxmemory_policy_enum[], aof_fsync_enum[], storage_memory_model_enum[], oom_score_adj_enum[],
    acl_pubsub_default_enum[], sanitize_dump_payload_enum[], tls_auth_clients_enum[];

// Plain globals that rows target.
extern int fDummy;  // io-threads-do-reads: accepted for compatibility, read by nothing
extern size_t g_semiOrderedSetTargetBucketSize;

// Writes every row's default into its target. Panics when two rows share a name or alias.
void initConfigValues();

// The first row whose name or alias matches, ignoring case; null when none does.
const standardConfig *lookupConfig(const char *name);

// A name or alias used twice in the table (ignoring case), or null when all are unique.
const char *configTableFindDuplicate(const standardConfig *table);

// The current value of a row as CONFIG GET shows it, in a new sds.
sds configGetValueText(const standardConfig *config);

int yesnotoi(const char *s);
int truefalsetoi(const char *s);
int configEnumGetValue(const configEnum *ce, const char *name);  // INT_MIN when none matches
const char *configEnumGetName(const configEnum *ce, int val);    // null when none matches
const char *configEnumGetNameOrUnknown(const configEnum *ce, int val);
const char *evictPolicyToString();

// The gb/mb/kb form of a byte count used when a memory setting is written back.
int rewriteConfigFormatMemory(char *buf, size_t len, long long bytes);

// Row checks.
int isValidDBfilename(char *val, const char **err);
int isValidAOFfilename(char *val, const char **err);
int isValidS3Bucket(char *val, const char **err);
int isValidActiveDefrag(int val, const char **err);
int validateMultiMasterNoForward(int val, const char **err);
int isValidProcTitleTemplate(char *val, const char **err);

// hz kept within 1..500.
void clampConfigHz();
// The three default OOM score values (master, replica, background child).
extern const int kOOMScoreAdjDefaults[];

// Apply callbacks: (new value, previous value, err), 1 for success, 0 for failure.
int updatePort(long long val, long long prev, const char **err);
int updateTLSPort(long long val, long long prev, const char **err);
int updateMaxclients(long long val, long long prev, const char **err);
int updateHZ(long long val, long long prev, const char **err);
int updateProcTitleTemplate(char *val, char *prev, const char **err);
int updateSighandlerEnabled(int val, int prev, const char **err);
int updateOOMScoreAdj(int val, int prev, const char **err);
int updateJemallocBgThread(int val, int prev, const char **err);

// ---- Start-up settings outside the table ----
// Runs once at start-up on the main thread, before the server threads exist; directives
// only record values, which start-up brings into service afterwards. Any bad line ends the
// process with status 1 after the fatal configuration report on standard error.

// The storage-provider directive: its name and optional argument, or null.
extern sds g_sdsProvider;
extern sds g_sdsArgs;

void queueLoadModule(sds path, sds *argv, int argc);
// Parses and stores the three OOM score values; with `apply`, applies them now and puts
// the old ones back when that fails. C_OK, or C_ERR with the reason in err.
int updateOOMScoreAdjValues(sds *args, const char **err, int apply);
// The seconds of a client-output-buffer-limit soft limit: a plain integer of at least 0 that
// fits the field. False for anything else, a memory value such as "3gb" included.
bool parseSoftLimitSeconds(const char *s, time_t *out);
// Makes the storage factory the storage-provider directive chose. True when there is none
// to make or it was made; false with the reason in err.
bool initializeStorageProvider(const char **err);
// The names of the providers initializeStorageProvider can make, for a failed start-up's log.
const char *storageProviderNames();


void configCommand(client *c);
