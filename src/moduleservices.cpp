// Module services: INFO sections and server information, cluster messages, the module child,
// module users and the other services of the server.

#include "moduleservices.h"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "acl.h"
#include "aelocker.h"
#include "childprocess.h"
#include "clientpause.h"
#include "clientdb.h"
#include "cluster.h"
#include "clusterbus.h"
#include "clusterhooks.h"
#include "dbcommands.h"
#include "evict.h"
#include "hash.h"
#include "latency.h"
#include "moduleblocking.h"
#include "modulecore.h"
#include "moduleevents.h"
#include "modulestrings.h"
#include "moduletypes.h"
#include "networking.h"
#include "object.h"
#include "procenv.h"
#include "pubsub.h"
#include "qdb.h"
#include "rax.h"
#include "release.h"
#include "replica.h"
#include "server.h"
#include "serverlog.h"
#include "set.h"
#include "tls.h"
#include "util.h"

// One run of a module's INFO callback.
struct QuarvModuleInfoCtx {
    // Its name starts each section title, and the fields outside a dictionary field.
    QuarvModule *module;
    const char *requested_section;  // null: every section
    // Appending may move an sds, so each append stores the result back here, and
    // modulesCollectInfo takes the text back from here once the callback returns.
    sds info;
    int sections;  // sections in the whole text so far, the server's own included
    // Set while the last section asked for was accepted. While it is 0, adding fields fails, which
    // is how a section that was not requested stays out of the text.
    int in_section;
    // Set between the start of a dictionary field and its line end. It can be set only while
    // in_section is set.
    int in_dict_field;
};

// The server's INFO fields of one request: field name to value (an sds).
struct QuarvModuleServerInfoData {
    // The tree owns the values, so freeing it needs freeServerInfoValue for each of them.
    rax *fields;
};

void freeServerInfoValue(void *value) { sdsfree(static_cast<sds>(value)); }

// Frees the tree with its values, then the struct. Pointers given out by QM_ServerInfoGetFieldC
// die here.
void freeServerInfoData(QuarvModuleServerInfoData *data) {
    raxFreeWithCallback(data->fields, freeServerInfoValue);
    zfree(data);
}

// ---- Module API: INFO sections and server information ----

namespace {

// Set once by initServer, before any module loads.
moduleInfoStringHook s_infoString = nullptr;

// A module has one callback slot: a second call replaces the first callback, and null stops the
// calls, since modulesCollectInfo skips modules without one. The pointer is stored untyped and
// cast back to QuarvModuleInfoFunc there, so both casts must name the same type.
int QM_RegisterInfoFunc(QuarvModuleCtx *ctx, QuarvModuleInfoFunc cb) {
    ctx->module->info_cb = reinterpret_cast<void *>(cb);
    return QUARVMODULE_OK;
}

}  // namespace

// Ends the line of an open dictionary field and fails when none is open. With the text ending in
// "m_d:a=1,b=2," the last comma goes and the line becomes "m_d:a=1,b=2" plus the line end.
int QM_InfoEndDictField(QuarvModuleInfoCtx *ctx) {
    if (!ctx->in_dict_field) return QUARVMODULE_ERR;
    // A dictionary field without entries ends in ':' rather than a comma, so there is nothing to
    // cut then.
    if (sdslen(ctx->info) > 0 && ctx->info[sdslen(ctx->info) - 1] == ',') sdsIncrLen(ctx->info, -1);
    ctx->info = sdscatlen(ctx->info, "\r\n", 2);
    ctx->in_dict_field = 0;
    return QUARVMODULE_OK;
}

namespace {

// Opens a section titled with the module's name, plus "_" and the given name if there is one:
// module "m" with "stats" gives "# m_stats". When the request names another section the call
// fails, and a callback may ignore that, as its later field calls then add nothing.
int QM_InfoAddSection(QuarvModuleInfoCtx *ctx, const char *name) {
    sds full = sdsnew(ctx->module->name);
    if (name != nullptr && name[0] != '\0') full = sdscatfmt(full, "_%s", name);
    // This comes before the section test because the open dictionary field belongs to the previous
    // section, and its line has to end even if the new section is refused.
    if (ctx->in_dict_field) QM_InfoEndDictField(ctx);
    // A request matches either the full title or the bare module name, in any letter case. Asking
    // for "m" therefore yields every section of module "m", while "m_stats" yields just that one.
    if (ctx->requested_section != nullptr && strcasecmp(ctx->requested_section, full) != 0 &&
        strcasecmp(ctx->requested_section, ctx->module->name) != 0) {
        sdsfree(full);
        ctx->in_section = 0;
        return QUARVMODULE_ERR;
    }
    // An empty line separates sections. The count goes on from the server's own, so a module's
    // first section gets the separator too when text comes before it.
    if (ctx->sections++ > 0) ctx->info = sdscatlen(ctx->info, "\r\n", 2);
    ctx->info = sdscatfmt(ctx->info, "# %S\r\n", full);
    sdsfree(full);
    ctx->in_section = 1;
    return QUARVMODULE_OK;
}

// Starts a line of the form "module_name:" to which infoAddField then adds "field=value," pairs. A
// dictionary field still open is ended first, so they do not nest.
int QM_InfoBeginDictField(QuarvModuleInfoCtx *ctx, const char *name) {
    if (!ctx->in_section) return QUARVMODULE_ERR;
    if (ctx->in_dict_field) QM_InfoEndDictField(ctx);
    char *tmpmod = nullptr;
    char *tmpname = nullptr;
    const char *safemod = getSafeInfoString(ctx->module->name, sdslen(ctx->module->name), &tmpmod);
    const char *safename = getSafeInfoString(name, strlen(name), &tmpname);
    ctx->info = sdscatfmt(ctx->info, "%s_%s:", safemod, safename);
    // The strings used above may lie in these buffers, so they are freed only after the text has
    // been appended. A null pointer means no buffer was made.
    if (tmpmod != nullptr) zfree(tmpmod);
    if (tmpname != nullptr) zfree(tmpname);
    ctx->in_dict_field = 1;
    return QUARVMODULE_OK;
}

// One field with its value text, in the form of the open section or dictionary field.
int infoAddField(QuarvModuleInfoCtx *ctx, const char *field, const char *value, size_t len) {
    if (!ctx->in_section) return QUARVMODULE_ERR;
    // For module "m", field "a" and value "1", this adds "a=1," inside a dictionary field and the
    // whole line "m_a:1" outside one. The value is appended by length, so its bytes are not read
    // as a format.
    if (ctx->in_dict_field) {
        ctx->info = sdscatfmt(ctx->info, "%s=", field);
        ctx->info = sdscatlen(ctx->info, value, len);
        ctx->info = sdscatlen(ctx->info, ",", 1);
    } else {
        ctx->info = sdscatfmt(ctx->info, "%s_%s:", ctx->module->name, field);
        ctx->info = sdscatlen(ctx->info, value, len);
        ctx->info = sdscatlen(ctx->info, "\r\n", 2);
    }
    return QUARVMODULE_OK;
}

int QM_InfoAddFieldString(QuarvModuleInfoCtx *ctx, const char *field, qobj *value) {
    size_t len;
    const char *p = QM_StringPtrLen(value, &len);
    return infoAddField(ctx, field, p, len);
}

// The value must not be null, since its length is measured here.
int QM_InfoAddFieldCString(QuarvModuleInfoCtx *ctx, const char *field, const char *value) {
    return infoAddField(ctx, field, value, strlen(value));
}

// Seventeen significant digits are enough for a double to read back as the same number; the price
// is text such as 0.10000000000000001 for 0.1.
int QM_InfoAddFieldDouble(QuarvModuleInfoCtx *ctx, const char *field, double value) {
    char buf[128];
    const int len = snprintf(buf, sizeof(buf), "%.17g", value);
    return infoAddField(ctx, field, buf, static_cast<size_t>(len));
}

int QM_InfoAddFieldLongLong(QuarvModuleInfoCtx *ctx, const char *field, long long value) {
    char buf[LONG_STR_SIZE];
    const int len = ll2string(buf, sizeof(buf), value);
    return infoAddField(ctx, field, buf, static_cast<size_t>(len));
}

// Formatted on its own rather than through ll2string, which takes a signed number and would show
// values above LLONG_MAX as negative.
int QM_InfoAddFieldULongLong(QuarvModuleInfoCtx *ctx, const char *field, unsigned long long value) {
    char buf[LONG_STR_SIZE];
    const int len = snprintf(buf, sizeof(buf), "%llu", value);
    return infoAddField(ctx, field, buf, static_cast<size_t>(len));
}

// Takes the INFO text from the hook and cuts it into a tree of name and value. The line "a:b:c" is
// split at its first colon into the name "a" and the value "b:c". The result belongs to the
// caller, who frees it with QM_FreeServerInfo, unless a context was given to track it.
QuarvModuleServerInfoData *QM_GetServerInfo(QuarvModuleCtx *ctx, const char *section) {
    auto *data = static_cast<QuarvModuleServerInfoData *>(zmalloc(sizeof(QuarvModuleServerInfoData)));
    data->fields = raxNew();
    // Tracked by the context's automatic memory; QM_FreeServerInfo takes it off that list again.
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_INFO, data);
    sds info = s_infoString(section);
    int count = 0;
    sds *lines = sdssplitlen(info, sdslen(info), "\r\n", 2, &count);
    for (int j = 0; j < count; j++) {
        const sds line = lines[j];
        // Section titles are no fields. Empty lines have no colon and drop out at the next test.
        if (line[0] == '#') continue;
        const char *sep = strchr(line, ':');
        if (sep == nullptr) continue;
        const size_t namelen = static_cast<size_t>(sep - line);
        // The line is freed with the split result below, so the tree needs a copy of its own.
        sds value = sdsnew(sep + 1);
        // The first of two fields of one name stays.
        if (!raxTryInsert(data->fields, reinterpret_cast<const unsigned char *>(line), namelen, value, nullptr))
            sdsfree(value);
    }
    sdsfreesplitres(lines, count);
    sdsfree(info);
    return data;
}

// The context must be the one given to QM_GetServerInfo. The entry leaves its automatic memory
// before the data is freed, so that the data is not freed a second time with the context.
void QM_FreeServerInfo(QuarvModuleCtx *ctx, QuarvModuleServerInfoData *data) {
    if (ctx != nullptr) autoMemoryFreed(ctx, QUARVMODULE_AM_INFO, data);
    freeServerInfoData(data);
}

// Returns the text held in the tree, not a copy: it must not be freed and is valid until the data
// is freed. An absent field gives null, a field with an empty value gives an empty string.
const char *QM_ServerInfoGetFieldC(QuarvModuleServerInfoData *data, const char *field) {
    void *value = raxFind(data->fields, reinterpret_cast<const unsigned char *>(field), strlen(field));
    return value == raxNotFound ? nullptr : static_cast<const char *>(value);
}

// Unlike the C string variant, this makes a string object, which does not depend on the data
// staying alive.
qobj *QM_ServerInfoGetField(QuarvModuleCtx *ctx, QuarvModuleServerInfoData *data, const char *field) {
    const char *value = QM_ServerInfoGetFieldC(data, field);
    if (value == nullptr) return nullptr;
    return QM_CreateString(ctx, value, sdslen(const_cast<char *>(value)));
}

// An absent field and one that is not a whole number both give 0 with the error set to 1. A field
// that really holds 0 gives 0 with the error set to 0, so the two can be told apart only through
// out_err, which may be null.
long long QM_ServerInfoGetFieldSigned(QuarvModuleServerInfoData *data, const char *field, int *out_err) {
    long long ll = 0;
    const char *value = QM_ServerInfoGetFieldC(data, field);
    const bool ok = value != nullptr && string2ll(value, strlen(value), &ll);
    if (out_err != nullptr) *out_err = ok ? 0 : 1;
    return ok ? ll : 0;
}

// For values beyond the signed range; errors are reported as in the signed variant.
unsigned long long QM_ServerInfoGetFieldUnsigned(QuarvModuleServerInfoData *data, const char *field, int *out_err) {
    unsigned long long ull = 0;
    const char *value = QM_ServerInfoGetFieldC(data, field);
    const bool ok = value != nullptr && string2ull(value, &ull);
    if (out_err != nullptr) *out_err = ok ? 0 : 1;
    return ok ? ull : 0;
}

// Accepts fractions, with the same error rule as the whole number variants.
double QM_ServerInfoGetFieldDouble(QuarvModuleServerInfoData *data, const char *field, int *out_err) {
    double d = 0;
    const char *value = QM_ServerInfoGetFieldC(data, field);
    const bool ok = value != nullptr && string2d(value, strlen(value), &d);
    if (out_err != nullptr) *out_err = ok ? 0 : 1;
    return ok ? d : 0;
}

}  // namespace

// QM_GetServerInfo calls the hook without a null test, so it must be set before a module can ask
// for server information.
void setModuleInfoStringHook(moduleInfoStringHook hook) { s_infoString = hook; }

// Appends the text of each module that has a callback and returns the result. The caller must go
// on with the returned sds, as the one passed in may have been moved by an append.
sds modulesCollectInfo(sds info, const char *section, int for_crash_report, int sections) {
    if (modules == nullptr) return info;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *module = static_cast<QuarvModule *>(dictGetVal(de));
        if (module->info_cb == nullptr) continue;
        // The context lives on this stack frame for one callback, so a module must not keep the
        // pointer. Both state flags start at 0: a field added before the first section is refused.
        QuarvModuleInfoCtx ctx = {module, section, info, sections, 0, 0};
        reinterpret_cast<QuarvModuleInfoFunc>(module->info_cb)(&ctx, for_crash_report);
        // Ends a line the callback left open; otherwise the next module's text would run on in it.
        if (ctx.in_dict_field) QM_InfoEndDictField(&ctx);
        info = ctx.info;
        // Carried over so that the next module knows whether text comes before its first section.
        sections = ctx.sections;
    }
    dictReleaseIterator(di);
    return info;
}

// ---- Module API: cluster messages, fork, users and other services ----

// One module's receiver of one message type.
struct moduleClusterReceiver {
    // Compared with the id a message carries to find its receiver.
    uint64_t module_id;
    QuarvModuleClusterMessageReceiver callback;
    // The owner: its context is used for the callback, and its receivers are dropped by this
    // pointer.
    QuarvModule *module;
    // New receivers are put at the head of their type's list.
    moduleClusterReceiver *next;
};

// A user a module made; no user table holds it.
struct QuarvModuleUser {
    // Owned by this struct until QM_FreeModuleUser.
    user *acl_user;
};

namespace {

// Indexed by the message's type byte: every type a peer can send has a slot.
std::array<moduleClusterReceiver *, 256> clusterReceivers{};

// The module child's done handler; set only while a module child runs.
struct {
    // May be null when the module wants no notice of the end.
    QuarvModuleForkDoneHandler done_handler;
    void *done_handler_user_data;
} moduleForkInfo{};

// The id a module's messages carry on the bus: its name as a type name with encoding version 0,
// so 0 unless the name is 9 characters of the type-name alphabet.
uint64_t moduleClusterId(const char *name) { return moduleTypeEncodeId(name, 0); }

}  // namespace

// Drops the module's receivers of every message type. It must run before the module goes, as the
// entries hold its pointer and its callback, which moduleCallClusterReceivers would still use.
void moduleUnregisterClusterReceivers(QuarvModule *module) {
    for (moduleClusterReceiver *&head : clusterReceivers) {
        moduleClusterReceiver **link = &head;
        while (*link != nullptr) {
            moduleClusterReceiver *r = *link;
            if (r->module == module) {
                *link = r->next;
                // The link already names the next entry, so it stays where it is; advancing here
                // would skip one.
                zfree(r);
            } else {
                link = &r->next;
            }
        }
    }
}

namespace {

// Calls and clears the client's authentication callback, if any.
void moduleEndClientAuthCallback(client *c) {
    // With no callback set, the other fields are left as they are, so calling this twice tells the
    // module once.
    if (c->auth_callback == nullptr) return;
    c->auth_callback(c->id, c->auth_callback_privdata);
    c->auth_callback = nullptr;
    c->auth_callback_privdata = nullptr;
    c->auth_module = nullptr;
}

// The client loses its authentication; the one running its command here is closed once its
// reply is out, any other at once from its own thread.
void revokeClientAuthentication(client *c) {
    moduleEndClientAuthCallback(c);
    // Until the close takes effect the client counts as the default user and as not authenticated.
    c->user = DefaultUser;
    c->authenticated = 0;
    // A module thread may have no thread variables, hence the null test; the client is then closed
    // through freeClientAsync.
    if (serverTL != nullptr && c == serverTL->current_client)
        c->flags |= CLIENT_CLOSE_AFTER_CMD;
    else
        freeClientAsync(c);
}

}  // namespace

// Clients that a callback of this module authenticated lose that authentication before the
// library that holds the callback goes.
void moduleFreeAuthenticatedClients(QuarvModule *module) {
    // The clients are gathered first and revoked after the walk, because revoking runs module code
    // and starts closing clients, which should not happen while the client list is being iterated.
    std::vector<client *> victims;
    listIter li;
    listNode *ln;
    listRewind(g_pserver->clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *c = static_cast<client *>(listNodeValue(ln));
        // Clients authenticated without a callback are left alone: nothing in them points into the
        // module.
        if (c->auth_module == module && c->auth_callback != nullptr) victims.push_back(c);
    }
    for (client *c : victims) revokeClientAuthentication(c);
}

namespace {

int authenticateClientWithUser(QuarvModuleCtx *ctx, user *u, QuarvModuleUserChangedFunc callback, void *privdata,
                               uint64_t *client_id) {
    // Refused before the client is touched, so a failed call leaves its present user and callback
    // in place.
    if (u->flags & USER_FLAG_DISABLED) return QUARVMODULE_ERR;
    client *c = ctx->client;
    // A module's own client is no connection that could log in, and a context may have no client
    // at all.
    if (c == nullptr || (c->flags & CLIENT_IS_MODULE)) return QUARVMODULE_ERR;
    // A module that authenticated this client earlier is told that its user is being replaced,
    // before its callback is overwritten.
    moduleEndClientAuthCallback(c);
    c->user = u;
    c->authenticated = 1;
    // Without a callback auth_module stays null, so unloading the module does not end this login.
    if (callback != nullptr) {
        c->auth_callback = callback;
        c->auth_callback_privdata = privdata;
        c->auth_module = ctx->module;
    }
    if (client_id != nullptr) *client_id = c->id;
    return QUARVMODULE_OK;
}

// Letter case does not matter, and an unknown word counts as verbose.
int logLevelFromWord(const char *word) {
    if (!strcasecmp(word, "debug")) return LL_DEBUG;
    if (!strcasecmp(word, "verbose")) return LL_VERBOSE;
    if (!strcasecmp(word, "notice")) return LL_NOTICE;
    if (!strcasecmp(word, "warning")) return LL_WARNING;
    return LL_VERBOSE;
}

}  // namespace

// Shared by the callers that have a va_list already, such as QM_Log. The list is used up here, and
// the caller ends it.
void moduleLogRaw(QuarvModule *module, const char *levelstr, const char *fmt, va_list ap) {
    const int level = logLevelFromWord(levelstr);
    // Tested before formatting, so a message below the configured level costs no more than the
    // word lookup.
    if (level < cserver.verbosity) return;
    char msg[1024];
    // A module "m" logs "<m> text"; without a module the prefix is "<module> ".
    const int name_len = snprintf(msg, sizeof(msg), "<%s> ", module != nullptr ? module->name : "module");
    // The text gets the room left after the prefix, and what does not fit is cut off.
    vsnprintf(msg + name_len, sizeof(msg) - name_len, fmt, ap);
    serverLogRaw(level, msg);
}

namespace {

// Sets, replaces or, with a null callback, removes the module's receiver for one message type.
// Each id has at most one receiver per type, because an existing entry is updated rather than
// added to.
void QM_RegisterClusterMessageReceiver(QuarvModuleCtx *ctx, uint8_t type,
                                       QuarvModuleClusterMessageReceiver callback) {
    // Without a module (a thread-safe context made without a blocked client) no receiver can be
    // told apart from another module's.
    if (!g_pserver->cluster_enabled || ctx->module == nullptr) return;
    const uint64_t module_id = moduleClusterId(ctx->module->name);
    // The type is a byte, so it fits the 256 slots without a range test.
    moduleClusterReceiver **link = &clusterReceivers[type];
    for (; *link != nullptr; link = &(*link)->next) {
        moduleClusterReceiver *r = *link;
        if (r->module_id != module_id) continue;
        if (callback != nullptr) {
            r->callback = callback;
        } else {
            *link = r->next;
            zfree(r);
        }
        return;
    }
    // Nothing was registered, so there is nothing to remove.
    if (callback == nullptr) return;
    auto *r = static_cast<moduleClusterReceiver *>(zmalloc(sizeof(moduleClusterReceiver)));
    *r = {module_id, callback, ctx->module, clusterReceivers[type]};
    clusterReceivers[type] = r;
}

// The message carries the sender's module id, so on the receiving node it reaches the receiver
// registered under the same module name and type.
int QM_SendClusterMessage(QuarvModuleCtx *ctx, const char *target_id, uint8_t type, const char *msg, uint32_t len) {
    // Without a module the message would reach receivers of whichever module shares id 0.
    if (!g_pserver->cluster_enabled || ctx->module == nullptr) return QUARVMODULE_ERR;
    const uint64_t module_id = moduleClusterId(ctx->module->name);
    return clusterSendModuleMessageToTarget(target_id, module_id, type, reinterpret_cast<const unsigned char *>(msg),
                                            len) == C_OK
               ? QUARVMODULE_OK
               : QUARVMODULE_ERR;
}

// Each output pointer may be null. Otherwise ip needs room for clustermsg::kIpLen bytes, as
// strncpy fills the rest with zeros, and master_id needs CLUSTER_NAMELEN bytes.
int QM_GetClusterNodeInfo(QuarvModuleCtx *, const char *id, char *ip, char *master_id, int *port, int *flags) {
    if (!g_pserver->cluster_enabled) return QUARVMODULE_ERR;
    clusterNode *node = clusterLookupNode(id);
    // Nodes without a known address or still in handshake count as unknown here, by the same test
    // that keeps them out of QM_GetClusterNodesList.
    if (node == nullptr || (node->flags & (CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE))) return QUARVMODULE_ERR;
    if (ip != nullptr) strncpy(ip, node->ip, clustermsg::kIpLen);
    if (master_id != nullptr) {
        // The name is copied without a terminator, since ids have a fixed length. A node that is
        // no replica, or whose master is not known, gives all zero bytes.
        if ((node->flags & CLUSTER_NODE_SLAVE) && node->slaveof != nullptr)
            memcpy(master_id, node->slaveof->name, CLUSTER_NAMELEN);
        else
            memset(master_id, 0, CLUSTER_NAMELEN);
    }
    if (port != nullptr) *port = node->port;
    if (flags != nullptr) {
        *flags = 0;
        // Several bits can be set at once, for example "myself" together with "master".
        if (node->flags & CLUSTER_NODE_MYSELF) *flags |= QUARVMODULE_NODE_MYSELF;
        if (node->flags & CLUSTER_NODE_MASTER) *flags |= QUARVMODULE_NODE_MASTER;
        if (node->flags & CLUSTER_NODE_SLAVE) *flags |= QUARVMODULE_NODE_SLAVE;
        if (node->flags & CLUSTER_NODE_PFAIL) *flags |= QUARVMODULE_NODE_PFAIL;
        if (node->flags & CLUSTER_NODE_FAIL) *flags |= QUARVMODULE_NODE_FAIL;
        if (node->flags & CLUSTER_NODE_NOFAILOVER) *flags |= QUARVMODULE_NODE_NOFAILOVER;
    }
    return QUARVMODULE_OK;
}

// Returns a new array of ids that ends with a null pointer, to be freed with
// QM_FreeClusterNodesList. The ids are CLUSTER_NAMELEN bytes without a terminator, so they must
// not be treated as C strings.
char **QM_GetClusterNodesList(QuarvModuleCtx *, size_t *numnodes) {
    if (!g_pserver->cluster_enabled) return nullptr;
    dict *nodes = g_pserver->cluster->nodes;
    // Room for every node plus the closing null; skipped nodes leave slots at the end unused.
    auto **ids = static_cast<char **>(zmalloc((dictSize(nodes) + 1) * sizeof(char *)));
    size_t j = 0;
    dictIterator *di = dictGetIterator(nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node->flags & (CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE)) continue;
        ids[j] = static_cast<char *>(zmalloc(CLUSTER_NAMELEN));
        memcpy(ids[j], node->name, CLUSTER_NAMELEN);
        j++;
    }
    dictReleaseIterator(di);
    // QM_FreeClusterNodesList has no count and stops at this entry.
    ids[j] = nullptr;
    if (numnodes != nullptr) *numnodes = j;
    return ids;
}

// Takes the array as QM_GetClusterNodesList made it; null is accepted.
void QM_FreeClusterNodesList(char **ids) {
    if (ids == nullptr) return;
    for (size_t j = 0; ids[j] != nullptr; j++) zfree(ids[j]);
    zfree(ids);
}

// Points at the cluster state's own name, so the caller must not free or change it. Null when
// cluster mode is off or its state is not set up yet.
const char *QM_GetMyClusterID() {
    if (!g_pserver->cluster_enabled || g_pserver->cluster == nullptr) return nullptr;
    return g_pserver->cluster->myself->name;
}

// Counts every known node, so it can be larger than the number QM_GetClusterNodesList reports,
// which leaves some out.
size_t QM_GetClusterSize() {
    if (!g_pserver->cluster_enabled || g_pserver->cluster == nullptr) return 0;
    return dictSize(g_pserver->cluster->nodes);
}

// Adds bits to a server-wide setting and clears none: a call with 0 changes nothing, and one
// module's choice holds for the whole server.
void QM_SetClusterFlags(QuarvModuleCtx *, uint64_t flags) {
    if (flags & QUARVMODULE_CLUSTER_FLAG_NO_FAILOVER) g_pserver->cluster_module_flags |= CLUSTER_MODULE_FLAG_NO_FAILOVER;
    if (flags & QUARVMODULE_CLUSTER_FLAG_NO_REDIRECTION)
        g_pserver->cluster_module_flags |= CLUSTER_MODULE_FLAG_NO_REDIRECTION;
}

// Returns 0 in the child, the child's pid in the parent and -1 on failure. The callback runs in
// the parent through ModuleForkDoneHandler when the child ends. A child should leave with
// QM_ExitFromChild.
int QM_Fork(QuarvModuleForkDoneHandler cb, void *user_data) {
    // The server must stand still while it forks: a thread holding neither the global lock nor
    // the GIL would fork it in mid-change.
    if (!GlobalLocksAcquired()) {
        serverLog(LL_WARNING, "Can't fork for module: the calling thread holds neither the global lock nor the GIL");
        return -1;
    }
    // A module thread under the GIL forks under the global lock as well, as a server thread does.
    const bool fLock = !aeThreadOwnsLock();
    if (fLock) aeAcquireLock();
    const pid_t childpid = quarvFork(CHILD_TYPE_MODULE);
    // The child keeps it, as a child forked by a server thread does: threads that queued for
    // the lock before the fork exist only in the parent, and a release would hand it to one.
    if (fLock && childpid != 0) aeReleaseLock();
    // The child returns before the handler is stored, so just the parent holds it.
    if (childpid == 0) {
        quarvSetProcTitle("quarv-module-fork");
        return 0;
    }
    if (childpid == -1) {
        serverLog(LL_WARNING, "Can't fork for module: %s", strerror(errno));
        return -1;
    }
    // Stored after the fork has succeeded, so a failed call does not replace the handler of a
    // child already running.
    moduleForkInfo.done_handler = cb;
    moduleForkInfo.done_handler_user_data = user_data;
    serverLog(LL_VERBOSE, "Module fork started pid: %ld ", static_cast<long>(childpid));
    return childpid;
}

void QM_SendChildHeartbeat(double progress) {
    sendChildInfoGeneric(CHILD_INFO_TYPE_CURRENT_INFO, 0, progress, "Module fork");
}

// The memory report is sent first, as nothing after exitFromChild runs.
void QM_ExitFromChild(int retcode) {
    sendChildCowInfo(CHILD_INFO_TYPE_MODULE_COW_SIZE, "Module fork");
    exitFromChild(retcode);
}

// Waits until the child is gone. Fails when the pid is not that of the running module child.
int QM_KillForkChild(int child_pid) {
    return TerminateModuleForkChild(child_pid, 1) == C_OK ? QUARVMODULE_OK : QUARVMODULE_ERR;
}

QuarvModuleUser *QM_CreateModuleUser(const char *name) {
    auto *new_user = static_cast<QuarvModuleUser *>(zmalloc(sizeof(QuarvModuleUser)));
    new_user->acl_user = ACLCreateUnlinkedUser();
    // The new user comes with a name of its own, which is freed before the module's choice takes
    // its place.
    sdsfree(new_user->acl_user->name);
    new_user->acl_user->name = sdsnew(name);
    return new_user;
}

int QM_SetModuleUserACL(QuarvModuleUser *user, const char *acl) { return ACLSetUser(user->acl_user, acl, -1); }

// The ACL user goes first, along with the clients still logged in as it, since their user pointer
// would otherwise outlive it.
int QM_FreeModuleUser(QuarvModuleUser *user) {
    ACLFreeUserAndKillClients(user->acl_user);
    zfree(user);
    return QUARVMODULE_OK;
}

// The client keeps a pointer to the ACL user inside the module's user, so that user must stay
// alive while the login lasts; QM_FreeModuleUser takes care of such clients.
int QM_AuthenticateClientWithUser(QuarvModuleCtx *ctx, QuarvModuleUser *module_user,
                                  QuarvModuleUserChangedFunc callback, void *privdata, uint64_t *client_id) {
    return authenticateClientWithUser(ctx, module_user->acl_user, callback, privdata, client_id);
}

// Looks the name up in the server's own users; an unknown or a disabled user gives an error.
int QM_AuthenticateClientWithACLUser(QuarvModuleCtx *ctx, const char *name, size_t len,
                                     QuarvModuleUserChangedFunc callback, void *privdata, uint64_t *client_id) {
    user *acl_user = ACLGetUserByName(name, len);
    if (acl_user == nullptr) return QUARVMODULE_ERR;
    return authenticateClientWithUser(ctx, acl_user, callback, privdata, client_id);
}

// Success means the close has been arranged, not that the connection is already gone.
int QM_DeauthenticateAndCloseClient(QuarvModuleCtx *, uint64_t client_id) {
    client *c = lookupClientByID(client_id);
    if (c == nullptr) return QUARVMODULE_ERR;
    revokeClientAuthentication(c);
    return QUARVMODULE_OK;
}

// Gives 0 when the context has no client.
unsigned long long QM_GetClientId(QuarvModuleCtx *ctx) { return ctx->client != nullptr ? ctx->client->id : 0; }

int QM_GetClientInfoById(void *ci, uint64_t id) {
    client *c = lookupClientByID(id);
    if (c == nullptr) return QUARVMODULE_ERR;
    // With a null buffer the call just answers whether the client exists.
    if (ci == nullptr) return QUARVMODULE_OK;
    auto *info = static_cast<QuarvModuleClientInfo *>(ci);
    // The caller fills in the version before the call. It tells which struct layout the module was
    // built with, so another version is refused before anything is written.
    if (info->version != QUARVMODULE_CLIENTINFO_VERSION) return QUARVMODULE_ERR;
    modulePopulateClientInfoStructure(info, c);
    return QUARVMODULE_OK;
}

// On null, errno tells the cases apart: ENOENT for no such client, ENOTSUP for a client without a
// user. With a null context the string is the caller's to free.
QuarvModuleString *QM_GetClientUserNameById(QuarvModuleCtx *ctx, uint64_t id) {
    client *c = lookupClientByID(id);
    if (c == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    if (c->user == nullptr) {
        errno = ENOTSUP;
        return nullptr;
    }
    qobj *str = createStringObject(c->user->name, sdslen(c->user->name));
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_STRING, str);
    return str;
}

QuarvModuleString *QM_GetClientCertificate(QuarvModuleCtx *ctx, uint64_t client_id) {
    client *c = lookupClientByID(client_id);
    // Clients without a connection have no certificate to show.
    if (c == nullptr || c->conn == nullptr) return nullptr;
    sds cert = connTLSGetPeerCert(c->conn);
    if (cert == nullptr) return nullptr;
    // The object takes over the sds, so it is not freed here.
    qobj *str = createObject(OBJ_STRING, cert);
    if (ctx != nullptr) autoMemoryAdd(ctx, QUARVMODULE_AM_STRING, str);
    return str;
}

// The result counts local receivers; those reached over the cluster bus are not included.
int QM_PublishMessage(QuarvModuleCtx *, QuarvModuleString *channel, QuarvModuleString *message) {
    const int receivers = pubsubPublishMessage(channel, message);
    if (g_pserver->cluster_enabled) getClusterHooks().sendPublish(nullptr, channel, message);
    return receivers;
}

int QM_GetContextFlags(QuarvModuleCtx *ctx) {
    int flags = 0;
    // A module thread has no thread variables: it runs neither a script nor an EXEC.
    if (serverTL != nullptr) {
        if (serverTL->in_eval) flags |= QUARVMODULE_CTX_FLAGS_LUA;
        if (serverTL->in_exec) flags |= QUARVMODULE_CTX_FLAGS_MULTI;
    }
    // A null context is allowed: the bits about the client are then left out and the server-wide
    // ones still apply.
    client *c = ctx != nullptr ? ctx->client : nullptr;
    if (c != nullptr) {
        if (c->flags & CLIENT_MASTER) flags |= QUARVMODULE_CTX_FLAGS_REPLICATED;
        if (c->flags & CLIENT_NO_BLOCKING) flags |= QUARVMODULE_CTX_FLAGS_DENY_BLOCKING;
    }
    // The transaction is the blocked client's: a context that serves one has a client of its own.
    const client *tc = ctx != nullptr && ctx->blocked_client != nullptr ? moduleBlockedClientOf(ctx) : c;
    if (tc != nullptr && (tc->flags & (CLIENT_WATCH_TOUCHED | CLIENT_EXEC_DOOMED)))
        flags |= QUARVMODULE_CTX_FLAGS_MULTI_DIRTY;
    if (g_pserver->cluster_enabled) flags |= QUARVMODULE_CTX_FLAGS_CLUSTER;
    if (g_pserver->loading) flags |= QUARVMODULE_CTX_FLAGS_LOADING;
    if (g_pserver->aof_state != AOF_OFF) flags |= QUARVMODULE_CTX_FLAGS_AOF;
    if (g_pserver->saveparamslen > 0) flags |= QUARVMODULE_CTX_FLAGS_QDB;
    // A server with at least one master configured counts as a replica.
    const bool is_replica = listLength(g_pserver->masters) > 0;
    if (!is_replica) {
        flags |= QUARVMODULE_CTX_FLAGS_MASTER;
    } else {
        flags |= QUARVMODULE_CTX_FLAGS_SLAVE;
        if (g_pserver->repl_slave_ro) flags |= QUARVMODULE_CTX_FLAGS_READONLY;
        // With several masters, the first in the list speaks for the state of the link.
        auto *mi = static_cast<quarvMaster *>(listNodeValue(listFirst(g_pserver->masters)));
        if (mi->master == nullptr) flags |= QUARVMODULE_CTX_FLAGS_REPLICA_IS_STALE;
        // At most one of these link bits is set, and in other states none is. The stale bit above
        // is independent of them.
        if (mi->repl_state == REPL_STATE_CONNECT || mi->repl_state == REPL_STATE_CONNECTING)
            flags |= QUARVMODULE_CTX_FLAGS_REPLICA_IS_CONNECTING;
        else if (mi->repl_state == REPL_STATE_TRANSFER)
            flags |= QUARVMODULE_CTX_FLAGS_REPLICA_IS_TRANSFERRING;
        else if (mi->repl_state == REPL_STATE_CONNECTED)
            flags |= QUARVMODULE_CTX_FLAGS_REPLICA_IS_ONLINE;
    }
    // A replica told to ignore maxmemory reports neither the limit nor eviction, as the limit is
    // not applied there.
    if (g_pserver->maxmemory > 0 && (!is_replica || !g_pserver->repl_slave_ignore_maxmemory)) {
        flags |= QUARVMODULE_CTX_FLAGS_MAXMEMORY;
        if (g_pserver->maxmemory_policy != MAXMEMORY_NO_EVICTION) flags |= QUARVMODULE_CTX_FLAGS_EVICT;
    }
    float level = 0;
    const int over = getMaxmemoryState(nullptr, nullptr, nullptr, &level);
    // The two bits are separate: at a level of 0.8 with the limit not yet exceeded, just the
    // warning is set.
    if (over == C_ERR) flags |= QUARVMODULE_CTX_FLAGS_OOM;
    if (level > 0.75) flags |= QUARVMODULE_CTX_FLAGS_OOM_WARNING;
    if (hasActiveChildProcess()) flags |= QUARVMODULE_CTX_FLAGS_ACTIVE_CHILD;
    if (g_pserver->in_fork_child != CHILD_TYPE_NONE) flags |= QUARVMODULE_CTX_FLAGS_IS_CHILD;
    return flags;
}

int QM_GetContextFlagsAll() { return QUARVMODULE_CTX_FLAGS_ALL; }

// Returns 1 while clients are paused. It can be called with or without the locks held.
int QM_AvoidReplicaTraffic() {
    moduleSetThreadVariablesIfNeeded();
    // Lifting a pause that has ended changes server state: a module thread without the GIL
    // takes the global lock for it.
    const bool fLock = !GlobalLocksAcquired();
    // Taken only if the thread holds neither lock, and released by the same flag, so a lock the
    // caller already had is kept.
    if (fLock) aeAcquireLock();
    const int paused = checkClientPauseTimeoutAndReturnIfPaused();
    if (fLock) aeReleaseLock();
    return paused ? 1 : 0;
}

float QM_GetUsedMemoryRatio() {
    float level = 0;
    getMaxmemoryState(nullptr, nullptr, nullptr, &level);
    return level;
}

void QM_GetRandomBytes(unsigned char *dst, size_t len) { getRandomBytes(dst, len); }

// Writes exactly len characters and no terminator, so the caller adds one if it needs a C string.
void QM_GetRandomHexChars(char *dst, size_t len) {
    static const char charset[] = "0123456789abcdef";
    getRandomBytes(reinterpret_cast<unsigned char *>(dst), len);
    // The low four bits of each random byte pick a digit: 0xAB gives 11, which is 'b'. Sixteen
    // digits divide 256 evenly, so each is equally likely.
    for (size_t j = 0; j < len; j++) dst[j] = charset[static_cast<unsigned char>(dst[j]) & 0x0F];
}

long long QM_Milliseconds() { return mstime(); }

int QM_GetServerVersion() {
    int major = 0, minor = 0, patch = 0;
    sscanf(QUARV_VERSION, "%d.%d.%d", &major, &minor, &patch);
    // One byte each for minor and patch, so versions compare as plain numbers: 6.2.3 gives
    // 0x060203, or 393731. Both parts must stay below 256 or they would spill into the part above.
    return (major << 16) | (minor << 8) | patch;
}

// The context may be null; the line is then logged under the generic prefix.
void QM_Log(QuarvModuleCtx *ctx, const char *levelstr, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    moduleLogRaw(ctx != nullptr ? ctx->module : nullptr, levelstr, fmt, ap);
    va_end(ap);
}

void QM__Assert(const char *estr, const char *file, int line) { _serverAssert(estr, file, line); }

// Samples below the configured threshold are dropped.
void QM_LatencyAddSample(const char *event, long long latency) {
    if (latency >= g_pserver->latency_monitor_threshold) latencyAddSample(event, latency);
}

}  // namespace

// Hands a message from the cluster bus to the receiver of its module id and type. A message nobody
// registered for is dropped silently.
void moduleCallClusterReceivers(const char *sender_id, uint64_t module_id, uint8_t type, const unsigned char *payload,
                                uint32_t len) {
    serverAssert(GlobalLocksAcquired());
    for (moduleClusterReceiver *r = clusterReceivers[type]; r != nullptr; r = r->next) {
        if (r->module_id != module_id) continue;
        QuarvModuleCtx ctx(r->module, moduleFreeContextReusedClient, 0);
        // The context's client is a reused one and may still have another database selected.
        selectDb(ctx.client, 0);
        r->callback(&ctx, sender_id, type, payload, len);
        moduleFreeContext(&ctx);
        // Leaving at once means the entry is not read after the callback, which may have removed
        // it by registering null.
        return;
    }
}

int TerminateModuleForkChild(int child_pid, int wait) {
    // Both the kind and the pid must match, so an outdated pid or a child of another kind is not
    // signalled.
    if (g_pserver->child_type != CHILD_TYPE_MODULE || g_pserver->child_pid != child_pid) return C_ERR;
    serverLog(LL_VERBOSE, "Killing running module fork child: %ld", static_cast<long>(g_pserver->child_pid));
    int statloc;
    if (kill(g_pserver->child_pid, SIGUSR1) != -1 && wait) {
        // A signal can interrupt waitpid before the child has ended, so the wait is repeated on
        // EINTR.
        while (waitpid(g_pserver->child_pid, &statloc, 0) == -1 && errno == EINTR) {
        }
    }
    resetChildState();
    // The handler is forgotten without being called: a child killed this way is not reported to
    // the module.
    moduleForkInfo = {};
    return C_OK;
}

// Reports the end of a module child to the module that forked it. The pid is read from the server
// state, so it must run before that state is reset.
void ModuleForkDoneHandler(int exitcode, int bysignal) {
    serverLog(LL_NOTICE, "Module fork exited pid: %ld, retcode: %d, bysignal: %d",
              static_cast<long>(g_pserver->child_pid), exitcode, bysignal);
    if (moduleForkInfo.done_handler != nullptr)
        moduleForkInfo.done_handler(exitcode, bysignal, moduleForkInfo.done_handler_user_data);
    // Cleared so that the handler is not called again for a later child.
    moduleForkInfo = {};
}

// Names are given without their QM_ prefix, so _Assert stands for QM__Assert. A function missing
// from this list cannot be found by modules through the table.
void moduleRegisterServiceApi() {
    REGISTER_API(RegisterInfoFunc);
    REGISTER_API(InfoAddSection);
    REGISTER_API(InfoBeginDictField);
    REGISTER_API(InfoEndDictField);
    REGISTER_API(InfoAddFieldString);
    REGISTER_API(InfoAddFieldCString);
    REGISTER_API(InfoAddFieldDouble);
    REGISTER_API(InfoAddFieldLongLong);
    REGISTER_API(InfoAddFieldULongLong);
    REGISTER_API(GetServerInfo);
    REGISTER_API(FreeServerInfo);
    REGISTER_API(ServerInfoGetField);
    REGISTER_API(ServerInfoGetFieldC);
    REGISTER_API(ServerInfoGetFieldSigned);
    REGISTER_API(ServerInfoGetFieldUnsigned);
    REGISTER_API(ServerInfoGetFieldDouble);
    REGISTER_API(RegisterClusterMessageReceiver);
    REGISTER_API(SendClusterMessage);
    REGISTER_API(GetClusterNodeInfo);
    REGISTER_API(GetClusterNodesList);
    REGISTER_API(FreeClusterNodesList);
    REGISTER_API(GetMyClusterID);
    REGISTER_API(GetClusterSize);
    REGISTER_API(SetClusterFlags);
    REGISTER_API(Fork);
    REGISTER_API(SendChildHeartbeat);
    REGISTER_API(ExitFromChild);
    REGISTER_API(KillForkChild);
    REGISTER_API(CreateModuleUser);
    REGISTER_API(SetModuleUserACL);
    REGISTER_API(FreeModuleUser);
    REGISTER_API(AuthenticateClientWithUser);
    REGISTER_API(AuthenticateClientWithACLUser);
    REGISTER_API(DeauthenticateAndCloseClient);
    REGISTER_API(GetClientId);
    REGISTER_API(GetClientInfoById);
    REGISTER_API(GetClientUserNameById);
    REGISTER_API(GetClientCertificate);
    REGISTER_API(PublishMessage);
    REGISTER_API(GetContextFlags);
    REGISTER_API(GetContextFlagsAll);
    REGISTER_API(AvoidReplicaTraffic);
    REGISTER_API(GetUsedMemoryRatio);
    REGISTER_API(GetRandomBytes);
    REGISTER_API(GetRandomHexChars);
    REGISTER_API(Milliseconds);
    REGISTER_API(GetServerVersion);
    REGISTER_API(Log);
    REGISTER_API(_Assert);
    REGISTER_API(LatencyAddSample);
}
