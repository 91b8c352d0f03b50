#pragma once
// Reply output of the command-line client: the human, raw and CSV formats of a parsed
// reply, the dispatcher that adds the separators, push-message printing and the colours of
// the script debugger's output.
//
// Every formatter returns a new string of the client library that the caller writes and
// frees. A reply type that a format cannot show (attribute; big number outside the human
// format keeps its text) is fatal: "Unknown reply type: %d" and status 1.
//
// Thread rules: single-threaded; reads `config` (output, mb_delim, cmd_delim, eval_ldb)
// and, at the end of a debugging run, changes it.

#include "hiquarv.h"

// Reply types of QSP3 that the reader does not name.
#define QUARV_REPLY_ATTR 11
#define QUARV_REPLY_BIGNUM 13

hisds cliFormatReplyTTY(quarvReply *r, const char *prefix);
hisds cliFormatReplyRaw(quarvReply *r);
hisds cliFormatReplyCSV(quarvReply *r);
// verbatim: raw with no separator; else mode 0 human, 1 raw + cmd_delim, 2 CSV + "\n".
hisds cliFormatReply(quarvReply *reply, int mode, int verbatim);
// The push callback of the connection: prints the push (without a flush) and frees it.
void cliPushHandler(void *privdata, void *reply);
// The text a push prints as: the invalidation form in the human format.
hisds cliFormatPush(quarvReply *reply);
// TERM contains "xterm".
int isColorTerm();
hisds sdscatcolor(hisds o, const char *s, size_t len, const char *color);
hisds sdsCatColorizedLdbReply(hisds o, const char *s, size_t len);
