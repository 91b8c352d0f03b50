/*
 * Runs the cluster subcommands of the command line client: it picks one from a table by name,
 * checks the argument count and turns the result into the exit status. Most subcommands first ask
 * one node for its view of the cluster and fill the global cluster_manager with the nodes it could
 * reach, while create builds that list from its arguments. Later steps work on raw pointers into
 * this list, which owns the nodes and their connections, so the pointers last only until it is
 * cleared. Options come from config.cluster_manager_command. Functions that can fail mostly return
 * 1 for success and 0 for failure, and slot moves and repairs stop at the first step a node
 * refuses.
 */
#include "cli_cluster.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "anet.h"
#include "cli_cluster_tools.h"
#include "cli_common.h"
#include "cli_format.h"
#include "cli_info.h"
#include "cli_options.h"
#include "quarv-cli-cpphelper.h"

clusterManager cluster_manager;

clusterManagerNode::~clusterManagerNode() {
    // The node owns its connection, so a copied node would free the same context twice. That is
    // why nodes are held in unique_ptr and lent out as raw pointers.
    if (context != nullptr) quarvFree(context);
}

namespace {

using replyPtr = std::unique_ptr<quarvReply, void (*)(void *)>;

// Sends one printf-style command on the node's open connection and waits for the answer. The
// caller must have connected the node first, since the context is used without a test. The
// returned pointer frees the reply itself and is null when no reply came, so it goes through
// clusterManagerCheckQuarvReply or a null test before use.
replyPtr nodeCommand(clusterManagerNode *node, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    void *r = quarvvCommand(node->context, fmt, ap);
    va_end(ap);
    return replyPtr(static_cast<quarvReply *>(r), freeReplyObject);
}

// A whole decimal slot number within the slot space; -1 otherwise.
int parseSlot(std::string_view text) {
    // Five digits at most keep the sum at 99999 or less, so the int cannot overflow before the
    // range test at the end.
    if (text.empty() || text.size() > 5) return -1;
    int slot = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        slot = slot * 10 + (c - '0');
    }
    return slot < CLUSTER_MANAGER_SLOTS ? slot : -1;
}

// Connects the node when needed, makes sure it runs in cluster mode and parses its CLUSTER
// NODES; 1, or 0 with the reason logged.
int loadClusterNode(clusterManagerNode *node, int opts) {
    // A node that is already connected keeps its connection. Add-node relies on this: it connects
    // first to print its own message, then reaches this point through checkCandidate.
    if (node->context == nullptr && !clusterManagerNodeConnect(node)) return 0;
    std::string err;
    replyPtr info = nodeCommand(node, "INFO");
    if (!clusterManagerCheckQuarvReply(node, info.get(), &err)) {
        clusterManagerLogErr("[ERR] Node %s:%d %s\n", node->ip.c_str(), node->port, err.c_str());
        return 0;
    }
    // LLONG_MIN stands for a value that could not be read, here also when the reply has no text.
    // It is refused in the same way as an explicit 0, so a server that does not report the field
    // counts as not clustered.
    long long enabled = info->str != nullptr ? getLongInfoField(info->str, "cluster_enabled") : LLONG_MIN;
    if (enabled == LLONG_MIN || enabled == 0) {
        clusterManagerLogErr("[ERR] Node %s:%d %s\n", node->ip.c_str(), node->port,
                             "is not configured as a cluster node.");
        return 0;
    }
    if (!clusterManagerNodeLoadInfo(node, opts, &err)) {
        // err is filled only from an error reply. A malformed listing or a lost connection leaves
        // it empty, and then there is no server text to show.
        if (!err.empty())
            clusterManagerLogErr("Node %s:%d replied with error:\n%s\n", node->ip.c_str(), node->port, err.c_str());
        return 0;
    }
    return 1;
}

// Returns 0 so that a parser can report a malformed listing and fail in one statement.
int invalidNodesReply() {
    fprintf(stderr, "Error: invalid CLUSTER NODES reply\n");
    return 0;
}

// One slot entry of the node's own line; 0 for a slot out of bounds or a reversed range.
int parseSlotEntry(clusterManagerNode *node, std::string_view entry) {
    // splitWords yields an empty word for two spaces in a row or a space at the end of the line,
    // so an empty entry is normal and not an error.
    if (entry.empty()) return 1;
    // The bracket test has to come before the search for a dash, because the arrows of open slots
    // contain dashes too and would be taken for a range.
    if (entry[0] == '[') {
        size_t arrow;
        std::vector<clusterManagerSlotPeer> *open;
        if ((arrow = entry.find("->-")) != std::string_view::npos) {
            open = &node->migrating;
        } else if ((arrow = entry.find("-<-")) != std::string_view::npos) {
            open = &node->importing;
        } else {
            return 1;
        }
        // For "[93->-abc]" the arrow is at index 3, so the slot is the two characters from index
        // 1, "93". The peer starts at index 6 and loses its closing bracket, which leaves "abc".
        int slot = parseSlot(entry.substr(1, arrow - 1));
        if (slot < 0) return 0;
        std::string_view peer = entry.substr(arrow + 3);
        if (!peer.empty() && peer.back() == ']') peer.remove_suffix(1);
        open->push_back({slot, std::string(peer)});
        return 1;
    }
    size_t dash = entry.find('-');
    int first, last;
    if (dash != std::string_view::npos) {
        first = parseSlot(entry.substr(0, dash));
        last = parseSlot(entry.substr(dash + 1));
    } else {
        first = last = parseSlot(entry);
    }
    if (first < 0 || last < 0 || first > last) return 0;
    // "5-9" marks five slots and adds 9 - 5 + 1 = 5 to the count, while a single slot has first
    // equal to last and adds 1. The count is summed per entry and not read off the map, so the two
    // agree as long as entries do not overlap.
    for (int s = first; s <= last; s++) node->slots[s] = 1;
    node->slots_count += last - first + 1;
    return 1;
}

// Splits at each separator and keeps empty words: "a,,b" gives "a", "" and "b". Empty text gives
// one empty word, so the result has at least one element.
std::vector<std::string> splitWords(std::string_view text, char sep) {
    std::vector<std::string> words;
    size_t start = 0;
    while (true) {
        size_t end = text.find(sep, start);
        words.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return words;
}

}  // namespace

// Reads the address and loads the cluster seen from that node. With an argc other than 1 the
// second argument is read as the port, so subcommands whose second argument is something else,
// such as a node ID or a timeout, pass 1 here.
int clusterManagerLoadFromArgs(int argc, char **argv) {
    char *ip = nullptr;
    int port = 0;
    if (!getClusterHostFromCmdArgs(argc, argv, &ip, &port)) {
        clusterManagerPrintInvalidAddress();
        return 0;
    }
    return clusterManagerLoadInfoFromNode(std::make_unique<clusterManagerNode>(ip, port));
}

namespace {

// ---- Subcommands ---------------------------------------------------------------------

int clusterManagerCommandInfo(int argc, char **argv) {
    if (!clusterManagerLoadFromArgs(argc, argv)) return 0;
    clusterManagerShowClusterInfo();
    return 1;
}

// Returns the verdict of the check, which becomes the exit status. The fix subcommand runs this
// same function after setting its flag.
int clusterManagerCommandCheck(int argc, char **argv) {
    if (!clusterManagerLoadFromArgs(argc, argv)) return 0;
    clusterManagerShowClusterInfo();
    return clusterManagerCheckCluster(0);
}

// ---- create and add-node ------------------------------------------------------------------

// An empty node holds no key in database 0 and knows no other node.
int nodeIsEmpty(clusterManagerNode *node, std::string *err) {
    replyPtr info = nodeCommand(node, "INFO");
    if (!clusterManagerCheckQuarvReply(node, info.get(), err)) return 0;
    if (info->str != nullptr && strstr(info->str, "db0:") != nullptr) return 0;
    replyPtr ci = nodeCommand(node, "CLUSTER INFO");
    if (!clusterManagerCheckQuarvReply(node, ci.get(), err)) return 0;
    // The node counts itself among the known nodes, so 1 means it stands alone.
    return ci->str != nullptr && getLongInfoField(ci->str, "cluster_known_nodes") == 1;
}

// A node create or add-node may take: reachable, in cluster mode and empty.
int checkCandidate(clusterManagerNode *node) {
    if (!loadClusterNode(node, 0)) return 0;
    std::string err;
    if (!nodeIsEmpty(node, &err)) {
        clusterManagerLogErr("[ERR] Node %s:%d %s\n", node->ip.c_str(), node->port,
                             !err.empty() ? err.c_str()
                                          : "is not empty. Either the node already knows other nodes (check with "
                                            "CLUSTER NODES) or contains some key in database 0.");
        return 0;
    }
    return 1;
}

// Pushes the node's planned role: its master for a replica, its slots for a master. A
// refused ADDSLOTS leaves the node dirty, so that the second flush of create reports it.
int flushNodeConfig(clusterManagerNode *node, std::string *err) {
    if (!node->dirty) return 0;
    // The planned master decides the role. A node with one returns from this branch, so its slot
    // map is never sent.
    if (!node->replicate.empty()) {
        replyPtr r = nodeCommand(node, "CLUSTER REPLICATE %s", node->replicate.c_str());
        if (!clusterManagerCheckQuarvReply(node, r.get(), err)) return 0;
        node->dirty = 0;
        return 1;
    }
    // The strings are completed before any pointer to them is taken. Adding to this vector
    // afterwards could move the strings and leave the argument pointers dangling.
    std::vector<std::string> slots;
    for (int s = 0; s < CLUSTER_MANAGER_SLOTS; s++)
        if (node->slots[s]) slots.push_back(std::to_string(s));
    std::vector<const char *> args = {"CLUSTER", "ADDSLOTS"};
    // The lengths of "CLUSTER" and "ADDSLOTS". They must stay in step with the two arguments
    // above.
    std::vector<size_t> lens = {7, 8};
    for (const std::string &s : slots) {
        args.push_back(s.c_str());
        lens.push_back(s.size());
    }
    replyPtr r(static_cast<quarvReply *>(quarvCommandArgv(node->context, (int)args.size(), args.data(), lens.data())),
               freeReplyObject);
    if (!clusterManagerCheckQuarvReply(node, r.get(), err)) return 0;
    node->dirty = 0;
    return 1;
}

// Plans the whole layout in memory, asks for confirmation, and only then sends anything that
// changes a node. The order of sending is slots, config epochs, MEET, and last the replica roles,
// because a replica can be attached only once it has heard of its master.
int clusterManagerCommandCreate(int argc, char **argv) {
    const clusterManagerCommand &cm = config.cluster_manager_command;
    cluster_manager.nodes.clear();
    for (int i = 0; i < argc; i++) {
        std::string addr = argv[i];
        // The part from '@' on is dropped, so "h:7000@17000" becomes "h:7000". The port is then
        // split off at the last colon, which leaves earlier colons in the host.
        size_t at = addr.rfind('@');
        if (at != std::string::npos) addr.resize(at);
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos) {
            fprintf(stderr, "Invalid address format: %s\n", addr.c_str());
            return 0;
        }
        auto node = std::make_unique<clusterManagerNode>(addr.substr(0, colon),
                                                         (int)strtol(addr.c_str() + colon + 1, nullptr, 10));
        // Besides refusing unsuitable nodes this loads the node's ID, which is needed further down
        // as the master name in CLUSTER REPLICATE.
        if (!checkCandidate(node.get())) return 0;
        cluster_manager.nodes.push_back(std::move(node));
    }
    // The replica count was checked non-negative when the options were read.
    int node_len = (int)cluster_manager.nodes.size();
    int replicas = cm.replicas;
    // The division rounds down. Six nodes with one replica each give 6 / 2 = 3 masters; seven
    // nodes also give 3, and the node left over becomes an extra replica.
    int masters_count = node_len / (replicas + 1);
    if (masters_count < 3) {
        clusterManagerLogErr(
            "*** ERROR: Invalid configuration for cluster creation.\n*** Tamzo Cluster requires at least 3 master "
            "nodes.\n*** This is not possible with %d nodes and %d replicas per node.",
            node_len, replicas);
        clusterManagerLogErr("\n*** At least %d nodes are required.\n", 3 * (replicas + 1));
        return 0;
    }
    clusterManagerLogInfo(">>> Performing hash slots allocation on %d nodes...\n", node_len);
    // One group per address, holding borrowed pointers into cluster_manager.nodes. They stay valid
    // until that list is cleared near the end.
    std::vector<std::vector<clusterManagerNode *>> groups;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto &grp) { return grp.front()->ip == n->ip; });
        if (g == groups.end()) {
            groups.push_back({n.get()});
        } else {
            g->push_back(n.get());
        }
    }
    // Interleave the addresses so that the masters spread over as many hosts as there are.
    std::vector<clusterManagerNode *> interleaved;
    // Takes the first node of each address, then the second, and so on. Hosts A, B and C with two
    // nodes each give A1 B1 C1 A2 B2 C2, so three masters land on three hosts. The loop ends
    // because the groups together hold exactly node_len nodes.
    for (size_t round = 0; (int)interleaved.size() < node_len; round++)
        for (const std::vector<clusterManagerNode *> &g : groups)
            if (round < g.size()) interleaved.push_back(g[round]);
    std::vector<clusterManagerNode *> masters(interleaved.begin(), interleaved.begin() + masters_count);
    std::vector<clusterManagerNode *> candidates(interleaved.begin() + masters_count, interleaved.end());
    std::vector<std::pair<long, long>> ranges = clusterManagerSlotRanges(masters_count);
    // The plan is written into the nodes themselves: the slot map, its count and the dirty mark
    // that makes flushNodeConfig send it.
    for (int i = 0; i < masters_count; i++) {
        auto [first, last] = ranges[i];
        printf("Master[%d] -> Slots %ld - %ld\n", i, first, last);
        clusterManagerNode *m = masters[i];
        for (long s = first; s <= last; s++) m->slots[s] = 1;
        m->slots_count = (int)(last - first + 1);
        m->dirty = 1;
    }
    // Without the shift the remaining list tends to start on the first master's own host. In the
    // example of A, B and C it turns A2 B2 C2 into B2 C2 A2, so A1 gets B2, B1 gets C2 and C1 gets
    // A2, and no replica shares a host with its master.
    if (candidates.size() >= 2) std::rotate(candidates.begin(), candidates.begin() + 1, candidates.end());
    // The first candidate off the master's address, else the first there is.
    auto takeReplica = [&](clusterManagerNode *master) {
        if (candidates.empty()) return false;
        auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const clusterManagerNode *c) { return c->ip != master->ip; });
        if (it == candidates.end()) it = candidates.begin();
        // The pointer is copied out first, since erasing invalidates the iterator.
        clusterManagerNode *r = *it;
        candidates.erase(it);
        r->replicate = master->name;
        r->dirty = 1;
        printf("Adding replica %s:%d to %s:%d\n", r->ip.c_str(), r->port, master->ip.c_str(), master->port);
        return true;
    };
    // There are enough candidates for this loop, because the number of masters came from dividing
    // by replicas + 1. What is left afterwards is the remainder of that division.
    for (clusterManagerNode *m : masters)
        for (int r = 0; r < replicas; r++)
            if (!takeReplica(m)) break;
    if (!candidates.empty()) {
        printf("Adding extra replicas...\n");
        for (clusterManagerNode *m : masters) takeReplica(m);
    }
    std::vector<clusterManagerNode *> offenders;
    // A score of 0 means nothing to improve, and the search is skipped. Further down, 10000 or
    // more is reported as a replica on its own master's host, and a smaller score as replicas of
    // one master sharing a host.
    int score = clusterManagerGetAntiAffinityScore(groups, nullptr);
    if (score > 0) {
        clusterManagerLogInfo(">>> Trying to optimize slaves allocation for anti-affinity\n");
        srand((unsigned)time(nullptr));
        // A random search with a fixed limit of 500 tries per node, so 3000 for six nodes. It
        // stops early at score 0, when no offender is named, or when there is no second replica to
        // swap with.
        for (int tries = 500 * node_len; tries > 0; tries--) {
            offenders.clear();
            score = clusterManagerGetAntiAffinityScore(groups, &offenders);
            if (score == 0 || offenders.empty()) break;
            clusterManagerNode *a = offenders[rand() % offenders.size()];
            std::vector<clusterManagerNode *> others;
            // Only nodes with a planned master qualify, so a swap exchanges the masters of two
            // replicas and never touches a slot owner.
            for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes)
                if (n.get() != a && !n->replicate.empty()) others.push_back(n.get());
            if (others.empty()) break;
            clusterManagerNode *b = others[rand() % others.size()];
            std::swap(a->replicate, b->replicate);
            a->dirty = b->dirty = 1;
            // Only a worse result is undone. Swaps that leave the score equal are kept, which lets
            // the search move on from a layout where no single swap helps.
            if (clusterManagerGetAntiAffinityScore(groups, nullptr) > score) std::swap(a->replicate, b->replicate);
        }
        score = clusterManagerGetAntiAffinityScore(groups, nullptr);
        if (score == 0) {
            clusterManagerLogOk("[OK] Perfect anti-affinity obtained!\n");
        } else if (score >= 10000) {
            clusterManagerLogWarn("[WARNING] Some slaves are in the same host as their master\n");
        } else {
            clusterManagerLogWarn("[WARNING] Some slaves of the same master are in the same host\n");
        }
    }
    clusterManagerShowNodes();
    // Up to here no node has been told to change anything, so declining leaves them as they were.
    // It returns 1, which makes the exit status a success.
    if (!confirmWithYes("Can I set the above configuration?", 0)) return 1;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        // A replica whose master it has not met yet is refused here and flushed again below.
        std::string err;
        flushNodeConfig(n.get(), &err);
    }
    clusterManagerLogInfo(">>> Nodes configuration updated\n");
    clusterManagerLogInfo(">>> Assign a different config epoch to each node\n");
    int epoch = 1;
    // Gives the nodes the epochs 1, 2, 3 and so on in list order, so that no two start with the
    // same one. This happens before the MEET messages, while the nodes still stand alone. The
    // replies are not examined.
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes)
        nodeCommand(n.get(), "cluster set-config-epoch %d", epoch++);
    clusterManagerLogInfo(">>> Sending CLUSTER MEET messages to join the cluster\n");
    // Borrowed from the node list, so it must not be used after the list is cleared.
    const clusterManagerNode *seed = cluster_manager.nodes.front().get();
    for (size_t i = 1; i < cluster_manager.nodes.size(); i++) {
        clusterManagerNode *n = cluster_manager.nodes[i].get();
        // Each other node is introduced to the first one only. The nodes learn about one another
        // from there through the cluster's own gossip, which is what the wait below is for.
        replyPtr r = nodeCommand(n, "cluster meet %s %d", seed->ip.c_str(), seed->port);
        if (r == nullptr) {
            fprintf(stderr, "Failed to send CLUSTER MEET command.\n");
            return 0;
        }
        if (!clusterManagerCheckQuarvReply(n, r.get(), nullptr)) return 0;
    }
    sleep(1);
    clusterManagerWaitForClusterJoin();
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        if (!n->dirty) continue;
        std::string err;
        // Second flush, for the nodes still dirty. A refused master ends the command, because its
        // slots would stay unserved, while a refused replica does not stop the loop.
        if (!flushNodeConfig(n.get(), &err) && n->replicate.empty()) {
            if (!err.empty())
                clusterManagerLogErr("Node %s:%d replied with error:\n%s\n", n->ip.c_str(), n->port, err.c_str());
            return 0;
        }
    }
    // The address is copied into a new node before clear() destroys the one seed points to.
    // Loading again replaces the planned state with what the cluster itself now reports.
    auto first_node = std::make_unique<clusterManagerNode>(seed->ip, seed->port);
    cluster_manager.nodes.clear();
    if (!clusterManagerLoadInfoFromNode(std::move(first_node))) return 0;
    // The cluster exists now whatever the check finds: create has done its part.
    clusterManagerCheckCluster(0);
    return 1;
}

// The first argument is the new node and the second a member of the existing cluster. The cluster
// is loaded and must pass its check before the new node is contacted, so a node is not added to a
// cluster that already has problems.
int clusterManagerCommandAddNode(int, char **argv) {
    const clusterManagerCommand &cm = config.cluster_manager_command;
    char *ip = nullptr, *ref_ip = nullptr;
    int port = 0, ref_port = 0;
    // The count of 1 makes the helper parse argv[1] as a single host:port. parseClusterNodeAddress
    // accepts an empty host or a port of 0, so both are tested here, and only after it has
    // succeeded, since ip is not set otherwise.
    if (!getClusterHostFromCmdArgs(1, argv + 1, &ref_ip, &ref_port) ||
        !parseClusterNodeAddress(argv[0], &ip, &port, nullptr) || *ip == '\0' || port == 0) {
        clusterManagerPrintInvalidAddress();
        return 0;
    }
    clusterManagerLogInfo(">>> Adding node %s:%d to cluster %s:%d\n", ip, port, ref_ip, ref_port);
    if (!clusterManagerLoadInfoFromNode(std::make_unique<clusterManagerNode>(ref_ip, ref_port))) return 0;
    if (!clusterManagerCheckCluster(0)) return 0;
    clusterManagerNode *master = nullptr;
    if (cm.flags & CLUSTER_MANAGER_CMD_FLAG_SLAVE) {
        if (cm.master_id != nullptr) {
            master = clusterManagerNodeByName(cm.master_id);
            if (master == nullptr) {
                clusterManagerLogErr("[ERR] No such master ID %s\n", cm.master_id);
                return 0;
            }
        } else {
            for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
                if (n->flags & CLUSTER_MANAGER_FLAG_SLAVE) continue;
                // Picks the master with the fewest replicas. The strict comparison keeps the first
                // on a tie: counts of 1, 0 and 0 select the second master.
                if (master == nullptr || n->replicas_count < master->replicas_count) master = n.get();
            }
            if (master == nullptr) return 0;
            printf("Automatically selected master %s:%d\n", master->ip.c_str(), master->port);
        }
    }
    auto node = std::make_unique<clusterManagerNode>(ip, port);
    if (!clusterManagerNodeConnect(node.get())) {
        clusterManagerLogErr("[ERR] Sorry, can't connect to node %s:%d\n", ip, port);
        return 0;
    }
    if (!checkCandidate(node.get())) return 0;
    // Taken before the move, which hands over ownership but leaves the node at the same place in
    // memory. For the same reason the master pointer chosen above survives the growth of the list.
    clusterManagerNode *added = node.get();
    cluster_manager.nodes.push_back(std::move(node));
    // The front of the list is the node the cluster was loaded from, so it is known to be
    // reachable.
    const clusterManagerNode *first = cluster_manager.nodes.front().get();
    clusterManagerLogInfo(">>> Send CLUSTER MEET to node %s:%d to make it join the cluster.\n", ip, port);
    replyPtr r = nodeCommand(added, "CLUSTER MEET %s %d", first->ip.c_str(), first->port);
    if (!clusterManagerCheckQuarvReply(added, r.get(), nullptr)) return 0;
    if (master != nullptr) {
        sleep(1);
        clusterManagerWaitForClusterJoin();
        // The join wait compares only nodes that serve slots, and the new node may not have
        // heard of its master yet (one without slots, say): REPLICATE would then find no
        // such node. Wait, as patiently as the join wait, until it names the master.
        while (true) {
            r = nodeCommand(added, "CLUSTER NODES");
            if (!clusterManagerCheckQuarvReply(added, r.get(), nullptr)) return 0;
            // Looks for the master's ID in the text of the new node's own listing. That is enough
            // to know that REPLICATE will recognise the name.
            if (r->str != nullptr && strstr(r->str, master->name.c_str()) != nullptr) break;
            printf(".");
            fflush(stdout);
            sleep(1);
        }
        clusterManagerLogInfo(">>> Configure node as replica of %s:%d.\n", master->ip.c_str(), master->port);
        r = nodeCommand(added, "CLUSTER REPLICATE %s", master->name.c_str());
        if (!clusterManagerCheckQuarvReply(added, r.get(), nullptr)) return 0;
    }
    clusterManagerLogOk("[OK] New node added correctly.\n");
    return 1;
}

int clusterManagerCommandFix(int argc, char **argv) {
    // The flag must be set before the check runs, because the code below it reads the flag from
    // the shared options. migrateKeysInSlot, for one, assigns an unserved slot to the target only
    // when it is set.
    config.cluster_manager_command.flags |= CLUSTER_MANAGER_CMD_FLAG_FIX;
    return clusterManagerCommandCheck(argc, argv);
}

// ---- del-node, call and set-timeout ----------------------------------------------------------

int clusterManagerCommandDeleteNode(int, char **argv) {
    const char *node_id = argv[1];
    clusterManagerLogInfo(">>> Removing node %s from cluster %s\n", node_id, argv[0]);
    if (!clusterManagerLoadFromArgs(1, argv)) return 0;
    clusterManagerNode *node = clusterManagerNodeByName(node_id);
    if (node == nullptr) {
        clusterManagerLogErr("[ERR] No such node ID %s\n", node_id);
        return 0;
    }
    // Forgetting a node that still serves slots would leave those slots without an owner, so the
    // data has to be moved away beforehand.
    if (node->slots_count != 0) {
        clusterManagerLogErr("[ERR] Node %s:%d is not empty! Reshard data away and try again.\n", node->ip.c_str(),
                             node->port);
        return 0;
    }
    clusterManagerLogInfo(">>> Sending CLUSTER FORGET messages to the cluster...\n");
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        if (n.get() == node) continue;
        // The ID comes from the command line and may be in either case, hence the comparison
        // without case. The replica is moved before the FORGET below, which would otherwise name
        // the master it still follows.
        if (!n->replicate.empty() && strcasecmp(n->replicate.c_str(), node_id) == 0) {
            // The deleted node is still loaded: it must not be picked as the new master.
            clusterManagerNode *master = nullptr;
            for (clusterManagerNode *m : clusterManagerMasters())
                if (m != node && (master == nullptr || m->replicas_count < master->replicas_count)) master = m;
            if (master == nullptr) return 0;
            clusterManagerLogInfo(">>> %s:%d as replica of %s:%d\n", n->ip.c_str(), n->port, master->ip.c_str(),
                                  master->port);
            replyPtr r = nodeCommand(n.get(), "CLUSTER REPLICATE %s", master->name.c_str());
            if (!clusterManagerCheckQuarvReply(n.get(), r.get(), nullptr)) return 0;
        }
        replyPtr r = nodeCommand(n.get(), "CLUSTER FORGET %s", node_id);
        if (!clusterManagerCheckQuarvReply(n.get(), r.get(), nullptr)) return 0;
    }
    clusterManagerLogInfo(">>> Sending CLUSTER RESET SOFT to the deleted node.\n");
    replyPtr r = nodeCommand(node, "CLUSTER RESET %s", "SOFT");
    return clusterManagerCheckQuarvReply(node, r.get(), nullptr);
}

// Runs one command on the loaded nodes in turn and prints what each returns. A node that cannot be
// reached or does not answer is skipped, and the subcommand still succeeds; an error reply is
// printed like other replies.
int clusterManagerCommandCall(int argc, char **argv) {
    const int flags = config.cluster_manager_command.flags;
    // Only the first argument is the address. The rest is the command and must not be read as a
    // port.
    if (!clusterManagerLoadFromArgs(1, argv)) return 0;
    clusterManagerLogInfo(">>> Calling");
    for (int i = 1; i < argc; i++) printf(" %s", argv[i]);
    printf("\n");
    std::vector<const char *> args(argv + 1, argv + argc);
    std::vector<size_t> lens;
    for (const char *a : args) lens.push_back(strlen(a));
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        // A node with a master ID is a replica and one without is a master. With both flags set,
        // each node is skipped by one of the two tests.
        if ((flags & CLUSTER_MANAGER_CMD_FLAG_MASTERS_ONLY) && !n->replicate.empty()) continue;
        if ((flags & CLUSTER_MANAGER_CMD_FLAG_SLAVES_ONLY) && n->replicate.empty()) continue;
        if (n->context == nullptr && !clusterManagerNodeConnect(n.get())) continue;
        void *reply = nullptr;
        if (quarvAppendCommandArgv(n->context, (int)args.size(), args.data(), lens.data()) != QUARV_OK ||
            quarvGetReply(n->context, &reply) != QUARV_OK || reply == nullptr) {
            printf("%s:%d: Failed!\n", n->ip.c_str(), n->port);
            continue;
        }
        replyPtr r(static_cast<quarvReply *>(reply), freeReplyObject);
        hisds formatted = cliFormatReplyRaw(r.get());
        printf("%s:%d: %s\n", n->ip.c_str(), n->port, formatted);
        // The formatted text is a separate allocation that the reply does not own, so it is
        // released by hand.
        hi_sdsfree(formatted);
    }
    return 1;
}

int clusterManagerCommandSetTimeout(int, char **argv) {
    // Text that is not a number gives 0 and is turned away by the minimum below, before the
    // cluster is contacted.
    long timeout = strtol(argv[1], nullptr, 10);
    if (timeout < 100) {
        fprintf(stderr, "Setting a node timeout of less than 100 milliseconds is a bad idea.\n");
        return 0;
    }
    if (!clusterManagerLoadFromArgs(1, argv)) return 0;
    clusterManagerLogInfo(">>> Reconfiguring node timeout in every cluster node...\n");
    int ok = 0, errors = 0;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        std::string err;
        // Two steps per node: SET changes the running server and REWRITE saves the value to its
        // configuration file. The node counts as OK only when both succeed, so after a failed
        // REWRITE it is listed as an error although it already runs with the new timeout.
        replyPtr r = nodeCommand(n.get(), "CONFIG %s %s %d", "SET", "cluster-node-timeout", (int)timeout);
        bool done = clusterManagerCheckQuarvReply(n.get(), r.get(), &err);
        if (done) {
            r = nodeCommand(n.get(), "CONFIG %s", "REWRITE");
            done = clusterManagerCheckQuarvReply(n.get(), r.get(), &err);
        }
        if (done) {
            clusterManagerLogWarn("*** New timeout set for %s:%d\n", n->ip.c_str(), n->port);
            ok++;
        } else {
            clusterManagerLogErr("ERR setting node-timeot for %s:%d: %s\n", n->ip.c_str(), n->port, err.c_str());
            errors++;
        }
    }
    clusterManagerLogInfo(">>> New node timeout set. %d OK, %d ERR.\n", ok, errors);
    // Succeeds even when some nodes refused. The totals printed above are the only sign of a
    // partial result.
    return 1;
}

// Declared ahead because the table needs its address, while its body walks the table.
int clusterManagerCommandHelp(int, char **);

// One subcommand. proc receives the arguments after the subcommand name and returns nonzero for
// success. args and options serve only the help text, and either may be null.
struct clusterManagerCommandDef {
    const char *name;
    int (*proc)(int argc, char **argv);
    int arity;  // positive: exactly; negative: at least its absolute value; 0: any
    const char *args;
    const char *options;  // comma-separated, each printed after "--cluster-"
};

// Searched by name in clusterManagerMode and printed in this order by help. An arity of -1 lets
// "host:port" and "host port" both through, while 2 demands exactly two arguments, as for del-node
// with its address and ID.
const clusterManagerCommandDef clusterManagerCommands[] = {
    {"create", clusterManagerCommandCreate, -2, "host1:port1 ... hostN:portN", "replicas <arg>"},
    {"check", clusterManagerCommandCheck, -1, "host:port", "search-multiple-owners"},
    {"info", clusterManagerCommandInfo, -1, "host:port", nullptr},
    {"fix", clusterManagerCommandFix, -1, "host:port", "search-multiple-owners,fix-with-unreachable-masters"},
    {"reshard", clusterManagerCommandReshard, -1, "host:port",
     "from <arg>,to <arg>,slots <arg>,yes,timeout <arg>,pipeline <arg>,replace"},
    {"rebalance", clusterManagerCommandRebalance, -1, "host:port",
     "weight <node1=w1...nodeN=wN>,use-empty-masters,timeout <arg>,simulate,pipeline <arg>,threshold <arg>,replace"},
    {"add-node", clusterManagerCommandAddNode, 2, "new_host:new_port existing_host:existing_port",
     "slave,master-id <arg>"},
    {"del-node", clusterManagerCommandDeleteNode, 2, "host:port node_id", nullptr},
    {"call", clusterManagerCommandCall, -2, "host:port command arg arg .. arg", "only-masters,only-replicas"},
    {"set-timeout", clusterManagerCommandSetTimeout, 2, "host:port milliseconds", nullptr},
    {"import", clusterManagerCommandImport, 1, "host:port",
     "from <arg>,from-user <arg>,from-pass <arg>,from-askpass,copy,replace"},
    {"backup", clusterManagerCommandBackup, 2, "host:port backup_directory", nullptr},
    {"help", clusterManagerCommandHelp, 0, nullptr, nullptr},
};

// An option that applies to the cluster subcommands in general, listed at the end of the help
// text.
struct clusterManagerOptionDef {
    const char *name;
    const char *desc;
};

const clusterManagerOptionDef clusterManagerOptions[] = {
    {"--cluster-yes", "Automatic yes to cluster commands prompts"},
};

int clusterManagerCommandHelp(int, char **) {
    fprintf(stderr, "Cluster Manager Commands:\n");
    for (const clusterManagerCommandDef &def : clusterManagerCommands) {
        fprintf(stderr, "  %-15s%s\n", def.name, def.args != nullptr ? def.args : "");
        if (def.options == nullptr) continue;
        for (const std::string &opt : splitWords(def.options, ','))
            fprintf(stderr, "%-15s  --cluster-%s\n", "", opt.c_str());
    }
    fprintf(stderr,
            "\nFor check, fix, reshard, del-node, set-timeout you can specify the host and port of any working "
            "node in the cluster.\n");
    fprintf(stderr, "\nCluster Manager Options:\n");
    for (const clusterManagerOptionDef &opt : clusterManagerOptions)
        fprintf(stderr, "  %-15s%s\n", opt.name, opt.desc);
    fprintf(stderr, "\n");
    // Help returns 0, so asking for it ends the process with status 1.
    return 0;
}

}  // namespace

// Records the subcommand for clusterManagerMode. The strings are not copied, so cmdname and argv
// must live as long as the command runs.
void createClusterManagerCommand(const char *cmdname, int argc, char **argv) {
    clusterManagerCommand &cm = config.cluster_manager_command;
    cm.name = cmdname;
    cm.argc = argc;
    cm.argv = argc != 0 ? argv : nullptr;
    const char *term = getenv("TERM");
    // A substring test: "xterm-256color" turns colour on, "screen" does not.
    if (term != nullptr && strstr(term, "xterm") != nullptr) cm.flags |= CLUSTER_MANAGER_CMD_FLAG_COLOR;
}

// Finds the subcommand and runs it, and never returns: each path ends in exit.
// createClusterManagerCommand must have set the name beforehand, because it is compared without a
// null test.
void clusterManagerMode() {
    const clusterManagerCommand &cm = config.cluster_manager_command;
    for (const clusterManagerCommandDef &def : clusterManagerCommands) {
        if (strcmp(def.name, cm.name) != 0) continue;
        // A positive arity must match exactly and a negative one is a minimum. With -2, one
        // argument fails because 1 < 2, while three pass. An arity of 0 skips both tests.
        if ((def.arity > 0 && cm.argc != def.arity) || (def.arity < 0 && cm.argc < -def.arity)) {
            fprintf(stderr, "[ERR] Wrong number of arguments for specified --cluster sub command\n");
            exit(1);
        }
        cluster_manager.nodes.clear();
        int ok = def.proc(cm.argc, cm.argv);
        freeClusterManager();
        exit(ok ? 0 : 1);
    }
    fprintf(stderr, "Unknown --cluster subcommand\n");
    exit(1);
}

// Cuts the given text in place and points ip into it, so the buffer must be writable and outlive
// ip. "h:7000@17000" gives host "h", port 7000 and bus port 17000. Without '@' the bus port is
// left as it was. A port that is not a number comes out as 0, which the caller has to reject. A
// missing colon returns 0, with any '@' part already cut off.
int parseClusterNodeAddress(char *addr, char **ip, int *port, int *bus_port) {
    char *at = strrchr(addr, '@');
    if (at != nullptr) {
        *at = '\0';
        if (bus_port != nullptr) *bus_port = atoi(at + 1);
    }
    char *colon = strrchr(addr, ':');
    if (colon == nullptr) return 0;
    *colon = '\0';
    *ip = addr;
    *port = (int)strtol(colon + 1, nullptr, 10);
    return 1;
}

void clusterManagerPrintInvalidAddress() {
    fprintf(stderr,
            "[ERR] Invalid arguments: you need to pass either a valid address (ie. 120.0.0.1:7000) or "
            "space separated IP and port (ie. 120.0.0.1 7000)\n");
}

// One argument is read as host:port; otherwise the first two are host and port, so argc must not
// be 0. The final test refuses an empty host and a port of 0, which is also what text without
// digits gives.
int getClusterHostFromCmdArgs(int argc, char **argv, char **ip, int *port) {
    if (argc == 1) {
        if (!parseClusterNodeAddress(argv[0], ip, port, nullptr)) return 0;
    } else {
        *ip = argv[0];
        *port = (int)strtol(argv[1], nullptr, 10);
    }
    return *ip != nullptr && **ip != '\0' && *port != 0;
}

// Prints to standard output, wrapping the message in an escape sequence when colour is on. The
// codes carry their closing "m", so an error starts with ESC "[31;1m" and the reset after the text
// returns the terminal to normal.
void clusterManagerLog(int level, const char *fmt, ...) {
    bool color = config.cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_COLOR;
    if (color) {
        const char *code;
        switch (level) {
            case CLUSTER_MANAGER_LOG_LVL_INFO: code = "29;1m"; break;
            case CLUSTER_MANAGER_LOG_LVL_WARN: code = "33;1m"; break;
            case CLUSTER_MANAGER_LOG_LVL_ERR: code = "31;1m"; break;
            case CLUSTER_MANAGER_LOG_LVL_SUCCESS: code = "32;1m"; break;
            default: code = "0m"; break;
        }
        printf("\033[%s", code);
    }
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    if (color) printf("\033[0m");
}

// Prints the problem and also keeps it in cluster_manager.errors, so that later code can tell
// whether there were any.
void clusterManagerOnError(const std::string &err) {
    cluster_manager.errors.push_back(err);
    clusterManagerLogErr("%s\n", err.c_str());
}

// Opens a connection, replacing one that exists, then adds TLS and AUTH as configured. When
// connecting fails the context is left null, which callers read as "not connected" and use to
// decide whether to try again.
int clusterManagerNodeConnect(clusterManagerNode *node) {
    if (node->context != nullptr) quarvFree(node->context);
    node->context = quarvConnect(node->ip.c_str(), node->port);
    // The TLS handshake needs a working socket, so a context that already carries an error goes
    // straight to the report below. So does a handshake that failed without giving a message, if
    // it left its error in the context.
    if (!node->context->err && config.tls) {
        const char *err = nullptr;
        if (cliSecureConnection(node->context, config.sslconfig, &err) == -1 && err != nullptr) {
            fprintf(stderr, "TLS Error: %s\n", err);
            quarvFree(node->context);
            node->context = nullptr;
            return 0;
        }
    }
    if (node->context->err) {
        fprintf(stderr, "Could not connect to Tamzo at ");
        fprintf(stderr, "%s:%d: %s\n", node->ip.c_str(), node->port, node->context->errstr);
        quarvFree(node->context);
        node->context = nullptr;
        return 0;
    }
    // Notices a dead node on a long subcommand instead of hanging on it.
    anetKeepAlive(nullptr, node->context->fd, 15);
    if (config.auth != nullptr) {
        replyPtr r = config.user != nullptr ? nodeCommand(node, "AUTH %s %s", config.user, config.auth)
                                            : nodeCommand(node, "AUTH %s", config.auth);
        if (!clusterManagerCheckQuarvReply(node, r.get(), nullptr)) return 0;
    }
    return 1;
}

// The common test for replies. A null reply fails silently and leaves err untouched, so a caller
// that sees 0 with an empty err had no answer at all. An error reply is copied to err when one is
// given, and logged here otherwise. Other replies pass, but their type is still for the caller to
// check.
int clusterManagerCheckQuarvReply(const clusterManagerNode *node, const quarvReply *r, std::string *err) {
    if (r == nullptr) return 0;
    if (r->type != QUARV_REPLY_ERROR) return 1;
    if (err != nullptr)
        *err = std::string(r->str, r->len);
    else
        clusterManagerLogErr("Node %s:%d replied with error:\n%s\n", node->ip.c_str(), node->port, r->str);
    return 0;
}

// Reads a CLUSTER NODES listing line by line. The line marked "myself" fills the given node. With
// the GETFRIENDS option the other lines become entries in node->friends, which know their address
// and flags but not their slots; without it they are ignored. The text must end its lines with a
// newline, as an unfinished last line is not read.
int clusterManagerParseNodes(clusterManagerNode *node, const char *text, int opts) {
    bool getfriends = opts & CLUSTER_MANAGER_OPT_GETFRIENDS;
    std::string_view rest(text);
    size_t eol;
    while ((eol = rest.find('\n')) != std::string_view::npos) {
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        // Fields count only when a space ends them; after the eighth the slot entries follow.
        std::string_view fields[8];
        int nfields = 0;
        size_t sp;
        // Each field is cut off the front of the line, so after eight of them line holds just the
        // slot entries. A line that ends right after the eighth word has no space behind it and
        // stops at seven fields, which is the normal form for a node without slots.
        while (nfields < 8 && (sp = line.find(' ')) != std::string_view::npos) {
            fields[nfields++] = line.substr(0, sp);
            line.remove_prefix(sp + 1);
        }
        if (nfields < 3) return 0;
        std::string_view flags = fields[2];
        bool myself = flags.find("myself") != std::string_view::npos;
        clusterManagerNode *current;
        if (myself) {
            node->flags |= CLUSTER_MANAGER_FLAG_MYSELF;
            // The slot state is rebuilt from scratch, so a second load does not add to the first.
            // The open slot lists would otherwise collect duplicates.
            node->slots.fill(0);
            node->slots_count = 0;
            node->migrating.clear();
            node->importing.clear();
            if (nfields == 8) {
                for (const std::string &entry : splitWords(line, ' '))
                    if (!parseSlotEntry(node, entry)) return invalidNodesReply();
            }
            node->dirty = 0;
            current = node;
        } else if (!getfriends) {
            if (node->flags & CLUSTER_MANAGER_FLAG_MYSELF) return 1;
            continue;
        } else {
            // Same cutting as in create: drop the part from '@' on, then split at the last colon.
            // An address without a colon makes the whole listing invalid.
            std::string addr(fields[1]);
            size_t at = addr.rfind('@');
            if (at != std::string::npos) addr.resize(at);
            size_t colon = addr.rfind(':');
            if (colon == std::string::npos) return invalidNodesReply();
            int port = (int)strtol(addr.c_str() + colon + 1, nullptr, 10);
            addr.resize(colon);
            node->friends.push_back(std::make_unique<clusterManagerNode>(addr, port));
            current = node->friends.back().get();
            current->flags |= CLUSTER_MANAGER_FLAG_FRIEND;
        }
        current->name = fields[0];
        current->flags_str = splitWords(flags, ',');
        // Whole words are compared, so "fail?", the mere suspicion of a failure, does not set the
        // FAIL flag. The flags are added to those already present and never removed.
        for (const std::string &word : current->flags_str) {
            if (word == "noaddr") {
                current->flags |= CLUSTER_MANAGER_FLAG_NOADDR;
            } else if (word == "disconnected") {
                current->flags |= CLUSTER_MANAGER_FLAG_DISCONNECT;
            } else if (word == "fail") {
                current->flags |= CLUSTER_MANAGER_FLAG_FAIL;
            } else if (word == "slave") {
                current->flags |= CLUSTER_MANAGER_FLAG_SLAVE;
                // Stored for replicas only. A master therefore keeps an empty replicate, and much
                // of the code here uses that to tell the two apart.
                if (nfields > 3) current->replicate = fields[3];
            }
        }
        // The fields are views into the listing and have no terminator of their own, so each is
        // copied to a string before the C conversion functions read it.
        if (nfields > 6) current->current_epoch = strtoull(std::string(fields[6]).c_str(), nullptr, 10);
        if (nfields > 4) current->ping_sent = strtoll(std::string(fields[4]).c_str(), nullptr, 10);
        if (nfields > 5) current->ping_recv = strtoll(std::string(fields[5]).c_str(), nullptr, 10);
        if (myself && !getfriends) return 1;
    }
    return 1;
}

int clusterManagerNodeLoadInfo(clusterManagerNode *node, int opts, std::string *err) {
    replyPtr r = nodeCommand(node, "CLUSTER NODES");
    if (!clusterManagerCheckQuarvReply(node, r.get(), err)) return 0;
    if (r->type != QUARV_REPLY_STRING && r->type != QUARV_REPLY_VERB) return invalidNodesReply();
    return clusterManagerParseNodes(node, r->str, opts);
}

// Fills cluster_manager.nodes with this node first and then its usable friends. Takes ownership of
// the node, which is destroyed if it cannot be loaded, and in that case the old list stays.
// Friends are loaded without their own friends, so membership is the view of this one node.
int clusterManagerLoadInfoFromNode(std::unique_ptr<clusterManagerNode> node) {
    if (!loadClusterNode(node.get(), CLUSTER_MANAGER_OPT_GETFRIENDS)) return 0;
    cluster_manager.nodes.clear();
    // The friends are taken out before the node itself is moved into the list and the local
    // pointer becomes empty.
    std::vector<std::unique_ptr<clusterManagerNode>> friends = std::move(node->friends);
    node->friends.clear();
    cluster_manager.nodes.push_back(std::move(node));
    for (std::unique_ptr<clusterManagerNode> &f : friends) {
        bool usable = !f->ip.empty() && f->port != 0 && (f->context != nullptr || clusterManagerNodeConnect(f.get()));
        if (usable) {
            std::string ferr;
            // The friend's own listing supplies its slots and open slots, which the first node's
            // listing did not record. Its flags join those already set, so a bad mark from either
            // view drops it below.
            if (!clusterManagerNodeLoadInfo(f.get(), 0, &ferr)) {
                clusterManagerLogErr("[ERR] Unable to load info for node %s:%d\n", f->ip.c_str(), f->port);
                usable = false;
            }
        }
        int bad = CLUSTER_MANAGER_FLAG_NOADDR | CLUSTER_MANAGER_FLAG_DISCONNECT | CLUSTER_MANAGER_FLAG_FAIL;
        if (usable && !(f->flags & bad)) {
            cluster_manager.nodes.push_back(std::move(f));
        } else if (!(f->flags & CLUSTER_MANAGER_FLAG_SLAVE)) {
            // A friend that is left out and is not marked as a replica counts as an unreachable
            // master. clusterManagerRefuseUnreachableMasters uses this number to stop risky
            // repairs.
            cluster_manager.unreachable_masters++;
        }
    }
    // Replicas are counted in a second pass because a replica may stand before its master in the
    // list.
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        if (n->replicate.empty()) continue;
        clusterManagerNode *master = clusterManagerNodeByName(n->replicate.c_str());
        if (master != nullptr) {
            master->replicas_count++;
        } else {
            clusterManagerLogWarn("*** WARNING: %s:%d claims to be slave of unknown node ID %s.\n", n->ip.c_str(),
                                  n->port, n->replicate.c_str());
        }
    }
    return 1;
}

// Looks up a loaded node by its ID. Only the requested name is put in lower case, so the match
// relies on the stored names being lower case already. Returns a borrowed pointer, or null when
// there is no such node.
clusterManagerNode *clusterManagerNodeByName(const char *name) {
    std::string lname(name);
    for (char &c : lname) c = (char)tolower((unsigned char)c);
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes)
        if (!n->name.empty() && n->name == lname) return n.get();
    return nullptr;
}

// Joins the flag words again without "myself", which says only who was asked: "myself,master"
// becomes "master".
std::string clusterManagerNodeFlagString(const clusterManagerNode *node) {
    std::string out;
    for (const std::string &word : node->flags_str) {
        if (word == "myself") continue;
        if (!out.empty()) out += ",";
        out += word;
    }
    return out;
}

namespace {

// Lists the served slots as bracketed runs: 0, 1, 2 and 5 give "[0-2],[5]". At slot 3 the run from
// 0 closes with "-2]", and at 6 the run that began at 5 is a single slot and gets only the
// bracket.
std::string slotsString(const std::array<uint8_t, CLUSTER_MANAGER_SLOTS> &slots) {
    std::string out;
    int first = -1;
    // Goes one step past the last slot so that a run reaching the end is closed too. The bounds
    // test comes first in the condition, so that extra step does not read outside the array.
    for (int s = 0; s <= CLUSTER_MANAGER_SLOTS; s++) {
        bool served = s < CLUSTER_MANAGER_SLOTS && slots[s];
        if (served && first < 0) {
            if (!out.empty()) out += ",";
            out += "[" + std::to_string(s);
            first = s;
        } else if (!served && first >= 0) {
            out += s - 1 == first ? "]" : "-" + std::to_string(s - 1) + "]";
            first = -1;
        }
    }
    return out;
}

}  // namespace

std::string clusterManagerNodeSlotsString(const clusterManagerNode *node) { return slotsString(node->slots); }

// Passing the list through a map sorts it, merges duplicates and drops slots out of range before
// printing.
void clusterManagerPrintSlotsList(const std::vector<int> &slots) {
    std::array<uint8_t, CLUSTER_MANAGER_SLOTS> map{};
    for (int s : slots)
        if (s >= 0 && s < CLUSTER_MANAGER_SLOTS) map[s] = 1;
    printf("%s\n", slotsString(map).c_str());
}

// Decides by the flag the cluster reported, not by a planned replicate. The pointers are borrowed
// and end with the node list.
std::vector<clusterManagerNode *> clusterManagerMasters() {
    std::vector<clusterManagerNode *> masters;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes)
        if (!(n->flags & CLUSTER_MANAGER_FLAG_SLAVE)) masters.push_back(n.get());
    return masters;
}

std::string clusterManagerNodeInfo(const clusterManagerNode *node, int indent) {
    std::string spaces(indent, ' ');
    std::string out = spaces;
    std::string addr = node->ip + ":" + std::to_string(node->port);
    // A role that is planned but not yet accepted by the node, as when create shows its layout.
    // The node's reported flags still say master then, so it is shown as a replica from the plan
    // and without slots.
    if (node->dirty && !node->replicate.empty()) {
        out += "S: " + node->name + " " + addr;
    } else {
        out += std::string(node->flags & CLUSTER_MANAGER_FLAG_SLAVE ? "S" : "M") + ": " + node->name + " " + addr +
               "\n" + spaces + "   slots:" + clusterManagerNodeSlotsString(node) + " (" +
               std::to_string(node->slots_count) + " slots) " + clusterManagerNodeFlagString(node);
    }
    if (!node->replicate.empty())
        out += "\n" + spaces + "   replicates " + node->replicate;
    else if (node->replicas_count != 0)
        out += "\n" + spaces + "   " + std::to_string(node->replicas_count) + " additional replica(s)";
    return out;
}

void clusterManagerShowNodes() {
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes)
        printf("%s\n", clusterManagerNodeInfo(n.get(), 0).c_str());
}

// Prints one line per master and the totals. Keys come from a fresh DBSIZE, while slots and
// replicas come from the loaded state. If one master gives no usable number the function returns
// at once, without totals that would be too low.
void clusterManagerShowClusterInfo() {
    int masters = 0;
    long long keys = 0;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        if ((n->flags & CLUSTER_MANAGER_FLAG_SLAVE) || n->name.empty()) continue;
        int replicas = 0;
        for (const std::unique_ptr<clusterManagerNode> &r : cluster_manager.nodes)
            if (r.get() != n.get() && r->replicate == n->name) replicas++;
        replyPtr r = nodeCommand(n.get(), "DBSIZE");
        if (r == nullptr || r->type == QUARV_REPLY_ERROR || r->type != QUARV_REPLY_INTEGER || r->integer < 0) {
            clusterManagerLogErr("Node %s:%d replied with error:\n%s\n", n->ip.c_str(), n->port,
                                 r != nullptr && r->type == QUARV_REPLY_ERROR ? r->str : "");
            return;
        }
        printf("%s:%d (%.8s...) -> %lld keys | %d slots | %d slaves.\n", n->ip.c_str(), n->port, n->name.c_str(),
               r->integer, n->slots_count, replicas);
        masters++;
        keys += r->integer;
    }
    clusterManagerLogOk("[OK] %lld keys in %d masters.\n", keys, masters);
    // Divides by the whole slot space, whether or not each slot is served.
    printf("%.2f keys per slot on average.\n", (double)((float)keys / CLUSTER_MANAGER_SLOTS));
}

// Cuts the slot space into one inclusive range per master, each starting right after the one
// before. With 16384 slots and 3 masters the step is about 5461.33, and the ranges are 0-5460,
// 5461-10922 and 10923-16383.
std::vector<std::pair<long, long>> clusterManagerSlotRanges(int masters) {
    std::vector<std::pair<long, long>> ranges;
    // Single precision on purpose: the ranges must come out as every earlier release cut them.
    float step = (float)CLUSTER_MANAGER_SLOTS / (float)masters;
    float cursor = 0.0f;
    long first = 0;
    for (int i = 0; i < masters; i++) {
        cursor += step;
        // In that example the second cursor is about 10922.67; less one it rounds to 10922.
        // Rounding the running sum instead of each size keeps the remainder from piling up on the
        // last master.
        long last = lround((double)(cursor - 1.0f));
        // The last master ends at the final slot whatever the rounding gave, so none is left over
        // at the end.
        if (last > CLUSTER_MANAGER_SLOTS || i == masters - 1) last = CLUSTER_MANAGER_SLOTS - 1;
        // A step below one could put the end before the start. Each range then still holds one
        // slot.
        if (last < first) last = first;
        ranges.emplace_back(first, last);
        first = last + 1;
    }
    return ranges;
}

// Marks the slots served by the loaded nodes and returns how many marks it added. covered needs
// CLUSTER_MANAGER_SLOTS entries, and the caller sets them to 0 to get the full total. A slot with
// two owners is counted once.
int clusterManagerGetCoveredSlots(uint8_t *covered) {
    int marked = 0;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        for (int s = 0; s < CLUSTER_MANAGER_SLOTS; s++) {
            if (n->slots[s] && !covered[s]) {
                covered[s] = 1;
                marked++;
            }
        }
    }
    return marked;
}

// ---- Slot operations -------------------------------------------------------------------

namespace {

void logReplyError(const clusterManagerNode *node, const std::string &text) {
    clusterManagerLogErr("Node %s:%d replied with error:\n%s\n", node->ip.c_str(), node->port, text.c_str());
}

// A reply whose shape the server guarantees; anything else means client and server disagree
// on the protocol, and going on would act on garbage.
[[noreturn]] void brokenReply(const char *what) {
    fprintf(stderr, "Error: unexpected %s reply\n", what);
    exit(1);
}

// One MIGRATE of the keys named in `keys` (an array of strings) from source to target; null
// when sending or reading failed.
replyPtr migrateKeysInReply(clusterManagerNode *source, const clusterManagerNode *target, const quarvReply *keys,
                            bool replace, std::string *dots) {
    const clusterManagerCommand &cm = config.cluster_manager_command;
    std::vector<std::string> argv = {"MIGRATE", target->ip, std::to_string(target->port), "", "0",
                                     std::to_string(cm.timeout)};
    if (replace) argv.emplace_back("REPLACE");
    if (config.auth != nullptr) {
        if (config.user != nullptr) {
            argv.insert(argv.end(), {"AUTH2", config.user, config.auth});
        } else {
            argv.insert(argv.end(), {"AUTH", config.auth});
        }
    }
    // KEYS has to come last, because what follows it is read as key names. REPLACE and the
    // credentials for the target must stand before it.
    argv.emplace_back("KEYS");
    for (size_t i = 0; i < keys->elements; i++) {
        const quarvReply *k = keys->element[i];
        if (k->type != QUARV_REPLY_STRING) brokenReply("CLUSTER GETKEYSINSLOT");
        // Copied with its length, since a key may contain zero bytes.
        argv.emplace_back(k->str, k->len);
        if (dots != nullptr) *dots += ".";
    }
    // Built only once argv is complete, because growing argv could move the strings and invalidate
    // these pointers.
    std::vector<const char *> args;
    std::vector<size_t> lens;
    for (const std::string &a : argv) {
        args.push_back(a.data());
        lens.push_back(a.size());
    }
    void *reply = nullptr;
    if (quarvAppendCommandArgv(source->context, (int)args.size(), args.data(), lens.data()) != QUARV_OK ||
        quarvGetReply(source->context, &reply) != QUARV_OK)
        reply = nullptr;
    return replyPtr(static_cast<quarvReply *>(reply), freeReplyObject);
}

// DEBUG DIGEST-VALUE of the keys on both nodes: 1 with the keys whose values differ in
// *diffs (a key missing on one side does not differ), 0 when either node failed to answer.
int compareKeysValues(clusterManagerNode *source, clusterManagerNode *target, const quarvReply *keys,
                      std::vector<std::string> *diffs) {
    std::vector<const char *> args = {"DEBUG", "DIGEST-VALUE"};
    std::vector<size_t> lens = {5, 12};
    for (size_t i = 0; i < keys->elements; i++) {
        args.push_back(keys->element[i]->str);
        lens.push_back(keys->element[i]->len);
    }
    clusterManagerNode *sides[] = {source, target};
    replyPtr digests[] = {replyPtr(nullptr, freeReplyObject), replyPtr(nullptr, freeReplyObject)};
    // The command is queued for both nodes before either answer is read.
    for (clusterManagerNode *n : sides) {
        if (quarvAppendCommandArgv(n->context, (int)args.size(), args.data(), lens.data()) != QUARV_OK) return 0;
    }
    int ok = 1;
    for (int i = 0; i < 2; i++) {
        void *reply = nullptr;
        if (quarvGetReply(sides[i]->context, &reply) != QUARV_OK) return 0;
        digests[i].reset(static_cast<quarvReply *>(reply));
        // An error from the source does not end the loop. The target's answer must still be read,
        // or it would be taken as the reply to the next command on that connection.
        if (!clusterManagerCheckQuarvReply(sides[i], digests[i].get(), nullptr)) ok = 0;
    }
    if (!ok) return 0;
    // One digest per key in the order asked. The comparison below pairs them by position, so a
    // different count cannot be used.
    for (const replyPtr &d : digests)
        if (d->type != QUARV_REPLY_ARRAY || d->elements != keys->elements) brokenReply("DEBUG DIGEST-VALUE");
    static const std::string_view missing = "0000000000000000000000000000000000000000";
    for (size_t i = 0; i < keys->elements; i++) {
        std::string_view s(digests[0]->element[i]->str, digests[0]->element[i]->len);
        std::string_view t(digests[1]->element[i]->str, digests[1]->element[i]->len);
        if (s != missing && t != missing && s != t) diffs->emplace_back(keys->element[i]->str, keys->element[i]->len);
    }
    return 1;
}

// Starts a new line first, because the progress line of the move may still be open. Returns 0 so
// that the caller can report and fail in one statement.
int reportMigrateError(const clusterManagerNode *source, const quarvReply *r, std::string *err) {
    std::string text(r->str, r->len);
    if (err != nullptr) *err = text;
    printf("\n");
    logReplyError(source, text);
    return 0;
}

// The batches of a move; 1 once the source has no key left in the slot.
int migrateKeysInSlot(clusterManagerNode *source, clusterManagerNode *target, int slot, bool verbose,
                      std::string *err) {
    const clusterManagerCommand &cm = config.cluster_manager_command;
    while (true) {
        // Asks for the next batch each time around. Moved keys have left the source, so the same
        // question gives new keys: 25 keys with a pipeline of 10 come as 10, 10 and 5, and the
        // fourth, empty answer ends the loop.
        replyPtr keys = nodeCommand(source, "CLUSTER GETKEYSINSLOT %d %d", slot, cm.pipeline);
        if (keys == nullptr) return 0;
        if (keys->type == QUARV_REPLY_ERROR) {
            if (err != nullptr) {
                *err = std::string(keys->str, keys->len);
                logReplyError(source, *err);
            }
            return 0;
        }
        if (keys->type != QUARV_REPLY_ARRAY) brokenReply("CLUSTER GETKEYSINSLOT");
        if (keys->elements == 0) return 1;
        std::string dots;
        replyPtr m = migrateKeysInReply(source, target, keys.get(), false, verbose ? &dots : nullptr);
        // A lost connection shows in the next batch's GETKEYSINSLOT.
        if (m == nullptr) continue;
        if (m->type == QUARV_REPLY_ERROR) {
            bool replace = false;
            // BUSYKEY means the target already has one of the keys. Without the replace option the
            // values are compared first, and only keys with equal values on both sides are
            // overwritten; one difference stops the move and names the keys.
            if (strstr(m->str, "BUSYKEY") != nullptr) {
                clusterManagerLogWarn("\n*** Target key exists\n");
                if (!(cm.flags & CLUSTER_MANAGER_CMD_FLAG_REPLACE)) {
                    clusterManagerLogWarn("*** Checking key values on both nodes...\n");
                    std::vector<std::string> diffs;
                    if (!compareKeysValues(source, target, keys.get(), &diffs)) {
                        clusterManagerLogErr("*** Value check failed!\n");
                        return 0;
                    }
                    if (!diffs.empty()) {
                        clusterManagerLogErr(
                            "*** Found %d key(s) in both source node and target node having different values.\n"
                            "    Source node: %s:%d\n    Target node: %s:%d\n    Keys(s):\n",
                            (int)diffs.size(), source->ip.c_str(), source->port, target->ip.c_str(), target->port);
                        for (const std::string &k : diffs) clusterManagerLogErr("    - %s\n", k.c_str());
                        clusterManagerLogErr(
                            "Please fix the above key(s) manually and try again or relaunch the command \n"
                            "with --cluster-replace option to force key overriding.\n");
                        return 0;
                    }
                }
                clusterManagerLogWarn("*** Replacing target keys...\n");
                replace = true;
            } else {
                std::string oerr;
                clusterManagerNode *owner = clusterManagerGetSlotOwner(source, slot, &oerr);
                // With an owner known, or with the lookup itself refused, the cause lies elsewhere
                // and the original error is reported. Only a slot without an owner goes on to the
                // second attempt.
                if (owner != nullptr || !oerr.empty()) {
                    if (!oerr.empty()) logReplyError(source, oerr);
                    return reportMigrateError(source, m.get(), err);
                }
                if (cm.flags & CLUSTER_MANAGER_CMD_FLAG_FIX) {
                    clusterManagerLogWarn("*** Slot was not served, setting owner to node %s:%d.\n",
                                          target->ip.c_str(), target->port);
                    clusterManagerSetSlot(source, target, slot, "node", nullptr);
                }
            }
            // The same batch is sent once more and a second error is final. No dots are collected
            // here, since the first attempt has already counted these keys.
            m = migrateKeysInReply(source, target, keys.get(), replace, nullptr);
            if (m == nullptr) return 0;
            if (m->type == QUARV_REPLY_ERROR) return reportMigrateError(source, m.get(), err);
        }
        if (verbose) {
            printf("%s", dots.c_str());
            fflush(stdout);
        }
    }
}

}  // namespace

// Sends CLUSTER SETSLOT with the ID of the other node, which must be loaded. For "importing" that
// is the source, for "migrating" the target, and for "node" the new owner. With a null err a
// refusal is logged instead of returned.
int clusterManagerSetSlot(clusterManagerNode *node, const clusterManagerNode *other, int slot, const char *state,
                          std::string *err) {
    replyPtr r = nodeCommand(node, "CLUSTER SETSLOT %d %s %s", slot, state, other->name.c_str());
    return clusterManagerCheckQuarvReply(node, r.get(), err);
}

// Ends the importing or migrating state of the slot on this node. It moves no keys and does not
// change the owner.
int clusterManagerClearSlotStatus(clusterManagerNode *node, int slot) {
    replyPtr r = nodeCommand(node, "CLUSTER SETSLOT %d %s", slot, "STABLE");
    return clusterManagerCheckQuarvReply(node, r.get(), nullptr);
}

// Returns -1 when the node gave no usable number, so callers can tell a failure from an empty
// slot.
int clusterManagerCountKeysInSlot(clusterManagerNode *node, int slot) {
    replyPtr r = nodeCommand(node, "CLUSTER COUNTKEYSINSLOT %d", slot);
    if (!clusterManagerCheckQuarvReply(node, r.get(), nullptr) || r->type != QUARV_REPLY_INTEGER) return -1;
    return (int)r->integer;
}

// Takes the slot away from the node. A refusal counts as success when CLUSTER SLOTS shows no
// owner, because the slot is then already in the wanted state. Within MULTI the reply only
// confirms queuing.
int clusterManagerDelSlot(clusterManagerNode *node, int slot) {
    replyPtr r = nodeCommand(node, "CLUSTER DELSLOTS %d", slot);
    std::string err;
    if (clusterManagerCheckQuarvReply(node, r.get(), &err)) return 1;
    if (r == nullptr) return 0;
    std::string oerr;
    clusterManagerNode *owner = clusterManagerGetSlotOwner(node, slot, &oerr);
    // Refused because nobody owns the slot: it is as deleted as it can be.
    if (owner == nullptr && oerr.empty()) return 1;
    if (!oerr.empty()) logReplyError(node, oerr);
    logReplyError(node, err);
    return 0;
}

// Asks the node who serves the slot and maps the answer to a loaded node. Null with an empty err
// is read by callers as "nobody"; when the node answered with an error, err holds its text. An
// owner that is not among the loaded nodes is not found either.
clusterManagerNode *clusterManagerGetSlotOwner(clusterManagerNode *node, int slot, std::string *err) {
    replyPtr r = nodeCommand(node, "CLUSTER SLOTS");
    if (!clusterManagerCheckQuarvReply(node, r.get(), err)) return nullptr;
    if (r->type != QUARV_REPLY_ARRAY) brokenReply("CLUSTER SLOTS");
    for (size_t i = 0; i < r->elements; i++) {
        const quarvReply *range = r->element[i];
        // Each entry is first slot, last slot and then the master, itself an array of at least
        // address and port. This is checked before the elements are used below.
        if (range->type != QUARV_REPLY_ARRAY || range->elements < 3 || range->element[2]->type != QUARV_REPLY_ARRAY ||
            range->element[2]->elements < 2)
            brokenReply("CLUSTER SLOTS");
        if (slot < range->element[0]->integer || slot > range->element[1]->integer) continue;
        const quarvReply *master = range->element[2];
        clusterManagerNode *owner = nullptr;
        // The ID is preferred when the reply carries one. Otherwise the master is recognised by
        // address and port.
        if (master->elements > 2 && master->element[2]->type == QUARV_REPLY_STRING) {
            owner = clusterManagerNodeByName(master->element[2]->str);
        } else {
            for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
                if (n->ip == master->element[0]->str && n->port == master->element[1]->integer) {
                    owner = n.get();
                    break;
                }
            }
        }
        if (owner != nullptr) return owner;
    }
    return nullptr;
}

// Makes the node the owner of the slot in one transaction, so the slot is not seen without an
// owner between the deletion and the assignment. DELSLOTS goes first because ADDSLOTS refuses a
// slot that is already assigned.
int clusterManagerSetSlotOwner(clusterManagerNode *owner, int slot, int do_clear) {
    replyPtr r = nodeCommand(owner, "MULTI");
    if (!clusterManagerCheckQuarvReply(owner, r.get(), nullptr)) return 0;
    clusterManagerDelSlot(owner, slot);
    r = nodeCommand(owner, "CLUSTER ADDSLOTS %d", slot);
    if (r != nullptr) clusterManagerCheckQuarvReply(owner, r.get(), nullptr);
    if (do_clear) clusterManagerClearSlotStatus(owner, slot);
    r = nodeCommand(owner, "CLUSTER BUMPEPOCH");
    if (r != nullptr) clusterManagerCheckQuarvReply(owner, r.get(), nullptr);
    r = nodeCommand(owner, "EXEC");
    if (!clusterManagerCheckQuarvReply(owner, r.get(), nullptr) || r->type != QUARV_REPLY_ARRAY) return 0;
    // Only ADDSLOTS decides: DELSLOTS of an unowned slot and a second BUMPEPOCH may fail harmlessly.
    if (r->elements < 2) return 1;
    std::string err;
    // Element 0 answers DELSLOTS and element 1 ADDSLOTS. A command queued before ADDSLOTS would
    // shift this index.
    if (!clusterManagerCheckQuarvReply(owner, r->element[1], &err)) {
        if (!err.empty()) logReplyError(owner, err);
        return 0;
    }
    return 1;
}

// Moves the keys of one slot and, unless COLD is given, the ownership too. COLD is for repairs
// where ownership is already settled and only stray keys remain. A failure returns at once and
// leaves the slot states as they are, which FixOpenSlot can take up later.
int clusterManagerMoveSlot(clusterManagerNode *source, clusterManagerNode *target, int slot, int opts,
                           std::string *err) {
    if (!(opts & CLUSTER_MANAGER_OPT_QUIET)) {
        printf("Moving slot %d from %s:%d to %s:%d: ", slot, source->ip.c_str(), source->port, target->ip.c_str(),
               target->port);
        fflush(stdout);
    }
    bool cold = opts & CLUSTER_MANAGER_OPT_COLD;
    if (!cold) {
        // The target is opened before the source. Once the source is migrating it sends clients on
        // for keys it lacks, and the target must already be ready to take them.
        if (!clusterManagerSetSlot(target, source, slot, "importing", err)) return 0;
        if (!clusterManagerSetSlot(source, target, slot, "migrating", err)) return 0;
    }
    int ok = migrateKeysInSlot(source, target, slot, opts & CLUSTER_MANAGER_OPT_VERBOSE, err);
    if (!(opts & CLUSTER_MANAGER_OPT_QUIET)) printf("\n");
    if (!ok) return 0;
    if (!cold) {
        // Tells the masters of the new owner, which also ends the importing and migrating states.
        // This comes after the keys have moved, because otherwise the source would lose the slot
        // while it still held data.
        for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
            if (n->flags & CLUSTER_MANAGER_FLAG_SLAVE) continue;
            replyPtr r = nodeCommand(n.get(), "CLUSTER SETSLOT %d %s %s", slot, "node", target->name.c_str());
            if (r == nullptr) return 0;
            std::string serr;
            if (!clusterManagerCheckQuarvReply(n.get(), r.get(), &serr)) {
                // A master that became a replica since the load (one whose last slot has just
                // left it follows the slot's new owner) takes its master's view: the move is
                // done for it.
                if (serr == "ERR Please use SETSLOT only with masters.") continue;
                if (err != nullptr) {
                    *err = serr;
                    logReplyError(n.get(), serr);
                }
                return 0;
            }
        }
    }
    // Keeps the loaded maps in line with the move for callers that go on using them. Only the maps
    // change; slots_count keeps its loaded value.
    if (opts & CLUSTER_MANAGER_OPT_UPDATE) {
        source->slots[slot] = 0;
        target->slots[slot] = 1;
    }
    return 1;
}

// ---- Repairs -------------------------------------------------------------------------------

namespace {

bool hasOpenSlot(const std::vector<clusterManagerSlotPeer> &pairs, int slot) {
    for (const clusterManagerSlotPeer &p : pairs)
        if (p.slot == slot) return true;
    return false;
}

// Does nothing when the node is not in the list, so callers need not check first.
void removeNode(std::vector<clusterManagerNode *> *list, const clusterManagerNode *node) {
    auto it = std::find(list->begin(), list->end(), node);
    if (it != list->end()) list->erase(it);
}

// Keys of the slot on a node that may not serve it: 1 with *count, 0 when it failed to answer.
int countKeys(clusterManagerNode *node, int slot, long long *count) {
    replyPtr r = nodeCommand(node, "CLUSTER COUNTKEYSINSLOT %d", slot);
    if (!clusterManagerCheckQuarvReply(node, r.get(), nullptr)) return 0;
    *count = r->type == QUARV_REPLY_INTEGER ? r->integer : 0;
    return 1;
}

void appendAddr(std::string *text, const clusterManagerNode *n) {
    if (!text->empty()) *text += ",";
    *text += n->ip + ":" + std::to_string(n->port);
}

}  // namespace

// Returns the master with the most keys in the slot, and the first one on a tie: counts of 0, 3
// and 3 give the second. With no keys anywhere it is simply the first master. Null means that
// there was no master or that a node failed to answer.
clusterManagerNode *clusterManagerGetNodeWithMostKeysInSlot(const std::vector<clusterManagerNode *> &nodes, int slot,
                                                            std::string *err) {
    clusterManagerNode *best = nullptr;
    long long most = 0;
    for (clusterManagerNode *n : nodes) {
        if ((n->flags & CLUSTER_MANAGER_FLAG_SLAVE) || !n->replicate.empty()) continue;
        replyPtr r = nodeCommand(n, "CLUSTER COUNTKEYSINSLOT %d", slot);
        if (!clusterManagerCheckQuarvReply(n, r.get(), err)) return nullptr;
        long long count = r->type == QUARV_REPLY_INTEGER ? r->integer : 0;
        if (best == nullptr || count > most) {
            best = n;
            most = count;
        }
    }
    return best;
}

// Closes a slot left half moved. It collects the owners and the migrating and importing masters,
// settles on one owner, and then handles four patterns; anything else is reported as not fixable.
// For example, if A owns the slot with 5 keys and B holds 3 stray ones, A is chosen, B joins the
// importing list and case 2 moves its keys to A.
int clusterManagerFixOpenSlot(int slot) {
    clusterManagerRefuseUnreachableMasters("open slots");
    clusterManagerLogInfo(">>> Fixing open slot %d\n", slot);
    std::vector<clusterManagerNode *> masters = clusterManagerMasters();
    std::vector<clusterManagerNode *> owners;
    for (clusterManagerNode *n : masters) {
        // A master counts as an owner when its map has the slot or when it holds keys of it. Stray
        // keys thus prevent a single owner from being assumed.
        if (n->slots[slot]) {
            owners.push_back(n);
            continue;
        }
        long long count;
        if (!countKeys(n, slot, &count)) return 0;
        if (count > 0) {
            clusterManagerLogWarn("*** Found keys about slot %d in non-owner node %s:%d!\n", slot, n->ip.c_str(),
                                  n->port);
            owners.push_back(n);
        }
    }
    clusterManagerNode *owner = owners.size() == 1 ? owners.front() : nullptr;
    std::vector<clusterManagerNode *> migrating, importing;
    std::string migrating_str, importing_str;
    for (clusterManagerNode *n : masters) {
        if (hasOpenSlot(n->migrating, slot)) {
            migrating.push_back(n);
            appendAddr(&migrating_str, n);
        } else if (hasOpenSlot(n->importing, slot)) {
            importing.push_back(n);
            // A master with keys but no open state is treated as importing, so its keys are
            // collected as well. While there is no single owner, owner is null and this covers the
            // claimed owners too.
            appendAddr(&importing_str, n);
        } else if (n != owner) {
            long long count;
            if (!countKeys(n, slot, &count)) return 0;
            if (count > 0) {
                clusterManagerLogWarn("*** Found keys about slot %d in node %s:%d!\n", slot, n->ip.c_str(), n->port);
                importing.push_back(n);
                appendAddr(&importing_str, n);
            }
        }
    }
    if (!migrating_str.empty()) printf("Set as migrating in: %s\n", migrating_str.c_str());
    if (!importing_str.empty()) printf("Set as importing in: %s\n", importing_str.c_str());
    // No owner, or several: the master with most keys takes the slot.
    if (owners.size() != 1) {
        clusterManagerLogInfo(">>> No single clear owner for the slot, selecting an owner by # of keys...\n");
        std::vector<clusterManagerNode *> all;
        for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) all.push_back(n.get());
        owner = clusterManagerGetNodeWithMostKeysInSlot(all, slot, nullptr);
        if (owner == nullptr) {
            clusterManagerLogErr("[ERR] Can't select a slot owner. Impossible to fix.\n");
            return 0;
        }
        clusterManagerLogWarn("*** Configuring %s:%d as the slot owner\n", owner->ip.c_str(), owner->port);
        if (!clusterManagerClearSlotStatus(owner, slot)) return 0;
        if (!clusterManagerSetSlotOwner(owner, slot, 0)) return 0;
        owner->slots[slot] = 1;
        replyPtr r = nodeCommand(owner, "CLUSTER BUMPEPOCH");
        if (!clusterManagerCheckQuarvReply(owner, r.get(), nullptr)) return 0;
        // The new owner is the destination of the repair and must not also appear as one of the
        // sources. The two address texts keep the state as it was found.
        removeNode(&migrating, owner);
        removeNode(&importing, owner);
    }
    // The other claimants lose the slot and are marked as importing from the new owner, which lets
    // them hand over their keys. Taking them out of the list before adding them keeps a node from
    // being listed twice.
    if (owners.size() > 1) {
        for (clusterManagerNode *o : owners) {
            if (o == owner) continue;
            if (!clusterManagerDelSlot(o, slot)) return 0;
            o->slots[slot] = 0;
            if (!clusterManagerSetSlot(o, owner, slot, "node", nullptr)) return 0;
            if (!clusterManagerSetSlot(o, owner, slot, "importing", nullptr)) return 0;
            removeNode(&importing, o);
            importing.push_back(o);
            removeNode(&migrating, o);
        }
    }
    if (migrating.size() == 1 && importing.size() == 1) {
        clusterManagerNode *src = migrating.front(), *dst = importing.front();
        clusterManagerLogInfo(">>> Case 1: Moving slot %d from %s:%d to %s:%d\n", slot, src->ip.c_str(), src->port,
                              dst->ip.c_str(), dst->port);
        return clusterManagerMoveSlot(src, dst, slot, CLUSTER_MANAGER_OPT_UPDATE | CLUSTER_MANAGER_OPT_VERBOSE,
                                      nullptr);
    }
    if (migrating.empty() && !importing.empty()) {
        clusterManagerLogInfo(">>> Case 2: Moving all the %d slot keys to its owner %s:%d\n", slot,
                              owner->ip.c_str(), owner->port);
        // The owner already serves the slot, so only keys are moved and no slot states are set for
        // the move. Each node is closed as soon as it is empty.
        for (clusterManagerNode *n : importing) {
            if (n == owner) continue;
            if (!clusterManagerMoveSlot(n, owner, slot, CLUSTER_MANAGER_OPT_COLD | CLUSTER_MANAGER_OPT_VERBOSE,
                                        nullptr))
                return 0;
            clusterManagerLogInfo(">>> Setting %d as STABLE in %s:%d\n", slot, n->ip.c_str(), n->port);
            if (!clusterManagerClearSlotStatus(n, slot)) return 0;
        }
        // Tells the other masters about the owner only after the keys have arrived there.
        for (clusterManagerNode *n : masters) {
            if (n == owner) continue;
            if (!clusterManagerSetSlot(n, owner, slot, "NODE", nullptr)) return 0;
        }
        return 1;
    }
    if (migrating.size() == 1 && importing.size() > 1) {
        clusterManagerNode *src = migrating.front();
        std::string target_id;
        // The migrating node names the intended target. If that node is among the importing ones
        // the move is completed, otherwise the slot is closed everywhere.
        for (const clusterManagerSlotPeer &p : src->migrating)
            if (p.slot == slot) target_id = p.node_id;
        bool keys_elsewhere = false;
        clusterManagerNode *target = nullptr;
        for (clusterManagerNode *n : importing) {
            long long count;
            if (!countKeys(n, slot, &count)) return 0;
            if (count > 0) keys_elsewhere = true;
            if (n->name == target_id) target = n;
        }
        // With keys on an importing node this branch gives no answer as to where the data belongs,
        // and the code goes on to the final error.
        if (!keys_elsewhere) {
            if (target != nullptr) {
                clusterManagerLogInfo(
                    ">>> Case 3: Moving slot %d from %s:%d to %s:%d and closing it on all the other importing "
                    "nodes.\n",
                    slot, src->ip.c_str(), src->port, target->ip.c_str(), target->port);
                if (!clusterManagerMoveSlot(src, target, slot, CLUSTER_MANAGER_OPT_VERBOSE, nullptr)) return 0;
                for (clusterManagerNode *n : importing)
                    if (n != target && !clusterManagerClearSlotStatus(n, slot)) return 0;
            } else {
                clusterManagerLogInfo(">>> Case 3: Closing slot %d on both migrating and importing nodes.\n", slot);
                if (!clusterManagerClearSlotStatus(src, slot)) return 0;
                for (clusterManagerNode *n : importing)
                    if (!clusterManagerClearSlotStatus(n, slot)) return 0;
            }
            return 1;
        }
    } else if (migrating.size() == 1 && importing.empty()) {
        clusterManagerNode *src = migrating.front();
        bool has_keys = false;
        // For the owner the question does not arise: its keys are where they belong and the state
        // can simply be closed. On another node even one key blocks the closing, and asking for
        // ten is enough to see that.
        if (src != owner) {
            replyPtr r = nodeCommand(src, "CLUSTER GETKEYSINSLOT %d %d", slot, 10);
            if (!clusterManagerCheckQuarvReply(src, r.get(), nullptr)) return 0;
            has_keys = r->type == QUARV_REPLY_ARRAY && r->elements > 0;
        }
        if (!has_keys) {
            clusterManagerLogInfo(">>> Case 4: Closing slot %d on %s:%d\n", slot, src->ip.c_str(), src->port);
            replyPtr r = nodeCommand(src, "CLUSTER SETSLOT %d %s", slot, "STABLE");
            return clusterManagerCheckQuarvReply(src, r.get(), nullptr);
        }
    }
    // An owner is set by this point, because the function has returned if none could be selected.
    // It can be printed without a test.
    clusterManagerLogErr(
        "[ERR] Sorry, tamzo-cli can't fix this slot yet (work in progress). Slot is set as migrating in %s, as "
        "importing in %s, owner is %s:%d\n",
        migrating_str.c_str(), importing_str.c_str(), owner->ip.c_str(), owner->port);
    return 0;
}

// Gives the slot to the claimant with the most keys and brings the other masters in line. owners
// must not be empty, since its first entry is the fallback when no choice could be made.
int clusterManagerFixMultipleSlotOwners(int slot, const std::vector<clusterManagerNode *> &owners) {
    clusterManagerLogInfo(">>> Fixing multiple owners for slot %d...\n", slot);
    clusterManagerNode *owner = clusterManagerGetNodeWithMostKeysInSlot(owners, slot, nullptr);
    if (owner == nullptr) owner = owners.front();
    clusterManagerLogInfo(">>> Setting slot %d owner: %s:%d\n", slot, owner->ip.c_str(), owner->port);
    if (!clusterManagerSetSlotOwner(owner, slot, 0)) return 0;
    int handled = 0;
    // Goes through the loaded masters and not just the claimants, so stray keys elsewhere are
    // moved too and each of them learns the owner.
    for (clusterManagerNode *n : clusterManagerMasters()) {
        if (n == owner) continue;
        int count = clusterManagerCountKeysInSlot(n, slot);
        if (count < 0) return 0;
        if (!clusterManagerDelSlot(n, slot)) return 0;
        n->slots[slot] = 0;
        if (!clusterManagerSetSlot(n, owner, slot, "node", nullptr)) return 0;
        if (count > 0) {
            // Importing lets the node run MIGRATE for a slot it no longer serves.
            if (!clusterManagerSetSlot(n, owner, slot, "IMPORTING", nullptr)) return 0;
            if (!clusterManagerMoveSlot(n, owner, slot, CLUSTER_MANAGER_OPT_COLD | CLUSTER_MANAGER_OPT_VERBOSE,
                                        nullptr))
                return 0;
            if (!clusterManagerClearSlotStatus(n, slot)) return 0;
        }
        handled++;
    }
    // Returns 0 when there was no other master to bring in line.
    return handled > 0;
}

// Ends the process when masters are missing and the override option was not given. FixOpenSlot
// calls it before sending any command, so a refused repair leaves the cluster untouched.
void clusterManagerRefuseUnreachableMasters(const char *what) {
    const clusterManagerCommand &cm = config.cluster_manager_command;
    if ((cm.flags & CLUSTER_MANAGER_CMD_FLAG_FIX_WITH_UNREACHABLE_MASTERS) || cluster_manager.unreachable_masters <= 0)
        return;
    clusterManagerLogWarn(
        "*** Fixing %s with %d unreachable masters is dangerous: tamzo-cli will assume that slots about masters that "
        "are not reachable are not covered, and will try to reassign them to the reachable nodes. This can cause "
        "data loss and is rarely what you want to do. If you really want to proceed use the "
        "--cluster-fix-with-unreachable-masters option.\n",
        what, cluster_manager.unreachable_masters);
    exit(1);
}
