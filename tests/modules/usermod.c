/* Module users, authentication and client information.
 *   usermod.create <name> [rule ...]  makes the module user (one at a time) and applies each
 *                                     rule; replies each rule's result (0 or -1)
 *   usermod.free                      QuarvModule_FreeModuleUser
 *   usermod.auth                      authenticates this client as the module user with a
 *                                     callback; replies the client id, or an error
 *   usermod.authacl <name>            the same for an ACL user, through its name
 *   usermod.callbacks                 the client ids the callback was called for, in order
 *   usermod.deauth <id>               QuarvModule_DeauthenticateAndCloseClient's result
 *   usermod.username <id>             QuarvModule_GetClientUserNameById, or [null, errno]
 *   usermod.cert <id>                 QuarvModule_GetClientCertificate, or null
 *   usermod.info <id> [version]       [result, flags, id, addr, port, db], or [result] */
#include <errno.h>
#include <string.h>

#include "quarvmodule.h"

/* Callbacks past this number are not recorded, so a test that counts them must stay below it. */
#define MAX_CALLBACKS 64

/* Null while there is no module user. CreateCommand sets it, FreeCommand clears it, and
   AuthCommand refuses to work without it. */
static QuarvModuleUser *moduleUser;
/* Filled from the front and not emptied by any command, so a test sees the ids of all its earlier
   steps as well. */
static uint64_t callbackIds[MAX_CALLBACKS];
static int callbackCount;

/* Passed to both ways of authenticating, so usermod.callbacks mixes clients of the module user
   with those of ACL users. */
static void UserChanged(uint64_t client_id, void *privdata) {
    (void)privdata;
    if (callbackCount < MAX_CALLBACKS) callbackIds[callbackCount++] = client_id;
}

static int CreateCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc < 2) return QuarvModule_WrongArity(ctx);
    /* The old user is released before the pointer is overwritten, because no other reference to it
       is kept in this module. */
    if (moduleUser != NULL) QuarvModule_FreeModuleUser(moduleUser);
    moduleUser = QuarvModule_CreateModuleUser(QuarvModule_StringPtrLen(argv[1], NULL));
    /* One element per rule, so a call with only a name replies an empty array. A rule that is
       refused does not stop the later ones; its result just stands at its place in the array. */
    QuarvModule_ReplyWithArray(ctx, argc - 2);
    for (int i = 2; i < argc; i++)
        QuarvModule_ReplyWithLongLong(ctx, QuarvModule_SetModuleUserACL(moduleUser, QuarvModule_StringPtrLen(argv[i], NULL)));
    return QUARVMODULE_OK;
}

static int FreeCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (moduleUser == NULL) return QuarvModule_ReplyWithError(ctx, "ERR no user");
    int result = QuarvModule_FreeModuleUser(moduleUser);
    /* Without this, a later usermod.auth or usermod.free would work on a freed user instead of
       replying the "no user" error. */
    moduleUser = NULL;
    return QuarvModule_ReplyWithLongLong(ctx, result);
}

/* id counts only when result is QUARVMODULE_OK; otherwise it is ignored and the client gets an
   error. */
static int ReplyAuth(QuarvModuleCtx *ctx, int result, uint64_t id) {
    if (result != QUARVMODULE_OK) return QuarvModule_ReplyWithError(ctx, "ERR refused");
    return QuarvModule_ReplyWithLongLong(ctx, (long long)id);
}

static int AuthCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (moduleUser == NULL) return QuarvModule_ReplyWithError(ctx, "ERR no user");
    uint64_t id = 0;
    /* The server writes the client's id to id, which is the same id UserChanged later receives, so
       a test can match the two. */
    int result = QuarvModule_AuthenticateClientWithUser(ctx, moduleUser, UserChanged, NULL, &id);
    return ReplyAuth(ctx, result, id);
}

static int AuthAclCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    if (argc != 2) return QuarvModule_WrongArity(ctx);
    size_t len;
    const char *name = QuarvModule_StringPtrLen(argv[1], &len);
    uint64_t id = 0;
    /* The name goes with its length, so it needs no terminator. moduleUser plays no part here, and
       the command works without one. */
    int result = QuarvModule_AuthenticateClientWithACLUser(ctx, name, len, UserChanged, NULL, &id);
    return ReplyAuth(ctx, result, id);
}

static int CallbacksCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    QuarvModule_ReplyWithArray(ctx, callbackCount);
    for (int i = 0; i < callbackCount; i++) QuarvModule_ReplyWithLongLong(ctx, (long long)callbackIds[i]);
    return QUARVMODULE_OK;
}

/* Returns 1 or 0 and not the module result codes, so callers can write !ParseId. A negative number
   wraps: -1 becomes 18446744073709551615, which lets a test ask for an id far out of the usual
   range. On failure id is left unset. */
static int ParseId(QuarvModuleString *arg, uint64_t *id) {
    long long ll;
    if (QuarvModule_StringToLongLong(arg, &ll) != QUARVMODULE_OK) return 0;
    *id = (uint64_t)ll;
    return 1;
}

static int DeauthCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    uint64_t id;
    /* The count is checked first, so argv[1] is read only when it exists. An id that is not a
       number gets the same arity error. */
    if (argc != 2 || !ParseId(argv[1], &id)) return QuarvModule_WrongArity(ctx);
    return QuarvModule_ReplyWithLongLong(ctx, QuarvModule_DeauthenticateAndCloseClient(ctx, id));
}

static int UserNameCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    uint64_t id;
    if (argc != 2 || !ParseId(argv[1], &id)) return QuarvModule_WrongArity(ctx);
    /* With automatic memory the name is released when the command ends, which is why no path here
       frees it, unlike the certificate in CertCommand. */
    QuarvModule_AutoMemory(ctx);
    /* Cleared first, so a value left by some earlier call is not taken for the reason of this one. */
    errno = 0;
    QuarvModuleString *name = QuarvModule_GetClientUserNameById(ctx, id);
    if (name != NULL) return QuarvModule_ReplyWithString(ctx, name);
    QuarvModule_ReplyWithArray(ctx, 2);
    QuarvModule_ReplyWithNull(ctx);
    return QuarvModule_ReplyWithCString(ctx, errno == ENOENT ? "ENOENT" : errno == ENOTSUP ? "ENOTSUP" : "other");
}

static int CertCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    uint64_t id;
    if (argc != 2 || !ParseId(argv[1], &id)) return QuarvModule_WrongArity(ctx);
    /* Fetched without a context, so no automatic memory covers the string. It is freed by hand,
       also without a context, and only after the reply has read it. */
    QuarvModuleString *cert = QuarvModule_GetClientCertificate(NULL, id);
    if (cert == NULL) return QuarvModule_ReplyWithNull(ctx);
    QuarvModule_ReplyWithString(ctx, cert);
    QuarvModule_FreeString(NULL, cert);
    return QUARVMODULE_OK;
}

static int InfoCommand(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    uint64_t id;
    /* Stays in force when the optional third argument is absent; a test passes another number to
       see how the server answers a different version. */
    long long version = QUARVMODULE_CLIENTINFO_VERSION;
    if (argc < 2 || argc > 3 || !ParseId(argv[1], &id)) return QuarvModule_WrongArity(ctx);
    if (argc == 3 && QuarvModule_StringToLongLong(argv[2], &version) != QUARVMODULE_OK)
        return QuarvModule_WrongArity(ctx);
    QuarvModuleClientInfo ci;
    memset(&ci, 0, sizeof(ci));
    /* The version is an input: it has to be set before the call, and after memset, which would
       wipe it. The other fields start at zero. */
    ci.version = (uint64_t)version;
    int result = QuarvModule_GetClientInfoById(&ci, id);
    /* On failure only the result is replied, since the fields of ci would carry no information
       about a client. */
    if (result != QUARVMODULE_OK) {
        QuarvModule_ReplyWithArray(ctx, 1);
        return QuarvModule_ReplyWithLongLong(ctx, result);
    }
    QuarvModule_ReplyWithArray(ctx, 6);
    QuarvModule_ReplyWithLongLong(ctx, result);
    QuarvModule_ReplyWithLongLong(ctx, (long long)ci.flags);
    QuarvModule_ReplyWithLongLong(ctx, (long long)ci.id);
    QuarvModule_ReplyWithCString(ctx, ci.addr);
    QuarvModule_ReplyWithLongLong(ctx, ci.port);
    return QuarvModule_ReplyWithLongLong(ctx, ci.db);
}

int QuarvModule_OnLoad(QuarvModuleCtx *ctx, QuarvModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (QuarvModule_Init(ctx, "usermod", 1, QUARVMODULE_APIVER_1) != QUARVMODULE_OK) return QUARVMODULE_ERR;
    /* All of these are registered with 0 as first key, last key and step, because no command here
       takes a key. */
    static const struct {
        const char *name;
        QuarvModuleCmdFunc func;
    } commands[] = {
        {"usermod.create", CreateCommand},       {"usermod.free", FreeCommand},
        {"usermod.auth", AuthCommand},           {"usermod.authacl", AuthAclCommand},
        {"usermod.callbacks", CallbacksCommand}, {"usermod.deauth", DeauthCommand},
        {"usermod.username", UserNameCommand},   {"usermod.cert", CertCommand},
        {"usermod.info", InfoCommand},
    };
    for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
        /* "no-auth": a client not yet authenticated must reach usermod.auth. */
        const char *flags = strcmp(commands[i].name, "usermod.auth") == 0 ? "no-auth" : "";
        if (QuarvModule_CreateCommand(ctx, commands[i].name, commands[i].func, flags, 0, 0, 0) != QUARVMODULE_OK)
            return QUARVMODULE_ERR;
    }
    return QUARVMODULE_OK;
}
