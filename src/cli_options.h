#pragma once
// The command-line client's settings: the one configuration record `config` and the user
// preferences `pref`, the command-line and environment parsing that fills them, the `-u`
// URI form, the usage text and the version text.
//
// Thread rules: the client is single-threaded; `config` is filled at start-up and changed
// afterwards only by the connection, sending and prompt code as they go.
//
// Fatal problems in parsing print their message to standard error and end the process with
// status 1; `-v` ends it with status 0. A numeric option's value must be the whole word, a
// base-10 number within the option's range.

#include <cstdint>

#include "hisds.h"

struct cliSSLconfig {
    const char *sni;
    const char *cacert;
    const char *cacertdir;
    int skip_cert_verify;
    const char *cert;
    const char *key;
    const char *ciphers;
    const char *ciphersuites;
};

// Flag bits of the cluster manager's options.
#define CLUSTER_MANAGER_CMD_FLAG_SLAVE (1 << 1)
#define CLUSTER_MANAGER_CMD_FLAG_YES (1 << 2)
#define CLUSTER_MANAGER_CMD_FLAG_EMPTYMASTER (1 << 4)
#define CLUSTER_MANAGER_CMD_FLAG_SIMULATE (1 << 5)
#define CLUSTER_MANAGER_CMD_FLAG_REPLACE (1 << 6)
#define CLUSTER_MANAGER_CMD_FLAG_COPY (1 << 7)
#define CLUSTER_MANAGER_CMD_FLAG_CHECK_OWNERS (1 << 9)
#define CLUSTER_MANAGER_CMD_FLAG_FIX_WITH_UNREACHABLE_MASTERS (1 << 10)
#define CLUSTER_MANAGER_CMD_FLAG_MASTERS_ONLY (1 << 11)
#define CLUSTER_MANAGER_CMD_FLAG_SLAVES_ONLY (1 << 12)

struct clusterManagerCommand {
    const char *name;
    int argc;
    char **argv;
    int flags;
    int replicas;
    const char *from;
    const char *to;
    char **weight;
    int weight_argc;
    const char *master_id;
    int slots;
    int timeout;
    int pipeline;
    float threshold;
    const char *backup_dir;
    const char *from_user;
    const char *from_pass;
    int from_askpass;
};

#define OUTPUT_STANDARD 0
#define OUTPUT_RAW 1
#define OUTPUT_CSV 2

struct cliConfig {
    hisds hostip;
    int hostport;
    const char *hostsocket;
    int tls;
    cliSSLconfig sslconfig;
    long long repeat;
    long long interval;  // microseconds
    int dbnum;
    int input_dbnum;
    int interactive;
    int shutdown;
    int monitor_mode;
    int pubsub_mode;
    int latency_mode;
    int latency_dist_mode;
    int latency_history;
    int lru_test_mode;
    long long lru_test_sample_size;
    int cluster_mode;
    int cluster_reissue_command;
    int cluster_send_asking;
    int slave_mode;
    int pipe_mode;
    int pipe_timeout;
    int getqdb_mode;
    int stat_mode;
    int scan_mode;
    int intrinsic_latency_mode;
    int intrinsic_latency_duration;
    hisds pattern;
    const char *qdb_filename;
    int bigkeys;
    int memkeys;
    unsigned memkeys_samples;
    int hotkeys;
    int stdinarg;
    const char *auth;
    int askpass;
    const char *user;
    int output;
    int push_output;
    hisds mb_delim;
    hisds cmd_delim;
    char prompt[128];
    const char *eval;
    int eval_ldb;
    int eval_ldb_sync;
    int eval_ldb_end;
    int enable_ldb_on_eval;
    int last_cmd_type;
    int verbose;
    int set_errcode;
    clusterManagerCommand cluster_manager_command;
    int no_auth_warning;
    int qsp3;
    int disable_motd;
    int in_multi;
    int pre_multi_dbnum;
    int quoted_input;
    // Not part of the option set: the latency spectrum's grey palette (--mono).
    int mono;
};

struct cliPreferences {
    int hints;
};

extern cliConfig config;
extern cliPreferences pref;

// Fills `config` with its defaults (freeing owned strings left from an earlier fill) and
// runs the terminal test for `output` and `push_output` (standard output is a terminal, or
// FAKETTY is set).
void cliConfigDefaults();
// Reads the options from argv[1] on; returns the index of the first command word, or argc.
// Ends with the -c/-s, --ldb and password-warning checks.
int parseOptions(int argc, char **argv);
// QUARVCLI_AUTH (when no password was given) and QUARVCLI_CLUSTER_YES.
void parseEnv();
// Once every source of a password has been read (options, environment, --askpass): a user
// name without a password is fatal, as the connection would send no AUTH at all.
void checkUserHasPassword();
// The -u value: "quarv://" or "quarvs://", then [[user]:password@][host[:port]][/db].
void parseQuarvUri(const char *uri);
// "%XX" escapes decoded; an incomplete or non-hexadecimal escape is fatal. New string.
hisds percentDecode(const char *text, int length);
// The version, with the source revision and "-dirty" when the build knows them. New string.
hisds cliVersion();
[[noreturn]] void usage();
