// The nodes file, the node-line text and cluster start-up.

#include "clusterconfig.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "anet.h"
#include "clusterbus.h"
#include "db.h"
#include "listen.h"
#include "serverlog.h"
#include "util.h"

namespace {

// Turns the cluster state into text and back, and brings a node up from that text. Saving writes a
// line per node and then a vars line with the epochs. Loading finds or creates each named node in
// g_pserver->cluster, so a line may refer to a node whose own line comes later. clusterInit takes
// the file lock before it reads, makes a new identity when nothing was saved, and then opens the
// bus port. Slot text comes either from one pass over the slot table, parked in slots_info, or
// from a scan of a single node's slot bits.
struct nodeFlagName {
    uint16_t flag;
    const char *name;
};

// The order in which CLUSTER NODES and the nodes file list the flags.
constexpr nodeFlagName kNodeFlagsTable[] = {
    {CLUSTER_NODE_MYSELF, "myself,"}, {CLUSTER_NODE_MASTER, "master,"},
    {CLUSTER_NODE_SLAVE, "slave,"},   {CLUSTER_NODE_PFAIL, "fail?,"},
    {CLUSTER_NODE_FAIL, "fail,"},     {CLUSTER_NODE_HANDSHAKE, "handshake,"},
    {CLUSTER_NODE_NOADDR, "noaddr,"}, {CLUSTER_NODE_NOFAILOVER, "nofailover,"},
};

// fgets hands over a longer line in pieces, and each piece would be parsed as a line of its own.
// The limit therefore has to exceed the longest line the writer can produce, which is this node's
// own line with its slot ranges and bracketed migrations.
constexpr size_t kMaxLineBytes = 1024 * 1024 * 2 + 1024;
constexpr int kMaxPort = 55535;  // the bus listens 10000 above the client port

// The lock, the load and the save all take the name from here, so the default cannot differ
// between them.
const char *configFileName() {
    return g_pserver->cluster_configfile != nullptr ? g_pserver->cluster_configfile : "nodes.conf";
}

// Accepts a string only when all of it is one number: "12x", "" and a value too big for long fail
// and leave out untouched. strtol still takes a sign and leading blanks, so "-5" yields -5 and the
// range check is left to the caller.
bool parseLong(const char *s, long *out) {
    if (*s == '\0') return false;
    char *end = nullptr;
    // strtol reports overflow through errno and does not clear it on success; a value left from an
    // earlier call would reject a good number.
    errno = 0;
    const long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// The node writes every port as a number a port can be; anything else is a damaged file.
bool parsePort(const char *s, int *port) {
    long v;
    // Zero is let through, so a node that was saved with port 0 loads again.
    if (!parseLong(s, &v) || v < 0 || v > 65535) return false;
    *port = static_cast<int>(v);
    return true;
}

// Whether the writer puts this text back as it was read: a field of a line that splits at
// blanks and quotes. Anything else (a quoted blank, quote or newline, an escaped zero byte)
// would load once and be written as a file the next start reads differently or refuses.
bool writesBack(const char *text, size_t len) {
    // An empty text passes, so an address field such as ":0@0" loads with an empty ip. The cast
    // matters because isgraph is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    return std::all_of(text, text + len, [](char ch) {
        return isgraph(static_cast<unsigned char>(ch)) && ch != '"' && ch != '\'';
    });
}

// The node of a 40-character name, created without flags when unknown; null when the name has
// another length or does not write back.
clusterNode *lookupOrCreate(const char *name, size_t len) {
    // The length is tested before the lookup, which receives a bare pointer and cannot tell where
    // the name should end.
    if (len != CLUSTER_NAMELEN || !writesBack(name, len)) return nullptr;
    clusterNode *n = clusterLookupNode(name);
    if (n == nullptr) {
        // A node first met as somebody's master or as a migration peer starts with a name alone.
        // When its own line follows, the lookup finds this same object and parseNodeLine fills in
        // the rest.
        n = createClusterNode(name, 0);
        clusterAddNode(n);
    }
    return n;
}

// Applies one trailing item of a node line: "7", "0-5460" or a bracketed migration. The bracketed
// forms ignore n and go into the state's two migration tables, which describe this node; the
// writer puts them on this node's line alone.
bool parseSlotItem(clusterNode *n, const char *item) {
    clusterState *state = g_pserver->cluster;
    if (item[0] == '[') {
        // "[slot->-name]" migrating or "[slot-<-name]" importing.
        const char *dash = strchr(item, '-');
        if (dash == nullptr) return false;
        // In "[93->-name]" the dash is at index 3, so 3 - 0 - 1 = 2 characters from index 1 give
        // "93". The direction is then dash[1] and the name starts at dash + 3.
        std::string slotText(item + 1, dash - item - 1);
        long slot;
        if (!parseLong(slotText.c_str(), &slot) || slot < 0 || slot >= CLUSTER_SLOTS) return false;
        const char direction = dash[1];
        // If the text ends right after the dash, dash[1] is the terminator and the test stops
        // there, so dash[2] is not read beyond the string.
        if ((direction != '>' && direction != '<') || dash[2] != '-') return false;
        const char *name = dash + 3;
        const char *close = strchr(name, ']');
        // Without a closing bracket the rest of the item counts as the name, and lookupOrCreate
        // still insists on the exact length.
        const size_t namelen = close != nullptr ? static_cast<size_t>(close - name) : strlen(name);
        clusterNode *other = lookupOrCreate(name, namelen);
        if (other == nullptr) return false;
        if (direction == '>')
            state->migrating_slots_to[slot] = other;
        else
            state->importing_slots_from[slot] = other;
        return true;
    }
    long start, stop;
    const char *dash = strchr(item, '-');
    if (dash != nullptr) {
        std::string first(item, dash - item);
        if (!parseLong(first.c_str(), &start) || !parseLong(dash + 1, &stop)) return false;
    } else {
        if (!parseLong(item, &start)) return false;
        // A single slot is handled as a range of one: "7" runs the loop from 7 to 7.
        stop = start;
    }
    // Both ends are checked before the loop because j indexes state->slots directly.
    if (start < 0 || start >= CLUSTER_SLOTS || stop < 0 || stop >= CLUSTER_SLOTS) return false;
    // A slot listed for two nodes stays with the first.
    for (long j = start; j <= stop; j++) {
        if (state->slots[j] == nullptr) clusterAddSlot(n, static_cast<int>(j));
    }
    return true;
}

// Loaded when the line is sound, else what it makes of the file.
NodesFileLoad parseNodeLine(sds *argv, int argc) {
    // The fixed fields are name, address, flags, master, ping time, pong time, epoch and link
    // state; slot items start at index 8. The link state in argv[7] is required but not read,
    // since a connection does not outlive the process.
    if (argc < 8) return NodesFileLoad::Corrupt;
    clusterNode *n = lookupOrCreate(argv[0], sdslen(argv[0]));
    if (n == nullptr) return NodesFileLoad::Corrupt;

    // The last colon separates address from port, so an IPv6 address keeps its own:
    // "::1:7000@17000" splits into "::1" and "7000@17000".
    char *colon = strrchr(argv[1], ':');
    // Keeping the address length below CLUSTER_IPLEN leaves a byte for the terminator stored after
    // it.
    if (colon == nullptr || colon - argv[1] >= CLUSTER_IPLEN || !writesBack(argv[1], colon - argv[1]))
        return NodesFileLoad::Corrupt;
    memcpy(n->ip, argv[1], colon - argv[1]);
    n->ip[colon - argv[1]] = '\0';
    char *busp = strchr(colon, '@');
    // Ends the port text at the '@', because parsePort refuses trailing characters. From
    // "7000@17000" the two calls see "7000" and "17000".
    if (busp != nullptr) *busp = '\0';
    int port = 0, cport = 0;
    if (!parsePort(colon + 1, &port)) return NodesFileLoad::Corrupt;
    if (busp != nullptr) {
        if (!parsePort(busp + 1, &cport)) return NodesFileLoad::Corrupt;
    } else {
        // Without one, the bus port is 10000 above, and must be a port too.
        cport = port + CLUSTER_PORT_INCR;
        if (cport > 65535) return NodesFileLoad::Corrupt;
    }
    n->port = port;
    n->cport = cport;

    int flagc = 0;
    sds *flagv = sdssplitlen(argv[2], static_cast<ssize_t>(sdslen(argv[2])), ",", 1, &flagc);
    // The outcome is collected in a variable instead of returned from inside the loop, so flagv is
    // freed on the failing paths too.
    NodesFileLoad verdict = NodesFileLoad::Loaded;
    for (int j = 0; j < flagc && verdict == NodesFileLoad::Loaded; j++) {
        const char *s = flagv[j];
        if (!strcasecmp(s, "myself")) {
            if (myself != nullptr && myself != n) {
                verdict = NodesFileLoad::Corrupt;  // two nodes cannot both be this one
            } else {
                // Both pointers to this node are set together. clusterParseConfig later reads a
                // null myself as a file that does not say who this node is.
                myself = g_pserver->cluster->myself = n;
                n->flags |= CLUSTER_NODE_MYSELF;
            }
        } else if (!strcasecmp(s, "master")) {
            n->flags |= CLUSTER_NODE_MASTER;
        } else if (!strcasecmp(s, "slave")) {
            n->flags |= CLUSTER_NODE_SLAVE;
        } else if (!strcasecmp(s, "fail?")) {
            n->flags |= CLUSTER_NODE_PFAIL;
        } else if (!strcasecmp(s, "fail")) {
            n->flags |= CLUSTER_NODE_FAIL;
            // The file stores the flag but not when it was raised, so the failure is dated from
            // this load, and waits counted from fail_time start again after a restart.
            n->fail_time = clusterClock();
        } else if (!strcasecmp(s, "handshake")) {
            n->flags |= CLUSTER_NODE_HANDSHAKE;
        } else if (!strcasecmp(s, "noaddr")) {
            n->flags |= CLUSTER_NODE_NOADDR;
        } else if (!strcasecmp(s, "nofailover")) {
            n->flags |= CLUSTER_NODE_NOFAILOVER;
        } else if (!strcasecmp(s, "noflags")) {
            // nothing
        } else {
            verdict = NodesFileLoad::UnknownFlag;
        }
    }
    sdsfreesplitres(flagv, flagc);
    if (verdict != NodesFileLoad::Loaded) return verdict;
    // The writer leaves out nodes in handshake: this node among them would leave a file without it.
    if ((n->flags & CLUSTER_NODE_MYSELF) && (n->flags & CLUSTER_NODE_HANDSHAKE)) return NodesFileLoad::Corrupt;

    // A leading '-' stands for no master.
    if (argv[3][0] != '-') {
        clusterNode *master = lookupOrCreate(argv[3], sdslen(argv[3]));
        if (master == nullptr || master == n) return NodesFileLoad::Corrupt;
        // A node listed twice follows the master of its last line, and only that one.
        if (n->slaveof != nullptr && n->slaveof != master) clusterNodeRemoveSlave(n->slaveof, n);
        n->slaveof = master;
        clusterNodeAddSlave(master, n);
    }
    // Only whether the saved time was zero is kept. A ping that was outstanding is timed from now;
    // with its old timestamp the time the server was down would count as silence of the other
    // node.
    if (atoll(argv[4]) != 0) n->ping_sent = clusterClock();
    if (atoll(argv[5]) != 0) n->pong_received = clusterClock();
    n->configEpoch = strtoull(argv[6], nullptr, 10);

    for (int j = 8; j < argc; j++) {
        if (!parseSlotItem(n, argv[j])) return NodesFileLoad::Corrupt;
    }
    return NodesFileLoad::Loaded;
}

// The word vars and its name-value pairs make an odd count, so an even one means a name without a
// value. "vars currentEpoch 6 lastVoteEpoch 5" has five fields, with names at 1 and 3. An unknown
// name is logged and passed over together with its value.
bool parseVarsLine(sds *argv, int argc) {
    if (argc % 2 == 0) return false;
    for (int j = 1; j < argc; j += 2) {
        if (!strcasecmp(argv[j], "currentEpoch")) {
            g_pserver->cluster->currentEpoch = strtoull(argv[j + 1], nullptr, 10);
        } else if (!strcasecmp(argv[j], "lastVoteEpoch")) {
            g_pserver->cluster->lastVoteEpoch = strtoull(argv[j + 1], nullptr, 10);
        } else {
            serverLog(LL_WARNING, "Skipping unknown cluster config variable '%s'", argv[j]);
        }
    }
    return true;
}

}  // namespace

// ---- The node-line text ----

sds representClusterNodeFlags(sds ci, uint16_t flags) {
    // ci may already hold text, so "no flag added" is judged against the starting length. Either
    // way the text then ends in a comma for the trim: "myself,master," becomes "myself,master".
    // Callers must use the returned pointer, since appending can move the string.
    const size_t orig_len = sdslen(ci);
    for (const nodeFlagName &nf : kNodeFlagsTable) {
        if (flags & nf.flag) ci = sdscat(ci, nf.name);
    }
    if (sdslen(ci) == orig_len) ci = sdscat(ci, "noflags,");
    sdsIncrLen(ci, -1);  // the last comma
    return ci;
}

// Collects the slot ranges of the owners in one walk of the slot table, where describing nodes one
// by one would scan all slots for each. Owners with a flag of filter get no text. The ranges are
// appended, so slots_info has to be null beforehand, or old ranges would show up again.
void clusterGenNodesSlotsInfo(int filter) {
    clusterState *state = g_pserver->cluster;
    int start = -1;
    // The extra round at CLUSTER_SLOTS closes a range that reaches the last slot.
    for (int i = 0; i <= CLUSTER_SLOTS; i++) {
        clusterNode *n = i < CLUSTER_SLOTS ? state->slots[i] : nullptr;
        // With slots 0-2 owned by A and slot 3 by B, i = 3 writes " 0-2" to A and clears start;
        // the last test of the same round then opens B's range at 3.
        if (start != -1 && (i == CLUSTER_SLOTS || n != state->slots[start])) {
            clusterNode *owner = state->slots[start];
            if (!(owner->flags & filter)) {
                if (owner->slots_info == nullptr) owner->slots_info = sdsempty();
                if (start == i - 1)
                    owner->slots_info = sdscatfmt(owner->slots_info, " %i", start);
                else
                    owner->slots_info = sdscatfmt(owner->slots_info, " %i-%i", start, i - 1);
            }
            start = -1;
        }
        if (start == -1 && n != nullptr) start = i;
    }
}

// Returns a new string that the caller frees. A prepared slots_info is used when present;
// otherwise the node's own bits are scanned, so describing a single node needs no preceding pass.
sds clusterGenNodeDescription(clusterNode *node, bool use_pport) {
    const int port = use_pport && node->pport != 0 ? node->pport : node->port;
    sds ci = sdscatprintf(sdsempty(), "%.40s %s:%d@%d ", node->name, node->ip, port, node->cport);
    ci = representClusterNodeFlags(ci, static_cast<uint16_t>(node->flags));
    if (node->slaveof != nullptr)
        ci = sdscatprintf(ci, " %.40s ", node->slaveof->name);
    else
        ci = sdscatlen(ci, " - ", 3);
    // A replica's line carries its master's epoch, and the loader stores that number as the
    // replica's own configEpoch.
    const uint64_t epoch =
        (node->flags & CLUSTER_NODE_SLAVE) && node->slaveof != nullptr ? node->slaveof->configEpoch : node->configEpoch;
    ci = sdscatprintf(ci, "%lld %lld %llu %s", node->ping_sent, node->pong_received,
                      static_cast<unsigned long long>(epoch),
                      (node->link != nullptr || (node->flags & CLUSTER_NODE_MYSELF)) ? "connected" : "disconnected");

    if (node->slots_info != nullptr) {
        // Each range in slots_info begins with its own blank, so no separator is added here.
        ci = sdscatsds(ci, node->slots_info);
    } else if (node->numslots > 0) {
        int start = -1;
        for (int j = 0; j <= CLUSTER_SLOTS; j++) {
            // At j == CLUSTER_SLOTS the first test fails before the bit is read, which closes an
            // open range without going past the bitmap.
            const bool bit = j < CLUSTER_SLOTS && clusterNodeGetSlotBit(node, j);
            if (bit && start == -1) start = j;
            if (!bit && start != -1) {
                if (start == j - 1)
                    ci = sdscatfmt(ci, " %i", start);
                else
                    ci = sdscatfmt(ci, " %i-%i", start, j - 1);
                start = -1;
            }
        }
    }

    if (node->flags & CLUSTER_NODE_MYSELF) {
        clusterState *state = g_pserver->cluster;
        for (int j = 0; j < CLUSTER_SLOTS; j++) {
            if (state->migrating_slots_to[j] != nullptr)
                ci = sdscatprintf(ci, " [%d->-%.40s]", j, state->migrating_slots_to[j]->name);
        }
        for (int j = 0; j < CLUSTER_SLOTS; j++) {
            if (state->importing_slots_from[j] != nullptr)
                ci = sdscatprintf(ci, " [%d-<-%.40s]", j, state->importing_slots_from[j]->name);
        }
    }
    return ci;
}

sds clusterGenNodesDescription(int filter, bool use_pport) {
    sds ci = sdsempty();
    // Must run before the loop and with the same filter: the nodes skipped below then have no
    // slots_info that would be left behind.
    clusterGenNodesSlotsInfo(filter);
    dictIterator *di = dictGetSafeIterator(g_pserver->cluster->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node->flags & filter) continue;
        sds ni = clusterGenNodeDescription(node, use_pport);
        ci = sdscatsds(ci, ni);
        sdsfree(ni);
        ci = sdscatlen(ci, "\n", 1);
        sdsfree(node->slots_info);
        // Reset after use, so that the next pass starts from empty and a later description of this
        // node alone does not print outdated slots.
        node->slots_info = nullptr;
    }
    dictReleaseIterator(di);
    return ci;
}

// ---- Writing and reading ----

int clusterSaveConfig(int do_fsync) {
    clusterState *state = g_pserver->cluster;
    state->todo_before_sleep &= ~CLUSTER_TODO_SAVE_CONFIG;

    sds ci = clusterGenNodesDescription(CLUSTER_NODE_HANDSHAKE, false);
    ci = sdscatprintf(ci, "vars currentEpoch %llu lastVoteEpoch %llu\n",
                      static_cast<unsigned long long>(state->currentEpoch),
                      static_cast<unsigned long long>(state->lastVoteEpoch));
    // Taken before any padding, as this is the length the file is finally cut to.
    const size_t content_size = sdslen(ci);

    // In place, not through a rename: the lock is held on this file's inode.
    const int fd = open(configFileName(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct stat sb;
    bool fOk = fd != -1 && fstat(fd, &sb) != -1;
    // If the old file has 900 bytes and the new text 700, the buffer grows to 900 with newlines in
    // bytes 700 to 899, one write covers the old text, and the truncate brings the file back to
    // 700.
    if (fOk && sb.st_size > static_cast<off_t>(content_size)) {
        // Newlines over the old tail first: a crash between the write and the truncate leaves
        // blank lines, which the reader skips, not the end of the old text.
        ci = sdsgrowzero(ci, sb.st_size);
        memset(ci + content_size, '\n', sb.st_size - content_size);
    }
    // A short write is a failure just like -1; the remainder is not retried.
    if (fOk) fOk = write(fd, ci, sdslen(ci)) == static_cast<ssize_t>(sdslen(ci));
    if (fOk && do_fsync) {
        // The pending sync request is dropped only when this call does the sync; after a plain
        // save it stays due.
        state->todo_before_sleep &= ~CLUSTER_TODO_FSYNC_CONFIG;
        fOk = fsync(fd) != -1;
    }
    if (fOk && sdslen(ci) != content_size) {
        if (ftruncate(fd, static_cast<off_t>(content_size)) == -1) {
            // The padding is blank lines the reader skips.
        }
    }
    // close and sdsfree may change errno, which the caller is promised for the failed step.
    const int saved_errno = errno;
    if (fd != -1) close(fd);
    sdsfree(ci);
    errno = saved_errno;
    return fOk ? 0 : -1;
}

void clusterSaveConfigOrDie(int do_fsync) {
    if (clusterSaveConfig(do_fsync) == -1) {
        serverLog(LL_WARNING, "Fatal: can't update cluster config file.");
        exit(1);
    }
}

NodesFileLoad clusterParseConfig(FILE *fp) {
    // Ownership in a smart pointer frees the buffer on the early returns below.
    std::unique_ptr<char, void (*)(void *)> line(static_cast<char *>(zmalloc(kMaxLineBytes)), zfree);
    while (fgets(line.get(), static_cast<int>(kMaxLineBytes), fp) != nullptr) {
        if (line.get()[0] == '\n' || line.get()[0] == '\0') continue;
        int argc = 0;
        sds *argv = sdssplitargs(line.get(), &argc);
        // sdssplitargs returns null for unbalanced quotes.
        if (argv == nullptr) return NodesFileLoad::Corrupt;
        NodesFileLoad verdict = NodesFileLoad::Loaded;
        if (argc == 0) {
            // a line of blanks
        } else if (!strcasecmp(argv[0], "vars")) {
            if (!parseVarsLine(argv, argc)) verdict = NodesFileLoad::Corrupt;
        } else {
            verdict = parseNodeLine(argv, argc);
        }
        sdsfreesplitres(argv, argc);
        if (verdict != NodesFileLoad::Loaded) return verdict;
    }
    if (myself == nullptr) return NodesFileLoad::Corrupt;
    return NodesFileLoad::Loaded;
}

int clusterLoadConfig(const char *filename) {
    FILE *fp = fopen(filename, "re");
    if (fp == nullptr) {
        // Absence alone counts as a first start. On any other error, such as missing permission,
        // going on would give the node a new identity although an old one may exist.
        if (errno == ENOENT) return C_ERR;
        serverLog(LL_WARNING, "Loading the cluster node config from %s: %s", filename, strerror(errno));
        exit(1);
    }
    struct stat sb;
    // An empty file is the normal first start, since clusterLockConfig has just created it.
    if (fstat(fileno(fp), &sb) != -1 && sb.st_size == 0) {
        fclose(fp);
        return C_ERR;
    }
    const NodesFileLoad result = clusterParseConfig(fp);
    fclose(fp);
    if (result == NodesFileLoad::UnknownFlag) serverPanic("Unknown flag in Tamzo cluster config file");
    if (result != NodesFileLoad::Loaded) {
        serverLog(LL_WARNING, "Unrecoverable error: corrupted cluster config file.");
        exit(1);
    }
    serverLog(LL_NOTICE, "Node configuration loaded, I'm %.40s", myself->name);
    clusterState *state = g_pserver->cluster;
    // A node's configEpoch may be ahead of the vars line. With a saved currentEpoch of 8 and nodes
    // at 7 and 9, the state continues from 9.
    if (clusterGetMaxEpoch() > state->currentEpoch) state->currentEpoch = clusterGetMaxEpoch();

    const unsigned long nodes = dictSize(state->nodes);
    // A threshold of 20 becomes 60 with 3 nodes and stops at 200 with 15; one of 100 or more is
    // left as configured.
    if (nodes > 1 && cserver.thread_min_client_threshold <= 99) {
        cserver.thread_min_client_threshold =
            static_cast<int>(std::min<unsigned long>(cserver.thread_min_client_threshold * nodes, 200));
        serverLog(LL_NOTICE, "Expanding min-clients-per-thread to %d due to cluster",
                  cserver.thread_min_client_threshold);
    }
    return C_OK;
}

int clusterLockConfig(const char *filename) {
    // O_CREAT gives a first start something to lock, and without O_TRUNC a saved view stays intact
    // even when the lock is refused.
    const int fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        serverLog(LL_WARNING, "Can't open %s in order to acquire a lock: %s", filename, strerror(errno));
        return C_ERR;
    }
    // LOCK_NB makes a second server fail at once instead of hanging until the first one exits.
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK) {
            serverLog(LL_WARNING,
                      "Sorry, the cluster configuration file %s is already used by a different Tamzo Cluster node. "
                      "Please make sure that different nodes use different cluster configuration files.",
                      filename);
        } else {
            serverLog(LL_WARNING, "Impossible to lock %s: %s", filename, strerror(errno));
        }
        close(fd);
        return C_ERR;
    }
    // Closing this descriptor would release the lock. The saves open and close a descriptor of
    // their own, which leaves it held, because flock belongs to the open file description.
    g_pserver->cluster_config_file_lock_fd = fd;
    return C_OK;
}

// ---- Start-up ----

void deriveAnnouncedPorts(int *announced_port, int *announced_pport, int *announced_cport) {
    // Without TLS on the bus, port 7000 gives 7000, 0 and 17000. Setting cluster_announce_port to
    // 8000 changes the first number alone: the bus port still follows the real port unless
    // cluster_announce_bus_port is set.
    const int port = g_pserver->tls_cluster ? g_pserver->tls_port : g_pserver->port;
    *announced_port = port;
    *announced_pport = g_pserver->tls_cluster ? g_pserver->port : 0;
    *announced_cport = port + CLUSTER_PORT_INCR;
    if (g_pserver->tls_cluster && g_pserver->cluster_announce_tls_port) {
        *announced_port = g_pserver->cluster_announce_tls_port;
        *announced_pport = g_pserver->cluster_announce_port;
    } else if (g_pserver->cluster_announce_port) {
        *announced_port = g_pserver->cluster_announce_port;
    }
    if (g_pserver->cluster_announce_bus_port) *announced_cport = g_pserver->cluster_announce_bus_port;
}

void clusterInit() {
    if (g_pserver->enable_multimaster) {
        serverLog(LL_WARNING, "Clusters are not compatible with multi-master");
        exit(1);
    }
    g_pserver->cluster = createClusterState();
    myself = nullptr;

    const char *filename = configFileName();
    if (clusterLockConfig(filename) == C_ERR) exit(1);

    if (clusterLoadConfig(filename) == C_ERR) {
        myself = g_pserver->cluster->myself = createClusterNode(nullptr, CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
        serverLog(LL_NOTICE, "No cluster configuration found, I'm %.40s", myself->name);
        clusterAddNode(myself);
        // Synced before the bus port opens, so that other nodes do not learn a name that a crash
        // could still lose.
        clusterSaveConfigOrDie(1);
    }

    const int port = g_pserver->tls_cluster ? g_pserver->tls_port : g_pserver->port;
    // Port 55536 would put the bus on 65536, which is not a port.
    if (port > kMaxPort) {
        serverLog(LL_WARNING,
                  "Tamzo port number too high. Cluster communication port is 10,000 port numbers higher than your "
                  "Tamzo port. Your Tamzo port number must be 55535 or less.");
        exit(1);
    }
    if (listenToPort(port + CLUSTER_PORT_INCR, &g_pserver->cfd, 0, 1) == C_ERR) exit(1);
    if (createSocketAcceptHandler(&g_pserver->cfd, clusterAcceptHandler) != C_OK)
        serverPanic("Unrecoverable error creating Tamzo Cluster socket accept handler.");

    g_pserver->slot_keys = new slotKeyIndex();
    slotToKeyFlush(false);

    // Replaces whatever ports the file gave for this node, since the configuration may have
    // changed since it was saved.
    deriveAnnouncedPorts(&myself->port, &myself->pport, &myself->cport);
    resetManualFailover();
    clusterUpdateMyselfFlags();
}

int verifyClusterConfigWithData() {
    if (g_pserver->cluster_module_flags & CLUSTER_MODULE_FLAG_NO_REDIRECTION) return C_OK;
    // A replica holds the keys of its master's slots, so keys in slots it does not own are
    // expected.
    if (myself->flags & CLUSTER_NODE_SLAVE) return C_OK;
    for (int j = 1; j < cserver.dbnum; j++) {
        if (g_pserver->db[j]->size() != 0) return C_ERR;
    }
    clusterState *state = g_pserver->cluster;
    bool fUpdated = false;
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (countKeysInSlot(j) == 0) continue;
        // Slots owned here or already being imported need no change, so a further start with the
        // same data saves nothing.
        if (state->slots[j] == myself || state->importing_slots_from[j] != nullptr) continue;
        fUpdated = true;
        if (state->slots[j] == nullptr) {
            serverLog(LL_WARNING, "I have keys for unassigned slot %d. Taking responsibility for it.", j);
            clusterAddSlot(myself, j);
        } else {
            serverLog(LL_WARNING,
                      "I have keys for slot %d, but the slot is assigned to another node. Setting it to importing "
                      "state.",
                      j);
            // The other node stays the owner; the keys are kept here and the slot is recorded as
            // coming from that owner.
            state->importing_slots_from[j] = state->slots[j];
        }
    }
    if (fUpdated) clusterSaveConfigOrDie(1);
    return C_OK;
}
