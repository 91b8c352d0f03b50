#pragma once
// The command-line client's prompt helpers: the built-in help table and its groups, the
// help text, tab-completion candidates, inline argument hints, the prompt text, repeat
// counts, line splitting, the dot-file paths and the preferences file.
//
// The help entries are built once (cliInitHelp) when the prompt starts, grown by the
// commands the server reports (cliAddLearnedCommand), and never freed.
//
// Thread rules: single-threaded; reads and writes `config` and `pref`.

#include <string>
#include <vector>

#include "alloc.h"
#include "hisds.h"

#define CLI_HELP_COMMAND 1
#define CLI_HELP_GROUP 2

struct commandHelp {
    const char *name;
    const char *params;
    const char *summary;
    int group;
    const char *since;
};

struct helpEntry {
    int type;
    int argc;
    hisds *argv;
    hisds full;
    const commandHelp *org;
};

// The 16 groups first, then one entry per table row, then the learned commands.
void cliInitHelp();
const std::vector<helpEntry> &cliHelpEntries();
// True when some entry's first word is `name` (any case).
bool cliHelpKnowsCommand(const char *name);
// A command the server reported that the table lacks: params built from its arity and
// first key position, "Help not available", group 0, since "not known".
void cliAddLearnedCommand(const char *name, long long arity, long long firstkey);
// What "help" followed by these words prints.
hisds cliHelpText(int argc, char **argv);
void cliOutputHelp(int argc, char **argv);
// Completions of the whole line, in entry order.
std::vector<std::string> cliCompletions(const char *buf);
// The hint shown after the line, or null; trims one synopsis word per typed argument.
hisds cliHint(const char *buf);
// The synopsis left once `typedArgs` arguments are typed; a leading space unless the line
// ends with one.
hisds cliTrimHint(const char *params, int typedArgs, bool endsWithSpace);
// Rebuilds config.prompt; nothing while a debugging run is active.
void cliRefreshPrompt();
// The leading repeat count of a split line: 1 and *count set when argv[0] is a count
// (with at least two words), 0 when it is not one, -1 when it is zero, negative or out of
// range.
int cliParseRepeat(int argc, char **argv, long long *count);
// Splits a prompt line; during a debugging run "eval ..." and "e ..." give two words.
hisds *cliSplitArgs(const char *line, int *argc);
// The path of a dot file in the home directory, the environment variable's value
// overriding it ("/dev/null": no file); null when there is none. New string.
hisds getDotfilePath(const char *envoverride, const char *dotfilename);
void cliLoadPreferences();
void cliSetPreferences(char **argv, int argc, int interactive);
