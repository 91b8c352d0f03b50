/* Timers. timers.create <ms> <tag>: a timer whose data is the tag; replies its id as text.
 * timers.fired: the tags of the timers run, in order. timers.stop <id>: [result, tag or null].
 * timers.info <id>: [result, remaining ms, tag or null]. With a file path as argument, every
 * timer run, every cron event and every keyspace event also appends a line to that file, so
 * that a test sees whether anything of the module runs after its unload. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarvmodule.h"

/* C11 has no strdup. */
static char *dupText(const char *s) {
    /* The extra byte is the terminator, which memcpy copies along with the text. The caller owns
       the copy and gets null when malloc fails. */
    const size_t len = strlen(s) + 1;
    char *d = malloc(len);
    if (d != NULL) memcpy(d, s, len);
    return d;
}

/* Timers that run once the list is full are left out of timers.fired, but their line still goes to
   the file. */
#define MAX_FIRED 1024
/* Holds the tag pointers themselves, in the order the timers ran, and no copies of the text. */
static char *fired[MAX_FIRED];
static int firedLen = 0;
/* Stays null when the module is loaded without an argument, which turns appendToFile into a no-op. */
static char *filePath = NULL;

/* Opens and closes the file for each line, so a line is written out by the time the call returns
   and a test can read it at once. A file that cannot be opened drops the line. */
static void appendToFile(const char *line) {
    if (filePath == NULL) return;
    FILE *f = fopen(filePath, "a");
    if (f == NULL) return;
    fprintf(f, "%s\n", line);
    fclose(f);
}

/* data is the tag CreateCommand duplicated. Its pointer is kept in fired and read again by
   FiredCommand, so it must not be freed here. */
static void OnTimer(QuarvModuleCtx *ctx, void *data) {
    (void)ctx;
    if (firedLen < MAX_FIRED) fired[firedLen++] = data;
    appendToFile((const char *)data);
}

static void OnCron(QuarvModuleCtx *ctx, QuarvModuleEvent e, uint64_t sub, void *data) {
    (void)ctx;
    (void)e;
    (void)sub;
    (void)data;
    appendToFile("cron");
}

static void OnShutdown(QuarvModuleCtx *ctx, QuarvModuleEvent e, uint64_t sub, void *data) {
    (void)ctx;
    (void)e;
    (void)sub;
    (void)data;
    appendToFile("shutdown");
}

static int OnKeyspace(QuarvModuleCtx *ctx, int type, const char *event, QuarvModuleString *key) {
    (void)ctx;
    (void)type;
    (void)key;
    /* The line is the event's name alone; the key and the type are left out. */
    appendToFile(event);
    return QUARVMODULE_OK;
}

/* Parsed as unsigned, since an id may use all 64 bits and would not fit a long long from
   9223372036854775808 on. Text without leading digits gives 0. */
static int parseId(QuarvModuleString *s, QuarvModuleTimerID *id) {
    *id = strtoull(QuarvModule_StringPtrLen(s, NULL), NULL, 10);
    return QUARVMODULE_OK;
}

static int CreateCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long ms;
    if (argc != 3 || QuarvModule_StringToLongLong(argv[1], &ms) != QUARVMODULE_OK) return QuarvModule_WrongArity(ctx);
    /* The timer runs after this command has returned, so the tag needs a copy that does not depend
       on argv. */
    char *tag = QuarvModule_Strdup(QuarvModule_StringPtrLen(argv[2], NULL));
    QuarvModuleTimerID id = QuarvModule_CreateTimer(ctx, ms, OnTimer, tag);
    /* The largest 64-bit id has 20 digits, so 32 bytes hold it with its terminator. An integer
       reply would show ids in the upper half of the range as negative. */
    char buf[32];
    snprintf(buf, sizeof(buf), "%llu", (unsigned long long)id);
    return QuarvModule_ReplyWithCString(ctx, buf);
}

static int FiredCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_ReplyWithArray(ctx, firedLen);
    for (int i = 0; i < firedLen; i++) QuarvModule_ReplyWithCString(ctx, fired[i]);
    return QUARVMODULE_OK;
}

static int StopCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    QuarvModuleTimerID id;
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    parseId(argv[1], &id);
    /* Null beforehand, so a call that leaves data untouched ends in a null reply. */
    void *data = NULL;
    const int res = QuarvModule_StopTimer(ctx, id, &data);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithLongLong(ctx, res);
    return data != NULL ? QuarvModule_ReplyWithCString(ctx, data) : QuarvModule_ReplyWithNull(ctx);
}

static int InfoCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    QuarvModuleTimerID id;
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    parseId(argv[1], &id);
    /* Both outputs have a value before the call, so the reply has its three elements whatever the
       result is. */
    uint64_t remaining = 0;
    void *data = NULL;
    const int res = QuarvModule_GetTimerInfo(ctx, id, &remaining, &data);
    QuarvModule_ReplyWithArray(ctx, 3);
    QuarvModule_ReplyWithLongLong(ctx, res);
    QuarvModule_ReplyWithLongLong(ctx, (long long)remaining);
    return data != NULL ? QuarvModule_ReplyWithCString(ctx, data) : QuarvModule_ReplyWithNull(ctx);
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (QuarvModule_Init(ctx, "timers", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    /* The path is set before the subscriptions, so the handlers find it from their first event on.
       Without an argument nothing is subscribed and the module only serves its commands. */
    if (argc > 0) {
        filePath = dupText(QuarvModule_StringPtrLen(argv[0], NULL));
        QuarvModule_SubscribeToServerEvent(ctx, QuarvModuleEvent_CronLoop, OnCron);
        QuarvModule_SubscribeToServerEvent(ctx, QuarvModuleEvent_Shutdown, OnShutdown);
        QuarvModule_SubscribeToKeyspaceEvents(ctx, QUARVMODULE_NOTIFY_GENERIC | QUARVMODULE_NOTIFY_STRING, OnKeyspace);
    }
    /* The results are used as truth values, which relies on QUARVMODULE_OK being 0. The first
       failure skips the remaining commands and fails the load. */
    if (QuarvModule_CreateCommand(ctx, "timers.create", CreateCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "timers.fired", FiredCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "timers.stop", StopCommand, "readonly", 0, 0, 0) ||
        QuarvModule_CreateCommand(ctx, "timers.info", InfoCommand, "readonly", 0, 0, 0))
        return QUARVMODULE_ERR;
    return QUARVMODULE_OK;
}
