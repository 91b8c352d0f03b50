/*
 * Turns the command line and the environment into the global config record. cliConfigDefaults has
 * to come first, because it wipes the record; parseOptions then walks argv once, with a later
 * option overwriting an earlier one, and returns the index where the command to run begins.
 * parseEnv fills in what the options left open, and checkUserHasPassword judges the result, so it
 * belongs after both. Numbers pass through two strict readers and -u goes through parseQuarvUri,
 * and a bad value there prints a message and ends the process with status 1 instead of returning
 * an error.
 */
#include "cli_options.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_cluster.h"
#include "release.h"

// Two kinds of string live in here. The fields hostip, pattern, mb_delim and cmd_delim own heap
// strings and must be changed through replaceSds; texts such as auth, user or hostsocket are
// borrowed from argv, the environment or the URI parser's static strings, and must not be freed
// through config.
cliConfig config;
cliPreferences pref;

namespace {

// The pause between repeats is slept with usleep, whose argument holds at most 2^32 - 1
// microseconds.
constexpr double kMaxIntervalSeconds = 4294;

// Compares the whole word, so "--latency" does not match "--latency-history" and the order of the
// tests in parseOptions does not matter for options that share a beginning.
bool isOpt(const char *word, const char *name) { return strcmp(word, name) == 0; }

// Takes ownership of value and frees what the field held before. The field must therefore hold
// null or an sds string, never a literal or an argv pointer, and value must not be the string
// already in the field, which would be freed and then stored again.
void replaceSds(hisds *field, hisds value) {
    if (*field) hi_sdsfree(*field);
    *field = value;
}

// Callers rely on this not returning: they go straight on to return the parsed value, which would
// otherwise be out of range or half read.
[[noreturn]] void badNumber(const char *option, const char *value, const char *expected) {
    fprintf(stderr, "Invalid value for %s: '%s' (expected %s)\n", option, value, expected);
    exit(1);
}

// Every numeric option goes through these two: the whole word must be a base-10 number
// within [min, max], else the option, the word and the range are reported and the process
// ends with status 1. atoi would read "abc" as 0 and run on with it.
long long wholeOption(const char *option, const char *value, long long min, long long max) {
    // strtoll leaves end at the first character it did not use. For "12x" that is the 'x', so the
    // word is refused; for a word with no digits end stays equal to value.
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an error left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long long v = strtoll(value, &end, 10);
    // The isspace test is needed because strtoll skips leading blanks: " 5" would otherwise pass,
    // although trailing blanks are already refused by the *end test. A number too large for long
    // long is caught by errno, since strtoll returns the nearest limit, which could lie within
    // [min, max].
    if (errno != 0 || end == value || *end != '\0' || isspace((unsigned char)*value) || v < min || v > max) {
        // The longest text fits: 24 characters of wording plus two numbers of at most 20
        // characters each make 64, and one more for the terminator.
        char expected[96];
        // With both limits at the ends of long long, as for -r, the range would tell the user
        // nothing, so it is left out of the message.
        if (min == LLONG_MIN && max == LLONG_MAX)
            snprintf(expected, sizeof(expected), "a whole number");
        else
            snprintf(expected, sizeof(expected), "a whole number from %lld to %lld", min, max);
        badNumber(option, value, expected);
    }
    return v;
}

// The decimal twin of wholeOption, with the same rules on blanks, leftovers and errno. strtod also
// understands "inf", which the upper limit refuses as long as max is finite.
double decimalOption(const char *option, const char *value, double min, double max) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(value, &end);
    // The negated test also refuses NaN.
    if (errno != 0 || end == value || *end != '\0' || isspace((unsigned char)*value) || !(v >= min && v <= max)) {
        char expected[96];
        snprintf(expected, sizeof(expected), "a number from %g to %g", min, max);
        badNumber(option, value, expected);
    }
    return v;
}

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, so the caller can test
// for a negative result before combining two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The four owned strings are released before the record is overwritten, because the assignment
// below replaces their pointers and would leak them. This also lets the function be called again
// to start afresh. The delimiters are allocated rather than set to literals because -d and -D
// later free them through replaceSds.
void cliConfigDefaults() {
    replaceSds(&config.hostip, nullptr);
    replaceSds(&config.pattern, nullptr);
    replaceSds(&config.mb_delim, nullptr);
    replaceSds(&config.cmd_delim, nullptr);
    // Resets every field to its initial value, so anything set earlier is lost and only the
    // non-default settings need to follow.
    config = cliConfig{};
    config.hostip = hi_sdsnew("127.0.0.1");
    config.hostport = 6379;
    config.repeat = 1;
    config.pipe_timeout = 30;
    config.last_cmd_type = -1;
    config.mb_delim = hi_sdsnew("\n");
    config.cmd_delim = hi_sdsnew("\n");
    config.cluster_manager_command.timeout = 60000;
    config.cluster_manager_command.pipeline = 10;
    config.cluster_manager_command.threshold = 2.0f;
    pref.hints = 1;
    // These are only starting values: --raw, --no-raw, --csv and --show-pushes are parsed later
    // and override them. FAKETTY counts as soon as it exists, whatever its value, which gives
    // terminal-style output even into a pipe.
    if (isatty(fileno(stdout)) || getenv("FAKETTY") != nullptr) {
        config.output = OUTPUT_STANDARD;
        config.push_output = 1;
    } else {
        config.output = OUTPUT_RAW;
        config.push_output = 0;
    }
}

// Returns a new string that the caller must free.
hisds cliVersion() {
    hisds version = hi_sdscatprintf(hi_sdsempty(), "%s", QUARV_VERSION);
    // The hash is read as a hex number only to see whether there is one: a hash that reads as zero
    // adds nothing to the version. Otherwise the result has the form "<version> (git:<hash>)",
    // with "-dirty" before the bracket when the second number is not zero.
    if (strtoll(quarvGitSHA1(), nullptr, 16)) {
        version = hi_sdscatprintf(version, " (git:%s", quarvGitSHA1());
        if (strtoll(quarvGitDirty(), nullptr, 10)) version = hi_sdscatprintf(version, "-dirty");
        version = hi_sdscat(version, ")");
    }
    return version;
}

// Decodes exactly length bytes, so the caller can pass a slice from the middle of a URI without a
// terminator. For example "a%40b" gives "a@b", as 4 * 16 + 0 = 64 is the code of '@'. The caller
// owns the result; a malformed escape ends the process.
hisds percentDecode(const char *text, int length) {
    hisds out = hi_sdsempty();
    const char *end = text + length;
    for (const char *p = text; p < end; p++) {
        if (*p != '%') {
            out = hi_sdscatlen(out, p, 1);
            continue;
        }
        // An escape needs three bytes counting the '%' itself. In a slice ending in "%4" only two
        // remain, and reading p[2] would take a byte beyond the slice.
        if (end - p < 3) {
            fprintf(stderr, "Incomplete URI encoding\n");
            exit(1);
        }
        int hi = hexValue(p[1]), lo = hexValue(p[2]);
        if (hi < 0 || lo < 0) {
            fprintf(stderr, "Illegal character in URI encoding\n");
            exit(1);
        }
        char byte = (char)(hi * 16 + lo);
        // Appended by length, not as text, so "%00" adds a zero byte to the string.
        out = hi_sdscatlen(out, &byte, 1);
        // Skips the two digits; the loop's own p++ steps over the '%'.
        p += 2;
    }
    return out;
}

void parseQuarvUri(const char *uri) {
    static const char plain[] = "quarv://";
    static const char secure[] = "quarvs://";
    const char *cur = uri;
    if (strncasecmp(cur, secure, strlen(secure)) == 0) {
        config.tls = 1;
        cur += strlen(secure);
    } else if (strncasecmp(cur, plain, strlen(plain)) == 0) {
        cur += strlen(plain);
    } else {
        fprintf(stderr, "Invalid URI scheme\n");
        exit(1);
    }
    const char *end = uri + strlen(uri);
    if (cur == end) return;

    // The first '@' ends the credentials, so one inside a password has to be written as %40.
    // Splitting happens before decoding, which keeps an encoded separator from being taken for a
    // real one.
    const char *at = strchr(cur, '@');
    if (at != nullptr) {
        // The first colon divides user from password. Further colons belong to the password, while
        // a colon in the user name must be written as %3A.
        const char *colon = static_cast<const char *>(memchr(cur, ':', at - cur));
        // The decoded strings are kept here for the whole run (config only borrows them).
        static hisds uriUser = nullptr, uriAuth = nullptr;
        if (colon != nullptr) {
            // In ":pw@h" the user part is empty and config.user is left alone, so a name given by
            // an earlier --user stays in force.
            if (colon > cur) {
                replaceSds(&uriUser, percentDecode(cur, (int)(colon - cur)));
                config.user = uriUser;
            }
            replaceSds(&uriAuth, percentDecode(colon + 1, (int)(at - colon - 1)));
        } else {
            replaceSds(&uriAuth, percentDecode(cur, (int)(at - cur)));
        }
        config.auth = uriAuth;
        cur = at + 1;
        if (cur == end) return;
    }

    const char *slash = strchr(cur, '/');
    if (*cur != '/') {
        const char *hostEnd = slash ? slash : end;
        const char *colon = static_cast<const char *>(memchr(cur, ':', hostEnd - cur));
        if (colon != nullptr) {
            // The port is copied out because wholeOption wants a terminated word. Given the
            // pointer into the URI, it would see "6380/2" and refuse it for the characters after
            // the number.
            hisds port = hi_sdsnewlen(colon + 1, hostEnd - colon - 1);
            config.hostport = (int)wholeOption("the -u port", port, 1, 65535);
            hi_sdsfree(port);
            // Cuts the port off the slice, so that the host copied below ends before the colon.
            hostEnd = colon;
        }
        replaceSds(&config.hostip, hi_sdsnewlen(cur, hostEnd - cur));
    }
    if (slash != nullptr && slash[1] != '\0')
        config.input_dbnum = (int)wholeOption("the -u database", slash + 1, 0, INT_MAX);
}

// Returns the index of the first word that belongs to the command, or argc if there is none. For
// "tamzo-cli -n 2 get k" the option uses words 1 and 2, "get" stops the loop and the result is 3.
// Many option values are stored as pointers into argv, so argv must live as long as config is
// used.
int parseOptions(int argc, char **argv) {
    int i;
    bool passwordOnCommandLine = false;
    bool clusterFromPass = false;
    clusterManagerCommand &cm = config.cluster_manager_command;
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        // An option that needs a value tests !lastarg before reading argv[++i], which keeps the
        // read inside the array. When such an option is the last word its branch does not match,
        // and it normally falls through to the "bad number of args" message at the end.
        bool lastarg = i == argc - 1;

        // The same word has two meanings: with a word after it, -h names the host; as the last
        // word it asks for help.
        if (isOpt(a, "-h") && !lastarg) {
            replaceSds(&config.hostip, hi_sdsnew(argv[++i]));
        } else if (isOpt(a, "-h") && lastarg) {
            usage();
        } else if (isOpt(a, "--help")) {
            usage();
        } else if (isOpt(a, "-x")) {
            config.stdinarg = 1;
        } else if (isOpt(a, "-p") && !lastarg) {
            config.hostport = (int)wholeOption(a, argv[++i], 1, 65535);
        } else if (isOpt(a, "-s") && !lastarg) {
            config.hostsocket = argv[++i];
        } else if (isOpt(a, "-r") && !lastarg) {
            // The full range is allowed, so zero and negative counts are accepted here, and "-r
            // -1" works because a value is taken even when it begins with a dash.
            config.repeat = wholeOption(a, argv[++i], LLONG_MIN, LLONG_MAX);
        } else if (isOpt(a, "-i") && !lastarg) {
            double seconds = decimalOption(a, argv[++i], 0, kMaxIntervalSeconds);
            // Stored in microseconds: 0.1 becomes 100000. The largest accepted value, 4294
            // seconds, becomes 4294000000, just under the 4294967295 that the sleep call can hold.
            config.interval = (long long)(seconds * 1000000);
        } else if (isOpt(a, "-n") && !lastarg) {
            config.input_dbnum = (int)wholeOption(a, argv[++i], 0, INT_MAX);
        } else if (isOpt(a, "--no-auth-warning")) {
            config.no_auth_warning = 1;
        } else if (isOpt(a, "--askpass")) {
            config.askpass = 1;
        } else if ((isOpt(a, "-a") || isOpt(a, "--pass")) && !lastarg) {
            config.auth = argv[++i];
            passwordOnCommandLine = true;
        } else if (isOpt(a, "--user") && !lastarg) {
            config.user = argv[++i];
        } else if (isOpt(a, "-u") && !lastarg) {
            parseQuarvUri(argv[++i]);
            // A URI may come without a password, so the flag is raised only when auth is set at
            // this point, be it by this URI or by an earlier -a.
            if (config.auth) passwordOnCommandLine = true;
        } else if (isOpt(a, "--raw")) {
            config.output = OUTPUT_RAW;
        } else if (isOpt(a, "--no-raw")) {
            config.output = OUTPUT_STANDARD;
        } else if (isOpt(a, "--quoted-input")) {
            config.quoted_input = 1;
        } else if (isOpt(a, "--csv")) {
            config.output = OUTPUT_CSV;
        } else if (isOpt(a, "--latency")) {
            config.latency_mode = 1;
        } else if (isOpt(a, "--latency-dist")) {
            config.latency_dist_mode = 1;
        } else if (isOpt(a, "--mono")) {
            config.mono = 1;
        } else if (isOpt(a, "--latency-history")) {
            // History is a variant of latency mode, so both flags are set and --latency need not
            // be given as well.
            config.latency_mode = 1;
            config.latency_history = 1;
        } else if (isOpt(a, "--lru-test") && !lastarg) {
            config.lru_test_mode = 1;
            config.lru_test_sample_size = wholeOption(a, argv[++i], 1, LLONG_MAX);
        } else if (isOpt(a, "--slave") || isOpt(a, "--replica")) {
            config.slave_mode = 1;
        } else if (isOpt(a, "--stat")) {
            config.stat_mode = 1;
        } else if (isOpt(a, "--scan")) {
            config.scan_mode = 1;
        } else if (isOpt(a, "--pattern") && !lastarg) {
            replaceSds(&config.pattern, hi_sdsnew(argv[++i]));
        } else if (isOpt(a, "--quoted-pattern") && !lastarg) {
            int count = 0;
            // Splits with quoting and escapes resolved, so a pattern such as "\"a\\x00b\"" can
            // carry a zero byte. The result is null when the quotes do not balance. More than one
            // part, as from a b without quotes, is refused, since only one pattern can be used.
            hisds *parts = hi_sdssplitargs(argv[++i], &count);
            if (parts == nullptr || count != 1) {
                if (parts) hi_sdsfreesplitres(parts, count);
                fprintf(stderr, "Invalid quoted string specified for --quoted-pattern.\n");
                exit(1);
            }
            // Duplicated because the next line frees the parts along with their array.
            replaceSds(&config.pattern, hi_sdsdup(parts[0]));
            hi_sdsfreesplitres(parts, count);
        } else if (isOpt(a, "--intrinsic-latency") && !lastarg) {
            config.intrinsic_latency_mode = 1;
            config.intrinsic_latency_duration = (int)wholeOption(a, argv[++i], 1, INT_MAX);
        } else if (isOpt(a, "--qdb") && !lastarg) {
            config.getqdb_mode = 1;
            config.qdb_filename = argv[++i];
        } else if (isOpt(a, "--pipe")) {
            config.pipe_mode = 1;
        } else if (isOpt(a, "--pipe-timeout") && !lastarg) {
            config.pipe_timeout = (int)wholeOption(a, argv[++i], 0, INT_MAX);
        } else if (isOpt(a, "--bigkeys")) {
            config.bigkeys = 1;
        } else if (isOpt(a, "--memkeys")) {
            config.memkeys = 1;
            config.memkeys_samples = 0;
        } else if (isOpt(a, "--memkeys-samples") && !lastarg) {
            config.memkeys = 1;
            config.memkeys_samples = (unsigned)wholeOption(a, argv[++i], 0, INT_MAX);
        } else if (isOpt(a, "--hotkeys")) {
            config.hotkeys = 1;
        } else if (isOpt(a, "--eval") && !lastarg) {
            config.eval = argv[++i];
        } else if (isOpt(a, "--ldb")) {
            config.eval_ldb = 1;
            // The debugger switches to raw output, but as with the other output options the last
            // one on the line wins, so a later --csv or --no-raw replaces it.
            config.output = OUTPUT_RAW;
        } else if (isOpt(a, "--ldb-sync-mode")) {
            config.eval_ldb = 1;
            config.eval_ldb_sync = 1;
            config.output = OUTPUT_RAW;
        } else if (isOpt(a, "-c")) {
            config.cluster_mode = 1;
        } else if (isOpt(a, "-d") && !lastarg) {
            replaceSds(&config.mb_delim, hi_sdsnew(argv[++i]));
        } else if (isOpt(a, "-D") && !lastarg) {
            replaceSds(&config.cmd_delim, hi_sdsnew(argv[++i]));
        } else if (isOpt(a, "-e")) {
            config.set_errcode = 1;
        } else if (isOpt(a, "--verbose")) {
            config.verbose = 1;
        } else if (isOpt(a, "--cluster") && !lastarg) {
            if (cm.name != nullptr) usage();
            const char *name = argv[++i];
            // The words after the subcommand, up to the next one starting with a dash, are its
            // arguments. With "--cluster create a b --cluster-yes" and "create" at index 2, j
            // stops at 5, so two arguments starting at index 3 are passed on.
            int j = i + 1;
            while (j < argc && argv[j][0] != '-') j++;
            createClusterManagerCommand(name, j - i - 1, argv + i + 1);
            // Set to the last word used, because the loop's i++ then lands on the option that
            // ended the scan.
            i = j - 1;
        } else if (isOpt(a, "--cluster") && lastarg) {
            usage();
        } else if (isOpt(a, "--cluster-only-masters")) {
            cm.flags |= CLUSTER_MANAGER_CMD_FLAG_MASTERS_ONLY;
        } else if (isOpt(a, "--cluster-only-replicas")) {
            cm.flags |= CLUSTER_MANAGER_CMD_FLAG_SLAVES_ONLY;
        } else if (isOpt(a, "--cluster-replicas") && !lastarg) {
            cm.replicas = (int)wholeOption(a, argv[++i], 0, INT_MAX);
        } else if (isOpt(a, "--cluster-master-id") && !lastarg) {
            cm.master_id = argv[++i];
        } else if (isOpt(a, "--cluster-from") && !lastarg) {
            cm.from = argv[++i];
        } else if (isOpt(a, "--cluster-to") && !lastarg) {
            cm.to = argv[++i];
        } else if (isOpt(a, "--cluster-from-user") && !lastarg) {
            cm.from_user = argv[++i];
        } else if (isOpt(a, "--cluster-from-pass") && !lastarg) {
            cm.from_pass = argv[++i];
            clusterFromPass = true;
        } else if (isOpt(a, "--cluster-from-askpass")) {
            cm.from_askpass = 1;
        } else if (isOpt(a, "--cluster-weight") && !lastarg) {
            // A second use is refused rather than merged: weight points at one unbroken run of
            // words in argv, and two separate runs cannot be described by one pointer and a count.
            if (cm.weight != nullptr) {
                fprintf(stderr,
                        "WARNING: you cannot use --cluster-weight more than once.\n"
                        "You can set more weights by adding them as a space-separated list, ie:\n"
                        "--cluster-weight n1=w n2=w\n");
                exit(1);
            }
            int widx = i + 1;
            char **weight = argv + widx;
            int wargc = 0;
            // Takes words while they contain '=' and do not begin with "--". With the option at
            // index 5 followed by "a=1 b=2 --cluster-yes", words 6 and 7 are taken, wargc is 2 and
            // i moves to 7, so the next round reads index 8.
            for (; widx < argc; widx++) {
                if (strstr(argv[widx], "--") == argv[widx]) break;
                if (strchr(argv[widx], '=') == nullptr) break;
                wargc++;
            }
            // When no word qualifies, i and cm.weight stay as they are, and the following word is
            // parsed as if it stood alone.
            if (wargc > 0) {
                cm.weight = weight;
                cm.weight_argc = wargc;
                i += wargc;
            }
        } else if (isOpt(a, "--cluster-slots") && !lastarg) {
            cm.slots = (int)wholeOption(a, argv[++i], 0, INT_MAX);
        } else if (isOpt(a, "--cluster-timeout") && !lastarg) {
            cm.timeout = (int)wholeOption(a, argv[++i], 0, INT_MAX);
        } else if (isOpt(a, "--cluster-pipeline") && !lastarg) {
            cm.pipeline = (int)wholeOption(a, argv[++i], 1, INT_MAX);
        } else if (isOpt(a, "--cluster-threshold") && !lastarg) {
            // FLT_MAX as the upper limit keeps the narrowing from double to float within the range
            // of float.
            cm.threshold = (float)decimalOption(a, argv[++i], 0, FLT_MAX);
        } else if (isOpt(a, "--cluster-yes")) {
            cm.flags |= CLUSTER_MANAGER_CMD_FLAG_YES;
        } else if (isOpt(a, "--cluster-simulate")) {
            cm.flags |= CLUSTER_MANAGER_CMD_FLAG_SIMULATE;
        } else if (isOpt(a, "--cluster-replace")) {
            cm.flags |= CLUSTER_MANAGER_CMD_FLAG_REPLACE;
        } else if (isOpt(a, "--cluster-copy")) {
            cm.flags |= CLUSTER_MANAGER_CMD_FLAG_COPY;
        } else if (isOpt(a, "--cluster-slave")) {
            cm.flags |= CLUSTER_MANAGER_CMD_FLAG_SLAVE;
        } else if (isOpt(a, "--cluster-use-empty-masters")) {
            cm.flags |= CLUSTER_MANAGER_CMD_FLAG_EMPTYMASTER;
        } else if (isOpt(a, "--cluster-search-multiple-owners")) {
            cm.flags |= CLUSTER_MANAGER_CMD_FLAG_CHECK_OWNERS;
        } else if (isOpt(a, "--cluster-fix-with-unreachable-masters")) {
            cm.flags |= CLUSTER_MANAGER_CMD_FLAG_FIX_WITH_UNREACHABLE_MASTERS;
        } else if (isOpt(a, "--tls")) {
            config.tls = 1;
        } else if (isOpt(a, "--sni") && !lastarg) {
            config.sslconfig.sni = argv[++i];
        } else if (isOpt(a, "--cacertdir") && !lastarg) {
            config.sslconfig.cacertdir = argv[++i];
        } else if (isOpt(a, "--cacert") && !lastarg) {
            config.sslconfig.cacert = argv[++i];
        } else if (isOpt(a, "--cert") && !lastarg) {
            config.sslconfig.cert = argv[++i];
        } else if (isOpt(a, "--key") && !lastarg) {
            config.sslconfig.key = argv[++i];
        } else if (isOpt(a, "--tls-ciphers") && !lastarg) {
            config.sslconfig.ciphers = argv[++i];
        } else if (isOpt(a, "--insecure")) {
            config.sslconfig.skip_cert_verify = 1;
        } else if (isOpt(a, "--tls-ciphersuites") && !lastarg) {
            config.sslconfig.ciphersuites = argv[++i];
        } else if (isOpt(a, "-v") || isOpt(a, "--version")) {
            hisds version = cliVersion();
            printf("tamzo-cli %s\n", version);
            hi_sdsfree(version);
            // Ends the run at once, so options to the right of this one are not examined.
            exit(0);
        } else if (isOpt(a, "--no-motd")) {
            config.disable_motd = 1;
        } else if (isOpt(a, "-3")) {
            config.qsp3 = 1;
        } else if (isOpt(a, "--show-pushes") && !lastarg) {
            const char *v = argv[++i];
            // Only the first letter counts, in either case. An unknown value is reported but does
            // not end the run, and push_output keeps its earlier setting.
            if (*v == 'n' || *v == 'N') {
                config.push_output = 0;
            } else if (*v == 'y' || *v == 'Y') {
                config.push_output = 1;
            } else {
                fprintf(stderr, "Unknown --show-pushes value '%s' (valid: '[y]es', '[n]o')\n", v);
            }
        } else {
            // An unknown word with a leading dash is an error, never the start of a command. This
            // is also where options end up that came last without their value.
            if (a[0] == '-') {
                fprintf(stderr, "Unrecognized option or bad number of args for: '%s'\n", a);
                exit(1);
            }
            // Outside cluster mode the first plain word begins the command to run. Parsing stops
            // there, so later words with a dash, as in "set k -x", stay arguments of that command.
            if (cm.name == nullptr) break;
            // Lets the arguments of a cluster subcommand come after other options, as in
            // "--cluster info --cluster-yes host:port", where none directly follow the subcommand.
            // The run is stored as a pointer into argv, and i is left on its last word for the
            // loop to step past.
            if (cm.argc == 0) {
                int j = i;
                while (j < argc && argv[j][0] != '-') j++;
                cm.argc = j - i;
                cm.argv = argv + i;
                i = j - 1;
            }
        }
    }

    // Combinations are checked after the loop, because the two options may come in either order.
    if (config.hostsocket && config.cluster_mode) {
        fprintf(stderr, "Options -c and -s are mutually exclusive.\n");
        exit(1);
    }
    if (config.eval_ldb && config.eval == nullptr) {
        fprintf(stderr, "Options --ldb and --ldb-sync-mode require --eval.\n");
        fprintf(stderr, "Try %s --help for more information.\n", argv[0]);
        exit(1);
    }
    // Also decided after the loop, so --no-auth-warning works wherever it stands on the line. A
    // password from QUARVCLI_AUTH does not raise either flag.
    if (!config.no_auth_warning && (passwordOnCommandLine || clusterFromPass)) {
        fputs("Warning: Using a password with '-a' or '-u' option on the command line interface may not be safe.\n",
              stderr);
        if (clusterFromPass)
            fputs("Use --cluster-from-askpass to type the source node's password instead of --cluster-from-pass.\n",
                  stderr);
    }
    return i;
}

// Belongs after parseOptions. If it ran first, a -u without a password would find auth already set
// and raise the command-line password warning. The stored password is the pointer from getenv, so
// that variable must not be changed while config is in use.
void parseEnv() {
    const char *auth = getenv("QUARVCLI_AUTH");
    if (auth != nullptr && config.auth == nullptr) config.auth = auth;
    const char *yes = getenv("QUARVCLI_CLUSTER_YES");
    // Only the exact text "1" switches the flag on. Other values do nothing, and in particular
    // cannot cancel a --cluster-yes given as an option.
    if (yes != nullptr && strcmp(yes, "1") == 0) config.cluster_manager_command.flags |= CLUSTER_MANAGER_CMD_FLAG_YES;
}

void checkUserHasPassword() {
    if (config.user == nullptr || config.auth != nullptr) return;
    fprintf(stderr, "--user needs a password: give it with -a, --pass, --askpass or QUARVCLI_AUTH\n");
    exit(1);
}

// Does not come back: it writes to stderr and exits with status 1, even when help was asked for.
// parseOptions depends on that, as after a repeated --cluster it would otherwise carry on parsing.
void usage() {
    hisds version = cliVersion();
    // The whole text is one printf format whose single %s takes the version, so a literal percent
    // sign added to it must be written as %%.
    fprintf(stderr,
"tamzo-cli %s\n"
"\n"
"Usage: tamzo-cli [OPTIONS] [cmd [arg [arg ...]]]\n"
"  -h <hostname>      Server hostname (default: 127.0.0.1).\n"
"  -p <port>          Server port (default: 6379).\n"
"  -s <socket>        Server socket (overrides hostname and port).\n"
"  -a <password>      Password to use when connecting to the server.\n"
"                     You can also use the QUARVCLI_AUTH environment\n"
"                     variable to pass this password more safely\n"
"                     (if both are used, this argument takes precedence).\n"
"  --user <username>  Used to send ACL style 'AUTH username pass'. Needs -a.\n"
"  --pass <password>  Alias of -a for consistency with the new --user option.\n"
"  --askpass          Force user to input password with mask from STDIN.\n"
"                     If this argument is used, '-a' and QUARVCLI_AUTH\n"
"                     environment variable will be ignored.\n"
"  -u <uri>           Server URI: quarv[s]://[[user]:password@]host[:port][/db].\n"
"  -r <repeat>        Execute specified command N times.\n"
"  -i <interval>      When -r is used, waits <interval> seconds per command.\n"
"                     It is possible to specify sub-second times like -i 0.1.\n"
"  -n <db>            Database number.\n"
"  -3                 Start session in QSP3 protocol mode.\n"
"  -x                 Read last argument from STDIN.\n"
"  -d <delimiter>     Delimiter between response bulks for raw formatting (default: \\n).\n"
"  -D <delimiter>     Delimiter between responses for raw formatting (default: \\n).\n"
"  -c                 Enable cluster mode (follow -ASK and -MOVED redirections).\n"
"  -e                 Return exit error code when command execution fails.\n"
"  --tls              Establish a secure TLS connection.\n"
"  --sni <host>       Server name indication for TLS.\n"
"  --cacert <file>    CA Certificate file to verify with.\n"
"  --cacertdir <dir>  Directory where trusted CA certificates are stored.\n"
"                     If neither cacert nor cacertdir are specified, the default\n"
"                     system-wide trusted root certs configuration will apply.\n"
"  --insecure         Allow insecure TLS connection by skipping cert validation.\n"
"  --cert <file>      Client certificate to authenticate with.\n"
"  --key <file>       Private key file to authenticate with.\n"
"  --tls-ciphers <list> Sets the list of preferred ciphers (TLSv1.2 and below).\n"
"  --tls-ciphersuites <list> Sets the list of preferred ciphersuites (TLSv1.3).\n"
"  --raw              Use raw formatting for replies (default when STDOUT is\n"
"                     not a tty).\n"
"  --no-raw           Force formatted output even when STDOUT is not a tty.\n"
"  --quoted-input     Force input to be handled as quoted strings.\n"
"  --csv              Output in CSV format.\n"
"  --show-pushes <yn> Whether to print QSP3 PUSH messages.  Enabled by default when\n"
"                     STDOUT is a tty but can be overridden with --show-pushes no.\n"
"  --stat             Print rolling stats about server: mem, clients, ...\n"
"  --latency          Enter a special mode continuously sampling latency.\n"
"  --latency-history  Like --latency but tracking latency changes over time.\n"
"                     Default time interval is 15 sec. Change it using -i.\n"
"  --latency-dist     Shows latency as a spectrum, requires xterm 256 colors.\n"
"                     Default time interval is 1 sec. Change it using -i.\n"
"  --lru-test <keys>  Simulate a cache workload with an 80-20 distribution.\n"
"  --replica          Simulate a replica showing commands received from the master.\n"
"  --qdb <filename>   Transfer a snapshot from the remote server to a local file.\n"
"                     Use filename of \"-\" to write to stdout.\n"
"  --pipe             Transfer raw protocol from stdin to server.\n"
"  --pipe-timeout <n> In --pipe mode, abort with error if after sending all data,\n"
"                     no reply is received within <n> seconds.\n"
"                     Default timeout: 30. Use 0 to wait forever.\n"
"  --bigkeys          Sample keys looking for keys with many elements (complexity).\n"
"  --memkeys          Sample keys looking for keys consuming a lot of memory.\n"
"  --memkeys-samples <n> Sample keys looking for keys consuming a lot of memory.\n"
"                     And define number of key elements to sample\n"
"  --hotkeys          Sample keys looking for hot keys.\n"
"                     only works when maxmemory-policy is *lfu.\n"
"  --scan             List all keys using the SCAN command.\n"
"  --pattern <pat>    Keys pattern when using the --scan, --bigkeys or --hotkeys\n"
"                     options (default: *).\n"
"  --quoted-pattern <pat> Same as --pattern, but the specified string can be\n"
"                     quoted, in order to pass an otherwise non binary-safe string.\n"
"  --intrinsic-latency <sec> Run a test to measure intrinsic system latency.\n"
"                     The test will run for the specified amount of seconds.\n"
"  --eval <file>      Send an EVAL command using the Lua script at <file>.\n"
"  --ldb              Used with --eval enable the script debugger.\n"
"  --ldb-sync-mode    Like --ldb but uses the synchronous debugger, in\n"
"                     this mode the server is blocked and script changes are\n"
"                     not rolled back from the server memory.\n"
"  --cluster <command> [args...] [opts...]\n"
"                     Cluster Manager command and arguments (see below).\n"
"  --verbose          Verbose mode.\n"
"  --no-auth-warning  Don't show warning message when using password on command\n"
"                     line interface.\n"
"  --help             Output this help and exit.\n"
"  --version          Output version and exit.\n"
"\n"
"Cluster Manager Commands:\n"
"  Use --cluster help to list all available cluster manager commands.\n"
"\n"
"Examples:\n"
"  cat /etc/passwd | tamzo-cli -x set mypasswd\n"
"  tamzo-cli get mypasswd\n"
"  tamzo-cli -r 100 lpush mylist x\n"
"  tamzo-cli -r 100 -i 1 info | grep used_memory_human:\n"
"  tamzo-cli --quoted-input set '\"null-\\x00-separated\"' value\n"
"  tamzo-cli --eval myscript.lua key1 key2 , arg1 arg2 arg3\n"
"  tamzo-cli --scan --pattern '*:12345*'\n"
"\n"
"  (Note: when using --eval the comma separates KEYS[] from ARGV[] items)\n"
"\n"
"When no command is given, tamzo-cli starts in interactive mode.\n"
"Type \"help\" in interactive mode for information on available commands\n"
"and settings.\n"
"\n",
            version);
    hi_sdsfree(version);
    exit(1);
}
