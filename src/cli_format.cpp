/*
 * Turns a server reply into text for the terminal, for scripts or as CSV. cliFormatReply picks one
 * of three recursive formatters by output mode and adds the ending that mode needs; cliFormatPush
 * does the same for push messages, with a short form for key invalidations, and cliPushHandler
 * prints the result. Each formatter returns a new hisds for its caller to free, and nested replies
 * are formatted into a temporary string, appended and freed. The raw formatter also has a side
 * effect: during script debugging it recognises the end of the session and resets the shared
 * config.
 */
#include "cli_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_help.h"
#include "cli_options.h"
#include "corehooks.h"

namespace {

// Declared noreturn because the formatters free their string before calling this and must not go
// on to return it.
[[noreturn]] void unknownType(int type) {
    fprintf(stderr, "Unknown reply type: %d\n", type);
    exit(1);
}

}  // namespace

// A substring test, so xterm-256color counts as well; an unset TERM means no colour.
int isColorTerm() {
    const char *t = getenv("TERM");
    return t != nullptr && strstr(t, "xterm") != nullptr;
}

// The colour name is searched for words, so "bold" alone keeps the default code 37 and yields bold
// white, ESC[1;37;49m. o may be reallocated: go on with the returned string only.
hisds sdscatcolor(hisds o, const char *s, size_t len, const char *color) {
    if (!isColorTerm()) return hi_sdscatlen(o, s, len);
    int bold = strstr(color, "bold") != nullptr;
    int ccode = 37;
    if (strstr(color, "red")) ccode = 31;
    else if (strstr(color, "green")) ccode = 32;
    else if (strstr(color, "yellow")) ccode = 33;
    else if (strstr(color, "blue")) ccode = 34;
    else if (strstr(color, "magenta")) ccode = 35;
    else if (strstr(color, "cyan")) ccode = 36;
    o = hi_sdscatprintf(o, "\033[%i;%i;49m", bold, ccode);
    o = hi_sdscatlen(o, s, len);
    return hi_sdscat(o, "\033[0m");
}

// Each matching tag test replaces the colour chosen before it, so the last match in this order
// wins. strstr needs s to end in a NUL, whatever len says.
hisds sdsCatColorizedLdbReply(hisds o, const char *s, size_t len) {
    const char *color = "white";
    if (strstr(s, "<debug>")) color = "bold";
    if (strstr(s, "<quarv>")) color = "green";
    if (strstr(s, "<reply>")) color = "cyan";
    if (strstr(s, "<error>")) color = "red";
    if (strstr(s, "<hint>")) color = "bold";
    if (strstr(s, "<value>") || strstr(s, "<retval>")) color = "magenta";
    // Lines with a digit as fourth character are coloured by what precedes it: "->#5" has '>' at
    // index 1 and turns yellow, as that is tested before the '#' at index 2; "  #5" turns bold.
    if (len > 4 && s[3] >= '0' && s[3] <= '9') {
        if (s[1] == '>') color = "yellow";
        else if (s[2] == '#') color = "bold";
    }
    return sdscatcolor(o, s, len, color);
}

// The text starts without prefix, since any item number is already on that line, and each case
// ends it with a newline. prefix is what the further lines of this reply begin with.
hisds cliFormatReplyTTY(quarvReply *r, const char *prefix) {
    hisds out = hi_sdsempty();
    switch (r->type) {
    case QUARV_REPLY_ERROR: out = hi_sdscatprintf(out, "(error) %s\n", r->str); break;
    case QUARV_REPLY_STATUS:
        out = hi_sdscatlen(out, r->str, r->len);
        out = hi_sdscat(out, "\n");
        break;
    case QUARV_REPLY_INTEGER: out = hi_sdscatprintf(out, "(integer) %lld\n", r->integer); break;
    case QUARV_REPLY_DOUBLE: out = hi_sdscatprintf(out, "(double) %s\n", r->str); break;
    case QUARV_REPLY_BIGNUM: out = hi_sdscatprintf(out, "(big number) %s\n", r->str); break;
    case QUARV_REPLY_STRING:
        out = hi_sdscatrepr(out, r->str, r->len);
        out = hi_sdscat(out, "\n");
        break;
    case QUARV_REPLY_VERB:
        out = hi_sdscatlen(out, r->str, r->len);
        out = hi_sdscat(out, "\n");
        break;
    case QUARV_REPLY_NIL: out = hi_sdscat(out, "(nil)\n"); break;
    case QUARV_REPLY_BOOL: out = hi_sdscat(out, r->integer ? "(true)\n" : "(false)\n"); break;
    case QUARV_REPLY_ARRAY:
    case QUARV_REPLY_MAP:
    case QUARV_REPLY_SET:
    case QUARV_REPLY_PUSH: {
        if (r->elements == 0) {
            if (r->type == QUARV_REPLY_ARRAY) out = hi_sdscat(out, "(empty array)\n");
            else if (r->type == QUARV_REPLY_MAP) out = hi_sdscat(out, "(empty hash)\n");
            else if (r->type == QUARV_REPLY_SET) out = hi_sdscat(out, "(empty set)\n");
            else out = hi_sdscat(out, "(empty push)\n");
            break;
        }
        bool isMap = r->type == QUARV_REPLY_MAP;
        size_t count = isMap ? r->elements / 2 : r->elements;
        unsigned width = 0;
        for (size_t n = count; n > 0; n /= 10) width++;
        hisds nested = hi_sdsnew(prefix);
        // Nested lines are indented past the number, marker and space: 12 items give width 2, so 4
        // more blanks, as wide as "12) ".
        for (unsigned k = 0; k < width + 2; k++) nested = hi_sdscat(nested, " ");
        char marker = r->type == QUARV_REPLY_SET ? '~' : isMap ? '#' : ')';
        for (size_t i = 0; i < count; i++) {
            if (i > 0) out = hi_sdscat(out, prefix);
            out = hi_sdscatprintf(out, "%*zu%c ", (int)width, i + 1, marker);
            size_t idx = isMap ? i * 2 : i;
            hisds tmp = cliFormatReplyTTY(r->element[idx], nested);
            out = hi_sdscatlen(out, tmp, hi_sdslen(tmp));
            hi_sdsfree(tmp);
            if (isMap) {
                hi_sdsrange(out, 0, -2);  // the key's "\n"
                out = hi_sdscat(out, " => ");
                tmp = cliFormatReplyTTY(r->element[idx + 1], nested);
                out = hi_sdscatlen(out, tmp, hi_sdslen(tmp));
                hi_sdsfree(tmp);
            }
        }
        hi_sdsfree(nested);
        break;
    }
    default: hi_sdsfree(out); unknownType(r->type);
    }
    return out;
}

// No ending is added except after an error; cliFormatReply appends the delimiter. Nil gives an
// empty string.
hisds cliFormatReplyRaw(quarvReply *r) {
    hisds out = hi_sdsempty();
    switch (r->type) {
    case QUARV_REPLY_NIL: break;
    case QUARV_REPLY_ERROR:
        out = hi_sdscatlen(out, r->str, r->len);
        out = hi_sdscat(out, "\n");
        break;
    case QUARV_REPLY_STATUS:
        if (config.eval_ldb) {
            // A status that starts with this marker ends the debugging session and adds no text.
            // evalMode reads eval_ldb_end right after its EVAL to tell a session that ended before
            // its first step.
            if (strstr(r->str, "<endsession>") == r->str) {
                config.enable_ldb_on_eval = 0;
                config.eval_ldb = 0;
                config.eval_ldb_end = 1;
                config.output = OUTPUT_STANDARD;
                cliRefreshPrompt();
            } else {
                out = sdsCatColorizedLdbReply(out, r->str, r->len);
            }
        } else {
            out = hi_sdscatlen(out, r->str, r->len);
        }
        break;
    case QUARV_REPLY_STRING:
    case QUARV_REPLY_VERB:
    case QUARV_REPLY_BIGNUM: out = hi_sdscatlen(out, r->str, r->len); break;
    case QUARV_REPLY_DOUBLE: out = hi_sdscat(out, r->str); break;  // the library leaves len 0
    case QUARV_REPLY_INTEGER: out = hi_sdscatprintf(out, "%lld", r->integer); break;
    case QUARV_REPLY_BOOL: out = hi_sdscat(out, r->integer ? "(true)" : "(false)"); break;
    case QUARV_REPLY_ARRAY:
    case QUARV_REPLY_SET:
    case QUARV_REPLY_PUSH:
        for (size_t i = 0; i < r->elements; i++) {
            // Nested arrays use the same delimiter, so their depth is lost: [1, [2, 3]] gives
            // three equal items.
            if (i > 0) out = hi_sdscatsds(out, config.mb_delim);
            hisds tmp = cliFormatReplyRaw(r->element[i]);
            out = hi_sdscatlen(out, tmp, hi_sdslen(tmp));
            hi_sdsfree(tmp);
        }
        break;
    case QUARV_REPLY_MAP:
        for (size_t i = 0; i + 1 < r->elements; i += 2) {
            if (i > 0) out = hi_sdscatsds(out, config.mb_delim);
            hisds tmp = cliFormatReplyRaw(r->element[i]);
            out = hi_sdscatlen(out, tmp, hi_sdslen(tmp));
            hi_sdsfree(tmp);
            out = hi_sdscat(out, " ");
            tmp = cliFormatReplyRaw(r->element[i + 1]);
            out = hi_sdscatlen(out, tmp, hi_sdslen(tmp));
            hi_sdsfree(tmp);
        }
        break;
    default: hi_sdsfree(out); unknownType(r->type);
    }
    return out;
}

// Aggregates flatten into one row, maps as key, value, key, value: {a: 1, b: 2} with string keys
// gives "a",1,"b",2.
hisds cliFormatReplyCSV(quarvReply *r) {
    hisds out = hi_sdsempty();
    switch (r->type) {
    case QUARV_REPLY_ERROR:
        out = hi_sdscat(out, "ERROR,");
        out = hi_sdscatrepr(out, r->str, strlen(r->str));
        break;
    case QUARV_REPLY_STATUS:
    case QUARV_REPLY_STRING:
    case QUARV_REPLY_VERB: out = hi_sdscatrepr(out, r->str, r->len); break;
    case QUARV_REPLY_INTEGER: out = hi_sdscatprintf(out, "%lld", r->integer); break;
    case QUARV_REPLY_DOUBLE: out = hi_sdscat(out, r->str); break;
    case QUARV_REPLY_BIGNUM: out = hi_sdscatlen(out, r->str, r->len); break;
    case QUARV_REPLY_BOOL: out = hi_sdscat(out, r->integer ? "true" : "false"); break;
    case QUARV_REPLY_NIL: out = hi_sdscat(out, "NULL"); break;
    case QUARV_REPLY_ARRAY:
    case QUARV_REPLY_MAP:
    case QUARV_REPLY_SET:
    case QUARV_REPLY_PUSH:
        for (size_t i = 0; i < r->elements; i++) {
            hisds tmp = cliFormatReplyCSV(r->element[i]);
            out = hi_sdscatlen(out, tmp, hi_sdslen(tmp));
            if (i != r->elements - 1) out = hi_sdscat(out, ",");
            hi_sdsfree(tmp);
        }
        break;
    default: hi_sdsfree(out); unknownType(r->type);
    }
    return out;
}

// verbatim overrides mode and returns the raw text without the command delimiter. Otherwise the
// endings differ: standard text already has its newline, raw gets cmd_delim and CSV a newline. An
// unknown mode ends the process.
hisds cliFormatReply(quarvReply *reply, int mode, int verbatim) {
    if (verbatim) return cliFormatReplyRaw(reply);
    hisds out;
    if (mode == OUTPUT_STANDARD) {
        out = cliFormatReplyTTY(reply, "");
    } else if (mode == OUTPUT_RAW) {
        out = cliFormatReplyRaw(reply);
        out = hi_sdscatsds(out, config.cmd_delim);
    } else if (mode == OUTPUT_CSV) {
        out = cliFormatReplyCSV(reply);
        out = hi_sdscat(out, "\n");
    } else {
        fprintf(stderr, "Error:  Unknown output encoding %d\n", mode);
        exit(1);
    }
    return out;
}

hisds cliFormatPush(quarvReply *r) {
    if (config.output != OUTPUT_STANDARD) return cliFormatReply(r, config.output, 0);
    // The tests run from the outside in, so that the elements are touched only once their count is
    // known to be 2. A message with a nil in place of the key array fails the last test and prints
    // as an ordinary list.
    bool invalidation = r->type == QUARV_REPLY_PUSH && r->elements == 2 &&
                        r->element[0]->type == QUARV_REPLY_STRING &&
                        strncmp(r->element[0]->str, "invalidate", 10) == 0 &&
                        r->element[1]->type == QUARV_REPLY_ARRAY;
    if (!invalidation) return cliFormatReplyTTY(r, "");
    hisds out = hi_sdsnew("-> invalidate: ");
    quarvReply *keys = r->element[1];
    for (size_t i = 0; i < keys->elements; i++) {
        quarvReply *key = keys->element[i];
        serverAssert(key->type == QUARV_REPLY_STRING);
        out = hi_sdscatprintf(out, "'%s'", key->str);
        if (i + 1 < keys->elements) out = hi_sdscat(out, ", ");
    }
    return hi_sdscat(out, "\n");
}

// The handler owns the reply and must free it. The text is written by its length, so NUL bytes
// pass through.
void cliPushHandler(void *, void *reply) {
    quarvReply *r = static_cast<quarvReply *>(reply);
    hisds out = cliFormatPush(r);
    fwrite(out, hi_sdslen(out), 1, stdout);
    hi_sdsfree(out);
    freeReplyObject(r);
}
