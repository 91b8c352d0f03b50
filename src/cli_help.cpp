/*
 * Backs the interactive prompt with one in-memory list of help entries, which the help text, the
 * completions, the hints and the check for known commands scan from front to back. cliInitHelp has
 * to run before them, as an empty list simply yields no matches. Commands learned from the server
 * are appended to the same list and so turn up in all of these lookups. The rest turns `config`
 * into the prompt text, splits typed lines and applies preferences, whose hints switch decides
 * whether cliHint answers at all.
 */
#include "cli_help.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_options.h"

namespace {

// The position in this array is the group number stored in the help rows, so the order must stay
// in step with the table; a group added in the middle would relabel the rows after it.
const char *commandGroups[] = {"generic", "string",       "list",    "set",        "sorted_set", "hash",
                               "pubsub",  "transactions", "connection", "server", "scripting",  "hyperloglog",
                               "cluster", "geo",          "stream",  "replication"};
constexpr int kGroups = sizeof(commandGroups) / sizeof(commandGroups[0]);

#include "cli_helptable.inc"

// Allocated once and never freed: the entries live for the whole run, and a vector with
// static storage would free its array at exit while the strings it points at stay allocated.
std::vector<helpEntry> &g_helpEntries = *new std::vector<helpEntry>();

// `full` keeps the whole name for completion and `argv` its separate words for matching, so a
// two-word command has argc 2. `org` is stored as a bare pointer, so the row must live as long as
// the entry.
helpEntry makeEntry(int type, const char *full, const commandHelp *org) {
    helpEntry e{};
    e.type = type;
    e.full = hi_sdsnew(full);
    e.argv = hi_sdssplitargs(full, &e.argc);
    e.org = org;
    return e;
}

// Takes the address of the string because each append may move it; the caller's pointer has to be
// replaced every time.
void appendCommandHelp(hisds *out, const commandHelp *help, int group) {
    *out = hi_sdscatprintf(*out, "\r\n  \033[1m%s\033[0m \033[90m%s\033[0m\r\n", help->name, help->params);
    *out = hi_sdscatprintf(*out, "  \033[33msummary:\033[0m %s\r\n", help->summary);
    *out = hi_sdscatprintf(*out, "  \033[33msince:\033[0m %s\r\n", help->since);
    if (group) *out = hi_sdscatprintf(*out, "  \033[33mgroup:\033[0m %s\r\n", commandGroups[help->group]);
}

}  // namespace

void cliInitHelp() {
    // A later call must not add the groups and rows a second time, which would double every
    // completion and help text.
    if (!g_helpEntries.empty()) return;
    // Covers the groups and table rows only. A learned command can still make the vector
    // reallocate, so don't hold a reference to an entry across cliAddLearnedCommand.
    g_helpEntries.reserve(kGroups + sizeof(commandHelpTable) / sizeof(commandHelpTable[0]));
    for (int i = 0; i < kGroups; i++) {
        hisds full = hi_sdscatprintf(hi_sdsempty(), "@%s", commandGroups[i]);
        g_helpEntries.push_back(makeEntry(CLI_HELP_GROUP, full, nullptr));
        hi_sdsfree(full);
    }
    // The loop variable must stay a reference: its address is kept in the entry, and a copy would
    // be gone after the iteration.
    for (const commandHelp &row : commandHelpTable) g_helpEntries.push_back(makeEntry(CLI_HELP_COMMAND, row.name, &row));
}

const std::vector<helpEntry> &cliHelpEntries() { return g_helpEntries; }

bool cliHelpKnowsCommand(const char *name) {
    for (const helpEntry &e : g_helpEntries)
        if (e.argc > 0 && strcasecmp(e.argv[0], name) == 0) return true;
    return false;
}

// The arity counts the command name, and a negative one means "at least that many". With arity -3
// and firstkey 1, args starts at 2, "key " uses one, one "arg " follows, and the synopsis becomes
// "key arg ...options...".
void cliAddLearnedCommand(const char *name, long long arity, long long firstkey) {
    hisds upper = hi_sdsnew(name);
    hi_sdstoupper(upper);
    hisds params = hi_sdsempty();
    long long args = llabs(arity) - 1;
    if (firstkey == 1) {
        params = hi_sdscat(params, "key ");
        args--;
    }
    while (args-- > 0) params = hi_sdscat(params, "arg ");
    if (arity < 0) params = hi_sdscat(params, "...options...");
    // The row takes over `upper` and `params`, so neither is freed here; the entry gets its own
    // duplicates below.
    const commandHelp *row = new commandHelp{upper, params, "Help not available", 0, "not known"};
    helpEntry e{};
    e.type = CLI_HELP_COMMAND;
    e.argc = 1;
    e.argv = static_cast<hisds *>(hi_malloc(sizeof(hisds)));
    e.argv[0] = hi_sdsdup(upper);
    e.full = hi_sdsdup(upper);
    e.org = row;
    g_helpEntries.push_back(e);
}

hisds cliHelpText(int argc, char **argv) {
    hisds out = hi_sdsempty();
    if (argc == 0) {
        hisds version = cliVersion();
        out = hi_sdscatprintf(out,
                              "tamzo-cli %s\n"
                              "To get help about Tamzo commands type:\n"
                              "      \"help @<group>\" to get a list of commands in <group>\n"
                              "      \"help <command>\" for help on <command>\n"
                              "      \"help <tab>\" to get a list of possible help topics\n"
                              "      \"quit\" to exit\n"
                              "\n"
                              "To set tamzo-cli preferences:\n"
                              "      \":set hints\" enable online hints\n"
                              "      \":set nohints\" disable online hints\n"
                              "Set your preferences in ~/.quarvclirc\n",
                              version);
        hi_sdsfree(version);
        return out;
    }
    int group = -1;
    if (argv[0][0] == '@') {
        for (int i = 0; i < kGroups; i++)
            if (strcasecmp(argv[0] + 1, commandGroups[i]) == 0) group = i;
    }
    // An unknown group leaves `group` at -1, so nothing matches and only the closing blank line is
    // returned.
    for (const helpEntry &e : g_helpEntries) {
        if (e.type != CLI_HELP_COMMAND) continue;
        if (argv[0][0] == '@') {
            if (group >= 0 && e.org->group == group) appendCommandHelp(&out, e.org, 0);
            continue;
        }
        // Typed words are matched as a prefix of the entry's words, so one word lists every
        // command that starts with it. Skipping shorter entries also keeps e.argv[j] within
        // bounds.
        if (e.argc < argc) continue;
        bool match = true;
        for (int j = 0; j < argc && match; j++) match = strcasecmp(e.argv[j], argv[j]) == 0;
        if (match) appendCommandHelp(&out, e.org, 1);
    }
    return hi_sdscat(out, "\r\n");
}

void cliOutputHelp(int argc, char **argv) {
    hisds text = cliHelpText(argc, argv);
    fwrite(text, hi_sdslen(text), 1, stdout);
    hi_sdsfree(text);
}

// After "help " the group names become candidates too, and the typed prefix with its spaces is put
// back in front of each match: "help @str" gives "help @string". With nothing typed after it, the
// compared length is 0 and every entry matches.
std::vector<std::string> cliCompletions(const char *buf) {
    std::vector<std::string> out;
    int mask = CLI_HELP_COMMAND;
    size_t start = 0;
    if (strncasecmp(buf, "help ", 5) == 0) {
        mask |= CLI_HELP_GROUP;
        start = 5;
        while (buf[start] == ' ') start++;
    }
    const char *typed = buf + start;
    size_t typedLen = strlen(typed);
    for (const helpEntry &e : g_helpEntries) {
        if (!(e.type & mask)) continue;
        if (strncasecmp(typed, e.full, typedLen) != 0) continue;
        out.push_back(std::string(buf, start) + e.full);
    }
    return out;
}

// Drops characters from the front and counts a word as gone at each space. "key value [EX
// seconds]" with one typed argument leaves "value [EX seconds]". An opening bracket stops the
// trimming, so optional parts stay visible however many arguments follow.
hisds cliTrimHint(const char *params, int typedArgs, bool endsWithSpace) {
    hisds hint = hi_sdsnew(params);
    int toremove = typedArgs;
    while (toremove > 0 && hi_sdslen(hint) > 0 && hint[0] != '[') {
        if (hint[0] == ' ') toremove--;
        hi_sdsrange(hint, 1, -1);
    }
    if (!endsWithSpace) {
        hisds spaced = hi_sdsnew(" ");
        spaced = hi_sdscatsds(spaced, hint);
        hi_sdsfree(hint);
        hint = spaced;
    }
    return hint;
}

hisds cliHint(const char *buf) {
    if (!pref.hints) return nullptr;
    int argc = 0;
    hisds *argv = hi_sdssplitargs(buf, &argc);
    // The splitter returns null for unbalanced quotes, which is normal while an argument is still
    // being typed.
    if (argv == nullptr) return nullptr;
    if (argc == 0) {
        hi_sdsfreesplitres(argv, argc);
        return nullptr;
    }
    size_t len = strlen(buf);
    bool endsWithSpace = len > 0 && buf[len - 1] == ' ';
    hisds hint = nullptr;
    for (const helpEntry &e : g_helpEntries) {
        if (!(e.type & CLI_HELP_COMMAND)) continue;
        // The first word finds one-word commands with arguments behind them; comparing the whole
        // line also finds a name of several words.
        if (strcasecmp(argv[0], e.full) == 0 || strcasecmp(buf, e.full) == 0) {
            hint = cliTrimHint(e.org->params, argc - 1, endsWithSpace);
            break;
        }
    }
    hi_sdsfreesplitres(argv, argc);
    return hint;
}

void cliRefreshPrompt() {
    if (config.eval_ldb) return;
    hisds prompt = hi_sdsempty();
    if (config.hostsocket != nullptr) {
        prompt = hi_sdscatprintf(prompt, "tamzo %s", config.hostsocket);
    } else {
        char addr[256];
        // A colon in the host means an IPv6 address, which needs brackets to keep the port apart:
        // "::1" and 7000 give "[::1]:7000".
        if (strchr(config.hostip, ':') != nullptr)
            snprintf(addr, sizeof(addr), "[%s]:%d", config.hostip, config.hostport);
        else
            snprintf(addr, sizeof(addr), "%s:%d", config.hostip, config.hostport);
        prompt = hi_sdscat(prompt, addr);
    }
    if (config.dbnum) prompt = hi_sdscatprintf(prompt, "[%i]", config.dbnum);
    if (config.in_multi) prompt = hi_sdscat(prompt, "(TX)");
    prompt = hi_sdscat(prompt, "> ");
    snprintf(config.prompt, sizeof(config.prompt), "%s", prompt);
    hi_sdsfree(prompt);
}

int cliParseRepeat(int argc, char **argv, long long *count) {
    *count = 1;
    if (argc < 2 || argv[0][0] == '\0') return 0;
    const char *p = argv[0];
    if (*p == '-' || *p == '+') p++;
    if (*p == '\0') return 0;
    // Checked by hand because strtoll would accept "5x" as 5; such a word returns 0 and stays part
    // of the command, while "-5" passes here and is refused below as -1.
    for (; *p; p++)
        if (*p < '0' || *p > '9') return 0;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old ERANGE would be
    // misread.
    errno = 0;
    long long v = strtoll(argv[0], nullptr, 10);
    if (errno == ERANGE || v <= 0) return -1;
    *count = v;
    return 1;
}

hisds *cliSplitArgs(const char *line, int *argc) {
    // The rest of the line stays one argument, with its quotes and spaces untouched. For "e 1 +
    // 2", elen is 1 and the second word is the 5 bytes "1 + 2".
    if (config.eval_ldb && (strstr(line, "eval ") == line || strstr(line, "e ") == line)) {
        hisds *argv = static_cast<hisds *>(hi_malloc(sizeof(hisds) * 2));
        *argc = 2;
        int len = (int)strlen(line);
        int elen = line[1] == ' ' ? 1 : 4;
        argv[0] = hi_sdsnewlen(line, elen);
        argv[1] = hi_sdsnewlen(line + elen + 1, len - elen - 1);
        return argv;
    }
    return hi_sdssplitargs(line, argc);
}

hisds getDotfilePath(const char *envoverride, const char *dotfilename) {
    const char *path = getenv(envoverride);
    // An empty variable counts as unset and falls through to HOME.
    if (path != nullptr && *path != '\0') {
        if (strcmp(path, "/dev/null") == 0) return nullptr;
        return hi_sdsnew(path);
    }
    const char *home = getenv("HOME");
    if (home == nullptr || *home == '\0') return nullptr;
    return hi_sdscatprintf(hi_sdsempty(), "%s/%s", home, dotfilename);
}

// Needs at least one word in argv, as argv[0] is read before argc is tested.
void cliSetPreferences(char **argv, int argc, int interactive) {
    const char *where = interactive ? "" : ".quarvclirc: ";
    if (strcasecmp(argv[0], ":set") != 0 || argc < 2) {
        printf("%sunknown tamzo-cli internal command '%s'\n", where, argv[0]);
        return;
    }
    if (strcasecmp(argv[1], "hints") == 0) pref.hints = 1;
    else if (strcasecmp(argv[1], "nohints") == 0) pref.hints = 0;
    else printf("%sunknown tamzo-cli preference '%s'\n", where, argv[1]);
}

void cliLoadPreferences() {
    hisds path = getDotfilePath("QUARVCLI_RCFILE", ".quarvclirc");
    if (path == nullptr) return;
    FILE *fp = fopen(path, "r");
    hi_sdsfree(path);
    if (fp == nullptr) return;
    char buf[1024];
    while (fgets(buf, sizeof(buf), fp) != nullptr) {
        int argc = 0;
        hisds *argv = hi_sdssplitargs(buf, &argc);
        // Blank lines and lines with unbalanced quotes are skipped silently; a blank one still
        // returns an array that has to be freed.
        if (argv != nullptr && argc > 0) cliSetPreferences(argv, argc, 0);
        if (argv != nullptr) hi_sdsfreesplitres(argv, argc);
    }
    fclose(fp);
}
