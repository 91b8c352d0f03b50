#include "quarv-cli-cpphelper.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "cli_cluster.h"
#include "cli_options.h"

namespace {

using replyPtr = std::unique_ptr<quarvReply, void (*)(void *)>;

replyPtr countKeysInSlot(clusterManagerNode *node, int slot) {
    return replyPtr(static_cast<quarvReply *>(quarvCommand(node->context, "CLUSTER COUNTKEYSINSLOT %d", slot)),
                    freeReplyObject);
}

bool isMaster(const clusterManagerNode *node) { return !(node->flags & CLUSTER_MANAGER_FLAG_SLAVE); }

// "first,second,..." of the slots of open pairs.
std::string joinSlots(const std::vector<clusterManagerSlotPeer> &open) {
    std::string out;
    for (const clusterManagerSlotPeer &p : open) {
        if (!out.empty()) out += ",";
        out += std::to_string(p.slot);
    }
    return out;
}

}  // namespace

std::string clusterManagerConfigSignature(const char *nodes_text) {
    std::vector<std::string> configs;
    std::string_view rest(nodes_text);
    size_t eol;
    while ((eol = rest.find('\n')) != std::string_view::npos) {
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        std::string_view name;
        int nfields = 0;
        size_t sp;
        while (nfields < 8 && (sp = line.find(' ')) != std::string_view::npos) {
            if (nfields == 0) name = line.substr(0, sp);
            nfields++;
            line.remove_prefix(sp + 1);
        }
        if (nfields < 8) continue;
        std::vector<std::string_view> slots;
        while (!line.empty()) {
            sp = line.find(' ');
            std::string_view entry = line.substr(0, sp);
            line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
            if (!entry.empty() && entry[0] != '[') slots.push_back(entry);
        }
        if (slots.empty()) continue;
        std::sort(slots.begin(), slots.end());
        std::string config(name);
        config += ":";
        for (size_t i = 0; i < slots.size(); i++) {
            if (i > 0) config += ",";
            config += slots[i];
        }
        configs.push_back(std::move(config));
    }
    std::sort(configs.begin(), configs.end());
    std::string signature;
    for (size_t i = 0; i < configs.size(); i++) {
        if (i > 0) signature += "|";
        signature += configs[i];
    }
    return signature;
}

int clusterManagerIsConfigConsistent() {
    if (cluster_manager.nodes.size() <= 1) return 1;
    std::string first;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        replyPtr r(static_cast<quarvReply *>(quarvCommand(n->context, "CLUSTER NODES")), freeReplyObject);
        if (r == nullptr || (r->type != QUARV_REPLY_STRING && r->type != QUARV_REPLY_VERB)) return 0;
        std::string signature = clusterManagerConfigSignature(r->str);
        if (signature.empty()) return 0;
        if (first.empty())
            first = std::move(signature);
        else if (signature != first)
            return 0;
    }
    return 1;
}

int clusterManagerCheckCluster(int quiet) {
    if (cluster_manager.nodes.empty()) return 0;
    const clusterManagerNode *seed = cluster_manager.nodes.front().get();
    clusterManagerLogInfo(">>> Performing Cluster Check (using node %s:%d)\n", seed->ip.c_str(), seed->port);
    if (!quiet) clusterManagerShowNodes();

    int result = 1;
    if (!clusterManagerIsConfigConsistent()) {
        clusterManagerOnError("[ERR] Nodes don't agree about configuration!");
        result = 0;
    } else {
        clusterManagerLogOk("[OK] All nodes agree about slots configuration.\n");
    }

    clusterManagerLogInfo(">>> Check for open slots...\n");
    // Slot -> the node on the other side; a slot open on several nodes is one entry.
    std::map<int, std::string> open_slots;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        struct {
            const std::vector<clusterManagerSlotPeer> &pairs;
            const char *state;
        } sides[] = {{n->migrating, "migrating"}, {n->importing, "importing"}};
        for (const auto &side : sides) {
            if (side.pairs.empty()) continue;
            for (const clusterManagerSlotPeer &p : side.pairs) open_slots[p.slot] = p.node_id;
            clusterManagerOnError("[WARNING] Node " + n->ip + ":" + std::to_string(n->port) + " has slots in " +
                                  side.state + " state " + joinSlots(side.pairs) + ".");
        }
    }
    if (!open_slots.empty()) {
        std::string slots;
        for (const auto &[slot, peer] : open_slots) slots += (slots.empty() ? "" : ",") + std::to_string(slot);
        clusterManagerLogErr("%s.\n", ("[WARNING] The following slots are open: " + slots).c_str());
        result = 0;
        // Not yet built: with the fix bit each open slot is repaired here.
    }

    clusterManagerLogInfo(">>> Check slots coverage...\n");
    std::vector<uint8_t> covered(CLUSTER_MANAGER_SLOTS, 0);
    if (clusterManagerGetCoveredSlots(covered.data()) == CLUSTER_MANAGER_SLOTS) {
        clusterManagerLogOk("[OK] All %d slots covered.\n", CLUSTER_MANAGER_SLOTS);
    } else {
        clusterManagerOnError("[ERR] Not all " + std::to_string(CLUSTER_MANAGER_SLOTS) +
                              " slots are covered by nodes.\n");
        result = 0;
        // Not yet built: with the fix bit the uncovered slots are covered here.
    }

    if (config.cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_CHECK_OWNERS) {
        clusterManagerLogInfo(">>> Check for multiple slot owners...\n");
        int found = 0;
        for (int slot = 0; slot < CLUSTER_MANAGER_SLOTS; slot++) {
            std::vector<clusterManagerNode *> owners;
            for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
                if (!isMaster(n.get())) continue;
                if (n->slots[slot]) {
                    owners.push_back(n.get());
                    continue;
                }
                // Keys in a slot it does not serve make a master an owner too.
                replyPtr r = countKeysInSlot(n.get(), slot);
                if (r != nullptr && r->type == QUARV_REPLY_INTEGER && r->integer > 0) owners.push_back(n.get());
            }
            if (owners.size() <= 1) continue;
            clusterManagerLogErr("[WARNING] Slot %d has %d owners:\n", slot, (int)owners.size());
            for (const clusterManagerNode *o : owners) clusterManagerLogErr("    %s:%d\n", o->ip.c_str(), o->port);
            // Not yet built: with the fix bit the slot is given to one owner here.
            found++;
            result = 0;
        }
        if (found == 0) clusterManagerLogOk("[OK] No multiple owners found.\n");
    }
    return result;
}

void freeClusterManager() {
    cluster_manager.nodes.clear();
    cluster_manager.errors.clear();
    cluster_manager.unreachable_masters = 0;
}
