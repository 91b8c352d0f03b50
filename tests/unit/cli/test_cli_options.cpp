// Option parsing, the -u URI form and percent decoding of the command-line client.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli_options.h"

namespace {

// Runs parseOptions over "tamzo-cli" followed by words; returns its result.
int parse(std::vector<std::string> words) {
    static std::vector<std::string> keep;
    static std::vector<char *> argv;
    keep = std::move(words);
    keep.insert(keep.begin(), "tamzo-cli");
    argv.clear();
    for (std::string &w : keep) argv.push_back(w.data());
    argv.push_back(nullptr);
    return parseOptions((int)keep.size(), argv.data());
}

class CliOptions : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("FAKETTY");
        unsetenv("QUARVCLI_AUTH");
        unsetenv("QUARVCLI_CLUSTER_YES");
        cliConfigDefaults();
    }
};

TEST_F(CliOptions, DefaultsFollowTheTerminalTest) {
    // Standard output of a test run is not a terminal.
    EXPECT_EQ(config.output, OUTPUT_RAW);
    EXPECT_EQ(config.push_output, 0);
    setenv("FAKETTY", "", 1);
    cliConfigDefaults();
    EXPECT_EQ(config.output, OUTPUT_STANDARD);
    EXPECT_EQ(config.push_output, 1);
    EXPECT_STREQ(config.hostip, "127.0.0.1");
    EXPECT_EQ(config.hostport, 6379);
    EXPECT_EQ(config.repeat, 1);
    EXPECT_EQ(config.pipe_timeout, 30);
    EXPECT_EQ(config.cluster_manager_command.timeout, 60000);
    EXPECT_EQ(config.cluster_manager_command.pipeline, 10);
    EXPECT_FLOAT_EQ(config.cluster_manager_command.threshold, 2.0f);
    EXPECT_STREQ(config.mb_delim, "\n");
    EXPECT_EQ(config.last_cmd_type, -1);
}

TEST_F(CliOptions, ValuesReachTheirFields) {
    std::vector<std::string> words = {"-h", "db.example", "-p", "7000", "-r", "-5", "-i", "0.5", "-n", "3", "--user", "alice",
                       "--pass", "pw", "-d", ",", "-D", ";", "--pipe-timeout", "7", "--qdb", "out.qdb", "--eval",
                       "s.lua", "--lru-test", "123456789012", "--intrinsic-latency", "9", "--sni", "name",
                       "--cacert", "ca", "--cacertdir", "cad", "--cert", "c", "--key", "k", "--tls-ciphers", "x",
                       "--tls-ciphersuites", "y", "--insecure", "--tls", "-3", "-x", "-e", "-c", "--verbose",
                       "--no-motd", "--quoted-input", "--no-auth-warning", "get", "k"};
    int first = parse(words);
    EXPECT_EQ(first, (int)words.size() - 1);  // "get", counting the program name
    EXPECT_STREQ(config.hostip, "db.example");
    EXPECT_EQ(config.hostport, 7000);
    EXPECT_EQ(config.repeat, -5);
    EXPECT_EQ(config.interval, 500000);
    EXPECT_EQ(config.input_dbnum, 3);
    EXPECT_STREQ(config.user, "alice");
    EXPECT_STREQ(config.auth, "pw");
    EXPECT_STREQ(config.mb_delim, ",");
    EXPECT_STREQ(config.cmd_delim, ";");
    EXPECT_EQ(config.pipe_timeout, 7);
    EXPECT_EQ(config.getqdb_mode, 1);
    EXPECT_STREQ(config.qdb_filename, "out.qdb");
    EXPECT_STREQ(config.eval, "s.lua");
    EXPECT_EQ(config.lru_test_sample_size, 123456789012LL);
    EXPECT_EQ(config.intrinsic_latency_duration, 9);
    EXPECT_STREQ(config.sslconfig.sni, "name");
    EXPECT_STREQ(config.sslconfig.cacert, "ca");
    EXPECT_STREQ(config.sslconfig.cacertdir, "cad");
    EXPECT_STREQ(config.sslconfig.cert, "c");
    EXPECT_STREQ(config.sslconfig.key, "k");
    EXPECT_STREQ(config.sslconfig.ciphers, "x");
    EXPECT_STREQ(config.sslconfig.ciphersuites, "y");
    EXPECT_EQ(config.sslconfig.skip_cert_verify, 1);
    EXPECT_EQ(config.tls, 1);
    EXPECT_EQ(config.qsp3, 1);
    EXPECT_EQ(config.stdinarg, 1);
    EXPECT_EQ(config.set_errcode, 1);
    EXPECT_EQ(config.cluster_mode, 1);
    EXPECT_EQ(config.verbose, 1);
    EXPECT_EQ(config.disable_motd, 1);
    EXPECT_EQ(config.quoted_input, 1);
}

TEST_F(CliOptions, FlagsTable) {
    struct Case {
        const char *option;
        int cliConfig::*field;
        int expected;
    } cases[] = {
        {"--latency", &cliConfig::latency_mode, 1},      {"--latency-dist", &cliConfig::latency_dist_mode, 1},
        {"--latency-history", &cliConfig::latency_history, 1}, {"--slave", &cliConfig::slave_mode, 1},
        {"--replica", &cliConfig::slave_mode, 1},        {"--stat", &cliConfig::stat_mode, 1},
        {"--scan", &cliConfig::scan_mode, 1},            {"--pipe", &cliConfig::pipe_mode, 1},
        {"--bigkeys", &cliConfig::bigkeys, 1},           {"--memkeys", &cliConfig::memkeys, 1},
        {"--hotkeys", &cliConfig::hotkeys, 1},           {"--askpass", &cliConfig::askpass, 1},
        {"--csv", &cliConfig::output, OUTPUT_CSV},       {"--raw", &cliConfig::output, OUTPUT_RAW},
        {"--mono", &cliConfig::mono, 1},
    };
    for (const Case &c : cases) {
        cliConfigDefaults();
        parse({c.option});
        EXPECT_EQ(config.*c.field, c.expected) << c.option;
    }
    cliConfigDefaults();
    parse({"--raw", "--no-raw"});
    EXPECT_EQ(config.output, OUTPUT_STANDARD);
    cliConfigDefaults();
    parse({"--latency-history"});
    EXPECT_EQ(config.latency_mode, 1);
}

TEST_F(CliOptions, LaterOptionOverridesEarlier) {
    parse({"-p", "1", "-p", "2", "--csv", "--raw", "--pattern", "a", "--pattern", "b"});
    EXPECT_EQ(config.hostport, 2);
    EXPECT_EQ(config.output, OUTPUT_RAW);
    EXPECT_STREQ(config.pattern, "b");
    cliConfigDefaults();
    parse({"--memkeys-samples", "5", "--memkeys"});
    EXPECT_EQ(config.memkeys_samples, 0u);
    cliConfigDefaults();
    parse({"--memkeys", "--memkeys-samples", "5"});
    EXPECT_EQ(config.memkeys_samples, 5u);
    EXPECT_EQ(config.memkeys, 1);
}

TEST_F(CliOptions, NumbersAreWholeWordsWithinTheirRange) {
    struct Case {
        const char *option;
        const char *value;
        bool ok;
    } cases[] = {
        {"-p", "1", true},
        {"-p", "65535", true},
        {"-p", "abc", false},
        {"-p", "0", false},
        {"-p", "65536", false},
        {"-p", "12abc", false},
        {"-p", " 12", false},
        {"-p", "", false},
        {"-r", "-1", true},  // for ever
        {"-r", "0", true},
        {"-r", "abc", false},
        {"-r", "9223372036854775808", false},
        {"-i", "0", true},
        {"-i", "0.25", true},
        {"-i", "4294", true},
        {"-i", "abc", false},
        {"-i", "-1", false},
        {"-i", "4295", false},
        {"-i", "nan", false},
        {"-i", "1s", false},
        {"-n", "0", true},
        {"-n", "x", false},
        {"-n", "-1", false},
        {"--lru-test", "1", true},
        {"--lru-test", "0", false},
        {"--intrinsic-latency", "1", true},
        {"--intrinsic-latency", "0", false},
        {"--intrinsic-latency", "5s", false},
        {"--pipe-timeout", "0", true},
        {"--pipe-timeout", "-1", false},
        {"--memkeys-samples", "0", true},
        {"--memkeys-samples", "many", false},
        {"--cluster-replicas", "0", true},
        {"--cluster-replicas", "-1", false},
        {"--cluster-slots", "x", false},
        {"--cluster-slots", "12x", false},
        {"--cluster-timeout", "-5", false},
        {"--cluster-pipeline", "1", true},
        {"--cluster-pipeline", "0", false},
        {"--cluster-threshold", "1.5", true},
        {"--cluster-threshold", "-0.1", false},
    };
    for (const Case &c : cases) {
        cliConfigDefaults();
        if (c.ok) {
            parse({c.option, c.value});
        } else {
            std::string msg = std::string("Invalid value for ") + c.option + ": '" + c.value + "' \\(expected ";
            EXPECT_EXIT(parse({c.option, c.value}), ::testing::ExitedWithCode(1), msg) << c.option << " " << c.value;
        }
    }
    // The message names the range.
    EXPECT_EXIT(parse({"-p", "abc"}), ::testing::ExitedWithCode(1),
                "^Invalid value for -p: 'abc' \\(expected a whole number from 1 to 65535\\)\n$");
    EXPECT_EXIT(parse({"-r", "x"}), ::testing::ExitedWithCode(1), "\\(expected a whole number\\)\n$");
    EXPECT_EXIT(parse({"-i", "x"}), ::testing::ExitedWithCode(1), "\\(expected a number from 0 to 4294\\)\n$");

    cliConfigDefaults();
    parse({"-i", "0.0000015", "-r", "-9223372036854775808", "--cluster-threshold", "1.5", "--cluster-pipeline", "3",
           "--cluster-timeout", "9"});
    EXPECT_EQ(config.interval, 1);  // truncated to whole microseconds
    EXPECT_EQ(config.repeat, LLONG_MIN);
    EXPECT_FLOAT_EQ(config.cluster_manager_command.threshold, 1.5f);
    EXPECT_EQ(config.cluster_manager_command.pipeline, 3);
    EXPECT_EQ(config.cluster_manager_command.timeout, 9);
}

TEST_F(CliOptions, UserNeedsAPasswordFromSomewhere) {
    parse({"--user", "alice"});
    EXPECT_EXIT(checkUserHasPassword(), ::testing::ExitedWithCode(1),
                "^--user needs a password: give it with -a, --pass, --askpass or QUARVCLI_AUTH\n$");
    setenv("QUARVCLI_AUTH", "envpw", 1);
    parseEnv();
    checkUserHasPassword();
    EXPECT_STREQ(config.auth, "envpw");

    cliConfigDefaults();
    parse({"--user", "alice", "--pass", "pw", "--no-auth-warning"});
    checkUserHasPassword();
    cliConfigDefaults();
    checkUserHasPassword();  // neither
}

TEST_F(CliOptions, FirstNonOptionWordIsTheCommand) {
    EXPECT_EQ(parse({"-p", "1", "set", "-p", "v"}), 3);
    EXPECT_EQ(config.hostport, 1);
    EXPECT_EQ(parse({}), 1);
}

TEST_F(CliOptions, ValueOptionAsLastWordIsUnrecognized) {
    const char *valueOptions[] = {"-p", "-s", "-r", "-i", "-n", "-a", "--pass", "--user", "-u", "--pattern",
                                  "--qdb", "--eval", "--lru-test", "--cluster-replicas", "--show-pushes", "-d"};
    for (const char *opt : valueOptions) {
        std::string msg = std::string("Unrecognized option or bad number of args for: '") + opt + "'";
        EXPECT_EXIT(parse({opt}), ::testing::ExitedWithCode(1), msg) << opt;
    }
    EXPECT_EXIT(parse({"--bogus"}), ::testing::ExitedWithCode(1), "bad number of args for: '--bogus'");
}

TEST_F(CliOptions, UsageAndVersionExits) {
    EXPECT_EXIT(parse({"-h"}), ::testing::ExitedWithCode(1), "Usage: tamzo-cli \\[OPTIONS\\]");
    EXPECT_EXIT(parse({"--help"}), ::testing::ExitedWithCode(1), "--pipe-timeout <n>");
    EXPECT_EXIT(parse({"-v"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parse({"--cluster"}), ::testing::ExitedWithCode(1), "Usage:");
    EXPECT_EXIT(parse({"--cluster", "a", "--cluster", "b"}), ::testing::ExitedWithCode(1), "Usage:");
}

TEST_F(CliOptions, StartUpChecks) {
    EXPECT_EXIT(parse({"-c", "-s", "/tmp/x"}), ::testing::ExitedWithCode(1),
                "Options -c and -s are mutually exclusive.");
    EXPECT_EXIT(parse({"--ldb"}), ::testing::ExitedWithCode(1),
                "Options --ldb and --ldb-sync-mode require --eval.\nTry tamzo-cli --help for more information.");
    cliConfigDefaults();
    parse({"--ldb-sync-mode", "--eval", "f"});
    EXPECT_EQ(config.eval_ldb_sync, 1);
    EXPECT_EQ(config.output, OUTPUT_RAW);
}

TEST_F(CliOptions, PasswordWarning) {
    const char *warning = "Warning: Using a password with '-a' or '-u' option";
    struct Case {
        std::vector<std::string> words;
        bool warns;
    } cases[] = {
        {{"-a", "pw"}, true},
        {{"--pass", "pw"}, true},
        {{"-u", "quarv://:pw@h"}, true},
        {{"-u", "quarv://h"}, false},
        {{"-a", "pw", "--no-auth-warning"}, false},
        {{"--cluster-from-pass", "pw"}, true},
        {{"--user", "u"}, false},
    };
    for (const Case &c : cases) {
        cliConfigDefaults();
        testing::internal::CaptureStderr();
        parse(c.words);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(warning) != std::string::npos, c.warns) << c.words[0] << ": " << err;
        // Printed once, even with two sources of a password.
        if (c.warns) {
            EXPECT_EQ(err.find(warning), err.rfind(warning));
        }
    }
}

TEST_F(CliOptions, ShowPushes) {
    struct Case {
        const char *value;
        int expected;
        bool complains;
    } cases[] = {{"no", 0, false}, {"N", 0, false}, {"yes", 1, false}, {"Y", 1, false}, {"maybe", 1, true}};
    for (const Case &c : cases) {
        cliConfigDefaults();
        config.push_output = 1;
        testing::internal::CaptureStderr();
        parse({"--show-pushes", c.value});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(config.push_output, c.expected) << c.value;
        EXPECT_EQ(err.find("Unknown --show-pushes value '" + std::string(c.value) + "'") != std::string::npos,
                  c.complains);
    }
}

TEST_F(CliOptions, QuotedPattern) {
    parse({"--quoted-pattern", "\"a\\nb*\""});
    EXPECT_EQ(std::string(config.pattern, hi_sdslen(config.pattern)), "a\nb*");
    EXPECT_EXIT(parse({"--quoted-pattern", "\"open"}), ::testing::ExitedWithCode(1),
                "Invalid quoted string specified for --quoted-pattern.");
    EXPECT_EXIT(parse({"--quoted-pattern", "two words"}), ::testing::ExitedWithCode(1),
                "Invalid quoted string specified for --quoted-pattern.");
}

TEST_F(CliOptions, ClusterSubcommandAndArguments) {
    int first = parse({"--cluster", "create", "h1:1", "h2:2", "--cluster-replicas", "1", "--cluster-yes"});
    EXPECT_EQ(first, 8);
    clusterManagerCommand &cm = config.cluster_manager_command;
    EXPECT_STREQ(cm.name, "create");
    ASSERT_EQ(cm.argc, 2);
    EXPECT_STREQ(cm.argv[0], "h1:1");
    EXPECT_STREQ(cm.argv[1], "h2:2");
    EXPECT_EQ(cm.replicas, 1);
    EXPECT_TRUE(cm.flags & CLUSTER_MANAGER_CMD_FLAG_YES);

    // Arguments after the options, when the subcommand had none yet.
    cliConfigDefaults();
    parse({"--cluster", "check", "--cluster-search-multiple-owners", "h:1"});
    ASSERT_EQ(config.cluster_manager_command.argc, 1);
    EXPECT_STREQ(config.cluster_manager_command.argv[0], "h:1");
    EXPECT_TRUE(config.cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_CHECK_OWNERS);
}

TEST_F(CliOptions, ClusterWeights) {
    parse({"--cluster", "rebalance", "h:1", "--cluster-weight", "n1=1", "n2=2", "--cluster-yes"});
    clusterManagerCommand &cm = config.cluster_manager_command;
    ASSERT_EQ(cm.weight_argc, 2);
    EXPECT_STREQ(cm.weight[0], "n1=1");
    EXPECT_STREQ(cm.weight[1], "n2=2");
    EXPECT_TRUE(cm.flags & CLUSTER_MANAGER_CMD_FLAG_YES);
    EXPECT_EXIT(parse({"--cluster-weight", "a=1", "--cluster-weight", "b=2"}), ::testing::ExitedWithCode(1),
                "you cannot use --cluster-weight more than once");
}

TEST_F(CliOptions, ClusterFlagBits) {
    struct Case {
        const char *option;
        int bit;
    } cases[] = {{"--cluster-only-masters", 0x800},  {"--cluster-only-replicas", 0x1000},
                 {"--cluster-yes", 0x4},             {"--cluster-simulate", 0x20},
                 {"--cluster-replace", 0x40},        {"--cluster-copy", 0x80},
                 {"--cluster-slave", 0x2},           {"--cluster-use-empty-masters", 0x10},
                 {"--cluster-search-multiple-owners", 0x200}, {"--cluster-fix-with-unreachable-masters", 0x400}};
    for (const Case &c : cases) {
        cliConfigDefaults();
        parse({c.option});
        EXPECT_EQ(config.cluster_manager_command.flags, c.bit) << c.option;
    }
}

TEST_F(CliOptions, Environment) {
    setenv("QUARVCLI_AUTH", "envpw", 1);
    parseEnv();
    EXPECT_STREQ(config.auth, "envpw");
    cliConfigDefaults();
    parse({"-a", "cmdpw", "--no-auth-warning"});
    parseEnv();
    EXPECT_STREQ(config.auth, "cmdpw");

    struct Case {
        const char *value;
        bool yes;
    } cases[] = {{"1", true}, {"yes", false}, {"1x", false}, {"", false}};
    for (const Case &c : cases) {
        cliConfigDefaults();
        setenv("QUARVCLI_CLUSTER_YES", c.value, 1);
        parseEnv();
        EXPECT_EQ((config.cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_YES) != 0, c.yes) << c.value;
    }
}

TEST_F(CliOptions, UriForms) {
    parseQuarvUri("QUARVS://us%40er:p%3Aw@db.host:7001/3");
    EXPECT_EQ(config.tls, 1);
    EXPECT_STREQ(config.user, "us@er");
    EXPECT_STREQ(config.auth, "p:w");
    EXPECT_STREQ(config.hostip, "db.host");
    EXPECT_EQ(config.hostport, 7001);
    EXPECT_EQ(config.input_dbnum, 3);

    cliConfigDefaults();
    parseQuarvUri("quarv://onlyhost");
    EXPECT_EQ(config.tls, 0);
    EXPECT_STREQ(config.hostip, "onlyhost");
    EXPECT_EQ(config.hostport, 6379);
    EXPECT_EQ(config.auth, nullptr);
    EXPECT_EQ(config.input_dbnum, 0);

    cliConfigDefaults();
    parseQuarvUri("quarv://:secret@h");
    EXPECT_EQ(config.user, nullptr);
    EXPECT_STREQ(config.auth, "secret");

    cliConfigDefaults();
    parseQuarvUri("quarv://justpass@");
    EXPECT_STREQ(config.auth, "justpass");
    EXPECT_STREQ(config.hostip, "127.0.0.1");

    cliConfigDefaults();
    parseQuarvUri("quarv:///5");
    EXPECT_STREQ(config.hostip, "127.0.0.1");
    EXPECT_EQ(config.input_dbnum, 5);

    cliConfigDefaults();
    parseQuarvUri("quarv://");
    EXPECT_STREQ(config.hostip, "127.0.0.1");
}

TEST_F(CliOptions, UriErrors) {
    struct Case {
        const char *uri;
        const char *message;
    } cases[] = {
        {"http://h", "Invalid URI scheme"},
        {"quarv//h", "Invalid URI scheme"},
        {"quarv://pw%4@h", "Incomplete URI encoding"},
        {"quarv://pw%@h", "Incomplete URI encoding"},
        {"quarv://pw%zz@h", "Illegal character in URI encoding"},
        {"quarv://pw%4g@h", "Illegal character in URI encoding"},
        {"quarv://h:abc", "Invalid value for the -u port: 'abc' \\(expected a whole number from 1 to 65535\\)"},
        {"quarv://h:/3", "Invalid value for the -u port: ''"},
        {"quarv://h:0/3", "Invalid value for the -u port: '0'"},
        {"quarv://h:7000/x", "Invalid value for the -u database: 'x'"},
        {"quarv://h/-1", "Invalid value for the -u database: '-1'"},
    };
    for (const Case &c : cases) EXPECT_EXIT(parseQuarvUri(c.uri), ::testing::ExitedWithCode(1), c.message) << c.uri;
}

TEST_F(CliOptions, PercentDecode) {
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {{"plain", "plain"}, {"%41%62", "Ab"}, {"a%2fb%2F", "a/b/"}, {"%00x", std::string("\0x", 2)}, {"", ""}};
    for (const Case &c : cases) {
        hisds s = percentDecode(c.in, (int)strlen(c.in));
        EXPECT_EQ(std::string(s, hi_sdslen(s)), c.out) << c.in;
        hi_sdsfree(s);
    }
    // The field ends where the caller says, not at the terminator.
    EXPECT_EXIT(percentDecode("ab%4142", 4), ::testing::ExitedWithCode(1), "Incomplete URI encoding");
}

TEST_F(CliOptions, VersionText) {
    hisds v = cliVersion();
    EXPECT_EQ(std::string(v).rfind("255.255.255", 0), 0u);
    hi_sdsfree(v);
}

}  // namespace
