// The client record: its parsed requests, its owner-thread check, its type, its addresses
// and the propagation a command asks for. Everything here reads or fills the record alone; the life cycle of a client
// (creating, linking, freeing) is networking's.

#include "client.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "anet.h"
#include "commands.h"
#include "propagate.h"
#include "server.h"

// ---- Parsed requests ----

parsed_command::parsed_command(int maxargs) : argcMax(maxargs), argvCap(std::min(maxargs, PROTO_ARGV_FIRST_SLOTS)) {
    // A header declaring 3 arguments gets 3 slots; one declaring a million gets only 1024 until
    // they arrive.
    argv = static_cast<qobj **>(zmalloc(sizeof(qobj *) * argvCap));
}

// With argcMax 3000 the array goes from 1024 to 2048 to 3000 slots. The assert matters to growth
// too: a full array then has argvCap below argcMax, so the new size is larger. argv_len_sum is not
// updated here.
void parsed_command::append(qobj *arg) {
    serverAssert(argc < argcMax);
    if (argc == argvCap) {
        // Doubling keeps the copies linear in the arguments received.
        argvCap = static_cast<int>(std::min(2LL * argvCap, static_cast<long long>(argcMax)));
        argv = static_cast<qobj **>(zrealloc(argv, sizeof(qobj *) * argvCap));
    }
    argv[argc++] = arg;
}

parsed_command::parsed_command(parsed_command &&o) noexcept
    : argv(o.argv), argc(o.argc), argcMax(o.argcMax), argvCap(o.argvCap), reploff(o.reploff),
      argv_len_sum(o.argv_len_sum), slotCmd(o.slotCmd), slot(o.slot) {
    // The source is left with no arguments and a null array, so its destructor drops none of the
    // references that moved.
    o.slotCmd = nullptr;
    o.slot = -1;
    o.argv = nullptr;
    o.argc = o.argcMax = o.argvCap = 0;
    o.reploff = 0;
    o.argv_len_sum = 0;
}

parsed_command &parsed_command::operator=(parsed_command &&o) noexcept {
    if (this == &o) return *this;
    // Drops the arguments held so far; the self-assignment test above keeps this from destroying
    // the very ones being taken.
    release();
    argv = o.argv;
    argc = o.argc;
    argcMax = o.argcMax;
    argvCap = o.argvCap;
    reploff = o.reploff;
    argv_len_sum = o.argv_len_sum;
    slotCmd = o.slotCmd;
    slot = o.slot;
    o.slotCmd = nullptr;
    o.slot = -1;
    o.argv = nullptr;
    o.argc = o.argcMax = o.argvCap = 0;
    o.reploff = 0;
    o.argv_len_sum = 0;
    return *this;
}

parsed_command::~parsed_command() { release(); }

// Resets the counts and the pointer, so a second call drops no reference twice. reploff and the
// slot note keep their values.
void parsed_command::release() {
    for (int j = 0; j < argc; j++) decrRefCount(argv[j]);
    zfree(argv);
    argv = nullptr;
    argc = argcMax = argvCap = 0;
    argv_len_sum = 0;
}

// ---- The record ----

size_t client::argv_len_sum() const {
    size_t sum = argv_len_sumActive;
    for (const parsed_command &cmd : vecqueuedcmd) sum += cmd.argv_len_sum;
    return sum;
}

bool client::postFunction(std::function<void(client *)> fn, bool fLock) {
    // Counted before posting: the owner may run the function, and lower the count, before
    // aePostFunction has returned.
    casyncOpsPending.fetch_add(1);
    client *c = this;
    const int ret = aePostFunction(
        g_pserver->rgthreadvar[iel].el,
        [c, fn] {
            // Both the count and the lock are touched after fn returns, so fn must not free c.
            std::lock_guard<fastlock> lock(c->lock);
            fn(c);
            c->casyncOpsPending.fetch_sub(1);
        },
        fLock);
    if (ret != AE_OK) {
        // The function will not run, so nothing else would take this count back.
        casyncOpsPending.fetch_sub(1);
        return false;
    }
    return true;
}

bool FCorrectThread(client *c) {
    if (c->conn == nullptr) return true;
    aeEventLoop *el = aeGetCurrentEventLoop();
    return el != nullptr && el == g_pserver->rgthreadvar[c->iel].el;
}

int getClientType(client *c) {
    // Read once, so that the tests below see the same flags although other threads may change
    // them. The order decides when several are set: a master link comes first, and a monitor that
    // also carries CLIENT_SLAVE counts as pub/sub or normal.
    const uint64_t flags = c->flags;
    if (flags & CLIENT_MASTER) return CLIENT_CLASS_MASTER;
    if ((flags & CLIENT_SLAVE) && !(flags & CLIENT_IS_MONITOR)) return CLIENT_CLASS_REPLICA;
    if (flags & CLIENT_PUBSUB_MODE) return CLIENT_CLASS_PUBSUB;
    return CLIENT_CLASS_NORMAL;
}

// `replica` and `slave` give the same class, which getClientTypeName turns back into `slave`.
int getClientTypeByName(const char *name) {
    if (!strcasecmp(name, "normal")) return CLIENT_CLASS_NORMAL;
    if (!strcasecmp(name, "slave") || !strcasecmp(name, "replica")) return CLIENT_CLASS_REPLICA;
    if (!strcasecmp(name, "pubsub")) return CLIENT_CLASS_PUBSUB;
    if (!strcasecmp(name, "master")) return CLIENT_CLASS_MASTER;
    return -1;
}

const char *getClientTypeName(int cclass) {
    switch (cclass) {
    case CLIENT_CLASS_NORMAL: return "normal";
    case CLIENT_CLASS_REPLICA: return "slave";
    case CLIENT_CLASS_PUBSUB: return "pubsub";
    case CLIENT_CLASS_MASTER: return "master";
    default: return nullptr;
    }
}

void genClientAddrString(client *c, char *addr, size_t addr_len, int local) {
    // A Unix socket has no port, so 0 stands in for it; local makes no difference here, as both
    // ends get the server's socket path.
    if (c->flags & CLIENT_VIA_UNIX_SOCKET) {
        snprintf(addr, addr_len, "%s:0", g_pserver->unixsocket != nullptr ? g_pserver->unixsocket : "");
    } else {
        connFormatFdAddr(c->conn, addr, addr_len, local ? FD_TO_SOCK_NAME : FD_TO_PEER_NAME);
    }
}

bool FClientCommandReadOnly(const client *c) { return c->cmd != nullptr && (c->cmd->flags & CMD_READONLY); }

bool FClientFromMaster(const client *c) { return (c->flags & CLIENT_MASTER) != 0; }

// The string belongs to the record and is not computed again while it is there, so callers must
// not free it.
char *getClientPeerId(client *c) {
    if (c->peerid == nullptr) {
        char peerid[NET_ADDR_STR_LEN];
        genClientAddrString(c, peerid, sizeof(peerid), 0);
        c->peerid = sdsnew(peerid);
    }
    return c->peerid;
}

char *getClientSockname(client *c) {
    if (c->sockname == nullptr) {
        char sockname[NET_ADDR_STR_LEN];
        genClientAddrString(c, sockname, sizeof(sockname), 1);
        c->sockname = sdsnew(sockname);
    }
    return c->sockname;
}

// ---- Propagation of the running command ----

void forceCommandPropagation(client *c, int flags) {
    serverAssert(c->cmd->flags & (CMD_WRITE | CMD_MAY_REPLICATE));
    // Bits are only added: asking twice for different targets gives both, and a CLIENT_NO_* bit
    // set earlier stays.
    if (flags & PROPAGATE_TO_REPLICAS) c->flags.fetch_or(CLIENT_PROPAGATE_REPL_ALWAYS);
    if (flags & PROPAGATE_TO_AOF) c->flags.fetch_or(CLIENT_PROPAGATE_AOF_ALWAYS);
}

void preventCommandPropagation(client *c) {
    // One atomic OR sets both bits, so no reader sees just one of them added.
    c->flags.fetch_or(CLIENT_NO_AOF_PROPAGATION | CLIENT_NO_REPL_PROPAGATION);
}

void preventCommandAOF(client *c) { c->flags.fetch_or(CLIENT_NO_AOF_PROPAGATION); }

void preventCommandReplication(client *c) { c->flags.fetch_or(CLIENT_NO_REPL_PROPAGATION); }
