// Drives the cluster manager's slot operations for tests/integration/test_cli_cluster.py,
// which has no subcommand of its own to reach them with:
//   cli-cluster-driver [--replace] [--fix] [--pipeline N] [--user U] [--pass P] HOST:PORT OP ARGS...
// loads the cluster from HOST:PORT, runs one operation on nodes named by their client port
// and prints its result as "=> N":
//   move SRC DST SLOT [cuqv]  (cold, update, quiet, verbose)   owner NODE SLOT CLEAR
//   delslot NODE SLOT          count NODE SLOT                  getowner NODE SLOT (its port, or 0)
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
    clusterManagerCommand &cm = config.cluster_manager_command;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--replace") == 0) cm.flags |= CLUSTER_MANAGER_CMD_FLAG_REPLACE;
        if (strcmp(argv[i], "--fix") == 0) cm.flags |= CLUSTER_MANAGER_CMD_FLAG_FIX;
        if (strcmp(argv[i], "--pipeline") == 0) cm.pipeline = atoi(argv[++i]);
        if (strcmp(argv[i], "--user") == 0) config.user = argv[++i];
        if (strcmp(argv[i], "--pass") == 0) config.auth = argv[++i];
    }
    if (argc - i < 2) return 2;
    char *ip;
    int port;
    if (!parseClusterNodeAddress(argv[i], &ip, &port, nullptr)) return 2;
    if (!clusterManagerLoadInfoFromNode(std::make_unique<clusterManagerNode>(ip, port))) return 3;
    const std::string op = argv[i + 1];
    char **a = argv + i + 2;
    int n = argc - i - 2;
    int result;
    if (op == "move" && n >= 3) {
        int opts = 0;
        for (const char *o = n > 3 ? a[3] : ""; *o; o++) {
            opts |= *o == 'c' ? CLUSTER_MANAGER_OPT_COLD
                  : *o == 'u' ? CLUSTER_MANAGER_OPT_UPDATE
                  : *o == 'q' ? CLUSTER_MANAGER_OPT_QUIET
                  : *o == 'v' ? CLUSTER_MANAGER_OPT_VERBOSE : 0;
        }
        std::string err;
        result = clusterManagerMoveSlot(byPort(a[0]), byPort(a[1]), atoi(a[2]), opts, &err);
        if (!err.empty()) printf("err: %s\n", err.c_str());
    } else if (op == "owner" && n == 3) {
        result = clusterManagerSetSlotOwner(byPort(a[0]), atoi(a[1]), atoi(a[2]));
    } else if (op == "delslot" && n == 2) {
        result = clusterManagerDelSlot(byPort(a[0]), atoi(a[1]));
    } else if (op == "count" && n == 2) {
        result = clusterManagerCountKeysInSlot(byPort(a[0]), atoi(a[1]));
    } else if (op == "getowner" && n == 2) {
        clusterManagerNode *owner = clusterManagerGetSlotOwner(byPort(a[0]), atoi(a[1]), nullptr);
        result = owner != nullptr ? owner->port : 0;
    } else {
        return 2;
    }
    printf("=> %d\n", result);
    return 0;
}
