/* Cluster messages and node information. The module is named "clustecho", a name that gives it
 * a module id of its own on the bus; an OnLoad argument is given to QuarvModule_SetClusterFlags
 * while loading.
 *   clustermsg.register <type> [off]        set (or with "off" remove) the receiver of a type
 *   clustermsg.send <target|""> <type> <payload>   the send's result; "" sends to every node
 *   clustermsg.received                     [[sender, type, payload], ...] in arrival order
 *   clustermsg.nodeinfo <id>                [result, ip, master id, port, flags]
 *   clustermsg.nodes                        the ids GetClusterNodesList gives
 *   clustermsg.myid, clustermsg.size        GetMyClusterID (or null) and GetClusterSize
 *   clustermsg.setflags <flags>             QuarvModule_SetClusterFlags
 *   clustermsg.ctxflags                     QuarvModule_GetContextFlags of the command's context
 *   clustermsg.publish <channel> <message>  QuarvModule_PublishMessage's result
 * A message of type 7 is answered to its sender with type 8 and the same payload. */
#include <string.h>

#include "quarvmodule.h"

/* Exposes the cluster calls of the module API as client commands and records messages from the bus
   for a client to poll. Commands run on request, while Receiver is called by the server for the
   types RegisterCommand has installed it for. The two sides meet in the received table: Receiver
   appends to it, ReceivedCommand reads it without clearing it, and unloading releases its
   payloads. The table takes this many messages and then stops recording. */
#define MAX_RECEIVED 256

/* Entries 0 to receivedCount - 1 are filled. The sender is a node id of fixed length with no
   terminator, so it must be read by length and not as a C string. The payload belongs to the
   table. */
static struct {
    char sender[QUARVMODULE_NODE_ID_LEN];
    int type;
    QuarvModuleString *payload;
} received[MAX_RECEIVED];
/* Both the number of filled entries and the index of the next free one. It only grows until unload
   and does not pass MAX_RECEIVED. */
static int receivedCount;

static void Receiver(QuarvModuleCtx *ctx, const char *sender_id, uint8_t type, const unsigned char *payload,
                     uint32_t len) {
    /* A full table drops the record only; the echo below has its own test and is still sent. */
    if (receivedCount < MAX_RECEIVED) {
        memcpy(received[receivedCount].sender, sender_id, QUARVMODULE_NODE_ID_LEN);
        received[receivedCount].type = type;
        /* Made with a null context, so the string is not tied to this callback's context and lasts
           until OnUnload frees it. */
        received[receivedCount].payload = QuarvModule_CreateString(NULL, (const char *)payload, len);
        receivedCount++;
    }
    /* The answer goes out as type 8, which does not enter this branch, so two nodes running this
       module do not echo to each other without end. */
    if (type == 7) {
        /* The id is copied into a buffer one byte longer because the send takes its target as
           terminated text, while sender_id is only relied on for its fixed length. */
        char target[QUARVMODULE_NODE_ID_LEN + 1];
        memcpy(target, sender_id, QUARVMODULE_NODE_ID_LEN);
        target[QUARVMODULE_NODE_ID_LEN] = '\0';
        QuarvModule_SendClusterMessage(ctx, target, 8, (const char *)payload, len);
    }
}

static int RegisterCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long type;
    if (argc < 2 || argc > 3) return QuarvModule_WrongArity(ctx);
    if (QuarvModule_StringToLongLong(argv[1], &type) != QUARVMODULE_OK) return QuarvModule_ReplyWithError(ctx, "ERR type");
    /* The count is tested first, so argv[2] is read only when present. A third argument other than
       exactly "off" leaves the receiver on. */
    int off = argc == 3 && !strcmp(QuarvModule_StringPtrLen(argv[2], NULL), "off");
    /* A null callback removes the receiver. The cast keeps the low 8 bits, so 263 selects type 7. */
    QuarvModule_RegisterClusterMessageReceiver(ctx, (uint8_t)type, off ? NULL : Receiver);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int SendCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long type;
    size_t tlen, plen;
    if (argc != 4) return QuarvModule_WrongArity(ctx);
    const char *target = QuarvModule_StringPtrLen(argv[1], &tlen);
    if (QuarvModule_StringToLongLong(argv[2], &type) != QUARVMODULE_OK) return QuarvModule_ReplyWithError(ctx, "ERR type");
    const char *payload = QuarvModule_StringPtrLen(argv[3], &plen);
    /* An empty target is recognised by its length and passed as null, the form that addresses
       every node. The payload travels with its own length, so it may hold zero bytes. The result
       is answered as a plain number, so a refused send shows its code instead of an error reply. */
    int result = QuarvModule_SendClusterMessage(ctx, tlen ? target : NULL, (uint8_t)type, payload, (uint32_t)plen);
    return QuarvModule_ReplyWithLongLong(ctx, result);
}

static int ReceivedCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    /* Reading does not reset the count, so a client that polls twice gets the earlier messages
       again, followed by the new ones. */
    QuarvModule_ReplyWithArray(ctx, receivedCount);
    for (int i = 0; i < receivedCount; i++) {
        QuarvModule_ReplyWithArray(ctx, 3);
        QuarvModule_ReplyWithStringBuffer(ctx, received[i].sender, QUARVMODULE_NODE_ID_LEN);
        QuarvModule_ReplyWithLongLong(ctx, received[i].type);
        QuarvModule_ReplyWithString(ctx, received[i].payload);
    }
    return QUARVMODULE_OK;
}

static int NodeInfoCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    char ip[46], master[QUARVMODULE_NODE_ID_LEN];
    int port = -1, flags = -1;
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    /* The buffers are filled with 'x', and port and flags start at -1, so an output the call
       leaves untouched is recognisable in the reply. All five parts are sent even when the result
       is a failure. */
    memset(ip, 'x', sizeof(ip));
    memset(master, 'x', sizeof(master));
    int result = QuarvModule_GetClusterNodeInfo(ctx, QuarvModule_StringPtrLen(argv[1], NULL), ip, master, &port, &flags);
    QuarvModule_ReplyWithArray(ctx, 5);
    QuarvModule_ReplyWithLongLong(ctx, result);
    const char *end = memchr(ip, '\0', sizeof(ip));
    QuarvModule_ReplyWithStringBuffer(ctx, ip, end != NULL ? (size_t)(end - ip) : sizeof(ip));
    /* Sent at full length with no search for an end, since a node id has a fixed size. */
    QuarvModule_ReplyWithStringBuffer(ctx, master, sizeof(master));
    QuarvModule_ReplyWithLongLong(ctx, port);
    return QuarvModule_ReplyWithLongLong(ctx, flags);
}

static int NodesCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    size_t count = 0;
    char **ids = QuarvModule_GetClusterNodesList(ctx, &count);
    if (ids == NULL) return QuarvModule_ReplyWithNull(ctx);
    QuarvModule_ReplyWithArray(ctx, (long)count);
    for (size_t i = 0; i < count; i++) QuarvModule_ReplyWithStringBuffer(ctx, ids[i], QUARVMODULE_NODE_ID_LEN);
    /* The list is released only after the loop, which reads the ids out of it. The null return
       above has nothing to free. */
    QuarvModule_FreeClusterNodesList(ids);
    return QUARVMODULE_OK;
}

static int MyIdCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    const char *id = QuarvModule_GetMyClusterID();
    /* Null means there is no id to report, and it has to be caught before a fixed number of bytes
       is read from the pointer. */
    if (id == NULL) return QuarvModule_ReplyWithNull(ctx);
    return QuarvModule_ReplyWithStringBuffer(ctx, id, QUARVMODULE_NODE_ID_LEN);
}

static int SizeCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithLongLong(ctx, (long long)QuarvModule_GetClusterSize());
}

static int SetFlagsCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    long long flags;
    /* The count is tested first, so argv[1] is read only when it exists. Text that is not a number
       gets the same reply as a wrong count. */
    if (argc != 2 || QuarvModule_StringToLongLong(argv[1], &flags) != QUARVMODULE_OK)
        return QuarvModule_WrongArity(ctx);
    QuarvModule_SetClusterFlags(ctx, (uint64_t)flags);
    return QuarvModule_ReplyWithSimpleString(ctx, "OK");
}

static int CtxFlagsCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_GetContextFlags(ctx));
}

static int PublishCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 3) return QuarvModule_WrongArity(ctx);
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_PublishMessage(ctx, argv[1], argv[2]));
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (QuarvModule_Init(ctx, "clustecho", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    /* Registration is driven by this table, so a new command needs only a row here: the loop takes
       its bound from the array's size. Every command is registered without flags and without key
       positions. */
    static const struct {
        const char *name;
        QuarvModuleCmdFunc func;
    } commands[] = {
        {"clustermsg.register", RegisterCommand}, {"clustermsg.send", SendCommand},
        {"clustermsg.received", ReceivedCommand}, {"clustermsg.nodeinfo", NodeInfoCommand},
        {"clustermsg.nodes", NodesCommand},       {"clustermsg.myid", MyIdCommand},
        {"clustermsg.size", SizeCommand},         {"clustermsg.setflags", SetFlagsCommand},
        {"clustermsg.ctxflags", CtxFlagsCommand}, {"clustermsg.publish", PublishCommand},
    };
    for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
        if (QuarvModule_CreateCommand(ctx, commands[i].name, commands[i].func, "", 0, 0, 0) != QUARVMODULE_OK)
            return QUARVMODULE_ERR;
    }
    /* Load arguments start at argv[0], with no command name in front. The flags are optional, but
       one that is not a number makes the load fail. */
    if (argc > 0) {
        long long flags;
        if (QuarvModule_StringToLongLong(argv[0], &flags) != QUARVMODULE_OK) return QUARVMODULE_ERR;
        QuarvModule_SetClusterFlags(ctx, (uint64_t)flags);
    }
    return QUARVMODULE_OK;
}

int QuarvModule_OnUnload(QuarvModuleCtx *ctx) {
    (void)ctx;
    /* The payloads were created without a context, so nothing else releases them. */
    for (int i = 0; i < receivedCount; i++) QuarvModule_FreeString(NULL, received[i].payload);
    receivedCount = 0;
    return QUARVMODULE_OK;
}
