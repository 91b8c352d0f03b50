#pragma once
// The configuration file: loading a configuration from a file, standard input and options,
// and CONFIG REWRITE, which writes the running configuration back over the file it came
// from.
//
// Thread safety: loading runs once at start-up on the main thread, before the server threads
// exist; directives only record values, which start-up brings into service afterwards. Any
// bad line ends the process with status 1 after the fatal configuration report on standard
// error. A rewrite runs at start-up or under the global lock.

#include "config.h"
#include "dict.h"
#include "sds.h"

// Nested include files deeper than this are a configuration error, so a file that includes
// itself ends in the report instead of exhausting the stack.
#define CONFIG_MAX_INCLUDE_DEPTH 16

// The file (or none), then standard input when `config_from_stdin`, then `options`, joined
// and parsed as one text. A file that cannot be opened ends the process.
void loadServerConfig(char *filename, char config_from_stdin, char *options);
// Parses a whole text; returns only when every line was accepted.
void loadServerConfigFromString(char *config);
// The fatal configuration report for `line` (read at `linenum`) refused with `err`, on
// standard error; ends the process with status 1.
[[noreturn]] void configLoadFatal(int linenum, const char *line, const char *err);

// Writes the current settings into `path`, keeping the old file's comments, unknown lines
// and order; `force_all` writes every setting, defaults included. The new text replaces the
// old file through a synced temporary file and one rename, keeping the old file's mode.
// C_OK, or C_ERR with errno set and the old file untouched.
int rewriteConfig(char *path, int force_all);

// Line placement of CONFIG REWRITE; line ownership passes to the callee.
void rewriteConfigRewriteLine(rewriteConfigState *state, const char *option, sds line, int force);
void rewriteConfigMarkAsProcessed(rewriteConfigState *state, const char *option);

// The line-placing state of one rewrite, filled from the old file; null on a read error
// other than a missing file. Freed with rewriteConfigReleaseState.
rewriteConfigState *rewriteConfigReadOldFile(const char *path);
sds rewriteConfigGetContentFromState(rewriteConfigState *state);
void rewriteConfigRemoveOrphaned(rewriteConfigState *state);
void rewriteConfigReleaseState(rewriteConfigState *state);
int rewriteConfigOverwriteFile(const char *configfile, sds content);

extern dictType optionSetDictType, optionToLineDictType;
