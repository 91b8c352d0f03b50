// Nodes-file text goes through the reader a node runs at start-up. A file comes from disk,
// perhaps torn by a crash or edited by hand: the reader refuses it or loads a table that keeps
// its invariants and writes a file that loads back to the same table, never crashing on the way.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ae.h"
#include "aelocker.h"
#include "cluster.h"
#include "clusterconfig.h"
#include "fuzz_cluster.h"
#include "fuzz_server.h"
#include "server.h"

using namespace fuzzcluster;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    startClusterFuzzState();
    aeAcquireLock();
    g_pserver->cluster = createClusterState();
    myself = nullptr;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    check(fp != nullptr);
    const NodesFileLoad verdict = clusterParseConfig(fp);
    fclose(fp);
    if (verdict == NodesFileLoad::Loaded) {
        checkInvariants();
        checkNodesFileRoundTrip();
    }
    freeClusterState(g_pserver->cluster);
    g_pserver->cluster = nullptr;
    myself = nullptr;
    aeReleaseLock();
    return 0;
}
