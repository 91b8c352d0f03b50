/*
 * Checks the slot layout of the loaded cluster and, when the fix flag is set, repairs it.
 * clusterManagerCheckCluster walks cluster_manager.nodes in stages: it compares the nodes'
 * configuration signatures, then handles open slots, then uncovered ones and, on request, slots
 * with several owners. Commands go out on each node's own connection, and the coverage repair also
 * marks the slot in the loaded node, which the later owners check reads.
 * clusterManagerWaitForClusterJoin polls the same signature comparison and lists broken links
 * while it waits. The anti-affinity score needs no commands and works from the loaded nodes alone.
 */
#include "quarv-cli-cpphelper.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "cli_cluster.h"
#include "cli_common.h"
#include "cli_options.h"

namespace {

using replyPtr = std::unique_ptr<quarvReply, void (*)(void *)>;

// The returned pointer frees the reply. It is null when no answer came, and an error arrives as a
// reply of another type, so the caller tests both before reading the integer.
replyPtr countKeysInSlot(clusterManagerNode *node, int slot) {
    return replyPtr(static_cast<quarvReply *>(quarvCommand(node->context, "CLUSTER COUNTKEYSINSLOT %d", slot)),
                    freeReplyObject);
}

// A missing slave flag is all it takes to count as a master here; fixSlotsCoverage additionally
// requires an empty replicate field.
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

// Gives each slot of the group to the node the chooser names; the number given, or -1 when
// a step failed.
template <typename Chooser>
int coverSlots(const std::vector<int> &slots, Chooser choose, const char *how) {
    int fixed = 0;
    for (int slot : slots) {
        // The chooser's result is used without a test, so it has to name a node for every slot in
        // the group. The random chooser depends on a non-empty candidate list for this, the
        // key-holder one on a list with one entry.
        clusterManagerNode *n = choose(slot);
        // The format passed as how must consume the slot as text, the address and the port, in
        // that order.
        clusterManagerLogInfo(how, std::to_string(slot).c_str(), n->ip.c_str(), n->port);
        // A failure ends the group at once. Slots handed out before it keep their new owner but
        // are no longer counted: failing at the third of five slots gives -1, not 2.
        if (!clusterManagerSetSlotOwner(n, slot, 0)) return -1;
        // Keeps the loaded model in step, so that an owners check later in the same run sees the
        // slot as served by this node.
        n->slots[slot] = 1;
        fixed++;
    }
    return fixed;
}

// Uncovered slots: give them to masters at random, to their only key holder, or to the key
// holder with most keys after moving the others' keys there. Each group is asked about.
int fixSlotsCoverage(const uint8_t *covered) {
    // Nothing is changed until the uncovered slots have been sorted by how many masters hold keys
    // of them. From then on any failed command returns 0 and leaves the repairs already made in
    // place.
    clusterManagerRefuseUnreachableMasters("slots coverage");
    clusterManagerLogInfo(">>> Fixing slots coverage...\n");
    std::vector<clusterManagerNode *> masters;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes)
        if (isMaster(n.get()) && n->replicate.empty()) masters.push_back(n.get());
    // Slot -> the masters holding keys of it.
    std::map<int, std::vector<clusterManagerNode *>> holders;
    for (int slot = 0; slot < CLUSTER_MANAGER_SLOTS; slot++) {
        if (covered[slot]) continue;
        // Indexing creates the map entry even if no master turns out to hold a key. Without that
        // empty entry the slot would never reach the none group.
        std::vector<clusterManagerNode *> &list = holders[slot];
        for (clusterManagerNode *n : masters) {
            // One key name is enough to show that the node holds something, so the request is
            // limited to a single key.
            replyPtr r(static_cast<quarvReply *>(quarvCommand(n->context, "CLUSTER GETKEYSINSLOT %d %d", slot, 1)),
                       freeReplyObject);
            // A master that fails to answer stops the whole repair: its keys would otherwise go
            // unnoticed and the slot might be given to another node.
            if (!clusterManagerCheckQuarvReply(n, r.get(), nullptr)) return 0;
            if (r->type == QUARV_REPLY_ARRAY && r->elements > 0) list.push_back(n);
        }
    }
    std::vector<int> none, single, multi;
    // List sizes of 0, 1 and 3 send a slot to none, single and multi. The map is ordered, so each
    // group comes out in ascending slot order.
    for (const auto &[slot, list] : holders) (list.empty() ? none : list.size() == 1 ? single : multi).push_back(slot);
    int fixed = 0;
    if (!none.empty()) {
        printf("The following uncovered slots have no keys across the cluster:\n");
        clusterManagerPrintSlotsList(none);
        if (confirmWithYes("Fix these slots by covering with a random node?", 1)) {
            std::vector<clusterManagerNode *> candidates = clusterManagerMasters();
            if (candidates.empty()) {
                clusterManagerLogErr("[ERR] No master available to cover the slots.\n");
                return 0;
            }
            // Seeded once: slots fixed within one second still spread over the masters.
            srand((unsigned)time(nullptr));
            int n = coverSlots(none, [&](int) { return candidates[rand() % candidates.size()]; },
                               ">>> Covering slot %s with %s:%d\n");
            if (n < 0) return 0;
            fixed += n;
        }
    }
    if (!single.empty()) {
        printf("The following uncovered slots have keys in just one node:\n");
        clusterManagerPrintSlotsList(single);
        if (confirmWithYes("Fix these slots by covering with those nodes?", 1)) {
            // The list of such a slot has exactly one entry, so front() is its only key holder.
            int n = coverSlots(single, [&](int slot) { return holders[slot].front(); },
                               ">>> Covering slot %s with %s:%d\n");
            if (n < 0) return 0;
            fixed += n;
        }
    }
    if (!multi.empty()) {
        printf("The following uncovered slots have keys in multiple nodes:\n");
        clusterManagerPrintSlotsList(multi);
        if (confirmWithYes("Fix these slots by moving keys into a single node?", 1)) {
            for (int slot : multi) {
                std::vector<clusterManagerNode *> &list = holders[slot];
                clusterManagerNode *target = clusterManagerGetNodeWithMostKeysInSlot(list, slot, nullptr);
                if (target == nullptr) return 0;
                clusterManagerLogInfo(">>> Covering slot %d moving keys to %s:%d\n", slot, target->ip.c_str(),
                                      target->port);
                // The target gets the slot before any key moves, so the other holders send their
                // keys to a node that has already been made the owner.
                if (!clusterManagerSetSlotOwner(target, slot, 1)) return 0;
                target->slots[slot] = 1;
                for (clusterManagerNode *src : list) {
                    if (src == target) continue;
                    // Each other holder goes through four steps in order: the target is named as
                    // owner, the slot is opened, the keys are moved and the open state is cleared.
                    // The state used is IMPORTING even though the keys leave this node. Clearing
                    // comes last because the move runs while the slot is open.
                    if (!clusterManagerSetSlot(src, target, slot, "NODE", nullptr)) return 0;
                    if (!clusterManagerSetSlot(src, target, slot, "IMPORTING", nullptr)) return 0;
                    if (!clusterManagerMoveSlot(src, target, slot,
                                                CLUSTER_MANAGER_OPT_COLD | CLUSTER_MANAGER_OPT_VERBOSE, nullptr))
                        return 0;
                    if (!clusterManagerClearSlotStatus(src, slot)) return 0;
                }
                fixed++;
            }
        }
    }
    // No slot covered, for example because every question was answered with no, counts as not
    // repaired.
    return fixed > 0;
}

}  // namespace

std::string clusterManagerConfigSignature(const char *nodes_text) {
    std::vector<std::string> configs;
    // The views below point into nodes_text, which therefore must be non-null and zero-terminated;
    // nothing is copied until a line's entry is built.
    std::string_view rest(nodes_text);
    size_t eol;
    // Only lines closed by a newline are read; text after the last newline is ignored.
    while ((eol = rest.find('\n')) != std::string_view::npos) {
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        std::string_view name;
        int nfields = 0;
        size_t sp;
        // Eight separators are consumed, leaving just the slot entries in line. For "a1", seven
        // more fields and then "5 0-3", the name is "a1" and the rest "5 0-3", which ends up as
        // "a1:0-3,5".
        while (nfields < 8 && (sp = line.find(' ')) != std::string_view::npos) {
            if (nfields == 0) name = line.substr(0, sp);
            nfields++;
            line.remove_prefix(sp + 1);
        }
        // A line without slots ends at its eighth field and so has only seven separators. It is
        // left out, as nodes without slots do not affect the signature.
        if (nfields < 8) continue;
        std::vector<std::string_view> slots;
        while (!line.empty()) {
            sp = line.find(' ');
            // For the last entry sp is npos, and substr then takes everything that is left.
            std::string_view entry = line.substr(0, sp);
            line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
            // Entries in brackets describe migrating or importing slots and appear only in a
            // node's own line. Counting them would make nodes that agree on the owners look
            // different.
            if (!entry.empty() && entry[0] != '[') slots.push_back(entry);
        }
        if (slots.empty()) continue;
        // The order is by text, so "10" precedes "9". That is enough, because signatures are only
        // compared with each other.
        std::sort(slots.begin(), slots.end());
        std::string config(name);
        config += ":";
        for (size_t i = 0; i < slots.size(); i++) {
            if (i > 0) config += ",";
            config += slots[i];
        }
        configs.push_back(std::move(config));
    }
    // Nodes may list the cluster's members in different orders; sorting the lines removes that
    // difference.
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
        // An empty signature means the node knows of no assigned slots, which is no agreement.
        // Rejecting it also lets an empty first stand for "none read yet" in the next test.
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

    const bool fix = config.cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_FIX;
    // Findings lower the result to 0. With fix set, the return value of the repair replaces it, so
    // a successful repair can bring it back to 1.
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
        // The pairs are references into the node, so the table is rebuilt for each node and copies
        // no lists.
        struct {
            const std::vector<clusterManagerSlotPeer> &pairs;
            const char *state;
        } sides[] = {{n->migrating, "migrating"}, {n->importing, "importing"}};
        for (const auto &side : sides) {
            if (side.pairs.empty()) continue;
            // A slot that is migrating on one node and importing on another lands on the same key,
            // so it is listed and repaired once.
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
        if (fix) {
            // Repairs run in ascending slot order and stop at the first failure, which leaves the
            // later slots open.
            for (const auto &[slot, peer] : open_slots) {
                result = clusterManagerFixOpenSlot(slot);
                if (!result) break;
            }
        }
    }

    clusterManagerLogInfo(">>> Check slots coverage...\n");
    // One byte per slot, zeroed first: fixSlotsCoverage treats every slot still at 0 as uncovered.
    std::vector<uint8_t> covered(CLUSTER_MANAGER_SLOTS, 0);
    if (clusterManagerGetCoveredSlots(covered.data()) == CLUSTER_MANAGER_SLOTS) {
        clusterManagerLogOk("[OK] All %d slots covered.\n", CLUSTER_MANAGER_SLOTS);
    } else {
        clusterManagerOnError("[ERR] Not all " + std::to_string(CLUSTER_MANAGER_SLOTS) +
                              " slots are covered by nodes.\n");
        result = 0;
        if (fix) result = fixSlotsCoverage(covered.data());
    }

    if (config.cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_CHECK_OWNERS) {
        clusterManagerLogInfo(">>> Check for multiple slot owners...\n");
        int found = 0;
        for (int slot = 0; slot < CLUSTER_MANAGER_SLOTS; slot++) {
            std::vector<clusterManagerNode *> owners;
            for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
                if (!isMaster(n.get())) continue;
                // A slot marked in the loaded model needs no query. With three masters and a slot
                // served by one of them, the other two are asked, which makes two round trips for
                // each slot.
                if (n->slots[slot]) {
                    owners.push_back(n.get());
                    continue;
                }
                // Keys in a slot it does not serve make a master an owner too.
                replyPtr r = countKeysInSlot(n.get(), slot);
                // A missing or non-integer reply is taken as no keys, so a node that fails to
                // answer is not listed as an owner.
                if (r != nullptr && r->type == QUARV_REPLY_INTEGER && r->integer > 0) owners.push_back(n.get());
            }
            if (owners.size() <= 1) continue;
            clusterManagerLogErr("[WARNING] Slot %d has %d owners:\n", slot, (int)owners.size());
            for (const clusterManagerNode *o : owners) clusterManagerLogErr("    %s:%d\n", o->ip.c_str(), o->port);
            // A repaired slot is not added to found, so the closing OK line still appears when
            // every conflict was resolved. The first failed repair ends the check.
            if (fix) {
                result = clusterManagerFixMultipleSlotOwners(slot, owners);
                if (!result) {
                    clusterManagerLogErr("Failed to fix multiple owners for slot %d\n", slot);
                    return result;
                }
                continue;
            }
            found++;
            result = 0;
        }
        if (found == 0) clusterManagerLogOk("[OK] No multiple owners found.\n");
    }
    return result;
}

// The list owns the nodes, so every raw node pointer taken from it, such as those in groups or
// owners lists, is invalid afterwards.
void freeClusterManager() {
    cluster_manager.nodes.clear();
    cluster_manager.errors.clear();
    cluster_manager.unreachable_masters = 0;
}

int clusterManagerGetAntiAffinityScore(const std::vector<std::vector<clusterManagerNode *>> &groups,
                                       std::vector<clusterManagerNode *> *offenders) {
    int score = 0;
    for (const std::vector<clusterManagerNode *> &group : groups) {
        // Master ID -> "m" for the master here, one "s" per replica of it here.
        std::map<std::string, std::string> roles;
        // The "m" goes in at the front, so the text starts with it whether the master or its
        // replicas come first in the group: "s", then the master, then another replica gives
        // "mss".
        for (const clusterManagerNode *n : group) {
            if (!n->replicate.empty()) {
                roles[n->replicate] += "s";
            } else {
                roles[n->name].insert(0, "m");
            }
        }
        for (const auto &[master, text] : roles) {
            if (text.size() < 2) continue;
            // "mss" costs 10000 * 2 = 20000, while "ss", two replicas without their master, costs
            // 2. A lone "m" or "s" was skipped above.
            score += text[0] == 'm' ? 10000 * (int)(text.size() - 1) : (int)text.size();
            if (offenders == nullptr) continue;
            // Adds the first loaded replica of this master at the group's address, so one costly
            // entry yields one offender, not all its replicas. The nodes of a group must share one
            // address, because only the front one's is compared.
            for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
                if (n->replicate == master && n->ip == group.front()->ip) {
                    offenders->push_back(n.get());
                    break;
                }
            }
        }
    }
    return score;
}

namespace {

struct clusterManagerLink {
    std::string node_name;
    std::string node_addr;
    bool connected;
    bool handshaking;
};

// The links the node reports as down or still in handshake; false when it did not answer.
bool getDisconnectedLinks(clusterManagerNode *node, std::vector<clusterManagerLink> *links) {
    replyPtr r(static_cast<quarvReply *>(quarvCommand(node->context, "CLUSTER NODES")), freeReplyObject);
    if (!clusterManagerCheckQuarvReply(node, r.get(), nullptr)) return false;
    if (r->type != QUARV_REPLY_STRING && r->type != QUARV_REPLY_VERB) return false;
    std::string_view rest(r->str, r->len);
    size_t eol;
    // Splits the text like clusterManagerConfigSignature but keeps the eight fields, since the
    // flags in f[2] and the link state in f[7] are needed.
    while ((eol = rest.find('\n')) != std::string_view::npos) {
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        std::vector<std::string_view> f;
        size_t sp;
        while (f.size() < 8 && (sp = line.find(' ')) != std::string_view::npos) {
            f.push_back(line.substr(0, sp));
            line.remove_prefix(sp + 1);
        }
        if (f.size() == 7 && !line.empty()) f.push_back(line);  // the link state ends a line without slots
        // A node has no link to itself, so its own line says nothing about reachability.
        if (f.size() < 8 || f[2].find("myself") != std::string_view::npos) continue;
        bool handshake = f[2].find("handshake") != std::string_view::npos;
        // The search is for the full word "disconnected", because "connected" is contained in it
        // and would match healthy links as well.
        if (f[2].find("disconnected") != std::string_view::npos || handshake ||
            f[7].find("disconnected") != std::string_view::npos)
            links->push_back({std::string(f[0]), std::string(f[1]), false, handshake});
    }
    return true;
}

void reportUnreachable() {
    // Link address -> the nodes that report it down.
    std::map<std::string, std::vector<std::string>> down;
    for (const std::unique_ptr<clusterManagerNode> &n : cluster_manager.nodes) {
        std::vector<clusterManagerLink> links;
        // A node that does not answer adds no reports; it can still show up as the far end of
        // another node's broken link.
        if (!getDisconnectedLinks(n.get(), &links)) continue;
        for (const clusterManagerLink &l : links)
            down[l.node_addr].push_back(n->ip + ":" + std::to_string(n->port));
    }
    if (down.empty()) return;
    printf("\n");
    clusterManagerLogErr("Warning: %d node(s) may be unreachable\n", (int)down.size());
    for (const auto &[link, reporters] : down) {
        // For "h:7000@17000" the colon is at 1 and the "@" at 6, so port 17000 of node "h" is
        // printed. Searching from the end keeps the colons of an IPv6 address in the node part.
        // Without this shape the whole address is printed.
        size_t at = link.rfind('@'), colon = link.rfind(':');
        if (at != std::string::npos && colon != std::string::npos && colon < at) {
            clusterManagerLogErr(" - The port %d of node %s may be unreachable from:\n", atoi(link.c_str() + at + 1),
                                 link.substr(0, colon).c_str());
        } else {
            clusterManagerLogErr(" - Node %s may be unreachable from:\n", link.c_str());
        }
        for (const std::string &from : reporters) clusterManagerLogErr("   %s\n", from.c_str());
    }
    clusterManagerLogErr(
        "Cluster bus ports must be reachable by every node.\nRemember that cluster bus ports are different from "
        "standard instance ports.\n");
}

}  // namespace

void clusterManagerWaitForClusterJoin() {
    printf("Waiting for the cluster to join\n");
    // Larger clusters get more time: 6 nodes give 20 + 0.9, cut to 20, so the 21st failed check in
    // a row brings the report.
    int patience = (int)(20 + (float)cluster_manager.nodes.size() * 0.15f);
    int failed = 0;
    while (!clusterManagerIsConfigConsistent()) {
        printf(".");
        // The dot has no newline, so a line-buffered stdout would hold it back without the flush.
        fflush(stdout);
        sleep(1);
        if (++failed > patience) {
            reportUnreachable();
            failed = 0;
        }
    }
    printf("\n");
}
