// The configuration file: loading a configuration from a file, standard input and options
// (with the directives that sit outside the table and the fatal report of a bad line), and
// CONFIG REWRITE, which writes the running configuration back over the file in place.
//
// Thread safety: loading runs at start-up on the main thread before the server threads
// exist (or for CONFIG SET's special settings under the global lock); a rewrite runs inside
// CONFIG REWRITE under the global lock.

#include "configfile.h"

#include "config.h"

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
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "release.h"
#include "acl.h"
#include "rax.h"
#include "commands.h"
#include "expire.h"
#include "listen.h"
#include "networking.h"
#include "notify.h"
#include "object.h"
#include "replication.h"
#include "sentinel.h"
#include "server.h"
#include "serverlog.h"
#include "util.h"

// The fields: hash, key dup, value dup, key compare, key destructor, value destructor,
// expand allowed, async free.
dictType optionSetDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor, nullptr,
                              nullptr, nullptr};
dictType optionToLineDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor,
                                 dictListDestructor, nullptr, nullptr};

// ---- Loading ----

// Rows whose value, and directives whose words, are secrets: a report shows "(redacted)".
static bool lineHoldsSecret(const char *directive) {
    if (!strcasecmp(directive, "user")) return true;
    const standardConfig *config = lookupConfig(directive);
    return config != nullptr && (config->flags & CONFIG_FLAG_REDACT_VALUE);
}

// The line as the report shows it: the directive alone when the rest may hold a secret.
static sds reportedLine(const char *line) {
    size_t n = strcspn(line, " \t");
    sds directive = sdsnewlen(line, n);
    if (line[n] != '\0' && lineHoldsSecret(directive)) return sdscat(directive, " (redacted)");
    sdsfree(directive);
    return sdsnew(line);
}

[[noreturn]] void configLoadFatal(int linenum, const char *line, const char *err) {
    sds shown = reportedLine(line);
    fprintf(stderr, "\n*** FATAL CONFIG FILE ERROR (Tamzo %s) ***\n", QUARV_VERSION);
    fprintf(stderr, "Reading the configuration file, at line %d\n", linenum);
    fprintf(stderr, ">>> '%s'\n", shown);
    fprintf(stderr, "%s\n", err);
    sdsfree(shown);
    exit(1);
}

// A rule of a user line that carries a password or its hash.
static bool userRuleIsSecret(const char *rule) {
    return rule[0] == '>' || rule[0] == '<' || rule[0] == '#' || rule[0] == '!';
}

static int s_includeDepth = 0;

// State of one parsed text: an included file has its own.
struct configLoadText {
    int linenum = 0;
    bool saveParamsReset = false;  // the first save line of the text drops the earlier points
    int replicaofLinenum = 0;
    sds line = nullptr;  // the trimmed current line
    std::string errbuf;  // reasons built from the line
};

static bool parseStrictLong(const char *s, long long *out) {
    char *eptr;
    errno = 0;
    long long v = strtoll(s, &eptr, 10);
    if (eptr == s || *eptr != '\0' || errno != 0) return false;
    *out = v;
    return true;
}

// Handles one directive outside the table. Null when accepted, else the reason.
static const char *loadSpecialDirective(sds *argv, int argc, configLoadText &text) {
    const char *name = argv[0];
    auto is = [name](const char *directive) { return !strcasecmp(name, directive); };

    if (is("bind") && argc >= 2) {
        if (argc - 1 > CONFIG_BINDADDR_MAX) return "Too many bind addresses specified";
        for (int j = 0; j < g_pserver->bindaddr_count; j++) zfree(g_pserver->bindaddr[j]);
        for (int j = 1; j < argc; j++) g_pserver->bindaddr[j - 1] = zstrdup(argv[j]);
        g_pserver->bindaddr_count = argc - 1;
    } else if (is("unixsocketperm") && argc == 2) {
        errno = 0;
        long perm = strtol(argv[1], nullptr, 8);  // trailing characters are ignored
        if (errno || perm < 0 || perm > 0777) return "Invalid socket file permissions";
        g_pserver->unixsocketperm = static_cast<mode_t>(perm);
    } else if (is("save")) {
        if (!text.saveParamsReset) {
            resetServerSaveParams();
            text.saveParamsReset = true;
        }
        if (argc == 3) {
            int seconds = atoi(argv[1]);
            int changes = atoi(argv[2]);
            if (seconds < 1 || changes < 0) return "Invalid save parameters";
            appendServerSaveParams(seconds, changes);
        } else if (argc == 2 && argv[1][0] == '\0') {
            resetServerSaveParams();
        }
    } else if (is("dir") && argc == 2) {
        if (chdir(argv[1]) == -1) {
            serverLog(LL_WARNING, "Can't chdir to '%s': %s", argv[1], strerror(errno));
            exit(1);
        }
    } else if (is("logfile") && argc == 2) {
        zfree(g_pserver->logfile);
        g_pserver->logfile = zstrdup(argv[1]);
        if (g_pserver->logfile[0] != '\0') {
            // Found unwritable now rather than at the first log line.
            FILE *logfp = fopen(g_pserver->logfile, "a");
            if (logfp == nullptr) {
                text.errbuf = std::string("Can't open the log file: ") + strerror(errno);
                return text.errbuf.c_str();
            }
            fclose(logfp);
        }
    } else if (is("include") && argc == 2) {
        if (s_includeDepth >= CONFIG_MAX_INCLUDE_DEPTH) return "include files nest more than 16 deep";
        s_includeDepth++;
        loadServerConfig(argv[1], 0, nullptr);
        s_includeDepth--;
    } else if ((is("slaveof") || is("replicaof")) && argc == 3) {
        text.replicaofLinenum = text.linenum;
        if (!strcasecmp(argv[1], "no") && !strcasecmp(argv[2], "one")) {
            while (listLength(g_pserver->masters) != 0) {
                listNode *ln = listFirst(g_pserver->masters);
                freeMasterInfo(static_cast<quarvMaster *>(listNodeValue(ln)));
                listDelNode(g_pserver->masters, ln);
            }
            serverLogSetReplica(false);
        } else {
            char *eptr;
            long port = strtol(argv[2], &eptr, 10);
            if (*eptr != '\0' || static_cast<uint32_t>(port) > 65535) return "Invalid master port";
            // A second line naming the same master changes nothing.
            replicationAddMaster(argv[1], static_cast<int>(port));
        }
    } else if ((is("list-max-ziplist-entries") || is("list-max-ziplist-value")) && argc == 2) {
        // Replaced by list-max-ziplist-size; still accepted so that old files load.
    } else if (is("rename-command") && argc == 3) {
        quarvCommand *cmd = lookupCommandIn(g_pserver->commands, argv[1]);
        if (cmd == nullptr) return "No such command in rename-command";
        if (sdslen(argv[2]) != 0 && lookupCommandIn(g_pserver->commands, argv[2]) != nullptr)
            return "Target command name already exists";
        dictDelete(g_pserver->commands, argv[1]);
        if (sdslen(argv[2]) != 0) serverAssert(dictAdd(g_pserver->commands, sdsdup(argv[2]), cmd) == DICT_OK);
    } else if (is("cluster-config-file") && argc == 2) {
        zfree(g_pserver->cluster_configfile);
        g_pserver->cluster_configfile = zstrdup(argv[1]);
    } else if (is("client-output-buffer-limit") && argc == 5) {
        int cclass = getClientTypeByName(argv[1]);
        if (cclass == -1 || cclass == CLIENT_CLASS_MASTER)
            return "Unrecognized client limit class: the user specified an invalid one, or 'master' which has no "
                   "buffer limits.";
        // Byte limits that do not parse count as 0 (no limit): older files are read leniently.
        // Seconds are never a memory value, and one that does not fit would act at once.
        int memerr;
        unsigned long long hard = memtoll(argv[2], &memerr);
        unsigned long long soft = memtoll(argv[3], &memerr);
        if (argv[4][0] == '-') return "Negative number of seconds in soft limit is invalid";
        time_t soft_seconds;
        if (!parseSoftLimitSeconds(argv[4], &soft_seconds)) return "Invalid number of seconds in soft limit";
        cserver.client_obuf_limits[cclass].hard_limit_bytes = hard;
        cserver.client_obuf_limits[cclass].soft_limit_bytes = soft;
        cserver.client_obuf_limits[cclass].soft_limit_seconds = soft_seconds;
    } else if (is("oom-score-adj-values") && argc == 4) {
        const char *err = nullptr;
        if (updateOOMScoreAdjValues(&argv[1], &err, 0) == C_ERR) return err;
    } else if (is("notify-keyspace-events") && argc == 2) {
        int flags = keyspaceEventsStringToFlags(argv[1]);
        if (flags == -1) return "Invalid event class character. Use 'g$lshzxeA'.";
        g_pserver->notify_keyspace_events = flags;
    } else if (is("user") && argc >= 2) {
        int argc_err;
        if (ACLAppendUserForLoading(argv, argc, &argc_err) == C_ERR) {
            const char *word = userRuleIsSecret(argv[argc_err]) ? "(redacted)" : argv[argc_err];
            char buf[1024];
            snprintf(buf, sizeof(buf), "Error in user declaration '%s': %s", word, ACLSetUserStringError());
            text.errbuf = buf;
            return text.errbuf.c_str();
        }
    } else if (is("loadmodule") && argc >= 2) {
        queueLoadModule(argv[1], &argv[2], argc - 2);
    } else if (is("sentinel")) {
        if (!g_pserver->sentinel_mode) return "sentinel directive while not in sentinel mode";
        // A lone "sentinel" word carries nothing to keep.
        if (argc >= 2) queueSentinelConfig(argv + 1, argc - 1, text.linenum, text.line);
    } else if (is("scratch-file-path")) {
        return "Tamzo not compliled with scratch-file support.";
    } else if ((is("server-threads") || is("io-threads")) && argc == 2) {
        int threads = atoi(argv[1]);
        if (threads < 1 || threads > CONFIG_MAX_THREADS) return "Invalid number of threads specified";
        cserver.cthreads = threads;
    } else if (is("server-thread-affinity") && argc == 2) {
        long long offset;
        if (!strcasecmp(argv[1], "true")) {
            cserver.fThreadAffinity = true;
        } else if (!strcasecmp(argv[1], "false")) {
            cserver.fThreadAffinity = false;
        } else if (parseStrictLong(argv[1], &offset) && offset >= 1 && offset <= INT_MAX) {
            cserver.fThreadAffinity = true;
            cserver.threadAffinityOffset = static_cast<int>(offset - 1);
        } else {
            return "Unknown argument: server-thread-affinity expects either true or false";
        }
    } else if (is("active-replica") && argc == 2) {
        int yes = yesnotoi(argv[1]);
        if (yes == -1) return "argument must be 'yes' or 'no'";
        g_pserver->fActiveReplica = yes;
        if (yes && g_pserver->repl_slave_ro) {
            g_pserver->repl_slave_ro = 0;
            serverLog(LL_NOTICE, "Notice: \"active-replica yes\" implies \"replica-read-only no\"");
        }
    } else if (is("tls-allowlist")) {
        if (argc < 2) return "must supply at least one element in the allow list";
        if (g_pserver->tls_allowlist != nullptr && raxSize(g_pserver->tls_allowlist) > 0)
            return "tls-allowlist may only be set once";
        if (g_pserver->tls_allowlist == nullptr) g_pserver->tls_allowlist = raxNew();
        for (int j = 1; j < argc; j++)
            raxInsert(g_pserver->tls_allowlist, reinterpret_cast<unsigned char *>(argv[j]), sdslen(argv[j]),
                      nullptr, nullptr);
    } else if (is("version-override") && argc == 2) {
        static char *s_overridden = nullptr;
        zfree(s_overridden);
        s_overridden = zstrdup(argv[1]);
        TAMZO_SET_VERSION = s_overridden;
        serverLog(LL_WARNING, "Warning version is overriden to: %s\n", TAMZO_SET_VERSION);
    } else if (is("testmode") && argc == 2) {
        g_fTestMode = yesnotoi(argv[1]) != 0;  // an unknown word counts as on
    } else if (is("qdbfuzz-mode")) {
        // Read from the command line by start-up itself.
    } else if (is("storage-provider") && argc >= 2) {
        sdsfree(g_sdsProvider);
        g_sdsProvider = sdsdup(argv[1]);
        sdsfree(g_sdsArgs);
        g_sdsArgs = argc >= 3 ? sdsdup(argv[2]) : nullptr;
    } else if (is("is-flash-enabled") && argc == 1) {
        exit(1);
    } else {
        return "Bad directive or wrong number of arguments";
    }
    return nullptr;
}

void loadServerConfigFromString(char *config) {
    configLoadText text;
    int totlines;
    sds *lines = sdssplitlen(config, strlen(config), "\n", 1, &totlines);
    for (int i = 0; i < totlines; i++) {
        text.linenum = i + 1;
        lines[i] = sdstrim(lines[i], " \t\r\n");
        if (lines[i][0] == '#' || lines[i][0] == '\0') continue;
        text.line = lines[i];

        int argc;
        sds *argv = sdssplitargs(lines[i], &argc);
        if (argv == nullptr) configLoadFatal(text.linenum, lines[i], "Unbalanced quotes in configuration line");
        if (argc == 0) {
            sdsfreesplitres(argv, argc);
            continue;
        }
        sdstolower(argv[0]);

        const char *err = nullptr;
        const standardConfig *config = lookupConfig(argv[0]);
        if (config != nullptr) {
            if (argc != 2)
                err = "wrong number of arguments";
            else if (!config->interface.set(config->data, argv[1], 0, &err))
                err = err ? err : "Invalid argument";
        } else {
            err = loadSpecialDirective(argv, argc, text);
        }
        if (err != nullptr) configLoadFatal(text.linenum, lines[i], err);
        sdsfreesplitres(argv, argc);
    }

    if (g_pserver->cluster_enabled && listLength(g_pserver->masters) > 0) {
        int at = text.replicaofLinenum;
        configLoadFatal(at, at > 0 ? lines[at - 1] : "", "replicaof directive not allowed in cluster mode");
    }
    // Forcing the backlog onto a disk reserve of 0 bytes would leave it no buffer at all.
    if (cserver.force_backlog_disk && cserver.repl_backlog_disk_size == 0)
        configLoadFatal(0, "", "force-backlog-disk-reserve requires repl-backlog-disk-reserve");
    clampConfigHz();
    sdsfreesplitres(lines, totlines);
}

// Appends everything that can be read from fp; false, with errno set, when a read fails.
static bool catWholeStream(sds *text, FILE *fp) {
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) *text = sdscatlen(*text, buf, n);
    return !ferror(fp);
}

void loadServerConfig(char *filename, char config_from_stdin, char *options) {
    sds config = sdsempty();
    if (filename != nullptr) {
        // fopen takes a directory; it is refused like any file that cannot be opened.
        FILE *fp = fopen(filename, "r");
        struct stat st;
        if (fp != nullptr && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
            fclose(fp);
            fp = nullptr;
            errno = EISDIR;
        }
        if (fp == nullptr) {
            serverLog(LL_WARNING, "Fatal error, can't open config file '%s': %s", filename, strerror(errno));
            exit(1);
        }
        if (!catWholeStream(&config, fp)) {
            serverLog(LL_WARNING, "Fatal error, can't read config file '%s': %s", filename, strerror(errno));
            exit(1);
        }
        fclose(fp);
    }
    if (config_from_stdin) {
        serverLog(LL_WARNING, "Reading config from stdin");
        if (!catWholeStream(&config, stdin)) {
            serverLog(LL_WARNING, "Fatal error, can't read config from stdin: %s", strerror(errno));
            exit(1);
        }
    }
    if (options != nullptr) {
        config = sdscat(config, "\n");
        config = sdscat(config, options);
    }
    loadServerConfigFromString(config);
    sdsfree(config);
}

// ---- CONFIG REWRITE ----

static const char kRewriteMarker[] = "# Generated by CONFIG REWRITE";

// Option names are compared ignoring case: the tables hold them in lower case.
struct rewriteConfigState {
    std::unordered_map<std::string, std::deque<int>> option_to_line;  // old line indexes, file order
    std::unordered_set<std::string> rewritten;
    std::vector<sds> lines;
    int has_tail = 0;
    int force_all = 0;
};

static std::string optionKey(const char *option) {
    std::string key(option);
    for (char &ch : key) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return key;
}

static void rewriteConfigAppendLine(rewriteConfigState *state, sds line) { state->lines.push_back(line); }

static void rewriteConfigAddLineNumberToOption(rewriteConfigState *state, const std::string &option, int index) {
    state->option_to_line[option].push_back(index);
}

rewriteConfigState *rewriteConfigReadOldFile(const char *path) {
    auto *state = new rewriteConfigState();
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        if (errno == ENOENT) return state;
        delete state;
        return nullptr;
    }
    // Whole lines, however long: a split line would file its tail under a bogus option.
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&buf, &cap, fp)) != -1) {
        sds line = sdstrim(sdsnewlen(buf, static_cast<size_t>(len)), " \t\r\n");
        const int index = static_cast<int>(state->lines.size());
        if (line[0] == '#' || line[0] == '\0') {
            if (!state->has_tail && !strcmp(line, kRewriteMarker)) state->has_tail = 1;
            rewriteConfigAppendLine(state, line);
            continue;
        }
        int argc;
        sds *argv = sdssplitargs(line, &argc);
        if (argv == nullptr) {
            sds comment = sdscatsds(sdsnew("# ??? "), line);
            sdsfree(line);
            rewriteConfigAppendLine(state, comment);
            continue;
        }
        if (argc == 0) {  // blanks the trim does not know, such as a form feed
            sdsfreesplitres(argv, argc);
            rewriteConfigAppendLine(state, line);
            continue;
        }
        std::string option = optionKey(argv[0]);
        size_t slave = option.find("slave");
        if (slave != std::string::npos) option.replace(slave, 5, "replica");
        if (g_pserver->sentinel_mode && argc >= 2 && option == "sentinel") option += " " + optionKey(argv[1]);
        rewriteConfigAppendLine(state, line);
        rewriteConfigAddLineNumberToOption(state, option, index);
        sdsfreesplitres(argv, argc);
    }
    const int readerr = ferror(fp) ? errno : 0;
    free(buf);
    fclose(fp);
    if (readerr) {
        rewriteConfigReleaseState(state);
        errno = readerr;
        return nullptr;
    }
    return state;
}

void rewriteConfigMarkAsProcessed(rewriteConfigState *state, const char *option) {
    state->rewritten.insert(optionKey(option));
}

void rewriteConfigRewriteLine(rewriteConfigState *state, const char *option, sds line, int force) {
    std::string key = optionKey(option);
    state->rewritten.insert(key);
    auto it = state->option_to_line.find(key);
    if (it != state->option_to_line.end()) {
        const int index = it->second.front();
        it->second.pop_front();
        if (it->second.empty()) state->option_to_line.erase(it);
        sdsfree(state->lines[index]);
        state->lines[index] = line;
        return;
    }
    if (force || state->force_all) {
        if (!state->has_tail) {
            rewriteConfigAppendLine(state, sdsnew(kRewriteMarker));
            state->has_tail = 1;
        }
        rewriteConfigAppendLine(state, line);
        return;
    }
    sdsfree(line);
}

// name, a space and the quoted value; no line when the value is unset.
static void rewriteConfigStringOption(rewriteConfigState *state, const char *option, const char *value,
                                      const char *defvalue) {
    if (value == nullptr) {
        rewriteConfigMarkAsProcessed(state, option);
        return;
    }
    sds line = sdscatrepr(sdscatprintf(sdsempty(), "%s ", option), value, strlen(value));
    rewriteConfigRewriteLine(state, option, line, defvalue == nullptr || strcmp(value, defvalue) != 0);
}

static void rewriteConfigBindOption(rewriteConfigState *state) {
    if (g_pserver->bindaddr_count == 0) {
        rewriteConfigMarkAsProcessed(state, "bind");
        return;
    }
    sds addrs = sdsjoin(g_pserver->bindaddr, g_pserver->bindaddr_count, " ");
    rewriteConfigRewriteLine(state, "bind", sdscatsds(sdsnew("bind "), addrs), 1);
    sdsfree(addrs);
}

static void rewriteConfigSaveOption(rewriteConfigState *state) {
    if (!g_pserver->sentinel_mode) {
        for (int j = 0; j < g_pserver->saveparamslen; j++) {
            sds line = sdscatprintf(sdsempty(), "save %ld %d", static_cast<long>(g_pserver->saveparams[j].seconds),
                                    g_pserver->saveparams[j].changes);
            rewriteConfigRewriteLine(state, "save", line, 1);
        }
        // An explicit empty list, or a restart would bring the built-in points back.
        if (g_pserver->saveparamslen == 0) rewriteConfigRewriteLine(state, "save", sdsnew("save \"\""), 1);
    }
    rewriteConfigMarkAsProcessed(state, "save");
}

// The live users, one line each in name order; none when an ACL file holds them, which
// drops the old lines (a file with both fails at start-up).
static void rewriteConfigUserOption(rewriteConfigState *state) {
    if (g_pserver->acl_filename == nullptr || g_pserver->acl_filename[0] == '\0') {
        raxIterator ri;
        raxStart(&ri, Users);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            rewriteConfigRewriteLine(state, "user", ACLDescribeUserLine(static_cast<user *>(ri.data)), 1);
        }
        raxStop(&ri);
    }
    rewriteConfigMarkAsProcessed(state, "user");
}

static void rewriteConfigDirOption(rewriteConfigState *state) {
    char cwd[1024];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        rewriteConfigMarkAsProcessed(state, "dir");
        return;
    }
    rewriteConfigRewriteLine(state, "dir", sdscatrepr(sdsnew("dir "), cwd, strlen(cwd)), 1);
}

static void rewriteConfigSlaveofOption(rewriteConfigState *state) {
    if (g_pserver->cluster_enabled || listLength(g_pserver->masters) == 0) {
        rewriteConfigMarkAsProcessed(state, "replicaof");
        return;
    }
    listIter li;
    listRewind(g_pserver->masters, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) {
        sds addr = replicationMasterAddress(static_cast<quarvMaster *>(listNodeValue(ln)));
        rewriteConfigRewriteLine(state, "replicaof", sdscatsds(sdsnew("replicaof "), addr), 1);
        sdsfree(addr);
    }
}

static void rewriteConfigClientoutputbufferlimitOption(rewriteConfigState *state) {
    static const char *const classNames[CLIENT_CLASS_OBUF_COUNT] = {"normal", "replica", "pubsub"};
    for (int j = 0; j < CLIENT_CLASS_OBUF_COUNT; j++) {
        const clientBufferLimitsConfig &l = cserver.client_obuf_limits[j];
        const clientBufferLimitsConfig &d = clientBufferLimitsDefaults[j];
        int force = l.hard_limit_bytes != d.hard_limit_bytes || l.soft_limit_bytes != d.soft_limit_bytes ||
                    l.soft_limit_seconds != d.soft_limit_seconds;
        char hard[64], soft[64];
        rewriteConfigFormatMemory(hard, sizeof(hard), static_cast<long long>(l.hard_limit_bytes));
        rewriteConfigFormatMemory(soft, sizeof(soft), static_cast<long long>(l.soft_limit_bytes));
        sds line = sdscatprintf(sdsempty(), "client-output-buffer-limit %s %s %s %ld", classNames[j], hard, soft,
                                static_cast<long>(l.soft_limit_seconds));
        rewriteConfigRewriteLine(state, "client-output-buffer-limit", line, force);
    }
}

static void rewriteConfigOOMScoreAdjValuesOption(rewriteConfigState *state) {
    const int *v = g_pserver->oom_score_adj_values;
    int force = memcmp(v, kOOMScoreAdjDefaults, sizeof(int) * CONFIG_OOM_COUNT) != 0;
    sds line = sdscatprintf(sdsempty(), "oom-score-adj-values %d %d %d", v[0], v[1], v[2]);
    rewriteConfigRewriteLine(state, "oom-score-adj-values", line, force);
}

static void rewriteConfigSpecialOptions(rewriteConfigState *state) {
    rewriteConfigBindOption(state);
    const mode_t perm = g_pserver->unixsocketperm;
    rewriteConfigRewriteLine(state, "unixsocketperm",
                             sdscatprintf(sdsempty(), "unixsocketperm %o", static_cast<unsigned>(perm)), perm != 0);
    rewriteConfigStringOption(state, "logfile", g_pserver->logfile, "");
    rewriteConfigSaveOption(state);
    rewriteConfigUserOption(state);
    rewriteConfigDirOption(state);
    rewriteConfigSlaveofOption(state);
    rewriteConfigStringOption(state, "cluster-config-file",
                              g_pserver->cluster_configfile ? g_pserver->cluster_configfile : "nodes.conf",
                              "nodes.conf");

    sds classes = keyspaceEventsFlagsToString(g_pserver->notify_keyspace_events);
    rewriteConfigRewriteLine(state, "notify-keyspace-events",
                             sdscatrepr(sdsnew("notify-keyspace-events "), classes, sdslen(classes)),
                             g_pserver->notify_keyspace_events != 0);
    sdsfree(classes);

    rewriteConfigClientoutputbufferlimitOption(state);
    rewriteConfigRewriteLine(state, "active-replica",
                             sdsnew(g_pserver->fActiveReplica ? "active-replica yes" : "active-replica no"),
                             g_pserver->fActiveReplica != 0);
    rewriteConfigStringOption(state, "version-override", TAMZO_SET_VERSION, QUARV_VERSION);
    rewriteConfigOOMScoreAdjValuesOption(state);

    if (g_pserver->tls_allowlist != nullptr && raxSize(g_pserver->tls_allowlist) > 0) {
        sds line = sdsnew("tls-allowlist ");
        forEachAllowlistName([&line](const char *name, size_t len) {
            line = sdscatlen(line, name, len);
            line = sdscatlen(line, " ", 1);
        });
        rewriteConfigRewriteLine(state, "tls-allowlist", line, 1);
    } else {
        rewriteConfigMarkAsProcessed(state, "tls-allowlist");
    }
    if (g_pserver->sentinel_mode) rewriteConfigSentinelOption(state);
}

void rewriteConfigRemoveOrphaned(rewriteConfigState *state) {
    for (auto &entry : state->option_to_line) {
        if (state->rewritten.count(entry.first) == 0) {
            serverLog(LL_DEBUG, "Not rewritten option: %s", entry.first.c_str());
            continue;
        }
        for (int index : entry.second) {
            sdsfree(state->lines[index]);
            state->lines[index] = sdsempty();
        }
    }
    state->option_to_line.clear();
}

sds rewriteConfigGetContentFromState(rewriteConfigState *state) {
    sds content = sdsempty();
    bool wasEmpty = false;
    for (sds line : state->lines) {
        const bool empty = sdslen(line) == 0;
        if (empty && wasEmpty) continue;  // runs of blank lines become one
        wasEmpty = empty;
        content = sdscatsds(content, line);
        content = sdscatlen(content, "\n", 1);
    }
    return content;
}

void rewriteConfigReleaseState(rewriteConfigState *state) {
    if (state == nullptr) return;
    for (sds line : state->lines) sdsfree(line);
    delete state;
}

int rewriteConfigOverwriteFile(const char *configfile, sds content) {
    char tmp_conffile[4096];
    if (snprintf(tmp_conffile, sizeof(tmp_conffile), "%s.XXXXXX", configfile) >=
        static_cast<int>(sizeof(tmp_conffile))) {
        serverLog(LL_WARNING, "Config file full path is too long");
        errno = ENAMETOOLONG;
        return C_ERR;
    }
    // The file may hold passwords: keep the mode its owner gave it.
    struct stat old;
    const mode_t mode = stat(configfile, &old) == 0 ? (old.st_mode & 07777) : (0644 & ~g_pserver->umask);

    int fd = mkostemp(tmp_conffile, O_CLOEXEC);
    if (fd == -1) {
        serverLog(LL_WARNING, "Could not create tmp config file (%s)", strerror(errno));
        return C_ERR;
    }
    auto fail = [&](const char *what) {
        const int saved = errno;
        serverLog(LL_WARNING, what, strerror(saved));
        close(fd);
        unlink(tmp_conffile);
        errno = saved;
        return C_ERR;
    };

    size_t offset = 0;
    while (offset < sdslen(content)) {
        ssize_t written = write(fd, content + offset, sdslen(content) - offset);
        if (written <= 0) {
            if (written == -1 && errno == EINTR) continue;
            if (written == 0) errno = EIO;
            const int saved = errno;
            serverLog(LL_WARNING, "Failed after writing (%zd) bytes to tmp config file (%s)",
                      static_cast<ssize_t>(offset), strerror(saved));
            close(fd);
            unlink(tmp_conffile);
            errno = saved;
            return C_ERR;
        }
        offset += static_cast<size_t>(written);
    }
    if (fsync(fd) == -1) return fail("Could not sync tmp config file to disk (%s)");
    if (fchmod(fd, mode) == -1) return fail("Could not chmod config file (%s)");
    if (rename(tmp_conffile, configfile) == -1) return fail("Could not rename tmp config file (%s)");

    serverLog(LL_DEBUG, "Rewritten config file (%s) successfully", configfile);
    close(fd);
    return C_OK;
}

int rewriteConfig(char *path, int force_all) {
    rewriteConfigState *state = rewriteConfigReadOldFile(path);
    if (state == nullptr) return C_ERR;
    state->force_all = force_all;

    for (const standardConfig *config = configs; config->name != nullptr; config++)
        config->interface.rewrite(config->data, config->name, state);
    rewriteConfigSpecialOptions(state);
    rewriteConfigRemoveOrphaned(state);

    sds content = rewriteConfigGetContentFromState(state);
    int retval = rewriteConfigOverwriteFile(path, content);
    const int saved = errno;
    sdsfree(content);
    rewriteConfigReleaseState(state);
    errno = saved;
    return retval;
}
