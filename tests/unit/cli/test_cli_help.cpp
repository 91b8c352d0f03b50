// The prompt's helpers: help text, completion, hints, the prompt text, repeat counts, line
// splitting, dot-file paths and preferences.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli_help.h"
#include "cli_options.h"

namespace {

class CliHelp : public ::testing::Test {
protected:
    void SetUp() override {
        cliConfigDefaults();
        cliInitHelp();
    }
};

std::string helpFor(std::vector<std::string> words) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    hisds s = cliHelpText((int)argv.size(), argv.data());
    std::string out(s, hi_sdslen(s));
    hi_sdsfree(s);
    return out;
}

// Names of the commands a help text lists, in order.
std::vector<std::string> listed(const std::string &help) {
    std::vector<std::string> names;
    const std::string mark = "\r\n  \033[1m";
    for (size_t at = help.find(mark); at != std::string::npos; at = help.find(mark, at + 1)) {
        size_t start = at + mark.size();
        names.push_back(help.substr(start, help.find("\033[0m", start) - start));
    }
    return names;
}

TEST_F(CliHelp, EntriesAreGroupsThenTableRowsInOrder) {
    const std::vector<helpEntry> &entries = cliHelpEntries();
    ASSERT_GT(entries.size(), 16u);
    EXPECT_STREQ(entries[0].full, "@generic");
    EXPECT_STREQ(entries[15].full, "@replication");
    EXPECT_EQ(entries[15].type, CLI_HELP_GROUP);
    EXPECT_EQ(entries[16].type, CLI_HELP_COMMAND);
    // Sorted by name, with the product's own commands last.
    size_t n = entries.size();
    EXPECT_STREQ(entries[n - 3].full, "TAMZO.CRON");
    EXPECT_STREQ(entries[n - 2].full, "TAMZO.HRENAME");
    EXPECT_STREQ(entries[n - 1].full, "TAMZO.MEXISTS");
    for (size_t i = 17; i < n - 3; i++) EXPECT_LT(std::string(entries[i - 1].full), std::string(entries[i].full));
}

TEST_F(CliHelp, CommandAndSubcommandHelp) {
    std::string acl = helpFor({"acl", "cat"});
    EXPECT_EQ(acl,
              "\r\n  \033[1mACL CAT\033[0m \033[90m[categoryname]\033[0m\r\n"
              "  \033[33msummary:\033[0m List the ACL categories or the commands inside a category\r\n"
              "  \033[33msince:\033[0m 6.0.0\r\n"
              "  \033[33mgroup:\033[0m server\r\n"
              "\r\n");
    std::vector<std::string> client = listed(helpFor({"CLIENT"}));
    EXPECT_GT(client.size(), 5u);
    for (const std::string &name : client) EXPECT_EQ(name.rfind("CLIENT ", 0), 0u) << name;
    EXPECT_EQ(listed(helpFor({"client", "list"})), std::vector<std::string>{"CLIENT LIST"});
    EXPECT_EQ(listed(helpFor({"get"})), std::vector<std::string>{"GET"});
    EXPECT_EQ(helpFor({"nosuchcommand"}), "\r\n");
}

TEST_F(CliHelp, GroupHelpOmitsTheGroupLine) {
    std::string help = helpFor({"@HyperLogLog"});
    std::vector<std::string> names = listed(help);
    EXPECT_EQ(names, (std::vector<std::string>{"PFADD", "PFCOUNT", "PFDEBUG", "PFMERGE", "PFSELFTEST"}));
    EXPECT_EQ(help.find("group:"), std::string::npos);
    EXPECT_EQ(helpFor({"@nosuchgroup"}), "\r\n");
}

TEST_F(CliHelp, NoWordsGivesTheGeneralText) {
    std::string help = helpFor({});
    EXPECT_EQ(help.rfind("tamzo-cli 255.255.255", 0), 0u);
    EXPECT_NE(help.find("\nTo get help about Tamzo commands type:\n"), std::string::npos);
    EXPECT_NE(help.find("\"help @<group>\" to get a list of commands in <group>\n"), std::string::npos);
    EXPECT_NE(help.find("Set your preferences in ~/.quarvclirc\n"), std::string::npos);
}

TEST_F(CliHelp, LearnedCommands) {
    EXPECT_FALSE(cliHelpKnowsCommand("frobnicate"));
    cliAddLearnedCommand("frobnicate", -3, 1);
    EXPECT_TRUE(cliHelpKnowsCommand("FROBNICATE"));
    EXPECT_EQ(helpFor({"frobnicate"}),
              "\r\n  \033[1mFROBNICATE\033[0m \033[90mkey arg ...options...\033[0m\r\n"
              "  \033[33msummary:\033[0m Help not available\r\n"
              "  \033[33msince:\033[0m not known\r\n"
              "  \033[33mgroup:\033[0m generic\r\n\r\n");
    cliAddLearnedCommand("gadget", 3, 0);
    EXPECT_NE(helpFor({"gadget"}).find("\033[90marg arg \033[0m"), std::string::npos);
    // A container command counts as known through its subcommand rows.
    EXPECT_TRUE(cliHelpKnowsCommand("acl"));
}

TEST_F(CliHelp, Completion) {
    std::vector<std::string> c = cliCompletions("zrevrangeby");
    EXPECT_EQ(c, (std::vector<std::string>{"ZREVRANGEBYLEX", "ZREVRANGEBYSCORE"}));
    // After "help ", groups are candidates too, and the typed prefix is kept.
    c = cliCompletions("help  @str");
    EXPECT_EQ(c, (std::vector<std::string>{"help  @string", "help  @stream"}));
    c = cliCompletions("@str");
    EXPECT_TRUE(c.empty());
    c = cliCompletions("client li");
    EXPECT_EQ(c, (std::vector<std::string>{"CLIENT LIST"}));
}

TEST_F(CliHelp, HintTrimming) {
    struct Case {
        const char *params;
        int typed;
        bool space;
        const char *hint;
    } cases[] = {
        {"key", 0, false, " key"},
        {"key", 0, true, "key"},
        {"key value", 1, true, "value"},
        {"key value", 2, true, ""},
        {"key [key ...]", 1, true, "[key ...]"},
        {"key [key ...]", 5, true, "[key ...]"},  // an optional part is never trimmed
        {"a b c", 1, false, " b c"},
        {"", 3, true, ""},
    };
    for (const Case &c : cases) {
        hisds h = cliTrimHint(c.params, c.typed, c.space);
        EXPECT_EQ(std::string(h), c.hint) << c.params << " / " << c.typed;
        hi_sdsfree(h);
    }
}

TEST_F(CliHelp, HintsFollowTheLine) {
    struct Case {
        const char *line;
        const char *hint;  // null: none
    } cases[] = {
        {"GET", " key"}, {"get ", "key"}, {"set k ", "value [EX seconds|PX milliseconds|EXAT timestamp|PXAT milliseconds-timestamp|KEEPTTL] [NX|XX] [GET]"},
        {"client list", " [TYPE normal|master|replica|pubsub] [ID client-id [client-id ...]]"},
        {"nosuch ", nullptr}, {"", nullptr}, {"  ", nullptr},
    };
    for (const Case &c : cases) {
        hisds h = cliHint(c.line);
        if (c.hint == nullptr) {
            EXPECT_EQ(h, nullptr) << c.line;
        } else {
            ASSERT_NE(h, nullptr) << c.line;
            EXPECT_EQ(std::string(h), c.hint) << c.line;
        }
        hi_sdsfree(h);
    }
    pref.hints = 0;
    EXPECT_EQ(cliHint("GET"), nullptr);
    pref.hints = 1;
}

TEST_F(CliHelp, PromptText) {
    struct Case {
        const char *host;
        int port;
        const char *socket;
        int db;
        int multi;
        const char *prompt;
    } cases[] = {
        {"127.0.0.1", 6379, nullptr, 0, 0, "127.0.0.1:6379> "},
        {"127.0.0.1", 6379, nullptr, 2, 0, "127.0.0.1:6379[2]> "},
        {"127.0.0.1", 6379, nullptr, 2, 1, "127.0.0.1:6379[2](TX)> "},
        {"::1", 7000, nullptr, 0, 1, "[::1]:7000(TX)> "},
        {"h", 1, "/tmp/t.sock", 3, 0, "tamzo /tmp/t.sock[3]> "},
    };
    for (const Case &c : cases) {
        hi_sdsfree(config.hostip);
        config.hostip = hi_sdsnew(c.host);
        config.hostport = c.port;
        config.hostsocket = c.socket;
        config.dbnum = c.db;
        config.in_multi = c.multi;
        cliRefreshPrompt();
        EXPECT_STREQ(config.prompt, c.prompt);
    }
    // Frozen during a debugging run; cut to the field's size otherwise.
    config.eval_ldb = 1;
    config.dbnum = 9;
    cliRefreshPrompt();
    EXPECT_STREQ(config.prompt, "tamzo /tmp/t.sock[3]> ");
    config.eval_ldb = 0;
    config.hostsocket = nullptr;
    hi_sdsfree(config.hostip);
    config.hostip = hi_sdsnew(std::string(300, 'h').c_str());
    cliRefreshPrompt();
    EXPECT_EQ(strlen(config.prompt), 127u);
}

TEST_F(CliHelp, RepeatCounts) {
    struct Case {
        std::vector<std::string> words;
        int result;
        long long count;
    } cases[] = {
        {{"3", "PING"}, 1, 3},
        {{"3"}, 0, 1},  // a lone number is a command
        {{"0", "PING"}, -1, 1},
        {{"-2", "PING"}, -1, 1},
        {{"99999999999999999999", "PING"}, -1, 1},
        {{"3x", "PING"}, 0, 1},
        {{"PING", "3"}, 0, 1},
        {{"+4", "PING"}, 1, 4},
    };
    for (Case &c : cases) {
        std::vector<char *> argv;
        for (std::string &w : c.words) argv.push_back(w.data());
        long long count = 0;
        EXPECT_EQ(cliParseRepeat((int)argv.size(), argv.data(), &count), c.result) << c.words[0];
        if (c.result >= 0) {
            EXPECT_EQ(count, c.count) << c.words[0];
        }
    }
}

TEST_F(CliHelp, SplittingLines) {
    int argc = 0;
    hisds *argv = cliSplitArgs("set \"a b\" 'c'", &argc);
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[1], "a b");
    hi_sdsfreesplitres(argv, argc);
    EXPECT_EQ(cliSplitArgs("get \"open", &argc), nullptr);

    // During a debugging run, Lua code after "e " or "eval " stays one word.
    config.eval_ldb = 1;
    argv = cliSplitArgs("e quarv.call('get', \"k\")", &argc);
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "e");
    EXPECT_STREQ(argv[1], "quarv.call('get', \"k\")");
    hi_sdsfreesplitres(argv, argc);
    argv = cliSplitArgs("eval return 1", &argc);
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "eval");
    EXPECT_STREQ(argv[1], "return 1");
    hi_sdsfreesplitres(argv, argc);
    argv = cliSplitArgs("print a b", &argc);
    EXPECT_EQ(argc, 3);
    hi_sdsfreesplitres(argv, argc);
}

TEST_F(CliHelp, DotfilePaths) {
    struct Case {
        const char *env;   // null: unset
        const char *home;  // null: unset
        const char *path;  // null: no file
    } cases[] = {
        {nullptr, "/home/u", "/home/u/.quarvcli_history"},
        {"", "/home/u", "/home/u/.quarvcli_history"},
        {"/tmp/h", "/home/u", "/tmp/h"},
        {"/dev/null", "/home/u", nullptr},
        {nullptr, "", nullptr},
        {nullptr, nullptr, nullptr},
    };
    const char *oldHome = getenv("HOME");
    std::string saved = oldHome ? oldHome : "";
    for (const Case &c : cases) {
        if (c.env) setenv("QUARVCLI_HISTFILE", c.env, 1);
        else unsetenv("QUARVCLI_HISTFILE");
        if (c.home) setenv("HOME", c.home, 1);
        else unsetenv("HOME");
        hisds p = getDotfilePath("QUARVCLI_HISTFILE", ".quarvcli_history");
        if (c.path == nullptr) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(p, c.path);
        }
        hi_sdsfree(p);
    }
    unsetenv("QUARVCLI_HISTFILE");
    if (oldHome) setenv("HOME", saved.c_str(), 1);
}

TEST_F(CliHelp, Preferences) {
    struct Case {
        std::vector<std::string> words;
        int interactive;
        int hints;
        const char *printed;
    } cases[] = {
        {{":set", "nohints"}, 1, 0, ""},
        {{":SET", "HINTS"}, 1, 1, ""},
        {{":set", "colour"}, 1, 1, "unknown tamzo-cli preference 'colour'\n"},
        {{":set", "colour"}, 0, 1, ".quarvclirc: unknown tamzo-cli preference 'colour'\n"},
        {{":get", "hints"}, 1, 1, "unknown tamzo-cli internal command ':get'\n"},
        {{":set"}, 0, 1, ".quarvclirc: unknown tamzo-cli internal command ':set'\n"},
    };
    for (Case &c : cases) {
        pref.hints = 1;
        std::vector<char *> argv;
        for (std::string &w : c.words) argv.push_back(w.data());
        testing::internal::CaptureStdout();
        cliSetPreferences(argv.data(), (int)argv.size(), c.interactive);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.words[0];
        EXPECT_EQ(pref.hints, c.hints) << c.words[0];
    }

    char path[] = "/tmp/cli-rc-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "\n:set nohints\n";
    setenv("QUARVCLI_RCFILE", path, 1);
    pref.hints = 1;
    cliLoadPreferences();
    EXPECT_EQ(pref.hints, 0);
    setenv("QUARVCLI_RCFILE", "/dev/null", 1);
    pref.hints = 1;
    cliLoadPreferences();
    EXPECT_EQ(pref.hints, 1);
    unsetenv("QUARVCLI_RCFILE");
    unlink(path);
}

}  // namespace
