// What the cluster fuzz targets and their seed writers share: the names of a small cluster,
// the server's start, where seeds are written, and the checks that a node table keeps its invariants and that the nodes file written from
// it loads back to the same table, so that nothing read from a peer or a file leaves the node
// a file it would refuse at its next start.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster.h"
#include "clusterconfig.h"
#include "fuzz_server.h"
#include "serverlog.h"
#include "zmalloc.h"

namespace fuzzcluster {

// This node, two more masters, a replica of the first of them and a node in handshake.
constexpr char kMyself = 'a';
constexpr char kMasterB = 'b';
constexpr char kMasterC = 'c';
constexpr char kReplicaD = 'd';
constexpr char kHandshakeE = 'e';

inline std::string nodeName(char c) { return std::string(CLUSTER_NAMELEN, c); }

// The nodes file's lines, each with the fields that are not restored as written blanked, in a
// fixed order: ping sent, pong received and link state, and a replica's epoch, which is its
// master's (a replica of a replica reads back its master's as its own).
inline std::vector<std::string> comparableLines() {
    sds text = clusterGenNodesDescription(CLUSTER_NODE_HANDSHAKE, false);
    std::vector<std::string> lines;
    std::string all(text, sdslen(text));
    sdsfree(text);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::vector<std::string> fields;
        size_t f = start;
        while (f <= end) {
            size_t sp = all.find(' ', f);
            if (sp == std::string::npos || sp > end) sp = end;
            fields.push_back(all.substr(f, sp - f));
            f = sp + 1;
        }
        for (size_t i : {4, 5, 7})
            if (i < fields.size()) fields[i] = "_";
        if (fields.size() > 6 && fields[3] != "-") fields[6] = "_";
        std::string line;
        for (const std::string &field : fields) line += (line.empty() ? "" : " ") + field;
        lines.push_back(line);
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The invariants cluster.h states for the node table. One walk over the slots: every slot's
// owner has its bit, and no node has more bits than slots it owns.
inline void checkInvariants() {
    clusterState *state = g_pserver->cluster;
    check(myself != nullptr && state->myself == myself && (myself->flags & CLUSTER_NODE_MYSELF));
    check(clusterLookupNode(myself->name) == myself);
    std::unordered_map<const clusterNode *, int> owned;
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (state->slots[j] == nullptr) continue;
        check(clusterNodeGetSlotBit(state->slots[j], j));
        owned[state->slots[j]]++;
    }
    dictIterator *di = dictGetIterator(state->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        clusterNode *n = static_cast<clusterNode *>(dictGetVal(de));
        check(n == myself || !(n->flags & CLUSTER_NODE_MYSELF));
        int bits = 0;
        for (size_t i = 0; i < sizeof(n->slots); i++) bits += __builtin_popcount(n->slots[i]);
        check(bits == n->numslots && bits == owned[n]);
        if (n->slaveof != nullptr)
            check(std::count(n->slaveof->slaves.begin(), n->slaveof->slaves.end(), n) == 1);
        for (clusterNode *s : n->slaves) check(s->slaveof == n);
    }
    dictReleaseIterator(di);
}

// Saves the table to the nodes file, reads the file back into a fresh table and checks that
// it loads and that every line written comes back the same. Requires: cluster_configfile set.
inline void checkNodesFileRoundTrip() {
    const std::vector<std::string> before = comparableLines();
    const uint64_t currentEpoch = g_pserver->cluster->currentEpoch;
    const uint64_t lastVoteEpoch = g_pserver->cluster->lastVoteEpoch;
    check(clusterSaveConfig(0) == 0);

    clusterState *const saved = g_pserver->cluster;
    clusterNode *const savedMyself = myself;
    g_pserver->cluster = createClusterState();
    myself = nullptr;
    FILE *fp = fopen(g_pserver->cluster_configfile, "r");
    check(fp != nullptr);
    check(clusterParseConfig(fp) == NodesFileLoad::Loaded);
    fclose(fp);
    checkInvariants();
    check(g_pserver->cluster->currentEpoch == currentEpoch && g_pserver->cluster->lastVoteEpoch == lastVoteEpoch);
    const std::vector<std::string> after = comparableLines();
    // A node named only as another's master or as a slot's peer comes back with a line of its
    // own; every line written comes back unchanged.
    check(std::includes(after.begin(), after.end(), before.begin(), before.end()));
    freeClusterState(g_pserver->cluster);
    g_pserver->cluster = saved;
    myself = savedMyself;
}

// A nodes file in a directory of its own, for the life of the process.
inline void useScratchNodesFile();

// The server's state once per process, writing its nodes file to a scratch directory. Every
// log line is formatted, so that no text from a peer or a file escapes its field there; none is
// kept.
inline void startClusterFuzzState() {
    static bool s_fStarted = false;
    if (s_fStarted) return;
    s_fStarted = true;
    startFuzzServerState();
    useScratchNodesFile();
    cserver.verbosity = LL_DEBUG;
    zfree(g_pserver->logfile);
    g_pserver->logfile = zstrdup("/dev/null");
}

// A seed writer's directory, named by its one argument, emptied; exits on a wrong call.
inline std::filesystem::path seedDirectory(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        exit(2);
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline void writeSeed(const std::filesystem::path &dir, const std::string &name, const std::string &bytes) {
    FILE *fp = fopen((dir / name).c_str(), "wb");
    if (fp == nullptr || fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size() || fclose(fp) != 0) {
        perror(name.c_str());
        exit(1);
    }
}

inline void useScratchNodesFile() {
    static bool s_fDone = false;
    if (s_fDone) return;
    s_fDone = true;
    char tmpl[] = "/tmp/tamzo-fuzz-cluster-XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    static std::string s_dir = tmpl;
    zfree(g_pserver->cluster_configfile);
    g_pserver->cluster_configfile = zstrdup((s_dir + "/nodes.conf").c_str());
    atexit([] {
        unlink(g_pserver->cluster_configfile);
        rmdir(s_dir.c_str());
    });
}

}  // namespace fuzzcluster
