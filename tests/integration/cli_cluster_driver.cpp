// Drives the cluster manager's slot operations that no subcommand reaches on its own, for
// tests/integration/test_cli_cluster.py:
//   cli-cluster-driver HOST:PORT OP ARGS...
// loads the cluster from HOST:PORT, runs one operation on nodes named by their client port
// and prints its result as "=> N":
//   owner NODE SLOT CLEAR   delslot NODE SLOT   count NODE SLOT   getowner NODE SLOT (its port, or 0)
//   move SOURCE TARGET SLOT: prints "loaded" and waits for a line on standard input first, so
//   that a test can change the cluster between the load and the move.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli_cluster.h"
#include "cli_options.h"

namespace {

clusterManagerNode *byPort(const char *port) {
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes)
        if (n->port == atoi(port)) return n.get();
    fprintf(stderr, "no loaded node on port %s\n", port);
    exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    cliConfigDefaults();
    const int i = 1;
    if (argc - i < 2) return 2;
    char *ip;
    int port;
    if (!parseClusterNodeAddress(argv[i], &ip, &port, nullptr)) return 2;
    if (!clusterManagerLoadInfoFromNode(std::make_unique<clusterManagerNode>(ip, port))) return 3;
    const std::string op = argv[i + 1];
    char **a = argv + i + 2;
    int n = argc - i - 2;
    int result;
    if (op == "owner" && n == 3) {
        result = clusterManagerSetSlotOwner(byPort(a[0]), atoi(a[1]), atoi(a[2]));
    } else if (op == "delslot" && n == 2) {
        result = clusterManagerDelSlot(byPort(a[0]), atoi(a[1]));
    } else if (op == "count" && n == 2) {
        result = clusterManagerCountKeysInSlot(byPort(a[0]), atoi(a[1]));
    } else if (op == "getowner" && n == 2) {
        clusterManagerNode *owner = clusterManagerGetSlotOwner(byPort(a[0]), atoi(a[1]), nullptr);
        result = owner != nullptr ? owner->port : 0;
    } else if (op == "move" && n == 3) {
        clusterManagerNode *source = byPort(a[0]);
        clusterManagerNode *target = byPort(a[1]);
        printf("loaded\n");
        fflush(stdout);
        char line[16];
        if (fgets(line, sizeof(line), stdin) == nullptr) return 2;
        result = clusterManagerMoveSlot(source, target, atoi(a[2]), CLUSTER_MANAGER_OPT_QUIET, nullptr);
    } else {
        return 2;
    }
    printf("=> %d\n", result);
    return 0;
}
