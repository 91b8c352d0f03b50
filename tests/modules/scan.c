/* Scans of the keyspace and of one value.
 *   scan.all                  every key name a whole scan reports (repeats included)
 *   scan.step                 one step of a scan whose cursor lives between calls:
 *                             [names..., result, errno]; scan.restart starts it again
 *   scan.types                [name, key type] pairs of a whole scan, read through the handles
 *   scan.key <key>            a whole element scan: [field, value or null, ...]
 *   scan.keystep <key>        one element step of a cursor that lives between calls:
 *                             [field, value, ..., result, errno]
 *   scan.keyrestart */
#include <errno.h>
#include <string.h>
#include <strings.h>

#include "quarvmodule.h"

/* Walks keys, or the elements of one key, with callbacks that write each item straight into the
   reply and count what they wrote. The commands therefore open an array of postponed length first
   and close it with that count once the scan is done. Whole scans make a cursor of their own, loop
   until the scan call returns 0 and destroy it. Step commands use the two static cursors, which
   OnLoad creates and OnUnload destroys, so the position is shared by all callers. Handlers
   registered under two names look at argv[0] to tell which was called. */
static QuarvModuleScanCursor *keyspaceCursor;
static QuarvModuleScanCursor *elementCursor;

/* Carried through privdata. The counter holds reply elements, not keys: with types on, three keys
   give 6. */
struct replyCount {
    QuarvModuleCtx *ctx;
    long n;
    int withTypes;
};

/* Each reply written here needs its own increment of n; otherwise the length set by the caller
   would not match the elements sent. */
static void keyCallback(QuarvModuleCtx *ctx, QuarvModuleString *keyname, QuarvModuleKey *key, void *privdata) {
    struct replyCount *rc = privdata;
    QuarvModule_ReplyWithString(ctx, keyname);
    rc->n++;
    if (rc->withTypes) {
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_KeyType(key));
        rc->n++;
    }
}

static int AllCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return QuarvModule_WrongArity(ctx);
    size_t len;
    const char *cmd = QuarvModule_StringPtrLen(argv[0], &len);
    /* Counting starts at 0 because only the callback adds elements. The name is compared without
       regard to case, as a client may send SCAN.TYPES. */
    struct replyCount rc = {ctx, 0, strcasecmp(cmd, "scan.types") == 0};
    QuarvModuleScanCursor *cursor = QuarvModule_ScanCursorCreate();
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    /* The body is empty because the callback does the work; a non-zero return means there is more
       to scan. */
    while (QuarvModule_Scan(ctx, cursor, keyCallback, &rc)) {
    }
    QuarvModule_ReplySetArrayLength(ctx, rc.n);
    QuarvModule_ScanCursorDestroy(cursor);
    return QUARVMODULE_OK;
}

static int StepCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return QuarvModule_WrongArity(ctx);
    /* Starts at 2 for the result and errno, which follow the names: a step that reports three keys
       closes the array at 5. */
    struct replyCount rc = {ctx, 2, 0};
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    /* A known value is put in errno first, so a scan call that leaves errno alone is seen as 12345
       in the reply. */
    errno = 12345;
    const int res = QuarvModule_Scan(ctx, keyspaceCursor, keyCallback, &rc);
    /* Saved at once, since the reply calls below could change errno. */
    const int err = errno;
    QuarvModule_ReplyWithLongLong(ctx, res);
    QuarvModule_ReplyWithLongLong(ctx, err);
    QuarvModule_ReplySetArrayLength(ctx, rc.n);
    return QUARVMODULE_OK;
}

static int RestartCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    size_t len;
    const char *cmd = QuarvModule_StringPtrLen(argv[0], &len);
    QuarvModule_ScanCursorRestart(strcasecmp(cmd, "scan.restart") == 0 ? keyspaceCursor : elementCursor);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

struct elementReply {
    QuarvModuleCtx *ctx;
    long n;
};

/* This callback is given no context, so the struct brings it along for the replies. */
static void elementCallback(QuarvModuleKey *key, QuarvModuleString *field, QuarvModuleString *value, void *privdata) {
    (void)key;
    struct elementReply *er = privdata;
    QuarvModule_ReplyWithString(er->ctx, field);
    /* A missing value still takes a place in the array, which keeps fields and values in pairs and
       the step of 2 correct. */
    if (value == NULL)
        QuarvModule_ReplyWithNull(er->ctx);
    else
        QuarvModule_ReplyWithString(er->ctx, value);
    er->n += 2;
}

static int KeyCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    size_t len;
    const char *cmd = QuarvModule_StringPtrLen(argv[0], &len);
    const int whole = strcasecmp(cmd, "scan.key") == 0;
    QuarvModuleKey *key = QuarvModule_OpenKey(ctx, argv[1], QUARVMODULE_READ);
    /* In step mode the cursor is only borrowed, so it must not be destroyed below. It is not reset
       when another key is named; scan.keyrestart does that. */
    QuarvModuleScanCursor *cursor = whole ? QuarvModule_ScanCursorCreate() : elementCursor;
    struct elementReply er = {ctx, whole ? 0 : 2};
    QuarvModule_ReplyWithArray(ctx, QUARVMODULE_POSTPONED_ARRAY_LEN);
    if (whole) {
        while (QuarvModule_ScanKey(key, cursor, elementCallback, &er)) {
        }
        QuarvModule_ScanCursorDestroy(cursor);
    } else {
        errno = 12345;
        const int res = QuarvModule_ScanKey(key, cursor, elementCallback, &er);
        const int err = errno;
        QuarvModule_ReplyWithLongLong(ctx, res);
        QuarvModule_ReplyWithLongLong(ctx, err);
    }
    QuarvModule_ReplySetArrayLength(ctx, er.n);
    QuarvModule_CloseKey(key);
    return QUARVMODULE_OK;
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "scan", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    if (QuarvModule_CreateCommand(ctx, "scan.all", AllCommand, "readonly", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "scan.types", AllCommand, "readonly", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "scan.step", StepCommand, "readonly", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "scan.restart", RestartCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "scan.keyrestart", RestartCommand, "", 0, 0, 0) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "scan.key", KeyCommand, "readonly", 1, 1, 1) != QUARVMODULE_OK ||
        QuarvModule_CreateCommand(ctx, "scan.keystep", KeyCommand, "readonly", 1, 1, 1) != QUARVMODULE_OK)
        return QUARVMODULE_ERR;
    /* Created last, so that a failed registration returns with no cursors left to release. */
    keyspaceCursor = QuarvModule_ScanCursorCreate();
    elementCursor = QuarvModule_ScanCursorCreate();
    return QUARVMODULE_OK;
}

int QuarvModule_OnUnload(QuarvModuleCtx *ctx) {
    (void)ctx;
    QuarvModule_ScanCursorDestroy(keyspaceCursor);
    QuarvModule_ScanCursorDestroy(elementCursor);
    return QUARVMODULE_OK;
}
