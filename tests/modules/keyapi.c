/* The key API, one command per function. Most commands open their key with a mode word first:
 * "r" read, "w" write, "rw" both, "rn" read without touching the key's access time. A handle
 * that does not open (a missing key read) answers the error "NOKEY". The open handle is closed
 * with QuarvModule_CloseKey, except by keyapi.leave, which leaves it to automatic memory.
 *   keyapi.type <mode> <key>                      QuarvModule_KeyType
 *   keyapi.len <mode> <key>                       QuarvModule_ValueLength
 *   keyapi.delete|unlink <mode> <key>             [result, key type afterwards]
 *   keyapi.getexpire <mode> <key>                 milliseconds left or -1
 *   keyapi.setexpire <mode> <key> <ms>            result
 *   keyapi.stringset <mode> <key> <value>         result
 *   keyapi.dma <mode> <key> <r|w> [bytes]         [the string's bytes or null, length]; with bytes,
 *                                                 they are written over the start, within length
 *   keyapi.get <key>                              GET through the key API: read-mode open, DMA
 *                                                 and a bulk reply of the bytes (null when missing)
 *   keyapi.truncate <mode> <key> <len>            [result, key type afterwards]
 *   keyapi.push <mode> <key> <where> <element>    result
 *   keyapi.pop <mode> <key> <where>               [element or null, key type afterwards]
 *   keyapi.getlru|getlfu <mode> <key>             [result, idle milliseconds or frequency]
 *   keyapi.setlru|setlfu <mode> <key> <n>         result
 *   keyapi.keyname <mode> <key>                   QuarvModule_GetKeyNameFromModuleKey
 *   keyapi.leave <mode> <key>                     OK, the handle left open
 *   keyapi.dbsize | keyapi.randomkey | keyapi.signal <key> | keyapi.getdb
 *   keyapi.selectdb <id>                          [result, selected database afterwards]
 *   keyapi.reset <restart_aof> <async>            result
 *   keyapi.options <n>                            QuarvModule_SetModuleOptions */
#include <string.h>
#include <strings.h>

#include "quarvmodule.h"
#include "testargs.h"

static int parseMode(QuarvModuleString *arg) {
    if (is(arg, "r")) return QUARVMODULE_READ;
    if (is(arg, "w")) return QUARVMODULE_WRITE;
    if (is(arg, "rw")) return QUARVMODULE_READ | QUARVMODULE_WRITE;
    if (is(arg, "rn")) return QUARVMODULE_READ | QUARVMODULE_OPEN_KEY_NOTOUCH;
    return -1;
}

/* Opens argv[2] with the mode word argv[1]; replies and gives null when there is no handle. */
static QuarvModuleKey *openArg(QuarvModuleCtx *ctx, QuarvModuleString **argv) {
    const int mode = parseMode(argv[1]);
    if (mode < 0) {
        QuarvModule_ReplyWithError(ctx, "ERR bad mode");
        return NULL;
    }
    QuarvModuleKey *key = QuarvModule_OpenKey(ctx, argv[2], mode);
    if (key == NULL) QuarvModule_ReplyWithError(ctx, "NOKEY");
    return key;
}

static int replyPair(QuarvModuleCtx *ctx, long long a, long long b) {
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, a);
    return QuarvModule_ReplyWithLongLong(ctx, b);
}

/* Every command that works on one open key: argv[0] names the function. */
static int KeyCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    QuarvModule_AutoMemory(ctx);
    if (argc < 3) return QuarvModule_WrongArity(ctx);
    size_t cmdlen;
    const char *cmd = QuarvModule_StringPtrLen(argv[0], &cmdlen);
    cmd += strlen("keyapi.");
    QuarvModuleKey *key = openArg(ctx, argv);
    if (key == NULL) return QUARVMODULE_OK;
    if (!strcasecmp(cmd, "leave")) return QuarvModule_ReplyWithSimpleString(ctx, "OK");

    if (!strcasecmp(cmd, "type")) {
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_KeyType(key));
    } else if (!strcasecmp(cmd, "len")) {
        QuarvModule_ReplyWithLongLong(ctx, (long long)QuarvModule_ValueLength(key));
    } else if (!strcasecmp(cmd, "delete") || !strcasecmp(cmd, "unlink")) {
        const int res = !strcasecmp(cmd, "delete") ? QuarvModule_DeleteKey(key) : QuarvModule_UnlinkKey(key);
        replyPair(ctx, res, QuarvModule_KeyType(key));
    } else if (!strcasecmp(cmd, "getexpire")) {
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_GetExpire(key));
    } else if (!strcasecmp(cmd, "setexpire") && argc == 4) {
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_SetExpire(key, num(argv[3])));
    } else if (!strcasecmp(cmd, "stringset") && argc == 4) {
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_StringSet(key, argv[3]));
    } else if (!strcasecmp(cmd, "dma") && (argc == 4 || argc == 5)) {
        size_t len = 12345;
        char *p = QuarvModule_StringDMA(key, &len, is(argv[3], "w") ? QUARVMODULE_WRITE : QUARVMODULE_READ);
        if (p != NULL && argc == 5) {
            size_t n;
            const char *bytes = QuarvModule_StringPtrLen(argv[4], &n);
            memcpy(p, bytes, n < len ? n : len);
        }
        QuarvModule_ReplyWithArray(ctx, 2);
        if (p == NULL)
            QuarvModule_ReplyWithNull(ctx);
        else
            QuarvModule_ReplyWithStringBuffer(ctx, p, len);
        QuarvModule_ReplyWithLongLong(ctx, p == NULL ? -1 : (long long)len);
    } else if (!strcasecmp(cmd, "truncate") && argc == 4) {
        const int res = QuarvModule_StringTruncate(key, (size_t)num(argv[3]));
        replyPair(ctx, res, QuarvModule_KeyType(key));
    } else if (!strcasecmp(cmd, "push") && argc == 5) {
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_ListPush(key, (int)num(argv[3]), argv[4]));
    } else if (!strcasecmp(cmd, "pop") && argc == 4) {
        QuarvModuleString *ele = QuarvModule_ListPop(key, (int)num(argv[3]));
        QuarvModule_ReplyWithArray(ctx, 2);
        if (ele == NULL)
            QuarvModule_ReplyWithNull(ctx);
        else
            QuarvModule_ReplyWithString(ctx, ele);
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_KeyType(key));
    } else if (!strcasecmp(cmd, "getlru") || !strcasecmp(cmd, "getlfu")) {
        long long out = 12345;
        const int res = !strcasecmp(cmd, "getlru") ? QuarvModule_GetLRU(key, &out) : QuarvModule_GetLFU(key, &out);
        replyPair(ctx, res, out);
    } else if ((!strcasecmp(cmd, "setlru") || !strcasecmp(cmd, "setlfu")) && argc == 4) {
        const int res = !strcasecmp(cmd, "setlru") ? QuarvModule_SetLRU(key, num(argv[3]))
                                                   : QuarvModule_SetLFU(key, num(argv[3]));
        QuarvModule_ReplyWithLongLong(ctx, res);
    } else if (!strcasecmp(cmd, "keyname")) {
        QuarvModule_ReplyWithString(ctx, (QuarvModuleString *)QuarvModule_GetKeyNameFromModuleKey(key));
    } else {
        QuarvModule_ReplyWithError(ctx, "ERR bad arguments");
    }
    QuarvModule_CloseKey(key);
    return QUARVMODULE_OK;
}

static int DbCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    QuarvModule_AutoMemory(ctx);
    size_t cmdlen;
    const char *cmd = QuarvModule_StringPtrLen(argv[0], &cmdlen);
    cmd += strlen("keyapi.");
    if (!strcasecmp(cmd, "dbsize") && argc == 1)
        return QuarvModule_ReplyWithLongLong(ctx, (long long)QuarvModule_DbSize(ctx));
    if (!strcasecmp(cmd, "getdb") && argc == 1) return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_GetSelectedDb(ctx));
    if (!strcasecmp(cmd, "randomkey") && argc == 1) {
        QuarvModuleString *k = QuarvModule_RandomKey(ctx);
        return k == NULL ? QuarvModule_ReplyWithNull(ctx) : QuarvModule_ReplyWithString(ctx, k);
    }
    if (!strcasecmp(cmd, "signal") && argc == 2)
        return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_SignalModifiedKey(ctx, argv[1]));
    if (!strcasecmp(cmd, "selectdb") && argc == 2) {
        const int res = QuarvModule_SelectDb(ctx, (int)num(argv[1]));
        return replyPair(ctx, res, QuarvModule_GetSelectedDb(ctx));
    }
    if (!strcasecmp(cmd, "reset") && argc == 3)
        return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_ResetDataset((int)num(argv[1]), (int)num(argv[2])));
    if (!strcasecmp(cmd, "options") && argc == 2) {
        QuarvModule_SetModuleOptions(ctx, (int)num(argv[1]));
        return QuarvModule_ReplyWithSimpleString(ctx, "OK");
    }
    return QuarvModule_WrongArity(ctx);
}

/* A read-only, fast command, so that it takes the same path as GET and can be measured beside it. */
static int GetCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    QuarvModuleKey *key = QuarvModule_OpenKey(ctx, argv[1], QUARVMODULE_READ);
    if (key == NULL) return QuarvModule_ReplyWithNull(ctx);
    if (QuarvModule_KeyType(key) != QUARVMODULE_KEYTYPE_STRING) {
        QuarvModule_CloseKey(key);
        return QuarvModule_ReplyWithError(ctx, "WRONGTYPE Operation against a key holding the wrong kind of value");
    }
    size_t len;
    const char *p = QuarvModule_StringDMA(key, &len, QUARVMODULE_READ);
    QuarvModule_ReplyWithStringBuffer(ctx, p, len);
    QuarvModule_CloseKey(key);
    return QUARVMODULE_OK;
}

static const char *const kKeyCommands[] = {"type",   "len",  "delete", "unlink", "getexpire", "setexpire",
                                           "stringset", "dma", "truncate", "push", "pop",     "getlru",
                                           "getlfu", "setlru", "setlfu", "keyname", "leave"};
static const char *const kDbCommands[] = {"dbsize", "getdb", "randomkey", "signal", "selectdb", "reset", "options"};

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "keyapi", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    char name[64];
    for (size_t j = 0; j < sizeof(kKeyCommands) / sizeof(kKeyCommands[0]); j++) {
        strcpy(name, "keyapi.");
        strcat(name, kKeyCommands[j]);
        if (QuarvModule_CreateCommand(ctx, name, KeyCommand, "write", 2, 2, 1) != QUARVMODULE_OK)
            return QUARVMODULE_ERR;
    }
    if (QuarvModule_CreateCommand(ctx, "keyapi.get", GetCommand, "readonly fast", 1, 1, 1) != QUARVMODULE_OK)
        return QUARVMODULE_ERR;
    for (size_t j = 0; j < sizeof(kDbCommands) / sizeof(kDbCommands[0]); j++) {
        strcpy(name, "keyapi.");
        strcat(name, kDbCommands[j]);
        if (QuarvModule_CreateCommand(ctx, name, DbCommand, "write", 0, 0, 0) != QUARVMODULE_OK)
            return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}
