/*
 * Runs the command-line client: main reads the options, enters a special mode if one was chosen,
 * and otherwise runs a script, sends one command or opens the prompt. Commands from the prompt and
 * from the arguments pass through issueCommandRepeat, which connects when needed, then
 * cliSendCommand, which sends and tracks session state, then cliReadReply, which prints the reply.
 * They share the global context and config. A cluster redirection travels back through flags in
 * config: cliReadReply stores the new address and sets them, and issueCommandRepeat reconnects and
 * sends the command again.
 */
#include "quarv-cli.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// readline's headers use FILE without including stdio.
#include <readline/history.h>
#include <readline/readline.h>

#include "anet.h"
#include "cli_cluster.h"
#include "cli_cluster_tools.h"
#include "cli_common.h"
#include "cli_eval.h"
#include "cli_format.h"
#include "cli_help.h"
#include "cli_info.h"
#include "cli_keyscan.h"
#include "cli_latency.h"
#include "cli_options.h"
#include "cli_pipe.h"
#include "cli_replication.h"
#include "corehooks.h"
#include "hiquarv_ssl.h"
#include "motd.h"
#include "mt19937-64.h"
#include "zmalloc.h"

// The current connection, or null when there is none. cliConnect, reconnectingQuarvCommand and
// cliReadReply may free or replace it, so a copy of the pointer must not be kept across calls to
// them.
quarvContext *context = nullptr;

namespace {

// Shared-core hooks of this program: no crash report, no log file.
void cliAssertFailed(const char *estr, const char *file, int line) {
    fprintf(stderr, "=== ASSERTION FAILED ===");
    fprintf(stderr, "==> %s:%d '%s' is not true", file, line, estr);
    fflush(stderr);
    abort();
}

void cliPanic(const char *, int, const char *) { abort(); }

void cliLogStackTrace() { printf("\tFailed to generate stack trace\n"); }

// The client has no garbage collector: nobody else can be reading the old array.
void cliAsyncFreeDictTable(void *buckets) { zfree(buckets); }

bool isWord(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// Replies whose strings are printed exactly as received.
bool wantsRawStrings(int argc, char **argv) {
    // argv needs at least one word; the second is looked at only after argc has been tested.
    const char *cmd = argv[0];
    if (isWord(cmd, "info") || isWord(cmd, "lolwut")) return true;
    if (argc >= 2) {
        if (isWord(cmd, "debug") && (isWord(argv[1], "htstats") || isWord(argv[1], "htstats-key"))) return true;
        if (isWord(cmd, "memory") && (isWord(argv[1], "malloc-stats") || isWord(argv[1], "doctor"))) return true;
        if (isWord(cmd, "client") && (isWord(argv[1], "list") || isWord(argv[1], "info"))) return true;
        if (isWord(cmd, "proxy") && isWord(argv[1], "info")) return true;
    }
    // These forms count only without further words, while those above may be followed by more.
    if (argc == 2) {
        if (isWord(cmd, "cluster") && (isWord(argv[1], "nodes") || isWord(argv[1], "info"))) return true;
        if (isWord(cmd, "latency") && isWord(argv[1], "doctor")) return true;
    }
    if (argc == 3 && isWord(cmd, "latency") && isWord(argv[1], "graph")) return true;
    return false;
}

// "MOVED <slot> <host>:<port>" or "ASK ...": fills slot, host and port; false when a part
// is missing, so that the text is printed as an ordinary error.
bool parseRedirection(const char *text, int *slot, std::string *host, int *port) {
    // "MOVED 3999 h:6381" gives slot 3999, host "h" and port 6381. The outputs are written only
    // after every test has passed, so they stay untouched on false.
    const char *p = strchr(text, ' ');
    if (p == nullptr) return false;
    char *end = nullptr;
    long s = strtol(p + 1, &end, 10);
    if (end == p + 1 || *end != ' ') return false;
    const char *addr = end + 1;
    // The last colon separates the port, which leaves the colons inside an IPv6 address in the
    // host.
    const char *colon = strrchr(addr, ':');
    // Both an empty host and an empty port are refused, as there would be nothing to connect to.
    if (colon == nullptr || colon == addr || colon[1] == '\0') return false;
    *slot = (int)s;
    host->assign(addr, colon - addr);
    *port = atoi(colon + 1);
    return true;
}

// The caller owns the result and frees it with freeSdsArray. With quoted set, each argument must
// unquote to exactly one string.
hisds *getSdsArrayFromArgv(int argc, char **argv, int quoted) {
    hisds *res = static_cast<hisds *>(hi_malloc(sizeof(hisds) * (argc + 1)));
    for (int j = 0; j < argc; j++) {
        if (!quoted) {
            res[j] = hi_sdsnew(argv[j]);
            continue;
        }
        int count = 0;
        hisds *parts = hi_sdssplitargs(argv[j], &count);
        // Unbalanced quotes give null. An argument reading a b without quotes gives two parts and
        // an empty one gives none, and all three are refused. The strings built so far are then
        // released.
        if (parts == nullptr || count != 1) {
            if (parts) hi_sdsfreesplitres(parts, count);
            for (int k = 0; k < j; k++) hi_sdsfree(res[k]);
            hi_free(res);
            return nullptr;
        }
        // The part is duplicated because the split result is freed as a whole on the next line.
        res[j] = hi_sdsdup(parts[0]);
        hi_sdsfreesplitres(parts, count);
    }
    return res;
}

// Frees the strings and then the array, so argc must count every string, including one appended
// later. The prompt uses it for the words of its line too.
void freeSdsArray(hisds *argv, int argc) {
    for (int j = 0; j < argc; j++) hi_sdsfree(argv[j]);
    hi_free(argv);
}

quarvContext *connectEndpoint() {
    // A redirection names a host and port, so while one is being followed the Unix socket is
    // passed over. This works only while cluster_reissue_command is still set during the connect.
    if (config.hostsocket == nullptr || (config.cluster_mode && config.cluster_reissue_command))
        return quarvConnect(config.hostip, config.hostport);
    return quarvConnectUnix(config.hostsocket);
}

// ---- The prompt's line editor -------------------------------------------------------

bool g_masking = false;

// Draws the line, then the hint after it in grey with the cursor put back; while masking,
// one "*" per typed character instead of the line.
void cliDrawLine() {
    if (g_masking) {
        // Returns to the first column and erases the old line, so that deleted characters take
        // their stars with them.
        fprintf(rl_outstream, "\r\033[K%s", rl_display_prompt ? rl_display_prompt : "");
        for (int i = 0; i < rl_end; i++) fputc('*', rl_outstream);
        fflush(rl_outstream);
        return;
    }
    rl_redisplay();
    // A hint is drawn only behind the end of the line; with the cursor further left it would
    // overwrite the text after it.
    if (rl_point != rl_end) return;
    fputs("\033[K", rl_outstream);  // whatever hint an earlier state of the line left
    hisds hint = pref.hints ? cliHint(rl_line_buffer) : nullptr;
    if (hint != nullptr) {
        // The cursor moves back by the hint's length, 9 columns for a hint of 9 characters. An
        // empty hint is skipped because terminals read a move by 0 as a move by 1.
        if (hi_sdslen(hint) > 0) fprintf(rl_outstream, "\033[0;90m%s\033[0m\033[%zuD", hint, hi_sdslen(hint));
        hi_sdsfree(hint);
    }
    fflush(rl_outstream);
}

// Holds the matches between calls of completionGenerator, which readline asks for one match at a
// time until it returns null.
std::vector<std::string> g_completions;
size_t g_completionNext = 0;

char *completionGenerator(const char *, int state) {
    if (state == 0) {
        // State 0 starts a new completion. The matches are computed from the line up to the
        // cursor, not from the word readline passes in.
        g_completions = cliCompletions(std::string(rl_line_buffer, rl_point).c_str());
        g_completionNext = 0;
    }
    if (g_completionNext >= g_completions.size()) return nullptr;
    // readline frees each match it receives, so it is given its own malloc'ed copy.
    return strdup(g_completions[g_completionNext++].c_str());
}

char **completionCallback(const char *text, int, int) {
    // Keeps readline from falling back to file names when there are no matches.
    rl_attempted_completion_over = 1;
    rl_completion_append_character = '\0';
    rl_completion_suppress_append = 1;
    rl_completion_suppress_quote = 1;
    return rl_completion_matches(text, completionGenerator);
}

char g_noWordBreaks[] = "";

// Called by both askPassword and repl, so it may run twice in one process and its settings have to
// bear being repeated.
void setupLineEditor() {
    rl_readline_name = "tamzo-cli";
    rl_initialize();
    rl_redisplay_function = cliDrawLine;
    rl_attempted_completion_function = completionCallback;
    rl_completer_word_break_characters = g_noWordBreaks;
    rl_basic_word_break_characters = g_noWordBreaks;
    // Keeps the matches in the order cliCompletions returned them; readline would otherwise sort
    // them.
    rl_sort_completion_matches = 0;
    rl_variable_bind("completion-ignore-case", "on");
    rl_bind_key('\t', rl_menu_complete);
}

// Filled in by repl before the interrupt handler is installed, since the handler restores the
// terminal from it.
struct termios g_savedTermios;

// Ctrl-C at the prompt ends the client with status 0. The handler puts the terminal back
// itself (both calls are safe in a signal handler) rather than letting the line editor
// re-raise the signal, which a sanitizer may hold back while the prompt waits for input.
void exitOnInterrupt(int) {
    // Switches off bracketed paste, which readline may have turned on for the prompt, and moves to
    // a new line.
    static const char pasteOff[] = "\033[?2004l\r\n";
    if (write(STDOUT_FILENO, pasteOff, sizeof(pasteOff) - 1) < 0) {
        // Nothing to do: the process ends either way.
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
    // _exit skips exit handlers and stdio flushing, neither of which may run inside a signal
    // handler.
    _exit(0);
}

// Both commands carry passwords in their arguments. The caller passes the words after a repeat
// count, so a counted AUTH is recognised as well.
bool excludedFromHistory(int argc, char **argv) {
    if (argc == 0) return false;
    if (isWord(argv[0], "auth")) return true;
    return argc > 1 && isWord(argv[0], "acl") && isWord(argv[1], "setuser");
}

// Writes the history with mode 0600 for a new file; an existing file keeps a mode no
// wider than it had.
void saveHistory(const char *path) {
    struct stat st;
    // Has to be asked before the write, which creates the file and would make it look as if it had
    // always existed.
    bool existed = stat(path, &st) == 0 && S_ISREG(st.st_mode);
    if (write_history(path) != 0) return;
    // Masking can only remove bits: a file with mode 0644 ends up with 0600.
    if (existed) chmod(path, st.st_mode & 0600);
    else chmod(path, 0600);
}

}  // namespace

// ---- Connection ----------------------------------------------------------------------

void cliPrintContextError() {
    // Does nothing without a context, so it can be called after a failed connect, which leaves the
    // pointer null.
    if (context == nullptr) return;
    fprintf(stderr, "Error: %s\n", context->errstr);
}

namespace {

// The reply of a connection set-up command, freed here: none is an I/O error, an error reply
// is printed as "<what> failed: <error>". 0 when the command succeeded.
int cliSetupReply(void *pv, const char *what) {
    quarvReply *reply = static_cast<quarvReply *>(pv);
    if (reply == nullptr) {
        fprintf(stderr, "\nI/O error\n");
        return -1;
    }
    int result = 0;
    if (reply->type == QUARV_REPLY_ERROR) {
        result = -1;
        fprintf(stderr, "%s failed: %s\n", what, reply->str);
    }
    freeReplyObject(reply);
    return result;
}

}  // namespace

int cliAuth(quarvContext *ctx, const char *user, const char *auth) {
    // Without a password nothing is sent and the step counts as done.
    if (auth == nullptr) return 0;
    return cliSetupReply(user == nullptr ? quarvCommand(ctx, "AUTH %s", auth) : quarvCommand(ctx, "AUTH %s %s", user, auth),
                         "AUTH");
}

int cliSelect() {
    // input_dbnum is the database the user wants, dbnum the one the connection is in. With 3
    // wanted on a fresh connection at 0, SELECT 3 is sent; when both are equal no command is
    // needed.
    if (config.input_dbnum == config.dbnum) return 0;
    char what[32];
    snprintf(what, sizeof(what), "SELECT %d", config.input_dbnum);
    if (cliSetupReply(quarvCommand(context, "SELECT %d", config.input_dbnum), what) != 0) return -1;
    // Recorded only after the server accepted, so that a refused SELECT leaves the two numbers
    // different and a later call tries again.
    config.dbnum = config.input_dbnum;
    cliRefreshPrompt();
    return 0;
}

int cliSwitchProto() { return cliSetupReply(quarvCommand(context, "HELLO 3"), "HELLO 3"); }

// ASKING covers just the next command on the connection, so nothing may be sent between this and
// the redirected command.
int cliSendAsking() {
    quarvReply *reply = static_cast<quarvReply *>(quarvCommand(context, "ASKING"));
    if (reply == nullptr) {
        fprintf(stderr, "\nI/O error\n");
        cliPrintContextError();
        return -1;
    }
    int result = 0;
    if (reply->type == QUARV_REPLY_ERROR) {
        result = -1;
        fprintf(stderr, "ASKING failed: %s\n", reply->str);
        cliPrintContextError();
    }
    freeReplyObject(reply);
    return result;
}

// Without CC_FORCE an open connection is kept as it is; with it the old one is closed first.
// CC_QUIET suppresses only the message about a failed connect. Returns 0, or -1 on failure.
int cliConnect(int flags) {
    if (context != nullptr && (flags & CC_FORCE)) {
        quarvFree(context);
        context = nullptr;
        // A new connection starts in database 0 and outside any transaction. Resetting dbnum here
        // is what makes cliSelect choose the wanted database again.
        config.dbnum = 0;
        config.in_multi = 0;
        cliRefreshPrompt();
    }
    if (context == nullptr || (flags & CC_FORCE)) {
        // The same condition as in connectEndpoint, used here to word the error message; the two
        // must change together.
        bool tcp = config.hostsocket == nullptr || (config.cluster_mode && config.cluster_reissue_command);
        context = connectEndpoint();
        if (!context->err && config.tls) {
            const char *err = nullptr;
            // A failure without a message is not handled here but falls through to the
            // context->err test below.
            if (cliSecureConnection(context, config.sslconfig, &err) == -1 && err != nullptr) {
                fprintf(stderr, "Could not negotiate a TLS connection: %s\n", err);
                quarvFree(context);
                context = nullptr;
                return -1;
            }
        }
        if (context->err) {
            if (!(flags & CC_QUIET)) {
                fprintf(stderr, "Could not connect to Tamzo at ");
                if (tcp)
                    fprintf(stderr, "%s:%d: %s\n", config.hostip, config.hostport, context->errstr);
                else
                    fprintf(stderr, "%s: %s\n", config.hostsocket, context->errstr);
            }
            quarvFree(context);
            context = nullptr;
            return -1;
        }
        char err[256];
        anetKeepAlive(err, context->fd, 15);
        // Credentials go first because a server that requires a password refuses the commands
        // after them. A failure in these three steps returns -1 with the connection still open,
        // unlike the failures above, so AUTH can still be typed at the prompt.
        if (cliAuth(context, config.user, config.auth) != 0) return -1;
        if (cliSelect() != 0) return -1;
        if (config.qsp3 && cliSwitchProto() != 0) return -1;
    }
    // Also reached when an existing connection was kept, so the handler is set on each successful
    // call.
    if (config.push_output) quarvSetPushCallback(context, cliPushHandler);
    return 0;
}

// Sends a command and, when the connection is lost, reconnects and sends it again until a reply
// arrives. The server may have run the command before the loss, so it should be one that can be
// repeated. The context passed in may be freed here; afterwards the caller has to use the global
// context.
quarvReply *reconnectingQuarvCommand(quarvContext *c, const char *fmt, ...) {
    serverAssert(!c->err);
    int tries = 0;
    quarvReply *reply = nullptr;
    while (true) {
        va_list ap;
        // Started anew on each pass, because a va_list cannot be read a second time once a call
        // has consumed it.
        va_start(ap, fmt);
        reply = static_cast<quarvReply *>(quarvvCommand(c, fmt, ap));
        va_end(ap);
        if (c->err == 0) break;
        // Reconnecting would not help against a reply that cannot be parsed, so this ends the
        // program instead of looping.
        if (c->err == QUARV_ERR_PROTOCOL) {
            fprintf(stderr, "Error: %s\n", c->errstr);
            exit(1);
        }
        if (reply != nullptr) freeReplyObject(reply);
        // Tries about once a second with no limit. The failed context is freed at the start of
        // each pass.
        do {
            printf("\r\033[0K");
            printf("Reconnecting... %d\r", ++tries);
            fflush(stdout);
            quarvFree(c);
            // The endpoint that was lost, so that a dropped Unix-socket or TLS connection is
            // not replaced by one to some other server.
            c = connectEndpoint();
            if (!c->err && config.tls) {
                const char *err = nullptr;
                if (cliSecureConnection(c, config.sslconfig, &err) == -1 && err != nullptr) {
                    fprintf(stderr, "TLS Error: %s\n", err);
                    exit(1);
                }
            }
            sleep(1);
        } while (c->err);
        // A new connection has neither the credentials nor the database of the old one.
        context = c;
        // cliSelect works on the global context and compares against dbnum, so both must describe
        // the new connection before it is called.
        config.dbnum = 0;
        if (cliAuth(c, config.user, config.auth) != 0 || cliSelect() != 0 ||
            (config.qsp3 && cliSwitchProto() != 0))
            exit(1);
        if (config.push_output) quarvSetPushCallback(c, cliPushHandler);
    }
    // Erases the "Reconnecting..." line, which ended in a carriage return instead of a newline.
    if (tries > 0) printf("\r\033[0K");
    context = c;
    return reply;
}

// Returns 0 when a reply was printed or a redirection noted, and -1 when an interactive client
// lost its connection. Other read failures end the process.
int cliReadReply(int output_raw_strings) {
    void *_reply = nullptr;
    if (quarvGetReply(context, &_reply) != QUARV_OK) {
        // A server that obeys SHUTDOWN closes the connection without replying, so the lost reply
        // counts as success. The context is null after this, and callers have to check it before
        // use.
        if (config.shutdown) {
            quarvFree(context);
            context = nullptr;
            return 0;
        }
        if (config.interactive) {
            // These errors mean the peer is gone. The error stays in the context, and
            // issueCommandRepeat reconnects when the next command finds it there.
            if ((context->err == QUARV_ERR_IO && (errno == ECONNRESET || errno == EPIPE)) ||
                context->err == QUARV_ERR_EOF)
                return -1;
        }
        cliPrintContextError();
        exit(1);
    }
    quarvReply *reply = static_cast<quarvReply *>(_reply);
    // The reply is freed before returning, so this is how cliSendCommand learns whether the
    // command failed.
    config.last_cmd_type = reply->type;

    if (config.cluster_mode && reply->type == QUARV_REPLY_ERROR &&
        (strncmp(reply->str, "MOVED ", 6) == 0 || strncmp(reply->str, "ASK ", 4) == 0)) {
        int slot = 0, port = 0;
        std::string host;
        if (parseRedirection(reply->str, &slot, &host, &port)) {
            // The address is replaced only after the text was parsed in full. The next connect,
            // and any later one, goes to the new node.
            hi_sdsfree(config.hostip);
            config.hostip = hi_sdsnewlen(host.data(), host.size());
            config.hostport = port;
            if (config.interactive) printf("-> Redirected to slot [%d] located at %s:%d\n", slot, config.hostip, port);
            config.cluster_reissue_command = 1;
            // MOVED needs just the new address; with ASK the target node accepts the command only
            // after ASKING.
            if (strncmp(reply->str, "ASK ", 4) == 0) config.cluster_send_asking = 1;
            cliRefreshPrompt();
            freeReplyObject(reply);
            return 0;
        }
    }

    // In this mode the error goes to stderr and the exit status is 1, so nothing is printed to
    // stdout.
    if (!config.interactive && config.set_errcode && reply->type == QUARV_REPLY_ERROR) {
        fprintf(stderr, "%s\n", reply->str);
        exit(1);
    }

    hisds out = cliFormatReply(reply, config.output, output_raw_strings);
    // Writes by length, so zero bytes in a raw reply do not cut the output short.
    fwrite(out, hi_sdslen(out), 1, stdout);
    fflush(stdout);
    hi_sdsfree(out);
    freeReplyObject(reply);
    return 0;
}

// Sends the command repeat times, or without end when repeat is negative, and follows what it does
// to the session. The words must be sds strings, since their lengths are read from the sds header.
// Returns -1 when the connection is missing or lost.
int cliSendCommand(int argc, char **argv, long long repeat) {
    const char *command = argv[0];
    config.shutdown = 0;  // a refused SHUTDOWN must not turn later lost replies into success

    // Answered locally and without a connection, except in a debugging session, where these words
    // are sent on to the server.
    if (!config.eval_ldb && (isWord(command, "help") || isWord(command, "?"))) {
        cliOutputHelp(argc - 1, argv + 1);
        return 0;
    }
    if (context == nullptr) return -1;

    int output_raw = wantsRawStrings(argc, argv) ? 1 : 0;
    if (isWord(command, "shutdown")) config.shutdown = 1;
    if (isWord(command, "monitor")) config.monitor_mode = 1;
    if (isWord(command, "subscribe") || isWord(command, "psubscribe")) config.pubsub_mode = 1;
    if (isWord(command, "sync") || isWord(command, "psync")) config.slave_mode = 1;

    // "yes" and "sync" arm the debugger for the next EVAL, and any other word disarms it.
    if (argc == 3 && isWord(argv[0], "script") && isWord(argv[1], "debug")) {
        config.enable_ldb_on_eval = isWord(argv[2], "yes") || isWord(argv[2], "sync");
        // The line that closes the run says whether its changes were rolled back: the
        // synchronous debugger keeps them.
        if (config.enable_ldb_on_eval) config.eval_ldb_sync = isWord(argv[2], "sync");
    }
    // From here the connection talks to the debugger, whose output is printed raw.
    if (isWord(command, "eval") && config.enable_ldb_on_eval) {
        config.eval_ldb = 1;
        config.output = OUTPUT_RAW;
    }

    // Passing explicit lengths lets arguments contain spaces and zero bytes.
    std::vector<size_t> argvlen(argc);
    for (int j = 0; j < argc; j++) argvlen[j] = hi_sdslen(argv[j]);

    // For a negative count the first test is enough and the counter is never lowered. A count of 3
    // gives three passes, 0 gives none.
    while (repeat < 0 || repeat-- > 0) {
        quarvAppendCommandArgv(context, argc, (const char **)argv, argvlen.data());
        if (config.monitor_mode) {
            while (config.monitor_mode) {
                if (cliReadReply(output_raw) != 0) exit(1);
                fflush(stdout);
            }
        }
        if (config.pubsub_mode) {
            if (config.output != OUTPUT_RAW) printf("Reading messages... (press Ctrl-C to quit)\n");
            // With no push handler set, messages pushed under the newer protocol come back as
            // ordinary replies, and the loop below prints them.
            quarvPushFn *previous = quarvSetPushCallback(context, nullptr);
            while (true) {
                if (cliReadReply(output_raw) != 0) exit(1);
                fflush(stdout);
                // A refused subscription is the way back out of the loop; lost connections end the
                // process in the line above.
                if (config.last_cmd_type == QUARV_REPLY_ERROR) break;
            }
            // cliReadReply may have set the context to null, so it is tested before the handler is
            // put back.
            if (context != nullptr) quarvSetPushCallback(context, config.push_output ? cliPushHandler : previous);
            config.pubsub_mode = 0;
            continue;
        }
        if (config.slave_mode) {
            printf("Entering replica output mode...  (press Ctrl-C to quit)\n");
            fflush(stdout);
            slaveMode();
            config.slave_mode = 0;
            return -1;  // the replication stream was lost
        }
        if (cliReadReply(output_raw) != 0) return -1;

        bool isError = config.last_cmd_type == QUARV_REPLY_ERROR;
        // Setting input_dbnum too makes a later reconnect return to this database.
        if (isWord(command, "select") && argc == 2 && !isError) {
            config.input_dbnum = config.dbnum = atoi(argv[1]);
            cliRefreshPrompt();
        } else if (isWord(command, "auth") && (argc == 2 || argc == 3)) {
            // Catches up on a SELECT that was refused before authentication: with database 3
            // wanted and dbnum still 0, SELECT 3 is sent now. If nothing is pending, no command
            // goes out.
            cliSelect();
        } else if (isWord(command, "multi") && argc == 1 && !isError) {
            config.in_multi = 1;
            // A SELECT inside the transaction is merely queued, yet its reply is no error and
            // changes dbnum at once. This keeps the number to go back to.
            config.pre_multi_dbnum = config.dbnum;
            cliRefreshPrompt();
        } else if (isWord(command, "exec") && argc == 1 && config.in_multi) {
            config.in_multi = 0;
            // A nil or error reply means the queued commands did not run. After MULTI in database
            // 0, a queued SELECT 5 and a failed EXEC, the number returns from 5 to 0.
            if (isError || config.last_cmd_type == QUARV_REPLY_NIL)
                config.input_dbnum = config.dbnum = config.pre_multi_dbnum;
            cliRefreshPrompt();
        } else if (isWord(command, "discard") && argc == 1 && !isError) {
            config.in_multi = 0;
            config.input_dbnum = config.dbnum = config.pre_multi_dbnum;
            cliRefreshPrompt();
        }
        // Leaves the remaining passes undone and returns 0; issueCommandRepeat sees the flag and
        // carries on at the new node.
        if (config.cluster_reissue_command) break;
        if (config.interval) usleep((useconds_t)config.interval);
        fflush(stdout);
    }
    return 0;
}

// Connects if necessary, sends the command and follows redirections until one node has answered
// it. There is no limit on the number of redirections. Returns 0, or -1 when connecting or sending
// failed.
int issueCommandRepeat(int argc, char **argv, long long repeat) {
    while (true) {
        if (config.cluster_reissue_command || context == nullptr || context->err == QUARV_ERR_IO ||
            context->err == QUARV_ERR_EOF) {
            if (cliConnect(CC_FORCE) != 0) {
                cliPrintContextError();
                // Drops the redirection, so that the next command does not treat itself as the
                // repeat of this one.
                config.cluster_reissue_command = 0;
                return -1;
            }
        }
        // Cleared only after cliConnect, because connectEndpoint reads the flag to choose the
        // redirected address over a Unix socket.
        config.cluster_reissue_command = 0;
        if (config.cluster_send_asking) {
            // Cleared before sending, so that a failure does not leave an ASKING behind for some
            // later command.
            config.cluster_send_asking = 0;
            if (context == nullptr) return -1;
            if (cliSendAsking() != 0) return -1;
        }
        if (cliSendCommand(argc, argv, repeat) != 0) {
            cliPrintContextError();
            return -1;
        }
        // After a redirection the command goes once to the new node: the repetitions
        // were cut where the redirection came.
        if (config.cluster_mode && config.cluster_reissue_command) {
            repeat = 1;
            continue;
        }
        return 0;
    }
}

int issueCommand(int argc, char **argv) { return issueCommandRepeat(argc, argv, config.repeat); }

int noninteractive(int argc, char **argv) {
    hisds *sdsArgv = getSdsArrayFromArgv(argc, argv, config.quoted_input);
    if (sdsArgv == nullptr) {
        printf("Invalid quoted string\n");
        return 1;
    }
    if (config.stdinarg) {
        // The text read from stdin becomes the last argument, and counting it in argc lets
        // freeSdsArray release it too.
        sdsArgv = static_cast<hisds *>(hi_realloc(sdsArgv, sizeof(hisds) * (argc + 1)));
        sdsArgv[argc] = readArgFromStdin();
        argc++;
    }
    int retval = issueCommand(argc, sdsArgv);
    freeSdsArray(sdsArgv, argc);
    // main returns this value, so a -1 appears to the shell as exit status 255.
    return retval;
}

// ---- The prompt ----------------------------------------------------------------------

char *askPassword(const char *prompt) {
    setupLineEditor();
    // Masking is on only while this line is read, as cliDrawLine looks at the flag on each redraw.
    // The caller receives the malloc'ed line, or null at end of input.
    g_masking = true;
    char *line = readline(prompt);
    g_masking = false;
    if (line != nullptr) {
        fputc('\n', rl_outstream);
        fflush(rl_outstream);
    }
    return line;
}

void cliIntegrateHelp() {
    // During a debugging run the connection belongs to the debugger: COMMAND would reach it.
    if (config.eval_ldb) return;
    // Quiet because main has already tried to connect and reported a failure; the prompt then
    // opens with the built-in help alone.
    if (cliConnect(CC_QUIET) == -1) return;
    quarvReply *reply = static_cast<quarvReply *>(quarvCommand(context, "COMMAND"));
    if (reply == nullptr || reply->type != QUARV_REPLY_ARRAY) {
        if (reply) freeReplyObject(reply);
        return;
    }
    for (size_t i = 0; i < reply->elements; i++) {
        quarvReply *entry = reply->element[i];
        // The second and fourth elements are the arity and the position of the first key. A
        // malformed entry ends the loop, and commands learned before it are kept.
        if (entry->type != QUARV_REPLY_ARRAY || entry->elements < 4 || entry->element[0]->type != QUARV_REPLY_STRING ||
            entry->element[1]->type != QUARV_REPLY_INTEGER || entry->element[3]->type != QUARV_REPLY_INTEGER)
            break;
        const char *name = entry->element[0]->str;
        // Built-in help entries take precedence; only commands unknown to them are added.
        if (cliHelpKnowsCommand(name)) continue;
        cliAddLearnedCommand(name, entry->element[1]->integer, entry->element[3]->integer);
    }
    freeReplyObject(reply);
}

// Reads lines until end of input, quit or exit, each of which ends the process. Returning to the
// caller happens only for restart in a debugging run.
void repl() {
    cliInitHelp();
    cliIntegrateHelp();
    // From now on a lost connection makes cliReadReply return -1 instead of ending the process.
    config.interactive = 1;
    bool terminal = isatty(fileno(stdin));
    hisds historyPath = nullptr;
    // Piped input gets no line editor, history, preferences or interrupt handler, and no prompt is
    // printed.
    if (terminal) {
        setupLineEditor();
        using_history();
        historyPath = getDotfilePath("QUARVCLI_HISTFILE", ".quarvcli_history");
        if (historyPath != nullptr) read_history(historyPath);
        cliLoadPreferences();
        // Saved before the editor changes the terminal and before the handler that needs it can
        // run.
        tcgetattr(STDIN_FILENO, &g_savedTermios);
        // Keeps readline from putting its own SIGINT handler in front of the one installed on the
        // next line.
        rl_catch_signals = 0;
        signal(SIGINT, exitOnInterrupt);
    }
    cliRefreshPrompt();

    char *plain = nullptr;
    size_t plainCap = 0;
    while (true) {
        char *line;
        if (terminal) {
            line = readline(context ? config.prompt : "not connected> ");
        } else {
            ssize_t n = getline(&plain, &plainCap, stdin);
            if (n < 0) {
                line = nullptr;
            } else {
                if (n > 0 && plain[n - 1] == '\n') plain[--n] = '\0';
                // Copied so that line can be freed in the same way whether it came from here or
                // from readline; plain is reused by getline.
                line = strdup(plain);
            }
        }
        if (line == nullptr) exit(0);
        if (line[0] == '\0') {
            free(line);
            continue;
        }

        long long start = mstime();
        int argc = 0;
        hisds *argv = cliSplitArgs(line, &argc);
        long long repeat = 1;
        int skip = 0;
        if (argv != nullptr) {
            // Yields the number of leading words that form a repeat count. For "3 ping" skip is 1
            // and repeat 3, so the command starts at argv + 1.
            int parsed = cliParseRepeat(argc, argv, &repeat);
            if (parsed < 0) {
                fputs("Invalid tamzo-cli repeat command option value.\n", stdout);
                freeSdsArray(argv, argc);
                free(line);
                continue;
            }
            skip = parsed;
        }
        // A line whose quotes do not balance is kept too, so that it can be recalled and
        // corrected.
        if (terminal && (argv == nullptr || !excludedFromHistory(argc - skip, argv + skip))) {
            add_history(line);
            if (historyPath != nullptr) saveHistory(historyPath);
        }
        if (argv == nullptr) {
            printf("Invalid argument(s)\n");
            free(line);
            continue;
        }
        // The line held nothing but blanks; argv is an empty array that still has to be freed, and
        // argv[0] must not be read.
        if (argc == 0) {
            freeSdsArray(argv, argc);
            free(line);
            continue;
        }

        if (isWord(argv[0], "quit") || isWord(argv[0], "exit")) exit(0);
        if (argv[0][0] == ':') {
            cliSetPreferences(argv, argc, 1);
        } else if (isWord(argv[0], "restart")) {
            if (config.eval) {
                config.eval_ldb = 1;
                config.output = OUTPUT_RAW;
                // Returning skips the end of the loop, so everything it would have freed is
                // released here, along with the buffers that outlive a single line.
                freeSdsArray(argv, argc);
                free(line);
                free(plain);
                if (historyPath != nullptr) hi_sdsfree(historyPath);
                return;
            }
            printf("Use 'restart' only in Lua debugging mode.");
            fflush(stdout);
        } else if (argc == 3 && isWord(argv[0], "connect")) {
            hi_sdsfree(config.hostip);
            // Duplicated because argv is freed at the end of this pass. If the connect fails, the
            // context is null and the prompt reads "not connected> ".
            config.hostip = hi_sdsdup(argv[1]);
            config.hostport = atoi(argv[2]);
            cliRefreshPrompt();
            cliConnect(CC_FORCE);
        } else if (argc == 1 && isWord(argv[0], "clear")) {
            if (terminal) rl_clear_screen(0, 0);
            else printf("\033[H\033[2J");
        } else {
            issueCommandRepeat(argc - skip, argv + skip, repeat);
            // When the debugging session has ended, the reply to the EVAL itself is still waiting
            // and must be read before another command is sent.
            if (config.eval_ldb_end) {
                config.eval_ldb_end = 0;
                cliReadReply(0);
                printf("\n(Lua debugging session ended%s)\n\n",
                       config.eval_ldb_sync ? "" : " -- dataset changes rolled back");
            }
            long long elapsed = mstime() - start;
            // Only commands of half a second or more show their time: 750 ms prints as (0.75s).
            // Other output formats leave it out.
            if (elapsed >= 500 && config.output == OUTPUT_STANDARD) printf("(%.2fs)\n", (double)elapsed / 1000);
        }
        fflush(stdout);
        // Frees all the words from argv on, including the repeat count skipped when sending.
        freeSdsArray(argv, argc);
        free(line);
    }
}

// ---- Entry ---------------------------------------------------------------------------

int main(int argc, char **argv) {
    // Installed before anything else, so that an assertion in shared code during option parsing
    // already ends up in these functions.
    coreHooks hooks{cliAssertFailed, cliPanic, cliLogStackTrace, cliAsyncFreeDictTable};
    setCoreHooks(hooks);

    cliConfigDefaults();
    int firstarg = parseOptions(argc, argv);
    // Drops the program name and the options: with 5 words and firstarg 3, the command consists of
    // the 2 that remain.
    argc -= firstarg;
    argv += firstarg;
    parseEnv();

    clusterManagerCommand &cm = config.cluster_manager_command;
    if (config.askpass) config.auth = askPassword("Please input password: ");
    if (cm.from_askpass) cm.from_pass = askPassword("Please input import source node password: ");
    checkUserHasPassword();

    if (config.tls) {
        cliSecureInit();
        // OpenSSL writes without MSG_NOSIGNAL.
        signal(SIGPIPE, SIG_IGN);
    }

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Mixing in the process ID gives two clients started in the same microsecond different random
    // sequences.
    init_genrand64(((unsigned long long)tv.tv_sec * 1000000 + tv.tv_usec) ^ (unsigned long long)getpid());

    if (cm.name != nullptr) {
        // Hands the cluster manager the snapshot download as a function pointer, which must be set
        // before its mode starts.
        clusterManagerSnapshotDownload = getQDB;
        clusterManagerMode();
    }
    if (config.latency_mode) {
        if (cliConnect(0) == -1) exit(1);
        latencyMode();
    }
    if (config.latency_dist_mode) {
        if (cliConnect(0) == -1) exit(1);
        latencyDistMode();
    }
    if (config.slave_mode) {
        if (cliConnect(0) == -1) exit(1);
        sendCapa();
        slaveMode();
        exit(1);  // only a lost stream ends replica mode
    }
    if (config.getqdb_mode) {
        if (cliConnect(0) == -1) exit(1);
        sendCapa();
        sendQdbOnly();
        getQDB();
    }
    if (config.pipe_mode) {
        if (cliConnect(0) == -1) exit(1);
        pipeMode();
    }
    if (config.bigkeys) {
        if (cliConnect(0) == -1) exit(1);
        findBigKeys(0, 0);
    }
    if (config.memkeys) {
        if (cliConnect(0) == -1) exit(1);
        findBigKeys(1, config.memkeys_samples);
    }
    if (config.hotkeys) {
        if (cliConnect(0) == -1) exit(1);
        findHotKeys();
    }
    if (config.stat_mode) {
        if (cliConnect(0) == -1) exit(1);
        // The interval is in microseconds, so the default is one second between samples.
        if (config.interval == 0) config.interval = 1000000;
        statMode();
    }
    if (config.scan_mode) {
        if (cliConnect(0) == -1) exit(1);
        scanMode();
    }
    if (config.lru_test_mode) {
        if (cliConnect(0) == -1) exit(1);
        LRUTestMode();
    }
    // The one mode here that starts without a connection, apart from the cluster manager, which
    // uses its own.
    if (config.intrinsic_latency_mode) intrinsicLatencyMode();

    if (argc == 0 && config.eval == nullptr) {
        if (config.output == OUTPUT_STANDARD && !config.disable_motd) {
            // Only refreshes the cache file; the text is not shown.
            sds motd = motdFetch("/motd/motd_cli.txt", "/.tamzo-cli-motd", 1, 1);
            if (motd != nullptr) freeMOTD(motd);
        }
        // Writing to a connection the server has closed then fails with EPIPE, which cliReadReply
        // reports as a lost connection, instead of killing the client.
        signal(SIGPIPE, SIG_IGN);
        // The result is ignored on purpose: the prompt opens even without a server, and the next
        // command tries to connect again.
        cliConnect(0);
        repl();
        exit(0);
    }

    // Without a prompt there is nobody to retry, so a failed connection, login or database choice
    // ends the program with status 1.
    if (cliConnect(0) != 0) exit(1);
    if (config.eval != nullptr) return evalMode(argc, argv);
    return noninteractive(argc, argv);
}
