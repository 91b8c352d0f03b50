#pragma once
// tamzo-cli: the command-line client. This unit owns the one blocking connection
// (`context`): connecting over TCP, a Unix socket or TLS with AUTH, SELECT and HELLO 3;
// sending a command one or more times and printing its replies; following MOVED and ASK
// with -c; the one-shot command path; the interactive prompt (GNU readline) with help,
// completion, hints and history; and the program's entry, which picks exactly one mode.
// Every mode ends the process itself.
//
// Thread rules: single-threaded. The shared core's hooks (assertion, panic, stack trace,
// bucket-array release) are the client's own, installed first thing in main.

#include "hiquarv.h"

// cliConnect flags.
#define CC_FORCE (1 << 0)
#define CC_QUIET (1 << 1)

extern quarvContext *context;

int cliConnect(int flags);
int cliAuth(quarvContext *ctx, const char *user, const char *auth);
int cliSelect();
int cliSwitchProto();
int cliSendAsking();
void cliPrintContextError();
// Sends the command and returns its reply; reconnects (to the same endpoint, with AUTH,
// SELECT and HELLO 3 again) while the connection is lost. Never null.
quarvReply *reconnectingQuarvCommand(quarvContext *c, const char *fmt, ...);
int issueCommandRepeat(int argc, char **argv, long long repeat);
int issueCommand(int argc, char **argv);
int cliSendCommand(int argc, char **argv, long long repeat);
int cliReadReply(int output_raw_strings);
int noninteractive(int argc, char **argv);
// Reads one line with masked input; null at end of input.
char *askPassword(const char *prompt);
void cliIntegrateHelp();
// The prompt loop; returns only for "restart" during a debugging run.
void repl();
