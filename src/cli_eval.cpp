#include "cli_eval.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_options.h"
#include "quarv-cli.h"

namespace {

hisds readScript(const char *path) {
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        fprintf(stderr, "Can't open file '%s': %s\n", path, strerror(errno));
        exit(1);
    }
    hisds script = hi_sdsempty();
    char buf[1024];
    size_t nread;
    while ((nread = fread(buf, 1, sizeof(buf), fp)) != 0) script = hi_sdscatlen(script, buf, nread);
    fclose(fp);
    return script;
}

void printDebuggerBanner() {
    printf("Lua debugging session started, please use:\n"
           "quit    -- End the session.\n"
           "restart -- Restart the script in debug mode again.\n"
           "help    -- Show Lua script debugging commands.\n\n");
}

}  // namespace

int evalMode(int argc, char **argv) {
    int retval = 0;
    while (true) {
        if (config.eval_ldb) printDebuggerBanner();
        // Read again on every restart, so that edits between runs take effect.
        hisds script = readScript(config.eval);
        if (config.eval_ldb) {
            void *reply = quarvCommand(context, config.eval_ldb_sync ? "SCRIPT DEBUG sync" : "SCRIPT DEBUG yes");
            if (reply != nullptr) freeReplyObject(reply);
        }

        // EVAL, the script, the key count, then the words without the first lone ",".
        hisds *words = static_cast<hisds *>(hi_malloc(sizeof(hisds) * (argc + 3)));
        int n = 3, keys = 0;
        bool gotComma = false;
        for (int j = 0; j < argc; j++) {
            if (!gotComma && strcmp(argv[j], ",") == 0) {
                gotComma = true;
                continue;
            }
            words[n++] = hi_sdsnew(argv[j]);
            if (!gotComma) keys++;
        }
        words[0] = hi_sdsnew("EVAL");
        words[1] = script;
        words[2] = hi_sdscatprintf(hi_sdsempty(), "%d", keys);

        const bool debugging = config.eval_ldb;
        retval = issueCommandRepeat(n, words, config.repeat);
        for (int j = 0; j < n; j++) hi_sdsfree(words[j]);
        hi_free(words);
        if (!debugging) break;

        if (config.eval_ldb_end) {
            // The server ended the run before its first step, a compile error for example.
            config.eval_ldb_end = 0;
            printf("Eval debugging session can't start:\n");
            cliReadReply(0);
            fflush(stdout);
            exit(1);
        }
        strncpy(config.prompt, "lua debugger> ", sizeof(config.prompt));
        repl();
        // "restart": a fresh connection for the new run.
        cliConnect(CC_FORCE);
        printf("\n");
    }
    return retval;
}
